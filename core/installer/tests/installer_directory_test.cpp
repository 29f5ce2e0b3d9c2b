/*
 * Tests how a manifest, read from a file or from memory, becomes records grouped by path, and how
 * a version is picked from a group. The tests build a small text, read it in one of three source
 * modes (only mode 2, the DVD, counts discs) and check the result code, the groups and the error
 * text. The reader also looks at the command line, so tests hold a scoped_options while they read.
 * A refused manifest must leave no groups behind, and the last test requires the same outcome
 * however the text is cut into pieces.
 */
#include "core/debug/debug_log.h"
#include "core/files/zip_archive.h"
#include "core/installer/installer_directory.h"
#include "core/installer/tests/reader_test_support.h"
#include "core/types/digest.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

const std::string header = "I\n1100 Version\nINSTALLER\n";

// Writes text over the folder's directory.txt and reads it back, so a test can loop over cases
// with one folder.
int32_t read_text(const test_folder& folder, const std::string& text, installer_directory& dir, int32_t mode,
    std::string* error = nullptr, const ins_manifest_limits& limits = {})
{
    folder.write("directory.txt", text);
    return read_installer_directory(folder / "directory.txt", dir, mode, error, limits);
}

} // namespace

TEST(installer_directory, file_lines_fill_records_and_group_by_path)
{
    scoped_options none("");
    test_folder folder;
    // A FILE line holds flags, build, west, south, east, north, download size, disk size,
    // signature and then the path as the rest of the line, spaces included. The folder of the last
    // DIR line goes in front of the path. Lines may be indented or separated by tabs, blank ones
    // are passed over, and FILES is not taken for FILE.
    const std::string text = header
        + "FILE 0 100 0 0 0 0 1.5 1 0123456789abcdef0123456789abcdef Corvida 12.exe\n"
          "DISK 3\n" // only DVD manifests count discs
          "DIR Resources/default data/\n"
          "  FILE 66 100 0 0 0 0 2 4.001 aaaa earth.dat\n"
          "FILE 2 200 0 0 0 0 2.5 4 bbbb earth.dat\n"
          "\r\n"
          "FILE\t200\t120\t3\t10\t4\t10\t10.25\t0\tcccc\tscenery tile.scn\n"
          "FILES 0 1 0 0 0 0 1 1 x notafile\n"
          "DIR \n"
          "FILE 0 100 0 0 0 0 1 0 GONE Corvida 12.exe\n"
          "FILE";
    installer_directory dir;
    ASSERT_EQ(read_text(folder, text, dir, 1), 0);
    EXPECT_EQ(dir.header_version, 1100);
    EXPECT_EQ(dir.source_mode, 1);
    EXPECT_EQ(dir.latest_build, 200) << "a FILE keyword with nothing after it is no FILE line";
    EXPECT_EQ(dir.selected_build, 200);
    // Only neighbouring records are compared: the two earth.dat lines share a group, while the
    // second Corvida 12.exe comes too late to join the first.
    ASSERT_EQ(dir.groups.size(), 4u) << "a path that comes back after another path starts a new group";

    const ins_file_record& exe = dir.groups[0][0];
    EXPECT_EQ(exe.path, "Corvida 12.exe");
    EXPECT_EQ(exe.build, 100);
    EXPECT_DOUBLE_EQ(exe.download_kb, 1.5);
    EXPECT_DOUBLE_EQ(exe.install_kb, 4.0);
    EXPECT_EQ(exe.signature, "0123456789abcdef0123456789abcdef");
    // No disc applies outside the DVD mode, so the record keeps -1 rather than 0.
    EXPECT_EQ(exe.disk, -1);

    ASSERT_EQ(dir.groups[1].size(), 2u);
    // 66 is 64 + 2: the low two bits give system 2 and bit 6 the packing. The 4.001 KiB on disk
    // round up to two blocks of 4 KiB.
    const ins_file_record& earth = dir.groups[1][0];
    EXPECT_EQ(earth.path, "Resources/default data/earth.dat");
    EXPECT_EQ(earth.os, 2);
    EXPECT_EQ(earth.packing, ins_packing_zip_file);
    EXPECT_DOUBLE_EQ(earth.install_kb, 8.0);
    EXPECT_EQ(dir.groups[1][1].build, 200);
    EXPECT_DOUBLE_EQ(dir.groups[1][1].install_kb, 4.0);

    // 200 is 128 + 64 + 8: bits 6 and 7 give packing 192, bit 3 marks scenery, and the system bits
    // are 0.
    const ins_file_record& tile = dir.groups[2][0];
    EXPECT_EQ(tile.path, "Resources/default data/scenery tile.scn");
    EXPECT_EQ(tile.os, 0);
    EXPECT_EQ(tile.is_scenery, 1);
    EXPECT_EQ(tile.optional_kind, 0);
    EXPECT_EQ(tile.packing, ins_packing_zip_folder);
    EXPECT_EQ(tile.build, 120);
    EXPECT_EQ(tile.west, 3);
    EXPECT_EQ(tile.south, 10);
    EXPECT_EQ(tile.east, 4);
    EXPECT_EQ(tile.north, 10);
    EXPECT_DOUBLE_EQ(tile.download_kb, 10.25);
    EXPECT_DOUBLE_EQ(tile.install_kb, 0.0);

    EXPECT_EQ(dir.groups[3][0].path, "Corvida 12.exe") << "an empty DIR line goes back to the top";
    EXPECT_TRUE(ins_group_has_signature(dir.groups[1], "bbbb"));
    EXPECT_FALSE(ins_group_has_signature(dir.groups[1], "BBBB"));
}

