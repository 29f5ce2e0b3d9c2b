#pragma once
// Images in memory: the description every texture reader, converter, uploader and writer shares, the byte size
// of an image and of its mip chain, and the CPU operations on such images (rectangle copy, in-place
// downsampling, mip-chain generation, vertical flips of plain and block-compressed levels, alpha bleeding,
// normal-map conversions and the bounded copy out of a mapped file).
//
// An image is a block of bytes described by a TEX_image_info and owned by the caller; nothing here allocates,
// keeps or frees pixels. Rows are stored one after the other, the bottom row of the picture first (the readers
// flip files into this order). A mip chain follows level 0 level after level down to 1x1, each level halving
// width and height (never below 1); the levels after level 0 carry no row padding.
//
// Every function is pure over its arguments and may be called from any thread; two threads may work on
// different images at the same time. Content of a file never ends the program here: a format an operation
// cannot handle, a size that does not fit or a dimension out of range makes the operation refuse (its result
// says so) and leaves the pixels untouched.

#include "core/gfx/gfx_format.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// The pixel layout byte of an image is the device layer's format value.
using TEX_pixel_format = gfx_render_surface_format;

// The description of one image (and its mip chain). Plain value.
struct TEX_image_info {
    gfx_render_surface_format format = gfx_render_surface_format::none;
    int32_t width = 0; // pixels
    int32_t height = 0; // pixels
    int32_t row_padding = 0; // bytes after each row of level 0; uncompressed formats only
    uint32_t has_mips = 0; // non-zero: the buffer holds the whole chain after level 0
};

// Helpers on sizes.

// The smallest power of two not below value; 1 for values up to 1. Values above 2^30 give 2^30 (the largest
// int32_t power of two); the readers refuse such dimensions long before.
[[nodiscard]] constexpr int32_t TEX_next_power_of_two(int32_t value)
{
    int32_t result = 1;
    while (result < value && result < (int32_t { 1 } << 30))
        result <<= 1;
    return result;
}

[[nodiscard]] constexpr bool TEX_is_power_of_two(int32_t value) { return value > 0 && (value & (value - 1)) == 0; }

// The number of levels of a full chain of a width x height image down to 1x1; 0 when a dimension is below 1.
[[nodiscard]] int32_t TEX_mip_level_count(int32_t width, int32_t height);

// Bytes per pixel of the uncompressed formats the texture code sizes (r8 … rgba32f, alpha8 … sbgra8 and the
// compress-on-upload formats r_comp … srgba_comp before resolution); 0 for block formats and every format the
// texture code does not size.
[[nodiscard]] int32_t TEX_bytes_per_pixel(gfx_render_surface_format format);

// True for the uncompressed formats with one byte per component that the filters of this file average: r8, rg8,
// rgb8, rgba8, srgb8, srgba8, alpha8, bgr8, bgra8, sbgr8, sbgra8 and r_comp … srgba_comp (their data before
// compression). Signed, float and packed formats are not among them.
[[nodiscard]] bool TEX_has_byte_components(gfx_render_surface_format format);

// The block footprint and block bytes of the block formats the texture code sizes (BC1 … BC5 and the ASTC
// family). False, and the outputs untouched, for every other format.
[[nodiscard]] bool TEX_block_geometry(
    gfx_render_surface_format format, int32_t& block_width, int32_t& block_height, int32_t& bytes_per_block);

// The bytes of one level: h x (bytes per pixel x w + row_padding) for uncompressed formats, whole blocks (partial
// blocks counted in full, row padding ignored) for block formats. 0 for a format the texture code does not size,
// a dimension below 1, negative padding, or a size above INT32_MAX.
[[nodiscard]] int32_t TEX_level_size(
    gfx_render_surface_format format, int32_t width, int32_t height, int32_t row_padding = 0);

// Called with each level's size, level 0 first, before the size is added.
using TEX_level_size_fn = std::function<void(int32_t level_size)>;

// The bytes of the image: level 0 (with its row padding) and, when has_mips is set, every further level down to
// 1x1 (packed). With resolve set, a compress-on-upload format (r_comp … srgba_comp) is sized as the block format
// it is stored in. 0 for an unhandled format, a dimension below 1, or a total above INT32_MAX; on_level is then
// not called for the levels after the one that failed.
[[nodiscard]] int32_t TEX_image_data_size(
    const TEX_image_info& info, bool resolve, const TEX_level_size_fn& on_level = {});

// Image operations.

// Copies rows (rows x width pixels) from the source at (source_x, source_y) to the destination at
// (destination_x, destination_y). A pixel is 4 bytes when the source format is rgba8, else 3; each image's row
// stride is bytes per pixel x its width + its row padding. Returns false, copying nothing, when the rectangle
// leaves either image or a count is negative.
bool TEX_copy_image_rect(const TEX_image_info& source_info, const TEX_image_info& destination_info,
    const uint8_t* source, uint8_t* destination, int32_t source_x, int32_t source_y, int32_t destination_x,
    int32_t destination_y, int32_t width, int32_t rows);

// Box-averages each factor_x x factor_y block of level 0 (integer sums divided by the block's pixel count, a
// right shift for the powers of two the loaders use) and writes the result from the start of the same buffer,
// each output row followed by the info's row padding (cleared); width and height in info are divided by the
// factors (a remainder of pixels that fills no whole block is dropped). Handles the formats of
// TEX_has_byte_components, each with its own pixel size. Returns false, changing nothing, for any other
// format, a factor below 1 or a factor larger than the dimension it divides.
bool TEX_downsample_in_place(TEX_image_info& info, uint8_t* pixels, int32_t factor_x, int32_t factor_y);

