#pragma once
// Passive widgets that read what they show from a provider each time they draw or measure: gui_text (text in a
// text style, wrapped or shortened), gui_placard (a centred caption over an optional background image) and
// gui_image (one cell of a skin image); and the decorators drawn below or above any widget (solid and rounded
// backgrounds, focus rings, a floating window's title-bar buttons). None of them takes the mouse or the focus.

#include "core/GUI/gui_providers.h"
#include "core/GUI/gui_widget.h"

#include <functional>
#include <memory>
#include <string>

class OGL_font;

class gui_text : public gui_widget, public UTL_listener {
public:
    // Registers for the id's text changes; with owns_provider the provider is deleted with the widget.
    gui_text(int32_t id, gui_text_provider* provider, int32_t style, gui_widget* parent, bool owns_provider);
    ~gui_text() override;

    std::string get_text() const override;
    std::string describe_widget() const override { return text_for_messages(); }
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    // A change notification: the measured size is stale.
    void receive(int32_t message, intptr_t param) override;
    void list_draw_memory(std::vector<const void*>& out) const override
    {
        out.push_back(&m_alignment);
        out.push_back(&m_provider);
        out.push_back(m_provider);
    }

    // 0 left, 1 centre, 2 right. A change marks the measured size stale (centred text measures an even width).
    void set_alignment(int32_t alignment);
    int32_t alignment() const { return m_alignment; }
    void set_wrap(bool wrap);
    bool wrap() const { return m_wrap; }
    void set_minimum_width(int32_t width);
    int32_t style() const { return m_style; }

private:
    int32_t m_alignment = 0;
    int32_t m_minimum_width = 10;
    int32_t m_style = 0;
    bool m_wrap = true;
    bool m_owns_provider = false;
    gui_text_provider* m_provider = nullptr;
};

// What the placard asks of the skin library: palette entry 89 set to accent swatch 0 … 7 of the palette image.
// Empty until the skin library installs it (the entry then keeps its colour).
struct gui_placard_services {
    std::function<void(int32_t swatch)> set_accent_color {};
};

// A caption centred over an optional background image, in its own font and the accent colour; id -1.
class gui_placard : public gui_widget, public UTL_listener {
public:
    // Registers for the text id's changes when there is a provider (not owned: the controller's or a binding).
    // The background is drawn in a gui_bkgnd_* mode; the font is not owned and must outlive the placard.
    gui_placard(int32_t text_id, gui_text_provider* provider, std::string image, int32_t background_mode,
        gui_widget* parent, OGL_font* font);

    // The provider's text for the text id; empty without a provider.
    std::string get_text() const override;
    // The background, then the caption on the main text layer, centred, in accent colour 89.
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    // The image's size for the three stretch modes, else 0; a caption raises the width to its own + 3 (not in
    // gui_bkgnd_stretch_y, whose width is the image's) and the height to 17.
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    // A change notification: the measured size is stale.
    void receive(int32_t message, intptr_t param) override;

    int32_t text_id() const { return m_text_id; }
    const std::string& image() const { return m_image; }
    int32_t background_mode() const { return m_background_mode; }
    OGL_font* font() const { return m_font; }

private:
    int32_t m_text_id = -1;
    gui_text_provider* m_provider = nullptr; // not owned
    std::string m_image;
    int32_t m_background_mode = 0;
    OGL_font* m_font = nullptr; // not owned
};

// The builders' placard font: the toolkit's font 0 (DejaVu Sans at 10.5) when the font table is installed,
// else the same face loaded once here and kept for the run. Never null.
OGL_font* gui_placard_font();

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

// The floating window frame's side of the window-buttons decorator: it draws its title and its close and
// pop-out boxes over the frame's bounds, at the frame's alpha.
class gui_window_buttons_host {
public:
    virtual ~gui_window_buttons_host() = default;
    virtual void draw_title_and_boxes(OGL_draw_context& context, const gui_rect& bounds, float alpha) = 0;
};

// Drawn above the frame widget it decorates: asks the frame (not owned; it owns the decorator through its
// widget) to draw the title-bar buttons. Always visible.
class gui_decorator_window_buttons : public gui_decorator {
public:
    explicit gui_decorator_window_buttons(gui_window_buttons_host* frame)
        : m_frame(frame)
    {
    }
    void draw_above(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha) override;
    gui_window_buttons_host* frame() const { return m_frame; }

private:
    gui_window_buttons_host* m_frame = nullptr; // not owned
};
