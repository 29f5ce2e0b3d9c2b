#include "core/installer/known_installs.h"

#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/types/command_line_options.h"
#include "core/types/str_utils.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string_view>

namespace {

// The errno-domain code of a missing file.
constexpr int32_t missing_file_code = 0x40000002;

bool known_installs_disabled() { return get_command_line_options().has_option("--no_known_installs"); }

// Lines with equal keys name one folder. Only letter case may differ between them: a line that is not valid
// UTF-8 keeps its bytes as its key (marked by 0xFF, which no lower-cased valid text holds), since lower-casing
// turns every malformed byte into U+FFFD and would make different folders one.
std::string folder_key(const std::string& line)
{
    if (get_app_settings().case_sensitive)
        return line;
    if (utf8_map_utf16_units(line, [](char16_t unit) { return unit; }) != line)
        return "\xFF" + line;
    return to_lowercase(line);
}

// A line naming a folder: absolute, and free of NUL bytes (the system would read the path only up to the
// first one, which is another folder).
bool names_a_folder(const std::string& line)
{
    return line.find('\0') == std::string::npos && is_absolute_path(line) && FILE_is_dir(line);
}

// A line ends at the first CR or LF; empty lines are dropped. Lines have no length limit, so a long path is
// never cut in two and written back as two broken entries.
std::vector<std::string> split_lines(const std::vector<uint8_t>& data)
{
    std::vector<std::string> lines;
    std::string current;
    for (uint8_t byte : data) {
        if (byte == '\r' || byte == '\n') {
            if (!current.empty())
                lines.push_back(std::move(current));
            current.clear();
        } else {
            current += static_cast<char>(byte);
        }
    }
    if (!current.empty())
        lines.push_back(std::move(current));
    return lines;
}

void append_line(std::vector<uint8_t>& data, const std::string& line)
{
    data.insert(data.end(), line.begin(), line.end());
    data.push_back('\n');
}

} // namespace

std::string known_installs_path()
{
    std::string folder;
    get_special_folder(special_folder_local_app_data, folder);
    // The root is what the folder lookup falls back to when the system names none; the registry never lives
    // there.
    if (folder.empty() || folder == special_folder_fallback)
        return {};
    return folder + known_installs_file_name;
}

void read_known_installs(std::vector<std::string>& list)
{
    list.clear();
    if (known_installs_disabled())
        return;
    const std::string path = known_installs_path();
    if (path.empty()) {
        std::fputs("WARNING: registration of this ombrane folder failed!\n", stdout);
        return;
    }
    std::vector<uint8_t> data;
    if (FILE_read_whole_file(path, data).failed())
        return;

    std::map<std::string, std::string> kept; // key -> line
    std::vector<std::string> absent; // lines that name no folder now; they stay in the file
    bool rewrite = false;
    for (const std::string& line : split_lines(data)) {
        // Only an absolute path can name an installation; anything else is left alone in the file.
        if (!names_a_folder(line)) {
            absent.push_back(line);
            continue;
        }
        const std::string key = folder_key(line);
        auto it = kept.find(key);
        if (it == kept.end()) {
            kept.emplace(key, line);
        } else if (line < it->second) {
            debug_log_printf(
                2, "INS", "Found duplicated paths in the installer registry: %s, %s", line.c_str(), it->second.c_str());
            it->second = line;
            rewrite = true;
        }
    }
    for (const auto& entry : kept)
        list.push_back(entry.second);
    std::sort(list.begin(), list.end());

    if (!rewrite)
        return;
    std::vector<uint8_t> contents;
    for (const std::string& folder : list)
        append_line(contents, folder);
    for (const std::string& line : absent)
        append_line(contents, line);
    if (FILE_write_whole_file(path, contents).failed())
        debug_log_printf(3, "INS",
            "The installer could not write to the file %s to rewrite the list of Corvida installations", path.c_str());
}

bool register_known_install(const std::string& folder)
{
    if (known_installs_disabled())
        return false;
    const std::string path = known_installs_path();
    if (path.empty()) {
        std::fputs("WARNING: The installer was unable to register this copy of Corvida; the Corvida updater may not "
                   "be able to find and update Corvida! (The installer could not locate the user's preferences "
                   "folder.)\n",
            stdout);
        return false;
    }
    if (folder.empty() || folder.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        debug_log_printf(
            3, "INS", "Refusing to register the installation folder \"%s\": not a single line", folder.c_str());
        return false;
    }

    std::vector<uint8_t> data;
    const err_code_t read = FILE_read_whole_file(path, data);
    if (read.failed() && read.code != missing_file_code) {
        // Writing now would replace a registry we could not read with a single line.
        debug_log_printf(
            3, "INS", "The installer could not read %s; %s is not registered", path.c_str(), folder.c_str());
        std::fputs(("WARNING: The installer could not write to the file " + path
                       + " to register this copy of Corvida for the Corvida updater.\n")
                       .c_str(),
            stdout);
        return false;
    }
    const bool ignore_case = !get_app_settings().case_sensitive;
    const std::string folder_lower = ignore_case ? to_lowercase(folder) : std::string();
    for (const std::string& line : split_lines(data)) {
        if (line == folder)
            return false;
        if (ignore_case && to_lowercase(line) == folder_lower)
            debug_log_printf(0, "INS",
                "Requested registration of Corvida path with different capitalization (new: %s, old: %s)",
                folder.c_str(), line.c_str());
    }

    // The file may come from another program without a final line end; the new line must not join the last.
    if (!data.empty() && data.back() != '\n' && data.back() != '\r')
        data.push_back('\n');
    append_line(data, folder);
    if (FILE_write_whole_file(path, data).failed()) {
        std::fputs(("WARNING: The installer could not write to the file " + path
                       + " to register this copy of Corvida for the Corvida updater.\n")
                       .c_str(),
            stdout);
        return false;
    }
    return true;
}

void withdraw_known_install(const std::string& folder)
{
    if (known_installs_disabled() || folder.empty())
        return;
    const std::string path = known_installs_path();
    if (path.empty())
        return;
    std::vector<uint8_t> data;
    if (FILE_read_whole_file(path, data).failed())
        return;
    // Line by line with its own line ends (LF, CR LF, CR, or none at the end), so that every other line reaches
    // the file again with exactly its bytes.
    std::vector<uint8_t> kept;
    kept.reserve(data.size());
    bool removed = false;
    size_t begin = 0;
    while (begin < data.size()) {
        size_t end = begin;
        while (end < data.size() && data[end] != '\r' && data[end] != '\n')
            ++end;
        size_t next = end;
        if (next < data.size() && data[next] == '\r')
            ++next;
        if (next < data.size() && data[next] == '\n')
            ++next;
        if (end > begin && std::string_view(reinterpret_cast<const char*>(data.data() + begin), end - begin) == folder)
            removed = true;
        else
            kept.insert(kept.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
                data.begin() + static_cast<std::ptrdiff_t>(next));
        begin = next;
    }
    if (!removed)
        return;
    if (FILE_write_whole_file(path, kept).failed()) {
        debug_log_printf(3, "INS",
            "The installer could not write to the file %s to remove %s from the list of Corvida installations",
            path.c_str(), folder.c_str());
        return;
    }
    debug_log_printf(1, "INS", "Removed %s from the list of Corvida installations", folder.c_str());
}
