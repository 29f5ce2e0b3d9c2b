// The screenshot command against the window manager's real captures: a window on a headless surface of the shared
// lavapipe device, its frames drawn the way the program draws them after the command line's tick, and the files
// in the test's own working folder.
#include "core/CLI/CLI_script.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/thread/runtime_state.h"
#include "core/ui/tests/wmgr_capture_fixture.h"
#include "tools/testing/wait_for.h"

#include <optional>

namespace {

const frame_colour red { 1.0f, 0.0f, 0.0f, 1.0f };

class cli_screenshot_test : public wmgr_capture_fixture {
protected:
    void SetUp() override
    {
        wmgr_capture_fixture::SetUp();
        if (HasFatalFailure())
            return;
        m_scope.emplace();
        CLI_init();
        // What the program's start-up installs.
        m_services.emplace(cli_capture_services {
            .capture_active = &wmgr_capture_active,
            .take_screenshot = &wmgr_cli_take_screenshot,
            .screenshot_in_progress = &screenshot_in_progress,
        });
    }

    void TearDown() override
    {
        m_services.reset();
        m_scope.reset();
        wmgr_capture_fixture::TearDown();
    }

    // Frames as the program runs them, until the condition holds after the command line's tick: the command line,
    // then the window's frame, whose captures are written before the next one.
    bool frames_until(const std::function<bool()>& condition)
    {
        for (int frame = 0; frame < 100; ++frame) {
            CLI_per_frame();
            if (condition())
                return true;
            draw_frame(m_window, red);
            settle([] { return !screenshot_in_progress(); });
        }
        return false;
    }

    recording_pipe m_pipe;

private:
    std::optional<cli_scope> m_scope;
    std::optional<UTL_scoped_services<cli_capture_services>> m_services;
};

} // namespace

TEST_F(cli_screenshot_test, a_screenshot_then_quit_leaves_the_file_written_in_every_missing_folder)
{
    // The quit ends with the case.
    const app_scoped_runtime_flags runtime_flags;
    test_reaper reaper(120);
    CLI_session session(&m_pipe);
    ASSERT_TRUE(session.queue_line("screenshot run1/step2/shot", "", 0));
    ASSERT_TRUE(session.queue_line("quit", "", 0));
    ASSERT_TRUE(frames_until([] { return app_quit_requested(); }));
    EXPECT_TRUE(m_folder.exists("run1/step2/shot.png")) << "written before the quit: " << m_pipe.text;
    EXPECT_NE(m_pipe.text.find("Screenshot written: run1/step2/shot.png\n"), std::string::npos) << m_pipe.text;
}

TEST_F(cli_screenshot_test, a_screenshot_that_cannot_be_written_is_reported_by_the_command)
{
    test_reaper reaper(120);
    CLI_session session(&m_pipe);
    const std::string name(300, 'n');
    ASSERT_TRUE(session.queue_line("screenshot " + name, "", 0));
    ASSERT_TRUE(frames_until([&] { return !session.busy(); }));
    EXPECT_NE(m_pipe.text.find("ERROR: Screenshot " + name + ".png was not written: "), std::string::npos)
        << m_pipe.text;
    EXPECT_EQ(m_pipe.text.find("Writing screenshot"), std::string::npos);
    EXPECT_EQ(m_pipe.text.find("Screenshot written"), std::string::npos);
    EXPECT_EQ(m_folder.tree(), std::vector<std::string> {});
}
