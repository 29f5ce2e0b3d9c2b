/*
 * Turns a Vulkan physical device into a working logical device. Free functions decide which queue
 * families, features and extensions to use, and the class acts on what they return. The
 * constructor selects queues, creates the VkDevice, reads format capabilities, then builds the
 * memory controller, the resource pool and the empty descriptor objects. Queue objects are made
 * before the VkDevice exists and receive their handles right after it does. If queue selection
 * fails the constructor stops early with m_device null, which shut_down takes as having no device
 * to destroy. Teardown runs the registered shut-down steps last to first before the device itself
 * goes.
 */
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_pipeline_cache.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/gfx_fatal.h"
#include "core/types/command_line_options.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

using fmt = gfx_render_surface_format;

// One pairing of the table below. The mapping can't be inverted: rgba8 and bridge_rgba, for
// instance, both map to VK_FORMAT_R8G8B8A8_UNORM.
struct vk_format_row {
    fmt format;
    VkFormat vk_format;
};

// The Vulkan format of every device-layer format that has format information. The compress-on-upload formats
// stand for the block format they are stored in; the depth and stencil halves of a combined format view the
// combined image.
constexpr vk_format_row vk_formats[] = {
    { fmt::depth16, VK_FORMAT_D16_UNORM },
    { fmt::depth24, VK_FORMAT_X8_D24_UNORM_PACK32 },
    { fmt::depth32f, VK_FORMAT_D32_SFLOAT },
    { fmt::depth24_stencil8, VK_FORMAT_D24_UNORM_S8_UINT },
    { fmt::depth32f_stencil8, VK_FORMAT_D32_SFLOAT_S8_UINT },
    { fmt::stencil8, VK_FORMAT_S8_UINT },
    { fmt::r8, VK_FORMAT_R8_UNORM },
    { fmt::rg8, VK_FORMAT_R8G8_UNORM },
    { fmt::rgb8, VK_FORMAT_R8G8B8_UNORM },
    { fmt::rgba8, VK_FORMAT_R8G8B8A8_UNORM },
    { fmt::rgba8s, VK_FORMAT_R8G8B8A8_SNORM },
    { fmt::srgb8, VK_FORMAT_R8G8B8_SRGB },
    { fmt::srgba8, VK_FORMAT_R8G8B8A8_SRGB },
    { fmt::rgb10a2, VK_FORMAT_A2B10G10R10_UNORM_PACK32 },
    { fmt::r16f, VK_FORMAT_R16_SFLOAT },
    { fmt::rg16f, VK_FORMAT_R16G16_SFLOAT },
    { fmt::rgba16f, VK_FORMAT_R16G16B16A16_SFLOAT },
    { fmt::r32f, VK_FORMAT_R32_SFLOAT },
    { fmt::rg32f, VK_FORMAT_R32G32_SFLOAT },
    { fmt::rgba32f, VK_FORMAT_R32G32B32A32_SFLOAT },
    { fmt::r16, VK_FORMAT_R16_UNORM },
    { fmt::r16s, VK_FORMAT_R16_SNORM },
    { fmt::r16ui, VK_FORMAT_R16_UINT },
    { fmt::r32ui, VK_FORMAT_R32_UINT },
    { fmt::rg16, VK_FORMAT_R16G16_UNORM },
    { fmt::rg11b10f, VK_FORMAT_B10G11R11_UFLOAT_PACK32 },
    { fmt::bridge_rgba, VK_FORMAT_R8G8B8A8_UNORM },
    { fmt::bridge_srgba, VK_FORMAT_R8G8B8A8_SRGB },
    { fmt::alpha8, VK_FORMAT_R8_UNORM },
    { fmt::bgr8, VK_FORMAT_B8G8R8_UNORM },
    { fmt::bgra8, VK_FORMAT_B8G8R8A8_UNORM },
    { fmt::sbgr8, VK_FORMAT_B8G8R8_SRGB },
    { fmt::sbgra8, VK_FORMAT_B8G8R8A8_SRGB },
    { fmt::x24_stencil8, VK_FORMAT_D24_UNORM_S8_UINT },
    { fmt::x32_stencil8, VK_FORMAT_D32_SFLOAT_S8_UINT },
    { fmt::depth32f_x8, VK_FORMAT_D32_SFLOAT_S8_UINT },
    { fmt::r_comp, VK_FORMAT_BC4_UNORM_BLOCK },
    { fmt::rg_comp, VK_FORMAT_BC5_UNORM_BLOCK },
    { fmt::rgb_comp, VK_FORMAT_BC1_RGB_UNORM_BLOCK },
    { fmt::srgb_comp, VK_FORMAT_BC1_RGB_SRGB_BLOCK },
    { fmt::rgba_comp, VK_FORMAT_BC3_UNORM_BLOCK },
    { fmt::srgba_comp, VK_FORMAT_BC3_SRGB_BLOCK },
    { fmt::rgb_bc1, VK_FORMAT_BC1_RGB_UNORM_BLOCK },
    { fmt::rgba_bc1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK },
    { fmt::rgba_bc2, VK_FORMAT_BC2_UNORM_BLOCK },
    { fmt::rgba_bc3, VK_FORMAT_BC3_UNORM_BLOCK },
    { fmt::srgb_bc1, VK_FORMAT_BC1_RGB_SRGB_BLOCK },
    { fmt::srgba_bc1, VK_FORMAT_BC1_RGBA_SRGB_BLOCK },
    { fmt::srgba_bc2, VK_FORMAT_BC2_SRGB_BLOCK },
    { fmt::srgba_bc3, VK_FORMAT_BC3_SRGB_BLOCK },
    { fmt::r_bc4, VK_FORMAT_BC4_UNORM_BLOCK },
    { fmt::rg_bc5, VK_FORMAT_BC5_UNORM_BLOCK },
    { fmt::rgb_etc2, VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK },
    { fmt::rgba_etc2, VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK },
    { fmt::rgb_a1_etc2, VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK },
    { fmt::srgb_etc2, VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK },
    { fmt::srgba_etc2, VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK },
    { fmt::srgb_a1_etc2, VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK },
};

