#pragma once
// gfx_vk_fence: a VkFence that is also a completion object. Every command-pool entry carries one, and sparse
// bind batches take them from their queue's free list. The queue polls a fence when it retires work (nobody
// blocks on it); once it is found signalled the queue resets it, completes its continuable (its waiters resume)
// and resets the continuable, so the fence is ready for the next submission in the same step.
//
// Threads: status polling and reset happen under the owning queue's lock; the continuable has its own lock. The
// fence is destroyed at once with its last reference, which only comes once no submission holds it.

#include "core/gfx/gfx_object.h"
#include "core/thread/UTL_continuation.h"

#include <string_view>
#include <volk.h>

class gfx_vk_logical_device;

class gfx_vk_fence final : public gfx_resource, public UTL_continuable {
public:
    // An unsignalled fence with the debug name when the device names objects. A failing vkCreateFence is fatal.
    gfx_vk_fence(gfx_vk_logical_device* device, std::string_view name);
    ~gfx_vk_fence() override;

    VkFence get_fence() const { return m_fence; }

private:
    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    VkFence m_fence = VK_NULL_HANDLE;
};
