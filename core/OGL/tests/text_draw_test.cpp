// Text drawn on the CPU Vulkan device: through the draw context (queued runs replayed at the flush) and through
// OGL_font's own begin_draw / draw_run / end_draw, into an offscreen rgba8 target that the test reads back and
// checks at chosen places (where ink is, its colour, what a clip leaves out) and against a small reference picture
// per case in tests/reference/. Every font here is loaded fresh by its test, so the atlas texture is made and
// filled in the very frame that draws the text: nothing is warmed up first.
//
// The reference pictures are rewritten from what the test draws when CORVIDA_UPDATE_REFERENCES is set to 1; look
// at them before checking them in.
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_text.h"
#include "core/OGL/tests/ogl_draw_test.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_texture.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

constexpr uint32_t k_size = 64;
constexpr int k_background[3] = { 0, 0, 64 };

// Palette entries (index 10 and above, untinted): white, red, green.
constexpr int32_t k_white = 44;
constexpr int32_t k_red = 71;
constexpr int32_t k_green = 58;

// Where ink lies: the pixels that differ from the clear colour by more than a little.
struct ink_box {
    int32_t x0 = k_size;
    int32_t y0 = k_size;
    int32_t x1 = -1; // inclusive
    int32_t y1 = -1;
    int32_t pixels = 0;

    bool empty() const { return pixels == 0; }
};

bool is_ink(const uint8_t* p)
{
    return std::abs(int(p[0]) - k_background[0]) + std::abs(int(p[1]) - k_background[1])
        + std::abs(int(p[2]) - k_background[2])
        > 24;
}

// The ink inside [x0, x1) x [y0, y1) (y from the bottom).
ink_box find_ink(const ogl_canvas_picture& picture, uint32_t x0 = 0, uint32_t y0 = 0, uint32_t x1 = k_size,
    uint32_t y1 = k_size)
{
    ink_box box;
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            if (!is_ink(picture.at(x, y)))
                continue;
            box.x0 = std::min(box.x0, int32_t(x));
            box.y0 = std::min(box.y0, int32_t(y));
            box.x1 = std::max(box.x1, int32_t(x));
            box.y1 = std::max(box.y1, int32_t(y));
            ++box.pixels;
        }
    }
    return box;
}

// The pixel of the region whose red + green + blue is the highest.
std::array<int, 3> brightest(const ogl_canvas_picture& picture, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    std::array<int, 3> best { -1, -1, -1 };
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            const uint8_t* p = picture.at(x, y);
            if (p[0] + p[1] + p[2] > best[0] + best[1] + best[2])
                best = { p[0], p[1], p[2] };
        }
    }
    return best;
}

// The shared 2D fixture on a k_size x k_size canvas: the 2D layer started once on the test device, a canvas of the
// test's own with the 2D pipelines built for its pass; a frame records into a command buffer of its own, current on
// the test's thread, as the window's frame does.
class text_draw_test : public ogl_draw_test {
protected:
    text_draw_test()
        : ogl_draw_test(k_size)
    {
    }

    // A font loaded now: its glyphs are packed, and its atlas texture does not exist yet.
    static std::unique_ptr<OGL_font> load_font(
        int32_t kind, float size, int32_t effect = 0, float effect_parameter = 0.0f)
    {
        auto font = std::make_unique<OGL_font>(kind);
        font->load("RESOURCE:DejaVuSans.ttf", effect, effect_parameter, 0.0f, size, 1.0f);
        EXPECT_EQ(font->face_count(), 1u);
        EXPECT_TRUE(font->face(0).usable());
        EXPECT_FALSE(font->atlas_texture());
        return font;
    }
};

