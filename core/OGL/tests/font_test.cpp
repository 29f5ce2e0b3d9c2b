// Fonts and the glyph atlas with the embedded faces: glyph metrics of DejaVu Sans, where glyphs land in the atlas
// and what their texels hold, growth within the limit, the refusals, the face chain and its failures.

#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_settings.h"
#include "core/files/resources.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_device_capabilities.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/types/UTL_services.h"
#include "tools/testing/test_folder.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const k_sans = "RESOURCE:DejaVuSans.ttf";
const char* const k_cjk = "RESOURCE:NotoSansCJK-SC-Regular.otf";

float tex_mem() { return OGL_font_tex_mem().get_float(); }

// The texel bytes of a glyph's atlas rectangle, bottom row first.
std::vector<uint8_t> glyph_texels(const OGL_font& font, const OGL_glyph& glyph, int32_t channel = 0)
{
    std::vector<uint8_t> out;
    const int32_t b = font.bytes_per_texel();
    for (int32_t y = glyph.m_y0; y < glyph.m_y1; ++y)
        for (int32_t x = glyph.m_x0; x < glyph.m_x1; ++x)
            out.push_back(font.atlas_pixels()[(static_cast<size_t>(y) * font.atlas_width() + x) * b + channel]);
    return out;
}

// What FreeType itself renders for a code point of an embedded face, turned bottom row first: the reference for
// the atlas contents of the plain effect.
struct reference_glyph {
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t width = 0;
    int32_t rows = 0;
    std::vector<uint8_t> pixels;
};

reference_glyph render_reference(const char* resource, float pixel_size, uint32_t code_point)
{
    reference_glyph out;
    std::string name = resource;
    EXPECT_TRUE(strip_resource_prefix(name));
    uint32_t size = 0;
    const uint8_t* bytes = resource_load(name, size);
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(FT_New_Memory_Face(library, bytes, size, 0, &face), 0);
    EXPECT_EQ(FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(pixel_size * 64.0f), 72, 72), 0);
    EXPECT_EQ(FT_Load_Char(face, code_point, FT_LOAD_TARGET_LIGHT | FT_LOAD_RENDER), 0);
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    out.left = face->glyph->bitmap_left;
    out.width = static_cast<int32_t>(bitmap.width);
    out.rows = static_cast<int32_t>(bitmap.rows);
    out.bottom = face->glyph->bitmap_top - out.rows;
    for (int32_t r = out.rows - 1; r >= 0; --r)
        for (int32_t c = 0; c < out.width; ++c)
            out.pixels.push_back(bitmap.buffer[r * bitmap.pitch + c]);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return out;
}

TEST(OGL_font_test, atlas_width_follows_kind_size_and_scale)
{
    struct width_case {
        const char* name;
        int32_t kind;
        float size;
        float scale;
        int32_t want;
    };
    const width_case cases[] = {
        { "kind 2 at 10.5: 2100 cut to 1024", 2, 10.5f, 1.0f, 1024 },
        { "kind 0 at 10.5: 105 rounds up to 128", 0, 10.5f, 1.0f, 128 },
        { "kind 1 at 10.5: 672 rounds up to 1024", 1, 10.5f, 1.0f, 1024 },
        { "kind 1 at 1.5: 96 rounds up to 128", 1, 1.5f, 1.0f, 128 },
        { "kind 0 at 5: 50 is raised to 64", 0, 5.0f, 1.0f, 64 },
        { "below 2 is 64", 0, 0.15f, 1.0f, 64 },
        { "exactly a power of two stays", 0, 12.8f, 1.0f, 128 },
        { "scale counts like size", 0, 5.25f, 2.0f, 128 },
        { "zero size", 2, 0.0f, 1.0f, 64 },
        { "negative size", 2, -3.0f, 1.0f, 64 },
        { "not a number", 2, std::nanf(""), 1.0f, 64 },
        { "huge size", 0, 1e30f, 1.0f, 1024 },
    };
    for (const width_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OGL_font::atlas_width_for(c.kind, c.size, c.scale), c.want);
    }
    OGL_font font(0);
    font.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    EXPECT_EQ(font.atlas_width(), 128);
}

