#include "core/thread/job_system.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/processor_info.h"
#include "core/debug/tunables.h"
#include "core/thread/pfx_profiler.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_services.h"
#include "core/types/str_utils.h"

#include <algorithm>
#include <cerrno>

namespace {

std::atomic<thread_pool*> s_pool { nullptr };

// Named for the inspection tools, beside the runloop's figures: the time the main thread waits for the workers,
// and the time threads spend waiting to meet. The job system measures neither, so both stay at 0.
tunable_float s_wait_workers_time("time/wait_workers", tunable_setting, 0.0f);
tunable_float s_thread_sync_wait_time("time/thread_sync_wait", tunable_time, 0.0f);

// A refused priority is a property of the machine, not news: say it once per run.
std::atomic<bool> s_priority_refusal_logged { false };

// The category texts are compared by address in the zone registry: one object each.
constexpr char pool_category[] = "pool";

// Wakes a realtime worker so that it re-reads the helping flag.
resume_base s_wake_task { [](resume_base*) {} };

struct worker_start {
    thread_pool* pool = nullptr;
    int32_t index = 0;
    bool realtime = false;
};

void park_task_resume(resume_base* self) { pool_park_worker(static_cast<thread_pool*>(self)); }

void spawn_plain(UTL_thread_routine routine, void* parameter, UTL_thread_handle* handle, uint32_t* thread_id,
    UTL_thread_handle* second_handle, bool /*attach_graphics*/)
{
    UTL_create_thread(routine, parameter, handle, thread_id, second_handle);
}

void push_one(task_queue* q, resume_base* task, bool front)
{
    if (front)
        task_queue_push(q, &task, 1, true);
    else
        task_queue_push_back(q, task);
}

thread_pool* pool_for_dispatch()
{
    thread_pool* pool = s_pool.load(std::memory_order_acquire);
    // Pool work before the shell has created the pool would wait for ever unseen.
    UTL_ASSERT(pool != nullptr);
    return pool;
}

void place_realtime_worker(UTL_thread_handle thread, uint64_t affinity_mask, int32_t index)
{
    const int rc = UTL_set_thread_priority_above_normal(thread);
    if (rc == EPERM) {
        if (!s_priority_refusal_logged.exchange(true))
            debug_log_printf(1, "SYS", "Realtime pool workers keep normal priority: the system does not permit raising it");
    } else if (rc != 0) {
        debug_log_printf(2, "SYS", "Cannot raise the priority of realtime pool worker %d (error %d)", index, rc);
    }
    if (affinity_mask != 0) {
        const int affinity_rc = UTL_set_thread_affinity(thread, affinity_mask);
        if (affinity_rc != 0)
            debug_log_printf(2, "SYS", "Cannot pin realtime pool worker %d to the L3 processors (error %d)", index,
                affinity_rc);
    }
}

}

UTL_continuation::UTL_continuation(resume_base* task, uint8_t context)
    : m_word(reinterpret_cast<uint64_t>(task) | context)
{
    // Both are programming errors that would otherwise lose the task or run it on a wrong context.
    UTL_ASSERT((reinterpret_cast<uint64_t>(task) & context_mask) == 0);
    UTL_ASSERT(context < job_system::context_count);
}

void UTL_continuation::dispatch()
{
    const uint64_t word = m_word;
    m_word = 0;
    job_dispatch(reinterpret_cast<resume_base*>(word & ~context_mask), static_cast<uint8_t>(word & context_mask));
}

void job_dispatch(resume_base* task, uint8_t context)
{
    switch (context) {
    case job_system::run_inline:
        if (task)
            task->resume(task);
        return;
    case job_system::background_back:
        push_one(pool_for_dispatch()->background(), task, false);
        return;
    case job_system::background_front:
        push_one(pool_for_dispatch()->background(), task, true);
        return;
    case job_system::realtime_back:
        push_one(pool_for_dispatch()->realtime(), task, false);
        return;
    case job_system::realtime_front:
        push_one(pool_for_dispatch()->realtime(), task, true);
        return;
    case job_system::runloop:
        runloop_post_resume(task);
        return;
    default:
        // A task handed to no context would leave whoever waits for it waiting for ever.
        assert_failed("context < job_system::context_count", __FILE__, __LINE__);
    }
}

