#pragma once
// ins_hd_writer: the last stage of the install pipeline. Writes every verified file of a decoded archive into
// the installation folder (ins_install_folder + the manifest path), records the outcome per file, and marks
// each written file as up to date in the manifest (have_signature, matches).
//
// Each file is written under a temporary name in its own folder and renamed over the target only when
// complete, so an interrupted install never leaves a half-written file where a good one was, and a program
// that is running keeps its old file until it restarts. Read-only files are refused, not cleared; folders are
// not created here (the planning makes them first).
//
// One worker thread, so files are written one at a time. Owned by the pipeline (one thread).

#include "app/Installer-f/UTL_fifo.h"
#include "app/Installer-f/ins_work_items.h"

class ins_hd_writer final : public UTL_fifo_processor<ins_decoded_file, ins_file_result> {
public:
    ins_hd_writer(UTL_fifo<ins_decoded_file>* decoded, UTL_fifo<ins_file_result>* results);
    ~ins_hd_writer() override;

protected:
    float work(std::unique_ptr<ins_decoded_file>& in, std::unique_ptr<ins_file_result>& out) override;
};