TEST(OGL_font_test, dejavu_sans_metrics_and_advances)
{
    // DejaVu Sans has 2048 units per em, ascender 1901, descender -483, line gap to 2384; FreeType rounds the
    // scaled face metrics outwards to whole pixels, and light hinting rounds advances to whole pixels.
    OGL_font font(2);
    font.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    ASSERT_EQ(font.face_count(), 1u);
    ASSERT_TRUE(font.face(0).usable());
    EXPECT_EQ(font.ascent(), 10.0f);
    EXPECT_EQ(font.descent(), 3.0f);
    EXPECT_EQ(font.line_height(), 12.0f);
    EXPECT_EQ(font.text_box_height(), 16.0f); // ceil(10 + 3) + ceil(3)

    struct advance_case {
        uint32_t code_point;
        float want;
    };
    const advance_case advances[] = { { 'A', 7.0f }, { 'W', 10.0f }, { ' ', 3.0f }, { '\t', 12.0f } };
    for (const advance_case& c : advances) {
        SCOPED_TRACE(c.code_point);
        EXPECT_EQ(font.get_glyph(c.code_point), c.want);
    }
    // A tab is four spaces and gets no entry of its own.
    EXPECT_EQ(font.find_glyph('\t'), nullptr);

    // At scale 2 the pixels double, UI-unit metrics stay put (to rounding), advances are in pixels.
    OGL_font twice(2);
    twice.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 2.0f);
    EXPECT_EQ(twice.ascent(), 10.0f); // 19.49 rounded up to 20 pixels
    EXPECT_EQ(twice.descent(), 2.5f); // 4.95 rounded up to 5 pixels
    EXPECT_EQ(twice.get_glyph('W'), 21.0f);

    // Everything printable in ASCII is preloaded for kinds 1 and 2 (95 glyphs), digits and punctuation for kind 0.
    EXPECT_EQ(font.glyph_count(), 95u);
    OGL_font digits(0);
    digits.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    EXPECT_EQ(digits.glyph_count(), 42u); // 10 digits and 32 punctuation characters
    EXPECT_NE(digits.find_glyph('7'), nullptr);
    EXPECT_NE(digits.find_glyph('%'), nullptr);
    EXPECT_EQ(digits.find_glyph('A'), nullptr);
    EXPECT_EQ(digits.find_glyph(' '), nullptr);
}

TEST(OGL_font_test, derived_metrics)
{
    OGL_font empty(2);
    EXPECT_EQ(empty.line_height(), -1.0f);
    EXPECT_EQ(empty.ascent(), -1.0f);
    EXPECT_EQ(empty.descent(), -1.0f);
    EXPECT_EQ(empty.text_box_height(), 0.0f);
    EXPECT_EQ(empty.center_baseline(10.0f, 15.0f), 13.0f); // ceil(12.5)

    OGL_font font(2);
    font.load(k_sans, 0, 0.0f, 0.25f, 10.5f, 2.0f);
    // ceil((12.5 - 10 / 2) * 2) / 2
    EXPECT_EQ(font.center_baseline(10.0f, 15.0f), 7.5f);
    EXPECT_FLOAT_EQ(font.extra_width(), 10.0f * 0.25f); // max(ascent, descent) x slant, plain effect: no margin
    EXPECT_EQ(font.effect_offset(), 0.0f);
}

