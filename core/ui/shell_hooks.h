#pragma once
// The windowed program's members of the records through which the layers below the shell call up: the job
// system's graphics hooks (the calling thread's frame device, the GPU's name, the draw-state reset of the frame
// swap, and the graphics a new pool worker attaches), the alert reporter's system message box and its view of
// an open frame, and the values behind the installer preferences.
//
// They live apart from the rest of the shell because they reach the graphics device, the 2D layer, the window
// manager and the desktop's dialogs, which the headless tools that share the shell's start-up do not link.
//
// The windowed program sets them on the records it builds, beside the shell's own members (shell_runtime_members,
// shell_alert_members in core/ui/worker_threads.h), and installs each record once, whole, on the main thread,
// before hl_init. Every function here may be called before the graphics device exists; each hook answers
// "nothing" (null device, empty name, no attach) until it does.

#include "core/files/prefs_file.h"
#include "core/thread/runtime_services.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/worker_threads.h"

// Sets the graphics layer's members of a runtime record: current_frame_device (the calling thread's current
// device), current_device_description (the process's GPU by name) and reset_draw_state (the calling thread's 2D
// colour back to opaque white, on a thread that has a 2D state).
void graphics_runtime_members(runtime_services& record);

// What a pool worker attaches when it starts: the process's graphics device and a 2D drawing state of its own;
// detached and freed again when its routine ends. No device yet: nothing is attached.
spawn_thread_services shell_graphics_spawn_services();

// Sets the window's members of an alert record: the system message box (alert_system_message_box) and the
// window manager's open frame (wmgr_frame_open).
void window_alert_members(alert_reporter_services& record);

// The system message box: a GTK message dialog captioned "Ombrane Message" when a display exists and the run is
// not automated, waiting until the user closes it; otherwise the console box (alert_print_console_box), at once.
// A thread other than the main one gets the console box.
void alert_system_message_box(const char* text);

// The values the installer preferences ("Corvida Installer.prf") exchange: "_lang" with the language setting
// (loading the translation of a language read from the file), "_get_beta" with the HTTP client's beta-builds
// setting, "_proxy_host" with its proxy. The program installs the record (UTL_services<prefs_bindings>) on the
// main thread before the first exchange.
prefs_bindings shell_prefs_bindings();
