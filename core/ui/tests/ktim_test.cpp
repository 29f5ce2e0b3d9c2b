/*
 * Checks the frame clock, mostly by feeding it chosen times through update_at, so results are
 * exact and no case has to wait. The first time given becomes the origin, and later ones yield the
 * raw, clamped and smoothed frame times, the timer due times and the calls to the installed hooks.
 * The last two cases read the running clock, so they check only order and sign.
 */
#include "core/debug/debug_log.h"
#include "core/ui/ktim.h"
#include "core/ui/worker_threads.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(ktim, the_first_update_starts_the_clock)
{
    ktim_class t;
    EXPECT_TRUE(t.first_update_pending());
    EXPECT_EQ(t.real_time(), 0.0);
    t.update_at(123.0);
    EXPECT_FALSE(t.first_update_pending());
    EXPECT_EQ(t.real_time(), 0.0);
    EXPECT_EQ(t.raw_frame_time(), 0.0);
    // The raw frame time is 0 here, but the clamp's lower bound still moves the simulated time on
    // by about 1 ms.
    EXPECT_FLOAT_EQ(t.clamped_frame_time(), static_cast<float>(1.0 / 999.9));
    EXPECT_DOUBLE_EQ(t.simulated_time(), 1.0 / 999.9);
}

TEST(ktim, a_slow_frame_is_clamped_and_smoothed)
{
    ktim_class t;
    t.update_at(10.0);
    const float before = t.smoothed_frame_time();
    t.update_at(10.5);
    EXPECT_DOUBLE_EQ(t.raw_frame_time(), 0.5);
    EXPECT_FLOAT_EQ(t.clamped_frame_time(), static_cast<float>(1.0 / 19.9));
    EXPECT_DOUBLE_EQ(t.simulation_step(), 1.0 / 19.9);
    // Smoothing goes an eighth of the way towards the raw 0.5 s, not towards the clamped 0.05 s.
    EXPECT_FLOAT_EQ(t.smoothed_frame_time(), before + (0.5f - before) / 8);
    EXPECT_DOUBLE_EQ(t.real_time(), 0.5);
    EXPECT_DOUBLE_EQ(t.frame_time_stamp(), 0.5);
}

TEST(ktim, one_second_tick)
{
    ktim_class t;
    t.update_at(0.0);
    t.update_at(0.6);
    EXPECT_EQ(t.one_second_tick(), 0);
    t.update_at(1.2);
    // The real time passes 1 s between 0.6 and 1.2; the step to 1.3 passes no further whole
    // second.
    EXPECT_EQ(t.one_second_tick(), 1);
    t.update_at(1.3);
    EXPECT_EQ(t.one_second_tick(), 0);
}

TEST(ktim, timer_tokens_fall_due_relative_to_the_latest_update)
{
    ktim_class t;
    t.update_at(5.0);
    t.update_at(7.0);
    const ktim_timer_token now = t.make_timer(0.0f, 5);
    const ktim_timer_token later = t.make_timer(1.5f, 1);
    // The real time is 7 - 5 = 2 s, so delays of 0 and 1.5 fall due at 2 and 3.5.
    EXPECT_FLOAT_EQ(now.due_time, 2.0f);
    EXPECT_EQ(now.execution_context, 5);
    EXPECT_FLOAT_EQ(later.due_time, 3.5f);
}

TEST(ktim, hooks_see_the_frame)
{
    std::vector<float> queue_times;
    float white = -1.0f;
    int refreshes = 0;
    {
        UTL_scoped_services<ktim_services> services({
            .advance_timer_queue = [&](float real_time) { queue_times.push_back(real_time); },
            .set_palette_entry =
                [&](int entry, float r, float, float) {
                    if (entry == 82)
                        white = r;
                },
            .refresh_environment = [&] { ++refreshes; },
        });
        ktim_class t;
        t.update_at(100.0);
        t.update_at(100.25);
    }
    EXPECT_EQ(queue_times, (std::vector<float> { 0.0f, 0.25f }));
    // The second update's colour replaced the first's: at 0.25 s the sine's argument is 2.5,
    // giving about 0.96.
    EXPECT_FLOAT_EQ(white, 0.9f + 0.1f * std::sin(2.5f));
    EXPECT_GE(white, 0.8f);
    EXPECT_LE(white, 1.0f);
    EXPECT_EQ(refreshes, 2);
}

TEST(ktim, the_clock_only_moves_forward)
{
    const uint64_t a = get_time_usec();
    const double e1 = ktim_elapsed_seconds();
    const double e2 = ktim_elapsed_seconds();
    EXPECT_LE(a, get_time_usec());
    EXPECT_GE(e1, 0.0);
    EXPECT_LE(e1, e2);
}

TEST(ktim, other_threads_read_the_frame_clock_while_it_advances)
{
    // The log and the network code read the real time from their own threads without a lock.
    UTL_scoped_services<debug_log_services> log_clock(shell_debug_log_services());
    ktim_class& timer = get_ktim();
    std::atomic<bool> stop { false };
    std::thread reader([&] {
        double last = 0.0;
        while (!stop) {
            const double now = timer.real_time();
            // Equal readings are allowed, as the reader can look several times between two
            // updates.
            EXPECT_GE(now, last);
            last = now;
            debug_log_printf(0, "T", "tick");
        }
    });
    for (int i = 0; i < 200; ++i)
        timer.update();
    // Must come before the join, which otherwise would wait forever on the reader's loop.
    stop = true;
    reader.join();
    EXPECT_GE(timer.real_time(), 0.0);
}
