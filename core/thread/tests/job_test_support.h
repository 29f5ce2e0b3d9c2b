#pragma once
// What the job system's tests share besides tools/testing's reaper and waits: a gate that holds a worker until
// the test opens it, and a fixture with a small pool and a runloop.

#include "core/thread/job_system.h"
#include "core/thread/light_semaphore.h"
#include "core/thread/runloop.h"
#include "tools/testing/wait_for.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A task whose resume function holds the running thread until the gate opens (or 20 s pass: the test then fails
// through the flag it reads).
struct gate_task : resume_base {
    gate_task();
    ~gate_task();
    void open() { light_semaphore_post(m_gate); }
    // True once a thread is inside.
    bool entered() const { return m_entered.load(); }
    bool finished() const { return m_finished.load(); }
    bool timed_out() const { return m_timed_out.load(); }
    std::string thread_name() const;

private:
    static void hold(resume_base* self);
    light_semaphore* m_gate = nullptr;
    std::atomic<bool> m_entered { false };
    std::atomic<bool> m_finished { false };
    std::atomic<bool> m_timed_out { false };
    mutable std::mutex m_lock;
    std::string m_thread_name;
};

// A task that runs a function once per dispatch.
struct function_task : resume_base {
    explicit function_task(std::function<void()> f);
    std::function<void()> work;
};

// A recorder of events from many threads, in the order they happened.
class event_log {
public:
    void add(std::string event);
    std::vector<std::string> events() const;
    size_t size() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

// A pool of the given size (background workers numbered from 1), installed as the process-wide pool, and a
// runloop; both removed when the test ends. The pool is destroyed (parked, released and joined) under a reaper.
class pool_fixture : public ::testing::Test {
protected:
    void make_pool(int32_t background, int32_t realtime);
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<thread_pool> pool;
};
