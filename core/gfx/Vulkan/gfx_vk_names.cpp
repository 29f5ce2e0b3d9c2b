#include "core/gfx/Vulkan/gfx_vk_names.h"

#include "core/gfx/Vulkan/gfx_vk_names_tables.h"

namespace {

using names_bit_name_fn = const char* (*)(uint32_t bit);

std::string names_join_flags(uint32_t flags, names_bit_name_fn bit_name, const char* flags_type, const char* bits_type)
{
    if (flags == 0)
        return std::string(flags_type) + "(0)";
    std::string text;
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(flags & bit))
            continue;
        if (!text.empty())
            text += '|';
        const char* name = bit_name(bit);
        if (name)
            text += name;
        else {
            text += "Unhandled ";
            text += bits_type;
        }
    }
    return text;
}

} // namespace

std::string gfx_vk_queue_flags_name(VkQueueFlags flags)
{
    return names_join_flags(flags, gfx_vk_queue_flag_bit_name, "VkQueueFlags", "VkQueueFlagBits");
}

std::string gfx_vk_surface_transform_flags_name(VkSurfaceTransformFlagsKHR flags)
{
    return names_join_flags(
        flags, gfx_vk_surface_transform_flag_bit_name, "VkSurfaceTransformFlagsKHR", "VkSurfaceTransformFlagBitsKHR");
}

std::string gfx_vk_debug_severity_flags_name(VkDebugUtilsMessageSeverityFlagsEXT flags)
{
    return names_join_flags(flags, gfx_vk_debug_severity_flag_bit_name, "VkDebugUtilsMessageSeverityFlagsEXT",
        "VkDebugUtilsMessageSeverityFlagBitsEXT");
}

std::string gfx_vk_debug_type_flags_name(VkDebugUtilsMessageTypeFlagsEXT flags)
{
    return names_join_flags(flags, gfx_vk_debug_type_flag_bit_name, "VkDebugUtilsMessageTypeFlagsEXT",
        "VkDebugUtilsMessageTypeFlagBitsEXT");
}

std::string gfx_vk_memory_heap_flags_name(VkMemoryHeapFlags flags)
{
    return names_join_flags(flags, gfx_vk_memory_heap_flag_bit_name, "VkMemoryHeapFlags", "VkMemoryHeapFlagBits");
}

std::string gfx_vk_memory_property_flags_name(VkMemoryPropertyFlags flags)
{
    return names_join_flags(
        flags, gfx_vk_memory_property_flag_bit_name, "VkMemoryPropertyFlags", "VkMemoryPropertyFlagBits");
}

void gfx_vk_set_debug_name(VkDevice device, bool debug_names, VkObjectType type, uint64_t handle, std::string_view name)
{
    // vkSetDebugUtilsObjectNameEXT exists only when the instance enabled debug utils; the flag says so, and the
    // pointer test keeps a device made without it from calling through null.
    if (!debug_names || handle == 0 || name.empty() || device == VK_NULL_HANDLE || !vkSetDebugUtilsObjectNameEXT)
        return;
    const std::string name_text(name); // the call wants a terminated string
    VkDebugUtilsObjectNameInfoEXT info {};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = name_text.c_str();
    // Naming is a debugging aid: its result changes nothing the program does, so it is not a checked call.
    (void)vkSetDebugUtilsObjectNameEXT(device, &info);
}
