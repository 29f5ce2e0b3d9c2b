// Scripts and the built-in and test-setup commands, from real files in a temporary folder.
#include "core/CLI/CLI_script.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/debug/alert.h"
#include "core/thread/runtime_state.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utility>

namespace {

// Prints where the running command came from.
struct where_command {
    // Both globals are read while the command runs, not when its line is queued, so the printed
    // place shows what travelled with each line of the script.
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>&) const
    {
        pipe->printf("at %s:%d\n", cli_current_script_file.c_str(), cli_current_script_line);
    }
};

// The scope member is built before the constructor's body runs, so CLI_init and the registration
// already happen inside it. Members go in reverse order, which leaves the scope alive until the
// pipe and the folder are gone.
struct script_fixture : ::testing::Test {
    script_fixture()
    {
        CLI_init();
        // The registered text is the bare word, with no placeholder, so "where twice over" fits no
        // command. The bad script below relies on that.
        CLI_register_command("where", new CLI_callable_command_factory<where_command>(where_command()), "");
    }
    // Frames until the script session has nothing left (or the bound of a broken run).
    void run_out() { ASSERT_TRUE(cli_run_scripts_out()); }

    cli_scope scope;
    test_folder folder;
    recording_pipe pipe;
};

// Runs one line in a session of its own for a single frame and returns what it printed, the
// "Executing:" line included. The session ends on return, so this suits commands that finish
// within one frame.
std::string run_command(recording_pipe& pipe, const std::string& line)
{
    CLI_session session(&pipe);
    pipe.text.clear();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and don't
    // compile in a function that returns a string.
    EXPECT_TRUE(session.queue_line(line, "", 0)) << line;
    cli_frame();
    return pipe.text;
}

} // namespace

TEST_F(script_fixture, a_script_queues_its_lines_with_their_numbers_and_files)
{
    folder.write("a.txt",
        cli_script_header + "where\n  # a comment\n\n\twhere  \r\n_line_ 100\nwhere\n_file_ other.txt\nwhere"
            + std::string("\r\0where", 7));
    ASSERT_TRUE(CLI_run_script_file(&pipe, folder / "a.txt", cli_script_errors::fatal));
    EXPECT_EQ(pipe.text, "") << "nothing runs before the next frame";
    // The ASSERT inside run_out only returns from run_out itself, so the checks below still run
    // after it fails.
    run_out();
    const std::string path = folder / "a.txt";
    EXPECT_EQ(cli_current_label, path) << "the script's path is the label until it sets one";
    EXPECT_NE(pipe.text.find("at " + path + ":4\n"), std::string::npos) << pipe.text;
    EXPECT_NE(pipe.text.find("at " + path + ":7\n"), std::string::npos) << pipe.text;
    EXPECT_NE(pipe.text.find("at " + path + ":100\n"), std::string::npos) << pipe.text;
    EXPECT_NE(pipe.text.find("at other.txt:102\n"), std::string::npos) << pipe.text;
    // A CR and a NUL end a line each: the empty line between them counts.
    EXPECT_NE(pipe.text.find("at other.txt:104\n"), std::string::npos) << pipe.text;
}

