// Vertex batches on the streaming buffers, and the immediate mode on the process-wide batch.
//
// Index:
//   layouts
//   OGL_sub_vbo: layout and buffers, reservations, giving back, drawing
//   immediate mode: indices per GL primitive, vertex writing, begin / vertex / end

#include "core/OGL/OGL_immediate.h"

#include "core/OGL/OGL_thread_state.h"
#include "core/debug/alert.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_shader_module.h"

#include <algorithm>
#include <array>

// Layouts.

OGL_vertex_format OGL_make_vertex_format(
    uint32_t position, uint32_t normal, uint32_t color, uint32_t texcoord0, uint32_t texcoord1)
{
    OGL_vertex_format layout;
    layout.components = ((position & 0xF) << OGL_attribute_position) | ((normal & 0xF) << OGL_attribute_normal)
        | ((color & 0xF) << OGL_attribute_color) | ((texcoord0 & 0xF) << OGL_attribute_texcoord0)
        | ((texcoord1 & 0xF) << OGL_attribute_texcoord1);
    layout.formats = 0;
    return layout;
}

uint32_t OGL_vertex_format_stride(const OGL_vertex_format& layout)
{
    return uint32_t(gfx_vertex_layout_stride(layout));
}

bool OGL_memory_ref_is_unset(const gfx_memory_ref& ref)
{
    if (ref.buffer == ~uint64_t(0))
        return true;
    return ref.buffer == 0 && ref.size == 0 && ref.offset == 0 && ref.device_address == 0;
}

namespace {

// Two runs bind the same range when the buffer and the offset agree; the recorded size does not change what a
// draw reads from.
bool ogl_same_binding(const gfx_memory_ref& a, const gfx_memory_ref& b)
{
    return a.buffer == b.buffer && a.offset == b.offset;
}

bool ogl_same_allocation(const gfx_memory_ref& a, const gfx_memory_ref& b)
{
    return a.buffer == b.buffer && a.offset == b.offset && a.size == b.size;
}

// Only list primitives can be concatenated into one draw: a strip or fan would join the two runs.
bool ogl_is_list_primitive(uint32_t primitive)
{
    return primitive == gfx_primitive_points || primitive == gfx_primitive_lines
        || primitive == gfx_primitive_triangles;
}

constexpr uint32_t ogl_vertex_usage = gfx_buffer_usage_vertex | gfx_buffer_usage_storage; // 5
constexpr uint32_t ogl_index_usage = gfx_buffer_usage_index | gfx_buffer_usage_storage; // 6

} // namespace

// OGL_sub_vbo: layout and buffers.

OGL_sub_vbo::OGL_sub_vbo() = default;

OGL_sub_vbo::~OGL_sub_vbo()
{
    // Drawing needs a command buffer; without one (process exit after the device stopped recording) the frame the
    // runs belong to is gone, and asserting here would turn a clean exit into a crash report.
    if (!m_runs.empty() && gfx_get_current_command_buffer())
        flush();
}

void OGL_sub_vbo::set_format(uint32_t position, uint32_t normal, uint32_t color, uint32_t texcoord0, uint32_t texcoord1)
{
    set_vertex_format(OGL_make_vertex_format(position, normal, color, texcoord0, texcoord1));
}

void OGL_sub_vbo::set_vertex_format(const OGL_vertex_format& layout)
{
    if (layout == m_layout)
        return;
    m_layout = layout;
    m_stride = OGL_vertex_format_stride(layout);
    m_vertices.reset();
    m_indices.reset();
    if (gfx_get_current_device())
        make_buffers();
}

void OGL_sub_vbo::make_buffers()
{
    gfx_logical_device* device = gfx_get_current_device();
    UTL_ASSERT(device != nullptr);
    m_device = device;
    m_vertices = std::make_unique<gfx_vertex_buffer_streaming>(m_layout, device, ogl_vertex_usage);
    m_indices = std::make_unique<gfx_index_buffer_streaming>(device, ogl_index_usage);
}

// OGL_sub_vbo: reservations.

bool OGL_sub_vbo::base_is_usable() const { return m_base >= 0 && size_t(m_base) < m_runs.size(); }

bool OGL_sub_vbo::can_share(
    const gfx_memory_ref& base, const gfx_memory_ref& ref, uint64_t granularity, uint64_t& offset_out)
{
    if (base.buffer != ref.buffer || ref.offset < base.offset)
        return false;
    const uint64_t difference = ref.offset - base.offset;
    if (difference >= max_binding_reach || granularity == 0 || difference % granularity != 0)
        return false;
    offset_out = difference;
    return true;
}

