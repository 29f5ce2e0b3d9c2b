/*
 * Keeps one process-wide colour table, built at compile time from a short list of rows, and turns
 * an index into the colour that drawing uses. Entries are stored untinted; the tint is multiplied
 * in on reading, so a colour passes from the table through the tint and the alpha rounding to its
 * user. Applying a colour sends that result both to the calling thread's 2D state and to the draw
 * slot of the global uniform block. The animation writes through the same range-checked setter as
 * other callers, so a pulsing colour reaches the shaders only when it is next applied.
 */
#include "core/OGL/OGL_palette.h"

#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/gfx_command_buffer.h"

#include <cmath>

namespace {

// Colours given in the 0..255 range of the design are written as exact quotients.
constexpr OGL_rgb palette_bytes(int r, int g, int b)
{
    // The casts come before the division, as integer division would turn every channel below 255
    // into 0; 129 gives about 0.506.
    return { static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f };
}

// Both ends are inclusive: the row { 24, 25 } fills two entries, and a single entry repeats its
// index.
struct palette_default {
    int first;
    int last;
    OGL_rgb color;
};

// Ranges that share a colour are one row; entries not listed are black.
constexpr palette_default palette_defaults[] = {
    { 0, 0, { 1.0f, 1.0f, 1.0f } },
    { 1, 1, { 1.0f, 0.2f, 0.2f } },
    { 2, 2, { 1.0f, 1.0f, 0.2f } },
    { 3, 3, { 0.0f, 0.8f, 0.0f } },
    { 4, 4, { 0.4f, 0.4f, 1.0f } },
    { 8, 8, { 0.7f, 0.7f, 0.7f } },
    { 22, 22, palette_bytes(14, 16, 16) },
    { 23, 23, palette_bytes(0, 129, 179) },
    { 24, 25, palette_bytes(179, 188, 189) },
    { 26, 26, palette_bytes(6, 155, 206) },
    { 27, 27, palette_bytes(1, 92, 125) },
    { 28, 28, palette_bytes(15, 181, 232) },
    { 29, 29, palette_bytes(41, 47, 54) },
    { 30, 30, palette_bytes(6, 7, 7) },
    { 31, 31, palette_bytes(21, 25, 26) },
    { 32, 32, palette_bytes(35, 40, 46) },
    { 33, 33, palette_bytes(73, 80, 87) },
    { 34, 34, palette_bytes(108, 117, 125) },
    { 35, 35, palette_bytes(150, 54, 114) },
    { 36, 36, palette_bytes(137, 149, 155) },
    { 37, 37, palette_bytes(186, 65, 69) },
    { 38, 38, palette_bytes(119, 198, 247) },
    { 39, 39, palette_bytes(29, 160, 242) },
    { 40, 40, palette_bytes(22, 120, 181) },
    { 41, 41, palette_bytes(41, 171, 226) },
    { 42, 42, palette_bytes(251, 176, 59) },
    { 43, 43, palette_bytes(237, 30, 121) },
    { 44, 44, { 1.0f, 1.0f, 1.0f } },
    { 45, 45, palette_bytes(131, 195, 239) },
    { 46, 46, palette_bytes(239, 238, 131) },
    { 47, 47, palette_bytes(131, 239, 144) },
    { 51, 51, { 1.0f, 1.0f, 1.0f } },
    { 52, 52, { 0.4f, 1.0f, 0.4f } },
    { 53, 53, { 1.0f, 0.4f, 0.4f } },
    { 54, 54, { 1.0f, 1.0f, 0.6f } },
    { 55, 55, { 0.7f, 0.7f, 1.0f } },
    { 56, 56, { 1.0f, 0.5f, 0.0f } },
    { 57, 57, { 0.8f, 0.8f, 0.8f } },
    { 58, 58, { 0.0f, 1.0f, 0.0f } },
    { 59, 59, { 1.0f, 0.2f, 0.2f } },
    { 60, 60, { 1.0f, 1.0f, 0.2f } },
    { 61, 61, { 0.4f, 0.4f, 1.0f } },
    { 62, 62, { 0.5f, 0.3f, 0.0f } },
    { 63, 63, { 0.5f, 0.5f, 0.5f } },
    { 64, 64, { 0.0f, 0.6f, 0.0f } },
    { 65, 65, { 0.6f, 0.2f, 0.0f } },
    { 66, 66, { 1.0f, 1.0f, 0.0f } },
    { 67, 67, { 0.2f, 0.2f, 0.8f } },
    { 68, 68, { 1.0f, 0.4f, 0.0f } },
    { 69, 69, { 0.2f, 0.2f, 0.2f } },
    { 70, 70, { 0.0f, 0.2f, 0.0f } },
    { 71, 71, { 1.0f, 0.0f, 0.0f } },
    { 72, 72, { 0.6f, 0.6f, 0.0f } },
    { 73, 73, { 0.15f, 0.15f, 0.6f } },
    { 74, 74, { 1.0f, 0.9f, 0.4f } },
    { 76, 76, { 0.0f, 0.1f, 0.0f } },
    { 77, 77, { 1.0f, 0.4f, 1.0f } },
    { 78, 78, { 0.5f, 0.0f, 0.5f } },
    { 79, 79, { 1.0f, 0.0f, 1.0f } },
    { 80, 80, { 0.0f, 1.0f, 1.0f } },
    { 81, 81, { 1.0f, 1.0f, 0.0f } },
    { 88, 88, palette_bytes(216, 199, 255) },
    { 91, 91, { 0.2f, 1.0f, 0.0f } },
    { 92, 92, { 0.568f, 0.855f, 1.0f } },
    { 93, 93, { 0.839f, 0.929f, 0.992f } },
    { 94, 94, { 0.094f, 0.365f, 0.486f } },
    { 95, 95, { 0.196f, 0.314f, 0.353f } },
    { 96, 96, { 0.956f, 0.396f, 0.329f } },
    { 97, 97, { 0.98f, 0.827f, 0.454f } },
    { 98, 98, { 0.882f, 0.635f, 0.02f } },
    { 99, 99, { 0.95f, 0.4f, 0.16f } },
};

bool palette_in_range(int index) { return index >= 0 && index < OGL_palette_size; }

constexpr OGL_palette make_default_palette()
{
    OGL_palette palette;
    // Rows are copied in order with no range check, so a later row would win an overlap. The
    // constinit table below forces compile-time evaluation, where a row reaching index 100 fails
    // to build instead of writing past the array.
    for (const palette_default& row : palette_defaults)
        for (int i = row.first; i <= row.last; ++i)
            palette.entries[i] = row.color;
    return palette;
}

// Main thread only, like every user of the table. Constant-initialised, so the built-in colours are in place
// before any static initialiser of another file could draw.
constinit OGL_palette s_palette = make_default_palette();

}

