/*
 * Asks for a user name and a password in a modal GTK dialog and hands them back through the
 * caller's two buffers. Both buffers are zeroed before the display check, so a prompt that cannot
 * open or is refused leaves empty texts. The dialog is built as a grid of rows, run until it is
 * answered, and read only when the answer is OK. Its entries are emptied on either answer, before
 * the dialog is destroyed.
 */
#include "platform/display/credentials_dialog.h"

#include "platform/display/gtk_dialog.h"

#include <cstring>
#include <gtk/gtk.h>

namespace {

// Keeps null away from GTK: in gtk_dialog_new_with_buttons a null label would end the argument
// list early and drop the buttons after it.
const char* text_or_empty(const char* text) { return text ? text : ""; }

GtkWidget* add_entry(GtkGrid* grid, int row, const char* label_text, const char* name, size_t buffer_size)
{
    GtkWidget* label = gtk_label_new_with_mnemonic(text_or_empty(label_text));
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_name(entry, name);
    gtk_widget_set_hexpand(entry, TRUE);
    // A UTF-8 character takes at most four bytes and the zero takes one: a buffer of 256 gives
    // (256 - 1) / 4 = 63 characters, at most 252 bytes. A size of 0 would wrap in the subtraction.
    gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>((buffer_size - 1) / 4));
    // Enter activates the dialog's default button, which credentials_dialog makes OK through the
    // default response.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    gtk_grid_attach(grid, label, 0, row, 1, 1);
    gtk_grid_attach(grid, entry, 1, row, 1, 1);
    return entry;
}

// Copies the entry's text into the buffer (it fits: the entry's length is bound by the buffer's size).
void take_text(GtkWidget* entry, char* buffer, size_t size)
{
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    const size_t length = text ? std::strlen(text) : 0;
    // Text of size bytes or more is cut to size - 1, so the zero below stays inside the buffer.
    const size_t copied = length < size ? length : size - 1;
    if (copied > 0)
        std::memcpy(buffer, text, copied);
    buffer[copied] = '\0';
}

// Empties the entry; GTK's own buffer overwrites the text it lets go of.
void wipe_entry(GtkWidget* entry) { gtk_editable_delete_text(GTK_EDITABLE(entry), 0, -1); }

} // namespace

bool credentials_dialog(void* parent, const credentials_dialog_texts& texts, char* user, size_t user_size,
    char* password, size_t password_size)
{
    std::memset(user, 0, user_size);
    std::memset(password, 0, password_size);
    if (!gtk_dialogs_available())
        return false;

    GtkWindow* owner = parent ? GTK_WINDOW(parent) : nullptr;
    // Not destroyed with its parent: the entries are read and emptied after the loop, whatever ended it.
    GtkWidget* dialog = gtk_dialog_new_with_buttons(text_or_empty(texts.caption), owner, GTK_DIALOG_MODAL,
        text_or_empty(texts.cancel_label), GTK_RESPONSE_CANCEL, text_or_empty(texts.ok_label), GTK_RESPONSE_OK,
        nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    if (owner)
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
    // The address as plain text: never markup, whatever it holds.
    GtkWidget* message = gtk_label_new(text_or_empty(texts.message));
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
    gtk_label_set_xalign(GTK_LABEL(message), 0.0f);
    gtk_grid_attach(GTK_GRID(grid), message, 0, 0, 2, 1);
    GtkWidget* user_entry = add_entry(GTK_GRID(grid), 1, texts.user_label, credentials_dialog_user_entry, user_size);
    GtkWidget* password_entry
        = add_entry(GTK_GRID(grid), 2, texts.password_label, credentials_dialog_password_entry, password_size);
    gtk_entry_set_visibility(GTK_ENTRY(password_entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password_entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid, TRUE, TRUE, 0);
    gtk_widget_show_all(grid);
    gtk_widget_grab_focus(user_entry);

    const bool accepted = gtk_run_dialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    if (accepted) {
        take_text(user_entry, user, user_size);
        take_text(password_entry, password, password_size);
    }
    // Runs after the copies, which read the entries' own text, and before the destroy, which ends
    // the entries.
    wipe_entry(user_entry);
    wipe_entry(password_entry);
    gtk_widget_destroy(dialog);
    gtk_dialogs_finish_pending();
    return accepted;
}
