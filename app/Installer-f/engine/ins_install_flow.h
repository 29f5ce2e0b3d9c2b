#pragma once
// The install flow as steps that a frame loop polls: fetching the server list and the manifest, scanning the
// installation, planning, preparing the folders, downloading, and checking the result. The headless install
// drives the whole flow from its main; the installer application's wizard steps will drive the same pieces,
// one step each.
//
// Every poll looks at what has happened since the last frame, starts what can start and returns: transfers run
// on the HTTP client's downloader thread, the scan and the download on their stage threads, and no poll waits
// for any of them. Main thread only. The steps write the process-wide records (server_list and
// installer_directory), so one flow runs at a time. What the install works on (the installation folder, the
// target system, the disc, the mirror and the scope) is the flow's own session (core/installer/ins_session.h), in the
// run it owns (ins_install_run.h), copied from the program-wide choices when the flow is made; a screen that changes a
// choice meanwhile changes the next install, not this one.

#include "app/Installer-f/engine/ins_install_run.h"
#include "core/installer/ins_session.h"
#include "core/installer/installer_directory.h"
#include "core/types/err_code.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class UTL_http_get_file;
class ins_signed_url_request;

// Where the fetch speaks beyond the log, and how it asks for the account's access token. Empty members take the
// program's own: the standard output, and request_access_token of the sign-in (core/installer/signed_urls.h).
struct ins_manifest_fetch_hooks {
    // The branch list and the branch warnings of "--list_branches" and "--branch", one or more whole lines.
    std::function<void(const std::string& text)> console;
    // Asks the sign-in for the account's token; the answer comes on the main thread, now or in a later frame,
    // and may come after the fetch is gone (the fetch keeps nothing in it that could dangle). A step wraps the
    // answer in its while_alive, so that nothing reaches it once it has been destroyed either.
    std::function<void(std::function<void(const std::optional<std::string>& token)> answer)> request_token;
};

// ---- The server list and the manifest ------------------------------------------------------------------------

// Fetches the lookup server's server list, parses it into server_list, then fetches the build's manifest from
// a mirror server (the first unless the session names another) and reads it into installer_directory with the
// release's build chosen. Both fetches go through the HTTP client's downloader with a cap on their size, since a
// server can send a body without end.
// The server list and "directory.txt", the one entry taken from the manifest's zip (nothing else of it is ever
// written), land in the folder given (the program's private work folder); the manifest is removed again when
// the fetch is destroyed. Mirrors only: the content network's manifest needs a signed address, which needs the
// account sign-in.
//
// Owned by the step that runs it; destroying it cancels a transfer in flight and waits until the downloader has
// let go of it, which is brief.
struct ins_manifest_fetch_limits {
    uint64_t server_list_bytes = 4ull << 20; // a list of thousands of servers is a few hundred KiB
    uint64_t manifest_zip_bytes = 256ull << 20; // the zipped manifest of a large product's whole history
    // "directory.txt" unpacked and read: a zip of a few hundred KiB can hold a manifest of millions of lines.
    ins_manifest_limits manifest {};
};

class ins_manifest_fetch {
public:
    enum state : int32_t {
        fetch_start = 0,
        fetch_server_list = 1,
        fetch_manifest = 2,
        fetch_done = 3, // installer_directory holds the manifest, build_base and selected_build are set
        fetch_failed = 4, // error() and failure_text() say why
        fetch_installer_too_old = 5, // the server list or the manifest has a format this installer cannot read
        fetch_sign_manifest = 6, // content network: the manifest's address is being signed for the account
    };

    // folder ends with '/'. beta: the beta build instead of the final one; staging: the staging lookup server.
    // install_method: 1 the mirrors; 3 the content network, whose manifest (the server list's full or beta
    // base + "/directory.txt.zip") is fetched through an address signed for the signed-in account and read with
    // source mode 3, the base becoming the build's location. server_index: the mirror server the manifest is
    // fetched from and the build's base taken relative to (the install session's; 0, the first, at start-up).
    //
    // The build: "--branch NAME" takes the build and the folder of the BRANCH entries named NAME (the last of
    // several, with a warning on the console; none fails with the authorisation-domain error 9, bad data);
    // otherwise, unless "--install_name" or "--install_numeric" chose it, the server list's beta or final
    // build, when the manifest has it. "--list_branches" prints the server list's branches once it is read.
    ins_manifest_fetch(std::string folder, bool beta, bool staging, ins_manifest_fetch_limits limits = {},
        int32_t install_method = 1, int32_t server_index = 0, ins_manifest_fetch_hooks hooks = {});
    ~ins_manifest_fetch();
    ins_manifest_fetch(const ins_manifest_fetch&) = delete;
    ins_manifest_fetch& operator=(const ins_manifest_fetch&) = delete;

