#pragma once
// Waiting in tests: on a condition with a deadline instead of a guessed sleep, and a reaper that fails a hung
// test instead of letting it hang CI.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Polls the condition until it holds or the time is up; true when it held. The limit only bounds a broken run:
// a passing test never waits for it.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Ends the process with a failure message when it is still armed after `seconds`: for the calls that block by
// design (parking the pool, joining, draining a group).
class test_reaper {
public:
    explicit test_reaper(int seconds = 30);
    ~test_reaper();
    test_reaper(const test_reaper&) = delete;
    test_reaper& operator=(const test_reaper&) = delete;

private:
    std::mutex m_lock;
    std::condition_variable m_disarmed;
    bool m_done = false;
    std::thread m_thread;
};
