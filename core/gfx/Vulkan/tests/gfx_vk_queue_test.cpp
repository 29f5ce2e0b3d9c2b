// Queues, submission and retirement, fences, events, timeline semaphores, sparse binding, deferred destruction and
// the device's thread and frame services, on the real device (lavapipe) through the shared test device.
//
// The program runs with "--gfx_want_sparse_memory", so the device enables sparse binding where the driver has it
// (lavapipe does) and every submission takes the queue's sparse path. Work that must stay unfinished for a while is
// gated: its command buffer waits for a timeline value that only the test signals from the host, so "the GPU is
// busy" is a state the test controls, never a matter of timing.
#include "core/debug/alert.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_event.h"
#include "core/gfx/Vulkan/gfx_vk_fence.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_thread_record.h"
#include "core/gfx/Vulkan/gfx_vk_timeline_semaphore.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_texture.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/types/digest.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A broken run ends in the device-lost report after this long instead of hanging; a working one never gets near.
constexpr uint64_t k_queue_test_wait_usec = 20'000'000;

class sparse_command_line final : public ::testing::Environment {
public:
    void SetUp() override { get_command_line_options().parse_only("--gfx_want_sparse_memory"); }
};

[[maybe_unused]] ::testing::Environment* const s_sparse_environment
    = ::testing::AddGlobalTestEnvironment(new sparse_command_line);

// Retires the device's work until the condition holds.
void retire_until(gfx_vk_logical_device* device, const std::function<bool()>& condition)
{
    gfx_vk_wait_for_gpu(device, "the queue test's condition", condition, __FILE__, __LINE__, k_queue_test_wait_usec);
}

// Retires until every queue has committed everything issued on it: the device is quiet.
void drain(gfx_vk_logical_device* device)
{
    retire_until(device, [&] {
        for (gfx_vk_queue* queue : device->queues()) {
            if (queue->committed_generation() != queue->issued_generation())
                return false;
        }
        return true;
    });
}

gfx_object_handle<gfx_vk_timeline_semaphore> make_gate(gfx_vk_logical_device* device, const char* name)
{
    gfx_object_handle<gfx_timeline_semaphore> made = device->create_timeline_semaphore(name);
    return gfx_object_handle<gfx_vk_timeline_semaphore>::retain(static_cast<gfx_vk_timeline_semaphore*>(made.get()));
}

// A graphics command buffer, submitted at once: it waits for the gate's value when a gate is given, signals the
// next value of `signal` and sets `event` when given.
gfx_object_handle<gfx_command_buffer> submit_buffer(gfx_vk_logical_device* device, const char* name,
    gfx_timeline_semaphore* gate = nullptr, uint64_t gate_value = 0, gfx_timeline_semaphore* signal = nullptr,
    gfx_event* event = nullptr, uint64_t* signalled_value = nullptr)
{
    gfx_object_handle<gfx_command_buffer> buffer = device->create_command_buffer(gfx_work_graphics, name);
    buffer->begin();
    if (gate)
        buffer->add_wait(gate, gate_value);
    if (signal) {
        const uint64_t value = buffer->add_signal(signal);
        if (signalled_value)
            *signalled_value = value;
    }
    if (event)
        buffer->set_event(event);
    buffer->end();
    buffer->submit();
    return buffer;
}

// The continuation a test hands to a queue or a probe: counts its runs and remembers the thread.
struct counting_task final : resume_base {
    std::atomic<int> runs { 0 };
    std::atomic<std::thread::id> thread {};

    counting_task() { resume = &counting_task::run; }
    static void run(resume_base* self)
    {
        auto* task = static_cast<counting_task*>(self);
        task->thread.store(std::this_thread::get_id());
        task->runs.fetch_add(1);
    }
};

using vk_queue_test = gfx_vk_device_test;

TEST_F(vk_queue_test, buffers_retire_in_generation_order_and_wake_the_waiters_of_their_generation)
{
    gfx_vk_queue* queue = m_device->graphics_queue();

    // A begins first (taking the earlier generation) but is submitted only after B has finished.
    gfx_object_handle<gfx_command_buffer> a = m_device->create_command_buffer(gfx_work_graphics, "A");
    a->begin();
    gfx_object_handle<gfx_command_buffer> b = m_device->create_command_buffer(gfx_work_graphics, "B");
    b->begin();
    ASSERT_EQ(b->generation(), a->generation() + 1);
    b->end();
    b->submit();
    counting_task after_b;
    queue->run_after_issued_work(UTL_continuation(&after_b, job_system::run_inline));

    retire_until(m_device, [&] { return b->get_state() == gfx_run_completed; });
    for (int pass = 0; pass < 3; ++pass)
        m_device->retire_completed();
    // B is done but waits behind A: nothing at or after A's generation is committed, and B's waiter sleeps.
    EXPECT_LT(queue->committed_generation(), a->generation());
    EXPECT_EQ(queue->in_flight_count(), 2u);
    EXPECT_EQ(after_b.runs.load(), 0);

    a->end();
    a->submit();
    retire_until(m_device, [&] { return queue->committed_generation() >= b->generation(); });
    EXPECT_EQ(a->get_state(), gfx_run_completed);
    EXPECT_EQ(after_b.runs.load(), 1);
}

