/*
 * Computes how many bytes an image takes in a given pixel format and edits raw pixel buffers:
 * copying rectangles, shrinking, flipping, and converting channels. Formats are first mapped to
 * bytes per pixel or to a block shape, level sizes follow from that, and the functions that handle
 * mips step through the buffer by those sizes. They share one layout: levels lie back to back from
 * largest to smallest, each side halves down to 1, and only the first level may have row padding.
 * Nothing is kept between calls; functions that change size or format update the caller's
 * TEX_image_info, which must be used from then on. The image edits check their arguments before
 * the first write, so a refused call leaves the pixels as they were.
 */
#include "core/TEX/TEX_image.h"

#include "core/debug/debug_log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// [SECTION] Sizes
// [SECTION] Rectangle copy and downsampling
// [SECTION] Vertical flips
// [SECTION] Alpha bleeding and normal-map conversions
// [SECTION] Copy out of a mapped file

namespace {

using img_fmt = gfx_render_surface_format;

// Sizes leave this code as int32_t, so anything larger is refused instead of being cut off.
constexpr int64_t img_max_bytes = std::numeric_limits<int32_t>::max();

// [SECTION] Sizes

// Bytes per pixel of the depth formats: they have a CPU size for the texture code but no row padding.
int32_t img_depth_bytes_per_pixel(img_fmt format)
{
    // These are kept out of TEX_bytes_per_pixel, so functions that test it for a positive value,
    // such as TEX_can_flip, turn depth formats down.
    switch (format) {
    case img_fmt::depth16:
        return 2;
    case img_fmt::depth24:
        return 3;
    case img_fmt::depth32f:
        return 4;
    default:
        return 0;
    }
}

// Rounds up, since a partly covered block is still stored whole: 5 texels in blocks of 4 give (5 +
// 3) / 4 = 2.
int64_t img_blocks_across(int64_t extent, int64_t block) { return (extent + block - 1) / block; }

// Tries plain pixels, then depth, then blocks, and returns 0 for a bad size or an unknown format.
// The products are formed in 64 bits so that callers can see a result beyond img_max_bytes. A 5x5
// BC1 level takes 2 * 2 blocks of 8 bytes, or 32 bytes.
int64_t img_level_size_64(img_fmt format, int32_t width, int32_t height, int32_t row_padding)
{
    if (width < 1 || height < 1 || row_padding < 0)
        return 0;
    // Padding is counted once per row, the last one included: rgb8 at 3x2 with 3 bytes of padding
    // takes 2 * (9 + 3) = 24 bytes.
    if (const int32_t bytes = TEX_bytes_per_pixel(format); bytes > 0)
        return int64_t { height } * (int64_t { bytes } * width + row_padding);
    if (const int32_t bytes = img_depth_bytes_per_pixel(format); bytes > 0)
        return int64_t { bytes } * width * height;
    int32_t block_width = 0;
    int32_t block_height = 0;
    int32_t block_bytes = 0;
    if (TEX_block_geometry(format, block_width, block_height, block_bytes))
        return img_blocks_across(width, block_width) * img_blocks_across(height, block_height) * block_bytes;
    return 0;
}

// Each side stops at 1 by itself, so a 5x1 level is followed by 2x1 and then 1x1.
int32_t img_half_extent(int32_t extent) { return extent > 1 ? extent / 2 : 1; }

// [SECTION] Vertical flips

bool img_is_bc1(img_fmt format)
{
    return format == img_fmt::rgb_bc1 || format == img_fmt::rgba_bc1 || format == img_fmt::srgb_bc1
        || format == img_fmt::srgba_bc1;
}

bool img_is_bc2(img_fmt format) { return format == img_fmt::rgba_bc2 || format == img_fmt::srgba_bc2; }

bool img_is_bc3(img_fmt format) { return format == img_fmt::rgba_bc3 || format == img_fmt::srgba_bc3; }

// ASTC is missing because the flip works by moving index bits inside a block, which img_flip_block
// knows how to do only for these layouts.
bool img_is_flippable_block_format(img_fmt format)
{
    return img_is_bc1(format) || img_is_bc2(format) || img_is_bc3(format) || format == img_fmt::r_bc4
        || format == img_fmt::rg_bc5;
}

// The first `rows` of the four 8-bit index rows of a BC1 colour block (bytes 4 … 7) are reversed.
void img_flip_colour_indices(uint8_t* block, int32_t rows) { std::reverse(block + 4, block + 4 + rows); }

// A BC3 alpha or BC4 channel block: two endpoints, then 48 bits of 3-bit indices, four rows of 12 bits, the first
// row in the lowest bits.
void img_flip_channel_block(uint8_t* block, int32_t rows)
{
    // Bytes 2 to 7 are gathered with the lowest byte first, so that texel row r sits in bits 12 *
    // r to 12 * r + 11. The two endpoint bytes stay as they are.
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i)
        bits |= uint64_t { block[2 + i] } << (8 * i);
    // Starting from a copy keeps the rows beyond `rows` in place, and reading from bits while
    // writing to flipped means no row is lost before it is read. With 4 rows, row 0 moves from
    // bits 0-11 to bits 36-47; with 2, only rows 0 and 1 trade places.
    uint64_t flipped = bits;
    for (int32_t row = 0; row < rows; ++row) {
        const uint64_t value = (bits >> (12 * row)) & 0xfff;
        const int32_t target = rows - 1 - row;
        flipped &= ~(uint64_t { 0xfff } << (12 * target));
        flipped |= value << (12 * target);
    }
    for (int i = 0; i < 6; ++i)
        block[2 + i] = static_cast<uint8_t>(flipped >> (8 * i));
}

