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
// or after the queues went idle, are destroyed at once. An action meant for the pool waits on a list of its own and
// the pool's queue holds only an entry that runs the list, so a pool destroyed or parked before it got there
// loses nothing: a later entry, or the device's shut_down at the latest, runs the action.
//
// The action captures what it destroys by value (the VkDevice and the handles) and must not touch anything else
// of its owner, which is gone by then. Memory is given back to the memory controller only after the handles bound
// to it are destroyed, inside the same action. Any thread.
//
// The common captures have their own entries below, so that every owner destroys in the same order.

#include <functional>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>
#include <volk.h>

class gfx_object;
class gfx_queue;
class gfx_vk_allocation;
class gfx_vk_logical_device;

using gfx_vk_destroy_action = std::function<void()>;

void gfx_vk_defer_destroy(
    gfx_vk_logical_device* device, gfx_vk_destroy_action action, std::span<gfx_queue* const> queues = {});

// Runs, on the calling thread, the device's actions whose probes have completed but which a pool has not run:
// those whose pool was destroyed or parked before it got to them, and those still queued on a live one (whose
// entries then find nothing left to do). Waits first for actions a worker is running at that moment. Called by
// the device's shut_down, after the queues are idle; a pool entry that runs later does nothing for this device.
void gfx_vk_finish_deferred_destruction(gfx_vk_logical_device* device);

// Gives an allocation back: to the memory controller that made it, or, for an allocation made outside any
// controller, by deleting it (which frees its memory). Null does nothing. Call it only once nothing bound to the
// memory is alive.
void gfx_vk_return_allocation(gfx_vk_allocation* allocation);

// A buffer and its memory: vkDestroyBuffer, then the allocation is given back. Either may be null.
void gfx_vk_defer_destroy_buffer(gfx_vk_logical_device* device, VkBuffer buffer, gfx_vk_allocation* allocation);
// Several buffers with their memory in one action, in the order given (a managed buffer's host pair first); pairs
// whose buffer is null are skipped whole.
void gfx_vk_defer_destroy_buffers(
    gfx_vk_logical_device* device, std::initializer_list<std::pair<VkBuffer, gfx_vk_allocation*>> buffers);
// An image: when it owns its handles, the view and then the image are destroyed; then the allocation, if any, is
// given back. An image that owns nothing and has no allocation defers nothing.
void gfx_vk_defer_destroy_image(gfx_vk_logical_device* device, bool owns, VkImage image, VkImageView view,
    gfx_vk_allocation* allocation);
// Image views (an attachment's depth view, a texture view, a framebuffer's views) and render passes; null handles
// are skipped, and nothing is deferred when every handle is null.
void gfx_vk_defer_destroy_image_views(gfx_vk_logical_device* device, std::vector<VkImageView> views,
    std::initializer_list<VkRenderPass> render_passes = {});
// An object whose last reference must outlive the work in flight (an attachment's image): released by the action,
// after which it defers its own handles. The caller hands over one reference.
void gfx_vk_defer_release(gfx_vk_logical_device* device, gfx_object* object);
