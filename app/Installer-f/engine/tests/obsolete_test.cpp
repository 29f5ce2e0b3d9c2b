/*
 * Runs ins_delete_obsolete_files and ins_create_install_folders against real files, folders and
 * links in a test folder. A test lists manifest paths in a manifest_scope, puts matching or
 * conflicting things on disk, adjusts the plan fields of the records, and only then makes the
 * call. The outcome is read back from the folder tree, the records, the log and the captured
 * alerts. Records are addressed by their position in the manifest list, so reordering a list also
 * means changing the indices used with it.
 */
#include "app/Installer-f/engine/ins_obsolete.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "tools/testing/test_folder.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The path from install() ends in a slash, so manifest paths are appended to it directly. The
// folder helper starts one level higher, which is why its paths carry the "Corvida 12/" prefix and
// why "outside/..." lies beside the installation.
class obsolete_test : public ::testing::Test {
protected:
    // The installation is a folder inside the test's folder, so that what lies beside it can be checked.
    std::string install() const { return folder / "Corvida 12/"; }

    // Marks the listed records for removal and the rest for nothing.
    void plan_removal(manifest_scope& manifest, size_t count, std::initializer_list<int32_t> removed)
    {
        // Every record starts from the same state. The "present" signature is a marker: a record
        // that later reads "NONE" was changed by the call under test, and one that still reads
        // "present" was left alone.
        for (size_t i = 0; i < count; ++i) {
            manifest.record(static_cast<int32_t>(i)).install = 0;
            manifest.record(static_cast<int32_t>(i)).remove = 0;
            manifest.record(static_cast<int32_t>(i)).have_signature = "present";
        }
        // Runs after the reset above, which would otherwise clear these marks again. An empty list
        // leaves a plan that removes nothing.
        for (int32_t i : removed)
            manifest.record(i).remove = 1;
    }

    test_folder folder;
    log_scope log;
    alert_capture alerts;
};

} // namespace

TEST_F(obsolete_test, obsolete_files_go_with_the_folders_they_empty)
{
    manifest_scope manifest({ { "Scenery/a/b/c.dat", "" }, { "Scenery/a/b/d.dat", "" }, { "Aircraft/old/x.acf", "" },
                                { "Aircraft/old/y.acf", "" }, { "kept.txt", "" } },
        install());
    // Only the four files to be removed are written. The file kept.txt exists in the manifest
    // alone, so it is missing from the expected tree although its record must stay untouched.
    for (const char* path : { "Scenery/a/b/c.dat", "Scenery/a/b/d.dat", "Aircraft/old/x.acf", "Aircraft/old/y.acf" })
        folder.write(std::string("Corvida 12/") + path, "old");
    // The manifest doesn't name this file, so Aircraft/old must survive even though both of its
    // manifest files go.
    folder.write("Corvida 12/Aircraft/old/my livery.png", "added by the user");
    // A read-only file has to be deleted like the others; if it stayed, the Scenery folders could
    // not be emptied.
    folder.make_read_only("Corvida 12/Scenery/a/b/d.dat");
    plan_removal(manifest, 5, { 0, 1, 2, 3 });

    ins_delete_obsolete_files(manifest.run());

    // Folders are listed with a trailing slash. The whole Scenery chain is gone, while Aircraft
    // and Aircraft/old remain because of the user's file.
    EXPECT_EQ(folder.tree(),
        (std::vector<std::string> { "Corvida 12/", "Corvida 12/Aircraft/", "Corvida 12/Aircraft/old/",
            "Corvida 12/Aircraft/old/my livery.png" }));
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(manifest.record(i).have_signature, "NONE");
        EXPECT_EQ(manifest.record(i).matches, 0);
    }
    EXPECT_EQ(manifest.record(4).have_signature, "present");

    const std::string text = log.text();
    // The ": " straight after the slash picks out the line for the folder itself; the line for
    // Scenery/a/b/c.dat continues with the file name instead.
    const size_t b = text.find("Deleting file " + install() + "Scenery/a/b/: ");
    const size_t a = text.find("Deleting file " + install() + "Scenery/a/: ");
    const size_t scenery = text.find("Deleting file " + install() + "Scenery/: ");
    ASSERT_NE(b, std::string::npos) << text;
    // Folders must go deepest first, since a parent is empty only once its child is gone. A
    // missing line gives npos, the largest value: without the line for a, the next comparison
    // fails, and without the one for Scenery, the last check does.
    EXPECT_LT(b, a);
    EXPECT_LT(a, scenery);
    EXPECT_NE(scenery, std::string::npos);
    EXPECT_EQ(text.find("Deleting file " + install() + "Aircraft/"),
        text.find("Deleting file " + install() + "Aircraft/old/x"));
    // The installation folder itself must not even be attempted.
    EXPECT_EQ(text.find("Deleting file " + install() + ": "), std::string::npos);
}