void OGL_sub_vbo::append_as_base(const OGL_sub_vbo_run& run)
{
    m_runs.push_back(run);
    m_base = int32_t(m_runs.size() - 1);
}

float* OGL_sub_vbo::begin(uint32_t primitive, int32_t count)
{
    UTL_ASSERT(count >= 0);
    UTL_ASSERT(m_layout.components != 0);
    m_reserved_vertices = -1;
    m_reserved_indices = -1;
    if (count == 0)
        return nullptr;
    if (!m_vertices || m_device != gfx_get_current_device())
        make_buffers();

    float* vptr = reinterpret_cast<float*>(m_vertices->map(uint64_t(count)));
    UTL_ASSERT(vptr);
    m_reserved_vertices = count;

    OGL_sub_vbo_run run;
    run.layout = m_layout;
    run.vertices = m_vertices->get_memory_ref();
    run.indices = gfx_memory_ref {};
    run.primitive = int32_t(primitive);
    run.vertex_count = count;
    run.index_count = 0;
    run.first = 0;

    if (m_runs.empty() || !base_is_usable()) {
        append_as_base(run);
        return vptr;
    }
    OGL_sub_vbo_run& base = m_runs[size_t(m_base)];
    if (!(base.layout == m_layout)) {
        // The base stays where it is: until the runs are taken, nothing more shares or merges.
        m_runs.push_back(run);
        m_base = 0;
        return vptr;
    }
    uint64_t offset = 0;
    if (OGL_memory_ref_is_unset(base.vertices)) {
        base.vertices = run.vertices;
    } else if (can_share(base.vertices, run.vertices, m_stride, offset)) {
        run.vertices = base.vertices;
        run.first = int32_t(offset / m_stride);
    } else {
        append_as_base(run);
        return vptr;
    }

    OGL_sub_vbo_run& last = m_runs.back();
    if (last.layout == m_layout && last.primitive == run.primitive && last.index_count == 0
        && ogl_is_list_primitive(primitive) && ogl_same_binding(last.vertices, run.vertices)
        && run.first == last.first + last.vertex_count) {
        last.vertex_count += count;
    } else {
        m_runs.push_back(run);
    }
    return vptr;
}

