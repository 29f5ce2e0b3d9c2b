#include "app/Installer-f/engine/UTL_fifo.h"

#include "core/thread/perf_clock.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Stage threads outlive their stages. Starting and ending a thread costs a millisecond or more where every
// processor must hear of the stack that comes or goes, and an install starts some thirty of them for its pipeline
// and its checks: a stage's end parks its workers instead of ending them, and the next stage wakes parked ones
// before it starts new threads. Never destroyed: parked threads wait on it until the process ends.
class stage_threads {
public:
    static stage_threads& get()
    {
        static stage_threads* const threads = new stage_threads;
        return *threads;
    }

    // Makes sure there are count threads, starting the missing ones on one of them in the background: they park
    // at once, so that stages built later find them ready.
    void prestart(size_t count)
    {
        size_t missing = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            missing = count > m_threads.size() ? count - m_threads.size() : 0;
        }
        if (missing > 0)
            run(
                [this, missing] {
                    for (size_t i = 1; i < missing; ++i)
                        run({}, nullptr, true);
                },
                nullptr, true);
    }

    // Runs job (if any) on a parked thread (unless new_thread), or on a new one; posts done (if any) once job has
    // returned, after which the thread touches nothing of the job's.
    void run(std::function<void()> job, light_semaphore* done, bool new_thread = false)
    {
        pooled* t = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!new_thread && !m_parked.empty()) {
                t = m_parked.back();
                m_parked.pop_back();
            }
        }
        if (t) {
            t->job = std::move(job);
            t->done = done;
            light_semaphore_post(t->wake);
            return;
        }
        auto fresh = std::make_unique<pooled>();
        light_semaphore_create(&fresh->wake, 0, "stage thread");
        fresh->job = std::move(job);
        fresh->done = done;
        t = fresh.get();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_threads.push_back(std::move(fresh));
        }
        UTL_create_thread(&stage_threads::entry, t, &t->handle, nullptr, nullptr);
    }

    UTL_fifo_thread_counts counts()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return UTL_fifo_thread_counts { m_threads.size(), m_parked.size() };
    }

private:
    struct pooled {
        UTL_thread_handle handle = nullptr; // never joined
        light_semaphore* wake = nullptr;
        std::function<void()> job; // set before the wake
        light_semaphore* done = nullptr;
    };

    static uint32_t entry(void* parameter)
    {
        auto* t = static_cast<pooled*>(parameter);
        stage_threads& threads = get();
        while (true) {
            std::function<void()> job = std::move(t->job);
            light_semaphore* const done = t->done;
            if (job)
                job();
            job = nullptr;
            {
                std::lock_guard<std::mutex> guard(threads.m_lock);
                threads.m_parked.push_back(t);
            }
            if (done)
                light_semaphore_post(done);
            light_semaphore_wait(t->wake, light_semaphore_infinite);
        }
    }

    std::mutex m_lock;
    std::vector<std::unique_ptr<pooled>> m_threads; // every thread there is
    std::vector<pooled*> m_parked;
};

} // namespace

uint64_t UTL_fifo_clock_usec() { return get_time_usec(); }

int32_t UTL_fifo_cpu_workers()
{
    const int count = get_processor_count();
    return count < 1 ? 1 : (count > 8 ? 8 : count);
}

void UTL_fifo_prestart_threads(int32_t count)
{
    if (count > 0)
        stage_threads::get().prestart(static_cast<size_t>(count));
}

UTL_fifo_thread_counts UTL_fifo_stage_thread_counts() { return stage_threads::get().counts(); }

UTL_fifo_processor_base::UTL_fifo_processor_base(std::string name)
    : m_name(std::move(name))
{
    light_semaphore_create(&m_penalty_box, 0, "m_penalty_box");
    light_semaphore_create(&m_workers_done, 0, "m_workers_done");
}

UTL_fifo_processor_base::~UTL_fifo_processor_base()
{
    // A stage that forgot end_workers() would have its workers run into freed members.
    UTL_ASSERT(m_workers == 0);
    light_semaphore_destroy(m_penalty_box);
    light_semaphore_destroy(m_workers_done);
}

void UTL_fifo_processor_base::start_workers(int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        ++m_workers;
        stage_threads::get().run(
            [this] {
                UTL_set_thread_name(m_name);
                fifo_processor_worker();
                worker_finished();
            },
            m_workers_done);
    }
}

void UTL_fifo_processor_base::request_stop()
{
    int32_t expected = 0;
    m_stop.compare_exchange_strong(expected, 1);
    release_penalty();
}

void UTL_fifo_processor_base::release_penalty()
{
    // The caller has set m_stop or m_ending first: a worker that enters the box after this look sees the flag
    // and does not wait, and one already inside gets the post.
    if (m_in_penalty.load() == 1) {
        light_semaphore_post(m_penalty_box);
        while (m_in_penalty.load() != 0)
            std::this_thread::yield();
    }
}

void UTL_fifo_processor_base::sit_out_penalty(float seconds)
{
    if (!(seconds > 0.0f))
        return;
    int32_t expected = 0;
    if (!m_in_penalty.compare_exchange_strong(expected, 1))
        return; // another worker of the stage is sitting one out already
    // A release that came after an earlier penalty had ended on its own is still banked; it must not cut this
    // one short.
    while (light_semaphore_wait(m_penalty_box, 0)) { }
    if (m_stop.load() == 0 && m_ending.load() == 0)
        light_semaphore_wait(m_penalty_box, static_cast<int32_t>(seconds * 1000.0f));
    m_in_penalty.store(0);
}

void UTL_fifo_processor_base::add_totals(uint64_t wait_input_usec, uint64_t work_usec, uint64_t wait_output_usec)
{
    m_wait_input_ms.fetch_add(static_cast<int32_t>(wait_input_usec / 1000));
    m_work_ms.fetch_add(static_cast<int32_t>(work_usec / 1000));
    m_wait_output_ms.fetch_add(static_cast<int32_t>(wait_output_usec / 1000));
}

void UTL_fifo_processor_base::end_workers()
{
    if (m_ended)
        return;
    m_ended = true;
    m_ending.store(1);
    release_penalty();
    if (!m_markers_sent) {
        for (size_t i = 0; i < m_workers; ++i)
            push_end_marker();
        m_markers_sent = true;
    }
    for (size_t i = 0; i < m_workers; ++i)
        light_semaphore_wait(m_workers_done, light_semaphore_infinite);
    const bool had_workers = m_workers > 0;
    m_workers = 0;
    if (!had_workers)
        return;

    // A stage that keeps no totals (the signer) shows zeros rather than 0/0.
    const float in = static_cast<float>(m_wait_input_ms.load());
    const float busy = static_cast<float>(m_work_ms.load());
    const float out = static_cast<float>(m_wait_output_ms.load());
    const float sum = in + busy + out;
    const float scale = sum > 0.0f ? 100.0f / sum : 0.0f;
    std::printf("%s: %.1f%% wait input, %.1f%% work, %.1f%% wait output.\n", m_name.c_str(),
        static_cast<double>(in * scale), static_cast<double>(busy * scale), static_cast<double>(out * scale));
}
