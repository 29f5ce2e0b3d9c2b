#pragma once
// The shell's side of the worker threads: how many workers the process runs, the thread start that every worker
// goes through, the creation of the pool and the runloop in start-up and their end at shutdown, and the runloop
// slice of the frame callback.
//
// start_worker_threads() runs once in start-up on the main thread, after the main thread has been recorded and
// named and the alert queues exist; stop_worker_threads() once at shutdown, on the main thread. UTL_spawn_thread
// and random_int_in_range may be called from any thread.

#include "core/debug/debug_log.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/runtime_services.h"
#include "core/types/UTL_services.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/ktim.h"

#include <cstdint>
#include <functional>
#include <string_view>

class thread_pool;

// Starts a thread and returns without waiting for it to run (what the parameter points to must live as long as
// the routine uses it). On the new thread, first: the profiler's event buffer (2048 events), and with
// attach_graphics the graphics device and a 2D drawing state of its own, before the routine runs. An alert record thrown out of the routine is handed to
// the main thread's alert queue, and the thread then ends with exit code 0; the graphics are detached when the
// routine ends either way. A thread that cannot be started is a fatal alert.
void UTL_spawn_thread(UTL_thread_routine routine, void* parameter, UTL_thread_handle* handle, uint32_t* thread_id,
    UTL_thread_handle* second_handle, bool attach_graphics);

// What UTL_spawn_thread asks of the graphics layer, as one UTL_services record (core/types/UTL_services.h) that
// start-up installs once on the main thread before the workers start; tests install theirs with
// UTL_scoped_services<spawn_thread_services>. A thread that attached detaches through the record it attached
// with.
struct spawn_thread_services {
    // Attaches the current device and creates the thread's 2D drawing state; true when it attached. Empty: the
    // thread runs without graphics.
    std::function<bool()> attach_graphics {};
    // The reverse, when the routine has ended.
    std::function<void()> detach_graphics {};
};

// Pool sizing. cpu = processors, or the leading integer of "--num_workers" plus 1 when the option is given (no
// number counts as 0); n = cpu - 1 kept within 2..32; cap = processors / 5 kept within 2..6 (always from the real
// processor count). One background and one realtime worker, then n - cap more dealt in cycles of background,
// realtime (while fewer than cap) and background.
struct pool_worker_counts {
    int32_t background = 0;
    int32_t realtime = 0;
};
pool_worker_counts pool_sizing(int processors, bool has_num_workers, std::string_view num_workers_value);

// The shell's members of the records through which the layers below it call up. The program that is put together
// on the shell sets them on the records it builds and installs each record once, whole, on the main thread,
// before start-up (each program's wiring); the windowed program adds the
// graphics layer's and the window's members (core/ui/shell_hooks.h) to the same records before it installs them.
// Runtime: the queued alerts, the main thread and the previous frame's time. Alert reporter: the short shutdown
// (app_shutdown(false)) and the parking of a pool worker after a shutting-down alert. Frame timer: its wait queue.
// Log: the frame timer's real time as the clock of the line prefix.
void shell_runtime_members(runtime_services& record);
void shell_alert_members(alert_reporter_services& record);
ktim_services shell_ktim_services();
debug_log_services shell_debug_log_services();
// The runtime and alert reporter records with the shell's members alone: what a program without a device, window
// or dialog installs (and the tests of the shell set up).
runtime_services shell_runtime_record();
alert_reporter_services shell_alert_record();

// True on a worker thread of the process's pool (get_thread_pool), false on every other thread: the main thread,
// the downloader, pipeline stages, the web server. A pool worker that parks after a shutting-down alert counts
// as parked for the pool's shutdown; any other thread that parks blocks on a semaphore of its own, so that the
// pool's count of parked workers stays true.
bool is_pool_worker_thread();

// Start-up: logs "CPU count        : <P>", sizes and creates the pool (workers numbered from 1) and creates the
// runloop. The program installed the records above before start-up.
void start_worker_threads();
// Shutdown: parks every worker (never joined: the process exit ends them), forgets the pool, frees the runloop
// and the alert queues, and logs "Clean exit from threads.".
void stop_worker_threads();
// The pool start_worker_threads created; null before and after.
thread_pool* shell_thread_pool();

// A uniformly distributed integer in [a, b], both ends included, from the calling thread's engine; a when a
// equals b. Reversed bounds are taken in order ([b, a]).
int32_t random_int_in_range(int32_t a, int32_t b);

// The frame callback's slice of the runloop, after the frame has been drawn: at most "runloop/tasks_per_frame"
// tasks within "runloop/time_per_frame_usec" microseconds, skipped while a modal dialog owns the screen
// (ui_state::modal_dialog). Main thread. Returns the number of tasks run.
uint32_t app_run_runloop_slice();