int32_t OGL_sub_vbo::begin_indexed(
    uint32_t primitive, int32_t vertex_count, int32_t index_count, float** vertices, uint32_t** indices)
{
    UTL_ASSERT(vertices != nullptr && indices != nullptr);
    UTL_ASSERT(vertex_count >= 0 && index_count >= 0);
    UTL_ASSERT(m_layout.components != 0);
    *vertices = nullptr;
    *indices = nullptr;
    m_reserved_vertices = -1;
    m_reserved_indices = -1;
    if (vertex_count == 0 || index_count == 0)
        return 0;
    if (!m_vertices || m_device != gfx_get_current_device())
        make_buffers();

    // Growing the last run in place: only while that run is exactly the streaming buffers' last allocations, with
    // nothing given back, so that the new vertices land right behind its vertex_count vertices.
    if (!m_runs.empty()) {
        OGL_sub_vbo_run& last = m_runs.back();
        const gfx_memory_ref vref = m_vertices->get_memory_ref();
        const gfx_memory_ref iref = m_indices->get_memory_ref();
        if (last.layout == m_layout && last.primitive == int32_t(primitive) && last.index_count > 0
            && ogl_is_list_primitive(primitive) && last.first == 0 && ogl_same_allocation(last.vertices, vref)
            && ogl_same_allocation(last.indices, iref) && uint64_t(last.vertex_count) * m_stride == vref.size
            && uint64_t(last.index_count) * 4 == iref.size && m_vertices->is_valid() && m_indices->is_valid()
            && m_vertices->can_append(uint64_t(vertex_count)) && m_indices->can_append(uint64_t(index_count))) {
            float* vptr = reinterpret_cast<float*>(m_vertices->try_extend(uint64_t(vertex_count)));
            UTL_ASSERT(vptr);
            uint32_t* iptr = reinterpret_cast<uint32_t*>(m_indices->try_extend(uint64_t(index_count)));
            UTL_ASSERT(iptr);
            last.vertices = m_vertices->get_memory_ref();
            last.indices = m_indices->get_memory_ref();
            const int32_t base_vertex = last.vertex_count;
            last.vertex_count += vertex_count;
            last.index_count += index_count;
            m_reserved_vertices = vertex_count;
            m_reserved_indices = index_count;
            *vertices = vptr;
            *indices = iptr;
            return base_vertex;
        }
    }

    float* vptr = reinterpret_cast<float*>(m_vertices->map(uint64_t(vertex_count)));
    UTL_ASSERT(vptr);
    uint32_t* iptr = reinterpret_cast<uint32_t*>(m_indices->map(uint64_t(index_count)));
    UTL_ASSERT(iptr);
    m_reserved_vertices = vertex_count;
    m_reserved_indices = index_count;
    *vertices = vptr;
    *indices = iptr;

    OGL_sub_vbo_run run;
    run.layout = m_layout;
    run.vertices = m_vertices->get_memory_ref();
    run.indices = m_indices->get_memory_ref();
    run.primitive = int32_t(primitive);
    run.vertex_count = vertex_count;
    run.index_count = index_count;
    run.first = 0;
    int32_t base_vertex = 0;

    if (m_runs.empty() || !base_is_usable()) {
        append_as_base(run);
        return base_vertex;
    }
    OGL_sub_vbo_run& base = m_runs[size_t(m_base)];
    if (!(base.layout == m_layout)) {
        m_runs.push_back(run);
        m_base = 0;
        return base_vertex;
    }
    uint64_t offset = 0;
    if (OGL_memory_ref_is_unset(base.vertices)) {
        base.vertices = run.vertices;
    } else if (can_share(base.vertices, run.vertices, m_stride, offset)) {
        run.vertices = base.vertices;
        base_vertex = int32_t(offset / m_stride);
    } else {
        append_as_base(run);
        return base_vertex;
    }
    if (OGL_memory_ref_is_unset(base.indices)) {
        base.indices = run.indices;
    } else if (can_share(base.indices, run.indices, 4, offset)) {
        run.indices = base.indices;
        run.first = int32_t(offset / 4);
    } else {
        append_as_base(run);
        return base_vertex;
    }

    OGL_sub_vbo_run& last = m_runs.back();
    if (last.layout == m_layout && last.primitive == run.primitive && last.index_count > 0
        && ogl_is_list_primitive(primitive) && ogl_same_binding(last.vertices, run.vertices)
        && ogl_same_binding(last.indices, run.indices) && run.first == last.first + last.index_count) {
        last.index_count += index_count;
        last.vertex_count += vertex_count;
    } else {
        m_runs.push_back(run);
    }
    return base_vertex;
}

// OGL_sub_vbo: giving back.

void OGL_sub_vbo::give_back_tail(gfx_buffer_streaming& buffer, uint64_t element_size, int32_t unused)
{
    if (unused <= 0) {
        buffer.unmap();
        return;
    }
    const uint64_t range_elements = buffer.get_memory_ref().size / element_size;
    const uint64_t keep = range_elements > uint64_t(unused) ? range_elements - uint64_t(unused) : 0;
    buffer.unmap_used(keep);
}

void OGL_sub_vbo::end(int32_t used)
{
    if (m_reserved_vertices < 0)
        return;
    const int32_t vertices = (used <= 0 || used > m_reserved_vertices) ? m_reserved_vertices : used;
    give_back(vertices, m_reserved_indices < 0 ? 0 : m_reserved_indices);
}

void OGL_sub_vbo::end_indexed(int32_t used_vertices, int32_t used_indices)
{
    if (m_reserved_vertices < 0)
        return;
    const int32_t vertices
        = (used_vertices <= 0 || used_vertices > m_reserved_vertices) ? m_reserved_vertices : used_vertices;
    const int32_t reserved_indices = std::max(m_reserved_indices, 0);
    const int32_t indices = (used_indices <= 0 || used_indices > reserved_indices) ? reserved_indices : used_indices;
    give_back(vertices, indices);
}

void OGL_sub_vbo::end_exact(int32_t used_vertices, int32_t used_indices)
{
    if (m_reserved_vertices < 0)
        return;
    give_back(std::clamp(used_vertices, 0, m_reserved_vertices),
        std::clamp(used_indices, 0, std::max(m_reserved_indices, 0)));
}

