/*
 * Turns a descriptor layout description into Vulkan objects: a descriptor set layout for each set
 * that has bindings, and one pipeline layout over all sets. Free functions translate binding
 * kinds, stages and flags, guided by facts gathered from the shader module and the device. The
 * base constructor combines them set by set and passes the handles to a shared owner, whose
 * destructor defers their destruction. The pooled variant adds pool containers, created on first
 * request for a queue and registered with the device's resource pool. Atomic counters follow
 * creation and destruction and feed the statistics.
 */
#include "core/gfx/Vulkan/gfx_vk_descriptor_layout.h"

#include "core/debug/tunables.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_pool.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_shader_module.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// The counts live here and are published whole (readers of a bound tunable load it atomically); deferred
// destruction lowers them on a worker.
struct descriptor_layout_statistics {
    // Floats because the tunables are bound to float storage; the exact counts are kept in the
    // integer atomics below.
    float pipeline_layouts = 0.0f;
    float descriptor_layouts = 0.0f;
    tunable_var pipeline_layouts_var;
    tunable_var descriptor_layouts_var;

    descriptor_layout_statistics()
    {
        tunable_bind_float(
            pipeline_layouts_var, &pipeline_layouts, "gfx/vulkan/descriptors/num_pipeline_layouts", tunable_statistic);
        tunable_bind_float(descriptor_layouts_var, &descriptor_layouts, "gfx/vulkan/descriptors/num_descriptor_layouts",
            tunable_statistic);
    }
};
descriptor_layout_statistics s_descriptor_layout_statistics;
std::atomic<int64_t> s_pipeline_layout_count { 0 };
std::atomic<int64_t> s_descriptor_layout_count { 0 };

// fetch_add returns the value before the change, so delta is added again to get the new count:
// from 4 with delta -1 it returns 4 and 3 is published. Relaxed order is enough, since no other
// data depends on the counter.
void add_pipeline_layouts(int64_t delta)
{
    const int64_t count = s_pipeline_layout_count.fetch_add(delta, std::memory_order_relaxed) + delta;
    std::atomic_ref<float>(s_descriptor_layout_statistics.pipeline_layouts).store(float(count));
}

void add_descriptor_layouts(int64_t delta)
{
    const int64_t count = s_descriptor_layout_count.fetch_add(delta, std::memory_order_relaxed) + delta;
    std::atomic_ref<float>(s_descriptor_layout_statistics.descriptor_layouts).store(float(count));
}

}

// Maps a kind to its plain Vulkan type, keeping the dynamic kinds 7 and 8 dynamic. Code for
// descriptor buffers has to replace those two itself, as gfx_vk_set_layout_bindings does.
VkDescriptorType gfx_vk_descriptor_type(uint32_t kind)
{
    switch (kind) {
    case 1:
        return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    case 2:
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    case 3:
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case 4:
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case 5:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case 6:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case 7:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    case 8:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    default:
        GFX_ABORT("Unknown descriptor type");
    }
}

// Translates bit by bit, so a mask with vertex and fragment gives both Vulkan bits. Bits other
// than these three are dropped, and an empty mask gives 0.
VkShaderStageFlags gfx_vk_descriptor_stages(uint8_t stage_mask)
{
    VkShaderStageFlags stages = 0;
    if (stage_mask & gfx_stage_vertex)
        stages |= VK_SHADER_STAGE_VERTEX_BIT;
    if (stage_mask & gfx_stage_fragment)
        stages |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (stage_mask & gfx_stage_compute)
        stages |= VK_SHADER_STAGE_COMPUTE_BIT;
    return stages;
}

