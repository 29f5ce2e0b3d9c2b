// The editable text field: the engine's host operations, the key table with the clipboard keys, the mouse, focus
// and commit rules, and the drawing (skin, clipped text with selection and blinking caret, placeholder, focus
// image). Sections: [helpers] [construction and focus] [keys] [mouse and measuring] [host operations] [drawing].

#include "core/GUI/gui_text_field.h"

#include "core/CLI/CLI_base.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_skin.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_text.h"
#include "core/TEX/tman.h"
#include "core/gfx/gfx_command_table.h"
#include "core/types/encoding.h"
#include "core/types/translate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// [helpers]

constexpr int32_t k_field_key_mask = gui_keys_all | gui_resign_on_click_elsewhere; // 8191
// The engine's select-everything pair (it clamps both ends to the text).
constexpr int32_t k_field_select_all = 99999;
// A single-line layout is this wide: nothing wraps.
constexpr int32_t k_field_single_line_width = 9999;
// The text layer wraps only below 9999; runs of a field never wrap.
constexpr float k_field_no_wrap = 10000.0f;
constexpr int32_t k_field_skin_colour = 51;
constexpr int32_t k_field_focus_outset = 2;
// The search box's geometry: the text starts 12 in; the view stops 30 before the right edge; the icon lies from
// 26 to 8 before it.
constexpr int32_t k_search_text_left = 12;
constexpr int32_t k_search_view_right = 30;
constexpr int32_t k_search_icon_left = 26;
constexpr int32_t k_search_icon_right = 8;
constexpr const char k_search_skin[] = "search_box.png";
constexpr const char k_field_replacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Masks the two top bits: 10xxxxxx marks a byte inside a UTF-8 character, at which the caret must
// not stop.
bool field_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool field_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The engine works with int32_t byte offsets, so longer text is reported as the largest one.
int32_t field_length(const std::string& text)
{
    return static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
}

// The baseline that centres the ascent between two y values, on a device pixel of the current UI scale.
float field_center_baseline(const gui_font_metrics& metrics, float y1, float y2)
{
    // The lower limit on the scale prevents a division by zero. Between 100 and 120 with ascent 11
    // the exact baseline is 104.5: at scale 1 it is rounded up to 105, at scale 2 it already lies
    // on a device pixel and stays.
    const float scale = std::max(gui_ui_scale(), 0.01f);
    return std::ceil(((y1 + y2) / 2.0f - metrics.ascent / 2.0f) * scale) / scale;
}

// One descent belongs to the line and a second, rounded on its own, is spare room below: ascent
// 9.5 and descent 2.5 give 12 + 3 = 15.
float field_text_box_height(const gui_font_metrics& metrics)
{
    return std::ceil(metrics.ascent + metrics.descent) + std::ceil(metrics.descent);
}

// In a single-line field every line break of pasted text becomes one blank: CR LF first, then CR, then LF.
void field_join_lines(std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += ' ';
            // The LF of a CR LF pair is skipped, so the pair leaves one blank and not two.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    text.swap(out);
}

// Pasted text passes the filter typed keys do: control characters (escape, tab, DEL and the rest) never reach the
// text, only the line breaks a field of several lines keeps. The text is valid UTF-8 here, so dropping single ASCII
// bytes splits no character.
void field_drop_control_bytes(std::string& text)
{
    std::erase_if(text, [](char c) {
        // The cast matters where char is signed: the bytes of a multi-byte character would be
        // negative there, count as below 32 and be removed.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\r' && byte != '\n') || byte == 127;
    });
}

// The skin drawn while the provider refuses editing: "<base>-disabled.<ext>".
std::string field_disabled_skin(const std::string& skin)
{
    // The suffix goes in front of the last dot: "box.png" becomes "box-disabled.png".
    const size_t dot = skin.rfind('.');
    if (dot == std::string::npos)
        return skin + "-disabled.";
    return skin.substr(0, dot) + "-disabled" + skin.substr(dot);
}

} // namespace

// Copies well-formed characters, drops NUL bytes and writes U+FFFD for each malformed piece, so
// the result can be measured and stepped through character by character.
std::string gui_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0) {
            ++i;
            continue;
        }
        size_t length = 0;
        char32_t code_point = 0;
        if (utf8_read_well_formed(text.substr(i), length, code_point))
            out.append(text.substr(i, length));
        else
            out += k_field_replacement;
        // Also the way past a malformed piece: the loop ends only if utf8_read_well_formed sets a
        // length of at least 1 when it fails.
        i += length;
    }
    return out;
}

