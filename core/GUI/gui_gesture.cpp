// Gesture detectors (the state machine and its queued events), the swipe/drag detector of buttons and sliders,
// the mouse catcher and the cursor table.

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_mouse_private.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Every detector alive, and the active ones (left state 0 and not reset since).
struct gesture_detector_lists {
    // Not owned: the constructor adds a detector and the destructor takes it out. Code that calls
    // out to widgets or delegates looks its pointer up here afterwards, since the callback can
    // delete the detector.
    std::vector<gui_gesture*> live;
    // A detector joins when it leaves state 0. Queued events are looked for only in this list, so
    // a detector missing from it gets no delayed delivery.
    std::vector<gui_gesture*> active;
};

gesture_detector_lists& gesture_detectors()
{
    static gesture_detector_lists lists;
    return lists;
}

// Compares addresses and never dereferences the value, so it may be asked about a detector that is
// already deleted.
template <typename T> bool gesture_contains(const std::vector<T*>& list, const T* value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

template <typename T> void gesture_erase_value(std::vector<T*>& list, const T* value)
{
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// The allowed transitions and whether each is reported to the widget as a gesture event.
struct gesture_transition {
    int32_t from;
    int32_t to;
    bool is_event;
};
// A pair that is not listed is refused. The kind of a reported event is the state entered, and the
// row 4 to 4 lets a running gesture report again and again. States 6 and 7 have no row leading
// out, so only a registry reset brings such a detector back to 0.
constexpr gesture_transition gesture_k_transitions[] = {
    { 0, 1, false },
    { 1, 2, false },
    { 2, 5, true },
    { 2, 7, false },
    { 5, 7, false },
    { 2, 3, true },
    { 3, 4, true },
    { 3, 6, true },
    { 3, 5, true },
    { 4, 4, true },
    { 4, 6, true },
    { 4, 5, true },
};

const gesture_transition* gesture_find_transition(int32_t from, int32_t to)
{
    for (const gesture_transition& entry : gesture_k_transitions)
        if (entry.from == from && entry.to == to)
            return &entry;
    return nullptr;
}

bool gesture_is_idle_or_failed(int32_t state) { return state == 0 || state == 7; }

} // namespace

// ---- The registry ----

bool gui_gesture_registry::is_live(const gui_gesture* detector)
{
    return detector && gesture_contains(gesture_detectors().live, detector);
}

// request_state sends the event stored here, so it has to be stored before the state change that
// should carry it.
void gui_gesture_registry::set_last_event(gui_gesture& detector, const gui_mouse_event& event)
{
    detector.m_last_event = event;
}

bool gui_gesture_registry::has_queue(const gui_gesture& detector) { return !detector.m_queue.empty(); }

// Events still queued are dropped undelivered. The detector's own reset() runs last and so finds
// state 0 and an empty queue.
void gui_gesture_registry::reset(gui_gesture& detector)
{
    detector.m_state = 0;
    detector.m_queue.clear();
    gesture_erase_value(gesture_detectors().active, &detector);
    detector.reset();
}

// A discrete detector, or one still in state 2, has no running gesture to report and is sent to 7.
// Others ask for 6, which the table grants only from 3 and 4; only then does the target also hear
// gesture_cancelled. Liveness is tested after each call out, because the detector's own cancel()
// or the target's handler may delete it.
void gui_gesture_registry::cancel(gui_gesture& detector, const gui_mouse_event& event)
{
    gui_gesture* self = &detector;
    detector.cancel(event);
    if (!is_live(self))
        return;
    const int32_t state = detector.state();
    if (detector.is_discrete() || state == 2) {
        detector.request_state(7);
    } else if (detector.request_state(6)) {
        if (is_live(self) && detector.target())
            detector.target()->gesture_cancelled(detector.gesture_id());
    }
}

// The detectors outlive their widget with a null target, so a later deliver reaches nobody. Their
// state is left as it is. Walking the live list without a copy works because nothing in the loop
// calls out or changes that list.
void gui_gesture_registry::widget_gone(gui_widget* widget)
{
    for (gui_gesture* detector : gesture_detectors().live) {
        if (detector->m_target != widget)
            continue;
        detector->m_target = nullptr;
        detector->m_queue.clear();
        gesture_erase_value(gesture_detectors().active, detector);
    }
}

void gui_gesture_registry::clear_for_tests() { gesture_detectors().active.clear(); }

// Delivers a detector's queued events in order. Before an event of kind 0 or 3, the other detectors with queued
// events that wait on a detector in states 3 to 6 drop their queues and are cancelled.
void gui_gesture_registry::deliver(gui_gesture& detector, int32_t kind, const gui_mouse_event& event)
{
    gui_gesture* self = &detector;
    if (kind == 0 || kind == 3) {
        // A copy, because cancelling a detector can change the active list during the loop.
        const std::vector<gui_gesture*> others = gesture_detectors().active;
        for (gui_gesture* other : others) {
            if (other == self || !is_live(other) || other->m_queue.empty())
                continue;
            // request_state sets the new state before it sends, so when this detector reports kind
            // 3, those waiting on it already see it at 3 and count it as running.
            const bool waits_on_running = std::any_of(other->m_waits_for.begin(), other->m_waits_for.end(),
                [](const gui_gesture* awaited) { return awaited->m_state >= 3 && awaited->m_state <= 6; });
            if (!waits_on_running)
                continue;
            // Emptied before the cancel, so that no event from before the cancel can still reach
            // the widget.
            other->m_queue.clear();
            cancel(*other, other->m_last_event);
        }
    }
    // Cancelling the others may have deleted this detector or cleared its target, so both are
    // tested again.
    if (is_live(self) && detector.m_target)
        detector.m_target->handle_gesture(detector.m_gesture_id, kind, &event);
}

// A detector failed: the active detectors whose awaited detectors are now all idle or failed deliver their
// queues; then the finished ones (5 to 7, nothing queued) are reset.
void gui_gesture_registry::detector_failed(gui_gesture& failed)
{
    const std::vector<gui_gesture*> active = gesture_detectors().active;
    for (gui_gesture* detector : active) {
        if (detector == &failed || !is_live(detector) || detector->m_queue.empty())
            continue;
        // An empty waiting set passes. An awaited detector at 5 or 6 still blocks until it is
        // reset to 0.
        const bool free = std::all_of(detector->m_waits_for.begin(), detector->m_waits_for.end(),
            [](const gui_gesture* awaited) { return gesture_is_idle_or_failed(awaited->m_state); });
        if (!free)
            continue;
        // The queue is moved out first, so each event is delivered once even when a handler queues
        // more, and the loop does not read a member of a detector that a handler deleted.
        std::vector<gui_gesture::queued_event> queue;
        queue.swap(detector->m_queue);
        for (const gui_gesture::queued_event& queued : queue) {
            if (!is_live(detector))
                break;
            deliver(*detector, queued.kind, queued.event);
        }
    }
    // Taken afresh, since the deliveries may have changed the list. The failed detector is
    // normally among these, so a request for state 7 returns with it already back at 0. A finished
    // detector with events still queued is kept until they are delivered.
    const std::vector<gui_gesture*> finished = gesture_detectors().active;
    for (gui_gesture* detector : finished)
        if (is_live(detector) && detector->m_state >= 5 && detector->m_queue.empty())
            reset(*detector);
}

// ---- gui_gesture ----

gui_gesture::gui_gesture(gui_widget* target, int32_t gesture_id, bool discrete)
    : m_target(target)
    , m_gesture_id(gesture_id)
    , m_discrete(discrete)
{
    gesture_detectors().live.push_back(this);
    if (m_target)
        m_target->gestures().push_back(this);
}

gui_gesture::~gui_gesture()
{
    gesture_erase_value(gesture_detectors().live, this);
    gesture_erase_value(gesture_detectors().active, this);
    // Waiting sets hold raw pointers that send_event and deliver read without a liveness test, so
    // a dying detector must leave every one of them.
    for (gui_gesture* other : gesture_detectors().live)
        other->m_waits_for.erase(this);
    gui_mouse_remove_detector(this);
    // Relies on widget_gone having cleared m_target if the widget went first.
    if (m_target)
        gesture_erase_value(m_target->gestures(), this);
}

// Asks in turn the widgets above the target, the delegate and the detectors already running. Each
// may run foreign code, which is why request_state checks the detector again afterwards.
bool gui_gesture::may_begin()
{
    // Every widget over the target in the hit lists of its buttons must let the gesture start.
    for (int32_t button = 0; button < 2; ++button) {
        if (!gui_mouse_detector_runs_on(this, button))
            continue;
        const std::vector<gui_widget*> hits = gui_mouse_hit_list(button);
        // If the target is not in the hit list, the search ends at end() and every widget hit is
        // asked.
        const auto target = std::find(hits.begin(), hits.end(), m_target);
        for (auto it = hits.begin(); it != target && it != hits.end(); ++it)
            if (!(*it)->accepts_gesture(this))
                return false;
    }
    if (m_delegate && !m_delegate->may_begin(this))
        return false;
    for (int32_t button = 0; button < 2; ++button) {
        if (!gui_mouse_detector_runs_on(this, button))
            continue;
        const std::vector<gui_gesture*> running = gui_mouse_running_detectors(button);
        for (gui_gesture* other : running) {
            if (other == this || !gui_gesture_registry::is_live(other) || other->m_state < 3 || other->m_state > 5)
                continue;
            // One consenting delegate of the two is enough. Without any, the first detector to
            // reach state 3 on a button keeps the others from beginning.
            const bool together = (m_delegate && m_delegate->may_run_with(this, other))
                || (other->m_delegate && other->m_delegate->may_run_with(other, this));
            if (!together)
                return false;
        }
    }
    return true;
}

// Returns true only when the requested state itself was taken. If 3 is requested from 2 and
// may_begin refuses, the detector goes to 7 instead, the failure is processed and the answer is
// false although the state changed.
bool gui_gesture::request_state(int32_t state)
{
    const int32_t from = m_state;
    if (!gesture_find_transition(from, state))
        return false;
    gui_gesture* self = this;
    int32_t to = state;
    if (from == 2 && (to == 3 || to == 5) && !may_begin())
        to = 7;
    // Liveness comes first, because m_state of a deleted detector must not be read. The second
    // test gives up when a callback in may_begin has already moved the state.
    if (!gui_gesture_registry::is_live(self) || m_state != from)
        return false;
    m_state = to;
    if (from == 0 && !gesture_contains(gesture_detectors().active, self))
        gesture_detectors().active.push_back(self);
    // The lookup cannot give null here: the pair was found above, or it is the substituted 2 to 7,
    // which is in the table. From here on the handler may delete the detector, so the rest uses
    // only locals until liveness is tested.
    if (gesture_find_transition(from, to)->is_event)
        send_event(to, m_last_event);
    if (to == 7 && gui_gesture_registry::is_live(self))
        gui_gesture_registry::detector_failed(*self);
    return to == state;
}

// The event is copied into the queue while any awaited detector is neither idle nor failed;
// detector_failed delivers it later.
void gui_gesture::send_event(int32_t kind, const gui_mouse_event& event)
{
    const bool free = std::all_of(m_waits_for.begin(), m_waits_for.end(),
        [](const gui_gesture* awaited) { return gesture_is_idle_or_failed(awaited->m_state); });
    if (!free) {
        m_queue.push_back({ kind, event });
        return;
    }
    gui_gesture_registry::deliver(*this, kind, event);
}

// ---- gui_swipe_drag_gesture_detector ----

void gui_swipe_drag_gesture_detector::begin(float x, float y)
{
    m_start_x = m_current_x = x;
    m_start_y = m_current_y = y;
    m_decided = false;
    m_start_time = static_cast<float>(gui_now());
}

// Once the direction is decided, position and angle stay frozen until the next begin.
void gui_swipe_drag_gesture_detector::update(float x, float y)
{
    if (m_decided)
        return;
    m_current_x = x;
    m_current_y = y;
    const float dx = m_current_x - m_start_x;
    const float dy = m_current_y - m_start_y;
    const float distance = std::sqrt(dx * dx + dy * dy);
    const float elapsed = static_cast<float>(gui_now()) - m_start_time;
    // A quick movement must go further to count: 10 units after 0.05 s decide nothing, 10 units
    // after 0.2 s do.
    if ((elapsed < 0.1f && distance > 15.0f) || (elapsed > 0.1f && distance > 5.0f)) {
        m_decided = true;
        // With dx as the first argument the angle starts at +y and grows towards +x: (0, 10) gives
        // 0, (10, 0) gives 90, (0, -10) gives 180, and (-10, 0) gives -90, which becomes 270.
        float angle = std::atan2(dx, dy) * 180.0f / std::numbers::pi_v<float>;
        if (angle < 0.0f)
            angle += 360.0f;
        m_angle = angle;
    }
}

// ---- Mouse catchers ----

gui_mouse_response gui_mouse_catcher_provider::mouse_wheel(float, float, float) { return gui_mouse_response::no(); }

gui_mouse_response gui_mouse_catcher_provider::get_cursor(float, float, int32_t&) { return gui_mouse_response::no(); }

bool gui_mouse_catcher_provider::accepts_gesture(gui_gesture*) { return true; }

gui_mouse_catcher::gui_mouse_catcher(gui_widget* parent, gui_mouse_catcher_provider* provider)
    : gui_widget(-1, parent, 0)
    , m_provider(provider)
{
}

std::string gui_mouse_catcher::describe_widget() const { return "mouse catcher"; }

gui_mouse_response gui_mouse_catcher::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    return m_provider ? m_provider->mouse_down(x, y, button, click_count) : gui_mouse_response::no();
}

