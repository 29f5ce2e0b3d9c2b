#pragma once
// The toolkit's table: a grid of cells that a content object supplies (texts, numbers, choice lists, check images,
// buttons, disclosure triangles with indentation, tooltips), a header of column titles that sorts, selection and
// row drag and drop routed to the content.
//
//   pnl_table_content / dynamic_table_content: the source of rows and cells, implemented by each user.
//   pnl_table / dynamic_table: the grid widget.
//   pnl_table_header: the row of column titles.
//   scrolling_table: a controller holding an optional header over the table in a scroll area.
//
// Rows count from the bottom: row 0 is the lowest row on screen, row row_count - 1 the top one; a content that
// wants its first item at the top presents its items in reverse. Rows are anchored to the widget's top edge; spare
// height lies below row 0. Every row has the style's height, so only the visible cells are fetched and drawn.
//
// Tables keep no values: every draw and every click reads the cells afresh from the content. Main thread only.

#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class pnl_table;
class gui_scroller;
class pnl_table_header;
class pnl_table_editor;
struct pnl_table_editor_deleter {
    void operator()(pnl_table_editor* editor) const;
};

// Cell kinds.
enum pnl_cell_kind : int32_t {
    pnl_cell_none = 0,
    pnl_cell_text = 1,
    pnl_cell_int = 2,
    pnl_cell_float = 3,
    pnl_cell_choice = 4,
    pnl_cell_completing_text = 5,
    pnl_cell_button = 6,
    pnl_cell_option = 7,
    pnl_cell_show_hide = 8,
    pnl_cell_lock = 9,
    pnl_cell_link = 10,
};

// Disclosure states: only open and closed react to clicks; leaf keeps the triangle's space without drawing it.
enum pnl_disclosure : int32_t {
    pnl_disclosure_none = 0,
    pnl_disclosure_open_fixed = 1,
    pnl_disclosure_open = 2,
    pnl_disclosure_closed_fixed = 3,
    pnl_disclosure_closed = 4,
    pnl_disclosure_leaf = 5,
};

// Fills the suggestion list of a completing-text cell from the edit text; completes the edit text on Tab and
// answers non-zero when it changed it.
using pnl_list_source_fn = void (*)(const std::string& text, std::vector<std::string>& out, void* data);
using pnl_completer_fn = int32_t (*)(std::string& text, void* data);

// One cell as the content describes it. The table clears the record before every get_cell.
struct pnl_cell_content {
    int32_t kind = pnl_cell_none;
    int32_t selected = 0; // the row is selected
    int32_t disclosure = pnl_disclosure_none;
    int32_t depth = 0; // indentation level
    std::string text; // text cells; image name of a button; '-'-separated items of a choice
    char separator = '-';
    std::string icon; // skin image drawn before the text
    int32_t int_value = 0; // integer cells, the chosen item of a choice, on/off of the check kinds
    float float_value = 0.0f;
    std::string background_image;
    int32_t background_frames = 1;
    int32_t background_frame = 0;
    pnl_list_source_fn list_source = nullptr;
    pnl_completer_fn completer = nullptr;
    void* callback_data = nullptr;
    int32_t decimals = 0; // digits after the point of number cells
    int32_t text_color = -1; // palette index replacing the text style's colour; -1 keeps it
    int32_t editable = 0;
    int32_t selectable = 0;
    int32_t draggable = 0;
    int32_t activatable = 0;
    std::string tooltip;
};

// The text a cell shows (and starts editing with).
std::string pnl_cell_display_text(const pnl_cell_content& cell);

// The look of one table.
struct pnl_table_style {
    float row_height = 20.0f;
    float indent = 10.0f;
    bool tall_caret = false;
    bool centre_checks = false;
    float list_inset = 3.0f;
    int32_t caret_color = 22;
    int32_t selection_color = 56;
    std::string choice_image;
    int32_t choice_image_frames = 2;
    int32_t choice_image_frame = 1;
    int32_t choice_text_inset = 3;
    bool separators = false; // lines between rows in the first column; cells shifted 8 to the right
    bool row_decoration = false; // group bands and depth bars in the first column
    bool stripes = false; // alternating row bands over the whole widget
    int32_t cell_text_style = 16;
    int32_t header_text_style = 16;
    int32_t list_text_style = 47;
    int32_t group_text_style = 16;
    std::vector<int32_t> column_text_styles; // per column; grown with copies of cell_text_style on draw
};