// Returns the text unchanged if it fits. Otherwise the last character gives way to three dots, and
// characters in front of the dots go one by one: "Search" becomes "Searc..." and then "Sear...".
// It stops at the bare dots, which may still be wider than the width.
std::string gui_shorten_with_ellipsis(std::string_view text, int32_t font, float width)
{
    std::string out(text);
    if (out.empty() || gui_measure_font_text(font, out) <= width)
        return out;
    const char* begin = out.data();
    out.resize(static_cast<size_t>(OGL_utf8_prev(begin, begin + out.size()) - begin));
    out += "...";
    while (out.size() > 3 && gui_measure_font_text(font, out) > width) {
        // Fetched again on each round because changing the string can move its storage.
        begin = out.data();
        // Start of the last character before the three dots; stepping back by whole characters
        // keeps the text valid UTF-8.
        const size_t keep = static_cast<size_t>(OGL_utf8_prev(begin, begin + out.size() - 3) - begin);
        out.erase(keep, out.size() - 3 - keep);
    }
    return out;
}

// Draws nothing unless the widget is on the focus path and an image is named. The ring reaches
// k_field_focus_outset beyond the widget on each side.
void gui_draw_focus_image(OGL_draw_context& context, const gui_widget* widget, std::string_view image)
{
    if (!widget || image.empty() || !widget->is_on_focus_path())
        return;
    const gui_rect& bounds = widget->bounds();
    // Inside the windows: a field at a window's edge shows its whole ring along the edge.
    const gui_rect ring = gui_rect { bounds.left - k_field_focus_outset, bounds.bottom - k_field_focus_outset,
        bounds.right + k_field_focus_outset, bounds.top + k_field_focus_outset }
                              .intersect(gui_os_total_bounds());
    if (ring.is_empty())
        return;
    gui_draw_skin_image(context,
        gui_skin_draw {
            .image = image,
            .rect = ring,
            .column = 0,
            .row = 0,
            .columns = 1,
            .rows = 1,
            .colour_index = k_field_skin_colour,
            .alpha = 1.0f,
            .horizontal_mode = 3,
            .vertical_mode = 3,
        });
}

// [construction and focus]

gui_edit_text::gui_edit_text(int32_t id, gui_text_provider* provider, int32_t font, gui_widget* parent,
    bool commit_on_change, int32_t mode, int32_t preferred_width, int32_t inset, std::string skin_image,
    UTL_postcard enter_postcard)
    : gui_widget(id, parent, 0)
    , m_provider(provider)
    , m_skin_image(std::move(skin_image))
    , m_enter_postcard(enter_postcard)
    , m_mode(mode)
    , m_font(font)
    , m_preferred_width(preferred_width)
    , m_commit_on_change(commit_on_change)
    , m_inset(inset)
{
    // Set before the early return, so a field without a provider handles the same keys. Such a
    // field keeps its text to itself: commit and reload do nothing for it.
    set_key_mask(k_field_key_mask);
    if (!m_provider)
        return;
    std::string text;
    m_provider->get_text(id, text);
    // Virtual host calls made by the engine during this constructor reach the versions of
    // gui_edit_text, even when a gui_search_box is being built.
    if (!text.empty())
        replace_range(0, 0, text.data(), text.data() + text.size());
    m_provider->add_change_listener(id, UTL_postcard(this, 0, 0));
}

// Methods that call out hold a copy of this shared flag and test it before they touch a member
// again, since the code they call may delete the field.
gui_edit_text::~gui_edit_text() { *m_alive = false; }

// Not a pure query in spite of const: asking an editable field outside the focus path replaces its
// buffer with the provider's text. A field with no provider, or one the provider refuses to edit,
// takes no focus.
bool gui_edit_text::accepts_focus() const
{
    if (!m_provider || !m_provider->can_edit(id()))
        return false;
    // Entering the focus shows the provider's text; the focused field's own edit is the user's and stays (focus
    // navigation asks every field, the focused one too).
    if (!is_on_focus_path())
        const_cast<gui_edit_text*>(this)->reload();
    return true;
}

// With commit on change each edit is already stored by handle_key, so only the other fields have
// something to store here.
void gui_edit_text::focus_lost()
{
    if (!m_commit_on_change)
        (void)commit();
}

void gui_edit_text::reload()
{
    if (!m_provider)
        return;
    std::string text;
    m_provider->get_text(id(), text);
    // Equal text ends the call early, which leaves the caret and the selection where they are.
    // handle_key reloads after each key and depends on this.
    if (text == m_buffer)
        return;
    replace_range(0, field_length(m_buffer), text.data(), text.data() + text.size());
}

// The result says whether the field still exists, not whether the provider accepted the text.
// After false no member may be used.
bool gui_edit_text::commit()
{
    if (!m_provider)
        return true;
    const std::shared_ptr<bool> alive = m_alive;
    // A copy: the provider may reach back into the field.
    const std::string text = m_buffer;
    (void)m_provider->set_text(id(), text);
    return *alive;
}

// Both sizes are marked stale because a new width can change how the text wraps and so its height.
void gui_edit_text::set_preferred_width(int32_t width)
{
    m_preferred_width = width;
    invalidate(gui_width_stale | gui_height_stale);
}

// A field that holds a credential gives out a fixed word in place of its text. Code that writes
// the content into messages should take it from here, as describe_widget does, and not from the
// buffer.
std::string gui_edit_text::text_for_messages() const
{
    return m_holds_credential ? std::string(CLI_hidden_word) : m_buffer;
}

