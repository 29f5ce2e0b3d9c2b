// The table: column and row geometry, hit tests with indentation, display texts, the header's sorting, disclosure,
// selection, check and button cells, row drag and drop (by hand and through the mouse routing), the text export
// and click targets, drawing into a recording context, and the content's links to its views.
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_scroll.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_table.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_draw_fixture.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The test host's font: every byte 7 units wide, ascent 10, descent 3, line height 15.

namespace {

using strings = std::vector<std::string>;

// Rows of cells; row 0 is the lowest on screen. Every call that changes something is logged.
class test_content : public dynamic_table_content {
public:
    // set_texts leaves this count alone, so a test with rows of another width has to set it
    // itself; the tables ask for it through column_count.
    int32_t columns = 2;
    std::vector<std::vector<pnl_cell_content>> rows; // rows[row][column]
    strings titles { "Name", "Size" };
    strings log;
    bool sortable = false;
    // -1 means that no column is sorted yet. sort_by stores its arguments here and in sorted_flag,
    // and sort_column and sort_flag hand them back, so a header's second press on the same title
    // sees the column as sorted.
    int32_t sorted_column = -1;
    bool sorted_flag = true;
    // The direction for a column that is not the sorted one yet. The header test sets it to false
    // and gets "up" from the first press.
    bool default_flag = true;
    // The one insertion index that can_drop_at refuses. With -1 every index from 0 upwards is
    // accepted.
    int32_t drops_refused_at = -1;
    // Counts calls of get_cell, so that the drawing tests can tell which cells were fetched and
    // not just which were painted.
    int32_t cell_reads = 0;
    // First: the rows changed; second: the focus cell should be scrolled into view. Reading does
    // not clear the pair, so a test that wants a single report must reset it before the next poll.
    std::pair<bool, bool> changes { false, false };
    std::function<void()> on_set; // runs after a set_cell is logged
    // A negative row or column means that there is no focus cell; a table then falls back to its
    // top-right cell.
    int32_t focus_row = -1;
    int32_t focus_column = -1;

    int32_t column_count() override { return columns; }
    int32_t row_count() override { return static_cast<int32_t>(rows.size()); }
    // Row and column are not checked against the vectors, so a caller that asks for a cell that is
    // not there reads out of range. The tests with emptied rows rely on the table not asking.
    void get_cell(int32_t column, int32_t row, pnl_cell_content& out) override
    {
        ++cell_reads;
        out = rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
    }
    void set_cell(int32_t column, int32_t row, const pnl_cell_content& cell) override
    {
        // Only int_value goes into the log. A committed text cell therefore shows as "set 0,0 0"
        // whatever was typed, and tests read the text from the cell itself.
        log.push_back(
            "set " + std::to_string(column) + "," + std::to_string(row) + " " + std::to_string(cell.int_value));
        rows[static_cast<size_t>(row)][static_cast<size_t>(column)] = cell;
        // The hook comes last because it may delete the table that is calling. The value is stored
        // and logged by then, and nothing here touches the caller afterwards.
        if (on_set)
            on_set();
    }
    // The selection is only logged; the cell's selected flag stays as the test set it. Cases that
    // run one after the other on the same content therefore do not influence each other through
    // it.
    void select_cell(int32_t column, int32_t row, bool extend) override
    {
        log.push_back("select " + std::to_string(column) + "," + std::to_string(row) + (extend ? " extend" : ""));
    }
    void activate_cell(int32_t column, int32_t row) override
    {
        log.push_back("activate " + std::to_string(column) + "," + std::to_string(row));
    }
    void toggle_disclosure(int32_t column, int32_t row) override
    {
        log.push_back("toggle " + std::to_string(column) + "," + std::to_string(row));
    }
    std::string column_title(int32_t column) override
    {
        // A column past the last title gets an empty title, so columns may outnumber titles.
        return column < static_cast<int32_t>(titles.size()) ? titles[static_cast<size_t>(column)] : std::string();
    }
    bool can_drop_at(int32_t row) override { return row != drops_refused_at; }
    void drop_at(int32_t row) override { log.push_back("drop " + std::to_string(row)); }
    bool is_sortable() override { return sortable; }
    // Column 0 alone can be sorted, and only while sortable is set; column 1 is there to show that
    // a press on an unsortable title is not handled.
    bool is_column_sortable(int32_t column) override { return sortable && column == 0; }
    // Records the request without reordering the rows. Keeping column and flag is what lets the
    // header flip the direction on the next press.
    void sort_by(int32_t column, bool flag) override
    {
        log.push_back("sort " + std::to_string(column) + (flag ? " down" : " up"));
        sorted_column = column;
        sorted_flag = flag;
    }
    int32_t sort_column() override { return sorted_column; }
    bool sort_flag() override { return sorted_flag; }
    bool default_sort_flag() override { return default_flag; }
    std::pair<bool, bool> poll_changes() override { return changes; }
    void get_focus_cell(int32_t& row, int32_t& column) override
    {
        row = focus_row;
        column = focus_column;
    }

    // Text rows: every cell a selectable text cell.
    void set_texts(const std::vector<strings>& texts)
    {
        // The rows are replaced and the views are not told. References taken earlier from cell()
        // are invalid after this, and a table that is already laid out keeps its old geometry
        // until the next layout.
        rows.clear();
        for (const strings& row : texts) {
            std::vector<pnl_cell_content> cells;
            for (const std::string& text : row) {
                pnl_cell_content cell;
                cell.kind = pnl_cell_text;
                cell.text = text;
                cell.selectable = 1;
                cells.push_back(cell);
            }
            rows.push_back(cells);
        }
    }
    // Gives a reference into rows, for changing a cell in place. It holds until rows is cleared or
    // rebuilt.
    pnl_cell_content& cell(int32_t column, int32_t row)
    {
        return rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
    }
};

// The style is filled from the host's font at the time of the call, so a test host must exist, and
// a later change of the font shows only in presets made after it.
pnl_table_style preset(int32_t number)
{
    pnl_table_style style;
    pnl_table_style_preset(style, number);
    return style;
}

// Fixture for the tests without a drawing context. The host is declared before the content and so
// outlives it, and tables that are locals of a test go before both.
class table_test : public ::testing::Test {
protected:
    // The width 12 matters to the hit tests: the triangle's area is 12 + 8 = 20 wide. The height
    // 48 holds four frames, one above the other.
    table_test() { host.images["disclose.png"] = { 12, 48 }; }

    // A table of the content in a widget at (10, 20) of the size, its columns laid out.
    std::unique_ptr<pnl_table> make_table(int32_t width, int32_t height, int32_t preset_number = 0)
    {
        // The table has no parent, so the returned pointer is its only owner. Several tests use
        // this to delete the table in the middle of a call.
        auto table = std::make_unique<pnl_table>(&content, preset(preset_number), nullptr);
        // Rectangles are left, bottom, right, top with y growing upwards. A 200 x 40 table thus
        // covers x 10 .. 210 and y 20 .. 60, with row 0 at 20 .. 40 and row 1 at 40 .. 60.
        table->layout_tree(gui_rect { 10, 20, 10 + width, 20 + height });
        return table;
    }

