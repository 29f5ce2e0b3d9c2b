#include "core/thread/light_semaphore.h"

#include "core/debug/alert.h"
#include "platform/semaphore.h"

#include <cstdio>
#include <thread>

namespace {

// How long a waiter keeps trying in user mode before it goes to sleep: a few microseconds, about what waking a
// sleeping thread costs. A hand-over that arrives meanwhile then needs no system call on either side.
constexpr int spin_tries = 256;

inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Takes one banked post if there is one; never blocks, never makes the count negative.
bool try_take(light_semaphore* sem)
{
    int32_t c = sem->count.load();
    while (c > 0) {
        if (sem->count.compare_exchange_weak(c, c - 1))
            return true;
    }
    return false;
}

// A failed kernel wait: reported on the standard output, as every kernel wait failure is.
void report_wait_failure(int error)
{
    std::printf("WaitForSingleObject: %d\n", error);
    std::fflush(stdout);
}

void init_in_place(light_semaphore* sem, int32_t initial_count)
{
    sem->count.store(initial_count);
    int error = 0;
    sem->semaphore = platform_semaphore_create(0, &error);
    if (!sem->semaphore)
        fatal_printf("sem->semaphore", __FILE__, __LINE__, "Cannot create a semaphore (error %d)", error);
}

// Settles the claim of a waiter whose kernel wait ended without a release: it gives the claim back, or takes the
// release of a post that counted for it meanwhile. Returns what the wait took.
//
// A count of 0 or above proves that a post is owed to the claims still standing, not that this waiter will be
// the one its release wakes: a waiter that claimed afterwards may already sit in the kernel and take it. Blocking
// here for that release would then wait for the next post, which may never come. So the waiter only ever tries
// the kernel semaphore: either the release is there, or it is still on its way (the poster is between its add and
// its release), or a later claim has made the count negative again and this claim can be given back.
int settle_claim(light_semaphore* sem)
{
    bool failure_reported = false;
    for (int attempt = 0;; ++attempt) {
        int32_t c = sem->count.load();
        while (c < 0) {
            if (sem->count.compare_exchange_weak(c, c + 1))
                return 0;
        }
        int error = 0;
        const platform_wait_result result = platform_semaphore_wait(sem->semaphore, 0, &error);
        if (result == platform_wait_result::signalled)
            return 1;
        if (result == platform_wait_result::failed && !failure_reported) {
            report_wait_failure(error);
            failure_reported = true;
        }
        // The release is a few instructions behind the poster's add, unless the poster was preempted in between:
        // then give it the processor.
        if (attempt < spin_tries)
            spin_pause();
        else
            std::this_thread::yield();
    }
}

}

void light_semaphore_create(light_semaphore** slot, int32_t initial_count, const char* /*label*/)
{
    auto* sem = new light_semaphore;
    init_in_place(sem, initial_count);
    *slot = sem;
}

void light_semaphore_destroy(light_semaphore* sem)
{
    if (!sem)
        return;
    platform_semaphore_destroy(sem->semaphore);
    delete sem;
}

void light_semaphore_post(light_semaphore* sem)
{
    // A new count below 1 means a waiter had made it negative and sleeps (or is about to) in the kernel.
    if (sem->count.fetch_add(1) + 1 < 1) {
        const int error = platform_semaphore_release(sem->semaphore);
        if (error != 0)
            fatal_printf("release", __FILE__, __LINE__, "Cannot release a semaphore (error %d)", error);
    }
}

int light_semaphore_wait(light_semaphore* sem, int32_t timeout_ms)
{
    if (timeout_ms == 0)
        return try_take(sem) ? 1 : 0;
    for (int i = 0; i < spin_tries; ++i) {
        if (try_take(sem))
            return 1;
        spin_pause();
    }
    if (sem->count.fetch_sub(1) >= 1)
        return 1;
    int error = 0;
    const platform_wait_result result
        = platform_semaphore_wait(sem->semaphore, timeout_ms < 0 ? -1 : timeout_ms, &error);
    if (result == platform_wait_result::signalled)
        return 1;
    if (result == platform_wait_result::failed)
        report_wait_failure(error);
    return settle_claim(sem);
}

void UTL_adaptive_lock::lock_contended()
{
    for (int i = 0; i < spin_tries; ++i) {
        int32_t expected = 0;
        if (m_state.load(std::memory_order_relaxed) == 0
            && m_state.compare_exchange_weak(expected, 1, std::memory_order_acquire))
            return;
        spin_pause();
    }
    // Mark the lock as having sleepers; whoever takes it this way keeps the mark, so the unlock wakes the next.
    while (m_state.exchange(2, std::memory_order_acquire) != 0)
        m_state.wait(2, std::memory_order_relaxed);
}

task_queue* task_queue_create()
{
    auto* q = new task_queue;
    init_in_place(q->available, 0);
    return q;
}

void task_queue_destroy(task_queue* q)
{
    if (!q)
        return;
    platform_semaphore_destroy(q->available->semaphore);
    delete q;
}

void task_queue_push(task_queue* q, resume_base* const* tasks, size_t n, bool front)
{
    if (n == 0)
        return;
    {
        std::lock_guard guard(q->lock);
        q->entries.insert(front ? q->entries.begin() : q->entries.end(), tasks, tasks + n);
    }
    // Posted outside the lock, so that a consumer woken by the post does not wait on the lock.
    for (size_t i = 0; i < n; ++i)
        light_semaphore_post(q->available);
}

void task_queue_push_back(task_queue* q, resume_base* task)
{
    {
        std::lock_guard guard(q->lock);
        q->entries.push_back(task);
    }
    light_semaphore_post(q->available);
}

resume_base* task_queue_pop(task_queue* q, int32_t timeout_ms)
{
    for (;;) {
        if (!light_semaphore_wait(q->available, timeout_ms))
            return nullptr;
        std::unique_lock guard(q->lock);
        if (!q->entries.empty()) {
            resume_base* task = q->entries.front();
            q->entries.pop_front();
            return task;
        }
        // A count without an entry: another consumer took it between its unlock and our count.
        guard.unlock();
        if (timeout_ms >= 0)
            return nullptr;
    }
}
