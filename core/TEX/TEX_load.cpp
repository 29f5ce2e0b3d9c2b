// Texture data loading: the file choice, the decoders' dispatch, scaling to the resolution setting, the
// conversions the flags ask for and the texture and sampler descriptions.
//
// Index:
//   settings and the resolution factor
//   the colour table, file candidates and paths
//   one load: the owned buffers, the DDS and KTX2 level copies, the BMP/PNG scaling, post-processing
//   TEX_load_texture_data and TEX_obj::load_texture_data

#include "core/TEX/TEX_load.h"

#include "core/TEX/TEX_image.h"
#include "core/TEX/TEX_ktx2.h"
#include "core/TEX/TEX_obj.h"
#include "core/TEX/TEX_readers.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/debug/tunables.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/paths.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_settings.h"
#include "core/thread/pfx_profiler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// Internal to this file; a named namespace keeps the names apart from the other files of the unity build.
namespace TEX_load_detail {

// Settings and the resolution factor.

struct load_settings_record {
    int32_t tex_res = 0;
    int32_t comp_texes = 0;
    tunable_var tex_res_var;
    tunable_var comp_texes_var;

    load_settings_record()
    {
        tunable_bind_int(tex_res_var, &tex_res, "zire/tex_res", tunable_setting);
        tunable_bind_int(comp_texes_var, &comp_texes, "zire/comp_texes", tunable_setting);
    }
};

// Built on first use, so a reader in another module's static initialiser finds the records registered.
load_settings_record& load_settings()
{
    static load_settings_record record;
    return record;
}

// Registers the settings before main, as every tunable is.
[[maybe_unused]] const load_settings_record& s_load_settings_at_start = load_settings();

constexpr const char* resource_prefix = "RESOURCE:";

bool is_resource_path(std::string_view path) { return path.starts_with(resource_prefix); }

} // namespace TEX_load_detail

tunable_var& TEX_tex_res_tunable() { return TEX_load_detail::load_settings().tex_res_var; }
tunable_var& TEX_comp_texes_tunable() { return TEX_load_detail::load_settings().comp_texes_var; }
// The graphics layer registers "textures/good_minify" with its other settings; the loader reads that record.
tunable_var& TEX_good_minify_tunable() { return gfx_get_tunables().good_minify; }

float TEX_resolution_scale()
{
    switch (TEX_tex_res_tunable().get_int()) {
    case 0:
        return 1.0f / 32.0f;
    case 1:
        return 1.0f / 16.0f;
    case 2:
        return 1.0f / 8.0f;
    case 3:
        return 1.0f / 4.0f;
    case 4:
        return 1.0f / 2.0f;
    default:
        return 1.0f;
    }
}

int32_t TEX_device_max_texture_size(const gfx_logical_device* device)
{
    if (!device)
        return TEX_max_file_dimension;
    const uint32_t size = device->caps().max_texture_size;
    // A device that reports no limit (a device not yet brought to life) would make every scaled size too large.
    if (size == 0)
        return TEX_max_file_dimension;
    return static_cast<int32_t>(std::min<uint32_t>(size, 1u << 30));
}

bool TEX_device_supports_astc(const gfx_logical_device* device)
{
    if (!device)
        return false;
    // A format without a record never qualifies, so a device layer without ASTC formats answers none here instead
    // of taking the fatal path of get_format_info.
    const gfx_render_surface_format candidate = gfx_render_surface_format::astc_4x4;
    return device->find_supported_format(&candidate, 1, gfx_texture_capability::sampling)
        == gfx_render_surface_format::astc_4x4;
}

float TEX_compute_load_scale_for(
    const TEX_obj_load_data& data, float hook_scale, int32_t width, int32_t height, const gfx_logical_device* device)
{
    float base = (data.flags & TEX_load_flags::res_max) ? 1.0f : TEX_resolution_scale();
    if (data.flags & TEX_load_flags::res_up)
        base = std::min(1.0f, base * 2.0f);
    if (data.flags & TEX_load_flags::res_down)
        base = std::clamp(base * 0.5f, 0.0f, 1.0f);
    // A hook's NaN would survive every min and max below.
    if (std::isnan(hook_scale))
        hook_scale = 1.0f;
    float factor = std::min(hook_scale, base);
    // Never below one pixel; a size below 1 counts as 1 so that the bound stays finite.
    const float w = static_cast<float>(std::max(width, 1));
    const float h = static_cast<float>(std::max(height, 1));
    factor = std::max({ factor, 1.0f / w, 1.0f / h });
    const float limit = static_cast<float>(TEX_device_max_texture_size(device));
    while (w * factor > limit || h * factor > limit)
        factor *= 0.5f;
    return factor;
}

float TEX_compute_load_scale(const TEX_obj_load_data& data, float hook_scale, int32_t width, int32_t height)
{
    return TEX_compute_load_scale_for(data, hook_scale, width, height, gfx_get_current_device());
}

// The colour table, file candidates and paths.

TEX_color_request TEX_map_color(uint32_t color)
{
    using F = gfx_render_surface_format;
    switch (color & TEX_load_flags::color) {
    case 0:
        return { F::none, TEX_png_alpha_fixed_mode };
    case 1:
        return { F::rgb8, TEX_png_alpha_fixed_mode };
    case 2:
        return { F::rgba8, TEX_png_alpha_fixed_mode };
    case 3:
        return { F::alpha8, TEX_png_alpha_fixed_mode };
    case 4:
        return { F::rgb8, TEX_png_alpha_auto_mode };
    case 5:
        return { F::rgb8, TEX_png_alpha_match_mode };
    case 6:
        return { F::rgba8, TEX_png_alpha_match_mode };
    case 7:
        return { F::depth24, TEX_png_alpha_fixed_mode };
    case 8:
        return { F::bgra8, TEX_png_alpha_fixed_mode };
    case 9:
        return { F::r8, TEX_png_alpha_fixed_mode };
    case 10:
        return { F::rg8, TEX_png_alpha_fixed_mode };
    default:
        return { F::rgb8, TEX_png_alpha_fixed_mode };
    }
}

