/*
 * Checks how the allowed graphics pipeline states are expanded, fitted to a render pass, described
 * as text and handed over for building. A state is one packed word with a field for each setting,
 * while an allowed state keeps a bit mask for each setting and expands to the combinations of the
 * bits set. Several tests start from font_state(), which gives twelve combinations, and read
 * single settings back with field(). The build tests pass a lambda in the back end's place, so
 * they see what it receives and choose when the continuation is dispatched.
 */
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_pipeline.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The font module's allowed state.
gfx_graphics_pipeline_allowed_state font_state()
{
    // Two blend modes, two depth modes and three stencil ops, with one value for each other
    // setting, give 2 * 2 * 3 = 12 states. The settings with a single value still have to be
    // allowed, since an empty mask would bring the product to zero.
    gfx_graphics_pipeline_allowed_state state;
    state.allow_primitive_type(gfx_primitive_triangles);
    state.allow_blend_mode(gfx_blend_blend);
    state.allow_blend_mode(gfx_blend_premultiply);
    state.allow_depth_mode(gfx_depth_none);
    state.allow_depth_mode(gfx_depth_test);
    state.allow_stencil_op(gfx_stencil_none);
    state.allow_stencil_op(gfx_stencil_test_ref_is_eq);
    state.allow_stencil_op(gfx_stencil_test_ref_is_neq);
    state.allow_color_mask(gfx_color_mask_rgba);
    state.allow_alpha_mask(gfx_alpha_mask_none);
    state.allow_polygon_mode(gfx_polygon_fill);
    state.allow_cull_face(gfx_cull_back);
    state.set_vertex_components(0x2002); // v2_t2
    return state;
}

uint32_t field(const gfx_graphics_pipeline_desc& desc, gfx_pipeline_state_field which)
{
    return gfx_pipeline_state_get(desc.state, which);
}

TEST(gfx_pipeline_allowed_state, font_state_expands_to_twelve_in_nested_order)
{
    const gfx_graphics_pipeline_allowed_state state = font_state();
    EXPECT_EQ(state.count(), 12u);
    std::vector<gfx_graphics_pipeline_desc> out;
    state.enumerate(out);
    ASSERT_EQ(out.size(), 12u);
    // The literal fixes the bit layout itself, so a change of the packing is noticed even if the
    // named default changes along with it.
    EXPECT_EQ(out[0].state, 0x1E0033u);
    EXPECT_EQ(out[0].state, gfx_default_pipeline_state);
    for (const gfx_graphics_pipeline_desc& desc : out)
        EXPECT_EQ(desc.vertex_components, 0x2002u);

    // Stencil ops vary fastest here (polygon, colour and alpha masks hold one value each), then depth, then blend.
    const uint32_t want[12][3] = { { 1, 0, 0 }, { 1, 0, 7 }, { 1, 0, 8 }, { 1, 1, 0 }, { 1, 1, 7 }, { 1, 1, 8 },
        { 2, 0, 0 }, { 2, 0, 7 }, { 2, 0, 8 }, { 2, 1, 0 }, { 2, 1, 7 }, { 2, 1, 8 } };
    // The index follows from the places within the masks: 6 * blend + 3 * depth + stencil, each
    // counted from zero. Entry 7 is 6 * 1 + 3 * 0 + 1, the second blend mode, the first depth mode
    // and the second stencil op: { 2, 0, 7 }.
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(field(out[i], gfx_state_blend_mode), want[i][0]);
        EXPECT_EQ(field(out[i], gfx_state_depth_mode), want[i][1]);
        EXPECT_EQ(field(out[i], gfx_state_stencil_op), want[i][2]);
        EXPECT_EQ(field(out[i], gfx_state_primitive_type), uint32_t(gfx_primitive_triangles));
        // The fields end at bit 21. A stray bit above them would make two equal states compare as
        // different.
        EXPECT_EQ(out[i].state >> 22, 0u);
    }

    // The unfiltered form appends.
    state.enumerate(out);
    EXPECT_EQ(out.size(), 24u);
}

