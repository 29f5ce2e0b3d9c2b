/*
 * Chooses Vulkan memory types and presents an allocation as memory to bind. An allocation is
 * either dedicated, with no page records, or a list of page records, and the accessors branch on
 * whether that list is empty. Single ranges go through the bind calls and several pages through
 * sparse binds. The records are copies of the allocator's page data, so they must be refreshed
 * when pages change.
 */
#include "core/gfx/Vulkan/gfx_vk_allocation.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_device_memory.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/gfx_fatal.h"

#include <bit>

namespace {

// A type lacking a required flag is ruled out; each missing preferred flag and each present
// unwanted flag only adds 1 to its cost.
struct memory_usage_flags {
    VkMemoryPropertyFlags required = 0;
    VkMemoryPropertyFlags preferred = 0;
    VkMemoryPropertyFlags unwanted = 0;
};

memory_usage_flags flags_of_usage(gfx_vk_memory_usage usage)
{
    constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    switch (usage) {
    case gfx_vk_memory_usage_gpu_only:
        return { local, 0, visible };
    case gfx_vk_memory_usage_cpu_only:
        return { visible | coherent, 0, local };
    case gfx_vk_memory_usage_cpu_to_gpu:
        return { visible | coherent, local, 0 };
    // Coherence is not required, so the chosen type may need invalidate() before the CPU reads
    // what the GPU wrote.
    case gfx_vk_memory_usage_gpu_to_cpu:
        return { visible, VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 0 };
    case gfx_vk_memory_usage_cpu_copy:
        return { visible, 0, local };
    }
    GFX_ABORT("Unknown memory usage type %i", int(usage));
}

} // namespace

int32_t gfx_vk_find_memory_type(
    const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits, gfx_vk_memory_usage usage)
{
    const memory_usage_flags wanted = flags_of_usage(usage);
    // Lazily allocated memory can back only transient attachments, and protected memory needs
    // protected submissions, so neither suits general use.
    constexpr VkMemoryPropertyFlags never = VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
    int32_t best = -1;
    int best_cost = 0;
    // The second bound keeps the shift below 32, where 1u << i is defined.
    for (uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if (!(type_bits & (1u << i)))
            continue;
        const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        if ((flags & wanted.required) != wanted.required || (flags & never))
            continue;
        // For cpu_to_gpu, a visible and coherent type costs 1, and one that is also device-local
        // costs 0 and wins.
        const int cost = std::popcount(wanted.preferred & ~flags) + std::popcount(wanted.unwanted & flags);
        // The strict comparison keeps the lowest index among equal costs. If no type qualifies,
        // best stays -1 and the caller must handle it.
        if (best < 0 || cost < best_cost) {
            best = int32_t(i);
            best_cost = cost;
            if (cost == 0)
                break;
        }
    }
    return best;
}

gfx_vk_allocation::gfx_vk_allocation(gfx_vk_memory_controller* controller, VkDevice device)
    : m_controller(controller)
    , m_device(device)
{
}

// With several pages this is only the first page's memory, as with offset() and mapped(); size()
// sums them all.
VkDeviceMemory gfx_vk_allocation::memory() const
{
    return m_allocation_infos.empty() ? m_dedicated_memory : m_allocation_infos[0].memory;
}

VkDeviceSize gfx_vk_allocation::offset() const { return m_allocation_infos.empty() ? 0 : m_allocation_infos[0].offset; }

VkDeviceSize gfx_vk_allocation::size() const
{
    if (m_allocation_infos.empty())
        return m_dedicated_size;
    VkDeviceSize total = 0;
    for (const gfx_vk_allocation_info& info : m_allocation_infos)
        total += info.size;
    return total;
}

void* gfx_vk_allocation::mapped() const { return m_allocation_infos.empty() ? nullptr : m_allocation_infos[0].mapped; }

void gfx_vk_allocation::bind_buffer(VkBuffer buffer) const
{
    // A plain bind takes one memory range, so binding several pages this way would cover only the
    // first.
    GFX_ASSERT_MSG(m_allocation_infos.size() <= 1,
        "bind_buffer() called but allocation is multiple pages! Use sparse bindings instead");
    // The bind's result is checked like any other call: a failed bind leaves a buffer that reads as garbage.
    GFX_VK_CHECK(m_controller->device_memory().bind_buffer(buffer, memory(), offset()));
}

void gfx_vk_allocation::bind_image(VkImage image) const
{
    GFX_ASSERT_MSG(m_allocation_infos.size() <= 1,
        "bind_image() called but allocation is multiple pages! Use sparse bindings instead");
    GFX_VK_CHECK(m_controller->device_memory().bind_image(image, memory(), offset()));
}

// Lays the pages end to end in the resource: pages of 65536 and 32768 bytes get resource offsets 0
// and 65536, with a total of 98304. A dedicated allocation gives one bind starting at 0 on both
// sides.
std::vector<VkSparseMemoryBind> gfx_vk_allocation::sparse_binds(VkDeviceSize* total_size) const
{
    std::vector<VkSparseMemoryBind> binds;
    VkDeviceSize resource_offset = 0;
    if (m_allocation_infos.empty()) {
        VkSparseMemoryBind bind {};
        bind.size = m_dedicated_size;
        bind.memory = m_dedicated_memory;
        binds.push_back(bind);
        resource_offset = m_dedicated_size;
    }
    for (const gfx_vk_allocation_info& info : m_allocation_infos) {
        VkSparseMemoryBind bind {};
        bind.resourceOffset = resource_offset;
        bind.size = info.size;
        bind.memory = info.memory;
        bind.memoryOffset = info.offset;
        binds.push_back(bind);
        resource_offset += info.size;
    }
    if (total_size)
        *total_size = resource_offset;
    return binds;
}

// Record i describes page i, so m_allocation_infos must have at least as many elements as m_pages.
// Sparse binds or mapped pointers fetched earlier keep the old values and have to be fetched
// again.
void gfx_vk_allocation::refresh_pages()
{
    for (size_t index = 0; index < m_pages.size(); ++index) {
        const gfx_vk_allocator_page_info info = m_controller->allocator().page_info(m_pages[index]);
        gfx_vk_allocation_info& record = m_allocation_infos[index];
        record.memory = info.memory;
        record.offset = info.offset;
        record.size = info.size;
        record.mapped = info.mapped;
        record.memory_type = info.memory_type;
    }
}

void gfx_vk_allocation::flush() const { m_controller->flush_allocation(this); }

void gfx_vk_allocation::invalidate() const { m_controller->invalidate_allocation(this); }
