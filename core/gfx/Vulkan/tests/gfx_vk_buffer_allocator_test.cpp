// The streaming buffer allocator's Vulkan side and deferred destruction: the allocator kinds and the order of its
// memory requests without a device; blocks made, written and read back by the GPU on the test device; the fallback
// from cpu_to_gpu to cpu_copy memory before a block is halved; blocks that outlive their allocator while the GPU
// still reads them; and handles released on a worker thread while the GPU is busy, which survive until the work
// submitted before the release has retired.
//
// "The GPU is busy" is a state the test controls: the busy command buffer waits for a timeline value that only the
// test signals from the host.
#include "core/debug/alert.h"
#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_buffer_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_timeline_semaphore.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_state.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(gfx_vk_buffer_allocator_logic, the_kind_follows_host_uses_and_resizable_bar)
{
    struct kind_case {
        const char* name;
        gfx_buffer_usage usage;
        bool host;
        bool rebar;
        bool no_map;
        gfx_vk_memory_usage memory;
        uint32_t flags;
    };
    const kind_case cases[] = {
        { "host vertex data is copied memory", gfx_buffer_usage_vertex | gfx_buffer_usage_index, true, false, false,
            gfx_vk_memory_usage_cpu_copy, gfx_vk_allocation_create_mapped },
        { "constants are read whole by shaders", gfx_buffer_usage_constant, true, false, false,
            gfx_vk_memory_usage_cpu_to_gpu, gfx_vk_allocation_create_mapped },
        { "descriptors likewise", gfx_buffer_usage_descriptor, true, false, false, gfx_vk_memory_usage_cpu_to_gpu,
            gfx_vk_allocation_create_mapped },
        { "resizable BAR moves every host allocator to the device", gfx_buffer_usage_vertex, true, true, false,
            gfx_vk_memory_usage_cpu_to_gpu, gfx_vk_allocation_create_mapped },
        { "device-local allocators are never mapped", gfx_buffer_usage_vertex | gfx_buffer_usage_storage, false, false,
            true, gfx_vk_memory_usage_gpu_only, 0 },
        { "whatever the uses and the BAR", gfx_buffer_usage_constant, false, true, true, gfx_vk_memory_usage_gpu_only,
            0 },
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        const gfx_vk_buffer_allocator_kind kind = gfx_vk_buffer_allocator_kind_for(c.usage, c.host, c.rebar);
        EXPECT_EQ(kind.no_map, c.no_map);
        EXPECT_EQ(kind.memory_usage, c.memory);
        EXPECT_EQ(kind.allocation_flags, c.flags);
    }
    using attempts = std::vector<gfx_vk_memory_usage>;
    EXPECT_EQ(gfx_vk_buffer_allocator_attempts(gfx_vk_memory_usage_cpu_to_gpu),
        (attempts { gfx_vk_memory_usage_cpu_to_gpu, gfx_vk_memory_usage_cpu_copy }));
    EXPECT_EQ(
        gfx_vk_buffer_allocator_attempts(gfx_vk_memory_usage_cpu_copy), attempts { gfx_vk_memory_usage_cpu_copy });
    EXPECT_EQ(
        gfx_vk_buffer_allocator_attempts(gfx_vk_memory_usage_gpu_only), attempts { gfx_vk_memory_usage_gpu_only });
}

// One memory request as the allocator made it.
struct allocator_test_request {
    gfx_vk_memory_usage usage;
    uint64_t size;
    int32_t pool;
    uint32_t flags;
};

class gfx_vk_buffer_allocator_test : public gfx_vk_device_test {
protected:
    gfx_vk_memory_controller* controller() const { return m_device->memory_controller(); }

    // Retires until every queue has committed everything issued on it, so that deferred actions of earlier work
    // have run and the allocator's counts are quiet.
    void drain() const
    {
        gfx_vk_wait_for_gpu(
            m_device, "the allocator test's drain",
            [this] {
                for (gfx_vk_queue* queue : m_device->queues()) {
                    if (queue->committed_generation() != queue->issued_generation())
                        return false;
                }
                return true;
            },
            __FILE__, __LINE__);
    }

    uint32_t live_pages() const
    {
        gfx_vk_total_statistics statistics {};
        controller()->allocator().calculate_statistics(&statistics);
        return statistics.total.statistics.allocation_count;
    }

