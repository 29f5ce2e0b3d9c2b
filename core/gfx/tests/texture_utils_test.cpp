/*
 * Checks the texture helpers for half floats, pixel conversion, block compression, level copies
 * and Morton block order. Expected results come from a second, simpler source: hand-worked
 * constants, a plain decoding of the half's bits, the blocks stb_dxt makes from a gathered 4x4
 * block, or a bit-by-bit interleave. Most tests build an input, run it through one call and
 * compare the output bytes; several also place known bytes after the destination to catch writes
 * past its end. The tests share no image data, so they can run in any order, and fatal cases use a
 * fixture that picks the death test style first.
 */
#include "core/gfx/gfx_texture_utils.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <stb/stb_dxt.h>
#include <vector>

namespace {

using fmt = gfx_render_surface_format;

// A fixed pseudo-random image, so every run compresses the same texels.
std::vector<uint8_t> noise_bytes(size_t count, uint32_t seed)
{
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined, so the sequence depends
        // only on the seed. The byte is taken from the top because the low bits of such a
        // generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// The 4x4 block at (column, band) of an image as RGBA texels: narrower data widened (missing colour 0, missing
// alpha 255), texels beyond the image all zero. Written out plainly as the reference for the encoder's input.
void gather_block(const std::vector<uint8_t>& image, uint32_t width, uint32_t height, uint32_t channels,
    uint32_t column, uint32_t band, uint8_t (&rgba)[64])
{
    // Clearing first covers two cases at once: colour channels the source lacks stay 0, and texels
    // skipped by the bounds test below keep all four bytes at 0, alpha included.
    std::memset(rgba, 0, sizeof rgba);
    for (uint32_t ty = 0; ty < 4; ++ty) {
        for (uint32_t tx = 0; tx < 4; ++tx) {
            const uint32_t x = column * 4 + tx;
            const uint32_t y = band * 4 + ty;
            if (x >= width || y >= height)
                continue;
            uint8_t* texel = rgba + (ty * 4 + tx) * 4;
            // Set before the channels are copied, so a four-channel source replaces it with its
            // own alpha while narrower sources keep 255.
            texel[3] = 255;
            for (uint32_t c = 0; c < channels; ++c)
                texel[c] = image[(size_t { y } * width + x) * channels + c];
        }
    }
}

// What stb_dxt itself makes of that block for a target.
void stb_reference_block(uint8_t* out, uint8_t (&rgba)[64], fmt target)
{
    // BC4 takes sixteen tightly packed red bytes and BC5 sixteen red-green pairs, so the RGBA
    // texels are repacked. Texel 5, for example, goes from rgba[20] and rgba[21] to red_green[10]
    // and red_green[11].
    if (target == fmt::r_bc4 || target == fmt::rg_bc5) {
        uint8_t red[16], red_green[32];
        for (int i = 0; i < 16; ++i) {
            red[i] = rgba[i * 4];
            red_green[i * 2] = rgba[i * 4];
            red_green[i * 2 + 1] = rgba[i * 4 + 1];
        }
        if (target == fmt::r_bc4)
            stb_compress_bc4_block(out, red);
        else
            stb_compress_bc5_block(out, red_green);
        return;
    }
    if (target == fmt::rgba_bc3 || target == fmt::srgba_bc3) {
        stb_compress_dxt_block(out, rgba, 1, STB_DXT_HIGHQUAL);
        return;
    }
    // BC1 is encoded from opaque texels, including those beyond the image that were gathered with
    // alpha 0. This overwrites the caller's block, so a block passed here for BC1 must be gathered
    // again before its alpha is used.
    for (int i = 0; i < 16; ++i)
        rgba[i * 4 + 3] = 255;
    stb_compress_dxt_block(out, rgba, 0, STB_DXT_HIGHQUAL);
}

// Converts a run and returns it with one spare element behind it, which must come back unchanged.
// The caller has to pass as `channels` the component count of `to`, and as T its component type,
// or the buffer does not match what the conversion writes.
template <typename T> std::vector<T> convert(const void* source, fmt from, size_t pixels, fmt to, size_t channels)
{
    std::vector<T> out(pixels * channels + 1, T {});
    const T guard = out.back();
    gfx_convert_pixels(source, from, pixels, out.data(), to);
    // Compared as bytes rather than with ==, so the check works the same for floats, where a NaN
    // would differ from itself and -0.0 would equal 0.0.
    EXPECT_EQ(std::memcmp(&out.back(), &guard, sizeof(T)), 0) << "wrote past the run";
    out.pop_back();
    return out;
}

// Describes a format whose same-format copy reorders blocks. Its block geometry, 4x4 texels in 8
// bytes, is that of rgb_bc1, which the copy test expects to pass through in order; so the
// reordering can't be deduced from the block size alone.
gfx_format_info morton_format_info()
{
    gfx_format_info info;
    info.format = static_cast<fmt>(66);
    info.components = 4;
    info.block_width = 4;
    info.block_height = 4;
    info.bytes_per_block = 8;
    return info;
}

// Each 8-byte source block holds its own number in every byte (numbers below 256 in these tests).
std::vector<uint8_t> numbered_blocks(size_t count)
{
    // With the source number in each byte, the first byte of a destination block tells which
    // source block landed there, and the other seven show whether it arrived whole.
    std::vector<uint8_t> blocks(count * 8);
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = static_cast<uint8_t>(i / 8);
    return blocks;
}

// Spreads the low 16 bits of each coordinate, y into the even bit positions and x into the odd
// ones. For x = 3, y = 1 the y bit gives 1 and the x bits give 2 and 8, so the result is 11.
uint64_t full_interleave(uint32_t x, uint32_t y)
{
    uint64_t m = 0;
    for (int bit = 0; bit < 16; ++bit)
        m |= uint64_t { (y >> bit) & 1u } << (2 * bit) | uint64_t { (x >> bit) & 1u } << (2 * bit + 1);
    return m;
}

// The "threadsafe" style runs the death test in a freshly started copy of the test program instead
// of continuing from a bare fork, which matters once other threads exist. It is set in SetUp
// because it must be in force before the first EXPECT_DEATH.
class texture_utils_death_test : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}

// Goes through all 65536 bit patterns. The counter is 32 bits wide because a uint16_t would wrap
// to 0 after 0xFFFF and the loop would not end.
TEST(gfx_half, every_half_widens_exactly_and_comes_back_unchanged)
{
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        const auto half = static_cast<uint16_t>(h);
        const float wide = gfx_half_to_float(half);
        ASSERT_EQ(gfx_float_to_half(wide), half) << std::hex << h;

        const uint32_t exponent = (h >> 10) & 0x1F;
        const uint32_t mantissa = h & 0x3FF;
        const float sign = (h & 0x8000) ? -1.0f : 1.0f;
        // A NaN has no single value to compare, so here it only has to be a NaN; its payload and
        // sign are already covered by the round trip above.
        if (exponent == 0x1F && mantissa != 0) {
            ASSERT_TRUE(std::isnan(wide)) << std::hex << h;
            continue;
        }
        // Exponent 31 is infinity, exponent 0 is a subnormal worth mantissa x 2^-24, and the rest
        // are 1.mantissa x 2^(exponent - 15). So 0x0001 is 2^-24, and 0x3C00 has exponent 15 and
        // mantissa 0, which is 1.0.
        const float want = exponent == 0x1F ? sign * std::numeric_limits<float>::infinity()
            : exponent == 0                 ? sign * std::ldexp(static_cast<float>(mantissa), -24)
                                            : sign * std::ldexp(1.0f + mantissa / 1024.0f, int(exponent) - 15);
        // Bits are compared because 0.0f == -0.0f holds, and an == check would miss a lost sign on
        // half 0x8000.
        ASSERT_EQ(std::bit_cast<uint32_t>(wide), std::bit_cast<uint32_t>(want)) << std::hex << h;
    }
}

