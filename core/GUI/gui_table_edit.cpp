// The table's cell editor (the text-editing engine hosted in the edited cell, its keys and commit rules) and its
// pop-up lists: the items of a choice cell and the suggestions of a completing-text cell, drawn as the overlay.

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_table.h"
#include "core/GUI/gui_text_field.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/types/encoding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Stored in m_list_open_time once a choice is made. gui_now() minus this value is far below zero,
// so the release delay test in list_click_up fails until open_choice_list stamps a new time.
constexpr double k_never = 9e9;
// A release this long after the press that opened a choice list chooses even when the press was elsewhere.
constexpr double k_choice_release_delay = 0.4;
constexpr int32_t k_list_font_style = 6;
constexpr float k_no_wrap = 10000.0f;

// Truncates toward zero: 7.9 gives 7 and -0.5 gives 0. The value has to fit an int32_t, because
// the cast is undefined beyond that range.
int32_t to_int(float value) { return static_cast<int32_t>(value); }

// True for the second and later bytes of a UTF-8 character, which have the bit form 10xxxxxx: 0xA9
// passes, while the lead byte 0xC3 and plain ASCII do not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Offsets are int32_t byte counts, so a longer text is cut to the largest one instead of wrapping
// to a negative length.
int32_t byte_count(const std::string& text)
{
    return static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
}

float text_box_height(const gui_font_metrics& metrics)
{
    return std::ceil(metrics.ascent + metrics.descent) + std::ceil(metrics.descent);
}

// The kinds whose value is typed as text. tab_to_next_cell stops only at these, so a choice cell
// is passed over.
bool is_text_like(int32_t kind)
{
    return kind == pnl_cell_text || kind == pnl_cell_int || kind == pnl_cell_float || kind == pnl_cell_completing_text;
}

// Starts from 10, so even an empty list gets a width; with the 16 that show_list adds it becomes
// 26.
float widest(const std::vector<std::string>& items)
{
    float width = 10.0f;
    for (const std::string& item : items)
        width = std::max(width, gui_measure_styled_text(k_list_font_style, item));
    return width;
}

// Each edge is truncated on its own: a box from 10.6 to 20.4 is filled from 10 to 20.
void fill_box(OGL_draw_context& context, int32_t colour, float alpha, float left, float bottom, float right, float top)
{
    context.set_palette_color(colour, alpha);
    gui_fill_rect(context, gui_rect { to_int(left), to_int(bottom), to_int(right), to_int(top) });
}

} // namespace

// The engine's host for the edited cell: the buffer and geometry live in the table.
class pnl_table_editor : public gui_edit_text_host {
public:
    explicit pnl_table_editor(pnl_table& table)
        : m_table(table)
    {
    }

    // The edited column's own style if the table has one for it, otherwise the common cell style.
    // Measuring, fitting and drawing all ask here, so the caret lines up with the glyphs.
    int32_t text_style() const
    {
        const auto& styles = m_table.m_style.column_text_styles;
        const int32_t column = m_table.m_edit_column;
        if (column >= 0 && column < static_cast<int32_t>(styles.size()))
            return styles[static_cast<size_t>(column)];
        return m_table.m_style.cell_text_style;
    }

