// Text layout: UTF-8 stepping, measuring, fitting, wrapped line counts and the placing of drawn runs, first with a
// fixed-width host whose advances are easy to reckon with, then with DejaVu Sans through a real font.
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_text.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The text copied into a buffer of exactly its size (no NUL after it), so that AddressSanitizer reports any read
// past the end.
class ttext_exact {
public:
    // An empty text still gets one byte of storage, so begin() is a real pointer equal to end().
    // That keeps the empty case apart from the null pair some tests pass, which can give another
    // answer: a line count of 1 against 0.
    explicit ttext_exact(std::string_view text)
        : m_size(text.size())
        , m_bytes(std::make_unique<char[]>(text.size() == 0 ? 1 : text.size()))
    {
        std::memcpy(m_bytes.get(), text.data(), text.size());
    }
    const char* begin() const { return m_bytes.get(); }
    const char* end() const { return m_bytes.get() + m_size; }
    // The offset counts bytes, not characters: in "a\xC3\xA9" the two-byte character starts at 1
    // and the position after it is 3.
    const char* at(size_t offset) const { return m_bytes.get() + offset; }

private:
    size_t m_size;
    std::unique_ptr<char[]> m_bytes;
};

// Advances in pixels: 10 for most characters, 5 for a space and for 'i', 6 for a slash, 12 beyond ASCII.
float ttext_fixed_advance(void*, uint32_t code_point)
{
    if (code_point == ' ' || code_point == 'i')
        return 5.0f;
    if (code_point == '/' || code_point == '\\')
        return 6.0f;
    if (code_point >= 0x80)
        return 12.0f;
    // Control characters end up here too, so a CR or an LF handed to this function counts 10. The
    // tables below rely on it: "ab\r" comes to 30.
    return 10.0f;
}

// The advances are in device pixels and the scale says how many of those make one UI unit, so at
// scale 2 a 10-pixel letter is 5 units wide.
OGL_text_metrics ttext_metrics(float scale = 1.0f)
{
    OGL_text_metrics metrics;
    metrics.advance = &ttext_fixed_advance;
    metrics.scale = scale;
    return metrics;
}

// A sink that records what a run places and answers the host's advances.
struct ttext_glyph {
    uint32_t code_point;
    float x;
    float y;
};

class ttext_recorder final : public OGL_text_glyph_sink {
public:
    // The default is the same function ttext_metrics() hands out, so the widths the layout
    // measures for breaking and aligning agree with the steps its pen takes.
    explicit ttext_recorder(float (*advance)(void*, uint32_t) = &ttext_fixed_advance)
        : m_advance(advance)
    {
    }
    // Counted apart from the glyphs so that a test can tell whether an empty line was announced:
    // "\n\na" must leave this at 1.
    void on_line() override { ++lines; }
    // The position arrives in UI units, but the answer is in pixels like the host's own advances.
    // At scale 2 a returned 10 moves the next glyph by 5.
    float on_glyph(uint32_t code_point, float x, float y) override
    {
        glyphs.push_back({ code_point, x, y });
        return m_advance(nullptr, code_point);
    }
    std::string text() const
    {
        // Each code point is cut down to one char, so this and rows() read back correctly just for
        // ASCII text.
        std::string out;
        for (const auto& glyph : glyphs)
            out += static_cast<char>(glyph.code_point);
        return out;
    }
    // The text of each distinct y, top line first.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        float y = 0.0f;
        for (size_t i = 0; i < glyphs.size(); ++i) {
            // A row begins wherever y differs from that of the glyph before. The test for i == 0
            // is needed because a first glyph at y 0 would equal the starting value and leave no
            // string to append to. Lines that draw nothing leave no row, so "\n\na" gives just {
            // "a" }.
            if (i == 0 || glyphs[i].y != y) {
                out.emplace_back();
                y = glyphs[i].y;
            }
            out.back() += static_cast<char>(glyphs[i].code_point);
        }
        return out;
    }

    int lines = 0;
    std::vector<ttext_glyph> glyphs;

private:
    float (*m_advance)(void*, uint32_t);
};

// Returns what OGL_text_layout_run returns, the y of the last line. The exact-size copy dies with
// this call, which is fine because the recorder keeps code points and positions, not pointers into
// the text.
float ttext_layout(std::string_view text, const OGL_text_run_layout& layout, ttext_recorder& recorder,
    const OGL_text_metrics& metrics = ttext_metrics())
{
    const ttext_exact bytes(text);
    return OGL_text_layout_run(metrics, layout, bytes.begin(), bytes.end(), recorder);
}

// [SECTION] UTF-8

