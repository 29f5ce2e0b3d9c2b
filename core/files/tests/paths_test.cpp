#include "core/files/paths.h"
#include "platform/special_folders.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

struct text_case {
    const char* name;
    std::string input;
    std::string want;
};

} // namespace

TEST(paths, native_text_becomes_program_form)
{
    const text_case cases[] = {
        { "drive prefix kept", "C:\\Users\\Ann\\Desktop\\", "C:\\Users/Ann/Desktop/" },
        { "colon without a drive prefix", "D:/data", "D//data" },
        { "network share", "\\\\server\\share", "//server/share" },
        { "linux path unchanged", "/home/ann/Desktop/", "/home/ann/Desktop/" },
        // Bytes that are not UTF-8 are a real Linux file name: recoding them would name another file.
        { "latin-1 bytes kept", std::string("/tmp/k\xF6rper\\x"), std::string("/tmp/k\xF6rper/x") },
        { "empty", "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.input;
        path_from_native(text);
        EXPECT_EQ(text, c.want);
    }
    std::string native = "C:\\Users/Ann/a:b";
    path_to_native(native);
    EXPECT_EQ(native, "C:/Users/Ann/a/b"); // the native form on Linux uses '/'
}

TEST(paths, absolute_and_full_paths)
{
    for (const char* absolute : { "/abc", "\\abc", "C:\\x" })
        EXPECT_TRUE(is_absolute_path(absolute)) << absolute;
    for (const char* relative : { "abc", "C:/x", "", "a/b" })
        EXPECT_FALSE(is_absolute_path(relative)) << relative;
    // The base folder is empty, so relative paths stay relative to the working folder.
    std::string path = "abc/def";
    make_full_path(path);
    EXPECT_EQ(path, "abc/def");
    EXPECT_EQ(FILE_native_path("/x/y"), "/x/y");
}

TEST(paths, last_component_and_folder_part)
{
    const text_case names[] = {
        { "file", "a/b/c.txt", "c.txt" },
        { "folder keeps its separator", "a/b/c/", "c/" },
        { "leading separator", "/abc", "abc" },
        { "bare name", "abc", "abc" },
        { "lone separator", "/", "" },
        { "empty", "", "" },
        { "backslash separates", "a\\b\\c.txt", "c.txt" },
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        std::string out = "stale";
        path_file_name(c.input, out);
        EXPECT_EQ(out, c.want);
    }
    const text_case parts[] = {
        { "file", "a/b/c.txt", "a/b/" },
        { "folder gives its parent", "a/b/", "a/" },
        { "root child", "/x", "/" },
        { "root", "/", "/" },
        { "drive alone", "C:", "C:" },
        { "drive root", "C:\\", "C:\\" },
        { "no separator", "file.txt", "" },
        { "backslash", "C:\\a\\b", "C:\\a\\" },
    };
    for (const auto& c : parts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FILE_get_dir_part(c.input), c.want);
    }
    EXPECT_EQ(strip_file_name_chars("a/b:c?.txt"), "abc.txt");
    EXPECT_EQ(strip_file_name_chars(std::string("x<>\0|\"*~\\y", 10)), "xy");
}

TEST(paths, special_folders_follow_the_environment)
{
    test_folder folder;
    scoped_env env;
    env.set("HOME", (folder / "home").c_str());
    env.set("XDG_DESKTOP_DIR", nullptr);
    env.set("XDG_DATA_HOME", nullptr);
    env.set("TMPDIR", nullptr);

    std::string out;
    get_special_folder(special_folder_desktop, out);
    EXPECT_EQ(out, folder / "home/Desktop/");
    get_special_folder(special_folder_local_app_data, out);
    EXPECT_EQ(out, folder / "home/.local/share/");
    get_special_folder(special_folder_temp, out);
    EXPECT_EQ(out, platform_temp_folder() + "/"); // the user's private folder below it
    EXPECT_EQ(out.rfind("/tmp/corvida-", 0), 0u) << out;

    env.set("XDG_DESKTOP_DIR", (folder / "desk/").c_str()); // one trailing separator, never two
    env.set("XDG_DATA_HOME", "relative/ignored"); // relative XDG values are to be ignored
    folder.write("tmp/.keep", "");
    env.set("TMPDIR", (folder / "tmp").c_str());
    get_special_folder(special_folder_desktop, out);
    EXPECT_EQ(out, folder / "desk/");
    get_special_folder(special_folder_local_app_data, out);
    EXPECT_EQ(out, folder / "home/.local/share/");
    get_special_folder(special_folder_temp, out);
    EXPECT_EQ(out, platform_temp_folder() + "/");
    EXPECT_EQ(out.rfind(folder / "tmp/corvida-", 0), 0u) << out;

    env.set("HOME", nullptr);
    env.set("XDG_DESKTOP_DIR", nullptr);
    get_special_folder(special_folder_desktop, out);
    EXPECT_EQ(out, "/");
    get_special_folder(7, out);
    EXPECT_EQ(out, "/");

    // A refused private folder (here: a link planted where it belongs) gives no temporary folder, never the root.
    std::error_code made;
    std::filesystem::create_directories(folder / "other", made);
    env.set("TMPDIR", (folder / "planted").c_str());
    std::filesystem::create_directories(folder / "planted", made);
    std::filesystem::create_directory_symlink(
        folder / "other", folder / ("planted/corvida-" + std::to_string(::geteuid())), made);
    ASSERT_FALSE(made) << made.message();
    out = "stale";
    get_special_folder(special_folder_temp, out);
    EXPECT_EQ(out, "");
}

TEST(paths, program_file_and_folder)
{
    std::string file;
    std::string folder;
    get_special_folder(special_folder_program_file, file);
    get_special_folder(special_folder_program_folder, folder);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    ASSERT_EQ(folder.back(), '/');
    std::string name;
    path_file_name(file, name);
    EXPECT_EQ(folder + name, file);
}
