#pragma once
// gui_builder: screens build their widget trees in document order: open a container, add leaves into it,
// configure the last widget made, close the container; finish hands the root to the controller. Each widget is
// owned by its parent from the moment it is made, the root by the controller after finish. The skinned builder
// of the skin library derives from it.
//
// Placement rule: a new widget's parent is the innermost open container (none open: no parent); it becomes the
// last widget; with no container open it becomes the root. Leaves need an open container.

#include "core/GUI/gui_skin.h"

#include <cstdint>
#include <string>
#include <vector>

class gui_controls_provider;
class gui_packer;
class gui_row_col;
class gui_scroller;
class gui_text_provider;
class gui_widget;
class gui_widget_controller;

class gui_builder {
public:
    gui_builder(gui_widget_controller* controller, const gui_skin_table& skin, float scale);
    gui_builder(const gui_builder&) = delete;
    gui_builder& operator=(const gui_builder&) = delete;
    // Runs finish when it has not run.
    virtual ~gui_builder();
    // Gives the root to the controller (set_root_widget).
    void finish();

    // ---- Containers (made by the placement rule, then the innermost open container) ----
    gui_packer* begin_packer(std::string debug_name);
    gui_packer* begin_packer_with_background(const std::string& image, int32_t background_mode, std::string debug_name);
    // Alignments: horizontal 0 left, 1 right, 2 center, 3 fill; vertical 0 top, 1 bottom, 2 center, 3 fill.
    gui_row_col* begin_horizontal(int32_t horizontal_alignment, int32_t vertical_alignment, std::string debug_name);
    gui_row_col* begin_vertical(int32_t horizontal_alignment, int32_t vertical_alignment, std::string debug_name);
    // A row; fill alignment gives default stretch 1. Padding and gap 0.
    gui_row_col* begin_row(int32_t horizontal_alignment, int32_t vertical_alignment, std::string debug_name);
    gui_row_col* begin_row_spaced(int32_t horizontal_alignment, int32_t vertical_alignment, int32_t padding_left,
        int32_t padding_bottom, int32_t padding_right, int32_t padding_top, int32_t gap, std::string debug_name);
    gui_row_col* begin_uniform_row(int32_t vertical_alignment, std::string debug_name);
    gui_widget* begin_layering();
    gui_widget* begin_squisher(int32_t id);
    gui_widget* begin_switcher(int32_t id);
    // The viewport, not the scroll controller, becomes the open container and is returned.
    gui_scroller* begin_scroller(int32_t horizontal, int32_t vertical, const std::string& background_image);
    gui_scroller* begin_vertical_scroller();
    // Pops the innermost open container and clears the last widget.
    void end_container();

    // ---- Packer settings (the open container must be a packer) ----
    void pack_left();
    void pack_right();
    void pack_bottom();
    void pack_top();
    void pack_fill();
    // Scaled; also the packer's gaps.
    void set_packer_padding(float horizontal, float vertical);

    // ---- Row and column settings (the open container must be a row or column) ----
    void set_row_col_stretch(float weight);
    // The gap becomes the sum of the two scaled paddings on the main axis.
    void set_row_col_padding(float left, float bottom, float right, float top);
    void set_row_col_padding_and_gap(float left, float bottom, float right, float top, float gap);

    // ---- Leaves ----
    // Adopts an existing widget (set_parent under the open container, or none).
    gui_widget* add_widget(gui_widget* widget);
    // A text of its own (a simple provider the text owns), id -1.
    gui_widget* add_label(const std::string& text, int32_t style);
    // A text read from the controller by id.
    gui_widget* add_text(int32_t id, int32_t style);
    // A text read from a two-way binding's text provider.
    gui_widget* add_bound_text(gui_text_provider* binding, int32_t style);
    gui_widget* add_image(const std::string& image, int32_t horizontal_mode, int32_t vertical_mode, float alpha,
        int32_t aspect_mode, bool clip);
    // The slider and the placard are the skin library's widgets: they exist once it is built.
    gui_widget* add_placard(const std::string& image);
    gui_widget* add_slider(int32_t id, const std::string images[5], int32_t vertical, float length);
    gui_widget* add_horizontal_space(float width);
    gui_widget* add_vertical_space(float height);
    // 0 x 0: on a packer's fill side it takes the rest of the budget.
    gui_widget* add_filler();
    gui_widget* add_placeholder(int32_t id);

    // ---- Decorators and settings of the last widget (there must be one) ----
    void add_solid_background(int32_t colour, float alpha);
    void add_rounded_background(int32_t colour, int32_t radius, float alpha, gui_controls_provider* visibility);
    void add_focus_ring(const std::string& image, bool always_shown);
    void set_last_widget_id(int32_t id);
    void set_last_help_text(std::string text);
    void set_last_focus_image(const std::string& image);
    // On the last widget, which must be a gui_text: 0 left, 1 centre, 2 right; wrap on or off.
    void set_text_alignment(int32_t alignment);
    void set_text_wrap(bool wrap);

    // The name for the builder's scale: unchanged unless the scale is 2 within 1 %, else "2x." before the
    // extension.
    std::string scale_image_name(const std::string& name) const;
    int32_t scaled(float length) const;

    gui_widget_controller* controller() const { return m_controller; }
    gui_widget* last_widget() const { return m_last; }
    gui_widget* root_widget() const { return m_root; }
    gui_widget* open_container() const { return m_open.empty() ? nullptr : m_open.back(); }
    const gui_skin_table& skin() const { return m_skin; }
    float scale() const { return m_scale; }

protected:
    // The placement rule; returns the widget.
    gui_widget* place(gui_widget* widget);
    // Places the widget and pushes it as the innermost open container.
    gui_widget* open(gui_widget* container);
    // The innermost open container, which must be a packer or a row or column (checked builds stop otherwise).
    gui_packer* open_packer() const;
    gui_row_col* open_row_col() const;

private:
    gui_widget_controller* m_controller = nullptr; // not owned
    bool m_finished = false;
    std::vector<gui_widget*> m_open; // innermost last
    gui_widget* m_last = nullptr;
    gui_widget* m_root = nullptr;
    gui_skin_table m_skin;
    float m_scale = 1.0f;
};