    // One frame's work; returns the state after it. Once done, failed or too old, it stays there.
    state poll();
    state current() const { return m_state; }

    // 0..100: the server list is the first quarter, the manifest the rest.
    float progress() const;

    // The failure, as an error value and as a sentence for the user (the error's text with what was being
    // fetched). Too old has a sentence and no error value.
    const err_code_t& error() const { return m_error; }
    const std::string& failure_text() const { return m_failure_text; }

    // Once done: the manifest transfer's rate in bytes per second (what a later estimate of the download time
    // starts from).
    float manifest_rate() const { return m_manifest_rate; }

private:
    state on_server_list_fetched();
    state on_manifest_fetched();
    state fail(err_code_t error, std::string text);
    state too_old(std::string text);

    state start_manifest_transfer(std::string url);
    state choose_build();
    // Logs a failed transfer of the server list or the manifest the way support reads it.
    void report_transfer_failure(const UTL_http_get_file& request, const char* what, int line) const;
    void print(const std::string& text) const;

    std::string m_folder;
    bool m_beta = false;
    bool m_staging = false;
    ins_manifest_fetch_limits m_limits;
    int32_t m_install_method = 1;
    int32_t m_server_index = 0;
    ins_manifest_fetch_hooks m_hooks;
    float m_manifest_rate = 0;
    std::string m_content_base; // content network: where the build's files are
    std::unique_ptr<ins_signed_url_request> m_signing; // content network: the manifest's address being signed
    bool m_manifest_written = false; // "directory.txt" is ours to remove
    state m_state = fetch_start;
    std::unique_ptr<UTL_http_get_file> m_request; // the transfer of the current state
    err_code_t m_error;
    std::string m_failure_text;
};

// ---- Preparing the folders ----------------------------------------------------------------------------------------

// After the plan: makes the installation's folders; when that worked, logs "Beginning installation to %s"
// ("DST"), records the installation among the known ones (when asked), deletes the files the build no longer
// uses and makes the folders again, since the deletion can empty folders that planned files need. Answers the
// first making's error, before anything was recorded or deleted; again (when given) receives the second's, and
// recorded (when given) whether the installation's line was added to the known ones now.
[[nodiscard]] err_code_t ins_prepare_install_folders(
    ins_install_run& run, bool record_installation, err_code_t* again = nullptr, bool* recorded = nullptr);

// ---- The whole install ------------------------------------------------------------------------------------------

struct ins_install_flow_options {
    std::string work_folder; // where the server list and the manifest land; ends with '/'
    bool beta = false;
    bool staging = false;
    bool optional_files = false; // install the optional kinds too
    bool record_installation = true; // add the installation to the known installations
    int32_t install_method = 1; // 1 the mirror servers, 3 the content network (needs a signed-in account)
    // The bytes free for this user on the file system that holds the folder (an existing folder). Empty: the
    // file system's own figure; a caller gives its own to test the check without filling a disk.
    std::function<err_code_t(const std::string& folder, uint64_t& available)> free_space {};
};

// The phases in their order; done and failed end the flow.
enum class ins_flow_phase : int32_t {
    manifest = 0,
    scan = 1,
    plan = 2,
    prepare = 3,
    download = 4,
    verify_scan = 5, // passed over when the run wrote and deleted nothing: the first scan still holds
    verify = 6,
    done = 7,
    failed = 8,
};