// A run stopped between deleting a dropped file and its emptied folder leaves the folder; the next run finds the
// file already gone, plans nothing for it, and still takes the empty folder away, but nothing with a file in it.
TEST_F(obsolete_test, the_emptied_folders_of_dropped_files_a_stopped_run_left_go_on_the_next)
{
    manifest_scope manifest({ { "Resources/plugins/old.plugin", "" }, { "Aircraft/Old/old.acf", "" },
                                { "Aircraft/Jet/jet.acf", "" }, { "Aircraft/Shared/gone.acf", "" } },
        install());
    fs::create_directories(install() + "Resources/plugins");
    fs::create_directories(install() + "Aircraft/Old");
    folder.write("Corvida 12/Aircraft/Jet/jet.acf", "current");
    folder.write("Corvida 12/Aircraft/Shared/mine.acf", "the user's");
    plan_removal(manifest, 4, {});
    // These three records describe dropped files that are already absent, with remove still 0.
    // Record 2 keeps "present", as its file is on disk.
    for (int32_t i : { 0, 1, 3 }) {
        manifest.record(i).signature = "GONE";
        manifest.record(i).have_signature = "NONE";
    }

    ins_delete_obsolete_files(manifest.run());

    // Resources goes together with plugins, because removing plugins empties it. Aircraft loses
    // only Old, as Jet and Shared still hold files.
    EXPECT_EQ(folder.tree(),
        (std::vector<std::string> { "Corvida 12/", "Corvida 12/Aircraft/", "Corvida 12/Aircraft/Jet/",
            "Corvida 12/Aircraft/Jet/jet.acf", "Corvida 12/Aircraft/Shared/", "Corvida 12/Aircraft/Shared/mine.acf" }));
}

TEST_F(obsolete_test, the_installation_folder_stays_even_when_emptied)
{
    // One file lies directly in the installation folder and one in a subfolder, so removing both,
    // and then sub, leaves the installation folder empty.
    manifest_scope manifest({ { "only.txt", "" }, { "sub/deep.txt", "" } }, install());
    folder.write("Corvida 12/only.txt", "old");
    folder.write("Corvida 12/sub/deep.txt", "old");
    plan_removal(manifest, 2, { 0, 1 });
    ins_delete_obsolete_files(manifest.run());
    EXPECT_EQ(folder.tree(), std::vector<std::string> { "Corvida 12/" });
}

TEST_F(obsolete_test, a_failed_deletion_still_marks_the_file_missing)
{
    manifest_scope manifest({ { "busy/file.txt", "" } }, install());
    // Writing a file below busy/file.txt makes file.txt a folder that isn't empty.
    folder.write("Corvida 12/busy/file.txt/inside", "a folder where the file was: it cannot be deleted as a file");
    plan_removal(manifest, 1, { 0 });
    ins_delete_obsolete_files(manifest.run());
    EXPECT_TRUE(folder.exists("Corvida 12/busy/file.txt/inside"));
    // The record changes although the deletion failed, so "NONE" here doesn't prove that the path
    // is free on disk.
    EXPECT_EQ(manifest.record(0).have_signature, "NONE");
    EXPECT_NE(log.text().find("Deleting file " + install() + "busy/file.txt: "), std::string::npos);
}

