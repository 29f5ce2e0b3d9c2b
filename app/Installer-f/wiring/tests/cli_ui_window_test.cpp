// The user-interface test commands in a real window, as a script run meets them: the floating window manager as
// the GUI root over the shell's window on the test's own X server, the command line ticked before each drawn
// frame, screenshots written by the window manager's captures into the test's own folder.

#include "app/Installer-f/wiring/tests/gui_window_fixture.h"
#include "core/CLI/CLI_script.h"
#include "core/GUI/cli/cli_ui_commands.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_popup.h"
#include "core/thread/UTL_continuation.h"
#include "core/ui/wmgr_capture.h"
#include "tools/testing/test_folder.h"

#include <filesystem>

using namespace gui_window_testing;

namespace {

const std::string checks_script_header = "I\n1000 Version\nCLI_SCRIPT\n";

class cli_ui_window_test : public gui_window_test {
protected:
    // The banner fills the program's window size.
    cli_ui_window_test()
    {
        m_window_width = 1280;
        m_window_height = 768;
    }

    void SetUp() override
    {
        gui_window_test::SetUp();
        if (HasFatalFailure())
            return;
        m_previous_manager = gui_shell_instance().window_manager();
        gui_shell_instance().set_window_manager(gui_get_floating_window_mgr());
        gui_shell_instance().show_window_manager(0);
        m_saved_folder = std::filesystem::current_path();
        std::filesystem::current_path(m_folder.path());
        m_scope.emplace("--ui_script");
        m_init.emplace(CLI_init_services { .register_ui_test_commands = &CLI_register_ui_test_commands });
        // What the program's start-up installs.
        m_capture.emplace(cli_capture_services {
            .take_screenshot = &wmgr_cli_take_screenshot,
            .screenshot_in_progress = &screenshot_in_progress,
            .finish_captures = &wmgr_finish_captures,
            .show_label = [](const std::string& label, double seconds) { gui_show_banner(label, seconds); },
        });
        CLI_init();
        m_alerts.emplace(); // the alerts of the checks, not those of the window's start
    }

    void TearDown() override
    {
        m_alerts.reset();
        m_scope.reset();
        m_capture.reset();
        m_init.reset();
        for (auto& screen : m_screens)
            gui_get_floating_window_mgr()->remove_window(screen.get(), 0);
        frame();
        m_screens.clear();
        gui_shell_instance().set_window_manager(m_previous_manager);
        std::filesystem::current_path(m_saved_folder);
        gui_window_test::TearDown();
    }

    // A window filling the main window in blue, or a text at the bottom left.
    void add_screen(const std::string& name, const char* text)
    {
        auto screen = std::make_unique<gui_layout_widget_controller>(name);
        gui_builder builder(screen.get(), gui_skin_table {}, 1.0f);
        builder.begin_packer(name + " packer");
        if (text)
            builder.add_label(text, 0);
        else
            builder.add_solid_background(blue_entry, 1.0f);
        builder.end_container();
        builder.finish();
        screen->root_widget()->set_bounds(
            text ? gui_rect { 0, 0, 100, 40 } : gui_rect { 0, 0, m_window_width, m_window_height });
        // In the banner's layer, so that the banner, brought to the front, shows over them.
        gui_get_floating_window_mgr()->add_window(screen.get(), gui_window_layer_banner, gui_window_kind_none, true);
        m_screens.push_back(std::move(screen));
    }

    // The program's frame: the command line's tick, then the drawn frame, whose captures are written (the pool's
    // work helped along, as the program's main thread does while it waits) before the next one.
    void step()
    {
        CLI_per_frame();
        frame();
        int helped = 0; // bounds a broken run
        drain_until([&] { return !screenshot_in_progress() || ++helped > 20000; });
    }
    bool steps_until(const std::function<bool()>& condition)
    {
        return wait_for([&] {
            step();
            return condition();
        });
    }
    bool script_idle() const { return CLI_script_session() && !CLI_script_session()->busy(); }

    // White pixels (the text colour) outside the text window's corner.
    int text_pixels_outside_the_corner()
    {
        const picture shown = grab();
        int count = 0;
        for (int32_t y = 0; y < m_window_height; ++y)
            for (int32_t x = 0; x < m_window_width; ++x)
                if ((x >= 110 || y >= 50) && same(shown.at(x, y), rgb { 255, 255, 255 }, 60))
                    ++count;
        return count;
    }

    test_folder m_folder;
    recording_pipe m_pipe;
    std::optional<alert_capture> m_alerts;

private:
    std::vector<std::unique_ptr<gui_layout_widget_controller>> m_screens;
    gui_widget_controller* m_previous_manager = nullptr;
    std::filesystem::path m_saved_folder;
    std::optional<cli_scope> m_scope;
    std::optional<UTL_scoped_services<CLI_init_services>> m_init;
    std::optional<UTL_scoped_services<cli_capture_services>> m_capture;
};

} // namespace

TEST_F(cli_ui_window_test, a_script_waits_for_a_text_checks_it_and_a_failure_shoots_the_labelled_screen)
{
    add_screen("Checks", nullptr);
    m_folder.write("first.txt", checks_script_header + "test Window\nwait text Ready\nexpect text Ready\n");
    ASSERT_TRUE(CLI_run_script_file(&m_pipe, m_folder / "first.txt", cli_script_errors::report));
    ASSERT_TRUE(steps_until([&] { return m_pipe.text.find("Executing:     wait text Ready\n") != std::string::npos; }));
    for (int i = 0; i < 5; ++i)
        step();
    EXPECT_FALSE(script_idle()) << "the wait holds the script until the text shows";
    add_screen("Ready screen", "Ready");
    ASSERT_TRUE(steps_until([&] { return script_idle(); })) << m_pipe.text;
    EXPECT_NE(
        m_pipe.text.find("expect text Ready\nTest succeeded: found \"Ready\" in Ready screen->"), std::string::npos)
        << m_pipe.text;
    const int before_label = text_pixels_outside_the_corner();

    m_folder.write("second.txt",
        checks_script_header + "label Checking 30\nexpect text Missing\necho skipped\nend\necho after_the_test\n");
    ASSERT_TRUE(CLI_run_script_file(&m_pipe, m_folder / "second.txt", cli_script_errors::report));
    ASSERT_TRUE(steps_until([&] { return script_idle(); })) << m_pipe.text;
    EXPECT_NE(m_pipe.text.find("expect text Missing\nTest failed: during \"Checking\", expected \"Missing\" visible, "
                               "but found \"Missing\" not in widget hierarchy\nTest failed: In file '"
                  + (m_folder / "second.txt") + "', line 5\n"),
        std::string::npos)
        << m_pipe.text;
    EXPECT_EQ(m_pipe.text.find("skipped"), std::string::npos) << m_pipe.text;
    EXPECT_NE(m_pipe.text.find("Screenshot written: Expected Missing visible.png\n"), std::string::npos) << m_pipe.text;
    EXPECT_NE(m_pipe.text.find("after_the_test\n"), std::string::npos) << m_pipe.text;
    EXPECT_TRUE(m_folder.exists("Expected Missing visible.png"));
    std::string alerts;
    for (const captured_alert& alert : m_alerts->alerts())
        alerts += alert.title + " / " + alert.message + " / " + alert.link_text + "\n";
    ASSERT_EQ(m_alerts->alerts().size(), 1u) << alerts;
    EXPECT_EQ(m_alerts->alerts().front().link_text, "In test: Window");

    // The label's banner is drawn over the screens until its time is up.
    EXPECT_GT(text_pixels_outside_the_corner(), before_label) << "the banner's text";
}