void OGL_sub_vbo::give_back(int32_t used_vertices, int32_t used_indices)
{
    const bool indexed = m_reserved_indices >= 0;
    const int32_t unused_vertices = m_reserved_vertices - used_vertices;
    const int32_t unused_indices = indexed ? m_reserved_indices - used_indices : 0;
    m_reserved_vertices = -1;
    m_reserved_indices = -1;

    // The streaming buffers keep only what was written, so that the next reservation starts right behind it. A
    // reservation that grew the last run in place extended the buffer's range, which then also holds the earlier
    // part: only the unused tail goes back, never what the run still draws.
    if (m_vertices)
        give_back_tail(*m_vertices, m_stride, unused_vertices);
    if (indexed && m_indices)
        give_back_tail(*m_indices, 4, unused_indices);

    // Runs taken while the reservation was open took its run with them.
    if (m_runs.empty())
        return;
    OGL_sub_vbo_run& last = m_runs.back();
    last.vertex_count -= unused_vertices;
    last.index_count -= unused_indices;
    const bool empty = indexed ? last.index_count <= 0 : last.vertex_count <= 0;
    if (empty) {
        m_runs.pop_back();
        // A removed base leaves nothing to share with; the next reservation becomes the base.
        if (!base_is_usable())
            m_base = -1;
    }
}

// OGL_sub_vbo: drawing.

std::vector<OGL_sub_vbo_run> OGL_sub_vbo::take_runs()
{
    std::vector<OGL_sub_vbo_run> runs;
    runs.swap(m_runs);
    m_base = -1;
    return runs;
}

void OGL_sub_vbo::draw_runs(std::span<const OGL_sub_vbo_run> runs)
{
    const OGL_sub_vbo_run* previous = nullptr;
    for (const OGL_sub_vbo_run& run : runs) {
        if (!previous || !(previous->layout == run.layout) || !ogl_same_binding(previous->vertices, run.vertices)
            || !ogl_same_binding(previous->indices, run.indices) || previous->indices.size != run.indices.size)
            gfx_bind_vertex_and_index_buffers(run.layout, run.vertices, run.indices);
        if (run.index_count > 0)
            gfx_draw_indexed(uint32_t(run.primitive), uint32_t(run.first), uint32_t(run.index_count), 0, 1, 0);
        else if (run.vertex_count > 0)
            gfx_draw(uint32_t(run.primitive), uint32_t(run.first), uint32_t(run.vertex_count), 1);
        previous = &run;
    }
}

void OGL_sub_vbo::flush()
{
    std::vector<OGL_sub_vbo_run> runs = take_runs();
    draw_runs(runs);
}

// Immediate mode: indices per GL primitive.

uint32_t OGL_immediate_gfx_primitive(uint32_t gl_primitive)
{
    switch (gl_primitive) {
    case OGL_gl_points:
        return gfx_primitive_points;
    case OGL_gl_lines:
    case OGL_gl_line_loop:
    case OGL_gl_line_strip:
        return gfx_primitive_lines;
    default:
        return gfx_primitive_triangles;
    }
}

int32_t OGL_immediate_capacity(uint32_t gl_primitive)
{
    // A multiple of three, so that a split never cuts a triangle.
    return gl_primitive == OGL_gl_triangles ? 1023 : 1024;
}

namespace {

// Writes the indices of a primitive of b vertices starting at vertex c into out (room for 3 x capacity) and
// answers how many. Triangles are wound for a clockwise front face.
uint32_t ogl_write_indices(uint32_t gl_primitive, uint32_t b, uint32_t c, uint32_t* out)
{
    uint32_t n = 0;
    switch (gl_primitive) {
    case OGL_gl_lines:
        // Whole lines only, as for triangles: a lone last vertex is no line.
        for (uint32_t i = 0; i + 1 < b; i += 2) {
            out[n++] = c + i;
            out[n++] = c + i + 1;
        }
        break;
    case OGL_gl_line_loop:
        // One vertex makes no line; GL draws nothing for it either.
        if (b < 2)
            break;
        for (uint32_t i = 1; i < b; ++i) {
            out[n++] = c + i - 1;
            out[n++] = c + i;
        }
        out[n++] = c + b - 1;
        out[n++] = c;
        break;
    case OGL_gl_line_strip:
        for (uint32_t i = 1; i < b; ++i) {
            out[n++] = c + i - 1;
            out[n++] = c + i;
        }
        break;
    case OGL_gl_triangles:
        // Whole triangles only: a trailing part would leave indices in the count that were never written.
        for (uint32_t k = 2; k < b; k += 3) {
            out[n++] = c + k - 2;
            out[n++] = c + k - 1;
            out[n++] = c + k;
        }
        break;
    case OGL_gl_triangle_strip:
        for (uint32_t i = 2; i < b; ++i) {
            if (i & 1) {
                out[n++] = c + i - 1;
                out[n++] = c + i - 2;
            } else {
                out[n++] = c + i - 2;
                out[n++] = c + i - 1;
            }
            out[n++] = c + i;
        }
        break;
    case OGL_gl_triangle_fan:
        for (uint32_t i = 2; i < b; ++i) {
            out[n++] = c;
            out[n++] = c + i - 1;
            out[n++] = c + i;
        }
        break;
    case OGL_gl_quads:
        for (uint32_t q = 0; q + 3 < b; q += 4) {
            const uint32_t v = c + q;
            const uint32_t quad[6] = { v, v + 1, v + 2, v, v + 2, v + 3 };
            for (uint32_t index : quad)
                out[n++] = index;
        }
        break;
    case OGL_gl_quad_strip:
        for (uint32_t i = 3; i < b; i += 2) {
            const uint32_t d = c + i;
            const uint32_t quad[6] = { d - 3, d - 2, d, d - 3, d, d - 1 };
            for (uint32_t index : quad)
                out[n++] = index;
        }
        break;
    default:
        // Points go without indices; GL polygons and unknown numbers draw nothing.
        break;
    }
    return n;
}

} // namespace