TEST_F(vk_queue_test, a_finished_buffer_is_completed_by_one_retirement_and_retired_by_the_next)
{
    gfx_vk_queue* queue = m_device->graphics_queue();
    gfx_object_handle<gfx_command_buffer> buffer = submit_buffer(m_device, "two passes");
    // Waiting for the queue finds nothing by itself.
    queue->wait_idle();
    EXPECT_EQ(buffer->get_state(), gfx_run_executing);

    queue->retire_completed();
    EXPECT_EQ(buffer->get_state(), gfx_run_completed);
    EXPECT_LT(queue->committed_generation(), buffer->generation());
    EXPECT_TRUE(buffer->is_done());

    queue->retire_completed();
    EXPECT_GE(queue->committed_generation(), buffer->generation());
    EXPECT_EQ(queue->submitted_count(), 0u);
}

TEST_F(vk_queue_test, reused_pool_entries_carry_reset_fences)
{
    // Run every entry of the thread's first pool through a submission and back, more than once, so the next
    // buffers reuse entries whose fences have signalled before. Were a fence left signalled, the gated buffer
    // below would read as finished while the GPU still waits for the host.
    for (int i = 0; i < 25; ++i) {
        gfx_object_handle<gfx_command_buffer> buffer = submit_buffer(m_device, "cycle");
        retire_until(m_device, [&] { return buffer->get_state() == gfx_run_completed; });
    }
    gfx_object_handle<gfx_vk_timeline_semaphore> gate = make_gate(m_device, "reuse gate");
    gfx_object_handle<gfx_command_buffer> gated = submit_buffer(m_device, "gated reuse", gate.get(), 1);
    for (int pass = 0; pass < 3; ++pass)
        m_device->retire_completed();
    EXPECT_EQ(gated->get_state(), gfx_run_executing);
    EXPECT_FALSE(gated->is_done());

    gate->set_value(1);
    retire_until(m_device, [&] { return gated->get_state() == gfx_run_completed; });
}

TEST_F(vk_queue_test, a_fence_wakes_its_waiters_once_and_is_ready_again_in_the_same_retirement)
{
    gfx_vk_queue* queue = m_device->graphics_queue();
    gfx_object_handle<gfx_vk_fence> fence(new gfx_vk_fence(m_device, "test fence"));
    counting_task waiter;
    fence->add_continuation(UTL_continuation(&waiter, job_system::run_inline));

    ASSERT_EQ(vkQueueSubmit(queue->handle(), 0, nullptr, fence->get_fence()), VK_SUCCESS);
    ASSERT_EQ(vkQueueWaitIdle(queue->handle()), VK_SUCCESS);
    ASSERT_EQ(vkGetFenceStatus(m_device->get_device(), fence->get_fence()), VK_SUCCESS);

    // A fence found signalled is handed to finish_completed the way a bind fence is.
    gfx_vk_completed_work work;
    work.fences.push_back(fence.get());
    fence->add_reference(); // the record's
    queue->finish_completed(work);

    EXPECT_EQ(waiter.runs.load(), 1);
    EXPECT_EQ(vkGetFenceStatus(m_device->get_device(), fence->get_fence()), VK_NOT_READY);
    EXPECT_FALSE(fence->is_done());
    EXPECT_TRUE(work.empty());
}

TEST_F(vk_queue_test, timeline_semaphore_values_from_the_host_and_from_submissions)
{
    gfx_object_handle<gfx_vk_timeline_semaphore> host = make_gate(m_device, "host values");
    host->set_value(5);
    EXPECT_EQ(host->get_value(), 5u);
    EXPECT_TRUE(host->wait(5, 0));
    // Not reached within the time-out: an answer, not a failure.
    EXPECT_FALSE(host->wait(6, 1000));

    // A submission reserves the next value at once, while the GPU counter stays below it until the work ran.
    gfx_object_handle<gfx_vk_timeline_semaphore> gate = make_gate(m_device, "timeline gate");
    gfx_object_handle<gfx_vk_timeline_semaphore> signalled = make_gate(m_device, "signalled by the GPU");
    uint64_t reserved = 0;
    gfx_object_handle<gfx_command_buffer> buffer
        = submit_buffer(m_device, "signaller", gate.get(), 1, signalled.get(), nullptr, &reserved);
    EXPECT_EQ(reserved, 1u);
    EXPECT_EQ(signalled->stored_value(), 1u);
    EXPECT_EQ(signalled->get_value(), 0u);

    gate->set_value(1);
    EXPECT_TRUE(signalled->wait(1, k_queue_test_wait_usec * 1000));
    EXPECT_EQ(signalled->get_value(), 1u);
    retire_until(m_device, [&] { return buffer->get_state() == gfx_run_completed; });
}

