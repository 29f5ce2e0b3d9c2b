/*
 * Turns texture data in memory into the form an upload needs. gfx_texture_copy_level takes one
 * path per call: gfx_convert_pixels when the formats differ, a block-by-block reorder for
 * Morton-ordered formats, or a single memcpy. Conversion picks a template instance from the two
 * storage types once, before the loop, so the per-pixel work has no format switch. Compression
 * stands apart from that path: it gathers 4x4 texels into a small RGBA array and passes it to
 * encode_block, where stb_dxt encodes everything but BC2's alpha.
 */
#include "core/gfx/gfx_texture_utils.h"

#include "core/gfx/gfx_fatal.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

// stb_dxt's encoder is compiled here, once for the program.
#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>
#undef STB_DXT_IMPLEMENTATION

namespace {

using surface_format = gfx_render_surface_format;

enum class channel_storage { byte, half, single };

struct pixel_layout {
    channel_storage storage = channel_storage::byte;
    uint32_t channels = 0; // 0: the format takes no part in conversion
};

// Formats with equal storage and channel count share a layout, which is why channel order and sRGB
// encoding play no part in conversion. Anything not listed gets zero channels, and
// gfx_convert_pixels must test for that before it builds a run.
pixel_layout pixel_layout_of(surface_format format)
{
    switch (format) {
    case surface_format::r8:
    case surface_format::alpha8:
        return { channel_storage::byte, 1 };
    case surface_format::rg8:
        return { channel_storage::byte, 2 };
    case surface_format::rgb8:
    case surface_format::srgb8:
    case surface_format::bgr8:
    case surface_format::sbgr8:
        return { channel_storage::byte, 3 };
    case surface_format::rgba8:
    case surface_format::srgba8:
    case surface_format::bridge_rgba:
    case surface_format::bridge_srgba:
    case surface_format::bgra8:
    case surface_format::sbgra8:
        return { channel_storage::byte, 4 };
    case surface_format::r16f:
        return { channel_storage::half, 1 };
    case surface_format::rg16f:
        return { channel_storage::half, 2 };
    case surface_format::rgba16f:
        return { channel_storage::half, 4 };
    case surface_format::r32f:
        return { channel_storage::single, 1 };
    case surface_format::rg32f:
        return { channel_storage::single, 2 };
    case surface_format::rgba32f:
        return { channel_storage::single, 4 };
    default:
        return {};
    }
}

// Channel values travel as their storage type; halves as their bit pattern.
struct half_bits {
    // The wrapper gives halves a type of their own: it selects the right convert_channel overload,
    // and it lets the final else branches below mean half.
    uint16_t bits;
};

// Copies through memcpy because a channel may sit at any address, for example a float at an odd
// offset, where reading through a cast pointer would be undefined.
template <typename T> T load_channel(const uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T> void store_channel(uint8_t* at, T value) { std::memcpy(at, &value, sizeof value); }

uint8_t unit_float_to_byte(float value)
{
    // Written so that NaN lands on 0: no comparison with NaN is true.
    if (!(value > 0.0f))
        return 0;
    // Must come before the cast: converting a float beyond the range of uint8_t is undefined, and
    // infinity ends here too.
    if (value >= 1.0f)
        return 255;
    // The cast drops the fraction: 0.5 gives 127.5 and is stored as 127.
    return static_cast<uint8_t>(value * 255.0f);
}

// The argument type selects the overload for the source storage, and Dst is named explicitly by
// convert_run. Equal storage on both sides returns the value untouched, so no precision is lost by
// passing through float.
template <typename Dst> Dst convert_channel(uint8_t value)
{
    if constexpr (std::is_same_v<Dst, uint8_t>)
        return value;
    else if constexpr (std::is_same_v<Dst, float>)
        return value / 255.0f;
    else
        return half_bits { gfx_float_to_half(value / 255.0f) };
}

template <typename Dst> Dst convert_channel(half_bits value)
{
    if constexpr (std::is_same_v<Dst, uint8_t>)
        return unit_float_to_byte(gfx_half_to_float(value.bits));
    else if constexpr (std::is_same_v<Dst, float>)
        return gfx_half_to_float(value.bits);
    else
        return value;
}

template <typename Dst> Dst convert_channel(float value)
{
    if constexpr (std::is_same_v<Dst, uint8_t>)
        return unit_float_to_byte(value);
    else if constexpr (std::is_same_v<Dst, float>)
        return value;
    else
        return half_bits { gfx_float_to_half(value) };
}

// Full opacity in each storage type. The half 0x3C00 has exponent field 15, which equals the bias,
// and a zero mantissa, hence 1.0.
template <typename Dst> constexpr Dst missing_alpha()
{
    if constexpr (std::is_same_v<Dst, uint8_t>)
        return 255;
    else if constexpr (std::is_same_v<Dst, float>)
        return 1.0f;
    else
        return half_bits { 0x3C00 };
}

// One run of pixels: the read pointer advances by one source pixel per pixel converted.
struct gfx_pixel_run {
    size_t pixel_count = 0;
    const uint8_t* source = nullptr;
    uint32_t source_channels = 0;
    uint8_t* destination = nullptr;
    uint32_t destination_channels = 0;
};

// Converts the shared channels first, then fills what the source lacks. For rgb8 to rgba16f the
// strides are 3 and 8 bytes and shared is 3, so k = 0..2 are converted and k = 3 gets 0x3C00.
// Going from four channels to two, the second loop does nothing and the last two source channels
// are skipped by the stride.
template <typename Src, typename Dst> void convert_run(gfx_pixel_run run)
{
    const size_t source_stride = sizeof(Src) * run.source_channels;
    const size_t destination_stride = sizeof(Dst) * run.destination_channels;
    const uint32_t shared = std::min(run.source_channels, run.destination_channels);
    for (size_t i = 0; i < run.pixel_count; ++i) {
        uint32_t k = 0;
        for (; k < shared; ++k)
            store_channel(run.destination + k * sizeof(Dst),
                convert_channel<Dst>(load_channel<Src>(run.source + k * sizeof(Src))));
        for (; k < run.destination_channels; ++k)
            store_channel(run.destination + k * sizeof(Dst), k == 3 ? missing_alpha<Dst>() : Dst {});
        // The run was passed by value, so moving its pointers leaves the caller's copy alone.
        run.source += source_stride;
        run.destination += destination_stride;
    }
}

// Second half of the dispatch: Src is already fixed by gfx_convert_pixels, and the run-time
// destination storage becomes Dst here.
template <typename Src> void convert_run_from(gfx_pixel_run run, channel_storage destination_storage)
{
    switch (destination_storage) {
    case channel_storage::byte:
        convert_run<Src, uint8_t>(run);
        break;
    case channel_storage::half:
        convert_run<Src, half_bits>(run);
        break;
    case channel_storage::single:
        convert_run<Src, float>(run);
        break;
    }
}

bool is_block_target(surface_format format)
{
    // A range test on the enum's numeric values: it relies on the block formats being declared
    // contiguously from rgb_bc1 to rg_bc5, so a format inserted between them would be accepted as
    // a target.
    const auto code = static_cast<uint8_t>(format);
    return code >= static_cast<uint8_t>(surface_format::rgb_bc1)
        && code <= static_cast<uint8_t>(surface_format::rg_bc5);
}

// True for BC3 as well as BC2, since both place an 8-byte alpha half before the colour half.
// encode_block tests for BC3 first, so its use of this function there is left with BC2 alone.
bool has_explicit_alpha_block(surface_format format)
{
    return format == surface_format::rgba_bc2 || format == surface_format::srgba_bc2
        || format == surface_format::rgba_bc3 || format == surface_format::srgba_bc3;
}

// BC2's alpha half: sixteen 4-bit alphas, texel 0 in the low nibble of the first byte.
void encode_explicit_alpha(uint8_t* out, const uint8_t* rgba_texels)
{
    for (int pair = 0; pair < 8; ++pair) {
        // Adding 127 before the division rounds to the nearest of 16 levels: 8 gives 247 / 255 =
        // 0, 9 gives 262 / 255 = 1, and 255 gives 3952 / 255 = 15, so the result always fits a
        // nibble.
        const auto quantise = [](uint8_t alpha) { return static_cast<uint8_t>((alpha * 15 + 127) / 255); };
        // Alphas 255 and 0 for the two texels of a pair make the byte 0x0F.
        out[pair] = static_cast<uint8_t>(
            quantise(rgba_texels[(pair * 2) * 4 + 3]) | (quantise(rgba_texels[(pair * 2 + 1) * 4 + 3]) << 4));
    }
}

// Encodes one block of 16 texels, gathered as RGBA bytes (or, for the BC4 and BC5 targets, whatever channels
// the data has at the same positions).
void encode_block(uint8_t* out, uint8_t (&rgba)[64], surface_format block_format)
{
    if (block_format == surface_format::r_bc4) {
        uint8_t red[16];
        for (int i = 0; i < 16; ++i)
            red[i] = rgba[i * 4];
        stb_compress_bc4_block(out, red);
        return;
    }
    // BC5 takes its two channels interleaved, red then green for each texel, and fills all 16
    // bytes of the block.
    if (block_format == surface_format::rg_bc5) {
        uint8_t red_green[32];
        for (int i = 0; i < 16; ++i) {
            red_green[i * 2] = rgba[i * 4];
            red_green[i * 2 + 1] = rgba[i * 4 + 1];
        }
        stb_compress_bc5_block(out, red_green);
        return;
    }
    // BC3's alpha half has the same encoding as a BC4 block, so the BC4 encoder is reused on the
    // alpha channel, and the colour half follows 8 bytes later.
    if (block_format == surface_format::rgba_bc3 || block_format == surface_format::srgba_bc3) {
        uint8_t alpha[16];
        for (int i = 0; i < 16; ++i)
            alpha[i] = rgba[i * 4 + 3];
        stb_compress_bc4_block(out, alpha);
        out += 8;
    } else if (has_explicit_alpha_block(block_format)) {
        encode_explicit_alpha(out, rgba);
        out += 8;
    }
    // Alpha lives in its own half (or nowhere, for BC1): the colour endpoints must not be chosen around it.
    for (int i = 0; i < 16; ++i)
        rgba[i * 4 + 3] = 255;
    // The 0 asks stb_dxt for the 8-byte colour block only; a nonzero value would make it write an
    // alpha block of its own in front. The caller's texel array has lost its alpha by now, so it
    // must be refilled before the next block.
    stb_compress_dxt_block(out, rgba, 0, STB_DXT_HIGHQUAL);
}

// Bits needed for the indices 0..count - 1: a count of 4 needs 2 and 5 needs 3. Counts of 0 and 1
// are answered separately, since 0 - 1 would wrap to 32 bits.
constexpr uint32_t bits_to_hold(uint32_t count) { return count <= 1 ? 0 : std::bit_width(count - 1); }

}

uint16_t gfx_float_to_half(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude_bits = bits & 0x7FFFFFFFu;
    const float magnitude = std::bit_cast<float>(magnitude_bits);

    // NaN has to be caught first, on the bits: it fails both float comparisons below and would
    // otherwise be packed as if it were a normal number. Infinity is exactly 0x7F800000 and passes
    // on to the next test.
    if (magnitude_bits > 0x7F800000u) {
        // NaN: keep the top of the payload, and keep it a NaN when those bits are all zero.
        auto payload = static_cast<uint16_t>((magnitude_bits >> 13) & 0x3FFu);
        if (payload == 0)
            payload = 1;
        return static_cast<uint16_t>(sign | 0x7C00u | payload);
    }
    if (magnitude > 65504.0f) // infinity included
        return static_cast<uint16_t>(sign | 0x7C00u);
    // Below 2^-14 a half has no implicit leading bit and counts in steps of 2^-24. For 2^-15 the
    // scaled value is 2^22, and the shift by 13 leaves 0x200, which is 512 steps.
    if (magnitude < 0x1p-14f) {
        // floor(m * 2^24) without rounding: scaling by 2^37 is exact, and m * 2^37 stays below 2^23.
        const auto scaled = static_cast<uint32_t>(magnitude * 0x1p37f);
        return static_cast<uint16_t>(sign | (scaled >> 13));
    }
    // Moves the exponent from bias 127 to bias 15. The range tests above leave fields 113 to 142
    // here, which become 1 to 30, so the result can neither underflow nor reach the infinity
    // pattern.
    const uint32_t exponent = ((magnitude_bits >> 23) - 127 + 15) << 10;
    const uint32_t mantissa = (magnitude_bits >> 13) & 0x3FFu;
    return static_cast<uint16_t>(sign | exponent | mantissa);
}

float gfx_half_to_float(uint16_t half)
{
    const uint32_t sign = (half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    const uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^-24, exact in single precision.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        // The sign is put back as a bit, so 0x8000 comes out as negative zero.
        return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
    }
    // A zero mantissa makes this infinity and any other a NaN; the shift puts the payload where
    // gfx_float_to_half reads it back.
    if (exponent == 0x1F)
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    // Exponents below 15 wrap in the unsigned subtraction, and adding 127 brings them back: 1
    // becomes 113. For 0x3C00 the field is 127, giving 0x3F800000, or 1.0.
    return std::bit_cast<float>(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
}

void gfx_convert_pixels(const void* source, gfx_render_surface_format source_format, size_t pixel_count,
    void* destination, gfx_render_surface_format destination_format)
{
    const pixel_layout from = pixel_layout_of(source_format);
    if (from.channels == 0)
        GFX_ABORT("Unsupported texture format %s!", gfx_render_surface_format_name(source_format));
    const pixel_layout to = pixel_layout_of(destination_format);
    if (to.channels == 0)
        GFX_ABORT("Unsupported texture format %s!", gfx_render_surface_format_name(destination_format));

    const gfx_pixel_run run { pixel_count, static_cast<const uint8_t*>(source), from.channels,
        static_cast<uint8_t*>(destination), to.channels };
    // First half of the dispatch, fixing Src from the source storage.
    switch (from.storage) {
    case channel_storage::byte:
        convert_run_from<uint8_t>(run, to.storage);
        break;
    case channel_storage::half:
        convert_run_from<half_bits>(run, to.storage);
        break;
    case channel_storage::single:
        convert_run_from<float>(run, to.storage);
        break;
    }
}

std::unique_ptr<uint8_t[]> gfx_compress_blocks(const void* data, uint32_t width, uint32_t height,
    gfx_render_surface_format data_format, gfx_render_surface_format block_format)
{
    // Also the texel size in bytes, because only 8-bit formats are accepted. The list is narrower
    // than the one for conversion: alpha8 and the BGR orders are fatal here.
    uint32_t channels = 0;
    switch (data_format) {
    case surface_format::r8:
        channels = 1;
        break;
    case surface_format::rg8:
        channels = 2;
        break;
    case surface_format::rgb8:
    case surface_format::srgb8:
        channels = 3;
        break;
    case surface_format::rgba8:
    case surface_format::srgba8:
        channels = 4;
        break;
    default:
        GFX_ABORT("Unknown render surface format");
    }
    if (!is_block_target(block_format))
        GFX_ABORT("Invalid compressed texture format");

    const uint32_t block_bytes
        = has_explicit_alpha_block(block_format) || block_format == surface_format::rg_bc5 ? 16 : 8;
    // Rounds up in 64 bits, so a width near the 32-bit limit cannot wrap. A 5x3 image gives 2x1
    // blocks; a zero width or height gives no blocks and the loops do not run.
    const uint64_t blocks_wide = (uint64_t { width } + 3) / 4;
    const uint64_t blocks_high = (uint64_t { height } + 3) / 4;
    auto blocks = std::make_unique<uint8_t[]>(blocks_wide * blocks_high * block_bytes);

    // Each block's texels are gathered as RGBA, widening narrower data on the way (missing colour 0, missing
    // alpha 255, the texels beyond the image all zero), so no widened copy of the whole image is needed.
    const auto* pixels = static_cast<const uint8_t*>(data);
    const size_t row_bytes = size_t { width } * channels;
    uint8_t* out = blocks.get();
    for (uint64_t band = 0; band < blocks_high; ++band) {
        for (uint64_t column = 0; column < blocks_wide; ++column) {
            // Cleared anew for each block: edge texels that are skipped below must read as zero,
            // and encode_block overwrites the alpha of the block before.
            alignas(4) uint8_t rgba[64] = {};
            for (uint32_t ty = 0; ty < 4; ++ty) {
                const uint64_t y = band * 4 + ty;
                if (y >= height)
                    break;
                for (uint32_t tx = 0; tx < 4; ++tx) {
                    const uint64_t x = column * 4 + tx;
                    if (x >= width)
                        break;
                    const uint8_t* texel = pixels + y * row_bytes + x * channels;
                    uint8_t* to = rgba + (ty * 4 + tx) * 4;
                    // Set before the copy, so four-channel data replaces it with its own alpha and
                    // narrower data keeps 255.
                    to[3] = 255;
                    std::memcpy(to, texel, channels);
                }
            }
            encode_block(out, rgba, block_format);
            out += block_bytes;
        }
    }
    return blocks;
}

uint64_t gfx_morton_block_index(uint32_t x, uint32_t y, uint32_t grid_width, uint32_t grid_height)
{
    // For an 8x2 grid this is min(3, 1) = 1. Block (5, 1) then interleaves to 3, and the remaining
    // x bits, 5 >> 1 = 2, are added above as 2 << 2, giving index 11 of 16.
    const uint32_t shared_bits = std::min(bits_to_hold(grid_width), bits_to_hold(grid_height));
    uint64_t index = 0;
    for (uint32_t bit = 0; bit < shared_bits; ++bit) {
        index |= uint64_t { (y >> bit) & 1u } << (2 * bit);
        index |= uint64_t { (x >> bit) & 1u } << (2 * bit + 1);
    }
    // Within the grid only the longer side has bits left over.
    if (shared_bits >= 32)
        return index;
    // The two remainders can share one OR because, for x and y inside the grid, the shorter side
    // has none left.
    return index | uint64_t { (x >> shared_bits) | (y >> shared_bits) } << (2 * shared_bits);
}

void gfx_texture_copy_level(const void* source, const gfx_format_info& source_info, void* destination,
    const gfx_format_info& destination_info, uint32_t width, uint32_t height, uint32_t depth)
{
    // Conversion works on single pixels, so a differing pair that includes a block format ends in
    // gfx_convert_pixels's fatal error. The size_t operand comes first to keep the pixel count
    // from being multiplied in 32 bits.
    if (source_info.format != destination_info.format) {
        gfx_convert_pixels(
            source, source_info.format, size_t { width } * height * depth, destination, destination_info.format);
        return;
    }
    if (gfx_format_is_morton_ordered(source_info.format) && source_info.bytes_per_block != 0) {
        // Partial blocks at the right and bottom edges belong to the grid too: small mip levels (2x2, 1x1) are
        // nothing but a partial block. Blocks whose Morton index lies outside the level (grids that are not
        // powers of two) have no source and stay zero rather than being read from past the level's end.
        const uint32_t bytes = source_info.bytes_per_block;
        // A level 2 texels wide with 4-texel blocks gives (2 + 3) / 4 = 1 block. The block
        // dimensions must not be zero.
        const auto grid_width
            = static_cast<uint32_t>((uint64_t { width } + source_info.block_width - 1) / source_info.block_width);
        const auto grid_height
            = static_cast<uint32_t>((uint64_t { height } + source_info.block_height - 1) / source_info.block_height);
        const uint64_t block_count = uint64_t { grid_width } * grid_height;
        const auto* from = static_cast<const uint8_t*>(source);
        auto* to = static_cast<uint8_t*>(destination);
        for (uint32_t y = 0; y < grid_height; ++y) {
            for (uint32_t x = 0; x < grid_width; ++x) {
                // The source is read at the Morton index and the destination written row by row.
                // In a 3x3 grid block (2, 0) has index 8 and is copied, while (2, 1) has index 9,
                // past the nine blocks, and is zeroed.
                const uint64_t m = gfx_morton_block_index(x, y, grid_width, grid_height);
                uint8_t* block = to + (uint64_t { y } * grid_width + x) * bytes;
                if (m < block_count)
                    std::memcpy(block, from + m * bytes, bytes);
                else
                    std::memset(block, 0, bytes);
            }
        }
        return;
    }
    const uint64_t size = source_info.region_size(width, height) * depth;
    // An empty level skips the call, as memcpy requires valid pointers even for zero bytes.
    if (size != 0)
        std::memcpy(destination, source, size);
}