TEST(installer_directory, flags_and_sizes_split_as_the_format_says)
{
    scoped_options none("");
    test_folder folder;
    struct flag_case {
        int flags;
        int os, scenery, optional_kind, packing;
    };
    // os is bits 0 and 1, scenery bit 3, optional_kind bits 4 and 5, and packing bits 6 and 7. So
    // 0x37, which is 32 + 16 + 4 + 2 + 1, gives os 3 and kind 0x30, and its 4 is dropped.
    const flag_case flags[] = {
        { 200, 0, 1, 0, 192 },
        { 0x37, 3, 0, 0x30, 0 },
        { 0x1FF, 3, 1, 0x30, 192 }, // bit 2 and bits above 7 are ignored
        { 0x91, 1, 0, 0x10, 128 },
    };
    for (const flag_case& c : flags) {
        SCOPED_TRACE(c.flags);
        installer_directory dir;
        ASSERT_EQ(read_text(folder, header + "FILE " + std::to_string(c.flags) + " 1 0 0 0 0 0 0 s a\n", dir, 1), 0);
        const ins_file_record& r = dir.groups.at(0).at(0);
        EXPECT_EQ(r.os, c.os);
        EXPECT_EQ(r.is_scenery, c.scenery);
        EXPECT_EQ(r.optional_kind, c.optional_kind);
        EXPECT_EQ(r.packing, c.packing);
    }
    struct size_case {
        const char* disk_kb;
        double want;
    };
    // Disk sizes are read as a float and then rounded up to whole 4 KiB blocks. Near 8192 a float
    // moves in steps of about 0.00098, so 8192.0001 falls back to exactly 8192, while 8192.001
    // becomes about 8192.00098 and needs another block.
    const size_case sizes[] = { { "1", 4 }, { "4", 4 }, { "4.001", 8 }, { "0", 0 }, { "0.001", 4 }, { "8192", 8192 },
        { "8192.0001", 8192 } /* single precision */, { "8192.001", 8196 }, { "+2.5", 4 } };
    for (const size_case& c : sizes) {
        SCOPED_TRACE(c.disk_kb);
        installer_directory dir;
        ASSERT_EQ(read_text(folder, header + "FILE 0 1 0 0 0 0 0 " + c.disk_kb + " s a\n", dir, 1), 0);
        EXPECT_DOUBLE_EQ(dir.groups.at(0).at(0).install_kb, c.want);
    }
}

TEST(installer_directory, disk_lines_count_only_for_the_dvd)
{
    scoped_options none("");
    test_folder folder;
    // The disc number starts at 0 and holds from its DISK line until the next one. It may go down,
    // and text behind the number is ignored.
    const std::string text = header + "FILE 0 1 0 0 0 0 1 1 s a\nDISK 3\nFILE 0 1 0 0 0 0 1 1 s b\nDISK 2 x\n"
        + "FILE 0 1 0 0 0 0 1 1 s c\n";
    installer_directory dvd;
    ASSERT_EQ(read_text(folder, text, dvd, 2), 0);
    EXPECT_EQ(dvd.source_mode, 2);
    EXPECT_EQ(dvd.groups.at(0).at(0).disk, 0);
    EXPECT_EQ(dvd.groups.at(1).at(0).disk, 3);
    EXPECT_EQ(dvd.groups.at(2).at(0).disk, 2);
    for (int32_t mode : { 1, 3 }) {
        installer_directory net;
        ASSERT_EQ(read_text(folder, text, net, mode), 0);
        EXPECT_EQ(net.source_mode, mode);
        for (const ins_file_group& g : net.groups)
            EXPECT_EQ(g.at(0).disk, -1);
    }
}

