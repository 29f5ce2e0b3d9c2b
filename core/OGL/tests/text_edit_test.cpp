/*
 * Runs a text-edit engine, the OGLE base class, against a fake host whose font, wrapping width and
 * view are simple enough to work every expected offset out by hand. The host derives from the
 * engine and answers its virtual calls: it hands out the text, applies replacements, measures
 * characters and records what is drawn or scrolled. Tests call the engine's entry points
 * (key_press, type_text, click, drag, draw, replace_range) and then compare text, selection,
 * active end and line table with worked values. Offsets are byte positions in UTF-8 text, and y
 * grows upwards, so lines further down have more negative coordinates. The line table belongs to
 * the engine and goes out of date when the host swaps its text without calling rewrap. A last test
 * applies thousands of random steps and checks general rules in place of fixed results.
 */
#include "core/OGL/OGLE_text_edit.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float tedit_line_height = 10.0f;

// A fixed-width host: every character is one unit wide except a line feed, which measures nothing (as the fonts
// measure it); lines are 10 units high. The view starts at the layout's top-left corner and scrolls like a scroll
// area, by its distance below the layout top. The text handed to the engine lives in a buffer of exactly its size,
// made again at every change, so the address sanitizer sees a read past the end or through a stale pointer.
class tedit_host final : public OGLE {
public:
    explicit tedit_host(std::string initial = {}, float width = 10.0f)
        : m_layout_width(width)
    {
        // This must stay in the constructor body: set_text calls rewrap, which calls back into the
        // virtual functions below, and those need the layout width and the other members to be
        // initialised already.
        set_text(std::move(initial));
    }

    void set_text(std::string text)
    {
        m_text = std::move(text);
        // The order matters: rewrap reads the text through get_text, which hands out the published
        // buffer and not m_text.
        publish();
        rewrap();
    }
    const std::string& text() const { return m_text; }
    // The host changing its text and drawing before it re-wraps.
    void set_text_without_rewrap(std::string text)
    {
        // The engine's line table and selection still describe the old text after this, so their
        // offsets may lie beyond the new end until something re-wraps.
        m_text = std::move(text);
        publish();
    }

    // Sets up a selection whose caret is the end unless caret_at_start is set (a reversed pair flips the caret
    // end). A collapsed selection keeps whichever end was the caret.
    void select(int32_t start, int32_t end, bool caret_at_start = false)
    {
        set_selection(start, end);
        // The first call may already have left the caret on the wanted end. Passing the reversed
        // pair unconditionally would flip it away again, so the second call is made just when
        // active_end() disagrees.
        if (start != end && active_end() != (caret_at_start ? 0 : 1))
            set_selection(end, start);
    }
    std::pair<int32_t, int32_t> selection() const
    {
        int32_t start = -1;
        int32_t end = -1;
        get_selection(start, end);
        return { start, end };
    }
    // An active end of 0 means the caret is the selection start, 1 means it is the end. For a
    // collapsed selection both give the same offset.
    int32_t caret() const { return active_end() ? selection().second : selection().first; }

    OGLE_rect layout() const
    {
        OGLE_rect rect;
        // Content shorter than the view is padded to the view's height. One line of text in the
        // three-line view still gives a layout 30 high, which keeps the scroll range in scroll_to
        // from going negative.
        const float height = std::max(m_content_height, m_view.top - m_view.bottom);
        rect.left = m_view.left - m_scroll_x;
        rect.right = rect.left + m_layout_width;
        rect.top = m_view.top + m_scroll_down;
        rect.bottom = rect.top - height;
        return rect;
    }

    // The order is left, bottom, right, top. Top is 0 and bottom is -30 because y grows upwards.
    OGLE_rect m_view { 0.0f, -30.0f, 10.0f, 0.0f }; // three lines
    float m_layout_width = 10.0f;
    float m_scroll_x = 0.0f;
    float m_scroll_down = 0.0f;
    // Written by the engine through set_content_height and read back by layout(), so it is current
    // only after a wrap.
    float m_content_height = 0.0f;
    // The two counters let a test assert that the engine made no call at all, which comparing text
    // or scroll position alone would not show.
    int m_replace_calls = 0;
    int m_scroll_calls = 0;

