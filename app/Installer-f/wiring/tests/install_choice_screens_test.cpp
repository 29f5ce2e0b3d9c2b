// The installation choice screen and the disk-space panel in a real window: built by their steps, their texts
// and buttons found by text, a name typed into the box through the X server reaching the step's choice (its
// status and Continue following on the next poll), a folder from the picker becoming the parent folder, and the
// panel's summary switching between its two messages as the install's needs change.

#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "app/Installer-f/ins_common/ins_ui_pick_install.h"
#include "app/Installer-f/ins_common/ins_ui_show_disk_space.h"
#include "app/Installer-f/wiring/tests/desktop_chooser_stand_in.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "app/Installer-f/ins_common/tests/wizard_test_steps.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "core/installer/scenery_regions.h"
#include "tools/testing/test_folder.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace step_screen_testing;

class choice_wizard : public wizard_collection {
public:
    choice_wizard()
    {
        add_step(std::make_unique<wizard_testing::plain_step>(*this, "info"));
        pick = add_step(std::make_unique<any_pick_install>(*this, ins_pick_install_kind::full,
            ins_pick_install_texts { "Corvida 12", "Please pick a name for your Corvida 12 installation.",
                "Pick a folder to install Corvida 12 into.", "Enough room.", "Too little room." }));
        add_step(std::make_unique<wizard_testing::plain_step>(*this, "install"));
    }
    any_pick_install* pick;
};

class disk_wizard : public wizard_collection {
public:
    disk_wizard() { disk = add_step(std::make_unique<net_check_disk>(*this)); }
    net_check_disk* disk;
};

// A disk-space summary without a download time, ending with the message.
bool is_summary(const std::string& text, const std::string& message)
{
    return text.starts_with("Disk size: ") && text.find("\nFree disk space: ") != std::string::npos
        && text.find("\nDisk space needed to install: ") != std::string::npos
        && text.find("Download size") == std::string::npos && text.ends_with("\n\n" + message);
}

// The summary of a refused location: the sizes, and no verdict on them.
bool is_sizes_only(const std::string& text)
{
    return text.starts_with("Disk size: ") && text.find("\nFree disk space: ") != std::string::npos
        && text.find("\nDisk space needed to install: ") != std::string::npos && text.find("room") == std::string::npos
        && !text.ends_with("\n");
}

// The program-wide choices the steps write, put back afterwards; the user's home folder is a folder of the test.
class install_choice_screens_test : public step_screen_test {
protected:
    install_choice_screens_test() { m_home_env.set("HOME", home.path().c_str()); }

    void TearDown() override
    {
        step_screen_test::TearDown();
        ins_install_folder = m_saved_folder;
        ins_scope = m_saved_scope;
        ins_install_totals = {};
        ins_manifest_download_rate = 0;
        ins_clear_region_selection();
    }

    // Plays the keys on the X server, then draws frames until the step's install name is `expected`.
    void type(const std::vector<KeySym>& keys, const std::string& expected, const ins_install_choice& choice)
    {
        for (const KeySym key : keys)
            play_key(m_display.peer(), key);
        EXPECT_TRUE(frames_until([&] { return choice.install_name == expected; }))
            << "the name is \"" << choice.install_name << "\", not \"" << expected << "\"";
        frame(); // the screen's update tells the step
    }

    test_folder home;
    log_scope log;

private:
    scoped_env m_home_env;
    std::string m_saved_folder = ins_install_folder;
    ins_install_scope m_saved_scope = ins_scope;
};

