/*
 * Holds worker threads at known points and records what they did, so that tests of the job system
 * can check order without guessing at timing. The resume function of a gate_task announces that it
 * is inside, sleeps on a semaphore until open() and then marks itself finished. pool_fixture makes
 * the runloop for each test, but a test that needs workers calls make_pool itself.
 */
#include "job_test_support.h"

#include "core/thread/UTL_thread.h"

#include <cstdio>
#include <cstdlib>

gate_task::gate_task()
{
    resume = &gate_task::hold;
    light_semaphore_create(&m_gate, 0, "gate");
}

gate_task::~gate_task()
{
    // A test that failed half-way may leave a worker inside: let it out before the gate goes away.
    if (m_entered.load() && !m_finished.load()) {
        open();
        wait_for([this] { return m_finished.load(); });
    }
    light_semaphore_destroy(m_gate);
}

void gate_task::hold(resume_base* self)
{
    auto* gate = static_cast<gate_task*>(self);
    {
        std::lock_guard guard(gate->m_lock);
        gate->m_thread_name = UTL_get_thread_name();
    }
    // Stored after the name, so whoever sees entered() true can read the final name.
    gate->m_entered.store(true);
    if (!light_semaphore_wait(gate->m_gate, 20000))
        gate->m_timed_out.store(true);
    // Must stay the last access to the gate: the destructor waits for this flag and then destroys
    // the semaphore.
    gate->m_finished.store(true);
}

std::string gate_task::thread_name() const
{
    std::lock_guard guard(m_lock);
    return m_thread_name;
}

function_task::function_task(std::function<void()> f)
    : work(std::move(f))
{
    resume = [](resume_base* self) { static_cast<function_task*>(self)->work(); };
}

void event_log::add(std::string event)
{
    std::lock_guard guard(m_lock);
    m_events.push_back(std::move(event));
}

std::vector<std::string> event_log::events() const
{
    std::lock_guard guard(m_lock);
    return m_events;
}

size_t event_log::size() const
{
    std::lock_guard guard(m_lock);
    return m_events.size();
}

void pool_fixture::make_pool(int32_t background, int32_t realtime)
{
    pool = std::make_unique<thread_pool>(background, realtime, 1);
    set_thread_pool(pool.get());
}

void pool_fixture::SetUp()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    runloop_create();
}

void pool_fixture::TearDown()
{
    test_reaper reaper;
    pool.reset();
    set_thread_pool(nullptr);
    runloop_destroy();
}
