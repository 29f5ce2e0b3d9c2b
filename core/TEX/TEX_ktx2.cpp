#include "core/TEX/TEX_ktx2.h"

#include "core/debug/debug_log.h"
#include "core/files/kmap.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <zstd.h>

namespace {

constexpr std::array<uint8_t, 12> ktx2r_identifier
    = { 0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, 0x0D, 0x0A, 0x1A, 0x0A };

constexpr uint64_t ktx2r_header_size = 48;
// The descriptor, key/value and supercompression-data fields between the header and the level index.
constexpr uint64_t ktx2r_index_fields_size = 32;
constexpr uint64_t ktx2r_level_entry_size = 24;

// VK_FORMAT_UNDEFINED: the levels hold a format the data format descriptor alone describes, which in practice
// means Basis Universal's UASTC.
constexpr uint32_t ktx2r_vk_format_undefined = 0;
constexpr uint32_t ktx2r_vk_format_first_astc = 157; // VK_FORMAT_ASTC_4x4_UNORM_BLOCK
constexpr uint32_t ktx2r_vk_format_last_astc = 184; // VK_FORMAT_ASTC_12x12_SRGB_BLOCK

uint32_t ktx2r_read_u32(const uint8_t* p)
{
    return uint32_t { p[0] } | (uint32_t { p[1] } << 8) | (uint32_t { p[2] } << 16) | (uint32_t { p[3] } << 24);
}

uint64_t ktx2r_read_u64(const uint8_t* p)
{
    return uint64_t { ktx2r_read_u32(p) } | (uint64_t { ktx2r_read_u32(p + 4) } << 32);
}

const char* ktx2r_scheme_name(uint32_t scheme)
{
    switch (scheme) {
    case 0:
        return "none";
    case 1:
        return "BASISLZ";
    case 2:
        return "ZSTD";
    default:
        return "(unknown)";
    }
}

// True when [offset, offset + length) lies inside a region of region_size bytes. Written so that no sum can wrap:
// the file controls both numbers.
bool ktx2r_range_inside(uint64_t offset, uint64_t length, uint64_t region_size)
{
    return offset <= region_size && length <= region_size - offset;
}

// Applies the "KTXorientation" value: up to three letters, one per axis, each either of its two letters or
// something else that leaves the axis alone. The value usually ends with a NUL, which stops the walk.
void ktx2r_apply_orientation(std::string_view value, TEX_ktx2_state& state)
{
    struct axis {
        char zero;
        char one;
        int32_t TEX_ktx2_state::*field;
    };
    static constexpr axis axes[] = {
        { 'r', 'l', &TEX_ktx2_state::orientation_x },
        { 'd', 'u', &TEX_ktx2_state::orientation_y },
        { 'o', 'i', &TEX_ktx2_state::orientation_z },
    };
    for (size_t i = 0; i < std::size(axes) && i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\0')
            break;
        if (c == axes[i].zero)
            state.*axes[i].field = 0;
        else if (c == axes[i].one)
            state.*axes[i].field = 1;
    }
}

// Walks the key/value entries of [offset, offset + length) of the file (already known to lie inside it).
int32_t ktx2r_read_key_values(const uint8_t* file, uint64_t offset, uint64_t length, TEX_ktx2_state& state)
{
    const uint64_t end = offset + length;
    uint64_t position = offset;
    while (position < end) {
        if (end - position < 4) {
            debug_log_printf(2, "KTX2", "[%s] key/value entry at %llu has no room for its length", state.path.c_str(),
                static_cast<unsigned long long>(position));
            return TEX_ktx2_invalid;
        }
        const uint64_t entry_length = ktx2r_read_u32(file + position);
        const uint64_t entry_start = position + 4;
        if (entry_length > end - entry_start) {
            debug_log_printf(2, "KTX2", "[%s] key/value entry at %llu runs past its region", state.path.c_str(),
                static_cast<unsigned long long>(position));
            return TEX_ktx2_invalid;
        }
        const auto* entry = reinterpret_cast<const char*>(file + entry_start);
        const void* nul = std::memchr(entry, '\0', entry_length);
        if (nul == nullptr) {
            debug_log_printf(2, "KTX2", "[%s] key/value entry at %llu has a key without its NUL", state.path.c_str(),
                static_cast<unsigned long long>(position));
            return TEX_ktx2_invalid;
        }
        const std::string_view key(entry, static_cast<size_t>(static_cast<const char*>(nul) - entry));
        const std::string_view value(
            static_cast<const char*>(nul) + 1, static_cast<size_t>(entry_length - key.size() - 1));
        if (key == "KTXorientation")
            ktx2r_apply_orientation(value, state);
        // Entries are padded to 4 bytes; the last one's padding may be left out, which ends the walk all the same.
        position = entry_start + ((entry_length + 3) & ~uint64_t { 3 });
    }
    return TEX_ktx2_ok;
}

// Checks what the frame headers of a Zstandard stream tell without decompressing it: every frame must be whole
// and, when all of them record their sizes, the sizes must add up to expected exactly. Frames that do not record
// their size leave the final word to the decompression.
bool ktx2r_zstd_may_decompress_to(const uint8_t* data, size_t size, uint64_t expected)
{
    if (size == 0)
        return false;
    uint64_t total = 0;
    bool all_known = true;
    while (size > 0) {
        const unsigned long long content = ZSTD_getFrameContentSize(data, size);
        if (content == ZSTD_CONTENTSIZE_ERROR)
            return false;
        if (content == ZSTD_CONTENTSIZE_UNKNOWN)
            all_known = false;
        else if (content > expected - total)
            return false;
        else
            total += content;
        const size_t frame_size = ZSTD_findFrameCompressedSize(data, size);
        if (ZSTD_isError(frame_size) || frame_size == 0 || frame_size > size)
            return false;
        data += frame_size;
        size -= frame_size;
    }
    return !all_known || total == expected;
}

} // namespace

