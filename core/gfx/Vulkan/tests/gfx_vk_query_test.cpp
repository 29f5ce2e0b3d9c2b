// Queries on lavapipe: timestamps written in compute regions, read back without waiting in runs of at most 64,
// the slots read reset inside the collecting command buffer (watched through its function table), results that are
// not finished yet left for a later read, the per-frame read-back through the command buffers' begin, and the
// misuse that is fatal.
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/gfx/Vulkan/gfx_vk_query.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/types/UTL_services.h"
#include "tools/testing/wait_for.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// The query-pool resets recorded through a watched function table, as (first, count) pairs.
std::vector<std::pair<uint32_t, uint32_t>> s_query_resets;
PFN_vkCmdResetQueryPool s_real_reset = nullptr;

void VKAPI_CALL watch_reset_query_pool(VkCommandBuffer buffer, VkQueryPool pool, uint32_t first, uint32_t count)
{
    s_query_resets.emplace_back(first, count);
    s_real_reset(buffer, pool, first, count);
}

class gfx_vk_query_device : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        s_query_resets.clear();
    }

    // A recording buffer on the graphics queue; with watch, its query resets are recorded in s_query_resets.
    gfx_object_handle<gfx_vk_command_buffer> begin_buffer(const char* name, bool watch = false)
    {
        gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, name);
        auto buffer = gfx_object_handle<gfx_vk_command_buffer>(static_cast<gfx_vk_command_buffer*>(made.detach()));
        if (watch) {
            m_table = buffer->functions();
            s_real_reset = m_table.vkCmdResetQueryPool;
            m_table.vkCmdResetQueryPool = watch_reset_query_pool;
            buffer->set_functions(&m_table);
        }
        buffer->begin();
        return buffer;
    }

    void begin_region(gfx_vk_command_buffer& buffer)
    {
        gfx_cmd_begin_compute_region_record record;
        std::strncpy(record.name, "query test", sizeof record.name - 1);
        buffer.encode_command(&record, sizeof record);
    }
    void end_region(gfx_vk_command_buffer& buffer)
    {
        const gfx_cmd_plain_record record { gfx_cmd_end_compute_region };
        buffer.encode_command(&record, sizeof record);
    }

    void submit(gfx_vk_command_buffer& buffer)
    {
        (void)buffer.end();
        buffer.submit();
    }
    // Waits until the queue has retired everything up to the buffer.
    void wait_retired(gfx_vk_command_buffer& buffer)
    {
        gfx_queue* queue = buffer.queue();
        const uint64_t generation = buffer.generation();
        ASSERT_TRUE(wait_for([&] {
            m_device->retire_completed();
            return queue->committed_generation() >= generation;
        }));
    }

    // One buffer that writes timestamps into slots [first, first + count) of the query, submitted and retired.
    void write_timestamps(gfx_vk_query& query, uint32_t first, uint32_t count)
    {
        auto buffer = begin_buffer("timestamps");
        begin_region(*buffer);
        for (uint32_t i = first; i < first + count; ++i)
            query.write_timestamp(buffer.get(), i, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
        end_region(*buffer);
        submit(*buffer);
        wait_retired(*buffer);
    }

    gfx_vk_query& make_query(uint32_t count, const char* name)
    {
        gfx_object_handle<gfx_query> made = m_device->create_query(gfx_query_timestamp, count, name);
        m_query = gfx_object_handle<gfx_vk_query>(static_cast<gfx_vk_query*>(made.detach()));
        return *m_query;
    }

    gfx_vk_command_functions m_table;
    gfx_object_handle<gfx_vk_query> m_query;
};

TEST_F(gfx_vk_query_device, seventy_timestamps_are_read_back_in_two_runs_and_reset_where_read)
{
    gfx_vk_query& query = make_query(70, "seventy");
    EXPECT_EQ(query.timestamp_period(), m_device->vk_physical_device()->properties().limits.timestampPeriod);
    // Made outside any recording buffer: the pool's reset waits for the first write.
    EXPECT_TRUE(query.needs_reset());
    write_timestamps(query, 0, 70);
    EXPECT_FALSE(query.needs_reset());
    for (uint32_t i = 0; i < 70; ++i)
        ASSERT_TRUE(query.get_result(i).written && !query.get_result(i).available) << i;

    auto collector = begin_buffer("collect", true);
    query.collect_results(*collector);
    EXPECT_EQ(query.read_calls(), 2u);
    EXPECT_EQ(s_query_resets, (std::vector<std::pair<uint32_t, uint32_t>> { { 0, 64 }, { 64, 6 } }));
    uint64_t previous = 0;
    for (uint32_t i = 0; i < 70; ++i) {
        SCOPED_TRACE(i);
        const gfx_query::result& r = query.get_result(i);
        ASSERT_TRUE(r.available);
        EXPECT_NE(r.value, 0u);
        // One queue runs the writes in order: the clock never goes back.
        EXPECT_GE(r.value, previous);
        previous = r.value;
    }
    submit(*collector);
    wait_retired(*collector);

    // A second read finds nothing new to read: read slots wait for their consumer.
    auto again = begin_buffer("collect again", true);
    s_query_resets.clear();
    query.collect_results(*again);
    EXPECT_EQ(query.read_calls(), 2u);
    EXPECT_TRUE(s_query_resets.empty());
    submit(*again);
    wait_retired(*again);

    // The consumer frees the slots; the pool was reset on the GPU, so they take new timestamps.
    for (uint32_t i = 0; i < 70; ++i)
        query.clear_result(i);
    write_timestamps(query, 0, 3);
    auto third = begin_buffer("collect third", true);
    s_query_resets.clear();
    query.collect_results(*third);
    EXPECT_EQ(s_query_resets, (std::vector<std::pair<uint32_t, uint32_t>> { { 0, 3 } }));
    EXPECT_GE(query.get_result(0).value, previous);
    submit(*third);
    wait_retired(*third);
}

