/*
 * Expands a compact set of allowed render states into single packed pipeline descriptions, reduces
 * descriptions to what a given pass can use, and turns them into text. The allowed state keeps one
 * bit mask per state field; enumeration walks the product of those masks and packs each
 * combination into one state word. gfx_build_pipelines runs that enumeration once per rendering
 * info, hands the accepted states to a build callback, and ties the callbacks to one completion
 * through a continuation group. Normalizing and describing work on the same packed word and keep
 * no shared state.
 */
#include "core/gfx/gfx_pipeline.h"

#include "core/gfx/gfx_fatal.h"

#include <bit>
#include <cstdio>
#include <utility>

namespace {

const char* const k_primitive_type_names[8]
    = { "points", "lines", "line_strip", "triangles", "triangle_strip", "triangle_fan", "quads", "quad_strip" };
const char* const k_cull_face_names[3] = { "none", "front", "back" };
// 4 is a gap of the table, not a mode.
const char* const k_blend_mode_names[8]
    = { "none", "blend", "premultiply", "additive", nullptr, "add", "constant_color_nightvision", "replace_alpha" };
const char* const k_depth_mode_names[3] = { "none", "test", "test_and_write" };
const char* const k_stencil_op_names[9] = { "none", "always", "write_zpass", "write_zfail", "clear_zfail",
    "zfail_inc_dec", "test_ref_is_less", "test_ref_is_eq", "test_ref_is_neq" };
const char* const k_polygon_mode_names[2] = { "fill", "line" };
// The index is itself a bit set: red 1, green 2, blue 4, alpha 8. Index 11 is 8 + 2 + 1 and so
// reads "rga".
const char* const k_color_mask_names[16] = { "none", "red", "green", "rg", "blue", "rb", "gb", "rgb", "alpha", "ra",
    "ga", "rga", "ba", "rba", "gba", "rgba" };
const char* const k_alpha_mask_names[2] = { "none", "alpha_to_coverage" };

// N comes from the table passed in, so the bounds check follows the table's size. A value past the
// end and a null gap inside the table take the same abort: blend mode 4 fails just as blend mode 8
// does.
template <size_t N> const char* pipeline_value_name(const char* const (&names)[N], uint32_t value, const char* field)
{
    const char* name = value < N ? names[value] : nullptr;
    if (!name)
        GFX_ABORT("Invalid %s %u in a pipeline description", field, value);
    return name;
}

// Calls visit(n) for every set bit n of the mask, lowest first.
template <class Visit> void for_each_set_bit(uint32_t mask, Visit&& visit)
{
    while (mask != 0) {
        const uint32_t bit = uint32_t(std::countr_zero(mask));
        visit(bit);
        // Clears the lowest set bit, so the loop runs once per set bit. Mask 0b1010 visits 1,
        // becomes 0b1000, visits 3 and ends; a zero mask visits nothing.
        mask &= mask - 1;
    }
}

// Formats 4 and 5 satisfy both this test and the stencil test below; 6, 37 and 38 satisfy only the
// stencil test. normalize_for_pass therefore clears the depth mode and the stencil op
// independently.
bool pipeline_depth_has_depth_aspect(uint8_t format) { return (format >= 1 && format <= 5) || format == 39; }

bool pipeline_depth_has_stencil_aspect(uint8_t format)
{
    return (format >= 4 && format <= 6) || format == 37 || format == 38;
}

}

// Calls sink once per combination, with the primitive type changing slowest and the alpha mask
// fastest. A field whose mask is zero stops the nesting there, so one empty mask yields no
// descriptions at all. The vertex components do not vary; each description gets the same value.
template <class Sink> void gfx_graphics_pipeline_allowed_state::expand(Sink&& sink) const
{
    for_each_set_bit(m_primitive_types, [&](uint32_t primitive) {
        for_each_set_bit(m_cull_faces, [&](uint32_t cull) {
            for_each_set_bit(m_blend_modes, [&](uint32_t blend) {
                for_each_set_bit(m_depth_modes, [&](uint32_t depth) {
                    for_each_set_bit(m_stencil_ops, [&](uint32_t stencil) {
                        for_each_set_bit(m_polygon_modes, [&](uint32_t polygon) {
                            for_each_set_bit(m_color_masks, [&](uint32_t color) {
                                for_each_set_bit(m_alpha_masks, [&](uint32_t alpha) {
                                    uint32_t state = 0;
                                    state = gfx_pipeline_state_set(state, gfx_state_primitive_type, primitive);
                                    state = gfx_pipeline_state_set(state, gfx_state_cull_face, cull);
                                    state = gfx_pipeline_state_set(state, gfx_state_blend_mode, blend);
                                    state = gfx_pipeline_state_set(state, gfx_state_depth_mode, depth);
                                    state = gfx_pipeline_state_set(state, gfx_state_stencil_op, stencil);
                                    state = gfx_pipeline_state_set(state, gfx_state_polygon_mode, polygon);
                                    state = gfx_pipeline_state_set(state, gfx_state_color_mask, color);
                                    state = gfx_pipeline_state_set(state, gfx_state_alpha_mask, alpha);
                                    sink(gfx_graphics_pipeline_desc { state, m_vertex_components });
                                });
                            });
                        });
                    });
                });
            });
        });
    });
}

