/*
 * Keeps one loading screen for the whole process and draws a single frame of it per call, with a
 * depth counter that lets nested calls share it.
 */
#include "app/Installer-f/windows/ins_init_progress.h"

#include "app/Installer-f/windows/ui_screen_loading.h"
#include "core/GUI/gui_modal.h"
#include "core/types/UTL_services.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace {

ui_screen_loading* s_screen = nullptr; // made by the first call, never deleted
int32_t s_depth = 0;
// The GUI root and UI state of each outermost call.
std::vector<std::pair<gui_widget_controller*, int32_t>> s_saved;

} // namespace

ui_screen_loading* ins_loading_screen() { return s_screen; }

void show_init_progress(const std::string& message, float fraction)
{
    if (!s_screen)
        s_screen = new ui_screen_loading(false);
    s_screen->set_status(message, fraction);

    const auto services = UTL_services<gui_modal_services>::get();
    // The depth goes up before the frame is drawn, so a call made from inside that frame sees 1
    // and saves nothing. A state of -1 stands for a missing ui_state hook.
    if (s_depth++ == 0) {
        s_saved.emplace_back(gui_get_root_controller(), services->ui_state ? services->ui_state() : -1);
        gui_set_root_controller(s_screen, 1);
    }
    const bool suspended = services->suspend_open_frame && services->suspend_open_frame();
    gui_modal_loop_frame(0);
    if (suspended && services->resume_frame)
        services->resume_frame();
    if (--s_depth == 0) {
        const auto [root, state] = s_saved.back();
        s_saved.pop_back();
        // enter_state takes state and root together; without it each is put back separately.
        if (services->enter_state) {
            services->enter_state(state, root);
        } else {
            if (services->set_ui_state)
                services->set_ui_state(state, 0);
            gui_set_root_controller(root, 0);
        }
    }
}
