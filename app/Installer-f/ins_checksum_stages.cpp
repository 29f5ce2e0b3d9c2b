#include "app/Installer-f/ins_checksum_stages.h"

#include "app/Installer-f/ins_stage_util.h"
#include "core/files/file_ops.h"
#include "core/installer/installer_directory.h"

#include <algorithm>

namespace {

// The calculators only turn digests into records' fields: two keep up with every reader.
constexpr int32_t calc_workers = 2;

// No such file, path not found, file not found: the file is simply not installed.
bool is_missing_file(const err_code_t& e)
{
    return e.is(err_domain_errno, 2) || e.is(err_domain_os, 3) || e.is(err_domain_os, 2);
}

} // namespace

ins_checksum_reader::ins_checksum_reader(UTL_fifo<ins_checksum_req>* requests, UTL_fifo<ins_checksum_data>* data,
    int32_t workers, std::string install_folder)
    : UTL_fifo_processor("Checksum Reader", requests, data)
    , m_install_folder(std::move(install_folder))
{
    start_workers(workers < 1 ? 1 : workers);
}

ins_checksum_reader::~ins_checksum_reader() { end_workers(); }

void ins_checksum_reader::read_one(int32_t file_index, const ins_checksum_req& request, ins_checksum_data& d) const
{
    const int32_t exists_only = request.exists_only;
    d.file_index = file_index;
    d.exists_only = exists_only;
    d.known = request.known;
    const ins_file_record& record = get_installer_directory().file_for_selected_build(static_cast<size_t>(file_index));
    const std::string full_path = m_install_folder + record.path;
    if (exists_only) {
        d.exists = FILE_is_file(full_path);
        return;
    }
    // Streamed through this worker's own buffer straight into MD5: a file is never held whole, and no fresh
    // memory is touched per file.
    thread_local ins_read_buffer buffer;
    std::string source;
    int32_t line = -1;
    // A file whose contents are known is only opened and its first byte read: still there, still a file.
    const err_code_t read = request.known ? ins_probe_file(full_path, &source, &line)
                                          : ins_md5_file(full_path, buffer, d.digest, &source, &line);
    if (read.ok()) {
        d.exists = true;
        d.hashed = !request.known;
    } else if (is_missing_file(read)) {
        d.exists = false;
        d.error.source_file.clear();
        d.error.source_line = static_cast<uint32_t>(-1);
    } else {
        d.error.set(read, full_path, ins_task_error::stage_disk, source.c_str(), static_cast<uint32_t>(line));
        ins_log_error_block("DVD", "Error checking files", "Reading file", d.error);
    }
}

float ins_checksum_reader::work(std::unique_ptr<ins_checksum_req>& in, std::unique_ptr<ins_checksum_data>& out)
{
    auto d = std::make_unique<ins_checksum_data>();
    read_one(in->file_index, *in, *d);
    d->more.resize(in->more_files.size());
    for (size_t i = 0; i < in->more_files.size(); ++i)
        read_one(in->more_files[i], *in, d->more[i]);
    out = std::move(d);
    return 0;
}

ins_checksum_calc::ins_checksum_calc(UTL_fifo<ins_checksum_data>* data, UTL_fifo<ins_checksum_result>* results)
    : UTL_fifo_processor("Checksum calc", data, results)
{
    start_workers(std::min(UTL_fifo_cpu_workers(), calc_workers));
}

ins_checksum_calc::~ins_checksum_calc() { end_workers(); }

void ins_checksum_calc::note_one(const ins_checksum_data& d, ins_checksum_result& r)
{
    r.file_index = d.file_index;
    r.error = d.error;
    ins_file_record& record = get_installer_directory().file_for_selected_build(static_cast<size_t>(d.file_index));
    if (d.error.failed()) {
        // What could not be read is no evidence of the user's work: left with an earlier scan's signature, or an
        // empty one, the planning would take the file for a changed one and keep it, and a later check would
        // count the installation as complete. As missing, it is fetched again, and whether that repaired it is
        // for the next scan to find out.
        record.have_signature = "NONE";
        record.matches = record.signature == "NONE" ? 1 : 0;
        return;
    }
    if (d.exists && d.known && !d.exists_only) {
        // Still there and readable: what the record says of its contents stands.
    } else if (d.exists) {
        // Asked for existence only: a present file is taken to be the wanted one without reading it.
        record.have_signature = d.exists_only ? record.signature : ins_digest_hex(d.digest);
    } else {
        record.have_signature = "NONE";
    }
    record.matches = record.have_signature == record.signature ? 1 : 0;
}

float ins_checksum_calc::work(std::unique_ptr<ins_checksum_data>& in, std::unique_ptr<ins_checksum_result>& out)
{
    auto r = std::make_unique<ins_checksum_result>();
    note_one(*in, *r);
    r->more.resize(in->more.size());
    for (size_t i = 0; i < in->more.size(); ++i)
        note_one(in->more[i], r->more[i]);
    out = std::move(r);
    return 0;
}