    gui_test_host host;
    test_content content;
};

TEST_F(table_test, presets_fill_the_style_and_the_row_height_covers_the_font)
{
    const pnl_table_style zero = preset(0);
    EXPECT_EQ(zero.row_height, 20.0f);
    EXPECT_EQ(zero.indent, 10.0f);
    EXPECT_EQ(zero.choice_image, "fill_box_popup.png");
    EXPECT_FALSE(zero.stripes);
    EXPECT_EQ(preset(7).row_height, 20.0f);
    const pnl_table_style one = preset(1);
    EXPECT_EQ(one.row_height, 43.0f);
    EXPECT_TRUE(one.separators && one.row_decoration && one.tall_caret);
    EXPECT_EQ(one.cell_text_style, 45);
    EXPECT_EQ(one.header_text_style, 17);
    EXPECT_EQ(one.group_text_style, 35);
    EXPECT_FALSE(preset(2).separators);
    EXPECT_TRUE(preset(3).stripes);
    EXPECT_EQ(preset(3).row_height, 22.0f);
    // A font taller than the preset's rows makes them taller (whole pixels).
    host.font.line_height = 24.5f;
    // 24.5 gives 24 and not 25, and it replaces the preset's own 20; below, preset 3's 22 gives
    // way in the same manner.
    EXPECT_EQ(preset(0).row_height, 24.0f);
    EXPECT_EQ(preset(3).row_height, 24.0f);
}

TEST_F(table_test, rows_hang_from_the_top_edge_and_columns_share_the_width)
{
    content.set_texts({ { "a", "b" }, { "c", "d" }, { "e", "f" } });
    auto table = make_table(200, 100);
    // The edges are measured from the table's left side, while cell_rect is in window coordinates
    // and adds the table's 10.
    EXPECT_EQ(table->column_rights(), (std::vector<float> { 100.0f, 200.0f }));
    // Three rows of 20 in a height of 100 leave 40 below row 0. That puts row 0's bottom at 20 +
    // 40 = 60 in the window.
    EXPECT_EQ(table->extra_height(), 40.0f);
    EXPECT_EQ(table->cell_rect(0, 0), (gui_rect { 10, 60, 110, 80 }));
    EXPECT_EQ(table->cell_rect(2, 1), (gui_rect { 110, 100, 210, 120 }));
    // y is measured from the table's bottom edge: 60 gives (60 - 40) / 20 = 1 and 99 gives 2.95,
    // so 2. Below 40 the result is clamped to row 0. Far above the top it is 3, one past the last
    // row, which must not be used as an index without a check.
    struct row_case {
        float y;
        int32_t row;
    };
    for (const row_case& c : { row_case { 0, 0 }, { 39, 0 }, { 45, 0 }, { 60, 1 }, { 99, 2 }, { 500, 3 } })
        EXPECT_EQ(table->row_at(c.y), c.row) << c.y;

    // A press 10 above the bottom: row 0 by clamping, but outside its rectangle.
    int32_t row = -1;
    int32_t column = -1;
    gui_rect rect;
    pnl_cell_content cell;
    EXPECT_FALSE(table->hit_test(50, 30, row, column, rect, cell));
    // 105 - 20 = 85 above the bottom, (85 - 40) / 20 = 2.25, so row 2; 150 - 10 = 140 lies past
    // the first edge at 100, so column 1.
    ASSERT_TRUE(table->hit_test(150, 105, row, column, rect, cell));
    EXPECT_EQ(row, 2);
    EXPECT_EQ(column, 1);
    EXPECT_EQ(cell.text, "f");
    // The height asked for counts the rows only, 3 * 20, not the spare 40. The width is 0 because
    // the owner has set no column sizing.
    EXPECT_EQ(table->cached_height(200), 60);
    EXPECT_EQ(table->cached_width(), 0);

    // No rows: nothing is hit.
    content.rows.clear();
    // With no rows there is no cell to clamp to, so the table must give up before it asks the
    // content for one.
    EXPECT_FALSE(table->hit_test(50, 110, row, column, rect, cell));
}

TEST_F(table_test, column_edges_extrapolate_and_search)
{
    content.columns = 4;
    content.set_texts({ { "a", "b", "c", "d" } });
    pnl_table table(&content, preset(0), nullptr);
    EXPECT_EQ(table.column_right(5), 50.0f); // no edges yet: 10 each
    // The arguments are column, width and weight. With weight 0 a column keeps its width, whatever
    // the table's own width is.
    table.set_column(0, 100, 0);
    table.set_column(1, 200, 0);
    table.layout_tree(gui_rect { 0, 0, 300, 20 });
    // Two sizings serve four columns: the second one, 200, repeats for columns 2 and 3. Nothing is
    // squeezed, so the edges run to 700 in a table 300 wide.
    EXPECT_EQ(table.column_rights(), (std::vector<float> { 100.0f, 300.0f, 500.0f, 700.0f }));
    table.set_column(2, 200, 0);
    table.layout_tree(gui_rect { 0, 0, 300, 40 });
    ASSERT_EQ(table.column_rights().size(), 4u);
    // A position past the last edge gives 4, the number of columns, so the result is a valid
    // column only when it is smaller than that.
    struct column_case {
        float x;
        int32_t column;
    };
    // An edge exactly at x belongs to the column on its right.
    for (const column_case& c :
        { column_case { 0, 0 }, { 99.5f, 0 }, { 100, 1 }, { 299, 1 }, { 300, 2 }, { 699, 3 }, { 700, 4 }, { 5000, 4 } })
        EXPECT_EQ(table.column_at(c.x), c.column) << c.x;

    pnl_table two(&content, preset(0), nullptr);
    // The content is shared, so the first table now reports two columns as well, although it keeps
    // the edges of its last layout.
    content.columns = 2;
    two.set_column(0, 100, 0);
    two.set_column(1, 200, 0);
    two.layout_tree(gui_rect { 0, 0, 300, 20 });
    // The edges are 100 and 300. Index 5 is four columns past the last one, and each counts with
    // the last column's width of 200, which makes 1100.
    EXPECT_EQ(two.column_right(5), 300.0f + 4 * 200.0f);
}

TEST_F(table_test, specified_columns_take_their_width_and_weights_share_the_spare_width)
{
    content.columns = 3;
    content.set_texts({ { "a", "b", "c" } });
    pnl_table table(&content, preset(0), nullptr);
    // The owner's three column sizings in front of the table's own (100, weight 1).
    table.set_column(0, 100, 1);
    // Setting a column again replaces its sizing, here 100 with weight 1 by 30 with weight 0. The
    // list does not grow.
    table.set_column(0, 30, 0);
    table.set_column(1, 150, 1);
    table.set_column(2, 120, 1);
    ASSERT_EQ(table.column_widths(), (std::vector<float> { 30, 150, 120, 100 }));
    // The table's own trailing 100 is in the list but not in the width it asks for, hence 400 -
    // 100 = 300.
    EXPECT_EQ(table.cached_width(), 30 + 150 + 120 + 100 - 100);
    // Each weighted column gets the whole spare 100, not a share: 30 + (150 + 100) = 280 and 280 +
    // (120 + 100) = 500. The last edge therefore lies beyond the table's width of 400.
    table.layout_tree(gui_rect { 0, 0, 400, 20 });
    // Spare 400 - 400 + 100 = 100: both weighted columns take all of it.
    EXPECT_EQ(table.column_rights(), (std::vector<float> { 30.0f, 280.0f, 500.0f }));

    // Fewer sizings than columns: the last one repeats and shares the spare width.
    content.columns = 4;
    pnl_table few(&content, preset(0), nullptr);
    few.set_column(0, 50, 0);
    few.set_column(1, 40, 1);
    // Columns 2 and 3 repeat the owner's last sizing of 40, not the table's own 100, so the sum is
    // 170.
    EXPECT_EQ(few.cached_width(), 50 + 40 + 2 * 40);
    few.layout_tree(gui_rect { 0, 0, 290, 20 });
    // Spare 290 - 90 - 80 = 120; each of the last three gets 40 + 120 / 3.
    EXPECT_EQ(few.column_rights(), (std::vector<float> { 50.0f, 130.0f, 210.0f, 290.0f }));
}

TEST_F(table_test, indented_cells_move_right_and_a_press_in_the_indent_tries_the_column_to_the_left)
{
    content.set_texts({ { "a", "b" } });
    // Depth 2 at preset 0's indent of 10 moves the cell by 20. The whole rectangle moves, from 110
    // .. 210 to 130 .. 230, so its right edge passes the table's.
    content.cell(1, 0).depth = 2;
    auto table = make_table(200, 20);
    int32_t row = -1;
    int32_t column = -1;
    gui_rect rect;
    pnl_cell_content cell;
    ASSERT_TRUE(table->hit_test(135, 30, row, column, rect, cell));
    EXPECT_EQ(column, 1);
    EXPECT_EQ(rect, (gui_rect { 130, 20, 230, 40 }));
    // In the 20 units of indent: column 0's cell, which contains it up to its right edge.
    ASSERT_TRUE(table->hit_test(110, 30, row, column, rect, cell));
    EXPECT_EQ(column, 0);
    // 125 is in the indent of column 1 too, but past column 0's right edge at 110, so neither cell
    // contains it.
    EXPECT_TRUE(table->hit_test(125, 30, row, column, rect, cell) == false);
    // With the first column indented too, a press left of both hits nothing.
    content.cell(0, 0).depth = 1;
    EXPECT_FALSE(table->hit_test(15, 30, row, column, rect, cell));
}

TEST_F(table_test, display_texts_of_each_kind)
{
    // One cell and the text it shows. int_value is the number of an int cell but the item index of
    // a choice cell; the fields that a kind does not use should have no effect.
    struct text_case {
        int32_t kind;
        std::string text;
        int32_t int_value;
        float float_value;
        int32_t decimals;
        std::string shown;
    };
    // A choice cell keeps its items joined in one text. Index 5 is past the third item and shows
    // the last one instead of nothing. A button's text is an image name and an option's value is
    // no text, so both show "".
    const text_case cases[] = {
        { pnl_cell_text, "plain", 0, 0, 0, "plain" },
        { pnl_cell_completing_text, "typed", 0, 0, 0, "typed" },
        { pnl_cell_int, "", -42, 0, 0, "-42" },
        { pnl_cell_float, "", 0, 1.5f, 2, "1.50" },
        { pnl_cell_float, "", 0, 2.25f, 0, "2" },
        { pnl_cell_choice, "alpha-beta-gamma", 0, 0, 0, "alpha" },
        { pnl_cell_choice, "alpha-beta-gamma", 1, 0, 0, "beta" },
        { pnl_cell_choice, "alpha-beta-gamma", 2, 0, 0, "gamma" },
        { pnl_cell_choice, "alpha-beta-gamma", 5, 0, 0, "gamma" },
        { pnl_cell_button, "image.png", 0, 0, 0, "" },
        { pnl_cell_option, "x", 1, 0, 0, "" },
    };
    for (const text_case& c : cases) {
        pnl_cell_content cell;
        cell.kind = c.kind;
        cell.text = c.text;
        cell.int_value = c.int_value;
        cell.float_value = c.float_value;
        cell.decimals = c.decimals;
        // The kind and text are streamed into the failure message, because the loop's line number
        // alone would not tell which case failed.
        EXPECT_EQ(pnl_cell_display_text(cell), c.shown) << c.kind << " " << c.text;
    }
    pnl_cell_content choice;
    choice.kind = pnl_cell_choice;
    choice.text = "one|two";
    // The separator belongs to the cell; the cases above used the default '-'. A list with '-'
    // inside its items needs another one, as here.
    choice.separator = '|';
    choice.int_value = 1;
    EXPECT_EQ(pnl_cell_display_text(choice), "two");
}

TEST_F(table_test, text_export_runs_from_the_top_row_and_targets_name_each_cell_once)
{
    content.set_texts({ { "low", "" }, { "top", "same" } });
    content.cell(1, 0).kind = pnl_cell_float;
    content.cell(1, 0).float_value = 1.5f;
    // The two decimals apply to the display text only. The export and the targets below show 1.5
    // as "1.500000".
    content.cell(1, 0).decimals = 2;
    // Replaces "low", so that cells (0,0) and (1,1) have the same text and compete for one target.
    content.cell(0, 0).text = "same";
    auto table = make_table(200, 40);
    EXPECT_EQ(table->get_text(), "top same \nsame 1.500000 \n");
    // The cells are visited as (0,0), (0,1), (1,0), (1,1). The last one has the text "same" again:
    // the first target keeps its place in the list but takes the rectangle of (1,1).
    const std::vector<gui_text_target> targets = table->get_text_targets();
    ASSERT_EQ(targets.size(), 3u);
    // Columns first, rows from the bottom; the later cell with the same text wins.
    EXPECT_EQ(targets[0].text, "same");
    EXPECT_EQ(targets[0].rect, (gui_rect { 110, 40, 210, 60 }));
    EXPECT_EQ(targets[1].text, "top");
    EXPECT_EQ(targets[1].rect, (gui_rect { 10, 40, 110, 60 }));
    EXPECT_EQ(targets[2].text, "1.500000");

    // Cells outside the widget's bounds are no targets.
    table->layout_tree(gui_rect { 10, 20, 210, 30 });
    for (const gui_text_target& target : table->get_text_targets())
        EXPECT_NE(target.text, "top");
}

TEST_F(table_test, the_header_sorts_by_a_pressed_title_and_flips_the_sorted_one)
{
    content.set_texts({ { "a", "b" } });
    auto table = make_table(200, 20);
    pnl_table_header header(&content, table.get(), 16);
    // The header lies on the table's top edge at 40. It takes its column edges from the table, so
    // the table has to be laid out first.
    header.layout_tree(gui_rect { 10, 40, 210, 57 });
    EXPECT_EQ(header.cached_height(200), 17);
    // Two columns end at 200, and one more of the last width, 100, makes 300.
    EXPECT_EQ(header.cached_width(), 300); // one column past the last
    EXPECT_EQ(header.get_text(), "Name Size ");
    EXPECT_EQ(header.column_at(50), 0);
    // 110 is the window position of the first edge, 10 + 100. The header gives no column there,
    // whereas the table's own column_at gives the column to the right.
    EXPECT_EQ(header.column_at(110), -1); // on the edge
    EXPECT_EQ(header.column_at(150), 1);

    // Not sortable: not handled.
    EXPECT_EQ(header.mouse_down(50, 45, 0, 1), gui_mouse_response::no());
    content.sortable = true;
    int32_t cursor = 0;
    EXPECT_EQ(header.get_cursor(150, 45, cursor), gui_mouse_response::no());
    EXPECT_EQ(header.get_cursor(50, 45, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, 18);
    EXPECT_EQ(header.mouse_down(150, 45, 0, 1), gui_mouse_response::no());

    // Column 0 is not sorted yet, so the first press takes this default and logs "up". That sort
    // is stored in the content, and the second press finds column 0 sorted and flips the flag to
    // "down".
    content.default_flag = false;
    // A press only remembers the title; the sorting waits for the release, which must be over the
    // same title.
    ASSERT_EQ(header.mouse_down(50, 45, 0, 1), gui_mouse_response::yes());
    EXPECT_EQ(header.pressed_column(), 0);
    header.click_up(50, 45, 0);
    ASSERT_EQ(header.mouse_down(50, 45, 0, 1), gui_mouse_response::yes());
    // The release need not be at the point of the press: 60 is still within the title of column 0.
    header.click_up(60, 45, 0);
    // A release away from the pressed title sorts nothing; a cancel forgets the press.
    ASSERT_EQ(header.mouse_down(50, 45, 0, 1), gui_mouse_response::yes());
    header.click_up(150, 45, 0);
    ASSERT_EQ(header.mouse_down(50, 45, 0, 1), gui_mouse_response::yes());
    header.click_cancel(0);
    EXPECT_EQ(header.pressed_column(), -1);
    EXPECT_EQ(content.log, (strings { "sort 0 up", "sort 0 down" }));
}

TEST_F(table_test, disclosure_triangles_toggle_only_open_and_closed_rows)
{
    content.set_texts({ { "leaf", "x" }, { "group", "y" } });
    auto table = make_table(200, 40);
    // One press at x on the triangle's cell, with the disclosure state it has and the calls that
    // the content should log.
    struct disclosure_case {
        int32_t state;
        float x;
        strings expected;
    };
    // The triangle's frame is 12 wide, plus 8: a press in [10, 30) of row 1 is on it.
    const disclosure_case cases[] = {
        { pnl_disclosure_open, 15, { "toggle 0,1" } },
        { pnl_disclosure_closed, 29, { "toggle 0,1" } },
        { pnl_disclosure_open, 31, { "select 0,1" } },
        { pnl_disclosure_open_fixed, 15, { "select 0,1" } },
        { pnl_disclosure_closed_fixed, 15, { "select 0,1" } },
        { pnl_disclosure_leaf, 15, { "select 0,1" } },
    };
    for (const disclosure_case& c : cases) {
        // Only the state changes between the cases. The fixed states show that a triangle alone
        // does not make a row toggle: a press on it falls through to the selection.
        content.cell(0, 1).disclosure = c.state;
        content.log.clear();
        EXPECT_EQ(table->mouse_down(c.x, 50, 0, 1), gui_mouse_response::yes()) << c.state;
        // Releases each press, so that the next case starts from a table that is not pressed.
        table->click_up(c.x, 50, 0);
        EXPECT_EQ(content.log, c.expected) << c.state << " at " << c.x;
    }
}

TEST_F(table_test, presses_select_extend_with_shift_and_double_clicks_activate)
{
    content.set_texts({ { "a", "b" }, { "c", "d" } });
    content.cell(1, 0).activatable = 1;
    auto table = make_table(200, 40);
    EXPECT_EQ(table->mouse_down(50, 50, 0, 1), gui_mouse_response::yes());
    EXPECT_TRUE(table->pressed());
    table->click_up(50, 50, 0);
    EXPECT_FALSE(table->pressed());
    // The shift key is read from the host when the press comes, so it is set just around that one
    // press.
    host.shift = true;
    table->mouse_down(150, 30, 0, 1);
    host.shift = false;
    table->mouse_down(150, 30, 0, 2); // activatable
    // A second click counts as an activation only where the cell allows it; elsewhere it acts like
    // a single one. There is no release between these presses, which shows that selecting and
    // activating happen on the press.
    table->mouse_down(50, 30, 0, 2); // not activatable: selects again
    EXPECT_EQ(content.log, (strings { "select 0,1", "select 1,0 extend", "activate 1,0", "select 0,0" }));
    // Outside every cell: not handled.
    content.log.clear();
    EXPECT_EQ(table->mouse_down(250, 30, 0, 1), gui_mouse_response::no());
    EXPECT_TRUE(content.log.empty());

    // A plain cell that is neither selectable nor editable: taken, nothing happens.
    content.cell(0, 0).selectable = 0;
    // The table reports the press as handled even though nothing follows from it. Only a press
    // outside every cell, like the one at 250 above, is left to others.
    EXPECT_EQ(table->mouse_down(50, 30, 0, 1), gui_mouse_response::yes());
    EXPECT_TRUE(content.log.empty());
    int32_t cursor = 0;
    EXPECT_EQ(table->get_cursor(50, 30, cursor), gui_mouse_response::no());
    EXPECT_EQ(table->get_cursor(150, 30, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, 18);
}

TEST_F(table_test, check_cells_toggle_in_their_square_and_buttons_report_a_press)
{
    content.set_texts({ { "a", "b" } });
    // References into the rows: they stay valid through this test because set_cell assigns to the
    // cells in place.
    pnl_cell_content& check = content.cell(0, 0);
    check.kind = pnl_cell_lock;
    check.selectable = 0;
    check.editable = 1;
    pnl_cell_content& button = content.cell(1, 0);
    button.kind = pnl_cell_button;
    button.text = "delete.png";
    button.selectable = 0;
    button.editable = 1;
    auto table = make_table(200, 20);
    table->mouse_down(15, 30, 0, 1); // inside the 20 x 20 square at the left
    // The table flips the value it reads from the content. The first press stored 1, so this one
    // reports 0; a content that ignored set_cell would be told 1 again.
    table->mouse_down(15, 30, 0, 1);
    table->mouse_down(60, 30, 0, 1); // outside it
    // A button has no value to flip. Its press reaches the content as a set_cell with the cell
    // unchanged, hence the logged 0.
    table->mouse_down(150, 30, 0, 1);
    EXPECT_EQ(content.log, (strings { "set 0,0 1", "set 0,0 0", "set 1,0 0" }));

    // Centred checks: the square sits in the middle of the cell (50 .. 70).
    pnl_table_style style = preset(0);
    style.centre_checks = true;
    pnl_table centred(&content, style, nullptr);
    centred.layout_tree(gui_rect { 10, 20, 210, 40 });
    content.log.clear();
    // 15 was inside the square of the table above. With centring the cell 10 .. 110 has its square
    // around 60, so this press misses and the one at 65 hits.
    centred.mouse_down(15, 30, 0, 1);
    centred.mouse_down(65, 30, 0, 1);
    EXPECT_EQ(content.log, (strings { "set 0,0 1" }));

    // Not editable: nothing is toggled.
    content.log.clear();
    content.cell(0, 0).editable = 0;
    // The press is still taken, so it does not pass through to whatever else might handle it.
    EXPECT_EQ(table->mouse_down(15, 30, 0, 1), gui_mouse_response::yes());
    EXPECT_TRUE(content.log.empty());
}

TEST_F(table_test, a_row_drag_marks_its_insertion_point_only_past_the_threshold_on_both_axes)
{
    content.set_texts({ { "a", "b" }, { "c", "d" }, { "e", "f" } });
    for (auto& row : content.rows)
        for (auto& cell : row)
            cell.draggable = 1;
    // A selected draggable cell goes to dragging: no capture, the drag machinery follows the pointer.
    content.cell(0, 1).selected = 1;
    auto table = make_table(200, 60);
    // The press returns no although it had an effect: it started a drag. A yes would mean
    // capturing the mouse, and the pointer then would not go to the drag.
    EXPECT_EQ(table->mouse_down(50, 50, 0, 1), gui_mouse_response::no());
    EXPECT_TRUE(gui_drag_in_progress(0));
    EXPECT_TRUE(content.log.empty());

    // The table is itself the data of its row drag, and comparing this pointer is how it knows its
    // own drag from another one.
    gui_drag_data* data = table.get();
    // Only vertical motion: no marker however far.
    EXPECT_EQ(table->drag_over(52, 75, data), 0);
    EXPECT_EQ(table->drop_row(), -1);
    // y is the pointer's height in the window and drop_row the insertion index, which runs from 0
    // to the row count, 3, and not to the last row.
    struct drag_case {
        float y;
        int32_t drop_row;
    };
    // The insertion index rounds to the nearest row boundary: y = 20 + 20 k.
    for (const drag_case& c : { drag_case { 25, 0 }, { 31, 1 }, { 75, 3 }, { 90, 3 }, { 200, 3 } }) {
        // For example 25 gives (25 - 20) / 20 = 0.25, so 0; 31 gives 0.55, so 1; 75 gives 2.75, so
        // 3. 200 is far above the top and is clamped to 3. x stays at 60, ten away from the press.
        EXPECT_EQ(table->drag_over(60, c.y, data), c.drop_row >= 0 ? 1 : 0) << c.y;
        EXPECT_EQ(table->drop_row(), c.drop_row) << c.y;
    }
    content.drops_refused_at = 1;
    // 40 is exactly boundary 1, which the content now refuses. The marker left at 3 by the last
    // case must go too, or it would show a place where nothing can be dropped.
    EXPECT_EQ(table->drag_over(60, 40, data), 0);
    EXPECT_EQ(table->drop_row(), -1);
    // Another drag's data is refused.
    pnl_table other(&content, preset(0), nullptr);
    // The other table shows the same content, so it is the table that has to match, not the
    // content.
    EXPECT_EQ(table->drag_over(60, 75, &other), 0);
    table->drag_over(60, 75, data);
    table->drag_leave(data);
    EXPECT_EQ(table->drop_row(), -1);

    // The drop asks the content again by itself and does not rely on the marker: index 1 is still
    // refused and nothing is logged.
    EXPECT_EQ(table->drop(60, 40, data), 0);
    // (61 - 20) / 20 = 2.05, so index 2, although x is only 1 away from the press.
    EXPECT_EQ(table->drop(51, 61, data), 1); // no distance test on the drop
    EXPECT_EQ(table->drop_row(), -1);
    EXPECT_EQ(content.log, (strings { "drop 2" }));
    // The press started a drag in the toolkit's mouse state and no release was routed. The reset
    // clears that state, which would otherwise be carried into the next test.
    gui_mouse_reset_for_tests();
}

TEST_F(table_test, a_row_dragged_through_the_mouse_routing_drops_at_the_new_place)
{
    content.set_texts({ { "a", "b" }, { "c", "d" }, { "e", "f" } });
    for (auto& row : content.rows)
        row[0].draggable = 1;
    gui_widget_controller controller("table owner");
    auto* root = new gui_widget(1, nullptr, 0);
    // The controller gets the root and the root gets the table as its child, so neither raw
    // pointer is deleted here.
    controller.set_root_widget(root);
    auto* table = new pnl_table(&content, preset(0), root);
    root->layout_tree(gui_rect { 0, 0, 300, 200 });
    table->layout_tree(gui_rect { 10, 20, 210, 80 });
    // The gui_mouse functions find their widgets through the root controller, so without it the
    // events below would not reach the table.
    gui_set_root_controller(&controller, 0);
    // Press on the top row's unselected cell: selection; on a selected draggable cell: a drag.
    content.cell(0, 2).selected = 1;
    // The table covers y 20 .. 80, so 70 is in row 2. The result 0 goes with a started drag, like
    // the no from the table in the test before.
    EXPECT_EQ(gui_mouse_down({ 50, 70, 0, 1, 1.0 }, 1), 0);
    EXPECT_TRUE(gui_drag_in_progress(0));
    // (35 - 20) / 20 = 0.75 rounds to boundary 1; the next move to 29 gives 0.45, so 0. The marker
    // follows each move.
    gui_mouse_drag({ 60, 35, 0, 1, 1.0 });
    EXPECT_EQ(table->drop_row(), 1);
    gui_mouse_drag({ 62, 29, 0, 1, 1.0 });
    EXPECT_EQ(table->drop_row(), 0);
    // The release carries out the drop at the last place, ends the drag and removes the marker.
    gui_mouse_up({ 62, 29, 0, 1, 1.0 });
    EXPECT_FALSE(gui_drag_in_progress(0));
    EXPECT_EQ(content.log, (strings { "drop 0" }));
    EXPECT_EQ(table->drop_row(), -1);
    // Unset while the controller still exists: it is a local, and the toolkit would be left with a
    // pointer to a destroyed object.
    gui_set_root_controller(nullptr, 0);
    gui_mouse_reset_for_tests();
}

TEST_F(table_test, a_table_deleted_during_its_own_row_drag_ends_the_drag)
{
    content.set_texts({ { "a", "b" }, { "c", "d" } });
    content.cell(0, 1).draggable = 1;
    // A draggable cell that cannot be selected starts its drag on the first press; it need not be
    // selected before, as a selectable one must.
    content.cell(0, 1).selectable = 0;
    gui_widget_controller controller("table owner");
    auto* root = new gui_widget(1, nullptr, 0);
    controller.set_root_widget(root);
    root->layout_tree(gui_rect { 0, 0, 300, 200 });
    auto* table = new pnl_table(&content, preset(0), root);
    table->layout_tree(gui_rect { 10, 20, 210, 60 });
    gui_set_root_controller(&controller, 0);
    gui_mouse_down({ 50, 50, 0, 1, 1.0 }, 1);
    // (30 - 20) / 20 = 0.5 rounds up to boundary 1. The marker proves that the drag really runs
    // over the table before it is deleted.
    gui_mouse_drag({ 60, 30, 0, 1, 1.0 });
    ASSERT_TRUE(gui_drag_in_progress(0));
    EXPECT_EQ(table->drop_row(), 1);
    // The table is at once the drag's source, its data and its target, so its destructor has to
    // end the drag. It also has to leave the root, which would delete its child again later.
    delete table;
    EXPECT_FALSE(gui_drag_in_progress(0));
    // These events come as they would from a user who still holds the button. They must not reach
    // the deleted table, and no drop may be logged.
    gui_mouse_drag({ 70, 25, 0, 1, 1.0 });
    gui_mouse_up({ 70, 25, 0, 1, 1.0 });
    EXPECT_TRUE(content.log.empty());
    gui_set_root_controller(nullptr, 0);
    gui_mouse_reset_for_tests();
}

TEST_F(table_test, tooltips_come_from_the_cell_under_the_point)
{
    content.set_texts({ { "a", "b" } });
    content.cell(1, 0).tooltip = "the size";
    auto table = make_table(200, 40);
    std::string text;
    // One row of 20 in a height of 40 hangs at y 40 .. 60, so 45 is in the row and 25, further
    // down, in the empty space below it.
    EXPECT_EQ(table->get_help_text(150, 45, text), gui_mouse_response::yes());
    EXPECT_EQ(text, "the size");
    EXPECT_EQ(table->get_help_text(50, 45, text), gui_mouse_response::no());
    EXPECT_EQ(table->get_help_text(150, 25, text), gui_mouse_response::no()); // below the row
}

TEST_F(table_test, contents_and_views_forget_each_other_whichever_goes_first)
{
    // Held by a pointer, so that the content can go while the table and header declared after it
    // live on.
    auto early = std::make_unique<test_content>();
    early->set_texts({ { "a", "b" } });
    pnl_table table(early.get(), preset(0), nullptr);
    pnl_table_header header(early.get(), &table, 16);
    // Only the table is entered in the content's list. The header keeps a link too, as shown
    // below, but is not counted.
    ASSERT_EQ(early->tables().size(), 1u);
    table.layout_tree(gui_rect { 0, 0, 100, 20 });
    // Starts from no flags, so that the check after invalidate_views sees only what that call has
    // set.
    table.clear_layout_flags(gui_layout_all);
    early->invalidate_views();
    EXPECT_EQ(table.layout_flags() & (gui_width_stale | gui_height_stale), gui_width_stale | gui_height_stale);
    // The content's destructor clears the pointers in its views. Every later call on them must
    // cope with a null content, by an empty text or a miss.
    early.reset();
    EXPECT_EQ(table.content(), nullptr);
    EXPECT_EQ(header.content(), nullptr);
    EXPECT_EQ(table.get_text(), "");
    EXPECT_EQ(header.get_text(), "");
    int32_t row = 0;
    int32_t column = 0;
    gui_rect rect;
    pnl_cell_content cell;
    EXPECT_FALSE(table.hit_test(5, 5, row, column, rect, cell));

    // A table deleted while it is the overlay widget stops being it.
    auto* overlay = new pnl_table(&content, preset(0), nullptr);
    gui_set_overlay_widget(overlay);
    delete overlay;
    EXPECT_EQ(gui_overlay_widget(), nullptr);

    {
        pnl_table gone(&content, preset(0), nullptr);
        dynamic_table with_header(&content, preset(0), nullptr);
        EXPECT_EQ(content.tables().size(), 2u);
    }
    EXPECT_TRUE(content.tables().empty());
}

TEST_F(table_test, a_dynamic_table_remeasures_on_changed_rows_and_finds_its_focus_cell)
{
    content.set_texts({ { "a", "b" }, { "c", "d" } });
    dynamic_table table(&content, preset(0), nullptr);
    // A dynamic_table brings its own header, unlike the plain pnl_table, where a test builds one
    // separately.
    ASSERT_NE(table.header(), nullptr);
    table.layout_tree(gui_rect { 0, 0, 200, 50 });
    gui_rect rect;
    table.get_focus_rect(rect); // no focus cell: the top-right one
    // Two rows in a height of 50 leave 10 at the bottom: row 0 is at 10 .. 30 and row 1 at 30 ..
    // 50. The top-right cell is column 1 of row 1.
    EXPECT_EQ(rect, (gui_rect { 100, 30, 200, 50 }));
    content.focus_row = 0;
    content.focus_column = 0;
    table.get_focus_rect(rect);
    EXPECT_EQ(rect, (gui_rect { 0, 10, 100, 30 }));
    // The focus still names cell (0,0), which no longer exists. The answer has to be an empty
    // rectangle, not a read of that cell.
    content.rows.clear();
    table.get_focus_rect(rect);
    EXPECT_EQ(rect, (gui_rect { 0, 0, 0, 0 }));

    table.clear_layout_flags(gui_layout_all);
    content.changes = { false, true };
    // Passes on the second flag of the content's pair. The height stays valid because the first
    // flag is not set: a scroll request needs no new layout.
    EXPECT_TRUE(table.poll_scroll_request());
    EXPECT_EQ(table.layout_flags() & gui_height_stale, 0);
    content.changes = { true, false };
    // The first flag makes the height stale, since another number of rows needs another height.
    // The pair itself is passed on unchanged.
    EXPECT_EQ(table.poll_changes(), (std::pair<bool, bool> { true, false }));
    EXPECT_NE(table.layout_flags() & gui_height_stale, 0);
}

TEST_F(table_test, a_scrolling_table_stacks_its_header_over_the_scroll_area_and_keeps_the_focus_cell_in_view)
{
    std::vector<strings> texts;
    // 50 rows of 20 make 1000 units, far more than the 221 of the window, so there is something to
    // scroll.
    for (int32_t i = 0; i < 50; ++i)
        texts.push_back({ "n" + std::to_string(i), "v" + std::to_string(i) });
    content.set_texts(texts);
    scrolling_table controller("files", &content, true, false, 30, preset(0));
    dynamic_table* table = controller.table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->parent(), controller.viewport());
    // No column sizing was set, so the list has just the table's own 100.
    EXPECT_EQ(table->column_widths(), (std::vector<float> { 100.0f }));
    EXPECT_EQ(table->decorators().size(), 1u); // the background
    gui_widget* root = controller.root_widget();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->child_count(), 4);
    EXPECT_EQ(root->child(0), table->header());
    root->layout_tree(gui_rect { 0, 0, 300, 221 });
    EXPECT_EQ(table->header()->bounds().top, 221);
    // Inside the scroll area the table is as tall as its rows, 50 * 20, not as tall as the part
    // that shows.
    EXPECT_EQ(table->bounds().height(), 1000);
    // The top rows show first; row 0 lies at the bottom of the content.
    gui_scroller* viewport = controller.viewport();
    gui_rect visible;
    ASSERT_TRUE(table->get_visible_rect(visible));
    EXPECT_EQ(visible.top, viewport->bounds().top);
    const gui_rect top_row = table->cell_rect(49, 0);
    EXPECT_EQ(top_row.top, viewport->bounds().top);

    // A scroll request alone scrolls at once.
    content.focus_row = 0;
    content.focus_column = 0;
    content.changes = { false, true };
    // One update polls the content and moves the scroller; the layout that follows puts the
    // table's bounds at their new place, which the check then reads.
    controller.update();
    root->layout_tree();
    ASSERT_TRUE(table->get_visible_rect(visible));
    EXPECT_EQ(visible.bottom, table->cell_rect(0, 0).bottom);

    // Changed rows with a request: two frames later, after the rows are laid out.
    content.focus_row = 49;
    // New rows make the table's height stale. Scrolling before the layout would use the old
    // height, so the request waits.
    content.changes = { true, true };
    controller.update();
    // The content would repeat its pair at every poll and so start the wait anew; it has to be
    // cleared after the first update.
    content.changes = { false, false };
    controller.update();
    root->layout_tree();
    ASSERT_TRUE(table->get_visible_rect(visible));
    // After the second update the focus row at the top is still out of view; only the third one
    // brings it in.
    EXPECT_LT(visible.top, table->cell_rect(49, 0).top);
    controller.update();
    root->layout_tree();
    ASSERT_TRUE(table->get_visible_rect(visible));
    EXPECT_EQ(visible.top, table->cell_rect(49, 0).top);

    // Without a header: the scroll area alone.
    scrolling_table bare("bare", &content, false, true, -1, preset(0));
    ASSERT_EQ(bare.root_widget()->child_count(), 1);
    EXPECT_TRUE(bare.table()->decorators().empty());
}

// ---- Drawing ----

// ---- Editing in place and the pop-up lists ----

// Keys as the toolkit routes them: a character with its key code, a key-down.
void type(pnl_table& table, const std::string& text)
{
    // A lowercase letter is sent with its uppercase key code, other characters with their own
    // value. The table is used again for each character, so a text whose first key deletes the
    // table must be one character long.
    for (char c : text)
        table.handle_key(c, c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c, gui_key_down);
}

// For keys that produce no character, such as Backspace or the arrows, the tests pass 0 as the
// character. The flags can add shift or control, or turn the event into a key-up.
void press_key(pnl_table& table, int32_t character, int32_t key, uint32_t flags = gui_key_down)
{
    table.handle_key(character, key, flags);
}

// The middle of a visible row of the open list, the lowest row 0.
float list_row_y(const pnl_table& table, int32_t row)
{
    // 4 is the list's margin, which the height 3 * 16 + 8 holds twice. With rows of 16, row 1 is
    // aimed at 4 + 1.5 * 16 = 28 above the list's bottom.
    return static_cast<float>(table.list_rect().bottom + 4)
        + (static_cast<float>(row) + 0.5f) * table.list_line_height();
}

void suggest(const std::string& text, std::vector<std::string>& out, void* data)
{
    // data is the cell's callback_data, a word list that has to outlive the table's use of it. An
    // empty text is a prefix of every word, so all are offered before anything is typed.
    for (const std::string& word : *static_cast<strings*>(data))
        if (word.compare(0, text.size(), text) == 0)
            out.push_back(word);
}

TEST_F(table_test, text_and_number_cells_edit_in_place_commit_on_enter_and_cancel_on_escape)
{
    content.set_texts({ { "abc", "7" } });
    pnl_cell_content& text = content.cell(0, 0);
    text.selectable = 0;
    text.editable = 1;
    pnl_cell_content& number = content.cell(1, 0);
    number = {};
    number.kind = pnl_cell_int;
    number.int_value = 7;
    number.editable = 1;
    auto table = make_table(200, 20);
    // A table takes the focus only during an edit, so an idle one is passed over.
    EXPECT_FALSE(table->accepts_focus());

    // The press begins the edit with everything selected: typing replaces it.
    EXPECT_EQ(table->mouse_down(50, 30, 0, 1), gui_mouse_response::yes());
    EXPECT_TRUE(table->editing());
    EXPECT_TRUE(table->accepts_focus());
    EXPECT_EQ(table->edit_text(), "abc");
    type(*table, "xyz");
    press_key(*table, 0, gui_vk_backspace);
    press_key(*table, 'q', 'Q', gui_key_up); // key-ups are ignored
    press_key(*table, 0, gui_vk_left); // arrows do nothing
    EXPECT_EQ(table->edit_text(), "xy");
    press_key(*table, '\r', gui_vk_enter);
    EXPECT_FALSE(table->editing());
    EXPECT_EQ(content.cell(0, 0).text, "xy");

    // Escape leaves the content as it was.
    content.log.clear();
    table->mouse_down(50, 30, 0, 1);
    type(*table, "gone");
    press_key(*table, 27, gui_vk_escape);
    EXPECT_FALSE(table->editing());
    EXPECT_EQ(content.cell(0, 0).text, "xy");
    EXPECT_TRUE(content.log.empty());

    // Numbers take what atol reads; a press on another cell commits the edit first; losing the focus commits.
    table->mouse_down(150, 30, 0, 1);
    EXPECT_EQ(table->edit_text(), "7");
    type(*table, "12abc");
    // The commit has to come before the new edit begins, because there is a single edit buffer.
    // atol stops at the "a" of "12abc" and gives 12.
    table->mouse_down(50, 30, 0, 1);
    EXPECT_EQ(content.cell(1, 0).int_value, 12);
    EXPECT_EQ(table->edit_column(), 0);
    type(*table, "new");
    // Losing the focus counts as accepting the text, like Enter; Escape is the way to drop it.
    table->focus_lost();
    EXPECT_EQ(content.cell(0, 0).text, "new");

    // The edited row vanishes before the commit: nothing reaches the content.
    table->mouse_down(50, 30, 0, 1);
    // The table still believes it is editing row 0. It has to compare the row with the content
    // before it commits, since set_cell would index an empty vector.
    content.rows.clear();
    content.log.clear();
    press_key(*table, '\r', gui_vk_enter);
    EXPECT_FALSE(table->editing());
    EXPECT_TRUE(content.log.empty());
}

TEST_F(table_test, tab_commits_and_walks_to_the_next_editable_cell_in_reading_order_wrapping_at_the_edges)
{
    // Rows count from the bottom: reading order runs (0,1) (1,1) (0,0) (1,0).
    content.set_texts({ { "a", "b" }, { "c", "d" } });
    for (auto& row : content.rows)
        for (pnl_cell_content& cell : row)
            cell.editable = 1;
    content.cell(1, 1).editable = 0;
    content.cell(0, 0).selected = 1;
    auto table = make_table(200, 40);
    // An edit at (column, row), a Tab forwards or with shift, the cell where the next edit begins,
    // and what the content logs.
    struct walk {
        int32_t column, row;
        bool backward;
        int32_t to_column, to_row;
        strings log;
    };
    // From (0,1) forwards the next cell is (1,1), which is not editable, so the walk goes on to
    // (0,0). That row is selected already and no selection follows, while the other targets are
    // selected first.
    const walk walks[] = {
        { 1, 0, false, 0, 1, { "set 1,0 0", "select 0,1" } }, // past the last cell: the top row
        { 0, 1, true, 1, 0, { "set 0,1 0", "select 1,0" } }, // before the first cell: row 0's last column
        { 0, 1, false, 0, 0, { "set 0,1 0" } }, // skips the cell that is not editable; a selected row stays so
        { 0, 0, true, 0, 1, { "set 0,0 0", "select 0,1" } },
    };
    for (const walk& w : walks) {
        content.log.clear();
        // Starts the edit directly, because a press would select the cell and add its own entry to
        // the log.
        table->begin_edit(w.column, w.row, content.cell(w.column, w.row), 0.0f, 0.0f);
        press_key(*table, '\t', gui_vk_tab, gui_key_down | (w.backward ? gui_key_shift : 0u));
        EXPECT_TRUE(table->editing());
        EXPECT_EQ(table->edit_column(), w.to_column) << w.column << "," << w.row;
        EXPECT_EQ(table->edit_row(), w.to_row) << w.column << "," << w.row;
        EXPECT_EQ(content.log, w.log);
        // Ends the new edit without a commit, so each case leaves the cells as they were.
        table->end_edit(false);
    }
    // No other editable cell: the edit just ends.
    content.set_texts({ { "a", "b" } });
    content.cell(0, 0).editable = 1;
    content.log.clear();
    table->begin_edit(0, 0, content.cell(0, 0), 0.0f, 0.0f);
    press_key(*table, '\t', gui_vk_tab);
    EXPECT_FALSE(table->editing());
    EXPECT_EQ(content.log, strings { "set 0,0 0" });
}

TEST_F(table_test, a_choice_list_chooses_on_a_release_inside_it_or_after_a_wheel_and_a_pause)
{
    content.set_texts({ { "a", "b" } });
    pnl_cell_content& choice = content.cell(1, 0);
    choice = {};
    choice.kind = pnl_cell_choice;
    choice.text = "one-two-three";
    choice.editable = 1;
    auto table = make_table(200, 20);

    table->mouse_down(150, 30, 0, 1);
    ASSERT_TRUE(table->list_open());
    EXPECT_EQ(gui_overlay_widget(), table.get());
    EXPECT_EQ(table->list_items(), (strings { "one", "two", "three" }));
    const gui_rect list = table->list_rect();
    // Three rows hanging from the low cell would pass the window's bottom: moved up, its size kept.
    EXPECT_EQ(list.top - list.bottom, 3 * 16 + 8);
    // A list of 56 hanging from the cell's bottom at 20 would end at -36, so it is pushed up until
    // its bottom meets the window's.
    EXPECT_EQ(list.bottom, host.window_bounds.bottom);
    EXPECT_GE(list.width(), 100);
    const float x = static_cast<float>(list.left + 10);

    // The release of the opening press, at once: no choice.
    table->click_up(x, list_row_y(*table, 2), 0);
    EXPECT_TRUE(table->list_open());
    EXPECT_TRUE(content.log.empty());

    // Every item is visible: the wheel scrolls nothing; a release after the pause chooses.
    EXPECT_EQ(table->mouse_wheel(x, list_row_y(*table, 1), 1.0f), gui_mouse_response::yes());
    EXPECT_EQ(table->list_scroll(), 0);
    host.now += 1.0;
    // List rows count from the bottom like the table's, so row 2 is the topmost one and "three".
    // The index goes to the content as int_value.
    table->click_up(x, list_row_y(*table, 2), 0);
    EXPECT_FALSE(table->list_open());
    EXPECT_EQ(gui_overlay_widget(), nullptr);
    EXPECT_EQ(content.log, strings { "set 1,0 2" });

    // A press inside the list and its release choose at once.
    content.log.clear();
    table->mouse_down(150, 30, 0, 1);
    // A press that begins inside the list shows the intent by itself, so its release needs no
    // pause.
    EXPECT_EQ(table->mouse_down(x, list_row_y(*table, 1), 0, 1), gui_mouse_response::yes());
    table->click_up(x, list_row_y(*table, 1), 0);
    EXPECT_EQ(content.log, strings { "set 1,0 1" });

    // A press outside closes it; another overlay widget dismisses it.
    table->mouse_down(150, 30, 0, 1);
    table->mouse_down(500, 500, 0, 1);
    EXPECT_FALSE(table->list_open());
    table->mouse_down(150, 30, 0, 1);
    // This is how another overlay widget would push the list out. The table has to close its list
    // then and not just lose its place as overlay.
    gui_dismiss_overlay_widget();
    EXPECT_FALSE(table->list_open());
}

TEST_F(table_test, suggestions_follow_the_typed_text_scroll_with_the_wheel_and_a_press_commits_one)
{
    strings words { "apple", "apricot", "banana" };
    content.set_texts({ { "", "x" }, { "", "y" } });
    pnl_cell_content& cell = content.cell(0, 1);
    cell = {};
    cell.kind = pnl_cell_completing_text;
    cell.editable = 1;
    // The source is asked with the text typed so far and gets callback_data along with it; words
    // lives on the test's stack, longer than the table.
    cell.list_source = suggest;
    cell.callback_data = &words;
    auto table = make_table(200, 40);

    table->mouse_down(50, 50, 0, 1);
    ASSERT_TRUE(table->editing());
    ASSERT_TRUE(table->list_open());
    EXPECT_EQ(table->list_items(), words);
    // Hung below the cell: room for two rows above the window's bottom, scrolled to the top items.
    EXPECT_EQ(table->list_rect().top, 40);
    EXPECT_EQ(table->list_scroll(), 1);
    const float x = static_cast<float>(table->list_rect().left + 10);
    // Five steps down from 1 stop at 0; the scroll does not go negative.
    table->mouse_wheel(x, list_row_y(*table, 0), -5.0f);
    EXPECT_EQ(table->list_scroll(), 0);
    // The pointer resting near the top edge scrolls up by one, near the bottom edge back down.
    table->mouse_move(x, static_cast<float>(table->list_rect().top - 5));
    EXPECT_EQ(table->list_scroll(), 1);
    // A second move at the same place changes nothing, because 1 is already the highest scroll.
    table->mouse_move(x, static_cast<float>(table->list_rect().top - 5));
    EXPECT_EQ(table->list_scroll(), 1);
    table->mouse_move(x, static_cast<float>(table->list_rect().bottom + 5));
    EXPECT_EQ(table->list_scroll(), 0);

    // A press inside the table but outside the list keeps it; typing filters it.
    table->mouse_down(150, 50, 0, 1);
    EXPECT_TRUE(table->list_open());
    EXPECT_EQ(content.log, strings { "select 1,1" });
    table->mouse_down(50, 50, 0, 1); // on the edited cell: places the caret
    EXPECT_TRUE(table->editing());
    type(*table, "ap");
    EXPECT_EQ(table->list_items(), (strings { "apple", "apricot" }));
    type(*table, "r");
    EXPECT_EQ(table->list_items(), strings { "apricot" });
    press_key(*table, 0, gui_vk_backspace);
    EXPECT_EQ(table->list_items(), (strings { "apple", "apricot" }));

    // A press on a suggestion puts it into the cell and commits.
    table->mouse_down(x, list_row_y(*table, 1), 0, 1);
    EXPECT_FALSE(table->editing());
    EXPECT_FALSE(table->list_open());
    EXPECT_EQ(content.cell(0, 1).text, "apricot");
    EXPECT_EQ(gui_overlay_widget(), nullptr);
}

TEST_F(table_test, an_edit_holds_the_focus_commits_when_it_goes_and_the_clipboard_keys_work_on_the_buffer)
{
    content.set_texts({ { "hello", "b" } });
    content.cell(0, 0).selectable = 0;
    content.cell(0, 0).editable = 1;
    gui_widget root { nullptr, 0 };
    root.set_bounds({ 0, 0, 400, 300 });
    gui_set_focus_root(&root);
    auto* table = new pnl_table(&content, preset(0), &root); // owned by root
    table->layout_tree(gui_rect { 10, 20, 210, 40 });
    // A widget that accepts the focus at all times, needed as a second place for it to go.
    struct focusable : gui_widget {
        using gui_widget::gui_widget;
        bool accepts_focus() const override { return true; }
    };
    auto* other = new focusable(&root, 0);

    table->mouse_down(50, 30, 0, 1);
    EXPECT_EQ(gui_focus_target(), table);
    // The edit begins with the whole text selected, so copying takes "hello" and cutting empties
    // the buffer.
    press_key(*table, 0, 'C', gui_key_down | gui_key_control);
    EXPECT_EQ(host.clipboard, "hello");
    press_key(*table, 0, 'X', gui_key_down | gui_key_control);
    EXPECT_EQ(table->edit_text(), "");
    // Set after the copy, so the paste is seen to read the clipboard again and not a text kept by
    // the table. The caret ends behind the pasted text, where "!" follows.
    host.clipboard = "pasted";
    press_key(*table, 0, 'V', gui_key_down | gui_key_control);
    type(*table, "!");
    EXPECT_EQ(table->edit_text(), "pasted!");
    // Enter hands the focus back.
    press_key(*table, '\r', gui_vk_enter);
    EXPECT_EQ(content.cell(0, 0).text, "pasted!");
    EXPECT_NE(gui_focus_target(), table);

    // Another widget taking the focus commits the edit.
    table->mouse_down(50, 30, 0, 1);
    type(*table, "moved");
    ASSERT_TRUE(gui_take_focus(other));
    EXPECT_FALSE(table->editing());
    EXPECT_EQ(content.cell(0, 0).text, "moved");

    // Deleted while it holds the focus: the focus path forgets it.
    table->mouse_down(50, 30, 0, 1);
    ASSERT_EQ(gui_focus_target(), table);
    content.log.clear();
    // Deleting drops the edit instead of committing it, so the log stays empty. root loses this
    // child now and later deletes only the other one.
    delete table;
    const gui_commander* target = gui_focus_target();
    // Where the focus goes is left open; it just must not be the deleted table.
    EXPECT_TRUE(target == nullptr || target == &root || target == other);
    EXPECT_TRUE(content.log.empty());
    // root is a local of this test, so the toolkit must forget it before it is destroyed.
    gui_set_focus_root(nullptr);
}

TEST_F(table_test, a_table_deleted_while_editing_or_with_a_list_open_leaves_nothing_behind)
{
    strings words { "one", "two" };
    content.set_texts({ { "a", "b" }, { "c", "d" } });
    content.cell(0, 1) = {};
    content.cell(0, 1).kind = pnl_cell_completing_text;
    content.cell(0, 1).editable = 1;
    content.cell(0, 1).list_source = suggest;
    content.cell(0, 1).callback_data = &words;
    content.cell(1, 1) = {};
    content.cell(1, 1).kind = pnl_cell_choice;
    content.cell(1, 1).text = "p-q";
    content.cell(1, 1).editable = 1;
    // 50 presses the completing cell and 150 the choice cell of row 1. Both open a list, but only
    // the first one begins an edit.
    for (int32_t press_x : { 50, 150 }) {
        auto table = make_table(200, 40);
        table->mouse_down(static_cast<float>(press_x), 50, 0, 1);
        ASSERT_TRUE(table->list_open());
        type(*table, "o");
        table.reset();
        EXPECT_EQ(gui_overlay_widget(), nullptr);
        content.log.clear();
        // Dismissing after the deletion shows that no pointer to the table was kept; a stale one
        // would be called here.
        gui_dismiss_overlay_widget();
        EXPECT_TRUE(content.log.empty());
    }

    // The content deletes the table when it takes a committed value: by Enter, by Tab, by a press on another cell.
    content.cell(1, 0).editable = 1;
    content.cell(1, 0).selectable = 0;
    content.cell(0, 0).editable = 1;
    content.cell(0, 0).selectable = 0;
    for (int32_t how = 0; how < 3; ++how) {
        auto table = make_table(200, 40);
        // The table disappears inside its own call to set_cell. Whatever it does afterwards must
        // not use its members, and a Tab or a press must not go on to begin the next edit.
        content.on_set = [&table] { table.reset(); };
        table->mouse_down(50, 30, 0, 1);
        ASSERT_TRUE(table->editing());
        // The owner becomes null during the call, so the table is addressed through a plain
        // pointer. It is not used again after the key or press.
        pnl_table* raw = table.get();
        if (how == 0)
            press_key(*raw, '\r', gui_vk_enter);
        else if (how == 1)
            press_key(*raw, '\t', gui_vk_tab);
        else
            raw->mouse_down(150, 30, 0, 1);
        EXPECT_EQ(table, nullptr);
        // The hook refers to this round's local pointer and has to go before that does.
        content.on_set = nullptr;
    }

    // The suggestion source or the completer deletes the table while it answers a key: typed, Backspace, Tab.
    struct deleting_callbacks {
        // Points at the test's owning pointer and not at the table, so that a callback can delete
        // the table and the test can see it by the null.
        std::unique_ptr<pnl_table>* table = nullptr;
        // Off at first, because the source is called as soon as the list opens and for each key
        // typed; the table must live through those calls.
        bool armed = false;
        static void source(const std::string& text, std::vector<std::string>& out, void* data)
        {
            auto* self = static_cast<deleting_callbacks*>(data);
            // The answer is complete before the reset, and nothing is touched after it.
            out = { text + "1", text + "2" };
            if (self->armed)
                self->table->reset();
        }
        static int32_t completer(std::string& text, void* data)
        {
            auto* self = static_cast<deleting_callbacks*>(data);
            text += "!";
            // Deletes without looking at armed, since the tests reach the completer only with the
            // final Tab.
            self->table->reset();
            return 1;
        }
    };
    for (int32_t how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        auto table = make_table(200, 40);
        deleting_callbacks callbacks { &table };
        content.cell(0, 1).list_source = &deleting_callbacks::source;
        content.cell(0, 1).completer = &deleting_callbacks::completer;
        content.cell(0, 1).callback_data = &callbacks;
        table->mouse_down(50, 50, 0, 1);
        ASSERT_TRUE(table->list_open());
        type(*table, "ox");
        ASSERT_EQ(table->list_items(), (strings { "ox1", "ox2" }));
        // In the Tab round the source stays harmless, so the deletion can come only from the
        // completer.
        callbacks.armed = how != 2;
        pnl_table* raw = table.get();
        if (how == 0)
            type(*raw, "y");
        else if (how == 1)
            press_key(*raw, 0, gui_vk_backspace);
        else
            press_key(*raw, '\t', gui_vk_tab);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(gui_overlay_widget(), nullptr);
    }
    content.cell(0, 1).completer = nullptr;
}

// Fixture for the drawing tests: text and skin draws are recorded by the host, colours are read
// back from the context. The host is a pointer, so that it can be made after the base's setup and
// destroyed before its teardown.
class table_draw_test : public gui_draw_fixture {
protected:
    void SetUp() override
    {
        gui_draw_fixture::SetUp();
        host = std::make_unique<gui_test_host>();
        // The sizes stand for frames stacked in one image: four of 12 for the triangle, two of 20
        // for the edit box and two of 16 for the lock.
        host->images["disclose.png"] = { 12, 48 };
        host->images["fill_box_text.png"] = { 20, 40 };
        host->images["lock.png"] = { 16, 32 };
        m_context->reset_state();
    }
    void TearDown() override
    {
        host.reset();
        gui_draw_fixture::TearDown();
    }

