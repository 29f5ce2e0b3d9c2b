/*
 * GoogleTest cases that check how worker pools are sized, how threads are spawned and joined, and
 * how alerts, runloop tasks and frame-clock waits get back to the main thread. Most of the state
 * involved is process-wide (thread pool, runloop, alert queues, alert reporter, UI state,
 * options), so the tests that touch it create or install it first and put it back or tear it down
 * at the end. Work is handed to other threads by address, and the tests then join, drain or poll
 * before they check results. Hooks that run on other threads report through atomics or under a
 * lock.
 */
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/pfx_profiler.h"
#include "core/thread/runtime_state.h"
#include "core/thread/tests/job_test_support.h"
#include "core/types/command_line_options.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_state.h"
#include "core/ui/ktim.h"
#include "core/ui/ktim_wait.h"
#include "core/ui/worker_threads.h"
#include "tools/testing/test_folder.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

TEST(worker_threads, pool_sizing_follows_the_processor_count_and_num_workers)
{
    struct sizing_case {
        int processors;
        // The empty string is a different case from null: with 8 processors, "" gives 1 and 1,
        // while null gives 5 and 2.
        const char* num_workers; // null: the option is absent
        int32_t background, realtime;
    };
    // Without the option, the counts grow with the processors and then level off: 16 processors
    // give 11 + 3 workers, and from 36 upwards the result stays at 22 + 6. With the option, 100
    // and the number too big for an integer both end at 30 background workers, and zero, negative
    // or unreadable values still leave one worker of each kind.
    const sizing_case cases[] = {
        { 1, nullptr, 1, 1 },
        { 2, nullptr, 1, 1 },
        { 3, nullptr, 1, 1 },
        { 4, nullptr, 2, 1 },
        { 5, nullptr, 2, 2 },
        { 6, nullptr, 3, 2 },
        { 8, nullptr, 5, 2 },
        { 12, nullptr, 9, 2 },
        { 16, nullptr, 11, 3 },
        { 20, nullptr, 13, 4 },
        { 24, nullptr, 17, 4 },
        { 28, nullptr, 19, 5 },
        { 32, nullptr, 21, 6 },
        { 36, nullptr, 22, 6 },
        { 48, nullptr, 22, 6 },
        { 128, nullptr, 22, 6 },
        { 16, "0", 1, 1 },
        { 16, "1", 1, 1 },
        { 12, "100", 30, 2 },
        { 32, "6", 1, 1 },
        { 8, "", 1, 1 }, // no number counts as 0
        { 8, "abc", 1, 1 },
        { 8, "7x", 5, 2 }, // the leading integer
        { 8, "-5", 1, 1 },
        { 8, "99999999999999999999", 30, 2 },
    };
    for (const sizing_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.processors) + " processors, --num_workers=" + (c.num_workers ? c.num_workers : "(absent)"));
        // The presence flag is passed apart from the text because an absent option and an empty
        // one both arrive here as "". Only the flag lets pool_sizing tell them apart.
        const pool_worker_counts counts = pool_sizing(c.processors, c.num_workers != nullptr, c.num_workers ? c.num_workers : "");
        EXPECT_EQ(counts.background, c.background);
        EXPECT_EQ(counts.realtime, c.realtime);
    }
}

TEST(worker_threads, random_integers_stay_in_their_range_and_reach_both_ends)
{
    EXPECT_EQ(random_int_in_range(7, 7), 7);
    bool low = false, high = false;
    // The range -2 to 3 holds six values, so 2000 draws that never hit one of the ends are
    // practically impossible unless that end is excluded. Bounds given in the wrong order, 10 and
    // 8, must still produce values from 8 to 10.
    for (int i = 0; i < 2000; ++i) {
        const int32_t v = random_int_in_range(-2, 3);
        ASSERT_GE(v, -2);
        ASSERT_LE(v, 3);
        low |= v == -2;
        high |= v == 3;
        const int32_t reversed = random_int_in_range(10, 8);
        ASSERT_GE(reversed, 8);
        ASSERT_LE(reversed, 10);
    }
    EXPECT_TRUE(low && high);
}

