// The skinned builder: the house controls and compositions on top of the generic builder.
//
// Caller errors (a setter for a class the last widget is not, a control with no container open) stop the
// checked builds with a message naming the operation; elsewhere the operation is skipped.

#include "core/GUI/gui_v11_builder.h"

#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_dropdown.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_slider.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/debug/alert.h"

#include <array>
#include <cmath>

namespace {

// Outside the CORVIDA_THREAD_CHECKS builds the body is empty, which is why both parameters may go
// unused. Control then comes back to the caller with its null still in hand, so a setter has to
// test its pointer after the report.
void v11_caller_error([[maybe_unused]] const char* operation, [[maybe_unused]] const char* what)
{
#if CORVIDA_THREAD_CHECKS
    fatal_printf(what, __FILE__, __LINE__, "v11_ui_builder::%s: %s", operation, what);
#endif
}

// The last widget as the class a setter names.
template <class T> T* v11_last_as(gui_widget* last, const char* operation)
{
    // The cast gives null both for no last widget and for a widget of another class, so one test
    // covers the two; the message then tells them apart by looking at last. Classes derived from T
    // pass, which lets the setters for gui_basic_button serve several kinds of button.
    auto* widget = dynamic_cast<T*>(last);
    if (!widget)
        v11_caller_error(operation,
            last ? "the last widget is not of the class this setting needs"
                 : "there is no last widget (none made since the last end_container)");
    return widget;
}

// Controls are leaves: they need an open container.
gui_widget* v11_leaf_parent(const gui_builder& builder, const char* operation)
{
    gui_widget* parent = builder.open_container();
    if (!parent)
        v11_caller_error(operation, "a control needs an open container");
    return parent;
}

// Check boxes and radio buttons: a strip of six cells, drawn at natural size left of the label.
constexpr int32_t k_check_cells = 6;
// Indexed by button state: state 0 draws cell 2, state 1 cell 4, state 2 cell 3. Entries must stay
// in 0 to 5, as the strip has k_check_cells cells. States 4 and 6 share cell 0.
constexpr std::array<int32_t, gui_button_state_count> k_check_cell_per_state { 2, 4, 3, 5, 0, 1, 0 };
// Unscaled; each use passes it through scaled().
constexpr int32_t k_check_label_gap = 4;

// Cell per state of an action button: normal, pressed, hover; the rest stay on the normal cell.
std::array<int32_t, gui_button_state_count> action_button_cells(bool disableable)
{
    // A disableable strip has one extra cell in front, so the first five entries move up by one:
    // state 2 goes from cell 2 to cell 3. The last two states stay on cell 0, which here is that
    // extra cell, used by no other state.
    if (disableable)
        return { 1, 2, 3, 1, 2, 0, 0 };
    return { 0, 1, 2, 0, 1, 0, 0 };
}

// The cells an action button's strip has before the optional ones; disableable and hover add one
// each, giving 2 to 4.
constexpr int32_t k_skin_cells_base = 2;

// The dropdown's text: font 5 in colours 24 and 22 at alpha 1 with no shadow pass (its second colours 24 and 51
// are a shadow's, which no style draws), which is text style 28.
constexpr int32_t k_dropdown_style = 28;

} // namespace

// The flag only selects which skin table the base builder gets; it is not stored here.
v11_ui_builder::v11_ui_builder(gui_widget_controller* controller, bool glass)
    : gui_builder(controller, glass ? gui_glass_skin_table() : gui_plain_skin_table(), 1.0f)
{
}

v11_ui_builder::~v11_ui_builder() = default;

// ---- Controls ----

