#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_query.h"
#include "core/gfx/gfx_settings.h"

#include <cstdio>

bool gfx_logical_device::read_timing_results(gfx_gpu_timing_entry& entry)
{
    // "gfx/dump_queries" is a one-shot request: it prints the table of the next frame read, then goes back to 0.
    tunable_var& dump = gfx_get_tunables().dump_queries;
    const bool print = dump.get_float() != 0.0f;
    double seconds = 0.0;
    if (!gfx_timing_read_entry(entry, seconds, print ? stdout : nullptr))
        return false;
    if (print)
        tunable_set_float(dump, 0.0f);
    m_last_gpu_seconds = seconds;
    return true;
}