// BC1 blocks whose first colour is not above the second are in the three-colour mode, where index 3 is
// transparent black.
bool img_bc1_block_uses_transparency(const uint8_t* block)
{
    // The endpoints are little-endian 16-bit colours and are compared as whole numbers, because
    // their order is what selects the block's mode.
    const uint32_t colour0 = block[0] | (uint32_t { block[1] } << 8);
    const uint32_t colour1 = block[2] | (uint32_t { block[3] } << 8);
    if (colour0 > colour1)
        return false;
    // All 16 indices are scanned, including those in rows below the edge of a level shorter than
    // 4. An index byte of 0xC0 has the value 3 in its top pair and is enough to return true.
    for (int i = 4; i < 8; ++i) {
        const uint8_t indices = block[i];
        for (int shift = 0; shift < 8; shift += 2) {
            if (((indices >> shift) & 3) == 3)
                return true;
        }
    }
    return false;
}

// Flips one block internally: the first `rows` texel rows (4, or the level's height when it is shorter than a
// block) are reversed.
void img_flip_block(img_fmt format, uint8_t* block, int32_t rows, bool& transparency_seen)
{
    if (img_is_bc1(format)) {
        // One hit settles the answer for the whole level, so later blocks skip the scan. Reversing
        // the rows does not change which indices occur, so the test could run before or after the
        // flip.
        if (!transparency_seen && img_bc1_block_uses_transparency(block))
            transparency_seen = true;
        img_flip_colour_indices(block, rows);
    } else if (img_is_bc2(format)) {
        // Explicit alpha: four 16-bit rows.
        for (int32_t row = 0; row < rows / 2; ++row) {
            // Rows trade places in pairs from the outside in: with 4 rows, 0 with 3 and 1 with 2.
            // A single row needs no swap.
            uint8_t* a = block + 2 * row;
            uint8_t* b = block + 2 * (rows - 1 - row);
            std::swap(a[0], b[0]);
            std::swap(a[1], b[1]);
        }
        // In the 16-byte BC2 and BC3 blocks the alpha half comes first and the colour half starts
        // at byte 8.
        img_flip_colour_indices(block + 8, rows);
    } else if (img_is_bc3(format)) {
        img_flip_channel_block(block, rows);
        img_flip_colour_indices(block + 8, rows);
    } else if (format == img_fmt::r_bc4) {
        img_flip_channel_block(block, rows);
    } else if (format == img_fmt::rg_bc5) {
        img_flip_channel_block(block, rows);
        img_flip_channel_block(block + 8, rows);
    }
}

