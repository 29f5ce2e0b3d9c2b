#pragma once
// Texture data loading: one call turns a texture request (a file by path, optionally at a byte offset, or a block
// of caller pixels) into a pixel block with its complete texture and sampler descriptions, and hands that to a
// callback. It finds which file to read (KTX2, DDS, PNG or BMP versions of the same name), decodes it, applies
// the conversions the flags ask for, scales it to the resolution setting (skipping stored mip levels or building
// a shorter chain on the CPU) and fills the descriptions. The texture object's upload step is the callback
// (TEX_obj::load_texture_data is this function).
//
// Ownership: the loader owns every pixel buffer it makes and the caller's pixel block (TEX_obj_load_data::pixels,
// allocated with malloc or flagging_malloc) from the moment of the call, and frees them after the callback has
// returned, also when the load fails. The callback must copy what it keeps.
//
// Content of a file never ends the program: a file that cannot be read, is malformed, too large, of a format the
// loader cannot flip, or unusable for the request fails the load (result 0, callback not run) with a log line.
// Only programming errors of the requester are fatal: flag bit 31 set, colour 0, or caller pixels whose size
// lies outside 1 .. the device's maximum texture size.
//
// Threads: re-entrant. All state lives on the caller's stack and in the loader's own buffers; the settings are
// read without locks. The device queries (ASTC support, maximum texture size) use the calling thread's current
// graphics device; without one the loader assumes no ASTC and the 8192-pixel limit of the file checks.
//
// Index:
//   the flags word (TEX_load_flags) and the colour table (tman_color, TEX_color_request)
//   the settings (zire/tex_res, zire/comp_texes, textures/good_minify) and the resolution factor
//   the request (TEX_obj_load_data) and the result (TEX_obj_load_result)
//   the load itself and the helpers behind its file choice

#include "core/TEX/TEX_image.h"
#include "core/TEX/TEX_readers.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/gfx_texture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TEX_load_hook;
class gfx_logical_device;
struct tunable_var;

// The 32-bit flags word a requester gives; it steers the whole load. Bits 11, 12 and 18 have no effect on
// loading.
namespace TEX_load_flags {
inline constexpr uint32_t color = 0xFu; // bits 0-3: a tman_color value; 0 is invalid
inline constexpr uint32_t color_normal_candidate = 0x4u; // bit 2: colours 4-7 and 12-15 may become normal maps
inline constexpr uint32_t kind = 0x70u; // bits 4-6: the texture kind, one of the kind_ values below
inline constexpr uint32_t kind_2d = 0x00u; // plain 2D (any value not listed here is taken as this)
inline constexpr uint32_t kind_3d = 0x10u; // layers stored one above the other are depth slices
inline constexpr uint32_t kind_cube = 0x20u; // six faces per level
inline constexpr uint32_t kind_2d_array = 0x30u;
inline constexpr uint32_t kind_multisample = 0x40u; // four samples
inline constexpr uint32_t normal_filter = 1u << 7; // normal-map mip filter and checks
inline constexpr uint32_t linear_filter = 1u << 8; // plain box mip filter (linear data)
inline constexpr uint32_t mipmap = 1u << 9; // the texture has a mip chain
inline constexpr uint32_t nearest = 1u << 10; // nearest filtering, before mipmap's filters
inline constexpr uint32_t gui = 1u << 11; // set by the GUI's requests; no effect on loading
inline constexpr uint32_t exact_file = 1u << 13; // no DDS preference, no colour-to-normal conversion
inline constexpr uint32_t clamp_v = 1u << 14;
inline constexpr uint32_t clamp_u = 1u << 15;
inline constexpr uint32_t clamp_w = 1u << 16;
inline constexpr uint32_t half_float = 1u << 17; // relabels r8, rg8, rgba8 as their 16-bit float formats
inline constexpr uint32_t srgb = 1u << 19; // relabels the colour formats as their sRGB forms
inline constexpr uint32_t usage_2 = 1u << 20; // usage word 27 instead of 25
inline constexpr uint32_t keep_npot = 1u << 21; // sizes that are not powers of two stay (no padding)
inline constexpr uint32_t quiet_npot = 1u << 22; // no warning for such sizes
inline constexpr uint32_t res_up = 1u << 23; // resolution factor doubled, at most 1
inline constexpr uint32_t res_down = 1u << 24; // resolution factor halved
inline constexpr uint32_t res_max = 1u << 25; // the resolution setting is ignored (factor 1)
inline constexpr uint32_t height_to_normal = 1u << 26; // the height in channel b becomes a normal map
inline constexpr uint32_t usage_256 = 1u << 27;
inline constexpr uint32_t usage_4 = 1u << 28;
inline constexpr uint32_t lookup_mark = 1u << 29; // cleared by the texture object's constructor; the manager's
inline constexpr uint32_t TEXTURE_NORMAL = 1u << 30; // a normal map; part of the manager's registry key
inline constexpr uint32_t invalid = 1u << 31; // must be clear: fatal at load time
} // namespace TEX_load_flags

