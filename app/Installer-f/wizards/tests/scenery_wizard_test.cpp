// The scenery wizard driven frame by frame through the wizard driver as the main window drives it, against the
// stand-in's lookup server and mirrors on 127.0.0.1: the map's choice of regions is written into the selected-
// tile table as the map does, and the installation's scenery files, the receipt and the outcome are checked.
// Then the run-simulator choice over a registry of installations in the test's folder.

#include "app/Installer-f/ins_common/ins_disk_space.h"
#include "app/Installer-f/wizards/ins_run_sim_wizard.h"
#include "app/Installer-f/engine/ins_scenery_cover.h"
#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/ins_common/tests/run_install_fixture.h"
#include "core/files/file_ops.h"
#include "core/installer/ins_totals.h"
#include "core/installer/scenery_regions.h"
#include "tools/testing/scoped_env.h"

#include <filesystem>

namespace {

namespace rit = run_install_testing;

using rit::europe_file;
using rit::region_east_us;
using rit::region_west_europe;
using rit::scenery_files;
using rit::us_file;

// A step that stands for a wizard around this one (the menu a wizard was started from, the update after it).
class plain_step final : public wizard_func {
public:
    // Both names handed to the base are the same, since no test here reads them.
    explicit plain_step(wizard_container& container)
        : wizard_func(container, "Other", "Other")
    {
    }
    // Returning this keeps the driver on the step, so a test that lands here stays here until it
    // presses a button itself.
    wizard_func* poll(wizard_display_state& state) override
    {
        // With quit as the next step, the check in drive() does not press Continue here.
        state.next_step = wizard_step_quit;
        return this;
    }
};

// The parent given here goes to the base class unchanged, which lets a test build the step as a
// stand-alone menu (no parent) or as a follow-up wizard hung below another step.
class one_step_wizard final : public wizard_collection {
public:
    explicit one_step_wizard(wizard_func* parent = wizard_step_none)
        : wizard_collection(parent)
    {
        // The step needs the container it belongs to, so it is made in the constructor body, once
        // the base is complete. add_step takes the ownership; the plain pointer stays good only as
        // long as this wizard lives, so a menu must outlive the wizards that were given its step
        // as their parent.
        step = add_step(std::make_unique<plain_step>(*this));
    }
    wizard_func* step = nullptr;
};

// Builds on the install fixture, which supplies the build tree, the server root, the log and the
// fault injection, and adds the scenery files to the build that is served. The tests share
// process-wide state through it: the tile tables, the totals and ins_install_folder.
class scenery_wizard : public rit::run_install_test {
protected:
    void SetUp() override
    {
        rit::run_install_test::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the code below would go on with a half-made server root.
        if (HasFatalFailure())
            return;
        // The same build, now with scenery.
        std::map<std::string, std::string> files = rit::build_files();
        // insert keeps an entry that is already there, so the plain build's file would win if both
        // maps held the same path.
        files.insert(scenery_files().begin(), scenery_files().end());
        standin_build_result result;
        // Writes the build again into the same root, so the lookup server and mirrors now offer a
        // manifest that lists the scenery too.
        ASSERT_TRUE(standin_make_single_build(tree.path(), files, root.path(), {}, result).ok());
        env.set("TMPDIR", temp.path().c_str());
    }

    // The tile tables and the totals are globals that outlive the fixture. Left filled, they would
    // give the next test a selection and a disk need it never asked for.
    void TearDown() override
    {
        rit::run_install_test::TearDown();
        ins_selected_regions().fill(0);
        ins_installed_regions().fill(0);
        ins_install_totals = {};
    }

    // Fixes the download source to the mirrors, which is what leaves the wizard without a sign-in
    // step. The first hook captures the fixture to count its calls, so the hooks must not be used
    // after the test has ended.
    scenery_wizard_hooks mirror_hooks()
    {
        return { .make_update_wizard =
                     [this](wizard_func* parent) {
                         // The step passed in becomes the new wizard's parent.
                         auto wizard = std::make_unique<one_step_wizard>(parent);
                         ++updates_made;
                         return wizard;
                     },
            .download_source = [] { return install_method_mirrors; } };
    }

