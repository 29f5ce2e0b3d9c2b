// The draw context: the anti-aliased line texture's pixels, the rounded rectangle's outline, text queueing and the
// order text is drawn in (no device needed for these); then, on the CPU Vulkan device, the recording rules (what is
// recorded and what is not, the texture reference a bind holds until the flush, the modelview around a flush,
// scissor states and clip scopes), and shapes, lines, images and text drawn offscreen, read back and checked at
// chosen pixels and against a small reference picture per case in tests/reference/.
//
// The reference pictures are rewritten from what the test draws when CORVIDA_UPDATE_REFERENCES is set to 1; look
// at them before checking them in.
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_immediate.h"
#include "core/OGL/OGL_legacy_shaders.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/OGL/tests/ogl_draw_test.h"
#include "core/TEX/TEX_load.h"
#include "core/TEX/TEX_obj.h"
#include "core/TEX/tman.h"
#include "core/debug/low_memory.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_texture.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// ---- the anti-aliased line texture ----

struct aa_level {
    int32_t width;
    int32_t height;
    size_t offset; // bytes from the start of the chain
};

std::vector<aa_level> aa_levels()
{
    std::vector<aa_level> levels;
    size_t offset = 0;
    int32_t width = OGL_aa_lines_width;
    for (int32_t level = 0; level < OGL_aa_lines_levels; ++level) {
        const int32_t height = std::max(1, width / 2);
        levels.push_back({ width, height, offset });
        offset += size_t(width) * size_t(height) * 4;
        width = std::max(1, width / 2);
    }
    return levels;
}

TEST(draw_context_aa_lines, coverage_functions_at_their_edges)
{
    struct coverage_case {
        const char* name;
        OGL_coverage_fn coverage;
        float u, v, texel;
        int want;
    };
    const coverage_case cases[] = {
        { "disc centre", OGL_aa_disc_coverage, 0.5f, 0.5f, 1.0f / 128, 255 },
        { "disc, far outside", OGL_aa_disc_coverage, 0.0f, 0.0f, 1.0f / 128, 0 },
        // On the radius the sample sits half-way through the one-texel edge.
        { "disc, on the radius", OGL_aa_disc_coverage, 0.75f, 0.5f, 1.0f / 128, 127 },
        { "disc, edge without width", OGL_aa_disc_coverage, 0.9f, 0.1f, 0.0f, 127 },
        { "square, inside", OGL_aa_square_coverage, 0.5f, 0.3f, 1.0f / 128, 255 },
        { "square, on its corner", OGL_aa_square_coverage, 0.25f, 0.75f, 1.0f / 128, 255 },
        { "square, just outside", OGL_aa_square_coverage, 0.76f, 0.5f, 1.0f / 128, 0 },
    };
    for (const coverage_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(int(c.coverage(c.u, c.v, c.texel)), c.want, 1);
    }
}

TEST(draw_context_aa_lines, the_chain_holds_a_disc_and_a_square_per_level_and_grey_in_the_smallest)
{
    const std::vector<uint8_t> pixels = OGL_make_aa_lines_pixels();
    const std::vector<aa_level> levels = aa_levels();
    ASSERT_EQ(levels.back().width, 1);
    ASSERT_EQ(levels.back().height, 1);
    ASSERT_EQ(pixels.size(), levels.back().offset + 4);
    ASSERT_EQ(pixels.size(), OGL_aa_lines_byte_size());

    auto texel = [&](int32_t level, int32_t column, int32_t row) {
        const aa_level& l = levels[size_t(level)];
        const uint8_t* p = pixels.data() + l.offset + (size_t(row) * size_t(l.width) + size_t(column)) * 4;
        return std::array<int, 4> { p[0], p[1], p[2], p[3] };
    };
    struct texel_case {
        const char* name;
        int32_t level, column, row;
        int alpha;
    };
    const texel_case cases[] = {
        // Level 0: 256 x 128, two 128 x 128 tiles; the shapes sit in each tile's first quadrant, the disc centre
        // at texel (32, 32).
        { "level 0, disc centre", 0, 32, 32, 255 },
        { "level 0, disc tile corner", 0, 0, 0, 0 },
        { "level 0, disc tile, far quadrant", 0, 100, 100, 0 },
        { "level 0, square inside", 0, 128 + 40, 20, 255 },
        { "level 0, square, beyond its right side", 0, 128 + 70, 20, 0 },
        // Level 6: 4 x 2, tiles of 2 x 2 texels.
        { "level 6, disc texel at the centre", 6, 0, 0, 255 },
        { "level 6, disc texel outside", 6, 1, 1, 0 },
        { "level 6, square texel inside", 6, 2, 0, 255 },
        { "level 6, square texel outside", 6, 3, 0, 0 },
        // The two smallest levels are half-transparent white.
        { "level 7", 7, 1, 0, 128 },
        { "level 8", 8, 0, 0, 128 },
    };
    for (const texel_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<int, 4> t = texel(c.level, c.column, c.row);
        EXPECT_EQ(t[0], 255);
        EXPECT_EQ(t[1], 255);
        EXPECT_EQ(t[2], 255);
        EXPECT_EQ(t[3], c.alpha);
    }
    // Every texel is white: only the alpha carries coverage, so the line's colour comes from the draw colour.
    for (size_t i = 0; i < pixels.size(); i += 4)
        ASSERT_TRUE(pixels[i] == 255 && pixels[i + 1] == 255 && pixels[i + 2] == 255) << "texel byte " << i;
}

TEST(draw_context_aa_lines, tiles_fill_only_their_square_of_a_wider_row)
{
    // A 4 x 4 tile inside rows of 6 texels: the two texels right of the tile keep their bytes.
    std::vector<uint8_t> rows(6 * 4 * 4, 7);
    OGL_fill_coverage_tile(rows.data(), 4, 6 * 4, OGL_aa_square_coverage);
    for (int row = 0; row < 4; ++row) {
        for (int column = 4; column < 6; ++column) {
            const uint8_t* p = rows.data() + (size_t(row) * 6 + size_t(column)) * 4;
            EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(4, 7)) << row << ", " << column;
        }
    }
    // Square coverage of texel centres 0.375, 0.625, 0.875, 1.125: the first two are inside.
    const uint8_t* first_row = rows.data();
    EXPECT_EQ(first_row[3], 255);
    EXPECT_EQ(first_row[4 + 3], 255);
    EXPECT_EQ(first_row[8 + 3], 0);
    EXPECT_EQ(first_row[12 + 3], 0);
}

