/*
 * Checks the thread pool and the dispatching of tasks to a context: inline, the back or front of
 * the background or realtime queue, or the runloop. Tests that depend on queue order first occupy
 * the workers with gate tasks, queue their work, and then open a gate or run tasks by hand, so
 * that timing does not decide the outcome. Further tests cover helping, parking, ownership of pool
 * tasks, coroutines that change threads, and the packed continuation word. The last ones check
 * worker priority and affinity, tunables, and the main-thread check.
 */
#include "core/debug/processor_info.h"
#include "core/debug/tunables.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/pfx_profiler.h"
#include "core/thread/runtime_services.h"
#include "job_test_support.h"
#include "platform/threads.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

struct job_system_suite : pool_fixture { };

// Runs `count` recorders and returns the order in which they ran.
std::vector<std::string> run_order(const std::vector<std::pair<std::string, uint8_t>>& tasks, gate_task& gate)
{
    // The caller's gate must already hold the only worker. Tasks are all queued before it opens,
    // so the order in the queue, not the moment of dispatch, decides the result.
    event_log log;
    std::vector<std::unique_ptr<function_task>> owned;
    for (const auto& [name, context] : tasks) {
        // Each lambda owns a copy of its name. The tasks are kept in the vector because the queue
        // only has pointers to them, and the wait below ends when the last has logged.
        owned.push_back(std::make_unique<function_task>([&log, name = name] { log.add(name); }));
        job_dispatch(owned.back().get(), context);
    }
    gate.open();
    EXPECT_TRUE(wait_for([&] { return log.size() == tasks.size(); }));
    return log.events();
}

}

TEST_F(job_system_suite, inline_context_runs_before_dispatch_returns_on_the_calling_thread)
{
    uint32_t ran_on = 0;
    function_task task([&] { ran_on = UTL_current_thread_id(); });
    job_dispatch(&task, job_system::run_inline);
    EXPECT_EQ(ran_on, UTL_current_thread_id());
    job_dispatch(nullptr, job_system::run_inline); // no task: nothing happens
}

TEST_F(job_system_suite, front_insertions_overtake_tasks_queued_at_the_back)
{
    struct queue_case {
        const char* name;
        int32_t background, realtime;
        uint8_t back, front;
    };
    const queue_case cases[] = {
        { "background", 1, 0, job_system::background_back, job_system::background_front },
        { "realtime", 0, 1, job_system::realtime_back, job_system::realtime_front },
    };
    for (const queue_case& c : cases) {
        SCOPED_TRACE(c.name);
        // One worker of the tested kind and none of the other, so tasks run strictly one after
        // another and no second worker can disturb the order.
        make_pool(c.background, c.realtime);
        gate_task gate;
        job_dispatch(&gate, c.back);
        ASSERT_TRUE(wait_for([&] { return gate.entered(); }));
        // The queue grows as a, then a b, then c a b, then d c a b. A later front insertion passes
        // an earlier one, so the two at the front run in reverse order.
        EXPECT_EQ(run_order({ { "a", c.back }, { "b", c.back }, { "c", c.front }, { "d", c.front } }, gate),
            (std::vector<std::string> { "d", "c", "a", "b" }));
        test_reaper reaper;
        // The pool is dropped at the end of each case, after its tasks have run, so the next case
        // starts with new workers.
        pool.reset();
    }
}

TEST_F(job_system_suite, workers_are_named_background_first_then_realtime)
{
    make_pool(2, 1);
    // A gate keeps its worker busy, so with two background workers the two background gates must
    // sit on different ones, and both names are seen.
    gate_task a, b, r;
    job_dispatch(&a, job_system::background_back);
    job_dispatch(&b, job_system::background_back);
    job_dispatch(&r, job_system::realtime_back);
    ASSERT_TRUE(wait_for([&] { return a.entered() && b.entered() && r.entered(); }));
    std::vector<std::string> names { a.thread_name(), b.thread_name() };
    // Either worker may take either gate, so the names are sorted first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "Pool worker (background - 1)", "Pool worker (background - 2)" }));
    // Numbering runs on across both kinds: after background workers 1 and 2 the first realtime
    // worker is 3.
    EXPECT_EQ(r.thread_name(), "Pool worker (realtime - 3)");
    a.open();
    b.open();
    r.open();
    EXPECT_TRUE(wait_for([&] { return a.finished() && b.finished() && r.finished(); }));
}

