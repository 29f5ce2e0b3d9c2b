#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/zip_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {
using tree_list = std::vector<std::string>;

uint32_t code_of(const err_code_t& e) { return static_cast<uint32_t>(e.code); }

bool have_zip_tool() { return std::system("command -v zip >/dev/null 2>&1") == 0; }
}

TEST(zip_archive, an_archive_of_the_zip_tool_unpacks_from_file_and_memory)
{
    if (!have_zip_tool())
        GTEST_SKIP() << "the zip command is not installed";
    test_folder folder;
    folder.write("src/a/b/c.txt", "deep");
    folder.write("src/a/d.txt", std::string(100000, 'z')); // deflated
    folder.write("src/top.txt", "top");
    folder.write("outside.txt", "outside");
    fs::create_symlink(folder / "outside.txt", folder / "src/link");
    const std::string command = "cd '" + folder.path() + "src' && zip -q -r -y ../tool.zip a top.txt link";
    ASSERT_EQ(std::system(command.c_str()), 0);

    fs::create_directories(folder / "out1");
    fs::create_directories(folder / "out2");
    std::string first;
    ASSERT_TRUE(unzip_file_to_folder(folder / "tool.zip", folder / "out1", &first).ok());
    EXPECT_EQ(first, "a/");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(FILE_read_whole_file(folder / "tool.zip", bytes).ok());
    ASSERT_TRUE(unzip_buffer_to_folder(bytes.data(), bytes.size(), folder / "out2/", nullptr).ok());
    for (const char* out : { "out1/", "out2/" }) {
        SCOPED_TRACE(out);
        EXPECT_EQ(folder.read(std::string(out) + "a/b/c.txt"), "deep");
        EXPECT_EQ(folder.read(std::string(out) + "a/d.txt"), std::string(100000, 'z'));
        EXPECT_EQ(folder.read(std::string(out) + "top.txt"), "top");
        EXPECT_FALSE(folder.exists(std::string(out) + "link")); // link entries are skipped
    }
}

TEST(zip_archive, in_memory_archive)
{
    test_folder folder;
    ASSERT_TRUE(make_test_zip(folder / "mem.zip",
        { { "a/b/c.txt", "c" }, { "a/d.txt", "d" }, { "Z.txt", std::string(5000, 'q') }, { "empty", "" } }));
    std::unique_ptr<UTL_zip_archive> archive;
    {
        kmap_class file(folder / "mem.zip");
        archive = UTL_zip_archive::open(file);
    } // the archive keeps its own copy of the bytes
    ASSERT_NE(archive, nullptr);
    std::vector<std::string> names;
    for (const zip_entry& entry : archive->entries())
        names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string> { "Z.txt", "a/b/c.txt", "a/d.txt", "empty" }));
    EXPECT_EQ(archive->folders(), (std::vector<std::string> { "a/", "a/", "a/b/" }));

    uint8_t* buffer = nullptr;
    ASSERT_EQ(archive->read_file("Z.txt", &buffer), 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5000), std::string(5000, 'q'));
    std::free(buffer);
    buffer = nullptr;
    EXPECT_EQ(archive->read_file("z.txt", &buffer), 0u); // case counts
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(archive->read_file("a/d.txt", nullptr), 0u);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(archive->read_file("a/b/c.txt", bytes).ok());
    EXPECT_EQ(bytes_to_string(bytes), "c");
    EXPECT_TRUE(archive->read_file("empty", bytes).ok());
    EXPECT_TRUE(bytes.empty());

    kmap_class closed;
    err_code_t error;
    EXPECT_EQ(UTL_zip_archive::open(closed, &error), nullptr);
    EXPECT_EQ(code_of(error), 0x70004E21u);
    const std::string not_zip = "this is not a zip archive at all";
    closed.from_memory(not_zip.data(), not_zip.size());
    EXPECT_EQ(UTL_zip_archive::open(closed, &error), nullptr);
    EXPECT_TRUE(error.failed());
}