thread_pool::thread_pool(int32_t background_count, int32_t realtime_count, int32_t first_index, UTL_thread_spawner spawn)
    : m_background_count(std::max(background_count, 0))
    , m_realtime_count(std::max(realtime_count, 0))
{
    resume = &park_task_resume;
    m_background = task_queue_create();
    m_realtime = task_queue_create();
    light_semaphore_create(&m_release, 0, "release");
    light_semaphore_create(&m_parked, 0, "parked");
    light_semaphore_create(&m_helper_wake, 0, "helper wake");

    const size_t n = static_cast<size_t>(worker_count());
    m_threads.resize(n, nullptr);
    m_thread_handles2.resize(n, nullptr);
    m_thread_ids.resize(n, 0);
    if (!spawn)
        spawn = &spawn_plain;
    for (size_t i = 0; i < n; ++i) {
        auto* start = new worker_start { this, first_index + static_cast<int32_t>(i),
            static_cast<int32_t>(i) >= m_background_count };
        // Every worker may create graphics objects: the shell attaches it to the device.
        spawn(&pool_worker_main, start, &m_threads[i], &m_thread_ids[i], &m_thread_handles2[i], true);
    }
    const uint64_t mask = get_l3_affinity_mask();
    for (size_t i = static_cast<size_t>(m_background_count); i < n; ++i)
        if (m_threads[i])
            place_realtime_worker(m_threads[i], mask, first_index + static_cast<int32_t>(i));
}

thread_pool::~thread_pool()
{
    if (!m_parked_all.load())
        thread_pool_park_all(this);
    m_exiting.store(true);
    for (size_t i = 0; i < m_threads.size(); ++i)
        light_semaphore_post(m_release);
    for (size_t i = 0; i < m_threads.size(); ++i) {
        UTL_join_thread(&m_threads[i]);
        m_thread_handles2[i] = nullptr;
    }
    thread_pool* self = this;
    s_pool.compare_exchange_strong(self, nullptr);
    task_queue_destroy(m_background);
    task_queue_destroy(m_realtime);
    light_semaphore_destroy(m_release);
    light_semaphore_destroy(m_parked);
    light_semaphore_destroy(m_helper_wake);
}

thread_pool* get_thread_pool() { return s_pool.load(std::memory_order_acquire); }

void set_thread_pool(thread_pool* pool) { s_pool.store(pool, std::memory_order_release); }

uint32_t pool_worker_main(void* start_record)
{
    auto* start = static_cast<worker_start*>(start_record);
    thread_pool* const pool = start->pool;
    const bool realtime = start->realtime;
    const int32_t index = start->index;
    delete start;
    UTL_set_thread_name(string_printf("Pool worker (%s - %d)", realtime ? "realtime" : "background", index));

    for (;;) {
        resume_base* task = nullptr;
        if (!realtime) {
            task = task_queue_pop(pool->m_background, light_semaphore_infinite);
        } else if (pool->m_helping.load() == 0) {
            // Sleeps until realtime work arrives; begin_helping queues a wake task for each realtime worker.
            task = task_queue_pop(pool->m_realtime, light_semaphore_infinite);
        } else {
            // While the main thread helps, background work is taken too. Realtime work comes first; with
            // neither queued the worker sleeps on its own queue for a moment and looks again, so that it
            // notices both the end of the helping and background work that arrives meanwhile.
            task = task_queue_pop(pool->m_realtime, 0);
            if (!task)
                task = task_queue_pop(pool->m_background, 0);
            if (!task)
                task = task_queue_pop(pool->m_realtime, 1);
        }
        if (!task)
            continue;
        task->resume(task);
        if (task == static_cast<resume_base*>(pool) && pool->m_exiting.load())
            return 0;
        if (pool->m_helping.load(std::memory_order_relaxed) != 0)
            pool_wake_helper(pool);
    }
}

void pool_park_worker(thread_pool* pool)
{
    light_semaphore_post(pool->m_parked);
    light_semaphore_wait(pool->m_release, light_semaphore_infinite);
}

