// The skin library: image resolution by UI scale against resources registered here, the missing-resource rule,
// the image cache's release after a frame that did not draw an image, the shadow re-pack, the skin mesh in every
// mode, the font and text-style tables, the ellipsis, the accent swatches; and the walk over every image name the
// toolkit can ask for (the art table, the skin sets and the cursor table), each of which must resolve.
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_skin_images.h"
#include "core/GUI/gui_skin_text.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_text.h"
#include "core/TEX/tman.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/files/resources.h"
#include "tools/skin_art_table.h"
#include "tools/testing/test_folder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Two real PNGs of the accent blue: 10 x 6 and 20 x 12 pixels.
constexpr uint8_t k_skin_png_10x6[] = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
    0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x06, 0x08, 0x06, 0x00, 0x00, 0x00, 0xfa, 0xf0, 0x0f,
    0xc6, 0x00, 0x00, 0x00, 0x13, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x90, 0x5d, 0xf0, 0xe9, 0x3f, 0x31, 0x98,
    0x61, 0x38, 0x29, 0x04, 0x00, 0xec, 0x72, 0xa0, 0xc9, 0x7d, 0xe8, 0xcb, 0xd8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
    0x4e, 0x44, 0xae, 0x42, 0x60, 0x82 };
constexpr uint8_t k_skin_png_20x12[] = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
    0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x0c, 0x08, 0x06, 0x00, 0x00, 0x00, 0x62, 0x0c, 0x9d,
    0xfb, 0x00, 0x00, 0x00, 0x1a, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x90, 0x5d, 0xf0, 0xe9, 0x3f, 0x35, 0x31,
    0xc3, 0xa8, 0x81, 0xa3, 0x06, 0x8e, 0x1a, 0x38, 0x10, 0x06, 0x02, 0x00, 0xd5, 0xb9, 0x83, 0x3f, 0xca, 0x7e, 0xa2,
    0x29, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82 };

// btn.png with its @2x image, solo.png alone, mid.png with an @1.5x and tri.png with an @3x image; registered once for
// the run (tables stay registered).
void skin_register_test_resources()
{
    static const resource_entry entries[] = {
        { "btn.png", k_skin_png_10x6, sizeof k_skin_png_10x6 },
        { "btn@2x.png", k_skin_png_20x12, sizeof k_skin_png_20x12 },
        { "solo.png", k_skin_png_10x6, sizeof k_skin_png_10x6 },
        { "mid.png", k_skin_png_10x6, sizeof k_skin_png_10x6 },
        { "mid@1.5x.png", k_skin_png_20x12, sizeof k_skin_png_20x12 },
        { "tri.png", k_skin_png_10x6, sizeof k_skin_png_10x6 },
        { "tri@3x.png", k_skin_png_20x12, sizeof k_skin_png_20x12 },
    };
    static const bool registered = [] {
        resource_register_table(entries, sizeof entries / sizeof entries[0]);
        return true;
    }();
    (void)registered;
}

// A test host with the library's caches emptied before and after, and its own alert capture: a missing image
// raises a type 4 alert, and a texture the device-less manager cannot upload raises its notice.
class skin_library : public ::testing::Test {
protected:
    void SetUp() override
    {
        skin_register_test_resources();
        gui_skin_reset_for_tests();
    }
    void TearDown() override { gui_skin_reset_for_tests(); }

    std::vector<captured_alert> fatal_alerts() const
    {
        std::vector<captured_alert> out;
        for (const captured_alert& alert : m_alerts.alerts()) {
            if (alert.type == alert_error_exit)
                out.push_back(alert);
        }
        return out;
    }

    gui_test_host m_host;
    alert_capture m_alerts;
};

