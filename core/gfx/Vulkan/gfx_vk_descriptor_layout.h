#pragma once
// Descriptor set layouts and pipeline layouts: what a shader module's layout description becomes on Vulkan.
//
// A module's mapping describes up to four descriptor sets with their bindings; the device's descriptor-set factory
// turns one layout description into a gfx_vk_descriptor_layout, which owns one VkDescriptorSetLayout per set that
// has bindings and the VkPipelineLayout every pipeline of the module is built with (a set without bindings is the
// device's empty layout there). Two variants: gfx_vk_descriptor_set_layout for devices that allocate descriptor
// sets from pools (it also keeps the pool containers of its sets, one per queue kind), and
// gfx_vk_descriptor_buffer_layout (gfx_vk_descriptor_buffer.h) for devices that write descriptors into buffers.
//
// Destruction hands the Vulkan handles to deferred destruction once the layout and its pool containers have all
// let go of them: pipelines and sets recorded in command buffers still in flight may use them.
//
// Threads: a layout is built on the thread that creates its module and is read-only afterwards, except for the
// pool containers, which are made on first use under the layout's lock (any recording thread).
//
// Index:
//   binding kinds and stages as Vulkan values, a set's bindings and flags (pure)
//   what a layout needs of its module
//   gfx_vk_descriptor_layout, gfx_vk_descriptor_set_layout
//   the layout statistics

#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_shader_mapping.h"
#include "core/gfx/gfx_spin_lock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>
#include <volk.h>

class gfx_vk_logical_device;
class gfx_vk_descriptor_pool_container;

// The Vulkan descriptor type of a binding kind (1-8, gfx_binding_type); any other kind is fatal ("Unknown
// descriptor type").
VkDescriptorType gfx_vk_descriptor_type(uint32_t kind);
// The shader stages of a binding's stage mask (bit 0 vertex, 1 fragment, 2 compute).
VkShaderStageFlags gfx_vk_descriptor_stages(uint8_t stage_mask);

// The bindings of one set of a layout, in description order, as Vulkan layout bindings (no immutable samplers).
// Layouts for descriptor buffers cannot hold dynamic buffers: with descriptor_buffers set, kinds 7 and 8 become
// plain uniform and storage buffers, written with their full offset.
std::vector<VkDescriptorSetLayoutBinding> gfx_vk_set_layout_bindings(
    const gfx_descriptor_layout_desc& desc, uint32_t set_index, bool descriptor_buffers = false);

// The pool sizes one set of a layout needs per set: one entry per distinct descriptor type, in order of first
// appearance, each the sum of its bindings' descriptor counts.
std::vector<VkDescriptorPoolSize> gfx_vk_set_pool_sizes(const gfx_descriptor_layout_desc& desc, uint32_t set_index);

// What a layout needs of its module: the number of sets (at most 4), the set written with push descriptors
// (gfx_mapping_none for none) and whether the module draws or computes. Taken from the module when the layout has
// one; without a module, the sets reach up to the highest set its bindings name, none is pushed and the module
// draws. Tests may give them directly.
struct gfx_vk_layout_module_facts {
    uint32_t set_count = 0;
    uint32_t push_set_index = gfx_mapping_none;
    gfx_pipeline_type pipeline_type = gfx_pipeline_type::graphics_pipeline;

    static gfx_vk_layout_module_facts of(const gfx_shader_module* module, const gfx_descriptor_layout_desc& desc);
};

// What the device offers the descriptor code, read once from the device (or made up by a test).
struct gfx_vk_descriptor_device_facts {
    bool push_descriptors = false; // "VK_KHR_push_descriptor" enabled
    bool descriptor_buffers = false; // "VK_EXT_descriptor_buffer" enabled

    static gfx_vk_descriptor_device_facts of(const gfx_vk_logical_device* device);
};

// The creation flags of a set's layout: push descriptors for the module's push set on a device that has them,
// and the descriptor-buffer flag on a device that uses descriptor buffers.
VkDescriptorSetLayoutCreateFlags gfx_vk_set_layout_flags(
    uint32_t set_index, const gfx_vk_layout_module_facts& module, const gfx_vk_descriptor_device_facts& device);

