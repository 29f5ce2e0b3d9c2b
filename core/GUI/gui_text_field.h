#pragma once
// gui_edit_text: the toolkit's editable text field. Its text belongs to the controller: the field reads and writes
// it through a gui_text_provider by its widget id and keeps an edit buffer of its own only while the user edits
// (while it is unfocused the buffer follows the provider every frame). Caret, selection, line breaking, cursor
// movement, insertion and deletion are the 2D layer's text-editing engine (OGLE); the field is its host: it tells
// the engine where the text lives, how it measures and draws in the field's font, and how the view scrolls, and it
// forwards the mouse and the keys (the key table is in gui_edit_text::handle_key).
//
// Text a user types or pastes is kept as valid UTF-8 whatever arrives: bytes that do not form a character become
// U+FFFD before they reach the buffer, so the font layer and the provider never see them.
//
// gui_search_box is the one-line variant with a magnifier that turns into a clear button once there is text.
//
// Main thread only. The field does not own its provider; it owns its strings, its postcards and the engine.

#include "core/GUI/gui_providers.h"
#include "core/GUI/gui_widget.h"
#include "core/OGL/OGLE_text_edit.h"
#include "core/thread/UTL_broadcaster.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class OGL_draw_context;

// The engine's host operations under names of their own where OGLE's collide with the widget's (scroll_to and
// get_text exist in both with other meanings): a class that derives from gui_widget and OGLE at once would
// otherwise override both with one function.
class gui_edit_text_host : public OGLE {
protected:
    virtual void host_scroll_to(float x, float y) = 0;
    virtual void host_get_text(const char*& begin, const char*& end) = 0;

private:
    void scroll_to(float x, float y) final { host_scroll_to(x, y); }
    void get_text(const char*& begin, const char*& end) final { host_get_text(begin, end); }
};

// How a field lays its text out.
enum gui_edit_text_mode : int32_t {
    gui_edit_single_line = 0, // one line scrolled sideways
    gui_edit_wrapped = 1, // lines wrapped to the widget's width
    gui_edit_grown = 2, // lines wrapped and the widget grown to its content inside a scroll area
};

class gui_edit_text : public gui_widget, public gui_edit_text_host, public UTL_listener {
public:
    // Reads the provider's text for the id into the buffer and registers for the id's change notices. The font is
    // a font id of the skin's font table; the skin image a strip of two cells (normal in cell 0) whose
    // "<base>-disabled.<ext>" variant shows while the provider refuses editing. Key-class mask 8191.
    gui_edit_text(int32_t id, gui_text_provider* provider, int32_t font, gui_widget* parent, bool commit_on_change,
        int32_t mode, int32_t preferred_width, int32_t inset, std::string skin_image, UTL_postcard enter_postcard);
    ~gui_edit_text() override;

    using gui_widget::draw;
    using gui_widget::scroll_to;

    // ---- gui_commander ----
    // When the provider lets the id be edited; a field that is not focused yet reloads its buffer first.
    bool accepts_focus() const override;
    // The key table: answers false only for Tab (after committing), so that focus navigation goes on.
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;
    // Commits the buffer unless every edit is committed at once.
    void focus_lost() override;

    // ---- gui_widget ----
    std::string get_text() const override { return m_buffer; }
    // CLI_hidden_word for a field that holds a credential, whatever it holds (empty, half an address, a password
    // alone): the output filter would know such a text only as far as it reads as an address or a registered
    // secret, and the field commits its text (and the secret is registered) only once the edit is done.
    std::string text_for_messages() const override;
    // text_for_messages, after "<debug label>: " when there is a label.
    std::string describe_widget() const override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    // A double click selects everything; else the caret goes to the point (Shift held extends). Takes the focus.
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    // ---- Its own ----
    virtual void set_debug_label(std::string label) { m_debug_label = std::move(label); }
    // The skin image over the bounds (its disabled variant while the provider refuses editing).
    virtual void draw_background(OGL_draw_context& context, const gui_rect& bounds, bool focused);
    // After the text; nothing here.
    virtual void draw_extras(OGL_draw_context& context, const gui_rect& bounds, bool focused);

