// Mouse routing: presses, drags, releases, hover, wheel, cursors and tooltips, drag and drop, and the
// pressed-widget registry that tells controllers when their widgets are pressed and released.
//
// Every walk here calls out into widgets, and a handler may delete or move any widget (itself included). So the
// walks go over copies held in a widget guard: gui_forget_widget, which every widget's destructor calls, clears
// a dying widget out of every guard, and each entry is checked again before it is called.

#include "core/GUI/gui_mouse.h"

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse_private.h"
#include "core/GUI/gui_widget_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// What is kept for one button. The press point and time outlive the release, because
// gui_mouse_down compares the next press with them to find a double click. The drag point is the
// last routed position, which the held-button repeat and the drag image use again.
struct mouse_button_state {
    bool down = false;
    gui_widget* pressed = nullptr; // not owned
    float press_x = 0.0f;
    float press_y = 0.0f;
    // No press yet: never a double click.
    float press_time = -std::numeric_limits<float>::infinity();
    float drag_x = 0.0f;
    float drag_y = 0.0f;
    // Set by gui_mouse_drag and cleared at the end of gui_repeat_held_mouse_drag, so a real
    // movement between two repeat passes keeps the next pass from repeating the drag.
    int32_t moved = 0;
    std::vector<gui_widget*> hits;
    std::vector<gui_gesture*> running;
    gui_drag_data* drag = nullptr; // not owned
    gui_widget* drag_target = nullptr; // not owned
    // The current target's last answer to drag_enter or drag_over. With 0 gui_mouse_up cancels the
    // drag instead of dropping, so it returns to 0 whenever the target changes.
    int32_t drag_accepts = 0;
    // Counts gui_begin_drag calls, so a press can tell that one of its handlers started a drag.
    uint32_t drag_starts = 0;
};

struct mouse_mouse_state {
    mouse_button_state buttons[2];
    // Widgets made pressed whose controllers have not been told of the release yet.
    std::vector<gui_widget*> pressed_registry;
};

mouse_mouse_state g_mouse;

// A list of widgets that gui_forget_widget keeps honest: a widget that goes away becomes null here.
class mouse_widget_guard {
public:
    explicit mouse_widget_guard(std::vector<gui_widget*> widgets)
        : items(std::move(widgets))
    {
        all().push_back(this);
    }
    // all() holds the address of this object, and the destructor removes exactly that address, so
    // a guard has to stay where it was built.
    mouse_widget_guard(const mouse_widget_guard&) = delete;
    mouse_widget_guard& operator=(const mouse_widget_guard&) = delete;
    ~mouse_widget_guard()
    {
        auto& list = all();
        list.erase(std::find(list.begin(), list.end(), this));
    }
    static std::vector<mouse_widget_guard*>& all()
    {
        static std::vector<mouse_widget_guard*> guards;
        return guards;
    }
    static void forget(gui_widget* widget)
    {
        // Entries become null instead of being erased, so the indexes and references of a walk in
        // progress stay valid.
        for (mouse_widget_guard* guard : all())
            std::replace(guard->items.begin(), guard->items.end(), widget, static_cast<gui_widget*>(nullptr));
    }

    std::vector<gui_widget*> items;
};

bool mouse_valid_button(int32_t button) { return button == 0 || button == 1; }

gui_widget* mouse_root_widget()
{
    gui_widget_controller* controller = gui_get_root_controller();
    return controller ? controller->root_widget() : nullptr;
}

bool mouse_in_tree(const gui_widget* widget, const gui_widget* root)
{
    return widget && root && widget->is_within(root);
}

