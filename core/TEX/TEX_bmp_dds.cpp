// The readers of our own: uncompressed 24-bit Windows bitmaps and the DDS header.
#include "core/TEX/TEX_readers.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/files/kmap.h"

#include <cstdlib>
#include <cstring>

namespace {

// The result points into path's own characters when path is not empty, so the string must outlive
// the returned pointer.
const char* texbmp_name_or_memory(const std::string& path) { return path.empty() ? "(memory)" : path.c_str(); }

// Little-endian fields of a header that may end early: a field that does not fit in the data reads as 0.
uint32_t texbmp_read_u32(const uint8_t* data, size_t size, size_t offset)
{
    // Comparing offset with size first keeps size - offset from wrapping around. In 54 bytes, a
    // field at 52 has only 2 left and reads as 0.
    if (offset > size || size - offset < 4)
        return 0;
    // Each byte is widened before its shift; left as int, a top byte of 0x80 or more would be
    // shifted into the sign bit. The bytes 36 04 00 00 in hex give 0x436, which is 1078.
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8
        | static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

uint16_t texbmp_read_u16(const uint8_t* data, size_t size, size_t offset)
{
    if (offset > size || size - offset < 2)
        return 0;
    // The bytes promote to int, which holds the 16-bit result without loss: 18 00 in hex gives 24.
    return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
}

// Byte offsets of the bitmap file header and the info header behind it.
constexpr size_t texbmp_data_offset_at = 10;
constexpr size_t texbmp_width_at = 18;
constexpr size_t texbmp_height_at = 22;
constexpr size_t texbmp_bits_per_pixel_at = 28;
constexpr size_t texbmp_compression_at = 30;

constexpr const char* texbmp_alert_detail
    = "You may need to remove the third-party add-on that caused this, or rerun the Corvida installer.";

// Byte offsets of the DDS header fields.
constexpr size_t texdds_flags_at = 8;
// Offsets count from the start of the file, magic bytes included. Height comes before width here,
// the reverse of the bitmap header.
constexpr size_t texdds_height_at = 12;
constexpr size_t texdds_width_at = 16;
constexpr size_t texdds_mip_count_at = 28;
constexpr size_t texdds_pixel_flags_at = 80;
constexpr size_t texdds_four_cc_at = 84;
constexpr size_t texdds_caps_at = 108;

constexpr uint32_t texdds_flag_mip_count = 0x20000;
constexpr uint32_t texdds_caps_mip_map = 0x400000;
constexpr uint32_t texdds_pixel_alpha = 0x1;
constexpr uint32_t texdds_pixel_four_cc = 0x4;
constexpr uint32_t texdds_pixel_rgb = 0x40;

} // namespace

// Decodes into the caller's buffer when pixels is set, which must then hold pixels_capacity bytes,
// or into a new flagging_malloc block that passes to the caller when pixels is null. Both pixels
// and info are written only on success, so after a false return they still hold what the caller
// put there.
bool TEX_read_bmp(kmap_class& file, uint8_t*& pixels, TEX_pixel_format format, int32_t pad_to_width, bool pow2,
    TEX_image_info& info, size_t pixels_capacity, int32_t max_dimension)
{
    if (!file.is_open())
        return false;
    const char* name = texbmp_name_or_memory(file.path());
    if (format != gfx_render_surface_format::rgb8 && format != gfx_render_surface_format::rgba8
        && format != gfx_render_surface_format::alpha8) {
        // Decoding anyway would hand back bytes that do not match the format's pixel size, and whoever sizes the
        // buffer by the format would read past its end.
        VEZARI_alert("Illegal desired format for bmp.", name, "", "", alert_notice_2, __FILE__, __LINE__);
        return false;
    }
    // The three accepted formats give 1, 3 or 4 here, and the switch in the decoding loop relies
    // on there being no other value.
    const int32_t bytes_per_pixel = TEX_bytes_per_pixel(format);

    const auto* data = reinterpret_cast<const uint8_t*>(file.begin());
    const size_t size = file.size();
    const uint32_t data_offset = texbmp_read_u32(data, size, texbmp_data_offset_at);
    // A stored width of 0x80000000 or more turns negative in this cast and is then caught by the
    // range check below.
    const auto width = static_cast<int32_t>(texbmp_read_u32(data, size, texbmp_width_at));
    const auto height = static_cast<int32_t>(texbmp_read_u32(data, size, texbmp_height_at));
    const uint16_t bits_per_pixel = texbmp_read_u16(data, size, texbmp_bits_per_pixel_at);
    const uint32_t compression = texbmp_read_u32(data, size, texbmp_compression_at);

    // max_dimension can only lower the limit: zero, a negative value or one above
    // TEX_max_image_dimension falls back to that constant.
    const int32_t limit
        = max_dimension < 1 || max_dimension > TEX_max_image_dimension ? TEX_max_image_dimension : max_dimension;
    if (height < 0) {
        // A top-down bitmap; the textures want rows bottom-up and nothing of ours writes such files.
        debug_log_printf(
            3, "TEX", "BMP file error: %s is stored top-down (negative height), which is not supported", name);
        return false;
    }
    if (width < 1 || height < 1 || width > limit || height > limit) {
        debug_log_printf(3, "TEX", "BMP file error: %s is %dx%d, outside 1..%d", name, width, height, limit);
        return false;
    }

    if (bits_per_pixel != 24) {
        VEZARI_alert("Corvida attempted to load a bitmap texture with the wrong color depth.", "We need 24-bit color.",
            texbmp_alert_detail, std::string("The problem file was: ") + name, alert_notice_2, __FILE__, __LINE__);
    }
    if (compression != 0) {
        VEZARI_alert("Corvida attempted to load a compressed bitmap texture.", "We do not support compressed bitmaps.",
            texbmp_alert_detail, std::string("The problem file was: ") + name, alert_notice_2, __FILE__, __LINE__);
    }

    // pow2 takes precedence over pad_to_width, which is why 0 is passed for the padding when it is
    // set. A result of 0 means the layout is refused, so nothing below has to deal with such
    // sizes.
    const size_t buffer_size = TEX_reader_buffer_size(width, height, bytes_per_pixel, pow2 ? 0 : pad_to_width, pow2);
    if (buffer_size == 0) {
        debug_log_printf(
            3, "TEX", "BMP file error: %s: %dx%d cannot be padded to %d pixels", name, width, height, pad_to_width);
        return false;
    }
    const int32_t padded_width = pow2 ? TEX_next_power_of_two(width) : (pad_to_width > 0 ? pad_to_width : width);
    const int32_t buffer_rows = pow2 ? TEX_next_power_of_two(height) : height;
    const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(bytes_per_pixel);
    // Distance in bytes between output rows. An rgb8 bitmap 100 pixels wide padded to 128 has 300
    // bytes of pixels in a stride of 384, leaving 84 bytes of padding.
    const size_t stride = static_cast<size_t>(padded_width) * static_cast<size_t>(bytes_per_pixel);

    uint8_t* buffer = pixels;
    if (buffer == nullptr) {
        buffer = static_cast<uint8_t*>(flagging_malloc(buffer_size));
        if (buffer == nullptr) {
            debug_log_printf(3, "TEX", "BMP file error: %s: no memory for %zu bytes", name, buffer_size);
            return false;
        }
        // A bitmap that ends early still decodes; its missing pixels read as zero.
        std::memset(buffer, 0, buffer_size);
    } else {
        // The capacity is compared before the first write, and it must cover the padding as well
        // as the pixels.
        if (pixels_capacity < buffer_size) {
            debug_log_printf(3, "TEX", "BMP file error: %s needs %zu bytes, the buffer holds %zu", name, buffer_size,
                pixels_capacity);
            return false;
        }
        // In a caller's buffer only the padding is cleared: the right end of each row here, then
        // the extra rows that pow2 adds. Pixels that the file does not supply keep the bytes
        // already there.
        for (int32_t row = 0; row < height; ++row)
            std::memset(buffer + static_cast<size_t>(row) * stride + row_bytes, 0, stride - row_bytes);
        // Without pow2, buffer_rows equals height and this clears nothing.
        std::memset(
            buffer + static_cast<size_t>(height) * stride, 0, static_cast<size_t>(buffer_rows - height) * stride);
    }

    // Rows keep the file's order; a bitmap stores its bottom row first. Offsets are 64-bit: data_offset and the
    // rows come from the file and may point anywhere.
    const uint64_t source_stride = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t { 3 };
    for (int32_t row = 0; row < height; ++row) {
        // File rows are padded to a multiple of 4 bytes. A width of 5 needs 15 bytes and takes 16,
        // so row 2 starts 32 bytes after data_offset.
        const uint64_t row_start = data_offset + static_cast<uint64_t>(row) * source_stride;
        // Rows lie at rising offsets, so once one starts past the end the later ones do too.
        if (row_start >= size)
            break;
        const uint8_t* source = data + row_start;
        // Only whole pixels count: with 10 bytes left, 3 pixels are decoded and the last byte is
        // dropped.
        const uint64_t available_pixels = (size - row_start) / 3;
        // The comparison is made in 64 bits, so the narrowing cast is reached only by a value
        // already below width.
        const int32_t pixel_count
            = available_pixels < static_cast<uint64_t>(width) ? static_cast<int32_t>(available_pixels) : width;
        uint8_t* target = buffer + static_cast<size_t>(row) * stride;
        for (int32_t x = 0; x < pixel_count; ++x) {
            // The file stores blue first, while the output puts red first.
            const uint8_t blue = source[3 * x];
            const uint8_t green = source[3 * x + 1];
            const uint8_t red = source[3 * x + 2];
            switch (bytes_per_pixel) {
            case 1:
                // The plain average of the three channels cannot exceed 765 / 3 = 255, so the cast
                // loses nothing. Red 10, green 20 and blue 60 give 30.
                target[x] = static_cast<uint8_t>((red + green + blue) / 3);
                break;
            case 3:
                target[3 * x] = red;
                target[3 * x + 1] = green;
                target[3 * x + 2] = blue;
                break;
            default:
                // Magenta is the colour key of bitmap textures: fully transparent.
                if (blue == 255 && green == 0 && red == 255) {
                    // The match is exact, so a blue of 254 stays opaque. Colour is cleared with
                    // the alpha, leaving no magenta behind, and an alpha of 0 is what
                    // TEX_alpha_bleed looks for when it fills in colour.
                    std::memset(target + 4 * x, 0, 4);
                } else {
                    target[4 * x] = red;
                    target[4 * x + 1] = green;
                    target[4 * x + 2] = blue;
                    target[4 * x + 3] = 255;
                }
                break;
            }
        }
    }

    // The size is that of the picture, not of the padded buffer: the padding columns appear in
    // row_padding, in bytes, while rows added by pow2 are not recorded in info.
    info.format = format;
    info.width = width;
    info.height = height;
    info.row_padding = static_cast<int32_t>(stride - row_bytes);
    info.has_mips = 0;
    pixels = buffer;
    return true;
}

// Parses the header only and copies no pixels: data ends up pointing into the bytes of file, so it
// is usable only while they stay available. The three outputs are set after the last check and are
// untouched on failure.
bool TEX_read_dds(const kmap_class& file, const uint8_t*& data, TEX_image_info& info, int32_t& mip_count)
{
    if (!file.is_open())
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.begin());
    const size_t size = file.size();
    const char* name = texbmp_name_or_memory(file.path());
    // Past this check every header offset used below lies inside the data. A short file is logged
    // only if it starts with the magic, and a file of another kind is turned down silently.
    if (size < TEX_dds_header_size) {
        if (size >= 4 && std::memcmp(bytes, "DDS ", 4) == 0)
            debug_log_printf(3, "TEX", "DDS file error: %s holds %zu bytes, less than its header", name, size);
        return false;
    }
    if (std::memcmp(bytes, "DDS ", 4) != 0)
        return false;

