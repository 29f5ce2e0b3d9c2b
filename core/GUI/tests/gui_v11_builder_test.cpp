/*
 * Builds small widget trees through v11_ui_builder and reads them back, checking skins, cells,
 * label styles, widths, parents and packing positions. Most tests make a gui_test_host, register
 * the images they need, make a controller and a builder, open a container and then add controls to
 * it. The builder keeps two pieces of state that the order of calls depends on: the open
 * container, which receives new widgets, and the last widget, which the set_last calls change.
 * Widths follow from the host's 7-unit font and the registered image sizes, so a change to either
 * moves the expected numbers. Two tests near the end draw and read the colours that come out, and
 * the last one checks how misuse stops a checked build.
 */
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_dropdown.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_skin_text.h"
#include "core/GUI/gui_slider.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_switcher.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"

#include <array>
#include <map>
#include <string>
#include <vector>

// The test host's font: every byte 7 units wide, ascent 10, descent 3 (text box 16). The check-box and radio
// skins are 16 units wide with six 16-unit cells; the house button skins 40 x 20 per cell.

namespace {

// Answers for any id with predictable data, so a test can tell a text or value fetched through the
// controller from one given to the builder directly.
class v11_test_controller : public gui_widget_controller {
public:
    v11_test_controller()
        : gui_widget_controller("v11 builder test")
    {
    }
    // The text is derived from the id alone: id 4 gives "text 4", six characters or 42 units in
    // the host's font, which is the label width the house button cases count on.
    void get_text(int32_t id, std::string& out) override { out = "text " + std::to_string(id); }
    // Reading an id that was never set inserts it with 0, so a control bound by id starts at 0
    // until a test writes to values.
    float get_value(int32_t id) override { return values[id]; }
    void set_value(int32_t id, float value) override { values[id] = value; }
    std::map<int32_t, float> values;
};

// Sizes are the whole image, width then height, with the cells stacked vertically. A height
// divided by the cell count gives the cell height: button_minor.png is 60 high in 3 cells of 20,
// button_tertiary_disableable.png 80 in 4 cells of 20, and dg_checkbox.png 96 in 6 cells of 16.
// Change a size here and the measured widths and heights below change with it.
void v11_register_skins(gui_test_host& host)
{
    host.images["dg_checkbox.png"] = { 16, 96 };
    host.images["dg_radiobutton.png"] = { 16, 96 };
    host.images["dg_radiobutton_large.png"] = { 24, 144 };
    host.images["button_minor.png"] = { 40, 60 };
    host.images["button_tertiary.png"] = { 40, 60 };
    host.images["button_tertiary_disableable.png"] = { 40, 80 };
    host.images["icon.png"] = { 30, 40 };
    host.images["fill_box_text.png"] = { 20, 40 };
    host.images["dropdown.png"] = { 100, 24 };
    host.images["separator_hor_tight.png"] = { 10, 2 };
}

using cells = std::array<int32_t, gui_button_state_count>;

// Collects the image cell chosen for each button state, in the numeric order of the states, so a
// whole mapping can be compared in one expectation.
cells button_cells(const gui_basic_button& button)
{
    cells out {};
    for (int32_t state = 0; state < gui_button_state_count; ++state)
        out[static_cast<size_t>(state)] = button.skin_row(state);
    return out;
}

// Starts the result at 0, because measure_width reports through its argument; a widget that left
// it alone would show up as width 0.
int32_t measured_width(gui_widget& widget)
{
    int32_t out = 0;
    widget.measure_width(out);
    return out;
}

// Cell per state for a box or radio button as first added. The last two entries, 1 and 0, are the
// ones set_last_toggle_disabled_cells exchanges, giving 0 and 1; the first five stay as they are.
const cells k_check_cells { 2, 4, 3, 5, 0, 1, 0 };

} // namespace

TEST(v11_ui_builder, action_buttons_take_their_cells_focus_image_and_labels)
{
    // The expected row count is 2, plus one for disableable and one for hover, so both together
    // give 4. The cells depend on disableable alone: it moves the first five entries up by one,
    // from 0, 1, 2, 0, 1 to 1, 2, 3, 1, 2, and leaves the last two at 0. Hover adds a row without
    // changing the mapping.
    struct case_row {
        const char* name;
        bool glass;
        bool disableable;
        bool hover;
        int32_t rows;
        cells per_state;
    };
    const case_row cases[] = {
        { "plain", false, false, false, 2, { 0, 1, 2, 0, 1, 0, 0 } },
        { "hover", false, false, true, 3, { 0, 1, 2, 0, 1, 0, 0 } },
        { "disableable", false, true, false, 3, { 1, 2, 3, 1, 2, 0, 0 } },
        { "glass, disableable with hover", true, true, true, 4, { 1, 2, 3, 1, 2, 0, 0 } },
    };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.name);
        // Host, controller and builder are made anew for each case, so no widget, value or image
        // setting carries over. The host comes first and therefore also goes last, after the
        // builder and the controller.
        gui_test_host host;
        v11_register_skins(host);
        v11_test_controller controller;
        v11_ui_builder builder(&controller, c.glass);
        // The glass flag is fixed when the builder is made and selects the builder's own skin
        // list; the button's image is named by the caller and is the same in both modes.
        EXPECT_EQ(builder.skin()[0], c.glass ? "scroll_btn_v_glass.png" : "scroll_btn_v.png");
        builder.begin_packer("root");
        gui_action_button* button
            = builder.add_button("button_minor.png", 5, "Go", 38, c.disableable, true, false, c.hover);
        EXPECT_EQ(builder.last_widget(), button);
        EXPECT_EQ(button->parent(), builder.root_widget());
        EXPECT_EQ(button->id(), 5);
        EXPECT_EQ(button->get_image_name(), "button_minor.png");
        EXPECT_EQ(button->focus_image(), "focus_res_major.png");
        EXPECT_EQ(button->skin_rows(), c.rows);
        EXPECT_EQ(button_cells(*button), c.per_state);
        // One label and one style number are given, and the builder has to spread them over all
        // the states, or the button would lose its text when pressed or disabled.
        for (int32_t state = 0; state < gui_button_state_count; ++state) {
            EXPECT_EQ(button->label(state), "Go");
            EXPECT_EQ(button->state_style(state), 38);
        }
    }
}

