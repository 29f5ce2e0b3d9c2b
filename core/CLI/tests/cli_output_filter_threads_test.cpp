// The output filter reads the command line's secret words from any thread (the log filters every line under its
// own lock, on whichever thread writes it) while the main thread registers them at start-up and drops them at
// shutdown. Run under ThreadSanitizer.

#include "core/CLI/CLI_base.h"
#include "core/types/output_filter.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

TEST(cli_output_filter_threads, the_secret_words_are_read_from_other_threads_while_the_main_thread_changes_them)
{
    const std::string secret_line = "Test failed: during \"browser credentials ace S3cret\"";
    const std::string hidden_line = "Test failed: during \"browser credentials ********";
    const std::string plain_line = "0:00:01.250 I/HTTP: the stored credentials were renewed";
    std::atomic<bool> stop { false };
    std::atomic<int> wrong { 0 };
    std::atomic<int> hidden { 0 };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            std::vector<output_filter_place> places;
            while (!stop.load()) {
                // While the words are registered the line is hidden, else it leaves as it is; never anything else.
                places.clear();
                if (CLI_hide_secret_words(secret_line, places)) {
                    hidden.fetch_add(1);
                    if (UTL_output_filter_hide_places(secret_line, places) != hidden_line)
                        wrong.fetch_add(1);
                }
                places.clear();
                if (CLI_hide_secret_words(plain_line, places))
                    wrong.fetch_add(1);
            }
        });
    }
    // The main thread's start-ups and shutdowns; each shutdown waits until a reader has seen the words.
    for (int round = 0; round < 30; ++round) {
        CLI_register_secret_words("browser credentials", 1);
        CLI_register_secret_words("sign in", 1);
        for (const int seen = hidden.load(); hidden.load() == seen;)
            std::this_thread::yield();
        CLI_shutdown();
    }
    stop.store(true);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}
