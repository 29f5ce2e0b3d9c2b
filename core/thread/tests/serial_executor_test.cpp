/*
 * Tests that a serial executor runs one task at a time in posting order, across workers, inline
 * calls and coroutines, and that the timed wait queue releases its waiters by time. A task given
 * to post_task, or a coroutine that awaited post, owns the strand until it calls run_next; with
 * post_continuation the strand moves on by itself. Gates freeze a task inside the strand so that
 * the log can be checked at a known point.
 */
#include "job_test_support.h"

#include "core/thread/UTL_thread.h"
#include "core/thread/serial_executor.h"

#include <map>

namespace {

struct serial_executor_suite : pool_fixture { };

// A ready task of the strand: records itself, checks that it runs alone, and hands the strand on.
struct strand_step : resume_base {
    serial_executor* executor = nullptr;
    int poster = 0;
    int sequence = 0;
    std::atomic<int>* inside = nullptr;
    std::atomic<int>* overlaps = nullptr;
    std::mutex* lock = nullptr;
    std::map<int, std::vector<int>>* seen = nullptr;

    static void run(resume_base* self)
    {
        auto* step = static_cast<strand_step*>(self);
        // The counter is 0 while no step is inside, so any other previous value means that two
        // steps overlapped.
        if (step->inside->fetch_add(1) != 0)
            ++*step->overlaps;
        {
            std::lock_guard guard(*step->lock);
            (*step->seen)[step->poster].push_back(step->sequence);
        }
        // Must come before run_next, which may start the next step at once.
        step->inside->fetch_sub(1);
        // Copied out because the step is deleted before the strand is handed on.
        serial_executor* executor = step->executor;
        delete step;
        executor->run_next();
    }
};

}

TEST_F(serial_executor_suite, tasks_of_one_strand_start_in_posting_order_and_never_overlap)
{
    make_pool(4, 2);
    serial_executor* executor = serial_executor_create();
    std::atomic<int> inside { 0 }, overlaps { 0 };
    std::mutex lock;
    std::map<int, std::vector<int>> seen;
    constexpr int posters = 4, per_poster = 300;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_poster; ++i) {
                auto* step = new strand_step;
                step->resume = &strand_step::run;
                step->executor = executor;
                step->poster = p;
                step->sequence = i;
                step->inside = &inside;
                step->overlaps = &overlaps;
                step->lock = &lock;
                step->seen = &seen;
                // Contexts alternate between the queues and inline on the posting thread.
                executor->post_task(UTL_continuation(step, static_cast<uint8_t>(i % 4)));
            }
        });
    for (std::thread& t : threads)
        t.join();
    // The last reference goes with the last task: the leak checker sees whether the executor was freed.
    executor->release();
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard guard(lock);
        size_t total = 0;
        for (const auto& [poster, sequence] : seen)
            total += sequence.size();
        return total == posters * per_poster;
    }));
    EXPECT_EQ(overlaps.load(), 0);
    for (const auto& [poster, sequence] : seen) {
        SCOPED_TRACE(poster);
        // Posters interleave freely, so order is checked only among the posts of one thread.
        EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
    }
}

TEST_F(serial_executor_suite, a_wrapped_inline_continuation_holds_the_strand_and_a_queued_one_hands_it_on)
{
    make_pool(2, 0);
    serial_executor strand;
    event_log log;

    // Queue context: the wrapper only hands the held task to a worker, and the strand moves on at once.
    gate_task held;
    strand.post_continuation(UTL_continuation(&held, job_system::background_back));
    ASSERT_TRUE(wait_for([&] { return held.entered(); }));
    function_task next([&] { log.add("next"); });
    strand.post_continuation(UTL_continuation(&next, job_system::run_inline));
    // Checked without waiting: with the strand free, an inline task has run by the time
    // post_continuation returns.
    EXPECT_EQ(log.events(), (std::vector<std::string> { "next" }));
    held.open();
    ASSERT_TRUE(wait_for([&] { return held.finished() && !strand.is_busy(); }));

    // Context 0: the work runs inside the strand, which waits for it to return.
    gate_task inline_held;
    // An inline post to a free strand runs the gate on the posting thread, so it needs a thread of
    // its own or the test would block itself.
    std::thread poster([&] { strand.post_continuation(UTL_continuation(&inline_held, job_system::run_inline)); });
    ASSERT_TRUE(wait_for([&] { return inline_held.entered(); }));
    function_task after([&] { log.add("after " + std::to_string(inline_held.finished())); });
    strand.post_continuation(UTL_continuation(&after, job_system::run_inline));
    // Gives the second task time to run too early, should the strand let it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.size(), 1u);
    inline_held.open();
    poster.join();
    // The queued task runs before the poster's call returns, so the join is enough to see its
    // entry. The 1 is finished() as read inside that task.
    EXPECT_EQ(log.events(), (std::vector<std::string> { "next", "after 1" }));
    EXPECT_FALSE(strand.is_busy());
}