TEST_F(skin_library, resolves_the_variant_for_the_ui_scale)
{
    struct resolve_case {
        const char* name;
        float scale;
        const char* path;
        int32_t high_resolution;
        float resolved_scale;
        float density;
    };
    const resolve_case cases[] = {
        // The first candidate is S itself: at 2 the "@2x" image, drawn at half its pixel size.
        { "btn.png", 2.0f, "RESOURCE:btn@2x.png", 1, 0.5f, 2.0f },
        // 1.25 has no suffix, so the plain image is the first candidate, with the high-resolution flag.
        { "btn.png", 1.25f, "RESOURCE:btn.png", 1, 0.8f, 1.25f },
        { "btn.png", 1.0f, "RESOURCE:btn.png", 0, 1.0f, 1.0f },
        // Without variants, 1.5 and 2 fall through "@1.5x" / "@2x" / "@3x" to the plain image at density 1.
        { "solo.png", 1.5f, "RESOURCE:solo.png", 0, 1.0f, 1.0f },
        { "solo.png", 2.0f, "RESOURCE:solo.png", 0, 1.0f, 1.0f },
        // A base ending in "2x" stands for the half-size name: the plain image at density 0.5 at S = 1.
        { "btn2x.png", 1.0f, "RESOURCE:btn.png", 0, 0.5f, 0.5f },
        { "btn2x.png", 1.25f, "RESOURCE:btn.png", 1, 0.5f, 1.25f },
        { "btn2x.png", 2.0f, "RESOURCE:btn@2x.png", 1, 0.5f, 2.0f },
        { "mid.png", 1.5f, "RESOURCE:mid@1.5x.png", 1, 1.0f / 1.5f, 1.5f },
        { "mid.png", 2.0f, "RESOURCE:mid.png", 0, 1.0f, 1.0f },
        // At 2 the candidates are 2, 3, 1: without "@2x" the "@3x" image is taken, still at the density 2.
        { "tri.png", 2.0f, "RESOURCE:tri@3x.png", 1, 1.0f / 3.0f, 2.0f },
        { "tri.png", 1.0f, "RESOURCE:tri.png", 0, 1.0f, 1.0f },
    };
    for (const resolve_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.scale));
        gui_skin_reset_for_tests();
        m_host.ui_scale = c.scale;
        std::string path;
        int32_t high_resolution = -1;
        float scale = 0.0f;
        ASSERT_TRUE(gui_resolve_image_path(c.name, path, high_resolution, scale));
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(high_resolution, c.high_resolution);
        EXPECT_FLOAT_EQ(scale, c.resolved_scale);
        const gui_cached_image* image = gui_get_image(c.name, 1, 1, 0);
        ASSERT_NE(image, nullptr);
        EXPECT_FLOAT_EQ(image->density, c.density);
        EXPECT_EQ(image->padding, 0);
        // The size in UI units: pixels over the density, truncated.
        int32_t width = 0;
        int32_t height = 0;
        ASSERT_TRUE(gui_skin_image_size_units(c.name, width, height));
        EXPECT_EQ(width, static_cast<int32_t>(static_cast<float>(image->width) / c.density));
        EXPECT_EQ(height, static_cast<int32_t>(static_cast<float>(image->height) / c.density));
    }
    EXPECT_TRUE(fatal_alerts().empty());

    // A name without an extension builds candidates ending in "." and resolves only as an existing file.
    std::string path;
    int32_t high_resolution = 0;
    float scale = 0.0f;
    EXPECT_FALSE(gui_resolve_image_path("btn", path, high_resolution, scale));
    test_folder folder;
    folder.write("plain", std::string(reinterpret_cast<const char*>(k_skin_png_10x6), sizeof k_skin_png_10x6));
    ASSERT_TRUE(gui_resolve_image_path(folder / "plain", path, high_resolution, scale));
    EXPECT_EQ(path, folder / "plain");
    EXPECT_EQ(high_resolution, 0);
    EXPECT_FLOAT_EQ(scale, 1.0f);
    // The first resolution is remembered for the run: a later change of scale does not change it.
    gui_skin_reset_for_tests();
    m_host.ui_scale = 1.0f;
    ASSERT_TRUE(gui_resolve_image_path("btn2x.png", path, high_resolution, scale));
    m_host.ui_scale = 2.0f;
    ASSERT_TRUE(gui_resolve_image_path("btn2x.png", path, high_resolution, scale));
    EXPECT_EQ(path, "RESOURCE:btn.png");
}

TEST_F(skin_library, a_missing_image_is_logged_and_raises_the_fatal_alert_every_time)
{
    test_folder logs;
    debug_log_init(logs.path());
    EXPECT_EQ(gui_get_image("nope.png", 1, 1, 0), nullptr);
    int32_t width = -1;
    int32_t height = -1;
    EXPECT_FALSE(gui_skin_image_size_units("nope.png", width, height));
    EXPECT_EQ(width, 0);
    debug_log_flush_all();
    const std::string log = logs.read("Corvida Installer Log.txt");
    debug_log_shutdown();

    // An empty name is no image, not a missing one.
    EXPECT_FALSE(gui_skin_image_size_units("", width, height));
    EXPECT_TRUE(gui_get_skin_image_rect(gui_skin_draw {}).is_empty());
    const std::vector<captured_alert> alerts = fatal_alerts();
    ASSERT_EQ(alerts.size(), 2U);
    EXPECT_EQ(alerts[0].title, "Corvida is missing a required resource:");
    EXPECT_EQ(alerts[0].message, "nope.png");
    EXPECT_FALSE(alerts[0].detail.empty());
    EXPECT_EQ(alerts[0].link_text, "Be sure to include the name of the file listed above in your report.");
    EXPECT_NE(log.find("E/GUI: Missing resource: nope.png"), std::string::npos) << log;
}

