/*
 * Runs the DVD drive search and installer_directory::scan_dvd against drives that are plain
 * folders inside a test folder. The fixture installs the scan's services for its own lifetime, so
 * the scan gets its roots from m_roots and reports a language-list read to a hook. A test first
 * creates drives, then writes a marker and, where the scan should get as far as a manifest, a
 * build. It then checks the result code and what the directory holds afterwards.
 */
#include "core/files/paths.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/installer_directory.h"
#include "core/installer/tests/reader_test_support.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Drives are folders of a test folder; the temporary folder, where the scan unpacks the manifest, is one too.
class dvd_fixture : public ::testing::Test {
protected:
    // TMPDIR is redirected into the test folder so that tests can plant a leftover manifest where
    // the scan unpacks, without touching the real temporary folder.
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        m_saved_tmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        m_folder.write("tmp/.keep", "");
        setenv("TMPDIR", (m_folder / "tmp").c_str(), 1);
        set_drives({});
    }
    void TearDown() override
    {
        // A variable that was unset has to be removed again, since an empty TMPDIR is not the same
        // as none.
        if (m_saved_tmp)
            setenv("TMPDIR", m_saved_tmp->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // The private temporary folder that the scan unpacks into, below the test's TMPDIR, relative to the test folder.
    std::string temp_relative() const
    {
        std::string temp;
        get_special_folder(special_folder_temp, temp);
        // Cutting off the test folder's path works only while the temporary folder lies below it,
        // which SetUp arranges.
        return temp.substr(m_folder.path().size());
    }

    void set_drives(std::vector<std::string> names)
    {
        std::vector<std::string> roots;
        for (const std::string& name : names) {
            // Writing a file creates the folder, so a drive without a marker still exists as a
            // root.
            m_folder.write(name + "/.keep", "");
            roots.push_back(m_folder / (name + "/"));
        }
        m_roots = std::move(roots);
    }

    void write_marker(const std::string& drive, const std::string& text)
    {
        m_folder.write(drive + "/dvd_version.txt", text);
    }

    // A DVD build folder as the fixture lays it out, with DISK lines.
    void make_dvd_build(const std::string& drive, int32_t disk)
    {
        m_folder.write("tree/Corvida 12.exe", "program");
        m_folder.write("tree/Resources/earth.dat", "earth");
        standin_build_options options;
        options.root = m_folder / drive;
        options.builds = { { 100, m_folder / "tree" } };
        options.default_packing = standin_packing::raw;
        options.disk = disk;
        // A failed ASSERT only leaves this helper; the calling test carries on.
        ASSERT_TRUE(standin_make_builds(options, nullptr).ok());
    }

    test_folder m_folder;
    scoped_options m_options { "" };
    std::vector<std::string> m_roots;
    std::function<void(const std::string& marker_path)> m_on_language_list;

private:
    std::optional<std::string> m_saved_tmp;
    // Declared last, so the services are taken down before the members their lambdas read. The
    // lambdas look at those members at each call, so drives set after construction count.
    UTL_scoped_services<dvd_scan_services> m_services { {
        .drive_roots = [this] { return m_roots; },
        .read_language_list =
            [this](const std::string& marker_path) {
                if (m_on_language_list)
                    m_on_language_list(marker_path);
            },
    } };
};

const std::string marker_1200 = "I\n1200 Version\nDVD\n";

} // namespace

TEST_F(dvd_fixture, no_drive_or_no_marker_finds_nothing)
{
    EXPECT_EQ(find_dvd_drive([](const std::string&) { return true; }), "");
    installer_directory dir;
    EXPECT_EQ(dir.scan_dvd(), 6);
    EXPECT_EQ(dir.dvd_root, "");

    // One drive has no marker file and the other has one of zero length; neither counts as a
    // product disc.
    set_drives({ "audio_cd", "empty_marker" });
    write_marker("empty_marker", "");
    EXPECT_EQ(dir.scan_dvd(), 6);
    EXPECT_EQ(dir.dvd_root, "");
}

TEST_F(dvd_fixture, reads_the_product_dvd_in_the_second_drive)
{
    set_drives({ "sr0", "sr1" });
    // build_1 is not on the drive, so the scan can succeed only through the second VERSION line.
    // The blank line and the indentation must not end up in dvd_lines.
    write_marker("sr1",
        marker_1200 + "LANG en\n  LANG de\n\nVERSION build_1\nVERSION build_100\nDISC_TITLE Corvida 12 disc 1\n");
    make_dvd_build("sr1", 1);
    std::vector<std::string> language_reads;
    m_on_language_list = [&](const std::string& path) { language_reads.push_back(path); };
    // If the scan read this leftover instead of the disc's manifest, latest_build would be 1 and
    // not 100.
    m_folder.write(temp_relative() + "directory.txt", "I\n1100 Version\nINSTALLER\nFILE 0 1 0 0 0 0 1 1 s stale.txt\n");

    installer_directory dir;
    ASSERT_EQ(dir.scan_dvd(), 0);
    EXPECT_EQ(dvd_marker_name(), "dvd_version.txt");
    EXPECT_EQ(dir.dvd_root, m_folder / "sr1/");
    EXPECT_EQ(dir.build_base, "build_100") << "the last VERSION line counts";
    EXPECT_EQ(dir.dvd_lines, (std::vector<std::string> { "LANG en", "LANG de", "DISC_TITLE Corvida 12 disc 1" }));
    EXPECT_EQ(language_reads, std::vector<std::string> { m_folder / "sr1/dvd_version.txt" });
    EXPECT_EQ(dir.header_version, 1100);
    EXPECT_EQ(dir.source_mode, 2);
    EXPECT_EQ(dir.latest_build, 100);
    ASSERT_EQ(dir.groups.size(), 2u);
    EXPECT_EQ(dir.groups[0][0].path, "Corvida 12.exe");
    EXPECT_EQ(dir.groups[1][0].path, "Resources/earth.dat");
    EXPECT_EQ(dir.groups[1][0].disk, 1);

    // Scanned once, the directory answers at once until it is cleared.
    EXPECT_EQ(dir.scan_dvd(), 1);
    dir.clear();
    EXPECT_EQ(dir.scan_dvd(), 0);
}