gui_action_button* v11_ui_builder::add_button(const std::string& skin_image, int32_t id, const std::string& label,
    int32_t style, bool disableable, bool stretch, bool keep_aspect, bool hover, gui_command_provider* commands)
{
    gui_widget* parent = v11_leaf_parent(*this, "add_button");
    // A provider given by the caller takes the commands in place of the controller; null falls
    // back to the controller.
    gui_command_provider* provider = commands ? commands : static_cast<gui_command_provider*>(controller());
    auto* button = new gui_action_button(parent, scale_image_name(skin_image), skin()[gui_skin_focus_major], id,
        disableable, stretch, provider, style, keep_aspect ? 1 : 0, hover, 0);
    // The count comes from the flags and not from the image, so the flags must describe the strip
    // passed in: hover alone means 3 cells, hover with disableable 4.
    const int32_t cells = k_skin_cells_base + (disableable ? 1 : 0) + (hover ? 1 : 0);
    button->set_skin_layout(cells, action_button_cells(disableable), 0);
    button->set_label(label);
    // Once placed, the button is the last widget, and the set_last_ calls of the compositions
    // below act on it.
    place(button);
    return button;
}

gui_action_button_dynamic_text* v11_ui_builder::add_dynamic_button(const std::string& skin_image, int32_t id,
    int32_t style, bool disableable, bool stretch, bool keep_aspect, bool hover, gui_command_provider* commands)
{
    gui_widget* parent = v11_leaf_parent(*this, "add_dynamic_button");
    gui_command_provider* provider = commands ? commands : static_cast<gui_command_provider*>(controller());
    // The label text is asked of the controller even when commands names another provider; that
    // argument redirects the commands alone. No label is set here for the same reason.
    gui_text_provider* texts = controller();
    auto* button = new gui_action_button_dynamic_text(parent, skin_image, skin()[gui_skin_focus_major], id, disableable,
        stretch, provider, texts, style, keep_aspect ? 1 : 0, hover);
    const int32_t cells = k_skin_cells_base + (disableable ? 1 : 0) + (hover ? 1 : 0);
    button->set_skin_layout(cells, action_button_cells(disableable), 0);
    place(button);
    return button;
}

gui_filtered_dropdown* v11_ui_builder::add_filtered_dropdown(int32_t id)
{
    gui_widget* parent = v11_leaf_parent(*this, "add_filtered_dropdown");
    gui_filtered_dropdown_provider* provider = controller();
    auto* dropdown = new gui_filtered_dropdown(id, parent, provider);
    dropdown->set_text_style(k_dropdown_style);
    dropdown->set_closed_image("dropdown.png");
    dropdown->set_open_image("dropdown_expanded.png");
    dropdown->set_bottom_image("dropdown_expanded_bottom.png");
    dropdown->set_label_insets(8, 33);
    dropdown->set_label_alignment(0);
    dropdown->set_placement(gui_dropdown_below_or_up);
    // The dropdown starts without its filter box; a caller who wants one has to turn it on through
    // the returned pointer.
    dropdown->set_filter_box(false);
    place(dropdown);
    return dropdown;
}

gui_edit_text* v11_ui_builder::add_text_box(int32_t id, int32_t font, int32_t mode, float width, bool commit_on_change,
    int32_t inset, bool spacious, const std::string& debug_label)
{
    gui_widget* parent = v11_leaf_parent(*this, "add_text_box");
    gui_text_provider* provider = controller();
    // Only the width is scaled here, so callers give it unscaled; the inset goes through as it is.
    auto* box = new gui_edit_text(id, provider, font, parent, commit_on_change, mode, scaled(width), inset,
        spacious ? "fill_box_text_spacious.png" : "fill_box_text.png", UTL_postcard());
    box->set_debug_label(debug_label);
    place(box);
    return box;
}

