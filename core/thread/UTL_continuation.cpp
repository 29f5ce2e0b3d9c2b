#include "core/thread/UTL_continuation.h"

#include "core/debug/alert.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_services.h"

#include <thread>

void UTL_spin_lock::lock()
{
    while (m_word.exchange(1, std::memory_order_acquire) != 0) {
        while (m_word.load(std::memory_order_relaxed) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

void UTL_continuable::add_continuation(UTL_continuation&& continuation)
{
    m_lock.lock();
    if (m_done_flag) {
        m_lock.unlock();
        continuation.dispatch();
        return;
    }
    m_waiters.push_back(std::move(continuation));
    m_lock.unlock();
}

void UTL_continuable::complete()
{
    m_lock.lock();
    if (m_done_flag) {
        m_lock.unlock();
        assert_failed("m_done_flag == false", __FILE__, __LINE__);
    }
    std::vector<UTL_continuation> waiters = std::move(m_waiters);
    m_waiters.clear();
    m_done_flag = true;
    m_lock.unlock();
    for (UTL_continuation& waiter : waiters)
        waiter.dispatch();
}

void UTL_continuable::reset()
{
    m_lock.lock();
    m_done_flag = false;
    m_lock.unlock();
}

bool UTL_continuable::is_done() const
{
    m_lock.lock();
    const bool done = m_done_flag;
    m_lock.unlock();
    return done;
}

UTL_continuation_group::UTL_continuation_group() { resume = &UTL_continuation_group::member_finished; }

UTL_continuation_group::~UTL_continuation_group() { complete(); }

UTL_group_handle UTL_continuation_group::create() { return UTL_group_handle::adopt(new UTL_continuation_group); }

UTL_continuation UTL_continuation_group::make_continuation()
{
    add_reference();
    return UTL_continuation(this, job_system::run_inline);
}

void UTL_continuation_group::add_reference() { m_references.fetch_add(1); }

void UTL_continuation_group::drop_reference()
{
    if (m_references.fetch_sub(1) == 1)
        delete this; // completing it on this thread
}

void UTL_continuation_group::member_finished(resume_base* self)
{
    static_cast<UTL_continuation_group*>(self)->drop_reference();
}

namespace {

// The drain's completion flag lives on the draining thread's stack: the completing thread touches the task only
// up to the exchange, and the drain returns only after it has seen that exchange.
struct done_task : resume_base {
    std::atomic<int32_t> done { 0 };
};

void mark_done(resume_base* self) { static_cast<done_task*>(self)->done.exchange(1); }

}

void UTL_drain_until_group_done_and_release(UTL_group_handle&& group)
{
    UTL_group_handle held = std::move(group);
    if (!held)
        return;
    done_task task;
    task.resume = &mark_done;
    held->add_continuation(UTL_continuation(&task, job_system::run_inline));
    held.reset();
    if (task.done.load() == 0)
        drain_until([&task] { return task.done.load() != 0; });
}

void drain_until(const std::function<bool()>& predicate)
{
    // An empty predicate can never hold: the caller would wait for ever.
    UTL_ASSERT(static_cast<bool>(predicate));
    job_system_check_main_thread("drain_until");
    if (predicate())
        return;
    thread_pool* pool = get_thread_pool();
    if (pool)
        begin_helping(pool);
    // Loaded once: only the main thread installs the record, and it is busy here.
    const auto services = UTL_services<runtime_services>::get();
    for (;;) {
        if (predicate()) {
            if (pool)
                end_helping(pool);
            return;
        }
        if (services->current_frame_device)
            if (UTL_frame_device* device = services->current_frame_device())
                device->retire_completed();
        if (services->show_queued_alerts)
            services->show_queued_alerts(true);
        bool worked = false;
        if (runloop_entry_count() != 0)
            worked = runloop_run_tasks(1, 0) != 0;
        else if (pool)
            worked = pool_run_one(pool) != 0;
        if (worked)
            continue;
        // Nothing to help with: sleep until a worker finishes a task (or for a millisecond at most, for what no
        // worker reports), instead of burning a processor the workers need.
        if (!pool) {
            std::this_thread::yield();
            continue;
        }
        pool_prepare_helper_wait(pool);
        if (predicate() || runloop_entry_count() != 0 || pool_run_one(pool) != 0) {
            pool_helper_wait(pool, 0);
            continue;
        }
        pool_helper_wait(pool, 1);
    }
}

cancel_handle* cancel_handle_create() { return new cancel_handle; }

void cancel_handle_init(cancel_handle* handle)
{
    handle->references.store(1);
    handle->cancel_requested.store(0);
    handle->heap = false;
}

void cancel_handle_release(cancel_handle* handle)
{
    if (handle && handle->references.fetch_sub(1) == 1 && handle->heap)
        delete handle;
}

void continuable_awaiter::await_suspend(std::coroutine_handle<> coroutine)
{
    task.frame = coroutine;
    // Once the continuation is in, the coroutine may run (and this awaiter end) on another thread at any moment.
    continuable->add_continuation(UTL_continuation(&task, context));
}

void group_awaiter::await_suspend(std::coroutine_handle<> coroutine)
{
    task.frame = coroutine;
    UTL_group_handle held = std::move(group);
    held->add_continuation(UTL_continuation(&task, context));
    held.reset(); // may complete the group and resume the coroutine before this returns
}
