#pragma once
// Image formats of the graphics device layer: the one-byte format enumeration, its names, the per-format record
// the device hands out and the byte sizes built on it.
//
// Everything here is a pure function or constant data and may be called from any thread. The device-neutral
// table holds the block geometry of every format the device layer knows; a back end copies it once, adds its
// own format value and the capabilities of the device in use, and answers the texture factory's format
// questions from its copy (gfx_find_format_info, gfx_require_format_info, gfx_find_supported_format).

#include <cstdint>
#include <span>

// The pixel layout of an image, one byte wide. Values are stored in files and exchanged with peers, so each is
// written out. `none` is never a valid image format.
enum class gfx_render_surface_format : uint8_t {
    none = 0,
    depth16 = 1,
    depth24 = 2,
    depth32f = 3,
    depth24_stencil8 = 4,
    depth32f_stencil8 = 5,
    stencil8 = 6,
    r8 = 7,
    rg8 = 8,
    rgb8 = 9,
    rgba8 = 10,
    rgba8s = 11,
    srgb8 = 12,
    srgba8 = 13,
    rgb10a2 = 14,
    r16f = 18,
    rg16f = 19,
    rgba16f = 20,
    r32f = 21,
    rg32f = 22,
    rgba32f = 23,
    r16 = 24,
    r16s = 25,
    r16ui = 26,
    r32ui = 27,
    rg16 = 28,
    rg11b10f = 29,
    bridge_rgba = 30,
    bridge_srgba = 31,
    alpha8 = 32, // one byte, read through views as (0, 0, 0, r)
    bgr8 = 33,
    bgra8 = 34,
    sbgr8 = 35,
    sbgra8 = 36,
    x24_stencil8 = 37, // the stencil half of depth24_stencil8's storage
    x32_stencil8 = 38, // the stencil half of depth32f_stencil8's storage
    depth32f_x8 = 39, // the depth half of depth32f_stencil8's storage
    // Compressed on upload: stored as the block format gfx_resolve_compressed_format names, specified with data
    // in its fallback format.
    r_comp = 40,
    rg_comp = 41,
    rgb_comp = 42,
    srgb_comp = 43,
    rgba_comp = 44,
    srgba_comp = 45,
    rgb_bc1 = 46,
    rgba_bc1 = 47,
    rgba_bc2 = 48,
    rgba_bc3 = 49,
    srgb_bc1 = 50,
    srgba_bc1 = 51,
    srgba_bc2 = 52,
    srgba_bc3 = 53,
    r_bc4 = 54,
    rg_bc5 = 55,
    // The ETC2 formats have format information but no name text: their names exist only in code.
    rgb_etc2 = 60,
    rgba_etc2 = 61,
    rgb_a1_etc2 = 62,
    srgb_etc2 = 63,
    srgba_etc2 = 64,
    srgb_a1_etc2 = 65,
    // 66 to 73 are kept for block formats whose levels arrive in Morton order (gfx_format_is_morton_ordered).
    // The ASTC formats, linear then sRGB per block footprint. The texture code sizes them itself; the device
    // layer has no format information for them.
    astc_4x4 = 74,
    astc_4x4_srgb = 75,
    astc_5x4 = 76,
    astc_5x4_srgb = 77,
    astc_5x5 = 78,
    astc_5x5_srgb = 79,
    astc_6x5 = 80,
    astc_6x5_srgb = 81,
    astc_6x6 = 82,
    astc_6x6_srgb = 83,
    astc_8x5 = 84,
    astc_8x5_srgb = 85,
    astc_8x6 = 86,
    astc_8x6_srgb = 87,
    astc_8x8 = 88,
    astc_8x8_srgb = 89,
    astc_10x5 = 90,
    astc_10x5_srgb = 91,
    astc_10x6 = 92,
    astc_10x6_srgb = 93,
    astc_10x8 = 94,
    astc_10x8_srgb = 95,
    astc_10x10 = 96,
    astc_10x10_srgb = 97,
    astc_12x10 = 98,
    astc_12x10_srgb = 99,
    astc_12x12 = 100,
    astc_12x12_srgb = 101,
};

// What the device in use can do with a format (optimal tiling). A set of these is the capabilities word of a
// gfx_format_info.
enum class gfx_texture_capability : uint32_t {
    none = 0,
    render_target = 0x1, // colour attachment; depth-stencil attachment for the depth-like formats
    blending = 0x2, // never for the depth-like formats
    sampling = 0x4,
    sampling_linear = 0x8, // only together with sampling
    storage_image = 0x10,
    copy_source = 0x20,
    copy_destination = 0x40,
    blit_source = 0x80,
    blit_destination = 0x100,
};

