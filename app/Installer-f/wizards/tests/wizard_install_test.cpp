// The full install wizard and the web update wizard, each driven frame by frame through the wizard driver as the main
// window drives it, against the stand-in's lookup server and mirrors on 127.0.0.1: Continue is pressed whenever
// the display allows it, and at the end the installation is checked file by file against the build.

#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/wizards/ins_demo_install_wizard.h"
#include "app/Installer-f/ins_common/ins_eula_step.h"
#include "app/Installer-f/wizards/ins_full_install_wizard.h"
#include "app/Installer-f/ins_common/ins_install_choice_policy.h"
#include "app/Installer-f/ins_common/ins_install_info_step.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_run_install_step.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/ins_common/ins_ui_get_support.h"
#include "app/Installer-f/wizards/ins_update_wizard.h"
#include "app/Installer-f/ins_common/tests/run_install_fixture.h"
#include "app/Installer-f/ins_common/tests/wizard_test_steps.h"
#include "core/files/paths.h"
#include "core/http/http_settings.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/ins_totals.h"
#include "core/installer/known_installs.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/scenery_regions.h"
#include "core/installer/signed_urls.h"
#include "core/ui/device_events.h"
#include "tools/standin_build.h"
#include "tools/testing/scoped_env.h"

#include <map>
#include <vector>

namespace {

namespace rit = run_install_testing;

class wizard_install : public rit::run_install_test {
protected:
    void SetUp() override
    {
        rit::run_install_test::SetUp();
        // The install-information step's downloads go below the test's own temporary folder.
        env.set("TMPDIR", temp.path().c_str());
    }

    void TearDown() override
    {
        ins_install_totals = {};
        ins_selected_regions().fill(0);
        ins_installed_regions().fill(0);
        ins_forget_dvd_state();
        rit::run_install_test::TearDown();
    }

    // Frames until the wizard shows its last step, pressing Continue whenever it is enabled; each frame may
    // first act as the user would on the current step. Continue is never pressed on the held step, which has to
    // pass on by itself.
    bool drive(wizard_driver& driver, wizard_func* last, const std::function<void()>& user = {},
        const wizard_func* held = nullptr)
    {
        return wait_for([&] {
            rit::next_frame();
            if (user)
                user();
            driver.update_frame();
            if (driver.current_step() == last)
                return true;
            if (driver.continue_enabled() && !driver.continue_quits() && driver.current_step() != held)
                driver.press_continue();
            return driver.current_step() == last;
        });
    }

    scoped_env env;
    test_folder temp, parent;
};

} // namespace

namespace {

using wizard_testing::menu_wizard;

// Ticks the licence's agreement box on its screen, as the user does.
void tick_eula(see_eula& eula)
{
    const std::unique_ptr<gui_widget_controller> body = eula.build_screen_body();
    auto* screen = dynamic_cast<ins_ui_eula*>(body.get());
    ASSERT_NE(screen, nullptr);
    screen->agreement()->set_value(-1, 1.0f);
}

// What the user does on the way to the install: names the parent folder once the choice step shows, and ticks
// the licence's box.
template <class Wizard>
void choose_folder_and_agree(wizard_driver& driver, Wizard& wizard, const std::string& parent, bool& destination_set)
{
    if (!destination_set && driver.current_step() == wizard.pick()) {
        std::string message;
        ASSERT_TRUE(ins_set_installer_destination(parent, message)) << message;
        destination_set = true;
    }
    if (driver.current_step() == wizard.eula() && !wizard.eula()->accepted())
        tick_eula(*wizard.eula());
}

} // namespace

TEST_F(wizard_install, the_full_install_steps_follow_the_start_and_the_source)
{
    struct steps_case {
        const char* name;
        int32_t from_menu;
        install_method_type source;
        std::vector<std::string> names;
    };
    const steps_case cases[] = {
        { "start-up with a DVD", 0, install_method_dvd,
            { "Welcome", "Check Servers", "Pick Destination", "License", "Select Scenery", "Install", "Finish" } },
        { "menu, content network", 1, install_method_content_network,
            { "Corvida Login", "Check Servers", "Pick Destination", "License", "Select Scenery", "Install",
                "Finish" } },
    };
    for (const steps_case& c : cases) {
        SCOPED_TRACE(c.name);
        full_install_wizard wizard(nullptr, c.from_menu, { .download_source = [&] { return c.source; } });
        std::vector<std::string> names;
        for (const auto& step : wizard.steps())
            names.push_back(step->short_name());
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(wizard.sign_in() != nullptr, c.source == install_method_content_network);
    }
}

