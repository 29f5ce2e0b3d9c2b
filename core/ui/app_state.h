#pragma once
// The shell's process-wide state words that the alert reporter, the command registry and the frame timer need:
// the UI state word and the modal-loop flags. The main thread's identity and the quit and shutdown flags are the
// runtime's (core/thread/runtime_state.h).
//
// Written on the main thread; read from any thread (atomics), since the alert reporter reads the flags on
// whichever thread raises an alert.

#include <cstdint>

// The UI state word: -1 not yet entered, 0 normal, 994 a modal dialog owns the screen, 991..1007 the band in
// which the frame callback does not draw, 1000 keyboard blocked.
inline constexpr int32_t ui_state_modal_dialog = 994;
inline constexpr int32_t ui_state_keyboard_blocked = 1000;
int32_t app_ui_state();
void app_store_ui_state(int32_t state);

// True while a modal loop produces a frame (its message pump included).
bool app_in_modal_loop();
void app_set_in_modal_loop(bool in_loop);

// Set by a modal dialog when the user is done with it; cleared by whoever starts a modal run.
bool app_modal_dialog_done();
void app_set_modal_dialog_done(bool done);
