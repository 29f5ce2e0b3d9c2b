/*
 * Checks the text helpers, one group to a test: formatting, case-blind search, splitting,
 * replacing, escaping, file names, case conversion and the mapping of UTF-8 through UTF-16 units.
 * Larger groups run a table of inputs and wanted results in a loop, where a trace or message names
 * the row that failed. The tests share no data, but the case language outlives a call, so the test
 * that changes it sets it before use and again at its end.
 */
#include "core/types/encoding.h"
#include "core/types/str_utils.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(str_utils, string_printf_formats_texts_of_any_length)
{
    EXPECT_EQ(string_printf("%s-%03d", "ab", 7), "ab-007");
    EXPECT_EQ(string_printf("%s", ""), "");
    // Longer than any internal first-try buffer.
    const std::string long_text(5000, 'x');
    EXPECT_EQ(string_printf("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST(str_utils, find_nocase)
{
    const char* path = "c:/WINDOWS/system";
    // The result points into the searched text, not at a copy: "c:/" is three characters long, so
    // the match begins at path + 3.
    EXPECT_EQ(str_find_nocase(path, "Windows"), path + 3);
    EXPECT_EQ(str_find_nocase(path, "system"), path + 11);
    // An empty pattern matches at the very start, while a null on either side gives null instead
    // of being read.
    EXPECT_EQ(str_find_nocase(path, ""), path);
    EXPECT_EQ(str_find_nocase(nullptr, "a"), nullptr);
    EXPECT_EQ(str_find_nocase(path, nullptr), nullptr);
    // The text runs out before the pattern does; that is no match, and the search must stop at the
    // terminator.
    EXPECT_EQ(str_find_nocase("abc", "abcd"), nullptr);
    EXPECT_EQ(str_find_nocase("abc", "abd"), nullptr);

    EXPECT_TRUE(str_contains_nocase("Install Later", "later"));
    EXPECT_FALSE(str_contains_nocase("Install", "installer"));
    EXPECT_TRUE(str_contains_nocase_cstr("Install Later", "LATER"));
    EXPECT_FALSE(str_contains_nocase_cstr("Install Later", nullptr));
}

// Folding by the 0x20 bit alone would not pass: '@' is 0x40 and '`' is 0x60, the same distance as
// between 'A' and 'a', yet they must stay different.
TEST(str_utils, equal_nocase_is_ascii_only)
{
    EXPECT_TRUE(str_equal_nocase("abc", "ABC"));
    EXPECT_FALSE(str_equal_nocase("abc", "abcd"));
    EXPECT_TRUE(str_equal_nocase("", ""));
    // é and É differ only beyond ASCII: not equal here.
    EXPECT_FALSE(str_equal_nocase("caf\xC3\xA9", "CAF\xC3\x89"));
    // '@' and '`' sit next to the letters; they must not fold onto them.
    EXPECT_FALSE(str_equal_nocase("@", "`"));
}

TEST(str_utils, format_number)
{
    struct number_case {
        int32_t value, precision, kind;
        bool zero_flag;
        const char* want;
    };
    // As the rows show, kind 1 pads with zeros up to the precision, kind 2 pads with blanks, kind
    // 3 adds a plus sign and kind 4 puts a comma at the thousands. The sign is not counted in the
    // precision, so -5 at precision 3 gives "-005". A precision of 0 or -4 still prints the digit,
    // and kind 4 leaves -1234 without a comma. With the zero flag, the value 0 gives "00" at
    // precision 1 and "000" at precision 3.
    const number_case cases[] = {
        { 5, 3, 1, false, "005" },
        { 5, 3, 3, false, "+005" },
        { 5, 3, 2, false, "  5" },
        { 5, 0, 1, false, "5" },
        { 5, -4, 3, false, "+5" },
        { -5, 3, 1, false, "-005" },
        { 1234, 1, 4, false, "1,234" },
        { 999, 1, 4, false, "999" },
        { -1234, 1, 4, false, "-1234" },
        { 1234, 1, 0, false, "1234" },
        { 0, 1, 0, true, "00" },
        { 0, 3, 1, true, "000" },
        { 7, 1, 99, false, "7" },
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " p" << c.precision << " k" << c.kind);
        EXPECT_EQ(format_number(c.value, c.precision, c.kind, c.zero_flag), c.want);
    }
}

TEST(str_utils, numeric_text_tests)
{
    EXPECT_FALSE(str_is_int(""));
    EXPECT_TRUE(str_is_int("12"));
    EXPECT_TRUE(str_is_int("-12"));
    EXPECT_FALSE(str_is_int("1.5"));
    EXPECT_FALSE(str_is_int("1a"));

    // The accepted texts are not all numbers: ".", "-" and "+-1" pass, while an exponent or a
    // second dot fails. A caller must not take true as a promise that the text converts.
    EXPECT_FALSE(str_is_float(""));
    EXPECT_TRUE(str_is_float("1.5"));
    EXPECT_FALSE(str_is_float("1.5.2"));
    EXPECT_TRUE(str_is_float("."));
    EXPECT_TRUE(str_is_float("-"));
    EXPECT_TRUE(str_is_float("+-1"));
    EXPECT_FALSE(str_is_float("1e5"));
}

TEST(str_utils, split_drops_empty_pieces)
{
    struct split_case {
        const char* text;
        const char* delimiter;
        std::vector<std::string> want;
    };
    // The delimiter is matched as a whole, from the left: in ":::a" the first two colons are the
    // delimiter and the third stays with the piece, giving ":a". A single colon in "a:b" splits
    // nothing.
    const split_case cases[] = {
        { "a::b::::c::", "::", { "a", "b", "c" } },
        { "::a", "::", { "a" } },
        { "", "::", {} },
        { "::::", "::", {} },
        { "a:b", "::", { "a:b" } },
        { ":::a", "::", { ":a" } },
        // An empty delimiter must end, not spin.
        { "abc", "", { "abc" } },
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.text);
        const str_view_list views = str_split_to_views(c.text, c.delimiter);
        const str_string_list strings = str_split_to_strings(c.text, c.delimiter);
        // The views are copied into strings so that both variants are compared with the same
        // wanted list.
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.want);
        EXPECT_EQ(std::vector<std::string>(strings.begin(), strings.end()), c.want);
    }
    // The views point into the text itself.
    const std::string text = "x/y";
    // The text is a named variable because the views own nothing: split from a temporary string,
    // they would dangle after this statement.
    const str_view_list views = str_split_to_views(text, "/");
    ASSERT_EQ(views.size(), 2u);
    // "y" sits at offset 2, behind "x" and the slash.
    EXPECT_EQ(views[1].data(), text.data() + 2);
    // More pieces than fit in place.
    EXPECT_EQ(str_split_to_strings("1,2,3,4,5,6,7,8,9,10", ",").size(), 10u);
}

