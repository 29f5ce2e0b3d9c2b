#pragma once
// The button family: a skin image cell chosen by the button's visual state, a label on top and a focus ring while
// the button holds the keyboard focus. gui_basic_button does all drawing, measuring and mouse handling; the four
// subclasses only answer whether the button is enabled, whether it is checked and what a click does, each from
// a provider of the owning controller keyed by the widget id:
//   gui_action_button               a command (gui_command_provider)
//   gui_action_button_dynamic_text  a command whose label is the controller's text for the id
//   gui_toggle_button               a check box over a numeric value (gui_controls_provider; 0 unchecked)
//   gui_radio_button                one option of a radio group (gui_radio_button_provider; the id is the option)
//
// A click fires on release inside the click rectangle, once, when the button is enabled. The button may be
// deleted by its own click (the command closes its screen): nothing touches it afterwards.
//
// Skin cell rows count from the bottom of the image, so a disableable skin has its disabled look in row 0.
// Main thread only.

#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_providers.h"
#include "core/GUI/gui_widget.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

// The visual states, computed on demand (gui_basic_button::get_visual_state).
enum gui_button_state : int32_t {
    gui_button_normal = 0,
    gui_button_pressed = 1,
    gui_button_hover = 2,
    gui_button_checked = 3,
    gui_button_pressed_checked = 4,
    gui_button_disabled = 5,
    gui_button_disabled_checked = 6,
    gui_button_state_count = 7,
};

// The cursor over an enabled button's click area ("mc_button").
inline constexpr int32_t gui_cursor_button = 18;

class gui_basic_button : public gui_widget {
public:
    // Every label empty, every state's style the given one, every skin row 0 (the subclasses set them). The skin
    // image is looked up once, so that a missing one is reported when the screen is built.
    gui_basic_button(int32_t id, gui_widget* parent, std::string skin_image, std::string focus_image, int32_t rows,
        bool stretch, int32_t text_style, int32_t aspect_mode, bool whole_bounds_click, bool hover_highlighting,
        int32_t image_type);
    ~gui_basic_button() override;

    // ---- The questions the subclasses answer ----
    virtual std::string get_image_name() const { return m_skin_image; }
    virtual bool is_enabled() const = 0;
    virtual bool is_checked() const = 0;
    // A press began inside the click rectangle; the press ended (released or cancelled).
    virtual void on_press() { }
    virtual void on_release() { }
    // The click.
    virtual void activate() = 0;
    // Where the skin cell of the current state lands inside the bounds (empty without a skin image).
    virtual gui_rect get_skin_rect() const;
    // Buttons carry no icon: always empty.
    virtual gui_rect get_icon_rect() const { return {}; }
    virtual gui_rect get_content_rect() const;
    // The whole bounds with whole-bounds click; else the content grown by 10 on every side, clipped to the bounds.
    virtual gui_rect get_click_rect() const;
    // Only while the button is the focus target and has a focus image.
    virtual void draw_focus_ring(OGL_draw_context& context);

    // ---- gui_widget ----
    bool accepts_focus() const override { return is_enabled(); }
    // The label of the current visual state.
    std::string get_text() const override;
    std::string describe_widget() const override { return text_for_messages(); }
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    // The shell's pointer lies in the click rectangle (and the button shows).
    bool is_mouse_over() const override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    bool accepts_gesture(gui_gesture* detector) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    // ---- Labels and layout ----
    // Sets all seven labels; when any changed the measured size is stale. True when anything changed.
    bool set_label(const std::string& text);
    // One state's label (the builders may give a checked look its own text).
    void set_state_label(int32_t state, std::string text);
    // One state's label and its text colour (a palette index; -1, the default, is the style's colour). Nothing
    // happens when both are unchanged.
    void set_state_label(int32_t state, std::string text, int32_t colour);
    int32_t label_colour(int32_t state) const { return m_label_colours[static_cast<size_t>(state)]; }
    // The labels are left out of the measured width (a check box row that fills its width).
    void set_ignore_label_width(bool ignore);
    bool ignores_label_width() const { return m_ignore_label_width; }
    const std::string& label(int32_t state) const { return m_labels[static_cast<size_t>(state)]; }
    // One state's text style.
    void set_state_style(int32_t state, int32_t style);
    int32_t state_style(int32_t state) const { return m_styles[static_cast<size_t>(state)]; }
    // Replaces the skin grid and the row of every state; a gap other than 0 draws the skin at its natural size at
    // the left edge with the label this far to its right.
    void set_skin_layout(int32_t rows, const std::array<int32_t, gui_button_state_count>& skin_rows, int32_t image_left_gap);
    int32_t skin_row(int32_t state) const { return m_skin_rows[static_cast<size_t>(state)]; }
    int32_t skin_rows() const { return m_rows; }
    void set_minimum_width(int32_t width);
    void set_label_inset(int32_t inset);
    // Labels wrap at the label width instead of being shortened with "...".
    void set_wrap(bool wrap);
    bool wrap() const { return m_wrap; }
    bool is_pressed() const { return m_mouse_pressed != 0; }

