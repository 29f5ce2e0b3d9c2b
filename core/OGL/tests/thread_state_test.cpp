// The 2D thread state: the translation split and the transform block, matrix helpers and unprojection, the
// transform stacks and their fatal limits, the rebuild rules of the block against the recording device, the
// device hooks, and the scissor arithmetic and its redundancy cache.

#include "core/OGL/OGL_scissor.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/tests/gfx_recording_commands.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Matrices here are column-major, so elements 12 to 14 are the fourth column and carry the
// translation; the rest stays identity.
void state_translation(double m[16], double x, double y, double z)
{
    OGL_matrix_identity(m);
    m[12] = x;
    m[13] = y;
    m[14] = z;
}

// Maps x from left..right and y from bottom..top onto -1..1. With 0..800, x = 400 gives 400 * 2 /
// 800 - 1 = 0. Element 10 is -1, so z changes sign on the way to clip space, which the
// unprojection cases depend on.
void state_ortho(double p[16], double left, double right, double bottom, double top)
{
    std::fill(p, p + 16, 0.0);
    p[0] = 2.0 / (right - left);
    p[5] = 2.0 / (top - bottom);
    p[10] = -1.0;
    p[12] = -(right + left) / (right - left);
    p[13] = -(top + bottom) / (top - bottom);
    p[15] = 1.0;
}

// Takes floats against the doubles they were computed from, so the comparison needs an absolute
// tolerance; the default suits elements of about unit size.
void state_expect_float_matrix(const float* got, const double* want, float tolerance = 1e-5f)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << "element " << i;
}

// The calling thread's 2D state for one test, freed after it.
class state_scope {
public:
    // Creation hands back a state the thread already has, so a nested scope would share it and the
    // inner destructor would free it under the outer one. Use one scope per thread at a time.
    state_scope() { OGL_create_thread_state(); }
    ~state_scope() { OGL_destroy_thread_state(); }
    state_scope(const state_scope&) = delete;
    state_scope& operator=(const state_scope&) = delete;
};

TEST(ogl_translation_split, moves_whole_multiples_of_4096_out_of_rigid_transforms_only)
{
    const double c = std::cos(0.5);
    const double s = std::sin(0.5);
    struct split_case {
        const char* name;
        double matrix[16];
        float want_offset[3];
        double want_translation[3];
    };
    // The offset is minus the nearest multiple of 4096, and the matrix keeps the remainder:
    // 10000.5 / 4096 is about 2.44, which rounds to 2, so the offset is -8192 and 1808.5 stays. In
    // the rotated case column 0 is (0, 1, 0), so the y translation of 8197 lies along it: the
    // offset lands in component 0 and y keeps 8197 - 8192 = 5.
    const split_case cases[] = {
        { "large x translation", { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10000.5, 0, 0, 1 }, { -8192, 0, 0 },
            { 1808.5, 0, 0 } },
        { "negative translation rounds away from zero", { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -10000.5, 0, 0, 1 },
            { 8192, 0, 0 }, { -1808.5, 0, 0 } },
        { "exact half rounds away from zero", { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 6144, -6144, 0, 1 },
            { -8192, 8192, 0 }, { -2048, 2048, 0 } },
        { "small translation stays", { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2047, 100, -3, 1 }, { 0, 0, 0 },
            { 2047, 100, -3 } },
        { "scaled columns are not rigid", { 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 10000.5, 0, 0, 1 }, { 0, 0, 0 },
            { 10000.5, 0, 0 } },
        { "rotated: offset along the columns", { 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 8197, 0, 1 }, { -8192, 0, 0 },
            { 0, 5, 0 } },
    };
    for (const split_case& k : cases) {
        SCOPED_TRACE(k.name);
        double reduced[16];
        float offset[3];
        OGL_split_translation(k.matrix, reduced, offset);
        for (int i = 0; i < 3; ++i) {
            // Exact comparison is right for the offsets, since small multiples of 4096 have no
            // rounding error in a float.
            EXPECT_EQ(offset[i], k.want_offset[i]) << "offset " << i;
            EXPECT_DOUBLE_EQ(reduced[12 + i], k.want_translation[i]) << "translation " << i;
        }
        // Only the translation may change; the three basis columns, with their bottom-row
        // elements, must come through bit for bit.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(reduced[i], k.matrix[i]) << "element " << i;
    }

    // Any rigid transform: the reduced translation plus the coarse part along the columns is the original.
    const double rotated[16] = { c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 123456.25, -98765.5, 40000.0, 1 };
    double reduced[16];
    float offset[3];
    OGL_split_translation(rotated, reduced, offset);
    for (int row = 0; row < 3; ++row) {
        double rebuilt = reduced[12 + row];
        // Subtracting undoes the split because the offset carries the opposite sign of what was
        // taken out; rotated[k * 4 + row] walks column k, the axis along which offset k is
        // measured.
        for (int k = 0; k < 3; ++k)
            rebuilt -= double(offset[k]) * rotated[k * 4 + row];
        EXPECT_NEAR(rebuilt, rotated[12 + row], 1e-6);
        // Rounding to the nearest multiple leaves at most 2048 along each column. Even with all
        // three remainders at their largest the vector is about 3547 long, so no component can
        // reach the 6144 allowed here.
        EXPECT_LT(std::fabs(reduced[12 + row]), 4096.0 * 1.5);
    }
}

