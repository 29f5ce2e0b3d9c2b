#pragma once
// What the Vulkan device answers through the graphics layer's capability and diagnostics interfaces: the
// capability record filled from the features the device enabled and the physical device's limits, the buffer
// alignment rule, the capability dump written at start-up, and the memory figures.
//
// The rules are pure functions over a gfx_vk_capability_facts record, so that a test can give made-up hardware;
// the device's own operations (defined in gfx_vk_capabilities.cpp, declared with the device) read the facts from
// the driver and call them. The hardware check of coming to life runs detect_capabilities, compute_bucket,
// dump_capabilities and get_driver_info in this order, on the main thread; the record is read-only afterwards.

#include "core/gfx/gfx_device_capabilities.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <volk.h>

// Everything the capability record is made of, read from the device or made up by a test.
struct gfx_vk_capability_facts {
    VkPhysicalDeviceFeatures enabled {}; // the core features the device enabled
    bool shader_float16 = false; // enabled in the 1.2 record
    bool shader_output_viewport_index = false; // enabled in the 1.2 record
    bool shader_output_layer = false; // enabled in the 1.2 record
    VkPhysicalDeviceLimits limits {};
    // timestampValidBits of every queue family with graphics or compute work.
    std::vector<uint32_t> timestamp_valid_bits;
    bool snorm16x3_vertex_buffer = false; // VK_FORMAT_R16G16B16_SNORM has the vertex-buffer feature
    bool reshade_layer_listed = false; // the instance still lists a reshade layer
    bool rebar = false; // the memory controller's resizable-BAR flag
    bool descriptor_buffers = false;
    bool sparse_bindings = false;
    uint32_t sparse_page_size = 0; // with sparse bindings: the alignment of a small sparse buffer

    // The switches: "--no_timer", "--no_shader_cache", "--gfx_enable_fp16".
    bool no_timer = false;
    bool no_shader_cache = false;
    bool enable_fp16 = false;

    // The three switches from the process's command line.
    void read_switches();
};

// Writes the capabilities the facts decide into the record; the fields the device creation set (async compute,
// push descriptors, pageable memory, sparse bindings, depth clamp) are left as they are, except the sparse page
// size, which follows the facts.
void gfx_vk_fill_capabilities(const gfx_vk_capability_facts& facts, gfx_device_caps& caps);

// The largest i in 0..3 such that 1, 2, ... 2^i samples are all supported for colour, depth and stencil: the
// exponent, not the count.
uint32_t gfx_vk_max_sample_exponent(const VkPhysicalDeviceLimits& limits);

// The byte alignment of a buffer with the graphics layer's usage bits (gfx_buffer_usage_bits): the uniform offset
// alignment for constant use (else 1), rounded up to 4 for vertex, index and indirect use, to the storage offset
// alignment for storage use and to the descriptor-buffer offset alignment (when not 0) for descriptor use.
uint32_t gfx_vk_buffer_alignment(
    const VkPhysicalDeviceLimits& limits, uint64_t descriptor_buffer_alignment, uint32_t usage);

// The host side of the memory figures: the sums of the budget and of the usage over the heaps that are not
// device-local; and the same over the device-local heaps.
struct gfx_vk_heap_sums {
    uint64_t device_usage = 0;
    uint64_t device_budget = 0;
    uint64_t host_usage = 0;
    uint64_t host_budget = 0;
};
gfx_vk_heap_sums gfx_vk_sum_heaps(
    const VkPhysicalDeviceMemoryProperties& properties, const VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget);

// One line of the queue list of the dump: "Queue <family>:" with the role words, then the flag names in brackets.
struct gfx_vk_queue_roles {
    uint32_t family_index = 0;
    VkQueueFlags flags = 0;
    bool generic = false;
    bool transfer = false;
    bool presentation = false;
    bool async_compute = false;
};
std::string gfx_vk_queue_line(const gfx_vk_queue_roles& roles);

// The head of the dump: device, versions, device and instance extensions, and the crash-report flags.
struct gfx_vk_dump_facts {
    std::string device_name;
    std::string luid_text;
    uint32_t api_version = 0;
    uint32_t driver_major = 0;
    uint32_t driver_minor = 0;
    uint32_t driver_patch = 0;
    std::vector<std::string> device_extensions;
    std::vector<std::string> instance_extensions;
    bool checkpoints = false;
    bool descriptor_buffers = false;
};
std::string gfx_vk_dump_head_text(const gfx_vk_dump_facts& facts);
