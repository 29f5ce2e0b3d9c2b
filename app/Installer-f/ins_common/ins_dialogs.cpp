/*
 * Builds two modal questions and turns the button pressed into an answer for the caller. Each
 * constructor lays out its whole window, run_modal then blocks, and execute receives the pressed
 * button's command id, stores the answer and sets m_done. The answer members start at a default,
 * so a dialog that ends without a press still has a defined result. The two free functions wrap
 * this sequence, and the only state shared between dialogs is the flag behind the file-modified
 * checkbox.
 */
#include "app/Installer-f/ins_common/ins_dialogs.h"

#include "app/Installer-f/engine/ins_plan.h"
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/debug/debug_log.h"
#include "core/thread/runtime_state.h"
#include "core/types/translate.h"

namespace {

// Text styles of the toolkit's style table.
constexpr int32_t k_body_style = 10;
constexpr int32_t k_path_style = 3;

} // namespace

// ---- Abort ----

abort_dialog::abort_dialog(const std::string& title, const std::string& message, const std::string& abort_label,
    const std::string& abort_explanation, const std::string& continue_label, const std::string& continue_explanation)
    : gui_synchronous_widget_controller("Abort dialog")
{
    // The callers pass their texts translated (the message is often put together from several): they are shown
    // as given, never looked up again.
    v11_ui_builder builder(this, false);
    // The window's own three button slots stay empty, with blank labels and id -1, because the two
    // answers are built below as rows that pair a button with its explanation.
    builder.begin_centered_window(title, std::string(), -1, std::string(), -1, std::string(), -1, 70);
    builder.begin_packer("Cancel installation inner container");
    // The buttons are packed at the bottom first; the message added after pack_fill takes the
    // space that remains.
    builder.pack_bottom();
    builder.begin_vertical(3, 3, "Buttons");
    builder.set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 8.0f);

    // Continue first, then abort; each a button beside its explanation.
    struct row {
        // References to the constructor's parameters, which is enough because the rows are used
        // only inside the constructor.
        const std::string& label;
        const std::string& explanation;
        int32_t command;
    };
    const row rows[] = {
        { continue_label, continue_explanation, ins_abort_command_continue },
        { abort_label, abort_explanation, ins_abort_command_abort },
    };
    for (const row& r : rows) {
        builder.begin_uniform_row(3, "Btn container");
        builder.set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 8.0f);
        // Stretch 1 here against 2 for the explanation gives the text the larger share of the row.
        builder.set_row_col_stretch(1.0f);
        builder.begin_row(3, 2, "Btn frame");
        if (r.command == ins_abort_command_continue)
            builder.add_minor_button(r.label, r.command, 200.0f, 10.0f);
        else
            builder.add_tertiary_button(r.label, r.command, 200.0f, 12.0f);
        builder.end_container();
        builder.set_row_col_stretch(2.0f);
        builder.begin_row(3, 2, "Msg frame");
        builder.add_label(r.explanation, k_body_style);
        builder.end_container();
        // Closes the row's outer container, after the message frame just above. Every begin in the
        // loop needs its own end, or the second row would be nested inside the first.
        builder.end_container();
    }

    builder.end_container();
    builder.pack_fill();
    builder.add_label(message, k_body_style);
    builder.end_container();
    builder.end_centered_window();
    builder.finish();
}

void abort_dialog::execute(int32_t id)
{
    // Set for whichever command arrives, so one press is enough to end the modal loop.
    m_done = true;
    m_abort = id == ins_abort_command_abort;
}

bool ins_show_abort_alert(const std::string& title, const std::string& message, const std::string& abort_label,
    const std::string& abort_explanation, const std::string& continue_label, const std::string& continue_explanation)
{
    debug_log_printf(1, "DLG", "Displaying alert:");
    debug_log_printf(1, "DLG", "\t%s", title.c_str());
    // The text is passed as an argument, never as the format, so a percent sign in a message is
    // printed as it is.
    debug_log_printf(1, "DLG", "\t%s", message.c_str());
    abort_dialog dialog(title, message, abort_label, abort_explanation, continue_label, continue_explanation);
    // False when no button was pressed. That alone is not logged as "No answer": without a quit
    // request, as when no display is available, the log says "continue", which is also what is
    // returned.
    const bool answered = dialog.run_modal();
    const bool abort = dialog.abort();
    // A quit (a stop signal, the end of the session) ends the dialog's loop with no button pressed: the log says
    // so rather than put a choice on the user's account.
    if (!answered && app_quit_requested())
        debug_log_printf(1, "DLG", "\tNo answer: the program is ending.");
    else
        debug_log_printf(1, "DLG", "\tUser decided to %s.", abort ? "abort" : "continue");
    return abort;
}

