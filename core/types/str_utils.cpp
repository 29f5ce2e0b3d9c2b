/*
 * Text helpers for formatting, searching, splitting, replacing, escaping and changing case, with
 * the public functions mostly thin layers over a few shared workers. Case is handled in two ways:
 * searches and comparisons fold ASCII bytes alone, while to_lowercase and to_uppercase decode the
 * UTF-8, map it unit by unit through case_facet() and encode it again. Functions that take a
 * std::string& change the caller's text, and most others build a new value. str_find_nocase and
 * path_file_name_cstr answer a pointer into the caller's own text, which must outlive it.
 */
#include "core/types/str_utils.h"

#include <cstdarg>
#include <cstdio>

#include "core/types/encoding.h"

#include <cstdio>
#include <cstring>

namespace {

// ASCII upper-casing of one byte, independent of whatever global locale a library may have set.
inline unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Reads exactly `length` bytes from both sides and does not stop at a terminator, so the caller
// must have checked that both are that long. Bytes outside a to z, those of multi-byte characters
// included, must match exactly.
bool equal_nocase_at(const char* a, const char* b, size_t length)
{
    for (size_t k = 0; k < length; ++k) {
        if (ascii_upper(static_cast<unsigned char>(a[k])) != ascii_upper(static_cast<unsigned char>(b[k])))
            return false;
    }
    return true;
}

// The offset of needle in haystack ignoring case, or npos.
size_t find_nocase(std::string_view haystack, std::string_view needle)
{
    if (needle.size() > haystack.size())
        return std::string_view::npos;
    // The last offset at which the needle still fits: 5 bytes searched for 2 gives offsets 0 to 3.
    // The size check above keeps this unsigned subtraction from wrapping. An empty needle matches
    // at offset 0.
    const size_t last = haystack.size() - needle.size();
    for (size_t i = 0; i <= last; ++i) {
        if (equal_nocase_at(haystack.data() + i, needle.data(), needle.size()))
            return i;
    }
    return std::string_view::npos;
}

// Cuts at each whole delimiter and drops empty pieces, so "a,,b," split at "," gives "a" and "b".
// A piece's index therefore does not tell which field of the text it came from.
template <typename List> List split_pieces(std::string_view text, std::string_view delimiter)
{
    List pieces;
    if (delimiter.empty()) {
        // Searching for nothing never moves on; one piece is the only answer that ends.
        if (!text.empty())
            pieces.emplace_back(text);
        return pieces;
    }
    size_t start = 0;
    for (size_t d = text.find(delimiter); d != std::string_view::npos; d = text.find(delimiter, start)) {
        if (d != start)
            pieces.emplace_back(text.substr(start, d - start));
        start = d + delimiter.size();
    }
    if (start < text.size())
        pieces.emplace_back(text.substr(start));
    return pieces;
}


constexpr uint32_t replacement_character = 0xFFFD;

inline bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Decodes the character at s[i]; returns U+FFFD for anything malformed. Reads only below n. length receives the
// bytes a well-formed character takes (1 for a malformed one).
uint32_t decode_checked(const unsigned char* s, size_t n, size_t i, size_t& length)
{
    length = 1;
    const unsigned char b = s[i];
    if (b < 0x80)
        return b;
    int extra;
    uint32_t cp;
    uint32_t minimum;
    if (b >= 0xC0 && b <= 0xDF) {
        extra = 1;
        cp = b & 0x1F;
        minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2;
        cp = b & 0x0F;
        minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF7) {
        extra = 3;
        cp = b & 0x07;
        minimum = 0x10000;
    } else {
        return replacement_character; // a stray continuation byte or 0xF8 and above
    }
    // The lead byte and its `extra` followers need extra + 1 bytes: with a three-byte lead and two
    // bytes left, 2 <= 2 refuses it before the loop could read past the end. The caller keeps i
    // below n, so the subtraction cannot wrap.
    if (n - i <= static_cast<size_t>(extra))
        return replacement_character; // cut short by the end of the text
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = s[i + k];
        if ((c & 0xC0) != 0x80)
            return replacement_character;
        cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 would decode to 0, which is below the 0x80 that
    // two bytes must reach.
    if (cp < minimum || cp > 0x10FFFF || is_surrogate(cp))
        return replacement_character;
    // Set on success alone. A U+FFFD that really stands in the text thus comes back with length 3,
    // and utf8_map_utf16_units tells it from a malformed byte by that.
    length = 1 + static_cast<size_t>(extra);
    return cp;
}

// A mapping may hand back a surrogate where none belongs; such a unit cannot be encoded on its own.
void append_mapped_unit(std::string& out, char16_t unit)
{
    utf8_append_code_point(out, is_surrogate(unit) ? replacement_character : unit);
}

// Works one UTF-16 unit at a time, so a character can never turn into two and context plays no
// part.
std::string map_case(std::string_view text, bool upper)
{
    const std::ctype<wchar_t>& facet = case_facet();
    return utf8_map_utf16_units(text, [&facet, upper](char16_t unit) -> char16_t {
        const wchar_t w = static_cast<wchar_t>(unit);
        const wchar_t mapped = upper ? facet.toupper(w) : facet.tolower(w);
        // A unit never maps out of the basic plane; refuse it rather than cut it.
        return mapped >= 0 && mapped <= 0xFFFF ? static_cast<char16_t>(mapped) : unit;
    });
}

} // namespace

