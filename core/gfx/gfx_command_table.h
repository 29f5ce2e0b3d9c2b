#pragma once
// The command table: the numbers and operand records of everything a command buffer records.
//
// A command buffer turns each drawing request into one of these records and hands it, by address and size, to its
// back end's encode_command, which decodes it at once into the native command stream; nothing keeps a record after
// that call. Every record starts with its command number in one byte, the operands follow, each aligned to its own
// size, so the sizes below are the ones the back end's decoder checks against. Numbers 33, 34, 41 and 42 are not
// assigned and a decoder ignores them, as it ignores any number it does not know.
//
// The small value types that travel in the records (rectangles, viewports, the pipeline keys, the buffer range)
// are declared here too, so that the records are complete and trivially copyable. Plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <type_traits>

class gfx_window;
class gfx_descriptor_set;
class gfx_shader;
class gfx_buffer;
class gfx_bindable_image;
class gfx_render_pass;
class gfx_framebuffer;
class gfx_query;
class gfx_logical_device;

// An integer rectangle: origin and size in pixels.
struct gfx_rect2d {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct gfx_viewport {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float min_depth = 0.0f;
    float max_depth = 1.0f;
};

// A range of a native buffer as the back end binds it. An all-ones buffer word is the empty reference.
struct gfx_memory_ref {
    uint64_t buffer = ~uint64_t(0);
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t device_address = 0; // of the native buffer's start, not of the range; 0 without buffer addresses
};

// The vertex layout a draw reads: a component-count word (four bits per attribute) and, in the same bit
// positions, each attribute's component format (0 four-byte, 1 two-byte components).
struct gfx_vertex_layout {
    uint32_t components = 0;
    uint32_t formats = 0;

    friend bool operator==(const gfx_vertex_layout&, const gfx_vertex_layout&) = default;
};

// The render-target half of a pipeline's key: six colour format classes, the depth and stencil byte and a byte
// of y-up, sample count and sampled-aspect bits.
struct gfx_rendering_pipeline_info {
    uint8_t bytes[8] = {};

    // Whether pipelines built for the other key can draw with this one: equal samples, colour bytes of the same
    // class (through the device's map_render_format; the device-neutral mapping when null), the same depth byte,
    // y-up and depth-sampled bits. The stencil-sampled bit is not compared.
    [[nodiscard]] bool is_compatible(const gfx_rendering_pipeline_info& other, const gfx_logical_device* device) const;

    friend bool operator==(const gfx_rendering_pipeline_info&, const gfx_rendering_pipeline_info&) = default;
};

// The fixed-function half of a pipeline's key: the packed state word and the vertex components it reads.
struct gfx_graphics_pipeline_desc {
    uint32_t state = 0;
    uint32_t vertex_components = 0;

    // The back end's normalisation of a description for one pass: out is the description without the state the
    // pass cannot use (see gfx_pipeline.h).
    static void normalize_for_pass(const gfx_graphics_pipeline_desc& desc, gfx_graphics_pipeline_desc& out,
        uint8_t color_format, uint8_t depth_format, bool depth_read_only, bool multisample, bool no_vertex_input);

    friend bool operator==(const gfx_graphics_pipeline_desc&, const gfx_graphics_pipeline_desc&) = default;
};

// One timestamp pair of a timed compute region, handed out by the device's timing ring.
struct gfx_compute_timing_mark {
    gfx_query* query = nullptr;
    uint32_t begin_index = 0;
    uint32_t end_index = 0;
};

// The four timestamps of a timed pass: [0, 1] spans the pass up to its vertex work, [2, 3] its vertex to fragment
// work.
struct gfx_pass_timing_mark {
    gfx_query* query = nullptr;
    uint32_t indices[4] = {};
};

// A pass's timing marks. Fixed room, because the list travels by value inside command 15; a mark that does not
// fit is not made.
struct gfx_pass_timing_marks {
    static constexpr uint32_t capacity = 8;
    uint32_t count = 0;
    gfx_pass_timing_mark marks[capacity] = {};

