/*
 * Checks a list of hooks that are called with a shared argument on each run. Adding a hook returns
 * a handle that owns the registration: destroying or resetting it removes the hook, and moving it
 * passes the registration on. A run works on the hooks present when it starts and returns once
 * they have finished, so handles may come and go meanwhile, from inside a hook or from other
 * threads.
 */
#include "core/thread/UTL_continuation.h"
#include "core/thread/hook_list.h"
#include "job_test_support.h"

#include <atomic>
#include <memory>

namespace {

struct hook_list_suite : pool_fixture { };

}

TEST_F(hook_list_suite, every_hook_runs_once_per_run_with_the_current_argument_and_run_waits_for_all)
{
    make_pool(1, 2);
    hook_list<int> list(1);
    std::mutex lock;
    std::vector<std::pair<int, int>> seen; // hook, argument
    std::vector<hook_list_base::hook_handle> handles;
    // One hook per mode the batch knows: inline, the running thread's queue, the realtime queue back and front.
    for (int mode = 0; mode < 4; ++mode) {
        handles.push_back(list.add_hook(mode, [&, mode](int argument) {
            // Modes 2 and 3 run on realtime workers, so hooks may append at the same moment.
            std::lock_guard guard(lock);
            seen.emplace_back(mode, argument);
        }));
    }
    test_reaper reaper;
    list.run();
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(seen.size(), 4u); // run() returned: every hook has finished
        // Hooks on different threads finish in no fixed order, so the pairs are sorted before they
        // are compared.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::pair<int, int>> { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 } }));
        seen.clear();
    }
    list.set_argument(7);
    list.run();
    std::lock_guard guard(lock);
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& [mode, argument] : seen)
        EXPECT_EQ(argument, 7) << "mode " << mode;
}

TEST_F(hook_list_suite, a_destroyed_or_reset_handle_removes_its_hook_and_a_handle_may_outlive_its_list)
{
    std::vector<int> ran;
    // Held by pointer so that the list can be destroyed while handles to it still exist.
    auto list = std::make_unique<hook_list<int>>();
    hook_list_base::hook_handle first = list->add_hook(0, [&](int) { ran.push_back(1); });
    {
        hook_list_base::hook_handle scoped = list->add_hook(0, [&](int) { ran.push_back(2); });
        EXPECT_EQ(list->hook_count(), 2u);
    }
    hook_list_base::hook_handle third = list->add_hook(0, [&](int) { ran.push_back(3); });
    hook_list_base::hook_handle moved = std::move(third); // the hook stays with the handle it moved to
    third.reset(); // an empty handle removes nothing
    list->run();
    EXPECT_EQ(ran, (std::vector<int> { 1, 3 }));

    moved.reset();
    EXPECT_FALSE(moved.is_registered());
    EXPECT_TRUE(first.is_registered());
    ran.clear();
    list->run();
    EXPECT_EQ(ran, (std::vector<int> { 1 }));

    list.reset();
    EXPECT_FALSE(first.is_registered());
    first.reset(); // the list is gone: nothing to remove, nothing touched
}

TEST_F(hook_list_suite, a_hook_may_remove_hooks_while_the_list_runs_and_the_change_counts_from_the_next_run)
{
    hook_list<UTL_continuation_group*> list;
    int second_runs = 0;
    // Declared ahead of the first hook because that hook captures it by reference, though it is
    // only filled afterwards.
    hook_list_base::hook_handle second;
    hook_list_base::hook_handle first = list.add_hook(0, [&](UTL_continuation_group*) { second.reset(); });
    second = list.add_hook(0, [&](UTL_continuation_group*) { ++second_runs; });
    list.run();
    EXPECT_EQ(second_runs, 1); // the run had already taken it
    list.run();
    EXPECT_EQ(second_runs, 1);
    EXPECT_EQ(list.hook_count(), 1u);
}

TEST_F(hook_list_suite, threads_add_and_remove_hooks_while_another_runs_the_list)
{
    hook_list<int> list(5);
    std::atomic<int> calls { 0 };
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // The handle dies at the end of each pass, so its hook may be removed while a run
                // that already took it is still to call it. The lambda therefore touches only the
                // counter, which outlives the list's runs.
                hook_list_base::hook_handle handle = list.add_hook(0, [&](int argument) { calls.fetch_add(argument); });
                std::this_thread::yield();
            }
        });
    }
    hook_list_base::hook_handle kept = list.add_hook(1, [&](int argument) { calls.fetch_add(argument); });
    for (int i = 0; i < 200; ++i)
        list.run();
    stop.store(true);
    // The threads are joined before counting, so their last handles are gone and just the kept
    // hook is left.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(list.hook_count(), 1u);
    EXPECT_GE(calls.load(), 200 * 5); // the kept hook ran every time; the others as they came and went
}
