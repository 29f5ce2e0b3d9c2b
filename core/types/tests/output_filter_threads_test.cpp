// The output filter's registry of secrets under threads: lines are filtered on several threads while another
// registers values.

#include "core/types/output_filter.h"

#include <atomic>
#include <gtest/gtest.h>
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
