// The start-up's decisions as tables: the scripted-start argument, the upgrade probe over real folders, the first
// wizard with its log line, and the restart from the DVD through a private copy in a real temporary folder.

#include "app/Installer-f/wizards/ins_dvd_relaunch.h"
#include "app/Installer-f/wizards/ins_full_install_wizard.h"
#include "app/Installer-f/wizards/ins_main_menu_wizard.h"
#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/wizards/ins_startup.h"
#include "app/Installer-f/wizards/ins_update_wizard.h"
#include "platform/process_capture.h"
#include "tools/testing/test_folder.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One row of the scripted-argument table: the raw argument and every field the parse is expected
// to give back. The path and the program file are kept apart because the parser splits what
// follows the prefixes at its last slash.
struct parse_case {
    const char* name;
    const char* argument;
    const char* path;
    bool scenery;
    bool scenery_update;
    bool upgrade;
    // The request holds its beta choice as an optional, so the table needs three values. Only the
    // empty argument leaves it unset; an argument without BTA gives 0, which is a definite "off".
    int beta; // -1 kept, 0 off, 1 on
    const char* sim_executable;
};

} // namespace

// The prefixes are tried once each in the fixed order SCN, SCU, UPG, BTA, and whatever is left is
// the path. Order therefore matters: in "UPGSCN/games/" the SCN step has passed by the time UPG is
// removed, so "SCN/games/" stays as the path. Scenery is still true in that case, because UPG sets
// it as well.
TEST(startup, the_scripted_start_argument_is_read_prefix_by_prefix)
{
    const parse_case cases[] = {
        { "no argument", "", "", false, false, false, -1, "" },
        { "a folder", "/games/Corvida 12/", "/games/Corvida 12/", false, false, false, 0, "" },
        { "SCN with a blank in the path", "SCN/games/my Corvida/", "/games/my Corvida/", true, false, false, 0, "" },
        { "UPG then SCN: only UPG is taken", "UPGSCN/games/", "SCN/games/", true, false, true, 0, "" },
        { "UPG alone sets scenery and upgrade", "UPG/games/", "/games/", true, false, true, 0, "" },
        { "SCU then BTA", "SCUBTA/games/C/", "/games/C/", false, true, false, 1, "" },
        { "all four", "SCNSCUUPGBTA/g/", "/g/", true, true, true, 1, "" },
        { "SCN after BTA is part of the path", "BTASCN/g/", "SCN/g/", false, false, false, 1, "" },
        // Three characters or fewer are never a prefix; the rest is then a program file without a folder.
        { "exactly SCN", "SCN", "", false, false, false, 0, "SCN" },
        { "SCN leaving exactly SCU", "SCNSCU", "", true, false, false, 0, "SCU" },
        { "the program file names the simulator", "SCU/games/Corvida 12/Corvida 12", "/games/Corvida 12/", false,
            true, false, 0, "Corvida 12" },
        { "a trailing backslash is a program file", "/games/Corvida\\", "/games/", false, false, false, 0,
            "Corvida\\" },
    };
    // Cases use EXPECT, so one wrong field does not hide the others, and the trace adds the case's
    // name to a failure.
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const ins_start_request request = ins_parse_start_argument(c.argument);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.scenery, c.scenery);
        EXPECT_EQ(request.scenery_update, c.scenery_update);
        EXPECT_EQ(request.upgrade, c.upgrade);
        // Maps the optional onto the table's numbers: no value becomes -1, false becomes 0 and
        // true becomes 1.
        EXPECT_EQ(request.get_beta.has_value() ? int(*request.get_beta) : -1, c.beta);
        EXPECT_EQ(request.sim_executable, c.sim_executable);
    }
}