// The reference is mutable, and writes through it bypass the index check in OGL_palette_set.
OGL_palette& OGL_get_palette() { return s_palette; }

// Replaces the whole record, run-time changes included: entries 82 to 87 and 89 have no default
// row, so they turn black until they are set again.
void OGL_palette_init_defaults() { s_palette = make_default_palette(); }

void OGL_palette_set(int index, float r, float g, float b)
{
    // Channels are stored as given, without clamping.
    if (palette_in_range(index))
        s_palette.entries[index] = { r, g, b };
}

OGL_rgb OGL_palette_color(int index)
{
    if (!palette_in_range(index))
        return {};
    const OGL_palette& palette = s_palette;
    OGL_rgb color = palette.entries[index];
    // The tint scales a local copy, so repeated reads don't compound it. Index 9 is the last one
    // tinted.
    if (index < OGL_palette_tinted_entries) {
        color.r *= palette.tint.r;
        color.g *= palette.tint.g;
        color.b *= palette.tint.b;
    }
    return color;
}

OGL_rgba OGL_palette_rgba(int index, float alpha)
{
    const OGL_rgb color = OGL_palette_color(index);
    // The comparison is strict: 0.995 becomes 1, while 0.99f stays as it is. Values above 1 also
    // come down to 1, but negative ones pass through unchanged.
    return { color.r, color.g, color.b, alpha > 0.99f ? 1.0f : alpha };
}

void OGL_palette_apply(int index, float alpha)
{
    const OGL_rgba color = OGL_palette_rgba(index, alpha);
    // The thread's colour and the uniform slot get the same tinted, alpha-adjusted value; changing
    // one without the other would let them disagree about the current colour.
    float* current = OGL_thread().color;
    current[0] = color.r;
    current[1] = color.g;
    current[2] = color.b;
    current[3] = color.a;
    OGL_set_color_slot(OGL_color_slot_draw, color);
}

void OGL_set_color_slot(uint32_t slot, float r, float g, float b, float a)
{
    // The first argument is the component count the device hook receives.
    gfx_set_global_uniform(4, slot, r, g, b, a);
}

void OGL_set_color_slot(uint32_t slot, const OGL_rgba& color)
{
    OGL_set_color_slot(slot, color.r, color.g, color.b, color.a);
}

void OGL_palette_animate(float t)
{
    // s swings between 0.8 and 1.0, one pulse taking about 0.63 seconds. At t = 0 it is 0.9, which
    // makes entry 84 (0.9, 0.27, 0.27).
    const float s = std::sin(10.0f * t) * 0.1f + 0.9f;
    OGL_palette_set(82, s, s, s);
    OGL_palette_set(83, s, 0.5f * s, 0.0f);
    OGL_palette_set(84, s, 0.3f * s, 0.3f * s);
    OGL_palette_set(85, 0.3f * s, 0.3f * s, s);
    OGL_palette_set(86, 0.2f * s, 0.8f * s, 0.2f * s);
    OGL_palette_set(87, 0.7f * s, 0.7f * s, 0.2f * s);
}
