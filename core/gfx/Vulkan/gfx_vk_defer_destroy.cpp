#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"

#include "core/debug/alert.h"
#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_queue.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_state.h"

#include <boost/container/small_vector.hpp>
#include <utility>

namespace {

using deferred_queue_list = boost::container::small_vector<gfx_queue*, 8>;

// Where the action runs once the GPU is done: a background worker while the pool runs; without a pool (tests,
// tools, or a pool already parked for shutdown, whose queues would never run it) on the retiring thread. Asked when
// the probe completes, not when it is made: the pool may have gone, or been parked, while the GPU finished.
uint8_t destroy_context()
{
    thread_pool* pool = get_thread_pool();
    if (pool && !pool->is_parked())
        return job_system::background_back;
    return job_system::run_inline;
}

// The action as a task of the job system: the probe dispatches it inline, it moves itself to the pool when there
// is one, and it runs once and is freed.
struct deferred_destroy_task final : resume_base {
    gfx_vk_destroy_action action;

    explicit deferred_destroy_task(gfx_vk_destroy_action&& destroy)
        : action(std::move(destroy))
    {
        resume = &deferred_destroy_task::choose;
    }

    static void choose(resume_base* self)
    {
        auto* task = static_cast<deferred_destroy_task*>(self);
        task->resume = &deferred_destroy_task::run;
        job_dispatch(task, destroy_context());
    }

    static void run(resume_base* self)
    {
        auto* task = static_cast<deferred_destroy_task*>(self);
        task->action();
        delete task;
    }
};

void register_with_probe(
    gfx_vk_logical_device* device, gfx_vk_destroy_action&& action, std::span<gfx_queue* const> queues)
{
    gfx_object_handle<gfx_usage_probe> probe = gfx_create_usage_probe(device, queues);
    auto* task = new deferred_destroy_task(std::move(action));
    // Dispatched at once when the probe is already done (nothing in flight on the watched queues).
    probe->add_continuation(UTL_continuation(task, job_system::run_inline));
    probe.reset();
}

// A release on a worker thread: the probe is made on the main thread, so that it is ordered with the main
// thread's submissions and retirements.
struct register_on_main_thread final : UTL_runloop_task {
    gfx_vk_logical_device* device = nullptr;
    gfx_vk_destroy_action action;
    deferred_queue_list queues;

    void run() override
    {
        register_with_probe(device, std::move(action), { queues.data(), queues.size() });
        delete this;
    }
    const char* name() const override { return "Deferred Vulkan destruction"; }
};

}

void gfx_vk_defer_destroy(
    gfx_vk_logical_device* device, gfx_vk_destroy_action action, std::span<gfx_queue* const> queues)
{
    if (!UTL_alert_queues_ready() || !runloop_exists() || is_main_thread()) {
        register_with_probe(device, std::move(action), queues);
        return;
    }
    auto* task = new register_on_main_thread;
    task->device = device;
    task->action = std::move(action);
    task->queues.assign(queues.begin(), queues.end());
    runloop_post(task);
}

void gfx_vk_return_allocation(gfx_vk_allocation* allocation)
{
    if (!allocation)
        return;
    if (gfx_vk_memory_controller* controller = allocation->controller())
        controller->free_allocation(allocation);
    else
        delete allocation;
}

void gfx_vk_defer_destroy_buffer(gfx_vk_logical_device* device, VkBuffer buffer, gfx_vk_allocation* allocation)
{
    gfx_vk_defer_destroy_buffers(device, { { buffer, allocation } });
}

void gfx_vk_defer_destroy_buffers(
    gfx_vk_logical_device* device, std::initializer_list<std::pair<VkBuffer, gfx_vk_allocation*>> buffers)
{
    std::vector<std::pair<VkBuffer, gfx_vk_allocation*>> pairs;
    for (const auto& pair : buffers) {
        if (pair.first != VK_NULL_HANDLE)
            pairs.push_back(pair);
    }
    if (pairs.empty())
        return;
    const VkDevice vk_device = device->get_device();
    gfx_vk_defer_destroy(device, [vk_device, pairs = std::move(pairs)] {
        // Each buffer before its own memory: the memory must outlive every use of what is bound to it.
        for (const auto& [buffer, allocation] : pairs) {
            vkDestroyBuffer(vk_device, buffer, g_vk_allocation_callbacks);
            gfx_vk_return_allocation(allocation);
        }
    });
}

void gfx_vk_defer_destroy_image(
    gfx_vk_logical_device* device, bool owns, VkImage image, VkImageView view, gfx_vk_allocation* allocation)
{
    if (!owns) {
        image = VK_NULL_HANDLE;
        view = VK_NULL_HANDLE;
    }
    if (image == VK_NULL_HANDLE && view == VK_NULL_HANDLE && !allocation)
        return;
    const VkDevice vk_device = device->get_device();
    gfx_vk_defer_destroy(device, [vk_device, image, view, allocation] {
        if (view != VK_NULL_HANDLE)
            vkDestroyImageView(vk_device, view, g_vk_allocation_callbacks);
        if (image != VK_NULL_HANDLE)
            vkDestroyImage(vk_device, image, g_vk_allocation_callbacks);
        gfx_vk_return_allocation(allocation);
    });
}

void gfx_vk_defer_destroy_image_views(
    gfx_vk_logical_device* device, std::vector<VkImageView> views, std::initializer_list<VkRenderPass> render_passes)
{
    std::erase(views, VkImageView(VK_NULL_HANDLE));
    std::vector<VkRenderPass> passes;
    for (VkRenderPass pass : render_passes) {
        if (pass != VK_NULL_HANDLE)
            passes.push_back(pass);
    }
    if (views.empty() && passes.empty())
        return;
    const VkDevice vk_device = device->get_device();
    gfx_vk_defer_destroy(device, [vk_device, views = std::move(views), passes = std::move(passes)] {
        for (VkImageView view : views)
            vkDestroyImageView(vk_device, view, g_vk_allocation_callbacks);
        for (VkRenderPass pass : passes)
            vkDestroyRenderPass(vk_device, pass, g_vk_allocation_callbacks);
    });
}

void gfx_vk_defer_release(gfx_vk_logical_device* device, gfx_object* object)
{
    if (!object)
        return;
    gfx_vk_defer_destroy(device, [object] { object->release(); });
}
