#pragma once
// One socket of a test's client to a server on 127.0.0.1: its connection started without waiting, and waits on
// its events under a deadline, retried through signals.

#include <chrono>
#include <cstdint>

// Starts connecting the non-blocking socket fd to 127.0.0.1:port; true when it is connected or on its way.
bool loopback_connect_started(int fd, uint16_t port);

// Milliseconds left until `until`, for poll; 0 once it has passed.
int poll_ms_until(std::chrono::steady_clock::time_point until);

// The events of `events` (poll's) the socket shows now, or by `until`; 0 when none came.
short wait_for_events(int fd, short events, std::chrono::steady_clock::time_point until);
