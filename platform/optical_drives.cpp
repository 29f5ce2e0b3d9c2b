#include "platform/optical_drives.h"

#include "platform/mount_fields.h"

#include <cstdio>

namespace {

std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t')
            ++at;
        if (at > start)
            fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

bool is_optical(std::string_view source, std::string_view type)
{
    return type == "iso9660" || type == "udf" || source.substr(0, 7) == "/dev/sr";
}

// One mount of a table line.
struct mount_line {
    std::string_view source;
    std::string_view point; // still escaped
    std::string_view type;
};

// /proc/self/mounts: source, mount point, type, options, ...
bool read_mounts_line(const std::vector<std::string_view>& fields, mount_line& out)
{
    if (fields.size() < 3)
        return false;
    out = { fields[0], fields[1], fields[2] };
    return true;
}

// /proc/self/mountinfo: id, parent, major:minor, root, mount point, options, optional fields, "-", type, source,
// super options.
bool read_mountinfo_line(const std::vector<std::string_view>& fields, mount_line& out)
{
    constexpr size_t first_optional = 6;
    size_t dash = first_optional;
    while (dash < fields.size() && fields[dash] != "-")
        ++dash;
    if (dash + 2 >= fields.size())
        return false;
    out = { fields[dash + 2], fields[4], fields[dash + 1] };
    return true;
}

template <class Reader> std::vector<std::string> parse_table(std::string_view text, Reader read_line)
{
    std::vector<std::string> roots;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::vector<std::string_view> fields = split_fields(text.substr(at, end - at));
        at = end + 1;
        mount_line mount;
        if (!read_line(fields, mount) || !is_optical(mount.source, mount.type))
            continue;
        std::string root = unescape_mount_field(mount.point);
        // A mount point is absolute; anything else is not a place the program can read from. No real one holds
        // a NUL byte (an escaped one would cut the path short to another folder).
        if (root.empty() || root[0] != '/' || root.find('\0') != std::string::npos)
            continue;
        if (root.back() != '/')
            root += '/';
        bool seen = false;
        for (const std::string& r : roots)
            seen = seen || r == root;
        if (!seen)
            roots.push_back(std::move(root));
    }
    return roots;
}

} // namespace

std::vector<std::string> platform_parse_optical_mounts(std::string_view mounts_text)
{
    return parse_table(mounts_text, &read_mounts_line);
}

std::vector<std::string> platform_parse_optical_mountinfo(std::string_view mountinfo_text)
{
    return parse_table(mountinfo_text, &read_mountinfo_line);
}

std::vector<std::string> platform_optical_drive_roots()
{
    FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts)
        return {};
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, mounts)) > 0)
        text.append(buffer, n);
    std::fclose(mounts);
    return platform_parse_optical_mountinfo(text);
}
