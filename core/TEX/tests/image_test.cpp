/*
 * Checks the image routines on small pictures built in memory: sizes of levels and chains,
 * rectangle copies, downsampling, mip chains, vertical flips, channel conversions and copies out
 * of a mapped range. Most tests walk a table of named cases and compare with literals or with a
 * plain calculation done beside the routine. Several routines work in place, so those tests keep a
 * copy of the input to compare with. Refusals are tested along with results: where pixels are
 * passed, they must come back unchanged.
 */
#include "core/TEX/TEX_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace {

using fmt = gfx_render_surface_format;

// Describes a picture without owning pixels. The padding is in bytes per row, and the default
// has_mips of 0 means level 0 alone.
TEX_image_info image(fmt format, int32_t width, int32_t height, int32_t row_padding = 0, uint32_t has_mips = 0)
{
    TEX_image_info info;
    info.format = format;
    info.width = width;
    info.height = height;
    info.row_padding = row_padding;
    info.has_mips = has_mips;
    return info;
}

// Bytes 0, 1, 2, … wrapping at 251 (a prime, so rows of most widths differ from each other).
std::vector<uint8_t> counting_bytes(size_t count, uint8_t start = 0)
{
    std::vector<uint8_t> bytes(count);
    // The sum is taken before the wrap, so a start of 250 gives 250, 0, 1. A fixed start makes the
    // sequence reproducible, and later checks call the function again to compare.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>((start + i) % 251);
    return bytes;
}

// The sRGB transfer function in its textbook form, independent of the filter's table.
double srgb_decode(uint8_t byte)
{
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Returns the exact value on the 0 … 255 scale, neither rounded nor clamped, so that callers can
// compare with a tolerance instead of copying the filter's rounding.
double srgb_encode_unclamped(double linear)
{
    const double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return c * 255.0;
}

// BC1/BC2/BC3 colour part: the four 8-bit index rows.
std::array<uint8_t, 4> colour_rows(const uint8_t* colour_block)
{
    // Bytes 0 to 3 hold the two endpoint colours; each later byte holds one row of four 2-bit
    // indices.
    return { colour_block[4], colour_block[5], colour_block[6], colour_block[7] };
}

// BC3 alpha / BC4 channel block: the four 12-bit index rows.
std::array<uint32_t, 4> channel_rows(const uint8_t* block)
{
    // Bytes 2 to 7 form one little-endian 48-bit number, and row r occupies bits 12r to 12r + 11,
    // four indices of 3 bits. Rows straddle bytes, which is why the whole number is put together
    // first.
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i)
        bits |= uint64_t { block[2 + i] } << (8 * i);
    std::array<uint32_t, 4> rows {};
    for (int row = 0; row < 4; ++row)
        rows[row] = static_cast<uint32_t>((bits >> (12 * row)) & 0xfff);
    return rows;
}

// The inverse of channel_rows; the endpoint bytes 0 and 1 stay as they are. Rows 1, 2, 3, 4 make
// the number 0x4003002001, stored as 01 20 00 03 40 00.
void set_channel_rows(uint8_t* block, const std::array<uint32_t, 4>& rows)
{
    uint64_t bits = 0;
    for (int row = 0; row < 4; ++row)
        bits |= uint64_t { rows[row] & 0xfff } << (12 * row);
    for (int i = 0; i < 6; ++i)
        block[2 + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// A BC1 block in four-colour mode (colour 0 above colour 1) with the given index rows.
std::array<uint8_t, 8> bc1_block(std::array<uint8_t, 4> rows, bool three_colour_mode = false)
{
    // Colour 0 is 0xf800 and colour 1 is 0x001f, both little-endian. Swapping the two high bytes
    // gives 0x0000 and 0xf81f, and colour 0 no longer above colour 1 is what selects three-colour
    // mode.
    std::array<uint8_t, 8> block { 0x00, 0xf8, 0x1f, 0x00, rows[0], rows[1], rows[2], rows[3] };
    if (three_colour_mode)
        std::swap(block[1], block[3]); // colour 0 = 0x0000 <= colour 1
    return block;
}

} // namespace

// [SECTION] Sizes

TEST(tex_image_size, sizes_of_levels_and_chains)
{
    struct size_case {
        const char* name;
        TEX_image_info info;
        bool resolve;
        int32_t want;
    };
    // Block formats round up to whole blocks: 13x11 in 12x10 blocks takes 2x2 blocks of 16 bytes,
    // 64 in all. Padding counts once per row of level 0 only: r8 4x4 with 4 bytes gives 32, then 4
    // and 1. The limit is the signed 32-bit range: rgba8 16384x32767 has a level 0 of 2147418112
    // bytes, which fits, but its chain does not. Cases without a valid size expect 0.
    const size_case cases[] = {
        { "256x256 rgba8 chain", image(fmt::rgba8, 256, 256, 0, 1), false, 349524 },
        { "256x256 rgba8 level", image(fmt::rgba8, 256, 256), false, 262144 },
        { "5x3 rgb_bc1 partial blocks", image(fmt::rgb_bc1, 5, 3), false, 16 },
        { "5x5 astc 5x5", image(fmt::astc_5x5, 5, 5), false, 16 },
        { "6x6 astc 5x5 srgb", image(fmt::astc_5x5_srgb, 6, 6), false, 64 },
        { "13x11 astc 12x10", image(fmt::astc_12x10, 13, 11), false, 64 },
        { "12x12 astc 12x12 srgb", image(fmt::astc_12x12_srgb, 12, 12), false, 16 },
        { "rgb8 width 3 padding 3", image(fmt::rgb8, 3, 7, 3), false, 7 * 12 },
        { "padding only on level 0", image(fmt::r8, 4, 4, 4, 1), false, 4 * 8 + 4 + 1 },
        { "block formats ignore padding", image(fmt::rgba_bc3, 8, 8, 16), false, 64 },
        { "depth16", image(fmt::depth16, 3, 5), false, 30 },
        { "depth24 ignores padding", image(fmt::depth24, 2, 2, 5), false, 12 },
        { "rgba32f", image(fmt::rgba32f, 2, 2), false, 64 },
        { "rg16f", image(fmt::rg16f, 2, 2), false, 16 },
        { "bgr8", image(fmt::bgr8, 2, 1), false, 6 },
        { "alpha8 chain 4x1", image(fmt::alpha8, 4, 1, 0, 1), false, 4 + 2 + 1 },
        { "bc1 chain 8x8", image(fmt::rgb_bc1, 8, 8, 0, 1), false, 32 + 8 + 8 + 8 },
        { "rgba_comp as data", image(fmt::rgba_comp, 8, 8), false, 256 },
        { "rgba_comp resolved to bc3", image(fmt::rgba_comp, 8, 8), true, 64 },
        { "r_comp resolved to bc4", image(fmt::r_comp, 8, 8), true, 32 },
        { "resolve leaves rgba8 alone", image(fmt::rgba8, 2, 2), true, 16 },
        { "rgba8s is not sized", image(fmt::rgba8s, 4, 4), false, 0 },
        { "rgb10a2 is not sized", image(fmt::rgb10a2, 4, 4), false, 0 },
        { "stencil is not sized", image(fmt::depth24_stencil8, 4, 4), false, 0 },
        { "etc2 is not sized", image(fmt::rgb_etc2, 4, 4), false, 0 },
        { "unnamed code", image(static_cast<fmt>(56), 4, 4), false, 0 },
        { "none", image(fmt::none, 4, 4), false, 0 },
        { "zero width", image(fmt::rgba8, 0, 4), false, 0 },
        { "negative height", image(fmt::rgba8, 4, -4), false, 0 },
        { "negative padding", image(fmt::rgba8, 4, 4, -1), false, 0 },
        { "largest level that fits", image(fmt::rgba32f, 8192, 8192, 0, 1), false, 1431655760 },
        { "level beyond 2 GiB", image(fmt::rgba32f, 16384, 16384), false, 0 },
        { "chain beyond 2 GiB", image(fmt::rgba8, 16384, 32767, 0, 1), false, 0 },
        { "padding beyond 2 GiB", image(fmt::r8, 1, 65536, 65536), false, 0 },
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TEX_image_data_size(c.info, c.resolve), c.want);
    }
}

// The callback receives the byte size of each level, largest first, and the return value has to be
// their sum.
TEST(tex_image_size, level_callback_sees_every_level_in_order)
{
    struct chain_case {
        const char* name;
        TEX_image_info info;
        std::vector<int32_t> want;
    };
    // A side that has reached 1 stays there while the other halves, so 1x8 has four levels. Block
    // levels never shrink below one block: bc3 8x4 takes two blocks, then one each for 4x2, 2x1
    // and 1x1.
    const chain_case cases[] = {
        { "4x2 rgba8", image(fmt::rgba8, 4, 2, 0, 1), { 32, 8, 4 } },
        { "1x8 r8", image(fmt::r8, 1, 8, 0, 1), { 8, 4, 2, 1 } },
        { "padded level 0", image(fmt::rgb8, 2, 2, 2, 1), { 16, 3 } },
        { "no chain", image(fmt::rgba8, 4, 2), { 32 } },
        { "8x4 bc3", image(fmt::rgba_bc3, 8, 4, 0, 1), { 32, 16, 16, 16 } },
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> seen;
        const int32_t total = TEX_image_data_size(c.info, false, [&](int32_t size) { seen.push_back(size); });
        // Comparing the lists checks order and number of levels as well, which the total alone
        // would not show.
        EXPECT_EQ(seen, c.want);
        EXPECT_EQ(total, std::accumulate(c.want.begin(), c.want.end(), 0));
    }
}