    gfx_object_handle<gfx_vk_buffer_allocator> make_allocator(gfx_buffer_usage usage, bool host) const
    {
        return gfx_object_handle<gfx_vk_buffer_allocator>(new gfx_vk_buffer_allocator(m_device, usage, host));
    }

    std::unique_ptr<gfx_vk_buffer> readback(uint64_t size) const
    {
        return gfx_vk_buffer::create(m_device, "allocator test readback", size,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx_vk_memory_usage_gpu_to_cpu);
    }

    void submit_and_wait(gfx_vk_command_buffer* buffer) const
    {
        buffer->end();
        buffer->submit();
        gfx_vk_wait_for_gpu(
            m_device, "allocator test buffer", [buffer] { return buffer->get_state() >= gfx_run_completed; }, __FILE__,
            __LINE__);
    }

    // A buffer of our own over an allocation's memory from its start, for transfers the blocks themselves have no
    // usage for; VK_NULL_HANDLE when it could not be made or bound.
    VkBuffer alias_buffer(const gfx_vk_allocation* allocation, VkDeviceSize size, VkBufferUsageFlags usage) const
    {
        const VkDevice device = m_device->get_device();
        VkBufferCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer alias = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateBuffer(device, &info, g_vk_allocation_callbacks, &alias), VK_SUCCESS);
        if (alias == VK_NULL_HANDLE)
            return VK_NULL_HANDLE;
        const VkResult bound = vkBindBufferMemory(device, alias, allocation->memory(), allocation->offset());
        EXPECT_EQ(bound, VK_SUCCESS);
        if (bound != VK_SUCCESS) {
            vkDestroyBuffer(device, alias, g_vk_allocation_callbacks);
            return VK_NULL_HANDLE;
        }
        return alias;
    }

    // The GPU's view of a range: an alias buffer over the same memory, copied into a read-back buffer.
    std::vector<uint8_t> read_range(const gfx_vk_allocation* allocation, const gfx_memory_ref& ref) const
    {
        const VkDevice device = m_device->get_device();
        const VkBuffer alias = alias_buffer(allocation, ref.offset + ref.size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        if (alias == VK_NULL_HANDLE)
            return {};
        std::unique_ptr<gfx_vk_buffer> copy = readback(ref.size);
        gfx_object_handle<gfx_vk_command_buffer> buffer = begin_command_buffer("read a range");
        const VkBufferCopy region { ref.offset, 0, ref.size };
        buffer->functions().vkCmdCopyBuffer(buffer->vk_command_buffer(), alias, copy->get_buffer(), 1, &region);
        buffer->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
        buffer->flush_barriers();
        submit_and_wait(buffer.get());
        vkDestroyBuffer(device, alias, g_vk_allocation_callbacks);
        copy->invalidate();
        return std::vector<uint8_t>(copy->mapped(), copy->mapped() + ref.size);
    }

    gfx_object_handle<gfx_vk_timeline_semaphore> make_gate(const char* name) const
    {
        gfx_object_handle<gfx_timeline_semaphore> made = m_device->create_timeline_semaphore(name);
        return gfx_object_handle<gfx_vk_timeline_semaphore>::retain(
            static_cast<gfx_vk_timeline_semaphore*>(made.get()));
    }
};

TEST_F(gfx_vk_buffer_allocator_test, the_device_hands_each_thread_vulkan_allocators_of_both_kinds)
{
    auto* host = dynamic_cast<gfx_vk_buffer_allocator*>(m_device->get_buffer_allocator(gfx_buffer_usage_constant));
    auto* device_local
        = dynamic_cast<gfx_vk_buffer_allocator*>(m_device->get_streaming_buffer_allocator(gfx_buffer_usage_storage));
    ASSERT_NE(host, nullptr);
    ASSERT_NE(device_local, nullptr);
    EXPECT_FALSE(host->kind().no_map);
    EXPECT_EQ(host->kind().memory_usage, gfx_vk_memory_usage_cpu_to_gpu);
    EXPECT_TRUE(device_local->kind().no_map);
    EXPECT_EQ(device_local->kind().memory_usage, gfx_vk_memory_usage_gpu_only);
}