// Formats into the stack buffer first, which also measures the text: up to 255 characters are
// answered from there, and longer ones are formatted a second time at their exact size. A
// formatting error gives an empty string.
std::string string_vprintf(const char* format, va_list arguments)
{
    char small[256];
    va_list copy;
    // A va_list is used up by the call that reads it, so the first pass takes a copy and leaves
    // `arguments` for the second.
    va_copy(copy, arguments);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return {};
    if (static_cast<size_t>(needed) < sizeof small)
        return std::string(small, static_cast<size_t>(needed));
    std::string result(static_cast<size_t>(needed), '\0');
    // The size counts the terminator, which lands on the null the string already keeps behind its
    // last character.
    std::vsnprintf(result.data(), result.size() + 1, format, arguments);
    return result;
}

std::string string_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string result = string_vprintf(format, arguments);
    va_end(arguments);
    return result;
}

const char* str_find_nocase(const char* haystack, const char* needle)
{
    if (!haystack || !needle)
        return nullptr;
    // An empty needle is found at once, so the answer is then haystack itself.
    const size_t at = find_nocase(haystack, needle);
    return at == std::string_view::npos ? nullptr : haystack + at;
}

bool str_contains_nocase(std::string_view haystack, std::string_view needle)
{
    return find_nocase(haystack, needle) != std::string_view::npos;
}

bool str_contains_nocase_cstr(std::string_view haystack, const char* needle)
{
    // The null test must come first, because a string_view cannot be made from a null pointer.
    return needle && find_nocase(haystack, needle) != std::string_view::npos;
}

bool str_equal_nocase(std::string_view a, std::string_view b)
{
    // The sizes must be compared first, since equal_nocase_at reads a.size() bytes from both.
    return a.size() == b.size() && equal_nocase_at(a.data(), b.data(), a.size());
}

std::string format_number(int32_t value, int32_t precision, int32_t kind, bool zero_as_two_digits)
{
    // At least 1, because printf writes nothing at all for the value 0 at precision 0.
    const int p = precision > 1 ? precision : 1;
    std::string text;
    // For the value 7 and precision 3, kind 1 gives "007", kind 2 pads with spaces to "  7" and
    // kind 3 gives "+007". Kind 4 ignores the precision and turns 12345 into "12,345".
    switch (kind) {
    case 1:
        // "%0.*d" in effect: with a precision the '0' flag changes nothing, so it is left out.
        text = string_printf("%.*d", p, value);
        break;
    case 2:
        text = string_printf("%*d", precision, value);
        break;
    case 3:
        text = string_printf("%+.*d", p, value);
        break;
    case 4:
        text = string_printf("%d", value);
        // One separator only, before the last three digits: the counts shown stay below a million.
        if (text.size() >= 4 && value > 0)
            text.insert(text.size() - 3, 1, ',');
        break;
    default:
        text = string_printf("%d", value);
        break;
    }
    // Compares the finished text, so a zero that already came out as "+0", " 0" or "000" stays as
    // it is.
    if (zero_as_two_digits && text == "0")
        text = "00";
    return text;
}