TEST(str_utils, tokenize_and_split_lines)
{
    using list = std::vector<std::string>;
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as a
    // further macro argument.
    EXPECT_EQ(str_tokenize(",,a,b,,", ","), (list { "a", "b" }));
    // Here the second argument is a set of characters, and either a blank or a tab ends a token;
    // str_split_to_views() takes its delimiter as one text.
    EXPECT_EQ(str_tokenize("a b\tc", " \t"), (list { "a", "b", "c" }));
    EXPECT_EQ(str_tokenize(",,,", ","), list {});
    EXPECT_EQ(str_tokenize("", ","), list {});
    EXPECT_EQ(str_tokenize("whole text", ""), list { "whole text" });
    EXPECT_EQ(str_split_lines("one\n\ntwo"), (list { "one", "two" }));
    // Only "\n" ends a line. The "\r" stays with its piece, so a blank line with Windows line ends
    // comes out as "\r" and is not dropped as empty.
    EXPECT_EQ(str_split_lines("one\r\n\r\ntwo"), (list { "one\r", "\r", "two" }));
    EXPECT_EQ(str_split_lines("last\n"), list { "last" });
}

TEST(str_utils, replace_all)
{
    std::string text = "aaa";
    // The replacement contains the pattern, so the search has to go on behind the inserted text;
    // starting again inside it would never end. Three letters become six.
    str_replace_all(text, "a", "aa");
    EXPECT_EQ(text, "aaaaaa");

    text = "one two one";
    str_replace_all(text, "one", "1");
    EXPECT_EQ(text, "1 two 1");

    text = "aaaa";
    str_replace_all(text, "aa", "b"); // non-overlapping, left to right
    EXPECT_EQ(text, "bb");

    text = "unchanged";
    str_replace_all(text, "", "x"); // an empty pattern must end
    EXPECT_EQ(text, "unchanged");

    // An empty replacement deletes the pattern, here the bars, and leaves the two bytes of "ç"
    // alone.
    EXPECT_EQ(str_replace_all_copy("|Fran|çais", "|", ""), "Français");
}

