/*
 * Turns one clock reading per frame into the times that other code reads. update_at stores the new
 * real time before it advances the timer queue, and refreshes the environment last, once the step
 * and palette are set. make_timer adds to that stored time, so waits count from the latest frame.
 */
#include "core/ui/ktim.h"

#include <algorithm>
#include <cmath>

void ktim_class::update() { update_at(ktim_elapsed_seconds()); }

void ktim_class::update_at(double clock_seconds)
{
    // Rebasing makes the first frame's time and raw delta both 0, whatever the clock reads.
    if (m_first_update.load(std::memory_order_relaxed)) {
        m_base_time = clock_seconds;
        m_previous_real_time = 0.0;
        m_last_tick_time = 0.0;
        m_real_time.store(0.0, std::memory_order_relaxed);
        m_simulated_time.store(0.0, std::memory_order_relaxed);
        m_first_update.store(false, std::memory_order_relaxed);
    }
    const double now = clock_seconds - m_base_time;
    const double raw = now - m_previous_real_time;
    m_previous_real_time = now;
    m_raw_frame_time.store(raw, std::memory_order_relaxed);
    m_real_time.store(now, std::memory_order_relaxed);
    m_frame_time_stamp.store(now, std::memory_order_relaxed);

    const auto services = UTL_services<ktim_services>::get();
    if (services->advance_timer_queue)
        services->advance_timer_queue(static_cast<float>(now));

    m_clamped_frame_time.store(
        static_cast<float>(std::clamp(raw, min_frame_time, max_frame_time)), std::memory_order_relaxed);
    // Scaled before clamping: at scale 1 a 0.2 s hitch advances the simulation by only 1/19.9 s,
    // and even a zero scale moves it by 1/999.9 s.
    const double step = std::clamp(time_scale() * raw, min_frame_time, max_frame_time);
    m_simulation_step.store(step, std::memory_order_relaxed);
    // Uses the unclamped delta, so a hitch shows: from 0.016, a 0.2 s frame gives 0.014 + 0.025 =
    // 0.039.
    m_smoothed_frame_time.store(
        0.875f * smoothed_frame_time() + 0.125f * static_cast<float>(raw), std::memory_order_relaxed);
    m_simulated_time.store(simulated_time() + step, std::memory_order_relaxed);

    // Counting restarts from now, so a 3 s gap yields one tick, not three.
    if (std::fabs(static_cast<float>(now - m_last_tick_time)) > 1.0f) {
        m_last_tick_time = now;
        m_one_second_tick.store(1, std::memory_order_relaxed);
    } else {
        m_one_second_tick.store(0, std::memory_order_relaxed);
    }

    if (const auto& set_entry = services->set_palette_entry) {
        // p swings between 0.8 and 1.0 about every 0.63 s.
        const float p = 0.9f + 0.1f * std::sin(static_cast<float>(10.0 * now));
        set_entry(82, p, p, p);
        set_entry(83, p, 0.5f * p, 0.0f);
        set_entry(84, p, 0.3f * p, 0.3f * p);
        set_entry(85, 0.3f * p, 0.3f * p, p);
        set_entry(86, 0.2f * p, 0.8f * p, 0.2f * p);
        set_entry(87, 0.7f * p, 0.7f * p, 0.2f * p);
    }

    m_first_update.store(false, std::memory_order_relaxed);
    if (services->refresh_environment)
        services->refresh_environment();
}

ktim_timer_token ktim_class::make_timer(float seconds, int32_t execution_context) const
{
    return { static_cast<float>(real_time() + seconds), execution_context };
}

ktim_class& get_ktim()
{
    // Never destroyed: other threads read the clock until the process ends.
    static ktim_class* timer = new ktim_class;
    return *timer;
}

namespace {
// The frame timer exists before main, as the shell's singletons do.
[[maybe_unused]] const bool s_ktim_ready = (get_ktim(), true);
}
