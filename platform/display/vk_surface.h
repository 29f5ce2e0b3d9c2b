#pragma once
// Vulkan surfaces on the display connection: the surface maker, the one place where the Vulkan back end meets the
// window system. The back end knows a window only by its handle (x11_window.h): it never sees the window's class,
// nor the shell's.
//
// A window of the display layer (display_window_create, a display_native_window, or the hidden probe window below)
// gets a VkSurfaceKHR through the Xlib surface extension on the connection its handle names. The back end owns
// what it creates here:
// it destroys the surface (vkDestroySurfaceKHR) before the window goes, because a surface that outlives its
// window presents into a window id the server may already have handed to someone else.
//
// The instance must have been created with VK_KHR_surface and the extension display_vk_surface_extension names,
// and its functions loaded through volk (volkLoadInstance). Main thread only, as the connection is.

#include "platform/display/x11_window.h"

#include <cstdint>
#include <volk.h>

// "VK_KHR_xlib_surface": the instance extension these surfaces need.
const char* display_vk_surface_extension();

// Makes a surface for the window the handle names (display_window_handle_of, display_native_window::handle).
// Without a connection in the handle or for window 0 nothing is made and the answer is
// VK_ERROR_INITIALIZATION_FAILED; otherwise what vkCreateXlibSurfaceKHR answers. The surface is null unless the
// answer is VK_SUCCESS.
[[nodiscard]] VkResult display_vk_create_surface(
    VkInstance instance, const display_window_handle& window, VkSurfaceKHR* surface);

// Whether the queue family of the device can present to windows on the program's connection (through the
// screen's default visual, which every window of the display layer uses). false without a connection.
[[nodiscard]] bool display_vk_presentation_support(VkPhysicalDevice device, uint32_t queue_family);

// A window for the device probe's surface while the devices are examined at start-up: 128 by 128 at the origin,
// never shown. 0 without a connection. Destroy it with display_vk_destroy_probe_window once its surface is gone.
[[nodiscard]] uint64_t display_vk_create_probe_window();
void display_vk_destroy_probe_window(uint64_t window);
