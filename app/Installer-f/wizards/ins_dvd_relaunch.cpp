#include "app/Installer-f/wizards/ins_dvd_relaunch.h"

#include "core/debug/debug_log.h"
#include "core/files/paths.h"
#include "core/types/digest.h"
#include "platform/file_system.h"
#include "platform/private_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

void log_failure(const char* what, const std::string& path, int error)
{
    debug_log_printf(2, "INS", "Running from the DVD: %s %s failed (%s)", what, path.c_str(), std::strerror(error));
}

// The private folder and the copies inside it go again.
void remove_copy(const std::string& folder, const std::vector<std::string>& copies)
{
    for (const std::string& copy : copies)
        (void)platform_remove_file(copy);
    if (!folder.empty())
        (void)platform_remove_dir(folder);
}

// The digest of the bytes handed to the sink.
struct md5_sink {
    md5_sink() { md5_init(digest); }
    platform_bytes_sink sink()
    {
        return [this](const void* data, size_t size) {
            md5_update(digest, data, size);
            this->size += size;
        };
    }
    bool same_as(md5_sink& other)
    {
        md5_final(digest);
        md5_final(other.digest);
        return size == other.size && std::memcmp(digest.digest, other.digest.digest, sizeof digest.digest) == 0;
    }

    md5_context digest;
    uint64_t size = 0;
};

} // namespace

bool ins_program_is_on_dvd(const std::string& program, const std::string& dvd_root)
{
    if (dvd_root.empty() || program.empty())
        return false;
    const size_t length = std::min(program.size(), dvd_root.size());
    return std::memcmp(program.data(), dvd_root.data(), length) == 0;
}

ins_relaunch_result ins_relaunch_from_copy(const ins_relaunch_setup& setup, std::string* copy_out)
{
    if (copy_out)
        copy_out->clear();
    std::string name;
    path_file_name(setup.program, name);
    if (name.empty() || name.back() == '/' || setup.temp_folder.empty()) {
        debug_log_printf(2, "INS", "Running from the DVD: no copy of %s is made", setup.program.c_str());
        return ins_relaunch_result::not_copied;
    }

    // A folder of a fresh name that only this user can enter: nothing in it was placed by anyone else.
    std::string folder;
    if (const int e = platform_make_private_temp_folder(setup.temp_folder, "corvida-installer-", folder); e != 0) {
        log_failure("making a private folder below", setup.temp_folder, e);
        return ins_relaunch_result::not_copied;
    }
    const std::string copy = folder + "/" + name;

    // The program, then what it needs beside it: each copied with the digest of the bytes read.
    struct copied_file {
        std::string target;
        md5_sink source;
    };
    std::vector<copied_file> files;
    std::vector<std::string> made; // the files to remove again on failure
    const std::string program_folder = setup.program.substr(0, setup.program.size() - name.size());
    std::vector<std::pair<std::string, std::string>> wanted { { setup.program, copy } };
    for (const std::string& companion : setup.beside)
        wanted.emplace_back(program_folder + companion, folder + "/" + companion);
    for (const auto& [source, target] : wanted) {
        copied_file file { target, {} };
        const int e = platform_copy_to_new_file(source, target, 0700, file.source.sink());
        if (e == ENOENT && source != setup.program)
            continue; // not beside the program either
        made.push_back(target);
        if (e != 0) {
            log_failure("copying to", target, e);
            remove_copy(folder, made);
            return ins_relaunch_result::not_copied;
        }
        files.push_back(std::move(file));
    }

    if (setup.before_check)
        setup.before_check(copy);

    // Each copy read back: a regular file of ours, with its original's size and digest.
    for (copied_file& file : files) {
        md5_sink check;
        if (platform_read_own_file(file.target, check.sink()) != 0 || !check.same_as(file.source)) {
            debug_log_printf(2, "INS", "Running from the DVD: the copy %s is not the original; it is not started",
                file.target.c_str());
            remove_copy(folder, made);
            return ins_relaunch_result::copy_differs;
        }
    }

    if (copy_out)
        *copy_out = copy;
    if (!setup.launch || !setup.launch(copy)) {
        debug_log_printf(2, "INS", "Running from the DVD: the copy %s could not be started", copy.c_str());
        remove_copy(folder, made);
        if (copy_out)
            copy_out->clear();
        return ins_relaunch_result::launch_failed;
    }
    return ins_relaunch_result::launched;
}