TEST_F(vk_queue_test, events_from_the_host_from_another_thread_and_from_the_gpu)
{
    gfx_object_handle<gfx_event> event = m_device->create_event("test event");
    EXPECT_FALSE(event->is_set());
    EXPECT_FALSE(event->wait(0));
    event->set();
    EXPECT_TRUE(event->is_set());
    EXPECT_TRUE(event->wait(0));
    event->reset();
    EXPECT_FALSE(event->wait(0));

    // Set while the main thread waits: the wait sees it at its next test.
    std::thread setter([&] { event->set(); });
    EXPECT_TRUE(event->wait(60'000));
    setter.join();
    event->reset();

    // Set by a command buffer once the host opens its gate.
    gfx_object_handle<gfx_vk_timeline_semaphore> gate = make_gate(m_device, "event gate");
    gfx_object_handle<gfx_command_buffer> buffer
        = submit_buffer(m_device, "event setter", gate.get(), 1, nullptr, event.get());
    m_device->retire_completed();
    EXPECT_FALSE(event->is_set());
    gate->set_value(1);
    retire_until(m_device, [&] { return event->is_set(); });
    retire_until(m_device, [&] { return buffer->get_state() == gfx_run_completed; });
}

TEST_F(vk_queue_test, deferred_destruction_waits_for_the_work_submitted_before_the_release)
{
    // Nothing in flight: the action runs at once (there is no pool in this program, so on this thread).
    drain(m_device);
    std::atomic<int> idle_runs { 0 };
    gfx_vk_defer_destroy(m_device, [&] { idle_runs.fetch_add(1); });
    EXPECT_EQ(idle_runs.load(), 1);

    gfx_object_handle<gfx_vk_timeline_semaphore> gate = make_gate(m_device, "destruction gate");
    gfx_object_handle<gfx_command_buffer> busy = submit_buffer(m_device, "busy", gate.get(), 1);
    std::atomic<int> runs { 0 };
    gfx_vk_defer_destroy(m_device, [&] { runs.fetch_add(1); });
    for (int pass = 0; pass < 3; ++pass)
        m_device->retire_completed();
    EXPECT_EQ(runs.load(), 0);

    // Work submitted after the release does not hold the action back.
    gate->set_value(1);
    gfx_object_handle<gfx_vk_timeline_semaphore> later_gate = make_gate(m_device, "later gate");
    gfx_object_handle<gfx_command_buffer> later = submit_buffer(m_device, "later", later_gate.get(), 1);
    retire_until(m_device, [&] { return runs.load() == 1; });
    EXPECT_EQ(later->get_state(), gfx_run_executing);
    later_gate->set_value(1);
    retire_until(m_device, [&] { return later->get_state() == gfx_run_completed; });
}

TEST_F(vk_queue_test, deferred_destruction_runs_on_a_pool_worker_while_the_pool_runs)
{
    auto pool = std::make_unique<thread_pool>(1, 0, 1);
    set_thread_pool(pool.get());
    std::atomic<int> runs { 0 };
    std::atomic<std::thread::id> thread {};
    gfx_object_handle<gfx_command_buffer> busy = submit_buffer(m_device, "before the release");
    gfx_vk_defer_destroy(m_device, [&] {
        thread.store(std::this_thread::get_id());
        runs.fetch_add(1);
    });
    retire_until(m_device, [&] { return runs.load() == 1; });
    EXPECT_NE(thread.load(), std::this_thread::get_id());
    set_thread_pool(nullptr);
    pool.reset();
}

TEST_F(vk_queue_test, a_destruction_whose_pool_goes_before_running_it_is_run_by_the_next_pool_entry_or_the_device)
{
    drain(m_device);
    // A pool without workers: its queue is run only when the test says so. Nothing is in flight, so the action
    // goes to the pool at once and waits there.
    auto first = std::make_unique<thread_pool>(0, 0, 1);
    set_thread_pool(first.get());
    std::atomic<int> stranded { 0 };
    gfx_vk_defer_destroy(m_device, [&] { stranded.fetch_add(1); });
    EXPECT_EQ(stranded.load(), 0);
    // The pool goes with the entry still queued, as one does when a worker queued it just as the pool parked.
    set_thread_pool(nullptr);
    first.reset();
    EXPECT_EQ(stranded.load(), 0);

    // The next pool's first entry runs what the first pool dropped, along with its own action.
    auto second = std::make_unique<thread_pool>(0, 0, 1);
    set_thread_pool(second.get());
    std::atomic<int> next { 0 };
    gfx_vk_defer_destroy(m_device, [&] { next.fetch_add(1); });
    EXPECT_EQ(pool_run_one(second.get()), 1);
    EXPECT_EQ(stranded.load(), 1);
    EXPECT_EQ(next.load(), 1);
    EXPECT_EQ(pool_run_one(second.get()), 0);

    // With no entry run at all, the device runs it when it finishes its deferred work (as its shut-down does).
    std::atomic<int> last { 0 };
    gfx_vk_defer_destroy(m_device, [&] { last.fetch_add(1); });
    set_thread_pool(nullptr);
    second.reset();
    EXPECT_EQ(last.load(), 0);
    gfx_vk_finish_deferred_destruction(m_device);
    EXPECT_EQ(last.load(), 1);
}

TEST_F(vk_queue_test, an_entry_still_queued_on_a_live_pool_does_nothing_once_the_device_has_run_its_action)
{
    drain(m_device);
    auto pool = std::make_unique<thread_pool>(0, 0, 1);
    set_thread_pool(pool.get());
    std::atomic<int> runs { 0 };
    gfx_vk_defer_destroy(m_device, [&] { runs.fetch_add(1); });
    gfx_vk_finish_deferred_destruction(m_device);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(pool_run_one(pool.get()), 1);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(pool_run_one(pool.get()), 0);
    set_thread_pool(nullptr);
    pool.reset();
}

TEST_F(vk_queue_test, a_release_on_a_worker_thread_waits_for_the_main_thread_while_the_job_system_runs)
{
    drain(m_device);
    // The job system as start-up leaves it: alert queues and the runloop exist, and this thread is the main one.
    app_record_main_thread();
    UTL_alert_queues_ready_set(true);
    runloop_create();

    std::atomic<int> runs { 0 };
    std::thread worker([&] { gfx_vk_defer_destroy(m_device, [&] { runs.fetch_add(1); }); });
    worker.join();
    // Nothing is in flight, yet the action waits: its probe is made only when the main thread runs the runloop.
    m_device->retire_completed();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(runloop_pending_count(), 1u);
    EXPECT_EQ(runloop_run_tasks(1, 1'000'000), 1u);
    EXPECT_EQ(runs.load(), 1);

    runloop_destroy();
    UTL_alert_queues_ready_set(false);
}

// A resource whose last reference a bind batch holds: says when it goes.
class sparse_token final : public gfx_object {
public:
    explicit sparse_token(std::atomic<int>* destroyed)
        : m_destroyed(destroyed)
    {
    }
    ~sparse_token() override { m_destroyed->fetch_add(1); }

private:
    std::atomic<int>* m_destroyed = nullptr;
};

// One sparse buffer with its memory, page by page bindable.
class vk_sparse_test : public gfx_vk_device_test {
protected:
    static constexpr uint32_t k_pages = 24;

    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        if (!m_device)
            return;
        if (!m_device->sparse_bindings())
            GTEST_SKIP() << "the device has no sparse binding";
        m_queue = m_device->graphics_queue();
        ASSERT_TRUE(m_queue->sparse_enabled());
        const VkDevice device = m_device->get_device();
        VkBufferCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT;
        // Room for k_pages pages of any page size up to 1 MiB.
        info.size = (1ull << 20) * k_pages;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        ASSERT_EQ(vkCreateBuffer(device, &info, nullptr, &m_buffer), VK_SUCCESS);
        VkMemoryRequirements requirements {};
        vkGetBufferMemoryRequirements(device, m_buffer, &requirements);
        m_page = requirements.alignment;
        ASSERT_GE(requirements.size, m_page * k_pages);
        const VkPhysicalDeviceMemoryProperties& memory = m_device->memory_properties();
        uint32_t type = 0;
        while (type < memory.memoryTypeCount && !(requirements.memoryTypeBits & (1u << type)))
            ++type;
        ASSERT_LT(type, memory.memoryTypeCount);
        VkMemoryAllocateInfo allocate {};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = m_page * k_pages;
        allocate.memoryTypeIndex = type;
        ASSERT_EQ(vkAllocateMemory(device, &allocate, nullptr, &m_memory), VK_SUCCESS);
    }

    void TearDown() override
    {
        if (!m_device)
            return;
        m_device->wait_idle();
        m_device->retire_completed();
        if (m_buffer != VK_NULL_HANDLE)
            vkDestroyBuffer(m_device->get_device(), m_buffer, nullptr);
        if (m_memory != VK_NULL_HANDLE)
            vkFreeMemory(m_device->get_device(), m_memory, nullptr);
    }

    // Binds page `page` for a new token (the queue copies the bind).
    gfx_object_handle<gfx_object> bind_page(uint32_t page)
    {
        gfx_object_handle<gfx_object> token(new sparse_token(&m_destroyed));
        VkSparseMemoryBind bind {};
        bind.resourceOffset = m_page * page;
        bind.size = m_page;
        bind.memory = m_memory;
        bind.memoryOffset = m_page * page;
        VkSparseBufferMemoryBindInfo info {};
        info.buffer = m_buffer;
        info.bindCount = 1;
        info.pBinds = &bind;
        m_queue->bind_sparse(token.get(), info);
        return token;
    }

    gfx_vk_queue* m_queue = nullptr;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkDeviceSize m_page = 65536;
    std::atomic<int> m_destroyed { 0 };
};

TEST_F(vk_sparse_test, a_submission_after_a_batch_waits_for_it_and_the_next_one_carries_nothing_extra)
{
    gfx_vk_timeline_semaphore* sparse = m_queue->sparse_semaphore();
    gfx_vk_timeline_semaphore* graphics = m_queue->graphics_semaphore();
    gfx_object_handle<gfx_object> token = bind_page(0);
    EXPECT_TRUE(m_queue->binds_pending());
    EXPECT_EQ(m_queue->sparse_wait_value(), -1);
    token.reset(); // the batch holds the last reference

    const uint64_t graphics_before = graphics->stored_value();
    gfx_object_handle<gfx_command_buffer> first = submit_buffer(m_device, "after the batch");
    // The flush signalled the next sparse value, and the submission waited for exactly that one and signalled
    // the graphics semaphore's next value; nothing is left to wait for.
    EXPECT_FALSE(m_queue->binds_pending());
    EXPECT_EQ(m_queue->sparse_wait_value(), -1);
    EXPECT_EQ(graphics->stored_value(), graphics_before + 1);
    EXPECT_TRUE(sparse->wait(sparse->stored_value(), k_queue_test_wait_usec * 1000));
    EXPECT_TRUE(graphics->wait(graphics_before + 1, k_queue_test_wait_usec * 1000));

    gfx_object_handle<gfx_command_buffer> second = submit_buffer(m_device, "no batch before it");
    EXPECT_EQ(graphics->stored_value(), graphics_before + 1);
    retire_until(m_device, [&] { return second->get_state() == gfx_run_completed && m_destroyed.load() == 1; });
}

TEST_F(vk_sparse_test, a_repeated_resource_or_a_full_batch_flushes_first)
{
    gfx_vk_timeline_semaphore* sparse = m_queue->sparse_semaphore();
    const uint64_t before = sparse->stored_value();

    gfx_object_handle<gfx_object> twice = bind_page(0);
    VkSparseMemoryBind again { m_page, m_page, m_memory, m_page, 0 };
    VkSparseBufferMemoryBindInfo info { m_buffer, 1, &again };
    m_queue->bind_sparse(twice.get(), info);
    // The second bind of the same resource went into a batch of its own.
    EXPECT_EQ(sparse->stored_value(), before + 1);
    EXPECT_EQ(m_queue->sparse_wait_value(), static_cast<int64_t>(before + 1));
    EXPECT_EQ(m_queue->pending_bind_count(), 1u);
    m_queue->flush_sparse_binds();
    EXPECT_EQ(sparse->stored_value(), before + 2);

    std::vector<gfx_object_handle<gfx_object>> tokens;
    for (uint32_t page = 0; page < 20; ++page)
        tokens.push_back(bind_page(page));
    // The twentieth bind is still batched.
    EXPECT_EQ(m_queue->pending_bind_count(), 20u);
    EXPECT_EQ(sparse->stored_value(), before + 2);
    tokens.push_back(bind_page(20));
    EXPECT_EQ(sparse->stored_value(), before + 3);
    EXPECT_EQ(m_queue->pending_bind_count(), 1u);

    m_queue->flush_sparse_binds();
    tokens.clear();
    twice.reset();
    gfx_object_handle<gfx_command_buffer> after = submit_buffer(m_device, "after the batches");
    retire_until(m_device, [&] { return after->get_state() == gfx_run_completed && m_destroyed.load() == 22; });
}

// The device-lost report of these death tests: names the call and ends the process at once.
void report_lost_device(gfx_logical_device*, VkResult result, const char* expression, const char*, int)
{
    std::fprintf(stderr, "device lost (%d) in: %s\n", static_cast<int>(result), expression);
    std::fflush(stderr);
    std::_Exit(3);
}

VKAPI_ATTR VkResult VKAPI_CALL lost_bind_sparse(VkQueue, uint32_t, const VkBindSparseInfo*, VkFence)
{
    return VK_ERROR_DEVICE_LOST;
}

TEST_F(vk_sparse_test, a_failing_sparse_bind_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UTL_scoped_services<gfx_vk_check_services> check(gfx_vk_check_services { report_lost_device });
            vkQueueBindSparse = &lost_bind_sparse;
            gfx_object_handle<gfx_object> token = bind_page(0);
            m_queue->flush_sparse_binds();
            std::fprintf(stderr, "the failed bind was taken for a success\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "device lost \\(-4\\) in: vkQueueBindSparse");
}

TEST(vk_gpu_wait, a_wait_that_never_ends_becomes_the_device_lost_report)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UTL_scoped_services<gfx_vk_check_services> check(gfx_vk_check_services { report_lost_device });
            gfx_vk_wait_for_gpu(
                nullptr, "frame record 2 to finish", [] { return false; }, __FILE__, __LINE__, 1000);
            std::fprintf(stderr, "the wait returned\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "device lost \\(-4\\) in: frame record 2 to finish");
}

TEST(vk_gpu_wait, a_condition_that_holds_returns_without_retiring)
{
    int tests = 0;
    gfx_vk_wait_for_gpu(
        nullptr, "nothing", [&] { return ++tests == 3; }, __FILE__, __LINE__);
    EXPECT_EQ(tests, 3);
}

// Allocators for the thread-record tests: real device-layer allocators that never get a block (nothing here
// allocates from them), counting their frames.
class idle_allocator final : public gfx_buffer_allocator {
public:
    idle_allocator(gfx_logical_device* device, gfx_buffer_usage usage, bool host)
        : gfx_buffer_allocator(device, usage)
        , m_host(host)
    {
    }
    bool host() const { return m_host; }

protected:
    buffer_allocation* create_block(uint64_t) override { return nullptr; }
    void destroy_block(buffer_allocation*) override { }
    gfx_buffer_allocator_range make_allocation(buffer_allocation*, uint64_t, uint64_t) override { return {}; }
    void flush(const gfx_memory_ref&, uint64_t) override { }
    buffer_allocation* find_block(const gfx_memory_ref&) override { return nullptr; }
    bool is_at_block_end(buffer_allocation*, const gfx_memory_ref&) override { return false; }

private:
    bool m_host = false;
};

gfx_buffer_allocator* make_idle_allocator(gfx_vk_logical_device* device, uint32_t usage, bool host)
{
    return new idle_allocator(device, usage, host);
}

class vk_thread_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_set_buffer_allocator_maker(&make_idle_allocator);
        gfx_vk_device_test::SetUp();
    }
    void TearDown() override { gfx_vk_set_buffer_allocator_maker(nullptr); }
};