    // Yields an empty rectangle when the content is gone or the edited cell no longer exists,
    // since rows and columns may disappear while the editor is open.
    void get_view_rect(OGLE_rect& rect) override
    {
        const pnl_table_content* content = m_table.m_content;
        pnl_table_content* mutable_content = m_table.m_content;
        if (!content || m_table.m_edit_row < 0 || m_table.m_edit_row >= mutable_content->row_count()
            || m_table.m_edit_column < 0 || m_table.m_edit_column >= mutable_content->column_count()) {
            rect = {};
            return;
        }
        const gui_rect cell = m_table.cell_rect(m_table.m_edit_row, m_table.m_edit_column);
        const gui_font_metrics metrics = gui_text_style_metrics(text_style());
        const float height = text_box_height(metrics);
        // The middle is lowered by half the descent. For a cell from 100 to 120 with ascent 10 and
        // descent 3, the height is 16 and the middle 108.5, so the box runs from 100.5 to 116.5.
        // The ceil and floor below split an odd height without losing a unit.
        const float middle = static_cast<float>(cell.bottom + cell.top) / 2.0f - metrics.descent / 2.0f;
        rect.left = static_cast<float>(cell.left) + m_table.m_edit_text_x + 3.0f;
        rect.right = static_cast<float>(cell.right) - 4.0f;
        rect.bottom = middle - std::ceil(height / 2.0f);
        rect.top = middle + std::floor(height / 2.0f);
    }
    // The view moved left by the scroll and made k_no_wrap wide, so the text stays on one line and
    // scrolling shifts the layout, not the view.
    void get_layout_rect(OGLE_rect& rect) override
    {
        get_view_rect(rect);
        rect.left -= m_table.m_edit_scroll;
        rect.right = rect.left + k_no_wrap;
    }
    // Ignored on purpose: the length of the text does not change the height of a table cell.
    void set_content_height(float) override { }
    // Only the horizontal offset is kept, because the edited text is a single line.
    // get_layout_rect subtracts it.
    void host_scroll_to(float x, float) override { m_table.m_edit_scroll = x; }
    // The pointers lead into m_edit_text itself, so they are valid only until the buffer next
    // changes.
    void host_get_text(const char*& begin, const char*& end) override
    {
        begin = m_table.m_edit_text.data();
        end = begin + m_table.m_edit_text.size();
    }
    // Offsets are bytes. Both ends are clamped to the buffer, and an end below start becomes
    // start, which turns the call into a plain insertion. A null or empty new range just deletes.
    void replace_text(int32_t start, int32_t end, const char* new_begin, const char* new_end) override
    {
        std::string& buffer = m_table.m_edit_text;
        const int32_t length = byte_count(buffer);
        start = std::clamp(start, 0, length);
        end = std::clamp(end, start, length);
        const size_t count = new_begin && new_end > new_begin ? static_cast<size_t>(new_end - new_begin) : 0;
        buffer.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), new_begin ? new_begin : "", count);
    }
    float line_height() override
    {
        const gui_font_metrics metrics = gui_text_style_metrics(text_style());
        return metrics.line_height - metrics.descent;
    }
    float measure_text(const char* begin, const char* end) override
    {
        if (!begin || end <= begin)
            return 0.0f;
        return gui_measure_styled_text(text_style(), std::string_view(begin, static_cast<size_t>(end - begin)));
    }
    // Whole characters from the start (or the end) that fit the width.
    int32_t fit(const char* begin, const char* end, float width, bool from_end)
    {
        // Grows the piece one byte at a time and remembers the last length that fitted, so it
        // returns 0 when not even one character fits. Each step measures the whole piece again,
        // which suits the short text of a cell.
        if (!begin || end <= begin)
            return 0;
        const std::string_view text(begin, static_cast<size_t>(end - begin));
        size_t best = 0;
        for (size_t n = 1; n <= text.size(); ++n) {
            const size_t at = from_end ? text.size() - n : n;
            // A cut in front of a continuation byte would split a character. For "aé", three
            // bytes, the lengths tried from the start are 1 and 3, and from the end 2 and 3. The
            // size test keeps the index in range when the whole text is taken.
            if (at < text.size() && is_continuation(text[at]))
                continue;
            const std::string_view part = from_end ? text.substr(at) : text.substr(0, n);
            if (gui_measure_styled_text(text_style(), part) > width)
                break;
            best = n;
        }
        return static_cast<int32_t>(std::min<size_t>(best, std::numeric_limits<int32_t>::max()));
    }
    int32_t fit_chars(const char* begin, const char* end, float width) override
    {
        return fit(begin, end, width, false);
    }
    int32_t fit_chars_from_end(const char* begin, const char* end, float width) override
    {
        return fit(begin, end, width, true);
    }
    void draw_text(const char* begin, const char* end, float x, float y) override
    {
        // m_edit_context is set only while draw_edited_cell runs, so a call at another time draws
        // nothing.
        if (!m_table.m_edit_context || !begin || end <= begin)
            return;
        const gui_font_metrics metrics = gui_text_style_metrics(text_style());
        gui_text_draw run;
        run.style = text_style();
        run.text = std::string_view(begin, static_cast<size_t>(end - begin));
        run.x = x;
        // y is the top of the line, and y grows upwards, so the baseline lies one ascent below it.
        run.baseline = y - metrics.ascent;
        run.width_limit = k_no_wrap;
        run.wrap = false;
        run.colour = m_table.m_style.caret_color;
        gui_draw_styled_text(*m_table.m_edit_context, run);
    }
    // One callback serves both cases: a rectangle with width is the selection, and one without
    // width is the caret, drawn one unit wide.
    void draw_selection(const OGLE_rect& rect) override
    {
        if (!m_table.m_edit_context)
            return;
        const float grow = m_table.m_style.tall_caret ? 4.0f : 0.0f;
        if (rect.right > rect.left) {
            fill_box(*m_table.m_edit_context, m_table.m_style.selection_color, 1.0f, rect.left, rect.bottom - grow,
                rect.right, rect.top + grow);
            return;
        }
        // Shown while the count of half seconds is odd: at 3.6 s the count is 7 and the caret
        // shows, at 4.1 s it is 8 and the caret is drawn with alpha 0.
        const bool shown = std::fmod(std::floor(gui_now() * 2.0), 2.0) != 0.0;
        fill_box(*m_table.m_edit_context, m_table.m_style.caret_color, shown ? 1.0f : 0.0f, rect.left,
            rect.bottom - grow, rect.left + 1.0f, rect.top + grow);
    }
    // Skips blanks first and then the word, so from the start of "  ab cd" it stops after "ab", at
    // offset 4. Bytes of multi-byte characters count as word bytes.
    const char* next_word_end(const char* p, const char* end) override
    {
        while (p < end && is_space(*p))
            ++p;
        while (p < end && !is_space(*p))
            ++p;
        return p;
    }
    // Expects p at the start of a character. A pointer outside the buffer is brought back to its
    // nearer end before anything is read.
    const char* next_char(const char* p) override
    {
        const char* begin = m_table.m_edit_text.data();
        const char* end = begin + m_table.m_edit_text.size();
        if (p < begin || p >= end)
            return p < begin ? begin : end;
        ++p;
        while (p < end && is_continuation(*p))
            ++p;
        return p;
    }
    // At or past the end the result is offset + 1, a value beyond the text, so a caller can tell
    // that there is no further character. In "aé" offset 1 leads to 3, and 3 leads to 4.
    int32_t next_char_index(int32_t offset) override
    {
        const int32_t length = byte_count(m_table.m_edit_text);
        if (offset >= length)
            return offset + 1;
        if (offset < 0)
            return 0;
        const char* begin = m_table.m_edit_text.data();
        return static_cast<int32_t>(next_char(begin + offset) - begin);
    }
    // Returns -1 at the start of the text, the counterpart of the value past the end above. In
    // "aé" offset 3 first lands on the continuation byte at 2 and then backs up to 1.
    int32_t prev_char_index(int32_t offset) override
    {
        if (offset <= 0)
            return -1;
        int32_t at = std::min(offset, byte_count(m_table.m_edit_text)) - 1;
        while (at > 0 && is_continuation(m_table.m_edit_text[static_cast<size_t>(at)]))
            --at;
        return at;
    }

