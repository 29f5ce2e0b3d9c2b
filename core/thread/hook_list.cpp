/*
 * Keeps callbacks in a shared state block that handles watch through a weak pointer, so a handle
 * can tell whether the list still exists. One mutex covers adding, removing and the snapshot taken
 * for a run. The callbacks are then called from that snapshot, as nodes of a job batch built for
 * that run alone.
 */
#include "core/thread/hook_list.h"

#include <algorithm>

void hook_list_base::hook_handle::reset()
{
    std::shared_ptr<state> s = m_state.lock();
    m_state.reset();
    const uint64_t id = std::exchange(m_id, 0);
    if (!s || id == 0)
        return;
    std::function<void(const void*)> removed; // destroyed after the lock: its captures may do anything
    {
        std::lock_guard guard(s->lock);
        auto found = std::find_if(s->hooks.begin(), s->hooks.end(), [id](const hook& h) { return h.id == id; });
        if (found != s->hooks.end()) {
            removed = std::move(found->call);
            s->hooks.erase(found);
        }
    }
}

bool hook_list_base::hook_handle::is_registered() const
{
    std::shared_ptr<state> s = m_state.lock();
    if (!s || m_id == 0)
        return false;
    std::lock_guard guard(s->lock);
    return std::any_of(s->hooks.begin(), s->hooks.end(), [this](const hook& h) { return h.id == m_id; });
}

hook_list_base::hook_list_base()
    : m_state(std::make_shared<hook_handle::state>())
{
}

hook_list_base::~hook_list_base() = default;

size_t hook_list_base::hook_count() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->hooks.size();
}

hook_list_base::hook_handle hook_list_base::add(int32_t mode, std::function<void(const void* argument)> call)
{
    // Declared before the guard: if push_back throws, the guard unlocks first, and the handle's
    // destructor can then take the same mutex in reset() without deadlock.
    hook_handle handle;
    std::lock_guard guard(m_state->lock);
    handle.m_id = m_state->next_id++;
    handle.m_state = m_state;
    m_state->hooks.push_back({ handle.m_id, mode, std::move(call) });
    return handle;
}

void hook_list_base::run_with(const std::function<std::shared_ptr<const void>()>& take_argument)
{
    std::vector<hook> hooks;
    std::shared_ptr<const void> argument;
    {
        std::lock_guard guard(m_state->lock);
        // Hooks and argument are copied under one lock, so they belong to the same moment. A hook
        // removed after this is still called in this run.
        hooks = m_state->hooks;
        argument = take_argument();
    }
    if (hooks.empty())
        return;
    job_batch* batch = job_batch_create();
    for (hook& h : hooks) {
        job_batch_add(batch,
            job_batch_new_node(
                batch, [call = std::move(h.call), argument] { call(argument.get()); }, h.mode));
    }
    job_batch_run(batch);
    job_batch_destroy(batch);
}
