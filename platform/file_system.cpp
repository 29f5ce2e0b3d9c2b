/*
 * Wraps the POSIX file calls: most functions return 0 or an errno value, and a failure that left
 * errno at zero is reported as EIO. A replaced file is written under a temporary name beside its
 * target, given its mode, flushed and then renamed over the target, so that a reader of the
 * target's name sees either the old file or the whole new one. The order of calls is open or
 * open_beneath, then writes, then commit; whatever ends without a successful commit is removed by
 * abandon, which the destructor calls as well. Work beneath a folder goes through an open
 * descriptor and single names, so links below the base are refused or handled as links. Folder
 * syncs after renames can be collected and done together, and the same saving is made for file
 * data when several replacing files are flushed at once.
 */
#include "platform/file_system.h"

#include "platform/mount_fields.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace {

// A caller reads 0 as success, so a failed call that left errno at zero must still yield something
// else; EIO stands in for it.
int last_errno_or_io() { return errno != 0 ? errno : EIO; }

// Both the path calls and the descriptor calls fill their result here, so the two agree. The mask
// drops the file type from the mode: 0100644 becomes 0644, while the set-id and sticky bits stay.
void fill_status(const struct stat& st, platform_file_status& out)
{
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_link = S_ISLNK(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.owner_writable = (st.st_mode & S_IWUSR) != 0;
    out.mode = st.st_mode & 07777;
    out.size = static_cast<uint64_t>(st.st_size);
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
}

// For cleanup on an error path: close may overwrite errno, and the caller may still have to report
// the failure that led to the cleanup.
int close_keeping_errno(int fd)
{
    const int saved = errno;
    const int r = ::close(fd);
    errno = saved;
    return r;
}

// Keeps the slash, so that a name can be appended directly: "a/b/c" gives "a/b/", "/x" gives "/",
// and "x" gives an empty string, which callers take as the current folder.
std::string parent_of(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1);
}

// The counterpart of parent_of: the two results joined give the path back. A path that ends in a
// slash has an empty name, which open_beneath refuses.
std::string name_of(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The longest temporary name is 1 + 200 + 1 + 12 + 5 = 219 bytes: dot, stem, dot, digits and
// suffix. That leaves room below the usual 255.
constexpr size_t temporary_stem_limit = 200; // the whole name must stay under NAME_MAX
// Must match the width in create_temporary_at's format and its 48-bit mask (four bits to a digit),
// or platform_is_temporary_name will no longer recognise the names made there.
constexpr size_t temporary_digits = 12;
constexpr const char* temporary_suffix = ".part";

// Shared by the code that makes temporary names and the code that recognises them, so both cut a
// long name at the same byte. The cut counts bytes and may fall inside a multi-byte character.
std::string temporary_stem(const std::string& target_name)
{
    return target_name.size() > temporary_stem_limit ? target_name.substr(0, temporary_stem_limit) : target_name;
}

// A name no other writer picks: the target's own name behind a dot, so a listing that hides dot files hides it,
// and a random tail. O_EXCL makes a collision a retry, never a shared file; O_NOFOLLOW refuses a link planted
// under the name. The name is taken relative to dir_fd (AT_FDCWD for a path) with folder in front of it.
int create_temporary_at(
    int dir_fd, const std::string& folder, const std::string& target_name, std::string& temp_path, mode_t mode)
{
    // One generator per thread needs no lock. The process id is mixed into the seed, so two
    // processes differ even if they draw the same seed value.
    thread_local std::mt19937_64 engine { std::random_device {}() ^ static_cast<uint64_t>(::getpid()) };
    const std::string stem = temporary_stem(target_name);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char tail[24];
        // The tail takes 1 + 12 + 5 = 18 characters and the terminating zero, which fits the 24
        // bytes.
        std::snprintf(tail, sizeof tail, ".%012llx%s", static_cast<unsigned long long>(engine() & 0xFFFFFFFFFFFFull),
            temporary_suffix);
        std::string candidate = folder + "." + stem + tail;
        const int fd = ::openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            temp_path = std::move(candidate);
            return fd;
        }
        // Only a name already taken is worth another try; a missing folder or a lack of permission
        // would fail the same way again. After 16 collisions the caller gets EEXIST through errno.
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// The rule that keeps the descriptor-relative calls inside their folder: a slash would lead
// through another folder, and ".." would climb out. Callers turn a false result into EINVAL.
bool is_single_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether an existing entry may be replaced by a new file: a folder never, a read-only file not either.
int check_replaceable_status(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    // Only a regular file's write bit counts. A link passes, because callers hand in the status of
    // the entry itself and then replace or remove the link, not what it points to.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        return EACCES;
    return 0;
}

// Repeats only when a signal interrupted the call. fdatasync writes the data and the metadata
// needed to read it back, such as the size, but may leave out timestamps.
int sync_data(int fd)
{
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR)
            return last_errno_or_io();
    }
    return 0;
}

