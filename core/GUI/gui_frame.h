#pragma once
// The frame cycle. The toolkit has no thread and no event loop: whoever draws a frame calls gui_update_frame,
// gui_draw_frame and gui_post_frame in this order, once per frame (the installer's frame and the shell's modal
// frames). Between frames the window callbacks route mouse and key events in (gui_mouse.h, gui_commander.h).
// Around the passes run the timers, the deferred calls, the release of skin images a frame did not draw and the
// deletion of closed controllers. Main thread only.
//
// What the toolkit reads of the outside (the application clock, the frame interval, the pointer, the UI scale,
// the double-click time, the cursor and tooltip update, the graphics debug labels) comes through one record,
// gui_host_services; tests install their own with UTL_scoped_services.

#include "core/GUI/gui_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class OGL_draw_context;
class gui_widget;

struct gui_host_services {
    // The application clock in seconds (the frame timer's time): timers, double clicks, swipes, caret blink.
    std::function<double()> now {};
    // The duration of a frame in seconds.
    std::function<float()> frame_interval {};
    // The shell's last pointer position in GUI coordinates.
    std::function<void(float& x, float& y)> mouse_position {};
    // 1, 1.25, 1.5 or 2.
    std::function<float()> ui_scale {};
    std::function<float()> double_click_seconds {};
    // The application's cursor and tooltip update, run last in gui_post_frame; its answer is gui_post_frame's.
    std::function<uint8_t()> cursor_and_tooltip_update {};
    std::function<void(const char* name)> push_debug_label {};
    std::function<void()> pop_debug_label {};
    // The 2D draw context the GUI draws into; null: gui_draw_frame draws nothing.
    std::function<OGL_draw_context*()> draw_context {};
    // Binds the draw context to the calling thread and resets its state at the start of the GUI's drawing.
    std::function<void(OGL_draw_context&)> begin_draw {};
    // The bounds of the window under the rectangle's centre (GUI coordinates); open dropdown lists stay inside.
    std::function<gui_rect(const gui_rect& rect)> window_at_rect_centre {};
    // The system clipboard's text, for the text fields' cut, copy and paste: get answers false when it holds no
    // text; set puts the text on it. Empty members: no clipboard.
    std::function<bool(std::string& out)> get_clipboard_text {};
    std::function<void(const std::string& text)> set_clipboard_text {};
    // Whether Shift is held now (a click into a text field extends its selection while it is).
    std::function<bool()> shift_key_down {};
};

// The host's values with their defaults when a member is empty (clock 0, frame interval 1/60, pointer (0, 0),
// scale 1, double click 0.5 s).
double gui_now();
float gui_frame_interval();
void gui_mouse_position(float& x, float& y);
float gui_ui_scale();
float gui_double_click_seconds();
// The host's window under the rectangle's centre; without a host member, the root widget's bounds (the main
// window), or the rectangle itself when there is no root.
gui_rect gui_window_bounds_at(const gui_rect& rect);
// The clipboard through the host: false (out cleared) without a clipboard or without text on it.
bool gui_get_clipboard_text(std::string& out);
void gui_set_clipboard_text(const std::string& text);
// False without the host member.
bool gui_shift_key_down();

// ---- The three passes ----

// Timers (unless suspended), the frame counter, then the root controller's update_tree and the layout pass of
// its root widget into the window rectangle.
void gui_update_frame(const gui_rect& window);
// Draws the root widget's tree, the overlay widget and the drag images into the host's draw context; the caller
// has set a 2D projection covering the window. The last two arguments are not used.
void gui_draw_frame(const gui_rect& window, int32_t reserved_a = 0, int32_t reserved_b = 0);
// post_frame_tree, then (unless suspended) the deferred calls, the image release and the deletion of closed
// controllers; last the host's cursor and tooltip update, whose answer it returns.
uint8_t gui_post_frame();