namespace {

// Atomic because the hooks that count here run for spawned threads while the test body reads and
// resets the totals.
std::atomic<int> s_attached { 0 }, s_detached { 0 };
bool attach_graphics()
{
    ++s_attached;
    return true;
}
void detach_graphics() { ++s_detached; }

std::mutex s_shown_lock;
std::vector<std::string> s_shown;
// Stands in for the alert display and keeps just the title and the numeric type, for example "Disk
// full type 1", so a test can compare what was shown and in which order.
void capture_alert(const std::string& title, const std::string&, const std::string&, const std::string&, uint32_t type,
    const char*, uint32_t)
{
    std::lock_guard guard(s_shown_lock);
    s_shown.push_back(title + " type " + std::to_string(type));
}

// Carries data both ways through the thread's void pointer: the test fills in value, and the
// routine writes the other two fields before it returns. The test reads them only after the join.
struct spawn_probe {
    int value = 0;
    bool had_buffer = false;
    int attached_before = 0;
};

}

TEST(worker_threads, a_spawned_thread_takes_its_parameter_before_the_starter_returns)
{
    pfx_thread_init_main(64);
    s_attached = 0;
    s_detached = 0;
    UTL_scoped_services<spawn_thread_services> graphics(
        { .attach_graphics = &attach_graphics, .detach_graphics = &detach_graphics });
    test_reaper reaper;
    for (int i = 0; i < 20; ++i) {
        UTL_thread_handle handle = nullptr, second = nullptr;
        uint32_t id = 0;
        spawn_probe seen;
        seen.value = i;
        // The probe is a local of this loop pass, so the join below has to finish before the pass
        // ends, or the routine would use a dead object. The last argument asks for graphics and is
        // true on even passes only.
        UTL_spawn_thread(
            [](void* p) -> uint32_t {
                auto* probe = static_cast<spawn_probe*>(p);
                probe->had_buffer = pfx_thread_has_buffer();
                probe->attached_before = s_attached.load();
                return 40 + static_cast<uint32_t>(probe->value);
            },
            &seen, &handle, &id, &second, i % 2 == 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle, second);
        EXPECT_NE(id, 0u);
        // The join hands back the routine's return value, 40 plus the pass number, which shows
        // that the thread read this pass's probe and not another one's.
        EXPECT_EQ(UTL_join_thread(&handle), 40u + static_cast<uint32_t>(i));
        EXPECT_TRUE(seen.had_buffer);
        // Graphics are attached before the routine runs.
        EXPECT_EQ(seen.attached_before, i / 2 + 1);
    }
    // Ten of the twenty passes asked for graphics. Attach and detach totals must match by the time
    // the last join has returned.
    EXPECT_EQ(s_attached.load(), 10);
    EXPECT_EQ(s_detached.load(), 10);
}

namespace {

// The new thread's graphics attach waits until the starter has returned (or for a long while): a starter that
// waited for the attach would return only after that wait ran out.
std::atomic<bool> s_starter_returned { false };
std::atomic<bool> s_attach_saw_the_return { false };
bool attach_once_the_starter_returned()
{
    // The limit turns a starter that waits into a failed check instead of a deadlock: the attach
    // gives up after 10 seconds and records that the flag was still false.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s_starter_returned.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s_attach_saw_the_return = s_starter_returned.load();
    return true;
}

} // namespace

TEST(worker_threads, the_starter_does_not_wait_for_the_new_thread_to_attach_its_graphics)
{
    pfx_thread_init_main(64);
    s_starter_returned = false;
    s_attach_saw_the_return = false;
    UTL_scoped_services<spawn_thread_services> graphics(
        { .attach_graphics = &attach_once_the_starter_returned, .detach_graphics = [] {} });
    test_reaper reaper;
    UTL_thread_handle handle = nullptr;
    uint32_t id = 0;
    std::atomic<bool> ran { false };
    UTL_spawn_thread(
        [](void* p) -> uint32_t {
            static_cast<std::atomic<bool>*>(p)->store(true);
            return 7;
        },
        &ran, &handle, &id, nullptr, true);
    // Must be set before the join. The new thread is held in its attach until it sees this flag,
    // so setting it afterwards would make the join sit out the whole limit and fail the last
    // check.
    s_starter_returned = true;
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(UTL_join_thread(&handle), 7u);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(s_attach_saw_the_return.load()) << "the starter waited for the new thread's graphics";
}

