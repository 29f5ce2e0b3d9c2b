/*
 * Brings path texts into one form, takes them apart and finds the program's and the user's
 * folders. The text functions only look at bytes, so a path need not exist. The two small tests
 * for separators and drive prefixes decide for the others what counts as absolute and where a path
 * splits. Folder lookups run through get_special_folder, which gets the program's own paths from
 * get_executable_path and the others from the platform calls.
 */
#include "core/files/paths.h"

#include "core/types/product_info.h"
#include "platform/file_system.h"
#include "platform/special_folders.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_drive_prefix(std::string_view path) { return path.size() >= 3 && path[1] == ':' && path[2] == '\\'; }

// An empty folder would come out as "/", the root, so callers test for empty first.
std::string with_trailing_separator(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace

void get_special_folder(int kind, std::string& out)
{
    // What Linux hands back is already in program form; running it through path_from_native would turn a ':'
    // or '\' inside a real folder name into a separator and name another folder.
    std::string folder;
    switch (kind) {
    case special_folder_program_folder:
        get_executable_path(out, 2);
        return;
    case special_folder_program_file:
        get_executable_path(out, 1);
        return;
    case special_folder_desktop:
        folder = platform_desktop_folder();
        break;
    case special_folder_temp:
        // The one folder with no fallback: when the user's private temporary folder is refused (a planted link,
        // another owner), the root would put the program's temporary files where anyone may read or place them.
        out = platform_temp_folder();
        if (!out.empty())
            out = with_trailing_separator(std::move(out));
        return;
    case special_folder_local_app_data:
        folder = platform_local_data_folder();
        break;
    default:
        break;
    }
    // Unknown kinds and failed lookups both arrive here with folder still empty.
    out = folder.empty() ? std::string(special_folder_fallback) : with_trailing_separator(std::move(folder));
}

void path_from_native(std::string& path)
{
    // The three bytes of a drive prefix are skipped, so "C:\a\b" becomes "C:\a/b".
    const size_t start = has_drive_prefix(path) ? 3 : 0;
    for (size_t i = start; i < path.size(); ++i)
        if (path[i] == '\\' || path[i] == ':')
            path[i] = '/';
}

void path_to_native(std::string& path)
{
    path_from_native(path);
    for (char& c : path)
        if (c == '\\')
            c = '/';
}

bool is_absolute_path(std::string_view path)
{
    return has_drive_prefix(path) || (!path.empty() && is_separator(path[0]));
}

void make_full_path(std::string& path)
{
    if (is_absolute_path(path))
        return;
    const product_info* info = get_product_info();
    // The two texts are joined as they are, so a base folder that is not empty must bring its own
    // trailing '/'.
    if (info && !info->base_folder.empty())
        path.insert(0, info->base_folder);
}

std::string FILE_native_path(const std::string& path)
{
    std::string copy = path;
    make_full_path(copy);
    return copy;
}

void path_file_name(std::string_view path, std::string& out)
{
    const size_t n = path.size();
    if (n == 0) {
        out.clear();
        return;
    }
    // For "a/b/c/" the search starts at 'c' (index 4), stops at index 3 and returns "c/". Index 0
    // is left to the test after the loop, which turns "/x" into "x".
    size_t i = n - 1;
    if (i >= 1 && is_separator(path[i]))
        i = n - 2;
    while (i > 0) {
        if (is_separator(path[i])) {
            out.assign(path.substr(i + 1));
            return;
        }
        --i;
    }
    if (is_separator(path[0]))
        out.assign(path.substr(1));
    else
        out.assign(path);
}

std::string strip_file_name_chars(std::string text)
{
    static constexpr char removed[] = { '/', '\\', '\0', '<', '>', ':', '"', '|', '?', '*', '~' };
    for (char c : removed)
        std::erase(text, c);
    return text;
}

std::string FILE_get_dir_part(std::string_view path)
{
    const size_t n = path.size();
    if ((n == 2 || n == 3) && path[1] == ':')
        return std::string(path);
    if (n == 1 && is_separator(path[0]))
        return std::string(path);
    if (n == 0)
        return {};
    // Leaving a trailing separator out of the search makes "a/b/" (end 3) stop at the '/' before
    // 'b' and give "a/".
    size_t end = n;
    if (is_separator(path[n - 1]))
        --end;
    for (size_t i = end; i > 0; --i)
        if (is_separator(path[i - 1]))
            return std::string(path.substr(0, i));
    return {};
}

void get_executable_path(std::string& out, int flag)
{
    out = platform_executable_file();
    if (flag == 2 && !out.empty())
        out = FILE_get_dir_part(out);
}
