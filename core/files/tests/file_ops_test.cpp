/*
 * Runs the file and folder helpers against real files on disk and checks both the returned code
 * and what is left there afterwards. Tests that touch the disk build their own test_folder, so no
 * state passes between them. Inside a test the steps do depend on each other: files written,
 * locked or moved by one step are the starting point of the next, so the order matters. Refusals
 * are checked twice over, by the code and by reading back the contents that must not have changed.
 */
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/files/file_stream.h"
#include "platform/file_system.h"
#include "tools/testing/test_folder.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {
// The four codes share their high bits and carry the error number in the low byte: 0x29 is 41.
// They are written out as numbers, so the tests do not depend on the errno values of the platform
// they run on.
constexpr uint32_t missing_code = 0x40000002;
constexpr uint32_t denied_code = 0x4000000D;
constexpr uint32_t exists_code = 0x40000011;
constexpr uint32_t not_empty_code = 0x40000029; // ENOTEMPTY in the run-time's numbering (41)

// The cast gives the code the type of the constants above, so EXPECT_EQ compares two unsigned
// values.
uint32_t code_of(const err_code_t& e) { return static_cast<uint32_t>(e.code); }

// Lists one level only and gives bare names, in whatever order the directory iterator yields them.
// A comparison against more than one expected name would need sorting first. A missing folder
// makes the iterator throw, which fails the test.
std::vector<std::string> fs_names_below(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}
}

TEST(file_ops, whole_file_read_reports_where_it_failed)
{
    test_folder folder;
    // The buffer, source and line start with values that a failed read must overwrite. If the
    // buffer started empty, the check that it is cleared on failure would prove nothing.
    std::vector<uint8_t> data = string_to_bytes("stale contents");
    std::string source = "x";
    int32_t line = 0;
    const err_code_t missing = FILE_read_whole_file(folder / "missing.bin", data, &source, &line);
    EXPECT_EQ(code_of(missing), missing_code);
    EXPECT_EQ(missing.message, folder / "missing.bin");
    EXPECT_EQ(source, "files/file_ops.cpp");
    EXPECT_GT(line, 0);
    EXPECT_TRUE(data.empty());

    folder.write("empty.bin", "");
    // The same source and line variables are passed again, so this shows that success resets the
    // location to "" and -1 and does not leave the earlier failure in place. An empty file is a
    // success with no bytes, unlike a missing one.
    EXPECT_TRUE(FILE_read_whole_file(folder / "empty.bin", data, &source, &line).ok());
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(source, "");
    EXPECT_EQ(line, -1);

    // Only failure is asked for here, not a particular code. The call also shows that the two
    // location arguments may be left out.
    fs::create_directory(folder / "a folder");
    EXPECT_TRUE(FILE_read_whole_file(folder / "a folder", data).failed());
}

TEST(file_ops, whole_file_round_trip_of_a_large_file)
{
    test_folder folder;
    // 3 MiB plus 17 bytes is 3145745, an odd size, so the last part of the file cannot fill a
    // block of any even size.
    std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
    // The bytes run 7, 138, 13 (269 - 256) and so on. Because 131 is odd, all 256 values appear
    // before the pattern repeats, so lost or shifted bytes show up in the comparison unless the
    // shift is a multiple of 256.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    ASSERT_TRUE(FILE_write_whole_file(folder / "big.bin", data).ok());
    std::vector<uint8_t> back;
    ASSERT_TRUE(FILE_read_whole_file(folder / "big.bin", back).ok());
    EXPECT_EQ(back, data);
    // Writing no bytes over a large file must cut it to zero length; it is neither an error nor a
    // request to leave the file alone.
    ASSERT_TRUE(FILE_write_whole_file(folder / "big.bin", {}).ok());
    EXPECT_EQ(fs::file_size(folder / "big.bin"), 0u);
    EXPECT_EQ(folder.tree(), std::vector<std::string> { "big.bin" }); // no temporary file left behind
}

