#pragma once
// The folder picker: the desktop's folder chooser (GTK), for the installer's choice of a destination.
//
// Without a display (no DISPLAY, or a server that cannot be reached) there is no picker and the answer is the
// same as a cancel, at once: nothing ever waits for a user who cannot be there. The dialog is modal and runs
// GTK's own loop until the user answers; the program's windows keep their contents meanwhile.
//
// Main thread only (GTK's).

// Shows the chooser with `title` as its window's title and `message` (what the user is asked to pick; none when
// null or empty) as a line of plain text above the folders, opened on `start_folder` when that is given. Returns
// the chosen folder in the program's path form, ending with one '/', as a string the caller releases with
// std::free; null when the user cancels, the choice is no local folder, or there is no display. The path is
// returned as the system gives it: ':' is an ordinary character of a Linux name, never a drive separator.
char* choose_folder_dialog(const char* title, const char* message, const char* start_folder);

// The same with the buttons' texts given, translated, with their mnemonic marks ("_Cancel", "_Select"): the
// program's translations live outside the desktop's module, which calls this.
char* choose_folder_dialog_labelled(const char* title, const char* message, const char* start_folder,
    const char* cancel_label, const char* select_label);