TEST(tex_image_size, helpers)
{
    struct pow2_case {
        int32_t value;
        int32_t want;
    };
    // Zero and negative values give 1. Above 2^30 the result stays at 2^30, because the next power
    // does not fit a signed 32-bit integer.
    const pow2_case pow2_cases[] = { { -5, 1 }, { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 4 }, { 100, 128 }, { 8192, 8192 },
        { 8193, 16384 }, { (1 << 30) + 1, 1 << 30 } };
    for (const pow2_case& c : pow2_cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(TEX_next_power_of_two(c.value), c.want);
    }
    // Evaluated while compiling, so these two helpers must also stay usable in constant
    // expressions.
    static_assert(TEX_next_power_of_two(60) == 64);
    static_assert(TEX_is_power_of_two(1) && TEX_is_power_of_two(4096) && !TEX_is_power_of_two(0)
        && !TEX_is_power_of_two(12) && !TEX_is_power_of_two(-4));

    struct count_case {
        int32_t width;
        int32_t height;
        int32_t want;
    };
    // The longer side decides: 256x1 has nine levels like 256x256. 5x3 halves to 2x1 and 1x1,
    // three in all, and a side below 1 gives none.
    const count_case count_cases[]
        = { { 1, 1, 1 }, { 256, 256, 9 }, { 256, 1, 9 }, { 1, 256, 9 }, { 5, 3, 3 }, { 0, 4, 0 }, { 4, -1, 0 } };
    for (const count_case& c : count_cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_EQ(TEX_mip_level_count(c.width, c.height), c.want);
    }

    // The filters take their component counts from the pixel size of the byte formats; the device layer's format
    // records must agree, and so must its block geometry for the block formats sized here.
    for (int code = 0; code < 256; ++code) {
        const fmt format = static_cast<fmt>(code);
        // The table need not have a record for a code, so null is a normal answer here and an
        // error only for formats with byte components.
        const gfx_format_info* record = gfx_find_format_info(gfx_format_table(), format);
        SCOPED_TRACE(code);
        if (TEX_has_byte_components(format)) {
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->components, static_cast<uint32_t>(TEX_bytes_per_pixel(format)));
            // The compress-on-upload formats are recorded as the blocks they are stored in; their data is not.
            if (record->block_width == 1) {
                EXPECT_EQ(record->bytes_per_block, static_cast<uint32_t>(TEX_bytes_per_pixel(format)));
            }
        }
        int32_t bw = 0, bh = 0, block_bytes = 0;
        // Formats without block geometry, or without a record, are passed over; the comparison
        // needs both sides.
        if (TEX_block_geometry(format, bw, bh, block_bytes) && record != nullptr) {
            EXPECT_EQ(record->block_width, static_cast<uint32_t>(bw));
            EXPECT_EQ(record->block_height, static_cast<uint32_t>(bh));
            EXPECT_EQ(record->bytes_per_block, static_cast<uint32_t>(block_bytes));
        }
    }

    // The last two arguments are the first and last level, and -1 means down to 1x1. 8x8 rgba8
    // gives 256, 64, 16 and 4 bytes.
    EXPECT_EQ(TEX_mip_chain_size(fmt::rgba8, 8, 8, 0, -1), 256 + 64 + 16 + 4);
    EXPECT_EQ(TEX_mip_chain_size(fmt::rgba8, 8, 8, 1, 1), 64);
    // Starting at level 2 of 8x2 leaves 2x1 and 1x1, which is 6 and 3 bytes in rgb8.
    EXPECT_EQ(TEX_mip_chain_size(fmt::rgb8, 8, 2, 2, -1), 6 + 3);
    // 8x8 has levels 0 to 3. A first level of 4, a last level before the first and a block format
    // all give 0.
    EXPECT_EQ(TEX_mip_chain_size(fmt::rgba8, 8, 8, 4, -1), 0);
    EXPECT_EQ(TEX_mip_chain_size(fmt::rgba8, 8, 8, 2, 1), 0);
    EXPECT_EQ(TEX_mip_chain_size(fmt::rgb_bc1, 8, 8, 0, -1), 0);
}

// [SECTION] Rectangle copy and downsampling

TEST(tex_image_ops, copy_rect_with_strides_and_refused_rectangles)
{
    // rgba8 source 4x3 without padding into a 3x3 destination with 4 bytes of padding per row.
    const TEX_image_info source_info = image(fmt::rgba8, 4, 3);
    const TEX_image_info destination_info = image(fmt::rgba8, 3, 3, 4);
    const std::vector<uint8_t> source = counting_bytes(4 * 4 * 3);
    std::vector<uint8_t> destination(3 * 16, 0xee);
    // The numbers are source x and y, destination x and y, width and rows: a 2x2 piece from (1, 1)
    // goes to (0, 1).
    ASSERT_TRUE(
        TEX_copy_image_rect(source_info, destination_info, source.data(), destination.data(), 1, 1, 0, 1, 2, 2));
    for (int row = 0; row < 3; ++row) {
        for (int x = 0; x < 4; ++x) { // three pixels and the padding "pixel"
            for (int c = 0; c < 4; ++c) {
                const uint8_t got = destination[row * 16 + x * 4 + c];
                const bool copied = row >= 1 && x < 2;
                // Source and destination both start at row 1, so the row number carries over; the
                // columns differ by one, hence x + 1. What lies outside the rectangle, padding
                // included, must still hold 0xee.
                const uint8_t want = copied ? source[(row * 4 + x + 1) * 4 + c] : 0xee;
                EXPECT_EQ(got, want) << "row " << row << " x " << x << " c " << c;
            }
        }
    }

    // Any format but rgba8 copies 3 bytes per pixel.
    const TEX_image_info rgb_info = image(fmt::rgb8, 2, 2, 2);
    // Values 100 to 115 contain no zero, which lets the count below tell copied bytes from
    // untouched ones.
    const std::vector<uint8_t> rgb = counting_bytes(16, 100);
    std::vector<uint8_t> rgb_out(16, 0);
    ASSERT_TRUE(TEX_copy_image_rect(rgb_info, rgb_info, rgb.data(), rgb_out.data(), 1, 0, 0, 1, 1, 1));
    // Rows are 2 * 3 + 2 = 8 bytes long, so pixel (1, 0) is read at byte 3 and pixel (0, 1)
    // written at byte 8.
    EXPECT_EQ(std::vector<uint8_t>(rgb_out.begin() + 8, rgb_out.begin() + 11),
        std::vector<uint8_t>(rgb.begin() + 3, rgb.begin() + 6));
    // 16 bytes less the 3 of a single pixel.
    EXPECT_EQ(std::count(rgb_out.begin(), rgb_out.end(), 0), 13);

    struct rect_case {
        const char* name;
        int32_t sx, sy, dx, dy, w, rows;
    };
    // Measured against the 4x3 source and the 3x3 destination used above. In the last case 1 +
    // INT32_MAX leaves the 32-bit range, so an edge test that simply adds start and width could
    // wrap and let it pass.
    const rect_case refused[] = {
        { "source right edge", 3, 0, 0, 0, 2, 1 },
        { "source bottom edge", 0, 2, 0, 0, 1, 2 },
        { "destination right edge", 0, 0, 2, 0, 2, 1 },
        { "destination bottom edge", 0, 0, 0, 3, 1, 1 },
        { "negative x", -1, 0, 0, 0, 1, 1 },
        { "negative width", 0, 0, 0, 0, -1, 1 },
        { "negative rows", 0, 0, 0, 0, 1, -1 },
        { "wrapping width", 1, 0, 0, 0, INT32_MAX, 1 },
    };
    for (const rect_case& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> untouched(3 * 16, 0xee);
        EXPECT_FALSE(TEX_copy_image_rect(
            source_info, destination_info, source.data(), untouched.data(), c.sx, c.sy, c.dx, c.dy, c.w, c.rows));
        // All 48 bytes count, because a refusal has to come before the first row is copied.
        EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0xee), 48);
    }
}

