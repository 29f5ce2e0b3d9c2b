#pragma once
// The linear container gui_row_col (a row or a column with padding, a gap and stretch weights) and the small
// stacking containers: gui_layering_widget (every child over the same area), gui_unary_container with its kinds
// gui_wc_placeholder (where a child controller's tree is embedded) and gui_click_barrier_container (stops clicks
// from reaching what lies below), the empty gui_spacer, and gui_barrier_widget (the dimming layer behind a
// modal window).

#include "core/GUI/gui_widget.h"

#include <string>
#include <unordered_map>

class gui_row_col : public gui_widget {
public:
    enum orientation_kind : int32_t { row = 0, column = 1 };
    // Horizontal alignment: 0 left, 1 right, 2 center, 3 fill. Vertical: 0 top, 1 bottom, 2 center, 3 fill.
    gui_row_col(gui_widget* parent, int32_t orientation, int32_t uniform, int32_t horizontal_alignment,
        int32_t vertical_alignment, std::string name);

    // "%s linear layout %s (%s/%s)".
    std::string describe_widget() const override;
    void layout() override;
    // The child's weight becomes the current default stretch.
    void child_added(gui_widget* child) override;
    void child_removed(gui_widget* child) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    void set_padding(int32_t left, int32_t bottom, int32_t right, int32_t top);
    void set_gap(int32_t gap) { m_gap = gap; }
    void set_default_stretch(float weight) { m_default_stretch = weight; }
    // Sets one child's weight (0 erases it).
    void set_stretch(gui_widget* child, float weight);
    float stretch(gui_widget* child) const;

    int32_t orientation() const { return m_orientation; }
    int32_t uniform() const { return m_uniform; }
    int32_t horizontal_alignment() const { return m_horizontal_alignment; }
    int32_t vertical_alignment() const { return m_vertical_alignment; }
    int32_t gap() const { return m_gap; }
    float default_stretch() const { return m_default_stretch; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    int32_t m_orientation = row;
    int32_t m_horizontal_alignment = 0;
    int32_t m_vertical_alignment = 0;
    int32_t m_uniform = 0;
    int32_t m_padding_left = 0;
    int32_t m_padding_bottom = 0;
    int32_t m_padding_right = 0;
    int32_t m_padding_top = 0;
    int32_t m_gap = 0;
    std::unordered_map<gui_widget*, float> m_weights;
    float m_default_stretch = 0.0f;
};

// Every child over the inner area (bounds less the padding properties), placed by its size, margin and
// alignment properties. Flag 0x40: each child's text is flushed before the next is drawn.
class gui_layering_widget : public gui_widget {
public:
    explicit gui_layering_widget(gui_widget* parent);
    std::string describe_widget() const override { return "layering widget"; }
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
};

// Meant for one child: its last child gets the container's bounds and gives its natural size.
class gui_unary_container : public gui_widget {
public:
    gui_unary_container(int32_t id, gui_widget* parent, int32_t flags) : gui_widget(id, parent, flags) { }
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
};

// Where a child controller's root widget is embedded. Searches by id stop here.
class gui_wc_placeholder : public gui_unary_container {
public:
    gui_wc_placeholder(int32_t id, gui_widget* parent) : gui_unary_container(id, parent, 0) { }
    gui_widget* find_widget_by_id(int32_t id) override;
    std::string describe_widget() const override { return "wc placeholder widget"; }
    // The child's controller (or the child) becomes the placeholder's active child in the focus chain.
    void child_added(gui_widget* child) override;
};

// Hit-opaque (flag 0x8): once it reports a hit, nothing below it is hit.
class gui_click_barrier_container : public gui_unary_container {
public:
    explicit gui_click_barrier_container(gui_widget* parent) : gui_unary_container(-1, parent, gui_flag_hit_opaque) { }
    std::string describe_widget() const override { return "gui click barrier container"; }
};

// A fixed natural size; 0 x 0 is the builder's filler.
class gui_spacer : public gui_widget {
public:
    gui_spacer(gui_widget* parent, int32_t width, int32_t height);
    void measure_width(int32_t& out) override { out = m_width; }
    void measure_height(int32_t, int32_t& out) override { out = m_height; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }

private:
    int32_t m_width = 0;
    int32_t m_height = 0;
};

// The dimming layer behind a modal window: a black quad at the "window_mgr/modal_opacity" alpha; it takes every
// press, drag, wheel turn and key that reaches it. Its widget alpha only decides whether it is drawn.
class gui_barrier_widget : public gui_widget {
public:
    gui_barrier_widget(gui_widget* parent, gui_widget* desktop);
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;
    gui_mouse_response get_help_text(float x, float y, std::string& out) override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    gui_mouse_response mouse_wheel(float x, float y, float steps) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    float opacity() const { return m_opacity; }
    gui_widget* desktop() const { return m_desktop; }

private:
    gui_widget* m_desktop = nullptr; // not owned
    float m_opacity = 0.3f;
};
