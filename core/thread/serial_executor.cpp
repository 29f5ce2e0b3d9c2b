/*
 * Runs posted continuations one at a time per executor: enter() dispatches at once on an idle
 * strand and queues on a busy one, and run_next() passes the strand to the oldest queued entry or
 * marks it idle. The wrapper and the timed queue's steps are heap tasks that free themselves, do
 * their work and then call run_next(). The timed queue posts its steps to its own executor, so the
 * strand alone guards its waiter list and clock.
 */
#include "core/thread/serial_executor.h"

#include <algorithm>
#include <utility>

namespace {

// Hand-overs of context 0 made while the strand moves on run here, one after another, instead of nesting: a
// strand with many inline tasks queued would otherwise grow the stack by one task per entry.
thread_local std::deque<resume_base*>* t_inline_hand_overs = nullptr;

void hand_over(UTL_continuation&& next)
{
    if (next.context() != job_system::run_inline) {
        next.dispatch();
        return;
    }
    resume_base* task = next.task();
    next = UTL_continuation();
    if (!task)
        return;
    // Non-null means a hand_over() further up this thread's stack is draining: its loop runs the
    // task once the current one has returned.
    if (t_inline_hand_overs) {
        t_inline_hand_overs->push_back(task);
        return;
    }
    // With inline tasks A, B and C queued, A's run_next() parks B here and B's parks C, so each
    // starts from the loop below at the same stack depth.
    std::deque<resume_base*> pending;
    t_inline_hand_overs = &pending;
    task->resume(task);
    while (!pending.empty()) {
        resume_base* queued = pending.front();
        pending.pop_front();
        queued->resume(queued);
    }
    // The list is a local of this call, so the pointer must not outlive it.
    t_inline_hand_overs = nullptr;
}

// The wrapper of post_continuation.
struct wrapper_task : resume_base {
    serial_executor* executor = nullptr;
    UTL_continuation wrapped;

    static void run(resume_base* self)
    {
        auto* wrapper = static_cast<wrapper_task*>(self);
        // Executor and continuation are taken out first, since the wrapper's members go with the
        // delete.
        serial_executor* executor = wrapper->executor;
        UTL_continuation work = std::move(wrapper->wrapped);
        delete wrapper;
        work.dispatch();
        executor->run_next();
    }
};

}

serial_executor* serial_executor::create()
{
    auto* executor = new serial_executor;
    executor->m_heap = true;
    return executor;
}

void serial_executor::release()
{
    // fetch_sub returns the count before the subtraction, so 1 means the last reference has just
    // gone.
    if (m_references.fetch_sub(1) == 1 && m_heap)
        delete this;
}

void serial_executor::enter(UTL_continuation&& task)
{
    std::unique_lock guard(m_lock);
    if (m_busy) {
        m_queue.push_back(std::move(task));
        return;
    }
    // Set under the same lock as the test above, so of two threads posting to an idle strand one
    // starts its task and the other queues.
    m_busy = true;
    // Taken before the task can start: the count goes from 1 to 2, so the creator may release
    // while the task still runs.
    if (m_heap)
        add_reference(); // the running task's
    // Unlocked before the dispatch because an inline task can reach run_next() inside it, and that
    // locks the same non-recursive mutex.
    guard.unlock();
    task.dispatch();
}

void serial_executor::post_continuation(UTL_continuation&& continuation)
{
    auto* wrapper = new wrapper_task;
    wrapper->resume = &wrapper_task::run;
    wrapper->executor = this;
    wrapper->wrapped = std::move(continuation);
    // The wrapper is inline, so it runs on whichever thread starts it or hands the strand on; the
    // wrapped continuation then goes to its own context.
    enter(UTL_continuation(wrapper, job_system::run_inline));
}

void serial_executor::post_task(UTL_continuation&& task) { enter(std::move(task)); }

void serial_executor::run_next()
{
    std::unique_lock guard(m_lock);
    if (!m_queue.empty()) {
        // m_busy stays true across the hand-over, so a post arriving meanwhile queues and cannot
        // start beside this task.
        UTL_continuation next = std::move(m_queue.front());
        m_queue.pop_front();
        guard.unlock();
        hand_over(std::move(next)); // the running task's reference passes to it
        return;
    }
    m_busy = false;
    const bool heap = m_heap;
    guard.unlock();
    // From here an embedded executor may already be gone (its owner sees it idle); a heap one lives on until the
    // running task's reference is dropped, after the lock has been left.
    if (heap)
        release();
}

bool serial_executor::is_busy()
{
    std::lock_guard guard(m_lock);
    return m_busy;
}

void serial_executor_awaiter::await_suspend(std::coroutine_handle<> coroutine)
{
    // The task is part of the awaiter, which lives in the suspended coroutine's frame, so posting
    // its address needs no allocation.
    task.frame = coroutine;
    executor->post_task(UTL_continuation(&task, context));
}

struct timed_wait_queue::advance_step : resume_base {
    timed_wait_queue* queue = nullptr;
    float now = 0.0f;

    static void run(resume_base* self)
    {
        auto* step = static_cast<advance_step*>(self);
        timed_wait_queue* queue = step->queue;
        queue->m_now = step->now;
        delete step;
        auto& waiters = queue->m_waiters;
        // The list is ascending, so the due waiters are a prefix: with times 1, 2, 2, 3 and now 2,
        // the first three go out and 3 stays.
        const auto first_later = std::find_if(
            waiters.begin(), waiters.end(), [now = queue->m_now](const waiter& w) { return w.time > now; });
        std::vector<waiter> due(std::make_move_iterator(waiters.begin()), std::make_move_iterator(first_later));
        waiters.erase(waiters.begin(), first_later);
        for (waiter& w : due)
            w.continuation.dispatch();
        // Last, because once the strand is idle the queue's owner may destroy it.
        queue->m_executor.run_next();
    }
};

struct timed_wait_queue::wait_step : resume_base {
    timed_wait_queue* queue = nullptr;
    float time = 0.0f;
    UTL_continuation continuation;

    static void run(resume_base* self)
    {
        auto* step = static_cast<wait_step*>(self);
        timed_wait_queue* queue = step->queue;
        const float time = step->time;
        UTL_continuation continuation = std::move(step->continuation);
        delete step;
        // A time already reached must go out here, or it would sit in the list until the next
        // advance().
        if (time <= queue->m_now) {
            continuation.dispatch();
        } else {
            // After the last waiter whose time is not later: equal times keep their arrival order.
            auto& waiters = queue->m_waiters;
            // Inserting 2 into 1, 2, 3 lands before the 3, which keeps the ascending order
            // advance_step relies on.
            const auto position = std::upper_bound(
                waiters.begin(), waiters.end(), time, [](float t, const waiter& w) { return t < w.time; });
            waiters.insert(position, waiter { time, std::move(continuation) });
        }
        queue->m_executor.run_next();
    }
};

void timed_wait_queue::advance(float now)
{
    auto* step = new advance_step;
    step->resume = &advance_step::run;
    step->queue = this;
    step->now = now;
    m_executor.post_task(UTL_continuation(step, job_system::run_inline));
}

void timed_wait_queue::wait_until(float time, UTL_continuation&& continuation)
{
    auto* step = new wait_step;
    step->resume = &wait_step::run;
    step->queue = this;
    step->time = time;
    step->continuation = std::move(continuation);
    m_executor.post_task(UTL_continuation(step, job_system::background_back));
}

void timed_wait_queue::awaiter::await_suspend(std::coroutine_handle<> coroutine)
{
    task.frame = coroutine;
    queue->wait_until(time, UTL_continuation(&task, context));
}
