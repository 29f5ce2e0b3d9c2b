/*
 * Wraps the platform layer's thread, slot and sleep calls, turning some failures into a fatal
 * alert, an assertion or a log line and passing others back as error codes. The thread's name and
 * random engine are thread-local, so they need no lock. The critical section rests on a recursive
 * mutex, and its guard remembers the one section it has to leave.
 */
#include "core/thread/UTL_thread.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "platform/threads.h"

#include <algorithm>
#include <cstdio>

namespace {

// The program's own record of the calling thread's name; the system keeps only a short form.
thread_local std::string t_thread_name;

// The longest prefix of a UTF-8 text that takes at most max_units UTF-16 code units.
std::string_view utf16_prefix(std::string_view text, size_t max_units)
{
    // For "a", a four-byte emoji and "b" with max_units 3, the units go to 1, then 3, and "b"
    // would make 4, so the first five bytes are kept.
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const size_t need = length == 4 ? 2 : 1; // a character beyond the BMP takes a surrogate pair
        if (units + need > max_units)
            break;
        units += need;
        // Clamped because a text cut off inside its last character would otherwise push i past the
        // end.
        i = std::min(text.size(), i + length);
    }
    return text.substr(0, i);
}

// The per-thread engine and its two state bits: storage initialised, seeded.
thread_local std::mt19937 t_engine;
thread_local uint32_t t_engine_state = 0;

}

void UTL_create_thread(UTL_thread_routine routine, void* parameter, UTL_thread_handle* handle, uint32_t* thread_id,
    UTL_thread_handle* second_handle)
{
    int error = 0;
    uint32_t id = 0;
    platform_thread* t = platform_thread_create(routine, parameter, &id, &error);
    if (handle)
        *handle = t;
    if (thread_id)
        *thread_id = id;
    if (!t) {
        char message[64];
        std::snprintf(message, sizeof message, "err=%f", static_cast<double>(error));
        VEZARI_alert("\"CreateThread\" OS error", message, "", "", alert_fatal, __FILE__, __LINE__);
    }
    // Both variables name the same thread, and UTL_join_thread clears only the one it is given, so
    // the other copy must not be used after a join.
    if (second_handle)
        *second_handle = handle ? *handle : t;
}

void UTL_set_thread_name(std::string_view name)
{
    const std::string_view kept = utf16_prefix(name, 127);
    t_thread_name.assign(kept);
    platform_set_thread_name(kept);
}

std::string UTL_get_thread_name() { return t_thread_name; }

uint32_t UTL_join_thread(UTL_thread_handle* handle)
{
    if (!handle || !*handle)
        return 0;
    uint32_t exit_code = 0;
    int error = 0;
    // The handle is cleared even after a failed wait, so a second call returns 0 at once.
    if (!platform_thread_join(*handle, &exit_code, &error))
        debug_log_raw_printf("Wait on thread for cleanup failed with %d.\n", error);
    *handle = nullptr;
    return exit_code;
}

int UTL_set_thread_priority_above_normal(UTL_thread_handle handle)
{
    return platform_thread_raise_priority(handle);
}

int UTL_set_thread_affinity(UTL_thread_handle handle, uint64_t mask)
{
    return platform_thread_set_affinity(handle, mask);
}

uint32_t UTL_current_thread_id() { return platform_current_thread_id(); }

uint32_t UTL_tls_alloc()
{
    uint32_t index = UTL_tls_invalid;
    if (!platform_tls_alloc(&index))
        index = UTL_tls_invalid;
    UTL_ASSERT(index != UTL_tls_invalid);
    return index;
}

void* UTL_tls_get(uint32_t index) { return platform_tls_get(index); }

void UTL_tls_set(uint32_t index, void* value) { platform_tls_set(index, value); }

void sleep_ms(int ms)
{
    if (ms > 0)
        platform_sleep_ms(ms);
}

int get_processor_count() { return platform_processor_count(); }

uint32_t UTL_critical_section::enter()
{
    m_mutex.lock();
    return UTL_current_thread_id();
}

uint32_t UTL_critical_section::leave()
{
    m_mutex.unlock();
    return UTL_current_thread_id();
}

bool UTL_critical_section::try_enter() { return m_mutex.try_lock(); }

void UTL_critical_section_guard::acquire(UTL_critical_section& section)
{
    // A guard that moves to another section gives up the first before it waits for the second, so
    // it never holds both. Even for the same section its hold is dropped and retaken.
    release();
    section.enter();
    m_section = &section;
}

void UTL_critical_section_guard::release()
{
    if (m_section)
        m_section->leave();
    m_section = nullptr;
}

std::mt19937& thread_random_engine()
{
    t_engine_state |= 1u;
    // The state goes from 0 to 3 when seeding succeeds but falls back to 1 when the random device
    // throws, so bit 2u alone decides whether a call seeds.
    if (!(t_engine_state & 2u)) {
        t_engine_state |= 2u;
        try {
            std::random_device device;
            t_engine.seed(device());
        } catch (...) {
            // No random device now: try again on the next call; the engine keeps its default seed meanwhile.
            t_engine_state &= ~2u;
        }
    }
    return t_engine;
}
