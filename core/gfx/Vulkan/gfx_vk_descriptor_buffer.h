#pragma once
// Descriptor buffers: the path of a device that uses VK_EXT_descriptor_buffer (only with "--gfx_descriptor_buffers").
//
// No descriptor sets are allocated: a set's descriptors are bytes that vkGetDescriptorEXT writes into buffer memory,
// and the command buffer binds buffer addresses and offsets (gfx_vk_command_buffer.h). The device's descriptor-set
// factory then makes the variants here: the layout (with the byte size of each set and a ring of records for
// streaming writes), the update template (with each entry's byte offset in its set and its descriptor size) and
// the static set (with a static buffer of its own, rewritten on every update). The module's push set keeps using
// push descriptors through a VkDescriptorUpdateTemplate.
//
// A streaming write takes a record of the layout's ring: the record's staging bytes are written on the CPU, then
// copied once into streaming memory of the calling thread's descriptor allocator, whose lifetime the allocator
// manages (until the GPU has finished every buffer that could read it). A record is reused from the frame after it
// was written; more than 1024 writes of one layout in one frame add a block of 1024 records.
//
// Threads: the ring is guarded by its spin lock; a record's staging bytes are written by the one thread that took
// it, the thread recording the command buffer the set is for.
//
// Index:
//   gfx_vk_descriptor_buffer_record, the ring, gfx_vk_descriptor_buffer_layout
//   gfx_vk_descriptor_buffer_update_template
//   gfx_vk_descriptor_buffer_static

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_layout.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_template.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_spin_lock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// One set's descriptor bytes as the encoder binds them: the binding part carries the set index, the buffer's
// device address and the set's offset in it.
struct gfx_vk_descriptor_buffer_record : gfx_vk_descriptor_set_binding {
    gfx_memory_ref memory; // the bytes in GPU-visible memory; buffer ~0 while unset
    uint64_t stamp = 0; // frame counter + 1 of the frame that last wrote it, 0 for never
    uint8_t* staging = nullptr; // the CPU copy, null for static sets

    // Points the binding part at the memory reference.
    void set_memory(const gfx_memory_ref& ref);
};

// 1024 records of the ring with their staging bytes (record i owns bytes i x record size onwards).
struct gfx_vk_descriptor_ring_block {
    static constexpr uint32_t k_capacity = 1024;

    explicit gfx_vk_descriptor_ring_block(uint64_t record_size);

    uint64_t cursor = 0;
    uint64_t record_size = 0;
    std::vector<gfx_vk_descriptor_buffer_record> records;
    std::vector<uint8_t> staging;
};

class gfx_vk_descriptor_buffer_layout final : public gfx_vk_descriptor_layout {
public:
    gfx_vk_descriptor_buffer_layout(gfx_vk_logical_device* device, gfx_shader_module* module,
        const gfx_descriptor_layout_desc& desc, const gfx_vk_layout_module_facts& module_facts);
    gfx_vk_descriptor_buffer_layout(
        gfx_vk_logical_device* device, gfx_shader_module* module, const gfx_descriptor_layout_desc& desc);
    ~gfx_vk_descriptor_buffer_layout() override;

    // Bytes of a set's descriptors (vkGetDescriptorSetLayoutSizeEXT), 0 for a set without bindings.
    uint64_t set_size(uint32_t set_index) const { return set_index < 4 ? m_set_sizes[set_index] : 0; }
    uint64_t record_size() const { return m_record_size; }

    // A record of the ring that no write of this frame holds: the first block whose record at its cursor carries
    // an older stamp gives it (stamped, the cursor moved on); with none, a new block's first record. Any thread.
    gfx_vk_descriptor_buffer_record* acquire_record(uint64_t stamp);
    size_t block_count() const;

private:
    std::array<uint64_t, k_gfx_max_descriptor_sets> m_set_sizes {};
    uint64_t m_record_size = 0;
    mutable gfx_spin_lock m_ring_lock; // guards m_blocks and their cursors and stamps
    std::vector<std::unique_ptr<gfx_vk_descriptor_ring_block>> m_blocks;
};

class gfx_vk_descriptor_buffer_update_template final : public gfx_vk_descriptor_update_template {
public:
    gfx_vk_descriptor_buffer_update_template(
        gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc);

    // Streaming sets: false when never written, written by another set index or in an earlier frame, else whether
    // the data gives the same bytes. Static sets: always false (their buffer is rewritten on every update).
    bool matches(gfx_descriptor_set& set, const void* data) override;
    // Streaming: a ring record, written and copied into streaming memory. Static: a new static buffer.
    void update(gfx_descriptor_set& set, const void* data) override;

    // The descriptor bytes of the data, each entry at its binding's offset in the set; no other byte is touched.
    void write_descriptors(const void* data, uint8_t* destination) const;

    struct entry {
        gfx_binding_desc binding;
        uint64_t offset = 0; // in the set (vkGetDescriptorSetLayoutBindingOffsetEXT)
        uint64_t descriptor_size = 0; // of the kind, from the device's descriptor-buffer properties
    };
    const std::vector<entry>& entries() const { return m_entries; }
    uint64_t set_bytes() const;

private:
    std::vector<entry> m_entries;
};

// The static set of the descriptor-buffer path: its own static buffer ("descriptor buffer") and record.
class gfx_vk_descriptor_buffer_static final : public gfx_descriptor_set_static {
public:
    gfx_vk_descriptor_buffer_static(
        gfx_vk_logical_device* device, gfx_vk_descriptor_buffer_layout* layout, uint32_t set_index);
    ~gfx_vk_descriptor_buffer_static() override;

    // Replaces the buffer with a new one of the given size for descriptor use and answers where its contents go;
    // the record follows the buffer's memory once it is ready.
    uint8_t* begin_rewrite(uint64_t size);
    void end_rewrite();

    gfx_vk_descriptor_buffer_record& record() { return m_record; }
    gfx_buffer_static* buffer() const { return m_buffer.get(); }

private:
    gfx_object_handle<gfx_vk_descriptor_buffer_layout> m_layout;
    gfx_object_handle<gfx_buffer_static> m_buffer;
    gfx_vk_descriptor_buffer_record m_record;
};

// The descriptor size of a binding kind from the device's properties (the non-robust sizes).
uint64_t gfx_vk_descriptor_size(const VkPhysicalDeviceDescriptorBufferPropertiesEXT& properties, uint32_t kind);
