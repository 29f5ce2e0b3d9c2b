#pragma once
// A counting kernel semaphore (POSIX stand-in for an unnamed Win32 semaphore).
//
// Owned by whoever created it; destroying it while a thread waits on it is not allowed. Posts and waits may come
// from any thread. Waits measure their time-out on CLOCK_MONOTONIC, so a change of the wall clock neither
// shortens nor stretches them, and a signal that interrupts a wait resumes it with the time that is left.

#include <cstdint>

struct platform_semaphore;

enum class platform_wait_result {
    signalled, // one count was taken
    timed_out, // nothing was taken
    failed, // nothing was taken; the errno is in *error
};

// A semaphore with the initial count; null, with the errno in *error, when the system refuses one.
platform_semaphore* platform_semaphore_create(uint32_t initial_count, int* error);
void platform_semaphore_destroy(platform_semaphore* semaphore);

// Adds one; 0 on success, else the errno.
int platform_semaphore_release(platform_semaphore* semaphore);

// Takes one. timeout_ms < 0 waits without limit; 0 only tries.
platform_wait_result platform_semaphore_wait(platform_semaphore* semaphore, int64_t timeout_ms, int* error);
