/*
 * Puts four translating threads against a main thread that keeps installing and clearing
 * languages, then checks the answers they got and the lines they recorded.
 */
#include "core/lang/language.h"
#include "core/lang/tests/lang_test_support.h"
#include "core/lang/translation_files.h"
#include "core/types/translate.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

// Workers translate (and record what is missing) while the main thread switches languages back and forth. Each
// language's gaps are written once per switch, whole lines only, however many threads miss them at once.
TEST(translation_threads, switching_languages_under_translating_workers)
{
    // There is no fixture here, so the test resets the shared state itself, at the start and at
    // the end.
    reset_language_state();
    lang_temp_folder work;
    scoped_working_folder in(work.path());
    set_dump_untranslated(true);
    load_translation_file(1);

    std::atomic<bool> stop { false };
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&stop, &wrong, t] {
            const std::string own = "Worker text " + std::to_string(t);
            while (!stop.load(std::memory_order_relaxed)) {
                const std::string cancel = translate_string("Cancel");
                // French, German and English are the possible answers during the switching;
                // anything else means a thread saw a broken state.
                if (cancel != "Annuler" && cancel != "Abbrechen" && cancel != "Cancel")
                    wrong.fetch_add(1);
                if (translate_string(own) != own || translate_string("Shared gap") != "Shared gap")
                    wrong.fetch_add(1);
            }
        });
    }
    // Rounds repeat in threes: German, French, then cleared to English.
    for (int round = 0; round < 40; ++round) {
        if (round % 3 == 2)
            clear_translations();
        else
            load_translation_file(round % 3 == 0 ? 2 : 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    // Joining comes before the results are read, so no worker can still count or record.
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);

    close_untranslated_strings();
    std::istringstream lines(work.read("Untranslated Strings.txt"));
    std::string line;
    std::set<std::string> distinct;
    while (std::getline(lines, line)) {
        // A torn or interleaved line would match neither form.
        const bool known
            = line == "STRING Shared gap%%for_context::%%====Shared gap" || line.rfind("STRING Worker text ", 0) == 0;
        EXPECT_TRUE(known) << line;
        distinct.insert(line);
    }
    // Four worker texts and the shared one; the set absorbs the repeats that each switch allows.
    EXPECT_EQ(distinct.size(), 5u);
    reset_language_state();
}
