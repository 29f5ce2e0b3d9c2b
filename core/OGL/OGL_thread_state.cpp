/*
 * Keeps a record per thread of the modelview, per-view projection and view matrices, and their
 * stacks, and turns it into the constant block that shaders read. Setters, loads and pops write
 * the matrices and mark the block stale; nothing is computed or uploaded until
 * OGL_update_transform_constants runs, usually through the transform_constants hook of a draw.
 * That call picks a single-view or multiview block, splits large translations off the modelview,
 * applies the origin and depth conventions and maps the result into a streaming buffer.
 * OGL_create_thread_state has to run on a thread before any function that goes through OGL_thread;
 * the hooks and services tolerate a thread without a record. Matrices are column-major, element
 * [column * 4 + row], in double precision until the block is filled.
 */
#include "core/OGL/OGL_thread_state.h"

#include "core/OGL/OGL_scissor.h"
#include "core/TEX/TEX_obj.h"
#include "core/debug/alert.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_texture.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The stack assertions keep the texts and source name the crash reports have always shown for them.
constexpr const char* k_state_transform_source = "core/OGL/OGL_transform";

// A plain pointer rather than a thread_local object with a destructor: a record is freed only when its thread asks
// (OGL_destroy_thread_state), so a worker that is never joined keeps a valid record while static destructors run.
thread_local OGL_thread_state* t_ogl_state = nullptr;

// Any write to a matrix, view count or origin has to end here. block_current is what makes
// OGL_update_transform_constants rebuild; it is separate from the flags, which a draw partly
// clears.
void state_mark_changed(OGL_thread_state& state)
{
    state.flags |= OGL_flag_transform_changed | OGL_flag_transform_touched;
    state.block_current = 0;
}

void state_copy_matrix(double out[16], const double in[16]) { std::memcpy(out, in, sizeof(double) * 16); }

// The 64-bit parameter lets signed and unsigned 32-bit counts arrive without wrapping. Zero and
// negative counts become 1, so callers can index view 0 and loop up to the result without leaving
// the per-view arrays.
int32_t state_clamp_views(int64_t count) { return int32_t(std::clamp<int64_t>(count, 1, OGL_max_views)); }

// The block's matrices for one view: V x M, its rigid inverse, P adjusted and P x V x M.
void state_fill_view(const OGL_thread_state& state, const double reduced[16], const double view[16],
    const double projection[16], float modelview_out[16], float inverse_out[16], float projection_out[16],
    float product_out[16])
{
    // The work stays in double until the four conversions at the end, so rounding to float happens
    // once per output and not once per multiplication. The product uses the adjusted projection,
    // so both projection outputs agree on the y direction and depth range.
    double view_modelview[16];
    OGL_matrix_multiply(view_modelview, view, reduced);
    double inverse[16];
    OGL_rigid_inverse(view_modelview, inverse);
    double adjusted[16];
    OGL_adjust_projection(projection, state.top_left_origin != 0, state.reverse_depth != 0, adjusted);
    double product[16];
    OGL_matrix_multiply(product, adjusted, view_modelview);
    OGL_matrix_to_float(modelview_out, view_modelview);
    OGL_matrix_to_float(inverse_out, inverse);
    OGL_matrix_to_float(projection_out, adjusted);
    OGL_matrix_to_float(product_out, product);
}

// Marks the block stale only on a real change: draws that keep asking for the same origin go on
// sharing one upload.
void state_set_origin(OGL_thread_state& state, bool top_left_origin)
{
    const uint8_t origin = top_left_origin ? 1 : 0;
    if (state.top_left_origin != origin) {
        state.top_left_origin = origin;
        state_mark_changed(state);
    }
}

}

OGL_thread_state::OGL_thread_state() = default;
OGL_thread_state::~OGL_thread_state() = default;

// Creation and access.

