#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/thread/light_semaphore.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/shell_gui.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

struct shown_dialog {
    int count = 0;
    std::string title, plain, link, label, location;
    uint32_t type = 0;
};
shown_dialog s_dialog;
int s_message_boxes = 0;
std::string s_message_box_text;

std::string text_of(const std::string* p) { return p ? *p : std::string("<null>"); }

void fake_dialog(const alert_contents& c, uint32_t type)
{
    ++s_dialog.count;
    s_dialog.title = text_of(c.title);
    s_dialog.plain = text_of(c.plain_line);
    s_dialog.link = text_of(c.link);
    s_dialog.label = text_of(c.button_label);
    s_dialog.location = text_of(c.source_location);
    s_dialog.type = type;
}

void fake_message_box(const char* text)
{
    ++s_message_boxes;
    s_message_box_text = text;
}

// An alert raised from inside the dialog, as code running in a modal frame would.
void nesting_dialog(const alert_contents& c, uint32_t type)
{
    fake_dialog(c, type);
    VEZARI_alert("inner", "", "", "", alert_notice, __FILE__, __LINE__);
}

// The GUI's alert dialog, played by a function.
struct dialog_gui final : shell_gui {
    explicit dialog_gui(void (*dialog)(const alert_contents&, uint32_t)) : m_dialog(dialog) { }
    bool run_alert_dialog(const alert_contents& contents, uint32_t type) override
    {
        m_dialog(contents, type);
        return true;
    }
    void (*m_dialog)(const alert_contents&, uint32_t);
};

// The main thread with the reporter installed, a log in a temporary folder and the dialog ready.
struct reporter_fixture : ::testing::Test {
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        char pattern[] = "/tmp/corvida_alert_XXXXXX";
        folder = mkdtemp(pattern);
        debug_log_init(folder);
        alert_reporter_install();
        app_record_main_thread();
        s_dialog = shown_dialog();
        s_message_boxes = 0;
        UTL_window_ready_set();
        get_app_settings().alert_dialogs_ready = true;
    }
    void TearDown() override
    {
        alert_queues_free();
        set_alert_reporter(nullptr);
        UTL_window_ready_clear();
        get_app_settings().alert_dialogs_ready = false;
        get_command_line_options().clear();
        debug_log_shutdown();
        std::filesystem::remove_all(folder);
    }
    std::string log() const
    {
        std::ifstream in(folder + "/Corvida Installer Log.txt");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string folder;
    // A case that begins the shutdown ends it with the case.
    app_scoped_runtime_flags runtime_flags;
    UTL_scoped_services<alert_reporter_services> services { { .show_message_box = &fake_message_box } };
    dialog_gui gui { &fake_dialog };
    shell_gui_scope gui_scope { gui };
};

}

TEST_F(reporter_fixture, text_4_is_a_link_a_button_label_or_a_plain_line)
{
    struct link_case {
        const char* text;
        alert_link_kind kind;
        const char* label;
    };
    const link_case cases[] = {
        { "https://example.invalid/help", alert_link_kind::link, "" },
        { "http://example.invalid/", alert_link_kind::link, "" },
        { " https://example.invalid/", alert_link_kind::plain, "" },
        { "[ Retry ]", alert_link_kind::button_label, "Retry" },
        { "[ Retry ] now", alert_link_kind::plain, "" },
        { "[ Retry ] and [ Cancel ]", alert_link_kind::plain, "" },
        { "[ ]", alert_link_kind::button_label, "" },
        { "plain words", alert_link_kind::plain, "" },
        { "", alert_link_kind::plain, "" },
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(alert_classify_link_text(c.text), c.kind);
        if (c.kind == alert_link_kind::button_label) {
            EXPECT_EQ(alert_button_label(c.text), c.label);
        }
    }
    EXPECT_EQ(alert_file_name_part("C:\\src\\core\\a.cpp"), "a.cpp");
    EXPECT_EQ(alert_file_name_part("/src/core/b.cpp"), "b.cpp");
    EXPECT_EQ(alert_file_name_part("c.cpp"), "c.cpp");
}

TEST_F(reporter_fixture, a_notice_on_the_main_thread_uses_the_dialog_and_logs_the_closing_box)
{
    VEZARI_alert("Title", "Message", "Detail", "https://example.invalid/", alert_notice, "/src/ui/x.cpp", 42);
    EXPECT_EQ(s_dialog.count, 1);
    EXPECT_EQ(s_dialog.title, "Title");
    EXPECT_EQ(s_dialog.link, "https://example.invalid/");
    EXPECT_EQ(s_dialog.plain, "<null>");
    EXPECT_EQ(s_dialog.location, "<null>"); // only type 5 carries it
    EXPECT_EQ(s_message_boxes, 0);
    const std::string text = log();
    EXPECT_NE(text.find("E/SYS: VEZARI_alert: Title\n"), std::string::npos);
    EXPECT_NE(text.find("E/SYS: VEZARI_alert: /src/ui/x.cpp:42\n"), std::string::npos);
    EXPECT_NE(text.find("E/SYS: | (x.cpp:42)\n"), std::string::npos);

    // Four empty texts: nothing is shown, the closing box is still logged.
    VEZARI_alert("", "", "", "", alert_notice, "/src/ui/x.cpp", 43);
    EXPECT_EQ(s_dialog.count, 1);
    EXPECT_NE(log().find("E/SYS: | (x.cpp:43)\n"), std::string::npos);
}

