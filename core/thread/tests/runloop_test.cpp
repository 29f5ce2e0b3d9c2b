/*
 * Drives the runloop by hand: tests post tasks, call runloop_run_tasks with a task limit and a
 * time budget in microseconds, and compare the result, the queue length and the published
 * statistics. The fixture supplies the frame time from a variable, which makes the estimated run
 * time predictable: slices still needed times seconds per frame. Tasks run on the thread that
 * calls runloop_run_tasks, so the plain counter ran needs no lock.
 */
#include "core/debug/debug_log.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/runtime_services.h"
#include "job_test_support.h"
#include "tools/testing/test_folder.h"

namespace {

double s_frame_seconds = 0.0;
double frame_seconds() { return s_frame_seconds; }

struct runloop_suite : pool_fixture {
    void SetUp() override
    {
        pool_fixture::SetUp();
        // Set again before each test because the backlog test changes this static.
        s_frame_seconds = 0.02;
    }
    UTL_scoped_services<runtime_services> services { { .last_frame_seconds = &frame_seconds } };

    // Posts n tasks that count their runs (and take `busy_usec` of processor time each).
    void post(int n, int busy_usec = 0)
    {
        for (int i = 0; i < n; ++i) {
            tasks.push_back(std::make_unique<function_task>([this, busy_usec] {
                ++ran;
                const int64_t start = pfx_now();
                while (pfx_now() - start < busy_usec) { }
            }));
            // The runloop gets a bare pointer. The tasks vector keeps the object alive until the
            // fixture is destroyed, which is after TearDown has removed the runloop.
            job_dispatch(tasks.back().get(), job_system::runloop);
        }
    }
    static int64_t pfx_now()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::vector<std::unique_ptr<function_task>> tasks;
    int ran = 0;
};

}

TEST_F(runloop_suite, an_empty_queue_runs_nothing_and_still_publishes_its_statistics)
{
    post(2);
    // Leaves one task behind, so the statistic is seen to be non-zero before it must read 0.
    runloop_run_tasks(1, 5000);
    EXPECT_EQ(runloop_tasks_statistic(), 1.0f);
    runloop_run_tasks(15, 5000);
    EXPECT_EQ(runloop_run_tasks(15, 5000), 0u);
    EXPECT_EQ(runloop_tasks_statistic(), 0.0f);
    EXPECT_EQ(runloop_run_time_statistic(), 0.0f);
}

TEST_F(runloop_suite, a_slice_runs_at_most_its_task_count_and_estimates_the_backlog_in_whole_slices)
{
    post(40);
    EXPECT_EQ(runloop_pending_count(), 40u);
    EXPECT_EQ(runloop_run_tasks(15, 1000000), 15u);
    EXPECT_EQ(ran, 15);
    EXPECT_EQ(runloop_tasks_statistic(), 25.0f);
    EXPECT_FLOAT_EQ(runloop_run_time_statistic(), 0.02f); // 25 / 15 = 1 slice of one frame
    EXPECT_EQ(runloop_pending_count(), 25u);
    // A count of 0 (or less) is one task.
    EXPECT_EQ(runloop_run_tasks(0, 1000000), 1u);
    EXPECT_EQ(runloop_run_tasks(-3, 1000000), 1u);
    // 17 of the 40 tasks have run. The limit of -3 counted as 1, so the 23 left need 23 slices of
    // 0.02 s, 0.46 s in all.
    EXPECT_FLOAT_EQ(runloop_run_time_statistic(), 23 * 0.02f);
}

TEST_F(runloop_suite, the_time_budget_stops_the_slice_after_the_task_that_exceeds_it)
{
    // Against a 50 ms budget: a task that does nothing leaves the budget, the 100 ms task after it exceeds it. (A
    // task that does nothing keeps a loaded machine from stretching its time past the budget.)
    post(1);
    post(4, 100000);
    // The budget is checked after a task, so the first 100 ms task still runs to its end and is
    // counted: 1 + 1 = 2.
    EXPECT_EQ(runloop_run_tasks(15, 50000), 2u);
    // A budget of 0 ends the slice after the first task that took any time.
    EXPECT_EQ(runloop_run_tasks(15, 0), 1u);
    EXPECT_EQ(ran, 3);
}

TEST_F(runloop_suite, a_null_entry_ends_the_slice_and_is_consumed)
{
    post(1);
    runloop_post(nullptr);
    post(1);
    // The null ends this slice although count and budget remain, and it is not counted as a task.
    // The next slice starts at the second task.
    EXPECT_EQ(runloop_run_tasks(15, 1000000), 1u);
    EXPECT_EQ(runloop_run_tasks(15, 1000000), 1u);
    EXPECT_EQ(runloop_pending_count(), 0u);
}

