#pragma once
// ins_hd_writer: the last stage of the install pipeline. Writes every verified file of a decoded archive into
// the installation folder it was made for (that folder + the manifest path), records the outcome per file, and marks
// each written file as up to date in the manifest (have_signature, matches).
//
// Each file is written under a temporary name in its own folder, flushed to the disk and renamed over the target
// only when complete, so an interrupted install or a power cut never leaves a half-written or empty file where a
// good one was, and a program that is running keeps its old file until it restarts. No link below the
// installation folder is followed: a path through one fails, a link at the file's own place is replaced by the
// file. Read-only files are refused, not cleared; folders are not created here (the planning makes them first).
// An entry that the decompressor wrote arrives as a temporary file already written (its write to the disk under
// way); one with its bytes in memory is written here.
//
// The stage works in batches: the records that arrive within a short while (or up to a number of files or
// bytes, or until no other record is on its way) have their files' data flushed to the disk together, with one sync of the file system instead of one
// per file, then take their names, then their folders are synced, again together; only then do their results go
// on, in the order the records came. A record's result therefore never reports a file whose data or name could
// still be lost.
//
// One worker thread, so files are written one batch at a time. Owned by the pipeline (one thread).

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_work_items.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct installer_directory;

class ins_hd_writer final : public UTL_fifo_processor<ins_decoded_file, ins_file_result> {
public:
    static constexpr uint64_t default_batch_window_usec = 50000;

    // install_folder ends with a separator (empty: every write fails, nothing lands in the working folder). The
    // stage keeps its own copy of it, and a reference to the manifest whose records it marks as written (which
    // outlives the stage). A batch's first record waits at most batch_window_usec for others to join it.
    ins_hd_writer(UTL_fifo<ins_decoded_file>* decoded, UTL_fifo<ins_file_result>* results, std::string install_folder,
        installer_directory& manifest, uint64_t batch_window_usec = default_batch_window_usec);
    ~ins_hd_writer() override;

    // Records on their way to the stage: whoever feeds the pipeline adds each request before sending it and takes
    // back one it could not send (count -1); the stage takes one for each record it receives. When that leaves
    // none, nothing can join the batch until another request is sent, and the batch is written at once instead of
    // after its window: the last files of an install do not wait for company that cannot come. Without any count
    // the window alone decides. Any thread.
    void expect_records(int32_t count) { m_expected_records.fetch_add(count); }

protected:
    // One record written as a batch of its own.
    float work(std::unique_ptr<ins_decoded_file>& in, std::unique_ptr<ins_file_result>& out) override;
    // The template's loop, except that records are gathered into batches (see above).
    void fifo_processor_worker() override;

    void worker_finished() override; // the last folders are synced before the stage ends

private:
    // Writes, flushes together, renames and syncs the folders of the batch's files; one result per record, in
    // order.
    std::vector<std::unique_ptr<ins_file_result>> write_batch(std::vector<std::unique_ptr<ins_decoded_file>>& batch);
    // The record's result, its files that came in memory written under their temporary names; each file left to
    // flush goes into to_flush, its status into flush_status.
    std::unique_ptr<ins_file_result> write_record(ins_decoded_file& decoded,
        std::vector<FILE_replacing_write*>& to_flush, std::vector<ins_file_status*>& flush_status);
    // Writes an entry that came in memory under its temporary name; false when the entry has failed (its file is
    // dropped).
    bool write_entry(ins_decoded_entry& entry, ins_file_status& status);
    // Flushes the files' data to the disk together; a failure goes into the file's status.
    void flush_together(
        const std::vector<FILE_replacing_write*>& to_flush, const std::vector<ins_file_status*>& flush_status);
    // Renames the flushed files of the batch over their targets and marks them written in the manifest; every
    // temporary file left goes.
    void commit_batch(std::vector<std::unique_ptr<ins_decoded_file>>& batch,
        std::vector<std::unique_ptr<ins_file_result>>& results);

    const std::string m_install_folder; // set before the worker starts; it only reads it
    installer_directory& m_manifest; // not owned
    const uint64_t m_batch_window_usec;
    std::unique_ptr<FILE_folder_syncs> m_folder_syncs; // the worker's own
    std::atomic<int64_t> m_expected_records { 0 }; // see expect_records; below 0 when nobody counts
};
