#include "app/Installer-f/ins_obsolete.h"

#include "app/Installer-f/ins_plan.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/dir_tree.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/types/product_info.h"
#include "core/types/translate.h"
#include "platform/file_system.h"

#include <cerrno>
#include <set>
#include <vector>

namespace {

bool is_link(const std::string& path)
{
    platform_file_status status;
    return platform_file_status_of(FILE_native_path(path), platform_links::no_follow, status) == 0 && status.is_link;
}

// Why the file at ins_install_folder + relative must not be touched by a deletion, or empty when it may.
// A link on the way down could lead anywhere on the disk; one at the file's own place is fine, since it is
// removed as a link.
std::string deletion_refusal(const std::string& relative)
{
    std::string problem = ins_manifest_path_problem(relative);
    if (!problem.empty())
        return problem;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const std::string folder = ins_install_folder + relative.substr(0, slash);
        if (is_link(folder))
            return "the folder " + folder + " is a link";
    }
    return {};
}

void log_deletion(const std::string& path, const err_code_t& result)
{
    debug_log_printf(1, "INS", "Deleting file %s: %s\n", path.c_str(), error_to_string(result).c_str());
}

err_code_t create_folder(const std::string& folder)
{
    err_code_t result = FILE_create_dir(folder);
    // "Exists" is no failure only when a folder exists: a file in its place would fail every write below it.
    if (!result.is_failure_except_exists() && result.failed() && !FILE_is_dir(folder))
        result = err_from_errno(ENOTDIR, folder);
    if (result.is_failure_except_exists()) {
        ins_alert_folder_failure(folder, result);
        return result;
    }
    return err_no_error;
}

} // namespace

void ins_delete_obsolete_files()
{
    installer_directory& dir = get_installer_directory();
    std::set<std::string> folders; // byte order: a sub-folder sorts after its parent
    for (size_t d = 0; d < dir.groups.size(); ++d) {
        ins_file_record& record = dir.file_for_selected_build(d);
        if (record.remove != 1)
            continue;
        const std::string full = ins_install_folder + record.path;
        const std::string refusal = deletion_refusal(record.path);
        if (!refusal.empty()) {
            debug_log_printf(1, "INS", "Not deleting file %s: %s\n", full.c_str(), refusal.c_str());
        } else {
            // Making a link writable would change the file it names, which may lie outside the installation.
            if (!is_link(full))
                (void)FILE_clear_read_only(full);
            log_deletion(full, FILE_delete(full));
            // Every folder between the file and the installation folder, never the installation folder itself.
            std::string folder = FILE_get_dir_part(full);
            while (folder.size() > ins_install_folder.size()) {
                folders.insert(folder);
                folder.pop_back();
                folder = FILE_get_dir_part(folder);
            }
        }
        record.matches = 0;
        record.have_signature = "NONE";
    }

    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::string& folder = *it;
        // The folders come from checked paths through folders that were no links, but one may have been
        // swapped for a link since; its target's listing says nothing about this tree.
        if (is_link(folder.substr(0, folder.size() - 1)))
            continue;
        std::vector<std::string> names;
        std::vector<int32_t> kinds;
        if (FILE_get_directory(folder, list_all, names, kinds) == 0)
            log_deletion(folder, FILE_delete(folder));
    }
}

err_code_t ins_create_install_folders()
{
    // The installation folder and its parents; the part before the first '/' (the root or a drive) is not made.
    std::string top = ins_install_folder;
    if (!top.empty() && top.back() == '/')
        top.pop_back();
    const size_t first = top.find('/');
    if (first != std::string::npos)
        for (size_t slash = top.find('/', first + 1); slash != std::string::npos; slash = top.find('/', slash + 1))
            if (const err_code_t e = create_folder(top.substr(0, slash)); e.failed())
                return e;
    if (const err_code_t e = create_folder(top); e.failed())
        return e;

    // The folders of the planned files, parents first.
    installer_directory& dir = get_installer_directory();
    std::set<std::string> folders;
    for (size_t d = 0; d < dir.groups.size(); ++d) {
        const ins_file_record& record = dir.file_for_selected_build(d);
        if (record.install != 1 || !ins_file_in_scope(static_cast<int32_t>(d)))
            continue;
        std::string path = record.path;
        for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
            path.resize(slash);
            folders.insert(path);
        }
    }
    for (const std::string& folder : folders)
        if (const err_code_t e = create_folder(ins_install_folder + folder); e.failed())
            return e;

    // The product's standard folders: a failure is shown, but the install can do without them.
    if (const product_info* product = get_product_info()) {
        const std::string* standard[]
            = { &product->output_folder, &product->fms_plans_folder, &product->logbooks_folder,
                  &product->replays_folder, &product->situations_folder, &product->preferences_folder };
        for (const std::string* folder : standard)
            if (!folder->empty())
                (void)create_folder(ins_install_folder + *folder);
    }
    return err_no_error;
}

void ins_alert_folder_failure(const std::string& folder, const err_code_t& failure)
{
    VEZARI_alert(translate_string("The installer is unable to install or update Corvida. An error occurred while "
                                  "creating new folders. Make sure the directory you are trying to install to is "
                                  "not set as read-only in your operating system."),
        translate_string("Error: ") + error_to_string(failure),
        translate_string("Install Location: ") + ins_install_folder, translate_string("Install Path:") + folder, 1,
        __FILE__, __LINE__);
}
