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

// gfx_rw_spin_lock: the reader/writer form. The word counts readers; a writer swaps 0 for 0x80000000 and stores 0
// to release, so readers enter only while no writer holds it and a writer only when nobody is inside. Waiters spin
// and give their processor away like gfx_spin_lock. Meets Lockable and SharedLockable, for std::unique_lock and
// std::shared_lock. Any thread; never upgrade a read hold into a write hold (it would wait for itself).
class gfx_rw_spin_lock {
public:
    void lock();
    bool try_lock()
    {
        uint32_t expected = 0;
        return m_word.compare_exchange_strong(expected, k_writer, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() { m_word.store(0, std::memory_order_release); }

    void lock_shared();
    bool try_lock_shared()
    {
        uint32_t current = m_word.load(std::memory_order_relaxed);
        return current != k_writer
            && m_word.compare_exchange_strong(
                current, current + 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock_shared() { m_word.fetch_sub(1, std::memory_order_release); }

private:
    static constexpr uint32_t k_writer = 0x80000000u;
    std::atomic<uint32_t> m_word { 0 };
};
