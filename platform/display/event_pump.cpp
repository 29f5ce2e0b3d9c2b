#include "platform/display/event_pump.h"

#include "platform/display/x11_internal.h"
#include "platform/process_signals.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <glib.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

// Main thread. Held by a counted reference so that a sink replaced from inside its own call finishes that call.
std::shared_ptr<display_event_sink> s_sink;
uint64_t s_input_taken = 0; // main thread

bool is_input(const XEvent& event)
{
    return event.type == ButtonPress || event.type == ButtonRelease || event.type == KeyPress
        || event.type == KeyRelease;
}

// A predicate for XCheckIfEvent that only looks: it notes whether the queue holds input and takes nothing.
Bool note_input(Display*, XEvent* event, XPointer found)
{
    if (is_input(*event))
        *reinterpret_cast<bool*>(found) = true;
    return False;
}

// Whether the queue holds input, after reading what the connection has ready (without waiting).
bool input_queued(Display* display)
{
    bool found = false;
    XEvent unused;
    (void)XCheckIfEvent(display, &unused, &note_input, reinterpret_cast<XPointer>(&found));
    return found;
}

void deliver(const display_event& event)
{
    const std::shared_ptr<display_event_sink> sink = s_sink;
    if (sink && *sink)
        (*sink)(event);
}

display_event make_event(display_event_kind kind, Window window)
{
    display_event event;
    event.kind = kind;
    event.window = window;
    return event;
}