    // A change notice from the provider: the selection is clamped to the text again and the lines re-wrapped.
    void receive(int32_t message, intptr_t param) override;

    // The focus chain from the root reaches the field.
    bool has_focus() const { return is_on_focus_path(); }
    // The scripted tests' name of the field: the debug label, else the placeholder.
    const std::string& script_label() const { return m_debug_label.empty() ? m_placeholder : m_debug_label; }

    // The field's text is a credential (a password, or an address that may carry one): whoever reports what is
    // typed into it (the scripted tests' "type") shows that text hidden, and so does every message that quotes the
    // field (text_for_messages). Set by the controller that builds it.
    bool holds_credential() const { return m_holds_credential; }
    void set_holds_credential(bool flag) { m_holds_credential = flag; }

    const std::string& buffer() const { return m_buffer; }
    const std::string& debug_label() const { return m_debug_label; }
    const std::string& skin_image() const { return m_skin_image; }
    const std::string& placeholder() const { return m_placeholder; }
    void set_placeholder(std::string text) { m_placeholder = std::move(text); }
    int32_t mode() const { return m_mode; }
    int32_t font() const { return m_font; }
    int32_t inset() const { return m_inset; }
    int32_t preferred_width() const { return m_preferred_width; }
    void set_preferred_width(int32_t width);
    bool commit_on_change() const { return m_commit_on_change; }
    int32_t content_height() const { return m_content_height; }
    int32_t horizontal_scroll() const { return m_horizontal_scroll; }

    // Palette indices.
    int32_t caret_colour() const { return m_caret_colour; }
    void set_caret_colour(int32_t colour) { m_caret_colour = colour; }
    int32_t focused_text_colour() const { return m_focused_text_colour; }
    void set_focused_text_colour(int32_t colour) { m_focused_text_colour = colour; }
    int32_t unfocused_text_colour() const { return m_unfocused_text_colour; }
    void set_unfocused_text_colour(int32_t colour) { m_unfocused_text_colour = colour; }
    int32_t selection_colour() const { return m_selection_colour; }
    void set_selection_colour(int32_t colour) { m_selection_colour = colour; }
    int32_t placeholder_colour() const { return m_placeholder_colour; }
    void set_placeholder_colour(int32_t colour) { m_placeholder_colour = colour; }

protected:
    // ---- The engine's host operations ----
    void get_view_rect(OGLE_rect& rect) override;
    void get_layout_rect(OGLE_rect& rect) override;
    void set_content_height(float height) override;
    void host_scroll_to(float x, float y) override;
    void host_get_text(const char*& begin, const char*& end) override;
    void replace_text(int32_t start, int32_t end, const char* new_begin, const char* new_end) override;
    float line_height() override;
    float measure_text(const char* begin, const char* end) override;
    int32_t fit_chars(const char* begin, const char* end, float width) override;
    int32_t fit_chars_from_end(const char* begin, const char* end, float width) override;
    void draw_text(const char* begin, const char* end, float x, float y) override;
    void draw_selection(const OGLE_rect& rect) override;
    const char* next_word_end(const char* p, const char* end) override;
    const char* next_char(const char* p) override;
    int32_t next_char_index(int32_t offset) override;
    int32_t prev_char_index(int32_t offset) override;

    // Where the selection and the caret reach the 2D layer: a solid rectangle in a palette colour over the white
    // texture.
    virtual void fill_rect(OGL_draw_context& context, const OGLE_rect& rect, int32_t colour);

