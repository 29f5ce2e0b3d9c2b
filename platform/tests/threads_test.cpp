/*
 * Exercises thread start and join, thread names, thread-local slots and semaphore waits on real
 * threads. Where a result belongs to one thread, a second thread stores it in a local of the test
 * and is joined before the test reads it. That join is what lets most of these locals be plain
 * variables.
 */
#include "platform/semaphore.h"
#include "platform/threads.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The process's name as ps, top and pgrep read it: the main thread's.
std::string process_name()
{
    // This entry names the main thread whichever thread reads it. getline drops the newline, and a
    // failed read gives an empty string, which the caller checks for.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

TEST(platform_threads, create_reports_the_new_threads_own_id_and_join_returns_its_exit_code)
{
    struct shared {
        std::atomic<uint32_t> seen_id { 0 };
    } s;
    uint32_t id = 0;
    // Starts at a value other than 0, so the check below proves that a successful create stores 0.
    int error = -1;
    platform_thread* t = platform_thread_create(
        [](void* p) -> uint32_t {
            static_cast<shared*>(p)->seen_id = platform_current_thread_id();
            return 42;
        },
        &s, &id, &error);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(error, 0);
    uint32_t exit_code = 0;
    ASSERT_TRUE(platform_thread_join(t, &exit_code, &error));
    EXPECT_EQ(exit_code, 42u);
    EXPECT_NE(id, 0u);
    // platform_thread_create waits until the new thread has published its kernel id, so the id is
    // already valid when it returns.
    EXPECT_EQ(id, s.seen_id.load());
    EXPECT_NE(id, platform_current_thread_id());
}

TEST(platform_threads, names_are_cut_to_fifteen_bytes_between_characters)
{
    struct name_case {
        const char* name;
        const char* want;
    };
    // In the last case six three-byte characters make 18 bytes. The cut at 15 falls on a lead
    // byte, so five whole characters stay and no step back is needed.
    const name_case cases[] = {
        { "Main Thread", "Main Thread" },
        { "curl_downloader_thread", "curl_downloader" },
        // "Pool worker Ä" puts the two-byte Ä at bytes 14 and 15: it cannot be half kept.
        { "Pool worker \xC3\x84\xC3\x84", "Pool worker \xC3\x84" },
        { "Pool worker   \xC3\x84", "Pool worker   " },
        { "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
            "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" },
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        // Needs a thread of its own, because platform_set_thread_name does nothing on the main
        // thread.
        std::thread([&] {
            platform_set_thread_name(c.name);
            got = platform_get_thread_name();
        }).join();
        EXPECT_EQ(got, c.want);
    }
}

TEST(platform_threads, the_main_thread_keeps_the_process_name_and_other_threads_take_theirs)
{
    // GoogleTest runs the tests on the process's main thread.
    ASSERT_EQ(static_cast<pid_t>(platform_current_thread_id()), getpid());
    const std::string program = process_name();
    ASSERT_FALSE(program.empty());
    platform_set_thread_name("Main Thread");
    EXPECT_EQ(process_name(), program);
    EXPECT_EQ(platform_get_thread_name(), program);

    std::string worker;
    std::thread([&] {
        platform_set_thread_name("Pool worker (background - 1)");
        worker = platform_get_thread_name();
    }).join();
    // The first 15 bytes: "Pool worker " is 12 and "(ba" the other 3.
    EXPECT_EQ(worker, "Pool worker (ba");
    EXPECT_EQ(process_name(), program);
}

TEST(platform_threads, tls_slots_are_per_thread)
{
    uint32_t index = 0;
    ASSERT_TRUE(platform_tls_alloc(&index));
    int here = 1, there = 2;
    platform_tls_set(index, &here);
    // Starts non-null, so a null afterwards must have come from the empty slot of the other
    // thread.
    void* seen_there = &here;
    std::thread([&] {
        seen_there = platform_tls_get(index);
        platform_tls_set(index, &there);
    }).join();
    EXPECT_EQ(seen_there, nullptr);
    EXPECT_EQ(platform_tls_get(index), &here);
}

TEST(platform_semaphore, waits_take_counts_and_time_out)
{
    int error = 0;
    platform_semaphore* s = platform_semaphore_create(1, &error);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(platform_semaphore_wait(s, 0, &error), platform_wait_result::signalled);
    // The first wait took the only count, so a wait of 0 ms now reports a timeout at once.
    EXPECT_EQ(platform_semaphore_wait(s, 0, &error), platform_wait_result::timed_out);
    EXPECT_EQ(platform_semaphore_wait(s, 20, &error), platform_wait_result::timed_out);
    EXPECT_EQ(platform_semaphore_release(s), 0);
    // The release above left one count, so this wait has something to take and does not block.
    EXPECT_EQ(platform_semaphore_wait(s, -1, &error), platform_wait_result::signalled);
    platform_semaphore_destroy(s);
}

TEST(platform_semaphore, a_signal_does_not_end_a_wait)
{
    // A handler without SA_RESTART makes the wait return EINTR; the wait must carry on and take the post.
    struct sigaction action { };
    // A handler is needed even though it does nothing: the default action of SIGUSR1 ends the
    // process.
    action.sa_handler = [](int) {};
    struct sigaction old { };
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    int error = 0;
    platform_semaphore* s = platform_semaphore_create(0, &error);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> waiting { false };
    platform_wait_result result = platform_wait_result::failed;
    std::thread waiter([&] {
        // Set just before the wait begins, so the first signal may come too early. Five signals, 5
        // ms apart, make it likely that some arrive during the wait.
        waiting = true;
        int e = 0;
        result = platform_semaphore_wait(s, 10000, &e);
    });
    while (!waiting)
        std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        platform_sleep_ms(5);
    }
    platform_semaphore_release(s);
    waiter.join();
    EXPECT_EQ(result, platform_wait_result::signalled);
    platform_semaphore_destroy(s);
    // Restored only after the waiter has been joined, so none of the signals sent to it can meet
    // the default action.
    sigaction(SIGUSR1, &old, nullptr);
}
