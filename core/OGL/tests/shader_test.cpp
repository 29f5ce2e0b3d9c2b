// The glyph effects and the 2D layer's shaders. Without a device: the effect table's records and sizes, what each
// effect writes (and that it never writes outside its rectangle), the blur kernel, the legacy state's keys, blend
// modes, registered records and pipeline requests. On the CPU Vulkan device: every module of the archive loads
// with all its instances, the start-up calls register their builders and prepare their compute pipelines, the
// legacy state binds a variant that draws what it should, and the minify, blur and stacking passes change the
// pixels they should.
//
// Pool work runs on the test's own thread (the pool has no workers), so builds happen in queue order.

#include "core/OGL/OGL_glyph_effects.h"
#include "core/OGL/OGL_legacy_shaders.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_shell_services.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_shader_module.h"
#include "core/gfx/Vulkan/tests/gfx_vk_sample_draw.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/types/UTL_services.h"
#include "corvida_shader_digests.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

// ---- glyph effects ----

// A bitmap of fixed bytes, bottom row first.
struct test_bitmap {
    // Rows are packed without padding: view() hands out width as the row pitch too, so the byte of
    // column x in row r is at r * width + x. The tests index the vector with that same formula.
    std::vector<uint8_t> bytes;
    int32_t width = 0;
    int32_t rows = 0;

    // The view points into bytes and owns nothing. The bitmap has to stay alive, and its vector
    // must not be resized, for as long as the view is in use.
    OGL_glyph_bitmap view() const { return { bytes.data(), width, rows, width }; }
};

test_bitmap filled_bitmap(int32_t width, int32_t rows, uint8_t value)
{
    return { std::vector<uint8_t>(size_t(width) * size_t(rows), value), width, rows };
}

// An atlas region with a guard band of sentinel bytes around the output rectangle, so that any write outside it
// shows.
class guarded_atlas {
public:
    // Not 0, because the rectangle itself is cleared to 0: a stray clear outside it shows up just
    // as a stray coverage value does.
    static constexpr uint8_t sentinel = 0xA5;
    // Counted in texels and applied on all four sides. Across a row it has to be multiplied by the
    // bytes per texel, down the rows it does not.
    static constexpr int32_t guard = 3;

    // Allocates the rectangle plus its guard band. A 6 x 4 region with 2 bytes per texel gets a
    // pitch of (6 + 6) x 2 = 24 bytes and 4 + 6 = 10 rows, 240 bytes in total.
    guarded_atlas(int32_t width, int32_t height, int32_t bytes_per_texel)
        : m_width(width)
        , m_height(height)
        , m_bpt(bytes_per_texel)
        , m_pitch(size_t(width + 2 * guard) * size_t(bytes_per_texel))
        , m_bytes(m_pitch * size_t(height + 2 * guard), sentinel)
    {
        // The clear goes row by row because the pitch also spans the guard columns. One memset
        // over the whole area would wipe the sentinels at the ends of the rows.
        for (int32_t y = 0; y < height; ++y)
            std::memset(corner() + size_t(y) * m_pitch, 0, size_t(width) * size_t(bytes_per_texel));
    }

    // Address of the rectangle's texel (0, 0), which is what the effects are given as their
    // output. For the 6 x 4 region with 2 bytes per texel it lies 3 x 24 + 3 x 2 = 78 bytes into
    // the buffer.
    uint8_t* corner() { return m_bytes.data() + size_t(guard) * m_pitch + size_t(guard) * size_t(m_bpt); }
    size_t pitch() const { return m_pitch; }
    // Coordinates are relative to the rectangle, not to the buffer, and are not range-checked.
    // Channel 1 exists only when the atlas was made with 2 bytes per texel; with 1 it would read
    // the next texel.
    uint8_t at(int32_t x, int32_t y, int32_t channel = 0)
    {
        return corner()[size_t(y) * m_pitch + size_t(x) * size_t(m_bpt) + size_t(channel)];
    }
    // Whether every byte outside the rectangle still holds the sentinel.
    bool guard_intact() const
    {
        for (size_t row = 0; row < size_t(m_height + 2 * guard); ++row)
            for (size_t column = 0; column < m_pitch; ++column) {
                // Rows are compared in texels but columns in bytes, so the column limits are
                // scaled by m_bpt. In the 6 x 4 region with 2 bytes per texel the inside is rows 3
                // to 6 and byte columns 6 to 17.
                const bool inside = row >= size_t(guard) && row < size_t(guard + m_height)
                    && column >= size_t(guard) * size_t(m_bpt) && column < size_t(guard + m_width) * size_t(m_bpt);
                if (!inside && m_bytes[row * m_pitch + column] != sentinel)
                    return false;
            }
        return true;
    }

private:
    int32_t m_width;
    int32_t m_height;
    int32_t m_bpt;
    // Must stay declared ahead of m_bytes: members are initialized in declaration order, and the
    // size of m_bytes is computed from this value.
    size_t m_pitch;
    std::vector<uint8_t> m_bytes;
};

// Each row takes a copy of an effect, lets init derive its fields from a setting and a pixel size,
// and compares what init wrote. The last part checks the index range of the table.
TEST(glyph_effects, the_table_and_what_init_sets_for_a_font)
{
    struct init_case {
        const char* name;
        uint32_t index;
        int32_t pixel_size;
        // Passed as both float arguments of init, so a row describes the result without saying
        // which of the two the effect reads.
        float p;
        uint32_t two_channel;
        float parameter;
        float outline_factor;
        // Margins are rounded up to whole texels. The 13-pixel blur has radius 13 x 0.1 = 1.3, and
        // twice that is 2.6, hence 3. The enormous blur stops at 65536, and the outline that is
        // not a number ends at 0.
        int32_t margin1;
        int32_t margin2;
    };
    const init_case cases[] = {
        { "plain leaves everything at 0", 0, 20, 0.5f, 0, 0.0f, 0.0f, 0, 0 },
        // A 42-pixel font with outline 0.01 gets margins ceil(0.42) = 1.
        { "outline, 42 px, 0.01", 1, 42, 0.01f, 1, 0.01f, 0.01f, 1, 1 },
        { "outline, 20 px, 0.1", 1, 20, 0.1f, 1, 0.1f, 0.1f, 2, 2 },
        // A 20-pixel font with blur 0.1: radius 2, margins ceil(4) = 4, no outline.
        { "blur, 20 px, 0.1", 2, 20, 0.1f, 0, 2.0f, 0.0f, 4, 4 },
        { "blur, 13 px, 0.1", 2, 13, 0.1f, 0, 1.3f, 0.0f, 3, 3 },
        // Strength p x 255 x 2 / pixel size: 0.5 x 510 / 17 = 15 per row.
        { "gradient, 17 px, 0.5", 3, 17, 0.5f, 1, 15.0f, 0.0f, 0, 0 },
        // Settings no font should have: margins stay defined and bounded.
        { "outline, not a number", 1, 20, std::nanf(""), 1, std::nanf(""), std::nanf(""), 0, 0 },
        { "blur, enormous", 2, 20, 1e30f, 0, 2e31f, 0.0f, 65536, 65536 },
        { "gradient at pixel size 0 takes nothing", 3, 0, 0.5f, 1, 0.0f, 0.0f, 0, 0 },
    };
    // An assertion rather than an expectation: the rows below use indexes 0 to 3, and the
    // out-of-range check further down relies on 4 being the first index past the end.
    ASSERT_EQ(OGL_glyph_effects().size(), 4u);
    for (const init_case& c : cases) {
        SCOPED_TRACE(c.name);
        // init writes its results into the effect it is given, so every row works on its own local
        // copy and starts from fresh table values.
        OGL_glyph_effect effect = OGL_glyph_effect_copy(c.index);
        // The test stops here on a null pointer, because the next calls go through these pointers
        // and would take down the whole test process.
        ASSERT_NE(effect.init, nullptr);
        ASSERT_NE(effect.bounds, nullptr);
        ASSERT_NE(effect.apply, nullptr);
        effect.init(effect, c.p, c.pixel_size, c.p);
        EXPECT_EQ(effect.two_channel, c.two_channel);
        // NaN compares unequal even to itself, so a pair of NaNs needs its own branch. For numbers
        // the tolerance is absolute up to 1 and relative above it: a wanted 0.01 allows 1e-5, a
        // wanted 2e31 allows 2e26. A NaN on one side alone fails the comparison.
        auto same = [](float got, float want) {
            return (std::isnan(got) && std::isnan(want))
                || std::fabs(got - want) <= 1e-5f * std::max(1.0f, std::fabs(want));
        };
        EXPECT_TRUE(same(effect.parameter, c.parameter)) << effect.parameter;
        EXPECT_TRUE(same(effect.outline_width_factor, c.outline_factor)) << effect.outline_width_factor;
        EXPECT_EQ(effect.margin1, c.margin1);
        EXPECT_EQ(effect.margin2, c.margin2);
    }
    // The 42-pixel outline font strokes with int(42 x 64 x 0.01) = 26 in 26.6 units.
    OGL_glyph_effect outline = OGL_glyph_effect_copy(OGL_glyph_effect_outline);
    outline.init(outline, 0.01f, 42, 0.01f);
    // 42 x 64 x 0.01 is 26.88, which the conversion truncates to 26. Rounding would give 27.
    EXPECT_EQ(int32_t(42.0f * 64.0f * outline.outline_width_factor), 26);
    // A font file's effect index outside the table draws plainly instead of calling into nothing.
    for (uint32_t index : { 4u, 99u, 0xFFFFFFFFu }) {
        // 4 is the first index past the table and 0xFFFFFFFF the largest there is. Sharing apply
        // with entry 0 shows that the fallback is the plain effect.
        const OGL_glyph_effect other = OGL_glyph_effect_copy(index);
        EXPECT_EQ(other.apply, OGL_glyph_effects()[0].apply);
        EXPECT_EQ(other.two_channel, 0u);
    }
}