void thread_pool_park_all(thread_pool* pool)
{
    const size_t n = static_cast<size_t>(pool->worker_count());
    if (n > 0) {
        // More parking tasks than either queue's workers need; the surplus stays queued and is never run.
        const std::vector<resume_base*> parking(n, pool);
        task_queue_push(pool->m_background, parking.data(), n, true);
        task_queue_push(pool->m_realtime, parking.data(), n, true);
    }
    for (size_t i = 0; i < n; ++i)
        light_semaphore_wait(pool->m_parked, light_semaphore_infinite);
    pool->m_parked_all.store(true);
}

void begin_helping(thread_pool* pool)
{
    pool->m_helping.store(1);
    const size_t n = static_cast<size_t>(pool->m_realtime_count);
    if (n > 0) {
        const std::vector<resume_base*> wake(n, &s_wake_task);
        task_queue_push(pool->m_realtime, wake.data(), n, true);
    }
}

void end_helping(thread_pool* pool) { pool->m_helping.store(0); }

void pool_prepare_helper_wait(thread_pool* pool) { pool->m_helper_sleeping.store(1); }

void pool_helper_wait(thread_pool* pool, int32_t timeout_ms)
{
    if (pool->m_helper_sleeping.load() != 0)
        light_semaphore_wait(pool->m_helper_wake, timeout_ms);
    // A post that raced with the time-out stays banked and ends the next sleep at once: one extra look, no loss.
    pool->m_helper_sleeping.store(0);
}

void pool_wake_helper(thread_pool* pool)
{
    if (pool->m_helper_sleeping.load() != 0 && pool->m_helper_sleeping.exchange(0) != 0)
        light_semaphore_post(pool->m_helper_wake);
}

int pool_run_one(thread_pool* pool)
{
    // The parking tasks left over after shutdown must never block the main thread.
    if (pool->is_parked())
        return 0;
    for (task_queue* q : { pool->realtime(), pool->background() }) {
        if (resume_base* task = task_queue_pop(q, 0)) {
            task->resume(task);
            return 1;
        }
    }
    return 0;
}

UTL_pool_task::UTL_pool_task() { resume_base::resume = &UTL_pool_task::resume; }

void UTL_pool_task::submit(thread_pool* pool, UTL_pool_task* task, int32_t placement)
{
    UTL_ASSERT(pool != nullptr);
    resume_base* entry = task; // a null task queues a null entry
    switch (placement) {
    case 0:
        push_one(pool->background(), entry, false);
        break;
    case 1:
        push_one(pool->background(), entry, true);
        break;
    case 3:
        push_one(pool->realtime(), entry, true);
        break;
    default:
        push_one(pool->realtime(), entry, false);
        break;
    }
}

void UTL_pool_task::resume(resume_base* self)
{
    auto* task = static_cast<UTL_pool_task*>(self);
    if (!task->m_zone)
        task->m_zone = pfx_register_named_counter(task->name(), pool_category, 1);
    const uint8_t flag = task->profiler_flag() ? 6 : 2;
    const char* name = task->name();
    pfx_event* begin = pfx_record_event(pfx_kind_begin, flag, name, task);
    const bool delete_after = task->run();
    // From here the task may be gone (run() may have handed it on): only its address is recorded.
    if (begin)
        begin->object = pfx_record_event(pfx_kind_end, flag, name, task);
    if (delete_after)
        delete task;
}

void job_post_awaiter::await_suspend(std::coroutine_handle<> coroutine) { job_post_coroutine(*this, coroutine); }

void job_post_coroutine(job_post_awaiter& awaiter, std::coroutine_handle<> coroutine)
{
    awaiter.task.frame = coroutine;
    resume_base* task = &awaiter.task;
    switch (awaiter.context) {
    case job_system::runloop:
        runloop_post_resume(task);
        return;
    case job_system::background_front:
        push_one(pool_for_dispatch()->background(), task, true);
        return;
    case job_system::run_inline:
    case job_system::background_back:
    case job_system::realtime_back:
    case job_system::realtime_front:
        push_one(pool_for_dispatch()->background(), task, false);
        return;
    default:
        assert_failed("awaiter.context < job_system::context_count", __FILE__, __LINE__);
    }
}

void job_system_check_main_thread([[maybe_unused]] const char* entry_point)
{
#if CORVIDA_THREAD_CHECKS
    const auto services = UTL_services<runtime_services>::get();
    if (services->is_main_thread && !services->is_main_thread())
        fatal_printf("is_main_thread()", __FILE__, __LINE__, "%s called off the main thread", entry_point);
#endif
}
