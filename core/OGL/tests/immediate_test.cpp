// Vertex batches and immediate mode: how reservations become runs (sharing, merging, giving back, layout changes),
// what the runs draw on a command buffer, the indices of every GL primitive, and immediate-mode primitives split
// over several batches drawing exactly what one batch would.
//
// The device is the recording back end with streaming blocks in host memory whose buffer word is their address, so
// that a test reads back the vertices and indices a draw would fetch, and with the buffer alignment the case asks
// for: the merge rules depend on where the allocator places consecutive reservations.

#include "core/OGL/OGL_immediate.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/gfx/tests/gfx_recording_commands.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace {

// Streaming blocks of host memory; a block's buffer word is the address of its bytes.
class immediate_host_allocator final : public gfx_buffer_allocator {
public:
    immediate_host_allocator(gfx_logical_device* device, gfx_buffer_usage usage)
        : gfx_buffer_allocator(device, usage)
    {
    }

protected:
    // Fills the fresh block with 0xcd instead of zeros, so a draw that reads a vertex nobody wrote
    // yields an odd x instead of a plausible 0. The vector gets its full size before its address
    // is taken: host_mapping and native_buffer both point at those bytes and would dangle if the
    // vector were resized later.
    buffer_allocation* create_block(uint64_t size) override
    {
        auto* block = new host_block(device(), name(), gfx_memory_region_host, size);
        block->bytes.assign(size, 0xcd);
        block->host_mapping = block->bytes.data();
        block->native_buffer = uint64_t(uintptr_t(block->bytes.data()));
        return block;
    }
    void destroy_block(buffer_allocation* block) override { block->release(); }
    // The host pointer and the ref name the same byte: native_buffer plus offset equals host. That
    // lets the test write through one and read back through the other.
    gfx_buffer_allocator_range make_allocation(buffer_allocation* block, uint64_t offset, uint64_t size) override
    {
        gfx_buffer_allocator_range range;
        range.host = block->host_mapping + offset;
        range.ref = { block->native_buffer, size, offset, 0 };
        return range;
    }
    // Nothing to write back, since the tests read the very bytes the batch wrote.
    void flush(const gfx_memory_ref&, uint64_t) override { }
    // Recognises the current block alone. A ref into an earlier block gives null even while that
    // block is still alive.
    buffer_allocation* find_block(const gfx_memory_ref& ref) override
    {
        buffer_allocation* current = current_block();
        return current && current->native_buffer == ref.buffer ? current : nullptr;
    }
    // True when the reservation's last byte is the last one handed out, so nothing lies behind it.
    // For example, a ref at offset 128 of size 128 is at the end while fill is 256, and no longer
    // once another reservation has moved fill on.
    bool is_at_block_end(buffer_allocation* block, const gfx_memory_ref& ref) override
    {
        return ref.offset + ref.size == block->fill;
    }

private:
    // Owns the memory the base's mapping and buffer word point to, so the bytes live exactly as
    // long as the block object.
    struct host_block final : buffer_allocation {
        using buffer_allocation::buffer_allocation;
        std::vector<uint8_t> bytes;
    };
};

// The recording device with host streaming blocks, a chosen buffer alignment and recording command buffers.
class immediate_device final : public gfx_recording_device {
public:
    explicit immediate_device(uint32_t alignment)
        : m_alignment(alignment)
    {
    }
    // Members are destroyed after this body runs, so m_buffer still holds the pushed buffer while
    // the stack is emptied. The allocators go next, while the device they were constructed with is
    // still whole.
    ~immediate_device() override
    {
        while (gfx_command_buffer_stack::depth(this) > 0)
            gfx_command_buffer_stack::pop(this);
        m_allocators.clear();
    }

    // Brings the device to life, which makes it current on the calling thread, and pushes a recording buffer.
    void start()
    {
        come_to_life_once();
        attach_thread();
        // The buffer is begun before it is pushed, so the current command buffer is already
        // recording when a batch first asks for it.
        m_buffer = create_command_buffer(gfx_work_graphics, "immediate test");
        m_buffer->begin();
        push_command_buffer(m_buffer.get());
    }
    // The cast holds because create_command_buffer below makes nothing but recording buffers. Call
    // start() first: until then m_buffer is empty.
    gfx_recording_command_buffer& recording() { return *static_cast<gfx_recording_command_buffer*>(m_buffer.get()); }
    // Reaches the allocators that have been asked for so far; one created later starts out without
    // having seen this frame change.
    void advance_frame()
    {
        for (auto& allocator : m_allocators)
            allocator->advance_frame();
    }

    uint32_t get_buffer_alignment() const override { return m_alignment; }
    // Finds the allocator whose usage word matches exactly, or creates it on first request. The
    // vector may move its handles as it grows, but the allocators are separate heap objects, so
    // pointers returned earlier stay valid.
    gfx_buffer_allocator* get_buffer_allocator(uint32_t usage) override
    {
        for (auto& allocator : m_allocators)
            if (allocator->usage() == usage)
                return allocator.get();
        m_allocators.emplace_back(new immediate_host_allocator(this, usage));
        return m_allocators.back().get();
    }
    // Streaming and ordinary requests with the same usage share one allocator, so their
    // reservations come out of the same blocks.
    gfx_buffer_allocator* get_streaming_buffer_allocator(uint32_t usage) override
    {
        return get_buffer_allocator(usage);
    }
    // The kind of work asked for is ignored: every buffer is a recording one on the root queue.
    gfx_object_handle<gfx_command_buffer> create_command_buffer(uint32_t, std::string_view name) override
    {
        return gfx_object_handle<gfx_command_buffer>(new gfx_recording_command_buffer(get_root_queue(), this, name));
    }
    void push_command_buffer(gfx_command_buffer* buffer) override { gfx_command_buffer_stack::push(this, buffer); }
    void pop_command_buffer() override { gfx_command_buffer_stack::pop(this); }
    gfx_command_buffer* get_current_command_buffer() override { return gfx_command_buffer_stack::top(this); }

private:
    uint32_t m_alignment = 256;
    std::vector<gfx_object_handle<immediate_host_allocator>> m_allocators;
    gfx_object_handle<gfx_command_buffer> m_buffer;
};

