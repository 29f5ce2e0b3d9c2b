#include "platform/display/folder_picker.h"

#include "core/types/translate.h"

#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <string>

namespace {

enum class gtk_readiness { untried, ready, unavailable };

gtk_readiness s_gtk = gtk_readiness::untried;

bool display_named()
{
    const char* name = std::getenv("DISPLAY");
    return name && *name;
}

// GTK opens its display once per process and cannot try again after a failure, so a missing display is
// checked every time before GTK is asked, and a failed start is remembered.
bool gtk_ready()
{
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

// Lets GTK unmap and free the dialog before control goes back to the program's own loop.
void finish_pending_events()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

} // namespace

char* choose_folder_dialog(const char* title, const char* start_folder)
{
    if (!gtk_ready())
        return nullptr;

    const std::string cancel = "_" + translate_string("Cancel");
    const std::string select = "_" + translate_string("Select");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title ? title : "", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        cancel.c_str(), GTK_RESPONSE_CANCEL, select.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (start_folder && *start_folder)
        gtk_file_chooser_set_current_folder(chooser, start_folder);

    char* result = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
            std::string path = chosen;
            g_free(chosen);
            if (path.empty() || path.back() != '/')
                path += '/';
            result = static_cast<char*>(std::malloc(path.size() + 1));
            if (result)
                std::memcpy(result, path.c_str(), path.size() + 1);
        }
    }
    gtk_widget_destroy(dialog);
    finish_pending_events();
    return result;
}
