/*
 * Simulates Vulkan device memory with plain host allocations and keeps records that a test can
 * query afterwards. The constructor copies the described heaps and types into a
 * VkPhysicalDeviceMemoryProperties; allocate checks a request against those tables and the
 * failures a test has armed, then stores an object under a new handle, which free, map, unmap and
 * host_bytes look up again. Flush, invalidate and bind calls move no bytes and only leave a record
 * for the getters. Budget answers add usage set by the test to the live byte counts. Between
 * constructor and destructor, the methods defined here hold the one mutex for their whole body.
 */
#include "core/gfx/Vulkan/tests/gfx_vk_fake_device_memory.h"

#include <algorithm>
#include <cstring>

namespace {

// The tables are keyed by the handle's integer value. The cast through uintptr_t needs
// VkDeviceMemory to be a pointer type, as the Vulkan headers define it on 64-bit targets.
uint64_t fake_handle_value(VkDeviceMemory memory) { return uint64_t(reinterpret_cast<uintptr_t>(memory)); }

VkDeviceMemory fake_memory_handle(uint64_t value) { return reinterpret_cast<VkDeviceMemory>(uintptr_t(value)); }

} // namespace

gfx_vk_fake_device_memory::gfx_vk_fake_device_memory(const std::vector<gfx_vk_fake_heap>& heaps,
    const std::vector<gfx_vk_fake_memory_type>& types, VkDeviceSize buffer_image_granularity,
    VkDeviceSize non_coherent_atom_size)
    : m_buffer_image_granularity(buffer_image_granularity)
    , m_non_coherent_atom_size(non_coherent_atom_size)
{
    // The Vulkan structure has fixed arrays, so entries beyond VK_MAX_MEMORY_HEAPS are dropped
    // without an error; with a limit of 16, a list of 20 heaps would keep its first 16.
    m_properties.memoryHeapCount = uint32_t(std::min<size_t>(heaps.size(), VK_MAX_MEMORY_HEAPS));
    for (uint32_t i = 0; i < m_properties.memoryHeapCount; ++i) {
        m_properties.memoryHeaps[i].size = heaps[i].size;
        m_properties.memoryHeaps[i].flags = heaps[i].flags;
        m_budget[i] = heaps[i].size;
    }
    m_properties.memoryTypeCount = uint32_t(std::min<size_t>(types.size(), VK_MAX_MEMORY_TYPES));
    for (uint32_t i = 0; i < m_properties.memoryTypeCount; ++i) {
        // The heap index is stored unchecked, and allocate and free later index the heap tables
        // with it, so it must name one of the heaps passed in.
        m_properties.memoryTypes[i].heapIndex = types[i].heap;
        m_properties.memoryTypes[i].propertyFlags = types[i].flags;
    }
}

gfx_vk_fake_device_memory::~gfx_vk_fake_device_memory() = default;

void gfx_vk_fake_device_memory::set_heap_budget(uint32_t heap, VkDeviceSize budget)
{
    std::lock_guard lock(m_mutex);
    m_budget_extension = true;
    m_budget[heap] = budget;
}

void gfx_vk_fake_device_memory::set_external_usage(uint32_t heap, VkDeviceSize usage)
{
    std::lock_guard lock(m_mutex);
    m_external_usage[heap] = usage;
}

void gfx_vk_fake_device_memory::fail_allocation_at(uint32_t n)
{
    std::lock_guard lock(m_mutex);
    // Turns the relative n into an absolute call number: after 3 calls, n = 2 stores 5, and the
    // fifth call fails. The failure happens once, since the counter then moves past 5. Zero
    // matches no call because allocate increments the counter before it compares.
    m_fail_at = n ? m_allocate_calls + n : 0;
}

void gfx_vk_fake_device_memory::fail_all_allocations(bool fail)
{
    std::lock_guard lock(m_mutex);
    m_fail_all = fail;
}

uint32_t gfx_vk_fake_device_memory::allocate_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_allocate_calls;
}

uint32_t gfx_vk_fake_device_memory::live_memory_objects() const
{
    std::lock_guard lock(m_mutex);
    return uint32_t(m_objects.size());
}

VkDeviceSize gfx_vk_fake_device_memory::live_bytes(uint32_t heap) const
{
    std::lock_guard lock(m_mutex);
    return m_live_bytes[heap];
}

uint32_t gfx_vk_fake_device_memory::flush_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_flush_calls;
}

uint32_t gfx_vk_fake_device_memory::invalidate_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_invalidate_calls;
}

std::vector<VkMappedMemoryRange> gfx_vk_fake_device_memory::last_flushed_ranges() const
{
    std::lock_guard lock(m_mutex);
    return m_last_flushed;
}

std::vector<VkMappedMemoryRange> gfx_vk_fake_device_memory::last_invalidated_ranges() const
{
    std::lock_guard lock(m_mutex);
    return m_last_invalidated;
}

std::pair<VkDeviceMemory, VkDeviceSize> gfx_vk_fake_device_memory::bound_memory(uint64_t handle) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_binds.find(handle);
    return it == m_binds.end() ? std::pair<VkDeviceMemory, VkDeviceSize> { VK_NULL_HANDLE, 0 } : it->second;
}

