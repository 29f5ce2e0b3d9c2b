// The GUI editor and the widget editor: the property dump's lines, the property rows with their choices, renames
// and the add button, the hierarchy rows with their order, disclosure and eyes, the selection feeding the widget
// editor, and the inspector picking the widget under the pointer. Headless, with the toolkit's test host.
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_ui_editor.h"
#include "core/GUI/gui_widget_editor.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/types/output_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

constexpr gui_rect k_window { 0, 0, 1280, 768 };

std::string cell_text(property_content& content, int32_t column, int32_t row)
{
    pnl_cell_content cell;
    content.get_cell(column, row, cell);
    return cell.text;
}

TEST(gui_widget_editor, the_property_dump_prints_one_builder_line_per_property_in_id_order)
{
    gui_test_host host;
    struct dump_case {
        const char* name;
        std::vector<gui_property_entry> entries;
        std::string lines;
    };
    const std::vector<dump_case> cases {
        { "no properties", {}, "" },
        { "enum, float and string, set out of order",
            { { gui_bkgnd_image, std::string("sky.png") }, { gui_width, 120.0f },
                { gui_pack_position, int32_t { gui_position_top } } },
            "b.PROP_set_enum(\"gui_pack_position\",gui_position_top);\n"
            "b.PROP_set_float(\"gui_width\",120.000000);\n"
            "b.PROP_set_string(\"gui_bkgnd_image\",\"sky.png\");\n" },
        { "a background mode and a fraction",
            { { gui_padding_all, 0.5f }, { gui_bkgnd_mode, int32_t { 10 } } },
            "b.PROP_set_float(\"gui_padding_all\",0.500000);\n"
            "b.PROP_set_enum(\"gui_bkgnd_mode\",gui_bkgnd_zoom);\n" },
        { "an enum value outside the names",
            { { gui_align_h, int32_t { 11 } }, { gui_align_v, int32_t { -1 } } },
            "b.PROP_set_enum(\"gui_align_h\",INVALID);\nb.PROP_set_enum(\"gui_align_v\",INVALID);\n" },
        { "a text is printed as it is",
            { { gui_bkgnd_image, std::string("a \"b\"\\c") } },
            "b.PROP_set_string(\"gui_bkgnd_image\",\"a \"b\"\\c\");\n" },
    };
    for (const dump_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_widget widget(nullptr, 0);
        for (const gui_property_entry& entry : c.entries)
            widget.set(entry.id, entry.value);
        EXPECT_EQ(gui_property_dump(widget), c.lines);
    }

    // The button prints the lines and an empty line after them.
    gui_widget widget(nullptr, 0);
    widget.set_float(gui_width, 120.0f);
    gui_widget_editor editor(&widget);
    testing::internal::CaptureStdout();
    editor.execute(gui_widget_editor::id_dump);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "b.PROP_set_float(\"gui_width\",120.000000);\n\n");
}

TEST(gui_widget_editor, the_printed_property_dump_hides_a_registered_secret)
{
    const std::string secret = "prop-dump-pw-8Tz3";
    UTL_output_filter_add_secret(secret);
    gui_test_host host;
    gui_widget widget(nullptr, 0);
    widget.set_string(gui_bkgnd_image, "https://user:" + secret + "@images.test/sky.png");
    gui_widget_editor editor(&widget);
    testing::internal::CaptureStdout();
    editor.execute(gui_widget_editor::id_dump);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    EXPECT_NE(printed.find("b.PROP_set_string(\"gui_bkgnd_image\",\"https://user:{redacted}"), std::string::npos)
        << printed;
}

