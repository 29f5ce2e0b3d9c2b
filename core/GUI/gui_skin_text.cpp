// The skin library's fonts, text styles, styled text and accent colour. See gui_skin_text.h.

#include "core/GUI/gui_skin_text.h"

#include "core/GUI/gui_frame.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_text.h"
#include "core/TEX/TEX_readers.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace {

// gui_get_font adds this face to the fonts it builds, at the size of the main face, so one font
// can serve Latin and CJK text.
constexpr const char* k_text_fallback_face = "RESOURCE:NotoSansCJK-SC-Regular.otf";
// Font 16 is a file of the program's folder; where it is not there, the embedded copy of the same face serves.
constexpr const char* k_text_font16_file = "Resources/fonts/Roboto-Bold.ttf";
constexpr const char* k_text_font16_embedded = "RESOURCE:Roboto-Bold.ttf";
// Zero or negative limits are turned into this value before drawing, so draw_text sees one value
// for "no limit" whichever way the caller wrote it.
constexpr float k_text_no_limit = 9999.0f;
// No row of the style table below uses this entry, so a change of accent leaves the numbered
// styles' colours alone.
constexpr int32_t k_text_accent_entry = 89;

// A row's index in the table is the font id. The kind goes to the OGL_font constructor, the effect
// and its parameter to load. The size is in UI units; the UI scale is passed beside it and not
// multiplied in here.
struct text_font_row {
    const char* face;
    float size;
    int32_t kind;
    int32_t effect;
    float effect_parameter;
};