// Gives the number of descriptions expand produces without running it. Two primitive types, three
// blend modes and one bit in each other mask give 6; an empty mask gives 0. Eight full 32-bit
// masks would give 2^40, hence the 64-bit product.
uint64_t gfx_graphics_pipeline_allowed_state::count() const
{
    const uint32_t masks[8] = { m_primitive_types, m_cull_faces, m_blend_modes, m_depth_modes, m_stencil_ops,
        m_polygon_modes, m_color_masks, m_alpha_masks };
    uint64_t product = 1;
    for (uint32_t mask : masks)
        product *= uint64_t(std::popcount(mask));
    return product;
}

// Appends to out and keeps what it already holds, unlike the filtered overload, which clears it
// first.
void gfx_graphics_pipeline_allowed_state::enumerate(std::vector<gfx_graphics_pipeline_desc>& out) const
{
    expand([&](const gfx_graphics_pipeline_desc& desc) { out.push_back(desc); });
}

void gfx_graphics_pipeline_allowed_state::enumerate(
    std::vector<gfx_graphics_pipeline_desc>& out, const filter_type& filter) const
{
    out.clear();
    // Reserves for the unfiltered count, an upper bound, so the push_backs below never reallocate.
    // An empty filter accepts all combinations.
    out.reserve(size_t(count()));
    expand([&](const gfx_graphics_pipeline_desc& desc) {
        if (!filter || filter(desc))
            out.push_back(desc);
    });
}

// Resets fields that have no effect in the pass, so descriptions differing only in those fields
// become equal. desc is read only by the first assignment, so out may be the same object.
void gfx_graphics_pipeline_desc::normalize_for_pass(const gfx_graphics_pipeline_desc& desc,
    gfx_graphics_pipeline_desc& out, uint8_t color_format, uint8_t depth_format, bool depth_read_only, bool multisample,
    bool no_vertex_input)
{
    out = desc;
    if (no_vertex_input)
        out.vertex_components = 0;
    uint32_t state = out.state;
    // Relies on points, lines and line strips having the lowest primitive values. They have no
    // faces, so culling goes to "none" and the polygon mode to "fill".
    if (gfx_pipeline_state_get(state, gfx_state_primitive_type) <= gfx_primitive_line_strip) {
        state = gfx_pipeline_state_set(state, gfx_state_cull_face, 0);
        state = gfx_pipeline_state_set(state, gfx_state_polygon_mode, 0);
    }
    if (color_format == 0) {
        state = gfx_pipeline_state_set(state, gfx_state_blend_mode, 0);
        state = gfx_pipeline_state_set(state, gfx_state_color_mask, 0);
    }
    if (!multisample)
        state = gfx_pipeline_state_set(state, gfx_state_alpha_mask, 0);
    if (pipeline_depth_has_depth_aspect(depth_format)) {
        // Only test_and_write is lowered to test; "none" and "test" already write no depth and
        // pass through unchanged.
        if (depth_read_only && gfx_pipeline_state_get(state, gfx_state_depth_mode) == gfx_depth_test_and_write)
            state = gfx_pipeline_state_set(state, gfx_state_depth_mode, gfx_depth_test);
    } else {
        state = gfx_pipeline_state_set(state, gfx_state_depth_mode, 0);
    }
    if (!pipeline_depth_has_stencil_aspect(depth_format))
        state = gfx_pipeline_state_set(state, gfx_state_stencil_op, 0);
    out.state = state;
}