TEST(OGL_font_test, glyphs_are_packed_on_shelves_one_texel_apart)
{
    const float rows_before = tex_mem();
    OGL_font font(1);
    font.load(k_sans, 0, 0.0f, 0.0f, 24.0f, 1.0f);
    ASSERT_EQ(font.atlas_width(), 1024); // 1536 cut to 1024
    EXPECT_TRUE(font.atlas_dirty());

    // The preload packs 32..126 in order: the first glyph at (1, 1), each next one a texel to the right of its
    // predecessor, or at x = 1 one row above the tallest glyph of the shelf before.
    const OGL_glyph* first = font.find_glyph(' ');
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_x0, 1);
    EXPECT_EQ(first->m_y0, 1);
    int32_t shelf_y = 1;
    int32_t shelf_height = 0;
    int32_t previous_x1 = 0;
    int32_t shelves = 1;
    for (uint32_t c = 32; c <= 126; ++c) {
        SCOPED_TRACE(c);
        const OGL_glyph* glyph = font.find_glyph(c);
        ASSERT_NE(glyph, nullptr);
        EXPECT_TRUE(glyph->drawable());
        if (glyph->m_y0 != shelf_y) {
            EXPECT_EQ(glyph->m_x0, 1);
            EXPECT_EQ(glyph->m_y0, shelf_y + shelf_height + 1);
            EXPECT_GT(previous_x1 + 1 + (glyph->m_x1 - glyph->m_x0), font.atlas_width()); // it did not fit
            shelf_y = glyph->m_y0;
            shelf_height = 0;
            ++shelves;
        } else if (c != 32) {
            EXPECT_EQ(glyph->m_x0, previous_x1 + 1);
        }
        EXPECT_LE(glyph->m_x1, font.atlas_width());
        shelf_height = std::max(shelf_height, glyph->m_y1 - glyph->m_y0);
        previous_x1 = glyph->m_x1;
    }
    EXPECT_GT(shelves, 1);
    EXPECT_EQ(font.atlas_height(), shelf_y + shelf_height);
    EXPECT_EQ(font.pack_y(), shelf_y);
    EXPECT_EQ(font.shelf_height(), shelf_height);
    EXPECT_EQ(font.pack_x(), previous_x1 + 1);
    EXPECT_EQ(tex_mem() - rows_before, static_cast<float>(font.atlas_height()));

    // A glyph's offsets take the pen to its bitmap's lower left corner.
    const reference_glyph a = render_reference(k_sans, 24.0f, 'A');
    const OGL_glyph* glyph_a = font.find_glyph('A');
    EXPECT_EQ(glyph_a->m_offset_x, static_cast<float>(a.left));
    EXPECT_EQ(glyph_a->m_offset_y, static_cast<float>(a.bottom));
    EXPECT_EQ(glyph_a->m_x1 - glyph_a->m_x0, a.width);
    EXPECT_EQ(glyph_a->m_y1 - glyph_a->m_y0, a.rows);
    EXPECT_EQ(glyph_a->m_face, &font.face(0));
}

TEST(OGL_font_test, atlas_holds_each_glyph_bottom_row_first_and_nothing_else)
{
    OGL_font font(0);
    font.load(k_sans, 0, 0.0f, 0.0f, 20.0f, 1.0f);
    for (const uint32_t c : { uint32_t { 'g' }, uint32_t { 'Q' }, uint32_t { 0x00C9 }, uint32_t { 'j' } }) {
        SCOPED_TRACE(c);
        (void)font.get_glyph(c);
        const OGL_glyph* glyph = font.find_glyph(c);
        ASSERT_NE(glyph, nullptr);
        const reference_glyph want = render_reference(k_sans, 20.0f, c);
        EXPECT_EQ(glyph_texels(font, *glyph), want.pixels);
    }

    // Every texel outside the glyph rectangles is still zero: the border column and row, the gaps, the rest.
    std::vector<bool> covered(static_cast<size_t>(font.atlas_width()) * font.atlas_height(), false);
    for (uint32_t c = 0; c < 0x10000; ++c)
        if (const OGL_glyph* glyph = font.find_glyph(c))
            for (int32_t y = glyph->m_y0; y < glyph->m_y1; ++y)
                for (int32_t x = glyph->m_x0; x < glyph->m_x1; ++x)
                    covered[static_cast<size_t>(y) * font.atlas_width() + x] = true;
    size_t stray = 0;
    for (size_t i = 0; i < covered.size(); ++i)
        if (!covered[i] && font.atlas_pixels()[i] != 0)
            ++stray;
    EXPECT_EQ(stray, 0u);
}