// Magnitudes truncate: a value anywhere between two neighbouring halves gives the lower one, even the midpoint
// that rounding to nearest (even) would lift; and past the largest half everything is infinity.
TEST(gfx_half, values_between_halves_truncate)
{
    // Stops before 0x7BFF, the largest finite half, because its neighbour 0x7C00 is infinity and
    // there is no midpoint between them. Float has enough mantissa bits to hold each midpoint
    // exactly, so the halfway case is a true tie.
    for (uint32_t h = 0; h < 0x7BFF; ++h) {
        const float low = gfx_half_to_float(static_cast<uint16_t>(h));
        const float high = gfx_half_to_float(static_cast<uint16_t>(h + 1));
        const float middle = (low + high) / 2;
        const float just_below = std::nextafter(high, 0.0f);
        ASSERT_EQ(gfx_float_to_half(middle), h) << std::hex << h;
        ASSERT_EQ(gfx_float_to_half(just_below), h) << std::hex << h;
        // Truncation is toward zero, so the negative midpoint keeps the smaller magnitude and only
        // gains the sign bit. For h = 0 this means -2^-25 becomes minus zero, 0x8000.
        ASSERT_EQ(gfx_float_to_half(-middle), h | 0x8000) << std::hex << h;
    }
}

TEST(gfx_half, special_values)
{
    struct half_case {
        const char* name;
        // Inputs are kept as raw bits so that NaN payloads and the float subnormal reach the
        // function exactly as written.
        uint32_t float_bits;
        uint16_t want;
    };
    // Two rows worked through: 0.999 is 1.998 x 2^-1, and 0.998 x 1024 = 1021.95 truncates to
    // 0x3FD, giving 0x3BFD. 1e-5 x 2^24 = 167.77 truncates to 167, the subnormal 0x00A7. The NaN
    // with payload 1 must give 0x7C01 because dropping the low payload bits alone would leave
    // 0x7C00, which is infinity.
    const half_case cases[] = {
        { "one", std::bit_cast<uint32_t>(1.0f), 0x3C00 },
        { "0.999 truncates", std::bit_cast<uint32_t>(0.999f), 0x3BFD },
        { "1 + 1.5 ulp truncates", std::bit_cast<uint32_t>(1.00146484375f), 0x3C01 },
        { "minus two", std::bit_cast<uint32_t>(-2.0f), 0xC000 },
        { "largest half", std::bit_cast<uint32_t>(65504.0f), 0x7BFF },
        { "above the largest half", std::bit_cast<uint32_t>(65505.0f), 0x7C00 },
        { "would round down to 65504", std::bit_cast<uint32_t>(65519.0f), 0x7C00 },
        { "70000", std::bit_cast<uint32_t>(70000.0f), 0x7C00 },
        { "largest float", std::bit_cast<uint32_t>(std::numeric_limits<float>::max()), 0x7C00 },
        { "infinity", 0x7F800000u, 0x7C00 },
        { "minus infinity", 0xFF800000u, 0xFC00 },
        { "quiet NaN", 0x7FC00000u, 0x7E00 },
        { "negative NaN keeps its sign", 0xFFC00000u, 0xFE00 },
        { "NaN payload below the kept bits", 0x7F800001u, 0x7C01 },
        { "NaN payload top bits", 0x7FFFE000u, 0x7FFF },
        { "smallest normal", std::bit_cast<uint32_t>(0x1p-14f), 0x0400 },
        { "just below the smallest normal", std::bit_cast<uint32_t>(std::nextafter(0x1p-14f, 0.0f)), 0x03FF },
        { "1e-5 subnormal", std::bit_cast<uint32_t>(1.0e-5f), 0x00A7 },
        { "minus 1e-5", std::bit_cast<uint32_t>(-1.0e-5f), 0x80A7 },
        { "smallest subnormal", std::bit_cast<uint32_t>(0x1p-24f), 0x0001 },
        { "below the smallest subnormal", std::bit_cast<uint32_t>(0x1.fp-25f), 0x0000 },
        { "float subnormal", 0x00000001u, 0x0000 },
        { "minus zero", 0x80000000u, 0x8000 },
    };
    for (const half_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_float_to_half(std::bit_cast<float>(c.float_bits)), c.want);
    }
}

