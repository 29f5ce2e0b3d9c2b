/*
 * Registers the graphics tunables and a memory-report action during static initialisation, and
 * answers questions about the command-line switches. Two constant tables drive it: the constructor
 * of the single settings object walks the tunable rows, and the switch functions index the switch
 * rows by enumerator. Tunable values live in that one object and are shared by all callers of
 * gfx_get_tunables. Switch answers are not stored here; each call asks the command-line options
 * again, so they must have been parsed by then.
 */
#include "core/gfx/gfx_settings.h"

#include "core/gfx/gfx_logical_device.h"
#include "core/types/command_line_options.h"

#include <atomic>

namespace {

// Ties a field of gfx_tunables to its registration data. A field added to gfx_tunables needs a row
// as well, or the constructor loop does not register it.
struct gfx_tunable_row {
    // A pointer to member names the field without an object, which lets the table be constexpr;
    // the constructor applies it to its own tunables.
    tunable_var gfx_tunables::*member;
    const char* name;
    int32_t kind;
    // The value is a float even for byte counts. The movement limit of 104857600 is 100 * 1024 *
    // 1024, or 25 * 2^22, which a float holds exactly.
    float default_value;
};

// Kinds: 0 statistics and plain values, 2 counters of events, 5 user settings.
constexpr gfx_tunable_row tunable_rows[] = {
    { &gfx_tunables::total_jit_pipelines, "gfx/pipelines/total_jit_pipelines", 0, 0.0f },
    { &gfx_tunables::total_pipelines, "gfx/pipelines/total_pipelines", 0, 0.0f },
    { &gfx_tunables::kill_counters, "perf/kill_counters", 5, 0.0f },
    { &gfx_tunables::num_compute_passes, "gfx/stat/num_compute_passes", 2, 0.0f },
    { &gfx_tunables::num_render_passes, "gfx/stat/num_render_passes", 2, 0.0f },
    { &gfx_tunables::disable_async_compute, "gfx/disable_async_compute", 5, 0.0f },
    { &gfx_tunables::dump_queries, "gfx/dump_queries", 5, 0.0f },
    { &gfx_tunables::agp_bytes, "gfx/managed_buffers/agp/bytes", 2, 0.0f },
    { &gfx_tunables::agp_count, "gfx/managed_buffers/agp/count", 2, 0.0f },
    { &gfx_tunables::cold_bytes, "gfx/managed_buffers/cold/bytes", 0, 0.0f },
    { &gfx_tunables::cold_count, "gfx/managed_buffers/cold/count", 0, 0.0f },
    { &gfx_tunables::managed_count, "gfx/managed_buffers/count", 0, 0.0f },
    { &gfx_tunables::device_bytes, "gfx/managed_buffers/device/bytes", 0, 0.0f },
    { &gfx_tunables::device_count, "gfx/managed_buffers/device/count", 0, 0.0f },
    { &gfx_tunables::host_bytes, "gfx/managed_buffers/host/bytes", 0, 0.0f },
    { &gfx_tunables::host_count, "gfx/managed_buffers/host/count", 0, 0.0f },
    { &gfx_tunables::hot_bytes, "gfx/managed_buffers/hot/bytes", 0, 0.0f },
    { &gfx_tunables::hot_count, "gfx/managed_buffers/hot/count", 0, 0.0f },
    { &gfx_tunables::max_movement_bytes, "gfx/managed_buffers/max_movement_bytes", 5, 104857600.0f },
    { &gfx_tunables::max_movement_count, "gfx/managed_buffers/max_movement_count", 5, 40.0f },
    { &gfx_tunables::missed_bytes, "gfx/managed_buffers/missed/bytes", 0, 0.0f },
    { &gfx_tunables::missed_count, "gfx/managed_buffers/missed/count", 0, 0.0f },
    { &gfx_tunables::paging_arena_bytes, "gfx/managed_buffers/paging_arena_bytes", 0, 0.0f },
    { &gfx_tunables::paging_enabled, "gfx/managed_buffers/paging_enabled", 0, 1.0f },
    { &gfx_tunables::warm_bytes, "gfx/managed_buffers/warm/bytes", 0, 0.0f },
    { &gfx_tunables::warm_count, "gfx/managed_buffers/warm/count", 0, 0.0f },
    { &gfx_tunables::good_minify, "textures/good_minify", 5, 1.0f },
};

// The row order must match the enumeration, because gfx_switch_lookup uses the enumerator as the
// index: validation has the value 2 and so must be the third row.
constexpr gfx_switch_info switch_rows[] = {
    { gfx_switch::force_run, "--force_run", false,
        "a start-up or driver verdict of level 2 no longer stops the program" },
    { gfx_switch::device, "--device", true, "the name of the device the back end should pick" },
    { gfx_switch::validation, "--gfx_validation", true, "validation requested; a value lists the layers to enable" },
    { gfx_switch::printf, "--gfx_printf", false, "shader printf; also asks for the validation layer" },
    { gfx_switch::no_async_compute, "--gfx_no_async_compute", false, "no async-compute queue is created" },
    { gfx_switch::frame_capture, "--gfx_frame_capture", false,
        "every image whose format can be a copy source is made readable by copies" },
    { gfx_switch::no_managed_buffers, "--gfx_no_managed_buffers", false,
        "managed buffers are made as plain static buffers" },
    { gfx_switch::agp_infinite_transfers, "--gfx_agp_infinite_transfers", false,
        "managed buffers move between host and device memory without a transfer budget" },
};

// Members are constructed before the constructor body runs, so the registry receives the addresses
// of finished records. Copying or moving this object would leave those addresses pointing at the
// old one.
struct gfx_registered_settings {
    gfx_registered_settings()
    {
        for (const gfx_tunable_row& row : tunable_rows)
            tunable_register(tunables.*row.member, row.name, row.kind, row.default_value);
        // The action looks up the current device when it is run, not when it is registered, so it
        // can be registered before a device exists and does nothing while there is none.
        debug_action_register(memory_action, "Dump GFX memory data", [] {
            if (gfx_logical_device* device = gfx_get_current_device())
                device->save_memory_report();
        });
    }
    gfx_tunables tunables;
    debug_action_node memory_action;
};

// Registered before main, like every module's tunables; the registry keeps pointers to these records for good.
gfx_registered_settings s_settings;

}

