/*
 * Pairs command numbers with readable names and computes how many indices quad and fan draws
 * expand to. Both lookups scan one constant table from the front, so a number counts as assigned
 * exactly when it has a row, and the two answers cannot disagree. Nothing here changes state, and
 * the index counts depend only on their argument.
 */
#include "core/gfx/gfx_command_table.h"

namespace {

struct command_name_entry {
    int number;
    const char* name;
};

// A new enumerator needs its own row here: nothing ties the table to the enum at compile time, and
// without one the command is reported as unassigned. Rows are found by number, not by position, so
// gaps in the numbering need no filler.
constexpr command_name_entry s_command_names[] = {
    { gfx_cmd_acquire_window, "acquire window image" },
    { gfx_cmd_present_window, "present window" },
    { gfx_cmd_bind_vertex_input, "bind vertex input" },
    { gfx_cmd_bind_index_buffer, "bind index buffer" },
    { gfx_cmd_bind_vertex_and_index, "bind vertex and index buffers" },
    { gfx_cmd_set_draw_constants, "set draw constants" },
    { gfx_cmd_bind_descriptor_set, "bind descriptor set" },
    { gfx_cmd_bind_shader, "bind shader" },
    { gfx_cmd_bind_buffer_slot, "bind buffer slot" },
    { gfx_cmd_transition_image, "transition image" },
    { gfx_cmd_begin_compute_region, "begin compute region" },
    { gfx_cmd_end_compute_region, "end compute region" },
    { gfx_cmd_declare_resources, "declare resources" },
    { gfx_cmd_dispatch, "dispatch" },
    { gfx_cmd_dispatch_threads, "dispatch threads" },
    { gfx_cmd_begin_render_pass, "begin render pass" },
    { gfx_cmd_end_render_pass, "end render pass" },
    { gfx_cmd_culling, "culling" },
    { gfx_cmd_cull_face, "cull face" },
    { gfx_cmd_alpha_to_coverage, "alpha to coverage" },
    { gfx_cmd_depth_mode, "depth mode" },
    { gfx_cmd_depth_bias, "depth bias" },
    { gfx_cmd_blend_mode, "blend mode" },
    { gfx_cmd_blending, "blending" },
    { gfx_cmd_blend_constants, "blend constants" },
    { gfx_cmd_polygon_mode, "polygon mode" },
    { gfx_cmd_stencil, "stencil" },
    { gfx_cmd_stencil_third, "stencil third value" },
    { gfx_cmd_set_viewport, "set viewport" },
    { gfx_cmd_set_viewports, "set viewports" },
    { gfx_cmd_set_scissor, "set scissor" },
    { gfx_cmd_scissor_test, "scissor test" },
    { gfx_cmd_color_mask, "colour mask" },
    { gfx_cmd_clear_stencil, "clear stencil" },
    { gfx_cmd_clear_depth, "clear depth" },
    { gfx_cmd_draw, "draw" },
    { gfx_cmd_draw_indexed, "draw indexed" },
    { gfx_cmd_draw_indirect, "draw indirect" },
    { gfx_cmd_draw_indexed_indirect, "draw indexed indirect" },
    { gfx_cmd_end_rendering, "end dynamic rendering" },
    { gfx_cmd_close_pass, "close pass early" },
    { gfx_cmd_begin_debug_label, "begin debug label" },
    { gfx_cmd_end_debug_label, "end debug label" },
};

}

bool gfx_command_is_assigned(int number)
{
    // The -1 that gfx_command_number gives for an empty record matches no row, so it ends up as
    // false.
    for (const command_name_entry& entry : s_command_names) {
        if (entry.number == number)
            return true;
    }
    return false;
}

const char* gfx_command_name(int number)
{
    for (const command_name_entry& entry : s_command_names) {
        if (entry.number == number)
            return entry.name;
    }
    // Like the names in the table, this is a string literal, so callers never free the result and
    // may keep it.
    return "unassigned";
}

// The division comes first so that leftover vertices are dropped: 7 vertices make 7 / 4 = 1 quad
// and 6 indices.
uint32_t gfx_quad_index_count(uint32_t vertex_count) { return vertex_count < 4 ? 0 : 6 * (vertex_count / 4); }

// Each vertex after the second adds a triangle, so 5 vertices give 3 * 3 = 9 indices. The check
// guards the unsigned subtraction, as 1 - 2 would wrap to a huge count.
uint32_t gfx_fan_index_count(uint32_t vertex_count) { return vertex_count < 3 ? 0 : 3 * (vertex_count - 2); }
