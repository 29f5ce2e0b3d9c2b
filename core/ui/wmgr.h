#pragma once
// The window manager: the application's operating-system windows, their shared coordinate space and the window
// that is active.
//
// Each window is a corvida_window. It wraps one gfx_window made through the current graphics device's window
// factory, receives that window's input and activation events through its callback table, keeps the framebuffer
// built on the window's swapchain image and the list of screen captures waiting for the window's next frames.
// The manager keeps every window in one list whose first element is the main window (it is never destroyed;
// wmgr_destroy_window of the main window moves it into the place of another desktop window instead), lays the
// windows out in window-manager coordinates (screen pixels divided by the UI scale, y growing upwards; the GUI
// works in them), maps rectangles and mouse positions between those coordinates and the screen, and tracks the
// active window. Creating the first window also creates the two render passes every window frame draws with and
// registers them with the offscreen registry (wmgr_offscreen.h), which runs the pipeline builders for them.
//
// The frames drawn into a window (wmgr_window_begin / wmgr_window_end, the framebuffer update) and the window
// side of captures live in wmgr_frame.h; they work on the fields below.
//
// The window callbacks hand every mouse, wheel, key and focus event to the GUI toolkit first, through the shell's
// GUI interface (core/ui/shell_gui.h), and keep the last pointer position (wmgr_get_mouse_position).
//
// Threads: main thread only (the windows, the list, the layout and the callbacks), except where a declaration
// says otherwise. Capture completions reach a window only through its continuation group.

#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_window.h"
#include "core/thread/UTL_continuation.h"
#include "core/ui/window_placement.h"

#include <cstdint>
#include <string_view>
#include <vector>

class corvida_window;
class gfx_framebuffer;
class gfx_texture;
class gfx_image_capture;
class gfx_render_pass;
class gfx_storage_provider;
class wmgr_capture_handler;

// A rectangle in window-manager coordinates: left, bottom, right, top, with left <= right and bottom <= top.
// A point (x, y) lies inside when left <= x < right and bottom <= y < top.
struct wmgr_rect {
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;
    int32_t top = 0;

    friend bool operator==(const wmgr_rect&, const wmgr_rect&) = default;
};

// One capture handler attached to a window (wmgr_add_capture, wmgr_frame.h), served at the end of each of the
// window's frames.
struct wmgr_capture_entry {
    wmgr_capture_handler* m_handler = nullptr; // not owned: its finish deletes it
    gfx_object_handle<gfx_image_capture> m_capture; // the device capture with its frame buffers
    bool m_continuous = false; // stays after a captured frame (attached with more than one frame buffer)
    int32_t m_frame_number = 0; // frames captured for this entry so far
    UTL_group_handle m_group; // completes when the entry is finished
};

// Called when the user clicks a window's close box: (window, argument given to set_owner).
using wmgr_close_callback = void (*)(corvida_window* window, void* argument);

// One operating-system window of the application. Made by wmgr_create_window and destroyed by
// wmgr_destroy_window (or wmgr_destroy_all_windows); the manager's list refers to it and owns it.
//
// The fields are the window's record: the frame and capture code (wmgr_frame.h, wmgr_capture.h) reads and writes
// them directly on the main thread; everything else goes through the operations.
class corvida_window {
public:
    virtual ~corvida_window();
    corvida_window(const corvida_window&) = delete;
    corvida_window& operator=(const corvida_window&) = delete;

    // The window-manager bounds from the last layout pass.
    void get_bounds(wmgr_rect& out) const { out = m_bounds; }
    int32_t get_usage() const { return m_usage; }
    // The close box then calls callback (this, argument).
    void set_owner(wmgr_close_callback callback, void* argument);
    // Width / height kept while the user drags the frame; 0 leaves it free.
    void set_aspect_ratio(float ratio);
    // Switches between framed (wmgr_mode_window), full screen on the window's monitor (wmgr_mode_fullscreen) and
    // borderless at the arbitrary bounds (wmgr_mode_arbitrary). Nothing happens when the mode is unchanged and
    // force is false. A framed window whose bounds equal its monitor's rectangle comes back 40 pixels inside it.
    void set_window_mode(int32_t mode, bool force);
    // The client rectangle of the framed mode (moves the window when it is framed now).
    void set_window_bounds(const gfx_screen_rect& rect);
    // The client rectangle of the borderless mode (moves the window when it is in that mode now).
    void set_arbitrary_bounds(const gfx_screen_rect& rect);
    // The monitor of the full-screen mode; -1 keeps the current one. A full-screen window moves to it.
    void set_monitor(int32_t monitor);