// Each effect turns the glyph's box into the box it needs for its output. The boxes list the lower
// corner first and then the upper one, and lower coordinates may be negative.
TEST(glyph_effects, output_bounds_of_each_effect)
{
    const OGL_glyph_bounds glyph { 1, -3, 9, 12 };
    // Reaches past the glyph on three sides but stops short of it at the top (11 against 12), so
    // neither box alone passes for the union: min(1, 0) = 0, min(-3, -4) = -4, max(9, 10) = 10,
    // max(12, 11) = 12.
    const OGL_glyph_bounds outline { 0, -4, 10, 11 };
    struct bounds_case {
        const char* name;
        uint32_t index;
        float p;
        int32_t pixel_size;
        OGL_glyph_bounds outline;
        OGL_glyph_bounds want;
    };
    // For the blur, the radius is 20 x 0.1 = 2 and the growth 4: 1 - 4 = -3 and -3 - 4 = -7 for
    // the lower corner, 9 + 4 = 13 and 12 + 4 = 16 for the upper one.
    const bounds_case cases[] = {
        { "plain: the glyph", 0, 0.0f, 20, {}, glyph },
        { "outline: the union", 1, 0.05f, 20, outline, { 0, -4, 10, 12 } },
        // Radius 2 grows every side by ceil(4).
        { "blur: grown by twice the radius", 2, 0.1f, 20, {}, { -3, -7, 13, 16 } },
        { "blur of radius 0: the glyph", 2, 0.0f, 20, {}, glyph },
        { "gradient: the glyph", 3, 0.5f, 20, {}, glyph },
    };
    for (const bounds_case& c : cases) {
        SCOPED_TRACE(c.name);
        OGL_glyph_effect effect = OGL_glyph_effect_copy(c.index);
        // Has to come before bounds, which receives neither the setting nor the pixel size and can
        // know the blur radius only from what init stored in the effect.
        effect.init(effect, c.p, c.pixel_size, c.p);
        OGL_glyph_bounds out;
        effect.bounds(effect, glyph, c.outline, out);
        EXPECT_EQ(out, c.want);
    }
}

// Places a 3 x 2 bitmap at several positions in a 6 x 4 rectangle and compares every texel with
// what the position implies, then checks the guard band for writes that should have been clipped.
TEST(glyph_effects, plain_copies_into_place_clips_at_the_rectangle_and_leaves_the_rest_alone)
{
    test_bitmap glyph = filled_bitmap(3, 2, 0);
    // The values 10 to 15 are all different and none is 0, so a shifted column, a swapped row or a
    // dropped texel each gives a visible mismatch.
    for (size_t i = 0; i < glyph.bytes.size(); ++i)
        glyph.bytes[i] = uint8_t(10 + i);
    struct place_case {
        const char* name;
        int32_t x;
        int32_t y;
    };
    // Positions that fit, and positions where a bitmap overhangs its rectangle on each side: what overhangs is
    // dropped, never written past the row or the rectangle.
    const place_case cases[] = { { "inside", 1, 1 }, { "left", -2, 0 }, { "right", 4, 1 }, { "below", 0, -1 },
        { "above", 2, 3 }, { "far away", 40, 40 } };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.name);
        // With 2 bytes per texel the effect must step over the second channel and leave it at 0.
        // With 1 it writes adjacent bytes.
        for (int32_t bpt : { 1, 2 }) {
            guarded_atlas atlas(6, 4, bpt);
            const OGL_glyph_effect effect = OGL_glyph_effect_copy(OGL_glyph_effect_plain);
            // The plain effect has no outline, so that bitmap is null and its position 0, 0. The
            // final 6 and 4 are the rectangle to clip against; the pitch is wider because of the
            // guard, so it cannot stand in for the width.
            effect.apply(effect, glyph.view(), c.x, c.y, nullptr, 0, 0, atlas.corner(), bpt, atlas.pitch(), 6, 4);
            EXPECT_TRUE(atlas.guard_intact());
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 6; ++x) {
                    // Maps the atlas texel back into the bitmap. At "left", x is -2, so atlas
                    // column 0 is bitmap column 2 and holds 12 in row 0 and 15 in row 1. At
                    // "below", y is -1, so atlas row 0 shows bitmap row 1.
                    const int32_t c0 = x - c.x;
                    const int32_t r0 = y - c.y;
                    const bool covered = c0 >= 0 && c0 < 3 && r0 >= 0 && r0 < 2;
                    EXPECT_EQ(atlas.at(x, y), covered ? glyph.bytes[size_t(r0 * 3 + c0)] : 0) << x << "," << y;
                    if (bpt == 2) {
                        EXPECT_EQ(atlas.at(x, y, 1), 0);
                    }
                }
        }
    }
}

// The border's coverage goes to channel 1 as it is, and the glyph's coverage in channel 0 is
// scaled by what the border leaves free: glyph x (255 - border) / 255. The cases cover each mix of
// glyph and border.
TEST(glyph_effects, outline_puts_the_border_in_the_second_channel_and_lets_the_glyph_give_way)
{
    // An 8 x 8 outline ring of coverage 200 around a 4 x 4 glyph of 255 with a soft (100) edge column.
    test_bitmap outline = filled_bitmap(8, 8, 0);
    // Leaves a ring two texels thick with an empty 4 x 4 middle at columns and rows 2 to 5.
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            if (x < 2 || x > 5 || y < 2 || y > 5)
                outline.bytes[size_t(y * 8 + x)] = 200;
    // Row 3, column 1 of the ring. With the glyph placed at (1, 2), its soft column runs down
    // atlas column 1, so row 2 meets the ring and row 3 meets the hole.
    outline.bytes[size_t(3 * 8 + 1)] = 0; // a hole in the ring over the glyph's soft edge
    test_bitmap glyph = filled_bitmap(4, 4, 255);
    // Softens the leftmost glyph column, the one that will lie over the ring. The other three
    // columns stay at 255.
    for (int32_t y = 0; y < 4; ++y)
        glyph.bytes[size_t(y * 4 + 0)] = 100;
    // The soft column overlaps the ring at x = 1 of the glyph's placement (2, 2) - 1.
    guarded_atlas atlas(8, 8, 2);
    OGL_glyph_effect effect = OGL_glyph_effect_copy(OGL_glyph_effect_outline);
    effect.init(effect, 0.1f, 20, 0.1f);
    const OGL_glyph_bitmap ring = outline.view();
    // The glyph covers columns 1 to 4 and rows 2 to 5, one column left of the empty middle. That
    // makes its soft column overlap the ring and leaves column 5 of the middle uncovered, which is
    // the "neither" case.
    effect.apply(effect, glyph.view(), 1, 2, &ring, 0, 0, atlas.corner(), 2, atlas.pitch(), 8, 8);
    EXPECT_TRUE(atlas.guard_intact());
    struct texel_case {
        const char* name;
        int32_t x;
        int32_t y;
        uint8_t glyph;
        uint8_t border;
    };
    const texel_case cases[] = {
        { "outline only", 7, 7, 0, 200 },
        { "glyph inside, away from the edge", 3, 3, 255, 0 },
        // 100 x (255 - 200) / 255 = 21 (integer division).
        { "soft glyph edge under the ring", 1, 2, 21, 200 },
        { "soft glyph edge under a hole in the ring", 1, 3, 100, 0 },
        { "neither glyph nor ring", 5, 5, 0, 0 },
    };
    for (const texel_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(atlas.at(c.x, c.y, 0), c.glyph);
        EXPECT_EQ(atlas.at(c.x, c.y, 1), c.border);
    }
}

// Coverage is moved between the channels, not removed: the two always add up to the glyph's 200.
// With 15 per row the first channel reads 200 in the middle row, then 185, 170, 155 and 140 going
// outwards.
TEST(glyph_effects, gradient_moves_more_coverage_into_the_second_channel_away_from_the_middle_row)
{
    // An odd height gives a single middle row, 9 / 2 = 4, with four rows on either side of it.
    const int32_t height = 9;
    const test_bitmap glyph = filled_bitmap(3, height, 200);
    guarded_atlas atlas(3, height, 2);
    OGL_glyph_effect effect = OGL_glyph_effect_copy(OGL_glyph_effect_gradient);
    effect.init(effect, 0.5f, 17, 0.5f); // 15 per row
    effect.apply(effect, glyph.view(), 0, 0, nullptr, 0, 0, atlas.corner(), 2, atlas.pitch(), 3, height);
    EXPECT_TRUE(atlas.guard_intact());
    for (int32_t row = 0; row < height; ++row) {
        SCOPED_TRACE(row);
        // Distance from the middle row, the same upwards and downwards, so the gradient is
        // symmetric.
        const int32_t m = std::abs(row - height / 2);
        for (int32_t x = 0; x < 3; ++x) {
            EXPECT_EQ(atlas.at(x, row, 0), std::max(0, 200 - m * 15));
            EXPECT_EQ(atlas.at(x, row, 0) + atlas.at(x, row, 1), 200);
        }
    }
    EXPECT_EQ(atlas.at(0, height / 2, 0), 200);
    EXPECT_EQ(atlas.at(0, height / 2, 1), 0);
    // A stronger gradient empties the far rows completely, still without losing coverage.
    guarded_atlas strong(3, height, 2);
    // Strength 4 x 510 / 17 = 120 per row. Row 0 is four rows from the middle and would move 480,
    // more than the 200 it has, so the amount must be clamped: channel 0 stops at 0 and channel 1
    // at 200.
    effect.init(effect, 4.0f, 17, 4.0f);
    effect.apply(effect, glyph.view(), 0, 0, nullptr, 0, 0, strong.corner(), 2, strong.pitch(), 3, height);
    EXPECT_EQ(strong.at(0, 0, 0), 0);
    EXPECT_EQ(strong.at(0, 0, 1), 200);
}

