/*
 * Draws and operates a grid of cells that a content object supplies on demand: the table keeps
 * column edges, a style and pointer state, and asks the content for a cell whenever it draws,
 * hit-tests or exports one. Row 0 lies at the bottom and spare height goes beneath it, so the rows
 * hang from the top edge. layout() turns the set widths into right edges that cell rectangles, hit
 * tests and the header share. A press passes through hit_test() and is then routed to disclosure,
 * selection, a row drag or an edit, whose results go back to the content. Contents and views point
 * at each other and unlink in their destructors, so either may go first.
 */
#include "core/GUI/gui_table.h"

#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_scroll.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_static.h"
#include "core/OGL/OGLE_text_edit.h"
#include "core/OGL/OGL_draw_context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Space a disclosure triangle takes beyond its own width.
constexpr int32_t k_disclosure_gap = 8;
// A row drag shows a drop marker only this far from the press, on both axes.
constexpr float k_drag_threshold = 5.0f;

// Truncates toward zero rather than rounding, so 19.9 becomes 19 and -0.5 becomes 0. Drawing and
// hit testing both convert through this, which keeps their edges on the same units.
int32_t to_int(float value) { return static_cast<int32_t>(value); }

// Frames of the skin images are stacked vertically: one frame is the image's height divided by the count.
void frame_size(const char* image, int32_t frames, int32_t& width, int32_t& height)
{
    gui_skin_image_size(image, width, height);
    // A frame count of 0 or less is treated as 1, which avoids a division by zero. An image 80
    // high with 4 frames gives a frame height of 20.
    height /= std::max(frames, 1);
}

void draw_frame(OGL_draw_context& context, std::string_view image, const gui_rect& rect, int32_t frame, int32_t frames,
    int32_t horizontal_mode = 4, int32_t vertical_mode = 4)
{
    gui_skin_draw draw;
    draw.image = image;
    draw.rect = rect;
    draw.row = frame;
    draw.rows = std::max(frames, 1);
    draw.horizontal_mode = horizontal_mode;
    draw.vertical_mode = vertical_mode;
    gui_draw_skin_image(context, draw);
}

void fill(OGL_draw_context& context, int32_t colour, float alpha, const gui_rect& rect)
{
    context.set_palette_color(colour, alpha);
    gui_fill_rect(context, rect);
}

// Palette entry 89 takes one of the skin's swatches (the selection, editable and plain cells each have one).
constexpr int32_t k_swatch_selection = 0;
constexpr int32_t k_swatch_selected_row = 2;
constexpr int32_t k_swatch_editable = 3;
constexpr int32_t k_swatch_plain = 7;
constexpr int32_t k_accent_entry = 89;

void set_accent(int32_t swatch)
{
    // The setter is optional. Where it is not supplied, the accent entry keeps whatever colour it
    // had and drawing carries on.
    const std::shared_ptr<const gui_placard_services> services = UTL_services<gui_placard_services>::get();
    if (services->set_accent_color)
        services->set_accent_color(swatch);
}

bool is_group(int32_t disclosure)
{
    // A range test, so it depends on the numeric order of the disclosure values: the open ones
    // come first and pnl_disclosure_closed ends the range. draw_cell() relies on the same order to
    // tell open from closed.
    return disclosure >= pnl_disclosure_open_fixed && disclosure <= pnl_disclosure_closed;
}

const char* check_image(int32_t kind)
{
    switch (kind) {
    case pnl_cell_option:
        return "option_button.png";
    case pnl_cell_show_hide:
        return "show_hide.png";
    case pnl_cell_lock:
        return "lock.png";
    // Also the answer for pnl_cell_link. draw_cell() asks for kinds from pnl_cell_option to
    // pnl_cell_link, so no other kind arrives here from it.
    default:
        return "link.png";
    }
}

// The text get_text and the click targets use: the text, or for number cells their value when it is empty.
std::string export_text(const pnl_cell_content& cell)
{
    // Text wins over the number even for number cells. Other kinds without text give an empty
    // string, which get_text() and get_text_targets() leave out.
    if (!cell.text.empty())
        return cell.text;
    char buffer[64];
    if (cell.kind == pnl_cell_int) {
        std::snprintf(buffer, sizeof buffer, "%d", cell.int_value);
        return buffer;
    }
    if (cell.kind == pnl_cell_float) {
        std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(cell.float_value));
        return buffer;
    }
    return {};
}

} // namespace

// Builds what is painted in the cell, which differs from export_text(): a number cell shows its
// value even when it also has text, and a float follows the cell's own digit count. Kinds not
// listed in the switch, such as checks and buttons, give an empty string.
std::string pnl_cell_display_text(const pnl_cell_content& cell)
{
    char buffer[64];
    switch (cell.kind) {
    case pnl_cell_text:
    case pnl_cell_completing_text:
        return cell.text;
    case pnl_cell_int:
        std::snprintf(buffer, sizeof buffer, "%d", cell.int_value);
        return buffer;
    case pnl_cell_float: {
        // The digit count is clamped so that a content's odd value cannot blow the buffer.
        const int32_t decimals = std::clamp(cell.decimals, 0, 20);
        // The largest float has 39 digits before the point; with a sign, the point and 20 decimals
        // that makes 61 characters, which fits the 64 along with the terminator.
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(cell.float_value));
        return buffer;
    }
    // The text holds the choices one after another and int_value counts separators to skip. With
    // "A;B;C", separator ';' and value 1, start moves to 2 and the next separator is at 3, giving
    // "B". A value past the end stops at the last entry, "C", and a negative one gives the first.
    case pnl_cell_choice: {
        size_t start = 0;
        for (int32_t i = 0; i < cell.int_value; ++i) {
            const size_t next = cell.text.find(cell.separator, start);
            if (next == std::string::npos)
                break;
            start = next + 1;
        }
        const size_t end = cell.text.find(cell.separator, start);
        return cell.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    default:
        return {};
    }
}

