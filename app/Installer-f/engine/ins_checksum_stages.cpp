#include "app/Installer-f/engine/ins_checksum_stages.h"

#include "app/Installer-f/engine/ins_stage_util.h"
#include "core/files/file_ops.h"
#include "core/installer/installer_directory.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
    int32_t workers, std::string install_folder, const installer_directory& manifest)
    : UTL_fifo_processor("Checksum Reader", requests, data)
    , m_install_folder(std::move(install_folder))
    , m_manifest(manifest)
{
    start_workers(workers < 1 ? 1 : workers);
}

ins_checksum_reader::~ins_checksum_reader() { end_workers(); }

bool ins_checksum_reader::look_at_one(
    int32_t file_index, const ins_checksum_req& request, ins_checksum_data& d, std::string& full_path) const
{
    d.file_index = file_index;
    d.exists_only = request.exists_only;
    d.known = request.known;
    const ins_file_record& record = m_manifest.file_for_selected_build(static_cast<size_t>(file_index));
    full_path = m_install_folder + record.path;
    if (request.exists_only) {
        d.exists = FILE_is_file(full_path);
        return false;
    }
    if (!request.known)
        return true;
    // A file whose contents are known is only opened and its first byte read: still there, still a file.
    std::string source;
    int32_t line = -1;
    note_read(ins_probe_file(full_path, &source, &line), full_path, source, line, d);
    return false;
}

void ins_checksum_reader::note_read(
    const err_code_t& read, const std::string& full_path, const std::string& source, int32_t line, ins_checksum_data& d)
{
    if (read.ok()) {
        d.exists = true;
        d.hashed = !d.known;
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
    d->more.resize(in->more_files.size());
    // The files to hash are hashed together, side by side, through this worker's own buffer: no file is held
    // whole, and no fresh memory is touched per file.
    thread_local ins_read_buffer buffer;
    thread_local std::vector<ins_md5_job> jobs;
    std::vector<ins_checksum_data*> hashed;
    hashed.reserve(in->more_files.size() + 1);
    jobs.resize(in->more_files.size() + 1);
    for (size_t i = 0; i <= in->more_files.size(); ++i) {
        ins_checksum_data& item = i == 0 ? *d : d->more[i - 1];
        const int32_t file_index = i == 0 ? in->file_index : in->more_files[i - 1];
        if (look_at_one(file_index, *in, item, jobs[hashed.size()].path))
            hashed.push_back(&item);
    }
    ins_md5_files(jobs.data(), hashed.size(), buffer);
    for (size_t i = 0; i < hashed.size(); ++i) {
        const ins_md5_job& job = jobs[i];
        std::memcpy(hashed[i]->digest, job.digest, sizeof job.digest);
        note_read(job.error, job.path, job.source, job.line, *hashed[i]);
    }
    out = std::move(d);
    return 0;
}

ins_checksum_calc::ins_checksum_calc(
    UTL_fifo<ins_checksum_data>* data, UTL_fifo<ins_checksum_result>* results, installer_directory& manifest)
    : UTL_fifo_processor("Checksum calc", data, results)
    , m_manifest(manifest)
{
    start_workers(std::min(UTL_fifo_cpu_workers(), calc_workers));
}

ins_checksum_calc::~ins_checksum_calc() { end_workers(); }

void ins_checksum_calc::note_one(const ins_checksum_data& d, ins_checksum_result& r) const
{
    r.file_index = d.file_index;
    r.error = d.error;
    ins_file_record& record = m_manifest.file_for_selected_build(static_cast<size_t>(d.file_index));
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