TEST(ogl_transform_block, holds_the_reduced_matrices_and_the_adjusted_projection)
{
    struct block_case {
        const char* name;
        uint8_t top_left;
        uint8_t reverse;
    };
    const block_case cases[] = {
        { "plain", 0, 0 },
        { "top-left origin negates row 1", 1, 0 },
        { "reversed depth remaps row 2", 0, 1 },
        { "both", 1, 1 },
    };
    OGL_thread_state state;
    // x is large enough to be split and y is not: 20 / 4096 rounds to 0, so the block must show
    // one moved axis and one untouched axis.
    state_translation(state.modelview, 10000.5, 20.0, 0.0);
    state_ortho(state.projections[0], 0, 800, 0, 600);
    double kept_projection[16];
    std::memcpy(kept_projection, state.projections[0], sizeof(kept_projection));
    for (const block_case& k : cases) {
        SCOPED_TRACE(k.name);
        state.top_left_origin = k.top_left;
        state.reverse_depth = k.reverse;
        OGL_transform_block block;
        OGL_fill_transform_block(state, block);

        EXPECT_EQ(block.offset[0], -8192.0f);
        EXPECT_EQ(block.offset[1], 0.0f);
        EXPECT_EQ(block.modelview[12], 1808.5f);
        EXPECT_EQ(block.modelview[13], 20.0f);
        // The inverse belongs to the reduced modelview, not to the thread's full one; inverting
        // the original would give -10000.5 here.
        EXPECT_EQ(block.modelview_inverse[12], -1808.5f);
        EXPECT_EQ(block.modelview_inverse[13], -20.0f);

        double want[16];
        std::memcpy(want, kept_projection, sizeof(want));
        for (int column = 0; column < 4; ++column) {
            // Element 1 of each column together make row 1, so negating them flips clip-space y
            // whatever the point is.
            if (k.top_left)
                want[column * 4 + 1] = -want[column * 4 + 1];
            // Row 2 becomes half of row 3 minus half of row 2, that is z' = (w - z) / 2: z = -w
            // goes to w and z = w goes to 0. It reads neither row 0 nor row 1, so the origin flip
            // and this remap can be applied in either order.
            if (k.reverse)
                want[column * 4 + 2] = 0.5 * want[column * 4 + 3] - 0.5 * want[column * 4 + 2];
        }
        state_expect_float_matrix(block.projection, want);
        // P x M takes the point at the reduced origin where the adjusted projection puts it.
        const float x = 1808.5f;
        // Row 0 is the same in all four cases: 1808.5 * 2 / 800 - 1 = 3.52125. The point lies
        // outside the clip range, which does not matter to the arithmetic.
        EXPECT_NEAR(block.modelview_projection[12], want[0] * x + want[12], 1e-4);
        EXPECT_NEAR(block.modelview_projection[14], want[14] + want[2] * x, 1e-4);
        // The thread's own projection is never left adjusted.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(state.projections[0][i], kept_projection[i]);
    }
}