// ---- the rounded rectangle's outline ----

TEST(draw_context_shapes, a_rounded_rectangle_is_44_vertices_clockwise_around_four_arcs)
{
    const OGL_int_rect rect { 10, 20, 110, 70 };
    const int32_t r = 8;
    float v[OGL_rounded_rect_vertex_count * 4];
    OGL_rounded_rect_vertices(rect, r, v);
    auto x = [&](int i) { return v[i * 4]; };
    auto y = [&](int i) { return v[i * 4 + 1]; };

    struct vertex_case {
        const char* name;
        int index;
        float x, y;
    };
    const vertex_case cases[] = {
        { "first: the left end of the top-left arc", 0, 10.0f, 62.0f },
        { "end of the top-left arc, at the top", 10, 18.0f, 70.0f },
        { "start of the top-right arc, at the top", 11, 102.0f, 70.0f },
        { "end of the top-right arc, at the right", 21, 110.0f, 62.0f },
        { "start of the bottom-right arc", 22, 110.0f, 28.0f },
        { "end of the bottom-right arc, at the bottom", 32, 102.0f, 20.0f },
        { "start of the bottom-left arc, at the bottom", 33, 18.0f, 20.0f },
        { "last: the left end of the bottom-left arc", 43, 10.0f, 28.0f },
    };
    for (const vertex_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(x(c.index), c.x, 1e-3f);
        EXPECT_NEAR(y(c.index), c.y, 1e-3f);
    }
    for (int i = 0; i < OGL_rounded_rect_vertex_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(x(i), 10.0f - 1e-3f);
        EXPECT_LE(x(i), 110.0f + 1e-3f);
        EXPECT_GE(y(i), 20.0f - 1e-3f);
        EXPECT_LE(y(i), 70.0f + 1e-3f);
        EXPECT_EQ(v[i * 4 + 2], 0.0f);
        EXPECT_EQ(v[i * 4 + 3], 0.0f);
    }
    // Clockwise (y up): the signed area of the outline is negative.
    double area = 0.0;
    for (int i = 0; i < OGL_rounded_rect_vertex_count; ++i) {
        const int j = (i + 1) % OGL_rounded_rect_vertex_count;
        area += double(x(i)) * y(j) - double(x(j)) * y(i);
    }
    EXPECT_LT(area, 0.0);
    // The area is the rectangle's less the four corners' squares outside the quarter discs (within the polygon's
    // chord error).
    const double want = 100.0 * 50.0 - (4.0 - M_PI) * r * r;
    EXPECT_NEAR(-area / 2.0, want, 2.0);
}

TEST(draw_context_shapes, a_radius_past_half_the_shorter_side_makes_a_pill_not_a_folded_outline)
{
    // A step pill: 160 x 40 with a radius of 31, which the arcs could not take without crossing.
    const OGL_int_rect rect { 0, 0, 160, 40 };
    float v[OGL_rounded_rect_vertex_count * 4];
    OGL_rounded_rect_vertices(rect, 31, v);
    auto x = [&](int i) { return v[i * 4]; };
    auto y = [&](int i) { return v[i * 4 + 1]; };
    // The arcs meet at the middle of each end: a half disc of radius 20 there.
    EXPECT_NEAR(x(0), 0.0f, 1e-3f);
    EXPECT_NEAR(y(0), 20.0f, 1e-3f);
    EXPECT_NEAR(x(43), 0.0f, 1e-3f);
    EXPECT_NEAR(y(43), 20.0f, 1e-3f);
    EXPECT_NEAR(x(21), 160.0f, 1e-3f);
    EXPECT_NEAR(y(21), 20.0f, 1e-3f);
    // The outline is convex and turns one way all round (no fold): every corner turns clockwise or goes straight.
    for (int i = 0; i < OGL_rounded_rect_vertex_count; ++i) {
        const int j = (i + 1) % OGL_rounded_rect_vertex_count;
        const int k = (i + 2) % OGL_rounded_rect_vertex_count;
        const double cross = double(x(j) - x(i)) * (y(k) - y(j)) - double(y(j) - y(i)) * (x(k) - x(j));
        EXPECT_LE(cross, 1e-3) << i;
    }
    // Its area is the stadium's, the rectangle less the corners outside the two half discs (within the chord
    // error of 40 steps of 9 degrees on a radius of 20).
    double area = 0.0;
    for (int i = 0; i < OGL_rounded_rect_vertex_count; ++i) {
        const int j = (i + 1) % OGL_rounded_rect_vertex_count;
        area += double(x(i)) * y(j) - double(x(j)) * y(i);
    }
    EXPECT_NEAR(-area / 2.0, 160.0 * 40.0 - (4.0 - M_PI) * 20.0 * 20.0, 8.0);
}

// ---- text queueing ----

// Text queueing touches neither the device nor the thread state: a context without init serves.
TEST(draw_context_text, empty_text_queues_nothing_and_makes_no_layer)
{
    OGL_draw_context context;
    auto* font = reinterpret_cast<OGL_font*>(uintptr_t(0x1000));
    const char nul_first[] = { '\0', 'a', 'b' };
    const std::string text = "abc";
    context.draw_text(0, font, 1, -1, 0, 0, text.data(), text.data(), 0, 0, 0, 1);
    context.draw_text(0, font, 1, -1, 0, 0, nul_first, nul_first + 3, 0, 0, 0, 1);
    context.draw_text(2, font, 1, -1, 0, 0, "", nullptr, 0, 0, 0, 1);
    context.draw_string(1, font, 1, -1, 0, 0, "", 0, 0, 0, 1);
    EXPECT_TRUE(context.layers().empty());
    EXPECT_TRUE(context.commands().empty());
}