// Ranges written through their host pointers are what the GPU reads at the ranges' offsets; a request larger than
// a block gets a block of its own, raised to whole 4 KiB pages; a range of a block that is no longer current is
// not shrunk by its commit (only the current block's last range can give bytes back).
TEST_F(gfx_vk_buffer_allocator_test, host_ranges_are_read_back_by_the_gpu_where_they_were_written)
{
    drain();
    const uint32_t pages_before = live_pages();
    std::vector<allocator_test_request> requests;
    gfx_object_handle<gfx_vk_buffer_allocator> allocator = make_allocator(gfx_buffer_usage_vertex, true);
    std::vector<const gfx_vk_allocation*> blocks;
    allocator->set_memory_source([&](const gfx_vk_memory_request& request) {
        requests.push_back({ request.usage, request.requirements.size, request.pool, request.flags });
        gfx_vk_allocation* allocation = controller()->allocate(request, true);
        blocks.push_back(allocation);
        return allocation;
    });
    allocator->set_test_block_size(64 * 1024);

    uint64_t generation = 0;
    gfx_buffer_allocator_range first = allocator->allocate(1000, generation);
    gfx_buffer_allocator_range second = allocator->allocate(3000, generation);
    ASSERT_NE(first.host, nullptr);
    ASSERT_NE(second.host, nullptr);
    EXPECT_EQ(first.ref.buffer, second.ref.buffer);
    EXPECT_EQ(second.ref.offset % allocator->alignment(), 0u);
    EXPECT_GE(second.ref.offset, first.ref.offset + first.ref.size);
    for (uint32_t i = 0; i < 1000; ++i)
        first.host[i] = uint8_t(i * 7 + 1);
    for (uint32_t i = 0; i < 3000; ++i)
        second.host[i] = uint8_t(i * 13 + 5);
    allocator->commit(first.ref, 0);
    allocator->commit(second.ref, 0);
    ASSERT_EQ(blocks.size(), 1u);
    const std::vector<uint8_t> read_first = read_range(blocks[0], first.ref);
    const std::vector<uint8_t> read_second = read_range(blocks[0], second.ref);
    EXPECT_EQ(std::memcmp(read_first.data(), first.host, 1000), 0);
    EXPECT_EQ(std::memcmp(read_second.data(), second.host, 3000), 0);

    // Larger than a block: a block of its own, the request raised to whole pages.
    gfx_buffer_allocator_range large = allocator->allocate(100'000, generation);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(large.ref.buffer, first.ref.buffer);
    EXPECT_EQ(large.ref.offset, 0u);
    const gfx_buffer_allocator::lists_info lists = allocator->snapshot();
    EXPECT_EQ(lists.current.capacity, 102'400u);
    ASSERT_EQ(lists.retired.size(), 1u);
    // The retired block's last range keeps its size: its block is not the current one any more.
    gfx_memory_ref retired = second.ref;
    allocator->commit(retired, 10);
    EXPECT_EQ(retired.size, 3000u);
    EXPECT_EQ(allocator->snapshot().retired[0].fill, lists.retired[0].fill);

    for (const allocator_test_request& request : requests) {
        EXPECT_EQ(request.pool, int32_t(gfx_memory_pool_temporary));
        EXPECT_EQ(request.flags, uint32_t(gfx_vk_allocation_create_mapped));
        EXPECT_EQ(request.usage, allocator->kind().memory_usage);
    }
    allocator.reset();
    drain();
    EXPECT_EQ(live_pages(), pages_before);
}

// A device-local allocator's ranges have no host pointer at all (nothing may write through one) but are real GPU
// memory: the GPU fills a range and reads it back.
TEST_F(gfx_vk_buffer_allocator_test, device_local_ranges_have_no_host_pointer_and_hold_gpu_writes)
{
    gfx_object_handle<gfx_vk_buffer_allocator> allocator
        = make_allocator(gfx_buffer_usage_storage | gfx_buffer_usage_vertex, false);
    const gfx_vk_allocation* block = nullptr;
    allocator->set_memory_source([&](const gfx_vk_memory_request& request) {
        EXPECT_EQ(request.usage, gfx_vk_memory_usage_gpu_only);
        EXPECT_EQ(request.flags, 0u);
        gfx_vk_allocation* allocation = controller()->allocate(request, true);
        block = allocation;
        return allocation;
    });
    uint64_t generation = 0;
    (void)allocator->allocate(256, generation);
    gfx_buffer_allocator_range range = allocator->allocate(512, generation);
    EXPECT_EQ(range.host, nullptr);
    EXPECT_NE(range.ref.offset, 0u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(allocator->snapshot().current.host, 0);

    // Filled through a buffer of our own over the block's memory, read back through another.
    const VkDevice device = m_device->get_device();
    const VkBuffer alias = alias_buffer(block, range.ref.offset + range.ref.size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ASSERT_NE(alias, VK_NULL_HANDLE);
    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_command_buffer("fill a device range");
    buffer->functions().vkCmdFillBuffer(
        buffer->vk_command_buffer(), alias, range.ref.offset, range.ref.size, 0x5A5A5A5Au);
    submit_and_wait(buffer.get());
    vkDestroyBuffer(device, alias, g_vk_allocation_callbacks);
    for (uint8_t byte : read_range(block, range.ref))
        ASSERT_EQ(byte, 0x5A);
}

// A constant allocator's memory (cpu_to_gpu) runs out: the same block size is asked once more as cpu_copy memory
// before the size is halved; when both are refused the next size is half, never below the request; when nothing
// can be had, no buffer is left behind.
TEST_F(gfx_vk_buffer_allocator_test, exhausted_cpu_to_gpu_memory_falls_back_to_cpu_copy_before_halving)
{
    drain();
    const uint32_t pages_before = live_pages();
    gfx_object_handle<gfx_vk_buffer_allocator> allocator = make_allocator(gfx_buffer_usage_constant, true);
    ASSERT_EQ(allocator->kind().memory_usage, gfx_vk_memory_usage_cpu_to_gpu);
    std::vector<allocator_test_request> requests;
    uint64_t refuse_above = 0; // sizes above this are refused in every usage
    allocator->set_memory_source([&](const gfx_vk_memory_request& request) -> gfx_vk_allocation* {
        requests.push_back({ request.usage, request.requirements.size, request.pool, request.flags });
        if (request.usage == gfx_vk_memory_usage_cpu_to_gpu || request.requirements.size > refuse_above)
            return nullptr;
        return controller()->allocate(request, true);
    });

    refuse_above = gfx_buffer_allocator::default_block_size;
    uint64_t generation = 0;
    gfx_buffer_allocator_range range = allocator->allocate(64, generation);
    ASSERT_NE(range.host, nullptr);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].usage, gfx_vk_memory_usage_cpu_to_gpu);
    EXPECT_EQ(requests[1].usage, gfx_vk_memory_usage_cpu_copy);
    EXPECT_GE(requests[0].size, gfx_buffer_allocator::default_block_size);
    EXPECT_EQ(requests[1].size, requests[0].size);
    std::memset(range.host, 0x3C, 64);
    allocator->commit(range.ref, 0);

    // A full block's worth retires the first block; the block after it finds both usages refused at the full
    // size and gets half of it.
    (void)allocator->allocate(gfx_buffer_allocator::default_block_size, generation);
    requests.clear();
    refuse_above = gfx_buffer_allocator::default_block_size / 2;
    range = allocator->allocate(100, generation);
    ASSERT_NE(range.host, nullptr);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].usage, gfx_vk_memory_usage_cpu_to_gpu);
    EXPECT_EQ(requests[1].usage, gfx_vk_memory_usage_cpu_copy);
    EXPECT_EQ(requests[2].usage, gfx_vk_memory_usage_cpu_to_gpu);
    EXPECT_EQ(requests[3].usage, gfx_vk_memory_usage_cpu_copy);
    EXPECT_LT(requests[2].size, requests[0].size);
    EXPECT_EQ(allocator->snapshot().current.capacity, gfx_buffer_allocator::default_block_size / 2);

    allocator.reset();
    drain();
    EXPECT_EQ(live_pages(), pages_before);
}