// Loops because write may take fewer bytes than offered. On an error part of the data may already
// be in the file, so a caller must treat the file as incomplete. A size of 0 succeeds without a
// call.
int write_all(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // Linux transfers a little under 2 GiB in one call at most, so large buffers go out in
        // pieces of 1 GiB: 2.5 GiB takes at least three calls.
        const size_t chunk = size > (1u << 30) ? (1u << 30) : size;
        const ssize_t n = ::write(fd, p, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_errno_or_io();
        }
        // A write that accepts nothing and reports no error would otherwise keep this loop running
        // for ever.
        if (n == 0)
            return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Reads the folder open at fd (taken over and closed; -1 reports errno) into out. With follow_links, a link's
// is_dir says whether it names a folder; without, a link is only a link.
int list_dir_descriptor(int fd, bool follow_links, std::vector<platform_dir_entry>& out)
{
    if (fd < 0)
        return last_errno_or_io();
    // On success the stream owns fd, and closedir closes it; only when fdopendir fails does fd
    // have to be closed here. It stays valid for the fstatat calls below while the stream is open.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int e = last_errno_or_io();
        ::close(fd);
        return e;
    }
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is reset on each round because the fstatat calls below may have left a value there,
        // for instance for a dangling link.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            const int e = errno;
            ::closedir(dir);
            return e;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        platform_dir_entry entry;
        entry.name = d->d_name;
        // The listing itself says what each entry is on most file systems; only where it cannot (DT_UNKNOWN)
        // is the entry looked at on its own, so that a folder of thousands of files costs no call per file.
        struct stat st { };
        if (d->d_type != DT_UNKNOWN) {
            entry.is_dir = d->d_type == DT_DIR;
            entry.is_link = d->d_type == DT_LNK;
            entry.is_regular = d->d_type == DT_REG;
        } else if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.is_link = S_ISLNK(st.st_mode);
            entry.is_dir = S_ISDIR(st.st_mode);
            entry.is_regular = S_ISREG(st.st_mode);
        }
        // A link whose target cannot be reached keeps is_dir false and is still listed. is_link
        // stays set for a link to a folder, so a caller that walks a tree can tell it from a real
        // folder.
        if (follow_links && entry.is_link && ::fstatat(fd, d->d_name, &st, 0) == 0)
            entry.is_dir = S_ISDIR(st.st_mode);
        out.push_back(std::move(entry));
    }
}

} // namespace

// With follow the answer describes what a link points to, and a dangling link is an error;
// otherwise it describes the link itself. out is left untouched on failure.
int platform_file_status_of(const std::string& path, platform_links links, platform_file_status& out)
{
    struct stat st { };
    const int r = links == platform_links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0)
        return last_errno_or_io();
    fill_status(st, out);
    return 0;
}

// Writes straight into the named file, with no temporary name and no flush, so a failure may leave
// it partly written. Content that must survive a crash whole belongs in platform_replacing_file.
int platform_write_scratch_file(const std::string& path, const void* data, size_t size)
{
    if (path.empty() || path.back() == '/')
        return EISDIR;
    if (const int e = platform_check_replaceable(path); e != 0)
        return e;
    // The mode applies only when the file is created here; an existing file keeps its own bits.
    // O_NOFOLLOW makes a link as the last part of the path fail instead of writing through it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return last_errno_or_io();
    int error = write_all(fd, data, size);
    // close can report a write error that was held back until then, so its result counts, but an
    // earlier error is the one returned.
    if (::close(fd) != 0 && error == 0)
        error = last_errno_or_io();
    return error;
}

