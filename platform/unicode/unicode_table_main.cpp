// The build step that writes the table of code point ranges whose role is not unicode_role::shown, from GLib's
// character tables, as C++ initialisers that unicode_text.cpp includes:
//   corvida-unicode-table <out file>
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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvida-unicode-table <out file>\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Written at the build by corvida-unicode-table from GLib %u.%u.%u's character tables.\n",
        glib_major_version, glib_minor_version, glib_micro_version);
    constexpr char32_t last_code_point = 0x10FFFF;
    char32_t first = 0;
    unicode_role role = unicode_glib_role(0);
    for (char32_t c = 1; c <= last_code_point + 1; ++c) {
        const unicode_role next = c <= last_code_point ? unicode_glib_role(c) : unicode_role::shown;
        if (c <= last_code_point && next == role)
            continue;
        if (role != unicode_role::shown)
            std::fprintf(out, "{ 0x%05X, 0x%05X, unicode_role::%s },\n", static_cast<unsigned>(first),
                static_cast<unsigned>(c - 1), role_name(role));
        first = c;
        role = next;
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
