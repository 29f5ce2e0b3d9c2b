#include "core/gfx/Vulkan/gfx_vk_fence.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"

gfx_vk_fence::gfx_vk_fence(gfx_vk_logical_device* device, std::string_view name)
    : gfx_resource(device, name)
    , m_vk_device(device)
{
    VkFenceCreateInfo fence_info {};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    GFX_VK_CHECK(vkCreateFence(device->get_device(), &fence_info, g_vk_allocation_callbacks, &m_fence));
    gfx_vk_set_debug_name(device->get_device(), device->debug_names(), VK_OBJECT_TYPE_FENCE, m_fence, name);
}

gfx_vk_fence::~gfx_vk_fence()
{
    // Only the queue and the pool entry hold fences, and both let go only once no submission uses it.
    if (m_fence != VK_NULL_HANDLE)
        vkDestroyFence(m_vk_device->get_device(), m_fence, g_vk_allocation_callbacks);
}
