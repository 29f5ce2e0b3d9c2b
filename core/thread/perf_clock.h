#pragma once
// The program's monotonic clock, read from the performance counter: what the HTTP client, the pipeline's
// stages and the frame timer measure time with. Any thread; no state but the first reading.

#include <cstdint>

// The performance counter in microseconds.
uint64_t get_time_usec();

// Seconds since the first call in the process.
double ktim_elapsed_seconds();