TEST(tex_image_ops, downsample_in_place)
{
    // The 4x2 rgba8 case: two output pixels, each the average of its 2x2 block.
    {
        TEX_image_info info = image(fmt::rgba8, 4, 2);
        std::vector<uint8_t> pixels = {
            0, 10, 20, 30, 4, 14, 24, 34, 100, 100, 100, 100, 200, 200, 200, 200, // row 0
            2, 12, 22, 32, 6, 16, 26, 36, 101, 100, 0, 255, 202, 200, 0, 255, // row 1
        };
        ASSERT_TRUE(TEX_downsample_in_place(info, pixels.data(), 2, 2));
        EXPECT_EQ(info.width, 2);
        EXPECT_EQ(info.height, 1);
        // Averages are truncated. Red of the second pixel is (100 + 200 + 101 + 202) / 4 = 150.75,
        // stored as 150, and its alpha is 810 / 4 = 202.5, stored as 202.
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 8),
            (std::vector<uint8_t> { 3, 13, 23, 33, 150, 150, 75, 202 }));
    }

    // Larger images against a plain average over a copy: the output rows land on input the walk still needs only
    // if the in-place order is wrong, and the padding after each output row must be cleared.
    struct downsample_case {
        const char* name;
        fmt format;
        int32_t width, height, padding, fx, fy;
    };
    // fx and fy divide width and height with the remainder dropped: 7x6 by 3x3 becomes 2x2 and
    // column 6 takes no part. Factors of 1 keep the picture's size and clear only the padding.
    const downsample_case cases[] = {
        { "rgb8 by 2x2, padded", fmt::rgb8, 8, 4, 5, 2, 2 },
        { "rgba8 by 4x1", fmt::rgba8, 8, 2, 0, 4, 1 },
        { "rg8 by 1x4", fmt::rg8, 3, 8, 2, 1, 4 },
        { "bgr8 by 2x2", fmt::bgr8, 4, 4, 0, 2, 2 },
        { "alpha8 by whole image", fmt::alpha8, 8, 8, 3, 8, 8 },
        { "sbgra8 identity", fmt::sbgra8, 3, 3, 1, 1, 1 },
        { "srgb8 by 3x3 drops the rest", fmt::srgb8, 7, 6, 0, 3, 3 },
    };
    for (const downsample_case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t bytes = static_cast<size_t>(TEX_bytes_per_pixel(c.format));
        const size_t stride = bytes * c.width + c.padding;
        std::vector<uint8_t> pixels = counting_bytes(stride * c.height, 7);
        // The routine writes over its own input, so the expected averages have to come from a
        // copy.
        const std::vector<uint8_t> original = pixels;
        TEX_image_info info = image(c.format, c.width, c.height, c.padding);
        ASSERT_TRUE(TEX_downsample_in_place(info, pixels.data(), c.fx, c.fy));
        ASSERT_EQ(info.width, c.width / c.fx);
        ASSERT_EQ(info.height, c.height / c.fy);
        // The row padding keeps its byte count while the row gets shorter: rgb8 8 wide with 5
        // bytes goes from 29 bytes per row to 17.
        const size_t out_stride = bytes * info.width + c.padding;
        for (int32_t y = 0; y < info.height; ++y) {
            for (int32_t x = 0; x < info.width; ++x) {
                for (size_t ch = 0; ch < bytes; ++ch) {
                    uint32_t sum = 0;
                    for (int32_t dy = 0; dy < c.fy; ++dy)
                        for (int32_t dx = 0; dx < c.fx; ++dx)
                            sum += original[stride * (y * c.fy + dy) + bytes * (x * c.fx + dx) + ch];
                    // Integer division truncates just as the routine does, so the bytes can be
                    // compared exactly.
                    ASSERT_EQ(pixels[out_stride * y + bytes * x + ch], sum / (c.fx * c.fy))
                        << "x " << x << " y " << y << " c " << ch;
                }
            }
            for (int32_t p = 0; p < c.padding; ++p)
                ASSERT_EQ(pixels[out_stride * y + bytes * info.width + p], 0) << "padding of row " << y;
        }
    }

    struct refused_case {
        const char* name;
        TEX_image_info info;
        int32_t fx, fy;
    };
    // Factors must be at least 1 and no larger than the side they divide, and the format must have
    // byte components; floats and blocks cannot be averaged byte by byte.
    const refused_case refused[] = {
        { "factor 0", image(fmt::rgba8, 4, 4), 0, 2 },
        { "negative factor", image(fmt::rgba8, 4, 4), 2, -2 },
        { "factor above width", image(fmt::rgba8, 4, 4), 8, 1 },
        { "factor above height", image(fmt::rgba8, 4, 4), 1, 8 },
        { "float format", image(fmt::rgba16f, 4, 4), 2, 2 },
        { "block format", image(fmt::rgba_bc3, 4, 4), 2, 2 },
        { "negative padding", image(fmt::r8, 4, 4, -2), 2, 2 },
    };
    for (const refused_case& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels = counting_bytes(256);
        const std::vector<uint8_t> original = pixels;
        TEX_image_info info = c.info;
        EXPECT_FALSE(TEX_downsample_in_place(info, pixels.data(), c.fx, c.fy));
        // The description is passed by reference, so a refusal must leave it alone as well as the
        // pixels.
        EXPECT_EQ(info.width, c.info.width);
        EXPECT_EQ(info.height, c.info.height);
        EXPECT_EQ(pixels, original);
    }
}

// [SECTION] Mip chains

TEST(tex_image_mipmaps, colour_chain_is_srgb_aware)
{
    // 4x4 rgb8, whole chain from level 0: 16 + 4 + 1 pixels.
    const TEX_image_info info = image(fmt::rgb8, 4, 4);
    std::vector<uint8_t> source = counting_bytes(48, 3);
    // The bytes run from 3 to 50, so five times as much is 15 to 250: no wrap, and a wide spread
    // that brings out the curve of the sRGB function.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(source[i] * 5);
    std::vector<uint8_t> chain(TEX_mip_chain_size(fmt::rgb8, 4, 4, 0, -1), 0xcd);
    ASSERT_EQ(chain.size(), 63u);
    // The return value is the number of bytes written: 48 for level 0, 12 for level 1 and 3 for
    // level 2.
    ASSERT_EQ(TEX_make_mipmaps(info, TEX_mip_filter_color, source.data(), chain.data(), chain.size(), 0, -1), 63);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), chain.begin()));
    // Averages a square of the source in linear light and encodes the result once. The tolerance
    // of 1 used with it leaves room for the truncation to bytes.
    const auto mean_of = [&](int x0, int y0, int size, int c) {
        double sum = 0;
        for (int y = y0; y < y0 + size; ++y)
            for (int x = x0; x < x0 + size; ++x)
                sum += srgb_decode(source[(y * 4 + x) * 3 + c]);
        return srgb_encode_unclamped(sum / (size * size));
    };
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(chain[48 + (y * 2 + x) * 3 + c], mean_of(2 * x, 2 * y, 2, c), 1.0)
                    << "level 1 x " << x << " y " << y << " c " << c;
        }
    }
    // Level 2 starts at 48 + 12 = 60 and is compared with the mean of all 16 source pixels, not
    // with a mean of the rounded level 1.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(chain[60 + c], mean_of(0, 0, 4, c), 1.0) << "level 2 c " << c;

    // Black and white average to 187 in sRGB (128 would be a byte average), alpha stays linear.
    const TEX_image_info rgba_info = image(fmt::rgba8, 2, 2);
    const std::vector<uint8_t> checker = { 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0 };
    std::array<uint8_t, 4> level1 {};
    // First and last level are both 1, so the 4 bytes of the single averaged pixel are all that is
    // written. Its alpha is 510 / 4 = 127.5, truncated to 127.
    ASSERT_EQ(TEX_make_mipmaps(rgba_info, TEX_mip_filter_color, checker.data(), level1.data(), level1.size(), 1, 1), 4);
    EXPECT_EQ(level1, (std::array<uint8_t, 4> { 187, 187, 187, 127 }));
}