void pnl_table_style_preset(pnl_table_style& style, int32_t preset)
{
    // Starts from a fresh style, so whatever the caller had set before, column text styles
    // included, is lost. Adjustments to a preset have to come after this call.
    style = pnl_table_style {};
    style.caret_color = 22;
    style.selection_color = 56;
    style.choice_image_frames = 2;
    style.choice_image_frame = 1;
    style.choice_text_inset = 3;
    style.centre_checks = false;
    style.list_text_style = 47;
    style.column_text_styles.clear();
    // Presets 1 to 3, then the look of every other number.
    struct preset_values {
        float row_height;
        float indent;
        bool tall_caret;
        float list_inset;
        const char* choice_image;
        bool separators;
        bool row_decoration;
        bool stripes;
        int32_t cell_text_style;
        int32_t header_text_style;
        int32_t group_text_style;
    };
    static constexpr preset_values presets[] = {
        { 43.0f, 33.0f, true, 0.0f, "dropdown.png", true, true, false, 45, 17, 35 },
        { 43.0f, 33.0f, true, 0.0f, "dropdown.png", false, false, false, 45, 17, 35 },
        { 22.0f, 33.0f, true, 0.0f, "dropdown.png", false, false, true, 19, 18, 20 },
        { 20.0f, 10.0f, false, 3.0f, "fill_box_popup.png", false, false, false, 16, 16, 16 },
    };
    // Presets 1, 2 and 3 use entries 0, 1 and 2; 0, 4 or a negative number falls to entry 3, the
    // compact look with rows 20 high.
    const preset_values& values = presets[preset >= 1 && preset <= 3 ? preset - 1 : 3];
    style.row_height = values.row_height;
    style.indent = values.indent;
    style.tall_caret = values.tall_caret;
    style.list_inset = values.list_inset;
    style.choice_image = values.choice_image;
    style.separators = values.separators;
    style.row_decoration = values.row_decoration;
    style.stripes = values.stripes;
    style.cell_text_style = values.cell_text_style;
    style.header_text_style = values.header_text_style;
    style.group_text_style = values.group_text_style;
    // Rows are never lower than a line of cell text, so the cell text style must be set before
    // this. A line height of 24.6 truncates to 24 and raises a row of 22 to 24. The result is a
    // whole number, so row edges fall on whole units as long as the height is not changed later.
    const int32_t line = to_int(gui_text_style_metrics(style.cell_text_style).line_height);
    style.row_height = static_cast<float>(std::max(to_int(style.row_height), line));
}

// ---- Contents ----

pnl_table_content::~pnl_table_content()
{
    // Views may outlive their content. With the pointer cleared they act as an empty table or
    // header, and their destructors do not try to unregister from a list that is gone.
    for (pnl_table* table : m_tables)
        table->m_content = nullptr;
    for (pnl_table_header* header : m_headers)
        header->m_content = nullptr;
}

// For changes in the number of rows or columns, which alter the size the views ask for. Both
// dimensions are marked because a view's width depends on the column count and its height on the
// row count.
void pnl_table_content::invalidate_views()
{
    for (pnl_table* table : m_tables)
        table->invalidate(gui_width_stale | gui_height_stale);
    for (pnl_table_header* header : m_headers)
        header->invalidate(gui_width_stale | gui_height_stale);
}

void dynamic_table_content::scroll_focus_into_view()
{
    // Both start at -1, so a content that reports no focus cell leaves them negative and nothing
    // scrolls.
    int32_t row = -1;
    int32_t column = -1;
    get_focus_cell(row, column);
    if (row < 0 || column < 0)
        return;
    // One content can be shown by several tables, and the focus cell has a different rectangle in
    // each, so the rectangle is worked out per table.
    for (pnl_table* table : tables()) {
        const gui_rect rect = table->cell_rect(row, column);
        table->scroll_rect_into_view(rect.left, rect.bottom, rect.right, rect.top, 0.0);
    }
}

// ---- The table ----

pnl_table::pnl_table(pnl_table_content* content, const pnl_table_style& style, gui_widget* parent)
    : gui_widget(parent, 0)
    , m_content(content)
    , m_style(style)
{
    // Registering lets the content invalidate this table and clear the pointer when it is
    // destroyed. A null content is allowed: the table then measures as having no rows and draws
    // nothing.
    if (m_content)
        m_content->m_tables.push_back(this);
    set_key_mask(0x17ff);
}

pnl_table::~pnl_table()
{
    // The frame keeps a plain pointer to the overlay widget: it must not outlive this table.
    *m_alive = false;
    m_editing = false;
    m_list_open = false;
    // The overlay is dropped only if it is this table, since another widget may have taken that
    // place in the meantime.
    if (gui_overlay_widget() == this)
        gui_set_overlay_widget(nullptr);
    // A row drag of this table still running ends here, so that the mouse state keeps no pointer to it.
    gui_forget_drag_data(this);
    // The pointer is already null when the content was destroyed first, and there is then no list
    // to leave.
    if (m_content)
        std::erase(m_content->m_tables, this);
}

// Inserts a column specification and does not replace one: calling it twice with index 0 puts the
// second column before the first. An index out of range is moved to the nearest end. Widths and
// weights are inserted at the same place because layout() reads them as parallel lists.
void pnl_table::set_column(int32_t index, float width, float weight)
{
    const auto at = static_cast<size_t>(std::clamp(index, 0, static_cast<int32_t>(m_column_widths.size())));
    m_column_widths.insert(m_column_widths.begin() + static_cast<std::ptrdiff_t>(at), width);
    m_column_weights.insert(m_column_weights.begin() + static_cast<std::ptrdiff_t>(at), weight);
    // Gives column_right() something to work with until layout() runs, which clears the edges and
    // rebuilds them from the widths and weights.
    if (index == static_cast<int32_t>(m_column_rights.size()))
        m_column_rights.push_back(width);
    invalidate(gui_width_stale);
}

// Height left beneath row 0 when the widget is taller than its rows. With bounds 300 high and 5
// rows of 20 it is 200, so row 0 starts 200 above the bottom and row 4 ends at the top. It is 0
// when the rows fill or exceed the bounds.
float pnl_table::extra_height() const
{
    const int32_t rows = m_content ? m_content->row_count() : 0;
    return std::max(0.0f, static_cast<float>(bounds().height()) - static_cast<float>(rows) * m_style.row_height);
}

// Takes y measured up from the table's bottom edge. With 200 of spare height and rows of 20, y =
// 250 gives row 2, and a point in the spare area gives row 0. The result can equal the row count:
// drop_index_at() needs that as the place above the top row, while callers that want a real row
// clamp it to one less.
int32_t pnl_table::row_at(float y) const
{
    const int32_t rows = m_content ? m_content->row_count() : 0;
    const int32_t row = to_int((y - extra_height()) / m_style.row_height);
    return std::clamp(row, 0, std::max(rows, 0));
}

// Right edge measured from the table's left side. Columns past the laid-out ones continue at the
// last column's width: with edges 100 and 150, column 3 ends at 150 + 2 * 50 = 250. With no edges
// at all, a stand-by width of 10 per column index is used.
float pnl_table::column_right(int32_t column) const
{
    const auto count = static_cast<int32_t>(m_column_rights.size());
    if (count == 0)
        return static_cast<float>(column) * 10.0f;
    if (column >= 0 && column < count)
        return m_column_rights[static_cast<size_t>(column)];
    const float last = m_column_rights.back();
    const float last_width = last - (count > 1 ? m_column_rights[static_cast<size_t>(count - 2)] : 0.0f);
    return last + static_cast<float>(column - count + 1) * last_width;
}

