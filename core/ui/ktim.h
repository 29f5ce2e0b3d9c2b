#pragma once
// ktim_class: the frame timer, the shell's clock.
//
// Once per frame the frame callback calls update() on the main thread; it reads the performance counter and
// derives the real time since the first frame, the frame time (raw, clamped and smoothed), the simulated time
// and a once-per-second tick, advances the timer queue of waiting coroutines, pulses six palette colours and
// refreshes the environment block. Other threads read the times without a lock (the log's time stamps, the
// server time-outs, the retry times): the values are atomics, and a reader sees this frame's or the last one's.
//
// The timer queue, the palette and the environment block belong to other parts (the frame clock's wait queue,
// the 2D layer, the graphics layer); they reach the timer through one ktim_services record, which start-up
// installs once on the main thread (core/types/UTL_services.h). Each step is skipped while its member is empty.
// Tests install their own with UTL_scoped_services<ktim_services>.

#include "core/thread/perf_clock.h"
#include "core/types/UTL_services.h"
#include "core/ui/cmnd_registry.h"

#include <atomic>
#include <cstdint>
#include <functional>

// Due time and execution context of a wait on the frame clock; the job system's awaiter resumes the waiting
// coroutine on that context once the timer queue reaches the due time.
struct ktim_timer_token {
    float due_time = 0.0f;
    int32_t execution_context = 0;
};

class ktim_class : public cmnd_handler {
public:
    static constexpr double min_frame_time = 1.0 / 999.9;
    static constexpr double max_frame_time = 1.0 / 19.9; // also the largest simulation step
    static constexpr double initial_frame_time = 0.001000100010001;

    ~ktim_class() override = default;

    // Once per frame, main thread.
    void update();
    // The same with the clock reading given (seconds on the ktim_elapsed_seconds() clock).
    void update_at(double clock_seconds);

    // Any thread.
    ktim_timer_token make_timer(float seconds, int32_t execution_context) const;

    double real_time() const { return m_real_time.load(std::memory_order_relaxed); }
    double frame_time_stamp() const { return m_frame_time_stamp.load(std::memory_order_relaxed); }
    double raw_frame_time() const { return m_raw_frame_time.load(std::memory_order_relaxed); }
    float clamped_frame_time() const { return m_clamped_frame_time.load(std::memory_order_relaxed); }
    float smoothed_frame_time() const { return m_smoothed_frame_time.load(std::memory_order_relaxed); }
    double simulated_time() const { return m_simulated_time.load(std::memory_order_relaxed); }
    double simulation_step() const { return m_simulation_step.load(std::memory_order_relaxed); }
    int32_t one_second_tick() const { return m_one_second_tick.load(std::memory_order_relaxed); }
    double time_scale() const { return m_time_scale.load(std::memory_order_relaxed); }
    bool first_update_pending() const { return m_first_update.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_first_update { true };
    std::atomic<double> m_raw_frame_time { initial_frame_time };
    std::atomic<float> m_clamped_frame_time { static_cast<float>(initial_frame_time) };
    std::atomic<float> m_smoothed_frame_time { static_cast<float>(initial_frame_time) };
    std::atomic<double> m_real_time { 0.0 };
    std::atomic<double> m_frame_time_stamp { 0.0 };
    std::atomic<double> m_simulated_time { 0.0 };
    std::atomic<int32_t> m_one_second_tick { 0 };
    std::atomic<double> m_time_scale { 1.0 }; // nothing changes it; the command line reads it to see a pause
    std::atomic<double> m_simulation_step { initial_frame_time };
    // Main thread only.
    double m_base_time = 0.0;
    double m_previous_real_time = 0.0;
    double m_last_tick_time = 0.0;
};

// The process-wide frame timer; its real time is the debug log's clock once the program installs
// shell_debug_log_services (core/ui/worker_threads.h).
ktim_class& get_ktim();

// What update() asks of the other parts, in the order it asks. Main thread.
struct ktim_services {
    // Releases the waiters due by the real time (seconds since the first frame).
    std::function<void(float real_time)> advance_timer_queue {};
    // Sets one entry of the 2D layer's palette; update() pulses entries 82 to 87.
    std::function<void(int entry, float red, float green, float blue)> set_palette_entry {};
    // Refreshes the graphics layer's environment block.
    std::function<void()> refresh_environment {};
};