TEST(gfx_pipeline_allowed_state, filter_keeps_order_and_any_empty_mask_yields_nothing)
{
    const gfx_graphics_pipeline_allowed_state state = font_state();
    std::vector<gfx_graphics_pipeline_desc> out(5); // cleared by the filtered form
    state.enumerate(out, [](const gfx_graphics_pipeline_desc& d) { return field(d, gfx_state_depth_mode) == 1; });
    // Half of the twelve have depth mode 1: entries 3 to 5 and 9 to 11 of the full list. The last
    // one kept is therefore the old entry 11, with blend mode 2 and stencil op 8.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(field(out[0], gfx_state_blend_mode), 1u);
    EXPECT_EQ(field(out[5], gfx_state_blend_mode), 2u);
    EXPECT_EQ(field(out[5], gfx_state_stencil_op), 8u);

    using setter = void (gfx_graphics_pipeline_allowed_state::*)(uint8_t);
    const setter setters[8] = { &gfx_graphics_pipeline_allowed_state::allow_primitive_type,
        &gfx_graphics_pipeline_allowed_state::allow_cull_face, &gfx_graphics_pipeline_allowed_state::allow_blend_mode,
        &gfx_graphics_pipeline_allowed_state::allow_depth_mode, &gfx_graphics_pipeline_allowed_state::allow_stencil_op,
        &gfx_graphics_pipeline_allowed_state::allow_polygon_mode,
        &gfx_graphics_pipeline_allowed_state::allow_color_mask,
        &gfx_graphics_pipeline_allowed_state::allow_alpha_mask };
    // Each round leaves one mask empty and allows value 0 in the other seven. Value 0 sets bit 0,
    // so it counts as one allowed value; only the missing mask brings the product down to zero,
    // whichever setting it belongs to.
    for (int missing = 0; missing < 8; ++missing) {
        SCOPED_TRACE(missing);
        gfx_graphics_pipeline_allowed_state partial;
        for (int i = 0; i < 8; ++i) {
            if (i != missing)
                (partial.*setters[i])(0);
        }
        EXPECT_EQ(partial.count(), 0u);
        std::vector<gfx_graphics_pipeline_desc> none;
        partial.enumerate(none);
        EXPECT_TRUE(none.empty());
    }
}

TEST(gfx_pipeline_allowed_state, setters_take_the_low_five_bits_and_only_add)
{
    gfx_graphics_pipeline_allowed_state state;
    state.allow_primitive_type(3);
    // 37 is 100101 in binary and its low five bits are 00101, so this allows value 5. Allowing 3 a
    // second time below must leave its bit set, which a setter that toggled bits would not do.
    state.allow_primitive_type(32 + 5); // bit 5
    state.allow_primitive_type(3);
    EXPECT_EQ(state.primitive_types(), (1u << 3) | (1u << 5));
}

TEST(gfx_pipeline_desc, normalize_for_pass_drops_what_the_pass_cannot_use)
{
    // Takes the fields in the order in which a description lists them. The vertex word is the same
    // for every case, so the loop can check that normalizing leaves it alone.
    const auto make = [](uint32_t primitive, uint32_t cull, uint32_t blend, uint32_t depth, uint32_t stencil,
                          uint32_t polygon, uint32_t color, uint32_t alpha) {
        uint32_t s = 0;
        s = gfx_pipeline_state_set(s, gfx_state_primitive_type, primitive);
        s = gfx_pipeline_state_set(s, gfx_state_cull_face, cull);
        s = gfx_pipeline_state_set(s, gfx_state_blend_mode, blend);
        s = gfx_pipeline_state_set(s, gfx_state_depth_mode, depth);
        s = gfx_pipeline_state_set(s, gfx_state_stencil_op, stencil);
        s = gfx_pipeline_state_set(s, gfx_state_polygon_mode, polygon);
        s = gfx_pipeline_state_set(s, gfx_state_color_mask, color);
        s = gfx_pipeline_state_set(s, gfx_state_alpha_mask, alpha);
        return gfx_graphics_pipeline_desc { s, 0x403 };
    };
    struct normalize_case {
        const char* name;
        gfx_graphics_pipeline_desc in;
        uint8_t color_format;
        uint8_t depth_format;
        bool read_only;
        bool multisample;
        bool no_vertex_input;
        gfx_graphics_pipeline_desc want;
    };
    // Each pair of states differs only in what the pass rules out. A colour format of 0 means no
    // colour target. Among the depth formats, 3 drops the stencil op, 4 keeps both settings, and 6
    // clears the depth mode while stencil op 7 stays. Read-only depth lowers mode 2 to 1 instead
    // of clearing it, because testing is still possible without writing.
    const normalize_case cases[] = {
        { "lines lose cull face and polygon mode", make(1, 2, 1, 0, 0, 1, 15, 0), 10, 0, false, false, false,
            make(1, 0, 1, 0, 0, 0, 15, 0) },
        { "triangles keep them", make(3, 2, 1, 0, 0, 1, 15, 0), 10, 0, false, false, false,
            make(3, 2, 1, 0, 0, 1, 15, 0) },
        { "no colour target: no blend, no colour mask", make(3, 2, 1, 0, 0, 0, 15, 0), 0, 0, false, false, false,
            make(3, 2, 0, 0, 0, 0, 0, 0) },
        { "single-sampled: no alpha to coverage", make(3, 2, 1, 0, 0, 0, 15, 1), 10, 0, false, false, false,
            make(3, 2, 1, 0, 0, 0, 15, 0) },
        { "multisampled keeps it", make(3, 2, 1, 0, 0, 0, 15, 1), 10, 0, false, true, false,
            make(3, 2, 1, 0, 0, 0, 15, 1) },
        { "read-only depth: test and write becomes test", make(3, 2, 1, 2, 0, 0, 15, 0), 10, 3, true, false, false,
            make(3, 2, 1, 1, 0, 0, 15, 0) },
        { "writable depth keeps test and write", make(3, 2, 1, 2, 0, 0, 15, 0), 10, 3, false, false, false,
            make(3, 2, 1, 2, 0, 0, 15, 0) },
        { "no depth aspect: no depth mode, no stencil", make(3, 2, 1, 2, 7, 0, 15, 0), 10, 6, false, false, false,
            make(3, 2, 1, 0, 7, 0, 15, 0) },
        { "depth without stencil: no stencil op", make(3, 2, 1, 1, 7, 0, 15, 0), 10, 3, false, false, false,
            make(3, 2, 1, 1, 0, 0, 15, 0) },
        { "depth with stencil keeps both", make(3, 2, 1, 1, 7, 0, 15, 0), 10, 4, false, false, false,
            make(3, 2, 1, 1, 7, 0, 15, 0) },
    };
    for (const normalize_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_graphics_pipeline_desc out;
        gfx_graphics_pipeline_desc::normalize_for_pass(
            c.in, out, c.color_format, c.depth_format, c.read_only, c.multisample, c.no_vertex_input);
        EXPECT_EQ(out.state, c.want.state);
        EXPECT_EQ(out.vertex_components, 0x403u);
    }
    gfx_graphics_pipeline_desc out;
    // Kept out of the table because the loop expects the vertex word unchanged, and here the last
    // flag must clear it to 0.
    gfx_graphics_pipeline_desc::normalize_for_pass(make(3, 2, 1, 0, 0, 0, 15, 0), out, 10, 0, false, false, true);
    EXPECT_EQ(out.vertex_components, 0u);
}