gui_radio_button* v11_ui_builder::add_radio_button(
    const std::string& label, int32_t value, int32_t id, int32_t style, const std::string& focus_image)
{
    gui_widget* parent = v11_leaf_parent(*this, "add_radio_button");
    // The font's text box: ascent and descent rounded up, plus the descent again.
    const gui_font_metrics metrics = gui_text_style_metrics(style);
    // The sum is rounded up once and the second descent separately. Ascent 9.5 and descent 2.5
    // give 12 + 3 = 15, the normal image; ascent 11 and descent 3 give 14 + 3 = 17, the large one.
    // Exactly 16 still takes the normal image.
    const bool large = std::ceil(metrics.ascent + metrics.descent) + std::ceil(metrics.descent) > 16.0f;
    gui_radio_button_provider* provider = controller();
    auto* button
        = new gui_radio_button(parent, scale_image_name(large ? "dg_radiobutton_large.png" : "dg_radiobutton.png"),
            focus_image, id, value, false, provider, style, false, false);
    button->set_skin_layout(k_check_cells, k_check_cell_per_state, scaled(k_check_label_gap));
    button->set_label(label);
    place(button);
    return button;
}

// Shared by the plain and the bound check box, which differ only in the id and in who acts as
// provider: the controller for a box known by its id, the binding itself for a bound one.
gui_toggle_button* v11_ui_builder::make_checkbox(
    const std::string& label, int32_t id, gui_controls_provider* provider, int32_t style)
{
    // A missing container is reported as add_checkbox for bound boxes too.
    gui_widget* parent = v11_leaf_parent(*this, "add_checkbox");
    auto* box = new gui_toggle_button(parent, scale_image_name("dg_checkbox.png"), skin()[gui_skin_focus_major], id,
        false, false, provider, style, 0);
    box->set_skin_layout(k_check_cells, k_check_cell_per_state, scaled(k_check_label_gap));
    box->set_label(label);
    place(box);
    return box;
}

gui_toggle_button* v11_ui_builder::add_checkbox(const std::string& label, int32_t id, int32_t style)
{
    return make_checkbox(label, id, controller(), style);
}

gui_toggle_button* v11_ui_builder::add_bound_checkbox(
    const std::string& label, abstract_2_way_binding_provider* binding, int32_t style)
{
    // The id is -1 because the binding stands in for the controller as provider, so there is no
    // control id to look up.
    return make_checkbox(label, -1, binding, style);
}

// ---- Settings of the last widget ----

void v11_ui_builder::set_last_toggle_disabled_cells()
{
    auto* toggle = v11_last_as<gui_toggle_button>(last_widget(), "set_last_toggle_disabled_cells");
    if (!toggle)
        return;
    // The current map is read back first so that the other states keep their cells; only the two
    // disabled entries are then replaced. Passing a fresh array without this loop would send every
    // other state to cell 0.
    std::array<int32_t, gui_button_state_count> cells {};
    for (int32_t state = 0; state < gui_button_state_count; ++state)
        cells[static_cast<size_t>(state)] = toggle->skin_row(state);
    cells[gui_button_disabled] = 0;
    cells[gui_button_disabled_checked] = 1;
    // The layout setter keeps the grid and the gap and marks the size stale.
    toggle->set_skin_layout(toggle->skin_rows(), cells, scaled(k_check_label_gap));
}

void v11_ui_builder::set_last_button_ignore_label_width(int32_t kind)
{
    if (auto* button = v11_last_as<gui_basic_button>(last_widget(), "set_last_button_ignore_label_width"))
        button->set_ignore_label_width(kind == 1);
}

void v11_ui_builder::set_last_button_state_label(int32_t state, const std::string& text, int32_t colour)
{
    // The cast is to the base class, so this works on the fixed-label and the dynamic-text action
    // buttons alike.
    if (auto* button = v11_last_as<gui_basic_button>(last_widget(), "set_last_button_state_label"))
        button->set_state_label(state, text, colour);
}

void v11_ui_builder::set_last_button_width(float minimum_width, float padding)
{
    auto* button = v11_last_as<gui_basic_button>(last_widget(), "set_last_button_width");
    if (!button)
        return;
    // Both values are given unscaled and replace what an earlier call set. The centred window
    // relies on this when it widens buttons that were already sized by their own add function.
    button->set_minimum_width(scaled(minimum_width));
    button->set_label_inset(scaled(padding));
}

