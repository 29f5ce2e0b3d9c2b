// The light semaphore's promise: a post and a take that nobody contends stay in user mode (a few atomics),
// and the kernel semaphore is touched only when a waiter has to sleep. Compare the uncontended pair with a
// hand-over that has to wake a sleeping thread, and the task queue's push and pop around it.
#include "core/thread/light_semaphore.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>

static void uncontended_post_and_take(benchmark::State& state)
{
    light_semaphore* sem = nullptr;
    light_semaphore_create(&sem, 0, "bench");
    for (auto _ : state) {
        light_semaphore_post(sem);
        benchmark::DoNotOptimize(light_semaphore_wait(sem, light_semaphore_infinite));
    }
    light_semaphore_destroy(sem);
}
BENCHMARK(uncontended_post_and_take);

static void ping_pong_between_two_threads(benchmark::State& state)
{
    light_semaphore *ping = nullptr, *pong = nullptr;
    light_semaphore_create(&ping, 0, "ping");
    light_semaphore_create(&pong, 0, "pong");
    std::atomic<bool> stop { false };
    std::thread partner([&] {
        while (light_semaphore_wait(ping, light_semaphore_infinite) && !stop.load())
            light_semaphore_post(pong);
    });
    for (auto _ : state) {
        light_semaphore_post(ping);
        light_semaphore_wait(pong, light_semaphore_infinite);
    }
    stop = true;
    light_semaphore_post(ping);
    partner.join();
    light_semaphore_destroy(ping);
    light_semaphore_destroy(pong);
}
BENCHMARK(ping_pong_between_two_threads);

static void task_queue_push_and_pop(benchmark::State& state)
{
    task_queue* q = task_queue_create();
    resume_base* const task = reinterpret_cast<resume_base*>(uintptr_t(64));
    for (auto _ : state) {
        task_queue_push_back(q, task);
        benchmark::DoNotOptimize(task_queue_pop(q, 0));
    }
    task_queue_destroy(q);
}
BENCHMARK(task_queue_push_and_pop);

BENCHMARK_MAIN();
