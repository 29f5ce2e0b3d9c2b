#pragma once
// The graphics layer's settings, statistics and command-line switches, all in one table each.
//
// The tunables are registered before main (static objects of gfx_settings.cpp) and reached through
// gfx_get_tunables(); their owners read and write them as the tunables registry allows, from any thread. The
// switches are read from the process's command-line options, which start-up parses before any of these is asked.

#include "core/debug/tunables.h"

#include <cstdint>
#include <span>
#include <string>

struct gfx_tunables {
    tunable_var total_jit_pipelines; // "gfx/pipelines/total_jit_pipelines"
    tunable_var total_pipelines; // "gfx/pipelines/total_pipelines"
    tunable_var kill_counters; // "perf/kill_counters"
    tunable_var num_compute_passes; // "gfx/stat/num_compute_passes"
    tunable_var num_render_passes; // "gfx/stat/num_render_passes"
    tunable_var disable_async_compute; // "gfx/disable_async_compute"
    tunable_var dump_queries; // "gfx/dump_queries": one-shot request for the GPU timing table
    tunable_var agp_bytes; // "gfx/managed_buffers/agp/bytes"
    tunable_var agp_count;
    tunable_var cold_bytes;
    tunable_var cold_count;
    tunable_var managed_count; // "gfx/managed_buffers/count"
    tunable_var device_bytes;
    tunable_var device_count;
    tunable_var host_bytes;
    tunable_var host_count;
    tunable_var hot_bytes;
    tunable_var hot_count;
    tunable_var max_movement_bytes;
    tunable_var max_movement_count;
    tunable_var missed_bytes;
    tunable_var missed_count;
    tunable_var paging_arena_bytes;
    tunable_var paging_enabled;
    tunable_var warm_bytes;
    tunable_var warm_count;
    tunable_var good_minify; // "textures/good_minify"
};

// The registered tunables (registered before main).
gfx_tunables& gfx_get_tunables();

// Adds one to a counter tunable (the render-pass and compute-pass statistics).
void gfx_count(tunable_var& counter);

// Every command-line switch the graphics layer and its back end read.
enum class gfx_switch : uint32_t {
    force_run, // "--force_run": a start-up or driver verdict of level 2 no longer stops the program
    device, // "--device=<name>": the device the back end should pick
    validation, // "--gfx_validation[=<layers>]": validation requested, optionally with a list of layers
    printf, // "--gfx_printf": shader printf; also asks for the validation layer
    no_async_compute, // "--gfx_no_async_compute": no async-compute queue
    frame_capture, // "--gfx_frame_capture": every image that can be a copy source is made readable by copies
    no_managed_buffers, // "--gfx_no_managed_buffers": managed buffers are made as plain static buffers
    agp_infinite_transfers, // "--gfx_agp_infinite_transfers": managed buffers move without a transfer budget
};

struct gfx_switch_info {
    gfx_switch id;
    const char* name; // with its two dashes
    bool takes_value;
    const char* effect;
};

// The table of the switches, in the order of the enumeration.
std::span<const gfx_switch_info> gfx_switches();
const gfx_switch_info& gfx_switch_lookup(gfx_switch id);
bool gfx_switch_given(gfx_switch id);
std::string gfx_switch_value(gfx_switch id); // empty when absent or without a value

bool gfx_validation_requested();
bool gfx_printf_requested();
std::string gfx_get_device_option();
bool gfx_async_compute_allowed();
bool gfx_frame_capture_requested();
bool gfx_managed_buffers_allowed();
bool gfx_agp_infinite_transfers();
bool gfx_force_run();