void v11_ui_builder::set_last_text_box_caret_colour(int32_t colour)
{
    if (auto* box = v11_last_as<gui_edit_text>(last_widget(), "set_last_text_box_caret_colour"))
        box->set_caret_colour(colour);
}

void v11_ui_builder::set_last_text_box_focused_colour(int32_t colour)
{
    if (auto* box = v11_last_as<gui_edit_text>(last_widget(), "set_last_text_box_focused_colour"))
        box->set_focused_text_colour(colour);
}

void v11_ui_builder::set_last_text_box_unfocused_colour(int32_t colour)
{
    if (auto* box = v11_last_as<gui_edit_text>(last_widget(), "set_last_text_box_unfocused_colour"))
        box->set_unfocused_text_colour(colour);
}

void v11_ui_builder::set_last_text_box_selection_colour(int32_t colour)
{
    if (auto* box = v11_last_as<gui_edit_text>(last_widget(), "set_last_text_box_selection_colour"))
        box->set_selection_colour(colour);
}

void v11_ui_builder::set_last_text_box_keys(int32_t kind)
{
    auto* box = v11_last_as<gui_edit_text>(last_widget(), "set_last_text_box_keys");
    if (!box)
        return;
    // Kinds 1 and 2 select the restricted masks; every other value, 0 and negatives included,
    // accepts all keys.
    const int32_t mask = kind == 1 ? gui_text_box_keys_no_other_printable
        : kind == 2                ? gui_text_box_keys_name
                                   : gui_text_box_keys_every;
    box->set_key_mask(mask);
}

void v11_ui_builder::style_last_text_box()
{
    // All five calls act on the last widget, so this must run right after the box is made, before
    // anything else is placed. Text and caret share colour 22; only the selection differs.
    set_last_focus_image("focus_res_tertiary.png");
    set_last_text_box_unfocused_colour(22);
    set_last_text_box_focused_colour(22);
    set_last_text_box_caret_colour(22);
    set_last_text_box_selection_colour(23);
}

// ---- Containers ----

gui_mouse_catcher* v11_ui_builder::begin_mouse_catcher(gui_mouse_catcher_provider* provider)
{
    // The open container is passed on without the test the controls make, since a container is not
    // a leaf and need not have one around it.
    auto* catcher = new gui_mouse_catcher(open_container(), provider);
    // Opening, where a control would be placed, makes this the parent of what is added next, until
    // the matching end_container.
    open(catcher);
    return catcher;
}

gui_row_col* v11_ui_builder::begin_uniform_column(int32_t horizontal_alignment, std::string debug_name)
{
    auto* column
        = new gui_row_col(open_container(), gui_row_col::column, 1, horizontal_alignment, 3, std::move(debug_name));
    // Children start with equal weights; a set_row_col_stretch call before a child gives that one
    // another weight.
    column->set_default_stretch(1.0f);
    open(column);
    return column;
}

// ---- Compositions: buttons ----

gui_action_button* v11_ui_builder::add_icon_button(const std::string& image, int32_t id, bool hover, bool disableable)
{
    // An icon button has no label, keeps its aspect and does not stretch.
    gui_action_button* button = add_button(image, id, std::string(), 2, disableable, false, true, hover);
    set_last_focus_image("focus_res_tertiary.png");
    return button;
}

namespace {

constexpr int32_t k_house_button_style = 38;
constexpr int32_t k_disabled_label_colour = 25;

} // namespace