// Whether a level of this size can be flipped, without touching it.
bool img_flip_fits(img_fmt format, int32_t width, int32_t height, int64_t level_size)
{
    if (width < 1 || height < 1 || level_size < 1)
        return false;
    // The stride is not passed in but derived as level_size / height, so the size must divide
    // evenly. An rgb8 level 5 pixels wide with 2 rows in 32 bytes has a stride of 16, enough for
    // its 15 bytes of pixels.
    if (const int32_t bytes = TEX_bytes_per_pixel(format); bytes > 0)
        return level_size % height == 0 && level_size / height >= int64_t { bytes } * width;
    if (!img_is_flippable_block_format(format))
        return false;
    // Rows of a block belong to one block row; a height above one block that is not whole blocks would need
    // texels moved between blocks, which cannot be done without decoding them.
    if (height > 4 && height % 4 != 0)
        return false;
    int32_t block_width = 0;
    int32_t block_height = 0;
    int32_t block_bytes = 0;
    if (!TEX_block_geometry(format, block_width, block_height, block_bytes))
        return false;
    // The fixed 4 is right because each format that gets this far has 4x4 blocks. A larger
    // level_size is accepted, and the bytes after the last block are left alone.
    return level_size >= img_blocks_across(width, 4) * img_blocks_across(height, 4) * block_bytes;
}

// Expects a level that img_flip_fits has accepted; it checks nothing itself and would divide by
// zero for a height of 0. Returns true only if a BC1 block uses its transparent index.
bool img_flip_level(img_fmt format, uint8_t* pixels, int32_t width, int32_t height, int64_t level_size)
{
    if (const int32_t bytes = TEX_bytes_per_pixel(format); bytes > 0) {
        const size_t stride = static_cast<size_t>(level_size / height);
        // Whole strides are swapped, padding included. With an odd height the middle row stays
        // where it is.
        for (int32_t row = 0; row < height / 2; ++row) {
            uint8_t* a = pixels + stride * static_cast<size_t>(row);
            uint8_t* b = pixels + stride * static_cast<size_t>(height - 1 - row);
            std::swap_ranges(a, a + stride, b);
        }
        return false;
    }
    int32_t block_width = 0;
    int32_t block_height = 0;
    int32_t block_bytes = 0;
    (void)TEX_block_geometry(format, block_width, block_height, block_bytes);
    const size_t row_bytes = static_cast<size_t>(img_blocks_across(width, 4) * block_bytes);
    const int32_t block_rows = static_cast<int32_t>(img_blocks_across(height, 4));
    // A level shorter than one block uses only its top rows, so just those are reversed: at height
    // 2, rows 0 and 1 swap and the unused rows stay below them.
    const int32_t texel_rows = std::min(height, 4);
    // Block rows are swapped first and texel rows inside each block afterwards; both steps are
    // needed. At height 8, texel row 0 moves with its block to row 4 and then to row 7.
    for (int32_t row = 0; row < block_rows / 2; ++row) {
        uint8_t* a = pixels + row_bytes * static_cast<size_t>(row);
        uint8_t* b = pixels + row_bytes * static_cast<size_t>(block_rows - 1 - row);
        std::swap_ranges(a, a + row_bytes, b);
    }
    bool transparency_seen = false;
    const size_t total = row_bytes * static_cast<size_t>(block_rows);
    for (size_t offset = 0; offset < total; offset += static_cast<size_t>(block_bytes))
        img_flip_block(format, pixels + offset, texel_rows, transparency_seen);
    return transparency_seen;
}

// Bytes per pixel of the two-channel conversions' input, 0 for formats they do not take.
int32_t img_conversion_input_bytes(img_fmt format)
{
    // The channel conversions address bytes by position, so only the red-first layouts are
    // accepted and bgr8 or bgra8 gives 0.
    if (format == img_fmt::rgb8)
        return 3;
    if (format == img_fmt::rgba8)
        return 4;
    return 0;
}

