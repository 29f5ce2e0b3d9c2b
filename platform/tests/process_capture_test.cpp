#include "platform/process_capture.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
platform_captured_run shell(const std::string& script, const platform_capture_limits& limits = {})
{
    return platform_run_and_capture({ "/bin/sh", "-c", script }, limits);
}
}

TEST(process_capture, both_streams_merge_in_order_and_the_exit_code_is_collected)
{
    const platform_captured_run run
        = shell("printf 'out one\\n'; printf 'err one\\n' >&2; printf 'out two\\n'; exit 3");
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.output, "out one\nerr one\nout two\n");

    const platform_captured_run quiet = shell("exit 0");
    EXPECT_TRUE(quiet.exited);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.output, "");
}

TEST(process_capture, arguments_reach_the_program_untouched_by_any_shell)
{
    // Each element is one argument: quotes, semicolons, "$(...)" and blanks mean nothing here.
    const std::vector<std::string> args = { "/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh",
        "a;rm -rf /", "$(echo hi)", "two words", "-c", "" };
    const platform_captured_run run = platform_run_and_capture(args);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.output, "[a;rm -rf /][$(echo hi)][two words][-c][]");
}

TEST(process_capture, programs_are_found_on_the_path)
{
    const platform_captured_run run = platform_run_and_capture({ "printf", "%s", "found" });
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.output, "found");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(process_capture, a_program_that_cannot_start_is_an_error_not_a_run)
{
    for (const std::vector<std::string>& args :
        std::vector<std::vector<std::string>> { { "corvida-no-such-program-here" }, { "/nonexistent/folder/tool", "x" },
            { "/etc/hostname" }, { "" }, {} }) {
        SCOPED_TRACE(args.empty() ? "(empty)" : args[0]);
        const platform_captured_run run = platform_run_and_capture(args);
        EXPECT_FALSE(run.started());
        EXPECT_TRUE(run.start_error.failed());
        EXPECT_FALSE(run.ended);
        EXPECT_EQ(run.output, "");
    }
    // The failed attempts left nothing behind to collect: the next program's end is its own.
    const platform_captured_run after = shell("exit 7");
    EXPECT_EQ(after.exit_code, 7);
}

TEST(process_capture, a_killed_program_reports_its_signal)
{
    const platform_captured_run run = shell("printf 'before\\n'; kill -TERM $$");
    EXPECT_TRUE(run.ended);
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.output, "before\n");
}

TEST(process_capture, limits_on_time_and_output)
{
    platform_capture_limits short_time;
    short_time.time_limit_ms = 200;
    const platform_captured_run slow = shell("printf 'started\\n'; exec sleep 30", short_time);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_TRUE(slow.ended);
    EXPECT_EQ(slow.signal, SIGKILL);
    EXPECT_EQ(slow.output, "started\n");

    platform_capture_limits small;
    small.max_output_bytes = 10;
    const platform_captured_run chatty
        = shell("i=0; while [ $i -lt 500 ]; do printf 'line %d\\n' $i; i=$((i+1)); done", small);
    EXPECT_TRUE(chatty.output_cut);
    EXPECT_EQ(chatty.output, "line 0\nlin");
    EXPECT_EQ(chatty.exit_code, 0) << "the rest is drained, so the program is not stopped by a full pipe";
}
