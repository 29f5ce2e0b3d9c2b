/*
 * Changes the affinity and priority of a running thread and reads them back, with a second thread
 * as witness that nothing else moved. parked_thread keeps its thread waiting on a semaphore, so
 * the handle stays usable until the destructor lets the thread go and joins it.
 */
#include "platform/semaphore.h"
#include "platform/threads.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

// A thread that stays alive until the test lets it go (or the reaper's 10 s pass), so that its placement can be
// changed and read back.
struct parked_thread {
    parked_thread()
    {
        int error = 0;
        // Created before the thread, which receives it as its parameter.
        gate = platform_semaphore_create(0, &error);
        thread = platform_thread_create(
            [](void* p) -> uint32_t {
                int error = 0;
                return platform_semaphore_wait(static_cast<platform_semaphore*>(p), 10000, &error)
                        == platform_wait_result::signalled
                    ? 0
                    : 1;
            },
            gate, &id, &error);
    }
    ~parked_thread()
    {
        // The release must come before the join, which would otherwise last until the wait times
        // out. The semaphore is destroyed only after the join, since the thread may still be using
        // it.
        platform_semaphore_release(gate);
        uint32_t exit_code = 0;
        int error = 0;
        platform_thread_join(thread, &exit_code, &error);
        EXPECT_EQ(exit_code, 0u) << "the thread was released by its reaper, not by the test";
        platform_semaphore_destroy(gate);
    }
    platform_semaphore* gate = nullptr;
    platform_thread* thread = nullptr;
    uint32_t id = 0;
};

}

TEST(platform_thread_placement, affinity_is_applied_to_that_thread_only)
{
    parked_thread worker;
    ASSERT_NE(worker.thread, nullptr);
    uint64_t allowed = 0;
    ASSERT_EQ(platform_thread_get_affinity(worker.thread, &allowed), 0);
    ASSERT_NE(allowed, 0u);
    // Isolates the lowest set bit: for 1100 in binary, the complement plus one ends in 0100, and
    // the AND leaves 0100. The chosen processor is thus one the thread may already use.
    const uint64_t lowest = allowed & (~allowed + 1);
    ASSERT_EQ(platform_thread_set_affinity(worker.thread, lowest), 0);
    uint64_t now = 0;
    ASSERT_EQ(platform_thread_get_affinity(worker.thread, &now), 0);
    EXPECT_EQ(now, lowest);

    parked_thread other;
    uint64_t others = 0;
    ASSERT_EQ(platform_thread_get_affinity(other.thread, &others), 0);
    // On Linux a new thread inherits its creator's affinity, so this also shows that the test's
    // own thread was not narrowed.
    EXPECT_EQ(others, allowed);

    EXPECT_EQ(platform_thread_set_affinity(worker.thread, 0), EINVAL);
    EXPECT_EQ(platform_thread_set_affinity(nullptr, 1), EINVAL);
}

TEST(platform_thread_placement, raising_the_priority_lowers_the_nice_value_or_is_refused)
{
    parked_thread worker;
    parked_thread other;
    int before = 0, other_before = 0;
    ASSERT_EQ(platform_thread_get_nice(worker.thread, &before), 0);
    ASSERT_EQ(platform_thread_get_nice(other.thread, &other_before), 0);
    const int rc = platform_thread_raise_priority(worker.thread);
    int after = 0, other_after = 0;
    ASSERT_EQ(platform_thread_get_nice(worker.thread, &after), 0);
    ASSERT_EQ(platform_thread_get_nice(other.thread, &other_after), 0);
    // Both outcomes are valid, depending on the privileges of the process; a refusal must leave
    // the nice value as it was.
    if (rc == EPERM) {
        EXPECT_EQ(after, before);
    } else {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(after, before - 1);
    }
    EXPECT_EQ(other_after, other_before);
}
