// The crash checkpoints: the bump allocator under the records, the ring the AMD breadcrumbs are written into,
// which records a set of breadcrumb words names, the texts the report logs and the alerts that end a lost device,
// all without a GPU; then, on lavapipe, the breadcrumb buffer's life on a real command buffer and the result
// check's way into the report.
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/types/UTL_services.h"
#include "tools/testing/wait_for.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// ---- arena ---------------------------------------------------------------------------------------------------

TEST(gfx_vk_scratch_arena, allocation_of_a_whole_block_fits_it)
{
    // A request of exactly a block's size must be served, not open new blocks of the same size for ever.
    scratch_arena arena;
    void* first = arena.allocate(4096);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(arena.block_count(), 1u);
    void* second = arena.allocate(4096);
    EXPECT_NE(second, first);
    EXPECT_EQ(arena.block_count(), 2u);
    EXPECT_EQ(arena.block_size(1), 8192u); // 1.5 times the 4096 bytes in use, rounded up
    EXPECT_EQ(arena.total(), 8192u);
}

TEST(gfx_vk_scratch_arena, grows_by_half_the_high_water_mark_and_converges_to_one_block)
{
    scratch_arena arena;
    // 3000 + 3000: the second does not fit the first block; the new block is max(3000, 1.5 * 3000) = 4500
    // rounded up to 8192.
    arena.allocate(3000);
    arena.allocate(3000);
    ASSERT_EQ(arena.block_count(), 2u);
    EXPECT_EQ(arena.block_size(1), 8192u);
    EXPECT_EQ(arena.current_block(), 1u);
    EXPECT_EQ(arena.high_water_mark(), 6000u);

    // Giving back the newest allocation empties the second block; the first still holds its bytes.
    arena.release(3000);
    EXPECT_EQ(arena.total(), 3000u);
    EXPECT_EQ(arena.block_used(0), 3000u);
    EXPECT_EQ(arena.block_used(1), 0u);

    // Emptying the arena keeps only the largest block, which already covers the high-water mark.
    arena.release(3000);
    ASSERT_EQ(arena.block_count(), 1u);
    EXPECT_EQ(arena.block_size(0), 8192u);
    EXPECT_EQ(arena.block_used(0), 0u);
    EXPECT_EQ(arena.current_block(), 0u);
    // The same load now fits the one block.
    arena.allocate(3000);
    arena.allocate(3000);
    EXPECT_EQ(arena.block_count(), 1u);
}

TEST(gfx_vk_scratch_arena, kept_block_smaller_than_the_high_water_mark_is_replaced)
{
    scratch_arena arena;
    arena.allocate(4000);
    arena.allocate(4000); // a second block of 8192 (1.5 * 4000 = 6000, rounded)
    arena.allocate(5000); // does not fit the rest of the second block: a third of 12288 (1.5 * 8000, rounded)
    ASSERT_EQ(arena.block_count(), 3u);
    EXPECT_EQ(arena.block_size(2), 12288u);
    arena.release(5000);
    arena.release(4000);
    arena.release(4000);
    // The largest block (12288) is smaller than the most ever held at once: one block of exactly that size.
    ASSERT_EQ(arena.block_count(), 1u);
    EXPECT_EQ(arena.high_water_mark(), 13000u);
    EXPECT_EQ(arena.block_size(0), 13000u);
}

TEST(gfx_vk_scratch_arena, frame_aligns_objects_and_destroys_newest_first)
{
    scratch_arena arena;
    std::vector<int> destroyed;
    struct probe {
        std::vector<int>* log;
        int number;
        ~probe() { log->push_back(number); }
    };
    {
        scratch_arena_frame frame(arena);
        for (size_t alignment : { 1u, 8u, 16u, 64u }) {
            SCOPED_TRACE(alignment);
            void* room = frame.allocate(3, alignment, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(room) % alignment, 0u);
        }
        frame.make<probe>(&destroyed, 1);
        frame.make<probe>(&destroyed, 2);
        frame.make<probe>(&destroyed, 3);
        EXPECT_EQ(frame.allocation_count(), 7u);
        EXPECT_GT(arena.total(), 0u);
    }
    EXPECT_EQ(destroyed, (std::vector<int> { 3, 2, 1 }));
    EXPECT_EQ(arena.total(), 0u);
    EXPECT_EQ(arena.block_count(), 1u);
}