TEST_F(vk_thread_test, an_attached_thread_records_on_its_own_pools_and_stack_and_detaching_ends_its_record)
{
    const size_t records_before = m_device->thread_record_count();
    gfx_object_handle<gfx_command_buffer> recorded;
    bool had_record = false, stack_ok = false, gone_after_detach = false;
    gfx_vk_command_pool_set* worker_set = nullptr;
    std::thread worker([&] {
        m_device->attach_thread();
        gfx_vk_thread_record* record = m_device->get_thread_record();
        had_record = record != nullptr && record->device == m_device;
        recorded = m_device->create_command_buffer(gfx_work_graphics, "worker");
        worker_set = static_cast<gfx_vk_command_buffer*>(recorded.get())->pool_set();
        m_device->push_command_buffer(recorded.get());
        stack_ok = m_device->get_current_command_buffer() == recorded.get() && recorded->reference_count() == 2;
        recorded->begin();
        recorded->end();
        recorded->submit();
        m_device->pop_command_buffer();
        m_device->detach_thread();
        gone_after_detach = m_device->get_thread_record() == nullptr;
    });
    worker.join();
    EXPECT_TRUE(had_record);
    EXPECT_TRUE(stack_ok);
    EXPECT_TRUE(gone_after_detach);
    EXPECT_EQ(m_device->thread_record_count(), records_before);
    // The worker's pools are not the main thread's, and they outlive its record for the work still in flight.
    gfx_object_handle<gfx_command_buffer> main_buffer = m_device->create_command_buffer(gfx_work_graphics, "main");
    EXPECT_NE(static_cast<gfx_vk_command_buffer*>(main_buffer.get())->pool_set(), worker_set);
    retire_until(m_device, [&] { return recorded->get_state() == gfx_run_completed; });
}