OGL_thread_state* OGL_create_thread_state()
{
    // A second call on the same thread returns the existing record untouched, with its matrices
    // and stacks as they were.
    if (t_ogl_state)
        return t_ogl_state;
    auto* state = new OGL_thread_state;
    // This flag forces a build in OGL_update_transform_constants whatever block_current says.
    state->flags = OGL_flag_never_built;
    OGL_matrix_identity(state->modelview);
    // Only view 0 is given matrices here, which matches the view count of 1 set below.
    OGL_matrix_identity(state->view_matrices[0]);
    OGL_matrix_identity(state->projections[0]);
    state->view_count = 1;
    const gfx_logical_device* device = gfx_get_current_device();
    // Taken from the device that is current at creation; with none current the record starts with
    // conventional depth.
    state->reverse_depth = (device && device->caps().has_reverse_z) ? 1 : 0;
    state->text_blend_mode = OGL_blend_normal;
    state->text_two_channel_blend_mode = OGL_blend_premultiply;
    state->scissor_x1 = -1;
    state->scissor_y1 = -1;
    state->owned = 1;
    t_ogl_state = state;
    return state;
}

void OGL_destroy_thread_state()
{
    OGL_thread_state* state = t_ogl_state;
    if (!state)
        return;
    // The thread lets go of the record before it is deleted, so a lookup made during destruction
    // finds null and not a half-destroyed record. A record whose owned is 0 is only detached.
    t_ogl_state = nullptr;
    if (state->owned)
        delete state;
}

OGL_thread_state* OGL_get_thread_state() { return t_ogl_state; }

// For callers that require a record. Code that may run on a thread without one uses
// OGL_get_thread_state and tests for null.
OGL_thread_state& OGL_thread()
{
    if (!t_ogl_state)
        assert_failed("gl != nullptr", k_state_transform_source, __LINE__);
    return *t_ogl_state;
}

// The lambdas capture nothing and look the record up at each call, so one table serves every
// thread and acts on the state of whichever thread calls it.
gfx_2d_hooks OGL_device_hooks()
{
    return {
        .transform_constants = [](bool top_left_origin) -> gfx_buffer* {
            OGL_thread_state* state = OGL_get_thread_state();
            // Checked up front because OGL_update_transform_constants asserts on a missing record
            // or device, while this hook answers null.
            if (!state || !gfx_get_current_device())
                return nullptr;
            // The origin goes in before the build, since the y flip is baked into the projection
            // in the block.
            state_set_origin(*state, top_left_origin);
            gfx_buffer* buffer = OGL_update_transform_constants();
            // Cleared after the build, which still reads the flags. block_current is left alone,
            // so an unchanged next draw can reuse the buffer.
            state->flags &= ~OGL_flags_cleared_by_draw;
            return buffer;
        },
        .set_top_left_origin =
            [](bool top_left_origin) {
                if (OGL_thread_state* state = OGL_get_thread_state())
                    state_set_origin(*state, top_left_origin);
            },
        .reversed_depth =
            [] {
                // The thread's own setting wins over the device capability, so the answer matches
                // the depth convention that OGL_adjust_projection is given for this thread.
                if (const OGL_thread_state* state = OGL_get_thread_state())
                    return state->reverse_depth != 0;
                const gfx_logical_device* device = gfx_get_current_device();
                return device && device->caps().has_reverse_z;
            },
        .unproject = &OGL_unproject,
        .default_texture = []() -> gfx_bindable_image* {
            // The texture manager's global keeps the texture alive; the handle here is only a look at it.
            return TEX_get_default_texture().get();
        },
    };
}

gfx_draw_state_services OGL_draw_state_services()
{
    return {
        .mark_draw_state_dirty =
            [] {
                if (OGL_thread_state* state = OGL_get_thread_state()) {
                    state_mark_changed(*state);
                    OGL_forget_device_scissor(*state);
                }
            },
        .mark_global_uniforms_changed =
            [] {
                if (OGL_thread_state* state = OGL_get_thread_state())
                    state->flags |= OGL_flag_global_uniform_changed;
            },
        .view_count = []() -> uint32_t {
            // Reports the thread's own count, clamped; unlike OGL_views_used it does not take the
            // viewport count into account.
            const OGL_thread_state* state = OGL_get_thread_state();
            return state ? uint32_t(state_clamp_views(state->view_count)) : 1u;
        },
    };
}

// Matrices.

void OGL_matrix_identity(double matrix[16])
{
    // Multiples of 5 (0, 5, 10, 15) are the diagonal of a 4 x 4 matrix.
    for (int i = 0; i < 16; ++i)
        matrix[i] = (i % 5 == 0) ? 1.0 : 0.0;
}

