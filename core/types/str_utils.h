#pragma once
// String utilities: small, stateless operations on the program's UTF-8 strings. Case-insensitive search and
// comparison, printf-style formatting, number texts, splitting and tokenising, replacing, escaping line breaks,
// trimming, numeric-text tests, file-name helpers, and upper- and lower-casing that follows the language chosen
// for case conversion (core/types/encoding.h).
//
// Everything here is re-entrant and callable from any thread; in-place operations touch only the string the
// caller passes. "Ignoring case" means ASCII only: a..z and A..Z match each other, every other byte must match
// exactly. Only to_lowercase() and to_uppercase() go beyond ASCII.

#include <boost/container/small_vector.hpp>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The splitters' results: most texts split into a handful of pieces, so eight live in place.
using str_view_list = boost::container::small_vector<std::string_view, 8>;
using str_string_list = boost::container::small_vector<std::string, 8>;

// Formatting.
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// Case-insensitive search and comparison (ASCII only).
// The first place in haystack where needle occurs ignoring case; null when either is null or the needle is
// longer. An empty needle matches at the start.
const char* str_find_nocase(const char* haystack, const char* needle);
bool str_contains_nocase(std::string_view haystack, std::string_view needle);
bool str_contains_nocase_cstr(std::string_view haystack, const char* needle); // a null needle is never found
bool str_equal_nocase(std::string_view a, std::string_view b);

// Numbers.
// kind 1 "%0.*d" (at least precision digits), 2 "%*d" (precision is the field width), 3 "%+0.*d",
// 4 "%d" with one ',' before the last three digits of a positive value of 4 digits or more, other kinds "%d".
// Kinds 1 and 3 count a precision below 1 as 1. With zero_as_two_digits a plain "0" becomes "00".
std::string format_number(int32_t value, int32_t precision, int32_t kind, bool zero_as_two_digits);
bool str_is_int(std::string_view text); // not empty; only digits, '-' and '+'
bool str_is_float(std::string_view text); // not empty; only digits, '-', '+' and at most one '.'

// Splitting, replacing and trimming.
// The pieces between occurrences of the whole delimiter; empty pieces are left out. An empty delimiter gives
// the whole text as one piece.
str_view_list str_split_to_views(std::string_view text, std::string_view delimiter);
str_string_list str_split_to_strings(std::string_view text, std::string_view delimiter);
// The runs of characters not in the delimiter set; never empty tokens. An empty set gives the whole text.
std::vector<std::string> str_tokenize(std::string_view text, std::string_view delimiters);
// Lines split at LF only: empty lines are dropped and a CR before the LF stays on its line.
std::vector<std::string> str_split_lines(std::string_view text);
// Replaces every occurrence, left to right; the search resumes after the inserted text, so a replacement
// that contains the pattern is not replaced again. An empty pattern leaves the text as it is.
void str_replace_all(std::string& text, std::string_view pattern, std::string_view replacement);
std::string str_replace_all_copy(std::string_view text, std::string_view pattern, std::string_view replacement);
// CR and LF to the two-character forms "\r" and "\n", and back.
void str_escape_line_breaks(std::string& text);
void str_unescape_line_breaks(std::string& text);
// Without leading and trailing blanks, CR, LF, tab, vertical tab and form feed.
std::string str_trim(std::string_view text);
// Text as a double-quoted JavaScript string literal that a page reads back exactly: backslash and quote escaped,
// control characters and '<' as \xNN (so the literal can never close a <script> element); other bytes, UTF-8
// included, as they are.
std::string str_js_string_literal(std::string_view text);
bool str_vector_contains(std::string_view value, const std::vector<std::string>& list); // exact, case matters

// Appends printf-formatted text, however long.
void str_append_format(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);
// Each "%XX" (two hexadecimal digits) undone into its byte; anything else, a '%' without two digits included, kept
// as it stands. How libcurl and the URI readers decode an address's user name and password.
std::string str_percent_decoded(std::string_view text);

// File names.
bool is_dir_char(const char* c); // '/' or a backslash
// Splits at the last '.': "archive.tar.gz" gives "archive.tar" and "gz"; without a dot the extension is
// empty. Meant for names: a dot in a folder part counts like any other.
void split_extension(const std::string& name, std::string& base, std::string& extension);
// The part of path after its last '/' or backslash (a pointer into path); null for null.
const char* path_file_name_cstr(const char* path);

// Language-aware case. Follow the case language (set_case_language in core/types/encoding.h); characters
// outside the basic plane pass through unchanged; the result may differ in byte length from the input.
std::string to_lowercase(std::string_view text);
std::string to_uppercase(std::string_view text);

// Decodes UTF-8, passes every UTF-16 unit through mapping and encodes the result again. Malformed input (a
// stray continuation byte, a bad lead byte, a sequence cut short or broken, an overlong form, an encoded
// surrogate) becomes U+FFFD; nothing is read past the end of text.
std::string utf8_map_utf16_units(std::string_view text, const std::function<char16_t(char16_t)>& mapping);
