#pragma once
// v11_ui_builder: the builder every installer screen, popup, alert and tool window is assembled with. On top of
// the generic builder it makes the skinned controls (buttons with a fixed or a dynamic label, check boxes, radio
// buttons, text boxes, the filtered dropdown) with their skin images, text styles and defaults, adjusts the last
// control made, and offers the house compositions (buttons of the house styles, check-box rows, block headers, a
// labelled dropdown, a heading with a text box, a file-name row, a progress bar and the centred window frame of
// alerts and dialogs).
//
// Factories take widget ids, not values: the widgets read and write through the controller's providers. Every
// factory follows the generic builder's placement rule. Lengths are multiplied by the builder's scale (1.0).
// The last-widget setters convert the last widget to the class they name; calling one on another class is a
// caller error (checked builds stop, other builds skip the setting).

#include "core/GUI/gui_builder.h"

#include <cstdint>
#include <string>

class abstract_2_way_binding_provider;
class gui_action_button;
class gui_action_button_dynamic_text;
class gui_command_provider;
class gui_controls_provider;
class gui_edit_text;
class gui_filtered_dropdown;
class gui_graph_slider;
class gui_mouse_catcher;
class gui_mouse_catcher_provider;
class gui_radio_button;
class gui_toggle_button;

// Key-class masks of set_last_text_box_keys; each keeps the resign-on-click-elsewhere bit.
inline constexpr int32_t gui_text_box_keys_no_other_printable = 7679; // kind 1
inline constexpr int32_t gui_text_box_keys_name = 7295; // kind 2: also no plus, minus or space
inline constexpr int32_t gui_text_box_keys_every = 8191; // any other kind

class v11_ui_builder : public gui_builder {
public:
    // The glass skin set when glass is set, else the plain one; scale 1.0.
    v11_ui_builder(gui_widget_controller* controller, bool glass);
    ~v11_ui_builder() override;

    // ---- Controls ----
    // The skin (scale-adjusted) has 2 cells, plus 1 with disableable (the disabled cell first), plus 1 with hover.
    // Stretch draws the skin over the button; keep aspect makes the height follow the image. A null command
    // provider means the controller's. Focus image: the skin set's major focus image.
    gui_action_button* add_button(const std::string& skin_image, int32_t id, const std::string& label, int32_t style,
        bool disableable, bool stretch, bool keep_aspect, bool hover, gui_command_provider* commands = nullptr);
    // The same with the controller's text for the id as the label; the skin is used as given.
    gui_action_button_dynamic_text* add_dynamic_button(const std::string& skin_image, int32_t id, int32_t style,
        bool disableable, bool stretch, bool keep_aspect, bool hover, gui_command_provider* commands = nullptr);
    // Over the controller's filtered-dropdown provider: text style 28 (font 5, colours 24 and 22), insets 8 and 33,
    // placement 2.
    gui_filtered_dropdown* add_filtered_dropdown(int32_t id);
    // Over the controller's text provider; "fill_box_text_spacious.png" when spacious, else "fill_box_text.png";
    // preferred width = width x scale; Enter notifies nobody.
    gui_edit_text* add_text_box(int32_t id, int32_t font, int32_t mode, float width, bool commit_on_change,
        int32_t inset, bool spacious, const std::string& debug_label);
    // One option (value) of the radio group of the id, over the controller's radio-button provider; the large
    // skin when the style's line is taller than 16.
    gui_radio_button* add_radio_button(
        const std::string& label, int32_t value, int32_t id, int32_t style, const std::string& focus_image);
    // A check box over the controller's value for the id.
    gui_toggle_button* add_checkbox(const std::string& label, int32_t id, int32_t style);
    // A check box (id -1) over a two-way binding.
    gui_toggle_button* add_bound_checkbox(
        const std::string& label, abstract_2_way_binding_provider* binding, int32_t style);

    // ---- Settings of the last widget ----
    // Toggle button: the disabled looks use cells 0 and 1.
    void set_last_toggle_disabled_cells();
    // Button: kind 1 leaves the label out of the measured width.
    void set_last_button_ignore_label_width(int32_t kind);
    // Button: one visual state's label and text colour.
    void set_last_button_state_label(int32_t state, const std::string& text, int32_t colour);
    // Button: minimum width and the padding on each side of the label, both scaled.
    void set_last_button_width(float minimum_width, float padding);
    // Text box colours (palette indices).
    void set_last_text_box_caret_colour(int32_t colour);
    void set_last_text_box_focused_colour(int32_t colour);
    void set_last_text_box_unfocused_colour(int32_t colour);
    void set_last_text_box_selection_colour(int32_t colour);
    // Text box key classes: kind 1, kind 2 or every class (the gui_text_box_keys_* masks).
    void set_last_text_box_keys(int32_t kind);
    // The house look of a text box: focus "focus_res_tertiary.png", text and caret colour 22, selection 23.
    void style_last_text_box();