// The inverse of column_right(), with x measured from the table's left side. The result can equal
// the column count, so callers that index a column clamp it further.
int32_t pnl_table::column_at(float x) const
{
    const int32_t columns = m_content ? m_content->column_count() : 0;
    const auto count = static_cast<int32_t>(m_column_rights.size());
    int32_t column = 0;
    // Finds the first edge at or past x; an x exactly on an edge belongs to the column that begins
    // there. With edges 100 and 150, x = 99 gives column 0 and x = 100 gives column 1.
    const auto found = std::lower_bound(m_column_rights.begin(), m_column_rights.end(), x);
    if (found != m_column_rights.end()) {
        column = static_cast<int32_t>(found - m_column_rights.begin());
        if (*found == x)
            ++column;
    } else if (count > 0) {
        const float last = m_column_rights.back();
        const int32_t last_width = to_int(last - (count > 1 ? m_column_rights[static_cast<size_t>(count - 2)] : 0.0f));
        // Past the last edge the columns are counted on at the last width: with edges 100 and 150,
        // x = 220 gives 2 + 70 / 50 = 3 before the clamp. A last width that truncates to 0 skips
        // the division.
        column = count + (last_width > 0 ? to_int((x - last) / static_cast<float>(last_width)) : 0);
    }
    return std::clamp(column, 0, std::max(columns, 0));
}

// The cell's rectangle in the same coordinates as bounds(), without the indent for its depth,
// which hit_test() and draw_cell() add themselves. A cell's right side and its neighbour's left
// side come from the same truncated edge, so no gap or overlap appears between columns.
gui_rect pnl_table::cell_rect(int32_t row, int32_t column) const
{
    const gui_rect& b = bounds();
    gui_rect rect;
    rect.left = b.left + (column > 0 ? to_int(column_right(column - 1)) : 0);
    rect.right = b.left + to_int(column_right(column));
    rect.bottom = b.bottom + to_int(extra_height() + static_cast<float>(row) * m_style.row_height);
    rect.top = rect.bottom + to_int(m_style.row_height);
    if (m_style.separators) {
        // Both sides move, so the width stays the same and the whole grid sits 8 to the right.
        rect.left += 8;
        rect.right += 8;
    }
    return rect;
}

// Finds the cell under a point as it is drawn, indent included. The outputs may be written even
// when the answer is false, so callers use them only after true. On success rect is the indented
// rectangle and cell a fresh copy from the content.
bool pnl_table::hit_test(float x, float y, int32_t& row, int32_t& column, gui_rect& rect, pnl_cell_content& cell) const
{
    if (!m_content)
        return false;
    const int32_t rows = m_content->row_count();
    const int32_t columns = m_content->column_count();
    if (rows <= 0 || columns <= 0)
        return false;
    const gui_rect& b = bounds();
    // Clamping picks the nearest cell for a point outside the grid; the rectangle test at the end
    // is what rejects such a point.
    row = std::clamp(row_at(y - static_cast<float>(b.bottom)), 0, rows - 1);
    column = std::clamp(column_at(x - static_cast<float>(b.left)), 0, columns - 1);
    for (;;) {
        rect = cell_rect(row, column);
        cell = pnl_cell_content {};
        m_content->get_cell(column, row, cell);
        const int32_t shift = to_int(static_cast<float>(cell.depth) * m_style.indent);
        rect.left += shift;
        rect.right += shift;
        // An indented cell leaves space at its left that belongs to the column before. With depth
        // 2 and indent 10, a cell starting at 100 is drawn from 120, so x = 110 steps back one
        // column and tests that cell with its own indent. The loop ends at column 0 at the latest.
        if (x < static_cast<float>(rect.left) && column > 0) {
            --column;
            continue;
        }
        break;
    }
    return static_cast<float>(rect.left) <= x && x <= static_cast<float>(rect.right)
        && static_cast<float>(rect.bottom) <= y && y <= static_cast<float>(rect.top);
}

// Rebuilds the right edges for the current width and must run again when the width, the column
// count or the set widths change. Columns beyond the set ones repeat the last width and share the
// last weight between them.
void pnl_table::layout()
{
    const int32_t columns = m_content ? m_content->column_count() : 0;
    const float width = static_cast<float>(bounds().width());
    m_column_rights.clear();
    if (columns <= 0)
        return;
    const auto specified = static_cast<int32_t>(m_column_widths.size());
    if (specified == 0) {
        // Without set widths the columns divide the width equally; computing each edge from the
        // whole keeps rounding errors from adding up.
        for (int32_t j = 0; j < columns; ++j)
            m_column_rights.push_back(static_cast<float>(j + 1) * width / static_cast<float>(columns));
        return;
    }
    const float last_width = static_cast<float>(to_int(m_column_widths.back()));
    const float last_weight = m_column_weights.back();
    float fixed = 0.0f;
    for (float w : m_column_widths)
        fixed += w;
    // Width 400, four columns, set widths 100 and 50, weights 0.5 each: spare is 400 - 150 - 2 *
    // 50 = 150. Column 0 becomes 100 + 75 = 175 and the other three 50 + 75 / 3 = 75, so the edges
    // are 175, 250, 325 and 400. Weights adding up to 1 fill the width exactly.
    const float spare = std::max(0.0f, width - fixed - static_cast<float>(columns - specified) * last_width);
    float edge = 0.0f;
    for (int32_t j = 0; j < columns; ++j) {
        float column_width;
        if (j < specified - 1)
            column_width = m_column_widths[static_cast<size_t>(j)] + m_column_weights[static_cast<size_t>(j)] * spare;
        else
            column_width = last_width + last_weight * spare / static_cast<float>(columns - specified + 1);
        edge += column_width;
        m_column_rights.push_back(edge);
    }
}

// The width before any spare is shared out: the set widths plus the last one repeated. Widths 100
// and 50 with four columns give 150 + 2 * 50 = 250. With no set widths the table asks for 0 and
// divides whatever it is given.
void pnl_table::measure_width(int32_t& out)
{
    out = 0;
    if (m_column_widths.empty())
        return;
    const int32_t columns = m_content ? m_content->column_count() : 0;
    for (float w : m_column_widths)
        out += to_int(w);
    out += (columns - static_cast<int32_t>(m_column_widths.size())) * to_int(m_column_widths.back());
}

void pnl_table::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    const int32_t rows = m_content ? m_content->row_count() : 0;
    out = to_int(static_cast<float>(rows) * m_style.row_height);
}

// ---- Drawing ----

bool pnl_table::pointer_inside(const gui_rect& rect) const
{
    if (!is_mouse_over())
        return false;
    return rect.contains(m_last_x, m_last_y);
}