TEST(OGL_font_test, atlas_grows_keeping_its_rows_and_reload_starts_empty)
{
    const float rows_before = tex_mem();
    OGL_font font(0);
    font.load(k_sans, 0, 0.0f, 0.0f, 12.0f, 1.0f);
    ASSERT_EQ(font.atlas_width(), 128);
    const int32_t first_height = font.atlas_height();
    ASSERT_GT(first_height, 0);
    // What the preloaded glyphs hold, to see that growing moves none of them and loses no texel.
    struct packed_glyph {
        uint32_t code_point;
        OGL_glyph glyph;
        std::vector<uint8_t> texels;
    };
    std::vector<packed_glyph> preloaded;
    for (uint32_t c = 0; c < 127; ++c)
        if (const OGL_glyph* glyph = font.find_glyph(c))
            preloaded.push_back({ c, *glyph, glyph_texels(font, *glyph) });
    ASSERT_EQ(preloaded.size(), 42u);

    for (uint32_t c = 'A'; c <= 'z'; ++c)
        (void)font.get_glyph(c);
    ASSERT_GT(font.atlas_height(), first_height);
    for (const packed_glyph& before : preloaded) {
        SCOPED_TRACE(before.code_point);
        const OGL_glyph* after = font.find_glyph(before.code_point);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->m_x0, before.glyph.m_x0);
        EXPECT_EQ(after->m_y0, before.glyph.m_y0);
        EXPECT_EQ(glyph_texels(font, *after), before.texels);
    }
    EXPECT_EQ(tex_mem() - rows_before, static_cast<float>(font.atlas_height()));

    // A reload throws away every glyph and row; the statistic forgets the old height.
    font.load(k_sans, 0, 0.0f, 0.0f, 12.0f, 1.0f);
    EXPECT_EQ(font.atlas_height(), first_height);
    EXPECT_EQ(font.find_glyph('A'), nullptr);
    EXPECT_EQ(font.glyph_count(), 42u);
    EXPECT_EQ(tex_mem() - rows_before, static_cast<float>(first_height));

    // A font going away takes its rows with it.
    {
        OGL_font other(2);
        other.load(k_sans, 0, 0.0f, 0.0f, 12.0f, 1.0f);
        EXPECT_EQ(tex_mem() - rows_before, static_cast<float>(first_height + other.atlas_height()));
    }
    EXPECT_EQ(tex_mem() - rows_before, static_cast<float>(first_height));
}

TEST(OGL_font_test, full_atlas_refuses_glyphs_keeping_their_advance)
{
    OGL_font reference(0);
    reference.load(k_sans, 0, 0.0f, 0.0f, 12.0f, 1.0f);

    OGL_font font(0);
    font.load(k_sans, 0, 0.0f, 0.0f, 12.0f, 1.0f);
    const int32_t limit = font.atlas_height() + 14; // room for about one more shelf
    font.set_max_atlas_height(limit);
    int32_t refused = 0;
    for (uint32_t c = 'A'; c <= 'z'; ++c) {
        SCOPED_TRACE(c);
        const float advance = font.get_glyph(c);
        EXPECT_EQ(advance, reference.get_glyph(c));
        const OGL_glyph* glyph = font.find_glyph(c);
        ASSERT_NE(glyph, nullptr);
        if (!glyph->drawable()) {
            EXPECT_EQ(glyph->m_error, k_OGL_glyph_error_atlas_full);
            EXPECT_EQ(glyph->m_advance, advance);
            EXPECT_EQ(glyph->m_x1 - glyph->m_x0, 0);
            ++refused;
        } else {
            EXPECT_LE(glyph->m_y1, font.atlas_height());
            EXPECT_LE(glyph->m_x1, font.atlas_width());
        }
        EXPECT_LE(font.atlas_height(), limit);
    }
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 'z' - 'A' + 1);
    // A refused glyph is not retried: asking again answers the same from the cache.
    const size_t count = font.glyph_count();
    (void)font.get_glyph('z');
    EXPECT_EQ(font.glyph_count(), count);
}