TEST_F(skin_library, images_not_drawn_in_a_frame_are_released_after_it)
{
    gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    tman_class& manager = tman_class::global();
    const size_t lookups_before = manager.lookup_size();
    const gui_rect window { 0, 0, 200, 100 };

    gui_update_frame(window);
    const gui_cached_image* first = gui_get_image("btn.png", 1, 1, 0);
    ASSERT_NE(first, nullptr);
    const TEX_obj* texture = first->texture;
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(first->frame_stamp, gui_frame_counter());
    EXPECT_EQ(gui_image_cache_count(), 1U);
    EXPECT_EQ(manager.lookup_size(), lookups_before + 1);
    gui_post_frame();
    // Looked up in that frame: kept.
    EXPECT_EQ(gui_image_cache_count(), 1U);

    // A frame that draws it again keeps it; a frame that does not releases it and its texture reference.
    gui_update_frame(window);
    ASSERT_NE(gui_get_image("btn.png", 1, 1, 0), nullptr);
    gui_post_frame();
    EXPECT_EQ(gui_image_cache_count(), 1U);
    gui_update_frame(window);
    gui_post_frame();
    EXPECT_EQ(gui_image_cache_count(), 0U);
    EXPECT_EQ(manager.lookup_size(), lookups_before);

    // Its next use loads it again.
    gui_update_frame(window);
    const gui_cached_image* again = gui_get_image("btn.png", 1, 1, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->texture, nullptr);
    EXPECT_EQ(gui_image_cache_count(), 1U);
    gui_post_frame();
    EXPECT_TRUE(fatal_alerts().empty());
}

TEST_F(skin_library, an_image_looked_up_in_a_frame_is_kept_however_often_and_by_whichever_name_it_was)
{
    // A name looked up again in the same frame need not stamp its image again; the image must still carry the
    // stamp of the frame the release ends, also when the frame counter moved between lookups with no release
    // between, and when another name of the same image stamped it meanwhile and the counter came round again.
    gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    const gui_rect window { 0, 0, 200, 100 };
    gui_update_frame(window);
    const gui_cached_image* image = gui_get_image("btn.png", 1, 1, 0);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(gui_get_image("btn2x.png", 1, 1, 0), image) << "both names lead to the one image";
    EXPECT_EQ(gui_get_image("btn.png", 1, 1, 0), image);

    gui_update_frame(window);
    EXPECT_EQ(gui_get_image("btn.png", 1, 1, 0), image);
    EXPECT_EQ(gui_get_image("btn.png", 1, 1, 0), image);
    EXPECT_EQ(image->frame_stamp, gui_frame_counter());
    gui_post_frame();
    EXPECT_EQ(gui_image_cache_count(), 1U) << "looked up again after the counter moved";

    gui_update_frame(window);
    EXPECT_EQ(gui_get_image("btn.png", 1, 1, 0), image);
    for (int i = 0; i < 256; ++i) {
        gui_update_frame(window);
        if (i == 0) {
            EXPECT_EQ(gui_get_image("btn2x.png", 1, 1, 0), image);
        }
    }
    EXPECT_EQ(gui_get_image("btn.png", 1, 1, 0), image) << "the counter as at this name's last lookup";
    EXPECT_EQ(image->frame_stamp, gui_frame_counter());
    gui_post_frame();
    EXPECT_EQ(gui_image_cache_count(), 1U) << "the other name's stamp in between does not count";

    gui_update_frame(window);
    gui_post_frame();
    EXPECT_EQ(gui_image_cache_count(), 0U) << "a frame without it releases it";
    EXPECT_TRUE(fatal_alerts().empty());
}

TEST_F(skin_library, the_cache_grows_and_reuses_freed_entries)
{
    // Many paths through the cache, released in turns: the table doubles and takes tombstones back, and every
    // entry stays findable throughout. The loads go through the texture manager, so plain files serve.
    test_folder folder;
    const std::string bytes(reinterpret_cast<const char*>(k_skin_png_10x6), sizeof k_skin_png_10x6);
    std::vector<std::string> names;
    for (int32_t i = 0; i < 150; ++i) {
        names.push_back(folder / ("image" + std::to_string(i)));
        folder.write("image" + std::to_string(i), bytes);
    }
    gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    const gui_rect window { 0, 0, 10, 10 };
    for (int32_t round = 0; round < 3; ++round) {
        gui_update_frame(window);
        for (size_t i = static_cast<size_t>(round) % 2; i < names.size(); i += 2)
            ASSERT_NE(gui_get_image(names[i], 1, 1, 0), nullptr) << names[i];
        EXPECT_EQ(gui_image_cache_count(), 75U);
        for (size_t i = static_cast<size_t>(round) % 2; i < names.size(); i += 2) {
            const gui_cached_image* image = gui_get_image(names[i], 1, 1, 0);
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->width, 10);
        }
        EXPECT_EQ(gui_image_cache_count(), 75U);
        gui_post_frame();
        gui_update_frame(window);
        gui_post_frame();
        EXPECT_EQ(gui_image_cache_count(), 0U);
    }
}