TEST(draw_context_text, runs_group_by_layer_and_key_and_keep_their_order_within_a_key)
{
    OGL_draw_context context;
    auto* font_a = reinterpret_cast<OGL_font*>(uintptr_t(0x1000));
    auto* font_b = reinterpret_cast<OGL_font*>(uintptr_t(0x2000));
    // Queued in an order that is neither the layer nor the key order.
    context.draw_string(3, font_b, 1, -1, 1, 0, "b on 3", 0, 0, 0, 1.0f);
    context.draw_string(0, font_b, 1, -1, 2, 0, "b first", 0, 0, 0, 1.0f);
    context.draw_string(0, font_a, 5, -1, 3, 0, "a colour 5", 0, 0, 0, 1.0f);
    context.draw_string(0, font_a, 1, 4, 4, 0, "a outline 4", 0, 0, 0, 1.0f);
    context.draw_string(0, font_b, 1, -1, 5, 0, "b second", 0, 0, 0, 1.0f);
    context.draw_string(0, font_a, 1, -1, 6, 0, "a half alpha", 0, 0, 0, 0.5f);
    context.draw_string(0, font_a, 1, -1, 7, 0, "a", 0, 0, 0, 1.0f);
    const char nul_terminated[] = "up to here\0not this";
    context.draw_text(1, font_a, 1, -1, 8, 0, nul_terminated, nullptr, 3.0f, 200.0f, 2, 1.0f);

    // Layer 3 made layers 0 to 3; layer 2 stays empty.
    ASSERT_EQ(context.layers().size(), 4u);
    EXPECT_TRUE(context.layers()[2].empty());
    EXPECT_EQ(context.layers()[3].size(), 1u);

    // Layer 0 in key order: font address, text colour, alpha, outline colour.
    std::vector<std::string> order;
    for (const auto& [key, runs] : context.layers()[0])
        for (const OGL_text_run& run : runs)
            order.push_back(run.text);
    const std::vector<std::string> want = { "a half alpha", "a", "a outline 4", "a colour 5", "b first", "b second" };
    EXPECT_EQ(order, want);

    // The copy stops at the NUL when no end is given, and the run keeps its layout values.
    const auto& layer1 = context.layers()[1];
    ASSERT_EQ(layer1.size(), 1u);
    const OGL_text_run& run = layer1.begin()->second.front();
    EXPECT_EQ(run.text, "up to here");
    EXPECT_EQ(run.x, 8.0f);
    EXPECT_EQ(run.fixed_advance, 3.0f);
    EXPECT_EQ(run.wrap_width, 200.0f);
    EXPECT_EQ(run.alignment, 2);
    // Queued text records no command.
    EXPECT_TRUE(context.commands().empty());
}

TEST(draw_context_text, keys_order_by_font_colour_alpha_then_outline)
{
    auto* low = reinterpret_cast<OGL_font*>(uintptr_t(0x1000));
    auto* high = reinterpret_cast<OGL_font*>(uintptr_t(0x2000));
    struct key_case {
        const char* name;
        OGL_text_key a;
        OGL_text_key b;
        bool a_first;
    };
    const key_case cases[] = {
        { "font address decides first", { low, 9, 1.0f, 9 }, { high, 0, 0.0f, -1 }, true },
        { "then the text colour", { low, 2, 0.0f, 9 }, { low, 3, 0.0f, -1 }, true },
        { "then the alpha", { low, 2, 0.25f, 9 }, { low, 2, 0.5f, -1 }, true },
        { "then the outline colour", { low, 2, 0.5f, -1 }, { low, 2, 0.5f, 0 }, true },
        { "equal keys", { low, 2, 0.5f, 3 }, { low, 2, 0.5f, 3 }, false },
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a < c.b, c.a_first);
        if (c.a_first) {
            EXPECT_FALSE(c.b < c.a);
        }
    }
}

} // namespace

// ---- on the CPU Vulkan device ----