TEST(ogl_transform_block, multiview_block_has_one_set_of_matrices_per_view_used)
{
    OGL_thread_state state;
    OGL_matrix_identity(state.modelview);
    state.view_count = 2;
    // The base is only carried into the block. It does not shift which matrices are read: with a
    // base of 3, block view 0 still comes from view_matrices[0].
    state.view_base = 3;
    for (int view = 0; view < 2; ++view) {
        // The two views shift in opposite directions, so swapped views or one view copied into
        // both slots would fail the checks below.
        state_translation(state.view_matrices[view], view == 0 ? -1.0 : 1.0, 0.0, 0.0);
        state_ortho(state.projections[view], 0, 100, 0, 100);
    }
    OGL_transform_block_multiview block;
    OGL_fill_transform_block_multiview(state, 2, 1, block);
    EXPECT_EQ(block.viewport_count, 1);
    EXPECT_EQ(block.thread_view_count, 2);
    EXPECT_EQ(block.views_used, 2);
    EXPECT_EQ(block.view_base, 3);
    EXPECT_EQ(block.modelview[0][12], -1.0f);
    EXPECT_EQ(block.modelview[1][12], 1.0f);
    EXPECT_EQ(block.modelview_inverse[1][12], -1.0f);
    // View 1 moves the origin to x = 1, and its projection over 0..100 takes that to 2 / 100 * 1 -
    // 1 = -0.98.
    EXPECT_NEAR(block.modelview_projection[1][12], 0.02f * 1.0f - 1.0f, 1e-6);
    // Slots past the views in use must read as zero, not as whatever the memory held before the
    // fill.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(block.modelview[2][i], 0.0f);
        EXPECT_EQ(block.projection[3][i], 0.0f);
    }
}

TEST(ogl_matrices, multiply_follows_column_vectors_and_float_conversion_may_overlap)
{
    // a x b applies b first: scale by 2 after translating by 5 puts the origin at 10.
    double scale[16];
    OGL_matrix_identity(scale);
    scale[0] = scale[5] = scale[10] = 2.0;
    double translate[16];
    state_translation(translate, 5.0, 0.0, 0.0);
    double product[16];
    // The opposite order would translate after scaling and leave element 12 at 5, so this value
    // pins down the argument order.
    OGL_matrix_multiply(product, scale, translate);
    EXPECT_EQ(product[12], 10.0);
    OGL_matrix_multiply(scale, scale, translate); // out aliasing an input
    EXPECT_EQ(scale[12], 10.0);

    double values[16];
    for (int i = 0; i < 16; ++i)
        values[i] = i + 0.5;
    // The floats are written over the doubles they come from. This works going upwards: float i
    // occupies bytes 4i to 4i + 3, which never reach a double that is still unread, since double i
    // + 1 starts at byte 8i + 8. Halves are exact in both types, so the results can be compared
    // exactly.
    OGL_matrix_to_float(reinterpret_cast<float*>(values), values);
    const float* floats = reinterpret_cast<const float*>(values);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(floats[i], float(i) + 0.5f) << i;

    const float singular[16] = {};
    // The 7 is a marker: a failed inversion must leave the output as it was, so a caller may keep
    // a previous value there.
    float inverse[16] = { 7 };
    EXPECT_FALSE(OGL_matrix_invert_float(inverse, singular));
    EXPECT_EQ(inverse[0], 7.0f);
}

