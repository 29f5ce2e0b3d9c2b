// Command pools and command buffers on the real device: how entries are handed out and recycled, the order in
// which submitted buffers retire, timeline waits and signals carried by a submission, and GPU work read back.

#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_command_pool.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/types/UTL_services.h"
#include "tools/testing/wait_for.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// vkResetCommandPool through a counter that forwards to the driver and can report another result.
PFN_vkResetCommandPool s_real_reset = nullptr;
int s_reset_calls = 0;
VkResult s_reset_answer = VK_SUCCESS;
// The table of the tests' pool sets; the sets live as long as the device, so the table lives as long as the program.
gfx_vk_command_functions s_pool_table;

VkResult VKAPI_CALL counting_reset(VkDevice device, VkCommandPool pool, VkCommandPoolResetFlags flags)
{
    ++s_reset_calls;
    const VkResult result = s_real_reset(device, pool, flags);
    return s_reset_answer != VK_SUCCESS ? s_reset_answer : result;
}

// What a lost device's report received, thrown back to the test so that the check does not end the program.
struct pool_device_lost {
    VkResult result;
    std::string expression;
};

class pool_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        if (!m_device)
            return;
        s_pool_table = gfx_vk_device_command_functions(m_device);
        s_real_reset = s_pool_table.vkResetCommandPool;
        s_pool_table.vkResetCommandPool = counting_reset;
        s_reset_calls = 0;
        s_reset_answer = VK_SUCCESS;
    }

    // A set of its own on the graphics queue (the queue owns it), counting its pool resets.
    gfx_vk_command_pool_set* make_set()
    {
        auto* set = new gfx_vk_command_pool_set(m_device->graphics_queue(), 30);
        set->set_functions(&s_pool_table);
        return set;
    }

    static gfx_object_handle<gfx_vk_command_buffer> make_buffer(gfx_vk_command_pool_set* set, const char* name)
    {
        return gfx_object_handle<gfx_vk_command_buffer>(new gfx_vk_command_buffer(set, name));
    }

    static void end_and_submit(gfx_vk_command_buffer& buffer)
    {
        (void)buffer.end();
        buffer.submit();
    }

    // Retires until the queue has retired the buffer's generation.
    void wait_retired(const gfx_vk_command_buffer& buffer)
    {
        gfx_queue* queue = buffer.queue();
        const uint64_t generation = buffer.generation();
        ASSERT_TRUE(wait_for([&] {
            m_device->retire_completed();
            return queue->committed_generation() >= generation;
        }));
    }
};

} // namespace

TEST_F(pool_test, pools_hand_out_ten_buffers_and_reset_only_once_all_ten_are_back)
{
    gfx_vk_command_pool_set* set = make_set();
    std::vector<gfx_object_handle<gfx_vk_command_buffer>> buffers;
    for (int i = 0; i < 11; ++i) {
        buffers.push_back(make_buffer(set, "pooled"));
        buffers.back()->begin();
    }
    // The eleventh came from a second pool, which is now searched first.
    const std::vector<gfx_vk_command_pool*> pools = set->pools();
    ASSERT_EQ(pools.size(), 2u);
    gfx_vk_command_pool* first = buffers[0]->acquired().pool;
    gfx_vk_command_pool* second = buffers[10]->acquired().pool;
    EXPECT_EQ(pools[0], second);
    EXPECT_EQ(pools[1], first);
    EXPECT_EQ(first->in_use_count(), 10u);
    EXPECT_EQ(second->in_use_count(), 1u);
    EXPECT_EQ(second->free_count(), 9u);

    // Nine of the first pool's ten come back: they wait in the released list, the pool is not reset.
    for (int i = 0; i < 9; ++i)
        end_and_submit(*buffers[i]);
    wait_retired(*buffers[8]);
    EXPECT_EQ(first->released_count(), 9u);
    EXPECT_EQ(first->in_use_count(), 1u);
    EXPECT_EQ(first->reset_count(), 0u);
    EXPECT_EQ(s_reset_calls, 0);

    // The tenth: one reset, and all ten are free again.
    end_and_submit(*buffers[9]);
    wait_retired(*buffers[9]);
    EXPECT_EQ(first->reset_count(), 1u);
    EXPECT_EQ(first->free_count(), 10u);
    EXPECT_EQ(first->released_count(), 0u);
    EXPECT_EQ(s_reset_calls, 1);

    // The second pool still has free entries, so its returned one waits.
    end_and_submit(*buffers[10]);
    wait_retired(*buffers[10]);
    EXPECT_EQ(second->reset_count(), 0u);
    EXPECT_EQ(second->released_count(), 1u);
    EXPECT_EQ(second->free_count(), 9u);
    EXPECT_EQ(s_reset_calls, 1);
    for (const auto& buffer : buffers)
        EXPECT_EQ(buffer->get_state(), gfx_run_completed);

    // A new buffer takes a free entry of the pool searched first; no new pool is made.
    gfx_object_handle<gfx_vk_command_buffer> again = make_buffer(set, "again");
    again->begin();
    EXPECT_EQ(again->acquired().pool, second);
    EXPECT_EQ(set->pool_count(), 2u);
    end_and_submit(*again);
    wait_retired(*again);
}