    // Holds a copy of the text, since the pointers passed to draw_text die with the buffer at the
    // next change.
    struct drawn_text {
        std::string text;
        float x;
        float y;
    };
    // Both lists grow with every draw, so a test that draws repeatedly clears them in between.
    std::vector<drawn_text> m_drawn;
    std::vector<OGLE_rect> m_rects;

protected:
    void get_view_rect(OGLE_rect& rect) override { rect = m_view; }
    void get_layout_rect(OGLE_rect& rect) override { rect = layout(); }
    void set_content_height(float height) override { m_content_height = height; }
    // Here y is the distance from the layout's bottom up to the view's bottom, while m_scroll_down
    // counts from the top, so it has to be converted. With 100 units of content in a view of 30, y
    // = 0 gives a scroll of 70 and y = 70 gives 0.
    void scroll_to(float x, float y) override
    {
        const OGLE_rect before = layout();
        ++m_scroll_calls;
        m_scroll_x = x;
        m_scroll_down = (before.top - before.bottom) - (m_view.top - m_view.bottom) - y;
    }
    // The pointers reach into m_exact, which has no terminating zero, and they stay valid until
    // the next publish(). The engine therefore has to ask again after each replace_text.
    void get_text(const char*& begin, const char*& end) override
    {
        begin = m_exact.get();
        end = begin + m_text.size();
    }
    void replace_text(int32_t start, int32_t end, const char* new_begin, const char* new_end) override
    {
        ++m_replace_calls;
        // These expectations record a bad range but do not stop the call; a start beyond the text
        // would go on to make std::string::replace throw.
        EXPECT_LE(0, start);
        EXPECT_LE(start, end);
        EXPECT_LE(static_cast<size_t>(end), m_text.size());
        // A null new_begin counts as an empty insertion, which turns the call into a plain
        // deletion.
        const std::string inserted = new_begin ? std::string(new_begin, new_end) : std::string();
        m_text.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), inserted);
        // Replaces the buffer but does not re-wrap. Tests that look at the line table after an
        // edit rely on the engine doing that itself.
        publish();
    }
    float line_height() override { return tedit_line_height; }
    // Sums byte by byte, which works for multi-byte characters because only their first byte has a
    // width.
    float measure_text(const char* begin, const char* end) override
    {
        float width = 0.0f;
        for (const char* p = begin; p < end; ++p)
            width += char_width(p);
        return width;
    }
    // Returns a count of bytes, made up of whole characters. For two two-byte characters and a
    // width of 1.5 the first is used, the second would reach 2, and the result is 2.
    int32_t fit_chars(const char* begin, const char* end, float width) override
    {
        const char* p = begin;
        float used = 0.0f;
        while (p < end) {
            const char* next = step(p, end);
            // An exact fit is accepted. A line feed has width 0, so it is counted in even when the
            // width is already used up; callers that want to stop before a line break must exclude
            // it themselves.
            if (used + char_width(p) > width)
                break;
            used += char_width(p);
            p = next;
        }
        return static_cast<int32_t>(p - begin);
    }
    // The mirror of fit_chars: it walks back from the end and returns how many bytes of the tail
    // fit.
    int32_t fit_chars_from_end(const char* begin, const char* end, float width) override
    {
        const char* p = end;
        float used = 0.0f;
        while (p > begin) {
            const char* prev = p - 1;
            // Backs up over continuation bytes to the character's first byte, since only that byte
            // carries the width and a result inside a character would split it.
            while (prev > begin && is_continuation(*prev))
                --prev;
            if (used + char_width(prev) > width)
                break;
            used += char_width(prev);
            p = prev;
        }
        return static_cast<int32_t>(end - p);
    }
    void draw_text(const char* begin, const char* end, float x, float y) override
    {
        m_drawn.push_back({ std::string(begin, end), x, y });
    }
    // The engine reports both highlights and the caret through this call; the caret arrives as a
    // rectangle of zero width.
    void draw_selection(const OGLE_rect& rect) override { m_rects.push_back(rect); }
    // Blanks are skipped before the word, so a unit is a word together with the blanks in front of
    // it. In "aaaa bbbb" the units are "aaaa" and " bbbb", which is why a wrapped line starts with
    // its blank.
    const char* next_word_end(const char* p, const char* end) override
    {
        // The cast is needed because isspace is undefined for negative values, which bytes of
        // multi-byte characters have where char is signed.
        while (p < end && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        while (p < end && !std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        return p;
    }
    const char* next_char(const char* p) override { return step(p, m_exact.get() + m_text.size()); }
    int32_t next_char_index(int32_t offset) override
    {
        // At or past the end the result is offset + 1, a position outside the text. It tells the
        // caller that there is no next character, as -1 does in prev_char_index.
        if (offset >= static_cast<int32_t>(m_text.size()))
            return offset + 1;
        const char* begin = m_exact.get();
        return static_cast<int32_t>(step(begin + offset, begin + m_text.size()) - begin);
    }
    int32_t prev_char_index(int32_t offset) override
    {
        if (offset <= 0)
            return -1;
        // Starts one byte back and goes on to the character's first byte. With a two-byte
        // character at offsets 1 and 2, an offset of 3 yields 1.
        int32_t at = offset - 1;
        while (at > 0 && is_continuation(m_text[static_cast<size_t>(at)]))
            --at;
        return at;
    }

private:
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking the top two bits and comparing
    // with 0x80 picks them out.
    static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
    // Continuation bytes add nothing, so a character is one unit whatever its length in bytes.
    static float char_width(const char* p) { return *p == '\n' || is_continuation(*p) ? 0.0f : 1.0f; }
    // Needs p before end, because it moves on one byte before it checks anything. The bound on the
    // loop stops it at the text end even when a character there is cut short.
    static const char* step(const char* p, const char* end)
    {
        ++p;
        while (p < end && is_continuation(*p))
            ++p;
        return p;
    }

    void publish()
    {
        // The new buffer is allocated before the assignment frees the old one, so the two never
        // share an address and a pointer kept from before the change really does point at freed
        // memory.
        m_exact = std::make_unique<char[]>(m_text.size());
        std::memcpy(m_exact.get(), m_text.data(), m_text.size());
    }

    std::string m_text;
    std::unique_ptr<char[]> m_exact;
};

// The point in the middle of a character cell, for clicks; lines count down from the layout top.
struct tedit_point {
    float x;
    float y;
};
tedit_point tedit_cell(const tedit_host& host, int column, int line)
{
    const OGLE_rect layout = host.layout();
    return { layout.left + static_cast<float>(column) + 0.5f,
        layout.top - (static_cast<float>(line) + 0.5f) * tedit_line_height };
}

} // namespace