namespace {

// Palette entries drawn below (untinted, index 10 and above): red, green, white, a dark grey.
constexpr int32_t palette_red = 71;
constexpr int32_t palette_green = 58;
constexpr int32_t palette_white = 44;

// The shared 2D fixture: the device, the 2D layer started once, a 64 x 64 canvas per test.
using draw_device_test = ogl_draw_test;

// A rectangle of two triangles in the default layout (2 position, 2 texture coordinates).
void fill_rect(OGL_draw_context& context, float x0, float y0, float x1, float y1, float u0 = 0, float v0 = 0,
    float u1 = 1, float v1 = 1)
{
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    const int32_t base = context.begin_indexed_vertices(gfx_primitive_triangles, 4, 6, &vertices, &indices);
    const float quad[16] = { x0, y0, u0, v0, x0, y1, u0, v1, x1, y0, u1, v0, x1, y1, u1, v1 };
    std::memcpy(vertices, quad, sizeof quad);
    const uint32_t order[6] = { 0, 1, 2, 2, 1, 3 };
    for (uint32_t index : order)
        *indices++ = uint32_t(base) + index;
    context.end_indexed_vertices(0, 0);
}

void solid_rect(
    OGL_draw_context& context, float x0, float y0, float x1, float y1, int32_t palette_index, float alpha = 1.0f)
{
    context.bind_texture(tman_class::global().white());
    context.set_palette_color(palette_index, alpha);
    fill_rect(context, x0, y0, x1, y1);
}

TEST_F(draw_device_test, equal_state_is_recorded_once_and_again_after_a_finish)
{
    OGL_draw_context& context = begin_frame();
    auto count = [&](int32_t kind) {
        return std::count_if(context.commands().begin(), context.commands().end(),
            [kind](const OGL_draw_command& command) { return command.kind == kind; });
    };
    context.set_color(1, 0, 0, 1);
    context.set_color(1, 0, 0, 1);
    context.set_palette_color(palette_red, 1.0f); // the same colour through the palette
    EXPECT_EQ(count(OGL_draw_set_color), 1);
    context.set_color(1, 0, 0, 0.5f);
    EXPECT_EQ(count(OGL_draw_set_color), 2);

    TEX_obj* white = tman_class::global().white();
    context.bind_texture(white);
    context.bind_texture(white);
    EXPECT_EQ(count(OGL_draw_bind_texture), 1);

    // A reservation records the modelview once after a transform change, not again for the next one.
    OGL_load_identity();
    fill_rect(context, 0, 0, 4, 4);
    fill_rect(context, 4, 0, 8, 4);
    EXPECT_EQ(count(OGL_draw_set_transform), 1);
    EXPECT_TRUE(context.transform_recorded());

    // The finish forgets the cached state: the same colour and texture are recorded anew.
    context.finish();
    EXPECT_TRUE(context.commands().empty());
    EXPECT_EQ(context.color()[0], -1.0f);
    EXPECT_EQ(context.bound_texture(), nullptr);
    EXPECT_EQ(context.scissor_state(), -1);
    context.set_color(1, 0, 0, 0.5f);
    context.bind_texture(white);
    EXPECT_EQ(count(OGL_draw_set_color), 1);
    EXPECT_EQ(count(OGL_draw_bind_texture), 1);
    (void)end_frame();
}

TEST_F(draw_device_test, a_flush_leaves_the_modelview_as_it_was_before_it)
{
    OGL_draw_context& context = begin_frame();
    double moved[16];
    OGL_matrix_identity(moved);
    moved[12] = 5.0;
    OGL_load_modelview(moved);
    solid_rect(context, 0, 0, 4, 4, palette_red);
    double further[16];
    OGL_matrix_identity(further);
    further[12] = 9.0;
    further[13] = 2.0;
    OGL_load_modelview(further);
    solid_rect(context, 0, 0, 4, 4, palette_green);
    context.flush_vertices();
    context.flush(true, false);
    EXPECT_TRUE(context.commands().empty());
    const OGL_thread_state& state = OGL_thread();
    EXPECT_EQ(state.modelview[12], 9.0);
    EXPECT_EQ(state.modelview[13], 2.0);
    const ogl_canvas_picture picture = end_frame();

    // Each rectangle was drawn with the modelview of its recording.
    const pixel_case cases[] = {
        { "red, moved by 5", 6, 2, { 255, 0, 0 } },
        { "green, moved by 9 and 2", 11, 4, { 0, 255, 0 } },
        { "left of both", 2, 2, { 0, 0, 64 } },
    };
    expect_pixels(picture, cases);
}

TEST_F(draw_device_test, a_bind_keeps_its_texture_alive_until_the_flush_though_the_object_goes)
{
    // A 2 x 2 red texture of its own, which the test releases after binding it.
    const size_t bytes = 2 * 2 * 4;
    TEX_pixel_block block(static_cast<uint8_t*>(flagging_malloc(bytes)));
    ASSERT_TRUE(block);
    for (size_t i = 0; i < bytes; i += 4) {
        block.get()[i] = 255;
        block.get()[i + 1] = 0;
        block.get()[i + 2] = 0;
        block.get()[i + 3] = 255;
    }
    tman_class& manager = tman_class::global();
    TEX_obj* red = manager.add_texture(
        uint32_t(tman_color::rgba) | TEX_load_flags::nearest, std::move(block), 2, 2, 1, false, "draw test red", 0);
    ASSERT_NE(red, nullptr);
    ASSERT_TRUE(ogl_canvas_pump_until(m_device, [red] { return red->uploaded().is_done(); }));
    ASSERT_TRUE(ogl_canvas_pump_until(m_device, [red] { return red->reference_count() == 1; }))
        << red->reference_count();

    // The references on the device texture without the draw context's.
    uint32_t held = 0;
    {
        gfx_object_handle<gfx_bindable_image> probe = red->get_gfx_texture();
        ASSERT_TRUE(probe);
        held = probe->reference_count() - 1;
    }

    OGL_draw_context& context = begin_frame();
    context.set_color(1, 1, 1, 1);
    context.bind_texture(red);
    fill_rect(context, 8, 8, 40, 40);
    ASSERT_FALSE(context.commands().empty());
    gfx_bindable_image* image = context.bound_texture();
    ASSERT_NE(image, nullptr);
    const auto bind = std::find_if(context.commands().begin(), context.commands().end(),
        [](const OGL_draw_command& command) { return command.kind == OGL_draw_bind_texture; });
    ASSERT_NE(bind, context.commands().end());
    EXPECT_EQ(bind->texture.get(), image);
    EXPECT_EQ(image->reference_count(), held + 1) << "the bind command holds one reference";

    // The object goes (a reload would swap its texture the same way): the command's reference is the last one.
    manager.release_texture(red);
    EXPECT_EQ(image->reference_count(), 1u);

    const ogl_canvas_picture picture = end_frame();
    const pixel_case cases[] = {
        { "inside the textured rectangle", 20, 20, { 255, 0, 0 } },
        { "outside it", 50, 50, { 0, 0, 64 } },
    };
    expect_pixels(picture, cases);
}

TEST_F(draw_device_test, scissor_states_and_clip_scopes)
{
    OGL_draw_context& context = begin_frame();
    gfx_command_buffer* buffer = canvas().command_buffer();

    // Unknown switches the device scissor off and becomes off.
    ASSERT_EQ(context.scissor_state(), -1);
    context.clear_scissor();
    EXPECT_EQ(context.scissor_state(), 0);
    EXPECT_FALSE(buffer->scissor_enabled());

    {
        // Opened while off: its rectangle as given; off again at its end.
        OGL_clip_scope outer(context, 8, 8, 32, 32);
        EXPECT_EQ(context.scissor_state(), 1);
        EXPECT_TRUE(buffer->scissor_enabled());
        EXPECT_EQ(context.scissor(), (std::array<float, 4> { 8, 8, 32, 32 }));
        {
            OGL_clip_scope inner(context, 30, 0, 20, 20);
            EXPECT_EQ(context.scissor(), (std::array<float, 4> { 30, 8, 10, 12 }));
            {
                // No overlap: an empty size, never a negative one.
                OGL_clip_scope apart(context, 0, 50, 5, 5);
                EXPECT_EQ(context.scissor()[2], 0.0f);
                EXPECT_EQ(context.scissor()[3], 0.0f);
            }
            EXPECT_EQ(context.scissor(), (std::array<float, 4> { 30, 8, 10, 12 }));
            solid_rect(context, 0, 0, 64, 64, palette_green);
        }
        EXPECT_EQ(context.scissor(), (std::array<float, 4> { 8, 8, 32, 32 }));
    }
    EXPECT_EQ(context.scissor_state(), 0);
    EXPECT_FALSE(buffer->scissor_enabled());

    // Setting the rectangle that is already on records nothing and flushes nothing.
    context.set_scissor(0, 0, 16, 16);
    solid_rect(context, 0, 0, 64, 64, palette_red);
    const size_t pending = context.commands().size();
    context.set_scissor(0, 0, 16, 16);
    EXPECT_EQ(context.commands().size(), pending);
    const ogl_canvas_picture picture = end_frame();

    const pixel_case cases[] = {
        { "inside the inner clip", 35, 15, { 0, 255, 0 } },
        { "inside the outer clip, outside the inner", 20, 30, { 0, 0, 64 } },
        { "outside both clips", 50, 50, { 0, 0, 64 } },
        { "inside the last scissor", 5, 5, { 255, 0, 0 } },
        { "just right of the last scissor", 17, 5, { 0, 0, 64 } },
    };
    expect_pixels(picture, cases);
}

TEST_F(draw_device_test, rectangles_blend_in_recording_order)
{
    OGL_draw_context& context = begin_frame();
    solid_rect(context, 4, 4, 36, 36, palette_red);
    solid_rect(context, 20, 20, 60, 60, palette_green, 0.5f);
    solid_rect(context, 44, 4, 60, 12, palette_white);
    const ogl_canvas_picture picture = end_frame();
    const pixel_case cases[] = {
        { "red alone", 10, 10, { 255, 0, 0 } },
        { "half green over red", 30, 30, { 128, 128, 0 } },
        { "half green over the clear colour", 50, 50, { 0, 128, 32 } },
        { "white", 50, 8, { 255, 255, 255 } },
        { "clear colour", 2, 60, { 0, 0, 64 } },
    };
    expect_pixels(picture, cases, 4);
    expect_reference("rectangles", picture);
}

TEST_F(draw_device_test, rectangles_of_recorded_colours_share_a_draw_and_others_keep_the_slot_colour)
{
    OGL_draw_context& context = begin_frame();
    auto vertex_run_commands = [&] {
        return std::count_if(context.commands().begin(), context.commands().end(),
            [](const OGL_draw_command& command) { return command.kind == OGL_draw_vertex_runs; });
    };
    context.bind_texture(tman_class::global().white());
    // No colour recorded since the reset: drawn in the draw colour slot as the replay finds it, white.
    fill_rect(context, 0, 0, 16, 16);
    // Colours the recorder sets: one draw for all four, blending in recording order.
    context.set_palette_color(palette_red, 1.0f);
    fill_rect(context, 16, 0, 32, 16);
    context.set_palette_color(palette_green, 1.0f);
    fill_rect(context, 32, 0, 48, 16);
    context.set_color(0.0f, 0.0f, 1.0f, 1.0f);
    fill_rect(context, 48, 0, 64, 16);
    context.set_palette_color(palette_red, 0.5f);
    fill_rect(context, 40, 8, 56, 24);
    context.flush_vertices();
    EXPECT_EQ(vertex_run_commands(), 2);
    // Replayed in the middle of the frame, as a scissor change does: the next rectangle records no colour of its
    // own and takes what the replay left in the slot (half red); the green one after it lies above it.
    context.flush(true, false);
    fill_rect(context, 0, 32, 16, 48);
    context.set_palette_color(palette_green, 1.0f);
    fill_rect(context, 8, 40, 24, 56);
    const ogl_canvas_picture picture = end_frame();

    const pixel_case cases[] = {
        { "white, from the slot", 8, 4, { 255, 255, 255 } },
        { "red", 24, 4, { 255, 0, 0 } },
        { "green", 36, 4, { 0, 255, 0 } },
        { "blue", 60, 4, { 0, 0, 255 } },
        { "half red over green", 44, 12, { 128, 128, 0 } },
        { "half red over blue", 52, 12, { 128, 0, 128 } },
        { "half red over the clear colour", 48, 20, { 128, 0, 32 } },
        { "half red from the slot after the replay", 4, 36, { 128, 0, 32 } },
        { "green above it", 12, 44, { 0, 255, 0 } },
    };
    expect_pixels(picture, cases);
}

TEST_F(draw_device_test, a_rounded_rectangle_leaves_its_corners_out)
{
    OGL_draw_context& context = begin_frame();
    context.draw_rounded_rect(OGL_int_rect { 8, 8, 56, 40 }, 10, palette_white, 1.0f);
    const ogl_canvas_picture picture = end_frame();
    const pixel_case cases[] = {
        { "centre", 32, 24, { 255, 255, 255 } },
        { "left edge, middle", 9, 24, { 255, 255, 255 } },
        { "top edge, middle", 32, 39, { 255, 255, 255 } },
        { "bottom-left corner, outside the arc", 9, 9, { 0, 0, 64 } },
        { "top-right corner, outside the arc", 55, 39, { 0, 0, 64 } },
        { "above the rectangle", 32, 44, { 0, 0, 64 } },
    };
    expect_pixels(picture, cases);
    expect_reference("rounded_rect", picture);
}

TEST_F(draw_device_test, a_half_transparent_pill_is_one_even_colour_without_seam_or_notches)
{
    // As the step list draws its pills: a radius larger than half the height, at partial alpha, where any part the
    // fan covered twice would show lighter.
    OGL_draw_context& context = begin_frame();
    context.draw_rounded_rect(OGL_int_rect { 4, 16, 60, 40 }, 31, palette_white, 0.5f);
    const ogl_canvas_picture picture = end_frame();
    const auto inside = rgb_at(picture, 32, 28);
    EXPECT_NEAR(inside[0], 128, 2);
    // Every pixel well inside the pill's outline is the same colour: along the middle row to the ends, and along
    // both diagonals of the straight part.
    for (uint32_t px = 6; px <= 58; ++px)
        EXPECT_EQ(rgb_at(picture, px, 28), inside) << px;
    for (uint32_t step = 0; step <= 20; ++step) {
        EXPECT_EQ(rgb_at(picture, 17 + step, 18 + step), inside) << step;
        EXPECT_EQ(rgb_at(picture, 47 - step, 18 + step), inside) << step;
    }
    // Outside the half discs at the ends: nothing.
    EXPECT_EQ(rgb_at(picture, 5, 17), (std::array<int, 3> { 0, 0, 64 }));
    EXPECT_EQ(rgb_at(picture, 58, 38), (std::array<int, 3> { 0, 0, 64 }));
}

TEST_F(draw_device_test, lines_fade_out_across_their_width)
{
    OGL_draw_context& context = begin_frame();
    context.set_palette_color(palette_white, 1.0f);
    context.draw_line(8, 20.5f, 56, 20.5f, 8.0f);
    context.draw_line(32, 32, 32, 60, 2.0f);
    const ogl_canvas_picture picture = end_frame();

    // Across the wide horizontal line: brightest on its centre line, dimmer towards its edges, nothing beyond.
    auto brightness = [&](uint32_t x, uint32_t y) { return rgb_at(picture, x, y)[0]; };
    EXPECT_GT(brightness(32, 20), 200);
    EXPECT_LT(brightness(32, 17), brightness(32, 20));
    EXPECT_LT(brightness(32, 24), brightness(32, 20));
    EXPECT_LT(brightness(32, 27), 8);
    EXPECT_LT(brightness(32, 14), 8);
    // Beyond its ends.
    EXPECT_LT(brightness(4, 20), 8);
    EXPECT_LT(brightness(60, 20), 8);
    // The thin vertical line is there, and only near x = 32.
    EXPECT_GT(brightness(32, 45), 32);
    EXPECT_LT(brightness(38, 45), 8);
    expect_reference("lines", picture);
}

TEST_F(draw_device_test, an_image_is_drawn_with_its_texels_and_the_draw_colour)
{
    // A 2 x 2 texture, rows from the bottom: red, green / blue, white.
    const uint8_t texels[16] = { 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255 };
    TEX_pixel_block block(static_cast<uint8_t*>(flagging_malloc(sizeof texels)));
    ASSERT_TRUE(block);
    std::memcpy(block.get(), texels, sizeof texels);
    tman_class& manager = tman_class::global();
    TEX_obj* image = manager.add_texture(
        uint32_t(tman_color::rgba) | TEX_load_flags::nearest, std::move(block), 2, 2, 1, false, "draw test quad", 0);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(ogl_canvas_pump_until(m_device, [image] { return image->uploaded().is_done(); }));

    OGL_draw_context& context = begin_frame();
    context.set_color(1, 1, 1, 1);
    context.bind_texture(image);
    fill_rect(context, 0, 0, 32, 32);
    // The same image tinted by half-grey.
    context.set_color(0.5f, 0.5f, 0.5f, 1);
    fill_rect(context, 32, 32, 64, 64);
    const ogl_canvas_picture picture = end_frame();
    manager.release_texture(image);

    const pixel_case cases[] = {
        { "bottom left texel", 4, 4, { 255, 0, 0 } },
        { "bottom right texel", 28, 4, { 0, 255, 0 } },
        { "top left texel", 4, 28, { 0, 0, 255 } },
        { "top right texel", 28, 28, { 255, 255, 255 } },
        { "tinted, top right texel", 60, 60, { 128, 128, 128 } },
        { "tinted, bottom left texel", 36, 36, { 128, 0, 0 } },
    };
    expect_pixels(picture, cases);
    expect_reference("image", picture);
}

// A texture made while a frame is drawn (an image the frame asks for the first time, or again after its last
// reference went) shows its texels in that very frame, not the grey default texture that stands in for textures
// still on their way. Each round makes, draws and lets go of one texture in its own colour, and also puts a
// second one, made in the middle of the frame, beside it.
TEST_F(draw_device_test, a_texture_made_while_the_frame_is_drawn_shows_in_that_frame)
{
    tman_class& manager = tman_class::global();
    const auto make = [&manager](std::array<uint8_t, 3> rgb) {
        TEX_pixel_block block(static_cast<uint8_t*>(flagging_malloc(2 * 2 * 4)));
        if (!block)
            return static_cast<TEX_obj*>(nullptr);
        for (size_t i = 0; i < 2 * 2 * 4; i += 4) {
            block.get()[i] = rgb[0];
            block.get()[i + 1] = rgb[1];
            block.get()[i + 2] = rgb[2];
            block.get()[i + 3] = 255;
        }
        return manager.add_texture(uint32_t(tman_color::rgba) | TEX_load_flags::nearest, std::move(block), 2, 2, 1,
            false, "first frame texture", 0);
    };
    const std::array<std::array<uint8_t, 3>, 3> colours { { { 255, 0, 0 }, { 0, 255, 0 }, { 255, 255, 0 } } };
    for (size_t round = 0; round < colours.size(); ++round) {
        SCOPED_TRACE(round);
        const std::array<uint8_t, 3> left = colours[round];
        const std::array<uint8_t, 3> right = colours[(round + 1) % colours.size()];
        OGL_draw_context& context = begin_frame();
        context.set_color(1, 1, 1, 1);
        TEX_obj* first = make(left);
        ASSERT_NE(first, nullptr);
        context.bind_texture(first);
        fill_rect(context, 0, 0, 32, 64);
        // Drawn in between: the second texture comes after the frame's command buffer has work in it.
        context.bind_texture(tman_class::global().white());
        context.set_color(0, 0, 1, 1);
        fill_rect(context, 30, 0, 34, 64);
        context.set_color(1, 1, 1, 1);
        TEX_obj* second = make(right);
        ASSERT_NE(second, nullptr);
        context.bind_texture(second);
        fill_rect(context, 34, 0, 64, 64);
        const ogl_canvas_picture picture = end_frame();
        manager.release_texture(first);
        manager.release_texture(second);

        const pixel_case cases[] = {
            { "the first texture", 8, 8, { left[0], left[1], left[2] } },
            { "the first texture, top", 20, 56, { left[0], left[1], left[2] } },
            { "between them", 32, 32, { 0, 0, 255 } },
            { "the second texture", 48, 8, { right[0], right[1], right[2] } },
            { "the second texture, top", 60, 56, { right[0], right[1], right[2] } },
        };
        expect_pixels(picture, cases);
    }
}

TEST_F(draw_device_test, rectangles_switching_between_many_textures_each_show_their_own)
{
    // Nine one-texel textures of distinct colours: more than a drawing thread keeps sets for at once, so that the
    // second row finds some textures' sets still written and others taken over by later textures.
    constexpr int textures = 9;
    auto colour = [](int i) { return std::array<int, 3> { 28 * i, 255 - 28 * i, (i % 3) * 120 }; };
    tman_class& manager = tman_class::global();
    std::vector<TEX_obj*> images;
    for (int i = 0; i < textures; ++i) {
        TEX_pixel_block block(static_cast<uint8_t*>(flagging_malloc(4)));
        ASSERT_TRUE(block);
        const std::array<int, 3> rgb = colour(i);
        const uint8_t texel[4] = { uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2]), 255 };
        std::memcpy(block.get(), texel, sizeof texel);
        images.push_back(manager.add_texture(uint32_t(tman_color::rgba) | TEX_load_flags::nearest, std::move(block), 1,
            1, 1, false, "switch test texel", 0));
        ASSERT_NE(images.back(), nullptr);
    }
    ASSERT_TRUE(ogl_canvas_pump_until(m_device, [&images] {
        return std::all_of(images.begin(), images.end(), [](TEX_obj* image) { return image->uploaded().is_done(); });
    }));

    // Row 0 in texture order, row 1 in reverse order; every rectangle binds another texture than the one before.
    OGL_draw_context& context = begin_frame();
    context.set_color(1, 1, 1, 1);
    auto column_texture = [](int row, int column) { return row == 0 ? column : textures - 1 - column; };
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < textures; ++column) {
            context.bind_texture(images[size_t(column_texture(row, column))]);
            const float x = float(column * 7);
            const float y = float(row * 32);
            fill_rect(context, x, y, x + 7, y + 32);
        }
    }
    const ogl_canvas_picture picture = end_frame();
    for (TEX_obj* image : images)
        manager.release_texture(image);

    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < textures; ++column) {
            SCOPED_TRACE("row " + std::to_string(row) + ", column " + std::to_string(column));
            const std::array<int, 3> want = colour(column_texture(row, column));
            const auto got = rgb_at(picture, uint32_t(column * 7 + 3), uint32_t(row * 32 + 16));
            for (size_t c = 0; c < 3; ++c)
                EXPECT_NEAR(got[c], want[c], 2);
        }
    }
}


