#pragma once
// The build fixture: turns folder trees of files into the build folders the stand-in services serve, with the
// installation manifest "directory.txt" (zipped as "directory.txt.zip"), the files packed as the manifest
// says, and the server list "server_list_12.txt" that points at the stand-in.
//
// Several builds of one product are made in one call, oldest first: the manifest of each build lists the
// history of every file up to that build (a record per version of a file, "GONE" for the builds without it), so
// that an installation of an older build can be updated to a newer one. A record carries the number of the
// last build that has that version, since the installer takes, for the build it installs, the earliest record
// numbered at or above it. A file below "Global Scenery/<package>/Earth nav data/<tile>/" ("+40-080": latitude
// and longitude of the tile's south-west corner) is a scenery file of that tile: the manifest gives it the
// scenery flag and the tile as its bounds. Every build gets a folder "build_<number>" under the root, holding
// every file of that build.
//
// Free functions; any thread, one call per root at a time. Zips are written with minizip.

#include "core/types/err_code.h"

#include <cstdint>
#include <string>
#include <vector>

// How a file is stored in a build folder; the values are the manifest's packing flags.
enum class standin_packing : int32_t {
    raw = 0, // under its own path
    zip_file = 64, // alone in "<path>.zip"
    zip_folder = 192, // with the other such files of its folder in "<folder>.zip"; a file at the top of the
                      // tree has no folder and is zipped alone instead
};

struct standin_pack_rule {
    std::string prefix; // a path relative to the tree, with '/'; the first rule whose prefix starts the path wins
    standin_packing packing = standin_packing::zip_file;
};

struct standin_build_spec {
    int32_t build = 0; // build number; later builds have higher numbers
    std::string tree; // the build's files
};

struct standin_build_options {
    std::string root; // receives the build folders; made when missing
    std::vector<standin_build_spec> builds; // oldest first
    standin_packing default_packing = standin_packing::zip_file;
    std::vector<standin_pack_rule> rules;
    int32_t disk = -1; // a "DISK" line with this number when not negative (DVD layouts)
};

struct standin_manifest_record {
    std::string path;
    int32_t build = 0;
    standin_packing packing = standin_packing::raw;
    double download_kb = 0;
    double install_kb = 0;
    std::string signature; // MD5 in hexadecimal, or "GONE"
};

struct standin_build_result {
    std::vector<std::string> folders; // the build folders, in the order of the builds
    std::vector<std::vector<standin_manifest_record>> records; // the manifest records of each build folder
};

// The build folders are made anew: an existing "build_<number>" folder under the root is removed first.
[[nodiscard]] err_code_t standin_make_builds(const standin_build_options& options, standin_build_result* result);

std::string standin_build_folder_name(int32_t build);

// The server list. Its text holds two placeholders that the stand-in fills when it serves the list, so that a
// list made before the stand-in chose its ports still points at it: "@HTTP_HOST@" (127.0.0.1 and the HTTP
// port) and "@CDN_URL@" (the content network's base URL, https when the stand-in has a TLS listener).
struct standin_server_list_spec {
    std::string final_folder; // "FINAL", relative to a mirror's folder, and the content network's "FULL"
    std::string beta_folder; // "BETA", a full URL on the first mirror
    int32_t final_version = 0;
    int32_t beta_version = 0;
    int mirrors = 2; // "SERVER" entries "/mirrors/m1/" ... on the stand-in
};
std::string standin_server_list_text(const standin_server_list_spec& spec);
std::string standin_expand_placeholders(std::string text, const std::string& http_host, const std::string& cdn_url);

// Writes "server_list_12.txt" naming the last build as final and beta, and "server_list_12_<number>.txt" naming
// each build, so that a test can switch the stand-in from one build to the next.
[[nodiscard]] err_code_t standin_write_server_lists(
    const standin_build_options& options, const standin_build_result& result, int mirrors);

// Reads one entry of a zip archive.
[[nodiscard]] err_code_t standin_read_zip_entry(
    const std::string& zip_path, const std::string& entry, std::string& out);
// The highest build number on the "FILE" lines of a "directory.txt.zip".
[[nodiscard]] err_code_t standin_highest_build(const std::string& manifest_zip, int32_t& out);
