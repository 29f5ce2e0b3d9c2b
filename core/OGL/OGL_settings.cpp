/*
 * Fills the tunables registry with the module's render settings and statistics, and holds the
 * small constant tables that go with them. During static initialisation the constructor of one
 * file-level object walks a table of rows and registers a record for each, then registers the
 * glyph-texture figure with a setter of its own. The accessors return references into that object,
 * so they may be used only once it has been constructed. The pool classes and vertex layouts are
 * compile-time constants and do not depend on it.
 */
#include "core/OGL/OGL_settings.h"

#include "core/types/UTL_services.h"
#include "core/types/cmd_line_services.h"

#include <atomic>
#include <cmath>
#include <vector>

namespace {

// The member pointer names a field without needing an object, which lets the table be constexpr;
// the constructor of ogl_registered_settings later applies it to its own settings record.
struct render_setting_row {
    tunable_var OGL_render_settings::*member;
    const char* name;
    int32_t kind;
    float initial;
};

// Only fields with a row here get registered, so a new field in OGL_render_settings needs a row
// too. The initial values are repeated in the header's comments and must be kept in step by hand.
constexpr render_setting_row render_setting_rows[] = {
    { &OGL_render_settings::shadow_extra_near, "shadow/extra_near", tunable_setting, 0.0f },
    { &OGL_render_settings::shadow_csm_pad_near_const, "shadow/csm/pad_near_const", tunable_setting, 100.0f },
    { &OGL_render_settings::shadow_csm_pad_near_ratio, "shadow/csm/pad_near_ratio", tunable_setting, 1.0f },
    { &OGL_render_settings::perf_kill_clip, "perf/kill_clip", tunable_setting, 0.0f },
    { &OGL_render_settings::exposure_speed_down, "exposure/speed_down", tunable_setting, 5.0f },
    { &OGL_render_settings::exposure_speed_up, "exposure/speed_up", tunable_setting, 3.0f },
    { &OGL_render_settings::cube_map_extra_samples, "cube_map/extra samples", tunable_setting, 1.0f },
    { &OGL_render_settings::ibl_cos_floors_nts, "ibl/cos/floors_nts", tunable_setting, 0.02f },
    { &OGL_render_settings::ibl_ggx_floors_nts, "ibl/ggx/floors_nts", tunable_setting, 0.005f },
    { &OGL_render_settings::tone_map_filter_nan, "tone_map/filter_nan", tunable_setting, 1.0f },
    { &OGL_render_settings::ibl_filter_mip_limit, "ibl/filter_mip_limit", tunable_setting, 6.0f },
    { &OGL_render_settings::ibl_filter_specular, "ibl/filter_specular", tunable_setting, 1.0f },
    { &OGL_render_settings::vbo_stream_use_mbr, "vbo_stream/use_mbr", tunable_setting, 0.0f },
    { &OGL_render_settings::kdl_always_use_vram, "kdl/always_use_vram", tunable_setting, 0.0f },
    { &OGL_render_settings::kdl_num_draw, "kdl/num_kdl_draw", tunable_per_frame, 0.0f },
    { &OGL_render_settings::kdl_num_inst, "kdl/num_kdl_inst", tunable_per_frame, 0.0f },
    { &OGL_render_settings::kdl_num_vert, "kdl/num_kdl_vert", tunable_per_frame, 0.0f },
    { &OGL_render_settings::mempool_arena, "test/mempool/arena", tunable_statistic, 0.0f },
    { &OGL_render_settings::mempool_available, "test/mempool/available", tunable_statistic, 0.0f },
    { &OGL_render_settings::mempool_wasted, "test/mempool/wasted", tunable_statistic, 0.0f },
    { &OGL_render_settings::mempool_wasted_large, "test/mempool/wasted_large", tunable_statistic, 0.0f },
};

constexpr uint32_t settings_kib = 1024;

// Block counts come from integer division of the arena size, and each listed size divides it
// exactly: 6144 KiB / 768 KiB = 8. A size that did not would have its remainder dropped silently.
constexpr std::array<OGL_mempool_class, OGL_mempool_class_count> make_ogl_mempool_classes()
{
    constexpr uint32_t sizes[OGL_mempool_class_count] = { 64 * settings_kib, 128 * settings_kib, 256 * settings_kib,
        512 * settings_kib, 768 * settings_kib, 1536 * settings_kib };
    std::array<OGL_mempool_class, OGL_mempool_class_count> classes {};
    for (size_t i = 0; i < OGL_mempool_class_count; ++i)
        classes[i] = { sizes[i], OGL_mempool_arena_bytes / sizes[i] };
    return classes;
}

constexpr std::array<OGL_mempool_class, OGL_mempool_class_count> settings_mempool_classes = make_ogl_mempool_classes();
// Pins the first and last counts, so a changed arena size or class order stops the build here; the
// four classes between are not checked.
static_assert(settings_mempool_classes[0].blocks_in_arena == 96 && settings_mempool_classes[5].blocks_in_arena == 4);

// 3 position and 4 colour components, one nibble per attribute.
constexpr OGL_vertex_layout settings_kdl_layout { 0x403, 7 };
constexpr std::array<OGL_vertex_layout, OGL_kdl_layout_count> settings_kdl_layouts
    = { settings_kdl_layout, settings_kdl_layout };

std::array<uint8_t, 256> make_glyph_gamma_table()
{
    std::array<uint8_t, 256> table {};
    for (int i = 0; i < 256; ++i) {
        // Quotient and power in single precision, the product in double: with the exponent 1.0 every entry
        // equals its index, and the table stays a seam where a real gamma could go.
        const float ratio = static_cast<float>(i) / 255.0f;
        const float power = std::pow(ratio, 1.0f);
        // The cast truncates, so a product just below i would give i - 1. That does not happen,
        // because i / 255 in single precision is either exact or rounded up: 1 / 255 times 255
        // gives about 1.00000006, which truncates to 1.
        table[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<int>(255.0 * static_cast<double>(power)));
    }
    return table;
}

// Only the fonts keep the glyph-texture figure: a value set from outside is dropped.
void ignore_outside_value(tunable_var&, double) { }

// Members are initialised before the constructor body runs, so the records already exist when
// their references go to the registry.
struct ogl_registered_settings {
    ogl_registered_settings()
    {
        for (const render_setting_row& row : render_setting_rows)
            tunable_register(settings.*row.member, row.name, row.kind, row.initial);
        // Kept out of the row table because it needs the extra setter argument, which the rows
        // have no column for.
        tunable_register(font_tex_mem, "font/tex_mem", tunable_statistic, 0.0f, ignore_outside_value);
    }
    OGL_render_settings settings;
    tunable_var font_tex_mem;
    // One list of free blocks per size class; nothing hands blocks out in this program, so they stay empty.
    std::array<std::vector<void*>, OGL_mempool_class_count> free_blocks;
    std::array<uint8_t, 256> gamma = make_glyph_gamma_table();
};

// Registered before main, like every module's tunables; the registry keeps pointers to these records for good.
ogl_registered_settings s_ogl_settings;

}

