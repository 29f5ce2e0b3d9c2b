// The job system's hand-over cost: 1,000,000 empty tasks posted by the main thread and run by the pool's
// background workers, and 1,000,000 posted by a worker and run by the main thread's runloop, each beside a plain
// std::mutex + std::condition_variable queue driven by the same threads. After the runs the ratios are printed
// (job system time / plain queue time: at most 1.0 is the goal).
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int task_count = 1000000;

std::atomic<int> s_done { 0 };

// An empty task: it only says that it ran, so that the poster knows when all have.
struct empty_task : resume_base {
    empty_task() { resume = [](resume_base*) { s_done.fetch_add(1, std::memory_order_relaxed); }; }
};

std::vector<empty_task>& tasks()
{
    static std::vector<empty_task> all(task_count);
    return all;
}

void wait_all_done()
{
    while (s_done.load(std::memory_order_relaxed) < task_count)
        std::this_thread::yield();
}

// The fastest run of each benchmark, for the ratios.
std::map<std::string, double>& best_seconds()
{
    static std::map<std::string, double> best;
    return best;
}
void record(const std::string& name, double seconds)
{
    auto [it, inserted] = best_seconds().try_emplace(name, seconds);
    if (!inserted)
        it->second = std::min(it->second, seconds);
}
std::string with_workers(const char* kind, int64_t workers) { return std::string(kind) + "/" + std::to_string(workers); }

// The plain queue: a deque under a mutex, a condition variable to wake the consumers.
class mutex_queue {
public:
    void push(resume_base* task)
    {
        {
            std::lock_guard guard(m_lock);
            m_entries.push_back(task);
        }
        m_ready.notify_one();
    }
    // Null once stopped and empty.
    resume_base* pop()
    {
        std::unique_lock guard(m_lock);
        m_ready.wait(guard, [this] { return !m_entries.empty() || m_stopped; });
        if (m_entries.empty())
            return nullptr;
        resume_base* task = m_entries.front();
        m_entries.pop_front();
        return task;
    }
    void stop()
    {
        {
            std::lock_guard guard(m_lock);
            m_stopped = true;
        }
        m_ready.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<resume_base*> m_entries;
    bool m_stopped = false;
};

void pool_background(benchmark::State& state)
{
    const auto workers = static_cast<int32_t>(state.range(0));
    thread_pool pool(workers, 0, 1);
    set_thread_pool(&pool);
    for (auto _ : state) {
        s_done.store(0);
        const auto start = std::chrono::steady_clock::now();
        for (empty_task& task : tasks())
            job_dispatch(&task, job_system::background_back);
        wait_all_done();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        record(with_workers("pool", workers), took.count());
    }
    state.SetItemsProcessed(state.iterations() * task_count);
    set_thread_pool(nullptr);
}

void mutex_queue_workers(benchmark::State& state)
{
    const auto workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        mutex_queue queue;
        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i)
            threads.emplace_back([&queue] {
                while (resume_base* task = queue.pop())
                    task->resume(task);
            });
        s_done.store(0);
        const auto start = std::chrono::steady_clock::now();
        for (empty_task& task : tasks())
            queue.push(&task);
        wait_all_done();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        record(with_workers("mutex", workers), took.count());
        queue.stop();
        for (std::thread& t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * task_count);
}

// One worker posts while the main thread runs the runloop in slices without a limit, giving the processor away
// when a slice found nothing (as the frame loop does between frames; the plain queue's consumer sleeps instead).
void runloop_from_a_worker(benchmark::State& state)
{
    runloop_create();
    for (auto _ : state) {
        s_done.store(0);
        const auto start = std::chrono::steady_clock::now();
        std::thread poster([] {
            for (empty_task& task : tasks())
                job_dispatch(&task, job_system::runloop);
        });
        while (s_done.load(std::memory_order_relaxed) < task_count)
            if (runloop_run_tasks(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()) == 0)
                std::this_thread::yield();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        poster.join();
        state.SetIterationTime(took.count());
        record("runloop", took.count());
    }
    state.SetItemsProcessed(state.iterations() * task_count);
    runloop_destroy();
}

void mutex_queue_to_main(benchmark::State& state)
{
    for (auto _ : state) {
        mutex_queue queue;
        s_done.store(0);
        const auto start = std::chrono::steady_clock::now();
        std::thread poster([&queue] {
            for (empty_task& task : tasks())
                queue.push(&task);
        });
        while (s_done.load(std::memory_order_relaxed) < task_count) {
            resume_base* task = queue.pop();
            task->resume(task);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        poster.join();
        state.SetIterationTime(took.count());
        record("mutex to main", took.count());
    }
    state.SetItemsProcessed(state.iterations() * task_count);
}

}

BENCHMARK(pool_background)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(mutex_queue_workers)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(runloop_from_a_worker)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(mutex_queue_to_main)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    tasks(); // built before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nJob system time / plain mutex + condition variable queue time (best runs; goal: at most 1.0)\n");
    const auto& best = best_seconds();
    auto ratio = [&](const std::string& ours, const std::string& theirs) {
        const auto a = best.find(ours), b = best.find(theirs);
        if (a == best.end() || b == best.end() || b->second <= 0.0)
            return;
        std::printf("  %-28s %6.2f  (%.1f ms vs %.1f ms)\n", ours.c_str(), a->second / b->second, a->second * 1e3,
            b->second * 1e3);
    };
    for (int workers : { 1, 2, 4 })
        ratio(with_workers("pool", workers), with_workers("mutex", workers));
    ratio("runloop", "mutex to main");
    return 0;
}
