#pragma once
// Vertex batches of the 2D layer and the GL-1.x-style immediate mode built on one of them.
//
// OGL_sub_vbo writes vertices and indices straight into the calling thread's per-frame streaming buffers of the
// graphics device (gfx_buffer_allocator.h) and describes each reservation as a run: which layout, which vertex and
// index range, which primitive, how many. Reservations that land behind an earlier run of the same layout in the
// same native buffer bind that run's range and start further in, so consecutive draws need no rebinding, and
// consecutive runs of the same list primitive (points, lines, triangles) grow into one draw. The draw context owns
// one batch and turns its runs into replayed commands; draw_runs binds and draws them on the current command
// buffer.
//
// Calling order, as with any reserve-then-fill buffer: begin (or begin_indexed), write through the returned
// pointers, end (or end_indexed) before the next begin. A reservation must be filled before the next one is made:
// the next one may extend the same memory in place. Streaming memory lives for the current frame only, so runs
// must be drawn (or dropped) in the frame they were recorded.
//
// Immediate mode (OGL_begin / OGL_vertex2 / OGL_end) takes GL primitive numbers, one vertex at a time, with the
// thread's current normal, colour and texture coordinate, and turns every GL primitive into points, lines or
// triangles: quads, strips, fans and loops become indexed lists written for a clockwise front face. Its batch and
// state are process-wide and belong to the main thread; each OGL_end draws at once on the current command buffer.
//
// Threads: a batch is used by one thread at a time (in this program the main thread for both batches); nothing
// here takes a lock. Every operation that reserves or draws needs the calling thread's current device, and those
// that draw its current command buffer, like every immediate call of the graphics layer.
//
// Index:
//   OGL_vertex_format and its helpers
//   OGL_sub_vbo_run, OGL_sub_vbo
//   immediate mode: GL primitive numbers, OGL_begin, OGL_vertex2, OGL_end, inspection for tests

#include "core/gfx/gfx_command_table.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class gfx_buffer_streaming;
class gfx_index_buffer_streaming;
class gfx_logical_device;
class gfx_vertex_buffer_streaming;

// The layout value of a batch: the component counts of position, normal, colour, texture coordinate sets 0 and 1
// (four bits each, bits 0-19 of components) and their component formats in the same bit positions. Two layouts
// are equal when both words are.
using OGL_vertex_format = gfx_vertex_layout;

// Nibble positions of the five attributes in a components word.
enum OGL_vertex_attribute_shift : uint32_t {
    OGL_attribute_position = 0,
    OGL_attribute_normal = 4,
    OGL_attribute_color = 8,
    OGL_attribute_texcoord0 = 12,
    OGL_attribute_texcoord1 = 16,
};

// A layout of four-byte components with the given counts (each 0 to 15; larger counts are cut to four bits).
[[nodiscard]] OGL_vertex_format OGL_make_vertex_format(
    uint32_t position, uint32_t normal, uint32_t color, uint32_t texcoord0, uint32_t texcoord1);
// The component count of one attribute.
[[nodiscard]] inline uint32_t OGL_vertex_component_count(const OGL_vertex_format& layout, uint32_t shift)
{
    return (layout.components >> shift) & 0xF;
}
// Bytes per vertex (gfx_vertex_layout_stride: each attribute's count times its component size, rounded to 4).
[[nodiscard]] uint32_t OGL_vertex_format_stride(const OGL_vertex_format& layout);

// The layout immediate mode writes when no shader is bound: 3 position, 3 normal, 4 colour, 2 texture
// coordinates.
inline constexpr uint32_t OGL_immediate_default_components = 0x2433;

// One drawable range of a batch. A run without indices draws vertices [first, first + vertex_count) of its vertex
// binding; an indexed run draws indices [first, first + index_count) of its index binding, which name vertices
// of the vertex binding. Several runs may share one binding. Plain value; the memory it names is the frame's.
struct OGL_sub_vbo_run {
    OGL_vertex_format layout;
    gfx_memory_ref vertices;
    gfx_memory_ref indices; // the empty reference when the run has no indices
    int32_t primitive = gfx_primitive_triangles; // gfx_primitive_type
    int32_t vertex_count = 0;
    int32_t index_count = 0; // 0 for a run without indices
    int32_t first = 0; // the first vertex (no indices) or the first index (indexed)