// The limit lies between 49 and 50 entries: 49 ask for the upgrade, 50 do not. The probe applies
// only when exactly one installation is known, so an empty list and a list of two both give false,
// even though each folder in that pair would need the upgrade on its own.
TEST(startup, the_upgrade_probe_counts_the_orbit_textures_of_the_one_known_installation)
{
    test_folder folder;
    // Builds an installation with the given number of files in the probed folder and returns its
    // path with a trailing separator, the form the known list normally has here.
    const auto fill = [&](const std::string& install, int entries) {
        // Written even when no tiles follow, so that "bare" exists as an installation and lacks
        // only the probed folder. That case then tests a missing texture folder, not a missing
        // installation.
        folder.write(install + "/keep", "");
        for (int i = 0; i < entries; ++i)
            folder.write(install + "/" + ins_upgrade_probe_folder + "tile" + std::to_string(i) + ".png", "x");
        return folder / (install + "/");
    };
    const std::string demo = fill("demo", 49);
    const std::string full = fill("full", 50);
    const std::string bare = fill("bare", 0);
    // The same 50-entry installation with its last slash cut off. If the probe joined the two
    // paths without adding a separator, it would look in a folder that does not exist and wrongly
    // report true.
    std::string without_separator = full;
    without_separator.pop_back();

    struct probe_case {
        const char* name;
        std::vector<std::string> known;
        bool needs_upgrade;
    };
    const probe_case cases[] = {
        { "49 entries", { demo }, true },
        { "50 entries", { full }, false },
        { "no such folder", { bare }, true },
        { "a folder stored without its separator", { without_separator }, false },
        { "none known", {}, false },
        { "two known: no probe", { demo, bare }, false },
    };
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ins_single_install_needs_upgrade(c.known), c.needs_upgrade);
    }
}

// The choice is tested as a plain decision: the known installations and the probe's result are
// handed in as values, so the made-up paths need not exist. A scripted start comes before
// everything else, as the BTA case shows by ignoring both the DVD and the needed upgrade. Without
// a script, the upgrade of a single installation comes before the menu.
TEST(startup, the_first_wizard_follows_the_start_and_logs_its_line)
{
    const std::string one = "/games/one/";
    struct choice_case {
        const char* name;
        const char* argument;
        bool with_dvd;
        std::vector<std::string> known;
        bool needs_upgrade;
        ins_start_wizard wizard;
        std::string path;
        // 1 when the scenery wizard is opened to upgrade, whether UPG or the probe asked for it.
        // Plain scenery changes and the other wizards expect 0.
        int32_t upgrade;
        const char* line;
    };
    const choice_case cases[] = {
        { "scripted scenery update", "SCNSCU/s/", false, {}, false, ins_start_wizard::update_scenery, "/s/", 0,
            "Scripted start as: scenery update\n" },
        { "scripted scenery change with a blank", "SCN/my games/", false, {}, false,
            ins_start_wizard::add_remove_scenery, "/my games/", 0, "Scripted start as: scenery add/remove\n" },
        { "scripted upgrade", "UPG/s/", false, {}, false, ins_start_wizard::add_remove_scenery, "/s/", 1,
            "Scripted start as: scenery add/remove\n" },
        { "scripted simulator update", "BTA/s/", true, { one }, true, ins_start_wizard::update_simulator, "/s/", 0,
            "Scripted start as: sim update\n" },
        { "DVD, nothing installed", "", true, {}, false, ins_start_wizard::full_install, "", 0,
            "Unscripted start as: full DVD install - user has DVD and no installs.\n" },
        { "DVD, the one installation needs the upgrade", "", true, { one }, true,
            ins_start_wizard::add_remove_scenery, one, 1,
            "Unscripted start as: add remove/scenery - user needs to upgrade has a DVD\n" },
        { "DVD, installations", "", true, { one, "/games/two/" }, false,
            ins_start_wizard::main_menu_existing_install, "", 0,
            "Unscripted start as: main menu for user with a DVD.\n" },
        { "no DVD, nothing installed", "", false, {}, false, ins_start_wizard::main_menu_brand_new, "", 0,
            "Unscripted start as: brand new install (no DVD, no installs\n" },
        { "no DVD, the one installation needs the upgrade", "", false, { one }, true,
            ins_start_wizard::add_remove_scenery, one, 1,
            "Unscripted start as: add remove/scenery - user needs to upgrade and has no DVD\n" },
        { "no DVD, two installations", "", false, { one, "/games/two/" }, false,
            ins_start_wizard::main_menu_existing_install, "", 0, "Unscripted start as: existing install main menu" },
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The argument goes through the real parser, so these rows also cover how its flags are
        // combined: "SCNSCU/s/" sets both scenery flags, and the update wins over add/remove.
        const ins_wizard_choice choice = ins_choose_start_wizard({
            .request = ins_parse_start_argument(c.argument),
            .with_dvd = c.with_dvd,
            .known_installs = c.known,
            .needs_upgrade = c.needs_upgrade,
        });
        EXPECT_EQ(choice.wizard, c.wizard);
        EXPECT_EQ(choice.path, c.path);
        EXPECT_EQ(choice.upgrade, c.upgrade);
        // Compared as whole text, so punctuation and the presence or absence of a final newline
        // are part of the expectation.
        EXPECT_EQ(choice.log_line, c.line);
    }
}

