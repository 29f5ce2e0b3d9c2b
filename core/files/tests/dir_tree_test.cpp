/*
 * Checks the listing, copying and deleting of folders against real files. Each test builds its own
 * tree through test_folder, runs the functions on it and then looks at the results or at what is
 * left on disk. The list helper serves the listing tests and checks on each call that the count,
 * names and kinds agree. Where a call is expected to raise an alert, alert_capture collects it so
 * that its title can be compared.
 */
#include "core/files/dir_tree.h"
#include "tools/testing/test_folder.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {
std::vector<std::string> list(const std::string& folder, int32_t filter, std::vector<int32_t>* kinds_out = nullptr)
{
    // Both lists start with a leftover entry, so a call that appends without clearing them shows
    // up in the result.
    std::vector<std::string> names { "stale" };
    std::vector<int32_t> kinds { 99 };
    const int32_t count = FILE_get_directory(folder, filter, names, kinds);
    EXPECT_EQ(count, static_cast<int32_t>(names.size()));
    EXPECT_EQ(names.size(), kinds.size());
    if (kinds_out)
        *kinds_out = kinds;
    return names;
}
using names = std::vector<std::string>;
}

TEST(dir_tree, listing_order_and_visibility)
{
    test_folder folder;
    for (const char* name : { "b", "A", "a-b", "abcd", "abc", ".hidden", "\xC3\xA9t\xC3\xA9", "Zed" })
        folder.write(name, "x");
    fs::create_directory(folder / "sub");
    std::vector<int32_t> kinds;
    // Bytes of 0x80 and above order before ASCII; case is folded; a prefix comes first.
    EXPECT_EQ(list(folder.path(), list_visible, &kinds),
        (names { "\xC3\xA9t\xC3\xA9", "A", "a-b", "abc", "abcd", "b", "sub", "Zed" }));
    EXPECT_EQ(kinds, (std::vector<int32_t> { 0, 0, 0, 0, 0, 0, file_kind_folder, 0 }));
    EXPECT_EQ(list(folder.path(), list_all).size(), 9u); // .hidden too, never "." or ".."
    EXPECT_EQ(list(folder / "missing/", list_all), names {});
}

TEST(dir_tree, a_path_without_its_separator_is_a_programming_error)
{
    test_folder folder;
    folder.write("x", "x");
    alert_capture alerts;
    EXPECT_EQ(list(folder.path().substr(0, folder.path().size() - 1), list_all), names {});
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Working path does not appear to be a directory!");
    EXPECT_EQ(alerts.alerts()[0].type, 5u);
}

TEST(dir_tree, kinds_and_filters)
{
    test_folder folder;
    // A name ending in '/' becomes a folder, the others files. The comma with true gives both arms
    // of the conditional the type bool, as create_directories returns.
    for (const char* name : { "plugins/", "Global Scenery Backup/", "Cockpit/", "global scenery/", "stuff.TXT/",
             "plain/", "file.txt", "plane.acf", "thing.inst", "keys.KEYS", "data.json", "shot.png" })
        name[std::strlen(name) - 1] == '/' ? fs::create_directories(folder / name) : (folder.write(name, "x"), true);
    fs::create_symlink(folder / "plain", folder / "linked");

    std::vector<int32_t> kinds;
    // Left out are "plugins", "Global Scenery Backup" and "Cockpit" by name and "stuff.TXT" by its
    // extension, while the link to a folder counts as one.
    EXPECT_EQ(list(folder.path(), file_kind_folder), (names { "global scenery", "linked", "plain" }));
    // Aircraft listings take .acf files and folders (where aircraft live) too.
    EXPECT_EQ(list(folder.path(), file_kind_inst),
        (names { "global scenery", "linked", "plain", "plane.acf", "thing.inst" }));
    EXPECT_EQ(list(folder.path(), file_kind_txt, &kinds), (names { "file.txt", "stuff.TXT" }));
    EXPECT_EQ(
        kinds, (std::vector<int32_t> { file_kind_txt, file_kind_txt })); // a folder with an extension is of its kind
    EXPECT_EQ(list(folder.path(), file_kind_keys), names { "keys.KEYS" });
    EXPECT_EQ(list(folder.path(), file_kind_json), names { "data.json" });
    // Folders come along here as in the aircraft listing, but not for text, keys or JSON.
    EXPECT_EQ(list(folder.path(), file_kind_image), (names { "global scenery", "linked", "plain", "shot.png" }));

    // A library.txt or an Earth Nav Data folder makes the kind filters give up on the folder.
    folder.write("scenery/Library.TXT", "x");
    folder.write("scenery/a.txt", "x");
    // a.txt alone would match, so the empty result shows that Library.TXT is recognised in spite
    // of its case.
    EXPECT_EQ(list(folder / "scenery/", file_kind_txt), names {});
    EXPECT_EQ(list(folder / "scenery/", list_visible).size(), 2u);
    fs::create_directories(folder / "nav/Earth Nav Data");
    folder.write("nav/b.obj", "x");
    EXPECT_EQ(list(folder / "nav/", file_kind_obj), names {});
}

