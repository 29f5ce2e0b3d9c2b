/*
 * Checks how the graphics fatal functions end the process, what they report first, and the
 * process-wide message box count and marks beside them. Calls that abort or exit run in a gtest
 * child process, where a printing reporter or message box writes the received texts to stderr
 * between markers. The parent then matches that output together with the signal or exit status.
 * Reporter and shell are installed inside the child's statement, so the parent keeps neither.
 */
#include "core/debug/alert.h"
#include "core/gfx/gfx_fatal.h"
#include "tools/testing/test_folder.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Prints what the reporter received and whether the graphics window still counted as ready, then returns (the
// fatal function must end the process by itself).
void print_alert(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type, const char*, uint32_t)
{
    // Goes to stderr because a death test matches its pattern against the child's stderr. The
    // ready value is read at the moment of the report, so "ready 0" shows the flag was cleared
    // before the reporter ran.
    std::fprintf(stderr, "[alert]%s|%s|%s|%s|type %u|ready %d[/alert]\n", title.c_str(), message.c_str(),
        detail.c_str(), link_text.c_str(), type, gfx_window_not_ready() ? 0 : 1);
}

void print_message_box(const char* text) { std::fprintf(stderr, "[box]%s[/box]\n", text); }

struct fatal_suite : ::testing::Test {
    // The threadsafe style starts the test program afresh for a child instead of continuing from a
    // fork of the current process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}

TEST_F(fatal_suite, each_fatal_function_clears_the_ready_flag_reports_type_5_and_aborts)
{
    struct fatal_case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*call)();
        const char* report;
    };
    const fatal_case cases[] = {
        { "abort", [] { gfx_abort("dir/queue.cpp", 12, "queue %d broke", 3); },
            "\\[alert\\]gfx_abort called\\|queue 3 broke\\|\\|Please report this to Orrinth.\\|type 5\\|ready 0" },
        { "assertion with a message",
            [] { gfx_assert_msg_failed("next == committed + 1", "dir/queue.cpp", 40, "Out of order %s", "retire"); },
            "\\[alert\\]Out of order retire\\|next == committed \\+ 1\\|\\|Please report this to Orrinth.\\|type "
            "5\\|ready 0" },
        { "assertion", [] { gfx_assert_failed("m_in_render_pass", "dir/cb.cpp", 7); },
            "\\[alert\\]gfx_assert failed\\|m_in_render_pass\\|\\|Please report this to Orrinth.\\|type 5\\|ready 0" },
        { "assertion macro", [] { GFX_ASSERT(1 + 1 == 3); }, "\\[alert\\]gfx_assert failed\\|1 \\+ 1 == 3\\|" },
    };
    for (const fatal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is set just before the call; without that, "ready 0" would also appear if the
        // fatal function never touched it.
        EXPECT_EXIT(
            {
                set_alert_reporter(&print_alert);
                gfx_window_ready_set();
                c.call();
            },
            testing::KilledBySignal(SIGABRT), c.report);
    }
}

TEST_F(fatal_suite, a_message_longer_than_the_buffer_is_cut_not_rejected)
{
    // The 5000 characters must arrive as exactly 2047: the pattern has a bar directly before and
    // after the run of x.
    EXPECT_EXIT(
        {
            set_alert_reporter(&print_alert);
            const std::string long_text(5000, 'x');
            gfx_abort("f.cpp", 1, "%s", long_text.c_str());
        },
        testing::KilledBySignal(SIGABRT), "\\[alert\\]gfx_abort called\\|x{2047}\\|\\|");
}

TEST_F(fatal_suite, the_fatal_alert_with_exit_shows_the_non_empty_texts_and_ends_with_a_failure_status)
{
    struct exit_case {
        const char* title;
        const char* message;
        const char* detail;
        const char* link;
        const char* joined;
    };
    // An empty text adds no blank line: "", "M", "", "L" joins to "M\nL", with one line break and
    // none at the start.
    const exit_case cases[] = {
        { "T", "M", "D", "L", "T\nM\nD\nL" },
        { "T", "M", "", "", "T\nM" },
        { "", "M", "", "L", "M\nL" },
        { "", "", "", "", "" },
    };
    for (const exit_case& c : cases) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(gfx_join_alert_texts(c.title, c.message, c.detail, c.link), c.joined);
    }
    // The shell is installed in this child only, so the second exit below starts without one.
    EXPECT_EXIT(
        {
            UTL_services<gfx_shell_services>::install({ .show_message_box = &print_message_box });
            gfx_fatal_alert_exit("Title", "Message", "", "");
        },
        testing::ExitedWithCode(gfx_fatal_exit_status), "\\[box\\]Title\nMessage\\[/box\\]");
    // Without the shell the console box stands in for the message box.
    EXPECT_EXIT(gfx_fatal_alert_exit("Title", "", "Detail", "https://example.invalid"),
        testing::ExitedWithCode(gfx_fatal_exit_status), "\\| Title\nDetail\nhttps://example.invalid");
    // The exit checks compare against the constant itself and would also pass if it were 0, which
    // a caller reads as success.
    EXPECT_NE(gfx_fatal_exit_status, 0);
}

TEST_F(fatal_suite, message_boxes_count_while_open_and_the_frames_started_mark_sticks)
{
    EXPECT_TRUE(gfx_message_box_none_open());
    // Two begins and one end leave one box open, so a simple open/closed flag would fail here.
    gfx_message_box_begin();
    gfx_message_box_begin();
    gfx_message_box_end();
    EXPECT_FALSE(gfx_message_box_none_open());
    gfx_message_box_end();
    EXPECT_TRUE(gfx_message_box_none_open());

    gfx_window_ready_set();
    EXPECT_FALSE(gfx_window_not_ready());
    gfx_window_ready_clear();
    EXPECT_TRUE(gfx_window_not_ready());

    gfx_mark_frames_started();
    gfx_mark_frames_started();
    EXPECT_TRUE(gfx_frames_started());
}
