/*
 * Sets up the surroundings engine tests run in. A manifest_scope turns in-memory test files into
 * records in the shared installer directory, and its destructor stops the run's work before
 * emptying that directory. Because its constructor clears the same directory, a second scope
 * replaces the records of one still alive. A log_scope sends the debug log to a temporary folder
 * of its own, which text() reads back and the destructor deletes.
 */
#include "app/Installer-f/engine/tests/engine_test_support.h"

#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/types/digest.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/zip_test_support.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

std::string md5_of(const std::string& bytes) { return md5_hex(bytes); }

std::string to_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<uint8_t> to_bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

manifest_scope::manifest_scope(const std::vector<test_manifest_file>& files, const std::string& install_folder)
    : m_run(test_session(install_folder), get_installer_directory())
{
    installer_directory& dir = get_installer_directory();
    dir.clear();
    dir.selected_build = 1;
    dir.source_mode = 1;
    std::map<std::string, std::pair<double, int>> folder_kb; // zipped folder -> content kb, files
    // Folder totals need a pass of their own, since a zipped file's download size depends on all
    // the files sharing its folder.
    for (const test_manifest_file& f : files)
        if (f.packing == ins_packing_zip_folder) {
            auto& entry = folder_kb[FILE_get_dir_part(f.path)];
            entry.first += static_cast<double>(f.content.size()) / 1024.0;
            entry.second += 1;
        }
    for (const test_manifest_file& f : files) {
        ins_file_record r;
        r.build = 1;
        r.path = f.path;
        r.packing = f.packing;
        r.signature = md5_hex(f.content);
        const double kb = static_cast<double>(f.content.size()) / 1024.0;
        // Rounds up to whole 4096-byte blocks: 1 byte gives 4 KB, 4097 bytes give 8 KB, and an
        // empty file gives 0.
        r.install_kb = 4.0 * std::ceil(static_cast<double>(f.content.size()) / 4096.0);
        if (f.packing == ins_packing_zip_folder) {
            const auto& entry = folder_kb[FILE_get_dir_part(f.path)];
            // Splits the folder's content size evenly, so the shares add up to the total: files of
            // 1024 and 3072 bytes get 2 KB each. The first pass counted this file, so the divisor
            // is at least 1.
            r.download_kb = entry.first / entry.second;
        } else {
            r.download_kb = kb;
        }
        r.install = 1;
        dir.groups.push_back({ r });
    }
}

manifest_scope::~manifest_scope()
{
    // Nothing of the run may still touch the records when they go.
    (void)ins_stop_checksum_scan(m_run);
    (void)ins_stop_install_pipeline(m_run);
    get_installer_directory().clear();
}

ins_session test_session(const std::string& install_folder)
{
    ins_session session;
    session.install_folder = install_folder;
    session.current_disk = -1;
    return session;
}

ins_file_record& manifest_scope::record(int32_t index)
{
    return get_installer_directory().file_for_selected_build(static_cast<size_t>(index));
}

log_scope::log_scope()
{
    std::random_device random;
    // The trailing slash matters because text() appends the log's file name directly.
    m_folder = (fs::temp_directory_path() / ("corvida_engine_log_" + std::to_string(random()))).string() + "/";
    fs::create_directories(m_folder);
    debug_log_init(m_folder);
}

log_scope::~log_scope()
{
    debug_log_shutdown();
    // With an error code, a failed delete doesn't throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

std::string log_scope::text() const
{
    // Flushing first brings lines still buffered into the file read below.
    debug_log_flush_all();
    std::ifstream in(m_folder + "Corvida Installer Log.txt", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<uint8_t> zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries)
{
    test_folder folder;
    std::vector<zip_test_entry> list;
    for (const auto& [name, data] : entries)
        list.emplace_back(name, data);
    // Stays empty if the archive can't be made.
    std::vector<uint8_t> bytes;
    if (make_test_zip(folder / "archive.zip", list))
        (void)FILE_read_whole_file(folder / "archive.zip", bytes);
    return bytes;
}
