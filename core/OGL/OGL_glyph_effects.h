#pragma once
// Glyph effects: the four CPU routines that turn a rendered glyph bitmap into what a font packs into its atlas
// (a plain copy, an outline, a blur, a two-colour vertical gradient), and the start-up registration of the blur
// and image-stacking compute programs.
//
// The effect table is a process-wide constant of four records; a font copies one record when it loads (OGL_font)
// and keeps its own copy, whose fields init fills for that font. The routines are pure functions of their
// arguments: they touch nothing but the record they are given and the destination texels, so any thread may run
// them; fonts run them on the drawing thread.
//
// Bitmaps are row-major 8-bit coverage with the bottom row first. apply writes only inside the output rectangle
// it is given (width x height texels at the destination): parts of a bitmap placed outside it are clipped, never
// written past a row or past the rectangle.
//
// Index:
//   OGL_glyph_bounds, OGL_glyph_bitmap
//   OGL_glyph_effect and the effect table
//   the Gaussian kernel and the blur the blur effect runs (exposed for the font and its tests)
//   ogl_blur_init, OGL_draw_blurred_rect

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class UTL_continuation_group;
class gfx_shader_module;

// A rectangle in pixels with y up; x1 and y1 exclusive. All zero stands for "no bitmap" (an absent outline).
struct OGL_glyph_bounds {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;

    friend bool operator==(const OGL_glyph_bounds&, const OGL_glyph_bounds&) = default;
};

// A coverage bitmap: rows bytes apart (pitch >= width), the bottom row first. Not owned.
struct OGL_glyph_bitmap {
    const uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t rows = 0;
    int32_t pitch = 0;
};

// The effect indices of the table.
enum OGL_glyph_effect_index : uint32_t {
    OGL_glyph_effect_plain = 0,
    OGL_glyph_effect_outline = 1,
    OGL_glyph_effect_blur = 2,
    OGL_glyph_effect_gradient = 3,
};
inline constexpr uint32_t OGL_glyph_effect_count = 4;

struct OGL_glyph_effect;

// init (effect, parameter, pixel size, parameter): fills the record's fields for one font.
using OGL_glyph_effect_init_fn = void (*)(OGL_glyph_effect& effect, float parameter, int32_t pixel_size, float again);
// bounds (effect, glyph bounds, outline bounds, output bounds): the rectangle the packed image covers.
using OGL_glyph_effect_bounds_fn = void (*)(const OGL_glyph_effect& effect, const OGL_glyph_bounds& glyph,
    const OGL_glyph_bounds& outline, OGL_glyph_bounds& output);
// apply (effect, glyph, glyph x, glyph y, outline, outline x, outline y, destination, bytes per texel, row pitch,
// width, height): writes the packed image. (glyph x, glyph y) and (outline x, outline y) place the bitmaps inside
// the output rectangle; destination is its corner texel (row 0 = the bottom row); the outline may be null.
using OGL_glyph_effect_apply_fn = void (*)(const OGL_glyph_effect& effect, const OGL_glyph_bitmap& glyph,
    int32_t glyph_x, int32_t glyph_y, const OGL_glyph_bitmap* outline, int32_t outline_x, int32_t outline_y,
    uint8_t* destination, int32_t bytes_per_texel, size_t row_pitch, int32_t width, int32_t height);

// One record of the effect table. A font holds a copy.
struct OGL_glyph_effect {
    // 1: the atlas texels of a font using the effect have two bytes (glyph, then border or second colour).
    uint32_t two_channel = 0;
    // The effect's own value as init set it: the outline factor, the blur radius in pixels or the gradient's
    // strength per row.
    float parameter = 0.0f;
    // Above 0: the font strokes every glyph with radius pixel size x factor.
    float outline_width_factor = 0.0f;
    // Pixels; the font's extra width and its effect offset.
    int32_t margin1 = 0;
    int32_t margin2 = 0;
    OGL_glyph_effect_init_fn init = nullptr;
    OGL_glyph_effect_bounds_fn bounds = nullptr;
    OGL_glyph_effect_apply_fn apply = nullptr;
};

// The table: plain, outline, blur, gradient, with their fields as init has not yet touched them.
std::span<const OGL_glyph_effect, OGL_glyph_effect_count> OGL_glyph_effects();
// A copy of record index; an index outside the table gives the plain effect (a font file's setting never
// selects a routine that does not exist).
OGL_glyph_effect OGL_glyph_effect_copy(uint32_t index);

// The blur's integer kernel for sigma, extent 2: half-width ceil(2 sigma), normalised Gaussian weights truncated to
// multiples of 1/256, outer zero pairs trimmed while at least two entries remain. Never empty: a sigma of 0 or
// less (or not a number) is the one-tap identity kernel {256}. A sigma above 128 pixels is taken as 128, and the
// blur effect's bounds grow by at most 256 pixels a side, whatever a font's settings ask for.
std::vector<int32_t> OGL_gaussian_kernel(float sigma);

// Blurs channel 0 of a width x height rectangle of texels in place with the kernel: rows first into a zeroed
// scratch of width x height bytes, then columns back. Samples outside a line count as 0; each sum is shifted right
// by 8 and kept at most 255.
void OGL_blur_texels(uint8_t* destination, int32_t bytes_per_texel, size_t row_pitch, int32_t width, int32_t height,
    std::span<const int32_t> kernel);

// The program names of the compute programs ogl_blur_init registers.
inline constexpr const char* OGL_gstack_module_name = "gstack";
inline constexpr const char* OGL_in_place_blur_module_name = "in_place_blur";
inline constexpr const char* OGL_single_pass_blur_module_name = "single_pass_blur";

// The define values of the "gstack" pipelines prepared at start-up, in define order (GSTACK_MODE, FORMAT, COLOR,
// OUTPUT_FORMAT, GAMMA, FILTER_NAN): every combination except COLOR 1 with GSTACK_MODE 1 or 2 or with GAMMA 1.
std::vector<std::vector<uint32_t>> OGL_gstack_startup_keys();

// Start-up (continuation group), once among the module initialisers, on a thread with a current device: creates
// the three compute modules through the device's shader-module factory and adds to each a build callback that
// requests its prepared pipelines on the group (again whenever the module is rebuilt). The modules live for the
// rest of the run; a second call does nothing.
void ogl_blur_init(UTL_continuation_group* group);
// The module of that name ogl_blur_init made (null before it ran, or for another name).
gfx_shader_module* OGL_blur_module(const char* name);

// The widget toolkit's blurred backdrop. This system has no backdrop shader, so it draws nothing, records nothing
// and changes no state; it returns at once.
void OGL_draw_blurred_rect(float x, float y, float width, float height, float angle, float radius);
