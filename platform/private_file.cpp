#include "platform/private_file.h"

#include <cerrno>
#include <cstdlib>
#include <vector>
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

int platform_create_private_folder(const std::string& folder)
{
    // Without its trailing separators: lstat of "link/" would look through the link to the folder it names.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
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

namespace {

// Closes the descriptor at the end of its scope unless it was closed before.
class owned_fd {
public:
    explicit owned_fd(int fd) : m_fd(fd) { }
    ~owned_fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    int get() const { return m_fd; }
    // 0, or the errno of a close that failed (a write that did not reach the file).
    int close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
    }

private:
    int m_fd;
};

int write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 && errno != 0 ? errno : EIO;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

// Reads fd to its end into sink, and into copy_to when it is open. 0 or an errno value.
int pump(int fd, const platform_bytes_sink& sink, int copy_to = -1)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno != 0 ? errno : EIO;
        if (got == 0)
            return 0;
        if (copy_to >= 0) {
            if (const int e = write_all(copy_to, buffer.data(), static_cast<size_t>(got)); e != 0)
                return e;
        }
        if (sink)
            sink(buffer.data(), static_cast<size_t>(got));
    }
}

} // namespace

int platform_make_private_temp_folder(const std::string& parent, const std::string& prefix, std::string& folder)
{
    std::string pattern = parent;
    if (!pattern.empty() && pattern.back() != '/')
        pattern += '/';
    pattern += prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return errno != 0 ? errno : EIO;
    folder = buffer.data();
    return 0;
}

int platform_copy_to_new_file(
    const std::string& source, const std::string& target, unsigned mode, const platform_bytes_sink& sink)
{
    owned_fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return errno != 0 ? errno : EIO;
    owned_fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (out.get() < 0)
        return errno != 0 ? errno : EIO;
    const int copied = pump(in.get(), sink, out.get());
    const int closed = out.close();
    return copied != 0 ? copied : closed;
}

int platform_read_own_file(const std::string& path, const platform_bytes_sink& sink)
{
    owned_fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0)
        return errno != 0 ? errno : EIO;
    struct stat st { };
    if (::fstat(in.get(), &st) != 0)
        return errno != 0 ? errno : EIO;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (st.st_uid != ::geteuid())
        return EPERM;
    return pump(in.get(), sink);
}