TEST(gfx_convert, channel_mapping_and_value_conversion)
{
    const uint8_t gray = 128;
    const auto as_float = convert<float>(&gray, fmt::r8, 1, fmt::rgba32f, 4);
    EXPECT_FLOAT_EQ(as_float[0], 128.0f / 255.0f);
    EXPECT_EQ(as_float[1], 0.0f);
    EXPECT_EQ(as_float[2], 0.0f);
    EXPECT_EQ(as_float[3], 1.0f);
    // 128/255 is 1.0039 x 2^-1, and 0.0039 x 1024 truncates to 4, hence 0x3804. The absent green
    // and blue become 0 and the absent alpha becomes 0x3C00, the half for 1.0.
    EXPECT_EQ(convert<uint16_t>(&gray, fmt::r8, 1, fmt::rgba16f, 4), (std::vector<uint16_t> { 0x3804, 0, 0, 0x3C00 }));

    const float wide[4] = { 1.5f, -0.25f, 0.5f, 1.0f };
    // Values are clamped to 0..1, scaled by 255 and truncated: 1.5 gives 255, -0.25 gives 0, and
    // 0.5 x 255 = 127.5 gives 127, not 128.
    EXPECT_EQ(convert<uint8_t>(wide, fmt::rgba32f, 1, fmt::rgba8, 4), (std::vector<uint8_t> { 255, 0, 127, 255 }));

    // Red and blue are never swapped: the bytes keep their stored order.
    const uint8_t bgra[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    EXPECT_EQ(convert<uint8_t>(bgra, fmt::bgra8, 2, fmt::rgba8, 4), (std::vector<uint8_t>(bgra, bgra + 8)));
    EXPECT_EQ(convert<uint8_t>(bgra, fmt::sbgra8, 2, fmt::bridge_srgba, 4), (std::vector<uint8_t>(bgra, bgra + 8)));

    const float singles[3] = { 70000.0f, 65504.0f, 1.0e-5f };
    EXPECT_EQ(
        convert<uint16_t>(singles, fmt::r32f, 3, fmt::r16f, 1), (std::vector<uint16_t> { 0x7C00, 0x7BFF, 0x00A7 }));

    // Widening adds alpha only as the fourth channel; narrowing drops the extra channels.
    const uint8_t rgb[6] = { 10, 20, 30, 40, 50, 60 };
    EXPECT_EQ(convert<uint8_t>(rgb, fmt::rgb8, 2, fmt::rgba8, 4),
        (std::vector<uint8_t> { 10, 20, 30, 255, 40, 50, 60, 255 }));
    EXPECT_EQ(convert<uint8_t>(rgb, fmt::rgb8, 2, fmt::rg8, 2), (std::vector<uint8_t> { 10, 20, 40, 50 }));
    const uint8_t rg[2] = { 7, 9 };
    // The third channel is a colour, so it is filled with 0 and not with the 255 that a missing
    // alpha would get. The bytes 7 and 9 pass unchanged, so no sRGB curve is applied on the way to
    // an sRGB format.
    EXPECT_EQ(convert<uint8_t>(rg, fmt::rg8, 1, fmt::srgb8, 3), (std::vector<uint8_t> { 7, 9, 0 }));
    // Channels are matched by position: a single-channel alpha target takes the first source
    // channel, red, rather than the default alpha.
    EXPECT_EQ(convert<uint8_t>(rg, fmt::rg8, 1, fmt::alpha8, 1), (std::vector<uint8_t> { 7 }));

    // Halves: exact widening of a subnormal, and the half alpha 1.0 when a float source lacks alpha.
    const uint16_t halves[2] = { 0x0001, 0x3C00 };
    EXPECT_EQ(convert<float>(halves, fmt::rg16f, 1, fmt::rg32f, 2), (std::vector<float> { 0x1p-24f, 1.0f }));
    const float red_green[2] = { 0.25f, 2.0f };
    EXPECT_EQ(convert<uint16_t>(red_green, fmt::rg32f, 1, fmt::rgba16f, 4),
        (std::vector<uint16_t> { 0x3400, 0x4000, 0, 0x3C00 }));
}

TEST(gfx_convert, out_of_range_and_nan_become_clamped_bytes)
{
    // Converting a NaN or an out-of-range float straight to an integer is undefined in C++, so
    // clamping has to happen before the cast. NaN must end at 0, both infinities at the ends of
    // the range, and 0.999 x 255 = 254.7 at 254.
    const float singles[6] = { std::nanf(""), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::infinity(), -0.0f, 0.999f, 1.0e30f };
    EXPECT_EQ(convert<uint8_t>(singles, fmt::r32f, 6, fmt::r8, 1), (std::vector<uint8_t> { 0, 0, 255, 0, 254, 255 }));
    const uint16_t halves[4] = { 0x7E00, 0xFC00, 0x7C00, 0x3800 };
    EXPECT_EQ(convert<uint8_t>(halves, fmt::r16f, 4, fmt::r8, 1), (std::vector<uint8_t> { 0, 0, 255, 127 }));
}

TEST(gfx_convert, bytes_survive_a_trip_through_float)
{
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    // Truncation makes this trip delicate: if b / 255 x 255 came out a hair below b, the result
    // would be b - 1. Each of the 256 byte values is tried for that reason.
    const auto floats = convert<float>(bytes.data(), fmt::r8, 256, fmt::r32f, 1);
    EXPECT_EQ(convert<uint8_t>(floats.data(), fmt::r32f, 256, fmt::r8, 1), bytes);
}

TEST(gfx_convert, unaligned_runs_of_several_pixels)
{
    // Offsets of one byte: staging and file data carry no alignment promise.
    std::vector<uint8_t> source(1 + 3 * 2 * sizeof(uint16_t));
    const uint16_t halves[6] = { 0x3C00, 0x3800, 0x0000, 0x4000, 0xBC00, 0x3400 };
    std::memcpy(source.data() + 1, halves, sizeof halves);
    std::vector<uint8_t> destination(1 + 3 * 4 * sizeof(float));
    // Both pointers are one byte past the start of their vectors, so the converter can't load or
    // store its elements through plain uint16_t or float pointers.
    gfx_convert_pixels(source.data() + 1, fmt::rg16f, 3, destination.data() + 1, fmt::rgba32f);
    float out[12];
    // The result is copied into an aligned array first, since reading floats directly from the odd
    // address would be undefined.
    std::memcpy(out, destination.data() + 1, sizeof out);
    const float want[12] = { 1.0f, 0.5f, 0, 1.0f, 0.0f, 2.0f, 0, 1.0f, -1.0f, 0.25f, 0, 1.0f };
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out[i], want[i]) << i;
}