TEST(installer_directory, file_for_selected_build_takes_the_earliest_version_at_or_above_it)
{
    scoped_options none("");
    test_folder folder;
    installer_directory dir;
    ASSERT_EQ(read_text(folder, header + "FILE 0 100 0 0 0 0 1 1 v100 a\nFILE 0 200 0 0 0 0 1 1 v200 a\n", dir, 1), 0);
    struct pick_case {
        int32_t selected;
        const char* want;
    };
    // 150 lies between the builds and takes the next one up, 200. For 250 no version is high
    // enough, so the last one is used.
    const pick_case cases[] = { { 150, "v200" }, { 250, "v200" }, { 50, "v100" }, { 100, "v100" }, { 200, "v200" } };
    for (const pick_case& c : cases) {
        SCOPED_TRACE(c.selected);
        dir.selected_build = c.selected;
        EXPECT_EQ(dir.file_for_selected_build(0).signature, c.want);
    }
}

TEST(installer_directory, build_selection_and_empty_manifests)
{
    test_folder folder;
    const std::string text = header + "FILE 0 124008 0 0 0 0 1 1 s a\n";
    {
        // The option sets selected_build as it stands, even though no record has build 120000;
        // latest_build still comes from the records.
        scoped_options numeric("--install_numeric=120000");
        installer_directory dir;
        ASSERT_EQ(read_text(folder, text, dir, 1), 0);
        EXPECT_EQ(dir.latest_build, 124008);
        EXPECT_EQ(dir.selected_build, 120000);
    }
    {
        scoped_options numeric("--install_numeric=latest");
        installer_directory dir;
        ASSERT_EQ(read_text(folder, text, dir, 1), 0);
        EXPECT_EQ(dir.selected_build, 124008) << "a value that is no number is ignored";
    }
    {
        scoped_options none("");
        installer_directory dir;
        // A manifest with a good header and no records is read successfully, and both builds stay
        // 0.
        ASSERT_EQ(read_text(folder, header + "DIR a/\nFILE\n", dir, 3), 0);
        EXPECT_TRUE(dir.groups.empty());
        EXPECT_EQ(dir.latest_build, 0);
        EXPECT_EQ(dir.selected_build, 0);
    }
}

TEST(installer_directory, rejected_headers)
{
    scoped_options none("");
    test_folder folder;
    struct header_case {
        const char* name;
        std::string text;
        int32_t want;
    };
    // An empty file gives 3, like one that cannot be opened, and not the 5 of a rejected header.
    const header_case cases[] = {
        { "version 1000", "I\n1000 Version\nINSTALLER\nFILE 0 1 0 0 0 0 1 1 s a\n", 5 },
        { "letter", "X\n1100 Version\nINSTALLER\nFILE 0 1 0 0 0 0 1 1 s a\n", 5 },
        { "keyword", "I\n1100 Version\nSERVERS\nFILE 0 1 0 0 0 0 1 1 s a\n", 5 },
        { "empty", "", 3 },
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        installer_directory dir;
        // A group left from earlier use shows that a failed read empties the directory as well.
        dir.groups.push_back({ ins_file_record {} });
        std::string error;
        EXPECT_EQ(read_text(folder, c.text, dir, 1, &error), c.want);
        EXPECT_TRUE(dir.groups.empty());
        EXPECT_EQ(dir.header_version, 0);
        EXPECT_NE(error.find(folder / "directory.txt"), std::string::npos) << error;
    }
    installer_directory dir;
    EXPECT_EQ(read_installer_directory(folder / "nothing_here.txt", dir, 1), 3);
}