TEST_F(serial_executor_suite, many_inline_tasks_queued_behind_a_held_strand_run_without_nesting)
{
    make_pool(1, 0);
    serial_executor strand;
    gate_task held;
    std::thread poster([&] { strand.post_continuation(UTL_continuation(&held, job_system::run_inline)); });
    ASSERT_TRUE(wait_for([&] { return held.entered(); }));
    std::atomic<int> ran { 0 };
    std::vector<std::unique_ptr<function_task>> tasks;
    // While the strand is held, each post only queues. If every finished task started the next
    // from inside its own call, the stack would grow by 50000 levels once the gate opens, so the
    // executor has to return between tasks.
    for (int i = 0; i < 50000; ++i) {
        tasks.push_back(std::make_unique<function_task>([&] { ++ran; }));
        strand.post_continuation(UTL_continuation(tasks.back().get(), job_system::run_inline));
    }
    held.open();
    poster.join();
    EXPECT_EQ(ran.load(), 50000);
}

namespace {

// The coroutine keeps references to the strand, the gate and the log, which must outlive it. It
// resumes on a worker as owner of the strand, blocks there in the gate, and has to hand the strand
// on itself.
UTL_detached_coroutine enter_strand(serial_executor& strand, const char* name, gate_task& hold, event_log& log)
{
    co_await strand.post(job_system::background_back);
    log.add(std::string(name) + " in");
    job_dispatch(&hold, job_system::run_inline); // held here until the test opens the gate
    // Logged before run_next, or the next coroutine's "in" could come first.
    log.add(std::string(name) + " out");
    strand.run_next();
}

}

TEST_F(serial_executor_suite, a_second_coroutine_enters_only_after_the_first_leaves_the_strand)
{
    // With two workers one stays free, so only the strand keeps the second coroutine out.
    make_pool(2, 0);
    serial_executor strand;
    event_log log;
    gate_task first_gate, second_gate;
    enter_strand(strand, "first", first_gate, log);
    enter_strand(strand, "second", second_gate, log);
    ASSERT_TRUE(wait_for([&] { return first_gate.entered(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.events(), (std::vector<std::string> { "first in" }));
    first_gate.open();
    ASSERT_TRUE(wait_for([&] { return second_gate.entered(); }));
    second_gate.open();
    // The fourth entry is written before run_next, so the log alone does not show that the strand
    // is idle and may be destroyed.
    ASSERT_TRUE(wait_for([&] { return log.size() == 4 && !strand.is_busy(); }));
    EXPECT_EQ(log.events(), (std::vector<std::string> { "first in", "first out", "second in", "second out" }));
}

TEST_F(serial_executor_suite, timed_waiters_are_released_in_time_then_arrival_order)
{
    make_pool(2, 0);
    timed_wait_queue queue;
    event_log log;
    function_task at_2([&] { log.add("2.0"); });
    function_task at_1a([&] { log.add("1.0 first"); });
    function_task at_1b([&] { log.add("1.0 second"); });
    // The latest time is queued first, so releasing in plain arrival order would fail. The two
    // waiters at 1.0 check that equal times keep their arrival order.
    queue.wait_until(2.0f, UTL_continuation(&at_2, job_system::run_inline));
    queue.wait_until(1.0f, UTL_continuation(&at_1a, job_system::run_inline));
    queue.wait_until(1.0f, UTL_continuation(&at_1b, job_system::run_inline));
    queue.advance(1.5f);
    ASSERT_TRUE(wait_for([&] { return queue.is_idle(); }));
    EXPECT_EQ(log.events(), (std::vector<std::string> { "1.0 first", "1.0 second" }));

    queue.advance(1.9f);
    ASSERT_TRUE(wait_for([&] { return queue.is_idle(); }));
    EXPECT_EQ(log.size(), 2u);
    queue.advance(2.0f); // not later than the time: released
    ASSERT_TRUE(wait_for([&] { return queue.is_idle(); }));
    EXPECT_EQ(log.size(), 3u);

    // Not later than the last announcement: dispatched as soon as its step runs.
    function_task past([&] { log.add("past"); });
    queue.wait_until(1.0f, UTL_continuation(&past, job_system::run_inline));
    ASSERT_TRUE(wait_for([&] { return log.size() == 4 && queue.is_idle(); }));
    EXPECT_EQ(log.events().back(), "past");
}

namespace {

// Logs the name of the thread it resumes on, which shows whether the requested context was used.
UTL_detached_coroutine sleep_then_log(timed_wait_queue& queue, float time, uint8_t context, event_log& log)
{
    co_await queue.make_awaiter(time, context);
    log.add(UTL_get_thread_name());
}

}

TEST_F(serial_executor_suite, a_coroutine_waiting_on_the_clock_resumes_on_its_context)
{
    make_pool(1, 0);
    UTL_set_thread_name("Main Thread");
    timed_wait_queue queue;
    event_log log;
    sleep_then_log(queue, 0.5f, job_system::runloop, log);
    sleep_then_log(queue, 0.5f, job_system::background_back, log);
    queue.advance(0.25f);
    ASSERT_TRUE(wait_for([&] { return queue.is_idle(); }));
    EXPECT_EQ(runloop_run_tasks(15, 5000), 0u);
    queue.advance(0.75f);
    // At 0.75 both waits for 0.5 are due. The worker's coroutine logs by itself, while the other
    // becomes a runloop entry and stays there until runloop_run_tasks is called, so the worker's
    // name comes first.
    ASSERT_TRUE(wait_for([&] { return queue.is_idle() && log.size() == 1 && runloop_entry_count() == 1; }));
    EXPECT_EQ(log.events()[0], "Pool worker (background - 1)");
    EXPECT_EQ(runloop_run_tasks(15, 5000), 1u);
    EXPECT_EQ(log.events()[1], "Main Thread");
}
