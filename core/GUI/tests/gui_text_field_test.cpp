// The text field: the key table (each key's effect on text and selection), the clipboard keys against the test
// host's clipboard, text from the clipboard kept as valid UTF-8, commit and refusal through the provider, the
// mouse, measuring, drawing (skin, text runs, selection, the caret's blink, placeholder, focus image) and a field
// deleted from inside its own commit.
//
// The test host's font: every byte 7 units wide, ascent 10, descent 3, line height 15, for every font id.

#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/tests/gui_draw_fixture.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/tests/gfx_recording_commands.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gui_text_field_tests {

// A controller's text for one id: editable or not, accepting or refusing, optionally normalising what it stores,
// with a hook that runs inside set_text (where a screen might rebuild itself).
class field_provider : public gui_text_provider {
public:
    std::string text;
    bool editable = true;
    bool accepts = true;
    std::function<std::string(const std::string&)> normalise;
    std::function<void()> on_set;
    std::vector<std::string> sets;
    std::vector<UTL_postcard> postcards;

    void get_text(int32_t, std::string& out) override { out = text; }
    bool set_text(int32_t, const std::string& value) override
    {
        sets.push_back(value);
        if (accepts)
            text = normalise ? normalise(value) : value;
        if (on_set)
            on_set();
        return accepts;
    }
    bool can_edit(int32_t) override { return editable; }
    void add_change_listener(int32_t, const UTL_postcard& postcard) override { postcards.push_back(postcard); }
    void change(std::string to)
    {
        text = std::move(to);
        for (UTL_postcard& postcard : postcards)
            postcard.send();
    }
};

// Records the selection and caret rectangles instead of filling them.
class recording_field : public gui_edit_text {
public:
    using gui_edit_text::gui_edit_text;
    struct fill {
        OGLE_rect rect;
        int32_t colour = 0;
    };
    std::vector<fill> fills;
    std::function<void()> on_fill;

protected:
    void fill_rect(OGL_draw_context&, const OGLE_rect& rect, int32_t colour) override
    {
        fills.push_back({ rect, colour });
        if (on_fill)
            on_fill();
    }
};

// A focus root with one field under it at (0, 0, 100, 20), inset 3, skin "fill_box_text.png" (40 x 40: cells 20
// high).
struct field_setup {
    explicit field_setup(std::string initial, int32_t mode = gui_edit_single_line, bool commit_on_change = false)
    {
        host.images["fill_box_text.png"] = { 40, 40 };
        provider.text = std::move(initial);
        root.set_bounds({ 0, 0, 400, 300 });
        gui_set_focus_root(&root);
        field = new recording_field(
            7, &provider, 3, &root, commit_on_change, mode, 50, 3, "fill_box_text.png", UTL_postcard([this] {
                ++enters;
                if (on_enter)
                    on_enter();
            }));
        field->set_bounds({ 0, 0, 100, 20 });
    }
    ~field_setup() { gui_set_focus_root(nullptr); }

    bool key(int32_t character, int32_t key_code, uint32_t flags = 0)
    {
        return field->handle_key(character, key_code, flags);
    }
    std::pair<int32_t, int32_t> selection() const
    {
        int32_t start = -1;
        int32_t end = -1;
        field->get_selection(start, end);
        return { start, end };
    }

    gui_test_host host;
    field_provider provider;
    gui_widget root { nullptr, 0 };
    recording_field* field = nullptr; // owned by root
    int32_t enters = 0;
    std::function<void()> on_enter;
};

using selection_pair = std::pair<int32_t, int32_t>;

// ---- The key table ----

