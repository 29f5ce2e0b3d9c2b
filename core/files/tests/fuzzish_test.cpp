// Table- and generator-driven abuse of the parsers that read outside input: the data-file cursor and header
// check, the preference reader, zip entry names and whole damaged archives. Every input must end in a clear
// result (a value, 0, an error) without a crash, a hang or a sanitizer report, and nothing may be written
// outside the output folder.

#include "core/files/file_header.h"
#include "core/files/file_ops.h"
#include "core/files/prefs_file.h"
#include "core/files/tests/kmap_walk.h"
#include "core/files/zip_archive.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/zip_test_support.h"

#include <gtest/gtest.h>
#include <random>

namespace {

// Interesting bytes: line ends, blanks, signs, digits, letters, NUL, high bytes, a byte-order mark's pieces.
std::string random_text(std::mt19937& engine, size_t length)
{
    static const char raw[] = "\0\r\n \t+-.0123456789AIVersion:=\\/\xEF\xBB\xBF\x80\xFF";
    static const std::string alphabet(raw, sizeof raw - 1);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += alphabet[pick(engine)];
    return text;
}

// Every cursor operation over the data, after the header check the seed picks.
void read_everything(const std::string& data, int seed)
{
    kmap_class file;
    file.from_memory(data.data(), data.size());
    const int32_t versions[] = { 10, 1100, 0 };
    std::string rest;
    (void)file.check_file(file_header_text, versions, (seed & 1) ? "SERVERS" : nullptr, &rest);
    file.set_cursor(file.begin());
    size_t offset = 0;
    ASSERT_TRUE(kmap_walk_all(file, seed, &offset)) << "out of the data or no progress at byte " << offset;
}

} // namespace

TEST(fuzzish, cursor_table)
{
    const std::string cases[] = {
        "", std::string(1, '\0'), std::string(5, '\0'), "\r", "\r\r\r\n\n", "I", "I\n", "\xEF\xBB\xBF",
        "\xEF\xBB\xBFI\n10", "I\n10 Version\nSERVERS", "I\n-2147483648 Version\n", "I\n2147483648 Version\n",
        "I\n" + std::string(5000, '9') + "\n", "+++++++++", "-+-+-+-+", "   \t \t ", "..........", "\\ \\ \\ \\",
        std::string(20000, '\n'), std::string("key value\0more\0\0", 16), // NULs inside lines
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        for (int seed = 0; seed < 7; ++seed)
            read_everything(cases[i], seed);
    }
}

TEST(fuzzish, cursor_generated)
{
    std::mt19937 engine(12345);
    std::uniform_int_distribution<size_t> length(0, 300);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        read_everything(random_text(engine, length(engine)), round);
        if (HasFatalFailure())
            return;
    }
}

TEST(fuzzish, preference_reader_generated)
{
    test_folder folder;
    std::mt19937 engine(777);
    std::uniform_int_distribution<size_t> length(0, 400);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        folder.write("fuzz.prf", "I\n10 Version\n" + random_text(engine, length(engine)));
        prefs_file in(folder / "fuzz.prf", prefs_file::mode_read);
        for (const auto& [key, value] : in.values()) {
            EXPECT_FALSE(key.empty());
            EXPECT_EQ(key.find_first_of(std::string(" \t\r\n\0", 5)), std::string::npos);
            EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
            int32_t number = 0;
            in.io_int(number, key);
        }
    }
}

TEST(fuzzish, damaged_archives)
{
    test_folder folder;
    ASSERT_TRUE(make_test_zip(folder / "good.zip",
        { { "dir/", "" }, { "dir/a.txt", std::string(3000, 'a') }, { "b.txt", "bbbb", false }, { "c.txt", "ccc" } }));
    std::vector<uint8_t> good;
    ASSERT_TRUE(FILE_read_whole_file(folder / "good.zip", good).ok());
    ASSERT_TRUE(FILE_create_dir(folder / "out/").ok());

    std::mt19937 engine(4242);
    std::uniform_int_distribution<size_t> where(0, good.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> count(1, 8);
    int unpacked = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes = good;
        for (int i = count(engine); i > 0; --i)
            bytes[where(engine)] = static_cast<uint8_t>(byte(engine));
        if (round % 5 == 0)
            bytes.resize(where(engine)); // cut short
        const err_code_t result = unzip_buffer_to_folder(bytes.data(), bytes.size(), folder / "out/", nullptr);
        unpacked += result.ok() ? 1 : 0;

        kmap_class file;
        file.from_memory(bytes.data(), bytes.size());
        if (auto archive = UTL_zip_archive::open(file)) {
            for (const zip_entry& entry : archive->entries()) {
                std::vector<uint8_t> data;
                (void)archive->read_file(entry.name, data);
            }
        }
    }
    // Whatever the damage, every file written is inside the output folder.
    for (const std::string& path : folder.tree())
        EXPECT_TRUE(path == "good.zip" || path.rfind("out/", 0) == 0) << path;
    EXPECT_TRUE(unzip_buffer_to_folder(good.data(), good.size(), folder / "out/", nullptr).ok());
    EXPECT_GT(unpacked, 0); // some damage hits only bytes nobody checks
}
