#include "core/thread/UTL_thread.h"
#include "core/thread/light_semaphore.h"
#include "tools/testing/wait_for.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// The queue holds opaque task pointers; these tests give it distinct addresses.
resume_base* task(uintptr_t n) { return reinterpret_cast<resume_base*>(n * 16); }

std::vector<resume_base*> drain(task_queue* q)
{
    std::vector<resume_base*> out;
    while (resume_base* t = task_queue_pop(q, 0))
        out.push_back(t);
    return out;
}

struct semaphore_fixture : ::testing::Test {
    void SetUp() override { light_semaphore_create(&sem, 0, "&q->count"); }
    void TearDown() override { light_semaphore_destroy(sem); }
    light_semaphore* sem = nullptr;
};

}

TEST_F(semaphore_fixture, a_try_on_zero_takes_nothing_and_changes_nothing)
{
    EXPECT_EQ(light_semaphore_wait(sem, 0), 0);
    EXPECT_EQ(sem->count.load(), 0);
    light_semaphore_post(sem);
    light_semaphore_post(sem);
    EXPECT_EQ(sem->count.load(), 2);
    EXPECT_EQ(light_semaphore_wait(sem, 0), 1);
    EXPECT_EQ(light_semaphore_wait(sem, 5), 1); // banked: no kernel wait
    EXPECT_EQ(light_semaphore_wait(sem, 0), 0);
    EXPECT_EQ(sem->count.load(), 0);
}

TEST_F(semaphore_fixture, a_timed_out_wait_gives_its_claim_back)
{
    EXPECT_EQ(light_semaphore_wait(sem, 20), 0);
    EXPECT_EQ(sem->count.load(), 0);
    // The count is usable afterwards: one post, one take, nothing left over.
    light_semaphore_post(sem);
    EXPECT_EQ(light_semaphore_wait(sem, 0), 1);
    EXPECT_EQ(sem->count.load(), 0);
}

TEST_F(semaphore_fixture, a_blocked_waiter_is_woken_by_a_post)
{
    std::atomic<int> result { -1 };
    std::thread waiter([&] { result = light_semaphore_wait(sem, light_semaphore_infinite); });
    // Wait until the waiter has made its claim, so the post has to go through the kernel semaphore.
    while (sem->count.load() >= 0)
        std::this_thread::yield();
    light_semaphore_post(sem);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(sem->count.load(), 0);
}

TEST_F(semaphore_fixture, posts_racing_timeouts_never_lose_or_invent_a_count)
{
    // Short waits time out while posts arrive: whichever way each race goes, every post is taken exactly once
    // and the count ends at zero, never at -1 or +1.
    //
    // A wait with a time-out must also come back. When one times out in the kernel just as a post arrives, the
    // post's release may go to a waiter that claimed after it; the first must then give its claim back instead
    // of waiting for a release that another took, which would hold it until some later post. So after each
    // round, once its posts are all taken, every waiter has to come back empty-handed from a wait it began after
    // the round: a waiter left sleeping in the kernel never does. Many short rounds give the race many endings
    // to be caught at, and eight waiters beside the poster make it likely that one is preempted at the wrong point.
    constexpr int rounds = 1000, posts_per_round = 32, waiter_count = 8;
    std::atomic<int> taken { 0 };
    std::atomic<int> round { 0 }; // the waiters stop at -1
    std::vector<std::atomic<int>> came_back_empty_in(waiter_count); // the round in which a wait last timed out
    std::vector<std::thread> waiters;
    for (int i = 0; i < waiter_count; ++i)
        waiters.emplace_back([&, i] {
            for (int r = round.load(); r >= 0; r = round.load()) {
                if (light_semaphore_wait(sem, 1))
                    ++taken;
                else
                    came_back_empty_in[static_cast<size_t>(i)].store(r);
            }
        });
    bool all_taken = true, all_came_back = true;
    int last_round = 0;
    for (int r = 1; r <= rounds && all_taken && all_came_back; ++r) {
        last_round = r;
        for (int i = 0; i < posts_per_round; ++i)
            light_semaphore_post(sem);
        all_taken = wait_for([&] { return taken.load() == r * posts_per_round; });
        round.store(r);
        all_came_back = wait_for([&] {
            for (const auto& w : came_back_empty_in)
                if (w.load() != r)
                    return false;
            return true;
        });
    }
    const bool settled = all_taken && all_came_back;
    round.store(-1);
    if (!settled) {
        // A waiter still asleep in the kernel needs a post to come out and be joined; the verdict stands.
        for (int i = 0; i < waiter_count; ++i)
            light_semaphore_post(sem);
    }
    for (auto& w : waiters)
        w.join();
    ASSERT_TRUE(all_taken) << "round " << last_round << ": a post was never taken";
    ASSERT_TRUE(all_came_back) << "round " << last_round << ": a waiter with a 1 ms time-out did not come back";
    EXPECT_EQ(taken.load(), rounds * posts_per_round);
    EXPECT_EQ(sem->count.load(), 0);
}

TEST(task_queue, front_and_back_pushes_keep_array_order)
{
    task_queue* q = task_queue_create();
    task_queue_push_back(q, task(100)); // x
    resume_base* const front[] = { task(1), task(2) };
    task_queue_push(q, front, 2, true);
    resume_base* const back[] = { task(7), task(8) };
    task_queue_push(q, back, 2, false);
    EXPECT_EQ(drain(q), (std::vector<resume_base*> { task(1), task(2), task(100), task(7), task(8) }));
    EXPECT_EQ(task_queue_pop(q, 0), nullptr); // empty: at once
    EXPECT_EQ(q->available->count.load(), 0);
    task_queue_destroy(q);
}

TEST(task_queue, a_queued_null_pops_as_null_but_is_consumed)
{
    task_queue* q = task_queue_create();
    task_queue_push_back(q, nullptr);
    task_queue_push_back(q, task(3));
    EXPECT_EQ(task_queue_pop(q, 0), nullptr);
    EXPECT_EQ(task_queue_pop(q, 0), task(3));
    task_queue_destroy(q);
}

TEST(task_queue, many_producers_and_consumers_deliver_every_task_once)
{
    task_queue* q = task_queue_create();
    constexpr int producers = 4, per_producer = 2500, consumers = 4;
    std::vector<std::atomic<int>> seen(producers * per_producer + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&] {
            // A null task ends a consumer.
            while (resume_base* t = task_queue_pop(q, light_semaphore_infinite))
                ++seen[reinterpret_cast<uintptr_t>(t) / 16];
        });
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 1; i <= per_producer; ++i) {
                const uintptr_t n = static_cast<uintptr_t>(p * per_producer + i);
                if (i % 3 == 0) {
                    resume_base* const pair[] = { task(n) };
                    task_queue_push(q, pair, 1, i % 2 == 0);
                } else {
                    task_queue_push_back(q, task(n));
                }
            }
        });
    for (int p = 0; p < producers; ++p)
        threads[static_cast<size_t>(consumers + p)].join();
    for (int c = 0; c < consumers; ++c)
        task_queue_push_back(q, nullptr);
    for (int c = 0; c < consumers; ++c)
        threads[static_cast<size_t>(c)].join();
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_EQ(seen[i].load(), 1) << "task " << i;
    task_queue_destroy(q);
}
