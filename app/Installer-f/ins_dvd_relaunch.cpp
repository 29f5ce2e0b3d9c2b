#include "app/Installer-f/ins_dvd_relaunch.h"

#include "core/debug/debug_log.h"
#include "core/files/paths.h"
#include "core/types/digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Closes the descriptor at the end of its scope.
class scoped_fd {
public:
    explicit scoped_fd(int fd) : m_fd(fd) { }
    ~scoped_fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    scoped_fd(const scoped_fd&) = delete;
    scoped_fd& operator=(const scoped_fd&) = delete;
    int get() const { return m_fd; }
    // Closes now; false when the close reported an error (a write that did not reach the file).
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Reads the whole file behind fd into the digest; its byte count in size. False on a read error.
bool digest_file(int fd, md5_context& digest, uint64_t& size, int copy_to = -1)
{
    std::vector<char> buffer(1 << 16);
    md5_init(digest);
    size = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        md5_update(digest, buffer.data(), static_cast<size_t>(got));
        size += static_cast<uint64_t>(got);
        if (copy_to >= 0 && !write_all(copy_to, buffer.data(), static_cast<size_t>(got)))
            return false;
    }
    md5_final(digest);
    return true;
}

void log_failure(const char* what, const std::string& path, int error)
{
    debug_log_printf(2, "INS", "Running from the DVD: %s %s failed (%s)", what, path.c_str(), std::strerror(error));
}

// The private folder and the copy inside it go again.
void remove_copy(const std::string& folder, const std::string& copy)
{
    if (!copy.empty())
        (void)::unlink(copy.c_str());
    if (!folder.empty())
        (void)::rmdir(folder.c_str());
}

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
    std::string folder = setup.temp_folder;
    if (folder.back() != '/')
        folder += '/';
    folder += "corvida-installer-XXXXXX";
    std::vector<char> pattern(folder.begin(), folder.end());
    pattern.push_back('\0');
    if (!::mkdtemp(pattern.data())) {
        log_failure("making a private folder below", setup.temp_folder, errno);
        return ins_relaunch_result::not_copied;
    }
    folder = pattern.data();
    const std::string copy = folder + "/" + name;

    md5_context source_digest;
    uint64_t source_size = 0;
    {
        scoped_fd source(::open(setup.program.c_str(), O_RDONLY | O_CLOEXEC));
        if (source.get() < 0) {
            log_failure("reading", setup.program, errno);
            remove_copy(folder, {});
            return ins_relaunch_result::not_copied;
        }
        scoped_fd target(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (target.get() < 0) {
            log_failure("creating", copy, errno);
            remove_copy(folder, {});
            return ins_relaunch_result::not_copied;
        }
        const bool copied = digest_file(source.get(), source_digest, source_size, target.get());
        const int error = errno;
        if (!target.close() || !copied) {
            log_failure("copying to", copy, copied ? EIO : error);
            remove_copy(folder, copy);
            return ins_relaunch_result::not_copied;
        }
    }

    if (setup.before_check)
        setup.before_check(copy);

    // The copy read back: a regular file of ours, the program's size and digest.
    {
        scoped_fd check(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info { };
        md5_context copy_digest;
        uint64_t copy_size = 0;
        const bool same = check.get() >= 0 && ::fstat(check.get(), &info) == 0 && S_ISREG(info.st_mode)
            && info.st_uid == ::geteuid() && digest_file(check.get(), copy_digest, copy_size)
            && copy_size == source_size && std::memcmp(copy_digest.digest, source_digest.digest, 16) == 0;
        if (!same) {
            debug_log_printf(2, "INS", "Running from the DVD: the copy %s is not the program; it is not started",
                copy.c_str());
            remove_copy(folder, copy);
            return ins_relaunch_result::copy_differs;
        }
    }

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
