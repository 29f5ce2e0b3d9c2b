/*
 * Folds seconds and nanoseconds into one 64-bit count: 2 s and 5 ns give 2000000005.
 */
#include "platform/perf_counter.h"

#include <ctime>

uint64_t platform_perf_counter()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t platform_perf_frequency() { return 1000000000u; }
