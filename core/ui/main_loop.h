#pragma once
// The main loop: after start-up the program entry hands the main thread to run_app_loop, which runs until the
// quit flag is set (the window's close request, the command line's quit command, the installer's exit or its
// launch of the simulator, a stop signal; the flag is the runtime's, core/thread/runtime_state.h); the program
// then shuts down.
//
// Each pass runs the idle callback, pumps the window system's events (waiting up to 16 ms per unit of the idle
// callback's hint when none is pending; GLib's sources are served by the same wait, so GTK dialogs run in this
// loop) and runs the frame callback. The program's own callbacks, app_idle_callback and app_frame_callback, also
// run inside the modal loops of the dialogs, one pass per modal frame through run_app_loop_once: while a modal
// dialog owns the screen (ui_state::modal_dialog) the frame callback serves neither the command line nor the
// installer's drawing nor the runloop; during any modal frame it skips the command line and the drawing, and paces
// the frame as the installer's own frames are paced. The frame timer, the held key commands and the end of the
// frame run in every pass.
//
// The GUI toolkit is reached through the shell's GUI interface (core/ui/shell_gui.h); the command line and the
// installer's frame, built later too, through main_loop_services, installed once by start-up; each of their
// steps is skipped while its member is empty.
//
// Main thread only. Do not keep "the current loop" anywhere: a modal loop inside a callback runs passes of its
// own, and the outer pass resumes when it returns.

#include "core/types/UTL_services.h"
#include "core/ui/app_state.h"

#include <cstdint>
#include <functional>

class gui_widget_controller;

// The idle callback returns the pump's wait hint in units of 16 ms; the frame callback's work is the frame.
using app_idle_function = std::function<int32_t()>;
using app_frame_function = std::function<void()>;

// Runs passes until the quit flag is set. The flag is tested before each pass only: a quit requested during
// the pump or the frame still completes that pass.
void run_app_loop(const app_idle_function& idle, const app_frame_function& frame);
// One pass that never waits: idle (its hint ignored), every pending event, frame. The modal loops' pump.
void run_app_loop_once(const app_idle_function& idle, const app_frame_function& frame);
// Dispatches the pending window-system events; when none is pending and wait_hint > 0, first waits up to
// wait_hint x 16 ms for one. Returns at once after dispatching when something was pending. A stop signal caught
// since start-up (SIGTERM, SIGINT, SIGHUP; platform/process_signals.h) wakes the wait and becomes the quit
// request, logged once with the signal's name; the program reads which one it was when its loop has ended.
void pump_os_messages(int32_t wait_hint);
// The pause that paces a frame, cut short by the user. None at all when input (a button or key) has been taken
// since the last pause ended: the frame about to be drawn shows it at once. Otherwise up to pause_ms milliseconds,
// ended by input arriving on the display, which is then taken (pump_os_messages(0)) so that the frame drawn next
// shows it. Pointer motion alone does not end the pause: it is drawn at the frames' pace. Main thread.
void pause_frame_for_input(int32_t pause_ms);

// The program's two callbacks.
//
// Idle: clears the key bindings' key-seen flag; on the first pass after start-up (ui_state::not_entered) shows
// the floating window manager as the GUI root and enters ui_state::normal. Returns 1, or 0 while the command line
// is acting (main_loop_services::command_line_acting): its next step waits for no event.
int32_t app_idle_callback();
// Frame, in order: the GUI's held mouse repeat; the command line (unless a modal frame runs); the frame timer;
// the held key commands; the installer's frame (unless the UI state lies in the no-draw band, a modal frame
// runs or the quit flag is set), then the note that frames have started; in a modal frame instead the pause that
// paces the installer's frames (the modal frame has drawn itself already, or left itself out, and a dialog that
// waits for its answer must not spin); the end of the frame; and, unless the UI state is then the
// modal dialog's, the runloop slice of "runloop/tasks_per_frame" tasks within "runloop/time_per_frame_usec"
// microseconds.
void app_frame_callback();

// Returns to a saved (state, controller) pair: the state is entered (app_set_ui_state with focus mode 0), the
// modal dialog's done flag cleared, and the controller, when given, made the GUI root with mode 0.
void app_enter_state(ui_state state, gui_widget_controller* controller);

// The double-click interval the GUI's click handling uses, in seconds. X keeps no such setting: the desktop's
// usual 500 ms.
float get_double_click_seconds();

// What the frame and idle callbacks drive of the layers built after the shell. Start-up installs it once on the
// main thread (UTL_services<main_loop_services>::install); tests use UTL_scoped_services.
struct main_loop_services {
    // Command line: whether it may run now (CLI_allowed) and its per-frame service of scripts and the telnet
    // server (CLI_per_frame).
    std::function<bool()> command_line_allowed {};
    std::function<void()> command_line_per_frame {};
    // Command line: whether a command's next step needs nothing but the next frame (CLI_acting), so that neither
    // the pump nor the frame's pace waits before it.
    std::function<bool()> command_line_acting {};
    // Installer: draw the installer's frame (ins_draw_frame), which begins the window, paces, runs the GUI's
    // frame passes and presents.
    std::function<void()> draw_installer_frame {};
    // Installer: the pause before a frame that keeps the frames at the installer's pace (ins_pace_frame), which
    // its own frame takes too; a modal frame's pass takes it in the frame's place.
    std::function<void()> pace_frame {};
};