TEST(installer_directory, lines_that_could_leave_the_installation_folder_fail_the_read)
{
    scoped_options none("");
    test_folder folder;
    struct bad_case {
        const char* name;
        std::string lines;
        const char* error_part;
    };
    const bad_case cases[] = {
        { "absolute name", "FILE 0 1 0 0 0 0 1 1 s /etc/passwd\n", "absolute" },
        { "absolute folder", "DIR /etc/\nFILE 0 1 0 0 0 0 1 1 s passwd\n", "absolute" },
        { "drive prefix", "DIR C:/Windows/\nFILE 0 1 0 0 0 0 1 1 s a.dll\n", "':'" },
        { "colon inside", "FILE 0 1 0 0 0 0 1 1 s a:stream\n", "':'" },
        { "backslash", "FILE 0 1 0 0 0 0 1 1 s ..\\..\\a\n", "'\\'" },
        { "dot dot", "DIR Resources/../../\nFILE 0 1 0 0 0 0 1 1 s a\n", "\"..\"" },
        { "dot dot alone", "FILE 0 1 0 0 0 0 1 1 s ..\n", "\"..\"" },
        { "dot", "DIR ./\nFILE 0 1 0 0 0 0 1 1 s a\n", "\".\"" },
        { "empty component", "DIR a//\nFILE 0 1 0 0 0 0 1 1 s b\n", "empty component" },
        { "tab inside", "FILE 0 1 0 0 0 0 1 1 s a\tb\n", "control character" },
        { "escape byte", "FILE 0 1 0 0 0 0 1 1 s a\x1b[2Jb\n", "control character" },
        { "no name at all", "FILE 0 1 0 0 0 0 1 1 s\n", "empty" },
        { "climbing out behind damaged numbers", "FILE 8x 1 -5 0 99 0 1k 1 s ../a\n", "\"..\"" },
        { "download size beyond any file", "FILE 0 1 0 0 0 0 111111111111111100 1 s big\n", "larger than any file" },
        { "disk size beyond any file", "FILE 0 1 0 0 0 0 1 111111111111111100 s big\n", "larger than any file" },
        { "size beyond a float", "FILE 0 1 0 0 0 0 1" + std::string(39, '0') + " 1 s big\n", "larger than any file" },
        // Every total made of it would wrap round into exabytes.
        { "download size below zero", "FILE 0 1 0 0 0 0 -5 1 s neg\n", "the size -5 KiB is below zero" },
        { "disk size below zero", "FILE 0 1 0 0 0 0 1 -0.5 s neg\n", "the size -0.5 KiB is below zero" },
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        installer_directory dir;
        std::string error;
        const std::string text = header + "FILE 0 1 0 0 0 0 1 1 s good.txt\n" + c.lines;
        EXPECT_EQ(read_text(folder, text, dir, 2, &error), ins_read_bad_content);
        EXPECT_TRUE(dir.groups.empty()) << "no part of an unusable manifest is kept";
        EXPECT_NE(error.find(folder / "directory.txt"), std::string::npos) << error;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        // A case is one or two lines long, and the test does not settle whether the DIR line or
        // the FILE line using that folder is reported, so both numbers pass.
        const bool on_line_5 = error.find(" line 5: ") != std::string::npos;
        const bool on_line_6 = error.find(" line 6: ") != std::string::npos;
        EXPECT_TRUE(on_line_5 || on_line_6) << error;
    }
    // Tile bounds never fail a read, whatever they hold (the region tables keep to the grid).
    installer_directory dir;
    EXPECT_EQ(read_text(folder, header + "FILE 0 1 99 -5 99 99 1 1 s a\n", dir, 1), 0);
}