TEST(text_edit, line_table_of_wrapped_text)
{
    struct line_case {
        const char* name;
        std::string text;
        float width;
        std::vector<int32_t> starts;
    };
    // Each list holds the byte offset at which every line starts. Take "aa bb cc dd" at width 5:
    // "aa bb" fills the line exactly, " cc" would make 8, so a line starts at 5; " cc" is 3 wide
    // and " dd" would make 6, so the next starts at 8. In "abcdefgh" at 2.5 the too-wide word
    // gives up one character per line until "gh" fits, at offset 6.
    const line_case cases[] = {
        { "empty text has the single entry 0", "", 10.0f, { 0 } },
        { "short line", "abc", 10.0f, { 0 } },
        { "final line feed adds an empty last line", "abc\n", 10.0f, { 0, 4 } },
        { "line feed inside", "ab\ncd", 10.0f, { 0, 3 } },
        { "carriage return ends a line", "ab\rcd", 10.0f, { 0, 3 } },
        { "CR LF is one break", "ab\r\ncd\r\n", 10.0f, { 0, 4, 8 } },
        { "empty lines", "\n\n", 10.0f, { 0, 1, 2 } },
        { "blanks lead the wrapped line", "aaaa bbbb", 6.0f, { 0, 4 } },
        { "a unit that fits exactly stays", "aaaa bb cc", 7.0f, { 0, 7 } },
        { "several wraps", "aa bb cc dd", 5.0f, { 0, 5, 8 } },
        { "trailing blanks stay on their line", "ab    ", 2.0f, { 0 } },
        { "blanks before a line feed stay on its line", "ab    \ncd", 2.0f, { 0, 7 } },
        { "a word wider than the layout, one character per line", "abcdef", 1.5f, { 0, 1, 2, 3, 4, 5 } },
        { "the tail of a wide word that fits shares a line", "abcdefgh", 2.5f, { 0, 1, 2, 3, 4, 5, 6 } },
        { "a line feed after a lone character belongs to it", "abc\nd", 0.5f, { 0, 1, 2, 4 } },
        { "zero width still takes a character per line", "ab", 0.0f, { 0, 1 } },
        { "offsets count bytes of two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9", 3.0f, { 0, 6 } },
        { "a wide word of three-byte characters", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1.5f, { 0, 3, 6 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tedit_host host(c.text, c.width);
        EXPECT_EQ(host.line_starts(), c.starts);
        // Even empty text has one line, so its content is 10 high and not 0.
        EXPECT_EQ(host.m_content_height, static_cast<float>(c.starts.size()) * tedit_line_height);
    }
}

TEST(text_edit, rewrap_leaves_no_stale_entries)
{
    // Deleting the last lines of a text leaves exactly the starts of what remains.
    tedit_host host("one\ntwo\nthree\nfour");
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0, 4, 8, 14 }));
    // Selects from the line feed after "two" to the end of the 18-byte text, so the deletion
    // removes two line breaks and the table has to shrink from four entries to two.
    host.select(7, 18);
    host.key_press(OGLE_key_delete, false);
    EXPECT_EQ(host.text(), "one\ntwo");
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0, 4 }));
    EXPECT_EQ(host.m_content_height, 2 * tedit_line_height);

    // Without its final line feed, a text has no empty last line.
    host.set_text("ab\ncd\n");
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0, 3, 6 }));
    // End goes to the end of the whole text, offset 6 on the empty last line, so backspace removes
    // the final line feed.
    host.key_press(OGLE_key_end, false);
    host.key_press(OGLE_key_backspace, false);
    EXPECT_EQ(host.text(), "ab\ncd");
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0, 3 }));

    // A narrower layout adds lines, a wider one takes them away again.
    host.set_text("aa bb cc dd");
    host.m_layout_width = 5.0f;
    // Changing the width has no effect on the table by itself; the host must ask for the wrap.
    host.rewrap();
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0, 5, 8 }));
    host.m_layout_width = 100.0f;
    host.rewrap();
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0 }));
}

TEST(text_edit, empty_text_ignores_backspace_and_delete)
{
    tedit_host host;
    for (const int32_t key : { OGLE_key_backspace, OGLE_key_delete }) {
        host.key_press(key, false);
        // The engine must not even ask for an empty replacement; the unchanged text alone would
        // not reveal one.
        EXPECT_EQ(host.m_replace_calls, 0);
        EXPECT_EQ(host.text(), "");
        EXPECT_EQ(host.selection(), std::make_pair(0, 0));
        EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0 }));
    }
}