// Rectangles that switch textures at every rectangle, tinted in turn, as skinned widgets draw. With the texture
// table each texture switch goes on in the same vertex run: ten textures make two table draws (eight, then a
// ninth starts a new table) where they were ten draws. A replay in the middle of the frame is followed by a
// rectangle without a colour of its own (a run outside the table, drawn by the mode's variant in the slot colour
// the replay left) and by table runs again. Every rectangle shows its texel times its tint, and the frame is the
// same picture, byte for byte, with the table switched off.
TEST_F(draw_device_test, rectangles_in_alternating_textures_share_a_table_draw_and_draw_what_separate_draws_do)
{
    ASSERT_NE(OGL_legacy_table_module(), nullptr) << "the CPU device indexes sampler arrays per fragment";
    constexpr int textures = 10;
    auto texel = [](int i) { return std::array<int, 3> { 25 * i, 250 - 25 * i, (i % 3) * 110 }; };
    tman_class& manager = tman_class::global();
    std::vector<TEX_obj*> images;
    for (int i = 0; i < textures; ++i) {
        TEX_pixel_block block(static_cast<uint8_t*>(flagging_malloc(4)));
        ASSERT_TRUE(block);
        const std::array<int, 3> rgb = texel(i);
        const uint8_t bytes[4] = { uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2]), 255 };
        std::memcpy(block.get(), bytes, sizeof bytes);
        images.push_back(manager.add_texture(uint32_t(tman_color::rgba) | TEX_load_flags::nearest, std::move(block), 1,
            1, 1, false, "table test texel", 0));
        ASSERT_NE(images.back(), nullptr);
    }
    ASSERT_TRUE(ogl_canvas_pump_until(m_device, [&images] {
        return std::all_of(images.begin(), images.end(), [](TEX_obj* image) { return image->uploaded().is_done(); });
    }));
    const std::array<float, 4> tints[2] = { { 1.0f, 1.0f, 1.0f, 1.0f }, { 1.0f, 0.5f, 1.0f, 1.0f } };

    struct table_draws {
        size_t runs = 0; // vertex-run commands before the replay in the middle
        std::vector<size_t> table_sizes; // their tables' sizes (0: outside the table)
    };
    // Row 0: ten rectangles of 6 x 16, each in its own texture and the tint of its column's parity; row 1 after
    // the replay: one rectangle in the last texture without a colour of its own, then four more in textures 0-3.
    auto draw_frame = [&](bool table, table_draws& draws) {
        OGL_draw_context& context = begin_frame();
        context.set_texture_table_enabled(table);
        for (int column = 0; column < textures; ++column) {
            context.bind_texture(images[size_t(column)]);
            const std::array<float, 4>& tint = tints[column % 2];
            context.set_color(tint[0], tint[1], tint[2], tint[3]);
            fill_rect(context, float(column * 6), 48, float(column * 6 + 6), 64);
        }
        context.flush_vertices();
        for (const OGL_draw_command& command : context.commands()) {
            if (command.kind == OGL_draw_vertex_runs) {
                ++draws.runs;
                draws.table_sizes.push_back(command.table.size());
            }
        }
        context.flush(true, false);
        fill_rect(context, 0, 16, 12, 32);
        for (int column = 0; column < 4; ++column) {
            context.bind_texture(images[size_t(column)]);
            const std::array<float, 4>& tint = tints[column % 2];
            context.set_color(tint[0], tint[1], tint[2], tint[3]);
            fill_rect(context, float(16 + column * 8), 16, float(24 + column * 8), 32);
        }
        context.set_texture_table_enabled(true);
        return end_frame();
    };
    table_draws with_table;
    table_draws without_table;
    const ogl_canvas_picture picture = draw_frame(true, with_table);
    const ogl_canvas_picture separate = draw_frame(false, without_table);
    for (TEX_obj* image : images)
        manager.release_texture(image);

    EXPECT_EQ(with_table.runs, 2u);
    EXPECT_EQ(with_table.table_sizes, std::vector<size_t>({ 8, 2 }));
    EXPECT_EQ(without_table.runs, size_t(textures));
    EXPECT_EQ(without_table.table_sizes, std::vector<size_t>(size_t(textures), 0));

    auto tinted = [&](int i, int tint) {
        const std::array<int, 3> rgb = texel(i);
        return std::array<int, 3> { int(std::lround(rgb[0] * tints[tint][0])),
            int(std::lround(rgb[1] * tints[tint][1])), int(std::lround(rgb[2] * tints[tint][2])) };
    };
    for (int column = 0; column < textures; ++column) {
        SCOPED_TRACE("row 0, column " + std::to_string(column));
        const std::array<int, 3> want = tinted(column, column % 2);
        const auto got = rgb_at(picture, uint32_t(column * 6 + 3), 56);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], want[c], 2);
    }
    {
        // The last texture in the slot colour the replay left: the last tint of row 0.
        SCOPED_TRACE("row 1, without a colour of its own");
        const std::array<int, 3> want = tinted(textures - 1, (textures - 1) % 2);
        const auto got = rgb_at(picture, 6, 24);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], want[c], 2);
    }
    for (int column = 0; column < 4; ++column) {
        SCOPED_TRACE("row 1, column " + std::to_string(column));
        const std::array<int, 3> want = tinted(column, column % 2);
        const auto got = rgb_at(picture, uint32_t(20 + column * 8), 24);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], want[c], 2);
    }
    ASSERT_FALSE(picture.rgba.empty());
    EXPECT_TRUE(picture.rgba == separate.rgba) << "the table draws other pixels than a draw per texture";
}


