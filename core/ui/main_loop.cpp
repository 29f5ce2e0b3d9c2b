#include "core/ui/main_loop.h"

#include "core/debug/debug_log.h"
#include "core/gfx/gfx_fatal.h"
#include "core/thread/pfx_profiler.h"
#include "core/thread/runtime_state.h"
#include "core/ui/app_state.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/device_events.h"
#include "core/ui/ktim.h"
#include "core/ui/shell_gui.h"
#include "core/ui/worker_threads.h"
#include "platform/display/event_pump.h"
#include "platform/process_signals.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int32_t k_pump_wait_unit_ms = 16;

uint64_t s_input_at_pause_end = 0; // main thread

// A stop signal is the system asking the program to end, as a session's end asks a window on the desktop: it
// becomes the quit request, once, in whichever loop's pump sees it first (a dialog's modal loop ends on it too).
// What an unfinished install leaves is the program's to take away once its loop has ended.
void take_stop_signal()
{
    static bool taken = false; // main thread
    const int number = platform_stop_signal();
    if (number == 0 || taken)
        return;
    taken = true;
    debug_log_printf(1, "SYS", "%s received: the program ends", platform_signal_name(number));
    request_app_quit();
}

} // namespace

void pump_os_messages(int32_t wait_hint)
{
    const int32_t units = std::clamp(wait_hint, 0, INT_MAX / k_pump_wait_unit_ms);
    (void)display_pump(units * k_pump_wait_unit_ms);
    // What Windows would have posted to the window as device changes.
    app_check_device_changes();
    take_stop_signal();
}

void pause_frame_for_input(int32_t pause_ms)
{
    if (display_input_taken() == s_input_at_pause_end && display_wait_for_input(pause_ms))
        pump_os_messages(0);
    s_input_at_pause_end = display_input_taken();
}

void run_app_loop(const app_idle_function& idle, const app_frame_function& frame)
{
    while (!app_quit_requested()) {
        const int32_t hint = idle ? idle() : 0;
        pump_os_messages(hint);
        if (frame)
            frame();
    }
}

void run_app_loop_once(const app_idle_function& idle, const app_frame_function& frame)
{
    if (idle)
        (void)idle();
    pump_os_messages(0);
    if (frame)
        frame();
}

int32_t app_idle_callback()
{
    get_key_bindings().set_key_seen(false);
    if (app_ui_state() == ui_state::not_entered) {
        shell_gui_get().show_window_manager(0);
        app_store_ui_state(ui_state::normal);
    }
    const auto services = UTL_services<main_loop_services>::get();
    return services->command_line_acting && services->command_line_acting() ? 0 : 1;
}

void app_frame_callback()
{
    shell_gui_get().repeat_held_mouse();
    const auto services = UTL_services<main_loop_services>::get();
    // A GUI modal run serves the command line itself, and a dialog's modal frame keeps it quiet.
    if (!app_in_modal_loop() && services->command_line_allowed && services->command_line_allowed()
        && services->command_line_per_frame)
        services->command_line_per_frame();
    get_ktim().update();
    get_key_bindings().tick_held();
    // Once the program is on its way out (a quit from the window, the command line or a script), no frame is
    // drawn any more: the loop ends before anyone could see it.
    if (ui_state_draws_frame(app_ui_state()) && !app_in_modal_loop() && !app_quit_requested()) {
        if (services->draw_installer_frame)
            services->draw_installer_frame();
        gfx_mark_frames_started();
    } else if (app_in_modal_loop() && services->pace_frame) {
        // A dialog's modal frame went through the same skip as the installer's frames (a picture that would not
        // change is not drawn again); it waits as they do, so that a dialog waiting for an answer does not spin.
        services->pace_frame();
    }
    frame_swap();
    // Drawing may have entered another state (a dialog opened from the GUI). The slice itself skips the modal
    // dialog's state.
    (void)app_run_runloop_slice();
}

void app_enter_state(ui_state state, gui_widget_controller* controller)
{
    app_set_ui_state(state, 0);
    app_set_modal_dialog_done(false);
    if (controller)
        shell_gui_get().set_root_controller(controller, 0);
}

float get_double_click_seconds() { return 500 / 1000.0f; }