TEX_file_candidates TEX_make_file_candidates(std::string_view path)
{
    TEX_file_candidates out;
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        out.ktx2 = std::string(path) + ".ktx2";
    } else {
        out.ktx2 = std::string(path.substr(0, dot + 1)) + "ktx2";
    }
    std::string stem(path);
    if (stem.size() > 4 && stem[stem.size() - 4] == '.')
        stem.resize(stem.size() - 4);
    out.dds = stem + ".dds";
    out.png = stem + ".png";
    out.bmp = stem + ".bmp";
    return out;
}

std::string TEX_astc_variant(std::string_view path)
{
    if (path.size() <= 4)
        return {};
    return std::string(path.substr(0, path.size() - 3)) + "astc.ktx2";
}

std::string TEX_resolve_load_path(std::string_view path, std::string_view program_folder)
{
    if (TEX_load_detail::is_resource_path(path) || is_absolute_path(path) || program_folder.empty())
        return std::string(path);
    std::string out(program_folder);
    if (out.back() != '/')
        out.push_back('/');
    out.append(path);
    return out;
}

namespace TEX_load_detail {

// The running program's folder, read once (it never changes during a run).
const std::string& program_folder()
{
    static const std::string folder = [] {
        std::string out;
        get_special_folder(special_folder_program_folder, out);
        return out;
    }();
    return folder;
}

// Embedded resources are never looked for on disk: a file of that name in some folder must not stand in for one.
bool exists_on_disk(const std::string& path)
{
    if (is_resource_path(path))
        return false;
    return FILE_is_file(TEX_resolve_load_path(path, program_folder()));
}

// Chooses the file to read for a request: path is the (possibly hook-rewritten) path, requested the path the
// object asked for.
std::string choose_file(std::string path, const std::string& requested, uint32_t flags, bool astc)
{
    if (!is_resource_path(path)) {
        const TEX_file_candidates candidates = TEX_make_file_candidates(requested);
        const bool prefer_dds = TEX_comp_texes_tunable().get_int() != 0 && (flags & TEX_load_flags::exact_file) == 0;
        const std::string* order[4] = { &candidates.ktx2, prefer_dds ? &candidates.dds : &candidates.png,
            prefer_dds ? &candidates.png : &candidates.dds, &candidates.bmp };
        for (const std::string* candidate : order) {
            if (exists_on_disk(*candidate)) {
                path = *candidate;
                break;
            }
        }
    }
    if (astc && path.size() > 4) {
        std::string variant = TEX_astc_variant(path);
        if (exists_on_disk(variant))
            path = std::move(variant);
    }
    return path;
}

// One load.

// A profiled region; recording is off for the whole run unless a tool turns it on.
class profile_zone {
public:
    explicit profile_zone(const char* name)
        : m_name(name)
    {
        pfx_record_event(pfx_kind_begin, 0, m_name, nullptr);
    }
    ~profile_zone() { pfx_record_event(pfx_kind_end, 0, m_name, nullptr); }
    profile_zone(const profile_zone&) = delete;
    profile_zone& operator=(const profile_zone&) = delete;

private:
    const char* m_name;
};

// A buffer the load owns, with the byte count it is known to hold (0: unknown, for the readers' buffers).
struct owned_pixels {
    TEX_pixel_block block;
    size_t size = 0;

    uint8_t* get() const { return block.get(); }
    void reset(uint8_t* pixels, size_t bytes)
    {
        block.reset(pixels);
        size = bytes;
    }
};

uint8_t* allocate_pixels(size_t bytes) { return static_cast<uint8_t*>(flagging_malloc(std::max<size_t>(bytes, 1))); }

bool is_rgb_or_rgba(gfx_render_surface_format format)
{
    return format == gfx_render_surface_format::rgb8 || format == gfx_render_surface_format::rgba8;
}

// Everything one load of a file works with.
struct file_load {
    explicit file_load(const TEX_obj_load_data& request)
        : data(request)
    {
    }

    const TEX_obj_load_data& data;
    uint32_t flags = 0;
    TEX_color_request request;
    std::string path; // what is read (the rewritten path, or the chosen candidate)
    std::string resolved; // path as the file system sees it
    float hook_scale = 1.0f;
    bool astc = false;
    kmap_class map;
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    owned_pixels pixels;
    TEX_image_info info;
    int32_t normal_kind = 0;
    float factor = 1.0f;
    float step = 1.0f;
    int32_t display_width = 0;
    int32_t display_height = 0;
    int32_t source_width = 0;
    int32_t source_height = 0;
};

uint32_t read_le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint32_t read_be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

constexpr uint8_t ktx2_identifier[12] = { 0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, 0x0D, 0x0A, 0x1A, 0x0A };
constexpr uint8_t png_signature[8] = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };

void log_too_large(const file_load& load)
{
    debug_log_printf(3, "TEX", "Too large a texture, Corvida can't load file %s", load.resolved.c_str());
}

// The colour-to-normal conversions of colours 4-7 and 12-15 on an image the load owns.
bool convert_color_to_normal(file_load& load)
{
    const uint32_t flags = load.flags;
    if ((flags & TEX_load_flags::exact_file) || !(flags & TEX_load_flags::color_normal_candidate))
        return true;
    const bool normal_map = (flags & TEX_load_flags::TEXTURE_NORMAL) != 0;
    if ((flags & TEX_load_flags::normal_filter) && !normal_map) {
        if (load.info.format == gfx_render_surface_format::alpha8) {
            // A grey picture carries no direction: the flat normal stands in for it.
            uint8_t* flat = allocate_pixels(8);
            if (!flat)
                return false;
            std::memset(flat, 0x82, 8);
            load.pixels.reset(flat, 8);
            load.info = TEX_image_info { gfx_render_surface_format::rg8, 2, 2, 0, 0 };
            return true;
        }
        if (is_rgb_or_rgba(load.info.format))
            return TEX_to_two_channel(load.pixels.get(), load.info);
    }
    if (normal_map && (flags & TEX_load_flags::linear_filter) && is_rgb_or_rgba(load.info.format))
        return TEX_to_two_channel(load.pixels.get(), load.info);
    return true;
}