// Takes the size once and reads exactly that many bytes: a file that grows meanwhile is cut at the
// first size, one that shrinks gives EIO, and one that reports size 0 gives an empty result. After
// a failure data is empty.
int platform_read_whole_file(const std::string& path, std::vector<uint8_t>& data)
{
    data.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return last_errno_or_io();
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        const int e = last_errno_or_io();
        ::close(fd);
        return e;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // Checked before the cast to size_t, which could cut a large 64-bit size down to a small one
    // where size_t is narrower.
    if (size > data.max_size()) {
        ::close(fd);
        return EFBIG;
    }
    int error = 0;
    // A size that memory cannot hold becomes ENOMEM through the usual return value; the descriptor
    // is still closed below.
    try {
        data.resize(static_cast<size_t>(size));
    } catch (...) {
        error = ENOMEM;
    }
    size_t done = 0;
    while (error == 0 && done < data.size()) {
        const size_t want = data.size() - done > (1u << 30) ? (1u << 30) : data.size() - done;
        const ssize_t n = ::read(fd, data.data() + done, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = last_errno_or_io();
        } else if (n == 0) {
            error = EIO; // the file ended before the size it had when opened
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (::close(fd) != 0 && error == 0)
        error = last_errno_or_io();
    if (error != 0) {
        data.clear();
        // clear alone keeps the capacity, and a large file that failed half way would go on
        // holding its memory.
        data.shrink_to_fit();
    }
    return error;
}

platform_folder_beneath::~platform_folder_beneath() { close(); }

platform_folder_beneath::platform_folder_beneath(platform_folder_beneath&& other) noexcept
    : m_fd(other.release())
{
}

// The old descriptor is closed before the new one is taken over. Without the test for
// self-assignment, close would shut the very descriptor about to be moved.
platform_folder_beneath& platform_folder_beneath::operator=(platform_folder_beneath&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

void platform_folder_beneath::close()
{
    if (m_fd >= 0) {
        close_keeping_errno(m_fd);
        m_fd = -1;
    }
}

// Hands the descriptor to the caller, who must close it; the object is then as if closed, and its
// destructor has nothing to do.
int platform_folder_beneath::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// Walks down one name at a time, holding a descriptor for the level reached, so no level below
// base can be a link. base itself is opened normally and may be one. The object gets the
// descriptor only when the whole walk succeeds; otherwise it stays closed.
int platform_folder_beneath::open(const std::string& base, const std::string& relative)
{
    close();
    int fd = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_errno_or_io();
    size_t start = 0;
    while (start < relative.size()) {
        // For "a/b/" the names are "a" and "b", and the trailing slash ends the loop, which is why
        // parent_of's result fits here. "/a" and "a//b" yield an empty name and end in EINVAL.
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (!is_single_name(name)) {
            ::close(fd);
            return EINVAL;
        }
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int e = last_errno_or_io();
            // Depending on the kernel a link met here reads as "not a folder"; it is a link all the same.
            struct stat st { };
            if (e == ENOTDIR && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                e = ELOOP;
            ::close(fd);
            return e;
        }
        ::close(fd);
        fd = next;
    }
    m_fd = fd;
    return 0;
}

// Goes one level down under the same rules as open. child is closed first, so it is left closed on
// an error; it must be another object, since passing this one closes it and yields EBADF.
int platform_folder_beneath::open_child(const std::string& name, platform_folder_beneath& child) const
{
    child.close();
    if (const int e = check_entry_name(name); e != 0)
        return e;
    const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = last_errno_or_io();
        struct stat st { };
        if (e == ENOTDIR && ::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            e = ELOOP;
        return e;
    }
    child.m_fd = fd;
    return 0;
}

// The mode is 0777 less the process's umask. If the name is taken, the entry's kind decides the
// result: EEXIST for a real folder, ELOOP for a link and ENOTDIR for anything else, so a caller
// can accept EEXIST as "already there".
int platform_folder_beneath::make_folder(const std::string& name) const
{
    if (const int e = check_entry_name(name); e != 0)
        return e;
    if (::mkdirat(m_fd, name.c_str(), 0777) == 0)
        return 0;
    const int e = last_errno_or_io();
    struct stat st { };
    if (e == EEXIST && ::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        return S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return e;
}

// Describes the entry itself, so a link is reported as a link and not as its target.
int platform_folder_beneath::status_of(const std::string& name, platform_file_status& out) const
{
    if (const int e = check_entry_name(name); e != 0)
        return e;
    struct stat st { };
    if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return last_errno_or_io();
    fill_status(st, out);
    return 0;
}

// Asks through the descriptor, so the answer holds for the folder that was opened, even if it has
// since been renamed or another one has taken its path.
int platform_folder_beneath::own_status(platform_file_status& out) const
{
    if (m_fd < 0)
        return EBADF;
    struct stat st { };
    if (::fstat(m_fd, &st) != 0)
        return last_errno_or_io();
    fill_status(st, out);
    return 0;
}

// Links are not followed here: an entry that is a link has is_dir false even when it leads to a
// folder.
int platform_folder_beneath::list(std::vector<platform_dir_entry>& out) const
{
    out.clear();
    if (m_fd < 0)
        return EBADF;
    // A descriptor of its own: the listing's position must not be shared with m_fd.
    return list_dir_descriptor(::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), false, out);
}

// Shared entry test of the methods that take a name. The descriptor comes first, because AT_FDCWD
// is also a negative number and a closed folder must not be mixed up with a path relative to the
// current one.
int platform_folder_beneath::check_entry_name(const std::string& name) const
{
    if (m_fd < 0)
        return EBADF;
    return is_single_name(name) ? 0 : EINVAL;
}

int platform_folder_beneath::remove_file(const std::string& name) const
{
    if (const int e = check_entry_name(name); e != 0)
        return e;
    struct stat st { };
    if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return last_errno_or_io();
    // unlink asks for write permission on the folder and not on the file, so a read-only file
    // would vanish without this test. A link passes and is itself removed.
    if (const int e = check_replaceable_status(st); e != 0)
        return e;
    if (::unlinkat(m_fd, name.c_str(), 0) != 0)
        return last_errno_or_io();
    return 0;
}

// AT_REMOVEDIR makes unlinkat act like rmdir: the folder must be empty, and a link to a folder is
// refused.
int platform_folder_beneath::remove_folder(const std::string& name) const
{
    if (const int e = check_entry_name(name); e != 0)
        return e;
    if (::unlinkat(m_fd, name.c_str(), AT_REMOVEDIR) != 0)
        return last_errno_or_io();
    return 0;
}

// Sets only the owner's write bit, for instance 0444 to 0644, so that remove_file will accept the
// file. Entries other than regular files are left alone and count as success.
int platform_folder_beneath::make_owner_writable(const std::string& name) const
{
    if (const int e = check_entry_name(name); e != 0)
        return e;
    // Opened without following a link and changed through the descriptor: nothing can be swapped in between.
    const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // ELOOP means the entry is a link; it has no write bit that matters to a removal, so there is
    // nothing to do.
    if (fd < 0)
        return errno == ELOOP ? 0 : last_errno_or_io();
    struct stat st { };
    int e = ::fstat(fd, &st) != 0 ? last_errno_or_io() : 0;
    if (e == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) && ::fchmod(fd, (st.st_mode | S_IWUSR) & 07777) != 0)
        e = last_errno_or_io();
    ::close(fd);
    return e;
}

// Makes changes to the folder's own entries durable, such as names created, renamed or removed;
// the contents of files have to be flushed on their own.
int platform_folder_beneath::sync() const
{
    if (m_fd < 0)
        return EBADF;
    if (::fsync(m_fd) != 0)
        return last_errno_or_io();
    return 0;
}

// Folders still waiting are synced at the end of the object's life, but the error is lost then; a
// caller that needs it must call sync_all itself.
platform_folder_syncs::~platform_folder_syncs() { (void)sync_all(); }

// Takes ownership of folder_fd in every case: it is kept for sync_all, or closed at once if its
// status cannot be read or the folder is already listed.
void platform_folder_syncs::add(int folder_fd)
{
    if (folder_fd < 0)
        return;
    struct stat st { };
    if (::fstat(folder_fd, &st) != 0) {
        ::close(folder_fd);
        return;
    }
    for (const folder& f : m_folders) {
        // Device and inode together identify the folder, so the same one reached through different
        // paths is synced once.
        if (f.device == static_cast<uint64_t>(st.st_dev) && f.inode == static_cast<uint64_t>(st.st_ino)) {
            ::close(folder_fd);
            return;
        }
    }
    m_folders.push_back(folder { folder_fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino) });
}

int platform_folder_syncs::sync_all()
{
    int error = 0;
    // Several folders on one file system take one sync of that file system (each folder's fsync would cost a
    // journal commit and a flush of the disk's cache); should it fail, each folder is synced on its own.
    std::vector<uint64_t> synced_devices;
#if defined(__linux__)
    for (size_t i = 0; i < m_folders.size(); ++i) {
        const uint64_t device = m_folders[i].device;
        bool seen = false, shared = false;
        // With devices 5, 5 and 7, the first folder triggers one syncfs for device 5, the second
        // is passed over as seen, and the third, alone on its file system, is left to its own
        // fsync below, which need not write the rest of that file system.
        for (size_t j = 0; j < m_folders.size(); ++j) {
            if (m_folders[j].device == device) {
                seen = seen || j < i;
                shared = shared || j != i;
            }
        }
        if (seen || !shared)
            continue;
        int r = 0;
        while ((r = ::syncfs(m_folders[i].fd)) != 0 && errno == EINTR) { }
        if (r == 0)
            synced_devices.push_back(device);
    }
#endif
    for (const folder& f : m_folders) {
        const bool synced = std::find(synced_devices.begin(), synced_devices.end(), f.device) != synced_devices.end();
        // A file system that cannot sync a folder (EINVAL) keeps its entries as well as it can anyway.
        if (!synced && ::fsync(f.fd) != 0 && errno != EINVAL && error == 0)
            error = last_errno_or_io();
        ::close(f.fd);
    }
    // The descriptors were closed in the loop, so the list is emptied to keep a second call or the
    // destructor from closing those numbers again. The result is the first error met; later
    // folders are still synced.
    m_folders.clear();
    return error;
}

// Recognises by form what create_temporary_at makes, so that leftovers can be found. For "a.txt" a
// match such as ".a.txt.0123456789ab.part" has 1 + 5 + 1 + 12 + 5 = 24 characters. Targets that
// share their first 200 bytes share their temporary names too.
bool platform_is_temporary_name(const std::string& name, const std::string& target_name)
{
    const std::string stem = temporary_stem(target_name);
    const size_t suffix = std::strlen(temporary_suffix);
    // The length is compared first, because the index accesses here and in the loop below rely on
    // it.
    if (name.size() != 1 + stem.size() + 1 + temporary_digits + suffix || name[0] != '.'
        || name.compare(1, stem.size(), stem) != 0 || name[1 + stem.size()] != '.'
        || name.compare(name.size() - suffix, suffix, temporary_suffix) != 0)
        return false;
    for (size_t i = 2 + stem.size(); i < 2 + stem.size() + temporary_digits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

// Follows links, so it judges the file that would be written through the path. Unlike
// check_replaceable_status it applies the write bit to every kind of entry other than a folder.
int platform_check_replaceable(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return 0; // nothing there (or nothing we can see): creating will tell
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!(st.st_mode & S_IWUSR))
        return EACCES;
    return 0;
}

platform_replacing_file::~platform_replacing_file() { abandon(); }

// Gives up a previous unfinished file, checks the target and creates the temporary file in the
// target's own folder, because rename works only within one file system. The target is not touched
// until commit.
int platform_replacing_file::open(const std::string& target, platform_links links)
{
    abandon();
    if (target.empty() || target.back() == '/')
        return EISDIR;
    std::string resolved = target;
    struct stat lst { };
    const bool is_link = ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    // With follow, the link is resolved now, so the rename replaces the file it points to and the
    // link survives. The temporary file then lies beside that real file, possibly in a different
    // folder from the link.
    if (is_link && links == platform_links::follow) {
        char* real = ::realpath(target.c_str(), nullptr);
        if (real) {
            resolved = real;
            std::free(real);
        }
    }
    struct stat st { };
    m_keep_mode = false;
    // When a link itself is to be replaced, its target's type, write bit and mode do not matter:
    // the new file gets the default mode, not the mode of a file it has no part in.
    const bool look_at_target = !(is_link && links == platform_links::no_follow);
    if (look_at_target && ::stat(resolved.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        if (!(st.st_mode & S_IWUSR))
            return EACCES;
        // A rename brings in a new inode with its own mode, so the old file's bits are remembered
        // here and put on the new one in commit.
        m_keep_mode = true;
        m_mode = st.st_mode & 07777;
    }
    // Comes after the target was looked at, so a private file ends with 0600 whatever mode the old
    // one had. It is also created with 0600, so it is not open to others while being written.
    if (m_private) {
        m_keep_mode = true;
        m_mode = 0600;
    }
    const int fd
        = create_temporary_at(AT_FDCWD, parent_of(resolved), name_of(resolved), m_temp_path, m_private ? 0600 : 0666);
    if (fd < 0) {
        m_temp_path.clear();
        return last_errno_or_io();
    }
    m_fd = fd;
    m_flushed = false;
    m_target = std::move(resolved);
    m_links = links;
    return 0;
}

// Same contract as open, but for a path that must stay beneath base: the parent is reached through
// platform_folder_beneath, and the temporary file, the final check and the rename all go through
// that one descriptor. Moving the folder meanwhile does not send the file elsewhere.
int platform_replacing_file::open_beneath(const std::string& base, const std::string& relative)
{
    abandon();
    const std::string name = name_of(relative);
    if (name.empty())
        return EISDIR;
    platform_folder_beneath folder;
    if (const int e = folder.open(base, parent_of(relative)); e != 0)
        return e;
    if (!is_single_name(name))
        return EINVAL;
    m_keep_mode = false;
    platform_file_status status;
    if (folder.status_of(name, status) == 0) {
        if (status.is_dir)
            return EISDIR;
        if (status.is_regular && !status.owner_writable)
            return EACCES;
        // A link here is replaced by the file itself; its target's bits say nothing about this file.
        if (status.is_regular) {
            m_keep_mode = true;
            m_mode = status.mode;
        }
    }
    if (m_private) {
        m_keep_mode = true;
        m_mode = 0600;
    }
    const int fd = create_temporary_at(folder.descriptor(), {}, name, m_temp_path, m_private ? 0600 : 0666);
    if (fd < 0) {
        m_temp_path.clear();
        return last_errno_or_io();
    }
    m_fd = fd;
    m_flushed = false;
    // The folder's descriptor passes to this object, which needs it until commit or abandon;
    // without release, the local folder's destructor would close it on return.
    m_dir_fd = folder.release();
    m_target = name;
    m_links = platform_links::no_follow;
    return 0;
}

int platform_replacing_file::write(const void* data, size_t size)
{
    if (m_fd < 0)
        return EBADF;
    // Cleared before the write, because even a write that fails half way leaves data that an
    // earlier flush did not cover.
    m_flushed = false;
    return write_all(m_fd, data, size);
}

// Optional before commit, which flushes by itself when m_flushed is false. Calling it early lets a
// caller learn of a disk error sooner.
int platform_replacing_file::flush()
{
    if (m_fd < 0)
        return EBADF;
    const int e = sync_data(m_fd);
    m_flushed = e == 0;
    return e;
}

void platform_replacing_file::start_writeback()
{
#if defined(SYNC_FILE_RANGE_WRITE)
    // A range of 0, 0 means the whole file. The call only starts the writing, so that a later
    // flush has less to wait for; it gives no durability, so m_flushed stays false and the result
    // is ignored.
    if (m_fd >= 0 && !m_flushed)
        (void)::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

// Flushes many files with one syncfs per file system instead of one sync per file. errors must
// have room for count values. A file whose status cannot be read, or whose file system failed to
// sync, is flushed on its own, so it gets an error only if its own flush fails.
void platform_flush_together(platform_replacing_file* const* files, size_t count, int* errors)
{
    // The files by file system: one sync for each, through the descriptor of its first file.
    struct file_system {
        uint64_t device = 0;
        int fd = -1;
        int error = 0;
    };
    std::vector<file_system> systems;
    // SIZE_MAX marks a file that belongs to no group. Three files on devices 5, 5 and 7 get the
    // groups 0, 0 and 1, and two syncs cover them.
    std::vector<size_t> system_of(count, SIZE_MAX);
    for (size_t i = 0; i < count; ++i) {
        platform_replacing_file& file = *files[i];
        errors[i] = 0;
        if (file.m_fd < 0 || file.m_flushed)
            continue; // nothing to flush here; a writer that filled it by name is flushed by the commit
        struct stat st { };
        if (::fstat(file.m_fd, &st) != 0)
            continue; // flushed on its own below
        size_t s = 0;
        while (s < systems.size() && systems[s].device != static_cast<uint64_t>(st.st_dev))
            ++s;
        if (s == systems.size())
            systems.push_back(file_system { static_cast<uint64_t>(st.st_dev), file.m_fd, 0 });
        system_of[i] = s;
    }
    for (file_system& system : systems) {
#if defined(__linux__)
        // syncfs writes every dirty page and inode of the file system and waits for them, the journal and the
        // disk's cache included; it reports a failed write back since this descriptor was opened.
        while (::syncfs(system.fd) != 0) {
            if (errno != EINTR) {
                system.error = last_errno_or_io();
                break;
            }
        }
#else
        system.error = ENOSYS;
#endif
    }
    for (size_t i = 0; i < count; ++i) {
        platform_replacing_file& file = *files[i];
        if (file.m_fd < 0 || file.m_flushed)
            continue;
        if (system_of[i] != SIZE_MAX && systems[system_of[i]].error == 0) {
            file.m_flushed = true;
            continue;
        }
        errors[i] = file.flush();
    }
}

// Runs in a fixed order: mode, flush, close, last check of the target, rename, then sync of the
// folder. Any error up to the rename goes through abandon, which leaves the old target as it was.
// With folder_syncs the folder's sync is put off until the caller's sync_all.
int platform_replacing_file::commit(platform_folder_syncs* folder_syncs)
{
    if (m_temp_path.empty())
        return EBADF;
    // Both names in the rename are relative to this: single names in the held folder after
    // open_beneath, or ordinary paths after open.
    const int at = m_dir_fd >= 0 ? m_dir_fd : AT_FDCWD;
    int error = 0;
    if (m_fd < 0) {
        // The writer filled the file by name: a descriptor of our own to flush it through.
        m_fd = ::openat(at, m_temp_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0)
            error = last_errno_or_io();
    }
    // Set by descriptor, so the umask does not reduce it as it does at creation. It comes after
    // the writing, and a read-only final mode does not hinder the descriptor already open.
    if (error == 0 && m_keep_mode && ::fchmod(m_fd, m_mode) != 0)
        error = last_errno_or_io();
    // The data reaches the disk before the name does: a power cut after the rename must not leave an empty file.
    if (error == 0 && !m_flushed)
        error = sync_data(m_fd);
    if (m_fd >= 0) {
        // A write error can surface only at close, so this is checked while the old target is
        // still in place.
        if (::close(m_fd) != 0 && error == 0)
            error = last_errno_or_io();
        m_fd = -1;
    }
    if (error == 0) {
        // Checked again: the target may have been made read-only while we wrote.
        struct stat lst { };
        if (m_dir_fd >= 0) {
            if (::fstatat(m_dir_fd, m_target.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0)
                error = check_replaceable_status(lst);
        } else {
            // With no_follow, a link at the target is about to be replaced, so the write bit of
            // the file behind it must not stop the rename.
            const bool replacing_link
                = m_links == platform_links::no_follow && ::lstat(m_target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
            if (!replacing_link)
                error = platform_check_replaceable(m_target);
        }
    }
    // renameat never follows a link at the target: the entry itself is replaced.
    if (error == 0 && ::renameat(at, m_temp_path.c_str(), at, m_target.c_str()) != 0)
        error = last_errno_or_io();
    if (error != 0) {
        abandon();
        return error;
    }
    // The rename reaches the disk with the folder. Should that sync fail, a power cut leaves the old file, which
    // is still whole: the write has succeeded either way.
    int folder = m_dir_fd;
    // From here the local variable owns the descriptor, which is either handed to folder_syncs or
    // closed below; clearing the member keeps the destructor from closing it a second time.
    m_dir_fd = -1;
    if (folder < 0) {
        const std::string parent = parent_of(m_target);
        folder = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (folder >= 0) {
        if (folder_syncs) {
            folder_syncs->add(folder);
        } else {
            (void)::fsync(folder);
            ::close(folder);
        }
    }
    // The temporary name no longer exists. An empty path tells abandon that there is nothing to
    // unlink, and a second commit that there is nothing to commit.
    m_temp_path.clear();
    m_target.clear();
    return 0;
}

// Must come after open or open_beneath, since both reset the mode settings; it takes effect in
// commit. Bits beyond 07777 are dropped.
void platform_replacing_file::set_final_mode(uint32_t mode)
{
    m_keep_mode = true;
    m_mode = mode & 07777;
}

// For a writer that fills the temporary file by its name: the file and its path stay, and commit
// opens a descriptor of its own. write and flush return EBADF from then on.
void platform_replacing_file::close_descriptor()
{
    if (m_fd >= 0) {
        close_keeping_errno(m_fd);
        m_fd = -1;
    }
}

// Returns the object to its unopened state and may be called repeatedly. The unlink has to come
// before m_dir_fd is closed, because after open_beneath the temporary name means something only
// relative to that folder. errno is kept for the caller's report.
void platform_replacing_file::abandon()
{
    if (m_fd >= 0) {
        close_keeping_errno(m_fd);
        m_fd = -1;
    }
    if (!m_temp_path.empty()) {
        const int saved = errno;
        ::unlinkat(m_dir_fd >= 0 ? m_dir_fd : AT_FDCWD, m_temp_path.c_str(), 0);
        errno = saved;
        m_temp_path.clear();
    }
    if (m_dir_fd >= 0) {
        close_keeping_errno(m_dir_fd);
        m_dir_fd = -1;
    }
    m_target.clear();
}

// Creates one level only; the parent must exist, and a name already taken gives EEXIST.
int platform_make_dir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0777) != 0)
        return last_errno_or_io();
    return 0;
}

// A folder that was there before the call gives EEXIST and not 0, so a caller can tell the two
// apart. After a failure the levels already made are left in place.
int platform_make_dir_tree(const std::string& path)
{
    if (path.empty())
        return ENOENT;
    struct stat st { };
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? EEXIST : ENOTDIR;
    // Create each level from the top; levels that exist already are passed over.
    size_t pos = 0;
    while (true) {
        // The search starts one past the last slash, so a leading slash makes no empty level.
        // "a/b/c" yields "a", "a/b" and, when no slash is left and substr takes the whole string,
        // "a/b/c".
        pos = path.find('/', pos + 1);
        const std::string level = path.substr(0, pos);
        if (!level.empty() && ::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST)
            return last_errno_or_io();
        if (pos == std::string::npos)
            break;
    }
    // EEXIST was accepted above whatever the entry was, so only this look proves that the path
    // ends at a folder.
    if (::stat(path.c_str(), &st) != 0)
        return last_errno_or_io();
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Refuses read-only files as platform_folder_beneath::remove_file does, but by path. A link is
// exempt from the write bit and is removed itself, not its target.
int platform_remove_file(const std::string& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return last_errno_or_io();
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        return EACCES;
    if (::unlink(path.c_str()) != 0)
        return last_errno_or_io();
    return 0;
}

int platform_remove_dir(const std::string& path)
{
    if (::rmdir(path.c_str()) != 0)
        return last_errno_or_io();
    return 0;
}

// Writes through platform_replacing_file, so a copy that fails leaves an existing target as it
// was, and the destructor of out removes the partial file.
int platform_copy_file(const std::string& source, const std::string& target)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return last_errno_or_io();
    struct stat st { };
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        // st starts out zeroed, so after a failed fstat the folder test is false and errno from
        // that call is returned.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : last_errno_or_io();
        ::close(in);
        return e;
    }
    platform_replacing_file out;
    int error = out.open(target);
    std::vector<uint8_t> buffer;
    if (error == 0)
        buffer.resize(1 << 20);
    while (error == 0) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = last_errno_or_io();
        } else if (n == 0) {
            break;
        } else {
            error = out.write(buffer.data(), static_cast<size_t>(n));
        }
    }
    ::close(in);
    // Placed after open, which would otherwise overwrite it with the old target's mode. A
    // read-only source does no harm, since the mode is applied in commit, after the data is
    // written.
    out.set_final_mode(st.st_mode & 07777);
    if (error == 0)
        error = out.commit();
    return error;
}

// Copies the link's text as it is, so a relative link is read from its new folder and may lead
// elsewhere. The text is read before the target is touched, so a source that is not a link costs
// nothing.
int platform_copy_link(const std::string& source, const std::string& target)
{
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t n = ::readlink(source.c_str(), text.data(), text.size() - 1);
    if (n < 0)
        return last_errno_or_io();
    // readlink does not terminate the text; asking for one byte less than the buffer holds leaves
    // room for this zero.
    text[static_cast<size_t>(n)] = 0;
    struct stat st { };
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        // symlink fails on an existing name, so the old entry goes first. A read-only file in its
        // place stops the copy with EACCES.
        const int e = platform_remove_file(target);
        if (e != 0)
            return e;
    }
    if (::symlink(text.data(), target.c_str()) != 0)
        return last_errno_or_io();
    return 0;
}

