/*
 * Exercises what happens when an allocation fails: the held reserve is given up, the low-memory
 * flag goes up, a report reaches the log, and the caller gets memory, null or bad_alloc. The
 * fixture resets that process-wide state around each test and starts the debug log in the test's
 * own folder, so log() shows what that test caused. Failures come from a counting allocator
 * installed through low_memory_set_malloc, from a size the real allocator cannot serve, or from
 * calling the new handler directly.
 */
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "tools/testing/sanitizer_default_options.h"
#include "tools/testing/test_folder.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <thread>
#include <vector>

// A failed allocation must come back as null here, as it does in a build without sanitizers, instead of ending
// the test program. (This program's definition takes the place of the one every program of the build links.)
extern "C" const char* __asan_default_options()
{
    // The adjacent literals join at compile time, so the macro has to expand to a string literal;
    // the leading colon separates this option from those before it.
    return CORVIDA_SANITIZER_DEFAULT_OPTIONS ":allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// With a 64-bit size_t this is 2^62 - 1 bytes, more than any address space holds, so the real
// allocator refuses it at once.
constexpr size_t impossible_size = SIZE_MAX / 4;

// Fails the first n allocations of a size, then serves them.
std::atomic<int> s_failures_left { 0 };
void* failing_then_working(size_t size)
{
    // fetch_sub returns the value before the subtraction: set to 1, the first call sees 1 and
    // fails, the second sees 0 and is served. Later calls see negative numbers and are served too.
    if (s_failures_left.fetch_sub(1) > 0)
        return nullptr;
    return std::malloc(size);
}

struct low_memory_fixture : ::testing::Test {
    void SetUp() override
    {
        low_memory_reset_for_testing();
        debug_log_init(folder.path());
    }
    void TearDown() override
    {
        // The allocator hook and the new handler belong to the process, not to the fixture, and
        // would otherwise stay in force for the next test.
        low_memory_set_malloc(nullptr);
        low_memory_reset_for_testing();
        std::set_new_handler(nullptr);
        debug_log_shutdown();
    }
    std::string log() const { return folder.read("Corvida Installer Log.txt"); }
    test_folder folder;
};

}

TEST_F(low_memory_fixture, the_first_failure_releases_the_reserve_quietly_and_retries)
{
    low_memory_reserve_init();
    ASSERT_TRUE(low_memory_reserve_held());
    EXPECT_FALSE(is_low_memory());
    // Exactly one failure: the first attempt uses it up, so a non-null result proves that a second
    // attempt was made.
    s_failures_left = 1;
    low_memory_set_malloc(&failing_then_working);
    void* p = reserve_backed_malloc(4096);
    ASSERT_NE(p, nullptr);
    std::free(p);
    EXPECT_FALSE(low_memory_reserve_held());
    EXPECT_TRUE(is_low_memory());
    EXPECT_EQ(log(), ""); // nothing logged when the reserve sufficed
}

TEST_F(low_memory_fixture, a_failure_without_the_reserve_reports_twice_and_returns_null)
{
    // No reserve held: the real allocator fails for an impossible size.
    EXPECT_EQ(reserve_backed_malloc(impossible_size), nullptr);
    const std::string text = log();
    EXPECT_NE(text.find("E/MEM: Malloc failed to allocate "), std::string::npos);
    size_t reports = 0;
    // Starting the next search at + 1 steps past the match just counted; from the same position
    // find would return it forever.
    for (size_t at = text.find("E/MEM: Memory status information:"); at != std::string::npos;
         at = text.find("E/MEM: Memory status information:", at + 1))
        ++reports;
    EXPECT_EQ(reports, 2u);
    EXPECT_NE(text.find("E/MEM: Physical memory usage: "), std::string::npos);
    EXPECT_NE(text.find("E/MEM: Process information:"), std::string::npos);
}

TEST_F(low_memory_fixture, the_report_releases_a_held_reserve)
{
    low_memory_reserve_init();
    log_memory_status();
    EXPECT_FALSE(low_memory_reserve_held());
    EXPECT_TRUE(is_low_memory());
}

TEST_F(low_memory_fixture, flagging_malloc_never_touches_the_reserve)
{
    low_memory_reserve_init();
    EXPECT_EQ(flagging_malloc(impossible_size), nullptr);
    EXPECT_TRUE(is_low_memory());
    EXPECT_TRUE(low_memory_reserve_held());
    // The raised flag must not block later requests: a small one is still served.
    void* p = flagging_malloc(16);
    EXPECT_NE(p, nullptr);
    std::free(p);
}

TEST_F(low_memory_fixture, the_new_handler_releases_once_then_ends_the_retries)
{
    low_memory_reserve_init();
    EXPECT_EQ(std::get_new_handler(), &low_memory_new_handler);
    // operator new calls its handler in a loop until memory is found, so a plain return means "try
    // again". With nothing left to release the handler has to throw, or that loop would never end.
    low_memory_new_handler(); // releases: the allocation may be retried
    EXPECT_FALSE(low_memory_reserve_held());
    EXPECT_THROW(low_memory_new_handler(), std::bad_alloc);
    EXPECT_NE(log().find("Memory status information:"), std::string::npos);
}

TEST_F(low_memory_fixture, racing_failures_free_the_reserve_exactly_once)
{
    low_memory_reserve_init();
    std::atomic<int> released { 0 }, reported { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // The exception has to be caught inside the thread; one that leaves a thread's
            // function ends the whole program.
            try {
                low_memory_new_handler();
                ++released;
            } catch (const std::bad_alloc&) {
                ++reported; // the reserve was already gone
            }
        });
    for (auto& t : threads)
        t.join();
    // One release and seven reports account for all eight threads; a second release would mean the
    // same block was freed twice.
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(reported.load(), 7);
    EXPECT_FALSE(low_memory_reserve_held());
    EXPECT_TRUE(is_low_memory());
}
