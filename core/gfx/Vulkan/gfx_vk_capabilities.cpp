/*
 * Turns what the Vulkan driver and the device's own state report into the graphics layer's
 * capability record, the start-up dump and the memory figures. The free functions work only on the
 * records passed to them, while the device methods below gather those records from the physical
 * device, the queues, the instance and the memory controller and hand them over. Capability
 * detection reads the sparse binding flag from the same record it then fills, so device creation
 * must have set that flag first. The dump and the memory figures read the live device at the time
 * of the call, and several steps are skipped or give zeros when the memory controller, the
 * instance or a handle is absent.
 */
#include "core/gfx/Vulkan/gfx_vk_capabilities.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_buffer.h"
#include "core/types/command_line_options.h"
#include "core/types/str_utils.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

// Works by integer division, so the multiple need not be a power of two: 64 with multiple 256
// gives 319 / 256 * 256 = 256. A multiple of 0 or 1 returns the value unchanged, which keeps a
// limit that was not filled in from dividing by zero. A value of 0 stays 0.
uint64_t capabilities_round_up(uint64_t value, uint64_t multiple)
{
    if (multiple <= 1)
        return value;
    return (value + multiple - 1) / multiple * multiple;
}

// True when a listed layer is the reshade layer by its full name or ends with the known suffix.
// The size test has to come before the compare: for a shorter name the subtraction would wrap and
// compare would throw for a position past the end. Without an instance the answer is false.
bool capabilities_reshade_listed(const gfx_vk_instance* instance)
{
    if (!instance)
        return false;
    for (const std::string& name : instance->m_layer_names) {
        if (name == gfx_vk_reshade_layer
            || (name.size() >= gfx_vk_reshade_layer_suffix.size()
                && name.compare(
                       name.size() - gfx_vk_reshade_layer_suffix.size(), std::string::npos, gfx_vk_reshade_layer_suffix)
                    == 0))
            return true;
    }
    return false;
}

}

// ---- the pure rules ------------------------------------------------------------------------------------------

void gfx_vk_capability_facts::read_switches()
{
    const command_line_options& options = get_command_line_options();
    no_timer = options.has_option("--no_timer");
    no_shader_cache = options.has_option("--no_shader_cache");
    enable_fp16 = options.has_option("--gfx_enable_fp16");
}

// Bit i of the sample flags stands for 2^i samples, so the loop tests 2, 4 and 8 and stops at the
// first gap. Common flags of 7 (1, 2 and 4 samples) give 2; flags of 11 (1, 2 and 8) give 1,
// because 4 is missing. One sample is taken for granted, so the result is 0 even for empty flags.
uint32_t gfx_vk_max_sample_exponent(const VkPhysicalDeviceLimits& limits)
{
    const VkSampleCountFlags all = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts
        & limits.framebufferStencilSampleCounts;
    uint32_t exponent = 0;
    for (uint32_t i = 1; i <= 3; ++i) {
        if (!(all & (1u << i)))
            break;
        exponent = i;
    }
    return exponent;
}

// Each step rounds the alignment reached so far up to the next requirement. Vulkan's offset
// alignments are powers of two, so the result is the largest of them and meets every one: uniform
// 64, storage 16 and descriptor 256 go 64, 64, 64, 256.
uint32_t gfx_vk_buffer_alignment(
    const VkPhysicalDeviceLimits& limits, uint64_t descriptor_buffer_alignment, uint32_t usage)
{
    uint64_t alignment = (usage & gfx_buffer_usage_constant) ? limits.minUniformBufferOffsetAlignment : 1;
    // A uniform limit of 0 would stay 0 through every later rounding, so the start is raised to 1.
    alignment = std::max<uint64_t>(alignment, 1);
    if (usage & (gfx_buffer_usage_vertex | gfx_buffer_usage_index | gfx_buffer_usage_indirect))
        alignment = capabilities_round_up(alignment, 4);
    if (usage & gfx_buffer_usage_storage)
        alignment = capabilities_round_up(alignment, limits.minStorageBufferOffsetAlignment);
    if (usage & gfx_buffer_usage_descriptor)
        alignment = capabilities_round_up(alignment, descriptor_buffer_alignment);
    return static_cast<uint32_t>(alignment);
}

