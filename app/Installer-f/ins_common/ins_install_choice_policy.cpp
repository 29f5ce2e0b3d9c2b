/*
 * Judges whether a proposed folder for a new installation is usable, and makes and removes that
 * folder under an identity check. ins_follow_install_choice joins parent and name into the target
 * folder and, when the choice is marked changed, hands it to ins_validate_install_path, whose
 * result ins_install_path_status_text words for the user. The command line edits the same choice
 * through a global pointer that make_live sets and the holder's destructor clears. A path_ok
 * leaves no folder behind, so ins_new_install_folder::create still has to make it. Both removals
 * compare the path, device and inode recorded there before they touch anything.
 */
#include "app/Installer-f/ins_common/ins_install_choice_policy.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_session.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/types/translate.h"
#include "platform/file_system.h"
#include "platform/special_folders.h"

#include <cerrno>
#include <string_view>
#include <vector>

namespace {

// Folders that hold the system itself. Installing below one of them as root would scatter the simulator among
// the system's files; below /proc, /sys, /dev or /run it would not even be a folder on a disk.
constexpr std::string_view system_folders[]
    = { "/usr", "/etc", "/boot", "/proc", "/sys", "/dev", "/bin", "/sbin", "/lib", "/var", "/run" };

// A text shorter than the prefix is simply no match: substr cuts at the end of the text and does
// not throw for position 0.
bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An empty path stays empty. Adding the slash there would turn "no folder" into "/", the root of
// the file system.
std::string with_separator(std::string path)
{
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path;
}

// "/a/b/name/" into "/a/b/" and "name"; false for anything that is not an absolute path of a named folder.
bool split_install_path(const std::string& install_path, std::string& parent, std::string& name)
{
    // The shortest path that passes is three characters long: "/a/" gives the parent "/" and the
    // name "a". "/" and "//" fail on length.
    if (install_path.size() < 3 || install_path.front() != '/' || install_path.back() != '/')
        return false;
    // The closing slash goes first, otherwise rfind would find that one and the name would be
    // empty. For "/home/u/Sim/" the search runs on "/home/u/Sim", finds the slash at 7, and gives
    // "/home/u/" and "Sim". It cannot miss, since the path starts with a slash.
    const std::string without = install_path.substr(0, install_path.size() - 1);
    const size_t slash = without.rfind('/');
    parent = without.substr(0, slash + 1);
    name = without.substr(slash + 1);
    // A doubled closing slash, as in "/a//", leaves an empty name. "." and ".." would name the
    // parent or the folder above it instead of a new folder. Both outputs are already written when
    // this answers false.
    return !name.empty() && name != "." && name != "..";
}

// The install path with its parent's links resolved, or empty when the parent does not resolve (then making the
// test folder fails anyway).
std::string resolved_install_path(const std::string& install_path)
{
    std::string parent, name;
    if (!split_install_path(install_path, parent, name))
        return {};
    // Only the parent is resolved, because the install folder itself is not expected to exist yet.
    // If "/home/u/system/" leads to /usr, then "/home/u/system/Sim/" comes back as "/usr/Sim/",
    // which the refusal check can recognise.
    const std::string real = platform_real_path(FILE_native_path(parent));
    if (real.empty())
        return {};
    return with_separator(real) + name + "/";
}

ins_install_choice* g_live_choice = nullptr; // main thread; the choice of the pick-install step last entered

struct set_installer_destination_command {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>& words) const
    {
        // A command without an argument sets an empty parent, which the path checks later answer
        // with path_unusable. The returned bool can be dropped because message is non-empty
        // exactly when the call failed.
        std::string message;
        (void)ins_set_installer_destination(words.size() > 1 ? words[1] : std::string(), message);
        if (!message.empty())
            pipe->printf("%s", message.c_str());
    }
};

// Walks the folder base + relative without following a link: true when it holds nothing but folders, down to a
// depth where a tree made by the installer never goes.
bool holds_only_folders(const std::string& base, const std::string& relative, int depth)
{
    // Too deep counts as "holds something else", and so does a folder that cannot be opened or
    // listed. In doubt the answer is false, and remove then keeps the whole folder.
    if (depth > 64)
        return false;
    platform_folder_beneath folder;
    std::vector<platform_dir_entry> entries;
    if (folder.open(base, relative) != 0 || folder.list(entries) != 0)
        return false;
    for (const platform_dir_entry& entry : entries) {
        // A link counts as content even when it leads to a folder. The recursion stands last, so
        // it is reached only for a real folder.
        if (entry.is_link || !entry.is_dir || !holds_only_folders(base, relative + "/" + entry.name, depth + 1))
            return false;
    }
    return true;
}