    // Frames until done() holds, pressing Continue whenever it is enabled; on the map, the regions are chosen.
    bool drive(wizard_driver& driver, add_remove_scenery_wizard& wizard, const scenery_selection& regions,
        const std::function<bool()>& done)
    {
        // done() is asked twice a frame: after update_frame, because a step can pass on by itself,
        // and again after a press, so that the loop stops on arrival. The target step may
        // therefore not have been polled yet when this returns, and callers run one more frame
        // before they read its display state. The result is that of wait_for, so callers assert
        // it.
        return wait_for([&] {
            rit::next_frame();
            // The selection is written before the frame is polled, so the map step and the
            // Continue that follows see the wanted regions. It is written only while the map is
            // the current step; the later steps work with what was set last.
            if (driver.current_step() == wizard.edit_step())
                ins_compute_selected_tiles(regions, ins_region_tile_masks(), ins_selected_regions());
            driver.update_frame();
            if (done())
                return true;
            // A Continue that quits would end the run before done() could be checked, so it is
            // left alone.
            if (driver.continue_enabled() && !driver.continue_quits())
                driver.press_continue();
            return done();
        });
    }

    scoped_env env;
    test_folder temp;
    int updates_made = 0;
};

} // namespace

TEST_F(scenery_wizard, regions_chosen_on_the_map_are_installed_and_the_others_removed)
{
    // regions is the complete choice after the change, not the difference: a region left out is
    // removed if it is installed. present and absent are the files expected afterwards.
    struct row {
        const char* name;
        std::vector<std::string> installed;
        scenery_selection regions;
        std::vector<std::string> present, absent;
        bool receipt;
        const char* status;
    };
    // The swap row, for example, starts with the US file and chooses western Europe only: the US
    // file must go, the Europe file must come, and the text says "added/removed". A receipt is
    // expected in the row that ends with the US file alone and in the one that ends with no
    // scenery, and none in the two rows that end with the Europe file alone.
    const row rows[] = {
        { "add to none", {}, { { region_east_us, true } }, { us_file }, { europe_file }, true,
            "New scenery has been installed to match your choices on the map." },
        { "remove one of two", { us_file, europe_file }, { { region_west_europe, true } }, { europe_file }, { us_file },
            false, "Scenery has been removed to match your choices on the map." },
        { "swap", { us_file }, { { region_west_europe, true } }, { europe_file }, { us_file }, false,
            "Scenery has been added/removed to match your choices on the map." },
        { "remove all", { us_file }, {}, {}, { us_file, europe_file }, true,
            "Scenery has been removed to match your choices on the map." },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_folder installation;
        installation.write("Output/keep.txt", "kept");
        // Seeded with the same contents the build serves, so a file that is kept and a file that
        // is downloaded pass the same comparison below.
        for (const std::string& path : r.installed)
            installation.write(path, scenery_files().at(path));
        // Declared after the folder and before the driver, so the driver goes first, then the
        // wizard, and the folder is removed last.
        add_remove_scenery_wizard wizard(installation.path(), 0, wizard_step_none, mirror_hooks());
        wizard.run_step()->set_console([](const std::string&) {});
        EXPECT_EQ(wizard.sign_in_step(), nullptr) << "no sign-in without the content network";
        wizard_driver driver(wizard, {});
        ASSERT_TRUE(drive(driver, wizard, r.regions, [&] { return driver.current_step() == wizard.done_step(); }));
        ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
        // drive() can stop right after a press, when the display state still belongs to the step
        // before; this frame polls the outcome step.
        driver.update_frame();
        EXPECT_EQ(driver.display_state().status_text, r.status);
        EXPECT_TRUE(driver.continue_quits());
        // Fatal, because the lines below index into the two choices.
        ASSERT_EQ(driver.display_state().choice_steps.size(), 2u);
        EXPECT_EQ(driver.display_state().choice_labels[0], "Check for Updates");
        EXPECT_EQ(driver.display_state().choice_steps[1], wizard_step_run_sim);

        // The path given to the constructor must have reached the shared folder setting, which the
        // simulator start reads.
        EXPECT_EQ(ins_install_folder, installation.path());
        for (const std::string& path : r.present)
            EXPECT_EQ(read_whole_file(installation.path() + path), scenery_files().at(path)) << path;
        for (const std::string& path : r.absent)
            EXPECT_FALSE(installation.exists(path)) << path;
        // The simulator's own files are no part of a scenery change.
        EXPECT_FALSE(installation.exists("Read Me.txt"));
        EXPECT_EQ(installation.read("Output/keep.txt"), "kept");
        // The whole text is compared, tabs and final newline included, so a change in how the
        // receipt is formatted fails here as well.
        if (r.receipt)
            EXPECT_EQ(read_whole_file(installation.path() + "Global Scenery/installer_receipt.json"),
                "{\n\t\"version\":1,\n\t\"build_number\":100\n}\n");
        else
            EXPECT_FALSE(installation.exists("Global Scenery/installer_receipt.json"));
        EXPECT_NE(log.text().find("Adding/removing scenery for " + installation.path()), std::string::npos);
    }
}

