/*
 * Wraps one VkEvent, from its creation with a debug name to its deferred destruction. The host
 * operations each make their single Vulkan call in a short scope under the host lock and judge the
 * result only after that scope has ended, so error reporting does not run with the spin lock held.
 */
#include "core/gfx/Vulkan/gfx_vk_event.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"

#include <mutex>

gfx_vk_event::gfx_vk_event(gfx_vk_logical_device* device, std::string_view name)
    : gfx_event(device, name)
    , m_vk_device(device)
{
    VkEventCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    GFX_VK_CHECK(vkCreateEvent(device->get_device(), &info, g_vk_allocation_callbacks, &m_event));
    gfx_vk_set_debug_name(device->get_device(), device->debug_names(), VK_OBJECT_TYPE_EVENT, m_event, name);
}

gfx_vk_event::~gfx_vk_event()
{
    if (m_event == VK_NULL_HANDLE)
        return;
    // A command buffer still in flight may set or wait for the event.
    const VkDevice device = m_vk_device->get_device();
    // The lambda takes copies of both handles and not this, because it may run after the wrapper
    // is gone.
    const VkEvent event = m_event;
    gfx_vk_defer_destroy(m_vk_device, [device, event] { vkDestroyEvent(device, event, g_vk_allocation_callbacks); });
}

void gfx_vk_event::set()
{
    VkResult result = VK_SUCCESS;
    {
        std::lock_guard guard(m_host_lock);
        result = vkSetEvent(m_vk_device->get_device(), m_event);
    }
    gfx_vk_check(result, "vkSetEvent(device->get_device(), m_event)", __FILE__, __LINE__);
}

void gfx_vk_event::reset()
{
    VkResult result = VK_SUCCESS;
    {
        std::lock_guard guard(m_host_lock);
        result = vkResetEvent(m_vk_device->get_device(), m_event);
    }
    gfx_vk_check(result, "vkResetEvent(device->get_device(), m_event)", __FILE__, __LINE__);
}

bool gfx_vk_event::is_set() const
{
    VkResult result = VK_SUCCESS;
    {
        std::lock_guard guard(m_host_lock);
        result = vkGetEventStatus(m_vk_device->get_device(), m_event);
    }
    // Both regular answers, VK_EVENT_SET and VK_EVENT_RESET, are positive codes, so only a
    // negative value is an error; comparing with VK_SUCCESS would reject them both.
    if (result < 0)
        gfx_vk_check_result(result, "result", __FILE__, __LINE__);
    return result == VK_EVENT_SET;
}
