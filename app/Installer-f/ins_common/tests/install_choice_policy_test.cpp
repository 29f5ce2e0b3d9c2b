#include "app/Installer-f/ins_common/ins_install_choice_policy.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_session.h"
#include "core/CLI/tests/cli_test_support.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string pick_new = "Please pick a new installation location.";

// Runs "set_installer_destination <argument>" as the command line does once the line has matched.
std::string run_destination_command(const std::string& argument)
{
    ins_register_installer_destination_command();
    for (const CLI_command_record& record : CLI_command_records()) {
        if (record.words != std::vector<std::string> { "set_installer_destination", "<string>" })
            continue;
        recording_pipe pipe;
        std::vector<std::unique_ptr<CLI_command>> commands;
        record.factory->create(commands, &pipe, { "set_installer_destination", argument });
        for (const auto& command : commands) {
            command->per_frame();
            EXPECT_TRUE(command->is_done());
        }
        return pipe.text;
    }
    ADD_FAILURE() << "the command is not registered";
    return {};
}

} // namespace

TEST(install_choice_policy, a_new_installation_starts_in_the_home_folder)
{
    test_folder home;
    scoped_env env;
    env.set("HOME", home.path().c_str());
    EXPECT_EQ(ins_default_install_parent(), home.path());

    // Without HOME the account's own home folder stands in; never the root of the file system.
    env.set("HOME", nullptr);
    const std::string fallback = ins_default_install_parent();
    EXPECT_NE(fallback, "/");
    if (!fallback.empty()) {
        EXPECT_EQ(fallback.front(), '/');
        EXPECT_EQ(fallback.back(), '/');
    }
}

TEST(install_choice_policy, chosen_folders_get_their_verdict_and_text)
{
    test_folder folder;
    test_folder links;
    log_scope log;
    fs::create_directory(folder / "Taken");
    fs::create_directory_symlink("/usr", links / "system");
    // A name nobody has below /usr: a check that wrongly tried the folder as root would leave it there.
    const std::string probe = "corvida-policy-probe-" + std::to_string(::getpid());
    const std::string parent = folder.path();
    // The file system's own limit on a name in the folder, in bytes.
    const long name_max = ::pathconf(parent.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 2);
    const size_t longest = static_cast<size_t>(name_max);
    std::string accented; // two bytes a letter: fewer letters than the limit, more bytes
    while (accented.size() <= longest)
        accented += "\u00e9";

    struct verdict_case {
        const char* what;
        std::string name;
        std::string path;
        ins_path_result want;
        std::string text; // empty: not compared
    };
    const verdict_case cases[] = {
        { "colon in the name", "C12:beta", parent + "C12:beta/", path_bad_name,
            "Please pick a name for your Corvida folder that does not contain slashes or the \u2018:\u2019 "
            "character." },
        { "backslash turned slash", "a/b", parent + "a/b/", path_bad_name, "" },
        { "backslash", "a\\b", parent + "a\\b/", path_bad_name, "" },
        { "existing folder", "Taken", parent + "Taken/", path_exists,
            "The folder \u201cTaken\u201d already exists inside the folder \u201c" + parent
                + ".\u201d Please change the install name or destination." },
        { "system folder", probe, "/usr/" + probe + "/", path_refused, "" },
        { "system folder through a link", probe, links / "system/" + probe + "/", path_refused, "" },
        { "missing parent", "Corvida 12", parent + "nowhere/Corvida 12/", path_unusable,
            "Corvida cannot be installed to the location \u201c" + parent + "nowhere/.\u201d " + pick_new },
        { "relative path", "Corvida 12", "Corvida 12/", path_unusable, "" },
        { "name one byte over the limit", std::string(longest + 1, 'n'), parent + std::string(longest + 1, 'n') + "/",
            path_name_too_long,
            "The name \u201c" + std::string(longest + 1, 'n')
                + "\u201d is too long for a folder inside the folder "
                  "\u201c"
                + parent + ".\u201d Please pick a shorter name." },
        { "name over the limit in bytes, not in letters", accented, parent + accented + "/", path_name_too_long, "" },
        { "name at the limit", std::string(longest, 'n'), parent + std::string(longest, 'n') + "/", path_ok, "" },
        { "new folder", "Corvida 12", parent + "Corvida 12/", path_ok,
            "The installer will create the folder \u201cCorvida 12\u201d inside the folder \u201c" + parent
                + ".\u201d" },
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.what);
        const ins_path_result result = ins_validate_install_path(c.name, c.path);
        EXPECT_EQ(result, c.want);
        if (!c.text.empty()) {
            const std::string shown_parent = c.path.substr(0, c.path.size() - c.name.size() - 1);
            EXPECT_EQ(ins_install_path_status_text(result, c.name, shown_parent), c.text);
        }
    }
    // The checks leave nothing behind: not the test folder of the usable choice, nothing in /usr.
    EXPECT_EQ(folder.tree(), std::vector<std::string> { "Taken/" });
    EXPECT_FALSE(fs::exists("/usr/" + probe));
    EXPECT_NE(log.text().find("Attempting to validate the install path " + parent + "nowhere/Corvida 12/ returned"),
        std::string::npos);

    EXPECT_EQ(ins_install_path_status_text(path_refused, probe, "/usr/"),
        "Corvida cannot be installed to the location \u201c/usr/,\u201d because this location is known to cause "
        "problems with Corvida.\n\n"
            + pick_new);
}