TEST(OGL_font_test, glyph_wider_than_the_atlas_is_refused_keeping_its_advance)
{
    // A 10-pixel digit font has a 128-texel atlas. An outline of 6 times the size (60 pixels) around a glyph
    // leaves room for a full stop (about 122 texels) but not for a 'W' (about 130).
    OGL_font plain(0);
    plain.load(k_sans, 0, 0.0f, 0.0f, 10.0f, 1.0f);
    OGL_font font(0);
    font.load(k_sans, 1, 6.0f, 0.0f, 10.0f, 1.0f);
    ASSERT_EQ(font.atlas_width(), 128);
    ASSERT_EQ(font.bytes_per_texel(), 2);
    const OGL_glyph* stop = font.find_glyph('.');
    ASSERT_NE(stop, nullptr);
    ASSERT_TRUE(stop->drawable());
    EXPECT_GT(stop->m_x1 - stop->m_x0, 110);

    const int32_t height = font.atlas_height();
    const int32_t x = font.pack_x();
    const int32_t y = font.pack_y();
    const size_t bytes = static_cast<size_t>(font.atlas_width()) * font.atlas_height() * 2;
    const std::vector<uint8_t> before(font.atlas_pixels(), font.atlas_pixels() + bytes);
    for (const uint32_t c : { uint32_t { 'W' }, uint32_t { 'M' }, uint32_t { '@' } }) {
        SCOPED_TRACE(c);
        const float want = plain.get_glyph(c);
        EXPECT_EQ(font.get_glyph(c), want);
        const OGL_glyph* glyph = font.find_glyph(c);
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(glyph->m_error, k_OGL_glyph_error_too_wide);
        EXPECT_EQ(glyph->m_advance, want);
    }
    // Nothing was placed and nothing written.
    EXPECT_EQ(font.atlas_height(), height);
    EXPECT_EQ(font.pack_x(), x);
    EXPECT_EQ(font.pack_y(), y);
    EXPECT_EQ(std::memcmp(font.atlas_pixels(), before.data(), bytes), 0);
}

TEST(OGL_font_test, outline_effect_fills_both_channels)
{
    OGL_font font(1);
    font.load("RESOURCE:Roboto-Regular.ttf", 1, 0.05f, 0.0f, 42.0f, 1.0f);
    EXPECT_EQ(font.bytes_per_texel(), 2);
    EXPECT_EQ(font.effect().margin1, 3); // ceil(42 x 0.05)
    const OGL_glyph* o = font.find_glyph('O');
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(o->drawable());
    const reference_glyph plain = render_reference("RESOURCE:Roboto-Regular.ttf", 42.0f, 'O');
    // The packed image is the outline's rectangle: larger than the glyph by the stroke on every side.
    EXPECT_GT(o->m_x1 - o->m_x0, plain.width + 2);
    EXPECT_LT(o->m_offset_x, static_cast<float>(plain.left));
    const std::vector<uint8_t> border = glyph_texels(font, *o, 1);
    EXPECT_GT(*std::max_element(border.begin(), border.end()), 200);
}

TEST(OGL_font_test, fallback_faces_in_order_after_the_primary)
{
    OGL_font font(2);
    font.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    font.add_fallback_face(k_cjk, 10.5f);
    ASSERT_EQ(font.face_count(), 2u);
    EXPECT_GT(font.get_glyph(0x4E2D), 0.0f); // a CJK ideograph only the fallback has
    EXPECT_EQ(font.find_glyph(0x4E2D)->m_face, &font.face(1));
    EXPECT_EQ(font.find_glyph('A')->m_face, &font.face(0));
    // Metrics stay the primary face's.
    EXPECT_EQ(font.line_height(), 12.0f);

    // Two fallbacks that both have a letter: the first added supplies it.
    test_folder folder;
    alert_capture alerts;
    OGL_font chain(2);
    chain.load(folder / "missing.ttf", 0, 0.0f, 0.0f, 10.5f, 1.0f);
    chain.add_fallback_face("RESOURCE:DejaVuSansBold.ttf", 10.5f);
    chain.add_fallback_face(k_sans, 10.5f);
    EXPECT_EQ(chain.get_glyph('A'), 8.0f); // DejaVu Sans Bold's 'A'
    EXPECT_EQ(chain.find_glyph('A')->m_face, &chain.face(1));
}

