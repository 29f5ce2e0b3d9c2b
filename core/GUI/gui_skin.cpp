// The skin and text-style seams: what the containers, scroll bars and static widgets call to size and draw skin
// images and styled text. The skin library installs the real services; until it does, images have size 0 and
// draw nothing, and every text style is the 2D layer's DejaVu Sans at 12 units in near-black, so that a window
// built before the skins exist still shows its texts.

#include "core/GUI/gui_skin.h"

#include "core/GUI/gui_frame.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_text.h"
#include "core/TEX/tman.h"
#include "core/gfx/gfx_command_table.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// The text styles' stand-in until the skin library installs its table.
constexpr const char* k_skin_default_face = "RESOURCE:DejaVuSans.ttf";
constexpr float k_skin_default_size = 12.0f;
constexpr int32_t k_skin_default_colour = 22; // near-black
constexpr int32_t k_skin_text_layer = 1; // the main pass of a style; layer 0 is its shadow's
// Width limits at or above this (and 0) mean "no limit" to the text layer.
constexpr float k_skin_no_width_limit = 9999.0f;

// Loaded on first use at the UI scale of that moment and kept for the rest of the run, like the skin library's
// font table: its atlas texture may still be referenced by recorded text when the program ends.
OGL_font& skin_default_font()
{
    static OGL_font* font = [] {
        auto* made = new OGL_font(OGL_font::kind_ascii_wide);
        made->load(k_skin_default_face, 0, 0.0f, 0.0f, k_skin_default_size, gui_ui_scale());
        return made;
    }();
    return *font;
}

// A metric of the primary face; a font without faces answers -1, which counts as 0 here.
float skin_face_metric(float value) { return std::max(value, 0.0f); }

// The text cut to fit the width: the last character gives way to "...", then the characters before the "..."
// go one at a time while the text is still too wide and longer than the "..." alone. Whole UTF-8 characters are
// removed, never a part of one.
std::string skin_shorten_to_width(OGL_font& font, std::string_view text, float width)
{
    std::string out(text);
    if (font.measure_string(out) <= width || out.empty())
        return out;
    const char* begin = out.data();
    size_t keep = static_cast<size_t>(OGL_utf8_prev(begin, begin + out.size()) - begin);
    out.resize(keep);
    out += "...";
    while (out.size() > 3 && font.measure_string(out) > width) {
        keep = out.size() - 3;
        if (keep == 0)
            break;
        begin = out.data();
        keep = static_cast<size_t>(OGL_utf8_prev(begin, begin + keep) - begin);
        out.erase(keep, out.size() - 3 - keep);
    }
    return out;
}

gui_font_metrics skin_default_metrics()
{
    OGL_font& font = skin_default_font();
    return gui_font_metrics {
        .ascent = skin_face_metric(font.ascent()),
        .descent = skin_face_metric(font.descent()),
        .line_height = skin_face_metric(font.line_height()),
        .extra_width = skin_face_metric(font.extra_width()),
        .effect_padding = skin_face_metric(font.effect_offset()),
    };
}

void skin_default_draw(OGL_draw_context& context, const gui_text_draw& draw)
{
    if (draw.text.empty())
        return;
    OGL_font& font = skin_default_font();
    const bool unlimited = draw.width_limit <= 0.0f || draw.width_limit >= k_skin_no_width_limit;
    if (draw.wrap || unlimited) {
        context.draw_string(k_skin_text_layer, &font, k_skin_default_colour, -1, draw.x, draw.baseline, draw.text, 0.0f,
            draw.wrap && !unlimited ? draw.width_limit : k_skin_no_width_limit, draw.alignment, draw.alpha);
        return;
    }
    const std::string shortened = skin_shorten_to_width(font, draw.text, draw.width_limit);
    context.draw_string(k_skin_text_layer, &font, k_skin_default_colour, -1, draw.x, draw.baseline, shortened, 0.0f,
        k_skin_no_width_limit, draw.alignment, draw.alpha);
}

} // namespace

// ---- Skin images ----

const gui_skin_table& gui_plain_skin_table()
{
    static const gui_skin_table table {
        "scroll_btn_v.png",
        "scroll_btn_h.png",
        "scrollbar_v.png",
        "scrollbar_h.png",
        "scrollbar_thumb_v.png",
        "scrollbar_thumb_h.png",
        "scrollbar_corner.png",
        "disclose.png",
        "splitter_v.png",
        "splitter_h.png",
        "focus_res_major.png",
    };
    return table;
}

const gui_skin_table& gui_glass_skin_table()
{
    static const gui_skin_table table {
        "scroll_btn_v_glass.png",
        "scroll_btn_h_glass.png",
        "scrollbar_v_glass.png",
        "scrollbar_h_glass.png",
        "scrollbar_thumb_v_glass.png",
        "scrollbar_thumb_h_glass.png",
        "scrollbar_corner_glass.png",
        "disclose.png",
        "splitter_v.png",
        "splitter_h.png",
        "focus_res_major.png",
    };
    return table;
}