TEST(worker_threads, an_alert_record_thrown_out_of_a_thread_reaches_the_main_thread)
{
    alert_queues_create();
    s_shown.clear();
    set_alert_reporter(&capture_alert);
    UTL_thread_handle handle = nullptr;
    uint32_t id = 0;
    UTL_spawn_thread(
        [](void*) -> uint32_t {
            throw exce_class("Disk full", "message", "", "", __FILE__, __LINE__, alert_notice);
        },
        nullptr, &handle, &id, nullptr, false);
    {
        test_reaper reaper;
        // A routine that ends by throwing has no return value of its own, and the join reports 0
        // for it.
        EXPECT_EQ(UTL_join_thread(&handle), 0u);
    }
    // The alert has only been queued so far. The reporter is called when this thread asks for the
    // queued alerts, which is why the list is empty here and holds one entry after the next call.
    EXPECT_TRUE(s_shown.empty());
    show_queued_alerts(true);
    EXPECT_EQ(s_shown, (std::vector<std::string> { "Disk full type 1" }));
    set_alert_reporter(nullptr);
    alert_queues_free();
}

TEST(worker_threads, start_up_and_shutdown_of_the_workers)
{
    test_folder folder;
    debug_log_init(folder.path());
    app_record_main_thread();
    alert_reporter_install();
    alert_queues_create();
    command_line_options& options = get_command_line_options();
    options.parse_only("--num_workers=3");
    // What start-up installs before it starts the workers; the parked worker below depends on the reporter's.
    UTL_scoped_services<runtime_services> runtime(shell_runtime_record());
    UTL_scoped_services<alert_reporter_services> reporter(shell_alert_record());
    UTL_scoped_services<ktim_services> timer(shell_ktim_services());

    start_worker_threads();
    thread_pool* pool = shell_thread_pool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(get_thread_pool(), pool);
    // The expected counts come from the same sizing function, fed with this machine's processor
    // count and the option parsed above, so the test holds on any hardware.
    const pool_worker_counts expected = pool_sizing(get_processor_count(), true, "3");
    EXPECT_EQ(pool->background_count(), expected.background);
    EXPECT_EQ(pool->realtime_count(), expected.realtime);
    EXPECT_TRUE(runloop_exists());

    // The main thread drains a group whose members run on a worker and on the runloop.
    {
        UTL_group_handle group = UTL_continuation_group::create();
        // The lambda and this scope share ownership of the continuation, so it stays alive until
        // the task has dispatched it, whichever thread that happens on.
        auto finished_a = std::make_shared<UTL_continuation>(group->make_continuation());
        auto finished_b = std::make_shared<UTL_continuation>(group->make_continuation());
        function_task on_worker([finished_a] { finished_a->dispatch(); });
        function_task on_runloop([finished_b] { finished_b->dispatch(); });
        job_dispatch(&on_worker, job_system::background_back);
        job_dispatch(&on_runloop, job_system::runloop);
        test_reaper reaper;
        // Returns once both continuations have been dispatched. The two tasks are locals that were
        // queued by address, so leaving the block before they had run would leave dangling
        // pointers in the queues.
        UTL_drain_until_group_done_and_release(std::move(group));
    }

    // A worker that reports an alert which shuts the program down queues it and is parked for good; shutdown
    // still finds every worker parked.
    std::atomic<bool> reported { false };
    function_task fatal_on_worker([&] {
        // Set before the alert because nothing after the alert is meant to run. The wait below
        // therefore proves that the worker has reached this task, not that it is already parked.
        reported = true;
        VEZARI_alert("Out of disk", "", "", "", alert_error_exit, __FILE__, __LINE__);
        ADD_FAILURE() << "a parked worker came back";
    });
    job_dispatch(&fatal_on_worker, job_system::background_back);
    ASSERT_TRUE(wait_for([&] { return reported.load(); }));

    {
        test_reaper reaper;
        stop_worker_threads();
    }
    EXPECT_EQ(shell_thread_pool(), nullptr);
    EXPECT_FALSE(runloop_exists());
    EXPECT_FALSE(alert_queues_ready());
    function_task late([] { ADD_FAILURE() << "ran after shutdown"; });
    job_dispatch(&late, job_system::background_back); // queued into the parked pool, never run

    // The log is read back from disk next, so buffered text has to be written out first.
    debug_log_flush_all();
    const std::string text = folder.read("Corvida Installer Log.txt");
    EXPECT_NE(text.find("CPU count        : " + std::to_string(get_processor_count()) + "\n"), std::string::npos);
    EXPECT_NE(text.find("VEZARI_alert: Out of disk"), std::string::npos);
    EXPECT_NE(text.find("Clean exit from threads.\n"), std::string::npos);

    // Shutdown cleared the shell's own pool pointer, but the general one was still in use by the
    // late dispatch above. It is reset here so that later tests do not inherit it.
    set_thread_pool(nullptr);
    set_alert_reporter(nullptr);
    options.clear();
    debug_log_shutdown();
}

