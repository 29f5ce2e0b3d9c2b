// The palette, the palette image, framebuffer descriptions (also built into real targets on the Vulkan test device)
// and the 2D module's start-up tables.

#include "core/OGL/OGL_framebuffer.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_settings.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/TEX/TEX_readers.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_command_buffer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <tuple>

namespace {

// Restores the built-in palette after a test that changes it.
class palette_test : public ::testing::Test {
protected:
    // The palette is one global object shared by the whole program, so each test starts by putting
    // the entries back instead of relying on what ran before it.
    void SetUp() override { OGL_palette_init_defaults(); }
    void TearDown() override
    {
        // The tint is put back by hand, so a test that changed it cannot colour the entries that a
        // later test reads.
        OGL_get_palette().tint = { 1.0f, 1.0f, 1.0f };
        OGL_palette_init_defaults();
    }
};

// EXPECT_FLOAT_EQ allows a difference of 4 units in the last place, so products such as 0.3f * s
// may round differently in the palette's code and in the test without failing.
void expect_rgb(const OGL_rgb& got, float r, float g, float b)
{
    EXPECT_FLOAT_EQ(got.r, r);
    EXPECT_FLOAT_EQ(got.g, g);
    EXPECT_FLOAT_EQ(got.b, b);
}

TEST_F(palette_test, built_in_colours)
{
    struct colour_case {
        int index;
        float r, g, b;
    };
    // These are read straight from the entries, not through OGL_palette_color, so no tint takes
    // part. Entries 82 and 87 are black here because the defaults leave them so; they get a colour
    // once OGL_palette_animate has run.
    const colour_case cases[] = {
        { 0, 1, 1, 1 },
        { 1, 1, 0.2f, 0.2f },
        { 3, 0, 0.8f, 0 },
        { 8, 0.7f, 0.7f, 0.7f },
        { 9, 0, 0, 0 },
        { 21, 0, 0, 0 },
        { 22, 14 / 255.0f, 16 / 255.0f, 16 / 255.0f },
        { 23, 0, 129 / 255.0f, 179 / 255.0f },
        { 24, 179 / 255.0f, 188 / 255.0f, 189 / 255.0f },
        { 25, 179 / 255.0f, 188 / 255.0f, 189 / 255.0f },
        { 37, 186 / 255.0f, 65 / 255.0f, 69 / 255.0f },
        { 43, 237 / 255.0f, 30 / 255.0f, 121 / 255.0f },
        { 44, 1, 1, 1 },
        { 48, 0, 0, 0 },
        { 50, 0, 0, 0 },
        { 51, 1, 1, 1 },
        { 64, 0, 0.6f, 0 },
        { 73, 0.15f, 0.15f, 0.6f },
        { 75, 0, 0, 0 },
        { 82, 0, 0, 0 },
        { 87, 0, 0, 0 },
        { 88, 216 / 255.0f, 199 / 255.0f, 1 },
        { 89, 0, 0, 0 },
        { 90, 0, 0, 0 },
        { 92, 0.568f, 0.855f, 1 },
        { 98, 0.882f, 0.635f, 0.02f },
        { 99, 0.95f, 0.4f, 0.16f },
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.index);
        expect_rgb(OGL_get_palette().entries[c.index], c.r, c.g, c.b);
    }
    expect_rgb(OGL_get_palette().tint, 1, 1, 1);
    // The quotients are exact: the same float the 0..255 design value gives.
    EXPECT_EQ(OGL_get_palette().entries[22].r, 14.0f / 255.0f);
}

TEST_F(palette_test, tint_applies_below_ten_only)
{
    // Three different factors, so that a channel multiplied by another channel's tint would show.
    OGL_get_palette().tint = { 0.5f, 0.25f, 1.0f };
    expect_rgb(OGL_palette_color(0), 0.5f, 0.25f, 1.0f);
    // The tint multiplies channel by channel: entry 1 is (1, 0.2, 0.2), which gives 1 * 0.5 = 0.5,
    // 0.2 * 0.25 = 0.05 and 0.2 * 1 = 0.2.
    expect_rgb(OGL_palette_color(1), 0.5f, 0.05f, 0.2f);
    // Entry 44 is white like entry 0, so a tint reaching past the low entries would be visible in
    // it.
    expect_rgb(OGL_palette_color(44), 1.0f, 1.0f, 1.0f);
    expect_rgb(OGL_palette_color(10), 0.0f, 0.0f, 0.0f);
    // The alpha is never tinted.
    EXPECT_FLOAT_EQ(OGL_palette_rgba(0, 0.5f).a, 0.5f);
}

TEST_F(palette_test, set_restore_and_bad_indices)
{
    OGL_palette_set(89, 0.1f, 0.2f, 0.3f);
    expect_rgb(OGL_palette_color(89), 0.1f, 0.2f, 0.3f);

    // The copy takes the whole struct, so the byte comparison after the loop also notices a
    // rejected write that landed in a neighbouring entry or in the tint.
    const OGL_palette before = OGL_get_palette();
    // Valid indices run from 0 to 99. The first two values sit just outside each end, and the
    // third would reach far beyond the table if it were used as an offset. A bad index is ignored
    // when setting and reads as black.
    for (int bad : { -1, 100, 1 << 30 }) {
        SCOPED_TRACE(bad);
        OGL_palette_set(bad, 0.5f, 0.5f, 0.5f);
        expect_rgb(OGL_palette_color(bad), 0.0f, 0.0f, 0.0f);
    }
    EXPECT_EQ(std::memcmp(&before, &OGL_get_palette(), sizeof before), 0);

    OGL_palette_init_defaults();
    expect_rgb(OGL_palette_color(89), 0.0f, 0.0f, 0.0f);
}