TEST(gui_text_field, each_key_edits_the_text_and_moves_the_selection_as_the_table_says)
{
    struct key_row {
        const char* what;
        int32_t character;
        int32_t key;
        uint32_t flags;
        int32_t from; // the selection before: from and to (to < from puts the caret at the start)
        int32_t to;
        const char* text;
        selection_pair selection;
        bool handled;
    };
    constexpr uint32_t shift = gui_key_shift;
    constexpr uint32_t ctrl = gui_key_control;
    const key_row rows[] = {
        { "backspace", 8, 8, 0, 3, 3, "abdef", { 2, 2 }, true },
        { "backspace over a selection", 8, 8, 0, 1, 4, "aef", { 1, 1 }, true },
        { "backspace at the start", 8, 8, 0, 0, 0, "abcdef", { 0, 0 }, true },
        { "delete", 127, 46, 0, 3, 3, "abcef", { 3, 3 }, true },
        { "delete over a selection", 127, 46, 0, 1, 4, "aef", { 1, 1 }, true },
        { "delete at the end", 127, 46, 0, 6, 6, "abcdef", { 6, 6 }, true },
        { "home", 0, 36, 0, 3, 3, "abcdef", { 0, 0 }, true },
        { "end", 0, 35, 0, 3, 3, "abcdef", { 6, 6 }, true },
        { "shift home", 0, 36, shift, 3, 3, "abcdef", { 0, 3 }, true },
        { "shift end", 0, 35, shift, 3, 3, "abcdef", { 3, 6 }, true },
        { "left", 28, 37, 0, 2, 2, "abcdef", { 1, 1 }, true },
        { "left at the start", 28, 37, 0, 0, 0, "abcdef", { 0, 0 }, true },
        { "left collapses a selection to its start", 28, 37, 0, 1, 4, "abcdef", { 1, 1 }, true },
        { "right", 29, 39, 0, 2, 2, "abcdef", { 3, 3 }, true },
        { "right at the end", 29, 39, 0, 6, 6, "abcdef", { 6, 6 }, true },
        { "right collapses a selection to its end", 29, 39, 0, 1, 4, "abcdef", { 4, 4 }, true },
        { "shift left moves the caret end", 28, 37, shift, 2, 4, "abcdef", { 2, 3 }, true },
        { "shift left past the anchor", 28, 37, shift, 3, 2, "abcdef", { 1, 3 }, true },
        { "shift right", 29, 39, shift, 2, 2, "abcdef", { 2, 3 }, true },
        { "ctrl left is left", 28, 37, ctrl, 2, 2, "abcdef", { 1, 1 }, true },
        { "up is a control character: nothing", 30, 38, 0, 2, 2, "abcdef", { 2, 2 }, true },
        { "down likewise", 31, 40, shift, 2, 4, "abcdef", { 2, 4 }, true },
        { "page up", 0, 33, 0, 2, 2, "abcdef", { 2, 2 }, true },
        { "a letter replaces the selection", 'x', 'X', 0, 2, 4, "abxef", { 3, 3 }, true },
        { "a capital", 'X', 'X', shift, 6, 6, "abcdefX", { 7, 7 }, true },
        { "a blank", ' ', ' ', 0, 0, 0, " abcdef", { 1, 1 }, true },
        { "two bytes", 0xE9, 0, 0, 0, 0,
            "\xC3\xA9"
            "abcdef",
            { 2, 2 }, true },
        { "three bytes", 0x20AC, 0, 0, 3, 3,
            "abc\xE2\x82\xAC"
            "def",
            { 6, 6 }, true },
        { "four bytes", 0x1F600, 0, 0, 6, 6, "abcdef\xF0\x9F\x98\x80", { 10, 10 }, true },
        { "a surrogate is not typed", 0xD800, 0, 0, 2, 2, "abcdef", { 2, 2 }, true },
        { "beyond U+10FFFF is not typed", 0x110000, 0, 0, 2, 2, "abcdef", { 2, 2 }, true },
        { "DEL is a control character", 127, 0, 0, 2, 2, "abcdef", { 2, 2 }, true },
        { "ctrl with a control character", 2, 'B', ctrl, 2, 2, "abcdef", { 2, 2 }, true },
        { "ctrl with a letter types it", 'b', 'B', ctrl, 2, 2, "abbcdef", { 3, 3 }, true },
        { "a released key does nothing", 8, 8, gui_key_up, 3, 3, "abcdef", { 3, 3 }, true },
        { "tab goes on to the focus navigation", 9, 9, 0, 3, 3, "abcdef", { 3, 3 }, false },
    };
    for (const key_row& row : rows) {
        field_setup setup("abcdef");
        ASSERT_TRUE(gui_take_focus(setup.field));
        setup.field->set_selection(row.from, row.to);
        EXPECT_EQ(setup.key(row.character, row.key, row.flags), row.handled) << row.what;
        EXPECT_EQ(setup.field->buffer(), row.text) << row.what;
        EXPECT_EQ(setup.selection(), row.selection) << row.what;
        EXPECT_TRUE(setup.field->has_focus()) << row.what;
    }
}

TEST(gui_text_field, a_typed_two_byte_character_is_one_step_for_the_arrows_and_backspace)
{
    field_setup setup("ab");
    ASSERT_TRUE(gui_take_focus(setup.field));
    setup.field->set_selection(1, 1);
    setup.key(0xE9, 0);
    EXPECT_EQ(setup.field->buffer(),
        "a\xC3\xA9"
        "b");
    EXPECT_EQ(setup.selection(), selection_pair(3, 3));
    setup.key(28, gui_vk_left);
    EXPECT_EQ(setup.selection(), selection_pair(1, 1));
    setup.key(29, gui_vk_right);
    EXPECT_EQ(setup.selection(), selection_pair(3, 3));
    setup.key(8, gui_vk_backspace);
    EXPECT_EQ(setup.field->buffer(), "ab");
    EXPECT_EQ(setup.selection(), selection_pair(1, 1));
}

