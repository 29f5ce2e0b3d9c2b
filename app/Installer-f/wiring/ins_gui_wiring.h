#pragma once
// The installer's wiring of the widget toolkit's windows and dialogs to the shell: the records through which the
// toolkit reaches the shell's OS windows (pop-outs and full-screen floating windows are windows of the shell's
// window manager), its modal runs (the shell's modal frame, UI state and open frame) and the pointer's cursors
// (made from the art's cursor images, with the key bindings' key-seen flag for the help tips); the floating
// window manager as the GUI root of the normal UI state; and the planning's question about a file the user changed,
// put to the user in the file-modified dialog (ins_dialogs.h).
//
// ins_install_gui_wiring() runs once, on the main thread, from ins_install_shell_wiring.

#include "app/Installer-f/engine/ins_plan.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_help_tips.h"
#include "core/GUI/gui_modal.h"

// Installs the records below and registers the floating window manager with the toolkit's shell interface.
void ins_install_gui_wiring();

// The records themselves (tests install them where they build a window of their own).
gui_os_window_services ins_os_window_record();
gui_modal_services ins_modal_record();
gui_cursor_services ins_cursor_record();
ins_plan_services ins_plan_record();