TEST_F(palette_test, pulsing_entries_follow_the_running_time)
{
    for (float t : { 0.0f, 0.25f, 3.7f }) {
        SCOPED_TRACE(t);
        OGL_palette_animate(t);
        // The pulse swings between 0.8 and 1.0 around 0.9. At t = 0.25 it is sin(2.5) * 0.1 + 0.9,
        // about 0.96. The entries below are fixed fractions of this one factor, so they brighten
        // and dim together.
        const float s = std::sin(10.0f * t) * 0.1f + 0.9f;
        expect_rgb(OGL_palette_color(82), s, s, s);
        expect_rgb(OGL_palette_color(83), s, 0.5f * s, 0.0f);
        expect_rgb(OGL_palette_color(84), s, 0.3f * s, 0.3f * s);
        expect_rgb(OGL_palette_color(85), 0.3f * s, 0.3f * s, s);
        expect_rgb(OGL_palette_color(86), 0.2f * s, 0.8f * s, 0.2f * s);
        expect_rgb(OGL_palette_color(87), 0.7f * s, 0.7f * s, 0.2f * s);
        // Neighbours stay as they were.
        expect_rgb(OGL_palette_color(81), 1.0f, 1.0f, 0.0f);
        expect_rgb(OGL_palette_color(88), 216 / 255.0f, 199 / 255.0f, 1.0f);
    }
    // Going back to time zero must give exactly the resting 0.9, which shows that the colours are
    // computed from the time passed in and do not build up from one call to the next.
    OGL_palette_animate(0.0f);
    expect_rgb(OGL_palette_color(82), 0.9f, 0.9f, 0.9f);
}

TEST_F(palette_test, apply_sets_the_current_colour_and_the_draw_slot)
{
    // OGL_palette_apply writes the current colour into the calling thread's 2D state, so that
    // state has to exist before the first call.
    OGL_thread_state* state = OGL_create_thread_state();
    ASSERT_NE(state, nullptr);
    struct apply_case {
        int index;
        float alpha;
        OGL_rgba want;
    };
    // The colours are the built-in entries under a white tint, which the fixture guarantees; entry
    // 3 lies in the tinted range. Index 200 is out of range and gives black, but the alpha passed
    // with it still counts.
    const apply_case cases[] = {
        { 3, 0.995f, { 0.0f, 0.8f, 0.0f, 1.0f } }, // just short of opaque counts as opaque
        { 3, 0.99f, { 0.0f, 0.8f, 0.0f, 0.99f } }, // the limit itself is kept
        { 44, 0.5f, { 1.0f, 1.0f, 1.0f, 0.5f } },
        { 37, 0.0f, { 186 / 255.0f, 65 / 255.0f, 69 / 255.0f, 0.0f } },
        { 200, 1.0f, { 0.0f, 0.0f, 0.0f, 1.0f } },
    };
    for (const apply_case& c : cases) {
        SCOPED_TRACE(c.index);
        OGL_palette_apply(c.index, c.alpha);
        // One call has to update two places, the thread's current colour and the draw slot of the
        // global uniform block. Both are compared with the same expected value, so they cannot
        // drift apart unnoticed.
        const OGL_rgba current { state->color[0], state->color[1], state->color[2], state->color[3] };
        EXPECT_EQ(current, c.want);
        const float* slot = gfx_get_global_uniform_block().values[OGL_color_slot_draw];
        EXPECT_EQ((OGL_rgba { slot[0], slot[1], slot[2], slot[3] }), c.want);
    }
    OGL_destroy_thread_state();
}

TEST_F(palette_test, colour_slot_marks_the_block_only_on_change)
{
    const OGL_rgba outline { 0.25f, 0.5f, 0.75f, 1.0f };
    OGL_set_color_slot(OGL_color_slot_outline, outline);
    EXPECT_TRUE(gfx_get_global_uniform_block().dirty);
    const float* slot = gfx_get_global_uniform_block().values[OGL_color_slot_outline];
    EXPECT_EQ((OGL_rgba { slot[0], slot[1], slot[2], slot[3] }), outline);

    // The flag is lowered by hand, so that the next check sees the effect of the second call
    // alone.
    gfx_clear_global_uniforms_dirty();
    // The same four values, this time through the overload that takes floats: equal contents must
    // leave the flag down. The call after it changes nothing but the alpha, which is enough to
    // raise the flag again.
    OGL_set_color_slot(OGL_color_slot_outline, 0.25f, 0.5f, 0.75f, 1.0f);
    EXPECT_FALSE(gfx_get_global_uniform_block().dirty);
    OGL_set_color_slot(OGL_color_slot_outline, 0.25f, 0.5f, 0.75f, 0.5f);
    EXPECT_TRUE(gfx_get_global_uniform_block().dirty);
}