// ---- records, ring and collection ----------------------------------------------------------------------------

// An allocator that writes its records through the AMD ring bookkeeping and keeps breadcrumb words in memory,
// as the GPU would have left them.
class ring_allocator final : public gfx_vk_checkpoint_allocator {
public:
    ring_allocator()
        : gfx_vk_checkpoint_allocator(nullptr)
    {
    }
    gfx_vk_checkpoint_collection collect() const override
    {
        return gfx_vk_collect_breadcrumbs(buffers, ring.previous_written());
    }
    void write(gfx_vk_checkpoint* record) override
    {
        for (const gfx_vk_marker_write& w : ring.plan(record)) {
            writes.push_back(w);
            buffers.back()[w.offset / 4] = w.id;
        }
    }

    gfx_vk_breadcrumb_ring ring;
    std::vector<gfx_vk_marker_write> writes;
    std::vector<gfx_vk_breadcrumb_words> buffers { gfx_vk_breadcrumb_words {} };
};

TEST(gfx_vk_checkpoints, records_take_ids_link_back_and_write_into_the_ring)
{
    ring_allocator allocator;
    allocator.begin_recording();
    gfx_vk_marker_checkpoint* name = allocator.create_marker("Frame buffer");
    auto* fill = allocator.create<gfx_vk_fill_buffer_checkpoint>();
    EXPECT_EQ(name->id, 1u);
    EXPECT_EQ(fill->id, 2u);
    EXPECT_EQ(fill->previous, name);
    EXPECT_EQ(name->previous, nullptr);
    // The first record goes to ring slot 0 with no bottom word; the second to slot 1, and the first id to the
    // bottom word.
    const std::vector<gfx_vk_marker_write> want { { false, 0, 1 }, { false, 4, 2 }, { true, 128, 1 } };
    EXPECT_EQ(allocator.writes, want);

    // The end of a recording starts a new chain; the ring's previous written record survives it.
    allocator.end_recording();
    auto* after = allocator.create_marker("again");
    EXPECT_EQ(after->previous, nullptr);
    EXPECT_EQ(allocator.writes.back(), (gfx_vk_marker_write { true, 128, 2 }));
}

TEST(gfx_vk_checkpoints, the_thirty_third_record_wraps_to_slot_zero)
{
    ring_allocator allocator;
    for (int i = 0; i < 33; ++i)
        allocator.create_marker("m");
    // Each record after the first writes two words; the 33rd record's top write is the second-to-last write.
    const gfx_vk_marker_write& top = allocator.writes[allocator.writes.size() - 2];
    EXPECT_EQ(top, (gfx_vk_marker_write { false, 0, 33 }));
    EXPECT_EQ(allocator.ring.write_counter(), 33u);
}

