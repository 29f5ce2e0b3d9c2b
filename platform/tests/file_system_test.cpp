// The no-follow folder calls and the durable replacing write, in real temporary folders with planted links.

#include "platform/file_system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A temporary folder of the test's own, removed with everything in it.
class fs_scratch {
public:
    fs_scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "corvida_fs_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern + "/";
    }
    ~fs_scratch()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + relative; }

private:
    std::string m_path;
};

void fs_write(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string fs_read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fs_names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An installation with a folder and a file linked to places outside it.
class beneath_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path().empty());
        fs_write(scratch / "outside/secret.txt", "not the installer's");
        fs_write(scratch / "install/Real/kept.txt", "kept");
        fs::create_directory_symlink(scratch / "outside", scratch / "install/Linked");
        fs::create_symlink(scratch / "outside/secret.txt", scratch / "install/Real/pointer.txt");
    }
    std::string base() const { return scratch / "install/"; }
    fs_scratch scratch;
};

} // namespace

TEST_F(beneath_test, a_link_on_the_way_down_is_refused_by_every_call)
{
    platform_folder_beneath folder;
    EXPECT_EQ(folder.open(base(), "Linked"), ELOOP);
    EXPECT_EQ(folder.open(base(), "Linked/"), ELOOP);
    EXPECT_EQ(folder.open(base(), "Real/../Linked"), EINVAL);
    EXPECT_EQ(folder.open(base(), "Real/kept.txt"), ENOTDIR);
    EXPECT_EQ(folder.open(base(), "Missing"), ENOENT);

    platform_replacing_file file;
    EXPECT_EQ(file.open_beneath(base(), "Linked/secret.txt"), ELOOP);
    EXPECT_EQ(file.open_beneath(base(), "Linked/new.txt"), ELOOP);

    // The base itself may be reached through a link: its owner chose it.
    fs::create_directory_symlink(scratch / "install", scratch / "chosen");
    ASSERT_EQ(folder.open(scratch / "chosen", "Real/"), 0);
    EXPECT_EQ(folder.make_folder("New"), 0);
    EXPECT_EQ(folder.make_folder("New"), EEXIST);
    EXPECT_EQ(folder.make_folder("kept.txt"), ENOTDIR);
    EXPECT_EQ(folder.make_folder("pointer.txt"), ELOOP);
    std::vector<platform_dir_entry> entries;
    ASSERT_EQ(folder.list(entries), 0);
    ASSERT_EQ(entries.size(), 3u);
    for (const platform_dir_entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.is_link, entry.name == "pointer.txt");
        EXPECT_EQ(entry.is_regular, entry.name == "kept.txt");
        EXPECT_EQ(entry.is_dir, entry.name == "New");
    }

    // A link at a file's own place goes as a link; a read-only file is not made writable through one.
    ::chmod((scratch / "outside/secret.txt").c_str(), 0444);
    EXPECT_EQ(folder.make_owner_writable("pointer.txt"), 0);
    EXPECT_EQ(fs::status(scratch / "outside/secret.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(folder.remove_file("pointer.txt"), 0);
    EXPECT_EQ(fs_read(scratch / "outside/secret.txt"), "not the installer's");
    EXPECT_EQ(folder.remove_folder("New"), 0);
    ASSERT_EQ(folder.open(base(), ""), 0);
    EXPECT_EQ(folder.remove_folder("Linked"), ENOTDIR);
    EXPECT_TRUE(fs::is_symlink(scratch / "install/Linked"));
    EXPECT_EQ(fs_names(scratch / "outside"), std::vector<std::string> { "secret.txt" });
}

TEST_F(beneath_test, the_write_lands_where_it_was_checked_and_replaces_a_link_not_its_target)
{
    // The folder is swapped for a link between the open and the commit: the write stays in the folder that was
    // opened, never where the link now points.
    platform_replacing_file file;
    ASSERT_EQ(file.open_beneath(base(), "Real/new.txt"), 0);
    fs::rename(scratch / "install/Real", scratch / "install/Moved");
    fs::create_directory_symlink(scratch / "outside", scratch / "install/Real");
    ASSERT_EQ(file.write("new", 3), 0);
    ASSERT_EQ(file.commit(), 0);
    EXPECT_EQ(fs_read(scratch / "install/Moved/new.txt"), "new");
    EXPECT_EQ(fs_names(scratch / "outside"), std::vector<std::string> { "secret.txt" });
    fs::remove(scratch / "install/Real");
    fs::rename(scratch / "install/Moved", scratch / "install/Real");

    // A link in the file's own place is replaced by the file; the file it named keeps its bytes.
    platform_folder_syncs syncs;
    ASSERT_EQ(file.open_beneath(base(), "Real/pointer.txt"), 0);
    ASSERT_EQ(file.write("replaced", 8), 0);
    ASSERT_EQ(file.commit(&syncs), 0);
    EXPECT_EQ(syncs.pending(), 1u);
    EXPECT_FALSE(fs::is_symlink(scratch / "install/Real/pointer.txt"));
    EXPECT_EQ(fs_read(scratch / "install/Real/pointer.txt"), "replaced");
    EXPECT_EQ(fs_read(scratch / "outside/secret.txt"), "not the installer's");

    // A second file in the same folder adds no second sync.
    ASSERT_EQ(file.open_beneath(base(), "Real/kept.txt"), 0);
    ASSERT_EQ(file.commit(&syncs), 0);
    EXPECT_EQ(syncs.pending(), 1u);
    EXPECT_EQ(syncs.sync_all(), 0);
    EXPECT_EQ(syncs.pending(), 0u);
    EXPECT_EQ(fs_read(scratch / "install/Real/kept.txt"), "");

    // A read-only file is refused, a folder too; an abandoned write leaves no temporary file.
    ::chmod((scratch / "install/Real/kept.txt").c_str(), 0444);
    EXPECT_EQ(file.open_beneath(base(), "Real/kept.txt"), EACCES);
    EXPECT_EQ(file.open_beneath(base(), "Real"), EISDIR);
    ASSERT_EQ(file.open_beneath(base(), "Real/dropped.txt"), 0);
    ASSERT_EQ(file.write("x", 1), 0);
    file.abandon();
    EXPECT_EQ(fs_names(scratch / "install/Real"), (std::vector<std::string> { "kept.txt", "new.txt", "pointer.txt" }));
}

TEST(file_system_durability, a_committed_file_is_on_the_disk_before_it_has_its_name)
{
    // With delayed allocation a file's blocks are only chosen when its data goes to the disk; until then the
    // file system reports the extent as delayed (FIEMAP_EXTENT_DELALLOC). A committed file must have none: its
    // data was flushed before the rename, so a power cut cannot leave it empty.
    fs_scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string data(1 << 20, 'd');
    std::vector<uint8_t> bytes(data.begin(), data.end());
    // Also files flushed together, with one sync of their file system, and then committed.
    for (const int way : { 0, 1, 2 }) {
        SCOPED_TRACE(way == 0 ? "by path" : way == 1 ? "beneath" : "flushed together");
        const std::string name = way == 0 ? "by_path.dat" : way == 1 ? "beneath.dat" : "together.dat";
        platform_replacing_file file;
        ASSERT_EQ(way == 0 ? file.open(scratch / name) : file.open_beneath(scratch.path(), name), 0);
        ASSERT_EQ(file.write(bytes.data(), bytes.size()), 0);
        if (way == 2) {
            platform_replacing_file other;
            ASSERT_EQ(other.open_beneath(scratch.path(), "other.dat"), 0);
            ASSERT_EQ(other.write(bytes.data(), 100), 0);
            platform_replacing_file* both[] = { &file, &other };
            int errors[2] = { -1, -1 };
            platform_flush_together(both, 2, errors);
            EXPECT_EQ(errors[0], 0);
            EXPECT_EQ(errors[1], 0);
        }
        ASSERT_EQ(file.commit(), 0);

        const int fd = ::open((scratch / name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> buffer(sizeof(fiemap) + 32 * sizeof(fiemap_extent));
        auto* map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_start = 0;
        map->fm_length = ~0ull;
        map->fm_flags = 0; // no FIEMAP_FLAG_SYNC: the question is whether the commit synced
        map->fm_extent_count = 32;
        const int r = ::ioctl(fd, FS_IOC_FIEMAP, map);
        const int e = errno;
        ::close(fd);
        if (r != 0 && (e == EOPNOTSUPP || e == ENOTTY))
            GTEST_SKIP() << "the file system of " << scratch.path() << " does not map extents";
        ASSERT_EQ(r, 0) << e;
        ASSERT_GT(map->fm_mapped_extents, 0u) << "tmpfs and the like keep no extents";
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i)
            EXPECT_EQ(map->fm_extents[i].fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN), 0u) << i;
    }
}

TEST(file_system_temporaries, only_the_replacing_writes_own_names_are_temporaries)
{
    const std::string long_name(230, 'n');
    struct name_case {
        std::string name;
        std::string target;
        bool temporary;
    };
    const name_case cases[] = {
        { ".a.txt.0123456789ab.part", "a.txt", true },
        { ".a.txt.0123456789AB.part", "a.txt", false }, // the writes use lower case
        { ".a.txt.0123456789a.part", "a.txt", false },
        { ".a.txt.0123456789abc.part", "a.txt", false },
        { ".a.txt.0123456789ab.part", "b.txt", false },
        { ".a.txt.0123456789ab.tmp", "a.txt", false },
        { "a.txt.0123456789ab.part", "a.txt", false },
        { ".b.a.txt.0123456789ab.part", "a.txt", false },
        { "." + long_name.substr(0, 200) + ".0123456789ab.part", long_name, true },
        { "." + long_name + ".0123456789ab.part", long_name, false },
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform_is_temporary_name(c.name, c.target), c.temporary);
    }

    // What the writes really make is recognised.
    fs_scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    platform_replacing_file file;
    ASSERT_EQ(file.open_beneath(scratch.path(), long_name), 0);
    const std::vector<std::string> names = fs_names(scratch.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(platform_is_temporary_name(names[0], long_name)) << names[0];
}

namespace {

// A file's permission bits; 07777 when it cannot be read.
mode_t mode_of(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
}

} // namespace

TEST(file_system_private, a_private_write_is_the_owners_alone_from_its_creation)
{
    // A file that may hold a password is never readable by others, not even while it is being written: the
    // temporary file is made 0600, and the committed one stays so over an older file readable to all.
    fs_scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const mode_t old_mask = ::umask(022);
    fs_write(scratch / "shared.prf", "old");
    ::chmod((scratch / "shared.prf").c_str(), 0644);
    for (const char* name : { "new.prf", "shared.prf" }) {
        SCOPED_TRACE(name);
        platform_replacing_file file;
        file.set_private();
        ASSERT_EQ(file.open(scratch / name), 0);
        EXPECT_EQ(mode_of(file.temporary_path()), 0600u);
        ASSERT_EQ(file.write("secret", 6), 0);
        ASSERT_EQ(file.commit(), 0);
        EXPECT_EQ(mode_of(scratch / name), 0600u);
        EXPECT_EQ(fs_read(scratch / name), "secret");
    }
    // Without it a new file takes the usual bits and a replaced one keeps its own.
    platform_replacing_file plain;
    ASSERT_EQ(plain.open(scratch / "plain.txt"), 0);
    ASSERT_EQ(plain.commit(), 0);
    EXPECT_EQ(mode_of(scratch / "plain.txt"), 0644u);
    ::umask(old_mask);
}

TEST(file_system_scratch, a_working_copy_is_written_in_place_and_never_through_a_link)
{
    fs_scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const mode_t old_mask = ::umask(022);
    fs_write(scratch / "outside/secret.txt", "secret");
    fs_write(scratch / "work/old.txt", "a longer older text");
    fs_write(scratch / "work/locked.txt", "locked");
    ::chmod((scratch / "work/locked.txt").c_str(), 0444);
    fs::create_symlink(scratch / "outside/secret.txt", scratch / "work/pointer.txt");
    fs::create_directory(scratch / "work/folder");

    struct scratch_case {
        const char* name;
        int want_error;
        const char* want_text; // what the name holds afterwards (a folder: nothing to read)
    };
    const scratch_case cases[] = {
        { "new.txt", 0, "fresh" },
        { "old.txt", 0, "fresh" }, // replaced whole, nothing of the longer text left
        { "pointer.txt", ELOOP, "secret" }, // the link's target stays as it was
        { "locked.txt", EACCES, "locked" },
        { "folder", EISDIR, nullptr },
    };
    for (const scratch_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform_write_scratch_file(scratch / "work/" + c.name, "fresh", 5), c.want_error);
        if (c.want_text) {
            EXPECT_EQ(fs_read(scratch / "work/" + c.name), c.want_text);
        }
    }
    EXPECT_TRUE(fs::is_directory(scratch / "work/folder"));
    EXPECT_EQ(mode_of(scratch / "work/new.txt"), 0600u);
    EXPECT_EQ(fs_read(scratch / "outside/secret.txt"), "secret");
    ::umask(old_mask);
}

