// Names of Vulkan values as log lines print them: core values, values that extensions add (positive and negative
// offsets, promoted ones under their core name), unknown values, and flag sets with the empty-set form and
// unnamed bits.
#include "core/gfx/Vulkan/gfx_vk_names.h"

#include <gtest/gtest.h>
#include <string>

// Compares the text made from Vulkan values with literal spellings, so a changed or missing name
// fails here rather than in a log. Two tests work through tables that pair a call's result with
// the wanted text: one for single values, one for sets of flags. The third walks whole ranges of
// numbers and asks only for the right prefix, which finds gaps that the samples in the tables
// would miss.
TEST(gfx_vk_names, single_values_are_named_as_the_registry_spells_them)
{
    const struct {
        std::string got;
        const char* want;
    } cases[] = {
        { gfx_vk_result_name(VK_SUCCESS), "VK_SUCCESS" },
        { gfx_vk_result_name(VK_ERROR_DEVICE_LOST), "VK_ERROR_DEVICE_LOST" },
        { gfx_vk_result_name(VK_SUBOPTIMAL_KHR), "VK_SUBOPTIMAL_KHR" },
        { gfx_vk_result_name(VK_ERROR_OUT_OF_DATE_KHR), "VK_ERROR_OUT_OF_DATE_KHR" },
        // Promoted to core: the core name, not the extension's alias.
        { gfx_vk_result_name(VK_ERROR_OUT_OF_POOL_MEMORY), "VK_ERROR_OUT_OF_POOL_MEMORY" },
        { gfx_vk_result_name(static_cast<VkResult>(12345)), "Unhandled VkResult" },
        { gfx_vk_format_name(VK_FORMAT_B8G8R8A8_SRGB), "VK_FORMAT_B8G8R8A8_SRGB" },
        { gfx_vk_format_name(VK_FORMAT_G8B8G8R8_422_UNORM), "VK_FORMAT_G8B8G8R8_422_UNORM" },
        { gfx_vk_format_name(VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK), "VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK" },
        { gfx_vk_format_name(static_cast<VkFormat>(999)), "Unhandled VkFormat" },
        { gfx_vk_image_layout_name(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR), "VK_IMAGE_LAYOUT_PRESENT_SRC_KHR" },
        { gfx_vk_image_layout_name(VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL), "VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL" },
        { gfx_vk_image_layout_name(static_cast<VkImageLayout>(77)), "Unhandled VkImageLayout" },
        { gfx_vk_descriptor_type_name(VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK),
            "VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK" },
        { gfx_vk_descriptor_type_name(static_cast<VkDescriptorType>(-1)), "Unhandled VkDescriptorType" },
        { gfx_vk_present_mode_name(VK_PRESENT_MODE_MAILBOX_KHR), "VK_PRESENT_MODE_MAILBOX_KHR" },
        { gfx_vk_present_mode_name(static_cast<VkPresentModeKHR>(55)), "Unhandled VkPresentModeKHR" },
        { gfx_vk_object_type_name(VK_OBJECT_TYPE_SWAPCHAIN_KHR), "VK_OBJECT_TYPE_SWAPCHAIN_KHR" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(gfx_vk_names, every_core_format_and_result_has_its_name)
{
    // The core formats are numbered without gaps from 0 to this last ASTC format, so a plain count
    // reaches each of them.
    for (int value = VK_FORMAT_UNDEFINED; value <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; ++value) {
        const std::string name = gfx_vk_format_name(static_cast<VkFormat>(value));
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix. The fallback text "Unhandled VkFormat" does not begin with it, so a
        // format without a name fails.
        EXPECT_EQ(name.rfind("VK_FORMAT_", 0), 0u) << value << " " << name;
    }
    // Runs from -13 through VK_SUCCESS at 0 up to 5, so it takes in the core errors as well as the
    // non-error results. Values that extensions add lie far outside this range.
    for (int value = VK_ERROR_UNKNOWN; value <= VK_INCOMPLETE; ++value) {
        const std::string name = gfx_vk_result_name(static_cast<VkResult>(value));
        EXPECT_EQ(name.rfind("VK_", 0), 0u) << value << " " << name;
    }
}

// The order of the names follows the bit values and not the order in which the caller combined
// them: transfer, graphics and compute are passed, and graphics (1), compute (2) and transfer (4)
// come out, joined by a bar. A bit without a name adds an "Unhandled" part after the known ones,
// or stands alone if there are none, so it is not silently dropped.
TEST(gfx_vk_names, flag_sets_name_their_bits_lowest_first_and_say_when_empty)
{
    // The results are held as std::string, so the comparison below is by content and not by
    // address.
    const struct {
        std::string got;
        const char* want;
    } cases[] = {
        { gfx_vk_queue_flags_name(0), "VkQueueFlags(0)" },
        { gfx_vk_queue_flags_name(VK_QUEUE_TRANSFER_BIT | VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT),
            "VK_QUEUE_GRAPHICS_BIT|VK_QUEUE_COMPUTE_BIT|VK_QUEUE_TRANSFER_BIT" },
        { gfx_vk_queue_flags_name(VK_QUEUE_GRAPHICS_BIT | 0x80000000u),
            "VK_QUEUE_GRAPHICS_BIT|Unhandled VkQueueFlagBits" },
        { gfx_vk_surface_transform_flags_name(0), "VkSurfaceTransformFlagsKHR(0)" },
        { gfx_vk_surface_transform_flags_name(VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR),
            "VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR" },
        { gfx_vk_debug_severity_flags_name(0x1100),
            "VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT|VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT" },
        { gfx_vk_debug_severity_flags_name(0), "VkDebugUtilsMessageSeverityFlagsEXT(0)" },
        { gfx_vk_debug_type_flags_name(VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT),
            "VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT" },
        { gfx_vk_debug_type_flags_name(0x40000000u), "Unhandled VkDebugUtilsMessageTypeFlagBitsEXT" },
        { gfx_vk_memory_heap_flags_name(0), "VkMemoryHeapFlags(0)" },
        { gfx_vk_memory_heap_flags_name(VK_MEMORY_HEAP_DEVICE_LOCAL_BIT | VK_MEMORY_HEAP_MULTI_INSTANCE_BIT),
            "VK_MEMORY_HEAP_DEVICE_LOCAL_BIT|VK_MEMORY_HEAP_MULTI_INSTANCE_BIT" },
        { gfx_vk_memory_property_flags_name(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
            "VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT|VK_MEMORY_PROPERTY_HOST_COHERENT_BIT" },
        { gfx_vk_memory_property_flags_name(0), "VkMemoryPropertyFlags(0)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}
