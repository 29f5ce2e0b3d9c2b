#include "platform/special_folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    std::string out = value;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string home_below(const char* tail)
{
    std::string home = absolute_env("HOME");
    if (home.empty())
        return {};
    if (home != "/")
        home += '/';
    return home + tail;
}

std::string octal_mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Closes the descriptor on every return path.
struct descriptor {
    int fd = -1;
    ~descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::string platform_home_folder()
{
    std::string home = absolute_env("HOME");
    if (!home.empty())
        return home;
    // A session without HOME (a service, a stripped environment) still has an account with a home folder.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry { };
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir
        || found->pw_dir[0] != '/')
        return {};
    home = found->pw_dir;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

std::string platform_desktop_folder()
{
    std::string folder = absolute_env("XDG_DESKTOP_DIR");
    return folder.empty() ? home_below("Desktop") : folder;
}

std::string platform_local_data_folder()
{
    std::string folder = absolute_env("XDG_DATA_HOME");
    return folder.empty() ? home_below(".local/share") : folder;
}

err_code_t platform_make_local_data_folder(std::string& out)
{
    out.clear();
    const std::string path = platform_local_data_folder();
    if (path.empty())
        return err_from_errno(ENOENT, "no local application data folder: neither XDG_DATA_HOME nor HOME is set");
    // Parents first; the root always exists.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        struct stat existing { };
        if (::stat(part.c_str(), &existing) == 0) {
            // Something other than a folder fails the next step, or the final check.
        } else if (::mkdir(part.c_str(), 0700) == 0) {
            // The umask may have taken bits away; a folder we made is ours to set.
            if (::chmod(part.c_str(), 0700) != 0)
                return err_from_errno(errno, "cannot make " + part + " private");
        } else if (errno != EEXIST) {
            return err_from_errno(errno, "cannot make the folder " + part);
        }
        if (slash == std::string::npos)
            break;
    }
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        return err_from_errno(errno, "cannot examine the folder " + path);
    if (!S_ISDIR(status.st_mode))
        return err_from_errno(ENOTDIR, path + " is not a folder");
    out = path;
    return err_no_error;
}

err_code_t platform_private_temp_folder(std::string& out)
{
    out.clear();
    std::string base = absolute_env("TMPDIR");
    if (base.empty())
        base = "/tmp";
    const uid_t user = ::geteuid();
    const std::string path = (base == "/" ? std::string() : base) + "/corvida-" + std::to_string(user);

    // umask may take bits away from the new folder, never add any; a folder we have just made is fixed below.
    bool made = false;
    if (::mkdir(path.c_str(), 0700) == 0)
        made = true;
    else if (errno != EEXIST)
        return err_from_errno(errno, "cannot make the temporary folder " + path);

    // The first look names the problem; the checks that count look at the object the descriptor holds, so a
    // name swapped for a link after that look is caught, not followed.
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0)
        return err_from_errno(errno, "cannot examine the temporary folder " + path);
    if (S_ISLNK(status.st_mode))
        return err_from_errno(ELOOP, path + " is a symbolic link, not a folder of this user's own");
    if (!S_ISDIR(status.st_mode))
        return err_from_errno(ENOTDIR, path + " is not a folder");
    descriptor dir;
    dir.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) {
        // A folder a moment ago: something replaced it meanwhile.
        const int error = errno;
        return err_from_errno(error == ENOTDIR ? ELOOP : error, "cannot open the temporary folder " + path);
    }
    if (::fstat(dir.fd, &status) != 0)
        return err_from_errno(errno, "cannot examine the temporary folder " + path);
    if (status.st_uid != user)
        return err_from_errno(EPERM,
            path + " belongs to user " + std::to_string(status.st_uid) + ", not to this user (" + std::to_string(user)
                + ")");
    if (made && (status.st_mode & 07777) != 0700) {
        if (::fchmod(dir.fd, 0700) != 0)
            return err_from_errno(errno, "cannot make " + path + " private");
        status.st_mode = (status.st_mode & ~07777) | 0700;
    }
    if ((status.st_mode & 07777) != 0700)
        return err_from_errno(
            EACCES, path + " has mode " + octal_mode(status.st_mode) + ", not 0700: other users may have used it");
    out = path;
    return err_no_error;
}

std::string platform_temp_folder()
{
    std::string folder;
    if (platform_private_temp_folder(folder).failed())
        return {};
    return folder;
}

err_code_t platform_make_unique_folder(const std::string& parent, const std::string& prefix, std::string& out)
{
    out.clear();
    std::string pattern = parent;
    while (pattern.size() > 1 && pattern.back() == '/')
        pattern.pop_back();
    if (pattern != "/")
        pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return err_from_errno(errno, "cannot make a folder in " + parent);
    out = buffer.data();
    return err_no_error;
}

platform_folder_hold::~platform_folder_hold()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int platform_folder_hold::hold(const std::string& folder)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    m_fd = fd;
    return 0;
}

namespace {

// A name platform_make_unique_folder gives: the prefix, then six of mkdtemp's letters and digits.
bool is_unique_folder_name(const std::string& name, const std::string& prefix)
{
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

} // namespace

int platform_remove_stale_unique_folders(const std::string& parent, const std::string& prefix, int min_age_seconds)
{
    if (parent.empty() || prefix.empty())
        return 0;
    DIR* dir = ::opendir(parent.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_unique_folder_name(entry->d_name, prefix))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);

    const uid_t user = ::geteuid();
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    for (const std::string& name : names) {
        const std::string path = parent + "/" + name;
        // The descriptor is the folder whatever happens to the name: a link put there in its place is refused.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat status { };
        const bool ours = ::fstat(fd, &status) == 0 && status.st_uid == user;
        const bool old = now - status.st_mtime >= min_age_seconds;
        // Whoever holds it is alive and using it; a lock we get means its run is gone.
        if (ours && old && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code error;
            // remove_all removes links themselves, never what they name.
            std::filesystem::remove_all(path, error);
            if (!error)
                ++removed;
        }
        ::close(fd);
    }
    return removed;
}
