#include "core/ui/app_state.h"

#include <atomic>

namespace {
std::atomic<int32_t> s_ui_state { -1 };
std::atomic<bool> s_in_modal_loop { false };
std::atomic<bool> s_modal_dialog_done { false };
}

int32_t app_ui_state() { return s_ui_state.load(); }

void app_store_ui_state(int32_t state) { s_ui_state.store(state); }

bool app_in_modal_loop() { return s_in_modal_loop.load(); }

void app_set_in_modal_loop(bool in_loop) { s_in_modal_loop.store(in_loop); }

bool app_modal_dialog_done() { return s_modal_dialog_done.load(); }

void app_set_modal_dialog_done(bool done) { s_modal_dialog_done.store(done); }