TEST_F(wizard_install, the_welcome_without_a_dvd_names_the_product_and_forgets_the_destination)
{
    // No drive holds a disc.
    int scans = 0;
    UTL_scoped_services<dvd_scan_services> drives({ .drive_roots = [&] {
        ++scans;
        return std::vector<std::string> {};
    } });
    ins_install_folder = parent.path();
    full_install_wizard wizard(nullptr, 0, { .download_source = [] { return install_method_mirrors; } });
    wizard_driver driver(wizard, {});
    ASSERT_EQ(driver.current_step(), wizard.start());
    EXPECT_EQ(ins_install_folder, "");
    for (int frame = 1; frame <= 2; ++frame) {
        driver.update_frame();
        // Nothing read yet: the drives are searched again every frame.
        EXPECT_EQ(scans, frame);
    }
    EXPECT_EQ(driver.display_state().title, "Corvida 12 Installer/Updater");
    EXPECT_EQ(driver.display_state().status_text,
        "Welcome to the Corvida 12 Installer. This installer will guide you through the process of installing "
        "Corvida 12.");
    EXPECT_TRUE(driver.settings_shown());
    EXPECT_FALSE(driver.back_enabled());
    EXPECT_EQ(driver.display_state().next_step, wizard.install_info());
}

TEST_F(wizard_install, a_disc_gone_after_the_wizard_was_built_without_the_sign_in_fails_the_manifest_clearly)
{
    // The wizard is built while a product DVD is read, so it has no sign-in step.
    test_folder disc;
    disc.write("dvd_version.txt", "I\n1200 Version\nDVD\nVERSION build_1\n");
    disc.write("build_1/directory.txt.zip",
        to_text(zip_bytes({ { "directory.txt", "I\n1100 Version\nINSTALLER\nFILE 8 1 3 10 3 10 1 1 s a.scn\n" } })));
    std::vector<std::string> roots { disc.path() };
    UTL_scoped_services<dvd_scan_services> drives({ .drive_roots = [&] { return roots; } });
    // The program's own token source: the account session, which no step of this wizard starts.
    UTL_scoped_services<access_token_services> tokens(session_access_token_services(get_license_mgr()));
    ASSERT_FALSE(get_license_mgr().is_running());
    ins_rescan_dvd();
    ASSERT_EQ(get_installer_directory().source_mode, install_method_dvd);
    menu_wizard menu;
    full_install_wizard wizard(menu.step, 1);
    ASSERT_EQ(wizard.sign_in(), nullptr);
    ASSERT_EQ(wizard.first_step(), wizard.install_info());

    // The disc is taken out: the manifest is forgotten and the files would come from the content network.
    roots.clear();
    app_media_arrived_flag().store(1);
    ins_follow_disc_changes();
    ASSERT_EQ(get_installer_directory().source_mode, 0);
    ASSERT_EQ(wizard.download_source(), install_method_content_network);

    // The manifest step asks for a token, gets none and fails with a reason; the process goes on.
    wizard_driver driver(wizard, {});
    ASSERT_EQ(driver.current_step(), wizard.install_info());
    ASSERT_TRUE(drive(driver, wizard.done()));
    ASSERT_TRUE(wizard.get_error().failed());
    EXPECT_EQ(wizard.get_error_text(), "There is no logged in user");
    driver.update_frame();
    EXPECT_EQ(driver.display_state().status_text,
        "There was a problem installing Corvida 12. Please try the installer again later or contact Orrinth tech "
        "support for help.\n\n(The technical problem was: There is no logged in user.)");
}

