#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "core/types/UTL_services.h"
#include "tools/testing/test_folder.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <optional>

TEST(format_duration_test, seconds_minutes_and_hours_truncated)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float seconds;
        const char* text;
    } cases[] = {
        { 0, "0 seconds" },
        { 1, "1 second" },
        { 59.9f, "59 seconds" },
        { 119, "119 seconds" },
        { 119.99f, "119 seconds" },
        { 120, "2 minutes" },
        { 179, "2 minutes" },
        { 7199, "119 minutes" },
        { 7200, "2 hours" },
        { 3600 * 1000 + 3599, "1000 hours" },
        // A rate of 0 or a clock gone wrong: never an integer conversion out of range.
        { std::nanf(""), "0 seconds" },
        { -0.5f, "0 seconds" },
        { -7200, "0 seconds" },
        { -inf, "0 seconds" },
        { inf, "2147483647 hours" },
        { 1e30f, "2147483647 hours" },
        { std::numeric_limits<float>::max(), "2147483647 hours" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

namespace {

// Drives are folders of a test folder; the temporary folder, where the scan unpacks a disc's manifest, is one too.
// The process-wide manifest, the disc number and the scenery tables are put back at the end.
class dvd_services_test : public ::testing::Test {
protected:
    dvd_services_test()
    {
        const char* tmp = std::getenv("TMPDIR");
        m_saved_tmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        m_folder.write("tmp/.keep", "");
        setenv("TMPDIR", (m_folder / "tmp").c_str(), 1);
        get_installer_directory().clear();
        ins_forget_dvd_state();
    }
    ~dvd_services_test() override
    {
        get_installer_directory().clear();
        ins_mark_available_scenery();
        ins_forget_dvd_state();
        ins_dvd_marker_path().clear();
        ins_current_disk = -2;
        if (m_saved_tmp)
            setenv("TMPDIR", m_saved_tmp->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    void set_drives(const std::vector<std::string>& names)
    {
        m_roots.clear();
        for (const std::string& name : names) {
            m_folder.write(name + "/.keep", "");
            m_roots.push_back(m_folder / (name + "/"));
        }
    }

    // A product DVD: its marker naming the build folder, and the zipped manifest there with one scenery file
    // covering the tile of column 3, row 10.
    void make_product_dvd(const std::string& drive)
    {
        m_folder.write(drive + "/dvd_version.txt", "I\n1200 Version\nDVD\nVERSION build_1\n");
        m_folder.write(drive + "/build_1/directory.txt.zip",
            to_text(zip_bytes(
                { { "directory.txt", "I\n1100 Version\nINSTALLER\nFILE 8 1 3 10 3 10 1 1 s scenery/a.scn\n" } })));
    }

    // How often the log holds the text.
    size_t log_count(const std::string& text) const
    {
        const std::string log = m_log.text();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    test_folder m_folder;
    std::vector<std::string> m_roots;
    log_scope m_log;

private:
    std::optional<std::string> m_saved_tmp;
    UTL_scoped_services<dvd_scan_services> m_services { { .drive_roots = [this] { return m_roots; } } };
};

} // namespace

TEST_F(dvd_services_test, finds_the_drive_that_holds_the_file)
{
    EXPECT_EQ(ins_find_dvd_with_file("dvd_version.txt"), "") << "no drive at all";

    set_drives({ "sr0", "sr1", "sr2" });
    m_folder.write("sr0/dvd_version.txt", ""); // empty: nothing to map
    m_folder.write("sr1/dvd_version.txt", "I\n1200 Version\nDVD\n");
    m_folder.write("sr2/dvd_version.txt", "I\n1200 Version\nDVD\n");
    m_folder.write("sr2/build_1/disc2.zip", "zip");
    m_folder.write("outside.txt", "not on any disc");

    EXPECT_EQ(ins_find_dvd_with_file("dvd_version.txt"), m_folder / "sr1/") << "the first in the drives' order";
    EXPECT_EQ(ins_dvd_marker_path(), "dvd_version.txt");
    EXPECT_EQ(ins_find_dvd_with_file("build_1/disc2.zip"), m_folder / "sr2/");
    EXPECT_TRUE(ins_dvd_has_file(m_folder / "sr2/")) << "the test reads the marker path its search left";
    EXPECT_FALSE(ins_dvd_has_file(m_folder / "sr1/"));
    EXPECT_EQ(ins_find_dvd_with_file("build_1/disc3.zip"), "");

    // The marker path comes from manifest names: one that leaves the drive, or none, never matches.
    for (const char* path : { "../outside.txt", "/etc/hostname", "build_1\\disc2.zip", "" })
        EXPECT_EQ(ins_find_dvd_with_file(path), "") << path;
    ins_dvd_marker_path() = "dvd_version.txt";
    EXPECT_FALSE(ins_dvd_has_file(""));
}

TEST_F(dvd_services_test, rescans_log_each_change_of_disc_once)
{
    // Start-up: two drives, the product DVD in the second.
    set_drives({ "sr0", "sr1" });
    make_product_dvd("sr1");
    const std::string root = m_folder / "sr1/";
    installer_directory& dir = get_installer_directory();
    dir.dvd_root = ins_find_dvd_with_file("dvd_version.txt");
    ASSERT_EQ(dir.dvd_root, root);
    ins_rescan_dvd();

    const std::string found = "Found Corvida DVD at path " + root + ": build_1, version 1100";
    EXPECT_EQ(log_count(found), 1u) << m_log.text();
    EXPECT_EQ(dir.source_mode, 2);
    EXPECT_EQ(ins_current_disk, 0);
    EXPECT_EQ(ins_region_get(ins_available_regions(), 3, 10), 1);

    // The same disc again, as it stands and read afresh after a device change: nothing new to say.
    ins_rescan_dvd();
    dir.clear();
    ins_rescan_dvd();
    EXPECT_EQ(dir.source_mode, 2);
    EXPECT_EQ(log_count(found), 1u) << m_log.text();

    // The disc taken out: said once, however often the drives are scanned.
    set_drives({ "sr0", "sr1_empty" });
    for (int i = 0; i < 3; ++i) {
        dir.clear();
        ins_rescan_dvd();
    }
    EXPECT_EQ(log_count("No Corvida DVD found"), 1u) << m_log.text();
    EXPECT_EQ(log_count("non-Corvida"), 0u) << m_log.text();

    // Another disc that carries an old marker: said once too; the product DVD back: found again.
    m_folder.write("other/dvd_version.txt", "I\n1000 Version\nDVD\n");
    set_drives({ "sr0", "other" });
    for (int i = 0; i < 2; ++i) {
        dir.clear();
        ins_rescan_dvd();
    }
    EXPECT_EQ(log_count("Found a non-Corvida DVD at path " + m_folder / "other/"), 1u) << m_log.text();
    set_drives({ "sr0", "sr1" });
    dir.clear();
    ins_rescan_dvd();
    EXPECT_EQ(log_count(found), 2u) << m_log.text();
    EXPECT_EQ(log_count("No Corvida DVD found"), 1u) << m_log.text();
}

TEST_F(dvd_services_test, a_network_manifest_without_a_disc_is_no_news)
{
    installer_directory& dir = get_installer_directory();
    dir.source_mode = 3;
    dir.header_version = 1100;
    dir.build_base = "final";
    ins_current_disk = -1;
    ins_rescan_dvd();
    ins_rescan_dvd();
    EXPECT_EQ(log_count("DVD"), 0u) << m_log.text();
    EXPECT_EQ(ins_current_disk, -1);
    EXPECT_EQ(dir.build_base, "final");
}
