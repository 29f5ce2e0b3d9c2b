#pragma once
// display_native_window: a top-level window of the display layer as an object. It owns an X window
// (x11_window.h), routes the pump's events for it to its listener, keeps the aspect ratio when something resizes
// the window past it, and passes the style mode, the limits and the ratio on to the window manager, which owns the
// frame (so the frame adds nothing to any rectangle here). The graphics back end's windows build on it and add the
// surface; the window system's events reach their owners through it.
//
// The X window id stands where the native window's user data would: a process-wide map from id to object routes
// each event to its window. Events arrive while the main thread pumps (event_pump.h); those for a window without
// an object, or that its listener does not want, are dropped.
//
// Ownership: the object owns the X window and destroys it with itself; the listener is not owned. Main thread only.

#include "platform/display/event_pump.h"
#include "platform/display/x11_window.h"

#include <cstdint>
#include <memory>

// A rectangle on the screen in pixels: left and top inclusive, right and bottom exclusive, y downwards.
struct display_rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// What a window's events are handed to. Both calls come on the main thread, from inside the pump.
class display_window_listener {
public:
    // Asked first, for every event of the window: false drops it before the window acts on it (no aspect
    // correction either).
    virtual bool window_event_wanted(const display_event& event) = 0;
    // The event. A size report comes after the window's own aspect correction, and only with an area, and not
    // while another size report is being handled (a loop pumping inside the listener's handling).
    virtual void window_event(const display_event& event) = 0;

protected:
    ~display_window_listener() = default; // never deleted through this interface
};

class display_native_window {
public:
    // Creates and shows a window as display_window_create does; null without a connection or when the server
    // refused.
    static std::unique_ptr<display_native_window> create(const display_window_params& params);

    // Takes over a window made by display_window_create; from now on its events reach this object's listener.
    explicit display_native_window(uint64_t window);
    // Destroys the X window.
    ~display_native_window();
    display_native_window(const display_native_window&) = delete;
    display_native_window& operator=(const display_native_window&) = delete;

    // The window that has this X id, or null.
    static display_native_window* find(uint64_t window);

    // Not owned; null drops the window's events.
    void set_listener(display_window_listener* listener) { m_listener = listener; }

    uint64_t id() const { return m_window; }
    // The connection and the id, for a Vulkan surface (vk_surface.h).
    display_window_handle handle() const { return display_window_handle_of(m_window); }

    void set_mode(int mode);
    void set_client_rect(const display_rect& rect);
    // Resizes the window to width x height and puts it at the screen's origin.
    void set_size(int width, int height);
    // Hands the limits to the window manager, which applies them while the user drags.
    void set_size_limits(int min_width, int min_height, int max_width, int max_height);
    void set_aspect_ratio(float ratio);
    void set_mouse_position(int x, int y);
    // The client area on the screen, read from the server; false (and the rectangle untouched) when the window is
    // gone.
    bool get_client_rect(display_rect& out) const;
    bool is_active() const;

    float aspect_ratio() const { return m_aspect_ratio; }

    // The edges a user drags, numbered as the sizing rule knows them.
    enum sizing_edge : int32_t {
        edge_left = 1,
        edge_right = 2,
        edge_top = 3,
        edge_top_left = 4,
        edge_top_right = 5,
        edge_bottom = 6,
        edge_bottom_left = 7,
        edge_bottom_right = 8,
    };
    // The sizing rule: makes the proposed rectangle keep width / height = ratio while the given edge is dragged.
    // A side edge sets the other dimension around the old centre; a corner grows the dimension that falls short
    // and keeps the opposite corner in place. Any other edge value leaves the rectangle as proposed.
    static void aspect_sizing(display_rect& rect, int32_t edge, float ratio);

private:
    friend struct display_native_window_dispatch;

    void deliver(const display_event& event);
    void handle_moved_or_sized(const display_event& event);

    uint64_t m_window = 0;
    display_window_listener* m_listener = nullptr; // not owned
    float m_aspect_ratio = 0.0f; // width / height to keep, 0 = free
    display_rect m_last_rect {}; // the client area as last reported, to tell which edges moved
    bool m_have_last_rect = false;
    int32_t m_requested_width = 0; // the size the program asked for last: never corrected for the ratio
    int32_t m_requested_height = 0;
    bool m_correction_pending = false; // the next report is the answer to our own correction
};

// The DPI factor of the UI: 1.0 up to 108 dots per inch, 1.25 up to 132, 1.5 up to 168, 2.0 above. The dots per
// inch are the desktop's "Xft.dpi" setting, or 96 without one or without a display.
float x11_get_dpi_scale();
float x11_dpi_scale_for(float dpi);