// Computes a x b, so a point goes through b first and then a. The sum is collected in a local
// array, which lets out be the same matrix as a or b.
void OGL_matrix_multiply(double out[16], const double a[16], const double b[16])
{
    double result[16];
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + row] * b[column * 4 + k];
            result[column * 4 + row] = sum;
        }
    }
    state_copy_matrix(out, result);
}

void OGL_matrix_to_float(float* out, const double* in)
{
    // Through a copy: a caller may convert a matrix in place, where the floats overwrite the doubles' first half.
    double copy[16];
    std::memcpy(copy, in, sizeof(copy));
    for (int i = 0; i < 16; ++i)
        out[i] = float(copy[i]);
}

void OGL_matrix_multiply_float(float out[16], const float a[16], const float b[16])
{
    float result[16];
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + row] * b[column * 4 + k];
            result[column * 4 + row] = sum;
        }
    }
    std::memcpy(out, result, sizeof(result));
}

// Returns false and leaves out untouched when there is no usable inverse. The cofactors go to a
// local array first, so out may be m itself.
bool OGL_matrix_invert_float(float out[16], const float m[16])
{
    // Cofactor expansion (the adjugate over the determinant).
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14]
        + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14]
        - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13]
        + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13]
        - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14]
        - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14]
        + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13]
        - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13]
        + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7]
        - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14]
        - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13]
        + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13]
        - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7]
        + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7]
        - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7]
        + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6]
        - m[8] * m[2] * m[5];
    // This is element (0, 0) of adjugate x m, which equals the determinant, so the cofactors
    // already computed are reused.
    const float determinant = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // The finite test also catches NaN, which compares unequal to zero and would otherwise spread
    // through the whole result. Only an exact zero counts as singular.
    if (determinant == 0.0f || !std::isfinite(determinant))
        return false;
    const float scale = 1.0f / determinant;
    for (int i = 0; i < 16; ++i)
        out[i] = inv[i] * scale;
    return true;
}

void OGL_load_identity()
{
    OGL_thread_state& state = OGL_thread();
    OGL_matrix_identity(state.modelview);
    state_mark_changed(state);
}

void OGL_load_modelview(const double matrix[16])
{
    OGL_thread_state& state = OGL_thread();
    state_copy_matrix(state.modelview, matrix);
    state_mark_changed(state);
}

// Maps left..right and bottom..top to -1..1, and z from -near_plane to -far_plane to -1..1. With
// left 0 and right 800, p[0] is 0.0025 and p[12] is -1, so x = 800 lands on 2 - 1 = 1. Each pair
// of bounds must differ, since their difference is a divisor. Origin flip and reversed depth are
// not applied here but when the block is built.
void OGL_set_ortho(double left, double right, double bottom, double top, double near_plane, double far_plane)
{
    OGL_thread_state& state = OGL_thread();
    double* p = state.projections[0];
    std::fill(p, p + 16, 0.0);
    p[0] = 2.0 / (right - left);
    p[5] = 2.0 / (top - bottom);
    p[10] = -2.0 / (far_plane - near_plane);
    p[12] = -(right + left) / (right - left);
    p[13] = -(top + bottom) / (top - bottom);
    p[14] = -(far_plane + near_plane) / (far_plane - near_plane);
    p[15] = 1.0;
    state_mark_changed(state);
    const int32_t used = OGL_views_used();
    // With several views in use, every view up to OGL_max_views gets the same projection, not just
    // those in use, so a later rise in the count finds it in place. With one view the others keep
    // what they had.
    if (used >= 2)
        for (int32_t view = 1; view < OGL_max_views; ++view)
            state_copy_matrix(state.projections[view], p);
}

// The matrix is stored as given, without origin flip or depth reversal; OGL_adjust_projection
// applies those to a copy at build time. Loading an already adjusted matrix would apply them
// twice.
void OGL_load_projection(int32_t view, const double matrix[16])
{
    UTL_ASSERT(view >= 0 && view < OGL_max_views);
    OGL_thread_state& state = OGL_thread();
    state_copy_matrix(state.projections[view], matrix);
    state_mark_changed(state);
}