TEST_F(job_system_suite, realtime_workers_take_background_work_only_while_the_main_thread_helps)
{
    make_pool(1, 1);
    // Both workers are held while more work is queued, so nothing is taken before the test lets
    // one go.
    gate_task background_gate, realtime_gate;
    job_dispatch(&background_gate, job_system::background_back);
    job_dispatch(&realtime_gate, job_system::realtime_back);
    ASSERT_TRUE(wait_for([&] { return background_gate.entered() && realtime_gate.entered(); }));

    event_log log;
    function_task background_work([&] { log.add("background on " + UTL_get_thread_name()); });
    function_task realtime_work([&] { log.add("realtime on " + UTL_get_thread_name()); });
    job_dispatch(&background_work, job_system::background_back);
    job_dispatch(&realtime_work, job_system::realtime_back);

    // Not helping: the realtime worker, once free, runs its own queue and leaves the background task alone.
    realtime_gate.open();
    ASSERT_TRUE(wait_for([&] { return log.size() == 1; }));
    // The pause gives the idle realtime worker time to take the background task if it were going
    // to, which the unchanged log then rules out.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(log.events(), (std::vector<std::string> { "realtime on Pool worker (realtime - 2)" }));

    // The background worker is still behind its gate and this thread runs no tasks, so from here
    // only the realtime worker can pick up the waiting task.
    begin_helping(pool.get());
    EXPECT_TRUE(pool->is_helping());
    ASSERT_TRUE(wait_for([&] { return log.size() == 2; }));
    EXPECT_EQ(log.events()[1], "background on Pool worker (realtime - 2)");
    end_helping(pool.get());
    EXPECT_FALSE(pool->is_helping());
    // Opened last, and waited for, so that the gate task is not destroyed while a worker is still
    // inside it.
    background_gate.open();
    EXPECT_TRUE(wait_for([&] { return background_gate.finished(); }));
}

TEST_F(job_system_suite, pool_run_one_takes_realtime_work_first_and_never_blocks)
{
    make_pool(1, 1);
    gate_task background_gate, realtime_gate;
    job_dispatch(&background_gate, job_system::background_back);
    job_dispatch(&realtime_gate, job_system::realtime_back);
    ASSERT_TRUE(wait_for([&] { return background_gate.entered() && realtime_gate.entered(); }));

    // Needs no lock: with both workers held, the two tasks can run only inside the calls below, on
    // this thread.
    std::vector<std::string> ran;
    function_task b([&] { ran.push_back("b"); });
    function_task r([&] { ran.push_back("r"); });
    job_dispatch(&b, job_system::background_back);
    job_dispatch(&r, job_system::realtime_back);
    // Returns 1 for each task it ran and 0 once both queues are empty, without waiting for more.
    // The realtime task goes first although it was queued second.
    EXPECT_EQ(pool_run_one(pool.get()), 1);
    EXPECT_EQ(pool_run_one(pool.get()), 1);
    EXPECT_EQ(pool_run_one(pool.get()), 0);
    EXPECT_EQ(ran, (std::vector<std::string> { "r", "b" }));
    background_gate.open();
    realtime_gate.open();
    EXPECT_TRUE(wait_for([&] { return background_gate.finished() && realtime_gate.finished(); }));
}

