/*
 * Numbers the command buffers of a queue, releases them in that order once they have completed,
 * and runs callbacks that wait for a number to be reached. join_in_flight raises the issued count
 * and retire_completed the committed one; run_after_issued_work parks a callback while the
 * committed count is below the issued count it saw. Usage probes build on this by giving each
 * watched queue a reference that such a callback drops. Buffer releases and callbacks run after
 * the locks are let go, because they may call back into the queue.
 */
#include "core/gfx/gfx_queue.h"

#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/thread/perf_clock.h"

#include <mutex>
#include <thread>

namespace {

uint32_t queue_capability_mask(uint32_t kind)
{
    switch (kind) {
    case gfx_queue_root:
        return gfx_work_transfer | gfx_work_graphics | gfx_work_compute;
    case gfx_queue_async_compute:
        return gfx_work_compute;
    case gfx_queue_transfer:
        return gfx_work_transfer;
    default:
        // An unknown kind gets an empty mask, so it matches no kind of work.
        return 0;
    }
}

// The continuation a usage probe hands to each queue it watches: drops the probe's reference for that queue.
struct probe_reference_drop final : resume_base {
    gfx_usage_probe* probe = nullptr;

    static void run(resume_base* self)
    {
        auto* task = static_cast<probe_reference_drop*>(self);
        gfx_usage_probe* probe = task->probe;
        // The probe pointer is copied out first because the task frees itself here. The release
        // comes last, as it may destroy the probe and run whatever awaits it.
        delete task;
        probe->release();
    }
};

}

gfx_queue::gfx_queue(uint32_t kind)
    : m_kind(kind)
    , m_capability_mask(queue_capability_mask(kind))
{
}

gfx_queue::~gfx_queue()
{
    std::deque<gfx_command_buffer*> in_flight;
    {
        std::lock_guard guard(m_in_flight_lock);
        in_flight.swap(m_in_flight);
    }
    for (gfx_command_buffer* buffer : in_flight)
        buffer->release();

    // These callbacks run whatever generation they wait for, and the committed count does not
    // move, so here running does not mean that the work has finished.
    std::vector<completion_pair> completions;
    {
        std::lock_guard guard(m_completion_lock);
        completions.swap(m_completions);
    }
    for (completion_pair& pair : completions)
        pair.continuable->complete();
}

void gfx_queue::join_in_flight(gfx_command_buffer* buffer)
{
    buffer->add_reference();
    std::lock_guard guard(m_in_flight_lock);
    // Numbering and appending share one lock so that list order equals generation order, which
    // retirement checks. The first buffer gets 1, leaving 0 to mean that nothing has been retired.
    buffer->m_generation = m_issued.fetch_add(1, std::memory_order_acq_rel) + 1;
    m_in_flight.push_back(buffer);
}

void gfx_queue::retire_completed()
{
    std::vector<gfx_command_buffer*> retired;
    uint64_t committed = 0;
    {
        std::lock_guard guard(m_in_flight_lock);
        const uint64_t start = m_committed.load(std::memory_order_acquire);
        committed = start;
        // Stops at the first buffer not completed. With 4 committed, 5 and 7 completed and 6 still
        // running, only 5 is taken and the committed count becomes 5; 7 waits for 6.
        while (!m_in_flight.empty() && m_in_flight.front()->get_state() == gfx_run_completed) {
            gfx_command_buffer* next = m_in_flight.front();
            if (next->generation() != committed + 1)
                gfx_assert_failed("next == committed + 1", __FILE__, __LINE__);
            m_in_flight.pop_front();
            retired.push_back(next);
            committed = next->generation();
        }
        uint64_t expected = start;
        // Only this function writes m_committed, and it does so under the in-flight lock, so a
        // failed exchange means that rule was broken. The new value must be published before the
        // completion lock is taken below, as run_after_issued_work relies on that order.
        if (!m_committed.compare_exchange_strong(expected, committed, std::memory_order_acq_rel))
            gfx_abort(__FILE__, __LINE__, "Queue generation changed under us, what happened?");
    }
    // The list's references go outside the lock: a last release runs the buffer's destructor, which may do
    // anything a destructor does.
    for (gfx_command_buffer* buffer : retired)
        buffer->release();

    std::vector<completion_pair> due;
    {
        std::lock_guard guard(m_completion_lock);
        // Compacts the waiting pairs in place, keeping their order. Until the first due pair is
        // found, keep equals it and a pair is moved onto itself, which leaves a unique_ptr's
        // pointer intact.
        auto keep = m_completions.begin();
        for (auto it = m_completions.begin(); it != m_completions.end(); ++it) {
            if (it->generation <= committed)
                due.push_back(std::move(*it));
            else
                *keep++ = std::move(*it);
        }
        m_completions.erase(keep, m_completions.end());
    }
    for (completion_pair& pair : due)
        pair.continuable->complete();
}

