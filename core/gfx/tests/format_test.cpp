/*
 * Checks the table of surface formats and the functions that read it: names, block sizes, byte
 * counts of regions and whole images, stored and fallback formats, capability lookup and view
 * aspects. The tests run over lists of cases, and those that need a record get it through
 * record_of, which reports a missing one and carries on. No device is involved: the shared table
 * holds no capabilities, so the lookup test fills some in on a copy. Expected image sizes are
 * written as one term per mip level, which makes a wrong level easy to find.
 */
#include "core/gfx/gfx_format.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

using fmt = gfx_render_surface_format;

// Googletest's fatal checks need a function that returns void, so a missing record is reported
// with EXPECT_NE and an empty record is returned instead. That one is static, which keeps the
// reference valid after the call.
const gfx_format_info& record_of(fmt format)
{
    const gfx_format_info* info = gfx_find_format_info(gfx_format_table(), format);
    EXPECT_NE(info, nullptr) << static_cast<int>(format);
    static const gfx_format_info missing;
    return info ? *info : missing;
}

class format_death_test : public ::testing::Test {
protected:
    // In this style googletest starts the test program again for each death check instead of only
    // forking, which avoids trouble with threads that are already running.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}

TEST(gfx_format, names_of_named_gaps_and_unnamed_codes)
{
    struct name_case {
        // A plain number, because several of the codes tested have no named format to write down.
        int code;
        const char* want;
    };
    const name_case cases[] = {
        { 0, "none" },
        { 1, "depth16" },
        { 4, "depth24_stencil8" },
        { 14, "rgb10a2" },
        { 15, "??????" },
        { 16, "??????" },
        { 17, "??????" },
        { 18, "r16f" },
        { 32, "alpha8" },
        { 39, "depth32f_x8" },
        { 45, "srgba_comp" },
        { 55, "rg_bc5" },
        { 56, "??????" },
        { 60, "??????" }, // ETC2 has format information but no name text
        { 65, "??????" },
        { 74, "??????" },
        { 255, "??????" },
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.code);
        // Compares the characters, not the pointers, so it does not matter where the name text is
        // stored.
        EXPECT_STREQ(gfx_render_surface_format_name(static_cast<fmt>(c.code)), c.want);
    }
}

// The table's rows are the contract the back end and the texture code size memory by; these properties catch a
// slipped row without copying the table out again.
TEST(gfx_format, table_rows_are_consistent)
{
    const auto table = gfx_format_table();
    // Codes 0 to 65 are 66 values, and the 8 gaps listed below have no record: 66 - 8 = 58. A new
    // format changes this number and, if it fills a gap, that list as well.
    ASSERT_EQ(table.size(), 58u);

    std::set<int> codes;
    for (const gfx_format_info& info : table) {
        const int code = static_cast<int>(info.format);
        SCOPED_TRACE(code);
        EXPECT_TRUE(codes.insert(code).second) << "duplicate record";
        // The shared table describes formats only. What a device can do with them must not be
        // written here; code that needs it works on a copy.
        EXPECT_EQ(info.capabilities, gfx_texture_capability::none);
        EXPECT_EQ(info.backend_format, 0u);
        EXPECT_EQ(info.block_width, info.block_height);

        // These codes use blocks of 4 x 4 texels. Everything else has a 1 x 1 block, so there
        // bytes_per_block is simply the size of one texel.
        const bool compressed = code >= 40 && code <= 65;
        EXPECT_EQ(info.block_width, compressed ? 4u : 1u);
        const bool depth_like = gfx_format_is_depth_like(info.format);
        // Zero components and zero bytes mark depth and stencil formats, and no others. Size
        // calculations for them therefore come out as 0.
        EXPECT_EQ(info.components == 0, depth_like);
        EXPECT_EQ(info.bytes_per_block == 0, depth_like);
        // Records from code 60 on have format information but no name. The unnamed codes below
        // that, such as 56, have no record and never reach this line.
        EXPECT_EQ(std::string(gfx_render_surface_format_name(info.format)) == "??????", code >= 60);
        if (compressed) {
            EXPECT_TRUE(info.bytes_per_block == 8 || info.bytes_per_block == 16);
        }
    }
    const std::set<int> gaps = { 0, 15, 16, 17, 56, 57, 58, 59 };
    // Works in both directions: a missing record outside the gaps fails, and so does a record for
    // a code listed as a gap.
    for (int code = 0; code <= 65; ++code)
        EXPECT_EQ(codes.count(code) == 0, gaps.count(code) == 1) << code;
    for (int code = 66; code <= 255; ++code)
        EXPECT_EQ(gfx_find_format_info(table, static_cast<fmt>(code)), nullptr) << code;
}

