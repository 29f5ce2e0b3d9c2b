#include "platform/private_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* platform_create_private_file(const std::string& path, int& error)
{
    error = 0;
    // Not truncated by open: what is there must be checked first. O_NONBLOCK so that a FIFO planted under the
    // name refuses at once (ENXIO without a reader) instead of blocking the program.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = errno != 0 ? errno : EIO;
        return nullptr;
    }
    auto refuse = [fd, &error](int reason) -> FILE* {
        ::close(fd);
        error = reason;
        return nullptr;
    };
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return refuse(errno != 0 ? errno : EIO);
    if (!S_ISREG(st.st_mode))
        return refuse(EINVAL);
    if (st.st_uid != ::geteuid())
        return refuse(EPERM);
    if (st.st_nlink != 1)
        return refuse(EMLINK);
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0)
        return refuse(errno != 0 ? errno : EIO);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(errno != 0 ? errno : EIO);
    FILE* stream = ::fdopen(fd, "w");
    if (!stream)
        return refuse(errno != 0 ? errno : EIO);
    return stream;
}

int platform_create_private_folder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode))
        return ENOTDIR;
    if (info.st_uid != ::geteuid())
        return EPERM;
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        return errno;
    return 0;
}
