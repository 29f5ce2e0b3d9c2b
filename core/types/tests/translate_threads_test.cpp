#include "core/types/translate.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// Workers translate while the main thread keeps installing new languages. A reader must always see one whole
// snapshot, and an old snapshot must outlive its readers (the address sanitizer catches one freed too early).
TEST(translate_threads, language_changes_under_readers)
{
    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&stop, &torn] {
            while (!stop.load(std::memory_order_relaxed)) {
                const auto tables = translate_current_tables();
                if (!tables)
                    continue;
                // Both texts of one snapshot carry that snapshot's number.
                const std::string* a = tables->find(0, "Cancel", "");
                const std::string* b = tables->find(0, "Quit", "");
                if (!a || !b || a->substr(6) != b->substr(4))
                    torn.fetch_add(1);
                const std::string via_lookup = translate_string("Cancel");
                if (via_lookup.compare(0, 6, "Cancel") != 0)
                    torn.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        auto t = std::make_shared<translation_tables>(1, 1, true);
        (void)t->insert(0, "Cancel", "", "Cancel" + std::to_string(round));
        (void)t->insert(0, "Quit", "", "Quit" + std::to_string(round));
        translate_install_tables(std::move(t));
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    translate_install_tables(nullptr);
    EXPECT_EQ(torn.load(), 0);
}
