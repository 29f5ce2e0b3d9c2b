#pragma once
// any_run_install: the step that every new install, demo install, update and scenery change ends with. Entering
// it plans the file actions, makes the installation's folders, records the installation and deletes what the
// build no longer has; its poll then drives the download driver (ins_download_driver.h) one frame at a time and
// shows what happens: the file being installed, the time left and the rate of each server, the retries, a DVD
// to insert. An install error is put to the user, who stops or goes on. At the end it writes what a finished
// new installation needs beside the simulator (the two preference files, the scenery receipt, a copy of the
// account's store), prints the statistics and records them in the analytics session.
//
// It has no screen body: the main window shows the display state the poll fills. The progress it shows (the bar,
// the detail line and the status text) is worked out afresh at the progress's own pace, ins_progress_refresh_seconds
// on the frame clock, and held in between: a user reads a few changes a second, and a frame whose picture does not
// change is not drawn again. The first progress after entering the step, and after waiting for a DVD, shows at once.
//
// A new install makes its installation's folder itself when the step is entered (nothing of it exists on disk
// before the install runs) and remembers exactly that folder (ins_new_install_folder). An existing folder is
// never taken over: the step then goes back. Stopping the install (Back or Cancel answered with "stop", or "stop"
// in the install-error dialog) takes that folder away with what the install wrote into it, only while
// ins_install_folder still names it, never through a link; and with it its line in the known installations, if
// this step's entry added it. However often the install is entered and stopped, each entry makes the folder
// afresh and each stop takes it away. A finished install forgets the folder, so that nothing removes it later.
// An update that is stopped keeps its files: running the update again resumes it.
//
// Main thread only. The download's stages run on their own threads; the poll looks at their counters and
// results with zero waits. The store copy's completion comes back on the main thread's runloop and reaches
// the step only while it exists.

#include "app/Installer-f/ins_common/ins_install_choice_policy.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/installer/ins_session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The step's thirteen texts, translated by the wizard that builds it.
struct ins_run_install_texts {
    std::string stop_question; // the message of the stop question (Back, Cancel)
    std::string stop_label; // its stop button ("Stop")
    std::string stop_note; // and that button's note ("the update.")
    std::string continue_label; // its continue button ("Continue")
    std::string continue_note; // and that button's note ("the update process.")
    std::string title_installing; // the title while installing ("Updating")
    std::string title_dvd; // the title while waiting for a DVD
    std::string error_heading; // the install-error message's heading
    std::string error_options; // and its paragraph on what the user can do
    std::string error_stop_label; // the install-error dialog's stop button
    std::string error_stop_note;
    std::string error_continue_label; // and its continue button
    std::string error_continue_note;
};

// A new installation's texts (the demo's and the full product's): the stop question with its notes and the
// titles given, the rest (Cancel / Continue, the install-error dialog) the same for both.
ins_run_install_texts ins_new_install_run_texts(
    std::string stop_question, std::string stop_note, std::string continue_note, std::string title_installing,
    std::string title_dvd);

// What the step needs of the account's store copy (a UTL_services record; tests install their own). Empty
// member: the program's account session copies its store (copy_store_to_install) when it runs with a user
// signed in.
struct ins_store_copy_services {
    // Starts copying the account's store into install_folder and answers true, then calls done on the main
    // thread when the copy has ended (whether or not it succeeded); answers false when no copy was started
    // (nobody signed in).
    std::function<bool(const std::string& install_folder, std::function<void()> done)> copy_store {};
};

// How long the progress the step shows is held before it is worked out afresh (seconds on the frame clock).
inline constexpr double ins_progress_refresh_seconds = 1.0 / 3.0;

class any_run_install final : public wizard_func {
public:
    enum run_phase : int32_t {
        run_start = 0, // construction, enter, leave and stop; the next poll starts pumping
        run_pumping = 1, // downloading, or waiting for a DVD
        run_waiting_store_copy = 2, // a new install is done; the account's store is being copied
        run_finished = 3, // the next poll moves on to the wizard's next step
    };

    // new_install: a new or demo install (preference files, folder removal on stop); install_kind: 0 new or
    // demo install, 1 update, 2 scenery change (the analytics event and the scenery receipt's rule).
    any_run_install(wizard_container& container, bool new_install, ins_run_install_texts texts, int32_t install_kind);
    // Stops a download still running (the main window closing quits without leave); deletes nothing.
    ~any_run_install() override;

    wizard_func* poll(wizard_display_state& state) override;
    // Plans, makes the folders (the previous step when the plan is refused or the folders cannot be made),
    // logs "Beginning installation to %s", records the installation, deletes obsolete files.
    wizard_func* enter() override;
    // While downloading: stops the download and records the statistics as incomplete. A new install's folder
    // that this step made and the install has not finished goes with everything in it.
    void leave() override;
    // Automated runs leave at once; otherwise the stop question, true when the user chose to stop.
    int32_t can_leave(wizard_leave_reason reason) override;

