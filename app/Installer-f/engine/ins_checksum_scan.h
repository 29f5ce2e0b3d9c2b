#pragma once
// The checksum scan driver: finds out, for every manifest file in the install scope, whether it is in the
// installation folder and which MD5 signature it has, by running the two checksum stages (16 readers, the
// processor count of calculators) as a per-frame poll. Its only products are the have_signature and matches
// fields of the manifest's records, which the planning reads afterwards.
//
// A scan belongs to an install run (ins_install_run.h): its stages, queues and counters are the run's scan
// state, and it reads the installation folder and scope of the run's session and the records of the run's
// manifest. One scan a run at a time; main thread only. The poll never waits: it queues what fits, takes what
// has finished and returns. The stages exist only while a scan runs.

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_work_items.h"
#include "core/types/err_code.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct ins_install_run;
class ins_checksum_reader;
class ins_checksum_calc;

// What a run's scan holds while it runs, and its last read failure. Destroying it stops a scan that still runs
// (ins_stop_checksum_scan). Main thread only.
struct ins_scan_state {
    // Out of line, where the stages are complete types.
    ins_scan_state();
    ~ins_scan_state();
    ins_scan_state(const ins_scan_state&) = delete;
    ins_scan_state& operator=(const ins_scan_state&) = delete;

    // Declared so that the stages die before the queues they work on.
    std::unique_ptr<UTL_fifo<ins_checksum_req>> requests;
    std::unique_ptr<UTL_fifo<ins_checksum_data>> data;
    std::unique_ptr<UTL_fifo<ins_checksum_result>> results;
    std::unique_ptr<ins_checksum_reader> reader; // also the marker that a scan runs
    std::unique_ptr<ins_checksum_calc> calculator;
    int32_t requests_sent = 0;
    int32_t results_received = 0;
    double start_time = 0;
    double batch_bound_kb = 0;
    // Read failures taken from the results but not yet reported: a batch may bring several, and each call
    // reports one.
    std::deque<ins_task_error> unreported;

    // The last read failure reported (success before the first) and the file's path; kept after the scan.
    err_code_t error;
    std::string error_item;
};

enum ins_scan_status : int32_t {
    ins_scan_running = 0,
    ins_scan_finished = 1, // the stages are gone; every record in scope carries its result
    ins_scan_read_failed = 2, // a file could not be read (ins_get_scan_error) and counts as missing; the scan
                              // goes on next call
};

// One step of the scan. cursor is the caller's: the next manifest group to queue, 0 for a new scan, advanced
// here. exists_only nonzero asks only whether each file exists (a present one counts as the wanted one).
// progress receives the share of groups queued so far (0..1). A missing installation folder finishes at once
// with every record marked missing, without touching the cursor.
//
// known, when given (indexed by group, the same vector on every call of one scan), names groups whose records
// the caller already knows to be true: files the install just wrote after the decompressor checked their MD5,
// and files hashed earlier in the same run and not touched since. They are not hashed again: the reader only
// makes sure each is still there and readable as a file (a missing one becomes "NONE", an unreadable one a
// read failure), so a check after an install costs no second pass over the installation's contents.
//
// Consecutive small files are queued as one item. When one item brings several read failures, each call
// reports one of them.
[[nodiscard]] int32_t ins_poll_checksum_scan(ins_install_run& run, int32_t& cursor, int32_t exists_only,
    float& progress, const std::vector<uint8_t>* known = nullptr);

// Waits until every queued file has been read and hashed, then removes the stages. Nothing when no scan runs.
// Always true.
bool ins_stop_checksum_scan(ins_install_run& run);

// The last read failure of the run's scans (success before the first); item receives the file's path.
err_code_t ins_get_scan_error(const ins_install_run& run, std::string& item);

// Whether the stages of the run's scan exist.
bool ins_checksum_scan_running(const ins_install_run& run);