TEST_F(vk_thread_test, threads_submit_while_the_main_thread_retires)
{
    constexpr int k_threads = 3;
    constexpr int k_buffers = 150;
    std::vector<gfx_object_handle<gfx_command_buffer>> buffers[k_threads];
    std::atomic<int> finished { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; ++t) {
        workers.emplace_back([&, t] {
            m_device->attach_thread();
            for (int i = 0; i < k_buffers; ++i) {
                gfx_object_handle<gfx_command_buffer> buffer
                    = m_device->create_command_buffer(gfx_work_graphics, "from a worker");
                buffer->begin();
                buffer->end();
                buffer->submit();
                buffers[t].push_back(std::move(buffer));
            }
            m_device->detach_thread();
            finished.fetch_add(1);
        });
    }
    // Retiring runs alongside the submissions: entries go back to the workers' pools while they draw from them.
    retire_until(m_device, [&] { return finished.load() == k_threads; });
    for (std::thread& worker : workers)
        worker.join();
    drain(m_device);
    for (const auto& list : buffers) {
        ASSERT_EQ(list.size(), static_cast<size_t>(k_buffers));
        for (const gfx_object_handle<gfx_command_buffer>& buffer : list)
            EXPECT_EQ(buffer->get_state(), gfx_run_completed);
    }
    EXPECT_EQ(m_device->graphics_queue()->submitted_count(), 0u);
}