TEST_F(skin_library, a_name_asked_again_finds_its_own_image_after_others_took_the_freed_entries)
{
    // A name remembers the cache entry it led to. Once its image is released, other images take the freed
    // entries; the name must then load its own image again, never answer with the entry's new image. The cell
    // grid the first lookup gives tells the loads apart.
    test_folder folder;
    const std::string bytes(reinterpret_cast<const char*>(k_skin_png_10x6), sizeof k_skin_png_10x6);
    std::vector<std::string> first;
    std::vector<std::string> second;
    for (int32_t i = 0; i < 20; ++i) {
        first.push_back(folder / ("first" + std::to_string(i)));
        folder.write("first" + std::to_string(i), bytes);
        second.push_back(folder / ("second" + std::to_string(i)));
        folder.write("second" + std::to_string(i), bytes);
    }
    gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    const gui_rect window { 0, 0, 10, 10 };
    const auto columns_of = [](const std::string& name, int32_t columns) {
        const gui_cached_image* image = gui_get_image(name, columns, 1, 0);
        return image ? image->columns : -1;
    };

    gui_update_frame(window);
    for (const std::string& name : first) {
        EXPECT_EQ(columns_of(name, 1), 1) << name;
        EXPECT_EQ(columns_of(name, 9), 1) << name << ": the cached image";
    }
    gui_post_frame();
    gui_update_frame(window);
    gui_post_frame();
    ASSERT_EQ(gui_image_cache_count(), 0U);

    gui_update_frame(window);
    for (const std::string& name : second)
        EXPECT_EQ(columns_of(name, 2), 2) << name;
    for (const std::string& name : first)
        EXPECT_EQ(columns_of(name, 3), 3) << name << ": loaded again, its own";
    for (const std::string& name : second)
        EXPECT_EQ(columns_of(name, 9), 2) << name;
    for (const std::string& name : first)
        EXPECT_EQ(columns_of(name, 9), 3) << name;
    EXPECT_EQ(gui_image_cache_count(), 40U);

    // More images than the table holds: it grows, every entry moves, and each name still finds its own.
    std::vector<std::string> third;
    for (int32_t i = 0; i < 40; ++i) {
        third.push_back(folder / ("third" + std::to_string(i)));
        folder.write("third" + std::to_string(i), bytes);
        EXPECT_EQ(columns_of(third.back(), 4), 4) << third.back();
    }
    for (const std::string& name : first)
        EXPECT_EQ(columns_of(name, 9), 3) << name << ": after the table grew";
    for (const std::string& name : second)
        EXPECT_EQ(columns_of(name, 9), 2) << name << ": after the table grew";
    EXPECT_EQ(gui_image_cache_count(), 80U);
    gui_post_frame();
}

TEST_F(skin_library, shadowed_skins_are_repacked_with_padding)
{
    bool no_left = false;
    bool no_right = false;
    EXPECT_TRUE(gui_is_shadowed_skin("button_toggle_center.png", no_left, no_right));
    EXPECT_TRUE(no_left);
    EXPECT_TRUE(no_right);
    EXPECT_TRUE(gui_is_shadowed_skin("button_toggle_left.png", no_left, no_right));
    EXPECT_FALSE(no_left);
    EXPECT_TRUE(no_right);
    // The list compares whole names: with an extension added this one is not in it.
    EXPECT_FALSE(gui_is_shadowed_skin("button_toggle_left_disableable.png", no_left, no_right));
    EXPECT_FALSE(gui_is_shadowed_skin("dropdown.png", no_left, no_right));

    const gui_cached_image* image = gui_get_image("button_major.png", 1, 3, 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->padding, 7);
    EXPECT_EQ(image->width, 48);
    EXPECT_EQ(image->height, 96);
    EXPECT_EQ(image->rows, 3);
    // The rectangle a nine-slice draw covers takes in the padding all round.
    gui_skin_draw draw;
    draw.image = "button_major.png";
    draw.rect = { 0, 0, 100, 40 };
    draw.rows = 3;
    draw.horizontal_mode = 3;
    draw.vertical_mode = 3;
    const gui_rect covered = gui_get_skin_image_rect(draw);
    EXPECT_EQ(covered.left, -7);
    EXPECT_EQ(covered.bottom, -7);
    EXPECT_EQ(covered.right, 107);
    EXPECT_EQ(covered.top, 47);
    EXPECT_TRUE(fatal_alerts().empty());
}