// Sets the source size, the factor, the display size and the step from the decoded size.
void measure(file_load& load)
{
    load.source_width = load.info.width;
    load.source_height = load.info.height;
    load.factor = TEX_compute_load_scale(load.data, load.hook_scale, load.info.width, load.info.height);
    load.display_width = static_cast<int32_t>(static_cast<float>(load.info.width) * load.factor);
    load.display_height = static_cast<int32_t>(static_cast<float>(load.info.height) * load.factor);
    load.step = 1.0f / load.factor;
}

// Flips the owned chain into bottom-up order (and back when the request keeps the file's order). False when the
// format cannot be flipped: such a file cannot be shown the right way up.
bool flip_levels(file_load& load, bool flip_back)
{
    const TEX_flip_status status = TEX_flip_levels(load.info, load.pixels.get());
    if (status == TEX_flip_status::unsupported) {
        debug_log_printf(3, "TEX", "The texture %s has levels of format %s that cannot be flipped", load.path.c_str(),
            gfx_render_surface_format_name(load.info.format));
        return false;
    }
    if (flip_back && TEX_flip_levels(load.info, load.pixels.get()) == TEX_flip_status::unsupported)
        return false;
    if (status == TEX_flip_status::flipped_bc1_transparent && load.info.format == gfx_render_surface_format::rgb_bc1)
        load.info.format = gfx_render_surface_format::rgba_bc1;
    return true;
}

int32_t halve(int32_t size) { return std::max(1, size / 2); }

// DDS: the levels kept at the resolution factor, copied out of the mapped file in one buffer.
bool take_dds_levels(file_load& load, const uint8_t* data)
{
    if (!TEX_is_power_of_two(load.info.width) || !TEX_is_power_of_two(load.info.height)) {
        debug_log_printf(3, "TEX", "The texture %s is DDS but its size is not power of 2", load.path.c_str());
        return false;
    }
    const int32_t level_count = TEX_mip_level_count(load.info.width, load.info.height);
    int32_t width = load.info.width;
    int32_t height = load.info.height;
    float step = load.step;
    uint64_t kept_offset = 0;
    uint64_t offset = 0;
    uint64_t kept_size = 0;
    int32_t kept_width = width;
    int32_t kept_height = height;
    int32_t last_complete = -1;
    uint64_t last_complete_offset = 0;
    uint64_t last_complete_size = 0;
    bool reported = false;
    const uint64_t available = data < load.end ? static_cast<uint64_t>(load.end - data) : 0;
    for (int32_t level = 0; level < level_count; ++level) {
        const int32_t size = TEX_level_size(load.info.format, width, height);
        if (size <= 0)
            return false;
        // Skipping stops at the last level: a factor below the chain's end keeps the 1x1 level.
        if (step > 1.0f && level + 1 < level_count) {
            step *= 0.5f;
            kept_offset = offset + static_cast<uint64_t>(size);
            kept_width = halve(width);
            kept_height = halve(height);
        } else {
            kept_size += static_cast<uint64_t>(size);
        }
        const uint64_t present = offset < available ? std::min<uint64_t>(available - offset, size) : 0;
        if (present == static_cast<uint64_t>(size)) {
            last_complete = level;
            last_complete_offset = offset;
            last_complete_size = static_cast<uint64_t>(size);
        } else if (!reported) {
            debug_log_printf(2, "TEX", "The texture %s appears to be truncated (expected %d bytes of mip data, got %d)",
                load.path.c_str(), size, static_cast<int>(present));
            reported = true;
        }
        offset += static_cast<uint64_t>(size);
        width = halve(width);
        height = halve(height);
    }
    if (last_complete < 0)
        return false;
    uint8_t* chain = allocate_pixels(kept_size);
    if (!chain)
        return false;
    load.pixels.reset(chain, kept_size);
    TEX_copy_mapped_file(load.path, data + std::min(kept_offset, available), load.end, chain, kept_size,
        data + last_complete_offset, last_complete_size);
    load.info.width = kept_width;
    load.info.height = kept_height;
    load.info.has_mips = 1;
    load.info.row_padding = 0;
    return flip_levels(load, load.data.keep_orientation != 0);
}