// Kernels are whole numbers in units of 1/256. For each radius the test checks length, symmetry, a
// non-zero end tap and a sum close to 256 without exceeding it.
TEST(glyph_effects, gaussian_kernels_are_symmetric_trimmed_and_never_empty)
{
    struct kernel_case {
        const char* name;
        float sigma;
        // Expected length after trimming. 0 is a marker for the huge radius, where nothing but the
        // range of the length is checked.
        size_t taps;
    };
    const kernel_case cases[] = {
        // Radius 2: half-width 4, nine taps, none of them rounding to 0.
        { "radius 2", 2.0f, 9 },
        { "radius 1", 1.0f, 5 },
        // Half-width 1, but the outer weights are below 1/256: trimmed to one tap.
        { "radius 0.3", 0.3f, 1 },
        { "radius 0: identity", 0.0f, 1 },
        { "negative radius: identity", -1.0f, 1 },
        { "not a number: identity", std::nanf(""), 1 },
        // A font setting asking for an absurd blur gets the largest there is (0: only bounded, at most
        // 2 x ceil(2 x 128) + 1 taps; weights that small may all truncate to 0).
        { "huge radius: bounded", 1e30f, 0 },
    };
    for (const kernel_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int32_t> kernel = OGL_gaussian_kernel(c.sigma);
        if (c.taps == 0) {
            EXPECT_GE(kernel.size(), 1u);
            EXPECT_LE(kernel.size(), 513u);
            continue;
        }
        ASSERT_EQ(kernel.size(), c.taps);
        // Compares the kernel with its own reverse, which is the symmetry check. It also makes the
        // test of the last tap below hold for the first one.
        EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), kernel.rbegin()));
        EXPECT_GT(kernel.back(), 0);
        const int32_t sum = std::accumulate(kernel.begin(), kernel.end(), 0);
        // A sum above 256 would let a pass brighten a flat area past its input: 255 x 256 >> 8 is
        // exactly 255, and anything more could overflow a byte.
        EXPECT_LE(sum, 256);
        // Each tap truncates less than 1/256, the trimmed ones included.
        const int32_t taps_before_trimming = c.sigma > 0.0f ? 2 * int32_t(std::ceil(2.0f * c.sigma)) + 1 : 1;
        EXPECT_GE(sum, 256 - taps_before_trimming);
    }
    // The identity tap is 256 because the passes shift right by 8: value x 256 >> 8 gives the
    // value back.
    EXPECT_EQ(OGL_gaussian_kernel(0.0f), std::vector<int32_t>({ 256 }));
}

// Blurs a single texel, so the output is the kernel's own shape in both directions and can be
// computed here exactly, texel by texel.
TEST(glyph_effects, blur_spreads_a_point_as_two_separable_integer_passes)
{
    // One full-coverage texel in the middle of a 20-pixel font with blur 0.1 (radius 2, kernel of nine taps).
    OGL_glyph_effect effect = OGL_glyph_effect_copy(OGL_glyph_effect_blur);
    effect.init(effect, 0.1f, 20, 0.1f);
    // Taken from the radius that init stored, 20 x 0.1 = 2, so the expected values rest on the
    // same kernel radius as the effect.
    const std::vector<int32_t> kernel = OGL_gaussian_kernel(effect.parameter);
    ASSERT_EQ(kernel.size(), 9u);
    const test_bitmap glyph = filled_bitmap(1, 1, 255);
    OGL_glyph_bounds out;
    // The 1 x 1 box grows by 4 on each side to -4 to 5, nine texels across, one for each tap.
    effect.bounds(effect, { 0, 0, 1, 1 }, {}, out);
    const int32_t width = out.x1 - out.x0;
    const int32_t height = out.y1 - out.y0;
    ASSERT_EQ(width, 9);
    ASSERT_EQ(height, 9);
    guarded_atlas atlas(width, height, 1);
    // The output box starts at -4, so negating its lower corner puts the texel at (4, 4), the
    // middle of the rectangle.
    effect.apply(
        effect, glyph.view(), -out.x0, -out.y0, nullptr, 0, 0, atlas.corner(), 1, atlas.pitch(), width, height);
    EXPECT_TRUE(atlas.guard_intact());
    // Row pass: 255 x k(dx) >> 8; column pass: that x k(dy) >> 8.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // Truncating after each pass is part of the result. With taps of 50 and 26, 255 x 50
            // >> 8 = 49 and 49 x 26 >> 8 = 4, while one shift by 16 at the end would give 5.
            const int32_t row = (255 * kernel[size_t(x)]) >> 8;
            EXPECT_EQ(atlas.at(x, y), (row * kernel[size_t(y)]) >> 8) << x << "," << y;
        }
    // Checks the shape without using the kernel: brightest in the middle and equal on opposite
    // sides, in both directions.
    EXPECT_GT(atlas.at(4, 4), atlas.at(3, 4));
    EXPECT_EQ(atlas.at(3, 4), atlas.at(5, 4));
    EXPECT_EQ(atlas.at(4, 3), atlas.at(4, 5));
}

TEST(glyph_effects, the_blurred_backdrop_draws_nothing_without_a_device)
{
    // Nothing is current on this thread: a call that reached the device layer would stop on its assertion.
    OGL_draw_blurred_rect(10.0f, 20.0f, 300.0f, 200.0f, 8.0f, 15.0f);
    // There is no value to compare; reaching this line after the call is the whole check.
    SUCCEED();
}

// ---- legacy state: pure ----

TEST(legacy_shaders, shader_keys_follow_the_state_and_the_target_format)
{
    using F = gfx_render_surface_format;
    struct key_case {
        const char* name;
        // Above 2 the key stays at the two-unit variant, as the row with 7 units shows.
        uint32_t units;
        uint32_t blend_type;
        bool points;
        // When false, the format is ignored: the rgba16f row outside a pass gets gamma 1 and
        // photometric 0, while the same format inside a pass turns photometric on.
        bool in_pass;
        F format;
        // In order: texture units, gamma, alpha test, photometric, points only. The first four
        // become specializations of the request; the fifth selects its secondary variant.
        OGL_legacy_key want;
    };
    const key_case cases[] = {
        { "rgba8 target", 1, 1, false, true, F::rgba8, { 1, 0, 0, 0, false } },
        { "srgba8 target", 1, 1, false, true, F::srgba8, { 1, 1, 0, 0, false } },
        { "rgba16f target", 0, 0, false, true, F::rgba16f, { 0, 1, 0, 1, false } },
        { "sbgra8 target", 2, 1, false, true, F::sbgra8, { 2, 1, 0, 0, false } },
        { "bridge_srgba target", 2, 1, false, true, F::bridge_srgba, { 2, 1, 0, 0, false } },
        { "outside a pass: gamma on", 1, 1, false, false, F::rgba16f, { 1, 1, 0, 0, false } },
        { "blend type 2: alpha test", 1, 2, false, true, F::rgba8, { 1, 0, 1, 0, false } },
        { "blend type 3: alpha test", 1, 3, false, true, F::rgba8, { 1, 0, 1, 0, false } },
        { "blend type 4: none", 1, 4, false, true, F::rgba8, { 1, 0, 0, 0, false } },
        { "points", 0, 1, true, true, F::rgba8, { 0, 0, 0, 0, true } },
        { "too many units: the largest variant", 7, 1, false, true, F::rgba8, { 2, 0, 0, 0, false } },
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        const OGL_legacy_key key = OGL_legacy_shader_key(c.units, c.blend_type, c.points, c.in_pass, uint8_t(c.format));
        EXPECT_EQ(key, c.want);
        gfx_shader_pipeline_desc request;
        OGL_legacy_request(key, request);
        // The order of these four values is relied on elsewhere: later tests read index 1 as
        // gamma, 2 as alpha test and 3 as photometric.
        EXPECT_EQ(std::vector<uint32_t>(request.specializations.begin(), request.specializations.end()),
            std::vector<uint32_t>({ c.want.num_tu, c.want.gamma, c.want.alpha_test, c.want.photometric_aware }));
        // Points are not a specialization. They pick the second variant within the same instance,
        // so the request carries them separately.
        EXPECT_EQ(request.secondary, c.want.points_only ? 1 : 0);
    }
}

// Checks the lookups that expand a record into pipeline states, then the number of states they
// multiply out to. An empty list from either lookup makes the product 0.
TEST(legacy_shaders, blend_modes_primitive_types_and_the_allowed_states_of_a_record)
{
    // The position in the list is the blend type. Types 1 and 3 share their modes, as do 0 and 2,
    // which differ in the alpha test instead. Type 7 is unknown and yields nothing.
    const std::vector<std::vector<uint32_t>> modes = { { 0 }, { 1, 3 }, { 0 }, { 1, 3 }, { 6 }, { 7 }, { 5 }, {} };
    for (uint32_t type = 0; type < modes.size(); ++type)
        EXPECT_EQ(OGL_blend_modes_for_type(type), modes[type]) << type;
    const std::vector<std::vector<uint32_t>> types = { { 0 }, { 1, 2 }, { 3, 4 }, { 1, 2, 3, 4 }, {} };
    for (uint32_t primitive_class = 0; primitive_class < types.size(); ++primitive_class)
        EXPECT_EQ(OGL_primitive_types_for_class(primitive_class), types[primitive_class]) << primitive_class;

    struct count_case {
        const char* name;
        OGL_state_desc desc;
        uint64_t combinations;
    };
    // Primitive types x 2 cull faces x blend modes x 1 depth mode x 4 stencil ops x 1 polygon mode x 2 masks.
    const count_case cases[] = {
        { "draw mode 0", OGL_draw_mode_state(0), 4 * 2 * 2 * 4 * 2 },
        { "draw mode 1", OGL_draw_mode_state(1), 2 * 2 * 2 * 4 * 2 },
        { "points without blending", { nullptr, 0, 0, 0, 0, 1 }, 1 * 2 * 1 * 4 * 2 },
        { "an unknown blend type builds nothing", { nullptr, 0, 9, 0, 2, 1 }, 0 },
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        const gfx_graphics_pipeline_allowed_state allowed = OGL_legacy_allowed_state(c.desc);
        EXPECT_EQ(allowed.count(), c.combinations);
        std::vector<gfx_graphics_pipeline_desc> states;
        // count() gives the number of combinations, while enumerate() lists the states themselves.
        // For the unknown blend type the count is 0, so the loop is expected to have nothing to
        // visit.
        allowed.enumerate(states);
        for (const gfx_graphics_pipeline_desc& state : states) {
            EXPECT_EQ(gfx_pipeline_state_get(state.state, gfx_state_depth_mode), c.desc.depth_mode);
            EXPECT_EQ(gfx_pipeline_state_get(state.state, gfx_state_alpha_mask), 0u);
        }
    }
}

