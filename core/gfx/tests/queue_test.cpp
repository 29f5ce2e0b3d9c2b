// Queues: retirement in generation order, the callbacks keyed by generation, usage probes, events; and the same
// paths under several recording threads at once.

#include "core/gfx/gfx_queue.h"
#include "core/gfx/tests/gfx_recording_commands.h"

#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// A continuation that counts its runs, made on the heap so that a continuation that never runs is a leak the
// sanitizer reports.
struct queue_counting_task final : resume_base {
    std::atomic<int>* counter = nullptr;

    static UTL_continuation make(std::atomic<int>& counter)
    {
        auto* task = new queue_counting_task;
        task->resume = &queue_counting_task::run;
        task->counter = &counter;
        return UTL_continuation(task, job_system::run_inline);
    }
    static void run(resume_base* self)
    {
        auto* task = static_cast<queue_counting_task*>(self);
        task->counter->fetch_add(1);
        delete task;
    }
};

using buffer_handle = gfx_object_handle<gfx_recording_command_buffer>;

buffer_handle begin_buffer(gfx_queue& queue, const char* name = "buffer")
{
    buffer_handle buffer(new gfx_recording_command_buffer(&queue, nullptr, name));
    buffer->begin();
    buffer->end();
    buffer->submit();
    return buffer;
}