// An exhaustive check: both orders of each byte pair fit into one wide r8 row, so a single call
// tests all 65536 of them.
TEST(tex_image_mipmaps, srgb_mean_of_every_byte_pair_matches_the_formula)
{
    // Level 1 of a 131072x1 r8 image: pixel k is the sRGB-aware mean of source pixels 2k and 2k + 1, which hold
    // the pair (k / 256, k % 256). The expected byte is the transfer formula written out, with its constants.
    const auto decode = [](int byte) {
        const double c = byte / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::exp(2.4 * std::log(c * 0.9478673 + 0.0521327));
    };
    const auto encode = [](double c) {
        const double e = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 0.41666) - 0.055;
        // Cut to a byte rather than rounded, because the comparison below asks for equality and
        // not for nearness.
        return static_cast<uint8_t>(std::clamp(e * 255.0, 0.0, 255.0));
    };
    std::vector<uint8_t> pairs(2 * 65536);
    for (size_t k = 0; k < 65536; ++k) {
        // The high and low byte of k make the pair: k = 258 puts 1 and 2 at positions 516 and 517,
        // and their mean comes out at byte 258.
        pairs[2 * k] = static_cast<uint8_t>(k / 256);
        pairs[2 * k + 1] = static_cast<uint8_t>(k % 256);
    }
    std::vector<uint8_t> means(65536);
    ASSERT_EQ(TEX_make_mipmaps(
                  image(fmt::r8, 2 * 65536, 1), TEX_mip_filter_color, pairs.data(), means.data(), means.size(), 1, 1),
        65536);
    int mismatches = 0;
    for (int k = 0; k < 65536; ++k) {
        const uint8_t want = encode((decode(k / 256) + decode(k % 256)) / 2);
        // The count goes up only on a mismatch, and only the first five are printed; a wrong
        // constant could otherwise flood the log with thousands of lines.
        if (means[k] != want && ++mismatches <= 5)
            ADD_FAILURE() << "pair " << k / 256 << ", " << k % 256 << ": " << int(means[k]) << " not " << int(want);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(tex_image_mipmaps, filters_by_components_and_mode)
{
    // Each 2x2 quarter of this 4x4 image: three quarters average 0.75, the last 3. Averaging level by level
    // truncates each quarter first (0, 0, 0, 3 → level 2 = 0); averaging from the source gives 21 / 16 → 1.
    const std::array<uint8_t, 16> quarters = {
        0, 0, 0, 0, //
        0, 3, 0, 3, //
        0, 0, 3, 3, //
        0, 3, 3, 3, //
    };
    struct filter_case {
        const char* name;
        fmt format;
        int32_t mode;
        int32_t first;
        std::vector<uint8_t> want_tail; // level 1 (when produced) and level 2, first component of each pixel
    };
    // A first level of 2 has no stored level before it, so even the linear filter averages the
    // source and gives 1. The colour filter matches the plain average here because 3 / 255 is
    // about 0.012, on the straight part of the sRGB curve below 0.04045.
    const filter_case cases[] = {
        { "r8 linear: box level by level", fmt::r8, TEX_mip_filter_linear, 1, { 0, 0, 0, 3, 0 } },
        { "r8 normal mode: box level by level", fmt::r8, TEX_mip_filter_normal, 1, { 0, 0, 0, 3, 0 } },
        { "r8 linear: first stored level from the source", fmt::r8, TEX_mip_filter_linear, 2, { 1 } },
        { "rg8 colour: from the source", fmt::rg8, TEX_mip_filter_color, 1, { 0, 0, 0, 3, 1 } },
        { "rg8 linear: level by level", fmt::rg8, TEX_mip_filter_linear, 1, { 0, 0, 0, 3, 0 } },
        { "rgba8 linear: level by level", fmt::rgba8, TEX_mip_filter_linear, 1, { 0, 0, 0, 3, 0 } },
        { "bgra8 linear from level 0", fmt::bgra8, TEX_mip_filter_linear, 0, { 0, 0, 0, 3, 0 } },
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t components = TEX_bytes_per_pixel(c.format);
        std::vector<uint8_t> source(16 * components);
        for (size_t i = 0; i < 16; ++i)
            std::fill_n(source.begin() + i * components, components, quarters[i]);
        const TEX_image_info info = image(c.format, 4, 4);
        const int32_t size = TEX_mip_chain_size(c.format, 4, 4, c.first, -1);
        std::vector<uint8_t> chain(size, 0xcd);
        ASSERT_EQ(TEX_make_mipmaps(info, c.mode, source.data(), chain.data(), chain.size(), c.first, -1), size);
        // When the chain starts at level 0 its first 16 pixels are a copy of the source, which
        // want_tail does not list.
        const size_t skipped = c.first == 0 ? 16 : 0;
        std::vector<uint8_t> tail;
        for (size_t i = skipped * components; i < chain.size(); i += components)
            tail.push_back(chain[i]);
        EXPECT_EQ(tail, c.want_tail);
    }
}

TEST(tex_image_mipmaps, normal_filters_average_directions)
{
    // A 45-degree tilt (R 218) and a flat normal (R 128): the renormalised mean leans less than the byte mean
    // (173) would, and B averages linearly.
    const std::array<uint8_t, 12> tilt_and_flat = { 218, 128, 10, 128, 128, 20, 218, 128, 30, 128, 128, 40 };
    std::array<uint8_t, 3> out {};
    // Two tilted and two flat pixels form the 2x2 source, in alternating columns, so adding one
    // direction of each kind gives the same mean direction as adding all four.
    ASSERT_EQ(TEX_make_mipmaps(
                  image(fmt::rgb8, 2, 2), TEX_mip_filter_normal, tilt_and_flat.data(), out.data(), out.size(), 1, 1),
        3);
    const auto decode = [](uint8_t byte) { return byte / 255.0 * 2.0 - 1.0; };
    // The third component is not in the data and is rebuilt from x² + y² + z² = 1. With x = 0.71
    // and y near 0 it is about 0.70.
    const double x0 = decode(218), y0 = decode(128), z0 = std::sqrt(1 - x0 * x0 - y0 * y0);
    const double x1 = decode(128), z1 = std::sqrt(1 - x1 * x1 - y0 * y0);
    // The length of the summed direction. Dividing by it renormalises the mean, which moves red
    // from the byte mean of 173 to about 177.
    const double length = std::sqrt((x0 + x1) * (x0 + x1) + 4 * y0 * y0 + (z0 + z1) * (z0 + z1));
    EXPECT_NEAR(out[0], ((x0 + x1) / length * 0.5 + 0.5) * 255.0, 1.0);
    EXPECT_NEAR(out[1], (2 * y0 / length * 0.5 + 0.5) * 255.0, 1.0);
    EXPECT_GT(out[0], 174);
    // Blue is no part of the direction: (10 + 20 + 30 + 40) / 4 = 25.
    EXPECT_EQ(out[2], 25);

    // Four components: one pass from the source, the fourth byte averaged linearly.
    std::vector<uint8_t> rgba(4 * 4 * 4);
    for (size_t i = 0; i < 16; ++i) {
        // 218 and 37 decode to about +0.71 and -0.71. They alternate by column, so each 2x2 block
        // holds two of each and the x parts cancel.
        rgba[i * 4 + 0] = i % 2 == 0 ? 218 : 37;
        rgba[i * 4 + 1] = 128;
        rgba[i * 4 + 2] = 200;
        rgba[i * 4 + 3] = static_cast<uint8_t>(i * 16);
    }
    std::vector<uint8_t> chain(TEX_mip_chain_size(fmt::rgba8, 4, 4, 1, -1));
    ASSERT_EQ(TEX_make_mipmaps(
                  image(fmt::rgba8, 4, 4), TEX_mip_filter_normal, rgba.data(), chain.data(), chain.size(), 1, -1),
        20);
    // Opposite tilts cancel: pointing straight out of the surface.
    for (size_t i = 0; i < chain.size(); i += 4) {
        // A direction component of 0 encodes to 127.5, so either neighbouring byte is accepted.
        EXPECT_NEAR(chain[i], 127, 1) << i;
        EXPECT_EQ(chain[i + 2], 200) << i;
    }
    // Four pixels of level 1 take 16 bytes, so this is the alpha of level 2: 1920 / 16 = 120.
    EXPECT_EQ(chain[16 + 3], (15 * 16 * 16 / 2) / 16); // the mean of 0, 16, … 240
}

TEST(tex_image_mipmaps, shapes_padding_and_refusals)
{
    // Non-square chains end in 1x1; 4x1 and 1x4 average pairs.
    const std::vector<uint8_t> line = { 10, 20, 30, 50 };
    for (const TEX_image_info& info : { image(fmt::r8, 4, 1), image(fmt::r8, 1, 4) }) {
        std::vector<uint8_t> chain(TEX_mip_chain_size(fmt::r8, info.width, info.height, 0, -1));
        ASSERT_EQ(chain.size(), 7u);
        ASSERT_EQ(TEX_make_mipmaps(info, TEX_mip_filter_linear, line.data(), chain.data(), chain.size(), 0, -1), 7);
        // The four source bytes come first, then (10 + 20) / 2 = 15 and (30 + 50) / 2 = 40, then
        // 55 / 2 truncated to 27. Both orientations must give the same bytes.
        EXPECT_EQ(chain, (std::vector<uint8_t> { 10, 20, 30, 50, 15, 40, 27 }));
    }

    // Source rows with padding: level 0 comes out packed.
    const std::vector<uint8_t> padded = { 1, 2, 3, 5, 6, 7, 99, 99, 11, 12, 13, 15, 16, 17, 99, 99 };
    std::vector<uint8_t> chain(TEX_mip_chain_size(fmt::rgb8, 2, 2, 0, -1));
    ASSERT_EQ(TEX_make_mipmaps(
                  image(fmt::rgb8, 2, 2, 2), TEX_mip_filter_linear, padded.data(), chain.data(), chain.size(), 0, -1),
        15);
    // The 99s are row padding and must not appear in either level. The last pixel starts with (1 +
    // 5 + 11 + 15) / 4 = 8.
    EXPECT_EQ(chain, (std::vector<uint8_t> { 1, 2, 3, 5, 6, 7, 11, 12, 13, 15, 16, 17, 8, 9, 10 }));

    // Odd sizes: every source pixel counts once (3x3 → 1x1 is the mean of all nine).
    const std::vector<uint8_t> nine = { 9, 9, 9, 9, 9, 9, 9, 9, 90 };
    std::array<uint8_t, 1> one {};
    ASSERT_EQ(TEX_make_mipmaps(image(fmt::r8, 3, 3), TEX_mip_filter_linear, nine.data(), one.data(), 1, 1, 1), 1);
    // (8 * 9 + 90) / 9 = 18. A filter that looked at the first 2x2 pixels alone would miss the 90
    // and give 9.
    EXPECT_EQ(one[0], 18);

    // Refusals write nothing.
    struct refused_case {
        const char* name;
        TEX_image_info info;
        int32_t mode, first, last;
        size_t room;
    };
    // 4x4 has levels 0 to 2, which makes 3 the first invalid index. Levels 1 and 2 of rgba8 need
    // 16 + 4 = 20 bytes, so a room of 19 must be refused as a whole rather than filled in part.
    const refused_case refused[] = {
        { "mode bits 7 and 8 together", image(fmt::rgba8, 4, 4), 384, 0, -1, 4096 },
        { "unknown mode", image(fmt::rgba8, 4, 4), 1, 0, -1, 4096 },
        { "half floats", image(fmt::rgba16f, 4, 4), TEX_mip_filter_normal, 0, -1, 4096 },
        { "floats", image(fmt::rgba32f, 4, 4), TEX_mip_filter_color, 0, -1, 4096 },
        { "block format", image(fmt::rgba_bc3, 4, 4), TEX_mip_filter_color, 0, -1, 4096 },
        { "first beyond the chain", image(fmt::rgba8, 4, 4), TEX_mip_filter_color, 3, -1, 4096 },
        { "last beyond the chain", image(fmt::rgba8, 4, 4), TEX_mip_filter_color, 0, 3, 4096 },
        { "last before first", image(fmt::rgba8, 4, 4), TEX_mip_filter_color, 2, 1, 4096 },
        { "negative first", image(fmt::rgba8, 4, 4), TEX_mip_filter_color, -1, -1, 4096 },
        { "destination one byte short", image(fmt::rgba8, 4, 4), TEX_mip_filter_color, 1, -1, 19 },
        { "zero height", image(fmt::rgba8, 4, 0), TEX_mip_filter_color, 0, -1, 4096 },
    };
    const std::vector<uint8_t> source = counting_bytes(4096);
    for (const refused_case& c : refused) {
        SCOPED_TRACE(c.name);
        // The buffer is 4096 bytes long whatever room says, so a routine that ignored the stated
        // size would leave changed bytes here instead of crashing.
        std::vector<uint8_t> destination(4096, 0xcd);
        EXPECT_EQ(TEX_make_mipmaps(c.info, c.mode, source.data(), destination.data(), c.room, c.first, c.last), 0);
        EXPECT_EQ(std::count(destination.begin(), destination.end(), 0xcd), 4096);
    }
}

// [SECTION] Vertical flips

TEST(tex_image_flip, uncompressed_rows_are_mirrored)
{
    struct flip_case {
        const char* name;
        fmt format;
        int32_t width, height, padding;
    };
    const flip_case cases[] = {
        { "rgb8 odd height", fmt::rgb8, 3, 5, 0 },
        { "rgba8", fmt::rgba8, 2, 4, 0 },
        { "alpha8 padded", fmt::alpha8, 5, 3, 3 },
        { "bgr8", fmt::bgr8, 2, 2, 0 },
        { "bgra8", fmt::bgra8, 1, 7, 0 },
        { "r8 one row", fmt::r8, 4, 1, 0 },
        { "rg8", fmt::rg8, 3, 6, 2 },
        { "srgba8", fmt::srgba8, 2, 3, 0 },
        { "rgba_comp data", fmt::rgba_comp, 2, 2, 0 },
        { "rgba32f", fmt::rgba32f, 2, 3, 0 },
    };
    for (const flip_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t size = TEX_level_size(c.format, c.width, c.height, c.padding);
        ASSERT_GT(size, 0);
        // The flip receives no padding argument, only the level's size, so the row length
        // including padding is size / height: alpha8 5x3 with 3 bytes of padding has 24 / 3 = 8.
        const size_t stride = static_cast<size_t>(size / c.height);
        std::vector<uint8_t> pixels = counting_bytes(size);
        const std::vector<uint8_t> original = pixels;
        ASSERT_EQ(TEX_flip_image(c.format, pixels.data(), c.width, c.height, size), TEX_flip_status::flipped);
        // Whole rows are compared, so the padding has to travel with its row. With an odd height
        // the middle row maps to itself.
        for (int32_t row = 0; row < c.height; ++row)
            EXPECT_TRUE(std::equal(pixels.begin() + stride * row, pixels.begin() + stride * (row + 1),
                original.begin() + stride * (c.height - 1 - row)))
                << "row " << row;
    }
}

TEST(tex_image_flip, bc3_block_rows_and_rows_inside_blocks)
{
    // 4x8 rgba_bc3: two block rows of one block; each block's alpha rows and colour rows come out reversed and
    // the blocks swap places. 4x4: the one block is reversed in place.
    const auto make_block = [](uint32_t seed) {
        std::array<uint8_t, 16> block {};
        block[0] = static_cast<uint8_t>(seed);
        block[1] = static_cast<uint8_t>(seed + 1);
        set_channel_rows(block.data(), { seed + 0x101, seed + 0x202, seed + 0x303, seed + 0x404 });
        for (int i = 8; i < 16; ++i)
            block[i] = static_cast<uint8_t>(seed * 16 + i);
        return block;
    };
    const std::array<uint8_t, 16> a = make_block(1);
    const std::array<uint8_t, 16> b = make_block(7);
    std::vector<uint8_t> level(a.begin(), a.end());
    level.insert(level.end(), b.begin(), b.end());
    ASSERT_EQ(TEX_flip_image(fmt::rgba_bc3, level.data(), 4, 8, 32), TEX_flip_status::flipped);
    for (int block = 0; block < 2; ++block) {
        // The second block is expected first, because the two block rows change places.
        const std::array<uint8_t, 16>& was = block == 0 ? b : a;
        const uint8_t* now = level.data() + 16 * block;
        SCOPED_TRACE(block);
        // Endpoints hold for the whole block, so they move with it but keep their order; only the
        // index rows are reversed.
        EXPECT_EQ(now[0], was[0]);
        EXPECT_EQ(now[1], was[1]);
        const auto rows = channel_rows(was.data());
        EXPECT_EQ(channel_rows(now), (std::array<uint32_t, 4> { rows[3], rows[2], rows[1], rows[0] }));
        EXPECT_EQ(now[8], was[8]);
        EXPECT_EQ(now[11], was[11]);
        EXPECT_EQ(colour_rows(now + 8), (std::array<uint8_t, 4> { was[15], was[14], was[13], was[12] }));
    }

    std::vector<uint8_t> single(a.begin(), a.end());
    ASSERT_EQ(TEX_flip_image(fmt::srgba_bc3, single.data(), 4, 4, 16), TEX_flip_status::flipped);
    const auto rows = channel_rows(a.data());
    EXPECT_EQ(channel_rows(single.data()), (std::array<uint32_t, 4> { rows[3], rows[2], rows[1], rows[0] }));
    EXPECT_EQ(colour_rows(single.data() + 8), (std::array<uint8_t, 4> { a[15], a[14], a[13], a[12] }));
}

// All these levels are at most one block row high, so what is tested is the order of rows inside a
// block. Below a height of 4 only the rows that belong to the picture are mirrored: height 3
// exchanges rows 0 and 2, and row 3 stays where it is.
TEST(tex_image_flip, every_block_format_and_short_levels)
{
    // One block column per level; each block carries distinct index rows so that every row's place is visible.
    struct block_case {
        const char* name;
        fmt format;
        int32_t width, height;
        std::vector<int> want_rows; // for each texel row of the first block after the flip: the row it came from
    };
    const block_case cases[] = {
        { "bc1 4x4", fmt::rgb_bc1, 4, 4, { 3, 2, 1, 0 } },
        { "bc1 height 3", fmt::rgba_bc1, 4, 3, { 2, 1, 0, 3 } },
        { "bc1 height 2", fmt::srgb_bc1, 2, 2, { 1, 0, 2, 3 } },
        { "bc1 height 1", fmt::srgba_bc1, 1, 1, { 0, 1, 2, 3 } },
        { "bc2 height 2", fmt::rgba_bc2, 8, 2, { 1, 0, 2, 3 } },
        { "bc2 4x4", fmt::srgba_bc2, 4, 4, { 3, 2, 1, 0 } },
        { "bc3 height 2", fmt::rgba_bc3, 4, 2, { 1, 0, 2, 3 } },
        { "bc4 4x4", fmt::r_bc4, 4, 4, { 3, 2, 1, 0 } },
        { "bc4 height 3", fmt::r_bc4, 4, 3, { 2, 1, 0, 3 } },
        { "bc5 height 2", fmt::rg_bc5, 4, 2, { 1, 0, 2, 3 } },
        { "bc5 4x4", fmt::rg_bc5, 4, 4, { 3, 2, 1, 0 } },
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t size = TEX_level_size(c.format, c.width, c.height);
        int32_t bw = 0, bh = 0, block_bytes = 0;
        ASSERT_TRUE(TEX_block_geometry(c.format, bw, bh, block_bytes));
        std::vector<uint8_t> level(size);
        // Row r of every sub-block is tagged with r + 1 in each of its index fields.
        for (int32_t offset = 0; offset < size; offset += block_bytes) {
            uint8_t* block = level.data() + offset;
            switch (c.format) {
            case fmt::rgba_bc2:
            case fmt::srgba_bc2:
                // BC2 keeps explicit alpha in its first 8 bytes, 4 bits per texel, so a row takes
                // two bytes; the colour rows follow at byte 12.
                for (int r = 0; r < 4; ++r)
                    block[2 * r] = block[2 * r + 1] = static_cast<uint8_t>(r + 1);
                for (int r = 0; r < 4; ++r)
                    block[12 + r] = static_cast<uint8_t>(r + 1);
                break;
            case fmt::rgba_bc3:
            case fmt::srgba_bc3:
                set_channel_rows(block, { 1, 2, 3, 4 });
                for (int r = 0; r < 4; ++r)
                    block[12 + r] = static_cast<uint8_t>(r + 1);
                break;
            case fmt::r_bc4:
                set_channel_rows(block, { 1, 2, 3, 4 });
                break;
            case fmt::rg_bc5:
                set_channel_rows(block, { 1, 2, 3, 4 });
                // BC5 is two channel blocks side by side, and both have to be mirrored.
                set_channel_rows(block + 8, { 1, 2, 3, 4 });
                break;
            default: // BC1
                for (int r = 0; r < 4; ++r)
                    block[4 + r] = static_cast<uint8_t>(r + 1);
                // Colour 0 becomes 0x00ff, above colour 1 at 0. Tag 3 contains a texel index of 3,
                // which in three-colour mode would change the expected status to
                // flipped_bc1_transparent.
                block[0] = 0xff; // four-colour mode: no transparency
                break;
            }
        }
        ASSERT_EQ(TEX_flip_image(c.format, level.data(), c.width, c.height, size), TEX_flip_status::flipped);
        for (int32_t offset = 0; offset < size; offset += block_bytes) {
            const uint8_t* block = level.data() + offset;
            for (int r = 0; r < 4; ++r) {
                // Tags start at 1, so a row that was never written, still 0, cannot be mistaken
                // for row 0.
                const uint32_t want = static_cast<uint32_t>(c.want_rows[r] + 1);
                SCOPED_TRACE(testing::Message() << "block at " << offset << " row " << r);
                switch (c.format) {
                case fmt::rgba_bc2:
                case fmt::srgba_bc2:
                    EXPECT_EQ(block[2 * r], want);
                    EXPECT_EQ(block[2 * r + 1], want);
                    EXPECT_EQ(block[12 + r], want);
                    break;
                case fmt::rgba_bc3:
                case fmt::srgba_bc3:
                    EXPECT_EQ(channel_rows(block)[r], want);
                    EXPECT_EQ(block[12 + r], want);
                    break;
                case fmt::r_bc4:
                    EXPECT_EQ(channel_rows(block)[r], want);
                    break;
                case fmt::rg_bc5:
                    EXPECT_EQ(channel_rows(block)[r], want);
                    EXPECT_EQ(channel_rows(block + 8)[r], want);
                    break;
                default:
                    EXPECT_EQ(block[4 + r], want);
                    break;
                }
            }
        }
    }

    // Three block rows (4x12): the outer rows swap, and the middle one is still flipped inside.
    std::vector<uint8_t> three;
    for (uint8_t tag : { 1, 2, 3 }) {
        // Tag 1 gives the rows 1, 11, 21, 31: the last digit names the block and the tens digit
        // the row.
        const auto block = bc1_block(
            { tag, static_cast<uint8_t>(tag + 10), static_cast<uint8_t>(tag + 20), static_cast<uint8_t>(tag + 30) });
        three.insert(three.end(), block.begin(), block.end());
    }
    ASSERT_EQ(TEX_flip_image(fmt::rgb_bc1, three.data(), 4, 12, 24), TEX_flip_status::flipped);
    // The third block now comes first with its rows reversed.
    EXPECT_EQ(colour_rows(three.data()), (std::array<uint8_t, 4> { 33, 23, 13, 3 }));
    EXPECT_EQ(colour_rows(three.data() + 8), (std::array<uint8_t, 4> { 32, 22, 12, 2 }));
    EXPECT_EQ(colour_rows(three.data() + 16), (std::array<uint8_t, 4> { 31, 21, 11, 1 }));
}

// Index 3 means transparent black in a BC1 block whose first colour is not above its second, and
// the flip reports such a block through its status. With the first colour above the second, index
// 3 is an ordinary blend.
TEST(tex_image_flip, bc1_transparency_is_reported)
{
    struct transparency_case {
        const char* name;
        std::array<uint8_t, 8> block;
        TEX_flip_status want;
    };
    // 0xc0 has index 3 in the last texel of its row. The second case uses indices 0 to 2 only, and
    // in the last case both colours are 0x1234.
    const transparency_case cases[] = {
        { "three-colour mode with index 3", bc1_block({ 0x00, 0xc0, 0x00, 0x00 }, true),
            TEX_flip_status::flipped_bc1_transparent },
        { "three-colour mode without index 3", bc1_block({ 0x12, 0x21, 0x22, 0x11 }, true), TEX_flip_status::flipped },
        { "four-colour mode with index 3", bc1_block({ 0xff, 0xff, 0xff, 0xff }), TEX_flip_status::flipped },
        { "equal colours count as three-colour mode",
            std::array<uint8_t, 8> { 0x34, 0x12, 0x34, 0x12, 0x03, 0x00, 0x00, 0x00 },
            TEX_flip_status::flipped_bc1_transparent },
    };
    for (const transparency_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 8> block = c.block;
        EXPECT_EQ(TEX_flip_image(fmt::rgb_bc1, block.data(), 4, 4, 8), c.want);
    }
    // Seen in any block of a chain.
    std::vector<uint8_t> chain(TEX_image_data_size(image(fmt::rgb_bc1, 8, 8, 0, 1), false));
    // Row value 3 does hold an index 3, but these blocks are in four-colour mode, so the chain
    // counts as opaque.
    const auto plain = bc1_block({ 1, 2, 3, 4 });
    for (size_t i = 0; i + 8 <= chain.size(); i += 8)
        std::copy(plain.begin(), plain.end(), chain.begin() + i);
    EXPECT_EQ(TEX_flip_levels(image(fmt::rgb_bc1, 8, 8, 0, 1), chain.data()), TEX_flip_status::flipped);
    const auto transparent = bc1_block({ 0, 0, 3, 0 }, true);
    // The chain is 7 blocks long and the last is the 1x1 level. The index 3 sits in its third row,
    // outside the single texel of the picture, and is reported all the same.
    std::copy(transparent.begin(), transparent.end(), chain.end() - 8);
    EXPECT_EQ(TEX_flip_levels(image(fmt::rgb_bc1, 8, 8, 0, 1), chain.data()), TEX_flip_status::flipped_bc1_transparent);
}

TEST(tex_image_flip, every_format_code_flips_or_is_refused_untouched)
{
    // A file can name any format; none may end the program. Flippable formats come back after two flips.
    for (int code = 0; code < 256; ++code) {
        const fmt format = static_cast<fmt>(code);
        SCOPED_TRACE(testing::Message() << "format " << code << " " << gfx_render_surface_format_name(format));
        // The codes 46 to 55 are the block formats that can be flipped; any other format qualifies
        // only if it has a size in bytes per pixel.
        const bool block = (code >= 46 && code <= 55);
        const bool plain = TEX_bytes_per_pixel(format) > 0;
        EXPECT_EQ(TEX_can_flip(format), block || plain);
        // 8x8 moves whole rows or block rows, 5x2 has a partial block and a height below 4, and
        // 4x1 has a single row.
        for (const auto& [width, height] : { std::pair { 8, 8 }, std::pair { 5, 2 }, std::pair { 4, 1 } }) {
            // At least 64 bytes, so that formats without a size, where TEX_level_size gives 0,
            // still have pixels to compare after the refusal.
            const int32_t size = std::max(TEX_level_size(format, width, height), 64);
            std::vector<uint8_t> pixels = counting_bytes(size, static_cast<uint8_t>(code));
            const std::vector<uint8_t> original = pixels;
            const TEX_flip_status first = TEX_flip_image(format, pixels.data(), width, height, size);
            if (!TEX_can_flip(format) || TEX_level_size(format, width, height) == 0) {
                EXPECT_EQ(first, TEX_flip_status::unsupported);
                EXPECT_EQ(pixels, original);
                continue;
            }
            EXPECT_NE(first, TEX_flip_status::unsupported);
            // Only a refusal is excluded: the pattern bytes may form BC1 blocks that report
            // transparency, so either flipped status is acceptable.
            EXPECT_NE(TEX_flip_image(format, pixels.data(), width, height, size), TEX_flip_status::unsupported);
            EXPECT_EQ(pixels, original);
        }
    }
}

TEST(tex_image_flip, refused_levels_stay_as_they_were)
{
    struct refused_case {
        const char* name;
        fmt format;
        int32_t width, height, level_size;
    };
    // In a 6-row BC1 level the last picture row lies in the middle of the second block, so
    // mirroring would have to move rows across blocks. For rgba8 4x2, 30 bytes leave 15 per row
    // where the pixels need 16, and 13 bytes do not divide into two rows.
    const refused_case refused[] = {
        { "astc cannot be flipped by moving bytes", fmt::astc_4x4, 4, 4, 16 },
        { "etc2", fmt::rgb_etc2, 4, 4, 8 },
        { "bc height 6 splits blocks", fmt::rgb_bc1, 4, 6, 16 },
        { "bc level size too small", fmt::rgba_bc3, 8, 8, 63 },
        { "rows shorter than the pixels", fmt::rgba8, 4, 2, 30 },
        { "size not whole rows", fmt::rgb8, 2, 2, 13 },
        { "zero height", fmt::rgba8, 4, 0, 16 },
        { "negative width", fmt::rgb_bc1, -4, 4, 8 },
        { "none", fmt::none, 4, 4, 64 },
        { "stencil", fmt::depth24_stencil8, 4, 4, 64 },
    };
    for (const refused_case& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels = counting_bytes(128);
        const std::vector<uint8_t> original = pixels;
        EXPECT_EQ(
            TEX_flip_image(c.format, pixels.data(), c.width, c.height, c.level_size), TEX_flip_status::unsupported);
        EXPECT_EQ(pixels, original);
    }
    // Null pixels are refused even though format, dimensions and size would fit.
    EXPECT_EQ(TEX_flip_image(fmt::rgba8, nullptr, 1, 1, 4), TEX_flip_status::unsupported);

    // 8x12 bc1: level 0 could be flipped, level 1 (4x6) cannot, so nothing of the chain is touched.
    const TEX_image_info info = image(fmt::rgb_bc1, 8, 12, 0, 1);
    std::vector<uint8_t> chain = counting_bytes(TEX_image_data_size(info, false));
    const std::vector<uint8_t> original = chain;
    // This requires all levels to be checked before the first byte moves; flipping level by level
    // would leave level 0 changed.
    EXPECT_EQ(TEX_flip_levels(info, chain.data()), TEX_flip_status::unsupported);
    EXPECT_EQ(chain, original);
    EXPECT_EQ(TEX_flip_levels(image(fmt::astc_4x4, 4, 4), chain.data()), TEX_flip_status::unsupported);
    EXPECT_EQ(chain, original);
}

TEST(tex_image_flip, levels_of_a_chain_flip_each_at_its_own_offset)
{
    // rgba8 3x4 with 4 bytes of row padding, then 1x2 and 1x1 packed.
    const TEX_image_info info = image(fmt::rgba8, 3, 4, 4, 1);
    std::vector<int32_t> sizes;
    const int32_t total = TEX_image_data_size(info, false, [&](int32_t size) { sizes.push_back(size); });
    // Level 0 is (3 * 4 + 4) * 4 = 64 bytes. The padding ends there, so level 1 starts at byte 64
    // and level 2 at 72.
    ASSERT_EQ(sizes, (std::vector<int32_t> { 64, 8, 4 }));
    std::vector<uint8_t> chain = counting_bytes(total);
    const std::vector<uint8_t> original = chain;
    ASSERT_EQ(TEX_flip_levels(info, chain.data()), TEX_flip_status::flipped);
    for (int row = 0; row < 4; ++row)
        EXPECT_TRUE(
            std::equal(chain.begin() + 16 * row, chain.begin() + 16 * (row + 1), original.begin() + 16 * (3 - row)));
    // The two rows of the 1x2 level, 4 bytes each, have changed places; the single row of the last
    // level stays.
    EXPECT_TRUE(std::equal(chain.begin() + 64, chain.begin() + 68, original.begin() + 68));
    EXPECT_TRUE(std::equal(chain.begin() + 68, chain.begin() + 72, original.begin() + 64));
    EXPECT_TRUE(std::equal(chain.begin() + 72, chain.end(), original.begin() + 72));

    // Without has_mips only level 0 is touched.
    std::vector<uint8_t> level0 = original;
    ASSERT_EQ(TEX_flip_levels(image(fmt::rgba8, 3, 4, 4), level0.data()), TEX_flip_status::flipped);
    EXPECT_TRUE(std::equal(level0.begin() + 64, level0.end(), original.begin() + 64));

    // A BC3 chain 8x8: 2x2 blocks, then one block each at 4x4, 2x2 (two rows) and 1x1 (one row).
    const TEX_image_info bc3 = image(fmt::rgba_bc3, 8, 8, 0, 1);
    std::vector<uint8_t> blocks(TEX_image_data_size(bc3, false));
    ASSERT_EQ(blocks.size(), 64u + 16 + 16 + 16);
    for (size_t offset = 0; offset < blocks.size(); offset += 16) {
        set_channel_rows(blocks.data() + offset, { 1, 2, 3, 4 });
        // Byte 0 of a block is an alpha endpoint, which the flip leaves as it is, so the tag still
        // names the block's original place afterwards.
        blocks[offset] = static_cast<uint8_t>(offset / 16); // tags the block's place
    }
    ASSERT_EQ(TEX_flip_levels(bc3, blocks.data()), TEX_flip_status::flipped);
    const std::vector<uint8_t> tags = { blocks[0], blocks[16], blocks[32], blocks[48] };
    // The 8x8 level has blocks 0 and 1 above 2 and 3; the block rows swap, while the order within
    // a row stays.
    EXPECT_EQ(tags, (std::vector<uint8_t> { 2, 3, 0, 1 }));
    EXPECT_EQ(channel_rows(blocks.data() + 64), (std::array<uint32_t, 4> { 4, 3, 2, 1 }));
    // The 2x2 level starts at 64 + 16 = 80 and uses two rows of its block, so only those exchange.
    EXPECT_EQ(channel_rows(blocks.data() + 80), (std::array<uint32_t, 4> { 2, 1, 3, 4 }));
    EXPECT_EQ(channel_rows(blocks.data() + 96), (std::array<uint32_t, 4> { 1, 2, 3, 4 }));
}

// [SECTION] Alpha bleeding and normal-map conversions

TEST(tex_image_ops, alpha_bleed)
{
    // Transparent pixels take the mean colour of the opaque ones within two pixels; alpha stays 0.
    std::vector<uint8_t> row = {
        255,
        0,
        0,
        255, // opaque red
        9,
        9,
        9,
        0, // red and blue in reach
        0,
        0,
        255,
        255, // opaque blue
        9,
        9,
        9,
        0, // blue only
        9,
        9,
        9,
        0, // blue only
        9,
        9,
        9,
        0, // out of reach of everything
        9,
        9,
        9,
        0,
    };
    // Pixel 1 has red at distance 1 and blue at distance 1, and 255 / 2 truncates to 127. Pixels 3
    // and 4 reach blue alone, while 5 and 6 are three and four away and keep their 9s.
    ASSERT_TRUE(TEX_alpha_bleed(image(fmt::rgba8, 7, 1), row.data()));
    const std::vector<uint8_t> want = {
        255,
        0,
        0,
        255, //
        127,
        0,
        127,
        0, //
        0,
        0,
        255,
        255, //
        0,
        0,
        255,
        0, //
        0,
        0,
        255,
        0, //
        9,
        9,
        9,
        0, //
        9,
        9,
        9,
        0,
    };
    EXPECT_EQ(row, want);

    // Two rows and columns: the 5x5 window reaches diagonally.
    std::vector<uint8_t> square(4 * 4 * 4, 0);
    square[0] = 200;
    // An alpha of 1 is enough for a pixel to count as a colour source.
    square[3] = 1;
    ASSERT_TRUE(TEX_alpha_bleed(image(fmt::rgba8, 4, 4), square.data()));
    EXPECT_EQ(square[(2 * 4 + 2) * 4], 200);
    // Three rows below the source pixel, one more than the window reaches, so the colour stays 0.
    EXPECT_EQ(square[(3 * 4 + 2) * 4], 0);
    EXPECT_EQ(square[(2 * 4 + 2) * 4 + 3], 0);

    // All transparent: nothing changes. Other formats: left alone.
    std::vector<uint8_t> clear = counting_bytes(64);
    for (size_t i = 3; i < clear.size(); i += 4)
        clear[i] = 0;
    const std::vector<uint8_t> clear_before = clear;
    ASSERT_TRUE(TEX_alpha_bleed(image(fmt::rgba8, 4, 4), clear.data()));
    EXPECT_EQ(clear, clear_before);
    // bgra8 has four bytes per pixel as well, yet it is refused: the format itself is checked, not
    // the pixel size.
    EXPECT_FALSE(TEX_alpha_bleed(image(fmt::bgra8, 4, 4), clear.data()));
    EXPECT_EQ(clear, clear_before);
}

TEST(tex_image_ops, channel_conversions)
{
    struct conversion_case {
        const char* name;
        bool blue_alpha; // TEX_extract_blue_alpha, else TEX_to_two_channel
        TEX_image_info info;
        std::vector<uint8_t> pixels;
        fmt want_format;
        std::vector<uint8_t> want;
    };
    // Blue is byte 2 of each pixel, so the padded rgb8 chain yields 3, 6, 9, 12 from level 0 and
    // 15 from the 1x1 level. Levels after the first have no padding, and the third case has to
    // honour that to find the 15.
    const conversion_case cases[] = {
        { "rgb8 padded to rg8", false, image(fmt::rgb8, 2, 2, 2), { 1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0 },
            fmt::rg8, { 1, 2, 4, 5, 7, 8, 10, 11 } },
        { "rgba8 chain to rg8", false, image(fmt::rgba8, 2, 1, 0, 1), { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 },
            fmt::rg8, { 1, 2, 5, 6, 9, 10 } },
        { "rgb8 padded chain to r8", true, image(fmt::rgb8, 2, 2, 1, 1),
            { 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12, 0, 13, 14, 15 }, fmt::r8, { 3, 6, 9, 12, 15 } },
        { "rgba8 to rg8 of blue and alpha", true, image(fmt::rgba8, 2, 1), { 1, 2, 3, 4, 5, 6, 7, 8 }, fmt::rg8,
            { 3, 4, 7, 8 } },
    };
    for (const conversion_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels = c.pixels;
        TEX_image_info info = c.info;
        ASSERT_TRUE(
            c.blue_alpha ? TEX_extract_blue_alpha(pixels.data(), info) : TEX_to_two_channel(pixels.data(), info));
        EXPECT_EQ(info.format, c.want_format);
        // The result is packed at the front of the same buffer, so the padding in the description
        // must go to 0 together with the change of format.
        EXPECT_EQ(info.row_padding, 0);
        EXPECT_EQ(info.width, c.info.width);
        EXPECT_EQ(info.has_mips, c.info.has_mips);
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + c.want.size()), c.want);
        // Ties the new description to the data: format, padding and mip flag together must give
        // exactly the bytes produced.
        EXPECT_EQ(TEX_image_data_size(info, false), static_cast<int32_t>(c.want.size()));
    }
    for (fmt format : { fmt::rg8, fmt::bgra8, fmt::alpha8, fmt::rgba_bc3 }) {
        std::vector<uint8_t> pixels = counting_bytes(64);
        TEX_image_info info = image(format, 4, 4);
        EXPECT_FALSE(TEX_to_two_channel(pixels.data(), info));
        // Both conversions run on the same buffer, so the comparison below covers the two refusals
        // at once.
        EXPECT_FALSE(TEX_extract_blue_alpha(pixels.data(), info));
        EXPECT_EQ(info.format, format);
        EXPECT_EQ(pixels, counting_bytes(64));
    }
}