// ---- The restart from the DVD ----

namespace {

// A "DVD" holding a small program that says where it runs from, and the user's temporary folder.
class dvd_relaunch : public ::testing::Test {
protected:
    // Each test gets its own fixture and so a fresh folder. The script prints $0, the path it was
    // started by, which lets a test tell a run of the copy from a run of the original.
    dvd_relaunch()
    {
        m_folder.write("dvd/dvd_version.txt", "1100\n");
        m_folder.write("dvd/corvida-installer", "#!/bin/sh\necho \"copy ran from $0\"\n");
        ::chmod((m_folder / "dvd/corvida-installer").c_str(), 0755);
        // A file is written only to bring the folder "tmp" into being. It also has to appear in
        // the tree listings that check for leftovers.
        m_folder.write("tmp/.keep", "");
    }

    // Starts the copy for real and keeps what it printed.
    ins_relaunch_setup setup()
    {
        // The launch callback captures the fixture, so the setup must not outlive the test. Tests
        // change single members of the returned value to provoke one failure at a time.
        return {
            .program = m_folder / "dvd/corvida-installer",
            .temp_folder = m_folder / "tmp/",
            .launch =
                [this](const std::string& copy) {
                    // Recorded before the run, so even a start that fails leaves a trace and an
                    // empty list proves that no launch was attempted.
                    m_launched.push_back(copy);
                    const platform_captured_run run = platform_run_and_capture({ copy });
                    m_output += run.output;
                    // Success needs all three: the process started, it ended by exiting, and its
                    // exit code was 0.
                    return run.started() && run.exited && run.exit_code == 0;
                },
        };
    }

    test_folder m_folder;
    std::vector<std::string> m_launched;
    std::string m_output;
};

} // namespace

// The comparison covers only as many characters as the shorter string has: "/media/cd" matches the
// first nine of "/media/cdrom/". An empty root would match everything under that rule, so it has
// to be refused separately, as the last check expects.
TEST(startup, a_program_is_on_the_dvd_when_its_path_begins_with_the_drive_root)
{
    EXPECT_TRUE(ins_program_is_on_dvd("/media/cdrom/setup/corvida-installer", "/media/cdrom/"));
    EXPECT_FALSE(ins_program_is_on_dvd("/home/ann/corvida-installer", "/media/cdrom/"));
    // Over the shorter length: a root longer than the path still compares its start.
    EXPECT_TRUE(ins_program_is_on_dvd("/media/cd", "/media/cdrom/"));
    EXPECT_FALSE(ins_program_is_on_dvd("/home/ann/corvida-installer", ""));
}