TEST(gfx_format, block_sizes_of_selected_formats)
{
    struct size_case {
        fmt format;
        uint32_t components;
        uint32_t bytes;
    };
    // Bytes do not follow from the component count: rg11b10f packs 3 components into 4 bytes, and
    // for compressed formats the number is for a whole block, such as 8 for the single component
    // of r_comp.
    const size_case cases[] = {
        { fmt::r8, 1, 1 },
        { fmt::rgb8, 3, 3 },
        { fmt::sbgr8, 3, 3 },
        { fmt::rgb10a2, 4, 4 },
        { fmt::r16f, 1, 2 },
        { fmt::rg16f, 2, 4 },
        { fmt::rgba16f, 4, 8 },
        { fmt::rg32f, 2, 8 },
        { fmt::rgba32f, 4, 16 },
        { fmt::rg11b10f, 3, 4 },
        { fmt::alpha8, 1, 1 },
        { fmt::r_comp, 1, 8 },
        { fmt::rg_comp, 2, 16 },
        { fmt::srgb_comp, 3, 8 },
        { fmt::rgba_comp, 4, 16 },
        { fmt::rgba_bc1, 4, 8 },
        { fmt::srgba_bc2, 4, 16 },
        { fmt::rg_bc5, 2, 16 },
        { fmt::rgba_etc2, 4, 16 },
        { fmt::rgb_a1_etc2, 4, 8 },
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(gfx_render_surface_format_name(c.format));
        EXPECT_EQ(record_of(c.format).components, c.components);
        EXPECT_EQ(record_of(c.format).bytes_per_block, c.bytes);
    }
}

TEST(gfx_format, region_size_counts_partial_blocks_in_full)
{
    struct region_case {
        fmt format;
        uint32_t width;
        uint32_t height;
        uint64_t want;
    };
    // Extents are rounded up to whole blocks first. 10 x 6 in rgba_bc3 is 3 x 2 blocks of 16
    // bytes, 96; 5 x 3 in rgb_bc1 is 2 x 1 blocks of 8, 16. An empty width gives 0, and so does a
    // depth format.
    const region_case cases[] = {
        { fmt::rgba_bc3, 10, 6, 96 },
        { fmt::rgb_bc1, 1, 1, 8 },
        { fmt::rgba_bc3, 1, 1, 16 },
        { fmt::rgb_bc1, 5, 3, 16 },
        { fmt::rg_bc5, 4, 4, 16 },
        { fmt::rgb8, 3, 2, 18 },
        { fmt::rgba16f, 7, 1, 56 },
        { fmt::r8, 0, 5, 0 },
        { fmt::depth32f, 64, 64, 0 },
        // Beyond 32 bits: sizes of staging memory must not wrap.
        { fmt::rgba32f, 65536, 65536, 1ull << 36 },
    };
    for (const region_case& c : cases) {
        SCOPED_TRACE(gfx_render_surface_format_name(c.format));
        EXPECT_EQ(record_of(c.format).region_size(c.width, c.height), c.want) << c.width << "x" << c.height;
    }
}

