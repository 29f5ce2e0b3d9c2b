#pragma once
// Scroll areas: gui_scroll_controller (the outer widget a screen packs) holds gui_scroller (the viewport with the
// content and the offsets) and two gui_scrollbar widgets that show and move the offsets through the viewport's
// gui_scrollbar_provider. The wheel scrolls 50 units a step and passes the wheel on at the limits; a widget that
// takes the focus inside a viewport is scrolled into view once.

#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_widget.h"

class gui_scroller;
class gui_scrollbar;

// Axis 0 horizontal, 1 vertical. Positions run 0 .. maximum; on the vertical axis 0 is the content's bottom.
class gui_scrollbar_provider {
public:
    virtual ~gui_scrollbar_provider() = default;
    virtual float get_view_size(int32_t axis) = 0;
    virtual float get_position(int32_t axis) = 0;
    virtual void set_position(int32_t axis, float value) = 0;
    virtual float get_max_position(int32_t axis) = 0;
};

// The layout shared by the scroll controller and the viewport: child i gets child_rect(bounds, i).
class gui_container {
public:
    virtual ~gui_container() = default;
    virtual void child_rect(const gui_rect& bounds, int32_t index, gui_rect& out) = 0;
};

class gui_scroll_controller : public gui_container, public gui_widget {
public:
    // Children: 0 the viewport, 1 the horizontal bar, 2 the vertical bar.
    gui_scroll_controller(int32_t horizontal_enabled, int32_t vertical_enabled, const std::string& background_image,
        gui_widget* parent, const gui_skin_table& skin);

    std::string describe_widget() const override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    void child_rect(const gui_rect& bounds, int32_t index, gui_rect& out) override;

    gui_scroller* viewport() const { return m_viewport; }
    gui_scrollbar* horizontal_bar() const { return m_horizontal_bar; }
    gui_scrollbar* vertical_bar() const { return m_vertical_bar; }

private:
    gui_scroller* m_viewport = nullptr; // child 0
    gui_skin_table m_skin;
    gui_scrollbar* m_horizontal_bar = nullptr; // child 1
    gui_scrollbar* m_vertical_bar = nullptr; // child 2
    int32_t m_horizontal_enabled = 0;
    int32_t m_vertical_enabled = 0;
    int32_t m_max_natural_height = 99999;
};

class gui_scroller : public gui_container, public gui_widget, public gui_scrollbar_provider {
public:
    // Flags 0x200 | 0x20 | 0x4. Neither axis given: both scroll.
    gui_scroller(gui_scroll_controller* owner, bool horizontal, bool vertical, const std::string& background_image,
        int32_t background_mode);

    // Passed on to the scroll controller, so the id names the whole scroll area.
    void set_id(int32_t id) override;
    void scroll_by(float dx, float dy) override;
    void scroll_to(float x, float y) override;
    bool scroll_rect_into_view(double left, double bottom, double right, double top, double margin_fraction) override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_wheel(float x, float y, float steps) override;
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    void child_rect(const gui_rect& bounds, int32_t index, gui_rect& out) override;

    float get_view_size(int32_t axis) override;
    float get_position(int32_t axis) override;
    void set_position(int32_t axis, float value) override;
    float get_max_position(int32_t axis) override;

    float x_offset() const { return m_x_offset; }
    float y_offset() const { return m_y_offset; }
    void set_background_alpha(float factor) { m_background_alpha = factor; }
    float background_alpha() const { return m_background_alpha; }
    gui_scroll_controller* scroll_controller() const { return m_owner; }

private:
    float m_x_offset = 0.0f;
    float m_y_offset = 0.0f;
    bool m_horizontal = true;
    bool m_vertical = true;
    float m_background_alpha = 1.0f;
    std::string m_background_image;
    int32_t m_background_mode = gui_bkgnd_stretch_xy;
    gui_scroll_controller* m_owner = nullptr; // not owned: the parent
    const gui_widget* m_last_focus_scrolled = nullptr; // compared only, never dereferenced
};

class gui_scrollbar : public gui_widget {
public:
    gui_scrollbar(gui_widget* parent, gui_scrollbar_provider* provider, const gui_skin_table& skin, int32_t axis);

    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    // The geometry along the bar's axis: the arrows' inner ends A and D and the thumb (has_thumb false when the
    // provider cannot scroll).
    struct geometry {
        int32_t a = 0;
        int32_t d = 0;
        bool has_thumb = false;
        int32_t thumb_start = 0;
        int32_t thumb_end = 0;
        int32_t thumb_length = 0;
    };
    geometry compute_geometry() const;
    // -1 none, 0 low arrow, 1 track before the thumb, 2 thumb, 3 track after, 4 high arrow.
    int32_t pressed_part() const { return m_pressed_part; }
    int32_t axis() const { return m_axis; }

private:
    int32_t m_pressed_part = -1;
    float m_last_drag = 0.0f;
    gui_scrollbar_provider* m_provider = nullptr; // not owned
    gui_skin_table m_skin;
    int32_t m_provider_axis = 0;
    int32_t m_axis = 0;
    float m_thickness = 0.0f;
    float m_arrow_length = 0.0f;
    int32_t m_track_length = 0;
    int32_t m_track_step = 0;
};