TEST(installer_directory, numbers_read_as_far_as_they_go_each_in_its_own_field)
{
    scoped_options none("");
    test_folder folder;
    struct number_case {
        const char* name;
        std::string lines; // ends in a FILE line for the path "a" with the signature "s"
        int32_t build, west, south, east, north, is_scenery, disk; // a DVD manifest: disc 0 before a DISK line
        double download_kb, install_kb;
    };
    // Reading stops at the first character that does not fit, and a field without digits gives 0.
    // Whole numbers keep their low 32 bits: 9999999999 less twice 4294967296 is 1410065407, and
    // 4294967299 less 4294967296 is 3. A unit is ignored like any other tail, so 4.001MB counts as
    // 4.001 and takes 8 KiB.
    const number_case cases[] = {
        { "clean", "FILE 8 7 1 2 3 4 1.5 1 s a\n", 7, 1, 2, 3, 4, 1, 0, 1.5, 4 },
        { "flags not a number", "FILE x 7 1 2 3 4 1.5 1 s a\n", 7, 1, 2, 3, 4, 0, 0, 1.5, 4 },
        { "flags with a tail", "FILE 8x 7 1 2 3 4 1.5 1 s a\n", 7, 1, 2, 3, 4, 1, 0, 1.5, 4 },
        { "build with a tail", "FILE 0 12abc 1 2 3 4 1.5 1 s a\n", 12, 1, 2, 3, 4, 0, 0, 1.5, 4 },
        { "build beyond the range wraps", "FILE 0 9999999999 0 0 0 0 1 1 s a\n", 1410065407, 0, 0, 0, 0, 0, 0, 1, 4 },
        { "bounds with signs and tails", "FILE 8 7 -1 +2 3rd -+4 1 1 s a\n", 7, -1, 2, 3, -4, 1, 0, 1, 4 },
        { "scenery outside the grid", "FILE 8 7 30 -1 36 18 1 1 s a\n", 7, 30, -1, 36, 18, 1, 0, 1, 4 },
        { "sizes with units", "FILE 0 7 0 0 0 0 1k 4.001MB s a\n", 7, 0, 0, 0, 0, 0, 0, 1, 8 },
        { "sizes not numbers", "FILE 0 7 0 0 0 0 abc .x s a\n", 7, 0, 0, 0, 0, 0, 0, 0, 0 },
        { "disc with a tail", "DISK 3rd\nFILE 0 7 0 0 0 0 1 1 s a\n", 7, 0, 0, 0, 0, 0, 3, 1, 4 },
        { "disc not a number", "DISK three\nFILE 0 7 0 0 0 0 1 1 s a\n", 7, 0, 0, 0, 0, 0, 0, 1, 4 },
        { "disc beyond the range", "DISK 4294967299\nFILE 0 7 0 0 0 0 1 1 s a\n", 7, 0, 0, 0, 0, 0, 3, 1, 4 },
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.name);
        installer_directory dir;
        std::string error;
        // Damaged numbers alone are no reason to refuse a manifest, unlike a path that climbs out
        // or a size below zero.
        ASSERT_EQ(read_text(folder, header + c.lines, dir, 2, &error), 0) << error;
        ASSERT_EQ(dir.groups.size(), 1u);
        const ins_file_record& r = dir.groups[0].at(0);
        EXPECT_EQ(r.path, "a") << "a damaged number never shifts the fields after it";
        EXPECT_EQ(r.signature, "s");
        EXPECT_EQ(r.build, c.build);
        EXPECT_EQ(dir.latest_build, c.build);
        EXPECT_EQ(r.west, c.west);
        EXPECT_EQ(r.south, c.south);
        EXPECT_EQ(r.east, c.east);
        EXPECT_EQ(r.north, c.north);
        EXPECT_EQ(r.is_scenery, c.is_scenery);
        EXPECT_EQ(r.disk, c.disk);
        EXPECT_DOUBLE_EQ(r.download_kb, c.download_kb);
        EXPECT_DOUBLE_EQ(r.install_kb, c.install_kb);
    }
}

TEST(installer_directory, a_folder_path_raises_the_shut_down_alert_and_fails)
{
    scoped_options none("");
    test_folder folder;
    alert_capture alerts;
    installer_directory dir;
    std::string error;
    EXPECT_EQ(read_text(folder, header + "DIR Aircraft/\nFILE 0 1 0 0 0 0 1 1 s Cessna/\n", dir, 1, &error),
        ins_read_bad_content);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].type, 4u);
    EXPECT_EQ(
        alerts.alerts()[0].title, "While reading the directory text file, Corvida found a path that has no file.");
    EXPECT_EQ(alerts.alerts()[0].link_text, "Aircraft/Cessna/");
    EXPECT_NE(error.find("line 5"), std::string::npos) << error;
}

