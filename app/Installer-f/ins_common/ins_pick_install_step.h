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
// Nothing is made on disk here but the checks' test folder, which goes at once: the run-install step makes the
// new installation's folder when the install runs (ins_run_install_step.h), so that leaving the flow before
// that (Back, Cancel, the close box) leaves nothing behind.
//
// The "set_installer_destination" command reaches the step last entered, while it exists. Main thread only.

#include "app/Installer-f/ins_common/ins_install_choice_policy.h"
#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/installer/ins_session.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/types/err_code.h"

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
    // Makes the step the one the command reaches and asks for the checks on the next poll.
    wizard_func* enter() override;
    // Forward only after the checks ran on the choice as it is now; otherwise the step stays and they run again.
    int32_t can_leave(wizard_leave_reason reason) override;

    // The screen's notice that it changed the choice: the checks run on the next poll.
    void receive(int32_t message, intptr_t param) override;

    // The choice, which the screen edits in place.
    ins_install_choice& choice() { return m_choice; }
    const ins_pick_install_texts& texts() const { return m_texts; }
    ins_path_result path_result() const { return m_result; }
    // Whether the step turns the named location down (its checks failed, or the scan of the location has not
    // ended well), as its status line says; not while the name is empty or the checks are still to run.
    bool location_refused() const;

private:
    void scan_location();
    std::string status_text() const;

    ins_pick_install_kind m_kind;
    ins_pick_install_texts m_texts;
    // The live registration refers to the choice: declared after it, so withdrawn before it goes.
    ins_install_choice m_choice;
    ins_live_install_choice m_live;
    ins_path_result m_result = path_unusable; // of the last checks
    ins_location_scan m_scan; // of the last usable choice
};
