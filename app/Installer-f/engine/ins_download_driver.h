#pragma once
// The download driver: carries an install or update from the plan to the last written file. The run-install
// step calls ins_pump_downloads once per frame after the planning has marked what to install (install = 1 on
// the selected build's records). Each call builds the pipeline when there is none (ins_pipeline.h), queues the
// requests whose retry time has come, feeds requests for further files and drains every result that has
// arrived, deciding for each failed archive whether to fetch it again, to go on, or to stop with an error.
//
// Retries: transient network failures at once (the reader meanwhile times its server out), at most
// ins_transient_retries_per_file times for one archive and within the run's budget (ins_pipeline.h), after which
// the archive fails with its last error; HTTP 500, 502, 503 and 504 after 5, 10, 20 ... seconds while the failed
// attempt's back-off is at most 40 seconds (optional files) or 160 (core files); damaged archives (corrupt contents, an
// unreadable zip, a file missing from its archive) the first five times, then while they stay under one in fifty
// results.
//
// A call never waits: every queue operation has time-out 0 and what cannot be queued waits in the retry list.
// The driver works on an install run (ins_install_run.h): its pipeline, its manifest's records and its last
// install error are the run's. Main thread only; the frame clock (core/ui/ktim.h) is its clock.

#include "app/Installer-f/engine/ins_work_items.h"

#include <cstdint>
#include <string>

struct installer_directory;
struct ins_install_run;

// What ins_pump_downloads returns.
enum ins_pump_status : int32_t {
    ins_pump_working = 0,
    ins_pump_done = 1, // every file has arrived; the pipeline has been torn down
    ins_pump_change_disc = 2, // the rest lies on another disc and everything in flight has arrived
    ins_pump_failed = 3, // an archive failed for good: ins_take_install_error, ins_get_download_failure_level
    ins_pump_all_servers_waiting = 4, // a failure was queued again while every reader sits out a time-out
};

// The failure the run-install step shows.
struct ins_install_error {
    err_code_t error;
    std::string user_text; // error_to_string of the error
    std::string item; // the URL (without its query) or path that failed
};

// One frame's work for the install run (the caller's, the same on every call of one install; the pipeline is
// built from it). request_cursor and completed_cursor are the caller's, start at 0 and are advanced here; the
// run session's current_disk is -1 for a download, else the disc in the drive, which the caller changes when
// the user has put in the disc asked for (status 2).
int32_t ins_pump_downloads(ins_install_run& run, int32_t& request_cursor, int32_t& completed_cursor);

// Fills request.files with the groups of manifest that one archive delivers, starting at group i, and returns
// the first group after them: i alone, or every consecutive file to install of i's zipped folder.
int32_t ins_collect_archive_files(const installer_directory& manifest, int32_t i, ins_req_file& request);

// The name of the archive that holds path (the packing of manifest's group i decides) at its source.
std::string ins_remote_file_name(const installer_directory& manifest, const std::string& path, int32_t i);

// Corrupt contents, an unreadable zip or any zip error: the archive is worth fetching again.
bool ins_is_damaged_download(const err_code_t& error);

// A copy of the run's last recorded failure; clear resets the record.
ins_install_error ins_take_install_error(ins_install_run& run, bool clear);

// 0 none, 1 an optional file failed, 2 a core file failed.
int32_t ins_get_download_failure_level(const ins_install_run& run);

// Files of the run waiting in a chain of HTTP 5xx retries.
int32_t ins_get_retry_pending_count(const ins_install_run& run);