// The toolkit reads its accent swatches from the embedded palette image the way this test does: decoded as RGB,
// rows bottom-up, swatch k at column W - 2 of row H/16 + k * H/8.
TEST(palette_image, eight_distinct_swatches_at_the_sample_points)
{
    // The reader sets this to a buffer that the caller then owns; it is given back with std::free
    // at the end of the test.
    uint8_t* pixels = nullptr;
    TEX_image_info info;
    ASSERT_TRUE(TEX_read_image_file("RESOURCE:palette.png", pixels, gfx_render_surface_format::rgb8, 0, 0, info));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(info.format, gfx_render_surface_format::rgb8);
    // The sampling below needs these sizes: a width of 2 keeps column W - 2 inside the row, and a
    // height of 16 makes H/16 at least 1.
    ASSERT_GE(info.width, 2);
    ASSERT_GE(info.height, 16);
    // Rows may be padded, so stepping by width * 3 alone could drift. A row 5 pixels wide with 1
    // byte of padding takes 5 * 3 + 1 = 16 bytes.
    const int32_t row_bytes = info.width * 3 + info.row_padding;

    // Some swatches repeat built-in palette colours: (237, 30, 121) is entry 43, (186, 65, 69) is
    // entry 37, and (179, 188, 189) is entries 24 and 25. A change to one of these colours has to
    // be made in the image as well.
    const uint8_t want[8][3] = {
        { 29, 160, 242 },
        { 41, 171, 226 },
        { 22, 120, 181 },
        { 251, 176, 59 },
        { 237, 30, 121 },
        { 131, 239, 144 },
        { 186, 65, 69 },
        { 179, 188, 189 },
    };
    std::set<std::tuple<int, int, int>> distinct;
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        // Each swatch is an eighth of the height, and H/16 moves the sample to its middle. With a
        // height of 128 the rows are 8, 24, 40 and so on up to 120. The product is formed before
        // the division, so heights that 8 does not divide lose less to rounding.
        const int32_t row = info.height / 16 + k * info.height / 8;
        const uint8_t* p = pixels + row * row_bytes + (info.width - 2) * 3;
        EXPECT_EQ(p[0], want[k][0]);
        EXPECT_EQ(p[1], want[k][1]);
        EXPECT_EQ(p[2], want[k][2]);
        distinct.insert({ p[0], p[1], p[2] });
    }
    EXPECT_EQ(distinct.size(), 8u);
    std::free(pixels);
}

// Framebuffer descriptions.

const gfx_sampler_desc k_default_sampler {};
// The untouched texture and sampler records, against which unused attachment slots are compared.
const gfx_texture_desc k_default_texture {};

// An attachment slot counts as unused when its texture and sampler equal freshly constructed ones,
// it names no existing image and its flag is zero. The tests use this to show that a target fills
// in no slots beyond those it asked for.
void expect_empty_record(const gfx_framebuffer_attachment_desc& record)
{
    EXPECT_EQ(record.texture, k_default_texture);
    EXPECT_EQ(record.sampler, k_default_sampler);
    EXPECT_FALSE(record.existing);
    EXPECT_EQ(record.attachment_flag, 0);
}

