#include "core/gfx/Vulkan/gfx_vk_buffer.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/gfx_fatal.h"

namespace {

struct usage_pair {
    gfx_buffer_usage usage;
    VkBufferUsageFlags vulkan;
};

constexpr usage_pair k_usage_pairs[] = {
    { gfx_buffer_usage_vertex, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT },
    { gfx_buffer_usage_index, VK_BUFFER_USAGE_INDEX_BUFFER_BIT },
    { gfx_buffer_usage_storage, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT },
    { gfx_buffer_usage_constant, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT },
    { gfx_buffer_usage_indirect, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT },
    { gfx_buffer_usage_descriptor,
        VK_BUFFER_USAGE_SAMPLER_DESCRIPTOR_BUFFER_BIT_EXT | VK_BUFFER_USAGE_RESOURCE_DESCRIPTOR_BUFFER_BIT_EXT },
};

bool device_addresses_enabled(const gfx_vk_logical_device* device)
{
    return device->enabled_features12().bufferDeviceAddress == VK_TRUE;
}

} // namespace

VkBufferUsageFlags gfx_vk_convert_buffer_usage(gfx_buffer_usage usage)
{
    VkBufferUsageFlags flags = 0;
    for (const usage_pair& pair : k_usage_pairs)
        if (usage & pair.usage)
            flags |= pair.vulkan;
    return flags;
}

gfx_buffer_usage gfx_vk_convert_buffer_usage_back(VkBufferUsageFlags usage)
{
    gfx_buffer_usage result = 0;
    for (const usage_pair& pair : k_usage_pairs)
        if (usage & pair.vulkan)
            result |= pair.usage;
    return result;
}

std::unique_ptr<gfx_vk_buffer> gfx_vk_buffer::create(gfx_vk_logical_device* device, std::string_view name,
    uint64_t size, VkBufferUsageFlags usage, gfx_vk_memory_usage memory_usage, gfx_vk_sharing sharing)
{
    GFX_ASSERT(device && device->get_device() != VK_NULL_HANDLE);
    GFX_ASSERT_MSG(size > 0, "Buffer %.*s created with size 0", int(name.size()), name.data());

    std::unique_ptr<gfx_vk_buffer> buffer(new gfx_vk_buffer);
    buffer->m_device = device;
    buffer->m_name = name;
    buffer->m_size = size;
    buffer->m_memory_usage = memory_usage;
    const bool addresses = device_addresses_enabled(device);
    buffer->m_usage = usage | (addresses ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);

    const VkDevice vk_device = device->get_device();
    const std::span<const uint32_t> families = device->queue_family_indices();
    VkBufferCreateInfo buffer_info {};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = buffer->m_usage;
    if (sharing == gfx_vk_sharing::device_families && families.size() >= 2) {
        buffer_info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        buffer_info.queueFamilyIndexCount = uint32_t(families.size());
        buffer_info.pQueueFamilyIndices = families.data();
    } else {
        buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    }
    GFX_VK_CHECK(vkCreateBuffer(vk_device, &buffer_info, nullptr, &buffer->m_buffer));

    VkMemoryRequirements requirements {};
    vkGetBufferMemoryRequirements(vk_device, buffer->m_buffer, &requirements);
    buffer->m_allocation = gfx_vk_allocation::allocate_dedicated(vk_device, device->memory_properties(), requirements,
        memory_usage, addresses ? VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT : 0, name);
    buffer->m_allocation->bind_buffer(buffer->m_buffer);
    buffer->m_mapped = static_cast<uint8_t*>(buffer->m_allocation->mapped());

    if (addresses) {
        VkBufferDeviceAddressInfo address_info {};
        address_info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
        address_info.buffer = buffer->m_buffer;
        buffer->m_device_address = vkGetBufferDeviceAddress(vk_device, &address_info);
    }
    if (!name.empty())
        gfx_vk_set_debug_name(vk_device, device->debug_names(), VK_OBJECT_TYPE_BUFFER, buffer->m_buffer, name);
    return buffer;
}

gfx_vk_buffer::~gfx_vk_buffer()
{
    if (m_buffer == VK_NULL_HANDLE)
        return;
    // The handle first, then its memory: the memory must outlive every use of the buffer bound to it.
    const VkDevice vk_device = m_device->get_device();
    std::shared_ptr<gfx_vk_allocation> allocation(std::move(m_allocation));
    gfx_vk_defer_destroy(m_device, [vk_device, buffer = m_buffer, allocation]() mutable {
        vkDestroyBuffer(vk_device, buffer, nullptr);
        allocation.reset();
    });
}

void gfx_vk_buffer::flush() const { m_allocation->flush(); }

void gfx_vk_buffer::invalidate() const { m_allocation->invalidate(); }

gfx_memory_ref gfx_vk_buffer::memory_ref() const
{
    gfx_memory_ref ref;
    ref.buffer = uint64_t(m_buffer);
    ref.size = m_size;
    ref.offset = 0;
    ref.device_address = m_device_address;
    return ref;
}

gfx_vk_memory_usage gfx_vk_transfer_buffer::memory_usage_for(
    gfx_buffer_usage usage, gfx_transfer_direction direction, bool resizable_bar)
{
    if (direction == gfx_transfer_download)
        return gfx_vk_memory_usage_gpu_to_cpu;
    if (resizable_bar && usage != 0)
        return gfx_vk_memory_usage_cpu_to_gpu;
    return gfx_vk_memory_usage_cpu_only;
}

VkBufferUsageFlags gfx_vk_transfer_buffer::vulkan_usage_for(gfx_buffer_usage usage, gfx_transfer_direction direction)
{
    VkBufferUsageFlags flags = gfx_vk_convert_buffer_usage(usage) | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (direction == gfx_transfer_download)
        flags |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    return flags;
}

gfx_vk_transfer_buffer::gfx_vk_transfer_buffer(gfx_vk_logical_device* device, std::string_view name,
    gfx_buffer_usage usage, gfx_transfer_direction direction, uint64_t size)
    : gfx_transfer_buffer(device, name, usage, direction, size)
{
    m_buffer = gfx_vk_buffer::create(device, name, size, vulkan_usage_for(usage, direction),
        memory_usage_for(usage, direction, device->caps().rebar_avail));
    // A staging buffer the host cannot write would turn every upload into silent garbage.
    GFX_ASSERT_MSG(m_buffer->mapped() != nullptr, "Transfer buffer %s is not host-visible", this->name().c_str());
    set_mapped_pointer(m_buffer->mapped());
    set_memory_ref(m_buffer->memory_ref());
    set_address(m_buffer->device_address());
}

gfx_vk_transfer_buffer::~gfx_vk_transfer_buffer() = default;

VkMemoryRequirements gfx_vk_buffer_requirements(VkDevice device, const VkBufferCreateInfo& info)
{
    VkBuffer buffer = VK_NULL_HANDLE;
    GFX_VK_CHECK(vkCreateBuffer(device, &info, g_vk_allocation_callbacks, &buffer));
    VkMemoryRequirements requirements {};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    vkDestroyBuffer(device, buffer, g_vk_allocation_callbacks);
    return requirements;
}
