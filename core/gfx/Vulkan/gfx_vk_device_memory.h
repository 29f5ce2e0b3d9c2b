#pragma once
// gfx_vk_device_memory: the narrow door through which the allocator layer reaches device memory.
//
// The allocator (gfx_vk_allocator.h) never calls vkAllocateMemory and its neighbours itself; it asks this seam.
// gfx_vk_device_memory_vulkan answers on a live VkDevice. The tests answer with a fake that invents heaps, memory
// types, budgets and failures, because the CPU driver the tests run on offers one heap and one coherent memory
// type only, which leaves pressure, out-of-memory and non-coherent flushing unreachable on it.
//
// Ownership: whoever creates the allocator owns the seam and keeps it alive longer than the allocator.
//
// Threads: every operation may be called from any thread at the same time, as the Vulkan calls behind it may for
// distinct memory objects. One memory object is mapped, unmapped and freed by one thread at a time (the allocator
// serialises that under its own locks).

#include <cstdint>
#include <volk.h>

// What the driver reports for one heap with VK_EXT_memory_budget: the bytes the process uses in it (by any
// allocator) and the bytes it may use before the system starts to suffer.
struct gfx_vk_heap_budget {
    VkDeviceSize usage = 0;
    VkDeviceSize budget = 0;
};

class gfx_vk_device_memory {
public:
    virtual ~gfx_vk_device_memory() = default;

    // The memory heaps and types. Fixed for the life of the seam.
    virtual const VkPhysicalDeviceMemoryProperties& memory_properties() const = 0;
    // The device limits the allocator honours: the granularity at which linear and optimally tiled resources of
    // one memory object must not share a page, and the size to which flushed and invalidated ranges are aligned.
    virtual VkDeviceSize buffer_image_granularity() const = 0;
    virtual VkDeviceSize non_coherent_atom_size() const = 0;

    // Whether heap_budgets can answer (VK_EXT_memory_budget enabled on the device).
    virtual bool has_memory_budget() const = 0;
    // Fills one record per heap (memoryHeapCount of them) with the driver's current numbers. Answers false, and
    // leaves the records alone, when the device has no budget extension.
    virtual bool heap_budgets(gfx_vk_heap_budget* budgets) const = 0;

    // vkAllocateMemory of size bytes in the memory type, with VkMemoryAllocateFlagsInfo chained when flags is not
    // zero. Failure is returned (VK_ERROR_OUT_OF_DEVICE_MEMORY and its kin), never fatal here.
    [[nodiscard]] virtual VkResult allocate(
        uint32_t memory_type, VkDeviceSize size, VkMemoryAllocateFlags flags, VkDeviceMemory* memory)
        = 0;
    virtual void free(VkDeviceMemory memory) = 0;
    // Maps the whole memory object; host-visible types only.
    [[nodiscard]] virtual VkResult map(VkDeviceMemory memory, void** data) = 0;
    virtual void unmap(VkDeviceMemory memory) = 0;
    [[nodiscard]] virtual VkResult flush(uint32_t count, const VkMappedMemoryRange* ranges) = 0;
    [[nodiscard]] virtual VkResult invalidate(uint32_t count, const VkMappedMemoryRange* ranges) = 0;

    // vkBindBufferMemory / vkBindImageMemory at the offset. The fake records the bind and answers success.
    [[nodiscard]] virtual VkResult bind_buffer(VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset) = 0;
    [[nodiscard]] virtual VkResult bind_image(VkImage image, VkDeviceMemory memory, VkDeviceSize offset) = 0;
};

// vkAllocateMemory of size bytes in the memory type, with VkMemoryAllocateFlagsInfo chained when flags is not
// zero; memory is VK_NULL_HANDLE unless it succeeds. Failure is returned, never fatal here. callbacks may be null.
[[nodiscard]] VkResult gfx_vk_allocate_device_memory(VkDevice device, const VkAllocationCallbacks* callbacks,
    uint32_t memory_type, VkDeviceSize size, VkMemoryAllocateFlags flags, VkDeviceMemory* memory);

// The seam on a live device. The physical device supplies the memory properties and limits (read once, here);
// budgets are read through vkGetPhysicalDeviceMemoryProperties2 when memory_budget is true, which the caller sets
// only when the device enabled VK_EXT_memory_budget. callbacks may be null.
class gfx_vk_device_memory_vulkan final : public gfx_vk_device_memory {
public:
    gfx_vk_device_memory_vulkan(
        VkPhysicalDevice physical_device, VkDevice device, const VkAllocationCallbacks* callbacks, bool memory_budget);

    const VkPhysicalDeviceMemoryProperties& memory_properties() const override { return m_properties; }
    VkDeviceSize buffer_image_granularity() const override { return m_buffer_image_granularity; }
    VkDeviceSize non_coherent_atom_size() const override { return m_non_coherent_atom_size; }
    bool has_memory_budget() const override { return m_memory_budget; }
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
    VkPhysicalDevice m_physical_device = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    const VkAllocationCallbacks* m_callbacks = nullptr;
    bool m_memory_budget = false;
    VkPhysicalDeviceMemoryProperties m_properties {};
    VkDeviceSize m_buffer_image_granularity = 1;
    VkDeviceSize m_non_coherent_atom_size = 1;
};