TEST(v11_ui_builder, keep_aspect_makes_the_height_follow_the_image_and_commands_default_to_the_controller)
{
    gui_test_host host;
    v11_register_skins(host);
    v11_test_controller controller;
    // A second provider beside the controller itself, made without an enabled test, to show that a
    // button can be given its commands from elsewhere.
    gui_simple_command_provider* own = controller.add_command_provider(UTL_postcard(), {});
    {
        v11_ui_builder builder(&controller, false);
        builder.begin_packer("root");
        // 30 x 40 in two cells: 30 x 20, so a button 60 wide is 40 high.
        gui_action_button* icon = builder.add_icon_button("icon.png", 3, false, false);
        int32_t height = 0;
        icon->measure_height(60, height);
        EXPECT_EQ(height, 40);
        EXPECT_EQ(icon->focus_image(), "focus_res_tertiary.png");
        EXPECT_EQ(icon->label(0), "");
        EXPECT_EQ(icon->state_style(0), 2);
        // No provider was passed for the icon button, so its enabled state comes from the
        // controller's default answer.
        EXPECT_TRUE(icon->is_enabled());
        // The provider stands in for an id here, so the button's id stays -1.
        gui_action_button* minor = builder.add_minor_command_button("Later", own, 15, 10);
        EXPECT_EQ(minor->id(), -1);
        EXPECT_EQ(minor->focus_image(), "focus_res_minor.png");
    }
}

TEST(v11_ui_builder, house_buttons_set_their_widths_disabled_labels_and_focus)
{
    // The width is the largest of three numbers: the label plus the padding on both sides, the
    // 40-unit skin cell, and a minimum. For "minor for id" the label needs 42 + 2 x 3 = 48, so the
    // minimum of 50 wins; in the other three cases the label wins. The number of rows is 3, or 4
    // for the button made disableable.
    struct case_row {
        const char* name;
        int which; // 0 minor, 1 tertiary, 2 tertiary for id (disableable), 3 minor for id
        const char* skin;
        const char* focus;
        int32_t rows;
        int32_t width; // measured, the label "text 4" or "Apply" 35 or 42 wide
        const char* disabled_label;
    };
    const case_row cases[] = {
        // max(35 + 2 x 10, 40, 15)
        { "minor", 0, "button_minor.png", "focus_res_minor.png", 3, 55, "Apply" },
        // max(35 + 2 x 12, 40, 15)
        { "tertiary", 1, "button_tertiary.png", "focus_res_tertiary.png", 3, 59, "Apply" },
        // "text 4" is 42: max(42 + 2 x 10, 40, 15)
        { "tertiary for id", 2, "button_tertiary_disableable.png", "focus_res_tertiary.png", 4, 62, "" },
        // max(42 + 2 x 3, 40, 50)
        { "minor for id", 3, "button_minor.png", "focus_res_minor.png", 3, 50, "" },
    };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        v11_register_skins(host);
        v11_test_controller controller;
        v11_ui_builder builder(&controller, false);
        builder.begin_packer("root");
        gui_basic_button* button = nullptr;
        switch (c.which) {
        case 0:
            button = builder.add_minor_button("Apply", 4, 15, 10);
            break;
        case 1:
            button = builder.add_tertiary_button("Apply", 4, 15, 12);
            break;
        case 2:
            button = builder.add_tertiary_button_for_id(4, true);
            break;
        default:
            button = builder.add_minor_button_for_id(4, false, 50, 3);
            break;
        }
        EXPECT_EQ(button->get_image_name(), c.skin);
        EXPECT_EQ(button->focus_image(), c.focus);
        EXPECT_EQ(button->skin_rows(), c.rows);
        EXPECT_EQ(button->state_style(0), 38);
        EXPECT_EQ(measured_width(*button), c.width);
        // Only buttons with a fixed label have their stored disabled labels compared. The buttons
        // made for an id take their text from the controller, so the empty disabled_label in their
        // table rows is never looked at.
        if (c.which < 2) {
            EXPECT_EQ(button->label(gui_button_disabled), c.disabled_label);
            EXPECT_EQ(button->label(gui_button_disabled_checked), c.disabled_label);
        }
        // Both disabled states carry colour 25, while -1 on the normal state means that no colour
        // is set and the text style's own is used.
        EXPECT_EQ(button->label_colour(gui_button_disabled), 25);
        EXPECT_EQ(button->label_colour(gui_button_disabled_checked), 25);
        EXPECT_EQ(button->label_colour(gui_button_normal), -1);
        // Asking the button for its text hides where it comes from: the fixed label for the first
        // two cases, the controller's answer for id 4 in the others.
        EXPECT_EQ(button->get_text(), c.which < 2 ? "Apply" : "text 4");
    }
}