void pnl_table::draw(OGL_draw_context& context, const gui_rect& bounds_rect, const gui_rect& visible)
{
    (void)bounds_rect;
    if (!m_content)
        return;
    const int32_t rows = m_content->row_count();
    const int32_t columns = m_content->column_count();
    // A striped table draws its background even with no cells; the other styles have nothing to
    // show then.
    if (!m_style.stripes && (rows <= 0 || columns <= 0))
        return;
    // draw_cell() indexes this list by column, so it has to cover every column before the first
    // cell is drawn. Entries set earlier stay, and new ones take the ordinary cell style.
    if (static_cast<int32_t>(m_style.column_text_styles.size()) <= columns)
        m_style.column_text_styles.resize(static_cast<size_t>(columns) + 1, m_style.cell_text_style);
    const gui_rect& b = bounds();
    const float extra = extra_height();
    OGL_clip_scope clip(context, static_cast<float>(visible.left), static_cast<float>(visible.bottom),
        static_cast<float>(visible.width()), static_cast<float>(visible.height()));

    if (m_style.stripes) {
        // Begins one row below the lowest partial stripe, lined up with the row edges. With 50 of
        // spare height and rows of 20, y starts at -10 and k at 2, so row 0 at 50 gets k = 5. Row
        // 0 comes out at twice the whole spare rows plus one, which is odd, so a row keeps its
        // shade when the table is resized.
        float y = static_cast<float>(b.bottom) + std::fmod(extra, m_style.row_height) - m_style.row_height;
        auto k = static_cast<int32_t>(std::floor(extra / m_style.row_height));
        for (; y <= static_cast<float>(visible.top); y += m_style.row_height, ++k)
            fill(context, 22, (k % 2 != 0) ? 0.7f : 0.5f,
                { b.left, to_int(y), visible.right, to_int(y + m_style.row_height) });
    }

    if (rows > 0 && columns > 0) {
        // The content is asked only for the rows and columns that meet the visible area, so
        // drawing costs the same however many rows lie outside it. The clamps turn the
        // one-past-the-end answers into real indexes.
        const int32_t first_column = std::clamp(column_at(static_cast<float>(visible.left - b.left)), 0, columns - 1);
        const int32_t last_column = std::clamp(column_at(static_cast<float>(visible.right - b.left)), 0, columns - 1);
        const int32_t first_row = std::clamp(row_at(static_cast<float>(visible.bottom - b.bottom)), 0, rows - 1);
        const int32_t last_row = std::clamp(row_at(static_cast<float>(visible.top - b.bottom)), 0, rows - 1);
        // The cell drawn just before, carried across rows too: for the first visible column of a
        // row it is the last visible cell of the row below. draw_cell() depends on this order for
        // joined selections and for the gap above a group.
        pnl_cell_content previous;
        gui_rect previous_rect;
        bool have_previous = false;
        for (int32_t row = first_row; row <= last_row; ++row) {
            for (int32_t column = first_column; column <= last_column; ++column) {
                pnl_cell_content cell;
                m_content->get_cell(column, row, cell);
                const gui_rect rect = cell_rect(row, column);
                const std::string text = pnl_cell_display_text(cell);
                // Tells draw_cell() that this is the cell being edited. It is cleared right after
                // the call, so it holds for that one cell.
                m_drawing_edited_cell = m_editing && row == m_edit_row && column == m_edit_column;
                draw_cell(context, cell, rect, have_previous ? &previous : nullptr, previous_rect,
                    column == first_column, visible, text, column);
                m_drawing_edited_cell = false;
                previous = std::move(cell);
                previous_rect = rect;
                have_previous = true;
            }
        }
    }

    // Marks the gap beneath row m_drop_row with a line two units high; -1 means no marker.
    if (m_drop_row >= 0) {
        const int32_t y = b.bottom + to_int(extra + static_cast<float>(m_drop_row) * m_style.row_height);
        fill(context, 51, 1.0f, { b.left, y, b.right, y + 1 });
        fill(context, 51, 1.0f, { b.left, y + 1, b.right, y + 2 });
    }
}