gui_mouse_response gui_mouse_catcher::mouse_drag(float x, float y, int32_t button)
{
    return m_provider ? m_provider->mouse_drag(x, y, button) : gui_mouse_response::no();
}

void gui_mouse_catcher::click_up(float x, float y, int32_t button)
{
    if (m_provider)
        m_provider->click_up(x, y, button);
}

void gui_mouse_catcher::click_cancel(int32_t button)
{
    if (m_provider)
        m_provider->click_cancel(button);
}

gui_mouse_response gui_mouse_catcher::mouse_wheel(float x, float y, float steps)
{
    return m_provider ? m_provider->mouse_wheel(x, y, steps) : gui_mouse_response::no();
}

// The cursor argument is written only together with a yes answer.
gui_mouse_response gui_mouse_catcher::get_cursor(float, float, int32_t& cursor)
{
    if (!is_mouse_over())
        return gui_mouse_response::no();
    cursor = gui_cursor_default;
    return gui_mouse_response::yes();
}

// Without a provider the catcher agrees, so it does not stop gestures of the widgets under it in
// may_begin.
bool gui_mouse_catcher::accepts_gesture(gui_gesture* detector)
{
    return m_provider ? m_provider->accepts_gesture(detector) : true;
}

// Only the last child is laid out, over the full bounds. The two measuring methods ask the same
// child, so measured size and layout agree; without children they give 0.
void gui_mouse_catcher::layout()
{
    if (child_count() > 0)
        child(child_count() - 1)->set_bounds(bounds());
}

