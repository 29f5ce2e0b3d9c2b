// Command buffers: the records the immediate calls produce, the recording state and its checks, the run states
// and generations, and the per-thread stack of current buffers.

#include "core/debug/debug_log.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_settings.h"
#include "core/gfx/tests/gfx_recording_commands.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// Gives its tests a started device and one buffer that is already recording and current on this
// thread, so the immediate calls have somewhere to go. Generations and states seen in the tests
// therefore count from the begin() made here.
class command_buffer_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the buffer comes from the started device, it must be recording before
        // commands reach it, and pushing it last makes it the target of the gfx_ calls.
        m_device.start();
        m_buffer = m_device.create_command_buffer(gfx_work_graphics, "frame");
        // A failed fatal assertion returns from SetUp at once, so the null handle is not
        // dereferenced below.
        ASSERT_TRUE(m_buffer);
        m_buffer->begin();
        m_device.push_command_buffer(m_buffer.get());
    }
    void TearDown() override
    {
        // Pops by depth rather than once, because a test may have popped the buffer itself and
        // popping an empty stack is fatal.
        while (gfx_command_buffer_stack::depth(&m_device) > 0)
            m_device.pop_command_buffer();
    }

    // The cast is unchecked. It holds because the buffer was created by the recording device, so a
    // fixture with another device type would need another accessor.
    gfx_recording_command_buffer& recording() { return *static_cast<gfx_recording_command_buffer*>(m_buffer.get()); }

    // Begins a pass over a framebuffer of the size given (the render area is the framebuffer's).
    void begin_pass(uint32_t width, uint32_t height, uint32_t kind = gfx_pass_plain)
    {
        // The members keep the framebuffer and pass alive after this helper returns. A second call
        // replaces both, so a test that begins two passes no longer holds the first pair through
        // the fixture.
        m_framebuffer = gfx_object_handle<gfx_recording_framebuffer>(
            new gfx_recording_framebuffer(&m_device, "scene target", width, height));
        gfx_render_pass_desc pass;
        pass.color[0].format = gfx_render_surface_format::rgba8;
        m_pass = gfx_object_handle<gfx_recording_render_pass>(new gfx_recording_render_pass(&m_device, pass, "scene"));
        // The render size is left unset on purpose, so the begin call has to take it from the
        // framebuffer.
        gfx_render_pass_begin_desc desc;
        desc.kind = kind;
        gfx_begin_render_pass(m_pass.get(), m_framebuffer.get(), desc, "scene pass");
    }

    // Declared before the handles, so it is destroyed after them: members go in reverse order, and
    // the objects are released while their device still exists.
    gfx_recording_command_device m_device;
    gfx_object_handle<gfx_command_buffer> m_buffer;
    gfx_object_handle<gfx_recording_framebuffer> m_framebuffer;
    gfx_object_handle<gfx_recording_render_pass> m_pass;
};

// The size of the index range alone picks the record: 0 gives the 48-byte vertex form, 96 gives
// the 80-byte form with the indices. Both forms must leave the vertex layout in the buffer's
// state.
TEST_F(command_buffer_fixture, bind_vertex_and_index_buffers_records_the_short_form_without_indices)
{
    struct bind_case {
        const char* name;
        uint64_t index_size;
        int number;
        size_t size;
    };
    const bind_case cases[] = {
        { "empty index range", 0, gfx_cmd_bind_vertex_input, 48 },
        { "with indices", 96, gfx_cmd_bind_vertex_and_index, 80 },
    };
    const gfx_vertex_layout layout { 0x0432, 0x0100 };
    const gfx_memory_ref vertices { 7, 1024, 64, 0 };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that the count of one below speaks for this call alone.
        recording().m_commands.clear();
        const gfx_memory_ref indices { 9, c.index_size, 128, 0 };
        gfx_bind_vertex_and_index_buffers(layout, vertices, indices);
        ASSERT_EQ(recording().m_commands.size(), 1u);
        const gfx_recorded_command& command = recording().m_commands[0];
        EXPECT_EQ(command.number, c.number);
        EXPECT_EQ(command.bytes.size(), c.size);
        // The index fields exist only in the longer record, so the short one must not be read as
        // that type.
        if (c.number == gfx_cmd_bind_vertex_and_index) {
            const auto record = command.as<gfx_cmd_bind_vertex_and_index_record>();
            EXPECT_EQ(record.index_format, uint32_t(gfx_index_32));
            EXPECT_EQ(record.indices.offset, 128u);
            EXPECT_EQ(record.vertices.size, 1024u);
        }
        EXPECT_TRUE(recording().vertex_layout() == layout);
    }
}