TEST_F(wizard_install, a_full_install_runs_through_the_wizard_to_a_matching_installation)
{
    // The mirrors stand in for the content network, whose sign-in needs a browser.
    full_install_wizard wizard(nullptr, 1, { .download_source = [] { return install_method_mirrors; } });
    std::string console;
    wizard.run_install()->set_console([&](const std::string& text) { console += text; });
    wizard_driver driver(wizard, {});
    EXPECT_EQ(driver.current_step(), wizard.install_info());
    // The permission the user had was "no"; the licence's analytics box starts ticked, and Continue takes it.
    ins_analytics_permission = 0;
    bool destination_set = false;
    bool eula_checked = false;
    ASSERT_TRUE(drive(driver, wizard.done(), [&] {
        // The test names the parent folder as a script would, once the choice is on screen.
        if (!destination_set && driver.current_step() == wizard.pick()) {
            std::string message;
            ASSERT_TRUE(ins_set_installer_destination(parent.path(), message)) << message;
            destination_set = true;
        }
        // The licence holds Continue until its box is ticked.
        if (!eula_checked && driver.current_step() == wizard.eula()) {
            driver.update_frame();
            EXPECT_FALSE(driver.continue_enabled());
            tick_eula(*wizard.eula());
            eula_checked = wizard.eula()->accepted();
        }
    }));
    ASSERT_TRUE(eula_checked);
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();

    const std::string installation = parent.path() + "Corvida 12/";
    EXPECT_EQ(ins_install_folder, installation);
    expect_installation_matches(installation);
    EXPECT_EQ(read_whole_file(installation + "Output/preferences/Corvida Analytics.prf"),
        "I\n10 Version\n_send_analytics 2\n");
    EXPECT_EQ(read_whole_file(installation + "Output/preferences/Corvida.prf"), "I\n10 Version\n_lang 0\n");
    EXPECT_EQ(read_whole_file(installation + "Global Scenery/installer_receipt.json"),
        "{\n\t\"version\":1,\n\t\"build_number\":100\n}\n");
    EXPECT_NE(console.find("Complete: yes\n"), std::string::npos) << console;

    // Not from a DVD: no update is offered, only the start of the simulator; Back leads to the first step.
    driver.update_frame();
    EXPECT_EQ(driver.display_state().title, "Finished Installing Corvida");
    EXPECT_EQ(driver.display_state().status_text, "Installation was successful.");
    EXPECT_TRUE(driver.continue_quits());
    EXPECT_EQ(driver.display_state().back_step, wizard.first_step());
    EXPECT_EQ(driver.display_state().choice_labels, std::vector<std::string> { "Run Corvida Now" });
    EXPECT_EQ(driver.display_state().choice_steps, std::vector<wizard_func*> { wizard_step_run_sim });
    EXPECT_EQ(wizard.done()->build_screen_body(), nullptr);
    // The follow-up update of the new installation, made afresh at each entry.
    ASSERT_NE(wizard.done()->follow_up(), nullptr);
    EXPECT_EQ(wizard.done()->follow_up()->path(), installation);
    EXPECT_EQ(wizard.done()->follow_up()->parent_step(), wizard.first_step());
    const std::string begun = "Beginning update of " + installation;
    EXPECT_NE(log.text().find(begun), std::string::npos);
    // The earlier one is deleted (its steps with it); a new one takes its place.
    const wizard_step_ref<wizard_func> earlier(wizard.done()->follow_up()->first_step());
    wizard.done()->enter();
    EXPECT_EQ(earlier.get(), nullptr);
    ASSERT_NE(wizard.done()->follow_up(), nullptr);
    EXPECT_NE(log.text().find(begun, log.text().find(begun) + 1), std::string::npos);
}

TEST_F(wizard_install, stopping_a_full_install_takes_the_new_folder_away)
{
    // The raw file is gone from both mirrors: the install-error dialog comes up and is answered "Cancel".
    standin_fault gone;
    gone.kind = standin_fault_kind::status;
    gone.status = 404;
    gone.count = 0;
    add_mirror_fault("Read Me.txt", gone);
    rit::dialog_answers stop(ins_abort_command_abort);

    full_install_wizard wizard(nullptr, 1, { .download_source = [] { return install_method_mirrors; } });
    wizard_driver driver(wizard, {});
    bool destination_set = false;
    ASSERT_TRUE(drive(driver, wizard.done(), [&] {
        choose_folder_and_agree(driver, wizard, parent.path(), destination_set);
    }));
    EXPECT_EQ(stop.shown(), 1);
    ASSERT_TRUE(wizard.get_error().failed());
    EXPECT_FALSE(parent.exists("Corvida 12"));

    // The outcome: the failure with its technical text and the support screen, no start of the simulator.
    driver.update_frame();
    EXPECT_EQ(driver.display_state().status_text,
        "There was a problem installing Corvida 12. Please try the installer again later or contact Orrinth tech "
        "support for help.\n\n(The technical problem was: "
            + wizard.get_error_text() + ".)");
    EXPECT_TRUE(driver.display_state().choice_steps.empty());
    EXPECT_EQ(wizard.done()->follow_up(), nullptr);
    EXPECT_NE(dynamic_cast<ins_ui_get_support*>(wizard.done()->build_screen_body().get()), nullptr);
    wizard.done()->leave();
    EXPECT_TRUE(wizard.get_error().ok());
    EXPECT_EQ(wizard.get_result(), 0);
}