    // Where the statistics lines go; the standard output unless set.
    void set_console(std::function<void(const std::string& text)> console) { m_console = std::move(console); }

    // Prints the statistics (when files were installed from the network) and records the analytics event,
    // closing the session and opening a new one.
    void record_statistics(bool complete);

    run_phase phase() const { return m_phase; }
    int32_t fatal_error_count() const { return m_fatal_errors; }
    bool waiting_for_dvd() const { return m_waiting_for_dvd; }
    // The install's run (its session captured on enter, the download's state and statistics); null before the
    // first enter.
    const ins_install_run* run() const { return m_run.get(); }
    // The new installation's folder this step made and has not taken away or seen finished.
    const ins_new_install_folder& new_install_folder() const { return m_new_folder; }

private:
    wizard_func* pump(wizard_display_state& state);
    void show_progress(wizard_display_state& state);
    wizard_func* complete();
    wizard_func* install_error();
    bool make_new_install_folder();
    void write_scenery_receipt() const;
    void remove_new_install_folder();

    bool m_new_install;
    ins_run_install_texts m_texts;
    int32_t m_install_kind;
    ins_new_install_folder m_new_folder; // a new install's folder, made on enter
    std::function<void(const std::string& text)> m_console;
    std::unique_ptr<ins_install_run> m_run; // made on enter; kept after the install for its statistics
    run_phase m_phase = run_start;
    bool m_waiting_for_dvd = false;
    int32_t m_fatal_errors = 0;
    int32_t m_request_cursor = 0; // the download driver's: on a disc change, the group that waits for the disc
    int32_t m_current_file = -1; // the download driver's completed cursor: the group being installed
    bool m_recorded = false; // entering added the installation to the known installations
    // The progress shown last and when it was worked out (the frame clock's real time); held until
    // ins_progress_refresh_seconds have passed.
    struct shown_progress {
        bool valid = false;
        double time = 0;
        float progress = 0;
        std::string detail_text;
        std::string status_text;
    };
    shown_progress m_shown;
};

// What the run-install step shows while the download runs, worked out from the download driver's counters.
struct ins_install_progress {
    std::vector<ins_server_rate> rows; // ins_get_server_rates: per server, kilobytes per second, -1 timed out
    float done = 0; // kilobytes, of total; total 0 while unknown
    float total = 0;
    int32_t current_file = -1; // the group being installed; groups once every file has been handed out
    int32_t groups = 0;
    float current_share = 0; // the current group's progress share, shown while total is unknown
    std::string current_path;
    int32_t retry_count = 0; // files waiting for a retry (ins_get_retry_pending_count)
};

// Fills the progress bar, the detail line ("Installing: <path>", "Finishing up...") and the status text: the
// DVD line without server rows; the three sentences when every server is timed out; the retry count once every
// file was handed out and some wait for a retry; otherwise the time left at the summed rate of the servers that
// are not timed out (0 without a measured rate) with the rate and the server count. Unless retrying, a
// paragraph per server follows, after an empty line.
void ins_describe_install_progress(const ins_install_progress& progress, wizard_display_state& state);

// The two preference files of a new installation below install_folder ("Output/preferences/", made when
// missing, never through a link): "Corvida Analytics.prf" with "_send_analytics" (the analytics permission plus
// one) and, with a proxy set, "_proxy_host" with the proxy without its user name and password, readable by its
// owner only; "Corvida.prf" with "_lang" (the chosen language). Each in the program's text header, version 10.
void ins_write_new_install_preferences(const std::string& install_folder);

// Puts the pending install error (the run's, ins_take_install_error, not cleared) to the user in the abort
// dialog: the heading, the path unless it is empty or an address, the error's text and the options paragraph.
// True when the user chose to stop.
bool ins_show_install_error_dialog(const ins_install_error& error, const std::string& heading,
    const std::string& options, const std::string& stop_label, const std::string& stop_note,
    const std::string& continue_label, const std::string& continue_note);

// The file group waiting for another DVD (-1 none): set by the run-install step when the download asks for
// another disc. Main thread.
int32_t& ins_pending_dvd_group();

// The DISK number of the waiting group (-1 when none waits). With eject, the drive the last disc was found in
// (or the manifest's DVD root) is ejected first and forgotten.
int32_t ins_pending_dvd_number(bool eject);

// Looks for the waiting group's file in the drives: true when a drive holds it, which then becomes the disc in
// the drive (ins_current_disk) and the manifest's DVD root; also true, with no disc, when the group is on none.
bool ins_locate_pending_dvd();