// ---- File modified ----

bool& ins_file_modified_for_all()
{
    // Static because the checkbox is bound to this variable's address, and the value has to
    // outlive each dialog.
    static bool for_all = false;
    return for_all;
}

file_modified_dialog::file_modified_dialog(const std::string& path, bool delete_mode)
    : gui_synchronous_widget_controller("File modified dialog")
{
    // Only the English texts are chosen here; they are translated where they are added below. In
    // delete mode the label, the path and the reason read as one sentence running over three
    // lines.
    const char* const first = delete_mode ? "The installer is about to delete the file:"
                                          : "The installer is about to install the file:";
    const char* const second = delete_mode ? "because we no longer use this file, but it appears you have modified it."
                                           : "but it appears you have modified this file.";
    const char* const action = delete_mode ? "Delete the Old File" : "Overwrite the Old File";

    v11_ui_builder builder(this, false);
    // Each label is followed by the id its button sends to execute. The keep button takes the
    // middle slot, which stays visible only because get_value answers 1 for its id.
    builder.begin_centered_window(translate_string("FILE CHANGES DETECTED"), translate_string(action),
        ins_file_modified_command_replace, translate_string("Keep the Old File"), ins_file_modified_command_keep,
        translate_string("Cancel the Installation"), ins_file_modified_command_cancel, 70);
    builder.begin_packer("File modified dialog inner container");
    builder.pack_bottom();
    builder.add_checkbox_frame_with_id(translate_string("Do this for all files in this directory"),
        bind_bool(&ins_file_modified_for_all()), std::string(), 0, -1);
    builder.pack_fill();
    builder.begin_vertical(3, 3, "Text content");
    builder.set_row_col_padding_and_gap(0.0f, 8.0f, 0.0f, 0.0f, 8.0f);
    builder.add_label(translate_string(first), k_body_style);
    // The path is shown as given, without a lookup in the translations.
    builder.add_label(path, k_path_style);
    builder.add_label(translate_string(second), k_body_style);
    builder.add_label(translate_string("What would you like to do?"), k_body_style);
    builder.end_container();
    builder.end_container();
    builder.end_centered_window();
    builder.finish();
}

void file_modified_dialog::execute(int32_t id)
{
    m_choice = id;
    m_done = true;
    // With the box ticked, keep (1) is stored as 3 and replace (0) as 2, which tells the planning
    // to apply the answer to the rest of the folder. Cancel is left out because it ends the whole
    // installation, so it has no folder form.
    if (ins_file_modified_for_all() && id != ins_file_modified_command_cancel)
        m_choice = id == ins_file_modified_command_keep ? ins_modified_keep_folder : ins_modified_replace_folder;
}

float file_modified_dialog::get_value(int32_t id)
{
    // Ids other than the keep button's go to the base class, so its handling of other values is
    // unchanged.
    return id == ins_file_modified_command_keep ? 1.0f : gui_synchronous_widget_controller::get_value(id);
}

int32_t ins_ask_file_modified(const std::string& full_path, bool delete_mode)
{
    file_modified_dialog dialog(full_path, delete_mode);
    // The result can be ignored: if no button was pressed, the choice still has its initial value,
    // which is tested below.
    dialog.run_modal();
    // No answer (nobody could be asked, or the program quits): the planning keeps the file and says so. A command
    // that is none of the buttons (a script's) keeps it too.
    const int32_t choice = dialog.choice();
    // Tested before the range check, since 5 lies above cancel (4) and would otherwise come out as
    // keep, hiding from the planning that nobody answered.
    if (choice == ins_file_modified_no_choice)
        return ins_modified_unanswered;
    // Relies on the answers being numbered without a gap from replace (0) to cancel (4); a new
    // answer has to fall inside that range to get through.
    return choice >= ins_modified_replace && choice <= ins_modified_cancel ? choice : ins_modified_keep;
}
