#include "core/debug/alert.h"
#include "core/thread/job_system.h"
#include "core/thread/runtime_state.h"
#include "core/thread/tests/job_test_support.h"
#include "core/types/command_line_options.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_startup.h"
#include "core/ui/worker_threads.h"
#include "tools/testing/wait_for.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

// A thread that reports an alert which ends the run stops there for good. Only the pool's own workers park
// through the pool, whose shutdown waits for one park per worker: the downloader, a pipeline stage or the web
// server parking there would let the shutdown believe a worker parked that is still running, and would take a
// release meant for a worker.

TEST(alert_park, only_the_workers_of_the_process_pool_are_pool_workers)
{
    test_reaper reaper;
    EXPECT_FALSE(is_pool_worker_thread()); // no pool yet
    thread_pool pool(1, 1, 1, &UTL_spawn_thread);
    set_thread_pool(&pool);
    EXPECT_FALSE(is_pool_worker_thread()); // the main thread
    bool other = true;
    std::thread([&] { other = is_pool_worker_thread(); }).join();
    EXPECT_FALSE(other);

    std::atomic<int> asked { 0 }, workers { 0 };
    const auto ask = [&] {
        workers += is_pool_worker_thread() ? 1 : 0;
        ++asked;
    };
    function_task on_background(ask);
    function_task on_realtime(ask);
    job_dispatch(&on_background, job_system::background_back);
    job_dispatch(&on_realtime, job_system::realtime_back);
    ASSERT_TRUE(wait_for([&] { return asked.load() == 2; }));
    EXPECT_EQ(workers.load(), 2);
    set_thread_pool(nullptr);
}

TEST(alert_park, a_thread_outside_the_pool_is_never_parked_through_it)
{
    test_reaper reaper; // a thread parked through the pool would never come back
    thread_pool pool(2, 0, 1, &UTL_spawn_thread);
    set_thread_pool(&pool);
    alert_reporter_services shell;
    shell_alert_members(shell);
    const std::function<void()> park = shell.park_worker;
    ASSERT_TRUE(park);
    // The shell's park hands a thread that is no pool worker back to the reporter, which blocks it on its own.
    std::thread(park).join();
    set_thread_pool(nullptr);
    // The pool's count of parked workers is still true: its end parks, releases and joins exactly its workers.
}

namespace {

std::atomic<bool> s_stage_parking { false };
std::atomic<bool> s_stage_returned { false };

// An orderly end that says on the standard error stream how far it got, where the death test reads it.
void shutdown_and_tell()
{
    app_shutdown(false);
    std::fprintf(stderr, "shut down; the stage %s\n", s_stage_returned.load() ? "came back" : "stayed parked");
}

void stage_message_box_to_stderr(const char* text) { std::fprintf(stderr, "message box: %s\n", text); }

} // namespace

TEST(alert_park, a_stage_that_ends_the_run_stays_parked_while_the_main_thread_shuts_down)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs the whole test again in a child process; the run ends there.
    EXPECT_EXIT(
        {
            app_record_main_thread();
            alert_reporter_install();
            alert_queues_create();
            get_command_line_options().parse_only("--num_workers=2");
            UTL_services<runtime_services>::install(shell_runtime_record());
            alert_reporter_services alerts = shell_alert_record();
            const std::function<void()> shell_park = alerts.park_worker;
            alerts.park_worker = [shell_park] {
                s_stage_parking = true;
                shell_park();
            };
            alerts.show_message_box = &stage_message_box_to_stderr;
            alerts.shutdown = &shutdown_and_tell;
            UTL_services<alert_reporter_services>::install(std::move(alerts));
            start_worker_threads();

            // A pipeline stage (a thread of its own, no pool worker) gives up.
            std::thread([] {
                VEZARI_alert("download failed", "", "", "", alert_error_exit, "stage.cpp", 9);
                s_stage_returned = true;
            }).detach();
            test_reaper reaper;
            if (!wait_for([] { return s_stage_parking.load(); }))
                std::fprintf(stderr, "the stage never parked\n");
            // The main thread's next wait shows it and shuts down: every worker parks, the stage stays where it is.
            show_queued_alerts(false);
        },
        ::testing::ExitedWithCode(alert_error_exit_status),
        "message box: download failed.*shut down; the stage stayed parked");
}