TEST(installer_directory, reads_the_manifests_the_build_fixture_makes)
{
    scoped_options none("");
    test_folder folder;
    // Between the two builds a.txt stays the same, b.bin changes, c.txt goes and Docs is new, so
    // the second manifest has a history to carry.
    folder.write("t100/a.txt", "alpha");
    folder.write("t100/Data/b.bin", "bravo 1");
    folder.write("t100/Data/c.txt", "charlie");
    folder.write("t200/a.txt", "alpha");
    folder.write("t200/Data/b.bin", std::string(5000, 'b'));
    folder.write("t200/Docs/read me.txt", "read me");
    standin_build_options options;
    options.root = folder / "root";
    options.builds = { { 100, folder / "t100" }, { 200, folder / "t200" } };
    // Giving folders their own packing puts several packing values into one manifest.
    options.rules = { { "Data/", standin_packing::zip_folder }, { "Docs/", standin_packing::raw } };
    options.disk = 1;
    standin_build_result result;
    ASSERT_TRUE(standin_make_builds(options, &result).ok());

    folder.write("out/.keep", "");
    // Index 1 is the second build, 200, whose manifest still has records for the file that went.
    ASSERT_TRUE(unzip_file_to_folder(result.folders[1] + "/directory.txt.zip", folder / "out/", nullptr).ok());
    installer_directory dir;
    std::string error;
    ASSERT_EQ(read_installer_directory(folder / "out/directory.txt", dir, 2, &error), 0) << error;
    EXPECT_EQ(dir.latest_build, 200);
    // Pointers in the fixture's order. The groups are walked with one running index, so a record
    // that is missing, extra or moved fails the comparison.
    std::vector<const standin_manifest_record*> want;
    for (const standin_manifest_record& r : result.records[1])
        want.push_back(&r);
    size_t k = 0;
    for (const ins_file_group& group : dir.groups) {
        for (const ins_file_record& got : group) {
            // Stops before want is indexed past its end when the reader delivers too many records.
            ASSERT_LT(k, want.size());
            SCOPED_TRACE(want[k]->path);
            EXPECT_EQ(got.path, want[k]->path);
            EXPECT_EQ(got.build, want[k]->build);
            EXPECT_EQ(got.packing, static_cast<int32_t>(want[k]->packing));
            EXPECT_EQ(got.signature, want[k]->signature);
            EXPECT_NEAR(got.download_kb, want[k]->download_kb, 0.001);
            EXPECT_EQ(got.disk, 1);
            // Rounding up to 4 KiB blocks adds less than one block: 5000 bytes are about 4.88 KiB
            // and become 8.
            EXPECT_GE(got.install_kb, want[k]->install_kb);
            EXPECT_LT(got.install_kb, want[k]->install_kb + 4.0);
            ++k;
        }
    }
    // Catches expected records that the reader did not deliver.
    EXPECT_EQ(k, want.size());
    // The removed file's history ends in GONE, and the big file fills two blocks.
    dir.selected_build = 200;
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& r = dir.file_for_selected_build(i);
        if (r.path == "Data/c.txt") {
            EXPECT_EQ(r.signature, "GONE");
        }
        if (r.path == "Data/b.bin") {
            EXPECT_DOUBLE_EQ(r.install_kb, 8.0);
        }
    }
}

TEST(installer_directory, signatures_keep_their_text_in_little_space)
{
    struct signature_case {
        const char* name;
        std::string text;
        size_t heap; // bytes of a heap copy, 0 when kept inside the value
    };
    // A heap copy takes the text's length plus 4 bytes, so 32 + 4 = 36 for the upper-case digest.
    // The texts of up to 16 bytes fit inside the value, and so does a lower-case digest of 32 hex
    // digits. The upper-case one cannot share that form, because str() has to give back its exact
    // letters.
    const signature_case cases[] = {
        { "MD5", "0123456789abcdef0123456789abcdef", 0 },
        { "upper-case MD5 is another text", "0123456789ABCDEF0123456789abcdef", 36 },
        { "GONE", "GONE", 0 },
        { "empty", "", 0 },
        { "sixteen bytes", "abcdefghijklmnop", 0 },
        { "longer text", "not a digest but a long signature text", 42 },
        { "hex of another length", "0123456789abcdef0123456789abcdef0", 37 },
    };
    for (const signature_case& c : cases) {
        SCOPED_TRACE(c.name);
        const ins_signature signature(c.text);
        EXPECT_EQ(signature.str(), c.text);
        EXPECT_EQ(signature.size(), c.text.size());
        EXPECT_EQ(signature.heap_bytes(), c.heap);
        EXPECT_TRUE(signature == c.text);
        EXPECT_FALSE(signature == c.text + "x");
        ins_signature copy = signature;
        EXPECT_EQ(copy, signature);
        ins_signature moved = std::move(copy);
        EXPECT_EQ(moved.str(), c.text);
        // Assigns over a moved-from value, which must take new text like any other.
        copy = moved;
        EXPECT_EQ(copy.str(), c.text);
        // Compares every pair in the table, so two signatures may be equal only when their texts
        // are, however each is stored.
        for (const signature_case& other : cases)
            EXPECT_EQ(ins_signature(other.text) == signature, other.text == c.text) << other.name;
    }
}

