/*
 * Exercises the thread wrappers: start and join, names, sleeping, a re-entrant critical section,
 * thread-local slots and random engines. The tests share no state with one another. Where a second
 * thread is needed, it writes into locals of the test and is joined before these are read, so the
 * join makes even a plain bool or pointer readable without a lock.
 */
#include "core/debug/alert.h"
#include "core/thread/UTL_thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>

TEST(UTL_thread, create_fills_both_handle_slots_and_join_returns_the_exit_code)
{
    // The id travels through the void pointer because the entry point captures nothing, which is
    // what lets it be passed as a plain function.
    std::atomic<uint32_t> id_inside { 0 };
    UTL_thread_handle handle = nullptr, second = nullptr;
    uint32_t id = 0;
    UTL_create_thread(
        [](void* p) -> uint32_t {
            static_cast<std::atomic<uint32_t>*>(p)->store(UTL_current_thread_id());
            return 7;
        },
        &id_inside, &handle, &id, &second);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle, second);
    EXPECT_EQ(UTL_join_thread(&handle), 7u);
    EXPECT_EQ(handle, nullptr);
    // Reading after the join matters: by then the thread has surely stored its own id.
    EXPECT_EQ(id, id_inside.load());
}

TEST(UTL_thread, long_names_are_kept_to_127_units_and_do_not_fail)
{
    struct name_case {
        std::string name;
        size_t kept_bytes;
    };
    const std::string euro = "\xE2\x82\xAC"; // one UTF-16 unit, three bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // two UTF-16 units, four bytes
    const name_case cases[] = {
        { "Main Thread", 11 },
        { std::string(200, 'w'), 127 },
        { std::string(126, 'w') + clef, 126 }, // the pair would be units 127 and 128
        { std::string(125, 'w') + clef + "x", 129 }, // units 126-127 fit
        { std::string(126, 'w') + euro + "x", 129 },
    };
    for (const name_case& c : cases) {
        std::string kept;
        // A fresh thread takes each name, so the runner's own name stays untouched.
        std::thread([&] {
            UTL_set_thread_name(c.name);
            kept = UTL_get_thread_name();
        }).join();
        EXPECT_EQ(kept, c.name.substr(0, c.kept_bytes));
    }
}

TEST(UTL_thread, sleep_ignores_zero_and_negative)
{
    sleep_ms(0);
    sleep_ms(-5);
    EXPECT_GE(get_processor_count(), 1);
}

TEST(UTL_thread, a_critical_section_may_be_entered_again_by_its_holder)
{
    UTL_critical_section section;
    EXPECT_EQ(section.enter(), UTL_current_thread_id());
    section.enter();
    // Starts as true so that the check below can only pass if the other thread wrote its result.
    bool other_got_it = true;
    std::thread([&] { other_got_it = section.try_enter(); }).join();
    EXPECT_FALSE(other_got_it);
    // Two enters need two leaves; after one the section would still be held.
    section.leave();
    section.leave();
    std::thread([&] {
        other_got_it = section.try_enter();
        // The thread has to leave before it ends, or the guard further down would wait for a
        // holder that is gone.
        if (other_got_it)
            section.leave();
    }).join();
    EXPECT_TRUE(other_got_it);

    UTL_critical_section_guard empty; // holds nothing: destroying it does nothing
    {
        UTL_critical_section_guard guard(section);
    }
    EXPECT_TRUE(section.try_enter());
    section.leave();
}

TEST(UTL_thread, tls_slots_and_random_engines_are_per_thread)
{
    const uint32_t slot = UTL_tls_alloc();
    ASSERT_NE(slot, UTL_tls_invalid);
    int value = 5;
    UTL_tls_set(slot, &value);
    // Starts non-null, so the null seen later must come from the other thread's slot.
    void* seen = &value;
    std::mt19937* other_engine = nullptr;
    uint32_t other_first = 0;
    std::thread([&] {
        seen = UTL_tls_get(slot);
        other_engine = &thread_random_engine();
        other_first = (*other_engine)();
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(UTL_tls_get(slot), &value);
    std::mt19937& mine = thread_random_engine();
    EXPECT_EQ(&mine, &thread_random_engine());
    EXPECT_NE(&mine, other_engine);
    // Seeded from the random device, not left at the default seed.
    EXPECT_NE(mine(), std::mt19937()());
    (void)other_first;
}