TEST(ogl_unproject, inverts_the_projection_and_refuses_what_cannot_be_inverted)
{
    double ortho[16];
    state_ortho(ortho, 0, 800, 0, 600);
    float projection[16];
    OGL_matrix_to_float(projection, ortho);
    double shift[16];
    state_translation(shift, 100.0, 50.0, 0.0);
    float modelview[16];
    OGL_matrix_to_float(modelview, shift);
    const int32_t viewport[4] = { 0, 0, 800, 600 };

    struct unproject_case {
        const char* name;
        float x, y, depth;
        float want[3];
    };
    // The window centre is 0 in normalised coordinates, which the ortho undoes to (400, 300);
    // taking off the modelview shift of (100, 50) leaves (300, 250). Depth 0.5 is normalised z 0,
    // while depth 0 is z = -1 and comes back as +1 because the ortho negates z.
    const unproject_case cases[] = {
        { "window centre", 400, 300, 0.5f, { 300, 250, 0 } },
        { "lower left corner", 0, 0, 0.5f, { -100, -50, 0 } },
        { "depth 0 (z = 1 through this ortho)", 800, 600, 0.0f, { 700, 550, 1 } },
    };
    for (const unproject_case& k : cases) {
        SCOPED_TRACE(k.name);
        float out[3] = {};
        ASSERT_TRUE(OGL_unproject(k.x, k.y, k.depth, modelview, projection, viewport, out));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], k.want[i], 1e-3) << i;
        // The device layer's fallback agrees.
        float plain[3] = {};
        ASSERT_TRUE(gfx_unproject_plain(k.x, k.y, k.depth, modelview, projection, viewport, plain));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(plain[i], out[i], 1e-3) << i;
    }

    const float singular[16] = {};
    const int32_t empty_viewport[4] = { 0, 0, 0, 600 };
    struct refusal_case {
        const char* name;
        const float* projection;
        const int32_t* viewport;
    };
    // One case fails in the matrix inversion, the other because a width of 0 would be a divisor
    // when window x is normalised. Both functions must return false and leave the output alone.
    const refusal_case refusals[] = {
        { "singular product", singular, viewport },
        { "empty viewport", projection, empty_viewport },
    };
    for (const refusal_case& k : refusals) {
        SCOPED_TRACE(k.name);
        float out[3] = { 1, 2, 3 };
        EXPECT_FALSE(OGL_unproject(400, 300, 0.5f, modelview, k.projection, k.viewport, out));
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 2.0f);
        EXPECT_EQ(out[2], 3.0f);
        // This call reuses the array from the first refusal, so its check also relies on that call
        // having left the 1 in place.
        EXPECT_FALSE(gfx_unproject_plain(400, 300, 0.5f, modelview, k.projection, k.viewport, out));
        EXPECT_EQ(out[0], 1.0f);
    }
}

TEST(ogl_thread_state, creation_sets_the_documented_start_and_destroy_frees_it)
{
    // The state belongs to the thread, not to the test, so this holds only if tests that ran
    // earlier on this thread freed theirs.
    EXPECT_EQ(OGL_get_thread_state(), nullptr);
    OGL_thread_state* state = OGL_create_thread_state();
    ASSERT_NE(state, nullptr);
    // A second creation returns the existing state instead of replacing it, so pointers and
    // references already held stay valid.
    EXPECT_EQ(OGL_create_thread_state(), state);
    EXPECT_EQ(state->flags, uint32_t(OGL_flag_never_built));
    EXPECT_EQ(state->view_count, 1);
    EXPECT_EQ(state->scissor_x1, -1);
    EXPECT_EQ(state->scissor_y1, -1);
    EXPECT_EQ(state->text_blend_mode, 1);
    EXPECT_EQ(state->text_two_channel_blend_mode, 2);
    EXPECT_EQ(state->owned, 1);
    for (int i = 0; i < 16; ++i) {
        // In a 4 x 4 array the diagonal is elements 0, 5, 10 and 15, the multiples of 5.
        const double identity = (i % 5 == 0) ? 1.0 : 0.0;
        EXPECT_EQ(state->modelview[i], identity);
        EXPECT_EQ(state->projections[0][i], identity);
        EXPECT_EQ(state->view_matrices[0][i], identity);
        // Projections of views not yet in use start as zeros, not identity.
        EXPECT_EQ(state->projections[1][i], 0.0);
    }
    OGL_destroy_thread_state();
    EXPECT_EQ(OGL_get_thread_state(), nullptr);
    OGL_destroy_thread_state(); // none left: nothing happens
}

