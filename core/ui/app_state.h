#pragma once
// The shell's process-wide state words that the alert reporter, the command registry and the frame timer need:
// the main thread's identity, the UI state word, the modal-loop flags and the shutting-down flag.
//
// Written on the main thread; read from any thread (atomics), since a worker thread asks is_main_thread() and
// the alert reporter reads the flags on whichever thread raises an alert.

#include <cstdint>

// Records the calling thread as the main thread (start-up, once).
void app_record_main_thread();
// True on the main thread once start-up has recorded it; false everywhere before.
bool is_main_thread();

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

// Set first thing by the orderly shutdown and never cleared.
bool app_shutting_down();
void app_set_shutting_down();
