#include "app/Installer-f/engine/ins_hd_writer.h"

#include "app/Installer-f/engine/ins_stage_util.h"
#include "core/files/file_ops.h"
#include "core/installer/installer_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

// A batch is written once it holds this many files or bytes, or once its first record has waited this long for
// others to join it. One sync of the file system per batch instead of one per file; the wait bounds how late a
// result comes when archives trickle in.
constexpr size_t batch_files = 64;
constexpr uint64_t batch_bytes = uint64_t { 64 } << 20;

} // namespace

ins_hd_writer::ins_hd_writer(UTL_fifo<ins_decoded_file>* decoded, UTL_fifo<ins_file_result>* results,
    std::string install_folder, installer_directory& manifest, uint64_t batch_window_usec)
    : UTL_fifo_processor("HDD Writer", decoded, results)
    , m_install_folder(std::move(install_folder))
    , m_manifest(manifest)
    , m_batch_window_usec(batch_window_usec)
    , m_folder_syncs(std::make_unique<FILE_folder_syncs>())
{
    start_workers(1);
}

ins_hd_writer::~ins_hd_writer() { end_workers(); }

float ins_hd_writer::work(std::unique_ptr<ins_decoded_file>& in, std::unique_ptr<ins_file_result>& out)
{
    std::vector<std::unique_ptr<ins_decoded_file>> batch;
    batch.push_back(std::move(in));
    std::vector<std::unique_ptr<ins_file_result>> results = write_batch(batch);
    out = std::move(results.front());
    return 0;
}

void ins_hd_writer::fifo_processor_worker()
{
    uint64_t wait_input = 0, busy = 0, wait_output = 0;
    std::vector<std::unique_ptr<ins_decoded_file>> batch;
    size_t files = 0;
    uint64_t bytes = 0;
    uint64_t batch_started = 0;
    const auto write_and_pass_on = [&] {
        const uint64_t t1 = UTL_fifo_clock_usec();
        std::vector<std::unique_ptr<ins_file_result>> results = write_batch(batch);
        const uint64_t t2 = UTL_fifo_clock_usec();
        for (std::unique_ptr<ins_file_result>& r : results)
            output()->push(r, light_semaphore_infinite);
        wait_output += UTL_fifo_clock_usec() - t2;
        busy += t2 - t1;
        batch.clear();
        files = 0;
        bytes = 0;
    };
    while (true) {
        int32_t wait_ms = light_semaphore_infinite;
        if (!batch.empty()) {
            const uint64_t waited = UTL_fifo_clock_usec() - batch_started;
            wait_ms = waited >= m_batch_window_usec
                ? 0
                : static_cast<int32_t>(std::min<uint64_t>((m_batch_window_usec - waited + 999) / 1000, INT32_MAX));
        }
        std::unique_ptr<ins_decoded_file> in;
        const uint64_t t0 = UTL_fifo_clock_usec();
        const bool got = input()->pop(in, wait_ms);
        wait_input += UTL_fifo_clock_usec() - t0;
        if (!got) {
            write_and_pass_on(); // nothing joined the batch in time
            continue;
        }
        if (!in)
            break;
        if (batch.empty())
            batch_started = UTL_fifo_clock_usec();
        for (const ins_decoded_entry& entry : in->entries) {
            ++files;
            bytes += entry.data.size() + (entry.file ? entry.file->written() : 0);
        }
        batch.push_back(std::move(in));
        const bool none_on_the_way = m_expected_records.fetch_sub(1) == 1;
        if (files >= batch_files || bytes >= batch_bytes || none_on_the_way)
            write_and_pass_on();
    }
    if (!batch.empty())
        write_and_pass_on();
    add_totals(wait_input, busy, wait_output);
}

std::vector<std::unique_ptr<ins_file_result>> ins_hd_writer::write_batch(
    std::vector<std::unique_ptr<ins_decoded_file>>& batch)
{
    std::vector<std::unique_ptr<ins_file_result>> results;
    results.reserve(batch.size());

    // First every file of the batch is complete under its temporary name: those that came in memory are written
    // here. A failed record writes nothing (its files go with their temporary names).
    std::vector<FILE_replacing_write*> to_flush;
    std::vector<ins_file_status*> flush_status;
    for (std::unique_ptr<ins_decoded_file>& in : batch)
        results.push_back(write_record(*in, to_flush, flush_status));

    // Their data reaches the disk together, before any of them takes its name: a power cut until the renames
    // below leaves the old files, and after them the new ones whole, never an empty or half file.
    flush_together(to_flush, flush_status);

    commit_batch(batch, results);
    // The renames reach the disk with their folders, synced once per batch (one sync of the file system for
    // several folders); should that fail, a power cut leaves a file old or new, never empty, so nothing is lost.
    (void)m_folder_syncs->sync_all();
    return results;
}