TEST_F(scenery_wizard, the_demo_upgrade_goes_on_into_the_update_and_a_failure_is_reported)
{
    test_folder installation;
    installation.write("Output/keep.txt", "kept");
    {
        // The 1 makes this the demo upgrade; the other tests pass 0. It shows on the first screen,
        // in the text and in the disabled Back.
        add_remove_scenery_wizard wizard(installation.path(), 1, wizard_step_none, mirror_hooks());
        wizard.run_step()->set_console([](const std::string&) {});
        wizard_driver driver(wizard, {});
        driver.update_frame();
        EXPECT_NE(driver.display_state().status_text.find("upgrading your Corvida 12 demo"), std::string::npos);
        EXPECT_FALSE(driver.back_enabled());
        // follow_up() is tested before it is used because it is null until the outcome step has
        // made the next wizard. The loop runs past the outcome step and ends on the first step of
        // that wizard.
        ASSERT_TRUE(drive(driver, wizard, { { region_east_us, true } }, [&] {
            return wizard.done_step()->follow_up()
                && driver.current_step() == wizard.done_step()->follow_up()->first_step();
        }));
        // Counted over the whole run: the outcome step may be polled on several frames, yet must
        // make one wizard only.
        EXPECT_EQ(updates_made, 1);
        EXPECT_TRUE(installation.exists(us_file));
    }

    // A manifest that cannot be fetched: the outcome names the failure, offers no choice and the support screen.
    standin_fault missing;
    missing.status = 404;
    missing.count = 0;
    // The fault is registered before the second wizard runs its first frame, as the manifest is
    // fetched while the frames go by.
    add_mirror_fault("directory.txt.zip", missing);
    // The server list is process-wide and the first run has filled it; emptied, it makes the
    // second wizard start without those entries.
    get_server_list() = {};
    add_remove_scenery_wizard wizard(installation.path(), 0, wizard_step_none, mirror_hooks());
    wizard_driver driver(wizard, {});
    // A failure leads to the same outcome step as a success, so the stop condition is unchanged
    // and only the error tells the two apart.
    ASSERT_TRUE(drive(driver, wizard, {}, [&] { return driver.current_step() == wizard.done_step(); }));
    driver.update_frame();
    EXPECT_TRUE(wizard.get_error().failed());
    EXPECT_NE(driver.display_state().status_text.find("There were errors while"), std::string::npos);
    EXPECT_NE(driver.display_state().status_text.find("(The technical problem was: "), std::string::npos);
    EXPECT_TRUE(driver.display_state().choice_steps.empty());
    EXPECT_TRUE(driver.continue_quits());
    EXPECT_FALSE(driver.back_enabled()) << "no parent: Back is disabled on the outcome";
    // The counter still holds the 1 from the upgrade above, so an unchanged 1 means that the
    // failed run added nothing.
    EXPECT_EQ(updates_made, 1) << "no follow-up after a failure";
}

