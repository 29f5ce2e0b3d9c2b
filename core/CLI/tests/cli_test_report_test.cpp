// The test report and the waits that need no widget tree: the failure lines, the alert, the screenshot and the
// skip to the next test of a script run, the waits' time-outs on the frame timer, labels and plain waits.
#include "core/CLI/CLI_script.h"
#include "core/CLI/cli_await.h"
#include "core/CLI/cli_test_report.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/debug/alert.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <gtest/gtest.h>
#include <utility>

namespace {

// "fail <string>": a check that fails with an expected text the screenshot's name has to clean up.
struct fail_command {
    // Given "fail x", the words are "fail" and "x", so the report expects "a/b:x" visible and
    // finds "x" hidden. The slash and the colon are there because a screenshot name has to lose
    // them. The 0 seconds keep the "after" part out of the failure line.
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>& words) const
    {
        cli_report_callable_expectation(
            pipe, words, cli_quote("a/b:" + words[1]) + " visible", cli_quote(words[1]) + " hidden", false, 0);
    }
};

// "await <string> [<float>]": waits for the flag, or for more than g_true_after seconds since g_since, with a
// time-out when the float is given.
bool g_flag = false;
// Read only while g_true_after is zero or more, so a test has to set it before it turns the timed
// condition on.
double g_since = 0;
double g_true_after = -1;
// Reads the same timer that cli_frame moves, so a test can make the condition come true in one
// chosen frame. The comparison is strict: with g_true_after at 2.0, a frame exactly 2.0 seconds
// after g_since does not hold yet.
bool flag_holds() { return g_flag || (g_true_after >= 0 && get_ktim().real_time() - g_since > g_true_after); }
class await_flag final : public cli_await_predicate {
public:
    // The time-out is looked for at index 2, which "await X" does not have, and that form then
    // waits without a limit. The word "quiet" selects an empty found text, which makes a time-out
    // end the wait without a report.
    await_flag(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : cli_await_predicate(pipe, words, flag_holds, cli_timeout_word(pipe, words, 2),
            "Screen " + cli_quote(words[1]) + " visible", words[1] == "quiet" ? "" : "it was missing")
    {
    }
};
CLI_simple_factory<await_flag> g_await_factory;

// Screenshots finished by the test; counts the captures it was asked to complete.
struct report_screen {
    std::vector<std::string> names;
    // The completion callbacks, held back until finish(). While one is in here,
    // screenshot_in_progress answers true, so a test decides how long a picture takes.
    std::vector<std::function<void(const std::string&, bool, const std::string&)>> waiting;
    int finished_captures = 0;
    std::vector<std::pair<std::string, double>> labels;

    // The callbacks capture this, so the report_screen has to outlive the services. The tests
    // declare it ahead of their UTL_scoped_services, which is therefore destroyed first.
    cli_capture_services services()
    {
        return {
            .take_screenshot
            = [this](const std::string& name, std::function<void(const std::string&, bool, const std::string&)> done,
                  std::string&) -> std::vector<std::string> {
                names.push_back(name);
                waiting.push_back(std::move(done));
                // The file name is returned at once, although the picture counts as unfinished
                // until its callback has run.
                return { name + ".png" };
            },
            .screenshot_in_progress = [this] { return !waiting.empty(); },
            .finish_captures = [this] { ++finished_captures; },
            .show_label = [this](const std::string& label, double seconds) { labels.emplace_back(label, seconds); },
        };
    }
    void finish()
    {
        // The list is emptied before the first callback runs. A callback that asks for another
        // screenshot then adds to a fresh list and not to the one being walked, and
        // screenshot_in_progress is already false inside the callbacks.
        for (auto& done : std::exchange(waiting, {}))
            done("shot.png", true, {});
    }
};

// Sets up an interpreter with the two extra commands for each test. The default options name no
// script, which is why failures here raise no alert; the derived fixtures change only the options.
struct report_fixture : ::testing::Test {
    explicit report_fixture(const char* options = "--testing")
        : scope(options)
    {
        CLI_init();
        CLI_register_command("fail <string>", new CLI_callable_command_factory<fail_command>(fail_command()), "");
        // Both forms share one factory, so the await_flag constructor sees three words or two and
        // has to tell them apart itself.
        CLI_register_command("await <string> <float>", &g_await_factory, "");
        CLI_register_command("await <string>", &g_await_factory, "");
        // These globals outlive the fixture, so a value left by an earlier test would leak into
        // this one.
        g_flag = false;
        g_true_after = -1;
    }
    ~report_fixture() override
    {
        // The names and the label are globals too. They are cleared here because a later failure
        // line or alert would otherwise name the label or test of the previous case.
        cli_test_name.clear();
        cli_subtest_name.clear();
        cli_current_label.clear();
    }
    // A failed ASSERT returns only from this helper: the calling test goes on, and its later
    // expectations run as well.
    void run_out() { ASSERT_TRUE(cli_run_scripts_out()); }