// Compares both linked lists of records with fixed tables, then checks the two stock draw modes
// and that they are linked into the 2D list themselves.
TEST(legacy_shaders, the_registered_records_and_the_draw_modes)
{
    using record = std::array<uint32_t, 5>;
    // Follows next until null and sorts the result, so the order in which records were linked does
    // not matter. Duplicates are kept, so a record registered twice would fail the comparison.
    auto collect = [](OGL_state_desc* list) {
        std::vector<record> out;
        for (OGL_state_desc* desc = list; desc; desc = desc->next)
            out.push_back(
                { desc->texture_units, desc->blend_type, desc->depth_mode, desc->primitive_class, desc->categories });
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<record> want_2d = { { 2, 1, 0, 2, 1 }, { 0, 1, 0, 3, 17 }, { 0, 0, 0, 3, 1 }, { 0, 1, 1, 3, 1 },
        { 0, 1, 0, 0, 1 }, { 1, 1, 0, 3, 17 }, { 1, 0, 0, 2, 1 }, { 1, 1, 1, 2, 1 } };
    // The last number is a bit mask of categories: 257 is 256 + 1 and 289 is 256 + 32 + 1, as 17
    // in the 2D list is 16 + 1. The same masks come back when the builders are registered at
    // start-up.
    std::vector<record> want_3d
        = { { 0, 1, 0, 3, 257 }, { 0, 0, 0, 3, 257 }, { 0, 1, 2, 2, 257 }, { 0, 0, 2, 3, 257 }, { 0, 1, 1, 3, 257 },
              { 0, 1, 0, 0, 257 }, { 1, 1, 0, 2, 257 }, { 1, 3, 2, 2, 1 }, { 1, 0, 0, 2, 257 }, { 1, 1, 1, 2, 289 } };
    std::sort(want_2d.begin(), want_2d.end());
    std::sort(want_3d.begin(), want_3d.end());
    EXPECT_EQ(collect(OGL_state_list_2d()), want_2d);
    EXPECT_EQ(collect(OGL_state_list_3d()), want_3d);

    const OGL_state_desc& mode0 = OGL_draw_mode_state(0);
    const OGL_state_desc& mode1 = OGL_draw_mode_state(1);
    EXPECT_EQ(
        record({ mode0.texture_units, mode0.blend_type, mode0.depth_mode, mode0.primitive_class, mode0.categories }),
        record({ 1, 1, 0, 3, 17 }));
    EXPECT_EQ(
        record({ mode1.texture_units, mode1.blend_type, mode1.depth_mode, mode1.primitive_class, mode1.categories }),
        record({ 1, 1, 1, 2, 1 }));
    // A draw mode outside the known ones falls back to mode 0, and to the same object rather than
    // an equal copy.
    EXPECT_EQ(&OGL_draw_mode_state(5), &mode0);
    // Both stock records are in the 2D list, so start-up prepares their pipelines.
    bool found0 = false;
    bool found1 = false;
    // Compares addresses, not contents: an equal record elsewhere in the list would not do, the
    // stock record itself has to be linked.
    for (OGL_state_desc* desc = OGL_state_list_2d(); desc; desc = desc->next) {
        found0 = found0 || desc == &mode0;
        found1 = found1 || desc == &mode1;
    }
    EXPECT_TRUE(found0 && found1);
}

// The keys decide which compute pipelines exist after start-up, so the test pins their number and
// the range of each position. The start-up test later looks up a pipeline for each of these keys.
TEST(legacy_shaders, compute_keys_prepared_at_start_up)
{
    const std::vector<std::vector<uint32_t>> minify = OGL_minify_startup_keys();
    // 5 x 3 x 2 x 4 = 120, one key for each combination of the first four values. The fifth is
    // fixed at 1, which leaves out half of the module's 240 instances.
    ASSERT_EQ(minify.size(), 120u);
    for (const std::vector<uint32_t>& key : minify) {
        ASSERT_EQ(key.size(), 5u);
        EXPECT_LT(key[0], 5u);
        EXPECT_LT(key[1], 3u);
        EXPECT_LT(key[2], 2u);
        EXPECT_LT(key[3], 4u);
        EXPECT_EQ(key[4], 1u);
    }
    const std::vector<std::vector<uint32_t>> gstack = OGL_gstack_startup_keys();
    // 144 combinations less the 60 colour ones that are not averaged or are gamma-encoded.
    ASSERT_EQ(gstack.size(), 84u);
    for (const std::vector<uint32_t>& key : gstack) {
        ASSERT_EQ(key.size(), 6u);
        // Half of the 144 combinations are colour, 72. Requiring the first value (3 choices) and
        // the fifth (2 choices) to be 0 keeps 72 / 6 = 12 of them, so 60 drop out and 144 - 60 =
        // 84 remain.
        if (key[2] == 1) {
            EXPECT_EQ(key[0], 0u);
            EXPECT_EQ(key[4], 0u);
        }
    }
    uint8_t digest[16];
    for (const char* name :
        { "legacy_flat", "legacy_depth", "legacy_table", "font", "minify", "gstack", "in_place_blur",
            "single_pass_blur" }) {
        EXPECT_TRUE(OGL_shader_mapping_digest(name, digest)) << name;
    }
    EXPECT_FALSE(OGL_shader_mapping_digest("no_such_module", digest));
    // The buffer still holds the digest of the last known module when the unknown name is asked
    // for, so sixteen zeros mean that the failed lookup cleared it.
    EXPECT_EQ(std::count(digest, digest + 16, 0), 16);
}

// ---- on the device ----

// The pool has no workers: build jobs run when the test's thread drains.
class shader_gpu_test : public gfx_vk_pool_device_test {
protected:
    using F = gfx_render_surface_format;

    // Takes over the caller's handle, which is spent afterwards. Anything the group's jobs produce
    // may be looked at only after this returns.
    static void drain(UTL_group_handle&& group) { UTL_drain_until_group_done_and_release(std::move(group)); }

    // A texture of rgba8 texels (or of another format's bytes), its upload finished.
    gfx_object_handle<gfx_texture> make_texture(uint32_t width, uint32_t height, F format, uint32_t usage,
        const std::vector<uint8_t>& bytes, uint32_t layers = 1)
    {
        gfx_texture_desc desc;
        desc.type = layers > 1 ? texture_2d_array : texture_2d;
        desc.format = format;
        desc.width = width;
        desc.height = height;
        desc.layers = layers;
        desc.usage = usage;
        gfx_object_handle<gfx_texture> texture
            = m_device->create_texture(desc, gfx_sampler_desc {}, "shader test texture", nullptr, false);
        EXPECT_TRUE(texture);
        // The check above is an EXPECT because ASSERT needs a function returning void. The early
        // return keeps the upload below from going through an empty handle.
        if (!texture)
            return texture;
        // The layers lie one after another in bytes and have equal size: 32 bytes for two 2 x 2
        // layers are 16 bytes each.
        const size_t layer_bytes = bytes.size() / layers;
        texture->begin_specify(true);
        for (uint32_t layer = 0; layer < layers; ++layer)
            texture->specify_level(bytes.data() + layer * layer_bytes, layer, 0, format);
        texture->end_specify();
        // Each poll first runs one job from the pool and then asks whether the upload is done.
        // Without that step, work queued on the pool would not move forward while this thread
        // waits.
        gfx_vk_wait_for_gpu(
            m_device, "shader test texture", [&] { return pool_run_one(m_pool.get()), texture->is_done(); }, __FILE__,
            __LINE__);
        return texture;
    }

    // One compute pipeline of the module for the key, built and looked up.
    gfx_shader* compute_shader(gfx_shader_module* module, const std::vector<uint32_t>& key)
    {
        gfx_shader_pipeline_desc request;
        request.specializations.assign(key.begin(), key.end());
        UTL_group_handle group = UTL_continuation_group::create();
        module->build_compute_pipeline(request, group->make_continuation());
        drain(std::move(group));
        return module->get_shader(request, nullptr);
    }

    // Runs one compute pipeline of the module over set 0 = images and reads the output image back.
    std::vector<uint8_t> run_compute(gfx_shader_module* module, const std::vector<uint32_t>& key,
        std::vector<gfx_bindable_image*> images, gfx_texture* output, uint32_t groups_x, uint32_t groups_y)
    {
        gfx_shader* shader = compute_shader(module, key);
        EXPECT_NE(shader, nullptr);
        // An empty result tells the caller that nothing ran. The tests assert the size of the
        // result before they index into it.
        if (!shader)
            return {};
        gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "compute");
        gfx_command_buffer* buffer = made.get();
        buffer->begin();
        // Makes this the current command buffer. OGL_bind_shader_set takes no buffer argument and
        // depends on it, so the push comes before the bind and the matching pop after the last
        // recording.
        m_device->push_command_buffer(buffer);
        // Storage images are written in the general layout, so the transition has to be recorded
        // ahead of the dispatch. For the in-place blur this texture is also the input.
        output->transition_layout(buffer, state_general, true);
        gfx_cmd_bind_shader_record bind;
        bind.shader = shader;
        buffer->encode_command(&bind, sizeof bind);
        gfx_shader_pipeline_desc request;
        request.specializations.assign(key.begin(), key.end());
        // The array must have one entry per image of set 0: one for the in-place blur, input
        // followed by output for the other passes.
        EXPECT_TRUE(OGL_bind_shader_set(module, request, 0, images.data()));
        // These are counts of workgroups, not texels. The caller has to divide by the workgroup
        // size of the instance it picked and round up.
        gfx_cmd_dispatch_record dispatch { gfx_cmd_dispatch, groups_x, groups_y, 1 };
        buffer->encode_command(&dispatch, sizeof dispatch);
        const uint32_t width = output->desc().width;
        const uint32_t height = output->desc().height;
        // This only records the copy. The pixels are valid after submit_and_wait, so the mapped
        // pointer is read below that call. The 4 is bytes per texel, which limits this helper to
        // formats of that size.
        gfx_object_handle<gfx_transfer_buffer> pixels = read_back(buffer, output, width, height, 4);
        m_device->pop_command_buffer();
        submit_and_wait(buffer);
        const uint8_t* p = pixels->get_mapped_pointer(0);
        // Copies the pixels out, because the transfer buffer is released when the function
        // returns.
        return std::vector<uint8_t>(p, p + size_t(width) * height * 4);
    }
};