TEST(ogl_thread_state, ortho_reaches_every_view_in_use_and_stacks_restore_what_they_saved)
{
    state_scope scope;
    OGL_thread_state& state = OGL_thread();

    OGL_set_ortho(0, 800, 0, 600, -1, 1);
    EXPECT_DOUBLE_EQ(state.projections[0][0], 2.0 / 800);
    EXPECT_DOUBLE_EQ(state.projections[0][12], -1.0);
    EXPECT_EQ(state.projections[1][0], 0.0); // one view: the others are left alone

    OGL_set_view_count(2);
    OGL_set_ortho(-10, 10, -5, 5, -1, 1);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(state.projections[1][i], state.projections[0][i]) << i;

    // Flags are cleared before each step under test so that the check sees only what that step
    // raised.
    state.flags = 0;
    double moved[16];
    state_translation(moved, 3, 4, 5);
    OGL_push_transform();
    EXPECT_EQ(state.flags, 0u); // a push changes nothing that is drawn
    OGL_load_modelview(moved);
    EXPECT_EQ(state.flags, uint32_t(OGL_flag_transform_changed | OGL_flag_transform_touched));
    OGL_set_ortho(0, 1, 0, 1, -1, 1);
    // The inner pair uses the same modelview stack as the outer transform push, so it must be
    // balanced before OGL_pop_transform, or the outer pop would restore the wrong matrix.
    OGL_push_modelview();
    OGL_load_identity();
    OGL_pop_modelview();
    EXPECT_EQ(state.modelview[12], 3.0);
    state.flags = 0;
    OGL_pop_transform();
    EXPECT_EQ(state.flags, uint32_t(OGL_flag_transform_changed | OGL_flag_transform_touched));
    EXPECT_EQ(state.modelview[12], 0.0);
    // The width 20 is from the -10..10 ortho that was current at the push; the 0..1 ortho set in
    // between would give 2. View 1 is checked too because the projections of both views in use
    // must be restored.
    EXPECT_DOUBLE_EQ(state.projections[0][0], 2.0 / 20);
    EXPECT_DOUBLE_EQ(state.projections[1][0], 2.0 / 20);
    EXPECT_EQ(state.mv_stack_top, 0);
    EXPECT_EQ(state.proj_stack_top, 0);
}

class ogl_stack_death : public ::testing::Test {
protected:
    // In this style the child process runs the test binary afresh up to the death statement
    // instead of continuing from a bare fork, which matters when other threads may exist.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ogl_stack_death, overflow_and_underflow_stop_with_the_assertion_text)
{
    struct limit_case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so each case must reach
        // the thread's state through the global calls.
        void (*run)();
        const char* text;
    };
    // A transform push takes a slot on both stacks. Four of them therefore hit the projection
    // limit of 3 long before the modelview limit of 40, and the text shows which assertion fired.
    const limit_case cases[] = {
        { "fourth projection slot",
            [] {
                for (int i = 0; i < 4; ++i)
                    OGL_push_transform();
            },
            "gl->proj_stack_top < 3" },
        { "41st modelview",
            [] {
                for (int i = 0; i < 41; ++i)
                    OGL_push_modelview();
            },
            "gl->mv_stack_top < 40" },
        { "pop of an empty projection stack", [] { OGL_pop_transform(); }, "gl->proj_stack_top > 0" },
        { "pop of an empty modelview stack", [] { OGL_pop_modelview(); }, "gl->mv_stack_top > 0" },
        { "a thread without a state", [] { OGL_destroy_thread_state(), OGL_load_identity(); }, "gl != nullptr" },
    };
    for (const limit_case& k : cases) {
        SCOPED_TRACE(k.name);
        // The statement runs in the child process, so the state created there is never seen by
        // this one; the parent gets its own state from the scope after the loop.
        EXPECT_DEATH(
            {
                OGL_create_thread_state();
                k.run();
            },
            k.text);
    }
    // Exactly at the limits nothing stops.
    state_scope scope;
    for (int i = 0; i < 3; ++i)
        OGL_push_transform();
    // Counting starts at 3 because the three transform pushes already occupy three modelview
    // slots; 37 more fill the stack to exactly 40.
    for (int i = 3; i < 40; ++i)
        OGL_push_modelview();
    EXPECT_EQ(OGL_thread().mv_stack_top, 40);
    // The pops mirror the pushes: the modelviews come off first, so that each transform pop finds
    // its own entry on top of both stacks.
    for (int i = 3; i < 40; ++i)
        OGL_pop_modelview();
    for (int i = 0; i < 3; ++i)
        OGL_pop_transform();
}

// The thread's state over the recording device, with a command buffer in a pass of 800 x 600 for the tests that
// need one.
class ogl_device_fixture : public ::testing::Test {
public:
    void SetUp() override
    {
        m_device.start();
        m_device.attach_thread();
        OGL_create_thread_state();
    }
    void TearDown() override
    {
        OGL_destroy_thread_state();
        // Tests push buffers without popping them, and one that stops at a failed assertion
        // cannot, so the stack is drained here until it is empty.
        while (gfx_command_buffer_stack::depth(&m_device) > 0)
            m_device.pop_command_buffer();
    }