TEST(installer_directory, records_stay_compact_and_a_manifest_beyond_the_limits_is_refused)
{
    scoped_options none("");
    test_folder folder;
    // A manifest of many versions, each with a path and a digest of its own: memory per record is what the
    // record itself takes (a path this short stays inside its string).
    constexpr size_t count = 8192;
    std::string text = header;
    char line[128];
    for (size_t i = 0; i < count; ++i) {
        // The signature is 32 lower-case hex digits, so it needs no heap copy. A name of its own
        // gives each record its own group, which is the dearest layout for whatever a group costs.
        std::snprintf(line, sizeof line, "FILE 2 %zu 0 0 0 0 1 1 %032zx f%zu\n", 100 + i, i * 7919, i);
        text += line;
    }
    installer_directory dir;
    ASSERT_EQ(read_text(folder, text, dir, 1), 0);
    ASSERT_EQ(dir.groups.size(), count);
    // 5 * 7919 is 39595, which is 9aab in hexadecimal.
    EXPECT_EQ(dir.groups[5][0].signature, "0000000000000000000000000000" "9aab");
    EXPECT_LE(dir.groups.memory_bytes() / count, 128u) << "bytes a record";

    struct limit_case {
        const char* name;
        ins_manifest_limits limits;
        const char* error_part;
    };
    const limit_case cases[] = {
        { "text", { .max_text_bytes = 100000, .max_memory_bytes = 1 << 30 },
            "bytes, more than the 100000 this installer reads" },
        { "memory", { .max_text_bytes = 1 << 30, .max_memory_bytes = 1 << 19 },
            "line 8195: the manifest needs more than the 524288 bytes of memory this installer gives it (8192 "
            "records so far)" },
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(read_text(folder, text, dir, 1, &error, c.limits), ins_read_bad_content);
        EXPECT_TRUE(dir.groups.empty());
        EXPECT_NE(error.find(folder / "directory.txt"), std::string::npos) << error;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
}

TEST(installer_directory, text_in_memory_reads_as_the_file_with_its_name_would)
{
    scoped_options none("");
    test_folder folder;
    // The same path goes to both readings, so that their error texts can be compared word for
    // word.
    const std::string path = folder / "directory.txt";
    struct memory_case {
        const char* name;
        std::string text;
        int32_t want;
    };
    // Covers success and three kinds of failure; text of no length counts as cannot open, just as
    // an empty file does.
    const memory_case cases[] = {
        { "records", header + "DIR Aircraft/\nFILE 0 100 0 0 0 0 1.5 1 0123456789abcdef0123456789abcdef a.acf\n"
                "FILE 0 90 0 0 0 0 2 2 GONE a.acf\nDIR \nFILE 0 100 0 0 0 0 1 1 s top.txt\n",
            ins_read_ok },
        { "a bad line", header + "FILE 0 1 0 0 0 0 1 1 s good.txt\nFILE 0 1 0 0 0 0 1 1 s ../out\n",
            ins_read_bad_content },
        { "another header", "I\n900 Version\nINSTALLER\n", ins_read_header_rejected },
        { "no text", "", ins_read_cannot_open },
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.name);
        installer_directory from_file, from_memory;
        std::string file_error, memory_error;
        EXPECT_EQ(read_text(folder, c.text, from_file, 1, &file_error), c.want);
        EXPECT_EQ(read_installer_directory_text(path, c.text.data(), c.text.size(), from_memory, 1, &memory_error),
            c.want);
        EXPECT_EQ(memory_error, file_error);
        EXPECT_EQ(from_memory.selected_build, from_file.selected_build);
        // Has to stop here on a mismatch, as the loops index both sides by the sizes of the file's
        // reading.
        ASSERT_EQ(from_memory.groups.size(), from_file.groups.size());
        for (size_t g = 0; g < from_file.groups.size(); ++g) {
            ASSERT_EQ(from_memory.groups[g].size(), from_file.groups[g].size());
            for (size_t r = 0; r < from_file.groups[g].size(); ++r) {
                EXPECT_EQ(from_memory.groups[g][r].path, from_file.groups[g][r].path);
                EXPECT_EQ(from_memory.groups[g][r].signature, from_file.groups[g][r].signature);
                EXPECT_EQ(from_memory.groups[g][r].build, from_file.groups[g][r].build);
                EXPECT_EQ(from_memory.groups[g][r].install_kb, from_file.groups[g][r].install_kb);
            }
        }
    }
}

namespace {

// Everything a reading leaves: the records and their groups, the builds, and the error text.
std::string reading_of(const installer_directory& dir, int32_t result, const std::string& error)
{
    std::string out = std::to_string(result) + " " + std::to_string(dir.latest_build) + " "
        + std::to_string(dir.groups.size()) + " " + error + "\n";
    for (size_t g = 0; g < dir.groups.size(); ++g) {
        // The group lines make boundaries visible: three versions split over two groups would
        // otherwise print the same as one group of three.
        out += "group " + std::to_string(g) + "\n";
        for (const ins_file_record& r : dir.groups[g])
            out += r.path + " " + std::to_string(r.build) + " " + std::to_string(r.disk) + " " + std::to_string(r.os)
                + std::to_string(r.packing) + " " + std::to_string(r.download_kb) + " " + std::to_string(r.install_kb)
                + " " + r.signature.str() + "\n";
    }
    return out;
}

} // namespace

