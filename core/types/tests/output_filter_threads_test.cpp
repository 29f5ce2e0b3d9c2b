// The output filter's registry of secrets under threads: lines are filtered on several threads while another
// registers values.

#include "core/types/output_filter.h"

#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

// Threads filter lines while others register: each line comes out whole, with the values registered before it
// began hidden, and every value registered meanwhile is hidden once the threads are done.
TEST(output_filter, threads_filter_while_secrets_are_registered)
{
    UTL_scoped_services<output_filter_services> none({});
    UTL_output_filter_add_secret("ThreadS3cret-base");
    std::vector<std::thread> threads;
    std::atomic<int> wrong { 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                if (t == 0 && i % 100 == 0)
                    UTL_output_filter_add_secret("ThreadS3cret-" + std::to_string(i));
                if (UTL_filtered_output("x ThreadS3cret-base y") != "x {redacted} y")
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < 2000; i += 100)
        EXPECT_EQ(UTL_filtered_output("ThreadS3cret-" + std::to_string(i) + "!"), "{redacted}!") << i;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators count what they hand out (their allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The bytes the process holds on its heap now, as the sanitizer's allocator or the C library's counts them.
size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace

// A command line may register a new password with every line it is sent: the registry holds what it was told once,
// not every list it has been (which grew with the square of the registrations). Last in this program: the values
// stay registered.
TEST(output_filter, many_registrations_hold_the_registry_once)
{
    constexpr size_t count = 1000;
    const size_t before = heap_in_use();
    for (size_t i = 0; i < count; ++i)
        UTL_output_filter_add_secret("registered-many-" + std::to_string(i) + std::string(48, 'x'));
    const size_t grown = heap_in_use() - before;
    // About 100 bytes a value held once; every list kept would be some 50 MB.
    EXPECT_LT(grown, 4u * 1024 * 1024) << grown << " bytes for " << count << " values";
    EXPECT_EQ(UTL_filtered_output("a registered-many-999" + std::string(48, 'x') + " b"), "a {redacted} b");
}