std::string gui_edit_text::describe_widget() const
{
    const std::string shown = text_for_messages();
    if (m_debug_label.empty())
        return shown;
    return m_debug_label + ": " + shown;
}

// Whatever the message, this sets the selection again, which lets the engine clamp it to the
// present text, and renews the layout. It does not fetch the provider's text; draw and
// accepts_focus do that.
void gui_edit_text::receive(int32_t message, intptr_t param)
{
    (void)message;
    (void)param;
    int32_t start = 0;
    int32_t end = 0;
    get_selection(start, end);
    set_selection(start, end);
    rewrap();
}

// [keys]

bool gui_edit_text::handle_key(int32_t character, int32_t key, uint32_t flags)
{
    // Taken before the key is applied, because Enter and Escape call code that may delete the
    // field.
    const std::shared_ptr<bool> alive = m_alive;
    const key_result result = apply_key(character, key, flags);
    if (result == key_result::not_handled)
        return false;
    // The order of the tests matters: the flag is read before any member, and commit returns false
    // if the provider deleted the field, so reload is not reached then. Reloading shows the value
    // as the provider keeps it, for example after it has limited a number.
    if (result == key_result::edited && *alive && m_commit_on_change && commit())
        reload();
    return true;
}

// The result steers handle_key: edited leads to a commit in fields that commit on change, even for
// a key that only moved the caret, handled ends the matter, and not_handled, returned for Tab
// alone, passes the key on.
gui_edit_text::key_result gui_edit_text::apply_key(int32_t character, int32_t key, uint32_t flags)
{
    if ((flags & gui_key_up) != 0)
        return key_result::handled;
    const bool extend = (flags & gui_key_shift) != 0;
    const bool control = (flags & gui_key_control) != 0;
    const std::shared_ptr<bool> alive = m_alive;
    int32_t start = 0;
    int32_t end = 0;
    get_selection(start, end);

    // Tab stores the text and is then left to the caller, which can move the focus. The result is
    // a constant, so nothing is read from a field the commit may have deleted.
    if (key == gui_vk_tab) {
        if (!m_commit_on_change)
            (void)commit();
        return key_result::not_handled;
    }
    if (control) {
        switch (key) {
        case 'X':
            if (start == end)
                break; // typed like any other key
            // The copy has to come first: Backspace then removes the selection that was copied.
            copy_selection(start, end);
            key_press(OGLE_key_backspace, false);
            return key_result::edited;
        case 'C':
            if (start != end)
                copy_selection(start, end);
            return key_result::edited;
        case 'V':
            paste(start, end);
            return key_result::edited;
        case 'A':
            select_all_text();
            return key_result::edited;
        default:
            break; // as the same key without Control
        }
    }
    switch (key) {
    case gui_vk_backspace:
        key_press(OGLE_key_backspace, extend);
        return key_result::edited;
    case gui_vk_enter:
    case gui_vk_enter_alt: {
        // Enter in a field without the focus only takes it. In a focused single-line field the
        // focus is given up first, so that focus_lost can store the text before the receiver of
        // the postcard looks at it. No mode inserts a line break here.
        if (!has_focus()) {
            (void)gui_take_focus(this);
            return *alive ? key_result::edited : key_result::handled;
        }
        if (m_mode == gui_edit_single_line) {
            gui_resign_focus(this);
            if (!*alive)
                return key_result::handled;
        }
        // Sent from a copy: whoever receives it may delete the field and its postcard with it.
        UTL_postcard postcard = m_enter_postcard;
        postcard.send();
        return *alive ? key_result::edited : key_result::handled;
    }
    case gui_vk_escape:
        // The provider's text has to be back in the buffer before the focus goes: focus_lost may
        // commit, and in the opposite order it would store the edit that Escape is meant to drop.
        reload();
        gui_resign_focus(this);
        return *alive ? key_result::edited : key_result::handled;
    case gui_vk_end:
        key_press(OGLE_key_end, extend);
        return key_result::edited;
    case gui_vk_home:
        key_press(OGLE_key_home, extend);
        return key_result::edited;
    case gui_vk_left:
        key_press(OGLE_key_left, extend);
        return key_result::edited;
    case gui_vk_right:
        key_press(OGLE_key_right, extend);
        return key_result::edited;
    case gui_vk_delete:
        key_press(OGLE_key_delete, extend);
        return key_result::edited;
    default:
        break;
    }
    // Control characters (the arrows' 28 to 31 among them, and DEL, which the engine would take for Delete) do
    // nothing.
    if (character < 32 || character == 127)
        return key_result::handled;
    type_character(character, extend);
    return key_result::edited;
}