// Pins the byte size of each record in the table, since encoder and decoder have to agree on it. A
// field added to one of these records shows up here as a size mismatch.
TEST_F(command_buffer_fixture, every_immediate_call_records_its_command_with_the_size_the_decoder_checks)
{
    struct call_case {
        const char* name;
        std::function<void()> call;
        int number;
        size_t size;
    };
    // Only the address is used, as a non-null pointer to bind; a null one would be fatal in the
    // back end. There is no shader object behind it, so nothing on this path may read through the
    // pointer.
    int shader_stand_in = 0;
    // The order of the rows counts: the call site checked after the loop is what the shader row
    // and the later culling row leave behind together.
    const call_case cases[] = {
        { "bind shader", [&] { gfx_bind_shader(reinterpret_cast<gfx_shader*>(&shader_stand_in), "ui"); },
            gfx_cmd_bind_shader, 16 },
        { "constant buffer", [] { gfx_bind_constant_buffer(nullptr, 3); }, gfx_cmd_bind_buffer_slot, 24 },
        { "draw", [] { gfx_draw(gfx_primitive_triangles, 0, 3, 1); }, gfx_cmd_draw, 24 },
        { "draw indexed", [] { gfx_draw_indexed(gfx_primitive_triangles, 0, 6, 0, 1, 0); }, gfx_cmd_draw_indexed, 28 },
        { "blending", [] { gfx_enable_blending(false); }, gfx_cmd_blending, 2 },
        { "blend mode", [] { gfx_set_blend_mode(3); }, gfx_cmd_blend_mode, 8 },
        { "depth mode", [] { gfx_set_depth_mode(2); }, gfx_cmd_depth_mode, 8 },
        { "culling", [] { gfx_enable_culling(false, "widget.cpp", 42); }, gfx_cmd_culling, 2 },
        { "descriptor set", [this] { m_buffer->bind_descriptor_set(nullptr); }, gfx_cmd_bind_descriptor_set, 16 },
    };
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.name);
        recording().m_commands.clear();
        c.call();
        ASSERT_EQ(recording().m_commands.size(), 1u);
        EXPECT_EQ(recording().m_commands[0].number, c.number);
        EXPECT_EQ(recording().m_commands[0].bytes.size(), c.size);
    }
    // The call site gathers parts from different calls: the shader name was set by the bind, the
    // file and line by the culling call, and the descriptor set row after them changed neither.
    const gfx_call_site site = gfx_get_last_call_site();
    EXPECT_EQ(site.file, "widget.cpp");
    EXPECT_EQ(site.line, 42);
    EXPECT_EQ(site.shader_name, "ui");
    EXPECT_EQ(site.second_line, 0);
    EXPECT_FALSE(recording().culling_enabled());
    EXPECT_FALSE(recording().blending_enabled());
}

TEST(gfx_scissor_clamp, keeps_the_part_inside_the_area_without_wrapping)
{
    struct clamp_case {
        const char* name;
        int32_t x, y, width, height;
        gfx_rect2d want;
    };
    // Start and end are clamped separately and the size is their difference. In the second row x
    // runs from -10 to 20 and becomes 0 to 20, width 20; y runs from 5 to 1005 and becomes 5 to
    // 50, height 45. An end before its start gives size 0, as with 30 + -10 = 20, and keeps the
    // start.
    const clamp_case cases[] = {
        { "inside", 10, 5, 20, 10, { 10, 5, 20, 10 } },
        { "left and top edges", -10, 5, 30, 1000, { 0, 5, 20, 45 } },
        { "entirely left", -50, 0, 20, 10, { 0, 0, 0, 10 } },
        { "past the right edge", 150, 0, 20, 10, { 100, 0, 0, 10 } },
        { "negative size", 30, 20, -10, -5, { 30, 20, 0, 0 } },
        // In 32 bits x + width wraps to a negative number and the rectangle would come back at the left edge.
        { "sum past the integer range", INT32_MAX - 5, 0, 100, 10, { 100, 0, 0, 10 } },
        { "both ends far out", INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, { 0, 0, 0, 0 } },
        { "huge size from inside", 40, 30, INT32_MAX, INT32_MAX, { 40, 30, 60, 20 } },
    };
    for (const clamp_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The area is 100 by 50 for every row, which is why a rectangle past the right edge comes
        // back at x 100 with width 0.
        const gfx_rect2d got = gfx_clamp_scissor(c.x, c.y, c.width, c.height, 100, 50);
        EXPECT_EQ(got.x, c.want.x);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
    }
}

