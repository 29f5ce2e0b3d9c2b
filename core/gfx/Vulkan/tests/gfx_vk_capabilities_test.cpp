// The capability record from made-up hardware (timers, sample counts, alignment, switches), the texts of the
// capability dump, the memory figures by heap, and the record the device on lavapipe fills.
#include "core/gfx/Vulkan/gfx_vk_capabilities.h"
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The expected value is an exponent: n stands for 1 << n samples. Only counts present in the
// color, depth and stencil masks alike matter, the run of counts ends at the first gap, and 3 is
// the ceiling. Mask 0xD holds 1, 4 and 8 but not 2, so the answer is 0 even though 8 is supported.
TEST(gfx_vk_capability_rules, max_samples_is_the_exponent_every_attachment_kind_supports)
{
    struct sample_case {
        const char* name;
        VkSampleCountFlags color, depth, stencil;
        uint32_t want;
    };
    // Bit n of a sample mask stands for 1 << n samples, so 0x1F holds 1, 2, 4, 8 and 16.
    constexpr VkSampleCountFlags up_to_16 = 0x1F;
    // In the stencil row 0x1F & 0x1F & 0x7 leaves 0x7, whose largest count is 4 = 1 << 2, hence
    // the wanted 2.
    const sample_case cases[] = {
        { "16 samples everywhere still gives 8", up_to_16, up_to_16, up_to_16, 3 },
        { "8 everywhere", 0xF, 0xF, 0xF, 3 },
        { "stencil stops at 4", up_to_16, up_to_16, 0x7, 2 },
        { "single sampled only", 0x1, 0x1, 0x1, 0 },
        { "a gap at 2 stops the count", 0xD, 0xD, 0xD, 0 },
    };
    for (const sample_case& c : cases) {
        SCOPED_TRACE(c.name);
        VkPhysicalDeviceLimits limits {};
        limits.framebufferColorSampleCounts = c.color;
        limits.framebufferDepthSampleCounts = c.depth;
        limits.framebufferStencilSampleCounts = c.stencil;
        EXPECT_EQ(gfx_vk_max_sample_exponent(limits), c.want);
    }
}

// Each usage bit can raise the alignment, and a buffer with several usages gets one value that
// serves them together. Vertex, index and indirect use ask for 4, while constant and storage use
// take theirs from the device limits.
TEST(gfx_vk_capability_rules, buffer_alignment_rounds_up_for_each_use)
{
    VkPhysicalDeviceLimits limits {};
    limits.minUniformBufferOffsetAlignment = 6; // odd on purpose: the vertex rule must round it up to 8
    limits.minStorageBufferOffsetAlignment = 32;
    struct alignment_case {
        const char* name;
        uint32_t usage;
        uint64_t descriptor_alignment;
        uint32_t want;
    };
    // No usage gives 1, not 0, so the result can be used as a divisor. Constant alone keeps the 6
    // as it is; adding vertex use rounds 6 up to the next multiple of 4, which is 8. Storage with
    // constant gives the larger of 32 and 6. A descriptor alignment of 0 means that use adds
    // nothing.
    const alignment_case cases[] = {
        { "nothing asked", 0, 0, 1 },
        { "vertex", gfx_buffer_usage_vertex, 0, 4 },
        { "index", gfx_buffer_usage_index, 0, 4 },
        { "indirect", gfx_buffer_usage_indirect, 0, 4 },
        { "constant", gfx_buffer_usage_constant, 0, 6 },
        { "vertex and constant", gfx_buffer_usage_vertex | gfx_buffer_usage_constant, 0, 8 },
        { "storage", gfx_buffer_usage_storage, 0, 32 },
        { "storage and constant", gfx_buffer_usage_storage | gfx_buffer_usage_constant, 0, 32 },
        { "descriptor", gfx_buffer_usage_descriptor, 64, 64 },
        { "descriptor without descriptor buffers", gfx_buffer_usage_descriptor, 0, 1 },
    };
    for (const alignment_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_vk_buffer_alignment(limits, c.descriptor_alignment, c.usage), c.want);
    }
}