// KTX2: the levels kept at the resolution factor, copied (or decompressed) out of the mapped file.
bool take_ktx2_levels(file_load& load, const TEX_ktx2_state& state)
{
    const uint32_t stored = static_cast<uint32_t>(state.levels.size());
    if (stored == 0)
        return false;
    uint32_t skipped = 0;
    float step = load.step;
    int32_t width = load.info.width;
    int32_t height = load.info.height;
    // Skipping stops at the last stored level: past it there is nothing to read.
    while (step > 1.0f && skipped + 1 < stored) {
        width = halve(width);
        height = halve(height);
        step *= 0.5f;
        ++skipped;
    }
    TEX_image_info kept { load.info.format, width, height, 0, 1 };
    const int32_t chain_size = TEX_image_data_size(kept, false);
    if (chain_size <= 0)
        return false;
    uint8_t* chain = allocate_pixels(static_cast<size_t>(chain_size));
    if (!chain)
        return false;
    load.pixels.reset(chain, static_cast<size_t>(chain_size));
    size_t offset = 0;
    size_t last_offset = 0;
    size_t last_size = 0;
    for (uint32_t level = skipped; level < stored; ++level) {
        const uint64_t size = state.levels[level].size;
        const size_t room = static_cast<size_t>(chain_size) - offset;
        if (size > room) {
            debug_log_printf(3, "KTX", "Invalid KTX file %s", load.path.c_str());
            return false;
        }
        if (TEX_ktx2_copy_level(state, level, chain + offset, room) != TEX_ktx2_ok)
            return false;
        last_offset = offset;
        last_size = static_cast<size_t>(size);
        offset += static_cast<size_t>(size);
    }
    // A file with a shorter chain than its size calls for: the missing small levels repeat the last stored one,
    // so the device never sees bytes the file did not give.
    if (offset < static_cast<size_t>(chain_size))
        TEX_copy_mapped_file(load.path, chain + offset, chain + offset, chain + offset,
            static_cast<size_t>(chain_size) - offset, chain + last_offset, last_size);
    load.info = kept;
    if (!convert_color_to_normal(load))
        return false;
    const bool keep = load.data.keep_orientation != 0 || state.orientation_y == 1;
    if (!keep && !flip_levels(load, false))
        return false;
    return true;
}

// The width and height a BMP or PNG header gives, before its reader allocates anything; false when the header is
// too short to say (the reader then refuses the file itself).
bool peek_bmp_png_size(const file_load& load, bool png, int64_t& width, int64_t& height)
{
    const size_t size = static_cast<size_t>(load.end - load.begin);
    if (png) {
        if (size < 24)
            return false;
        width = read_be32(load.begin + 16);
        height = read_be32(load.begin + 20);
    } else {
        if (size < 26)
            return false;
        width = static_cast<int32_t>(read_le32(load.begin + 18));
        height = static_cast<int32_t>(read_le32(load.begin + 22));
        height = height < 0 ? -height : height;
    }
    return true;
}

// The largest power of two not above value (1 for values up to 1).
int32_t power_of_two_floor(float value)
{
    int32_t out = 1;
    while (static_cast<float>(out) * 2.0f <= value && out < (1 << 30))
        out <<= 1;
    return out;
}

// BMP/PNG: padding to powers of two, then the scaled chain on the CPU or a box downsample.
bool scale_bmp_png(file_load& load)
{
    const uint32_t flags = load.flags;
    const bool keep_npot = (flags & TEX_load_flags::keep_npot) != 0;
    const bool npot = !TEX_is_power_of_two(load.info.width) || !TEX_is_power_of_two(load.info.height);
    if (npot && !keep_npot && !(flags & TEX_load_flags::quiet_npot))
        debug_log_printf(2, "TEX",
            "WARNING: texture %s has a size that is not a power of 2; it may not render correctly.",
            load.data.path.c_str());
    if (!keep_npot) {
        // The readers padded the pixels; the padding is part of the picture from here on.
        load.info.width = TEX_next_power_of_two(load.info.width);
        load.info.height = TEX_next_power_of_two(load.info.height);
    }
    load.info.row_padding = 0;
    const int32_t width = load.info.width;
    const int32_t height = load.info.height;
    const float step = load.step;
    if (TEX_good_minify_tunable().get_float() != 0.0f) {
        const int32_t target_width = std::max(1, static_cast<int32_t>(static_cast<float>(width) / step));
        const int32_t target_height = std::max(1, static_cast<int32_t>(static_cast<float>(height) / step));
        const bool has_mips = (flags & TEX_load_flags::mipmap) != 0;
        const int32_t ratio = std::max(width / target_width, height / target_height);
        int32_t skip = 0;
        for (int32_t doubled = 1; doubled < ratio; doubled *= 2)
            ++skip;
        skip = std::min(skip, TEX_mip_level_count(width, height) - 1);
        // A target of one pixel still needs its level built: otherwise a chain would be announced that the
        // buffer does not hold.
        if (has_mips || skip > 0) {
            int32_t mode
                = static_cast<int32_t>(flags & (TEX_load_flags::normal_filter | TEX_load_flags::linear_filter));
            // Both filter bits name no filter; the normal filter is the one that keeps such data meaningful.
            if (mode == (TEX_mip_filter_normal | TEX_mip_filter_linear))
                mode = TEX_mip_filter_normal;
            const int32_t last = has_mips ? -1 : skip;
            const int32_t bytes = TEX_mip_chain_size(load.info.format, width, height, skip, last);
            if (bytes <= 0)
                return false;
            uint8_t* chain = allocate_pixels(static_cast<size_t>(bytes));
            if (!chain)
                return false;
            int32_t written = 0;
            {
                profile_zone zone("TEX_make_mipmaps");
                written = TEX_make_mipmaps(
                    load.info, mode, load.pixels.get(), chain, static_cast<size_t>(bytes), skip, last);
            }
            if (written != bytes) {
                std::free(chain);
                debug_log_printf(3, "TEX", "The texture %s of format %s cannot be scaled", load.path.c_str(),
                    gfx_render_surface_format_name(load.info.format));
                return false;
            }
            load.pixels.reset(chain, static_cast<size_t>(bytes));
            load.info.width = std::max(1, width >> skip);
            load.info.height = std::max(1, height >> skip);
            load.info.has_mips = has_mips ? 1 : 0;
        }
    } else if (step != 1.0f) {
        const int32_t factor_x = power_of_two_floor(std::min(static_cast<float>(width), step));
        const int32_t factor_y = power_of_two_floor(std::min(static_cast<float>(height), step));
        if ((factor_x > 1 || factor_y > 1)
            && !TEX_downsample_in_place(load.info, load.pixels.get(), factor_x, factor_y)) {
            debug_log_printf(3, "TEX", "The texture %s of format %s cannot be scaled", load.path.c_str(),
                gfx_render_surface_format_name(load.info.format));
            return false;
        }
    }
    return true;
}