TEST(OGL_font_test, a_fallback_face_opens_when_a_glyph_first_reaches_it)
{
    OGL_font font(2);
    font.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    font.add_fallback_face(k_cjk, 10.5f);
    ASSERT_EQ(font.face_count(), 2u);
    // The primary face maps every ASCII letter: the large CJK face stays closed.
    EXPECT_EQ(font.get_glyph('Z'), font.get_glyph('Z'));
    EXPECT_TRUE(font.face(1).pending());
    EXPECT_FALSE(font.face(1).usable());
    // An ideograph reaches it: opened at the font's size, it supplies the glyph from then on.
    EXPECT_GT(font.get_glyph(0x6587), 0.0f);
    EXPECT_FALSE(font.face(1).pending());
    ASSERT_TRUE(font.face(1).usable());
    EXPECT_EQ(font.find_glyph(0x6587)->m_face, &font.face(1));
    const reference_glyph reference = render_reference(k_cjk, 10.5f, 0x6587);
    EXPECT_EQ(font.find_glyph(0x6587)->m_x1 - font.find_glyph(0x6587)->m_x0, reference.width);

    // A fallback file that cannot be used is reported when it is first needed, once, and the font goes on
    // without it.
    test_folder folder;
    alert_capture alerts;
    OGL_font broken(2);
    broken.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    broken.add_fallback_face(folder / "missing.otf", 10.5f);
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_GT(broken.get_glyph('A'), 0.0f);
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_EQ(broken.get_glyph(0x6587), broken.get_glyph(k_OGL_replacement_char));
    (void)broken.get_glyph(0x6588);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message, folder / "missing.otf");
    EXPECT_FALSE(broken.face(1).pending());
    EXPECT_FALSE(broken.face(1).usable());
}

TEST(OGL_font_test, missing_code_points_fall_back_to_the_replacement_character)
{
    OGL_font font(2);
    font.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    const float replacement = font.get_glyph(k_OGL_replacement_char);
    ASSERT_GT(replacement, 0.0f);
    const uint32_t unmapped = 0x10FFFD; // private use: no face has it
    EXPECT_EQ(font.get_glyph(unmapped), replacement);
    EXPECT_EQ(font.find_glyph(unmapped), nullptr); // looked up afresh next time

    // Noto Sans CJK has no U+FFFD: nothing is drawn for a missing code point and it advances by 0.
    OGL_font cjk(0);
    cjk.load(k_cjk, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    EXPECT_EQ(cjk.get_glyph(unmapped), 0.0f);
    EXPECT_EQ(cjk.find_glyph(unmapped), nullptr);
    const OGL_glyph* cached = cjk.find_glyph(k_OGL_replacement_char);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->m_error, k_OGL_glyph_error_unmapped);
    EXPECT_EQ(cached->m_advance, 0.0f);
    EXPECT_FALSE(cached->drawable());
}

TEST(OGL_font_test, unreadable_fonts_are_reported_and_leave_the_font_usable)
{
    test_folder folder;
    folder.write("garbage.ttf", random_bytes(4096, 7));
    struct broken_case {
        const char* name;
        std::string path;
        const char* detail;
    };
    const broken_case cases[] = {
        { "missing file", folder / "nothing.ttf", "(We could not open the file and read its contents.)" },
        { "missing resource", "RESOURCE:Nothing.ttf", "(We could not open the file and read its contents.)" },
        { "not a font", folder / "garbage.ttf", "(Free-type could not process the .ttf file.)" },
    };
    for (const broken_case& c : cases) {
        SCOPED_TRACE(c.name);
        alert_capture alerts;
        OGL_font font(2);
        font.load(c.path, 0, 0.0f, 0.0f, 10.5f, 1.0f);
        ASSERT_EQ(alerts.alerts().size(), 1u);
        EXPECT_EQ(alerts.alerts()[0].title, "Error: unable to make font from file");
        EXPECT_EQ(alerts.alerts()[0].message, c.path);
        EXPECT_EQ(alerts.alerts()[0].detail, c.detail);
        EXPECT_LT(alerts.alerts()[0].type, 4u); // a notice: a bad font file never ends the run
        ASSERT_EQ(font.face_count(), 1u);
        EXPECT_FALSE(font.face(0).usable());
        EXPECT_EQ(font.get_glyph('A'), 0.0f);
        EXPECT_EQ(font.atlas_height(), 0);

        // A working fallback face makes the font draw again.
        font.add_fallback_face(k_sans, 10.5f);
        EXPECT_EQ(font.get_glyph('A'), 7.0f);
        EXPECT_TRUE(font.find_glyph('A')->drawable());
    }
}

