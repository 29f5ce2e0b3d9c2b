#pragma once
// Where the well-known folders of the user's session are on Linux.
//
// home: $HOME, else the home folder of the account the program runs as; desktop: $XDG_DESKTOP_DIR, else
// $HOME/Desktop; local application data: $XDG_DATA_HOME, else
// $HOME/.local/share. Read from the environment at every call, so tests can point them at temporary folders.
// Each answer is an absolute path without a trailing '/', or empty when the environment gives none (no HOME, or
// a relative value, which the XDG rules say to ignore).
//
// temporary: a folder of the user's own, "corvida-<uid>" below $TMPDIR (when absolute) or /tmp, made with mode
// 0700 when missing. The shared /tmp lets every user create, read and rename names in it, so what the program
// downloads or unpacks there could otherwise be read, replaced or put in place beforehand by another user. The
// folder is therefore refused when the name is a symbolic link or anything but a folder, when another user owns
// it, or when its mode is not exactly 0700 (we never loosen or repair a folder someone may have used already);
// the answer is then empty and platform_private_temp_folder() says why.
//
// Any thread, as long as nobody changes the environment meanwhile; two threads or processes asking at once both
// get the same folder.

#include "core/types/err_code.h"

#include <string>

std::string platform_desktop_folder();
// The user's home folder: $HOME, else the account's entry in the user database.
std::string platform_home_folder();
std::string platform_local_data_folder();

// The local application data folder made ready for writing, as the XDG rules ask of a program about to write
// there: each missing folder on the way is made with mode 0700; a folder that exists keeps its mode. out is the
// folder without a trailing '/', empty on failure: errno domain, ENOENT when the environment names no folder,
// ENOTDIR when something other than a folder has the name, or what mkdir says.
[[nodiscard]] err_code_t platform_make_local_data_folder(std::string& out);

// The private temporary folder without a trailing '/', or empty when it is refused or cannot be made.
std::string platform_temp_folder();

// The same with the reason: errno domain, ENOENT (or what mkdir says) when it cannot be made, ELOOP for a link,
// ENOTDIR for something other than a folder, EPERM for another owner, EACCES for a mode other than 0700. The
// detail names the path and the problem. out is empty on failure.
[[nodiscard]] err_code_t platform_private_temp_folder(std::string& out);

// A new folder with a unique name, prefix followed by six random characters, inside parent, mode 0700 (mkdtemp):
// no other process can have chosen or prepared it. out receives its path without a trailing '/'.
[[nodiscard]] err_code_t platform_make_unique_folder(
    const std::string& parent, const std::string& prefix, std::string& out);

// A work folder marked as in use for as long as this object lives (an exclusive lock on the folder, which the
// system lets go when the process ends, killed or not), so that a sweep in another run leaves it alone.
class platform_folder_hold {
public:
    platform_folder_hold() = default;
    ~platform_folder_hold();
    platform_folder_hold(const platform_folder_hold&) = delete;
    platform_folder_hold& operator=(const platform_folder_hold&) = delete;
    // 0, or the errno value (a folder that is missing or a link, one held already).
    int hold(const std::string& folder);

private:
    int m_fd = -1;
};

// Removes, with everything in them, the folders in parent that platform_make_unique_folder made with the prefix
// (prefix and six characters of its alphabet) and that are stale: held by no process and unchanged for at least
// min_age_seconds (a folder just made, not held yet, is spared). Only real folders of this user's are touched;
// links and anything else named like them stay, and what lies inside is removed without following a link. The
// number of folders removed.
int platform_remove_stale_unique_folders(const std::string& parent, const std::string& prefix, int min_age_seconds);
