/*
 * Packs small file trees into build folders with standin_make_builds and checks the results:
 * manifests, archives, raw files, server lists and refusals. Three tests share two_builds, which
 * does the packing in its constructor and leaves the outcome in made, so a test asserts made
 * before it relies on result. Expected manifests are assembled from file_line and zip_size_kb; the
 * latter measures the archives just written, so the tests hold no compressed size that could
 * change with the zlib in use.
 */
#include "tools/standin_build.h"
#include "tools/standin_crypto.h"
#include "tools/tests/standin_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Two builds of one product: a.txt unchanged, Data/b.bin changed, Data/c.txt removed, Data/d.txt and
// Docs/readme.txt added; Data/ is zipped by folder, Docs/ stored raw, the rest zipped alone.
struct two_builds {
    temp_folder temp;
    standin_build_options options;
    standin_build_result result;
    // Stored because gtest's ASSERT macros cannot be used in a constructor; until a test has
    // asserted it, result.folders may be too short to index.
    err_code_t made;

    two_builds()
    {
        // b.bin keeps its length of 7 bytes between the builds, so only the content can show the
        // change, and both versions list the same 0.007 KB (7 / 1024 = 0.0068).
        write_tree(temp / "t100", { { "a.txt", "alpha" }, { "Data/b.bin", "bravo 1" }, { "Data/c.txt", "charlie" } });
        write_tree(temp / "t200",
            { { "a.txt", "alpha" }, { "Data/b.bin", "bravo 2" }, { "Data/d.txt", "delta" },
                { "Docs/readme.txt", "read me" } });
        options.root = temp / "root";
        options.builds = { { 100, temp / "t100" }, { 200, temp / "t200" } };
        options.rules = { { "Data/", standin_packing::zip_folder }, { "Docs/", standin_packing::raw } };
        made = standin_make_builds(options, &result);
    }
};

std::string manifest_of(const std::string& folder)
{
    std::string text;
    // EXPECT, since ASSERT needs a function returning void; after a failed read the caller's
    // comparison still runs on whatever text holds.
    err_code_t e = standin_read_zip_entry(folder + "/directory.txt.zip", "directory.txt", text);
    EXPECT_TRUE(e.ok()) << e.message;
    return text;
}

// The manifest line of a file: flags, build, the four tiles, sizes, signature, name.
std::string file_line(
    int flags, int build, const std::string& sizes, const std::string& signature, const std::string& name)
{
    // sizes is a ready pair in KB, packed size first, such as "0.007 0.007" for a raw file of 7
    // bytes. The tests pass flags 64 for a file zipped alone, 192 for one in a folder's archive
    // and 0 for raw and GONE records.
    return "FILE " + std::to_string(flags) + " " + std::to_string(build) + " 0 0 0 0 " + sizes + " " + signature + " "
        + name + "\n";
}

// A folder's archive is one file for several entries, so its size is divided evenly by share, the
// number of files in it: 300 bytes shared by 2 give 300 / 1024 / 2 = 0.14648, written "0.146".
std::string zip_size_kb(const std::string& path, int share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(fs::file_size(path)) / 1024.0 / share);
    return text;
}

} // namespace

// The archive measured need not be in the folder of the record's number: a.txt is listed under 200
// in the second manifest, yet with the size of build 100's archive, where this version first
// appeared.
TEST(standin_build, manifests_carry_each_files_history_up_to_their_build)
{
    two_builds b;
    ASSERT_TRUE(b.made.ok()) << b.made.message;
    ASSERT_EQ(b.result.folders.size(), 2u);
    const std::string f100 = b.result.folders[0], f200 = b.result.folders[1];

    // Build 100 knows nothing of build 200's files.
    EXPECT_EQ(manifest_of(f100),
        "I\n1100 Version\nINSTALLER\n"
            + file_line(64, 100, zip_size_kb(f100 + "/a.txt.zip", 1) + " 0.005", standin_md5_hex("alpha"), "a.txt")
            + "DIR Data/\n"
            + file_line(192, 100, zip_size_kb(f100 + "/Data.zip", 2) + " 0.007", standin_md5_hex("bravo 1"), "b.bin")
            + file_line(192, 100, zip_size_kb(f100 + "/Data.zip", 2) + " 0.007", standin_md5_hex("charlie"), "c.txt"));

    // Build 200: the unchanged file has one record, now numbered 200 (the last build that has it); a changed
    // file gets a second record, a removed one is "GONE", and a file new in 200 is "GONE" in 100 so that an
    // install of 100 does not fetch it.
    EXPECT_EQ(manifest_of(f200),
        "I\n1100 Version\nINSTALLER\n"
            + file_line(64, 200, zip_size_kb(f100 + "/a.txt.zip", 1) + " 0.005", standin_md5_hex("alpha"), "a.txt")
            + "DIR Data/\n"
            + file_line(192, 100, zip_size_kb(f100 + "/Data.zip", 2) + " 0.007", standin_md5_hex("bravo 1"), "b.bin")
            + file_line(192, 200, zip_size_kb(f200 + "/Data.zip", 2) + " 0.007", standin_md5_hex("bravo 2"), "b.bin")
            + file_line(192, 100, zip_size_kb(f100 + "/Data.zip", 2) + " 0.007", standin_md5_hex("charlie"), "c.txt")
            + file_line(0, 200, "0.000 0.000", "GONE", "c.txt") + file_line(0, 100, "0.000 0.000", "GONE", "d.txt")
            + file_line(192, 200, zip_size_kb(f200 + "/Data.zip", 2) + " 0.005", standin_md5_hex("delta"), "d.txt")
            + "DIR Docs/\n" + file_line(0, 100, "0.000 0.000", "GONE", "readme.txt")
            + file_line(0, 200, "0.007 0.007", standin_md5_hex("read me"), "readme.txt"));

    int32_t highest = 0;
    ASSERT_TRUE(standin_highest_build(f200 + "/directory.txt.zip", highest).ok());
    EXPECT_EQ(highest, 200);
}