// Describes the font module for the loading test. Its two switches with two values each give 4 of
// the 16 expected instances; the remaining factor of 4 does not come from the defines.
gfx_shader_module_desc font_desc()
{
    gfx_shader_module_desc desc;
    desc.name = "font";
    EXPECT_TRUE(OGL_shader_mapping_digest("font", desc.expected_mapping_digest));
    desc.stages = { gfx_stage_vertex, gfx_stage_fragment };
    desc.specializations = { { "BORDER", 2 }, { "PHOTOMETRIC_AWARE", 2 } };
    return desc;
}

// Description of a single-stage compute module, used for gstack as well as the blurs. Each define
// comes with its number of values, and their product is the number of instances: gstack has 3 x 3
// x 2 x 2 x 2 x 2 = 144.
gfx_shader_module_desc blur_desc(const char* name, std::vector<gfx_shader_specialization> defines)
{
    gfx_shader_module_desc desc;
    desc.name = name;
    EXPECT_TRUE(OGL_shader_mapping_digest(name, desc.expected_mapping_digest));
    desc.stages = { gfx_stage_compute };
    desc.specializations.assign(defines.begin(), defines.end());
    return desc;
}

TEST_F(shader_gpu_test, every_module_loads_with_all_its_instances_and_the_inputs_the_drawing_code_binds)
{
    struct module_case {
        const char* name;
        gfx_shader_module_desc desc;
        size_t instances;
        // Stage sets per instance. The flat and depth modules have two, the second one for points,
        // which is why their word lists have two entries.
        size_t variants;
        // The vertex inputs of instance 0's variants, and of the first instance with two texture units.
        std::vector<uint32_t> words;
        // Left empty for modules without a two-unit variant to check, which skips that comparison.
        std::vector<uint32_t> two_unit_words;
    };
    const module_case cases[] = {
        { "legacy_flat", OGL_legacy_flat_desc(), 144, 2, { 0x2402, 0x2002 }, { 0x22402, 0x22002 } },
        { "legacy_depth", OGL_legacy_depth_desc(), 144, 2, { 0x2403, 0x2003 }, { 0x22403, 0x22003 } },
        // The texture table: one unit, the colour and a third texture coordinate (the table index) per vertex.
        { "legacy_table", OGL_legacy_table_desc(), 48, 1, { 0x3402 }, {} },
        { "font", font_desc(), 16, 1, { 0x2002 }, {} },
        { "minify", OGL_minify_desc(), 240, 1, { 0 }, {} },
        { "gstack",
            blur_desc("gstack",
                { { "GSTACK_MODE", 3 }, { "FORMAT", 3 }, { "COLOR", 2 }, { "OUTPUT_FORMAT", 2 }, { "GAMMA", 2 },
                    { "FILTER_NAN", 2 } }),
            144, 1, { 0 }, {} },
        { "in_place_blur", blur_desc("in_place_blur", { { "DIRECTION", 2 } }), 2, 1, { 0 }, {} },
        { "single_pass_blur", blur_desc("single_pass_blur", { { "MINIFY", 2 } }), 2, 1, { 0 }, {} },
    };
    for (const module_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<gfx_shader_module> module(m_device->create_shader_module(c.desc));
        ASSERT_TRUE(module);
        // Has to stop the case on a mismatch, because the code below indexes instances 0 and 8
        // directly.
        ASSERT_EQ(module->instances().size(), c.instances);
        for (const gfx_shader_instance_desc& instance : module->instances()) {
            ASSERT_TRUE(instance.present) << instance.index;
            ASSERT_EQ(instance.stage_sets.size(), c.variants) << instance.index;
        }
        // Collects one word per stage set, in order, so the comparison covers the order of the
        // variants as well as their inputs.
        auto words_of = [&](size_t index) {
            std::vector<uint32_t> words;
            for (const gfx_shader_stage_set& set : module->instances()[index].stage_sets)
                words.push_back(set.vertex_components);
            return words;
        };
        EXPECT_EQ(words_of(0), c.words);
        // NUM_TU is the first define: instance 4 x 2 has two units (route 0, secondary 0).
        if (!c.two_unit_words.empty()) {
            EXPECT_EQ(words_of(8), c.two_unit_words);
        }
    }
    // The minify CONFIG switch shapes the workgroup: 8 x 8, 16 x 16, 32 x 8 (CONFIG weighs 5 in the index).
    std::unique_ptr<gfx_shader_module> minify(m_device->create_shader_module(OGL_minify_desc()));
    const uint32_t shapes[3][2] = { { 8, 8 }, { 16, 16 }, { 32, 8 } };
    for (uint32_t config = 0; config < 3; ++config) {
        // The first define has five values and varies fastest, so config x 5 changes CONFIG while
        // every other switch stays at 0: instances 0, 5 and 10.
        const gfx_shader_stage_set& set = minify->instances()[config * 5].stage_sets[0];
        EXPECT_EQ(set.local_size_x, shapes[config][0]);
        EXPECT_EQ(set.local_size_y, shapes[config][1]);
    }
}

// With this setting a build request just records that the pipeline is wanted, and the first lookup
// makes it. The pipeline count after each step separates the two.
TEST_F(shader_gpu_test, built_on_first_use_a_compute_request_declares_and_the_first_lookup_makes_the_shader)
{
    // The program's setting; the device is shared by the tests, so it is put back.
    struct first_use_setting {
        // A reference to the shared device's own settings. The destructor restores the flag even
        // when an ASSERT leaves the test early, and as the guard is declared before the module,
        // the module is destroyed first.
        gfx_device_caps& caps;
        explicit first_use_setting(gfx_device_caps& c) : caps(c) { caps.pipelines_on_first_use = true; }
        ~first_use_setting() { caps.pipelines_on_first_use = false; }
    } setting(m_device->caps());
    std::unique_ptr<gfx_shader_module> module(
        m_device->create_shader_module(blur_desc("in_place_blur", { { "DIRECTION", 2 } })));
    ASSERT_TRUE(module);
    gfx_shader_pipeline_desc declared;
    declared.specializations = { 0 };
    UTL_group_handle group = UTL_continuation_group::create();
    module->build_compute_pipeline(declared, group->make_continuation());
    drain(std::move(group));
    // Checked after draining, so the 0 means that the finished job built nothing, not that it had
    // yet to run.
    EXPECT_EQ(module->get_num_pipelines(), 0u);

    gfx_shader* shader = module->get_shader(declared, nullptr);
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(module->get_num_pipelines(), 1u);
    // The same pointer and, below, an unchanged count show that a repeated lookup reuses the
    // pipeline instead of making another.
    EXPECT_EQ(module->get_shader(declared, nullptr), shader);
    // A request never made is still missing.
    gfx_shader_pipeline_desc other;
    other.specializations = { 1 };
    // {1} is a valid instance of the module, but nobody declared it. The lookup returns null and
    // must not create it as a side effect.
    EXPECT_EQ(module->get_shader(other, nullptr), nullptr);
    EXPECT_EQ(module->get_num_pipelines(), 1u);
}

// Runs the three start-up calls against a recording service, then checks the registered builders,
// the modules and each prepared pipeline, and finally runs start-up again to show that it has no
// further effect.
TEST_F(shader_gpu_test, start_up_registers_the_legacy_builders_and_prepares_every_compute_pipeline)
{
    // A multimap because many records register under the same name, one builder each. It is
    // declared before the services that capture it by reference, so it outlives them.
    std::multimap<std::string, uint32_t> builders;
    UTL_scoped_services<OGL_shell_services> shell(
        { .add_pipeline_builder = [&](uint32_t mask, OGL_pipeline_builder, const std::string& name,
                                      UTL_continuation_group*) { builders.emplace(name, mask); } });
    UTL_group_handle group = UTL_continuation_group::create();
    OGL_legacy_shader_init(group.get());
    OGL_minify_init(group.get());
    ogl_blur_init(group.get());
    // Must precede the checks below: the modules and pipelines are made by jobs in this group, and
    // those run during the drain.
    drain(std::move(group));

    auto masks_of = [&](const std::string& name) {
        std::vector<uint32_t> masks;
        for (auto [it, end] = builders.equal_range(name); it != end; ++it)
            masks.push_back(it->second);
        std::sort(masks.begin(), masks.end());
        return masks;
    };
    // One builder per record, carrying that record's categories: the 2D list has six records with
    // 1 and two with 17, the 3D list one with 1, eight with 257 and one with 289.
    EXPECT_EQ(masks_of("legacy shader2d"), std::vector<uint32_t>({ 1, 1, 1, 1, 1, 1, 17, 17 }));
    EXPECT_EQ(masks_of("legacy shader3d"), std::vector<uint32_t>({ 1, 257, 257, 257, 257, 257, 257, 257, 257, 289 }));
    ASSERT_NE(OGL_legacy_flat_module(), nullptr);
    ASSERT_NE(OGL_legacy_depth_module(), nullptr);
    // The CPU device indexes sampler arrays per fragment: the texture table is made, for the passes of mode 0.
    ASSERT_TRUE(m_device->caps().sampled_image_array_dynamic_indexing);
    ASSERT_NE(OGL_legacy_table_module(), nullptr);
    EXPECT_EQ(masks_of("legacy texture table"), std::vector<uint32_t>({ OGL_draw_mode_state(0).categories }));

    struct prepared_case {
        const char* name;
        gfx_shader_module* module;
        std::vector<std::vector<uint32_t>> keys;
    };
    // The keys are those that start-up should prepare, not all that exist: the single-pass blur
    // has two instances but just the one that keeps the size is listed, and minify has 120 of its
    // 240.
    const prepared_case cases[] = {
        { "minify", OGL_minify_module(), OGL_minify_startup_keys() },
        { "gstack", OGL_blur_module("gstack"), OGL_gstack_startup_keys() },
        { "in_place_blur", OGL_blur_module("in_place_blur"), { { 0 }, { 1 } } },
        { "single_pass_blur", OGL_blur_module("single_pass_blur"), { { 0 } } },
    };
    for (const prepared_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.module, nullptr);
        // An equal count shows that nothing beyond the listed keys was built. The lookups below,
        // made without any build request here, show that each listed key was.
        EXPECT_EQ(c.module->get_num_pipelines(), c.keys.size());
        for (const std::vector<uint32_t>& key : c.keys) {
            gfx_shader_pipeline_desc request;
            request.specializations.assign(key.begin(), key.end());
            EXPECT_NE(c.module->get_shader(request, nullptr), nullptr);
        }
    }
    EXPECT_EQ(OGL_blur_module("no such program"), nullptr);

    // A second start-up makes nothing new and registers nothing again.
    gfx_shader_module* flat = OGL_legacy_flat_module();
    gfx_shader_module* minify = OGL_minify_module();
    const size_t registered = builders.size();
    UTL_group_handle again = UTL_continuation_group::create();
    OGL_legacy_shader_init(again.get());
    OGL_minify_init(again.get());
    ogl_blur_init(again.get());
    drain(std::move(again));
    EXPECT_EQ(OGL_legacy_flat_module(), flat);
    EXPECT_EQ(OGL_minify_module(), minify);
    EXPECT_EQ(builders.size(), registered);
}