TEST_F(dvd_relaunch, the_checked_copy_in_a_private_folder_is_started_and_a_planted_file_never_is)
{
    // What another user could have put at the names a fixed copy would use.
    m_folder.write("planted", "#!/bin/sh\necho planted ran\n");
    ::chmod((m_folder / "planted").c_str(), 0755);
    // Occupies the plain program name inside the temporary folder. Writing through this link would
    // change the planted file, which the end of the test would notice.
    ASSERT_EQ(::symlink((m_folder / "planted").c_str(), (m_folder / "tmp/corvida-installer").c_str()), 0);
    // Occupies the folder name that an unfilled name template would give.
    m_folder.write("tmp/corvida-installer-XXXXXX/corvida-installer", "#!/bin/sh\necho planted ran\n");

    std::string copy;
    EXPECT_EQ(ins_relaunch_from_copy(setup(), &copy), ins_relaunch_result::launched);
    ASSERT_EQ(m_launched.size(), 1u);
    EXPECT_EQ(m_launched.front(), copy);
    // The whole output is compared, so the copy ran exactly once and under the path that was
    // reported back.
    EXPECT_EQ(m_output, "copy ran from " + copy + "\n");
    EXPECT_EQ(m_output.find("planted"), std::string::npos);

    // A fresh folder of the user's own, readable by nobody else, holding the program byte for byte.
    const std::string folder = copy.substr(0, copy.rfind('/'));
    EXPECT_TRUE(folder.starts_with(m_folder / "tmp/corvida-installer-")) << folder;
    EXPECT_NE(folder, m_folder / "tmp/corvida-installer-XXXXXX");
    struct stat info { };
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask leaves only the permission bits; 0700 means the owner alone can list or enter the
    // folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // lstat does not follow links, so a link standing in for the copy would fail the regular-file
    // check below.
    ASSERT_EQ(::lstat(copy.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The program on the disc has 0755, so this also shows that the copy's mode is set for it and
    // not carried over.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The test folder reads by relative path, so its own path is cut from the front of the copy's.
    EXPECT_EQ(m_folder.read(copy.substr(m_folder.path().size())), m_folder.read("dvd/corvida-installer"));
    // The planted link and file are as they were.
    EXPECT_EQ(m_folder.read("planted"), "#!/bin/sh\necho planted ran\n");
    EXPECT_EQ(m_folder.read("tmp/corvida-installer-XXXXXX/corvida-installer"), "#!/bin/sh\necho planted ran\n");
}

// Every failure must end the same way: its own result code, an empty copy path, no recorded launch
// and a temporary folder as it was before.
TEST_F(dvd_relaunch, a_copy_that_differs_or_cannot_be_made_or_started_is_removed_and_the_run_goes_on)
{
    struct failure_case {
        const char* name;
        std::function<void(ins_relaunch_setup&)> change;
        ins_relaunch_result want;
        bool launched;
    };
    const failure_case cases[] = {
        { "a byte changed in the copy",
            [](ins_relaunch_setup& s) {
                // The hook runs once the copy is made and before it is compared with the program,
                // which is the only moment at which a difference can be introduced.
                s.before_check = [](const std::string& copy) {
                    // "r+" opens without truncating, so the copy keeps its length and only its
                    // first byte changes from '#' to 'X'. A check of sizes alone would miss it.
                    FILE* file = std::fopen(copy.c_str(), "r+");
                    ASSERT_NE(file, nullptr);
                    std::fputc('X', file);
                    std::fclose(file);
                };
            },
            ins_relaunch_result::copy_differs, false },
        { "the copy replaced by a link to the program",
            [this](ins_relaunch_setup& s) {
                s.before_check = [this](const std::string& copy) {
                    ::unlink(copy.c_str());
                    // Read through the link, the bytes are identical to the program's. The result
                    // can be copy_differs only if the check also refuses a link.
                    ASSERT_EQ(::symlink((m_folder / "dvd/corvida-installer").c_str(), copy.c_str()), 0);
                };
            },
            ins_relaunch_result::copy_differs, false },
        { "no temporary folder", [this](ins_relaunch_setup& s) { s.temp_folder = m_folder / "no such folder/"; },
            ins_relaunch_result::not_copied, false },
        { "the program cannot be read", [this](ins_relaunch_setup& s) { s.program = m_folder / "dvd/none"; },
            ins_relaunch_result::not_copied, false },
        { "the start fails", [](ins_relaunch_setup& s) { s.launch = [](const std::string&) { return false; }; },
            ins_relaunch_result::launch_failed, false },
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so a launch recorded by an earlier case would otherwise
        // count against this one.
        m_launched.clear();
        ins_relaunch_setup s = setup();
        c.change(s);
        // A value that is neither empty nor a path, so the later check proves that a failure
        // clears the string.
        std::string copy = "unset";
        EXPECT_EQ(ins_relaunch_from_copy(s, &copy), c.want);
        EXPECT_EQ(copy, "");
        EXPECT_EQ(m_launched.empty(), !c.launched);
        // Nothing is left below the temporary folder.
        EXPECT_EQ(m_folder.tree(), (std::vector<std::string> { "dvd/", "dvd/corvida-installer", "dvd/dvd_version.txt",
                                       "tmp/", "tmp/.keep" }));
    }
}

TEST_F(dvd_relaunch, the_files_the_program_opens_beside_it_go_with_the_copy_checked_the_same_way)
{
    m_folder.write("dvd/libmodule.so", "the desktop's module");
    const auto with_module = [this] {
        ins_relaunch_setup s = setup();
        // Names are relative to the program's folder; the second has no file on the disc.
        s.beside = { "libmodule.so", "libnot_there.so" };
        return s;
    };

    // Copied beside the program; one that is not on the disc is left out.
    std::string copy;
    EXPECT_EQ(ins_relaunch_from_copy(with_module(), &copy), ins_relaunch_result::launched);
    // Keeps the trailing slash, so file names can be appended directly.
    const std::string folder = copy.substr(0, copy.rfind('/') + 1);
    EXPECT_EQ(m_folder.read(folder.substr(m_folder.path().size()) + "libmodule.so"), "the desktop's module");
    struct stat info { };
    EXPECT_NE(::lstat((folder + "libnot_there.so").c_str(), &info), 0);
    // A successful start leaves its copies in place, so they are removed by hand before the tree
    // is checked below. rmdir works only on an empty folder, which also shows that nothing else
    // was put there.
    ASSERT_EQ(::unlink((folder + "libmodule.so").c_str()), 0);
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);

    // A module whose copy differs stops the start as a program whose copy differs does, and both copies go.
    m_launched.clear();
    ins_relaunch_setup s = with_module();
    // The hook is given only the program's copy, so the module's path is derived from it. The
    // module must already be copied by then, or opening it with "r+" fails.
    s.before_check = [](const std::string& program_copy) {
        const std::string module = program_copy.substr(0, program_copy.rfind('/') + 1) + "libmodule.so";
        FILE* file = std::fopen(module.c_str(), "r+");
        ASSERT_NE(file, nullptr);
        std::fputc('X', file);
        std::fclose(file);
    };
    EXPECT_EQ(ins_relaunch_from_copy(s, &copy), ins_relaunch_result::copy_differs);
    // The string still held the path from the first start, so this shows it being cleared.
    EXPECT_EQ(copy, "");
    EXPECT_TRUE(m_launched.empty());
    // The module stays on the disc; only what was made below "tmp/" is gone.
    EXPECT_EQ(m_folder.tree(), (std::vector<std::string> { "dvd/", "dvd/corvida-installer", "dvd/dvd_version.txt",
                                   "dvd/libmodule.so", "tmp/", "tmp/.keep" }));
}

// The factory returns a common wizard type, so each block casts to the concrete class: a null
// result means the wrong wizard was built. The accessors then show that path, type and upgrade
// details reached it.
TEST(startup, each_choice_builds_its_wizard_without_a_parent)
{
    // The defaults serve the full install and the two menus, which are built here without a path
    // or an upgrade. The log line plays no part in these checks and is left empty.
    const auto build = [](ins_start_wizard kind, std::string path = {}, int32_t upgrade = 0) {
        return ins_create_start_wizard({ .wizard = kind, .path = std::move(path), .upgrade = upgrade, .log_line = {} });
    };
    {
        const auto wizard = build(ins_start_wizard::update_scenery, "/games/one/");
        auto* update = dynamic_cast<net_update_wizard*>(wizard.get());
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(update->path(), "/games/one/");
        EXPECT_EQ(update->type(), net_update_wizard::update_scenery);
        EXPECT_EQ(update->parent_step(), wizard_step_none);
    }
    {
        const auto wizard = build(ins_start_wizard::update_simulator, "/games/one/");
        auto* update = dynamic_cast<net_update_wizard*>(wizard.get());
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(update->type(), net_update_wizard::update_simulator);
    }
    {
        const auto wizard = build(ins_start_wizard::add_remove_scenery, "/games/one/", 1);
        auto* scenery = dynamic_cast<add_remove_scenery_wizard*>(wizard.get());
        ASSERT_NE(scenery, nullptr);
        EXPECT_EQ(scenery->path(), "/games/one/");
        EXPECT_EQ(scenery->parent_step(), wizard_step_none);
        // A successful upgrade goes on into the update of the installation.
        EXPECT_TRUE(scenery->hooks().make_update_wizard);
    }
    {
        const auto wizard = build(ins_start_wizard::full_install);
        auto* full = dynamic_cast<full_install_wizard*>(wizard.get());
        ASSERT_NE(full, nullptr);
        // From the welcome.
        EXPECT_EQ(full->first_step(), full->start());
    }
    // The temporary wizard lives until the end of the full expression, so the pointer is compared
    // while its object still exists.
    EXPECT_NE(dynamic_cast<main_menu_brand_new_wizard*>(build(ins_start_wizard::main_menu_brand_new).get()), nullptr);
    EXPECT_NE(dynamic_cast<main_menu_existing_install_wizard*>(build(ins_start_wizard::main_menu_existing_install).get()),
        nullptr);
}