TEST_F(scenery_wizard, the_map_blocks_continue_exactly_when_the_disk_space_panel_says_too_little)
{
    test_folder installation;
    ins_install_folder = installation.path();
    add_remove_scenery_wizard wizard(installation.path(), 0, wizard_step_none, mirror_hooks());
    // 1 KB fits on the test folder's volume, while 1e15 KB, about 1e18 bytes, is far more than it
    // has free.
    for (const double install_kb : { 1.0, 1e15 }) {
        ins_install_totals.install_kb = install_kb;
        wizard_display_state state;
        // The step is polled directly, without a driver. A next step other than none is what
        // enables Continue.
        ASSERT_EQ(wizard.edit_step()->poll(state), wizard.edit_step());
        EXPECT_EQ(state.next_step != wizard_step_none, ins_has_enough_disk_space(installation.path())) << install_kb;
        // The line before only proves that the step and the disk space check agree; this one pins
        // the answer itself (1 KB passes, 1e15 KB does not), so the two cannot be wrong together.
        EXPECT_EQ(state.next_step != wizard_step_none, install_kb < 2) << install_kb;
    }
    // At the boundary, on a volume whose free space is exact whatever else the machine does (/proc: 0 bytes free):
    // a need only equal to the free space is too little, and so is one kilobyte more.
    ins_install_folder = "/proc/sys/";
    for (const double install_kb : { 0.0, 1.0 }) {
        // Clears the other totals too, so that install_kb is the only need in play.
        ins_install_totals = {};
        ins_install_totals.install_kb = install_kb;
        wizard_display_state state;
        // The wizard was made for another folder, but the step measures the volume of
        // ins_install_folder, which is why changing that global is enough.
        ASSERT_EQ(wizard.edit_step()->poll(state), wizard.edit_step());
        // Shows that polling did not recompute the totals. Had it done so, the checks below would
        // be about a different need.
        ASSERT_EQ(ins_install_totals.install_kb, install_kb);
        EXPECT_EQ(state.next_step, wizard_step_none) << install_kb;
        // The panel puts the last argument after a blank line when space is short, so this ending
        // shows that the panel and the blocked Continue agree.
        EXPECT_TRUE(ins_disk_space_summary(ins_install_folder, "enough", "short").ends_with("\n\nshort"))
            << install_kb;
    }
}

TEST_F(scenery_wizard, a_very_large_download_from_the_content_network_asks_first)
{
    // In kilobytes: 30 * 1024 * 1024 = 31457280 KB, which is 30 GB. The limit itself already asks;
    // 31457279 KB does not.
    const double large = 30.0 * 1024 * 1024;
    struct row {
        const char* name;
        int32_t source_mode;
        double download_kb;
        int32_t answer; // the button pressed when asked
        int32_t asked;
        int32_t leave;
    };
    // The two rows that must not ask carry the abort answer on purpose: if the question came up
    // after all, leaving would be refused and the row would fail. The disc row uses 60 GB to show
    // that size alone does not ask.
    const row rows[] = {
        { "exactly the limit, changed", install_method_content_network, large, ins_abort_command_abort, 1, 0 },
        { "exactly the limit, kept", install_method_content_network, large, ins_abort_command_continue, 1, 1 },
        { "a kilobyte less", install_method_content_network, large - 1, ins_abort_command_abort, 0, 1 },
        { "from a disc", install_method_dvd, large * 2, ins_abort_command_abort, 0, 1 },
    };
    // One wizard serves all rows, because can_leave reads the source mode and the totals from the
    // globals at the time of the call.
    add_remove_scenery_wizard wizard("", 0, wizard_step_none, mirror_hooks());
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        get_installer_directory().source_mode = r.source_mode;
        ins_install_totals.download_kb = r.download_kb;
        ins_install_totals.install_kb = r.download_kb;
        // Has to live across both can_leave calls, since it answers the question and counts how
        // often it was shown.
        rit::dialog_answers answers(r.answer);
        EXPECT_EQ(wizard.edit_step()->can_leave(wizard_leave_forward), r.leave);
        // Going back must neither be refused nor ask. The count is read after this call, so a
        // question raised here would show up in it.
        EXPECT_EQ(wizard.edit_step()->can_leave(wizard_leave_back), 1);
        EXPECT_EQ(answers.shown(), r.asked);
    }
}

// ---- The run-simulator choice ---------------------------------------------------------------------------------