    gui_text_provider* provider() const { return m_provider; }
    // The buffer from the provider (when it differs).
    void reload();
    // The buffer to the provider; false when the field was deleted meanwhile.
    bool commit();
    // The key table's Ctrl+A: the whole text shown, the user's edit included (a field that commits only when it
    // loses the focus has not given the edit to the provider yet).
    void select_all_text();
    int32_t inset_value() const { return m_inset; }
    // Cleared by the destructor: a caller out of the field (provider, postcard, focus change) checks it before it
    // touches the field again.
    std::shared_ptr<bool> alive_token() const { return m_alive; }

private:
    // Edits through the key table, after which a field that commits every edit writes and reads back.
    enum class key_result { not_handled, handled, edited };
    key_result apply_key(int32_t character, int32_t key, uint32_t flags);
    void copy_selection(int32_t start, int32_t end);
    void paste(int32_t start, int32_t end);
    void type_character(int32_t character, bool extend);

    gui_text_provider* m_provider = nullptr; // not owned
    std::string m_skin_image;
    std::string m_debug_label;
    std::string m_buffer;
    std::string m_placeholder;
    UTL_postcard m_enter_postcard;
    int32_t m_mode = gui_edit_single_line;
    int32_t m_font = 0;
    int32_t m_preferred_width = 0;
    int32_t m_content_height = 18;
    int32_t m_horizontal_scroll = 0;
    bool m_commit_on_change = false;
    bool m_holds_credential = false;
    int32_t m_laid_out_width = 0;
    int32_t m_inset = 0;
    int32_t m_caret_colour = 16;
    int32_t m_focused_text_colour = 75;
    int32_t m_unfocused_text_colour = 75;
    int32_t m_selection_colour = 56;
    int32_t m_placeholder_colour = 24;
    // Known to the host's drawing operations only while the engine draws.
    OGL_draw_context* m_draw_context = nullptr;
    bool m_drawing_focused = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// A one-line field with a magnifier that becomes a clear button while it is focused or holds text: a press and
// release on that icon empties the text, leaves the focus and sends the cleared postcard. Entering the focus
// selects the whole text (when the key mask takes letters).
class gui_search_box : public gui_edit_text {
public:
    // Commits every edit when live is 1; mode 0, preferred width 10, inset 3; placeholder "Search" translated.
    gui_search_box(int32_t id, gui_text_provider* provider, int32_t font, gui_widget* parent, int32_t live,
        UTL_postcard enter_postcard, UTL_postcard cleared_postcard);

    bool accepts_focus() const override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    // Only gestures that began on the box itself.
    bool accepts_gesture(gui_gesture* detector) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    void draw_background(OGL_draw_context& context, const gui_rect& bounds, bool focused) override;
    void draw_extras(OGL_draw_context& context, const gui_rect& bounds, bool focused) override;

    bool cancel_pressed() const { return m_cancel_pressed; }
    // The clear (or magnifier) icon: from right - 26 to right - 8, within the line band around the middle.
    gui_rect icon_zone() const;

protected:
    void get_view_rect(OGLE_rect& rect) override;
    void get_layout_rect(OGLE_rect& rect) override;

private:
    bool in_icon_zone(float x, float y) const;
    bool shows_clear_icon() const { return has_focus() || !buffer().empty(); }

    bool m_cancel_pressed = false;
    UTL_postcard m_cleared_postcard;
};

// ---- Helpers of the text fields ----

// The text shortened to the width in the font: when it is wider, its last character gives way to "...", then the
// characters before the "..." go one at a time while it is still too wide and longer than the "..." alone. Whole
// UTF-8 characters go, never part of one.
std::string gui_shorten_with_ellipsis(std::string_view text, int32_t font, float width);

// The focus image over the widget's bounds grown by 2 on every side (cell 0 of a 1 x 1 strip, three-slice both
// ways, white), while the widget has the focus and the name is not empty.
void gui_draw_focus_image(OGL_draw_context& context, const gui_widget* widget, std::string_view image);

// The text with every byte sequence that is not a UTF-8 character (a stray continuation byte, a bad lead byte, a
// sequence cut short, an overlong form, an encoded surrogate, a code point above U+10FFFF) replaced by U+FFFD,
// one replacement per maximal bad subsequence, and every NUL byte dropped.
std::string gui_valid_utf8(std::string_view text);