gfx_render_surface_format TEX_ktx2_surface_format(uint32_t vk_format)
{
    using f = gfx_render_surface_format;
    switch (vk_format) {
    case 23: // VK_FORMAT_R8G8B8_UNORM
        return f::rgb8;
    case 29: // VK_FORMAT_R8G8B8_SRGB
        return f::srgb8;
    case 37: // VK_FORMAT_R8G8B8A8_UNORM
        return f::rgba8;
    case 43: // VK_FORMAT_R8G8B8A8_SRGB
        return f::srgba8;
    case 131: // VK_FORMAT_BC1_RGB_UNORM_BLOCK
        return f::rgb_bc1;
    case 133: // VK_FORMAT_BC1_RGBA_UNORM_BLOCK
        return f::rgba_bc1;
    case 135: // VK_FORMAT_BC2_UNORM_BLOCK
        return f::rgba_bc2;
    case 137: // VK_FORMAT_BC3_UNORM_BLOCK
        return f::rgba_bc3;
    case 139: // VK_FORMAT_BC4_UNORM_BLOCK
        return f::r_bc4;
    case 141: // VK_FORMAT_BC5_UNORM_BLOCK
        return f::rg_bc5;
    default:
        break;
    }
    // The 28 ASTC formats follow the same order (footprint by footprint, UNORM then SRGB) in both enumerations.
    if (vk_format >= ktx2r_vk_format_first_astc && vk_format <= ktx2r_vk_format_last_astc)
        return static_cast<f>(static_cast<uint32_t>(f::astc_4x4) + (vk_format - ktx2r_vk_format_first_astc));
    return f::none;
}

