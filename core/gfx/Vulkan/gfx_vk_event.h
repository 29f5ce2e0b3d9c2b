#pragma once
// gfx_vk_event: the Vulkan gfx_event, a VkEvent that command buffers set on the GPU and the host sets, resets,
// tests or waits for with a time-out (the base's polling wait). The swapchain's frame records use one each.
//
// Threads: any thread may set, reset or test it. Vulkan wants host access to an event serialised, so the three
// calls share a spin lock (held for the one Vulkan call; a failure is reported after it is released). Its VkEvent
// is destroyed through deferred destruction, after the command buffers in flight at its release have finished.

#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_spin_lock.h"

#include <string_view>
#include <volk.h>

class gfx_vk_logical_device;

class gfx_vk_event final : public gfx_event {
public:
    // A reset event with the debug name when the device names objects. A failing vkCreateEvent is fatal.
    gfx_vk_event(gfx_vk_logical_device* device, std::string_view name);
    ~gfx_vk_event() override;

    void set() override;
    void reset() override;
    // True exactly for VK_EVENT_SET; an error status is fatal.
    bool is_set() const override;

    VkEvent get_event() const { return m_event; }

private:
    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    VkEvent m_event = VK_NULL_HANDLE;
    mutable gfx_spin_lock m_host_lock; // serialises the host's calls on m_event
};
