#pragma once
// The main loop: after start-up the program entry hands the main thread to run_app_loop, which runs until the
// quit flag is set (the window's close request, the command line's quit command, the installer's exit or its
// launch of the simulator; the flag is the runtime's, core/thread/runtime_state.h); the program then shuts down.
//
// Each pass runs the idle callback, pumps the window system's events (waiting up to 16 ms per unit of the idle
// callback's hint when none is pending; GLib's sources are served by the same wait, so GTK dialogs run in this
// loop) and runs the frame callback. The program's own callbacks, app_idle_callback and app_frame_callback, also
// run inside the modal loops of the dialogs, one pass per modal frame through run_app_loop_once: while a modal
// dialog owns the screen (UI state 994) the frame callback serves neither the command line nor the installer's
// drawing nor the runloop; during any modal frame it skips the command line and the drawing. The frame timer,
// the held key commands and the end of the frame run in every pass.
//
// What the frame callback drives of the layers built later (the GUI toolkit, the command line, the installer's
// frame) it reaches through main_loop_services, installed once by start-up; each step is skipped while its
// member is empty.
//
// Main thread only. Do not keep "the current loop" anywhere: a modal loop inside a callback runs passes of its
// own, and the outer pass resumes when it returns.

#include "core/types/UTL_services.h"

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
// wait_hint x 16 ms for one. Returns at once after dispatching when something was pending.
void pump_os_messages(int32_t wait_hint);

// The program's two callbacks.
//
// Idle: clears the key bindings' key-seen flag; on the first pass after start-up (UI state -1) makes the
// floating window manager the GUI root and enters state 0. Returns 1.
int32_t app_idle_callback();
// Frame, in order: the held mouse drag; the command line (unless a modal frame runs); the frame timer; the held
// key commands; the installer's frame (unless the UI state lies in 991..1007 or a modal frame runs), then the
// note that frames have started; the end of the frame; and, unless the UI state is then 994, the runloop slice
// of "runloop/tasks_per_frame" tasks within "runloop/time_per_frame_usec" microseconds.
void app_frame_callback();

// Returns to a saved (state, controller) pair: the state is entered, the modal dialog's done flag cleared, and
// the controller, when given, made the GUI root.
void app_enter_state(int32_t code, gui_widget_controller* controller);

// The double-click interval the GUI's click handling uses, in seconds. X keeps no such setting: the desktop's
// usual 500 ms.
float get_double_click_seconds();

// What the frame and idle callbacks drive of the layers built after the shell. Start-up installs it once on the
// main thread (UTL_services<main_loop_services>::install); tests use UTL_scoped_services.
struct main_loop_services {
    // GUI toolkit: auto-repeat of held mouse buttons (gui_repeat_held_mouse_drag).
    std::function<void()> repeat_held_mouse_drag {};
    // GUI toolkit: make the floating window manager the GUI root, focus mode 0.
    std::function<void()> make_window_manager_root {};
    // GUI toolkit: make the controller the GUI root, focus mode 0 (gui_set_root_controller).
    std::function<void(gui_widget_controller*)> set_root_controller {};
    // Command line: whether it may run now (CLI_allowed) and its per-frame service of scripts and the telnet
    // server (CLI_per_frame).
    std::function<bool()> command_line_allowed {};
    std::function<void()> command_line_per_frame {};
    // Installer: draw the installer's frame (ins_draw_frame), which begins the window, paces, updates and draws
    // the GUI, runs the deferred calls and presents.
    std::function<void()> draw_installer_frame {};
};