// Offsets are bytes, start being the lower one. Both are clamped to the buffer, and an empty range
// leaves the clipboard as it was.
void gui_edit_text::copy_selection(int32_t start, int32_t end)
{
    const int32_t length = field_length(m_buffer);
    start = std::clamp(start, 0, length);
    end = std::clamp(end, start, length);
    if (end > start)
        gui_set_clipboard_text(m_buffer.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

void gui_edit_text::paste(int32_t start, int32_t end)
{
    std::string text;
    if (!gui_get_clipboard_text(text))
        return;
    // Whatever another program put there, only whole characters go in.
    text = gui_valid_utf8(text);
    // Only a single-line field joins the lines. The others keep their line breaks, which the
    // control filter after this lets through.
    if (m_mode == gui_edit_single_line)
        field_join_lines(text);
    field_drop_control_bytes(text);
    // Nothing usable was pasted, so the selected text is left in place and not deleted.
    if (text.empty())
        return;
    replace_range(start, end, text.data(), text.data() + text.size());
    // Added in 64 bits so that a huge paste cannot overflow. Pasting 3 bytes over a selection from
    // 2 to 6 puts the caret at 5, after the new text.
    const int64_t caret = static_cast<int64_t>(std::max(start, 0)) + static_cast<int64_t>(text.size());
    const auto at = static_cast<int32_t>(std::min<int64_t>(caret, std::numeric_limits<int32_t>::max()));
    set_selection(at, at);
    scroll_to_caret();
}

void gui_edit_text::type_character(int32_t character, bool extend)
{
    // Code points that have no UTF-8 form (surrogates, beyond U+10FFFF) are not typed.
    if (character < 0 || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
        return;
    std::string bytes;
    utf8_append_code_point(bytes, static_cast<uint32_t>(character));
    // The length is in bytes, not characters: U+00E9 is typed as the two bytes C3 A9.
    type_text(static_cast<int32_t>(bytes.size()), bytes.data(), extend);
}

// Includes the whole buffer, with the caret end at its last byte offset. The search box uses it
// too when it is entered.
void gui_edit_text::select_all_text() { set_selection(0, field_length(m_buffer)); }

// [mouse and measuring]

gui_mouse_response gui_edit_text::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    (void)button;
    // A double click selects the whole text and not one word; the engine clamps the oversized
    // pair. With Shift a single click extends the selection instead of placing the caret.
    if (click_count == 2)
        set_selection(-k_field_select_all, k_field_select_all);
    else
        click(x, y, gui_shift_key_down());
    (void)gui_take_focus(this);
    return gui_mouse_response::yes();
}

gui_mouse_response gui_edit_text::mouse_drag(float x, float y, int32_t button)
{
    (void)button;
    drag(x, y);
    return gui_mouse_response::yes();
}

gui_mouse_response gui_edit_text::get_cursor(float x, float y, int32_t& cursor)
{
    if (!bounds().contains(x, y))
        return gui_mouse_response::no();
    // The text cursor appears only over a focused field, so an unfocused one looks like any other
    // control until it is clicked.
    cursor = has_focus() ? gui_cursor_text : gui_cursor_default;
    return gui_mouse_response::yes();
}

// A single-line field is made wide enough for its placeholder: preferred width 10, a placeholder
// of 41.2 and inset 3 give 42 + 6 = 48.
void gui_edit_text::measure_width(int32_t& out)
{
    int32_t width = m_preferred_width;
    if (m_mode == gui_edit_single_line && !m_placeholder.empty())
        width = std::max(width, static_cast<int32_t>(std::ceil(gui_measure_font_text(m_font, m_placeholder))));
    out = width + 2 * m_inset;
}

void gui_edit_text::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    int32_t image_width = 0;
    int32_t image_height = 0;
    if (!m_skin_image.empty())
        gui_skin_image_size(m_skin_image, image_width, image_height);
    // Half the image, because the skin holds two states one above the other.
    const int32_t cell_height = image_height / 2;
    const int32_t content = m_content_height + 2 * m_inset;
    // A single-line field takes its height from the skin, a wrapped one grows with its text, and a
    // grown one also fills its parent. An image 44 high gives 22; wrapped text of 50 with inset 3
    // raises that to 56.
    int32_t height = cell_height;
    if (m_mode == gui_edit_wrapped)
        height = std::max(content, cell_height);
    else if (m_mode == gui_edit_grown)
        height = std::max(content, parent() ? parent()->bounds().height() : 0);
    // One line of the font is the least height, which also covers a field without a skin.
    const auto line = static_cast<int32_t>(std::ceil(gui_font_id_metrics(m_font).line_height));
    out = std::max(height, line);
}

// [host operations]

void gui_edit_text::get_view_rect(OGLE_rect& rect)
{
    gui_rect visible;
    if (!get_visible_rect(visible)) {
        rect = {};
        return;
    }
    // The inset is taken from the visible part, not from the full bounds, so a field that is
    // partly scrolled out reports only what can be seen.
    rect = { static_cast<float>(visible.left + m_inset), static_cast<float>(visible.bottom + m_inset),
        static_cast<float>(visible.right - m_inset), static_cast<float>(visible.top - m_inset) };
}

void gui_edit_text::get_layout_rect(OGLE_rect& rect)
{
    const gui_rect& box = bounds();
    // The layout decides where lines break. Single-line text gets a width it will not reach,
    // wrapped text breaks at the visible width, and a grown field uses its full bounds, so
    // scrolling does not reflow it.
    switch (m_mode) {
    case gui_edit_single_line: {
        const gui_font_metrics metrics = gui_font_id_metrics(m_font);
        rect.left = static_cast<float>(box.left + m_inset - m_horizontal_scroll);
        rect.bottom = static_cast<float>(box.bottom + m_inset);
        rect.right = static_cast<float>(box.left + k_field_single_line_width);
        // The top is chosen so that one ascent below it lies the centred baseline: in a box from 0
        // to 24 with ascent 10 at scale 1 the baseline is 7 and the top 17.
        rect.top = field_center_baseline(metrics, static_cast<float>(box.bottom), static_cast<float>(box.top))
            + metrics.ascent;
        return;
    }
    case gui_edit_wrapped:
        get_view_rect(rect);
        return;
    default:
        rect = { static_cast<float>(box.left + m_inset), static_cast<float>(box.bottom + m_inset),
            static_cast<float>(box.right - m_inset), static_cast<float>(box.top - m_inset) };
        return;
    }
}

void gui_edit_text::set_content_height(float height)
{
    const auto value = static_cast<int32_t>(std::floor(height));
    // Only a real change invalidates the height. Otherwise each layout of the same text would ask
    // for another measuring pass.
    if (value == m_content_height)
        return;
    m_content_height = value;
    invalidate(gui_height_stale);
}

void gui_edit_text::host_scroll_to(float x, float y)
{
    if (m_mode == gui_edit_single_line) {
        // Kept in whole units; get_layout_rect subtracts it from the left edge.
        m_horizontal_scroll = static_cast<int32_t>(x);
        return;
    }
    if (m_mode == gui_edit_grown && parent()) {
        OGLE_rect layout;
        OGLE_rect view;
        get_layout_rect(layout);
        get_view_rect(view);
        // A grown field has no scroll of its own and moves its parent. The vertical offset is
        // turned round, from the top to the bottom: with a layout of 300, a view of 100 and y = 50
        // the parent gets 150.
        parent()->scroll_to(x, (layout.top - layout.bottom) - (view.top - view.bottom) - y);
    }
}

// Lends the buffer itself, so a change to the text makes both pointers invalid.
void gui_edit_text::host_get_text(const char*& begin, const char*& end)
{
    begin = m_buffer.data();
    end = begin + m_buffer.size();
}

// Byte offsets outside the text are clamped, and a reversed pair turns into an insertion at start.
// A null new range deletes. The method changes only the buffer; selection and layout belong to the
// engine.
void gui_edit_text::replace_text(int32_t start, int32_t end, const char* new_begin, const char* new_end)
{
    const int32_t length = field_length(m_buffer);
    start = std::clamp(start, 0, length);
    end = std::clamp(end, start, length);
    const size_t count = new_begin && new_end > new_begin ? static_cast<size_t>(new_end - new_begin) : 0;
    m_buffer.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), new_begin ? new_begin : "", count);
}

