#pragma once
// Text encodings and locales. Inside the program all text is UTF-8; the system's wide form is UTF-16
// (std::u16string), so names going out to and coming back from wide interfaces pass through these
// converters. Also the per-language locales and the process-wide case language that to_lowercase() and
// to_uppercase() (core/types/str_utils.h) follow.
//
// The converters are re-entrant and callable from any thread. The case language may be set from any thread
// (the language code does it on the main thread) while other threads convert case: readers always see one
// complete locale.

#include <cstdint>
#include <locale>
#include <string>
#include <string_view>

// Appends one code point (up to U+10FFFF) as 1 to 4 UTF-8 bytes.
void utf8_append_code_point(std::string& out, uint32_t cp);

// One step of a strict UTF-8 reader, by the Unicode standard's table of well-formed byte sequences (no overlong
// form, no surrogate, nothing past U+10FFFF). `text` must not be empty. When a well-formed sequence starts the
// text: its length (1 to 4) in `length`, its code point in `code_point`, and true. Otherwise false, with `length`
// the bytes of the longest start of a well-formed sequence there (at least 1): the "maximal subpart" that a reader
// replaces with one U+FFFD, as Unicode recommends.
bool utf8_read_well_formed(std::string_view text, size_t& length, char32_t& code_point);

// UTF-16 to UTF-8; out is cleared first. A high surrogate takes the next unit with it without testing it;
// a lone low surrogate is encoded on its own; a high surrogate at the very end pairs with 0.
void wide_to_utf8(std::u16string_view wide, std::string& out);

// UTF-8 to UTF-16; out is cleared first. A lead byte takes the low six bits of the continuation bytes
// (10xxxxxx) after it; a sequence cut short ends at the first byte that is not one, which starts the next
// character, and each missing byte counts as 0 (a lone C3 gives U+00C0, F0 9F "ab" gives U+1F000 "ab").
// A stray continuation byte or a lead byte 11111xxx gives U+0000. Never reads past the end of text.
void utf8_to_utf16(std::string_view text, std::u16string& out);
// The same conversion; the form that path and shell functions call.
void utf8_to_utf16_path(std::string_view text, std::u16string& out);
std::u16string to_wstring(std::string_view text);

// Number of rows in the language table (English first).
inline constexpr int language_locale_count = 11;

// The locale name a language's locale is built from: "zh_CN.UTF-8" for index 8; empty for an index outside
// the table.
std::string language_locale_name(int index);

// A locale for the language at index (0 to 10) with UTF-8 as its character set. When this system lacks that
// locale (most containers generate none), or the index is outside the table, gives the C.UTF-8 locale, and
// the classic "C" locale when even that is missing. Never throws.
std::locale make_language_locale(int index);

// Chooses the locale whose case mapping to_lowercase() and to_uppercase() use: the language at index, or the
// default (C.UTF-8, which maps letters beyond ASCII too) for a negative index. Each language's locale is built
// once and kept for the run. Any thread.
void set_case_language(int index);

// The index last given to set_case_language(), or -1 for the default.
int case_language();

// The wide-character case facet of the current case locale. The reference stays valid for the whole run,
// even after another language is set. Any thread.
const std::ctype<wchar_t>& case_facet();
