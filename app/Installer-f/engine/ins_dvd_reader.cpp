/*
 * A single worker turns each request into exactly one output record, carrying either the archive's
 * bytes and url or an error that names the path, so a failed read still yields a result.
 */
#include "app/Installer-f/engine/ins_dvd_reader.h"

#include "app/Installer-f/engine/ins_stage_util.h"
#include "core/files/file_ops.h"

err_code_t ins_cancelled_error() { return err_code_t(err_domain_errno, 105); }

ins_dvd_reader::ins_dvd_reader(UTL_fifo<ins_req_file>* requests, UTL_fifo<ins_encoded_file>* downloaded)
    : UTL_fifo_processor("DVD Read", requests, downloaded)
{
    start_workers(1);
}

// The worker calls the virtual work(), so it must end before this class's part of the object is
// gone.
ins_dvd_reader::~ins_dvd_reader() { end_workers(); }

float ins_dvd_reader::work(std::unique_ptr<ins_req_file>& in, std::unique_ptr<ins_encoded_file>& out)
{
    auto e = std::make_unique<ins_encoded_file>();
    if (stop_requested()) {
        INS_STAGE_FAIL(e->error, ins_cancelled_error(), in->url, ins_task_error::stage_dvd_read);
        out = std::move(e);
        return 0;
    }
    std::string source;
    int32_t line = -1;
    const err_code_t read = FILE_read_whole_file(in->url, e->data, &source, &line);
    if (read.ok()) {
        e->url = in->url;
    } else {
        e->error.set(read, in->url, ins_task_error::stage_dvd_read, source.c_str(), static_cast<uint32_t>(line));
        e->data = {};
        ins_log_error_block("DVD", "Error reading DVD", "Reading file", e->error);
    }
    // Moved on failure too: the file indices tell later stages which records the error concerns.
    e->files = std::move(in->files);
    out = std::move(e);
    return 0;
}
