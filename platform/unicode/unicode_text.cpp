#include "platform/unicode/unicode_text.h"

#include "core/types/encoding.h"

#include <algorithm>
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

struct spacing_range {
    char32_t first;
    char32_t last;
    unicode_spacing spacing;
};

// Every range of code points that are no part of a word, in order; written at the build with the roles.
constexpr spacing_range spacing_ranges[] = {
#include "unicode_spacing_table.inc"
};

static_assert(std::size(spacing_ranges) > 0);

} // namespace

std::u32string unicode_code_points(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t length = 0;
        char32_t code_point = 0;
        out += utf8_read_well_formed(text, length, code_point) ? code_point : U'\uFFFD';
        text.remove_prefix(length);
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

unicode_spacing unicode_spacing_of(char32_t code_point)
{
    const auto after = std::upper_bound(std::begin(spacing_ranges), std::end(spacing_ranges), code_point,
        [](char32_t c, const spacing_range& range) { return c < range.first; });
    if (after == std::begin(spacing_ranges))
        return unicode_spacing::word;
    const spacing_range& range = *std::prev(after);
    return code_point <= range.last ? range.spacing : unicode_spacing::word;
}