TEST(file_ops, whole_file_write_never_leaves_a_half_file)
{
    test_folder folder;
    folder.write("keep.txt", "the good contents");
    // The mode is set explicitly so that the later check that a replacement keeps it does not
    // depend on the umask of the user running the tests.
    fs::permissions(folder / "keep.txt", fs::perms(0640));

    // A writer that stops before it commits leaves the old file whole and no temporary file.
    {
        // The inner block matters: the writer is destroyed at its closing brace without a commit,
        // and the checks after the block look at what the destructor left behind.
        platform_replacing_file writer;
        ASSERT_EQ(writer.open(folder / "keep.txt"), 0);
        ASSERT_EQ(writer.write("half", 4), 0);
        // Read while the writer is still open, so the new bytes must not be visible under the
        // final name before a commit.
        EXPECT_EQ(folder.read("keep.txt"), "the good contents");
    }
    EXPECT_EQ(folder.read("keep.txt"), "the good contents");
    EXPECT_EQ(folder.tree(), std::vector<std::string> { "keep.txt" });

    ASSERT_TRUE(FILE_write_whole_file(folder / "keep.txt", string_to_bytes("new")).ok());
    EXPECT_EQ(folder.read("keep.txt"), "new");
    EXPECT_EQ(fs::status(folder / "keep.txt").permissions(), fs::perms(0640)); // the file keeps its mode

    // A missing folder is not created, and nothing appears.
    const err_code_t no_folder = FILE_write_whole_file(folder / "nowhere/x.txt", string_to_bytes("x"));
    // The code is that of a missing path, and the message is the full path asked for, not just the
    // folder that was absent.
    EXPECT_EQ(code_of(no_folder), missing_code);
    EXPECT_EQ(no_folder.message, folder / "nowhere/x.txt");
    EXPECT_FALSE(folder.exists("nowhere"));

    // A write through a link replaces the file it names; the link stays a link.
    fs::create_symlink(folder / "keep.txt", folder / "link.txt");
    ASSERT_TRUE(FILE_write_whole_file(folder / "link.txt", string_to_bytes("via link")).ok());
    EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
    EXPECT_EQ(folder.read("keep.txt"), "via link");
}

TEST(file_ops, read_only_files_are_honoured_whoever_runs_the_program)
{
    // On POSIX systems the superuser passes write permission checks, and removing a file depends
    // on the rights of its folder, not of the file. The refusals below therefore cannot be left to
    // the system alone; the helpers must give them for every user.
    test_folder folder;
    folder.write("ro.txt", "original");
    folder.make_read_only("ro.txt");

    EXPECT_EQ(code_of(FILE_write_whole_file(folder / "ro.txt", string_to_bytes("over"))), denied_code);
    EXPECT_EQ(code_of(FILE_delete(folder / "ro.txt")), denied_code);
    folder.write("source.txt", "copy");
    EXPECT_EQ(code_of(FILE_copy_file(folder / "source.txt", folder / "ro.txt")), denied_code);
    // Opening with "wb" would empty the file at once, so the refusal has to come before the open.
    // The read of "original" further down confirms that neither this nor the stream open truncated
    // it.
    EXPECT_EQ(FILE_fopen((folder / "ro.txt").c_str(), "wb"), nullptr);
    FILE* reading = FILE_fopen((folder / "ro.txt").c_str(), "rb");
    EXPECT_NE(reading, nullptr);
    // EXPECT_NE lets the test go on after a failure, and fclose must not be given a null pointer.
    if (reading)
        std::fclose(reading);
    k_std::ofstream stream;
    FILE_open_ofstream(stream, (folder / "ro.txt").c_str(), std::ios::binary);
    EXPECT_TRUE(stream.fail());
    EXPECT_EQ(folder.read("ro.txt"), "original");

    // The flag has to be cleared before the delete can succeed, since the same delete was refused
    // above. After the delete the path is gone, so clearing it once more reports a missing file.
    EXPECT_TRUE(FILE_clear_read_only(folder / "ro.txt").ok());
    EXPECT_TRUE(FILE_clear_read_only(folder / "ro.txt").ok()); // a writable file is left as it is
    EXPECT_TRUE(FILE_delete(folder / "ro.txt").ok());
    EXPECT_EQ(code_of(FILE_clear_read_only(folder / "ro.txt")), missing_code);
}