// Clears what a power-of-two buffer holds beyond the picture (columns right of it, rows above it), so that no
// stale bytes reach the device whatever the reader left there.
void clear_padding(uint8_t* pixels, gfx_render_surface_format format, int32_t width, int32_t height,
    int32_t buffer_width, int32_t buffer_height)
{
    const int32_t bpp = TEX_bytes_per_pixel(format);
    if (bpp <= 0 || !pixels)
        return;
    const size_t stride = static_cast<size_t>(buffer_width) * bpp;
    const size_t used = static_cast<size_t>(width) * bpp;
    if (used < stride) {
        for (int32_t row = 0; row < height; ++row)
            std::memset(pixels + row * stride + used, 0, stride - used);
    }
    if (height < buffer_height)
        std::memset(pixels + height * stride, 0, static_cast<size_t>(buffer_height - height) * stride);
}

// ---- Pictures decoded ahead ----

// What decides a PNG decode besides the file's bytes.
struct prefetch_key {
    std::string resolved; // the file as the file system sees it
    gfx_render_surface_format format = gfx_render_surface_format::none;
    int32_t alpha_mode = 0;
    bool pow2 = true;
    bool flip = true;

    bool operator==(const prefetch_key&) const = default;
};

struct prefetched_picture {
    prefetch_key key;
    bool done = false; // under the store's lock
    bool decoded = false;
    uint8_t* pixels = nullptr; // the reader's buffer, owned until taken
    TEX_image_info info;
    int32_t normal_kind = 2;
};

struct prefetch_store {
    std::mutex lock;
    std::condition_variable decoded;
    std::vector<std::shared_ptr<prefetched_picture>> pictures;
    std::atomic<uint64_t> taken { 0 };
};

// Lives as long as the process: the decode thread may still hold it at exit.
prefetch_store& the_prefetch_store()
{
    static auto* store = new prefetch_store();
    return *store;
}

prefetch_key key_of(const std::string& resolved, uint32_t flags, bool keep_orientation)
{
    const TEX_color_request request = TEX_map_color(flags & TEX_load_flags::color);
    return { resolved, request.format, request.alpha_mode, (flags & TEX_load_flags::keep_npot) == 0,
        !keep_orientation };
}

// Decodes one picture with the reader exactly as decode_file's PNG branch calls it (which clears the padding
// after either decode).
void decode_ahead(prefetched_picture& picture)
{
    kmap_class map;
    if (!map.open(picture.key.resolved, 0, 0))
        return;
    const auto* begin = reinterpret_cast<const uint8_t*>(map.begin());
    const size_t size = static_cast<size_t>(reinterpret_cast<const uint8_t*>(map.end()) - begin);
    if (size < sizeof(png_signature) || std::memcmp(begin, png_signature, sizeof(png_signature)) != 0)
        return;
    uint8_t* pixels = nullptr;
    picture.decoded = TEX_read_png(map, pixels, picture.key.format, 0, picture.key.pow2, picture.key.alpha_mode,
        picture.info, &picture.normal_kind, picture.key.flip);
    picture.pixels = pixels;
}

