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

} // namespace

std::vector<std::string> platform_parse_optical_mounts(std::string_view mounts_text)
{
    std::vector<std::string> roots;
    size_t at = 0;
    while (at < mounts_text.size()) {
        size_t end = mounts_text.find('\n', at);
        if (end == std::string_view::npos)
            end = mounts_text.size();
        const std::vector<std::string_view> fields = split_fields(mounts_text.substr(at, end - at));
        at = end + 1;
        if (fields.size() < 3 || !is_optical(fields[0], fields[2]))
            continue;
        std::string root = unescape_mount_field(fields[1]);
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

std::vector<std::string> platform_optical_drive_roots()
{
    FILE* mounts = std::fopen("/proc/self/mounts", "re");
    if (!mounts)
        return {};
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, mounts)) > 0)
        text.append(buffer, n);
    std::fclose(mounts);
    return platform_parse_optical_mounts(text);
}
