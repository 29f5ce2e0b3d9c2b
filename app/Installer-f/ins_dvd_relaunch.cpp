/*
 * Copies the installer from its DVD to the disk and starts that copy. ins_relaunch_from_copy makes
 * a private temporary folder, hashes the program's bytes while copying them into it, reads the
 * copy back through a second md5_sink, and calls setup.launch once size and digest agree. Failures
 * after the folder exists go through remove_copy; a launched copy stays on the disk.
 */
#include "app/Installer-f/ins_dvd_relaunch.h"

#include "core/debug/debug_log.h"
#include "core/files/paths.h"
#include "core/types/digest.h"
#include "platform/file_system.h"
#include "platform/private_file.h"

#include <algorithm>
#include <cstring>

namespace {

void log_failure(const char* what, const std::string& path, int error)
{
    debug_log_printf(2, "INS", "Running from the DVD: %s %s failed (%s)", what, path.c_str(), std::strerror(error));
}

// The private folder and the copy inside it go again.
void remove_copy(const std::string& folder, const std::string& copy)
{
    // The file goes first because a folder can be removed only once it is empty. Results are
    // ignored: this runs on paths that already report a failure.
    if (!copy.empty())
        (void)platform_remove_file(copy);
    if (!folder.empty())
        (void)platform_remove_dir(folder);
}

// The digest of the bytes handed to the sink.
struct md5_sink {
    md5_sink() { md5_init(digest); }
    platform_bytes_sink sink()
    {
        // The returned function holds a pointer to this md5_sink, so the object must stay alive
        // and in place until the platform call has finished. The parameter hides the member of the
        // same name, hence this->size.
        return [this](const void* data, size_t size) {
            md5_update(digest, data, size);
            this->size += size;
        };
    }
    // Finishes both digests, so it is meant for one call per pair, after the last byte has gone
    // through either sink.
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

    md5_sink source;
    if (const int e = platform_copy_to_new_file(setup.program, copy, 0700, source.sink()); e != 0) {
        log_failure("copying to", copy, e);
        remove_copy(folder, copy);
        return ins_relaunch_result::not_copied;
    }

    // Runs between the copying and the reading back, so whatever it does to the copy is seen by
    // the comparison below.
    if (setup.before_check)
        setup.before_check(copy);

    // The copy read back: a regular file of ours, the program's size and digest.
    md5_sink check;
    if (platform_read_own_file(copy, check.sink()) != 0 || !check.same_as(source)) {
        debug_log_printf(
            2, "INS", "Running from the DVD: the copy %s is not the program; it is not started", copy.c_str());
        remove_copy(folder, copy);
        return ins_relaunch_result::copy_differs;
    }

    // Filled before the launch, so setup.launch can already rely on it, and emptied again if the
    // launch fails. A caller therefore finds a path here only together with the launched result.
    if (copy_out)
        *copy_out = copy;
    if (!setup.launch || !setup.launch(copy)) {
        debug_log_printf(2, "INS", "Running from the DVD: the copy %s could not be started", copy.c_str());
        remove_copy(folder, copy);
        if (copy_out)
            copy_out->clear();
        return ins_relaunch_result::launch_failed;
    }
    return ins_relaunch_result::launched;
}