TEST_F(texture_utils_death_test, unsupported_conversions_are_fatal_naming_the_format)
{
    uint8_t pixels[64] = {};
    // The first call has an unsupported source and the second an unsupported target; in both, the
    // message must name the offending format and not its partner.
    EXPECT_DEATH(
        gfx_convert_pixels(pixels, fmt::rgb10a2, 1, pixels + 32, fmt::rgba8), "Unsupported texture format rgb10a2!");
    EXPECT_DEATH(
        gfx_convert_pixels(pixels, fmt::rgba8, 1, pixels + 32, fmt::rgba_bc3), "Unsupported texture format rgba_bc3!");
    // The source is checked first.
    EXPECT_DEATH(
        gfx_convert_pixels(pixels, fmt::depth16, 1, pixels + 32, fmt::r16), "Unsupported texture format depth16!");
}

TEST(gfx_compress, blocks_match_stb_dxt_including_edge_blocks)
{
    struct compress_case {
        const char* name;
        fmt data;
        uint32_t channels;
        fmt target;
        uint32_t width, height;
        uint32_t block_bytes;
    };
    // Sizes that are not multiples of 4 produce partial blocks on the right and bottom edges: 9x5
    // needs 3 x 2 blocks, and 1x1 is a single block with fifteen texels beyond the image.
    const compress_case cases[] = {
        { "rgba 6x6 to bc3", fmt::rgba8, 4, fmt::rgba_bc3, 6, 6, 16 },
        { "srgba 9x5 to bc3", fmt::srgba8, 4, fmt::srgba_bc3, 9, 5, 16 },
        { "rgba 1x1 to bc3", fmt::rgba8, 4, fmt::rgba_bc3, 1, 1, 16 },
        { "rgb 5x3 to bc1", fmt::rgb8, 3, fmt::rgb_bc1, 5, 3, 8 },
        { "srgb 8x8 to bc1", fmt::srgb8, 3, fmt::srgb_bc1, 8, 8, 8 },
        { "rgba 3x7 to bc1", fmt::rgba8, 4, fmt::rgb_bc1, 3, 7, 8 },
        { "rgb 2x2 to bc3", fmt::rgb8, 3, fmt::rgba_bc3, 2, 2, 16 },
        { "r 5x5 to bc4", fmt::r8, 1, fmt::r_bc4, 5, 5, 8 },
        { "rgba 4x4 to bc4", fmt::rgba8, 4, fmt::r_bc4, 4, 4, 8 },
        { "rg 7x9 to bc5", fmt::rg8, 2, fmt::rg_bc5, 7, 9, 16 },
    };
    for (const compress_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = noise_bytes(size_t { c.width } * c.height * c.channels, c.width * 131 + c.height);
        const auto blocks = gfx_compress_blocks(image.data(), c.width, c.height, c.data, c.target);
        ASSERT_NE(blocks, nullptr);
        // Rounds up to whole blocks, so a width of 5 gives (5 + 3) / 4 = 2.
        const uint32_t across = (c.width + 3) / 4;
        const uint32_t down = (c.height + 3) / 4;
        for (uint32_t band = 0; band < down; ++band) {
            for (uint32_t column = 0; column < across; ++column) {
                alignas(4) uint8_t rgba[64];
                // Gathered anew for each block because the reference encoder may overwrite the
                // alpha bytes.
                gather_block(image, c.width, c.height, c.channels, column, band, rgba);
                uint8_t want[16] = {};
                stb_reference_block(want, rgba, c.target);
                // Blocks are stored row by row. In the 9x5 BC3 case, block (1, 1) is number 1 x 3
                // + 1 = 4 and starts at byte 64. Only block_bytes are compared, since an 8-byte
                // format fills half of `want`.
                EXPECT_EQ(std::memcmp(blocks.get() + (band * across + column) * c.block_bytes, want, c.block_bytes), 0)
                    << "block " << column << "," << band;
            }
        }
    }
}

