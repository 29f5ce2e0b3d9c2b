#pragma once
// The shell's process-wide state words that the alert reporter, the command registry and the frame timer need:
// the UI state and the modal-loop flags. The main thread's identity and the quit and shutdown flags are the
// runtime's (core/thread/runtime_state.h).
//
// Written on the main thread; read from any thread (atomics), since the alert reporter reads the flags on
// whichever thread raises an alert.

#include <cstdint>

// The UI state: which GUI root the program shows and what the frame callback does. Stored as its 32-bit code,
// so that a saved state comes back as it was (app_enter_state); codes without a name lie in the no-draw band.
enum class ui_state : int32_t {
    // Start-up has not entered a state yet: the next idle callback shows the floating window manager and enters
    // normal.
    not_entered = -1,
    // The floating window manager is the GUI root; the frame is drawn and the runloop runs.
    normal = 0,
    // A modal dialog (the alert or the language picker) owns the screen and the GUI root: the frame callback
    // neither draws nor runs the runloop.
    modal_dialog = 994,
    // The key bindings ignore key events. Nothing in this program enters it.
    keyboard_blocked = 1000,
};

// The no-draw band, which holds modal_dialog and keyboard_blocked: while the state lies in it the frame callback
// does not draw the installer's frame.
inline constexpr int32_t ui_state_no_draw_first = 991;
inline constexpr int32_t ui_state_no_draw_last = 1007;
constexpr bool ui_state_draws_frame(ui_state state)
{
    return static_cast<int32_t>(state) < ui_state_no_draw_first || static_cast<int32_t>(state) > ui_state_no_draw_last;
}

ui_state app_ui_state();
// Stores the state and nothing else.
void app_store_ui_state(ui_state state);
// Switches the UI state: normal shows the floating window manager as the GUI root with the focus mode, the modal
// dialog leaves the root to the dialog's run, any other state clears the root; then the state is stored. The
// window manager applies the current state again when the main window changes size, so that the GUI lays itself
// out anew. Main thread.
void app_set_ui_state(ui_state state, int32_t focus_mode);

// True while a modal loop produces a frame (its message pump included).
bool app_in_modal_loop();
void app_set_in_modal_loop(bool in_loop);

// A modal run (a dialog's run until it is answered, its frames and what runs between them: the command line's
// turn, the deferred calls) begins and ends; runs nest. While one is up, what arrives for the screens below it
// belongs to the run: the command registry drops the beginning of a command (the window's close request, a key,
// a script's command line), so that nothing opens a second run over the dialog or reaches the screen once the
// dialog is answered.
void app_begin_modal_run();
void app_end_modal_run();
bool app_in_modal_run();

// Set by a modal dialog when the user is done with it; cleared by whoever starts a modal run.
bool app_modal_dialog_done();
void app_set_modal_dialog_done(bool done);
