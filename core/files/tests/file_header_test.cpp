/*
 * Checks file headers from both sides: the bytes that ouf_open writes and the version that
 * check_file accepts when reading. The writing tests put each stream in its own block, because the
 * new file only takes its place when the stream closes, and read the file after the block. The
 * reader is fed from memory, so broken headers need no files. The last test joins the two sides
 * through io_file. Where alerts are captured, their running count shows which calls raised one.
 */
#include "core/files/file_header.h"
#include "tools/testing/test_folder.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(file_header, writer_bytes)
{
    test_folder folder;
    {
        k_std::ofstream out;
        ASSERT_TRUE(out.ouf_open(folder / "plain.txt", file_header_text, 12, file_header_no_free_text));
        out << 1.5f << "\n";
    }
    EXPECT_EQ(folder.read("plain.txt"), "I\n12 Version\n1.500000\n"); // fixed notation from the header on
    {
        k_std::ofstream out;
        // Free text follows "Version" directly, so it has to bring its own blank.
        ASSERT_TRUE(out.ouf_open(folder / "extra.txt", file_header_text, 7, " extra"));
    }
    EXPECT_EQ(folder.read("extra.txt"), "I\n7 Version extra\n");
    {
        k_std::ofstream out;
        // The extension is put into lower case on disk: "Upper.PRF" becomes "Upper.prf", while the
        // rest of the name keeps its capital.
        ASSERT_TRUE(out.ouf_open(folder / "Upper.PRF", file_header_binary, 12, file_header_no_free_text));
        out << "body";
    }
    EXPECT_FALSE(folder.exists("Upper.PRF"));
    // A binary header is the letter 'i' and the version in four bytes, lowest first; 12 gives 0C
    // 00 00 00. The explicit length 5 keeps the zero bytes in the string.
    EXPECT_EQ(folder.read("Upper.prf"), std::string("i\x0C\x00\x00\x00", 5) + "body");
}

TEST(file_header, writer_creates_one_missing_folder_and_keeps_old_files_on_failure)
{
    test_folder folder;
    alert_capture alerts;
    {
        k_std::ofstream out;
        EXPECT_TRUE(out.ouf_open(folder / "new/file.txt", file_header_text, 1, file_header_no_free_text));
    }
    EXPECT_EQ(folder.read("new/file.txt"), "I\n1 Version\n");
    EXPECT_TRUE(alerts.alerts().empty());

    {
        k_std::ofstream out;
        EXPECT_FALSE(out.ouf_open(folder / "two/levels/file.txt", file_header_text, 1, file_header_no_free_text));
        // Output to a stream that failed to open must be dropped without a further alert.
        out << "goes nowhere";
    }
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].type, 1u);
    EXPECT_EQ(alerts.alerts()[0].message, folder / "two/levels/file.txt");
    EXPECT_FALSE(folder.exists("two/levels"));

    folder.write("ro.txt", "old");
    folder.make_read_only("ro.txt");
    {
        k_std::ofstream out;
        // Replacing by rename would succeed on a read-only file, so the writer has to refuse it by
        // itself.
        EXPECT_FALSE(out.ouf_open(folder / "ro.txt", file_header_text, 1, file_header_no_free_text));
    }
    EXPECT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(folder.read("ro.txt"), "old");

    // Until the stream is closed the old file is what readers see; a discarded write leaves it.
    folder.write("data.txt", "previous");
    {
        k_std::ofstream out;
        ASSERT_TRUE(out.ouf_open(folder / "data.txt", file_header_text, 2, file_header_no_free_text));
        out << "half of the new";
        // Flushed text is still kept apart from the file that readers see.
        out.flush();
        EXPECT_EQ(folder.read("data.txt"), "previous");
        out.discard();
    }
    EXPECT_EQ(folder.read("data.txt"), "previous");
    // The full tree also shows that no temporary file and no "two" folder were left behind.
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "data.txt", "new/", "new/file.txt", "ro.txt" }));

    {
        k_std::ofstream out;
        EXPECT_FALSE(out.ouf_open(folder / "x.txt", 42, 1, file_header_no_free_text));
    }
    ASSERT_EQ(alerts.alerts().size(), 3u);
    EXPECT_EQ(alerts.alerts()[2].title, "Bad ouf_open type!");
    EXPECT_EQ(alerts.alerts()[2].type, 5u);
}

