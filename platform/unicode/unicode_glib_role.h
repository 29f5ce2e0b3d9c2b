#pragma once
// The role and the spacing of a code point as GLib's character tables give them: the one mapping from Unicode's
// general categories to unicode_role and unicode_spacing, used by the build step that writes the program's tables
// (unicode_table_main.cpp) and by the test that holds the tables to GLib's answer for every code point. The program
// itself does not link GLib.

#include "platform/unicode/unicode_text.h"

#include <glib.h>

inline unicode_role unicode_glib_role(char32_t code_point)
{
    switch (g_unichar_type(static_cast<gunichar>(code_point))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
        return unicode_role::mark;
    case G_UNICODE_CONTROL:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
        return unicode_role::line_control;
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE: // never in well-formed text; shown as nothing
        return unicode_role::hidden;
    default:
        return unicode_role::shown;
    }
}

// The default-ignorable code points that are no format character, which GLib does not tell: Unicode's
// Other_Default_Ignorable_Code_Point and Variation_Selector (PropList.txt), neither of which is white space.
inline bool unicode_other_default_ignorable(char32_t code_point)
{
    static constexpr char32_t ranges[][2] = {
        { 0x034F, 0x034F }, // combining grapheme joiner
        { 0x115F, 0x1160 }, // Hangul choseong and jungseong fillers
        { 0x17B4, 0x17B5 }, // Khmer inherent vowels
        { 0x180B, 0x180D }, // Mongolian free variation selectors one to three
        { 0x180F, 0x180F }, // Mongolian free variation selector four
        { 0x2065, 0x2065 }, // unassigned, kept for another invisible operator
        { 0x3164, 0x3164 }, // Hangul filler
        { 0xFE00, 0xFE0F }, // variation selectors 1 to 16
        { 0xFFA0, 0xFFA0 }, // halfwidth Hangul filler
        { 0xFFF0, 0xFFF8 }, // unassigned, kept for format characters before the specials
        { 0xE0000, 0xE0FFF }, // tags, variation selectors 17 to 256, and the unassigned code points among them
    };
    for (const auto& range : ranges)
        if (code_point >= range[0] && code_point <= range[1])
            return true;
    return false;
}

inline unicode_spacing unicode_glib_spacing(char32_t code_point)
{
    switch (code_point) {
    case 0x09: // tab, line feed, vertical tab, form feed, carriage return, next line: white space, though controls
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
        return unicode_spacing::blank;
    default:
        break;
    }
    switch (g_unichar_type(static_cast<gunichar>(code_point))) {
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
        return unicode_spacing::blank;
    case G_UNICODE_FORMAT:
        return unicode_spacing::invisible;
    default:
        return unicode_other_default_ignorable(code_point) ? unicode_spacing::invisible : unicode_spacing::word;
    }
}