// Fills the style from one of the presets 0 to 3 (any other number gives 0).
void pnl_table_style_preset(pnl_table_style& style, int32_t preset);

// The source of rows and cells. Tables and headers attach themselves while they live; destroying the content
// leaves them without one.
class pnl_table_content {
public:
    pnl_table_content() = default;
    pnl_table_content(const pnl_table_content&) = delete;
    pnl_table_content& operator=(const pnl_table_content&) = delete;
    virtual ~pnl_table_content();

    virtual int32_t column_count() = 0;
    virtual int32_t row_count() = 0;
    virtual void get_cell(int32_t column, int32_t row, pnl_cell_content& out) = 0;
    // The user changed or pressed the cell; the record carries the new value.
    virtual void set_cell(int32_t column, int32_t row, const pnl_cell_content& cell) = 0;
    // A click on a selectable cell; extend while Shift is held.
    virtual void select_cell(int32_t column, int32_t row, bool extend) = 0;
    // A double click on an activatable cell.
    virtual void activate_cell(int32_t column, int32_t row) { (void)column, (void)row; }
    virtual void toggle_disclosure(int32_t column, int32_t row) = 0;
    // An empty title draws nothing.
    virtual std::string column_title(int32_t column) = 0;
    // 0 left, 1 centre, 2 right.
    virtual int32_t column_alignment(int32_t column) { return (void)column, 0; }
    // Dragged rows may be dropped at this insertion index (0 .. row_count).
    virtual bool can_drop_at(int32_t row) = 0;
    virtual void drop_at(int32_t row) = 0;
    // A press on a draggable cell: 0 lets the table drag the row, anything else means the content handled it.
    virtual int32_t begin_drag(int32_t column, int32_t row) { return (void)column, (void)row, 0; }
    virtual bool is_sortable() { return false; }
    virtual bool is_column_sortable(int32_t column) { return (void)column, is_sortable(); }
    virtual void sort_by(int32_t column, bool flag) { (void)column, (void)flag; }
    // -1: not sorted.
    virtual int32_t sort_column() { return -1; }
    virtual bool sort_flag() { return true; }
    // The direction flag a newly chosen sort column starts with.
    virtual bool default_sort_flag() { return true; }

    // Re-measures every attached table and header (after the rows changed).
    void invalidate_views();

    const std::vector<pnl_table*>& tables() const { return m_tables; }

private:
    friend class pnl_table;
    friend class pnl_table_header;
    std::vector<pnl_table*> m_tables; // not owned
    std::vector<pnl_table_header*> m_headers; // not owned
};

// A content whose rows change while shown: polled every frame, with a focus cell to keep visible.
class dynamic_table_content : public pnl_table_content {
public:
    // first: the rows changed (the table re-measures its height); second: scroll the focus cell into view.
    virtual std::pair<bool, bool> poll_changes() = 0;
    // -1 for none.
    virtual void get_focus_cell(int32_t& row, int32_t& column) = 0;
    // Asks every attached table to scroll the focus cell's rectangle into view.
    void scroll_focus_into_view();
};

class pnl_table : public gui_widget, public gui_drag_data {
public:
    pnl_table(pnl_table_content* content, const pnl_table_style& style, gui_widget* parent);
    ~pnl_table() override;

    pnl_table_content* content() const { return m_content; }
    const pnl_table_style& style() const { return m_style; }

    // Inserts a column's sizing (fixed width and share of the spare width) at the index.
    void set_column(int32_t index, float width, float weight);
    const std::vector<float>& column_rights() const { return m_column_rights; }
    const std::vector<float>& column_widths() const { return m_column_widths; }

    // ---- Geometry (x, y relative to the widget's left and bottom) ----
    // Spare height below row 0.
    float extra_height() const;
    int32_t row_at(float y) const;
    float column_right(int32_t column) const;
    int32_t column_at(float x) const;
    // Absolute rectangle of a cell, without indentation.
    gui_rect cell_rect(int32_t row, int32_t column) const;
    // The cell under an absolute point, its indentation taken into account; false when none.
    bool hit_test(float x, float y, int32_t& row, int32_t& column, gui_rect& rect, pnl_cell_content& cell) const;
    // The insertion index under a row drag; -1 when none.
    int32_t drop_row() const { return m_drop_row; }