TEST(framebuffer_desc, offscreen_window_target)
{
    OGL_framebuffer_desc desc;
    OGL_framebuffer_make_desc(desc, OGL_offscreen_window_spec(800, 600, gfx_render_surface_format::depth32f));

    const gfx_framebuffer_attachment_desc& color = desc.framebuffer.color[0];
    EXPECT_EQ(color.texture.type, texture_2d);
    EXPECT_EQ(color.texture.format, gfx_render_surface_format::bridge_rgba);
    // In the records filled in by these tests, usage 3 goes with attachment_flag 0, and usage 2
    // with attachment_flag 1, as for the depth buffer further down. The two fields have to change
    // together.
    EXPECT_EQ(color.texture.usage, 3u);
    EXPECT_EQ(color.texture.width, 800u);
    EXPECT_EQ(color.texture.height, 600u);
    EXPECT_EQ(color.texture.depth, 1u);
    EXPECT_EQ(color.texture.layers, 1u);
    EXPECT_TRUE(color.texture.mipmapped);
    EXPECT_EQ(color.texture.samples, 1u);
    EXPECT_EQ(color.texture.memory_pool, 0u);
    gfx_sampler_desc want_sampler;
    // The window target asks for mipmaps, so minification filters between levels. Magnification
    // has no smaller level to blend with and stays plainly linear.
    want_sampler.min_filter = gfx_filter_linear_mip_linear;
    want_sampler.mag_filter = gfx_filter_linear;
    want_sampler.wrap_s = want_sampler.wrap_t = want_sampler.wrap_r = gfx_wrap_repeat;
    EXPECT_EQ(color.sampler, want_sampler);
    EXPECT_EQ(color.attachment_flag, 0);

    const gfx_render_pass_desc& pass = desc.pass;
    EXPECT_EQ(pass.samples, 1u);
    EXPECT_EQ(pass.color[0].format, gfx_render_surface_format::bridge_rgba);
    EXPECT_EQ(pass.color[0].load_op, gfx_load_clear);
    EXPECT_EQ(pass.color[0].store_op, gfx_store_store);
    EXPECT_FALSE(pass.color[0].resolve);
    EXPECT_TRUE(pass.color[0].mipmapped);
    EXPECT_EQ(pass.y_up, 1);
    EXPECT_FALSE(pass.bridge);
    // Nothing asked to sample the depth, so it is not marked for reading and its store operation
    // below lets the contents go when the pass ends.
    EXPECT_FALSE(pass.depth_sampled);
    EXPECT_FALSE(pass.stencil_sampled);

    const gfx_framebuffer_attachment_desc& depth = desc.framebuffer.depth;
    EXPECT_EQ(depth.texture.type, texture_2d);
    EXPECT_EQ(depth.texture.format, gfx_render_surface_format::depth32f);
    EXPECT_EQ(depth.texture.usage, 2u);
    EXPECT_EQ(depth.texture.width, 800u);
    EXPECT_EQ(depth.texture.height, 600u);
    EXPECT_FALSE(depth.texture.mipmapped);
    EXPECT_EQ(depth.sampler, k_default_sampler);
    EXPECT_EQ(depth.attachment_flag, 1);
    EXPECT_EQ(pass.depth_format, gfx_render_surface_format::depth32f);
    EXPECT_EQ(pass.depth_load_op, gfx_load_clear);
    EXPECT_EQ(pass.depth_store_op, gfx_store_dont_care);
    // The format depth32f has no stencil part, so there is nothing to clear. The formats with
    // stencil in the tests below expect a clear here.
    EXPECT_EQ(pass.stencil_load_op, gfx_load_dont_care);
    EXPECT_EQ(pass.stencil_store_op, gfx_store_dont_care);

    EXPECT_EQ(desc.framebuffer.layered, 0);
    EXPECT_EQ(desc.framebuffer.mipmapped, 1);
    // Resolve slot 0 is checked along with the others, because a single-sampled target needs no
    // resolve copy. Colour slot 0 is skipped, being the one slot in use.
    for (uint32_t i = 0; i < k_gfx_max_color_attachments; ++i) {
        SCOPED_TRACE(i);
        expect_empty_record(desc.framebuffer.resolve[i]);
        if (i > 0) {
            expect_empty_record(desc.framebuffer.color[i]);
            EXPECT_EQ(pass.color[i].format, gfx_render_surface_format::none);
        }
    }
}

TEST(framebuffer_desc, multisampled_colour_gets_a_sampled_resolve_copy)
{
    OGL_framebuffer_spec spec;
    spec.color_format = gfx_render_surface_format::rgba8;
    spec.depth_format = gfx_render_surface_format::depth24_stencil8;
    spec.width = 64;
    spec.height = 32;
    // More than one sample splits the colour in two: a multisampled image that is drawn into, and
    // a single-sampled copy in resolve slot 0 that shaders can read afterwards.
    spec.samples = 4;
    spec.pool = 2;
    OGL_framebuffer_desc desc;
    OGL_framebuffer_make_desc(desc, spec);

    const gfx_framebuffer_attachment_desc& color = desc.framebuffer.color[0];
    EXPECT_EQ(color.texture.type, texture_2d_multisample);
    EXPECT_EQ(color.texture.usage, 2u);
    EXPECT_EQ(color.texture.samples, 4u);
    // The multisampled image gives up the sampled role: it carries the usage and flag that a depth
    // buffer beside a colour has, while the resolve copy takes usage 3 and flag 0.
    EXPECT_EQ(color.attachment_flag, 1);
    gfx_sampler_desc linear;
    linear.min_filter = linear.mag_filter = gfx_filter_linear;
    linear.wrap_s = linear.wrap_t = linear.wrap_r = gfx_wrap_repeat;
    EXPECT_EQ(color.sampler, linear);

    const gfx_framebuffer_attachment_desc& resolve = desc.framebuffer.resolve[0];
    EXPECT_EQ(resolve.texture.type, texture_2d);
    EXPECT_EQ(resolve.texture.format, gfx_render_surface_format::rgba8);
    EXPECT_EQ(resolve.texture.usage, 3u);
    EXPECT_EQ(resolve.texture.samples, 1u);
    EXPECT_EQ(resolve.texture.width, 64u);
    EXPECT_EQ(resolve.texture.height, 32u);
    EXPECT_EQ(resolve.texture.layers, 1u);
    // The pool in the spec applies to the extra images too, here the resolve copy and the depth
    // buffer, not just to the colour that was asked for.
    EXPECT_EQ(resolve.texture.memory_pool, 2u);
    EXPECT_EQ(resolve.attachment_flag, 0);
    EXPECT_TRUE(desc.pass.color[0].resolve);
    EXPECT_EQ(desc.pass.samples, 4u);

    const gfx_framebuffer_attachment_desc& depth = desc.framebuffer.depth;
    EXPECT_EQ(depth.texture.type, texture_2d_multisample);
    EXPECT_EQ(depth.texture.samples, 4u);
    EXPECT_EQ(depth.texture.memory_pool, 2u);
    // The depth format here contains stencil, so the stencil is cleared on load together with the
    // depth.
    EXPECT_EQ(desc.pass.stencil_load_op, gfx_load_clear);
    EXPECT_EQ(desc.pass.depth_store_op, gfx_store_dont_care);
}