    // Declared first, so the options are parsed before CLI_init runs in the constructor body, and
    // CLI_shutdown runs after the other members are gone.
    cli_scope scope;
    test_folder folder;
    recording_pipe pipe;
    alert_capture alerts;
};

// With a script named in the options, a failed check alerts, takes a screenshot and skips. The
// option alone starts nothing in these tests: each writes suite.txt and runs it through
// CLI_run_script_file.
struct script_run_fixture : report_fixture {
    script_run_fixture()
        : report_fixture("--ui_script=suite.txt")
    {
    }
};

// Also a run driven by a script, so a failure still alerts, but --dont_skip_tests takes away both
// the skip and the screenshot.
struct script_run_without_skips_fixture : report_fixture {
    script_run_without_skips_fixture()
        : report_fixture("--script=suite.txt --dont_skip_tests")
    {
    }
};

// A test whose check on line 7 fails, the rest of it, and the next test.
const std::string suite = cli_script_header
    + "test T\n"
      "subtest S\n"
      "label L\n"
      "fail x\n"
      "echo rest_of_the_subtest\n"
      "end\n"
      "echo rest_of_the_test\n"
      "end\n"
      "test U\n"
      "echo next_test\n";

} // namespace

TEST_F(report_fixture, failure_lines_name_the_label_the_seconds_and_the_script_place)
{
    struct row {
        const char* label;
        double seconds;
        int line;
        const char* output;
    };
    const row rows[] = {
        { "", 0, 0, "Test failed: expected E, but found F\n" },
        { "", 2, 0, "Test failed: expected E, but found F after 2.0 seconds\n" },
        { "Login", 0, 0, "Test failed: during \"Login\", expected E, but found F\n" },
        { "Login", 1.25, 0, "Test failed: during \"Login\", expected E, but found F after 1.2 seconds.\n" },
        { "", 0, 12, "Test failed: expected E, but found F\nTest failed: In file 'flow.txt', line 12\n" },
    };
    for (const row& each : rows) {
        cli_current_label = each.label;
        pipe.text.clear();
        // The pipe's counter keeps running over the rows, so each row compares with the count
        // before its own report: one flush per report.
        const int flushes = pipe.flushes;
        cli_report_expectation(&pipe, "E", "F", false, each.seconds, "flow.txt", each.line);
        EXPECT_EQ(pipe.text, each.output);
        EXPECT_EQ(pipe.flushes, flushes + 1);
    }
    pipe.text.clear();
    // The 3 seconds and the place "flow.txt", 12 are passed on purpose: a passing check must leave
    // them out.
    cli_report_expectation(&pipe, "E", "F", true, 3, "flow.txt", 12);
    EXPECT_EQ(pipe.text, "Test succeeded: found F\n") << "a pass tells only what was found";
    EXPECT_TRUE(alerts.alerts().empty()) << "a run that no script drives raises no alert";

    EXPECT_EQ(cli_expectation_screenshot_name("\"a/b\\c<d>e:f|g?h*i~j\" visible"), "Expected abcdefghij visible");
}

