#pragma once
// Zip archives: an archive read entry by entry in memory (UTL_zip_archive), and the routine that unpacks a
// whole archive, from memory or from a file, into a folder. minizip does the zip format.
//
// Unpacking treats every archive as outside input. An entry name that is absolute, carries a drive prefix, or
// contains '\', a NUL or a ".." component is refused, and so is a target that would pass through a symbolic
// link; nothing is ever written outside the output folder. An entry's announced size is capped and checked
// against the bytes that come out, and a short entry or a CRC mismatch is an error. Each file is written under
// a temporary name and renamed into place once complete, so a failed entry never leaves a half file; files
// finished before a failure stay. Symbolic-link entries and "__MACOSX" entries are skipped.
//
// An archive object belongs to one thread at a time; the unpack routines share nothing and run on any thread.

#include "core/types/err_code.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class kmap_class;

// The largest entry unpacked to disk and the largest read into memory; bigger announced sizes are refused.
inline constexpr uint64_t zip_max_extracted_entry_size = uint64_t { 8 } << 30;
inline constexpr uint64_t zip_max_memory_entry_size = uint64_t { 1 } << 30;

struct zip_entry {
    std::string name; // as stored, folders separated by '/'
    uint64_t pos_in_zip_directory = 0;
    uint64_t num_of_file = 0;
};

class UTL_zip_archive {
public:
    // Opens the archive held in file. Its bytes are copied, so the file may be closed at once. Null (with the
    // reason in error, when given) when the file is not open, holds no entry, or an entry cannot be opened
    // (logged as "Error caching Zip file").
    static std::unique_ptr<UTL_zip_archive> open(const kmap_class& file, err_code_t* error = nullptr);
    ~UTL_zip_archive();
    UTL_zip_archive(const UTL_zip_archive&) = delete;
    UTL_zip_archive& operator=(const UTL_zip_archive&) = delete;

    // The entry named exactly name (case counts), whole. Returns its size and hands over a buffer from malloc
    // that the caller frees with free(); 0 and no buffer when there is no such entry, out is null, the entry is
    // larger than zip_max_memory_entry_size, or it cannot be read whole with a good CRC (logged).
    size_t read_file(const std::string& name, uint8_t** out);
    // The same into a vector; an error says why. max_size lowers the limit for this read: an entry announcing
    // more is refused ("File too large", with both sizes) before any of it is unpacked.
    err_code_t read_file(
        const std::string& name, std::vector<uint8_t>& out, uint64_t max_size = zip_max_memory_entry_size);

    const std::vector<zip_entry>& entries() const { return m_zipped_files; } // sorted by name, bytewise
    // Every folder level of every entry ("a/b/c.txt" gives "a/" and "a/b/"), sorted, duplicates kept.
    const std::vector<std::string>& folders() const { return m_folders; }
    const std::string& name() const { return m_name; }

private:
    struct memory_input;
    UTL_zip_archive();
    err_code_t cache_entries();
    err_code_t open_entry(size_t index, uint64_t& size, uint64_t max_size);

    void* m_unz_file = nullptr; // minizip's handle
    std::vector<zip_entry> m_zipped_files;
    std::vector<std::string> m_folders;
    std::string m_name;
    std::unique_ptr<memory_input> m_input; // minizip reads the image through it
    std::vector<uint8_t> m_image;
};

// The list of loaded archives that the command line can show. Nothing adds to it in this program, so its dump
// prints nothing; it exists for the command "class UTL_zip_archive dump", which the command line registers
// with the syntax and the text below.
struct zip_archive_registry {
    static void init();
    static const char* dump_command_syntax() { return "class UTL_zip_archive dump"; }
    static std::string dump_text(); // one "%d %s\n" line per archive
};

// Unpacks the archive into out_folder (a '/' is added when missing). first_name, when given, receives the
// first entry's name. Folders are created for folder entries only, as the archive lists them; a file entry
// whose folder does not exist fails. An archive that cannot be opened gives the application error 20001.
err_code_t unzip_buffer_to_folder(
    const uint8_t* data, size_t size, const std::string& out_folder, std::string* first_name);
err_code_t unzip_file_to_folder(
    const std::string& archive_path, const std::string& out_folder, std::string* first_name);

// Whether an entry name may be unpacked below a folder: an error naming the reason when it is empty, absolute,
// has a drive prefix, or contains '\', a NUL or a ".." component.
err_code_t zip_check_entry_name(std::string_view name);

// The 32-bit DOS date and time of a broken-down time; 0 outside the range DOS can hold.
uint32_t tm_to_dos_datetime(const struct tm& time);