// Collects the bindings of one set in the order of the description. An empty result is meaningful:
// the layout constructor then creates no set layout for that index.
std::vector<VkDescriptorSetLayoutBinding> gfx_vk_set_layout_bindings(
    const gfx_descriptor_layout_desc& desc, uint32_t set_index, bool descriptor_buffers)
{
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const gfx_binding_desc& binding : desc.bindings) {
        if (binding.set != set_index)
            continue;
        VkDescriptorSetLayoutBinding entry {};
        entry.binding = binding.binding;
        entry.descriptorType = gfx_vk_descriptor_type(uint32_t(binding.type));
        // Vulkan does not allow dynamic buffer types in a set layout made for descriptor buffers.
        // The plain type also agrees with what the update template writes, where the offset is
        // already part of the address.
        if (descriptor_buffers && entry.descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC)
            entry.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        if (descriptor_buffers && entry.descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC)
            entry.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        entry.descriptorCount = binding.count;
        entry.stageFlags = gfx_vk_descriptor_stages(binding.stages);
        // No immutable samplers are built in, so sampler descriptors are written like the others.
        entry.pImmutableSamplers = nullptr;
        bindings.push_back(entry);
    }
    return bindings;
}

// Sums the descriptors one set needs by type, for sizing a pool. Two uniform buffer bindings with
// counts 1 and 4 become a single entry of 5. Dynamic kinds keep entries of their own, as the types
// are not rewritten here.
std::vector<VkDescriptorPoolSize> gfx_vk_set_pool_sizes(const gfx_descriptor_layout_desc& desc, uint32_t set_index)
{
    std::vector<VkDescriptorPoolSize> sizes;
    for (const gfx_binding_desc& binding : desc.bindings) {
        if (binding.set != set_index)
            continue;
        const VkDescriptorType type = gfx_vk_descriptor_type(uint32_t(binding.type));
        auto found = std::find_if(
            sizes.begin(), sizes.end(), [&](const VkDescriptorPoolSize& size) { return size.type == type; });
        if (found == sizes.end())
            sizes.push_back(VkDescriptorPoolSize { type, binding.count });
        else
            found->descriptorCount += binding.count;
    }
    return sizes;
}

gfx_vk_layout_module_facts gfx_vk_layout_module_facts::of(
    const gfx_shader_module* module, const gfx_descriptor_layout_desc& desc)
{
    gfx_vk_layout_module_facts facts;
    // Without a module the set count comes from the highest set in use: bindings in sets 0 and 2
    // give 3, with set 1 left as a gap. No bindings leave the default count, and the push set and
    // pipeline type keep their defaults too.
    if (!module) {
        for (const gfx_binding_desc& binding : desc.bindings)
            facts.set_count = std::max(facts.set_count, std::min(binding.set + 1, k_gfx_max_descriptor_sets));
        return facts;
    }
    // The limit is applied in 64 bits before narrowing, so a large count cannot wrap to a small
    // one.
    facts.set_count = uint32_t(std::min<uint64_t>(module->num_descriptor_sets(), k_gfx_max_descriptor_sets));
    facts.push_set_index = module->push_set_index();
    facts.pipeline_type = module->pipeline_type();
    return facts;
}

// A null device yields the default facts, which lets the layout's initializer list call this
// before the constructor body asserts on the device.
gfx_vk_descriptor_device_facts gfx_vk_descriptor_device_facts::of(const gfx_vk_logical_device* device)
{
    gfx_vk_descriptor_device_facts facts;
    if (!device)
        return facts;
    facts.descriptor_buffers = device->use_descriptor_buffers();
    // Pushing beside bound descriptor buffers is a feature of its own; without it the push set is a set like the
    // others.
    facts.push_descriptors = device->is_extension_enabled("VK_KHR_push_descriptor")
        && (!facts.descriptor_buffers || device->descriptor_buffer_push_descriptors());
    return facts;
}

VkDescriptorSetLayoutCreateFlags gfx_vk_set_layout_flags(
    uint32_t set_index, const gfx_vk_layout_module_facts& module, const gfx_vk_descriptor_device_facts& device)
{
    VkDescriptorSetLayoutCreateFlags flags = 0;
    // The push bit needs both the device's support and a matching index. Without support, the
    // module's push set is laid out as an ordinary one.
    if (device.push_descriptors && set_index == module.push_set_index)
        flags |= VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    if (device.descriptor_buffers)
        flags |= VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT;
    return flags;
}