// Paints from back to front: selection, row decoration and separators, then triangle, check or
// button image, icon and text. rect shrinks from the left as the triangle and the icon take their
// space, so the order of these steps also sets where each part lands.
void pnl_table::draw_cell(OGL_draw_context& context, const pnl_cell_content& cell, const gui_rect& cell_rect_in,
    const pnl_cell_content* previous, const gui_rect& previous_rect, bool first_visible_column, const gui_rect& visible,
    const std::string& text, int32_t column)
{
    const gui_rect& b = bounds();
    gui_rect rect = cell_rect_in;

    if (cell.selected) {
        // Between two selected neighbours the fill starts at the previous cell's right side, so
        // the selection reads as one band. In the first visible column the previous cell belongs
        // to another row, and its edge must not be used.
        const int32_t left
            = (previous && previous->selected && !first_visible_column) ? previous_rect.right : rect.left;
        set_accent(k_swatch_selection);
        fill(context, k_accent_entry, 1.0f, { left, rect.bottom, rect.right, rect.top });
    }
    // The accent entry is shared, so it is set a second time: the selection fill above needs its
    // own swatch, and what follows needs the one for this kind of cell. Swapping the two would
    // change the colour of the fill.
    set_accent(cell.selected ? k_swatch_selected_row : cell.editable ? k_swatch_editable : k_swatch_plain);

    // Row-wide parts are drawn once per row, with its first visible cell, and reach across all its
    // columns. Cells drawn afterwards in the same row lie on top.
    if (first_visible_column) {
        if (m_style.row_decoration) {
            const bool open_group
                = cell.disclosure == pnl_disclosure_open_fixed || cell.disclosure == pnl_disclosure_open;
            if (open_group || cell.depth > 0) {
                // When the cell drawn before is a group, the tint starts one unit higher and
                // leaves a thin line between the two rows.
                const int32_t bottom = rect.bottom + ((previous && is_group(previous->disclosure)) ? 1 : 0);
                fill(context, 29, 0.6f, { b.left, bottom, b.right, rect.top });
                fill(context, 23, 1.0f, { b.left, rect.bottom, b.left + 4, rect.top });
            } else {
                fill(context, 34, 1.0f, { b.left, rect.bottom, b.left + 4, rect.top });
            }
        }
        if (m_style.separators) {
            const int32_t right = visible.right - (cell.depth > 0 ? 10 : 0);
            const int32_t line = std::max(rect.bottom, visible.bottom);
            fill(context, 34, 1.0f, { rect.left, line, right, line + 1 });
            // Groups and row 0, recognised by its bottom edge, get a line along their top as well.
            // The comparison truncates the spare height as cell_rect() does, so the two values
            // match exactly.
            if (is_group(cell.disclosure) || rect.bottom == b.bottom + to_int(extra_height())) {
                const int32_t y = std::min(rect.top, b.top - 1);
                fill(context, 34, 1.0f, { rect.left, y, visible.right, y + 1 });
            }
        }
    }

    // The same shift as in hit_test(), which keeps clicks on what is drawn; a change here needs
    // the same change there. Both sides are then held within the visible right edge.
    const int32_t shift = to_int(static_cast<float>(cell.depth) * m_style.indent);
    rect.left = std::min(rect.left + shift, visible.right);
    rect.right = std::min(rect.right + shift, visible.right);

    if (cell.disclosure != pnl_disclosure_none) {
        int32_t w = 0;
        int32_t h = 0;
        frame_size("disclose.png", 4, w, h);
        if (is_group(cell.disclosure)) {
            const bool open = cell.disclosure <= pnl_disclosure_open;
            // Frames 0 and 1 are open, 2 and 3 closed, the odd ones for a selected cell: a closed,
            // selected group uses 2 + 1 = 3.
            const int32_t frame = (open ? 0 : 2) + (cell.selected ? 1 : 0);
            draw_frame(context, "disclose.png", { rect.left + 4, rect.bottom + 4, rect.left + 4 + w, rect.top - 4 },
                frame, 4, 0, 1);
        }
        // The space is taken even when no triangle is drawn, so that the text of such a cell lines
        // up with that of groups. mouse_down() skips the same width.
        rect.left += w + k_disclosure_gap;
    }

    if (cell.kind >= pnl_cell_option && cell.kind <= pnl_cell_link) {
        draw_frame(context, check_image(cell.kind), { rect.left + 1, rect.bottom, rect.right, rect.top },
            cell.int_value != 0 ? 1 : 0, 2, m_style.centre_checks ? 1 : 0, 1);
    } else if (cell.kind == pnl_cell_button) {
        // For a button the cell's text names its image. Frame 0 is a button that cannot be
        // pressed, 1 idle, 2 under the pointer, and 3 under the pointer while a drop marker is
        // showing.
        int32_t frame = 0;
        if (cell.editable)
            frame = pointer_inside(rect) ? (m_drop_row >= 0 ? 3 : 2) : 1;
        draw_frame(context, cell.text, rect, frame, 4, 0, 1);
    }

    if (!cell.icon.empty()) {
        int32_t w = 0;
        int32_t h = 0;
        gui_skin_image_size(cell.icon, w, h);
        draw_frame(context, cell.icon, { rect.left, rect.bottom, rect.left + w, rect.top }, 0, 1, 0, 1);
        rect.left += w + 4;
    }

    // Another test on the order of the kinds: those numbered from pnl_cell_button up have no text
    // or box to draw.
    if (cell.kind == pnl_cell_none || cell.kind >= pnl_cell_button)
        return;
    const int32_t style = is_group(cell.disclosure) ? m_style.group_text_style
                                                    : m_style.column_text_styles[static_cast<size_t>(column)];
    const gui_font_metrics metrics = gui_text_style_metrics(style);
    // Text line plus margins, capped at the row and centred in it. A row of 22 with a line of 16
    // gives 19, placed 1 above the bottom; with tall_caret the 27 is capped to the full 22.
    const int32_t box_height = std::min(rect.height(), to_int(metrics.line_height) + 3 + (m_style.tall_caret ? 8 : 0));
    const int32_t box_bottom = rect.bottom + (rect.height() - box_height) / 2;
    const gui_rect box { rect.left, box_bottom, rect.right, box_bottom + box_height };
    // The text being edited is drawn with its caret and selection instead of the content's text. A
    // choice cell keeps its normal look, since it is edited through its list.
    if (m_drawing_edited_cell && cell.kind != pnl_cell_choice) {
        draw_edited_cell(context, box);
        return;
    }
    int32_t inset = 3;
    if (cell.kind == pnl_cell_choice) {
        inset = m_style.choice_text_inset;
        if (cell.editable) {
            int32_t w = 0;
            int32_t h = 0;
            frame_size(m_style.choice_image.c_str(), m_style.choice_image_frames, w, h);
            const int32_t list_line = to_int(gui_text_style_metrics(m_style.list_text_style).line_height);
            const int32_t height = std::min(rect.height(), std::max(h, list_line));
            const int32_t bottom = rect.bottom + (rect.height() - height) / 2;
            draw_frame(context, m_style.choice_image, { rect.left, bottom, rect.right, bottom + height },
                m_style.choice_image_frame, m_style.choice_image_frames);
        } else if (!cell.background_image.empty()) {
            inset = 8;
            draw_frame(context, cell.background_image, box, cell.background_frame, cell.background_frames);
        }
    } else if (!cell.editable || cell.selected || cell.selectable) {
        if (!cell.background_image.empty()) {
            inset = 8;
            draw_frame(context, cell.background_image, box, cell.background_frame, cell.background_frames);
        }
    } else {
        draw_frame(context, "fill_box_text.png", box, 1, 2);
    }
    const int32_t width = rect.width() - inset;
    gui_text_draw run;
    run.style = style;
    run.text = text;
    run.x = static_cast<float>(rect.left + inset);
    // Centres the text's ascent and descent in the row. With a height of 22, ascent 12 and descent
    // 4, the baseline is 3 + 4 = 7 above the bottom.
    run.baseline = static_cast<float>(rect.bottom)
        + (static_cast<float>(rect.height()) - metrics.ascent - metrics.descent) / 2.0f + metrics.descent;
    run.width_limit = width > 0 ? static_cast<float>(width) : 0.0f;
    run.wrap = false;
    run.colour = cell.text_color;
    gui_draw_styled_text(context, run);
}

void pnl_table::draw_drag_image(OGL_draw_context& context, float x, float y, bool accepted)
{
    (void)accepted;
    // The offsets were stored at the press, so the outline keeps the position relative to the
    // pointer that the cell had when it was picked up.
    const gui_rect r { to_int(x) + m_press_offsets.left, to_int(y) + m_press_offsets.bottom,
        to_int(x) + m_press_offsets.right, to_int(y) + m_press_offsets.top };
    fill(context, 51, 0.5f, { r.left, r.bottom, r.right, r.bottom + 1 });
    fill(context, 51, 0.5f, { r.left, r.top - 1, r.right, r.top });
    // The upright sides leave out the corners, which the horizontal lines already cover; drawn
    // twice, the half-transparent colour would be darker there.
    fill(context, 51, 0.5f, { r.left, r.bottom + 1, r.left + 1, r.top - 1 });
    fill(context, 51, 0.5f, { r.right - 1, r.bottom + 1, r.right, r.top - 1 });
}

// ---- Text ----