TEST(gui_skin_repack, every_cell_gets_a_border_and_a_shadow_below_and_right)
{
    // Two cells side by side, each 4 x 4 with an opaque 2 x 2 square in its middle.
    const int32_t width = 8;
    const int32_t height = 4;
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 0);
    for (int32_t cell = 0; cell < 2; ++cell) {
        for (int32_t y = 1; y < 3; ++y) {
            for (int32_t x = 1; x < 3; ++x) {
                uint8_t* p = &pixels[(size_t(y) * width + size_t(cell * 4 + x)) * 4];
                p[0] = 200;
                p[1] = 100;
                p[2] = 50;
                p[3] = 255;
            }
        }
    }
    const auto alpha_at = [](const std::vector<uint8_t>& image, int32_t w, int32_t x, int32_t y) {
        return image[(size_t(y) * size_t(w) + size_t(x)) * 4 + 3];
    };
    int32_t out_width = 0;
    int32_t out_height = 0;
    const std::vector<uint8_t> plain
        = gui_repack_skin_pixels(pixels.data(), width, height, 2, 1, 7, 0.0f, false, false, out_width, out_height);
    EXPECT_EQ(out_width, 8 + 2 * 14);
    EXPECT_EQ(out_height, 4 + 14);
    // Cell 1's square sits at its padded origin (7 + 18, 7) plus (1, 1), unchanged.
    EXPECT_EQ(alpha_at(plain, out_width, 7 + 18 + 1, 7 + 1), 255);
    EXPECT_EQ(plain[((size_t(8) * out_width) + 26) * 4], 200);
    // Without shadow alpha, nothing but the squares.
    int32_t covered = 0;
    for (int32_t y = 0; y < out_height; ++y)
        for (int32_t x = 0; x < out_width; ++x)
            covered += alpha_at(plain, out_width, x, y) != 0 ? 1 : 0;
    EXPECT_EQ(covered, 8);

    const std::vector<uint8_t> shadowed
        = gui_repack_skin_pixels(pixels.data(), width, height, 2, 1, 7, 0.3f, false, false, out_width, out_height);
    // Rows run bottom-up: the shadow falls 2 right and 3 below the square of cell 0 (at x 8..9, y 8..9).
    EXPECT_GT(alpha_at(shadowed, out_width, 10, 5), 0);
    EXPECT_EQ(shadowed[((size_t(5) * out_width) + 10) * 4], 0); // black
    EXPECT_EQ(alpha_at(shadowed, out_width, 5, 12), 0); // nothing up and left
    EXPECT_EQ(alpha_at(shadowed, out_width, 8, 8), 255); // the shape itself stays

    // The one-side flags clear the shadow on that side of every cell.
    const std::vector<uint8_t> no_left
        = gui_repack_skin_pixels(pixels.data(), width, height, 2, 1, 7, 1.0f, true, false, out_width, out_height);
    for (int32_t cell = 0; cell < 2; ++cell)
        for (int32_t y = 0; y < out_height; ++y)
            for (int32_t x = 0; x < 7; ++x)
                ASSERT_EQ(alpha_at(no_left, out_width, cell * 18 + x, y), 0) << cell << " " << x << " " << y;
}

// A 30 x 60 image of two rows (30 x 30 cells), row 1 drawn over (10, 20)-(110, 60).
struct mesh_case {
    const char* name;
    int32_t horizontal;
    int32_t vertical;
    int32_t aspect;
    gui_rect rect;
    float x[4];
    float y[4];
};