// Turns a binding back into a pointer, which works because the buffer word is an address. With a
// stride of 16, vertex 2 lies 32 bytes past the binding's offset. The vertex number is widened
// before the multiplication so that the product cannot wrap at 32 bits.
const float* immediate_vertex_at(const gfx_memory_ref& binding, uint32_t stride, uint32_t vertex)
{
    return reinterpret_cast<const float*>(uintptr_t(binding.buffer) + binding.offset + uint64_t(vertex) * stride);
}

// The vertices each element of every recorded draw reads, replaying the binds as a GPU would: one entry per point,
// line or triangle, each vertex given by the x coordinate written for it (the tests write vertex k at x = k).
struct immediate_element {
    // Takes part in the comparison, so a line and a point that happen to read the same vertices
    // still differ.
    uint32_t primitive = 0;
    std::vector<float> xs;

    // Compares floats exactly. That is sound here because the x values are small whole numbers,
    // which a float holds without rounding.
    friend bool operator==(const immediate_element&, const immediate_element&) = default;
};

// Walks the commands in order, carrying the latest layout and bindings as state; each draw is
// resolved to vertex numbers and then to the x stored in memory. The memory is read at the time of
// this call, not when the draw was recorded, so a later reservation that overwrote an earlier one
// would show up too.
std::vector<immediate_element> immediate_drawn_elements(const gfx_recording_command_buffer& buffer)
{
    std::vector<immediate_element> elements;
    gfx_vertex_layout layout;
    gfx_memory_ref vertices;
    gfx_memory_ref indices;
    for (const gfx_recorded_command& command : buffer.m_commands) {
        if (command.number == gfx_cmd_bind_vertex_input) {
            const auto record = command.as<gfx_cmd_bind_vertex_input_record>();
            layout = record.layout;
            vertices = record.vertices;
            // A bind of vertices alone drops the index binding, so an indexed draw that follows
            // without its own bind cannot quietly pass by using old indices.
            indices = gfx_memory_ref {};
            continue;
        }
        if (command.number == gfx_cmd_bind_vertex_and_index) {
            const auto record = command.as<gfx_cmd_bind_vertex_and_index_record>();
            layout = record.layout;
            vertices = record.vertices;
            indices = record.indices;
            continue;
        }
        std::vector<uint32_t> order;
        uint32_t primitive = 0;
        if (command.number == gfx_cmd_draw) {
            const auto record = command.as<gfx_cmd_draw_record>();
            primitive = record.primitive;
            for (uint32_t i = 0; i < record.vertex_count; ++i)
                order.push_back(record.first_vertex + i);
        } else if (command.number == gfx_cmd_draw_indexed) {
            const auto record = command.as<gfx_cmd_draw_indexed_record>();
            primitive = record.primitive;
            const auto* words = reinterpret_cast<const uint32_t*>(uintptr_t(indices.buffer) + indices.offset);
            // Each index counts from the binding and is shifted by the draw's vertex offset: an
            // index of 3 with an offset of 8 reads vertex 11.
            for (uint32_t i = 0; i < record.index_count; ++i)
                order.push_back(words[record.first_index + i] + record.vertex_offset);
        } else {
            continue;
        }
        // Handles lists, not strips or fans: whatever is neither points nor lines is cut into
        // threes. A test that records native strips or fans therefore has to check them another
        // way, for instance by counting commands.
        const uint32_t per_element = primitive == gfx_primitive_points ? 1 : primitive == gfx_primitive_lines ? 2 : 3;
        const uint32_t stride = OGL_vertex_format_stride(layout);
        // The bound drops an incomplete last element: five triangle vertices give one triangle and
        // the two left over are ignored.
        for (size_t e = 0; e + per_element <= order.size(); e += per_element) {
            immediate_element element { primitive, {} };
            for (uint32_t k = 0; k < per_element; ++k)
                element.xs.push_back(immediate_vertex_at(vertices, stride, order[e + k])[0]);
            elements.push_back(element);
        }
    }
    return elements;
}

// What one unsplit primitive of count vertices draws, from the index rules alone.
std::vector<immediate_element> immediate_expected_elements(uint32_t gl_primitive, uint32_t count)
{
    std::vector<immediate_element> elements;
    const uint32_t gfx_primitive = OGL_immediate_gfx_primitive(gl_primitive);
    // Points have no index list, so their elements are built straight from the vertex numbers.
    if (gfx_primitive == gfx_primitive_points) {
        for (uint32_t i = 0; i < count; ++i)
            elements.push_back({ gfx_primitive, { float(i) } });
        return elements;
    }
    // With base 0 an index equals the vertex number, which is also the x the tests give that
    // vertex. A fan of 4 gives 0 1 2 0 2 3, hence the triangles {0, 1, 2} and {0, 2, 3}. The count
    // is that of the whole primitive, even when immediate mode has to split it.
    const std::vector<uint32_t> indices = OGL_immediate_indices(gl_primitive, count, 0);
    const uint32_t per_element = gfx_primitive == gfx_primitive_lines ? 2 : 3;
    for (size_t e = 0; e + per_element <= indices.size(); e += per_element) {
        immediate_element element { gfx_primitive, {} };
        for (uint32_t k = 0; k < per_element; ++k)
            element.xs.push_back(float(indices[e + k]));
        elements.push_back(element);
    }
    return elements;
}

size_t immediate_count_commands(const gfx_recording_command_buffer& buffer, int number)
{
    size_t count = 0;
    for (const gfx_recorded_command& command : buffer.m_commands)
        count += command.number == number ? 1 : 0;
    return count;
}

// Two position and two texture coordinates: 16 bytes a vertex.
const OGL_vertex_format immediate_layout_2d = OGL_make_vertex_format(2, 0, 0, 2, 0);
// Eight floats, so 32 bytes a vertex: twice the stride of the 2D layout, which makes a vertex
// number computed with the wrong layout land on the wrong bytes.
const OGL_vertex_format immediate_layout_coloured = OGL_make_vertex_format(2, 0, 4, 2, 0);

// The stride is in bytes and the pointer steps in floats, hence the division by 4. Each vertex is
// cleared before x is set, so its other components are zero and not the block's filler. A count of
// 0 touches nothing, so the pointer may then be null.
void immediate_write_xs(float* vertices, uint32_t stride, int32_t count, float first_x)
{
    for (int32_t i = 0; i < count; ++i) {
        float* vertex = vertices + size_t(i) * (stride / 4);
        std::memset(vertex, 0, stride);
        vertex[0] = first_x + float(i);
    }
}