// View matrices take effect only in the multiview block; the single-view block uses an identity
// view in their place, even for view 0.
void OGL_load_view_matrix(int32_t view, const double matrix[16])
{
    UTL_ASSERT(view >= 0 && view < OGL_max_views);
    OGL_thread_state& state = OGL_thread();
    state_copy_matrix(state.view_matrices[view], matrix);
    state_mark_changed(state);
}

// The count is clamped to 1..OGL_max_views, while view_base is stored as given and passed on to
// the multiview block.
void OGL_set_view_count(int32_t count, int32_t view_base)
{
    OGL_thread_state& state = OGL_thread();
    state.view_count = state_clamp_views(count);
    state.view_base = view_base;
    state_mark_changed(state);
}

// The larger of the thread's count and the current viewport count, clamped: a count of 1 with two
// viewports gives 2. It can therefore change without any call that marks the block stale.
int32_t OGL_views_used()
{
    const OGL_thread_state& state = OGL_thread();
    return state_clamp_views(std::max<int64_t>(state.view_count, gfx_get_current_viewport_count()));
}

// Stacks.

void OGL_push_modelview()
{
    OGL_thread_state& state = OGL_thread();
    // mv_stack_top is the index of the next free slot, so it has to be below the depth before the
    // write. The current modelview does not change, so the block stays current.
    if (!(state.mv_stack_top < OGL_modelview_stack_depth))
        assert_failed("gl->mv_stack_top < 40", k_state_transform_source, __LINE__);
    state_copy_matrix(state.modelview_stack[state.mv_stack_top], state.modelview);
    ++state.mv_stack_top;
}

void OGL_pop_modelview()
{
    OGL_thread_state& state = OGL_thread();
    if (!(state.mv_stack_top > 0))
        assert_failed("gl->mv_stack_top > 0", k_state_transform_source, __LINE__);
    // The decrement comes first because the top points one past the last saved matrix.
    --state.mv_stack_top;
    state_copy_matrix(state.modelview, state.modelview_stack[state.mv_stack_top]);
    state_mark_changed(state);
}

// Takes a slot on both the projection and the modelview stack, so it must be paired with
// OGL_pop_transform; a bare OGL_pop_modelview would leave the two stacks out of step.
void OGL_push_transform()
{
    OGL_thread_state& state = OGL_thread();
    if (!(state.proj_stack_top < OGL_projection_stack_depth))
        assert_failed("gl->proj_stack_top < 3", k_state_transform_source, __LINE__);
    // Every view is saved; the pop puts back those in use then.
    OGL_projection_slot& slot = state.projection_stack[state.proj_stack_top];
    std::memcpy(slot.projections, state.projections, sizeof(slot.projections));
    std::memcpy(slot.views, state.view_matrices, sizeof(slot.views));
    ++state.proj_stack_top;
    OGL_push_modelview();
}

void OGL_pop_transform()
{
    OGL_thread_state& state = OGL_thread();
    if (!(state.proj_stack_top > 0))
        assert_failed("gl->proj_stack_top > 0", k_state_transform_source, __LINE__);
    --state.proj_stack_top;
    const OGL_projection_slot& slot = state.projection_stack[state.proj_stack_top];
    // Counted at the pop and not remembered from the push. If the viewport count fell in between,
    // the higher views keep their current matrices.
    const int32_t used = OGL_views_used();
    for (int32_t view = 0; view < used; ++view) {
        state_copy_matrix(state.projections[view], slot.projections[view]);
        // With a single view the view matrices are left as they are; the single-view block does
        // not read them.
        if (used > 1)
            state_copy_matrix(state.view_matrices[view], slot.views[view]);
    }
    // Also marks the block stale, which covers the projections restored above.
    OGL_pop_modelview();
}

// The transform block.