TEST(gui_skin_mesh, every_mode_places_the_four_columns_and_rows)
{
    const mesh_case cases[] = {
        { "nine-slice", 3, 3, 0, { 10, 20, 110, 60 }, { 10, 20, 100, 110 }, { 20, 30, 50, 60 } },
        { "natural size centred", 1, 1, 0, { 10, 20, 110, 60 }, { 45, 55, 65, 75 }, { 25, 35, 45, 55 } },
        { "natural size at the low and high edges", 0, 2, 0, { 10, 20, 110, 60 }, { 10, 20, 30, 40 },
            { 30, 40, 50, 60 } },
        { "stretched", 4, 4, 0, { 10, 20, 110, 60 }, { 10, 43, 77, 110 }, { 20, 33, 47, 60 } },
        { "aspect fit", 4, 4, 1, { 10, 20, 110, 60 }, { 40, 53, 67, 80 }, { 20, 33, 47, 60 } },
        // Cover draws past the top and bottom; clipping is the caller's.
        { "aspect cover", 4, 4, 2, { 10, 20, 110, 60 }, { 10, 43, 77, 110 }, { -10, 23, 57, 90 } },
        // Narrower than two caps: the caps keep their size and overlap.
        { "three-slice narrower than its caps", 3, 1, 0, { 0, 0, 12, 30 }, { 0, 10, 2, 12 }, { 0, 10, 20, 30 } },
    };
    const gui_skin_image_metrics image { .width = 30, .height = 60, .padding = 0, .density = 1.0f };
    for (const mesh_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_skin_draw draw;
        draw.rect = c.rect;
        draw.row = 1;
        draw.rows = 2;
        draw.horizontal_mode = c.horizontal;
        draw.vertical_mode = c.vertical;
        draw.aspect_mode = c.aspect;
        const gui_skin_mesh mesh = gui_skin_image_mesh(image, draw);
        for (int32_t i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(mesh.x[i], c.x[i]) << "x" << i;
            EXPECT_FLOAT_EQ(mesh.y[i], c.y[i]) << "y" << i;
        }
        // The texture spans the cell: u over the whole width, v over the top half (row 1 from the bottom).
        EXPECT_FLOAT_EQ(mesh.u[0], 0.0f);
        EXPECT_FLOAT_EQ(mesh.u[3], 1.0f);
        EXPECT_FLOAT_EQ(mesh.v[0], 0.5f);
        EXPECT_FLOAT_EQ(mesh.v[3], 1.0f);
    }

    // The nine-slice caps take a third of the natural cell in texture space.
    gui_skin_draw draw;
    draw.rect = { 10, 20, 110, 60 };
    draw.horizontal_mode = 3;
    draw.vertical_mode = 3;
    draw.rows = 2;
    const gui_skin_mesh nine = gui_skin_image_mesh(image, draw);
    EXPECT_NEAR(nine.u[1], 1.0f / 3.0f, 1e-6);
    EXPECT_NEAR(nine.u[2], 2.0f / 3.0f, 1e-6);
    EXPECT_NEAR(nine.v[1], 0.5f / 3.0f, 1e-6);

    // A padded (shadowed) skin: the outer vertices move out by the padding and the texture by its share.
    const gui_skin_image_metrics padded { .width = 30, .height = 60, .padding = 7, .density = 1.0f };
    const gui_skin_mesh shadow = gui_skin_image_mesh(padded, draw);
    EXPECT_FLOAT_EQ(shadow.x[0], 3.0f);
    EXPECT_FLOAT_EQ(shadow.x[3], 117.0f);
    EXPECT_FLOAT_EQ(shadow.y[0], 13.0f);
    EXPECT_FLOAT_EQ(shadow.u[0], 0.0f);
    EXPECT_FLOAT_EQ(shadow.u[3], 1.0f);
    EXPECT_NEAR(shadow.u[1], 7.0f / 44.0f + (1.0f - 14.0f / 44.0f) / 3.0f, 1e-6);
}

TEST(gui_skin_mesh, one_batch_of_sixteen_vertices_and_fifty_four_indices)
{
    uint32_t indices[gui_skin_mesh_index_count];
    gui_skin_mesh_indices(100, indices);
    EXPECT_EQ(gui_skin_mesh_vertex_count, 16);
    const uint32_t first[6] = { 101, 100, 104, 101, 104, 105 };
    const uint32_t last[6] = { 111, 110, 114, 111, 114, 115 };
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(indices[i], first[i]);
        EXPECT_EQ(indices[48 + i], last[i]);
    }
    // Every vertex of the grid is used; none outside it.
    std::set<uint32_t> used(std::begin(indices), std::end(indices));
    EXPECT_EQ(used.size(), 16U);
    EXPECT_EQ(*used.begin(), 100U);
    EXPECT_EQ(*used.rbegin(), 115U);
}

TEST(gui_skin_text, font_and_style_tables)
{
    struct style_case {
        int32_t id;
        int32_t font;
        int32_t text;
        int32_t outline;
        float alpha;
    };
    const style_case cases[] = {
        { 0, 0, 51, 22, 1.0f },
        { 1, 0, 75, 51, 1.0f },
        { 9, 5, 51, 51, 0.5f },
        { 18, 16, 51, 22, 1.0f },
        { 39, 5, 51, 22, 0.3f },
        { 54, 3, 22, 51, 1.0f },
        { 57, 2, 51, 75, 1.0f },
        // Outside 0 … 57: the default style.
        { 58, -1, 51, 51, 1.0f },
        { -1, -1, 51, 51, 1.0f },
    };
    for (const style_case& c : cases) {
        SCOPED_TRACE(c.id);
        const gui_text_style style = gui_get_text_style(c.id);
        EXPECT_EQ(style.font_id, c.font);
        EXPECT_EQ(style.text_colour, c.text);
        EXPECT_EQ(style.outline_colour, c.outline);
        EXPECT_FLOAT_EQ(style.alpha, c.alpha);
        EXPECT_EQ(style.shadow_font_id, -1);
    }
    std::string path;
    float size = 0.0f;
    ASSERT_TRUE(gui_font_face(2, path, size));
    EXPECT_EQ(path, "RESOURCE:Roboto-Regular.ttf");
    EXPECT_FLOAT_EQ(size, 42.0f);
    // Font 16 is a file next to the program, never one of the working folder; the embedded face stands in.
    ASSERT_TRUE(gui_font_face(16, path, size));
    EXPECT_TRUE(path == "RESOURCE:Roboto-Bold.ttf" || path.ends_with("/Resources/fonts/Roboto-Bold.ttf")) << path;
    EXPECT_FALSE(path.starts_with("Resources/"));
    EXPECT_FALSE(gui_font_face(17, path, size));
    EXPECT_EQ(gui_get_font(17), nullptr);
    EXPECT_EQ(gui_get_font(-1), nullptr);
}