// An allocator that goes (its thread detached) while the GPU still reads its current block: the block's buffer and
// memory stay until that work has retired.
TEST_F(gfx_vk_buffer_allocator_test, blocks_of_a_released_allocator_outlive_the_work_that_reads_them)
{
    drain();
    const uint32_t pages_before = live_pages();
    gfx_object_handle<gfx_vk_buffer_allocator> allocator = make_allocator(gfx_buffer_usage_vertex, true);
    const gfx_vk_allocation* block = nullptr;
    allocator->set_memory_source([&](const gfx_vk_memory_request& request) {
        gfx_vk_allocation* allocation = controller()->allocate(request, true);
        block = allocation;
        return allocation;
    });
    uint64_t generation = 0;
    gfx_buffer_allocator_range range = allocator->allocate(4096, generation);
    for (uint32_t i = 0; i < 4096; ++i)
        range.host[i] = uint8_t(i ^ 0xA5);
    allocator->commit(range.ref, 0);

    // A copy out of the block, held back behind a gate; a buffer of our own over the block's memory reads it (the
    // blocks themselves have no transfer usage).
    const VkDevice device = m_device->get_device();
    const VkBuffer alias = alias_buffer(block, range.ref.offset + range.ref.size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    ASSERT_NE(alias, VK_NULL_HANDLE);
    std::unique_ptr<gfx_vk_buffer> copy = readback(4096);
    gfx_object_handle<gfx_vk_timeline_semaphore> gate = make_gate("allocator gate");
    gfx_object_handle<gfx_vk_command_buffer> busy = begin_command_buffer("reads the block");
    busy->add_wait(gate.get(), 1);
    const VkBufferCopy region { range.ref.offset, 0, 4096 };
    busy->functions().vkCmdCopyBuffer(busy->vk_command_buffer(), alias, copy->get_buffer(), 1, &region);
    busy->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_HOST_READ_BIT);
    busy->flush_barriers();
    busy->end();
    busy->submit();

    const uint32_t pages_with_block = live_pages();
    allocator.reset();
    for (int pass = 0; pass < 3; ++pass)
        m_device->retire_completed();
    EXPECT_EQ(live_pages(), pages_with_block);

    gate->set_value(1);
    gfx_vk_wait_for_gpu(
        m_device, "the block's release", [&] { return busy->get_state() >= gfx_run_completed; }, __FILE__, __LINE__);
    drain();
    vkDestroyBuffer(device, alias, g_vk_allocation_callbacks);
    copy->invalidate();
    for (uint32_t i = 0; i < 4096; ++i)
        ASSERT_EQ(copy->mapped()[i], uint8_t(i ^ 0xA5)) << i;
    copy.reset();
    drain();
    EXPECT_EQ(live_pages(), pages_before);
}