// The first family among those that have the flags and lack the excluded ones, sparse binding preferred (a family
// with it ends the search); -1 when none qualifies.
int32_t pick_family(std::span<const gfx_vk_queue_family> families, VkQueueFlags wanted, VkQueueFlags excluded)
{
    // Holds the first qualifying family while the search goes on for one with sparse binding. With
    // family 0 as graphics and compute and family 1 as graphics, compute and sparse, asking for
    // graphics and compute sets this to 0 but returns 1.
    int32_t found = -1;
    for (size_t i = 0; i < families.size(); ++i) {
        const VkQueueFlags flags = families[i].properties.queueFlags;
        // All wanted bits must be present, while a single excluded bit is enough to reject the
        // family.
        if ((flags & wanted) != wanted || (flags & excluded) != 0)
            continue;
        if (flags & VK_QUEUE_SPARSE_BINDING_BIT)
            return static_cast<int32_t>(i);
        if (found < 0)
            found = static_cast<int32_t>(i);
    }
    return found;
}

// Turns an optional feature on when the physical device has it.
inline void enable_if(VkBool32& enabled, VkBool32 supported, bool wanted = true)
{
    // This only ever sets the flag. A feature that an earlier step turned on stays on, even when
    // wanted is false.
    if (wanted && supported)
        enabled = VK_TRUE;
}

// Keeps only the features the device supports and names every wanted one it lacks. Feature records are runs of
// VkBool32 (after sType and pNext for the chained ones), so they are compared word by word.
template <class Record>
void mask_features(Record& wanted, const Record& supported, std::vector<std::string>& missing, const char* name)
{
    // The core record starts directly with its booleans, so its offset is 0. The chained records
    // start with sType and pNext, which puts their first boolean at byte 16 on a 64-bit target.
    constexpr bool is_core = std::is_same_v<Record, VkPhysicalDeviceFeatures>;
    constexpr size_t offset = is_core ? 0 : offsetof(VkPhysicalDeviceVulkan11Features, storageBuffer16BitAccess);
    // The offset is taken from the 1.1 record but applied to the 1.2 and 1.3 records as well. This
    // stops the build if a record's booleans don't start right after pNext, where the casts below
    // would read the wrong words.
    if constexpr (!is_core)
        static_assert(offsetof(Record, pNext) + sizeof(void*) == offset);
    auto* w = reinterpret_cast<VkBool32*>(reinterpret_cast<char*>(&wanted) + offset);
    const auto* s = reinterpret_cast<const VkBool32*>(reinterpret_cast<const char*>(&supported) + offset);
    const size_t count = (sizeof(Record) - offset) / sizeof(VkBool32);
    for (size_t i = 0; i < count; ++i) {
        if (w[i] && !s[i]) {
            // The number is the position of the boolean within its record, counted from 0: "1.2
            // feature 3" is the fourth VkBool32 of the 1.2 record.
            missing.push_back(std::string(name) + " feature " + std::to_string(i));
            // A feature the device lacks must not stay requested, since vkCreateDevice fails with
            // VK_ERROR_FEATURE_NOT_PRESENT for it.
            w[i] = VK_FALSE;
        }
    }
}

} // namespace

// Searches the table from the top. A format without a row gives VK_FORMAT_UNDEFINED, which
// read_format_capabilities takes to mean that the device can do nothing with it.
VkFormat gfx_vk_format_of(gfx_render_surface_format format)
{
    for (const auto& row : vk_formats) {
        if (row.format == format)
            return row.vk_format;
    }
    return VK_FORMAT_UNDEFINED;
}

