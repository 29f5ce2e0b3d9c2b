#pragma once
// The toolkit's seam to the skin: what containers and scroll bars need of skin images (their size in UI units
// and gui_draw_skin_image). The skin library (images loaded from resources, the cache released per frame, fonts
// and text styles) fills it by installing gui_skin_services; until then images have size 0 and draw nothing.
// Tests install their own with UTL_scoped_services to get exact sizes.

#include "core/GUI/gui_types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class OGL_draw_context;

// The eleven image names of scroll areas and splitters, by index (plain or glass set).
using gui_skin_table = std::array<std::string, 11>;
enum gui_skin_entry : int32_t {
    gui_skin_scroll_button_v = 0,
    gui_skin_scroll_button_h = 1,
    gui_skin_scrollbar_v = 2,
    gui_skin_scrollbar_h = 3,
    gui_skin_thumb_v = 4,
    gui_skin_thumb_h = 5,
    gui_skin_scrollbar_corner = 6,
    gui_skin_disclose = 7,
    gui_skin_splitter_v = 8,
    gui_skin_splitter_h = 9,
    gui_skin_focus_major = 10,
};
const gui_skin_table& gui_plain_skin_table();
const gui_skin_table& gui_glass_skin_table();

// One draw of a skin image: a cell of its grid over a rectangle, per axis in a mode (0 natural size at the low
// edge, 1 natural size centred, 2 natural size at the high edge, 3 three-slice, 4 stretched), with an aspect mode
// (0 none, 1 fit, 2 cover), a palette colour and an alpha.
struct gui_skin_draw {
    std::string_view image;
    gui_rect rect;
    int32_t column = 0;
    int32_t row = 0;
    int32_t columns = 1;
    int32_t rows = 1;
    int32_t colour_index = 51;
    float alpha = 1.0f;
    int32_t horizontal_mode = 4;
    int32_t vertical_mode = 4;
    int32_t aspect_mode = 0;
    int32_t image_type = 0;
};

// One piece of a skin image copied at its natural length, without stretching (the tiled scroll-bar thumb): the
// image's span [from, to) in UI units along the axis (0: x counted from the image's left edge; 1: y counted from
// its bottom edge) is drawn into the rectangle, whose length along that axis is to - from; across the axis the
// image fills the rectangle. Drawn in white with the alpha.
struct gui_skin_piece_draw {
    std::string_view image;
    gui_rect rect;
    int32_t axis = 1;
    int32_t from = 0;
    int32_t to = 0;
    float alpha = 1.0f;
};

struct gui_skin_services {
    // The image's size in UI units (pixels divided by its scale, truncated); false when missing.
    std::function<bool(std::string_view image, int32_t& width, int32_t& height)> image_size {};
    std::function<void(OGL_draw_context& context, const gui_skin_draw& draw)> draw_image {};
    std::function<void(OGL_draw_context& context, const gui_skin_piece_draw& draw)> draw_image_piece {};
};

// The draw modes of a background image in a gui_bkgnd_* mode (the packer's and the scroll viewport's): horizontal,
// vertical and aspect mode written into the draw; false for a mode that draws nothing.
bool gui_background_draw_modes(int32_t mode, gui_skin_draw& draw);

// One quad of the 2D layer's white texture over the rectangle, in the colour the caller set on the context.
void gui_fill_rect(OGL_draw_context& context, const gui_rect& rect);

// The size in UI units; 0 x 0 when the image is missing or no skin is installed.
void gui_skin_image_size(std::string_view image, int32_t& width, int32_t& height);
void gui_draw_skin_image(OGL_draw_context& context, const gui_skin_draw& draw);
// Nothing is drawn when no skin is installed.
void gui_draw_skin_image_piece(OGL_draw_context& context, const gui_skin_piece_draw& draw);

// ---- Text styles ----

// The metrics of a text style's font in UI units (the font's primary face).
struct gui_font_metrics {
    float ascent = 0.0f;
    float descent = 0.0f;
    float line_height = 0.0f;
    // Horizontal overhang and glyph-effect padding.
    float extra_width = 0.0f;
    float effect_padding = 0.0f;
};

// One text run of a style: anchored at x (left, centre or right by the alignment 0, 1, 2) with its first baseline
// at y; wrapped at width_limit when wrap is set, else shortened with "..." to fit it.
struct gui_text_draw {
    int32_t style = 0;
    std::string_view text;
    float x = 0.0f;
    float baseline = 0.0f;
    float width_limit = 0.0f;
    int32_t alignment = 0;
    float alpha = 1.0f;
    bool wrap = true;
    // A palette index that replaces the style's text colour; -1 keeps the style's.
    int32_t colour = -1;
};

// One text run in a font by id (0 to 16) and a palette colour of the caller's, for widgets that take a font and
// their own colours rather than a style (the text fields): anchored at x by the alignment with its first baseline
// at y, wrapped by the text layer at width_limit when it lies strictly between 0 and 9999.
struct gui_font_text_draw {
    int32_t font = 0;
    int32_t colour = 22;
    std::string_view text;
    float x = 0.0f;
    float baseline = 0.0f;
    float width_limit = 0.0f;
    int32_t alignment = 0;
    float alpha = 1.0f;
    // A palette index for the glyph outline; -1: none.
    int32_t outline_colour = -1;
};

// Text styles 0 to 57 by id (each a font id and colours). The skin library installs the real table; tests a font
// of fixed-width metrics. Empty members: the 2D layer's default font at size 12 in colour 22.
struct gui_text_services {
    std::function<gui_font_metrics(int32_t style)> metrics {};
    // The width of the widest line (lines split at newline).
    std::function<float(int32_t style, std::string_view text)> measure {};
    // The number of lines of the text wrapped at the width.
    std::function<int32_t(int32_t style, std::string_view text, float width)> wrapped_line_count {};
    std::function<void(OGL_draw_context& context, const gui_text_draw& draw)> draw {};
    // The same by font id, for gui_font_text_draw: metrics, width, and the bytes of the longest prefix (from_end:
    // suffix) of the text that fits the width, in whole characters.
    std::function<gui_font_metrics(int32_t font)> font_metrics {};
    std::function<float(int32_t font, std::string_view text)> font_measure {};
    std::function<size_t(int32_t font, std::string_view text, float width, bool from_end)> font_fit {};
    std::function<void(OGL_draw_context& context, const gui_font_text_draw& draw)> font_draw {};
};

gui_font_metrics gui_text_style_metrics(int32_t style);
float gui_measure_styled_text(int32_t style, std::string_view text);
int32_t gui_wrapped_line_count(int32_t style, std::string_view text, float width);
void gui_draw_styled_text(OGL_draw_context& context, const gui_text_draw& draw);

// By font id; empty members: the 2D layer's default font as for the styles.
gui_font_metrics gui_font_id_metrics(int32_t font);
float gui_measure_font_text(int32_t font, std::string_view text);
// Bytes of the longest prefix (suffix) of the text no wider than the width, cut between characters.
size_t gui_fit_font_text(int32_t font, std::string_view text, float width);
size_t gui_fit_font_text_from_end(int32_t font, std::string_view text, float width);
void gui_draw_font_text(OGL_draw_context& context, const gui_font_text_draw& draw);
