/*
 * Answers the allocator's device-memory requests by forwarding each one to a Vulkan call on a live
 * device. The constructor reads the memory properties and limits once and later queries use those
 * copies, while heap budgets are asked of the driver anew each time. Results go back as plain
 * VkResult values, so the caller decides what a failure means.
 */
#include "core/gfx/Vulkan/gfx_vk_device_memory.h"

gfx_vk_device_memory_vulkan::gfx_vk_device_memory_vulkan(
    VkPhysicalDevice physical_device, VkDevice device, const VkAllocationCallbacks* callbacks, bool memory_budget)
    : m_physical_device(physical_device)
    , m_device(device)
    , m_callbacks(callbacks)
    , m_memory_budget(memory_budget)
{
    vkGetPhysicalDeviceMemoryProperties(physical_device, &m_properties);
    VkPhysicalDeviceProperties properties {};
    vkGetPhysicalDeviceProperties(physical_device, &properties);
    // A zero limit would make every alignment computation divide by zero; Vulkan's own minimum is 1.
    m_buffer_image_granularity
        = properties.limits.bufferImageGranularity ? properties.limits.bufferImageGranularity : 1;
    // Zero becomes 1 here too: an atom size of 1 leaves a flush range as it is.
    m_non_coherent_atom_size = properties.limits.nonCoherentAtomSize ? properties.limits.nonCoherentAtomSize : 1;
}

bool gfx_vk_device_memory_vulkan::heap_budgets(gfx_vk_heap_budget* budgets) const
{
    // The budget structure may be chained only when the device has the extension, so without it
    // the records stay as the caller left them.
    if (!m_memory_budget)
        return false;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget {};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 properties {};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    properties.pNext = &budget;
    vkGetPhysicalDeviceMemoryProperties2(m_physical_device, &properties);
    // The driver's arrays have a fixed maximum size, but only the first memoryHeapCount entries
    // mean anything, so budgets needs room for just that many.
    for (uint32_t i = 0; i < m_properties.memoryHeapCount; ++i) {
        budgets[i].usage = budget.heapUsage[i];
        budgets[i].budget = budget.heapBudget[i];
    }
    return true;
}

VkResult gfx_vk_allocate_device_memory(VkDevice device, const VkAllocationCallbacks* callbacks, uint32_t memory_type,
    VkDeviceSize size, VkMemoryAllocateFlags flags, VkDeviceMemory* memory)
{
    VkMemoryAllocateFlagsInfo flags_info {};
    flags_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    flags_info.flags = flags;
    VkMemoryAllocateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // flags_info may live on this stack frame because the driver reads the chain only during the
    // call.
    info.pNext = flags ? &flags_info : nullptr;
    info.allocationSize = size;
    info.memoryTypeIndex = memory_type;
    *memory = VK_NULL_HANDLE;
    return vkAllocateMemory(device, &info, callbacks, memory);
}

VkResult gfx_vk_device_memory_vulkan::allocate(
    uint32_t memory_type, VkDeviceSize size, VkMemoryAllocateFlags flags, VkDeviceMemory* memory)
{
    return gfx_vk_allocate_device_memory(m_device, m_callbacks, memory_type, size, flags, memory);
}

// Vulkan requires callbacks compatible with those of the allocation, hence the same m_callbacks as
// in allocate.
void gfx_vk_device_memory_vulkan::free(VkDeviceMemory memory) { vkFreeMemory(m_device, memory, m_callbacks); }

VkResult gfx_vk_device_memory_vulkan::map(VkDeviceMemory memory, void** data)
{
    // Vulkan forbids mapping an object that is already mapped, so one mapping of the whole object
    // has to serve every resource placed in it.
    return vkMapMemory(m_device, memory, 0, VK_WHOLE_SIZE, 0, data);
}

void gfx_vk_device_memory_vulkan::unmap(VkDeviceMemory memory) { vkUnmapMemory(m_device, memory); }

VkResult gfx_vk_device_memory_vulkan::flush(uint32_t count, const VkMappedMemoryRange* ranges)
{
    return vkFlushMappedMemoryRanges(m_device, count, ranges);
}

VkResult gfx_vk_device_memory_vulkan::invalidate(uint32_t count, const VkMappedMemoryRange* ranges)
{
    return vkInvalidateMappedMemoryRanges(m_device, count, ranges);
}

VkResult gfx_vk_device_memory_vulkan::bind_buffer(VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset)
{
    return vkBindBufferMemory(m_device, buffer, memory, offset);
}

VkResult gfx_vk_device_memory_vulkan::bind_image(VkImage image, VkDeviceMemory memory, VkDeviceSize offset)
{
    return vkBindImageMemory(m_device, image, memory, offset);
}
