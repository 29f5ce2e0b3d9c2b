#pragma once
// The streaming sub-allocator and the streaming buffers that draw from it.
//
// Data the CPU writes anew every frame (constant blocks, immediate-mode vertices and indices, descriptor data) is
// sub-allocated from large blocks: one gfx_buffer_allocator per thread and per combination of usages, owned by
// the device's buffer factory. Allocation bumps the current block's fill mark; ranges are never freed one by one.
// A full block is retired, waits (stamped with the queues' issued generations) until the GPU has finished every
// command buffer that could read it, and is then reused, or destroyed once it has been idle on the free list for
// 45 root-queue generations while another free block remains.
//
// A streaming buffer (gfx_buffer_streaming and its constant, index and vertex forms) takes a fresh range from the
// calling thread's allocator at every map and binds as that range until the next map; a map is valid for binding
// until the allocator's next frame advance.
//
// Threads: an allocator is filled by the thread that owns it, while the frame advance walks every thread's
// allocators from the thread that ends the frame. Each allocator therefore has a lock of its own, held by
// allocate, commit, the append checks and the frame advance, so the two never change its blocks at once. The lock
// is never held across the fatal alert of a failed allocation.

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_spin_lock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class gfx_buffer_factory;
class gfx_queue;

// A range handed out by an allocator: where the CPU writes it (null for blocks without a host mapping) and the
// reference the GPU binds.
struct gfx_buffer_allocator_range {
    uint8_t* host = nullptr;
    gfx_memory_ref ref;
};

// The allocator's name for a usage: "Index ", "Vertex ", "Storage ", "Constant ", "Indirect ", "Descriptor " for
// the bits set, in this order, then "Streaming Buffer".
std::string gfx_buffer_allocator_name(gfx_buffer_usage usage);

class gfx_buffer_allocator : public gfx_object {
public:
    static constexpr uint64_t default_block_size = 1048576;
    static constexpr uint64_t idle_generations = 45; // root-queue generations a free block may stay unused

    // One block. The back end creates and destroys it; the allocator keeps it on one of its lists.
    class buffer_allocation : public gfx_memory_resource {
    public:
        buffer_allocation(
            gfx_logical_device* device, std::string_view name, gfx_memory_region region, uint64_t capacity)
            : gfx_memory_resource(device, name, nullptr, region, gfx_memory_resource_buffer)
            , capacity(capacity)
            , host(region == gfx_memory_region_host ? 1 : 0)
        {
            set_size(capacity);
        }

        uint64_t native_buffer = ~uint64_t(0);
        void* memory = nullptr; // the back end's allocation
        uint64_t device_address = 0; // 0 without buffer addresses
        uint8_t* host_mapping = nullptr; // null for blocks that are not host-visible
        uint64_t capacity = 0;
        uint64_t fill = 0; // bytes handed out
        int32_t host = 0; // 1 when the block lies in host memory
        uint64_t stamps[2] = {}; // issued generations of the root and async-compute queues
    };

    gfx_buffer_allocator(gfx_logical_device* device, gfx_buffer_usage usage);
    ~gfx_buffer_allocator() override;

    // n bytes at the next aligned offset of the current block (a new block when they do not fit). generation
    // receives the frame count the range is valid for. A block that cannot be created even at n bytes saves a
    // memory report and ends the program with a fatal alert.
    gfx_buffer_allocator_range allocate(uint64_t n, uint64_t& generation);
    // Makes used bytes of the range (all of it when 0) visible to the GPU. When fewer were used and the range is
    // the last of its block, the unused tail (after alignment) goes back to the block; ref's size is updated.
    void commit(gfx_memory_ref& ref, uint64_t used);
    // Once per frame, from the thread that ends the frame, for every allocator of every thread.
    void advance_frame();

    // For a streaming buffer's append: whether bytes more fit right after ref, ref being the last range of the
    // current block. try_extend then hands them out (ref grows) and returns where they go, or null.
    bool can_append(const gfx_memory_ref& ref, uint64_t bytes);
    uint8_t* try_extend(gfx_memory_ref& ref, uint64_t bytes);

    gfx_buffer_usage usage() const { return m_usage; }
    uint64_t alignment() const { return m_alignment; }
    uint64_t frame_count() const { return m_frame_count.load(std::memory_order_acquire); }
    gfx_logical_device* device() const { return m_device; }

    // A snapshot of the lists, for reports and tests: capacity, fill and host flag of each block.
    struct block_info {
        uint64_t capacity = 0;
        uint64_t fill = 0;
        int32_t host = 0;
    };
    struct lists_info {
        bool has_current = false;
        block_info current;
        std::vector<block_info> retired, waiting, free;
    };
    lists_info snapshot() const;

protected:
    bool on_last_release() override;

