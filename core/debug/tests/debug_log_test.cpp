/*
 * Tests the log by writing through its public calls and reading the file back from a temporary
 * folder. The fixture installs a fake clock and opens a new log for each case, so expected texts
 * can be compared exactly, time included. The cases without the fixture open and close the log
 * themselves, because they need a folder that cannot be written or a file name that exists
 * beforehand.
 */
#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/types/command_line_options.h"
#include "tools/testing/test_folder.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Atomic because the threads of the interleaving test set it while others read it for their line
// prefix.
std::atomic<double> s_fake_clock { 0.0 };
double fake_clock() { return s_fake_clock.load(); }

// Finds the echo switch by its name in the list of settings; null when no setting has that name,
// which the caller must check.
tunable_var* echo_switch()
{
    for (tunable_var* t = tunable_list_head(tunable_setting); t; t = t->next)
        if (std::strcmp(t->name, "debug/log_2_printf") == 0)
            return t;
    return nullptr;
}

// Opens a fresh log in a temporary folder and closes it again afterwards.
struct log_fixture : ::testing::Test {
    void SetUp() override
    {
        // The clock value is static and outlives a test, so it goes back to zero before the log
        // opens.
        s_fake_clock = 0.0;
        debug_log_init(folder.path());
    }
    void TearDown() override
    {
        // The log closes while the folder and the clock still exist: members are destroyed after
        // TearDown(), the clock service first and then the folder.
        debug_log_shutdown();
        get_command_line_options().clear();
    }
    // Reads the file while the log may still be open. No case flushes an open log first, so the
    // cases also require that written lines can be read back without a flush.
    std::string contents() const { return folder.read("Corvida Installer Log.txt"); }
    test_folder folder;
    UTL_scoped_services<debug_log_services> clock { { .elapsed_seconds = &fake_clock } };
};

}

TEST_F(log_fixture, line_prefix_carries_the_frame_time_level_and_category)
{
    debug_log_printf(1, "INS", "before the first frame");
    // 3725.5 seconds are 3600 + 2 * 60 + 5.5, which gives 1:02:05.500 in the prefix.
    s_fake_clock = 3725.5;
    debug_log_printf(2, "NET", "late %d", 7);
    debug_log_printf(3, "", "no category");
    EXPECT_EQ(contents(),
        "0:00:00.000 I/INS: before the first frame\n"
        "1:02:05.500 W/NET: late 7\n"
        "1:02:05.500 E/: no category\n");
    EXPECT_EQ(debug_log_path(), folder.path() + "Corvida Installer Log.txt");
}

TEST_F(log_fixture, every_line_ends_with_exactly_one_line_feed)
{
    // A missing line feed is added and an existing one is not doubled. A line feed inside the text
    // stays, and the part after it gets no prefix of its own.
    debug_log_printf(0, "A", "has one\n");
    debug_log_printf(0, "A", "%s", "");
    debug_log_printf(0, "A", "two\nlines");
    EXPECT_EQ(contents(), "0:00:00.000 D/A: has one\n0:00:00.000 D/A: \n0:00:00.000 D/A: two\nlines\n");
}

TEST_F(log_fixture, a_long_message_is_cut_to_the_line_buffer)
{
    const std::string long_text(10000, 'x');
    debug_log_printf(1, "INS", "%s", long_text.c_str());
    debug_log_printf(1, "INS", "after");
    const std::string text = contents();
    const size_t first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    // The prefix "0:00:00.000 I/INS: " takes 19 bytes and the line feed one, so 8172 of the 10000
    // x are kept.
    EXPECT_EQ(first_end + 1, 8192u); // the whole line, line feed included
    EXPECT_EQ(text.substr(first_end + 1), "0:00:00.000 I/INS: after\n");
}