TEST(v11_ui_builder, check_boxes_and_radio_buttons_draw_six_cells_left_of_their_label)
{
    gui_test_host host;
    v11_register_skins(host);
    v11_test_controller controller;
    bool flag = false;
    // The binding holds the address of flag, so the variable has to live as long as anything that
    // reads the box's state.
    auto* bound = controller.bind_bool(&flag);
    v11_ui_builder builder(&controller, true);
    builder.begin_packer("root");

    gui_toggle_button* box = builder.add_checkbox("Abc", 9, 48);
    EXPECT_EQ(box->id(), 9);
    EXPECT_EQ(box->get_image_name(), "dg_checkbox.png");
    EXPECT_EQ(box->focus_image(), "focus_res_major.png");
    EXPECT_EQ(box->skin_rows(), 6);
    EXPECT_EQ(button_cells(*box), k_check_cells);
    EXPECT_EQ(box->state_style(0), 48);
    // The 16-unit cell, the gap of 4 and "Abc".
    EXPECT_EQ(measured_width(*box), 16 + 4 + 21);
    // The box keeps no copy of its state: writing the controller's value for id 9 is enough for
    // is_checked to turn true, with no call on the box itself.
    controller.values[9] = 1.0f;
    EXPECT_TRUE(box->is_checked());
    // Works on the last widget, so it has to come before the next control is added. Only the two
    // disabled entries change, and as the cells are equally large the width stays 16 + 4 + 21 =
    // 41.
    builder.set_last_toggle_disabled_cells();
    EXPECT_EQ(button_cells(*box), (cells { 2, 4, 3, 5, 0, 0, 1 }));
    EXPECT_EQ(measured_width(*box), 41);

    // A bound box is driven by its binding instead of an id, hence the -1.
    gui_toggle_button* bound_box = builder.add_bound_checkbox("B", bound, 49);
    EXPECT_EQ(bound_box->id(), -1);
    EXPECT_EQ(bound_box->state_style(0), 49);

    gui_radio_button* radio = builder.add_radio_button("Two", 2, 11, 48, "focus_res_checkbox.png");
    EXPECT_EQ(radio->group_id(), 11);
    EXPECT_EQ(radio->id(), 2);
    EXPECT_EQ(radio->get_image_name(), "dg_radiobutton.png");
    EXPECT_EQ(radio->focus_image(), "focus_res_checkbox.png");
    EXPECT_EQ(radio->skin_rows(), 6);
    EXPECT_EQ(button_cells(*radio), k_check_cells);
    EXPECT_EQ(measured_width(*radio), 16 + 4 + 21);

    // A font whose text box is 18 high (ceil(10 + 4) + 4) takes the large skin.
    host.font.descent = 4.0f;
    // The font is looked at when the radio button is added, not when the builder is made, so
    // raising the descent just before this call is enough to switch the skin.
    gui_radio_button* large = builder.add_radio_button("One", 1, 11, 48, "");
    EXPECT_EQ(large->get_image_name(), "dg_radiobutton_large.png");
}

