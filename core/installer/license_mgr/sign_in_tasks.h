#pragma once
// The task model of the account sign-in: every operation of the session is a coroutine of one of two shapes.
//
// - Awaited task (sign_in_task<T>): created suspended; it starts when another task awaits it, hands its value to
//   that task when it finishes and resumes it directly, on the thread it finished on. The awaiting task destroys
//   it (the task object lives in the awaiting frame's full expression).
// - Detached operation (UTL_detached_coroutine, core/thread/job_system.h): runs at once up to its first
//   suspension, owns and frees itself, and reports only through a context_callback or the session's delegate.
//
// A task changes thread only by awaiting job_resume_on(context), by entering the session (session_enter in
// cv_license_mgr.h), or by being resumed by what it awaited (another task, or the HTTP client's awaitable, which
// resumes on the request's completion context).
//
// The session's state changes under a session_hold only: a counted hold on the session's serial executor. While
// a task holds it no other task gets past its own entry, even while the holder is suspended on other work.
// Releasing the hold hands the strand to the next queued entry. Every task releases its hold on every path
// (the destructor does it for a hold still held).
//
// Result values are plain values; the sign-in reports failures as values, never as exceptions.

#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"
#include "core/thread/serial_executor.h"
#include "core/types/err_code.h"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <json/value.h>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// ---- Awaited task -------------------------------------------------------------------------------------------