TEST(OGL_font_test, embedded_faces_load_and_cover_the_translations)
{
    const char* const faces[]
        = { "RESOURCE:DejaVuSans.ttf", "RESOURCE:DejaVuSansBold.ttf", "RESOURCE:Roboto-Regular.ttf",
              "RESOURCE:Roboto-Light.ttf", "RESOURCE:Roboto-Bold.ttf", "RESOURCE:RobotoCondensed-Regular.ttf", k_cjk };
    for (const char* path : faces) {
        SCOPED_TRACE(path);
        alert_capture alerts;
        OGL_font font(0);
        font.load(path, 0, 0.0f, 0.0f, 12.0f, 1.0f);
        EXPECT_TRUE(alerts.alerts().empty());
        ASSERT_EQ(font.face_count(), 1u);
        EXPECT_TRUE(font.face(0).usable());
        EXPECT_GT(font.get_glyph('8'), 0.0f);
    }
    // The CJK face is the Simplified Chinese one of the collection.
    OGL_font cjk(0);
    cjk.load(k_cjk, 0, 0.0f, 0.0f, 12.0f, 1.0f);
    EXPECT_STREQ(cjk.face(0).m_face->family_name, "Noto Sans CJK SC");

    // Every character of every translation comes from the toolkit's chain (DejaVu Sans, then the CJK face).
    OGL_font chain(2);
    chain.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    chain.add_fallback_face(k_cjk, 10.5f);
    const char* const translations[] = { "Chinese.txt", "Japanese.txt", "Korean.txt", "Russian.txt", "Ukrainian.txt",
        "French.txt", "German.txt", "Italian.txt", "Portuguese.txt", "Spanish.txt" };
    for (const char* name : translations) {
        SCOPED_TRACE(name);
        uint32_t size = 0;
        const uint8_t* text = resource_load(name, size);
        ASSERT_NE(text, nullptr);
        std::set<uint32_t> missing;
        for (uint32_t i = 0; i < size;) {
            uint32_t c = text[i];
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            c &= extra == 3 ? 0x07u : extra == 2 ? 0x0Fu : extra == 1 ? 0x1Fu : 0x7Fu;
            ++i;
            for (; extra > 0 && i < size; --extra, ++i)
                c = c << 6 | (text[i] & 0x3Fu);
            if (c < 32 || c == 0xFEFF)
                continue;
            (void)chain.get_glyph(c);
            const OGL_glyph* glyph = chain.find_glyph(c);
            if (!glyph || !glyph->drawable())
                missing.insert(c);
        }
        EXPECT_TRUE(missing.empty()) << missing.size() << " characters missing, the first U+" << std::hex
                                     << (missing.empty() ? 0 : *missing.begin());
    }
}

TEST(OGL_font_test, measure_for_font_id_asks_the_toolkit)
{
    EXPECT_EQ(OGL_measure_string_for_font_id("AW", 0), 0.0f); // no toolkit yet
    OGL_font font(2);
    font.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 2.0f);
    UTL_scoped_services<OGL_font_services> services(
        { .get_font = [&font](int32_t id) { return id == 3 ? &font : nullptr; } });
    EXPECT_EQ(OGL_measure_string_for_font_id("AW", 3), (font.get_glyph('A') + font.get_glyph('W')) / 2.0f);
    EXPECT_EQ(OGL_measure_string_for_font_id("AW", 4), 0.0f);
}

} // namespace

namespace {

TEST(OGL_font_device_test, atlas_limit_is_the_devices_largest_texture)
{
    gfx_vk_logical_device* device = gfx_vk_test_device();
    ASSERT_NE(device, nullptr);
    const uint32_t largest = gfx_get_current_device()->caps().max_texture_size;
    ASSERT_GE(largest, 4096u);
    OGL_font font(2);
    font.load(k_sans, 0, 0.0f, 0.0f, 10.5f, 1.0f);
    EXPECT_EQ(font.max_atlas_height(), static_cast<int32_t>(largest));
    EXPECT_LE(font.atlas_width(), font.max_atlas_height());
}

} // namespace
