// What the command records turn into: a command buffer on the real device records through a copy of the device's
// function table whose recording entries are replaced by recorders. The recorders write one line per call and do
// not forward (the handles of the made-up shader are not real), so the Vulkan command buffer itself stays empty;
// begin, end and submission still go to the driver. Pure helpers (barrier table, scissor flip, stage table) are
// checked without a device.

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_shader_module.h"
#include "tools/testing/wait_for.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The calls of the command buffer under test, one line each, and the image barriers of the last pipeline barrier.
std::vector<std::string> s_encoding_calls;
// Each recorded pipeline barrier replaces the whole list, and clearing s_encoding_calls does not
// touch it. A test has to cause a flush of its own before it reads the list.
std::vector<VkImageMemoryBarrier> s_last_image_barriers;

// Builds one line from the name and the values, with a single space before each value. Enums print
// as numbers and floats in the stream's short form, so 2.0f becomes 2. The expected strings in the
// tests depend on this format.
template <class... Values> void record_call(const char* name, Values... values)
{
    std::ostringstream line;
    line << name;
    ((line << ' ' << values), ...);
    s_encoding_calls.push_back(line.str());
}

// Takes a pointer, which fits Vulkan's non-dispatchable handles on 64-bit platforms, where they
// are pointer types.
uint64_t handle_word(const void* handle) { return uint64_t(reinterpret_cast<uintptr_t>(handle)); }