// The first block fixes a baseline record; the later blocks change a copy of the same facts and
// check what differs from it. A new capability rule therefore needs its fact in the baseline and a
// row or block that flips it.
TEST(gfx_vk_capability_rules, switches_and_hardware_decide_the_record)
{
    gfx_vk_capability_facts facts;
    facts.enabled.samplerAnisotropy = VK_TRUE;
    facts.enabled.shaderInt16 = VK_TRUE;
    facts.enabled.occlusionQueryPrecise = VK_TRUE;
    facts.shader_float16 = true;
    facts.shader_output_viewport_index = true;
    // With the viewport index output present and the layer output missing, neither viewport_arrays
    // nor layer_arrays may be reported.
    facts.shader_output_layer = false;
    facts.limits.maxSamplerAnisotropy = 16.0f;
    facts.limits.maxImageDimension2D = 8192;
    facts.limits.maxPerStageDescriptorSampledImages = 200;
    facts.limits.maxDescriptorSetUniformBuffersDynamic = 8;
    facts.limits.maxDescriptorSetStorageBuffersDynamic = 4;
    // One entry per queue family. Timers need a nonzero count in each of them; 36 valid bits are
    // enough, and the table below adds a family with 0 to turn both timers off.
    facts.timestamp_valid_bits = { 64, 36 };

    gfx_device_caps caps;
    gfx_vk_fill_capabilities(facts, caps);
    EXPECT_TRUE(caps.coarse_timer_avail);
    EXPECT_TRUE(caps.precise_timer_avail);
    EXPECT_TRUE(caps.anisotropic_avail);
    EXPECT_EQ(caps.max_anisotropy, 16.0f);
    EXPECT_EQ(caps.max_texture_size, 8192u);
    EXPECT_EQ(caps.max_texture_units, 200u);
    EXPECT_TRUE(caps.shader_int16);
    EXPECT_TRUE(caps.precise_occlusion_queries);
    // No fact set above speaks of this one; it holds with the remaining facts at their defaults.
    EXPECT_TRUE(caps.msaa_shader_write);
    EXPECT_TRUE(caps.pipeline_cache_enabled);
    // The figure comes from the uniform limit of 8, not from the smaller storage limit of 4 set
    // beside it.
    EXPECT_EQ(caps.dynamic_uniform_buffers_per_layout, 8u);
    // Half float needs its switch; viewport arrays need both outputs.
    EXPECT_FALSE(caps.shader_float16);
    EXPECT_FALSE(caps.viewport_arrays);
    EXPECT_FALSE(caps.layer_arrays);

    // The change is a plain function pointer, which works because the lambdas in the table capture
    // nothing. The three flags are the whole expected outcome, so a row also proves that its
    // switch leaves the other two at the baseline: timers on, half float off, cache on.
    struct switch_case {
        const char* name;
        void (*change)(gfx_vk_capability_facts&);
        bool timers, float16, shader_cache;
    };
    const switch_case cases[] = {
        { "--no_timer", [](gfx_vk_capability_facts& f) { f.no_timer = true; }, false, false, true },
        { "a family without timestamps", [](gfx_vk_capability_facts& f) { f.timestamp_valid_bits.push_back(0); }, false,
            false, true },
        { "--gfx_enable_fp16", [](gfx_vk_capability_facts& f) { f.enable_fp16 = true; }, true, true, true },
        { "--no_shader_cache", [](gfx_vk_capability_facts& f) { f.no_shader_cache = true; }, true, false, false },
    };
    for (const switch_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one switch from leaking into the next.
        gfx_vk_capability_facts changed = facts;
        c.change(changed);
        gfx_device_caps record;
        gfx_vk_fill_capabilities(changed, record);
        EXPECT_EQ(record.coarse_timer_avail, c.timers);
        EXPECT_EQ(record.precise_timer_avail, c.timers);
        EXPECT_EQ(record.shader_float16, c.float16);
        EXPECT_EQ(record.pipeline_cache_enabled, c.shader_cache);
    }

    // Descriptor buffers take the place of the dynamic buffer limits; anisotropy off keeps the default limit.
    gfx_vk_capability_facts other = facts;
    // The uniform limit in the facts is still 8, yet the record must say 0 once descriptor buffers
    // are in use.
    other.descriptor_buffers = true;
    // The hardware limit stays at 16; the feature being off is what brings the record back to 1.
    other.enabled.samplerAnisotropy = VK_FALSE;
    gfx_device_caps record;
    gfx_vk_fill_capabilities(other, record);
    EXPECT_EQ(record.dynamic_uniform_buffers_per_layout, 0u);
    EXPECT_FALSE(record.anisotropic_avail);
    EXPECT_EQ(record.max_anisotropy, 1.0f);
}