// Alpha is forced opaque before the colour half is encoded, so a block of one colour is encoded as one colour
// however its alpha varies; stb_dxt alone would see sixteen different texels.
TEST(gfx_compress, varying_alpha_does_not_disturb_a_solid_colour)
{
    uint8_t block[64];
    for (int i = 0; i < 16; ++i) {
        block[i * 4] = 133;
        block[i * 4 + 1] = 44;
        block[i * 4 + 2] = 90;
        block[i * 4 + 3] = static_cast<uint8_t>(i * 17);
    }
    for (fmt target : { fmt::rgb_bc1, fmt::rgba_bc3 }) {
        SCOPED_TRACE(gfx_render_surface_format_name(target));
        const auto blocks = gfx_compress_blocks(block, 4, 4, fmt::rgba8, target);
        // A BC3 block holds 8 bytes of alpha before its 8 bytes of colour; a BC1 block is colour
        // alone.
        const uint8_t* colour = blocks.get() + (target == fmt::rgba_bc3 ? 8 : 0);
        uint32_t mask = 0;
        // The colour half is two 16-bit endpoints followed by sixteen 2-bit selectors, so the
        // selectors begin at byte 4. A solid colour must give all texels the selector of texel 0.
        std::memcpy(&mask, colour + 4, 4);
        for (int i = 1; i < 16; ++i)
            EXPECT_EQ((mask >> (2 * i)) & 3, mask & 3) << "texel " << i << " picks another colour";

        // The expected block is built from a separate copy, which leaves the varying alpha in
        // place for the second target.
        alignas(4) uint8_t opaque[64];
        std::memcpy(opaque, block, sizeof block);
        for (int i = 0; i < 16; ++i)
            opaque[i * 4 + 3] = 255;
        uint8_t want[8];
        stb_compress_dxt_block(want, opaque, 0, STB_DXT_HIGHQUAL);
        EXPECT_EQ(std::memcmp(colour, want, 8), 0);
    }
}