TEST_F(wizard_install, every_stop_of_a_new_install_takes_its_folder_and_its_line_away)
{
    // The glider's archive crawls, so the install is still running whenever Back is pressed.
    standin_fault slow;
    slow.kind = standin_fault_kind::slow;
    slow.rate = 1000;
    slow.count = 0;
    add_mirror_fault("Aircraft*", slow);
    // The known installations in the test's own folder, naming another installation.
    test_folder appdata;
    env.set("XDG_DATA_HOME", appdata.path().c_str());
    const std::string other = "/elsewhere/Corvida 12/\n";
    appdata.write(known_installs_file_name, other);
    rit::options_scope registering("");
    rit::dialog_answers stop(ins_abort_command_abort);

    full_install_wizard wizard(nullptr, 1, { .download_source = [] { return install_method_mirrors; } });
    wizard.run_install()->set_console([](const std::string&) {});
    wizard_driver driver(wizard, {});
    bool destination_set = false;
    ASSERT_TRUE(drive(driver, wizard.run_install(), [&] {
        choose_folder_and_agree(driver, wizard, parent.path(), destination_set);
    }));
    const std::string installation = parent.path() + "Corvida 12/";
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_TRUE(wait_for([&] {
            rit::next_frame();
            driver.update_frame();
            return wizard.run_install()->run() && wizard.run_install()->run()->pipeline.requests_sent > 0;
        }));
        ASSERT_EQ(driver.current_step(), wizard.run_install());
        EXPECT_TRUE(parent.exists("Corvida 12/Aircraft"));
        EXPECT_EQ(appdata.read(known_installs_file_name), other + installation + "\n");

        // Back, answered "stop": the partial installation and its line go, and the map is shown again.
        driver.press_back();
        EXPECT_EQ(stop.shown(), attempt);
        EXPECT_EQ(driver.current_step(), wizard.scenery());
        EXPECT_EQ(parent.tree(), std::vector<std::string> {});
        EXPECT_EQ(appdata.read(known_installs_file_name), other);
        EXPECT_FALSE(wizard.run_install()->run()->pipeline.exists());

        // Continue on the map starts the install afresh.
        driver.update_frame();
        if (attempt < 3)
            driver.press_continue();
    }

    // Back to the licence and Cancel there: nothing of the install is anywhere.
    driver.press_back();
    EXPECT_EQ(driver.current_step(), wizard.eula());
    driver.update_frame();
    driver.press_cancel();
    EXPECT_TRUE(driver.quit_requested());
    EXPECT_EQ(parent.tree(), std::vector<std::string> {});
    EXPECT_EQ(appdata.read(known_installs_file_name), other);
}

TEST_F(wizard_install, a_new_full_install_opens_the_map_on_the_preset_regions_and_installs_their_scenery)
{
    // The build with a scenery tile of Eastern United States and one of Western Europe, both in preset regions.
    rit::file_map files = rit::build_files();
    files.insert(rit::scenery_files().begin(), rit::scenery_files().end());
    standin_build_result built;
    ASSERT_TRUE(standin_make_single_build(tree.path(), files, root.path(),
        { { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw } }, built)
                    .ok());

    full_install_wizard wizard(nullptr, 1, { .download_source = [] { return install_method_mirrors; } });
    wizard.run_install()->set_console([](const std::string&) {});
    wizard_driver driver(wizard, {});
    bool destination_set = false;
    int32_t selected_on_map = -1, installs_on_map = -1;
    bool us_on_map = false, europe_on_map = false;
    ASSERT_TRUE(drive(driver, wizard.done(), [&] {
        choose_folder_and_agree(driver, wizard, parent.path(), destination_set);
        if (driver.current_step() == wizard.scenery() && selected_on_map < 0) {
            const ins_region_table& selected = ins_selected_regions();
            selected_on_map = 0;
            for (const int32_t tile : selected)
                selected_on_map += tile;
            us_on_map = ins_region_get(selected, 10, 13) != 0;
            europe_on_map = ins_region_get(selected, 18, 13) != 0;
            installs_on_map = ins_install_totals.install_count;
        }
    }));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();

    // The map opened on the preset regions the choice selected, and its totals count their scenery.
    EXPECT_EQ(selected_on_map, 69);
    EXPECT_TRUE(us_on_map);
    EXPECT_TRUE(europe_on_map);
    EXPECT_EQ(installs_on_map, static_cast<int32_t>(files.size()));
    const std::string installation = parent.path() + "Corvida 12/";
    for (const auto& [path, bytes] : files)
        EXPECT_TRUE(read_whole_file(installation + path) == bytes) << path;
}

