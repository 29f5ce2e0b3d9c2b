// The mount tables, in the mounts and the mountinfo forms, from any text: every root a reader finds ends in '/',
// is listed once, holds no NUL (a path that the system would cut short names another folder), and a field
// escaped the kernel's way unescapes to bytes that escape back to it.
#include "platform/mount_fields.h"
#include "platform/optical_drives.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

std::string escape_field(const std::string& bytes)
{
    std::string out;
    for (const unsigned char c : bytes) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

CORVIDA_FUZZ_TARGET(mount_table)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto parse : { &platform_parse_optical_mounts, &platform_parse_optical_mountinfo }) {
        std::set<std::string> seen;
        for (const std::string& root : parse(text)) {
            if (root.empty() || root.back() != '/' || root.find('\0') != std::string::npos || !seen.insert(root).second)
                std::abort();
        }
    }

    const std::string field = unescape_mount_field(text);
    if (field.size() > text.size())
        std::abort();
    // A field of plain bytes survives the kernel's escaping and this unescaping unchanged.
    std::string plain(text);
    plain.erase(std::remove(plain.begin(), plain.end(), '\0'), plain.end());
    if (unescape_mount_field(escape_field(plain)) != plain)
        std::abort();
    return 0;
}
