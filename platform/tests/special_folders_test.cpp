// The private temporary folder in real temporary folders: made private when missing, reused when it is ours,
// and refused, untouched, when another user could have put it there or used it.

#include "platform/special_folders.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// For effective user id 1000 this gives "corvida-1000". The tests build the name themselves, so a
// change to the name used by the code under test makes them fail.
std::string private_name() { return "corvida-" + std::to_string(::geteuid()); }

// The defaults describe a path with nothing there, which is also what a failed lookup returns.
struct stat_result {
    bool exists = false;
    bool is_dir = false;
    bool is_link = false;
    unsigned mode = 0;
    uid_t owner = 0;
};

// Uses lstat, so a link is reported as the link itself and not as its target. Any failure, not
// just a missing path, gives the default result.
stat_result lstat_of(const std::string& path)
{
    struct stat status { };
    stat_result out;
    if (::lstat(path.c_str(), &status) != 0)
        return out;
    out.exists = true;
    out.is_dir = S_ISDIR(status.st_mode);
    out.is_link = S_ISLNK(status.st_mode);
    // Drops the file type but keeps the setuid, setgid and sticky bits beside the permissions, so
    // a folder with mode 01777 reads back as 01777 and not 0777.
    out.mode = status.st_mode & 07777;
    out.owner = status.st_uid;
    return out;
}

// Restores the process's umask at the end of the scope.
class scoped_umask {
public:
    // umask() returns the old mask while it sets the new one, so one call both saves and replaces
    // it. The mask belongs to the whole process, not to the calling thread.
    explicit scoped_umask(mode_t mask)
        : m_saved(::umask(mask))
    {
    }
    ~scoped_umask() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

} // namespace

TEST(special_folders, the_temporary_folder_is_made_private_below_tmpdir_and_then_reused)
{
    test_folder folder;
    scoped_env env;
    env.set("TMPDIR", folder.path().c_str()); // with its trailing '/'
    const std::string want = folder / private_name();

    {
        // A umask that would leave the owner without write access must not leave the folder unusable.
        scoped_umask mask(0277);
        std::string out;
        ASSERT_TRUE(platform_private_temp_folder(out).ok());
        EXPECT_EQ(out, want);
    }
    const stat_result made = lstat_of(want);
    ASSERT_TRUE(made.is_dir);
    // With umask 0277, mkdir with mode 0700 alone would leave 0500, so 0700 here shows that the
    // mode does not depend on the umask.
    EXPECT_EQ(made.mode, 0700u);
    EXPECT_EQ(made.owner, ::geteuid());

    // Asked again, the same folder with what it holds.
    folder.write(private_name() + "/kept.txt", "kept");
    EXPECT_EQ(platform_temp_folder(), want);
    EXPECT_EQ(folder.read(private_name() + "/kept.txt"), "kept");

    // A relative TMPDIR is no folder at all; the system's /tmp is used instead.
    env.set("TMPDIR", "relative/tmp");
    // This call works in the real /tmp, outside the test folder. It expects the user's folder
    // there to be absent or acceptable, because a refused one would give an empty string.
    EXPECT_EQ(platform_temp_folder(), "/tmp/" + private_name());
}

TEST(special_folders, a_temporary_folder_another_user_could_have_placed_or_used_is_refused_untouched)
{
    struct refusal_case {
        const char* name;
        // Puts the obstacle at path before the call under test. An ASSERT inside it leaves only
        // the lambda, not the whole test.
        std::function<void(const test_folder& folder, const std::string& path)> plant;
        int want_errno;
        bool needs_root; // only root can give a folder to another user
    };
    const refusal_case cases[] = {
        { "a link to a private folder of ours",
            [](const test_folder& folder, const std::string& path) {
                // Writing a file below it creates the folder "elsewhere". It then gets exactly
                // mode 0700, so the link is the only reason left to refuse.
                folder.write("elsewhere/.keep", "");
                ASSERT_EQ(::chmod((folder / "elsewhere").c_str(), 0700), 0);
                ASSERT_EQ(::symlink((folder / "elsewhere").c_str(), path.c_str()), 0);
            },
            ELOOP, false },
        { "a dangling link",
            [](const test_folder& folder, const std::string& path) {
                // The target does not exist. If the call followed the link and made the folder
                // there, "nowhere" would show up in the tree comparison.
                ASSERT_EQ(::symlink((folder / "nowhere").c_str(), path.c_str()), 0);
            },
            ELOOP, false },
        { "a plain file",
            [](const test_folder& folder, const std::string& path) {
                (void)path;
                // write() takes a name relative to the test folder, so the full path is not needed
                // here.
                folder.write(private_name(), "not a folder");
            },
            ENOTDIR, false },
        { "a folder others may read",
            [](const test_folder&, const std::string& path) {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                // The mode given to mkdir is reduced by the umask, but chmod sets it exactly, so
                // the case does not depend on the environment it runs in.
                ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
            },
            EACCES, false },
        { "a folder anyone may write",
            [](const test_folder&, const std::string& path) {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
            },
            EACCES, false },
        { "a private folder of another user",
            [](const test_folder&, const std::string& path) {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                // The mode stays private, so only the owner is wrong. That is why this case
                // expects EPERM where the open modes expect EACCES.
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            },
            EPERM, true },
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over this one case and goes on with the loop; GTEST_SKIP would leave the whole
        // test.
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        test_folder folder;
        scoped_env env;
        env.set("TMPDIR", folder.path().c_str());
        const std::string path = folder / private_name();
        c.plant(folder, path);
        // Taken after planting and before either call, so the comparisons below cover both calls.
        const stat_result before = lstat_of(path);
        const std::vector<std::string> tree_before = folder.tree();

        // Starts non-empty to show that a refusal clears the output and does not leave the
        // caller's old text.
        std::string out = "stale";
        const err_code_t error = platform_private_temp_folder(out);
        EXPECT_EQ(error, err_from_errno(c.want_errno));
        EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
        EXPECT_EQ(out, "");
        // This variant has no error to return, so an empty string is its only sign of refusal.
        EXPECT_EQ(platform_temp_folder(), "");

        const stat_result after = lstat_of(path);
        EXPECT_EQ(after.exists, before.exists);
        EXPECT_EQ(after.is_link, before.is_link);
        EXPECT_EQ(after.mode, before.mode) << "a refused folder is never repaired";
        EXPECT_EQ(after.owner, before.owner);
        EXPECT_EQ(folder.tree(), tree_before) << "nothing is made beside it or through a link";
    }
}

