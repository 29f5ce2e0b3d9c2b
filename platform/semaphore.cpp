/*
 * Wraps a heap-allocated sem_t and hands failures back as errno values. The three ways of waiting
 * share one ending: each leaves its result in rc, a time-out returns early with *error still 0,
 * and only a taken count reaches the acquire that pairs with the release announced before the
 * post.
 */
#include "platform/semaphore.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <semaphore.h>

// ThreadSanitizer does not see every glibc wait (sem_clockwait has no interceptor in our toolchain), so the
// post-to-wake ordering is told to it explicitly; without it every hand-over through a semaphore reads as a race.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define CORVIDA_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define CORVIDA_TSAN_RELEASE(p) __tsan_release(p)
#else
#define CORVIDA_TSAN_ACQUIRE(p) ((void)(p))
#define CORVIDA_TSAN_RELEASE(p) ((void)(p))
#endif

struct platform_semaphore {
    sem_t sem;
};

platform_semaphore* platform_semaphore_create(uint32_t initial_count, int* error)
{
    auto* s = new (std::nothrow) platform_semaphore;
    if (!s) {
        if (error)
            *error = ENOMEM;
        return nullptr;
    }
    // The 0 keeps the semaphore to this process's threads; a count above SEM_VALUE_MAX fails with
    // EINVAL.
    if (sem_init(&s->sem, 0, initial_count) != 0) {
        if (error)
            *error = errno;
        // Comes after errno is copied out, since freeing could overwrite it.
        delete s;
        return nullptr;
    }
    if (error)
        *error = 0;
    return s;
}

void platform_semaphore_destroy(platform_semaphore* semaphore)
{
    if (!semaphore)
        return;
    sem_destroy(&semaphore->sem);
    delete semaphore;
}

int platform_semaphore_release(platform_semaphore* semaphore)
{
    // Announced before the post, because a waiter can wake and acquire before sem_post returns.
    CORVIDA_TSAN_RELEASE(semaphore);
    return sem_post(&semaphore->sem) == 0 ? 0 : errno;
}

platform_wait_result platform_semaphore_wait(platform_semaphore* semaphore, int64_t timeout_ms, int* error)
{
    if (error)
        *error = 0;
    int rc = 0;
    if (timeout_ms < 0) {
        while ((rc = sem_wait(&semaphore->sem)) != 0 && errno == EINTR) { }
    } else if (timeout_ms == 0) {
        while ((rc = sem_trywait(&semaphore->sem)) != 0 && errno == EINTR) { }
        if (rc != 0 && errno == EAGAIN)
            return platform_wait_result::timed_out;
    } else {
        timespec deadline {};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        // sem_clockwait rejects tv_nsec of a full second or more. With 1700 ms from 5 s +
        // 600000000 ns, the sums are 6 s + 1300000000 ns, carried to 7 s + 300000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            deadline.tv_sec += 1;
        }
        // The deadline is absolute, so a wait resumed after a signal keeps its original end.
        while ((rc = sem_clockwait(&semaphore->sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) { }
        if (rc != 0 && errno == ETIMEDOUT)
            return platform_wait_result::timed_out;
    }
    if (rc != 0) {
        if (error)
            *error = errno;
        return platform_wait_result::failed;
    }
    CORVIDA_TSAN_ACQUIRE(semaphore);
    return platform_wait_result::signalled;
}