int platform_rename_no_replace(const std::string& source, const std::string& target)
{
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two errors can mean that the flag is not supported; others, EEXIST for a taken
    // target among them, are the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return last_errno_or_io();
    // A file system without the flag: a hard link cannot replace anything either, so link then unlink.
    struct stat st { };
    if (::lstat(source.c_str(), &st) != 0)
        return last_errno_or_io();
    if (!S_ISDIR(st.st_mode)) {
        if (::link(source.c_str(), target.c_str()) != 0)
            return last_errno_or_io();
        // If the old name cannot be removed, the new link is taken back, so that the file does not
        // end up under both names.
        if (::unlink(source.c_str()) != 0) {
            const int e = last_errno_or_io();
            ::unlink(target.c_str());
            return e;
        }
        return 0;
    }
    // A folder cannot be hard-linked: test, then rename. Only a racing creator could slip in between.
    if (::lstat(target.c_str(), &st) == 0)
        return EEXIST;
    if (::rename(source.c_str(), target.c_str()) != 0)
        return last_errno_or_io();
    return 0;
}

// Works on the target of a link and changes only the owner's bit: clearing it turns 0664 into
// 0464, and setting it turns that back. If the bit is already right, chmod is not called, so no
// permission to change the mode is needed.
int platform_set_owner_writable(const std::string& path, bool writable)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return last_errno_or_io();
    const mode_t want = writable ? (st.st_mode | S_IWUSR) : (st.st_mode & ~S_IWUSR);
    if ((want & 07777) == (st.st_mode & 07777))
        return 0;
    if (::chmod(path.c_str(), want & 07777) != 0)
        return last_errno_or_io();
    return 0;
}