TEST(tex_image_ops, height_to_normal)
{
    // Heights in B: only the pixel at (1, 0) is high. Differences wrap around at the edges.
    struct normal_case {
        const char* name;
        fmt format;
        float strength;
        std::vector<uint8_t> want; // R, G (and A) per pixel in memory order
    };
    // At (0, 0) the right neighbour is high, which gives R 254. At (1, 0) the right neighbour
    // wraps round to (0, 0) and is lower, which gives 0. In the same way, G at (1, 1) is 254
    // because the row after the last is row 0. Half the strength brings 254 down to 190.
    const normal_case cases[] = {
        { "rgb8", fmt::rgb8, 1.0f, { 254, 127, 0, 0, 127, 127, 127, 254 } },
        { "rgba8", fmt::rgba8, 1.0f, { 254, 127, 127, 0, 0, 255, 127, 127, 0, 127, 254, 127 } },
        { "half strength", fmt::rgb8, 0.5f, { 190, 127, 63, 63, 127, 127, 127, 190 } },
    };
    for (const normal_case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t bytes = c.format == fmt::rgba8 ? 4 : 3;
        const size_t padding = 2;
        const size_t stride = bytes * 2 + padding;
        // The fill value makes it visible when the routine writes into the two padding bytes
        // behind each row.
        std::vector<uint8_t> pixels(stride * 2, 0x55);
        for (size_t y = 0; y < 2; ++y)
            for (size_t x = 0; x < 2; ++x)
                pixels[y * stride + x * bytes + 2] = (x == 1 && y == 0) ? 255 : 0;
        ASSERT_TRUE(TEX_height_to_normal(pixels.data(), image(c.format, 2, 2, padding), c.strength));
        std::vector<uint8_t> got;
        for (size_t y = 0; y < 2; ++y) {
            for (size_t x = 0; x < 2; ++x) {
                const uint8_t* p = pixels.data() + y * stride + x * bytes;
                got.push_back(p[0]);
                got.push_back(p[1]);
                if (bytes == 4)
                    got.push_back(p[3]);
                // The height is read from B and has to survive, since neighbouring pixels, also
                // across the wrapped edges, still need it.
                EXPECT_EQ(p[2], (x == 1 && y == 0) ? 255 : 0) << "height kept";
            }
            EXPECT_EQ(pixels[y * stride + 2 * bytes], 0x55) << "padding untouched";
        }
        EXPECT_EQ(got, c.want);
    }
    std::vector<uint8_t> other = counting_bytes(16);
    EXPECT_FALSE(TEX_height_to_normal(other.data(), image(fmt::rg8, 2, 2), 1.0f));
    // The strength must be finite: NaN and infinity are refused before a pixel is written.
    EXPECT_FALSE(TEX_height_to_normal(other.data(), image(fmt::rgba8, 2, 2), std::nanf("")));
    EXPECT_FALSE(TEX_height_to_normal(other.data(), image(fmt::rgba8, 2, 2), INFINITY));
    EXPECT_EQ(other, counting_bytes(16));
}