// Translates the Vulkan feature bits of one format into capability flags. The format itself
// matters only for choosing which attachment bit counts as render_target.
gfx_texture_capability gfx_vk_format_capabilities(gfx_render_surface_format format, VkFormatFeatureFlags features)
{
    using cap = gfx_texture_capability;
    cap result = cap::none;
    // A depth-like format is a render target through the depth-stencil bit alone and never reports
    // blending, because blending applies to colour attachments.
    if (gfx_format_is_depth_like(format)) {
        if (features & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
            result |= cap::render_target;
    } else {
        if (features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)
            result |= cap::render_target;
        if (features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT)
            result |= cap::blending;
    }
    // Linear filtering is looked at only once sampling is present, so sampling_linear never
    // appears without sampling.
    if (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) {
        result |= cap::sampling;
        if (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)
            result |= cap::sampling_linear;
    }
    if (features & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)
        result |= cap::storage_image;
    if (features & VK_FORMAT_FEATURE_TRANSFER_SRC_BIT)
        result |= cap::copy_source;
    if (features & VK_FORMAT_FEATURE_TRANSFER_DST_BIT)
        result |= cap::copy_destination;
    if (features & VK_FORMAT_FEATURE_BLIT_SRC_BIT)
        result |= cap::blit_source;
    if (features & VK_FORMAT_FEATURE_BLIT_DST_BIT)
        result |= cap::blit_destination;
    return result;
}

// Gives each role a family index, where a negative index means none. Take family 0 with graphics,
// compute and transfer that can present, family 1 with compute and transfer, and family 2 with
// transfer only: graphics and present become 0, compute 1 and transfer 2, with dedicated_transfer
// set.
gfx_vk_queue_selection gfx_vk_select_queue_families(
    std::span<const gfx_vk_queue_family> families, const gfx_vk_queue_switches& switches)
{
    gfx_vk_queue_selection selection;
    selection.graphics = pick_family(families, VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 0);
    // The graphics family wins for presenting even when a family with a lower index can present
    // too. With one family for both roles, swapchain images need no ownership transfer between
    // families.
    if (selection.graphics >= 0 && families[selection.graphics].can_present)
        selection.present = selection.graphics;

    for (size_t i = 0; i < families.size(); ++i) {
        const VkQueueFlags flags = families[i].properties.queueFlags;
        if ((flags & VK_QUEUE_COMPUTE_BIT) && !(flags & VK_QUEUE_GRAPHICS_BIT)) {
            // The presence flag is tested before it is set below, so only the first compute family
            // without graphics is taken. The flag is set even when the switch forbids async
            // compute: it describes the hardware, not the choice.
            if (!selection.async_compute_family_present && !switches.no_async_compute)
                selection.compute = static_cast<int32_t>(i);
            selection.async_compute_family_present = true;
        }
    }

    if (!switches.no_transfer) {
        // Excluding graphics and compute leaves only families set apart for transfers. Family 1 of
        // a device whose family 1 does compute and transfer is therefore passed over.
        selection.transfer = pick_family(families, VK_QUEUE_TRANSFER_BIT, VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT);
        // Must be recorded before the fallback to the graphics family below. After that, a valid
        // transfer index no longer tells whether the family is a separate one.
        selection.dedicated_transfer = selection.transfer >= 0;
    }
    // Reached when the graphics family can't present or there is none. The first family that can
    // present is taken, whatever else it supports.
    if (selection.present < 0) {
        for (size_t i = 0; i < families.size(); ++i) {
            if (families[i].can_present) {
                selection.present = static_cast<int32_t>(i);
                break;
            }
        }
    }
    // Vulkan lets a family with graphics or compute run transfer commands even if it doesn't
    // report the transfer bit, so the graphics family can stand in.
    if (selection.transfer < 0)
        selection.transfer = selection.graphics;

    // Only the first gap is reported, with graphics looked at first. A missing async compute
    // family is not a failure: compute simply keeps its negative index.
    if (selection.graphics < 0)
        selection.failure = "Failed to find a sufficient generic queue";
    else if (selection.transfer < 0)
        selection.failure = "Failed to find a sufficient transfer queue";
    else if (selection.present < 0)
        selection.failure = "Failed to find a sufficient presentation queue";
    return selection;
}

// Most switches take something away from what the device would get by default. Sparse memory is
// the reverse and stays off unless it is asked for.
gfx_vk_device_switches gfx_vk_device_switches::from_command_line()
{
    const command_line_options& line = get_command_line_options();
    gfx_vk_device_switches switches;
    switches.no_robust_buffers = line.has_option("--no_robust_buffers");
    switches.want_sparse_memory = line.has_option("--gfx_want_sparse_memory");
    switches.no_push_descriptors = line.has_option("--gfx_no_push_descriptors");
    // In this device code the switch acts on one thing: it keeps gfx_vk_plan_device from asking
    // for VK_AMD_buffer_marker.
    switches.no_aftermath = line.has_option("--no_aftermath");
    switches.no_managed_buffers = line.has_option("--gfx_no_managed_buffers");
    switches.queues.no_async_compute = line.has_option("--gfx_no_async_compute");
    switches.queues.no_transfer = line.has_option("--gfx_no_transfer");
    return switches;
}

// Sets only the structure types. The pNext links are left to chain(), because links made here
// would still point into the old object after the plan is copied.
gfx_vk_device_plan::gfx_vk_device_plan()
{
    features11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    descriptor_buffer.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT;
    pageable_memory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PAGEABLE_DEVICE_LOCAL_MEMORY_FEATURES_EXT;
    extended_dynamic_state.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
}

// Links the feature records for vkCreateDevice and returns the head of the chain. The pointers
// lead into this plan, so call it once the plan is in its final place and keep the plan alive and
// unmoved until the device is created. Calling it again rebuilds the links from the start.
void* gfx_vk_device_plan::chain()
{
    features11.pNext = &features12;
    features12.pNext = &features13;
    features13.pNext = nullptr;
    // Points at the pNext slot where the next record goes. With descriptor buffers and extended
    // dynamic state but no pageable memory, the chain runs 1.1, 1.2, 1.3, descriptor_buffer,
    // extended_dynamic_state, then null.
    void** tail = &features13.pNext;
    auto append = [&tail](auto& record) {
        record.pNext = nullptr;
        *tail = &record;
        tail = &record.pNext;
    };
    // Each of these flags is set by gfx_vk_plan_device only when the matching extension is in the
    // list too, so no record is chained for an extension that isn't enabled.
    if (use_descriptor_buffers)
        append(descriptor_buffer);
    if (pageable_device_local_memory)
        append(pageable_memory);
    if (has_extended_dynamic_state)
        append(extended_dynamic_state);
    return &features11;
}

// Decides the features and extensions without creating anything. Required features the device
// lacks end up in missing_required, and it is left to the caller to refuse the plan. The plan
// comes back by value and unlinked, so chain() must be called on the caller's copy.
gfx_vk_device_plan gfx_vk_plan_device(const gfx_vk_physical_device& physical_device,
    const gfx_vk_device_switches& switches, bool has_surface_capabilities2)
{
    gfx_vk_device_plan plan;
    const VkPhysicalDeviceFeatures& supported = physical_device.features();

    // The required features, then only those the device has: a device that lacks one was refused for good by its
    // check, and should one get here all the same, it is named and never created.
    gfx_vk_check_required_features(
        physical_device.api_version(), plan.features, plan.features11, plan.features12, plan.features13, nullptr);
    mask_features(plan.features, supported, plan.missing_required, "core");
    mask_features(plan.features11, physical_device.features11(), plan.missing_required, "1.1");
    mask_features(plan.features12, physical_device.features12(), plan.missing_required, "1.2");
    mask_features(plan.features13, physical_device.features13(), plan.missing_required, "1.3");

    // Optional features come after the masking, so one the device lacks simply stays off and is
    // not named in missing_required.
    enable_if(plan.features.alphaToOne, supported.alphaToOne);
    enable_if(plan.features.samplerAnisotropy, supported.samplerAnisotropy);
    enable_if(plan.features.depthClamp, supported.depthClamp);
    // Read back from the requested features, so it is right whether the required set or the line
    // above turned depth clamping on.
    plan.depth_clamp = plan.features.depthClamp;
    enable_if(plan.features12.bufferDeviceAddress, physical_device.features12().bufferDeviceAddress);
    enable_if(plan.features.wideLines, supported.wideLines);
    enable_if(plan.features.shaderStorageImageMultisample, supported.shaderStorageImageMultisample);
    enable_if(plan.features.shaderInt16, supported.shaderInt16);
    enable_if(plan.features12.shaderFloat16, physical_device.features12().shaderFloat16);
    enable_if(plan.features.robustBufferAccess, supported.robustBufferAccess, !switches.no_robust_buffers);
    // The shaders are SPIR-V 1.6, whose compute stages give their workgroup size as ids (LocalSizeId): a device may
    // run those only with maintenance4 on. Every Vulkan 1.3 device has it.
    enable_if(plan.features13.maintenance4, physical_device.features13().maintenance4);
    // The 2D layer's texture table picks its texture per primitive inside one draw.
    enable_if(plan.features12.shaderSampledImageArrayNonUniformIndexing,
        physical_device.features12().shaderSampledImageArrayNonUniformIndexing);

    // Sparse memory is all or nothing: these features are turned on together only if the device
    // has each of them. The sparse_bindings flag later makes create_device call enable_sparse on
    // its queues.
    if (switches.want_sparse_memory && supported.sparseBinding && supported.sparseResidencyBuffer
        && supported.sparseResidencyImage2D) {
        plan.features.sparseBinding = VK_TRUE;
        plan.features.sparseResidencyBuffer = VK_TRUE;
        plan.features.sparseResidencyImage2D = VK_TRUE;
        plan.sparse_bindings = true;
    }

    // The plan starts from the physical device's own list, and add() below extends it with names
    // the driver offers.
    plan.extensions = physical_device.extensions();
    auto add = [&plan, &physical_device](const char* name) {
        // Only what the driver lists, and each name once.
        if (!physical_device.has_extension(name))
            return false;
        if (std::find(plan.extensions.begin(), plan.extensions.end(), name) == plan.extensions.end())
            plan.extensions.emplace_back(name);
        // Also true when the name was in the list already, so the result means that the extension
        // will be enabled, not that this call added it.
        return true;
    };
    // The feature is tested before add() because add() changes the list. The other way round, a
    // device with the extension but without the feature would get the extension enabled for
    // nothing.
    if (physical_device.descriptor_buffer_features().descriptorBuffer && add("VK_EXT_descriptor_buffer")) {
        plan.descriptor_buffer.descriptorBuffer = VK_TRUE;
        plan.descriptor_buffer.descriptorBufferPushDescriptors
            = physical_device.descriptor_buffer_features().descriptorBufferPushDescriptors;
        plan.use_descriptor_buffers = true;
    }
    // On Intel devices, or with the switch, push_descriptors keeps its initial value even if the
    // driver lists the extension.
    if (!switches.no_push_descriptors && physical_device.vendor() != gfx_vk_vendor_intel)
        plan.push_descriptors = add("VK_KHR_push_descriptor");
    add("VK_EXT_shader_viewport_index_layer");
    // Both extensions are looked up before either is added, since
    // VK_EXT_pageable_device_local_memory depends on VK_EXT_memory_priority. Adding them one at a
    // time could leave the first enabled without the second.
    if (physical_device.pageable_memory() && physical_device.has_extension("VK_EXT_pageable_device_local_memory")
        && physical_device.has_extension("VK_EXT_memory_priority")) {
        add("VK_EXT_pageable_device_local_memory");
        add("VK_EXT_memory_priority");
        plan.pageable_memory.pageableDeviceLocalMemory = VK_TRUE;
        plan.pageable_device_local_memory = true;
    }
    if (!switches.no_aftermath)
        plan.amd_buffer_marker = add("VK_AMD_buffer_marker");
    if (physical_device.extended_dynamic_state() && add("VK_EXT_extended_dynamic_state")) {
        plan.extended_dynamic_state.extendedDynamicState = VK_TRUE;
        plan.has_extended_dynamic_state = true;
    }
    // VK_EXT_full_screen_exclusive depends on the instance extension for surface capabilities 2,
    // so driver support alone is not enough.
    if (has_surface_capabilities2)
        plan.full_screen_exclusive = add("VK_EXT_full_screen_exclusive");
    // No plan flag records the outcome. create_device asks is_extension_enabled for this name
    // instead.
    add("VK_EXT_validation_cache");
    return plan;
}

// Prepares both structures for vkGetPhysicalDeviceMemoryProperties2. The result tells the caller
// whether the budget will be filled in.
bool gfx_vk_chain_memory_budget(bool budget_enabled, VkPhysicalDeviceMemoryProperties2& properties,
    VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget)
{
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    // Cleared even when it isn't chained, so without the extension its numbers read as 0 rather
    // than as leftovers from an earlier call.
    budget = {};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    properties.pNext = budget_enabled ? &budget : nullptr;
    return budget_enabled;
}

// Takes the switches from the command line and the two flags from the instance. Without an
// instance both flags are false, which leaves out debug names and full-screen exclusive mode.
gfx_vk_logical_device::gfx_vk_logical_device(gfx_vk_physical_device* physical_device)
    : gfx_vk_logical_device(physical_device, gfx_vk_device_switches::from_command_line(),
        gfx_vk_find_instance() && gfx_vk_find_instance()->m_has_debug_utils,
        gfx_vk_find_instance() && gfx_vk_find_instance()->m_has_surface_capabilities2)
{
}

// The physical device must not be null: the base class initialiser already asks it for an
// extension. A finished constructor doesn't prove that there is a device, because failed queue
// selection returns early.
gfx_vk_logical_device::gfx_vk_logical_device(gfx_vk_physical_device* physical_device,
    const gfx_vk_device_switches& switches, bool has_debug_utils, bool has_surface_capabilities2)
    : gfx_logical_device(
        physical_device, backend_vulkan, physical_device->has_extension("VK_EXT_memory_budget") ? 3 : 2)
    , m_physical_device(physical_device)
{
    m_optional_extensions = physical_device->optional_extensions();
    m_debug_names = has_debug_utils;
    m_no_managed_buffers = switches.no_managed_buffers;

    // On failure there is no VkDevice, memory controller or resource pool, and no shut-down step
    // has been registered.
    if (!select_queues(switches.queues))
        return;
    vkGetPhysicalDeviceMemoryProperties(m_physical_device->get_device(), &m_memory_properties);
    create_device(switches, has_surface_capabilities2);
    read_format_capabilities();

    // The memory back end first: the resource pool frees into it. Shut-down steps run last added first, so the
    // pool goes before the memory controller it frees into.
    m_vk_memory_controller = std::make_unique<gfx_vk_memory_controller>(this);
    add_shut_down_step([this] { m_vk_memory_controller.reset(); });
    m_resource_pool = std::make_unique<gfx_vk_resource_pool>(this);
    add_shut_down_step([this] { m_resource_pool.reset(); });
    m_driver_version = gfx_vk_version_text(m_physical_device->driver_version());
    m_api_version = "Vulkan " + gfx_vk_version_text(gfx_vk_decode_api_version(m_physical_device->api_version()));
    // Has to follow create_device, which makes the device and decides m_use_descriptor_buffers.
    // What it creates has no shut-down step of its own; shut_down destroys it directly.
    create_empty_descriptor_objects();
}

// An explicit shut_down beforehand is fine, as the second call finds m_device null and returns
// early.
gfx_vk_logical_device::~gfx_vk_logical_device() { shut_down(); }

// Creates the queue objects with null handles, since a VkQueue can only be fetched from a device.
// Their families must be known first, because create_device builds its queue requests from
// m_queues.
bool gfx_vk_logical_device::select_queues(const gfx_vk_queue_switches& switches)
{
    const std::vector<gfx_vk_queue_family>& families = m_physical_device->queue_families();
    const gfx_vk_queue_selection selection = gfx_vk_select_queue_families(families, switches);
    // Reports that the hardware has such a family, even when a switch has ruled it out. Whether
    // one is in use shows in m_compute_queue being non-null.
    m_caps.async_compute_avail = selection.async_compute_family_present;
    if (!selection.ok()) {
        debug_log_printf(3, "GFX/VK", "%s", selection.failure);
        return false;
    }

    // One queue object per family in use; a family that serves several roles gets one queue for all of them.
    std::vector<gfx_vk_queue*> by_family(families.size(), nullptr);
    // Makes a family's queue on the first request and hands out the same one afterwards. With
    // graphics, present and transfer on family 0 and compute on family 1, two objects result and
    // three roles share the first. m_queue_objects owns them; the role pointers and queue lists
    // only refer to them.
    auto queue_for = [&](int32_t index) -> gfx_vk_queue* {
        if (index < 0)
            return nullptr;
        if (!by_family[index]) {
            m_queue_objects.push_back(std::make_unique<gfx_vk_queue>(this, families[index], VK_NULL_HANDLE));
            by_family[index] = m_queue_objects.back().get();
        }
        return by_family[index];
    };
    m_graphics_queue = queue_for(selection.graphics);
    m_presentation_queue = queue_for(selection.present);
    m_vk_compute_queue = queue_for(selection.compute);
    m_vk_transfer_queue = queue_for(selection.transfer);

    // Vulkan doesn't accept the same family twice among a device's plain queue requests. As there
    // is one object per family, comparing pointers is enough to keep m_queues free of duplicates.
    auto add_once = [](auto& list, auto value) {
        if (std::find(list.begin(), list.end(), value) == list.end())
            list.push_back(value);
    };
    // Graphics goes first and therefore leads each of the lists. Compute is the role that may be
    // null here.
    for (gfx_vk_queue* queue : { m_graphics_queue, m_vk_transfer_queue, m_vk_compute_queue }) {
        if (!queue)
            continue;
        add_once(m_queues, queue);
        add_once(m_owning_queues, queue);
        add_once(m_queue_family_indices, queue->get_queue_family_index());
    }
    // A family used only for presenting needs a queue from the device, so it joins m_queues. It
    // stays out of m_owning_queues and m_queue_family_indices.
    add_once(m_queues, m_presentation_queue);

    m_root_queue = m_graphics_queue;
    m_compute_queue = m_vk_compute_queue;
    // Null when transfers share the graphics queue, whereas m_vk_transfer_queue is set either way.
    // Code that wants a separate transfer queue has to check this pointer.
    m_transfer_queue = selection.dedicated_transfer ? m_vk_transfer_queue : nullptr;
    return true;
}

// Creates the VkDevice from the plan, copies the outcome into members and gives the queue objects
// their handles. select_queues must have succeeded first.
bool gfx_vk_logical_device::create_device(const gfx_vk_device_switches& switches, bool has_surface_capabilities2)
{
    // The queue requests below all point at this one value, so it has to live until vkCreateDevice
    // returns.
    const float priority = 1.0f;
    std::vector<VkDeviceQueueCreateInfo> queue_infos;
    for (gfx_vk_queue* queue : m_queues) {
        VkDeviceQueueCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        info.queueFamilyIndex = queue->get_queue_family_index();
        info.queueCount = 1;
        info.pQueuePriorities = &priority;
        queue_infos.push_back(info);
    }

    gfx_vk_device_plan plan = gfx_vk_plan_device(*m_physical_device, switches, has_surface_capabilities2);
    // The conditional keeps front() from being called on an empty vector, which would be undefined
    // behaviour if the message argument is evaluated.
    GFX_ASSERT_MSG(plan.missing_required.empty(), "The device lacks the required feature %s",
        plan.missing_required.empty() ? "" : plan.missing_required.front().c_str());

    // These pointers lead into the strings of plan.extensions, so that list must not change before
    // vkCreateDevice.
    std::vector<const char*> extension_names;
    for (const std::string& name : plan.extensions)
        extension_names.push_back(name.c_str());

    VkDeviceCreateInfo device_info {};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The plan is in its final place here and outlives the create call, as chain() requires.
    device_info.pNext = plan.chain();
    device_info.queueCreateInfoCount = static_cast<uint32_t>(queue_infos.size());
    device_info.pQueueCreateInfos = queue_infos.data();
    device_info.enabledExtensionCount = static_cast<uint32_t>(extension_names.size());
    device_info.ppEnabledExtensionNames = extension_names.data();
    // Core features go in through this pointer, so the pNext chain must not also hold a
    // VkPhysicalDeviceFeatures2; Vulkan forbids using both.
    device_info.pEnabledFeatures = &plan.features;
    // No allocation callbacks are passed, and vkDestroyDevice in shut_down passes none either.
    // Creation and destruction have to match in this, as they do for the objects below that use
    // g_vk_allocation_callbacks.
    GFX_VK_CHECK(vkCreateDevice(m_physical_device->get_device(), &device_info, nullptr, &m_device));
    // Loads the device-level entry points for this device into volk's global function pointers.
    // The test of vkCreateValidationCacheEXT below relies on it having run.
    volkLoadDevice(m_device);

    m_features = plan.features;
    m_features11 = plan.features11;
    m_features12 = plan.features12;
    m_features13 = plan.features13;
    // The copied records still point into the local plan, which is gone after this method, so the
    // links are cut.
    m_features11.pNext = nullptr;
    m_features12.pNext = nullptr;
    m_features13.pNext = nullptr;
    m_extensions = plan.extensions;
    m_use_descriptor_buffers = plan.use_descriptor_buffers;
    m_amd_buffer_marker = plan.amd_buffer_marker;
    m_extended_dynamic_state = plan.has_extended_dynamic_state;
    m_full_screen_exclusive = plan.full_screen_exclusive;
    m_depth_clamp = plan.depth_clamp;
    m_pageable_device_local_memory = plan.pageable_device_local_memory;
    // is_extension_enabled searches m_extensions, so this has to come after that list is assigned.
    m_has_memory_budget = is_extension_enabled("VK_EXT_memory_budget");
    m_caps.push_descriptors = plan.push_descriptors;
    m_caps.sparse_bindings = plan.sparse_bindings;
    m_caps.sampled_image_array_dynamic_indexing = plan.features12.shaderSampledImageArrayNonUniformIndexing == VK_TRUE;

    // Index 0 is the only valid one, because one queue was requested per family. Until this loop
    // has run, the queue objects hold null handles.
    for (gfx_vk_queue* queue : m_queues) {
        VkQueue handle = VK_NULL_HANDLE;
        vkGetDeviceQueue(m_device, queue->get_queue_family_index(), 0, &handle);
        queue->set_handle(handle);
        if (plan.sparse_bindings)
            queue->enable_sparse();
    }

    // An entry point that wasn't loaded is null and would crash when called. Naming and labels are
    // therefore given up together if one of the three is missing.
    if (!vkSetDebugUtilsObjectNameEXT || !vkCmdBeginDebugUtilsLabelEXT || !vkCmdEndDebugUtilsLabelEXT)
        m_debug_names = false;

    // The validation cache starts from what the last orderly shutdown saved.
    if (is_extension_enabled("VK_EXT_validation_cache") && vkCreateValidationCacheEXT) {
        const std::vector<uint8_t> saved = gfx_vk_read_validation_cache();
        VkValidationCacheCreateInfoEXT create_info {};
        create_info.sType = VK_STRUCTURE_TYPE_VALIDATION_CACHE_CREATE_INFO_EXT;
        create_info.initialDataSize = saved.size();
        // With nothing saved, the size is 0 and the pointer null, which creates an empty cache.
        create_info.pInitialData = saved.empty() ? nullptr : saved.data();
        GFX_VK_CHECK(
            vkCreateValidationCacheEXT(m_device, &create_info, g_vk_allocation_callbacks, &m_validation_cache));
    }
    return true;
}

// Builds this device's own format table from the neutral one. It queries only the physical device.
void gfx_vk_logical_device::read_format_capabilities()
{
    const std::span<const gfx_format_info> neutral = gfx_format_table();
    // A copy, because the backend format and capabilities written below belong to this device,
    // while gfx_format_table is shared.
    m_format_table.assign(neutral.begin(), neutral.end());
    for (gfx_format_info& info : m_format_table) {
        const VkFormat vk_format = gfx_vk_format_of(info.format);
        info.backend_format = static_cast<uint32_t>(vk_format);
        // Cleared before the mapping is checked, so a format without a Vulkan counterpart ends up
        // with no capabilities instead of those copied from the neutral table.
        info.capabilities = gfx_texture_capability::none;
        if (vk_format == VK_FORMAT_UNDEFINED)
            continue;
        VkFormatProperties properties {};
        vkGetPhysicalDeviceFormatProperties(m_physical_device->get_device(), vk_format, &properties);
        // Only optimal tiling counts. A format usable solely with linear tiling or in buffers is
        // reported as having no capabilities.
        info.capabilities = gfx_vk_format_capabilities(info.format, properties.optimalTilingFeatures);
    }
}

// Creates a set layout without bindings and, when descriptor buffers aren't used, one set
// allocated from it.
void gfx_vk_logical_device::create_empty_descriptor_objects()
{
    VkDescriptorSetLayoutCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    if (m_use_descriptor_buffers)
        info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT;
    GFX_VK_CHECK(vkCreateDescriptorSetLayout(m_device, &info, g_vk_allocation_callbacks, &m_empty_descriptor_layout));
    // Vulkan doesn't allow allocating sets from a pool with a layout made for descriptor buffers.
    // In that mode the pool and the set stay null.
    if (m_use_descriptor_buffers)
        return;

    // The single set allocated below has no bindings and takes none of these descriptors, so the
    // pool is larger than this method needs.
    VkDescriptorPoolSize pool_size {};
    pool_size.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    pool_size.descriptorCount = 5;
    VkDescriptorPoolCreateInfo pool_info {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 5;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    GFX_VK_CHECK(vkCreateDescriptorPool(m_device, &pool_info, g_vk_allocation_callbacks, &pool));
    m_empty_descriptor_pool = pool;

    VkDescriptorSetAllocateInfo allocate_info {};
    allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate_info.descriptorPool = pool;
    allocate_info.descriptorSetCount = 1;
    allocate_info.pSetLayouts = &m_empty_descriptor_layout;
    GFX_VK_CHECK(vkAllocateDescriptorSets(m_device, &allocate_info, &m_empty_descriptor_set));
}

// Tears down in dependency order: wait for the GPU, finish deferred work, run the shut-down steps,
// then destroy the handles held here, the queues and finally the device.
void gfx_vk_logical_device::shut_down()
{
    // Reached when queue selection failed or an earlier call already finished.
    if (m_device == VK_NULL_HANDLE) {
        m_queue_objects.clear();
        return;
    }
    // Raised before the wait. A thread that reads it with acquire order also sees what this thread
    // wrote beforehand.
    m_shutting_down.store(true, std::memory_order_release);
    wait_idle();
    // The queues' completed work is retired too, so that what the steps below hand to deferred destruction goes
    // at once, while the memory it gives back still has its controller; so does what was handed to a pool that
    // never ran it (one destroyed or parked meanwhile), or that runs it right now.
    retire_completed();
    gfx_vk_finish_deferred_destruction(this);
    release_base_objects();
    release_thread_records();
    m_sampler_cache.clear();
    // A step is moved out and removed before it runs, so it can add another step without
    // disturbing the loop; the new one runs next. The constructor's two steps were added first and
    // so run last, the resource pool before the memory controller.
    while (!m_shut_down_steps.empty()) {
        std::function<void()> step = std::move(m_shut_down_steps.back());
        m_shut_down_steps.pop_back();
        // Calling an empty std::function would throw std::bad_function_call.
        if (step)
            step();
    }
    // Waits a second time, as the steps ran after the first wait and whatever they submitted must
    // finish before the handles below go.
    GFX_VK_CHECK(vkDeviceWaitIdle(m_device));

    // Without the extension the entry point itself may be null, so the check guards the call and
    // not just the handle.
    if (m_validation_cache != VK_NULL_HANDLE)
        vkDestroyValidationCacheEXT(m_device, m_validation_cache, g_vk_allocation_callbacks);
    // Destroying the pool also frees the empty set allocated from it, which is why that set is
    // only reset to null below.
    if (m_empty_descriptor_pool != VK_NULL_HANDLE)
        vkDestroyDescriptorPool(m_device, m_empty_descriptor_pool, g_vk_allocation_callbacks);
    if (m_empty_descriptor_layout != VK_NULL_HANDLE)
        vkDestroyDescriptorSetLayout(m_device, m_empty_descriptor_layout, g_vk_allocation_callbacks);
    m_validation_cache = VK_NULL_HANDLE;
    m_empty_descriptor_pool = VK_NULL_HANDLE;
    m_empty_descriptor_set = VK_NULL_HANDLE;
    m_empty_descriptor_layout = VK_NULL_HANDLE;

    // The role pointers and lists refer to objects owned by m_queue_objects, so they are dropped
    // before the owner deletes them.
    m_root_queue = nullptr;
    m_compute_queue = nullptr;
    m_transfer_queue = nullptr;
    m_graphics_queue = m_presentation_queue = m_vk_compute_queue = m_vk_transfer_queue = nullptr;
    m_queues.clear();
    m_owning_queues.clear();
    // Has to come before vkDestroyDevice, so that the queue objects are destroyed while their
    // device still exists.
    m_queue_objects.clear();

    vkDestroyDevice(m_device, nullptr);
    // Makes a later call, such as the one from the destructor, take the early return.
    m_device = VK_NULL_HANDLE;
}

// Answers for what this device was created with, not for what the driver offers. Names must match
// exactly, including case, and before create_device the list is still empty.
bool gfx_vk_logical_device::is_extension_enabled(std::string_view name) const
{
    return std::find(m_extensions.begin(), m_extensions.end(), name) != m_extensions.end();
}

// The memory properties are filled in either way. A false result means that only the budget is
// missing and its fields are 0.
bool gfx_vk_logical_device::read_memory_budget(
    VkPhysicalDeviceMemoryProperties2& properties, VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget) const
{
    const bool chained = gfx_vk_chain_memory_budget(m_has_memory_budget, properties, budget);
    vkGetPhysicalDeviceMemoryProperties2(m_physical_device->get_device(), &properties);
    // Unlinks the structures so the caller can copy or return them without keeping a pointer to
    // the other one. A pNext chain the caller had set on properties is lost.
    properties.pNext = nullptr;
    budget.pNext = nullptr;
    return chained;
}

// Looks in this device's table, so the capabilities are those read_format_capabilities found and
// not the neutral ones.
const gfx_format_info& gfx_vk_logical_device::get_format_info(gfx_render_surface_format format) const
{
    return gfx_require_format_info(m_format_table, format);
}

// Judges the candidates by this device's capabilities, so the same list can give different formats
// on different devices.
gfx_render_surface_format gfx_vk_logical_device::find_supported_format(
    const gfx_render_surface_format* candidates, uint32_t count, gfx_texture_capability required) const
{
    return gfx_find_supported_format(m_format_table, candidates, count, required);
}