TEST(standin_build, a_record_is_numbered_with_the_last_build_that_has_its_version)
{
    // kept.txt is the same in 100 and 200 and gone in 300; late.txt comes in 300. An install of 200 takes the
    // earliest record numbered 200 or more: the kept file, and no late file.
    temp_folder temp;
    write_tree(temp / "t100", { { "kept.txt", "kept" } });
    write_tree(temp / "t200", { { "kept.txt", "kept" } });
    write_tree(temp / "t300", { { "late.txt", "late" } });
    standin_build_options options;
    options.root = temp / "root";
    options.builds = { { 100, temp / "t100" }, { 200, temp / "t200" }, { 300, temp / "t300" } };
    standin_build_result result;
    ASSERT_TRUE(standin_make_builds(options, &result).ok());
    ASSERT_EQ(result.records.size(), 3u);
    std::vector<std::string> seen;
    // Each record becomes one string, so a single comparison checks content and order: by path,
    // then by build.
    for (const standin_manifest_record& r : result.records[2])
        seen.push_back(r.path + " " + std::to_string(r.build) + " " + (r.signature == "GONE" ? "GONE" : "file"));
    // late.txt is absent from both 100 and 200, and that takes a single GONE record, numbered 200
    // by the same last-build rule as a file.
    EXPECT_EQ(seen,
        (std::vector<std::string> {
            "kept.txt 200 file", "kept.txt 300 GONE", "late.txt 200 GONE", "late.txt 300 file" }));
}

TEST(standin_build, build_folders_hold_every_file_packed_as_its_rule_says)
{
    two_builds b;
    ASSERT_TRUE(b.made.ok()) << b.made.message;
    const std::string f200 = b.result.folders[1];
    struct entry_case {
        const char* archive;
        const char* entry;
        const char* content;
    };
    const entry_case cases[] = {
        { "a.txt.zip", "a.txt", "alpha" },
        { "Data.zip", "b.bin", "bravo 2" },
        { "Data.zip", "d.txt", "delta" },
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.entry);
        std::string data;
        err_code_t e = standin_read_zip_entry(f200 + "/" + c.archive, c.entry, data);
        ASSERT_TRUE(e.ok()) << e.message;
        EXPECT_EQ(data, c.content);
    }
    // Entries are named by the file's last component only; the removed file is not in the new archive.
    std::string data;
    EXPECT_TRUE(standin_read_zip_entry(f200 + "/Data.zip", "c.txt", data).failed());
    EXPECT_TRUE(standin_read_zip_entry(f200 + "/Data.zip", "Data/b.bin", data).failed());
    EXPECT_EQ(read_whole_file(f200 + "/Docs/readme.txt"), "read me");
    EXPECT_FALSE(fs::exists(f200 + "/Data/b.bin"));

    // The archives must be readable by the ordinary zip tools too, not only by minizip.
    for (const char* archive : { "a.txt.zip", "Data.zip", "directory.txt.zip" }) {
        // -t unpacks without writing files and compares checksums. The status is 0 only when unzip
        // ran and found nothing wrong, so a machine without unzip fails here too.
        std::string command = "unzip -tqq '" + f200 + "/" + archive + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << archive;
    }
}