TEST(gfx_vk_checkpoints, breadcrumbs_name_the_records_between_bottom_and_top)
{
    ring_allocator allocator;
    std::vector<gfx_vk_checkpoint*> records;
    for (int i = 0; i < 7; ++i)
        records.push_back(allocator.create_marker("m" + std::to_string(i + 1)));

    struct collect_case {
        const char* name;
        std::vector<gfx_vk_breadcrumb_words> buffers;
        std::vector<uint32_t> ids; // newest first
        uint32_t top; // id of the top record, 0 for none
        uint32_t bottom;
    };
    const auto words = [](std::initializer_list<uint32_t> ring, uint32_t bottom) {
        gfx_vk_breadcrumb_words w {};
        size_t i = 0;
        for (uint32_t id : ring)
            w[i++] = id;
        w[32] = bottom;
        return w;
    };
    const collect_case cases[] = {
        { "finished: all zero", { words({}, 0) }, {}, 0, 0 },
        { "hung between 3 and 5", { words({ 1, 2, 3, 4, 5 }, 3) }, { 5, 4, 3 }, 5, 3 },
        { "largest words over several buffers", { words({ 1, 2 }, 1), words({ 4 }, 2) }, { 4, 3, 2 }, 4, 2 },
        { "nothing passed the bottom yet", { words({ 1, 2 }, 0) }, { 2, 1 }, 2, 0 },
        { "top from a record the chain no longer has", { words({ 9 }, 6) }, { 7, 6 }, 0, 6 },
    };
    for (const collect_case& c : cases) {
        SCOPED_TRACE(c.name);
        allocator.buffers = c.buffers;
        const gfx_vk_checkpoint_collection got = allocator.collect();
        std::vector<uint32_t> ids;
        for (const gfx_vk_checkpoint* r : got.records)
            ids.push_back(r->id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(got.top ? got.top->id : 0u, c.top);
        EXPECT_EQ(got.bottom ? got.bottom->id : 0u, c.bottom);
    }
}

TEST(gfx_vk_checkpoints, descriptions_name_the_operation_and_the_nearest_marker)
{
    ring_allocator allocator;
    allocator.create_marker("::Frame::Sky");
    auto* fill = allocator.create<gfx_vk_fill_buffer_checkpoint>();
    fill->buffer = gfx_memory_ref { 0xabc, 256, 16, 0x1000 };
    fill->value = 0x7f;
    auto* copy = allocator.create<gfx_vk_copy_buffer_checkpoint>();
    copy->source = gfx_memory_ref { 0x10, 64, 0, 0 };
    copy->destination = gfx_memory_ref { 0x20, 64, 8, 0 };
    copy->size = 64;
    auto* blit = allocator.create<gfx_vk_blit_image_checkpoint>();
    blit->filter = 1;

    const std::string fill_text = fill->describe();
    EXPECT_EQ(fill_text.substr(0, 12), "Checkpoint: ");
    EXPECT_NE(fill_text.find(", id: 2, queue generation: 0\n"), std::string::npos) << fill_text;
    EXPECT_NE(fill_text.find("Marker: ::Frame::Sky\n"), std::string::npos) << fill_text;
    EXPECT_NE(
        fill_text.find("fill_buffer(Buffer: 0xabc = (address: 1000, offset: 16, size: 256), 7f)\n"), std::string::npos)
        << fill_text;
    EXPECT_NE(copy->describe().find("copy_buffer(Buffer: 0x10 = (address: 0, offset: 0, size: 64), Buffer: 0x20 = "
                                    "(address: 0, offset: 8, size: 64), 64)\n"),
        std::string::npos);
    EXPECT_NE(blit->describe().find(", linear)\n"), std::string::npos);
    // A marker describes itself, not an earlier marker.
    const std::string marker_text = allocator.create_marker("next")->describe();
    EXPECT_EQ(marker_text.find("::Frame::Sky"), std::string::npos);
    EXPECT_NE(marker_text.find("Marker: next\n"), std::string::npos);
}

TEST(gfx_vk_checkpoints, draw_description_carries_buffers_and_the_draw_line)
{
    ring_allocator allocator;
    auto* draw = allocator.create<gfx_vk_draw_checkpoint>();
    draw->draw_kind = gfx_vk_draw_checkpoint::draw_indexed;
    draw->draw_indexed_record.primitive = gfx_primitive_triangle_strip;
    draw->draw_indexed_record.first_index = 6;
    draw->draw_indexed_record.index_count = 12;
    draw->draw_indexed_record.instance_count = 1;
    draw->vertex_buffer = gfx_memory_ref { 0x40, 96, 32, 0 };
    draw->index_buffer = gfx_memory_ref { 0x50, 48, 0, 0 };
    // Set 1 is bound with two dynamic offsets, which the draw keeps as they were when it was recorded.
    uint32_t offsets[2] = { 16, 32 };
    gfx_vk_descriptor_set_binding binding;
    binding.set = reinterpret_cast<VkDescriptorSet>(uintptr_t(0x1234));
    binding.dynamic_offset_count = 2;
    binding.dynamic_offsets = offsets;
    draw->descriptors.capture_set(1, &binding);
    offsets[0] = 99;
    std::vector<uint32_t> seen_offsets;
    UTL_scoped_services<gfx_vk_checkpoint_services> hooks(gfx_vk_checkpoint_services {
        .describe_set_bindings =
            [&](const gfx_vk_descriptor_set_binding*, const uint32_t* dynamic_offsets) {
                seen_offsets.assign(dynamic_offsets, dynamic_offsets + 2);
                return std::string("\tbinding: constants bind_point: 0\n");
            },
    });
    const std::string text = draw->describe();
    EXPECT_NE(text.find("Descriptor set info:\nDescriptor set 0 = nullptr;\nDescriptor set 1 = 0x1234\n\tbinding: "
                        "constants bind_point: 0\nDescriptor set 2 = nullptr;\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(seen_offsets, (std::vector<uint32_t> { 16, 32 }));
    EXPECT_NE(text.find("Pipeline state:\n"), std::string::npos);
    EXPECT_NE(text.find("vertex_buffer = 0x40, address: 0, offset: 32, range: 96. Effective range [0x20, 0x80]\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("index_buffer = 0x50"), std::string::npos);
    EXPECT_NE(text.find("draw_indexed(triangle_strip, first_index = 6, index_count = 12, vertex_offset = 0, "
                        "instance_count = 1)\n"),
        std::string::npos)
        << text;
}

// A drawing shader as the encoder sees it: a module name and one primitive set of position and colour.
class named_shader final : public gfx_shader, public gfx_vk_shader_binding {
public:
    named_shader()
        : gfx_shader(nullptr)
    {
    }
    uint32_t get_id() const override { return 0; }
    bool is_compute() const override { return false; }
    uint32_t category() const override { return 0; }
    std::string module_name() const override { return "ui_quads"; }
    int32_t global_set_index() const override { return -1; }
    int32_t per_draw_set_index() const override { return -1; }
    uint32_t descriptor_set_count() const override { return 0; }
    uint32_t primitive_set_count() const override { return 1; }
    uint32_t primitive_set_vertex_input(uint32_t) const override { return 0x43; }
    VkPipelineLayout pipeline_layout(int32_t) const override { return VK_NULL_HANDLE; }
    gfx_descriptor_set_update_template* set_template(int32_t, uint32_t) const override { return nullptr; }
    VkPipeline find_pipeline(int32_t, const gfx_graphics_pipeline_desc&, const gfx_rendering_pipeline_info&) override
    {
        return VK_NULL_HANDLE;
    }
    VkPipeline compute_pipeline() const override { return VK_NULL_HANDLE; }
    void work_group_size(uint32_t size[3]) const override { size[0] = size[1] = size[2] = 1; }
    void report_failure(gfx_command_buffer*) override { }
};

TEST(gfx_vk_checkpoints, a_draw_names_its_shader_and_vertex_layout)
{
    ring_allocator allocator;
    named_shader shader;
    auto* draw = allocator.create<gfx_vk_draw_checkpoint>();
    draw->shader = &shader;
    draw->primitive_set = 0;
    const std::string text = draw->describe();
    EXPECT_NE(
        text.find("Shader: ui_quads, vertex layout: " + gfx_vertex_components_name(0x43) + "\n\n"), std::string::npos)
        << text;
}

// ---- the report ----------------------------------------------------------------------------------------------

TEST(gfx_vk_device_lost, queue_dump_uses_the_first_collection_with_records)
{
    ring_allocator allocator;
    gfx_vk_checkpoint* first = allocator.create_marker("first");
    gfx_vk_checkpoint* second = allocator.create_marker("second");

    const gfx_vk_queue_dump none = gfx_vk_dump_queue_checkpoints(2, {});
    EXPECT_FALSE(none.reported);
    EXPECT_EQ(none.lines, (std::vector<std::string> { "No diagnostics for queue 2" }));

    gfx_vk_checkpoint_collection empty;
    gfx_vk_checkpoint_collection hung;
    hung.records = { second, first };
    hung.bottom = first; // no top record: the top prints as -1
    const gfx_vk_checkpoint_collection collections[] = { empty, hung };
    const gfx_vk_queue_dump dump = gfx_vk_dump_queue_checkpoints(0, collections);
    EXPECT_TRUE(dump.reported);
    ASSERT_EQ(dump.lines.size(), 5u);
    EXPECT_EQ(dump.lines[0], "Diagnostics for queue 0:");
    EXPECT_EQ(dump.lines[1], "Top of pipe: 4294967295, bottom of pipe: 1");
    EXPECT_NE(dump.lines[2].find("Marker: second"), std::string::npos);
    EXPECT_NE(dump.lines[3].find("Marker: first"), std::string::npos);
    EXPECT_EQ(dump.lines[4], "-----------------------------");
}

TEST(gfx_vk_device_lost_death, alerts_end_the_program)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Breadcrumbs that reported: the GPU crash alert.
    EXPECT_DEATH(gfx_vk_report_device_lost_alerts(true, "vkQueueSubmit(m_queue, 1, &info, fence)", "core/x", 7),
        "Encountered a GPU crash!");
    // Nothing reported: the device-loss alert with the failed call as its detail.
    EXPECT_DEATH(gfx_vk_report_device_lost_alerts(false, "vkQueueSubmit(m_queue, 1, &info, fence)", "core/x", 7),
        "Encountered Vulkan device loss error!.*vkQueueSubmit\\(m_queue, 1, &info, fence\\)");
}

// ---- on the device --------------------------------------------------------------------------------------------

class gfx_vk_device_lost_device : public gfx_vk_device_test { };

TEST_F(gfx_vk_device_lost_device, a_finished_recording_leaves_zeroed_breadcrumbs)
{
    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "breadcrumbs");
    auto buffer = gfx_object_handle<gfx_vk_command_buffer>(static_cast<gfx_vk_command_buffer*>(made.detach()));
    buffer->begin();
    // lavapipe has no buffer markers, so nothing writes into the ring; the fills and barriers around it are real.
    gfx_vk_checkpoint_allocator_amd allocator(buffer.get());
    allocator.begin_recording();
    allocator.end_recording();
    EXPECT_EQ(allocator.last_checkpoint(), nullptr);
    ASSERT_TRUE(submitted_and_retired(*buffer));
    // A command buffer that completed contributes nothing to a report.
    EXPECT_TRUE(allocator.collect().empty());
}

TEST_F(gfx_vk_device_lost_device, a_lost_device_ends_in_the_device_loss_alert)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without breadcrumbs the queues have nothing to say: only the device-loss alert, with the failed call.
    EXPECT_DEATH(m_device->report_device_lost(VK_ERROR_DEVICE_LOST, "vkQueueWaitIdle(m_queue)", "core/x", 3),
        "Encountered Vulkan device loss error!.*vkQueueWaitIdle\\(m_queue\\)");
    // The result check hands a lost device to the report that start-up installed.
    EXPECT_DEATH(gfx_vk_check_result(VK_ERROR_DEVICE_LOST, "vkDeviceWaitIdle(m_device)", __FILE__, __LINE__),
        "Encountered Vulkan device loss error!.*vkDeviceWaitIdle\\(m_device\\)");
}

}
