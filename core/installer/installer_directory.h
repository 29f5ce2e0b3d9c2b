#pragma once
// installer_directory: the installation manifest ("directory.txt") read into memory: every path of the
// product, each with one record per version of the file, plus the build chosen for installing and, for an
// install from DVD, the disc's description.
//
// One process-wide directory (get_installer_directory), without a lock: it is cleared and filled on the main
// thread before the checksum scan and the pipeline start; afterwards the stage threads read its records while
// the main thread polls them, and only the fields after `path` of a record change (scan and planning). The DVD
// scan may also fill directories of its own.
//
// The manifest is outside input and its paths decide what is written and deleted below the installation
// folder, so the reader refuses any path that could leave it (see ins_manifest_path_problem).

#include "core/installer/ins_read_result.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// How a file is stored at its source (the packing bits of a FILE line).
enum ins_packing : int32_t {
    ins_packing_raw = 0, // under its own path
    ins_packing_zip_file = 64, // alone, under the path followed by ".zip"
    ins_packing_7zip = 128, // under the path followed by ".7z"
    ins_packing_zip_folder = 192, // in the zip of its folder: the folder path without its last '/', ".zip"
};

// The flag bits of a FILE line.
inline constexpr int32_t ins_flag_os_mask = 0x03;
inline constexpr int32_t ins_flag_scenery = 0x08;
inline constexpr int32_t ins_flag_optional_mask = 0x30;
inline constexpr int32_t ins_flag_packing_mask = 0xC0;

// The world grid of scenery tiles: 10-degree columns from longitude -180, rows from latitude -90.
inline constexpr int32_t ins_region_columns = 36;
inline constexpr int32_t ins_region_rows = 18;

// A file's signature as a manifest line or the checksum scan gives it: text, compared as text, but kept in 17
// bytes, since a manifest holds millions of them. The MD5 digest in lower-case hexadecimal, which nearly every
// signature is, is kept as its 16 bytes; texts of up to 16 bytes ("GONE", "NONE", the empty text) are kept as
// they are; any other text gets a heap copy of its own. The form is canonical, so equal texts are equal values.
class ins_signature {
public:
    ins_signature() = default;
    ins_signature(std::string_view text); // NOLINT: a signature is its text
    ins_signature(const std::string& text)
        : ins_signature(std::string_view(text))
    {
    }
    ins_signature(const char* text)
        : ins_signature(std::string_view(text))
    {
    }
    ins_signature(const ins_signature& other);
    ins_signature(ins_signature&& other) noexcept;
    ins_signature& operator=(const ins_signature& other);
    ins_signature& operator=(ins_signature&& other) noexcept;
    ~ins_signature();

    std::string str() const;
    size_t size() const;
    bool empty() const { return m_kind == 0; }
    // Heap bytes held beyond the value itself (0 unless the text is neither a digest nor short).
    size_t heap_bytes() const;

    friend bool operator==(const ins_signature& a, const ins_signature& b);
    friend bool operator==(const ins_signature& a, std::string_view b);
    friend bool operator==(const ins_signature& a, const std::string& b) { return a == std::string_view(b); }
    friend bool operator==(const ins_signature& a, const char* b) { return a == std::string_view(b); }

private:
    static constexpr uint8_t digest_kind = 0x80; // m_bytes holds the 16 bytes of a lower-case hex MD5
    static constexpr uint8_t heap_kind = 0x81; // m_bytes begins with a pointer to [uint32 size][text]
    const char* heap_text(uint32_t& size) const;
    void release();

    uint8_t m_kind = 0; // 0 to 16: that many bytes of text in m_bytes; or one of the kinds above
    unsigned char m_bytes[16] {};
};

std::ostream& operator<<(std::ostream& out, const ins_signature& signature);

// One FILE line of the manifest, plus what the scan and the planning note on it. Kept compact: a manifest of a
// product's whole history holds millions of these (the reader also caps their memory, ins_manifest_limits).
struct ins_file_record {
    std::string path; // relative to the installation folder; checked to stay below it
    ins_signature signature; // MD5 in hexadecimal, or "GONE" for a version in which the file no longer exists
    // Filled later: what the checksum scan found; "NONE" when missing.
    ins_signature have_signature;
    uint8_t os = 0; // 0 every system, 1 macOS, 2 Windows, 3 Linux
    uint8_t optional_kind = 0; // 0, 0x10 or 0x20
    uint8_t packing = ins_packing_raw; // an ins_packing
    uint8_t is_scenery = 0;
    // Filled later.
    int8_t matches = 0;
    int8_t install = 0;
    int8_t remove = 0;
    int32_t build = 0;
    float progress_share = 0; // filled later
    int32_t disk = -1; // the DVD holding the file (DVD manifests); -1 otherwise
    double download_kb = 0; // to transfer
    double install_kb = 0; // on disk, in whole 4-KiB blocks
    int32_t west = 0, south = 0, east = 0, north = 0; // tile bounds, inclusive, as written: may leave the grid

    bool applies_to_os(int32_t target_os) const { return os == 0 || os == target_os; }
};
// Each byte here is millions of bytes for a large manifest.
static_assert(sizeof(ins_signature) == 17);
static_assert(sizeof(ins_file_record) <= 120);

// The versions of one path, in manifest order; never empty. A view into the directory's records: valid until
// the directory's groups change.
class ins_file_group {
public:
    ins_file_group(ins_file_record* first, size_t count)
        : m_first(first)
        , m_count(count)
    {
    }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    ins_file_record& operator[](size_t i) const { return m_first[i]; }
    ins_file_record& at(size_t i) const;
    ins_file_record& front() const { return m_first[0]; }
    ins_file_record& back() const { return m_first[m_count - 1]; }
    ins_file_record* begin() const { return m_first; }
    ins_file_record* end() const { return m_first + m_count; }

private:
    ins_file_record* m_first;
    size_t m_count;
};

