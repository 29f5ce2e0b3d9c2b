#pragma once
// light_semaphore: a counting semaphore that stays in user mode while it is not contended, and task_queue, the
// locked FIFO of task pointers that the thread pool, the main-thread runloop and the job batches are built on.
//
// Both are safe for any number of producers and consumers on any threads. A light_semaphore is owned by whoever
// created it; destroying it while a thread waits on it is not allowed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

struct platform_semaphore;
struct resume_base; // a task of the job system; the queue never looks into it

inline constexpr int32_t light_semaphore_infinite = -1;

struct light_semaphore {
    // Positive: that many posts are banked. Negative: minus the number of threads blocked (or about to block) on
    // the kernel semaphore.
    std::atomic<int32_t> count { 0 };
    platform_semaphore* semaphore = nullptr; // owned
};

// A new semaphore with the initial count into *slot. The label names the semaphore in diagnostics only.
void light_semaphore_create(light_semaphore** slot, int32_t initial_count, const char* label);
void light_semaphore_destroy(light_semaphore* sem);

// Adds one; wakes a blocked waiter when there is one.
void light_semaphore_post(light_semaphore* sem);

// Takes one. timeout_ms: 0 tries without waiting, light_semaphore_infinite waits without limit, anything else
// waits that many milliseconds, and never sleeps on past them for a release that another waiter may take.
// Returns 1 when it took one and 0 when it did not: a kernel wait that fails counts as not taken.
int light_semaphore_wait(light_semaphore* sem, int32_t timeout_ms);

// The queues' lock: it spins for a moment before it sleeps, as a Win32 critical section with a spin count does.
// The sections it guards last a few instructions, so a contended take nearly always succeeds while spinning and
// costs no system call; a holder that was preempted still lets the others sleep instead of burning processors.
class UTL_adaptive_lock {
public:
    void lock()
    {
        int32_t expected = 0;
        if (m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            return;
        lock_contended();
    }
    bool try_lock()
    {
        int32_t expected = 0;
        return m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void unlock()
    {
        if (m_state.exchange(0, std::memory_order_release) == 2)
            m_state.notify_one();
    }

private:
    void lock_contended();
    std::atomic<int32_t> m_state { 0 }; // 0 free, 1 held, 2 held with sleepers
};

struct task_queue {
    UTL_adaptive_lock lock; // guards entries
    // The semaphore lives right beside the lock: a hand-over writes both, and on one cache line the producer and
    // the consumer pass one line back and forth instead of two.
    light_semaphore available_storage;
    light_semaphore* available = &available_storage; // the number of entries a consumer may still take
    // A deque rather than a list: a hand-over then costs no allocation of its own, which is most of its price
    // when a million small tasks go through the pool.
    std::deque<resume_base*> entries;
};

task_queue* task_queue_create();
// Frees the queue; queued tasks are neither run nor freed.
void task_queue_destroy(task_queue* q);

// Adds n task pointers in array order: behind the last entry, or with front set before the first one (the first
// array element becomes the new head).
void task_queue_push(task_queue* q, resume_base* const* tasks, size_t n, bool front);
void task_queue_push_back(task_queue* q, resume_base* task);

// Takes the head entry; timeout as for light_semaphore_wait. Null when nothing was taken in time (and when the
// entry taken is itself null).
resume_base* task_queue_pop(task_queue* q, int32_t timeout_ms);