TEST_F(script_run_fixture, a_failed_check_alerts_takes_a_screenshot_and_skips_to_the_next_test_line)
{
    report_screen screen;
    UTL_scoped_services<cli_capture_services> capture(screen.services());
    folder.write("suite.txt", suite);
    ASSERT_TRUE(CLI_run_script_file(&pipe, folder / "suite.txt", cli_script_errors::report));
    // Runs frames only until the screenshot has been asked for. Its callback is still held back at
    // that point, so the state in the middle of the skip can be checked.
    ASSERT_TRUE(wait_for([&] {
        cli_frame();
        return !screen.names.empty();
    }));
    // The expected text "a/b:x" visible loses its quotes, slash and colon, which leaves abx
    // visible.
    EXPECT_EQ(screen.names, std::vector<std::string> { "Expected abx visible" });
    EXPECT_EQ(screen.finished_captures, 1) << "pending captures complete before the screenshot";
    // Hands "shot.png" to the held callback. That path, and not the name returned by
    // take_screenshot, is what the "Screenshot written" line below shows.
    screen.finish();
    run_out();

    EXPECT_NE(pipe.text.find("fail x\nTest failed: during \"L\", expected \"a/b:x\" visible, but found \"x\" hidden\n"
                             "Test failed: In file '"
                  + (folder / "suite.txt") + "', line 7\n"),
        std::string::npos)
        << pipe.text;
    EXPECT_EQ(pipe.text.find("rest_of_the_subtest"), std::string::npos) << pipe.text;
    EXPECT_NE(pipe.text.find("Executing:     screenshot Expected abx visible\nScreenshot written: shot.png\n"
                             "Executing:     end\nExecuting:     echo rest_of_the_test\n"),
        std::string::npos)
        << "the screenshot runs before the line the skip stops at: " << pipe.text;
    EXPECT_NE(pipe.text.find("next_test\n"), std::string::npos) << pipe.text;

    ASSERT_EQ(alerts.alerts().size(), 1u);
    const captured_alert& alert = alerts.alerts().front();
    // The alert splits the failure line: the label goes into the title, and the expected and the
    // found text each begin a sentence of their own with a capital. The link text joins test and
    // subtest with " > ".
    EXPECT_EQ(alert.title, "Test failed during \"L\"!");
    EXPECT_EQ(alert.message, "Expected \"a/b:x\" visible");
    EXPECT_EQ(alert.detail, "But found \"x\" hidden");
    EXPECT_EQ(alert.link_text, "In test: T > S");
    EXPECT_EQ(alert.type, alert_notice);
}

TEST_F(script_run_fixture, a_failure_before_any_script_alerts_and_skips_nothing)
{
    report_screen screen;
    UTL_scoped_services<cli_capture_services> capture(screen.services());
    // Set directly, since no script line opens a test here. Without a subtest the link text is
    // just "In test: T".
    cli_test_name = "T";
    CLI_session session(&pipe);
    ASSERT_TRUE(session.queue_line("fail y", "", 0));
    ASSERT_TRUE(session.queue_line("echo goes_on", "", 0));
    cli_frame();
    EXPECT_EQ(pipe.text,
        "Executing:     fail y\nfail y\nTest failed: expected \"a/b:y\" visible, but found \"y\" hidden\n"
        "Executing:     echo goes_on\ngoes_on\n");
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts().front().title, "Test failed!");
    EXPECT_EQ(alerts.alerts().front().link_text, "In test: T");
    EXPECT_TRUE(screen.names.empty());
}

TEST_F(script_run_without_skips_fixture, with_dont_skip_tests_the_script_goes_on_with_its_next_line)
{
    report_screen screen;
    UTL_scoped_services<cli_capture_services> capture(screen.services());
    folder.write("suite.txt", suite);
    ASSERT_TRUE(CLI_run_script_file(&pipe, folder / "suite.txt", cli_script_errors::report));
    run_out();
    // The line after the failed one follows directly, with no screenshot command in between.
    EXPECT_NE(pipe.text.find("line 7\nExecuting:     echo rest_of_the_subtest\n"), std::string::npos) << pipe.text;
    EXPECT_TRUE(screen.names.empty());
    EXPECT_EQ(alerts.alerts().size(), 1u);
}

