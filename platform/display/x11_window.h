#pragma once
// Top-level windows on the display connection, known by their X window id (a nonzero 64-bit number).
//
// The window manager owns the frame: positions and sizes here are those of the client area, on the screen, and
// the frame adds nothing to them. A window's style mode is 0 (framed, the user cannot resize it), 1 (framed and
// resizable) or any other value (borderless); its limits and aspect ratio go to the window manager as size
// hints, which it applies while the user drags the frame. A window is shown as soon as it is created.
//
// Main thread only. Every call on an id that is not an open window (or without a connection) does nothing and
// answers false or 0.

#include <cstdint>

struct display_window_params {
    int x = 0; // the client area's top-left corner on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    int min_width = 0; // the smallest client size the user may drag to
    int min_height = 0;
    int max_width = 0; // the largest, when both are above 0
    int max_height = 0;
    int mode = 1;
    const char* title = nullptr; // UTF-8; null gives the program's window class name
};

// A window as the window system knows it: the connection it lives on (the Xlib Display pointer, as void* so that
// X11's headers stay out of the callers) and its id there. What a Vulkan surface is made for (vk_surface.h).
struct display_window_handle {
    void* display = nullptr; // null: no connection
    uint64_t window = 0; // 0: no window
};

// The handle of a window on the program's connection; the display is null without a connection.
display_window_handle display_window_handle_of(uint64_t window);

// Creates and shows the window; 0 without a connection or when the server refused.
uint64_t display_window_create(const display_window_params& params);
void display_window_destroy(uint64_t window);
bool display_window_exists(uint64_t window);

void display_window_set_mode(uint64_t window, int mode);
int display_window_mode(uint64_t window);
// The client area's new place and size on the screen.
void display_window_set_client_rect(uint64_t window, int left, int top, int right, int bottom);
// Resizes the window to width x height and puts it at the screen's origin.
void display_window_set_size(uint64_t window, int width, int height);
void display_window_set_size_limits(uint64_t window, int min_width, int min_height, int max_width, int max_height);
// width / height to keep while the user sizes the window; 0 frees it.
void display_window_set_aspect_ratio(uint64_t window, float ratio);
// The client area on the screen, read from the server.
bool display_window_get_client_rect(uint64_t window, int* left, int* top, int* right, int* bottom);
// Whether the window holds the keyboard focus.
bool display_window_is_active(uint64_t window);
// Brings the window to the front and gives it the keyboard focus (after a modal window of ours that held them has
// gone): asked of the window manager as an application's request, and done at once while the window is shown.
void display_window_activate(uint64_t window);
// Moves the mouse pointer to (x, y) in the window's client pixels.
void display_window_set_mouse_position(uint64_t window, int x, int y);
// Whether the server shows the window now (it has been mapped and not unmapped since).
bool display_window_is_viewable(uint64_t window);
