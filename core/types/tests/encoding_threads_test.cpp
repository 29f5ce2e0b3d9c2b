#include "core/types/encoding.h"
#include "core/types/str_utils.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// Worker threads convert case while the main thread changes the case language.
TEST(encoding_threads, case_language_changes_under_readers)
{
    std::atomic<bool> stop { false };
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&stop, &wrong] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (to_uppercase("abc \xC3\xA9") != "ABC \xC3\x89")
                    wrong.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 200; ++round)
        set_case_language(round % (language_locale_count + 1) - 1);
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