    const uint32_t flags = texbmp_read_u32(bytes, size, texdds_flags_at);
    const uint32_t height = texbmp_read_u32(bytes, size, texdds_height_at);
    const uint32_t width = texbmp_read_u32(bytes, size, texdds_width_at);
    const uint32_t mips = texbmp_read_u32(bytes, size, texdds_mip_count_at);
    const uint32_t pixel_flags = texbmp_read_u32(bytes, size, texdds_pixel_flags_at);
    const uint32_t caps = texbmp_read_u32(bytes, size, texdds_caps_at);
    // The code is four bytes without a terminator, so it has to be compared with memcmp and a
    // length.
    const uint8_t* four_cc = bytes + texdds_four_cc_at;

    gfx_render_surface_format format = gfx_render_surface_format::none;
    if (pixel_flags & texdds_pixel_four_cc) {
        if (std::memcmp(four_cc, "DXT1", 4) == 0)
            format = gfx_render_surface_format::rgb_bc1;
        else if (std::memcmp(four_cc, "DXT3", 4) == 0)
            format = gfx_render_surface_format::rgba_bc2;
        else if (std::memcmp(four_cc, "DXT5", 4) == 0)
            format = gfx_render_surface_format::rgba_bc3;
    }
    // Tested after the four-character code, so if both flags are set the uncompressed format wins.
    // The flags alone choose the layout: 0x41 gives bgra8 and 0x40 gives bgr8.
    if (pixel_flags & texdds_pixel_rgb)
        format
            = (pixel_flags & texdds_pixel_alpha) ? gfx_render_surface_format::bgra8 : gfx_render_surface_format::bgr8;
    if (format == gfx_render_surface_format::none) {
        debug_log_printf(3, "TEX", "DDS file error: %s has a pixel format that is not supported", name);
        return false;
    }
    // The comparison is unsigned and comes before the casts to int32_t, so a value of 0x80000000
    // or more is refused instead of turning negative.
    if (width < 1 || height < 1 || width > static_cast<uint32_t>(TEX_max_dds_dimension)
        || height > static_cast<uint32_t>(TEX_max_dds_dimension)) {
        debug_log_printf(
            3, "TEX", "DDS file error: %s is %ux%u, outside 1..%d", name, width, height, TEX_max_dds_dimension);
        return false;
    }
    // A count beyond any chain is still reported as read; 32 bits do not fit an int32_t, so clamp only there.
    mip_count = mips > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(mips);
    info.format = format;
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.row_padding = 0;
    // Both header bits and a nonzero count are needed. A count of 1 with both bits set still
    // reports mips, and mip_count is handed out even when this is 0.
    info.has_mips = (flags & texdds_flag_mip_count) && (caps & texdds_caps_mip_map) && mips != 0 ? 1 : 0;
    // The size check above covers the header alone; how much pixel data follows is left to the
    // caller to compare.
    data = bytes + TEX_dds_header_size;
    return true;
}
