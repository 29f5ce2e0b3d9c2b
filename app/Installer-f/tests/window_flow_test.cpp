// Every wizard in the main window, driven as a user drives it: buttons found by their texts and clicked through the
// X server, boxes ticked, the world map clicked and dragged, modal dialogs answered by their buttons, against the
// stand-in services on 127.0.0.1 until the installation exists; then the installation is compared file by file
// with the build, and the preference files and the scenery receipt read back exactly.

#include "app/Installer-f/ins_full_install_wizard.h"
#include "app/Installer-f/ins_checksum_steps.h"
#include "app/Installer-f/ins_demo_install_wizard.h"
#include "app/Installer-f/ins_eula_step.h"
#include "app/Installer-f/ins_pick_install_step.h"
#include "app/Installer-f/ins_run_install_step.h"
#include "app/Installer-f/ins_run_sim_wizard.h"
#include "app/Installer-f/ins_update_wizard.h"
#include "core/GUI/gui_text_field.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_totals.h"
#include "app/Installer-f/tests/window_flow_fixture.h"
#include "core/files/paths.h"

namespace {

using namespace window_flow_testing;
namespace rit = run_install_testing;

class window_flow : public window_flow_test {
protected:
    scoped_env m_data_env;
};

// A step that stands for the menu a wizard was started from.
class menu_step final : public wizard_func {
public:
    explicit menu_step(wizard_container& container)
        : wizard_func(container, "Menu", "Menu")
    {
    }
    wizard_func* poll(wizard_display_state& state) override
    {
        state.next_step = wizard_step_quit;
        return this;
    }
};

class menu_wizard final : public wizard_collection {
public:
    menu_wizard() { step = add_step(std::make_unique<menu_step>(*this)); }
    wizard_func* step = nullptr;
};

const char* const eula_box = "I agree to the terms of the EULA";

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

    press("Quit");
    EXPECT_EQ(quits, 1);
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
        auto& wizard = open(std::make_unique<net_update_wizard>(
            installation.path(), nullptr, net_update_wizard::update_simulator));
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
    installation.write(ins_sim_executable, "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n");
    std::filesystem::permissions(installation / ins_sim_executable, std::filesystem::perms::owner_all);
    ASSERT_TRUE(press_to_start_simulator("Continue"));
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(installation.read("started.txt"), "started\n");
    EXPECT_EQ(alerts.alerts().size(), 1u);
}

} // namespace
