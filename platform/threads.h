#pragma once
// Operating-system threads, thread-local slots, sleeping and the processor count (POSIX stand-in).
//
// A platform_thread is the handle of one started thread, owned by whoever started it until
// platform_thread_join() frees it; a thread that is never joined keeps its handle for the life of the process,
// as an unclosed Windows thread handle would. Every function here may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>

struct platform_thread;

// The thread's routine; its result becomes the thread's exit code.
using platform_thread_routine = uint32_t (*)(void* parameter);

// Starts a thread at once with the default stack size. Returns null and stores the errno in *error when the
// thread cannot be started; *thread_id gets the new thread's id (0 on failure).
platform_thread* platform_thread_create(
    platform_thread_routine routine, void* parameter, uint32_t* thread_id, int* error);

// Waits without limit for the thread to end, frees the handle and stores the routine's result. False, with the
// errno in *error, when the wait failed; the handle is freed either way and *exit_code is then 0.
bool platform_thread_join(platform_thread* thread, uint32_t* exit_code, int* error);

// The calling thread's id: never 0, unique among the process's running threads.
uint32_t platform_current_thread_id();

// Names the calling thread for debuggers and tools. Linux keeps 15 bytes of a name; the name is cut on a UTF-8
// boundary so that no half character is left behind. The process's main thread keeps the name it has: on Linux
// its name is the process's (what ps, top and pgrep show), which stays the program's.
void platform_set_thread_name(std::string_view utf8_name);

// The calling thread's name as the operating system keeps it (at most 15 bytes).
std::string platform_get_thread_name();

// The longest prefix of text that has at most max_bytes bytes and does not end inside a UTF-8 sequence.
std::string_view platform_utf8_prefix(std::string_view text, size_t max_bytes);

// Sleeps for ms milliseconds; returns at once for 0 or a negative value.
void platform_sleep_ms(int ms);

// The number of logical processors the system has online, read once, at the first call.
int platform_processor_count();

// Placement of a started thread (stand-ins for SetThreadPriority and SetThreadAffinityMask). Each returns 0 or
// the errno; EPERM means the system does not let this process do it (an unprivileged user may not raise a
// priority), which callers treat as "keep the normal placement".
// Above normal: one nice step below the thread's current one (Linux applies a thread id's nice value to that
// thread alone).
int platform_thread_raise_priority(platform_thread* thread);
// Runs the thread only on the processors whose bits are set (bit p for processor p, 0..63).
int platform_thread_set_affinity(platform_thread* thread, uint64_t mask);
// The processors the thread may run on (bits 0..63), and its nice value; for diagnostics and tests.
int platform_thread_get_affinity(platform_thread* thread, uint64_t* mask);
int platform_thread_get_nice(platform_thread* thread, int* nice_value);
// The calling thread's affinity (the main thread has no platform_thread of its own): stores the mask it had in
// *previous (when given, bits 0..63) and then runs it only on the processors of mask. 0 or the errno.
int platform_set_current_thread_affinity(uint64_t mask, uint64_t* previous);

// Thread-local storage slots. platform_tls_alloc returns false when the system has none left.
bool platform_tls_alloc(uint32_t* index);
void* platform_tls_get(uint32_t index);
void platform_tls_set(uint32_t index, void* value);