    // Keeps the framebuffer built on the swapchain image the window acquired for this frame: rebuilds it when
    // forced (or while m_forced_rebuilds counts down), when there is none, or when the image or its size
    // changed. Storage for a new framebuffer comes from the provider, which the caller commits. Defined with the
    // frame code (wmgr_frame.cpp).
    void update_framebuffer(bool force, gfx_storage_provider* provider);

    gfx_window_callbacks m_callbacks {}; // handed to m_gfx; user is this window
    int32_t m_role = -1; // 0 for the main window (the first one created), -1 for every other
    int32_t m_serial = 0; // names the window's memory pool in the memory controller; 6, 7, ... in creation order
    gfx_screen_rect m_window_bounds {}; // client area in wmgr_mode_window
    int32_t m_monitor = 0; // monitor of wmgr_mode_fullscreen
    gfx_screen_rect m_arbitrary_bounds {}; // client area in wmgr_mode_arbitrary
    int32_t m_mode = wmgr_mode_window; // wmgr_mode
    int32_t m_usage = wmgr_usage_normal_visuals; // wmgr_usage; pop-out windows use wmgr_usage_misc_popout
    bool m_active = false; // the active operating-system window
    int32_t m_width = 0; // client size in pixels
    int32_t m_height = 0;
    wmgr_rect m_bounds {}; // set by the layout pass
    intptr_t m_owner = 0; // opaque, given at creation (the GUI passes its floating-window controller)
    int32_t m_pop_out = 0; // non-zero for a floating window torn out of the main window
    wmgr_close_callback m_close_callback = nullptr;
    void* m_close_argument = nullptr;
    std::vector<wmgr_capture_entry> m_captures; // pending captures, in attach order
    // The window's capture group: capture completions hold a count on it and capture handlers attach their
    // asynchronous work to it; a framebuffer rebuild waits for it and replaces it with a fresh group.
    UTL_group_handle m_group;
    gfx_object_handle<gfx_framebuffer> m_framebuffer; // the swapchain image and a depth attachment
    int32_t m_framebuffer_width = 0; // the swapchain image size the framebuffer was built for
    int32_t m_framebuffer_height = 0;
    int32_t m_forced_rebuilds = 0; // coming frames on which the framebuffer is rebuilt regardless
    // What the window shows (wmgr_present_gui_frame): the description of the last frame drawn into it, the image
    // contents epoch after that frame (window passes not counted), whether it shows such a frame at all, and how
    // many frames in a row have presented that picture (an expose sets it back to 0: the window system lost it).
    std::vector<uint8_t> m_shown_frame;
    uint64_t m_shown_epoch = 0;
    bool m_shows_frame = false;
    int32_t m_shown_presents = 0;
    // A copy of the picture the window shows, taken from the swapchain image right after the picture was drawn:
    // the frames that present the same picture again copy it into their image instead of drawing it again. Valid
    // only while m_picture_kept (a framebuffer rebuild drops it).
    gfx_object_handle<gfx_texture> m_picture;
    bool m_picture_kept = false;
    gfx_object_handle<gfx_window> m_gfx;

private:
    friend struct wmgr_window_access;
    corvida_window() = default;
};

// ---- The window list ----

// Start-up: one desktop window per window-placement record (load_window_layout), then the UI scale for the
// primary monitor. No monitor or no record is a fatal assertion; a record naming a monitor that does not exist
// is logged and skipped.
void wmgr_create_windows();

// Creates a window and returns it (the list owns it). The rectangle (screen pixels) starts as both the framed
// and the arbitrary bounds; sizes are client pixels, a maximum of 0 means none, an empty title stands for
// "Ombrane". A window the device cannot make is a fatal alert that ends the program.
corvida_window* wmgr_create_window(int32_t mode, int32_t usage, const gfx_screen_rect& rect, int32_t monitor,
    intptr_t owner, int32_t pop_out, int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height,
    bool resizable, std::string_view title);

// Destroys a window other than the main window. For the main window: when another desktop window (pop_out 0)
// exists, the main window takes over the first such window's usage, owner, placement and close callback, and
// that window is destroyed instead; otherwise nothing happens.
void wmgr_destroy_window(corvida_window* window);