TEST(worker_threads, the_frame_slice_runs_the_runloop_except_under_a_modal_dialog)
{
    runloop_create();
    std::atomic<int> ran { 0 };
    // The runloop is given raw pointers, so the tasks are held through unique_ptr: their addresses
    // stay the same when the vector grows, and they live until the runloop has been destroyed.
    std::vector<std::unique_ptr<function_task>> tasks;
    for (int i = 0; i < 20; ++i) {
        tasks.push_back(std::make_unique<function_task>([&] { ++ran; }));
        job_dispatch(tasks.back().get(), job_system::runloop);
    }
    const ui_state state = app_ui_state();
    app_store_ui_state(ui_state::modal_dialog);
    // A slice under a modal dialog runs nothing and also drops nothing: the 20 tasks are still
    // there afterwards and run as 15 in the first normal slice and 5 in the second.
    EXPECT_EQ(app_run_runloop_slice(), 0u);
    app_store_ui_state(ui_state::normal);
    EXPECT_EQ(app_run_runloop_slice(), 15u); // "runloop/tasks_per_frame"
    EXPECT_EQ(app_run_runloop_slice(), 5u);
    EXPECT_EQ(ran.load(), 20);
    app_store_ui_state(state);
    runloop_destroy();
}

namespace {

// Nobody holds or awaits this coroutine, and it keeps the log by reference, so the log has to
// outlive the wake-up. The recorded thread name shows where it was resumed.
UTL_detached_coroutine wait_frames(float seconds, event_log& log)
{
    co_await ktim_wait(seconds, job_system::runloop);
    log.add("woke on " + UTL_get_thread_name());
}

}

TEST(worker_threads, a_coroutine_waiting_on_the_frame_clock_wakes_on_the_runloop_at_its_time)
{
    test_reaper reaper; // outlives the pool, whose destruction joins its worker
    thread_pool pool(1, 0, 1);
    set_thread_pool(&pool);
    runloop_create();
    UTL_scoped_services<ktim_services> timer_queue({ .advance_timer_queue = &ktim_advance_wait_queue });
    UTL_set_thread_name("Main Thread");
    // The frame clock runs on real time: the waiter is due 50 ms after the frame that saw it start waiting.
    ktim_class& timer = get_ktim();
    timer.update();
    event_log log;
    wait_frames(0.05f, log);
    const double due = timer.real_time() + 0.05;
    timer.update();
    // The waiter is handed to the queue's own processing on another thread, so the test waits for
    // that to settle before it checks that nothing has woken early.
    ASSERT_TRUE(wait_for([] { return ktim_wait_queue().is_idle(); }));
    // On a slow machine the 50 ms may already have passed by this update, and a wake-up would then
    // be correct. The check for no early wake-up is made only while the clock is still short of
    // the due time, with 1 ms allowed for rounding.
    if (timer.real_time() < due - 0.001) {
        EXPECT_EQ(runloop_run_tasks(15, 5000), 0u);
    }
    // The clock moves only when it is updated, so every poll advances it. The loop ends when the
    // queue is idle and the resumed coroutine sits in the runloop as its single entry.
    ASSERT_TRUE(wait_for([&] {
        timer.update();
        return ktim_wait_queue().is_idle() && runloop_entry_count() == 1;
    }));
    EXPECT_GE(timer.real_time(), due - 0.001);
    // The coroutine continues inside this call, on the thread that was named "Main Thread" above,
    // so the log has its entry as soon as the call returns.
    EXPECT_EQ(runloop_run_tasks(15, 5000), 1u);
    EXPECT_EQ(log.events(), (std::vector<std::string> { "woke on Main Thread" }));

    runloop_destroy();
    set_thread_pool(nullptr);
}