TEST(installer_directory, a_manifest_read_in_pieces_reads_as_one_read_from_start_to_end)
{
    // Folders of a few files each with files in several builds (groups that a piece boundary can split), lines
    // before a piece's first DIR line, DISK lines, damaged numbers (notes), blank lines, lines ended by a lone
    // '\r', indented lines; then the same with a refusal late in the file, and with a memory limit passed late.
    // Every piece size and both sources read exactly as one reading would, notes in the log included.
    scoped_options none("");
    test_folder folder;
    std::string body;
    // Each peculiarity comes at its own interval, so they meet in varying combinations. Three
    // records running share a file name, and a DIR line can fall inside such a run: for i of 21
    // and 22 the path is file 7 in Folder 0, while 23 starts a new group in Folder 1.
    for (int i = 0; i < 1500; ++i) {
        if (i % 23 == 0)
            body += "DIR Folder " + std::to_string(i / 23) + "/\n";
        if (i % 97 == 5)
            body += "DISK " + std::to_string(i / 97) + "\n";
        if (i % 41 == 7)
            body += "\n  \n";
        const std::string name = "file " + std::to_string(i / 3) + ".dat";
        // The damaged form still reads as 12, but leaves a note in the log.
        const char* damaged = i % 211 == 17 ? "12abc" : "12";
        body += (i % 53 == 9 ? "  FILE " : "FILE ") + std::to_string(i % 5) + " " + std::to_string(100 + i % 7)
            + " 0 0 0 0 " + damaged + " " + std::to_string(i % 13) + ".5 " + md5_hex(std::to_string(i)) + " " + name
            + (i % 67 == 3 ? "\r" : "\n");
    }
    struct text_case {
        const char* name;
        std::string text;
        ins_manifest_limits limits;
    };
    std::string refused = body;
    // Goes in front of a FILE keyword about four fifths of the way through, so the lines around it
    // stay whole and most of the records come before the refusal.
    refused.insert(refused.find("FILE", refused.size() * 4 / 5), "FILE 0 1 0 0 0 0 1 1 x a/../b\n");
    const text_case cases[] = {
        { "whole", header + body, {} },
        { "only one folder line", header + "DIR Top/\n" + body.substr(body.find('\n') + 1), {} },
        { "refused late", header + refused, {} },
        { "memory limit passed late", header + body, { .max_memory_bytes = 150 << 10 } },
    };
    for (const text_case& c : cases) {
        // DISK lines count in mode 2 only; there the disc number has to carry over from one piece
        // to the next.
        for (int32_t mode : { 1, 2 }) {
            std::string want;
            std::string want_log;
            // The first size is larger than the text, so that reading runs in one piece and sets
            // what the others must match. A size of 1 is shorter than any line, so the reader
            // cannot cut exactly there without breaking a record.
            for (uint64_t piece : { uint64_t { 1 } << 40, uint64_t { 1 }, uint64_t { 300 }, uint64_t { 7000 } }) {
                SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode << ", pieces of " << piece);
                // A fresh log folder for each reading keeps earlier notes out of the search below.
                test_folder logs;
                debug_log_init(logs.path());
                ins_manifest_limits limits = c.limits;
                limits.piece_bytes = piece;
                installer_directory dir;
                std::string error;
                const int32_t result = read_text(folder, c.text, dir, mode, &error, limits);
                // The notes have to be in the file before it is read, and the log is shut down
                // before its folder goes.
                debug_log_flush_all();
                std::string log = logs.read("Corvida Installer Log.txt");
                debug_log_shutdown();
                // Takes the first note only, from these words to the end of its line; what stands
                // before them on the line is left out of the comparison.
                const size_t notes = log.find("did not read cleanly");
                log = notes == std::string::npos ? std::string() : log.substr(notes, log.find('\n', notes) - notes);
                const std::string got = reading_of(dir, result, error);
                // reading_of gives at least one line, so want is empty only in the first round.
                if (want.empty()) {
                    want = got;
                    want_log = log;
                    EXPECT_EQ(want_log.empty(), result != 0) << "the notes are logged for a manifest read whole";
                    continue;
                }
                EXPECT_EQ(got, want);
                EXPECT_EQ(log, want_log);
            }
        }
    }
}
