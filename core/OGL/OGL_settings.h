#pragma once
// The 2D drawing module's start-up tables: the render settings and statistics it lists in the tunables registry,
// the glyph-texture memory figure "font/tex_mem" that the fonts keep, the glyph coverage (gamma) table, and the
// static records that accompany them (memory-pool size classes, the "kdl" vertex layouts).
//
// Everything here is registered or computed by static initialisers of OGL_settings.cpp before main and lives
// until the process ends; each name is registered exactly once, here. Apart from "font/tex_mem" no code of
// this program reads or updates these settings: they are registered so that the registry lists them.
//
// Threads: the tables are constant after start-up and may be read anywhere. "font/tex_mem" is changed by the
// font code on the drawing thread and may be read on any thread (the registry's accessors are atomic).

#include "core/debug/tunables.h"
#include "core/gfx/gfx_shader_mapping.h"

#include <array>
#include <cstdint>
#include <span>

// The render settings and statistics, one registered record each (names as listed in the registry).
struct OGL_render_settings {
    tunable_var shadow_extra_near; // "shadow/extra_near", setting, 0
    tunable_var shadow_csm_pad_near_const; // "shadow/csm/pad_near_const", setting, 100
    tunable_var shadow_csm_pad_near_ratio; // "shadow/csm/pad_near_ratio", setting, 1
    tunable_var perf_kill_clip; // "perf/kill_clip", setting, 0
    tunable_var exposure_speed_down; // "exposure/speed_down", setting, 5
    tunable_var exposure_speed_up; // "exposure/speed_up", setting, 3
    tunable_var cube_map_extra_samples; // "cube_map/extra samples", setting, 1
    tunable_var ibl_cos_floors_nts; // "ibl/cos/floors_nts", setting, 0.02
    tunable_var ibl_ggx_floors_nts; // "ibl/ggx/floors_nts", setting, 0.005
    tunable_var tone_map_filter_nan; // "tone_map/filter_nan", setting, 1
    tunable_var ibl_filter_mip_limit; // "ibl/filter_mip_limit", setting, 6
    tunable_var ibl_filter_specular; // "ibl/filter_specular", setting, 1
    tunable_var vbo_stream_use_mbr; // "vbo_stream/use_mbr", setting, 0
    tunable_var kdl_always_use_vram; // "kdl/always_use_vram", setting, 0
    tunable_var kdl_num_draw; // "kdl/num_kdl_draw", per-frame count, 0
    tunable_var kdl_num_inst; // "kdl/num_kdl_inst", per-frame count, 0
    tunable_var kdl_num_vert; // "kdl/num_kdl_vert", per-frame count, 0
    tunable_var mempool_arena; // "test/mempool/arena", statistic, 0
    tunable_var mempool_available; // "test/mempool/available", statistic, 0
    tunable_var mempool_wasted; // "test/mempool/wasted", statistic, 0
    tunable_var mempool_wasted_large; // "test/mempool/wasted_large", statistic, 0
};

// The registered records (registered before main).
OGL_render_settings& OGL_get_render_settings();

// "font/tex_mem": the sum over all fonts of their glyph atlas heights in rows (a statistic, 0 at start). The
// registry's setter ignores outside values: only the fonts keep this figure, so a command cannot make it lie.
tunable_var& OGL_font_tex_mem();
// Adds rows (negative to take them off) atomically; the fonts call it when an atlas grows, is reloaded or dies.
void OGL_font_tex_mem_add(float rows);

// The coverage table every glyph bitmap byte passes through while the glyph is turned upside down: entry i is
// int(255 * (i / 255)^1.0), the quotient and power in single precision and the product in double, which maps
// every byte to itself. Built before main.
const std::array<uint8_t, 256>& OGL_glyph_gamma_table();

// A size class of the 2D module's small-block memory pool and how many of its blocks fit in the arena.
struct OGL_mempool_class {
    uint32_t block_bytes = 0;
    uint32_t blocks_in_arena = 0;
};
inline constexpr uint32_t OGL_mempool_arena_bytes = 6u * 1024u * 1024u;
inline constexpr size_t OGL_mempool_class_count = 6;
// 64 KiB, 128 KiB, 256 KiB, 512 KiB, 768 KiB and 1.5 MiB, with 96, 48, 24, 12, 8 and 4 blocks per arena.
std::span<const OGL_mempool_class, OGL_mempool_class_count> OGL_mempool_classes();
// The number of blocks on each class's list of free blocks: every list starts (and here stays) empty.
size_t OGL_mempool_free_blocks(size_t size_class);

// Registers the developer command "mempool state" with the command line (through command_line_services; nothing
// when no command line runs). The pools keep no state worth printing here, so the command prints nothing. Main
// thread, once, while the command line starts.
void OGL_register_mempool_command();

// The vertex layout of a "kdl" draw: its component counts and the floats per vertex.
struct OGL_vertex_layout {
    gfx_vertex_components components = 0;
    uint32_t float_count = 0;
};
// Both records hold 0x403 (3 position and 4 colour components) and 7 floats.
inline constexpr size_t OGL_kdl_layout_count = 2;
std::span<const OGL_vertex_layout, OGL_kdl_layout_count> OGL_kdl_vertex_layouts();