TEST_F(command_buffer_fixture, set_scissor_records_the_clamped_rectangle_and_the_state_holds)
{
    begin_pass(100, 50);
    gfx_enable_scissor(true);
    // Drops what beginning the pass and enabling the scissor recorded, leaving the scissor record
    // as the only one.
    recording().m_commands.clear();
    gfx_set_scissor(-10, 5, 30, 1000);
    ASSERT_EQ(recording().m_commands.size(), 1u);
    const auto record = recording().m_commands[0].as<gfx_cmd_set_scissor_record>();
    EXPECT_EQ(recording().m_commands[0].bytes.size(), 20u);
    EXPECT_EQ(record.rect.x, 0);
    EXPECT_EQ(record.rect.y, 5);
    EXPECT_EQ(record.rect.width, 20u);
    EXPECT_EQ(record.rect.height, 45u);

    // A rectangle whose sum leaves the 32-bit range is clamped, not wrapped, and passes the check.
    gfx_set_scissor(INT32_MAX - 5, 0, 100, 10);
    // An empty rectangle on the right edge still counts as inside, since 100 + 0 does not exceed
    // the width of 100.
    EXPECT_EQ(recording().scissors()[0].x, 100);
    EXPECT_EQ(recording().scissors()[0].width, 0u);
}

TEST_F(command_buffer_fixture, begin_render_pass_fills_the_area_from_the_framebuffer_and_enters_the_pass)
{
    // The first pass gives no size and is resumable; the second, further down, gives its own size
    // and a default kind. Between them they show both sources of the render area.
    begin_pass(800, 600, gfx_pass_resumable);
    ASSERT_EQ(recording().m_commands.size(), 1u);
    const gfx_recorded_command& command = recording().m_commands[0];
    EXPECT_EQ(command.number, gfx_cmd_begin_render_pass);
    EXPECT_EQ(command.bytes.size(), 416u);
    const auto record = command.as<gfx_cmd_begin_render_pass_record>();
    EXPECT_EQ(record.desc.render_width, 800u);
    EXPECT_EQ(record.desc.render_height, 600u);
    EXPECT_STREQ(record.label, "scene pass");
    EXPECT_TRUE(recording().pass_resumable());
    EXPECT_TRUE(gfx_in_render_pass());
    // Byte 0 of the pipeline info carries the format of the first colour attachment, which is 10
    // for the rgba8 set in begin_pass().
    EXPECT_EQ(gfx_get_current_pipeline_info().bytes[0], 10);
    const gfx_viewport_list viewports = gfx_get_current_viewports();
    // Entering the pass also resets the viewports to one that covers the render area with a depth
    // range up to 1, without a viewport call from the test.
    ASSERT_EQ(viewports.size(), 1u);
    EXPECT_EQ(viewports[0].width, 800u);
    EXPECT_EQ(viewports[0].max_depth, 1.0f);
    EXPECT_EQ(recording().render_area().height, 600u);
    ASSERT_EQ(recording().m_label_log.size(), 1u);
    EXPECT_EQ(recording().m_label_log[0], "push scene pass");

    // A label longer than the record's field is cut to 31 characters.
    gfx_end_render_pass();
    gfx_render_pass_begin_desc desc;
    // A size given by the caller wins over the framebuffer's 800 by 600.
    desc.render_width = 64;
    desc.render_height = 32;
    gfx_begin_render_pass(m_pass.get(), m_framebuffer.get(), desc, "a label well over thirty-one characters long");
    const auto second = recording().m_commands.back().as<gfx_cmd_begin_render_pass_record>();
    // Building a string from the field also relies on a terminating zero after the 31 characters;
    // without it the read would run on past the label.
    EXPECT_EQ(std::string(second.label), std::string("a label well over thirty-one characters long").substr(0, 31));
    EXPECT_EQ(second.desc.render_width, 64u);
    // The resumable flag belongs to one pass and must not carry over from the one before.
    EXPECT_FALSE(recording().pass_resumable());
}