gui_action_button* v11_ui_builder::add_minor_command_button(
    const std::string& text, gui_command_provider* commands, float minimum_width, float padding)
{
    // The id is -1 because the commands normally go to the given provider and not through a
    // control id. With commands null the controller is the provider, still with id -1.
    gui_action_button* button
        = add_button("button_minor.png", -1, text, k_house_button_style, false, true, false, true, commands);
    // The button is made without a disabled cell in its strip, so the label colour is what marks
    // it as disabled. A state label carries text and colour together, hence the text is passed
    // again, once for each disabled state.
    set_last_button_state_label(gui_button_disabled, text, k_disabled_label_colour);
    set_last_button_state_label(gui_button_disabled_checked, text, k_disabled_label_colour);
    set_last_button_width(minimum_width, padding);
    set_last_focus_image("focus_res_minor.png");
    return button;
}

gui_action_button* v11_ui_builder::add_minor_button(
    const std::string& text, int32_t id, float minimum_width, float padding)
{
    // No provider is passed, so the controller gets the command under this id.
    gui_action_button* button
        = add_button("button_minor.png", id, text, k_house_button_style, false, true, false, true);
    set_last_button_state_label(gui_button_disabled, text, k_disabled_label_colour);
    set_last_button_state_label(gui_button_disabled_checked, text, k_disabled_label_colour);
    set_last_button_width(minimum_width, padding);
    set_last_focus_image("focus_res_minor.png");
    return button;
}

gui_action_button* v11_ui_builder::add_tertiary_button(
    const std::string& text, int32_t id, float minimum_width, float padding)
{
    gui_action_button* button
        = add_button("button_tertiary.png", id, text, k_house_button_style, false, true, false, true);
    set_last_button_state_label(gui_button_disabled, text, k_disabled_label_colour);
    set_last_button_state_label(gui_button_disabled_checked, text, k_disabled_label_colour);
    set_last_button_width(minimum_width, padding);
    set_last_focus_image("focus_res_tertiary.png");
    return button;
}

gui_action_button_dynamic_text* v11_ui_builder::add_sized_dynamic_button(const std::string& skin, int32_t id,
    float minimum_width, float padding, bool disableable, int32_t style, const std::string& focus_image)
{
    // Stretch and hover are always on here, so the strip needs 4 cells when disableable and 3 when
    // not. The caller must choose the skin image accordingly.
    gui_action_button_dynamic_text* button = add_dynamic_button(skin, id, style, disableable, true, false, true);
    set_last_button_width(minimum_width, padding);
    // The disabled looks have no fixed text of their own: the label keeps coming from the controller.
    set_last_button_state_label(gui_button_disabled, std::string(), k_disabled_label_colour);
    set_last_button_state_label(gui_button_disabled_checked, std::string(), k_disabled_label_colour);
    set_last_focus_image(focus_image);
    return button;
}

gui_action_button_dynamic_text* v11_ui_builder::add_minor_button_for_id(
    int32_t id, bool disableable, float minimum_width, float padding)
{
    // Image and flag change together: the flag shifts the cells by one, and with the wrong strip
    // each state would draw its neighbour's picture.
    return add_sized_dynamic_button(disableable ? "button_minor_disableable.png" : "button_minor.png", id,
        minimum_width, padding, disableable, k_house_button_style, "focus_res_minor.png");
}

gui_action_button_dynamic_text* v11_ui_builder::add_tertiary_button_for_id(int32_t id, bool disableable)
{
    return add_sized_dynamic_button(disableable ? "button_tertiary_disableable.png" : "button_tertiary.png", id, 15.0f,
        10.0f, disableable, k_house_button_style, "focus_res_tertiary.png");
}

// ---- Compositions: check-box rows ----