TEST(gfx_pipeline_desc, describes_every_field_and_names_vertex_components)
{
    const gfx_graphics_pipeline_desc font { gfx_default_pipeline_state, 0x2002 };
    // The whole text is compared once, which fixes the order of the lines and the newline after
    // the last one. The second state below needs only searches for single lines.
    EXPECT_EQ(gfx_describe_pipeline_desc(font),
        "primitive_type: triangles\ncull_face: back\nblend_mode: blend\ndepth_mode: none\nstencil_op: none\n"
        "polygon_mode: fill\ncolor_mask: rgba\nalpha_mask: none\nvertex_components: v=2/n=0/c=0/t0=2/t1=0\n");

    uint32_t s = 0;
    s = gfx_pipeline_state_set(s, gfx_state_primitive_type, 7);
    s = gfx_pipeline_state_set(s, gfx_state_blend_mode, gfx_blend_replace_alpha);
    s = gfx_pipeline_state_set(s, gfx_state_stencil_op, gfx_stencil_test_ref_is_neq);
    // 13 is 1101 in binary. The lowest bit is red, then green, blue and alpha, so green is the one
    // left out and the text reads rba.
    s = gfx_pipeline_state_set(s, gfx_state_color_mask, 13);
    s = gfx_pipeline_state_set(s, gfx_state_alpha_mask, 1);
    s = gfx_pipeline_state_set(s, gfx_state_depth_mode, 2);
    const std::string text = gfx_describe_pipeline_desc({ s, 0 });
    EXPECT_NE(text.find("primitive_type: quad_strip\n"), std::string::npos);
    EXPECT_NE(text.find("blend_mode: replace_alpha\n"), std::string::npos);
    EXPECT_NE(text.find("stencil_op: test_ref_is_neq\n"), std::string::npos);
    EXPECT_NE(text.find("color_mask: rba\n"), std::string::npos);
    EXPECT_NE(text.find("alpha_mask: alpha_to_coverage\n"), std::string::npos);
    EXPECT_NE(text.find("depth_mode: test_and_write\n"), std::string::npos);

    struct name_case {
        uint32_t word;
        const char* want;
    };
    // Each hex digit is the size of one component, from the lowest: v, n, c, t, tt. 0x43213 reads
    // 3, 1, 2, 3, 4 and gives v3_n1_c2_t3_tt4; in 0x403 the middle digit is 0, so n is skipped and
    // v3_c4 remains.
    const name_case names[]
        = { { 0, "<none>" }, { 0x403, "v3_c4" }, { 0x2002, "v2_t2" }, { 0x43213, "v3_n1_c2_t3_tt4" } };
    for (const name_case& c : names)
        EXPECT_EQ(gfx_vertex_components_name(c.word), c.want);
}