// A pass can be closed by a command before its end call comes. The end call must then not record a
// second end, yet it still has to balance the label pushed at the beginning.
TEST_F(command_buffer_fixture, end_render_pass_after_an_early_close_only_pops_the_label)
{
    begin_pass(100, 100);
    // Encoded straight into the buffer, so the state has to follow from decoding the command and
    // not from an immediate call.
    const gfx_cmd_plain_record close { gfx_cmd_close_pass };
    m_buffer->encode_command(&close, sizeof close);
    EXPECT_TRUE(recording().pass_already_closed());
    // Taken after the close, so an end record added by the next call would raise it.
    const size_t recorded = recording().m_commands.size();

    gfx_end_render_pass();
    EXPECT_EQ(recording().m_commands.size(), recorded);
    // The flag is used up by the end call. If it stayed set, the next pass would lose its end
    // record, which the second half of this test would notice.
    EXPECT_FALSE(recording().pass_already_closed());
    EXPECT_EQ(recording().m_label_log.back(), "pop scene pass");

    // A normal end records command 16 with its zero byte.
    begin_pass(100, 100);
    gfx_end_render_pass();
    EXPECT_EQ(recording().m_commands.back().number, gfx_cmd_end_render_pass);
    EXPECT_EQ(recording().m_commands.back().bytes.size(), 2u);
    EXPECT_EQ(recording().m_commands.back().bytes[1], 0);
    EXPECT_FALSE(gfx_in_render_pass());
}

// Quads and fans are turned into indexed triangles, while a plain triangle list keeps its vertex
// count. A count too small for one primitive must record no draw at all.
TEST_F(command_buffer_fixture, quads_and_fans_draw_through_the_shared_index_buffers)
{
    struct draw_case {
        const char* name;
        uint32_t primitive;
        uint32_t vertices;
        bool drawn;
        uint32_t indices;
    };
    // A quad takes 6 indices, so 8 vertices make 2 quads and 12 indices. A fan of n vertices has n
    // - 2 triangles, so 5 vertices make 3 triangles and 9 indices.
    const draw_case cases[] = {
        { "three-vertex quad", gfx_primitive_quads, 3, false, 0 },
        { "two quads", gfx_primitive_quads, 8, true, 12 },
        { "fan of five", gfx_primitive_triangle_fan, 5, true, 9 },
        { "fan of two", gfx_primitive_triangle_fan, 2, false, 0 },
        { "plain triangles", gfx_primitive_triangles, 6, true, 6 },
    };
    for (const draw_case& c : cases) {
        SCOPED_TRACE(c.name);
        recording().m_draws.clear();
        gfx_draw(c.primitive, 4, c.vertices, 1);
        ASSERT_EQ(recording().m_draws.size(), c.drawn ? 1u : 0u);
        if (!c.drawn)
            continue;
        const gfx_recorded_draw& draw = recording().m_draws[0];
        EXPECT_EQ(draw.count, c.indices);
        if (c.primitive == gfx_primitive_quads || c.primitive == gfx_primitive_triangle_fan) {
            EXPECT_EQ(draw.number, gfx_cmd_draw_indexed);
            // The shared indices start from zero for every draw, so the first vertex, 4, has to
            // travel as the vertex offset.
            EXPECT_EQ(draw.vertex_offset, 4u);
            // At least, not exactly: the buffer is shared and may already have grown for a larger
            // draw.
            EXPECT_GE(draw.index_buffer_indices, c.indices);
        }
    }
}

TEST_F(command_buffer_fixture, instance_counts_grow_with_the_views)
{
    // Replaces the view count until the end of the scope. With 2 views, the 5 instances asked for
    // become 5 * 2 = 10.
    UTL_scoped_services<gfx_draw_state_services> views({ .view_count = [] { return 2u; } });
    gfx_draw(gfx_primitive_triangles, 0, 3, 5);
    ASSERT_EQ(recording().m_draws.size(), 1u);
    EXPECT_EQ(recording().m_draws[0].instance_count, 10u);
}

// Queries must give an answer with nothing current, unlike draws, which are fatal then. The
// viewport list still has one entry, but it is all zero, with a maximum depth of 0 instead of the
// 1 a pass sets.
TEST_F(command_buffer_fixture, queries_without_a_current_buffer_answer_their_defaults)
{
    m_device.pop_command_buffer();
    EXPECT_EQ(gfx_get_current_command_buffer(), nullptr);
    EXPECT_EQ(gfx_get_current_viewport_count(), 1u);
    const gfx_viewport_list viewports = gfx_get_current_viewports();
    ASSERT_EQ(viewports.size(), 1u);
    EXPECT_EQ(viewports[0].width, 0u);
    EXPECT_EQ(viewports[0].max_depth, 0.0f);
    EXPECT_EQ(gfx_get_current_shader(), nullptr);
    EXPECT_FALSE(gfx_in_render_pass());
    gfx_push_debug_label("nothing to label"); // no buffer: nothing happens
    gfx_pop_debug_label();
}