class gfx_vk_defer_destroy_test : public gfx_vk_buffer_allocator_test {
protected:
    // The job system as start-up leaves it: the alert queues and the runloop exist, and this thread is the main
    // one; a release on another thread then takes a trip through the runloop.
    void start_job_system()
    {
        app_record_main_thread();
        UTL_alert_queues_ready_set(true);
        runloop_create();
    }
    void stop_job_system()
    {
        runloop_destroy();
        UTL_alert_queues_ready_set(false);
    }

    // A host-visible buffer with memory of the controller, outside every owner class: the test hands both to
    // deferred destruction itself.
    std::pair<VkBuffer, gfx_vk_allocation*> make_raw_buffer(uint64_t size) const
    {
        VkBufferCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateBuffer(m_device->get_device(), &info, g_vk_allocation_callbacks, &buffer), VK_SUCCESS);
        gfx_vk_memory_request request;
        vkGetBufferMemoryRequirements(m_device->get_device(), buffer, &request.requirements);
        request.pool = gfx_memory_pool_temporary;
        request.flags = gfx_vk_allocation_create_mapped;
        request.usage = gfx_vk_memory_usage_cpu_only;
        gfx_vk_allocation* allocation = controller()->allocate(request, false);
        allocation->bind_buffer(buffer);
        return { buffer, allocation };
    }
};