// With fatal errors a failure raises an alert and a bad line also prints a banner on stdout. With
// report the same failures are only written to the pipe. Either way the call returns false.
TEST_F(script_fixture, errors_stop_a_run_from_the_command_line_and_only_report_in_a_session)
{
    // "_line_ 100" gives the "_file_" line the number 100, so the bad line is 101 of origin.txt.
    // Good lines stand before and after it, to show that one bad line keeps the whole script from
    // running.
    folder.write("bad.txt", cli_script_header + "where\n_line_ 100\n_file_ origin.txt\nwhere twice over\nwhere\n");
    {
        alert_capture alerts;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(CLI_run_script_file(&pipe, folder / "bad.txt", cli_script_errors::fatal));
        const std::string banner = testing::internal::GetCapturedStdout();
        EXPECT_NE(banner.find("Couldn't parse the line:\nwhere twice over\n\n"), std::string::npos) << banner;
        EXPECT_NE(banner.find("(Originally line 101 in file origin.txt\n"), std::string::npos) << banner;
        ASSERT_EQ(alerts.alerts().size(), 1u);
        EXPECT_EQ(alerts.alerts()[0].type, alert_error_exit);
        EXPECT_EQ(alerts.alerts()[0].title, "Couldn't parse the line:");
        // The alert names the file that was really read, while the banner above gives the origin
        // set by "_file_" and "_line_".
        EXPECT_EQ(alerts.alerts()[0].detail, "From the file " + (folder / "bad.txt"));

        EXPECT_FALSE(CLI_run_script_file(&pipe, folder / "missing.txt", cli_script_errors::fatal));
        // The capture still holds the bad line's alert, so this one is the second, at index 1.
        ASSERT_EQ(alerts.alerts().size(), 2u);
        EXPECT_EQ(alerts.alerts()[1].type, alert_fatal);
        EXPECT_EQ(alerts.alerts()[1].title, "ERROR: unable to read command line script.");
    }
    run_out();
    EXPECT_EQ(pipe.text.find("at "), std::string::npos) << "no line of a bad script runs";

    pipe.text.clear();
    {
        alert_capture alerts;
        EXPECT_FALSE(CLI_run_script_file(&pipe, folder / "missing.txt", cli_script_errors::report));
        EXPECT_FALSE(CLI_run_script_file(&pipe, folder / "bad.txt", cli_script_errors::report));
        EXPECT_TRUE(alerts.alerts().empty());
    }
    EXPECT_NE(pipe.text.find("ERROR: unable to read command line script"), std::string::npos) << pipe.text;
    EXPECT_NE(pipe.text.find("Couldn't parse the line:\nwhere twice over\nFrom the file"), std::string::npos);
}

TEST_F(script_fixture, scripts_named_on_the_command_line_run_one_after_the_other)
{
    folder.write("one.txt", cli_script_header + "echo first\n");
    folder.write("two.txt", cli_script_header + "echo second\n");
    testing::internal::CaptureStdout();
    // The four ampersands separate the two paths. No pipe is passed here, so the scripts' output
    // is looked for on stdout.
    CLI_queue_scripts(folder / "one.txt" + "&&&&" + (folder / "two.txt"));
    run_out();
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t first = out.find("first\n");
    const size_t second = out.find("second\n");
    // Both must be found before they are compared: npos is the largest size_t, so a missing
    // "second" would pass the EXPECT_LT.
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_NE(out.find("Queueing script " + (folder / "two.txt")), std::string::npos);
}

TEST_F(script_fixture, help_lists_sorted_entries_and_filters_by_substring)
{
    const std::string all = run_command(pipe, "help");
    // The leading newline in the searched text ties the entry to the start of a line.
    EXPECT_NE(all.find("\necho <string>  - UNDOCUMENTED\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\ntiming on - Enables timing of CLI commands\n"), std::string::npos);
    EXPECT_EQ(all.find("# <string>"), std::string::npos) << "comment commands are not listed";
    const std::string wait = run_command(pipe, "help wait");
    EXPECT_EQ(wait, "Executing:     help wait\n"
                    "wait <float:seconds> - Wait a number of seconds real-time, ignoring sim rate\n"
                    "wait <float:seconds> sim_time - Wait a number of seconds of sim-time\n");
    // The filter is case-sensitive: "Wait" matches no entry, and only the announcement is printed.
    EXPECT_EQ(run_command(pipe, "help Wait"), "Executing:     help Wait\n");
}

// Every run_command uses a new session, so the test, subtest and label names have to outlive the
// session that set them. The first "end" clears the subtest and the label but keeps the test; the
// second clears the test.
TEST_F(script_fixture, test_context_output_file_and_comment_commands)
{
    run_command(pipe, "test A");
    run_command(pipe, "subtest B");
    run_command(pipe, "label L");
    EXPECT_EQ(cli_current_label, "L");
    run_command(pipe, "end");
    EXPECT_EQ(cli_test_name, "A");
    EXPECT_EQ(cli_subtest_name, "");
    EXPECT_EQ(cli_current_label, "");
    run_command(pipe, "end");
    EXPECT_EQ(cli_test_name, "");
    EXPECT_NE(run_command(pipe, "set_output_file /tmp/x").find(
                  "ERROR: Tried to set an output file, but this session doesn't support file output.\n"),
        std::string::npos);
    EXPECT_EQ(run_command(pipe, "# any words at all here"), "Executing:     # any words at all here\n");
    EXPECT_NE(run_command(pipe, "wait nan").find("is not a number of seconds"), std::string::npos);
}