// Destroys every window, the main window last, so that the next window created is a main window again. For the
// end of a run and for tests; the render passes stay registered.
void wmgr_destroy_all_windows();

int32_t wmgr_window_count();
corvida_window* wmgr_get_window(int32_t index); // null outside 0 .. count - 1
corvida_window* wmgr_main_window(); // element 0, or null before the first window
gfx_window* wmgr_main_gfx_window(); // the main window's gfx_window (its native handle for the web view), or null
corvida_window* wmgr_active_window(); // the first window in list order whose active flag is set, or null

// ---- UI scale ----

// The UI scale (1.0 at first): window-manager coordinates are screen pixels divided by it. Any thread reads it.
float wmgr_get_ui_scale();
// Sets the UI scale and runs the layout pass when it changed.
void wmgr_set_ui_scale(float scale);
// The UI scale for a primary monitor of width x height whose DPI factor is dpi_factor: the factor when it is
// exactly 1.5 or 2.0 and the monitor is larger than 1.05 x factor x (800 x 700), else 1.0.
float wmgr_ui_scale_for(float dpi_factor, int32_t width, int32_t height);
// The same for the primary monitor's DPI factor.
float wmgr_choose_ui_scale(int32_t width, int32_t height);

// The client size in pixels of the window whose frame began last (the frame code records it at every frame
// begin; the GUI lays itself out for it).
void wmgr_set_drawn_client_size(int32_t width, int32_t height);
void wmgr_get_drawn_client_size(int32_t& width, int32_t& height);

// ---- Layout and geometry ----

// The layout pass: places every window in window-manager coordinates. Framed windows sit at the origin (pop-outs
// at x = 100000), full-screen and borderless windows at their screen rectangles, and a window overlapping one
// placed earlier moves right of everything placed so far, at bottom 0; then every value is divided by the scale.
void wmgr_update_layout();

// The union of the main window's bounds and those of every other desktop window (pop_out 0).
void wmgr_get_desktop_bounds(wmgr_rect& out);
// The union of the bounds of all windows.
void wmgr_get_total_bounds(wmgr_rect& out);
// The bounds of the first full-screen window on the monitor; false (out untouched) when there is none.
bool wmgr_fullscreen_bounds_for_monitor(int32_t monitor, wmgr_rect& out);
// The first window in list order whose bounds contain the point, with its bounds in out; null when none does.
corvida_window* wmgr_window_at_point(int32_t x, int32_t y, wmgr_rect& out);
// wmgr_window_at_point at the rectangle's centre, computed in floating point.
corvida_window* wmgr_find_window_at_rect_centre(const wmgr_rect& rect);
// The window under the rectangle's centre, else the one whose bounds overlap it with the largest area (the
// first of equals); its bounds in out. Null when no window touches the rectangle.
corvida_window* wmgr_find_window_for_rect(const wmgr_rect& rect, wmgr_rect& out);
// Maps a window-manager rectangle onto the screen through the window it overlaps most. False, out untouched,
// when no window overlaps it.
bool wmgr_rect_to_screen(const wmgr_rect& rect, gfx_screen_rect& out);
// A client position of the window (pixels from the top left) in window-manager coordinates.
void wmgr_mouse_to_wmgr(const corvida_window& window, int32_t x, int32_t y, int32_t& out_x, int32_t& out_y);
// Linear interpolation through (x1, y1) and (x2, y2) at x, clamped to the range between y1 and y2; (y1 + y2) / 2
// when x1 equals x2.
float interp_clamped(float x1, float y1, float x2, float y2, float x);

// ---- The two window render passes ----

// "window direct present" (clears colour and depth; every window frame draws with it) and "window final
// post-capture annotate" (loads colour, no depth). Null until the first window exists; they live for the run.
gfx_render_pass* wmgr_window_render_pass();
gfx_render_pass* wmgr_annotate_render_pass();

// ---- Notifications ----

// The UTL_notifiable message broadcast with the new active window (or null) when the active window changes.
inline constexpr int32_t wmgr_active_window_changed = 17;

// ---- The pointer ----

// The last pointer position any window reported, in window-manager coordinates (the GUI's pointer). Main thread.
void wmgr_get_mouse_position(float& x, float& y);
