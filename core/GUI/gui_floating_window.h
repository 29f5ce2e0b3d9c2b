#pragma once
// Floating windows: every screen the user sees sits in one. A window wraps one content controller in a frame
// widget (gui_floating_window_frame) and places it on the desktop, the root widget of the one global
// gui_floating_window_mgr, which is the GUI root while the program runs. The manager keeps the windows in a stack
// ordered by layer (highest first; within a layer the front window first), shows and hides them, positions them
// by a positioning mode, keeps them on screen, puts the modal barrier behind the front layer-2 window, and lets a
// window leave the desktop for an operating-system window of its own (popped out) or a full-screen one.
//
// Coordinates are the window manager's: integer units, y upwards; the shell's OS windows each cover a rectangle
// of that space, the first being the main window. What the toolkit needs of those OS windows comes through one
// record, gui_os_window_services, which the program fills from the shell's window manager and tests fill with
// pretended windows.
//
// Main thread only.

#include "core/GUI/gui_static.h"
#include "core/GUI/gui_types.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/thread/UTL_broadcaster.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

class gui_barrier_widget;
class gui_desktop_widget;
class gui_floating_window_controller;
class gui_floating_window_frame;
class gui_floating_window_mgr;

// ---- The shell's OS windows, as the toolkit sees them ----

// An OS window made for a floating window (opaque; the shell's corvida_window in the program).
using gui_os_window = void*;

struct gui_os_window_services {
    // The shell's windows, in list order; index 0 is the main window. bounds answers false outside the list.
    std::function<int32_t()> window_count {};
    std::function<bool(int32_t index, gui_rect& bounds, int32_t& usage)> window_at {};
    // wmgr_get_desktop_bounds, wmgr_get_total_bounds, wmgr_fullscreen_bounds_for_monitor (false: none).
    std::function<void(gui_rect& out)> desktop_bounds {};
    std::function<void(gui_rect& out)> total_bounds {};
    std::function<bool(int32_t monitor, gui_rect& out)> fullscreen_bounds_for_monitor {};
    // wmgr_find_window_for_rect: the window the rectangle lies on most (its bounds in out); false: none.
    std::function<bool(const gui_rect& rect, gui_rect& out)> find_window_for_rect {};
    // Whether the rectangle lies on an OS window, so that it can be mapped onto the screen (wmgr_rect_to_screen).
    std::function<bool(const gui_rect& rect)> maps_to_screen {};
    // Creates an OS window for a floating window (usage 3): full screen on the monitor or windowed over the
    // rectangle (window-manager units), with the size limits in screen pixels (0: none), resizable or not, and the
    // title. closed runs on the main thread when the user closes it. Null when it could not be made.
    std::function<gui_os_window(bool fullscreen, const gui_rect& rect, int32_t monitor, int32_t min_width,
        int32_t min_height, int32_t max_width, int32_t max_height, bool resizable, const std::string& title,
        std::function<void()> closed)>
        create_window {};
    std::function<void(gui_os_window window)> destroy_window {};
    // The window-manager bounds of a window made by create_window.
    std::function<bool(gui_os_window window, gui_rect& out)> os_window_bounds {};
    // app_quit_requested: the program is quitting (a closed pop-out then changes nothing).
    std::function<bool()> quit_requested {};
};

// Usage of the shell's windows that hold popped-out floating windows (wmgr_usage_misc_popout).
inline constexpr int32_t gui_os_window_usage_popout = 3;

// ---- Kinds, styles, modes, layers ----

enum gui_window_kind : int32_t {
    gui_window_kind_none = 0, // the content's rectangle, nothing drawn, no regions
    gui_window_kind_inset = 1, // shrunk by 4; the boxes when the style asks
    gui_window_kind_edges = 2, // shrunk by 4; boxes, resize edges
    gui_window_kind_framed = 3, // grown by 10 (40 at the top): shadow, title bar, background, title, boxes
    gui_window_kind_framed_bare = 4, // as 3, drawing only the title and the boxes
};

enum gui_window_style : int32_t {
    gui_window_style_close_box = 0x01,
    gui_window_style_close_deletes = 0x02,
    gui_window_style_drag_bar = 0x04,
    gui_window_style_os_resizable = 0x08,
    gui_window_style_resizable = 0x10,
    gui_window_style_fit_content = 0x20,
    gui_window_style_pop_out_box = 0x40,
    gui_window_style_no_clamp = 0x80,
};

enum gui_window_mode : int32_t {
    gui_window_mode_free = 0,
    gui_window_mode_centered = 1,
    gui_window_mode_fill = 2,
    gui_window_mode_cover = 3,
    gui_window_mode_popped_out = 4,
    gui_window_mode_fullscreen = 5,
    gui_window_mode_vr = 6, // refused
};

enum gui_window_layer : int32_t {
    gui_window_layer_banner = 0,
    gui_window_layer_modal = 2,
    gui_window_layer_dropdown = 4,
    gui_window_layer_help_tip = 5,
    gui_window_layer_tool = 6,
};

