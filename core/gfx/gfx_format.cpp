/*
 * Answers questions about image formats from two constant tables, one of block geometry that is
 * searched by format value and one of names that is indexed by code. The size functions use only a
 * record's own block fields, so they work the same on any copy of the table. The lookups take the
 * table as an argument, and both the fatal lookup and the candidate search go through the plain
 * one. The depth, stencil and aspect tests read neither table, so a new format of that kind must
 * be added to them by hand.
 */
#include "core/gfx/gfx_format.h"

#include "core/gfx/gfx_fatal.h"

#include <array>

namespace {

using fmt = gfx_render_surface_format;

// One block value serves as both width and height, so only square blocks can be described here.
// Capabilities and backend_format keep their zero defaults.
constexpr gfx_format_info format_record(fmt format, uint32_t components, uint32_t block, uint32_t bytes)
{
    gfx_format_info info;
    info.format = format;
    info.components = components;
    info.block_width = block;
    info.block_height = block;
    info.bytes_per_block = bytes;
    return info;
}

// The position in this table is not the format code: the codes have gaps, so r16f, code 18, sits
// at index 14. Records must therefore be found by their format field.
constexpr std::array<gfx_format_info, 58> s_format_table = {
    format_record(fmt::depth16, 0, 1, 0),
    format_record(fmt::depth24, 0, 1, 0),
    format_record(fmt::depth32f, 0, 1, 0),
    format_record(fmt::depth24_stencil8, 0, 1, 0),
    format_record(fmt::depth32f_stencil8, 0, 1, 0),
    format_record(fmt::stencil8, 0, 1, 0),
    format_record(fmt::r8, 1, 1, 1),
    format_record(fmt::rg8, 2, 1, 2),
    format_record(fmt::rgb8, 3, 1, 3),
    format_record(fmt::rgba8, 4, 1, 4),
    format_record(fmt::rgba8s, 4, 1, 4),
    format_record(fmt::srgb8, 3, 1, 3),
    format_record(fmt::srgba8, 4, 1, 4),
    format_record(fmt::rgb10a2, 4, 1, 4),
    format_record(fmt::r16f, 1, 1, 2),
    format_record(fmt::rg16f, 2, 1, 4),
    format_record(fmt::rgba16f, 4, 1, 8),
    format_record(fmt::r32f, 1, 1, 4),
    format_record(fmt::rg32f, 2, 1, 8),
    format_record(fmt::rgba32f, 4, 1, 16),
    format_record(fmt::r16, 1, 1, 2),
    format_record(fmt::r16s, 1, 1, 2),
    format_record(fmt::r16ui, 1, 1, 2),
    format_record(fmt::r32ui, 1, 1, 4),
    format_record(fmt::rg16, 2, 1, 4),
    format_record(fmt::rg11b10f, 3, 1, 4),
    format_record(fmt::bridge_rgba, 4, 1, 4),
    format_record(fmt::bridge_srgba, 4, 1, 4),
    format_record(fmt::alpha8, 1, 1, 1),
    format_record(fmt::bgr8, 3, 1, 3),
    format_record(fmt::bgra8, 4, 1, 4),
    format_record(fmt::sbgr8, 3, 1, 3),
    format_record(fmt::sbgra8, 4, 1, 4),
    format_record(fmt::x24_stencil8, 0, 1, 0),
    format_record(fmt::x32_stencil8, 0, 1, 0),
    format_record(fmt::depth32f_x8, 0, 1, 0),
    format_record(fmt::r_comp, 1, 4, 8),
    format_record(fmt::rg_comp, 2, 4, 16),
    format_record(fmt::rgb_comp, 3, 4, 8),
    format_record(fmt::srgb_comp, 3, 4, 8),
    format_record(fmt::rgba_comp, 4, 4, 16),
    format_record(fmt::srgba_comp, 4, 4, 16),
    format_record(fmt::rgb_bc1, 3, 4, 8),
    format_record(fmt::rgba_bc1, 4, 4, 8),
    format_record(fmt::rgba_bc2, 4, 4, 16),
    format_record(fmt::rgba_bc3, 4, 4, 16),
    format_record(fmt::srgb_bc1, 3, 4, 8),
    format_record(fmt::srgba_bc1, 4, 4, 8),
    format_record(fmt::srgba_bc2, 4, 4, 16),
    format_record(fmt::srgba_bc3, 4, 4, 16),
    format_record(fmt::r_bc4, 1, 4, 8),
    format_record(fmt::rg_bc5, 2, 4, 16),
    format_record(fmt::rgb_etc2, 3, 4, 8),
    format_record(fmt::rgba_etc2, 4, 4, 16),
    format_record(fmt::rgb_a1_etc2, 4, 4, 8),
    format_record(fmt::srgb_etc2, 3, 4, 8),
    format_record(fmt::srgba_etc2, 4, 4, 16),
    format_record(fmt::srgb_a1_etc2, 4, 4, 8),
};

// Indexed by code; an empty entry has no name text.
constexpr std::array<const char*, 56> s_format_names = {
    "none",
    "depth16",
    "depth24",
    "depth32f",
    "depth24_stencil8",
    "depth32f_stencil8",
    "stencil8",
    "r8",
    "rg8",
    "rgb8",
    "rgba8",
    "rgba8s",
    "srgb8",
    "srgba8",
    "rgb10a2",
    nullptr,
    nullptr,
    nullptr,
    "r16f",
    "rg16f",
    "rgba16f",
    "r32f",
    "rg32f",
    "rgba32f",
    "r16",
    "r16s",
    "r16ui",
    "r32ui",
    "rg16",
    "rg11b10f",
    "bridge_rgba",
    "bridge_srgba",
    "alpha8",
    "bgr8",
    "bgra8",
    "sbgr8",
    "sbgra8",
    "x24_stencil8",
    "x32_stencil8",
    "depth32f_x8",
    "r_comp",
    "rg_comp",
    "rgb_comp",
    "srgb_comp",
    "rgba_comp",
    "srgba_comp",
    "rgb_bc1",
    "rgba_bc1",
    "rgba_bc2",
    "rgba_bc3",
    "srgb_bc1",
    "srgba_bc1",
    "srgba_bc2",
    "srgba_bc3",
    "r_bc4",
    "rg_bc5",
};

// Rounds up to whole blocks: 5 texels in blocks of 4 give (5 + 3) / 4 = 2. Widening to 64 bits
// first keeps the addition from wrapping for extents near the 32-bit limit. The block must not be
// 0, which both callers check beforehand.
constexpr uint64_t blocks_across(uint32_t extent, uint32_t block) { return (uint64_t { extent } + block - 1) / block; }

}