// BC2 carries alpha as sixteen 4-bit values ahead of the colour half.
TEST(gfx_compress, bc2_stores_explicit_alpha)
{
    std::vector<uint8_t> block(64);
    for (int i = 0; i < 16; ++i) {
        block[i * 4] = static_cast<uint8_t>(i * 16);
        block[i * 4 + 1] = 30;
        block[i * 4 + 2] = 60;
        block[i * 4 + 3] = static_cast<uint8_t>(i * 17); // exactly the sixteen levels 0..15 times 17
    }
    const auto blocks = gfx_compress_blocks(block.data(), 4, 4, fmt::rgba8, fmt::srgba_bc2);
    for (int i = 0; i < 16; ++i) {
        // Two texels share a byte, the even one in the low four bits. Texel 5 has alpha 85, which
        // is level 5, and sits in the high half of byte 2.
        const int nibble = (blocks[i / 2] >> ((i % 2) * 4)) & 0xF;
        EXPECT_EQ(nibble, i) << i;
    }
    alignas(4) uint8_t rgba[64];
    gather_block(block, 4, 4, 4, 0, 0, rgba);
    uint8_t want[8];
    // The colour half of BC2 is encoded like a BC1 block, so the BC1 reference serves here, with
    // alpha forced to 255 first.
    stb_reference_block(want, rgba, fmt::rgb_bc1);
    EXPECT_EQ(std::memcmp(blocks.get() + 8, want, 8), 0);
}

