/*
 * Passes a modal run's calls on to the callbacks in the gui_modal_services record, looked up again
 * on each call; an empty callback means nothing happens or the answer is false.
 */
#include "core/GUI/gui_modal.h"

#include "core/types/UTL_services.h"

void gui_modal_loop_frame(int32_t pump)
{
    const auto services = UTL_services<gui_modal_services>::get();
    if (services->modal_loop_frame)
        services->modal_loop_frame(pump);
}

bool gui_can_show_dialogs()
{
    const auto services = UTL_services<gui_modal_services>::get();
    return services->can_show_dialogs && services->can_show_dialogs();
}

gui_modal_run_scope::gui_modal_run_scope()
{
    const auto services = UTL_services<gui_modal_services>::get();
    if (services->modal_run)
        services->modal_run(true);
}

// The end is reported through the record found now, not one remembered from the constructor.
gui_modal_run_scope::~gui_modal_run_scope()
{
    const auto services = UTL_services<gui_modal_services>::get();
    if (services->modal_run)
        services->modal_run(false);
}

bool gui_modal_quit_requested()
{
    const auto services = UTL_services<gui_modal_services>::get();
    return services->quit_requested && services->quit_requested();
}