TEST(install_choice_policy, refused_locations)
{
    for (const char* path : { "/", "/Applications/Corvida 12/", "C:\\Program Files/Corvida 12/", "C:\\", "/usr/",
             "/usr/local/Corvida 12/", "/etc/x/", "/boot/x/", "/proc/x/", "/sys/x/", "/dev/x/", "/bin/x/", "/sbin/x/",
             "/lib/x/", "/var/games/x/", "/run/x/" }) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(ins_is_refused_install_path(path));
    }
    for (const char* path :
        { "/usrlocal/x/", "/home/pat/usr/x/", "/opt/Corvida 12/", "/srv/x/", "/media/pat/Disk/x/" }) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(ins_is_refused_install_path(path));
    }
}

TEST(install_choice_policy, a_folder_the_user_may_not_write_is_refused_for_permission)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write into any folder";
    test_folder folder;
    fs::create_directory(folder / "locked");
    fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const std::string parent = folder / "locked/";
    const ins_path_result result = ins_validate_install_path("Corvida 12", parent + "Corvida 12/");
    fs::permissions(folder / "locked", fs::perms::owner_all);
    EXPECT_EQ(result, path_no_permission);
    EXPECT_EQ(ins_install_path_status_text(result, "Corvida 12", parent),
        "You do not have permission to install Corvida to the location \u201c" + parent + ".\u201d " + pick_new);
}

TEST(install_choice_policy, the_command_reaches_only_a_live_choice)
{
    test_folder folder;
    log_scope log;
    EXPECT_EQ(run_destination_command(folder.path()),
        "ERROR: destination being set but there is no live pick-destination wizard.\n");

    std::string target;
    ins_path_result result = path_unusable;
    {
        ins_install_choice choice { ins_default_install_parent(), "Corvida 12", false };
        ins_live_install_choice live(choice);
        live.make_live();

        // A parent without its closing separator still gets the name as a folder of its own.
        const std::string parent = folder.path().substr(0, folder.path().size() - 1);
        EXPECT_EQ(run_destination_command(parent), "");
        EXPECT_EQ(choice.parent_folder, folder.path());
        EXPECT_TRUE(ins_follow_install_choice(choice, target, result));
        EXPECT_EQ(target, folder / "Corvida 12/");
        EXPECT_EQ(result, path_ok);
        EXPECT_FALSE(ins_follow_install_choice(choice, target, result)); // checked once per change

        // The argument is a path and nothing else: no shell sees it, and a relative one is not taken from the
        // working folder.
        const std::string odd = "$(touch owned); `touch owned` ~";
        EXPECT_EQ(run_destination_command(odd), "");
        EXPECT_TRUE(ins_follow_install_choice(choice, target, result));
        EXPECT_EQ(target, odd + "/Corvida 12/");
        EXPECT_EQ(result, path_unusable);
        EXPECT_FALSE(fs::exists("owned"));
        EXPECT_FALSE(fs::exists(odd));

        // An empty name: the parent itself is the target, nothing is checked until a name is given.
        choice.parent_folder = folder.path();
        choice.install_name.clear();
        choice.changed = true;
        EXPECT_FALSE(ins_follow_install_choice(choice, target, result));
        EXPECT_EQ(target, folder.path());
        EXPECT_TRUE(choice.changed);
    }
    // The step that held the choice is gone: the command must not reach it.
    EXPECT_EQ(run_destination_command(folder.path()),
        "ERROR: destination being set but there is no live pick-destination wizard.\n");
    EXPECT_EQ(folder.tree(), std::vector<std::string> {});
    EXPECT_NE(log.text().find("Set installation destination to " + folder / "Corvida 12/"), std::string::npos);
}