    // 0 ... 6: disabled (checked), pressed (checked), checked, hover, normal; the first match wins.
    int32_t get_visual_state() const;

protected:
    void set_skin_rows(const std::array<int32_t, gui_button_state_count>& skin_rows) { m_skin_rows = skin_rows; }
    // The skin cell's size in UI units (0 x 0 without an image).
    void skin_cell_size(float& width, float& height) const;
    // The rectangle the focus ring is drawn around, before it grows by 2.
    virtual gui_rect focus_ring_base() const { return bounds(); }
    // Whether the grown ring is clipped to the union of the OS windows, so that it shows whole inside them (a
    // button at the window's edge gets its ring drawn along the edge instead of cut by it).
    virtual bool focus_ring_inside_windows() const { return true; }

private:
    // The label's block for a width limit: line count times the text box height of the normal state's font.
    float label_block_height(const std::string& text, float width_limit) const;
    float label_width_limit(int32_t width) const;
    void draw_label(OGL_draw_context& context, int32_t state, float alpha);

    std::array<std::string, gui_button_state_count> m_labels;
    std::array<int32_t, gui_button_state_count> m_styles {};
    std::array<int32_t, gui_button_state_count> m_skin_rows {};
    std::array<int32_t, gui_button_state_count> m_label_colours { -1, -1, -1, -1, -1, -1, -1 };
    bool m_ignore_label_width = false;
    bool m_hover_highlighting = false;
    std::string m_skin_image;
    int32_t m_rows = 1;
    bool m_stretch = false;
    bool m_wrap = false;
    int32_t m_image_left_gap = 0;
    int32_t m_minimum_width = 0;
    int32_t m_label_inset = 0;
    gui_swipe_drag_gesture_detector m_gesture;
    int32_t m_aspect_mode = 0;
    bool m_whole_bounds_click = false;
    int32_t m_image_type = 0;
    int32_t m_mouse_pressed = 0; // the press hit the click rectangle: the pressed look
    bool m_holds_press = false; // this button took the press that is held now, wherever it landed
    // Cleared by the destructor: a click whose command deleted the button stops there.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Runs the provider's command for its id.
class gui_action_button : public gui_basic_button {
public:
    // Skin rows: 2 + disableable + hover highlighting.
    gui_action_button(gui_widget* parent, std::string skin_image, std::string focus_image, int32_t id,
        bool disableable, bool stretch, gui_command_provider* commands, int32_t text_style, int32_t aspect_mode,
        bool hover_highlighting, int32_t image_type);

    bool is_enabled() const override;
    bool is_checked() const override { return false; }
    void activate() override;

protected:
    gui_command_provider* m_commands = nullptr; // not owned: the controller's
};

// An action button whose label is the text provider's text for the id, read before every draw and measure.
class gui_action_button_dynamic_text : public gui_action_button, public UTL_listener {
public:
    // Image type 1; listens to the text provider's changes of the id.
    gui_action_button_dynamic_text(gui_widget* parent, std::string skin_image, std::string focus_image, int32_t id,
        bool disableable, bool stretch, gui_command_provider* commands, gui_text_provider* texts, int32_t text_style,
        int32_t aspect_mode, bool hover_highlighting);

    std::string get_text() const override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    // The text changed: the measured size is stale.
    void receive(int32_t message, intptr_t param) override;

private:
    void refresh_label();

    gui_text_provider* m_texts = nullptr; // not owned
};

// A check box: checked while int(value) is not 0; a click sets 1 when the value is 0, else 0.
class gui_toggle_button : public gui_basic_button {
public:
    // Skin rows: 2 x disableable + 4; no aspect; the whole bounds click; no hover highlighting.
    gui_toggle_button(gui_widget* parent, std::string skin_image, std::string focus_image, int32_t id,
        bool disableable, bool stretch, gui_controls_provider* controls, int32_t text_style, int32_t image_type);

    bool is_enabled() const override;
    bool is_checked() const override;
    void activate() override;

protected:
    gui_rect focus_ring_base() const override { return get_content_rect(); }
    bool focus_ring_inside_windows() const override { return false; }

private:
    gui_controls_provider* m_controls = nullptr; // not owned
};

// One option of a radio group: checked while the group's selection is its id; a click selects it.
class gui_radio_button : public gui_basic_button {
public:
    // Skin rows: 2 x disableable + hover highlighting + 4; no aspect; the whole bounds click unless stretched;
    // image type 1.
    gui_radio_button(gui_widget* parent, std::string skin_image, std::string focus_image, int32_t group_id,
        int32_t option_id, bool stretch, gui_radio_button_provider* radios, int32_t text_style, bool disableable,
        bool hover_highlighting);

    bool is_enabled() const override;
    bool is_checked() const override;
    void activate() override;
    int32_t group_id() const { return m_group_id; }

protected:
    gui_rect focus_ring_base() const override { return get_content_rect(); }
    bool focus_ring_inside_windows() const override { return false; }

private:
    int32_t m_group_id = 0;
    gui_radio_button_provider* m_radios = nullptr; // not owned
};
