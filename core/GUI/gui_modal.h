#pragma once
// Modal runs: a dialog that must be answered before its caller goes on (the alert and language dialogs, the
// install engine's abort and file-modified questions) becomes the GUI root and draws frames of its own until it
// is done. What such a run needs of the shell (one modal frame, the UI state, the open frame of the main window,
// whether a dialog can be shown at all) comes through one record, which the program fills from the shell
// (core/ui) and tests fill with counters.
//
// Rules every modal run keeps:
// - it never begins a frame while one is open: an open frame of the main window is ended first and begun again
//   after the run (suspend_open_frame / resume_frame), so a swapchain image is never acquired twice;
// - a run that cannot be shown (no display, no window, an automated run) draws nothing and answers its dialog's
//   default at once: a headless or automated run never waits for a click;
// - from its first frame to its end the run tells the shell that it is up (modal_run): whatever arrives meanwhile
//   for the screens below the dialog (the window's close request, a key command, a script's command) is the
//   run's and is dropped, never answered by another run over this one or replayed once the dialog is answered.
//
// Main thread only.

#include <cstdint>
#include <functional>

class gui_widget_controller;

struct gui_modal_services {
    // One frame of the modal loop: with pump 1 the window messages and the main loop's frame callback run too
    // (modal_loop_frame, core/ui/wmgr_frame.h).
    std::function<void(int32_t pump)> modal_loop_frame {};
    // Whether a dialog can be shown and answered by a user now. Empty: false.
    std::function<bool()> can_show_dialogs {};
    // The application's UI state word and its change (app_set_ui_state with a focus mode; app_enter_state with a
    // state and a GUI root to restore).
    std::function<int32_t()> ui_state {};
    std::function<void(int32_t state, int32_t focus_mode)> set_ui_state {};
    std::function<void(int32_t state, gui_widget_controller* root)> enter_state {};
    // Ends the main window's frame when one is open on this thread and answers whether it did; resume_frame
    // begins it again.
    std::function<bool()> suspend_open_frame {};
    std::function<void()> resume_frame {};
    // The command line's per-frame turn while scripts are allowed (a test script presses a dialog's buttons).
    std::function<void()> command_line_per_frame {};
    // The program is quitting: a modal run ends with its dialog's default.
    std::function<bool()> quit_requested {};
    // A run that is shown begins (true, before its first frame) and ends (false, after its last turn); runs nest.
    std::function<void(bool running)> modal_run {};
};

// Tells the shell, through the installed record, that a shown run is up from here to the end of the scope.
class gui_modal_run_scope {
public:
    gui_modal_run_scope();
    ~gui_modal_run_scope();
    gui_modal_run_scope(const gui_modal_run_scope&) = delete;
    gui_modal_run_scope& operator=(const gui_modal_run_scope&) = delete;
};

// The UI state of a modal dialog run: the main loop's frame callback skips the runloop tasks.
inline constexpr int32_t gui_ui_state_modal_dialog = 994;

// Through the installed record, with the defaults above when a member is empty.
void gui_modal_loop_frame(int32_t pump);
bool gui_can_show_dialogs();
bool gui_modal_quit_requested();