private:
    // A plain reference: the table owns the editor through m_editor.
    pnl_table& m_table;
};

// Defined here because pnl_table_editor is a complete type only in this file, and deleting through
// an incomplete type would not run its destructor properly.
void pnl_table_editor_deleter::operator()(pnl_table_editor* editor) const { delete editor; }

// ---- Editing ----

void pnl_table::begin_edit(int32_t column, int32_t row, const pnl_cell_content& cell, float list_x, float list_y)
{
    // The editor is made on first use and kept for later cells. The cell, text, scroll and indent
    // are set before the engine is called, because its host callbacks read them.
    if (!m_editor)
        m_editor.reset(new pnl_table_editor(*this));
    m_edit_column = column;
    m_edit_row = row;
    m_edit_text = pnl_cell_display_text(cell);
    m_edit_scroll = 0.0f;
    // Lines the edited text up with the indented cell: depth 2 at indent 16 gives 32, and a 12
    // wide disclosure image adds 12 + 8 for 52. With row decoration only 8 is added, giving 40.
    m_edit_text_x = static_cast<float>(cell.depth) * m_style.indent;
    if (cell.disclosure != pnl_disclosure_none) {
        int32_t w = 0;
        int32_t h = 0;
        gui_skin_image_size("disclose.png", w, h);
        m_edit_text_x += m_style.row_decoration ? 8.0f : static_cast<float>(w) + 8.0f;
    }
    m_editing = true;
    m_editor->rewrap();
    // Far beyond any real text, so the whole of it is selected and the first typed character
    // replaces it.
    m_editor->set_selection(0, std::numeric_limits<int32_t>::max() / 2);
    (void)gui_take_focus(this);
    // Moving the focus can run other code, and an end_edit in it clears the flag. Going on would
    // open a list for an edit that is over.
    if (!m_editing)
        return;
    m_editor->scroll_to_caret();
    // A completing cell offers its suggestions at once. For the other kinds the null source closes
    // a suggestion list left from an earlier cell.
    if (cell.kind == pnl_cell_completing_text)
        show_list(cell.list_source, cell.completer, cell.callback_data, list_x, list_y);
    else
        show_list(nullptr, nullptr, nullptr, 0.0f, 0.0f);
}

