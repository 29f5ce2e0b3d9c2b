#pragma once
// Program paths and the well-known folders.
//
// A program path is UTF-8 with '/' as separator; a path that names a folder ends with '/'. Wherever a
// separator is tested, '\' counts too, so paths written in the Windows style by data files still split right.
// A path is absolute when it begins with a separator or with a drive prefix (letter, ':', '\'), which is kept
// as written; on Linux the root is '/' and the native form of a path is the program form itself, as plain
// bytes. Relative paths are taken below the base folder of product_info, which is empty, so they stay relative
// to the working folder.
//
// Pure functions of their arguments (the special folders read the environment and /proc/self/exe); any thread.

#include <string>
#include <string_view>

enum special_folder_kind : int {
    special_folder_program_folder = 0, // the running program's folder, ending with '/'
    special_folder_program_file = 1, // the running program's own file
    special_folder_desktop = 2, // ending with '/'
    special_folder_temp = 3, // ending with '/'
    special_folder_local_app_data = 4, // ending with '/'
};

// The fallback for a folder the system cannot give, and for unknown kinds: the root. The temporary folder has
// none: when the user's private one cannot be had, out is empty and the caller has no temporary folder.
inline constexpr const char* special_folder_fallback = "/";

void get_special_folder(int kind, std::string& out);

// Native text to program form: every '\' and ':' after an optional drive prefix becomes '/'. Bytes that are not
// valid UTF-8 are left as they are: on Linux they are the file's real name, and recoding them would name
// another file.
void path_from_native(std::string& path);

// Program form to the native form, which on Linux uses '/' like the program form: path_from_native, then the
// drive prefix's own '\' becomes '/' too.
void path_to_native(std::string& path);

bool is_absolute_path(std::string_view path);

// A relative path gets the base folder in front; an absolute one stays. An empty path becomes the base folder.
void make_full_path(std::string& path);

// The path the system calls take: make_full_path of a copy (UTF-8 bytes are the native encoding here).
std::string FILE_native_path(const std::string& path);

// The last component; one trailing separator is ignored when looking for it but stays in the result
// ("a/b/c/" gives "c/"). A lone "/" and the empty text give the empty text.
void path_file_name(std::string_view path, std::string& out);

// The text without '/', '\', NUL, '<', '>', ':', '"', '|', '?', '*' and '~', for turning user text into a file
// name.
std::string strip_file_name_chars(std::string text);

// The path without its last component, keeping the separator before it ("a/b/c.txt" gives "a/b/", "a/b/" gives
// "a/", "/x" gives "/"). A drive alone ("C:", "C:\") and the root "/" are returned whole; a path without a
// separator gives the empty text.
std::string FILE_get_dir_part(std::string_view path);

// The running program's file (flag 1) or its folder with the trailing '/' (flag 2), from /proc/self/exe.
// Empty when the system does not say.
void get_executable_path(std::string& out, int flag);
