// The line drawer and the slider marks drawn with it, on the CPU Vulkan device: frames drawn through the draw
// context, read back and checked at chosen pixels (y from the bottom).
#include "core/GUI/gui_line_drawer.h"
#include "core/GUI/gui_slider.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/tests/ogl_draw_test.h"
#include "core/TEX/tman.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Untinted palette entries: the slider's tick colour and its enabled detent colour, and a white.
constexpr int32_t k_tick_colour = 22;
constexpr int32_t k_detent_colour = 23;
constexpr int32_t k_white = 44;

class gui_line_drawer_test : public ogl_draw_test {
protected:
    gui_line_drawer_test()
        : ogl_draw_test(128)
    {
    }

    void SetUp() override
    {
        ogl_draw_test::SetUp();
        m_saved_palette = OGL_get_palette();
    }
    void TearDown() override
    {
        OGL_get_palette() = m_saved_palette;
        ogl_draw_test::TearDown();
    }

    // The caller's part of a run: the anti-aliased line texture and draw mode.
    static void begin_lines(OGL_draw_context& context)
    {
        context.bind_texture(tman_class::global().aa_lines());
        context.set_draw_mode(1);
    }

    static int red(const ogl_canvas_picture& picture, uint32_t x, uint32_t y) { return rgb_at(picture, x, y)[0]; }

private:
    OGL_palette m_saved_palette;
};

// Background: the fixture's dark blue has no red.
constexpr int k_dark = 8;
constexpr int k_lit = 160;

TEST_F(gui_line_drawer_test, a_polyline_overlaps_at_its_joins_and_ends_flat_at_its_free_ends)
{
    OGL_draw_context& context = begin_frame();
    begin_lines(context);
    gui_line_drawer lines(context);
    lines.set_palette_color(k_white, 1.0f);
    lines.set_half_width(3.0f);
    // An L as one polyline (the corner fed twice), and the same L as two lone segments to the right of it.
    for (const auto& [x, y] : { std::pair { 10.0f, 20.0f }, { 50.0f, 20.0f }, { 50.0f, 20.0f }, { 50.0f, 60.0f } })
        lines.add_point(x, y);
    EXPECT_EQ(lines.pending_points(), 3) << "the repeated corner is ignored";
    lines.segment(60.0f, 20.0f, 100.0f, 20.0f);
    EXPECT_EQ(lines.pending_points(), 0) << "a segment strokes what is pending first";
    lines.segment(100.0f, 20.0f, 100.0f, 60.0f);
    lines.finish();
    EXPECT_EQ(context.draw_mode(), 0) << "finishing puts the default draw mode back";
    const ogl_canvas_picture picture = end_frame();

    // Both bodies are there.
    EXPECT_GT(red(picture, 30, 20), k_lit);
    EXPECT_GT(red(picture, 50, 40), k_lit);
    EXPECT_GT(red(picture, 80, 20), k_lit);
    EXPECT_GT(red(picture, 100, 40), k_lit);
    // The joined corner is filled by the overlap of the two ends; the lone segments leave a notch there.
    EXPECT_GT(red(picture, 50, 18), k_lit);
    EXPECT_LT(red(picture, 100, 18), k_dark);
    // Free ends stop flat at their points.
    EXPECT_LT(red(picture, 8, 20), k_dark);
    EXPECT_LT(red(picture, 50, 62), k_dark);
    EXPECT_LT(red(picture, 58, 20), k_dark);
    // Nothing beside the lines.
    EXPECT_LT(red(picture, 30, 26), k_dark);
    EXPECT_LT(red(picture, 30, 14), k_dark);
}

