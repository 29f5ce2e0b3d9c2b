#pragma once
// The small values the wizard's steps and the main window exchange: the step values a step answers or stores,
// the reasons a step is asked whether it may be left, and the display record a step fills every frame.
// Main thread only, like everything of the wizards.

#include <cstdint>
#include <string>
#include <vector>

class wizard_func;

// A step value is a plain pointer. Besides real steps three values occur: null (no target: the button that would
// use it is disabled), 1 (quit the installer) and 3 (start the simulator from the target installation folder,
// then end the installer). They are compared as pointer values, never dereferenced.
inline wizard_func* const wizard_step_none = nullptr;
inline wizard_func* const wizard_step_quit = reinterpret_cast<wizard_func*>(std::uintptr_t { 1 });
inline wizard_func* const wizard_step_run_sim = reinterpret_cast<wizard_func*>(std::uintptr_t { 3 });

// True for a step that can be entered, polled and left: neither none, quit nor run-sim.
inline bool wizard_is_real_step(const wizard_func* step)
{
    return step != wizard_step_none && step != wizard_step_quit && step != wizard_step_run_sim;
}

// Why the current step is about to be left; wizard_func::can_leave is asked for the first three only.
enum wizard_leave_reason : int32_t {
    wizard_leave_cancel = 0, // the main window's "Cancel Installation" button
    wizard_leave_back = 1, // the Back button or Escape
    wizard_leave_forward = 2, // the Continue button, Enter, or a choice button
    wizard_leave_auto = 3, // the step's poll answered another step
};

// What a step tells the main window each frame. The main window owns one, resets it before every poll, and the
// step writes the members it needs.
struct wizard_display_state {
    std::string title; // heading of the body area
    std::string status_text; // the message frame under the heading, shown while not empty
    wizard_func* back_step = wizard_step_none; // Back and Escape; none disables them
    wizard_func* next_step = wizard_step_none; // Continue and Enter; none disables them, quit makes it "Quit"
    float progress = -1.0f; // the progress bar (0 to 1) is shown while above 0
    std::string detail_text; // the line shown with the progress bar
    int32_t settings_allowed = 0; // non-zero shows the settings button, unless the next step is quit
    std::vector<std::string> choice_labels; // one large button per label; the main window has room for 10
    std::vector<wizard_func*> choice_steps; // parallel to the labels: the target of each choice button

    // Back to the values above.
    void reset() { *this = wizard_display_state {}; }
};