    // ---- Containers ----
    gui_mouse_catcher* begin_mouse_catcher(gui_mouse_catcher_provider* provider);
    // A column whose children share its height by weight (1.0 until set_row_col_stretch); vertical fill.
    gui_row_col* begin_uniform_column(int32_t horizontal_alignment, std::string debug_name);

    // ---- Compositions ----
    gui_action_button* add_icon_button(const std::string& image, int32_t id, bool hover, bool disableable);
    gui_action_button* add_minor_button(const std::string& text, int32_t id, float minimum_width, float padding);
    gui_action_button* add_minor_command_button(
        const std::string& text, gui_command_provider* commands, float minimum_width, float padding);
    gui_action_button* add_tertiary_button(const std::string& text, int32_t id, float minimum_width, float padding);
    gui_action_button_dynamic_text* add_sized_dynamic_button(const std::string& skin, int32_t id, float minimum_width,
        float padding, bool disableable, int32_t style, const std::string& focus_image);
    gui_action_button_dynamic_text* add_minor_button_for_id(
        int32_t id, bool disableable, float minimum_width, float padding);
    gui_action_button_dynamic_text* add_tertiary_button_for_id(int32_t id, bool disableable);

    // A row holding one check box (style 49 bound, 48 bound with the frame id, 48 by id); kind 1 fills the width
    // and measures the box without its label. Each closes its row and answers the check box.
    gui_toggle_button* add_checkbox_frame(const std::string& label, abstract_2_way_binding_provider* binding,
        const std::string& help_text, int32_t kind, int32_t frame_id);
    gui_toggle_button* add_checkbox_frame_with_id(const std::string& label, abstract_2_way_binding_provider* binding,
        const std::string& help_text, int32_t kind, int32_t frame_id);
    gui_toggle_button* add_checkbox_frame_for_id(
        const std::string& label, int32_t id, const std::string& help_text, int32_t kind);

    // A heading in style 35 over a separator, with 8 units below it unless compact.
    void add_block_header(const std::string& text, bool compact);
    void add_block_header_for_id(int32_t id, bool compact);
    // The label takes label_percentage of the width, the dropdown the rest. Answers the dropdown.
    gui_filtered_dropdown* add_dropdown_with_label(
        const std::string& label, int32_t id, int32_t label_percentage, const std::string& help_text);
    // A one-line text box for the number of characters: font 9, width 9 x characters + 4, inset 4, house look.
    gui_edit_text* add_sized_text_box(
        int32_t id, int32_t characters, bool commit_on_change, const std::string& debug_label);
    gui_edit_text* add_heading_and_text_box(const std::string& heading, const std::string& unit, int32_t id,
        int32_t characters, int32_t style_offset, bool commit_on_change);
    gui_edit_text* add_file_name_and_path(const std::string& label, int32_t id, int32_t path_text_id,
        const std::string& button_text, int32_t button_id, int32_t key_kind);
    // A bar over the ratio binding with the controller's text for the text id (when 0 or more) under it.
    gui_graph_slider* add_progress_bar(abstract_2_way_binding_provider* ratio_binding, int32_t text_id);

    // The full-screen frame with a rounded panel of width_percentage of the width in its middle: a title, an
    // optional button bar (left, extra and accept buttons) and the body, which the caller builds between the two.
    void begin_centered_window(const std::string& title, const std::string& accept_text, int32_t accept_id,
        const std::string& extra_text, int32_t extra_id, const std::string& left_text, int32_t left_id,
        int32_t width_percentage);
    void end_centered_window();

    int32_t centered_window_width() const { return m_centered_window_width; }

private:
    gui_toggle_button* make_checkbox(
        const std::string& label, int32_t id, gui_controls_provider* provider, int32_t style);
    gui_toggle_button* checkbox_frame(const std::string& label, int32_t id, abstract_2_way_binding_provider* binding,
        const std::string& help_text, int32_t kind, int32_t frame_id, int32_t style);
    void block_header(const std::string* text, int32_t id, bool compact);

    int32_t m_centered_window_width = 0;
};