TEST_F(reporter_fixture, the_message_box_stands_in_when_the_dialog_cannot_draw)
{
    UTL_window_ready_clear();
    VEZARI_alert("T", "M", "D", "L", alert_notice, __FILE__, __LINE__);
    EXPECT_EQ(s_message_boxes, 1);
    EXPECT_EQ(s_message_box_text, "T\nM\nD\nL");
    // The message box did not leave the reporter believing an alert is still up.
    UTL_window_ready_set();
    VEZARI_alert("again", "", "", "", alert_notice, __FILE__, __LINE__);
    EXPECT_EQ(s_dialog.count, 1);
    EXPECT_TRUE(UTL_message_box_none_open());
}

TEST_F(reporter_fixture, an_alert_raised_inside_the_dialog_uses_the_message_box)
{
    dialog_gui nesting(&nesting_dialog);
    shell_gui_scope scope(nesting);
    VEZARI_alert("outer", "", "", "[ Retry ]", alert_notice, __FILE__, __LINE__);
    EXPECT_EQ(s_dialog.count, 1);
    EXPECT_EQ(s_dialog.label, "[ Retry ]");
    EXPECT_EQ(s_message_boxes, 1);
    EXPECT_EQ(s_message_box_text, "inner\n\n\n");
}

TEST_F(reporter_fixture, automated_runs_print_a_console_box_and_never_wait)
{
    get_command_line_options().parse_only("--ui_script=a.txt");
    // A user-interface script still sees notices of type 3 as dialogs...
    VEZARI_alert("Three", "", "", "", alert_notice_3, __FILE__, __LINE__);
    EXPECT_EQ(s_dialog.count, 1);
    // ...while a type 1 notice becomes a box on the console.
    testing::internal::CaptureStdout();
    VEZARI_alert("One", "msg", "", "", alert_notice, "/a/b/c.cpp", 7);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s_dialog.count, 1);
    const std::string dashes = "+" + std::string(79, '-');
    EXPECT_EQ(out,
        "E/SYS: " + dashes + "\nE/SYS: | One\nE/SYS: | msg\nE/SYS: | \nE/SYS: | \nE/SYS: | c.cpp:7\nE/SYS: " + dashes
            + "\n");
    EXPECT_NE(log().find("E/SYS: | c.cpp:7\n"), std::string::npos);
}

TEST_F(reporter_fixture, type_5_on_the_main_thread_uses_the_message_box_and_aborts)
{
    UTL_scoped_services<alert_reporter_services> console({}); // the console box
    EXPECT_DEATH(VEZARI_alert("Fatal here", "", "", "", alert_fatal, __FILE__, __LINE__), "");
    EXPECT_EQ(log().find("E/SYS: | (alert_reporter_test.cpp"), std::string::npos); // no closing box
}

TEST_F(reporter_fixture, type_4_on_the_main_thread_shuts_down_with_a_failure_status)
{
    EXPECT_EXIT(VEZARI_alert("Done for", "", "", "", alert_error_exit, __FILE__, __LINE__),
        ::testing::ExitedWithCode(alert_error_exit_status), "");
}

TEST_F(reporter_fixture, worker_notices_are_queued_and_shown_by_the_main_thread_in_order)
{
    alert_queues_create();
    ASSERT_TRUE(alert_queues_ready());
    std::thread([] {
        EXPECT_FALSE(is_main_thread());
        VEZARI_alert("first from worker", "", "", "", alert_notice, "w.cpp", 1);
        VEZARI_alert("second from worker", "", "", "", alert_notice_3, "w.cpp", 2);
        VEZARI_alert("odd type", "", "", "", 9, "w.cpp", 3); // logged and dropped
    }).join();
    EXPECT_EQ(s_dialog.count, 0); // a worker never shows anything itself
    EXPECT_NE(log().find("E/SYS: VEZARI_alert: first from worker\n"), std::string::npos);
    EXPECT_NE(log().find("E/SYS: VEZARI_alert: odd type\n"), std::string::npos);

    show_queued_alerts(false); // errors only: none queued
    EXPECT_EQ(s_dialog.count, 0);
    show_queued_alerts(true);
    EXPECT_EQ(s_dialog.count, 2);
    EXPECT_EQ(s_dialog.title, "second from worker");
    show_queued_alerts(true);
    EXPECT_EQ(s_dialog.count, 2);
}

