#include "core/ui/worker_threads.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/thread/job_system.h"
#include "core/thread/pfx_profiler.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_startup.h"
#include "core/ui/app_state.h"
#include "core/ui/ktim.h"
#include "core/ui/ktim_wait.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

// Made by the starting thread, which returns without waiting for the new one; the new thread deletes it.
struct spawn_record {
    UTL_thread_routine routine = nullptr;
    void* parameter = nullptr;
    bool attach_graphics = false;
};

thread_pool* s_shell_pool = nullptr; // main thread only

tunable_float s_tasks_per_frame("runloop/tasks_per_frame", tunable_setting, 15.0f);
tunable_float s_time_per_frame_usec("runloop/time_per_frame_usec", tunable_setting, 5000.0f);

uint32_t spawn_entry(void* raw)
{
    pfx_thread_init(2048);
    const std::unique_ptr<spawn_record> record(static_cast<spawn_record*>(raw));
    // Kept until the routine ends, so that the detach pairs with the attach even if the record changes meanwhile.
    std::shared_ptr<const spawn_thread_services> graphics;
    bool attached = false;
    if (record->attach_graphics) {
        graphics = UTL_services<spawn_thread_services>::get();
        attached = graphics->attach_graphics && graphics->attach_graphics();
    }
    const UTL_thread_routine routine = record->routine;
    void* const parameter = record->parameter;

    uint32_t exit_code = 0;
    try {
        exit_code = routine(parameter);
    } catch (const exce_class& alert) {
        alert_queue_for_main_thread(alert);
        exit_code = 0;
    }
    if (attached && graphics->detach_graphics)
        graphics->detach_graphics();
    return exit_code;
}

// The alert reporter's way to stop a thread for good after it queued a shutting-down alert. Only a pool worker
// parks through the pool: shutdown waits for one park signal per worker, and a signal from another thread would
// let it go on while a worker still runs. Any other thread returns, and the reporter blocks it on a semaphore of
// its own.
void park_calling_thread()
{
    if (thread_pool* pool = get_thread_pool(); pool && is_pool_worker_thread())
        pool_park_worker(pool);
}

double previous_frame_seconds() { return get_ktim().raw_frame_time(); }

// The leading integer of an option value, 0 when it has none; saturated instead of overflowing.
int64_t leading_integer(std::string_view text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), std::numeric_limits<int32_t>::max());
    return negative ? -value : value;
}

}

void UTL_spawn_thread(UTL_thread_routine routine, void* parameter, UTL_thread_handle* handle, uint32_t* thread_id,
    UTL_thread_handle* second_handle, bool attach_graphics)
{
    // The new thread's own start (its profiler buffer, the graphics it attaches) runs beside the starter's work:
    // the workers of the pool start together instead of one after the other.
    auto* record = new spawn_record { routine, parameter, attach_graphics };
    UTL_thread_handle started = nullptr;
    UTL_create_thread(&spawn_entry, record, &started, thread_id, second_handle);
    if (handle)
        *handle = started;
    // A thread that failed to start has been reported as fatal already; its record was never taken.
    if (!started)
        delete record;
}

pool_worker_counts pool_sizing(int processors, bool has_num_workers, std::string_view num_workers_value)
{
    const int64_t cpu = has_num_workers ? leading_integer(num_workers_value) + 1 : processors;
    const auto n = static_cast<int32_t>(std::clamp<int64_t>(cpu - 1, 2, 32));
    const int32_t cap = std::clamp(processors / 5, 2, 6);
    pool_worker_counts counts { 1, 1 };
    int32_t left = n - cap;
    while (left > 0) {
        ++counts.background;
        if (--left == 0)
            break;
        if (counts.realtime < cap) {
            ++counts.realtime;
            if (--left > 0) {
                ++counts.background;
                --left;
            }
        } else {
            ++counts.background;
            --left;
        }
    }
    return counts;
}

void shell_runtime_members(runtime_services& record)
{
    record.show_queued_alerts = &show_queued_alerts;
    record.is_main_thread = &is_main_thread;
    record.last_frame_seconds = &previous_frame_seconds;
}

void shell_alert_members(alert_reporter_services& record)
{
    record.shutdown = [] { app_shutdown(false); };
    record.park_worker = &park_calling_thread;
}

bool is_pool_worker_thread()
{
    // The ids are written while the pool is built, before it is published; a worker asks only after it took a
    // task, which the pool's queues hand over after that.
    const thread_pool* pool = get_thread_pool();
    if (!pool)
        return false;
    const uint32_t self = UTL_current_thread_id();
    const std::vector<uint32_t>& ids = pool->thread_ids();
    return std::find(ids.begin(), ids.end(), self) != ids.end();
}

ktim_services shell_ktim_services() { return { .advance_timer_queue = &ktim_advance_wait_queue }; }

debug_log_services shell_debug_log_services()
{
    return { .elapsed_seconds = [] { return get_ktim().real_time(); } };
}

void start_worker_threads()
{
    if (s_shell_pool)
        return;
    const int processors = get_processor_count();
    debug_log_raw_printf("CPU count        : %d\n", processors);
    const command_line_options& options = get_command_line_options();
    const pool_worker_counts counts
        = pool_sizing(processors, options.has_option("--num_workers"), options.get_value("--num_workers"));
    s_shell_pool = new thread_pool(counts.background, counts.realtime, 1, &UTL_spawn_thread);
    set_thread_pool(s_shell_pool);
    runloop_create();
}

void stop_worker_threads()
{
    if (!s_shell_pool)
        return;
    thread_pool_park_all(s_shell_pool);
    // The pool object stays allocated, and the job system keeps pointing at it: a thread that is never stopped
    // (the downloader, a pipeline stage) may still hand work to it, which then waits unrun instead of crashing.
    s_shell_pool = nullptr;
    runloop_destroy();
    alert_queues_free();
    debug_log_raw_printf("Clean exit from threads.\n");
}

thread_pool* shell_thread_pool() { return s_shell_pool; }

int32_t random_int_in_range(int32_t a, int32_t b)
{
    if (a == b)
        return a;
    std::uniform_int_distribution<int32_t> distribution(std::min(a, b), std::max(a, b));
    return distribution(thread_random_engine());
}

uint32_t app_run_runloop_slice()
{
    // A count of 0 stops the runloop; the queue itself would run one task for it.
    const auto tasks = static_cast<int32_t>(s_tasks_per_frame.get());
    if (app_ui_state() == ui_state::modal_dialog || tasks <= 0)
        return 0;
    return runloop_run_tasks(tasks, static_cast<int32_t>(s_time_per_frame_usec.get()));
}

runtime_services shell_runtime_record()
{
    runtime_services record;
    shell_runtime_members(record);
    return record;
}

alert_reporter_services shell_alert_record()
{
    alert_reporter_services record;
    shell_alert_members(record);
    return record;
}