float gui_edit_text::line_height() { return gui_font_id_metrics(m_font).line_height; }

float gui_edit_text::measure_text(const char* begin, const char* end)
{
    if (!begin || end <= begin)
        return 0.0f;
    return gui_measure_font_text(m_font, std::string_view(begin, static_cast<size_t>(end - begin)));
}

// Returns a count of bytes, 0 for an empty range. The cast cannot overflow, because the count is
// limited first.
int32_t gui_edit_text::fit_chars(const char* begin, const char* end, float width)
{
    if (!begin || end <= begin)
        return 0;
    const size_t fitted = gui_fit_font_text(m_font, std::string_view(begin, static_cast<size_t>(end - begin)), width);
    return static_cast<int32_t>(std::min<size_t>(fitted, std::numeric_limits<int32_t>::max()));
}

int32_t gui_edit_text::fit_chars_from_end(const char* begin, const char* end, float width)
{
    if (!begin || end <= begin)
        return 0;
    const size_t fitted
        = gui_fit_font_text_from_end(m_font, std::string_view(begin, static_cast<size_t>(end - begin)), width);
    return static_cast<int32_t>(std::min<size_t>(fitted, std::numeric_limits<int32_t>::max()));
}

void gui_edit_text::draw_text(const char* begin, const char* end, float x, float y)
{
    // m_draw_context is set only while draw lets the engine paint, so calls outside it end here.
    if (!m_draw_context || !begin || end <= begin)
        return;
    // The line's break shows nothing.
    while (end > begin && (end[-1] == '\n' || end[-1] == '\r'))
        --end;
    if (end == begin)
        return;
    const gui_font_metrics metrics = gui_font_id_metrics(m_font);
    // y is the top of the line's band; the baseline lies the descent and half the leading above its bottom.
    const float bottom = y - metrics.line_height;
    // With line height 18, ascent 11 and descent 3 the leading is 4, so the baseline lies floor(3
    // + 2) = 5 above the bottom; for y = 100 that is 82 + 5 = 87.
    const float baseline
        = bottom + std::floor(metrics.descent + (metrics.line_height - metrics.ascent - metrics.descent) / 2.0f);
    gui_draw_font_text(*m_draw_context,
        gui_font_text_draw {
            .font = m_font,
            .colour = m_drawing_focused ? m_focused_text_colour : m_unfocused_text_colour,
            .text = std::string_view(begin, static_cast<size_t>(end - begin)),
            .x = x,
            .baseline = baseline,
            .width_limit = k_field_no_wrap,
            .alignment = 0,
            .alpha = 1.0f,
        });
}

