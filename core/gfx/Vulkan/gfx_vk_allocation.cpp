#include "core/gfx/Vulkan/gfx_vk_allocation.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/gfx_fatal.h"

namespace {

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
        return { 0, local, 0 };
    case gfx_vk_memory_usage_cpu_only:
        return { visible | coherent, 0, local };
    case gfx_vk_memory_usage_cpu_to_gpu:
        return { visible | coherent, local, 0 };
    case gfx_vk_memory_usage_gpu_to_cpu:
        return { visible, VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 0 };
    case gfx_vk_memory_usage_cpu_copy:
        return { visible, 0, local };
    }
    GFX_ABORT("Unknown memory usage %u", uint32_t(usage));
}

} // namespace

int32_t gfx_vk_find_memory_type(
    const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits, gfx_vk_memory_usage usage)
{
    const memory_usage_flags wanted = flags_of_usage(usage);
    constexpr VkMemoryPropertyFlags never = VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
    int32_t best = -1;
    int best_score = 0;
    for (uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if (!(type_bits & (1u << i)))
            continue;
        const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        if ((flags & wanted.required) != wanted.required || (flags & never))
            continue;
        const int score = __builtin_popcount(flags & wanted.preferred) - __builtin_popcount(flags & wanted.unwanted);
        if (best < 0 || score > best_score) {
            best = int32_t(i);
            best_score = score;
        }
    }
    return best;
}

gfx_vk_allocation::gfx_vk_allocation(VkDevice device, std::string_view name)
    : m_name(name)
    , m_device(device)
{
}

std::unique_ptr<gfx_vk_allocation> gfx_vk_allocation::allocate_dedicated(VkDevice device,
    const VkPhysicalDeviceMemoryProperties& properties, const VkMemoryRequirements& requirements,
    gfx_vk_memory_usage usage, VkMemoryAllocateFlags allocate_flags, std::string_view name)
{
    const int32_t type = gfx_vk_find_memory_type(properties, requirements.memoryTypeBits, usage);
    if (type < 0)
        GFX_ABORT("No memory type for %.*s (memory usage %u, type bits 0x%x)", int(name.size()), name.data(),
            uint32_t(usage), requirements.memoryTypeBits);

    std::unique_ptr<gfx_vk_allocation> allocation(new gfx_vk_allocation(device, name));
    allocation->m_size = requirements.size;
    allocation->m_memory_type = uint32_t(type);
    allocation->m_property_flags = properties.memoryTypes[type].propertyFlags;

    VkMemoryAllocateFlagsInfo flags_info {};

    flags_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    flags_info.flags = allocate_flags;
    VkMemoryAllocateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.pNext = allocate_flags ? &flags_info : nullptr;
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = uint32_t(type);
    GFX_VK_CHECK(vkAllocateMemory(device, &info, nullptr, &allocation->m_dedicated_memory));

    if (allocation->host_visible())
        GFX_VK_CHECK(
            vkMapMemory(device, allocation->m_dedicated_memory, 0, VK_WHOLE_SIZE, 0, &allocation->m_dedicated_mapped));
    return allocation;
}

gfx_vk_allocation::~gfx_vk_allocation()
{
    if (m_dedicated_memory == VK_NULL_HANDLE)
        return;
    // Freeing implicitly unmaps, but an explicit unmap keeps the order plain for layers that track mappings.
    if (m_dedicated_mapped)
        vkUnmapMemory(m_device, m_dedicated_memory);
    vkFreeMemory(m_device, m_dedicated_memory, nullptr);
}

VkDeviceMemory gfx_vk_allocation::memory() const
{
    return m_allocation_infos.empty() ? m_dedicated_memory : m_allocation_infos[0].memory;
}

VkDeviceSize gfx_vk_allocation::offset() const { return m_allocation_infos.empty() ? 0 : m_allocation_infos[0].offset; }

void* gfx_vk_allocation::mapped() const
{
    return m_allocation_infos.empty() ? m_dedicated_mapped : m_allocation_infos[0].mapped;
}

void gfx_vk_allocation::bind_buffer(VkBuffer buffer) const
{
    GFX_ASSERT_MSG(m_allocation_infos.size() <= 1,
        "bind_buffer() called but allocation is multiple pages! Use sparse bindings instead");
    // The bind's result is checked like any other call: a failed bind leaves a buffer that reads as garbage.
    GFX_VK_CHECK(vkBindBufferMemory(m_device, buffer, memory(), offset()));
}

void gfx_vk_allocation::bind_image(VkImage image) const
{
    GFX_ASSERT_MSG(m_allocation_infos.size() <= 1,
        "bind_image() called but allocation is multiple pages! Use sparse bindings instead");
    GFX_VK_CHECK(vkBindImageMemory(m_device, image, memory(), offset()));
}

VkMappedMemoryRange gfx_vk_allocation::mapped_range() const
{
    VkMappedMemoryRange range {};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = memory();
    range.offset = offset();
    range.size = m_allocation_infos.empty() ? VK_WHOLE_SIZE : m_allocation_infos[0].size;
    return range;
}

void gfx_vk_allocation::flush() const
{
    if (!mapped() || host_coherent())
        return;
    const VkMappedMemoryRange range = mapped_range();
    GFX_VK_CHECK(vkFlushMappedMemoryRanges(m_device, 1, &range));
}

void gfx_vk_allocation::invalidate() const
{
    if (!mapped() || host_coherent())
        return;
    const VkMappedMemoryRange range = mapped_range();
    GFX_VK_CHECK(vkInvalidateMappedMemoryRanges(m_device, 1, &range));
}
