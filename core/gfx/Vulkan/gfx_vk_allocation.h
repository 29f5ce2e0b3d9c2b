#pragma once
// gfx_vk_allocation: the device memory behind one buffer or image, as the memory controller hands it out
// (gfx_vk_memory_controller.h), and what a resource needs to bind to it.
//
// An allocation is either one memory object of its own (a custom allocation made by the request's own allocate
// function: no pages, offset 0) or a list of pages of the controller's allocator.
// A non-sparse resource always has no pages or exactly one; only a sparse resource on a device that uses sparse
// memory gets several, in resource order, and then binds through its queues (sparse_binds). When the controller
// could serve only part of a paged request, the pages cover a leading part of the resource and only that part is
// bound.
//
// Ownership: an allocation made by the controller belongs to its resource until the resource gives it back with
// gfx_vk_memory_controller::free_allocation (which deletes it), after the resource's Vulkan handle is gone.
//
// Threads: an allocation is bound and read by the thread that owns the resource at that moment; nothing here
// takes a lock. Writing through the mapped pointer while the GPU reads the same bytes is the caller's race.

#include "core/gfx/Vulkan/gfx_vk_allocator.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <volk.h>

class gfx_vk_memory_controller;

// What a resource asks of memory; picks the memory type (gfx_vk_find_memory_type).
enum gfx_vk_memory_usage : uint32_t {
    gfx_vk_memory_usage_gpu_only = 1, // device-local, preferably not host-visible
    gfx_vk_memory_usage_cpu_only = 2, // host-visible and coherent, preferably not device-local
    gfx_vk_memory_usage_cpu_to_gpu = 3, // host-visible and coherent, preferably device-local
    gfx_vk_memory_usage_gpu_to_cpu = 4, // host-visible, preferably host-cached
    gfx_vk_memory_usage_cpu_copy = 5, // host-visible, preferably not device-local
};

// The memory type for a resource: among the types its requirements allow (type_bits) that have every flag the
// usage requires, the first of the lowest cost, the cost being the number of preferred flags the type lacks plus
// the number of unwanted flags it has. Protected and lazily allocated types are never chosen: no resource of the
// renderer could use them. -1 when no type qualifies. Pure: any thread.
[[nodiscard]] int32_t gfx_vk_find_memory_type(
    const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits, gfx_vk_memory_usage usage);

// Whether a usage value is one of the five above.
constexpr bool gfx_vk_memory_usage_valid(uint32_t usage) { return usage >= 1 && usage <= 5; }

// The page handle of the controller's allocator.
using gfx_vk_page_handle = gfx_vk_allocator_page*;

// One page of an allocation: where in which memory object it lies, and its host address (null when unmapped).
struct gfx_vk_allocation_info {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
    uint32_t memory_type = 0;
};

class gfx_vk_allocation {
public:
    // Only the controller deletes an allocation (free_allocation), after giving its memory back.
    ~gfx_vk_allocation() = default;
    gfx_vk_allocation(const gfx_vk_allocation&) = delete;
    gfx_vk_allocation& operator=(const gfx_vk_allocation&) = delete;

    // Binds a buffer or a non-sparse image: the own memory at offset 0 when there are no pages, else the single
    // page's memory and offset; more than one page is a fatal assertion (sparse resources bind through their
    // queues instead). A failed bind is fatal through the result check: an unbound resource reads garbage.
    void bind_buffer(VkBuffer buffer) const;
    void bind_image(VkImage image) const;

    // The sparse bind list of a resource on this allocation: one entry a page, in page order, at resource
    // offsets that add up the sizes of the pages before; total_size receives the sum of all page sizes (what the
    // resource records as bound). Without pages: one entry for the own memory.
    std::vector<VkSparseMemoryBind> sparse_binds(VkDeviceSize* total_size = nullptr) const;

    // Reads every page's place from the allocator again: a defragmentation pass that copied a page moves it, and
    // the records above still name the old place until this runs. Call from the thread that owns the resource.
    void refresh_pages();

    // Makes host writes visible to the device and device writes visible to the host (every page). Both do
    // nothing for coherent or unmapped memory; otherwise the ranges are widened to the device's atom size.
    void flush() const;
    void invalidate() const;

    const std::string& name() const { return m_name; }
    void set_name(std::string_view name) { m_name = name; }
    // Page 0's memory and offset (the own memory at 0 when there are no pages).
    VkDeviceMemory memory() const;
    VkDeviceSize offset() const;
    // The bytes the allocation covers: the own memory's size, or the sum of its pages.
    VkDeviceSize size() const;
    // The host address of page 0 (the own memory when there are no pages); null when not mapped.
    void* mapped() const;
    uint32_t memory_type() const { return m_memory_type; }
    VkMemoryPropertyFlags property_flags() const { return m_property_flags; }
    bool host_visible() const { return (m_property_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0; }
    bool host_coherent() const { return (m_property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0; }
    bool device_local() const { return (m_property_flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0; }
    size_t page_count() const { return m_allocation_infos.size(); }
    const gfx_vk_allocation_info& page(size_t index) const { return m_allocation_infos[index]; }
    // The allocator's handle of a page (what the defragmenter offers and looks moves up by).
    gfx_vk_page_handle page_handle(size_t index) const { return m_pages[index]; }
    // The pool the allocation came from (0 the main pool), and that pool's generation at allocation time.
    int32_t pool() const { return m_pool; }
    uint32_t pool_generation() const { return m_pool_generation; }
    // Made by a request's own allocate function: one VkDeviceMemory, freed with vkFreeMemory.
    bool is_custom() const { return m_custom; }
    bool tracked() const { return m_tracked; }
    gfx_vk_memory_controller* controller() const { return m_controller; }
    VkDevice device() const { return m_device; }

private:
    friend class gfx_vk_memory_controller;
    gfx_vk_allocation(gfx_vk_memory_controller* controller, VkDevice device);

    std::string m_name; // empty at construction
    uint32_t m_pool_generation = 0; // the memory type for a custom allocation
    VkDeviceMemory m_dedicated_memory = VK_NULL_HANDLE; // used when there are no pages
    VkDeviceSize m_dedicated_size = 0;
    int32_t m_pool = 0;
    uint32_t m_memory_type = 0;
    VkMemoryPropertyFlags m_property_flags = 0;
    bool m_custom = false;
    boost::container::small_vector<gfx_vk_page_handle, 8> m_pages;
    boost::container::small_vector<gfx_vk_allocation_info, 8> m_allocation_infos; // one record a page
    gfx_vk_memory_controller* m_controller = nullptr; // not owned
    VkDevice m_device = VK_NULL_HANDLE;
    bool m_tracked = false;
};
