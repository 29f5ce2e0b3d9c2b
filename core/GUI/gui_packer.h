#pragma once
// gui_packer: the main container. Each child, in the order added, takes a slice off the left, right, bottom or
// top of the remaining budget, is centred in it, or fills it (its gui_pack_position, written when it is added
// from the packer's current side). Paddings keep the children off the packer's edges and are also the gaps
// between children. A packer can draw a skin image behind its children and keeps itself large enough for it.
// gui_trace_repack > 0 prints each step of its layout to the standard output.

#include "core/GUI/gui_widget.h"

#include <string>

class gui_packer : public gui_widget {
public:
    // An empty image name sets no background image; the mode is always stored. Pack side: fill.
    gui_packer(const std::string& background_image, int32_t background_mode, gui_widget* parent, std::string debug_name);

    // "packer %s".
    std::string describe_widget() const override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    void layout() override;
    // Writes the current pack side onto the child (replacing any value it had).
    void child_added(gui_widget* child) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    int32_t pack_side() const { return m_pack_side; }
    void set_pack_side(int32_t side) { m_pack_side = side; }
    const std::string& debug_name() const { return m_debug_name; }

private:
    std::string m_debug_name;
    int32_t m_pack_side = gui_position_fill;
};
