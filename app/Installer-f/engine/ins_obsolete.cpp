#include "app/Installer-f/engine/ins_obsolete.h"

#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/dir_tree.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/installer/ins_session.h"
#include "core/installer/installer_directory.h"
#include "core/thread/UTL_thread.h"
#include "core/types/product_info.h"
#include "core/types/translate.h"
#include "platform/file_system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

bool is_link(const std::string& path)
{
    platform_file_status status;
    return platform_file_status_of(FILE_native_path(path), platform_links::no_follow, status) == 0 && status.is_link;
}

// Why the file at install_folder + relative must not be touched by a deletion, or empty when it may.
// A link on the way down could lead anywhere on the disk; one at the file's own place is fine, since it is
// removed as a link.
std::string deletion_refusal(const std::string& install_folder, const std::string& relative)
{
    std::string problem = ins_manifest_path_problem(relative);
    if (!problem.empty())
        return problem;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const std::string folder = install_folder + relative.substr(0, slash);
        if (is_link(folder))
            return "the folder " + folder + " is a link";
    }
    return {};
}

void log_deletion(const std::string& path, const err_code_t& result)
{
    debug_log_printf(1, "INS", "Deleting file %s: %s\n", path.c_str(), error_to_string(result).c_str());
}

err_code_t create_folder(const std::string& install_folder, const std::string& folder)
{
    err_code_t result = FILE_create_dir(folder);
    // "Exists" is no failure only when a folder exists: a file in its place would fail every write below it.
    if (!result.is_failure_except_exists() && result.failed() && !FILE_is_dir(folder))
        result = err_from_errno(ENOTDIR, folder);
    if (result.is_failure_except_exists()) {
        ins_alert_folder_failure(install_folder, folder, result);
        return result;
    }
    return err_no_error;
}

// A folder below the installation folder (relative ends without '/'), made without following a link on the way:
// a link where a folder of the build belongs would carry every file written below it elsewhere, so it fails
// like a file in the folder's place.
err_code_t create_folder_beneath(const std::string& install_folder, const std::string& relative)
{
    const err_code_t result = FILE_create_dir_beneath(install_folder, relative);
    if (result.is_failure_except_exists()) {
        ins_alert_folder_failure(install_folder, install_folder + relative, result);
        return result;
    }
    return err_no_error;
}

// The folders of the manifest with the names of their files, as views into the records' paths, which stay put
// meanwhile: a manifest of tens of thousands of files costs no copy of each name.
struct manifest_folder {
    std::string_view folder; // relative, "" for the top
    std::vector<std::string_view> names;
};

std::vector<manifest_folder> manifest_folders(const installer_directory& dir)
{
    std::vector<manifest_folder> folders;
    std::map<std::string_view, size_t> index; // folder -> its place in folders
    for (size_t d = 0; d < dir.groups.size(); ++d) {
        const std::string_view path = dir.file_for_selected_build(d).path;
        if (!ins_manifest_path_problem(path).empty())
            continue;
        const size_t slash = path.rfind('/');
        const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        // A manifest lists a folder's files together: most records go where the one before went.
        if (!folders.empty() && folders.back().folder == folder) {
            folders.back().names.push_back(name);
            continue;
        }
        const auto [at, added] = index.try_emplace(folder, folders.size());
        if (added)
            folders.push_back(manifest_folder { folder, {} });
        folders[at->second].names.push_back(name);
    }
    return folders;
}

// Removes from one folder the temporary files named for its manifest files.
void remove_stale_temporaries_in(const manifest_folder& folder_names, const std::string& install_folder,
    std::vector<FILE_entry_beneath>& entries, std::string& name)
{
    const std::string folder(folder_names.folder);
    if (FILE_list_dir_beneath(install_folder, folder, entries).failed())
        return; // missing, or reached through a link: nothing of ours there
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    for (const FILE_entry_beneath& entry : entries) {
        if (!entry.is_regular_file || entry.name.size() < 2 || entry.name[0] != '.')
            continue;
        const std::vector<std::string_view>& names = folder_names.names;
        const bool ours = std::any_of(names.begin(), names.end(), [&](std::string_view target) {
            name.assign(target);
            return FILE_is_temporary_name(entry.name, name);
        });
        if (!ours)
            continue;
        const err_code_t removed = FILE_delete_beneath(install_folder, prefix + entry.name);
        debug_log_printf(1, "INS", "Removing the temporary file %s%s%s: %s\n", install_folder.c_str(), prefix.c_str(),
            entry.name.c_str(), error_to_string(removed).c_str());
    }
}

// Folders each sweeping thread takes on at least, so that a small tree is not worth a thread.
constexpr size_t sweep_folders_per_thread = 16;
constexpr size_t sweep_max_threads = 8;

// Removes the temporary files that an interrupted run left beside the manifest's files: only plain files named as
// the replacing writes name them for a file of the manifest in that folder, never anything else, and never
// through a link. Every folder of the manifest is listed, which on a tree of hundreds of folders is mostly the
// file system's work: the folders are shared among a few threads, which list them side by side.
void remove_stale_temporaries(const installer_directory& dir, const std::string& install_folder)
{
    const std::vector<manifest_folder> folders = manifest_folders(dir);
    std::atomic<size_t> next { 0 };
    const auto sweep = [&] {
        std::vector<FILE_entry_beneath> entries;
        std::string name;
        for (size_t i = next.fetch_add(1); i < folders.size(); i = next.fetch_add(1))
            remove_stale_temporaries_in(folders[i], install_folder, entries, name);
    };
    const size_t processors = static_cast<size_t>(std::max(1, get_processor_count()));
    const size_t threads = std::min({ folders.size() / sweep_folders_per_thread, processors, sweep_max_threads });
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(sweep);
        } catch (const std::system_error&) {
            break; // no more threads: those there, this one included, share the rest
        }
    }
    sweep();
    for (std::thread& helper : helpers)
        helper.join();
}

} // namespace

