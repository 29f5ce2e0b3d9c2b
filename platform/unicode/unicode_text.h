#pragma once
// What Unicode says of the characters of a text, from GLib's character tables as the build copied them (the
// programs link no GLib for it). The program shows texts that others wrote (a server's name for its password realm)
// and needs to know which of their characters show, which draw onto the one before them, and which break the line
// or hide; and it reads lines that people typed for the words in them, whatever blanks stand between the words.

#include <string>
#include <string_view>

// The code points of UTF-8 text, in order. Where no well-formed sequence starts (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a value past U+10FFFF), the longest start of one there, or
// else the one byte, gives one U+FFFD (utf8_read_well_formed in core/types/encoding.h).
std::u32string unicode_code_points(std::string_view text);

// How a code point takes part in a line of text.
enum class unicode_role {
    shown, // letters, digits, punctuation, symbols, blanks, and code points not assigned yet
    mark, // a combining mark (Mn, Mc, Me): drawn onto the character before it
    line_control, // a control character (Cc) or a line or paragraph separator (Zl, Zp)
    hidden, // a format character (Cf): no glyph of its own, yet it changes how the text around it reads
            // (direction overrides and isolates, zero-width spaces and joiners)
};
unicode_role unicode_role_of(char32_t code_point);

// How a code point stands between the words of a line that a person typed.
enum class unicode_spacing {
    word, // part of a word: everything not below
    blank, // white space (Unicode's White_Space): the space separators (Zs), the line and paragraph separators,
           // and the controls tab, line feed, vertical tab, form feed, carriage return and next line (U+0085)
    invisible, // shows nothing and takes no room: a format character (Cf) or a default-ignorable code point (the
               // soft hyphen, zero-width spaces and joiners, variation selectors, the Hangul fillers, and the code
               // points Unicode keeps for more of them)
};
unicode_spacing unicode_spacing_of(char32_t code_point);