// Keeps `keep` bytes starting at byte `first` of every pixel of every level, packing the output rows. The output
// never runs ahead of the input, so the work is done in place.
void img_keep_channels(uint8_t* pixels, const TEX_image_info& info, int32_t in_bytes, int32_t first, int32_t keep)
{
    int32_t width = info.width;
    int32_t height = info.height;
    int32_t padding = info.row_padding;
    const uint8_t* in = pixels;
    uint8_t* out = pixels;
    for (;;) {
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                for (int32_t c = 0; c < keep; ++c)
                    out[c] = in[first + c];
                in += in_bytes;
                out += keep;
            }
            in += padding;
        }
        // The end test comes after the level is done, so the 1x1 level is converted too.
        if (info.has_mips == 0 || (width == 1 && height == 1))
            break;
        width = img_half_extent(width);
        height = img_half_extent(height);
        // Input rows are packed from the second level on, so only the first level has padding to
        // skip.
        padding = 0;
    }
}

} // namespace

// Follows the longer side, as the shorter one waits at 1: 256x64 has 9 levels and 5x3 has 3, with
// the longer side going 5, 2, 1.
int32_t TEX_mip_level_count(int32_t width, int32_t height)
{
    if (width < 1 || height < 1)
        return 0;
    int32_t levels = 1;
    for (int32_t extent = std::max(width, height); extent > 1; extent /= 2)
        ++levels;
    return levels;
}

// A result of 0 also serves as the test for formats without a fixed size per pixel; callers then
// turn to the depth or block sizes.
int32_t TEX_bytes_per_pixel(gfx_render_surface_format format)
{
    switch (format) {
    case img_fmt::r8:
    case img_fmt::alpha8:
    case img_fmt::r_comp:
        return 1;
    case img_fmt::rg8:
    case img_fmt::r16f:
    case img_fmt::rg_comp:
        return 2;
    case img_fmt::rgb8:
    case img_fmt::srgb8:
    case img_fmt::bgr8:
    case img_fmt::sbgr8:
    case img_fmt::rgb_comp:
    case img_fmt::srgb_comp:
        return 3;
    case img_fmt::rgba8:
    case img_fmt::srgba8:
    case img_fmt::bgra8:
    case img_fmt::sbgra8:
    case img_fmt::rg16f:
    case img_fmt::r32f:
    case img_fmt::rgba_comp:
    case img_fmt::srgba_comp:
        return 4;
    case img_fmt::rgba16f:
    case img_fmt::rg32f:
        return 8;
    case img_fmt::rgba32f:
        return 16;
    default:
        return 0;
    }
}

// Tells whether each channel is one whole byte, which TEX_downsample_in_place needs to average
// byte by byte. The 16-bit and 32-bit float formats have a pixel size but return false here.
bool TEX_has_byte_components(gfx_render_surface_format format)
{
    switch (format) {
    case img_fmt::r8:
    case img_fmt::rg8:
    case img_fmt::rgb8:
    case img_fmt::rgba8:
    case img_fmt::srgb8:
    case img_fmt::srgba8:
    case img_fmt::alpha8:
    case img_fmt::bgr8:
    case img_fmt::bgra8:
    case img_fmt::sbgr8:
    case img_fmt::sbgra8:
    case img_fmt::r_comp:
    case img_fmt::rg_comp:
    case img_fmt::rgb_comp:
    case img_fmt::srgb_comp:
    case img_fmt::rgba_comp:
    case img_fmt::srgba_comp:
        return true;
    default:
        return false;
    }
}

// On false the three outputs are not written, so callers set them beforehand or ignore them.
bool TEX_block_geometry(
    gfx_render_surface_format format, int32_t& block_width, int32_t& block_height, int32_t& bytes_per_block)
{
    switch (format) {
    case img_fmt::rgb_bc1:
    case img_fmt::rgba_bc1:
    case img_fmt::srgb_bc1:
    case img_fmt::srgba_bc1:
    case img_fmt::r_bc4:
        block_width = 4;
        block_height = 4;
        bytes_per_block = 8;
        return true;
    case img_fmt::rgba_bc2:
    case img_fmt::rgba_bc3:
    case img_fmt::srgba_bc2:
    case img_fmt::srgba_bc3:
    case img_fmt::rg_bc5:
        block_width = 4;
        block_height = 4;
        bytes_per_block = 16;
        return true;
    default:
        break;
    }
    const auto code = static_cast<uint8_t>(format);
    // This relies on the ASTC enumerators being consecutive, in the same order as the table. The
    // format at astc_4x4 + 5 gives pair 2, which is 5x5.
    if (code >= static_cast<uint8_t>(img_fmt::astc_4x4) && code <= static_cast<uint8_t>(img_fmt::astc_12x12_srgb)) {
        // Linear and sRGB alternate, one pair per footprint.
        static constexpr int32_t footprints[14][2] = { { 4, 4 }, { 5, 4 }, { 5, 5 }, { 6, 5 }, { 6, 6 }, { 8, 5 },
            { 8, 6 }, { 8, 8 }, { 10, 5 }, { 10, 6 }, { 10, 8 }, { 10, 10 }, { 12, 10 }, { 12, 12 } };
        const int32_t pair = (code - static_cast<uint8_t>(img_fmt::astc_4x4)) / 2;
        block_width = footprints[pair][0];
        block_height = footprints[pair][1];
        bytes_per_block = 16;
        return true;
    }
    return false;
}