std::byte* gfx_vk_fake_device_memory::host_bytes(VkDeviceMemory memory) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_objects.find(fake_handle_value(memory));
    // The lock covers just the lookup. The returned pointer stays good until the object is freed,
    // so the caller must not free the memory while still using it.
    return it == m_objects.end() ? nullptr : it->second.bytes.get();
}

bool gfx_vk_fake_device_memory::has_memory_budget() const
{
    std::lock_guard lock(m_mutex);
    return m_budget_extension;
}

bool gfx_vk_fake_device_memory::heap_budgets(gfx_vk_heap_budget* budgets) const
{
    std::lock_guard lock(m_mutex);
    // Without the extension the caller's array is left untouched, so the result must be checked
    // before the budgets are read.
    if (!m_budget_extension)
        return false;
    for (uint32_t i = 0; i < m_properties.memoryHeapCount; ++i) {
        // With 64 bytes live here and 100 set as external usage, the heap reports 164.
        budgets[i].usage = m_live_bytes[i] + m_external_usage[i];
        budgets[i].budget = m_budget[i];
    }
    return true;
}

VkResult gfx_vk_fake_device_memory::allocate(
    uint32_t memory_type, VkDeviceSize size, VkMemoryAllocateFlags, VkDeviceMemory* memory)
{
    std::lock_guard lock(m_mutex);
    *memory = VK_NULL_HANDLE;
    // Counted before any check, so refused calls count too and fail_allocation_at can rely on the
    // number.
    ++m_allocate_calls;
    if (m_fail_all || m_allocate_calls == m_fail_at)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    if (memory_type >= m_properties.memoryTypeCount || size == 0)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const uint32_t heap = m_properties.memoryTypes[memory_type].heapIndex;
    // Like a driver, refuse what the heap cannot hold at all.
    if (m_live_bytes[heap] + size > m_properties.memoryHeaps[heap].size)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    memory_object object;
    // The bytes are left uninitialised, so a test must write them before it reads them.
    object.bytes = std::make_unique_for_overwrite<std::byte[]>(size_t(size));
    object.size = size;
    object.type = memory_type;
    const uint64_t handle = m_next_handle;
    // Handle values only go up and are not reused, so a handle kept after free finds no object
    // instead of a newer one.
    m_next_handle += 0x10;
    m_objects.emplace(handle, std::move(object));
    m_live_bytes[heap] += size;
    *memory = fake_memory_handle(handle);
    return VK_SUCCESS;
}

void gfx_vk_fake_device_memory::free(VkDeviceMemory memory)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_objects.find(fake_handle_value(memory));
    if (it == m_objects.end())
        return;
    // The size and type are read through the iterator, so the heap's count has to be lowered
    // before the erase.
    m_live_bytes[m_properties.memoryTypes[it->second.type].heapIndex] -= it->second.size;
    m_objects.erase(it);
}

VkResult gfx_vk_fake_device_memory::map(VkDeviceMemory memory, void** data)
{
    std::lock_guard lock(m_mutex);
    *data = nullptr;
    const auto it = m_objects.find(fake_handle_value(memory));
    // Mapping twice, or mapping memory that is not host-visible, is what a real driver rejects too.
    if (it == m_objects.end() || it->second.mapped
        || !(m_properties.memoryTypes[it->second.type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        return VK_ERROR_MEMORY_MAP_FAILED;
    it->second.mapped = true;
    *data = it->second.bytes.get();
    return VK_SUCCESS;
}

void gfx_vk_fake_device_memory::unmap(VkDeviceMemory memory)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_objects.find(fake_handle_value(memory));
    if (it != m_objects.end())
        it->second.mapped = false;
}

VkResult gfx_vk_fake_device_memory::flush(uint32_t count, const VkMappedMemoryRange* ranges)
{
    std::lock_guard lock(m_mutex);
    ++m_flush_calls;
    // The range structures are copied and replace those of the previous call; the caller's array
    // may go away afterwards.
    m_last_flushed.assign(ranges, ranges + count);
    return VK_SUCCESS;
}

VkResult gfx_vk_fake_device_memory::invalidate(uint32_t count, const VkMappedMemoryRange* ranges)
{
    std::lock_guard lock(m_mutex);
    ++m_invalidate_calls;
    m_last_invalidated.assign(ranges, ranges + count);
    return VK_SUCCESS;
}

VkResult gfx_vk_fake_device_memory::bind_buffer(VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset)
{
    std::lock_guard lock(m_mutex);
    // Buffers and images share this table, keyed by handle value alone. Binding the same handle
    // again replaces the earlier record.
    m_binds[uint64_t(reinterpret_cast<uintptr_t>(buffer))] = { memory, offset };
    return VK_SUCCESS;
}

VkResult gfx_vk_fake_device_memory::bind_image(VkImage image, VkDeviceMemory memory, VkDeviceSize offset)
{
    std::lock_guard lock(m_mutex);
    m_binds[uint64_t(reinterpret_cast<uintptr_t>(image))] = { memory, offset };
    return VK_SUCCESS;
}
