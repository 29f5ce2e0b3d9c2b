#include "core/types/encoding.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// An exact-size heap copy, so that AddressSanitizer sees any read past the end.
std::u16string decode_exact(const std::string& bytes)
{
    std::vector<char> exact(bytes.begin(), bytes.end());
    std::u16string out = u"stale";
    utf8_to_utf16(std::string_view(exact.data(), exact.size()), out);
    return out;
}

} // namespace

TEST(encoding, wide_to_utf8)
{
    struct wide_case {
        const char* name;
        std::u16string wide;
        std::string want;
    };
    const wide_case cases[] = {
        { "pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80" },
        { "two bytes", u"\x00E9", "\xC3\xA9" },
        { "three bytes", u"\x20AC", "\xE2\x82\xAC" },
        { "ascii", u"abc", "abc" },
        { "lone low surrogate", u"\xDC00", "\xED\xB0\x80" },
        // A high surrogate at the end pairs with 0: U+10000 + (0x3D << 10) = U+1F400.
        { "high surrogate at the end", u"a\xD83D", "a\xF0\x9F\x90\x80" },
        { "empty", u"", "" },
    };
    for (const wide_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "stale";
        wide_to_utf8(c.wide, out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(encoding, utf8_to_utf16)
{
    struct utf8_case {
        const char* name;
        std::string text;
        std::u16string want;
    };
    const utf8_case cases[] = {
        { "four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00" },
        { "two bytes", "\xC3\xA9", u"\x00E9" },
        { "three bytes", "\xE2\x82\xAC", u"\x20AC" },
        { "stray continuation", std::string("\x80\x41"), std::u16string(u"\0A", 2) },
        { "lead byte at the end", "\xC3", u"\x00C0" },
        { "cut four-byte at the end", "\xF0\x9F", std::u16string { 0xD83C, 0xDC00 } },
        { "continuations after a character are stray", "\xC3\xA9\xA9\xA9Z", std::u16string(u"\x00E9\0\0Z", 4) },
        { "stray continuation after ASCII", std::string("A\x80"), std::u16string(u"A\0", 2) },
        { "lead F8", "\xF8Z", std::u16string(u"\0Z", 2) },
        // A sequence cut short ends at the first byte that is no continuation byte, which starts the next
        // character; the missing bytes count as zero bits, as at the end of the text.
        { "cut four-byte before ASCII", "\xF0\x9F" "ab", std::u16string { 0xD83C, 0xDC00, 'a', 'b' } },
        { "cut three-byte before ASCII", "\xE2\x82Z", std::u16string { 0x2080, 'Z' } },
        { "cut two-byte before ASCII", "\xC3Z", std::u16string { 0x00C0, 'Z' } },
        { "lead byte after a lead byte", "\xE2\xC3\xA9", std::u16string { 0x2000, 0x00E9 } },
        { "cut four-byte before a four-byte", "\xF0\x9F\x98\xF0\x9F\x98\x80",
            std::u16string { 0xD83D, 0xDE00, 0xD83D, 0xDE00 } },
        { "empty", "", u"" },
    };
    for (const utf8_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_exact(c.text), c.want);
    }
    std::u16string out;
    utf8_to_utf16_path("a/\xC3\xA9", out);
    EXPECT_EQ(out, u"a/\x00E9");
    EXPECT_EQ(to_wstring("\xE2\x82\xAC"), u"\x20AC");
}

TEST(encoding, round_trip_of_every_plane)
{
    std::u16string wide;
    for (char32_t cp : { U'A', U'\u00E9', U'\u4E2D', U'\uFFFD', U'\U0001F600', U'\U0010FFFF' }) {
        if (cp > 0xFFFF) {
            wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(cp));
        }
    }
    std::string text;
    wide_to_utf8(wide, text);
    EXPECT_EQ(text, "A\xC3\xA9\xE4\xB8\xAD\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    EXPECT_EQ(to_wstring(text), wide);
}

TEST(encoding, language_locales_fall_back_without_throwing)
{
    EXPECT_EQ(language_locale_name(0), "en_US.UTF-8");
    EXPECT_EQ(language_locale_name(8), "zh_CN.UTF-8");
    EXPECT_EQ(language_locale_name(11), "");
    EXPECT_EQ(language_locale_name(-1), "");
    for (int index = -1; index <= language_locale_count; ++index) {
        SCOPED_TRACE(index);
        std::locale l;
        ASSERT_NO_THROW(l = make_language_locale(index));
        // Either the language's own locale or the fallback; every one of them knows UTF-8 case mapping
        // or at least ASCII.
        const std::string name = l.name();
        const std::string own = language_locale_name(index);
        EXPECT_TRUE(name == own || name == "C.UTF-8" || name == "C.utf8" || name == "C") << name;
        EXPECT_EQ(std::use_facet<std::ctype<wchar_t>>(l).toupper(L'a'), L'A');
    }
}

TEST(encoding, case_language_switches)
{
    set_case_language(3);
    EXPECT_EQ(case_language(), 3);
    EXPECT_EQ(case_facet().toupper(L'\u00E9'), L'\u00C9');
    const std::ctype<wchar_t>* kept = &case_facet();
    set_case_language(-1);
    EXPECT_EQ(case_language(), -1);
    // A facet taken before the switch stays usable.
    EXPECT_EQ(kept->tolower(L'\u0416'), L'\u0436');
    set_case_language(42); // outside the table: the default
    EXPECT_EQ(case_language(), -1);
}