uint64_t gfx_format_info::region_size(uint32_t width, uint32_t height) const
{
    // Depth and stencil records stop here because their byte count is 0. For rgb_bc1, a 5 x 5
    // region takes 2 x 2 blocks of 8 bytes, 32 in all.
    if (bytes_per_block == 0 || block_width == 0 || block_height == 0)
        return 0;
    return blocks_across(height, block_height) * blocks_across(width, block_width) * bytes_per_block;
}

uint64_t gfx_format_info::image_size(
    uint32_t width, uint32_t height, uint32_t depth, uint32_t levels, uint32_t layers) const
{
    // Without a block size there is no alignment either, and every level would be rounded to a multiple of 0.
    if (bytes_per_block == 0 || block_width == 0 || block_height == 0)
        return 0;
    // The least common multiple of the block size and 4, so that every level starts 4-byte aligned on a block.
    uint64_t alignment = bytes_per_block;
    // An odd block size needs a factor of 4 and an even one that 4 does not divide needs 2: 3
    // bytes align to 12, 2 bytes to 4, while 8 stays 8.
    if (bytes_per_block % 4 != 0)
        alignment = bytes_per_block % 2 != 0 ? bytes_per_block * 4ull : bytes_per_block * 2ull;

    uint64_t total = 0;
    // No levels give 0. A count beyond the full mip chain is not cut short: each extra level adds
    // one more padded 1 x 1 x 1 level.
    for (uint32_t level = 0; level < levels; ++level) {
        // Depth slices are packed together inside a level, so the padding below is added once per
        // level and not once per slice.
        const uint64_t size = uint64_t { depth } * blocks_across(width, block_width)
            * blocks_across(height, block_height) * bytes_per_block;
        // For rgb8 at 5 x 5 and depth 1, 75 bytes are padded to 84; the next level, 2 x 2, is
        // exactly 12, so two levels make 96.
        total += (size + alignment - 1) / alignment * alignment;
        width = width / 2 > 0 ? width / 2 : 1;
        height = height / 2 > 0 ? height / 2 : 1;
        depth = depth / 2 > 0 ? depth / 2 : 1;
    }
    return total * layers;
}