TEST(zip_archive, unpack_rules)
{
    test_folder folder;
    ASSERT_TRUE(make_test_zip(
        folder / "mac.zip", { { "__MACOSX/", "" }, { "__MACOSX/._x", "junk" }, { "dir/", "" }, { "dir/x.txt", "x" } }));
    for (const char* out : { "out", "out2", "out3" })
        fs::create_directories(folder / out);
    std::string first;
    ASSERT_TRUE(unzip_file_to_folder(folder / "mac.zip", folder / "out", &first).ok());
    EXPECT_EQ(first, "__MACOSX/");
    EXPECT_EQ(folder.read("out/dir/x.txt"), "x");
    EXPECT_FALSE(folder.exists("out/__MACOSX"));

    // Unpacking again replaces the file; a read-only one is refused and kept.
    folder.write("out/dir/x.txt", "changed");
    ASSERT_TRUE(unzip_file_to_folder(folder / "mac.zip", folder / "out/", nullptr).ok());
    EXPECT_EQ(folder.read("out/dir/x.txt"), "x");
    folder.write("out/dir/x.txt", "read-only");
    folder.make_read_only("out/dir/x.txt");
    EXPECT_EQ(code_of(unzip_file_to_folder(folder / "mac.zip", folder / "out/", nullptr)), 0x4000000Du);
    EXPECT_EQ(folder.read("out/dir/x.txt"), "read-only");

    // Only the folders the archive lists are made: a file whose folder is missing fails.
    ASSERT_TRUE(make_test_zip(folder / "nodirs.zip", { { "missing/x.txt", "x" } }));
    EXPECT_TRUE(unzip_file_to_folder(folder / "nodirs.zip", folder / "out2/", nullptr).failed());

    EXPECT_EQ(code_of(unzip_buffer_to_folder(nullptr, 0, folder / "out3/", nullptr)), 0x70004E21u);
    EXPECT_EQ(code_of(unzip_file_to_folder(folder / "missing.zip", folder / "out3/", nullptr)), 0x70004E21u);
}

TEST(zip_archive, entries_never_leave_the_output_folder)
{
    const char* bad_names[]
        = { "../evil.txt", "a/../../evil.txt", "/abs/evil.txt", "C:evil.txt", "a\\..\\evil.txt", "..", "dir/../", "" };
    for (const char* name : bad_names) {
        SCOPED_TRACE(name);
        test_folder folder;
        fs::create_directories(folder / "deep/out/a");
        ASSERT_TRUE(make_test_zip(folder / "bad.zip", { { "ok.txt", "fine" }, { name, "evil" } }));
        const err_code_t result = unzip_file_to_folder(folder / "bad.zip", folder / "deep/out/", nullptr);
        EXPECT_EQ(result.domain(), 5u);
        EXPECT_NE(result.message.find("unsafe entry name"), std::string::npos) << result.message;
        EXPECT_EQ(folder.tree(), (tree_list { "bad.zip", "deep/", "deep/out/", "deep/out/a/", "deep/out/ok.txt" }));
    }
}

