#pragma once
// Fatal errors of the graphics layer and the state the alert reporter consults to decide how to show an alert.
//
// When the layer meets a state it cannot continue from (a failed assertion, an impossible queue state, a failed
// call in the back end) it stops the program through gfx_abort, gfx_assert_msg_failed or gfx_assert_failed. Each
// first declares the graphics window unusable for drawing alerts, so the report falls back to the system message
// box instead of drawing with the renderer that failed, then reports a fatal alert and aborts. Any thread.
//
// gfx_fatal_alert_exit is the end of a start-up that cannot get a device: the texts are logged and shown, and the
// process ends with a failure status, so that scripts and CI that start the program see that it did not run.
//
// What this layer needs of the shell (the system message box, the window-class registration) comes through the
// gfx_shell_services record, which the shell installs once at start-up; until then the console box stands in for
// the message box and no window class is registered.

#include "core/types/UTL_services.h"

#include <cstdint>
#include <functional>
#include <string>

[[noreturn]] void gfx_abort(const char* source_file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void gfx_assert_msg_failed(const char* expression, const char* source_file, int line, const char* format,
    ...) __attribute__((format(printf, 4, 5)));
[[noreturn]] void gfx_assert_failed(const char* expression, const char* source_file, int line);

// Assertions of the layer; never compiled out.
#define GFX_ASSERT(expr) ((expr) ? (void)0 : gfx_assert_failed(#expr, __FILE__, __LINE__))
#define GFX_ASSERT_MSG(expr, ...) ((expr) ? (void)0 : gfx_assert_msg_failed(#expr, __FILE__, __LINE__, __VA_ARGS__))
#define GFX_ABORT(...) gfx_abort(__FILE__, __LINE__, __VA_ARGS__)

// The exit status of a start-up that could not get a graphics device.
inline constexpr int gfx_fatal_exit_status = 1;

// Logs the four texts, shows the non-empty ones joined by "\n" in the system message box, flushes the logs and
// the standard streams, and ends the process with gfx_fatal_exit_status.
[[noreturn]] void gfx_fatal_alert_exit(
    const std::string& title, const std::string& message, const std::string& detail, const std::string& link);
// The text the message box of gfx_fatal_alert_exit shows: the non-empty texts in order, joined by "\n".
std::string gfx_join_alert_texts(
    const std::string& title, const std::string& message, const std::string& detail, const std::string& link);

// Whether the main window's graphics exist and can draw alerts (the same flag the alert reporter reads).
void gfx_window_ready_set();
void gfx_window_ready_clear();
bool gfx_window_not_ready();

// The number of system message boxes open now.
void gfx_message_box_begin();
void gfx_message_box_end();
bool gfx_message_box_none_open();

// Called by the main loop after each drawn frame; remembers that frames have started.
void gfx_mark_frames_started();
bool gfx_frames_started();

// What the graphics layer asks of the shell. Each member may be empty.
struct gfx_shell_services {
    // Shows the system message box with the text and returns when it is closed.
    std::function<void(const char* text)> show_message_box {};
    // Registers the native window classes of the shell's windows.
    std::function<void()> register_window_classes {};
};