TEST_F(wizard_install, a_demo_install_runs_from_the_licence_to_the_first_flight)
{
    menu_wizard menu;
    demo_install_wizard wizard(menu.step);
    wizard_driver driver(wizard, {});
    ASSERT_EQ(driver.current_step(), wizard.eula());
    driver.update_frame();
    EXPECT_EQ(driver.display_state().back_step, menu.step);
    EXPECT_FALSE(driver.continue_enabled());
    bool destination_set = false;
    ASSERT_TRUE(drive(driver, wizard.done(), [&] {
        choose_folder_and_agree(driver, wizard, parent.path(), destination_set);
    }));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    const std::string installation = parent.path() + "Corvida 12/";
    expect_installation_matches(installation);
    EXPECT_EQ(read_whole_file(installation + "Output/preferences/Corvida.prf"), "I\n10 Version\n_lang 0\n");

    driver.update_frame();
    std::string native = installation;
    path_to_native(native);
    EXPECT_EQ(driver.display_state().title, "Finished Web Demo Install");
    EXPECT_EQ(driver.display_state().status_text, "The Corvida 12 Demo has finished installing at: " + native + ".");
    EXPECT_FALSE(driver.back_enabled());
    EXPECT_TRUE(driver.continue_quits());
    EXPECT_EQ(driver.display_state().choice_labels, std::vector<std::string> { "Fly Corvida 12 Now" });
    EXPECT_EQ(driver.display_state().choice_steps, std::vector<wizard_func*> { wizard_step_run_sim });
    EXPECT_EQ(wizard.done()->build_screen_body(), nullptr);
}

namespace {

using rit::file_map;
using rit::update_build;

// The update wizard against the three builds: 200 is the final build, 300 the beta; the manifest (from the
// newest build) knows all three.
class update_wizard_test : public wizard_install {
protected:
    void SetUp() override
    {
        wizard_install::SetUp();
        ASSERT_NO_FATAL_FAILURE(serve_update_builds(trees));
    }

    void TearDown() override
    {
        UTL_http_set_beta_builds(false);
        wizard_install::TearDown();
    }

    // The manifest on both mirrors answers with the fault, every time.
    void spoil_manifest(standin_fault fault)
    {
        fault.count = 0;
        for (int mirror : { 1, 2 }) {
            fault.path
                = "/mirrors/m" + std::to_string(mirror) + "/" + standin_build_folder_name(300) + "/directory.txt.zip";
            ASSERT_TRUE(standin->add_fault(fault).ok());
        }
    }

    std::map<int32_t, test_folder> trees;
};

} // namespace

