#pragma once
// gfx_spin_lock: the one-word lock of the graphics layer's short lists (the deferred-release list, the
// run-after-frame list, the queues' lists). Held for a few instructions only; nothing is called under it that can
// block, log or run a continuation. A waiter spins with a processor pause for up to 101 tries and then gives its
// processor away before trying again, so a holder that was preempted gets to run. Meets the standard's Lockable
// requirements, for std::lock_guard and std::unique_lock. Any thread.

#include <atomic>
#include <cstdint>

class gfx_spin_lock {
public:
    void lock();
    bool try_lock()
    {
        int32_t expected = 0;
        return m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() { m_word.store(0, std::memory_order_release); }

private:
    std::atomic<int32_t> m_word { 0 };
};