TEST(ogl_vertex_format, packs_counts_per_attribute_and_derives_the_stride)
{
    struct format_case {
        const char* name;
        uint32_t counts[5];
        uint32_t want_components;
        uint32_t want_stride;
    };
    // Each attribute takes four bits of the word, with position lowest: counts 3, 3, 4, 2 pack to
    // 3 + 0x30 + 0x400 + 0x2000 = 0x2433, and the 12 floats make 48 bytes. In the last case 17 is
    // 0x11 and is cut to 1; the excess bit must not spill into the next attribute.
    const format_case cases[] = {
        { "draw context default", { 2, 0, 0, 2, 0 }, 0x2002, 16 },
        { "immediate default", { 3, 3, 4, 2, 0 }, 0x2433, 48 },
        { "every attribute", { 4, 3, 4, 2, 2 }, 0x22434, 60 },
        { "counts cut to four bits", { 17, 0, 0, 0, 0 }, 0x1, 4 },
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        const OGL_vertex_format layout
            = OGL_make_vertex_format(c.counts[0], c.counts[1], c.counts[2], c.counts[3], c.counts[4]);
        EXPECT_EQ(layout.components, c.want_components);
        EXPECT_EQ(layout.formats, 0u);
        EXPECT_EQ(OGL_vertex_format_stride(layout), c.want_stride);
    }
}

// The pure index rules, including the counts with too few vertices for one element.
TEST(ogl_immediate_indices, follow_the_gl_primitive_with_a_clockwise_front_face)
{
    // The wanted lists count from 10 and not from 0, so an index that missed the base stands out.
    struct index_case {
        const char* name;
        uint32_t primitive;
        uint32_t count;
        std::vector<uint32_t> want; // base 10
    };
    // Every second strip triangle swaps its first two vertices, as in 12 11 13, to keep the
    // winding. A quad is cut along the diagonal from its first to its third vertex. A quad strip
    // supplies vertices in pairs, so the corners of its first quad run 10, 11, 13, 12. Vertices
    // that do not complete an element are dropped, such as the ninth of the quads case.
    const index_case cases[] = {
        { "points use no indices", OGL_gl_points, 3, {} },
        { "lines", OGL_gl_lines, 4, { 10, 11, 12, 13 } },
        { "lines leave a lone last vertex out", OGL_gl_lines, 3, { 10, 11 } },
        { "line loop closes on the first vertex", OGL_gl_line_loop, 3, { 10, 11, 11, 12, 12, 10 } },
        { "line loop of one vertex", OGL_gl_line_loop, 1, {} },
        { "line strip", OGL_gl_line_strip, 3, { 10, 11, 11, 12 } },
        { "line strip of one vertex", OGL_gl_line_strip, 1, {} },
        { "triangles", OGL_gl_triangles, 6, { 10, 11, 12, 13, 14, 15 } },
        { "five triangle vertices make one triangle", OGL_gl_triangles, 5, { 10, 11, 12 } },
        { "triangle strip alternates its winding", OGL_gl_triangle_strip, 5, { 10, 11, 12, 12, 11, 13, 12, 13, 14 } },
        { "triangle strip of two vertices", OGL_gl_triangle_strip, 2, {} },
        { "triangle fan", OGL_gl_triangle_fan, 5, { 10, 11, 12, 10, 12, 13, 10, 13, 14 } },
        { "quads", OGL_gl_quads, 9, { 10, 11, 12, 10, 12, 13, 14, 15, 16, 14, 16, 17 } },
        { "quads with three vertices", OGL_gl_quads, 3, {} },
        { "quad strip", OGL_gl_quad_strip, 6, { 10, 11, 13, 10, 13, 12, 12, 13, 15, 12, 15, 14 } },
        { "quad strip of five vertices", OGL_gl_quad_strip, 5, { 10, 11, 13, 10, 13, 12 } },
        { "quad strip of three vertices", OGL_gl_quad_strip, 3, {} },
        { "polygon draws nothing", OGL_gl_polygon, 5, {} },
        { "unknown primitive", 42, 5, {} },
    };
    for (const index_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OGL_immediate_indices(c.primitive, c.count, 10), c.want);
    }
}

TEST(ogl_immediate_indices, never_exceed_the_room_of_a_full_batch)
{
    // Stepping from points to polygon relies on the GL primitive numbers being consecutive.
    for (uint32_t primitive = OGL_gl_points; primitive <= OGL_gl_polygon; ++primitive) {
        SCOPED_TRACE(primitive);
        const uint32_t capacity = uint32_t(OGL_immediate_capacity(primitive));
        // Three indices a vertex is a close bound: n vertices of a strip or fan give 3(n - 2)
        // indices, a quad strip of even n gives 3n - 6 and a line loop 2n.
        EXPECT_LE(OGL_immediate_indices(primitive, capacity, 0).size(), 3u * capacity);
    }
    // A full batch then ends between two triangles, so no vertex has to be carried into the next
    // one.
    EXPECT_EQ(OGL_immediate_capacity(OGL_gl_triangles) % 3, 0);
}

// Gives each case a batch of its own on a fresh device. Tests call start() themselves because the
// alignment differs from case to case, and may call it repeatedly: each call begins with an empty
// recording and empty allocators.
class ogl_sub_vbo_fixture : public ::testing::Test {
protected:
    void start(uint32_t alignment)
    {
        // The old batch goes before the device its reservations came from, and the new batch is
        // made once the new device is current.
        m_batch.reset();
        m_device.reset();
        m_device = std::make_unique<immediate_device>(alignment);
        m_device->start();
        m_batch = std::make_unique<OGL_sub_vbo>();
    }
    // The device is null when a test never called start(), hence the check. The thread is detached
    // while the device still exists.
    void TearDown() override
    {
        m_batch.reset();
        if (m_device)
            m_device->detach_thread();
        m_device.reset();
    }

    std::unique_ptr<immediate_device> m_device;
    // Declared after the device, so that it is destroyed first even without an explicit reset.
    std::unique_ptr<OGL_sub_vbo> m_batch;
};