TEST(gui_text_field, enter_escape_tab_and_the_focus_commit_or_discard_the_edit)
{
    {
        // Escape shows the provider's text again and leaves the focus; the edit never reaches the provider.
        field_setup setup("abc");
        ASSERT_TRUE(gui_take_focus(setup.field));
        setup.field->set_selection(3, 3);
        setup.key('x', 'X');
        EXPECT_EQ(setup.field->buffer(), "abcx");
        EXPECT_TRUE(setup.provider.sets.empty());
        EXPECT_TRUE(setup.key(27, gui_vk_escape));
        EXPECT_EQ(setup.field->buffer(), "abc");
        EXPECT_FALSE(setup.field->has_focus());
        EXPECT_EQ(setup.provider.text, "abc");
        EXPECT_EQ(setup.enters, 0);
    }
    {
        // Enter in a single-line field commits through the focus loss, leaves the focus, then sends the postcard.
        field_setup setup("abc");
        ASSERT_TRUE(gui_take_focus(setup.field));
        setup.field->set_selection(3, 3);
        setup.key('x', 'X');
        EXPECT_TRUE(setup.key(13, gui_vk_enter));
        EXPECT_FALSE(setup.field->has_focus());
        EXPECT_EQ(setup.provider.sets, std::vector<std::string> { "abcx" });
        EXPECT_EQ(setup.enters, 1);
        // The second Enter code, while unfocused, only takes the focus back.
        EXPECT_TRUE(setup.key(13, gui_vk_enter_alt));
        EXPECT_TRUE(setup.field->has_focus());
        EXPECT_EQ(setup.enters, 1);
    }
    {
        // In a wrapped field Enter keeps the focus and commits nothing.
        field_setup setup("abc", gui_edit_wrapped);
        ASSERT_TRUE(gui_take_focus(setup.field));
        EXPECT_TRUE(setup.key(13, gui_vk_enter));
        EXPECT_TRUE(setup.field->has_focus());
        EXPECT_TRUE(setup.provider.sets.empty());
        EXPECT_EQ(setup.enters, 1);
    }
    {
        // Tab writes the text and is not handled; losing the focus writes it again.
        field_setup setup("abc");
        ASSERT_TRUE(gui_take_focus(setup.field));
        setup.field->set_selection(0, 0);
        setup.key('x', 'X');
        EXPECT_FALSE(setup.key(9, gui_vk_tab));
        EXPECT_EQ(setup.provider.sets, std::vector<std::string> { "xabc" });
        gui_resign_focus(setup.field);
        EXPECT_EQ(setup.provider.sets, (std::vector<std::string> { "xabc", "xabc" }));
    }
    {
        // A provider that refuses editing keeps the focus away; entering the focus reloads the buffer.
        field_setup setup("abc");
        setup.provider.editable = false;
        EXPECT_FALSE(gui_take_focus(setup.field));
        setup.provider.editable = true;
        setup.provider.text = "new";
        EXPECT_EQ(setup.field->buffer(), "abc");
        EXPECT_TRUE(gui_take_focus(setup.field));
        EXPECT_EQ(setup.field->buffer(), "new");
        // While focused the edit is the user's: asking again (focus navigation does) does not reload.
        setup.key('x', 'X');
        setup.provider.text = "other";
        EXPECT_TRUE(setup.field->accepts_focus());
        EXPECT_EQ(setup.field->buffer(), "newx");
    }
}

TEST(gui_text_field, commit_on_change_writes_every_edit_and_shows_what_the_provider_kept)
{
    field_setup setup("", gui_edit_single_line, true);
    setup.provider.normalise = [](const std::string& text) {
        std::string upper = text;
        for (char& c : upper)
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return upper;
    };
    ASSERT_TRUE(gui_take_focus(setup.field));
    setup.key('a', 'A');
    setup.key('b', 'B');
    EXPECT_EQ(setup.provider.sets, (std::vector<std::string> { "a", "Ab" }));
    EXPECT_EQ(setup.field->buffer(), "AB");
    EXPECT_EQ(setup.selection(), selection_pair(2, 2));
    // A refusing provider keeps its text, and the field shows it at once.
    setup.provider.accepts = false;
    setup.key('c', 'C');
    EXPECT_EQ(setup.provider.sets.back(), "ABc");
    EXPECT_EQ(setup.field->buffer(), "AB");
    EXPECT_EQ(setup.selection(), selection_pair(2, 2));
    // Control characters and Tab are not edits: nothing more is written for them (Tab commits only without
    // commit on change).
    const size_t writes = setup.provider.sets.size();
    setup.key(30, gui_vk_up);
    EXPECT_FALSE(setup.key(9, gui_vk_tab));
    EXPECT_EQ(setup.provider.sets.size(), writes);
    // Leaving the focus does not write again either.
    gui_resign_focus(setup.field);
    EXPECT_EQ(setup.provider.sets.size(), writes);
}

// ---- The clipboard ----