void gfx_vk_fill_capabilities(const gfx_vk_capability_facts& facts, gfx_device_caps& caps)
{
    // One family with 0 valid timestamp bits turns both timers off for the whole device: {64, 36}
    // keeps them, {64, 0} does not. An empty list leaves the switch alone to decide.
    bool timers = !facts.no_timer;
    for (uint32_t bits : facts.timestamp_valid_bits)
        timers = timers && bits != 0;
    caps.coarse_timer_avail = timers;
    caps.precise_timer_avail = timers;

    const VkPhysicalDeviceFeatures& f = facts.enabled;
    caps.precise_occlusion_queries = f.occlusionQueryPrecise;
    caps.pipeline_cache_enabled = !facts.no_shader_cache;
    // Both 1.2 features are needed, and the layer flag takes the same answer, so the two
    // capabilities are on or off together.
    caps.viewport_arrays = facts.shader_output_viewport_index && facts.shader_output_layer;
    caps.layer_arrays = caps.viewport_arrays;
    caps.reshade_workaround = facts.reshade_layer_listed;
    caps.snorm16x3_vertex_data = facts.snorm16x3_vertex_buffer;
    caps.depth_clamp = f.depthClamp;
    caps.tess_avail = f.tessellationShader;
    caps.geom_avail = f.geometryShader;
    caps.non_solid_fill = f.fillModeNonSolid;
    caps.anisotropic_avail = f.samplerAnisotropy;
    // Without the feature the record keeps the value it had before.
    if (f.samplerAnisotropy)
        caps.max_anisotropy = facts.limits.maxSamplerAnisotropy;
    caps.max_texture_size = facts.limits.maxImageDimension2D;
    caps.max_texture_units = facts.limits.maxPerStageDescriptorSampledImages;
    caps.alpha_to_one_avail = f.alphaToOne;
    caps.msaa_shader_write = true;
    // Half floats are opt-in: a device that enabled them still reports false unless the switch was
    // given.
    caps.shader_float16 = facts.shader_float16 && facts.enable_fp16;
    caps.shader_int16 = f.shaderInt16;
    caps.msaa_storage_image = f.shaderStorageImageMultisample;
    caps.rebar_avail = facts.rebar;
    // With descriptor buffers in use, the two dynamic buffer counts are not written and keep their
    // earlier values.
    if (!facts.descriptor_buffers) {
        caps.dynamic_uniform_buffers_per_layout = facts.limits.maxDescriptorSetUniformBuffersDynamic;
        caps.dynamic_storage_buffers_per_layout = facts.limits.maxDescriptorSetStorageBuffersDynamic;
    }
    caps.sparse_page_size = facts.sparse_bindings ? facts.sparse_page_size : 0;
    caps.max_samples = gfx_vk_max_sample_exponent(facts.limits);
}

gfx_vk_heap_sums gfx_vk_sum_heaps(
    const VkPhysicalDeviceMemoryProperties& properties, const VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget)
{
    gfx_vk_heap_sums sums;
    // The heap arrays of both structures hold VK_MAX_MEMORY_HEAPS entries, so the count is capped
    // to stay inside them. The same index names the same heap in both, which is what lets the
    // flags of one sort the figures of the other.
    const uint32_t count = std::min<uint32_t>(properties.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t heap = 0; heap < count; ++heap) {
        if (properties.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            sums.device_usage += budget.heapUsage[heap];
            sums.device_budget += budget.heapBudget[heap];
        } else {
            sums.host_usage += budget.heapUsage[heap];
            sums.host_budget += budget.heapBudget[heap];
        }
    }
    return sums;
}

// Each role word brings its own leading space and trailing comma, so the last comma stays before
// the bracket: family 0 with two roles reads "Queue 0: Generic, Presentation, (...)". A queue
// without a role goes straight from the colon to the flags.
std::string gfx_vk_queue_line(const gfx_vk_queue_roles& roles)
{
    std::string line = "Queue " + std::to_string(roles.family_index) + ":";
    if (roles.generic)
        line += " Generic,";
    if (roles.transfer)
        line += " Transfer,";
    if (roles.presentation)
        line += " Presentation,";
    if (roles.async_compute)
        line += " Async Compute,";
    line += " (" + gfx_vk_queue_flags_name(roles.flags) + ")\n";
    return line;
}