TEST(gui_skin_text, the_ellipsis_cuts_whole_characters)
{
    // Every byte 7 units wide.
    const auto measure = [](std::string_view text) { return 7.0f * static_cast<float>(text.size()); };
    struct ellipsis_case {
        const char* text;
        float width;
        const char* want;
    };
    const ellipsis_case cases[] = {
        { "abcdefgh", 60.0f, "abcdefgh" },
        { "abcdefgh", 40.0f, "ab..." },
        { "abcdefgh", 10.0f, "..." },
        { "", 10.0f, "" },
        // Two-byte characters go whole.
        { "\xC3\xA9\xC3\xA9\xC3\xA9", 36.0f, "\xC3\xA9..." },
        { "\xC3\xA9\xC3\xA9\xC3\xA9", 30.0f, "..." },
    };
    for (const ellipsis_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gui_shorten_to_width(c.text, c.width, measure), c.want);
    }
}

TEST(gui_skin_text, accent_colour_from_the_palette_image)
{
    const float want[8][3] = { { 29, 160, 242 }, { 41, 171, 226 }, { 22, 120, 181 }, { 251, 176, 59 }, { 237, 30, 121 },
        { 131, 239, 144 }, { 186, 65, 69 }, { 179, 188, 189 } };
    for (int32_t k = 0; k < 8; ++k) {
        float r = 0.0f;
        float g = 0.0f;
        float b = 0.0f;
        ASSERT_TRUE(gui_accent_swatch(k, r, g, b)) << k;
        EXPECT_FLOAT_EQ(r, want[k][0] / 255.0f) << k;
        EXPECT_FLOAT_EQ(g, want[k][1] / 255.0f) << k;
        EXPECT_FLOAT_EQ(b, want[k][2] / 255.0f) << k;
    }
    const OGL_rgb before = OGL_palette_color(89);
    ASSERT_TRUE(gui_set_accent_color(3));
    const OGL_rgb accent = OGL_palette_color(89);
    EXPECT_FLOAT_EQ(accent.r, 251.0f / 255.0f);
    EXPECT_FLOAT_EQ(accent.b, 59.0f / 255.0f);
    EXPECT_FALSE(gui_set_accent_color(8));
    EXPECT_FALSE(gui_set_accent_color(-1));
    OGL_palette_set(89, before.r, before.g, before.b);
}

// Every image the toolkit can ask for, taken from the tables that ask for it: the art table (the widgets'
// images and the derived disabled names), the two skin sets of the scroll areas and builders, and the cursor
// table. Each resolves at every UI scale, at the size the art table gives it.
TEST_F(skin_library, every_image_the_toolkit_can_ask_for_resolves)
{
    struct wanted {
        std::string name;
        int32_t width; // UI units; 0: not checked
        int32_t height;
    };
    std::vector<wanted> names;
    for (const skin_art_entry& entry : skin_art_table)
        names.push_back({ std::string(entry.name), entry.columns * entry.cell_width, entry.rows * entry.cell_height });
    for (const gui_skin_table* table : { &gui_plain_skin_table(), &gui_glass_skin_table() })
        for (const std::string& name : *table)
            names.push_back({ name, 0, 0 });
    for (int32_t id = 3; id <= 26; ++id)
        names.push_back({ std::string(gui_cursor_name(id)) + ".png", skin_art_cursor_size, skin_art_cursor_size });
    // The disabled variants the text fields and the dropdown form from their skins.
    for (const char* skin : { "fill_box_text.png", "fill_box_text_spacious.png", "dropdown.png" }) {
        const std::string base(skin);
        names.push_back({ base.substr(0, base.rfind('.')) + "-disabled.png", 0, 0 });
    }
    ASSERT_GT(names.size(), 100U);

    for (const float scale : { 1.0f, 1.25f, 1.5f, 2.0f }) {
        gui_skin_reset_for_tests();
        m_host.ui_scale = scale;
        for (const wanted& w : names) {
            SCOPED_TRACE(w.name + " at " + std::to_string(scale));
            std::string path;
            int32_t high_resolution = 0;
            float resolved = 0.0f;
            ASSERT_TRUE(gui_resolve_image_path(w.name, path, high_resolution, resolved));
            int32_t width = 0;
            int32_t height = 0;
            ASSERT_TRUE(gui_skin_image_size_units(w.name, width, height));
            if (w.width > 0 && scale != 1.25f && scale != 1.5f) {
                EXPECT_EQ(width, w.width);
                EXPECT_EQ(height, w.height);
            }
        }
    }
    // At scale 2 the skins resolve to their "@2x" images.
    gui_skin_reset_for_tests();
    m_host.ui_scale = 2.0f;
    for (const skin_art_entry& entry : skin_art_table) {
        if (!entry.two_x)
            continue;
        std::string path;
        int32_t high_resolution = 0;
        float resolved = 0.0f;
        ASSERT_TRUE(gui_resolve_image_path(entry.name, path, high_resolution, resolved));
        EXPECT_NE(path.find("@2x."), std::string::npos) << entry.name;
        EXPECT_EQ(high_resolution, 1) << entry.name;
    }
    // The art's cursors are drawn for the toolkit's hot spots.
    for (const skin_art_cursor& cursor : skin_art_cursors) {
        EXPECT_EQ(gui_cursor_name(cursor.id), cursor.name) << cursor.id;
        int32_t x = 0;
        int32_t y = 0;
        gui_cursor_hotspot(cursor.id, x, y);
        EXPECT_EQ(x, cursor.hot_x) << cursor.name;
        EXPECT_EQ(y, cursor.hot_y) << cursor.name;
    }
    EXPECT_TRUE(fatal_alerts().empty());
}

} // namespace