bool str_is_int(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (!(c >= '0' && c <= '9') && c != '-' && c != '+')
            return false;
    }
    return true;
}

bool str_is_float(std::string_view text)
{
    if (text.empty())
        return false;
    bool seen_dot = false;
    for (char c : text) {
        if (c == '.') {
            if (seen_dot)
                return false;
            seen_dot = true;
        } else if (!(c >= '0' && c <= '9') && c != '-' && c != '+') {
            return false;
        }
    }
    return true;
}

str_view_list str_split_to_views(std::string_view text, std::string_view delimiter)
{
    return split_pieces<str_view_list>(text, delimiter);
}

str_string_list str_split_to_strings(std::string_view text, std::string_view delimiter)
{
    return split_pieces<str_string_list>(text, delimiter);
}

// Each character of `delimiters` separates on its own, unlike str_split_to_strings, which looks
// for the delimiter as a whole. Runs of them count as one: "a, b" with ", " gives "a" and "b".
std::vector<std::string> str_tokenize(std::string_view text, std::string_view delimiters)
{
    std::vector<std::string> tokens;
    tokens.reserve(2);
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string_view::npos) {
        const size_t end = text.find_first_of(delimiters, start);
        if (end == std::string_view::npos) {
            tokens.emplace_back(text.substr(start));
            break;
        }
        tokens.emplace_back(text.substr(start, end - start));
        start = text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

// Blank lines vanish, so an index into the result is not a line number, and a carriage return
// before the line feed stays on its line.
std::vector<std::string> str_split_lines(std::string_view text) { return str_tokenize(text, "\n"); }

// Matches are taken from left to right without overlap: replacing "aa" by "b" in "aaa" gives "ba".
// A text without a match is left alone and costs no allocation.
void str_replace_all(std::string& text, std::string_view pattern, std::string_view replacement)
{
    if (pattern.empty())
        return; // an empty pattern matches everywhere and would never end
    size_t at = text.find(pattern);
    if (at == std::string::npos)
        return;
    // Built into a new string: erasing and inserting in place costs a move of the tail per match. The
    // result is the same, since the search never looks into inserted text.
    std::string result;
    result.reserve(text.size());
    size_t from = 0;
    while (at != std::string::npos) {
        result.append(text, from, at - from);
        result.append(replacement);
        from = at + pattern.size();
        at = text.find(pattern, from);
    }
    result.append(text, from, std::string::npos);
    // The text is not touched before this point, so pattern and replacement may be views into it.
    text = std::move(result);
}

std::string str_replace_all_copy(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    std::string copy(text);
    str_replace_all(copy, pattern, replacement);
    return copy;
}

void str_escape_line_breaks(std::string& text)
{
    // The order of the two passes does not matter: what either one inserts is a backslash and a
    // letter, never a byte the other looks for.
    str_replace_all(text, "\r", "\\r");
    str_replace_all(text, "\n", "\\n");
}

void str_unescape_line_breaks(std::string& text)
{
    str_replace_all(text, "\\r", "\r");
    str_replace_all(text, "\\n", "\n");
}

std::string str_trim(std::string_view text)
{
    constexpr std::string_view whitespace = " \r\n\t\v\f";
    const size_t first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos)
        return {};
    // Cannot fail, since a character outside the whitespace set was found above; for a single such
    // character, first and last are equal and the length is 1.
    const size_t last = text.find_last_not_of(whitespace);
    return std::string(text.substr(first, last - first + 1));
}

