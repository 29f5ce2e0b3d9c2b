#include "app/Installer-f/ins_hd_writer.h"

#include "app/Installer-f/ins_stage_util.h"
#include "core/files/file_ops.h"
#include "core/installer/installer_directory.h"

#include <cerrno>

ins_hd_writer::ins_hd_writer(UTL_fifo<ins_decoded_file>* decoded, UTL_fifo<ins_file_result>* results)
    : UTL_fifo_processor("HDD Writer", decoded, results)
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
                // The file functions write a temporary beside the target and rename it into place. Without an
                // installation folder the manifest's relative paths would land in the working folder instead.
                std::string source;
                int32_t line = -1;
                const err_code_t written = ins_install_folder.empty()
                    ? err_from_errno(ENOENT, "no installation folder is chosen")
                    : FILE_write_whole_file(ins_install_folder + record.path, entry.data, &source, &line);
                if (written.failed()) {
                    status.error.set(
                        written, record.path, ins_task_error::stage_disk, source.c_str(), static_cast<uint32_t>(line));
                    ins_log_error_block("DSK", "Error writing to disk", "Writing file", status.error);
                } else {
                    record.have_signature = record.signature;
                    record.matches = 1;
                }
                entry.data = {};
            }
            r->statuses.push_back(std::move(status));
        }
    }
    out = std::move(r);
    return 0;
}