TEST(v11_ui_builder, text_boxes_take_their_width_skin_colours_and_key_classes)
{
    gui_test_host host;
    v11_register_skins(host);
    v11_test_controller controller;
    v11_ui_builder builder(&controller, false);
    builder.begin_packer("root");

    // The second argument is a length in characters. The expected widths fit 9 units a character
    // plus 4: 40 gives 364, 5 gives 49 in the heading test below, and 0 gives 4. Measuring then
    // adds the inset of 4 on both sides, 372 in all.
    gui_edit_text* forty = builder.add_sized_text_box(3, 40, true, "Name text_box");
    EXPECT_EQ(forty->preferred_width(), 364);
    EXPECT_EQ(measured_width(*forty), 364 + 2 * 4);
    EXPECT_EQ(forty->font(), 9);
    EXPECT_EQ(forty->inset(), 4);
    EXPECT_EQ(forty->mode(), gui_edit_single_line);
    EXPECT_TRUE(forty->commit_on_change());
    EXPECT_EQ(forty->skin_image(), "fill_box_text.png");
    EXPECT_EQ(forty->debug_label(), "Name text_box");
    EXPECT_EQ(forty->focus_image(), "focus_res_tertiary.png");
    EXPECT_EQ(forty->caret_colour(), 22);
    EXPECT_EQ(forty->focused_text_colour(), 22);
    EXPECT_EQ(forty->unfocused_text_colour(), 22);
    EXPECT_EQ(forty->selection_colour(), 23);
    EXPECT_EQ(forty->key_mask(), 8191);

    // A length of 0 is accepted and leaves just the fixed 4 units, so the box has a small
    // preferred width and never a zero or negative one.
    gui_edit_text* empty = builder.add_sized_text_box(3, 0, false, "");
    EXPECT_EQ(empty->preferred_width(), 4);

    // This variant takes its width in units instead of characters, and the fraction is dropped:
    // 120.5 becomes 120. The font and the editing mode come from the caller too.
    gui_edit_text* spacious = builder.add_text_box(4, 5, gui_edit_wrapped, 120.5f, false, 2, true, "notes");
    EXPECT_EQ(spacious->skin_image(), "fill_box_text_spacious.png");
    EXPECT_EQ(spacious->preferred_width(), 120);
    EXPECT_EQ(spacious->font(), 5);
    EXPECT_EQ(spacious->mode(), gui_edit_wrapped);

    // Expected masks per kind. 8191 has the low 13 bits set; kind 1 takes out 512, leaving 7679,
    // and kind 2 takes out 128, 256 and 512, leaving 7295. Kinds 0 and 3 give the full mask. Kind
    // 0 comes after kind 2 on purpose of coverage: the mask has to be replaced by each call, since
    // merely clearing bits would leave it at 7295.
    const std::pair<int32_t, int32_t> kinds[] = { { 1, 7679 }, { 2, 7295 }, { 0, 8191 }, { 3, 8191 } };
    for (const auto& [kind, mask] : kinds) {
        builder.set_last_text_box_keys(kind);
        EXPECT_EQ(spacious->key_mask(), mask) << "kind " << kind;
        EXPECT_TRUE(spacious->resigns_focus_on_click_elsewhere());
    }
    // Kind 2 takes letters, digits and the control keys but no space, plus, minus or punctuation.
    builder.set_last_text_box_keys(2);
    const int32_t mask = spacious->key_mask();
    for (int32_t taken : { gui_keys_letters, gui_keys_digits, gui_keys_tab, gui_keys_enter, gui_keys_delete,
             gui_keys_escape, gui_keys_navigation })
        EXPECT_NE(mask & taken, 0) << taken;
    // Stricter than the loop above: a taken class needs at least one of its bits in the mask, a
    // refused one must have none.
    for (int32_t refused : { gui_keys_space, gui_keys_plus_minus, gui_keys_other_printable })
        EXPECT_EQ(mask & refused, 0) << refused;
}

TEST(v11_ui_builder, the_filtered_dropdown_and_its_labelled_row)
{
    gui_test_host host;
    v11_register_skins(host);
    v11_test_controller controller;
    v11_ui_builder builder(&controller, false);
    gui_packer* root = builder.begin_packer("root");
    gui_filtered_dropdown* dropdown = builder.add_dropdown_with_label("Usage", 6, 60, "Pick one");
    // The call opens a row and a label row of its own and has to close both, so that the next
    // control lands in the root again. No last widget remains afterwards, so further settings for
    // the dropdown go through the returned pointer.
    EXPECT_EQ(builder.open_container(), root);
    EXPECT_EQ(builder.last_widget(), nullptr);

    auto* row = dynamic_cast<gui_row_col*>(dropdown->parent());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->parent(), root);
    EXPECT_EQ(row->name(), "Dropdown container");
    EXPECT_EQ(row->uniform(), 1);
    EXPECT_EQ(row->gap(), 8);
    ASSERT_EQ(row->child_count(), 2);
    auto* label_row = dynamic_cast<gui_row_col*>(row->child(0));
    ASSERT_NE(label_row, nullptr);
    EXPECT_EQ(label_row->name(), "Usage label");
    // The label's share is the argument itself and the dropdown gets the rest of 100: 60 and 40.
    EXPECT_FLOAT_EQ(row->stretch(label_row), 60.0f);
    EXPECT_FLOAT_EQ(row->stretch(dropdown), 40.0f);
    auto* label = dynamic_cast<gui_text*>(label_row->child(0));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->style(), 49);
    EXPECT_FALSE(label->wrap());

    EXPECT_EQ(dropdown->id(), 6);
    // The dropdown's text record: font 5 in colours 24 and 22 at alpha 1, no shadow pass.
    const gui_text_style style = gui_get_text_style(dropdown->text_style());
    EXPECT_EQ(style.font_id, 5);
    EXPECT_EQ(style.text_colour, 24);
    EXPECT_EQ(style.outline_colour, 22);
    EXPECT_FLOAT_EQ(style.alpha, 1.0f);
    EXPECT_EQ(style.shadow_font_id, -1);
    // The controller serves as the dropdown's provider. The cast selects that base class, whose
    // address inside the controller object may differ from the controller's own.
    EXPECT_EQ(dropdown->provider(), static_cast<gui_filtered_dropdown_provider*>(&controller));
    EXPECT_EQ(dropdown->closed_image(), "dropdown.png");
    EXPECT_EQ(dropdown->open_image(), "dropdown_expanded.png");
    EXPECT_EQ(dropdown->bottom_image(), "dropdown_expanded_bottom.png");
    EXPECT_EQ(dropdown->label_left_inset(), 8);
    EXPECT_EQ(dropdown->label_right_inset(), 33);
    EXPECT_EQ(dropdown->label_alignment(), 0);
    EXPECT_EQ(dropdown->placement(), gui_dropdown_below_or_up);
    EXPECT_FALSE(dropdown->filter_box());
    EXPECT_EQ(dropdown->focus_image(), "focus_res_tertiary.png");
    EXPECT_EQ(dropdown->help_text(), "Pick one");
}