    bool append(const gfx_pass_timing_mark& mark)
    {
        if (count >= capacity)
            return false;
        marks[count++] = mark;
        return true;
    }
};

enum gfx_pass_kind : uint32_t {
    gfx_pass_plain = 0,
    gfx_pass_resumable = 2, // closing it early (command 44) restarts it with the same targets and state
};

// What gfx_begin_render_pass takes to start a pass.
struct gfx_render_pass_begin_desc {
    int32_t layer = -1; // of the framebuffer views to render into; -1 means 0
    uint32_t mip_level = 0;
    int32_t backend_value = 0; // passed through to the back end
    float clear_colors[6][4] = {}; // in the order of the colour attachments
    float clear_depth = 0.0f; // the back end renders with reversed depth and clears to 1 - value
    uint32_t clear_stencil = 0;
    uint32_t render_width = 0; // 0 in either means the framebuffer's size
    uint32_t render_height = 0;
    uint64_t backend_value2 = 0; // passed through to the back end
    gfx_pass_timing_marks timing_marks;
    uint32_t kind = gfx_pass_plain;
};

// The command numbers. Values are what decoders switch on: never renumber.
enum gfx_command_type : uint8_t {
    gfx_cmd_acquire_window = 0,
    gfx_cmd_present_window = 1,
    gfx_cmd_bind_vertex_input = 2,
    gfx_cmd_bind_index_buffer = 3,
    gfx_cmd_bind_vertex_and_index = 4,
    gfx_cmd_set_draw_constants = 5,
    gfx_cmd_bind_descriptor_set = 6,
    gfx_cmd_bind_shader = 7,
    gfx_cmd_bind_buffer_slot = 8,
    gfx_cmd_transition_image = 9,
    gfx_cmd_begin_compute_region = 10,
    gfx_cmd_end_compute_region = 11,
    gfx_cmd_declare_resources = 12,
    gfx_cmd_dispatch = 13,
    gfx_cmd_dispatch_threads = 14,
    gfx_cmd_begin_render_pass = 15,
    gfx_cmd_end_render_pass = 16,
    gfx_cmd_culling = 17,
    gfx_cmd_cull_face = 18,
    gfx_cmd_alpha_to_coverage = 19,
    gfx_cmd_depth_mode = 20,
    gfx_cmd_depth_bias = 21,
    gfx_cmd_blend_mode = 22,
    gfx_cmd_blending = 23,
    gfx_cmd_blend_constants = 24,
    gfx_cmd_polygon_mode = 25,
    gfx_cmd_stencil = 26,
    gfx_cmd_stencil_third = 27,
    gfx_cmd_set_viewport = 28,
    gfx_cmd_set_viewports = 29,
    gfx_cmd_set_scissor = 30,
    gfx_cmd_scissor_test = 31,
    gfx_cmd_color_mask = 32,
    gfx_cmd_clear_stencil = 35,
    gfx_cmd_clear_depth = 36,
    gfx_cmd_draw = 37,
    gfx_cmd_draw_indexed = 38,
    gfx_cmd_draw_indirect = 39,
    gfx_cmd_draw_indexed_indirect = 40,
    gfx_cmd_end_rendering = 43,
    gfx_cmd_close_pass = 44,
    gfx_cmd_begin_debug_label = 45,
    gfx_cmd_end_debug_label = 46,
};

// Primitive types of the draw commands.
enum gfx_primitive_type : uint32_t {
    gfx_primitive_points = 0,
    gfx_primitive_lines = 1,
    gfx_primitive_line_strip = 2,
    gfx_primitive_triangles = 3,
    gfx_primitive_triangle_strip = 4,
    gfx_primitive_triangle_fan = 5, // drawn through the shared fan index buffer
    gfx_primitive_quads = 6, // drawn through the shared quad index buffer
};

// Index formats of commands 3 and 4.
enum gfx_index_format : uint32_t {
    gfx_index_32 = 0,
    gfx_index_16 = 1, // any value but 1 means 32-bit indices
};

struct gfx_cmd_window {
    uint8_t type;
    gfx_window* window;
};

struct gfx_cmd_bind_vertex_input_record {
    uint8_t type = gfx_cmd_bind_vertex_input;
    gfx_vertex_layout layout;
    gfx_memory_ref vertices;
};

struct gfx_cmd_bind_index_buffer_record {
    uint8_t type = gfx_cmd_bind_index_buffer;
    gfx_memory_ref indices;
    uint32_t index_format = gfx_index_32;
};

struct gfx_cmd_bind_vertex_and_index_record {
    uint8_t type = gfx_cmd_bind_vertex_and_index;
    gfx_vertex_layout layout;
    uint32_t index_format = gfx_index_32;
    gfx_memory_ref vertices;
    gfx_memory_ref indices;
};

struct gfx_cmd_set_draw_constants_record {
    uint8_t type = gfx_cmd_set_draw_constants;
    gfx_memory_ref range;
};

struct gfx_cmd_bind_descriptor_set_record {
    uint8_t type = gfx_cmd_bind_descriptor_set;
    gfx_descriptor_set* set = nullptr;
};

struct gfx_cmd_bind_shader_record {
    uint8_t type = gfx_cmd_bind_shader;
    gfx_shader* shader = nullptr; // null is fatal in the back end
};

struct gfx_cmd_bind_buffer_slot_record {
    uint8_t type = gfx_cmd_bind_buffer_slot;
    gfx_buffer* buffer = nullptr;
    uint32_t slot = 0;
};

struct gfx_cmd_transition_image_record {
    uint8_t type = gfx_cmd_transition_image;
    gfx_bindable_image* image = nullptr;
    uint32_t use = 0;
};

struct gfx_cmd_begin_compute_region_record {
    static constexpr uint32_t capacity = 9;
    uint8_t type = gfx_cmd_begin_compute_region;
    uint64_t count = 0;
    gfx_compute_timing_mark marks[capacity] = {};
    char name[32] = {}; // NUL-terminated, at most 31 characters
};

struct gfx_cmd_dispatch_record {
    uint8_t type = gfx_cmd_dispatch; // or gfx_cmd_dispatch_threads
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t z = 0;
};

struct gfx_cmd_begin_render_pass_record {
    uint8_t type = gfx_cmd_begin_render_pass;
    gfx_render_pass* render_pass = nullptr;
    gfx_framebuffer* framebuffer = nullptr;
    gfx_render_pass_begin_desc desc;
    char label[32] = {}; // NUL-terminated, at most 31 characters
    uint8_t reserved[16] = {}; // keeps the record at the size the decoders check
};

// Records of one byte of command and one of operand: 16 end render pass (always 0), 17 culling, 23 blending,
// 31 scissor test.
struct gfx_cmd_byte_record {
    uint8_t type;
    uint8_t value = 0;
};

// Records of one 32-bit operand: 18 cull face, 19 alpha to coverage, 20 depth mode, 22 blend mode, 25 polygon
// mode, 27 third stencil value, 32 colour mask.
struct gfx_cmd_word_record {
    uint8_t type;
    uint32_t value = 0;
};

struct gfx_cmd_depth_bias_record {
    uint8_t type = gfx_cmd_depth_bias;
    float constant_factor = 0.0f;
    float slope_factor = 0.0f;
};

struct gfx_cmd_blend_constants_record {
    uint8_t type = gfx_cmd_blend_constants;
    float constants[4] = {};
};

struct gfx_cmd_stencil_record {
    uint8_t type = gfx_cmd_stencil;
    uint32_t stencil_op = 0;
    uint32_t values[2] = {};
};

struct gfx_cmd_set_viewport_record {
    uint8_t type = gfx_cmd_set_viewport;
    gfx_viewport viewport;
};

struct gfx_cmd_set_viewports_record {
    uint8_t type = gfx_cmd_set_viewports;
    gfx_viewport viewports[4];
    uint32_t count = 0;
};

struct gfx_cmd_set_scissor_record {
    uint8_t type = gfx_cmd_set_scissor;
    gfx_rect2d rect;
};

struct gfx_cmd_draw_record {
    uint8_t type = gfx_cmd_draw;
    uint32_t primitive = gfx_primitive_triangles;
    uint32_t first_vertex = 0;
    uint32_t vertex_count = 0;
    uint32_t instance_count = 0;
    uint32_t first_instance = 0;
};

struct gfx_cmd_draw_indexed_record {
    uint8_t type = gfx_cmd_draw_indexed;
    uint32_t primitive = gfx_primitive_triangles;
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    uint32_t vertex_offset = 0;
    uint32_t instance_count = 0;
    uint32_t first_instance = 0;
};

struct gfx_cmd_draw_indirect_record {
    uint8_t type = gfx_cmd_draw_indirect; // or gfx_cmd_draw_indexed_indirect (records of 20 bytes)
    uint32_t primitive = gfx_primitive_triangles;
    gfx_memory_ref arguments; // records of 16 bytes
    uint32_t first_record = 0;
    uint32_t record_count = 0;
};

// Records without operands: 11, 35, 36, 43, 44, 46.
struct gfx_cmd_plain_record {
    uint8_t type;
};

// The sizes the encoders pass and the decoders check.
static_assert(sizeof(gfx_cmd_window) == 16);
static_assert(sizeof(gfx_cmd_bind_vertex_input_record) == 48);
static_assert(sizeof(gfx_cmd_bind_vertex_and_index_record) == 80);
static_assert(sizeof(gfx_cmd_bind_descriptor_set_record) == 16);
static_assert(sizeof(gfx_cmd_bind_shader_record) == 16);
static_assert(sizeof(gfx_cmd_bind_buffer_slot_record) == 24);
static_assert(sizeof(gfx_cmd_begin_compute_region_record) == 192);
static_assert(sizeof(gfx_cmd_begin_render_pass_record) == 416);
static_assert(sizeof(gfx_cmd_byte_record) == 2);
static_assert(sizeof(gfx_cmd_word_record) == 8);
static_assert(sizeof(gfx_cmd_set_scissor_record) == 20);
static_assert(sizeof(gfx_cmd_draw_record) == 24);
static_assert(sizeof(gfx_cmd_draw_indexed_record) == 28);
static_assert(sizeof(gfx_cmd_plain_record) == 1);
static_assert(std::is_trivially_copyable_v<gfx_cmd_begin_render_pass_record>);
static_assert(sizeof(gfx_rendering_pipeline_info) == 8 && sizeof(gfx_graphics_pipeline_desc) == 8);
static_assert(sizeof(gfx_memory_ref) == 32);

// The record's command number, or -1 when the record is empty.
inline int gfx_command_number(const void* record, size_t size)
{
    return size == 0 ? -1 : static_cast<const uint8_t*>(record)[0];
}

// Whether a number names a command of the table (33, 34, 41, 42 and everything above 46 do not).
bool gfx_command_is_assigned(int number);

// The table's name of a command for logs and checkpoints ("draw indexed"); "unassigned" for the others.
const char* gfx_command_name(int number);

// Indices a quad or fan draw expands to when the back end draws it as a triangle list through the shared index
// buffers: 6 per whole quad, 3 per fan triangle, 0 when there are too few vertices.
uint32_t gfx_quad_index_count(uint32_t vertex_count);
uint32_t gfx_fan_index_count(uint32_t vertex_count);