TEST(dir_tree, copy_merges_and_keeps_links_as_links)
{
    test_folder folder;
    folder.write("outside/secret.txt", "not to be copied");
    folder.write("src/a.txt", "a");
    folder.write("src/sub/b.txt", "b");
    fs::create_directory(folder / "src/empty");
    fs::create_directory_symlink(folder / "outside", folder / "src/out_link");
    folder.write("dst/a.txt", "old a");
    folder.write("dst/extra.txt", "kept");

    ASSERT_TRUE(FILE_copy_dir_recursive(folder / "src/", folder / "dst").ok());
    EXPECT_EQ(folder.read("dst/a.txt"), "a");
    EXPECT_EQ(folder.read("dst/sub/b.txt"), "b");
    EXPECT_EQ(folder.read("dst/extra.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(folder / "dst/empty"));
    ASSERT_TRUE(fs::is_symlink(folder / "dst/out_link"));
    // The copied link keeps its target, so secret.txt is reached through it and not duplicated.
    EXPECT_EQ(fs::read_symlink(folder / "dst/out_link"), folder / "outside");

    // a/b and a/b/ are the same folder; a single file copies as a file.
    ASSERT_TRUE(FILE_copy_dir_recursive(folder / "src", folder / "dst2/").ok());
    EXPECT_EQ(folder.read("dst2/sub/b.txt"), "b");
    ASSERT_TRUE(FILE_copy_dir_recursive(folder / "src/a.txt", folder / "single.txt").ok());
    EXPECT_EQ(folder.read("single.txt"), "a");

    // Copying a folder into itself would never end.
    EXPECT_TRUE(FILE_copy_dir_recursive(folder / "src", folder / "src/sub/again").failed());
    // The refusal must come before anything is made, or a partly copied folder would remain inside
    // the source.
    EXPECT_FALSE(folder.exists("src/sub/again"));
    EXPECT_TRUE(FILE_copy_dir_recursive(folder / "src/", folder / "src").failed());
}

TEST(dir_tree, delete_stops_at_a_read_only_file_and_never_follows_links)
{
    test_folder folder;
    folder.write("outside/keep.txt", "keep");
    folder.write("tree/a.txt", "a");
    folder.write("tree/m.txt", "m");
    folder.write("tree/z.txt", "z");
    fs::create_directory_symlink(folder / "outside", folder / "tree/b_link");
    folder.make_read_only("tree/m.txt");

    // Entries go in listing order: a.txt and b_link are gone before m.txt stops the run, and z.txt
    // is never reached. On Linux a file's own mode does not prevent its removal, so the function
    // has to test for it itself.
    EXPECT_EQ(static_cast<uint32_t>(FILE_delete_dir_recursive(folder / "tree/").code), 0x4000000Du);
    EXPECT_FALSE(folder.exists("tree/a.txt"));
    EXPECT_FALSE(folder.exists("tree/b_link")); // removed as a link
    EXPECT_TRUE(folder.exists("tree/m.txt"));
    EXPECT_TRUE(folder.exists("tree/z.txt"));
    EXPECT_EQ(folder.read("outside/keep.txt"), "keep");

    fs::permissions(folder / "tree/m.txt", fs::perms::owner_write, fs::perm_options::add);
    ASSERT_TRUE(FILE_delete_dir_recursive(folder / "tree").ok());
    EXPECT_FALSE(folder.exists("tree"));
    EXPECT_EQ(folder.read("outside/keep.txt"), "keep");

    folder.write("only_contents/x/y.txt", "y");
    ASSERT_TRUE(FILE_delete_dir_contents(folder / "only_contents/").ok());
    // is_empty throws for a missing path, so this also shows that the folder itself was kept.
    EXPECT_TRUE(fs::is_empty(folder / "only_contents"));

    EXPECT_EQ(static_cast<uint32_t>(FILE_delete_dir_recursive(folder / "missing/").code), 0x40000002u);
}
