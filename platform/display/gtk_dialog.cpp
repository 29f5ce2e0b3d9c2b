#include "platform/display/gtk_dialog.h"

#include "platform/process_signals.h"

#include <cstdlib>
#include <glib-unix.h>
#include <gtk/gtk.h>

namespace {

enum class gtk_readiness { untried, ready, unavailable };

gtk_readiness s_gtk = gtk_readiness::untried; // main thread only

bool display_named()
{
    const char* name = std::getenv("DISPLAY");
    return name && *name;
}

// The stop signal's wake descriptor became readable while a dialog runs: the dialog closes unanswered.
gboolean close_on_stop(gint, GIOCondition, gpointer dialog)
{
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
}

} // namespace

int gtk_run_dialog(GtkDialog* dialog)
{
    // The descriptor stays readable until the program's own loop takes the note, which it cannot do while the
    // dialog runs: a signal that comes between here and the dialog's loop is seen there too.
    GSource* watch = nullptr;
    if (const int wake = platform_stop_wake_descriptor(); wake >= 0) {
        watch = g_unix_fd_source_new(wake, G_IO_IN);
        g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&close_on_stop)),
            dialog, nullptr);
        g_source_attach(watch, nullptr);
    }
    const int response = platform_stop_signal() != 0 ? GTK_RESPONSE_DELETE_EVENT : gtk_dialog_run(dialog);
    if (watch) {
        g_source_destroy(watch);
        g_source_unref(watch);
    }
    return response;
}

bool gtk_dialogs_available()
{
    // GTK opens its display once per process and cannot try again after a failure, so a missing display is
    // checked every time before GTK is asked, and a failed start is remembered.
    if (!display_named())
        return false;
    if (s_gtk == gtk_readiness::untried) {
        // The program's windows are X11 windows; the dialog belongs on the same server. GTK would otherwise set
        // the whole process's locale from the environment, and a decimal comma would then creep into every
        // number the program prints or parses (preference files, JSON, logs).
        gdk_set_allowed_backends("x11");
        gtk_disable_setlocale();
        s_gtk = gtk_init_check(nullptr, nullptr) ? gtk_readiness::ready : gtk_readiness::unavailable;
    }
    return s_gtk == gtk_readiness::ready;
}

void gtk_dialogs_finish_pending()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

bool gtk_message_box(const char* caption, const char* text)
{
    if (!gtk_dialogs_available())
        return false;
    // "%s": the text is shown as it is, whatever percent signs or markup it carries.
    GtkWidget* dialog
        = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text ? text : "");
    gtk_window_set_title(GTK_WINDOW(dialog), caption ? caption : "");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_beep(display);
    (void)gtk_run_dialog(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    gtk_dialogs_finish_pending();
    return true;
}