    std::unique_ptr<gui_test_host> host;
    test_content content;
};

TEST_F(table_draw_test, only_visible_cells_are_read_and_drawn_with_their_indents_and_images)
{
    std::vector<strings> texts;
    for (int32_t i = 0; i < 100; ++i)
        texts.push_back({ "n" + std::to_string(i), "v" + std::to_string(i) });
    content.set_texts(texts);
    content.cell(0, 98).disclosure = pnl_disclosure_closed;
    content.cell(0, 98).selected = 1;
    content.cell(0, 98).depth = 1;
    content.cell(1, 98).kind = pnl_cell_lock;
    content.cell(1, 98).int_value = 1;
    content.cell(1, 97).selectable = 0;
    content.cell(1, 97).editable = 1;
    pnl_table table(&content, preset(0), nullptr);
    // 100 rows of 20 fill exactly -1900 .. 100, so row 98 lies at -1900 + 98 * 20 = 60 and row 97
    // at 40.
    table.layout_tree(gui_rect { 0, -1900, 200, 100 });
    content.cell_reads = 0;
    std::vector<int32_t> accents;
    UTL_scoped_services<gui_placard_services> accent { gui_placard_services {
        .set_accent_color = [&accents](int32_t swatch) { accents.push_back(swatch); } } };
    // Only the top 50 units show: rows 97 .. 99, two columns.
    table.draw(*m_context, table.bounds(), gui_rect { 0, 50, 200, 100 });
    EXPECT_EQ(content.cell_reads, 6);
    // The accent entry per cell: plain 7, editable 3, a selected row 2 after the selection fill's 0.
    EXPECT_EQ(accents, (std::vector<int32_t> { 7, 3, 0, 2, 7, 7, 7 }));
    strings drawn;
    for (const auto& record : host->text_draws)
        drawn.push_back(record.text);
    // "v98" is absent because that cell is a lock and draws an image instead of its text.
    EXPECT_EQ(drawn, (strings { "n97", "v97", "n98", "n99", "v99" }));
    // Text at the inset 3, vertically centred in the row (row 98: 60 .. 80).
    EXPECT_EQ(host->text_draws[0].draw.x, 3.0f);
    // The row's bottom 60, half of what the text's 13 (10 + 3) leaves of 20, and the descent 3:
    // the baseline is 66.5.
    EXPECT_EQ(host->text_draws[2].draw.baseline, 60.0f + (20.0f - 13.0f) / 2.0f + 3.0f);
    // Row 98: indented 10, then the closed triangle (selected frame 3) and its 20 units.
    EXPECT_EQ(host->text_draws[2].draw.x, 10.0f + 20.0f + 3.0f);
    ASSERT_EQ(host->skin_draws.size(), 3u);
    EXPECT_EQ(host->skin_draws[0].image, "fill_box_text.png"); // the editable cell's edit box
    EXPECT_EQ(host->skin_draws[0].draw.row, 1);
    EXPECT_EQ(host->skin_draws[1].image, "disclose.png");
    EXPECT_EQ(host->skin_draws[1].draw.row, 3);
    EXPECT_EQ(host->skin_draws[1].draw.rows, 4);
    // The indent of 10 and half of the 8 extra units, which centres the 12 wide triangle in its
    // 20.
    EXPECT_EQ(host->skin_draws[1].draw.rect.left, 14);
    EXPECT_EQ(host->skin_draws[2].image, "lock.png");
    // The frame follows the cell's value, 1 here, and the square begins one unit right of the
    // column's edge at 100.
    EXPECT_EQ(host->skin_draws[2].draw.row, 1);
    EXPECT_EQ(host->skin_draws[2].draw.rect.left, 101);
}

TEST_F(table_draw_test, the_edited_cell_draws_its_edit_box_and_buffer_and_an_open_list_draws_its_items)
{
    strings words { "alpha", "beta", "gamma" };
    content.set_texts({ { "", "" }, { "", "x" } });
    content.cell(0, 1).kind = pnl_cell_completing_text;
    content.cell(0, 1).selectable = 0;
    content.cell(0, 1).editable = 1;
    content.cell(0, 1).list_source = suggest;
    content.cell(0, 1).callback_data = &words;
    pnl_table table(&content, preset(0), nullptr);
    table.layout_tree(gui_rect { 0, 100, 200, 140 });
    table.mouse_down(50, 130, 0, 1);
    // No word starts with "typed", so there is nothing to suggest while the table itself is drawn.
    type(table, "typed");
    table.draw(*m_context, table.bounds(), table.bounds());
    ASSERT_FALSE(host->skin_draws.empty());
    EXPECT_EQ(host->skin_draws[0].image, "fill_box_text.png");
    // The box of the cell being edited uses frame 0, while an editable cell at rest uses frame 1,
    // as in the test before.
    EXPECT_EQ(host->skin_draws[0].draw.row, 0);
    strings drawn;
    for (const auto& record : host->text_draws)
        if (!record.text.empty())
            drawn.push_back(record.text);
    EXPECT_EQ(drawn, (strings { "typed", "x" })); // the buffer, not the cell's text

    // Nothing matches "typed": back to "" every word is offered, the lowest visible row first.
    for (int32_t i = 0; i < 5; ++i)
        press_key(table, 0, gui_vk_backspace);
    ASSERT_EQ(table.list_items(), words);
    // Clears the records of the table's own drawing, since the list is painted by a separate call
    // and its first entries are checked by index.
    host->skin_draws.clear();
    host->text_draws.clear();
    table.draw_overlay(*m_context);
    ASSERT_FALSE(host->skin_draws.empty());
    EXPECT_EQ(host->skin_draws[0].image, "pop_list_surface.png");
    drawn.clear();
    for (const auto& record : host->text_draws)
        drawn.push_back(record.text);
    EXPECT_EQ(drawn, words);
    ASSERT_FALSE(host->text_draws.empty());
    EXPECT_EQ(host->text_draws[0].draw.x, static_cast<float>(table.list_rect().left + 8));
    EXPECT_EQ(host->text_draws[0].draw.colour, 51);
}

TEST_F(table_draw_test, separated_tables_shift_cells_right_and_draw_group_rows_in_their_own_style)
{
    content.set_texts({ { "child", "1" }, { "group", "2" } });
    content.cell(0, 1).disclosure = pnl_disclosure_open;
    content.cell(0, 0).depth = 1;
    pnl_table table(&content, preset(1), nullptr);
    table.layout_tree(gui_rect { 0, 0, 200, 100 });
    // Two rows of 43 in 100 leave 14 below, and the separated style moves the cells 8 to the right
    // without making them narrower.
    EXPECT_EQ(table.cell_rect(0, 0), (gui_rect { 8, 14, 108, 57 }));
    table.draw(*m_context, table.bounds(), table.bounds());
    ASSERT_EQ(host->text_draws.size(), 4u);
    struct text_case {
        std::string text;
        float x;
        int32_t style;
    };
    // Row 0 indented 33; row 1 opens a group: its triangle's 12 + 8, the cell in the group style.
    const text_case expected[]
        = { { "child", 8 + 33 + 3, 45 }, { "1", 108 + 3, 45 }, { "group", 8 + 20 + 3, 35 }, { "2", 108 + 3, 45 } };
    // Row 0 is drawn before row 1. Only the cell with the open triangle takes the group style 35;
    // its neighbour "2" in the same row keeps 45.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(host->text_draws[i].text, expected[i].text);
        EXPECT_EQ(host->text_draws[i].draw.x, expected[i].x) << expected[i].text;
        EXPECT_EQ(host->text_draws[i].draw.style, expected[i].style) << expected[i].text;
    }
}

