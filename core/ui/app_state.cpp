#include "core/ui/app_state.h"

#include "platform/threads.h"

#include <atomic>

namespace {
std::atomic<uint32_t> s_main_thread_id { 0 }; // 0: not recorded yet; no thread has id 0
std::atomic<int32_t> s_ui_state { -1 };
std::atomic<bool> s_in_modal_loop { false };
std::atomic<bool> s_modal_dialog_done { false };
std::atomic<bool> s_shutting_down { false };
}

void app_record_main_thread() { s_main_thread_id.store(platform_current_thread_id()); }

bool is_main_thread()
{
    const uint32_t id = s_main_thread_id.load();
    return id != 0 && id == platform_current_thread_id();
}

int32_t app_ui_state() { return s_ui_state.load(); }

void app_store_ui_state(int32_t state) { s_ui_state.store(state); }

bool app_in_modal_loop() { return s_in_modal_loop.load(); }

void app_set_in_modal_loop(bool in_loop) { s_in_modal_loop.store(in_loop); }

bool app_modal_dialog_done() { return s_modal_dialog_done.load(); }

void app_set_modal_dialog_done(bool done) { s_modal_dialog_done.store(done); }

bool app_shutting_down() { return s_shutting_down.load(); }

void app_set_shutting_down() { s_shutting_down.store(true); }