int platform_free_space(const std::string& path, uint64_t& total, uint64_t& available)
{
    struct statvfs vfs { };
    if (::statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0)
        return last_errno_or_io();
    // The block counts are in units of f_frsize, not f_bsize. The cast comes first so that the
    // product is formed in 64 bits: 1,000,000 blocks of 4096 bytes give 4,096,000,000.
    total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // f_bavail leaves out the blocks reserved for the superuser, so this can be smaller than the
    // space that is free in total.
    available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return 0;
}

int platform_name_limit(const std::string& folder, size_t& limit)
{
    // pathconf returns -1 both for an error and for "no limit", and leaves errno alone in the
    // second case. Hence the reset before the call; no limit is passed on as SIZE_MAX.
    errno = 0;
    const long longest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (longest < 0) {
        if (errno != 0)
            return errno;
        limit = SIZE_MAX;
        return 0;
    }
    limit = static_cast<size_t>(longest);
    return 0;
}

// Unlike platform_folder_beneath::list this follows links, so a link to a folder comes back with
// both is_link and is_dir set.
int platform_list_dir(const std::string& path, std::vector<platform_dir_entry>& out)
{
    out.clear();
    return list_dir_descriptor(
        ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), true, out);
}

platform_input_file::~platform_input_file() { close(); }

