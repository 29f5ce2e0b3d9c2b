#pragma once
// The program's one connection to the X server, which every window, the keyboard, the clipboard, the cursors and
// the monitor queries share.
//
// Start-up opens it when a display exists; a run without one (a headless tool, an automated run on a server)
// keeps going without windows: every display service then answers "none" (no window, no clipboard text, no
// cursor) instead of failing. Opening also compiles the keyboard layout the server names and reads the compose
// table of the user's locale, for the key translation (dead keys compose there), and asks for detectable
// auto-repeat, so a held key arrives as repeated presses without releases in between.
//
// Main thread only: Xlib is used without its own locking.

// Opens the connection to the named display (":1"), or to $DISPLAY when name is null or empty. True when it is
// open, also when it already was (a second name is then ignored).
bool display_open(const char* name);
// Closes it and destroys every window still open on it; nothing when none is open.
void display_close();
bool display_is_open();

// The Xlib Display pointer for the code that needs it raw (the Vulkan surface, the monitor queries), as void* so
// that X11's headers stay out of the callers; null without a connection.
void* display_native_handle();

// The connection's file descriptor, -1 without one.
int display_connection_fd();

// Sends everything buffered and waits until the server has handled it.
void display_sync();

// The desktop's "Xft.dpi" resource (dots per inch), 0 when it has none or there is no connection.
float display_dpi();