TEST(standin_build, server_lists_name_each_build_and_point_at_the_standin)
{
    two_builds b;
    ASSERT_TRUE(b.made.ok()) << b.made.message;
    ASSERT_TRUE(standin_write_server_lists(b.options, b.result, 2).ok());
    // The list without a build number in its name describes the newest build. Its placeholders are
    // written out as they are; standin_expand_placeholders, checked below, is what fills them in.
    std::string latest = read_whole_file(b.options.root + "/server_list_12.txt");
    EXPECT_EQ(latest,
        "I\n1100 Version\nSERVERS\n"
        "FINAL build_200\n"
        "BETA http://@HTTP_HOST@/mirrors/m1/build_200\n"
        "FULL @CDN_URL@/build_200\n"
        "FINAL_VERSION 200\n"
        "BETA_VERSION 200\n"
        "MANIFEST build_200/directory.txt.zip\n"
        "SERVER @HTTP_HOST@\n/mirrors/m1/\nStand-in mirror 1\n"
        "SERVER @HTTP_HOST@\n/mirrors/m2/\nStand-in mirror 2\n"
        "ENDOFLIST\n");
    std::string older = read_whole_file(b.options.root + "/server_list_12_100.txt");
    EXPECT_NE(older.find("FINAL build_100\n"), std::string::npos);
    EXPECT_NE(older.find("FINAL_VERSION 100\n"), std::string::npos);

    // @HTTP_HOST@ occurs twice to show that the replacement does not stop at the first one.
    EXPECT_EQ(standin_expand_placeholders(
                  "SERVER @HTTP_HOST@\nFULL @CDN_URL@/x @HTTP_HOST@", "127.0.0.1:81", "https://127.0.0.1:82/cdn"),
        "SERVER 127.0.0.1:81\nFULL https://127.0.0.1:82/cdn/x 127.0.0.1:81");
}

TEST(standin_build, refuses_trees_it_cannot_describe)
{
    struct refusal_case {
        const char* name;
        std::map<std::string, std::string> tree;
        std::vector<standin_pack_rule> rules; // everything else raw
    };
    // Data/ packed as a folder takes the name Data.zip, which the second tree already uses. A line
    // break would cut a manifest record in two, since the manifest has one record per line.
    const refusal_case cases[] = {
        // "a.txt" zipped alone would overwrite the tree's own "a.txt.zip".
        { "archive name taken", { { "a.txt", "x" }, { "a.txt.zip", "y" } },
            { { "a.txt.zip", standin_packing::raw }, { "a.txt", standin_packing::zip_file } } },
        { "folder archive name taken", { { "Data/b", "x" }, { "Data.zip", "y" } },
            { { "Data/", standin_packing::zip_folder } } },
        { "manifest name taken", { { "directory.txt.zip", "x" } }, {} },
        // The manifest reader would drop the blank that starts the name.
        { "name begins with a blank", { { " lead.txt", "x" } }, {} },
        { "line break in a name", { { "two\nlines", "x" } }, {} },
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_folder temp;
        write_tree(temp / "tree", c.tree);
        standin_build_options options;
        options.root = temp / "root";
        options.builds = { { 1, temp / "tree" } };
        // Raw by default, so only a case's own rules pack its files: directory.txt.zip keeps its
        // name and meets the manifest's, where zipping it alone would add another .zip.
        options.default_packing = standin_packing::raw;
        options.rules = c.rules;
        EXPECT_TRUE(standin_make_builds(options, nullptr).failed());
    }

    temp_folder temp;
    write_tree(temp / "tree", { { "a", "x" } });
    standin_build_options options;
    options.root = temp / "root";
    // Both builds use the same existing tree, so the descending numbers are the only thing to
    // refuse.
    options.builds = { { 200, temp / "tree" }, { 100, temp / "tree" } };
    EXPECT_TRUE(standin_make_builds(options, nullptr).failed()) << "builds out of order";
    options.builds = { { 100, temp / "missing" } };
    EXPECT_TRUE(standin_make_builds(options, nullptr).failed()) << "missing tree";
}

TEST(standin_build, a_disk_number_and_files_at_the_top_come_before_any_folder)
{
    temp_folder temp;
    // z.txt sorts after both A/ paths, so a manifest in plain path order would put it last and
    // fail.
    write_tree(temp / "tree", { { "z.txt", "z" }, { "A/a.txt", "a" }, { "A/B/b.txt", "b" } });
    standin_build_options options;
    options.root = temp / "root";
    options.builds = { { 7, temp / "tree" } };
    options.default_packing = standin_packing::raw;
    options.disk = 1;
    standin_build_result result;
    ASSERT_TRUE(standin_make_builds(options, &result).ok());
    std::string text = manifest_of(result.folders[0]);
    // The blank before z.txt ends the field ahead of the name, and the line break after "DIR A/"
    // keeps it from matching "DIR A/B/".
    size_t disk = text.find("DISK 1\n"), top = text.find(" z.txt\n"), dir_a = text.find("DIR A/\n"),
           dir_ab = text.find("DIR A/B/\n");
    // npos is the largest size_t, so a missing text on the right of EXPECT_LT would pass; each
    // position is checked first.
    ASSERT_NE(disk, std::string::npos);
    ASSERT_NE(top, std::string::npos);
    ASSERT_NE(dir_a, std::string::npos);
    ASSERT_NE(dir_ab, std::string::npos);
    EXPECT_LT(disk, top);
    EXPECT_LT(top, dir_a);
    EXPECT_LT(dir_a, dir_ab);
}
