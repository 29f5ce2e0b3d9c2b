#pragma once
// gfx_vk_timeline_semaphore: the Vulkan gfx_timeline_semaphore. The host signals, waits for and reads it;
// submissions wait on it and signal it. The stored value is the last value the host signalled or reserved for a
// GPU signal, so it runs ahead of the GPU counter while signalling work is in flight; get_value reads the counter
// as the GPU sees it.
//
// Threads: no lock of its own; reserve_value is atomic, so command buffers on several threads may reserve values
// of one semaphore. Its VkSemaphore is destroyed through deferred destruction.

#include "core/gfx/gfx_queue.h"

#include <atomic>
#include <cstdint>
#include <string_view>
#include <volk.h>

class gfx_vk_logical_device;

class gfx_vk_timeline_semaphore final : public gfx_timeline_semaphore {
public:
    // A timeline semaphore at 0 with the debug name when the device names objects. Failure is fatal.
    gfx_vk_timeline_semaphore(gfx_vk_logical_device* device, std::string_view name);
    ~gfx_vk_timeline_semaphore() override;

    // Stores the value and signals the semaphore to it from the host.
    void set_value(uint64_t value) override;
    // Blocks until the GPU counter reaches the value or the time-out passes; true when reached. Errors are fatal.
    bool wait(uint64_t value, uint64_t timeout_ns) override;
    // The counter as the GPU sees it.
    uint64_t get_value() const override;

    // Reserves the next value for a GPU signal (a command buffer's add_signal, a queue's sparse batch): raises the
    // stored value by one and returns it.
    uint64_t reserve_value();
    // The stored value (the last one signalled by the host or reserved).
    uint64_t stored_value() const { return m_value.load(std::memory_order_acquire); }

    VkSemaphore get_semaphore() const { return m_semaphore; }

private:
    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    VkSemaphore m_semaphore = VK_NULL_HANDLE;
    std::atomic<uint64_t> m_value { 0 };
};