    void begin_buffer()
    {
        m_buffer = m_device.create_command_buffer(gfx_work_graphics, "frame");
        ASSERT_TRUE(m_buffer);
        m_buffer->begin();
        m_device.push_command_buffer(m_buffer.get());
    }

    // Needs begin_buffer first, as the pass is begun without naming a command buffer. A further
    // call replaces the framebuffer and pass handles of the previous one.
    void begin_pass(uint32_t width = 800, uint32_t height = 600)
    {
        m_framebuffer = gfx_object_handle<gfx_recording_framebuffer>(
            new gfx_recording_framebuffer(&m_device, "ui target", width, height));
        gfx_render_pass_desc pass;
        pass.color[0].format = gfx_render_surface_format::rgba8;
        m_pass = gfx_object_handle<gfx_recording_render_pass>(new gfx_recording_render_pass(&m_device, pass, "ui"));
        gfx_begin_render_pass(m_pass.get(), m_framebuffer.get(), gfx_render_pass_begin_desc {}, "ui pass");
    }

    // The cast holds because m_buffer is only ever filled by the recording device.
    gfx_recording_command_buffer& recording() { return *static_cast<gfx_recording_command_buffer*>(m_buffer.get()); }

    size_t count_commands(int number)
    {
        size_t count = 0;
        for (const gfx_recorded_command& command : recording().m_commands)
            count += command.number == number ? 1 : 0;
        return count;
    }

    gfx_recording_command_device m_device;
    gfx_object_handle<gfx_command_buffer> m_buffer;
    gfx_object_handle<gfx_recording_framebuffer> m_framebuffer;
    gfx_object_handle<gfx_recording_render_pass> m_pass;
};

TEST_F(ogl_device_fixture, block_is_rebuilt_only_when_changed_expired_or_its_layout_changes)
{
    OGL_thread_state& state = OGL_thread();
    struct step {
        const char* name;
        void (*change)(ogl_device_fixture&);
        bool rebuilt;
        uint64_t size; // bytes of the block written
    };
    // The order matters: each step starts from the block, flags and command buffer the previous
    // one left behind. Steps that set the flags to 0 do so to prove that the rebuild, or its
    // absence, has another cause than a flag.
    const step steps[] = {
        { "first build", [](ogl_device_fixture&) {}, true, sizeof(OGL_transform_block) },
        { "nothing changed", [](ogl_device_fixture&) { OGL_thread().flags = 0; }, false, sizeof(OGL_transform_block) },
        { "modelview changed", [](ogl_device_fixture&) { OGL_load_identity(); }, true, sizeof(OGL_transform_block) },
        { "asked again before the draw", [](ogl_device_fixture&) {}, false, sizeof(OGL_transform_block) },
        { "changed, and bit 3 taken by the draw context's recording",
            [](ogl_device_fixture&) {
                OGL_load_identity();
                // OGL_load_identity raises two flags and only one is taken away here. The block
                // must still be rebuilt, so the decision cannot hang on transform_changed alone,
                // which other code may clear first.
                OGL_thread().flags &= ~uint32_t(OGL_flag_transform_changed);
            },
            true, sizeof(OGL_transform_block) },
        { "allocation expired",
            [](ogl_device_fixture&) {
                OGL_thread().flags = 0;
                // Nothing about the matrices changes; the memory behind the block stops being
                // valid when the allocator moves on a frame, so the same contents must be written
                // again.
                OGL_get_transform_buffer()->allocator()->advance_frame();
            },
            true, sizeof(OGL_transform_block) },
        { "a command buffer outside a pass routes views",
            [](ogl_device_fixture& f) {
                OGL_thread().flags = 0;
                f.begin_buffer();
            },
            true, sizeof(OGL_transform_block_multiview) },
        { "more views in use",
            [](ogl_device_fixture&) {
                OGL_set_view_count(2);
                // Clearing the flags after the call leaves the differing view count as the only
                // cause. The block's size stays the same, so a check on size alone would miss this
                // rebuild.
                OGL_thread().flags = 0;
            },
            true, sizeof(OGL_transform_block_multiview) },
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change(*this);
        // The counter is compared as a difference, since it keeps growing over the whole table.
        const uint32_t before = state.build_count;
        gfx_constant_buffer_streaming* buffer = OGL_update_transform_constants();
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer, OGL_get_transform_buffer());
        EXPECT_EQ(state.build_count - before, s.rebuilt ? 1u : 0u);
        EXPECT_EQ(buffer->get_memory_ref().size, s.size);
        EXPECT_TRUE(buffer->is_valid());
    }
}

