#pragma once
// A dialog its caller waits for: run_modal makes it the GUI root (mode 1, over the screen that was showing) and
// draws modal frames until the dialog says it is done, then gives the screen back; the caller reads the answer
// from the dialog afterwards. The install engine's abort and file-modified questions are such dialogs.
//
// A run that cannot be shown (no display, an automated run: gui_can_show_dialogs false) returns at once and
// draws nothing, and a quit request ends the loop: either way the dialog keeps the answer it had before any
// button was pressed, which each dialog documents as its default.
//
// Main thread only.

#include "core/GUI/gui_widget_controller.h"

#include <string>

class gui_synchronous_widget_controller : public gui_layout_widget_controller {
public:
    using gui_layout_widget_controller::gui_layout_widget_controller;

    virtual bool is_done() { return m_done; }

    // The modal run through gui_modal_services (core/GUI/gui_modal.h): an open frame of the main window is
    // ended first and begun again at the end; the UI state and the GUI root are remembered, the dialog becomes
    // the root with mode 1, and until is_done (or a quit request) every turn runs one modal frame with pump 1,
    // the command line's per-frame turn and the deferred calls, all of it inside the shell's modal run (what
    // arrives meanwhile for the screen below is the run's); last the remembered state and root come back.
    // Answers whether the dialog was answered (is_done), false when it could not be shown or the program quits.
    bool run_modal();

protected:
    bool m_done = false;
};