TEST(gfx_compress, empty_image_gives_no_blocks)
{
    const uint8_t pixel[4] = {};
    // Zero width and height make zero blocks, yet the returned pointer must not be null.
    EXPECT_NE(gfx_compress_blocks(pixel, 0, 0, fmt::rgba8, fmt::rgba_bc3), nullptr);
}

TEST_F(texture_utils_death_test, unsupported_compression_formats_are_fatal)
{
    uint8_t pixels[64] = {};
    // The first two calls fail on the data format and the last two on the target, each with its
    // own message. The cast to void discards the result on purpose.
    EXPECT_DEATH((void)gfx_compress_blocks(pixels, 4, 4, fmt::bgra8, fmt::rgba_bc3), "Unknown render surface format");
    EXPECT_DEATH((void)gfx_compress_blocks(pixels, 4, 4, fmt::rgba32f, fmt::rgba_bc3), "Unknown render surface format");
    EXPECT_DEATH(
        (void)gfx_compress_blocks(pixels, 4, 4, fmt::rgba8, fmt::rgba_comp), "Invalid compressed texture format");
    EXPECT_DEATH(
        (void)gfx_compress_blocks(pixels, 4, 4, fmt::rgba8, fmt::rgb_etc2), "Invalid compressed texture format");
}

TEST(gfx_copy_level, converts_or_copies_exactly_the_level)
{
    const auto table = gfx_format_table();
    const gfx_format_info& r8 = *gfx_find_format_info(table, fmt::r8);
    const gfx_format_info& rgba8 = *gfx_find_format_info(table, fmt::rgba8);
    const gfx_format_info& bc1 = *gfx_find_format_info(table, fmt::rgb_bc1);

    // Different formats: width x height x depth pixels converted.
    const std::vector<uint8_t> gray = { 1, 2, 3, 4, 5, 6, 7, 8 };
    // Eight pixels of four bytes, plus one marker byte that must survive.
    std::vector<uint8_t> converted(8 * 4 + 1, 0xEE);
    gfx_texture_copy_level(gray.data(), r8, converted.data(), rgba8, 2, 2, 2);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ((std::vector<uint8_t>(converted.begin() + i * 4, converted.begin() + i * 4 + 4)),
            (std::vector<uint8_t> { gray[i], 0, 0, 255 }));
    EXPECT_EQ(converted.back(), 0xEE);

    // Same format: whole blocks, partial ones included, times depth; not a byte more.
    struct copy_case {
        const gfx_format_info* info;
        uint32_t width, height, depth;
        size_t want;
    };
    // The sizes follow from whole blocks: bc1 at 5x5 is 2 x 2 blocks of 8 bytes, 32 in all. Depth
    // is not grouped in fours, so 1x1x3 is three separate blocks, 24 bytes.
    const copy_case cases[] = {
        { &rgba8, 3, 2, 1, 24 },
        { &r8, 5, 3, 2, 30 },
        { &bc1, 5, 5, 1, 32 },
        { &bc1, 1, 1, 3, 24 },
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(gfx_render_surface_format_name(c.info->format));
        const auto source = noise_bytes(c.want, 7);
        std::vector<uint8_t> destination(c.want + 4, 0xEE);
        gfx_texture_copy_level(source.data(), *c.info, destination.data(), *c.info, c.width, c.height, c.depth);
        EXPECT_TRUE(std::equal(source.begin(), source.end(), destination.begin()));
        EXPECT_EQ(std::vector<uint8_t>(destination.end() - 4, destination.end()), std::vector<uint8_t>(4, 0xEE));
    }
}

