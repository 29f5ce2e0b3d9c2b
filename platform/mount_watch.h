#pragma once
// Watching the mount table for discs that arrive and for other file systems that come and go: what Windows
// announces to a window as device changes. A disc that the desktop mounts appears in the table as a new
// optical mount (optical_drives.h); an unmount, or any other mount, is a change of the machine's devices.
//
// The kernel's table (/proc/self/mountinfo) tells a reader that it changed through poll (POLLPRI), so a look
// costs one poll call and the table is read again only when it did change. Any other path (a test's file in
// the same form) is read again at every look. Tests may also put a drive list of their own in place of the
// table's discs; it is asked at every look.
//
// One object is used by one thread at a time; looks never wait.

#include <functional>
#include <string>
#include <vector>

struct platform_mount_watch_options {
    // A table in /proc/self/mountinfo's form. A missing or unreadable file reads as an empty table.
    std::string table_path = "/proc/self/mountinfo";
    // The roots of the drives holding a disc, in place of the table's optical mounts; empty: the table's.
    std::function<std::vector<std::string>()> drive_roots {};
};

// What one look found since the look before (or since the watch began).
struct platform_mount_changes {
    // The roots of the discs that arrived, in the table's order.
    std::vector<std::string> arrived;
    // A disc went, or the table changed and no disc arrived (a look that finds a disc says only that).
    bool devices_changed = false;
};

class platform_mount_watch {
public:
    // Reads the table and the discs as they are now; what is there already is no change.
    explicit platform_mount_watch(platform_mount_watch_options options = {});
    ~platform_mount_watch();
    platform_mount_watch(const platform_mount_watch&) = delete;
    platform_mount_watch& operator=(const platform_mount_watch&) = delete;

    platform_mount_changes check();

    // The disc roots as of the last look.
    const std::vector<std::string>& drive_roots() const { return m_roots; }

private:
    // True when the table's text may have changed since the last read.
    bool table_may_have_changed();
    std::string read_table();
    std::vector<std::string> current_roots(const std::string& table) const;

    platform_mount_watch_options m_options;
    int m_kernel_table = -1; // the open kernel table; -1 for a file that is read by path
    std::string m_table;
    std::vector<std::string> m_roots;
};
