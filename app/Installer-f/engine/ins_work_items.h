#pragma once
// The records that travel through the install pipeline and the checksum scan, one stage to the next.
//
// Install: ins_req_file (what to fetch) -> ins_encoded_file (the archive's bytes) -> ins_decoded_file (the files
// unpacked and checked) -> ins_file_result (what was written). Scan: ins_checksum_req -> ins_checksum_data ->
// ins_checksum_result.
//
// Each record has exactly one holder at a time and moves as a std::unique_ptr: the party that made it, then the
// queue slot, then the next stage, which frees it when it has made its own output. A failure never drops a
// record; it is written into the record's ins_task_error and travels on to the driver at the end of the chain.
// Files are named by their index into the manifest's groups (installer_directory); the stages look the index
// up with file_for_selected_build().

#include "core/files/file_ops.h"
#include "core/installer/ins_state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The download driver's retry bookkeeping, carried unchanged from the request to the result (the URL reader
// copies it only when its transfer completed; the DVD reader not at all).
struct ins_retry_state {
    float backoff_seconds = 0; // 0 on a first attempt; otherwise the wait before this retry
    double retry_at = 0; // frame-clock time before which the driver does not queue the request
    int32_t retry_count = 0; // 0 on a first attempt, then 1, 2, ...
    bool is_core = false; // a core file of the simulator rather than an optional one
    std::string first_url; // the request's remote path as first built, before any signing
};

// A download request for one archive.
struct ins_req_file {
    std::vector<int32_t> files; // the manifest files this archive delivers
    std::string url; // mirror-relative path, content-network URL (signed in place), or the file on the disc
    ins_task_error error;
    ins_retry_state retry;
};

// The bytes of one archive as received.
struct ins_encoded_file {
    std::vector<int32_t> files; // the request's list (empty when a stopped DVD reader gave it up)
    std::vector<uint8_t> data; // empty after any failure
    std::string url; // what was read, for logs and errors: a URL without its query, or the disc path
    ins_task_error error;
    ins_retry_state retry;
};

// One file obtained from an archive.
struct ins_decoded_entry {
    int32_t file_index = 0;
    std::vector<uint8_t> data; // the file's contents; empty when the entry failed
    ins_task_error error; // the entry's own failure (checksum mismatch, missing from the archive)
    // A large file's contents, already written and checked beside its target, for the disk writer to commit;
    // data stays empty then. Dropping it removes the temporary file.
    std::unique_ptr<FILE_replacing_write> file {};
};

struct ins_decoded_file {
    std::vector<int32_t> files;
    std::vector<ins_decoded_entry> entries; // one per file obtained, in archive order
    ins_task_error error; // the encoded record's error, or the decompressor's archive-level error
    ins_retry_state retry;
};

struct ins_file_status {
    int32_t file_index = 0;
    ins_task_error error; // the entry's error, or the disk writer's
};

// The outcome of one archive.
struct ins_file_result {
    std::vector<ins_file_status> statuses; // one per decoded entry, in the same order
    ins_task_error error;
    std::vector<int32_t> files;
    ins_retry_state retry;
};

struct ins_checksum_req {
    int32_t file_index = 0;
    int32_t exists_only = 0; // nonzero: only ask whether the file exists
    // Nonzero: the record's have-signature is known to be true (the file was written after the decompressor
    // checked its MD5, or hashed earlier in this run); the reader only makes sure the file is still there and
    // readable as a file, without hashing it again.
    int32_t known = 0;
    // Further files that travel in the same item, after file_index: the scan driver hands small files over in
    // batches, so that a tree of many small files does not cost one queue crossing per file.
    std::vector<int32_t> more_files;
};

struct ins_checksum_data {
    int32_t file_index = 0;
    int32_t exists_only = 0;
    int32_t known = 0;
    bool exists = false;
    // The file's MD5 digest, computed while it was read in chunks (the file is never held whole); meaningful
    // when the file exists, was read and only existence was not asked.
    bool hashed = false;
    uint8_t digest[16] = {};
    ins_task_error error;
    std::vector<ins_checksum_data> more; // one per further file of the request, in its order
};

// The have-signature itself goes into the manifest record, not here.
struct ins_checksum_result {
    int32_t file_index = 0;
    ins_task_error error;
    std::vector<ins_checksum_result> more; // one per further file of the request, in its order
};