TEST(file_header, reader_accepts_and_rejects)
{
    struct header_case {
        const char* name;
        std::string data;
        int type;
        // Ends with 0, so a file whose version is 0 cannot match although the list holds that
        // number.
        std::vector<int32_t> versions;
        const char* keyword;
        // The version returned, or 0 when the header is refused.
        int32_t want;
        std::string want_rest;
        std::string want_body; // what follows the cursor on success
    };
    // Some literals are split before "A" and "body" because a hex escape takes all hex digits that
    // follow it, and 'A' and 'b' are such digits. Binary data with zero bytes is given a length;
    // "a" stores the version highest byte first, "i" lowest first.
    const header_case cases[] = {
        { "bom, A and CR LF",
            "\xEF\xBB\xBF"
            "A\r\n+12 Version whatever\r\nbody",
            file_header_text, { 12, 0 }, nullptr, 12, "Version whatever", "body" },
        { "plain writer output", "I\n10 Version\n\n  key value\n", file_header_text, { 10, 0 }, nullptr, 10, "Version",
            "key value\n" },
        { "version not listed", "I\n11 Version\n", file_header_text, { 10, 0 }, nullptr, 0, "", "" },
        { "version zero", "I\n0 Version\n", file_header_text, { 10, 0 }, nullptr, 0, "", "" },
        { "wrong letter", "X\n10 Version\n", file_header_text, { 10, 0 }, nullptr, 0, "", "" },
        { "empty", "", file_header_text, { 10, 0 }, nullptr, 0, "", "" },
        { "keyword alone", "I\n1100 Version\nSERVERS\nline", file_header_text, { 1100, 0 }, "SERVERS", 1100, "Version",
            "line" },
        { "keyword with extra", "I\n1100 Version\nSERVERS extra\nline", file_header_text, { 1100, 0 }, "SERVERS", 1100,
            "Version", "line" },
        { "keyword glued", "I\n1100 Version\nSERVERSX\n", file_header_text, { 1100, 0 }, "SERVERS", 0, "", "" },
        { "keyword case", "I\n1100 Version\nservers\n", file_header_text, { 1100, 0 }, "SERVERS", 0, "", "" },
        { "version out of range", "I\n99999999999 Version\n", file_header_text, { 10, 0 }, nullptr, 0, "", "" },
        { "binary big-endian",
            std::string("a\x00\x00\x00\x0C"
                        "body",
                9),
            file_header_binary, { 12, 0 }, nullptr, 12, "", "body" },
        { "binary little-endian", std::string("i\x0C\x00\x00\x00", 5), file_header_binary, { 12, 0 }, nullptr, 12, "",
            "" },
        { "binary wrong letter", std::string("x\x0C\x00\x00\x00", 5), file_header_binary, { 12, 0 }, nullptr, 0, "",
            "" },
    };
    alert_capture alerts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmap_class file;
        file.from_memory(c.data.data(), c.data.size());
        std::string rest = "untouched";
        const int32_t got = file.check_file(c.type, c.versions.data(), c.keyword, &rest);
        EXPECT_EQ(got, c.want);
        // After a refusal neither the rest text nor the cursor is checked, so nothing is promised
        // about them.
        if (got != 0) {
            if (c.type == file_header_text) {
                EXPECT_EQ(rest, c.want_rest);
            }
            EXPECT_EQ(std::string(file.cursor(), file.end()), c.want_body);
        }
    }
    EXPECT_TRUE(alerts.alerts().empty());

    const std::string big_endian("a\x00\x00\x00\x0C", 5);
    kmap_class file;
    file.from_memory(big_endian.data(), big_endian.size());
    const int32_t twelve[] = { 12, 0 };
    EXPECT_EQ(file.check_file(file_header_binary, twelve, nullptr, nullptr), 12);
    EXPECT_EQ(file.swap_flag(), 1);

    // A binary file too short for its version raises the read-past-the-end notice and is refused.
    const std::string short_binary("i\x0C\x00", 3);
    // Only two of the four version bytes are there; the same object is loaded again with new data.
    file.from_memory(short_binary.data(), short_binary.size());
    EXPECT_EQ(file.check_file(file_header_binary, twelve, nullptr, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Trying to scan beyond the end of the file!");
    EXPECT_EQ(alerts.alerts()[0].type, 1u);

    EXPECT_EQ(file.check_file(3, twelve, nullptr, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(alerts.alerts()[1].title, "Bad check_file type!");
}

TEST(file_header, writer_and_reader_agree_through_io_file)
{
    test_folder folder;
    const int32_t versions[] = { 3, 2, 0 };
    {
        io_file file;
        ASSERT_TRUE(file.open(1, folder / "round.dat", file_header_text, versions));
        file.out() << "payload\n";
        // The file must be closed before the second io_file opens it, as it only appears then.
        file.close();
    }
    io_file file;
    ASSERT_TRUE(file.open(0, folder / "round.dat", file_header_text, versions));
    std::string line;
    file.read_line(&line);
    EXPECT_EQ(line, "payload");

    // Modes 0 and 1 above read and write; 2 is refused, and close on a file that never opened must
    // do no harm.
    io_file nothing;
    EXPECT_FALSE(nothing.open(2, folder / "round.dat", file_header_text, versions));
    EXPECT_FALSE(nothing.is_open());
    nothing.close();
}