gui_toggle_button* v11_ui_builder::checkbox_frame(const std::string& label, int32_t id,
    abstract_2_way_binding_provider* binding, const std::string& help_text, int32_t kind, int32_t frame_id,
    int32_t style)
{
    // Kind 1 changes two things at once: the row's horizontal alignment here and, further down,
    // whether the box ignores its label's width.
    begin_row(kind == 1 ? 3 : 0, 2, "Checkbox frame");
    // This must come before the box is made, while the row is still the last widget; later the id
    // would land on the box. 0 is a usable id, a negative one leaves the row without.
    if (frame_id >= 0)
        set_last_widget_id(frame_id);
    // A binding takes precedence, and the id is then ignored.
    gui_toggle_button* box = binding ? add_bound_checkbox(label, binding, style) : add_checkbox(label, id, style);
    set_last_toggle_disabled_cells();
    set_last_button_ignore_label_width(kind);
    set_last_focus_image("focus_res_checkbox.png");
    if (!help_text.empty())
        set_last_help_text(help_text);
    // Closing the row leaves no last widget, so all settings of the box have to be made before
    // this.
    end_container();
    return box;
}

gui_toggle_button* v11_ui_builder::add_checkbox_frame(const std::string& label,
    abstract_2_way_binding_provider* binding, const std::string& help_text, int32_t kind, int32_t frame_id)
{
    return checkbox_frame(label, -1, binding, help_text, kind, frame_id, 49);
}

gui_toggle_button* v11_ui_builder::add_checkbox_frame_with_id(const std::string& label,
    abstract_2_way_binding_provider* binding, const std::string& help_text, int32_t kind, int32_t frame_id)
{
    // Differs from add_checkbox_frame only in the text style, 48 in place of 49; here too frame_id
    // names the row and not the box.
    return checkbox_frame(label, -1, binding, help_text, kind, frame_id, 48);
}

gui_toggle_button* v11_ui_builder::add_checkbox_frame_for_id(
    const std::string& label, int32_t id, const std::string& help_text, int32_t kind)
{
    // Without a binding the box is known by its id to the controller, and the row gets no id of
    // its own.
    return checkbox_frame(label, id, nullptr, help_text, kind, -1, 48);
}

// ---- Compositions: headers, labelled controls ----

namespace {

constexpr int32_t k_header_style = 35;
constexpr int32_t k_label_style = 49;
constexpr const char* k_separator = "separator_hor_tight.png";

} // namespace

// With text given the id is ignored; with text null the header is a text widget known by its id.
// Compact drops only the space under the separator.
void v11_ui_builder::block_header(const std::string* text, int32_t id, bool compact)
{
    begin_vertical(3, 0, "Block header");
    set_row_col_padding(0.0f, 0.0f, 0.0f, 8.0f);
    if (text)
        add_label(*text, k_header_style);
    else
        add_text(id, k_header_style);
    add_placard(k_separator);
    if (!compact)
        add_vertical_space(8.0f);
    end_container();
}

void v11_ui_builder::add_block_header(const std::string& text, bool compact) { block_header(&text, -1, compact); }

void v11_ui_builder::add_block_header_for_id(int32_t id, bool compact) { block_header(nullptr, id, compact); }

gui_filtered_dropdown* v11_ui_builder::add_dropdown_with_label(
    const std::string& label, int32_t id, int32_t label_percentage, const std::string& help_text)
{
    begin_uniform_row(3, "Dropdown container");
    set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 8.0f);
    // The percentages serve as stretch weights: 40 gives the label 40 and the dropdown 60. Nothing
    // clamps the value, so it should lie between 0 and 100. Each weight is set before the child it
    // applies to.
    set_row_col_stretch(static_cast<float>(label_percentage));
    begin_row(0, 2, "Usage label");
    add_label(label, k_label_style);
    set_text_wrap(false);
    // The label's row has to be closed first, or the next weight would go to it and not to the
    // outer row.
    end_container();
    set_row_col_stretch(static_cast<float>(100 - label_percentage));
    gui_filtered_dropdown* dropdown = add_filtered_dropdown(id);
    set_last_focus_image("focus_res_tertiary.png");
    if (!help_text.empty())
        set_last_help_text(help_text);
    end_container();
    return dropdown;
}