// Returns 0 both for arguments that make no level and for a size that does not fit, so a caller
// cannot tell the two apart.
int32_t TEX_level_size(gfx_render_surface_format format, int32_t width, int32_t height, int32_t row_padding)
{
    const int64_t size = img_level_size_64(format, width, height, row_padding);
    return size > img_max_bytes ? 0 : static_cast<int32_t>(size);
}

// Adds up the levels from the largest down and reports each size through on_level if one is given.
// A level that cannot be sized makes the whole result 0.
int32_t TEX_image_data_size(const TEX_image_info& info, bool resolve, const TEX_level_size_fn& on_level)
{
    img_fmt format = info.format;
    if (resolve) {
        img_fmt fallback = format;
        (void)gfx_resolve_compressed_format(format, fallback);
    }
    int32_t width = info.width;
    int32_t height = info.height;
    int32_t padding = info.row_padding;
    int64_t total = 0;
    for (;;) {
        const int64_t size = img_level_size_64(format, width, height, padding);
        if (size == 0 || size > img_max_bytes)
            return 0;
        // The callback runs before the total is checked, so it may already have been called for
        // some levels when the function returns 0.
        if (on_level)
            on_level(static_cast<int32_t>(size));
        total += size;
        // Checking after each level keeps the 64-bit total small: it never holds more than two
        // values of at most img_max_bytes.
        if (total > img_max_bytes)
            return 0;
        if (info.has_mips == 0 || (width == 1 && height == 1))
            break;
        width = img_half_extent(width);
        height = img_half_extent(height);
        padding = 0;
    }
    return static_cast<int32_t>(total);
}

// [SECTION] Rectangle copy and downsampling

bool TEX_copy_image_rect(const TEX_image_info& source_info, const TEX_image_info& destination_info,
    const uint8_t* source, uint8_t* destination, int32_t source_x, int32_t source_y, int32_t destination_x,
    int32_t destination_y, int32_t width, int32_t rows)
{
    // The sums are made in 64 bits so that a large x plus w cannot wrap and pass. In an image 8
    // wide, x = 6 with w = 3 reaches 9 and is refused, while an empty rectangle is accepted and
    // copies nothing.
    const auto inside = [](const TEX_image_info& info, int32_t x, int32_t y, int32_t w, int32_t h) {
        return x >= 0 && y >= 0 && w >= 0 && h >= 0 && int64_t { x } + w <= info.width
            && int64_t { y } + h <= info.height && info.row_padding >= 0;
    };
    if (!inside(source_info, source_x, source_y, width, rows)
        || !inside(destination_info, destination_x, destination_y, width, rows))
        return false;
    // The source format sets the pixel size for both images, so they must agree on it: 4 bytes for
    // rgba8, and 3 for whatever else is passed.
    const size_t bytes = source_info.format == img_fmt::rgba8 ? 4 : 3;
    const size_t source_stride = bytes * static_cast<size_t>(source_info.width) + source_info.row_padding;
    const size_t destination_stride
        = bytes * static_cast<size_t>(destination_info.width) + destination_info.row_padding;
    const size_t row_bytes = bytes * static_cast<size_t>(width);
    for (int32_t row = 0; row < rows; ++row) {
        const uint8_t* from
            = source + source_stride * static_cast<size_t>(source_y + row) + bytes * static_cast<size_t>(source_x);
        uint8_t* to = destination + destination_stride * static_cast<size_t>(destination_y + row)
            + bytes * static_cast<size_t>(destination_x);
        // memmove allows the two ranges of a row to overlap, as they can when both pointers lead
        // into the same image.
        std::memmove(to, from, row_bytes);
    }
    return true;
}

