// The skin library's images drawn on the CPU Vulkan device: an image the frame asks for the first time, and one
// the cache let go after a frame that did not draw it and loads again, shows its own pixels in the frame that
// draws it, not the grey that stands in for a texture still on its way.
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_skin_images.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/tests/ogl_draw_test.h"
#include "tools/testing/test_folder.h"

#include <array>
#include <gtest/gtest.h>
#include <string>

// One namespace per test file: the test program is built as one unit.
namespace gui_skin_image_draw_tests {

// An untinted palette entry for the draws.
constexpr int32_t k_white = 44;
constexpr gui_rect k_window { 0, 0, 128, 128 };

class gui_skin_image_draw_test : public ogl_draw_test {
protected:
    gui_skin_image_draw_test()
        : ogl_draw_test(128)
    {
    }

    void SetUp() override
    {
        ogl_draw_test::SetUp();
        m_saved_palette = OGL_get_palette();
        OGL_palette_set(k_white, 1.0f, 1.0f, 1.0f);
        gui_skin_reset_for_tests();
        gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    }
    void TearDown() override
    {
        gui_set_image_release_hook({});
        gui_skin_reset_for_tests();
        OGL_get_palette() = m_saved_palette;
        ogl_draw_test::TearDown();
    }

    // One frame of the toolkit's cycle; with an image, the frame draws it stretched over the middle of the canvas.
    ogl_canvas_picture frame(const std::string& image)
    {
        gui_update_frame(k_window);
        OGL_draw_context& context = begin_frame();
        if (!image.empty()) {
            gui_skin_draw draw;
            draw.image = image;
            draw.rect = { 32, 32, 96, 96 };
            draw.colour_index = k_white;
            gui_skin_draw_image(context, draw);
        }
        const ogl_canvas_picture picture = end_frame();
        (void)gui_post_frame();
        return picture;
    }

    gui_test_host m_host;

private:
    OGL_palette m_saved_palette;
};

TEST_F(gui_skin_image_draw_test, an_image_loaded_again_after_its_release_shows_in_the_first_frame_that_draws_it)
{
    // A plain image file of one colour, 8 x 8 pixels.
    const std::array<uint8_t, 4> colour { 200, 40, 120, 255 };
    ogl_canvas_picture swatch;
    swatch.width = 8;
    swatch.height = 8;
    for (int i = 0; i < 64; ++i)
        swatch.rgba.insert(swatch.rgba.end(), colour.begin(), colour.end());
    test_folder folder;
    const std::string image = folder / "swatch.png";
    ASSERT_TRUE(ogl_canvas_write_png(image, swatch));

    struct frame_case {
        const char* name;
        bool draws;
        size_t cached_after;
    };
    const frame_case frames[] = {
        { "the first frame that asks for the image", true, 1 },
        { "the next frame, drawing it again", true, 1 },
        { "a frame without it, which releases it", false, 0 },
        { "the first frame after the release", true, 1 },
        { "the frame after that", true, 1 },
    };
    for (const frame_case& f : frames) {
        SCOPED_TRACE(f.name);
        const ogl_canvas_picture picture = frame(f.draws ? image : std::string());
        EXPECT_EQ(gui_image_cache_count(), f.cached_after);
        if (!f.draws) {
            expect_pixels(picture, std::array { pixel_case { "the background", 64, 64, { 0, 0, 64 } } });
            continue;
        }
        const pixel_case cases[] = {
            { "the middle", 64, 64, { colour[0], colour[1], colour[2] } },
            { "near the bottom left corner", 34, 34, { colour[0], colour[1], colour[2] } },
            { "near the top right corner", 93, 93, { colour[0], colour[1], colour[2] } },
            { "outside", 16, 64, { 0, 0, 64 } },
        };
        expect_pixels(picture, cases);
    }
}

} // namespace gui_skin_image_draw_tests