// Without detectable auto-repeat the server sends a held key as release-press pairs with one time stamp; the
// release of such a pair is not a release at all.
bool is_repeat_release(Display* display, const XKeyEvent& release)
{
    if (XEventsQueued(display, QueuedAfterReading) == 0)
        return false;
    XEvent next;
    XPeekEvent(display, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time
        && next.xkey.window == release.window;
}

void handle_key(x11_connection& connection, const XKeyEvent& key, bool press)
{
    key_transition transition = key_transition::release;
    if (press) {
        transition = connection.keys_down.insert(key.keycode).second ? key_transition::press : key_transition::repeat;
    } else {
        if (!connection.detectable_repeat && is_repeat_release(connection.display, key))
            return;
        connection.keys_down.erase(key.keycode);
    }
    key_translator* keys = x11_keys(connection);
    if (!keys)
        return;
    const key_translation_result result = keys->translate(key.keycode, key.state, transition);
    if (!result.send)
        return;
    // What a dead key left to type before this key's own character (the key did not combine with it) comes first,
    // a character alone: code 0 reaches the text fields and begins no command.
    for (const int32_t character : result.characters_before) {
        display_event typed = make_event(display_event_kind::key_down, key.window);
        typed.character = character;
        typed.key_flags = result.flags;
        deliver(typed);
    }
    display_event event = make_event(press ? display_event_kind::key_down : display_event_kind::key_up, key.window);
    event.character = result.character;
    event.key = result.code;
    event.key_flags = result.flags;
    deliver(event);
}

void handle_button(const XButtonEvent& button, bool press)
{
    display_event event;
    event.window = button.window;
    // Signed all the way: while a button is held the pointer belongs to the window, and a drag past its left or
    // top edge reports negative positions.
    event.x = button.x;
    event.y = button.y;
    switch (button.button) {
    case Button1:
    case Button3:
        event.kind = press ? display_event_kind::mouse_down : display_event_kind::mouse_up;
        event.button = button.button == Button1 ? 0 : 1;
        break;
    case Button4:
    case Button5:
        // Each notch of the wheel is a press and a release of its own button; the press counts.
        if (!press)
            return;
        event.kind = display_event_kind::mouse_wheel;
        event.wheel = button.button == Button4 ? 1 : -1;
        break;
    default:
        return;
    }
    deliver(event);
}

void handle_configure(x11_connection& connection, const XConfigureEvent& configure)
{
    const auto found = connection.windows.find(configure.window);
    if (found == connection.windows.end())
        return;
    found->second.width = configure.width;
    found->second.height = configure.height;
    // The event's position is relative to the window manager's frame when one reparented the window: ask where
    // the client area is on the screen.
    int x = configure.x, y = configure.y;
    Window child = 0;
    if (!configure.send_event)
        XTranslateCoordinates(connection.display, configure.window, connection.root, 0, 0, &x, &y, &child);
    found->second.set_client_area(x, y, configure.width, configure.height);
    display_event event = make_event(display_event_kind::moved_or_sized, configure.window);
    event.x = x;
    event.y = y;
    event.width = configure.width;
    event.height = configure.height;
    deliver(event);
}

// Focus moving to or from a child of the window, or the grabs of the window manager's own drags, is no change
// of the active window.
bool is_real_focus_change(const XFocusChangeEvent& focus)
{
    if (focus.mode != NotifyNormal && focus.mode != NotifyWhileGrabbed)
        return false;
    return focus.detail != NotifyInferior && focus.detail != NotifyPointer;
}

void handle_event(x11_connection& connection, XEvent& event)
{
    if (connection.xkb_event_base >= 0 && event.type == connection.xkb_event_base) {
        const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(event);
        if (xkb.xkb_type == XkbNewKeyboardNotify || xkb.xkb_type == XkbMapNotify)
            x11_reload_keymap(connection);
        return;
    }
    switch (event.type) {
    case KeyPress:
    case KeyRelease:
        handle_key(connection, event.xkey, event.type == KeyPress);
        break;
    case ButtonPress:
    case ButtonRelease:
        handle_button(event.xbutton, event.type == ButtonPress);
        break;
    case MotionNotify: {
        display_event move = make_event(display_event_kind::mouse_move, event.xmotion.window);
        move.x = event.xmotion.x;
        move.y = event.xmotion.y;
        deliver(move);
        break;
    }
    case ConfigureNotify:
        handle_configure(connection, event.xconfigure);
        break;
    case Expose:
        if (event.xexpose.count == 0 && connection.windows.count(event.xexpose.window))
            deliver(make_event(display_event_kind::paint, event.xexpose.window));
        break;
    case FocusIn:
        if (is_real_focus_change(event.xfocus))
            deliver(make_event(display_event_kind::activated, event.xfocus.window));
        break;
    case FocusOut:
        if (is_real_focus_change(event.xfocus)) {
            // Keys released while another window has the focus never tell us; their next press is a first one.
            connection.keys_down.clear();
            deliver(make_event(display_event_kind::focus_lost, event.xfocus.window));
            deliver(make_event(display_event_kind::deactivated, event.xfocus.window));
        }
        break;
    case ClientMessage:
        if (event.xclient.message_type == connection.wm_protocols && event.xclient.format == 32
            && static_cast<Atom>(event.xclient.data.l[0]) == connection.wm_delete_window)
            deliver(make_event(display_event_kind::close_box, event.xclient.window));
        break;
    case ReparentNotify:
        // A window manager's frame: where the client area lies on the screen is asked again.
        if (const auto found = connection.windows.find(event.xreparent.window); found != connection.windows.end())
            found->second.client_known = false;
        break;
    case DestroyNotify:
        // Destroyed by someone else (our own destroy forgets the window first).
        connection.windows.erase(event.xdestroywindow.window);
        break;
    case MappingNotify:
        if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) {
            XRefreshKeyboardMapping(&event.xmapping);
            x11_reload_keymap(connection);
        }
        break;
    case SelectionRequest:
    case SelectionClear:
        x11_clipboard_handle_event(connection, event);
        break;
    default:
        break;
    }
}

// The most further dispatches of ready GLib sources after the wait: a source that is ready again at once (an idle
// that never ends) cannot hold the frame up for ever.
constexpr int k_glib_rounds_per_pump = 256;