    friend bool operator==(const OGL_sub_vbo_run&, const OGL_sub_vbo_run&) = default;
};

// Whether a reference names no range: the empty reference, or one never filled in (all zero).
[[nodiscard]] bool OGL_memory_ref_is_unset(const gfx_memory_ref& ref);

class OGL_sub_vbo {
public:
    // A shared binding may be offset at most this far (in bytes) from where it starts.
    static constexpr uint64_t max_binding_reach = 0x8000000;

    // No runs, no base run, no buffers, no layout: a batch must be given a layout before its first reservation.
    OGL_sub_vbo();
    // Draws what is still pending (only then is a current command buffer needed) and releases the buffers.
    ~OGL_sub_vbo();
    OGL_sub_vbo(const OGL_sub_vbo&) = delete;
    OGL_sub_vbo& operator=(const OGL_sub_vbo&) = delete;

    // A new layout gets new streaming buffers (vertices with usage 5, 32-bit indices with usage 6) from the calling
    // thread's device; the same layout changes nothing. Runs already recorded keep their bindings. A reservation on
    // a thread whose current device is not the one the buffers were made for makes new ones first.
    void set_format(uint32_t position, uint32_t normal, uint32_t color, uint32_t texcoord0, uint32_t texcoord1);
    void set_vertex_format(const OGL_vertex_format& layout);

    // Reserves count vertices for a run of the gfx primitive and returns where to write them (count × stride
    // bytes, the layout's attributes in order, each vertex packed). A count of 0 reserves and records nothing and
    // answers null; a batch without a layout, or a negative count, is a fatal assertion.
    [[nodiscard]] float* begin(uint32_t primitive, int32_t count);
    // Reserves vertex_count vertices and index_count 32-bit indices. The result is the base vertex: the number
    // the caller adds to every index it writes, indices being relative to the first reserved vertex. The write
    // pointers come back through vertices and indices (neither may be null); either count 0 reserves nothing and
    // answers null pointers and 0.
    [[nodiscard]] int32_t begin_indexed(
        uint32_t primitive, int32_t vertex_count, int32_t index_count, float** vertices, uint32_t** indices);

    // The counts written since the matching begin; 0 (and any count above the reservation) means all that were
    // reserved. What was not used is taken off the last run; a run left with nothing to draw is removed.
    void end(int32_t used = 0);
    void end_indexed(int32_t used_vertices = 0, int32_t used_indices = 0);
    // Like end_indexed (or end, for a run without indices) with exact counts: 0 means none was written, so the
    // whole reservation is given back. Immediate mode needs it for primitives that turn out empty.
    void end_exact(int32_t used_vertices, int32_t used_indices);

    // Moves the pending runs out and leaves the batch empty (no base run).
    [[nodiscard]] std::vector<OGL_sub_vbo_run> take_runs();
    // Binds and draws each run in order on the current command buffer, binding only when a run's layout or
    // bindings differ from those of the run drawn just before it.
    static void draw_runs(std::span<const OGL_sub_vbo_run> runs);
    // draw_runs over the batch's own runs, then empty.
    void flush();

    // Inspection.
    const std::vector<OGL_sub_vbo_run>& runs() const { return m_runs; }
    int32_t base() const { return m_base; }
    const OGL_vertex_format& vertex_format() const { return m_layout; }
    uint32_t stride() const { return m_stride; }
    int32_t reserved_vertices() const { return m_reserved_vertices; }
    int32_t reserved_indices() const { return m_reserved_indices; }
    bool has_buffers() const { return m_vertices != nullptr; }

private:
    void make_buffers();
    void append_as_base(const OGL_sub_vbo_run& run);
    // Whether a reservation at ref may bind the shared binding base and start further in; offset_out receives the
    // distance in bytes. The remainder must match modulo granularity.
    [[nodiscard]] static bool can_share(
        const gfx_memory_ref& base, const gfx_memory_ref& ref, uint64_t granularity, uint64_t& offset_out);
    [[nodiscard]] bool base_is_usable() const;
    void give_back(int32_t used_vertices, int32_t used_indices);
    static void give_back_tail(gfx_buffer_streaming& buffer, uint64_t element_size, int32_t unused);