// A single-line field without the focus shows neither selection nor caret. A rectangle with width
// is a selection, and one without width is the caret.
void gui_edit_text::draw_selection(const OGLE_rect& rect)
{
    if (!m_draw_context || (!m_drawing_focused && m_mode == gui_edit_single_line))
        return;
    if (rect.right > rect.left) {
        fill_rect(*m_draw_context, rect, m_selection_colour);
        return;
    }
    // The caret blinks at 1 Hz: shown while the integer part of twice the time is odd.
    const double halves = std::floor(gui_now() * 2.0);
    if (std::fmod(halves, 2.0) == 0.0)
        return;
    fill_rect(*m_draw_context, { rect.left, rect.bottom, rect.left + 1.0f, rect.top }, m_caret_colour);
}

// Draws the rectangle as two triangles over the plain white texture, so that the palette colour
// comes out unchanged.
void gui_edit_text::fill_rect(OGL_draw_context& context, const OGLE_rect& rect, int32_t colour)
{
    context.set_draw_mode(0);
    context.bind_texture(tman_class::global().white());
    context.set_palette_color(colour, 1.0f);
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    const int32_t base = context.begin_indexed_vertices(gfx_primitive_triangles, 4, 6, &vertices, &indices);
    // Four floats per corner: x, y and the texture position. The corners run bottom left, top
    // left, bottom right, top right, and the index order below relies on this.
    const float quad[16] = {
        rect.left, rect.bottom, 0.0f, 0.0f, //
        rect.left, rect.top, 0.0f, 1.0f, //
        rect.right, rect.bottom, 1.0f, 0.0f, //
        rect.right, rect.top, 1.0f, 1.0f, //
    };
    std::copy(std::begin(quad), std::end(quad), vertices);
    const uint32_t order[6] = { 0, 1, 2, 2, 1, 3 };
    // The indices are offset by base because the batch may already hold vertices of earlier
    // shapes.
    for (uint32_t index : order)
        *indices++ = static_cast<uint32_t>(base) + index;
    context.end_indexed_vertices(0, 0);
}

// Leading blanks are passed before the word, so from the blank in "ab cd" it goes to the end of
// "cd".
const char* gui_edit_text::next_word_end(const char* p, const char* end)
{
    while (p < end && field_is_space(*p))
        ++p;
    while (p < end && !field_is_space(*p))
        ++p;
    return p;
}

const char* gui_edit_text::next_char(const char* p)
{
    const char* begin = m_buffer.data();
    const char* end = begin + m_buffer.size();
    if (p < begin || p >= end)
        return p < begin ? begin : end;
    // A pointer inside a character is first taken back to its lead byte, so the step ends at the
    // start of the following character, wherever it began.
    while (p > begin && field_is_continuation(*p))
        --p;
    ++p;
    while (p < end && field_is_continuation(*p))
        ++p;
    return p;
}

// At the end it returns offset + 1, which lies outside the text and so marks that nothing follows.
// A negative offset leads to 0.
int32_t gui_edit_text::next_char_index(int32_t offset)
{
    const int32_t length = field_length(m_buffer);
    if (offset >= length)
        return offset + 1;
    if (offset < 0)
        return 0;
    const char* begin = m_buffer.data();
    return static_cast<int32_t>(next_char(begin + offset) - begin);
}

// Returns -1 when there is nothing before the offset. An offset past the end counts from the end;
// continuation bytes are skipped back to the lead byte.
int32_t gui_edit_text::prev_char_index(int32_t offset)
{
    if (offset <= 0)
        return -1;
    int32_t at = std::min(offset, field_length(m_buffer)) - 1;
    while (at > 0 && field_is_continuation(m_buffer[static_cast<size_t>(at)]))
        --at;
    return at;
}

// [drawing]