TEST(file_ops, delete_files_folders_and_links)
{
    test_folder folder;
    // An empty path is reported as missing.
    EXPECT_EQ(code_of(FILE_delete("")), missing_code);
    folder.write("full/x.txt", "x");
    // The trailing separator selects a folder delete, which refuses a folder with contents. Once
    // x.txt is removed, the same call on "full/" succeeds.
    EXPECT_EQ(code_of(FILE_delete(folder / "full/")), not_empty_code);
    EXPECT_TRUE(FILE_delete(folder / "full").failed()); // without the separator it is a file delete
    EXPECT_TRUE(FILE_delete(folder / "full/x.txt").ok());
    EXPECT_TRUE(FILE_delete(folder / "full/").ok());
    EXPECT_EQ(code_of(FILE_delete(folder / "gone.txt")), missing_code);

    // A link goes as a link, even one whose target is read-only.
    folder.write("target.txt", "stays");
    folder.make_read_only("target.txt");
    fs::create_symlink(folder / "target.txt", folder / "link");
    EXPECT_TRUE(FILE_delete(folder / "link").ok());
    EXPECT_EQ(folder.read("target.txt"), "stays");
}

TEST(file_ops, folders_are_created_one_level_or_whole)
{
    test_folder folder;
    EXPECT_TRUE(FILE_create_dir(folder / "one/").ok());
    const err_code_t again = FILE_create_dir(folder / "one");
    EXPECT_EQ(code_of(again), exists_code);
    // An existing folder still returns its own code, but is_failure_except_exists() does not count
    // it as a failure. Callers that only need the folder to be there can test that instead of
    // ok().
    EXPECT_FALSE(again.is_failure_except_exists());
    // The single-level call does not create parents: "a/b" is absent, so "a/b/c" is reported
    // missing. The tree call below creates all three levels.
    EXPECT_EQ(code_of(FILE_create_dir(folder / "a/b/c")), missing_code);
    std::string source;
    int32_t line = 0;
    // Asked for directly after the failing call, because the location belongs to the last error
    // and a later failure could replace it.
    FILE_last_error_location(source, line);
    EXPECT_EQ(source, "files/file_ops.cpp");
    EXPECT_GT(line, 0);
    EXPECT_TRUE(FILE_create_dir_tree(folder / "a/b/c/").ok());
    EXPECT_TRUE(FILE_is_dir(folder / "a/b/c"));
    // The tree call follows the same rule as the single-level one: a folder that is already
    // complete gives the "exists" code, not success.
    EXPECT_EQ(code_of(FILE_create_dir_tree(folder / "a/b/c")), exists_code);
    folder.write("file", "x");
    // A regular file stands where a parent folder is needed. That is a real failure and must not
    // be mistaken for "already exists".
    EXPECT_TRUE(FILE_create_dir_tree(folder / "file/sub").is_failure_except_exists());
}

TEST(file_ops, kinds_of_paths)
{
    test_folder folder;
    folder.write("f.txt", "x");
    fs::create_directory(folder / "d");
    // A trailing separator does not change the answer for a folder, and a missing path is neither
    // a file nor a folder.
    EXPECT_TRUE(FILE_is_dir(folder / "d"));
    EXPECT_TRUE(FILE_is_dir(folder / "d/"));
    EXPECT_FALSE(FILE_is_dir(folder / "f.txt"));
    EXPECT_TRUE(FILE_is_file(folder / "f.txt"));
    EXPECT_FALSE(FILE_is_file(folder / "d"));
    EXPECT_FALSE(FILE_is_file(folder / "missing"));
    EXPECT_FALSE(FILE_is_dir(folder / "missing/"));
}