TEST_F(runloop_suite, a_backed_up_runloop_warns_once_per_ten_seconds_of_backlog)
{
    test_folder folder;
    debug_log_init(folder.path());
    post(100);
    auto warnings = [&] {
        debug_log_flush_all();
        const std::string text = folder.read("Corvida Installer Log.txt");
        size_t count = 0;
        for (size_t at = text.find("Runloop is backed up"); at != std::string::npos;
             at = text.find("Runloop is backed up", at + 1))
            ++count;
        return count;
    };
    // Each slice runs one task; the frame time is chosen so that the estimate (remaining x frame) is the target.
    auto slice_at = [&](double estimate) {
        // The estimate is made after the slice has run its one task: 100 pending leaves 99, so a
        // target of 25 s needs 25 / 99 s per frame.
        const uint32_t remaining = runloop_pending_count() - 1;
        s_frame_seconds = estimate / remaining;
        runloop_run_tasks(1, 1000000);
    };
    struct step {
        double estimate;
        size_t warnings_after;
    };
    // 25 s warns, and its repeat stays in the same ten-second band. 31 s enters the next band and
    // warns again. 0.5 s does not warn but resets what was remembered, which is why 12 s warns
    // although it is below 31 s; 15 s shares the band of 12 s.
    const step steps[] = { { 25.0, 1 }, { 25.0, 1 }, { 31.0, 2 }, { 0.5, 2 }, { 12.0, 3 }, { 15.0, 3 } };
    for (const step& s : steps) {
        SCOPED_TRACE(s.estimate);
        slice_at(s.estimate);
        EXPECT_EQ(warnings(), s.warnings_after);
    }
    const std::string text = folder.read("Corvida Installer Log.txt");
    EXPECT_NE(text.find("W/RLP: Runloop is backed up. Current task count: 99, estimated runtime: 25.000s"),
        std::string::npos);
    debug_log_shutdown();
}

TEST_F(runloop_suite, posts_from_many_threads_all_run_on_the_main_thread_once)
{
    constexpr int threads = 4, per_thread = 2000;
    const uint32_t main_id = UTL_current_thread_id();
    std::atomic<int> ran_elsewhere { 0 };
    std::vector<std::atomic<int>> runs(threads * per_thread);
    std::vector<std::unique_ptr<function_task>> owned;
    for (int i = 0; i < threads * per_thread; ++i)
        owned.push_back(std::make_unique<function_task>([&, i] {
            ++runs[i];
            if (UTL_current_thread_id() != main_id)
                ++ran_elsewhere;
        }));
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                job_dispatch(owned[static_cast<size_t>(t * per_thread + i)].get(), job_system::runloop);
        });
    int total = 0;
    // The condition itself does the draining: each poll runs another slice while the posters may
    // still be adding, until 4 x 2000 = 8000 tasks have run.
    ASSERT_TRUE(wait_for([&] {
        total += static_cast<int>(runloop_run_tasks(15, 5000));
        return total == threads * per_thread;
    }));
    for (std::thread& t : posters)
        t.join();
    EXPECT_EQ(ran_elsewhere.load(), 0);
    for (auto& r : runs)
        ASSERT_EQ(r.load(), 1);
    EXPECT_EQ(runloop_pending_count(), 0u);
}

namespace {

struct self_deleting final : UTL_runloop_task {
    explicit self_deleting(int& runs)
        : m_runs(runs)
    {
    }
    void run() override
    {
        // Counted first, since no member may be touched after the delete.
        ++m_runs;
        delete this;
    }
    const char* name() const override { return "Self Deleting"; }
    int& m_runs;
};

}

TEST_F(runloop_suite, runloop_tasks_own_their_lifetime_and_late_posts_are_dropped)
{
    int runs = 0;
    runloop_post(new self_deleting(runs));
    runloop_post(new self_deleting(runs));
    // A budget no loaded machine uses up: the count is the point here.
    EXPECT_EQ(runloop_run_tasks(15, 1'000'000'000), 2u);
    EXPECT_EQ(runs, 2);

    post(3);
    // Destroyed with three tasks queued; ran staying at 0 shows that they were dropped, not run.
    runloop_destroy();
    EXPECT_FALSE(runloop_exists());
    EXPECT_EQ(runloop_entry_count(), 0u);
    post(1); // after shutdown: dropped, never run, nothing freed twice
    EXPECT_EQ(runloop_run_tasks(15, 5000), 0u);
    EXPECT_EQ(ran, 0);
    // TearDown destroys the runloop, so it is given one again.
    runloop_create();
}
