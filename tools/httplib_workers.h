#pragma once
// The connection workers of the stand-in's and the tests' HTTP servers: started as connections need them, up to a
// limit, and kept for the next connection once started. The HTTP library's own pool starts all of its threads
// with the server, most of which a test's server never uses; a thread costs much more to start and stop under
// the sanitizers than the connection it serves.
//
//   server.new_task_queue = [] { return new httplib_workers(32); };

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class httplib_workers final : public httplib::TaskQueue {
public:
    explicit httplib_workers(size_t limit) : m_limit(limit > 0 ? limit : 1) {}
    ~httplib_workers() override { shutdown(); }
    httplib_workers(const httplib_workers&) = delete;
    httplib_workers& operator=(const httplib_workers&) = delete;

    // Queues the connection's work; starts a worker when none is idle and the limit allows another.
    void enqueue(std::function<void()> fn) override
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(fn));
        if (m_idle < m_jobs.size() && m_threads.size() < m_limit)
            m_threads.emplace_back([this] { work(); });
        else
            m_wake.notify_one();
    }

    // Runs what is queued, then joins every worker. The server calls it when it stops.
    void shutdown() override
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            threads.swap(m_threads);
        }
        m_wake.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    }

private:
    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            --m_idle;
            if (m_jobs.empty())
                return; // stopping, and nothing left to run
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const size_t m_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    size_t m_idle = 0; // workers waiting for a job
    bool m_stopping = false;
};