TEST(gui_text_field, ctrl_a_c_x_v_go_through_the_clipboard)
{
    constexpr uint32_t ctrl = gui_key_control;
    field_setup setup("hello world");
    ASSERT_TRUE(gui_take_focus(setup.field));
    setup.field->set_selection(3, 3);

    EXPECT_TRUE(setup.key(1, 'A', ctrl));
    EXPECT_EQ(setup.selection(), selection_pair(0, 11));
    // Copy leaves the text alone; an empty selection copies nothing.
    setup.field->set_selection(6, 11);
    EXPECT_TRUE(setup.key(3, 'C', ctrl));
    EXPECT_EQ(setup.host.clipboard, std::optional<std::string>("world"));
    setup.field->set_selection(2, 2);
    setup.host.clipboard = "kept";
    setup.key(3, 'C', ctrl);
    EXPECT_EQ(setup.host.clipboard, std::optional<std::string>("kept"));
    EXPECT_EQ(setup.field->buffer(), "hello world");

    // Cut copies, then deletes.
    setup.field->set_selection(0, 6);
    EXPECT_TRUE(setup.key(24, 'X', ctrl));
    EXPECT_EQ(setup.host.clipboard, std::optional<std::string>("hello "));
    EXPECT_EQ(setup.field->buffer(), "world");
    EXPECT_EQ(setup.selection(), selection_pair(0, 0));
    // Cut without a selection is a typed key: its control character does nothing.
    setup.key(24, 'X', ctrl);
    EXPECT_EQ(setup.field->buffer(), "world");
    EXPECT_EQ(setup.host.clipboard, std::optional<std::string>("hello "));

    // Paste over a selection leaves the caret right after the pasted text.
    setup.field->set_selection(1, 4);
    EXPECT_TRUE(setup.key(22, 'V', ctrl));
    EXPECT_EQ(setup.field->buffer(), "whello d");
    EXPECT_EQ(setup.selection(), selection_pair(7, 7));
    // An empty clipboard pastes nothing.
    setup.host.clipboard.reset();
    EXPECT_TRUE(setup.key(22, 'V', ctrl));
    EXPECT_EQ(setup.field->buffer(), "whello d");
    EXPECT_EQ(setup.selection(), selection_pair(7, 7));
    // Nothing was committed by any of it.
    EXPECT_TRUE(setup.provider.sets.empty());
}

// Ctrl+A selects the whole text shown, the letters typed since the field last wrote to its provider included.
TEST(gui_text_field, ctrl_a_selects_the_whole_edit_also_before_it_was_committed)
{
    constexpr uint32_t ctrl = gui_key_control;
    field_setup setup("abc");
    ASSERT_TRUE(gui_take_focus(setup.field));
    setup.field->set_selection(3, 3);
    setup.key('d', 'D');
    setup.key('e', 'E');
    ASSERT_EQ(setup.provider.text, "abc") << "the field commits only when it loses the focus";
    setup.key(1, 'A', ctrl);
    EXPECT_EQ(setup.selection(), selection_pair(0, 5));
    setup.field->set_selection(1, 1);
    setup.key(0xE9, 0);
    EXPECT_EQ(setup.field->buffer(),
        "a\xC3\xA9"
        "bcde");
    setup.key(1, 'A', ctrl);
    EXPECT_EQ(setup.selection(), selection_pair(0, 7));
    setup.key(24, 'X', ctrl);
    EXPECT_EQ(setup.host.clipboard, std::optional<std::string>("a\xC3\xA9"
                                                              "bcde"));
    EXPECT_EQ(setup.field->buffer(), "");
}

TEST(gui_text_field, pasted_line_breaks_become_blanks_in_a_single_line_field_only)
{
    constexpr uint32_t ctrl = gui_key_control;
    struct paste_row {
        int32_t mode;
        const char* pasted;
        const char* text;
    };
    const paste_row rows[] = {
        { gui_edit_single_line, "a\r\nb\rc\nd", "a b c d" },
        { gui_edit_grown, "a\r\nb\rc\nd", "a\r\nb\rc\nd" },
        { gui_edit_wrapped, "a\nb", "a\nb" },
    };
    for (const paste_row& row : rows) {
        field_setup setup("", row.mode);
        ASSERT_TRUE(gui_take_focus(setup.field));
        setup.host.clipboard = row.pasted;
        setup.key(22, 'V', ctrl);
        EXPECT_EQ(setup.field->buffer(), row.text) << "mode " << row.mode;
        const auto length = static_cast<int32_t>(std::string(row.text).size());
        EXPECT_EQ(setup.selection(), selection_pair(length, length)) << "mode " << row.mode;
    }
}

TEST(gui_text_field, pasted_control_characters_are_dropped_as_typed_ones_are)
{
    constexpr uint32_t ctrl = gui_key_control;
    struct paste_row {
        int32_t mode;
        std::string pasted;
        std::string text;
    };
    const paste_row rows[] = {
        { gui_edit_single_line, "My\x01Sim", "MySim" },
        { gui_edit_single_line, "\x1b[31mRed\x1b[0m", "[31mRed[0m" },
        { gui_edit_single_line, std::string("a\0b\tc\x7f\x1f\bd", 9), "abcd" },
        { gui_edit_single_line, "caf\xC3\xA9\x1b\r\n2", "caf\xC3\xA9 2" },
        { gui_edit_grown, "a\x1b\r\nb\x07\nc", "a\r\nb\nc" },
        { gui_edit_single_line, "\x01\x02\x1b", "" },
    };
    for (const paste_row& row : rows) {
        field_setup setup("x", row.mode);
        ASSERT_TRUE(gui_take_focus(setup.field));
        setup.key(1, 'A', ctrl);
        setup.host.clipboard = row.pasted;
        setup.key(22, 'V', ctrl);
        const std::string expected = row.text.empty() ? "x" : row.text;
        EXPECT_EQ(setup.field->buffer(), expected) << "mode " << row.mode << ": " << row.text;
    }
}