// The filter modes of TEX_make_mipmaps (the texture flag bits 7 and 8 as they are).
inline constexpr int32_t TEX_mip_filter_color = 0; // colour data: sRGB-aware averages
inline constexpr int32_t TEX_mip_filter_normal = 128; // tangent-space normals in R and G
inline constexpr int32_t TEX_mip_filter_linear = 256; // linear data: integer box averages

// The bytes TEX_make_mipmaps writes for these levels of a width x height image of format: the packed sizes of
// levels first … last (-1: down to 1x1). 0 when the range is empty or the format has no bytes per pixel.
[[nodiscard]] int32_t TEX_mip_chain_size(
    gfx_render_surface_format format, int32_t width, int32_t height, int32_t first_level, int32_t last_level);

// Writes levels first_level … last_level (-1: down to 1x1) of the mip chain of source (described by info, level 0
// only, rows may carry info's row padding) into destination, one after the other and packed; levels below
// first_level are neither produced nor given room, and with first_level 0 the source is copied as level 0. The
// filter follows the component count of the format and the mode (see TEX_mipmaps.cpp). Handles the formats of
// TEX_has_byte_components; any other format or mode, a level range outside the chain, or a destination smaller than
// TEX_mip_chain_size writes nothing. Returns the bytes written (0: nothing).
int32_t TEX_make_mipmaps(const TEX_image_info& info, int32_t filter_mode, const uint8_t* source, uint8_t* destination,
    size_t destination_size, int32_t first_level, int32_t last_level = -1);

// What a vertical flip did.
enum class TEX_flip_status : uint8_t {
    flipped = 0,
    flipped_bc1_transparent = 1, // flipped; a BC1 block uses the transparent index (rgb_bc1 is really rgba_bc1)
    unsupported = 2, // the format cannot be flipped, or a level's size or height does not fit it: nothing done
};

// True when TEX_flip_image can flip levels of this format: every uncompressed format with bytes per pixel
// (TEX_bytes_per_pixel) and the BC1 … BC5 formats, sRGB ones included. ASTC and ETC2 blocks cannot be flipped by
// moving bytes.
[[nodiscard]] bool TEX_can_flip(gfx_render_surface_format format);

// Flips one level vertically. Uncompressed formats: the row stride is level_size / height, rows i and
// height - 1 - i are swapped. Block formats: block rows (ceil(height / 4), ceil(width / 4) blocks each) are
// mirrored and every block is flipped internally; a level less than 4 rows high (one block row) has only its
// height rows reversed inside each block. A block level whose height is above 4 and not a multiple of 4 cannot be
// flipped by moving blocks and is refused, as is a level_size too small for width x height. With
// unsupported, the pixels are unchanged.
[[nodiscard]] TEX_flip_status TEX_flip_image(
    gfx_render_surface_format format, uint8_t* pixels, int32_t width, int32_t height, int32_t level_size);

// Flips level 0 (and every further level when has_mips is set) with TEX_flip_image, each level sized by
// TEX_level_size. The whole image is checked first, so an unsupported result leaves every level unchanged.
[[nodiscard]] TEX_flip_status TEX_flip_levels(const TEX_image_info& info, uint8_t* pixels);

// For every pixel of an rgba8 level 0 (no row padding) whose alpha is 0: R, G and B become the averages over the
// pixels of its 5x5 neighbourhood (clamped to the image) whose alpha is not 0, when there are any; alpha stays
// 0. Any other format is left alone (false).
bool TEX_alpha_bleed(const TEX_image_info& info, uint8_t* pixels);

// Turns every level of an rgb8 or rgba8 image (all levels when has_mips) into rg8 in place, keeping each pixel's
// first two bytes; input rows skip their row padding, output rows are packed (row_padding becomes 0). Any other
// format is left alone (false).
bool TEX_to_two_channel(uint8_t* pixels, TEX_image_info& info);

// Like TEX_to_two_channel, but keeps byte 2 (rgb8 becomes r8) or bytes 2 and 3 (rgba8 becomes rg8).
bool TEX_extract_blue_alpha(uint8_t* pixels, TEX_image_info& info);

// Builds a tangent-space normal map from the height in byte 2 (B / 255) of an rgb8 or rgba8 level 0 in place:
// dx and dy are the height differences to the next pixel in the row and in the next row in memory, wrapping at
// the edges, times strength; R and G become clamp(127 x (1 + d), 0, 254), for rgba8 A becomes
// clamp(127.5 x (dx^2 + dy^2), 0, 255); B stays. Any other format, or a strength that is not a finite number, is
// left alone (false).
bool TEX_height_to_normal(uint8_t* pixels, const TEX_image_info& info, float strength);

// Copies length bytes from source, a pointer into a mapped file whose mapping ends at mapping_end, into
// destination. Only the bytes before mapping_end are read (none when source is at or past it); the rest of the
// destination is filled by repeating the pattern bytes from their first (zeros when pattern_length is 0). The
// pattern may lie in the part of destination already copied. Returns the bytes copied from the mapping.
//
// A read fault on the mapping itself (an I/O error of the file behind it) cannot be caught portably in this
// layer: it ends the process as the system reports it. The bounds are what this copy guarantees. path only
// names the file in the log line of a short copy.
size_t TEX_copy_mapped_file(std::string_view path, const uint8_t* source, const uint8_t* mapping_end,
    uint8_t* destination, size_t length, const uint8_t* pattern, size_t pattern_length);
