/*
 * Tests alert records, failed assertions, the alerts printed when no reporter is set, and the
 * window and message-box state. A case that survives its alert uses a reporter that stores the
 * arguments in s_last. The aborting cases run in a child process, where the parent can match only
 * the error stream, so their reporter prints instead.
 */
#include "core/debug/alert.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// A reporter that records and returns, as a reporter that only shows a dialog would.
struct recorded_alert {
    std::string title, message, detail, link;
    uint32_t type = 0;
    std::string file;
    uint32_t line = 0;
};
recorded_alert s_last;
void recording_reporter(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link, uint32_t type, const char* file, uint32_t line)
{
    // The values follow the member order of recorded_alert. The file becomes a std::string, so it
    // must not be null.
    s_last = { title, message, detail, link, type, file, line };
}

// Prints what it got on the error stream, so that a death test can look at it after the abort.
void printing_reporter(const std::string& title, const std::string& message, const std::string&,
    const std::string& link, uint32_t type, const char*, uint32_t)
{
    std::fprintf(
        stderr, "type=%u title_length=%zu message=%s link=%s\n", type, title.size(), message.c_str(), link.c_str());
}

struct alert_fixture : ::testing::Test {
    // This style starts the test program anew for the child, which runs the test body again up to
    // the death statement, the set_alert_reporter() call included.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { set_alert_reporter(nullptr); }
};

}

TEST_F(alert_fixture, records_move_their_texts_in_and_copy_every_field)
{
    std::string t = "title", m = "message", d = "detail", l = "https://example.invalid/";
    exce_class record(std::move(t), std::move(m), std::move(d), std::move(l), "src/a.cpp", 12, 3);
    // The language promises only a valid state for a moved-from string; this check relies on the
    // library leaving it empty.
    EXPECT_TRUE(t.empty() && m.empty() && d.empty() && l.empty());
    const exce_class copy(record);
    EXPECT_EQ(copy.title, "title");
    EXPECT_EQ(copy.message, "message");
    EXPECT_EQ(copy.detail, "detail");
    EXPECT_EQ(copy.link_text, "https://example.invalid/");
    EXPECT_STREQ(copy.source_file, "src/a.cpp");
    EXPECT_EQ(copy.line, 12);
    EXPECT_EQ(copy.type, 3);

    set_alert_reporter(&recording_reporter);
    copy.show();
    EXPECT_EQ(s_last.title, "title");
    EXPECT_EQ(s_last.link, "https://example.invalid/");
    EXPECT_EQ(s_last.type, 3u);
    EXPECT_EQ(s_last.file, "src/a.cpp");
    EXPECT_EQ(s_last.line, 12u);
}

TEST_F(alert_fixture, a_failed_assertion_reports_type_5_and_aborts_even_when_the_reporter_returns)
{
    set_alert_reporter(&printing_reporter);
    // The reporter returns, so the abort has to come from the code that called it. The expected
    // text is a regular expression, hence the escaped plus and full stop.
    EXPECT_DEATH(
        UTL_ASSERT(1 + 1 == 3), "type=5 title_length=16 message=1 \\+ 1 == 3 link=Please report this to Orrinth\\.");
}

TEST_F(alert_fixture, a_fatal_text_is_cut_to_2047_characters)
{
    set_alert_reporter(&printing_reporter);
    const std::string long_text(3000, 'f');
    EXPECT_DEATH(
        fatal_printf("false", __FILE__, __LINE__, "%s", long_text.c_str()), "type=5 title_length=2047 message=false ");
}

TEST_F(alert_fixture, without_the_shell_a_fatal_alert_prints_a_box_and_aborts)
{
    EXPECT_DEATH(VEZARI_alert("Broken", "why", "", "", alert_fatal, "dir/file.cpp", 9), "\\| Broken\n\\| why\n");
}

TEST_F(alert_fixture, without_the_shell_type_4_exits_with_a_failure_status)
{
    static_assert(alert_error_exit_status != 0);
    // Checks for a normal exit with this status; an abort would end the child by a signal and not
    // match.
    EXPECT_EXIT(VEZARI_alert("Stop", "", "", "", alert_error_exit, "f.cpp", 1),
        ::testing::ExitedWithCode(alert_error_exit_status), "\\| Stop");
}

TEST_F(alert_fixture, graphics_ready_flag_and_message_box_counter)
{
    EXPECT_TRUE(UTL_window_not_ready());
    UTL_window_ready_set();
    EXPECT_FALSE(UTL_window_not_ready());
    UTL_window_ready_clear();
    EXPECT_TRUE(UTL_window_not_ready());

    UTL_message_box_begin();
    UTL_message_box_begin();
    UTL_message_box_end();
    // Two begins and one end leave a count of 1, which a plain open/closed flag would report as
    // closed.
    EXPECT_FALSE(UTL_message_box_none_open());
    UTL_message_box_end();
    EXPECT_TRUE(UTL_message_box_none_open());
}
