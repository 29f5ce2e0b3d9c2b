#pragma once
// gfx_window_x11: the shell's X11 implementation of the graphics layer's window interface. It owns a top-level
// X window, turns the window system's events into calls on the owner's callback table, keeps the aspect ratio
// when something resizes the window past it, and passes the style mode, the limits and the ratio on to the
// window manager, which owns the frame (so the frame adds nothing to any rectangle here). The Vulkan back end's
// window derives from it and adds the surface and the swapchain.
//
// The X window id stands where the native window's user data would: a process-wide map from id to object routes
// each event to its window. Events arrive while the main loop pumps (main_loop.h), and in any other loop that
// pumps; those for a window without an object, or while a system message box is open, are dropped.
//
// Ownership: counted (gfx_object); the X window is destroyed with the object. Main thread only.

#include "core/gfx/gfx_window.h"

#include <cstdint>

class gfx_window_x11 : public gfx_window {
public:
    // The native steps of the device's window factory: creates and shows a window whose client area is
    // (x, y, width, height) on the screen, with the limits and the style mode as hints to the window manager and
    // the title (null: the window class name). Returns the X window id, 0 when there is no display or the server
    // refused (the factory then answers no window). The back end makes its surface on the id, then the object.
    static uint64_t create_native_window(int32_t x, int32_t y, int32_t width, int32_t height, int32_t min_width,
        int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode, const char* title);

    // Takes over the native window made by create_native_window; from now on its events reach this object.
    gfx_window_x11(gfx_logical_device* device, int32_t min_width, int32_t min_height, int32_t max_width,
        int32_t max_height, int32_t mode, uint64_t native_window);
    ~gfx_window_x11() override;

    void set_window_mode(int32_t mode) override;
    void set_client_rect(const gfx_screen_rect& rect) override;
    // Resizes the window to width x height and puts it at the screen's origin.
    void set_size(int32_t width, int32_t height) override;
    // Stores the limits and hands them to the window manager, which applies them while the user drags.
    void set_size_limits(int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height) override;
    void set_aspect_ratio(float ratio) override;
    void set_mouse_position(int32_t x, int32_t y) override;
    void get_client_rect(gfx_screen_rect& out) override;
    bool is_active() override;
    uintptr_t get_native_handle() override;
    int32_t aux_value() override { return 0; }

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
    static void aspect_sizing(gfx_screen_rect& rect, int32_t edge, float ratio);

    // The window that has this X id, or null.
    static gfx_window_x11* find(uint64_t native_window);

private:
    friend struct gfx_window_x11_dispatch;

    void handle_moved_or_sized(int32_t x, int32_t y, int32_t width, int32_t height);

    uint64_t m_native_window = 0;
    float m_aspect_ratio = 0.0f; // width / height to keep, 0 = free
    gfx_screen_rect m_last_rect {}; // the client area as last reported, to tell which edges moved
    bool m_have_last_rect = false;
    int32_t m_requested_width = 0; // the size the program asked for last: never corrected for the ratio
    int32_t m_requested_height = 0;
    bool m_correction_pending = false; // the next report is the answer to our own correction
};

// The DPI factor of the UI: 1.0 up to 108 dots per inch, 1.25 up to 132, 1.5 up to 168, 2.0 above. The dots per
// inch are the desktop's "Xft.dpi" setting, or 96 without one or without a display.
float x11_get_dpi_scale();
float x11_dpi_scale_for(float dpi);

// The window manager draws the frame outside the client area, so a window rectangle and its client rectangle
// are the same here whatever the style mode.
inline gfx_screen_rect x11_client_to_window_rect(const gfx_screen_rect& rect, int32_t) { return rect; }
inline gfx_screen_rect x11_window_to_client_rect(const gfx_screen_rect& rect, int32_t) { return rect; }
