// Result checks of Vulkan calls (filled in with the instance work).