namespace {

TEST(gui_skin_text, styled_text_queues_the_shadow_and_the_text_on_their_layers)
{
    gui_test_host host;
    OGL_draw_context context;
    gui_text_style style = gui_get_text_style(13);
    style.shadow_font_id = 3;
    style.shadow_text_colour = 22;
    style.shadow_outline_colour = 75;
    style.shadow_alpha_factor = 0.5f;
    style.shadow_offset_x = 1.0f;
    style.shadow_offset_y = -1.0f;
    OGL_font* font = gui_get_font(3);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(gui_get_font(3), font) << "built once";
    const std::string text = "a line of text much wider than its limit";
    ASSERT_GT(font->measure_string(text), 60.0f);
    gui_draw_styled_string(context, style, 5.0f, 10.0f, text, 0, 60.0f, 0, 0.5f);
    EXPECT_EQ(style.font, font);
    EXPECT_EQ(style.shadow_font, font);

    ASSERT_GE(context.layers().size(), 2U);
    const OGL_text_layer& shadow = context.layers()[0];
    const OGL_text_layer& main = context.layers()[1];
    ASSERT_EQ(shadow.size(), 1U);
    ASSERT_EQ(main.size(), 1U);
    const auto& [shadow_key, shadow_runs] = *shadow.begin();
    EXPECT_EQ(shadow_key.text_color_index, 22);
    EXPECT_EQ(shadow_key.outline_color_index, 75);
    EXPECT_FLOAT_EQ(shadow_key.alpha, 0.25f);
    ASSERT_EQ(shadow_runs.size(), 1U);
    EXPECT_FLOAT_EQ(shadow_runs[0].x, 6.0f);
    EXPECT_FLOAT_EQ(shadow_runs[0].y, 9.0f);
    const auto& [key, runs] = *main.begin();
    EXPECT_EQ(key.font, font);
    EXPECT_EQ(key.text_color_index, 51);
    EXPECT_EQ(key.outline_color_index, 22);
    EXPECT_FLOAT_EQ(key.alpha, 0.5f);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_TRUE(runs[0].text.ends_with("...")) << runs[0].text;
    EXPECT_LE(font->measure_string(runs[0].text), 60.0f);
    EXPECT_EQ(runs[0].text, shadow_runs[0].text);

    // The seam's record measures and draws by style id; a limit of 0 draws the text whole.
    const gui_text_services services = gui_text_services_record();
    EXPECT_FLOAT_EQ(services.measure(13, "abc"), font->measure_string("abc"));
    EXPECT_GT(services.metrics(13).line_height, 0.0f);
    OGL_draw_context whole;
    services.draw(whole,
        gui_text_draw { .style = 13,
            .text = text,
            .x = 0.0f,
            .baseline = 0.0f,
            .width_limit = 0.0f,
            .alignment = 0,
            .alpha = 1.0f,
            .wrap = false });
    ASSERT_GE(whole.layers().size(), 2U);
    ASSERT_EQ(whole.layers()[1].size(), 1U);
    EXPECT_EQ(whole.layers()[1].begin()->second[0].text, text);
}

} // namespace
