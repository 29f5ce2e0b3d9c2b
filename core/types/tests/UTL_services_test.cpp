// The services record: empty until installed, guards that put back what they replaced (so one test cannot leave
// its record behind for the next), a loaded record that outlives its replacement, and whole records under
// readers on other threads.

#include "core/types/UTL_services.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A record of its own for each test, so that the tests do not see each other's installs.
struct nesting_services {
    std::function<std::string()> name {};
};
struct lifetime_services {
    std::function<int()> value {};
};
struct pair_services {
    std::function<int()> first {};
    std::function<int()> second {};
};
struct once_services {
    std::function<int()> value {};
};

std::string name_now()
{
    const auto services = UTL_services<nesting_services>::get();
    return services->name ? services->name() : "(empty)";
}

} // namespace

TEST(UTL_services, guards_put_back_the_record_they_replaced)
{
    ASSERT_NE(UTL_services<nesting_services>::get(), nullptr);
    EXPECT_EQ(name_now(), "(empty)");
    {
        UTL_scoped_services<nesting_services> outer({ .name = [] { return std::string("outer"); } });
        EXPECT_EQ(name_now(), "outer");
        {
            UTL_scoped_services<nesting_services> inner({ .name = [] { return std::string("inner"); } });
            EXPECT_EQ(name_now(), "inner");
            UTL_scoped_services<nesting_services> cleared({});
            EXPECT_EQ(name_now(), "(empty)");
        }
        EXPECT_EQ(name_now(), "outer");
    }
    EXPECT_EQ(name_now(), "(empty)");

    // What start-up installs is what a test's guard gives back at its end.
    UTL_services<nesting_services>::install({ .name = [] { return std::string("start-up"); } });
    {
        UTL_scoped_services<nesting_services> test({ .name = [] { return std::string("test"); } });
        EXPECT_EQ(name_now(), "test");
    }
    EXPECT_EQ(name_now(), "start-up");
    (void)UTL_services<nesting_services>::exchange(nullptr);
    EXPECT_EQ(name_now(), "(empty)");
}

// A record assembled by copying the installed one, changing members and installing it again loses what a provider
// installs before the copy is taken. Records are built whole and installed once, and the checked builds stop a
// second install; a test's guards come and go without counting as installs.
TEST(UTL_services, a_record_installed_twice_ends_the_process_in_checked_builds)
{
#if CORVIDA_THREAD_CHECKS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            UTL_services<once_services>::install({ .value = [] { return 1; } });
            {
                UTL_scoped_services<once_services> test({ .value = [] { return 2; } });
            }
            if (UTL_services<once_services>::get()->value() == 1)
                UTL_services<once_services>::install({ .value = [] { return 3; } });
            std::exit(0);
        },
        "once_services.*installed twice");
#else
    GTEST_SKIP() << "built without CORVIDA_THREAD_CHECKS";
#endif
}

TEST(UTL_services, a_loaded_record_and_its_captures_live_until_the_last_caller_lets_go)
{
    auto state = std::make_shared<int>(7);
    std::weak_ptr<int> watch = state;
    std::shared_ptr<const lifetime_services> loaded;
    {
        UTL_scoped_services<lifetime_services> guard({ .value = [state] { return *state; } });
        state.reset();
        loaded = UTL_services<lifetime_services>::get();
    }
    EXPECT_EQ(UTL_services<lifetime_services>::get()->value, nullptr);
    ASSERT_FALSE(watch.expired()) << "the guard's end freed what a caller still uses";
    EXPECT_EQ(loaded->value(), 7);
    loaded.reset();
    EXPECT_TRUE(watch.expired());
}

// Workers call through the record while the main thread keeps replacing it, as tests do while pool workers of an
// earlier test still run. Each worker must see whole records (both members from one install), and a replaced
// record must outlive its callers (the address sanitizer catches one freed too early).
TEST(UTL_services, readers_on_other_threads_see_whole_records)
{
    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    std::atomic<int> calls { 0 };
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const auto services = UTL_services<pair_services>::get();
                if (!services->first)
                    continue;
                if (services->first() != services->second())
                    torn.fetch_add(1);
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        auto number = std::make_shared<int>(round);
        UTL_scoped_services<pair_services> guard(
            { .first = [number] { return *number; }, .second = [number] { return *number; } });
        // Let the readers in at least once per ten rounds, without waiting on time.
        if (round % 10 == 0) {
            const int seen = calls.load();
            while (calls.load() == seen)
                std::this_thread::yield();
        }
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(UTL_services<pair_services>::get()->first, nullptr);
}