// An install or update of the session's installation folder from the mirror servers, to the check that the
// installation is what the build wants. Changed files the user made are put to the file-modified question of the
// planning (ins_plan_services) while the plan phase runs; the check afterwards keeps them and counts them. A file the
// scan cannot read counts as missing and is fetched again; one that the check still cannot read fails the flow.
// Nothing in the installation changes before the plan has been checked against the free space.
//
// Destroying the flow stops a scan or a download that still runs (the download's stop drains what is in flight,
// briefly).
class ins_install_flow {
public:
    // Copies the program-wide choices into the flow's session (ins_capture_session).
    explicit ins_install_flow(ins_install_flow_options options);
    // Works on the session given. Either way the options decide the scope: sim and scenery files, and the
    // optional kinds with optional_files.
    ins_install_flow(ins_install_flow_options options, ins_session session);
    ~ins_install_flow();
    ins_install_flow(const ins_install_flow&) = delete;
    ins_install_flow& operator=(const ins_install_flow&) = delete;

    // One frame's work; returns the phase after it. A phase that finishes within a frame hands over to the next
    // in the same poll, except to the check (verify), which starts in the next; each callback below runs while
    // the flow is in its own phase.
    ins_flow_phase poll();
    ins_flow_phase phase() const { return m_phase; }

    // What this install works on, fixed when the flow was made.
    const ins_session& session() const { return m_run.session; }
    // The run: the session, the manifest and the state of the scan and the download while they run.
    const ins_install_run& run() const { return m_run; }

    // Set once failed: the error (success when the cause has no error value, such as a cancel) and the sentence.
    const err_code_t& error() const { return m_error; }
    const std::string& failure_text() const { return m_failure_text; }

    // Whether the flow failed because "--install_numeric" names a build the manifest does not have: a wrong
    // option rather than a failed install. Nothing was changed then.
    bool build_not_in_manifest() const { return m_build_not_in_manifest; }

    // Whether the first scan found any file of the build in the folder: an update rather than a new install.
    bool is_update() const { return m_update; }
    // Whether the flow downloaded anything (false when the installation needed no file).
    bool downloaded() const { return m_downloaded; }
    // Changed files the check kept as the user's (set in the verify phase).
    int32_t kept_files() const { return m_kept_files; }
    // The manifest step's share of the work while it runs (0..100), and the scans' (0..1).
    float manifest_progress() const;
    float scan_progress() const { return m_scan_progress; }

    // What happens on the way, for the driver to show or record. Main thread, inside poll(); each may be empty.
    std::function<void()> on_manifest_ready; // installer_directory holds the selected build
    std::function<void()> on_scan_started; // the first scan, of the installation as it is
    std::function<void(const std::string& path, const err_code_t& error)> on_read_failed; // a scan passes it over
    std::function<void()> on_planned; // the records carry their install and remove flags
    std::function<void()> on_download_started;
    std::function<void()> on_all_servers_waiting; // once each time every reader sits out a time-out
    std::function<void(bool completed)> on_download_finished; // the pipeline is gone; its statistics remain
    std::function<void(const std::string& path)> on_mismatch; // the check found a file not as the build wants it

private:
    void poll_phase(); // the current phase's share of a poll
    void poll_manifest();
    void poll_scan(ins_flow_phase next);
    void plan();
    void prepare();
    void poll_download();
    void start_verify_scan();
    void verify();
    void fail(err_code_t error, std::string text);
    bool selected_build_in_manifest() const;
    bool enough_free_space();

    ins_install_flow_options m_options;
    // The session in it outlives everything the flow builds from it: the stages hold copies of what they need,
    // and the run stops its scan and its pipeline when it goes.
    ins_install_run m_run;
    ins_flow_phase m_phase = ins_flow_phase::manifest;
    std::unique_ptr<ins_manifest_fetch> m_fetch;
    int32_t m_scan_cursor = 0;
    std::vector<uint8_t> m_known; // the check's scan: groups whose records this run already knows to be true
    float m_scan_progress = 0;
    int32_t m_request_cursor = 0;
    int32_t m_completed_cursor = 0;
    bool m_servers_waiting = false;
    bool m_downloaded = false;
    bool m_update = false;
    int32_t m_kept_files = 0;
    int32_t m_read_failures = 0; // of the scan that runs, or of the check's scan once it ran
    bool m_build_not_in_manifest = false;
    err_code_t m_error;
    std::string m_failure_text;
};
