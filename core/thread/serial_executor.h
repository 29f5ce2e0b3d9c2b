#pragma once
// serial_executor: a strand. Tasks posted to one executor start in posting order and never overlap; each runs on
// its own execution context. timed_wait_queue: waiters released in time order when the frame clock is announced.
//
// A posted task holds the strand until it hands it on with run_next(): the wrapper of post_continuation does so
// as soon as the wrapped continuation has been dispatched (so a continuation with a queue context only hands its
// work over, while one with context 0 holds the strand until it returns); a ready task of post_task and a
// coroutine that entered through post() call run_next() themselves when they leave the strand.
//
// Any thread may post. A heap executor is counted (one reference at creation, one more while a task runs) and
// freed by the last release; an executor embedded in another object is not counted and lives as long as that
// object, which must outlive every task posted to it (the executor is done with itself once it is idle).

#include "core/thread/job_system.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class serial_executor;

// `co_await executor.post(context)`: the coroutine runs on the context as the strand's current task, and holds
// the strand until it calls run_next() itself.
struct serial_executor_awaiter {
    uint8_t context = job_system::run_inline;
    serial_executor* executor = nullptr;
    UTL_coroutine_task task;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine);
    void await_resume() const noexcept { }
};

class serial_executor {
public:
    // An embedded executor (in place); its count does not free it.
    serial_executor() = default;
    ~serial_executor() = default;
    serial_executor(const serial_executor&) = delete;
    serial_executor& operator=(const serial_executor&) = delete;

    // A heap executor with one reference; serial_executor_release frees it at zero.
    static serial_executor* create();
    void add_reference() { m_references.fetch_add(1); }
    void release();

    // Runs the continuation under the strand (wrapped: the strand moves on once it has been dispatched).
    void post_continuation(UTL_continuation&& continuation);
    // Posts a ready task unwrapped; it must call run_next() when it has finished.
    void post_task(UTL_continuation&& task);
    serial_executor_awaiter post(uint8_t context) { return serial_executor_awaiter { context, this, {} }; }

    // Called when the strand's current task has finished: starts the next queued one, or marks the executor idle
    // (and drops the running task's reference, which may free a heap executor).
    void run_next();

    bool is_busy();

private:
    void enter(UTL_continuation&& task);

    std::atomic<int32_t> m_references { 1 };
    std::mutex m_lock; // guards m_queue and m_busy
    std::deque<UTL_continuation> m_queue;
    bool m_busy = false;
    bool m_heap = false;
};

inline serial_executor* serial_executor_create() { return serial_executor::create(); }
inline void serial_executor_release(serial_executor* executor) { executor->release(); }

// Waiters on the frame clock. advance() announces the time (the shell's frame timer does, once per frame, with
// the elapsed run time in seconds); every waiter whose time has come is dispatched in time order, equal times in
// arrival order. Waiters are never cancelled. Every change runs as a step on the queue's own strand, so the
// waiter list needs no other lock; wait_until's step runs on a background worker, advance's on the announcing
// thread when the strand is idle. Any thread. The queue must outlive its pending steps (the program's one queue
// lives for the whole run); waiters still queued when it is destroyed are dropped unrun.
class timed_wait_queue {
public:
    timed_wait_queue() = default;
    timed_wait_queue(const timed_wait_queue&) = delete;
    timed_wait_queue& operator=(const timed_wait_queue&) = delete;

    void advance(float now);
    // Dispatches the continuation once the announced time reaches `time` (at once when it already has).
    void wait_until(float time, UTL_continuation&& continuation);

    // `co_await queue.make_awaiter(time, context)`: resumes the coroutine on the context at that time.
    struct awaiter {
        timed_wait_queue* queue = nullptr;
        float time = 0.0f;
        uint8_t context = job_system::run_inline;
        UTL_coroutine_task task;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> coroutine);
        void await_resume() const noexcept { }
    };
    awaiter make_awaiter(float time, uint8_t context) { return awaiter { this, time, context, {} }; }

    // True once every posted step has run (for orderly teardown in tests).
    bool is_idle() { return !m_executor.is_busy(); }

private:
    struct waiter {
        float time = 0.0f;
        UTL_continuation continuation;
    };
    struct advance_step;
    struct wait_step;

    serial_executor m_executor;
    std::vector<waiter> m_waiters; // ascending by time; touched only by the strand's steps
    float m_now = 0.0f; // the last time announced
};