// Replaces each block of factor_x by factor_y pixels with its average, then stores the new size in
// info. Only the first level is processed, and the padding keeps its length in bytes.
bool TEX_downsample_in_place(TEX_image_info& info, uint8_t* pixels, int32_t factor_x, int32_t factor_y)
{
    if (!TEX_has_byte_components(info.format) || factor_x < 1 || factor_y < 1 || factor_x > info.width
        || factor_y > info.height || info.row_padding < 0)
        return false;
    const size_t bytes = static_cast<size_t>(TEX_bytes_per_pixel(info.format));
    const size_t in_stride = bytes * static_cast<size_t>(info.width) + info.row_padding;
    // Leftover columns and rows are dropped: a 5x4 image shrunk by 2 each way becomes 2x2, and its
    // fifth column is not read. The check above keeps both results at 1 or more.
    const int32_t out_width = info.width / factor_x;
    const int32_t out_height = info.height / factor_y;
    const size_t out_stride = bytes * static_cast<size_t>(out_width) + info.row_padding;
    const uint32_t count = static_cast<uint32_t>(factor_x) * static_cast<uint32_t>(factor_y);
    // Each output byte lands at or before the first input byte still to be read (the output stride is never
    // longer than the input stride), so the buffer is rewritten from its start.
    for (int32_t y = 0; y < out_height; ++y) {
        uint8_t* out = pixels + out_stride * static_cast<size_t>(y);
        for (int32_t x = 0; x < out_width; ++x) {
            // Four sums are enough because the formats that TEX_has_byte_components accepts have
            // at most four one-byte channels.
            uint32_t sums[4] = {};
            for (int32_t dy = 0; dy < factor_y; ++dy) {
                const uint8_t* in = pixels + in_stride * static_cast<size_t>(y * factor_y + dy)
                    + bytes * static_cast<size_t>(x * factor_x);
                for (int32_t dx = 0; dx < factor_x; ++dx, in += bytes) {
                    for (size_t c = 0; c < bytes; ++c)
                        sums[c] += in[c];
                }
            }
            // The division rounds down: 10, 20, 30 and 41 add up to 101, which gives 25.
            for (size_t c = 0; c < bytes; ++c)
                out[bytes * static_cast<size_t>(x) + c] = static_cast<uint8_t>(sums[c] / count);
        }
        // The padding is cleared because its new place held input pixels or older padding.
        std::memset(out + bytes * static_cast<size_t>(out_width), 0, static_cast<size_t>(info.row_padding));
    }
    info.width = out_width;
    info.height = out_height;
    return true;
}

// [SECTION] Vertical flips

bool TEX_can_flip(gfx_render_surface_format format)
{
    // Answers for the format alone. A block-compressed image can still be refused later for its
    // height by img_flip_fits.
    return TEX_bytes_per_pixel(format) > 0 || img_is_flippable_block_format(format);
}

// Flips a single level whose rows may be padded, as level_size carries the stride. The transparent
// status tells the caller that a BC1 block relies on index 3 being transparent.
TEX_flip_status TEX_flip_image(
    gfx_render_surface_format format, uint8_t* pixels, int32_t width, int32_t height, int32_t level_size)
{
    if (pixels == nullptr || !img_flip_fits(format, width, height, level_size))
        return TEX_flip_status::unsupported;
    return img_flip_level(format, pixels, width, height, level_size) ? TEX_flip_status::flipped_bc1_transparent
                                                                     : TEX_flip_status::flipped;
}