TEST(text_utf8, decodes_and_steps_leniently_inside_the_text)
{
    struct utf8_case {
        const char* name;
        std::string_view bytes;
        std::vector<uint32_t> code_points; // what stepping from the start decodes
    };
    // A sequence cut short decodes from the bytes that are there: E2 gives its low four bits, 0x2,
    // and 82 its low six, 0x02, which makes 0x82. The literal holding E2 and A is written in two
    // pieces because a hex escape would otherwise swallow the A as one more digit.
    const utf8_case cases[] = {
        { "ascii", "ab", { 'a', 'b' } },
        { "two bytes", "\xC3\xA9", { 0xE9 } },
        { "three bytes", "\xE2\x82\xAC!", { 0x20AC, '!' } },
        { "four bytes", "\xF0\x9F\x98\x80", { 0x1F600 } },
        { "lead cut by the end", "a\xE2\x82", { 'a', (0x2u << 6) | 0x02 } },
        { "lone lead at the end", "\xF0", { 0x00 } },
        { "lead followed by ascii",
            "\xE2"
            "A",
            { 0x02, 'A' } },
        { "stray continuation byte", "\x80z", { 0x80, 'z' } },
        { "byte above the leads", "\xFF\xFE", { 0xFF, 0xFE } },
        { "extra continuation bytes are skipped", "\xC3\xA9\xA9\xA9x", { 0xE9, 'x' } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ttext_exact text(c.bytes);
        std::vector<uint32_t> decoded;
        // The walk ends only if OGL_utf8_next moves forward by at least one byte on any input,
        // malformed bytes included.
        for (const char* p = text.begin(); p < text.end(); p = OGL_utf8_next(p, text.end())) {
            decoded.push_back(OGL_utf8_decode(p, text.end()));
            // A step past the end would also satisfy the loop's exit condition and go unnoticed,
            // so the next position is checked before it is taken.
            ASSERT_LE(OGL_utf8_next(p, text.end()), text.end());
        }
        EXPECT_EQ(decoded, c.code_points);
    }
}

TEST(text_utf8, steps_back_to_the_lead_byte_and_never_before_the_start)
{
    // The characters start at offsets 0, 1 and 3 and the text ends at 6, so stepping back from the
    // end visits 3, 1 and 0.
    const ttext_exact text("a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(OGL_utf8_prev(text.begin(), text.end()), text.at(3));
    EXPECT_EQ(OGL_utf8_prev(text.begin(), text.at(3)), text.at(1));
    EXPECT_EQ(OGL_utf8_prev(text.begin(), text.at(1)), text.at(0));
    // With no lead byte to find, the search backwards has to be stopped by the start of the text.
    const ttext_exact continuations("\x80\x80\x80");
    EXPECT_EQ(OGL_utf8_prev(continuations.begin(), continuations.end()), continuations.begin());
}

// [SECTION] measuring and fitting

TEST(text_measure, widest_line_in_ui_units)
{
    struct measure_case {
        const char* name;
        std::string_view text;
        float scale;
        float want;
    };
    // The result is the widest line, not the sum. For "ab\r\ncd" the CR belongs to the first line,
    // so the lines are 10 + 10 + 10 = 30 and 20, and 30 is the answer.
    const measure_case cases[] = {
        { "empty", "", 1.0f, 0.0f },
        { "one line", "abc", 1.0f, 30.0f },
        { "second line wider", "ab\ncdef", 1.0f, 40.0f },
        { "first line wider", "abcd\ne", 1.0f, 40.0f },
        { "CR is measured like a character", "ab\r\ncd", 1.0f, 30.0f },
        { "LF adds nothing", "\n\n", 1.0f, 0.0f },
        { "pixels divided by the scale", "abc", 2.0f, 15.0f },
        { "multi-byte character once", "\xC3\xA9", 1.0f, 12.0f },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ttext_exact text(c.text);
        EXPECT_FLOAT_EQ(OGL_text_measure(ttext_metrics(c.scale), text.begin(), text.end()), c.want);
    }
    EXPECT_EQ(OGL_text_measure(ttext_metrics(), nullptr, nullptr), 0.0f);
}

TEST(text_fit, longest_prefix_and_word_break)
{
    struct fit_case {
        const char* name;
        std::string_view text;
        float width;
        bool word_break;
        size_t want; // offset of the returned position
    };
    // In "ab cd ef" the running width is 10, 20, 25, 35, 45, and the next space would make 50.
    // With word break that space is still taken into the line, so the result is 6, just after it.
    // In "ab cdef" the letter e overflows at 55, and word break goes back from 5 to 3, the
    // position after the space.
    const fit_case cases[] = {
        { "stops before the character that does not fit", "abcdef", 35.0f, false, 3 },
        { "exact fit is a fit", "abcdef", 60.0f, false, 6 },
        { "all fits", "abcdef", 100.0f, false, 6 },
        { "nothing fits", "abcdef", 5.0f, false, 0 },
        { "word break after the last space", "ab cdef", 45.0f, true, 3 },
        { "the space that did not fit counts", "ab cd ef", 45.0f, true, 6 },
        { "without word break", "ab cdef", 45.0f, false, 5 },
        { "word break without a space", "abcdef", 35.0f, true, 3 },
        { "whole characters only", "a\xC3\xA9\xC3\xA9", 30.0f, false, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ttext_exact text(c.text);
        // On char pointers EXPECT_EQ compares addresses, so this checks the position itself and
        // not the characters found there.
        EXPECT_EQ(OGL_text_fit(ttext_metrics(), text.begin(), text.end(), c.width, c.word_break), text.at(c.want));
    }
    // The width is in UI units: at scale 2 each character is 5 units wide.
    const ttext_exact text("abcdef");
    EXPECT_EQ(OGL_text_fit(ttext_metrics(2.0f), text.begin(), text.end(), 15.0f, false), text.at(3));
}

TEST(text_fit, longest_suffix_from_the_end)
{
    struct from_end_case {
        const char* name;
        std::string_view text;
        float width;
        size_t want;
    };
    // Widths add up from the last character backwards, and the result is where the suffix starts;
    // a result equal to the end means nothing fitted. The mixed text has widths 10, 12 and 12: a
    // width of 24 holds the last two characters and gives 1, while 12 holds the last one and gives
    // 3.
    const from_end_case cases[] = {
        { "room for the last two", "abc", 20.0f, 1 },
        { "room for a little more than two", "abc", 25.0f, 1 },
        { "room for none", "abc", 5.0f, 3 },
        { "room for all", "abc", 30.0f, 0 },
        { "steps back over whole characters", "a\xC3\xA9\xE2\x82\xAC", 24.0f, 1 },
        { "a multi-byte character that does not fit", "a\xC3\xA9\xE2\x82\xAC", 12.0f, 3 },
        { "empty", "", 10.0f, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ttext_exact text(c.text);
        EXPECT_EQ(OGL_text_fit_from_end(ttext_metrics(), text.begin(), text.end(), c.width), text.at(c.want));
    }
}

TEST(text_lines, paragraph_and_wrapped_line_counts)
{
    struct count_case {
        const char* name;
        std::string_view text;
        float width;
        int32_t paragraph; // paragraph_line_count over the whole text
        int32_t wrapped;
    };
    // The first count treats the whole text as one paragraph, the second splits it at CR and LF
    // first. At width 25 "abcd\nef" as one paragraph breaks into ab, cd, LF with e, and f, which
    // is 4; split, it is ab, cd and ef, which is 3. CR and LF each end a line, so "a\r\nb" has an
    // empty line between them and counts 3, but a break at the very end opens no further line.
    const count_case cases[] = {
        { "empty", "", 100.0f, 1, 1 },
        { "fits", "abc", 100.0f, 1, 1 },
        { "broken inside a word", "abcdef", 25.0f, 3, 3 },
        { "broken after a space", "ab cd ef", 45.0f, 2, 2 },
        { "width 0 takes one character a line", "abc", 0.0f, 3, 3 },
        { "a space at the end opens no line", "ab ", 20.0f, 1, 1 },
        { "letter CR LF letter", "a\r\nb", 100.0f, 1, 3 },
        { "letter LF", "a\n", 100.0f, 1, 1 },
        { "letter CR", "a\r", 100.0f, 1, 1 },
        { "empty paragraph in the middle", "a\n\nb", 100.0f, 1, 3 },
        // As one paragraph the LF is a character like any other.
        { "paragraphs wrap on their own", "abcd\nef", 25.0f, 4, 3 },
        { "multi-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 24.0f, 2, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ttext_exact text(c.text);
        EXPECT_EQ(OGL_text_paragraph_line_count(ttext_metrics(), text.begin(), text.end(), c.width), c.paragraph);
        EXPECT_EQ(OGL_text_wrapped_line_count(ttext_metrics(), text.begin(), text.end(), c.width), c.wrapped);
    }
    // A null range has no lines at all, whereas the empty but non-null text in the table counts as
    // one.
    EXPECT_EQ(OGL_text_paragraph_line_count(ttext_metrics(), nullptr, nullptr, 10.0f), 0);
    EXPECT_EQ(OGL_text_wrapped_line_count(ttext_metrics(), nullptr, nullptr, 10.0f), 0);
}

// [SECTION] line breaking and placing

TEST(text_wraps, one_predicate_for_wrapping)
{
    struct wraps_case {
        float width;
        bool wraps;
    };
    // Wrapping is on strictly between 0 and 9999. Both ends are off: 0 and negative widths mean no
    // limit, and so does 9999 or more.
    const wraps_case cases[] = { { -1.0f, false }, { 0.0f, false }, { 0.5f, true }, { 500.0f, true }, { 9998.5f, true },
        { 9999.0f, false }, { 10000.0f, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(OGL_text_wraps(c.width), c.wraps);
    }
}

TEST(text_layout, lines_break_where_they_should)
{
    struct break_case {
        const char* name;
        std::string_view text;
        float wrap_width;
        std::vector<std::string> rows;
    };
    // In "aa bb cc" the widths run 20, 25, 45, 50 and the first c would reach 60, past 55, so the
    // line breaks before the second space. In the path, "usr/" takes 36 and "local/" would bring
    // it to 92, past 70, so the break goes back to the slash, which stays on the upper line.
    const break_case cases[] = {
        { "unwrapped at 10000", "aaaa bbbb cccc", 10000.0f, { "aaaabbbbcccc" } },
        { "a word longer than the width breaks before the character that does not fit", "abcdefgh", 35.0f,
            { "abc", "def", "gh" } },
        { "a path breaks after a slash", "usr/local/bin", 70.0f, { "usr/", "local/", "bin" } },
        { "a backslash too", "c:\\win\\sys", 50.0f, { "c:\\", "win\\", "sys" } },
        { "no line starts with spaces after a wrap", "ab   cd", 25.0f, { "ab", "cd" } },
        { "break before the last space that fits", "aa bb cc", 55.0f, { "aabb", "cc" } },
        { "not even one character fits", "abc", 5.0f, { "a", "b", "c" } },
        { "two line feeds and a letter", "\n\na", 500.0f, { "a" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ttext_recorder recorder;
        OGL_text_run_layout layout;
        layout.x = 10.0f;
        layout.y = 100.0f;
        layout.wrap_width = c.wrap_width;
        layout.line_height = 20.0f;
        ttext_layout(c.text, layout, recorder);
        std::vector<std::string> rows = recorder.rows();
        // Spaces inside a row are drawn; strip them so the rows read as their words.
        for (auto& row : rows)
            std::erase(row, ' ');
        EXPECT_EQ(rows, c.rows);
        // Every row starts at x and fits in the wrap width; rows move down one line height each.
        for (const auto& glyph : recorder.glyphs) {
            EXPECT_GE(glyph.x, 10.0f);
            // A line takes at least one character even if that is too wide, so at width 5 the
            // 10-pixel letters stick out and this check can't hold. The case is picked out by its
            // name, so changing the name in the table means changing it here too.
            if (OGL_text_wraps(c.wrap_width) && std::string_view(c.name) != "not even one character fits") {
                EXPECT_LE(glyph.x + ttext_fixed_advance(nullptr, glyph.code_point), 10.0f + c.wrap_width);
            }
        }
    }
}

TEST(text_layout, wrapped_lines_move_down_and_start_at_x)
{
    // Twelve words of five characters with a space: 600 pixels in all.
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "aaaaa ";
    // The first width wraps, while 10000 lies beyond the limit of OGL_text_wraps and must leave
    // everything on one line.
    for (float wrap : { 500.0f, 10000.0f }) {
        SCOPED_TRACE(wrap);
        ttext_recorder recorder;
        OGL_text_run_layout layout;
        layout.x = 10.0f;
        layout.y = 300.0f;
        layout.wrap_width = wrap;
        layout.line_height = 16.0f;
        const float last_y = ttext_layout(text, layout, recorder);
        const std::vector<std::string> rows = recorder.rows();
        if (wrap == 10000.0f) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(last_y, 300.0f);
            continue;
        }
        // A word with its space takes 55 pixels. Nine of them take 495, and the first letter of
        // the tenth would reach 505, past 500, so the last three words go to a second row.
        ASSERT_EQ(rows.size(), 2u);
        // Lines move towards smaller y: 300 less one line height of 16.
        EXPECT_EQ(last_y, 284.0f);
        for (const auto& glyph : recorder.glyphs) {
            EXPECT_TRUE(glyph.y == 300.0f || glyph.y == 284.0f);
            // The right edge is x plus the wrap width, 10 + 500.
            EXPECT_LE(glyph.x + ttext_fixed_advance(nullptr, glyph.code_point), 510.0f);
        }
        // The second line starts at x with a letter, not with the space the first line broke before.
        const auto second = std::find_if(
            recorder.glyphs.begin(), recorder.glyphs.end(), [](const ttext_glyph& g) { return g.y == 284.0f; });
        ASSERT_NE(second, recorder.glyphs.end());
        EXPECT_EQ(second->x, 10.0f);
        EXPECT_EQ(second->code_point, uint32_t('a'));
    }
}

TEST(text_layout, a_width_of_zero_does_not_stack_every_glyph_at_one_spot)
{
    ttext_recorder recorder;
    OGL_text_run_layout layout;
    layout.x = 10.0f;
    layout.y = 50.0f;
    // For drawing, a width of 0 means no wrapping, so the glyphs run on along one line. The line
    // counts above read 0 differently, as room for one character a line.
    layout.wrap_width = 0.0f;
    layout.line_height = 20.0f;
    ttext_layout("abc", layout, recorder);
    ASSERT_EQ(recorder.glyphs.size(), 3u);
    EXPECT_EQ(recorder.glyphs[0].x, 10.0f);
    EXPECT_EQ(recorder.glyphs[1].x, 20.0f);
    EXPECT_EQ(recorder.glyphs[2].x, 30.0f);
    for (const auto& glyph : recorder.glyphs)
        EXPECT_EQ(glyph.y, 50.0f);
}

TEST(text_layout, two_line_feeds_and_a_letter)
{
    ttext_recorder recorder;
    OGL_text_run_layout layout;
    layout.x = 10.0f;
    layout.y = 100.0f;
    layout.wrap_width = 500.0f;
    layout.line_height = 18.0f;
    const float last_y = ttext_layout("\n\na", layout, recorder);
    ASSERT_EQ(recorder.glyphs.size(), 1u);
    // Each line feed moves down one line height although its line is empty: 100 - 2 x 18 = 64.
    EXPECT_EQ(recorder.glyphs[0].y, 64.0f);
    EXPECT_EQ(last_y, 64.0f);
    EXPECT_EQ(recorder.lines, 1); // the empty lines draw nothing
}

TEST(text_layout, alignment_and_device_pixel_snapping)
{
    struct align_case {
        const char* name;
        float x;
        float scale;
        int32_t alignment;
        float first_x; // where the first of "abc" (30 pixels) starts
    };
    // The start is moved by the alignment and then floored to a whole device pixel. Centred at
    // 100.3, it is 100.3 - 15 = 85.3, so 85. At scale 2 the text is 15 units wide and starts at
    // 100 - 7.5 = 92.5, which is pixel 185 exactly and stays as it is.
    const align_case cases[] = {
        { "left", 100.25f, 1.0f, 0, 100.0f },
        { "centred starts at the floor of x minus half the width", 100.3f, 1.0f, 1, 85.0f },
        { "right-aligned ends at x", 100.0f, 1.0f, 2, 70.0f },
        { "centred at scale 2 snaps to half units", 100.0f, 2.0f, 1, 92.5f },
        { "right-aligned at scale 2", 100.0f, 2.0f, 2, 85.0f },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ttext_recorder recorder;
        OGL_text_run_layout layout;
        layout.x = c.x;
        layout.y = 40.7f;
        layout.alignment = c.alignment;
        ttext_layout("abc", layout, recorder, ttext_metrics(c.scale));
        ASSERT_EQ(recorder.glyphs.size(), 3u);
        EXPECT_FLOAT_EQ(recorder.glyphs[0].x, c.first_x);
        // The baseline snaps down in the same way: 40.7 becomes 40 at scale 1, and at scale 2 it
        // is 81.4 pixels, floored to 81, which is 40.5 units.
        EXPECT_FLOAT_EQ(recorder.glyphs[0].y, std::floor(40.7f * c.scale) / c.scale);
        // The pen moves by the advance in UI units.
        EXPECT_FLOAT_EQ(recorder.glyphs[1].x - recorder.glyphs[0].x, 10.0f / c.scale);
        // The last glyph plus its advance must end at x. This is exact here because the
        // right-aligned cases start on a whole pixel, so snapping shifts nothing.
        if (c.alignment == 2) {
            EXPECT_FLOAT_EQ(recorder.glyphs[2].x + 10.0f / c.scale, c.x);
        }
    }
}

TEST(text_layout, fixed_advance_places_characters_that_many_units_apart)
{
    struct fixed_case {
        const char* name;
        float scale;
        float wrap_width;
        std::vector<std::string> rows;
    };
    // Two characters take 14 units and a third would make 21, past 20, so each row holds two. Were
    // the limit turned into 40 pixels at scale 2 while the running width stayed in units, all four
    // (28) would land on one row.
    const fixed_case cases[] = {
        { "unwrapped", 1.0f, 0.0f, { "abcd" } },
        { "wrapped in UI units", 1.0f, 20.0f, { "ab", "cd" } },
        // The running width and the limit are both UI units, so the scale changes nothing.
        { "wrapped in UI units at scale 2", 2.0f, 20.0f, { "ab", "cd" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ttext_recorder recorder;
        OGL_text_run_layout layout;
        layout.x = 10.0f;
        layout.y = 100.0f;
        layout.fixed_advance = 7.0f;
        layout.wrap_width = c.wrap_width;
        layout.line_height = 20.0f;
        ttext_layout("abcd", layout, recorder, ttext_metrics(c.scale));
        EXPECT_EQ(recorder.rows(), c.rows);
        for (size_t i = 1; i < recorder.glyphs.size(); ++i) {
            // Neighbours on different rows are left out, since x jumps back to the start of the
            // line at a break.
            if (recorder.glyphs[i].y == recorder.glyphs[i - 1].y) {
                EXPECT_FLOAT_EQ(recorder.glyphs[i].x - recorder.glyphs[i - 1].x, 7.0f);
            }
        }
    }
    // Centred with a fixed advance: the line width is already in UI units (4 x 7 = 28).
    ttext_recorder recorder;
    OGL_text_run_layout layout;
    layout.x = 100.0f;
    layout.fixed_advance = 7.0f;
    layout.alignment = 1;
    ttext_layout("abcd", layout, recorder, ttext_metrics(2.0f));
    ASSERT_FALSE(recorder.glyphs.empty());
    // 100 - 28 / 2 = 86. Dividing the 28 units by the scale once more would start the text at 93.
    EXPECT_FLOAT_EQ(recorder.glyphs[0].x, 86.0f);
}

TEST(text_layout, near_whole_advances_snap_and_a_glyph_without_advance_holds_the_pen)
{
    // The metrics still answer 10 for a letter, so steps of 7 also show that the pen follows what
    // the sink returns. Without snapping, the third advance would leave the pen at 21.0015, which
    // the exact comparisons below would reject.
    ttext_recorder snapped([](void*, uint32_t cp) { return cp == 'z' ? 0.0f : 7.0005f; });
    OGL_text_run_layout layout;
    layout.x = 0.0f;
    ttext_layout("aaaz a", layout, snapped);
    ASSERT_EQ(snapped.glyphs.size(), 6u);
    EXPECT_EQ(snapped.glyphs[1].x, 7.0f);
    EXPECT_EQ(snapped.glyphs[2].x, 14.0f);
    EXPECT_EQ(snapped.glyphs[3].x, 21.0f);
    EXPECT_EQ(snapped.glyphs[4].x, 21.0f); // after the glyph that advanced 0

    // An advance 0.01 away from a whole number is too far off to snap and must be kept as it is.
    ttext_recorder unsnapped([](void*, uint32_t) { return 7.01f; });
    ttext_layout("aa", layout, unsnapped);
    ASSERT_EQ(unsnapped.glyphs.size(), 2u);
    EXPECT_FLOAT_EQ(unsnapped.glyphs[1].x, 7.01f);
}

TEST(text_layout, empty_runs_and_nul_terminated_text)
{
    OGL_text_run_layout layout;
    layout.y = 33.3f;
    ttext_recorder recorder;
    // An empty run returns the y it was given, untouched: 33.3, not the 33 that snapping to a
    // pixel would make of it.
    EXPECT_EQ(OGL_text_layout_run(ttext_metrics(), layout, nullptr, nullptr, recorder), 33.3f);
    const char* empty = "";
    EXPECT_EQ(OGL_text_layout_run(ttext_metrics(), layout, empty, nullptr, recorder), 33.3f);
    const char* text = "ab";
    // A null end means the text runs to its NUL, but an end equal to the start is an empty range,
    // even though "ab" follows in memory.
    EXPECT_EQ(OGL_text_layout_run(ttext_metrics(), layout, text, text, recorder), 33.3f);
    // The recorder is shared by the three calls above, so this one check covers them all. It has
    // to come before the next call, which does draw.
    EXPECT_TRUE(recorder.glyphs.empty());
    OGL_text_layout_run(ttext_metrics(), layout, text, nullptr, recorder);
    EXPECT_EQ(recorder.text(), "ab");
}

// [SECTION] DejaVu Sans

const char* const k_ttext_dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// GoogleTest builds a new fixture for each test, so each one starts with a freshly loaded font and
// its own atlas. The test that limits the atlas height can therefore not disturb the others.
class text_dejavu : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests below
        // can count on one usable face.
        if (!std::filesystem::exists(k_ttext_dejavu))
            GTEST_SKIP() << "fonts-dejavu-core is not installed";
        m_font.load(k_ttext_dejavu, 0, 0.0f, 0.0f, 20.0f, 1.0f);
        ASSERT_EQ(m_font.face_count(), 1u);
        ASSERT_TRUE(m_font.face(0).usable());
    }

    float measure(std::string_view text) { return m_font.measure_string(text); }

    OGL_font m_font { OGL_font::kind_ascii };
};

TEST_F(text_dejavu, measures_lines_and_characters)
{
    EXPECT_EQ(measure(""), 0.0f);
    EXPECT_GT(measure("W"), measure("i"));
    EXPECT_FLOAT_EQ(measure("ab\ncdef"), measure("cdef"));
    EXPECT_FLOAT_EQ(measure("abcd\nef"), measure("abcd"));
    // This equality needs every character to add its own advance, with no adjustment between
    // neighbours where the pieces join.
    EXPECT_FLOAT_EQ(measure("Hello world"), measure("Hello") + measure(" ") + measure("world"));
    EXPECT_FLOAT_EQ(measure("\t"), 4.0f * measure(" "));
    // A CR is a character of the line; its width is whatever the font gives it, never negative.
    EXPECT_GE(measure("ab\r"), measure("ab"));
}

TEST_F(text_dejavu, fitting_agrees_with_measuring)
{
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const char* begin = text.data();
    const char* end = begin + text.size();
    // The text is ASCII, so each byte offset is also a character boundary and can serve as a cut.
    for (size_t cut = 1; cut < text.size(); ++cut) {
        SCOPED_TRACE(cut);
        const float prefix = measure(std::string_view(text).substr(0, cut));
        // Exactly the width of a prefix fits that prefix (and, when the next character is wider than nothing,
        // not one character more).
        EXPECT_EQ(m_font.fit_text(begin, end, prefix, false), begin + cut);
        // The suffix is measured forwards here but fitted from the end. Both sums come out equal
        // as long as the advances are whole pixels, which float adds exactly in either order.
        const float suffix = measure(std::string_view(text).substr(cut));
        EXPECT_EQ(m_font.fit_text_from_end(begin, end, suffix), begin + cut);
    }
    // Word break gives back whole words.
    const char* fit = m_font.fit_text(begin, end, measure("The quick br"), true);
    EXPECT_EQ(std::string_view(begin, fit - begin), "The quick ");
}

TEST_F(text_dejavu, wrapped_line_counts_at_measured_widths)
{
    const std::string text = "one two three";
    const float whole = measure(text);
    EXPECT_EQ(m_font.wrapped_line_count(text, whole), 1);
    // Half a unit too little pushes out the last letter, and the break goes back to the space
    // before "three".
    EXPECT_EQ(m_font.wrapped_line_count(text, whole - 0.5f), 2);
    // "three" fits this width exactly, but "one two" is wider, so each word gets a line of its
    // own.
    EXPECT_EQ(m_font.wrapped_line_count(text, measure("three")), 3);
    EXPECT_EQ(m_font.wrapped_line_count("a\r\nb", whole), 3);
    EXPECT_EQ(m_font.wrapped_line_count("a\n", whole), 1);
    EXPECT_EQ(m_font.wrapped_line_count("", whole), 1);
    EXPECT_EQ(m_font.wrapped_line_count_range(nullptr, nullptr, whole), 0);
    EXPECT_EQ(m_font.paragraph_line_count(text.data(), text.data(), whole), 1);
}

TEST_F(text_dejavu, a_larger_scale_measures_the_same_in_ui_units)
{
    OGL_font large(OGL_font::kind_ascii);
    large.load(k_ttext_dejavu, 0, 0.0f, 0.0f, 20.0f, 2.0f);
    const std::string text = "Installing updates";
    // Hinting rounds each advance to whole pixels, so the two differ by at most half a pixel per character.
    EXPECT_NEAR(large.measure_string(text), measure(text), 0.5f * text.size());
    // Two measures of 0 would pass the comparison above, so this makes sure something was
    // measured.
    EXPECT_GT(large.measure_string(text), 0.0f);
}

TEST_F(text_dejavu, glyph_quads_take_the_atlas_rectangle_and_rotate_about_the_pivot)
{
    const float advance = m_font.get_glyph('A');
    const OGL_glyph* glyph = m_font.find_glyph('A');
    ASSERT_NE(glyph, nullptr);
    ASSERT_TRUE(glyph->drawable());
    // The size is read once the glyph is in the atlas, because texture coordinates are fractions
    // of it and the height can change as glyphs are added.
    const float aw = float(m_font.atlas_width());
    const float ah = float(m_font.atlas_height());

    // A quad is 16 floats, four corners of x, y, u and v, so there is room for four; the test
    // writes three. The batch is carried through the whole test, so the second quad starts at
    // index 16.
    float vertices[4 * 16] = {};
    OGL_glyph_batch batch;
    batch.write = vertices;
    EXPECT_EQ(m_font.emit_glyph_quad('A', 10.0f, 20.0f, batch, 0.0f, 0.0f, 0.0f), advance);
    EXPECT_EQ(batch.count, 1u);
    EXPECT_EQ(batch.write, vertices + 16);
    const float left = 10.0f + glyph->m_offset_x;
    const float bottom = 20.0f + glyph->m_offset_y;
    // At scale 1 one atlas pixel is one UI unit, so the quad is as large as its rectangle in the
    // atlas.
    const float right = left + float(glyph->m_x1 - glyph->m_x0);
    const float top = bottom + float(glyph->m_y1 - glyph->m_y0);
    // The corners go bottom left, top left, top right, bottom right. The lower atlas row, m_y0,
    // belongs to the bottom edge.
    const float want[16]
        = { left, bottom, glyph->m_x0 / aw, glyph->m_y0 / ah, left, top, glyph->m_x0 / aw, glyph->m_y1 / ah, right, top,
              glyph->m_x1 / aw, glyph->m_y1 / ah, right, bottom, glyph->m_x1 / aw, glyph->m_y0 / ah };
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(vertices[i], want[i]) << i;

    // A quarter turn about the pen position: a point (X, Y) from the pivot goes to (Y, -X).
    m_font.emit_glyph_quad('A', 10.0f, 20.0f, batch, 10.0f, 20.0f, 90.0f);
    // The first corner lies (left - 10, bottom - 20) from the pivot, and the turn swaps the two
    // and negates the new y. A tolerance is needed because the sine and cosine of 90 degrees are
    // not exact in float.
    EXPECT_NEAR(vertices[16], 10.0f + (bottom - 20.0f), 1e-4f);
    EXPECT_NEAR(vertices[17], 20.0f - (left - 10.0f), 1e-4f);
    // Turning moves the corners and leaves the texture coordinates alone.
    EXPECT_FLOAT_EQ(vertices[18], want[2]);

    // A tab advances four spaces and draws nothing; a code point no face has draws U+FFFD.
    EXPECT_FLOAT_EQ(m_font.emit_glyph_quad('\t', 0.0f, 0.0f, batch, 0.0f, 0.0f, 0.0f), 4.0f * m_font.get_glyph(' '));
    EXPECT_EQ(batch.count, 2u);
    const float replacement = m_font.get_glyph(0x4E2D);
    ASSERT_NE(m_font.find_glyph(k_OGL_replacement_char), nullptr);
    EXPECT_EQ(m_font.emit_glyph_quad(0x4E2D, 0.0f, 0.0f, batch, 0.0f, 0.0f, 0.0f), replacement);
    EXPECT_EQ(batch.count, 3u);
}

TEST_F(text_dejavu, a_glyph_the_atlas_refused_keeps_its_advance_and_draws_nothing)
{
    // With the atlas held at its present height, new glyphs are refused once the current shelf is full.
    m_font.set_max_atlas_height(m_font.atlas_height());
    const OGL_glyph* refused = nullptr;
    uint32_t code_point = 0x400;
    // The increment runs once more before the loop sees that a glyph was found, so code_point ends
    // one past the refused letter. That is why the call below passes code_point - 1.
    for (; code_point < 0x500 && refused == nullptr; ++code_point) {
        // Asking for the advance is what makes the font try to place the glyph; find_glyph then
        // shows whether it got a rectangle.
        m_font.get_glyph(code_point);
        const OGL_glyph* glyph = m_font.find_glyph(code_point);
        if (glyph != nullptr && !glyph->drawable())
            refused = glyph;
    }
    ASSERT_NE(refused, nullptr) << "no Cyrillic letter was refused";
    EXPECT_GT(refused->m_advance, 0.0f);
    float vertices[16] = {};
    OGL_glyph_batch batch;
    batch.write = vertices;
    // The pen must still move by the full advance, so the text after a refused glyph keeps its
    // place, while the batch's count and write pointer stay where they were.
    EXPECT_EQ(m_font.emit_glyph_quad(code_point - 1, 5.0f, 5.0f, batch, 0.0f, 0.0f, 0.0f), refused->m_advance);
    EXPECT_EQ(batch.count, 0u);
    EXPECT_EQ(batch.write, vertices);
}

} // namespace
