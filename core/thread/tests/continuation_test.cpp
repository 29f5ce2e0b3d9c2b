/*
 * Checks how finished work wakes those waiting for it. Continuations are registered on an object
 * or a group, and completing it dispatches them to the context each one names; a group completes
 * when its last reference goes, whether a handle or a member held it. Many tests use the inline
 * context, so order and thread can be checked without waiting, while the pool tests hold workers
 * with gates or poll with a time limit. Continuations here point at tasks that are locals or owned
 * by the test, which therefore have to stay alive until they have run.
 */
#include "core/thread/UTL_continuation.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/runtime_services.h"
#include "job_test_support.h"

namespace {

struct continuation : pool_fixture { };

// Counts the shell's steps that the drain loop takes on each pass.
std::atomic<int> s_alert_passes { 0 };
// Installed as the alert step of the drain loop. It also checks the argument, so a loop that left
// notices out would fail the test that drains.
void count_alert_pass(bool include_notices)
{
    EXPECT_TRUE(include_notices);
    ++s_alert_passes;
}

// Counts only the retire step, which the drain tests read as proof that the loop did or did not
// make a pass. The count is atomic so that it may be read from whichever thread holds the device.
struct counting_device final : UTL_frame_device {
    void retire_completed() override { ++retired; }
    void end_frame() override { }
    void begin_frame_capture(void*) override { }
    std::atomic<int> retired { 0 };
};

// Installs the shell's alert step and a graphics device for one test.
struct shell_steps {
    // The counter is global and keeps its value from one test to the next, so it is cleared before
    // a test relies on it.
    shell_steps() { s_alert_passes = 0; }
    counting_device device;
    // Declared after the device, so it is destroyed first and the lambda never outlives the device
    // it hands out. The lambda captures this, so the struct must stay where it was built.
    UTL_scoped_services<runtime_services> services { {
        .show_queued_alerts = &count_alert_pass,
        .current_frame_device = [this]() -> UTL_frame_device* { return &device; },
    } };
};

}

TEST_F(continuation, a_continuable_dispatches_its_waiters_in_arrival_order_once_complete)
{
    UTL_continuable object;
    std::vector<int> ran;
    function_task first([&] { ran.push_back(1); });
    function_task second([&] { ran.push_back(2); });
    function_task late([&] { ran.push_back(3); });
    object.add_continuation(UTL_continuation(&first, job_system::run_inline));
    object.add_continuation(UTL_continuation(&second, job_system::run_inline));
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(object.is_done());
    object.complete();
    EXPECT_EQ(ran, (std::vector<int> { 1, 2 }));
    // Already complete: dispatched before add_continuation returns.
    object.add_continuation(UTL_continuation(&late, job_system::run_inline));
    EXPECT_EQ(ran, (std::vector<int> { 1, 2, 3 }));

    // After a reset the object counts as incomplete again: the waiter added next is stored rather
    // than run, the size stays at 3, and the second complete() brings it to 4.
    object.reset();
    object.add_continuation(UTL_continuation(&first, job_system::run_inline));
    EXPECT_EQ(ran.size(), 3u);
    object.complete();
    EXPECT_EQ(ran, (std::vector<int> { 1, 2, 3, 1 }));
}

TEST_F(continuation, a_waiter_may_add_continuations_while_the_object_completes)
{
    UTL_continuable object;
    std::vector<int> ran;
    function_task inner([&] { ran.push_back(2); });
    // This task runs from within complete(). The object must already count as done at that point,
    // or the inner continuation would be queued behind a dispatch that has already begun.
    function_task outer([&] {
        ran.push_back(1);
        object.add_continuation(UTL_continuation(&inner, job_system::run_inline)); // no lock held: runs at once
    });
    object.add_continuation(UTL_continuation(&outer, job_system::run_inline));
    object.complete();
    EXPECT_EQ(ran, (std::vector<int> { 1, 2 }));
}

TEST_F(continuation, completing_twice_is_fatal)
{
    UTL_continuable object;
    object.complete();
    // The second completion happens in the child process of the death test, so the object in this
    // process is completed just once.
    EXPECT_DEATH(object.complete(), "m_done_flag == false");
}

TEST_F(continuation, a_group_without_members_completes_when_its_handle_is_released)
{
    UTL_group_handle group = UTL_continuation_group::create();
    bool completed = false;
    function_task waiter([&] { completed = true; });
    group->add_continuation(UTL_continuation(&waiter, job_system::run_inline));
    // The copy is a second reference. Releasing the first handle takes the count from 2 to 1 and
    // nothing happens; releasing the copy takes it to 0, and the inline waiter runs before that
    // reset returns.
    UTL_group_handle copy = group;
    EXPECT_EQ(group->reference_count(), 2);
    group.reset();
    EXPECT_FALSE(completed);
    copy.reset();
    EXPECT_TRUE(completed);
    EXPECT_FALSE(copy);
}

