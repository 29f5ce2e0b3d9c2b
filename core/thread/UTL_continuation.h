#pragma once
// Waiting without blocking: continuables, continuation groups, the main thread's drain, cancel handles and the
// coroutine awaiters over them.
//
// A UTL_continuable completes once and then dispatches the continuations that waited for it; graphics objects,
// HTTP requests and command buffers derive from it. A UTL_continuation_group completes when its last reference
// goes; members hold a reference each through make_continuation and drop it by dispatching that continuation.
// Continuations are always dispatched after the continuable's lock is released, on the thread that completes it,
// by their own contexts, so a continuation may add continuations or complete other objects.
//
// Only the main thread waits, and it helps while it does: drain_until and
// UTL_drain_until_group_done_and_release run runloop tasks, show queued alerts, retire finished GPU work and run
// pool tasks until the condition holds. Every other thread expresses waiting as continuations.

#include "core/thread/job_system.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// A one-word spin lock, held for a few instructions only.
class UTL_spin_lock {
public:
    void lock();
    void unlock() { m_word.store(0, std::memory_order_release); }

private:
    std::atomic<int32_t> m_word { 0 };
};

class UTL_continuable {
public:
    UTL_continuable() = default;
    // Frees the waiters without running them.
    virtual ~UTL_continuable() = default;
    UTL_continuable(const UTL_continuable&) = delete;
    UTL_continuable& operator=(const UTL_continuable&) = delete;

    // Appends the continuation, or dispatches it before returning when already complete (context 0 runs it
    // inline). Any thread.
    void add_continuation(UTL_continuation&& continuation);
    // Marks the object done and dispatches every waiter in arrival order. Completing twice is a fatal assertion.
    void complete();
    // Not done again; continuations added from now on wait for the next complete().
    void reset();
    bool is_done() const;

private:
    std::vector<UTL_continuation> m_waiters; // in order of arrival
    mutable UTL_spin_lock m_lock;
    bool m_done_flag = false;
};

// An owning, counting handle: holds one reference of a T that offers add_reference() and drop_reference().
// Copying adds a reference; reset, release and destruction drop it.
template<typename T>
class UTL_counted_handle {
public:
    UTL_counted_handle() = default;
    // Takes over one reference the caller already holds.
    static UTL_counted_handle adopt(T* object)
    {
        UTL_counted_handle handle;
        handle.m_object = object;
        return handle;
    }
    UTL_counted_handle(const UTL_counted_handle& other)
        : m_object(other.m_object)
    {
        if (m_object)
            m_object->add_reference();
    }
    UTL_counted_handle(UTL_counted_handle&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    UTL_counted_handle& operator=(UTL_counted_handle other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~UTL_counted_handle() { reset(); }

    // Drops the reference (which may complete and free the object); the handle becomes empty.
    void reset()
    {
        if (T* object = std::exchange(m_object, nullptr))
            object->drop_reference();
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// A reference-counted group of work that completes when its last reference goes. Any thread may add references,
// drop them and add continuations; the group completes (dispatching its waiters) on the thread that drops the
// last reference, and is freed right after.
class UTL_continuation_group final : public resume_base, public UTL_continuable {
public:
    // A new group holding one reference, owned by the returned handle.
    static UTL_counted_handle<UTL_continuation_group> create();

    // Adds one reference and returns a continuation (context 0) that drops it when dispatched: hand it to a
    // member, which dispatches it when it has finished.
    UTL_continuation make_continuation();

    void add_reference();
    void drop_reference();
    int32_t reference_count() const { return m_references.load(); }

private:
    UTL_continuation_group();
    ~UTL_continuation_group() override; // completes the group

    static void member_finished(resume_base* self);

    std::atomic<int32_t> m_references { 1 };
};

using UTL_group_handle = UTL_counted_handle<UTL_continuation_group>;

// Main thread: drops the handle's reference and helps until the group has completed. Returns at once when the
// group is already complete.
void UTL_drain_until_group_done_and_release(UTL_group_handle&& group);

// Main thread: until the predicate holds, helps: retires finished GPU work on the thread's graphics device,
// shows the alerts other threads queued, runs one runloop task when there is one and otherwise one pool task.
// Realtime workers take background work meanwhile. An empty predicate is a fatal assertion.
void drain_until(const std::function<bool()>& predicate);

// A shared cancel flag. Created with one reference and not requested; request_cancel sets the flag for good.
// Its holders keep it in a member named m_cancel_handle. Any thread.
struct cancel_handle {
    std::atomic<int32_t> references { 1 };
    std::atomic<int32_t> cancel_requested { 0 };
    bool heap = true; // made by cancel_handle_create, freed by the last release

    void request_cancel() { cancel_requested.store(1); }
    bool is_cancel_requested() const { return cancel_requested.load() != 0; }
    void add_reference() { references.fetch_add(1); }
};
cancel_handle* cancel_handle_create();
// Initialises a handle inside a block the caller allocated and frees; the last release leaves it alone.
void cancel_handle_init(cancel_handle* handle);
// Drops one reference; frees a created handle at zero.
void cancel_handle_release(cancel_handle* handle);

// `co_await continuable_awaiter { context, object }`: resumes the coroutine on the context once the object has
// completed (at once when it already has).
struct continuable_awaiter {
    uint8_t context = job_system::run_inline;
    UTL_continuable* continuable = nullptr;
    UTL_coroutine_task task;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine);
    void await_resume() const noexcept { }
};

// `co_await group_awaiter { context, std::move(handle) }`: waits for the group and gives up the awaiter's own
// reference, which may complete the group and resume the coroutine at once.
struct group_awaiter {
    uint8_t context = job_system::run_inline;
    UTL_group_handle group;
    UTL_coroutine_task task;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine);
    void await_resume() const noexcept { }
};