TEST(gfx_copy_level, morton_ordered_blocks_are_reordered)
{
    const gfx_format_info info = morton_format_info();

    // 16 x 8 texels: a grid of 4 x 2 blocks.
    auto source = numbered_blocks(8);
    std::vector<uint8_t> destination(8 * 8, 0xEE);
    gfx_texture_copy_level(source.data(), info, destination.data(), info, 16, 8, 1);
    // In a 4 x 2 grid the source number is made of y bit 0, then x bit 0, then x bit 1. The top
    // row therefore takes source blocks 0, 2, 4, 6 and the bottom row 1, 3, 5, 7.
    EXPECT_EQ(destination[1 * 8], 2) << "block (1, 0)";
    EXPECT_EQ(destination[4 * 8], 1) << "block (0, 1)";
    std::vector<int> used(8, 0);
    for (int block = 0; block < 8; ++block)
        ++used[destination[block * 8]];
    EXPECT_EQ(used, std::vector<int>(8, 1)) << "every source block lands exactly once";

    // Square grids interleave every bit: y in the even positions, x in the odd ones.
    source = numbered_blocks(64);
    // Refilled so that nothing from the first copy can pass for a result; 0xEE is 238, which is no
    // valid number among 64 blocks.
    destination.assign(64 * 8, 0xEE);
    gfx_texture_copy_level(source.data(), info, destination.data(), info, 32, 32, 1);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(destination[(y * 8 + x) * 8], full_interleave(x, y)) << x << "," << y;
}

TEST(gfx_copy_level, morton_levels_of_any_size_stay_inside_the_source)
{
    const gfx_format_info info = morton_format_info();
    struct level_case {
        uint32_t width, height;
        uint32_t blocks; // ceil(width / 4) x ceil(height / 4)
    };
    // The sizes include levels smaller than one block, one-block-wide strips, and grids of 3 x 3
    // and 5 x 2. In a 3 x 3 grid, plain interleaving puts block (2, 2) at 12, past the nine source
    // blocks, so an unchecked index would read outside.
    const level_case cases[] = { { 2, 2, 1 }, { 1, 1, 1 }, { 8, 2, 2 }, { 4, 32, 8 }, { 12, 12, 9 }, { 20, 8, 10 } };
    for (const level_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // Exactly sized heap buffers: a read past the level's end is an AddressSanitizer report.
        const auto source = numbered_blocks(c.blocks);
        std::vector<uint8_t> destination(c.blocks * 8, 0xEE);
        gfx_texture_copy_level(source.data(), info, destination.data(), info, c.width, c.height, 1);
        std::vector<int> used(c.blocks, 0);
        for (uint32_t block = 0; block < c.blocks; ++block) {
            const uint8_t* at = destination.data() + block * 8;
            // All eight bytes must agree, which rules out a block stitched together from two
            // sources. An untouched block would show 238 and fail the next check, while a cleared
            // one reads as 0 and counts as source block 0.
            EXPECT_TRUE(std::all_of(at, at + 8, [&](uint8_t b) { return b == at[0]; })) << "block " << block;
            EXPECT_LT(at[0], c.blocks) << "block " << block << " neither copied nor cleared";
            ++used[at[0]];
        }
        // Grids of powers of two are a permutation; the others lose nothing but what has no Morton source.
        if (std::has_single_bit((c.width + 3) / 4) && std::has_single_bit((c.height + 3) / 4)) {
            // A block cleared for want of a source would raise the count of block 0, so exact
            // counts are asked only of power-of-two grids. Here 12x12 and 20x8 are left out, being
            // 3 and 5 blocks wide.
            EXPECT_EQ(used, std::vector<int>(c.blocks, 1));
        }
    }
}

TEST(gfx_morton, index_of_rectangular_grids)
{
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            EXPECT_EQ(gfx_morton_block_index(x, y, 16, 16), full_interleave(x, y));
    // A wide grid interleaves the shared bits and stacks the rest of x above them.
    EXPECT_EQ(gfx_morton_block_index(3, 1, 4, 2), 7u);
    // A 4 x 2 grid shares one bit between x and y, and x bit 1 is stacked above at position 2: x =
    // 2 gives 4, and (3, 1) gives 1 + 2 + 4 = 7.
    EXPECT_EQ(gfx_morton_block_index(2, 0, 4, 2), 4u);
    // A grid one block wide has no shared bits, so the index is simply y.
    EXPECT_EQ(gfx_morton_block_index(0, 3, 1, 4), 3u);
    // Sixteen bits from each coordinate fill all 32 bits, the largest index of a 65536 x 65536
    // grid.
    EXPECT_EQ(gfx_morton_block_index(0xFFFF, 0xFFFF, 65536, 65536), 0xFFFFFFFFull);
}
