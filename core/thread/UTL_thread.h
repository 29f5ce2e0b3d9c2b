#pragma once
// Operating-system threads and the small wrappers the program uses instead of raw system calls: starting,
// naming and joining threads, thread-local slots, sleeping, the processor count, critical sections and a
// per-thread random engine.
//
// Every thread the program starts goes through UTL_create_thread (the shell's thread start wraps it with a
// handshake). All functions may be called from any thread.

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

struct platform_thread;

using UTL_thread_handle = platform_thread*;
using UTL_thread_routine = uint32_t (*)(void* parameter);

// Starts a thread at once with the default stack size. On return *handle and *second_handle hold the new
// handle and *thread_id its id. A thread that cannot be started is a fatal alert: the program ends there.
void UTL_create_thread(UTL_thread_routine routine, void* parameter, UTL_thread_handle* handle, uint32_t* thread_id,
    UTL_thread_handle* second_handle);

// Names the calling thread (UTF-8). The system keeps a short form (15 bytes on Linux, cut between characters);
// the program keeps up to 127 UTF-16 units of it for its own records, as UTL_get_thread_name() returns it.
void UTL_set_thread_name(std::string_view name);
std::string UTL_get_thread_name();

// Waits without limit for the thread to end, frees its handle (clearing *handle) and returns its exit code.
// A failed wait writes one line to the log and returns 0.
uint32_t UTL_join_thread(UTL_thread_handle* handle);

// Placement of a started thread: above-normal priority and an affinity mask (bit p for processor p). Each returns
// 0 or the errno; EPERM when the system does not let the process do it, which the caller may ignore.
int UTL_set_thread_priority_above_normal(UTL_thread_handle handle);
int UTL_set_thread_affinity(UTL_thread_handle handle, uint64_t mask);

// The calling thread's id (never 0).
uint32_t UTL_current_thread_id();

// Thread-local storage: a new slot index; running out of slots is a fatal assertion.
inline constexpr uint32_t UTL_tls_invalid = 0xFFFFFFFFu;
uint32_t UTL_tls_alloc();
void* UTL_tls_get(uint32_t index);
void UTL_tls_set(uint32_t index, void* value);

// Sleeps for ms milliseconds when ms is positive; returns at once otherwise.
void sleep_ms(int ms);

// The number of logical processors the system reports.
int get_processor_count();

// A critical section: a lock that the thread holding it may take again (every take needs its leave).
class UTL_critical_section {
public:
    UTL_critical_section() = default;
    UTL_critical_section(const UTL_critical_section&) = delete;
    UTL_critical_section& operator=(const UTL_critical_section&) = delete;

    // Both return the calling thread's id.
    uint32_t enter();
    uint32_t leave();
    bool try_enter();

private:
    std::recursive_mutex m_mutex;
};

// Leaves the section it holds when destroyed; holds none when built empty.
class UTL_critical_section_guard {
public:
    UTL_critical_section_guard() = default;
    explicit UTL_critical_section_guard(UTL_critical_section& section) { acquire(section); }
    UTL_critical_section_guard(const UTL_critical_section_guard&) = delete;
    UTL_critical_section_guard& operator=(const UTL_critical_section_guard&) = delete;
    ~UTL_critical_section_guard() { release(); }

    void acquire(UTL_critical_section& section);
    void release();

private:
    UTL_critical_section* m_section = nullptr; // not owned
};

// The calling thread's Mersenne-Twister engine, seeded from the system's random device on first use.
std::mt19937& thread_random_engine();