// Ends the edit and, on commit, stores the typed text in the cell. It may delete the table through
// set_cell, so a caller that goes on afterwards must hold a copy of m_alive and test it.
// m_edit_column and m_edit_row keep their values, which tab_to_next_cell relies on.
void pnl_table::end_edit(bool commit)
{
    if (!m_editing)
        return;
    // Cleared before anything is called: giving up the focus below can reach focus_lost, which
    // calls end_edit again, and that inner call must return at once.
    m_editing = false;
    m_selecting_text = false;
    pnl_cell_content cell;
    bool store = false;
    if (commit && m_content && m_edit_row >= 0 && m_edit_row < m_content->row_count() && m_edit_column >= 0
        && m_edit_column < m_content->column_count()) {
        // The cell is read afresh and only the value of its kind is replaced, so its other
        // properties go back as the content gave them. A cell that has stopped being editable is
        // not stored.
        m_content->get_cell(m_edit_column, m_edit_row, cell);
        store = cell.editable != 0;
        // Numbers are read as far as they make sense: "12abc" stores 12, and "abc" or an empty
        // text stores 0.
        if (cell.kind == pnl_cell_text || cell.kind == pnl_cell_completing_text)
            cell.text = m_edit_text;
        else if (cell.kind == pnl_cell_int)
            cell.int_value = static_cast<int32_t>(std::atol(m_edit_text.c_str()));
        else if (cell.kind == pnl_cell_float)
            cell.float_value = static_cast<float>(std::atof(m_edit_text.c_str()));
    }
    show_list(nullptr, nullptr, nullptr, 0.0f, 0.0f);
    gui_resign_focus(this);
    // Last: the content may delete the table when it takes the value.
    if (store && m_content)
        m_content->set_cell(m_edit_column, m_edit_row, cell);
}

// Leaving the field by any other way than Escape keeps the edit. After end_edit or Escape has
// cleared m_editing this does nothing.
void pnl_table::focus_lost() { end_edit(true); }

// A press in the cell being edited goes to the engine: a double click selects the whole text, a
// single one places the caret or, with Shift, extends the selection. A press in another cell
// commits the current edit first and then opens that cell.
void pnl_table::edit_press(int32_t column, int32_t row, const pnl_cell_content& cell, const gui_rect& rect, float x,
    float y, int32_t click_count)
{
    if (m_editing && column == m_edit_column && row == m_edit_row) {
        if (click_count == 2)
            m_editor->set_selection(0, std::numeric_limits<int32_t>::max() / 2);
        else
            m_editor->click(x, y, gui_shift_key_down());
        (void)gui_take_focus(this);
        m_selecting_text = true;
        return;
    }
    // A copy of the shared flag outlives the table, so it can still be read if the commit deletes
    // the table.
    const std::shared_ptr<bool> alive = m_alive;
    end_edit(true);
    if (*alive)
        begin_edit(column, row, cell, static_cast<float>(rect.left), static_cast<float>(rect.bottom));
}