TEST(framebuffer_desc, depth_only_target_is_kept_and_compared)
{
    struct depth_case {
        const char* name;
        gfx_render_surface_format format;
        uint8_t depth_sampled;
        uint32_t want_usage;
        uint32_t want_store;
        uint32_t want_stencil_load;
    };
    // Without a colour the depth is the result of the pass, so it is stored in each case. Asking
    // to sample it adds 0x80 to the usage and changes the store operation to the one meant for
    // reading; a stencil part changes the stencil load alone.
    const depth_case cases[] = {
        { "depth32f", gfx_render_surface_format::depth32f, 0, 3, gfx_store_store, gfx_load_dont_care },
        { "sampled after the pass", gfx_render_surface_format::depth32f, 1, 3 | 0x80, gfx_store_store_for_read,
            gfx_load_dont_care },
        { "with stencil", gfx_render_surface_format::depth32f_stencil8, 0, 3, gfx_store_store, gfx_load_clear },
        { "depth16", gfx_render_surface_format::depth16, 0, 3, gfx_store_store, gfx_load_dont_care },
    };
    for (const depth_case& c : cases) {
        SCOPED_TRACE(c.name);
        OGL_framebuffer_spec spec;
        spec.depth_format = c.format;
        spec.width = 256;
        spec.height = 128;
        spec.depth_sampled = c.depth_sampled;
        OGL_framebuffer_desc desc;
        OGL_framebuffer_make_desc(desc, spec);
        const gfx_framebuffer_attachment_desc& depth = desc.framebuffer.depth;
        EXPECT_EQ(depth.texture.usage, c.want_usage);
        // A depth-only target gets a comparing sampler, so a lookup returns the result of a
        // greater-or-equal test instead of the raw depth. Depth that accompanies a colour does not
        // get this.
        EXPECT_EQ(depth.sampler.comparison, gfx_compare_greater_equal);
        EXPECT_EQ(depth.attachment_flag, 0);
        EXPECT_EQ(desc.pass.depth_store_op, c.want_store);
        EXPECT_EQ(desc.pass.stencil_load_op, c.want_stencil_load);
        EXPECT_EQ(desc.pass.stencil_store_op, gfx_store_dont_care);
        EXPECT_EQ(gfx_render_pass_color_count(desc.pass), 0u);
        expect_empty_record(desc.framebuffer.color[0]);
        expect_empty_record(desc.framebuffer.resolve[0]);
    }
}

TEST(framebuffer_desc, colour_shapes_and_filters)
{
    struct shape_case {
        const char* name;
        int32_t depth, array_layers, samples;
        uint8_t mipmapped, nearest;
        uint32_t want_type, want_layers, want_min, want_mag;
        uint8_t want_layered;
    };
    // The rows fix the order in which the shape is chosen: array layers first, then depth, then
    // samples. Depth 4 with 2 layers is an array of 2, and depth 4 with 4 samples is still a
    // volume. Mipmaps likewise override the request for nearest filtering.
    const shape_case cases[] = {
        { "plain linear", 1, 0, 1, 0, 0, texture_2d, 1, gfx_filter_linear, gfx_filter_linear, 0 },
        { "nearest", 1, 0, 1, 0, 1, texture_2d, 1, gfx_filter_nearest, gfx_filter_nearest, 0 },
        { "mips win over nearest", 1, 0, 1, 1, 1, texture_2d, 1, gfx_filter_linear_mip_linear, gfx_filter_linear, 0 },
        { "array", 1, 6, 1, 0, 0, texture_2d_array, 6, gfx_filter_linear, gfx_filter_linear, 1 },
        { "array wins over depth", 4, 2, 1, 0, 0, texture_2d_array, 2, gfx_filter_linear, gfx_filter_linear, 1 },
        { "volume", 4, 0, 1, 0, 0, texture_3d, 1, gfx_filter_linear, gfx_filter_linear, 0 },
        { "volume wins over samples", 4, 0, 4, 0, 0, texture_3d, 1, gfx_filter_linear, gfx_filter_linear, 0 },
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.name);
        OGL_framebuffer_spec spec;
        spec.color_format = gfx_render_surface_format::rgba16f;
        spec.width = 16;
        spec.height = 8;
        spec.depth = c.depth;
        spec.array_layers = c.array_layers;
        spec.samples = c.samples;
        spec.mipmapped = c.mipmapped;
        spec.nearest = c.nearest;
        OGL_framebuffer_desc desc;
        OGL_framebuffer_make_desc(desc, spec);
        const gfx_framebuffer_attachment_desc& color = desc.framebuffer.color[0];
        EXPECT_EQ(color.texture.type, c.want_type);
        EXPECT_EQ(color.texture.layers, c.want_layers);
        // The depth is carried over even when the array wins, so the row with depth 4 and 2 layers
        // expects both numbers in the texture record.
        EXPECT_EQ(color.texture.depth, static_cast<uint32_t>(c.depth));
        EXPECT_EQ(color.sampler.min_filter, c.want_min);
        EXPECT_EQ(color.sampler.mag_filter, c.want_mag);
        EXPECT_EQ(color.sampler.wrap_r, gfx_wrap_repeat);
        EXPECT_EQ(color.sampler.comparison, gfx_compare_none);
        EXPECT_EQ(color.sampler.max_anisotropy, 1.0f);
        // The level range is left wide open, so the sampler itself does not cut off any mip level.
        EXPECT_EQ(color.sampler.min_lod, -1000.0f);
        EXPECT_EQ(color.sampler.max_lod, 1000.0f);
        // Only the array rows count as layered; a volume has depth but a single layer, and expects
        // 0 here.
        EXPECT_EQ(desc.framebuffer.layered, c.want_layered);
        EXPECT_EQ(desc.framebuffer.mipmapped, c.mipmapped);
        EXPECT_EQ(desc.pass.color[0].mipmapped, c.mipmapped != 0);
        EXPECT_EQ(desc.pass.depth_format, gfx_render_surface_format::none);
        expect_empty_record(desc.framebuffer.depth);
    }
}