TEST(zip_archive, links_in_the_output_folder_are_not_followed)
{
    test_folder folder;
    folder.write("elsewhere/victim.txt", "untouched");
    fs::create_directories(folder / "out");
    fs::create_directory_symlink(folder / "elsewhere", folder / "out/through");
    fs::create_symlink(folder / "elsewhere/victim.txt", folder / "out/file_link.txt");

    ASSERT_TRUE(make_test_zip(folder / "via_dir.zip", { { "through/victim.txt", "overwritten" } }));
    const err_code_t refused = unzip_file_to_folder(folder / "via_dir.zip", folder / "out/", nullptr);
    EXPECT_EQ(refused.domain(), 5u);
    EXPECT_EQ(folder.read("elsewhere/victim.txt"), "untouched");

    // A link where a file is to go is replaced by the file, not written through.
    ASSERT_TRUE(make_test_zip(folder / "via_file.zip", { { "file_link.txt", "new file" } }));
    ASSERT_TRUE(unzip_file_to_folder(folder / "via_file.zip", folder / "out/", nullptr).ok());
    EXPECT_FALSE(fs::is_symlink(folder / "out/file_link.txt"));
    EXPECT_EQ(folder.read("out/file_link.txt"), "new file");
    EXPECT_EQ(folder.read("elsewhere/victim.txt"), "untouched");

    // A symbolic-link entry is skipped.
    ASSERT_TRUE(make_test_zip(
        folder / "link_entry.zip", { { "made_link", folder / "elsewhere/victim.txt", false, {}, {}, 0xA1FF0000u } }));
    ASSERT_TRUE(unzip_file_to_folder(folder / "link_entry.zip", folder / "out/", nullptr).ok());
    EXPECT_FALSE(folder.exists("out/made_link"));
}

TEST(zip_archive, damaged_entries_are_errors_and_leave_no_file)
{
    const std::string data = "the contents of the entry";
    struct damage_case {
        const char* name;
        zip_test_entry entry;
        uint32_t want_code;
    };
    const damage_case cases[] = {
        { "wrong checksum", { "x.txt", data, false, {}, test_crc32(data) ^ 1u }, 0x5FFFFF97u }, // UNZ_CRCERROR -105
        { "announced longer than it is", { "x.txt", data, false, data.size() + 10, {} }, 0x70004E22u },
        // Nothing is allocated for what an entry announces; the data simply ends early.
        { "announced as 4 GiB", { "x.txt", data, false, 0xFFFFFFFFu, {} }, 0x70004E22u },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_folder folder;
        fs::create_directories(folder / "out");
        ASSERT_TRUE(make_test_zip(folder / "damaged.zip", { c.entry }));
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(FILE_read_whole_file(folder / "damaged.zip", bytes).ok());
        EXPECT_EQ(code_of(unzip_buffer_to_folder(bytes.data(), bytes.size(), folder / "out/", nullptr)), c.want_code);
        EXPECT_EQ(folder.tree(), (tree_list { "damaged.zip", "out/" }));

        kmap_class file(folder / "damaged.zip");
        auto archive = UTL_zip_archive::open(file);
        ASSERT_NE(archive, nullptr);
        uint8_t* buffer = nullptr;
        EXPECT_EQ(archive->read_file("x.txt", &buffer), 0u);
        EXPECT_EQ(buffer, nullptr);
    }
}

TEST(zip_archive, dos_date_and_time)
{
    struct tm t { };
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 13;
    t.tm_min = 45;
    t.tm_sec = 59;
    EXPECT_EQ(tm_to_dos_datetime(t), 0x585D6DBDu);
    t.tm_sec = 60;
    EXPECT_EQ(tm_to_dos_datetime(t), 0u);
    t.tm_sec = 0;
    t.tm_year = 79; // 1979 counts as 2079
    EXPECT_EQ(tm_to_dos_datetime(t) >> 25, 99u);
    t.tm_year = 208;
    EXPECT_EQ(tm_to_dos_datetime(t), 0u);
}

TEST(zip_archive, entry_names)
{
    for (const char* good : { "a.txt", "a/b/c.txt", "dir/", "a..b/c", "...", "a/.hidden", "./x" })
        EXPECT_TRUE(zip_check_entry_name(good).ok()) << good;
    const std::string with_nul("a\0b", 3);
    for (const std::string& bad : { std::string(".."), std::string("../x"), std::string("a/.."), std::string("a/../b"),
             std::string("/x"), std::string("C:x"), std::string("c:/x"), std::string("a\\b"), with_nul, std::string() })
        EXPECT_TRUE(zip_check_entry_name(bad).failed()) << bad;
}