TEST(gfx_format, image_size_pads_levels_and_walks_the_mip_chain)
{
    struct image_case {
        const char* name;
        fmt format;
        uint32_t width, height, depth, levels, layers;
        uint64_t want;
    };
    // Each level is padded by itself, not the total: r8 at 3 x 3 takes 9 bytes, padded to 12, then
    // 1 padded to 4, 16 in all. Extents halve, rounding down, but never go below 1, so the last
    // three bc1 levels (4 x 4, 2 x 2, 1 x 1) each cost one full block of 8. Depth halves along
    // with them, while layers multiply the finished sum.
    const image_case cases[] = {
        // 75 -> 84, then 12 and 12: multiples of 12, the least common multiple of 3 and 4.
        { "rgb8 pads to 12", fmt::rgb8, 5, 5, 1, 3, 1, 84 + 12 + 12 },
        { "r8 pads to 4", fmt::r8, 3, 3, 1, 2, 1, 12 + 4 },
        { "rg8 pads to 4", fmt::rg8, 3, 1, 1, 2, 1, 8 + 4 },
        { "rgba8 layers", fmt::rgba8, 8, 8, 1, 4, 2, (256 + 64 + 16 + 4) * 2 },
        { "bc1 down to 1x1", fmt::rgb_bc1, 16, 16, 1, 5, 1, 128 + 32 + 8 + 8 + 8 },
        { "bc3 1x1", fmt::rgba_bc3, 1, 1, 1, 1, 1, 16 },
        { "bc5 odd extents", fmt::rg_bc5, 7, 3, 1, 2, 1, 32 + 16 },
        { "non-square keeps at least 1", fmt::rgba8, 5, 1, 1, 3, 1, 20 + 8 + 4 },
        { "volume halves depth", fmt::rgba16f, 4, 4, 4, 3, 1, 512 + 64 + 8 },
        { "no levels", fmt::rgba8, 8, 8, 1, 0, 1, 0 },
        { "no layers", fmt::rgba8, 8, 8, 1, 1, 0, 0 },
        { "depth has no size", fmt::depth24_stencil8, 8, 8, 1, 4, 1, 0 },
        { "beyond 32 bits", fmt::rgba32f, 16384, 16384, 1, 1, 2, 1ull << 33 },
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record_of(c.format).image_size(c.width, c.height, c.depth, c.levels, c.layers), c.want);
    }
}

TEST(gfx_format, compressed_formats_resolve_to_stored_and_fallback_formats)
{
    struct resolve_case {
        fmt described;
        fmt stored;
        fmt fallback;
    };
    // The generic formats with alpha resolve to bc3 and not to bc1, which keeps their block at 16
    // bytes. The srgb variants stay srgb in both the stored and the fallback format.
    const resolve_case cases[] = {
        { fmt::r_comp, fmt::r_bc4, fmt::r8 },
        { fmt::rg_comp, fmt::rg_bc5, fmt::rg8 },
        { fmt::rgb_comp, fmt::rgb_bc1, fmt::rgb8 },
        { fmt::srgb_comp, fmt::srgb_bc1, fmt::srgb8 },
        { fmt::rgba_comp, fmt::rgba_bc3, fmt::rgba8 },
        { fmt::srgba_comp, fmt::srgba_bc3, fmt::srgba8 },
    };
    for (const resolve_case& c : cases) {
        SCOPED_TRACE(gfx_render_surface_format_name(c.described));
        // The call replaces the format in place, so it works on a copy and the case keeps the
        // original for the size comparison.
        fmt format = c.described;
        fmt fallback = fmt::none;
        EXPECT_TRUE(gfx_resolve_compressed_format(format, fallback));
        EXPECT_EQ(format, c.stored);
        EXPECT_EQ(fallback, c.fallback);
        // The stored format has the described format's block geometry, so sizes agree either way.
        EXPECT_EQ(record_of(c.described).bytes_per_block, record_of(c.stored).bytes_per_block);
    }
    for (fmt other : { fmt::rgba8, fmt::rgba_bc3, fmt::none, fmt::r8 }) {
        fmt format = other;
        // A marker that is not among the fallbacks above. If the call wrote to its output despite
        // returning false, the value would no longer be bgra8.
        fmt fallback = fmt::bgra8;
        EXPECT_FALSE(gfx_resolve_compressed_format(format, fallback));
        EXPECT_EQ(format, other);
        EXPECT_EQ(fallback, fmt::bgra8);
    }
}

