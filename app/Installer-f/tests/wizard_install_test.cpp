// A whole new install and a whole update, each a wizard of the real steps driven frame by frame through the
// wizard driver as the main window drives it, against the stand-in's lookup server and mirrors on 127.0.0.1:
// Continue is pressed whenever the display allows it, and at the end the installation is checked file by file
// against the manifest.

#include "app/Installer-f/ins_checksum_steps.h"
#include "app/Installer-f/ins_install_choice_policy.h"
#include "app/Installer-f/ins_install_info_step.h"
#include "app/Installer-f/ins_pick_install_step.h"
#include "app/Installer-f/ins_run_install_step.h"
#include "app/Installer-f/tests/run_install_fixture.h"
#include "tools/testing/scoped_env.h"

namespace {

namespace rit = run_install_testing;

// The last step: shows the outcome and offers Quit.
class final_step final : public wizard_func {
public:
    explicit final_step(wizard_container& container)
        : wizard_func(container, "Done", "Done")
    {
    }
    wizard_func* poll(wizard_display_state& state) override
    {
        state.title = "Done";
        state.next_step = wizard_step_quit;
        return this;
    }
};

ins_install_info_texts info_texts()
{
    return { "Install info", "Contacting", "Server %1:server name%", "Checking %1:progress%%" };
}

ins_run_install_texts run_texts(const char* installing)
{
    return { "Stop now?", "Stop", "the install.", "Continue", "the install process.", installing, "Insert the DVD",
        "The install failed.", "Stop or go on.", "Stop it", "ends the install.", "Go on", "installs the rest." };
}

// Install information, the installation choice, the install, the end.
class new_install_wizard final : public wizard_collection {
public:
    new_install_wizard()
    {
        add_step(std::make_unique<any_get_install_info_net>(
            *this, true, info_texts(), [] { return install_method_mirrors; }));
        pick = add_step(std::make_unique<any_pick_install>(*this, ins_pick_install_kind::full,
            ins_pick_install_texts { "Corvida 12", "Name it", "Pick a folder", "Room enough", "Too little room" }));
        run = add_step(std::make_unique<any_run_install>(*this, true, run_texts("Installing"), 0));
        // A stopped install takes away the folder the choice made, while that step exists.
        run->set_new_folder_removal([choice = wizard_step_ref<any_pick_install>(pick)](err_code_t* error) {
            any_pick_install* step = choice.get();
            return step ? step->remove_new_install_folder(error) : ins_folder_removal::nothing_made;
        });
        done = add_step(std::make_unique<final_step>(*this));
    }
    any_pick_install* pick = nullptr;
    any_run_install* run = nullptr;
    wizard_func* done = nullptr;
};

// Install information, the scan, the disk space, the install, the end.
class update_wizard final : public wizard_collection {
public:
    update_wizard()
    {
        add_step(std::make_unique<any_get_install_info_net>(
            *this, false, info_texts(), [] { return install_method_mirrors; }));
        add_step(std::make_unique<any_checksum>(
            *this, any_checksum_scope {}, any_checksum_texts { "Scanning", "Scanning %1:folder path%" }));
        add_step(std::make_unique<net_check_disk>(*this));
        run = add_step(std::make_unique<any_run_install>(*this, false, run_texts("Updating"), 1));
        done = add_step(std::make_unique<final_step>(*this));
    }
    any_run_install* run = nullptr;
    wizard_func* done = nullptr;
};

class wizard_install : public rit::run_install_test {
protected:
    void SetUp() override
    {
        rit::run_install_test::SetUp();
        // The install-information step's downloads go below the test's own temporary folder.
        env.set("TMPDIR", temp.path().c_str());
    }

    // Frames until the wizard shows its last step, pressing Continue whenever it is enabled; each frame may
    // first act as the user would on the current step.
    bool drive(wizard_driver& driver, wizard_func* last, const std::function<void()>& user = {})
    {
        return wait_for([&] {
            rit::next_frame();
            if (user)
                user();
            driver.update_frame();
            if (driver.current_step() == last)
                return true;
            if (driver.continue_enabled() && !driver.continue_quits())
                driver.press_continue();
            return driver.current_step() == last;
        });
    }

    scoped_env env;
    test_folder temp, parent;
};

} // namespace

TEST_F(wizard_install, a_new_install_runs_through_the_wizard_to_a_matching_installation)
{
    new_install_wizard wizard;
    std::string console;
    wizard.run->set_console([&](const std::string& text) { console += text; });
    wizard_driver driver(wizard, {});
    bool destination_set = false;
    ASSERT_TRUE(drive(driver, wizard.done, [&] {
        // The test names the parent folder as a script would, once the choice is on screen.
        if (!destination_set && driver.current_step() == wizard.pick) {
            std::string message;
            ASSERT_TRUE(ins_set_installer_destination(parent.path(), message)) << message;
            destination_set = true;
        }
    }));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    driver.update_frame();
    EXPECT_TRUE(driver.continue_quits());

    const std::string installation = parent.path() + "Corvida 12/";
    EXPECT_EQ(ins_install_folder, installation);
    expect_installation_matches(installation);
    EXPECT_EQ(read_whole_file(installation + "Output/preferences/Corvida Analytics.prf"),
        "I\n10 Version\n_send_analytics 2\n");
    EXPECT_EQ(read_whole_file(installation + "Output/preferences/Corvida.prf"), "I\n10 Version\n_lang 0\n");
    EXPECT_EQ(read_whole_file(installation + "Global Scenery/installer_receipt.json"),
        "{\n\t\"version\":1,\n\t\"build_number\":100\n}\n");
    EXPECT_NE(console.find("Complete: yes\n"), std::string::npos) << console;
}

TEST_F(wizard_install, an_update_runs_through_the_wizard_and_mends_the_installation)
{
    // An installation that lost two of its files.
    test_folder installation;
    for (const auto& [path, bytes] : rit::build_files())
        if (path != "Read Me.txt" && path != "Aircraft/Glider/livery.txt")
            installation.write(path, bytes);
    ins_install_folder = installation.path();
    update_wizard wizard;
    std::string console;
    wizard.run->set_console([&](const std::string& text) { console += text; });
    wizard_driver driver(wizard, {});
    ASSERT_TRUE(drive(driver, wizard.done));
    ASSERT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();
    EXPECT_NE(console.find("Files: 2\n"), std::string::npos) << console;

    expect_installation_matches(installation.path());
    EXPECT_FALSE(installation.exists("Output/preferences/Corvida.prf"));
    EXPECT_FALSE(installation.exists("Global Scenery/installer_receipt.json"));
}
