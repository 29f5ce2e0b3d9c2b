#pragma once
// The install engine's two questions to the user in the middle of a run: whether to abort the installation in
// progress, and what to do with an installed file the user changed that the installer is about to replace or
// delete. Both are synchronous dialogs (core/GUI/gui_synchronous.h): their caller runs them with run_modal, which
// returns once a button was pressed, and reads the answer from the dialog.
//
// When a dialog cannot be shown (no display, an automated run) or the program quits while it is shown, it keeps
// its default: the abort question answers "continue", the file-modified question "no answer" (5), with which the
// planning keeps the old file and says so. Both defaults lose nothing of the user's.
//
// Main thread only: the wizard's steps and the planning ask them, never the pipeline's worker threads.

#include "core/GUI/gui_synchronous.h"

#include <cstdint>
#include <string>

// Command ids of the abort dialog's buttons.
inline constexpr int32_t ins_abort_command_abort = 0;
inline constexpr int32_t ins_abort_command_continue = 1;

class abort_dialog final : public gui_synchronous_widget_controller {
public:
    // The texts are translated as they are shown.
    abort_dialog(const std::string& title, const std::string& message, const std::string& abort_label,
        const std::string& abort_explanation, const std::string& continue_label,
        const std::string& continue_explanation);

    // Any command answers the dialog: 0 aborts, anything else continues.
    void execute(int32_t id) override;

    // True once the abort button was pressed; false before any press.
    bool abort() const { return m_abort; }

private:
    bool m_abort = false;
};

// Command ids of the file-modified dialog's buttons; the answers are ins_modified_choice (ins_plan.h) values.
inline constexpr int32_t ins_file_modified_command_replace = 0; // delete or overwrite
inline constexpr int32_t ins_file_modified_command_keep = 1;
inline constexpr int32_t ins_file_modified_command_cancel = 4;
// The choice before any button was pressed.
inline constexpr int32_t ins_file_modified_no_choice = 5;

class file_modified_dialog final : public gui_synchronous_widget_controller {
public:
    // delete_mode: the build no longer has the file and the installer is about to delete it; otherwise it is
    // about to overwrite it.
    file_modified_dialog(const std::string& path, bool delete_mode);

    // The choice is the command id; with the for-all box ticked, replace becomes 2 and keep 3 (the answer then
    // holds for the rest of the folder); cancel stays 4.
    void execute(int32_t id) override;
    // The keep button sits in the window's collapsible extra slot, which shows while its id's value is not 0.
    float get_value(int32_t id) override;

    // 0 to 4 once a button was pressed; 5 before.
    int32_t choice() const { return m_choice; }

private:
    int32_t m_choice = ins_file_modified_no_choice;
};

// The dialog's "Do this for all files in this directory" box: one flag for the whole process, false at start and
// never reset, so a second dialog of the same run shows the box as the user left it.
bool& ins_file_modified_for_all();

// Logs the question, asks it and logs the answer ("DLG", level 1). True when the user chose to abort; false when
// the user chose to continue, and when nobody could answer.
bool ins_show_abort_alert(const std::string& title, const std::string& message, const std::string& abort_label,
    const std::string& abort_explanation, const std::string& continue_label,
    const std::string& continue_explanation);

// The planning's question (ins_plan_services::ask_file_modified), as the windowed installer asks it: runs a
// file-modified dialog and answers its choice; unanswered (5) when no button was pressed, keep (1) for a command
// that is none of the buttons.
int32_t ins_ask_file_modified(const std::string& full_path, bool delete_mode);