TEST(gfx_format, find_supported_format_takes_the_first_qualifying_candidate)
{
    // A copy, since the capabilities set below must not reach the shared table that the other
    // tests read.
    std::vector<gfx_format_info> table(gfx_format_table().begin(), gfx_format_table().end());
    const auto attachable = gfx_texture_capability::render_target | gfx_texture_capability::sampling;
    for (gfx_format_info& info : table) {
        if (info.format == fmt::depth24)
            info.capabilities = attachable;
        if (info.format == fmt::depth16)
            info.capabilities = gfx_texture_capability::render_target;
        if (info.format == fmt::depth24_stencil8)
            info.capabilities = attachable | gfx_texture_capability::copy_source;
    }

    // depth32f comes first but was given no capabilities, so it is passed over. depth24 and
    // depth16 both qualify, and the earlier one wins.
    const fmt depth_candidates[] = { fmt::depth32f, fmt::depth24, fmt::depth16 };
    EXPECT_EQ(
        gfx_find_supported_format(table, depth_candidates, 3, gfx_texture_capability::render_target), fmt::depth24);
    const fmt order_matters[] = { fmt::depth16, fmt::depth24 };
    EXPECT_EQ(gfx_find_supported_format(table, order_matters, 2, gfx_texture_capability::render_target), fmt::depth16);
    // Every required bit, not any of them.
    EXPECT_EQ(gfx_find_supported_format(table, order_matters, 2, attachable), fmt::depth24);
    // No record has this capability, so the search ends with none. A count of 0 gives the same
    // answer, even though nothing is required.
    EXPECT_EQ(gfx_find_supported_format(table, depth_candidates, 3, gfx_texture_capability::storage_image), fmt::none);
    EXPECT_EQ(gfx_find_supported_format(table, depth_candidates, 0, gfx_texture_capability::none), fmt::none);
    // A candidate the device knows nothing about never qualifies, not even for an empty requirement.
    const fmt unknown_first[] = { static_cast<fmt>(16), fmt::none, fmt::depth24_stencil8 };
    // Code 16 and none have no record and are skipped. The third candidate has one, and any record
    // meets an empty requirement.
    EXPECT_EQ(gfx_find_supported_format(table, unknown_first, 3, gfx_texture_capability::none), fmt::depth24_stencil8);
}

TEST(gfx_format, depth_and_stencil_aspects)
{
    struct aspect_case {
        fmt format;
        bool depth_like;
        bool stencil;
        gfx_format_aspect aspects;
    };
    const auto both = gfx_format_aspect::depth | gfx_format_aspect::stencil;
    // Depth-like covers formats that hold only stencil. The x24 and x32 formats show just the
    // stencil aspect, depth32f_x8 just the depth, and anything not depth-like counts as color,
    // even none.
    const aspect_case cases[] = {
        { fmt::depth16, true, false, gfx_format_aspect::depth },
        { fmt::depth24, true, false, gfx_format_aspect::depth },
        { fmt::depth32f, true, false, gfx_format_aspect::depth },
        { fmt::depth24_stencil8, true, true, both },
        { fmt::depth32f_stencil8, true, true, both },
        { fmt::stencil8, true, true, gfx_format_aspect::stencil },
        { fmt::x24_stencil8, true, true, gfx_format_aspect::stencil },
        { fmt::x32_stencil8, true, true, gfx_format_aspect::stencil },
        { fmt::depth32f_x8, true, false, gfx_format_aspect::depth },
        { fmt::r8, false, false, gfx_format_aspect::color },
        { fmt::rgba_bc3, false, false, gfx_format_aspect::color },
        { fmt::none, false, false, gfx_format_aspect::color },
    };
    for (const aspect_case& c : cases) {
        SCOPED_TRACE(gfx_render_surface_format_name(c.format));
        EXPECT_EQ(gfx_format_is_depth_like(c.format), c.depth_like);
        EXPECT_EQ(gfx_format_has_stencil(c.format), c.stencil);
        EXPECT_EQ(gfx_format_view_aspects(c.format), c.aspects);
    }
    // Runs over every possible code because 66 to 73 have no record in the table: the answer has
    // to come from the code itself.
    for (int code = 0; code <= 255; ++code)
        EXPECT_EQ(gfx_format_is_morton_ordered(static_cast<fmt>(code)), code >= 66 && code <= 73) << code;
}

TEST_F(format_death_test, a_format_without_a_record_is_fatal)
{
    // Compares addresses: the function must return the table's own record, not a copy of it.
    EXPECT_EQ(&gfx_require_format_info(gfx_format_table(), fmt::rgba8), &record_of(fmt::rgba8));
    EXPECT_DEATH((void)gfx_require_format_info(gfx_format_table(), fmt::none), "Unknown texture format none");
    // 57 is one of the gaps, so the message carries the placeholder name. The pattern is a regular
    // expression, in which a question mark has to be escaped.
    EXPECT_DEATH(
        (void)gfx_require_format_info(gfx_format_table(), static_cast<fmt>(57)), "Unknown texture format \\?{6}");
}
