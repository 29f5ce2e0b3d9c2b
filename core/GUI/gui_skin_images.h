#pragma once
// The skin library's images: resolving an image name to the embedded resource (or file) for the UI scale, the
// per-frame image cache, the re-pack of button skins with their soft drop shadow, and the drawing of one cell of
// a skin image into a rectangle (nine-slice, three-slice, natural size, stretched, aspect fit or cover).
//
// A missing image is fatal: its first request logs "Missing resource: <name>" (category "GUI", level 3) and
// raises a type 4 alert, which ends the program; every request of a missing name is reported again. An empty
// name (an empty skin set's entry) is no image: it has no size and draws nothing, and is not reported. The image
// test walks every name the toolkit can ask for, so that this never happens to a user.
//
// The program puts the library behind the toolkit's seams (gui_skin.h) with the records below, in its wiring, and
// hooks the cache release into the post pass (gui_skin_hook_cache_release). Main thread only; the caches are plain
// globals that live for the run.

#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class OGL_draw_context;
class TEX_obj;
struct OGL_font_services;
struct gui_placard_services;

// One image of the cache: the texture and how to cut it.
struct gui_cached_image {
    TEX_obj* texture = nullptr; // one reference of the texture manager's, held by the cache
    float density = 0.0f; // image pixels per UI unit
    int32_t width = 0; // the source image in pixels, without padding
    int32_t height = 0;
    int32_t columns = 0; // the cell grid as the first lookup gave it
    int32_t rows = 0;
    int32_t padding = 0; // transparent pixels around every cell: 7 for shadowed skins
    uint8_t frame_stamp = 0; // the frame counter of the last frame that looked it up
};

// The texture option words of the three image types (0 and any other value, 1, 2).
uint32_t gui_image_type_option_word(int32_t image_type);

// ---- Resolution ----

// The resource path to load for a requested image name at the current UI scale: the first of the candidate
// scales S, floor(S) + 1, then int(S) - 1 down to 1 (without S) whose "RESOURCE:<base>@<v>x.<ext>" exists ("@1.5x"
// for 1.5, "@2x" … "@10x", no suffix for 1), a base ending in "2x" standing for a half-size name; the name itself
// when it is an existing file. Remembered for the run. False when nothing exists.
bool gui_resolve_image_path(std::string_view name, std::string& path, int32_t& high_resolution, float& scale);

// ---- The cache ----

// The cached image for the name, loaded on first use (a shadowed skin re-packed with its shadow) and stamped with
// this frame's counter. Null only after a missing image was reported (the real program has ended by then).
// The pointer is good until the next lookup of another image.
gui_cached_image* gui_get_image(std::string_view name, int32_t columns, int32_t rows, int32_t image_type);

// Releases every image not stamped with the frame counter: its texture reference is dropped and its entry freed,
// so an image not drawn in a frame is loaded again when it is next needed. The post pass calls it.
void gui_release_unused_images(uint8_t frame_counter);

// Images in the cache now.
size_t gui_image_cache_count();

// ---- Shadowed skins ----

// Whether the name (compared whole, extension included) is one of the skins re-packed with a drop shadow, and
// which sides of its cells stay without shadow (segments that join a neighbour).
bool gui_is_shadowed_skin(std::string_view name, bool& no_left_shadow, bool& no_right_shadow);

// The re-pack of an RGBA8 image (rows bottom-up) cut into columns x rows cells: every cell gets a transparent
// border of padding pixels and a blurred black shadow 2 pixels right and 3 below its shape, at shadow_alpha;
// the flags clear the shadow on the left or right side of every cell. Answers the padded image.
std::vector<uint8_t> gui_repack_skin_pixels(const uint8_t* pixels, int32_t width, int32_t height, int32_t columns,
    int32_t rows, int32_t padding, float shadow_alpha, bool no_left_shadow, bool no_right_shadow, int32_t& out_width,
    int32_t& out_height);

// Reads the file or resource, re-packs it (gui_repack_skin_pixels with the tunable shadow alpha) and hands it to
// the texture manager; width and height get the source size. Null when it cannot be read or decoded.
TEX_obj* gui_load_skin_texture(const std::string& path, uint32_t option_word, int32_t columns, int32_t rows,
    int32_t padding, int32_t& width, int32_t& height, bool no_left_shadow, bool no_right_shadow);

// ---- Geometry and drawing ----

// What the geometry needs of an image.
struct gui_skin_image_metrics {
    int32_t width = 0;
    int32_t height = 0;
    int32_t padding = 0;
    float density = 1.0f;
};

// The 4 x 4 vertex grid of one skin draw: columns x[i] with texture u[i], rows y[j] with v[j]; vertex 4j + i.
struct gui_skin_mesh {
    float x[4] {};
    float y[4] {};
    float u[4] {};
    float v[4] {};
};

// The mesh of the draw's cell over its rectangle, padding included.
gui_skin_mesh gui_skin_image_mesh(const gui_skin_image_metrics& image, const gui_skin_draw& draw);

// The 54 indices of the nine quads of a mesh, cells from the bottom row: (q + 1, q, q + 4), (q + 1, q + 4, q + 5).
inline constexpr int32_t gui_skin_mesh_vertex_count = 16;
inline constexpr int32_t gui_skin_mesh_index_count = 54;
void gui_skin_mesh_indices(uint32_t base, uint32_t out[gui_skin_mesh_index_count]);

// The integer rectangle a draw would cover, padding included; nothing is drawn. Empty for a missing image.
gui_rect gui_get_skin_image_rect(const gui_skin_draw& draw);

// The library's own draws behind the seams: one indexed batch of 16 vertices; a piece as one quad.
void gui_skin_draw_image(OGL_draw_context& context, const gui_skin_draw& draw);
void gui_skin_draw_image_piece(OGL_draw_context& context, const gui_skin_piece_draw& draw);
// The image's cell-less size in UI units (pixels / density, truncated); false when missing (reported).
bool gui_skin_image_size_units(std::string_view image, int32_t& width, int32_t& height);

// ---- Installing ----

// The records that put the library behind the toolkit's seams, each whole: the skin images (gui_skin_services);
// the texts are gui_text_services_record (gui_skin_text.h). The 2D layer's font-id measures read the library's
// font table (OGL_font_services), and the placards set the accent colour through it (gui_placard_services). The
// program installs all four once, in its wiring; tests that want the real library install them themselves.
gui_skin_services gui_skin_services_record();
OGL_font_services gui_skin_font_services();
gui_placard_services gui_skin_placard_services();
// Hooks the image cache's release of unused images into the post pass. The program's start-up, once.
void gui_skin_hook_cache_release();

// Forgets the resolutions and empties the cache (dropping its texture references). Tests only.
void gui_skin_reset_for_tests();