TEST_F(gfx_vk_query_device, unfinished_results_stay_written_for_a_later_frame)
{
    gfx_vk_query& query = make_query(8, "partial");
    // Slots 0 to 3 are written by work that has finished; slots 4 to 7 by a buffer still being recorded, which
    // the GPU has not seen yet.
    write_timestamps(query, 0, 4);
    auto late = begin_buffer("late");
    begin_region(*late);
    for (uint32_t i = 4; i < 8; ++i)
        query.write_timestamp(late.get(), i, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
    end_region(*late);

    auto first = begin_buffer("collect first half", true);
    query.collect_results(*first);
    EXPECT_EQ(query.read_calls(), 1u);
    EXPECT_EQ(s_query_resets, (std::vector<std::pair<uint32_t, uint32_t>> { { 0, 4 } }));
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(query.get_result(i).written);
        EXPECT_EQ(query.get_result(i).available, i < 4);
    }
    submit(*late);
    submit(*first);
    wait_retired(*first);

    auto second = begin_buffer("collect second half", true);
    s_query_resets.clear();
    query.collect_results(*second);
    EXPECT_EQ(s_query_resets, (std::vector<std::pair<uint32_t, uint32_t>> { { 4, 4 } }));
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_TRUE(query.get_result(i).available) << i;
    EXPECT_GE(query.get_result(4).value, query.get_result(3).value);
    submit(*second);
    wait_retired(*second);
}

TEST_F(gfx_vk_query_device, a_query_made_while_recording_outside_a_pass_is_reset_at_once)
{
    auto buffer = begin_buffer("maker", true);
    m_device->push_command_buffer(buffer.get());
    gfx_vk_query& query = make_query(4, "made while recording");
    m_device->pop_command_buffer();
    EXPECT_FALSE(query.needs_reset());
    EXPECT_EQ(s_query_resets, (std::vector<std::pair<uint32_t, uint32_t>> { { 0, 4 } }));
    // Index -1 is a pass without timing: nothing is recorded and nothing is checked, even outside a pass.
    query.write_timestamp(buffer.get(), gfx_vk_query::no_index, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
    query.begin_query(buffer.get(), gfx_vk_query::no_index);
    query.end_query(buffer.get(), gfx_vk_query::no_index);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_FALSE(query.get_result(i).written);
    submit(*buffer);
    wait_retired(*buffer);
}

TEST_F(gfx_vk_query_device, the_first_root_queue_buffer_of_a_frame_reads_every_live_query)
{
    gfx_vk_query& query = make_query(2, "per frame");
    write_timestamps(query, 0, 2);

    UTL_scoped_services<gfx_vk_command_buffer_services> installed(gfx_vk_diagnostic_command_buffer_services());
    // A new frame: its first root-queue buffer collects.
    m_device->end_frame();
    auto first = begin_buffer("first of the frame");
    EXPECT_TRUE(query.get_result(0).available);
    EXPECT_TRUE(query.get_result(1).available);
    submit(*first);
    wait_retired(*first);
    EXPECT_GE(gfx_vk_live_query_count(), 1u);
}

TEST_F(gfx_vk_query_device, misuse_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gfx_vk_query& query = make_query(2, "misused");
    auto buffer = begin_buffer("misuse");
    // Outside any pass.
    EXPECT_DEATH(query.write_timestamp(buffer.get(), 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
        "Command buffer must be in either compute or render pass");
    EXPECT_DEATH(query.begin_query(buffer.get(), 0), "Command buffer must be in a render pass");
    // A slot whose result has not been read.
    begin_region(*buffer);
    query.write_timestamp(buffer.get(), 1, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
    EXPECT_DEATH(query.write_timestamp(buffer.get(), 1, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
        "Query can't have unread results \\(1\\)");
    end_region(*buffer);
    submit(*buffer);
    wait_retired(*buffer);
}

}