// Draws one subtree: hidden widgets are skipped; decorators below, the widget, the children from the last to
// index 0, decorators above; the scissor follows flag 0x20 and is set back to the given one at the end.
void gui_draw_widget_tree(OGL_draw_context& context, gui_widget* widget, float parent_alpha, const gui_rect& clip,
    const gui_rect& scissor, bool recurse);

// The modal frames raise these around their whole frame: timers, deferred calls, image release and controller
// deletion wait while the count is not 0.
void gui_suspend_deferred();
void gui_resume_deferred();
int32_t gui_suspension_count();
// Set while a modal frame is drawn; timers do not fire while it is set.
void gui_set_modal_frame(bool modal);
bool gui_in_modal_frame();
// Runs the deferred list now, whatever the suspension count (the synchronous dialog loop after each modal frame).
void gui_run_deferred_calls();
// Incremented once per gui_update_frame; wraps at 256. The skin image cache stamps images with it.
uint8_t gui_frame_counter();

// ---- Deferred calls ----

// An action run once after the current event, in the post pass. Constructing one appends it to the deferred
// list, which owns it from then on.
class gui_defer {
public:
    gui_defer();
    gui_defer(const gui_defer&) = delete;
    gui_defer& operator=(const gui_defer&) = delete;
    virtual ~gui_defer() = default;
    virtual void call() = 0;
};

class gui_deferred_call final : public gui_defer {
public:
    explicit gui_deferred_call(std::function<void()> function) : m_function(std::move(function)) { }
    void call() override { m_function(); }

private:
    std::function<void()> m_function;
};

// Queues the function for the post pass of the next frame drawn.
void gui_defer_call(std::function<void()> function);

// ---- Timers ----

// A timer of the frame clock: fires at most once per update pass when its interval has passed, catching up one
// firing per frame after a stall. The destructor stops it.
class gui_timer {
public:
    explicit gui_timer(float interval_seconds);
    gui_timer(const gui_timer&) = delete;
    gui_timer& operator=(const gui_timer&) = delete;
    virtual ~gui_timer();
    virtual void fire() = 0;

    // Joins the active set with last time = now, unless active already.
    void start();
    void stop();
    bool is_active() const;
    float interval() const { return m_interval; }
    void set_interval(float seconds) { m_interval = seconds; }
    float last_time() const { return m_last; }

private:
    friend void gui_tick_timers();
    float m_interval = 0.0f;
    float m_last = 0.0f;
};

// A one-shot timer holding a function: after the function ran it stops and is deleted at the end of the tick.
class gui_scheduled_call final : public gui_timer {
public:
    gui_scheduled_call(std::function<void()> function, float delay_seconds);
    void fire() override;

private:
    std::function<void()> m_function;
};

// Creates and starts one; the toolkit deletes it after it fired. Stop it (not delete) to cancel: a stopped
// scheduled call that never fires lives until gui_cancel_scheduled_call.
gui_scheduled_call* gui_schedule_call(std::function<void()> function, float delay_seconds);
// Stops it and deletes it at the end of the next tick.
void gui_cancel_scheduled_call(gui_scheduled_call* call);

// Runs the timers once (the update pass does this; tests may too).
void gui_tick_timers();

// ---- The overlay widget ----

// One widget drawn above everything and offered the mouse first (dropdown lists, table pop-ups). Not owned.
void gui_set_overlay_widget(gui_widget* widget);
void gui_dismiss_overlay_widget();
gui_widget* gui_overlay_widget();

// ---- Tunables the toolkit registers ----

// "window_mgr/modal_opacity" (0.3), "menus/close_menu_delay_seconds" (0.5), "ui/button_drop_shadow/alpha" (0.3).
float gui_modal_opacity();
float gui_button_drop_shadow_alpha();

// ---- Image cache hook ----

// What the post pass calls to release the skin images a frame did not draw (the skin image cache installs it).
void gui_set_image_release_hook(std::function<void(uint8_t frame_counter)> hook);

// Forgets every global of the frame cycle, mouse and focus (root controller, overlay, lists, timers, pressed
// widgets, focus root). Tests call it between cases; nothing in the program does.
void gui_reset_for_tests();