// Where the allocator puts the second reservation decides between one merged run and two runs on one binding.
TEST_F(ogl_sub_vbo_fixture, back_to_back_triangle_reservations_merge_or_share_one_binding)
{
    struct merge_case {
        const char* name;
        uint32_t alignment;
        size_t want_runs;
        int32_t want_second_first;
    };
    // Six vertices of 16 bytes end at byte 96. With 16-byte alignment the next reservation starts
    // right there and joins the run. With 256 it starts at byte 256, which is vertex 16 of the
    // same binding, so it becomes a second run with first = 16.
    const merge_case cases[] = {
        { "placed right behind: one run of 9", 16, 1, 0 },
        { "aligned further on: a second run on the same binding", 256, 2, 16 },
    };
    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.alignment);
        m_batch->set_vertex_format(immediate_layout_2d);
        immediate_write_xs(m_batch->begin(gfx_primitive_triangles, 6), 16, 6, 0.0f);
        m_batch->end(0);
        // The x values carry on from 6, so both placements must draw the same thing as one list of
        // nine vertices.
        immediate_write_xs(m_batch->begin(gfx_primitive_triangles, 3), 16, 3, 6.0f);
        m_batch->end(0);

        const std::vector<OGL_sub_vbo_run>& runs = m_batch->runs();
        ASSERT_EQ(runs.size(), c.want_runs);
        if (c.want_runs == 1) {
            EXPECT_EQ(runs[0].vertex_count, 9);
            EXPECT_EQ(runs[0].first, 0);
        } else {
            EXPECT_EQ(runs[1].vertices.buffer, runs[0].vertices.buffer);
            EXPECT_EQ(runs[1].vertices.offset, runs[0].vertices.offset);
            EXPECT_EQ(runs[1].first, c.want_second_first);
            EXPECT_EQ(runs[1].vertex_count, 3);
        }

        m_batch->flush();
        EXPECT_TRUE(m_batch->runs().empty());
        gfx_recording_command_buffer& recording = m_device->recording();
        // Two runs with the same layout and binding need one bind between them; the runs differ in
        // their draws alone.
        EXPECT_EQ(immediate_count_commands(recording, gfx_cmd_bind_vertex_input), 1u);
        EXPECT_EQ(immediate_count_commands(recording, gfx_cmd_draw), c.want_runs);
        const std::vector<immediate_element> drawn = immediate_drawn_elements(recording);
        const std::vector<immediate_element> want = immediate_expected_elements(OGL_gl_triangles, 9);
        EXPECT_EQ(drawn, want);
    }
}

TEST_F(ogl_sub_vbo_fixture, strips_and_fans_share_the_binding_but_never_merge)
{
    start(16);
    m_batch->set_vertex_format(immediate_layout_2d);
    // Two equal strips in a row show that the same primitive and adjacent memory are not enough to
    // merge: one joined strip would draw an extra segment from the end of the first to the start
    // of the second.
    for (uint32_t primitive : { gfx_primitive_line_strip, gfx_primitive_line_strip, gfx_primitive_triangle_fan }) {
        immediate_write_xs(m_batch->begin(primitive, 4), 16, 4, 0.0f);
        m_batch->end(0);
    }
    const std::vector<OGL_sub_vbo_run>& runs = m_batch->runs();
    ASSERT_EQ(runs.size(), 3u);
    // Four vertices of 16 bytes take 64 bytes, so the reservations start at bytes 0, 64 and 128 of
    // the shared binding, which are vertices 0, 4 and 8.
    EXPECT_EQ(runs[1].first, 4);
    EXPECT_EQ(runs[2].first, 8);
    for (const OGL_sub_vbo_run& run : runs) {
        EXPECT_EQ(run.vertices.offset, runs[0].vertices.offset);
        EXPECT_EQ(run.vertex_count, 4);
    }
    m_batch->flush();
    EXPECT_EQ(immediate_count_commands(m_device->recording(), gfx_cmd_bind_vertex_input), 1u);
    EXPECT_EQ(immediate_count_commands(m_device->recording(), gfx_cmd_draw), 3u);
}

// Once the base run has another layout, nothing shares or merges until the runs are taken.
TEST_F(ogl_sub_vbo_fixture, after_a_layout_change_every_reservation_is_a_run_of_its_own)
{
    start(16);
    m_batch->set_vertex_format(immediate_layout_2d);
    (void)m_batch->begin(gfx_primitive_triangles, 6);
    m_batch->end(0);
    const gfx_memory_ref first_binding = m_batch->runs()[0].vertices;
    m_batch->set_vertex_format(immediate_layout_coloured);
    EXPECT_EQ(m_batch->runs()[0].vertices.offset, first_binding.offset) << "recorded runs keep their bindings";
    // These three agree in layout and primitive, yet they do not join one another: the base is
    // still run 0, whose layout is the 2D one, and sharing is decided against the base.
    for (int i = 0; i < 3; ++i) {
        (void)m_batch->begin(gfx_primitive_triangles, 3);
        m_batch->end(0);
    }
    const std::vector<OGL_sub_vbo_run>& runs = m_batch->runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(m_batch->base(), 0);
    for (size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].layout, immediate_layout_coloured);
        // Each run has a binding that begins at its own vertices, so its first vertex is 0.
        EXPECT_EQ(runs[i].first, 0);
        EXPECT_EQ(runs[i].vertex_count, 3);
        if (i > 1) {
            EXPECT_NE(runs[i].vertices.offset, runs[i - 1].vertices.offset);
        }
    }

    // Taken runs leave an empty batch, and sharing starts again from the next reservation.
    const std::vector<OGL_sub_vbo_run> taken = m_batch->take_runs();
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_TRUE(m_batch->runs().empty());
    // A base of -1 means that no run is there to share with; the next reservation becomes the
    // base.
    EXPECT_EQ(m_batch->base(), -1);
    for (int i = 0; i < 2; ++i) {
        (void)m_batch->begin(gfx_primitive_triangles, 3);
        m_batch->end(0);
    }
    ASSERT_EQ(m_batch->runs().size(), 1u);
    EXPECT_EQ(m_batch->runs()[0].vertex_count, 6);

    // A replay draws the taken runs with one bind per change of layout or binding.
    OGL_sub_vbo::draw_runs(taken);
    // One bind for the 2D run and one for each of the three coloured runs, whose bindings all
    // differ. The two reservations made since then are still in the batch and are not part of this
    // replay.
    EXPECT_EQ(immediate_count_commands(m_device->recording(), gfx_cmd_bind_vertex_input), 4u);
    EXPECT_EQ(immediate_count_commands(m_device->recording(), gfx_cmd_draw), 4u);
    (void)m_batch->take_runs();
}