TEST_F(log_fixture, echo_prints_each_line_exactly)
{
    tunable_var* echo = echo_switch();
    ASSERT_NE(echo, nullptr);
    tunable_set_float(*echo, 1.0f);
    testing::internal::CaptureStdout();
    // The long line goes first so that remains of it behind the short one would show up in the
    // output.
    debug_log_printf(1, "T", "a much longer line comes first");
    debug_log_printf(1, "T", "short");
    const std::string out = testing::internal::GetCapturedStdout();
    // The setting is global to the program, so it is switched off again for the tests that follow.
    tunable_set_float(*echo, 0.0f);
    EXPECT_EQ(out, "0:00:00.000 I/T: a much longer line comes first\n0:00:00.000 I/T: short\n");
}

TEST_F(log_fixture, raw_text_goes_in_without_a_prefix_and_in_order)
{
    debug_log_printf(1, "X", "one");
    // Raw calls bring their own line feed, unlike debug_log_printf().
    debug_log_write_raw("Clean exit from threads.\n");
    debug_log_raw_printf("CPU count        : %d\n", 8);
    EXPECT_EQ(contents(), "0:00:00.000 I/X: one\nClean exit from threads.\nCPU count        : 8\n");
}

TEST_F(log_fixture, more_than_the_buffers_hold_reaches_the_file_in_order)
{
    std::string want;
    for (int i = 0; i < 3000; ++i) {
        debug_log_printf(1, "B", "line %04d of a log that outgrows its four buffers", i);
        char line[128];
        // Each line is 67 bytes, the number being padded to four digits, so 3000 lines make 201000
        // bytes, about three times the 65536 compared with below.
        std::snprintf(line, sizeof line, "0:00:00.000 I/B: line %04d of a log that outgrows its four buffers\n", i);
        want += line;
    }
    EXPECT_GT(want.size(), 4u * 16384u);
    EXPECT_EQ(contents(), want);
}

TEST_F(log_fixture, lines_from_many_threads_never_interleave)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                s_fake_clock = i; // the clock is read without the log's help, as the frame timer's is
                debug_log_printf(1, "THR", "thread %d line %d", t, i);
            }
        });
    for (auto& th : threads)
        th.join();
    const std::string text = contents();
    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        // The six threads overwrite one clock, so neither the times nor the order of the lines can
        // be foretold. Only the category and the start of the message are checked here.
        EXPECT_NE(line.find(" I/THR: thread "), std::string::npos) << line;
        at = end + 1;
        ++lines;
    }
    // Six threads with 300 lines each; two lines run together or one lost would change the count.
    EXPECT_EQ(lines, 1800u);
}

TEST_F(log_fixture, lines_outside_the_open_log_go_nowhere_and_do_not_fail)
{
    // TearDown() shuts the log down once more, so a second shutdown has to be harmless.
    debug_log_shutdown();
    EXPECT_EQ(debug_log_path(), "");
    // Late callers from other threads while the log is closed, and again while it reopens.
    std::thread late([] {
        for (int i = 0; i < 200; ++i)
            debug_log_printf(3, "LATE", "after shutdown %d", i);
    });
    debug_log_printf(3, "LATE", "after shutdown");
    debug_log_flush_all();
    // The thread has ended before the log reopens, so none of its lines can reach the new log and
    // the exact comparison at the end holds.
    late.join();
    EXPECT_EQ(contents(), "");
    debug_log_init(folder.path());
    debug_log_printf(1, "X", "reopened");
    EXPECT_EQ(contents(), "0:00:00.000 I/X: reopened\n");
}

TEST(debug_log, an_unwritable_folder_leaves_no_file_and_no_error)
{
    // The path stays empty when no file could be opened, and the message, header and shutdown
    // calls must still return normally.
    debug_log_init("/nonexistent/folder/");
    debug_log_printf(1, "X", "lost");
    debug_log_write_header();
    EXPECT_EQ(debug_log_path(), "");
    debug_log_shutdown();
}