TEST_F(reporter_fixture, a_type_4_worker_is_parked_and_its_alert_shown_by_the_main_thread)
{
    alert_queues_create();
    static std::atomic<bool> parked { false };
    UTL_scoped_services<alert_reporter_services> pool(
        { .show_message_box = &fake_message_box, .park_worker = [] {
             parked = true;
             // The pool's park never returns: stand in with a block of our own.
             light_semaphore* never = nullptr;
             light_semaphore_create(&never, 0, "test park");
             for (;;)
                 light_semaphore_wait(never, light_semaphore_infinite);
         } });
    std::thread([] { VEZARI_alert("worker gives up", "", "", "", alert_error_exit, "w.cpp", 5); }).detach();
    while (!parked)
        std::this_thread::yield();
    // Showing it on the main thread shuts the program down.
    EXPECT_EXIT(show_queued_alerts(false), ::testing::ExitedWithCode(alert_error_exit_status), "");
}

TEST_F(reporter_fixture, a_fatal_alert_on_a_worker_aborts_there)
{
    alert_queues_create();
    EXPECT_DEATH(std::thread([] { VEZARI_alert("worker broke", "", "", "", alert_fatal, "w.cpp", 6); }).join(), "");
}

TEST_F(reporter_fixture, workers_racing_the_queue_teardown_are_safe)
{
    // Workers keep raising notices while the main thread frees the queues: every alert is either queued before
    // the teardown or logged and dropped after it, never pushed into a freed queue.
    alert_queues_create();
    std::atomic<bool> stop { false };
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            while (!stop)
                VEZARI_alert("busy worker", "", "", "", alert_notice, "w.cpp", 7);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    alert_queues_free();
    EXPECT_FALSE(alert_queues_ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    for (auto& w : workers)
        w.join();
    show_queued_alerts(true);
    EXPECT_EQ(s_dialog.count, 0);
}

namespace {

bool s_in_frame = false; // main thread only

// The user-visible ends of the reporter, on the standard error stream where a death test can see them.
void dialog_to_stderr(const alert_contents& c, uint32_t)
{
    std::fprintf(stderr, "dialog: %s\n", text_of(c.title).c_str());
}
void message_box_to_stderr(const char* text) { std::fprintf(stderr, "message box: %s\n", text); }

}

TEST_F(reporter_fixture, alerts_raised_during_a_frame_wait_for_the_next_wait_outside_it)
{
    UTL_scoped_services<alert_reporter_services> frames(
        { .show_message_box = &fake_message_box, .frame_open = [] { return s_in_frame; } });
    alert_queues_create();
    s_in_frame = true;
    std::thread([] { VEZARI_alert("from a worker", "", "", "", alert_notice, "w.cpp", 1); }).join();
    VEZARI_alert("from the frame", "", "", "https://example.invalid/", alert_notice_2, "/src/draw.cpp", 2);
    // A wait inside the frame (a framebuffer rebuilt, a capture started) shows nothing, not even a message box.
    show_queued_alerts(true);
    EXPECT_EQ(s_dialog.count, 0);
    EXPECT_EQ(s_message_boxes, 0);
    EXPECT_NE(log().find("E/SYS: VEZARI_alert: from the frame\n"), std::string::npos); // logged at once

    s_in_frame = false;
    show_queued_alerts(true);
    EXPECT_EQ(s_dialog.count, 2);
    EXPECT_EQ(s_dialog.title, "from the frame"); // in the order raised, with its link kept
    EXPECT_EQ(s_dialog.link, "https://example.invalid/");
    EXPECT_EQ(s_dialog.type, alert_notice_2);
    EXPECT_EQ(s_message_boxes, 0);

    // Before start-up made the queues there is nowhere to wait: the message box, which draws no frame.
    alert_queues_free();
    s_in_frame = true;
    VEZARI_alert("early", "", "", "", alert_notice, __FILE__, __LINE__);
    s_in_frame = false;
    EXPECT_EQ(s_dialog.count, 2);
    EXPECT_EQ(s_message_boxes, 1);
    EXPECT_EQ(s_message_box_text, "early\n\n\n");
}

TEST_F(reporter_fixture, an_alert_that_ends_the_run_during_a_frame_uses_the_message_box)
{
    alert_queues_create();
    dialog_gui to_stderr(&dialog_to_stderr);
    shell_gui_scope scope(to_stderr);
    UTL_scoped_services<alert_reporter_services> frames({ .show_message_box = &message_box_to_stderr,
        .frame_open = [] { return true; } });
    EXPECT_EXIT(VEZARI_alert("Out of memory", "", "", "", alert_error_exit, __FILE__, __LINE__),
        ::testing::ExitedWithCode(alert_error_exit_status), "message box: Out of memory");
}

TEST(alert_main_thread, is_false_on_other_threads)
{
    app_record_main_thread();
    EXPECT_TRUE(is_main_thread());
    bool on_worker = true;
    std::thread([&] { on_worker = is_main_thread(); }).join();
    EXPECT_FALSE(on_worker);
}

TEST_F(reporter_fixture, nothing_queued_is_shown_once_shutdown_has_begun)
{
    alert_queues_create();
    std::thread([] { VEZARI_alert("late", "", "", "", alert_notice, "w.cpp", 4); }).join();
    app_set_shutting_down();
    show_queued_alerts(true);
    EXPECT_EQ(s_dialog.count, 0);
}