namespace {

// The registry of known installations in the test's folder; the shell's open answers whether the program
// exists, as a shell refuses a missing file, and counts the attempts.
class run_sim_choice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Options are process-wide; one such as "--no_known_installs", which the main menu tests
        // set, would keep the registry from being read.
        get_command_line_options().clear();
        std::filesystem::create_directories(folder / "appdata");
        // Must be set before a wizard is made or driven, so that the registry is looked up in the
        // test's folder and not in the user's own data.
        env.set("XDG_DATA_HOME", (folder / "appdata").c_str());
        ins_install_folder.clear();
    }
    void TearDown() override { ins_install_folder.clear(); }

    void set_registry(const std::vector<std::string>& folders) const
    {
        // One folder per line, each ended by a newline. An empty list writes an empty file rather
        // than none, and a later call replaces the earlier registry.
        std::string text;
        for (const std::string& f : folders)
            text += f + "\n";
        folder.write("appdata/corvida_install_12.txt", text);
    }
    std::string installation(const std::string& name) const
    {
        // The path ends in a slash because callers append the program's name straight to it. Only
        // the Output folder is made, never the program, so a start from such an installation is
        // refused by the shell below.
        const std::string path = folder / (name + "/");
        std::filesystem::create_directories(path + "Output");
        return path;
    }
    // The main window's start: through the shell, false when it refused.
    wizard_driver_hooks hooks()
    {
        wizard_driver_hooks result;
        // Reads ins_install_folder when the start happens, not when the hooks are made, so a
        // folder chosen later is the one that is started. -1 is the refusal.
        result.on_start_simulator
            = [] { return FILE_launch_program(ins_install_folder + ins_sim_executable, std::string(), true) != -1; };
        return result;
    }

    test_folder folder;
    scoped_env env;
    int launches = 0;
    // Declared after the counter it writes to, so it is taken down before that counter goes.
    UTL_scoped_services<file_launch_services> shell { file_launch_services {
        .shell_open =
            [this](const std::string& path, const std::string&) {
                ++launches;
                return std::filesystem::exists(path);
            },
    } };
    alert_capture alerts;
};

} // namespace

TEST_F(run_sim_choice, one_installation_starts_at_once_and_a_failed_start_is_reported_once)
{
    const std::string only = installation("only");
    set_registry({ only });
    // Left over from an earlier flow; the only known installation must replace it.
    ins_install_folder = installation("other");
    one_step_wizard menu;
    run_sim_wizard wizard(menu.step, 0);
    wizard_driver driver(wizard, hooks());
    // Far more frames than the start needs, so a retry on each frame would push the count above 1.
    for (int frame = 0; frame < 20; ++frame)
        driver.update_frame();
    EXPECT_EQ(ins_install_folder, only);
    EXPECT_EQ(launches, 1) << "a failed start is not tried again by itself";
    // Fatal, because the next line reads the first alert.
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].detail, only + ins_sim_executable);
    EXPECT_EQ(driver.current_step(), wizard.pick());
    EXPECT_FALSE(driver.quit_requested());
    EXPECT_TRUE(wizard.pick()->start_failed());

    // The user tries again: one more attempt, one more report, and it stays waiting.
    ASSERT_TRUE(driver.continue_enabled());
    // start_failed() stops the step from starting by itself, but Continue remains open for another
    // attempt.
    driver.press_continue();
    for (int frame = 0; frame < 5; ++frame)
        driver.update_frame();
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(alerts.alerts().size(), 2u);
    driver.press_back();
    EXPECT_EQ(driver.current_step(), menu.step);
}

TEST_F(run_sim_choice, the_scenery_wizard_without_a_path_takes_the_one_known_installation)
{
    // Opened before the wizards are made, so that the message about the default choice is
    // captured.
    log_scope log;
    // make_update_wizard stays empty: the test polls only the first step and never reaches the
    // outcome that would call it.
    scenery_wizard_hooks hooks;
    hooks.download_source = [] { return install_method_mirrors; };
    {
        set_registry({});
        add_remove_scenery_wizard wizard("", 0, wizard_step_none, hooks);
        wizard_driver driver(wizard, {});
        driver.update_frame();
        EXPECT_EQ(driver.display_state().title, "Select an Corvida Installation to Add or Remove Scenery");
        EXPECT_FALSE(driver.continue_enabled());
    }
    const std::string only = installation("only");
    set_registry({ only });
    // A new wizard, so that the registry written just above is the one read on entering.
    add_remove_scenery_wizard wizard("", 0, wizard_step_none, hooks);
    wizard_driver driver(wizard, {});
    driver.update_frame();
    EXPECT_EQ(ins_install_folder, only);
    EXPECT_TRUE(driver.continue_enabled());
    EXPECT_NE(log.text().find("Defaulting to adding/removing scenery for " + only), std::string::npos) << log.text();
}