TEST_F(ogl_sub_vbo_fixture, end_takes_the_unused_tail_off_the_last_run)
{
    struct end_case {
        const char* name;
        // Selects end_exact, which takes 0 literally as nothing used, whereas end treats 0 as
        // keeping the whole reservation.
        bool exact;
        int32_t used;
        size_t want_runs;
        int32_t want_last_count;
    };
    // A first run of 16 vertices fills exactly one alignment unit, so the second reservation merges into it.
    const end_case cases[] = {
        { "0 keeps everything", false, 0, 1, 24 },
        { "the full count keeps everything", false, 8, 1, 24 },
        { "more than reserved keeps everything", false, 9, 1, 24 },
        { "a smaller count shortens the run", false, 5, 1, 21 },
        { "all given back leaves the earlier run alone", true, 0, 1, 16 },
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        start(256);
        m_batch->set_vertex_format(immediate_layout_2d);
        (void)m_batch->begin(gfx_primitive_triangles, 16);
        m_batch->end(0);
        (void)m_batch->begin(gfx_primitive_triangles, 8);
        if (c.exact)
            m_batch->end_exact(c.used, 0);
        else
            m_batch->end(c.used);
        ASSERT_EQ(m_batch->runs().size(), c.want_runs);
        EXPECT_EQ(m_batch->runs().back().vertex_count, c.want_last_count);
        // -1 says that no reservation is open any more.
        EXPECT_EQ(m_batch->reserved_vertices(), -1);
        (void)m_batch->take_runs();
    }
}

TEST_F(ogl_sub_vbo_fixture, a_run_given_back_whole_disappears_and_the_next_reservation_becomes_the_base)
{
    start(16);
    m_batch->set_vertex_format(immediate_layout_2d);
    (void)m_batch->begin(gfx_primitive_line_strip, 4);
    // end(0) would keep all four vertices, so giving everything back takes end_exact.
    m_batch->end_exact(0, 0);
    EXPECT_TRUE(m_batch->runs().empty());
    EXPECT_EQ(m_batch->base(), -1);

    immediate_write_xs(m_batch->begin(gfx_primitive_triangles, 6), 16, 6, 0.0f);
    m_batch->end(0);
    EXPECT_EQ(m_batch->base(), 0);
    (void)m_batch->begin(gfx_primitive_line_strip, 4);
    m_batch->end_exact(0, 0);
    // The strip's run is gone, while the triangles recorded before it are untouched.
    EXPECT_EQ(m_batch->runs().size(), 1u);
    immediate_write_xs(m_batch->begin(gfx_primitive_triangles, 3), 16, 3, 6.0f);
    m_batch->end(0);
    ASSERT_FALSE(m_batch->runs().empty());
    // Whether the last triangles merge or start a run is left open here. What must hold is that
    // the base still names an existing run after one was removed behind it.
    EXPECT_GE(m_batch->base(), 0);
    EXPECT_LT(size_t(m_batch->base()), m_batch->runs().size());
    m_batch->flush();
    EXPECT_EQ(immediate_drawn_elements(m_device->recording()), immediate_expected_elements(OGL_gl_triangles, 9));
}

// Indexed reservations: the base vertex returned must name the vertices the caller wrote, whether the reservation
// grew the last run in place, shared the base's binding or followed a partly used one.
TEST_F(ogl_sub_vbo_fixture, indexed_reservations_draw_the_triangles_written)
{
    // Each reservation has room for 2 quads (8 vertices, 12 indices) and writes the number of quads given; fewer
    // are given back exactly.
    struct indexed_case {
        const char* name;
        uint32_t alignment;
        std::vector<int32_t> quads;
        size_t want_runs;
    };
    // A full reservation is extended by the next one, even at 256, where a separate reservation
    // would have been moved to the next boundary. Once a reservation is partly used, the next one
    // needs a new run: for { 2, 1, 2 } the first two share a run and the third is the second run.
    // With { 2, 0, 2 } nothing of the middle one remains, so the third grows the first.
    const indexed_case cases[] = {
        { "grown in place", 16, { 2, 2 }, 1 },
        { "grown in place whatever the alignment", 256, { 2, 2 }, 1 },
        { "after a partly used reservation", 16, { 1, 2 }, 2 },
        { "after a partly used reservation, aligned", 256, { 1, 2 }, 2 },
        { "a grown reservation partly used, then another", 16, { 2, 1, 2 }, 2 },
        { "a grown reservation partly used, then another, aligned", 256, { 2, 1, 2 }, 2 },
        { "a grown reservation given back whole, then another", 16, { 2, 0, 2 }, 1 },
    };
    for (const indexed_case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.alignment);
        m_batch->set_vertex_format(immediate_layout_2d);
        std::vector<immediate_element> want;
        float next_x = 0.0f;
        for (const int32_t quads : c.quads) {
            float* vertices = nullptr;
            uint32_t* indices = nullptr;
            // The caller must add this base to its indices: the vertices may follow others in the
            // same binding, so counting from 0 could name an earlier reservation's vertices.
            const int32_t base = m_batch->begin_indexed(gfx_primitive_triangles, 8, 12, &vertices, &indices);
            immediate_write_xs(vertices, 16, quads * 4, next_x);
            for (int32_t q = 0; q < quads; ++q) {
                const uint32_t v = uint32_t(base + q * 4);
                const uint32_t quad[6] = { v, v + 1, v + 2, v, v + 2, v + 3 };
                std::memcpy(indices + q * 6, quad, sizeof quad);
                const float x = next_x + float(q * 4);
                want.push_back({ gfx_primitive_triangles, { x, x + 1, x + 2 } });
                want.push_back({ gfx_primitive_triangles, { x, x + 2, x + 3 } });
            }
            next_x += float(quads * 4);
            // The exact form is needed because the quad count may be 0, which end_indexed would
            // not be able to tell from keeping everything.
            m_batch->end_exact(quads * 4, quads * 6);
        }
        EXPECT_EQ(m_batch->runs().size(), c.want_runs);
        m_batch->flush();
        EXPECT_EQ(immediate_drawn_elements(m_device->recording()), want);
    }
}