// Every path returns true, so the table swallows each key it is given, including key releases and
// keys that arrive when nothing is being edited.
bool pnl_table::handle_key(int32_t character, int32_t key, uint32_t flags)
{
    if ((flags & gui_key_up) != 0 || !m_editing)
        return true;
    const bool extend = (flags & gui_key_shift) != 0;
    // The return follows end_edit directly because the commit may have deleted the table; no
    // member may be read after it.
    if (character == '\r' || key == gui_vk_enter || key == gui_vk_enter_alt || key == 188) {
        end_edit(true);
        return true;
    }
    if (character == 27) {
        // Clearing the flag before the focus is given up is what discards the text: the
        // end_edit(true) made by focus_lost then finds no edit to store.
        m_editing = false;
        m_selecting_text = false;
        show_list(nullptr, nullptr, nullptr, 0.0f, 0.0f);
        gui_resign_focus(this);
        return true;
    }
    if (character == '\t') {
        if (m_completer) {
            // The completer works on a copy: it may delete the table, and the buffer with it.
            const std::shared_ptr<bool> alive = m_alive;
            // The old length is kept so that the caret can be moved by the growth of the text
            // further down.
            const size_t before = m_edit_text.size();
            std::string text = m_edit_text;
            const int32_t completed = m_completer(text, m_callback_data);
            if (!*alive)
                return true;
            // The completer's text is taken over even when it reports 0; the result only decides
            // whether the suggestions are asked for again.
            m_edit_text = std::move(text);
            if (completed == 0)
                return true;
            show_list(m_list_source, m_completer, m_callback_data, static_cast<float>(m_list_rect.left),
                static_cast<float>(m_list_rect.top));
            if (!*alive)
                return true;
            // Both ends of the selection move by the added bytes: with the caret at 3 after "abc",
            // a completion to "abcde" moves it to 5. A text that became shorter leaves the
            // selection as it is.
            if (m_editing && m_edit_text.size() > before) {
                int32_t start = 0;
                int32_t end = 0;
                m_editor->get_selection(start, end);
                const auto growth = static_cast<int32_t>(m_edit_text.size() - before);
                m_editor->set_selection(start + growth, end + growth);
            }
        } else {
            tab_to_next_cell(extend);
        }
        return true;
    }
    // The engine's selection is read before the clipboard keys, which need it as an ordered pair
    // inside the buffer; min, max and clamp below provide that.
    int32_t start = 0;
    int32_t end = 0;
    m_editor->get_selection(start, end);
    if ((flags & gui_key_control) != 0 && (key == 'X' || key == 'C' || key == 'V')) {
        const int32_t length = byte_count(m_edit_text);
        const int32_t from = std::clamp(std::min(start, end), 0, length);
        const int32_t to = std::clamp(std::max(start, end), from, length);
        if (key == 'V') {
            std::string text;
            if (gui_get_clipboard_text(text)) {
                // Clipboard text can hold broken sequences, while the caret steps and the
                // measuring here assume valid UTF-8.
                text = gui_valid_utf8(text);
                m_editor->replace_range(from, to, text.data(), text.data() + text.size());
                m_editor->set_selection(from + byte_count(text), from + byte_count(text));
            }
        } else if (to > from) {
            gui_set_clipboard_text(m_edit_text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
            if (key == 'X')
                m_editor->replace_range(from, to, "", "");
        }
        return true;
    }
    // Key codes from left to down are swallowed, so the arrows do not move the caret in a cell;
    // Home and End do.
    if (key >= gui_vk_left && key <= gui_vk_down)
        return true;
    switch (key) {
    case gui_vk_delete:
        m_editor->key_press(OGLE_key_delete, extend);
        break;
    case gui_vk_backspace:
        m_editor->key_press(OGLE_key_backspace, extend);
        break;
    case gui_vk_home:
        m_editor->key_press(OGLE_key_home, extend);
        break;
    case gui_vk_end:
        m_editor->key_press(OGLE_key_end, extend);
        break;
    default:
        // Only characters that can be shown and encoded are typed: control characters and DEL are
        // dropped, and so are surrogates and values above 0x10FFFF, which have no UTF-8 form.
        if (character >= 32 && character != 127 && character <= 0x10FFFF
            && !(character >= 0xD800 && character <= 0xDFFF)) {
            std::string bytes;
            utf8_append_code_point(bytes, static_cast<uint32_t>(character));
            m_editor->type_text(byte_count(bytes), bytes.data(), extend);
        }
        break;
    }
    // The text may have changed, so the suggestions are asked for again, with the list's present
    // left and top as its anchor. This comes last because the source may delete the table.
    if (m_list_source)
        show_list(m_list_source, m_completer, m_callback_data, static_cast<float>(m_list_rect.left),
            static_cast<float>(m_list_rect.top));
    return true;
}

void pnl_table::drag_selection(float x, float y)
{
    if (m_editor)
        m_editor->drag(x, y);
}

// Commits the current cell and opens the next text-like, editable one in reading order, or the
// previous one when going backward. If there is no other such cell, the edit simply ends.
void pnl_table::tab_to_next_cell(bool backward)
{
    const std::shared_ptr<bool> alive = m_alive;
    end_edit(true);
    if (!*alive || !m_content)
        return;
    const int32_t columns = m_content->column_count();
    const int32_t rows = m_content->row_count();
    if (columns <= 0 || rows <= 0)
        return;
    // The edited row may have gone meanwhile: the walk starts from the nearest cell that exists.
    const int32_t start_column = std::clamp(m_edit_column, 0, columns - 1);
    // The clamp also guarantees that the walk ends: it stops on returning to the start, which
    // therefore has to be a cell that exists.
    const int32_t start_row = std::clamp(m_edit_row, 0, rows - 1);
    int32_t column = start_column;
    int32_t row = start_row;
    // Rows count from the bottom: reading order runs left to right, then down to the row below.
    while (true) {
        // With 3 columns and 2 rows, forward from column 2 of row 1 leads to column 0 of row 0,
        // and from column 2 of row 0 it wraps to column 0 of row 1. Backward runs through the same
        // cells in the opposite order.
        if (!backward) {
            if (++column >= columns) {
                column = 0;
                if (--row < 0)
                    row = rows - 1;
            }
        } else if (--column < 0) {
            column = columns - 1;
            if (++row >= rows)
                row = 0;
        }
        if (column == start_column && row == start_row)
            return;
        pnl_cell_content cell;
        m_content->get_cell(column, row, cell);
        if (!cell.editable || !is_text_like(cell.kind))
            continue;
        // The selection follows the editor. The cell is read again afterwards, since selecting can
        // change what it holds.
        if (!cell.selected && cell.selectable) {
            m_content->select_cell(column, row, false);
            // Selecting may change the rows, or delete the table.
            if (!*alive || !m_content || row >= m_content->row_count() || column >= m_content->column_count())
                return;
            cell = {};
            m_content->get_cell(column, row, cell);
        }
        const gui_rect box = cell_rect(row, column);
        begin_edit(column, row, cell, static_cast<float>(box.left), static_cast<float>(box.bottom));
        return;
    }
}

// Draws the frame image and lets the engine draw text, selection and caret over it.
void pnl_table::draw_edited_cell(OGL_draw_context& context, const gui_rect& box)
{
    if (!m_editor)
        return;
    gui_skin_draw frame;
    frame.image = "fill_box_text.png";
    frame.rect = box;
    frame.row = 0;
    frame.rows = 2;
    gui_draw_skin_image(context, frame);
    // The context is lent to the host callbacks for the length of this draw only. The layout is
    // renewed first because the cell may have moved or changed its width since the last frame.
    m_edit_context = &context;
    m_editor->rewrap();
    m_editor->draw(true);
    m_edit_context = nullptr;
}

// ---- The pop-up lists ----

float pnl_table::list_line_height() const { return text_box_height(gui_text_style_metrics(m_style.list_text_style)); }

// The list keeps 4 free at top and bottom. With a height of 88 and lines of 16 that leaves 80 / 16
// = 5 rows; a row that fits only in part is not counted.
int32_t pnl_table::visible_list_rows() const
{
    const float h = std::max(list_line_height(), 1.0f);
    return std::max(0, to_int(static_cast<float>(m_list_rect.height() - 8) / h));
}

void pnl_table::clamp_list_scroll()
{
    const int32_t items = static_cast<int32_t>(m_list_items.size());
    const int32_t fit = visible_list_rows();
    // The highest scroll puts the last item in the top row: 10 items with 6 rows allow 0 to 4. A
    // list shorter than its box does not scroll.
    m_list_scroll = items >= fit ? std::clamp(m_list_scroll, 0, items - fit) : 0;
}

// Moves the list without resizing it. The right and top edges are tested first, so a list larger
// than the window is aligned there and sticks out at the left or bottom.
void pnl_table::fit_list_in_window()
{
    const gui_rect window = gui_window_bounds_at(m_list_rect);
    if (m_list_rect.right > window.right)
        m_list_rect = m_list_rect.offset(window.right - m_list_rect.right, 0);
    else if (m_list_rect.left < window.left)
        m_list_rect = m_list_rect.offset(window.left - m_list_rect.left, 0);
    if (m_list_rect.top > window.top)
        m_list_rect = m_list_rect.offset(0, window.top - m_list_rect.top);
    else if (m_list_rect.bottom < window.bottom)
        m_list_rect = m_list_rect.offset(0, window.bottom - m_list_rect.bottom);
}

// Excludes the 4 wide margin at top and bottom, where no row lies. Upper bounds are exclusive, so
// the row computed from y stays below the top edge.
bool pnl_table::inside_list(float x, float y) const
{
    return m_list_open && x >= static_cast<float>(m_list_rect.left) && x < static_cast<float>(m_list_rect.right)
        && y >= static_cast<float>(m_list_rect.bottom + 4) && y < static_cast<float>(m_list_rect.top - 4);
}

// The overlay is given up only if it is still this table's, so that another widget's pop-up is
// left open.
void pnl_table::close_list()
{
    m_list_open = false;
    if (gui_overlay_widget() == this)
        gui_set_overlay_widget(nullptr);
}

void pnl_table::open_choice_list(int32_t column, int32_t row, const pnl_cell_content& cell)
{
    // A suggestion list gives way to the choice list.
    m_list_source = nullptr;
    m_completer = nullptr;
    m_list_items.clear();
    // Cuts the text at each separator and keeps empty pieces, because the position of an item is
    // the value stored for it. With a comma as separator "a,,b" gives three items, and an empty
    // text gives one empty item.
    size_t from = 0;
    while (true) {
        const size_t at = cell.text.find(cell.separator, from);
        if (at == std::string::npos) {
            m_list_items.push_back(cell.text.substr(from));
            break;
        }
        m_list_items.push_back(cell.text.substr(from, at - from));
        from = at + 1;
    }
    m_list_scroll = 0;
    m_list_column = column;
    m_list_row = row;
    const gui_rect box = cell_rect(row, column);
    const float h = list_line_height();
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(m_style.choice_image, image_width, image_height);
    const int32_t frame_height = image_height / std::max(m_style.choice_image_frames, 1);
    // Free space below the button image when it is centred in the cell: a cell 24 high with a
    // frame 16 high gives 4. The list is raised by it so that it meets the image and not the
    // cell's edge.
    const int32_t a = std::max(0, (box.height() - frame_height) / 2);
    const int32_t n = static_cast<int32_t>(m_list_items.size());
    const int32_t inset = to_int(m_style.list_inset);
    m_list_rect.left = box.left + inset;
    m_list_rect.bottom = box.bottom - to_int(static_cast<float>(n) * h) - 4 + a;
    m_list_rect.top = box.bottom + 4 + a;
    // Wide enough for the longest item and for the cell: an item of 100 in a cell of 90 with inset
    // 2 gives 116 + 4 = 120.
    m_list_rect.right = m_list_rect.left + std::max(to_int(widest(m_list_items)) + 16, box.width()) + 2 * inset;
    fit_list_in_window();
    m_list_open = true;
    gui_set_overlay_widget(this);
    m_list_open_time = gui_now();
}

// Opens, refreshes or closes the suggestion list; x and y are its top left corner. A list column
// of -1 marks suggestions, while a choice list holds the column of its cell.
void pnl_table::show_list(pnl_list_source_fn source, pnl_completer_fn completer, void* data, float x, float y)
{
    if (!source) {
        // Only a suggestion list is closed here. An open choice list stays, since it does not
        // belong to the text edit.
        if (m_list_open && m_list_column < 0) {
            close_list();
            m_list_items.clear();
        }
        m_list_source = nullptr;
        m_completer = nullptr;
        m_callback_data = nullptr;
        return;
    }
    if (!m_list_source || !m_list_open) {
        m_list_open = true;
        m_list_scroll = 0;
        m_list_items.clear();
        // May call overlay_dismissed on this table, which clears the source and the completer.
        // That is why both are stored only afterwards.
        gui_set_overlay_widget(this);
        if (!m_list_open) // dismissing a list of ours cleared the flag
            m_list_open = true;
    }
    m_list_source = source;
    m_completer = completer;
    m_callback_data = data;
    m_list_column = -1;
    m_list_row = -1;
    const auto before = static_cast<int32_t>(m_list_items.size());
    // The source gets a copy of the buffer and may delete the table: nothing of it is touched afterwards then.
    const std::shared_ptr<bool> alive = m_alive;
    const std::string text = m_edit_text;
    std::vector<std::string> items;
    source(text, items, data);
    if (!*alive)
        return;
    m_list_items = std::move(items);
    // Rows count from the bottom, so adding the growth keeps the same distance to the last item,
    // which sits at the top next to the cell. A new list of 10 items goes from 0 to 10, and with 6
    // rows the clamp below makes it 4, showing items 4 to 9.
    m_list_scroll += static_cast<int32_t>(m_list_items.size()) - before;
    const float h = std::max(list_line_height(), 1.0f);
    const int32_t width = to_int(widest(m_list_items)) + 16;
    m_list_rect.left = to_int(x);
    m_list_rect.top = to_int(y);
    m_list_rect.right = m_list_rect.left + width;
    // Rows that fit between the anchor and y = 0 after the two margins: an anchor at 100 with
    // lines of 16 gives 92 / 16 = 5.
    const int32_t fit = std::max(0, to_int(static_cast<float>(m_list_rect.top - 8) / h));
    const int32_t shown = std::min(fit, static_cast<int32_t>(m_list_items.size()));
    m_list_rect.bottom = m_list_rect.top - to_int(static_cast<float>(shown) * h) - 8;
    const int32_t items_count = static_cast<int32_t>(m_list_items.size());
    m_list_scroll = items_count >= fit ? std::clamp(m_list_scroll, 0, items_count - fit) : 0;
    fit_list_in_window();
}

// Another overlay took over or the list was dismissed. The edit itself goes on, but with the
// source cleared handle_key no longer refreshes the suggestions.
void pnl_table::overlay_dismissed()
{
    m_list_open = false;
    m_list_source = nullptr;
    m_completer = nullptr;
}

// Returns true when the list takes the press. A suggestion is accepted on the press, whereas a
// choice waits for the release in list_click_up.
bool pnl_table::list_mouse_down(float x, float y)
{
    m_press_in_list = false;
    if (!m_list_open)
        return false;
    if (inside_list(x, y)) {
        m_press_in_list = true;
        m_pressed = true;
        if (m_list_column < 0 && !m_list_items.empty()) {
            // The row under the pointer, counted from the bottom, plus the scroll. With lines of
            // 16 and scroll 4, a press 40 above the lowest row's edge gives 2 + 4 = 6. The clamp
            // covers the space above the last item.
            const int32_t index = std::clamp(
                to_int((y - static_cast<float>(m_list_rect.bottom + 4)) / std::max(list_line_height(), 1.0f))
                    + m_list_scroll,
                0, static_cast<int32_t>(m_list_items.size()) - 1);
            m_edit_text = m_list_items[static_cast<size_t>(index)];
            // The suggestion is committed like typed text. The commit may delete the table, so
            // nothing but the constant result follows.
            end_edit(true);
        }
        return true;
    }
    // A suggestion list stays open for a press elsewhere in the table, such as one that moves the
    // caret in the edited cell. A choice list closes on a press outside it.
    if (!(m_list_column < 0 && bounds().contains(x, y)))
        close_list();
    return false;
}

// Completes a choice: the item's index becomes the cell's int_value. False leaves the release to
// others and the list open.
bool pnl_table::list_click_up(float x, float y)
{
    if (!m_list_open || m_list_column < 0 || !inside_list(x, y))
        return false;
    // Tells a click from a press, drag and release. Opened at 10.0 s, a release over the list at
    // 10.2 s leaves it open, and one at 10.5 s chooses the item under the pointer.
    if (!m_press_in_list && gui_now() - m_list_open_time <= k_choice_release_delay)
        return false;
    if (!m_content || m_list_row >= m_content->row_count() || m_list_column >= m_content->column_count()) {
        close_list();
        return true;
    }
    pnl_cell_content cell;
    m_content->get_cell(m_list_column, m_list_row, cell);
    cell.int_value
        = to_int((y - static_cast<float>(m_list_rect.bottom + 4)) / std::max(list_line_height(), 1.0f)) + m_list_scroll;
    // Copied, and the list closed, before the value is stored: set_cell comes last because it may
    // delete the table.
    const int32_t column = m_list_column;
    const int32_t row = m_list_row;
    close_list();
    m_list_open_time = k_never;
    m_content->set_cell(column, row, cell);
    return true;
}

// Scrolls by one row per call while the pointer is in the outermost 4 units of the rows, at the
// bottom toward lower indices and at the top toward higher ones.
void pnl_table::list_hover(float x, float y)
{
    if (!inside_list(x, y))
        return;
    if (y < static_cast<float>(m_list_rect.bottom + 8))
        --m_list_scroll;
    else if (y >= static_cast<float>(m_list_rect.top - 8))
        ++m_list_scroll;
    const int32_t items = static_cast<int32_t>(m_list_items.size());
    m_list_scroll = std::clamp(m_list_scroll, 0, std::max(0, items - visible_list_rows()));
}

// Over the list the wheel is consumed even when every item is already visible, so that nothing
// beneath the pop-up scrolls.
gui_mouse_response pnl_table::mouse_wheel(float x, float y, float steps)
{
    if (!m_list_open || !inside_list(x, y))
        return gui_mouse_response::no();
    const int32_t visible = visible_list_rows();
    const int32_t items = static_cast<int32_t>(m_list_items.size());
    if (visible < items)
        m_list_scroll = std::clamp(m_list_scroll + to_int(steps), 0, items - visible);
    return gui_mouse_response::yes();
}

void pnl_table::draw_overlay(OGL_draw_context& context)
{
    if (!m_list_open)
        return;
    gui_skin_draw surface;
    surface.image = "pop_list_surface.png";
    surface.rect = m_list_rect;
    gui_draw_skin_image(context, surface);
    const float h = std::max(list_line_height(), 1.0f);
    const int32_t rows = visible_list_rows();
    // Position of the chosen item among the visible rows. It stays -1 for suggestions, and it
    // falls outside the rows when the choice is scrolled out of view.
    int32_t current = -1;
    if (m_list_column >= 0 && m_content && m_list_row < m_content->row_count()
        && m_list_column < m_content->column_count()) {
        pnl_cell_content cell;
        m_content->get_cell(m_list_column, m_list_row, cell);
        current = cell.int_value - m_list_scroll;
    }
    int32_t hover = -1;
    if (inside_list(m_last_x, m_last_y))
        hover = to_int((m_last_y - static_cast<float>(m_list_rect.bottom + 4)) / h);
    const float left = static_cast<float>(m_list_rect.left + 4);
    const float right = static_cast<float>(m_list_rect.right - 4);
    const auto row_bottom
        = [&](int32_t i) { return static_cast<float>(m_list_rect.bottom + 4) + static_cast<float>(i) * h; };
    // The chosen row is filled first, and the hover fill skips it, so its mark is not painted
    // over.
    if (current >= 0 && current < rows)
        fill_box(context, 26, 1.0f, left, row_bottom(current), right, row_bottom(current) + h);
    if (hover >= 0 && hover < rows && hover != current)
        fill_box(context, m_pressed ? 27 : 23, 1.0f, left, row_bottom(hover), right, row_bottom(hover) + h);
    // Choices are written in the text style of their column, like the cell itself; suggestions use
    // the list style.
    const int32_t style = m_list_column >= 0 && m_list_column < static_cast<int32_t>(m_style.column_text_styles.size())
        ? m_style.column_text_styles[static_cast<size_t>(m_list_column)]
        : m_style.list_text_style;
    for (int32_t i = 0; i < rows && m_list_scroll + i < static_cast<int32_t>(m_list_items.size()); ++i) {
        if (m_list_scroll + i < 0)
            continue;
        gui_text_draw run;
        run.style = style;
        run.text = m_list_items[static_cast<size_t>(m_list_scroll + i)];
        run.x = static_cast<float>(m_list_rect.left + 8);
        run.baseline = row_bottom(i) + 3.0f;
        run.width_limit = static_cast<float>(m_list_rect.width() - 8);
        run.wrap = false;
        run.colour = 51;
        gui_draw_styled_text(context, run);
    }
}