TEST(v11_ui_builder, a_check_box_row_closes_itself_and_fills_only_for_kind_one)
{
    // Kind 1 alone gives the row horizontal alignment 3; kinds 0 and 2 leave it at 0. The "bound,
    // filling" box measures just the 16-unit cell and the gap of 4, without the label, while the
    // other two add "Agree", 5 x 7 = 35, for 55 in all.
    struct case_row {
        const char* name;
        int which; // 0 bound, 1 bound with id, 2 by id
        int32_t kind;
        int32_t frame_id;
        int32_t row_alignment;
        int32_t style;
        int32_t width; // the check box's measured width
    };
    const case_row cases[] = {
        { "bound, filling", 0, 1, 20, 3, 49, 16 + 4 },
        { "bound with id, plain", 1, 0, -1, 0, 48, 16 + 4 + 35 },
        { "by id, kind 2", 2, 2, -1, 0, 48, 16 + 4 + 35 },
    };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        v11_register_skins(host);
        v11_test_controller controller;
        bool flag = true;
        auto* binding = controller.bind_bool(&flag);
        v11_ui_builder builder(&controller, false);
        gui_packer* root = builder.begin_packer("root");
        gui_toggle_button* box = nullptr;
        if (c.which == 0)
            box = builder.add_checkbox_frame("Agree", binding, "help", c.kind, c.frame_id);
        else if (c.which == 1)
            box = builder.add_checkbox_frame_with_id("Agree", binding, "help", c.kind, c.frame_id);
        else
            box = builder.add_checkbox_frame_for_id("Agree", 14, "help", c.kind);
        // The row must be closed again before the call returns; otherwise whatever the caller adds
        // next would end up inside the check box row.
        EXPECT_EQ(builder.open_container(), root);
        auto* row = dynamic_cast<gui_row_col*>(box->parent());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->parent(), root);
        EXPECT_EQ(row->name(), "Checkbox frame");
        EXPECT_EQ(row->horizontal_alignment(), c.row_alignment);
        EXPECT_EQ(row->vertical_alignment(), 2);
        // The frame id belongs to the row and not to the box. A negative one leaves the row
        // without an id, and the variant made by id takes no frame id at all.
        EXPECT_EQ(row->id(), c.frame_id >= 0 ? c.frame_id : -1);
        EXPECT_EQ(box->id(), c.which == 2 ? 14 : -1);
        EXPECT_EQ(box->state_style(0), c.style);
        EXPECT_EQ(box->focus_image(), "focus_res_checkbox.png");
        EXPECT_EQ(box->help_text(), "help");
        // The rows use the exchanged disabled cells without a separate call to
        // set_last_toggle_disabled_cells.
        EXPECT_EQ(button_cells(*box), (cells { 2, 4, 3, 5, 0, 0, 1 }));
        EXPECT_EQ(measured_width(*box), c.width);
        // The flag is true but reaches only the two bound boxes; the third is driven by id 14, for
        // which this test sets no value.
        if (c.which != 2) {
            EXPECT_TRUE(box->is_checked());
        }
    }
}