void gui_edit_text::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    rewrap();
    // Wrapped text depends on the width, so a new width is noted and the text laid out once more.
    // The stored width keeps this from happening on each frame.
    if (m_mode == gui_edit_wrapped && bounds.width() != m_laid_out_width) {
        m_laid_out_width = bounds.width();
        rewrap();
    }
    const bool focused = has_focus();
    // An unfocused field always shows the provider's current text.
    if (!focused)
        reload();
    draw_background(context, bounds, focused);

    const gui_font_metrics metrics = gui_font_id_metrics(m_font);
    const int32_t text_width = bounds.width() - 2 * m_inset;
    // The clip is at least one text box plus the inset high, so that a low field does not cut its
    // letters: height 20 and inset 3 leave 14, but a text box of 15 raises it to 18. It starts at
    // the lower bound without the inset, which leaves room for descenders.
    const auto text_height = static_cast<int32_t>(std::ceil(std::max(static_cast<float>(bounds.height() - 2 * m_inset),
        field_text_box_height(metrics) + static_cast<float>(m_inset))));
    if (text_width > 0 && text_height > 0) {
        OGL_clip_scope clip(context, static_cast<float>(bounds.left + m_inset), static_cast<float>(bounds.bottom),
            static_cast<float>(text_width), static_cast<float>(text_height));
        // The host callbacks draw through these two members. The context is cleared right after,
        // so that later measuring or layout calls cannot paint through an old pointer.
        m_draw_context = &context;
        m_drawing_focused = focused;
        OGLE::draw(focused);
        m_draw_context = nullptr;
    }

    // Tested after the reload above, so it looks at the provider's current text. The placeholder
    // goes as soon as the field has the focus, before anything is typed.
    if (!m_placeholder.empty() && m_buffer.empty() && !focused) {
        OGLE_rect layout;
        get_layout_rect(layout);
        const std::string shown = gui_shorten_with_ellipsis(m_placeholder, m_font, static_cast<float>(bounds.width()));
        gui_draw_font_text(context,
            gui_font_text_draw {
                .font = m_font,
                .colour = m_placeholder_colour,
                .text = shown,
                .x = layout.left,
                .baseline = field_center_baseline(metrics, layout.bottom, layout.top) + 1.0f,
                .width_limit = 0.0f,
                .alignment = 0,
                .alpha = 1.0f,
            });
    }
    // Extras come after the text and so lie on top of it; the focus ring is last and covers both.
    draw_extras(context, bounds, focused);
    gui_draw_focus_image(context, this, focus_image());
}

void gui_edit_text::draw_background(OGL_draw_context& context, const gui_rect& bounds, bool focused)
{
    (void)focused;
    if (m_skin_image.empty())
        return;
    // Asked on each draw, so the skin follows the provider as soon as editing is allowed or
    // refused. A field without a provider looks disabled.
    const bool editable = m_provider && m_provider->can_edit(id());
    const std::string image = editable ? m_skin_image : field_disabled_skin(m_skin_image);
    gui_draw_skin_image(context,
        gui_skin_draw {
            .image = image,
            .rect = bounds,
            .column = 0,
            .row = 0,
            .columns = 1,
            .rows = 2,
            .colour_index = k_field_skin_colour,
            .alpha = 1.0f,
            .horizontal_mode = 3,
            .vertical_mode = 3,
        });
}

// A hook for subclasses, empty here. It runs after the text and its clip, so what it draws may lie
// anywhere in the field.
void gui_edit_text::draw_extras(OGL_draw_context& context, const gui_rect& bounds, bool focused)
{
    (void)context;
    (void)bounds;
    (void)focused;
}

// ---- gui_search_box ----

gui_search_box::gui_search_box(int32_t id, gui_text_provider* provider, int32_t font, gui_widget* parent, int32_t live,
    UTL_postcard enter_postcard, UTL_postcard cleared_postcard)
    : gui_edit_text(id, provider, font, parent, live == 1, gui_edit_single_line, 10, 3, "fill_box_text.png",
        std::move(enter_postcard))
    , m_cleared_postcard(std::move(cleared_postcard))
{
    // The base class widens the box to hold this text, so a longer translation makes a wider box.
    set_placeholder(translate_string("Search"));
    set_caret_colour(24);
    set_focused_text_colour(22);
    set_unfocused_text_colour(24);
    set_selection_colour(23);
    set_focus_image("focus_res_search_box.png");
}

bool gui_search_box::accepts_focus() const
{
    // Read before the base method is called. The base method may reload the text, and the
    // selection must cover the new text, so it is made afterwards. A box that already has the
    // focus keeps its selection.
    const bool entering = !has_focus();
    if (!gui_edit_text::accepts_focus())
        return false;
    // A box entered by any means starts with its whole text selected, as Ctrl+A selects it.
    if (entering && (key_mask() & gui_keys_letters) != 0)
        const_cast<gui_search_box*>(this)->select_all_text();
    return true;
}

// Serves both the drawing and the hit test, so the two cannot drift apart. For a box ending at x =
// 200, from y 0 to 24, with line height 18 the zone is 174 to 192 by 3 to 21.
gui_rect gui_search_box::icon_zone() const
{
    const gui_rect& box = bounds();
    const float half_line = gui_font_id_metrics(font()).line_height / 2.0f;
    const float middle = static_cast<float>(box.bottom + box.top) / 2.0f;
    return { box.right - k_search_icon_left, static_cast<int32_t>(middle - half_line), box.right - k_search_icon_right,
        static_cast<int32_t>(middle + half_line) };
}

bool gui_search_box::in_icon_zone(float x, float y) const { return icon_zone().contains(x, y); }