TEST(special_folders, a_missing_tmpdir_is_an_error_not_a_folder_made_elsewhere)
{
    test_folder folder;
    scoped_env env;
    // Only the private folder itself may be created, never the TMPDIR above it. Unlike a relative
    // TMPDIR, an absolute one that is missing does not fall back to /tmp.
    env.set("TMPDIR", (folder / "missing").c_str());
    std::string out;
    EXPECT_EQ(platform_private_temp_folder(out), err_from_errno(ENOENT));
    EXPECT_EQ(out, "");
    EXPECT_EQ(folder.tree(), std::vector<std::string> {});
}

TEST(special_folders, unique_folders_are_new_private_and_distinct)
{
    test_folder folder;
    std::string first, second;
    ASSERT_TRUE(platform_make_unique_folder(folder.path(), "run-", first).ok());
    ASSERT_TRUE(platform_make_unique_folder(folder.path(), "run-", second).ok());
    EXPECT_NE(first, second);
    for (const std::string& made : { first, second }) {
        // rfind with position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(made.rfind(folder / "run-", 0), 0u) << made;
        // The unique part is exactly six characters, so "run-" leads to a folder name of ten.
        EXPECT_EQ(made.size(), (folder / "run-").size() + 6);
        const stat_result status = lstat_of(made);
        EXPECT_TRUE(status.is_dir);
        EXPECT_EQ(status.mode, 0700u);
    }

    std::string out = "stale";
    EXPECT_EQ(platform_make_unique_folder(folder / "missing", "run-", out), err_from_errno(ENOENT));
    EXPECT_EQ(out, "");
}

TEST(special_folders, the_data_folder_is_made_with_its_missing_parents_private_and_an_existing_one_kept)
{
    test_folder folder;
    // The .keep files bring their folders into being. This setup comes before the umask below,
    // which would otherwise take the owner's write access from what it creates.
    folder.write("home/.keep", "");
    folder.write("kept/.keep", "");
    // A mode other than 0700, so that the check after the loop would notice if the call had
    // tightened an existing folder.
    ASSERT_EQ(::chmod((folder / "kept").c_str(), 0755), 0);
    folder.write("a file", "");
    struct data_case {
        const char* what;
        const char* xdg_data_home; // below the folder; null: unset
        const char* home; // below the folder; null: unset
        int error; // errno, 0 for success
        const char* want; // below the folder
        // Parents count as well: under umask 0277 a plain mkdir would leave 0500, and an ordinary
        // user could not create the next level inside it. "home" is not listed because it exists
        // beforehand.
        std::vector<std::string> made; // folders that must now have mode 0700
    };
    // The cases share one test folder, so each one that creates folders uses names no earlier case
    // has made. The first also sets HOME, which shows that XDG_DATA_HOME is preferred.
    const data_case cases[] = {
        { "XDG_DATA_HOME and its parents", "x/y/share", "home", 0, "x/y/share", { "x", "x/y", "x/y/share" } },
        { "below HOME", nullptr, "home", 0, "home/.local/share", { "home/.local", "home/.local/share" } },
        { "there already", "kept", "home", 0, "kept", {} },
        { "a file in the way", "a file/share", "home", ENOTDIR, "", {} },
        { "nowhere", nullptr, nullptr, ENOENT, "", {} },
    };
    // A umask that would leave the owner without access must not leave the folders unusable.
    scoped_umask mask(0277);
    for (const data_case& c : cases) {
        SCOPED_TRACE(c.what);
        scoped_env env;
        // The temporary path string lives until the end of the statement, so the pointer stays
        // valid throughout the call.
        env.set("XDG_DATA_HOME", c.xdg_data_home ? (folder / c.xdg_data_home).c_str() : nullptr);
        env.set("HOME", c.home ? (folder / c.home).c_str() : nullptr);
        std::string out = "stale";
        const err_code_t made = platform_make_local_data_folder(out);
        if (c.error != 0) {
            EXPECT_EQ(made, err_from_errno(c.error)) << made.message;
            EXPECT_EQ(out, "");
            continue;
        }
        ASSERT_TRUE(made.ok()) << made.message;
        EXPECT_EQ(out, folder / c.want);
        EXPECT_TRUE(lstat_of(out).is_dir);
        for (const std::string& path : c.made)
            EXPECT_EQ(lstat_of(folder / path).mode, 0700u) << path;
    }
    EXPECT_EQ(lstat_of(folder / "kept").mode, 0755u);
}
