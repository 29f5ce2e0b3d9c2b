/*
 * Asks the user for a folder with a modal GTK chooser and returns the path as a malloc'd string.
 * One entry point only adds translated button texts; the other builds the dialog, runs it through
 * gtk_run_dialog and reads the choice. A cancel, a stop signal and a failed allocation all give
 * the same null.
 */
#include "platform/display/folder_picker.h"

#include "core/types/translate.h"
#include "platform/display/gtk_dialog.h"

#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <string>

char* choose_folder_dialog(const char* title, const char* message, const char* start_folder)
{
    // The underscore marks the mnemonic: "Cancel" becomes "_Cancel", with C as its access key.
    const std::string cancel = "_" + translate_string("Cancel");
    const std::string select = "_" + translate_string("Select");
    return choose_folder_dialog_labelled(title, message, start_folder, cancel.c_str(), select.c_str());
}

char* choose_folder_dialog_labelled(const char* title, const char* message, const char* start_folder,
    const char* cancel_label, const char* select_label)
{
    if (!gtk_dialogs_available())
        return nullptr;

    GtkWidget* dialog = gtk_file_chooser_dialog_new(title ? title : "", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        cancel_label ? cancel_label : "_Cancel", GTK_RESPONSE_CANCEL, select_label ? select_label : "_Select",
        GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (start_folder && *start_folder)
        gtk_file_chooser_set_current_folder(chooser, start_folder);
    if (message && *message) {
        // Above the folders, as plain text (never markup: a translation may hold any character).
        GtkWidget* label = gtk_label_new(message);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_widget_set_margin_start(label, 6);
        gtk_widget_set_margin_end(label, 6);
        gtk_widget_set_margin_top(label, 6);
        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
        // The chooser already fills the content area, so the label, packed after it, is moved to
        // position 0.
        gtk_box_reorder_child(GTK_BOX(content), label, 0);
        gtk_widget_show(label);
    }

    char* result = nullptr;
    if (gtk_run_dialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // Null here, even after an accept, leaves the result null.
        if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
            std::string path = chosen;
            g_free(chosen);
            // The root "/" stays as it is, while "/home/a" becomes "/home/a/".
            if (path.empty() || path.back() != '/')
                path += '/';
            result = static_cast<char*>(std::malloc(path.size() + 1));
            if (result)
                std::memcpy(result, path.c_str(), path.size() + 1);
        }
    }
    // Only now, since the chooser queried above is this same widget.
    gtk_widget_destroy(dialog);
    gtk_dialogs_finish_pending();
    return result;
}