gui_edit_text* v11_ui_builder::add_sized_text_box(
    int32_t id, int32_t characters, bool commit_on_change, const std::string& debug_label)
{
    // The width is reckoned as 9 per character plus 4, before scaling: 10 characters give 94, and
    // 0 gives 4.
    gui_edit_text* box = add_text_box(
        id, 9, gui_edit_single_line, static_cast<float>(9 * characters + 4), commit_on_change, 4, false, debug_label);
    style_last_text_box();
    return box;
}

gui_edit_text* v11_ui_builder::add_heading_and_text_box(const std::string& heading, const std::string& unit, int32_t id,
    int32_t characters, int32_t style_offset, bool commit_on_change)
{
    begin_packer("Heading and text label");
    // The box and its unit are packed at the right first, and the heading then fills what is left.
    // Made in the other order, the heading would claim the whole space.
    pack_right();
    begin_horizontal(1, 2, "Editable text text box");
    gui_edit_text* box = add_sized_text_box(id, characters, commit_on_change, heading + " text_box");
    // An empty unit leaves out the gap as well as the label. The style offset moves the unit's
    // style and the heading's together: an offset of 1 gives 53 and 50.
    if (!unit.empty()) {
        add_horizontal_space(8.0f);
        add_label(unit, 52 + style_offset);
        set_text_wrap(false);
        set_text_alignment(0);
    }
    end_container();
    if (!heading.empty()) {
        pack_fill();
        begin_row(0, 2, "Editable text heading");
        add_label(heading, k_label_style + style_offset);
        set_text_wrap(false);
        end_container();
    }
    end_container();
    return box;
}

gui_edit_text* v11_ui_builder::add_file_name_and_path(const std::string& label, int32_t id, int32_t path_text_id,
    const std::string& button_text, int32_t button_id, int32_t key_kind)
{
    begin_uniform_row(3, "File name container");
    set_row_col_stretch(34.0f);
    begin_row(3, 0, "Label frame");
    add_label(label, k_label_style);
    set_text_wrap(true);
    end_container();
    set_row_col_stretch(66.0f);
    begin_vertical(3, 0, "Filename and path");
    set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 8.0f);
    // Zero characters ask for a width of just 4, so anything wider has to come from the layout
    // around the box.
    gui_edit_text* box = add_sized_text_box(id, 0, true, label + " text_box");
    // The key mask needs the text box as last widget, so it is set before the path text is added.
    set_last_text_box_keys(key_kind);
    add_text(path_text_id, 10);
    set_text_wrap(true);
    begin_row(1, 2, "Change destination button frame");
    add_tertiary_button(button_text, button_id, 15.0f, 12.0f);
    end_container();
    end_container();
    end_container();
    return box;
}

gui_graph_slider* v11_ui_builder::add_progress_bar(abstract_2_way_binding_provider* ratio_binding, int32_t text_id)
{
    begin_vertical(3, 1, "Progress bar container");
    // The parent is the column opened just above, so the check for an open container is not needed
    // here.
    auto* bar = new gui_graph_slider(
        open_container(), ratio_binding, "slider_bg_graph.png", "slider_fg_h_hover.png", nullptr);
    place(bar);
    set_last_focus_image(std::string());
    // 0 counts as an id; a negative one gives a bar without text.
    if (text_id >= 0) {
        add_text(text_id, 11);
        set_text_wrap(false);
        set_text_alignment(1);
    }
    end_container();
    return bar;
}

// ---- The centred window ----