OGL_render_settings& OGL_get_render_settings() { return s_ogl_settings.settings; }

tunable_var& OGL_font_tex_mem() { return s_ogl_settings.font_tex_mem; }

void OGL_font_tex_mem_add(float rows)
{
    // Writes the value directly, past the setter that drops outside values. Relaxed order is
    // enough for a running sum that publishes no other data, but concurrent accesses must be
    // atomic too.
    std::atomic_ref<float>(s_ogl_settings.font_tex_mem.value).fetch_add(rows, std::memory_order_relaxed);
}

const std::array<uint8_t, 256>& OGL_glyph_gamma_table() { return s_ogl_settings.gamma; }

std::span<const OGL_mempool_class, OGL_mempool_class_count> OGL_mempool_classes() { return settings_mempool_classes; }

size_t OGL_mempool_free_blocks(size_t size_class)
{
    // An index of 6 or more answers 0 instead of reading past the array.
    return size_class < OGL_mempool_class_count ? s_ogl_settings.free_blocks[size_class].size() : 0;
}

std::span<const OGL_vertex_layout, OGL_kdl_layout_count> OGL_kdl_vertex_layouts() { return settings_kdl_layouts; }

void OGL_register_mempool_command()
{
    const auto services = UTL_services<command_line_services>::get();
    // Calling an empty std::function would throw, hence the test. The handler leaves its output
    // string untouched.
    if (services->register_command)
        services->register_command("mempool state", "Print the state of the frame memory pools.",
            [](const std::vector<std::string>&, std::string&) {});
}