void gui_skin_image_size(std::string_view image, int32_t& width, int32_t& height)
{
    width = 0;
    height = 0;
    const auto services = UTL_services<gui_skin_services>::get();
    if (!services->image_size || !services->image_size(image, width, height)) {
        width = 0;
        height = 0;
    }
}

void gui_draw_skin_image(OGL_draw_context& context, const gui_skin_draw& draw)
{
    const auto services = UTL_services<gui_skin_services>::get();
    if (services->draw_image)
        services->draw_image(context, draw);
}

// ---- Text styles ----

gui_font_metrics gui_text_style_metrics(int32_t style)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->metrics)
        return services->metrics(style);
    return skin_default_metrics();
}

float gui_measure_styled_text(int32_t style, std::string_view text)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->measure)
        return services->measure(style, text);
    return skin_default_font().measure_string(text);
}

int32_t gui_wrapped_line_count(int32_t style, std::string_view text, float width)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->wrapped_line_count)
        return services->wrapped_line_count(style, text, width);
    return skin_default_font().wrapped_line_count(text, width);
}

void gui_draw_styled_text(OGL_draw_context& context, const gui_text_draw& draw)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->draw) {
        services->draw(context, draw);
        return;
    }
    skin_default_draw(context, draw);
}

gui_font_metrics gui_font_id_metrics(int32_t font)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->font_metrics)
        return services->font_metrics(font);
    return skin_default_metrics();
}

float gui_measure_font_text(int32_t font, std::string_view text)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->font_measure)
        return services->font_measure(font, text);
    return skin_default_font().measure_string(text);
}

size_t gui_fit_font_text(int32_t font, std::string_view text, float width)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->font_fit)
        return std::min(services->font_fit(font, text, width, false), text.size());
    const char* begin = text.data();
    return static_cast<size_t>(skin_default_font().fit_text(begin, begin + text.size(), width, false) - begin);
}

size_t gui_fit_font_text_from_end(int32_t font, std::string_view text, float width)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->font_fit)
        return std::min(services->font_fit(font, text, width, true), text.size());
    const char* begin = text.data();
    const char* end = begin + text.size();
    return static_cast<size_t>(end - skin_default_font().fit_text_from_end(begin, end, width));
}

void gui_draw_font_text(OGL_draw_context& context, const gui_font_text_draw& draw)
{
    const auto services = UTL_services<gui_text_services>::get();
    if (services->font_draw) {
        services->font_draw(context, draw);
        return;
    }
    if (draw.text.empty())
        return;
    context.draw_string(k_skin_text_layer, &skin_default_font(), draw.colour, -1, draw.x, draw.baseline, draw.text,
        0.0f, draw.width_limit, draw.alignment, draw.alpha);
}

bool gui_background_draw_modes(int32_t mode, gui_skin_draw& draw)
{
    draw.aspect_mode = 0;
    switch (mode) {
    case gui_bkgnd_stretch_x:
        draw.horizontal_mode = 3;
        draw.vertical_mode = 1;
        return true;
    case gui_bkgnd_stretch_y:
        draw.horizontal_mode = 1;
        draw.vertical_mode = 3;
        return true;
    case gui_bkgnd_stretch_xy:
        draw.horizontal_mode = 3;
        draw.vertical_mode = 3;
        return true;
    case gui_bkgnd_flood:
        draw.horizontal_mode = 4;
        draw.vertical_mode = 4;
        return true;
    case gui_bkgnd_zoom:
        draw.horizontal_mode = 4;
        draw.vertical_mode = 4;
        draw.aspect_mode = 2;
        return true;
    default:
        return false;
    }
}

void gui_fill_rect(OGL_draw_context& context, const gui_rect& rect)
{
    context.bind_texture(tman_class::global().white());
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    const int32_t base = context.begin_indexed_vertices(gfx_primitive_triangles, 4, 6, &vertices, &indices);
    const auto left = static_cast<float>(rect.left);
    const auto bottom = static_cast<float>(rect.bottom);
    const auto right = static_cast<float>(rect.right);
    const auto top = static_cast<float>(rect.top);
    // Corners left-bottom, left-top, right-bottom, right-top, as two triangles.
    const float quad[16] = {
        left, bottom, 0.0f, 0.0f, //
        left, top, 0.0f, 1.0f, //
        right, bottom, 1.0f, 0.0f, //
        right, top, 1.0f, 1.0f, //
    };
    std::copy(std::begin(quad), std::end(quad), vertices);
    const uint32_t order[6] = { 0, 1, 2, 2, 1, 3 };
    for (uint32_t index : order)
        *indices++ = static_cast<uint32_t>(base) + index;
    context.end_indexed_vertices(0, 0);
}

void gui_draw_skin_image_piece(OGL_draw_context& context, const gui_skin_piece_draw& draw)
{
    const auto services = UTL_services<gui_skin_services>::get();
    if (services->draw_image_piece)
        services->draw_image_piece(context, draw);
}