TEST(debug_log, the_file_is_the_owners_alone_and_a_planted_name_is_left_alone)
{
    test_folder folder;
    const std::string log_name = folder / "Corvida Installer Log.txt";

    // A loose file of an earlier run is emptied and narrowed.
    folder.write("Corvida Installer Log.txt", "an earlier run");
    // Sets the mode outright, since the one the file was created with depends on the process's
    // umask; otherwise the narrowing to 0600 might prove nothing.
    ASSERT_EQ(::chmod(log_name.c_str(), 0644), 0);
    debug_log_init(folder.path());
    debug_log_printf(1, "X", "private");
    debug_log_shutdown();
    struct stat st { };
    // lstat looks at the name itself and would not follow a link.
    ASSERT_EQ(::lstat(log_name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.read("Corvida Installer Log.txt"), "0:00:00.000 I/X: private\n");

    // A symbolic link and a second hard link to a file elsewhere: neither the file nor the name changes.
    test_folder elsewhere;
    elsewhere.write("victim.txt", "not the log's");
    const std::string victim = elsewhere / "victim.txt";
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const auto plant = [&](bool hard) {
        // Removes the name, not the file a link leads to, so the victim survives. The name must
        // exist: in the second round this also shows that the log left the symbolic link in place.
        // A failed ASSERT leaves just the lambda, not the test.
        ASSERT_EQ(::unlink(log_name.c_str()), 0);
        ASSERT_EQ(hard ? ::link(victim.c_str(), log_name.c_str()) : ::symlink(victim.c_str(), log_name.c_str()), 0);
    };
    for (const bool hard : { false, true }) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        plant(hard);
        debug_log_init(folder.path());
        debug_log_printf(1, "X", "must not land in the victim");
        EXPECT_EQ(debug_log_path(), "");
        debug_log_shutdown();
        EXPECT_EQ(elsewhere.read("victim.txt"), "not the log's");
        // A hard link shares the victim's mode, so narrowing the planted name would show here.
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << "mode untouched";
    }
}

TEST(debug_log, split_hours_minutes_seconds_in_single_precision)
{
    float h, m, s;
    // These values and their parts are exact in a float, so plain equality works.
    split_hours_minutes_seconds(3725.5f, h, m, s);
    EXPECT_EQ(h, 1.0f);
    EXPECT_EQ(m, 2.0f);
    EXPECT_EQ(s, 5.5f);
    split_hours_minutes_seconds(65.25f, h, m, s);
    EXPECT_EQ(h, 0.0f);
    EXPECT_EQ(m, 1.0f);
    EXPECT_EQ(s, 5.25f);
}

TEST_F(log_fixture, header_describes_the_build_and_the_machine)
{
    debug_log_write_header();
    const std::string text = contents();
    EXPECT_EQ(text.rfind("Installer log.txt for Corvida Installer 5.3.0-b1 (", 0), 0u) << text;
    EXPECT_NE(text.find("\nCompiled on "), std::string::npos);
    EXPECT_NE(text.find("\nInstaller Started on "), std::string::npos);
    EXPECT_NE(text.find("please send us this file. NOTE: this file is rewritten every time you start ANY of your "
                        "Ombrane applications.\n\n"),
        std::string::npos);
    EXPECT_NE(text.find("\nWindows "), std::string::npos);
    EXPECT_NE(text.find("\nThis is a 64-bit version of Windows.\n"), std::string::npos);
    EXPECT_NE(text.find("CPU type: "), std::string::npos);
    EXPECT_NE(text.find("\n          Microcode "), std::string::npos);
    EXPECT_NE(text.find("Physical Memory (total for computer): "), std::string::npos);
    EXPECT_NE(text.find("Maximum Virtual Memory (for Corvida only): "), std::string::npos);
    // 38 is the length of the expected ending, so the number has to change with the text.
    EXPECT_EQ(text.substr(text.size() - 38), "\nOmbrane folder:'', case sensitive=1\n\n");

    const app_settings& settings = get_app_settings();
    EXPECT_EQ(std::string(settings.os_text).rfind("VUR", 0), 0u);
    EXPECT_NE(std::string(settings.os_text).find("_64_64bit"), std::string::npos);
    // cpu_description_init() starts this at 0, so a positive value shows that it was filled in
    // since.
    EXPECT_GT(settings.memory_size_class, 0);
}
