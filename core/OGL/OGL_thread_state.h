#pragma once
// OGL_thread_state: the 2D layer's current state of one drawing thread, GL-1.x-like: a modelview matrix with a
// stack, per-view projection (and view) matrices with a stack, the current colour, texture coordinate and normal,
// the cached device scissor (OGL_scissor.h) and a few flags. Before every draw the command buffer has the thread's
// transform block rebuilt from these matrices when they changed (through gfx_2d_hooks); the 2D shaders read it.
//
// Matrices are 4 x 4 doubles, column-major (elements 12, 13, 14 are the translation), so that large coordinates
// stay exact. They become floats only in the transform block, and only after whole multiples of 4096 units of a
// rigid modelview's translation have been moved into a separate offset, which the shaders add back in their own
// precision: a single-precision matrix then never carries a large translation.
//
// Life: one record per drawing thread, reached through a thread-local slot. The main thread creates its record
// when the main window is built, pool workers when their thread procedure starts; workers destroy theirs when they
// end. The record owns the streaming buffer of its last transform block.
//
// Threads: the functions act on the calling thread's own record and take no lock. Those that need the record stop
// on a fatal assertion when the thread has none; the matrix helpers and OGL_unproject need no record.
//
// Index:
//   flags, stack sizes and the record
//   the transform block layouts
//   creation, access and the device hooks
//   matrices, stacks and views
//   building the block; pure helpers (translation split, inverse, projection adjustment); unprojection

#include <cstdint>
#include <memory>

class gfx_constant_buffer_streaming;
struct gfx_2d_hooks;
struct gfx_draw_state_services;

// The record's flag bits.
enum OGL_state_flag : uint32_t {
    OGL_flag_never_built = 1u << 0, // the transform block was never built on this thread
    OGL_flag_transform_changed = 1u << 3, // since the block was built; the draw context records the modelview on it
    OGL_flag_transform_touched = 1u << 4, // set with bit 3 by every transform change, cleared by no one here
    OGL_flag_global_uniform_changed = 1u << 8, // gfx_set_global_uniform stored a new value
};
// The bits the command buffer clears once a draw has bound the block.
inline constexpr uint32_t OGL_flags_cleared_by_draw
    = OGL_flag_never_built | OGL_flag_transform_changed | OGL_flag_global_uniform_changed;

inline constexpr int32_t OGL_max_views = 4;
inline constexpr int32_t OGL_modelview_stack_depth = 40;
inline constexpr int32_t OGL_projection_stack_depth = 3;

// Text blend modes (read by the text drawing code).
inline constexpr uint8_t OGL_blend_normal = 1; // "blend"
inline constexpr uint8_t OGL_blend_premultiply = 2; // "premultiply"

struct OGL_projection_slot {
    double projections[OGL_max_views][16];
    double views[OGL_max_views][16];
};

struct OGL_thread_state {
    uint32_t flags = 0;
    double modelview[16] = {};
    double view_matrices[OGL_max_views][16] = {}; // view 0 is identity at creation, the others zero
    double projections[OGL_max_views][16] = {};
    double modelview_stack[OGL_modelview_stack_depth][16] = {};
    OGL_projection_slot projection_stack[OGL_projection_stack_depth] = {};
    int32_t mv_stack_top = 0;
    int32_t proj_stack_top = 0;
    int32_t view_count = 1; // the thread's own; the views used are the larger of this and the viewport count
    int32_t view_base = 0; // written to the multi-view block's header
    // The streaming constant buffer of the last block, and whether it was made for the multi-view layout.
    std::unique_ptr<gfx_constant_buffer_streaming> transform_buffer;
    bool transform_buffer_multiview = false;
    int32_t built_views_used = 0; // views of the last multi-view block; a change rebuilds it
    // The last block was built from the matrices as they are now. Every change through the functions below clears
    // it; unlike flag bit 3, which the draw context and the draws clear for their own bookkeeping, nothing else
    // does, so the block is rebuilt once per change however many callers ask for it before the draw.
    uint8_t block_current = 0;
    uint32_t build_count = 0; // blocks written on this thread (statistics and tests)
    uint8_t reverse_depth = 0; // the device's setting when the record was made
    uint8_t top_left_origin = 0; // the current pass's origin; a change marks the transform changed
    uint8_t text_blend_mode = OGL_blend_normal;
    uint8_t text_two_channel_blend_mode = OGL_blend_premultiply;
    // The device scissor last sent, in window pixels (x1 = y1 = -1 at creation, so the first one is always sent).
    int32_t scissor_x0 = 0;
    int32_t scissor_y0 = 0;
    int32_t scissor_x1 = -1;
    int32_t scissor_y1 = -1;
    uint8_t scissor_on = 0;
    float color[4] = {}; // r, g, b, a
    float texcoord[2] = {}; // s, t
    float normal[3] = {};
    uint8_t owned = 0; // made by OGL_create_thread_state; only such records are freed

    OGL_thread_state();
    ~OGL_thread_state();
    OGL_thread_state(const OGL_thread_state&) = delete;
    OGL_thread_state& operator=(const OGL_thread_state&) = delete;
};

// The transform block, single view: 272 bytes. M is the modelview with its translation reduced, P the projection
// of view 0 adjusted for the pass's origin and the depth direction.
struct OGL_transform_block {
    float offset[3]; // add back to positions in M's frame: minus the coarse translation taken out of M
    float unused;
    float modelview[16]; // M
    float modelview_inverse[16]; // rotation transposed, translation -R^T t
    float projection[16]; // P
    float modelview_projection[16]; // P x M
};
static_assert(sizeof(OGL_transform_block) == 272);