TEST_F(text_draw_test, text_is_drawn_in_the_frame_that_packs_its_glyphs)
{
    std::unique_ptr<OGL_font> font = load_font(OGL_font::kind_ascii, 20.0f);
    ASSERT_TRUE(font->atlas_dirty());

    // The first frame: the atlas texture is made and filled while the frame is recorded, and sampled by it.
    OGL_draw_context& context = begin_frame();
    context.draw_string(0, font.get(), k_white, -1, 4.0f, 36.0f, "Hg", 0.0f, 10000.0f, 0, 1.0f);
    const ogl_canvas_picture first = end_frame();
    ASSERT_TRUE(font->atlas_texture());
    EXPECT_FALSE(font->atlas_dirty());

    const ink_box ink = find_ink(first);
    ASSERT_FALSE(ink.empty()) << "nothing was drawn on the first frame";
    // "H" starts one or two pixels right of the pen; the baseline is at y = 36, "g" reaches below it.
    EXPECT_GE(ink.x0, 4);
    EXPECT_LE(ink.x0, 7);
    EXPECT_LT(ink.y0, 36);
    EXPECT_GE(ink.y1, 48);
    EXPECT_LE(ink.y1, 52);
    // Full coverage in the stems of "H": white on the clear colour.
    const std::array<int, 3> white = brightest(first, 4, 36, 20, 52);
    EXPECT_GE(white[0], 250);
    EXPECT_GE(white[1], 250);
    EXPECT_GE(white[2], 250);
    expect_reference("text_plain", first);

    // The next frame draws a letter that was never packed: it is rendered, packed, uploaded and drawn at once.
    const OGL_glyph* before = font->find_glyph(0x3A9);
    EXPECT_EQ(before, nullptr);
    OGL_draw_context& again = begin_frame();
    again.draw_string(0, font.get(), k_white, -1, 4.0f, 36.0f, "H\xCE\xA9", 0.0f, 10000.0f, 0, 1.0f);
    const ogl_canvas_picture second = end_frame();
    ASSERT_NE(font->find_glyph(0x3A9), nullptr);
    const ink_box omega = find_ink(second, 20, 30, k_size, k_size);
    EXPECT_GT(omega.pixels, 40) << "the glyph packed in this frame was not drawn";
}

TEST_F(text_draw_test, text_takes_its_palette_colour_and_alpha)
{
    std::unique_ptr<OGL_font> font = load_font(OGL_font::kind_ascii, 24.0f);
    OGL_draw_context& context = begin_frame();
    context.draw_string(0, font.get(), k_red, -1, 2.0f, 40.0f, "II", 0.0f, 10000.0f, 0, 1.0f);
    context.draw_string(0, font.get(), k_green, -1, 2.0f, 8.0f, "II", 0.0f, 10000.0f, 0, 0.5f);
    const ogl_canvas_picture picture = end_frame();

    // Opaque red where "I" covers its pixels fully.
    const std::array<int, 3> red = brightest(picture, 0, 36, k_size, k_size);
    EXPECT_GE(red[0], 250);
    EXPECT_LE(red[1], 4);
    EXPECT_LE(red[2], 4);
    // Green at half alpha over the dark blue: half of each.
    const std::array<int, 3> green = brightest(picture, 0, 0, k_size, 32);
    EXPECT_NEAR(green[0], 0, 3);
    EXPECT_NEAR(green[1], 128, 4);
    EXPECT_NEAR(green[2], 32, 4);
    expect_reference("text_colours", picture);
}

TEST_F(text_draw_test, outlined_text_has_a_border_of_the_outline_colour)
{
    // The outline effect: two channels, glyph in the first, border in the second.
    std::unique_ptr<OGL_font> font = load_font(OGL_font::kind_ascii, 40.0f, 1, 0.03f);
    ASSERT_EQ(font->bytes_per_texel(), 2);
    OGL_draw_context& context = begin_frame();
    context.draw_string(0, font.get(), k_white, k_red, 6.0f, 20.0f, "I", 0.0f, 10000.0f, 0, 1.0f);
    const ogl_canvas_picture picture = end_frame();
    ASSERT_EQ(font->atlas_texture()->desc().format, gfx_render_surface_format::rg8);

    const ink_box ink = find_ink(picture);
    ASSERT_FALSE(ink.empty());
    // Inside the stem: the white of the glyph (the stroke's soft inner edge tints it a little). Around it: the
    // red border.
    int white = 0;
    int red = 0;
    for (uint32_t y = uint32_t(ink.y0); y <= uint32_t(ink.y1); ++y) {
        for (uint32_t x = uint32_t(ink.x0); x <= uint32_t(ink.x1); ++x) {
            const uint8_t* p = picture.at(x, y);
            if (p[0] >= 240 && p[1] >= 160 && p[2] >= 160)
                ++white;
            if (p[0] >= 200 && p[1] <= 40 && p[2] <= 80)
                ++red;
        }
    }
    EXPECT_GT(white, 20) << "no white inside the glyph";
    EXPECT_GT(red, 20) << "no border in the outline colour";
    // The border lies around the glyph: the leftmost ink is red, not white.
    const std::array<int, 3> left = brightest(picture, uint32_t(ink.x0), uint32_t(ink.y0), uint32_t(ink.x0) + 1,
        uint32_t(ink.y1) + 1);
    EXPECT_GT(left[0], left[1] + 60);
    expect_reference("text_outline", picture);
}

