// Every wizard in the main window, driven as a user drives it: buttons found by their texts and clicked through the
// X server, boxes ticked, the world map clicked and dragged, modal dialogs answered by their buttons, against the
// stand-in services on 127.0.0.1 until the installation exists; then the installation is compared file by file
// with the build, and the preference files and the scenery receipt read back exactly.

#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/ins_common/ins_eula_step.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "app/Installer-f/ins_common/ins_run_install_step.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/ins_common/ins_world_map.h"
#include "app/Installer-f/wiring/tests/window_flow_fixture.h"
#include "app/Installer-f/wizards/ins_demo_install_wizard.h"
#include "app/Installer-f/wizards/ins_full_install_wizard.h"
#include "app/Installer-f/wizards/ins_main_menu_wizard.h"
#include "app/Installer-f/wizards/ins_run_sim_wizard.h"
#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/wizards/ins_update_wizard.h"
#include "core/GUI/cli/cli_ui_browser.h"
#include "core/GUI/gui_text_field.h"
#include "core/files/paths.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_totals.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/scenery_regions.h"
#include "core/installer/signed_urls.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace window_flow_testing;
namespace rit = run_install_testing;

// The licence screen's box.
const char* const eula_box = "I agree to the terms of the EULA";

class window_flow : public window_flow_test {
protected:
    // The identity service, the signing service and the content network of one stand-in (the sign-in services'
    // own), serving the build made of the files; edit may change the manifest's text first. The downloads get
    // the session's token as the program wires them, and the sign-in window is the program's web view.
    void serve_content_network(const rit::file_map& files, const std::function<void(std::string& manifest)>& edit = {})
    {
        sign_in.emplace(false);
        test_folder& cdn_tree = m_cdn_tree.emplace();
        write_tree(cdn_tree.path(), files);
        standin_build_options options;
        options.root = sign_in->folder / "root";
        options.builds = { { 100, cdn_tree.path() } };
        options.rules = { { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());
        if (edit) {
            const std::string zip = options.root + "/" + standin_build_folder_name(100) + "/directory.txt.zip";
            std::string manifest;
            ASSERT_TRUE(standin_read_zip_entry(zip, "directory.txt", manifest).ok());
            ASSERT_NO_FATAL_FAILURE(edit(manifest));
            ASSERT_TRUE(FILE_write_whole_file(zip, zip_bytes({ { "directory.txt", manifest } })).ok());
        }
        ASSERT_TRUE(standin_write_server_lists(options, result, 1).ok());
        running_standin& cdn = sign_in->standin();
        cdn->set_server_list_text(standin_expand_placeholders(
            read_whole_file(options.root + "/server_list_12_100.txt"), cdn->http_host(), cdn->https_base() + "/cdn"));
        UTL_http_service_settings settings = UTL_http_get_service_settings();
        settings.lookup_server = cdn->http_base();
        UTL_http_set_service_settings(settings);
        m_tokens.emplace(session_access_token_services(get_license_mgr()));
        ASSERT_NO_FATAL_FAILURE(sign_in->use_web_view());
    }

    // Frames until the open browser window's page answers the script with want (through the access the test
    // commands have to the window); one question at a time, asked again when its page went away first. The bound
    // is the UI scripts' own for a page: the first page starts the engine's helper processes, which under a loaded
    // machine takes longer than the fixture's bound for a screen.
    bool page_answers(const std::string& script, const std::string& want)
    {
        struct probe {
            bool pending = false;
            bool done = false;
        };
        auto state = std::make_shared<probe>();
        return wait_for(
            [&] {
                runloop_run_tasks(16, 100000);
                frame();
                const auto services = cli_browser_seam::get();
                if (!state->done && !state->pending && services->evaluate) {
                    state->pending = true;
                    services->evaluate(script, [state, want](std::optional<std::string> value) {
                        state->pending = false;
                        state->done = value && *value == want;
                    });
                }
                return state->done;
            },
            std::chrono::seconds(120));
    }

    // On the sign-in step: "Launch Login Browser", the identity service's sign-in page in the program's browser
    // window, its "Sign in" pressed, the login-complete page, the window closed
    // by its close box, the account shown, Continue.
    void sign_in_through_the_browser(const wizard_func* step)
    {
        ASSERT_TRUE(run_until([&] { return current() == step && button("Launch Login Browser"); }));
        screen("sign in", { "Login with Corvida Identity", "Launch Login Browser" });
        EXPECT_EQ(button("Continue"), nullptr);
        press("Launch Login Browser");
        ASSERT_TRUE(page_answers(cli_browser_text_script("Account: test.pilot@example.invalid"), "true"));
        ASSERT_TRUE(page_answers(cli_browser_click_script("Sign in"), "clicked"));
        ASSERT_TRUE(page_answers(cli_browser_text_script("Signed in as Test Pilot."), "true"));
        ASSERT_TRUE(run_until([&] { return button("Continue") != nullptr; }));
        cli_browser_seam::get()->close();
        ASSERT_TRUE(run_until([] { return !cli_browser_seam::get()->evaluate; }));
        ASSERT_TRUE(wait_for_step(step));
        screen("signed in", { "Your Corvida Account", "Name: Test Pilot\nEmail: test.pilot@example.invalid" });
        press("Continue");
    }

    // From the name-and-folder step (its screen shot and checked for the folder, when one is given) through the
    // licence, ticked, to the world map.
    void through_pick_and_licence(full_install_wizard& wizard, const std::string& folder = {})
    {
        ASSERT_TRUE(wait_for_step(wizard.pick()));
        if (!folder.empty())
            screen("pick", { "Installation Name", folder });
        press("Continue");
        ASSERT_TRUE(run_until([&] { return current() == wizard.eula(); }));
        press(eula_box);
        ASSERT_TRUE(wait_for_step(wizard.eula()));
        press("Continue");
        ASSERT_TRUE(wait_for_step(wizard.scenery()));
    }
    // Continue on the map, then the install to its done step, which must report success.
    void install_from_the_map(full_install_wizard& wizard)
    {
        press("Continue");
        ASSERT_TRUE(wait_for_step(wizard.done()));
        ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    }

    scoped_env m_data_env;

private:
    std::optional<test_folder> m_cdn_tree;
    std::optional<UTL_scoped_services<access_token_services>> m_tokens;
};

using wizard_testing::menu_wizard;

// The simulator's program in the installation: a stand-in that leaves "started.txt" beside itself.
void write_simulator(const std::string& installation)
{
    const std::string path = installation + ins_sim_executable;
    ASSERT_TRUE(
        FILE_write_whole_file(path, string_to_bytes("#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n"))
            .ok());
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The files every new installation gets besides the build's.
void expect_new_installation_files(const std::string& installation)
{
    EXPECT_EQ(read_whole_file(installation + "Output/preferences/Corvida Analytics.prf"),
        "I\n10 Version\n_send_analytics 2\n");
    EXPECT_EQ(read_whole_file(installation + "Output/preferences/Corvida.prf"), "I\n10 Version\n_lang 0\n");
}

TEST_F(window_flow, a_full_install_from_the_mirrors)
{
    auto& wizard = open(std::make_unique<full_install_wizard>(
        nullptr, 0, full_install_wizard_hooks { .download_source = [] { return install_method_mirrors; } }));
    wizard.run_install()->set_console([](const std::string&) {});

    ASSERT_TRUE(wait_for_step(wizard.start()));
    screen("welcome",
        { "Corvida 12 Installer/Updater",
            "Welcome to the Corvida 12 Installer. This installer will guide you through the process of installing "
            "Corvida 12.",
            "Welcome", "Cancel Installation" });
    press("Continue");

    // The manifest comes in by itself; then the choice of the new folder, in the user's home by default.
    ASSERT_TRUE(wait_for_step(wizard.pick()));
    screen("pick", { "Installation Name", "Change Destination", home.path(), "Corvida 12" });
    press("Continue");

    ASSERT_TRUE(run_until([&] { return current() == wizard.eula(); }));
    screen("licence", { "End User License Agreement", eula_box });
    EXPECT_EQ(button("Continue"), nullptr) << "Continue waits for the agreement";
    press(eula_box);
    ASSERT_TRUE(wait_for_step(wizard.eula()));
    press("Continue");

    ASSERT_TRUE(wait_for_step(wizard.scenery()));
    screen("map", { "Select All", "Select None" });
    press("Continue");

    ASSERT_TRUE(wait_for_step(wizard.done()));
    screen("done", { "Finished Installing Corvida", "Installation was successful.", "Run Corvida Now", "Quit" });
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();

    const std::string installation = home.path() + "Corvida 12/";
    EXPECT_EQ(ins_install_folder, installation);
    expect_installation_matches(installation);
    expect_new_installation_files(installation);
    EXPECT_EQ(read_whole_file(installation + "Global Scenery/installer_receipt.json"),
        "{\n\t\"version\":1,\n\t\"build_number\":100\n}\n");

    // "Run Corvida Now" starts the program of the new installation (a stand-in here), and the installer ends.
    EXPECT_NE(button("Quit"), nullptr);
    write_simulator(installation);
    ASSERT_TRUE(press_to_start_simulator("Run Corvida Now"));
    EXPECT_EQ(read_whole_file(installation + "started.txt"), "started\n");
    EXPECT_EQ(quits, 0);
}

TEST_F(window_flow, a_demo_install_in_a_folder_named_by_the_user)
{
    menu_wizard& menu = keep(std::make_unique<menu_wizard>());
    auto& wizard = open(std::make_unique<demo_install_wizard>(menu.step));
    wizard.run_install()->set_console([](const std::string&) {});

    ASSERT_TRUE(run_until([&] { return current() == wizard.eula(); }));
    screen("licence", { "End User License Agreement", eula_box, "Back" });
    press(eula_box);
    ASSERT_TRUE(wait_for_step(wizard.eula()));
    press("Continue");

    // The name typed into its box: the folder goes into the user's home under that name.
    ASSERT_TRUE(wait_for_step(wizard.pick()));
    auto* name_box = dynamic_cast<gui_edit_text*>(widgets_with("Corvida 12").front());
    ASSERT_NE(name_box, nullptr);
    click_widget(name_box);
    key(XK_End);
    type(" demo", [&] { return wizard.pick()->choice().install_name == "Corvida 12 demo"; });
    ASSERT_TRUE(wait_for_step(wizard.pick()));
    screen("pick", { "Installation Name", "Corvida 12 demo", home.path() });
    press("Continue");

    ASSERT_TRUE(wait_for_step(wizard.done()));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    const std::string installation = home.path() + "Corvida 12 demo/";
    std::string native = installation;
    path_to_native(native);
    screen("done",
        { "Finished Web Demo Install", "The Corvida 12 Demo has finished installing at: " + native + ".",
            "Fly Corvida 12 Now", "Quit" });
    expect_installation_matches(installation);
    EXPECT_EQ(read_whole_file(installation + "Output/preferences/Corvida.prf"), "I\n10 Version\n_lang 0\n");
    EXPECT_EQ(button("Back"), nullptr);
}

// On a German keyboard the name box takes the letters the keys type, "ä" as well as "a" (the X server's keymap
// switched with setxkbmap, the keys played through XTest), and the accent key before a letter makes one accented
// letter ("´" then "e" types "é"; before a letter it does not go with, both); Ctrl+A then selects the whole name,
// which the next letter typed replaces.
TEST_F(window_flow, a_name_typed_on_a_german_keyboard_keeps_its_umlaut_and_accents_and_ctrl_a_selects_it_all)
{
    menu_wizard& menu = keep(std::make_unique<menu_wizard>());
    auto& wizard = open(std::make_unique<demo_install_wizard>(menu.step));
    ASSERT_TRUE(run_until([&] { return current() == wizard.eula(); }));
    press(eula_box);
    ASSERT_TRUE(wait_for_step(wizard.eula()));
    press("Continue");
    ASSERT_TRUE(wait_for_step(wizard.pick()));

    const std::string layout = "setxkbmap -display " + m_display.name() + " de";
    ASSERT_EQ(std::system(layout.c_str()), 0) << layout;
    // The key of "ä" on the new keymap, asked on a connection opened after the change.
    KeyCode a_umlaut = 0;
    KeyCode acute = 0;
    KeyCode e = 0;
    KeyCode x = 0;
    {
        Display* fresh = XOpenDisplay(m_display.name().c_str());
        ASSERT_NE(fresh, nullptr);
        a_umlaut = XKeysymToKeycode(fresh, XK_adiaeresis);
        acute = XKeysymToKeycode(fresh, XK_dead_acute);
        e = XKeysymToKeycode(fresh, XK_e);
        x = XKeysymToKeycode(fresh, XK_x);
        XCloseDisplay(fresh);
    }
    ASSERT_NE(a_umlaut, 0) << "the German keymap has no key for \"ä\"";
    ASSERT_NE(acute, 0) << "the German keymap has no accent key";

    auto* name_box = dynamic_cast<gui_edit_text*>(widgets_with("Corvida 12").front());
    ASSERT_NE(name_box, nullptr);
    click_widget(name_box);
    key(XK_End);
    Display* peer = m_display.peer();
    XTestFakeKeyEvent(peer, a_umlaut, True, CurrentTime);
    XTestFakeKeyEvent(peer, a_umlaut, False, CurrentTime);
    XSync(peer, False);
    EXPECT_TRUE(run_until([&] { return wizard.pick()->choice().install_name == "Corvida 12\xC3\xA4"; }))
        << wizard.pick()->choice().install_name;
    for (const KeyCode code : { acute, e, acute, x }) {
        XTestFakeKeyEvent(peer, code, True, CurrentTime);
        XTestFakeKeyEvent(peer, code, False, CurrentTime);
    }
    XSync(peer, False);
    EXPECT_TRUE(run_until([&] {
        return wizard.pick()->choice().install_name == "Corvida 12\xC3\xA4\xC3\xA9\xC2\xB4x";
    })) << wizard.pick()->choice().install_name;

    play_key(peer, XK_a, true);
    type("x", [&] { return wizard.pick()->choice().install_name == "x"; });
    EXPECT_EQ(wizard.pick()->choice().install_name, "x");
    EXPECT_EQ(name_box->get_text(), "x");
}

TEST_F(window_flow, an_update_to_the_final_build_and_one_to_the_beta)
{
    std::map<int32_t, test_folder> trees;
    ASSERT_NO_FATAL_FAILURE(serve_update_builds(trees));
    const char* const beta_box = "Check for new betas as well as updates";
    struct update_case {
        const char* name;
        bool beta;
        int32_t want_build;
    };
    for (const update_case& c : { update_case { "final", false, 200 }, update_case { "beta", true, 300 } }) {
        SCOPED_TRACE(c.name);
        test_folder installation;
        install_build(installation, 100);
        auto& wizard = open(
            std::make_unique<net_update_wizard>(installation.path(), nullptr, net_update_wizard::update_simulator));
        ASSERT_TRUE(wait_for_step(wizard.start()));
        screen(std::string(c.name) + " welcome",
            { "Corvida 12 Web Updater", beta_box, "Learn More",
                "Leave this off unless you understand the risks of using Corvida betas!" });
        if (c.beta) {
            press(beta_box);
            ASSERT_TRUE(run_until([] { return UTL_http_beta_builds(); }));
        }
        press("Continue");

        // The manifest and the scan of the installation come by themselves; the download waits for the user.
        ASSERT_TRUE(wait_for_step(wizard.check_disk()));
        screen(std::string(c.name) + " disk", { "Check Disk Space" });
        EXPECT_TRUE(shows("of compressed data to update to build_" + std::to_string(c.want_build) + ".", true));
        press("Continue");

        ASSERT_TRUE(wait_for_step(wizard.done()));
        ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
        std::string native = installation.path();
        path_to_native(native);
        screen(std::string(c.name) + " done",
            { "Finished Web Update", "Finished updating " + native + ".", "Fly Corvida Now", "Quit" });
        EXPECT_EQ(get_installer_directory().selected_build, c.want_build);
        expect_installation_is(installation, c.want_build);
        EXPECT_FALSE(installation.exists("Output/preferences/Corvida.prf"));
        EXPECT_FALSE(installation.exists("Global Scenery/installer_receipt.json"));
        UTL_http_set_beta_builds(false);
    }
}

TEST_F(window_flow, the_simulator_starts_and_a_missing_one_is_reported_once)
{
    // One known installation, without its program yet.
    get_command_line_options().clear();
    m_data_env.set("XDG_DATA_HOME", (temp / "data").c_str());
    test_folder installation;
    installation.write("Output/keep.txt", "");
    temp.write("data/corvida_install_12.txt", installation.path() + "\n");
    alert_capture alerts;

    menu_wizard& menu = keep(std::make_unique<menu_wizard>());
    auto& wizard = open(std::make_unique<run_sim_wizard>(menu.step, 0));
    ASSERT_TRUE(wait_for_step(wizard.pick()));
    EXPECT_EQ(ins_install_folder, installation.path());
    // The failed start is reported once and not tried again while frames go on.
    for (int i = 0; i < 10; ++i)
        frame();
    EXPECT_EQ(launches, 1);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "The installer could not start Corvida.");
    EXPECT_EQ(alerts.alerts()[0].detail, installation.path() + ins_sim_executable);
    screen("failed start", { "Run Corvida", "Continue", "Back" });

    // With the program in place, Continue starts it and the installer ends.
    write_simulator(installation.path());
    ASSERT_TRUE(press_to_start_simulator("Continue"));
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(installation.read("started.txt"), "started\n");
    EXPECT_EQ(alerts.alerts().size(), 1u);
}

TEST_F(window_flow, a_full_install_from_a_dvd_in_the_drive_list)
{
    // The disc: its marker naming the build folder, which holds the manifest and the files as the mirrors do.
    test_folder drives;
    standin_build_options options;
    options.root = drives / "sr0";
    options.builds = { { 100, tree.path() } };
    options.rules = { { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw } };
    standin_build_result result;
    ASSERT_TRUE(standin_make_builds(options, &result).ok());
    drives.write("sr0/dvd_version.txt", "I\n1200 Version\nDVD\nVERSION " + standin_build_folder_name(100) + "\n");
    drives.write("sr1/.keep", "");
    drive_roots = { drives / "sr1/", drives / "sr0/" };
    // Nothing comes from the network.
    standin_fault gone;
    gone.path = "*";
    gone.status = 404;
    gone.count = 0;
    ASSERT_TRUE(standin->add_fault(gone).ok());

    // The start-up finds the disc and reads its manifest before it chooses the wizard.
    ins_rescan_dvd();
    ASSERT_EQ(get_installer_directory().source_mode, install_method_dvd);
    auto& wizard = open(std::make_unique<full_install_wizard>(nullptr, 0));
    wizard.run_install()->set_console([](const std::string&) {});
    EXPECT_EQ(wizard.sign_in(), nullptr);
    ASSERT_TRUE(wait_for_step(wizard.start()));
    screen("welcome", { "Corvida 12 Installer/Updater" });
    press("Continue");

    ASSERT_NO_FATAL_FAILURE(through_pick_and_licence(wizard, home.path()));
    ASSERT_NO_FATAL_FAILURE(install_from_the_map(wizard));
    screen("done",
        { "Finished Installing Corvida", "Installation was successful.", "Check for Updates", "Run Corvida Now" });
    const std::string installation = home.path() + "Corvida 12/";
    expect_installation_matches(installation);
    expect_new_installation_files(installation);
}

TEST_F(window_flow, the_scenery_wizard_installs_the_regions_clicked_and_dragged_on_the_map)
{
    // The build with scenery: a tile of Eastern United States, of Northwestern Africa, of Western Europe and of
    // Southern Africa.
    const std::string africa_file = "Global Scenery/Corvida 12 Global Scenery/Earth nav data/+10-010/+15-005.dsf";
    const std::string south_file = "Global Scenery/Corvida 12 Global Scenery/Earth nav data/-40+020/-35+025.dsf";
    rit::file_map files = rit::build_files();
    files.insert(rit::scenery_files().begin(), rit::scenery_files().end());
    files[africa_file] = random_bytes(2000, 81);
    files[south_file] = random_bytes(2000, 82);
    standin_build_result result;
    ASSERT_TRUE(standin_make_single_build(tree.path(), files, root.path(), {}, result).ok());
    test_folder installation;
    installation.write("Output/keep.txt", "kept");

    auto& wizard = open(std::make_unique<add_remove_scenery_wizard>(installation.path(), 0, wizard_step_none,
        scenery_wizard_hooks { .download_source = [] { return install_method_mirrors; } }));
    wizard.run_step()->set_console([](const std::string&) {});
    ASSERT_TRUE(wait_for_step(wizard.first_step()));
    screenshot("welcome");
    press("Continue");

    ASSERT_TRUE(wait_for_step(wizard.edit_step()));
    auto* picker_screen = dynamic_cast<ins_ui_scenery_picker*>(window().body());
    ASSERT_NE(picker_screen, nullptr);
    scenery_picker_widget* picker = picker_screen->world_map()->picker();
    screen("map before", { "Select All", "Select None" });
    // The totals under the map follow the selection.
    EXPECT_TRUE(shows("\nDisk space needed to install: 0 KB\n", true));

    int32_t left = 0, bottom = 0;
    picker->map_origin(left, bottom);
    const auto at = [&](int32_t x, int32_t y) {
        return std::pair<float, float> { static_cast<float>(left + x * 15 + 7),
            static_cast<float>(bottom + (y - 3) * 15 + 7) };
    };
    // A click on Western Europe; a drag from Eastern United States over Mexico to Northwestern Africa (its
    // rectangle touches region 5 too).
    pointer_at(at(18, 13), 1);
    pointer_at(at(18, 13), 0);
    EXPECT_TRUE(shows("\nDisk space needed to install: 4 KB\n", true)) << "a click reaches the totals";
    pointer_at(at(10, 12), 1);
    pointer_at(at(12, 10), -1);
    pointer_at(at(17, 10), -1);
    pointer_at(at(17, 10), 0);
    const scenery_selection& chosen = picker_screen->world_map()->selection();
    for (const auto& [region, on] : chosen)
        EXPECT_EQ(on, region == 0 || region == 4 || region == 5 || region == 6 || region == 9) << region;
    ASSERT_TRUE(wait_for_step(wizard.edit_step()));
    screen("map chosen", { "Select All", "Select None" });
    EXPECT_TRUE(shows("\nDisk space needed to install: 12 KB\n", true)) << "three tiles of one block each";
    press("Continue");

    ASSERT_TRUE(wait_for_step(wizard.done_step()));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    screen("done", { "New scenery has been installed to match your choices on the map.", "Run Corvida Now" });
    for (const std::string& path : { rit::us_file, rit::europe_file, africa_file })
        EXPECT_TRUE(read_whole_file(installation.path() + path) == files.at(path)) << path;
    EXPECT_FALSE(installation.exists(south_file));
    EXPECT_FALSE(installation.exists("Read Me.txt"));
    EXPECT_EQ(installation.read("Output/keep.txt"), "kept");
    EXPECT_EQ(read_whole_file(installation.path() + "Global Scenery/installer_receipt.json"),
        "{\n\t\"version\":1,\n\t\"build_number\":100\n}\n");
}

TEST_F(window_flow, a_full_install_from_the_content_network_signs_in_through_the_browser)
{
    // The build with two scenery tiles, one of which claims a download of 30 GB (the manifest says so; the file
    // itself is small).
    rit::file_map files = rit::build_files();
    files.insert(rit::scenery_files().begin(), rit::scenery_files().end());
    ASSERT_NO_FATAL_FAILURE(serve_content_network(files, [](std::string& manifest) {
        const size_t line_end = manifest.find(" +45+005.dsf\n");
        ASSERT_NE(line_end, std::string::npos) << manifest;
        const size_t line = manifest.rfind("FILE ", line_end);
        std::vector<std::string> fields;
        for (size_t at = line; at < line_end;) {
            const size_t space = std::min(manifest.find(' ', at), line_end);
            fields.push_back(manifest.substr(at, space - at));
            at = space + 1;
        }
        ASSERT_EQ(fields.size(), 10u) << manifest.substr(line, line_end - line);
        fields[7] = std::to_string(30 * 1024 * 1024); // the download, in KB
        std::string edited;
        for (const std::string& field : fields)
            edited += (edited.empty() ? "" : " ") + field;
        manifest.replace(line, line_end - line, edited);
    }));

    auto& wizard = open(std::make_unique<full_install_wizard>(
        nullptr, 0, full_install_wizard_hooks { .download_source = [] { return install_method_content_network; } }));
    wizard.run_install()->set_console([](const std::string&) {});
    ASSERT_NE(wizard.sign_in(), nullptr);
    ASSERT_TRUE(wait_for_step(wizard.start()));
    press("Continue");

    ASSERT_NO_FATAL_FAILURE(sign_in_through_the_browser(wizard.sign_in()));

    ASSERT_NO_FATAL_FAILURE(through_pick_and_licence(wizard));

    // Every region: the download is very large, and the user is asked first; they change the selection.
    press("Select All");
    answer_dialogs({ "Change Scenery" });
    press("Continue");
    EXPECT_EQ(dialogs_answered(), std::vector<std::string> { "Change Scenery" });
    ASSERT_EQ(dialog_texts().size(), 1u);
    for (const char* text : { "LONG INSTALLATION TIME EXPECTED\n", "Continue Install\n",
             "You have selected a very large amount of scenery to install.\n\nThis will take approximately " })
        EXPECT_NE(dialog_texts()[0].find(text), std::string::npos) << text << " in\n" << dialog_texts()[0];
    ASSERT_TRUE(wait_for_step(wizard.scenery()));
    press("Select None");
    auto* picker_screen = dynamic_cast<ins_ui_scenery_picker*>(window().body());
    ASSERT_NE(picker_screen, nullptr);
    int32_t left = 0, bottom = 0;
    picker_screen->world_map()->picker()->map_origin(left, bottom);
    const std::pair<float, float> east_us { static_cast<float>(left + 10 * 15 + 7),
        static_cast<float>(bottom + (12 - 3) * 15 + 7) };
    pointer_at(east_us, 1);
    pointer_at(east_us, 0);
    screen("map", { "Select All", "Select None" });
    press("Continue");

    ASSERT_TRUE(wait_for_step(wizard.done()));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    screen("done", { "Finished Installing Corvida", "Installation was successful.", "Run Corvida Now" });
    const std::string installation = sign_in->folder.path() + "Corvida 12/";
    for (const auto& [path, bytes] : rit::build_files())
        EXPECT_TRUE(read_whole_file(installation + path) == bytes) << path;
    EXPECT_TRUE(read_whole_file(installation + rit::us_file) == rit::scenery_files().at(rit::us_file));
    EXPECT_FALSE(std::filesystem::exists(installation + rit::europe_file));
    expect_new_installation_files(installation);
    EXPECT_EQ(read_whole_file(installation + "Global Scenery/installer_receipt.json"),
        "{\n\t\"version\":1,\n\t\"build_number\":100\n}\n");
}

TEST_F(window_flow, the_new_machine_menu_offers_two_installs_and_back_returns_to_it)
{
    auto& menu = open(std::make_unique<main_menu_brand_new_wizard>());
    ASSERT_TRUE(wait_for_step(menu.menu()));
    const std::vector<std::string> choices { "Install a Free Demo of Corvida", "Install an Corvida Product Purchase" };
    screen("menu",
        { "Corvida 12 Installer",
            "Welcome to Corvida 12. This installer will guide you through the process of installing Corvida.\n\n"
            "What would you like to install?",
            choices[0], choices[1] });
    EXPECT_EQ(window().driver().display_state().choice_labels, choices);
    EXPECT_EQ(button("Continue"), nullptr);
    EXPECT_EQ(button("Back"), nullptr);

    // The demo's licence, and Back to the menu.
    press(choices[0]);
    ASSERT_TRUE(run_until([&] { return current() == menu.demo_install()->eula(); }));
    screen("demo licence", { "End User License Agreement", eula_box });
    press("Back");
    ASSERT_TRUE(wait_for_step(menu.menu()));
    EXPECT_TRUE(shows(choices[1]));
}

TEST_F(window_flow, the_menu_of_an_installed_machine_installs_a_second_copy)
{
    // One installation already, elsewhere than the user's home.
    get_command_line_options().clear();
    ASSERT_NO_FATAL_FAILURE(serve_content_network(rit::build_files()));
    test_folder first;
    first.write("Output/keep.txt", "first");
    sign_in->folder.write("data/corvida_install_12.txt", first.path() + "\n");

    auto& menu = open(std::make_unique<main_menu_existing_install_wizard>());
    ASSERT_TRUE(wait_for_step(menu.menu()));
    const std::vector<std::string> choices { "Run Corvida Now", "Add or Remove Scenery", "Update Corvida",
        "Update Scenery Online", "Install a Second Copy of Corvida" };
    screen("menu",
        { "Corvida 12 Installer/Updater",
            "You already have Corvida 12 installed on this computer. What would you like to do?", choices[0],
            choices[1], choices[2], choices[3], choices[4] });
    EXPECT_EQ(window().driver().display_state().choice_labels, choices);

    full_install_wizard& wizard = *menu.second_copy();
    wizard.run_install()->set_console([](const std::string&) {});
    press(choices[4]);
    ASSERT_NO_FATAL_FAILURE(sign_in_through_the_browser(wizard.sign_in()));
    ASSERT_NO_FATAL_FAILURE(through_pick_and_licence(wizard, sign_in->folder.path()));
    ASSERT_NO_FATAL_FAILURE(install_from_the_map(wizard));
    screen("done", { "Finished Installing Corvida", "Installation was successful.", "Run Corvida Now" });
    const std::string installation = sign_in->folder.path() + "Corvida 12/";
    expect_installation_matches(installation);
    expect_new_installation_files(installation);
    EXPECT_EQ(first.read("Output/keep.txt"), "first");
    EXPECT_EQ(sign_in->folder.read("data/corvida_install_12.txt"), first.path() + "\n" + installation + "\n");
    EXPECT_FALSE(first.exists("Read Me.txt"));
}

} // namespace