// Walks one buffer through recording, ended, executing and done, then through a second round. Each
// begin() takes the next generation from a count the two buffers share.
TEST_F(command_buffer_fixture, run_states_and_generations_follow_the_queue)
{
    EXPECT_EQ(m_buffer->get_state(), gfx_run_recording);
    EXPECT_EQ(m_buffer->generation(), 1u);
    // end() returns the state the buffer was in before the call, so the result is still recording
    // while get_state() already says ended.
    EXPECT_EQ(m_buffer->end(), gfx_run_recording);
    EXPECT_EQ(m_buffer->get_state(), gfx_run_ended);

    m_buffer->submit();
    // Submission and completion are separate waits: the first is over once submit() returns here,
    // the second only when the GPU work finishes.
    EXPECT_TRUE(m_buffer->submission().is_done());
    EXPECT_EQ(m_buffer->get_state(), gfx_run_executing);
    EXPECT_TRUE(m_device.get_root_queue()->has_pending_work());

    gfx_object_handle<gfx_command_buffer> next = m_device.create_command_buffer(gfx_work_graphics, "next");
    next->begin();
    EXPECT_EQ(next->generation(), 2u);

    // Stands in for the GPU. Finishing marks the buffer done, but the queue's committed generation
    // is checked only after retire_completed() has collected it.
    recording().finish_on_gpu();
    EXPECT_TRUE(m_buffer->is_done());
    m_device.retire_completed();
    // Stays at 1 although generation 2 has been handed out, because the second buffer is still
    // recording.
    EXPECT_EQ(m_device.get_root_queue()->committed_generation(), 1u);

    // Recorded again, the buffer waits anew: completing it a second time is not a double completion.
    m_buffer->begin();
    EXPECT_FALSE(m_buffer->is_done());
    EXPECT_FALSE(m_buffer->submission().is_done());
    // 3 and not 2, since the other buffer's begin() took 2 in between.
    EXPECT_EQ(m_buffer->generation(), 3u);
    m_buffer->end();
    m_buffer->submit();
    recording().finish_on_gpu();
    EXPECT_TRUE(m_buffer->is_done());
}

TEST_F(command_buffer_fixture, begin_resets_the_recording_state)
{
    begin_pass(64, 64);
    gfx_enable_blending(false);
    gfx_enable_culling(false, __FILE__, __LINE__);
    // The pass is left open on purpose, so that begin() has a pass to forget as well as the
    // changed flags.
    m_buffer->end();
    // Compared as a difference, because the begin() in SetUp and the calls above may have raised
    // the count already.
    const int invalidations = recording().m_invalidations;
    m_buffer->begin();
    EXPECT_FALSE(m_buffer->in_render_pass());
    EXPECT_EQ(m_buffer->render_pass(), nullptr);
    EXPECT_TRUE(m_buffer->blending_enabled());
    EXPECT_TRUE(m_buffer->culling_enabled());
    EXPECT_FALSE(m_buffer->scissor_enabled());
    EXPECT_EQ(m_buffer->pipeline_desc().state, gfx_default_pipeline_state);
    EXPECT_EQ(m_buffer->pipeline_set_index(), -1);
    EXPECT_EQ(recording().m_invalidations, invalidations + 1);
    EXPECT_EQ(m_buffer->generation(), 2u);
}

// The second pass changes each value checked at the end, so a restore that skipped one of them
// would leave the 20 by 20 area, the disabled scissor or the enabled blending visible.
TEST_F(command_buffer_fixture, captured_state_restores_what_was_recorded)
{
    begin_pass(300, 200);
    gfx_enable_scissor(true);
    gfx_set_scissor(10, 10, 50, 50);
    gfx_enable_blending(false);
    // The caller owns the snapshot, and restoring reads it by reference without taking it over.
    std::unique_ptr<gfx_command_buffer_state> saved = m_buffer->capture_state();

    gfx_end_render_pass();
    begin_pass(20, 20);
    gfx_enable_scissor(false);
    gfx_enable_blending(true);

    m_buffer->restore_state(*saved);
    EXPECT_EQ(m_buffer->render_area().width, 300u);
    EXPECT_TRUE(m_buffer->scissor_enabled());
    EXPECT_FALSE(m_buffer->blending_enabled());
    ASSERT_EQ(m_buffer->scissors().size(), 1u);
    EXPECT_EQ(m_buffer->scissors()[0].width, 50u);
    // This viewport was never set by hand; it came from beginning the first pass and must return
    // with the rest.
    EXPECT_EQ(m_buffer->viewports()[0].width, 300u);
}