std::string str_js_string_literal(std::string_view text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || c == '<') {
            // Control bytes would break the literal, and '<' becomes \x3c so that "</script>"
            // cannot appear in it when it stands inside an HTML script element. Bytes from 0x80 up
            // pass unchanged, which keeps UTF-8 whole.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool str_vector_contains(std::string_view value, const std::vector<std::string>& list)
{
    for (const std::string& s : list) {
        if (s == value)
            return true;
    }
    return false;
}

bool is_dir_char(const char* c) { return c && (*c == '/' || *c == '\\'); }

void split_extension(const std::string& name, std::string& base, std::string& extension)
{
    // Cuts at the last dot and keeps the dot in neither part: "a.tar.gz" gives "a.tar" and "gz".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        base = name;
        extension.clear();
        return;
    }
    // Through temporaries: the caller may pass name itself as base or extension.
    std::string b = name.substr(0, dot);
    std::string e = name.substr(dot + 1);
    base = std::move(b);
    extension = std::move(e);
}

// Both kinds of slash count as separators. A path that ends in one gives a pointer to its
// terminator, an empty name rather than null.
const char* path_file_name_cstr(const char* path)
{
    if (!path)
        return nullptr;
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

std::string to_lowercase(std::string_view text) { return map_case(text, false); }

std::string to_uppercase(std::string_view text) { return map_case(text, true); }

// Decodes each character, passes its UTF-16 units through `mapping` and encodes the answer. A
// character above U+FFFF reaches the mapping as two separate calls, high surrogate first, so the
// mapping must cope with surrogates; U+FFFD is written without asking it.
std::string utf8_map_utf16_units(std::string_view text, const std::function<char16_t(char16_t)>& mapping)
{
    std::string result;
    if (text.size() > 15)
        result.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        size_t length = 1;
        const uint32_t cp = decode_checked(s, n, i, length);
        if (cp == replacement_character) {
            utf8_append_code_point(result, cp);
        } else if (cp > 0xFFFF) {
            // U+1F600 shows the split: less 0x10000 it is 0xF600, whose upper bits 0x3D give D83D
            // and whose low ten bits 0x200 give DE00.
            const char16_t high = mapping(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            const char16_t low = mapping(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            // The units are joined again only if they still form a pair; otherwise each is written
            // on its own, and a lone surrogate becomes U+FFFD.
            if (high >= 0xD800 && high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
                utf8_append_code_point(result, (((high & 0x3FFu) << 10) | (low & 0x3FFu)) + 0x10000);
            } else {
                append_mapped_unit(result, high);
                append_mapped_unit(result, low);
            }
        } else {
            append_mapped_unit(result, mapping(static_cast<char16_t>(cp)));
        }
        // A broken sequence is one U+FFFD with the continuation bytes that trail it; after a well-formed
        // character, a continuation byte is a stray one of its own and becomes U+FFFD in the next round.
        const bool malformed = cp == replacement_character && length == 1;
        // For the bytes E2 82 41 the lead is malformed with length 1, the loop below skips 82, and
        // the result is one U+FFFD followed by "A".
        i += length;
        while (malformed && i < n && (s[i] & 0xC0) == 0x80)
            ++i;
    }
    return result;
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as it stands, and '+' is not turned into a space.
// Decoded bytes are not read again, so "%2541" gives "%41". The result may hold null bytes or
// invalid UTF-8.
std::string str_percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Measures first, then formats straight into the grown string; an empty result or a formatting
// error leaves the text as it was. No argument may point into `text`, because growing it can move
// its characters.
void str_append_format(std::string& text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        const size_t at = text.size();
        // One byte more than the text needs, for the terminator vsnprintf writes; the second
        // resize takes it off again.
        text.resize(at + static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data() + at, static_cast<size_t>(length) + 1, format, args);
        text.resize(at + static_cast<size_t>(length));
    }
    va_end(args);
}
