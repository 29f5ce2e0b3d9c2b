#pragma once
// What the network diagnostics tests share: stand-in tools written as executable scripts, and counting a report's
// lines.

#include "tools/tests/standin_test_support.h"

#include <cstddef>
#include <filesystem>
#include <string>

// Writes the text as an executable file at the path (its folder made as needed).
inline void write_executable(const std::filesystem::path& path, const std::string& text)
{
    write_tree(path.parent_path().string(), { { path.filename().string(), text } });
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// How often the part occurs in the text, without overlaps.
inline size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
        ++n;
    return n;
}