TEST(text_edit, editing_and_caret_keys)
{
    // "\xC3\xA9" is a two-byte character, "\xE6\x97\xA5" a three-byte one.
    struct key_case {
        const char* name;
        std::string text;
        int32_t start;
        int32_t end;
        // Says which end is the caret before the key. It has no effect when start equals end,
        // because select leaves the active end of a collapsed selection alone.
        bool caret_at_start;
        int32_t key;
        bool extend;
        std::string want_text;
        int32_t want_start;
        int32_t want_end;
        int32_t want_active_end;
    };
    // With extend, the end that is not the caret stays put and the ends may swap roles. For "home
    // extends the caret end" the selection 2 to 4 has its caret at 4; home takes it to 0, the
    // fixed end 2 becomes the selection end, and the active end turns to 0. Without extend, left
    // and right on a selection collapse it to that side and do not step further.
    const key_case cases[] = {
        { "home collapses", "hello", 2, 4, false, OGLE_key_home, false, "hello", 0, 0, 1 },
        { "home extends the caret end", "hello", 2, 4, false, OGLE_key_home, true, "hello", 0, 2, 0 },
        { "end collapses", "hello", 1, 2, false, OGLE_key_end, false, "hello", 5, 5, 1 },
        { "end extends the caret start", "hello", 1, 2, true, OGLE_key_end, true, "hello", 2, 5, 1 },
        { "backspace deletes the selection", "hello", 1, 3, false, OGLE_key_backspace, false, "hlo", 1, 1, 1 },
        { "backspace at 0 does nothing", "hello", 0, 0, false, OGLE_key_backspace, false, "hello", 0, 0, 1 },
        { "backspace takes a whole two-byte character", "a\xC3\xA9", 3, 3, false, OGLE_key_backspace, false, "a", 1, 1,
            1 },
        { "backspace takes a whole three-byte character", "\xE6\x97\xA5\xE6\x97\xA5", 6, 6, false, OGLE_key_backspace,
            false, "\xE6\x97\xA5", 3, 3, 1 },
        { "delete deletes the selection", "hello", 1, 3, true, OGLE_key_delete, false, "hlo", 1, 1, 1 },
        { "delete at the end does nothing", "hello", 5, 5, false, OGLE_key_delete, false, "hello", 5, 5, 1 },
        { "delete takes a whole character", "\xC3\xA9z", 0, 0, false, OGLE_key_delete, false, "z", 0, 0, 1 },
        { "delete joins lines", "ab\ncd", 2, 2, false, OGLE_key_delete, false, "abcd", 2, 2, 1 },
        { "left steps over a character", "a\xC3\xA9z", 3, 3, false, OGLE_key_left, false, "a\xC3\xA9z", 1, 1, 1 },
        { "left collapses to the start", "hello", 1, 4, false, OGLE_key_left, false, "hello", 1, 1, 1 },
        { "left at 0 stays", "hello", 0, 0, false, OGLE_key_left, false, "hello", 0, 0, 1 },
        { "left extends the caret end", "hello", 1, 3, false, OGLE_key_left, true, "hello", 1, 2, 1 },
        { "left extend stops at 0", "hello", 0, 2, true, OGLE_key_left, true, "hello", 0, 2, 0 },
        { "right steps over a character", "a\xE6\x97\xA5z", 1, 1, false, OGLE_key_right, false, "a\xE6\x97\xA5z", 4, 4,
            1 },
        { "right collapses to the end", "hello", 1, 4, true, OGLE_key_right, false, "hello", 4, 4, 0 },
        { "right at the end stays", "hello", 5, 5, false, OGLE_key_right, false, "hello", 5, 5, 1 },
        { "right extend moves the caret start", "hello", 1, 3, true, OGLE_key_right, true, "hello", 2, 3, 0 },
        { "right extend from a caret", "hello", 3, 3, false, OGLE_key_right, true, "hello", 3, 4, 1 },
        { "right extend stops at the end", "hello", 2, 5, false, OGLE_key_right, true, "hello", 2, 5, 1 },
        { "a byte replaces the selection", "hello", 1, 4, false, 'X', false, "hXo", 2, 2, 1 },
        { "a byte inserts at the caret", "hello", 5, 5, false, '!', false, "hello!", 6, 6, 1 },
        { "a line feed inserts and wraps", "ab", 1, 1, false, '\n', false, "a\nb", 2, 2, 1 },
        { "a zero byte is not inserted", "hello", 2, 2, false, 0, false, "hello", 2, 2, 1 },
        { "a value beyond a byte is not inserted", "hello", 2, 2, false, 300, false, "hello", 2, 2, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A width of 100 rules out wrapping, so that line breaks come from the text alone.
        tedit_host host(c.text, 100.0f);
        host.select(c.start, c.end, c.caret_at_start);
        // Checks the setup first, so that a wrong result further down can be put down to the key
        // and not to select.
        ASSERT_EQ(host.selection(), std::make_pair(c.start, c.end));
        if (c.start != c.end) {
            ASSERT_EQ(host.active_end(), c.caret_at_start ? 0 : 1);
        }
        host.key_press(c.key, c.extend);
        EXPECT_EQ(host.text(), c.want_text);
        EXPECT_EQ(host.selection(), std::make_pair(c.want_start, c.want_end));
        EXPECT_EQ(host.active_end(), c.want_active_end);
    }

    // A new line typed in the middle is in the line table at once.
    tedit_host host("ab", 100.0f);
    host.select(1, 1);
    host.key_press('\n', false);
    // No rewrap is called here: the key press itself must have updated the table.
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0, 2 }));
}

