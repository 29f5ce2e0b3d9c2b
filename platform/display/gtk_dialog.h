#pragma once
// The desktop's dialogs through GTK: the message box of alerts, and the one start of GTK that every dialog of
// the program shares (the folder picker's too).
//
// GTK is started at the first dialog, on the program's X display, and only when one is named: without a display
// there is no dialog and the caller shows its text another way, at once. Nothing here ever waits for a user who
// cannot be there. GTK cannot try again after a failed start, so a failure is remembered for the run.
//
// Main thread only (GTK's).

// Whether GTK is up on a display now, starting it on the first call that finds DISPLAY set. GTK is kept off the
// process's locale (a decimal comma would creep into every number the program writes) and to the X11 back end,
// where the program's own windows are.
bool gtk_dialogs_available();

// Runs `dialog` modally as gtk_dialog_run does, and ends it as a close of its window would
// (GTK_RESPONSE_DELETE_EVENT) once the program is asked to stop (SIGTERM, SIGINT, SIGHUP: platform/process_signals.h),
// so that a stop signal ends the program even while a dialog of GTK's own loop is open; when one came already, the
// dialog is not run at all.
typedef struct _GtkDialog GtkDialog; // as <gtk/gtk.h> declares it
int gtk_run_dialog(GtkDialog* dialog);

// Lets GTK unmap and free what a dialog left before control goes back to the program's own loop.
void gtk_dialogs_finish_pending();

// A modal information message box without an owner window: the caption as its title, the text as its message
// (shown as it is, never read as markup or a format), one OK button; the display's bell rings as it opens.
// Returns once the user has closed it, true. False at once, showing nothing, when no dialog is available.
bool gtk_message_box(const char* caption, const char* text);