TEST_F(dvd_fixture, markers_that_are_not_read_further)
{
    set_drives({ "sr0" });
    make_dvd_build("sr0", 1);
    struct marker_case {
        const char* name;
        std::string text;
        int32_t want;
    };
    // The drive carries a readable build, so the marker alone decides each case. Older versions
    // give 7; a newer version, another format, or a climbing or absolute folder gives 8. VERSIONS
    // is skipped as another word, which leaves 1, the code for a marker that names no build.
    const marker_case cases[] = {
        { "version 1100", "I\n1100 Version\nDVD\nVERSION build_100\n", 7 },
        { "version 1000", "I\n1000 Version\nDVD\nVERSION build_100\n", 7 },
        { "version 1300", "I\n1300 Version\nDVD\nVERSION build_100\n", 8 },
        { "other keyword", "I\n1200 Version\nINSTALLER\nVERSION build_100\n", 8 },
        { "other letter", "Z\n1200 Version\nDVD\nVERSION build_100\n", 8 },
        { "climbing folder", marker_1200 + "VERSION ../../sr0/build_100\n", 8 },
        { "absolute folder", marker_1200 + "VERSION " + (m_folder / "sr0/build_100") + "\n", 8 },
        { "VERSIONS is no VERSION line", marker_1200 + "VERSIONS build_100\n", 1 },
    };
    for (const marker_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_marker("sr0", c.text);
        installer_directory dir;
        EXPECT_EQ(dir.scan_dvd(), c.want);
        EXPECT_EQ(dir.build_base, "");
        EXPECT_TRUE(dir.groups.empty());
    }
}

TEST_F(dvd_fixture, a_marker_without_a_version_line_keeps_its_lines_once)
{
    set_drives({ "sr0" });
    // The last line has no line end and must still be read.
    write_marker("sr0", marker_1200 + "LANG fr\nLANG it");
    installer_directory dir;
    EXPECT_EQ(dir.scan_dvd(), 1);
    EXPECT_EQ(dir.dvd_lines, (std::vector<std::string> { "LANG fr", "LANG it" }));
    EXPECT_EQ(dir.scan_dvd(), 1);
    EXPECT_EQ(dir.dvd_lines.size(), 2u) << "a rescan reads the lines again instead of adding them twice";
}

TEST_F(dvd_fixture, a_manifest_that_cannot_be_unpacked_raises_the_shut_down_alert)
{
    set_drives({ "sr0" });
    write_marker("sr0", marker_1200 + "VERSION missing_folder\n");
    // This manifest would read without complaint, so the scan has to remove it before unpacking;
    // otherwise the failed fetch would look like a success.
    m_folder.write(temp_relative() + "directory.txt", "I\n1100 Version\nINSTALLER\nFILE 0 1 0 0 0 0 1 1 s stale.txt\n");
    alert_capture alerts;
    installer_directory dir;
    EXPECT_EQ(dir.scan_dvd(), 3);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    const captured_alert& alert = alerts.alerts()[0];
    EXPECT_EQ(alert.type, 4u);
    EXPECT_NE(alert.title.find("cannot extract a file"), std::string::npos);
    EXPECT_EQ(alert.message.rfind("Error: ", 0), 0u);
    EXPECT_EQ(alert.detail, "Compressed File: " + (m_folder / "sr0/missing_folder/directory.txt.zip") + ".");
    EXPECT_EQ(alert.link_text, "Destination Path: " + (m_folder / temp_relative()) + ".");
    EXPECT_TRUE(dir.groups.empty()) << "a manifest left over from another fetch is not taken for the disc's";
    EXPECT_EQ(m_folder.read(temp_relative() + "directory.txt"), "<missing>");
}

TEST_F(dvd_fixture, the_drive_search_takes_the_first_drive_whose_test_passes)
{
    set_drives({ "d1", "d2", "d3" });
    m_folder.write("d2/setup/marker.bin", "x");
    m_folder.write("d3/setup/marker.bin", "x");
    // The name is assigned through a reference, which changes the file that dvd_root_has_marker
    // looks for.
    dvd_marker_name() = "setup/marker.bin";
    EXPECT_EQ(find_dvd_drive(dvd_root_has_marker), m_folder / "d2/");
    std::vector<std::string> asked;
    EXPECT_EQ(find_dvd_drive([&](const std::string& root) {
        asked.push_back(root);
        return false;
    }),
        "");
    // With a test that refuses every drive, the search must ask all three before it gives up.
    EXPECT_EQ(asked.size(), 3u);
}
