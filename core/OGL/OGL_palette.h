#pragma once
// The 2D layer's colour table: 100 numbered RGB colours that widgets, text styles and the draw context name by
// index, and the colour slots of the global uniform block through which a colour reaches the 2D shaders.
//
// The table is one process-wide record, filled with its built-in colours by a static initialiser before main
// (OGL_palette_init_defaults may be called again to restore them). A few entries change at run time: the
// pulsing status colours 82 to 87 every frame, and entry 89 from the toolkit's palette image.
//
// Threads: the table is read and written on the main thread only. OGL_palette_apply and OGL_set_color_slot
// write the calling thread's 2D state and the global uniform block, so they run on a drawing thread that has
// its OGL_thread_state.

#include <cstdint>

inline constexpr int OGL_palette_size = 100;
// Entries below this index are multiplied by the tint wherever a palette colour is used.
inline constexpr int OGL_palette_tinted_entries = 10;

// Vectors of the global uniform block that carry colours to the 2D shaders.
inline constexpr uint32_t OGL_color_slot_draw = 2; // the draw colour
inline constexpr uint32_t OGL_color_slot_outline = 7; // the outline (second) colour of text
inline constexpr uint32_t OGL_color_slot_legacy = 12; // written by the legacy 2D state

// Entries the frame timer animates, and the accent colour the widget toolkit takes from its palette image.
inline constexpr int OGL_palette_first_pulsing = 82;
inline constexpr int OGL_palette_last_pulsing = 87;
inline constexpr int OGL_palette_accent = 89;

struct OGL_rgb {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;

    friend bool operator==(const OGL_rgb&, const OGL_rgb&) = default;
};

struct OGL_rgba {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;

    friend bool operator==(const OGL_rgba&, const OGL_rgba&) = default;
};

struct OGL_palette {
    // Always (1, 1, 1) here; kept so that a tint can be brought back without touching every caller.
    OGL_rgb tint { 1.0f, 1.0f, 1.0f };
    OGL_rgb entries[OGL_palette_size];
};

// The global table (main thread).
OGL_palette& OGL_get_palette();

// Fills the global table with the tint (1, 1, 1) and the built-in colours. Runs before main; callable again.
void OGL_palette_init_defaults();

// Replaces one entry. An index outside 0..99 changes nothing.
void OGL_palette_set(int index, float r, float g, float b);

// Entry index as it is drawn: multiplied by the tint below index 10. An index outside 0..99 reads as black, so a
// bad index from a caller never reads past the table.
[[nodiscard]] OGL_rgb OGL_palette_color(int index);

// The colour OGL_palette_apply makes current: the drawn entry with the alpha, an alpha above 0.99 raised to
// exactly 1 (so fades that end a hair short of opaque still blend as opaque).
[[nodiscard]] OGL_rgba OGL_palette_rgba(int index, float alpha);

// Makes OGL_palette_rgba(index, alpha) the calling thread's current colour and writes it to the draw-colour
// slot at once.
void OGL_palette_apply(int index, float alpha);

// Writes one vec4 of the global uniform block (slot 0..12). An unchanged value costs nothing; a changed one
// marks the block for upload before the next draw.
void OGL_set_color_slot(uint32_t slot, float r, float g, float b, float a);
void OGL_set_color_slot(uint32_t slot, const OGL_rgba& color);

// The pulsing status colours for a running time of t seconds: s = sin(10 t) * 0.1 + 0.9 in single precision,
// setting 82 (s, s, s), 83 (s, s/2, 0), 84 (s, 0.3 s, 0.3 s), 85 (0.3 s, 0.3 s, s), 86 (0.2 s, 0.8 s, 0.2 s) and
// 87 (0.7 s, 0.7 s, 0.2 s). The frame timer calls it once a frame.
void OGL_palette_animate(float t);