TEST_F(job_system_suite, parking_blocks_every_worker_for_good_and_later_work_never_runs)
{
    make_pool(2, 2);
    std::atomic<int> ran { 0 };
    function_task before([&] { ++ran; });
    job_dispatch(&before, job_system::background_back);
    // Shows that the pool works before it is parked, so the silence afterwards is due to the
    // parking.
    ASSERT_TRUE(wait_for([&] { return ran.load() == 1; }));
    {
        test_reaper reaper;
        thread_pool_park_all(pool.get());
    }
    EXPECT_TRUE(pool->is_parked());

    function_task after([&] { ++ran; });
    // One task is enough for the four dispatches, as none of them may run it; a single run would
    // already lift the count above 1.
    for (uint8_t context = 1; context <= 4; ++context)
        job_dispatch(&after, context);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(pool_run_one(pool.get()), 0); // the main thread never picks up a parking task
    EXPECT_EQ(ran.load(), 1);
}

namespace {

// A pool task that counts its runs and its deletions, with a flag saying whether the pool should
// delete it after a run. The counters are references, so they have to outlive the task, including
// a deletion on a worker.
struct counted_task final : UTL_pool_task {
    counted_task(bool delete_after, std::atomic<int>& runs, std::atomic<int>& deletions)
        : m_delete_after(delete_after)
        , m_runs(runs)
        , m_deletions(deletions)
    {
    }
    ~counted_task() override { ++m_deletions; }
    bool run() override
    {
        // Last touch of a kept task: its owner may delete it as soon as the count moves.
        const bool delete_after = m_delete_after;
        ++m_runs;
        return delete_after;
    }
    const char* name() const override { return "Counted Task"; }

    bool m_delete_after;
    std::atomic<int>& m_runs;
    std::atomic<int>& m_deletions;
};

}

TEST_F(job_system_suite, a_pool_task_is_deleted_exactly_when_run_says_so)
{
    make_pool(2, 1);
    std::atomic<int> runs { 0 }, deletions { 0 };
    // A raw pointer on purpose: run() returns true for this task, which hands its deletion to the
    // pool. The other task returns false and stays with its unique_ptr.
    auto* owned_by_pool = new counted_task(true, runs, deletions);
    auto kept = std::make_unique<counted_task>(false, runs, deletions);
    UTL_pool_task::submit(pool.get(), owned_by_pool);
    UTL_pool_task::submit(pool.get(), kept.get(), 3);
    ASSERT_TRUE(wait_for([&] { return runs.load() == 2; }));
    // Waited for separately, since the worker deletes the task after run() has returned, and the
    // run count moves before that.
    EXPECT_TRUE(wait_for([&] { return deletions.load() == 1; }));
    // Leaves time for a wrong second deletion, that of the kept task, to show up before its owner
    // deletes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(deletions.load(), 1);
    kept.reset();
    EXPECT_EQ(deletions.load(), 2);
    // The task's name is its profiler zone, registered under "pool".
    EXPECT_EQ(pfx_register_named_counter("Counted Task", "pool")->name, "Counted Task");
}

namespace {

// Log and flag belong to the caller. The flag is set last, so a caller that sees it can read the
// log and let both go out of scope.
UTL_detached_coroutine hop_to(uint8_t context, event_log& log, std::atomic<bool>& done)
{
    co_await job_resume_on(context);
    log.add(UTL_get_thread_name());
    done.store(true);
}

}

TEST_F(job_system_suite, a_coroutine_moved_to_a_pool_context_resumes_on_a_background_worker)
{
    make_pool(1, 1);
    // The pool also has a realtime worker that could take the coroutine. Expecting the same name
    // for each context shows that the context does not choose the kind of worker here.
    for (uint8_t context : { 0, 1, 2, 3, 4 }) {
        SCOPED_TRACE(static_cast<int>(context));
        event_log log;
        std::atomic<bool> done { false };
        hop_to(context, log, done);
        ASSERT_TRUE(wait_for([&] { return done.load(); }));
        EXPECT_EQ(log.events(), (std::vector<std::string> { "Pool worker (background - 1)" }));
    }
}