gui_mouse_response pnl_table::get_help_text(float x, float y, std::string& out)
{
    if (!m_content || m_content->row_count() <= 0 || m_content->column_count() <= 0)
        return gui_mouse_response::no();
    const gui_rect& b = bounds();
    const int32_t row = std::clamp(row_at(y - static_cast<float>(b.bottom)), 0, m_content->row_count() - 1);
    const int32_t column = std::clamp(column_at(x - static_cast<float>(b.left)), 0, m_content->column_count() - 1);
    // The indexes were clamped to the nearest cell, so a point outside the grid has to be rejected
    // here. The test uses the rectangle without the depth indent, unlike hit_test().
    if (!cell_rect(row, column).contains(x, y))
        return gui_mouse_response::no();
    pnl_cell_content cell;
    m_content->get_cell(column, row, cell);
    if (cell.tooltip.empty())
        return gui_mouse_response::no();
    out = cell.tooltip;
    return gui_mouse_response::yes();
}

std::string pnl_table::get_text() const
{
    std::string out;
    if (!m_content)
        return out;
    const int32_t rows = m_content->row_count();
    const int32_t columns = m_content->column_count();
    // Runs from the highest row down, since row 0 is at the bottom: the lines come out in the
    // order they are read on screen. A row without text still gives a line break.
    for (int32_t row = rows - 1; row >= 0; --row) {
        for (int32_t column = 0; column < columns; ++column) {
            pnl_cell_content cell;
            m_content->get_cell(column, row, cell);
            const std::string text = export_text(cell);
            if (!text.empty())
                out += text + " ";
        }
        out += "\n";
    }
    return out;
}

std::vector<gui_text_target> pnl_table::get_text_targets() const
{
    std::vector<gui_text_target> out;
    if (!m_content)
        return out;
    const int32_t rows = m_content->row_count();
    const int32_t columns = m_content->column_count();
    const gui_rect& b = bounds();
    // The order decides which of several equal texts keeps its rectangle: columns go left to right
    // and rows bottom to top, so it is the one furthest right and, within that column, the
    // highest. Cells wholly outside the bounds take no part.
    for (int32_t column = 0; column < columns; ++column) {
        for (int32_t row = 0; row < rows; ++row) {
            const gui_rect rect = cell_rect(row, column);
            if (rect.intersect(b).is_empty())
                continue;
            pnl_cell_content cell;
            m_content->get_cell(column, row, cell);
            std::string text = export_text(cell);
            if (text.empty())
                continue;
            const gui_rect normal { std::min(rect.left, rect.right), std::min(rect.bottom, rect.top),
                std::max(rect.left, rect.right), std::max(rect.bottom, rect.top) };
            // A later cell with the same text replaces the rectangle.
            auto same = std::find_if(out.begin(), out.end(), [&](const gui_text_target& t) { return t.text == text; });
            if (same != out.end())
                same->rect = normal;
            else
                out.push_back({ std::move(text), normal });
        }
    }
    return out;
}

// ---- Pointer ----

void pnl_table::mouse_move(float x, float y)
{
    // Remembered for draw(), which has no pointer position of its own and needs it to highlight
    // the button under the pointer.
    m_last_x = x;
    m_last_y = y;
    if (m_list_open)
        list_hover(x, y);
}

// Tries the uses of a press in order: open choice list, disclosure triangle, selection, row drag,
// then editing. The first that applies ends the call.
gui_mouse_response pnl_table::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    if (list_mouse_down(x, y))
        return gui_mouse_response::yes();
    int32_t row = 0;
    int32_t column = 0;
    gui_rect rect;
    pnl_cell_content cell;
    if (!hit_test(x, y, row, column, rect, cell))
        return gui_mouse_response::no();

    const int32_t left_edge = rect.left;
    if (cell.disclosure != pnl_disclosure_none) {
        int32_t w = 0;
        int32_t h = 0;
        frame_size("disclose.png", 4, w, h);
        rect.left += w + k_disclosure_gap;
        // Only groups that can be toggled react here. A press on the triangle of a fixed group
        // goes on to the selection and drag rules below.
        if (x < static_cast<float>(rect.left) && x >= static_cast<float>(left_edge)
            && (cell.disclosure == pnl_disclosure_open || cell.disclosure == pnl_disclosure_closed)) {
            m_content->toggle_disclosure(column, row);
            return gui_mouse_response::yes();
        }
    }

    const bool editable_press = cell.editable && x >= static_cast<float>(rect.left);
    bool to_selection = false;
    bool to_dragging = false;
    // A selectable cell is selected by the first press, and only a press on an already selected
    // one can drag or edit it. Pressing a selected cell again selects it once more, with the shift
    // state of that press, unless the press lands on an editable part or the cell can be dragged.
    if (cell.selectable && !cell.selected)
        to_selection = true;
    else if (cell.selectable && !editable_press && !cell.draggable)
        to_selection = true;
    else
        to_dragging = cell.draggable != 0;

    if (to_selection) {
        if (click_count >= 2 && cell.activatable)
            m_content->activate_cell(column, row);
        else
            m_content->select_cell(column, row, gui_shift_key_down());
        m_pressed = true;
        return gui_mouse_response::yes();
    }

    // A double click on a draggable cell skips the drag and goes on to the editing rules, so a
    // cell that is both draggable and editable can still be edited.
    if (to_dragging && click_count < 2) {
        m_press_x = x;
        m_press_y = y;
        const gui_rect cell_box = cell_rect(row, column);
        m_press_offsets = { cell_box.left - to_int(x), cell_box.bottom - to_int(y), cell_box.right - to_int(x),
            cell_box.top - to_int(y) };
        // The content is asked first: 0 starts the table's own row drag, anything else starts none
        // here. The press position and offsets must be stored before this, as drag_over() and
        // draw_drag_image() read them.
        if (m_content->begin_drag(column, row) == 0)
            gui_begin_drag(this, button);
        return gui_mouse_response::no();
    }

    m_pressed = true;
    if (!cell.editable)
        return gui_mouse_response::yes();
    switch (cell.kind) {
    case pnl_cell_button:
        // The cell is handed back unchanged: for a button the call itself tells the content of the
        // press.
        if (x >= static_cast<float>(rect.left))
            m_content->set_cell(column, row, cell);
        break;
    case pnl_cell_option:
    case pnl_cell_show_hide:
    case pnl_cell_lock:
    case pnl_cell_link: {
        // The sensitive area is a square as wide as the row is high, not the whole cell. With
        // centred checks, a cell 60 wide and rows of 20, it starts 20 in from the left.
        const int32_t side = to_int(m_style.row_height);
        int32_t square_left = rect.left;
        if (m_style.centre_checks)
            square_left = rect.left + (rect.width() - side) / 2;
        if (x >= static_cast<float>(square_left) && x < static_cast<float>(square_left + side)) {
            // Only the local copy changes. The content decides whether to keep the new value, and
            // the next draw asks it again.
            cell.int_value = cell.int_value != 0 ? 0 : 1;
            m_content->set_cell(column, row, cell);
        }
        break;
    }
    case pnl_cell_choice:
        open_choice_list(column, row, cell);
        break;
    case pnl_cell_text:
    case pnl_cell_int:
    case pnl_cell_float:
    case pnl_cell_completing_text:
        // The commit of an earlier edit may delete the table: nothing of it is touched after this.
        edit_press(column, row, cell, rect, x, y, click_count);
        break;
    default:
        break;
    }
    return gui_mouse_response::yes();
}

