#include "tools/testing/wait_for.h"

#include <cstdio>
#include <cstdlib>

test_reaper::test_reaper(int seconds)
{
    m_thread = std::thread([this, seconds] {
        std::unique_lock guard(m_lock);
        if (!m_disarmed.wait_for(guard, std::chrono::seconds(seconds), [this] { return m_done; })) {
            std::fprintf(stderr, "test reaper: the test hung for %d s\n", seconds);
            std::fflush(stderr);
            std::_Exit(3);
        }
    });
}

test_reaper::~test_reaper()
{
    {
        std::lock_guard guard(m_lock);
        m_done = true;
    }
    m_disarmed.notify_all();
    m_thread.join();
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