int32_t TEX_read_ktx2(kmap_class& file, uint8_t capabilities, TEX_image_info& info, TEX_ktx2_state& state)
{
    state = TEX_ktx2_state {};
    state.path = file.path();

    const auto* base = reinterpret_cast<const uint8_t*>(file.cursor());
    const auto* file_end = reinterpret_cast<const uint8_t*>(file.end());
    if (base == nullptr || file_end < base || static_cast<uint64_t>(file_end - base) < ktx2r_header_size)
        return TEX_ktx2_invalid;
    const uint64_t file_size = static_cast<uint64_t>(file_end - base);
    file.set_cursor(file.cursor() + ktx2r_header_size);
    if (std::memcmp(base, ktx2r_identifier.data(), ktx2r_identifier.size()) != 0)
        return TEX_ktx2_not_ktx2;

    const uint32_t vk_format = ktx2r_read_u32(base + 12);
    const uint32_t width = ktx2r_read_u32(base + 20);
    const uint32_t height = ktx2r_read_u32(base + 24);
    const uint32_t depth = ktx2r_read_u32(base + 28);
    const uint32_t layer_count = ktx2r_read_u32(base + 32);
    const uint32_t face_count = ktx2r_read_u32(base + 36);
    const uint32_t file_level_count = ktx2r_read_u32(base + 40);
    const uint32_t scheme = ktx2r_read_u32(base + 44);
    state.vk_format = vk_format;
    state.supercompression = static_cast<TEX_ktx2_supercompression>(scheme);

    const gfx_render_surface_format format = TEX_ktx2_surface_format(vk_format);
    // BasisLZ always carries Basis data; Zstandard (or nothing) around an undefined vkFormat is UASTC. Zstandard
    // around a format of the table is an ordinary file whose levels merely need decompressing.
    const bool basis = scheme == 1 || (vk_format == ktx2r_vk_format_undefined && (scheme == 0 || scheme == 2));

    debug_log_printf(0, "KTX2", "[%s] %ux%ux%u %u layers %u levels %u faces %s", state.path.c_str(), width, height,
        depth, layer_count, file_level_count, face_count, ktx2r_scheme_name(scheme));

    if (basis)
        return TEX_start_ktx2_transcoding(file, capabilities, info, state);
    if (format == gfx_render_surface_format::none) {
        debug_log_printf(2, "KTX2", "[%s] vkFormat %u is not a format textures can use", state.path.c_str(), vk_format);
        return TEX_ktx2_unsupported;
    }
    if (scheme != 0 && scheme != 2) {
        debug_log_printf(2, "KTX2", "[%s] supercompression %u is not supported", state.path.c_str(), scheme);
        return TEX_ktx2_unsupported;
    }
    if (depth != 0 || layer_count != 0 || face_count != 1) {
        debug_log_printf(2, "KTX2", "[%s] only single 2D textures are supported (no volumes, arrays or cube maps)",
            state.path.c_str());
        return TEX_ktx2_unsupported;
    }
    if (width == 0 || height == 0 || width > TEX_ktx2_max_dimension || height > TEX_ktx2_max_dimension) {
        debug_log_printf(
            2, "KTX2", "[%s] size %ux%u is outside 1..%u", state.path.c_str(), width, height, TEX_ktx2_max_dimension);
        return TEX_ktx2_unsupported;
    }
    if (file_level_count <= 1)
        debug_log_printf(1, "KTX", "MipMaps may be generated regardless of levelCount");

    // levelCount 0 asks the reader to make the chain; the file then stores level 0 only.
    const uint32_t level_count = std::max<uint32_t>(file_level_count, 1);
    const auto chain_length
        = static_cast<uint32_t>(TEX_mip_level_count(static_cast<int32_t>(width), static_cast<int32_t>(height)));
    if (level_count > chain_length) {
        debug_log_printf(2, "KTX2", "[%s] %u levels, but a %ux%u chain has only %u", state.path.c_str(), level_count,
            width, height, chain_length);
        return TEX_ktx2_invalid;
    }
    const uint64_t index_size = ktx2r_index_fields_size + ktx2r_level_entry_size * level_count;
    if (file_size - ktx2r_header_size < index_size) {
        debug_log_printf(2, "KTX2", "[%s] the level index is cut off", state.path.c_str());
        return TEX_ktx2_invalid;
    }
    const uint8_t* index = base + ktx2r_header_size;
    const uint64_t kvd_offset = ktx2r_read_u32(index + 8);
    const uint64_t kvd_length = ktx2r_read_u32(index + 12);

    std::vector<TEX_ktx2_level> levels;
    levels.reserve(level_count);
    for (uint32_t i = 0; i < level_count; ++i) {
        const uint8_t* entry = index + ktx2r_index_fields_size + ktx2r_level_entry_size * i;
        const uint64_t byte_offset = ktx2r_read_u64(entry);
        const uint64_t byte_length = ktx2r_read_u64(entry + 8);
        const uint64_t uncompressed_length = ktx2r_read_u64(entry + 16);
        TEX_ktx2_level level;
        level.width = static_cast<int32_t>(std::max<uint32_t>(width >> i, 1));
        level.height = static_cast<int32_t>(std::max<uint32_t>(height >> i, 1));
        level.size = static_cast<uint64_t>(TEX_level_size(format, level.width, level.height));
        level.stored_size = byte_length;
        level.zstd = scheme == 2;
        if (level.size == 0) {
            // Every format of the table has a size; this is a mismatch between the table and the size rules.
            debug_log_printf(3, "KTX2", "[%s] level %u of format %u has no size", state.path.c_str(), i,
                static_cast<unsigned>(format));
            return TEX_ktx2_unsupported;
        }
        if (!ktx2r_range_inside(byte_offset, byte_length, file_size)) {
            debug_log_printf(2, "KTX2", "[%s] level %u (%llu bytes at %llu) lies outside the file of %llu bytes",
                state.path.c_str(), i, static_cast<unsigned long long>(byte_length),
                static_cast<unsigned long long>(byte_offset), static_cast<unsigned long long>(file_size));
            return TEX_ktx2_invalid;
        }
        level.data = base + byte_offset;
        if (!level.zstd) {
            if (byte_length != level.size) {
                debug_log_printf(2, "KTX2", "[%s] level %u holds %llu bytes, %llu expected", state.path.c_str(), i,
                    static_cast<unsigned long long>(byte_length), static_cast<unsigned long long>(level.size));
                return TEX_ktx2_invalid;
            }
        } else {
            // The stream is decompressed later, straight into the texture's buffer; what can be known now is
            // checked now, so that a damaged file fails before anything is allocated for it.
            if (uncompressed_length != level.size
                || !ktx2r_zstd_may_decompress_to(level.data, static_cast<size_t>(byte_length), level.size)) {
                debug_log_printf(2, "KTX2", "[%s] Zstandard level %u does not decompress to its %llu bytes",
                    state.path.c_str(), i, static_cast<unsigned long long>(level.size));
                return TEX_ktx2_invalid;
            }
        }
        levels.push_back(level);
    }

    if (!ktx2r_range_inside(kvd_offset, kvd_length, file_size)) {
        debug_log_printf(2, "KTX2", "[%s] key/value data lies outside the file", state.path.c_str());
        return TEX_ktx2_invalid;
    }
    if (const int32_t result = ktx2r_read_key_values(base, kvd_offset, kvd_length, state); result != TEX_ktx2_ok)
        return result;

    state.levels = std::move(levels);
    state.level_count = level_count;
    info = TEX_image_info {};
    info.format = format;
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.row_padding = 0;
    info.has_mips = level_count > 1 ? 1 : 0;
    return TEX_ktx2_ok;
}