// Removes the empty folders inside base + relative, deepest first. rmdir only ever takes an empty folder, so
// whatever appears meanwhile stays, and the removal then fails.
int remove_folders_inside(const std::string& base, const std::string& relative)
{
    platform_folder_beneath folder;
    std::vector<platform_dir_entry> entries;
    if (const int e = folder.open(base, relative); e != 0)
        return e;
    if (const int e = folder.list(entries); e != 0)
        return e;
    for (const platform_dir_entry& entry : entries) {
        // A file or link here arrived after holds_only_folders had looked. ENOTEMPTY makes remove
        // answer not_empty rather than failed.
        if (entry.is_link || !entry.is_dir)
            return ENOTEMPTY;
        // For Sim/a/b the call on "Sim" recurses into "Sim/a", which recurses into the empty
        // "Sim/a/b", then removes b; back in the first call a is removed. Sim itself is left to
        // the caller.
        if (const int e = remove_folders_inside(base, relative + "/" + entry.name); e != 0)
            return e;
        if (const int e = folder.remove_folder(entry.name); e != 0)
            return e;
    }
    return 0;
}

// Removes everything inside folder, never through a link: entries that are folders on device are opened
// without following a link, emptied and removed; every other entry is unlinked as it is. A folder on another
// device is never entered (EXDEV). The first failure ends the walk.
int remove_everything_inside(const platform_folder_beneath& folder, uint64_t device, int depth)
{
    // Bounds the recursion, since each level keeps its folder object alive while its children are
    // walked.
    if (depth > 256)
        return ELOOP;
    std::vector<platform_dir_entry> entries;
    if (const int e = folder.list(entries); e != 0)
        return e;
    for (const platform_dir_entry& entry : entries) {
        platform_file_status status;
        // The list was read before the loop, so an entry may have vanished since. That is the
        // result wanted here, and the walk goes on.
        if (const int e = folder.status_of(entry.name, status); e != 0) {
            if (e == ENOENT)
                continue;
            return e;
        }
        if (status.is_dir && !status.is_link) {
            // device is that of the top folder, handed down unchanged, so something mounted at any
            // depth is noticed before it is opened.
            if (status.device != device)
                return EXDEV;
            platform_folder_beneath child;
            if (const int e = folder.open_child(entry.name, child); e != 0)
                return e;
            // What was opened must be the entry looked at, not a folder renamed into its place meanwhile.
            platform_file_status opened;
            if (const int e = child.own_status(opened); e != 0)
                return e;
            if (opened.device != status.device || opened.inode != status.inode)
                return ESTALE;
            if (const int e = remove_everything_inside(child, device, depth + 1); e != 0)
                return e;
            if (const int e = folder.remove_folder(entry.name); e != 0)
                return e;
            continue;
        }
        // A link is removed under its own name here, and what it points to stays. After EACCES
        // there is one more try, made only when the change of mode succeeded; otherwise the first
        // error stands.
        int e = folder.remove_file(entry.name);
        if (e == EACCES && folder.make_owner_writable(entry.name) == 0)
            e = folder.remove_file(entry.name);
        if (e != 0 && e != ENOENT)
            return e;
    }
    return 0;
}

} // namespace