// ---- The record of one window ----

class gui_floating_window_controller final : public gui_widget_controller {
public:
    // Builds the frame (with its window-buttons decorator) as the record's root widget, frame bounds (0, 0, 1, 1),
    // and makes the content a child controller of the record with the frame as its commander parent.
    gui_floating_window_controller(gui_floating_window_mgr* manager, gui_desktop_widget* desktop,
        gui_widget_controller* content, int32_t layer, int32_t kind);
    ~gui_floating_window_controller() override;

    // "Floating window controller (" + title + ")".
    std::string describe() const override;
    // Clears the child's parent, drops it from the children and, while the desktop is set, remove_window (child, 0):
    // deleting a content controller takes its window down.
    void remove_child_controller(gui_widget_controller* child) override;

    // Index below 0 is stored as -1. Mode 6 is refused with the "VR" warning. A pop-out whose rectangle lies on no
    // OS window (even after the 200-unit move) or whose OS window could not be made keeps its previous mode.
    void set_positioning_mode(int32_t mode, int32_t monitor_index);
    // Only in mode 0: at least min(50, width, height) units stay on the OS window (strict), a resizable window
    // shrinks to it, the title stays below its top.
    void keep_on_screen(bool strict);
    // Close box: with style 0x02 the content is closed too (close_later); the window is hidden.
    void close_window();
    // The frame and the desktop need layout.
    void invalidate_window();
    // The user closed the popped-out OS window: back to mode 0 and closed, unless the program is quitting.
    void os_window_closed();
    // The front window of layer 1 (the frame draws its shadow larger).
    bool is_active_window() const;

    gui_floating_window_mgr* manager() const { return m_manager; }
    gui_desktop_widget* desktop() const { return m_desktop; }
    void clear_desktop() { m_desktop = nullptr; }
    gui_widget_controller* content() const { return m_content; }
    void clear_content() { m_content = nullptr; }
    gui_floating_window_frame* frame() const { return m_frame; }

    std::string m_title;
    int32_t m_style = 0;
    int32_t m_kind = 0;
    int32_t m_layer = 0;
    gui_rect m_rect {}; // the content area
    float m_anchor_left = 0.0f;
    float m_anchor_bottom = 1.0f;
    float m_anchor_right = 0.0f;
    float m_anchor_top = 1.0f;
    int32_t m_min_width = -1;
    int32_t m_min_height = -1;
    int32_t m_max_width = 32767;
    int32_t m_max_height = 32767;
    int32_t m_mode = gui_window_mode_free;
    int32_t m_monitor = 0;
    gui_os_window m_os_window = nullptr; // owned (destroyed with the record); only in modes 4 and 5
    int32_t m_saved_left = 10;
    int32_t m_saved_bottom = 10;

private:
    gui_floating_window_mgr* m_manager = nullptr; // not owned
    gui_desktop_widget* m_desktop = nullptr; // not owned; null once the window is being removed
    gui_widget_controller* m_content = nullptr; // not owned
    gui_floating_window_frame* m_frame = nullptr; // the root widget
    // Cleared by the destructor: the OS window's close callback checks it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// ---- The frame widget ----

class gui_floating_window_frame final : public gui_widget, public gui_window_buttons_host {
public:
    // Flags 0x48 (0x40 for kind 0); one gui_decorator_window_buttons.
    explicit gui_floating_window_frame(gui_floating_window_controller* record);

    // Regions: -1 content, -2 whole frame, 0 close box, 1 pop-out box, 2-9 edges and corners (left, top-left, top,
    // top-right, right, bottom-right, bottom, bottom-left), 10 title bar. False when the region does not exist.
    bool region_rect(int32_t region, const gui_rect& window, gui_rect& out) const;
    // The first region 0-10 containing the point (edges included), else -1 inside the window rectangle (shrunk by
    // 4 for kinds 1 and 2), else -3.
    int32_t hit_test(float x, float y) const;

    gui_mouse_response get_help_text(float x, float y, std::string& out) override;
    std::string get_text() const override;
    int32_t collect_widgets_at(float x, float y, int32_t button, int32_t click_count, std::vector<gui_widget*>& out) override;
    gui_widget* widget_at(float x, float y, int32_t& cursor) override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    gui_mouse_response mouse_wheel(float x, float y, float steps) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    void layout() override;

    // gui_window_buttons_host: the title, the close box and the pop-out box.
    void draw_title_and_boxes(OGL_draw_context& context, const gui_rect& bounds, float alpha) override;