    std::vector<OGL_sub_vbo_run> m_runs; // not yet drawn
    int32_t m_base = -1; // the run whose bindings later reservations try to share
    gfx_logical_device* m_device = nullptr; // the device the buffers map through; not owned
    std::unique_ptr<gfx_vertex_buffer_streaming> m_vertices; // present once a layout was set
    std::unique_ptr<gfx_index_buffer_streaming> m_indices; // present with m_vertices
    OGL_vertex_format m_layout {};
    uint32_t m_stride = 0;
    int32_t m_reserved_vertices = -1; // of the open reservation; -1 when none is open
    int32_t m_reserved_indices = -1; // -1 also for an open reservation without indices
};

// GL primitive numbers, as immediate mode takes them.
enum OGL_gl_primitive : uint32_t {
    OGL_gl_points = 0,
    OGL_gl_lines = 1,
    OGL_gl_line_loop = 2,
    OGL_gl_line_strip = 3,
    OGL_gl_triangles = 4,
    OGL_gl_triangle_strip = 5,
    OGL_gl_triangle_fan = 6,
    OGL_gl_quads = 7,
    OGL_gl_quad_strip = 8,
    OGL_gl_polygon = 9,
    OGL_gl_no_primitive = 1282, // between OGL_end and the next OGL_begin
};

// The front face immediate mode writes its triangles for (GL's clockwise); never changed.
inline constexpr uint32_t OGL_gl_front_face = 2304;

// Starts a primitive: points are drawn as gfx points, lines, line loops and line strips as indexed gfx lines,
// everything else as indexed gfx triangles. The layout is the bound shader's vertex-input word
// (gfx_get_current_shader, gfx_shader::get_id) or OGL_immediate_default_components without one. 1023 vertices fit a
// batch for GL triangles, 1024 otherwise; a longer primitive is drawn in several batches, strips and fans continued
// seamlessly. A primitive still open is ended (and drawn) first.
void OGL_begin(uint32_t gl_primitive);
// One vertex at (x, y, 0) with the thread's current normal, colour and texture coordinate. Ignored outside
// OGL_begin / OGL_end.
void OGL_vertex2(float x, float y);
// Writes the primitive's indices, gives back what was not used, draws at once and closes the primitive. A GL
// polygon, or a primitive with too few vertices for one element, draws nothing.
void OGL_end();

// The indices OGL_end writes for a GL primitive of count vertices, the first being base: what the immediate mode
// draws, as a pure function. Empty for points (drawn without indices) and for anything that draws nothing.
[[nodiscard]] std::vector<uint32_t> OGL_immediate_indices(uint32_t gl_primitive, uint32_t count, uint32_t base);
// The gfx primitive a GL primitive is drawn as.
[[nodiscard]] uint32_t OGL_immediate_gfx_primitive(uint32_t gl_primitive);
// Vertices one batch of the GL primitive holds.
[[nodiscard]] int32_t OGL_immediate_capacity(uint32_t gl_primitive);

// The immediate mode's state, for tests and diagnostics.
struct OGL_immediate_status {
    uint32_t primitive = OGL_gl_no_primitive; // GL number of the open primitive
    int32_t capacity = 0; // vertices of the current batch; 0 when closed
    int32_t count = 0; // vertices written into the current batch
    int32_t base_vertex = 0;
    OGL_vertex_format layout {};
};
[[nodiscard]] OGL_immediate_status OGL_immediate_get_status();
// The immediate mode's own batch (process-wide, built on first use, never destroyed).
[[nodiscard]] OGL_sub_vbo& OGL_immediate_batch();