void v11_ui_builder::begin_centered_window(const std::string& title, const std::string& accept_text, int32_t accept_id,
    const std::string& extra_text, int32_t extra_id, const std::string& left_text, int32_t left_id,
    int32_t width_percentage)
{
    // Kept for end_centered_window, which must give the right margin the same weight as the left.
    // There is room for one value only, so a window has to be ended before another is begun.
    m_centered_window_width = width_percentage;

    begin_uniform_row(3, "Outer hdiv");
    add_solid_background(30, 1.0f);
    // Whole-number division: a width of 60 gives margins of 20, and 61 gives 19 on each side, a
    // total of 99. The margins stay equal, and as these are weights the total need not be 100.
    set_row_col_stretch(static_cast<float>((100 - width_percentage) / 2));
    add_filler();
    set_row_col_stretch(static_cast<float>(width_percentage));

    begin_uniform_column(3, "Outer vdiv");
    // Weights of 25, 50 and 25 put the window in the middle half of the height; the last 25 is
    // added by end_centered_window.
    set_row_col_stretch(25.0f);
    add_filler();
    set_row_col_stretch(50.0f);

    begin_row(3, 3, std::string());
    set_row_col_padding(16.0f, 16.0f, 16.0f, 8.0f);
    add_rounded_background(33, 8, 1.0f, nullptr);

    // The header takes the top, the button bar if any the bottom, and the caller's content the
    // rest.
    begin_packer("Centered window inner packer");
    pack_top();

    begin_vertical(3, 0, "Block header");
    set_row_col_padding(0.0f, 0.0f, 0.0f, 8.0f);
    add_label(title, k_header_style);
    set_text_alignment(0);
    set_text_wrap(false);
    add_placard(k_separator);
    add_vertical_space(8.0f);
    end_container();

    // An id of 0 alone does not make a bar; the accept button is made whenever the bar is.
    if (accept_id > 0 || extra_id > 0 || left_id > 0) {
        // The bar is packed before the content so that it gets its space first.
        pack_bottom();
        begin_packer("Bottom packer");
        pack_left();
        // Once there is a bar, a left id of 0 does make a button; a negative id leaves it out.
        if (left_id >= 0) {
            add_tertiary_button(left_text, left_id, 15.0f, 12.0f);
            set_last_button_width(60.0f, 16.0f);
        }
        pack_right();
        begin_horizontal(1, 2, std::string());
        set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 16.0f);
        // The text decides here, not the id: a positive extra id with an empty text can bring
        // about the bar but adds no extra button.
        if (!extra_text.empty()) {
            // The squisher carries the extra button's id and holds both the button and its glow
            // ring, so it is closed only after the ring.
            begin_squisher(extra_id);
            add_tertiary_button(extra_text, extra_id, 15.0f, 12.0f);
            set_last_button_width(60.0f, 16.0f);
            add_focus_ring("focus_res_tertiary_glow_only.png", true);
            end_container();
        }
        if (!accept_text.empty())
            add_minor_button(accept_text, accept_id, 15.0f, 10.0f);
        else
            add_sized_dynamic_button(
                "button_minor.png", accept_id, 15.0f, 10.0f, false, k_house_button_style, "focus_res_minor.png");
        // Acts on whichever accept button was made above, so both kinds end up with the same size;
        // it must stay ahead of the focus ring.
        set_last_button_width(60.0f, 16.0f);
        add_focus_ring("focus_res_minor.png", true);
        end_container();
        end_container();
        // Packing is still from the bottom, so these stack upwards from the buttons: a space, the
        // separator, then a space under the content.
        add_vertical_space(8.0f);
        add_placard(k_separator);
        add_vertical_space(8.0f);
    }
    // Returns with four containers open: the outer row, the outer column, the background row and
    // the inner packer. What the caller adds next fills the packer.
    pack_fill();
}

void v11_ui_builder::end_centered_window()
{
    // Closes the inner packer and the background row, so the caller must have closed every
    // container of its own. The column is then open again for its lower margin.
    end_container();
    end_container();
    set_row_col_stretch(25.0f);
    add_filler();
    end_container();
    // Has to follow the closing of the column, so that the weight and the filler go to the outer
    // row as its right margin.
    set_row_col_stretch(static_cast<float>((100 - m_centered_window_width) / 2));
    add_filler();
    end_container();
}