TEST_F(pool_test, a_buffer_that_finished_early_retires_after_the_one_begun_before_it)
{
    gfx_vk_command_pool_set* set = make_set();
    gfx_object_handle<gfx_vk_command_buffer> early = make_buffer(set, "begun first");
    gfx_object_handle<gfx_vk_command_buffer> late = make_buffer(set, "begun second");
    early->begin();
    late->begin();
    ASSERT_LT(early->generation(), late->generation());
    gfx_queue* queue = late->queue();

    end_and_submit(*late);
    ASSERT_TRUE(wait_for([&] {
        m_device->retire_completed();
        return late->get_state() == gfx_run_completed;
    }));
    // Finished, and its entry is back in its pool, but it waits behind the buffer begun before it.
    EXPECT_LT(queue->committed_generation(), early->generation());
    EXPECT_EQ(late->acquired().pool, nullptr) << "the submission handed the entry to the queue";
    EXPECT_EQ(set->pools().front()->released_count(), 1u);

    end_and_submit(*early);
    wait_retired(*late);
    EXPECT_EQ(early->get_state(), gfx_run_completed);
    EXPECT_GE(queue->committed_generation(), late->generation());
}

TEST_F(pool_test, a_failed_pool_reset_goes_to_the_result_check)
{
    gfx_vk_command_pool_set* set = make_set();
    // Entries taken and given back directly, without the queue: the owner is never begun.
    gfx_object_handle<gfx_vk_command_buffer> owner = make_buffer(set, "owner");
    std::vector<gfx_vk_acquired_command_buffer> entries;
    for (uint32_t i = 0; i < gfx_vk_command_pool::buffers_per_pool; ++i)
        entries.push_back(set->acquire(owner.get()));
    for (uint32_t i = 0; i + 1 < gfx_vk_command_pool::buffers_per_pool; ++i)
        entries[i].give_back();
    EXPECT_EQ(s_reset_calls, 0);

    s_reset_answer = VK_ERROR_DEVICE_LOST;
    UTL_scoped_services<gfx_vk_check_services> lost(
        { .on_device_lost = [](gfx_logical_device*, VkResult result, const char* expression, const char*, int) {
            throw pool_device_lost { result, expression };
        } });
    try {
        entries.back().give_back();
        ADD_FAILURE() << "a lost device during the reset went unnoticed";
    } catch (const pool_device_lost& report) {
        EXPECT_EQ(report.result, VK_ERROR_DEVICE_LOST);
        EXPECT_NE(report.expression.find("vkResetCommandPool"), std::string::npos) << report.expression;
    }
    EXPECT_EQ(s_reset_calls, 1);
}

TEST_F(pool_test, an_entry_given_back_twice_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gfx_vk_command_pool_set* set = make_set();
    gfx_object_handle<gfx_vk_command_buffer> owner = make_buffer(set, "owner");
    const gfx_vk_acquired_command_buffer entry = set->acquire(owner.get());
    set->release(entry.pool, entry.entry);
    EXPECT_DEATH(set->release(entry.pool, entry.entry), "Couldn't find associated command buffer");
}

TEST_F(pool_test, timeline_waits_and_signals_travel_with_the_submission)
{
    gfx_object_handle<gfx_timeline_semaphore> semaphore = m_device->create_timeline_semaphore("command timeline");
    ASSERT_TRUE(semaphore);
    auto make = [this](const char* name) {
        gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, name);
        return gfx_object_handle<gfx_vk_command_buffer>(static_cast<gfx_vk_command_buffer*>(made.detach()));
    };
    gfx_object_handle<gfx_vk_command_buffer> first = make("signals");
    first->begin();
    const uint64_t first_value = first->add_signal(semaphore.get());
    EXPECT_TRUE(first->timeline_used());
    end_and_submit(*first);

    gfx_object_handle<gfx_vk_command_buffer> second = make("waits and signals");
    second->begin();
    second->add_wait(semaphore.get(), first_value);
    const uint64_t second_value = second->add_signal(semaphore.get());
    EXPECT_EQ(second_value, first_value + 1);
    end_and_submit(*second);
    EXPECT_EQ(second->wait_count(), 0u) << "the lists are emptied by the submission";

    wait_retired(*second);
    EXPECT_EQ(semaphore->get_value(), second_value);

    // A buffer without waits or signals submits plainly.
    gfx_object_handle<gfx_vk_command_buffer> plain = make("plain");
    plain->begin();
    EXPECT_FALSE(plain->timeline_used());
    end_and_submit(*plain);
    wait_retired(*plain);
    EXPECT_EQ(plain->get_state(), gfx_run_completed);
}

