#pragma once
// Deferred destruction of Vulkan handles: a handle whose owner lets go of it may still be used by command
// buffers the GPU has not finished, so every resource hands its handles here and they are destroyed only once all
// work submitted before the release has retired on the watched queues (the device's root, async-compute and
// transfer queues when the list is empty). The wait follows the queues' generations through a usage probe, not a
// count of frames.
//
// The probe is made on the main thread while the job system runs (a release on another thread takes one trip
// through the main-thread runloop first); before the runloop exists, or after shutdown, it is made on the calling
// thread. The action runs once the probe completes: on a background pool worker when there is a pool, otherwise
// inline on the thread that retired the last watched generation. Handles released before any work was submitted,
// or after the queues went idle, are destroyed at once.
//
// The action captures what it destroys by value (the VkDevice and the handles) and must not touch anything else
// of its owner, which is gone by then. Any thread.

#include <functional>
#include <span>

class gfx_queue;
class gfx_vk_logical_device;

using gfx_vk_destroy_action = std::function<void()>;

void gfx_vk_defer_destroy(
    gfx_vk_logical_device* device, gfx_vk_destroy_action action, std::span<gfx_queue* const> queues = {});
