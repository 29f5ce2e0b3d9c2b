#pragma once
// The two steps between fetching the manifest and running the install in updates and scenery changes:
//
//   any_checksum    scans the files of the existing installation (the engine's checksum scan, polled once per
//                   frame with zero waits) and ends when the engine knows what is on disk for every manifest file
//   net_check_disk  works out what the update downloads and whether the installation's drive has room for it,
//                   and shows it on the disk-space screen (ins_ui_show_disk_space.h)
//
// Main thread only, like every step.

#include "app/Installer-f/ins_common/ins_disk_space.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/installer/ins_session.h"

#include <cstdint>
#include <memory>
#include <string>

// What any_checksum scans, in the order the wizards pass it.
struct any_checksum_scope {
    int32_t sim_files = 1;
    int32_t scenery_files = 1;
    int32_t optional_files = 0; // both optional kinds
    int32_t exists_only = 0; // only look for each file; a present one counts as the wanted one
};

// The step's two texts, translated by the wizard. The scanning text's first placeholder ("%1:folder path%") is
// filled with the installation folder.
struct any_checksum_texts {
    std::string title;
    std::string scanning;
};

// Scans the installation in ins_install_folder. Enter sets the install scope; the first poll after it starts a
// fresh scan of the folder and scope as they are then. Each poll does one step of the scan: while it runs the
// detail line counts the files queued against the manifest's file count; once it has finished the poll answers
// the wizard's next step. A file the scan cannot read fails the step: the wizard's error is set to the scan's
// error, the scan is stopped, the failure is shown in the status text and the poll answers the wizard's last
// step (the result step). The step never scans again until it is entered again, so a failed scan can never
// look like one still running.
class any_checksum : public wizard_func {
public:
    any_checksum(wizard_container& container, any_checksum_scope scope, any_checksum_texts texts);
    // Stops a scan still running (the main window closing quits without leave).
    ~any_checksum() override;

    wizard_func* poll(wizard_display_state& state) override;
    wizard_func* enter() override;
    // Stops a running scan; waits until the files already queued are read.
    void leave() override;
    int32_t can_leave(wizard_leave_reason reason) override;
    // Back from a later step passes over the scan.
    int32_t skip_on_back() override;

    // Files queued by the scan so far in this entry.
    int32_t scanned_count() const { return m_scanned; }
    // Whether this step's scan has stages running.
    bool scan_running() const { return m_run && ins_checksum_scan_running(*m_run); }
    // The run of the latest scan (its session, and its read failure once it failed); null before the first.
    const ins_install_run* run() const { return m_run.get(); }

private:
    enum class scan_state { idle, scanning, finished, failed };

    wizard_func* fail(wizard_display_state& state);
    void stop_scan();

    any_checksum_scope m_scope;
    any_checksum_texts m_texts;
    scan_state m_state = scan_state::idle;
    // The scan's run, its session captured at the scan's first poll; the scan reads it on every poll.
    std::unique_ptr<ins_install_run> m_run;
    int32_t m_scanned = 0; // the scan's cursor: manifest groups queued
    std::string m_failure; // the failure's text while failed
};

// The disk-space step of the update. Its enter rescans the installed scenery and recomputes the install totals;
// its poll passes on by itself when the update has nothing to install or delete, and otherwise shows what the
// update downloads, with Continue disabled when the drive is too small.
class net_check_disk : public wizard_func {
public:
    explicit net_check_disk(wizard_container& container);

    wizard_func* poll(wizard_display_state& state) override;
    // The disk-space screen of the installation folder, with the two messages below.
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    wizard_func* enter() override;

    // The screen's two messages, translated.
    static std::string enough_space_message();
    static std::string short_space_message();
};

// What the disk-space step does on enter, shared with the scenery wizard's region step: the scenery tables
// refilled from the installation in ins_install_folder, then the install totals recomputed for the
// program-wide choices.
void ins_refresh_disk_space_totals();
