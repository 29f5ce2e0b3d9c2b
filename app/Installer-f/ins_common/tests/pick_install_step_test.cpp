#include "app/Installer-f/engine/ins_checksum_scan.h"
#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "app/Installer-f/ins_common/tests/wizard_test_steps.h"
#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_session.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "core/installer/scenery_regions.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string pick_new_location = "Please pick a new installation location.";
const std::string no_live_step = "ERROR: destination being set but there is no live pick-destination wizard.\n";

ins_pick_install_texts test_texts()
{
    return { "Corvida 12", "Please pick a name for your Corvida 12 installation.",
        "Pick a folder to install Corvida 12 into.", "Enough room.", "Too little room." };
}

// The new-install wizard's stretch around the choice: information, choice, install.
class choice_wizard : public wizard_collection {
public:
    explicit choice_wizard(ins_pick_install_kind kind = ins_pick_install_kind::full)
    {
        info = add_step(std::make_unique<wizard_testing::plain_step>(*this, "info"));
        pick = add_step(std::make_unique<any_pick_install>(*this, kind, test_texts()));
        install = add_step(std::make_unique<wizard_testing::plain_step>(*this, "install"));
    }
    wizard_testing::plain_step* info;
    any_pick_install* pick;
    wizard_testing::plain_step* install;
};

// Runs "set_installer_destination <argument>" as the command line does once the line has matched.
std::string destination_command_output(const std::string& argument)
{
    for (const CLI_command_record& record : CLI_command_records()) {
        if (record.words != std::vector<std::string> { "set_installer_destination", "<string>" })
            continue;
        recording_pipe pipe;
        std::vector<std::unique_ptr<CLI_command>> commands;
        record.factory->create(commands, &pipe, { "set_installer_destination", argument });
        for (const auto& command : commands)
            command->per_frame();
        return pipe.text;
    }
    ADD_FAILURE() << "the command is not registered";
    return {};
}

// The program-wide choices the step writes, put back afterwards; the user's home folder is a folder of the test.
class pick_install_test : public ::testing::Test {
protected:
    pick_install_test() { env.set("HOME", home.path().c_str()); }
    ~pick_install_test() override
    {
        ins_install_folder = saved_folder;
        ins_scope = saved_scope;
        ins_install_totals = {};
        ins_clear_region_selection();
    }

    // A wizard driven from its information step onto the choice, polled once there.
    std::unique_ptr<wizard_driver> drive_to_choice(choice_wizard& wizard)
    {
        auto driver = std::make_unique<wizard_driver>(wizard, wizard_driver_hooks {});
        driver->update_frame();
        driver->press_continue();
        EXPECT_EQ(driver->current_step(), wizard.pick);
        driver->update_frame();
        return driver;
    }

    test_folder home;
    scoped_env env;
    log_scope log;
    std::string saved_folder = ins_install_folder;
    ins_install_scope saved_scope = ins_scope;
};

} // namespace

TEST_F(pick_install_test, the_choice_makes_nothing_on_disk_whichever_way_it_is_left)
{
    manifest_scope manifest({ { "Corvida.exe", "program" }, { "Resources/a.txt", "a" } }, home.path());
    get_installer_directory().build_base = "Corvida 12 FINAL";
    choice_wizard wizard;
    const auto driver = drive_to_choice(wizard);
    const std::string install = home / "Corvida 12/";

    const wizard_display_state& state = driver->display_state();
    EXPECT_EQ(state.title, "Pick Install Destination for Corvida 12 FINAL.");
    EXPECT_EQ(state.status_text,
        "The installer will create the folder \u201cCorvida 12\u201d inside the folder \u201c" + home.path()
            + ".\u201d");
    EXPECT_EQ(state.back_step, wizard.info);
    EXPECT_EQ(state.next_step, wizard.install);
    EXPECT_EQ(ins_install_folder, install);
    EXPECT_EQ(wizard.pick->path_result(), path_ok);
    // The location was scanned and the totals recomputed: both files are to be installed.
    EXPECT_EQ(ins_install_totals.install_count, 2);
    EXPECT_EQ(home.tree(), std::vector<std::string> {});

    // Continue leads on to the steps before the install, which may still be left without installing: the folder
    // is the install's to make.
    driver->press_continue();
    EXPECT_EQ(driver->current_step(), wizard.install);
    EXPECT_EQ(ins_install_folder, install);
    EXPECT_EQ(home.tree(), std::vector<std::string> {});

    // Back and the same choice again: still usable, not refused as an existing folder.
    driver->update_frame();
    driver->press_back();
    EXPECT_EQ(driver->current_step(), wizard.pick);
    driver->update_frame();
    EXPECT_EQ(wizard.pick->path_result(), path_ok);
    EXPECT_TRUE(driver->continue_enabled());

    // Cancel after Continue leaves nothing behind either, and so does the close box.
    driver->press_continue();
    EXPECT_EQ(driver->current_step(), wizard.install);
    driver->update_frame();
    driver->press_cancel();
    EXPECT_TRUE(driver->quit_requested());
    EXPECT_EQ(home.tree(), std::vector<std::string> {});
    choice_wizard again;
    const auto closed = drive_to_choice(again);
    closed->press_continue();
    EXPECT_EQ(closed->current_step(), again.install);
    closed->window_closed();
    EXPECT_EQ(home.tree(), std::vector<std::string> {});
    EXPECT_NE(log.text().find("Set installation destination to " + install), std::string::npos);
}