// `T value = co_await some_task(...);` from another coroutine. T must be movable. A task that is never awaited
// never runs; its frame is freed with the object.
template <typename T> class [[nodiscard]] sign_in_task {
public:
    struct promise_type {
        std::optional<T> value;
        std::coroutine_handle<> awaiting;

        sign_in_task get_return_object() noexcept
        {
            return sign_in_task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        struct final_awaiter {
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) const noexcept
            {
                std::coroutine_handle<> next = self.promise().awaiting;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() const noexcept { }
        };
        final_awaiter final_suspend() const noexcept { return {}; }
        template <typename U> void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
        // Sign-in code reports failures as values; an exception escaping a task is a programming error.
        void unhandled_exception() const noexcept { std::terminate(); }
    };

    sign_in_task(sign_in_task&& other) noexcept
        : m_frame(std::exchange(other.m_frame, {}))
    {
    }
    sign_in_task& operator=(sign_in_task&& other) noexcept
    {
        if (this != &other) {
            if (m_frame)
                m_frame.destroy();
            m_frame = std::exchange(other.m_frame, {});
        }
        return *this;
    }
    sign_in_task(const sign_in_task&) = delete;
    sign_in_task& operator=(const sign_in_task&) = delete;
    ~sign_in_task()
    {
        if (m_frame)
            m_frame.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept
    {
        m_frame.promise().awaiting = awaiting;
        return m_frame;
    }
    T await_resume() { return std::move(*m_frame.promise().value); }

private:
    explicit sign_in_task(std::coroutine_handle<promise_type> frame)
        : m_frame(frame)
    {
    }
    std::coroutine_handle<promise_type> m_frame;
};

// ---- Counted cancel handle ------------------------------------------------------------------------------------

// A counted reference to a cancel_handle (core/thread/UTL_continuation.h): copying adds a reference, reset and
// destruction drop one. Empty until created.
class cancel_ref {
public:
    cancel_ref() = default;
    static cancel_ref create() { return cancel_ref(cancel_handle_create()); }
    // Shares a handle someone else holds (adds a reference); null gives an empty ref.
    static cancel_ref share(cancel_handle* handle)
    {
        if (handle)
            handle->add_reference();
        return cancel_ref(handle);
    }
    cancel_ref(const cancel_ref& other)
        : m_handle(other.m_handle)
    {
        if (m_handle)
            m_handle->add_reference();
    }
    cancel_ref(cancel_ref&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr))
    {
    }
    cancel_ref& operator=(cancel_ref other) noexcept
    {
        std::swap(m_handle, other.m_handle);
        return *this;
    }
    ~cancel_ref() { reset(); }

    void reset()
    {
        if (cancel_handle* handle = std::exchange(m_handle, nullptr))
            cancel_handle_release(handle);
    }
    // Requests the cancel (nothing when empty).
    void cancel() const
    {
        if (m_handle)
            m_handle->request_cancel();
    }
    // Requests the cancel and drops the reference: "cancelled and cleared".
    void cancel_and_reset()
    {
        cancel();
        reset();
    }
    bool is_cancelled() const { return m_handle && m_handle->is_cancel_requested(); }
    cancel_handle* get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    explicit cancel_ref(cancel_handle* adopted)
        : m_handle(adopted)
    {
    }
    cancel_handle* m_handle = nullptr;
};

// ---- Session hold ---------------------------------------------------------------------------------------------

// The current task's turn on the session's serial executor, with a reference that keeps the executor alive.
// Move-only. release() hands the strand on (serial_executor::run_next) and drops the reference; a hold still
// held when destroyed is released then. Pass it on by reference: the tasks a holder awaits run under its hold
// and never release it.
class session_hold {
public:
    session_hold() = default;
    // Takes over the strand the caller's coroutine was just given by the executor.
    explicit session_hold(serial_executor* executor);
    session_hold(session_hold&& other) noexcept
        : m_executor(std::exchange(other.m_executor, nullptr))
    {
    }
    session_hold& operator=(session_hold&& other) noexcept
    {
        if (this != &other) {
            release();
            m_executor = std::exchange(other.m_executor, nullptr);
        }
        return *this;
    }
    session_hold(const session_hold&) = delete;
    session_hold& operator=(const session_hold&) = delete;
    ~session_hold() { release(); }

    void release();
    bool held() const { return m_executor != nullptr; }
    explicit operator bool() const { return held(); }

private:
    serial_executor* m_executor = nullptr;
};

// ---- Callbacks bound to a context -----------------------------------------------------------------------------

// A move-only pair of an execution context and a callable. Invoking it with a value posts one task on that
// context, which calls the callable with the value and then destroys it; the callback is empty afterwards.
// Invoking an empty callback does nothing.
template <typename T> class context_callback {
public:
    context_callback() = default;
    context_callback(uint8_t context, std::function<void(T)> callable)
        : m_context(context)
        , m_callable(std::move(callable))
    {
    }
    context_callback(context_callback&&) noexcept = default;
    context_callback& operator=(context_callback&&) noexcept = default;
    context_callback(const context_callback&) = delete;
    context_callback& operator=(const context_callback&) = delete;

    explicit operator bool() const { return static_cast<bool>(m_callable); }
    uint8_t context() const { return m_context; }

    void operator()(T value)
    {
        if (!m_callable)
            return;
        auto* task = new posted_call { {}, std::move(m_callable), std::move(value) };
        m_callable = nullptr;
        task->resume = &posted_call::run;
        job_dispatch(task, m_context);
    }

private:
    struct posted_call : resume_base {
        std::function<void(T)> callable;
        T value;
        static void run(resume_base* self)
        {
            auto* call = static_cast<posted_call*>(self);
            std::function<void(T)> callable = std::move(call->callable);
            T value = std::move(call->value);
            delete call;
            callable(std::move(value));
        }
    };

    uint8_t m_context = job_system::runloop;
    std::function<void(T)> m_callable;
};

// Posts a callable on a context (a context_callback without a value).
void sign_in_post(uint8_t context, std::function<void()> callable);

// ---- Result values ----------------------------------------------------------------------------------------------

enum class cv_license_mgr_result_kind : int32_t {
    ok = 0, // the operation succeeded
    cancelled = 1, // its cancel handle was set while it ran
    failed = 2, // a file, network, HTTP or token-check step failed
    no_user = 3, // the session holds no credentials
    expired = 4, // the code expired, a refresh was refused, or refreshed tokens failed the check
    invalid = 5, // the identity service called the authorisation code invalid
};

struct cv_license_mgr_result {
    cv_license_mgr_result_kind kind = cv_license_mgr_result_kind::ok;
    std::optional<err_code_t> error;

    static cv_license_mgr_result ok() { return {}; }
    static cv_license_mgr_result make(cv_license_mgr_result_kind kind, std::optional<err_code_t> error = {})
    {
        return cv_license_mgr_result { kind, std::move(error) };
    }
    // Kinds 0 and 1 are nothing to report; 2 and up are failures.
    bool is_failure() const
    {
        return static_cast<int32_t>(kind) >= static_cast<int32_t>(cv_license_mgr_result_kind::failed);
    }
};

const char* cv_license_mgr_result_kind_name(cv_license_mgr_result_kind kind);

// The "or" values of the sign-in: exactly one alternative (std::holds_alternative says which).
using json_or_error = std::variant<Json::Value, err_code_t>; // JSON requests
using text_or_error = std::variant<std::string, err_code_t>; // the key-set cache read

// ---- Moving between threads -------------------------------------------------------------------------------------

// Awaits the task, then moves to the context (job_resume_on) and yields the task's value.
template <typename T> sign_in_task<T> resume_on(uint8_t context, sign_in_task<T> task)
{
    T value = co_await std::move(task);
    co_await job_resume_on(context);
    co_return std::move(value);
}

// A detached coroutine that awaits the task and then calls done(value) on the thread it finished on. For
// starters of detached operations and for tests that drive an awaited task from plain code.
template <typename T> UTL_detached_coroutine sign_in_run_detached(sign_in_task<T> task, std::function<void(T)> done)
{
    T value = co_await std::move(task);
    if (done)
        done(std::move(value));
}