// Rendering without a pass object still needs a pipeline key, so it is packed from the formats and
// sample counts in the description.
TEST_F(command_buffer_fixture, dynamic_rendering_keys_its_pipeline_from_the_description)
{
    int dirty = 0;
    // The hook writes to the counter by reference. Being declared after it, the scoped replacement
    // is undone before the counter goes away.
    UTL_scoped_services<gfx_draw_state_services> draw_state({ .mark_draw_state_dirty = [&] { ++dirty; } });
    gfx_rendering_desc desc;
    desc.color_formats[0] = 10;
    desc.color_formats[1] = 19;
    desc.color_samples[0] = 4;
    desc.color_samples[1] = 4;
    desc.depth_format = 4;
    desc.depth_samples = 4;
    desc.y_up = true;
    m_buffer->begin_rendering(desc, "dynamic");
    EXPECT_TRUE(gfx_in_render_pass());
    // Read while rendering is open, because asking outside a pass is fatal.
    const gfx_rendering_pipeline_info info = gfx_get_current_pipeline_info();
    const uint8_t want[8] = { 10, 19, 0, 0, 0, 0, 0x44, 0x09 };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(info.bytes[i], want[i]) << "byte " << i;
    EXPECT_EQ(dirty, 1);
    // The description gives no size and there is no framebuffer to take one from, so the viewport
    // stays empty.
    EXPECT_EQ(m_buffer->viewports()[0].width, 0u);
    EXPECT_NE(m_buffer->rendering_desc(), nullptr);
    m_buffer->end_rendering();
    EXPECT_FALSE(gfx_in_render_pass());
    EXPECT_EQ(m_buffer->rendering_desc(), nullptr);
    EXPECT_EQ(recording().m_label_log.back(), "pop dynamic");
}

TEST_F(command_buffer_fixture, passes_are_counted_and_marked_only_on_the_root_queue_with_timers)
{
    // The counter is shared by the whole program and other tests raise it too, so the checks
    // compare with the value found at the start.
    tunable_var& render_passes = gfx_get_tunables().num_render_passes;
    const float before = render_passes.get_float();
    begin_pass(16, 16); // the device has no coarse timers: counted, not marked
    EXPECT_EQ(render_passes.get_float(), before + 1.0f);
    const auto record = recording().m_commands.back().as<gfx_cmd_begin_render_pass_record>();
    EXPECT_EQ(record.desc.timing_marks.count, 0u);
    EXPECT_EQ(m_buffer->pass_name(), "scene pass");

    gfx_rendering_desc desc;
    m_buffer->begin_rendering(desc, "dynamic");
    m_buffer->mark_rendering("dynamic", desc);
    // Beginning and marking the same rendering together add one, not two.
    EXPECT_EQ(render_passes.get_float(), before + 2.0f);
    m_buffer->end_rendering();
}

TEST_F(command_buffer_fixture, a_global_uniform_set_to_its_value_changes_nothing)
{
    gfx_init_global_uniforms();
    int changed = 0;
    UTL_scoped_services<gfx_draw_state_services> draw_state({ .mark_global_uniforms_changed = [&] { ++changed; } });
    // Changing a value has three effects: the block turns dirty, the draw state hook runs and the
    // device is notified. The second index, 3, picks the row and the third component holds 3.0.
    gfx_set_global_uniform(4, 3, 1.0f, 2.0f, 3.0f, 4.0f);
    EXPECT_TRUE(gfx_get_global_uniform_block().dirty);
    EXPECT_EQ(gfx_get_global_uniform_block().values[3][2], 3.0f);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(m_device.m_global_uniform_notifications.load(), 1);

    // Without this the flag from the first call would still be set and would hide whether the
    // second one touched it.
    gfx_clear_global_uniforms_dirty();
    gfx_set_global_uniform(4, 3, 1.0f, 2.0f, 3.0f, 4.0f);
    EXPECT_FALSE(gfx_get_global_uniform_block().dirty);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(m_device.m_global_uniform_notifications.load(), 1);
}

// Numbers without a command must be skipped by the decoder, not treated as an error. Six go in,
// six land in the ignored list and none among the commands.
TEST_F(command_buffer_fixture, unassigned_command_numbers_are_ignored)
{
    for (int number : { 33, 34, 41, 42, 47, 255 }) {
        const gfx_cmd_plain_record record { uint8_t(number) };
        m_buffer->encode_command(&record, sizeof record);
        EXPECT_FALSE(gfx_command_is_assigned(number));
    }
    EXPECT_EQ(recording().m_ignored.size(), 6u);
    EXPECT_TRUE(recording().m_commands.empty());
}