TEST_F(ogl_device_fixture, device_hooks_build_the_block_for_a_draw_and_follow_the_pass)
{
    UTL_scoped_services<gfx_2d_hooks> hooks(OGL_device_hooks());
    UTL_scoped_services<gfx_draw_state_services> draw_state(OGL_draw_state_services());
    OGL_thread_state& state = OGL_thread();
    begin_buffer();
    begin_pass();

    // Raised by hand so that the check below shows the draw clearing a flag that has nothing to do
    // with the matrices.
    state.flags |= OGL_flag_global_uniform_changed;
    gfx_buffer* block = gfx_2d_transform_constants(false);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block, static_cast<gfx_buffer*>(OGL_get_transform_buffer()));
    EXPECT_EQ(state.flags & OGL_flags_cleared_by_draw, 0u);
    const uint32_t builds = state.build_count;
    (void)gfx_2d_transform_constants(false);
    EXPECT_EQ(state.build_count, builds);

    // A pass with the other origin: the block follows it at the next draw.
    gfx_2d_set_top_left_origin(true);
    EXPECT_EQ(state.top_left_origin, 1);
    EXPECT_NE(state.flags & OGL_flag_transform_changed, 0u);
    (void)gfx_2d_transform_constants(true);
    EXPECT_EQ(state.build_count, builds + 1);

    // The draw-state services: a new global uniform and a new pass reach the thread's flags; the view count too.
    gfx_set_global_uniform(4, 2, 1.0f, 2.0f, 3.0f, 4.0f);
    EXPECT_NE(state.flags & OGL_flag_global_uniform_changed, 0u);
    state.flags = 0;
    begin_pass();
    EXPECT_NE(state.flags & OGL_flag_transform_changed, 0u);
    OGL_set_view_count(3);
    EXPECT_EQ(UTL_services<gfx_draw_state_services>::get()->view_count(), 3u);

    // The fallbacks agree with the 2D layer's own answers; a thread without a state gets none.
    EXPECT_EQ(gfx_2d_reversed_depth(false), state.reverse_depth != 0);
    OGL_destroy_thread_state();
    EXPECT_EQ(gfx_2d_transform_constants(false), nullptr);
    gfx_2d_set_top_left_origin(false); // nothing to follow: no effect, no crash
    EXPECT_EQ(gfx_2d_reversed_depth(false), m_device.caps().has_reverse_z);
    // Gives the thread a state again, so the fixture ends the test as it began it.
    OGL_create_thread_state();
}