TEST_F(script_fixture, movies_and_screenshots_go_through_the_capture)
{
    bool active = false;
    std::string started;
    int width = 0;
    int height = 0;
    int help_calls = 0;
    UTL_scoped_services<cli_capture_services> capture({
        .capture_active = [&] { return active; },
        .main_window_bounds =
            [](float& left, float& bottom, float& right, float& top) {
                // The left and bottom edges are not zero, so the size has to come from
                // differences: 1010 - 10 = 1000 wide and 770 - 20 = 750 high. The size expected
                // below fits 0.67 of each side, 670 and 502.5, with the fraction dropped.
                left = 10;
                bottom = 20;
                right = 1010;
                top = 770;
                return true;
            },
        .start_recording =
            [&](const std::string& name, int w, int h) {
                started = name;
                width = w;
                height = h;
                active = true;
            },
        .stop_capture = [] {},
        .help_queued_work =
            [&] {
                // The stop_capture above does nothing, so only the third call here ends the
                // capture. A stop that didn't wait, or that helped without checking again after
                // each call, would miss the count of 3.
                if (++help_calls == 3)
                    active = false;
            },
    });
    run_command(pipe, "video_recording start clip");
    EXPECT_EQ(started, "clip");
    EXPECT_EQ(width, 670);
    EXPECT_EQ(height, 502);
    // The start above left the capture active, so this one is refused and start_recording is not
    // called again.
    EXPECT_EQ(run_command(pipe, "video_recording start"),
        "Executing:     video_recording start\nvideo_recording start\n"
        "Test failed: expected No movie recording, but found movie recording already running\n");
    // Ending the test context while a movie still runs counts as a test failure.
    EXPECT_NE(run_command(pipe, "end").find("Test failed: Movie was not stopped"), std::string::npos);
    run_command(pipe, "video_recording stop");
    EXPECT_FALSE(active);
    EXPECT_EQ(help_calls, 3) << "the stop waits, helping queued work, until the capture has ended";
    EXPECT_NE(run_command(pipe, "video_recording stop").find("Movie recording not running, ignoring stop command"),
        std::string::npos);
}

namespace {

// A screen whose screenshots the test finishes by hand, the way the window manager finishes them on pool workers
// some frames later.
struct fake_screen {
    struct pending {
        std::string path;
        std::function<void(const std::string&, bool, const std::string&)> done;
    };
    // Keeps every name ever asked for, so its size counts the requests, while the waiting list is
    // emptied by each finish.
    std::vector<std::string> names;
    std::vector<pending> waiting;
    bool window = true;

    // The callbacks hold this object's address, so the screen must outlive the installed services;
    // the test declares it first for that reason.
    cli_capture_services services()
    {
        return {
            .take_screenshot
            = [this](const std::string& name, std::function<void(const std::string&, bool, const std::string&)> done,
                  std::string& error) -> std::vector<std::string> {
                names.push_back(name);
                // The refusal returns no paths and fills in the error. The done callback is
                // dropped uncalled, so the command has to end from the return alone.
                if (!window) {
                    error = "there is no window";
                    return {};
                }
                waiting.push_back({ name + ".png", std::move(done) });
                return { name + ".png" };
            },
            .screenshot_in_progress = [this] { return !waiting.empty(); },
        };
    }
    void finish(bool written, const std::string& reason = {})
    {
        // The list is emptied before any callback runs, so screenshot_in_progress is already false
        // inside them, and a new request made there would not disturb the loop.
        std::vector<pending> now = std::exchange(waiting, {});
        for (pending& each : now)
            each.done(each.path, written, reason);
    }
};

} // namespace