// The state check reports the offending rectangle and the pass in the log before it stops the program. The log
// folder is made by the parent and handed to the death test's child through the environment, which the child
// inherits; the parent reads the log the child left.
TEST_F(command_buffer_fixture, a_viewport_outside_the_area_fails_after_the_diagnostic_lines)
{
    // This style starts the test program again for the child, which runs this test from the top
    // until the death statement. The fixture and the folder code therefore run in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* variable = "CORVIDA_GFX_CHECK_LOG_FOLDER";
    const char* inherited = std::getenv(variable);
    std::filesystem::path folder;
    // Set means this is the child, which must use the parent's folder. Building the name again
    // would give another folder, since it contains the process id and the child has its own.
    if (inherited) {
        folder = inherited;
    } else {
        folder = std::filesystem::temp_directory_path() / ("gfx_check_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        ::setenv(variable, folder.c_str(), 1);
    }
    begin_pass(100, 50);
    // Only the width breaks the limit: 60 + 50 = 110 against 100, while 0 + 50 just fits the
    // height.
    gfx_viewport_list outside(1, gfx_viewport { 60, 0, 50, 50, 0.0f, 1.0f });
    // The block runs in the child, so the log is opened there and the parent's viewports stay as
    // the pass set them.
    EXPECT_DEATH(
        {
            debug_log_init(folder.string());
            m_buffer->set_viewports_state(outside);
            m_buffer->check_state();
        },
        "Viewport outside of render area!");
    ::unsetenv(variable);
    // Only the parent gets this far, after the child has ended and its log is complete.
    std::ifstream in(folder / "Corvida Installer Log.txt");
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::error_code ignored;
    // The text is already in memory, so the folder goes before the checks. The error code overload
    // reports a failed removal instead of throwing.
    std::filesystem::remove_all(folder, ignored);
    EXPECT_NE(log.find("Viewport: x=60 y=0 width=50 height=50"), std::string::npos) << log;
    EXPECT_NE(log.find("Rendering area: 100 x 50"), std::string::npos);
    EXPECT_NE(log.find("FBO=scene target"), std::string::npos);
    EXPECT_NE(log.find("RP=scene"), std::string::npos);
    EXPECT_NE(log.find("Rendering=scene pass"), std::string::npos);
}

TEST_F(command_buffer_fixture, rectangles_whose_sum_wraps_in_32_bits_are_still_outside)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    begin_pass(100, 50);
    // 10 + 0xFFFFFFF8 is 2 in 32-bit unsigned arithmetic, which would pass a check done in 32 bits.
    gfx_viewport_list wrapping(1, gfx_viewport { 10, 0, 0xFFFFFFF8u, 10, 0.0f, 1.0f });
    EXPECT_DEATH(
        {
            m_buffer->set_viewports_state(wrapping);
            m_buffer->check_state();
        },
        "Viewport outside of render area!");
    // The bad viewport was set in the child alone. Here the viewports are still valid, so the next
    // failure must come from the scissor.
    gfx_enable_scissor(true);
    // The same wrap in the other direction: 20 + 0xFFFFFFF0 is 4 in 32 bits, which would seem to
    // fit the height of 50.
    gfx_scissor_list scissors(1, gfx_rect2d { 0, 20, 10, 0xFFFFFFF0u });
    EXPECT_DEATH(
        {
            m_buffer->set_scissors_state(scissors);
            m_buffer->check_state();
        },
        "Scissor outside of render area!");
}

TEST_F(command_buffer_fixture, pipeline_info_outside_a_pass_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A buffer is current here but no pass is open, so the message must name the missing pass.
    EXPECT_DEATH((void)gfx_get_current_pipeline_info(), "Must be in render pass to retrieve render pipeline info");
}

TEST_F(command_buffer_fixture, a_null_shader_is_fatal_in_the_back_end)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(gfx_bind_shader(nullptr, "missing"), "null shader was bound");
}

// Does without the fixture, whose SetUp would push a buffer and take away the condition under
// test.
TEST(gfx_command_buffer_calls, without_a_current_command_buffer_are_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gfx_recording_command_device device;
    device.start();
    EXPECT_DEATH(gfx_draw(gfx_primitive_triangles, 0, 3, 1), "No command buffer is current on this thread");
}