TEST_F(table_draw_test, an_empty_table_draws_only_its_stripes)
{
    pnl_table plain(&content, preset(0), nullptr);
    plain.layout_tree(gui_rect { 0, 0, 200, 100 });
    // The fourth colour component serves as a trace: if it is unchanged, the empty table without
    // stripes has set no colour of its own.
    const float before = m_context->color()[3];
    plain.draw(*m_context, plain.bounds(), plain.bounds());
    EXPECT_EQ(m_context->color()[3], before);
    EXPECT_EQ(content.cell_reads, 0);

    pnl_table striped(&content, preset(3), nullptr);
    striped.layout_tree(gui_rect { 0, 0, 200, 110 });
    striped.draw(*m_context, striped.bounds(), striped.bounds());
    // Bands every 22 from -22 + 0 up to y <= 110: k runs 5 .. 11, the last one odd.
    EXPECT_EQ(m_context->color()[3], 0.7f);
    EXPECT_TRUE(host->text_draws.empty());
}

TEST_F(table_draw_test, the_header_draws_titles_in_their_columns_and_the_sort_marker)
{
    // Two frames of 9 x 9; the marker's rectangle below has the size of one frame, not of the
    // whole image.
    host->images["button_sort_descending.png"] = { 9, 18 };
    content.set_texts({ { "a", "b" } });
    // An empty title draws no text at all, which is why one record is expected for two columns.
    content.titles = { "Name", "" };
    content.sortable = true;
    content.sorted_column = 0;
    pnl_table table(&content, preset(0), nullptr);
    table.layout_tree(gui_rect { 0, 0, 200, 20 });
    pnl_table_header header(&content, &table, 17);
    header.layout_tree(gui_rect { 0, 20, 200, 37 });
    header.draw(*m_context, header.bounds(), header.bounds());
    ASSERT_EQ(host->text_draws.size(), 1u);
    EXPECT_EQ(host->text_draws[0].text, "Name");
    EXPECT_EQ(host->text_draws[0].draw.x, 3.0f);
    EXPECT_EQ(host->text_draws[0].draw.baseline, 23.0f);
    EXPECT_EQ(host->text_draws[0].draw.style, 17);
    ASSERT_EQ(host->skin_draws.size(), 1u);
    EXPECT_EQ(host->skin_draws[0].image, "button_sort_descending.png");
    // The marker stands behind the title: inset 3, "Name" with 4 * 7 = 28, and 3 more give 34.
    EXPECT_EQ(host->skin_draws[0].draw.rect, (gui_rect { 34, 20, 43, 29 }));
}

} // namespace