// Whatever the mix of reservations, partial uses, layout changes and flushes, the draws read exactly the elements
// written, in the order written: sharing, merging and growing in place may change how they are drawn, never what.
TEST_F(ogl_sub_vbo_fixture, mixed_reservations_draw_every_written_element_in_order)
{
    const OGL_vertex_format layouts[2] = { immediate_layout_2d, OGL_make_vertex_format(2, 0, 4, 2, 0) };
    // Lists alone, since the replay in immediate_drawn_elements cannot take strips or fans apart.
    const uint32_t primitives[3] = { gfx_primitive_points, gfx_primitive_lines, gfx_primitive_triangles };
    for (const uint32_t alignment : { 4u, 16u, 64u, 256u }) {
        SCOPED_TRACE(alignment);
        start(alignment);
        // Seeding with the alignment makes each round repeatable. The generator's sequence is
        // fixed by the C++ standard, and taking a plain remainder avoids the library's
        // distributions, whose results may differ between implementations.
        std::mt19937 random(alignment);
        auto pick = [&random](uint32_t below) { return uint32_t(random() % below); };
        std::vector<immediate_element> want;
        float next_x = 0.0f;
        uint32_t layout_index = 0;
        m_batch->set_vertex_format(layouts[0]);
        for (int operation = 0; operation < 300; ++operation) {
            // Of the 20 values, 0 to 2 change the layout, flush, or take and replay the runs; 3 to
            // 10 make a plain reservation and 11 to 19 an indexed one.
            const uint32_t what = pick(20);
            if (what == 0) {
                layout_index ^= 1;
                m_batch->set_vertex_format(layouts[layout_index]);
                continue;
            }
            if (what == 1) {
                m_batch->flush();
                continue;
            }
            if (what == 2) {
                // Taking the runs and drawing them must add the same elements, at the same point
                // in the order, as a flush would.
                const std::vector<OGL_sub_vbo_run> runs = m_batch->take_runs();
                OGL_sub_vbo::draw_runs(runs);
                continue;
            }
            const uint32_t stride = OGL_vertex_format_stride(layouts[layout_index]);
            const uint32_t primitive = primitives[pick(3)];
            const uint32_t per_element = primitive == gfx_primitive_points ? 1
                : primitive == gfx_primitive_lines                         ? 2
                                                                           : 3;
            const int32_t reserved_elements = int32_t(1 + pick(6));
            // One time in four a random part is used, anything from nothing to the whole
            // reservation; the + 1 makes the full count possible.
            const int32_t used_elements
                = pick(4) == 0 ? int32_t(pick(uint32_t(reserved_elements) + 1)) : reserved_elements;
            const int32_t reserved_vertices = reserved_elements * int32_t(per_element);
            const int32_t used_vertices = used_elements * int32_t(per_element);
            if (what < 11) {
                float* vertices = m_batch->begin(primitive, reserved_vertices);
                // Just the used vertices are written, so a draw that also read the tail given back
                // would produce elements missing from the wanted list.
                immediate_write_xs(vertices, stride, used_vertices, next_x);
                for (int32_t e = 0; e < used_elements; ++e) {
                    immediate_element element { primitive, {} };
                    for (uint32_t k = 0; k < per_element; ++k)
                        element.xs.push_back(next_x + float(uint32_t(e) * per_element + k));
                    want.push_back(element);
                }
                m_batch->end_exact(used_vertices, 0);
            } else {
                // Indexed: the elements name the used vertices back to front.
                float* vertices = nullptr;
                uint32_t* indices = nullptr;
                const int32_t base
                    = m_batch->begin_indexed(primitive, reserved_vertices, reserved_vertices, &vertices, &indices);
                immediate_write_xs(vertices, stride, used_vertices, next_x);
                // The reversed order shows that the draw really goes through the indices: with 3
                // vertices used they are base + 2, base + 1, base, which a plain draw could not
                // reproduce.
                for (int32_t i = 0; i < used_vertices; ++i)
                    indices[i] = uint32_t(base + used_vertices - 1 - i);
                for (int32_t e = 0; e < used_elements; ++e) {
                    immediate_element element { primitive, {} };
                    // Mirrors the reversed indices: with 6 vertices used from next_x = 0, the
                    // first triangle reads 5, 4, 3 and the second 2, 1, 0.
                    for (uint32_t k = 0; k < per_element; ++k)
                        element.xs.push_back(next_x + float(used_vertices - 1) - float(uint32_t(e) * per_element + k));
                    want.push_back(element);
                }
                m_batch->end_exact(used_vertices, used_vertices);
            }
            // Advances by the vertices used, not reserved, so each written vertex has an x of its
            // own. At most 300 operations of 18 vertices stay far below the point where a float
            // skips whole numbers.
            next_x += float(used_vertices);
        }
        m_batch->flush();
        const std::vector<immediate_element> drawn = immediate_drawn_elements(m_device->recording());
        // Stops on a size mismatch, because the loop below indexes both lists.
        ASSERT_EQ(drawn.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(drawn[i], want[i]) << "element " << i;
    }
}

TEST_F(ogl_sub_vbo_fixture, a_new_frame_starts_a_new_run)
{
    start(16);
    m_batch->set_vertex_format(immediate_layout_2d);
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    (void)m_batch->begin_indexed(gfx_primitive_triangles, 3, 3, &vertices, &indices);
    m_batch->end_indexed(0, 0);
    (void)m_batch->take_runs();
    m_device->advance_frame();
    // Base 0 means the vertices start at the head of their binding, not behind the three reserved
    // in the previous frame.
    EXPECT_EQ(m_batch->begin_indexed(gfx_primitive_triangles, 3, 3, &vertices, &indices), 0);
    m_batch->end_indexed(0, 0);
    EXPECT_EQ(m_batch->runs().size(), 1u);
    (void)m_batch->take_runs();
}

TEST_F(ogl_sub_vbo_fixture, empty_reservations_record_nothing)
{
    start(16);
    m_batch->set_vertex_format(immediate_layout_2d);
    // A null pointer is the answer to an empty reservation, and the matching end must still be
    // accepted.
    EXPECT_EQ(m_batch->begin(gfx_primitive_triangles, 0), nullptr);
    m_batch->end(0);
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    // Having no indices makes the reservation empty even though four vertices were asked for: the
    // base is 0 and no memory is handed out.
    EXPECT_EQ(m_batch->begin_indexed(gfx_primitive_triangles, 4, 0, &vertices, &indices), 0);
    EXPECT_EQ(vertices, nullptr);
    m_batch->end_indexed(0, 0);
    EXPECT_TRUE(m_batch->runs().empty());
}

// Immediate mode on the process-wide batch, with the calling thread's 2D state.
class ogl_immediate_fixture : public ::testing::Test {
protected:
    // The device has to be current before the thread state is created and before the first
    // OGL_begin reserves memory.
    void SetUp() override
    {
        m_device = std::make_unique<immediate_device>(256);
        m_device->start();
        OGL_create_thread_state();
    }
    void TearDown() override
    {
        // Closes a primitive that a failed assertion may have left open. The batch is process-wide
        // and outlives this fixture, so an open reservation would otherwise reach the next test;
        // it must end while the thread state and the device still exist.
        OGL_end();
        OGL_destroy_thread_state();
        m_device->detach_thread();
        m_device.reset();
    }

    // Vertex k of the primitive at (k, 0.5).
    void draw(uint32_t primitive, uint32_t count)
    {
        OGL_begin(primitive);
        for (uint32_t k = 0; k < count; ++k)
            OGL_vertex2(float(k), 0.5f);
        OGL_end();
    }

    std::unique_ptr<immediate_device> m_device;
};

// However many batches a primitive needs, the elements drawn are those of the unsplit primitive.
TEST_F(ogl_immediate_fixture, primitives_split_over_batches_draw_what_one_batch_would)
{
    struct split_case {
        const char* name;
        uint32_t primitive;
        uint32_t count;
        size_t want_draws;
    };
    // A strip of 1500 fills one batch with 1024 vertices; the second starts with the last two of
    // those and adds the other 476. At 2100 each further batch holds 1022 new vertices: 1024, then
    // 1022, then 54, hence three draws. Triangles carry nothing over: 1023 and then 477.
    const split_case cases[] = {
        { "points", OGL_gl_points, 1500, 2 },
        { "lines", OGL_gl_lines, 1500, 2 },
        { "line strip", OGL_gl_line_strip, 1500, 2 },
        { "triangles", OGL_gl_triangles, 1500, 2 },
        { "triangle strip: the last two vertices start the next batch", OGL_gl_triangle_strip, 1500, 2 },
        { "triangle fan keeps its centre", OGL_gl_triangle_fan, 1500, 2 },
        { "quads", OGL_gl_quads, 1500, 2 },
        { "quad strip", OGL_gl_quad_strip, 1500, 2 },
        { "three batches of strip", OGL_gl_triangle_strip, 2100, 3 },
        { "a triangle strip that just fills a batch", OGL_gl_triangle_strip, 1024, 1 },
        { "small line loop", OGL_gl_line_loop, 5, 1 },
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one device, so the recording is emptied to count this primitive's
        // commands alone. Earlier binds vanish with it, and the replay depends on the new
        // primitive recording its own.
        m_device->recording().m_commands.clear();
        draw(c.primitive, c.count);
        const gfx_recording_command_buffer& recording = m_device->recording();
        // Points come out as plain draws and the other primitives as indexed ones, so both kinds
        // are added up.
        EXPECT_EQ(immediate_count_commands(recording, gfx_cmd_draw)
                + immediate_count_commands(recording, gfx_cmd_draw_indexed),
            c.want_draws);
        const std::vector<immediate_element> drawn = immediate_drawn_elements(recording);
        const std::vector<immediate_element> want = immediate_expected_elements(c.primitive, c.count);
        EXPECT_EQ(drawn.size(), want.size());
        // Going through EXPECT_TRUE keeps a failure from printing two lists of up to some thousand
        // elements; the size check before it gives the first hint.
        EXPECT_TRUE(drawn == want);
        // After OGL_end no primitive is open, and the capacity is back to 0.
        EXPECT_EQ(OGL_immediate_get_status().primitive, uint32_t(OGL_gl_no_primitive));
        EXPECT_EQ(OGL_immediate_get_status().capacity, 0);
    }
}

TEST_F(ogl_immediate_fixture, primitives_with_nothing_to_draw_record_no_draw)
{
    struct nothing_case {
        const char* name;
        uint32_t primitive;
        uint32_t count;
    };
    const nothing_case cases[] = {
        { "polygon", OGL_gl_polygon, 5 },
        { "no points", OGL_gl_points, 0 },
        { "two triangle vertices", OGL_gl_triangles, 2 },
        { "one line vertex", OGL_gl_lines, 1 },
        { "three quad vertices", OGL_gl_quads, 3 },
    };
    for (const nothing_case& c : cases) {
        SCOPED_TRACE(c.name);
        m_device->recording().m_commands.clear();
        draw(c.primitive, c.count);
        // Not even a bind may be recorded.
        EXPECT_TRUE(m_device->recording().m_commands.empty());
        // The reservation was given back whole; a run left behind would be drawn by whatever
        // flushes the batch next.
        EXPECT_TRUE(OGL_immediate_batch().runs().empty());
    }
    // Five triangle vertices draw one triangle.
    m_device->recording().m_commands.clear();
    // The two vertices beyond the first triangle are dropped, not kept for the next primitive.
    draw(OGL_gl_triangles, 5);
    const std::vector<immediate_element> drawn = immediate_drawn_elements(m_device->recording());
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].xs, (std::vector<float> { 0, 1, 2 }));
}