TEST(gui_widget_editor, rows_show_the_properties_under_three_information_rows_and_plus_adds_the_next_one)
{
    gui_test_host host;
    gui_probe_widget widget(-1, nullptr, 0, 40, 25);
    widget.layout_tree(gui_rect { 10, 20, 110, 70 });
    gui_widget_editor editor(&widget);
    property_content& content = editor.content();

    ASSERT_EQ(content.row_count(), 3);
    EXPECT_EQ(content.column_count(), 3);
    EXPECT_EQ(cell_text(content, 1, 2), "Dimensions");
    EXPECT_EQ(cell_text(content, 2, 2), "100 x 50");
    EXPECT_EQ(cell_text(content, 1, 1), "Bounds");
    EXPECT_EQ(cell_text(content, 2, 1), "(10,20 -> 110,70)");
    EXPECT_EQ(cell_text(content, 1, 0), "Requested Dimensions");
    EXPECT_EQ(cell_text(content, 2, 0), "40 x 25 (actual width: 100)");
    pnl_cell_content cell;
    content.get_cell(0, 2, cell);
    EXPECT_EQ(cell.kind, pnl_cell_button);
    EXPECT_EQ(cell.text, "delete_keyframe.png");
    cell = {};
    content.get_cell(0, 1, cell);
    EXPECT_EQ(cell.kind, pnl_cell_none);
    EXPECT_EQ(content.poll_changes(), std::make_pair(true, false));
    EXPECT_EQ(content.poll_changes(), std::make_pair(false, false));

    // Plus adds padding-all with 0, then padding-left.
    ASSERT_TRUE(editor.is_enabled(gui_widget_editor::id_add));
    editor.execute(gui_widget_editor::id_add);
    editor.execute(gui_widget_editor::id_add);
    ASSERT_EQ(widget.entries().size(), 2U);
    EXPECT_EQ(widget.get_float(gui_padding_all), 0.0f);
    EXPECT_EQ(widget.get_float(gui_padding_left), 0.0f);
    EXPECT_EQ(content.row_count(), 5);
    EXPECT_EQ(cell_text(content, 1, 4), "Dimensions");
    EXPECT_EQ(content.poll_changes(), std::make_pair(true, false));

    // An entry's name is a choice of the names not set and its own; its value a number with two decimals.
    cell = {};
    content.get_cell(1, 1, cell);
    EXPECT_EQ(cell.kind, pnl_cell_choice);
    EXPECT_EQ(cell.int_value, 0);
    EXPECT_EQ(cell.text.rfind("gui_padding_left-gui_padding_right-gui_padding_bottom-", 0), 0U) << cell.text;
    EXPECT_EQ(cell.text.find("gui_padding_all"), std::string::npos);
    cell = {};
    content.get_cell(2, 1, cell);
    EXPECT_EQ(cell.kind, pnl_cell_float);
    EXPECT_EQ(cell.decimals, 2);
    cell.float_value = 6.5f;
    content.set_cell(2, 1, cell);
    EXPECT_EQ(widget.get_float(gui_padding_left), 6.5f);

    // Every property set: plus is disabled; an enum's value is a choice of its allowed names.
    for (int32_t i = 2; i < gui_layout_property_count; ++i)
        editor.execute(gui_widget_editor::id_add);
    EXPECT_EQ(widget.entries().size(), static_cast<size_t>(gui_layout_property_count));
    EXPECT_FALSE(editor.is_enabled(gui_widget_editor::id_add));
    EXPECT_TRUE(editor.is_enabled(gui_widget_editor::id_dump));
    EXPECT_EQ(widget.get_string(gui_bkgnd_image) != nullptr, true);
    EXPECT_EQ(widget.get_int(gui_align_v), int32_t { gui_position_bottom });
    cell = {};
    content.get_cell(2, gui_align_v, cell);
    EXPECT_EQ(cell.kind, pnl_cell_choice);
    EXPECT_EQ(cell.text, "gui_position_bottom-gui_position_top-gui_position_center-gui_position_fill");
    EXPECT_EQ(cell.int_value, 0);
    cell.int_value = 1;
    content.set_cell(2, gui_align_v, cell);
    EXPECT_EQ(widget.get_int(gui_align_v), int32_t { gui_position_top });
    cell.int_value = 4; // outside the list: nothing changes
    content.set_cell(2, gui_align_v, cell);
    EXPECT_EQ(widget.get_int(gui_align_v), int32_t { gui_position_top });
    cell = {};
    content.get_cell(2, gui_bkgnd_image, cell);
    EXPECT_EQ(cell.kind, pnl_cell_text);
    cell.text = "sky.png";
    content.set_cell(2, gui_bkgnd_image, cell);
    EXPECT_EQ(*widget.get_string(gui_bkgnd_image), "sky.png");

    // The delete button removes its entry; later entries move down.
    content.set_cell(0, 0, pnl_cell_content {});
    EXPECT_EQ(widget.find(gui_padding_all), nullptr);
    EXPECT_EQ(widget.entries().front().id, gui_padding_left);
    EXPECT_TRUE(editor.is_enabled(gui_widget_editor::id_add));
}