TEST(file_ops, copy_replaces_and_move_never_does)
{
    test_folder folder;
    folder.write("a.txt", "new");
    folder.write("b.txt", "old");
    // The source gets mode 0600 so the check after the copy can tell that the mode comes across
    // with the contents.
    fs::permissions(folder / "a.txt", fs::perms(0600));
    ASSERT_TRUE(FILE_copy_file(folder / "a.txt", folder / "b.txt").ok());
    EXPECT_EQ(folder.read("b.txt"), "new");
    EXPECT_EQ(fs::status(folder / "b.txt").permissions(), fs::perms(0600));
    EXPECT_EQ(code_of(FILE_copy_file(folder / "missing", folder / "c.txt")), missing_code);
    // A copy whose source is missing must not leave an empty destination behind.
    EXPECT_FALSE(folder.exists("c.txt"));

    folder.write("c.txt", "third");
    // Both names are relative to the folder in the first argument. After the refusal both files
    // are read back, since a move that replaced c.txt would have lost "third".
    EXPECT_EQ(code_of(FILE_move(folder.path(), "a.txt", "c.txt")), exists_code);
    EXPECT_EQ(folder.read("a.txt"), "new");
    EXPECT_EQ(folder.read("c.txt"), "third");
    ASSERT_TRUE(FILE_move(folder.path(), "a.txt", "d.txt").ok());
    EXPECT_FALSE(folder.exists("a.txt"));
    EXPECT_EQ(folder.read("d.txt"), "new");
    fs::create_directory(folder / "dir");
    fs::create_directory(folder / "dir2");
    // A plain POSIX rename() would silently replace an empty folder, so this refusal needs more
    // than that call.
    EXPECT_EQ(code_of(FILE_move(folder.path(), "dir", "dir2")), exists_code); // not even an empty folder
}

TEST(file_ops, free_space_of_the_folder)
{
    test_folder folder;
    uint64_t total = 0;
    uint64_t available = 0;
    // The folder "some" does not exist, so the query fails and total keeps its 0. Below, file.txt
    // does not exist either, but its folder does, and that is enough.
    ASSERT_TRUE(FILE_get_free_space(folder / "some/file.txt", &total, &available).failed()); // folder missing
    EXPECT_EQ(total, 0u);
    ASSERT_TRUE(FILE_get_free_space(folder / "file.txt", &total, &available).ok());
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    EXPECT_TRUE(FILE_get_free_space(folder.path(), nullptr, nullptr).ok()); // asks about the parent
}

TEST(file_ops, small_helpers)
{
    // Keeps the last folder and the file name, so "C:/a/b/c.txt" becomes "b/c.txt". Backslashes
    // count as separators and come out as "/", and a leading root slash is dropped. The source
    // locations expected above, such as "files/file_ops.cpp", have this form.
    EXPECT_EQ(fs_file_name("C:/a/b/c.txt"), "b/c.txt");
    EXPECT_EQ(fs_file_name("c.txt"), "c.txt");
    EXPECT_EQ(fs_file_name("x\\y\\z.cpp"), "y/z.cpp");
    EXPECT_EQ(fs_file_name("/top.cpp"), "top.cpp");
}

TEST(file_ops, launching_without_a_shell_keeps_running)
{
    // No launch services are installed yet, so the call must return -1 by itself.
    EXPECT_EQ(FILE_launch_program("/nonexistent/program/", "--flag", true), -1);
    bool asked = false;
    UTL_scoped_services<file_launch_services> shell({
        .shell_open =
            [&](const std::string& path, const std::string& arguments) {
                asked = true;
                EXPECT_EQ(path, "/nonexistent/program");
                EXPECT_EQ(arguments, "--flag");
                return false;
            },
        .app_shutdown = [](bool) { ADD_FAILURE() << "no shutdown after a refused launch"; },
    });
    EXPECT_EQ(FILE_launch_program("/nonexistent/program/", "--flag", true), -1);
    EXPECT_TRUE(asked);
}