// Without a bound shader the default layout carries the thread's normal, colour and texture coordinate.
TEST_F(ogl_immediate_fixture, vertices_carry_the_threads_current_attributes)
{
    OGL_thread_state& state = OGL_thread();
    const float normal[3] = { 0.0f, 0.0f, 1.0f };
    const float color[4] = { 0.25f, 0.5f, 0.75f, 1.0f };
    const float texcoord[2] = { 0.125f, 0.625f };
    std::copy(std::begin(normal), std::end(normal), state.normal);
    std::copy(std::begin(color), std::end(color), state.color);
    std::copy(std::begin(texcoord), std::end(texcoord), state.texcoord);

    OGL_begin(OGL_gl_triangles);
    EXPECT_EQ(OGL_immediate_get_status().layout.components, OGL_immediate_default_components);
    // 1023 is 341 whole triangles, the largest multiple of 3 within 1024.
    EXPECT_EQ(OGL_immediate_get_status().capacity, 1023);
    OGL_vertex2(3.0f, 4.0f);
    OGL_vertex2(5.0f, 6.0f);
    // Attributes are copied into each vertex when OGL_vertex2 is called, so this change reaches
    // the third vertex and leaves the first two with 0.25.
    state.color[0] = 1.0f;
    OGL_vertex2(7.0f, 8.0f);
    OGL_end();

    const gfx_recording_command_buffer& recording = m_device->recording();
    gfx_memory_ref vertices;
    for (const gfx_recorded_command& command : recording.m_commands)
        if (command.number == gfx_cmd_bind_vertex_and_index)
            vertices = command.as<gfx_cmd_bind_vertex_and_index_record>().vertices;
    // Without this stop, a missing bind would make the reads below go through an unset address.
    ASSERT_FALSE(OGL_memory_ref_is_unset(vertices));
    // Each row holds three position, three normal, four colour and two texture floats. The third
    // position float is 0 because OGL_vertex2 supplies just x and y.
    const float want[3][12] = {
        { 3, 4, 0, 0, 0, 1, 0.25f, 0.5f, 0.75f, 1, 0.125f, 0.625f },
        { 5, 6, 0, 0, 0, 1, 0.25f, 0.5f, 0.75f, 1, 0.125f, 0.625f },
        { 7, 8, 0, 0, 0, 1, 1.0f, 0.5f, 0.75f, 1, 0.125f, 0.625f },
    };
    for (uint32_t v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const float* got = immediate_vertex_at(vertices, 48, v);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(got[i], want[v][i]) << "component " << i;
    }
}