TEST_F(install_choice_screens_test, the_choice_screen_edits_the_steps_choice_and_picks_the_parent_folder)
{
    manifest_scope manifest({ { "Corvida.exe", "program" } }, home.path());
    home.write("Corvida 1/keep", "");
    auto wizard = std::make_unique<choice_wizard>();
    std::unique_ptr<gui_widget_controller> body;
    wizard_driver_hooks hooks;
    hooks.on_screen_body = [&](std::unique_ptr<gui_widget_controller> built) { body = std::move(built); };
    auto driver = std::make_unique<wizard_driver>(*wizard, std::move(hooks));
    driver->update_frame();
    driver->press_continue();
    ASSERT_EQ(driver->current_step(), wizard->pick);
    ASSERT_NE(dynamic_cast<ins_ui_pick_install*>(body.get()), nullptr);
    auto* screen = show(std::unique_ptr<ins_ui_pick_install>(static_cast<ins_ui_pick_install*>(body.release())));
    driver->update_frame();
    EXPECT_EQ(screen->describe(), "WC:Installation location picker WC");

    const ins_install_choice& choice = wizard->pick->choice();
    const wizard_display_state& state = driver->display_state();
    auto status_for = [&](const std::string& name) {
        return "The installer will create the folder \u201c" + name + "\u201d inside the folder \u201c"
            + choice.parent_folder + ".\u201d";
    };
    EXPECT_EQ(choice.parent_folder, home.path());
    EXPECT_EQ(state.status_text, status_for("Corvida 12"));
    EXPECT_TRUE(driver->continue_enabled());

    for (const char* text : { "Installation Name", "Change Destination" })
        EXPECT_TRUE(find_text(text) && shown_on_screen(find_text(text))) << text;
    gui_widget* parent_text = find_text(home.path());
    ASSERT_NE(parent_text, nullptr);
    EXPECT_TRUE(shown_on_screen(parent_text));
    auto* box = dynamic_cast<gui_edit_text*>(find_text("Corvida 12"));
    ASSERT_NE(box, nullptr);
    // The summary of the parent's volume with the step's messages, shown at the bottom. (The free space is the
    // system's, asked afresh each frame: only the form is compared.)
    EXPECT_TRUE(is_summary(screen->summary(), "Enough room.")) << screen->summary();
    EXPECT_TRUE(find_text(screen->summary()) && shown_on_screen(find_text(screen->summary())));
    screenshot("choice");
    // The step's screen asks the desktop's picker, which without a display answers like a cancel, at once.
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
    click_widget(find_text("Change Destination"));
    EXPECT_EQ(choice.parent_folder, home.path());
    // With a display, the desktop's chooser gets the title for its window, the step's message to show above its
    // folders, and the parent folder to start in.
    {
        desktop_chooser_testing::desktop_chooser_stand_in desktop;
        click_widget(find_text("Change Destination"));
        ASSERT_EQ(desktop.calls().size(), 1u);
        EXPECT_EQ(desktop.calls()[0].title, "Select Destination");
        EXPECT_EQ(desktop.calls()[0].message, "Pick a folder to install Corvida 12 into.");
        EXPECT_EQ(desktop.calls()[0].start, home.path());
        EXPECT_EQ(choice.parent_folder, home.path());
    }

    // Typed through the window: each change reaches the step, whose next poll checks it.
    click_widget(box);
    play_key(m_display.peer(), XK_End);
    type({ XK_BackSpace }, "Corvida 1", choice);
    driver->update_frame();
    EXPECT_EQ(ins_install_folder, home / "Corvida 1/");
    EXPECT_EQ(state.status_text,
        "The folder \u201cCorvida 1\u201d already exists inside the folder \u201c" + home.path()
            + ".\u201d Please change the install name or destination.");
    EXPECT_FALSE(driver->continue_enabled());
    // While the location is refused, the space line below gives the sizes and no word that it would fit there.
    frame();
    EXPECT_TRUE(is_sizes_only(screen->summary())) << screen->summary();
    EXPECT_TRUE(find_text(screen->summary()) && shown_on_screen(find_text(screen->summary())));
    screenshot("choice_refused");
    // The box takes no other printable characters: a '\' typed does not reach the name.
    type({ XK_backslash, XK_x }, "Corvida 1x", choice);
    driver->update_frame();
    EXPECT_EQ(state.status_text, status_for("Corvida 1x"));
    EXPECT_TRUE(driver->continue_enabled());
    frame();
    EXPECT_TRUE(is_summary(screen->summary(), "Enough room.")) << screen->summary();
    type(std::vector<KeySym>(10, XK_BackSpace), "", choice);
    driver->update_frame();
    EXPECT_EQ(state.status_text, "Please pick a name for your Corvida 12 installation.");
    EXPECT_FALSE(driver->continue_enabled());
    EXPECT_EQ(ins_install_folder, home.path());
    // A name set in native form is kept in program form: its '\' is a '/', which the checks refuse.
    EXPECT_TRUE(screen->set_text(ins_ui_pick_install::install_name_id, "a\\b"));
    EXPECT_FALSE(screen->set_text(ins_ui_pick_install::parent_folder_id, "/"));
    EXPECT_FALSE(screen->can_edit(ins_ui_pick_install::parent_folder_id));
    frame();
    driver->update_frame();
    EXPECT_EQ(choice.install_name, "a/b");
    EXPECT_EQ(state.status_text,
        "Please pick a name for your Corvida folder that does not contain slashes or the \u2018:\u2019 character.");
    frame();
    EXPECT_EQ(screen->summary().find("room"), std::string::npos) << screen->summary();

    // The folder button: the picker opens on the parent folder; a chosen folder becomes the parent, a cancel
    // changes nothing.
    struct picker_call {
        std::string title, message, start;
    };
    std::vector<picker_call> calls;
    std::optional<std::string> answer = home / "Drive/";
    home.write("Drive/keep", "");
    screen = show(std::make_unique<ins_ui_pick_install>(wizard->pick->choice(), wizard->pick->texts(),
        UTL_postcard(wizard->pick, 0, 0), std::function<bool()> {},
        [&](const std::string& title, const std::string& message, const std::string& start) {
            calls.push_back({ title, message, start });
            return answer;
        }));
    EXPECT_TRUE(screen->set_text(ins_ui_pick_install::install_name_id, "Corvida 12"));
    frame();
    click_widget(find_text("Change Destination"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].title, "Select Destination");
    EXPECT_EQ(calls[0].message, "Pick a folder to install Corvida 12 into.");
    EXPECT_EQ(calls[0].start, home.path());
    EXPECT_EQ(choice.parent_folder, home / "Drive/");
    EXPECT_TRUE(find_text(home / "Drive/") && shown_on_screen(find_text(home / "Drive/")));
    EXPECT_TRUE(is_summary(screen->summary(), "Enough room.")) << screen->summary();
    driver->update_frame();
    EXPECT_EQ(ins_install_folder, home / "Drive/Corvida 12/");
    EXPECT_EQ(state.status_text, status_for("Corvida 12"));
    EXPECT_TRUE(driver->continue_enabled());
    answer.reset();
    click_widget(find_text("Change Destination"));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(choice.parent_folder, home / "Drive/");

    // A parent folder set by the command shows on the screen at the next frame.
    std::string message;
    ASSERT_TRUE(ins_set_installer_destination(home / "Corvida 1/", message)) << message;
    frame();
    EXPECT_TRUE(find_text(home / "Corvida 1/") != nullptr);

    // The step gone first (its wizard closed under the screen): the screen leaves the choice alone.
    driver.reset();
    wizard.reset();
    frame();
    click_widget(find_text("Change Destination"));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_FALSE(screen->set_text(ins_ui_pick_install::install_name_id, "x"));
}

TEST_F(install_choice_screens_test, the_disk_space_panel_says_whether_the_install_fits)
{
    manifest_scope manifest({ { "Corvida.exe", "program" } }, home.path());
    ins_install_folder = home.path();
    disk_wizard wizard;
    net_check_disk* step = wizard.disk;
    auto* panel = show(std::unique_ptr<ins_ui_show_disk_space>(
        dynamic_cast<ins_ui_show_disk_space*>(step->build_screen_body().release())));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->describe(), "WC:Support btn");

    const std::string enough = "You have enough free disk space to update Corvida 12.";
    const std::string too_little = "You do not have enough free disk space to update Corvida 12.";
    const std::pair<double, const std::string*> cases[] = { { 1e15, &too_little }, { 1, &enough } };
    for (const auto& [install_kb, message] : cases) {
        ins_install_totals.install_kb = install_kb;
        frame();
        const std::string summary = panel->summary();
        EXPECT_TRUE(is_summary(summary, *message)) << summary;
        EXPECT_TRUE(find_text(summary) && shown_on_screen(find_text(summary))) << summary;
    }
    screenshot("disk_space");
}

} // namespace
