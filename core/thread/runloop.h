#pragma once
// The main-thread runloop: the queue of tasks that must run on the main thread (results that workers hand back,
// coroutines that resume there, reports of worker-side errors).
//
// Any thread posts; only the main thread runs it, in small slices: once per frame after drawing, within a task
// count and a time budget ("runloop/tasks_per_frame", "runloop/time_per_frame_usec", registered by the shell),
// and one task at a time while the main thread drains a continuation group. After each slice it publishes the
// backlog as the statistics "runloop/tasks" and "runloop/run_time" and warns in the log (category "RLP") when the
// backlog would take 10 s, 20 s, 30 s ... to clear; the series starts again once the backlog has fallen below
// one second.
//
// The shell creates the queue right after the thread pool and destroys it at shutdown after the pool is parked.
// Posting before the queue has ever existed is a programming error. A post after it was destroyed is dropped:
// threads that are never stopped (the downloader, pipeline stages) may still finish work then, and the queue
// object itself is kept so that such a post never touches freed memory.

#include "core/thread/job_system.h"

#include <cstddef>
#include <cstdint>

// Main-thread work as an object. run() owns the task's lifetime (the program's runloop tasks delete themselves
// at its end); name() names it for the profiler.
class UTL_runloop_task : public resume_base {
public:
    UTL_runloop_task();
    virtual ~UTL_runloop_task() = default;
    UTL_runloop_task(const UTL_runloop_task&) = delete;
    UTL_runloop_task& operator=(const UTL_runloop_task&) = delete;

    virtual void run() = 0;
    virtual const char* name() const = 0;

    static void resume(resume_base* self);

private:
    struct pfx_zone_record* m_zone = nullptr; // looked up on the first run
};

// Start-up and shutdown (main thread). Destroying drops the entries still queued without running them.
void runloop_create();
void runloop_destroy();
bool runloop_exists();

// Any thread: appends a task at the back (a null task posts a null entry, which ends the slice that meets it).
void runloop_post(UTL_runloop_task* task);
// The same for any resume_base: what job_dispatch does for context 5, and what the awaiters do for coroutines.
void runloop_post_resume(resume_base* task);

// Main thread: runs up to max_tasks tasks (at least 1; 0 and below count as 1), stopping early when the queue
// is empty, a null entry comes up, or the time spent exceeds budget_usec (measured after each task, so a task
// always runs to its end). Returns the number of tasks run.
uint32_t runloop_run_tasks(int32_t max_tasks, int32_t budget_usec);

// The number of entries queued now, read under the queue's lock (0 without a queue).
size_t runloop_entry_count();
// Tasks posted and not yet run.
uint32_t runloop_pending_count();

// The statistics of the last slice.
float runloop_tasks_statistic();
float runloop_run_time_statistic();
