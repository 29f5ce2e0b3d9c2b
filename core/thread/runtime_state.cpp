/*
 * Process-wide atomics hold the main thread's id and the quit and shutdown flags. The free
 * functions store or load them, and the scoped guard copies the two flags when it is built and
 * writes them back when it ends.
 */
#include "core/thread/runtime_state.h"

#include "platform/threads.h"

#include <atomic>
#include <cstdint>

namespace {
std::atomic<uint32_t> s_main_thread_id { 0 }; // 0: not recorded yet; no thread has id 0
std::atomic<bool> s_quit_requested { false };
std::atomic<bool> s_shutting_down { false };
}

void app_record_main_thread() { s_main_thread_id.store(platform_current_thread_id()); }

bool is_main_thread()
{
    const uint32_t id = s_main_thread_id.load();
    return id != 0 && id == platform_current_thread_id();
}

void request_app_quit() { s_quit_requested.store(true); }

bool app_quit_requested() { return s_quit_requested.load(); }

bool app_shutting_down() { return s_shutting_down.load(); }

void app_set_shutting_down() { s_shutting_down.store(true); }

app_scoped_runtime_flags::app_scoped_runtime_flags()
    : m_quit_requested(s_quit_requested.load())
    , m_shutting_down(s_shutting_down.load())
{
}

app_scoped_runtime_flags::~app_scoped_runtime_flags()
{
    // The recorded main-thread id is not part of the guard and stays as it is.
    s_quit_requested.store(m_quit_requested);
    s_shutting_down.store(m_shutting_down);
}
