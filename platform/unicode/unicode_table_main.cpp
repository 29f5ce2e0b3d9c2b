// The build step that writes, from GLib's character tables, the table of code point ranges whose role is not
// unicode_role::shown and the table of those whose spacing is not unicode_spacing::word, as C++ initialisers that
// unicode_text.cpp includes:
//   corvida-unicode-table <roles file> <spacing file>
#include "platform/unicode/unicode_glib_role.h"

#include <cstdio>

namespace {

const char* role_name(unicode_role role)
{
    switch (role) {
    case unicode_role::mark:
        return "mark";
    case unicode_role::line_control:
        return "line_control";
    case unicode_role::hidden:
        return "hidden";
    case unicode_role::shown:
        break;
    }
    return "shown";
}

const char* spacing_name(unicode_spacing spacing)
{
    switch (spacing) {
    case unicode_spacing::blank:
        return "blank";
    case unicode_spacing::invisible:
        return "invisible";
    case unicode_spacing::word:
        break;
    }
    return "word";
}

// Writes the ranges of code points whose value (of_code_point) is not the usual one, named by name_of, and closes
// the file: false (the failure told) when it cannot be written.
template <class Value, class Of, class Name>
bool write_table(const char* path, const char* what, Value usual, Of of_code_point, Name name_of)
{
    std::FILE* out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        return false;
    }
    std::fprintf(out,
        "// Written at the build by corvida-unicode-table from GLib %u.%u.%u's character tables"
        " (unicode_glib_role.h).\n",
        glib_major_version, glib_minor_version, glib_micro_version);
    constexpr char32_t last_code_point = 0x10FFFF;
    char32_t first = 0;
    Value value = of_code_point(0);
    for (char32_t c = 1; c <= last_code_point + 1; ++c) {
        const Value next = c <= last_code_point ? of_code_point(c) : usual;
        if (c <= last_code_point && next == value)
            continue;
        if (value != usual)
            std::fprintf(out, "{ 0x%05X, 0x%05X, %s::%s },\n", static_cast<unsigned>(first),
                static_cast<unsigned>(c - 1), what, name_of(value));
        first = c;
        value = next;
    }
    if (std::fclose(out) != 0) {
        std::perror(path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: corvida-unicode-table <roles file> <spacing file>\n");
        return 2;
    }
    if (!write_table(argv[1], "unicode_role", unicode_role::shown, unicode_glib_role, role_name))
        return 1;
    if (!write_table(argv[2], "unicode_spacing", unicode_spacing::word, unicode_glib_spacing, spacing_name))
        return 1;
    return 0;
}