TEST_F(pool_test, gpu_fill_clear_and_copy_read_back_with_the_final_layout)
{
    constexpr uint32_t fill_bytes = 256;
    constexpr uint32_t side = 4;
    std::unique_ptr<gfx_vk_buffer> readback
        = gfx_vk_buffer::create(m_device, "command readback", fill_bytes + side * side * 4,
            VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx_vk_memory_usage_gpu_to_cpu);
    ASSERT_NE(readback->mapped(), nullptr);
    std::memset(readback->mapped(), 0, readback->size());
    readback->flush();

    gfx_texture_desc desc;
    desc.format = gfx_render_surface_format::rgba8;
    desc.usage = gfx_texture_usage_sampled | gfx_texture_usage_render_target;
    desc.width = side;
    desc.height = side;
    gfx_object_handle<gfx_vk_image> image(new gfx_vk_image(m_device, "command image", desc, nullptr));
    ASSERT_EQ(image->create_image(gfx_memory_pool_main), VK_SUCCESS);
    ASSERT_EQ(image->layout(), VK_IMAGE_LAYOUT_UNDEFINED);

    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "readback");
    gfx_object_handle<gfx_vk_command_buffer> buffer(static_cast<gfx_vk_command_buffer*>(made.detach()));
    buffer->begin();
    const gfx_vk_command_functions& vk = buffer->functions();
    const VkCommandBuffer cb = buffer->vk_command_buffer();
    vk.vkCmdFillBuffer(cb, readback->get_buffer(), 0, fill_bytes, 0xAB12CD34u);

    auto transition = [&](VkImageLayout to, bool discard) {
        gfx_vk_image_transition request;
        request.old_layout = image->layout();
        request.new_layout = to;
        image->transition(buffer.get(), request, discard);
        buffer->flush_barriers();
    };
    transition(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true);
    const VkClearColorValue color { { 1.0f, 0.0f, 1.0f, 1.0f } };
    const VkImageSubresourceRange range { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    vk.vkCmdClearColorImage(cb, image->image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    transition(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, false);
    VkBufferImageCopy region {};
    region.bufferOffset = fill_bytes;
    region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.imageExtent = { side, side, 1 };
    vk.vkCmdCopyImageToBuffer(
        cb, image->image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->get_buffer(), 1, &region);
    // The last transition and the host barrier stay pending until end() flushes them.
    gfx_vk_image_transition to_sampled;
    to_sampled.old_layout = image->layout();
    to_sampled.new_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    image->transition(buffer.get(), to_sampled, false);
    buffer->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_HOST_READ_BIT);
    EXPECT_TRUE(buffer->has_pending_barriers());
    (void)buffer->end();
    EXPECT_FALSE(buffer->has_pending_barriers());
    buffer->submit();
    wait_retired(*buffer);
    ASSERT_EQ(buffer->get_state(), gfx_run_completed);

    readback->invalidate();
    const uint8_t* bytes = readback->mapped();
    const uint8_t fill_pattern[4] = { 0x34, 0xCD, 0x12, 0xAB };
    for (uint32_t i = 0; i < fill_bytes; ++i)
        ASSERT_EQ(bytes[i], fill_pattern[i % 4]) << "fill byte " << i;
    const uint8_t pixel[4] = { 255, 0, 255, 255 };
    for (uint32_t i = 0; i < side * side * 4; ++i)
        ASSERT_EQ(bytes[fill_bytes + i], pixel[i % 4]) << "pixel byte " << i;
    EXPECT_EQ(image->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

TEST_F(pool_test, a_recording_thread_and_the_retiring_thread_share_the_pools)
{
    // The worker records and submits while this thread retires, so entries come back to the worker's pools on
    // another thread than the one taking them.
    constexpr int buffer_count = 40;
    std::atomic<uint64_t> last_generation { 0 };
    std::atomic<bool> worker_done { false };
    std::atomic<size_t> worker_pools { 0 };
    gfx_vk_logical_device* device = m_device;
    std::thread worker([&] {
        device->attach_thread();
        for (int i = 0; i < buffer_count; ++i) {
            gfx_object_handle<gfx_command_buffer> made = device->create_command_buffer(gfx_work_graphics, "worker");
            auto* buffer = static_cast<gfx_vk_command_buffer*>(made.get());
            buffer->begin();
            buffer->push_debug_label("worker");
            buffer->pop_debug_label();
            (void)buffer->end();
            buffer->submit();
            last_generation.store(buffer->generation(), std::memory_order_release);
            worker_pools.store(buffer->pool_set()->pool_count(), std::memory_order_release);
        }
        device->detach_thread();
        worker_done.store(true, std::memory_order_release);
    });
    gfx_queue* queue = m_device->graphics_queue();
    const bool retired = wait_for([&] {
        m_device->retire_completed();
        return worker_done.load(std::memory_order_acquire)
            && queue->committed_generation() >= last_generation.load(std::memory_order_acquire);
    });
    worker.join();
    ASSERT_TRUE(retired);
    // Forty buffers never need more pools than there are buffers in flight at once.
    EXPECT_GE(worker_pools.load(), 1u);
    EXPECT_LE(worker_pools.load(), size_t(buffer_count / gfx_vk_command_pool::buffers_per_pool));
}