// [SECTION] Copy out of a mapped file

TEST(tex_image_ops, copy_out_of_a_mapping_never_reads_past_its_end)
{
    // The mapping is a heap block of exactly its size, so the address sanitizer sees any read beyond it.
    const std::vector<uint8_t> file = counting_bytes(10, 1);
    const uint8_t* begin = file.data();
    const uint8_t* end = file.data() + file.size();
    struct mapped_case {
        const char* name;
        size_t offset;
        size_t length;
        int pattern_from; // index into the destination, -1 for no pattern
        size_t pattern_length;
        size_t want_copied;
        std::vector<uint8_t> want;
    };
    // When the source ends early, the copied part comes first and the gap is filled with the
    // pattern or with zeros. Offset 4 with length 10 copies the 6 bytes 5 to 10, then repeats
    // destination bytes 2 and 3, the values 7 and 8, twice. The return value counts copied bytes
    // only, not the filling.
    const mapped_case cases[] = {
        { "inside the mapping", 2, 4, -1, 0, 4, { 3, 4, 5, 6 } },
        { "up to the end", 6, 4, -1, 0, 4, { 7, 8, 9, 10 } },
        { "short: zeros without a pattern", 7, 5, -1, 0, 3, { 8, 9, 10, 0, 0 } },
        { "short: the copied tail repeats", 4, 10, 2, 2, 6, { 5, 6, 7, 8, 9, 10, 7, 8, 7, 8 } },
        { "short: a longer pattern than the gap", 8, 3, 0, 2, 2, { 9, 10, 9 } },
        { "at the end", 10, 3, -1, 0, 0, { 0, 0, 0 } },
    };
    for (const mapped_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> destination(c.length, 0xcd);
        // The pattern may point into the destination itself. Its bytes exist only after the copy,
        // so filling first would repeat the 0xcd of the fresh buffer.
        const uint8_t* pattern = c.pattern_from < 0 ? nullptr : destination.data() + c.pattern_from;
        EXPECT_EQ(TEX_copy_mapped_file(
                      "test.dds", begin + c.offset, end, destination.data(), c.length, pattern, c.pattern_length),
            c.want_copied);
        EXPECT_EQ(destination, c.want);
    }

    // A pattern from elsewhere (the last complete level) fills a source that starts past the mapping.
    const std::array<uint8_t, 3> level = { 0xa1, 0xa2, 0xa3 };
    std::vector<uint8_t> destination(7, 0);
    // The source starts at the end of the mapping, so nothing is copied. Seven bytes from a
    // pattern of three are two whole repeats and its first byte.
    EXPECT_EQ(TEX_copy_mapped_file("test.dds", end, end, destination.data(), 7, level.data(), level.size()), 0u);
    EXPECT_EQ(destination, (std::vector<uint8_t> { 0xa1, 0xa2, 0xa3, 0xa1, 0xa2, 0xa3, 0xa1 }));
}