// Calls build once per rendering info that has at least one accepted state, each time with a
// single info in the request. With three infos, the second fully rejected by the filter, build
// runs twice. The request is reused for the next info once build returns, so work that outlives
// the call must not go on reading it.
void gfx_build_pipelines(const gfx_graphics_pipeline_allowed_state& allowed, gfx_shader_pipeline_desc& request,
    UTL_continuation&& continuation, const gfx_pipeline_filter& filter, const gfx_pipeline_build_call& build)
{
    UTL_group_handle group = UTL_continuation_group::create();
    group->add_continuation(std::move(continuation));

    // The infos move aside because the request's own list is refilled with one info per round. The
    // clear gives the moved-from list a definite empty state.
    boost::container::small_vector<gfx_rendering_pipeline_info, 8> infos = std::move(request.rendering_infos);
    request.rendering_infos.clear();
    for (const gfx_rendering_pipeline_info& info : infos) {
        allowed.enumerate(request.pipeline_states,
            [&](const gfx_graphics_pipeline_desc& desc) { return !filter || filter(desc, info); });
        if (!request.pipeline_states.empty()) {
            request.rendering_infos.assign(1, info);
            build(request, group->make_continuation());
        }
        request.pipeline_states.clear();
    }
    // The caller's infos go back before the group handle is dropped, so the request is already
    // restored if that drop runs the continuation.
    request.rendering_infos = std::move(infos);
    // The last hand-over's continuation (or this, when there was none) completes the group.
    group.reset();
}

// Writes one "label: value" line per field, each ending in a newline. A field value without a name
// aborts through pipeline_value_name.
std::string gfx_describe_pipeline_desc(const gfx_graphics_pipeline_desc& desc)
{
    const uint32_t state = desc.state;
    std::string text;
    const auto line = [&](const char* label, const char* value) {
        text += label;
        text += value;
        text += '\n';
    };
    line("primitive_type: ",
        pipeline_value_name(
            k_primitive_type_names, gfx_pipeline_state_get(state, gfx_state_primitive_type), "primitive type"));
    line("cull_face: ",
        pipeline_value_name(k_cull_face_names, gfx_pipeline_state_get(state, gfx_state_cull_face), "cull face"));
    line("blend_mode: ",
        pipeline_value_name(k_blend_mode_names, gfx_pipeline_state_get(state, gfx_state_blend_mode), "blend mode"));
    line("depth_mode: ",
        pipeline_value_name(k_depth_mode_names, gfx_pipeline_state_get(state, gfx_state_depth_mode), "depth mode"));
    line("stencil_op: ",
        pipeline_value_name(k_stencil_op_names, gfx_pipeline_state_get(state, gfx_state_stencil_op), "stencil op"));
    line("polygon_mode: ",
        pipeline_value_name(
            k_polygon_mode_names, gfx_pipeline_state_get(state, gfx_state_polygon_mode), "polygon mode"));
    line("color_mask: ",
        pipeline_value_name(k_color_mask_names, gfx_pipeline_state_get(state, gfx_state_color_mask), "color mask"));
    line("alpha_mask: ",
        pipeline_value_name(k_alpha_mask_names, gfx_pipeline_state_get(state, gfx_state_alpha_mask), "alpha mask"));

    char components[80];
    // Five counts of four bits each, lowest first: 0x11013 prints v=3/n=1/c=0/t0=1/t1=1.
    const uint32_t word = desc.vertex_components;
    std::snprintf(components, sizeof(components), "v=%u/n=%u/c=%u/t0=%u/t1=%u", word & 0xF, (word >> 4) & 0xF,
        (word >> 8) & 0xF, (word >> 12) & 0xF, (word >> 16) & 0xF);
    line("vertex_components: ", components);
    return text;
}

// Builds a short name from the same four-bit counts, leaving out zero counts except v: 0x11013
// gives "v3_n1_t1_tt1" and 0x10 gives "v0_n1".
std::string gfx_vertex_components_name(gfx_vertex_components components)
{
    if (components == 0)
        return "<none>";
    char text[64];
    int length = std::snprintf(text, sizeof(text), "v%u", components & 0xF);
    struct attribute {
        const char* format;
        uint32_t shift;
    };
    static constexpr attribute others[] = { { "_n%u", 4 }, { "_c%u", 8 }, { "_t%u", 12 }, { "_tt%u", 16 } };
    for (const attribute& other : others) {
        const uint32_t count = (components >> other.shift) & 0xF;
        // length is where the next part starts. The longest result, "v15_n15_c15_t15_tt15", has 20
        // characters, so the remaining size passed to snprintf cannot wrap below zero.
        if (count != 0)
            length += std::snprintf(text + length, sizeof(text) - size_t(length), other.format, count);
    }
    return text;
}
