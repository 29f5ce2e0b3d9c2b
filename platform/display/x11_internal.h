#pragma once
// What the display layer's own sources share about the X connection. Never included outside platform/display:
// it brings in Xlib, whose macros (None, Bool, Status) would leak into every includer.

#include "platform/display/key_translation.h"

#include <X11/Xlib.h>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

struct x11_window_record {
    int mode = 1; // 0 framed with a fixed size, 1 framed and resizable, other values borderless
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
    float aspect_ratio = 0.0f; // width / height to keep, 0 = free
    int width = 0; // the client size last asked for or reported
    int height = 0;
    // The client area on the screen as the server last told it, while no request of ours that may move or size
    // the window is outstanding: each frame asks for it, and a round trip would wait for the server to finish the
    // frame before. A configure event brings it up to date; a request or a new parent forgets it until asked.
    bool client_known = false;
    int client_left = 0;
    int client_top = 0;
    int client_width = 0;
    int client_height = 0;

    void set_client_area(int left, int top, int client_w, int client_h)
    {
        client_known = true;
        client_left = left;
        client_top = top;
        client_width = client_w;
        client_height = client_h;
    }
};

struct x11_connection {
    Display* display = nullptr;
    Window root = 0;
    // An unmapped window of our own: it owns the clipboard selection and receives the replies of other owners.
    Window helper = 0;

    Atom wm_protocols = 0;
    Atom wm_delete_window = 0;
    Atom motif_wm_hints = 0;
    Atom net_wm_name = 0;
    Atom clipboard = 0;
    Atom targets = 0;
    Atom utf8_string = 0;
    Atom text = 0;
    Atom incr = 0;
    Atom transfer_property = 0; // where other owners put the clipboard text for us

    int xkb_event_base = -1; // the keyboard extension's first event number, -1 without the extension
    bool detectable_repeat = false;
    // Null when the server's keymap could not be read. Compiling it reads and parses the keyboard data files, which
    // takes longer than opening the rest of the display: it is compiled beside the start-up and taken over on its
    // first use (x11_keys).
    std::unique_ptr<key_translator> keys;
    std::future<std::unique_ptr<key_translator>> keys_compiling;
    std::set<unsigned> keys_down; // key codes pressed and not yet released, to tell a repeat from a press

    std::unordered_map<Window, x11_window_record> windows;

    // The clipboard text while we own the selection.
    bool owns_clipboard = false;
    std::string clipboard_text;

    // Cursors: the one every window shows (0: the standard arrow) and the two made on first use.
    Cursor current_cursor = 0;
    Cursor arrow_cursor = 0;
    Cursor invisible_cursor = 0;
};

// The open connection, null without one.
x11_connection* x11_current();

// The connection's key translator, once its keymap is compiled (waits for that); null without one.
key_translator* x11_keys(x11_connection& connection);

// Reads the server's keymap again after the keyboard or its layout changed; defined in x11_connection.cpp.
void x11_reload_keymap(x11_connection& connection);
// The cursor that windows should show now (the invisible one while the pointer is hidden). Defined in
// cursors.cpp; the window code applies it to a new window.
Cursor x11_cursor_to_show(x11_connection& connection);
// Answers a request for the clipboard's content or drops our ownership; defined in clipboard.cpp, called by the
// pump.
void x11_clipboard_handle_event(x11_connection& connection, const XEvent& event);