TEST(gfx_queue, retires_only_an_unbroken_run_of_completed_generations)
{
    struct retire_case {
        const char* name;
        std::vector<int> finished; // indices (0-based) the GPU finishes before the retire
        uint64_t committed;
    };
    const retire_case cases[] = {
        { "nothing finished", {}, 0 },
        { "later ones finished first", { 1, 2 }, 0 },
        { "first only", { 0 }, 1 },
        { "gap in the middle", { 0, 2 }, 1 },
        { "all", { 2, 0, 1 }, 3 },
    };
    for (const retire_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_queue queue(gfx_queue_root);
        std::vector<buffer_handle> buffers;
        for (int i = 0; i < 3; ++i)
            buffers.push_back(begin_buffer(queue));
        EXPECT_EQ(queue.issued_generation(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(buffers[size_t(i)]->generation(), uint64_t(i + 1));
        for (int index : c.finished)
            buffers[size_t(index)]->finish_on_gpu();
        queue.retire_completed();
        EXPECT_EQ(queue.committed_generation(), c.committed);
        EXPECT_EQ(queue.in_flight_count(), 3 - c.committed);
        // The queue's reference goes with retirement: only the test's handle is left on a retired buffer.
        for (uint64_t i = 0; i < 3; ++i)
            EXPECT_EQ(buffers[i]->reference_count(), i < c.committed ? 1u : 2u);
    }
}

TEST(gfx_queue, a_late_first_buffer_releases_the_whole_run_behind_it)
{
    gfx_queue queue(gfx_queue_root);
    std::atomic<int> after_two { 0 };
    std::atomic<int> after_three { 0 };
    buffer_handle first = begin_buffer(queue);
    buffer_handle second = begin_buffer(queue);
    queue.run_after_issued_work(queue_counting_task::make(after_two));
    buffer_handle third = begin_buffer(queue);
    queue.run_after_issued_work(queue_counting_task::make(after_three));
    EXPECT_TRUE(queue.has_pending_work());

    second->finish_on_gpu();
    third->finish_on_gpu();
    queue.retire_completed();
    EXPECT_EQ(queue.committed_generation(), 0u);
    EXPECT_EQ(after_two.load() + after_three.load(), 0);

    first->finish_on_gpu();
    queue.retire_completed();
    EXPECT_EQ(queue.committed_generation(), 3u);
    EXPECT_EQ(after_two.load(), 1);
    EXPECT_EQ(after_three.load(), 1);
    EXPECT_EQ(queue.pending_completion_count(), 0u);
    EXPECT_FALSE(queue.has_pending_work());
}

TEST(gfx_queue, callbacks_of_one_generation_share_one_pair_and_run_in_order_of_generation)
{
    gfx_queue queue(gfx_queue_transfer);
    EXPECT_EQ(queue.capability_mask(), uint32_t(gfx_work_transfer));

    // Nothing issued: at once.
    std::atomic<int> idle { 0 };
    queue.run_after_issued_work(queue_counting_task::make(idle));
    EXPECT_EQ(idle.load(), 1);

    buffer_handle one = begin_buffer(queue);
    std::atomic<int> for_one { 0 };
    queue.run_after_issued_work(queue_counting_task::make(for_one));
    queue.run_after_issued_work(queue_counting_task::make(for_one));
    EXPECT_EQ(queue.pending_completion_count(), 1u);
    buffer_handle two = begin_buffer(queue);
    std::atomic<int> for_two { 0 };
    queue.run_after_issued_work(queue_counting_task::make(for_two));
    EXPECT_EQ(queue.pending_completion_count(), 2u);

    one->finish_on_gpu();
    queue.retire_completed();
    EXPECT_EQ(for_one.load(), 2);
    EXPECT_EQ(for_two.load(), 0);
    EXPECT_EQ(queue.pending_completion_count(), 1u);

    // Committed caught up with issued: a new registration runs at once again.
    two->finish_on_gpu();
    queue.retire_completed();
    EXPECT_EQ(for_two.load(), 1);
    std::atomic<int> caught_up { 0 };
    queue.run_after_issued_work(queue_counting_task::make(caught_up));
    EXPECT_EQ(caught_up.load(), 1);
}

TEST(gfx_queue, a_queue_that_goes_away_runs_its_waiting_callbacks_and_drops_its_buffers)
{
    std::atomic<int> ran { 0 };
    buffer_handle buffer;
    {
        gfx_queue queue(gfx_queue_root);
        buffer = begin_buffer(queue);
        EXPECT_EQ(buffer->reference_count(), 2u);
        queue.run_after_issued_work(queue_counting_task::make(ran));
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(buffer->reference_count(), 1u);
}

// A buffer begun again before its queue retired it sits in the list twice with one generation: retiring it would
// skip a generation, which is fatal rather than silently completing work that has not run.
TEST(gfx_queue, a_generation_out_of_order_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            gfx_queue queue(gfx_queue_root);
            buffer_handle buffer(new gfx_recording_command_buffer(&queue, nullptr, "twice"));
            buffer->begin();
            buffer->begin(); // the list now names the buffer twice, both times with generation 2
            buffer->end();
            buffer->submit();
            buffer->finish_on_gpu();
            queue.retire_completed();
        },
        "next == committed \\+ 1");
}

TEST(gfx_usage_probe, completes_after_the_caller_lets_go_and_every_watched_queue_retired)
{
    gfx_queue root(gfx_queue_root);
    gfx_queue transfer(gfx_queue_transfer);
    buffer_handle graphics = begin_buffer(root);
    buffer_handle copy = begin_buffer(transfer);

    std::atomic<int> done { 0 };
    gfx_queue* const queues[] = { &root, nullptr, &transfer };
    gfx_object_handle<gfx_usage_probe> probe = gfx_create_usage_probe(nullptr, queues);
    EXPECT_EQ(probe->reference_count(), 3u); // the caller's and one per queue; the null queue is skipped
    probe->add_continuation(queue_counting_task::make(done));
    probe.reset();
    EXPECT_EQ(done.load(), 0);

    graphics->finish_on_gpu();
    root.retire_completed();
    EXPECT_EQ(done.load(), 0);
    copy->finish_on_gpu();
    transfer.retire_completed();
    EXPECT_EQ(done.load(), 1);
}

TEST(gfx_usage_probe, on_idle_queues_completes_when_the_caller_reference_goes)
{
    gfx_queue root(gfx_queue_root);
    std::atomic<int> done { 0 };
    gfx_queue* const queues[] = { &root };
    gfx_object_handle<gfx_usage_probe> probe = gfx_create_usage_probe(nullptr, queues);
    EXPECT_EQ(probe->reference_count(), 1u);
    probe->add_continuation(queue_counting_task::make(done));
    EXPECT_EQ(done.load(), 0);
    probe.reset();
    EXPECT_EQ(done.load(), 1);
}

TEST(gfx_usage_probe, an_empty_list_watches_the_device_queues_it_has)
{
    gfx_recording_command_device device; // root queue only, no async compute, no transfer queue
    device.start();
    gfx_object_handle<gfx_command_buffer> buffer = device.create_command_buffer(gfx_work_graphics, "work");
    buffer->begin();

    gfx_object_handle<gfx_usage_probe> probe = gfx_create_usage_probe(&device, {});
    EXPECT_EQ(probe->reference_count(), 2u);
    std::atomic<int> done { 0 };
    probe->add_continuation(queue_counting_task::make(done));
    probe.reset();
    buffer->end();
    buffer->submit();
    static_cast<gfx_recording_command_buffer*>(buffer.get())->finish_on_gpu();
    EXPECT_EQ(done.load(), 0);
    device.retire_completed();
    EXPECT_EQ(done.load(), 1);

    gfx_recording_device::setup three_queues;
    three_queues.make_compute_queue = true;
    three_queues.make_transfer_queue = true;
    gfx_recording_command_device full(three_queues);
    full.start();
    std::array<gfx_object_handle<gfx_command_buffer>, 3> busy = { full.create_command_buffer(gfx_work_graphics, "g"),
        full.create_command_buffer(gfx_work_compute, "c"), full.create_command_buffer(gfx_work_transfer, "t") };
    for (auto& b : busy)
        b->begin();
    gfx_object_handle<gfx_usage_probe> watching = gfx_create_usage_probe(&full, {});
    EXPECT_EQ(watching->reference_count(), 4u);
    watching.reset();
    for (auto& b : busy) {
        b->end();
        b->submit();
        static_cast<gfx_recording_command_buffer*>(b.get())->finish_on_gpu();
    }
    full.retire_completed();
}

UTL_detached_coroutine await_probe(gfx_object_handle<gfx_usage_probe> probe, std::atomic<int>& resumed)
{
    co_await gfx_object_awaiter<gfx_usage_probe> { job_system::run_inline, std::move(probe) };
    resumed.fetch_add(1);
}

TEST(gfx_usage_probe, a_coroutine_awaiting_a_probe_resumes_when_the_queue_retires_the_work)
{
    gfx_queue queue(gfx_queue_root);
    buffer_handle running = begin_buffer(queue);
    gfx_queue* const queues[] = { &queue };
    gfx_object_handle<gfx_usage_probe> probe = gfx_create_usage_probe(nullptr, queues);
    gfx_usage_probe* watched = probe.get();
    std::atomic<int> resumed { 0 };
    await_probe(std::move(probe), resumed);
    // The awaiter gave up the caller's reference when it suspended; the queue's is the last one.
    EXPECT_EQ(watched->reference_count(), 1u);
    EXPECT_EQ(resumed.load(), 0);
    running->finish_on_gpu();
    queue.retire_completed();
    EXPECT_EQ(resumed.load(), 1);
}

TEST(gfx_event, wait_looks_again_after_yielding_and_answers_the_state)
{
    gfx_recording_command_device device;
    gfx_object_handle<gfx_event> event = device.create_event("event");
    auto* recording = static_cast<gfx_recording_event*>(event.get());

    EXPECT_FALSE(event->wait(0));
    EXPECT_EQ(recording->m_polls.load(), 2); // before the yield and after the time ran out

    event->set();
    recording->m_polls.store(0);
    EXPECT_TRUE(event->wait(1000));
    EXPECT_EQ(recording->m_polls.load(), 1);

    // Set from another thread while the waiter polls: the wait sees it without running out its time.
    event->reset();
    std::thread setter([&] { event->set(); });
    EXPECT_TRUE(event->wait(60 * 60 * 1000));
    setter.join();
}

// Several threads record buffers on one queue and register callbacks while the GPU finishes buffers out of order
// and the main thread retires: every buffer is retired exactly once in generation order, and every callback runs.
TEST(gfx_queue_threads, recording_threads_and_retirement_agree)
{
    constexpr int recorders = 4;
    constexpr int per_recorder = 200;
    gfx_queue queue(gfx_queue_root);
    std::atomic<int> callbacks { 0 };
    std::atomic<int> recorded { 0 };

    std::mutex submitted_lock;
    std::vector<buffer_handle> submitted;

    std::vector<std::thread> threads;
    for (int t = 0; t < recorders; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < per_recorder; ++i) {
                buffer_handle buffer = begin_buffer(queue);
                queue.run_after_issued_work(queue_counting_task::make(callbacks));
                std::lock_guard guard(submitted_lock);
                submitted.push_back(std::move(buffer));
                recorded.fetch_add(1);
            }
        });
    }
    // The GPU: finishes whatever was submitted, newest first, so completions arrive out of generation order.
    std::atomic<bool> gpu_stop { false };
    std::thread gpu([&] {
        for (;;) {
            std::vector<buffer_handle> batch;
            {
                std::lock_guard guard(submitted_lock);
                batch.swap(submitted);
            }
            for (auto it = batch.rbegin(); it != batch.rend(); ++it)
                (*it)->finish_on_gpu();
            if (batch.empty() && gpu_stop.load())
                return;
            if (batch.empty())
                std::this_thread::yield();
        }
    });

    uint64_t last_committed = 0;
    while (recorded.load() < recorders * per_recorder || queue.committed_generation() < queue.issued_generation()) {
        queue.retire_completed();
        const uint64_t committed = queue.committed_generation();
        EXPECT_GE(committed, last_committed);
        last_committed = committed;
        std::this_thread::yield();
    }
    for (std::thread& thread : threads)
        thread.join();
    gpu_stop.store(true);
    gpu.join();
    queue.retire_completed();

    EXPECT_EQ(queue.issued_generation(), uint64_t(recorders * per_recorder));
    EXPECT_EQ(queue.committed_generation(), uint64_t(recorders * per_recorder));
    EXPECT_EQ(queue.in_flight_count(), 0u);
    EXPECT_EQ(callbacks.load(), recorders * per_recorder);
    EXPECT_EQ(queue.pending_completion_count(), 0u);
}

// Probes made and dropped on several threads over one queue: each completes exactly once.
TEST(gfx_queue_threads, usage_probes_complete_once_each)
{
    constexpr int threads_count = 4;
    constexpr int probes_per_thread = 100;
    gfx_queue queue(gfx_queue_root);
    buffer_handle running = begin_buffer(queue);
    std::atomic<int> completed { 0 };

    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&] {
            gfx_queue* const queues[] = { &queue };
            for (int i = 0; i < probes_per_thread; ++i) {
                gfx_object_handle<gfx_usage_probe> probe = gfx_create_usage_probe(nullptr, queues);
                probe->add_continuation(queue_counting_task::make(completed));
            }
        });
    }
    std::thread finisher([&] {
        running->finish_on_gpu();
        queue.retire_completed();
    });
    for (std::thread& thread : threads)
        thread.join();
    finisher.join();
    queue.retire_completed();
    EXPECT_EQ(completed.load(), threads_count * probes_per_thread);
}

}
