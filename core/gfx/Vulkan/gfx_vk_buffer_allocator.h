#pragma once
// gfx_vk_buffer_allocator: the Vulkan side of the streaming sub-allocator (gfx_buffer_allocator, which decides
// which block is current, when a retired block may be reused and when an idle one goes). Here a block is made
// and destroyed: one VkBuffer of the allocator's uses with memory from the memory controller's "Temporary" pool,
// mapped for the whole life of the block when the allocator is a host one.
//
// Two kinds, chosen by the device's buffer factory: host streaming allocators (get_buffer_allocator) whose blocks
// the CPU writes through their mapping, and device-local ones (get_streaming_buffer_allocator) whose blocks are
// never mapped and are filled by the GPU or by copies.
//
// A host block asks for memory usage 3 (cpu_to_gpu) first when it carries constants or descriptors or the device
// has resizable BAR; when that memory runs out the same size is tried once more in usage 5 (cpu_copy) before the
// base halves the size. Streamed bytes in memory that is not host-coherent are flushed at commit, so the GPU never
// reads what is still in the CPU's caches.
//
// Threads: an allocator belongs to one thread; the base's lock is held around every call into the slots here, so
// the block list of this class needs no lock of its own. Blocks are destroyed at once when the base says the GPU is
// done with them; when the allocator itself goes (its thread detaches) its blocks may still be in flight, so their
// handles then go to deferred destruction.

#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/gfx_buffer_allocator.h"

#include <cstdint>
#include <functional>
#include <vector>
#include <volk.h>

class gfx_vk_allocation;
class gfx_vk_logical_device;

// What an allocator asks of the memory controller for its blocks.
struct gfx_vk_buffer_allocator_kind {
    bool no_map = false; // device-local: blocks are never mapped
    gfx_vk_memory_usage memory_usage = gfx_vk_memory_usage_gpu_only;
    uint32_t allocation_flags = 0; // 4 (mapped) for host allocators
};

// The kind of an allocator for the uses: host allocators take usage 3 when the uses hold constant (0x10) or
// descriptor (0x40) or the device has resizable BAR, else 5, always mapped; device-local ones usage 1, no flags.
[[nodiscard]] gfx_vk_buffer_allocator_kind gfx_vk_buffer_allocator_kind_for(
    gfx_buffer_usage usage, bool host, bool resizable_bar);

// The memory usages a block request tries, in order: cpu_to_gpu falls back to cpu_copy once.
[[nodiscard]] std::vector<gfx_vk_memory_usage> gfx_vk_buffer_allocator_attempts(gfx_vk_memory_usage usage);

class gfx_vk_buffer_allocator final : public gfx_buffer_allocator {
public:
    // Where block memory comes from: the controller's synchronous allocate that may fail. Tests may put a filter
    // in front of the device's controller (to see the requests, or to refuse a memory usage the one memory type
    // of their device cannot run out of); null answers mean no memory.
    using memory_source = std::function<gfx_vk_allocation*(const gfx_vk_memory_request& request)>;

    gfx_vk_buffer_allocator(gfx_vk_logical_device* device, gfx_buffer_usage usage, bool host);
    ~gfx_vk_buffer_allocator() override;

    // The device factory's maker (gfx_vk_buffer_allocator_maker): a new allocator with its creator reference.
    static gfx_buffer_allocator* make(gfx_vk_logical_device* device, uint32_t usage, bool host);

    const gfx_vk_buffer_allocator_kind& kind() const { return m_kind; }
    // Install before the first allocation; an empty source restores the controller.
    void set_memory_source(memory_source source) { m_memory_source = std::move(source); }
    // Tests: a block size below the default, so that a few allocations fill a block.
    void set_test_block_size(uint64_t size) { set_block_size(size); }

    // The block record of this back end: its buffer and memory.
    struct vk_block {
        buffer_allocation* block = nullptr;
        VkBuffer buffer = VK_NULL_HANDLE;
        gfx_vk_allocation* allocation = nullptr; // returned with free_allocation
        bool coherent = true; // host writes need no flush
    };

protected:
    bool on_last_release() override;

    buffer_allocation* create_block(uint64_t size) override;
    void destroy_block(buffer_allocation* block) override;
    gfx_buffer_allocator_range make_allocation(buffer_allocation* block, uint64_t offset, uint64_t size) override;
    void flush(const gfx_memory_ref& ref, uint64_t size) override;
    buffer_allocation* find_block(const gfx_memory_ref& ref) override;
    bool is_at_block_end(buffer_allocation* block, const gfx_memory_ref& ref) override;

private:
    gfx_vk_allocation* allocate_memory(const gfx_vk_memory_request& request);
    vk_block* find_record(uint64_t buffer);

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    gfx_vk_buffer_allocator_kind m_kind;
    memory_source m_memory_source;
    std::vector<vk_block> m_blocks; // every live block; under the base's lock
    bool m_releasing = false; // the allocator is going: its blocks may still be in flight
};
