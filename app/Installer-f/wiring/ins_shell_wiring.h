#pragma once
// The installer's wiring of the shell: the one place that fills every seam through which the shell (core/ui) and
// the layers below it reach the layers built above them — the Vulkan back end's device start, the 2D layer's
// start-up and modules, the texture manager, the environment block, the command line and its capture commands
// and label banner, the window manager's frames, the widget toolkit's host record, its GUI interface, its windows,
// modal runs and cursors (ins_gui_wiring.h), the shell's dialogs and loading screen — and the installer's frame
// drawing itself.
//
// ins_install_shell_wiring() runs once, on the main thread, from the program's wiring (ins_install_services) before
// hl_init; the records it installs live for the run. A run without a display places its windows on one pretended 1920 x 1080 monitor (unless
// "--monitor_bounds" gives others) and draws them on headless surfaces; "--telnet_port=N" moves the telnet server
// of test runs off its usual port (0: a free one).

#include "core/GUI/gui_frame.h"

#include <cstdint>

// Installs every record the start-up, the main loop and the layers below consult (app_startup_services,
// main_loop_services, the 2D layer's shell and environment records, the thread start's graphics hooks, and the
// window placement's DPI factor, the same one the window manager's UI scale reads, the Vulkan back end's
// diagnostics, the widget toolkit's skin and texts).
void ins_install_shell_wiring();

// One frame of the installer: paced to about 30 frames per second, the main window's frame with the GUI's update,
// drawing and post pass, then every further window (a popped-out floating window) with its part of the GUI's
// drawing (wmgr_present_gui_frame: a window's frame is drawn and presented only when it would show something
// new). After the first frame the scripts of
// "--script" are queued, so that they run against a window that has been drawn ("--ui_script" is the start-up's
// own deferred call, run by that frame's post pass). Input taken during the pause may close the window or ask to
// quit: no frame is drawn then. Main thread;
// the frame callback calls it unless a modal loop runs.
void ins_draw_frame();

// What the widget toolkit reads of the shell: the frame timer's time and clamped frame time, the window
// manager's pointer and UI scale, the double-click time, the help tips and the pointer's cursor after each post
// pass, the device's debug labels, the global 2D draw context (bound to the calling thread and reset when the GUI
// begins drawing), the OS window under a rectangle, the clipboard and the Shift key.
gui_host_services shell_gui_host_record();

// The frames ins_draw_frame has drawn in this run (the program logs the count when its main loop ends).
uint64_t ins_frames_drawn();

// The pause that paces a frame: as long as ins_frame_pause_ms gives for the previous frame's duration on the frame
// timer, cut short by the user's input (pause_frame_for_input: a click or a key is taken and drawn at once, not a
// pause later). Every frame of the installer's but its first takes it before drawing, and the main loop's pass of
// every modal frame (a dialog waiting for its answer) takes it after the modal frame (main_loop_services::pace_frame),
// so that a dialog runs at the installer's pace. No pause at all while the command line is acting (CLI_acting: a
// script's click or keys go on in the next frame, as a user's input is drawn at once). Main thread.
void ins_pace_frame();
// The frames ins_pace_frame has paced in this run (logged with the frames drawn), and of those the frames it let go
// without a pause because the command line was acting.
uint64_t ins_frames_paced();
uint64_t ins_frames_hurried();

// The pause before a frame's drawing, in whole milliseconds, for the previous frame's duration in seconds: none
// from 0.03 s on, else (0.033 - duration) x 1000 truncated.
int32_t ins_frame_pause_ms(double previous_frame_seconds);

// Start-up's texture level: "--tex_res" read as render_tex_res_level does (5 without it, clamped to 0..5), stored
// in the render options and in the texture loader's resolution setting. Main thread.
void ins_apply_texture_resolution();

// The pictures the first frames draw decoded ahead (TEX_prefetch_files): the loading screen's background and the
// main window's, as the skin loads them at a UI scale of 1. The modules' start runs it first, so that both decode
// while the modules start and the start-up's steps after them run. ins_forget_first_pictures frees what no load
// took (another UI scale picks other files); the program calls it after its first frame.
void ins_prefetch_first_pictures();
void ins_forget_first_pictures();