TEST_F(report_fixture, a_wait_times_out_on_the_frame_timer_and_a_late_condition_still_fails)
{
    CLI_session session(&pipe);
    // Holds at once: ends in its first frame without a word.
    g_flag = true;
    ASSERT_TRUE(session.queue_line("await X 2", "", 0));
    cli_frame();
    EXPECT_EQ(pipe.text, "Executing:     await X 2\n");
    EXPECT_FALSE(session.busy());

    // Never holds: fails in the first frame past the time-out, with the time-out as the seconds.
    g_flag = false;
    pipe.text.clear();
    cli_current_label.clear();
    ASSERT_TRUE(session.queue_line("await X 2", "flow.txt", 4));
    // This frame starts the wait, so the time read after it is the moment from which the time-out
    // counts.
    cli_frame();
    const double start = get_ktim().real_time();
    // The condition comes true in the frame in which the time-out passes: too late.
    g_since = start;
    // The condition needs more than 2.0 seconds since start, so it first holds in the very frame
    // that is past the time-out. The failure expected below shows that the time-out wins.
    g_true_after = 2.0;
    double last_busy = start;
    // The 10 seconds of timer time bound the loop, so a wait that does not end fails the test and
    // does not hang it.
    while (session.busy() && get_ktim().real_time() - start < 10) {
        last_busy = get_ktim().real_time();
        cli_frame();
    }
    EXPECT_FALSE(session.busy());
    // last_busy is the time of the last frame that left the session busy. At no more than 2.0
    // seconds, it shows that the first frame past the time-out ended the wait.
    EXPECT_LE(last_busy - start, 2.0);
    g_true_after = -1;
    EXPECT_EQ(pipe.text,
        "Executing:     await X 2\nawait X 2\n"
        "Test failed: expected Screen \"X\" visible, but found it was missing after 2.0 seconds\n"
        "Test failed: In file 'flow.txt', line 4\n");

    // Without a found text the time-out ends the wait silently; without a time-out it waits on.
    g_flag = false;
    pipe.text.clear();
    ASSERT_TRUE(session.queue_line("await quiet 0.1", "", 0));
    ASSERT_TRUE(wait_for([&] {
        cli_frame();
        return !session.busy();
    }));
    EXPECT_EQ(pipe.text, "Executing:     await quiet 0.1\n");
    ASSERT_TRUE(session.queue_line("await X", "", 0));
    // A hundred frames of 0.05 seconds are 5 seconds of timer time, well past the time-outs used
    // above.
    for (int i = 0; i < 100; ++i)
        cli_frame();
    EXPECT_TRUE(session.busy());
    g_flag = true;
    cli_frame();
    EXPECT_FALSE(session.busy());
    pipe.text.clear();
    EXPECT_EQ(cli_timeout_word(&pipe, { "wait", "ui", "X", "1.5" }, 3), 1.5);
    EXPECT_EQ(cli_timeout_word(&pipe, { "wait", "ui", "X", "1e3" }, 3), 1000.0);
    EXPECT_EQ(cli_timeout_word(&pipe, { "wait", "ui", "X", "0" }, 3), 0.0);
    EXPECT_EQ(cli_timeout_word(&pipe, { "wait", "ui", "X" }, 3), cli_await_predicate::no_timeout);
    EXPECT_EQ(pipe.text, "");
    // "nan" and "inf" are refused although they are floating-point spellings, "1e999" is too large
    // for a double, and "1,5" is not a number as a whole. A refusal gives nullopt and an error
    // line, unlike a missing word, which gives no_timeout and prints nothing.
    for (const char* refused : { "nan", "-nan", "inf", "1e999", "x", "1,5", "-1", "-0.5" }) {
        pipe.text.clear();
        EXPECT_EQ(cli_timeout_word(&pipe, { "wait", "ui", "X", refused }, 3), std::nullopt) << refused;
        EXPECT_EQ(pipe.text, std::string("ERROR: '") + refused + "' is not a number of seconds.\n");
    }
}