// Flips each level in place at its own offset. A block-compressed chain can fail at a lower level
// even if the first one fits: a height of 12 is whole blocks, but the next level has 6 rows and
// the image is refused.
TEX_flip_status TEX_flip_levels(const TEX_image_info& info, uint8_t* pixels)
{
    if (pixels == nullptr || !TEX_can_flip(info.format))
        return TEX_flip_status::unsupported;
    // Every level is checked before the first is touched, so a refused image stays as it was.
    for (int pass = 0; pass < 2; ++pass) {
        int32_t width = info.width;
        int32_t height = info.height;
        int32_t padding = info.row_padding;
        size_t offset = 0;
        bool transparency_seen = false;
        for (;;) {
            const int64_t size = img_level_size_64(info.format, width, height, padding);
            if (pass == 0) {
                // The running total is held to the 32-bit limit as well, since the second pass
                // uses the same offsets without checking them again.
                if (size == 0 || int64_t(offset) + size > img_max_bytes
                    || !img_flip_fits(info.format, width, height, size))
                    return TEX_flip_status::unsupported;
            } else if (img_flip_level(info.format, pixels + offset, width, height, size)) {
                transparency_seen = true;
            }
            offset += static_cast<size_t>(size);
            if (info.has_mips == 0 || (width == 1 && height == 1))
                break;
            width = img_half_extent(width);
            height = img_half_extent(height);
            padding = 0;
        }
        if (pass == 1)
            return transparency_seen ? TEX_flip_status::flipped_bc1_transparent : TEX_flip_status::flipped;
    }
    return TEX_flip_status::unsupported;
}

// [SECTION] Alpha bleeding and normal-map conversions

bool TEX_alpha_bleed(const TEX_image_info& info, uint8_t* pixels)
{
    if (info.format != img_fmt::rgba8 || info.width < 1 || info.height < 1 || pixels == nullptr)
        return false;
    const int32_t width = info.width;
    const int32_t height = info.height;
    const auto pixel = [&](int32_t x, int32_t y) { return pixels + 4 * (static_cast<size_t>(y) * width + x); };
    // Only opaque-enough pixels feed the averages and they are never written, so raster order gives the same
    // result as working from a copy.
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* target = pixel(x, y);
            if (target[3] != 0)
                continue;
            uint32_t sums[3] = {};
            uint32_t count = 0;
            // The window reaches 2 pixels each way and is cut at the borders, so it covers 25
            // pixels inside the image and 9 at a corner of a large one.
            for (int32_t ny = std::max(0, y - 2); ny <= std::min(height - 1, y + 2); ++ny) {
                for (int32_t nx = std::max(0, x - 2); nx <= std::min(width - 1, x + 2); ++nx) {
                    const uint8_t* neighbour = pixel(nx, ny);
                    if (neighbour[3] == 0)
                        continue;
                    sums[0] += neighbour[0];
                    sums[1] += neighbour[1];
                    sums[2] += neighbour[2];
                    ++count;
                }
            }
            // With no visible pixel in reach the colour stays as it was, which also avoids a
            // division by zero.
            if (count == 0)
                continue;
            // Alpha stays 0, so a filled pixel does not feed its neighbours and colour spreads no
            // further than 2 pixels.
            for (int c = 0; c < 3; ++c)
                target[c] = static_cast<uint8_t>(sums[c] / count);
        }
    }
    return true;
}

// Keeps the first two bytes of each pixel, red and green, on every level present. The size check
// comes first because img_keep_channels walks the whole chain without testing anything.
bool TEX_to_two_channel(uint8_t* pixels, TEX_image_info& info)
{
    const int32_t in_bytes = img_conversion_input_bytes(info.format);
    if (in_bytes == 0 || pixels == nullptr || TEX_image_data_size(info, false) == 0)
        return false;
    img_keep_channels(pixels, info, in_bytes, 0, 2);
    info.format = img_fmt::rg8;
    // The output rows were written without gaps, so the old padding no longer applies.
    info.row_padding = 0;
    return true;
}

bool TEX_extract_blue_alpha(uint8_t* pixels, TEX_image_info& info)
{
    const int32_t in_bytes = img_conversion_input_bytes(info.format);
    if (in_bytes == 0 || pixels == nullptr || TEX_image_data_size(info, false) == 0)
        return false;
    // Starts at byte 2 and keeps the rest of the pixel: one byte for rgb8, blue and alpha for
    // rgba8. The new format has to match that count.
    img_keep_channels(pixels, info, in_bytes, 2, in_bytes - 2);
    info.format = in_bytes == 3 ? img_fmt::r8 : img_fmt::rg8;
    info.row_padding = 0;
    return true;
}

