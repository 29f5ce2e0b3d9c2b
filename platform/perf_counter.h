#pragma once
// The high-resolution performance counter (stand-in for QueryPerformanceCounter): CLOCK_MONOTONIC in
// nanoseconds. It never goes back and ignores changes of the wall clock. Callable from any thread.

#include <cstdint>

uint64_t platform_perf_counter();
uint64_t platform_perf_frequency(); // counts per second