TEST(str_utils, line_break_escapes_round_trip)
{
    std::string text = "a\r\nb\nc";
    str_escape_line_breaks(text);
    // Each break is now a backslash and a letter, so the text holds no real line break until it is
    // unescaped.
    EXPECT_EQ(text, "a\\r\\nb\\nc");
    str_unescape_line_breaks(text);
    EXPECT_EQ(text, "a\r\nb\nc");
}

TEST(str_utils, trim_and_vector_contains)
{
    EXPECT_EQ(str_trim(" \tx y \r\n"), "x y");
    EXPECT_EQ(str_trim(" \t\v\f\r\n"), "");
    EXPECT_EQ(str_trim(""), "");
    EXPECT_EQ(str_trim("x"), "x");

    const std::vector<std::string> list = { "Alpha", "beta" };
    EXPECT_TRUE(str_vector_contains("beta", list));
    // Unlike the nocase helpers, the list search tells upper from lower case.
    EXPECT_FALSE(str_vector_contains("alpha", list));
}

TEST(str_utils, file_name_helpers)
{
    // is_dir_char() takes the address of a character, so each one needs a variable.
    const char slash = '/', backslash = '\\', dot = '.';
    EXPECT_TRUE(is_dir_char(&slash));
    EXPECT_TRUE(is_dir_char(&backslash));
    EXPECT_FALSE(is_dir_char(&dot));

    struct extension_case {
        const char* name;
        const char* base;
        const char* extension;
    };
    // The split is at the last dot, and the dot goes to neither side. A leading dot counts too, so
    // ".profile" has an empty base.
    const extension_case cases[] = {
        { "archive.tar.gz", "archive.tar", "gz" },
        { "README", "README", "" },
        { ".profile", "", "profile" },
        { "name.", "name", "" },
    };
    for (const extension_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start with old text to prove that they are overwritten even when the result
        // is empty, as the extension of "README" is.
        std::string base = "stale", extension = "stale";
        split_extension(c.name, base, extension);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(extension, c.extension);
    }
    // The name itself as an output.
    std::string name = "a.b";
    std::string extension;
    // The input is also the base output, so shortening the base must not lose the extension: "a.b"
    // still has to give "b".
    split_extension(name, name, extension);
    EXPECT_EQ(name, "a");
    EXPECT_EQ(extension, "b");

    const char* path = "a/b\\c.txt";
    // Both kinds of slash separate: "a/b\c.txt" has its name at offset 4, behind the backslash.
    EXPECT_EQ(path_file_name_cstr(path), path + 4);
    const char* bare = "c.txt";
    EXPECT_EQ(path_file_name_cstr(bare), bare);
    const char* folder = "a/b/";
    // A path that ends in a slash has an empty name, not a null one.
    EXPECT_STREQ(path_file_name_cstr(folder), "");
}

TEST(str_utils, case_conversion_beyond_ascii)
{
    // Set explicitly, so that the results do not hang on what an earlier test chose.
    set_case_language(-1);
    EXPECT_EQ(to_uppercase("caf\xC3\xA9 abc"), "CAF\xC3\x89 ABC");
    EXPECT_EQ(to_lowercase("CAF\xC3\x89 ABC"), "caf\xC3\xA9 abc");
    EXPECT_EQ(to_uppercase("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"), // привет
        "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2");
    // Outside the basic plane: passes through as it was.
    EXPECT_EQ(to_uppercase("\xF0\x9F\x98\x80x"), "\xF0\x9F\x98\x80X");
    // U+0131 dotless i (2 bytes) upper-cases to plain I (1 byte): the length may change.
    EXPECT_EQ(to_uppercase("\xC4\xB1"), "I");
    // Accented letters change case and stay well-formed UTF-8; sharp s has no single upper-case letter in the
    // locale's mapping and stays as it is (never split into bytes of its own).
    EXPECT_EQ(to_uppercase("\u00E9clair"), "\u00C9CLAIR");
    EXPECT_EQ(to_uppercase("stra\u00DFe"), "STRA\u00DFE");
    for (int language = 0; language < language_locale_count; ++language) {
        set_case_language(language);
        // U+00FF maps to U+0178, far from the fixed 0x20 step that takes U+00E9 to U+00C9, so
        // arithmetic on the code would not do.
        EXPECT_EQ(to_uppercase("\u00E9clair \u00FF"), "\u00C9CLAIR \u0178") << language;
        EXPECT_EQ(to_lowercase("\u00C9CLAIR"), "\u00E9clair") << language;
    }
    // Put back so that later tests do not inherit the last language of the loop.
    set_case_language(-1);
    EXPECT_EQ(to_lowercase(""), "");
}

