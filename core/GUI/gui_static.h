#pragma once
// Passive widgets that read what they show from a provider each time they draw or measure: gui_text (text in a
// text style, wrapped or shortened) and gui_image (one cell of a skin image); and the decorators drawn below or
// above any widget (solid and rounded backgrounds, focus rings). None of them takes the mouse or the focus.

#include "core/GUI/gui_providers.h"
#include "core/GUI/gui_widget.h"

#include <memory>
#include <string>

class gui_text : public gui_widget, public UTL_listener {
public:
    // Registers for the id's text changes; with owns_provider the provider is deleted with the widget.
    gui_text(int32_t id, gui_text_provider* provider, int32_t style, gui_widget* parent, bool owns_provider);
    ~gui_text() override;

    std::string get_text() const override;
    std::string describe_widget() const override { return get_text(); }
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    // A change notification: the measured size is stale.
    void receive(int32_t message, intptr_t param) override;

    // 0 left, 1 centre, 2 right.
    void set_alignment(int32_t alignment) { m_alignment = alignment; }
    int32_t alignment() const { return m_alignment; }
    void set_wrap(bool wrap);
    bool wrap() const { return m_wrap; }
    void set_minimum_width(int32_t width) { m_minimum_width = width; }
    int32_t style() const { return m_style; }

private:
    int32_t m_alignment = 0;
    int32_t m_minimum_width = 10;
    int32_t m_style = 0;
    bool m_wrap = true;
    bool m_owns_provider = false;
    gui_text_provider* m_provider = nullptr;
};

class gui_image : public gui_widget {
public:
    // Scale 1, owns the provider, image type 0.
    gui_image(gui_widget* parent, int32_t flags, int32_t horizontal_mode, int32_t vertical_mode, int32_t keep_aspect,
        gui_image_provider* provider);
    ~gui_image() override;

    std::string describe_widget() const override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    void set_scale(float scale) { m_scale = scale; }
    void set_image_type(int32_t type) { m_image_type = type; }

private:
    int32_t m_horizontal_mode = 0;
    int32_t m_vertical_mode = 0;
    float m_scale = 1.0f;
    int32_t m_keep_aspect = 0;
    bool m_owns_provider = true;
    gui_image_provider* m_provider = nullptr;
    int32_t m_image_type = 0;
};

// Shown without a binding, else while the binding's value (get_value(0)) is not 0.
class gui_bound_decorator : public gui_decorator {
public:
    explicit gui_bound_decorator(gui_controls_provider* visibility) : m_visibility(visibility) { }
    bool is_visible() const override;

protected:
    gui_controls_provider* m_visibility = nullptr; // not owned
};

class gui_decorator_solid_bkgnd : public gui_bound_decorator {
public:
    gui_decorator_solid_bkgnd(int32_t colour, float alpha) : gui_bound_decorator(nullptr), m_alpha(alpha), m_colour(colour) { }
    void draw_below(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha) override;

private:
    float m_alpha = 1.0f;
    int32_t m_colour = 0;
};

class gui_decorator_rounded_solid_bkgnd : public gui_bound_decorator {
public:
    gui_decorator_rounded_solid_bkgnd(int32_t radius, int32_t colour, float alpha, gui_controls_provider* visibility)
        : gui_bound_decorator(visibility), m_radius(radius), m_colour(colour), m_alpha(alpha)
    {
    }
    void draw_below(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha) override;

private:
    int32_t m_radius = 0;
    int32_t m_colour = 0;
    float m_alpha = 1.0f;
};

class gui_decorator_focus_ring : public gui_bound_decorator {
public:
    gui_decorator_focus_ring(std::string image, bool always_visible)
        : gui_bound_decorator(nullptr), m_image(std::move(image)), m_always_visible(always_visible)
    {
    }
    bool is_visible() const override;
    void draw_above(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha) override;
    void set_cell(int32_t column, int32_t row, int32_t columns, int32_t rows);

private:
    std::string m_image;
    bool m_always_visible = false;
    int32_t m_column = 0;
    int32_t m_row = 0;
    int32_t m_columns = 1;
    int32_t m_rows = 1;
};