// Append rows rather than insert them: the styles refer to fonts by position (5 is Roboto Regular
// at 14), and gui_font_face tests for 16 by number. A missing row would still compile but leave a
// null face, which must not be assigned to a std::string.
constexpr std::array<text_font_row, gui_font_count> k_text_fonts = { {
    { "RESOURCE:DejaVuSans.ttf", 10.5f, 2, 0, 0.0f },
    { "RESOURCE:DejaVuSansBold.ttf", 10.5f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Regular.ttf", 42.0f, 1, 1, 0.01f },
    { "RESOURCE:Roboto-Regular.ttf", 12.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Regular.ttf", 13.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Regular.ttf", 14.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Regular.ttf", 16.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Regular.ttf", 18.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Regular.ttf", 24.0f, 2, 0, 0.0f },
    { "RESOURCE:RobotoCondensed-Regular.ttf", 13.0f, 2, 0, 0.0f },
    { "RESOURCE:RobotoCondensed-Regular.ttf", 18.0f, 2, 0, 0.0f },
    { "RESOURCE:RobotoCondensed-Regular.ttf", 24.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Light.ttf", 12.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Light.ttf", 24.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Bold.ttf", 13.0f, 2, 0, 0.0f },
    { "RESOURCE:Roboto-Bold.ttf", 14.0f, 2, 0, 0.0f },
    { k_text_font16_file, 16.0f, 2, 0, 0.0f },
} };

// Font id, text colour, outline colour and alpha of styles 0 to 57.
struct text_style_row {
    int32_t font;
    int32_t text;
    int32_t outline;
    // Multiplied by the caller's alpha when drawn: style 7 with 0.5, drawn at 0.8, comes out at
    // 0.4.
    float alpha;
};

// The position is the style id; the numbers in the comments are labels that the compiler does not
// check. Rows have no shadow fields, so a style taken from here has no shadow pass until the
// caller sets one up.
constexpr std::array<text_style_row, gui_text_style_count> k_text_styles = { {
    /* 0 */ { 0, 51, 22, 1.0f },
    /* 1 */ { 0, 75, 51, 1.0f },
    /* 2 */ { 5, 22, 51, 1.0f },
    /* 3 */ { 5, 51, 22, 1.0f },
    /* 4 */ { 5, 37, 22, 1.0f },
    /* 5 */ { 5, 64, 22, 1.0f },
    /* 6 */ { 5, 98, 22, 1.0f },
    /* 7 */ { 5, 51, 22, 0.5f },
    /* 8 */ { 5, 51, 22, 1.0f },
    /* 9 */ { 5, 51, 51, 0.5f },
    /* 10 */ { 5, 51, 22, 0.5f },
    /* 11 */ { 3, 51, 22, 0.5f },
    /* 12 */ { 3, 37, 22, 1.0f },
    /* 13 */ { 3, 51, 22, 1.0f },
    /* 14 */ { 6, 24, 22, 1.0f },
    /* 15 */ { 6, 51, 22, 0.5f },
    /* 16 */ { 3, 51, 22, 1.0f },
    /* 17 */ { 3, 24, 22, 1.0f },
    /* 18 */ { 16, 51, 22, 1.0f },
    /* 19 */ { 5, 51, 22, 1.0f },
    /* 20 */ { 5, 51, 22, 1.0f },
    /* 21 */ { 3, 24, 22, 1.0f },
    /* 22 */ { 3, 51, 22, 1.0f },
    /* 23 */ { 11, 51, 22, 1.0f },
    /* 24 */ { 10, 51, 22, 1.0f },
    /* 25 */ { 13, 51, 22, 1.0f },
    /* 26 */ { 12, 51, 22, 1.0f },
    /* 27 */ { 8, 51, 22, 1.0f },
    /* 28 */ { 5, 24, 22, 1.0f },
    /* 29 */ { 7, 51, 22, 1.0f },
    /* 30 */ { 3, 24, 22, 1.0f },
    /* 31 */ { 15, 51, 22, 0.5f },
    /* 32 */ { 15, 51, 22, 1.0f },
    /* 33 */ { 15, 24, 22, 1.0f },
    /* 34 */ { 14, 24, 22, 1.0f },
    /* 35 */ { 10, 51, 22, 1.0f },
    /* 36 */ { 10, 51, 22, 0.5f },
    /* 37 */ { 5, 51, 22, 1.0f },
    /* 38 */ { 5, 51, 22, 1.0f },
    /* 39 */ { 5, 51, 22, 0.3f },
    /* 40 */ { 7, 51, 22, 1.0f },
    /* 41 */ { 3, 51, 22, 1.0f },
    /* 42 */ { 3, 51, 22, 1.0f },
    /* 43 */ { 5, 24, 22, 1.0f },
    /* 44 */ { 5, 51, 22, 1.0f },
    /* 45 */ { 5, 24, 22, 1.0f },
    /* 46 */ { 5, 24, 22, 1.0f },
    /* 47 */ { 5, 51, 22, 1.0f },
    /* 48 */ { 3, 51, 22, 1.0f },
    /* 49 */ { 5, 51, 22, 1.0f },
    /* 50 */ { 5, 22, 51, 1.0f },
    /* 51 */ { 3, 51, 22, 1.0f },
    /* 52 */ { 5, 51, 22, 1.0f },
    /* 53 */ { 5, 22, 51, 1.0f },
    /* 54 */ { 3, 22, 51, 1.0f },
    /* 55 */ { 5, 51, 22, 1.0f },
    /* 56 */ { 7, 51, 22, 1.0f },
    /* 57 */ { 2, 51, 75, 1.0f },
} };

// The font cache: built on first use, never freed (recorded text may still point at a font when the run ends).
std::array<OGL_font*, gui_font_count + 1>& text_fonts()
{
    // The braces set the slots to null, which gui_get_font takes as "not built yet". The heap
    // array behind a static pointer has no destructor run at exit, and the reference returned lets
    // the caller fill a slot in place.
    static auto* fonts = new std::array<OGL_font*, gui_font_count + 1> {};
    return *fonts;
}

// Two flags, because "tried" and "succeeded" differ: read stops a second attempt, while ok says
// that rgb holds real colours.
struct text_swatches {
    bool read = false;
    bool ok = false;
    float rgb[8][3] {};
};

text_swatches& text_accent_swatches()
{
    static text_swatches swatches;
    if (!swatches.read) {
        // Set before the attempt, so a failed read is remembered for the run and the image is not
        // opened again on later calls.
        swatches.read = true;
        uint8_t* pixels = nullptr;
        TEX_image_info info;
        if (TEX_read_image_file("RESOURCE:palette.png", pixels, gfx_render_surface_format::rgb8, 0, 0, info) && pixels
            && info.format == gfx_render_surface_format::rgb8 && info.width >= 2 && info.height >= 16) {
            // Three bytes per pixel plus the padding at the end of a row: a width of 10 with a
            // padding of 2 gives 32 bytes.
            const size_t row_bytes = size_t(info.width) * 3 + size_t(info.row_padding);
            for (int32_t k = 0; k < 8; ++k) {
                // The middle of the k-th of eight equal bands. A height of 128 gives rows 8, 24,
                // 40 and so on to 120. Multiplying before dividing keeps rounding from adding up:
                // a height of 20 gives 1, 3, 6, 8, 11, 13, 16, 18, all inside the image.
                const int32_t row = info.height / 16 + k * info.height / 8;
                // The second pixel from the right edge, which is why a width below 2 is refused
                // above.
                const uint8_t* p = pixels + size_t(row) * row_bytes + size_t(info.width - 2) * 3;
                for (int32_t c = 0; c < 3; ++c)
                    swatches.rgb[k][c] = static_cast<float>(p[c]) / 255.0f;
            }
            swatches.ok = true;
        }
        // Reached on success and failure alike, so an image that was read but has the wrong format
        // or size is released too; freeing null does nothing.
        std::free(pixels);
    }
    return swatches;
}

} // namespace

bool gui_font_face(int32_t font_id, std::string& path, float& size)
{
    // On failure path and size keep whatever the caller had in them.
    if (font_id < 0 || font_id >= gui_font_count)
        return false;
    const text_font_row& row = k_text_fonts[static_cast<size_t>(font_id)];
    size = row.size;
    // All ids but 16 take their face straight from the table; the table's face for 16 is a
    // relative name that still needs the program's folder in front.
    if (font_id != 16) {
        path = row.face;
        return true;
    }
    // Next to the program, never in the working folder.
    std::string folder;
    get_executable_path(folder, 2);
    // The name is appended directly, so the folder has to end in a separator. An unknown folder
    // gives an empty path, which leads to the embedded copy instead of a lookup relative to the
    // working folder.
    path = folder.empty() ? std::string() : folder + k_text_font16_file;
    if (path.empty() || !FILE_is_file(path))
        path = k_text_font16_embedded;
    return true;
}

OGL_font* gui_get_font(int32_t font_id)
{
    if (font_id < 0 || font_id >= gui_font_count)
        return nullptr;
    // A reference into the cache, so the assignment below is what stores the font for later calls.
    OGL_font*& slot = text_fonts()[static_cast<size_t>(font_id)];
    // A font already built is returned as it is; a UI scale that has changed since then is not
    // applied here.
    if (slot)
        return slot;
    const text_font_row& row = k_text_fonts[static_cast<size_t>(font_id)];
    std::string path;
    float size = 0.0f;
    gui_font_face(font_id, path, size);
    // The slot is filled before loading and stays filled whatever load does, so a non-null result
    // does not promise a usable face; text_font_metrics allows for that.
    slot = new OGL_font(row.kind);
    slot->load(path, row.effect, row.effect_parameter, 0.0f, size, gui_ui_scale());
    slot->add_fallback_face(k_text_fallback_face, size);
    return slot;
}

// This also clears the two cached font pointers, so a reused record does not keep the font of its
// former style.
void gui_text_style_init(gui_text_style& style) { style = gui_text_style {}; }

// The reset comes first, so an unknown id leaves a complete default style and a known one starts
// without a cached font that would hide the new font id.
void gui_text_style_lookup(int32_t style_id, gui_text_style& style)
{
    gui_text_style_init(style);
    if (style_id < 0 || style_id >= gui_text_style_count)
        return;
    const text_style_row& row = k_text_styles[static_cast<size_t>(style_id)];
    style.font_id = row.font;
    style.text_colour = row.text;
    style.outline_colour = row.outline;
    style.alpha = row.alpha;
}

gui_text_style gui_get_text_style(int32_t style_id)
{
    gui_text_style style;
    gui_text_style_lookup(style_id, style);
    return style;
}

// The cached pointer wins over font_id: whoever changes font_id after the first use must set font
// back to null. A style with id -1 stays unresolved and gets null again at the next call.
OGL_font* gui_text_style_font(gui_text_style& style)
{
    if (!style.font)
        style.font = gui_get_font(style.font_id);
    return style.font;
}

void gui_draw_styled_text(OGL_draw_context& context, gui_text_style& style, float x, float y, const char* begin,
    const char* end, int32_t run_parameter, float width_limit, int32_t alignment, float alpha)
{
    // A caller may also set shadow_font directly; the id is looked at when that pointer is null.
    if (!style.shadow_font && style.shadow_font_id >= 0)
        style.shadow_font = gui_get_font(style.shadow_font_id);
    // The shadow ignores the style's own alpha: with alpha 1, style alpha 0.5 and factor 0.4, the
    // shadow gets 0.4 and the text 0.5. The factor defaults to 0, so a style needs both a shadow
    // font and a factor for its shadow to show.
    if (style.shadow_font)
        context.draw_text(0, style.shadow_font, style.shadow_text_colour, style.shadow_outline_colour,
            x + style.shadow_offset_x, y + style.shadow_offset_y, begin, end, static_cast<float>(run_parameter),
            width_limit, alignment, alpha * style.shadow_alpha_factor);
    // Every widget that draws text is given a style with a font; a style without one draws nothing.
    if (OGL_font* font = gui_text_style_font(style))
        context.draw_text(1, font, style.text_colour, style.outline_colour, x, y, begin, end,
            static_cast<float>(run_parameter), width_limit, alignment, alpha * style.alpha);
}

// With 10 units per character and a width of 50, "abcdef" (60) becomes "abcde..." (80), then
// "abcd..." (70), "abc..." (60) and "ab..." (50), which fits. A width of 0 ends at "..." even
// though that is too wide.
std::string gui_shorten_to_width(
    std::string_view text, float width, const std::function<float(std::string_view)>& measure)
{
    std::string out(text);
    // Empty text returns before the measure is called, and text exactly as wide as the limit
    // counts as fitting.
    if (out.empty() || measure(out) <= width)
        return out;
    const char* begin = out.data();
    size_t keep = static_cast<size_t>(OGL_utf8_prev(begin, begin + out.size()) - begin);
    out.resize(keep);
    out += "...";
    while (out.size() > 3 && measure(out) > width) {
        keep = out.size() - 3;
        // The pointer is taken afresh because appending or erasing may have moved the string's
        // buffer.
        begin = out.data();
        keep = static_cast<size_t>(OGL_utf8_prev(begin, begin + keep) - begin);
        // Erases the bytes between the new cut and the "...": in "ab..." the cut moves from 2 to
        // 1, so one byte goes and "a..." remains.
        out.erase(keep, out.size() - 3 - keep);
    }
    return out;
}

void gui_draw_styled_string(OGL_draw_context& context, gui_text_style& style, float x, float y, std::string_view text,
    int32_t run_parameter, float width_limit, int32_t alignment, float alpha)
{
    if (width_limit <= 0.0f || width_limit >= k_text_no_limit) {
        gui_draw_styled_text(context, style, x, y, text.data(), text.data() + text.size(), run_parameter,
            k_text_no_limit, alignment, alpha);
        return;
    }
    OGL_font* font = gui_text_style_font(style);
    // Without a font there is nothing to measure with, so the text passes on whole. A font
    // resolved above is cached in the style, and the draw call below uses the same one.
    const std::string shortened = font
        ? gui_shorten_to_width(text, width_limit, [font](std::string_view t) { return font->measure_string(t); })
        : std::string(text);
    gui_draw_styled_text(context, style, x, y, shortened.data(), shortened.data() + shortened.size(), run_parameter,
        width_limit, alignment, alpha);
}

bool gui_accent_swatch(int32_t swatch, float& r, float& g, float& b)
{
    const text_swatches& swatches = text_accent_swatches();
    // Asking for the swatches comes first and may load the image; on failure r, g and b are left
    // untouched.
    if (!swatches.ok || swatch < 0 || swatch > 7)
        return false;
    r = swatches.rgb[swatch][0];
    g = swatches.rgb[swatch][1];
    b = swatches.rgb[swatch][2];
    return true;
}

bool gui_set_accent_color(int32_t swatch)
{
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    // A failed lookup returns before the palette is touched, so the previous accent stays in
    // force.
    if (!gui_accent_swatch(swatch, r, g, b))
        return false;
    OGL_palette_set(k_text_accent_entry, r, g, b);
    return true;
}

namespace {

// A font's metrics in UI units, never negative (a font without faces answers -1); zeros without a font.
gui_font_metrics text_font_metrics(OGL_font* font)
{
    if (!font)
        return gui_font_metrics {};
    // Clamps each metric by itself, so the -1 of a font without faces becomes 0 and does not pull
    // a layout inwards.
    const auto metric = [](float value) { return std::max(value, 0.0f); };
    return gui_font_metrics {
        .ascent = metric(font->ascent()),
        .descent = metric(font->descent()),
        .line_height = metric(font->line_height()),
        .extra_width = metric(font->extra_width()),
        .effect_padding = metric(font->effect_offset()),
    };
}

} // namespace

gui_text_services gui_text_services_record()
{
    // Looks the style up again at each call and drops the local record afterwards. The pointer
    // stays valid because the font belongs to the cache of gui_get_font, which also makes the
    // repeat cheap.
    const auto font_of = [](int32_t style_id) {
        gui_text_style style = gui_get_text_style(style_id);
        return gui_text_style_font(style);
    };
    return gui_text_services {
        .metrics =
            [font_of](int32_t style_id) {
                OGL_font* font = font_of(style_id);
                return text_font_metrics(font);
            },
        .measure =
            [font_of](int32_t style_id, std::string_view text) {
                OGL_font* font = font_of(style_id);
                return font ? font->measure_string(text) : 0.0f;
            },
        .wrapped_line_count =
            [font_of](int32_t style_id, std::string_view text, float width) {
                OGL_font* font = font_of(style_id);
                return font ? font->wrapped_line_count(text, width) : 0;
            },
        .draw =
            [](OGL_draw_context& context, const gui_text_draw& draw) {
                if (draw.text.empty())
                    return;
                gui_text_style style = gui_get_text_style(draw.style);
                // Negative means "keep the style's colour"; 0 is a palette index like the others
                // and does replace it.
                if (draw.colour >= 0)
                    style.text_colour = draw.colour;
                const bool unlimited = draw.width_limit <= 0.0f || draw.width_limit >= k_text_no_limit;
                // Wrapped text goes on whole with its limit, since shortening it to one line's
                // width would lose the lines after the first. Text that is limited but not wrapped
                // takes the other path and gets the "...".
                if (draw.wrap || unlimited)
                    gui_draw_styled_text(context, style, draw.x, draw.baseline, draw.text.data(),
                        draw.text.data() + draw.text.size(), 0, unlimited ? k_text_no_limit : draw.width_limit,
                        draw.alignment, draw.alpha);
                else
                    gui_draw_styled_string(context, style, draw.x, draw.baseline, draw.text, 0, draw.width_limit,
                        draw.alignment, draw.alpha);
            },
        // By font id, for the text fields: the font table's fonts, measured and drawn plainly.
        .font_metrics =
            [](int32_t font_id) {
                OGL_font* font = gui_get_font(font_id);
                return text_font_metrics(font);
            },
        .font_measure =
            [](int32_t font_id, std::string_view text) {
                OGL_font* font = gui_get_font(font_id);
                return font ? font->measure_string(text) : 0.0f;
            },
        .font_fit =
            [](int32_t font_id, std::string_view text, float width, bool from_end) -> size_t {
                OGL_font* font = gui_get_font(font_id);
                if (!font)
                    return 0;
                const char* begin = text.data();
                const char* end = begin + text.size();
                // Both directions answer with a byte count, taken from opposite ends. In a text of
                // 10 bytes, a returned pointer at byte 7 means 3 bytes fit from the end, but 7
                // from the start.
                if (from_end)
                    return static_cast<size_t>(end - font->fit_text_from_end(begin, end, width));
                return static_cast<size_t>(font->fit_text(begin, end, width, false) - begin);
            },
        .font_draw =
            [](OGL_draw_context& context, const gui_font_text_draw& draw) {
                // Works without a style: no shadow pass, no "...", and the caller's alpha is used
                // as it is.
                OGL_font* font = gui_get_font(draw.font);
                if (!font || draw.text.empty())
                    return;
                context.draw_string(1, font, draw.colour, draw.outline_colour, draw.x, draw.baseline, draw.text, 0.0f,
                    draw.width_limit, draw.alignment, draw.alpha);
            },
    };
}