// Runs when the last holder of the handles lets go, and postpones the destruction instead of
// calling Vulkan at once, since submitted work may still use the layouts.
gfx_vk_descriptor_layout_handles::~gfx_vk_descriptor_layout_handles()
{
    // Without a device there is nothing to destroy the handles with; the layout constructor sets
    // it before it creates the first one.
    if (!device)
        return;
    const VkDevice vk_device = device->get_device();
    // The handles are copied into locals and captured by value, because this object no longer
    // exists when the deferred function runs.
    const VkPipelineLayout pipeline = pipeline_layout;
    const std::array<VkDescriptorSetLayout, k_gfx_max_descriptor_sets> sets = set_layouts;
    gfx_vk_defer_destroy(device, [vk_device, pipeline, sets] {
        for (VkDescriptorSetLayout layout : sets) {
            // Sets without bindings are null here. The device's shared empty layout is not stored
            // among these handles, so it is not destroyed along with one pipeline layout.
            if (layout == VK_NULL_HANDLE)
                continue;
            vkDestroyDescriptorSetLayout(vk_device, layout, g_vk_allocation_callbacks);
            add_descriptor_layouts(-1);
        }
        if (pipeline != VK_NULL_HANDLE) {
            vkDestroyPipelineLayout(vk_device, pipeline, g_vk_allocation_callbacks);
            add_pipeline_layouts(-1);
        }
    });
}

// Creates the set layouts first and the pipeline layout last, as the latter refers to them. The
// handles gather in a local owner that becomes m_handles only at the end.
gfx_vk_descriptor_layout::gfx_vk_descriptor_layout(gfx_vk_logical_device* device, gfx_shader_module* module,
    const gfx_descriptor_layout_desc& desc, const gfx_vk_layout_module_facts& module_facts)
    : gfx_descriptor_set_layout(module, desc)
    , m_device(device)
    , m_module_facts(module_facts)
    , m_device_facts(gfx_vk_descriptor_device_facts::of(device))
{
    GFX_ASSERT(device != nullptr);
    // Callers may pass facts of their own, so the count is limited again here: it bounds the loop
    // over the fixed-size arrays below.
    m_module_facts.set_count = std::min(m_module_facts.set_count, k_gfx_max_descriptor_sets);
    auto handles = std::make_shared<gfx_vk_descriptor_layout_handles>();
    handles->device = device;

    // A set without bindings keeps a null handle; the pipeline layout takes the device's empty layout in its place.
    VkDescriptorSetLayout in_set_order[k_gfx_max_descriptor_sets] = {};
    for (uint32_t set = 0; set < m_module_facts.set_count; ++set) {
        const std::vector<VkDescriptorSetLayoutBinding> bindings
            = gfx_vk_set_layout_bindings(desc, set, m_device_facts.descriptor_buffers);
        if (bindings.empty()) {
            // The gap is filled to keep positions equal to set indices. With bindings in sets 0
            // and 2, the pipeline layout receives the layout of set 0, the empty one and the
            // layout of set 2.
            in_set_order[set] = device->empty_descriptor_layout();
            continue;
        }
        VkDescriptorSetLayoutCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        // Flags differ from set to set, because only the push set can carry the push bit.
        info.flags = gfx_vk_set_layout_flags(set, m_module_facts, m_device_facts);
        info.bindingCount = uint32_t(bindings.size());
        info.pBindings = bindings.data();
        VkDescriptorSetLayout vk_layout = VK_NULL_HANDLE;
        GFX_VK_CHECK(vkCreateDescriptorSetLayout(m_device->get_device(), &info, g_vk_allocation_callbacks, &vk_layout));
        add_descriptor_layouts(1);
        handles->set_layouts[set] = vk_layout;
        in_set_order[set] = vk_layout;
    }

    VkPipelineLayoutCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    // Counts gaps as well as real sets, matching the entries filled in above.
    info.setLayoutCount = m_module_facts.set_count;
    info.pSetLayouts = in_set_order;
    VkPipelineLayout m_pipeline_layout = VK_NULL_HANDLE; // named as the result check's text names it
    GFX_VK_CHECK(vkCreatePipelineLayout(device->get_device(), &info, g_vk_allocation_callbacks, &m_pipeline_layout));
    add_pipeline_layouts(1);
    handles->pipeline_layout = m_pipeline_layout;
    m_handles = std::move(handles);
}