// Waits for the X connection (when there is one) and GLib's sources, then lets GLib dispatch what is ready.
void wait_and_iterate_glib(x11_connection* connection, int wait_ms)
{
    GMainContext* context = g_main_context_default();
    const bool owner = g_main_context_acquire(context);
    std::vector<pollfd> fds;
    if (connection)
        fds.push_back(pollfd { ConnectionNumber(connection->display), POLLIN, 0 });
    // A stop signal wakes the wait: the program ends without waiting out the pause.
    const int stop_wake = platform_stop_wake_descriptor();
    const size_t stop_slot = fds.size();
    if (stop_wake >= 0)
        fds.push_back(pollfd { stop_wake, POLLIN, 0 });
    const size_t first_glib = fds.size();

    gint priority = 0;
    gint glib_timeout = -1;
    std::vector<GPollFD> glib_fds;
    bool glib_ready = false;
    if (owner) {
        glib_ready = g_main_context_prepare(context, &priority);
        glib_fds.resize(8);
        for (;;) {
            const gint n = g_main_context_query(
                context, priority, &glib_timeout, glib_fds.data(), static_cast<gint>(glib_fds.size()));
            if (static_cast<size_t>(n) <= glib_fds.size()) {
                glib_fds.resize(static_cast<size_t>(n));
                break;
            }
            glib_fds.resize(static_cast<size_t>(n));
        }
        for (const GPollFD& g : glib_fds)
            fds.push_back(pollfd { g.fd, static_cast<short>(g.events), 0 });
    }

    int timeout = std::max(wait_ms, 0);
    const bool x_pending = connection && XEventsQueued(connection->display, QueuedAfterFlush) > 0;
    if (x_pending || glib_ready)
        timeout = 0;
    else if (glib_timeout >= 0)
        timeout = std::min(timeout, static_cast<int>(glib_timeout));
    // An error or an interruption of the wait only ends it early: what is pending is dispatched all the same.
    (void)::poll(fds.data(), fds.size(), timeout);
    if (stop_wake >= 0 && (fds[stop_slot].revents & POLLIN) != 0)
        platform_clear_stop_wake();

    if (owner) {
        for (size_t i = 0; i < glib_fds.size(); ++i)
            glib_fds[i].revents = static_cast<gushort>(fds[first_glib + i].revents);
        if (g_main_context_check(context, priority, glib_fds.data(), static_cast<gint>(glib_fds.size())))
            g_main_context_dispatch(context);
        // One dispatch serves only the sources of the highest priority that were ready. The web view's engine
        // talks to its helper processes through many sources of several priorities and gives up on a helper
        // whose answers it does not read in time; a frame of the program can be long, so everything that is
        // ready by now is served before the frame goes on, without waiting for more.
        for (int round = 0; round < k_glib_rounds_per_pump && g_main_context_iteration(context, FALSE); ++round) { }
        g_main_context_release(context);
    }
}

} // namespace

display_event_sink display_set_event_sink(display_event_sink sink)
{
    std::shared_ptr<display_event_sink> previous = std::move(s_sink);
    s_sink = std::make_shared<display_event_sink>(std::move(sink));
    return previous ? std::move(*previous) : display_event_sink {};
}

int display_pump(int wait_ms)
{
    wait_and_iterate_glib(x11_current(), wait_ms);
    int taken = 0;
    // The connection is looked up for every event: a sink may close it.
    while (x11_connection* connection = x11_current()) {
        if (XPending(connection->display) == 0)
            break;
        XEvent event;
        XNextEvent(connection->display, &event);
        ++taken;
        s_input_taken += is_input(event) ? 1 : 0;
        handle_event(*connection, event);
    }
    return taken;
}

bool display_wait_for_input(int wait_ms)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    x11_connection* connection = x11_current();
    if (!connection) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    Display* display = connection->display;
    for (;;) {
        // Also what an earlier call read from the connection without taking it.
        if (input_queued(display))
            return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        // Whatever arrives wakes the wait; only input ends it. What did not (a motion) is in the queue by now, so
        // the next poll waits for news. A stop signal ends it too, as no input: the pump that follows takes it.
        const int stop_wake = platform_stop_wake_descriptor();
        pollfd fds[2] = { { ConnectionNumber(display), POLLIN, 0 }, { stop_wake, POLLIN, 0 } };
        (void)::poll(fds, stop_wake >= 0 ? 2 : 1, static_cast<int>(left));
        if (stop_wake >= 0 && (fds[1].revents & POLLIN) != 0)
            return false;
    }
}

uint64_t display_input_taken() { return s_input_taken; }