// The edge case of the deferred destruction: a buffer released on a worker thread while the GPU is busy with a
// copy out of it survives until the main thread has registered the probe and the queues have retired the work
// submitted before that moment; the copy then reads the buffer's own bytes.
TEST_F(gfx_vk_defer_destroy_test, a_buffer_released_on_a_worker_while_the_gpu_reads_it_survives_the_read)
{
    drain();
    const uint32_t pages_before = live_pages();
    auto [buffer, allocation] = make_raw_buffer(2048);
    auto* bytes = static_cast<uint8_t*>(allocation->mapped());
    ASSERT_NE(bytes, nullptr);
    for (uint32_t i = 0; i < 2048; ++i)
        bytes[i] = uint8_t(i * 3 + 11);
    std::unique_ptr<gfx_vk_buffer> copy = readback(2048);
    gfx_object_handle<gfx_vk_timeline_semaphore> gate = make_gate("destruction gate");
    gfx_object_handle<gfx_vk_command_buffer> busy = begin_command_buffer("reads the released buffer");
    busy->add_wait(gate.get(), 1);
    const VkBufferCopy region { 0, 0, 2048 };
    busy->functions().vkCmdCopyBuffer(busy->vk_command_buffer(), buffer, copy->get_buffer(), 1, &region);
    busy->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_HOST_READ_BIT);
    busy->flush_barriers();
    busy->end();
    busy->submit();
    const uint32_t pages_alive = live_pages();

    start_job_system();
    std::thread worker(
        [&, buffer = buffer, allocation = allocation] { gfx_vk_defer_destroy_buffer(m_device, buffer, allocation); });
    worker.join();
    // Not even a probe yet: it is made when the main thread runs its runloop.
    EXPECT_EQ(runloop_pending_count(), 1u);
    m_device->retire_completed();
    EXPECT_EQ(live_pages(), pages_alive);
    EXPECT_EQ(runloop_run_tasks(1, 1'000'000), 1u);
    for (int pass = 0; pass < 3; ++pass)
        m_device->retire_completed();
    EXPECT_EQ(live_pages(), pages_alive);

    gate->set_value(1);
    gfx_vk_wait_for_gpu(
        m_device, "the released buffer", [&] { return live_pages() == pages_alive - 1; }, __FILE__, __LINE__);
    EXPECT_EQ(busy->get_state(), gfx_run_completed);
    copy->invalidate();
    for (uint32_t i = 0; i < 2048; ++i)
        ASSERT_EQ(copy->mapped()[i], uint8_t(i * 3 + 11)) << i;
    stop_job_system();
    copy.reset();
    drain();
    EXPECT_EQ(live_pages(), pages_before);
}

// What each instance defers: nothing when it holds nothing to destroy (an image that owns nothing and has no
// memory, null buffers, null views), one action otherwise. Seen from a worker thread, where every deferred action
// is one runloop task.
TEST_F(gfx_vk_defer_destroy_test, instances_that_hold_nothing_defer_nothing)
{
    drain();
    start_job_system();
    const VkDevice device = m_device->get_device();
    VkImage image = VK_NULL_HANDLE;
    {
        gfx_texture_desc desc;
        desc.format = gfx_render_surface_format::rgba8;
        desc.width = 4;
        desc.height = 4;
        desc.usage = gfx_texture_usage_sampled;
        gfx_vk_image_device_facts facts;
        facts.queue_families = m_device->queue_family_indices();
        const VkImageCreateInfo info
            = gfx_vk_make_image_create_info(desc, m_device->get_format_info(desc.format), facts);
        ASSERT_EQ(vkCreateImage(device, &info, g_vk_allocation_callbacks, &image), VK_SUCCESS);
    }
    auto [buffer, allocation] = make_raw_buffer(256);

    struct instance_case {
        const char* name;
        std::function<void()> release;
        size_t tasks;
    };
    const instance_case cases[] = {
        { "an image that owns nothing and has no memory",
            [&] { gfx_vk_defer_destroy_image(m_device, false, image, VK_NULL_HANDLE, nullptr); }, 0 },
        { "null buffers",
            [&] {
                gfx_vk_defer_destroy_buffers(m_device, { { VK_NULL_HANDLE, nullptr } });
            },
            0 },
        { "null views and passes",
            [&] { gfx_vk_defer_destroy_image_views(m_device, { VK_NULL_HANDLE }, { VK_NULL_HANDLE }); }, 0 },
        { "an owned image", [&] { gfx_vk_defer_destroy_image(m_device, true, image, VK_NULL_HANDLE, nullptr); }, 1 },
        { "a buffer with its memory", [&] { gfx_vk_defer_destroy_buffer(m_device, buffer, allocation); }, 1 },
    };
    for (const instance_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread worker(c.release);
        worker.join();
        EXPECT_EQ(runloop_pending_count(), c.tasks);
        while (runloop_pending_count() > 0)
            (void)runloop_run_tasks(1, 1'000'000);
    }
    stop_job_system();
    drain();
}

} // namespace