// The state switch outside a pass, then a draw through the bound variant inside an rgba8 pass: left half red
// texels, right half white, both times the draw colour (0.5, 1, 1, 1).
TEST_F(shader_gpu_test, the_legacy_state_binds_a_variant_that_draws_the_draw_colour_times_the_texture)
{
    // Start-up calls this service for every record. Here it ignores them, because the test builds
    // the few pipelines it needs itself.
    UTL_scoped_services<OGL_shell_services> shell(
        { .add_pipeline_builder = [](uint32_t, OGL_pipeline_builder, const std::string&, UTL_continuation_group*) {} });
    UTL_group_handle group = UTL_continuation_group::create();
    OGL_legacy_shader_init(group.get());
    drain(std::move(group));
    gfx_shader_module* module = OGL_legacy_flat_module();
    ASSERT_NE(module, nullptr);
    // The thread state may already exist on this thread. Remembering whether it was made here
    // ensures that the test destroys no state belonging to something else.
    const bool made_state = OGL_get_thread_state() == nullptr;
    if (made_state)
        (void)OGL_create_thread_state();

    const rgba8_target target = make_rgba8_target(16, "legacy");
    const gfx_object_handle<gfx_render_pass>& pass = target.pass;
    const gfx_object_handle<gfx_framebuffer>& framebuffer = target.framebuffer;
    ASSERT_TRUE(framebuffer);

    // Only the pipelines this draw needs: draw mode 0's variant for the pass, triangles.
    gfx_graphics_pipeline_allowed_state allowed;
    // The draw must end up in one of these states, or no pipeline matches it. Both cull modes are
    // listed because culling is switched off by hand just before drawing.
    allowed.allow_primitive_type(gfx_primitive_triangles);
    allowed.allow_cull_face(gfx_cull_none);
    allowed.allow_cull_face(gfx_cull_back);
    allowed.allow_blend_mode(gfx_blend_blend);
    allowed.allow_depth_mode(gfx_depth_none);
    allowed.allow_stencil_op(gfx_stencil_none);
    allowed.allow_polygon_mode(gfx_polygon_fill);
    allowed.allow_color_mask(gfx_color_mask_rgba);
    allowed.allow_alpha_mask(gfx_alpha_mask_none);
    // Must agree with the layout bound for the draw, 0x2002. It is also the second of the two
    // input words the flat module reports for its first instance.
    allowed.set_vertex_components(0x2002);
    gfx_shader_pipeline_desc build;
    // A pipeline is built for a particular pass, so the target's formats go into the request
    // before the build.
    build.rendering_infos.push_back(pass->pipeline_info());
    // The arguments repeat what draw mode 0 selects inside an rgba8 pass: one unit, blend type 1,
    // no points. With any other key the lookup after OGL_apply_state would find nothing.
    OGL_legacy_request(OGL_legacy_shader_key(1, 1, false, true, uint8_t(F::rgba8)), build);
    UTL_group_handle built = UTL_continuation_group::create();
    module->build_pipelines(allowed, build, built->make_continuation());
    drain(std::move(built));

    const std::vector<uint8_t> texels = { 255, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 255, 255, 255, 255, 255 };
    gfx_object_handle<gfx_texture> texture = make_texture(2, 2, F::rgba8, gfx_texture_usage_sampled, texels);
    // Position, texture coordinate: two triangles over the left half in the red column, two over the right half
    // in the white one.
    const float vertices[12][4] = {
        { -1, -1, 0.25f, 0.5f },
        { 0, -1, 0.25f, 0.5f },
        { -1, 1, 0.25f, 0.5f },
        { 0, -1, 0.25f, 0.5f },
        { 0, 1, 0.25f, 0.5f },
        { -1, 1, 0.25f, 0.5f },
        { 0, -1, 0.75f, 0.5f },
        { 1, -1, 0.75f, 0.5f },
        { 0, 1, 0.75f, 0.5f },
        { 1, -1, 0.75f, 0.5f },
        { 1, 1, 0.75f, 0.5f },
        { 0, 1, 0.75f, 0.5f },
    };
    std::unique_ptr<gfx_vk_buffer> vertex_buffer = gfx_vk_buffer::create(m_device, "legacy vertices", sizeof vertices,
        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, gfx_vk_memory_usage_cpu_to_gpu);
    ASSERT_NE(vertex_buffer->mapped(), nullptr);
    std::memcpy(vertex_buffer->mapped(), vertices, sizeof vertices);
    // Makes the CPU's writes visible to the device when the memory is not coherent. It has to
    // happen before the submit.
    vertex_buffer->flush();

    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "legacy");
    gfx_command_buffer* buffer = made.get();
    buffer->begin();
    m_device->push_command_buffer(buffer);

    // Outside a pass the key takes GAMMA 1; the blend type decides blending, the blend mode and the alpha test.
    struct state_case {
        const char* name;
        uint32_t blend_type;
        uint32_t depth_mode;
        bool points;
        bool blending;
        uint32_t blend_mode; // the mode left in the pipeline state
        uint32_t alpha_test;
    };
    const state_case cases[] = {
        { "no blending", 0, 0, false, false, gfx_blend_blend, 0 },
        { "blending", 1, 1, false, true, gfx_blend_blend, 0 },
        { "no blending, alpha test", 2, 0, false, false, gfx_blend_blend, 1 },
        { "blending and alpha test", 3, 2, true, true, gfx_blend_blend, 1 },
        { "night vision", 4, 0, false, true, gfx_blend_constant_color_nightvision, 0 },
        { "replace alpha", 5, 0, false, true, gfx_blend_replace_alpha, 0 },
        { "add", 6, 0, false, true, gfx_blend_add, 0 },
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the mode back to a known value for each row. Blend types 0 to 3 are expected to
        // leave it there; without this, a row could read the mode that an earlier row had set.
        gfx_set_blend_mode(gfx_blend_blend);
        OGL_set_legacy_state(1, c.blend_type, c.depth_mode, c.points);
        EXPECT_EQ(buffer->blending_enabled(), c.blending);
        EXPECT_EQ(gfx_pipeline_state_get(buffer->pipeline_desc().state, gfx_state_blend_mode), c.blend_mode);
        EXPECT_EQ(gfx_pipeline_state_get(buffer->pipeline_desc().state, gfx_state_depth_mode), c.depth_mode);
        const gfx_shader_pipeline_desc& request = OGL_current_legacy_request();
        // Stops the test if the request has a different size, since the next lines index into it.
        ASSERT_EQ(request.specializations.size(), 4u);
        EXPECT_EQ(request.specializations[1], 1u); // GAMMA outside a pass
        EXPECT_EQ(request.specializations[2], c.alpha_test);
        EXPECT_EQ(request.secondary, c.points ? 1 : 0);
    }

    gfx_render_pass_begin_desc begin;
    // Clears blue to full, so a left half that was not drawn reads blue 255 where 0 is wanted, and
    // a missing draw cannot pass.
    begin.clear_colors[0][2] = 1.0f;
    begin.clear_colors[0][3] = 1.0f;
    begin.render_width = 16;
    begin.render_height = 16;
    gfx_begin_render_pass(pass.get(), framebuffer.get(), begin, "legacy");
    // The red of 0.5 over a full texel gives 0.5 x 255 = 127.5, which the tolerance of 1 accepts
    // as 128. Green and blue at 1 keep the texel's own value: 0 on the left and 255 on the right.
    OGL_set_color_slot(2, 0.5f, 1.0f, 1.0f, 1.0f);
    gfx_set_blend_mode(gfx_blend_blend);
    // Applied inside the pass, so the key now follows the rgba8 target: gamma 0 instead of the 1
    // seen in the cases above.
    OGL_apply_state(OGL_draw_mode_state(0));
    // A shader here means that the state's key and the pass match the pipeline built earlier.
    ASSERT_NE(OGL_current_legacy_shader(), nullptr);
    EXPECT_EQ(gfx_get_current_shader(), OGL_current_legacy_shader());
    const float* slot12 = gfx_get_global_uniform_block().values[OGL_color_slot_legacy];
    EXPECT_EQ(std::vector<float>(slot12, slot12 + 4), std::vector<float>({ 0, 1, 0, 0 }));
    // Lets the triangles show whatever their winding. It comes after the state is applied, so the
    // draw uses the setting made here.
    gfx_enable_culling(false, __FILE__, __LINE__);
    // Two floats of position and two of texture coordinate per vertex, 16 bytes, as laid out in
    // the array above.
    gfx_bind_vertex_buffer(gfx_vertex_layout { 0x2002, 0 }, vertex_buffer->memory_ref());
    ASSERT_TRUE(OGL_bind_draw_constants(module, OGL_current_legacy_request()));
    // The image set is given two entries although this variant samples one unit, and the same
    // texture fills both.
    gfx_bindable_image* images[2] = { texture.get(), texture.get() };
    ASSERT_TRUE(OGL_bind_shader_set(module, OGL_current_legacy_request(), OGL_shader_set_images, images));
    gfx_draw(gfx_primitive_triangles, 0, 12, 1);
    gfx_end_render_pass();
    // Recorded after the pass has ended, because Vulkan does not allow image copies inside a
    // render pass.
    gfx_object_handle<gfx_transfer_buffer> pixels = read_back(buffer, framebuffer->get_attachment(0), 16, 16, 4);
    m_device->pop_command_buffer();
    submit_and_wait(buffer);

    // Rows from the top, every channel within 1.
    const gfx_vk_pixel_case pixels_wanted[] = {
        { "left: red texel x draw colour", 3, 5, { 128, 0, 0, 255 } },
        { "left, another row", 6, 12, { 128, 0, 0, 255 } },
        { "right: white texel x draw colour", 12, 5, { 128, 255, 255, 255 } },
        { "right, another row", 9, 14, { 128, 255, 255, 255 } },
    };
    gfx_vk_expect_pixels(pixels.get(), 16, pixels_wanted, 1);
    // Lets go of the command buffer before the thread state is destroyed.
    made.reset();
    if (made_state)
        OGL_destroy_thread_state();
}

