#pragma once
// hook_list<Argument>: a list of callbacks that its owner runs together, each with the list's current argument,
// and waits for. The shader modules keep their pipeline builders in one: a reload re-runs every builder with the
// group the rebuilt pipelines join.
//
// add_hook returns a handle; the hook stays registered while the handle lives, and destroying (or resetting) the
// handle removes it. A handle may outlive its list: it then removes nothing.
//
// run() calls every hook registered when it starts, in the order they were added, each in the job-batch mode it
// was added with (0 inline on the running thread, 1 on the running thread's batch queue, 2 and 3 on the pool's
// realtime queue, as core/thread/job_batch.h runs them), and returns once all have run. Hooks run without the
// list's lock, so a hook may add or remove hooks (the change counts from the next run). Any thread may add,
// remove and set the argument; run() is for one thread at a time.

#include "core/thread/job_batch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class hook_list_base {
public:
    // Keeps one hook registered; move-only.
    class hook_handle {
    public:
        hook_handle() = default;
        hook_handle(hook_handle&& other) noexcept
            : m_state(std::move(other.m_state))
            , m_id(std::exchange(other.m_id, 0))
        {
        }
        hook_handle& operator=(hook_handle&& other) noexcept
        {
            if (this != &other) {
                reset();
                m_state = std::move(other.m_state);
                m_id = std::exchange(other.m_id, 0);
            }
            return *this;
        }
        hook_handle(const hook_handle&) = delete;
        hook_handle& operator=(const hook_handle&) = delete;
        ~hook_handle() { reset(); }

        // Removes the hook (when the list still exists); the handle becomes empty.
        void reset();
        bool is_registered() const;

    private:
        friend class hook_list_base;
        struct state;
        std::weak_ptr<state> m_state;
        uint64_t m_id = 0;
    };

    hook_list_base();
    ~hook_list_base();
    hook_list_base(const hook_list_base&) = delete;
    hook_list_base& operator=(const hook_list_base&) = delete;

    size_t hook_count() const;

protected:
    struct hook {
        uint64_t id = 0;
        int32_t mode = 0;
        std::function<void(const void* argument)> call;
    };

    hook_handle add(int32_t mode, std::function<void(const void* argument)> call);
    // Runs the hooks with a pointer to the argument copy made under the lock.
    void run_with(const std::function<std::shared_ptr<const void>()>& take_argument);

    std::shared_ptr<hook_handle::state> m_state;
};

struct hook_list_base::hook_handle::state {
    mutable std::mutex lock;
    uint64_t next_id = 1; // guarded by lock
    std::vector<hook_list_base::hook> hooks; // guarded by lock
};

template <class Argument> class hook_list : public hook_list_base {
public:
    explicit hook_list(Argument argument = Argument {})
        : m_argument(std::move(argument))
    {
    }

    // Registers a hook for the job-batch mode (0 inline on the running thread).
    [[nodiscard]] hook_handle add_hook(int32_t mode, std::function<void(Argument)> function)
    {
        return add(mode, [function = std::move(function)](const void* argument) {
            function(*static_cast<const Argument*>(argument));
        });
    }

    void set_argument(Argument argument)
    {
        std::lock_guard guard(m_state->lock);
        m_argument = std::move(argument);
    }
    Argument argument() const
    {
        std::lock_guard guard(m_state->lock);
        return m_argument;
    }

    // Calls every hook with the current argument and waits until all have run.
    void run()
    {
        run_with([this] {
            // Called under the list's lock.
            return std::shared_ptr<const void>(std::make_shared<const Argument>(m_argument));
        });
    }

private:
    Argument m_argument; // guarded by m_state->lock
};