TEST(gui_text_field, text_from_the_clipboard_is_kept_as_valid_utf8)
{
    const std::string bad = "\xEF\xBF\xBD";
    struct utf8_row {
        std::string in;
        std::string out;
    };
    const utf8_row rows[] = {
        { "plain", "plain" },
        { "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80" },
        { "a\xFF"
          "b",
            "a" + bad + "b" },
        { "\x80\x80", bad + bad }, // stray continuation bytes
        { "x\xC3", "x" + bad }, // cut short at the end
        { "\xC3"
          "a",
            bad + "a" }, // cut short before a character
        { "\xE2\x82"
          "a",
            bad + "a" }, // one replacement for the whole bad start
        { "\xC0\xAF", bad + bad }, // overlong "/"
        { "\xE0\x80\xAF", bad + bad + bad }, // overlong three-byte form
        { "\xED\xA0\x80", bad + bad + bad }, // an encoded surrogate
        { "\xF4\x90\x80\x80", bad + bad + bad + bad }, // above U+10FFFF
        { "\xF8\x88\x80\x80\x80", bad + bad + bad + bad + bad }, // five-byte form
        { std::string("a\0b", 3), "ab" }, // NUL dropped
    };
    for (const utf8_row& row : rows)
        EXPECT_EQ(gui_valid_utf8(row.in), row.out) << row.in;

    // Through the field: the buffer, the drawn text and the committed text are valid.
    constexpr uint32_t ctrl = gui_key_control;
    field_setup setup("ok");
    ASSERT_TRUE(gui_take_focus(setup.field));
    setup.field->set_selection(2, 2);
    setup.host.clipboard = std::string("\xC3(\xFF\xE2\x82\n\xF0\x9F\x98", 9);
    setup.key(22, 'V', ctrl);
    const std::string expected = "ok" + bad + "(" + bad + bad + " " + bad;
    EXPECT_EQ(setup.field->buffer(), expected);
    EXPECT_EQ(gui_valid_utf8(setup.field->buffer()), setup.field->buffer());
    EXPECT_EQ(setup.selection(),
        selection_pair(static_cast<int32_t>(expected.size()), static_cast<int32_t>(expected.size())));
    gui_resign_focus(setup.field);
    EXPECT_EQ(setup.provider.sets, std::vector<std::string> { expected });
}

// ---- Mouse and measuring ----