TEST(gfx_command_buffer_stack, each_thread_has_its_own_stack_and_holds_one_reference_per_entry)
{
    gfx_recording_command_device device;
    device.start();
    gfx_object_handle<gfx_command_buffer> outer = device.create_command_buffer(gfx_work_graphics, "outer");
    gfx_object_handle<gfx_command_buffer> inner = device.create_command_buffer(gfx_work_graphics, "inner");

    device.push_command_buffer(outer.get());
    device.push_command_buffer(inner.get());
    // One reference is the creator's handle and the other the stack entry's.
    EXPECT_EQ(outer->reference_count(), 2u);
    EXPECT_EQ(device.get_current_command_buffer(), inner.get());
    EXPECT_EQ(gfx_get_current_command_buffer(), inner.get());

    gfx_object_handle<gfx_command_buffer> worker_buffer = device.create_command_buffer(gfx_work_graphics, "worker");
    // A value that is neither null nor a real buffer, so the null checked later proves that the
    // worker wrote it.
    gfx_command_buffer* seen_before = reinterpret_cast<gfx_command_buffer*>(1);
    gfx_command_buffer* seen_after_push = nullptr;
    std::thread worker([&] {
        device.attach_thread();
        seen_before = gfx_get_current_command_buffer();
        device.push_command_buffer(worker_buffer.get());
        seen_after_push = gfx_get_current_command_buffer();
        // Left on the stack: the thread's end releases it.
        device.detach_thread();
    });
    // The join comes before the captured variables are read; without it the reads below would race
    // with the worker.
    worker.join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after_push, worker_buffer.get());
    // Back to the handle's own reference, so the entry left on the stack was released with the
    // thread.
    EXPECT_EQ(worker_buffer->reference_count(), 1u);
    // The worker's push and exit leave this thread's stack as it was.
    EXPECT_EQ(device.get_current_command_buffer(), inner.get());

    device.pop_command_buffer();
    EXPECT_EQ(inner->reference_count(), 1u);
    EXPECT_EQ(device.get_current_command_buffer(), outer.get());

    // The stack may hold the last reference: popping it destroys the buffer.
    gfx_command_buffer* raw = outer.detach();
    // detach() gave up the handle without releasing, so the creator's reference keeps the buffer
    // alive through this pop.
    device.pop_command_buffer();
    device.push_command_buffer(raw); // the stack's reference now; the creator's goes below
    raw->release();
    EXPECT_EQ(raw->reference_count(), 1u);
    // Drops the last reference, so raw dangles from here on and must not be used again.
    device.pop_command_buffer();
    EXPECT_EQ(device.get_current_command_buffer(), nullptr);
}

// Drawing threads that draw quads and fans at once make the shared index buffers grow on whichever thread needs
// more, while the other reads them: every draw finds a buffer big enough, and the sanitizer sees no race.
TEST(gfx_command_buffer_threads, quads_and_fans_on_several_threads_share_the_index_buffers)
{
    gfx_recording_command_device device;
    device.start();
    constexpr int threads_count = 4;
    constexpr uint32_t draws_per_thread = 60;
    // Failures are counted in atomics and checked on the main thread after the joins.
    std::atomic<int> too_small { 0 };
    std::atomic<int> drawn { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        // The thread index is captured by value, because the loop changes it while the threads
        // run.
        threads.emplace_back([&, t] {
            device.attach_thread();
            // Each thread records into its own buffer, so its list of draws needs no lock and the
            // index buffers are what the threads share.
            gfx_object_handle<gfx_command_buffer> buffer = device.create_command_buffer(gfx_work_graphics, "worker");
            buffer->begin();
            device.push_command_buffer(buffer.get());
            auto& recording = *static_cast<gfx_recording_command_buffer*>(buffer.get());
            for (uint32_t i = 1; i <= draws_per_thread; ++i) {
                // The count rises with each draw, so the threads keep asking for larger index
                // buffers. Thread 0 starts with 6 vertices, one quad and 6 indices; thread 3 ends
                // with 4 * 60 * 4 + 2 = 962, a fan of 960 triangles and 2880 indices.
                const uint32_t vertices = 4 * i * uint32_t(t + 1) + 2;
                gfx_draw(t % 2 ? gfx_primitive_triangle_fan : gfx_primitive_quads, 0, vertices, 1);
                // The smallest count, 6, already makes a primitive, so every call records a draw
                // and the list is not empty here.
                const gfx_recorded_draw& draw = recording.m_draws.back();
                if (draw.index_buffer_indices < draw.count)
                    too_small.fetch_add(1);
                drawn.fetch_add(1);
            }
            // Popped before the thread detaches, leaving the handle to release the last reference
            // when the lambda returns.
            device.pop_command_buffer();
            buffer->end();
            device.detach_thread();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(drawn.load(), threads_count * int(draws_per_thread));
    EXPECT_EQ(too_small.load(), 0);
}

// The device is not even started: an empty stack is enough to make the pop fatal.
TEST(gfx_command_buffer_stack, popping_an_empty_stack_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gfx_recording_command_device device;
    EXPECT_DEATH(device.pop_command_buffer(), "No current command buffer to pop");
}

}