TEST(v11_ui_builder, block_headers_heading_text_boxes_file_rows_and_progress_bars_have_their_tree)
{
    gui_test_host host;
    v11_register_skins(host);
    v11_test_controller controller;
    float ratio = 0.25f;
    auto* binding = controller.bind_ratio(&ratio);
    v11_ui_builder builder(&controller, false);
    gui_packer* root = builder.begin_packer("root");

    builder.add_block_header("Title", false);
    builder.add_block_header_for_id(8, true);
    ASSERT_EQ(root->child_count(), 2);
    // The two headers differ in their number of children, three for the first and two for the
    // second, and in where the text comes from: a fixed title has id -1, the other takes the
    // controller's text for id 8. The first two children have the same classes in both.
    for (int32_t i = 0; i < 2; ++i) {
        auto* header = dynamic_cast<gui_row_col*>(root->child(i));
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->name(), "Block header");
        EXPECT_EQ(header->orientation(), gui_row_col::column);
        EXPECT_EQ(header->gap(), 8);
        ASSERT_EQ(header->child_count(), i == 0 ? 3 : 2);
        auto* text = dynamic_cast<gui_text*>(header->child(0));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->style(), 35);
        EXPECT_EQ(text->id(), i == 0 ? -1 : 8);
        EXPECT_NE(dynamic_cast<gui_placard*>(header->child(1)), nullptr);
    }

    // The box and its unit text share a row that is packed first, at the right; the heading is
    // packed after it with fill. So the child order is the reverse of the reading order, and code
    // that walks the children has to expect the box row at index 0.
    gui_edit_text* box = builder.add_heading_and_text_box("Port", "s", 12, 5, 1, false);
    auto* packer = dynamic_cast<gui_packer*>(root->child(2));
    ASSERT_NE(packer, nullptr);
    ASSERT_EQ(packer->child_count(), 2);
    auto* right = dynamic_cast<gui_row_col*>(packer->child(0));
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(right->name(), "Editable text text box");
    ASSERT_EQ(right->child_count(), 3);
    EXPECT_EQ(right->child(0), box);
    EXPECT_EQ(box->preferred_width(), 49);
    EXPECT_EQ(box->debug_label(), "Port text_box");
    EXPECT_EQ(dynamic_cast<gui_text*>(right->child(2))->style(), 53);
    auto* heading_row = dynamic_cast<gui_row_col*>(packer->child(1));
    ASSERT_NE(heading_row, nullptr);
    EXPECT_EQ(dynamic_cast<gui_text*>(heading_row->child(0))->style(), 50);
    EXPECT_EQ(packer->child(0)->get_int(gui_pack_position), gui_position_right);
    EXPECT_EQ(packer->child(1)->get_int(gui_pack_position), gui_position_fill);

    // The three ids are the name box, the path text and the button, in that order. The last
    // argument is the key kind, so 2 gives the mask 7295 known from the text box test. The heading
    // and the column share the width 34 to 66.
    gui_edit_text* name = builder.add_file_name_and_path("Folder", 21, 22, "Change", 23, 2);
    EXPECT_EQ(builder.open_container(), root);
    EXPECT_EQ(name->preferred_width(), 4);
    EXPECT_EQ(name->key_mask(), 7295);
    auto* column = dynamic_cast<gui_row_col*>(name->parent());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->name(), "Filename and path");
    auto* file_row = dynamic_cast<gui_row_col*>(column->parent());
    ASSERT_NE(file_row, nullptr);
    EXPECT_FLOAT_EQ(file_row->stretch(file_row->child(0)), 34.0f);
    EXPECT_FLOAT_EQ(file_row->stretch(column), 66.0f);
    ASSERT_EQ(column->child_count(), 3);
    EXPECT_EQ(dynamic_cast<gui_text*>(column->child(1))->id(), 22);
    auto* button_frame = dynamic_cast<gui_row_col*>(column->child(2));
    ASSERT_NE(button_frame, nullptr);
    auto* change = dynamic_cast<gui_action_button*>(button_frame->child(0));
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->id(), 23);
    EXPECT_EQ(change->get_image_name(), "button_tertiary.png");

    // An id of 0 or more adds a caption under the bar that shows the controller's text for it; the
    // call with -1 further down leaves the bar as the column's only child.
    gui_graph_slider* bar = builder.add_progress_bar(binding, 30);
    auto* bar_column = dynamic_cast<gui_row_col*>(bar->parent());
    ASSERT_NE(bar_column, nullptr);
    EXPECT_EQ(bar_column->name(), "Progress bar container");
    ASSERT_EQ(bar_column->child_count(), 2);
    auto* caption = dynamic_cast<gui_text*>(bar_column->child(1));
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->id(), 30);
    EXPECT_EQ(caption->style(), 11);
    EXPECT_EQ(caption->alignment(), 1);
    EXPECT_FALSE(caption->wrap());
    builder.add_progress_bar(binding, -1);
    EXPECT_EQ(dynamic_cast<gui_graph_slider*>(builder.root_widget()->children().back()->child(0)) != nullptr, true);
    EXPECT_EQ(builder.root_widget()->children().back()->child_count(), 1);
}