// A compiled drawing shader as the back end hands it out: it answers its vertex-input word.
class immediate_layout_shader final : public gfx_shader {
public:
    explicit immediate_layout_shader(uint32_t vertex_word)
        : gfx_shader(nullptr)
        , m_vertex_word(vertex_word)
    {
    }
    // The id doubles as the vertex-input word, so each case can choose a layout without compiling
    // a shader.
    uint32_t get_id() const override { return m_vertex_word; }

private:
    uint32_t m_vertex_word = 0;
};

TEST_F(ogl_immediate_fixture, the_bound_shaders_layout_decides_what_each_vertex_holds)
{
    struct shader_case {
        const char* name;
        uint32_t vertex_word;
        uint32_t want_components;
        std::vector<float> want_vertex; // the second vertex, (1, 0.5) with the thread's colour
    };
    // 0x0402 asks for two position and four colour floats, and 0x22002 for two position floats and
    // two for each texture set. Both make 6 floats, or 24 bytes, so it is the contents that tell
    // them apart. The thread's normal is not set in this test, hence the zeros in the default
    // layout.
    const shader_case cases[] = {
        { "position and colour", 0x0402, 0x0402, { 1, 0.5f, 0.25f, 0.5f, 0.75f, 1 } },
        { "position and both texture sets: the second is zero", 0x22002, 0x22002, { 1, 0.5f, 0.125f, 0.625f, 0, 0 } },
        { "no vertex input: the default layout", 0, OGL_immediate_default_components,
            { 1, 0.5f, 0, 0, 0, 0, 0.25f, 0.5f, 0.75f, 1, 0.125f, 0.625f } },
    };
    OGL_thread_state& state = OGL_thread();
    const float color[4] = { 0.25f, 0.5f, 0.75f, 1.0f };
    std::copy(std::begin(color), std::end(color), state.color);
    state.texcoord[0] = 0.125f;
    state.texcoord[1] = 0.625f;
    for (const shader_case& c : cases) {
        SCOPED_TRACE(c.name);
        immediate_layout_shader shader(c.vertex_word);
        gfx_bind_shader(&shader, "layout shader");
        m_device->recording().m_commands.clear();
        OGL_begin(OGL_gl_lines);
        EXPECT_EQ(OGL_immediate_get_status().layout.components, c.want_components);
        OGL_vertex2(0.0f, 0.5f);
        OGL_vertex2(1.0f, 0.5f);
        OGL_end();

        gfx_memory_ref vertices;
        for (const gfx_recorded_command& command : m_device->recording().m_commands)
            if (command.number == gfx_cmd_bind_vertex_and_index)
                vertices = command.as<gfx_cmd_bind_vertex_and_index_record>().vertices;
        ASSERT_FALSE(OGL_memory_ref_is_unset(vertices));
        const uint32_t stride = OGL_vertex_format_stride({ c.want_components, 0 });
        // The stride must match before the next lines read that many floats from the vertex.
        ASSERT_EQ(stride, c.want_vertex.size() * 4);
        // Vertex 1 is read because its x of 1 cannot be mistaken for cleared memory, and because
        // it is found only if the stride is right.
        const float* got = immediate_vertex_at(vertices, stride, 1);
        EXPECT_EQ(std::vector<float>(got, got + c.want_vertex.size()), c.want_vertex);
        // The shader is a local of this iteration, so it is unbound before it goes out of scope.
        gfx_get_current_command_buffer()->set_shader_state(nullptr);
    }
}

TEST_F(ogl_immediate_fixture, vertices_outside_a_primitive_are_ignored_and_a_new_begin_ends_the_open_one)
{
    // With no primitive open the vertex is dropped: no command, and the count stays 0.
    OGL_vertex2(1.0f, 1.0f);
    EXPECT_TRUE(m_device->recording().m_commands.empty());
    EXPECT_EQ(OGL_immediate_get_status().count, 0);

    OGL_begin(OGL_gl_lines);
    OGL_vertex2(0.0f, 0.5f);
    OGL_vertex2(1.0f, 0.5f);
    // Acts as an OGL_end for the lines first: their two vertices are drawn, and the vertex that
    // follows belongs to the points alone.
    OGL_begin(OGL_gl_points);
    EXPECT_EQ(OGL_immediate_get_status().primitive, uint32_t(OGL_gl_points));
    OGL_vertex2(2.0f, 0.5f);
    OGL_end();
    const std::vector<immediate_element> drawn = immediate_drawn_elements(m_device->recording());
    ASSERT_EQ(drawn.size(), 2u);
    // The interrupted line comes first, so the order of the calls is kept.
    EXPECT_EQ(drawn[0], (immediate_element { gfx_primitive_lines, { 0, 1 } }));
    EXPECT_EQ(drawn[1], (immediate_element { gfx_primitive_points, { 2 } }));
}

} // namespace