TEST(text_edit, typed_text_goes_in_whole)
{
    struct type_case {
        const char* name;
        std::string text;
        int32_t start;
        int32_t end;
        std::string typed;
        std::string want_text;
        int32_t want_caret;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xA9b"
    // would be read as one escape, and so would "\xA5" followed by "d". Want_caret counts bytes,
    // so a three-byte character inserted at 1 leaves the caret at 4.
    const type_case cases[] = {
        { "two-byte character", "ab", 1, 1, "\xC3\xA9",
            "a\xC3\xA9"
            "b",
            3 },
        { "three-byte character over a selection", "abcd", 1, 3, "\xE6\x97\xA5",
            "a\xE6\x97\xA5"
            "d",
            4 },
        { "four-byte character at the end", "a", 1, 1, "\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80", 5 },
        { "a word", "", 0, 0, "word", "word", 4 },
        { "one byte acts as a key", "ab", 1, 1, "x", "axb", 2 },
        { "one byte that is a key code acts as that key", "ab", 1, 1, "\x08", "b", 0 },
        { "nothing typed erases the selection", "abcd", 1, 3, "", "ad", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tedit_host host(c.text, 100.0f);
        host.select(c.start, c.end);
        // The byte count comes first, then the pointer. A count of 0 is valid and still removes
        // the selection.
        host.type_text(static_cast<int32_t>(c.typed.size()), c.typed.data(), false);
        EXPECT_EQ(host.text(), c.want_text);
        EXPECT_EQ(host.selection(), std::make_pair(c.want_caret, c.want_caret));
        EXPECT_EQ(host.active_end(), 1);
    }
}

TEST(text_edit, click_lands_on_character_boundaries)
{
    struct click_case {
        const char* name;
        std::string text;
        float x;
        float y;
        int32_t want;
    };
    // Lines of "abc\nde\n": "abc\n" from 0, "de\n" from 4, the empty last line at 7.
    const click_case cases[] = {
        { "inside the first line", "abc\nde\n", 1.5f, -5.0f, 1 },
        { "left of the layout", "abc\nde\n", -4.0f, -5.0f, 0 },
        { "right of a line stays before its line feed", "abc\nde\n", 9.0f, -5.0f, 3 },
        { "right of a line stays before its CR LF", "ab\r\ncd", 9.0f, -5.0f, 2 },
        { "second line", "abc\nde\n", 1.2f, -15.0f, 5 },
        { "the empty last line after a final line feed", "abc\nde\n", 0.5f, -25.0f, 7 },
        { "above the first line", "abc\nde\n", 1.0f, 5.0f, 0 },
        { "below the last line", "abc\nde", 1.0f, -45.0f, 6 },
        { "far below", "abc\nde", 1.0f, -3.0e38f, 6 },
        { "after a two-byte character", "\xC3\xA9\xC3\xA9", 1.5f, -5.0f, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tedit_host host(c.text);
        host.click(c.x, c.y, false);
        EXPECT_EQ(host.selection(), std::make_pair(c.want, c.want));
        EXPECT_EQ(host.active_end(), 1);
    }
}

TEST(text_edit, shift_click_and_drag_move_the_right_end)
{
    tedit_host host("abcdefgh");
    // Captures the host by reference and calls tedit_cell on every use, so each point is taken
    // from the layout as it is then.
    const auto at = [&](int column) { return tedit_cell(host, column, 0); };

    host.click(at(5).x, at(5).y, false);
    EXPECT_EQ(host.selection(), std::make_pair(5, 5));

    // Shift-clicking before the anchor makes the start the caret ...
    host.click(at(2).x, at(2).y, true);
    EXPECT_EQ(host.selection(), std::make_pair(2, 5));
    EXPECT_EQ(host.active_end(), 0);

    // ... so a following drag moves the start.
    host.drag(at(1).x, at(1).y);
    EXPECT_EQ(host.selection(), std::make_pair(1, 5));
    EXPECT_EQ(host.active_end(), 0);

    // Dragged past the other end, the ends swap roles.
    host.drag(at(7).x, at(7).y);
    // The fixed end during both drags is 5, from the first click: dragging to 1 gives 1 to 5, and
    // dragging on to 7 gives 5 to 7.
    EXPECT_EQ(host.selection(), std::make_pair(5, 7));
    EXPECT_EQ(host.active_end(), 1);

    // Shift-clicking before the start moves the start, after it the end.
    host.click(at(3).x, at(3).y, true);
    // A shift-click moves the nearer boundary and not the last caret: 3 lies before the start 5,
    // so the start moves there and 7 stays, although 7 was the caret.
    EXPECT_EQ(host.selection(), std::make_pair(3, 7));
    EXPECT_EQ(host.active_end(), 0);
    host.click(at(2).x, at(2).y, false);
    host.click(at(6).x, at(6).y, true);
    EXPECT_EQ(host.selection(), std::make_pair(2, 6));
    EXPECT_EQ(host.active_end(), 1);
}

TEST(text_edit, vertical_moves_keep_the_column)
{
    // Through a short line and back: the remembered column survives.
    tedit_host host("abcdef\nab\nabcdef");
    host.select(5, 5);
    const struct {
        int32_t key;
        int32_t want;
    } walk[] = { { OGLE_key_down, 9 }, { OGLE_key_down, 15 }, { OGLE_key_up, 9 }, { OGLE_key_up, 5 } };
    for (const auto& step : walk) {
        host.key_press(step.key, false);
        EXPECT_EQ(host.selection(), std::make_pair(step.want, step.want));
        EXPECT_EQ(host.preferred_x(), 5.0f);
    }
    host.key_press(OGLE_key_left, false);
    // A sideways move forgets the column; -1 marks that none is remembered, and the next vertical
    // move has to take it from the caret.
    EXPECT_EQ(host.preferred_x(), -1.0f);

    // Up from the first line goes to 0, down from the last to the text end.
    host.select(2, 2);
    host.key_press(OGLE_key_up, false);
    EXPECT_EQ(host.selection(), std::make_pair(0, 0));
    host.select(12, 12);
    host.key_press(OGLE_key_down, false);
    EXPECT_EQ(host.selection(), std::make_pair(16, 16));

    // With extend only the caret end moves; without, a selection collapses to the side of the move.
    host.select(1, 1);
    host.key_press(OGLE_key_down, true);
    EXPECT_EQ(host.selection(), std::make_pair(1, 8));
    host.key_press(OGLE_key_up, false);
    EXPECT_EQ(host.selection(), std::make_pair(1, 1));
    host.select(1, 8);
    host.key_press(OGLE_key_down, false);
    // The selection collapses to its end without also moving down a line; a further step from 8
    // would have landed at 11.
    EXPECT_EQ(host.selection(), std::make_pair(8, 8));
}

TEST(text_edit, vertical_moves_pass_wrapped_lines)
{
    // Wrapped at 8: "aaaaaa" from 0, " bb" from 6, " cccccc" from 9. A wrapped line narrower than the column ends
    // where the next line starts; the caret must still go up a line at every press.
    tedit_host host("aaaaaa bb cccccc", 8.0f);
    ASSERT_EQ(host.line_starts(), (std::vector<int32_t> { 0, 6, 9 }));
    host.key_press(OGLE_key_end, false);
    const struct {
        int32_t key;
        int32_t want_line;
        int32_t want;
    } walk[] = { { OGLE_key_up, 1, 8 }, { OGLE_key_up, 0, 5 }, { OGLE_key_down, 1, 8 }, { OGLE_key_down, 2, 16 } };
    for (const auto& step : walk) {
        host.key_press(step.key, false);
        const int32_t caret = host.caret();
        EXPECT_EQ(caret, step.want);
        const auto& starts = host.line_starts();
        EXPECT_EQ(std::upper_bound(starts.begin(), starts.end(), caret) - starts.begin() - 1, step.want_line);
    }
}

TEST(text_edit, the_caret_is_scrolled_into_view)
{
    // Ten lines in a view of three, laid out wide enough for everything.
    std::string text;
    // The last line gets no line feed, since one there would add an empty eleventh line.
    for (int i = 0; i < 10; ++i)
        text += "line " + std::to_string(i) + (i < 9 ? "\n" : "");
    tedit_host host(text, 100.0f);
    host.m_view = { 0.0f, -30.0f, 4.0f, 0.0f };

    // Checks that the caret's whole line lies between the view's top and bottom and that its x
    // lies within the sides. Taking bytes as columns is valid here because the text is plain
    // ASCII.
    const auto expect_caret_visible = [&](const char* after) {
        SCOPED_TRACE(after);
        const OGLE_rect layout = host.layout();
        const auto& starts = host.line_starts();
        const int32_t caret = host.caret();
        const auto line = std::upper_bound(starts.begin(), starts.end(), caret) - starts.begin() - 1;
        const float band_top = layout.top - static_cast<float>(line) * tedit_line_height;
        EXPECT_LE(band_top, host.m_view.top);
        EXPECT_GE(band_top - tedit_line_height, host.m_view.bottom);
        const float x = layout.left + static_cast<float>(caret - starts[static_cast<size_t>(line)]);
        EXPECT_GE(x, host.m_view.left);
        EXPECT_LE(x, host.m_view.right);
    };

    for (int i = 0; i < 9; ++i) {
        host.key_press(OGLE_key_down, false);
        expect_caret_visible("down");
    }
    // Ten lines are 100 high and the view 30, so showing the last line takes a scroll of 70. The
    // comparison can be exact since these whole numbers have exact float values.
    EXPECT_EQ(host.m_scroll_down, 70.0f);
    // Moving up with the caret as the selection end scrolls as soon as the caret's line leaves the view.
    for (int i = 0; i < 9; ++i) {
        host.key_press(OGLE_key_up, false);
        expect_caret_visible("up");
    }
    EXPECT_EQ(host.m_scroll_down, 0.0f);

    // Across: the end of "line 0" lies right of a four-unit view, and home brings it back.
    host.select(0, 0);
    for (int i = 0; i < 6; ++i) {
        host.key_press(OGLE_key_right, false);
        expect_caret_visible("right");
    }
    // The caret ends at x = 6 in a view 4 wide, so the least scroll that shows it is 2.
    EXPECT_EQ(host.m_scroll_x, 2.0f);
    host.key_press(OGLE_key_home, false);
    expect_caret_visible("home");
    EXPECT_EQ(host.m_scroll_x, 0.0f);

    // Extending upwards from the bottom keeps the moving start in view.
    host.key_press(OGLE_key_end, false);
    for (int i = 0; i < 9; ++i) {
        host.key_press(OGLE_key_up, true);
        EXPECT_EQ(host.active_end(), 0);
        expect_caret_visible("extend up");
    }

    // Nothing scrolls while the caret stays in view.
    host.select(0, 0);
    // Brings the view back to the caret before the count is taken; otherwise a scroll still due
    // from the steps above could be counted against the click.
    host.scroll_to_caret();
    const int calls = host.m_scroll_calls;
    host.click(tedit_cell(host, 1, 1).x, tedit_cell(host, 1, 1).y, false);
    host.key_press(OGLE_key_down, false);
    EXPECT_EQ(host.m_scroll_calls, calls);
}

TEST(text_edit, draw_selection_text_and_caret)
{
    // "abc\n" from 0, "defg\n" from 4, "hi" from 9; the layout is ten units wide.
    tedit_host host("abc\ndefg\nhi");
    struct draw_case {
        const char* name;
        int32_t start;
        int32_t end;
        bool show_caret;
        std::vector<std::array<float, 4>> rects; // left, bottom, right, top
    };
    const draw_case cases[] = {
        { "a selection over three lines", 2, 10, true, { { 2, -10, 10, 0 }, { 0, -20, 10, -10 }, { 0, -30, 1, -20 } } },
        { "a selection inside one line", 5, 7, true, { { 1, -20, 3, -10 } } },
        { "a selection of a line feed reaches the right edge", 3, 4, true, { { 3, -10, 10, 0 } } },
        { "the caret at a line start belongs to the later line", 4, 4, true, { { 0, -20, 0, -10 } } },
        { "the caret at the end of the last line", 11, 11, true, { { 2, -30, 2, -20 } } },
        { "no caret when it is not shown", 4, 4, false, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.select(c.start, c.end);
        host.m_rects.clear();
        host.m_drawn.clear();
        host.draw(c.show_caret);
        // Must be an ASSERT: the loop below indexes m_rects by the expected count and would read
        // past its end if fewer were drawn.
        ASSERT_EQ(host.m_rects.size(), c.rects.size());
        for (size_t i = 0; i < c.rects.size(); ++i) {
            EXPECT_EQ(host.m_rects[i].left, c.rects[i][0]);
            EXPECT_EQ(host.m_rects[i].bottom, c.rects[i][1]);
            EXPECT_EQ(host.m_rects[i].right, c.rects[i][2]);
            EXPECT_EQ(host.m_rects[i].top, c.rects[i][3]);
        }
        ASSERT_EQ(host.m_drawn.size(), 3u);
        // Each line is handed over with its own line feed, and y is the top of the line, not its
        // baseline or bottom.
        const char* lines[] = { "abc\n", "defg\n", "hi" };
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(host.m_drawn[i].text, lines[i]);
            EXPECT_EQ(host.m_drawn[i].x, 0.0f);
            EXPECT_EQ(host.m_drawn[i].y, -10.0f * static_cast<float>(i));
        }
    }

    // A caret on the empty last line after a final line feed.
    host.set_text("ab\n");
    host.select(3, 3);
    host.m_rects.clear();
    host.draw(true);
    ASSERT_EQ(host.m_rects.size(), 1u);
    EXPECT_EQ(host.m_rects[0].left, 0.0f);
    EXPECT_EQ(host.m_rects[0].top, -10.0f);
}

TEST(text_edit, draw_only_the_visible_lines)
{
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += std::to_string(i) + "\n";
    tedit_host host(text);
    // The view's top lies half-way into line 1 and its bottom half-way into line 4.
    host.m_scroll_down = 15.0f;
    host.select(0, 0);
    host.draw(true);
    ASSERT_EQ(host.m_drawn.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(host.m_drawn[i].text, std::to_string(i + 1) + "\n");
        EXPECT_EQ(host.m_drawn[i].y, 15.0f - 10.0f * static_cast<float>(i + 1));
    }
    EXPECT_TRUE(host.m_rects.empty()); // the caret on line 0 is out of view
}

TEST(text_edit, replace_range_moves_the_selection)
{
    struct replace_case {
        const char* name;
        std::string text;
        int32_t sel_start;
        int32_t sel_end;
        int32_t start;
        int32_t end;
        std::string inserted;
        std::string want_text;
        int32_t want_start;
        int32_t want_end;
    };
    // Ends after the changed range shift by the difference in length. Replacing two bytes by
    // "WXYZ" adds 2, so the end goes from 5 to 7 while the start, inside the range, stays at 2.
    // When 1 to 5 is deleted, both ends fall to 1. A reversed range acts as an insertion at its
    // first offset, and an end of 99 is treated as 6.
    const replace_case cases[] = {
        { "filling an empty text puts the caret after it", "", 0, 0, 0, 0, "hello", "hello", 5, 5 },
        { "a change after the selection leaves it", "abcdef", 1, 2, 3, 4, "XYZ", "abcXYZef", 1, 2 },
        { "a change before the selection moves both ends", "abcdef", 4, 5, 1, 2, "", "acdef", 3, 4 },
        { "a selection starting inside grows with the change", "abcdef", 2, 5, 1, 3, "WXYZ", "aWXYZdef", 2, 7 },
        { "a selection swallowed by a deletion collapses", "abcdef", 2, 3, 1, 5, "", "af", 1, 1 },
        { "a range past the end is cut to the text", "abcdef", 0, 0, 4, 99, "", "abcd", 0, 0 },
        { "a reversed range replaces nothing", "abcdef", 0, 0, 4, 2, "X", "abcdXef", 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tedit_host host(c.text, 100.0f);
        host.select(c.sel_start, c.sel_end);
        host.replace_range(c.start, c.end, c.inserted.data(), c.inserted.data() + c.inserted.size());
        EXPECT_EQ(host.text(), c.want_text);
        EXPECT_EQ(host.selection(), std::make_pair(c.want_start, c.want_end));
    }

    tedit_host host("one two", 100.0f);
    const std::string lines = "\nthree\n";
    host.replace_range(3, 4, lines.data(), lines.data() + lines.size());
    EXPECT_EQ(host.text(), "one\nthree\ntwo");
    // The space is replaced by text with two line feeds; the table is right without a call to
    // rewrap, so replace_range wraps by itself.
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0, 4, 10 }));
}

TEST(text_edit, set_selection_orders_and_clamps)
{
    tedit_host host("hello");
    host.set_selection(-99999, 99999);
    // Out-of-range offsets are limited to the text and not rejected.
    EXPECT_EQ(host.selection(), std::make_pair(0, 5));
    EXPECT_EQ(host.active_end(), 1);
    host.set_selection(4, 1);
    EXPECT_EQ(host.selection(), std::make_pair(1, 4));
    // A reversed pair is stored in ascending order, with the caret on the start, where the second
    // argument pointed.
    EXPECT_EQ(host.active_end(), 0);
}

TEST(text_edit, a_stale_line_table_reads_nothing_past_the_text)
{
    tedit_host host("first line\nsecond line\nthird line\n");
    host.select(30, 34);
    // From here the table still holds starts such as 11 and 23, and the selection 30 to 34, for a
    // text of two bytes. Drawing, clicking and moving must each limit these to the text.
    host.set_text_without_rewrap("ab");
    host.draw(true);
    for (const auto& line : host.m_drawn)
        EXPECT_LE(line.text.size(), 2u);
    host.click(5.0f, -25.0f, false);
    EXPECT_EQ(host.selection(), std::make_pair(2, 2));
    host.key_press(OGLE_key_up, false);
    EXPECT_EQ(host.selection(), std::make_pair(0, 0));
    host.key_press(OGLE_key_delete, false);
    EXPECT_EQ(host.text(), "b");
    // The deletion re-wraps, which ends the stale state.
    EXPECT_EQ(host.line_starts(), (std::vector<int32_t> { 0 }));
}

// Random edits, clicks and moves over random UTF-8: after every step the selection lies on character boundaries
// inside the text and the line table is well formed. The host's exact-size buffer lets the address sanitizer catch
// any read past the text or through a pointer the last change made stale.
TEST(text_edit, random_edits_keep_the_invariants)
{
    // A fixed seed makes each run repeat the same steps. The generator's sequence is laid down by
    // the C++ standard, and taking a remainder avoids the distributions, whose results differ
    // between libraries.
    std::mt19937 random(24121);
    const std::vector<std::string> fragments
        = { "a", "bc", " ", "  ", "\n", "\r\n", "\r", "\t", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "word" };
    // Gives a value from 0 to n - 1, so n must be greater than 0.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // The text end counts as a boundary and is tested first. Any other index must lie inside the
    // string, so callers check the range before they call.
    const auto is_boundary = [](const std::string& s, int32_t i) {
        return i == static_cast<int32_t>(s.size())
            || (static_cast<unsigned char>(s[static_cast<size_t>(i)]) & 0xC0) != 0x80;
    };
    const int32_t keys[] = { OGLE_key_home, OGLE_key_end, OGLE_key_backspace, OGLE_key_delete, OGLE_key_left,
        OGLE_key_right, OGLE_key_up, OGLE_key_down, 'x', ' ', '\n' };

    for (int round = 0; round < 20; ++round) {
        // Widths run from 0 to 11, so some rounds wrap at zero width, where each line still has to
        // take a character.
        tedit_host host({}, static_cast<float>(pick(12)));
        for (int step = 0; step < 300; ++step) {
            // Besides extending keys, this chooses between a drag and a click in the pointer case.
            const bool extend = pick(2) == 1;
            switch (pick(5)) {
            case 0:
            case 1:
                host.key_press(keys[pick(static_cast<int>(std::size(keys)))], extend);
                break;
            case 2: {
                const std::string& fragment = fragments[static_cast<size_t>(pick(static_cast<int>(fragments.size())))];
                host.type_text(static_cast<int32_t>(fragment.size()), fragment.data(), extend);
                break;
            }
            case 3: {
                // Points range from x = -5 to 24 and y = 10 to -109, so some lie outside the
                // layout on each side.
                const float x = static_cast<float>(pick(30) - 5);
                const float y = -static_cast<float>(pick(120) - 10);
                if (extend)
                    host.drag(x, y);
                else
                    host.click(x, y, pick(2) == 1);
                break;
            }
            default:
                // The width change is followed by a rewrap at once, because the checks below
                // expect a current table; drawing then exercises reads of the fresh lines.
                host.m_layout_width = static_cast<float>(pick(12));
                host.rewrap();
                host.draw(true);
                break;
            }
            const std::string& text = host.text();
            const auto [start, end] = host.selection();
            // The range checks come before is_boundary, which indexes the text. An ASSERT ends the
            // whole test, so the round and step printed are those of the first failure.
            ASSERT_LE(0, start);
            ASSERT_LE(start, end);
            ASSERT_LE(end, static_cast<int32_t>(text.size()));
            ASSERT_TRUE(is_boundary(text, start)) << "round " << round << " step " << step;
            ASSERT_TRUE(is_boundary(text, end)) << "round " << round << " step " << step;
            const auto& starts = host.line_starts();
            ASSERT_FALSE(starts.empty());
            ASSERT_EQ(starts[0], 0);
            for (size_t i = 1; i < starts.size(); ++i) {
                // Starts must rise strictly: two equal ones would mean a line with nothing in it,
                // not even a line break. A last start equal to the text size is allowed, for the
                // empty line after a final break.
                ASSERT_LT(starts[i - 1], starts[i]);
                ASSERT_LE(starts[i], static_cast<int32_t>(text.size()));
                ASSERT_TRUE(is_boundary(text, starts[i]));
            }
        }
    }
}