TEST(gfx_pipeline_desc_death, describing_a_value_outside_its_table_stops_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A field can hold more values than have names: 4 fits the blend field and 3 the cull face
    // field. The message has to give both the setting and the value.
    const uint32_t blend_four = gfx_pipeline_state_set(gfx_default_pipeline_state, gfx_state_blend_mode, 4);
    EXPECT_DEATH((void)gfx_describe_pipeline_desc({ blend_four, 0 }), "blend mode 4");
    const uint32_t cull_three = gfx_pipeline_state_set(gfx_default_pipeline_state, gfx_state_cull_face, 3);
    EXPECT_DEATH((void)gfx_describe_pipeline_desc({ cull_three, 0 }), "cull face 3");
}

// A continuation that counts its runs (context 0: at once on the dispatching thread).
struct pipeline_test_task : resume_base {
    pipeline_test_task()
    {
        // The lambda captures nothing and finds its object through the pointer it is given. The
        // task does not free itself, so it can live on a test's stack, but it must outlive the
        // continuation that points to it.
        resume = [](resume_base* self) { ++static_cast<pipeline_test_task*>(self)->runs; };
    }
    int runs = 0;
};

TEST(gfx_build_pipelines, hands_over_one_request_per_info_that_keeps_a_state_and_then_runs_the_continuation)
{
    const gfx_graphics_pipeline_allowed_state state = font_state();
    gfx_shader_pipeline_desc request;
    gfx_rendering_pipeline_info color_only;
    color_only.bytes[0] = 10;
    color_only.bytes[7] = 0x02;
    // The two infos differ only in byte 6, the one the filter reads. With it at zero every state
    // is rejected, and an info left with no states must not lead to a request.
    gfx_rendering_pipeline_info with_depth = color_only;
    with_depth.bytes[6] = 0x03;
    request.rendering_infos = { color_only, with_depth };

    // The filter takes depth testing only where the pass has depth; without depth it rejects everything.
    const gfx_pipeline_filter filter = [](const gfx_graphics_pipeline_desc& d, const gfx_rendering_pipeline_info& i) {
        return i.bytes[6] != 0 && field(d, gfx_state_depth_mode) == gfx_depth_test;
    };
    struct hand_over {
        std::vector<gfx_rendering_pipeline_info> infos;
        size_t states = 0;
    };
    std::vector<hand_over> calls;
    std::vector<UTL_continuation> pending;
    pipeline_test_task done;
    gfx_build_pipelines(state, request, UTL_continuation(&done, job_system::run_inline), filter,
        [&](gfx_shader_pipeline_desc& r, UTL_continuation&& built) {
            // Copies the infos and the number of states, so the checks below do not depend on the
            // request after the callback has returned. The continuation is moved out and held,
            // which stands for a build that has not finished yet.
            calls.push_back({ { r.rendering_infos.begin(), r.rendering_infos.end() }, r.pipeline_states.size() });
            pending.push_back(std::move(built));
        });

    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].infos.size(), 1u);
    EXPECT_EQ(calls[0].infos[0], with_depth);
    // Of the twelve font states, the six with depth testing pass the filter.
    EXPECT_EQ(calls[0].states, 6u);
    // The caller's request must come back as it was, with both infos and no states, although the
    // callback saw a narrower one.
    EXPECT_EQ(request.rendering_infos.size(), 2u);
    EXPECT_TRUE(request.pipeline_states.empty());
    // The continuation waits for the back end's build.
    EXPECT_EQ(done.runs, 0);
    pending[0].dispatch();
    EXPECT_EQ(done.runs, 1);
}

TEST(gfx_build_pipelines, nothing_to_build_still_runs_the_continuation)
{
    // With no value allowed for any setting there are no states, so the one info alone gives
    // nothing to build. The continuation has to run all the same, or whoever waits for it would
    // wait forever. It runs inline, so its count can be read right after the call.
    gfx_graphics_pipeline_allowed_state empty;
    gfx_shader_pipeline_desc request;
    request.rendering_infos.push_back(gfx_rendering_pipeline_info {});
    int calls = 0;
    pipeline_test_task done;
    gfx_build_pipelines(empty, request, UTL_continuation(&done, job_system::run_inline), {},
        [&](gfx_shader_pipeline_desc&, UTL_continuation&&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(request.rendering_infos.size(), 1u);
}

}