void gfx_queue::run_after_issued_work(UTL_continuation&& continuation)
{
    // A snapshot: buffers that join later do not delay the callback, but one still being recorded
    // does, since it counts as issued from join_in_flight on. With 7 issued and 5 committed, the
    // callback waits for generation 7.
    const uint64_t issued = m_issued.load(std::memory_order_acquire);
    if (m_committed.load(std::memory_order_acquire) < issued) {
        std::unique_lock guard(m_completion_lock);
        // Looked at again under the lock: a retirement that commits past the generation after this point takes
        // the completion lock later and finds the pair; one that did so before has already moved the committed
        // generation, and the pair it would have missed is not made.
        if (m_committed.load(std::memory_order_acquire) < issued) {
            // Callbacks for the same generation share one pair, so pending_completion_count counts
            // generations and not callbacks.
            for (completion_pair& pair : m_completions) {
                if (pair.generation == issued) {
                    pair.continuable->add_continuation(std::move(continuation));
                    return;
                }
            }
            completion_pair pair { issued, std::make_unique<UTL_continuable>() };
            pair.continuable->add_continuation(std::move(continuation));
            m_completions.push_back(std::move(pair));
            return;
        }
    }
    // Reached when either check finds the queue caught up; the guard's scope has ended, so the
    // callback never runs under the completion lock.
    continuation.dispatch();
}

bool gfx_queue::has_pending_work() const
{
    std::lock_guard guard(m_in_flight_lock);
    for (const gfx_command_buffer* buffer : m_in_flight) {
        // Buffers in other states do not count, so this can be false while in_flight_count is
        // above 0.
        if (buffer->get_state() == gfx_run_executing)
            return true;
    }
    return false;
}

size_t gfx_queue::in_flight_count() const
{
    std::lock_guard guard(m_in_flight_lock);
    return m_in_flight.size();
}

size_t gfx_queue::pending_completion_count() const
{
    std::lock_guard guard(m_completion_lock);
    return m_completions.size();
}

// A destructor body runs before the base destructors, so the UTL_continuable part still exists
// when complete uses it.
gfx_usage_probe_actual::~gfx_usage_probe_actual() { complete(); }

gfx_object_handle<gfx_usage_probe> gfx_create_usage_probe(
    gfx_logical_device* device, std::span<gfx_queue* const> queues)
{
    gfx_object_handle<gfx_usage_probe> probe(new gfx_usage_probe_actual(device));
    gfx_queue* device_queues[3] = {};
    // With no queues and no device there is nothing to watch, and the probe completes as soon as
    // the caller's handle goes.
    if (queues.empty() && device) {
        device_queues[0] = device->get_root_queue();
        device_queues[1] = device->get_async_compute_queue();
        device_queues[2] = device->get_transfer_queue();
        queues = device_queues;
    }
    for (gfx_queue* queue : queues) {
        if (!queue)
            continue;
        // Taken before registering, because the callback may run and drop it before
        // run_after_issued_work returns. The handle's own reference keeps the probe alive through
        // the loop even if all queues are idle.
        probe->add_reference();
        auto* drop = new probe_reference_drop;
        drop->resume = &probe_reference_drop::run;
        drop->probe = probe.get();
        queue->run_after_issued_work(UTL_continuation(drop, job_system::run_inline));
    }
    return probe;
}

bool gfx_event::wait(uint32_t timeout_ms)
{
    if (is_set())
        return true;
    const uint64_t start = get_time_usec();
    // Widened before multiplying: 5,000,000 ms is 5,000,000,000 microseconds, which does not fit
    // in 32 bits.
    const uint64_t limit = uint64_t(timeout_ms) * 1000;
    for (;;) {
        std::this_thread::yield();
        // The event is looked at once more on expiry, so one set during the last yield still
        // counts.
        if (get_time_usec() - start >= limit)
            return is_set();
        if (is_set())
            return true;
    }
}