TEST_F(continuation, a_group_completes_once_on_the_thread_whose_member_finished_last)
{
    UTL_group_handle group = UTL_continuation_group::create();
    std::atomic<int> completions { 0 };
    std::atomic<uint32_t> completed_on { 0 };
    function_task waiter([&] {
        ++completions;
        completed_on = UTL_current_thread_id();
    });
    group->add_continuation(UTL_continuation(&waiter, job_system::run_inline));

    // Three members on three threads, finishing in the order the test opens their gates.
    std::vector<light_semaphore*> gates(3);
    std::vector<std::atomic<uint32_t>> ids(3);
    std::vector<std::thread> members;
    for (int i = 0; i < 3; ++i) {
        light_semaphore_create(&gates[i], 0, "member");
        // The continuation is made here, on the test's thread, and moved into the member. Made
        // inside the new thread it could come too late, after the group's own handle is released
        // below, and the group might complete early. The lambda is mutable because dispatching
        // changes the captured continuation.
        members.emplace_back([&, i, finished = group->make_continuation()]() mutable {
            ids[i] = UTL_current_thread_id();
            // The wait has a limit, so if a gate never opens the member skips its dispatch and the
            // completion count fails instead of the test hanging.
            if (light_semaphore_wait(gates[i], 20000))
                finished.dispatch();
        });
    }
    group.reset(); // only the members hold it now
    // Each member is joined before the next gate opens, which fixes the finishing order as 2, 0,
    // 1. Member 1 is therefore last, and the waiter has to run on its thread.
    for (int i : { 2, 0, 1 }) {
        light_semaphore_post(gates[i]);
        members[i].join();
    }
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(completed_on.load(), ids[1].load());
    for (light_semaphore* gate : gates)
        light_semaphore_destroy(gate);
}

TEST_F(continuation, groups_finished_concurrently_complete_exactly_once)
{
    make_pool(4, 2);
    constexpr int groups = 300, members = 6;
    std::atomic<int> completions { 0 };
    std::vector<std::unique_ptr<function_task>> waiters;
    std::vector<std::unique_ptr<function_task>> member_tasks;
    // Filled completely before the member tasks are built, since those capture references to its
    // elements; adding more afterwards could move the elements and leave the references dangling.
    std::vector<UTL_continuation> finishers;
    for (int g = 0; g < groups; ++g) {
        // This handle goes at the end of each pass, leaving the six member continuations as the
        // group's only holders. With 300 groups that makes 1800 dispatches.
        UTL_group_handle group = UTL_continuation_group::create();
        waiters.push_back(std::make_unique<function_task>([&] { ++completions; }));
        group->add_continuation(UTL_continuation(waiters.back().get(), job_system::background_back));
        for (int m = 0; m < members; ++m)
            finishers.push_back(group->make_continuation());
    }
    // Every member finishes on a worker, all at once.
    for (UTL_continuation& finisher : finishers)
        member_tasks.push_back(std::make_unique<function_task>([&finisher] { finisher.dispatch(); }));
    // The address decides the queue and so mixes the members over two contexts: shifted by four
    // bits, an address ending in 0x50 gives an odd number and context 1, one ending in 0x60 an
    // even number and context 3.
    for (auto& task : member_tasks)
        job_dispatch(task.get(), (reinterpret_cast<uintptr_t>(task.get()) >> 4) % 2 ? 1 : 3);
    EXPECT_TRUE(wait_for([&] { return completions.load() == groups; }));
    // The wait above ends as soon as the count reaches 300. The pause gives a group that completes
    // twice time to push it past that.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(completions.load(), groups);
}

TEST_F(continuation, draining_helps_with_the_main_threads_and_the_pools_work_until_the_group_is_done)
{
    make_pool(1, 1);
    shell_steps shell;
    // The only background worker is held: the group's background member can only run because the main thread
    // or the realtime worker helps.
    gate_task held;
    job_dispatch(&held, job_system::background_back);
    ASSERT_TRUE(wait_for([&] { return held.entered(); }));

    UTL_group_handle group = UTL_continuation_group::create();
    event_log log;
    // The continuation sits behind a shared pointer, so the lambda stays copyable and can dispatch
    // from its const call operator. Logging comes before the dispatch, so once the group is done
    // both entries are in the log.
    auto member = [&](const char* what, UTL_continuation finished) {
        return std::make_unique<function_task>([&log, what, f = std::make_shared<UTL_continuation>(
                                                               std::move(finished))] {
            log.add(std::string(what) + (UTL_get_thread_name().empty() ? " main" : " worker"));
            f->dispatch();
        });
    };
    // An empty name marks this thread as the main one in the log, since pool workers carry names.
    UTL_set_thread_name("");
    auto on_runloop = member("runloop", group->make_continuation());
    auto on_background = member("background", group->make_continuation());
    job_dispatch(on_runloop.get(), job_system::runloop);
    job_dispatch(on_background.get(), job_system::background_back);

    {
        test_reaper reaper;
        UTL_drain_until_group_done_and_release(std::move(group));
    }
    // Draining turns helping on for its own duration, so it has to be off again on return.
    EXPECT_FALSE(pool->is_helping());
    const auto events = log.events();
    ASSERT_EQ(events.size(), 2u);
    // Only the runloop member is tied to one thread. The background member may run on this thread
    // or on the realtime worker, so its suffix is left unchecked.
    EXPECT_NE(std::find(events.begin(), events.end(), "runloop main"), events.end());
    EXPECT_GT(s_alert_passes.load(), 0);
    EXPECT_GT(shell.device.retired.load(), 0);
    // Opened only after the checks, so the held worker could not have run the background member.
    // Waiting for the gate task to finish keeps the local alive until the worker is through with
    // it.
    held.open();
    EXPECT_TRUE(wait_for([&] { return held.finished(); }));
}