// Labels are padded to 20 characters so that the colons line up; the longer instance extensions
// label is not cut and pushes its colon to the right. The last three flags share one line,
// separated by tabs.
std::string gfx_vk_dump_head_text(const gfx_vk_dump_facts& facts)
{
    std::string text;
    str_append_format(text, "%-20s: ", "Vulkan Device");
    text += facts.device_name + " (" + facts.luid_text + ")\n";
    str_append_format(text, "%-20s: ", "Vulkan Version");
    // The version is one packed number that the macros take apart: 4206592 prints as 1.3.0.
    str_append_format(text, "%d.%d.%d\n", int(VK_API_VERSION_MAJOR(facts.api_version)),
        int(VK_API_VERSION_MINOR(facts.api_version)), int(VK_API_VERSION_PATCH(facts.api_version)));
    str_append_format(text, "%-20s: ", "Vulkan Driver");
    str_append_format(text, "%d.%d.%d\n", int(facts.driver_major), int(facts.driver_minor), int(facts.driver_patch));
    str_append_format(text, "%-20s: ", "Vulkan Extensions");
    for (const std::string& name : facts.device_extensions)
        text += name + " ";
    text += "\n";
    str_append_format(text, "%-20s: ", "Vulkan Instance Extensions");
    for (const std::string& name : facts.instance_extensions)
        text += name + " ";
    text += "\n";
    str_append_format(text, "%-20s: ", "checkpoints");
    str_append_format(text, "%d\t", facts.checkpoints ? 1 : 0);
    str_append_format(text, "%-20s: ", "aftermath");
    str_append_format(text, "%d\t", 0);
    str_append_format(text, "%-20s: ", "descriptor buffers");
    str_append_format(text, "%d\t", facts.descriptor_buffers ? 1 : 0);
    text += "\n";
    return text;
}

// ---- the device's answers ------------------------------------------------------------------------------------

uint32_t gfx_vk_logical_device::get_buffer_alignment() const
{
    // The device layer asks without saying what the buffer is for: the alignment that suits every use.
    return get_buffer_alignment(gfx_buffer_usage_vertex | gfx_buffer_usage_index | gfx_buffer_usage_storage
        | gfx_buffer_usage_constant | gfx_buffer_usage_indirect | gfx_buffer_usage_descriptor);
}

uint32_t gfx_vk_logical_device::get_buffer_alignment(uint32_t usage) const
{
    // Without descriptor buffers the alignment passed on is 0, which makes the rounding for
    // descriptor use do nothing.
    const uint64_t descriptor_alignment = m_use_descriptor_buffers
        ? m_physical_device->descriptor_buffer_properties().descriptorBufferOffsetAlignment
        : 0;
    return gfx_vk_buffer_alignment(m_physical_device->properties().limits, descriptor_alignment, usage);
}

std::string gfx_vk_logical_device::get_driver_version() const { return m_driver_version; }

std::string gfx_vk_logical_device::get_renderer_name() const { return m_physical_device->get_name(); }

std::string gfx_vk_logical_device::get_api_version() const { return m_api_version; }

gfx_startup_status gfx_vk_logical_device::get_driver_info() const { return m_physical_device->get_driver_info(); }

void gfx_vk_logical_device::detect_capabilities()
{
    gfx_vk_capability_facts facts;
    facts.read_switches();
    facts.enabled = m_features;
    facts.shader_float16 = m_features12.shaderFloat16;
    facts.shader_output_viewport_index = m_features12.shaderOutputViewportIndex;
    facts.shader_output_layer = m_features12.shaderOutputLayer;
    facts.limits = m_physical_device->properties().limits;
    // Transfer-only families are left out, so one that cannot write timestamps does not switch the
    // timers off.
    for (const gfx_vk_queue_family& family : m_physical_device->queue_families()) {
        if (family.properties.queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))
            facts.timestamp_valid_bits.push_back(family.properties.timestampValidBits);
    }
    // Without a physical device handle the driver is not asked and the format counts as
    // unsupported.
    if (VkPhysicalDevice physical = m_physical_device->get_device()) {
        VkFormatProperties format {};
        vkGetPhysicalDeviceFormatProperties(physical, VK_FORMAT_R16G16B16_SNORM, &format);
        facts.snorm16x3_vertex_buffer = format.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT;
    }
    facts.reshade_layer_listed = capabilities_reshade_listed(gfx_vk_find_instance());
    facts.rebar = m_vk_memory_controller && m_vk_memory_controller->rebar();
    facts.descriptor_buffers = m_use_descriptor_buffers;
    facts.sparse_bindings = m_caps.sparse_bindings;
    // The page size is found through the live device, so without one it stays 0 even when sparse
    // bindings are on.
    if (facts.sparse_bindings && m_device)
        facts.sparse_page_size = static_cast<uint32_t>(gfx_vk_sparse_page_size(m_device));
    gfx_vk_fill_capabilities(facts, m_caps);
    // Must follow the fill, which has just written depth clamp from the core feature; the device's
    // own answer replaces it here.
    m_caps.depth_clamp = depth_clamp();
    m_caps.pageable_memory = pageable_device_local_memory();
}