TEST_F(report_fixture, a_plain_wait_ends_in_the_first_frame_its_seconds_have_passed)
{
    CLI_session session(&pipe);
    ASSERT_TRUE(session.queue_line("wait 0", "", 0));
    cli_frame();
    EXPECT_FALSE(session.busy());

    ASSERT_TRUE(session.queue_line("wait 1.5", "", 0));
    cli_frame();
    const double start = get_ktim().real_time();
    double last_busy = start;
    while (session.busy() && get_ktim().real_time() - start < 10) {
        last_busy = get_ktim().real_time();
        cli_frame();
    }
    EXPECT_FALSE(session.busy());
    // Strict here: a plain wait is over once 1.5 seconds are reached, whereas the time-out above
    // may still be busy at exactly its 2.0.
    EXPECT_LT(last_busy - start, 1.5);
    EXPECT_GE(get_ktim().real_time() - start, 1.5);
}

TEST_F(report_fixture, a_label_is_printed_on_standard_output_shown_and_named_by_later_failures)
{
    CLI_session session(&pipe);
    // Capturing has to start before the frame that runs the label and ends with GetCapturedStdout
    // below. No capture services are installed yet, so the label is printed without a window to
    // show it.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(session.queue_line("label Login", "", 0));
    cli_frame();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("LABEL: Login\n") != std::string::npos, true);
    EXPECT_EQ(pipe.text.find("LABEL"), std::string::npos) << "not on the pipe";

    report_screen screen;
    UTL_scoped_services<cli_capture_services> capture(screen.services());
    ASSERT_TRUE(session.queue_line("label Login 3", "", 0));
    ASSERT_TRUE(session.queue_line("label Other", "", 0));
    ASSERT_TRUE(session.queue_line("fail z", "", 0));
    cli_frame();
    // A label without a number passes 0 seconds. The three lines run in one frame, and the failure
    // names "Other", the label set last.
    EXPECT_EQ(screen.labels, (std::vector<std::pair<std::string, double>> { { "Login", 3.0 }, { "Other", 0.0 } }));
    EXPECT_NE(pipe.text.find("Test failed: during \"Other\", expected"), std::string::npos) << pipe.text;
}

TEST_F(report_fixture, a_run_that_no_script_drives_reports_a_scripts_failure_and_goes_on)
{
    report_screen screen;
    UTL_scoped_services<cli_capture_services> capture(screen.services());
    folder.write("suite.txt", suite);
    ASSERT_TRUE(CLI_run_script_file(&pipe, folder / "suite.txt", cli_script_errors::report));
    run_out();
    // The same suite as in the script-driven tests, but under --testing: the failure and its place
    // are printed, and the next line of the subtest runs.
    EXPECT_NE(pipe.text.find("line 7\nExecuting:     echo rest_of_the_subtest\n"), std::string::npos) << pipe.text;
    EXPECT_TRUE(screen.names.empty());
    EXPECT_TRUE(alerts.alerts().empty());
}

// Without a reporter that catches it, the alert about a line whose arguments were refused ends the process with
// the failure status, as the one about a line that cannot be parsed does: a test run reads the run as failed.
TEST(cli_refused_arguments_DeathTest, a_refused_wait_ends_a_script_run_with_a_failure_status)
{
    test_folder folder;
    folder.write("suite.txt", cli_script_header + "wait nan\necho after\n");
    // The statement runs in a child process, which is why it sets up its own scope and
    // interpreter. Reaching std::exit(0) would mean that the run survived the refused line, and
    // the status 0 would then fail the expectation. The message is looked for on the child's
    // standard error.
    EXPECT_EXIT(
        {
            cli_scope scope("--ui_script=suite.txt");
            CLI_init();
            recording_pipe pipe;
            (void)CLI_run_script_file(&pipe, folder / "suite.txt", cli_script_errors::fatal);
            (void)cli_run_scripts_out();
            std::exit(0);
        },
        ::testing::ExitedWithCode(alert_error_exit_status), "Couldn't run the line:");
}