TEST(install_choice_policy, leaving_removes_exactly_the_folder_that_was_made)
{
    test_folder folder;
    const std::string install = folder / "Corvida 12/";

    // Made, with the empty folders an install lays out first, and taken away whole.
    ins_new_install_folder made;
    ASSERT_TRUE(made.create(install).ok());
    fs::create_directories(folder / "Corvida 12/Output/preferences");
    EXPECT_EQ(made.remove(install), ins_folder_removal::removed);
    EXPECT_EQ(folder.tree(), std::vector<std::string> {});
    EXPECT_EQ(made.remove(install), ins_folder_removal::nothing_made);

    // A folder that was there before is never taken over.
    folder.write("Corvida 12/mine.txt", "the user's");
    EXPECT_TRUE(made.create(install).is(err_domain_errno, 17));
    EXPECT_EQ(made.remove(install), ins_folder_removal::nothing_made);
    fs::remove_all(install);

    // Something put inside keeps all of it, and the folder stays remembered until it is empty again.
    ASSERT_TRUE(made.create(install).ok());
    folder.write("outside/keep.txt", "kept");
    fs::create_directory_symlink(folder / "outside", folder / "Corvida 12/link");
    EXPECT_EQ(made.remove(install), ins_folder_removal::not_empty);
    fs::remove(folder / "Corvida 12/link");
    folder.write("Corvida 12/Output/log.txt", "written meanwhile");
    EXPECT_EQ(made.remove(install), ins_folder_removal::not_empty);
    EXPECT_EQ(folder.read("Corvida 12/Output/log.txt"), "written meanwhile");
    fs::remove_all(folder / "Corvida 12/Output");
    EXPECT_EQ(made.remove(install), ins_folder_removal::removed);
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "outside/", "outside/keep.txt" }));
}

TEST(install_choice_policy, leaving_spares_what_came_in_the_folders_place)
{
    test_folder folder;
    const std::string install = folder / "Corvida 12/";
    folder.write("other/data.txt", "someone's");
    ins_new_install_folder made;

    // Another screen or a command chose another folder since.
    ASSERT_TRUE(made.create(install).ok());
    EXPECT_EQ(made.remove(folder / "other/"), ins_folder_removal::target_changed);
    EXPECT_TRUE(folder.exists("Corvida 12"));
    EXPECT_TRUE(folder.exists("other/data.txt"));
    fs::remove(folder / "Corvida 12");

    // A link to another folder under the same name: neither the link nor what it names is touched.
    ASSERT_TRUE(made.create(install).ok());
    fs::remove(folder / "Corvida 12");
    fs::create_directory_symlink(folder / "other", folder / "Corvida 12");
    EXPECT_EQ(made.remove(install), ins_folder_removal::replaced);
    EXPECT_TRUE(fs::is_symlink(folder / "Corvida 12"));
    fs::remove(folder / "Corvida 12");

    // Another empty folder under the same name (made while the first still exists, so it cannot share its
    // inode): not ours.
    ASSERT_TRUE(made.create(install).ok());
    fs::rename(folder / "Corvida 12", folder / "moved");
    fs::create_directory(folder / "Corvida 12");
    EXPECT_EQ(made.remove(install), ins_folder_removal::replaced);
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "Corvida 12/", "moved/", "other/", "other/data.txt" }));
}

TEST(install_choice_policy, a_stopped_install_takes_its_folder_with_its_files_and_never_follows_a_link)
{
    test_folder folder;
    const std::string install = folder / "Corvida 12/";
    folder.write("outside/keep.txt", "kept");
    ins_new_install_folder made;

    // What the install wrote goes with the folder, read-only files too; links inside go as links, and what they
    // name (a folder, a file outside) stays.
    ASSERT_TRUE(made.create(install).ok());
    folder.write("Corvida 12/Resources/plugins/a.bin", "a");
    folder.write("Corvida 12/Output/preferences/Corvida.prf", "p");
    folder.write("Corvida 12/ro.txt", "read only");
    folder.make_read_only("Corvida 12/ro.txt");
    fs::create_directory_symlink(folder / "outside", folder / "Corvida 12/Resources/folder link");
    fs::create_symlink(folder / "outside/keep.txt", folder / "Corvida 12/file link");
    EXPECT_EQ(made.remove_with_contents(install), ins_folder_removal::removed);
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "outside/", "outside/keep.txt" }));
    EXPECT_EQ(made.remove_with_contents(install), ins_folder_removal::nothing_made);

    // Another folder chosen since, or a link in the folder's place: nothing is removed.
    ASSERT_TRUE(made.create(install).ok());
    folder.write("Corvida 12/data.txt", "d");
    EXPECT_EQ(made.remove_with_contents(folder / "outside/"), ins_folder_removal::target_changed);
    EXPECT_EQ(folder.read("Corvida 12/data.txt"), "d");
    fs::remove_all(folder / "Corvida 12");
    ASSERT_TRUE(made.create(install).ok());
    fs::remove(folder / "Corvida 12");
    fs::create_directory_symlink(folder / "outside", folder / "Corvida 12");
    EXPECT_EQ(made.remove_with_contents(install), ins_folder_removal::replaced);
    EXPECT_TRUE(fs::is_symlink(folder / "Corvida 12"));
    EXPECT_EQ(folder.read("outside/keep.txt"), "kept");
}