const char* ins_folder_removal_name(ins_folder_removal removal)
{
    switch (removal) {
    case ins_folder_removal::removed:
        return "removed";
    case ins_folder_removal::nothing_made:
        return "nothing made";
    case ins_folder_removal::gone:
        return "already gone";
    case ins_folder_removal::target_changed:
        return "the installation folder changed since";
    case ins_folder_removal::replaced:
        return "something else is in its place";
    case ins_folder_removal::not_empty:
        return "not empty";
    case ins_folder_removal::failed:
        return "the system refused";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new enumerator lacks a name.
    return "?";
}

std::string ins_default_install_parent() { return with_separator(platform_home_folder()); }

std::string ins_install_path_of(const std::string& parent, const std::string& name)
{
    // "/home/u" and "Sim" give "/home/u/Sim/". An empty parent gives "Sim/", a relative path that
    // the checks turn down as unusable.
    const std::string folder = with_separator(parent);
    return name.empty() ? folder : folder + name + "/";
}

bool ins_is_refused_install_path(const std::string& install_path)
{
    // The platforms' own places for programs, and their roots, exactly as they are spelled there.
    if (begins_with(install_path, "/Applications") || begins_with(install_path, "C:\\Program Files")
        || install_path == "/" || install_path == "C:\\")
        return true;
    for (std::string_view folder : system_folders) {
        // The match must end at a component boundary: "/usr/local/Sim/" has a slash at position 4
        // and is refused, while "/usrdata/Sim/" has a 'd' there and passes.
        if (begins_with(install_path, folder)
            && (install_path.size() == folder.size() || install_path[folder.size()] == '/'))
            return true;
    }
    return false;
}

ins_path_result ins_validate_install_path(const std::string& install_name, const std::string& install_path)
{
    // The explicit length of 4 keeps the closing NUL in the set. Built from the bare literal, the
    // view would end before it and a name with an embedded NUL would pass.
    if (install_name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
        return path_bad_name;
    // Only an absolute path names one place: a relative one would land wherever the program was started.
    const bool absolute
        = !install_path.empty() && install_path.front() == '/' && install_path.find('\0') == std::string::npos;
    // Existence is answered before refusal, so a system folder that is itself the install path
    // reports path_exists. A path that is not absolute is not looked up at all.
    if (absolute && FILE_is_dir(install_path))
        return path_exists;
    // Runs before the absolute check because the "C:\" forms do not start with '/' and would
    // otherwise come back as path_unusable.
    if (ins_is_refused_install_path(install_path))
        return path_refused;
    if (!absolute) {
        debug_log_printf(3, "INS", "The install path %s is not an absolute path.\n", install_path.c_str());
        return path_unusable;
    }
    // A parent reached through a link ("~/system" naming /usr) is judged by where it leads.
    if (const std::string resolved = resolved_install_path(install_path);
        !resolved.empty() && ins_is_refused_install_path(resolved))
        return path_refused;

    // A name the file system cannot hold is the user's to shorten: said as such, before anything is made.
    if (std::string parent, name; split_install_path(install_path, parent, name)) {
        size_t limit = 0;
        // Sizes are compared in bytes, so accented letters in UTF-8 count more than once. With a
        // limit of 255, a name of 256 bytes stops here. If the limit cannot be read, the test
        // folder below decides.
        if (platform_name_limit(FILE_native_path(parent), limit) == 0 && name.size() > limit)
            return path_name_too_long;
    }

    // Rights and read-only media are found out by really making the folder, not by reading
    // permission bits.
    const err_code_t made = FILE_create_dir(install_path);
    if (made.ok()) {
        // The test folder must be gone again before path_ok is given: create later makes the same
        // folder and fails on one that exists.
        if (const err_code_t removed = FILE_delete(install_path); removed.failed()) {
            debug_log_printf(3, "INS", "Attempting to post-validate the install path %s returned error %s.\n",
                install_path.c_str(), error_to_string(removed).c_str());
            return path_unusable;
        }
        return path_ok;
    }
    // EPERM comes from file systems and attributes that forbid it to everyone; to the user it is the same refusal.
    if (made.is(err_domain_errno, EACCES) || made.is(err_domain_errno, EPERM) || made.is(err_domain_os, 5))
        return path_no_permission;
    if (made.is(err_domain_errno, EROFS))
        return path_read_only;
    // Still needed after the limit check above: the limit may have been unreadable, or the path as
    // a whole may be too long.
    if (made.is(err_domain_errno, ENAMETOOLONG))
        return path_name_too_long;
    debug_log_printf(3, "INS", "Attempting to validate the install path %s returned error %s.\n", install_path.c_str(),
        error_to_string(made).c_str());
    return path_unusable;
}

std::string ins_install_path_status_text(
    ins_path_result result, const std::string& install_name, const std::string& parent_folder)
{
    std::string parent = parent_folder;
    // Works on a copy, so the caller's folder keeps its program form and only the displayed text
    // is native.
    path_to_native(parent);
    const std::string pick_new = translate_string("Please pick a new installation location.");
    switch (result) {
    case path_bad_name:
        return translate_string(
            "Please pick a name for your Corvida folder that does not contain slashes or the \u2018:\u2019 character.");
    case path_refused:
        return fill_placeholders_1(translate_string("Corvida cannot be installed to the location \u201c%1:parent "
                                                    "folder%,\u201d because this location is known to cause "
                                                    "problems with Corvida."),
                   parent)
            + "\n\n" + pick_new;
    case path_no_permission:
        return fill_placeholders_1(
                   translate_string(
                       "You do not have permission to install Corvida to the location \u201c%1:parent folder%.\u201d"),
                   parent)
            + " " + pick_new;
    case path_read_only:
        return fill_placeholders_1(
                   translate_string("The location \u201c%1:parent folder%\u201d is on a read-only DVD-ROM or drive."),
                   parent)
            + " " + pick_new;
    case path_exists:
        return fill_placeholders_2(translate_string("The folder \u201c%1:install name%\u201d already exists inside "
                                                    "the folder \u201c%2:parent folder%.\u201d"),
                   install_name, parent)
            + " " + translate_string("Please change the install name or destination.");
    case path_name_too_long:
        return fill_placeholders_2(translate_string("The name \u201c%1:install name%\u201d is too long for a folder "
                                                    "inside the folder \u201c%2:parent folder%.\u201d"),
                   install_name, parent)
            + " " + translate_string("Please pick a shorter name.");
    case path_unusable:
        return fill_placeholders_1(
                   translate_string("Corvida cannot be installed to the location \u201c%1:parent folder%.\u201d"),
                   parent)
            + " " + pick_new;
    case path_ok:
    default:
        return fill_placeholders_2(translate_string("The installer will create the folder \u201c%1:install name%\u201d "
                                                    "inside the folder \u201c%2:parent folder%.\u201d"),
            install_name, parent);
    }
}

bool ins_follow_install_choice(ins_install_choice& choice, std::string& target_folder, ins_path_result& result)
{
    const std::string path = ins_install_path_of(choice.parent_folder, choice.install_name);
    if (path != target_folder) {
        // The target is set before any check, so it also holds paths that are then refused.
        // Callers must go by result, not by the target being filled.
        target_folder = path;
        debug_log_printf(1, "DST", "Set installation destination to %s", target_folder.c_str());
    }
    // With an empty name the changed flag stays set, so the checks run on the first call after a
    // name is given. result is left untouched whenever false is returned.
    if (choice.install_name.empty() || !choice.changed)
        return false;
    choice.changed = false;
    result = ins_validate_install_path(choice.install_name, path);
    return true;
}

ins_live_install_choice::~ins_live_install_choice()
{
    // Another holder may have become live since; its pointer must survive the destruction of this
    // one.
    if (g_live_choice == &m_choice)
        g_live_choice = nullptr;
}

void ins_live_install_choice::make_live() { g_live_choice = &m_choice; }

bool ins_set_installer_destination(const std::string& argument, std::string& message)
{
    message.clear();
    if (!g_live_choice) {
        message = "ERROR: destination being set but there is no live pick-destination wizard.\n";
        return false;
    }
    // Only the parent is replaced; the install name stays. True means the choice was stored, not
    // that the folder is acceptable: the checks run when the choice is next followed.
    g_live_choice->parent_folder = with_separator(argument);
    g_live_choice->changed = true;
    return true;
}

void ins_register_installer_destination_command()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    CLI_register_command("set_installer_destination <string>",
        new CLI_callable_command_factory<set_installer_destination_command>(set_installer_destination_command {}),
        "Set the parent folder of the new installation");
}

err_code_t ins_new_install_folder::create(const std::string& install_path)
{
    // Clearing first means that any failure below leaves no record, so a later removal answers
    // nothing_made instead of acting on an older folder.
    forget();
    std::string parent, name;
    if (!split_install_path(install_path, parent, name))
        return err_from_errno(EINVAL, install_path);
    platform_folder_beneath parent_folder;
    if (const int e = parent_folder.open(FILE_native_path(parent), {}); e != 0)
        return err_from_errno(e, parent);
    // Makes one level only and fails on an existing entry, so a folder that was there before is
    // not recorded as the installer's own.
    if (const int e = parent_folder.make_folder(name); e != 0)
        return err_from_errno(e, install_path);
    // Identified through the folder just made, opened without following a link.
    platform_folder_beneath made;
    platform_file_status status;
    if (const int e = made.open(FILE_native_path(parent), name); e != 0)
        return err_from_errno(e, install_path);
    if (const int e = made.own_status(status); e != 0)
        return err_from_errno(e, install_path);
    // The record is filled only once device and inode are known. A path without them could not be
    // told apart from a later folder of the same name.
    m_path = install_path;
    m_parent = parent;
    m_name = name;
    m_device = status.device;
    m_inode = status.inode;
    return {};
}

ins_folder_removal ins_new_install_folder::check_unchanged(
    const std::string& target_folder, platform_folder_beneath& parent)
{
    if (!holds_folder())
        return ins_folder_removal::nothing_made;
    // Another screen or a command chose another folder since: what it chose is never ours to remove, and our
    // own folder is not worth guessing about.
    if (target_folder != m_path) {
        forget();
        return ins_folder_removal::target_changed;
    }
    // A missing parent means the folder is gone with it. Any other error proves nothing, so the
    // record is kept and a later call can try again.
    if (const int e = parent.open(FILE_native_path(m_parent), {}); e != 0) {
        if (e != ENOENT)
            return ins_folder_removal::failed;
        forget();
        return ins_folder_removal::gone;
    }
    platform_file_status entry;
    // Only ENOENT shows that the folder is gone. With any other error its identity cannot be
    // confirmed, so it is treated as replaced and left alone.
    if (const int e = parent.status_of(m_name, entry); e != 0) {
        forget();
        return e == ENOENT ? ins_folder_removal::gone : ins_folder_removal::replaced;
    }
    // Inode numbers are unique only within one device, so both must match. A folder deleted and
    // made again under the same name normally differs here.
    if (entry.is_link || !entry.is_dir || entry.device != m_device || entry.inode != m_inode) {
        forget();
        return ins_folder_removal::replaced;
    }
    // The same value is returned above when there is no record. Callers tell the two apart with
    // holds_folder(), which is still true here.
    return ins_folder_removal::nothing_made;
}

ins_folder_removal ins_new_install_folder::remove(const std::string& target_folder)
{
    platform_folder_beneath parent;
    if (const ins_folder_removal checked = check_unchanged(target_folder, parent);
        checked != ins_folder_removal::nothing_made || !holds_folder())
        return checked;
    const std::string base = FILE_native_path(m_parent);
    // A complete look before the first removal: a file deep inside is found while all the folders
    // are still in place.
    if (!holds_only_folders(base, m_name, 0))
        return ins_folder_removal::not_empty;
    if (const int e = remove_folders_inside(base, m_name); e != 0)
        return e == ENOTEMPTY ? ins_folder_removal::not_empty : ins_folder_removal::failed;
    platform_file_status entry;
    // Emptying the folder took time, so the name is looked at again through the same open parent.
    // A folder put in its place meanwhile is left standing.
    if (parent.status_of(m_name, entry) != 0 || entry.is_link || entry.device != m_device || entry.inode != m_inode) {
        forget();
        return ins_folder_removal::replaced;
    }
    if (const int e = parent.remove_folder(m_name); e != 0)
        return e == ENOTEMPTY ? ins_folder_removal::not_empty : ins_folder_removal::failed;
    debug_log_printf(1, "DST", "Removed the new installation folder %s", m_path.c_str());
    forget();
    return ins_folder_removal::removed;
}

ins_folder_removal ins_new_install_folder::remove_with_contents(const std::string& target_folder, err_code_t* error)
{
    platform_folder_beneath parent;
    if (const ins_folder_removal checked = check_unchanged(target_folder, parent);
        checked != ins_folder_removal::nothing_made || !holds_folder())
        return checked;
    // The error pointer is optional. The record is kept on this path, so the removal can be tried
    // again on what is left.
    const auto failed = [&](int e) {
        if (error)
            *error = err_from_errno(e, m_path);
        return ins_folder_removal::failed;
    };
    platform_folder_beneath folder;
    if (const int e = parent.open_child(m_name, folder); e != 0) {
        if (e == ENOENT) {
            forget();
            return ins_folder_removal::gone;
        }
        // An open that does not follow links reports ELOOP for a link, and ENOTDIR for something
        // that is no folder. Either way the folder made here is no longer at that name.
        if (e == ELOOP || e == ENOTDIR) {
            forget();
            return ins_folder_removal::replaced;
        }
        return failed(e);
    }
    platform_file_status opened;
    // The walk below deletes files, so the opened folder itself is compared, not just the name
    // check_unchanged looked at: the name could have changed hands between that look and the open.
    if (folder.own_status(opened) != 0 || opened.device != m_device || opened.inode != m_inode) {
        forget();
        return ins_folder_removal::replaced;
    }
    if (const int e = remove_everything_inside(folder, m_device, 0); e != 0)
        return failed(e);
    platform_file_status entry;
    // The walk held on to the opened folder, but the last removal goes by name. The name must
    // therefore be shown once more to lead to the same folder.
    if (parent.status_of(m_name, entry) != 0 || entry.is_link || entry.device != m_device || entry.inode != m_inode) {
        forget();
        return ins_folder_removal::replaced;
    }
    if (const int e = parent.remove_folder(m_name); e != 0)
        return failed(e);
    debug_log_printf(1, "DST", "Removed the new installation folder %s with its contents", m_path.c_str());
    forget();
    return ins_folder_removal::removed;
}

// Drops the record only; nothing on disk changes. The empty path is what makes holds_folder()
// answer false.
void ins_new_install_folder::forget()
{
    m_path.clear();
    m_parent.clear();
    m_name.clear();
    m_device = 0;
    m_inode = 0;
}