TEST(framebuffer_desc, colour_with_sampled_depth_keeps_depth_for_reading)
{
    OGL_framebuffer_spec spec;
    spec.color_format = gfx_render_surface_format::rgba8;
    spec.depth_format = gfx_render_surface_format::depth24_stencil8;
    spec.depth_sampled = 1;
    OGL_framebuffer_desc desc;
    OGL_framebuffer_make_desc(desc, spec);
    // Sampling the depth adds 0x80 to the usual usage 2 of a depth buffer beside a colour, and the
    // flag stays 1. Unlike in a depth-only target, the sampler does no comparison, so a shader
    // reads the depth values themselves.
    EXPECT_EQ(desc.framebuffer.depth.texture.usage, 2u | 0x80u);
    EXPECT_EQ(desc.framebuffer.depth.attachment_flag, 1);
    EXPECT_EQ(desc.framebuffer.depth.sampler.comparison, gfx_compare_none);
    EXPECT_EQ(desc.pass.depth_store_op, gfx_store_store_for_read);
    EXPECT_EQ(desc.pass.stencil_load_op, gfx_load_clear);
}

TEST(framebuffer_desc, nothing_asked_gives_the_defaults_and_a_reused_desc_forgets)
{
    OGL_framebuffer_desc desc;
    // The first spec touches as much as it can, with a resolve copy, a depth buffer, samples and
    // layers, so that anything the second fill forgets to reset shows up as a leftover.
    OGL_framebuffer_spec multisampled;
    multisampled.color_format = gfx_render_surface_format::rgba8;
    multisampled.depth_format = gfx_render_surface_format::depth32f;
    multisampled.samples = 4;
    multisampled.array_layers = 3;
    OGL_framebuffer_make_desc(desc, multisampled);

    // The same description filled again from an empty spec keeps nothing of the first target.
    OGL_framebuffer_make_desc(desc, OGL_framebuffer_spec {});
    for (uint32_t i = 0; i < k_gfx_max_color_attachments; ++i) {
        SCOPED_TRACE(i);
        expect_empty_record(desc.framebuffer.color[i]);
        expect_empty_record(desc.framebuffer.resolve[i]);
        EXPECT_EQ(desc.pass.color[i].format, gfx_render_surface_format::none);
        EXPECT_EQ(desc.pass.color[i].load_op, gfx_load_dont_care);
        EXPECT_FALSE(desc.pass.color[i].resolve);
    }
    expect_empty_record(desc.framebuffer.depth);
    EXPECT_EQ(desc.framebuffer.layered, 0);
    EXPECT_EQ(desc.framebuffer.mipmapped, 0);
    EXPECT_EQ(desc.pass.samples, 1u);
    EXPECT_EQ(desc.pass.depth_format, gfx_render_surface_format::none);
    EXPECT_EQ(desc.pass.depth_store_op, gfx_store_dont_care);
    EXPECT_EQ(desc.pass.y_up, 1);
    // Comparing the names made from the two pass descriptions ties the empty spec to the module's
    // default render pass.
    EXPECT_EQ(gfx_render_pass_desc_name(desc.pass), gfx_render_pass_desc_name(OGL_default_render_pass_desc()));
}

