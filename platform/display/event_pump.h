#pragma once
// The main thread's message pump: waits for input on the X connection and on the GLib main context (which the
// GTK dialogs and the web view use), then turns every pending X event into a display_event for the one sink (the
// native windows install theirs, native_window.h, which routes each event to its window), and lets GLib dispatch
// what became ready. Events for our own bookkeeping (the clipboard's requests, keyboard changes) are answered here
// and never reach the sink.
//
// Main thread only. The sink may pump again (a modal loop started from a callback); the events it then takes
// are delivered in order like any others.

#include <cstdint>
#include <functional>

enum class display_event_kind : uint8_t {
    moved_or_sized, // x, y: the client area's top-left corner on the screen; width, height: its size
    activated, // the window got the keyboard focus
    deactivated, // it lost it
    focus_lost, // sent before deactivated, as the frame loses its active look
    paint, // part of the window needs drawing again
    close_box, // the user asked the window manager to close the window
    key_down, // character, key, key_flags (a held key repeats key_down without the first-press flag); key 0 with a
    // character: a character typed alone, ahead of the key that typed it (a dead key's mark that did not combine)
    key_up,
    mouse_move, // x, y in client pixels, negative or beyond the size while a button holds the pointer
    mouse_down, // button 0 left, 1 right
    mouse_up,
    mouse_wheel, // wheel: notches, forward positive
};

struct display_event {
    display_event_kind kind = display_event_kind::paint;
    uint64_t window = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t button = 0;
    int32_t wheel = 0;
    int32_t character = 0;
    int32_t key = 0;
    uint32_t key_flags = 0;
};

using display_event_sink = std::function<void(const display_event&)>;

// Installs the sink and returns the one it replaced (empty at first: events are then taken and dropped).
display_event_sink display_set_event_sink(display_event_sink sink);

// One pass of the pump. When nothing is pending, waits up to wait_ms milliseconds (0: not at all) for the X
// connection, a GLib source or a stop signal (platform/process_signals.h, whose wake it clears); then dispatches
// every pending X event and lets GLib dispatch the sources that are ready. Without a connection only GLib is
// served. Returns the number of X events taken.
int display_pump(int wait_ms);

// Waits up to wait_ms milliseconds (0: not at all) for the user's input on the X connection: the press or release
// of a mouse button (the wheel's notches included) or of a key. True as soon as such an event is queued, whether
// it came during the wait or before; it stays queued for display_pump. Anything else that arrives meanwhile
// (pointer motion, exposes, the window manager's messages) neither ends the wait nor is taken; a stop signal ends
// it with false. Without a connection it waits the whole time and gives false; false too when the time runs out.
bool display_wait_for_input(int wait_ms);

// How many button and key events display_pump has taken so far.
uint64_t display_input_taken();
