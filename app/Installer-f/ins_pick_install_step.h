#pragma once
// The wizard step of new installs and demo installs in which the user chooses where the simulator goes: a parent
// folder and a name for the new installation folder.
//
// Every frame the step follows the choice into the program-wide installation folder (ins_install_folder). After
// each change of the choice it runs the path checks (ins_install_choice_policy.h) once and, for a usable choice,
// scans the location and recomputes the install totals, so that the disk-space summary is right. It shows the
// verdict as its status text and enables Continue only while the choice is usable (and, for the demo, while the
// disk holds the install).
//
// The folder of the new installation is made when the user presses Continue, remembered, and taken away again
// when the user comes back to this step or leaves it by Back or Cancel (exactly that folder, only while still
// empty of anything but folders), or when the install that followed is stopped (remove_new_install_folder:
// exactly that folder with what the install wrote into it).
//
// The "set_installer_destination" command reaches the step last entered, while it exists. Main thread only.

#include "app/Installer-f/ins_install_choice_policy.h"
#include "app/Installer-f/ins_wizard.h"
#include "core/installer/ins_session.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/types/err_code.h"

#include <functional>
#include <string>

// The texts a wizard hands its pick-install step, already translated.
struct ins_pick_install_texts {
    std::string default_name; // the install name the step starts with ("Corvida 12")
    std::string name_missing; // the status text while the install name is empty
    std::string picker_message; // the message of the folder picker of the step's screen
    std::string enough_space; // the disk-space summary's message when the disk holds the install
    std::string short_of_space; // and when it does not
};

// What the wizard installs.
enum class ins_pick_install_kind {
    full, // everything in scope; Continue stays enabled when the disk seems too small (the user may free room)
    demo, // sim files only; Continue is disabled while the disk is too small
};

// What scanning a chosen location found out.
struct ins_location_scan {
    bool finished = false; // the scan went to its end; false: a file could not be read
    err_code_t error; // the read failure, when not finished
    std::string item; // the file that could not be read
};

// Scans the session's installation folder for the session's scope until the scan has finished or a file cannot
// be read. A read failure ends the scan at once (its stages are stopped) and is reported, never taken for a scan
// still running: on the main thread nothing else would end the loop. For a new folder that does not exist yet
// this returns at once.
ins_location_scan ins_scan_install_location(const ins_session& session);

// The status text for a location whose scan failed: the parent folder (program form) and what could not be read.
std::string ins_location_scan_failure_text(const ins_location_scan& scan, const std::string& parent_folder);

class any_pick_install : public wizard_func, public UTL_listener {
public:
    // The first step made in the run registers the "set_installer_destination" command.
    any_pick_install(wizard_container& container, ins_pick_install_kind kind, ins_pick_install_texts texts);
    ~any_pick_install() override;

    wizard_func* poll(wizard_display_state& state) override;
    // The choice's screen (ins_ui_pick_install.h), editing this step's choice and telling it of each change.
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    // Makes the step the one the command reaches, takes away a folder made by an earlier Continue (the user came
    // back, so nothing is being installed there), and asks for the checks on the next poll.
    wizard_func* enter() override;
    // Unless leaving forward: takes away the folder made by Continue, if any.
    void leave() override;
    // Forward makes the new installation folder; the step stays when that fails, and its checks run again.
    int32_t can_leave(wizard_leave_reason reason) override;

    // The screen's notice that it changed the choice: the checks run on the next poll.
    void receive(int32_t message, intptr_t param) override;

    // The choice, which the screen edits in place.
    ins_install_choice& choice() { return m_choice; }
    const ins_pick_install_texts& texts() const { return m_texts; }
    ins_path_result path_result() const { return m_result; }
    // Whether the step turns the named location down (its checks, the scan of the location or the making of the
    // folder failed), as its status line says; not while the name is empty or the checks are still to run.
    bool location_refused() const;

    // Takes away the folder made by Continue with everything inside it, for the install that followed when the
    // user stops it; nothing when ins_install_folder names another folder now (ins_new_install_folder).
    ins_folder_removal remove_new_install_folder(err_code_t* error = nullptr);
    // remove_new_install_folder as the run-install step's removal function (any_run_install::set_new_folder_removal):
    // once this step is destroyed the function removes nothing.
    std::function<ins_folder_removal(err_code_t* error)> new_install_folder_removal();
    const ins_new_install_folder& new_install_folder() const { return m_new_folder; }

private:
    void scan_location();
    std::string status_text() const;
    void remove_folder_made(const char* why);

    ins_pick_install_kind m_kind;
    ins_pick_install_texts m_texts;
    // The live registration refers to the choice: declared after it, so withdrawn before it goes.
    ins_install_choice m_choice;
    ins_live_install_choice m_live;
    ins_path_result m_result = path_unusable; // of the last checks
    ins_location_scan m_scan; // of the last usable choice
    err_code_t m_create_error; // Continue could not make the folder; until the install path changes
    std::string m_created_for; // the install path the create error is about
    ins_new_install_folder m_new_folder;
    bool m_leaving_forward = false; // can_leave(forward) made the folder; the leave that follows keeps it
};