TEST_F(pick_install_test, the_status_follows_the_choice)
{
    manifest_scope manifest({}, home.path());
    fs::create_directory(home / "Taken");
    choice_wizard wizard;
    const auto driver = drive_to_choice(wizard);

    struct choice_case {
        const char* what;
        std::string parent;
        std::string name;
        std::string status;
        std::string target;
        bool can_continue;
    };
    const std::string parent = home.path();
    const long name_max = ::pathconf(parent.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 0);
    const std::string too_long(static_cast<size_t>(name_max) + 1, 'n');
    const choice_case cases[] = {
        { "empty name", parent, "", "Please pick a name for your Corvida 12 installation.", parent, false },
        { "name too long for the file system", parent, too_long,
            "The name \u201c" + too_long + "\u201d is too long for a folder inside the folder \u201c" + parent
                + ".\u201d Please pick a shorter name.",
            parent + too_long + "/", false },
        { "colon", parent, "C12:beta",
            "Please pick a name for your Corvida folder that does not contain slashes or the \u2018:\u2019 character.",
            parent + "C12:beta/", false },
        { "existing folder", parent, "Taken",
            "The folder \u201cTaken\u201d already exists inside the folder \u201c" + parent
                + ".\u201d Please change the install name or destination.",
            parent + "Taken/", false },
        { "system folder", "/usr/", "Corvida 12",
            "Corvida cannot be installed to the location \u201c/usr/,\u201d because this location is known to cause "
            "problems with Corvida.\n\n"
                + pick_new_location,
            "/usr/Corvida 12/", false },
        { "new folder", parent, "Mine",
            "The installer will create the folder \u201cMine\u201d inside the folder \u201c" + parent + ".\u201d",
            parent + "Mine/", true },
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.what);
        wizard.pick->choice().parent_folder = c.parent;
        wizard.pick->choice().install_name = c.name;
        wizard.pick->receive(0, 0); // the screen's postcard
        driver->update_frame();
        EXPECT_EQ(driver->display_state().status_text, c.status);
        EXPECT_EQ(ins_install_folder, c.target);
        EXPECT_EQ(driver->continue_enabled(), c.can_continue);
        // The screen's space line leaves out its verdict exactly while the location is refused (a missing name
        // refuses no location).
        EXPECT_EQ(wizard.pick->location_refused(), !c.can_continue && !c.name.empty());
        // A refused choice cannot be left forward, and nothing is made.
        driver->press_continue();
        EXPECT_EQ(driver->current_step() == wizard.install, c.can_continue);
        if (driver->current_step() == wizard.install) {
            driver->update_frame();
            driver->press_back();
        }
    }
    EXPECT_EQ(home.tree(), std::vector<std::string> { "Taken/" });
}