// The pixel layout asked of the readers (bits 0-3 of the flags). 11 to 15 ask for rgb8 like 1; 12 to 15 may
// also become normal maps (bit 2).
enum class tman_color : uint32_t {
    invalid = 0,
    rgb = 1,
    rgba = 2,
    alpha = 3,
    rgb_by_file = 4, // PNG: grey files give alpha8, colour files rgb8, files with alpha rgba8
    rgb_match_alpha = 5, // PNG: rgb8, or rgba8 when the file has alpha
    rgba_match_alpha = 6, // PNG: rgba8, or rgb8 when the file has none
    depth = 7,
    bgra = 8,
    red = 9,
    rg = 10,
};

// What a colour asks of the readers.
struct TEX_color_request {
    gfx_render_surface_format format = gfx_render_surface_format::none;
    int32_t alpha_mode = TEX_png_alpha_fixed_mode; // the PNG reader's alpha mode (TEX_readers.h)
};

// The colour table for a colour value (0 to 15; only the low four bits are looked at). Colour 0 gives format
// none; the loader treats it as fatal.
[[nodiscard]] TEX_color_request TEX_map_color(uint32_t color);

// The settings the loader reads by name, registered before main ("textures/good_minify" by the graphics layer's
// settings). Tests set them with tunable_set_int / tunable_set_float and put the old value back.
//   "zire/tex_res" (integer, 0): the resolution step, see TEX_resolution_scale.
//   "zire/comp_texes" (integer, 0): non-zero prefers DDS files over PNG.
//   "textures/good_minify" (float, 1): non-zero builds scaled mip chains on the CPU with TEX_make_mipmaps.
tunable_var& TEX_tex_res_tunable();
tunable_var& TEX_comp_texes_tunable();
tunable_var& TEX_good_minify_tunable();

// The factor of "zire/tex_res": 0 gives 1/32, 1 1/16, 2 1/8, 3 1/4, 4 1/2, anything else 1.
[[nodiscard]] float TEX_resolution_scale();

// What the loader is asked to load. Built by the texture object for each load; read only.
struct TEX_obj_load_data {
    std::string path; // a file path ("RESOURCE:" for an embedded resource), or the texture's name for pixel data
    uint8_t is_file = 0;
    uint64_t file_offset = 0; // where the image starts inside the file (0: the whole file)
    uint8_t* pixels = nullptr; // pixel data (is_file 0): owned by the loader from the call on
    int32_t pixels_have_mips = 0; // the pixel block holds the full mip chain after level 0
    uint32_t flags = 0; // TEX_load_flags
    int32_t missing_policy = 0; // what the texture object does when the load fails; unused by the loader
    uint32_t normal_kind = 0; // fed back from an earlier load
    int32_t source_width = 0; // pixel data: the caller's size; 0 for files
    int32_t source_height = 0;
    int32_t width = 0; // pixel data: the block's size; 0 for files
    int32_t height = 0;
    int32_t layer_count = 1; // array layers or depth slices stored one above the other in the image
    float scale = 1.0f;
    uint8_t reserved = 0;
    TEX_load_hook* load_hook = nullptr; // not owned; may rewrite the path and lower the scale
    uint32_t passthrough = 0; // handed unchanged to the device as the description's last field (its memory pool)
    uint8_t keep_orientation = 0; // leave rows in file order
};

// What a successful load hands to the callback.
struct TEX_obj_load_result {
    // Format, size and has_mips of the pixels below: the size of the level kept, which is the display size unless
    // a file stops short of the level the resolution factor asks for.
    TEX_image_info image;
    int32_t layers = -1; // the layer count after post-processing
    int32_t display_width = 0; // decoded size x resolution factor, truncated
    int32_t display_height = 0;
    int32_t source_width = 0; // the decoded size before scaling (pixel data: the request's source size)
    int32_t source_height = 0;
    int32_t normal_kind = 0; // 2 for files unless the PNG reader says otherwise; kept for pixel data
    gfx_texture_desc texture; // complete description for the device's texture factory
    gfx_sampler_desc sampler;
    uint32_t swizzle = 0; // component swizzle of the texture's view, 0 for none (see TEX_swizzle_*)
    uint8_t* pixels = nullptr; // level 0, then the smaller levels when image.has_mips; the loader's buffer
};