// Treats byte 2 as a height and writes the slope towards the right and lower neighbours into bytes
// 0 and 1. It works on the first level only, and info stays valid because the format does not
// change.
bool TEX_height_to_normal(uint8_t* pixels, const TEX_image_info& info, float strength)
{
    const int32_t bytes = img_conversion_input_bytes(info.format);
    // A strength that is not finite could make a slope NaN, which std::clamp would let through to
    // the cast.
    if (bytes == 0 || pixels == nullptr || !std::isfinite(strength)
        || TEX_level_size(info.format, info.width, info.height, info.row_padding) == 0)
        return false;
    const size_t stride = static_cast<size_t>(bytes) * info.width + info.row_padding;
    // Byte 2 is read and never written, so neighbours keep their heights while the pixel before them changes.
    const auto height_at = [&](int32_t x, int32_t y) {
        return pixels[stride * static_cast<size_t>(y) + static_cast<size_t>(bytes) * x + 2] / 255.0f;
    };
    const auto to_byte = [](float value, float high) { return static_cast<uint8_t>(std::clamp(value, 0.0f, high)); };
    for (int32_t y = 0; y < info.height; ++y) {
        // The last row and column take their neighbour from the opposite edge, so slopes continue
        // across the seam when the texture repeats.
        const int32_t next_y = y + 1 < info.height ? y + 1 : 0;
        for (int32_t x = 0; x < info.width; ++x) {
            const int32_t next_x = x + 1 < info.width ? x + 1 : 0;
            const float here = height_at(x, y);
            const float dx = (height_at(next_x, y) - here) * strength;
            const float dy = (height_at(x, next_y) - here) * strength;
            uint8_t* target = pixels + stride * static_cast<size_t>(y) + static_cast<size_t>(bytes) * x;
            // A flat spot gives 127. At strength 1, a rise from 0 to 255 gives a slope of 1 and
            // the byte 254, and the opposite drop gives 0; steeper slopes are clamped.
            target[0] = to_byte(127.0f * (1.0f + dx), 254.0f);
            target[1] = to_byte(127.0f * (1.0f + dy), 254.0f);
            if (bytes == 4)
                target[3] = to_byte(127.5f * (dx * dx + dy * dy), 255.0f);
        }
    }
    return true;
}

// [SECTION] Copy out of a mapped file

size_t TEX_copy_mapped_file(std::string_view path, const uint8_t* source, const uint8_t* mapping_end,
    uint8_t* destination, size_t length, const uint8_t* pattern, size_t pattern_length)
{
    // Only the pointers' order is compared, never a pointer formed past the mapping.
    size_t available = 0;
    // std::less gives a defined order even for pointers into unrelated memory, which the plain
    // operator does not promise. A null pointer or a source at or past the end leaves available at
    // 0.
    if (source != nullptr && mapping_end != nullptr && std::less<const uint8_t*>()(source, mapping_end))
        available = static_cast<size_t>(mapping_end - source);
    const size_t copied = std::min(length, available);
    // The test also keeps a null source away from memcpy, which must not receive one even for a
    // length of 0.
    if (copied > 0)
        std::memcpy(destination, source, copied);
    if (copied == length)
        return copied;

    debug_log_printf(0, "TEX", "%.*s: %zu of %zu bytes present in the file, the rest repeats earlier data",
        static_cast<int>(path.size()), path.data(), copied, length);
    uint8_t* fill = destination + copied;
    size_t remaining = length - copied;
    // Without a pattern the missing part is zeroed. The return value still counts only the bytes
    // taken from the file, so callers can detect a short copy.
    if (pattern == nullptr || pattern_length == 0) {
        std::memset(fill, 0, remaining);
        return copied;
    }
    // The pattern may be the tail of what was just copied, so it is read before each write and never overlapped
    // by the write it feeds: copies go in pieces no longer than the pattern.
    while (remaining > 0) {
        // With a pattern of 16 bytes and 40 to fill, the pieces are 16, 16 and 8, each starting
        // again at the beginning of the pattern.
        const size_t piece = std::min(remaining, pattern_length);
        std::memmove(fill, pattern, piece);
        fill += piece;
        remaining -= piece;
    }
    return copied;
}
