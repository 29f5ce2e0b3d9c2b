#include "platform/unicode/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

struct role_range {
    char32_t first;
    char32_t last;
    unicode_role role;
};

// Every range of code points whose role is not unicode_role::shown, in order; written at the build from GLib's
// character tables (unicode_table_main.cpp), so that the programs need not load GLib to read them.
constexpr role_range role_ranges[] = {
#include "unicode_roles_table.inc"
};

static_assert(std::size(role_ranges) > 0);

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `bytes` and its code point, or 0 when none starts
// there. The ranges are those of the Unicode standard's table of well-formed byte sequences: no overlong form, no
// surrogate, nothing past U+10FFFF.
size_t decode_one(std::string_view bytes, char32_t& code_point)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    size_t length;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            second_low = 0xA0;
        else if (lead == 0xED)
            second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            second_low = 0x90;
        else if (lead == 0xF4)
            second_high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() < length || byte(1) < second_low || byte(1) > second_high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (!is_continuation(byte(i)))
            return 0;
    char32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i)
        value = (value << 6) | (byte(i) & 0x3F);
    code_point = value;
    return length;
}

} // namespace

std::u32string unicode_code_points(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code_point = 0;
        const size_t length = decode_one(text, code_point);
        out += length ? code_point : U'\uFFFD';
        text.remove_prefix(length ? length : 1);
    }
    return out;
}

unicode_role unicode_role_of(char32_t code_point)
{
    const auto after = std::upper_bound(std::begin(role_ranges), std::end(role_ranges), code_point,
        [](char32_t c, const role_range& range) { return c < range.first; });
    if (after == std::begin(role_ranges))
        return unicode_role::shown;
    const role_range& range = *std::prev(after);
    return code_point <= range.last ? range.role : unicode_role::shown;
}
