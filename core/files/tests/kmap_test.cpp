/*
 * Checks the mapped file view and the parsing cursor that runs over it. Data comes either from
 * open() on a real file with an offset and length, or from from_memory() over a string that must
 * stay alive while it is read. The readers share one cursor, so each call starts where the last
 * one stopped, and many checks compare the unread rest as well as the value. Refused opens, failed
 * parses and misuse are told apart by their traces: a null result, a parse error, a log line or an
 * alert.
 */
#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>

namespace {
std::string viewed(const kmap_class& file)
{
    return file.is_open() ? std::string(file.begin(), file.end()) : std::string("<none>");
}

// Gives the bytes not yet consumed, which shows exactly where a reader left the cursor.
std::string rest(const kmap_class& file) { return std::string(file.cursor(), file.end()); }
}

TEST(kmap, file_ranges)
{
    test_folder folder;
    folder.write("ten.bin", "0123456789");
    // The letters repeat every 26 bytes, so a view that starts one byte off differs at once: byte
    // 4096 is 'o' and byte 4097 is 'p'.
    std::string big(10000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    folder.write("big.bin", big);
    folder.write("empty.bin", "");

    // The arguments are the offset and the length, and a length of 0 means up to the end of the
    // file. Offset 4 of ten bytes therefore shows "456789", while offset 2 with length 3 shows
    // "234".
    kmap_class file(folder / "ten.bin", 4, 0);
    EXPECT_EQ(viewed(file), "456789");
    // The same object is opened again and again without a close, so each open must drop the
    // earlier view, also when the new one is refused.
    file.open(folder / "ten.bin", 2, 3);
    EXPECT_EQ(viewed(file), "234");
    file.open(folder / "big.bin", 4097, 100); // a start that is not page aligned
    EXPECT_EQ(viewed(file), big.substr(4097, 100));
    file.open(folder / "big.bin", 9000, 0);
    EXPECT_EQ(viewed(file), big.substr(9000));

    // Ranges outside the file are refused up front; nothing is mapped that could fault later.
    file.open(folder / "ten.bin", 4, 7);
    EXPECT_EQ(viewed(file), "<none>");
    // An offset equal to the size leaves nothing to view and is refused, although length 0
    // otherwise means "the rest". The two ranges around it end at 4 + 7 = 11 of 10 bytes and 8192
    // + 4096 = 12288 of 10000.
    file.open(folder / "ten.bin", 10, 0);
    EXPECT_EQ(viewed(file), "<none>");
    file.open(folder / "big.bin", 8192, 4096);
    EXPECT_EQ(viewed(file), "<none>");
    file.open(folder / "empty.bin");
    EXPECT_EQ(viewed(file), "<none>");
    file.open(folder / "missing.bin");
    EXPECT_EQ(viewed(file), "<none>");
    file.open(folder.path()); // a folder is no data file
    EXPECT_EQ(viewed(file), "<none>");
    // The path is kept after a refusal, so a caller can still name the file that did not open.
    EXPECT_EQ(file.path(), folder.path());
}

TEST(kmap, refusals_say_why_in_the_log_and_on_the_standard_output)
{
    test_folder folder;
    folder.write("ten.bin", "0123456789");
    folder.write("empty.bin", "");
    test_folder log_folder;

    struct refusal_case {
        const char* name;
        std::string path;
        uint64_t offset, length;
        std::string log_has; // empty: the log stays empty
        bool memory_report;
        std::string printed;
    };
    // Three kinds of refusal with falling loudness. In the first, the message gives offset 0 and
    // length 11 for a request of 4 and 7: the length is counted from byte 0 to the end of the
    // range, 4 + 7.
    const refusal_case cases[] = {
        { "a range past the end is a mapping failure", folder / "ten.bin", 4, 7,
            "E/KMAP: Failed to map file " + (folder / "ten.bin") + ", offset: 0, length: 11. Error: ", true,
            "Failed to map file " + (folder / "ten.bin") + "\n" },
        { "an empty file is only a warning", folder / "empty.bin", 0, 0,
            "Warning: Cannot map '" + (folder / "empty.bin") + "': requested range 0 +0 is outside the file\n", false,
            "" },
        { "a missing file is quiet", folder / "missing.bin", 0, 0, "", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is started for each case and must begin empty, or the quiet last case would find
        // the lines of the earlier ones. It is shut down before it is read back.
        debug_log_init(log_folder.path());
        testing::internal::CaptureStdout();
        kmap_class file;
        EXPECT_EQ(file.open(c.path, c.offset, c.length), nullptr);
        const std::string printed = testing::internal::GetCapturedStdout();
        debug_log_shutdown();
        const std::string log = log_folder.read("Corvida Installer Log.txt");

        EXPECT_EQ(printed, c.printed);
        // An empty expectation needs its own branch, because find("") succeeds at position 0 in
        // any log and would prove nothing.
        if (c.log_has.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
        // The machine's and the process's memory figures follow a failed mapping, and only that.
        const size_t report = log.find("E/MEM: Memory status information:");
        EXPECT_EQ(report != std::string::npos, c.memory_report) << log;
        if (c.memory_report) {
            // The memory report must come after the mapping error it explains, so positions are
            // compared and not just presence.
            EXPECT_GT(report, log.find("E/KMAP: "));
            EXPECT_NE(log.find("E/MEM: Physical memory usage: ", report), std::string::npos) << log;
            EXPECT_NE(log.find("E/MEM: Process information:", report), std::string::npos) << log;
        }
    }
}

TEST(kmap, relative_paths_with_windows_separators_are_programming_errors)
{
    alert_capture alerts;
    kmap_class file;
    EXPECT_EQ(file.open("a\\b"), nullptr);
    // ASSERT stops the test here if no alert was raised, since the next lines index the first one.
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].type, 5u);
    EXPECT_EQ(alerts.alerts()[0].detail, "a\\b");
    EXPECT_EQ(file.open("/a\\b"), nullptr); // absolute: taken as it is, and simply missing
    EXPECT_EQ(file.open("C:\\a\\b"), nullptr);
    // The count is still one, so the two absolute paths failed without raising an alert.
    EXPECT_EQ(alerts.alerts().size(), 1u);
}

TEST(kmap, match_token)
{
    struct token_case {
        const char* name;
        std::string data;
        const char* keyword;
        bool line_end_ok;
        char extra;
        bool want;
        std::string want_rest;
    };
    // A match skips leading blanks and stops right after the keyword, leaving the delimiter
    // unread: "KEY=value" leaves "=value". A failed match leaves the data unread, so a caller can
    // try another keyword. The end of the data counts as a delimiter, and a line end counts only
    // when allowed.
    const token_case cases[] = {
        { "line end allowed", "   INSTALLER\r\n", "INSTALLER", true, 0, true, "\r\n" },
        { "longer word", "INSTALLERS", "INSTALLER", true, 0, false, "INSTALLERS" },
        { "blank after", "\tFILE 1 2", "FILE", false, 0, true, " 1 2" },
        { "line end not allowed", "FILE\n", "FILE", false, 0, false, "FILE\n" },
        { "end of data", "DIR", "DIR", true, 0, true, "" },
        { "extra delimiter", "KEY=value", "KEY", false, '=', true, "=value" },
        { "case counts", "file x", "FILE", true, 0, false, "file x" },
        { "data shorter than keyword", "INST", "INSTALLER", true, 0, false, "INST" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmap_class file;
        file.from_memory(c.data.data(), c.data.size());
        EXPECT_EQ(file.match_token(c.keyword, c.line_end_ok, c.extra), c.want);
        EXPECT_EQ(rest(file), c.want_rest);
    }
}

TEST(kmap, numbers)
{
    struct int_case {
        const char* name;
        std::string data;
        int32_t want;
        bool want_error;
        std::string want_rest;
    };
    // After an error the cursor moves past the whole bad word, so "abc def" leaves " def" and the
    // next read makes progress. Digits followed by letters are no error; reading stops at the
    // first letter. A line end or the end of the data gives 0 without an error and is not crossed.
    // The limits are uneven: -2147483648 fits, 2147483648 does not.
    const int_case cases[] = {
        { "plain", "42 x", 42, false, " x" },
        { "plus signs and blanks", " \t++7\n", 7, false, "\n" },
        { "negative", "-13", -13, false, "" },
        { "digits then letters", "12abc", 12, false, "abc" },
        { "largest", "2147483647", INT32_MAX, false, "" },
        { "smallest", "-2147483648", INT32_MIN, false, "" },
        { "minus then plus", "-+5 z", -5, false, " z" },
        { "one too many", "2147483648 next", 0, true, " next" },
        { "far too many", "-99999999999999999999999\n", 0, true, "\n" },
        { "not a number", "abc def", 0, true, " def" },
        { "lone minus", "- 3", 0, true, " 3" },
        { "at a line end", "\n5", 0, false, "\n5" },
        { "at the end", "   ", 0, false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmap_class file;
        file.from_memory(c.data.data(), c.data.size());
        EXPECT_EQ(file.get_int(), c.want);
        EXPECT_EQ(file.has_parse_error(), c.want_error);
        EXPECT_EQ(rest(file), c.want_rest);
    }

    struct decimal_case {
        std::string data;
        float want;
        bool want_error;
    };
    // The valid values have exact binary forms, so EXPECT_EQ on floats is sound here. Exponents
    // are not accepted, and sixty nines, about 1e60, exceed the largest float of about 3.4e38.
    const decimal_case decimals[] = {
        { "12.5", 12.5f, false }, { " -0.25 x", -0.25f, false }, { "+3", 3.0f, false }, { "1e5", 0.0f, true },
        { std::string(60, '9'), 0.0f, true }, // beyond the float range
    };
    for (const auto& c : decimals) {
        SCOPED_TRACE(c.data);
        kmap_class file;
        file.from_memory(c.data.data(), c.data.size());
        EXPECT_EQ(file.get_decimal(), c.want);
        EXPECT_EQ(file.has_parse_error(), c.want_error);
    }

    // The first read takes "1", and the second fails on the number that starts at byte 2. The
    // message must name that start, not the place where reading stopped.
    const std::string data = "1 99999999999";
    kmap_class file;
    file.from_memory(data.data(), data.size());
    file.get_int();
    file.get_int();
    EXPECT_NE(file.parse_error().find("number out of range at byte 2"), std::string::npos) << file.parse_error();
}

TEST(kmap, lines_words_and_blanks)
{
    const std::string data = "  first line  \r\n"
                             "second\n"
                             "\n"
                             "   word1 word2\tword3\n"
                             "key:value rest\n"
                             "a\\ b\n"
                             "last";
    kmap_class file;
    file.from_memory(data.data(), data.size());
    std::string text;
    file.read_line(&text);
    // Leading blanks are skipped and trailing ones kept, and the "\r\n" pair is consumed as one
    // line end.
    EXPECT_EQ(text, "first line  ");
    file.get_rest_of_line(&text); // and the empty line after it
    EXPECT_EQ(text, "second");
    file.get_word(&text);
    EXPECT_EQ(text, "word1");
    EXPECT_TRUE(file.is_blank());
    file.get_word(&text);
    EXPECT_EQ(text, "word2");
    file.get_word(&text);
    EXPECT_EQ(text, "word3");
    // Reading a word stops before the line end, so read_line(nullptr) is needed to step to the
    // next line. A null target reads and discards.
    EXPECT_TRUE(file.at_eol());
    file.read_line(nullptr);
    // True means the delimiter was found, and it is consumed with the text, since the next read
    // starts at "value". That one meets a blank before any ':' and returns false, but still hands
    // over what it read.
    EXPECT_TRUE(file.get_until(&text, ':'));
    EXPECT_EQ(text, "key");
    EXPECT_FALSE(file.get_until(&text, ':'));
    EXPECT_EQ(text, "value");
    file.get_rest_of_line(nullptr);
    // Takes "a\" and leaves the cursor on the blank after the backslash, which the two checks
    // below judge with and without escaping.
    file.get_word(nullptr);
    EXPECT_TRUE(file.is_blank(false));
    EXPECT_FALSE(file.is_blank(true)); // escaped by the backslash before it
    file.read_line(nullptr);
    // Three bytes hold "la" and the terminating NUL. The rest of "last" is consumed and dropped,
    // so nothing remains to read.
    char buffer[3];
    file.read_line_buf(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "la");
    EXPECT_FALSE(file.has_more());
}

TEST(kmap, line_readers_always_move_on)
{
    // A NUL ends a line; a reader looping on has_more() must still reach the end.
    const std::string data("a\0b\0\0c\r\rd", 10);
    for (int reader = 0; reader < 2; ++reader) {
        kmap_class file;
        file.from_memory(data.data(), data.size());
        std::vector<std::string> lines;
        // The cap turns a reader that does not advance into a failed check instead of a hang.
        int guard = 0;
        while (file.has_more() && guard++ < 100) {
            std::string line;
            if (reader == 0) {
                file.read_line(&line);
            } else {
                char buffer[8];
                file.read_line_buf(buffer, sizeof buffer);
                line = buffer;
            }
            lines.push_back(line);
        }
        EXPECT_LT(guard, 100);
        EXPECT_EQ(lines, (std::vector<std::string> { "a", "b", "", "c", "", "d" }));
    }
}

TEST(kmap, require_and_read_bytes)
{
    alert_capture alerts;
    const std::string data = "abcd";
    kmap_class file;
    file.from_memory(data.data(), data.size());
    char out[4];
    EXPECT_TRUE(file.read_bytes(out, 3));
    // require_bytes() only asks: the fourth byte is still unread afterwards.
    EXPECT_TRUE(file.require_bytes(1));
    // One byte is left and two are wanted. The read is refused as a whole, raises the single alert
    // and leaves "d" in place.
    EXPECT_FALSE(file.read_bytes(out, 2));
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Trying to scan beyond the end of the file!");
    EXPECT_EQ(rest(file), "d");
    // An object that was never opened must act like data at its end: no bytes, at a line end, and
    // 0 for a number.
    kmap_class empty;
    EXPECT_FALSE(empty.require_bytes(1));
    EXPECT_FALSE(empty.has_more());
    EXPECT_TRUE(empty.at_eol());
    EXPECT_EQ(empty.get_int(), 0);
}
