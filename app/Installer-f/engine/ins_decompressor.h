#pragma once
// ins_decompressor: the pipeline stage that turns one downloaded or disc-read archive into the files it
// delivers and tests each against the manifest's MD5 signature before anything is written.
//
// A file stored raw at its source is taken as received; every other archive is a zip opened in memory. Entries
// are matched to the request's files by name (the last component of the manifest path). The archive is
// outside input: an entry that announces more bytes than the manifest says the file has is refused before
// anything is allocated for it, and a requested file the archive does not hold comes out as a damaged
// download, never as a silent gap. Entries up to 64 MiB are unpacked into memory and checked; larger ones, of
// whatever size the manifest gives, are unpacked straight to the disk and checked on the way. Either way each
// verified file leaves this stage written to a temporary file beside its target (below the installation folder
// the stage was made for, no link followed; ins_decoded_entry::file) with its write to the disk under way, for the
// disk writer to flush with the rest of its batch and rename into place, so the writes run on these workers in
// parallel. A failure to write is the entry's, at the disk stage.
//
// Workers: the processor count clamped to 1..8; each works only on its own records. Owned by the pipeline
// (one thread); see UTL_fifo.h for the stage rules.

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_work_items.h"

#include <cstdint>
#include <string>
#include <string_view>

struct installer_directory;

class ins_decompressor final : public UTL_fifo_processor<ins_encoded_file, ins_decoded_file> {
public:
    // install_folder ends with a separator (empty: every write fails, nothing lands in the working folder). The
    // stage keeps its own copy of it, and a reference to the manifest whose records the archives deliver (which
    // outlives the stage).
    ins_decompressor(UTL_fifo<ins_encoded_file>* downloaded, UTL_fifo<ins_decoded_file>* decoded,
        std::string install_folder, const installer_directory& manifest);
    ~ins_decompressor() override;

protected:
    float work(std::unique_ptr<ins_encoded_file>& in, std::unique_ptr<ins_decoded_file>& out) override;

private:
    const std::string m_install_folder; // set before the workers start; they only read it
    const installer_directory& m_manifest; // not owned
};

// The name an archive stores a manifest path under: its last component (one trailing separator ignored).
std::string ins_archive_name_of(std::string_view path);

// The most bytes an archive entry for a file of install_kb may announce: the size on disk that the manifest
// gives (whole 4-KiB blocks, computed in single precision) plus a margin for that rounding.
uint64_t ins_entry_size_limit(double install_kb);
