#pragma once
// Names of Vulkan values for log lines and alerts, and debug names of Vulkan objects.
//
// A single value gives its enumerant's name as the Vulkan registry spells it ("VK_ERROR_DEVICE_LOST"); a value the
// tables do not know gives "Unhandled " and the type's name. A flag set gives the names of its set bits, lowest bit
// first, joined with "|"; an empty set gives the flag type's name followed by "(0)" ("VkQueueFlags(0)"); a bit
// without a name gives "Unhandled " and the flag-bits type's name in its place. The tables are generated from the
// registry of the Vulkan headers the build uses (tools/gfx_vk_gen_names.py writes gfx_vk_names_tables.cpp).
//
// Threads: any; the functions read constant tables only.

#include <cstdint>
#include <string>
#include <string_view>
#include <volk.h>

const char* gfx_vk_result_name(VkResult value);
const char* gfx_vk_format_name(VkFormat value);
const char* gfx_vk_image_layout_name(VkImageLayout value);
const char* gfx_vk_descriptor_type_name(VkDescriptorType value);
const char* gfx_vk_present_mode_name(VkPresentModeKHR value);
const char* gfx_vk_object_type_name(VkObjectType value);

std::string gfx_vk_queue_flags_name(VkQueueFlags flags);
std::string gfx_vk_surface_transform_flags_name(VkSurfaceTransformFlagsKHR flags);
std::string gfx_vk_debug_severity_flags_name(VkDebugUtilsMessageSeverityFlagsEXT flags);
std::string gfx_vk_debug_type_flags_name(VkDebugUtilsMessageTypeFlagsEXT flags);
std::string gfx_vk_memory_heap_flags_name(VkMemoryHeapFlags flags);
std::string gfx_vk_memory_property_flags_name(VkMemoryPropertyFlags flags);

// Names a Vulkan object after its creation with vkSetDebugUtilsObjectNameEXT, only when debug names are on (the
// instance enabled "VK_EXT_debug_utils" and the device took it up), the handle is not null and the name is not
// empty. Any thread that may use the device.
void gfx_vk_set_debug_name(
    VkDevice device, bool debug_names, VkObjectType type, uint64_t handle, std::string_view name);

// The same for any handle type: gfx_vk_set_debug_name(device, on, VK_OBJECT_TYPE_BUFFER, buffer, "name").
template <class Handle>
void gfx_vk_set_debug_name(VkDevice device, bool debug_names, VkObjectType type, Handle handle, std::string_view name)
{
    gfx_vk_set_debug_name(device, debug_names, type, (uint64_t)handle, name);
}