TEST_F(update_wizard_test, the_steps_follow_the_path_and_the_install_type)
{
    struct steps_case {
        std::string path;
        net_update_wizard::install_type type;
        std::vector<std::string> names;
    };
    const steps_case cases[] = {
        { "/some/installation/", net_update_wizard::update_simulator,
            { "Welcome", "Check Servers", "Scan Existing Files", "Check Disk Space", "Install", "Finish" } },
        { "/some/installation/", net_update_wizard::update_scenery,
            { "Welcome", "Corvida Login", "Check Servers", "Scan Existing Files", "Check Disk Space", "Install",
                "Finish" } },
        { "", net_update_wizard::update_simulator,
            { "Welcome", "Pick Destination", "Check Servers", "Scan Existing Files", "Check Disk Space", "Install",
                "Finish" } },
        { "", net_update_wizard::update_scenery,
            { "Welcome", "Pick Destination", "Corvida Login", "Check Servers", "Scan Existing Files",
                "Check Disk Space", "Install", "Finish" } },
    };
    for (const steps_case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.type));
        net_update_wizard wizard(c.path, nullptr, c.type);
        std::vector<std::string> names;
        for (const auto& step : wizard.steps())
            names.push_back(step->short_name());
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(update_wizard_test, an_update_brings_the_installation_to_the_final_or_the_beta_build)
{
    struct update_case {
        const char* name;
        bool beta;
        int32_t want_build;
    };
    for (const update_case& c : { update_case { "final", false, 200 }, update_case { "beta", true, 300 } }) {
        SCOPED_TRACE(c.name);
        test_folder installation;
        install_build(installation, 100);
        net_update_wizard wizard(installation.path(), nullptr, net_update_wizard::update_simulator);
        wizard_driver driver(wizard, {});
        EXPECT_EQ(driver.current_step(), wizard.start());
        // The user ticks the beta check box of the welcome screen, or leaves it off.
        const std::unique_ptr<gui_widget_controller> welcome = wizard.start()->build_screen_body();
        auto* screen = dynamic_cast<ins_ui_net_start*>(welcome.get());
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(screen->beta_choice()->get_value(-1), 0.0f);
        screen->beta_choice()->set_value(-1, c.beta ? 1.0f : 0.0f);
        EXPECT_EQ(UTL_http_beta_builds(), c.beta);
        ASSERT_TRUE(drive(driver, wizard.done()));
        ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
        EXPECT_EQ(ins_install_folder, installation.path());
        EXPECT_EQ(get_installer_directory().selected_build, c.want_build);
        expect_installation_is(installation, c.want_build);
        // An update from the mirrors writes neither a new installation's preference files nor a scenery receipt.
        EXPECT_FALSE(installation.exists("Output/preferences/Corvida.prf"));
        EXPECT_FALSE(installation.exists("Global Scenery/installer_receipt.json"));

        driver.update_frame();
        std::string native = installation.path();
        path_to_native(native);
        EXPECT_EQ(driver.display_state().status_text, "Finished updating " + native + ".");
        EXPECT_TRUE(driver.continue_quits());
        ASSERT_EQ(driver.display_state().choice_steps.size(), 1u);
        EXPECT_EQ(driver.display_state().choice_labels[0], "Fly Corvida Now");
        EXPECT_EQ(driver.display_state().choice_steps[0], wizard_step_run_sim);
        EXPECT_EQ(wizard.done()->build_screen_body(), nullptr);
        UTL_http_set_beta_builds(false);
    }
}

TEST_F(update_wizard_test, changed_files_nobody_can_answer_for_are_kept_and_the_done_screen_says_so)
{
    // A run where nobody can answer the file-modified question (no dialog can be shown): the update keeps what
    // the user changed and brings the rest to the build.
    test_folder installation;
    install_build(installation, 100);
    installation.write("Read Me.txt", "my own notes");
    installation.write("Resources/retired.txt", "my own edits");
    const UTL_scoped_services<ins_plan_services> nobody({});
    net_update_wizard wizard(installation.path(), nullptr, net_update_wizard::update_simulator);
    wizard_driver driver(wizard, {});
    ASSERT_TRUE(drive(driver, wizard.done()));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    EXPECT_EQ(installation.read("Read Me.txt"), "my own notes");
    EXPECT_EQ(installation.read("Resources/retired.txt"), "my own edits");
    EXPECT_EQ(installation.read("Corvida 12.bin"), update_build(200).at("Corvida 12.bin"));
    EXPECT_EQ(installation.read("Aircraft/Jet/Jet.acf"), update_build(200).at("Aircraft/Jet/Jet.acf"));

    driver.update_frame();
    std::string native = installation.path();
    path_to_native(native);
    EXPECT_EQ(driver.display_state().status_text,
        "Finished updating " + native
            + ".\n\nThe installer kept 2 files that you changed as they were, because it could not ask you what to "
              "do with them.");
    EXPECT_EQ(driver.display_state().choice_labels, std::vector<std::string> { "Fly Corvida Now" });
}

