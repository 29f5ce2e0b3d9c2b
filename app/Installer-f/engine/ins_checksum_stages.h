#pragma once
// The two stages of the checksum scan: ins_checksum_reader reads the manifest files of a request from the
// installation folder it was made for in chunks through a buffer of its own, hashing them side by side (a file
// is never held whole, so the memory of a scan does not grow with the files' sizes); ins_checksum_calc turns the digest into the
// file's have-signature and notes in the file's manifest record what was found (have_signature: the digest, or "NONE"
// for a missing file and for one that cannot be read, which the result's error then reports; matches: whether it is the
// wanted one).
//
// A request may carry several files (small files travel in batches); each gets its own outcome in the data and
// result items, in the request's order. Many reader threads overlap slow disk reads with hashing on every
// processor. Readers: as many as the caller asks for; calculators: two, since noting a result is a small part of
// the work and every thread costs its start and its end in each scan. One file is in the scan at most once, so
// no two workers touch the same record. Owned by the scan (one thread).

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_work_items.h"

#include <string>

struct installer_directory;

class ins_checksum_reader final : public UTL_fifo_processor<ins_checksum_req, ins_checksum_data> {
public:
    // install_folder ends with a separator; the manifest paths are read below it. The reader keeps its own copy
    // of the folder, and a reference to the manifest whose records the requests name (which outlives it).
    ins_checksum_reader(UTL_fifo<ins_checksum_req>* requests, UTL_fifo<ins_checksum_data>* data, int32_t workers,
        std::string install_folder, const installer_directory& manifest);
    ~ins_checksum_reader() override;

protected:
    float work(std::unique_ptr<ins_checksum_req>& in, std::unique_ptr<ins_checksum_data>& out) override;

private:
    // Fills in what the request asks of one file short of hashing it (existence, or a probe of a known file);
    // true when the file at full_path is to be hashed.
    bool look_at_one(
        int32_t file_index, const ins_checksum_req& request, ins_checksum_data& d, std::string& full_path) const;
    // What a read or probe of the file found: present, missing, or an error to report.
    static void note_read(const err_code_t& read, const std::string& full_path, const std::string& source,
        int32_t line, ins_checksum_data& d);

    const std::string m_install_folder; // set before the workers start; they only read it
    const installer_directory& m_manifest; // not owned
};

class ins_checksum_calc final : public UTL_fifo_processor<ins_checksum_data, ins_checksum_result> {
public:
    // Notes what was found in manifest's records (which outlives it).
    ins_checksum_calc(
        UTL_fifo<ins_checksum_data>* data, UTL_fifo<ins_checksum_result>* results, installer_directory& manifest);
    ~ins_checksum_calc() override;

protected:
    float work(std::unique_ptr<ins_checksum_data>& in, std::unique_ptr<ins_checksum_result>& out) override;

private:
    void note_one(const ins_checksum_data& d, ins_checksum_result& r) const;

    installer_directory& m_manifest; // not owned
};