    // ---- Editing in place and the pop-up lists ----
    // Edits a text, number or completing-text cell: the buffer starts as the cell's display text, all selected;
    // the table takes the focus. A completing-text cell opens its suggestion list with its top-left corner at
    // (list_x, list_y).
    void begin_edit(int32_t column, int32_t row, const pnl_cell_content& cell, float list_x, float list_y);
    // Ends an edit; with commit the buffer goes to the content (texts as they are, numbers as atol/atof read them).
    void end_edit(bool commit);
    // Opens or refreshes the suggestion list from the source; without a source closes it.
    void show_list(pnl_list_source_fn source, pnl_completer_fn completer, void* data, float x, float y);
    bool editing() const { return m_editing; }
    const std::string& edit_text() const { return m_edit_text; }
    int32_t edit_column() const { return m_edit_column; }
    int32_t edit_row() const { return m_edit_row; }
    bool list_open() const { return m_list_open; }
    // The choice list's cell; -1 for a suggestion list.
    int32_t list_column() const { return m_list_column; }
    const std::vector<std::string>& list_items() const { return m_list_items; }
    const gui_rect& list_rect() const { return m_list_rect; }
    int32_t list_scroll() const { return m_list_scroll; }
    // The list's row height.
    float list_line_height() const;

    // ---- gui_widget ----
    bool accepts_focus() const override { return m_editing; }
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;
    void focus_lost() override;
    void draw_overlay(OGL_draw_context& context) override;
    void overlay_dismissed() override;
    gui_mouse_response mouse_wheel(float x, float y, float steps) override;
    gui_mouse_response get_help_text(float x, float y, std::string& out) override;
    // Rows from the top down, each cell's text followed by a space, each row ended by a newline.
    std::string get_text() const override;
    std::vector<gui_text_target> get_text_targets() const override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void mouse_move(float x, float y) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    int32_t drag_enter(float x, float y, gui_drag_data* data) override { return drag_over(x, y, data); }
    int32_t drag_over(float x, float y, gui_drag_data* data) override;
    void drag_leave(gui_drag_data* data) override;
    int32_t drop(float x, float y, gui_drag_data* data) override;
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    // ---- gui_drag_data ----
    void draw_drag_image(OGL_draw_context& context, float x, float y, bool accepted) override;

    bool pressed() const { return m_pressed; }

private:
    friend class pnl_table_content;
    void draw_cell(OGL_draw_context& context, const pnl_cell_content& cell, const gui_rect& rect,
        const pnl_cell_content* previous, const gui_rect& previous_rect, bool first_visible_column,
        const gui_rect& visible, const std::string& text, int32_t column);
    int32_t drop_index_at(float y) const;
    bool pointer_inside(const gui_rect& rect) const;
    // The list parts of the pointer operations; true when the list took the event.
    bool list_mouse_down(float x, float y);
    bool list_click_up(float x, float y);
    // The pointer near the open list's bottom or top edge scrolls it by one.
    void list_hover(float x, float y);
    // A press on an editable text-like cell (rect: the hit rectangle after indentation and triangle).
    void edit_press(int32_t column, int32_t row, const pnl_cell_content& cell, const gui_rect& rect, float x, float y,
        int32_t click_count);
    void open_choice_list(int32_t column, int32_t row, const pnl_cell_content& cell);
    void close_list();
    bool inside_list(float x, float y) const;
    void clamp_list_scroll();
    int32_t visible_list_rows() const;
    void draw_edited_cell(OGL_draw_context& context, const gui_rect& box);
    void drag_selection(float x, float y);
    // Tab without a completer: commits, then edits the next editable text-like cell in reading order.
    void tab_to_next_cell(bool backward);
    // Moves the open list into the window that holds it.
    void fit_list_in_window();

protected:
    pnl_table_content* m_content = nullptr; // not owned
    pnl_table_style m_style;
    std::vector<float> m_column_rights;
    std::vector<float> m_column_widths;
    std::vector<float> m_column_weights;
    float m_last_x = -999.0f;
    float m_last_y = -999.0f;
    bool m_pressed = false;
    float m_press_x = 0.0f;
    float m_press_y = 0.0f;
    gui_rect m_press_offsets; // the pressed cell's rectangle relative to the press position
    int32_t m_drop_row = -1;