TEST_F(obsolete_test, links_inside_the_installation_never_lead_the_deletion_outside)
{
    // Three positions for a link: the first folder of a path, the file itself, and a folder below
    // two real ones. The last shows that each part of the path has to be looked at, not just the
    // first.
    manifest_scope manifest(
        { { "Linked/victim.txt", "" }, { "pointer.txt", "" }, { "Real/deeper/Linked2/v.txt", "" } }, install());
    folder.write("outside/victim.txt", "not the installer's");
    folder.write("outside/target.txt", "not the installer's either");
    folder.write("outside2/v.txt", "nor this");
    // Also creates the installation folder and Real/deeper, which must exist before links can be
    // placed in them.
    folder.write("Corvida 12/Real/deeper/keep.txt", "k");
    // Changing permissions through a path follows links, so making pointer.txt writable before
    // deleting it would alter this file. The permission check at the end would show that.
    folder.make_read_only("outside/target.txt");
    fs::create_directory_symlink(folder / "outside", install() + "Linked");
    fs::create_symlink(folder / "outside/target.txt", install() + "pointer.txt");
    fs::create_directory_symlink(folder / "outside2", install() + "Real/deeper/Linked2");
    plan_removal(manifest, 3, { 0, 1, 2 });

    ins_delete_obsolete_files(manifest.run());

    EXPECT_EQ(folder.read("outside/victim.txt"), "not the installer's");
    EXPECT_EQ(folder.read("outside2/v.txt"), "nor this");
    EXPECT_TRUE(folder.exists("Corvida 12/Linked"));
    EXPECT_TRUE(folder.exists("Corvida 12/Real/deeper/Linked2"));
    // A link in the file's own place is removed as a link; what it names stays, read-only as it was.
    EXPECT_FALSE(folder.exists("Corvida 12/pointer.txt"));
    EXPECT_EQ(folder.read("outside/target.txt"), "not the installer's either");
    EXPECT_EQ(fs::status(folder / "outside/target.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_NE(log.text().find("Not deleting file " + install() + "Linked/victim.txt"), std::string::npos);
}

TEST_F(obsolete_test, the_folders_of_planned_files_are_made_parents_first)
{
    // Only the first record calls for folders of its own: top.txt lies in the installation folder,
    // and the last two are taken out of the plan below. The installation path is itself three
    // folders deep, and none of them exists yet.
    manifest_scope manifest({ { "Aircraft/Glider/Parts/wing.obj", "" }, { "top.txt", "" }, { "Skipped/no.txt", "" },
                                { "Mac/only.txt", "" } },
        folder / "Games/Sim/Corvida 12/");
    manifest.record(2).install = 0;
    manifest.record(3).os = ins_os_mac;

    ASSERT_TRUE(ins_create_install_folders(manifest.run()).ok());
    ASSERT_TRUE(ins_create_install_folders(manifest.run()).ok()); // everything existing already is no failure
    const std::string base = "Games/Sim/Corvida 12/";
    // Output and its five subfolders appear though no record names them. Skipped and Mac are
    // absent because their records aren't to be installed here.
    EXPECT_EQ(folder.tree(),
        (std::vector<std::string> { "Games/", "Games/Sim/", base, base + "Aircraft/", base + "Aircraft/Glider/",
            base + "Aircraft/Glider/Parts/", base + "Output/", base + "Output/FMS plans/", base + "Output/logbooks/",
            base + "Output/preferences/", base + "Output/replays/", base + "Output/situations/" }));
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(obsolete_test, a_folder_that_cannot_be_made_is_shown_and_returned)
{
    manifest_scope manifest({ { "Aircraft/Glider/wing.obj", "" } }, install());
    folder.write("Corvida 12/Aircraft", "a file where a folder belongs");
    const err_code_t result = ins_create_install_folders(manifest.run());
    EXPECT_TRUE(result.failed());
    // Stops the test here if the count is wrong, since the first element is read next.
    ASSERT_EQ(alerts.alerts().size(), 1u);
    const captured_alert& alert = alerts.alerts()[0];
    EXPECT_EQ(alert.type, 1u);
    EXPECT_NE(alert.title.find("An error occurred while creating new folders."), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(alert.message.rfind("Error: ", 0), 0u);
    EXPECT_EQ(alert.detail, "Install Location: " + install());
    EXPECT_EQ(alert.link_text, "Install Path:" + install() + "Aircraft"); // a file in its place
}

TEST_F(obsolete_test, a_standard_folder_that_cannot_be_made_is_shown_but_not_returned)
{
    // A file in a folder's place would let the creation pass as "exists" and fail every later write there.
    manifest_scope manifest({}, install());
    folder.write("Corvida 12/Output/logbooks", "a file where the folder belongs");
    EXPECT_TRUE(ins_create_install_folders(manifest.run()).ok());
    ASSERT_EQ(alerts.alerts().size(), 1u);
    // The path of a standard folder is shown with its trailing slash, unlike that of a folder
    // taken from a manifest path.
    EXPECT_EQ(alerts.alerts()[0].link_text, "Install Path:" + install() + "Output/logbooks/");
    // One standard folder failing doesn't keep its neighbour from being there.
    EXPECT_TRUE(folder.exists("Corvida 12/Output/preferences"));
}

TEST_F(obsolete_test, temporaries_a_killed_run_left_beside_the_manifest_files_go_and_nothing_else)
{
    manifest_scope manifest({ { "Aircraft/a.txt", "" }, { "top.txt", "" }, { "Linked/c.txt", "" } }, install());
    // Nothing is planned for removal, so the sweep for temporaries must not depend on the plan.
    plan_removal(manifest, 3, {});
    // The form is a dot, the manifest file's name, a dot, twelve lowercase hex digits and ".part",
    // in that file's own folder: Aircraft/a.txt gives Aircraft/.a.txt.0123456789ab.part.
    const std::string ours_a = "Corvida 12/Aircraft/.a.txt.0123456789ab.part";
    const std::string ours_top = "Corvida 12/.top.txt.abcdefabcdef.part";
    folder.write(ours_a, "half a file");
    folder.write(ours_top, "half another");
    folder.write("Corvida 12/Aircraft/a.txt", "the file itself");
    const std::vector<std::string> not_ours = {
        "Corvida 12/Aircraft/.other.txt.0123456789ab.part", // not a file of the manifest
        "Corvida 12/Aircraft/.a.txt.0123456789AB.part", // not the writes' spelling
        "Corvida 12/Aircraft/.a.txt.0123456789ab.part.bak", // more behind the form
        "Corvida 12/Aircraft/a.txt.0123456789ab.part", // no leading dot
        "Corvida 12/.a.txt.0123456789ab.part", // a's name, but not a's folder
        "outside/.c.txt.0123456789ab.part", // reached only through a link
    };
    for (const std::string& path : not_ours)
        folder.write(path, "someone else's");
    // This folder and the link below have names of the right form, but only regular files may be
    // swept.
    fs::create_directory(folder / "Corvida 12/Aircraft/.a.txt.0123456789ac.part");
    fs::create_symlink(folder / "outside/.c.txt.0123456789ab.part", folder / "Corvida 12/.top.txt.0123456789ad.part");
    // Linked/c.txt is in the manifest, so its folder is one to sweep, yet following the link would
    // reach the matching name in outside.
    fs::create_directory_symlink(folder / "outside", install() + "Linked");

    ins_delete_obsolete_files(manifest.run());

    EXPECT_FALSE(folder.exists(ours_a));
    EXPECT_FALSE(folder.exists(ours_top));
    EXPECT_EQ(folder.read("Corvida 12/Aircraft/a.txt"), "the file itself");
    for (const std::string& path : not_ours)
        EXPECT_EQ(folder.read(path), "someone else's") << path;
    EXPECT_TRUE(fs::is_directory(folder / "Corvida 12/Aircraft/.a.txt.0123456789ac.part"));
    // Looks at the link itself without following it.
    EXPECT_TRUE(fs::is_symlink(folder / "Corvida 12/.top.txt.0123456789ad.part"));
    EXPECT_NE(log.text().find("Removing the temporary file " + install() + "Aircraft/.a.txt.0123456789ab.part"),
        std::string::npos);
}

TEST_F(obsolete_test, the_temporaries_of_a_tree_of_many_folders_go_from_every_folder)
{
    // Enough folders to be shared among several threads; the manifest names each folder's files apart, and one
    // folder is missing, so every way a folder can reach the sweep is met.
    constexpr int folders = 120;
    std::vector<test_manifest_file> files;
    // With the name in the outer loop, the two files of a folder are 120 records apart:
    // Tiles0/a.dsf is record 0 and Tiles0/b.dsf is record 120. Grouping only neighbouring records
    // would not bring them together.
    for (const char* name : { "a.dsf", "b.dsf" })
        for (int f = 0; f < folders; ++f)
            files.push_back({ "Scenery/Tiles" + std::to_string(f) + "/" + name, "" });
    manifest_scope manifest(files, install());
    plan_removal(manifest, files.size(), {});
    // Stops one short, so Tiles119 is in the manifest but not on disk.
    for (int f = 0; f < folders - 1; ++f) {
        const std::string tiles = "Corvida 12/Scenery/Tiles" + std::to_string(f) + "/";
        folder.write(tiles + "a.dsf", "whole");
        folder.write(tiles + ".a.dsf.0123456789ab.part", "half");
        // No b.dsf is written beside it: a temporary is recognised by the name in the manifest,
        // whether or not the finished file exists.
        folder.write(tiles + ".b.dsf.abcdefabcdef.part", "half");
        folder.write(tiles + ".c.dsf.0123456789ab.part", "someone else's");
    }

    ins_delete_obsolete_files(manifest.run());

    std::vector<std::string> expected = { "Corvida 12/", "Corvida 12/Scenery/" };
    for (int f = 0; f < folders - 1; ++f) {
        const std::string tiles = "Corvida 12/Scenery/Tiles" + std::to_string(f) + "/";
        expected.insert(expected.end(), { tiles, tiles + ".c.dsf.0123456789ab.part", tiles + "a.dsf" });
    }
    std::vector<std::string> tree = folder.tree();
    // The expected list is built in number order, but as text "Tiles10/" comes before "Tiles2/",
    // so both lists are sorted before comparing.
    std::sort(tree.begin(), tree.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree, expected);
}

TEST_F(obsolete_test, a_link_where_a_folder_of_the_build_belongs_stops_the_install_before_anything_is_made)
{
    manifest_scope manifest({ { "Resources/plugins/p.xpl", "" } }, install());
    folder.write("outside/mine.txt", "not the installer's");
    // Makes the installation folder exist, so that the link can be created inside it.
    folder.write("Corvida 12/placeholder", "");
    fs::create_directory_symlink(folder / "outside", install() + "Resources");

    const err_code_t result = ins_create_install_folders(manifest.run());
    // ELOOP is the error for a link met where none may be followed; it is compared in the
    // converted form the result carries.
    EXPECT_TRUE(result.is(err_domain_errno, errno_to_crt(ELOOP))) << result.code;
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].link_text, "Install Path:" + install() + "Resources"); // the link itself
    EXPECT_FALSE(fs::exists(folder / "outside/plugins")) << "no folder is made through the link";
    EXPECT_EQ(folder.read("outside/mine.txt"), "not the installer's");
}