TEST(file_ops, writes_below_a_base_never_pass_a_link)
{
    test_folder folder;
    const std::string base = folder / "install/";
    folder.write("outside/secret.txt", "not ours");
    folder.write("install/Real/old.txt", "old");
    // One link is a folder on the way to a name, the other is the final name itself. The first
    // must stop an operation; the second is replaced or removed as a link.
    fs::create_directory_symlink(folder / "outside", base + "Linked");
    fs::create_symlink(folder / "outside/secret.txt", base + "Real/link.txt");

    // Through a linked folder: refused, and the user reads why and where; nothing appears outside.
    std::string source;
    int32_t line = 0;
    std::vector<FILE_entry_beneath> entries;
    struct through_case {
        const char* name;
        err_code_t error;
        std::string path;
    };
    // The five calls run while this array is initialised, in the order written, before the loop
    // looks at any result. Only the write fills source and line, which are checked after the loop.
    const through_case cases[] = {
        { "write", FILE_write_file_beneath(base, "Linked/new.txt", string_to_bytes("x"), nullptr, &source, &line),
            base + "Linked/new.txt" },
        { "create folder", FILE_create_dir_beneath(base, "Linked/sub"), base + "Linked/sub" },
        { "delete", FILE_delete_beneath(base, "Linked/secret.txt"), base + "Linked/secret.txt" },
        { "list", FILE_list_dir_beneath(base, "Linked", entries), base + "Linked" },
        { "clear read-only", FILE_clear_read_only_beneath(base, "Linked/secret.txt"), base + "Linked/secret.txt" },
    };
    for (const through_case& c : cases) {
        SCOPED_TRACE(c.name);
        // ELOOP has different values on different platforms, so it goes through errno_to_crt()
        // before it is compared with the stored code.
        EXPECT_TRUE(c.error.is(err_domain_errno, errno_to_crt(ELOOP))) << c.error.code;
        EXPECT_EQ(error_to_string(c.error), "Too many levels of symbolic links : " + c.path);
    }
    EXPECT_EQ(source, "files/file_ops.cpp");

    // Over a linked file: the link is replaced, the file it named is left alone, also when read-only.
    folder.make_read_only("outside/secret.txt");
    FILE_folder_syncs syncs;
    EXPECT_TRUE(FILE_write_file_beneath(base, "Real/link.txt", string_to_bytes("new"), &syncs).ok());
    EXPECT_TRUE(FILE_write_file_beneath(base, "Real/old.txt", string_to_bytes("newer"), &syncs).ok());
    // Two files were written in the same folder, yet one sync is pending: the collector counts
    // folders, not writes.
    EXPECT_EQ(syncs.pending(), 1u);
    EXPECT_TRUE(syncs.sync_all().ok());
    EXPECT_EQ(folder.read("install/Real/link.txt"), "new");
    EXPECT_EQ(folder.read("install/Real/old.txt"), "newer");
    EXPECT_EQ(folder.read("outside/secret.txt"), "not ours");
    EXPECT_EQ(fs_names_below(folder / "outside"), std::vector<std::string> { "secret.txt" });

    // A folder listed and emptied below the base, links not followed.
    ASSERT_TRUE(FILE_list_dir_beneath(base, "Real/", entries).ok());
    // Both entries are regular files because the earlier write turned link.txt from a link into a
    // file.
    EXPECT_EQ(entries.size(), 2u);
    for (const FILE_entry_beneath& entry : entries)
        EXPECT_TRUE(entry.is_regular_file) << entry.name;
    EXPECT_TRUE(code_of(FILE_create_dir_beneath(base, "Real/")) == exists_code);
    // The folder can only go once it is empty, so its two files are deleted first.
    EXPECT_TRUE(FILE_delete_beneath(base, "Real/link.txt").ok());
    EXPECT_TRUE(FILE_delete_beneath(base, "Real/old.txt").ok());
    EXPECT_TRUE(FILE_delete_beneath(base, "Real/").ok());
    EXPECT_FALSE(folder.exists("install/Real"));
}
