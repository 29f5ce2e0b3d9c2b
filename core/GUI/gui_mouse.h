#pragma once
// Mouse input. The shell turns window events into these calls; the toolkit decides which widget gets each one.
// Per button (0 left, 1 right; others are not the GUI's) it keeps the pressed widget (the one that captured the
// press), the hit list, the running gesture detectors and the drag in progress. Coordinates are window units with
// y upwards, as floats.
//
// Every entry answers 0 when the GUI took the event and 1 when the application may treat it as its own.
// Main thread only.

#include "core/GUI/gui_types.h"
#include "core/GUI/gui_widget.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class OGL_draw_context;

struct gui_mouse_event {
    float x = 0.0f;
    float y = 0.0f;
    int32_t button = 0;
    int32_t click_count = 1;
    // Seconds of the application clock.
    double time = 0.0;
};

int32_t gui_mouse_down(const gui_mouse_event& event, int32_t click_count);
// Motion with the button held: marks the button as moved this frame and routes the drag.
int32_t gui_mouse_drag(const gui_mouse_event& event);
// Hover: every widget under the point is told, deepest first (the overlay widget first of all).
void gui_mouse_move(float x, float y);
int32_t gui_mouse_up(const gui_mouse_event& event);
// Steps are wheel notches, positive up. The first subtree that takes it ends the walk.
int32_t gui_mouse_wheel(float x, float y, float steps);
// Once per frame before drawing: a held button that did not move gets a repeat drag (flag 0x10 widgets).
void gui_repeat_held_mouse_drag();
// 0 when a widget answered (the ids written); on 1 the caller's value is left as it was.
int32_t gui_get_cursor_at(float x, float y, int32_t& cursor);
int32_t gui_get_help_text_at(float x, float y, std::string& text);
// Removes every reference of the mouse state to the widget and its subtree; with cancel the pressed widget gets
// click_cancel and running detectors are cancelled. Widgets call it without cancel from their destructor.
void gui_forget_widget(gui_widget* widget, bool cancel);

// The pressed widget of the button, or null; whether the button is down.
gui_widget* gui_pressed_widget(int32_t button);
bool gui_mouse_button_down(int32_t button);
// Forgets the whole mouse state without calling out (pressed widgets, hit lists, drags, detectors, the
// double-click memory). gui_reset_for_tests calls it; nothing in the program does.
void gui_mouse_reset_for_tests();

// ---- Drag and drop inside the window ----

// The payload of a drag (table rows and the like). Owned by whoever started the drag; it must live until
// drag_finished.
class gui_drag_data {
public:
    virtual ~gui_drag_data() = default;
    // The target accepted the drop.
    virtual void drag_dropped() { }
    virtual void drag_cancelled() { }
    // Every frame while the drag runs.
    virtual void draw_drag_image(OGL_draw_context& context, float x, float y, bool accepted)
    {
        (void)context;
        (void)x;
        (void)y;
        (void)accepted;
    }
    // The last call of every drag.
    virtual void drag_finished() { }
};

// A widget starts a drag from its mouse handler.
void gui_begin_drag(gui_drag_data* data, int32_t button);
// Drag data about to be destroyed: a drag that carries it ends at once, its target told drag_leave (the data
// hears nothing more).
void gui_forget_drag_data(gui_drag_data* data);
bool gui_drag_in_progress(int32_t button);
// The frame's drawing, after the overlay widget: for button 0 then 1, a running drag's data draws its image at
// the drag position, told whether the widget under the mouse accepts it.
void gui_draw_drag_images(OGL_draw_context& context);

// ---- Gesture detectors ----

// A detector attached to a widget (its gestures() list). States: 0 idle, 1 possible, 2 waiting, 3 began, 4 changed,
// 5 recognised (ended), 6 cancelled, 7 failed; only the listed transitions are allowed. No widget of this program
// attaches one: the protocol is the contract for widgets that do.
class gui_gesture_delegate {
public:
    virtual ~gui_gesture_delegate() = default;
    virtual bool may_begin(class gui_gesture* detector) { (void)detector; return true; }
    virtual bool should_receive(class gui_gesture* detector, const gui_mouse_event& event)
    {
        (void)detector;
        (void)event;
        return true;
    }
    virtual bool may_run_with(class gui_gesture* detector, class gui_gesture* other)
    {
        (void)detector;
        (void)other;
        return false;
    }
};

class gui_gesture {
public:
    gui_gesture(gui_widget* target, int32_t gesture_id, bool discrete);
    gui_gesture(const gui_gesture&) = delete;
    gui_gesture& operator=(const gui_gesture&) = delete;
    virtual ~gui_gesture();
    virtual void press(const gui_mouse_event& event) { (void)event; }
    virtual void motion(const gui_mouse_event& event) { (void)event; }
    virtual void release(const gui_mouse_event& event) { (void)event; }
    virtual void cancel(const gui_mouse_event& event) { (void)event; }
    virtual bool accepts(bool is_press, const gui_mouse_event& event)
    {
        (void)is_press;
        (void)event;
        return true;
    }
    virtual void reset() { }