    gui_floating_window_controller* record() const { return m_record; }
    int32_t pressed_region() const { return m_pressed_region; }

private:
    gui_floating_window_controller* m_record = nullptr; // not owned
    int32_t m_pressed_region = -3;
    bool m_still_over = false;
    float m_press_x = 0.0f;
    float m_press_y = 0.0f;
};

// ---- The desktop ----

class gui_desktop_widget final : public gui_widget, public UTL_notifiable {
public:
    // Flags 0x400. Previous bounds (0, 0, -1, -1).
    explicit gui_desktop_widget(gui_floating_window_mgr* manager);
    // Dismantles every remaining window as remove_window does, closing no content controller.
    ~gui_desktop_widget() override;

    void notify(int32_t a, int32_t b, void* p) override;
    bool prepare_child_draw(int32_t index, gui_widget* child, const gui_rect& rect) override;
    void layout() override;

    // In front: first of its layer; behind: last of its layer.
    void insert_window(gui_floating_window_controller* record, bool in_front);
    gui_floating_window_controller* unlink_window(gui_widget_controller* content);
    void hide_window(gui_widget_controller* content);
    std::vector<gui_floating_window_controller*> windows_of_layer(int32_t layer) const;
    bool window_takes_clicks(gui_widget_controller* content) const;
    // Barrier, children in list order, focus.
    void restack();

    // Front first.
    const std::list<gui_floating_window_controller*>& windows() const { return m_windows; }
    gui_barrier_widget* barrier() const { return m_barrier; }

private:
    friend class gui_floating_window_mgr;
    gui_floating_window_mgr* m_manager = nullptr;
    gui_rect m_previous_bounds { 0, 0, -1, -1 };
    std::vector<gui_rect> m_os_window_rects;
    std::list<gui_floating_window_controller*> m_windows;
    gui_barrier_widget* m_barrier = nullptr; // a child while it exists
};

// ---- The manager ----

class gui_floating_window_mgr final : public gui_widget_controller {
public:
    // "Floating window mgr"; its root widget is a new desktop.
    gui_floating_window_mgr();
    ~gui_floating_window_mgr() override;

    void remove_child_controller(gui_widget_controller* child) override;

    gui_floating_window_controller* find_window(gui_widget_controller* content) const;
    void add_window(gui_widget_controller* content, int32_t layer, int32_t kind, bool show);
    void remove_window(gui_widget_controller* content, int32_t close_controller);
    void show_window(gui_widget_controller* content, bool visible);
    bool has_window(gui_widget_controller* content) const;
    bool is_window_visible(gui_widget_controller* content) const;
    bool is_window_popped_out(gui_widget_controller* content) const;
    void set_window_rect(gui_widget_controller* content, const gui_rect& rect);
    // All zeros without a window.
    void get_window_rect(gui_widget_controller* content, gui_rect& out) const;
    void set_window_positioning_mode(gui_widget_controller* content, int32_t mode, int32_t monitor_index);
    void set_window_style(gui_widget_controller* content, int32_t bits);
    void set_window_title(gui_widget_controller* content, const std::string& title);
    void set_window_min_size(gui_widget_controller* content, int32_t width, int32_t height);
    void set_window_max_size(gui_widget_controller* content, int32_t width, int32_t height);
    void bring_to_front(gui_widget_controller* content);
    void keep_window_on_screen(gui_widget_controller* content);
    // The next click on the desktop picks the frontmost visible window under it (help tips skipped); the callback
    // gets its content controller, or null.
    void select_window_by_mouse(std::function<void(gui_widget_controller*)> callback);

    gui_desktop_widget* desktop() const { return m_desktop; }

private:
    gui_desktop_widget* m_desktop = nullptr; // the root widget
};

// The one manager (made on first use, never destroyed).
gui_floating_window_mgr* gui_get_floating_window_mgr();

// The OS windows through the installed record (defaults: one 1280 x 768 main window at the origin, nothing made).
int32_t gui_os_window_count();
bool gui_os_window_at(int32_t index, gui_rect& bounds, int32_t& usage);
gui_rect gui_os_main_window_bounds();
// The union of every OS window's bounds (wmgr_get_total_bounds): focus rings and focus targets stay inside it.
gui_rect gui_os_total_bounds();

// The widget of the live trees whose address is the number: the GUI root controller's tree, then the desktop and
// every floating window's frame and content, shown or hidden. Addresses are compared, never followed, so the number
// may come from anywhere (a command line, a widget freed meanwhile); the answer is the tree's own pointer or null.
gui_widget* gui_live_widget_at(uintptr_t address);
// Whether the widget is in one of those trees; a pointer to a widget destroyed meanwhile is safe to ask about.
bool gui_widget_is_live(const gui_widget* widget);

// A controller that covers the desktop and forwards the next click's position, once, then hides itself and
// removes its window after the frame (select_window_by_mouse's catcher).
class click_fwd_widget_controller final : public gui_widget_controller {
public:
    explicit click_fwd_widget_controller(std::function<void(float x, float y)> forward);
    void clicked(float x, float y);
    bool fired() const { return m_fired; }

private:
    std::function<void(float x, float y)> m_forward;
    bool m_fired = false;
};
