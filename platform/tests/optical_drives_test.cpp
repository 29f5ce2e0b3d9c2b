#include "platform/optical_drives.h"

#include <gtest/gtest.h>

TEST(optical_drives, mounted_discs_in_kernel_order_with_escapes_undone)
{
    const char* mounts = "proc /proc proc rw,nosuid 0 0\n"
                         "/dev/sda1 / ext4 rw,relatime 0 0\n"
                         "/dev/sr1 /media/user/CORVIDA\\04012\\040DVD\\0402 udf ro,nosuid 0 0\n"
                         "/dev/loop3 /mnt/iso iso9660 ro 0 0\n"
                         "/dev/sr0 /media/cdrom0 auto ro 0 0\n"
                         "/dev/sdb1 /media/usb vfat rw 0 0\n"
                         "/dev/loop3 /mnt/iso/ iso9660 ro 0 0\n" // the same point again (a second mount)
                         "/dev/loop4 relative iso9660 ro 0 0\n"
                         "/dev/sr2 /media/cd\\000rom iso9660 ro 0 0\n" // a NUL would cut the path short
                         "short line\n"
                         "/dev/loop5 /mnt/last iso9660 ro 0 0"; // no final line end
    const std::vector<std::string> want
        = { "/media/user/CORVIDA 12 DVD 2/", "/mnt/iso/", "/media/cdrom0/", "/mnt/last/" };
    EXPECT_EQ(platform_parse_optical_mounts(mounts), want);
}

TEST(optical_drives, no_disc_lists_nothing)
{
    EXPECT_TRUE(platform_parse_optical_mounts("").empty());
    EXPECT_TRUE(platform_parse_optical_mounts("/dev/sda1 / ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n").empty());
    // The real table reads without trouble; what it holds depends on the machine.
    for (const std::string& root : platform_optical_drive_roots())
        EXPECT_EQ(root.back(), '/');
}