    // The cell editor.
    friend class pnl_table_editor;
    std::unique_ptr<pnl_table_editor, pnl_table_editor_deleter> m_editor;
    std::string m_edit_text;
    int32_t m_edit_column = 0;
    int32_t m_edit_row = 0;
    float m_edit_scroll = 0.0f;
    float m_edit_text_x = 0.0f;
    bool m_editing = false;
    bool m_selecting_text = false;
    bool m_drawing_edited_cell = false;
    OGL_draw_context* m_edit_context = nullptr; // only while the editor draws
    // Cleared by the destructor: the content's answers to a commit or a selection may delete the table.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    // The pop-up list (a choice list or the suggestions of a completing-text cell).
    bool m_list_open = false;
    bool m_press_in_list = false;
    double m_list_open_time = 9e9;
    gui_rect m_list_rect;
    std::vector<std::string> m_list_items;
    int32_t m_list_scroll = 0;
    int32_t m_list_column = -1;
    int32_t m_list_row = -1;
    pnl_list_source_fn m_list_source = nullptr;
    pnl_completer_fn m_completer = nullptr;
    void* m_callback_data = nullptr;
};

class dynamic_table : public pnl_table {
public:
    dynamic_table(dynamic_table_content* content, const pnl_table_style& style, gui_widget* parent);
    ~dynamic_table() override;

    // The focus cell's rectangle, else the top-right cell's, else an empty rectangle at the bottom-left corner.
    virtual void get_focus_rect(gui_rect& out) const;
    // The second flag of poll_changes.
    virtual bool poll_scroll_request() { return poll_changes().second; }
    // Asks the content; the rows changed: the height is measured again.
    virtual std::pair<bool, bool> poll_changes();

    pnl_table_header* header() const { return m_header; }
    // The header now lives in a widget tree, which deletes it.
    void set_header_in_tree() { m_header_in_tree = true; }

private:
    dynamic_table_content* m_dynamic_content = nullptr; // not owned
    pnl_table_header* m_header = nullptr; // owned unless m_header_in_tree
    bool m_header_in_tree = false;
};

// The row of column titles over a table, with the sort marker; a press on a sortable title sorts by it.
class pnl_table_header : public gui_widget {
public:
    pnl_table_header(pnl_table_content* content, pnl_table* table, int32_t text_style);
    ~pnl_table_header() override;

    pnl_table_content* content() const { return m_content; }
    // The column under an absolute x; -1 when none.
    int32_t column_at(float x) const;
    int32_t pressed_column() const { return m_pressed_column; }

    bool accepts_focus() const override { return false; }
    bool handle_key(int32_t, int32_t, uint32_t) override { return false; }
    std::string get_text() const override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

private:
    friend class pnl_table_content;
    bool sortable(int32_t column) const;

    pnl_table_content* m_content = nullptr; // not owned
    pnl_table* m_table = nullptr; // not owned
    int32_t m_text_style = 16;
    int32_t m_pressed_column = -1;
};

// A controller that shows a dynamic table in a scroll area, with the header and a separator above it when asked,
// and keeps the content's focus cell in view. Its owner reaches the table through table() to specify columns.
class scrolling_table : public gui_widget_controller {
public:
    // background_color -1: no background behind the table.
    scrolling_table(std::string name, dynamic_table_content* content, bool show_header, bool scroll_horizontally,
        int32_t background_color, const pnl_table_style& style);
    ~scrolling_table() override;

    dynamic_table* table() const { return m_table; }
    // The scroll area's viewport, the table's parent.
    gui_scroller* viewport() const { return m_viewport; }

    // Polls the table's changes once per frame; a requested scroll waits two frames when the rows changed too,
    // so that the new rows are laid out first.
    void update() override;
    // The table's focus rectangle, scrolled into view.
    void scroll_focus_into_view();

private:
    dynamic_table* m_table = nullptr; // owned
    gui_scroller* m_viewport = nullptr; // in the tree
    int32_t m_scroll_countdown = -1;
};
