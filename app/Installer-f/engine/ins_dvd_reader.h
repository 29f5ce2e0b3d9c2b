#pragma once
// ins_dvd_reader: the source stage of an install from the DVD. Reads each requested archive whole from the
// disc (the request's url is the file's full path there) and hands the bytes on exactly as a download would.
// After a stop request every further request comes out at once as cancelled, with an empty file list.
//
// One worker thread; no penalties. Owned by the pipeline (one thread).

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_work_items.h"

class ins_dvd_reader final : public UTL_fifo_processor<ins_req_file, ins_encoded_file> {
public:
    ins_dvd_reader(UTL_fifo<ins_req_file>* requests, UTL_fifo<ins_encoded_file>* downloaded);
    ~ins_dvd_reader() override;

protected:
    float work(std::unique_ptr<ins_req_file>& in, std::unique_ptr<ins_encoded_file>& out) override;
};

// The cancelled error that the source stages give requests after a stop request (errno 105).
err_code_t ins_cancelled_error();