// The Vulkan objects go with the shared handles, so they outlive this layout if something else
// still holds a reference.
gfx_vk_descriptor_layout::~gfx_vk_descriptor_layout() = default;

// An index beyond the limit answers 0 instead of reading past the description's array;
// dynamic_offset_count follows the same rule.
uint32_t gfx_vk_descriptor_layout::slot_count(uint32_t set_index) const
{
    return set_index < k_gfx_max_descriptor_sets ? desc().element_count[set_index] : 0;
}

uint32_t gfx_vk_descriptor_layout::dynamic_offset_count(uint32_t set_index) const
{
    return set_index < k_gfx_max_descriptor_sets ? desc().dynamic_buffer_count[set_index] : 0;
}

gfx_vk_descriptor_set_layout::gfx_vk_descriptor_set_layout(gfx_vk_logical_device* device, gfx_shader_module* module,
    const gfx_descriptor_layout_desc& desc, const gfx_vk_layout_module_facts& module_facts)
    : gfx_vk_descriptor_layout(device, module, desc, module_facts)
{
}

gfx_vk_descriptor_set_layout::gfx_vk_descriptor_set_layout(
    gfx_vk_logical_device* device, gfx_shader_module* module, const gfx_descriptor_layout_desc& desc)
    : gfx_vk_descriptor_set_layout(device, module, desc, gfx_vk_layout_module_facts::of(module, desc))
{
}

gfx_vk_descriptor_set_layout::~gfx_vk_descriptor_set_layout()
{
    // Off the device's list first, so that the per-frame maintenance never meets a container whose layout is gone;
    // pool resets and static-set returns still under way keep their container alive until they finish.
    gfx_vk_resource_pool* pool = m_device ? m_device->resource_pool() : nullptr;
    for (std::shared_ptr<gfx_vk_descriptor_pool_container>& container : m_containers) {
        if (!container)
            continue;
        // Removal comes before the reset: the pool is given a raw pointer, which must still be
        // valid at that moment.
        if (pool)
            pool->remove_container(container.get());
        // This drops the layout's own reference only, so the container may live on past this
        // point.
        container.reset();
    }
}

// Finds or creates the container for a queue. The returned pointer stays valid as long as the
// layout does, because a filled slot is not replaced before the destructor.
gfx_vk_descriptor_pool_container* gfx_vk_descriptor_set_layout::container(gfx_queue* queue)
{
    // A null queue uses slot 0, and the remainder keeps any kind number inside the array. Kinds
    // that are equal modulo the slot count share a container.
    const uint32_t slot = (queue ? queue->kind() : 0) % k_container_slots;
    {
        std::lock_guard guard(m_container_lock);
        if (m_containers[slot])
            return m_containers[slot].get();
    }
    // Made outside the lock (pool creation makes Vulkan calls); a thread that lost the race drops its own.
    auto made = std::make_shared<gfx_vk_descriptor_pool_container>(this, queue);
    {
        std::lock_guard guard(m_container_lock);
        // Checked a second time because another thread may have filled the slot while the lock was
        // free. Both callers then get the same container, and the local one is released on return.
        if (m_containers[slot])
            return m_containers[slot].get();
        m_containers[slot] = made;
    }
    // Only the thread that filled the slot gets this far, so a container is registered once. It
    // happens after the lock is released, so the container lock is not held during the pool's own
    // work.
    if (gfx_vk_resource_pool* pool = m_device->resource_pool())
        pool->add_container(made.get());
    return made.get();
}

// Looks up without creating: an unused slot and one out of range both answer null.
gfx_vk_descriptor_pool_container* gfx_vk_descriptor_set_layout::existing_container(uint32_t slot) const
{
    std::lock_guard guard(m_container_lock);
    return slot < k_container_slots ? m_containers[slot].get() : nullptr;
}

gfx_vk_layout_statistics gfx_vk_read_layout_statistics()
{
    // The two counters are loaded one after the other, so a layout created in between can show in
    // one figure and not in the other.
    return { s_pipeline_layout_count.load(std::memory_order_relaxed),
        s_descriptor_layout_count.load(std::memory_order_relaxed) };
}