// Lower-case digits without a prefix: 0x888 prints as 888. Masks and handles use this form, counts
// and offsets stay decimal.
std::string hex(uint64_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// The line holds both stage masks, the three barrier counts and the layouts as old>new pairs
// joined by commas, for example 1>1,0>7 for two images. Access masks and queue families are not in
// it; tests that need them read s_last_image_barriers.
void VKAPI_CALL rec_pipeline_barrier(VkCommandBuffer, VkPipelineStageFlags source, VkPipelineStageFlags destination,
    VkDependencyFlags, uint32_t memory_count, const VkMemoryBarrier*, uint32_t buffer_count,
    const VkBufferMemoryBarrier*, uint32_t image_count, const VkImageMemoryBarrier* images)
{
    // Copied, because the array is the caller's and need not outlive the call.
    s_last_image_barriers.assign(images, images + image_count);
    std::ostringstream layouts;
    for (uint32_t i = 0; i < image_count; ++i)
        layouts << (i ? "," : "") << images[i].oldLayout << ">" << images[i].newLayout;
    record_call(
        "vkCmdPipelineBarrier", hex(source), hex(destination), memory_count, buffer_count, image_count, layouts.str());
}
void VKAPI_CALL rec_set_event(VkCommandBuffer, VkEvent, VkPipelineStageFlags stage)
{
    record_call("vkCmdSetEvent", hex(stage));
}
// The bind point prints as a number: 0 is graphics, 1 is compute.
void VKAPI_CALL rec_bind_pipeline(VkCommandBuffer, VkPipelineBindPoint point, VkPipeline pipeline)
{
    record_call("vkCmdBindPipeline", point, hex(handle_word(pipeline)));
}
// Shows the first buffer and offset alone, whatever the count says, and so needs a count of at
// least one.
void VKAPI_CALL rec_bind_vertex_buffers(
    VkCommandBuffer, uint32_t first, uint32_t count, const VkBuffer* buffers, const VkDeviceSize* offsets)
{
    record_call("vkCmdBindVertexBuffers", first, count, hex(handle_word(buffers[0])), offsets[0]);
}
// Any type other than 16-bit prints as u32.
void VKAPI_CALL rec_bind_index_buffer(VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset, VkIndexType type)
{
    record_call("vkCmdBindIndexBuffer", hex(handle_word(buffer)), offset, type == VK_INDEX_TYPE_UINT16 ? "u16" : "u32");
}
// The sets are listed by handle, but of the dynamic offsets only their number is shown; a test
// cannot see the offset values here.
void VKAPI_CALL rec_bind_descriptor_sets(VkCommandBuffer, VkPipelineBindPoint point, VkPipelineLayout, uint32_t first,
    uint32_t count, const VkDescriptorSet* sets, uint32_t offset_count, const uint32_t*)
{
    std::ostringstream list;
    for (uint32_t i = 0; i < count; ++i)
        list << (i ? "," : "") << hex(handle_word(sets[i]));
    record_call("vkCmdBindDescriptorSets", point, first, count, list.str(), offset_count);
}
// Each viewport prints as x:y:width:height, several are joined by commas, and the depth range is
// left out. A flipped viewport shows up with a negative height.
void VKAPI_CALL rec_set_viewport(VkCommandBuffer, uint32_t first, uint32_t count, const VkViewport* viewports)
{
    std::ostringstream list;
    for (uint32_t i = 0; i < count; ++i)
        list << (i ? "," : "") << viewports[i].x << ":" << viewports[i].y << ":" << viewports[i].width << ":"
             << viewports[i].height;
    record_call("vkCmdSetViewport", first, count, list.str());
}
void VKAPI_CALL rec_set_scissor(VkCommandBuffer, uint32_t first, uint32_t count, const VkRect2D* rects)
{
    std::ostringstream list;
    for (uint32_t i = 0; i < count; ++i)
        list << (i ? "," : "") << rects[i].offset.x << ":" << rects[i].offset.y << ":" << rects[i].extent.width << ":"
             << rects[i].extent.height;
    record_call("vkCmdSetScissor", first, count, list.str());
}
// Vulkan's order is constant, clamp, slope, so the slope is the last number of the line and the
// clamp sits in the middle.
void VKAPI_CALL rec_set_depth_bias(VkCommandBuffer, float constant, float clamp, float slope)
{
    record_call("vkCmdSetDepthBias", constant, clamp, slope);
}
void VKAPI_CALL rec_set_blend_constants(VkCommandBuffer, const float constants[4])
{
    record_call("vkCmdSetBlendConstants", constants[0], constants[1], constants[2], constants[3]);
}
// Faces print as 1 for front, 2 for back and 3 for both; the value is decimal, so 0xFF appears as
// 255. The two mask recorders below use the same form.
void VKAPI_CALL rec_set_stencil_reference(VkCommandBuffer, VkStencilFaceFlags faces, uint32_t value)
{
    record_call("vkCmdSetStencilReference", faces, value);
}
void VKAPI_CALL rec_set_stencil_compare_mask(VkCommandBuffer, VkStencilFaceFlags faces, uint32_t value)
{
    record_call("vkCmdSetStencilCompareMask", faces, value);
}
void VKAPI_CALL rec_set_stencil_write_mask(VkCommandBuffer, VkStencilFaceFlags faces, uint32_t value)
{
    record_call("vkCmdSetStencilWriteMask", faces, value);
}
void VKAPI_CALL rec_set_topology(VkCommandBuffer, VkPrimitiveTopology topology)
{
    record_call("vkCmdSetPrimitiveTopologyEXT", topology);
}
void VKAPI_CALL rec_set_depth_test(VkCommandBuffer, VkBool32 on) { record_call("vkCmdSetDepthTestEnableEXT", on); }
void VKAPI_CALL rec_set_depth_write(VkCommandBuffer, VkBool32 on) { record_call("vkCmdSetDepthWriteEnableEXT", on); }
void VKAPI_CALL rec_set_stencil_test(VkCommandBuffer, VkBool32 on) { record_call("vkCmdSetStencilTestEnableEXT", on); }
// The operations keep Vulkan's order: stencil fail, pass, depth fail. The compare operation is not
// part of the line, so a test that changes it alone would see no difference in the text.
void VKAPI_CALL rec_set_stencil_op(
    VkCommandBuffer, VkStencilFaceFlags faces, VkStencilOp fail, VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp)
{
    record_call("vkCmdSetStencilOpEXT", faces, fail, pass, depth_fail);
}
void VKAPI_CALL rec_draw(
    VkCommandBuffer, uint32_t vertices, uint32_t instances, uint32_t first, uint32_t first_instance)
{
    record_call("vkCmdDraw", vertices, instances, first, first_instance);
}
void VKAPI_CALL rec_draw_indexed(VkCommandBuffer, uint32_t indices, uint32_t instances, uint32_t first_index,
    int32_t vertex_offset, uint32_t first_instance)
{
    record_call("vkCmdDrawIndexed", indices, instances, first_index, vertex_offset, first_instance);
}
// The buffer handle is dropped from the line; only the offset, the draw count and the stride can
// be compared.
void VKAPI_CALL rec_draw_indirect(VkCommandBuffer, VkBuffer, VkDeviceSize offset, uint32_t count, uint32_t stride)
{
    record_call("vkCmdDrawIndirect", offset, count, stride);
}
void VKAPI_CALL rec_draw_indexed_indirect(
    VkCommandBuffer, VkBuffer, VkDeviceSize offset, uint32_t count, uint32_t stride)
{
    record_call("vkCmdDrawIndexedIndirect", offset, count, stride);
}
void VKAPI_CALL rec_dispatch(VkCommandBuffer, uint32_t x, uint32_t y, uint32_t z)
{
    record_call("vkCmdDispatch", x, y, z);
}

// A drawing or compute shader whose pipelines are made-up handles: 0x100 + the primitive set (graphics), 0x200
// (compute); layouts 0x300 + the set, 0x400 (compute).
class encoding_shader final : public gfx_shader, public gfx_vk_shader_binding {
public:
    encoding_shader()
        : gfx_shader(nullptr)
    {
    }
    uint32_t get_id() const override { return 1; }

    bool is_compute() const override { return compute; }
    uint32_t category() const override { return 0; }
    std::string module_name() const override { return "encoding"; }
    int32_t global_set_index() const override { return -1; }
    int32_t per_draw_set_index() const override { return -1; }
    uint32_t descriptor_set_count() const override { return set_count; }
    // One primitive set per entry of inputs. The default is a single set without vertex input, so
    // a test that binds no vertices can still draw.
    uint32_t primitive_set_count() const override { return uint32_t(inputs.size()); }
    // No bounds check: the index has to stay below primitive_set_count.
    uint32_t primitive_set_vertex_input(uint32_t set) const override { return inputs[set]; }
    // A negative set asks for the compute layout, 0x400; otherwise the set number is added to
    // 0x300.
    VkPipelineLayout pipeline_layout(int32_t set) const override
    {
        return reinterpret_cast<VkPipelineLayout>(uintptr_t(set < 0 ? 0x400 : 0x300 + set));
    }
    // The mask keeps the index within the four flags. The non-null answer is a made-up address
    // that must not be dereferenced.
    gfx_descriptor_set_update_template* set_template(int32_t, uint32_t index) const override
    {
        // Only whether the layout has the set matters to the encoder for a shader of category 0.
        return uses_set[index & 3] ? reinterpret_cast<gfx_descriptor_set_update_template*>(uintptr_t(0x10)) : nullptr;
    }
    // Counts the lookup and keeps the key for the test. The handle depends on the set alone, so
    // two different keys give the same pipeline; that lets a test tell a new lookup from a new
    // bind.
    VkPipeline find_pipeline(
        int32_t set, const gfx_graphics_pipeline_desc& key, const gfx_rendering_pipeline_info&) override
    {
        ++lookups;
        last_key = key;
        return reinterpret_cast<VkPipeline>(uintptr_t(0x100 + set));
    }
    VkPipeline compute_pipeline() const override { return reinterpret_cast<VkPipeline>(uintptr_t(0x200)); }
    void work_group_size(uint32_t size[3]) const override
    {
        size[0] = group[0];
        size[1] = group[1];
        size[2] = group[2];
    }
    void report_failure(gfx_command_buffer*) override { }

    // The members from here on are the knobs and results of a test: it sets the first five before
    // encoding and reads lookups and last_key after a draw.
    bool compute = false;
    std::vector<uint32_t> inputs { 0 };
    uint32_t set_count = 0;
    bool uses_set[4] = {};
    // Threads per group along each axis; a dispatch given in threads is divided by these.
    uint32_t group[3] = { 64, 1, 1 };
    int lookups = 0;
    gfx_graphics_pipeline_desc last_key;
};

// Runs each test against a real command buffer with the recording calls diverted. A test calls
// begin_buffer, encodes records, then compares s_encoding_calls; TearDown ends and submits a
// buffer that is still open.
class encoding_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        // Without a device there is no function table to copy.
        if (!m_device)
            return;
        // A copy by value: replacing entries here leaves the device's own table as it is, and
        // entries not replaced below still reach the driver.
        m_table = gfx_vk_device_command_functions(m_device);
        m_table.vkCmdPipelineBarrier = rec_pipeline_barrier;
        m_table.vkCmdSetEvent = rec_set_event;
        m_table.vkCmdBindPipeline = rec_bind_pipeline;
        m_table.vkCmdBindVertexBuffers = rec_bind_vertex_buffers;
        m_table.vkCmdBindIndexBuffer = rec_bind_index_buffer;
        m_table.vkCmdBindDescriptorSets = rec_bind_descriptor_sets;
        m_table.vkCmdSetViewport = rec_set_viewport;
        m_table.vkCmdSetScissor = rec_set_scissor;
        m_table.vkCmdSetDepthBias = rec_set_depth_bias;
        m_table.vkCmdSetBlendConstants = rec_set_blend_constants;
        m_table.vkCmdSetStencilReference = rec_set_stencil_reference;
        m_table.vkCmdSetStencilCompareMask = rec_set_stencil_compare_mask;
        m_table.vkCmdSetStencilWriteMask = rec_set_stencil_write_mask;
        m_table.vkCmdSetPrimitiveTopologyEXT = rec_set_topology;
        m_table.vkCmdSetDepthTestEnableEXT = rec_set_depth_test;
        m_table.vkCmdSetDepthWriteEnableEXT = rec_set_depth_write;
        m_table.vkCmdSetStencilTestEnableEXT = rec_set_stencil_test;
        m_table.vkCmdSetStencilOpEXT = rec_set_stencil_op;
        m_table.vkCmdDraw = rec_draw;
        m_table.vkCmdDrawIndexed = rec_draw_indexed;
        m_table.vkCmdDrawIndirect = rec_draw_indirect;
        m_table.vkCmdDrawIndexedIndirect = rec_draw_indexed_indirect;
        m_table.vkCmdDispatch = rec_dispatch;
        s_encoding_calls.clear();
    }

    void TearDown() override
    {
        // Empty when a test never began a buffer or has already finished it. Otherwise the buffer
        // is submitted and waited for, so it is not released while the queue still has it.
        if (m_buffer)
            finish();
        s_encoding_calls.clear();
    }

    // A recording buffer on the graphics queue of the calling thread, recording through the recorders.
    // The device's viewport routing is read when a buffer is made; the test chooses it and the device's record is
    // put back at once.
    gfx_vk_command_buffer& begin_buffer(bool routes_viewports = false)
    {
        const bool device_routes = m_device->caps().viewport_arrays;
        m_device->caps().viewport_arrays = routes_viewports;
        gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "encoding");
        m_device->caps().viewport_arrays = device_routes;
        // detach gives up the generic handle's hold, and the typed handle takes the object over.
        m_buffer = gfx_object_handle<gfx_vk_command_buffer>(static_cast<gfx_vk_command_buffer*>(made.detach()));
        // Has to come before begin, so that the whole recording goes through the replaced table.
        // The buffer gets a pointer, not a copy.
        m_buffer->set_functions(&m_table);
        m_buffer->begin();
        // Drops whatever begin itself recorded, so a test starts from an empty list.
        s_encoding_calls.clear();
        return *m_buffer;
    }

    // Ends, submits and waits until the queue has retired the buffer.
    void finish()
    {
        // The raw pointer stays valid through the wait because m_buffer holds the object until the
        // last line.
        gfx_vk_command_buffer* buffer = m_buffer.get();
        (void)buffer->end();
        buffer->submit();
        gfx_queue* queue = buffer->queue();
        const uint64_t generation = buffer->generation();
        // Each try retires finished work before it looks at the queue, since the loop has no one
        // else to do it. The buffer counts as done once the queue's committed generation has
        // reached the buffer's own.
        EXPECT_TRUE(wait_for([&] {
            m_device->retire_completed();
            return queue->committed_generation() >= generation;
        }));
        EXPECT_EQ(buffer->get_state(), gfx_run_completed);
        // Released only after the state was read; the empty handle also tells TearDown that
        // nothing is left to finish.
        m_buffer.reset();
    }

    // Hands over the record as raw bytes with its size, as the encoder expects it. The helpers
    // below fill in the common records.
    template <class Record> void encode(const Record& record) { m_buffer->encode_command(&record, sizeof record); }
    void encode_word(uint8_t type, uint32_t value) { encode(gfx_cmd_word_record { type, value }); }
    void encode_byte(uint8_t type, bool value) { encode(gfx_cmd_byte_record { type, uint8_t(value ? 1 : 0) }); }
    // The record holds the address of the shader, so the shader has to outlive the encoding that
    // uses it.
    void bind(encoding_shader& shader) { encode(gfx_cmd_bind_shader_record { gfx_cmd_bind_shader, &shader }); }
    // Always one instance; first vertex and first instance stay at the record's defaults, which
    // show as 0 0 at the end of a draw line.
    void draw(uint32_t primitive, uint32_t vertices)
    {
        gfx_cmd_draw_record record;
        record.primitive = primitive;
        record.vertex_count = vertices;
        record.instance_count = 1;
        encode(record);
    }
    // Takes the engine's unflipped viewport with the full depth range from 0 to 1; the flip
    // happens in the encoder.
    void viewport(int32_t x, int32_t y, uint32_t width, uint32_t height)
    {
        gfx_cmd_set_viewport_record record;
        record.viewport = gfx_viewport { x, y, width, height, 0.0f, 1.0f };
        encode(record);
    }

    // The recorded lines that start with the name.
    static std::vector<std::string> calls_of(const std::string& name)
    {
        std::vector<std::string> found;
        for (const std::string& line : s_encoding_calls) {
            // The name is compared together with the space behind it, so vkCmdDraw does not also
            // pick up vkCmdDrawIndexed or vkCmdDrawIndirect. The second test accepts a line
            // without values.
            if (line.compare(0, name.size() + 1, name + " ") == 0 || line == name)
                found.push_back(line);
        }
        return found;
    }

    // Declared before m_buffer and so destroyed after it: the buffer points into this table.
    gfx_vk_command_functions m_table;
    gfx_object_handle<gfx_vk_command_buffer> m_buffer;
};

