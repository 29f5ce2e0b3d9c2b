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
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace {

using deferred_queue_list = boost::container::small_vector<gfx_queue*, 8>;

struct deferred_destroy_task;
void run_pending(resume_base* self);

// The actions handed to the pool and not yet run. The pool's queues hold no action, only entries of the one
// runner below, which lives as long as the program: a pool that is destroyed or parked while entries are still
// queued drops nothing that needs freeing, and the actions those entries stood for stay here until a later entry
// runs them or their device ends (gfx_vk_finish_deferred_destruction). Each action is taken off the list under
// the lock by exactly one of them.
struct pending_destructions {
    std::mutex lock;
    std::condition_variable idle; // signalled when `running` drops to zero
    std::deque<deferred_destroy_task*> tasks; // in the order their probes completed
    int32_t running = 0; // actions taken off the list by a runner and not yet finished
    resume_base runner;

    pending_destructions() { runner.resume = &run_pending; }
};

pending_destructions& pending()
{
    static pending_destructions* const list = new pending_destructions; // never freed: queues may point at it
    return *list;
}

// Where the action runs once the GPU is done: a background worker while the pool runs; without a pool (tests,
// tools, or a pool already parked for shutdown, whose queues would never run it) or once its device has begun to
// shut down, on the retiring thread. Asked when the probe completes, not when it is made: the pool may have gone,
// or been parked, while the GPU finished.
bool runs_on_pool(const gfx_vk_logical_device* device)
{
    if (device && device->is_shutting_down())
        return false;
    thread_pool* pool = get_thread_pool();
    return pool && !pool->is_parked();
}

// The action as a task of the job system: the probe dispatches it inline, and it either runs there or is put on
// the pending list with one runner entry queued on the pool for it. It runs once and is freed.
struct deferred_destroy_task final : resume_base {
    gfx_vk_logical_device* device = nullptr;
    gfx_vk_destroy_action action;

    deferred_destroy_task(gfx_vk_logical_device* owner, gfx_vk_destroy_action&& destroy)
        : device(owner)
        , action(std::move(destroy))
    {
        resume = &deferred_destroy_task::choose;
    }

    static void choose(resume_base* self)
    {
        auto* task = static_cast<deferred_destroy_task*>(self);
        if (!runs_on_pool(task->device)) {
            run_and_free(task);
            return;
        }
        pending_destructions& list = pending();
        {
            std::lock_guard guard(list.lock);
            list.tasks.push_back(task);
        }
        job_dispatch(&list.runner, job_system::background_back);
    }

    static void run_and_free(deferred_destroy_task* task)
    {
        task->action();
        delete task;
    }
};

// A runner entry: runs every action waiting on the list, including those whose own entries a pool dropped.
void run_pending(resume_base*)
{
    pending_destructions& list = pending();
    std::deque<deferred_destroy_task*> taken;
    {
        std::lock_guard guard(list.lock);
        taken.swap(list.tasks);
        list.running += static_cast<int32_t>(taken.size());
    }
    for (deferred_destroy_task* task : taken)
        deferred_destroy_task::run_and_free(task);
    std::lock_guard guard(list.lock);
    list.running -= static_cast<int32_t>(taken.size());
    if (list.running == 0)
        list.idle.notify_all();
}

void register_with_probe(
    gfx_vk_logical_device* device, gfx_vk_destroy_action&& action, std::span<gfx_queue* const> queues)
{
    gfx_object_handle<gfx_usage_probe> probe = gfx_create_usage_probe(device, queues);
    auto* task = new deferred_destroy_task(device, std::move(action));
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

void gfx_vk_finish_deferred_destruction(gfx_vk_logical_device* device)
{
    pending_destructions& list = pending();
    std::deque<deferred_destroy_task*> mine;
    {
        std::unique_lock guard(list.lock);
        // A worker may be running actions right now; the device must not go before they are done.
        list.idle.wait(guard, [&list] { return list.running == 0; });
        std::erase_if(list.tasks, [&](deferred_destroy_task* task) {
            if (task->device != device)
                return false;
            mine.push_back(task);
            return true;
        });
    }
    for (deferred_destroy_task* task : mine)
        deferred_destroy_task::run_and_free(task);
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