// The load's picture when it was decoded ahead: waits for its decode, takes it out of the store and answers true
// with pixels, info and normal kind as the reader gave them (decoded says whether it read the file).
bool take_prefetched(
    const prefetch_key& key, uint8_t*& pixels, TEX_image_info& info, int32_t& normal_kind, bool& decoded)
{
    prefetch_store& store = the_prefetch_store();
    std::unique_lock guard(store.lock);
    const auto found = std::find_if(store.pictures.begin(), store.pictures.end(),
        [&](const std::shared_ptr<prefetched_picture>& picture) { return picture->key == key; });
    if (found == store.pictures.end())
        return false;
    const std::shared_ptr<prefetched_picture> picture = *found;
    store.pictures.erase(found);
    store.decoded.wait(guard, [&] { return picture->done; });
    pixels = std::exchange(picture->pixels, nullptr);
    info = picture->info;
    normal_kind = picture->normal_kind;
    decoded = picture->decoded;
    store.taken.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Decodes the file of a load into load.info and load.pixels; false when it is not decoded.
bool decode_file(file_load& load)
{
    const TEX_obj_load_data& data = load.data;
    const uint32_t flags = load.flags;
    load.path = data.path;
    if (data.load_hook)
        data.load_hook->rewrite_path(load.path, load.hook_scale);
    load.astc = TEX_device_supports_astc(gfx_get_current_device());
    load.path = choose_file(load.path, data.path, flags, load.astc);
    load.resolved = TEX_resolve_load_path(load.path, program_folder());

    if (!load.map.open(load.resolved, data.file_offset, 0))
        return false;
    load.begin = reinterpret_cast<const uint8_t*>(load.map.begin());
    load.end = reinterpret_cast<const uint8_t*>(load.map.end());
    const size_t size = static_cast<size_t>(load.end - load.begin);
    if (size < 8)
        return false;

    load.info.format = load.request.format;
    bool decoded = false;
    bool from_ktx2 = false;
    bool from_dds = false;
    TEX_ktx2_state ktx2;
    const uint8_t* dds_data = nullptr;
    if (size > sizeof(ktx2_identifier) && std::memcmp(load.begin, ktx2_identifier, sizeof(ktx2_identifier)) == 0) {
        const uint8_t capabilities = TEX_ktx2_can_bc3 | (load.astc ? TEX_ktx2_can_astc : 0);
        const int32_t result = TEX_read_ktx2(load.map, capabilities, load.info, ktx2);
        if (result == TEX_ktx2_not_ktx2)
            debug_log_printf(3, "KTX", "Unknown file format in %s", load.path.c_str());
        else if (result == TEX_ktx2_invalid)
            debug_log_printf(3, "KTX", "Invalid KTX file %s", load.path.c_str());
        else if (result == TEX_ktx2_unsupported)
            debug_log_printf(3, "KTX", "Unsupported KTX file %s", load.path.c_str());
        else if (result == TEX_ktx2_ok)
            from_ktx2 = decoded = true;
    } else if (std::memcmp(load.begin, "DDS ", 4) == 0) {
        int32_t mip_count = 0;
        const uint8_t* pointer = nullptr;
        if (TEX_read_dds(load.map, pointer, load.info, mip_count)) {
            dds_data = pointer;
            from_dds = decoded = true;
        }
    }
    if (decoded && !load.info.has_mips) {
        // The loaders scale by skipping stored levels; a file without them is not used.
        debug_log_printf(2, "TEX", "The texture %s has a single level and is not used", load.path.c_str());
        decoded = from_ktx2 = from_dds = false;
    }
    load.normal_kind = 2;

    if (!decoded) {
        const bool bmp = std::memcmp(load.begin, "BM", 2) == 0;
        const bool png = !bmp && std::memcmp(load.begin, png_signature, sizeof(png_signature)) == 0;
        if (!bmp && !png)
            return false;
        int64_t header_width = 0;
        int64_t header_height = 0;
        if (peek_bmp_png_size(load, png, header_width, header_height)
            && (header_width > TEX_max_file_dimension || header_height > TEX_max_file_dimension)) {
            log_too_large(load);
            return false;
        }
        const bool pow2 = (flags & TEX_load_flags::keep_npot) == 0;
        uint8_t* pixels = nullptr;
        load.info = TEX_image_info {};
        if (bmp) {
            decoded = TEX_read_bmp(load.map, pixels, load.request.format, 0, pow2, load.info);
            // The reader decodes only these layouts; for any other it has filled fewer bytes than the format
            // needs.
            if (decoded && load.info.format != gfx_render_surface_format::rgb8
                && load.info.format != gfx_render_surface_format::rgba8
                && load.info.format != gfx_render_surface_format::alpha8) {
                std::free(pixels);
                return false;
            }
        } else if (data.file_offset != 0
            || !take_prefetched(key_of(load.resolved, flags, data.keep_orientation != 0), pixels, load.info,
                load.normal_kind, decoded)) {
            decoded = TEX_read_png(load.map, pixels, load.request.format, 0, pow2, load.request.alpha_mode, load.info,
                &load.normal_kind, data.keep_orientation == 0);
        }
        load.pixels.reset(pixels, 0);
        if (!decoded || !pixels)
            return false;
        if (pow2) {
            clear_padding(pixels, load.info.format, load.info.width, load.info.height,
                TEX_next_power_of_two(load.info.width), TEX_next_power_of_two(load.info.height));
        }
        if (!convert_color_to_normal(load))
            return false;
    }

    if (load.info.width > TEX_max_file_dimension || load.info.height > TEX_max_file_dimension) {
        log_too_large(load);
        return false;
    }
    if (load.info.width < 1 || load.info.height < 1)
        return false;
    measure(load);

    if (from_dds) {
        if (!take_dds_levels(load, dds_data))
            return false;
    } else if (from_ktx2) {
        if (!take_ktx2_levels(load, ktx2))
            return false;
    } else if (!scale_bmp_png(load)) {
        return false;
    }

    const int32_t layer_count = data.layer_count;
    if (layer_count < 1) {
        debug_log_printf(3, "TEX", "The texture %s asks for %d layers", load.path.c_str(), layer_count);
        return false;
    }
    load.info.height /= layer_count;
    if (load.info.height < 1) {
        debug_log_printf(3, "TEX", "The texture %s is lower than its %d layers", load.path.c_str(), layer_count);
        return false;
    }
    return true;
}

// The half float nearest to an 8-bit unsigned normalised byte (ties to even).
uint16_t half_of_unorm8(uint8_t byte)
{
    if (byte == 0)
        return 0;
    const float value = static_cast<float>(byte) / 255.0f;
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
    uint32_t mantissa = bits & 0x7FFFFF;
    // 1/255, the smallest non-zero byte, is far above the smallest normal half (2^-14).
    if (exponent <= 0)
        return 0;
    // Round to nearest, ties to even.
    uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1)))
        ++half;
    return static_cast<uint16_t>(half);
}

// The formats the half_float flag turns into; none for the others.
gfx_render_surface_format half_float_format(gfx_render_surface_format format)
{
    using F = gfx_render_surface_format;
    switch (format) {
    case F::r8:
        return F::r16f;
    case F::rg8:
        return F::rg16f;
    case F::rgba8:
        return F::rgba16f;
    default:
        return F::none;
    }
}

gfx_render_surface_format srgb_format(gfx_render_surface_format format)
{
    using F = gfx_render_surface_format;
    switch (format) {
    case F::rgb8:
        return F::srgb8;
    case F::rgba8:
        return F::srgba8;
    case F::bgr8:
        return F::sbgr8;
    case F::bgra8:
        return F::sbgra8;
    case F::rgb_comp:
        return F::srgb_comp;
    case F::rgba_comp:
        return F::srgba_comp;
    case F::rgb_bc1:
        return F::srgb_bc1;
    case F::rgba_bc1:
        return F::srgba_bc1;
    case F::rgba_bc2:
        return F::srgba_bc2;
    case F::rgba_bc3:
        return F::srgba_bc3;
    default:
        return format;
    }
}

// The bytes of the image (every level when has_mips) times a count of layers, faces or slices.
uint64_t image_bytes(const TEX_image_info& info, int32_t layers)
{
    const int32_t one = TEX_image_data_size(info, false);
    return static_cast<uint64_t>(std::max(one, 0)) * static_cast<uint64_t>(std::max(layers, 1));
}