TEST(ogl_scissor_pixels, maps_snaps_outwards_and_clamps_to_the_viewport)
{
    double identity[16];
    OGL_matrix_identity(identity);
    double pixels[16]; // one unit is one pixel of an 800 x 600 viewport
    state_ortho(pixels, 0, 800, 0, 600);
    double shifted[16];
    state_translation(shifted, 100.0, 50.0, 0.0);
    // Maps x to 800 - x, so a rectangle's left edge lands to the right of its right edge.
    double mirror[16];
    OGL_matrix_identity(mirror);
    mirror[0] = -1.0;
    mirror[12] = 800.0;
    const gfx_viewport screen { 0, 0, 800, 600, 0.0f, 1.0f };
    const gfx_viewport inset { 50, 20, 400, 300, 0.0f, 1.0f };
    double inset_pixels[16];
    state_ortho(inset_pixels, 0, 400, 0, 300);

    struct scissor_case {
        const char* name;
        const double* modelview;
        const double* projection;
        gfx_viewport viewport;
        float x, y, w, h;
        OGL_pixel_rect want;
        int32_t want_width, want_height;
    };
    // The low edge is rounded down and the high edge up: 10.2 gives 10, and 10.2 + 10.5 = 20.7
    // gives 21, so the width is 11. Clamping acts on the edges: x from -40 to 60 becomes 0 to 60,
    // and y from 550 to 650 stops at 600.
    const scissor_case cases[] = {
        { "fractions snap outwards", identity, pixels, screen, 10.2f, 10.2f, 10.5f, 10.5f, { 10, 10, 21, 21 }, 11, 11 },
        { "whole pixels stay", identity, pixels, screen, 0, 0, 800, 600, { 0, 0, 800, 600 }, 800, 600 },
        { "partly outside is clamped", identity, pixels, screen, -40, 550, 100, 100, { 0, 550, 60, 600 }, 60, 50 },
        { "width 0 stays 0", identity, pixels, screen, 30, 30, 0, 10, { 30, 30, 30, 40 }, 0, 10 },
        { "through the modelview", shifted, pixels, screen, 10, 10, 20, 20, { 110, 60, 130, 80 }, 20, 20 },
        { "viewport offset", identity, inset_pixels, inset, 0, 0, 10, 10, { 50, 20, 60, 30 }, 10, 10 },
        { "mirrored reads as empty", mirror, pixels, screen, 10, 10, 20, 20, { 790, 10, 770, 30 }, 0, 20 },
    };
    for (const scissor_case& k : cases) {
        SCOPED_TRACE(k.name);
        const OGL_pixel_rect got = OGL_scissor_pixels(k.modelview, k.projection, k.viewport, k.x, k.y, k.w, k.h);
        EXPECT_EQ(got.x0, k.want.x0);
        EXPECT_EQ(got.y0, k.want.y0);
        EXPECT_EQ(got.x1, k.want.x1);
        EXPECT_EQ(got.y1, k.want.y1);
        // The mirrored case keeps its edges in reversed order, 790 then 770, and width() turns the
        // difference of -20 into 0. Code that subtracts the edges itself would get the negative
        // number.
        EXPECT_EQ(got.width(), k.want_width);
        EXPECT_EQ(got.height(), k.want_height);
    }
}

TEST_F(ogl_device_fixture, scissor_commands_are_sent_only_on_change_and_again_after_a_new_pass)
{
    UTL_scoped_services<gfx_2d_hooks> hooks(OGL_device_hooks());
    UTL_scoped_services<gfx_draw_state_services> draw_state(OGL_draw_state_services());
    begin_buffer();
    begin_pass();
    OGL_set_ortho(0, 800, 0, 600, -1, 1);
    // Drops what beginning the pass recorded, so the counts below start from zero.
    recording().m_commands.clear();

    OGL_set_scissor_rect(10.2f, 10.2f, 10.5f, 10.5f);
    OGL_set_scissor_rect(10.2f, 10.2f, 10.5f, 10.5f);
    EXPECT_EQ(count_commands(gfx_cmd_set_scissor), 1u);
    EXPECT_EQ(count_commands(gfx_cmd_scissor_test), 1u);
    ASSERT_EQ(recording().scissors().size(), 1u);
    EXPECT_EQ(recording().scissors()[0].x, 10);
    EXPECT_EQ(recording().scissors()[0].width, 11u);
    EXPECT_TRUE(m_buffer->scissor_enabled());

    OGL_disable_scissor();
    OGL_disable_scissor();
    OGL_set_scissor_rect(10.2f, 10.2f, 10.5f, 10.5f);
    // Disabling keeps the cached rectangle, so turning the scissor on again with the same values
    // sends only the test switch: the count of 3 is on, off, on, and the repeated calls add
    // nothing.
    EXPECT_EQ(count_commands(gfx_cmd_set_scissor), 1u);
    EXPECT_EQ(count_commands(gfx_cmd_scissor_test), 3u);

    // A new pass put the device scissor back to its render area: the same rectangle must be sent again.
    gfx_end_render_pass();
    begin_pass();
    // The pass boundary may record scissor commands of its own; clearing here makes the count of 1
    // belong to the call that follows.
    recording().m_commands.clear();
    OGL_set_scissor_rect(10.2f, 10.2f, 10.5f, 10.5f);
    EXPECT_EQ(count_commands(gfx_cmd_set_scissor), 1u);
    EXPECT_EQ(recording().scissors()[0].width, 11u);
}

}
