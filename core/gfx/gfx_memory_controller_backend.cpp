/*
 * Works through pending allocation requests in a pool task and links that work to the controller.
 * m_scheduled is true while a task is queued or running; whoever sets it submits the task, and
 * later callers leave it at that. run serves requests one at a time, then clears the flag, submits
 * itself again or gives up with a report and an alert. m_lock guards the flags and the stopwatch
 * and must be free before calling the controller or submit_task, since both can lead back to code
 * that takes it.
 */
#include "core/gfx/gfx_memory_controller_backend.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_reports.h"
#include "core/types/translate.h"

#include <mutex>
#include <thread>

gfx_memory_controller_backend_generic::gfx_memory_controller_backend_generic()
    : m_stopwatch(std::chrono::steady_clock::now())
{
}

gfx_memory_controller_backend_generic::~gfx_memory_controller_backend_generic() = default;

// Runs under the controller's lock, so the order is controller first, then m_lock; the reverse
// order elsewhere could deadlock. Heavy pressure is only recorded. Any other level also queues the
// task, giving waiting requests another try; with none waiting, run just clears the flag again.
void gfx_memory_controller_backend_generic::set_memory_pressure(gfx_memory_pressure level)
{
    bool submit = false;
    {
        std::lock_guard lock(m_lock);
        m_heavy = level == gfx_memory_pressure_heavy;
        if (!m_heavy && !m_scheduled) {
            m_scheduled = true;
            submit = true;
        }
    }
    if (submit)
        submit_task();
}

void gfx_memory_controller_backend_generic::attach_controller(gfx_memory_controller* controller)
{
    m_controller = controller;
    if (controller) {
        // The link must come first: without a back end, update_budget would only mark the budget
        // as unknown. The update may call set_memory_pressure on this object before it returns.
        controller->set_backend(this);
        controller->update_budget();
    }
}

void gfx_memory_controller_backend_generic::update_budget()
{
    if (m_controller)
        m_controller->update_budget();
}

void gfx_memory_controller_backend_generic::update_pressure()
{
    if (m_controller)
        m_controller->update_pressure();
}

void gfx_memory_controller_backend_generic::schedule_task()
{
    {
        std::lock_guard lock(m_lock);
        if (m_scheduled)
            return;
        m_scheduled = true;
    }
    submit_task();
}

// Returns the time since the stopwatch was last reset and resets it. A served request or an empty
// queue resets it too, so the time covers only waiting without progress. The result is clamped to
// 32 bits, reached after about 71 minutes.
uint32_t gfx_memory_controller_backend_generic::take_elapsed_usec()
{
    std::lock_guard lock(m_lock);
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_stopwatch).count();
    m_stopwatch = now;
    return elapsed <= 0 ? 0 : elapsed >= int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(elapsed);
}

bool gfx_memory_controller_backend_generic::is_heavy() const
{
    std::lock_guard lock(m_lock);
    return m_heavy;
}

bool gfx_memory_controller_backend_generic::is_stalled() const
{
    std::lock_guard lock(m_lock);
    return m_stalled;
}

bool gfx_memory_controller_backend_generic::is_scheduled() const
{
    std::lock_guard lock(m_lock);
    return m_scheduled;
}

bool gfx_memory_controller_backend_generic::run()
{
    uint32_t served = 0;
    bool recheck = false;
    for (;;) {
        m_lock.lock();
        if (!has_pending_allocations()) {
            m_stopwatch = std::chrono::steady_clock::now();
            m_lock.unlock();
            recheck = true;
            break;
        }
        if (served >= requests_per_run) {
            // Serving requests is progress, heavy pressure or not: hand the worker back and carry on later.
            m_lock.unlock();
            // m_scheduled stays true across the resubmission, so a schedule_task in between does
            // not queue a second task.
            submit_task();
            break;
        }
        UTL_continuable completion;
        const bool ok = process_pending_allocation(completion);
        if (ok) {
            m_stalled = false;
            m_stopwatch = std::chrono::steady_clock::now();
            m_lock.unlock();
            completion.complete(); // the requester's continuation, without the lock
            ++served;
            // Serving a request may have changed the usage, so the level is refreshed before the
            // next one is tried. m_lock must be free here, because a level change comes back
            // through set_memory_pressure.
            update_pressure();
            std::this_thread::yield();
            continue;
        }
        m_stalled = true;
        m_lock.unlock();
        completion.complete();
        // A back end that retries its failed requests decides their end itself; otherwise only a defragmentation
        // can still make room for the request that failed.
        if (!retries_failed_requests() && !is_defragmenting()) {
            give_up();
            return false;
        }
        submit_task();
        break;
    }
    update_pressure();
    // A request may arrive after the queue was seen empty, while m_scheduled is still true; its
    // schedule_task then returns without submitting. Testing again and clearing the flag under one
    // lock keeps that request from being stranded: either it is seen here, or its own call finds
    // the flag false.
    if (recheck) {
        bool pending = false;
        {
            std::lock_guard lock(m_lock);
            pending = has_pending_allocations();
            if (!pending)
                m_scheduled = false;
        }
        if (pending)
            submit_task();
    }
    return false;
}

// Call with m_scheduled already true and m_lock free, since the path without a pool takes the lock
// to clear the flag.
void gfx_memory_controller_backend_generic::submit_task()
{
    thread_pool* pool = get_thread_pool();
    if (!pool) {
        // Before the workers exist nothing can run the task; the next schedule_task queues it.
        std::lock_guard lock(m_lock);
        m_scheduled = false;
        return;
    }
    UTL_pool_task::submit(pool, this, 0);
}

void gfx_memory_controller_backend_generic::give_up()
{
    debug_log_printf(3, "GFX", "Decided that forward progress is no longer possible");
    debug_log_flush_all();
    report_out_of_memory();
}

void gfx_memory_controller_backend_generic::report_out_of_memory()
{
    save_memory_report();
    // Flushed again because saving the report writes log lines of its own, which should be out
    // before the alert appears.
    debug_log_flush_all();
    VEZARI_alert(translate_string("Corvida has failed to allocate sufficent GPU memory."),
        translate_string("There is not enough VRAM available on your system to run with the current settings."),
        translate_string("We can not finish loading and will quit."),
        translate_string("Try running Corvida with lower rendering settings."), alert_error_exit,
        "core/gfx/gfx_memory_controller_backend", 248);
}

// Failure here is only logged, so the caller's alert still follows. The container is held by the
// local handle until the zip has been written.
void gfx_memory_controller_backend_generic::save_memory_report()
{
    if (!m_controller) {
        debug_log_printf(3, "GFX", "Could not save a memory report: no memory controller is attached");
        return;
    }
    gfx_object_handle<gfx_perf_report_container> container = m_controller->create_perf_report();
    if (!container) {
        debug_log_printf(3, "GFX", "Could not save a memory report: the memory controller made no reports");
        return;
    }
    std::string path;
    const err_code_t error = gfx_write_report_zip(container.get(), {}, path);
    if (error.failed())
        debug_log_printf(
            3, "GFX", "Could not save a memory report in %s: %s", path.c_str(), error_to_string(error).c_str());
    else
        debug_log_printf(1, "GFX", "Saved a memory report in %s", path.c_str());
}