TEST(v11_ui_builder, the_centred_window_divides_its_weights_and_builds_its_bar_when_an_id_asks)
{
    // The side weights are half of what the width leaves of 100, in whole numbers: 70 gives 15, 60
    // gives 20, and 75 gives 12 from 12.5, so the three weights then add up to 99. An accept id of
    // 0 alone asks for no bar. An extra id without its text still asks for one, but adds no button
    // to it.
    struct case_row {
        const char* name;
        int32_t width;
        int32_t side;
        int32_t accept_id;
        int32_t extra_id;
        int32_t left_id;
        const char* extra_text;
        bool bar;
        int32_t bar_buttons; // in the right-hand row
    };
    const case_row cases[] = {
        { "width 70, no bar", 70, 15, 0, -1, -1, "More", false, 0 },
        { "width 75, accept and extra", 75, 12, 0, 1, -1, "More", true, 2 },
        { "extra id without its text", 70, 15, 0, 1, -1, "", true, 1 },
        { "left and accept", 60, 20, 2, -1, 3, "", true, 1 },
    };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        v11_register_skins(host);
        v11_test_controller controller;
        v11_ui_builder builder(&controller, true);
        builder.begin_centered_window("Alert", "OK", c.accept_id, c.extra_text, c.extra_id, "Back", c.left_id, c.width);
        EXPECT_EQ(builder.centered_window_width(), c.width);
        // The container left open is the inner packer, into which the caller puts the window's
        // content before ending the window.
        auto* inner = dynamic_cast<gui_packer*>(builder.open_container());
        ASSERT_NE(inner, nullptr);
        gui_widget* body = builder.add_label("Body", 10);
        builder.end_centered_window();
        // Ending the window closes all the levels that beginning it opened, the root included, so
        // nothing is open afterwards.
        EXPECT_EQ(builder.open_container(), nullptr);

        auto* outer = dynamic_cast<gui_row_col*>(builder.root_widget());
        ASSERT_NE(outer, nullptr);
        EXPECT_EQ(outer->name(), "Outer hdiv");
        EXPECT_EQ(outer->decorators().size(), 1u);
        ASSERT_EQ(outer->child_count(), 3);
        EXPECT_FLOAT_EQ(outer->stretch(outer->child(0)), static_cast<float>(c.side));
        EXPECT_FLOAT_EQ(outer->stretch(outer->child(1)), static_cast<float>(c.width));
        EXPECT_FLOAT_EQ(outer->stretch(outer->child(2)), static_cast<float>(c.side));
        auto* column = dynamic_cast<gui_row_col*>(outer->child(1));
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->name(), "Outer vdiv");
        EXPECT_EQ(column->uniform(), 1);
        EXPECT_EQ(column->orientation(), gui_row_col::column);
        ASSERT_EQ(column->child_count(), 3);
        // The vertical split is fixed at 25, 50 and 25, whatever the width.
        EXPECT_FLOAT_EQ(column->stretch(column->child(0)), 25.0f);
        EXPECT_FLOAT_EQ(column->stretch(column->child(1)), 50.0f);
        EXPECT_FLOAT_EQ(column->stretch(column->child(2)), 25.0f);
        auto* panel = dynamic_cast<gui_row_col*>(column->child(1));
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->decorators().size(), 1u);
        ASSERT_EQ(panel->child_count(), 1);
        EXPECT_EQ(panel->child(0), inner);
        EXPECT_EQ(body->parent(), inner);
        EXPECT_EQ(body->get_int(gui_pack_position), gui_position_fill);

        // Header, then (with a bar) the bottom packer, two spaces and the separator, then the body.
        ASSERT_EQ(inner->child_count(), c.bar ? 6 : 2);
        EXPECT_EQ(inner->child(0)->get_int(gui_pack_position), gui_position_top);
        if (!c.bar)
            continue;
        auto* bottom = dynamic_cast<gui_packer*>(inner->child(1));
        ASSERT_NE(bottom, nullptr);
        EXPECT_EQ(bottom->get_int(gui_pack_position), gui_position_bottom);
        ASSERT_EQ(bottom->child_count(), c.left_id >= 0 ? 2 : 1);
        if (c.left_id >= 0) {
            auto* left = dynamic_cast<gui_action_button*>(bottom->child(0));
            ASSERT_NE(left, nullptr);
            EXPECT_EQ(left->id(), c.left_id);
            // max(28 + 2 x 16, 40, 60)
            EXPECT_EQ(measured_width(*left), 60);
        }
        // The right-hand buttons are the bottom packer's last child, with or without a left button
        // in front of them, so they are taken from the back.
        auto* buttons = dynamic_cast<gui_row_col*>(bottom->children().back());
        ASSERT_NE(buttons, nullptr);
        EXPECT_EQ(buttons->gap(), 16);
        ASSERT_EQ(buttons->child_count(), c.bar_buttons);
        if (c.bar_buttons == 2) {
            // The extra button sits inside a squisher that carries the same id, so a lookup by
            // that id can meet two widgets. The accept button is placed in the row directly.
            auto* squisher = dynamic_cast<gui_squisher*>(buttons->child(0));
            ASSERT_NE(squisher, nullptr);
            EXPECT_EQ(squisher->id(), c.extra_id);
            auto* extra = dynamic_cast<gui_action_button*>(squisher->child(0));
            ASSERT_NE(extra, nullptr);
            EXPECT_EQ(extra->id(), c.extra_id);
            EXPECT_EQ(extra->decorators().size(), 1u);
        }
        auto* accept = dynamic_cast<gui_action_button*>(buttons->children().back());
        ASSERT_NE(accept, nullptr);
        EXPECT_EQ(accept->id(), c.accept_id);
        EXPECT_EQ(accept->get_text(), "OK");
        EXPECT_EQ(accept->focus_image(), "focus_res_minor.png");
        EXPECT_EQ(accept->decorators().size(), 1u);
        // "OK" needs 14 + 2 x 16 = 46, so here the minimum of 60 decides; the left button's "Back"
        // reaches 60 by its text alone.
        EXPECT_EQ(measured_width(*accept), 60);
    }
}

TEST(v11_ui_builder, containers_of_its_own)
{
    gui_test_host host;
    v11_test_controller controller;
    gui_mouse_catcher_provider_perpetual_denier denier;
    v11_ui_builder builder(&controller, false);
    gui_mouse_catcher* catcher = builder.begin_mouse_catcher(&denier);
    EXPECT_EQ(builder.root_widget(), catcher);
    // The number given becomes the horizontal alignment; the vertical alignment of 3 and the
    // stretch of 1 are the method's own.
    gui_row_col* column = builder.begin_uniform_column(2, "column");
    EXPECT_EQ(column->parent(), catcher);
    EXPECT_EQ(column->orientation(), gui_row_col::column);
    EXPECT_EQ(column->uniform(), 1);
    EXPECT_EQ(column->horizontal_alignment(), 2);
    EXPECT_EQ(column->vertical_alignment(), 3);
    EXPECT_FLOAT_EQ(column->default_stretch(), 1.0f);
    builder.end_container();
    builder.end_container();
    // The controller receives the root in this step, after both containers have been closed, one
    // end_container call for each begin.
    builder.finish();
    EXPECT_EQ(controller.root_widget(), catcher);
}