// How many images of the description's size an upload of the kind reads: six faces of a cube, every slice or layer
// of a 3D texture or an array, one image otherwise.
int32_t images_read_by_upload(uint32_t flags, int32_t layers)
{
    switch (flags & TEX_load_flags::kind) {
    case TEX_load_flags::kind_cube:
        return 6;
    case TEX_load_flags::kind_3d:
    case TEX_load_flags::kind_2d_array:
        return std::max(layers, 1);
    default:
        return 1;
    }
}

// The post-processing every decoded image goes through, and the descriptions. False when the load fails.
bool post_process(const TEX_obj_load_data& data, uint32_t flags, owned_pixels& pixels, TEX_obj_load_result& result,
    const std::string& path)
{
    using F = gfx_render_surface_format;
    TEX_image_info& image = result.image;
    const bool normal_filter = (flags & TEX_load_flags::normal_filter) != 0;
    const bool normal_map = (flags & TEX_load_flags::TEXTURE_NORMAL) != 0;

    if (image.format == F::rgba8 && !data.is_file && !image.has_mips && pixels.get()
        && !(flags & (TEX_load_flags::normal_filter | TEX_load_flags::linear_filter)))
        TEX_alpha_bleed(image, pixels.get());

    if ((flags & TEX_load_flags::height_to_normal) && pixels.get()) {
        // The conversion reads three or four bytes a pixel; any other layout would be read past its end.
        if (!is_rgb_or_rgba(image.format)) {
            debug_log_printf(3, "TEX", "%s: %s cannot be converted from a height map", path.c_str(),
                gfx_render_surface_format_name(image.format));
            return false;
        }
        TEX_height_to_normal(pixels.get(), image, 1.0f);
    }

    if (normal_map && normal_filter) {
        const uint8_t value = static_cast<uint8_t>(image.format);
        if (value >= static_cast<uint8_t>(F::rgb_bc1) && value <= static_cast<uint8_t>(F::rgba_bc3)) {
            result.swizzle = TEX_swizzle_rg_from_ba;
            debug_log_printf(2, "TEX", "%s compressed texture used as material source", path.c_str());
        } else if (value >= static_cast<uint8_t>(F::srgb_bc1)) {
            debug_log_printf(3, "TEX", "%s: %s cannot be used for TEXTURE_NORMAL", path.c_str(),
                gfx_render_surface_format_name(image.format));
            return false;
        } else if (image.has_mips) {
            if (image.format == F::rgb8 && pixels.get()) {
                result.swizzle = TEX_swizzle_g_constant_1;
                TEX_extract_blue_alpha(pixels.get(), image);
            } else if (image.format == F::rgba8 && pixels.get()) {
                TEX_extract_blue_alpha(pixels.get(), image);
            } else if (image.format == F::alpha8) {
                image.format = F::r8;
                result.swizzle = TEX_swizzle_r_constant_2_g_from_r;
            } else {
                result.swizzle = TEX_swizzle_rg_from_ba;
                debug_log_printf(2, "TEX", "%s cannot be compressed", path.c_str());
            }
        }
    } else if (normal_map) {
        const uint32_t color = flags & TEX_load_flags::color;
        if (image.format == F::r8 || (color & 0x9u) == 0x9u)
            result.swizzle = TEX_swizzle_r_constant_2_g_from_r;
    }

    if (flags & TEX_load_flags::half_float) {
        const F wide = half_float_format(image.format);
        if (wide != F::none) {
            // The device reads two bytes a component from here on: the bytes become real half floats.
            const uint64_t count = image_bytes(image, result.layers);
            if (pixels.get() && count > 0) {
                auto* converted = allocate_pixels(static_cast<size_t>(count) * 2);
                if (!converted)
                    return false;
                for (uint64_t i = 0; i < count; ++i) {
                    const uint16_t half = half_of_unorm8(pixels.get()[i]);
                    std::memcpy(converted + i * 2, &half, 2);
                }
                pixels.reset(converted, static_cast<size_t>(count) * 2);
            }
            image.format = wide;
            image.row_padding *= 2;
        }
    }
    if (flags & TEX_load_flags::srgb)
        image.format = srgb_format(image.format);

    // A buffer whose size is known must hold what the description announces: the upload reads that many bytes.
    if (pixels.get() && pixels.size != 0
        && image_bytes(image, images_read_by_upload(flags, result.layers)) > pixels.size) {
        debug_log_printf(3, "TEX", "The texture %s holds fewer bytes than its %dx%d %s image needs", path.c_str(),
            image.width, image.height, gfx_render_surface_format_name(image.format));
        return false;
    }

    gfx_texture_desc& texture = result.texture;
    switch (flags & TEX_load_flags::kind) {
    case TEX_load_flags::kind_3d:
        texture.type = texture_3d;
        break;
    case TEX_load_flags::kind_cube:
        texture.type = texture_cube;
        break;
    case TEX_load_flags::kind_2d_array:
        texture.type = texture_2d_array;
        break;
    case TEX_load_flags::kind_multisample:
        texture.type = texture_2d_multisample;
        break;
    default:
        texture.type = texture_2d;
        break;
    }
    texture.format = image.format;
    texture.usage = (flags & TEX_load_flags::usage_2) ? 27u : 25u;
    if (flags & TEX_load_flags::usage_4)
        texture.usage |= 4u;
    if (flags & TEX_load_flags::usage_256)
        texture.usage |= 256u;
    texture.width = static_cast<uint32_t>(image.width);
    texture.height = static_cast<uint32_t>(image.height);
    const uint32_t layers = static_cast<uint32_t>(std::max(result.layers, 1));
    if (texture.type == texture_2d_array) {
        texture.depth = 1;
        texture.layers = layers;
    } else {
        texture.depth = layers;
        texture.layers = 1;
    }
    texture.mipmapped = (flags & TEX_load_flags::mipmap) != 0;
    texture.samples = texture.type == texture_2d_multisample ? 4u : 1u;
    texture.memory_pool = data.passthrough;

    gfx_sampler_desc& sampler = result.sampler;
    uint32_t filter = gfx_filter_linear;
    if (flags & TEX_load_flags::nearest)
        filter = gfx_filter_nearest;
    else if (flags & TEX_load_flags::mipmap)
        filter = gfx_filter_linear_mip_linear;
    sampler.min_filter = filter;
    sampler.mag_filter = filter;
    sampler.wrap_s = (flags & TEX_load_flags::clamp_u) ? gfx_wrap_clamp : gfx_wrap_repeat;
    sampler.wrap_t = (flags & TEX_load_flags::clamp_v) ? gfx_wrap_clamp : gfx_wrap_repeat;
    sampler.wrap_r = (flags & TEX_load_flags::clamp_w) ? gfx_wrap_clamp : gfx_wrap_repeat;
    const uint8_t format_value = static_cast<uint8_t>(image.format);
    sampler.comparison = ((format_value >= 1 && format_value <= 5) || image.format == F::depth32f_x8)
        ? gfx_compare_greater_equal
        : gfx_compare_none;
    sampler.max_anisotropy = 1.0f;
    result.pixels = pixels.get();
    return true;
}

