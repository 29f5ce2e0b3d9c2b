// The known-installations file from any lines. Each input line is a folder name below a scratch folder, made
// there when it is a plain name; the registry lists them as absolute paths. Reading never loses a line that
// names another existing folder: only lines that differ in letter case alone (on a case-blind system) are one
// installation, and a line holding a NUL names no folder.
#include "core/debug/app_settings.h"
#include "core/installer/known_installs.h"
#include "core/types/str_utils.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;

// A name the registry can hold as one line of a folder of its own.
bool plain_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0\r", 3)) == std::string::npos
        && name.size() < 200;
}

bool valid_utf8(const std::string& text)
{
    return utf8_map_utf16_units(text, [](char16_t unit) { return unit; }) == text;
}

std::vector<std::string> file_lines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::string current;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            if (!current.empty())
                lines.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

} // namespace

CORVIDA_FUZZ_TARGET(known_installs)
{
    const std::string root = fuzz_scratch_folder() + "known/";
    std::error_code error;
    fs::remove_all(root, error);
    fs::create_directories(root + "data", error);
    fs::create_directories(root + "dirs", error);
    setenv("XDG_DATA_HOME", (root + "data").c_str(), 1);

    // The last byte picks the case rule.
    const bool case_blind = size > 0 && (data[size - 1] & 1);
    get_app_settings().case_sensitive = case_blind ? 0 : 1;

    std::vector<std::string> names(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            names.emplace_back();
        else
            names.back() += static_cast<char>(data[i]);
    }
    std::string registry;
    std::vector<std::string> folders; // the lines that name an existing folder
    for (const std::string& name : names) {
        const std::string line = root + "dirs/" + name;
        if (plain_name(name)) {
            fs::create_directory(line, error);
            if (fs::is_directory(line, error))
                folders.push_back(line);
        }
        registry += line + "\n";
    }
    const std::string path = known_installs_path();
    if (path.empty())
        std::abort();
    {
        std::ofstream out(path, std::ios::binary);
        out << registry;
    }

    std::vector<std::string> list;
    read_known_installs(list);
    const std::vector<std::string> after = file_lines(path);
    for (const std::string& folder : folders) {
        const bool kept = std::any_of(after.begin(), after.end(), [&](const std::string& line) {
            return line == folder
                || (case_blind && valid_utf8(line) && valid_utf8(folder) && to_lowercase(line) == to_lowercase(folder));
        });
        if (!kept)
            std::abort();
    }
    for (const std::string& entry : list)
        if (entry.find('\0') != std::string::npos || !fs::is_directory(entry, error))
            std::abort();
    if (!std::is_sorted(list.begin(), list.end()) || std::adjacent_find(list.begin(), list.end()) != list.end())
        std::abort();
    return 0;
}