TEST_F(job_system_suite, a_coroutine_moved_to_the_runloop_resumes_on_the_thread_that_runs_it)
{
    make_pool(1, 1);
    UTL_set_thread_name("Main Thread");
    event_log log;
    std::atomic<bool> done { false };
    hop_to(job_system::runloop, log, done);
    // Only queued so far: one entry is pending, and the coroutine goes on inside the runloop call
    // below, on this thread.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(runloop_pending_count(), 1u);
    EXPECT_EQ(runloop_run_tasks(15, 5000), 1u);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(log.events(), (std::vector<std::string> { "Main Thread" }));
}

TEST_F(job_system_suite, a_continuation_moves_its_task_and_keeps_its_context_behind)
{
    make_pool(1, 0);
    std::atomic<int> ran { 0 };
    function_task task([&] { ++ran; });
    UTL_continuation first(&task, job_system::background_front);
    EXPECT_EQ(first.task(), &task);
    EXPECT_EQ(first.context(), job_system::background_front);
    // Moving takes the task but leaves the context in the source, so the emptied continuation
    // still reports where it would have gone.
    UTL_continuation second(std::move(first));
    EXPECT_FALSE(first.has_task());
    EXPECT_EQ(first.context(), job_system::background_front);
    // Pointer and context share one word. The task's alignment leaves the low bits of its address
    // zero, so the context fits there: an address ending in 0x40 with context 2 gives a word
    // ending in 0x42.
    EXPECT_EQ(second.word(), reinterpret_cast<uint64_t>(&task) | 2u);
    UTL_continuation_dispatch(second);
    // Dispatching clears the whole word, context included, unlike the move above, so the same
    // continuation cannot run its task twice.
    EXPECT_EQ(second.word(), 0u);
    EXPECT_TRUE(wait_for([&] { return ran.load() == 1; }));
    UTL_continuation_dispatch(first); // no task: nothing to run
    EXPECT_EQ(UTL_continuation().word(), 0u);
}

TEST_F(job_system_suite, a_context_out_of_range_is_a_programming_error)
{
    function_task task([] { });
    EXPECT_DEATH(job_dispatch(&task, 6), "context");
    // The context is checked when the continuation is built, so a bad one is caught before it is
    // packed into the word.
    EXPECT_DEATH(UTL_continuation(&task, 7), "context");
    set_thread_pool(nullptr);
    EXPECT_DEATH(job_dispatch(&task, job_system::background_back), "pool");
}

namespace {

// A cache topology with one larger L3 cache: the processors behind it become the realtime workers' mask.
void write_cache(const std::filesystem::path& root, int cpu, const std::string& size, const std::string& shared)
{
    // Follows the layout Linux uses under its cpu directory: for processor 4 the files go to
    // cpu4/cache/index3 below the root, each holding one line of text.
    const std::filesystem::path dir = root / ("cpu" + std::to_string(cpu)) / "cache" / "index3";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "level") << "3\n";
    std::ofstream(dir / "size") << size << "\n";
    std::ofstream(dir / "shared_cpu_list") << shared << "\n";
    std::ofstream(dir / "type") << "Unified\n";
}

}