TEST_F(vk_thread_test, a_thread_that_never_attached_cannot_record)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread stranger([&] { (void)m_device->create_command_buffer(gfx_work_graphics, "stranger"); });
            stranger.join();
        },
        "attach_thread");
}

TEST_F(vk_thread_test, allocators_are_shared_by_requests_they_cover_and_advance_with_every_frame)
{
    std::atomic<int> stage { 0 };
    std::thread worker([&] {
        m_device->attach_thread();
        // Attaching already made the streaming allocator for 7 and the host ones for 5 and 2.
        gfx_buffer_allocator* vertex = m_device->get_buffer_allocator(0x1);
        gfx_buffer_allocator* vertex_index = m_device->get_buffer_allocator(0x3);
        EXPECT_EQ(vertex, m_device->get_buffer_allocator(0x5));
        EXPECT_NE(vertex_index, vertex);
        EXPECT_EQ(vertex_index->usage(), 0x3u);
        EXPECT_EQ(m_device->get_buffer_allocator(0x1), vertex);
        EXPECT_TRUE(static_cast<idle_allocator*>(vertex)->host());
        gfx_buffer_allocator* streaming = m_device->get_streaming_buffer_allocator(0x2);
        EXPECT_EQ(streaming->usage(), 0x7u);
        EXPECT_FALSE(static_cast<idle_allocator*>(streaming)->host());

        // The main thread's end of frame advances this thread's allocators too.
        const uint64_t frames = streaming->frame_count();
        stage.store(1);
        EXPECT_TRUE(wait_for([&] { return stage.load() == 2; }));
        EXPECT_EQ(streaming->frame_count(), frames + 1);
        EXPECT_EQ(vertex_index->frame_count(), frames + 1);
        m_device->detach_thread();
    });
    ASSERT_TRUE(wait_for([&] { return stage.load() == 1; }));

    m_device->attach_thread(); // a second attach keeps the record the main thread has
    gfx_buffer_allocator* main_streaming = m_device->get_streaming_buffer_allocator(0x7);
    ASSERT_NE(main_streaming, nullptr);
    const uint64_t frames = main_streaming->frame_count();
    const uint64_t frame_number = m_device->get_frame_number();
    m_device->end_frame();
    stage.store(2);
    worker.join();
    EXPECT_EQ(main_streaming->frame_count(), frames + 1);
    EXPECT_EQ(m_device->get_frame_number(), frame_number + 1);
}