// exchange leaves -1 in the source, so only one of the two objects closes the descriptor.
platform_input_file::platform_input_file(platform_input_file&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

platform_input_file& platform_input_file::operator=(platform_input_file&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

int platform_input_file::open(const std::string& path)
{
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return last_errno_or_io();
    m_fd = fd;
    return 0;
}

// One successful read, which may bring fewer bytes than asked for; a caller that needs them all
// must loop. A return of 0 with got at 0 means the end of the file when size is not 0.
int platform_input_file::read(void* data, size_t size, size_t& got)
{
    got = 0;
    if (m_fd < 0)
        return EBADF;
    while (true) {
        const ssize_t n = ::read(m_fd, data, size);
        if (n >= 0) {
            got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR)
            return last_errno_or_io();
    }
}

void platform_input_file::close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

// Failures come back as a null pointer with the reason in errno, as with fopen. A mode that can
// write is checked first, so a folder or a file without the owner's write bit is refused even for
// a user whom the system would let through.
FILE* platform_fopen(const std::string& path, const char* mode)
{
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    const bool writes = std::strpbrk(mode, "wa+") != nullptr;
    if (writes) {
        const int e = platform_check_replaceable(path);
        if (e != 0) {
            errno = e;
            return nullptr;
        }
    }
    std::string with_cloexec = mode;
    // The "e" asks the C library for close-on-exec, so that a child program does not inherit the
    // file; it is added only when the caller has not given it.
    if (with_cloexec.find('e') == std::string::npos)
        with_cloexec += 'e';
    return std::fopen(path.c_str(), with_cloexec.c_str());
}

// Finds the device behind the file system that holds path and ejects it. A file system whose
// source is not under /dev, and a device that does not know the eject request, both give ENODEV.
int platform_eject_disc(const std::string& path)
{
    std::string real = platform_real_path(path);
    if (real.empty())
        return last_errno_or_io();
    FILE* info = std::fopen("/proc/self/mountinfo", "re");
    if (!info)
        return last_errno_or_io();
    // The mount whose mount point is the longest prefix of the path holds it.
    std::string best_point, best_source;
    char* line = nullptr;
    size_t cap = 0;
    // getline reuses one buffer and enlarges it as needed, so it is freed once, after the loop.
    while (::getline(&line, &cap, info) > 0) {
        // id parent major:minor root mount-point options ... - fstype source super-options
        std::vector<std::string> fields;
        std::string current;
        for (const char* p = line; *p && *p != '\n'; ++p) {
            if (*p == ' ') {
                fields.push_back(current);
                current.clear();
            } else {
                current += *p;
            }
        }
        fields.push_back(current);
        size_t dash = 0;
        // The number of optional fields before the "-" varies, so the source is counted from
        // there. In "36 35 11:0 / /media/cd ro shared:1 - iso9660 /dev/sr0 ro" the dash is field
        // 7, the source field 9 and the mount point field 4.
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (fields.size() < 5 || dash + 2 >= fields.size())
            continue;
        // Unescaped only after the split: the kernel writes a blank inside a path as an octal
        // escape, so a blank in the line is a separator.
        const std::string point = unescape_mount_field(fields[4]);
        // The slash test keeps "/mnt/cd" from covering "/mnt/cd1". The root needs its own case,
        // because it already ends in the slash that the test looks for behind the prefix.
        const bool covers = real == point || point == "/"
            || (real.compare(0, point.size(), point) == 0 && real.size() > point.size() && real[point.size()] == '/');
        // Equal length also wins, so of two mounts on the same point the one listed later is
        // taken.
        if (covers && point.size() >= best_point.size()) {
            best_point = point;
            best_source = unescape_mount_field(fields[dash + 2]);
        }
    }
    std::free(line);
    std::fclose(info);
    if (best_source.compare(0, 5, "/dev/") != 0)
        return ENODEV;
    // O_NONBLOCK lets a CD drive be opened even when it holds no readable disc.
    const int fd = ::open(best_source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return last_errno_or_io();
    const int r = ::ioctl(fd, CDROMEJECT, 0);
    const int e = r != 0 ? last_errno_or_io() : 0;
    ::close(fd);
    return e == ENOTTY ? ENODEV : e;
}

// The kernel's link gives the path of the running program. readlink adds no terminating zero, so
// the string is built from the returned length; a failure gives an empty string.
std::string platform_executable_file()
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    return std::string(buffer.data(), static_cast<size_t>(n));
}

// Resolves links and dots to an absolute path, so the entry has to exist. On failure the result is
// empty and errno still holds the reason, which platform_eject_disc relies on.
std::string platform_real_path(const std::string& path)
{
    char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (!real)
        return {};
    std::string out = real;
    std::free(real);
    return out;
}