const char* gfx_render_surface_format_name(gfx_render_surface_format format)
{
    const auto code = static_cast<uint8_t>(format);
    // The range test must come first, since codes from 56 up lie past the end of the array. The
    // null test catches the gap at codes 15 to 17.
    if (code < s_format_names.size() && s_format_names[code] != nullptr)
        return s_format_names[code];
    return "??????";
}

bool gfx_resolve_compressed_format(gfx_render_surface_format& format, gfx_render_surface_format& fallback)
{
    // The format asked for, the block format that replaces it, and the uncompressed format its
    // data is given in.
    struct mapping {
        fmt described;
        fmt stored;
        fmt data;
    };
    static constexpr mapping mappings[] = {
        { fmt::r_comp, fmt::r_bc4, fmt::r8 },
        { fmt::rg_comp, fmt::rg_bc5, fmt::rg8 },
        { fmt::rgb_comp, fmt::rgb_bc1, fmt::rgb8 },
        { fmt::srgb_comp, fmt::srgb_bc1, fmt::srgb8 },
        { fmt::rgba_comp, fmt::rgba_bc3, fmt::rgba8 },
        { fmt::srgba_comp, fmt::srgba_bc3, fmt::srgba8 },
    };
    for (const mapping& m : mappings) {
        // For example, rgba_comp becomes rgba_bc3 with rgba8 as the fallback. The stored formats
        // are not in the first column, so a second call on the result changes nothing and answers
        // false.
        if (m.described == format) {
            format = m.stored;
            fallback = m.data;
            return true;
        }
    }
    return false;
}

std::span<const gfx_format_info> gfx_format_table() { return s_format_table; }

// A linear search that answers with a pointer into the caller's table, so the result is valid only
// as long as that table is.
const gfx_format_info* gfx_find_format_info(std::span<const gfx_format_info> table, gfx_render_surface_format format)
{
    for (const gfx_format_info& info : table) {
        if (info.format == format)
            return &info;
    }
    return nullptr;
}

const gfx_format_info& gfx_require_format_info(std::span<const gfx_format_info> table, gfx_render_surface_format format)
{
    const gfx_format_info* info = gfx_find_format_info(table, format);
    if (info == nullptr)
        GFX_ABORT("Unknown texture format %s", gfx_render_surface_format_name(format));
    return *info;
}

gfx_render_surface_format gfx_find_supported_format(std::span<const gfx_format_info> table,
    const gfx_render_surface_format* candidates, uint32_t count, gfx_texture_capability required)
{
    for (uint32_t i = 0; i < count; ++i) {
        const gfx_format_info* info = gfx_find_format_info(table, candidates[i]);
        // The device-neutral table has no capabilities set, so on it only an empty requirement can
        // be met. A useful answer needs a table filled in for the device.
        if (info != nullptr && gfx_has_capabilities(info->capabilities, required))
            return candidates[i];
    }
    return fmt::none;
}

bool gfx_format_is_depth_like(gfx_render_surface_format format)
{
    const auto code = static_cast<uint8_t>(format);
    // The ranges follow the enumeration's values, from depth16 to stencil8 and from x24_stencil8
    // to depth32f_x8. Stencil-only formats count as depth-like too.
    return (code >= 1 && code <= 6) || (code >= 37 && code <= 39);
}

bool gfx_format_has_stencil(gfx_render_surface_format format)
{
    switch (format) {
    case fmt::depth24_stencil8:
    case fmt::depth32f_stencil8:
    case fmt::stencil8:
    case fmt::x24_stencil8:
    case fmt::x32_stencil8:
        return true;
    // depth32f_x8 ends up here although it is depth-like, because it stands for the depth half
    // alone.
    default:
        return false;
    }
}

gfx_format_aspect gfx_format_view_aspects(gfx_render_surface_format format)
{
    switch (format) {
    case fmt::depth24_stencil8:
    case fmt::depth32f_stencil8:
        return gfx_format_aspect::depth | gfx_format_aspect::stencil;
    case fmt::depth16:
    case fmt::depth24:
    case fmt::depth32f:
    case fmt::depth32f_x8:
        return gfx_format_aspect::depth;
    case fmt::stencil8:
    case fmt::x24_stencil8:
    case fmt::x32_stencil8:
        return gfx_format_aspect::stencil;
    // Anything not listed counts as colour, including none and codes without an enumerator.
    default:
        return gfx_format_aspect::color;
    }
}