std::vector<uint32_t> OGL_immediate_indices(uint32_t gl_primitive, uint32_t count, uint32_t base)
{
    std::vector<uint32_t> indices(size_t(count) * 3 + 6);
    indices.resize(ogl_write_indices(gl_primitive, count, base, indices.data()));
    return indices;
}

// Immediate mode: state and vertex writing.

namespace {

struct ogl_vertex_record {
    float position[3] = {};
    float normal[3] = {};
    float color[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    float texcoord[2] = {};
};

// The process-wide immediate-mode state; main thread only, never locked.
struct ogl_immediate_state {
    uint32_t primitive = OGL_gl_no_primitive;
    int32_t capacity = 0;
    int32_t index_capacity = 0;
    OGL_vertex_format layout {};
    float* vertices = nullptr; // the start of the batch's reservation
    uint32_t* indices = nullptr;
    int32_t base_vertex = 0;
    int32_t count = 0;
    ogl_vertex_record current; // the last vertex given
    ogl_vertex_record previous; // the one before it
    ogl_vertex_record first; // the first of the primitive, kept across batches (a fan's centre)
};

ogl_immediate_state& ogl_immediate()
{
    static ogl_immediate_state state;
    return state;
}

// Writes count components of an attribute from values (four at most; components past four are zeroed).
float* ogl_write_attribute(float* out, uint32_t count, const std::array<float, 4>& values)
{
    for (uint32_t i = 0; i < count; ++i)
        *out++ = i < 4 ? values[i] : 0.0f;
    return out;
}

void ogl_write_vertex(ogl_immediate_state& state, const ogl_vertex_record& record)
{
    const OGL_vertex_format& layout = state.layout;
    const uint32_t stride_floats = OGL_vertex_format_stride(layout) / 4;
    float* out = state.vertices + size_t(state.count) * stride_floats;
    out = ogl_write_attribute(out, OGL_vertex_component_count(layout, OGL_attribute_position),
        { record.position[0], record.position[1], record.position[2], 1.0f });
    out = ogl_write_attribute(out, OGL_vertex_component_count(layout, OGL_attribute_normal),
        { record.normal[0], record.normal[1], record.normal[2], 0.0f });
    out = ogl_write_attribute(out, OGL_vertex_component_count(layout, OGL_attribute_color),
        { record.color[0], record.color[1], record.color[2], record.color[3] });
    out = ogl_write_attribute(out, OGL_vertex_component_count(layout, OGL_attribute_texcoord0),
        { record.texcoord[0], record.texcoord[1], 0.0f, 1.0f });
    // The interface never provides a second texture set; zeros keep the bytes the GPU reads defined.
    ogl_write_attribute(out, OGL_vertex_component_count(layout, OGL_attribute_texcoord1), { 0.0f, 0.0f, 0.0f, 0.0f });
    ++state.count;
}

void ogl_open_batch(ogl_immediate_state& state, uint32_t gl_primitive)
{
    // A drawing shader answers the vertex-input word of its first primitive set. Without a shader, for one without
    // vertex input, or for a word with bits beyond the five attributes, the full default layout is written: the
    // vertices are then at worst ignored by the draw, never read short.
    const gfx_shader* shader = gfx_get_current_shader();
    uint32_t components = shader ? shader->get_id() : 0;
    if (components == 0 || (components >> 20) != 0)
        components = OGL_immediate_default_components;
    const OGL_vertex_format layout { components, 0 };

    OGL_sub_vbo& batch = OGL_immediate_batch();
    batch.set_vertex_format(layout);
    state.layout = layout;
    state.capacity = OGL_immediate_capacity(gl_primitive);
    state.index_capacity = 3 * state.capacity;
    state.count = 0;
    state.primitive = gl_primitive;
    const uint32_t gfx_primitive = OGL_immediate_gfx_primitive(gl_primitive);
    if (gfx_primitive == gfx_primitive_points) {
        state.vertices = batch.begin(gfx_primitive, state.capacity);
        state.indices = nullptr;
        state.base_vertex = 0;
    } else {
        state.base_vertex
            = batch.begin_indexed(gfx_primitive, state.capacity, state.index_capacity, &state.vertices, &state.indices);
    }
}

void ogl_close_batch(ogl_immediate_state& state)
{
    OGL_sub_vbo& batch = OGL_immediate_batch();
    const uint32_t b = uint32_t(state.count);
    if (OGL_immediate_gfx_primitive(state.primitive) == gfx_primitive_points) {
        batch.end_exact(int32_t(b), 0);
    } else {
        const uint32_t written = ogl_write_indices(state.primitive, b, uint32_t(state.base_vertex), state.indices);
        batch.end_exact(int32_t(b), int32_t(written));
    }
    batch.flush();
    state.primitive = OGL_gl_no_primitive;
    state.capacity = 0;
    state.index_capacity = 0;
    state.count = 0;
    state.vertices = nullptr;
    state.indices = nullptr;
    state.base_vertex = 0;
}

// A full batch: draw it and go on in a new one, repeating the vertices the rest of a strip or fan is built on.
void ogl_continue_in_new_batch(ogl_immediate_state& state)
{
    const uint32_t primitive = state.primitive;
    ogl_close_batch(state);
    ogl_open_batch(state, primitive);
    switch (primitive) {
    case OGL_gl_line_strip:
        ogl_write_vertex(state, state.current);
        break;
    case OGL_gl_triangle_strip:
    case OGL_gl_quad_strip:
        ogl_write_vertex(state, state.previous);
        ogl_write_vertex(state, state.current);
        break;
    case OGL_gl_triangle_fan:
        ogl_write_vertex(state, state.first);
        ogl_write_vertex(state, state.current);
        break;
    default:
        break;
    }
}

} // namespace

OGL_sub_vbo& OGL_immediate_batch()
{
    // Never destroyed: its streaming buffers map through a device that may be gone when static destructors run.
    static OGL_sub_vbo* batch = new OGL_sub_vbo;
    return *batch;
}

void OGL_begin(uint32_t gl_primitive)
{
    ogl_immediate_state& state = ogl_immediate();
    if (state.primitive != OGL_gl_no_primitive)
        ogl_close_batch(state);
    ogl_open_batch(state, gl_primitive);
}

void OGL_vertex2(float x, float y)
{
    ogl_immediate_state& state = ogl_immediate();
    if (state.primitive == OGL_gl_no_primitive)
        return;

    ogl_vertex_record record;
    record.position[0] = x;
    record.position[1] = y;
    record.position[2] = 0.0f;
    if (const OGL_thread_state* thread = OGL_get_thread_state()) {
        std::copy(std::begin(thread->normal), std::end(thread->normal), record.normal);
        std::copy(std::begin(thread->color), std::end(thread->color), record.color);
        std::copy(std::begin(thread->texcoord), std::end(thread->texcoord), record.texcoord);
    }
    if (state.count == 0)
        state.first = record;
    ogl_write_vertex(state, record);
    state.previous = state.current;
    state.current = record;
    if (state.count >= state.capacity)
        ogl_continue_in_new_batch(state);
}

void OGL_end()
{
    ogl_immediate_state& state = ogl_immediate();
    if (state.primitive == OGL_gl_no_primitive)
        return;
    ogl_close_batch(state);
}

OGL_immediate_status OGL_immediate_get_status()
{
    const ogl_immediate_state& state = ogl_immediate();
    OGL_immediate_status status;
    status.primitive = state.primitive;
    status.capacity = state.capacity;
    status.count = state.count;
    status.base_vertex = state.base_vertex;
    status.layout = state.layout;
    return status;
}