TEST_F(text_draw_test, a_clip_scope_cuts_text_at_its_edge)
{
    std::unique_ptr<OGL_font> font = load_font(OGL_font::kind_ascii, 20.0f);
    OGL_draw_context& context = begin_frame();
    context.clear_scissor();
    {
        // Queued inside the scope, drawn when the scope ends: under its scissor.
        OGL_clip_scope clip(context, 0, 0, 30, 64);
        context.draw_string(0, font.get(), k_white, -1, 2.0f, 36.0f, "MMMMM", 0.0f, 10000.0f, 0, 1.0f);
    }
    // Outside any scope: the same text is whole.
    context.draw_string(0, font.get(), k_white, -1, 2.0f, 8.0f, "MMMMM", 0.0f, 10000.0f, 0, 1.0f);
    const ogl_canvas_picture picture = end_frame();

    // The clipped line has ink up to the scissor's edge and none right of it; the other line runs on.
    const ink_box clipped = find_ink(picture, 0, 32, k_size, k_size);
    ASSERT_FALSE(clipped.empty());
    EXPECT_LE(clipped.x1, 29);
    EXPECT_GE(clipped.x1, 24);
    EXPECT_TRUE(find_ink(picture, 30, 32, k_size, k_size).empty());
    EXPECT_GT(find_ink(picture, 30, 0, k_size, 32).pixels, 100);
    expect_reference("text_clipped", picture);
}

TEST_F(text_draw_test, the_atlas_growing_in_the_middle_of_a_frame_keeps_the_glyphs_already_batched)
{
    // A digits font: a narrow atlas (256 texels at this size) holding only digits and punctuation after loading.
    const char* const digits = "0123";
    const char* const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

    // What the digits look like alone.
    std::unique_ptr<OGL_font> alone = load_font(OGL_font::kind_digits, 16.0f);
    begin_frame().draw_string(0, alone.get(), k_white, -1, 2.0f, 40.0f, digits, 0.0f, 10000.0f, 0, 1.0f);
    const ogl_canvas_picture reference = end_frame();
    ASSERT_FALSE(find_ink(reference, 0, 32, k_size, k_size).empty());

    // The same digits, then, in the same batch, letters that make the atlas grow: the digits' quads were written
    // for the old height and must be drawn with the old texture.
    std::unique_ptr<OGL_font> font = load_font(OGL_font::kind_digits, 16.0f);
    const int32_t rows_before = font->atlas_height();
    OGL_draw_context& context = begin_frame();
    context.draw_string(0, font.get(), k_white, -1, 2.0f, 40.0f, digits, 0.0f, 10000.0f, 0, 1.0f);
    context.draw_string(0, font.get(), k_white, -1, 2.0f, 10.0f, letters, 0.0f, 10000.0f, 0, 1.0f);
    const ogl_canvas_picture picture = end_frame();
    ASSERT_GT(font->atlas_height(), rows_before) << "the letters did not make the atlas grow";
    ASSERT_EQ(font->atlas_texture()->desc().height, uint32_t(font->atlas_height()));

    // The digits' rows are exactly what the digits alone draw.
    for (uint32_t y = 32; y < k_size; ++y) {
        for (uint32_t x = 0; x < k_size; ++x) {
            ASSERT_EQ(std::memcmp(picture.at(x, y), reference.at(x, y), 3), 0) << "at " << x << ", " << y;
        }
    }
    // The letters are there too, with full coverage somewhere.
    const std::array<int, 3> letter = brightest(picture, 0, 0, k_size, 30);
    EXPECT_GE(letter[0], 250);
    expect_reference("text_atlas_growth", picture);
}

TEST_F(text_draw_test, the_font_draws_runs_itself_centred_and_in_several_batches)
{
    std::unique_ptr<OGL_font> font = load_font(OGL_font::kind_ascii, 12.0f);
    // 1100 glyphs in one run, most of them far off to the right: the batch is drawn at 1024 glyphs and again at
    // the end, and both draws bind the font's sets.
    const std::string many = "W" + std::string(1099, 'x');
    begin_frame();
    font->begin_draw(k_white, -1, 1.0f, false);
    (void)font->draw_run(k_white, -1, 32.0f, 40.0f, "HH", nullptr, 0.0f, 10000.0f, 1, 1.0f, 0.0f, 0.0f, 0.0f);
    (void)font->draw_run(
        k_white, -1, 2.0f, 10.0f, many.data(), many.data() + many.size(), 0.0f, 10000.0f, 0, 1.0f, 0.0f, 0.0f, 0.0f);
    font->end_draw();
    const ogl_canvas_picture picture = end_frame();

    // Centred on x = 32.
    const ink_box centred = find_ink(picture, 0, 32, k_size, k_size);
    ASSERT_FALSE(centred.empty());
    EXPECT_NEAR((centred.x0 + centred.x1 + 1) / 2.0, 32.0, 1.5);
    // The long run starts at its pen and fills the row.
    const ink_box run = find_ink(picture, 0, 0, k_size, 30);
    ASSERT_FALSE(run.empty());
    EXPECT_LE(run.x0, 4);
    EXPECT_GE(run.x1, 60);
}

} // namespace