TEST(v11_ui_builder, a_state_label_is_stored_only_when_it_changes)
{
    gui_test_host host;
    v11_register_skins(host);
    v11_test_controller controller;
    v11_ui_builder builder(&controller, false);
    builder.begin_packer("root");
    gui_action_button* button = builder.add_button("button_minor.png", 1, "A", 38, false, true, false, false);
    // "A" is 7 units wide, so the 40-unit skin cell decides.
    EXPECT_EQ(measured_width(*button), 40);
    // The label of one state counts towards the width although the button is not in that state: 19
    // characters x 7 = 133. This way the button need not change size when it is pressed.
    builder.set_last_button_state_label(gui_button_pressed, "A much longer label", 7);
    EXPECT_EQ(button->label(gui_button_pressed), "A much longer label");
    EXPECT_EQ(button->label_colour(gui_button_pressed), 7);
    EXPECT_EQ(measured_width(*button), 19 * 7);
    // Same text, other colour: the colour has to be taken over even when the label itself has not
    // changed.
    builder.set_last_button_state_label(gui_button_pressed, "A much longer label", 8);
    EXPECT_EQ(button->label_colour(gui_button_pressed), 8);
    // Takes the labels out of the measurement without removing them: the width falls back to the
    // cell's 40, and setting 0 brings back 133.
    builder.set_last_button_ignore_label_width(1);
    EXPECT_EQ(measured_width(*button), 40);
    builder.set_last_button_ignore_label_width(0);
    EXPECT_EQ(measured_width(*button), 19 * 7);
}

TEST(v11_ui_builder, a_disabled_house_button_draws_its_label_in_the_disabled_colour)
{
    gui_test_host host;
    v11_register_skins(host);
    v11_test_controller controller;
    bool enabled = false;
    // The enabled test captures the variable by reference, so flipping it between the two draws is
    // seen without touching the button or its provider.
    gui_simple_command_provider* commands = controller.add_command_provider(UTL_postcard(), [&] { return enabled; });
    v11_ui_builder builder(&controller, false);
    builder.begin_packer("root");
    gui_action_button* button = builder.add_minor_command_button("Later", commands, 15, 10);
    OGL_draw_context context;
    const gui_rect bounds { 0, 0, 100, 20 };
    button->draw(context, bounds, bounds);
    ASSERT_EQ(host.text_draws.size(), 1u);
    EXPECT_EQ(host.text_draws[0].text, "Later");
    EXPECT_EQ(host.text_draws[0].draw.colour, 25);
    // The state is asked for at each draw. The host's list keeps the earlier draw, so the new one
    // is at index 1, and its -1 leaves the colour to the style.
    enabled = true;
    button->draw(context, bounds, bounds);
    ASSERT_EQ(host.text_draws.size(), 2u);
    EXPECT_EQ(host.text_draws[1].draw.colour, -1);
}

// Goes past the widgets and draws through the text services directly, to show what the colour
// number from the test above does: -1 keeps style 13's own text colour 51, 25 replaces it, and the
// outline colour stays 22 in both cases.
TEST(v11_ui_builder, a_text_draw_colour_replaces_the_style_colour)
{
    gui_test_host host;
    const gui_text_services services = gui_text_services_record();
    for (const int32_t colour : { -1, 25 }) {
        SCOPED_TRACE(colour);
        OGL_draw_context context;
        services.draw(context, gui_text_draw { .style = 13, .text = "abc", .wrap = false, .colour = colour });
        // Both sizes are asserted before they are relied on: the layer index needs two layers, and
        // taking the first entry needs one to be there.
        ASSERT_GE(context.layers().size(), 2u);
        ASSERT_EQ(context.layers()[1].size(), 1u);
        const auto& key = context.layers()[1].begin()->first;
        EXPECT_EQ(key.text_color_index, colour < 0 ? 51 : colour);
        EXPECT_EQ(key.outline_color_index, 22);
    }
}

TEST(v11_ui_builder, a_setting_for_another_class_stops_a_checked_build)
{
#if CORVIDA_THREAD_CHECKS
    // Each misuse is a lambda without captures, so it fits a plain function pointer and works only
    // on the builder it is handed.
    struct case_row {
        const char* name;
        void (*misuse)(v11_ui_builder& builder);
        const char* message;
    };
    const case_row cases[] = {
        { "text box keys on a button",
            [](v11_ui_builder& b) {
                // Adding the button makes it the last widget, so the key setting, which needs a
                // text box, meets the wrong class.
                b.begin_packer("root");
                b.add_minor_button("OK", 1, 15, 10);
                b.set_last_text_box_keys(2);
            },
            "set_last_text_box_keys: the last widget is not of the class" },
        { "a check box without a container", [](v11_ui_builder& b) { b.add_checkbox("x", 1, 48); },
            "add_checkbox: a control needs an open container" },
    };
    for (const case_row& row : cases) {
        // The statement runs in a child process that is expected to die with the message on its
        // error output. Host, controller and builder are made inside it, so the parent keeps
        // nothing half built. The message is matched as a regular expression, which matters if one
        // with special characters is added.
        EXPECT_DEATH(
            {
                gui_test_host host;
                v11_test_controller controller;
                v11_ui_builder builder(&controller, false);
                row.misuse(builder);
            },
            row.message)
            << row.name;
    }
#else
    GTEST_SKIP() << "the unchecked builds skip a misused operation";
#endif
}
