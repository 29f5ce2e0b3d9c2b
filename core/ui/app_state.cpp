/*
 * Holds the UI state and the modal flags as separate atomics, so a reader of two of them gets no
 * joint snapshot.
 */
#include "core/ui/app_state.h"

#include "core/ui/shell_gui.h"

#include <atomic>

namespace {
std::atomic<int32_t> s_ui_state { static_cast<int32_t>(ui_state::not_entered) };
std::atomic<bool> s_in_modal_loop { false };
std::atomic<bool> s_modal_dialog_done { false };
std::atomic<int32_t> s_modal_runs { 0 };
}

ui_state app_ui_state() { return static_cast<ui_state>(s_ui_state.load()); }

void app_store_ui_state(ui_state state) { s_ui_state.store(static_cast<int32_t>(state)); }

void app_set_ui_state(ui_state state, int32_t focus_mode)
{
    shell_gui& gui = shell_gui_get();
    if (state == ui_state::normal)
        gui.show_window_manager(focus_mode);
    else if (state != ui_state::modal_dialog)
        gui.set_root_controller(nullptr, focus_mode);
    // Stored after the GUI calls, so code that runs inside them still reads the previous state.
    app_store_ui_state(state);
}

bool app_in_modal_loop() { return s_in_modal_loop.load(); }

void app_set_in_modal_loop(bool in_loop) { s_in_modal_loop.store(in_loop); }

void app_begin_modal_run() { s_modal_runs.fetch_add(1); }

void app_end_modal_run()
{
    // Never below zero: an end without its begin changes nothing.
    int32_t runs = s_modal_runs.load();
    // A failed exchange reloads runs, so the zero test is made on the current count: from 1, two
    // racing ends leave 0, because the loser reads 0 and stops.
    while (runs > 0 && !s_modal_runs.compare_exchange_weak(runs, runs - 1)) { }
}

bool app_in_modal_run() { return s_modal_runs.load() > 0; }

bool app_modal_dialog_done() { return s_modal_dialog_done.load(); }

void app_set_modal_dialog_done(bool done) { s_modal_dialog_done.store(done); }