    // Asks for a state; refused requests leave the state unchanged. 2 -> 3 and 2 -> 5 are tested first (the hit
    // list's accepts_gesture, the delegate, the other running detectors) and become 7 when a test fails.
    bool request_state(int32_t state);
    // Waits for the other detector to fail before its queued events are delivered.
    void wait_for(gui_gesture* other) { m_waits_for.insert(other); }

    int32_t state() const { return m_state; }
    int32_t gesture_id() const { return m_gesture_id; }
    gui_widget* target() const { return m_target; }
    bool is_discrete() const { return m_discrete; }
    void set_delegate(gui_gesture_delegate* delegate) { m_delegate = delegate; }
    gui_gesture_delegate* delegate() const { return m_delegate; }

protected:
    // Queues (or, with nothing to wait for, delivers) an event of a kind to the widget's handle_gesture.
    void send_event(int32_t kind, const gui_mouse_event& event);

private:
    friend struct gui_gesture_registry;
    struct queued_event {
        int32_t kind = 0;
        gui_mouse_event event;
    };
    // The hit-list, delegate and compatibility tests of 2 -> 3 and 2 -> 5.
    bool may_begin();

    gui_widget* m_target = nullptr; // not owned; null once the widget is gone
    int32_t m_gesture_id = 0;
    int32_t m_state = 0;
    bool m_discrete = false;
    std::set<gui_gesture*> m_waits_for;
    std::vector<queued_event> m_queue;
    gui_gesture_delegate* m_delegate = nullptr; // not owned
    // The event the routing last handed the detector; state changes are reported with it.
    gui_mouse_event m_last_event;
};

// Tells a swipe from a drag inside buttons and sliders: decided after 15 units within 0.1 s or 5 units after it;
// the angle in degrees, 0 up, 90 right, in 0 to 360.
class gui_swipe_drag_gesture_detector {
public:
    void begin(float x, float y);
    void update(float x, float y);
    void clear() { m_decided = false; }
    void cancel() { m_decided = false; }
    bool decided() const { return m_decided; }
    float angle() const { return m_angle; }

private:
    float m_start_x = 0.0f;
    float m_start_y = 0.0f;
    float m_current_x = 0.0f;
    float m_current_y = 0.0f;
    float m_start_time = 0.0f;
    float m_angle = 0.0f;
    bool m_decided = false;
};

// ---- Mouse catchers ----

class gui_mouse_catcher_provider {
public:
    virtual ~gui_mouse_catcher_provider() = default;
    virtual gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) = 0;
    virtual gui_mouse_response mouse_drag(float x, float y, int32_t button) = 0;
    virtual void click_up(float x, float y, int32_t button) = 0;
    virtual void click_cancel(int32_t button) = 0;
    virtual gui_mouse_response mouse_wheel(float x, float y, float steps);
    virtual gui_mouse_response get_cursor(float x, float y, int32_t& cursor);
    virtual bool accepts_gesture(gui_gesture* detector);
};

// Swallows all mouse input over its area and refuses gestures.
class gui_mouse_catcher_provider_perpetual_denier final : public gui_mouse_catcher_provider {
public:
    gui_mouse_response mouse_down(float, float, int32_t, int32_t) override { return gui_mouse_response::yes(); }
    gui_mouse_response mouse_drag(float, float, int32_t) override { return gui_mouse_response::yes(); }
    void click_up(float, float, int32_t) override { }
    void click_cancel(int32_t) override { }
    gui_mouse_response mouse_wheel(float, float, float) override { return gui_mouse_response::yes(); }
    gui_mouse_response get_cursor(float, float, int32_t&) override { return gui_mouse_response::yes(); }
    bool accepts_gesture(gui_gesture*) override { return false; }
};

// One child with its whole bounds; the mouse goes to the provider (none: not handled, gestures accepted).
class gui_mouse_catcher : public gui_widget {
public:
    gui_mouse_catcher(gui_widget* parent, gui_mouse_catcher_provider* provider);
    std::string describe_widget() const override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    gui_mouse_response mouse_wheel(float x, float y, float steps) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    bool accepts_gesture(gui_gesture* detector) override;
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

private:
    gui_mouse_catcher_provider* m_provider = nullptr; // not owned
};

// ---- Cursors ----

// Ids 0 to 27 with their names and hot spots; 28 and above are "mc_default".
enum gui_cursor_id : int32_t {
    gui_cursor_default = 0,
    gui_cursor_hidden = 2,
    gui_cursor_handle = 19,
    gui_cursor_splitter_h = 23,
    gui_cursor_splitter_v = 24,
    gui_cursor_text = 25,
    gui_cursor_count = 28,
};
const char* gui_cursor_name(int32_t id);
// 0, 0 for ids the table does not list.
void gui_cursor_hotspot(int32_t id, int32_t& x, int32_t& y);