TEST(gui_widget_editor, a_new_name_keeps_the_value_only_when_it_fits_the_new_property)
{
    gui_test_host host;
    struct rename_case {
        const char* name;
        int32_t from;
        gui_property_value value;
        int32_t to;
        gui_property_value expected;
    };
    const std::vector<rename_case> cases {
        { "number to number", gui_width, 120.0f, gui_height, 120.0f },
        { "number to enum", gui_width, 120.0f, gui_pack_position, int32_t { gui_position_left } },
        { "enum to enum, not allowed there", gui_pack_position, int32_t { gui_position_left }, gui_align_v,
            int32_t { gui_position_bottom } },
        { "enum to enum, allowed there", gui_pack_position, int32_t { gui_position_top }, gui_align_v,
            int32_t { gui_position_top } },
        { "number to text", gui_width, 3.0f, gui_bkgnd_image, std::string() },
        { "text to number", gui_bkgnd_image, std::string("sky.png"), gui_margin_top, 0.0f },
    };
    for (const rename_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_widget widget(nullptr, 0);
        widget.set(c.from, c.value);
        property_content content(&widget);
        const std::vector<int32_t> names = content.name_choices(c.from);
        pnl_cell_content cell;
        content.get_cell(1, 0, cell);
        ASSERT_EQ(names[static_cast<size_t>(cell.int_value)], c.from);
        cell.int_value = static_cast<int32_t>(std::find(names.begin(), names.end(), c.to) - names.begin());
        content.set_cell(1, 0, cell);
        ASSERT_EQ(widget.entries().size(), 1U);
        EXPECT_EQ(widget.entries()[0].id, c.to);
        EXPECT_EQ(widget.entries()[0].value, c.expected);
    }
}

