#pragma once
// The skin library's fonts and text styles: the GUI font table (ids 0 to 16, each built once on first use and
// kept for the run), the 58 numbered text styles, styled text with its ellipsis, the accent colour taken from the
// palette image, and the gui_text_services record that puts them behind the toolkit's text seam (gui_skin.h).
// Main thread only.

#include "core/GUI/gui_skin.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class OGL_draw_context;
class OGL_font;

// A text style, copied by value into widgets.
struct gui_text_style {
    int32_t font_id = -1; // -1: none
    int32_t text_colour = 51; // palette indices
    int32_t outline_colour = 51;
    float alpha = 1.0f;
    int32_t shadow_font_id = -1; // -1: no shadow pass
    int32_t shadow_text_colour = 51;
    int32_t shadow_outline_colour = 51;
    float shadow_alpha_factor = 0.0f;
    float shadow_offset_x = 0.0f;
    float shadow_offset_y = 0.0f;
    // Resolved through gui_get_font on first use and kept in the record.
    OGL_font* font = nullptr;
    OGL_font* shadow_font = nullptr;
};

inline constexpr int32_t gui_font_count = 17;
inline constexpr int32_t gui_text_style_count = 58;

// The face of a font id ("RESOURCE:…" or, for font 16, the file next to the program when it is there, else the
// embedded copy of the same face) and its size in UI units; false for ids outside 0 … 16.
bool gui_font_face(int32_t font_id, std::string& path, float& size);
// The font of an id, built on first use at the UI scale of that moment with the CJK fallback face; null above 16.
OGL_font* gui_get_font(int32_t font_id);

// The default style: no font, colours 51, alpha 1, no shadow.
void gui_text_style_init(gui_text_style& style);
// Styles 0 to 57; any other id gives the default style.
void gui_text_style_lookup(int32_t style_id, gui_text_style& style);
gui_text_style gui_get_text_style(int32_t style_id);
// The style's font, resolved once and cached in the record.
OGL_font* gui_text_style_font(gui_text_style& style);

// Queues UTF-8 text: the shadow pass first (layer 0) when the shadow font resolves, then the text (layer 1) with
// the style's font and colours and alpha × the style's alpha. x is the anchor of the alignment (0 left, 1 centre,
// 2 right), y the baseline; the width limit and alignment go to the text layer.
void gui_draw_styled_text(OGL_draw_context& context, gui_text_style& style, float x, float y, const char* begin,
    const char* end, int32_t run_parameter, float width_limit, int32_t alignment, float alpha);
// The same for a whole string, shortened to the width limit with "..." first; a limit of 0 or at least 9999
// draws it whole.
void gui_draw_styled_string(OGL_draw_context& context, gui_text_style& style, float x, float y, std::string_view text,
    int32_t run_parameter, float width_limit, int32_t alignment, float alpha);

// The text cut to fit the width by the measure: when too wide, its last character gives way to "...", then the
// characters before the "..." go one at a time while it is still too wide and longer than the "..." alone. Whole
// UTF-8 characters go, never a part of one, so the result is valid UTF-8 whenever the text was.
std::string gui_shorten_to_width(
    std::string_view text, float width, const std::function<float(std::string_view)>& measure);

// Sets palette entry 89 to swatch 0 … 7 of "RESOURCE:palette.png" (read once, at column W − 2 of row
// H/16 + k × H/8 from the bottom). False when the swatch is out of range or the palette image cannot be read.
bool gui_set_accent_color(int32_t swatch);
// The swatch as read (each channel 0 … 1); false as above.
bool gui_accent_swatch(int32_t swatch, float& r, float& g, float& b);

// The text seam's record over the real fonts and styles.
gui_text_services gui_text_services_record();
