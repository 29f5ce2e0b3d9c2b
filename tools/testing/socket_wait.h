#pragma once
// Waits on one socket of a test's client under a deadline, retried through signals.

#include <chrono>

// Milliseconds left until `until`, for poll; 0 once it has passed.
int poll_ms_until(std::chrono::steady_clock::time_point until);

// The events of `events` (poll's) the socket shows now, or by `until`; 0 when none came.
short wait_for_events(int fd, short events, std::chrono::steady_clock::time_point until);
