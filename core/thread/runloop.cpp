#include "core/thread/runloop.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/thread/pfx_profiler.h"
#include "core/thread/runtime_services.h"
#include "platform/perf_counter.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <vector>

namespace {

enum runloop_state : int32_t { never_created = 0, created = 1, destroyed = 2 };

// The runloop's queue. Only the main thread takes from it and it never blocks doing so, so unlike the pool's
// queues it needs no semaphore: a post is one short locked append.
struct runloop_queue {
    UTL_adaptive_lock lock; // guards entries
    std::deque<resume_base*> entries;
};

std::atomic<runloop_queue*> s_queue { nullptr };
std::atomic<int32_t> s_state { never_created };
std::atomic<bool> s_late_post_logged { false };
uint32_t s_warning_level = 0; // main thread only

// Destroyed queues, kept allocated for the life of the process (see the header).
std::vector<runloop_queue*>& retired_queues()
{
    static auto* queues = new std::vector<runloop_queue*>;
    return *queues;
}

tunable_float s_tasks_statistic("runloop/tasks", tunable_statistic, 0.0f);
tunable_float s_run_time_statistic("runloop/run_time", tunable_statistic, 0.0f);

constexpr char runloop_category[] = "runloop";

double last_frame_seconds()
{
    const auto services = UTL_services<runtime_services>::get();
    return services->last_frame_seconds ? services->last_frame_seconds() : 0.0;
}

// Takes the head entry. False when there was nothing to take, or when the entry taken was null (which ends the
// slice like an empty queue).
bool take_head(runloop_queue* q, resume_base*& task)
{
    std::lock_guard guard(q->lock);
    if (q->entries.empty())
        return false;
    task = q->entries.front();
    q->entries.pop_front();
    return task != nullptr;
}

size_t entry_count(runloop_queue* q)
{
    std::lock_guard guard(q->lock);
    return q->entries.size();
}

}

UTL_runloop_task::UTL_runloop_task() { resume_base::resume = &UTL_runloop_task::resume; }

void UTL_runloop_task::resume(resume_base* self)
{
    auto* task = static_cast<UTL_runloop_task*>(self);
    if (!task->m_zone)
        task->m_zone = pfx_register_named_counter(task->name(), runloop_category, 1);
    task->run(); // may delete the task
}

void runloop_create()
{
    if (s_queue.load())
        return;
    s_queue.store(new runloop_queue, std::memory_order_release);
    s_state.store(created);
}

void runloop_destroy()
{
    runloop_queue* q = s_queue.exchange(nullptr);
    if (!q)
        return;
    s_state.store(destroyed);
    // Entries still queued are dropped unrun; a post racing with this lands in the kept queue and is dropped too.
    {
        std::lock_guard guard(q->lock);
        q->entries.clear();
        q->entries.shrink_to_fit();
    }
    static std::mutex retire_lock;
    std::lock_guard guard(retire_lock);
    retired_queues().push_back(q);
}

bool runloop_exists() { return s_queue.load() != nullptr; }

void runloop_post(UTL_runloop_task* task) { runloop_post_resume(task); }

void runloop_post_resume(resume_base* task)
{
    runloop_queue* q = s_queue.load(std::memory_order_acquire);
    if (!q) {
        // Before the queue ever existed nothing would run the task: that is a fault in start-up order.
        UTL_ASSERT(s_state.load() != never_created);
        if (!s_late_post_logged.exchange(true))
            debug_log_printf(2, "RLP", "Runloop task posted after shutdown; dropped");
        return;
    }
    std::lock_guard guard(q->lock);
    q->entries.push_back(task);
}

uint32_t runloop_run_tasks(int32_t max_tasks, int32_t budget_usec)
{
    job_system_check_main_thread("runloop_run_tasks");
    if (max_tasks < 1)
        max_tasks = 1; // the backlog estimate divides by it
    runloop_queue* q = s_queue.load(std::memory_order_acquire);

    uint32_t ran = 0;
    uint32_t remaining = 0;
    if (q) {
        const double ticks_per_usec = static_cast<double>(platform_perf_frequency()) / 1000000.0;
        uint64_t t0 = platform_perf_counter();
        int32_t spent = 0;
        for (int32_t i = 0; i < max_tasks; ++i) {
            resume_base* task = nullptr;
            if (!take_head(q, task))
                break;
            task->resume(task);
            const uint64_t t1 = platform_perf_counter();
            spent += static_cast<int32_t>(static_cast<double>(t1 - t0) / ticks_per_usec);
            ++ran;
            t0 = t1;
            if (spent > budget_usec)
                break;
        }
        // What is queued now is what was posted and not yet run.
        remaining = static_cast<uint32_t>(entry_count(q));
    }

    const float estimate = static_cast<float>(
        static_cast<double>(remaining / static_cast<uint32_t>(max_tasks)) * last_frame_seconds());
    s_run_time_statistic.set(estimate);
    s_tasks_statistic.set(static_cast<float>(remaining));

    if (estimate < 1.0f)
        s_warning_level = 0;
    const auto level_now = static_cast<uint32_t>(static_cast<int32_t>(std::floor(estimate / 10.0f)));
    if (level_now > s_warning_level) {
        debug_log_printf(
            2, "RLP", "Runloop is backed up. Current task count: %u, estimated runtime: %0.3fs", remaining, estimate);
        s_warning_level = level_now;
    }
    return ran;
}

size_t runloop_entry_count()
{
    runloop_queue* q = s_queue.load(std::memory_order_acquire);
    return q ? entry_count(q) : 0;
}

uint32_t runloop_pending_count() { return static_cast<uint32_t>(runloop_entry_count()); }

float runloop_tasks_statistic() { return s_tasks_statistic.get(); }

float runloop_run_time_statistic() { return s_run_time_statistic.get(); }