void gfx_vk_logical_device::dump_capabilities()
{
    gfx_vk_dump_facts facts;
    facts.device_name = m_physical_device->get_name();
    facts.luid_text = m_physical_device->luid_string();
    facts.api_version = m_physical_device->api_version();
    const gfx_vk_version driver = m_physical_device->driver_version();
    facts.driver_major = driver.major;
    facts.driver_minor = driver.minor;
    facts.driver_patch = driver.patch;
    for (const VkExtensionProperties& extension : m_physical_device->raw_extensions())
        facts.device_extensions.emplace_back(extension.extensionName);
    // The loader's list as the instance read it: asking the loader again would have it scan its drivers and layers
    // once more.
    if (const gfx_vk_instance* instance = gfx_vk_find_instance()) {
        for (const VkExtensionProperties& extension : instance->m_available_extensions)
            facts.instance_extensions.emplace_back(extension.extensionName);
    }
    facts.checkpoints = m_amd_buffer_marker || m_nv_checkpoints;
    facts.descriptor_buffers = m_use_descriptor_buffers;
    // The text goes in as an argument and not as the format, so a percent sign in a device or
    // extension name is printed as it is.
    debug_log_printf(1, "GFX/VK", "\n%s", gfx_vk_dump_head_text(facts).c_str());

    gfx_device_capabilities::dump_capabilities();

    std::string queues;
    // Roles are found by comparing pointers, so one queue that serves several purposes gets
    // several role words on its single line.
    for (gfx_vk_queue* queue : m_queues) {
        gfx_vk_queue_roles roles;
        roles.family_index = queue->get_queue_family_index();
        roles.flags = queue->descriptor().properties.queueFlags;
        roles.generic = queue == m_graphics_queue;
        roles.transfer = queue == m_vk_transfer_queue;
        roles.presentation = queue == m_presentation_queue;
        roles.async_compute = queue == m_vk_compute_queue;
        queues += gfx_vk_queue_line(roles);
    }
    debug_log_printf(1, "GFX/VK", "Device Queues:\n%s", queues.c_str());
    if (m_vk_memory_controller)
        m_vk_memory_controller->log_memory_layout();
    debug_log_flush_all();
    if (const gfx_vk_instance* instance = gfx_vk_find_instance())
        instance->log_devices();
}

void gfx_vk_logical_device::get_memory_usage(uint64_t out[4]) const
{
    // The graphics layer's order: device usage, device budget, host usage, host budget. The device figures are the
    // memory controller's (what the pressure logic works with); the host figures come from the budget extension.
    VkPhysicalDeviceMemoryProperties2 properties {};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget {};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    gfx_vk_heap_sums sums;
    // If there is no handle or the budget cannot be read, the sums stay 0. The host figures are
    // then reported as 0, while the device figures still come from the memory controller when
    // there is one.
    if (m_physical_device->get_device() && read_memory_budget(properties, budget))
        sums = gfx_vk_sum_heaps(properties.memoryProperties, budget);
    out[0] = m_vk_memory_controller ? m_vk_memory_controller->get_device_usage() : sums.device_usage;
    out[1] = m_vk_memory_controller ? m_vk_memory_controller->get_device_budget() : sums.device_budget;
    out[2] = sums.host_usage;
    out[3] = sums.host_budget;
}

// Gives an empty handle when there is no memory controller, so callers must be ready for a missing
// report.
gfx_object_handle<gfx_perf_report> gfx_vk_logical_device::create_memory_report()
{
    if (!m_vk_memory_controller)
        return {};
    return m_vk_memory_controller->create_memory_report();
}