// A frame with every kind of drawing a description holds: a state reset, textures, colours, a transform, scissors,
// indexed rectangles, a rounded rectangle, a line, text and a flush in the middle. Each variant above 0 changes one
// thing of it.
void draw_described_scene(OGL_draw_context& context, int variant)
{
    context.reset_state();
    solid_rect(context, 4, 4, 28, 28, variant == 1 ? palette_green : palette_red);
    context.set_scissor(0, 0, variant == 2 ? 47.0f : 48.0f, 64);
    if (variant == 3)
        context.bind_texture(tman_class::global().aa_lines());
    else
        context.bind_texture(tman_class::global().white());
    context.set_palette_color(palette_white, 0.5f);
    fill_rect(context, 30, 4, 60, variant == 4 ? 29.0f : 28.0f);
    context.clear_scissor();
    OGL_push_transform();
    double shifted[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, variant == 5 ? 3.0 : 2.0, 2, 0, 1 };
    OGL_load_modelview(shifted);
    context.draw_rounded_rect(OGL_int_rect { 4, 34, 28, 58 }, 6, palette_green, 1.0f);
    OGL_pop_transform();
    context.flush(true, false);
    context.set_color(1, 1, 1, 1);
    context.draw_line(34, 40, 60, variant == 6 ? 61.0f : 60.0f, 3);
    context.draw_string(0, nullptr, 1, -1, 34, 36, variant == 7 ? "label" : "Label", 0, 0, 0, 1.0f);
    if (variant == 8) {
        // The same rectangle's corners, its two triangles in the other order.
        float* vertices = nullptr;
        uint32_t* indices = nullptr;
        const int32_t base = context.begin_indexed_vertices(gfx_primitive_triangles, 4, 6, &vertices, &indices);
        const float quad[16] = { 40, 4, 0, 0, 40, 8, 0, 1, 44, 4, 1, 0, 44, 8, 1, 1 };
        std::memcpy(vertices, quad, sizeof quad);
        for (uint32_t index : { 2u, 1u, 3u, 0u, 1u, 2u })
            *indices++ = uint32_t(base) + index;
        context.end_indexed_vertices(0, 0);
    } else {
        fill_rect(context, 40, 4, 44, 8);
    }
}

