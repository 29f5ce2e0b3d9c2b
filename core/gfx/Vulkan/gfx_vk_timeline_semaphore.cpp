/*
 * Wraps a Vulkan timeline semaphore, a 64-bit counter that host and queues wait on and signal. Two
 * numbers are kept apart: the driver's counter, which wait and get_value consult, and the atomic
 * m_value, from which reserve_value hands out the next value to signal. set_value moves both from
 * the host. A reserved value does not show in the counter until something signals it.
 */
#include "core/gfx/Vulkan/gfx_vk_timeline_semaphore.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"

gfx_vk_timeline_semaphore::gfx_vk_timeline_semaphore(gfx_vk_logical_device* device, std::string_view name)
    : gfx_timeline_semaphore(device, name)
    , m_vk_device(device)
{
    VkSemaphoreTypeCreateInfo type_info {};
    type_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    // Without this chained struct Vulkan would create a binary semaphore, which has no counter to
    // wait on or read.
    type_info.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type_info.initialValue = 0;
    VkSemaphoreCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    info.pNext = &type_info;
    GFX_VK_CHECK(vkCreateSemaphore(device->get_device(), &info, g_vk_allocation_callbacks, &m_semaphore));
    gfx_vk_set_debug_name(device->get_device(), device->debug_names(), VK_OBJECT_TYPE_SEMAPHORE, m_semaphore, name);
}

gfx_vk_timeline_semaphore::~gfx_vk_timeline_semaphore()
{
    if (m_semaphore == VK_NULL_HANDLE)
        return;
    // Submissions in flight may still wait on it or signal it.
    const VkDevice device = m_vk_device->get_device();
    // Copied out of the members because the deferred lambda may run after this object is gone.
    const VkSemaphore semaphore = m_semaphore;
    gfx_vk_defer_destroy(
        m_vk_device, [device, semaphore] { vkDestroySemaphore(device, semaphore, g_vk_allocation_callbacks); });
}

// Vulkan requires value to be above the current counter and below that of any pending signal.
// Storing m_value before signalling means a thread woken by the signal reserves from there: after
// set_value(5), the next reservation is 6.
void gfx_vk_timeline_semaphore::set_value(uint64_t value)
{
    gfx_timeline_semaphore::set_value(value);
    m_value.store(value, std::memory_order_release);
    VkSemaphoreSignalInfo signal_info {};
    signal_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
    signal_info.semaphore = m_semaphore;
    signal_info.value = value;
    GFX_VK_CHECK(vkSignalSemaphore(m_vk_device->get_device(), &signal_info));
}

// Returns at once when the counter has already reached value; a timeout of 0 just polls.
bool gfx_vk_timeline_semaphore::wait(uint64_t value, uint64_t timeout_ns)
{
    VkSemaphoreWaitInfo wait_info {};
    wait_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wait_info.semaphoreCount = 1;
    wait_info.pSemaphores = &m_semaphore;
    wait_info.pValues = &value;
    const VkResult result = vkWaitSemaphores(m_vk_device->get_device(), &wait_info, timeout_ns);
    // A time-out is the caller's answer, not a failure worth a log line.
    if (result == VK_TIMEOUT)
        return false;
    gfx_vk_check(result, "vkWaitSemaphores(m_vk_device->get_device(), &wait_info, timeout_ns)", __FILE__, __LINE__);
    return true;
}

uint64_t gfx_vk_timeline_semaphore::get_value() const
{
    uint64_t value = 0;
    GFX_VK_CHECK(vkGetSemaphoreCounterValue(m_vk_device->get_device(), m_semaphore, &value));
    return value;
}

// fetch_add returns the old value, hence the + 1: with m_value at 4, two racing callers get 5 and
// 6.
uint64_t gfx_vk_timeline_semaphore::reserve_value()
{
    // Only the atomic moves: command buffers on several threads may reserve at once, and the base's plain record
    // is the host's alone.
    return m_value.fetch_add(1, std::memory_order_acq_rel) + 1;
}