// The transform block, several views: 1056 bytes; array index i is view i, V_i its view matrix, P_i its
// projection. Views beyond the used count are zero.
struct OGL_transform_block_multiview {
    int32_t viewport_count;
    int32_t thread_view_count;
    int32_t views_used;
    int32_t view_base;
    float offset[3];
    float unused;
    float modelview[OGL_max_views][16]; // V_i x M
    float modelview_inverse[OGL_max_views][16];
    float projection[OGL_max_views][16]; // P_i adjusted
    float modelview_projection[OGL_max_views][16]; // P_i x V_i x M
};
static_assert(sizeof(OGL_transform_block_multiview) == 1056);

// Creation and access.

// Makes the calling thread's record (flags 1, identity modelview, first view matrix and projection, one view,
// reversed depth from the current device, text blend modes 1 and 2, the scissor cache unset, owned) and stores it
// in the thread's slot; answers it. A thread that already has one keeps it and gets it back.
OGL_thread_state* OGL_create_thread_state();
// Frees the calling thread's record when it is owned and empties the slot (worker threads at exit).
void OGL_destroy_thread_state();
// The calling thread's record, or null.
OGL_thread_state* OGL_get_thread_state();
// The calling thread's record; a fatal assertion when it has none.
OGL_thread_state& OGL_thread();

// This layer's records for the device layer's seams, each whole, for the program to install once on the main
// thread before anything draws (the installer's shell wiring binds the 2D draw context with them):
// gfx_2d_hooks gives transform blocks for draws, the pass origin, the reversed depth, unprojection and the texture
// manager's default texture; gfx_draw_state_services gives the command buffers' dirty state, global-uniform
// changes and the view count. Tests install them through UTL_scoped_services.
gfx_2d_hooks OGL_device_hooks();
gfx_draw_state_services OGL_draw_state_services();

// Matrices, stacks and views (the calling thread's record).

void OGL_matrix_identity(double matrix[16]);
// out = a x b in column-vector convention; out may be a or b.
void OGL_matrix_multiply(double out[16], const double a[16], const double b[16]);
// 16 doubles to 16 floats; correct also when the two overlap.
void OGL_matrix_to_float(float* out, const double* in);
void OGL_matrix_multiply_float(float out[16], const float a[16], const float b[16]);
// False, with out untouched, when the matrix cannot be inverted.
[[nodiscard]] bool OGL_matrix_invert_float(float out[16], const float in[16]);

// Every change below marks the transform changed (flag bits 3 and 4).
void OGL_load_identity();
void OGL_load_modelview(const double matrix[16]);
// Projection of view 0 = the orthographic matrix; copied to every other view when two or more are in use.
void OGL_set_ortho(double left, double right, double bottom, double top, double near_plane, double far_plane);
// The projection or view matrix of one view (0 to 3).
void OGL_load_projection(int32_t view, const double matrix[16]);
void OGL_load_view_matrix(int32_t view, const double matrix[16]);
// The thread's own view count (1 to 4) and the base written to the multi-view block.
void OGL_set_view_count(int32_t count, int32_t view_base = 0);
// The number of views in use: the larger of the thread's own count and the current command buffer's viewport
// count, at most 4.
int32_t OGL_views_used();

// Push or pop the projections of all views used (and their view matrices with more than one view) together with
// the modelview. Overflow and underflow are fatal assertions; pop marks the transform changed.
void OGL_push_transform();
void OGL_pop_transform();
// The modelview alone; same assertions.
void OGL_push_modelview();
void OGL_pop_modelview();

// The transform block.

// Rebuilds the calling thread's block (layout chosen from the current command buffer and its pass) when it was never
// built, the transform changed since (block_current), the layout or the views used changed, or the last block's
// allocation expired; otherwise leaves the last block bound. Needs the thread's current device. Answers the buffer
// holding the block. The flags are left to the draw, which clears bits 0, 3 and 8 once it has bound the block.
gfx_constant_buffer_streaming* OGL_update_transform_constants();
// The buffer of the last block built on the calling thread, or null (the drawing code binds it).
gfx_constant_buffer_streaming* OGL_get_transform_buffer();

// Pure helpers behind the block, for the drawing code and tests.

// The translation split: for a rigid modelview (each rotation column of squared length strictly between 0.999
// and 1.001) the translation projected on each column is rounded to a multiple of 4096 (halves away from zero);
// reduced gets the modelview less that coarse part and offset its negation. Otherwise reduced = the modelview and
// offset 0.
void OGL_split_translation(const double modelview[16], double reduced[16], float offset[3]);
// The rigid inverse: rotation transposed, translation -R^T t.
void OGL_rigid_inverse(const double matrix[16], double inverse[16]);
// The projection as the block holds it: row 1 negated for a top-left origin; row 2 = 0.5 row 3 - 0.5 row 2 for
// reversed depth.
void OGL_adjust_projection(const double projection[16], bool top_left_origin, bool reverse_depth, double out[16]);
// The two blocks from a record; views_used and viewport_count as the build found them.
void OGL_fill_transform_block(const OGL_thread_state& state, OGL_transform_block& block);
void OGL_fill_transform_block_multiview(
    const OGL_thread_state& state, int32_t views_used, int32_t viewport_count, OGL_transform_block_multiview& block);

// The object-space point under a window position: ndc = (2 (x - vx)/vw - 1, 2 (y - vy)/vh - 1, 2 depth - 1, 1);
// out = inverse(projection x modelview) x ndc, divided by its w. False, with out untouched, when the product
// cannot be inverted, w is exactly 0 or the viewport is empty.
[[nodiscard]] bool OGL_unproject(float window_x, float window_y, float depth, const float modelview[16],
    const float projection[16], const int32_t viewport[4], float out[3]);
