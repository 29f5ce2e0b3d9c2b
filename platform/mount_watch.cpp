#include "platform/mount_watch.h"

#include "platform/optical_drives.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// The whole file from its start; empty when it cannot be read.
std::string read_all(int fd)
{
    std::string text;
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

platform_mount_watch::platform_mount_watch(platform_mount_watch_options options)
    : m_options(std::move(options))
{
    const int fd = ::open(m_options.table_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct statfs info { };
    if (fd >= 0 && ::fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC)
        m_kernel_table = fd;
    else if (fd >= 0)
        ::close(fd);
    // The kernel marks the table changed against what this descriptor last saw: reading it now sets the start.
    m_table = read_table();
    m_roots = current_roots(m_table);
}

platform_mount_watch::~platform_mount_watch()
{
    if (m_kernel_table >= 0)
        ::close(m_kernel_table);
}

bool platform_mount_watch::table_may_have_changed()
{
    if (m_kernel_table < 0)
        return true;
    pollfd table { m_kernel_table, POLLPRI, 0 };
    int polled = 0;
    do
        polled = ::poll(&table, 1, 0);
    while (polled < 0 && errno == EINTR);
    // The poll itself takes the change notice; a change after it is announced to the next look.
    return polled > 0 && (table.revents & (POLLPRI | POLLERR)) != 0;
}

std::string platform_mount_watch::read_table()
{
    if (m_kernel_table >= 0)
        return read_all(m_kernel_table);
    // By path each time: a file replaced by another (a rename over it) is seen as the new one.
    const int fd = ::open(m_options.table_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text = read_all(fd);
    ::close(fd);
    return text;
}

std::vector<std::string> platform_mount_watch::current_roots(const std::string& table) const
{
    return m_options.drive_roots ? m_options.drive_roots() : platform_parse_optical_mountinfo(table);
}

platform_mount_changes platform_mount_watch::check()
{
    bool table_changed = false;
    if (table_may_have_changed()) {
        std::string table = read_table();
        table_changed = table != m_table;
        m_table = std::move(table);
    }
    platform_mount_changes changes;
    if (!table_changed && !m_options.drive_roots)
        return changes;

    std::vector<std::string> roots = current_roots(m_table);
    bool disc_gone = false;
    for (const std::string& root : m_roots)
        disc_gone = disc_gone || !contains(roots, root);
    for (const std::string& root : roots)
        if (!contains(m_roots, root))
            changes.arrived.push_back(root);
    changes.devices_changed = disc_gone || (table_changed && changes.arrived.empty());
    m_roots = std::move(roots);
    return changes;
}
