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

// One FILE line of the manifest, plus what the scan and the planning note on it.
struct ins_file_record {
    int32_t os = 0; // 0 every system, 1 macOS, 2 Windows, 3 Linux
    int32_t optional_kind = 0; // 0, 0x10 or 0x20
    int32_t packing = ins_packing_raw;
    int32_t build = 0;
    double download_kb = 0; // to transfer
    double install_kb = 0; // on disk, in whole 4-KiB blocks
    std::string signature; // MD5 in hexadecimal, or "GONE" for a version in which the file no longer exists
    std::string path; // relative to the installation folder; checked to stay below it
    int32_t disk = -1; // the DVD holding the file (DVD manifests); -1 otherwise
    int32_t is_scenery = 0;
    int32_t west = 0, south = 0, east = 0, north = 0; // tile bounds, inclusive, as written: may leave the grid
    // Filled later.
    std::string have_signature; // what the checksum scan found; "NONE" when missing
    int32_t matches = 0;
    int32_t install = 0;
    int32_t remove = 0;
    float progress_share = 0;

    bool applies_to_os(int32_t target_os) const { return os == 0 || os == target_os; }
};

// The versions of one path, in manifest order; never empty.
using ins_file_group = std::vector<ins_file_record>;

struct installer_directory {
    int32_t header_version = 0; // 1100 once read; 0 when rejected; -1 while the application fetches a new one
    int32_t source_mode = 0; // 1 mirror servers, 2 DVD, 3 content network; 0 before any read
    std::string dvd_root; // the drive root of the product DVD; empty for network installs
    std::string build_base; // base location of the selected build (the DVD's folder, or from the server list)
    std::vector<std::string> dvd_lines; // the other lines of the DVD marker file
    std::vector<ins_file_group> groups; // one per path, in manifest order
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
// folder, or a size is larger than any file can be (16 TiB), with error_text (when given) naming the file and
// the line; dir then holds no groups. A FILE line
// naming a folder also raises the shut-down alert that says so. A number that does not read cleanly counts as
// far as it reads (see ins_read_int and ins_read_decimal) and is logged. Main thread.
[[nodiscard]] int32_t read_installer_directory(
    const std::string& path, installer_directory& dir, int32_t mode, std::string* error_text = nullptr);

// Whether any record of the group has exactly this signature.
bool ins_group_has_signature(const ins_file_group& group, const std::string& signature);

// Why a manifest path cannot be used below an installation folder, or empty when it can. Refused: the empty
// path, an absolute path, a drive prefix or any ':', a '\', NUL and other control characters, and an empty,
// "." or ".." component (a trailing '/' makes an empty last component).
std::string ins_manifest_path_problem(std::string_view path);