using strings = std::vector<std::string>;

} // namespace

// Pure helpers.

TEST(gfx_vk_image_transition_rules, barriers_follow_the_layout_table_and_the_queue)
{
    // The first fields are the input, the rest the expected barrier. barrier_old is separate from
    // the starting layout because a discarded image must report undefined instead.
    struct transition_case {
        const char* name;
        VkImageLayout from;
        VkImageLayout to;
        bool discard;
        uint32_t queue_mask;
        bool recorded;
        VkPipelineStageFlags source_stages;
        VkAccessFlags source_access;
        VkPipelineStageFlags destination_stages;
        VkAccessFlags destination_access;
        VkImageLayout barrier_old;
    };
    constexpr VkAccessFlags memory = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // Mask 14 is 2 + 4 + 8; the rows with 2 and 8 alone narrow the stages. 0x888 joins the vertex,
    // fragment and compute shader stages, and 0x60 shader read and write. On the compute-only
    // queue 0x888 shrinks to the compute bit, 0x800. On the transfer-only queue no source stage is
    // left, and bottom-of-pipe takes its place, because a stage mask must not be empty.
    const transition_case cases[] = {
        { "undefined to undefined records nothing", VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_UNDEFINED, false, 14,
            false, 0, 0, 0, 0, VK_IMAGE_LAYOUT_UNDEFINED },
        { "general to general is a dependency", VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, false, 14, true,
            0x888, 0x60, 0x888, 0x60, VK_IMAGE_LAYOUT_GENERAL },
        { "a discarded image starts from undefined", VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true, 14, true, 0x888, memory, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED },
        { "transfer-only queue drops shader stages", VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, false, 2, true, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, memory,
            VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { "compute-only queue drops vertex and fragment", VK_IMAGE_LAYOUT_GENERAL,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false, 8, true, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0x60,
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL },
        { "present source stands for no access", VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, false, 14, true, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, memory,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL },
    };
    for (const transition_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_vk_image_transition request;
        request.old_layout = c.from;
        request.new_layout = c.to;
        VkImageMemoryBarrier barrier {};
        VkPipelineStageFlags source = 0;
        VkPipelineStageFlags destination = 0;
        // Both families are 7 and the image is a made-up handle; the function copies values and
        // does not call Vulkan. The family numbers are there to show that they are ignored without
        // queues in the request.
        const bool recorded = gfx_vk_make_image_barrier(request, c.discard, c.queue_mask, 7, 7,
            reinterpret_cast<VkImage>(uintptr_t(0x77)), VK_IMAGE_ASPECT_COLOR_BIT, barrier, source, destination);
        ASSERT_EQ(recorded, c.recorded);
        // When nothing is to be recorded the outputs have no meaning, so they are not compared.
        if (!recorded)
            continue;
        EXPECT_EQ(source, c.source_stages);
        EXPECT_EQ(barrier.srcAccessMask, c.source_access);
        EXPECT_EQ(destination, c.destination_stages);
        EXPECT_EQ(barrier.dstAccessMask, c.destination_access);
        EXPECT_EQ(barrier.oldLayout, c.barrier_old);
        EXPECT_EQ(barrier.newLayout, c.to);
        // Without queues there is no ownership transfer, whatever families were passed.
        EXPECT_EQ(barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(barrier.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        // The barrier covers the whole mip chain.
        EXPECT_EQ(barrier.subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    }
}

// The layout is the same before and after, yet a barrier has to be made because the owner changes.
// The family numbers in it come from the arguments, 3 as source and 0 as destination, not from the
// queue values in the request.
TEST(gfx_vk_image_transition_rules, ownership_transfer_names_both_families)
{
    gfx_vk_image_transition request;
    request.old_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    request.new_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    request.source_queue = gfx_vk_external_queue;
    request.destination_queue = gfx_vk_external_queue;
    VkImageMemoryBarrier barrier {};
    VkPipelineStageFlags source = 0;
    VkPipelineStageFlags destination = 0;
    ASSERT_TRUE(gfx_vk_make_image_barrier(request, false, 14, 3, 0, reinterpret_cast<VkImage>(uintptr_t(0x77)),
        VK_IMAGE_ASPECT_COLOR_BIT, barrier, source, destination));
    EXPECT_EQ(barrier.srcQueueFamilyIndex, 3u);
    EXPECT_EQ(barrier.dstQueueFamilyIndex, 0u);
}

// Engine rectangles count rows from the bottom and Vulkan's from the top, so the new y is the
// viewport height minus the scissor's y and height. With top_left set, y passes through unchanged.
TEST(gfx_vk_scissor_rules, flips_against_the_viewport_and_never_goes_above_the_first_row)
{
    struct scissor_case {
        const char* name;
        gfx_rect2d scissor;
        uint32_t viewport_height;
        bool top_left;
        VkRect2D want;
    };
    // 100 - (10 + 20) puts the flipped row at 70. For y 90 and height 30 the result would be -20,
    // so the rectangle starts at 0 and loses those 20 rows, leaving 10. At y 150 it would start at
    // -80 and lose more than its 30 rows, so the height stops at 0 and does not wrap around as
    // unsigned.
    const scissor_case cases[] = {
        { "flipped", { 0, 10, 50, 20 }, 100, false, { { 0, 70 }, { 50, 20 } } },
        { "top-left origin keeps y", { 5, 10, 50, 20 }, 100, true, { { 5, 10 }, { 50, 20 } } },
        { "taller than the viewport is cut at the top", { 0, 0, 50, 120 }, 100, false, { { 0, 0 }, { 50, 100 } } },
        { "reaching past the top is cut", { 0, 90, 50, 30 }, 100, false, { { 0, 0 }, { 50, 10 } } },
        { "wholly above is empty", { 0, 150, 50, 30 }, 100, false, { { 0, 0 }, { 50, 0 } } },
    };
    for (const scissor_case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkRect2D got = gfx_vk_flip_scissor(c.scissor, gfx_viewport { 0, 0, 200, c.viewport_height }, c.top_left);
        EXPECT_EQ(got.offset.x, c.want.offset.x);
        EXPECT_EQ(got.offset.y, c.want.offset.y);
        EXPECT_EQ(got.extent.width, c.want.extent.width);
        EXPECT_EQ(got.extent.height, c.want.extent.height);
    }
    // The viewport flips by starting at its lower edge, 20 + 100 = 120, with a negative height,
    // which turns the y axis over in Vulkan.
    const VkViewport flipped = gfx_vk_flip_viewport(gfx_viewport { 10, 20, 200, 100, 0.0f, 1.0f });
    EXPECT_EQ(flipped.y, 120.0f);
    EXPECT_EQ(flipped.height, -100.0f);
}

TEST(gfx_vk_stage_rules, stage_values_and_stencil_modes)
{
    EXPECT_EQ(gfx_vk_pipeline_stage(0), VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
    EXPECT_EQ(gfx_vk_pipeline_stage(4), VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT));
    // The second argument picks the depth variant: the same stage 4 then means the fragment tests,
    // where depth is read and written, and not color output.
    EXPECT_EQ(gfx_vk_pipeline_stage(4, true),
        VkPipelineStageFlags(VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT));
    EXPECT_EQ(gfx_vk_pipeline_stage(6), VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT));
    // The threadsafe style runs the death test in a newly started process, so it does not depend
    // on what threads this one has.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)gfx_vk_pipeline_stage(7), "Invalid pipeline stage");

    // The two faces count in opposite directions when the depth test fails, so they cannot share
    // one set of operations and same_faces must be false. The equality test below treats both
    // faces alike.
    const gfx_vk_stencil_faces counting = gfx_vk_expand_stencil_mode(gfx_stencil_zfail_inc_dec);
    EXPECT_FALSE(counting.same_faces);
    EXPECT_EQ(counting.front.depthFailOp, VK_STENCIL_OP_DECREMENT_AND_WRAP);
    EXPECT_EQ(counting.back.depthFailOp, VK_STENCIL_OP_INCREMENT_AND_WRAP);
    const gfx_vk_stencil_faces equal = gfx_vk_expand_stencil_mode(gfx_stencil_test_ref_is_eq);
    EXPECT_TRUE(equal.same_faces);
    EXPECT_EQ(equal.back.compareOp, VK_COMPARE_OP_EQUAL);
}

// Encoding on the device.

TEST_F(encoding_test, state_changes_cost_a_pipeline_lookup_only_when_they_change_the_key)
{
    encoding_shader shader;
    // Two primitive sets: the first wants vertex input 0x3, the second none.
    shader.inputs = { 0x3, 0 };
    gfx_vk_command_buffer& buffer = begin_buffer();
    bind(shader);
    gfx_cmd_bind_vertex_input_record vertices;
    // The key keeps this full layout even though the set chosen for the draw has no vertex input.
    vertices.layout = gfx_vertex_layout { 0x33, 0 };
    vertices.vertices.buffer = 0x5000;
    vertices.vertices.size = 64;
    vertices.vertices.offset = 16;
    encode(vertices);
    draw(gfx_primitive_triangles, 3);
    // Layout 0x33 matches no set exactly, so the set without vertex input (the second) draws.
    EXPECT_EQ(calls_of("vkCmdBindPipeline"), strings { "vkCmdBindPipeline 0 101" });
    EXPECT_EQ(calls_of("vkCmdBindVertexBuffers"), strings { "vkCmdBindVertexBuffers 0 1 5000 16" });
    EXPECT_EQ(calls_of("vkCmdDraw"), strings { "vkCmdDraw 3 1 0 0" });
    EXPECT_EQ(shader.lookups, 1);
    EXPECT_EQ(shader.last_key.vertex_components, 0x33u);

    // Both states repeat what the buffer already has, so the draw must be the only line.
    s_encoding_calls.clear();
    encode_word(gfx_cmd_blend_mode, gfx_blend_blend); // the mode a buffer starts with
    encode_byte(gfx_cmd_culling, true);
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(shader.lookups, 1);
    EXPECT_FALSE(buffer.pipeline_dirty());
    EXPECT_EQ(s_encoding_calls, strings { "vkCmdDraw 3 1 0 0" });

    encode_word(gfx_cmd_blend_mode, gfx_blend_additive);
    EXPECT_TRUE(buffer.pipeline_dirty());
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(shader.lookups, 2);
    EXPECT_EQ(gfx_pipeline_state_get(shader.last_key.state, gfx_state_blend_mode), uint32_t(gfx_blend_additive));

    // Blending off takes the blend mode out of the key, culling off the cull face.
    encode_byte(gfx_cmd_blending, false);
    encode_byte(gfx_cmd_culling, false);
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(shader.lookups, 3);
    EXPECT_EQ(gfx_pipeline_state_get(shader.last_key.state, gfx_state_blend_mode), 0u);
    EXPECT_EQ(gfx_pipeline_state_get(shader.last_key.state, gfx_state_cull_face), 0u);
    // The same pipeline handle came back, so nothing was bound again.
    EXPECT_EQ(calls_of("vkCmdBindPipeline").size(), 0u);
}

// The buffer is bound at offset 0 and the byte offset is turned into a first index. For 16-bit
// indices 600 bytes are 300 indices, and with the record's own 5 the draw starts at 305.
TEST_F(encoding_test, index_data_of_one_buffer_shares_a_binding_and_moves_the_first_index)
{
    encoding_shader shader;
    begin_buffer();
    bind(shader);
    gfx_cmd_bind_index_buffer_record indices;
    indices.indices.buffer = 0x6000;
    indices.indices.size = 1200;
    indices.index_format = gfx_index_16;
    encode(indices);
    gfx_cmd_draw_indexed_record draw_record;
    draw_record.index_count = 6;
    draw_record.instance_count = 1;
    encode(draw_record);
    // Only the offset moves. Buffer and index size stay the same, so no second bind may appear.
    indices.indices.offset = 600;
    encode(indices);
    draw_record.first_index = 5;
    encode(draw_record);
    EXPECT_EQ(calls_of("vkCmdBindIndexBuffer"), strings { "vkCmdBindIndexBuffer 6000 0 u16" });
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(calls_of("vkCmdDrawIndexed"), (strings { "vkCmdDrawIndexed 6 1 0 0 0", "vkCmdDrawIndexed 6 1 305 0 0" }));

    // Another index size is another binding; 32-bit indices at byte 600 start at index 150.
    indices.index_format = gfx_index_32;
    encode(indices);
    draw_record.first_index = 0;
    encode(draw_record);
    EXPECT_EQ(calls_of("vkCmdBindIndexBuffer").back(), "vkCmdBindIndexBuffer 6000 0 u32");
    EXPECT_EQ(calls_of("vkCmdDrawIndexed").back(), "vkCmdDrawIndexed 6 1 150 0 0");
}

// Incomplete or empty records must leave no call and not even cost a pipeline lookup.
TEST_F(encoding_test, records_that_name_nothing_record_nothing)
{
    encoding_shader shader;
    begin_buffer();
    bind(shader);
    // Three vertices make no quad and two make no fan triangle, so both draws are dropped.
    draw(gfx_primitive_quads, 3);
    draw(gfx_primitive_triangle_fan, 2);
    // Empty buffer references: handing the driver their all-ones word as a handle would crash it.
    encode(gfx_cmd_bind_vertex_and_index_record {});
    encode(gfx_cmd_bind_index_buffer_record {});
    encode(gfx_cmd_bind_vertex_input_record {});
    // These type values must be passed over even though the rest of the record is a complete draw.
    for (uint8_t unassigned : { 33, 34, 41, 42, 47, 200 }) {
        gfx_cmd_draw_record record;
        record.type = unassigned;
        record.vertex_count = 3;
        encode(record);
    }
    // A null record of size zero is accepted and ignored.
    m_buffer->encode_command(nullptr, 0);
    EXPECT_TRUE(s_encoding_calls.empty());
    EXPECT_EQ(shader.lookups, 0);
}

// The order matters in each step: viewport and scissor are collected as state and recorded by the
// next draw.
TEST_F(encoding_test, viewports_are_flipped_and_scissors_follow_them)
{
    encoding_shader shader;
    begin_buffer();
    bind(shader);
    viewport(0, 0, 200, 100);
    draw(gfx_primitive_triangles, 3);
    // Without the scissor test the viewport is its own scissor.
    EXPECT_EQ(calls_of("vkCmdSetViewport"), strings { "vkCmdSetViewport 0 1 0:100:200:-100" });
    EXPECT_EQ(calls_of("vkCmdSetScissor"), strings { "vkCmdSetScissor 0 1 0:0:200:100" });

    s_encoding_calls.clear();
    // Stored while the test is off and used as soon as it is switched on: 100 - (10 + 20) gives
    // row 70.
    encode(gfx_cmd_set_scissor_record { gfx_cmd_set_scissor, gfx_rect2d { 0, 10, 50, 20 } });
    draw(gfx_primitive_triangles, 3);
    EXPECT_TRUE(calls_of("vkCmdSetScissor").empty()) << "a scissor without the test changes nothing";
    encode_byte(gfx_cmd_scissor_test, true);
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(calls_of("vkCmdSetScissor"), strings { "vkCmdSetScissor 0 1 0:70:50:20" });

    // A scissor taller than the viewport would land above the first row once flipped: it is cut there.
    s_encoding_calls.clear();
    // The x of -5 is raised to 0, since Vulkan allows no negative scissor offset, and the width
    // stays 50.
    encode(gfx_cmd_set_scissor_record { gfx_cmd_set_scissor, gfx_rect2d { -5, 0, 50, 120 } });
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(calls_of("vkCmdSetScissor"), strings { "vkCmdSetScissor 0 1 0:0:50:100" });

    // Several viewports: one scissor each, and each view is an instance.
    s_encoding_calls.clear();
    // The scissor is flipped against each viewport's own height: 100 - 30 = 70 for the first and
    // 50 - 30 = 20 for the second. One instance drawn to two views becomes an instance count of 2.
    gfx_cmd_set_viewports_record several;
    several.viewports[0] = gfx_viewport { 0, 0, 100, 100, 0.0f, 1.0f };
    several.viewports[1] = gfx_viewport { 100, 0, 100, 50, 0.0f, 1.0f };
    several.count = 2;
    encode(several);
    encode(gfx_cmd_set_scissor_record { gfx_cmd_set_scissor, gfx_rect2d { 0, 10, 50, 20 } });
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(calls_of("vkCmdSetViewport"), strings { "vkCmdSetViewport 0 2 0:100:100:-100,100:50:100:-50" });
    EXPECT_EQ(calls_of("vkCmdSetScissor"), strings { "vkCmdSetScissor 0 2 0:70:50:20,0:20:50:20" });
    EXPECT_EQ(calls_of("vkCmdDraw"), strings { "vkCmdDraw 3 2 0 0" });
}

// A buffer made with viewport routing on records the single viewport into both slots, and its
// scissor as well, so the second slot does not keep older values.
TEST_F(encoding_test, one_viewport_is_doubled_on_a_device_that_routes_viewports)
{
    encoding_shader shader;
    begin_buffer(true);
    bind(shader);
    viewport(0, 0, 64, 32);
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(calls_of("vkCmdSetViewport"), strings { "vkCmdSetViewport 0 2 0:32:64:-32,0:32:64:-32" });
    EXPECT_EQ(calls_of("vkCmdSetScissor"), strings { "vkCmdSetScissor 0 2 0:0:64:32,0:0:64:32" });
}

// A draw compares the version of each bound set with the one it recorded last and binds from the
// first changed set to the last in one call, as far as dynamic offsets allow.
TEST_F(encoding_test, descriptor_sets_bind_as_one_range_of_what_changed)
{
    encoding_shader shader;
    shader.set_count = 4;
    // Sets 0, 2 and 3 are in the layout and 1 is not; only 0 and 2 will be bound, which gives one
    // gap inside the range and one missing set at its end.
    shader.uses_set[0] = shader.uses_set[2] = shader.uses_set[3] = true;
    gfx_vk_descriptor_set_binding natives[4];
    gfx_descriptor_set sets[4] = { { nullptr, false }, { nullptr, false }, { nullptr, false }, { nullptr, false } };
    for (uint32_t i = 0; i < 4; ++i) {
        natives[i].set = reinterpret_cast<VkDescriptorSet>(uintptr_t(0xA0 + i));
        natives[i].set_index = i;
        natives[i].version = 1;
        // The set points at the entry in natives, so changing a version or an offset there is seen
        // by the next draw without another bind record.
        sets[i].m_native = &natives[i];
    }
    gfx_vk_command_buffer& buffer = begin_buffer();
    bind(shader);
    for (uint32_t i : { 0u, 2u })
        encode(gfx_cmd_bind_descriptor_set_record { gfx_cmd_bind_descriptor_set, &sets[i] });
    draw(gfx_primitive_triangles, 3);
    // Set 1 is not in the layout: the range passes over it with the device's empty set. Set 3 is not bound.
    const VkDescriptorSet empty = m_device->empty_descriptor_set();
    std::ostringstream want;
    // Reads as graphics point 0, first set 0, three sets, no dynamic offsets. The handle in the
    // middle is a real one from the device, so the text has to be built at run time.
    want << "vkCmdBindDescriptorSets 0 0 3 a0," << hex(handle_word(empty)) << ",a2 0";
    EXPECT_EQ(calls_of("vkCmdBindDescriptorSets"), strings { want.str() });
    EXPECT_EQ(buffer.recorded_set_version(0), 1u);

    // Nothing changed: nothing is bound again. A new version of set 2 binds set 2 alone.
    s_encoding_calls.clear();
    draw(gfx_primitive_triangles, 3);
    EXPECT_TRUE(calls_of("vkCmdBindDescriptorSets").empty());
    // The handle is the same; the new version alone makes the set count as changed.
    natives[2].version = 2;
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(calls_of("vkCmdBindDescriptorSets"), strings { "vkCmdBindDescriptorSets 0 2 1 a2 0" });

    // Two sets with dynamic offsets cannot share one call.
    s_encoding_calls.clear();
    const uint32_t offsets[2] = { 256, 512 };
    natives[0].dynamic_offsets = &offsets[0];
    natives[0].dynamic_offset_count = 1;
    natives[2].dynamic_offsets = &offsets[1];
    natives[2].dynamic_offset_count = 1;
    // Both sets change at once, which without offsets would give one range from 0 to 2. With one
    // offset each the range falls apart into two calls, and the gap at set 1 is no longer filled.
    natives[0].version = natives[2].version = 3;
    draw(gfx_primitive_triangles, 3);
    EXPECT_EQ(calls_of("vkCmdBindDescriptorSets"),
        (strings { "vkCmdBindDescriptorSets 0 0 1 a0 1", "vkCmdBindDescriptorSets 0 2 1 a2 1" }));
}

// The first record counts threads: 100 divided by 64 rounds up to 2 groups, so that the last 36
// threads also run. The second record already counts groups and passes through. The compute
// pipeline is bound once for both.
TEST_F(encoding_test, dispatches_count_groups_from_threads)
{
    encoding_shader shader;
    shader.compute = true;
    begin_buffer();
    bind(shader);
    encode(gfx_cmd_dispatch_record { gfx_cmd_dispatch_threads, 100, 1, 1 });
    encode(gfx_cmd_dispatch_record { gfx_cmd_dispatch, 3, 2, 1 });
    EXPECT_EQ(s_encoding_calls, (strings { "vkCmdBindPipeline 1 200", "vkCmdDispatch 2 1 1", "vkCmdDispatch 3 2 1" }));
}

TEST_F(encoding_test, dynamic_state_is_recorded_once_before_the_draw_that_needs_it)
{
    // Without the extension these states belong to the pipeline and no such call would be
    // recorded, although the recorders are in the table.
    if (!m_device->extended_dynamic_state())
        GTEST_SKIP() << "the device has no extended dynamic state";
    encoding_shader shader;
    begin_buffer();
    bind(shader);
    draw(gfx_primitive_triangles, 3);
    // The first draw records every dynamic state; stencil off gives one call for both faces and no values.
    EXPECT_EQ(calls_of("vkCmdSetPrimitiveTopologyEXT"), strings { "vkCmdSetPrimitiveTopologyEXT 3" });
    // Face value 3 covers front and back, and the zeros are the keep operation.
    EXPECT_EQ(calls_of("vkCmdSetStencilOpEXT"), strings { "vkCmdSetStencilOpEXT 3 0 0 0" });
    EXPECT_TRUE(calls_of("vkCmdSetStencilReference").empty());

    s_encoding_calls.clear();
    encode_word(gfx_cmd_depth_mode, gfx_depth_test_and_write);
    gfx_cmd_stencil_record stencil;
    // An operation that differs by face needs two calls, front and back, while the values remain
    // common to both.
    stencil.stencil_op = gfx_stencil_zfail_inc_dec;
    stencil.values[0] = 1;
    stencil.values[1] = 0xFF;
    encode(stencil);
    // The write mask comes in a record of its own; 0x0F prints as 15 below. values[0] became the
    // reference and values[1] the compare mask.
    encode_word(gfx_cmd_stencil_third, 0x0F);
    draw(gfx_primitive_triangle_strip, 4);
    EXPECT_EQ(calls_of("vkCmdSetPrimitiveTopologyEXT"), strings { "vkCmdSetPrimitiveTopologyEXT 4" });
    EXPECT_EQ(calls_of("vkCmdSetDepthTestEnableEXT"), strings { "vkCmdSetDepthTestEnableEXT 1" });
    EXPECT_EQ(calls_of("vkCmdSetDepthWriteEnableEXT"), strings { "vkCmdSetDepthWriteEnableEXT 1" });
    // The last number is the depth-fail operation: 7 is decrement with wrap for the front, 6
    // increment with wrap for the back.
    EXPECT_EQ(
        calls_of("vkCmdSetStencilOpEXT"), (strings { "vkCmdSetStencilOpEXT 1 0 0 7", "vkCmdSetStencilOpEXT 2 0 0 6" }));
    EXPECT_EQ(calls_of("vkCmdSetStencilReference"), strings { "vkCmdSetStencilReference 3 1" });
    EXPECT_EQ(calls_of("vkCmdSetStencilCompareMask"), strings { "vkCmdSetStencilCompareMask 3 255" });
    EXPECT_EQ(calls_of("vkCmdSetStencilWriteMask"), strings { "vkCmdSetStencilWriteMask 3 15" });

    // The same values again change nothing.
    s_encoding_calls.clear();
    // The third value is not sent again, and the draw still records no write mask: a repeated
    // stencil record leaves the earlier 15 in force.
    encode(stencil);
    encode_word(gfx_cmd_depth_mode, gfx_depth_test_and_write);
    draw(gfx_primitive_triangle_strip, 4);
    EXPECT_EQ(s_encoding_calls, strings { "vkCmdDraw 4 1 0 0" });
}

// The bias does not wait for a draw, so no shader is bound here and the calls appear straight from
// the records.
TEST_F(encoding_test, depth_bias_is_recorded_at_once_and_only_when_it_changes)
{
    begin_buffer();
    // Zero bias is what the buffer starts with, so the first call in the list is the one for 2 and
    // 1.5; its repetition adds none.
    encode(gfx_cmd_depth_bias_record { gfx_cmd_depth_bias, 0.0f, 0.0f });
    encode(gfx_cmd_depth_bias_record { gfx_cmd_depth_bias, 2.0f, 1.5f });
    encode(gfx_cmd_depth_bias_record { gfx_cmd_depth_bias, 2.0f, 1.5f });
    // A NaN never equals the cached value.
    encode(gfx_cmd_depth_bias_record { gfx_cmd_depth_bias, std::nanf(""), 1.5f });
    encode(gfx_cmd_depth_bias_record { gfx_cmd_depth_bias, std::nanf(""), 1.5f });
    EXPECT_EQ(calls_of("vkCmdSetDepthBias"),
        (strings { "vkCmdSetDepthBias 2 0 1.5", "vkCmdSetDepthBias nan 0 1.5", "vkCmdSetDepthBias nan 0 1.5" }));
    encode(gfx_cmd_blend_constants_record { gfx_cmd_blend_constants, { 0.25f, 0.5f, 0.75f, 1.0f } });
    encode(gfx_cmd_blend_constants_record { gfx_cmd_blend_constants, { 0.25f, 0.5f, 0.75f, 1.0f } });
    EXPECT_EQ(calls_of("vkCmdSetBlendConstants").size(), 2u) << "blend constants have no cache";
}

// Restoring records the saved vertex buffer, index buffer and depth bias at once, and leaves the
// pipeline to the next draw.
TEST_F(encoding_test, saved_state_comes_back_with_its_bindings_recorded_again)
{
    encoding_shader shader;
    gfx_vk_command_buffer& buffer = begin_buffer();
    bind(shader);
    gfx_cmd_bind_vertex_and_index_record both;
    both.layout = gfx_vertex_layout { 0x3, 0 };
    both.vertices.buffer = 0x7000;
    both.vertices.size = 96;
    both.indices.buffer = 0x8000;
    both.indices.size = 64;
    // The indices are 32-bit by default, so byte 32 is index 8. The buffer is bound at 0 and the 8
    // is kept as the bias for later draws.
    both.indices.offset = 32;
    encode(both);
    encode(gfx_cmd_depth_bias_record { gfx_cmd_depth_bias, 1.0f, 2.0f });
    // Captured before the vertex buffer is replaced, so 0x7000 has to come back and not 0x9000.
    std::unique_ptr<gfx_command_buffer_state> saved = buffer.capture_state();

    gfx_cmd_bind_vertex_input_record other;
    other.layout = gfx_vertex_layout { 0x3, 0 };
    other.vertices.buffer = 0x9000;
    other.vertices.size = 16;
    encode(other);
    s_encoding_calls.clear();
    buffer.restore_state(*saved);
    // The index buffer is bound again although nothing replaced it after the capture: a restore
    // does not compare with the current state.
    EXPECT_EQ(s_encoding_calls,
        (strings {
            "vkCmdBindVertexBuffers 0 1 7000 0", "vkCmdBindIndexBuffer 8000 0 u32", "vkCmdSetDepthBias 1 0 2" }));
    EXPECT_EQ(buffer.first_index_bias(), 8u);
    // A dirty pipeline and an empty bound handle together make the next draw look the pipeline up
    // and bind it, even if the handle comes out the same as before.
    EXPECT_TRUE(buffer.pipeline_dirty());
    EXPECT_EQ(buffer.bound_pipeline(), VK_NULL_HANDLE);
}

// Image and memory barriers gather in the buffer, and one flush turns them into a single
// vkCmdPipelineBarrier with the stage masks joined.
TEST_F(encoding_test, barriers_wait_in_one_batch_until_a_command_needs_them)
{
    gfx_vk_command_buffer& buffer = begin_buffer();
    buffer.flush_barriers();
    const VkImage image = reinterpret_cast<VkImage>(uintptr_t(0x99));
    // A default request changes no layout, so nothing is added and the flush that follows stays
    // silent.
    gfx_vk_image_transition nothing;
    EXPECT_FALSE(gfx_vk_record_image_transition(buffer, nothing, false, image, VK_IMAGE_ASPECT_COLOR_BIT));
    buffer.flush_barriers();
    EXPECT_TRUE(s_encoding_calls.empty());

    gfx_vk_image_transition to_general;
    to_general.old_layout = VK_IMAGE_LAYOUT_GENERAL;
    to_general.new_layout = VK_IMAGE_LAYOUT_GENERAL;
    EXPECT_TRUE(gfx_vk_record_image_transition(buffer, to_general, false, image, VK_IMAGE_ASPECT_COLOR_BIT));
    gfx_vk_image_transition to_transfer;
    to_transfer.old_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    to_transfer.new_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // Discarding makes the old layout undefined, which is why the second pair in the expected text
    // does not start with the shader-read layout.
    EXPECT_TRUE(gfx_vk_record_image_transition(buffer, to_transfer, true, image, VK_IMAGE_ASPECT_COLOR_BIT));
    buffer.add_memory_barrier(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
        VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT);
    EXPECT_TRUE(s_encoding_calls.empty());

    // A dispatch flushes first; every batch also covers all commands.
    encoding_shader shader;
    shader.compute = true;
    bind(shader);
    encode(gfx_cmd_dispatch_record { gfx_cmd_dispatch, 1, 1, 1 });
    // front() on an empty vector is undefined, hence an assertion and not an expectation.
    ASSERT_FALSE(s_encoding_calls.empty());
    std::ostringstream want;
    // The masks are the union of the three requests and all-commands. The counts say one memory
    // barrier, no buffer barrier and two images, listed in the order they were added.
    want << "vkCmdPipelineBarrier "
         << hex(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | 0x888 | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT) << " "
         << hex(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | 0x888 | VK_PIPELINE_STAGE_TRANSFER_BIT
                | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT)
         << " 1 0 2 " << VK_IMAGE_LAYOUT_GENERAL << ">" << VK_IMAGE_LAYOUT_GENERAL << "," << VK_IMAGE_LAYOUT_UNDEFINED
         << ">" << VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // The barrier has to be the first line, ahead of the pipeline bind and the dispatch, or the
    // dispatch would not wait for it.
    EXPECT_EQ(s_encoding_calls.front(), want.str());
    EXPECT_FALSE(buffer.has_pending_barriers());
}

// Stage 4 is color output, 0x400, and stage 3 the compute shader, 0x800. Without a stage the event
// is set at bottom-of-pipe, 0x2000, after all earlier work.
TEST_F(encoding_test, events_take_the_stage_of_their_value)
{
    gfx_object_handle<gfx_event> event = m_device->create_event("encoding event");
    ASSERT_TRUE(event);
    gfx_vk_command_buffer& buffer = begin_buffer();
    buffer.set_event(event.get(), 4);
    buffer.set_event(event.get(), 3);
    buffer.set_event(event.get());
    EXPECT_EQ(s_encoding_calls, (strings { "vkCmdSetEvent 400", "vkCmdSetEvent 800", "vkCmdSetEvent 2000" }));
}

// Each label adds "::" and its name, and a pop takes off the last one. The final pop leaves no
// label open when TearDown ends the buffer.
TEST_F(encoding_test, the_label_stack_names_its_whole_path)
{
    gfx_vk_command_buffer& buffer = begin_buffer();
    EXPECT_EQ(buffer.label_path(), "");
    buffer.push_debug_label("A");
    EXPECT_EQ(buffer.label_path(), "::A");
    buffer.push_debug_label("B");
    EXPECT_EQ(buffer.label_path(), "::A::B");
    buffer.pop_debug_label();
    EXPECT_EQ(buffer.label_path(), "::A");
    buffer.pop_debug_label();
}

// The release and the acquire name the same two families in the same order of giver and taker, and
// the layout is equal on both sides, so only the owner changes.
TEST_F(encoding_test, ownership_of_an_image_moves_between_queue_families_in_its_layout)
{
    gfx_texture_desc desc;
    desc.format = gfx_render_surface_format::rgba8;
    desc.usage = gfx_texture_usage_render_target;
    desc.width = 4;
    desc.height = 4;
    gfx_object_handle<gfx_framebuffer_attachment> made = m_device->create_attachment(desc, "owned");
    ASSERT_TRUE(made);
    auto* attachment = static_cast<gfx_vk_framebuffer_attachment*>(made.get());
    // The image is fetched after its storage has been allocated.
    attachment->allocate_storage(nullptr);
    gfx_vk_image* image = attachment->get_image();
    ASSERT_NE(image, nullptr);

    gfx_vk_command_buffer& buffer = begin_buffer();
    gfx_vk_queue* transfer = m_device->transfer_queue();
    // An image without contents has nothing to hand over.
    buffer.release(attachment, transfer);
    EXPECT_FALSE(buffer.has_pending_barriers());

    gfx_vk_image_transition to_target;
    to_target.new_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    image->transition(&buffer, to_target, false);
    // Flushes the layout change by itself, so that the next batch holds the release alone and the
    // size check of one is meaningful.
    buffer.flush_barriers();
    buffer.release(attachment, transfer);
    buffer.flush_barriers();
    ASSERT_EQ(s_last_image_barriers.size(), 1u);
    // A copy, since the next flush replaces the list.
    const VkImageMemoryBarrier released = s_last_image_barriers[0];
    EXPECT_EQ(released.oldLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(released.newLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // The buffer records for the graphics queue, so a release goes from the graphics family to the
    // transfer family. The acquire below has the two exchanged.
    EXPECT_EQ(released.srcQueueFamilyIndex, m_device->graphics_queue()->get_queue_family_index());
    EXPECT_EQ(released.dstQueueFamilyIndex, transfer->get_queue_family_index());
    EXPECT_EQ(released.image, image->image());
    EXPECT_EQ(released.subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);

    buffer.acquire(attachment, transfer);
    buffer.flush_barriers();
    ASSERT_EQ(s_last_image_barriers.size(), 1u);
    EXPECT_EQ(s_last_image_barriers[0].srcQueueFamilyIndex, transfer->get_queue_family_index());
    EXPECT_EQ(s_last_image_barriers[0].dstQueueFamilyIndex, m_device->graphics_queue()->get_queue_family_index());
    // Handing the image over and back must not disturb the layout that the image keeps track of.
    EXPECT_EQ(image->layout(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}