template <typename T> void mouse_erase_value(std::vector<T*>& list, const T* value)
{
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

template <typename T> bool mouse_contains(const std::vector<T*>& list, const T* value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// States 3 to 5 count as having the mouse: mouse_route_to_detectors reports the event as taken,
// and a change into this range cancels the pressed widgets.
bool mouse_is_running_state(int32_t state) { return state >= 3 && state <= 5; }

// The widget joins the registry, becomes the button's pressed widget and its controller is told.
void mouse_make_pressed(int32_t button, gui_widget* widget)
{
    // One entry per widget, even when both buttons press it. Button 0 and then button 1 on the
    // same widget gives two widget_pressed calls, but one widget_released, after the second button
    // lets go.
    if (!mouse_contains(g_mouse.pressed_registry, widget))
        g_mouse.pressed_registry.push_back(widget);
    g_mouse.buttons[button].pressed = widget;
    if (gui_widget_controller* controller = widget->find_controller())
        controller->widget_pressed(widget->id());
}

bool mouse_is_running_detector_target(const gui_widget* widget)
{
    for (const mouse_button_state& state : g_mouse.buttons)
        for (const gui_gesture* detector : state.running)
            if (detector->target() == widget)
                return true;
    return false;
}

// Registry widgets pressed on neither button and not the target of a running detector are released.
void mouse_release_notification()
{
    // A copy, because widget_released may run code that changes the registry; the test at the top
    // of the loop skips widgets that left it meanwhile.
    const std::vector<gui_widget*> registry = g_mouse.pressed_registry;
    for (gui_widget* widget : registry) {
        if (!mouse_contains(g_mouse.pressed_registry, widget))
            continue;
        if (widget == g_mouse.buttons[0].pressed || widget == g_mouse.buttons[1].pressed
            || mouse_is_running_detector_target(widget))
            continue;
        // Erased before the controller is told, so a notification started from inside
        // widget_released does not report the same widget twice.
        mouse_erase_value(g_mouse.pressed_registry, widget);
        if (gui_widget_controller* controller = widget->find_controller())
            controller->widget_released(widget->id());
    }
}

// A detector took the mouse: the pressed widgets of the buttons it runs on lose their press.
void mouse_cancel_pressed_for(const gui_gesture* detector)
{
    for (int32_t button = 0; button < 2; ++button) {
        mouse_button_state& state = g_mouse.buttons[button];
        if (!mouse_contains(state.running, detector) || !state.pressed)
            continue;
        // The press is cleared before click_cancel, so the handler already sees no pressed widget
        // and a nested event cannot cancel it again.
        gui_widget* pressed = state.pressed;
        state.pressed = nullptr;
        pressed->click_cancel(button);
    }
}

enum class mouse_detector_call { press, motion, release };

// Offers an event to the button's running detectors (a copy; detectors gone meanwhile are skipped). Answers
// whether a detector is running (has the mouse) afterwards.
bool mouse_route_to_detectors(int32_t button, const gui_mouse_event& event, mouse_detector_call call)
{
    const std::vector<gui_gesture*> running = g_mouse.buttons[button].running;
    bool taken = false;
    for (gui_gesture* detector : running) {
        if (!mouse_contains(g_mouse.buttons[button].running, detector))
            continue;
        const int32_t state = detector->state();
        // A press is offered to states 1 to 4, a motion or release to states 2 to 4. A detector
        // outside the range, or one that refuses the event, leaves the running list: one still in
        // state 1 after the press is dropped at the first motion.
        const int32_t lowest = call == mouse_detector_call::press ? 1 : 2;
        if (state < lowest || state > 4 || !detector->accepts(call == mouse_detector_call::press, event)) {
            mouse_erase_value(g_mouse.buttons[button].running, detector);
            continue;
        }
        gui_gesture_registry::set_last_event(*detector, event);
        switch (call) {
        case mouse_detector_call::press:
            detector->press(event);
            break;
        case mouse_detector_call::motion:
            detector->motion(event);
            break;
        case mouse_detector_call::release:
            detector->release(event);
            break;
        }
        // The detector may have been deleted by its own handler, so its state must not be read
        // before this check.
        if (!gui_gesture_registry::is_live(detector))
            continue;
        if (mouse_is_running_state(detector->state())) {
            // Pressed widgets are cancelled on the change into the running range; a detector that
            // was already running had its turn at this earlier.
            if (!mouse_is_running_state(state))
                mouse_cancel_pressed_for(detector);
            taken = true;
        }
    }
    return taken;
}

// The press passes up to the first ancestor (of the snapshot, those still alive) with flag 0x4 that takes a
// mouse_down at the current point.
void mouse_hand_over(int32_t button, mouse_widget_guard& ancestors, float x, float y)
{
    // Press point and time start again here, so the move-off distance in mouse_route_drag is
    // measured for the new widget from the hand-over point, not from the original press.
    mouse_button_state& state = g_mouse.buttons[button];
    state.press_x = x;
    state.press_y = y;
    state.press_time = static_cast<float>(gui_now());
    state.pressed = nullptr;
    // A reference into the guard, not a copy of the pointer: if mouse_down deletes the ancestor,
    // the entry reads null afterwards and a dead widget is not made pressed.
    for (gui_widget*& ancestor : ancestors.items) {
        if (!ancestor || (ancestor->flags() & gui_flag_takes_over_press) == 0)
            continue;
        // The click count is 1 whatever the original press had, so a handed-over press does not
        // arrive as a double click.
        const gui_mouse_response response = ancestor->mouse_down(x, y, button, 1);
        if (response.is_handled() && ancestor) {
            mouse_make_pressed(button, ancestor);
            return;
        }
    }
}

std::vector<gui_widget*> mouse_ancestors_of(const gui_widget* widget)
{
    // Nearest parent first, the widget itself left out; mouse_hand_over asks them in this order.
    std::vector<gui_widget*> out;
    for (gui_widget* up = widget->parent(); up; up = up->parent())
        out.push_back(up);
    return out;
}

// Routes a real or repeated drag: first the drag-and-drop target, then the detectors, then the
// pressed widget. Answers 0 when a drag and drop was under way at the start or a widget was still
// pressed after the detectors, else 1.
int32_t mouse_route_drag(int32_t button, float x, float y, bool repeat)
{
    if (!mouse_valid_button(button) || !gui_get_root_controller())
        return 1;
    mouse_button_state& state = g_mouse.buttons[button];
    state.drag_x = x;
    state.drag_y = y;
    const gui_mouse_event event { x, y, button, 1, gui_now() };

    const bool dragging = state.drag != nullptr;
    if (dragging) {
        gui_widget* root = mouse_root_widget();
        mouse_widget_guard target { { root ? root->widget_under_point(x, y, root->bounds()) : nullptr } };
        gui_drag_data* data = state.drag;
        if (target.items[0] != state.drag_target) {
            gui_widget* previous = state.drag_target;
            // The new target is stored before drag_leave and drag_enter run. Those handlers may
            // end the drag, start another or delete a widget, so the stored drag and target are
            // compared again before each further step.
            state.drag_target = target.items[0];
            state.drag_accepts = 0;
            if (previous)
                previous->drag_leave(data);
            if (target.items[0] && state.drag == data && state.drag_target == target.items[0]) {
                const int32_t accepts = target.items[0]->drag_enter(x, y, data);
                // The answer counts only if this drag still hovers this target; otherwise it would
                // overwrite the state of a newer drag.
                if (state.drag == data && state.drag_target == target.items[0])
                    state.drag_accepts = accepts;
            }
        } else if (target.items[0]) {
            const int32_t accepts = target.items[0]->drag_over(x, y, data);
            if (state.drag == data && state.drag_target == target.items[0])
                state.drag_accepts = accepts;
        }
    }

    // The result is not needed: a detector that takes the mouse clears state.pressed through
    // mouse_cancel_pressed_for, and the code below then finds no pressed widget.
    mouse_route_to_detectors(button, event, mouse_detector_call::motion);

    if (state.pressed) {
        if (gui_widget* root = mouse_root_widget())
            root->layout_tree();
    }
    // Read after the layout, which may have removed the pressed widget.
    gui_widget* pressed = state.pressed;
    if (!pressed)
        return dragging ? 0 : 1;

    gui_widget* root = mouse_root_widget();
    // Taken before any handler runs, since the pressed widget may delete or detach itself and its
    // parent chain could then no longer be followed.
    mouse_widget_guard ancestors { mouse_ancestors_of(pressed) };
    const int32_t flags = pressed->flags();
    const bool left_tree = pressed != root && !mouse_in_tree(pressed, root);
    // More than 5 units from the press point on a flagged axis loses the press: pressed at x 100,
    // a drag to 105 keeps it and one to 106 cancels it.
    const bool moved_off = ((flags & gui_flag_cancel_on_drag_x) != 0 && std::fabs(x - state.press_x) > 5.0f)
        || ((flags & gui_flag_cancel_on_drag_y) != 0 && std::fabs(y - state.press_y) > 5.0f);
    if (left_tree || moved_off) {
        state.pressed = nullptr;
        pressed->click_cancel(button);
    } else {
        // Starts as handled, so a repeat for a widget without the repeat flag ends below with the
        // press kept and no call made.
        gui_mouse_response response = gui_mouse_response::yes();
        if (!repeat || (flags & gui_flag_drag_repeat) != 0)
            response = pressed->mouse_drag(x, y, button);
        if (response.is_handled())
            return 0;
        // Refused: the press goes up, unless the handler already moved it somewhere else.
        if (state.pressed != pressed && state.pressed != nullptr)
            return 0;
    }
    // Reached after a cancel or a refusal. A widget that merely refused the drag gets no
    // click_cancel; its controller hears of the release at a later mouse_release_notification.
    mouse_hand_over(button, ancestors, x, y);
    return 0;
}

// The clipped walk of the hover, the wheel and the tooltip: a widget hidden or whose clipped bounds miss the
// point is skipped with its subtree. The visitor answers true to end the walk.
template <typename Visit>
bool mouse_clipped_walk(mouse_widget_guard& level, size_t index, const gui_rect& clip, float x, float y,
    bool stop_at_first, const Visit& visit)
{
    gui_widget* widget = level.items[index];
    if (!widget || widget->alpha() <= 0.0f)
        return false;
    // Clips add up on the way down: a child spanning 80 to 150 in a parent spanning 0 to 100 is
    // hit at 90 but not at 120, although 120 lies inside its own bounds.
    const gui_rect clipped = clip.intersect(widget->bounds());
    if (!clipped.contains(x, y))
        return false;
    mouse_widget_guard children { widget->children() };
    // Children come before their parent, so with stop_at_first the deepest widgets get the first
    // chance to end the walk.
    for (size_t child = 0; child < children.items.size(); ++child) {
        if (mouse_clipped_walk(children, child, clipped, x, y, stop_at_first, visit) && stop_at_first)
            return true;
    }
    // A child's visit may have deleted this widget; its guard entry is then null and it is not
    // visited.
    if (!level.items[index])
        return false;
    return visit(level.items[index]);
}

// Takes one widget out of both buttons' state. With cancel, its detectors and its press are told
// that they end; without it they are dropped silently. A drag hovering the widget calls drag_leave
// either way.
void mouse_forget_one(gui_widget* widget, bool cancel)
{
    for (int32_t button = 0; button < 2; ++button) {
        mouse_button_state& state = g_mouse.buttons[button];
        if (cancel) {
            const std::vector<gui_gesture*> running = state.running;
            for (gui_gesture* detector : running) {
                if (!mouse_contains(state.running, detector) || detector->target() != widget)
                    continue;
                const int32_t detector_state = detector->state();
                // No pointer event lies behind this cancel, so the detectors get one made here, at
                // -1, -1.
                const gui_mouse_event event { -1.0f, -1.0f, button, 1, gui_now() };
                if (detector_state >= 2 && detector_state <= 4 && detector->accepts(false, event))
                    gui_gesture_registry::cancel(*detector, event);
                if (gui_gesture_registry::is_live(detector) && detector->state() >= 5
                    && !gui_gesture_registry::has_queue(*detector))
                    gui_gesture_registry::reset(*detector);
            }
        }
        // Also catches the detectors that refused the cancel event or were in no state to receive
        // it.
        state.running.erase(std::remove_if(state.running.begin(), state.running.end(),
                                [widget](const gui_gesture* detector) { return detector->target() == widget; }),
            state.running.end());
        if (state.pressed == widget) {
            state.pressed = nullptr;
            if (cancel)
                widget->click_cancel(button);
        }
        if (state.drag_target == widget) {
            state.drag_target = nullptr;
            state.drag_accepts = 0;
            if (state.drag)
                widget->drag_leave(state.drag);
        }
        mouse_erase_value(state.hits, widget);
    }
    // Comes after the callbacks above, so that walks already in progress further up the call stack
    // skip this widget from now on.
    mouse_widget_guard::forget(widget);
    if (!cancel)
        gui_gesture_registry::widget_gone(widget);
}

void mouse_forget_subtree(gui_widget* widget, bool cancel)
{
    mouse_forget_one(widget, cancel);
    // Children are copied after the parent was handled, since its click_cancel may have changed
    // them; the guard then covers what each child's cancel deletes.
    mouse_widget_guard children { widget->children() };
    for (gui_widget* child : children.items)
        if (child)
            mouse_forget_subtree(child, cancel);
}

} // namespace

// ---- Entries of the shell ----

int32_t gui_mouse_down(const gui_mouse_event& event, int32_t click_count)
{
    // Offers a press to the overlay, then to the gesture detectors under the point, then to the
    // widgets there. Whoever takes it keeps the later ones from hearing of it. Answers 0 when it
    // was taken, 1 when not.
    const int32_t button = event.button;
    if (!mouse_valid_button(button) || !gui_get_root_controller())
        return 1;
    mouse_button_state& state = g_mouse.buttons[button];
    state.pressed = nullptr;
    state.hits.clear();
    state.down = true;
    // Compared again after each mouse_down. A counter also shows a drag that was started and
    // already ended inside the handler, which looking at state.drag would miss.
    const uint32_t drag_starts = state.drag_starts;
    const float x = event.x;
    const float y = event.y;

    int32_t n = click_count;
    const double since = event.time - static_cast<double>(state.press_time);
    // The difference is cut to whole units before the test: from x 10 to 12.9 gives 2 and may be a
    // double click, to 13 gives 3 and is not. The count rises by one and is not carried on, so a
    // third quick press with click_count 1 again arrives as 2.
    if (std::abs(std::trunc(x - state.press_x)) < 3.0f && std::abs(std::trunc(y - state.press_y)) < 3.0f
        && since < static_cast<double>(gui_double_click_seconds()))
        ++n;

    bool taken = false;
    bool overlay_took = false;
    if (gui_widget* overlay = gui_overlay_widget()) {
        mouse_widget_guard guard { { overlay } };
        if (overlay->mouse_down(x, y, button, n).is_handled()) {
            overlay_took = true;
            taken = true;
            // An overlay that deleted itself, or whose handler started a drag, has taken the press
            // but does not become the pressed widget.
            if (guard.items[0] && state.drag_starts == drag_starts)
                mouse_make_pressed(button, overlay);
        }
    }

    bool gesture_took = false;
    if (!overlay_took) {
        gui_widget* root = mouse_root_widget();
        if (root) {
            root->layout_tree();
            // The layout may have changed the root controller, so the root is asked for again.
            root = mouse_root_widget();
        }
        if (root)
            root->collect_widgets_at(x, y, button, n, state.hits);

        // Gestures: the detectors of the hit list join the running list (each widget's from the last to the
        // first), idle ones become possible, then each is offered the press.
        {
            mouse_widget_guard hits { state.hits };
            for (gui_widget* widget : hits.items) {
                if (!widget)
                    continue;
                const std::vector<gui_gesture*> detectors = widget->gestures();
                for (auto it = detectors.rbegin(); it != detectors.rend(); ++it) {
                    gui_gesture* detector = *it;
                    // A handler of an earlier detector may have deleted this one, and a detector
                    // already on the list must not join twice.
                    if (!gui_gesture_registry::is_live(detector) || mouse_contains(state.running, detector))
                        continue;
                    if (detector->delegate() && !detector->delegate()->should_receive(detector, event))
                        continue;
                    // Checked a second time because should_receive is outside code that may delete
                    // the detector.
                    if (gui_gesture_registry::is_live(detector))
                        state.running.push_back(detector);
                }
            }
        }
        // Must come before the routing below: a press is offered from state 1 up, so a detector
        // left in state 0 would be dropped from the running list at once.
        const std::vector<gui_gesture*> joined = state.running;
        for (gui_gesture* detector : joined)
            if (gui_gesture_registry::is_live(detector) && detector->state() == 0)
                detector->request_state(1);
        gesture_took = mouse_route_to_detectors(button, event, mouse_detector_call::press);

        if (!gesture_took) {
            mouse_widget_guard hits { state.hits };
            for (gui_widget*& widget : hits.items) {
                if (!widget)
                    continue;
                gui_widget* current_root = mouse_root_widget();
                // An earlier widget's mouse_down may have detached this one or changed the root,
                // which is why the root is read anew for each widget.
                if (!mouse_in_tree(widget, current_root))
                    continue;
                const gui_mouse_response response = widget->mouse_down(x, y, button, n);
                // A handler that started a drag ends the walk whatever it answered, and no widget
                // becomes pressed.
                if (state.drag_starts != drag_starts)
                    break;
                if (response.is_handled()) {
                    taken = true;
                    // A handler that deleted its own widget took the press; there is nothing left to capture it.
                    if (widget)
                        mouse_make_pressed(button, widget);
                    break;
                }
            }

            // The focus rule: a press elsewhere takes the focus from a target that gives it up on such clicks.
            gui_widget* pressed = state.pressed;
            gui_commander* target = gui_focus_target();
            if (pressed && target && target != pressed && target->resigns_focus_on_click_elsewhere()) {
                // One widget that keeps the focus, the pressed one or any of its ancestors, is
                // enough to leave the focus where it is.
                bool keeps = false;
                for (const gui_widget* up = pressed; up && !keeps; up = up->parent())
                    keeps = up->keeps_focus_on_click();
                if (!keeps)
                    gui_resign_focus(target);
            }
        }
    }

    // Stored last, because the double-click test above needed the point and time of the previous
    // press.
    state.press_x = x;
    state.press_y = y;
    state.drag_x = x;
    state.drag_y = y;
    state.press_time = static_cast<float>(event.time);

    // The press has become a drag and drop, so detectors, hits and pressed widget are let go while
    // the button stays down and later motions still reach the drag. The reset reads the running
    // list and so comes before the clear.
    if (state.drag_starts != drag_starts) {
        gui_mouse_reset_finished_detectors(button);
        state.running.clear();
        state.hits.clear();
        state.pressed = nullptr;
        return 0;
    }
    return state.pressed || gesture_took || taken ? 0 : 1;
}

int32_t gui_mouse_drag(const gui_mouse_event& event)
{
    if (!mouse_valid_button(event.button) || !gui_get_root_controller())
        return 1;
    // Set before routing, whatever comes of the event.
    g_mouse.buttons[event.button].moved = 1;
    return mouse_route_drag(event.button, event.x, event.y, false);
}

// Sends a held button's last point again when no drag event came since the previous call. With one
// movement between the first and second call, the second stays silent and the third repeats.
void gui_repeat_held_mouse_drag()
{
    for (int32_t button = 0; button < 2; ++button) {
        const mouse_button_state& state = g_mouse.buttons[button];
        if (state.down && state.moved == 0)
            mouse_route_drag(button, state.drag_x, state.drag_y, true);
    }
    g_mouse.buttons[0].moved = 0;
    g_mouse.buttons[1].moved = 0;
}

// Ends a drag and drop, then offers the release to the detectors, then finishes the pressed
// widget's click. Answers 0 when a drag ended or a pressed widget was released; a detector alone
// does not change the answer.
int32_t gui_mouse_up(const gui_mouse_event& event)
{
    const int32_t button = event.button;
    if (!mouse_valid_button(button) || !gui_get_root_controller())
        return 1;
    mouse_button_state& state = g_mouse.buttons[button];
    const float x = event.x;
    const float y = event.y;
    bool drag_ended = false;
    bool released = false;

    if (gui_drag_data* data = state.drag) {
        // The target is the one found by the last motion; it is not looked up again at the release
        // point. The button's drag state is cleared before the calls below, so their handlers see
        // no drag in progress.
        mouse_widget_guard target { { state.drag_target } };
        const int32_t accepts = state.drag_accepts;
        state.drag = nullptr;
        state.drag_target = nullptr;
        state.drag_accepts = 0;
        gui_widget* root = mouse_root_widget();
        if (!target.items[0]) {
            data->drag_cancelled();
        } else if (accepts != 0 && mouse_in_tree(target.items[0], root)) {
            (void)target.items[0]->drop(x, y, data);
            data->drag_dropped();
        } else {
            // The target refused or has left the tree. drag_cancelled may delete it, hence the
            // second look at the guard before drag_leave.
            data->drag_cancelled();
            if (target.items[0])
                target.items[0]->drag_leave(data);
        }
        data->drag_finished();
        drag_ended = true;
    }

    // Before the click, so that a detector which starts running on this release takes the press
    // away and no click_up follows.
    mouse_route_to_detectors(button, event, mouse_detector_call::release);

    if (state.pressed) {
        if (gui_widget* root = mouse_root_widget())
            root->layout_tree();
    }
    if (gui_widget* pressed = state.pressed) {
        // Cleared before the handler, which may delete its widget or start another press.
        state.pressed = nullptr;
        state.hits.clear();
        gui_widget* root = mouse_root_widget();
        if (mouse_in_tree(pressed, root))
            pressed->click_up(x, y, button);
        else
            pressed->click_cancel(button);
        released = true;
    }

    gui_mouse_reset_finished_detectors(button);
    // Emptied before the notification below, which holds back the release of widgets that are
    // still the target of a running detector.
    state.running.clear();
    state.down = false;
    mouse_release_notification();
    return drag_ended || released ? 0 : 1;
}

void gui_mouse_move(float x, float y)
{
    gui_widget* overlay = gui_overlay_widget();
    mouse_widget_guard overlay_guard { { overlay } };
    if (overlay)
        overlay->mouse_move(x, y);
    gui_widget* root = mouse_root_widget();
    if (!root)
        return;
    mouse_widget_guard top { { root } };
    mouse_clipped_walk(top, 0, root->bounds(), x, y, false, [&](gui_widget* widget) {
        // The overlay may also be part of the tree and has already heard the move. Comparing with
        // the guard instead of the raw pointer keeps a new widget at a deleted overlay's address
        // from being skipped.
        if (widget != overlay_guard.items[0])
            widget->mouse_move(x, y);
        return false;
    });
}

int32_t gui_mouse_wheel(float x, float y, float steps)
{
    gui_widget* root = mouse_root_widget();
    if (!root)
        return 1;
    mouse_widget_guard top { { root } };
    // The innermost widget that handles the wheel ends the walk, so its ancestors do not scroll as
    // well.
    const bool taken = mouse_clipped_walk(top, 0, root->bounds(), x, y, true,
        [&](gui_widget* widget) { return widget->mouse_wheel(x, y, steps).is_handled(); });
    return taken ? 0 : 1;
}

int32_t gui_get_cursor_at(float x, float y, int32_t& cursor)
{
    int32_t answer = cursor;
    if (gui_widget* overlay = gui_overlay_widget()) {
        if (overlay->widget_at(x, y, answer)) {
            cursor = answer;
            return 0;
        }
    }
    // Set back to the caller's value, so nothing the overlay wrote before declining reaches the
    // root's search. When neither answers, the caller's cursor stays unchanged.
    answer = cursor;
    if (gui_widget* root = mouse_root_widget()) {
        if (root->widget_at(x, y, answer)) {
            cursor = answer;
            return 0;
        }
    }
    return 1;
}

int32_t gui_get_help_text_at(float x, float y, std::string& text)
{
    gui_widget* root = mouse_root_widget();
    if (!root)
        return 1;
    std::string answer;
    mouse_widget_guard top { { root } };
    const bool found = mouse_clipped_walk(top, 0, root->bounds(), x, y, true, [&](gui_widget* widget) {
        // Each widget starts from the caller's text, so one that declines leaves no trace. A
        // widget that handles the call with an empty text still ends the walk, and the caller gets
        // that empty text.
        std::string candidate = text;
        if (!widget->get_help_text(x, y, candidate).is_handled())
            return false;
        answer = std::move(candidate);
        return true;
    });
    if (!found)
        return 1;
    text = std::move(answer);
    return 0;
}

void gui_forget_widget(gui_widget* widget, bool cancel)
{
    if (!widget)
        return;
    mouse_forget_subtree(widget, cancel);
    // The registry still holds the forgotten widgets. With their press and detectors gone, this
    // takes them out and tells their controllers, which needs the widgets to exist still.
    mouse_release_notification();
}

gui_widget* gui_pressed_widget(int32_t button)
{
    return mouse_valid_button(button) ? g_mouse.buttons[button].pressed : nullptr;
}

bool gui_mouse_button_down(int32_t button) { return mouse_valid_button(button) && g_mouse.buttons[button].down; }

void gui_mouse_reset_for_tests()
{
    // The guards are kept outside g_mouse and are not touched.
    g_mouse = mouse_mouse_state {};
    gui_gesture_registry::clear_for_tests();
}

// ---- Drag and drop ----

void gui_begin_drag(gui_drag_data* data, int32_t button)
{
    if (!mouse_valid_button(button) || !data)
        return;
    mouse_button_state& state = g_mouse.buttons[button];
    // Counted even when the same data is already being dragged, so gui_mouse_down notices the call
    // in that case too.
    ++state.drag_starts;
    if (state.drag == data)
        return;
    // A drag started over another one ends the old one first, so that its data hears its last call.
    if (gui_drag_data* old = state.drag) {
        mouse_widget_guard target { { state.drag_target } };
        // The old drag is detached before its callbacks run. They come in the order
        // drag_cancelled, drag_leave, drag_finished, the same as for a refused drop in
        // gui_mouse_up.
        state.drag = nullptr;
        state.drag_target = nullptr;
        state.drag_accepts = 0;
        old->drag_cancelled();
        if (target.items[0])
            target.items[0]->drag_leave(old);
        old->drag_finished();
    }
    state.drag = data;
    state.drag_target = nullptr;
    state.drag_accepts = 0;
}

// Drops the data from every button that drags it. The hovered target gets drag_leave, but the data
// itself gets no cancelled or finished call.
void gui_forget_drag_data(gui_drag_data* data)
{
    if (!data)
        return;
    for (mouse_button_state& state : g_mouse.buttons) {
        if (state.drag != data)
            continue;
        mouse_widget_guard target { { state.drag_target } };
        state.drag = nullptr;
        state.drag_target = nullptr;
        state.drag_accepts = 0;
        if (target.items[0])
            target.items[0]->drag_leave(data);
    }
}

bool gui_drag_in_progress(int32_t button) { return mouse_valid_button(button) && g_mouse.buttons[button].drag; }

void gui_draw_drag_images(OGL_draw_context& context)
{
    // Drawn at the last routed point, with the target's last answer telling the image whether a
    // drop would be accepted.
    for (const mouse_button_state& state : g_mouse.buttons)
        if (state.drag)
            state.drag->draw_drag_image(context, state.drag_x, state.drag_y, state.drag_accepts != 0);
}

// ---- Shared with the detectors ----

bool gui_mouse_detector_runs_on(const gui_gesture* detector, int32_t button)
{
    return mouse_valid_button(button) && mouse_contains(g_mouse.buttons[button].running, detector);
}

// The button must be 0 or 1; it is not checked here. The reference is to the live list, which
// presses, releases and forgotten widgets change, so copy it before calling handlers.
const std::vector<gui_widget*>& gui_mouse_hit_list(int32_t button) { return g_mouse.buttons[button].hits; }

const std::vector<gui_gesture*>& gui_mouse_running_detectors(int32_t button) { return g_mouse.buttons[button].running; }

void gui_mouse_remove_detector(gui_gesture* detector)
{
    for (mouse_button_state& state : g_mouse.buttons)
        mouse_erase_value(state.running, detector);
}

void gui_mouse_reset_finished_detectors(int32_t button)
{
    // A copy, because a reset may take detectors off the list or delete them. Those that have a
    // queue are left as they are.
    const std::vector<gui_gesture*> running = g_mouse.buttons[button].running;
    for (gui_gesture* detector : running)
        if (gui_gesture_registry::is_live(detector) && detector->state() >= 5
            && !gui_gesture_registry::has_queue(*detector))
            gui_gesture_registry::reset(*detector);
}
