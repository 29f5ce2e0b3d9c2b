#pragma once
// Sliders and progress bars: a number of a gui_controls_provider shown along a line.
//   gui_slider        a handle dragged along a track, with an optional filled part up to the handle, tick marks
//                     at every step and detent marks; the value is set on every drag event, between one
//                     begin_change and one end_change.
//   gui_graph_slider  a passive bar filling a background in proportion to a value (the progress bars), plain
//                     from the left or, with a centre provider whose value is not 0, out from the middle.
// Both read range and value from the provider on every draw and every event and keep none of their own.
// Main thread only.

#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_providers.h"
#include "core/GUI/gui_widget.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class gui_slider : public gui_widget {
public:
    // The handle image is one column of two rows (row 0 normal, row 1 while dragging). Empty hover names fall back
    // to the plain ones; an empty fill name draws no fill. Overhang: how far, as a fraction of the handle's length
    // along the axis, the handle reaches beyond each end of the track (0.4 for every slider the builders make).
    // Length: the least length along the axis in UI units. With owns_provider the provider goes with the slider.
    gui_slider(int32_t id, gui_controls_provider* provider, std::string handle_image, std::string track_image,
        std::string hover_track_image, std::string fill_image, std::string hover_fill_image, std::string focus_image,
        bool vertical, float length, float overhang, bool gestures, gui_widget* parent, bool owns_provider);
    ~gui_slider() override;

    // ---- Geometry ----
    // The track, inset from the bounds by the overhang at both ends and centred across the axis.
    gui_rect get_track_rect() const;
    // The handle: at the minimum its start edge is on the bounds' start, at the maximum its end edge on the end.
    gui_rect get_handle_rect() const;
    // Sets the value for a mouse position (less the grab offset), clamped to the range.
    void set_value_at(float x, float y);
    // Where the tick marks and detent marks are drawn: x positions along the track (for a vertical slider too).
    // No ticks for a step of 0, fewer than 2 intervals, or fewer than 10 units of track per interval.
    void get_tick_positions(std::vector<int32_t>& out);
    void get_detent_positions(std::vector<int32_t>& out);

    // ---- gui_widget ----
    // Only while dragging: the slider holds the focus for the length of a drag.
    bool accepts_focus() const override { return m_dragging; }
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    // Never lets a drag along its own axis become another widget's gesture.
    bool accepts_gesture(gui_gesture* detector) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    // The gesture rule by kind and direction bits, for detectors this slider did not start: kinds 2, 4, 5 and 6
    // refused; kind 1 refused with direction bit 0 (horizontal) or bit 1 (vertical); kind 0 refused with bit 0 or 1
    // (horizontal) or bit 2 or 3 (vertical).
    static bool accepts_gesture_kind(int32_t kind, int32_t directions, bool vertical);

    bool is_dragging() const { return m_dragging; }
    bool is_vertical() const { return m_vertical; }
    gui_controls_provider* provider() const { return m_provider; }

private:
    struct slider_range {
        float minimum = 0.0f;
        float maximum = 0.0f;
        float value = 0.0f;
    };
    slider_range read_range() const;
    // The handle's size along and across the axis order: width and row height of one cell.
    void handle_size(float& width, float& height) const;
    void track_size(float& width, float& height) const;
    // The press begins a drag: begin_change, the focus taken (the old target remembered), the grab offset.
    void begin_drag(float grab_offset);
    void end_drag();
    bool is_lit() const;

    std::string m_handle_image;
    std::string m_track_image;
    std::string m_hover_track_image;
    std::string m_fill_image;
    std::string m_hover_fill_image;
    bool m_vertical = false;
    bool m_dragging = false;
    gui_controls_provider* m_provider = nullptr; // owned when m_owns_provider
    bool m_owns_provider = false;
    float m_length = 0.0f;
    float m_grab_offset = 0.0f;
    float m_overhang = 0.4f;
    // The focus target before the drag; checked to be still in the focus chain before it gets the focus back.
    gui_commander* m_saved_focus = nullptr; // not owned
    // Built with gestures off: the detector is kept for the gesture-enabled variant and not fed.
    [[maybe_unused]] gui_swipe_drag_gesture_detector m_gesture;
    [[maybe_unused]] bool m_gestures = false;
    std::vector<float> m_detents;
    // Cleared by the destructor: the end of a drag that deleted the slider stops there.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class gui_graph_slider : public gui_widget {
public:
    // Widget id -1; the providers are read with id -1 and not owned. A centre provider may be null.
    gui_graph_slider(gui_widget* parent, gui_controls_provider* value, std::string background_image,
        std::string bar_image, gui_controls_provider* centre);

    // The bar's extent along x inside the bounds, at least as wide as the bar image.
    void get_bar_extent(int32_t& left, int32_t& right) const;

    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

private:
    gui_controls_provider* m_value = nullptr; // not owned
    gui_controls_provider* m_centre = nullptr; // not owned
    std::string m_background_image;
    std::string m_bar_image;
};