    // One block of the given size, or null when the memory is not there.
    virtual buffer_allocation* create_block(uint64_t size) = 0;
    virtual void destroy_block(buffer_allocation* block) = 0;
    virtual void on_block_reused(buffer_allocation* block) { (void)block; }
    virtual void on_block_retired(buffer_allocation* block) { (void)block; }
    virtual gfx_buffer_allocator_range make_allocation(buffer_allocation* block, uint64_t offset, uint64_t size) = 0;
    virtual void flush(const gfx_memory_ref& ref, uint64_t size) = 0;
    virtual buffer_allocation* find_block(const gfx_memory_ref& ref) = 0;
    virtual bool is_at_block_end(buffer_allocation* block, const gfx_memory_ref& ref) = 0;

    // The block being filled, for the back end's find_block; called under the allocator's lock.
    buffer_allocation* current_block() const { return m_current; }
    // Tests and back ends with a smaller block.
    void set_block_size(uint64_t size) { m_block_size = size; }

private:
    bool next_block(uint64_t n); // false when not even n bytes could be had; under m_lock
    void stamp(buffer_allocation* block) const;
    [[noreturn]] void fail_allocation(uint64_t n);

    gfx_buffer_usage m_usage = 0;
    buffer_allocation* m_current = nullptr;
    gfx_logical_device* m_device = nullptr; // not owned
    gfx_queue* m_queues[2] = {}; // root and async compute (null when absent); not owned
    uint64_t m_alignment = 1;
    uint64_t m_block_size = default_block_size;
    std::atomic<uint64_t> m_frame_count { 0 };
    std::vector<buffer_allocation*> m_retired;
    std::vector<buffer_allocation*> m_waiting;
    std::vector<buffer_allocation*> m_free; // device blocks first, then by capacity, smallest first
    mutable gfx_spin_lock m_lock; // guards the block lists, the current block and the blocks' fill marks
};

// The vertex layout's stride in bytes: each of the five attributes takes its component count times 4 (format 0)
// or 2 (format 1), raised to a multiple of 4. An attribute of an unknown format code counts as 4-byte
// components, the widest there is, so the stride never falls short of what a reader may fetch.
uint64_t gfx_vertex_layout_stride(const gfx_vertex_layout& layout);

// The client side: each map takes a fresh range from the calling thread's allocator for usage. Not counted;
// owned by its creator. One streaming buffer is used by one thread at a time.
class gfx_buffer_streaming : public gfx_buffer {
public:
    gfx_buffer_streaming(gfx_buffer_factory* factory, gfx_buffer_usage usage, uint64_t element_size);

    // Calling order: map, write, unmap (or unmap_used with the count really written), then bind within the frame.
    uint8_t* map(uint64_t count);
    void unmap();
    void unmap_used(uint64_t count);
    // Whether the last map may still be bound: until its allocator's next frame advance.
    bool is_valid() const;
    bool can_append(uint64_t count) const;
    // Appends count elements to the last map while it is still the last range of its block; null otherwise.
    uint8_t* try_extend(uint64_t count);

    gfx_memory_ref get_memory_ref() override { return m_range; }
    uint64_t element_size() const { return m_element_size; }
    gfx_buffer_allocator* allocator() const { return m_allocator; }

private:
    gfx_buffer_factory* m_factory = nullptr; // not owned
    gfx_buffer_allocator* m_allocator = nullptr; // of the last map; owned by the factory
    gfx_memory_ref m_range;
    uint64_t m_element_size = 1;
    uint64_t m_generation = ~uint64_t(0);
};

class gfx_constant_buffer_streaming final : public gfx_buffer_streaming {
public:
    gfx_constant_buffer_streaming(gfx_buffer_factory* factory, gfx_buffer_usage usage)
        : gfx_buffer_streaming(factory, usage, 1)
    {
    }
};

class gfx_index_buffer_streaming final : public gfx_buffer_streaming {
public:
    gfx_index_buffer_streaming(gfx_buffer_factory* factory, gfx_buffer_usage usage)
        : gfx_buffer_streaming(factory, usage, 4)
    {
    }
};

class gfx_vertex_buffer_streaming final : public gfx_buffer_streaming {
public:
    gfx_vertex_buffer_streaming(const gfx_vertex_layout& layout, gfx_buffer_factory* factory, gfx_buffer_usage usage)
        : gfx_buffer_streaming(factory, usage, gfx_vertex_layout_stride(layout))
        , m_layout(layout)
    {
    }
    const gfx_vertex_layout& layout() const { return m_layout; }

private:
    gfx_vertex_layout m_layout;
};