TEST_F(update_wizard_test, a_current_installation_passes_the_disk_step_by_itself)
{
    test_folder installation;
    install_build(installation, 200);
    net_update_wizard wizard(installation.path(), nullptr, net_update_wizard::update_simulator);
    wizard_driver driver(wizard, {});
    ASSERT_TRUE(drive(driver, wizard.done(), {}, wizard.check_disk()));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    expect_installation_is(installation, 200);

    driver.update_frame();
    std::string native = installation.path();
    path_to_native(native);
    EXPECT_EQ(driver.display_state().status_text, "This copy of Corvida (" + native + ") is already up to date.");
    EXPECT_EQ(driver.display_state().back_step, wizard_step_none); // started without a parent
}

TEST_F(update_wizard_test, a_failed_update_ends_on_the_done_step_with_the_support_screen)
{
    struct failure_case {
        const char* name;
        standin_fault fault;
        const char* second_sentence;
    };
    standin_fault missing;
    missing.kind = standin_fault_kind::status;
    missing.status = 404;
    standin_fault cut;
    cut.kind = standin_fault_kind::cut;
    cut.at = 0;
    const failure_case cases[] = {
        { "the manifest is missing", missing,
            "Please try the updater again later or contact Orrinth tech support for help." },
        { "the connection breaks", cut,
            "Please check your internet connection and try again, or contact Orrinth tech support for help." },
    };
    test_folder installation;
    install_build(installation, 100);
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        spoil_manifest(c.fault);
        net_update_wizard wizard(installation.path(), nullptr, net_update_wizard::update_simulator);
        wizard_driver driver(wizard, {});
        ASSERT_TRUE(drive(driver, wizard.done()));
        ASSERT_TRUE(wizard.get_error().failed());

        driver.update_frame();
        const std::string& status = driver.display_state().status_text;
        EXPECT_EQ(status,
            "There was a problem updating Corvida. " + std::string(c.second_sentence)
                + "\n\n(The technical problem was: " + wizard.get_error_text() + ".)");
        EXPECT_TRUE(driver.display_state().choice_steps.empty());
        EXPECT_TRUE(driver.continue_quits());
        EXPECT_NE(dynamic_cast<ins_ui_get_support*>(wizard.done()->build_screen_body().get()), nullptr);
        // Nothing was changed.
        expect_installation_is(installation, 100);

        // Leaving the done step clears the error: a later run of the same wizard starts clean.
        wizard.done()->leave();
        EXPECT_TRUE(wizard.get_error().ok());
        EXPECT_EQ(wizard.get_error_text(), "");
    }
}

TEST_F(update_wizard_test, the_welcome_step_chooses_the_installation_the_pick_step_starts_from)
{
    struct selection_case {
        const char* name;
        std::string path; // the wizard's
        std::vector<std::string> known;
        std::string before; // ins_install_folder when the wizard starts
        std::string want;
    };
    const std::string a = "/games/A/", b = "/games/B/", steam = "/games/steamapps/common/C/";
    const selection_case cases[] = {
        { "the wizard's path wins", "/given/", { a }, b, "/given/" },
        { "the only known installation", "", { a }, "", a },
        { "the only one, over an earlier choice", "", { a }, b, a },
        { "the only one is Steam's: the user picks", "", { steam }, "", "" },
        { "a known earlier choice is kept", "", { a, b }, b, b },
        { "an unknown earlier choice is dropped", "", { a, b }, "/elsewhere/", "" },
        { "nothing known", "", {}, "/elsewhere/", "" },
    };
    for (const selection_case& c : cases) {
        SCOPED_TRACE(c.name);
        ins_install_folder = c.before;
        net_update_wizard wizard(c.path, nullptr, net_update_wizard::update_simulator);
        wizard.start()->set_known_installs_reader([&](std::vector<std::string>& list) { list = c.known; });
        wizard_driver driver(wizard, {});
        driver.update_frame();
        EXPECT_EQ(ins_install_folder, c.want);
        EXPECT_EQ(driver.display_state().title, "Corvida 12 Web Updater");
        EXPECT_TRUE(driver.continue_enabled());
        EXPECT_TRUE(driver.settings_shown());
        EXPECT_FALSE(driver.back_enabled()); // no parent

        if (!wizard.pick_dest())
            continue;
        // The pick step lets the user continue only with an installation chosen.
        driver.press_continue();
        driver.update_frame();
        ASSERT_EQ(driver.current_step(), wizard.pick_dest());
        EXPECT_EQ(driver.continue_enabled(), !c.want.empty());
        EXPECT_EQ(driver.display_state().back_step, wizard.start());
    }
}
