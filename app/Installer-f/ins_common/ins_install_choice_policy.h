#pragma once
// Where a new installation may go: the folder it starts in, the checks of a chosen folder with the words the
// user sees for each refusal, the choice that the pick-install screen and the "set_installer_destination"
// command edit, and the installation folder a new install makes and takes away again when it is stopped.
//
// Paths are program paths; a folder ends with '/'. The install path of a choice is the parent folder, the
// install name and '/'. Nothing here follows a path a user typed anywhere but to the file system: no shell, no
// expansion, and a relative path is never taken relative to wherever the program happens to run.
//
// Main thread only (the wizard's frame, the command line's per-frame step); no locks.

#include "core/types/err_code.h"

#include <cstdint>
#include <string>

class platform_folder_beneath;

// What the checks of an install path found. The numbers are shown in logs and kept by the step.
enum ins_path_result : int32_t {
    path_ok = 0, // usable; the folder will be created
    path_bad_name = 1, // the install name holds a slash, a backslash or a colon
    path_refused = 2, // a location that is never allowed
    path_no_permission = 3, // creating the folder was refused for lack of rights
    path_read_only = 4, // the location is on a read-only medium
    path_exists = 5, // the install folder exists already
    path_unusable = 6, // creating or removing the test folder failed otherwise; also a relative path
    path_name_too_long = 7, // the install name is longer than the parent folder's file system takes
};

// The parent folder a new installation starts in: the user's home folder, ending with '/'. Empty when the
// session names no home folder; the choice then stays unusable until a folder is picked, rather than falling
// back to the root of the file system.
std::string ins_default_install_parent();

// parent + name + '/'; the parent itself when the name is empty. A parent without its closing '/' gets one, so
// that a parent given from a script cannot glue the name onto its last component.
std::string ins_install_path_of(const std::string& parent, const std::string& name);

// Whether the install path is one of the locations never installed into: the root, the platform's folders for
// programs, and the system's own folders (/usr, /etc, /boot, /proc, /sys, /dev, /bin, /sbin, /lib, /var, /run,
// each with everything below it). Compared byte for byte as written; ins_validate_install_path also compares the
// path with its parent's links resolved.
bool ins_is_refused_install_path(const std::string& install_path);

// The checks, in this order: a name with '/', '\' or ':'; a path that is not absolute (unusable); an existing
// folder; a refused location (as written, then with the parent's links resolved); a name longer in bytes than
// the parent folder's file system takes (its own limit, asked of the parent); then a test folder made at the
// path and removed at once. A failure to make it maps from its error (access denied: no permission; read-only
// file system: read only; name too long: too long; otherwise unusable, logged); a failure to remove it is logged
// and unusable.
ins_path_result ins_validate_install_path(const std::string& install_name, const std::string& install_path);

// The status line the choice step shows for a result, translated and filled with the install name and the
// parent folder in native form. path_ok (and any unknown value) gives the "will create" line.
std::string ins_install_path_status_text(
    ins_path_result result, const std::string& install_name, const std::string& parent_folder);

// The user's choice of where the new installation goes, as the pick-install step holds it. The screen edits the
// parent folder and the name in place; the command sets the parent folder. Either sets `changed`, which asks for
// the checks on the next frame.
struct ins_install_choice {
    std::string parent_folder;
    std::string install_name;
    bool changed = true;
};

// One frame of following the choice: sets target_folder (the program-wide installation folder of the flow) to
// the install path, logging "Set installation destination to %s" when it changes. With an empty name nothing is
// checked and false comes back. Otherwise, when the choice changed, clears the flag, runs the checks into result
// and answers true (the caller then scans the location when the result is path_ok).
bool ins_follow_install_choice(ins_install_choice& choice, std::string& target_folder, ins_path_result& result);

// The choice the "set_installer_destination" command reaches: the one of the pick-install step last entered,
// while that step exists. A step holds one of these; make_live() on entering; its destruction withdraws it, so
// the command never reaches a choice that is gone.
class ins_live_install_choice {
public:
    explicit ins_live_install_choice(ins_install_choice& choice)
        : m_choice(choice)
    {
    }
    ~ins_live_install_choice();
    ins_live_install_choice(const ins_live_install_choice&) = delete;
    ins_live_install_choice& operator=(const ins_live_install_choice&) = delete;

    void make_live();

private:
    ins_install_choice& m_choice;
};

// What "set_installer_destination <string>" does: sets the live choice's parent folder to the argument (a '/'
// added when it lacks one) and marks the choice changed. Without a live choice, message is the error line and
// the answer false. The argument is only ever a path handed to the checks.
bool ins_set_installer_destination(const std::string& argument, std::string& message);

// Registers "set_installer_destination <string>" with the command line, once however often it is called; the
// pick-install step calls it when constructed.
void ins_register_installer_destination_command();

// Why ins_new_install_folder::remove kept or dropped what it made.
enum class ins_folder_removal {
    removed, // the folder (and empty folders inside it) is gone
    nothing_made, // nothing made, or already forgotten
    gone, // already gone; forgotten
    target_changed, // the installation folder now names another path: kept and forgotten
    replaced, // a link or another folder is in its place: left alone and forgotten
    not_empty, // something other than an empty folder is inside: all kept, still remembered
    failed, // the system refused a removal: what is left stays, still remembered
};

// The removal's name in log lines ("removed", "target changed", ...).
const char* ins_folder_removal_name(ins_folder_removal removal);

// The folder a new installation gets from this installer, remembered when it is made (path, device and inode),
// so that stopping the install takes away exactly that folder and nothing that came to stand in its place.
// remove takes only empty folders: a file anywhere inside keeps the whole folder.
// remove_with_contents is for a new install that was stopped, whose folder holds what the install wrote: it
// takes everything inside. Neither ever follows a link, in the folder's place or inside it. One owner on the
// main thread.
class ins_new_install_folder {
public:
    // Makes the one folder install_path (ending with '/'; its parent must exist) and remembers it. An existing
    // folder is never taken over: "exists" (0x40000011), and nothing is remembered. Any earlier record is
    // forgotten first.
    [[nodiscard]] err_code_t create(const std::string& install_path);

    // Removes the remembered folder when target_folder (the flow's installation folder now) still names it and
    // it is still the folder that was made; never follows a link, inside or in its place.
    ins_folder_removal remove(const std::string& target_folder);

    // The same checks, then everything inside the folder goes with it: folders are walked through descriptors
    // opened without following links; files, links (the link itself, never what it names) and anything else are
    // unlinked; a read-only file is made writable first. A folder on another device (something mounted inside)
    // is never entered: the removal stops there and answers failed, keeping the record. A failure leaves what
    // was not removed yet, still remembered; error then holds the system's reason.
    ins_folder_removal remove_with_contents(const std::string& target_folder, err_code_t* error = nullptr);

    bool holds_folder() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    void forget();

private:
    // The checks both removals share: the record exists, the target still names it, and the folder in its
    // place is the one made. Answers nothing_made for "go on", with parent opened on the parent folder.
    ins_folder_removal check_unchanged(const std::string& target_folder, platform_folder_beneath& parent);

    std::string m_path; // ends with '/'
    std::string m_parent; // ends with '/'
    std::string m_name;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
};