std::string format_value(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%1.0f", value);
    return text;
}

} // namespace TEX_load_detail

int TEX_load_texture_data(const TEX_obj_load_data& data, TEX_load_callback&& callback)
{
    using namespace TEX_load_detail;
    // The caller's block belongs to the load from here on, whatever happens.
    owned_pixels caller_block;
    caller_block.reset(data.pixels, 0);

    const uint32_t flags = data.flags;
    if (flags & TEX_load_flags::invalid) {
        VEZARI_alert("Trying to bind an invalid filter type!", data.path, "value:", format_value(flags), alert_fatal,
            __FILE__, __LINE__);
        return 0;
    }
    const uint32_t color = flags & TEX_load_flags::color;
    if (color == 0) {
        VEZARI_alert("BAD color enum for tman - see tman for valid colors!  We cannot pass 0.", data.path, "", "",
            alert_fatal, __FILE__, __LINE__);
        return 0;
    }

    TEX_obj_load_result result;
    const TEX_color_request request = TEX_map_color(color);
    result.image.format = request.format;
    result.layers = -1;
    result.source_width = data.source_width;
    result.source_height = data.source_height;
    result.normal_kind = static_cast<int32_t>(data.normal_kind);

    owned_pixels pixels;
    std::string path = data.path;
    if (data.is_file) {
        // The kept levels are copied out of the mapping, so it may close before the callback runs.
        file_load load(data);
        load.flags = flags;
        load.request = request;
        if (!decode_file(load))
            return 0;
        pixels = std::move(load.pixels);
        result.image = load.info;
        result.layers = data.layer_count;
        result.display_width = load.display_width;
        result.display_height = load.display_height;
        result.source_width = load.source_width;
        result.source_height = load.source_height;
        result.normal_kind = load.normal_kind;
        path = load.path;
    } else {
        const int32_t limit = TEX_device_max_texture_size(gfx_get_current_device());
        const int32_t checks[3] = { data.width, data.height, data.layer_count };
        for (const int32_t value : checks) {
            if (value < 1 || value > limit) {
                VEZARI_alert("Trying to create a texture either less than 1 or greater than the hw size!", data.path,
                    "value:", format_value(value), alert_fatal, __FILE__, __LINE__);
                return 0;
            }
        }
        pixels = std::move(caller_block);
        result.image = TEX_image_info { request.format, data.width, data.height, 0, data.pixels_have_mips ? 1u : 0u };
        result.display_width = data.width;
        result.display_height = data.height;
        result.layers = data.layer_count;
    }

    if (!post_process(data, flags, pixels, result, path))
        return 0;
    callback(result);
    return 1;
}

int TEX_obj::load_texture_data(
    const TEX_obj_load_data& data, std::function<void(const TEX_obj_load_result&)>&& callback)
{
    return TEX_load_texture_data(data, std::move(callback));
}

void TEX_prefetch_files(std::vector<TEX_prefetch_request> requests)
{
    using namespace TEX_load_detail;
    prefetch_store& store = the_prefetch_store();
    std::vector<std::shared_ptr<prefetched_picture>> pictures;
    for (const TEX_prefetch_request& request : requests) {
        // The file the load will open: a resource or the program's own file as named (no ASTC variant is looked
        // for: a load that finds one opens another file, and its key does not match).
        const std::string chosen = choose_file(request.path, request.path, request.flags, false);
        auto picture = std::make_shared<prefetched_picture>();
        picture->key = key_of(TEX_resolve_load_path(chosen, program_folder()), request.flags, request.keep_orientation);
        pictures.push_back(std::move(picture));
    }
    if (pictures.empty())
        return;
    {
        std::lock_guard guard(store.lock);
        store.pictures.insert(store.pictures.end(), pictures.begin(), pictures.end());
    }
    std::thread([pictures = std::move(pictures)] {
        prefetch_store& store = the_prefetch_store();
        for (const std::shared_ptr<prefetched_picture>& picture : pictures) {
            decode_ahead(*picture);
            std::lock_guard guard(store.lock);
            picture->done = true;
            store.decoded.notify_all();
        }
    }).detach();
}

void TEX_drop_prefetched_files()
{
    using namespace TEX_load_detail;
    prefetch_store& store = the_prefetch_store();
    std::unique_lock guard(store.lock);
    for (const std::shared_ptr<prefetched_picture>& picture : store.pictures) {
        store.decoded.wait(guard, [&] { return picture->done; });
        std::free(std::exchange(picture->pixels, nullptr));
    }
    store.pictures.clear();
}

uint64_t TEX_prefetched_files_taken() { return TEX_load_detail::the_prefetch_store().taken.load(); }