constexpr gfx_texture_capability operator|(gfx_texture_capability a, gfx_texture_capability b)
{
    return static_cast<gfx_texture_capability>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

constexpr gfx_texture_capability operator&(gfx_texture_capability a, gfx_texture_capability b)
{
    return static_cast<gfx_texture_capability>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

constexpr gfx_texture_capability& operator|=(gfx_texture_capability& a, gfx_texture_capability b) { return a = a | b; }

// True when the set holds every bit of required (an empty requirement is always met).
constexpr bool gfx_has_capabilities(gfx_texture_capability set, gfx_texture_capability required)
{
    return (set & required) == required;
}

// The per-format record. Plain value; the device-neutral table leaves capabilities and backend_format zero.
struct gfx_format_info {
    gfx_render_surface_format format = gfx_render_surface_format::none;
    gfx_texture_capability capabilities = gfx_texture_capability::none;
    uint32_t components = 0; // colour channels; 0 for depth and stencil formats
    uint32_t block_width = 1; // texels; 1 for uncompressed formats
    uint32_t block_height = 1;
    uint32_t bytes_per_block = 0; // 0 for depth and stencil formats: they have no CPU-side size
    uint32_t backend_format = 0; // the back end's own value (a VkFormat in the Vulkan back end)

    // Bytes of a width x height region: whole blocks, partial blocks at the edges counted in full.
    // 0 for formats without a size.
    [[nodiscard]] uint64_t region_size(uint32_t width, uint32_t height) const;

    // Bytes of a whole image with its mip chain: each level is padded to a multiple of the least common
    // multiple of the block size and 4, width, height and depth halve per level (never below 1), and the sum is
    // multiplied by the layer count. 0 for formats without a size.
    [[nodiscard]] uint64_t image_size(
        uint32_t width, uint32_t height, uint32_t depth, uint32_t levels, uint32_t layers) const;
};

// The lower-case name of a format: "none" for 0, "??????" for every value without a name text (the gaps, the
// ETC2 and ASTC formats and everything above).
[[nodiscard]] const char* gfx_render_surface_format_name(gfx_render_surface_format format);

// Replaces a compress-on-upload format (r_comp to srgba_comp) by the block format it is stored in, sets
// fallback to the format its data is specified in, and answers true. Any other format: changes nothing (neither
// argument) and answers false.
bool gfx_resolve_compressed_format(gfx_render_surface_format& format, gfx_render_surface_format& fallback);

// The device-neutral records of every format with format information (58 of them, in code order).
[[nodiscard]] std::span<const gfx_format_info> gfx_format_table();

// The record of a format in a table, or null when the table has none.
[[nodiscard]] const gfx_format_info* gfx_find_format_info(
    std::span<const gfx_format_info> table, gfx_render_surface_format format);

// The same, but a format without a record is fatal ("Unknown texture format %s").
[[nodiscard]] const gfx_format_info& gfx_require_format_info(
    std::span<const gfx_format_info> table, gfx_render_surface_format format);

// The first candidate, in the order given, whose record holds every required capability; `none` when no
// candidate qualifies. A candidate without a record never qualifies.
[[nodiscard]] gfx_render_surface_format gfx_find_supported_format(std::span<const gfx_format_info> table,
    const gfx_render_surface_format* candidates, uint32_t count, gfx_texture_capability required);

// The aspects a view of a format addresses.
enum class gfx_format_aspect : uint32_t {
    color = 0x1,
    depth = 0x2,
    stencil = 0x4,
};

constexpr gfx_format_aspect operator|(gfx_format_aspect a, gfx_format_aspect b)
{
    return static_cast<gfx_format_aspect>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// Depth-like formats: 1 to 6 and 37 to 39.
[[nodiscard]] bool gfx_format_is_depth_like(gfx_render_surface_format format);

// Formats whose storage carries stencil: 4, 5, 6, 37 and 38.
[[nodiscard]] bool gfx_format_has_stencil(gfx_render_surface_format format);

// What a view of the format addresses: depth and stencil for 4 and 5; depth for 1, 2, 3 and 39; stencil for 6,
// 37 and 38; colour for everything else.
[[nodiscard]] gfx_format_aspect gfx_format_view_aspects(gfx_render_surface_format format);

// The codes 66 to 73: block formats whose level data arrives with its blocks in Morton order.
[[nodiscard]] constexpr bool gfx_format_is_morton_ordered(gfx_render_surface_format format)
{
    return static_cast<uint8_t>(format) >= 66 && static_cast<uint8_t>(format) <= 73;
}