TEST_F(gui_line_drawer_test, rectangles_are_outlined_as_closed_polylines_or_filled)
{
    OGL_draw_context& context = begin_frame();
    begin_lines(context);
    gui_line_drawer lines(context);
    lines.set_palette_color(k_white, 1.0f);
    lines.set_half_width(2.0f);
    lines.rect(10.0f, 10.0f, 60.0f, 60.0f, false);
    lines.rect(70.0f, 10.0f, 120.0f, 60.0f, true);
    lines.finish();
    const ogl_canvas_picture picture = end_frame();

    const struct {
        const char* name;
        uint32_t x;
        uint32_t y;
        bool lit;
    } cases[] = {
        { "left side", 10, 35, true },
        { "right side", 60, 35, true },
        { "bottom side", 35, 10, true },
        { "top side", 35, 60, true },
        { "bottom-left corner, outside", 9, 9, true },
        { "top-right corner, outside", 60, 60, true },
        { "inside the outline", 35, 35, false },
        { "outside the outline", 35, 66, false },
        { "inside the filled one", 95, 35, true },
        { "near its corner", 71, 11, true },
        { "beyond the filled one", 122, 35, false },
    };
    for (const auto& c : cases) {
        if (c.lit)
            EXPECT_GT(red(picture, c.x, c.y), k_lit) << c.name;
        else
            EXPECT_LT(red(picture, c.x, c.y), k_dark) << c.name;
    }
}

// The slider's ticks cross the track and its detents run the whole height, drawn by the line drawer in their
// palette colours; the skin images go to the test host, so only the marks reach the picture.
TEST_F(gui_line_drawer_test, the_slider_draws_its_ticks_and_detents_as_lines)
{
    OGL_palette_set(k_tick_colour, 1.0f, 1.0f, 1.0f);
    OGL_palette_set(k_detent_colour, 1.0f, 0.0f, 0.0f);
    gui_test_host host;
    host.images["handle.png"] = { 20, 40 };
    host.images["track.png"] = { 10, 6 };

    class marks_provider : public gui_controls_provider {
    public:
        void get_range(int32_t, float& low, float& high) override
        {
            low = 0.0f;
            high = 100.0f;
        }
        float get_value(int32_t) override { return 0.0f; }
        void set_value(int32_t, float) override { }
        bool is_enabled(int32_t) override { return true; }
        void begin_change(int32_t) override { }
        void end_change(int32_t) override { }
        float get_step(int32_t) override { return 10.0f; }
        void get_detents(int32_t, std::vector<float>& out) override { out = { 25.0f }; }
        void add_change_listener(int32_t, const UTL_postcard&) override { }
    } provider;
    gui_slider slider(3, &provider, "handle.png", "track.png", "", "", "", "", false, 100.0f, 0.4f, false, nullptr,
        false);
    // Ticks at 12, 22, ... 112 across the track (y 47 .. 53) and 5 beyond it; the detent at 37, y 30 .. 70.
    slider.set_bounds({ 0, 30, 124, 70 });

    OGL_draw_context& context = begin_frame();
    slider.draw(context, slider.bounds(), slider.bounds());
    EXPECT_EQ(context.draw_mode(), 0) << "the marks put the default draw mode back before the images";
    const ogl_canvas_picture picture = end_frame();
    ASSERT_FALSE(host.skin_draws.empty());
    EXPECT_EQ(host.skin_draws.front().image, "track.png");

    for (const uint32_t x : { 12U, 22U, 62U, 112U }) {
        SCOPED_TRACE(x);
        const std::array<int, 3> tick = rgb_at(picture, x, 50);
        EXPECT_GT(tick[1], 96) << "a white tick across the track";
        EXPECT_LT(rgb_at(picture, x + 4, 50)[1], k_dark) << "between the ticks";
        EXPECT_LT(rgb_at(picture, x, 40)[1], k_dark) << "a tick stops 5 beyond the track";
    }
    const std::array<int, 3> detent = rgb_at(picture, 37, 34);
    EXPECT_GT(detent[0], k_lit) << "the red detent runs the slider's whole height";
    EXPECT_LT(detent[1], k_dark);
    EXPECT_LT(rgb_at(picture, 37, 72)[0], k_dark) << "and no further";
}

} // namespace