std::unique_ptr<ins_file_result> ins_hd_writer::write_record(ins_decoded_file& decoded,
    std::vector<FILE_replacing_write*>& to_flush, std::vector<ins_file_status*>& flush_status)
{
    auto r = std::make_unique<ins_file_result>();
    r->error = decoded.error;
    r->retry = decoded.retry;
    r->files = decoded.files;
    if (!decoded.error.failed()) {
        r->statuses.reserve(decoded.entries.size());
        for (ins_decoded_entry& entry : decoded.entries) {
            ins_file_status status;
            status.file_index = entry.file_index;
            status.error = entry.error;
            r->statuses.push_back(std::move(status));
        }
        for (size_t i = 0; i < decoded.entries.size(); ++i) {
            ins_decoded_entry& entry = decoded.entries[i];
            ins_file_status& status = r->statuses[i];
            if (!write_entry(entry, status))
                continue;
            to_flush.push_back(entry.file.get());
            flush_status.push_back(&status);
        }
    } else {
        for (ins_decoded_entry& entry : decoded.entries)
            entry.file.reset();
    }
    return r;
}

bool ins_hd_writer::write_entry(ins_decoded_entry& entry, ins_file_status& status)
{
    if (status.error.failed()) {
        entry.file.reset();
        return false;
    }
    const ins_file_record& record = m_manifest.file_for_selected_build(static_cast<size_t>(entry.file_index));
    // Below the installation folder without following any link in between: a link planted in the installation must
    // not carry the write elsewhere. Without an installation folder the manifest's relative paths would land in the
    // working folder instead.
    if (m_install_folder.empty()) {
        INS_STAGE_FAIL(status.error, err_from_errno(ENOENT, "no installation folder is chosen"), record.path,
            ins_task_error::stage_disk);
    } else if (!entry.file) {
        auto file = std::make_unique<FILE_replacing_write>();
        err_code_t written = file->open_beneath(m_install_folder, record.path);
        if (written.ok())
            written = file->write(entry.data.data(), entry.data.size());
        if (written.failed()) {
            INS_STAGE_FAIL(status.error, written, record.path, ins_task_error::stage_disk);
        } else {
            file->start_writeback();
            entry.file = std::move(file);
        }
    }
    entry.data = {};
    if (status.error.failed()) {
        entry.file.reset();
        ins_log_error_block("DSK", "Error writing to disk", "Writing file", status.error);
        return false;
    }
    return true;
}

void ins_hd_writer::flush_together(
    const std::vector<FILE_replacing_write*>& to_flush, const std::vector<ins_file_status*>& flush_status)
{
    const std::vector<err_code_t> flushed = FILE_flush_together(to_flush);
    for (size_t k = 0; k < to_flush.size(); ++k) {
        if (flushed[k].failed()) {
            const ins_file_record& record
                = m_manifest.file_for_selected_build(static_cast<size_t>(flush_status[k]->file_index));
            INS_STAGE_FAIL(flush_status[k]->error, flushed[k], record.path, ins_task_error::stage_disk);
            ins_log_error_block("DSK", "Error writing to disk", "Writing file", flush_status[k]->error);
        }
    }
}

void ins_hd_writer::commit_batch(
    std::vector<std::unique_ptr<ins_decoded_file>>& batch, std::vector<std::unique_ptr<ins_file_result>>& results)
{
    for (size_t b = 0; b < batch.size(); ++b) {
        ins_decoded_file& d = *batch[b];
        if (d.error.failed())
            continue;
        for (size_t i = 0; i < d.entries.size(); ++i) {
            ins_decoded_entry& entry = d.entries[i];
            ins_file_status& status = results[b]->statuses[i];
            if (!entry.file)
                continue;
            if (!status.error.failed()) {
                ins_file_record& record = m_manifest.file_for_selected_build(static_cast<size_t>(entry.file_index));
                if (const err_code_t committed = entry.file->commit(m_folder_syncs.get()); committed.failed()) {
                    INS_STAGE_FAIL(status.error, committed, record.path, ins_task_error::stage_disk);
                    ins_log_error_block("DSK", "Error writing to disk", "Writing file", status.error);
                } else {
                    record.have_signature = record.signature;
                    record.matches = 1;
                }
            }
            entry.file.reset(); // a file not committed goes with its temporary name
        }
    }
}

void ins_hd_writer::worker_finished() { (void)m_folder_syncs->sync_all(); }