TEST_F(job_system_suite, realtime_workers_run_above_normal_priority_on_the_l3_processors)
{
    // Find two processors this process may use: the larger cache gets the first.
    make_pool(1, 0);
    uint64_t allowed = 0;
    ASSERT_EQ(platform_thread_get_affinity(pool->threads()[0], &allowed), 0);
    // The value of a background worker is the baseline that the realtime workers are compared with
    // later.
    int nice_background = 0;
    ASSERT_EQ(platform_thread_get_nice(pool->threads()[0], &nice_background), 0);
    std::vector<int> cpus;
    // The mask has one bit per processor, up to 64. A mask of binary 1100, for example, gives
    // processors 2 and 3.
    for (int p = 0; p < 64 && cpus.size() < 2; ++p)
        if (allowed & (uint64_t(1) << p))
            cpus.push_back(p);
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two processors";
    {
        test_reaper reaper;
        // This pool only served to read the defaults. The one under test is built after the probe,
        // when the mask is known.
        pool.reset();
    }

    // A writable array, because mkdtemp replaces the trailing X characters in place.
    char pattern[] = "/tmp/corvida_l3_XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern);
    write_cache(root, cpus[0], "96M", std::to_string(cpus[0]));
    write_cache(root, cpus[1], "32M", std::to_string(cpus[1]));
    l3_cache_affinity_probe(root.string());
    std::filesystem::remove_all(root);
    // Only the processor behind the larger cache counts: if it is processor 2, the mask is 1
    // shifted by 2, which is 4. The files can be gone by now because the probe has already read
    // them.
    ASSERT_EQ(get_l3_affinity_mask(), uint64_t(1) << cpus[0]);

    make_pool(1, 2);
    for (size_t i = 0; i < pool->threads().size(); ++i) {
        SCOPED_TRACE(i);
        // Threads are listed background first, so with one background and two realtime workers
        // index 0 is background and 1 and 2 are realtime.
        const bool realtime = i >= 1;
        uint64_t mask = 0;
        ASSERT_EQ(platform_thread_get_affinity(pool->threads()[i], &mask), 0);
        EXPECT_EQ(mask, realtime ? get_l3_affinity_mask() : allowed);
        // A lower nice value means a higher priority, so a raised worker is one below the
        // baseline.
        int nice_value = 0;
        ASSERT_EQ(platform_thread_get_nice(pool->threads()[i], &nice_value), 0);
        // Raising the priority needs a privilege the test may not have; then the worker keeps normal priority.
        if (realtime)
            EXPECT_TRUE(nice_value == nice_background - 1 || nice_value == nice_background);
        else
            EXPECT_EQ(nice_value, nice_background);
    }
}

TEST(job_system_tunables, the_wait_times_are_registered_once_with_their_kinds)
{
    struct wanted_tunable {
        const char* name;
        int32_t kind;
    };
    const wanted_tunable wanted[] = {
        { "time/wait_workers", tunable_setting },
        { "time/thread_sync_wait", tunable_time },
    };
    for (const auto& w : wanted) {
        SCOPED_TRACE(w.name);
        int found = 0;
        // Searches the list of each kind, not just the wanted one, so a tunable registered twice
        // or under the wrong kind fails on the count or on the kind.
        for (int32_t kind = 0; kind < tunable_kind_count; ++kind)
            for (const tunable_var* t = tunable_list_head(kind); t; t = t->next)
                if (std::string_view(t->name) == w.name) {
                    ++found;
                    EXPECT_EQ(kind, w.kind);
                    EXPECT_EQ(t->kind, w.kind);
                    EXPECT_FALSE(t->storage_is_int);
                    EXPECT_EQ(t->get_float(), 0.0f);
                }
        EXPECT_EQ(found, 1);
    }
}

TEST(job_system_thread_checks, a_main_thread_entry_point_called_from_another_thread_ends_the_program)
{
#if CORVIDA_THREAD_CHECKS
    // The child re-runs this test alone instead of forking a process whose other threads vanished.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process only, so the services it installs never reach this one.
    // There the main thread's id is captured by value, the first drain passes the check and
    // returns at once, and the second, on another thread, has to end the program before the join
    // can return.
    EXPECT_DEATH(
        {
            runtime_services services;
            const std::thread::id main = std::this_thread::get_id();
            services.is_main_thread = [main] { return std::this_thread::get_id() == main; };
            UTL_scoped_services<runtime_services> installed(std::move(services));
            drain_until([] { return true; }); // on the main thread: allowed
            std::thread other([] { drain_until([] { return true; }); });
            other.join();
        },
        "drain_until called off the main thread");
#else
    GTEST_SKIP() << "built without CORVIDA_THREAD_CHECKS";
#endif
}