void OGL_split_translation(const double modelview[16], double reduced[16], float offset[3])
{
    // Moves the bulk of a large translation into offset, in multiples of 4096 along the
    // modelview's own axes, so the float matrix holds only a small remainder. For a point p,
    // modelview x p equals reduced x (p - offset). With no rotation and an x translation of
    // -10000, coarse is -8192, the remainder -1808 and offset 8192: a point at 10010 gives 1818 -
    // 1808 = 10, as before. The early return below leaves the full matrix and a zero offset.
    state_copy_matrix(reduced, modelview);
    offset[0] = offset[1] = offset[2] = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const double* column = modelview + k * 4;
        const double length = column[0] * column[0] + column[1] * column[1] + column[2] * column[2];
        // The value is a squared length. The projection onto the columns below works only for unit
        // axes, so a scaled matrix is not split; the negated test sends NaN the same way.
        if (!(length > 0.999 && length < 1.001))
            return;
    }
    const double* t = modelview + 12;
    double coarse[3];
    for (int k = 0; k < 3; ++k) {
        const double* column = modelview + k * 4;
        // Dotting with the columns applies the transposed rotation, which expresses the
        // translation in the model's axes.
        const double along = t[0] * column[0] + t[1] * column[1] + t[2] * column[2];
        // std::round takes halves away from zero; the offset is what a float holds of the multiple.
        coarse[k] = double(float(std::round(along / 4096.0) * 4096.0));
    }
    // Subtracts the float-rounded multiples, the very values offset will hold, so the two parts
    // still add up to the original translation.
    for (int row = 0; row < 3; ++row)
        reduced[12 + row]
            = t[row] - (coarse[0] * modelview[row] + coarse[1] * modelview[4 + row] + coarse[2] * modelview[8 + row]);
    for (int k = 0; k < 3; ++k)
        offset[k] = float(-coarse[k]);
}

// Transposes the 3 x 3 part and rotates the negated translation back, which is the inverse only
// for a rotation plus translation with a last row of 0, 0, 0, 1. The output is zeroed before m is
// read, so the two must be different arrays.
void OGL_rigid_inverse(const double m[16], double inverse[16])
{
    std::fill(inverse, inverse + 16, 0.0);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            inverse[column * 4 + row] = m[row * 4 + column];
    for (int row = 0; row < 3; ++row)
        inverse[12 + row] = -(m[row * 4 + 0] * m[12] + m[row * 4 + 1] * m[13] + m[row * 4 + 2] * m[14]);
    inverse[15] = 1.0;
}

// Each step rewrites one output row across the four columns. The top-left origin negates the y
// row. Reversed depth replaces z with 0.5w - 0.5z, so a z/w of -1 (near) becomes 1 and a z/w of 1
// (far) becomes 0. Without reversed depth z keeps its -1..1 range.
void OGL_adjust_projection(const double projection[16], bool top_left_origin, bool reverse_depth, double out[16])
{
    state_copy_matrix(out, projection);
    for (int column = 0; column < 4; ++column) {
        if (top_left_origin)
            out[column * 4 + 1] = -out[column * 4 + 1];
        if (reverse_depth)
            out[column * 4 + 2] = 0.5 * out[column * 4 + 3] - 0.5 * out[column * 4 + 2];
    }
}

void OGL_fill_transform_block(const OGL_thread_state& state, OGL_transform_block& block)
{
    // The whole struct is copied to the buffer later, so padding and fields not filled below must
    // hold zeros and not stack contents.
    std::memset(&block, 0, sizeof(block));
    double reduced[16];
    OGL_split_translation(state.modelview, reduced, block.offset);
    // An identity view stands in for view_matrices[0], so here V x M is just the reduced
    // modelview.
    double identity[16];
    OGL_matrix_identity(identity);
    state_fill_view(state, reduced, identity, state.projections[0], block.modelview, block.modelview_inverse,
        block.projection, block.modelview_projection);
}

void OGL_fill_transform_block_multiview(
    const OGL_thread_state& state, int32_t views_used, int32_t viewport_count, OGL_transform_block_multiview& block)
{
    std::memset(&block, 0, sizeof(block));
    // Clamped before it is stored and used as the loop bound, since it indexes the per-view
    // arrays. The viewport count beside it is stored as passed.
    views_used = state_clamp_views(views_used);
    block.viewport_count = viewport_count;
    block.thread_view_count = state.view_count;
    block.views_used = views_used;
    block.view_base = state.view_base;
    double reduced[16];
    // Split once, before any view matrix is applied, so all views share one offset.
    OGL_split_translation(state.modelview, reduced, block.offset);
    for (int32_t view = 0; view < views_used; ++view)
        state_fill_view(state, reduced, state.view_matrices[view], state.projections[view], block.modelview[view],
            block.modelview_inverse[view], block.projection[view], block.modelview_projection[view]);
}

