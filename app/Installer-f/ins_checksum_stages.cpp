#include "app/Installer-f/ins_checksum_stages.h"

#include "app/Installer-f/ins_stage_util.h"
#include "core/files/file_ops.h"
#include "core/installer/installer_directory.h"
#include "core/types/digest.h"

namespace {

// No such file, path not found, file not found: the file is simply not installed.
bool is_missing_file(const err_code_t& e)
{
    return e.is(err_domain_errno, 2) || e.is(err_domain_os, 3) || e.is(err_domain_os, 2);
}

} // namespace

ins_checksum_reader::ins_checksum_reader(
    UTL_fifo<ins_checksum_req>* requests, UTL_fifo<ins_checksum_data>* data, int32_t workers)
    : UTL_fifo_processor("Checksum Reader", requests, data)
{
    start_workers(workers < 1 ? 1 : workers);
}

ins_checksum_reader::~ins_checksum_reader() { end_workers(); }

float ins_checksum_reader::work(std::unique_ptr<ins_checksum_req>& in, std::unique_ptr<ins_checksum_data>& out)
{
    auto d = std::make_unique<ins_checksum_data>();
    d->file_index = in->file_index;
    d->exists_only = in->exists_only;
    const ins_file_record& record
        = get_installer_directory().file_for_selected_build(static_cast<size_t>(in->file_index));
    const std::string full_path = ins_install_folder + record.path;
    if (in->exists_only) {
        d->exists = FILE_is_file(full_path);
    } else {
        std::string source;
        int32_t line = -1;
        const err_code_t read = FILE_read_whole_file(full_path, d->data, &source, &line);
        if (read.ok()) {
            d->exists = true;
        } else if (is_missing_file(read)) {
            d->exists = false;
            d->data = {};
            d->error.source_file.clear();
            d->error.source_line = static_cast<uint32_t>(-1);
        } else {
            d->error.set(read, full_path, ins_task_error::stage_disk, source.c_str(), static_cast<uint32_t>(line));
            ins_log_error_block("DVD", "Error checking files", "Reading file", d->error);
            d->data = {};
        }
    }
    out = std::move(d);
    return 0;
}

ins_checksum_calc::ins_checksum_calc(UTL_fifo<ins_checksum_data>* data, UTL_fifo<ins_checksum_result>* results)
    : UTL_fifo_processor("Checksum calc", data, results)
{
    start_workers(UTL_fifo_cpu_workers());
}

ins_checksum_calc::~ins_checksum_calc() { end_workers(); }

float ins_checksum_calc::work(std::unique_ptr<ins_checksum_data>& in, std::unique_ptr<ins_checksum_result>& out)
{
    ins_checksum_data& d = *in;
    auto r = std::make_unique<ins_checksum_result>();
    r->file_index = d.file_index;
    r->error = d.error;
    ins_file_record& record = get_installer_directory().file_for_selected_build(static_cast<size_t>(d.file_index));
    if (d.error.failed()) {
        // What could not be read is no evidence of the user's work: left with an earlier scan's signature, or an
        // empty one, the planning would take the file for a changed one and keep it, and a later check would
        // count the installation as complete. As missing, it is fetched again, and whether that repaired it is
        // for the next scan to find out.
        record.have_signature = "NONE";
        record.matches = record.signature == "NONE" ? 1 : 0;
    } else {
        record.have_signature = "NONE";
        if (d.exists) {
            // Asked for existence only: a present file is taken to be the wanted one without reading it.
            record.have_signature = d.exists_only
                ? record.signature
                : md5_hex(std::string_view(reinterpret_cast<const char*>(d.data.data()), d.data.size()));
        }
        record.matches = record.have_signature == record.signature ? 1 : 0;
    }
    out = std::move(r);
    return 0;
}