TEST_F(draw_device_test, a_probe_describes_the_frame_without_drawing_and_the_frame_drawn_after_it_is_unchanged)
{
    OGL_draw_context& context = begin_frame();
    draw_described_scene(context, 0);
    const ogl_canvas_picture plain = end_frame();

    std::vector<uint8_t> probe;
    std::vector<uint8_t> drawn;
    begin_frame();
    context.begin_description(&probe, true);
    EXPECT_TRUE(context.probing());
    draw_described_scene(context, 0);
    context.end_description();
    EXPECT_FALSE(context.probing());
    EXPECT_TRUE(context.commands().empty()) << "a probe records nothing to replay";
    EXPECT_TRUE(context.layers().empty()) << "nor any text";
    context.begin_description(&drawn, false);
    draw_described_scene(context, 0);
    context.end_description();
    const ogl_canvas_picture after_probe = end_frame();
    EXPECT_FALSE(probe.empty());
    EXPECT_EQ(probe, drawn) << "the probe describes what the frame draws";
    EXPECT_EQ(after_probe.rgba, plain.rgba) << "the probe left the context as it found it";

    // The next frame's vertices lie elsewhere in the streaming buffers; its description is the same.
    std::vector<uint8_t> again;
    begin_frame();
    context.begin_description(&again, false);
    draw_described_scene(context, 0);
    context.end_description();
    EXPECT_EQ(end_frame().rgba, plain.rgba);
    EXPECT_EQ(again, drawn);
}

TEST_F(draw_device_test, a_description_changes_with_anything_the_frame_draws_differently)
{
    const char* const changes[] = { "", "a colour", "a scissor", "a texture", "a vertex", "the transform",
        "a line's end", "a text", "the order of the triangles" };
    OGL_draw_context& context = begin_frame();
    std::vector<std::vector<uint8_t>> descriptions(std::size(changes));
    for (size_t variant = 0; variant < std::size(changes); ++variant) {
        context.begin_description(&descriptions[variant], true);
        draw_described_scene(context, int(variant));
        context.end_description();
    }
    std::vector<uint8_t> base_again;
    context.begin_description(&base_again, true);
    draw_described_scene(context, 0);
    context.end_description();
    (void)end_frame();
    EXPECT_EQ(base_again, descriptions[0]);
    for (size_t variant = 1; variant < std::size(changes); ++variant)
        EXPECT_NE(descriptions[variant], descriptions[0]) << changes[variant];
}

} // namespace
