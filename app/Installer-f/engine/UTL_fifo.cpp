#include "app/Installer-f/engine/UTL_fifo.h"

#include "core/thread/perf_clock.h"

#include <cstdio>
#include <thread>

uint64_t UTL_fifo_clock_usec() { return get_time_usec(); }

int32_t UTL_fifo_cpu_workers()
{
    const int count = get_processor_count();
    return count < 1 ? 1 : (count > 8 ? 8 : count);
}

UTL_fifo_processor_base::UTL_fifo_processor_base(std::string name)
    : m_name(std::move(name))
{
    light_semaphore_create(&m_penalty_box, 0, "m_penalty_box");
}

UTL_fifo_processor_base::~UTL_fifo_processor_base()
{
    // A stage that forgot end_workers() would have its workers run into freed members.
    UTL_ASSERT(m_workers.empty());
    light_semaphore_destroy(m_penalty_box);
}

uint32_t UTL_fifo_processor_base::thread_entry(void* parameter)
{
    auto* stage = static_cast<UTL_fifo_processor_base*>(parameter);
    UTL_set_thread_name(stage->m_name);
    stage->fifo_processor_worker();
    stage->worker_finished();
    return 0;
}

void UTL_fifo_processor_base::start_workers(int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        worker_thread w;
        UTL_create_thread(&UTL_fifo_processor_base::thread_entry, this, &w.handle, &w.id, nullptr);
        m_workers.push_back(w);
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
        for (size_t i = 0; i < m_workers.size(); ++i)
            push_end_marker();
        m_markers_sent = true;
    }
    for (worker_thread& w : m_workers)
        UTL_join_thread(&w.handle);
    const bool had_workers = !m_workers.empty();
    m_workers.clear();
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