// A press on the clear icon is only noted. It does not reach the engine, so caret, selection and
// focus stay as they are until the release.
gui_mouse_response gui_search_box::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    if (shows_clear_icon() && in_icon_zone(x, y)) {
        m_cancel_pressed = true;
        return gui_mouse_response::yes();
    }
    return gui_edit_text::mouse_down(x, y, button, click_count);
}

// Clears the search only if both the press and the release were on the icon; sliding off before
// letting go cancels it. The press mark is dropped first, on every path.
void gui_search_box::click_up(float x, float y, int32_t button)
{
    (void)button;
    const bool pressed = m_cancel_pressed;
    m_cancel_pressed = false;
    if (!pressed || !in_icon_zone(x, y))
        return;
    const std::shared_ptr<bool> alive = alive_token();
    // The focus goes before the text is cleared: focus_lost may store the old buffer, which would
    // undo the clearing if it came second. Without the focus the box also takes up the provider's
    // empty text on the next draw.
    if (has_focus()) {
        gui_resign_focus(this);
        if (!*alive)
            return;
    }
    if (gui_text_provider* source = provider()) {
        (void)source->set_text(id(), std::string());
        if (!*alive)
            return;
    }
    // Sent from a copy: the receiver may delete the box.
    UTL_postcard postcard = m_cleared_postcard;
    postcard.send();
}

void gui_search_box::click_cancel(int32_t button)
{
    (void)button;
    // The press was taken away, so a later release must not count as a click on the icon.
    m_cancel_pressed = false;
}

// Accepts only a gesture aimed at this very box; a null detector is refused.
bool gui_search_box::accepts_gesture(gui_gesture* detector) { return detector && detector->target() == this; }

void gui_search_box::measure_width(int32_t& out)
{
    gui_edit_text::measure_width(out);
    int32_t width = 0;
    int32_t height = 0;
    gui_skin_image_size(k_search_skin, width, height);
    // The skin image sets a least width; a wide placeholder can still go beyond it.
    out = std::max(out, width);
}

void gui_search_box::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(k_search_skin, image_width, image_height);
    const auto text_box = static_cast<int32_t>(field_text_box_height(gui_font_id_metrics(font())));
    // Replaces the base rule: one text box or half of the two-state image, whichever is higher. An
    // image 44 high and a text box of 15 give 22.
    out = std::max(text_box, image_height / 2);
}

// Row 0 of the skin is the focused state and row 1 the other. Unlike the base field it does not
// ask the provider whether editing is allowed.
void gui_search_box::draw_background(OGL_draw_context& context, const gui_rect& bounds, bool focused)
{
    gui_draw_skin_image(context,
        gui_skin_draw {
            .image = k_search_skin,
            .rect = bounds,
            .column = 0,
            .row = focused ? 0 : 1,
            .columns = 1,
            .rows = 2,
            .colour_index = k_field_skin_colour,
            .alpha = 1.0f,
            .horizontal_mode = 3,
            .vertical_mode = 4,
        });
}

void gui_search_box::draw_extras(OGL_draw_context& context, const gui_rect& bounds, bool focused)
{
    (void)bounds;
    // The cancel icon shows while the box has the focus or holds text, the magnifying glass
    // otherwise.
    const bool clear = focused || !buffer().empty();
    gui_draw_skin_image(context,
        gui_skin_draw {
            .image = clear ? "icon_cancel.png" : "icon_magnifying_glass.png",
            .rect = icon_zone(),
            .column = 0,
            .row = clear && !m_cancel_pressed ? 1 : 0,
            .columns = 1,
            .rows = clear ? 2 : 1,
            .colour_index = k_field_skin_colour,
            .alpha = 1.0f,
            .horizontal_mode = 4,
            .vertical_mode = 4,
            .aspect_mode = 1,
        });
}

void gui_search_box::get_view_rect(OGLE_rect& rect)
{
    gui_rect visible;
    if (!get_visible_rect(visible)) {
        rect = {};
        return;
    }
    // Sideways the view follows the visible part, and in height it is one line centred on the full
    // box. A box visible from 0 to 200 shows text from 12 to 170, which keeps it clear of the
    // icon.
    const gui_rect& box = bounds();
    const float half_line = line_height() / 2.0f;
    const float middle = static_cast<float>(box.bottom + box.top) / 2.0f;
    rect = { static_cast<float>(visible.left + k_search_text_left), middle - half_line,
        static_cast<float>(visible.right - k_search_view_right), middle + half_line };
}

// Uses the same vertical band as the view, so the line does not scroll up or down. The left edge
// moves with the horizontal scroll, and the far right edge keeps the text from wrapping.
void gui_search_box::get_layout_rect(OGLE_rect& rect)
{
    const gui_rect& box = bounds();
    const float half_line = line_height() / 2.0f;
    const float middle = static_cast<float>(box.bottom + box.top) / 2.0f;
    rect = { static_cast<float>(box.left - horizontal_scroll() + k_search_text_left), middle - half_line,
        static_cast<float>(box.left + k_field_single_line_width), middle + half_line };
}