// The Vulkan handles of a layout. Shared by the layout and its pool containers (whose pool resets allocate sets
// of these layouts on a worker), and handed to deferred destruction when the last of them lets go.
struct gfx_vk_descriptor_layout_handles {
    gfx_vk_logical_device* device = nullptr; // not owned
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::array<VkDescriptorSetLayout, k_gfx_max_descriptor_sets> set_layouts {};

    gfx_vk_descriptor_layout_handles() = default;
    ~gfx_vk_descriptor_layout_handles();
    gfx_vk_descriptor_layout_handles(const gfx_vk_descriptor_layout_handles&) = delete;
    gfx_vk_descriptor_layout_handles& operator=(const gfx_vk_descriptor_layout_handles&) = delete;
};

class gfx_vk_descriptor_layout : public gfx_descriptor_set_layout {
public:
    ~gfx_vk_descriptor_layout() override;

    gfx_vk_logical_device* vk_device() const { return m_device; }
    // The layout every pipeline of the module uses.
    VkPipelineLayout pipeline_layout() const { return m_handles->pipeline_layout; }
    // The layout of a set, null for a set without bindings (and for an index of 4 or more).
    VkDescriptorSetLayout set_layout(uint32_t set_index) const
    {
        return set_index < k_gfx_max_descriptor_sets ? m_handles->set_layouts[set_index] : VK_NULL_HANDLE;
    }
    const std::shared_ptr<const gfx_vk_descriptor_layout_handles>& handles() const { return m_handles; }
    const gfx_vk_layout_module_facts& module_facts() const { return m_module_facts; }
    const gfx_vk_descriptor_device_facts& device_facts() const { return m_device_facts; }
    uint32_t set_count() const { return m_module_facts.set_count; }
    // Whether the set is written with push descriptors (the module's push set on a device that has them).
    bool is_push_set(uint32_t set_index) const
    {
        return m_device_facts.push_descriptors && set_index == m_module_facts.push_set_index;
    }
    // Descriptor slots of a set (its bindings' descriptor counts laid one after the other) and its dynamic offsets.
    uint32_t slot_count(uint32_t set_index) const;
    uint32_t dynamic_offset_count(uint32_t set_index) const;

protected:
    // Creates the set layouts and the pipeline layout; a failing Vulkan call is fatal through the result check.
    gfx_vk_descriptor_layout(gfx_vk_logical_device* device, gfx_shader_module* module,
        const gfx_descriptor_layout_desc& desc, const gfx_vk_layout_module_facts& module_facts);

    gfx_vk_logical_device* m_device = nullptr; // not owned: the device outlives every layout
    std::shared_ptr<const gfx_vk_descriptor_layout_handles> m_handles;

private:
    gfx_vk_layout_module_facts m_module_facts;
    gfx_vk_descriptor_device_facts m_device_facts;
};

// The variant for devices that allocate descriptor sets from pools.
class gfx_vk_descriptor_set_layout final : public gfx_vk_descriptor_layout {
public:
    static constexpr uint32_t k_container_slots = 8;

    gfx_vk_descriptor_set_layout(gfx_vk_logical_device* device, gfx_shader_module* module,
        const gfx_descriptor_layout_desc& desc, const gfx_vk_layout_module_facts& module_facts);
    gfx_vk_descriptor_set_layout(
        gfx_vk_logical_device* device, gfx_shader_module* module, const gfx_descriptor_layout_desc& desc);
    // Releases the pool containers (their pools go to deferred destruction), then the base defers its handles.
    ~gfx_vk_descriptor_set_layout() override;

    // The pool container of a queue, made on first use and registered with the device's resource pool. Any thread.
    gfx_vk_descriptor_pool_container* container(gfx_queue* queue);
    // The container of a queue slot when it exists (null otherwise); for tests and reports.
    gfx_vk_descriptor_pool_container* existing_container(uint32_t slot) const;

private:
    mutable gfx_spin_lock m_container_lock; // guards the creation of m_containers' entries
    std::array<std::shared_ptr<gfx_vk_descriptor_pool_container>, k_container_slots> m_containers {};
};

// The layout statistics: "gfx/vulkan/descriptors/num_pipeline_layouts" and ".../num_descriptor_layouts", the
// handles alive (raised when created, lowered when their deferred destruction ran).
struct gfx_vk_layout_statistics {
    int64_t pipeline_layouts = 0;
    int64_t descriptor_layouts = 0;
};
gfx_vk_layout_statistics gfx_vk_read_layout_statistics();