TEST(str_utils, map_units_replaces_malformed_input_without_reading_past_it)
{
    // The mapping changes nothing, so any difference in the output comes from the decoding.
    const auto identity = [](char16_t u) { return u; };
    struct malformed_case {
        const char* name;
        std::string text;
        std::string want;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // A run of broken bytes gives one U+FFFD, not one for each byte, and the next good character
    // survives: C3 41 keeps its "A". Some rows are complete in form but forbidden in value: C0 AF
    // would decode to 0x2F, a slash in two bytes; ED A0 80 to the surrogate 0xD800; F4 90 80 80 to
    // 0x110000, one past the last code point.
    const malformed_case cases[] = {
        { "stray continuation", std::string("\x80\x41"), fffd + "A" },
        { "run of continuations", std::string("\x80\x80\x80\x41"), fffd + "A" },
        { "stray continuation after a character", std::string("A\x80"), "A" + fffd },
        { "stray continuation after a two-byte character", std::string("\xC3\xA9\x80Z"), "\xC3\xA9" + fffd + "Z" },
        { "U+FFFD itself is kept", fffd + "A", fffd + "A" },
        { "lead byte at the end", std::string("A\xC3"), "A" + fffd },
        { "cut three-byte", std::string("\xE2\x82"), fffd },
        { "cut four-byte", std::string("\xF0\x9F\x98"), fffd },
        { "broken sequence", std::string("\xC3\x41"), fffd + "A" },
        { "lead F8", std::string("\xF8\x88\x80\x80\x80\x41"), fffd + "A" },
        { "overlong slash", std::string("\xC0\xAF"), fffd },
        { "encoded surrogate", std::string("\xED\xA0\x80"), fffd },
        { "above U+10FFFF", std::string("\xF4\x90\x80\x80"), fffd },
        { "valid mix", std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") },
    };
    for (const malformed_case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that AddressSanitizer sees any read past the end.
        std::vector<char> exact(c.text.begin(), c.text.end());
        // The vector has no terminator, so the length must go with the pointer.
        EXPECT_EQ(utf8_map_utf16_units(std::string_view(exact.data(), exact.size()), identity), c.want);
    }
}

TEST(str_utils, map_units_sees_surrogate_pairs_as_two_units)
{
    std::vector<char16_t> seen;
    const std::string out = utf8_map_utf16_units("\xF0\x9F\x98\x80", [&seen](char16_t u) {
        seen.push_back(u);
        return u;
    });
    // U+1F600 less 0x10000 is 0xF600. Its upper bits, 0x3D, added to 0xD800 give 0xD83D, and its
    // lower ten, 0x200, added to 0xDC00 give 0xDE00.
    EXPECT_EQ(seen, (std::vector<char16_t> { 0xD83D, 0xDE00 }));
    EXPECT_EQ(out, "\xF0\x9F\x98\x80");
    // A mapping that breaks the pair gives replacement characters, never a lone encoded surrogate.
    EXPECT_EQ(utf8_map_utf16_units("\xF0\x9F\x98\x80", [](char16_t) -> char16_t { return 0xDC00; }),
        "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(str_utils, js_string_literals_read_back_as_the_text_and_never_end_a_script_element)
{
    struct case_of {
        std::string_view text;
        std::string want;
    };
    // Each '<' becomes \x3c, so no closing tag can appear inside the literal. A JavaScript \x
    // escape takes exactly two hex digits, so in "\x0ab" the "b" is the next letter and not part
    // of the code.
    const case_of cases[] = {
        { "", "\"\"" },
        { "Sign in", "\"Sign in\"" },
        { "it's \"quoted\" \\ here", "\"it's \\\"quoted\\\" \\\\ here\"" },
        { "a\nb\tc\x01", "\"a\\x0ab\\x09c\\x01\"" },
        { "</script><b>", "\"\\x3c/script>\\x3cb>\"" },
        { "h\xc3\xa9llo \xf0\x9d\x84\x9e", "\"h\xc3\xa9llo \xf0\x9d\x84\x9e\"" }, // UTF-8 as it is
    };
    for (const case_of& c : cases)
        EXPECT_EQ(str_js_string_literal(c.text), c.want) << c.text;
}