// Heaps are sorted by their device-local flag and added up. Heaps 0 and 2 give a device budget of
// 1000 + 10 and a usage of 100 + 1; heap 1 alone makes up the host figures.
TEST(gfx_vk_capability_rules, memory_figures_split_device_local_heaps_from_the_others)
{
    VkPhysicalDeviceMemoryProperties properties {};
    properties.memoryHeapCount = 3;
    properties.memoryHeaps[0].flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    properties.memoryHeaps[1].flags = 0;
    properties.memoryHeaps[2].flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget {};
    budget.heapBudget[0] = 1000;
    budget.heapUsage[0] = 100;
    budget.heapBudget[1] = 500;
    budget.heapUsage[1] = 50;
    budget.heapBudget[2] = 10;
    budget.heapUsage[2] = 1;
    budget.heapBudget[3] = 99999; // beyond the heap count: not a heap
    const gfx_vk_heap_sums sums = gfx_vk_sum_heaps(properties, budget);
    EXPECT_EQ(sums.device_budget, 1010u);
    EXPECT_EQ(sums.device_usage, 101u);
    EXPECT_EQ(sums.host_budget, 500u);
    EXPECT_EQ(sums.host_usage, 50u);
}

// The texts are compared whole, so spacing, tabs and line ends are part of the contract. Each
// extension name is followed by a space, the last one too, and the log test at the end of the file
// relies on that when it searches for " name ".
TEST(gfx_vk_capability_rules, dump_texts)
{
    gfx_vk_queue_roles roles;
    roles.family_index = 2;
    roles.flags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    roles.generic = true;
    roles.presentation = true;
    EXPECT_EQ(
        gfx_vk_queue_line(roles), "Queue 2: Generic, Presentation, (VK_QUEUE_GRAPHICS_BIT|VK_QUEUE_COMPUTE_BIT)\n");

    gfx_vk_dump_facts facts;
    facts.device_name = "llvmpipe";
    facts.luid_text = "0011";
    facts.api_version = VK_MAKE_API_VERSION(0, 1, 4, 303);
    facts.driver_major = 25;
    facts.driver_minor = 0;
    facts.driver_patch = 7;
    facts.device_extensions = { "VK_KHR_swapchain", "VK_EXT_memory_budget" };
    facts.instance_extensions = { "VK_KHR_surface" };
    facts.checkpoints = true;
    const std::string text = gfx_vk_dump_head_text(facts);
    EXPECT_EQ(text,
        "Vulkan Device       : llvmpipe (0011)\n"
        "Vulkan Version      : 1.4.303\n"
        "Vulkan Driver       : 25.0.7\n"
        "Vulkan Extensions   : VK_KHR_swapchain VK_EXT_memory_budget \n"
        "Vulkan Instance Extensions: VK_KHR_surface \n"
        "checkpoints         : 1\taftermath           : 0\tdescriptor buffers  : 0\t\n");
}

// Adds nothing to the base fixture but a suite name of its own; m_device comes from the base.
class gfx_vk_capabilities_device : public gfx_vk_device_test { };