// A half-float target makes the variant photometric: colour slot 12 becomes (1, 0, 0, 0).
TEST_F(shader_gpu_test, a_half_float_target_turns_the_photometric_slot_on)
{
    UTL_scoped_services<OGL_shell_services> shell(
        { .add_pipeline_builder = [](uint32_t, OGL_pipeline_builder, const std::string&, UTL_continuation_group*) {} });
    UTL_group_handle group = UTL_continuation_group::create();
    OGL_legacy_shader_init(group.get());
    drain(std::move(group));

    struct target_case {
        const char* name;
        F format;
        std::vector<float> slot12;
        uint32_t gamma;
        uint32_t photometric;
    };
    // The rgba8 row runs after the half-float one and expects (0, 1, 0, 0), so it also shows that
    // the slot is rewritten for each target and does not keep the photometric value.
    const target_case cases[] = {
        { "rgba16f", F::rgba16f, { 1, 0, 0, 0 }, 1, 1 },
        { "rgba8", F::rgba8, { 0, 1, 0, 0 }, 0, 0 },
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_render_pass_desc pass_desc;
        pass_desc.color[0] = { c.format, gfx_load_clear, gfx_store_store, false, false };
        gfx_object_handle<gfx_render_pass> pass = m_device->create_render_pass(pass_desc, "photometric");
        gfx_framebuffer_desc fb_desc;
        fb_desc.color[0].texture.format = c.format;
        fb_desc.color[0].texture.width = 4;
        fb_desc.color[0].texture.height = 4;
        fb_desc.color[0].texture.usage = gfx_texture_usage_sampled;
        gfx_object_handle<gfx_framebuffer> framebuffer = m_device->create_framebuffer(fb_desc, nullptr, "photometric");
        ASSERT_TRUE(framebuffer);
        gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "photometric");
        made->begin();
        m_device->push_command_buffer(made.get());
        gfx_render_pass_begin_desc begin;
        gfx_begin_render_pass(pass.get(), framebuffer.get(), begin, "photometric");
        // Never built for this pass: the variant is missing, the state and the slot are set all the same.
        OGL_apply_state(OGL_draw_mode_state(1));
        const float* slot12 = gfx_get_global_uniform_block().values[OGL_color_slot_legacy];
        EXPECT_EQ(std::vector<float>(slot12, slot12 + 4), c.slot12);
        EXPECT_EQ(OGL_current_legacy_request().specializations[1], c.gamma);
        EXPECT_EQ(OGL_current_legacy_request().specializations[3], c.photometric);
        gfx_end_render_pass();
        m_device->pop_command_buffer();
        submit_and_wait(made.get());
    }
}

// ---- the compute passes ----

struct rgba {
    int c[4];
};

// Expects rows without padding and four bytes per texel: texel (1, 1) of an image 2 wide starts at
// byte (1 x 2 + 1) x 4 = 12.
rgba texel_of(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t x, uint32_t y)
{
    const uint8_t* p = bytes.data() + (size_t(y) * width + x) * 4;
    return { { p[0], p[1], p[2], p[3] } };
}

void expect_texel_near(const rgba& got, const rgba& want, const std::string& where)
{
    // One step of tolerance per channel, because the shader's conversion to 8 bits may round
    // differently from the arithmetic in the tests.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got.c[i], want.c[i], 1) << where << " channel " << i;
}

// Runs the shader on a 4 x 4 image and recomputes each 2 x 2 block here. Some cases use the
// subgroup variant and some do not, but the expected value does not depend on it.
TEST_F(shader_gpu_test, minify_reduces_each_two_by_two_block_with_and_without_subgroup_quads)
{
    std::unique_ptr<gfx_shader_module> module(m_device->create_shader_module(OGL_minify_desc()));
    ASSERT_TRUE(module);
    const uint32_t size = 4;
    std::vector<uint8_t> source;
    // The factors keep every channel within a byte: red reaches 3 x 60 + 3 x 10 = 210, green falls
    // to 105 and blue reaches 210. Within a block the four red values all differ, so a wrong texel
    // shows.
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x)
            source.insert(source.end(), { uint8_t(x * 60 + y * 10), uint8_t(255 - x * 50), uint8_t(y * 70), 255 });
    gfx_object_handle<gfx_texture> input = make_texture(size, size, F::rgba8, gfx_texture_usage_sampled, source);
    // Storage lets the shader write the output, and copy source lets run_compute read it back.
    const uint32_t usage = gfx_texture_usage_sampled | gfx_texture_usage_storage | gfx_texture_usage_copy_source;

    struct minify_case {
        const char* name;
        uint32_t mode;
        uint32_t color;
        uint32_t subgroup;
    };
    const minify_case cases[] = {
        { "average", 0, 0, 0 },
        { "average through quads", 0, 0, 1 },
        { "minimum through quads", 1, 0, 1 },
        { "maximum", 2, 0, 0 },
        { "first texel through quads", 3, 0, 1 },
        { "average, red as grey", 0, 3, 0 },
    };
    for (const minify_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_object_handle<gfx_texture> output = make_texture(2, 2, F::rgba8, usage, std::vector<uint8_t>(2 * 2 * 4, 0));
        // CONFIG 0 (8 x 8), FORMAT 0 (rgba8): one workgroup covers the 2 x 2 output either way.
        const std::vector<uint8_t> out = run_compute(
            module.get(), { c.mode, 0, 0, c.color, c.subgroup }, { input.get(), output.get() }, output.get(), 1, 1);
        ASSERT_EQ(out.size(), 16u);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x) {
                // In order: the block's first texel, its neighbour along the row, then the same
                // two in the next row. For output (0, 0) the reds are 0, 60, 10 and 70, so the
                // average is 35, the minimum 0, the maximum 70 and the first texel 0.
                const rgba block[4] = { texel_of(source, size, 2 * x, 2 * y), texel_of(source, size, 2 * x + 1, 2 * y),
                    texel_of(source, size, 2 * x, 2 * y + 1), texel_of(source, size, 2 * x + 1, 2 * y + 1) };
                rgba want {};
                for (int i = 0; i < 4; ++i) {
                    const int values[4] = { block[0].c[i], block[1].c[i], block[2].c[i], block[3].c[i] };
                    switch (c.mode) {
                    case 0:
                        want.c[i] = int(std::lround((values[0] + values[1] + values[2] + values[3]) / 4.0));
                        break;
                    case 1:
                        want.c[i] = *std::min_element(values, values + 4);
                        break;
                    case 2:
                        want.c[i] = *std::max_element(values, values + 4);
                        break;
                    default:
                        want.c[i] = values[0];
                    }
                }
                // In this colour mode the reduced red is spread over the three colour channels and
                // alpha is set to 255, whatever the other channels reduced to.
                if (c.color == 3)
                    want = { { want.c[0], want.c[0], want.c[0], 255 } };
                expect_texel_near(texel_of(out, 2, x, y), want, std::to_string(x) + "," + std::to_string(y));
            }
    }
}

// The separable binomial 1 8 28 56 70 56 28 8 1 along one line, edges clamped: what the in-place blur computes.
std::vector<int> binomial_line(const std::vector<int>& line)
{
    // The weights sum to 256, so a flat line keeps its value after the division.
    static const int weights[9] = { 1, 8, 28, 56, 70, 56, 28, 8, 1 };
    std::vector<int> out(line.size());
    const int n = int(line.size());
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        // Positions past an end repeat the end texel. At position 0 the first five weights, 163 in
        // total, all fall on the first texel, so a lone spike of 255 there becomes 255 x 163 / 256
        // = 162.
        for (int j = 0; j < 9; ++j)
            sum += weights[j] * line[size_t(std::clamp(i + j - 4, 0, n - 1))];
        out[size_t(i)] = int(std::lround(sum / 256.0));
    }
    return out;
}