// Returns the thread's buffer with an up-to-date block, uploading only when something changed. It
// needs a thread record and a current device. It clears none of the flags; the transform_constants
// hook does that.
gfx_constant_buffer_streaming* OGL_update_transform_constants()
{
    OGL_thread_state& state = OGL_thread();
    gfx_logical_device* device = gfx_get_current_device();
    UTL_ASSERT(device != nullptr);
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    // The same test the shader lookup makes for its view-routing instance, so the block and the shader agree.
    const bool multiview = buffer && (!buffer->render_pass() || buffer->render_pass()->can_route_views());
    const int32_t views_used = multiview ? OGL_views_used() : 1;

    bool rebuild = (state.flags & OGL_flag_never_built) != 0 || !state.block_current;
    // The two block structs have different layouts, so a switch between single-view and multiview
    // drops the buffer and the code below makes and fills a new one.
    if (state.transform_buffer && state.transform_buffer_multiview != multiview)
        state.transform_buffer.reset();
    if (!state.transform_buffer) {
        state.transform_buffer = std::make_unique<gfx_constant_buffer_streaming>(
            static_cast<gfx_buffer_factory*>(device), gfx_buffer_usage_constant);
        state.transform_buffer_multiview = multiview;
        rebuild = true;
    }
    // Catches a viewport count that changed since the last build, which does not reset
    // block_current.
    if (multiview && views_used != state.built_views_used)
        rebuild = true;
    // Unchanged matrices are not enough: the buffer itself must also still report valid contents,
    // or the block is written again.
    if (!rebuild && state.transform_buffer->is_valid())
        return state.transform_buffer.get();

    if (multiview) {
        // Filled on the stack and then copied, so the mapped range is only written, in one pass.
        OGL_transform_block_multiview block;
        OGL_fill_transform_block_multiview(state, views_used, int32_t(gfx_get_current_viewport_count()), block);
        uint8_t* target = state.transform_buffer->map(sizeof(block));
        UTL_ASSERT(target != nullptr);
        std::memcpy(target, &block, sizeof(block));
    } else {
        OGL_transform_block block;
        OGL_fill_transform_block(state, block);
        uint8_t* target = state.transform_buffer->map(sizeof(block));
        UTL_ASSERT(target != nullptr);
        std::memcpy(target, &block, sizeof(block));
    }
    state.transform_buffer->unmap();
    // Recorded only once the upload is complete; the next call compares against these values to
    // decide whether it can skip the work.
    state.built_views_used = views_used;
    state.block_current = 1;
    ++state.build_count;
    return state.transform_buffer.get();
}

// Only looks: it builds nothing, so the result is null before the first build and may hold an
// older block after a matrix change.
gfx_constant_buffer_streaming* OGL_get_transform_buffer()
{
    const OGL_thread_state* state = OGL_get_thread_state();
    return state ? state->transform_buffer.get() : nullptr;
}

// Maps a window position and a depth in 0..1 back through projection x modelview. The matrices are
// used as given, with no origin flip or depth reversal. With viewport {0, 0, 800, 600}, the window
// point (400, 300) at depth 0.5 becomes (0, 0, 0) in normalized coordinates. On false, out is not
// written.
bool OGL_unproject(float window_x, float window_y, float depth, const float modelview[16], const float projection[16],
    const int32_t viewport[4], float out[3])
{
    // An empty viewport would divide by zero and answer NaN as if it were a point.
    if (viewport[2] <= 0 || viewport[3] <= 0)
        return false;
    float product[16];
    OGL_matrix_multiply_float(product, projection, modelview);
    float inverse[16];
    if (!OGL_matrix_invert_float(inverse, product))
        return false;
    const float ndc[4] = { 2.0f * (window_x - float(viewport[0])) / float(viewport[2]) - 1.0f,
        2.0f * (window_y - float(viewport[1])) / float(viewport[3]) - 1.0f, 2.0f * depth - 1.0f, 1.0f };
    float result[4] = {};
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            result[row] += inverse[column * 4 + row] * ndc[column];
    // A zero w means the point lies at infinity, and the perspective divide below would have no
    // finite answer.
    if (result[3] == 0.0f)
        return false;
    for (int i = 0; i < 3; ++i)
        out[i] = result[i] / result[3];
    return true;
}