gui_mouse_response pnl_table::mouse_drag(float x, float y, int32_t button)
{
    (void)button;
    if (m_selecting_text && m_editing)
        drag_selection(x, y);
    return gui_mouse_response::yes();
}

void pnl_table::click_up(float x, float y, int32_t button)
{
    (void)button;
    m_selecting_text = false;
    (void)list_click_up(x, y);
    m_pressed = false;
}

gui_mouse_response pnl_table::get_cursor(float x, float y, int32_t& cursor)
{
    int32_t row = 0;
    int32_t column = 0;
    gui_rect rect;
    pnl_cell_content cell;
    if (!hit_test(x, y, row, column, rect, cell))
        return gui_mouse_response::no();
    if (cell.selectable || cell.editable || cell.kind >= pnl_cell_choice) {
        cursor = gui_cursor_button;
        return gui_mouse_response::yes();
    }
    return gui_mouse_response::no();
}

int32_t pnl_table::drop_index_at(float y) const
{
    if (!m_content)
        return -1;
    // Adding half a row turns the row under the pointer into the nearest gap between rows. With
    // rows of 20 and no spare height, y = 25 gives 35 / 20 = 1 and y = 35 gives 45 / 20 = 2. The
    // row count itself is valid and means above the top row; the content can refuse any index.
    const int32_t index = row_at(y - static_cast<float>(bounds().bottom) + m_style.row_height / 2.0f);
    if (index >= 0 && index <= m_content->row_count() && m_content->can_drop_at(index))
        return index;
    return -1;
}

int32_t pnl_table::drag_over(float x, float y, gui_drag_data* data)
{
    m_drop_row = -1;
    // A table takes back only its own rows; data dragged from elsewhere, another table included,
    // is refused.
    if (data != static_cast<gui_drag_data*>(this))
        return 0;
    if (std::fabs(x - m_press_x) < k_drag_threshold || std::fabs(y - m_press_y) < k_drag_threshold)
        return 0;
    m_drop_row = drop_index_at(y);
    return m_drop_row >= 0 ? 1 : 0;
}

void pnl_table::drag_leave(gui_drag_data* data)
{
    (void)data;
    m_drop_row = -1;
}

int32_t pnl_table::drop(float x, float y, gui_drag_data* data)
{
    (void)x;
    // The marker goes on every path, including a refused drop, and the target is worked out again
    // from y.
    m_drop_row = -1;
    if (data != static_cast<gui_drag_data*>(this))
        return 0;
    const int32_t index = drop_index_at(y);
    if (index < 0)
        return 0;
    // Only the target index is passed, so the content itself has to know which rows are being
    // moved.
    m_content->drop_at(index);
    return 1;
}

// ---- The dynamic table ----

dynamic_table::dynamic_table(dynamic_table_content* content, const pnl_table_style& style, gui_widget* parent)
    : pnl_table(content, style, parent)
    , m_dynamic_content(content)
{
    // Made without a parent, so the table owns it until set_header_in_tree() says that the widget
    // tree does.
    m_header = new pnl_table_header(content, this, style.header_text_style);
}

dynamic_table::~dynamic_table()
{
    // A header in the tree is deleted by the tree, and deleting it here as well would free it
    // twice.
    if (!m_header_in_tree)
        delete m_header;
}

void dynamic_table::get_focus_rect(gui_rect& out) const
{
    int32_t row = -1;
    int32_t column = -1;
    // content() is the one that becomes null when the content is destroyed; m_dynamic_content
    // keeps its old value. It must not be used without this check, here or in poll_changes().
    if (m_dynamic_content && content())
        m_dynamic_content->get_focus_cell(row, column);
    const int32_t rows = content() ? content()->row_count() : 0;
    const int32_t columns = content() ? content()->column_count() : 0;
    if (row >= 0 && column >= 0 && row < rows && column < columns)
        out = cell_rect(row, column);
    else if (rows > 0 && columns > 0)
        out = cell_rect(rows - 1, columns - 1);
    else
        out = { bounds().left, bounds().bottom, bounds().left, bounds().bottom };
    out = { std::min(out.left, out.right), std::min(out.bottom, out.top), std::max(out.left, out.right),
        std::max(out.bottom, out.top) };
}

std::pair<bool, bool> dynamic_table::poll_changes()
{
    if (!m_dynamic_content || !content())
        return { false, false };
    // By their use, the first flag means that the table's height has to be measured again, and the
    // second that scrolling_table::update() should bring the focus cell into view.
    const std::pair<bool, bool> changes = m_dynamic_content->poll_changes();
    if (changes.first)
        invalidate(gui_height_stale);
    return changes;
}

// ---- The header ----

pnl_table_header::pnl_table_header(pnl_table_content* content, pnl_table* table, int32_t text_style)
    : gui_widget(nullptr, 0)
    , m_content(content)
    , m_table(table)
    , m_text_style(text_style)
{
    if (m_content)
        m_content->m_headers.push_back(this);
}

pnl_table_header::~pnl_table_header()
{
    if (m_content)
        std::erase(m_content->m_headers, this);
}

bool pnl_table_header::sortable(int32_t column) const
{
    // column_at() answers -1 for a point on no column, so the sign is tested before the content is
    // asked about the column.
    return column >= 0 && m_content && m_content->is_sortable() && m_content->is_column_sortable(column);
}

int32_t pnl_table_header::column_at(float x) const
{
    if (!m_content || !m_table)
        return -1;
    const int32_t columns = m_content->column_count();
    const auto left = static_cast<float>(bounds().left);
    for (int32_t column = 0; column < columns; ++column) {
        const float l = left + (column > 0 ? m_table->column_right(column - 1) : 0.0f);
        const float r = left + m_table->column_right(column);
        // Both comparisons are strict, so a point exactly on a border belongs to no column,
        // whereas the table's own column_at() gives it to the column on the right.
        if (l < x && x < r)
            return column;
    }
    return -1;
}

