#include "platform/unicode/unicode_text.h"
#include "platform/unicode/unicode_glib_role.h"

#include <gtest/gtest.h>
#include <string>

TEST(unicode_text, what_begins_no_well_formed_sequence_gives_one_replacement_character)
{
    struct decode_case {
        const char* name;
        std::string bytes;
        std::u32string want;
    };
    const decode_case cases[] = {
        { "ASCII, two, three and four bytes", "a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", U"a\u00E9\u2028\U0001F600" },
        { "a NUL inside the text", std::string("a\0b", 3), std::u32string(U"a\0b", 3) },
        { "stray continuation byte", "a\x80z", U"a\uFFFDz" },
        { "sequence cut short by the next character", "\xC3(", U"\uFFFD(" },
        { "sequence cut short by the end", "ok\xE2\x80", U"ok\uFFFD" },
        { "four-byte sequence cut short by the next character", "\xF0\x9F\x98z", U"\uFFFDz" },
        { "overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD" },
        { "surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD" },
        { "past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD" },
        { "bytes no UTF-8 uses", "\xFE\xFF", U"\uFFFD\uFFFD" },
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode_code_points(c.bytes), c.want);
    }
}

TEST(unicode_text, roles_follow_the_general_category)
{
    const std::pair<char32_t, unicode_role> cases[] = {
        { U'a', unicode_role::shown }, // letter
        { U' ', unicode_role::shown }, // blank
        { U'\u00A0', unicode_role::shown }, // no-break space
        { U'\uFFFD', unicode_role::shown }, // replacement character
        { U'\u0301', unicode_role::mark }, // combining acute
        { U'\u093F', unicode_role::mark }, // Devanagari vowel sign i (spacing)
        { U'\u20DD', unicode_role::mark }, // combining enclosing circle
        { U'\n', unicode_role::line_control }, // line feed
        { U'\u007F', unicode_role::line_control }, // delete
        { U'\u0085', unicode_role::line_control }, // next line
        { U'\u2028', unicode_role::line_control }, // line separator
        { U'\u2029', unicode_role::line_control }, // paragraph separator
        { U'\u200B', unicode_role::hidden }, // zero-width space
        { U'\u202E', unicode_role::hidden }, // right-to-left override
        { U'\u2066', unicode_role::hidden }, // left-to-right isolate
        { U'\uFEFF', unicode_role::hidden }, // zero-width no-break space
        { U'\U000E0041', unicode_role::hidden }, // tag letter A
    };
    for (const auto& [code_point, role] : cases)
        EXPECT_EQ(unicode_role_of(code_point), role) << std::hex << static_cast<uint32_t>(code_point);
}

TEST(unicode_text, the_table_written_at_the_build_gives_glibs_role_for_every_code_point)
{
    size_t differing = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (unicode_role_of(c) != unicode_glib_role(c) && ++differing <= 10)
            ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(unicode_role_of(0x110000), unicode_role::shown); // past the last code point
}

TEST(unicode_text, spacing_takes_every_white_space_as_a_blank_and_format_and_ignorable_code_points_as_invisible)
{
    const std::pair<char32_t, unicode_spacing> cases[] = {
        { U'a', unicode_spacing::word }, { U'\u00E9', unicode_spacing::word }, // e acute
        { U'\u0301', unicode_spacing::word }, // combining acute: part of the word it marks
        { U'\uFFFD', unicode_spacing::word }, // replacement character
        { U'\u0001', unicode_spacing::word }, // a control that is no white space
        { U' ', unicode_spacing::blank }, { U'\t', unicode_spacing::blank }, { U'\v', unicode_spacing::blank },
        { U'\r', unicode_spacing::blank }, { U'\u0085', unicode_spacing::blank }, // next line
        { U'\u00A0', unicode_spacing::blank }, // no-break space
        { U'\u1680', unicode_spacing::blank }, // Ogham space mark
        { U'\u2000', unicode_spacing::blank }, // en quad
        { U'\u200A', unicode_spacing::blank }, // hair space
        { U'\u2028', unicode_spacing::blank }, // line separator
        { U'\u202F', unicode_spacing::blank }, // narrow no-break space
        { U'\u205F', unicode_spacing::blank }, // medium mathematical space
        { U'\u3000', unicode_spacing::blank }, // ideographic space
        { U'\u00AD', unicode_spacing::invisible }, // soft hyphen
        { U'\u200B', unicode_spacing::invisible }, // zero-width space
        { U'\u200C', unicode_spacing::invisible }, // zero-width non-joiner
        { U'\u200D', unicode_spacing::invisible }, // zero-width joiner
        { U'\u2060', unicode_spacing::invisible }, // word joiner
        { U'\uFEFF', unicode_spacing::invisible }, // zero-width no-break space
        { U'\u202E', unicode_spacing::invisible }, // right-to-left override
        { U'\u034F', unicode_spacing::invisible }, // combining grapheme joiner
        { U'\u3164', unicode_spacing::invisible }, // Hangul filler
        { U'\uFE0F', unicode_spacing::invisible }, // variation selector 16
        { U'\U000E0041', unicode_spacing::invisible }, // tag letter A
        { U'\U000E0100', unicode_spacing::invisible }, // variation selector 17
    };
    for (const auto& [code_point, spacing] : cases)
        EXPECT_EQ(unicode_spacing_of(code_point), spacing) << std::hex << static_cast<uint32_t>(code_point);
}

TEST(unicode_text, the_spacing_table_written_at_the_build_gives_glibs_spacing_for_every_code_point)
{
    size_t differing = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (unicode_spacing_of(c) != unicode_glib_spacing(c) && ++differing <= 10)
            ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(unicode_spacing_of(0x110000), unicode_spacing::word); // past the last code point
}