// Swizzle words the loader chooses: one byte per output channel (r, g, b, a from the low byte), 0 keeps the
// channel, 3 to 6 select r, g, b, a, 1 and 2 are the device's two constant selectors.
inline constexpr uint32_t TEX_swizzle_rg_from_ba = 0x605; // r from b, g from a
inline constexpr uint32_t TEX_swizzle_g_constant_1 = 0x100; // g set to constant selector 1
inline constexpr uint32_t TEX_swizzle_r_constant_2_g_from_r = 0x302; // r constant selector 2, g from r

using TEX_load_callback = std::function<void(const TEX_obj_load_result&)>;

// The load (TEX_obj::load_texture_data forwards here). 1 when the image was decoded and the callback ran, 0
// otherwise (the callback then did not run). Frees every buffer, the caller's pixel block included, before it
// returns.
int TEX_load_texture_data(const TEX_obj_load_data& data, TEX_load_callback&& callback);

// Start-up help: the pictures a program's first frames draw, decoded ahead on a thread of their own while the
// program goes on with work that needs no pixels (starting the graphics device, say). Each request names a file
// as a later load will (path, TEX_load_flags, keep_orientation); a PNG file among them is decoded the way that
// load would decode it. A load whose file, colour, size rule and row order match takes the decoded picture,
// waiting for it if the decode still runs, instead of decoding the file again; everything after the decode (the
// conversions, the scaling, the levels) runs at the load as always, so the texture is the same either way. Each
// picture is taken once; a request whose load differs is never taken and only costs its decode and its memory
// until TEX_drop_prefetched_files. Any thread; the decode thread reads files only.
struct TEX_prefetch_request {
    std::string path;
    uint32_t flags = 0;
    bool keep_orientation = false;
};
void TEX_prefetch_files(std::vector<TEX_prefetch_request> requests);

// Frees the prefetched pictures no load took (after waiting for their decodes).
void TEX_drop_prefetched_files();

// How many loads took a prefetched picture since the program started.
[[nodiscard]] uint64_t TEX_prefetched_files_taken();

// The resolution factor of a load: 1 with res_max, else TEX_resolution_scale; doubled (at most 1) with res_up,
// halved with res_down; at most hook_scale; never below one pixel in either dimension; halved while the scaled
// size exceeds the device's maximum texture size.
[[nodiscard]] float TEX_compute_load_scale(
    const TEX_obj_load_data& data, float hook_scale, int32_t width, int32_t height);

// The same with the device given (null: no device limit beyond TEX_max_file_dimension).
[[nodiscard]] float TEX_compute_load_scale_for(
    const TEX_obj_load_data& data, float hook_scale, int32_t width, int32_t height, const gfx_logical_device* device);

// No image file larger than this in either dimension is loaded (the readers' own limit).
inline constexpr int32_t TEX_max_file_dimension = TEX_max_image_dimension;

// The device's maximum texture size, or TEX_max_file_dimension when there is no device or it reports none.
[[nodiscard]] int32_t TEX_device_max_texture_size(const gfx_logical_device* device);

// Whether the device samples ASTC textures (false without a device, and on devices without ASTC formats).
[[nodiscard]] bool TEX_device_supports_astc(const gfx_logical_device* device);

// The candidate file names of a requested path, in the order of their fields. KTX2: everything after the last
// "." replaced by "ktx2" (".ktx2" appended without a "."); DDS, PNG, BMP: a four-character extension (the
// fourth-last character is ".") cut, then ".dds", ".png" or ".bmp" appended.
struct TEX_file_candidates {
    std::string ktx2;
    std::string dds;
    std::string png;
    std::string bmp;
};
[[nodiscard]] TEX_file_candidates TEX_make_file_candidates(std::string_view path);

// The ASTC variant of a path: its last three characters replaced by "astc.ktx2" (name.png gives
// name.astc.ktx2). Empty for paths of four characters or fewer.
[[nodiscard]] std::string TEX_astc_variant(std::string_view path);

// Where a file path is read from: a path beginning with "RESOURCE:" is returned as it is (never looked up on
// disk); an absolute path stays; a relative path is taken below program_folder (normally the running program's
// folder), never below the working folder.
[[nodiscard]] std::string TEX_resolve_load_path(std::string_view path, std::string_view program_folder);