void ins_delete_obsolete_files(ins_install_run& run)
{
    const std::string& install_folder = run.session.install_folder;
    installer_directory& dir = run.manifest;
    remove_stale_temporaries(dir, install_folder);
    std::set<std::string> folders; // relative, byte order: a sub-folder sorts after its parent
    // Every folder between the file and the installation folder, never the installation folder itself.
    const auto add_folders = [&folders](std::string folder) {
        for (size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0; slash = folder.rfind('/')) {
            folder.resize(slash);
            folders.insert(folder + "/");
        }
    };
    for (size_t d = 0; d < dir.groups.size(); ++d) {
        ins_file_record& record = dir.file_for_selected_build(d);
        if (record.remove != 1) {
            // A dropped file already gone may have left its folders behind: a run stopped between deleting the
            // file and its emptied folders. They go now if they are still empty.
            if (record.install != 1 && record.have_signature == "NONE"
                && ins_file_in_scope(run, static_cast<int32_t>(d)) && ins_file_dropped(run, static_cast<int32_t>(d))
                && ins_manifest_path_problem(record.path).empty())
                add_folders(record.path);
            continue;
        }
        const std::string full = install_folder + record.path;
        const std::string refusal = deletion_refusal(install_folder, record.path);
        if (!refusal.empty()) {
            debug_log_printf(1, "INS", "Not deleting file %s: %s\n", full.c_str(), refusal.c_str());
        } else {
            // Both steps reach the file without following a link below the installation folder, whatever was
            // swapped in since the check above; a link at the file's own place is removed as a link, and what
            // it names is never made writable.
            (void)FILE_clear_read_only_beneath(install_folder, record.path);
            log_deletion(full, FILE_delete_beneath(install_folder, record.path));
            add_folders(record.path);
        }
        record.matches = 0;
        record.have_signature = "NONE";
    }

    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::string& folder = *it;
        // Listed and removed through folders that are no links: one swapped for a link since says nothing about
        // this tree and is left alone.
        std::vector<FILE_entry_beneath> entries;
        if (FILE_list_dir_beneath(install_folder, folder, entries).ok() && entries.empty())
            log_deletion(install_folder + folder, FILE_delete_beneath(install_folder, folder));
    }
}

err_code_t ins_create_install_folders(const ins_install_run& run)
{
    const std::string& install_folder = run.session.install_folder;
    // The installation folder and its parents; the part before the first '/' (the root or a drive) is not made.
    std::string top = install_folder;
    if (!top.empty() && top.back() == '/')
        top.pop_back();
    const size_t first = top.find('/');
    if (first != std::string::npos)
        for (size_t slash = top.find('/', first + 1); slash != std::string::npos; slash = top.find('/', slash + 1))
            if (const err_code_t e = create_folder(install_folder, top.substr(0, slash)); e.failed())
                return e;
    if (const err_code_t e = create_folder(install_folder, top); e.failed())
        return e;

    // The folders of the planned files, parents first.
    const installer_directory& dir = run.manifest;
    std::set<std::string> folders;
    for (size_t d = 0; d < dir.groups.size(); ++d) {
        const ins_file_record& record = dir.file_for_selected_build(d);
        if (record.install != 1 || !ins_file_in_scope(run, static_cast<int32_t>(d)))
            continue;
        std::string path = record.path;
        for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
            path.resize(slash);
            folders.insert(path);
        }
    }
    for (const std::string& folder : folders)
        if (const err_code_t e = create_folder_beneath(install_folder, folder); e.failed())
            return e;

    // The product's standard folders: a failure is shown, but the install can do without them. A link the user
    // put in place of one serves as well as the folder and is left as it is.
    if (const product_info* product = get_product_info()) {
        const std::string* standard[]
            = { &product->output_folder, &product->fms_plans_folder, &product->logbooks_folder,
                  &product->replays_folder, &product->situations_folder, &product->preferences_folder };
        for (const std::string* folder : standard) {
            if (folder->empty())
                continue;
            const err_code_t e = FILE_create_dir_beneath(install_folder, *folder);
            if (e.is_failure_except_exists() && !e.is(err_domain_errno, errno_to_crt(ELOOP)))
                ins_alert_folder_failure(install_folder, install_folder + *folder, e);
        }
    }
    return err_no_error;
}

void ins_alert_folder_failure(const std::string& install_folder, const std::string& folder, const err_code_t& failure)
{
    VEZARI_alert(translate_string("The installer is unable to install or update Corvida. An error occurred while "
                                  "creating new folders. Make sure the directory you are trying to install to is "
                                  "not set as read-only in your operating system."),
        translate_string("Error: ") + error_to_string(failure), translate_string("Install Location: ") + install_folder,
        translate_string("Install Path:") + folder, 1, __FILE__, __LINE__);
}