TEST_F(run_sim_choice, with_none_or_several_the_user_picks_and_continue_starts)
{
    one_step_wizard menu;
    struct row {
        const char* name;
        int known;
    };
    // Zero and two enclose the single installation that starts by itself: neither may start
    // without the user.
    for (const row r : { row { "none", 0 }, row { "several", 2 } }) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> registry;
        for (int i = 0; i < r.known; ++i)
            registry.push_back(installation("copy" + std::to_string(i)));
        set_registry(registry);
        // Both the folder and the count would otherwise carry over from the row before, whose
        // choice would enable Continue at once.
        ins_install_folder.clear();
        launches = 0;
        run_sim_wizard wizard(menu.step, 0);
        wizard_driver driver(wizard, hooks());
        driver.update_frame();
        // The second frame gives an unwanted automatic start the chance to show itself.
        driver.update_frame();
        EXPECT_EQ(launches, 0);
        EXPECT_FALSE(driver.continue_enabled());
        EXPECT_EQ(driver.display_state().back_step, menu.step);

        // Stands for the user's choice on the screen. The folder is not in the registry, yet
        // Continue accepts it, because it was set after the step had been entered.
        ins_install_folder = installation("chosen");
        driver.update_frame();
        ASSERT_TRUE(driver.continue_enabled());
        // Continue starts the simulator through the hook instead of quitting. The program does not
        // exist, so the attempt is counted and the step stays.
        EXPECT_FALSE(driver.continue_quits());
        driver.press_continue();
        driver.update_frame();
        EXPECT_EQ(launches, 1);
        EXPECT_EQ(driver.current_step(), wizard.pick());
    }
}

TEST_F(run_sim_choice, the_choices_of_an_installation_start_from_no_folder_the_user_did_not_choose)
{
    const std::string first = installation("first");
    const std::string second = installation("second");
    set_registry({ first, second });
    struct row {
        const char* name;
        std::string before; // what an earlier flow left in the installation folder
        std::string after;
    };
    // The typed folder is neither in the registry nor on disk, so it is cleared. In the second row
    // the folder stays as it is and is not replaced by the first registry entry.
    const row rows[] = {
        { "a new installation's name typed and left with Back", folder / "Typed Copy/", "" },
        { "a known installation", second, second },
        { "none", "", "" },
    };
    scenery_wizard_hooks scenery_hooks;
    scenery_hooks.download_source = [] { return install_method_mirrors; };
    one_step_wizard menu;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        {
            // Set again for each of the two wizards, since the first one may already have cleared
            // it.
            ins_install_folder = r.before;
            run_sim_wizard wizard(menu.step, 0);
            wizard_driver driver(wizard, hooks());
            driver.update_frame();
            EXPECT_EQ(ins_install_folder, r.after);
            EXPECT_EQ(driver.continue_enabled(), !r.after.empty());
            // Two installations are known, so nothing may start by itself. The count is not reset
            // between rows and so covers the earlier rows as well.
            EXPECT_EQ(launches, 0);
        }
        {
            ins_install_folder = r.before;
            add_remove_scenery_wizard wizard("", 0, menu.step, scenery_hooks);
            wizard_driver driver(wizard, {});
            driver.update_frame();
            // Even when the folder is kept and Continue is open, the wizard waits on its first
            // step for the user.
            EXPECT_EQ(driver.current_step(), wizard.first_step());
            EXPECT_EQ(ins_install_folder, r.after);
            EXPECT_EQ(driver.continue_enabled(), !r.after.empty());
        }
    }
}
