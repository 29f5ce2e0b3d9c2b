#pragma once
// Containers whose arrangement follows a value the controller serves by the container's id: gui_switcher shows
// the child whose id is the value (and can be swiped between pages), gui_squisher shows or collapses its child,
// gui_splitter_widget divides its area at a split the user drags. gui_transition_container is what scripted tests
// wait on while a transition runs.

#include "core/GUI/gui_providers.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_widget.h"

class gui_switcher : public gui_widget, public UTL_listener {
public:
    // Registers for the id's changes. With swipe, flags 0x20 | 0x4.
    gui_switcher(int32_t id, gui_controls_provider* provider, gui_widget* parent, bool swipe_enabled);
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    void receive(int32_t message, intptr_t param) override;

    // The index of the first child whose id is the value; the child count when none is.
    int32_t page_index();
    float position() const { return m_position; }

private:
    gui_controls_provider* m_provider = nullptr; // not owned
    bool m_swipe_enabled = false;
    float m_position = 0.0f;
    int32_t m_dragging = 0;
    float m_last_x = 0.0f;
    float m_last_delta = 0.0f;
};

class gui_squisher : public gui_widget, public UTL_listener {
public:
    gui_squisher(int32_t id, gui_widget* parent, gui_controls_provider* provider);
    bool accepts_focus() const override { return false; }
    std::string describe_widget() const override { return "squishing widget"; }
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    void receive(int32_t message, intptr_t param) override;

private:
    gui_controls_provider* m_provider = nullptr; // not owned
};

class gui_splitter_widget : public gui_widget, public UTL_listener {
public:
    // Orientation 0 side by side (first pane left), 1 stacked (first pane at the bottom). A pane id of 0 is
    // always shown; the split value (the splitter's own id) is the first pane's size.
    gui_splitter_widget(int32_t orientation, int32_t first_pane_id, int32_t second_pane_id, int32_t id,
        gui_widget* parent, const gui_skin_table& skin, gui_controls_provider* provider);
    int32_t collect_widgets_at(float x, float y, int32_t button, int32_t click_count, std::vector<gui_widget*>& out) override;
    gui_widget* widget_at(float x, float y, int32_t& cursor) override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    void receive(int32_t message, intptr_t param) override;

    void set_pane_limits(int32_t min_first, int32_t max_first, int32_t min_second, int32_t max_second);
    int32_t thickness() const { return m_thickness; }

private:
    void clamp_split();
    // Both panes shown and the point within the divider's grab band along the split axis.
    bool in_divider_band(float x, float y);
    // Moves the split to the pointer, clamped.
    void drag_step(float x, float y);

    gui_skin_table m_skin;
    gui_controls_provider* m_provider = nullptr; // not owned
    int32_t m_orientation = 0;
    int32_t m_first_id = 0;
    int32_t m_second_id = 0;
    int32_t m_split_id = 0;
    int32_t m_dragging = 0;
    float m_saved_split = 0.0f;
    float m_grab_offset = 0.0f;
    int32_t m_thickness = 0;
    int32_t m_min_first = 0;
    int32_t m_max_first = 999999;
    int32_t m_min_second = 0;
    int32_t m_max_second = 999999;
};

// A transition whose end the scripted tests wait for.
class gui_transition {
public:
    virtual ~gui_transition() = default;
};

class gui_transition_container : public gui_widget {
public:
    using gui_widget::gui_widget;
    // No transition object, or the clock reached the end time.
    bool transition_finished() const;
    void set_transition(std::unique_ptr<gui_transition> transition, double end_time);

private:
    std::unique_ptr<gui_transition> m_transition;
    double m_end_time = 0.0;
};