TEST(gui_text_field, clicks_place_the_caret_extend_with_shift_and_take_the_focus)
{
    // Layout left at 0 + inset 3; characters 7 wide: x = 3 + 7 n + 1 lies within character n.
    field_setup setup("abcdefgh");
    EXPECT_EQ(setup.field->mouse_down(3 + 14 + 1, 10, 0, 1), gui_mouse_response::yes());
    EXPECT_TRUE(setup.field->has_focus());
    EXPECT_EQ(setup.selection(), selection_pair(2, 2));
    setup.field->mouse_drag(3 + 35 + 1, 10, 0);
    EXPECT_EQ(setup.selection(), selection_pair(2, 5));
    // Shift-click before the selection moves its start, elsewhere its end.
    setup.host.shift = true;
    setup.field->mouse_down(3 + 7 + 1, 10, 0, 1);
    EXPECT_EQ(setup.selection(), selection_pair(1, 5));
    setup.field->mouse_down(3 + 21 + 1, 10, 0, 1);
    EXPECT_EQ(setup.selection(), selection_pair(1, 3));
    setup.host.shift = false;
    // A point beyond the text lands at its end; a double click selects everything.
    setup.field->mouse_down(95, 10, 0, 1);
    EXPECT_EQ(setup.selection(), selection_pair(8, 8));
    setup.field->mouse_down(20, 10, 0, 2);
    EXPECT_EQ(setup.selection(), selection_pair(0, 8));

    int32_t cursor = -1;
    EXPECT_EQ(setup.field->get_cursor(50, 10, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, gui_cursor_text);
    gui_resign_focus(setup.field);
    EXPECT_EQ(setup.field->get_cursor(50, 10, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, gui_cursor_default);
    EXPECT_EQ(setup.field->get_cursor(150, 10, cursor), gui_mouse_response::no());
}

TEST(gui_text_field, a_single_line_field_scrolls_sideways_to_keep_the_caret_in_view)
{
    // View from 3 to 47 (44 wide); ten characters reach x = 73.
    field_setup setup("");
    setup.field->set_bounds({ 0, 0, 50, 20 });
    ASSERT_TRUE(gui_take_focus(setup.field));
    for (int32_t i = 0; i < 10; ++i)
        setup.key('a' + i, 'A' + i);
    EXPECT_EQ(setup.field->horizontal_scroll(), 73 - 3 - 44);
    setup.key(0, gui_vk_home);
    EXPECT_EQ(setup.field->horizontal_scroll(), 0);
}

TEST(gui_text_field, measures_from_its_preferred_width_placeholder_skin_and_content)
{
    field_setup setup("");
    int32_t width = 0;
    int32_t height = 0;
    setup.field->measure_width(width);
    EXPECT_EQ(width, 50 + 6);
    // A single-line field is at least as wide as its placeholder (ten characters, 70).
    setup.field->set_placeholder("0123456789");
    setup.field->measure_width(width);
    EXPECT_EQ(width, 70 + 6);
    // Half the skin image (one cell), at least a line.
    setup.field->measure_height(56, height);
    EXPECT_EQ(height, 20);
    setup.host.images["fill_box_text.png"] = { 40, 20 };
    setup.field->measure_height(56, height);
    EXPECT_EQ(height, 15);

    // A wrapped field 44 wide inside its insets: its content plus the insets; three lines of 15.
    field_setup wrapped("one two three", gui_edit_wrapped);
    wrapped.field->set_bounds({ 0, 0, 50, 20 });
    wrapped.field->rewrap();
    EXPECT_EQ(wrapped.field->content_height(), 45);
    wrapped.field->measure_height(50, height);
    EXPECT_EQ(height, 45 + 6);
    wrapped.field->set_placeholder("0123456789");
    wrapped.field->measure_width(width);
    EXPECT_EQ(width, 50 + 6);
}

// ---- Drawing ----

// The drawing fixture, with the vertex format and draw state a frame starts with (the search box fills for real).
class gui_text_field_draw : public gui_draw_fixture {
protected:
    void SetUp() override
    {
        gui_draw_fixture::SetUp();
        m_context->reset_state();
    }
    void draw(gui_edit_text& field) { field.draw(*m_context, field.bounds(), field.bounds()); }
};

TEST_F(gui_text_field_draw, draws_skin_text_selection_and_a_caret_that_blinks_at_one_hertz)
{
    field_setup setup("abcd");
    setup.field->set_bounds({ 10, 20, 110, 40 });
    m_context->set_scissor(0.0f, 0.0f, 400.0f, 300.0f);
    std::array<float, 4> clipped {};
    setup.field->on_fill = [&] { clipped = m_context->scissor(); };
    setup.field->set_focus_image("focus_ring.png");
    setup.field->set_unfocused_text_colour(24);

    // Unfocused: the skin's cell 0, the text in the unfocused colour; no caret, no focus image.
    draw(*setup.field);
    ASSERT_EQ(setup.host.skin_draws.size(), 1U);
    const gui_skin_draw& skin = setup.host.skin_draws[0].draw;
    EXPECT_EQ(setup.host.skin_draws[0].image, "fill_box_text.png");
    EXPECT_EQ(skin.rect, (gui_rect { 10, 20, 110, 40 }));
    EXPECT_EQ(skin.columns, 1);
    EXPECT_EQ(skin.rows, 2);
    EXPECT_EQ(skin.row, 0);
    EXPECT_EQ(skin.horizontal_mode, 3);
    EXPECT_EQ(skin.vertical_mode, 3);
    ASSERT_EQ(setup.host.font_text_draws.size(), 1U);
    const gui_font_text_draw& run = setup.host.font_text_draws[0].draw;
    EXPECT_EQ(setup.host.font_text_draws[0].text, "abcd");
    EXPECT_EQ(run.font, 3);
    EXPECT_EQ(run.colour, 24);
    // Layout left 10 + 3; the band runs from 20 to the centred baseline 25 + ascent 10 = 35; the baseline lies
    // floor(descent + half the leading) = 4 above the band's bottom.
    EXPECT_EQ(run.x, 13.0f);
    EXPECT_EQ(run.baseline, 24.0f);
    EXPECT_EQ(run.width_limit, 10000.0f);
    EXPECT_TRUE(setup.field->fills.empty());

    // Focused, from 0.0 s to 0.5 s the caret is hidden; from 0.5 s to 1.0 s it shows, 1 wide, in its colour.
    ASSERT_TRUE(gui_take_focus(setup.field));
    setup.field->set_selection(2, 2);
    struct blink_row {
        double now;
        bool shown;
    };
    for (const blink_row row : { blink_row { 0.0, false }, blink_row { 0.49, false }, blink_row { 0.5, true },
             blink_row { 0.99, true }, blink_row { 1.2, false }, blink_row { 7.75, true } }) {
        setup.host.now = row.now;
        setup.field->fills.clear();
        setup.host.font_text_draws.clear();
        draw(*setup.field);
        ASSERT_EQ(setup.field->fills.size(), row.shown ? 1U : 0U) << row.now;
        EXPECT_EQ(setup.host.font_text_draws.at(0).draw.colour, 75) << "the focused colour";
        if (row.shown) {
            const OGLE_rect& caret = setup.field->fills[0].rect;
            EXPECT_EQ(caret.left, 13.0f + 14.0f);
            EXPECT_EQ(caret.right, 13.0f + 15.0f);
            EXPECT_EQ(caret.bottom, 20.0f);
            EXPECT_EQ(caret.top, 35.0f);
            EXPECT_EQ(setup.field->fills[0].colour, 16);
        }
    }
    // The focus image over the bounds grown by 2.
    ASSERT_FALSE(setup.host.skin_draws.empty());
    EXPECT_EQ(setup.host.skin_draws.back().image, "focus_ring.png");
    EXPECT_EQ(setup.host.skin_draws.back().draw.rect, (gui_rect { 8, 18, 112, 42 }));

    // A selection is filled in the selection colour, without a caret.
    setup.field->set_selection(1, 3);
    setup.field->fills.clear();
    draw(*setup.field);
    ASSERT_EQ(setup.field->fills.size(), 1U);
    EXPECT_EQ(setup.field->fills[0].colour, 56);
    EXPECT_EQ(setup.field->fills[0].rect.left, 13.0f + 7.0f);
    EXPECT_EQ(setup.field->fills[0].rect.right, 13.0f + 21.0f);
    // The text was clipped inside the insets, from the bottom up to the larger of the height less the insets and
    // the text box (16) + the inset; the scissor is put back afterwards.
    EXPECT_EQ(m_context->scissor_state(), 1);
    EXPECT_EQ(m_context->scissor(), (std::array<float, 4> { 0.0f, 0.0f, 400.0f, 300.0f }));
    EXPECT_EQ(clipped, (std::array<float, 4> { 13.0f, 20.0f, 94.0f, 19.0f }));
}

TEST_F(gui_text_field_draw, shows_the_placeholder_only_while_empty_and_unfocused_and_the_disabled_skin)
{
    field_setup setup("");
    setup.field->set_placeholder("Type here");
    draw(*setup.field);
    ASSERT_EQ(setup.host.font_text_draws.size(), 1U);
    const gui_font_text_draw& hint = setup.host.font_text_draws[0].draw;
    EXPECT_EQ(setup.host.font_text_draws[0].text, "Type here");
    EXPECT_EQ(hint.colour, 24);
    EXPECT_EQ(hint.x, 3.0f);
    // centre_baseline(3, 15) + 1: ceil(9 - 5) + 1.
    EXPECT_EQ(hint.baseline, 5.0f);

    // Too wide for the widget (100 units, 14 characters): shortened with "...", whole characters only.
    setup.host.font_text_draws.clear();
    setup.field->set_placeholder("\xC3\xA9"
                                 "bcdefghijklmno");
    draw(*setup.field);
    ASSERT_EQ(setup.host.font_text_draws.size(), 1U);
    EXPECT_EQ(setup.host.font_text_draws[0].text,
        "\xC3\xA9"
        "bcdefghij...");
    EXPECT_EQ(gui_shorten_with_ellipsis("\xC3\xA9\xC3\xA9\xC3\xA9", 0, 35.0f), "\xC3\xA9...");
    EXPECT_EQ(gui_shorten_with_ellipsis("abc", 0, 21.0f), "abc");
    EXPECT_EQ(gui_shorten_with_ellipsis("abcdef", 0, 1.0f), "...");

    // Never while focused.
    ASSERT_TRUE(gui_take_focus(setup.field));
    setup.host.font_text_draws.clear();
    draw(*setup.field);
    EXPECT_TRUE(setup.host.font_text_draws.empty());

    // A provider that refuses editing: the disabled variant of the skin, and the provider's text every frame.
    gui_resign_focus(setup.field);
    setup.provider.editable = false;
    setup.provider.text = "fixed";
    setup.host.skin_draws.clear();
    setup.host.font_text_draws.clear();
    draw(*setup.field);
    ASSERT_EQ(setup.host.skin_draws.size(), 1U);
    EXPECT_EQ(setup.host.skin_draws[0].image, "fill_box_text-disabled.png");
    ASSERT_EQ(setup.host.font_text_draws.size(), 1U);
    EXPECT_EQ(setup.host.font_text_draws[0].text, "fixed");
    EXPECT_EQ(setup.field->describe_widget(), "fixed");
    setup.field->set_debug_label("Name");
    EXPECT_EQ(setup.field->describe_widget(), "Name: fixed");
}

TEST_F(gui_text_field_draw, a_search_box_clears_from_its_icon_once_it_has_text)
{
    gui_test_host host;
    field_provider provider;
    gui_widget root(nullptr, 0);
    root.set_bounds({ 0, 0, 400, 300 });
    gui_set_focus_root(&root);
    int32_t cleared = 0;
    auto* box = new gui_search_box(4, &provider, 5, &root, 1, UTL_postcard(), UTL_postcard([&] { ++cleared; }));
    box->set_bounds({ 0, 0, 200, 24 });
    EXPECT_EQ(box->placeholder(), "Search");
    EXPECT_TRUE(box->commit_on_change());
    EXPECT_EQ(box->focus_image(), "focus_res_search_box.png");
    // Icon from 200 - 26 to 200 - 8 across the line band 12 -/+ 7.5.
    EXPECT_EQ(box->icon_zone(), (gui_rect { 174, 4, 192, 19 }));

    // Empty and unfocused: the magnifier, the unfocused cell, the placeholder 12 in; a press on the icon is an
    // ordinary press (it takes the focus).
    draw(*box);
    ASSERT_EQ(host.skin_draws.size(), 2U);
    EXPECT_EQ(host.skin_draws[0].image, "search_box.png");
    EXPECT_EQ(host.skin_draws[0].draw.row, 1);
    EXPECT_EQ(host.skin_draws[1].image, "icon_magnifying_glass.png");
    EXPECT_EQ(host.skin_draws[1].draw.aspect_mode, 1);
    ASSERT_EQ(host.font_text_draws.size(), 1U);
    EXPECT_EQ(host.font_text_draws[0].text, "Search");
    EXPECT_EQ(host.font_text_draws[0].draw.x, 12.0f);
    box->mouse_down(180, 10, 0, 1);
    EXPECT_FALSE(box->cancel_pressed());
    EXPECT_TRUE(box->has_focus());
    gui_resign_focus(box);

    // Entering the focus selects the whole text.
    provider.text = "query";
    ASSERT_TRUE(gui_take_focus(box));
    EXPECT_EQ(box->buffer(), "query");
    int32_t start = -1;
    int32_t end = -1;
    box->get_selection(start, end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 5);

    // With text: the clear icon; a release outside it does nothing; inside it empties, leaves, tells.
    host.skin_draws.clear();
    draw(*box);
    ASSERT_EQ(host.skin_draws.size(), 3U); // background, icon, focus image
    EXPECT_EQ(host.skin_draws[0].draw.row, 0);
    EXPECT_EQ(host.skin_draws[1].image, "icon_cancel.png");
    EXPECT_EQ(host.skin_draws[1].draw.row, 1);
    EXPECT_EQ(box->mouse_down(180, 10, 0, 1), gui_mouse_response::yes());
    EXPECT_TRUE(box->cancel_pressed());
    box->click_up(100, 10, 0);
    EXPECT_FALSE(box->cancel_pressed());
    EXPECT_EQ(provider.text, "query");
    EXPECT_EQ(cleared, 0);
    box->mouse_down(180, 10, 0, 1);
    host.skin_draws.clear();
    draw(*box);
    EXPECT_EQ(host.skin_draws.at(1).draw.row, 0) << "the pressed cell";
    box->click_up(185, 12, 0);
    EXPECT_EQ(provider.text, "");
    EXPECT_FALSE(box->has_focus());
    EXPECT_EQ(cleared, 1);
    gui_set_focus_root(nullptr);
}

// ---- Lifetime ----

TEST(gui_text_field, a_field_deleted_inside_its_own_commit_is_never_touched_again)
{
    // Whatever commits (the provider during commit on change, the Enter postcard of a wrapped field, Tab, the
    // focus loss of Enter and of Escape), the callee may delete the field; ASan reports any later use.
    enum class trigger { typed_with_commit_on_change, enter_postcard, enter_focus_loss, tab, escape };
    struct delete_row {
        trigger which;
        int32_t character;
        int32_t key;
    };
    const delete_row rows[] = {
        { trigger::typed_with_commit_on_change, 'x', 'X' },
        { trigger::enter_postcard, 13, gui_vk_enter },
        { trigger::enter_focus_loss, 13, gui_vk_enter },
        { trigger::tab, 9, gui_vk_tab },
        { trigger::escape, 27, gui_vk_escape },
    };
    for (const delete_row& row : rows) {
        const bool wrapped = row.which == trigger::enter_postcard;
        field_setup setup("abc", wrapped ? gui_edit_wrapped : gui_edit_single_line,
            row.which == trigger::typed_with_commit_on_change);
        const auto remove = [&setup] {
            delete setup.field;
            setup.field = nullptr;
        };
        if (row.which == trigger::enter_postcard)
            setup.on_enter = remove;
        else
            setup.provider.on_set = remove;
        ASSERT_TRUE(gui_take_focus(setup.field));
        (void)gui_dispatch_key(row.character, row.key, 0);
        EXPECT_EQ(setup.field, nullptr) << static_cast<int>(row.which);
        EXPECT_EQ(setup.root.child_count(), 0);
        EXPECT_EQ(gui_focus_target(), &setup.root);
        EXPECT_EQ(setup.enters, row.which == trigger::enter_postcard ? 1 : 0);
    }
}

TEST(gui_text_field, a_change_notice_clamps_the_selection_without_reloading)
{
    field_setup setup("abcdef");
    ASSERT_TRUE(gui_take_focus(setup.field));
    setup.field->set_selection(2, 6);
    setup.provider.change("xy");
    EXPECT_EQ(setup.field->buffer(), "abcdef");
    EXPECT_EQ(setup.selection(), selection_pair(2, 6));
    ASSERT_EQ(setup.provider.postcards.size(), 1U);
    // The field unhooks itself from the provider's postcards when it goes.
    delete setup.field;
    setup.provider.change("gone");
}

} // namespace gui_text_field_tests
