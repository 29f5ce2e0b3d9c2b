#include "core/GUI/gui_synchronous.h"

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_modal.h"
#include "core/types/UTL_services.h"

bool gui_synchronous_widget_controller::run_modal()
{
    // Nobody could answer: the caller reads the dialog's default, and no frame is begun or ended.
    if (!gui_can_show_dialogs())
        return false;

    const auto services = UTL_services<gui_modal_services>::get();
    // A frame open on this thread is ended first: the modal frames acquire their own swapchain images.
    const bool resumed = services->suspend_open_frame && services->suspend_open_frame();
    const int32_t state = services->ui_state ? services->ui_state() : 0;
    gui_widget_controller* const previous_root = gui_get_root_controller();

    gui_set_root_controller(this, 1);
    {
        // What arrives for the screen below while the dialog is up is the run's (gui_modal.h).
        const gui_modal_run_scope run;
        while (!is_done() && !gui_modal_quit_requested()) {
            gui_modal_loop_frame(1);
            if (services->command_line_per_frame)
                services->command_line_per_frame();
            gui_run_deferred_calls();
        }
    }

    if (services->enter_state)
        services->enter_state(state, previous_root);
    // Without a shell to do it (or with no screen to return to) the dialog still stops being the root.
    if (gui_get_root_controller() == this)
        gui_set_root_controller(previous_root, 0);
    if (resumed && services->resume_frame)
        services->resume_frame();
    return is_done();
}