// The groups of a directory: every record in one array, in manifest order, and where each group begins.
class ins_file_groups {
public:
    class iterator {
    public:
        iterator(const ins_file_groups* groups, size_t i)
            : m_groups(groups)
            , m_i(i)
        {
        }
        ins_file_group operator*() const { return (*m_groups)[m_i]; }
        iterator& operator++()
        {
            ++m_i;
            return *this;
        }
        bool operator==(const iterator& other) const { return m_i == other.m_i; }

    private:
        const ins_file_groups* m_groups;
        size_t m_i;
    };

    size_t size() const { return m_starts.size(); }
    bool empty() const { return m_starts.empty(); }
    ins_file_group operator[](size_t i) const;
    ins_file_group at(size_t i) const;
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }
    void clear();

    // Room for this many records and groups without moving the ones added meanwhile.
    void reserve(size_t records);
    // Appends a group of these records (never empty).
    void push_back(std::vector<ins_file_record> records);
    // Appends one record, as the first of a new group or to the last group.
    void add(ins_file_record&& record, bool new_group);

    size_t record_count() const { return m_records.size(); }
    // The memory the records and the group table take, their strings' heap included.
    size_t memory_bytes() const;
    // The same without the strings' heap: the arrays alone.
    size_t memory_bytes_without_heap() const;

private:
    // The records are changed only through the views (scan and planning, fields after path): a const
    // directory's groups still hand out records the pipeline's stages write, as the plain vectors did.
    mutable std::vector<ins_file_record> m_records;
    std::vector<uint32_t> m_starts; // index of each group's first record
};

// How much of a manifest this installer takes. A real manifest of a product's whole history is tens of MiB of
// text; a hostile one of a few hundred KiB zipped can unpack to hundreds of MiB or millions of tiny lines. A
// manifest beyond either limit is refused whole, with an error that says which limit it passed.
struct ins_manifest_limits {
    uint64_t max_text_bytes = uint64_t { 128 } << 20; // "directory.txt" as unpacked
    uint64_t max_memory_bytes = uint64_t { 256 } << 20; // its records in memory (ins_file_groups::memory_bytes)
    // A larger manifest is read by several threads, one a processor, each from a piece of at least this many
    // bytes; what it reads is the same either way.
    uint64_t piece_bytes = uint64_t { 256 } << 10;
};

struct installer_directory {
    int32_t header_version = 0; // 1100 once read; 0 when rejected; -1 while the application fetches a new one
    int32_t source_mode = 0; // 1 mirror servers, 2 DVD, 3 content network; 0 before any read
    std::string dvd_root; // the drive root of the product DVD; empty for network installs
    std::string build_base; // base location of the selected build (the DVD's folder, or from the server list)
    std::vector<std::string> dvd_lines; // the other lines of the DVD marker file
    ins_file_groups groups; // one per path, in manifest order
    int32_t latest_build = 0; // highest build on any FILE line
    int32_t selected_build = 0; // the build being installed

    // Empties dvd_root, build_base, dvd_lines and groups; header_version, source_mode and latest_build to 0.
    // selected_build stays.
    void clear();

    // The record of group i for selected_build: the earliest record whose build is at least selected_build,
    // else the group's last one. i outside the groups is a programming error (assertion).
    ins_file_record& file_for_selected_build(size_t i);
    const ins_file_record& file_for_selected_build(size_t i) const;

    // Finds the product DVD and reads its manifest into this directory (core/installer/dvd_scan.h).
    // 0 read; 1 nothing read (a build_base already, or none in the marker); 3 and 5 the manifest reader's codes;
    // 6 no drive holds a marker; 7 a marker of version 1000 or 1100; 8 the marker cannot be read, its header
    // is rejected or it names an unusable folder. Main thread.
    [[nodiscard]] int32_t scan_dvd();
};

// The one directory of the program.
installer_directory& get_installer_directory();

// Reads the manifest at path into dir with source mode mode (1, 2 or 3; DISK lines count only in mode 2), then
// selects the latest build, or the build of "--install_numeric". Returns 0; 3 when the file cannot be opened
// or mapped; 5 when its header is rejected; 4 when a path could leave the installation folder or names a
// folder, a size is below zero or larger than any file can be (16 TiB), or the manifest passes one of the
// limits, with error_text (when given) naming the file, the line and the reason; dir then holds no groups.
// A FILE line naming a folder also raises the shut-down alert that says so. A number that does not read
// cleanly counts as far as it reads (see ins_read_int and ins_read_decimal) and is logged. Main thread.
[[nodiscard]] int32_t read_installer_directory(const std::string& path, installer_directory& dir, int32_t mode,
    std::string* error_text = nullptr, const ins_manifest_limits& limits = {});
// The same over the manifest's text in memory (size bytes at text, kept by the caller meanwhile), as though it
// were the file at path, which the messages name; 3 when there is no text.
[[nodiscard]] int32_t read_installer_directory_text(const std::string& path, const void* text, size_t size,
    installer_directory& dir, int32_t mode, std::string* error_text = nullptr, const ins_manifest_limits& limits = {});

// Whether any record of the group has exactly this signature.
bool ins_group_has_signature(const ins_file_group& group, const ins_signature& signature);

// Why a manifest path cannot be used below an installation folder, or empty when it can. Refused: the empty
// path, an absolute path, a drive prefix or any ':', a '\', NUL and other control characters, and an empty,
// "." or ".." component (a trailing '/' makes an empty last component).
std::string ins_manifest_path_problem(std::string_view path);