void gui_mouse_catcher::measure_width(int32_t& out)
{
    out = child_count() > 0 ? child(child_count() - 1)->cached_width() : 0;
}

void gui_mouse_catcher::measure_height(int32_t width, int32_t& out)
{
    out = child_count() > 0 ? child(child_count() - 1)->cached_height(width) : 0;
}

// ---- Cursors ----

namespace {

// The hot spot is in pixels, with hot_y counted from the image's bottom row.
struct gesture_cursor_entry {
    const char* name;
    int32_t hot_x;
    int32_t hot_y;
};

// Indexed by cursor id, so the order must follow the gui_cursor constants. A new cursor also has
// to be fitted into the id range that gui_help_tips.cpp loads images for.
constexpr gesture_cursor_entry gesture_k_cursors[gui_cursor_count] = {
    { "mc_default", 7, 33 },
    { "mc_plugin", 0, 0 },
    { "mc_hidden", 0, 0 },
    { "mc_rot1", 31, 14 },
    { "mc_rot1_lft", 15, 14 },
    { "mc_rot1_rgt", 15, 14 },
    { "mc_rot2", 31, 18 },
    { "mc_rot2_lft", 15, 18 },
    { "mc_rot2_rgt", 15, 18 },
    { "mc_rot3", 32, 23 },
    { "mc_rot3_lft", 16, 23 },
    { "mc_rot3_rgt", 16, 23 },
    { "mc_up_dn", 9, 24 },
    { "mc_dn", 9, 4 },
    { "mc_up", 9, 19 },
    { "mc_lft_rgt", 32, 9 },
    { "mc_lft", 19, 8 },
    { "mc_rgt", 12, 8 },
    { "mc_button", 15, 19 },
    { "mc_handle", 12, 18 },
    { "mc_butn_up", 16, 11 },
    { "mc_butn_dn", 16, 18 },
    { "mc_four_arrows", 20, 20 },
    { "mc_splitter_h", 16, 17 },
    { "mc_splitter_v", 16, 17 },
    { "mc_text", 10, 13 },
    { "mc_handle_dragging", 12, 18 },
    { "mc_avionics", 0, 0 },
};

} // namespace

const char* gui_cursor_name(int32_t id)
{
    if (id < 0 || id >= gui_cursor_count)
        return "mc_default";
    return gesture_k_cursors[id].name;
}

// Both outputs are written on every path; an id outside the table gives (0, 0).
void gui_cursor_hotspot(int32_t id, int32_t& x, int32_t& y)
{
    if (id < 0 || id >= gui_cursor_count) {
        x = 0;
        y = 0;
        return;
    }
    x = gesture_k_cursors[id].hot_x;
    y = gesture_k_cursors[id].hot_y;
}
