#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"

#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_state.h"

#include <boost/container/small_vector.hpp>
#include <utility>

namespace {

using deferred_queue_list = boost::container::small_vector<gfx_queue*, 8>;

// The action as a task of the job system: run once, then freed.
struct deferred_destroy_task final : resume_base {
    gfx_vk_destroy_action action;

    explicit deferred_destroy_task(gfx_vk_destroy_action&& destroy)
        : action(std::move(destroy))
    {
        resume = &deferred_destroy_task::run;
    }

    static void run(resume_base* self)
    {
        auto* task = static_cast<deferred_destroy_task*>(self);
        task->action();
        delete task;
    }
};

// Where the action runs once the GPU is done: a background worker while the pool runs; without a pool (tests,
// tools, or a pool already parked for shutdown, whose queues would never run it) on the retiring thread.
uint8_t destroy_context()
{
    thread_pool* pool = get_thread_pool();
    if (pool && !pool->is_parked())
        return job_system::background_back;
    return job_system::run_inline;
}

void register_with_probe(
    gfx_vk_logical_device* device, gfx_vk_destroy_action&& action, std::span<gfx_queue* const> queues)
{
    gfx_object_handle<gfx_usage_probe> probe = gfx_create_usage_probe(device, queues);
    auto* task = new deferred_destroy_task(std::move(action));
    // Dispatched at once when the probe is already done (nothing in flight on the watched queues).
    probe->add_continuation(UTL_continuation(task, destroy_context()));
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
    if (!alert_queues_ready() || !runloop_exists() || is_main_thread()) {
        register_with_probe(device, std::move(action), queues);
        return;
    }
    auto* task = new register_on_main_thread;
    task->device = device;
    task->action = std::move(action);
    task->queues.assign(queues.begin(), queues.end());
    runloop_post(task);
}
