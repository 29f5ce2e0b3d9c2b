#include "app/Installer-f/ins_hd_writer.h"

#include "app/Installer-f/ins_stage_util.h"
#include "core/files/file_ops.h"
#include "core/installer/installer_directory.h"

#include <cerrno>

namespace {

// Archives, or folders, between two syncs of the folders written into.
constexpr int32_t folder_sync_batch = 16;

} // namespace

ins_hd_writer::ins_hd_writer(
    UTL_fifo<ins_decoded_file>* decoded, UTL_fifo<ins_file_result>* results, std::string install_folder)
    : UTL_fifo_processor("HDD Writer", decoded, results)
    , m_install_folder(std::move(install_folder))
    , m_folder_syncs(std::make_unique<FILE_folder_syncs>())
{
    start_workers(1);
}

ins_hd_writer::~ins_hd_writer() { end_workers(); }

float ins_hd_writer::work(std::unique_ptr<ins_decoded_file>& in, std::unique_ptr<ins_file_result>& out)
{
    ins_decoded_file& d = *in;
    auto r = std::make_unique<ins_file_result>();
    r->error = d.error;
    r->retry = d.retry;
    r->files = d.files;
    if (!d.error.failed()) {
        installer_directory& dir = get_installer_directory();
        r->statuses.reserve(d.entries.size());
        for (ins_decoded_entry& entry : d.entries) {
            ins_file_status status;
            status.file_index = entry.file_index;
            status.error = entry.error;
            ins_file_record& record = dir.file_for_selected_build(static_cast<size_t>(entry.file_index));
            if (!entry.error.failed()) {
                // The file is written beside the target and renamed into place, below the installation folder
                // without following any link in between: a link planted in the installation must not carry the
                // write elsewhere. Without an installation folder the manifest's relative paths would land in
                // the working folder instead.
                std::string source;
                int32_t line = -1;
                err_code_t written;
                if (m_install_folder.empty()) {
                    written = err_from_errno(ENOENT, "no installation folder is chosen");
                } else if (!entry.file) {
                    written = FILE_write_file_beneath(
                        m_install_folder, record.path, entry.data, m_folder_syncs.get(), &source, &line);
                } else if (written = entry.file->commit(m_folder_syncs.get()); written.failed()) {
                    INS_STAGE_FAIL(status.error, written, record.path, ins_task_error::stage_disk);
                }
                if (written.failed()) {
                    if (!status.error.failed())
                        status.error.set(written, record.path, ins_task_error::stage_disk, source.c_str(),
                            static_cast<uint32_t>(line));
                    ins_log_error_block("DSK", "Error writing to disk", "Writing file", status.error);
                } else {
                    record.have_signature = record.signature;
                    record.matches = 1;
                }
                entry.data = {};
            }
            entry.file.reset();
            r->statuses.push_back(std::move(status));
        }
        // The renames reach the disk with their folders, synced in batches: each file's data was on the disk
        // before its rename, so until then a power cut leaves a file old or new, never empty, and a failed
        // folder sync loses nothing either.
        if (++m_archives_since_sync >= folder_sync_batch || m_folder_syncs->pending() >= folder_sync_batch) {
            (void)m_folder_syncs->sync_all();
            m_archives_since_sync = 0;
        }
    }
    out = std::move(r);
    return 0;
}

void ins_hd_writer::worker_finished()
{
    (void)m_folder_syncs->sync_all();
    m_archives_since_sync = 0;
}