// Blurs an image into itself and compares each line with the same blur computed from the original
// bytes. A shader that read back values it had already written would drift away from that.
TEST_F(shader_gpu_test, the_in_place_blur_blurs_one_axis_and_never_reads_its_own_output)
{
    std::unique_ptr<gfx_shader_module> module(
        m_device->create_shader_module(blur_desc("in_place_blur", { { "DIRECTION", 2 } })));
    ASSERT_TRUE(module);
    const uint32_t usage = gfx_texture_usage_sampled | gfx_texture_usage_storage | gfx_texture_usage_copy_source;
    struct blur_case {
        const char* name;
        uint32_t width;
        uint32_t height;
        uint32_t direction;
    };
    // Spikes at the ends and in the middle: every texel must see the originals of its neighbours, not the blurred
    // values written just before it.
    const blur_case cases[] = {
        { "rows", 300, 3, 0 },
        { "columns", 5, 40, 1 },
    };
    for (const blur_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                // Sharp features near the seam and near the ends, in one channel; the others stay constant.
                const uint32_t along = c.direction == 0 ? x : y;
                // In the column case the lines are 40 texels long, so the spikes that apply are 0,
                // 9 and 39. The row case, 300 long, has the pair at 255 and 256 and the one at its
                // last texel, 299.
                const bool spike = along == 0 || along == 9 || along == 255 || along == 256 || along == 299
                    || (c.direction == 1 && along == 39);
                // The third value depends on both x and y, so a blur along the wrong axis, or one
                // that mixes lines, changes it in a way the expected line does not.
                bytes.insert(bytes.end(), { uint8_t(spike ? 255 : 0), 40, uint8_t((x * 7 + y * 3) % 256), 255 });
            }
        gfx_object_handle<gfx_texture> image = make_texture(c.width, c.height, F::rgba8, usage, bytes);
        // One invocation per line, 64 to a workgroup.
        const uint32_t lines = c.direction == 0 ? c.height : c.width;
        // Rounds up to whole workgroups: 3 or 5 lines need one group, 65 would need two. The same
        // texture is the input and the output.
        const std::vector<uint8_t> out
            = run_compute(module.get(), { c.direction }, { image.get() }, image.get(), (lines + 63) / 64, 1);
        ASSERT_EQ(out.size(), bytes.size());
        for (uint32_t line = 0; line < lines; ++line)
            for (int channel = 0; channel < 4; ++channel) {
                const uint32_t length = c.direction == 0 ? c.width : c.height;
                std::vector<int> values(length);
                // Gathers one line along the blur direction from the source bytes, so the
                // comparison below is the same for rows and columns.
                for (uint32_t i = 0; i < length; ++i) {
                    const uint32_t x = c.direction == 0 ? i : line;
                    const uint32_t y = c.direction == 0 ? line : i;
                    values[i] = texel_of(bytes, c.width, x, y).c[channel];
                }
                const std::vector<int> want = binomial_line(values);
                for (uint32_t i = 0; i < length; ++i) {
                    const uint32_t x = c.direction == 0 ? i : line;
                    const uint32_t y = c.direction == 0 ? line : i;
                    // Stops at the first mismatch, because one wrong line could otherwise report
                    // hundreds of texels.
                    ASSERT_NEAR(texel_of(out, c.width, x, y).c[channel], want[i], 1)
                        << "line " << line << " at " << i << " channel " << channel;
                }
            }
    }
}

// Covers both instances of the module: the one that keeps the size, checked on a single point, and
// the one that halves it, checked on a flat image.
TEST_F(shader_gpu_test, the_single_pass_blur_spreads_a_point_and_keeps_a_flat_image_flat_when_minifying)
{
    std::unique_ptr<gfx_shader_module> module(
        m_device->create_shader_module(blur_desc("single_pass_blur", { { "MINIFY", 2 } })));
    ASSERT_TRUE(module);
    const uint32_t usage = gfx_texture_usage_sampled | gfx_texture_usage_storage | gfx_texture_usage_copy_source;

    // Same size: a white point in the middle of 5 x 5 black becomes the 1 2 1 kernel.
    std::vector<uint8_t> point(5 * 5 * 4, 0);
    // Alpha is 255 in every texel, so blurring must leave it at 255 and the expected colour can
    // use a fixed alpha.
    for (size_t i = 3; i < point.size(); i += 4)
        point[i] = 255;
    // Texel (2, 2) begins at byte 48. Three bytes are set, since its alpha is already 255.
    std::memset(point.data() + (2 * 5 + 2) * 4, 255, 3);
    gfx_object_handle<gfx_texture> input = make_texture(5, 5, F::rgba8, gfx_texture_usage_sampled, point);
    gfx_object_handle<gfx_texture> output = make_texture(5, 5, F::rgba8, usage, std::vector<uint8_t>(5 * 5 * 4, 0));
    const std::vector<uint8_t> blurred
        = run_compute(module.get(), { 0 }, { input.get(), output.get() }, output.get(), 1, 1);
    ASSERT_EQ(blurred.size(), point.size());
    const int weights[3] = { 1, 2, 1 };
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            const bool near = x >= 1 && x <= 3 && y >= 1 && y <= 3;
            // The weights are products of 1 2 1 in each direction over 16: the centre gets 255 x 4
            // / 16 = 64 after rounding, its direct neighbours 32 and the corners 16. Testing near
            // first keeps x - 1 and y - 1 inside the array.
            const int v = near ? int(std::lround(255.0 * weights[x - 1] * weights[y - 1] / 16.0)) : 0;
            expect_texel_near(
                texel_of(blurred, 5, x, y), { { v, v, v, 255 } }, std::to_string(x) + "," + std::to_string(y));
        }

    // Half size: a flat 8 x 8 grey stays the same grey (the 1 3 3 1 weights sum to 64).
    gfx_object_handle<gfx_texture> flat
        = make_texture(8, 8, F::rgba8, gfx_texture_usage_sampled, std::vector<uint8_t>(8 * 8 * 4, 100));
    gfx_object_handle<gfx_texture> half = make_texture(4, 4, F::rgba8, usage, std::vector<uint8_t>(4 * 4 * 4, 0));
    const std::vector<uint8_t> minified
        = run_compute(module.get(), { 1 }, { flat.get(), half.get() }, half.get(), 1, 1);
    ASSERT_EQ(minified.size(), 64u);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            expect_texel_near(
                texel_of(minified, 4, x, y), { { 100, 100, 100, 100 } }, std::to_string(x) + "," + std::to_string(y));
}

// Combines two layers texel by texel in each of the three modes, with the remaining switches at 0.
TEST_F(shader_gpu_test, gstack_combines_the_layers_of_a_stack)
{
    std::unique_ptr<gfx_shader_module> module(m_device->create_shader_module(blur_desc("gstack",
        { { "GSTACK_MODE", 3 }, { "FORMAT", 3 }, { "COLOR", 2 }, { "OUTPUT_FORMAT", 2 }, { "GAMMA", 2 },
            { "FILTER_NAN", 2 } })));
    ASSERT_TRUE(module);
    // Two layers of 2 x 2: the first dark, the second light, with one texel where the order is reversed.
    std::vector<uint8_t> layers = { 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 200, 100, 50, 255, //
        110, 120, 130, 255, 110, 120, 130, 255, 110, 120, 130, 255, 0, 0, 0, 255 };
    // make_texture splits the 32 bytes into two layers of 16 and, as there is more than one layer,
    // creates an array texture.
    gfx_object_handle<gfx_texture> stack = make_texture(2, 2, F::rgba8, gfx_texture_usage_sampled, layers, 2);
    const uint32_t usage = gfx_texture_usage_sampled | gfx_texture_usage_storage | gfx_texture_usage_copy_source;
    struct stack_case {
        const char* name;
        uint32_t mode;
        rgba first;
        rgba last;
    };
    // For the first texel the mean of red is (10 + 110) / 2 = 60. In the last texel the second
    // layer is the darker one, so the minimum must come from layer 1 and the maximum from layer 0,
    // which rules out picking a fixed layer.
    const stack_case cases[] = {
        { "mean", 0, { { 60, 70, 80, 255 } }, { { 100, 50, 25, 255 } } },
        { "minimum", 1, { { 10, 20, 30, 255 } }, { { 0, 0, 0, 255 } } },
        { "maximum", 2, { { 110, 120, 130, 255 } }, { { 200, 100, 50, 255 } } },
    };
    for (const stack_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_object_handle<gfx_texture> output = make_texture(2, 2, F::rgba8, usage, std::vector<uint8_t>(16, 0));
        const std::vector<uint8_t> out
            = run_compute(module.get(), { c.mode, 0, 0, 0, 0, 0 }, { stack.get(), output.get() }, output.get(), 1, 1);
        ASSERT_EQ(out.size(), 16u);
        expect_texel_near(texel_of(out, 2, 0, 0), c.first, "first");
        expect_texel_near(texel_of(out, 2, 1, 1), c.last, "last");
    }
}

// The backdrop blur is not part of this system: while recording inside a pass it leaves every piece of the
// command buffer's state as it was.
TEST_F(shader_gpu_test, the_blurred_backdrop_changes_no_state_while_recording)
{
    const rgba8_target target = make_rgba8_target(4, "backdrop");
    const gfx_object_handle<gfx_render_pass>& pass = target.pass;
    const gfx_object_handle<gfx_framebuffer>& framebuffer = target.framebuffer;
    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "backdrop");
    gfx_command_buffer* buffer = made.get();
    buffer->begin();
    m_device->push_command_buffer(buffer);
    gfx_render_pass_begin_desc begin;
    gfx_begin_render_pass(pass.get(), framebuffer.get(), begin, "backdrop");
    // Held by value, as is the pipeline description below. A reference would follow later changes,
    // and the comparison would hold whatever the call did.
    const gfx_global_uniform_block globals = gfx_get_global_uniform_block();
    const gfx_graphics_pipeline_desc pipeline = buffer->pipeline_desc();
    gfx_shader* shader = buffer->shader();
    const bool blending = buffer->blending_enabled();
    OGL_draw_blurred_rect(0.0f, 0.0f, 4.0f, 4.0f, 2.0f, 10.0f);
    // Compares the raw bytes of all slots, so even a change between 0 and -0 counts as one.
    EXPECT_EQ(std::memcmp(&globals.values, &gfx_get_global_uniform_block().values, sizeof globals.values), 0);
    EXPECT_EQ(buffer->pipeline_desc(), pipeline);
    EXPECT_EQ(buffer->shader(), shader);
    EXPECT_EQ(buffer->blending_enabled(), blending);
    gfx_end_render_pass();
    m_device->pop_command_buffer();
    // Submitting after the checks shows that the recording can still be finished and run once the
    // call has been made.
    submit_and_wait(buffer);
}

} // namespace