int32_t TEX_start_ktx2_transcoding(kmap_class& file, uint8_t capabilities, TEX_image_info& info, TEX_ktx2_state& state)
{
    (void)file;
    (void)capabilities;
    (void)info;
    state.transcoding = false;
    state.target = 0;
    debug_log_printf(2, "KTX2",
        "[%s] holds Basis Universal data; Basis Universal transcoding is not available in this program",
        state.path.c_str());
    return TEX_ktx2_unsupported;
}

int32_t TEX_ktx2_copy_level(const TEX_ktx2_state& state, uint32_t level, void* destination, size_t destination_size)
{
    if (level >= state.levels.size()) {
        debug_log_printf(3, "KTX2", "[%s] level %u does not exist", state.path.c_str(), level);
        return TEX_ktx2_invalid;
    }
    const TEX_ktx2_level& record = state.levels[level];
    if (record.data == nullptr || destination == nullptr || destination_size < record.size) {
        debug_log_printf(3, "KTX2", "[%s] level %u (%llu bytes) does not fit into %zu bytes", state.path.c_str(), level,
            static_cast<unsigned long long>(record.size), destination_size);
        return TEX_ktx2_invalid;
    }
    if (!record.zstd) {
        std::memcpy(destination, record.data, static_cast<size_t>(record.size));
        return TEX_ktx2_ok;
    }
    // The capacity given is the level's size, not the room: a stream that would grow beyond the level is damage,
    // and libzstd then stops with an error instead of writing on.
    const size_t written = ZSTD_decompress(
        destination, static_cast<size_t>(record.size), record.data, static_cast<size_t>(record.stored_size));
    if (ZSTD_isError(written) || written != record.size) {
        debug_log_printf(2, "KTX2", "[%s] Zstandard level %u: %s", state.path.c_str(), level,
            ZSTD_isError(written) ? ZSTD_getErrorName(written) : "shorter than the level");
        return TEX_ktx2_invalid;
    }
    return TEX_ktx2_ok;
}
