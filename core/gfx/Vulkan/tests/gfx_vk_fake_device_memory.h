#pragma once
// gfx_vk_fake_device_memory: device memory made of host memory, for tests of the allocator and the memory
// controller beyond what the CPU driver offers (one heap, one coherent type).
//
// A test describes heaps and memory types, optionally a driver budget per heap (which switches the budget
// extension on) and the usage the "driver" reports besides the fake's own allocations, and may make the N-th
// allocate call fail. Every memory object is real host memory, so bytes written through a mapping stay there:
// a test can copy a page's contents itself during a defragmentation pass and read them back afterwards.
//
// Threads: any thread; the fake's tables are guarded by one mutex.

#include "core/gfx/Vulkan/gfx_vk_device_memory.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct gfx_vk_fake_heap {
    VkDeviceSize size = 0;
    VkMemoryHeapFlags flags = 0;
};

struct gfx_vk_fake_memory_type {
    uint32_t heap = 0;
    VkMemoryPropertyFlags flags = 0;
};

class gfx_vk_fake_device_memory final : public gfx_vk_device_memory {
public:
    gfx_vk_fake_device_memory(const std::vector<gfx_vk_fake_heap>& heaps,
        const std::vector<gfx_vk_fake_memory_type>& types, VkDeviceSize buffer_image_granularity = 1,
        VkDeviceSize non_coherent_atom_size = 1);
    ~gfx_vk_fake_device_memory() override;

    // Turns the budget extension on and sets the driver's budget of a heap (the other heaps keep theirs; a heap
    // never given one reports its size).
    void set_heap_budget(uint32_t heap, VkDeviceSize budget);
    // Usage the driver reports on top of the fake's own live memory in the heap (other processes' or other
    // allocators' memory).
    void set_external_usage(uint32_t heap, VkDeviceSize usage);
    // The n-th allocate call from now (1 = the next one) answers VK_ERROR_OUT_OF_DEVICE_MEMORY; 0 cancels.
    void fail_allocation_at(uint32_t n);
    // Every allocate call fails while set (a device that is out of memory).
    void fail_all_allocations(bool fail);

    // What happened so far.
    uint32_t allocate_calls() const;
    uint32_t live_memory_objects() const;
    VkDeviceSize live_bytes(uint32_t heap) const;
    uint32_t flush_calls() const;
    uint32_t invalidate_calls() const;
    // The ranges handed to the last flush or invalidate.
    std::vector<VkMappedMemoryRange> last_flushed_ranges() const;
    std::vector<VkMappedMemoryRange> last_invalidated_ranges() const;
    // The memory and offset the buffer or image was last bound to (VK_NULL_HANDLE when never bound).
    std::pair<VkDeviceMemory, VkDeviceSize> bound_memory(uint64_t handle) const;
    // The host bytes behind a memory object (null for an unknown one), mapped or not.
    std::byte* host_bytes(VkDeviceMemory memory) const;

    const VkPhysicalDeviceMemoryProperties& memory_properties() const override { return m_properties; }
    VkDeviceSize buffer_image_granularity() const override { return m_buffer_image_granularity; }
    VkDeviceSize non_coherent_atom_size() const override { return m_non_coherent_atom_size; }
    bool has_memory_budget() const override;
    bool heap_budgets(gfx_vk_heap_budget* budgets) const override;

    [[nodiscard]] VkResult allocate(
        uint32_t memory_type, VkDeviceSize size, VkMemoryAllocateFlags flags, VkDeviceMemory* memory) override;
    void free(VkDeviceMemory memory) override;
    [[nodiscard]] VkResult map(VkDeviceMemory memory, void** data) override;
    void unmap(VkDeviceMemory memory) override;
    [[nodiscard]] VkResult flush(uint32_t count, const VkMappedMemoryRange* ranges) override;
    [[nodiscard]] VkResult invalidate(uint32_t count, const VkMappedMemoryRange* ranges) override;
    [[nodiscard]] VkResult bind_buffer(VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset) override;
    [[nodiscard]] VkResult bind_image(VkImage image, VkDeviceMemory memory, VkDeviceSize offset) override;

private:
    struct memory_object {
        std::unique_ptr<std::byte[]> bytes;
        VkDeviceSize size = 0;
        uint32_t type = 0;
        bool mapped = false;
    };

    VkPhysicalDeviceMemoryProperties m_properties {};
    VkDeviceSize m_buffer_image_granularity = 1;
    VkDeviceSize m_non_coherent_atom_size = 1;

    mutable std::mutex m_mutex;
    bool m_budget_extension = false;
    VkDeviceSize m_budget[VK_MAX_MEMORY_HEAPS] {};
    VkDeviceSize m_external_usage[VK_MAX_MEMORY_HEAPS] {};
    VkDeviceSize m_live_bytes[VK_MAX_MEMORY_HEAPS] {};
    uint32_t m_allocate_calls = 0;
    uint32_t m_fail_at = 0; // absolute call number that fails; 0 = none
    bool m_fail_all = false;
    uint32_t m_flush_calls = 0;
    uint32_t m_invalidate_calls = 0;
    std::vector<VkMappedMemoryRange> m_last_flushed;
    std::vector<VkMappedMemoryRange> m_last_invalidated;
    uint64_t m_next_handle = 0x1000;
    std::map<uint64_t, memory_object> m_objects;
    std::map<uint64_t, std::pair<VkDeviceMemory, VkDeviceSize>> m_binds;
};
