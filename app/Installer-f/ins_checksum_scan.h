#pragma once
// The checksum scan driver: finds out, for every manifest file in the install scope, whether it is in the
// installation folder and which MD5 signature it has, by running the two checksum stages (16 readers, the
// processor count of calculators) as a per-frame poll. Its only products are the have_signature and matches
// fields of the manifest's records, which the planning reads afterwards.
//
// One process-wide scan at a time, of the installation folder and scope of the session it is polled with (the
// same session on every call of one scan; the reader stage keeps a copy of its folder); main thread only. The poll
// never waits: it queues what fits, takes what has finished and returns. The stages exist only while a scan runs.

#include "core/types/err_code.h"

struct ins_session;

#include <cstdint>
#include <string>
#include <vector>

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
[[nodiscard]] int32_t ins_poll_checksum_scan(const ins_session& session, int32_t& cursor, int32_t exists_only,
    float& progress, const std::vector<uint8_t>* known = nullptr);

// Waits until every queued file has been read and hashed, then removes the stages. Nothing when no scan runs.
// Always true.
bool ins_stop_checksum_scan();

// The last read failure of any scan (success before the first); item receives the file's path.
err_code_t ins_get_scan_error(std::string& item);

// Whether the stages of a scan exist.
bool ins_checksum_scan_running();