TEST_F(script_fixture, a_screenshot_ends_when_its_file_is_written_and_reports_a_failed_write)
{
    fake_screen screen;
    UTL_scoped_services<cli_capture_services> capture(screen.services());
    CLI_session session(&pipe);
    ASSERT_TRUE(session.queue_line("screenshot " + (folder / "a/b/c/shot"), "", 0));
    ASSERT_TRUE(session.queue_line("echo after", "", 0));
    cli_frame();
    EXPECT_TRUE(folder.exists("a/b/c/")) << "every missing folder of the name is made";
    EXPECT_EQ(screen.names, std::vector<std::string> { folder / "a/b/c/shot" });
    cli_frame();
    EXPECT_TRUE(session.busy()) << "the command waits for its file";
    EXPECT_EQ(pipe.text.find("after"), std::string::npos) << pipe.text;
    screen.finish(true);
    // One frame both reports the written file and goes on to the queued echo.
    cli_frame();
    EXPECT_NE(pipe.text.find("Screenshot written: " + (folder / "a/b/c/shot.png") + "\n"), std::string::npos)
        << pipe.text;
    EXPECT_NE(pipe.text.find("Executing:     echo after\nafter\n"), std::string::npos) << pipe.text;

    // A screenshot in progress (here another session's) holds the next one back until it is done; a write that
    // fails is an error.
    pipe.text.clear();
    recording_pipe other_pipe;
    CLI_session other(&other_pipe);
    ASSERT_TRUE(session.queue_line("screenshot first", "", 0));
    cli_frame();
    ASSERT_TRUE(other.queue_line("screenshot", "", 0));
    cli_frame();
    cli_frame();
    // The two names are the earlier shot and "first"; the other session's request has not reached
    // the screen after two frames.
    EXPECT_EQ(screen.names.size(), 2u) << "the other waits while the first is being taken";
    EXPECT_TRUE(other.busy());
    screen.finish(false, "the disk is full");
    // In this frame the first session reports its failure and the other one, no longer held back,
    // makes its request as the third name.
    cli_frame();
    EXPECT_NE(pipe.text.find("ERROR: Screenshot first.png was not written: the disk is full\n"), std::string::npos)
        << pipe.text;
    EXPECT_EQ(pipe.text.find("Screenshot written"), std::string::npos) << pipe.text;
    ASSERT_EQ(screen.names.size(), 3u);
    // A screenshot command without a name uses this one.
    EXPECT_EQ(screen.names.back(), "cli_screenshot");
    screen.finish(true);
    cli_frame();
    EXPECT_FALSE(other.busy());
    EXPECT_NE(other_pipe.text.find("Screenshot written: cli_screenshot.png\n"), std::string::npos) << other_pipe.text;

    screen.window = false;
    pipe.text.clear();
    ASSERT_TRUE(session.queue_line("screenshot none", "", 0));
    cli_frame();
    EXPECT_NE(pipe.text.find("ERROR: No screenshot was taken: there is no window\n"), std::string::npos) << pipe.text;
    // With no file to wait for, the command ends in the frame that reported the error.
    EXPECT_FALSE(session.busy());
}

TEST_F(script_fixture, a_script_is_read_only_from_a_regular_file)
{
    // A FIFO would block the whole program until someone writes to it.
    test_reaper reaper(60);
    const std::string fifo = folder / "fifo";
    // This has to succeed, since a path that doesn't exist is refused too and would let the next
    // check pass without a FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(CLI_run_script_file(&pipe, fifo, cli_script_errors::report));
    EXPECT_NE(pipe.text.find("ERROR: unable to read command line script " + fifo), std::string::npos) << pipe.text;
    // On Linux a folder can be opened for reading and only the read fails, so a successful open
    // does not prove a regular file.
    EXPECT_FALSE(CLI_run_script_file(&pipe, folder.path(), cli_script_errors::report)) << "nor from a folder";
}

TEST_F(script_fixture, quit_asks_the_program_to_end)
{
    // The quit ends with the case.
    const app_scoped_runtime_flags runtime_flags;
    // The flag must start clear, or the check after the quit would prove nothing.
    EXPECT_FALSE(app_quit_requested());
    run_command(pipe, "quit");
    EXPECT_TRUE(app_quit_requested());
}