TEST(framebuffer_desc, nonsense_sizes_never_reach_the_device)
{
    struct bad_case {
        const char* name;
        int32_t width, height, depth, samples, array_layers, pool;
    };
    // The spec's fields are signed and the texture's are unsigned. A width of -5 converted as it
    // stands would become 4294967291, so values have to be raised to a usable minimum before the
    // conversion.
    const bad_case cases[] = {
        { "negative size", -5, -1, 1, 1, 0, 0 },
        { "zero size", 0, 0, 0, 1, 0, 0 },
        { "no samples", 8, 8, 1, 0, 0, 0 },
        { "negative samples, layers and pool", 8, 8, 1, -4, -3, -1 },
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        OGL_framebuffer_spec spec;
        spec.color_format = gfx_render_surface_format::rgba8;
        spec.depth_format = gfx_render_surface_format::depth32f;
        spec.width = c.width;
        spec.height = c.height;
        spec.depth = c.depth;
        spec.samples = c.samples;
        spec.array_layers = c.array_layers;
        spec.pool = c.pool;
        OGL_framebuffer_desc desc;
        OGL_framebuffer_make_desc(desc, spec);
        // Colour and depth belong to one framebuffer, so both records must come out with corrected
        // values. The upper bound of 8, the largest size in the table, is what catches a negative
        // number that wrapped around.
        for (const gfx_texture_desc* texture :
            { &desc.framebuffer.color[0].texture, &desc.framebuffer.depth.texture }) {
            EXPECT_GE(texture->width, 1u);
            EXPECT_LE(texture->width, 8u);
            EXPECT_GE(texture->height, 1u);
            EXPECT_LE(texture->height, 8u);
            EXPECT_EQ(texture->depth, 1u);
            EXPECT_EQ(texture->layers, 1u);
            EXPECT_EQ(texture->samples, 1u);
            EXPECT_EQ(texture->memory_pool, 0u);
        }
        EXPECT_EQ(desc.framebuffer.color[0].texture.type, texture_2d);
        // A sample count of 0 or -4 is treated as 1, so the colour stays a plain sampled 2D image
        // and no resolve copy is made.
        EXPECT_EQ(desc.framebuffer.color[0].texture.usage, 3u);
        EXPECT_EQ(desc.pass.samples, 1u);
        EXPECT_EQ(desc.framebuffer.layered, 0);
        expect_empty_record(desc.framebuffer.resolve[0]);
    }
}

// The descriptions build real targets: the device accepts every record, and the image that holds the result is
// the single-sampled, sampled one the description promised.
TEST_F(gfx_vk_device_test, framebuffer_descriptions_build_real_targets)
{
    // Devices differ in the depth formats they support, so the format is asked of the device
    // instead of being fixed in the test.
    const auto device_depth = static_cast<gfx_render_surface_format>(m_device->get_depth_format());
    OGL_framebuffer_spec multisampled;
    multisampled.color_format = gfx_render_surface_format::rgba8;
    multisampled.depth_format = device_depth;
    multisampled.width = 40;
    multisampled.height = 24;
    multisampled.samples = 4;
    OGL_framebuffer_spec depth_only;
    depth_only.depth_format = device_depth;
    depth_only.width = 32;
    depth_only.height = 32;

    struct target_case {
        const char* name;
        OGL_framebuffer_spec spec;
        bool has_color;
    };
    const target_case cases[] = {
        { "offscreen window", OGL_offscreen_window_spec(48, 20, device_depth), true },
        { "multisampled", multisampled, true },
        { "depth only", depth_only, false },
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.name);
        OGL_framebuffer_desc desc;
        OGL_framebuffer_make_desc(desc, c.spec);
        gfx_object_handle<gfx_render_pass> pass = m_device->create_render_pass(desc.pass, c.name);
        // Fatal checks are used for the objects, since the lines after them call through the
        // handles.
        ASSERT_TRUE(pass);
        EXPECT_EQ(pass->color_count(), c.has_color ? 1u : 0u);
        gfx_object_handle<gfx_framebuffer> framebuffer
            = m_device->create_framebuffer(desc.framebuffer, nullptr, c.name);
        ASSERT_TRUE(framebuffer);
        const gfx_rect2d area = framebuffer->get_render_area();
        EXPECT_EQ(area.width, static_cast<uint32_t>(c.spec.width));
        EXPECT_EQ(area.height, static_cast<uint32_t>(c.spec.height));
        ASSERT_NE(framebuffer->get_depth_attachment(), nullptr);
        // The depth buffer has as many samples as the spec asks for, because it is used in the
        // same pass as the image being drawn; it gets no resolved copy.
        EXPECT_EQ(framebuffer->get_depth_attachment()->desc().samples, static_cast<uint32_t>(c.spec.samples));
        if (c.has_color) {
            // get_attachment answers the image that holds the finished picture,
            // get_color_attachment the one drawn into. For the multisampled target they differ,
            // with 1 sample against 4; for the window target both have 1.
            gfx_framebuffer_attachment* result = framebuffer->get_attachment(0);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->desc().samples, 1u);
            EXPECT_NE(result->desc().usage & gfx_texture_usage_sampled, 0u);
            EXPECT_EQ(framebuffer->get_color_attachment(0)->desc().samples, static_cast<uint32_t>(c.spec.samples));
        }
    }
}

// Start-up tables.

TEST(startup_tables, glyph_gamma_table_is_the_identity)
{
    const std::array<uint8_t, 256>& table = OGL_glyph_gamma_table();
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[128], 128);
    EXPECT_EQ(table[255], 255);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    // ASSERT_EQ stops at the first wrong entry, which keeps a broken table from printing hundreds
    // of failures.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(table[static_cast<size_t>(i)], i) << i;
}

