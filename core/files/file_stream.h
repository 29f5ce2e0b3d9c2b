#pragma once
// k_std::ofstream: the program's output file stream, a std::ofstream with the program's file header writer.
//
// A stream opened by ouf_open() writes a whole new file: the bytes go to a temporary file beside the target,
// and close() (or the destructor) flushes it to the disk and renames it over the target only when every write
// succeeded. A crash, a power cut, a full disk or a failed write therefore leaves the previous file as it was,
// never a half-written or empty one. A stream
// opened by FILE_open_ofstream() (core/files/file_ops.h) writes the named file directly, as the log does.
//
// One owner, one thread at a time.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

class platform_replacing_file;

namespace k_std {

class ofstream : public std::ofstream {
public:
    ofstream();
    ~ofstream() override;
    ofstream(const ofstream&) = delete;
    ofstream& operator=(const ofstream&) = delete;

    // Header types of the program's data files.
    static constexpr int header_binary = 10000;
    static constexpr int header_text = 10001;

    // Opens path (made full, its last three characters lower-cased, so ".PRF" is written ".prf") as a new file
    // and writes the header: binary 'i' and the version as 4 little-endian bytes; text "I\n", the version in
    // decimal, " Version", free_text unless it is "no-copyright-string", "\n". Floating-point output is fixed
    // notation from here on. When the first attempt fails the folder that should hold the file is created (one
    // level) and the write tried once more; a second failure raises the could-not-save alert and gives false.
    // Another type is a fatal alert. extra_mode is used for the binary type only.
    bool ouf_open(const std::string& path, int type, int32_t version, const std::string& free_text,
        std::ios_base::openmode extra_mode = {});

    // Ends the file. After ouf_open: a stream still good has its file renamed into place; otherwise the
    // temporary file is removed, the old file stays and the fail bit is set.
    void close();

    // Drops what was written since ouf_open: the old file stays as it was.
    void discard();

    // Opens a whole new file through a temporary one, without a header. For ouf_open and its kin.
    bool open_replacing(const std::string& full_path, std::ios_base::openmode mode);

    // The files this stream opens from now on through ouf_open or open_replacing are their owner's alone (mode
    // 0600), from their creation on, also where an older file had wider bits: for files that may hold credentials.
    void make_private() { m_private = true; }

private:
    std::unique_ptr<platform_replacing_file> m_replacing; // set while a replacing write is open
    bool m_private = false;
};

} // namespace k_std
