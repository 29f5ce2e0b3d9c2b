// The mount table watched for discs: a table in /proc/self/mountinfo's form that the test writes and rewrites,
// a drive list of the test's own, and the kernel's table itself in a mount namespace of a child process, where
// the child may mount what it likes.

#include "platform/mount_watch.h"
#include "platform/optical_drives.h"
#include "tools/testing/test_folder.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string system_mounts = "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                                  "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
const std::string disc_line = "40 27 11:0 / /media/user/CORVIDA\\04012 ro,nosuid shared:9 - iso9660 /dev/sr0 ro\n";
const std::string second_disc_line = "41 27 11:1 / /media/cd1 ro master:3 - udf /dev/sr1 ro\n";
const std::string usb_line = "42 27 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n";

} // namespace

TEST(mount_watch, the_discs_of_a_mountinfo_table_in_kernel_order_with_escapes_undone)
{
    const std::string table = system_mounts + disc_line
        + "43 27 7:3 / /mnt/iso ro - iso9660 /dev/loop3 ro\n" // a disc image counts
        + "44 27 11:2 / /media/cd2 ro shared:4 master:5 - auto /dev/sr2 ro\n" // a drive of any type
        + usb_line + "45 27 7:4 /sub /mnt/iso ro - iso9660 /dev/loop4 ro\n" // the same point again
        + "46 27 7:5 / /mnt/broken ro iso9660 /dev/loop5 ro\n" // no separator: not a mount line
        + "47 27 7:6 / relative ro - iso9660 /dev/loop6 ro\n" // not a place to read from
        + "48 27 7:7 / /mnt/last ro - udf /dev/loop7 ro"; // no final line end
    const std::vector<std::string> want = { "/media/user/CORVIDA 12/", "/mnt/iso/", "/media/cd2/", "/mnt/last/" };
    EXPECT_EQ(platform_parse_optical_mountinfo(table), want);
    EXPECT_TRUE(platform_parse_optical_mountinfo(system_mounts).empty());
}

TEST(mount_watch, a_table_file_reports_discs_that_arrive_and_devices_that_change)
{
    test_folder folder;
    folder.write("mountinfo", system_mounts + disc_line);
    platform_mount_watch watch({ .table_path = folder / "mountinfo" });
    // The disc already there is no news.
    EXPECT_EQ(watch.drive_roots(), (std::vector<std::string> { "/media/user/CORVIDA 12/" }));

    struct step {
        const char* what;
        std::string table;
        std::vector<std::string> arrived;
        bool devices_changed;
    };
    const step steps[] = {
        { "nothing changed", system_mounts + disc_line, {}, false },
        { "a second disc", system_mounts + disc_line + second_disc_line, { "/media/cd1/" }, false },
        { "looked at again", system_mounts + disc_line + second_disc_line, {}, false },
        { "a memory stick", system_mounts + disc_line + second_disc_line + usb_line, {}, true },
        { "both discs out", system_mounts + usb_line, {}, true },
        { "a disc back with the stick out", system_mounts + second_disc_line, { "/media/cd1/" }, false },
        { "a disc for another", system_mounts + disc_line, { "/media/user/CORVIDA 12/" }, true },
        { "the table gone", "<missing>", {}, true },
        { "back", system_mounts + disc_line, { "/media/user/CORVIDA 12/" }, false },
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.table == "<missing>")
            ASSERT_EQ(::unlink((folder / "mountinfo").c_str()), 0);
        else
            folder.write("mountinfo", s.table);
        const platform_mount_changes changes = watch.check();
        EXPECT_EQ(changes.arrived, s.arrived);
        EXPECT_EQ(changes.devices_changed, s.devices_changed);
    }
}

TEST(mount_watch, a_drive_list_of_the_tests_own_stands_in_for_the_tables_discs)
{
    test_folder folder;
    folder.write("mountinfo", system_mounts + disc_line);
    std::vector<std::string> drives = { "/run/test/dvd/" };
    platform_mount_watch watch({ .table_path = folder / "mountinfo", .drive_roots = [&drives] { return drives; } });
    EXPECT_EQ(watch.drive_roots(), drives);

    EXPECT_TRUE(watch.check().arrived.empty());
    drives.push_back("/run/test/dvd2/");
    platform_mount_changes changes = watch.check();
    EXPECT_EQ(changes.arrived, (std::vector<std::string> { "/run/test/dvd2/" }));
    EXPECT_FALSE(changes.devices_changed);

    drives.erase(drives.begin());
    changes = watch.check();
    EXPECT_TRUE(changes.arrived.empty());
    EXPECT_TRUE(changes.devices_changed);

    // The table's own discs do not count, but its other changes do.
    folder.write("mountinfo", system_mounts + usb_line + second_disc_line);
    changes = watch.check();
    EXPECT_TRUE(changes.arrived.empty());
    EXPECT_TRUE(changes.devices_changed);
    EXPECT_EQ(watch.drive_roots(), (std::vector<std::string> { "/run/test/dvd2/" }));

    // No table at all: the list alone.
    platform_mount_watch list_only({ .table_path = folder / "absent", .drive_roots = [&drives] { return drives; } });
    drives.push_back("/run/test/dvd3/");
    EXPECT_EQ(list_only.check().arrived, (std::vector<std::string> { "/run/test/dvd3/" }));
}

// The kernel's own table, which says when it changed. A child process gets a user and mount namespace of its
// own (where the system allows one: not in a process with threads) and mounts a memory file system whose
// source names an optical drive.
TEST(mount_watch, the_kernels_table_announces_its_changes)
{
    test_folder folder;
    folder.write("disc/.keep", "");
    const std::string point = folder / "disc";

    // Results of the child, as its exit status.
    enum : int { passed = 0, no_namespace = 77, no_mount = 78, quiet_table = 1, missed_arrival, missed_removal };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            ::_exit(no_namespace);
        // Nothing mounted here reaches the namespace it came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(no_mount);
        int result = passed;
        {
            platform_mount_watch watch;
            if (!watch.check().arrived.empty() || watch.check().devices_changed)
                result = quiet_table;
            else if (::mount("/dev/sr9", point.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
                result = no_mount;
            else if (watch.check().arrived != std::vector<std::string> { point + "/" })
                result = missed_arrival;
            else if (::umount(point.c_str()) != 0)
                result = no_mount;
            else if (const platform_mount_changes gone = watch.check(); !gone.devices_changed || !gone.arrived.empty())
                result = missed_removal;
        }
        ::_exit(result);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == no_namespace || WEXITSTATUS(status) == no_mount)
        // Refused to this user, or to a process whose runtime keeps a thread of its own (ThreadSanitizer's).
        GTEST_SKIP() << "no user and mount namespace here (" << WEXITSTATUS(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), passed);
}