TEST_F(continuation, draining_a_group_that_completes_on_release_never_enters_the_loop)
{
    shell_steps shell;
    UTL_group_handle group = UTL_continuation_group::create();
    // The group has no members, so giving up the moved handle completes it before a first pass is
    // needed.
    UTL_drain_until_group_done_and_release(std::move(group));
    EXPECT_EQ(s_alert_passes.load(), 0);
    EXPECT_EQ(shell.device.retired.load(), 0);

    int checks = 0;
    // The predicate is asked before the first pass: one call raises checks to 1, which already
    // satisfies it, so neither step of the loop runs.
    drain_until([&] { return ++checks > 0; }); // holds at once
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(s_alert_passes.load(), 0);
    EXPECT_DEATH(drain_until({}), "predicate");
}

namespace {

// Object and log are references held in the coroutine frame, so the caller's locals have to live
// until it has resumed and logged.
UTL_detached_coroutine await_object(UTL_continuable& object, uint8_t context, event_log& log)
{
    co_await continuable_awaiter { context, &object, {} };
    log.add(UTL_get_thread_name());
}

// The handle is moved on into the awaiter. A copy left in the frame would be a reference that goes
// only after the resume it is holding up, and the group would never complete.
UTL_detached_coroutine await_group(UTL_group_handle group, uint8_t context, event_log& log)
{
    co_await group_awaiter { context, std::move(group), {} };
    log.add("group done on " + UTL_get_thread_name());
}

}

TEST_F(continuation, coroutines_resume_on_the_context_their_awaiter_names)
{
    make_pool(1, 1);
    UTL_set_thread_name("Main Thread");
    event_log log;
    UTL_continuable on_runloop, on_background;
    await_object(on_runloop, job_system::runloop, log);
    await_object(on_background, job_system::background_back, log);
    EXPECT_EQ(log.size(), 0u);

    // Completed from a worker: the runloop coroutine still resumes on the thread that runs the runloop.
    function_task complete_both([&] {
        on_runloop.complete();
        on_background.complete();
    });
    job_dispatch(&complete_both, job_system::realtime_back);
    // One log entry together with one runloop entry means that the background coroutine has
    // resumed while the other is queued but not run, so the first entry can only be the worker's.
    ASSERT_TRUE(wait_for([&] { return log.size() == 1 && runloop_entry_count() == 1; }));
    EXPECT_EQ(log.events()[0], "Pool worker (background - 1)");
    EXPECT_EQ(runloop_run_tasks(15, 5000), 1u);
    EXPECT_EQ(log.events()[1], "Main Thread");
}

TEST_F(continuation, a_group_awaiter_holding_the_last_reference_resumes_at_once)
{
    UTL_set_thread_name("Main Thread");
    event_log log;
    // The awaiter ends up with the only reference, so giving it up completes the group and the log
    // line is written before this call returns.
    await_group(UTL_continuation_group::create(), job_system::run_inline, log);
    EXPECT_EQ(log.events(), (std::vector<std::string> { "group done on Main Thread" }));

    UTL_group_handle group = UTL_continuation_group::create();
    UTL_continuation member = group->make_continuation();
    // Here the member still holds a reference, so the coroutine stays suspended and the log stays
    // at 1 until the member is dispatched.
    await_group(std::move(group), job_system::run_inline, log);
    EXPECT_EQ(log.size(), 1u);
    member.dispatch();
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(continuation, a_cancel_request_is_shared_and_stays_set)
{
    cancel_handle* handle = cancel_handle_create();
    // Creation gives one reference and this adds a second, so two releases are due, and the handle
    // may still be read after the first.
    handle->add_reference();
    EXPECT_FALSE(handle->is_cancel_requested());
    handle->request_cancel();
    EXPECT_TRUE(handle->is_cancel_requested());
    cancel_handle_release(handle);
    EXPECT_TRUE(handle->is_cancel_requested()); // one holder left
    cancel_handle_release(handle); // freed (the leak checker would see it otherwise)

    cancel_handle embedded;
    cancel_handle_init(&embedded);
    cancel_handle_release(&embedded); // the block belongs to its owner: not freed
    EXPECT_FALSE(embedded.is_cancel_requested());
}
