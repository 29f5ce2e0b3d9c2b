#pragma once
// The scenery wizard's world map: the user selects scenery regions (core/types/scenery_region_table.h) by
// clicking and dragging over them, or with "Select All" and "Select None"; while the map is shown the selected
// regions' tiles are written into the selected-tile table (ins_selected_regions), from which the install plan
// decides which scenery to download and which to delete.
//
// ins_ui_scenery_picker is the step's screen body: the map with its two buttons (ins_ui_world_map), and the
// disk-space panel under it. ins_ui_world_map owns the selection; scenery_picker_widget draws the regions and
// takes the mouse. Main thread only.

#include "app/Installer-f/engine/ins_scenery_cover.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class scenery_picker_widget final : public gui_widget {
public:
    // Loads the region masks from the region images ("RESOURCE:" + name); a region whose image cannot be read
    // gets no mask and cannot be hit.
    scenery_picker_widget(int32_t id, gui_widget* parent, scenery_selection* selection);

    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    void mouse_move(float x, float y) override;
    void measure_width(int32_t& out) override { out = scenery_map_width; }
    void measure_height(int32_t width, int32_t& out) override;

    // The region under a point of the widget, or scenery_region_none: of the 8 x 8, 16 x 16 and 24 x 24 windows
    // around the point's map pixel, the smallest holding any region's mask pixels picks the region with the most
    // of them (the lowest index among equal counts).
    int32_t region_at(float x, float y) const;
    // The selection becomes the snapshot with the rectangle from the press point to the drag point applied: the
    // regions it touches become the opposite of the stroke's mode (the snapshot state of the region pressed on,
    // or of the first region touched).
    void apply_drag_rect();

    // The map rectangle's lower left corner in widget coordinates.
    void map_origin(int32_t& left, int32_t& bottom) const;
    bool has_mask(int32_t region) const { return m_masks.count(region) != 0; }
    bool dragging() const { return m_dragging; }
    int32_t hovered_region() const { return m_hovered; }

private:
    // The map pixel of a point; false off the map.
    bool map_pixel(float x, float y, int32_t& column, int32_t& row) const;
    int32_t region_at_pixel(int32_t column, int32_t row) const;

    std::map<int32_t, std::vector<uint16_t>> m_masks; // alpha per pixel, row 0 the bottom row
    scenery_selection* m_selection = nullptr; // the world map's, not owned
    int32_t m_hovered = scenery_region_none;
    float m_press_x = -1.0f, m_press_y = -1.0f;
    float m_drag_x = -1.0f, m_drag_y = -1.0f;
    bool m_dragging = false;
    scenery_selection m_snapshot;
};

class ins_ui_world_map final : public gui_layout_widget_controller {
public:
    // Selects the regions that cover the installed tiles (the selected-tile table as the step's entry left it).
    ins_ui_world_map();
    // Logs the regions the user settled on.
    ~ins_ui_world_map() override;

    // Command 0 "Select All" (enabled while some region is not selected), any other "Select None" (enabled while
    // some region is).
    void execute(int32_t id) override;
    bool is_enabled(int32_t id) override;
    // Writes the selection's tiles into the selected-tile table and, when the selection changed since the last
    // frame (or at the first), recomputes the install totals from it.
    void update() override;

    scenery_selection& selection() { return m_selection; }
    scenery_picker_widget* picker() const { return m_picker; }

private:
    scenery_selection m_selection;
    scenery_selection m_totals_selection; // the selection the totals were last recomputed for
    bool m_totals_written = false;
    scenery_picker_widget* m_picker = nullptr; // owned by the widget tree
};

class ins_ui_scenery_picker final : public gui_layout_widget_controller {
public:
    // The texts go to the disk-space panel: the first when the volume holds the install, the second when not.
    ins_ui_scenery_picker(std::string enough_message, std::string short_message);

    ins_ui_world_map* world_map() const { return m_map; }

private:
    ins_ui_world_map* m_map = nullptr; // a child controller
};
