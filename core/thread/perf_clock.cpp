/*
 * Scales counter ticks to microseconds in double, and gives elapsed seconds by subtracting a base
 * that the first call latches.
 */
#include "core/thread/perf_clock.h"

#include "platform/perf_counter.h"

uint64_t get_time_usec()
{
    const double usec
        = static_cast<double>(platform_perf_counter()) / static_cast<double>(platform_perf_frequency()) * 1000000.0;
    return static_cast<uint64_t>(usec);
}

double ktim_elapsed_seconds()
{
    static const uint64_t base = get_time_usec();
    return static_cast<double>(get_time_usec() - base) / 1000000.0;
}