// Walks the list of each kind and counts the entries with this name, so a name registered twice is
// noticed even when the two are of different kinds. The last match is returned; without a match
// the result is null and the count 0.
tunable_var* find_tunable(const char* name, int& count)
{
    tunable_var* found = nullptr;
    count = 0;
    for (int kind = 0; kind < tunable_kind_count; ++kind)
        for (tunable_var* t = tunable_list_head(kind); t; t = t->next)
            if (std::strcmp(t->name, name) == 0) {
                found = t;
                ++count;
            }
    return found;
}

TEST(startup_tables, every_setting_is_registered_once_with_its_kind_and_value)
{
    struct registered_case {
        const char* name;
        int32_t kind;
        float value;
    };
    const registered_case cases[] = {
        { "shadow/extra_near", 5, 0.0f },
        { "shadow/csm/pad_near_const", 5, 100.0f },
        { "shadow/csm/pad_near_ratio", 5, 1.0f },
        { "perf/kill_clip", 5, 0.0f },
        { "exposure/speed_down", 5, 5.0f },
        { "exposure/speed_up", 5, 3.0f },
        { "cube_map/extra samples", 5, 1.0f },
        { "ibl/cos/floors_nts", 5, 0.02f },
        { "ibl/ggx/floors_nts", 5, 0.005f },
        { "tone_map/filter_nan", 5, 1.0f },
        { "ibl/filter_mip_limit", 5, 6.0f },
        { "ibl/filter_specular", 5, 1.0f },
        { "vbo_stream/use_mbr", 5, 0.0f },
        { "kdl/always_use_vram", 5, 0.0f },
        { "kdl/num_kdl_draw", 2, 0.0f },
        { "kdl/num_kdl_inst", 2, 0.0f },
        { "kdl/num_kdl_vert", 2, 0.0f },
        { "test/mempool/arena", 0, 0.0f },
        { "test/mempool/available", 0, 0.0f },
        { "test/mempool/wasted", 0, 0.0f },
        { "test/mempool/wasted_large", 0, 0.0f },
        { "font/tex_mem", 0, 0.0f },
    };
    // Reached through the accessors, so this program links the registrations.
    ASSERT_EQ(OGL_get_render_settings().ibl_cos_floors_nts.get_float(), 0.02f);
    // The values are those from registration, so a test in this program that changes one of these
    // settings has to put it back.
    for (const registered_case& c : cases) {
        SCOPED_TRACE(c.name);
        int count = 0;
        const tunable_var* t = find_tunable(c.name, count);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(t->kind, c.kind);
        EXPECT_EQ(t->get_float(), c.value);
    }
}

TEST(startup_tables, font_memory_is_kept_by_the_fonts_only)
{
    tunable_var& tex_mem = OGL_font_tex_mem();
    // The figure is read first and later checks are relative to it, so the test does not depend on
    // what has been counted already.
    const float start = tex_mem.get_float();
    OGL_font_tex_mem_add(256.0f);
    EXPECT_EQ(tex_mem.get_float(), start + 256.0f);
    // An outside set (a command, an inspector) cannot make the figure lie.
    tex_mem.setter(tex_mem, 5.0);
    EXPECT_EQ(tex_mem.get_float(), start + 256.0f);
    // Taking the same amount off again matters beyond this test: the table of registered settings
    // expects font/tex_mem to be 0, and the tests may run in another order.
    OGL_font_tex_mem_add(-256.0f);
    EXPECT_EQ(tex_mem.get_float(), start);
}

TEST(startup_tables, memory_pool_classes_and_vertex_layouts)
{
    struct class_case {
        uint32_t bytes;
        uint32_t blocks;
    };
    // Block size times block count is 6 MiB in each row, for example 64 KiB * 96 or 1536 KiB * 4.
    // Changing one number of a pair means changing the other if arenas are to stay equal in size.
    const class_case want[] = {
        { 64 * 1024, 96 },
        { 128 * 1024, 48 },
        { 256 * 1024, 24 },
        { 512 * 1024, 12 },
        { 768 * 1024, 8 },
        { 1536 * 1024, 4 },
    };
    const auto classes = OGL_mempool_classes();
    for (size_t i = 0; i < OGL_mempool_class_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(classes[i].block_bytes, want[i].bytes);
        EXPECT_EQ(classes[i].blocks_in_arena, want[i].blocks);
        // This holds as long as no earlier test in the program leaves free blocks in a pool.
        EXPECT_EQ(OGL_mempool_free_blocks(i), 0u);
    }
    // The class count is one past the last valid index; it has to answer 0 instead of reading
    // beyond the table.
    EXPECT_EQ(OGL_mempool_free_blocks(OGL_mempool_class_count), 0u);
    for (const OGL_vertex_layout& layout : OGL_kdl_vertex_layouts()) {
        // The components are packed four bits each, lowest first: 0x403 holds 3, 0 and 4, which
        // add up to 7 floats.
        EXPECT_EQ(layout.components, 0x403u);
        EXPECT_EQ(layout.float_count, 7u);
        uint32_t components = 0;
        // Takes the lowest four bits, then shifts them out, until nothing is left. The sum has to
        // agree with float_count, so the two descriptions of one vertex cannot disagree about its
        // size.
        for (gfx_vertex_components rest = layout.components; rest != 0; rest >>= 4)
            components += rest & 0xf;
        EXPECT_EQ(components, layout.float_count);
    }
}

}