TEST_F(pick_install_test, a_folder_that_appears_before_continue_is_not_taken_over)
{
    manifest_scope manifest({}, home.path());
    choice_wizard wizard;
    const auto driver = drive_to_choice(wizard);
    ASSERT_TRUE(driver->continue_enabled());

    home.write("Corvida 12/theirs.txt", "made meanwhile");
    driver->press_continue();
    EXPECT_EQ(driver->current_step(), wizard.pick);
    driver->update_frame();
    EXPECT_EQ(wizard.pick->path_result(), path_exists);
    EXPECT_FALSE(driver->continue_enabled());
    EXPECT_EQ(home.read("Corvida 12/theirs.txt"), "made meanwhile");
}

TEST_F(pick_install_test, a_demo_on_a_disk_too_small_cannot_continue)
{
    manifest_scope manifest({ { "Corvida.exe", "program" }, { "Earth/tile.dsf", "scenery" } }, home.path());
    manifest.record(0).install_kb = 1e18; // more than any disk holds
    manifest.record(1).is_scenery = 1;
    manifest.record(1).west = manifest.record(1).east = 18; // a tile in Europe, which the choice selects
    manifest.record(1).south = manifest.record(1).north = 14;
    for (const ins_pick_install_kind kind : { ins_pick_install_kind::demo, ins_pick_install_kind::full }) {
        const bool demo = kind == ins_pick_install_kind::demo;
        SCOPED_TRACE(demo ? "demo" : "full");
        choice_wizard wizard(kind);
        const auto driver = drive_to_choice(wizard);
        EXPECT_EQ(driver->display_state().status_text,
            "The installer will create the folder \u201cCorvida 12\u201d inside the folder \u201c" + home.path()
                + ".\u201d");
        EXPECT_EQ(driver->continue_enabled(), !demo);
        // The demo leaves the scenery out of its scope.
        EXPECT_EQ(ins_install_totals.install_count, demo ? 1 : 2);
        EXPECT_FALSE(ins_has_enough_disk_space(ins_install_folder));
    }
    // A volume that cannot be asked counts as roomy enough: the install finds out.
    EXPECT_TRUE(ins_has_enough_disk_space(home / "no such folder/deeper/Corvida 12/"));
}

TEST_F(pick_install_test, the_command_reaches_the_entered_step_and_never_a_destroyed_one)
{
    manifest_scope manifest({}, home.path());
    home.write("Other/.keep", "");
    {
        choice_wizard wizard;
        // Made but never entered: the command has no step to reach.
        EXPECT_EQ(destination_command_output(home / "Other"), no_live_step);

        const auto driver = drive_to_choice(wizard);
        EXPECT_EQ(destination_command_output(home / "Other"), "");
        EXPECT_EQ(wizard.pick->choice().parent_folder, home / "Other/");
        driver->update_frame();
        EXPECT_EQ(ins_install_folder, home / "Other/Corvida 12/");
        EXPECT_EQ(wizard.pick->path_result(), path_ok);

        // Left, the step still takes the command (its wizard may come back to it).
        driver->press_continue();
        EXPECT_EQ(destination_command_output(home.path()), "");
        EXPECT_EQ(wizard.pick->choice().parent_folder, home.path());
    }
    // Its wizard is gone: the command must find no step (a freed one would be caught by AddressSanitizer).
    EXPECT_EQ(destination_command_output(home.path()), no_live_step);
}

TEST_F(pick_install_test, a_location_that_cannot_be_read_ends_the_scan_as_a_failure)
{
    manifest_scope manifest({ { "a.txt", "a" }, { "blocked.txt", "b" }, { "c.txt", "c" } }, home / "Corvida 12/");
    home.write("Corvida 12/a.txt", "a");
    home.write("Corvida 12/blocked.txt/inside", "a folder where the file belongs cannot be read as one");

    const ins_location_scan scan = ins_scan_install_location(manifest.session());
    EXPECT_FALSE(scan.finished);
    EXPECT_TRUE(scan.error.failed());
    EXPECT_NE(scan.item.find("blocked.txt"), std::string::npos);
    const std::string text = ins_location_scan_failure_text(scan, home.path());
    EXPECT_EQ(
        text.rfind("Corvida cannot be installed to the location \u201c" + home.path() + "\u201d because \u201c", 0),
        0u);
    EXPECT_NE(text.find("blocked.txt\u201d could not be read there ("), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - pick_new_location.size()), pick_new_location);

    // A new folder that does not exist yet is scanned at once.
    manifest.session().install_folder = home / "New/";
    EXPECT_TRUE(ins_scan_install_location(manifest.session()).finished);
}