gfx_tunables& gfx_get_tunables() { return s_settings.tunables; }

// Relaxed order keeps concurrent increments from being lost but orders no other memory, so a
// counter value must not be used to signal that other data is ready.
void gfx_count(tunable_var& counter)
{
    // Any drawing thread counts; the counters hold their own float, which is only ever changed atomically.
    std::atomic_ref<float>(counter.value).fetch_add(1.0f, std::memory_order_relaxed);
}

std::span<const gfx_switch_info> gfx_switches() { return switch_rows; }

// The id is used as an index without a range check, so it must be one of the enumerators.
const gfx_switch_info& gfx_switch_lookup(gfx_switch id) { return switch_rows[static_cast<uint32_t>(id)]; }

bool gfx_switch_given(gfx_switch id) { return get_command_line_options().has_option(gfx_switch_lookup(id).name); }

std::string gfx_switch_value(gfx_switch id) { return get_command_line_options().get_value(gfx_switch_lookup(id).name); }

bool gfx_validation_requested() { return gfx_switch_given(gfx_switch::validation); }
// Looks at its own switch only. Code that decides on the validation layer has to ask this as well
// as gfx_validation_requested.
bool gfx_printf_requested() { return gfx_switch_given(gfx_switch::printf); }
std::string gfx_get_device_option() { return gfx_switch_value(gfx_switch::device); }
// The switch is a negative one, so the answer is inverted: without it on the command line, async
// compute is allowed. gfx_managed_buffers_allowed works the same way.
bool gfx_async_compute_allowed() { return !gfx_switch_given(gfx_switch::no_async_compute); }
bool gfx_frame_capture_requested() { return gfx_switch_given(gfx_switch::frame_capture); }
bool gfx_managed_buffers_allowed() { return !gfx_switch_given(gfx_switch::no_managed_buffers); }
bool gfx_agp_infinite_transfers() { return gfx_switch_given(gfx_switch::agp_infinite_transfers); }
bool gfx_force_run() { return gfx_switch_given(gfx_switch::force_run); }