TEST(file_system_input, a_file_reads_whole_in_chunks_and_a_folder_or_a_missing_file_fails)
{
    fs_scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    std::string text;
    for (int i = 0; text.size() < 10000; ++i)
        text += std::to_string(i) + ' ';
    fs_write(scratch / "data.txt", text);
    fs_write(scratch / "empty.txt", "");
    fs::create_directory(scratch / "folder");
    fs::create_symlink(scratch / "data.txt", scratch / "pointer.txt");

    struct input_case {
        const char* name;
        int want_open; // the errno value of open
        int want_read; // of the first read, after a good open
        const std::string* want_text; // what the reads give together
    };
    const std::string nothing;
    const input_case cases[] = {
        { "data.txt", 0, 0, &text },
        { "pointer.txt", 0, 0, &text }, // a link is followed
        { "empty.txt", 0, 0, &nothing },
        { "folder", 0, EISDIR, nullptr },
        { "missing.txt", ENOENT, 0, nullptr },
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.name);
        platform_input_file file;
        ASSERT_EQ(file.open(scratch / c.name), c.want_open);
        EXPECT_EQ(file.is_open(), c.want_open == 0);
        if (c.want_open != 0)
            continue;
        // An odd chunk size, so that the last read is a short one before the end.
        std::string got;
        char chunk[997];
        size_t n = 0;
        int e = 0;
        while ((e = file.read(chunk, sizeof chunk, n)) == 0 && n > 0)
            got.append(chunk, n);
        EXPECT_EQ(e, c.want_read);
        if (c.want_text) {
            EXPECT_EQ(got, *c.want_text);
        }
    }

    // Moved, the file goes with the new owner; closed, nothing more is read.
    platform_input_file first;
    ASSERT_EQ(first.open(scratch / "data.txt"), 0);
    platform_input_file second = std::move(first);
    EXPECT_FALSE(first.is_open()); // NOLINT(bugprone-use-after-move): a moved-from file holds nothing
    char byte = 0;
    size_t n = 0;
    EXPECT_EQ(second.read(&byte, 1, n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(byte, text[0]);
    second.close();
    EXPECT_EQ(second.read(&byte, 1, n), EBADF);
}

TEST(file_system_names, the_name_limit_is_the_file_systems_own)
{
    fs_scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    size_t limit = 0;
    ASSERT_EQ(platform_name_limit(scratch.path(), limit), 0);
    ASSERT_GT(limit, 0u);
    ASSERT_LT(limit, size_t(65536)) << "this file system sets a limit";
    // A name of exactly the limit is taken, one byte more is not.
    EXPECT_EQ(platform_make_dir(scratch / std::string(limit, 'n')), 0);
    EXPECT_EQ(platform_make_dir(scratch / std::string(limit + 1, 'n')), ENAMETOOLONG);
    // A folder that is not there cannot be asked.
    size_t untouched = 7;
    EXPECT_EQ(platform_name_limit(scratch / "missing/", untouched), ENOENT);
    EXPECT_EQ(untouched, 7u);
}