TEST_F(vk_thread_test, workers_take_allocators_for_new_usages_while_the_main_thread_ends_frames)
{
    // Each worker asks for usages no allocator of its lists covers yet (attaching made 2, 5 and 7), so every request
    // grows one of its lists; it then waits until the main thread has ended two more frames, so that an end of frame
    // walks the grown list while the next request may grow it again.
    constexpr int k_threads = 3;
    constexpr uint32_t k_first_bit = 3;
    constexpr uint32_t k_usages = 8;
    std::atomic<uint64_t> frames_ended { 0 };
    std::atomic<int> finished { 0 };
    std::atomic<int> failures { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; ++t) {
        workers.emplace_back([&, t] {
            m_device->attach_thread();
            std::vector<gfx_buffer_allocator*> taken;
            for (uint32_t bit = k_first_bit; bit < k_first_bit + k_usages; ++bit) {
                const uint32_t usage = 1u << bit;
                gfx_buffer_allocator* allocator = (bit + t) % 2 ? m_device->get_buffer_allocator(usage)
                                                                : m_device->get_streaming_buffer_allocator(usage);
                if (!allocator || allocator->usage() != usage
                    || std::find(taken.begin(), taken.end(), allocator) != taken.end()) {
                    failures.fetch_add(1);
                    break;
                }
                taken.push_back(allocator);
                const uint64_t seen = frames_ended.load();
                if (!wait_for([&] { return frames_ended.load() >= seen + 2; })) {
                    failures.fetch_add(1);
                    break;
                }
            }
            // Every allocator taken was in its list when the main thread ended a frame afterwards.
            for (gfx_buffer_allocator* allocator : taken) {
                if (allocator->frame_count() == 0)
                    failures.fetch_add(1);
            }
            m_device->detach_thread();
            finished.fetch_add(1);
        });
    }
    const bool all_finished = wait_for([&] {
        m_device->end_frame();
        frames_ended.fetch_add(1);
        return finished.load() == k_threads;
    });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_TRUE(all_finished);
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(vk_queue_test, waiting_for_idle_holds_every_queue_while_its_callback_runs)
{
    gfx_object_handle<gfx_vk_timeline_semaphore> gate = make_gate(m_device, "idle gate");
    gfx_object_handle<gfx_command_buffer> busy = submit_buffer(m_device, "busy until opened", gate.get(), 1);
    EXPECT_FALSE(m_device->is_idle());
    gate->set_value(1);

    bool ran = false, queues_held = true;
    m_device->wait_idle_and_run([&] {
        ran = true;
        for (gfx_vk_queue* queue : m_device->queues()) {
            if (queue->lock().try_lock()) {
                queues_held = false;
                queue->lock().unlock();
            }
        }
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(queues_held);
    EXPECT_EQ(busy->get_state(), gfx_run_completed);
    EXPECT_TRUE(m_device->is_idle());
}

TEST_F(vk_queue_test, memory_requirements_come_from_temporary_objects_of_the_description)
{
    const gfx_memory_requirements buffer = m_device->get_buffer_memory_requirements(4096, gfx_buffer_usage_vertex);
    EXPECT_GE(buffer.size, 4096u);
    EXPECT_NE(buffer.memory_type_bits, 0u);
    EXPECT_EQ(buffer.alignment & (buffer.alignment - 1), 0u);

    gfx_texture_desc desc;
    desc.format = gfx_render_surface_format::rgba8;
    desc.width = 64;
    desc.height = 32;
    const gfx_memory_requirements image = m_device->get_image_memory_requirements(desc);
    EXPECT_GE(image.size, 64u * 32u * 4u);
    EXPECT_NE(image.memory_type_bits, 0u);
    desc.width = 1024;
    desc.height = 1024;
    EXPECT_GE(m_device->get_image_memory_requirements(desc).size, 1024u * 1024u * 4u);
    EXPECT_EQ(m_device->get_allocation_granularity(),
        m_device->vk_physical_device()->properties().limits.bufferImageGranularity);
}

TEST_F(vk_queue_test, the_shader_fingerprint_writes_two_digits_for_every_byte)
{
    const VkPhysicalDeviceProperties& properties = m_device->vk_physical_device()->properties();
    std::string bytes(24, '\0');
    std::memcpy(bytes.data(), &properties.deviceID, 4);
    std::memcpy(bytes.data() + 4, &properties.vendorID, 4);
    std::memcpy(bytes.data() + 8, properties.pipelineCacheUUID, 16);
    EXPECT_EQ(m_device->get_shader_fingerprint_text(), md5_hex(bytes));

    // Digests whose bytes differ only where a shorter form would drop a leading zero stay apart.
    uint8_t uuid[VK_UUID_SIZE] = {};
    std::vector<std::string> seen;
    for (uint8_t value = 0; value < 64; ++value) {
        uuid[0] = value;
        const std::array<uint8_t, 16> digest = gfx_vk_shader_fingerprint(0x10de, 0x1, uuid);
        const std::string text = gfx_vk_hex_bytes(digest);
        EXPECT_EQ(text.size(), 32u);
        for (const std::string& other : seen)
            EXPECT_NE(text, other);
        seen.push_back(text);
    }
    uuid[0] = 7;
    const std::array<uint8_t, 16> changed = gfx_vk_shader_fingerprint(0x10de, 0x1, uuid);
    uuid[0] = 8;
    EXPECT_NE(changed, gfx_vk_shader_fingerprint(0x10de, 0x1, uuid));
}

}