std::string pnl_table_header::get_text() const
{
    std::string out;
    if (!m_content)
        return out;
    const int32_t columns = m_content->column_count();
    for (int32_t column = 0; column < columns; ++column)
        out += m_content->column_title(column) + " ";
    return out;
}

void pnl_table_header::draw(OGL_draw_context& context, const gui_rect& bounds_rect, const gui_rect& visible)
{
    (void)bounds_rect;
    if (!m_content || !m_table)
        return;
    const int32_t columns = m_content->column_count();
    if (columns <= 0)
        return;
    const gui_rect& b = bounds();
    // The edges come from the table, so titles stay above their columns without a layout of their
    // own, and the table must be laid out for them to be right.
    const int32_t first = std::clamp(m_table->column_at(static_cast<float>(visible.left - b.left)), 0, columns - 1);
    const int32_t last = std::clamp(m_table->column_at(static_cast<float>(visible.right - b.left)), 0, columns - 1);
    for (int32_t column = first; column <= last; ++column) {
        const std::string title = m_content->column_title(column);
        if (title.empty())
            continue;
        const int32_t x0 = b.left + (column > 0 ? to_int(m_table->column_right(column - 1)) : 0) + 3;
        const int32_t right = std::min(b.left + to_int(m_table->column_right(column)), visible.right);
        const int32_t width = right - x0;
        if (width <= 0)
            continue;
        const int32_t alignment = std::clamp(m_content->column_alignment(column), 0, 2);
        gui_text_draw run;
        run.style = m_text_style;
        run.text = title;
        // The anchor follows the alignment: the left edge for 0, the middle for 1, the right edge
        // for 2. The clamp above keeps a content's other values within these three.
        run.x = static_cast<float>(alignment == 0 ? x0 : alignment == 1 ? x0 + width / 2 : right);
        run.baseline = static_cast<float>(b.bottom + 3);
        run.width_limit = static_cast<float>(width);
        run.alignment = alignment;
        run.wrap = false;
        run.colour = column == m_pressed_column ? 51 : -1;
        gui_draw_styled_text(context, run);
        if (m_content->is_sortable() && column == m_content->sort_column()) {
            const char* image = m_content->sort_flag() ? "button_sort_descending.png" : "button_sort_ascending.png";
            int32_t w = 0;
            int32_t h = 0;
            frame_size(image, 2, w, h);
            const int32_t x = x0 + to_int(gui_measure_styled_text(m_text_style, title)) + 3;
            draw_frame(context, image, { x, b.bottom, x + w, b.bottom + h }, column == m_pressed_column ? 1 : 0, 2);
        }
    }
}

gui_mouse_response pnl_table_header::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    (void)y, (void)button, (void)click_count;
    const int32_t column = column_at(x);
    if (!sortable(column))
        return gui_mouse_response::no();
    // The press only marks the title. Sorting waits for click_up(), so moving off the column
    // before releasing cancels it.
    m_pressed_column = column;
    return gui_mouse_response::yes();
}

void pnl_table_header::click_up(float x, float y, int32_t button)
{
    (void)y, (void)button;
    // Copied and cleared first, so the title stops looking pressed even when the release does not
    // sort.
    const int32_t pressed = m_pressed_column;
    m_pressed_column = -1;
    if (pressed < 0 || !m_content || column_at(x) != pressed)
        return;
    // The column already sorted by turns its direction round; a newly chosen one starts with the
    // content's default direction.
    const bool flag = m_content->sort_column() == pressed ? !m_content->sort_flag() : m_content->default_sort_flag();
    m_content->sort_by(pressed, flag);
}

void pnl_table_header::click_cancel(int32_t button)
{
    (void)button;
    m_pressed_column = -1;
}

gui_mouse_response pnl_table_header::get_cursor(float x, float y, int32_t& cursor)
{
    (void)y;
    if (!sortable(column_at(x)))
        return gui_mouse_response::no();
    cursor = gui_cursor_button;
    return gui_mouse_response::yes();
}

void pnl_table_header::measure_width(int32_t& out)
{
    out = (m_table && m_content) ? to_int(m_table->column_right(m_content->column_count())) : 0;
}

void pnl_table_header::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    out = 17;
}

// ---- The scrolling table ----

scrolling_table::scrolling_table(std::string name, dynamic_table_content* content, bool show_header,
    bool scroll_horizontally, int32_t background_color, const pnl_table_style& style)
    : gui_widget_controller(std::move(name))
{
    gui_builder builder(this, gui_plain_skin_table(), 1.0f);
    m_table = new dynamic_table(content, style, nullptr);
    // One specification serves any number of columns, as layout() repeats it. With three columns
    // in a width of 600, spare is 600 - 100 - 200 = 300 and every column becomes 100 + 300 / 3 =
    // 200.
    m_table->set_column(0, 100, 1);
    builder.begin_packer("scrolling table");
    builder.pack_top();
    if (show_header) {
        builder.add_widget(m_table->header());
        // Hands ownership of the header to the tree and has to go with the line above; without it
        // the table's destructor would delete the header too.
        m_table->set_header_in_tree();
        builder.add_placard("separator_hor_tight.png");
        builder.add_vertical_space(4);
    }
    // Comes after the header has been packed at the top, so the scroller takes the space that is
    // left.
    builder.pack_fill();
    m_viewport = builder.begin_scroller(scroll_horizontally ? 1 : 0, 1, std::string());
    builder.add_widget(m_table);
    if (background_color != -1)
        builder.add_solid_background(background_color, 0.6f);
    // Closes the scroller, and the next call closes the packer around it.
    builder.end_container();
    builder.end_container();
    builder.finish();
}

scrolling_table::~scrolling_table()
{
    // The table leaves the tree first; the header, when it sits in the tree, goes with the root.
    delete m_table;
    m_table = nullptr;
}

void scrolling_table::scroll_focus_into_view()
{
    gui_rect rect;
    m_table->get_focus_rect(rect);
    m_table->scroll_rect_into_view(rect.left, rect.bottom, rect.right, rect.top, 0.0);
}

// Meant to be called repeatedly, since the delayed scroll counts calls and the content's changes
// are picked up by polling.
void scrolling_table::update()
{
    // Counts before polling, so a delay set in this call is not shortened by it. Set to 2 in one
    // call, it drops to 1 in the next and scrolls in the one after.
    if (m_scroll_countdown > 0 && --m_scroll_countdown == 0)
        scroll_focus_into_view();
    const std::pair<bool, bool> changes = m_table->poll_changes();
    if (!changes.second)
        return;
    // A change in height moves the cells, and their rectangles are right only after a new layout,
    // so the scroll waits. With the height unchanged the focus rectangle is already valid and the
    // scroll happens at once.
    if (changes.first)
        m_scroll_countdown = 2;
    else
        scroll_focus_into_view();
}
