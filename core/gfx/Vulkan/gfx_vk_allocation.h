#pragma once
// gfx_vk_allocation: the device memory behind one buffer or image, and the choice of memory type for it.
//
// For now every resource gets a dedicated vkAllocateMemory of its own, mapped for its whole life when the memory
// type is host-visible. The memory controller and its pools come later and will hand out the same class: it then
// carries pages (one record each in m_allocation_infos) instead of a dedicated memory object, which is why the
// binding code already reads "no pages: the dedicated memory at offset 0, one page: that page".
//
// Ownership: one owner, a unique_ptr held by the resource. The allocation is freed only after the resource's
// Vulkan handle is gone, so a resource destroys its handle first and then its allocation (both inside its
// deferred-destruction action once the GPU may still use it).
//
// Threads: an allocation is made, bound and freed by the thread that owns the resource at that moment; nothing
// here takes a lock. Writing through the mapped pointer while the GPU reads the same bytes is the caller's race.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <volk.h>

// What a resource asks of memory; picks the memory type (gfx_vk_find_memory_type).
enum gfx_vk_memory_usage : uint32_t {
    gfx_vk_memory_usage_gpu_only = 1, // device-local
    gfx_vk_memory_usage_cpu_only = 2, // host-visible and coherent, preferably not device-local
    gfx_vk_memory_usage_cpu_to_gpu = 3, // host-visible and coherent, preferably device-local
    gfx_vk_memory_usage_gpu_to_cpu = 4, // host-visible, preferably host-cached
    gfx_vk_memory_usage_cpu_copy = 5, // host-visible, preferably not device-local
};

// The memory type for a resource: among the types its requirements allow (type_bits) that have every flag the
// usage requires, the one with the most preferred and fewest unwanted flags, the lower index on a tie. Protected
// and lazily allocated types are never chosen. -1 when no type qualifies. Pure: any thread.
[[nodiscard]] int32_t gfx_vk_find_memory_type(
    const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits, gfx_vk_memory_usage usage);

// One page of an allocation: where in which memory object it lies, and its host address (null when unmapped).
struct gfx_vk_allocation_info {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
};

class gfx_vk_allocation {
public:
    // A dedicated allocation for the requirements: vkAllocateMemory of requirements.size in the type the usage
    // picks, with the allocate flags chained when non-zero (VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT for buffers that
    // hand out device addresses), mapped whole when host-visible. No suitable memory type is fatal; a failed
    // vkAllocateMemory or vkMapMemory is fatal through the result check.
    static std::unique_ptr<gfx_vk_allocation> allocate_dedicated(VkDevice device,
        const VkPhysicalDeviceMemoryProperties& properties, const VkMemoryRequirements& requirements,
        gfx_vk_memory_usage usage, VkMemoryAllocateFlags allocate_flags, std::string_view name);

    // Unmaps and frees the memory. The resources bound to it must already be destroyed.
    ~gfx_vk_allocation();
    gfx_vk_allocation(const gfx_vk_allocation&) = delete;
    gfx_vk_allocation& operator=(const gfx_vk_allocation&) = delete;

    // Binds a buffer or a non-sparse image: the dedicated memory at offset 0 when there are no pages, else the
    // single page's memory and offset; more than one page is a fatal assertion (sparse resources bind through
    // their queues instead). A failed bind is fatal through the result check: an unbound resource reads garbage.
    void bind_buffer(VkBuffer buffer) const;
    void bind_image(VkImage image) const;

    // Makes host writes visible to the device and device writes visible to the host. Both do nothing for
    // coherent or unmapped memory.
    void flush() const;
    void invalidate() const;

    const std::string& name() const { return m_name; }
    VkDeviceMemory memory() const;
    VkDeviceSize offset() const;
    VkDeviceSize size() const { return m_size; }
    // The host address of page 0 (the dedicated memory when there are no pages); null when not host-visible.
    void* mapped() const;
    uint32_t memory_type() const { return m_memory_type; }
    VkMemoryPropertyFlags property_flags() const { return m_property_flags; }
    bool host_visible() const { return (m_property_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0; }
    bool host_coherent() const { return (m_property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0; }
    size_t page_count() const { return m_allocation_infos.size(); }
    const gfx_vk_allocation_info& page(size_t index) const { return m_allocation_infos[index]; }

private:
    // The mapped range flush and invalidate hand the driver.
    VkMappedMemoryRange mapped_range() const;
    gfx_vk_allocation(VkDevice device, std::string_view name);

    std::string m_name;
    VkDeviceMemory m_dedicated_memory = VK_NULL_HANDLE; // used when there are no pages
    void* m_dedicated_mapped = nullptr;
    boost::container::small_vector<gfx_vk_allocation_info, 8> m_allocation_infos; // one record a page
    VkDevice m_device = VK_NULL_HANDLE;
    VkDeviceSize m_size = 0;
    uint32_t m_memory_type = 0;
    VkMemoryPropertyFlags m_property_flags = 0;
};