TEST_F(gfx_vk_capabilities_device, lavapipe_answers_from_its_limits)
{
    const VkPhysicalDeviceLimits& limits = m_device->vk_physical_device()->properties().limits;
    // Detection writes into the device's own record. The old record is copied first and put back
    // before the checks, so the tests that use the device later see the record it had.
    const gfx_device_caps saved = m_device->caps();
    m_device->detect_capabilities();
    const gfx_device_caps detected = m_device->caps();
    m_device->caps() = saved;

    EXPECT_TRUE(detected.coarse_timer_avail);
    EXPECT_EQ(detected.max_texture_size, limits.maxImageDimension2D);
    // The expected value goes through the same helper that the made-up limits test above, so this
    // checks that detection uses the helper on the real limits.
    EXPECT_EQ(detected.max_samples, gfx_vk_max_sample_exponent(limits));
    EXPECT_EQ(detected.depth_clamp, m_device->depth_clamp());
    EXPECT_EQ(m_device->get_buffer_alignment(gfx_buffer_usage_constant), limits.minUniformBufferOffsetAlignment);
    // Called without a usage, the function must answer for storage use as well, hence at least the
    // storage alignment.
    EXPECT_GE(m_device->get_buffer_alignment(), limits.minStorageBufferOffsetAlignment);
    EXPECT_EQ(m_device->get_renderer_name(), m_device->vk_physical_device()->get_name());
    // rfind with position 0 looks at the start only, so this is a prefix test.
    EXPECT_EQ(m_device->get_api_version().rfind("Vulkan ", 0), 0u);
    EXPECT_FALSE(m_device->get_driver_version().empty());

    // Filled with ones so that the zeros expected without the budget extension must have been
    // written by the call. Entry 0 is the device usage and entry 1 the device budget.
    uint64_t usage[4] = { 1, 1, 1, 1 };
    m_device->get_memory_usage(usage);
    if (m_device->has_memory_budget()) {
        EXPECT_GT(usage[1], 0u) << "a device with the budget extension reports its device budget";
        EXPECT_LE(usage[0], usage[1]);
    } else {
        for (uint64_t figure : usage)
            EXPECT_EQ(figure, 0u);
    }
    // The dump reads the loader's extension list through checked calls; it must get through on a real device.
    m_device->dump_capabilities();
}

TEST_F(gfx_vk_capabilities_device, the_dump_lists_the_instance_extensions_the_instance_read)
{
    // The loader scans every driver and layer again for each listing: the dump shows the list the instance read
    // when it was made. A name the loader never offers tells the two apart.
    gfx_vk_instance* instance = gfx_vk_find_instance();
    ASSERT_NE(instance, nullptr);
    // The list is changed in place on the live instance, so a copy is kept and written back before
    // the first assertion that could leave the test early.
    const std::vector<VkExtensionProperties> read = instance->m_available_extensions;
    VkExtensionProperties marker {};
    std::snprintf(marker.extensionName, sizeof marker.extensionName, "%s", "VK_CORVIDA_read_at_instance_creation");
    instance->m_available_extensions.push_back(marker);
    test_folder folder;
    debug_log_init(folder.path());
    m_device->dump_capabilities();
    // The log is shut down before the file is read back.
    debug_log_shutdown();
    instance->m_available_extensions = read;

    const std::string log = folder.read("Corvida Installer Log.txt");
    const size_t line = log.find("Vulkan Instance Extensions: ");
    ASSERT_NE(line, std::string::npos) << log;
    // Cuts out the one line, so a name printed elsewhere in the dump cannot satisfy the checks.
    const std::string listed = log.substr(line, log.find('\n', line) - line);
    // The spaces on both sides demand the whole name: a longer extension name that merely begins
    // with VK_KHR_surface does not match.
    EXPECT_NE(listed.find(" VK_KHR_surface "), std::string::npos) << listed;
    EXPECT_NE(listed.find(" VK_CORVIDA_read_at_instance_creation "), std::string::npos) << listed;
}

}
