#pragma once
// The start-up's progress frames. While start-up runs the main loop does not exist yet, so nothing draws the
// window by itself: show_init_progress puts the loading screen on the window with a message and a fraction, draws
// exactly one modal frame of it without the message pump (no window message is taken, no main-loop callback
// runs), and gives the window back to the GUI root and UI state that were there before.
//
// Calls nest: a call made while another call's frame is being drawn shows its status in the same way, and only
// the outermost call saves and restores the screen. The frame never begins inside an open one (the modal
// services' suspend_open_frame and resume_frame, gui_modal.h).
//
// Main thread only.

#include <string>

class ui_screen_loading;

// The message is already translated; the fraction is shown unchanged.
void show_init_progress(const std::string& message, float fraction);

// The loading screen, null before the first call; it lives until the process ends.
ui_screen_loading* ins_loading_screen();