TEST(gui_widget_editor, the_size_rows_button_measures_again_and_prints_the_sizes)
{
    gui_test_host host;
    gui_probe_widget widget(-1, nullptr, 0, 40, 25);
    widget.layout_tree(gui_rect { 0, 0, 90, 30 });
    property_content content(&widget);
    widget.natural_width = 44;
    widget.natural_height = 26;
    testing::internal::CaptureStdout();
    content.set_cell(0, 2, pnl_cell_content {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "44, 26 (for 90\n");
    EXPECT_EQ(widget.layout_flags() & gui_needs_layout, gui_needs_layout);
}

// ---- The GUI editor ----

// A screen whose root holds a panel with two children; the panel is what the editor is opened on.
class gui_ui_editor_test : public ::testing::Test {
protected:
    gui_ui_editor_test()
    {
        host.images["disclose.png"] = { 12, 48 };
        auto* root = new gui_widget(nullptr, 0);
        panel = new gui_probe_widget(7, root, 0);
        first = new gui_probe_widget(8, panel, 0);
        second = new gui_probe_widget(9, panel, 0);
        grandchild = new gui_probe_widget(10, first, 0);
        screen.set_root_widget(root);
        root->set_bounds({ 0, 0, 400, 300 });
        panel->set_bounds({ 100, 100, 300, 200 });
        first->set_bounds({ 100, 100, 200, 200 });
        second->set_bounds({ 200, 100, 300, 200 });
        grandchild->set_bounds({ 120, 120, 140, 140 });
        // As in the program: the screen in a window of the window manager, which is the root.
        manager->add_window(&screen, 1, gui_window_kind_none, true);
        manager->set_window_rect(&screen, { 0, 0, 400, 300 });
        gui_set_root_controller(manager, 0);
        host.frame(k_window);
        editor = gui_open_ui_editor(panel);
    }
    ~gui_ui_editor_test() override
    {
        // Deleting the editor takes its window and the inspector's window down.
        delete editor;
        manager->remove_window(&screen, 0);
        host.frame(k_window);
        host.frame(k_window);
        gui_set_root_controller(nullptr, 0);
    }

    gui_hierarchy_contents& rows() { return editor->hierarchy()->contents(); }
    strings row_texts()
    {
        strings out;
        for (const auto& row : rows().rows())
            out.push_back(std::string(row.depth, '.') + (row.object == panel ? "panel" : row.object == first ? "first"
                                  : row.object == second                                         ? "second"
                                  : row.object == grandchild                                     ? "grandchild"
                                                                                                  : "?"));
        return out;
    }
    pnl_cell_content cell(int32_t column, int32_t row)
    {
        pnl_cell_content out;
        rows().get_cell(column, row, out);
        return out;
    }

    gui_test_host host;
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    gui_layout_widget_controller screen { "screen" };
    gui_probe_widget* panel = nullptr;
    gui_probe_widget* first = nullptr;
    gui_probe_widget* second = nullptr;
    gui_probe_widget* grandchild = nullptr;
    gui_ui_editor* editor = nullptr;
};

TEST_F(gui_ui_editor_test, the_hierarchy_lists_the_widget_first_and_expands_its_children_below_it)
{
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    ASSERT_TRUE(manager->has_window(editor));
    ASSERT_TRUE(manager->has_window(editor->inspector()));
    EXPECT_EQ(manager->find_window(editor)->m_title, "GUI editor");
    EXPECT_EQ(editor->get_value(gui_ui_editor::id_split), 250.0f);
    // Laid out in its window: the hierarchy on the left at the split, the table under the buttons.
    host.frame(k_window);
    host.frame(k_window);
    const gui_rect left = editor->find_widget(gui_ui_editor::id_left_pane)->bounds();
    EXPECT_EQ(left.width(), 250);
    const gui_rect table = editor->hierarchy()->table()->table()->bounds();
    EXPECT_GT(table.height(), 0);
    EXPECT_LE(table.right, left.right);

    // One row: the widget, collapsed, at depth 0, named by its description.
    EXPECT_EQ(row_texts(), strings { "panel" });
    pnl_cell_content name = cell(1, 0);
    EXPECT_EQ(name.kind, pnl_cell_text);
    EXPECT_EQ(name.text, panel->describe_widget());
    EXPECT_EQ(name.disclosure, pnl_disclosure_closed);
    EXPECT_EQ(name.depth, 0);
    EXPECT_EQ(name.editable, 0);
    EXPECT_EQ(cell(0, 0).kind, pnl_cell_show_hide);

    // Rows count from the bottom: the first child directly under its parent, the deeper ones under it.
    rows().toggle_disclosure(1, 0);
    EXPECT_EQ(row_texts(), (strings { ".second", ".first", "panel" }));
    EXPECT_EQ(cell(1, 2).disclosure, pnl_disclosure_open);
    rows().toggle_disclosure(1, 1);
    EXPECT_EQ(row_texts(), (strings { ".second", "..grandchild", ".first", "panel" }));
    rows().toggle_disclosure(1, 3);
    EXPECT_EQ(row_texts(), strings { "panel" });
    rows().toggle_disclosure(1, 0);
    EXPECT_EQ(row_texts(), (strings { ".second", "..grandchild", ".first", "panel" }));

    // No tree edits for widget trees.
    rows().select_cell(1, 2, false);
    for (int32_t id = 1; id <= 5; ++id)
        EXPECT_FALSE(editor->hierarchy()->is_enabled(id)) << id;
}

TEST_F(gui_ui_editor_test, selecting_a_row_edits_that_widget_and_the_eye_hides_and_shows_it)
{
    rows().toggle_disclosure(1, 0);
    EXPECT_EQ(editor->widget_editor(), nullptr);
    rows().select_cell(1, 1, false);
    ASSERT_NE(editor->widget_editor(), nullptr);
    EXPECT_EQ(editor->edited(), first);
    EXPECT_EQ(editor->inspector()->selected, first);
    EXPECT_EQ(editor->widget_editor()->content().widget(), first);
    EXPECT_TRUE(cell(1, 1).selected);
    int32_t focus_row = 0, focus_column = 0;
    rows().get_focus_cell(focus_row, focus_column);
    EXPECT_EQ(focus_row, 1);
    EXPECT_EQ(focus_column, 1);

    // The eye hides, then shows; a hidden parent shows its children hidden too.
    EXPECT_EQ(cell(0, 1).int_value, 0);
    rows().set_cell(0, 1, cell(0, 1));
    EXPECT_EQ(first->alpha(), 0.0f);
    EXPECT_EQ(cell(0, 1).int_value, 1);
    rows().set_cell(0, 1, cell(0, 1));
    EXPECT_EQ(first->alpha(), 1.0f);
    rows().set_cell(0, 2, cell(0, 2));
    EXPECT_EQ(panel->alpha(), 0.0f);
    EXPECT_EQ(cell(0, 0).int_value, 1);
    EXPECT_EQ(cell(0, 1).int_value, 1);

    // The editor's window takes the widget editor in; the old one closes after the frame.
    gui_widget_editor* old = editor->widget_editor();
    rows().select_cell(1, 0, false);
    EXPECT_NE(editor->widget_editor(), old);
    EXPECT_EQ(editor->edited(), second);
    host.frame(k_window);

    // A selected widget that leaves the tree is cleared at the next rebuild; its row goes.
    delete second;
    second = nullptr;
    rows().rebuild();
    EXPECT_EQ(row_texts(), (strings { ".first", "panel" }));
    EXPECT_EQ(editor->widget_editor(), nullptr);
    EXPECT_EQ(editor->inspector()->selected, nullptr);
}

TEST_F(gui_ui_editor_test, a_row_of_a_widget_gone_meanwhile_is_never_followed)
{
    rows().toggle_disclosure(1, 0);
    rows().select_cell(1, 0, false);
    ASSERT_EQ(editor->edited(), second);
    property_content& properties = editor->widget_editor()->content();
    EXPECT_EQ(properties.row_count(), 3);
    delete second;
    second = nullptr;
    // The rows still name it until they are built again: nothing of it is read or changed.
    EXPECT_EQ(properties.row_count(), 0);
    EXPECT_EQ(cell(0, 0).int_value, 0);
    rows().set_cell(0, 0, cell(0, 0));
    rows().select_cell(1, 1, false);
    rows().select_cell(1, 0, false);
    EXPECT_EQ(editor->widget_editor(), nullptr);
    EXPECT_EQ(editor->inspector()->hovered_at(250, 150), panel);
}

TEST_F(gui_ui_editor_test, select_in_view_picks_the_deepest_widget_under_the_pointer_and_expands_down_to_it)
{
    gui_widget_hierarchy_inspector* inspector = editor->inspector();
    gui_widget* overlay = inspector->root_widget();
    host.mouse_x = 130;
    host.mouse_y = 130;
    // Off: no hovered widget, and clicks go through.
    EXPECT_EQ(inspector->hovered(), nullptr);
    EXPECT_EQ(overlay->mouse_down(130, 130, 0, 1), gui_mouse_response::no());

    inspector->select_in_view = true;
    EXPECT_EQ(inspector->hovered(), grandchild);
    struct point_case {
        float x, y;
        gui_widget* expected;
    };
    for (const point_case& c : std::vector<point_case> { { 130, 130, grandchild }, { 140, 140, grandchild },
             { 150, 150, first }, { 200, 150, first }, { 250, 150, second }, { 300, 200, second }, { 99, 150, nullptr },
             { 150, 201, nullptr } })
        EXPECT_EQ(inspector->hovered_at(c.x, c.y), c.expected) << c.x << "," << c.y;

    EXPECT_EQ(overlay->mouse_down(130, 130, 0, 1), gui_mouse_response::yes());
    EXPECT_EQ(row_texts(), (strings { ".second", "..grandchild", ".first", "panel" }));
    EXPECT_EQ(editor->edited(), grandchild);
    EXPECT_TRUE(cell(1, 1).selected);

    // Outside the widget the click goes through.
    host.mouse_x = 50;
    EXPECT_EQ(overlay->mouse_down(50, 130, 0, 1), gui_mouse_response::no());
    EXPECT_EQ(editor->edited(), grandchild);
}

TEST_F(gui_ui_editor_test, the_inspector_outlines_frames_the_selection_and_the_hovered_widget)
{
    gui_widget_hierarchy_inspector* inspector = editor->inspector();
    // Each fill as "left,bottom,right,top r g b a".
    const auto fills = [inspector] {
        strings out;
        for (const gui_outline_fill& fill : inspector->outlines()) {
            char text[96];
            std::snprintf(text, sizeof text, "%d,%d,%d,%d %g %g %g %g", fill.rect.left, fill.rect.bottom,
                fill.rect.right, fill.rect.top, fill.red, fill.green, fill.blue, fill.alpha);
            out.push_back(text);
        }
        return out;
    };
    // Nothing selected, no frames, no picking: nothing drawn.
    EXPECT_TRUE(fills().empty());

    // Frames: four bands inside each widget, in tree order; a hidden widget's in red.
    inspector->show_frames = true;
    second->set_alpha(0.0f);
    strings frames = fills();
    ASSERT_EQ(frames.size(), 16U);
    EXPECT_EQ(frames[0], "100,100,300,101 0 1 0 0.5");
    EXPECT_EQ(frames[1], "100,199,300,200 0 1 0 0.5");
    EXPECT_EQ(frames[2], "100,101,101,199 0 1 0 0.5");
    EXPECT_EQ(frames[3], "299,101,300,199 0 1 0 0.5");
    EXPECT_EQ(frames[8], "120,120,140,121 0 1 0 0.5"); // the grandchild, below its parent
    EXPECT_EQ(frames[12], "200,100,300,101 1 0 0 0.5");

    // The selection: three wide and a faint fill; the hovered widget four wide in yellow.
    inspector->selected = first;
    inspector->select_in_view = true;
    host.mouse_x = 130;
    host.mouse_y = 130;
    frames = fills();
    ASSERT_EQ(frames.size(), 17U);
    EXPECT_EQ(frames[4], "100,100,200,103 0 1 0.8 1");
    EXPECT_EQ(frames[7], "197,103,200,197 0 1 0.8 1");
    EXPECT_EQ(frames[8], "100,100,200,200 0 1 0.8 0.1");
    EXPECT_EQ(frames[9], "120,120,140,124 1 1 0 1");
    EXPECT_EQ(frames[12], "136,124,140,136 1 1 0 1");

    // A widget clipped away is left out with its subtree, unless it is the selected one.
    first->set_bounds({ 500, 500, 600, 600 });
    grandchild->set_bounds({ 520, 520, 540, 540 });
    host.mouse_x = 250;
    host.mouse_y = 150;
    frames = fills();
    ASSERT_EQ(frames.size(), 13U);
    EXPECT_EQ(frames[4], "500,500,600,503 0 1 0.8 1");
    EXPECT_EQ(frames[9], "200,100,300,104 1 1 0 1");
    inspector->selected = nullptr;
    inspector->select_in_view = false;
    EXPECT_EQ(fills().size(), 8U);
    // Without the selection shown, only the frames remain.
    inspector->selected = second;
    inspector->show_selection = false;
    inspector->show_frames = false;
    EXPECT_TRUE(fills().empty());
}

} // namespace
