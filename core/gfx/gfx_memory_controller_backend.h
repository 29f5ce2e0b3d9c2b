#pragma once
// The device-neutral part of the memory back end. It keeps the pressure flag, runs a pool task that serves the
// allocation requests the back end queued while memory was short, ends the program with an out-of-video-memory
// alert when no request can make progress any more, and writes memory reports on demand. The Vulkan memory
// controller derives from it and supplies budget, usage, pools and the allocation queue.
//
// Giving up: the task gives up only after a try to serve a request has failed while no defragmentation runs and
// the back end does not keep failed requests for further tries. A back end that does (retries_failed_requests)
// ends the program itself when a request's last try fails; until then the task simply tries again. A run that has
// served its share of requests hands the thread back and queues itself again, whatever the pressure: requests that
// are being served are progress.
//
// Threads: the back end's lock guards its three flags and the stopwatch. It is never held across logging, report
// writing, the alert, a requester's continuation, or a call into the controller. Only one run of the task exists
// at a time (the scheduled flag).

#include "core/gfx/gfx_memory_controller.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"

#include <chrono>
#include <cstdint>
#include <string>

class gfx_memory_controller_backend_generic : public gfx_memory_controller_backend, public UTL_pool_task {
public:
    // The most requests one run of the task serves before it yields its worker and queues itself again.
    static constexpr uint32_t requests_per_run = 50;

    gfx_memory_controller_backend_generic();
    ~gfx_memory_controller_backend_generic() override;

    // Level 3 sets the heavy flag; any other level clears it and schedules the task, so that requests queued
    // during heavy pressure are served. Called under the controller's lock.
    void set_memory_pressure(gfx_memory_pressure level) override;

    // True while allocation requests wait in the back end's queue. Called under the back end's lock.
    virtual bool has_pending_allocations() = 0;
    // Tries to serve the first waiting request. On success adds to completion the continuation that hands the
    // allocation to its requester and answers true; answers false when it could not allocate. Called under the
    // back end's lock; the continuation runs after the lock is released.
    virtual bool process_pending_allocation(UTL_continuable& completion) = 0;
    // Whether the back end's defragmentation runs (it may free room for a request that failed).
    virtual bool is_defragmenting() { return false; }
    // Whether a request whose try failed stays queued for more tries, the back end ending the program itself once
    // the request has run out of them. The task then tries again instead of giving up, defragmentation or not.
    virtual bool retries_failed_requests() const { return false; }
    // Writes the controller's reports into a zip in the diagnostic-reports folder and logs where, or logs why it
    // could not. Reached through the device and the debug action "Dump GFX memory data". Any thread.
    virtual void save_memory_report();

    // Links the controller and this back end both ways, then updates the budget (the first thresholds and level).
    void attach_controller(gfx_memory_controller* controller);
    gfx_memory_controller* controller() const { return m_controller; }

    // Forwarded to the controller; nothing while none is attached.
    void update_budget();
    void update_pressure();

    // Queues the task unless it is scheduled already.
    void schedule_task();
    // Microseconds since the previous call or since the stopwatch was last restarted; restarts it.
    uint32_t take_elapsed_usec();

    // Snapshots of the flags, for the back end's own decisions and for tests.
    bool is_heavy() const;
    bool is_stalled() const;
    bool is_scheduled() const;

    // The pool task: serves up to requests_per_run requests, then requeues itself, clears the scheduled flag
    // when nothing is pending, or gives up. Never deleted by the pool.
    bool run() override;
    const char* name() const override { return "gfx_memory_controller_backend"; }

protected:
    // Where the task is queued; the process-wide pool unless a back end chooses another (its own tests run it
    // inline). Called without the back end's lock.
    virtual void submit_task();
    // The end of the program when no request can make progress: a memory report, the logs flushed, and the
    // out-of-video-memory alert (type 4). Called without the back end's lock.
    virtual void report_out_of_memory();

private:
    void give_up();

    gfx_memory_controller* m_controller = nullptr; // not owned
    mutable gfx_spin_lock m_lock;
    bool m_heavy = false;
    bool m_stalled = false;
    bool m_scheduled = false;
    std::chrono::steady_clock::time_point m_stopwatch;
};
