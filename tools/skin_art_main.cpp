// corvida-skinart: draws the toolkit's skin images, the palette image and the mouse cursors as PNG files.
//
//   corvida-skinart --out <folder> --world <countries-50m.json> --font <ttf> [--contact-sheet <png>] [--list]
//
// Every entry of tools/skin_art_table.h becomes "<folder>/<name>" at one pixel per UI unit and, where the entry
// asks for it, "<folder>/<base>@2x.<ext>" at two; the cursors become "<folder>/<name>.png". --list prints the
// names of the files it would write, one a line, and writes nothing (the build reads the list to know its
// outputs). One flat style throughout: dark surfaces, light outlines, the accent blue for what is chosen, pressed
// or focused. Shapes are filled with 4 x 4 samples a pixel, so edges are smooth at either density.
// --contact-sheet also writes one picture of every skin at 1, 1.5 and 2 pixels per unit and of the world map, to
// look the art over (the build writes it beside the images as contact_sheet.png; it is not embedded). --font names
// the face the logo's wordmark is drawn with.
//
// It also draws the installer's world map from the scenery region table (core/types/scenery_region_table.h) and
// the Natural Earth data that --world names (tools/skin_art_world.h): one white image per region whose alpha
// shows the region's land over a faint cover of exactly that region's tiles, and the boundary overlay with the
// coastlines and the countries' borders.
#include "core/types/scenery_region_table.h"
#include "tools/skin_art_table.h"
#include "tools/skin_art_world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ft2build.h>
#include <functional>
#include <png.h>
#include FT_FREETYPE_H
#include <string>
#include <vector>

namespace {

struct art_colour {
    float r, g, b, a;
};

constexpr art_colour rgb(int r, int g, int b, float a = 1.0f)
{
    return { static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, a };
}

art_colour with_alpha(art_colour c, float a) { return { c.r, c.g, c.b, c.a * a }; }

art_colour mix(art_colour x, art_colour y, float t)
{
    return { x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t };
}

// The house colours.
constexpr art_colour k_accent = rgb(29, 160, 242);
constexpr art_colour k_accent_deep = rgb(22, 120, 181);
constexpr art_colour k_white = rgb(255, 255, 255);
constexpr art_colour k_ink = rgb(14, 16, 16);
constexpr art_colour k_light_grey = rgb(179, 188, 189);
constexpr art_colour k_surface = rgb(84, 92, 96);
constexpr art_colour k_surface_dark = rgb(44, 48, 50);
constexpr art_colour k_panel = rgb(36, 40, 42);
constexpr art_colour k_panel_edge = rgb(72, 78, 82);
constexpr art_colour k_field = rgb(246, 248, 248);
constexpr art_colour k_field_edge = rgb(150, 160, 162);

// An image in straight-alpha floats, row 0 at the bottom; coordinates in pixels, y up.
class art_canvas {
public:
    art_canvas(int32_t width, int32_t height)
        : m_width(width)
        , m_height(height)
        , m_pixels(size_t(width) * height)
    {
    }

    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }

    // Paints colour over the pixels of the box [x0, x1) x [y0, y1) by the share of 16 samples inside the shape.
    void fill(
        float x0, float y0, float x1, float y1, const std::function<bool(float, float)>& inside, art_colour colour)
    {
        const int32_t left = std::max(0, static_cast<int32_t>(std::floor(x0)));
        const int32_t right = std::min(m_width, static_cast<int32_t>(std::ceil(x1)));
        const int32_t bottom = std::max(0, static_cast<int32_t>(std::floor(y0)));
        const int32_t top = std::min(m_height, static_cast<int32_t>(std::ceil(y1)));
        for (int32_t y = bottom; y < top; ++y) {
            for (int32_t x = left; x < right; ++x) {
                int32_t hits = 0;
                for (int32_t sy = 0; sy < 4; ++sy) {
                    for (int32_t sx = 0; sx < 4; ++sx) {
                        if (inside(static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / 4.0f,
                                static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / 4.0f))
                            ++hits;
                    }
                }
                if (hits > 0)
                    blend(x, y, with_alpha(colour, static_cast<float>(hits) / 16.0f));
            }
        }
    }

    // Replaces one pixel.
    void set(int32_t x, int32_t y, art_colour colour) { m_pixels[size_t(y) * m_width + x] = colour; }
    const art_colour& at(int32_t x, int32_t y) const { return m_pixels[size_t(y) * m_width + x]; }

    // Paints colour over one pixel; pixels off the canvas are left alone.
    void put(int32_t x, int32_t y, art_colour colour)
    {
        if (x >= 0 && y >= 0 && x < m_width && y < m_height && colour.a > 0.0f)
            blend(x, y, colour);
    }

    // Paints another canvas over this one with its lower left corner at (x, y), in its own colours or, given a
    // tint, in the tint with the other canvas's alpha (as the toolkit draws a white image in a palette colour).
    void paint(const art_canvas& source, int32_t x, int32_t y, const art_colour* tint = nullptr)
    {
        for (int32_t sy = 0; sy < source.height(); ++sy) {
            for (int32_t sx = 0; sx < source.width(); ++sx) {
                const int32_t dx = x + sx, dy = y + sy;
                if (dx < 0 || dy < 0 || dx >= m_width || dy >= m_height)
                    continue;
                const art_colour& c = source.at(sx, sy);
                if (c.a > 0.0f)
                    blend(dx, dy, tint ? with_alpha(*tint, c.a) : c);
            }
        }
    }

    // Straight RGBA bytes, top row first, as PNG stores them.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out(size_t(m_width) * m_height * 4);
        for (int32_t y = 0; y < m_height; ++y) {
            for (int32_t x = 0; x < m_width; ++x) {
                const art_colour& c = m_pixels[size_t(y) * m_width + x];
                uint8_t* p = &out[(size_t(m_height - 1 - y) * m_width + x) * 4];
                const auto byte
                    = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
                p[0] = byte(c.r);
                p[1] = byte(c.g);
                p[2] = byte(c.b);
                p[3] = byte(c.a);
            }
        }
        return out;
    }

private:
    void blend(int32_t x, int32_t y, art_colour src)
    {
        art_colour& dst = m_pixels[size_t(y) * m_width + x];
        const float a = src.a + dst.a * (1.0f - src.a);
        if (a <= 0.0f) {
            dst = { 0, 0, 0, 0 };
            return;
        }
        dst.r = (src.r * src.a + dst.r * dst.a * (1.0f - src.a)) / a;
        dst.g = (src.g * src.a + dst.g * dst.a * (1.0f - src.a)) / a;
        dst.b = (src.b * src.a + dst.b * dst.a * (1.0f - src.a)) / a;
        dst.a = a;
    }

    int32_t m_width;
    int32_t m_height;
    std::vector<art_colour> m_pixels;
};

// ---- Shapes: each a test of a point, over a box ----

struct art_box {
    float x0, y0, x1, y1;
    art_box inset(float d) const { return { x0 + d, y0 + d, x1 - d, y1 - d }; }
    float cx() const { return (x0 + x1) / 2; }
    float cy() const { return (y0 + y1) / 2; }
    float w() const { return x1 - x0; }
    float h() const { return y1 - y0; }
};

// Rounded corners per side: a box with radius r, the left or right corners square when asked.
bool in_rounded(const art_box& b, float r, float x, float y, bool square_left = false, bool square_right = false)
{
    if (x < b.x0 || x >= b.x1 || y < b.y0 || y >= b.y1)
        return false;
    const bool left = x < b.x0 + r;
    const bool right = x > b.x1 - r;
    if ((left && square_left) || (right && square_right) || (!left && !right))
        return true;
    const float cx = left ? b.x0 + r : b.x1 - r;
    float cy = y;
    if (y < b.y0 + r)
        cy = b.y0 + r;
    else if (y > b.y1 - r)
        cy = b.y1 - r;
    else
        return true;
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

void fill_rounded(art_canvas& canvas, const art_box& b, float r, art_colour colour, bool square_left = false,
    bool square_right = false)
{
    canvas.fill(
        b.x0, b.y0, b.x1, b.y1, [&](float x, float y) { return in_rounded(b, r, x, y, square_left, square_right); },
        colour);
}

void stroke_rounded(art_canvas& canvas, const art_box& b, float r, float width, art_colour colour,
    bool square_left = false, bool square_right = false)
{
    const art_box inner = b.inset(width);
    canvas.fill(
        b.x0, b.y0, b.x1, b.y1,
        [&](float x, float y) {
            return in_rounded(b, r, x, y, square_left, square_right)
                && !in_rounded(inner, std::max(0.0f, r - width), x, y, square_left, square_right);
        },
        colour);
}

void fill_disc(art_canvas& canvas, float cx, float cy, float r, art_colour colour)
{
    canvas.fill(
        cx - r, cy - r, cx + r, cy + r,
        [&](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }, colour);
}

void stroke_disc(art_canvas& canvas, float cx, float cy, float r, float width, art_colour colour)
{
    canvas.fill(
        cx - r, cy - r, cx + r, cy + r,
        [&](float x, float y) {
            const float d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            return d <= r * r && d > (r - width) * (r - width);
        },
        colour);
}

// A line of the given width with round ends.
void stroke_line(art_canvas& canvas, float ax, float ay, float bx, float by, float width, art_colour colour)
{
    const float h = width / 2;
    canvas.fill(
        std::min(ax, bx) - h, std::min(ay, by) - h, std::max(ax, bx) + h, std::max(ay, by) + h,
        [&](float x, float y) {
            const float dx = bx - ax;
            const float dy = by - ay;
            const float len2 = dx * dx + dy * dy;
            float t = len2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / len2 : 0.0f;
            t = std::clamp(t, 0.0f, 1.0f);
            const float px = ax + t * dx - x;
            const float py = ay + t * dy - y;
            return px * px + py * py <= h * h;
        },
        colour);
}

// A convex polygon, points in either turning order.
void fill_polygon(art_canvas& canvas, const std::vector<std::pair<float, float>>& points, art_colour colour)
{
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (const auto& [x, y] : points) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    canvas.fill(
        x0, y0, x1, y1,
        [&](float x, float y) {
            int32_t sign = 0;
            for (size_t i = 0; i < points.size(); ++i) {
                const auto& [ax, ay] = points[i];
                const auto& [bx, by] = points[(i + 1) % points.size()];
                const float cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
                const int32_t s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
                if (s != 0 && sign != 0 && s != sign)
                    return false;
                if (s != 0)
                    sign = s;
            }
            return true;
        },
        colour);
}

// A triangle pointing in a direction (0 right, 1 up, 2 left, 3 down) centred in the box, its size a share of it.
void fill_arrow(art_canvas& canvas, const art_box& b, int32_t direction, float share, art_colour colour)
{
    const float s = std::min(b.w(), b.h()) * share / 2;
    const float cx = b.cx();
    const float cy = b.cy();
    switch (direction) {
    case 0:
        fill_polygon(canvas, { { cx - s * 0.6f, cy - s }, { cx + s * 0.8f, cy }, { cx - s * 0.6f, cy + s } }, colour);
        break;
    case 1:
        fill_polygon(canvas, { { cx - s, cy - s * 0.6f }, { cx, cy + s * 0.8f }, { cx + s, cy - s * 0.6f } }, colour);
        break;
    case 2:
        fill_polygon(canvas, { { cx + s * 0.6f, cy - s }, { cx - s * 0.8f, cy }, { cx + s * 0.6f, cy + s } }, colour);
        break;
    default:
        fill_polygon(canvas, { { cx - s, cy + s * 0.6f }, { cx, cy - s * 0.8f }, { cx + s, cy + s * 0.6f } }, colour);
        break;
    }
}

// ---- The kinds ----

// The button colours of a state letter for a variant's base colour.
art_colour button_fill(art_colour base, char state)
{
    switch (state) {
    case 'p':
        return mix(base, k_ink, 0.25f);
    case 'h':
        return mix(base, k_white, 0.15f);
    case 'c':
        return k_accent;
    case 'C':
        return k_accent_deep;
    case 'd':
        return with_alpha(mix(base, k_surface_dark, 0.5f), 0.5f);
    case 'D':
        return with_alpha(k_accent_deep, 0.45f);
    default:
        return base;
    }
}

void draw_button(art_canvas& canvas, const art_box& cell, float s, int32_t variant, char state)
{
    const art_box body = cell.inset(1.0f * s);
    const float radius = 5.0f * s;
    const bool square_left = variant == 7 || variant == 8;
    const bool square_right = variant == 6 || variant == 8;
    art_box shape = body;
    if (square_left)
        shape.x0 = cell.x0;
    if (square_right)
        shape.x1 = cell.x1;
    switch (variant) {
    case 0: // major: the accent
        fill_rounded(canvas, shape, radius, button_fill(k_accent, state == 'c' ? 'n' : state));
        break;
    case 2:
    case 3: { // tertiary: an outline, filled faintly when pressed or hovered
        const art_colour line = variant == 3 ? k_accent : k_light_grey;
        const float alpha = state == 'd' ? 0.35f : 1.0f;
        if (state == 'p')
            fill_rounded(canvas, shape, radius, with_alpha(line, 0.35f));
        else if (state == 'h')
            fill_rounded(canvas, shape, radius, with_alpha(line, 0.18f));
        stroke_rounded(canvas, shape, radius, 1.0f * s, with_alpha(line, alpha));
        break;
    }
    case 4:
        fill_rounded(canvas, shape, radius, button_fill(k_surface_dark, state), square_left, square_right);
        stroke_rounded(canvas, shape, radius, 1.0f * s, with_alpha(k_panel_edge, state == 'd' ? 0.5f : 1.0f));
        break;
    case 13: // a gear without a button body: only a faint plate on hover and press
        if (state == 'p' || state == 'h')
            fill_rounded(canvas, shape, radius, with_alpha(k_light_grey, state == 'p' ? 0.3f : 0.15f));
        break;
    default: // minor, toggles, pop-out, icon buttons
        fill_rounded(canvas, shape, radius, button_fill(k_surface, state), square_left, square_right);
        if (square_left) // a hairline between joined segments
            canvas.fill(
                cell.x0, body.y0, cell.x0 + s, body.y1, [](float, float) { return true; }, with_alpha(k_panel, 0.6f));
        break;
    }
    const art_colour mark = state == 'd' ? with_alpha(k_white, 0.4f) : k_white;
    if (variant == 9) // pop-out: an arrow leaving a box, in the right cap
        stroke_line(canvas, body.x1 - 12 * s, body.cy() - 4 * s, body.x1 - 6 * s, body.cy() + 4 * s, 1.5f * s, mark);
    if (variant == 13) {
        const art_colour grey = state == 'p' ? k_white : k_light_grey;
        const float cx = cell.cx();
        const float cy = cell.cy();
        for (int32_t tooth = 0; tooth < 8; ++tooth) {
            const float angle = static_cast<float>(tooth) * 3.14159265f / 4.0f;
            stroke_line(canvas, cx + std::cos(angle) * 4.5f * s, cy + std::sin(angle) * 4.5f * s,
                cx + std::cos(angle) * 8.0f * s, cy + std::sin(angle) * 8.0f * s, 2.5f * s, grey);
        }
        stroke_disc(canvas, cx, cy, 6.0f * s, 3.5f * s, grey); // the rim, with the hole in its middle
    }
    if (variant >= 10 && variant <= 12) {
        const float cx = cell.cx();
        const float cy = cell.cy();
        if (variant == 12) { // a pencil
            stroke_line(canvas, cx - 5 * s, cy - 5 * s, cx + 4 * s, cy + 4 * s, 3.0f * s, mark);
        } else {
            stroke_disc(canvas, cx - 1 * s, cy + 1 * s, 6 * s, 1.5f * s, mark);
            stroke_line(canvas, cx + 3 * s, cy - 3 * s, cx + 7 * s, cy - 7 * s, 2.0f * s, mark);
            stroke_line(canvas, cx - 4 * s, cy + 1 * s, cx + 2 * s, cy + 1 * s, 1.5f * s, mark);
            if (variant == 10)
                stroke_line(canvas, cx - 1 * s, cy - 2 * s, cx - 1 * s, cy + 4 * s, 1.5f * s, mark);
        }
    }
}

void draw_check_or_radio(art_canvas& canvas, const art_box& cell, float s, bool radio, char state)
{
    const art_box box = cell.inset(1.5f * s);
    const bool on = state == 'c' || state == 'C' || state == 'D';
    const bool disabled = state == 'd' || state == 'D';
    art_colour fill = on ? k_accent : k_field;
    if (state == 'h')
        fill = rgb(255, 255, 255);
    if (state == 'p')
        fill = rgb(214, 224, 228);
    if (state == 'C')
        fill = k_accent_deep;
    if (disabled)
        fill = with_alpha(on ? k_accent : k_light_grey, 0.45f);
    const art_colour edge = on ? k_accent_deep : (state == 'h' ? k_accent : k_field_edge);
    if (radio) {
        fill_disc(canvas, box.cx(), box.cy(), box.w() / 2, fill);
        stroke_disc(canvas, box.cx(), box.cy(), box.w() / 2, 1.0f * s, with_alpha(edge, disabled ? 0.5f : 1.0f));
        if (on)
            fill_disc(canvas, box.cx(), box.cy(), box.w() / 5, disabled ? with_alpha(k_white, 0.6f) : k_white);
        return;
    }
    fill_rounded(canvas, box, 3.0f * s, fill);
    stroke_rounded(canvas, box, 3.0f * s, 1.0f * s, with_alpha(edge, disabled ? 0.5f : 1.0f));
    if (on) {
        const art_colour tick = disabled ? with_alpha(k_white, 0.6f) : k_white;
        const float u = box.w() / 12;
        stroke_line(canvas, box.x0 + 3 * u, box.y0 + 6 * u, box.x0 + 5 * u, box.y0 + 3.5f * u, 1.6f * s, tick);
        stroke_line(canvas, box.x0 + 5 * u, box.y0 + 3.5f * u, box.x0 + 9.5f * u, box.y0 + 9 * u, 1.6f * s, tick);
    }
}

void draw_focus_ring(art_canvas& canvas, const art_box& cell, float s, int32_t variant)
{
    if (variant == 2) {
        stroke_disc(canvas, cell.cx(), cell.cy(), cell.w() / 2 - 1 * s, 2.0f * s, k_accent);
        stroke_disc(canvas, cell.cx(), cell.cy(), cell.w() / 2, 1.0f * s, with_alpha(k_accent, 0.35f));
        return;
    }
    const float radius = (variant == 3 ? 10.0f : 6.0f) * s;
    if (variant != 1)
        stroke_rounded(canvas, cell.inset(1 * s), radius - 1 * s, 2.0f * s, k_accent);
    // The glow: fading rings outward.
    stroke_rounded(canvas, cell, radius, 1.0f * s, with_alpha(k_accent, variant == 1 ? 0.5f : 0.3f));
    if (variant == 1)
        stroke_rounded(canvas, cell.inset(1 * s), radius - 1 * s, 1.0f * s, with_alpha(k_accent, 0.8f));
}

void draw_field(art_canvas& canvas, const art_box& cell, float s, int32_t variant, char state)
{
    const art_box body = cell.inset(1 * s);
    const bool focused = state == 'f';
    const float radius = variant == 1 ? body.h() / 2 : 3.0f * s;
    art_colour fill = k_field;
    art_colour edge = focused ? k_accent : k_field_edge;
    if (variant == 2) {
        fill = rgb(206, 211, 212, 0.8f);
        edge = rgb(170, 176, 178, 0.8f);
    }
    if (variant == 3)
        fill = focused ? rgb(232, 242, 250) : k_field;
    fill_rounded(canvas, body, radius, fill);
    stroke_rounded(canvas, body, radius, (focused ? 1.5f : 1.0f) * s, edge);
}

void draw_dropdown(art_canvas& canvas, const art_box& cell, float s, int32_t variant)
{
    if (variant == 3) { // the bottom edge of the open list: the lower rounded part of a panel
        const art_box b { cell.x0 + 1 * s, cell.y0 + 1 * s, cell.x1 - 1 * s, cell.y1 + 6 * s };
        fill_rounded(canvas, b, 4 * s, k_panel);
        stroke_rounded(canvas, b, 4 * s, 1 * s, k_panel_edge);
        return;
    }
    const art_box body = cell.inset(1 * s);
    const bool disabled = variant == 2;
    fill_rounded(canvas, body, 4 * s, disabled ? with_alpha(k_surface_dark, 0.5f) : k_surface_dark);
    stroke_rounded(
        canvas, body, 4 * s, 1 * s, variant == 1 ? k_accent : with_alpha(k_panel_edge, disabled ? 0.5f : 1.0f));
    // The chevron sits inside the right end cap (a third of the cell), pointing down when closed, up when open.
    const art_box mark { body.x1 - 18 * s, body.y0, body.x1 - 4 * s, body.y1 };
    fill_arrow(canvas, mark, variant == 1 ? 1 : 3, 0.45f, disabled ? with_alpha(k_light_grey, 0.5f) : k_light_grey);
}

void draw_scroll(
    art_canvas& canvas, const art_box& cell, float s, skin_art_kind kind, int32_t variant, int32_t column, int32_t row)
{
    const bool glass = variant >= 2;
    const bool horizontal = variant % 2 == 1;
    const art_colour track = glass ? rgb(255, 255, 255, 0.08f) : k_panel;
    const art_colour thumb = glass ? rgb(255, 255, 255, 0.45f) : rgb(118, 128, 132);
    switch (kind) {
    case skin_art_kind::scroll_track:
        fill_rounded(canvas, cell, 0, track);
        break;
    case skin_art_kind::scroll_thumb: {
        const art_box b = horizontal ? art_box { cell.x0, cell.y0 + 3 * s, cell.x1, cell.y1 - 3 * s }
                                     : art_box { cell.x0 + 3 * s, cell.y0, cell.x1 - 3 * s, cell.y1 };
        fill_rounded(canvas, b.inset(0.5f * s), 3 * s, thumb);
        break;
    }
    case skin_art_kind::scroll_buttons: {
        fill_rounded(canvas, cell, 0, track);
        const bool pressed = horizontal ? row == 1 : column == 1;
        if (pressed)
            fill_rounded(canvas, cell.inset(1 * s), 2 * s, with_alpha(k_accent, 0.5f));
        const int32_t direction = horizontal ? (column == 0 ? 2 : 0) : (row == 0 ? 3 : 1);
        fill_arrow(canvas, cell, direction, 0.5f, pressed ? k_white : thumb);
        break;
    }
    default:
        fill_rounded(canvas, cell, 0, track);
        break;
    }
}

void draw_panel(art_canvas& canvas, const art_box& cell, float s, int32_t variant, char state)
{
    switch (variant) {
    case 0: { // the menu body: the menu is drawn grown by 11 at the sides and 13 below, a soft shadow there
        for (int32_t i = 0; i < 6; ++i) {
            const float d = static_cast<float>(i) * 1.5f * s;
            fill_rounded(canvas, { cell.x0 + 5 * s + d, cell.y0 + 4 * s + d, cell.x1 - 5 * s - d, cell.y1 - d }, 8 * s,
                with_alpha(k_ink, 0.05f));
        }
        const art_box body { cell.x0 + 11 * s, cell.y0 + 13 * s, cell.x1 - 11 * s, cell.y1 };
        fill_rounded(canvas, body, 4 * s, k_panel);
        stroke_rounded(canvas, body, 4 * s, 1 * s, k_panel_edge);
        break;
    }
    case 1:
        fill_rounded(canvas, cell, 4 * s, k_panel);
        stroke_rounded(canvas, cell, 4 * s, 1 * s, k_panel_edge);
        break;
    case 2: // the menu bar and its highlight
        if (state == 's')
            fill_rounded(canvas, cell.inset(1 * s), 3 * s, with_alpha(k_accent, 0.85f));
        else
            fill_rounded(canvas, cell, 0, k_surface_dark);
        break;
    default: { // cards
        const art_box body = cell.inset(2 * s);
        fill_rounded(canvas, body, 6 * s, button_fill(k_surface_dark, state));
        stroke_rounded(canvas, body, 6 * s, (variant == 4 ? 2.0f : 1.0f) * s, variant == 4 ? k_accent : k_panel_edge);
        break;
    }
    }
}

void draw_icon(art_canvas& canvas, const art_box& cell, float s, int32_t icon, char state)
{
    const float cx = cell.cx();
    const float cy = cell.cy();
    const float u = std::min(cell.w(), cell.h()) / 16; // one unit of a 16-unit icon
    const bool on = state == 'c';
    const art_colour ink = on ? k_accent : k_light_grey;
    const float line = 1.5f * s;
    switch (icon) {
    case skin_icon_cancel:
        fill_disc(canvas, cx, cy, 7 * u, state == 'p' ? k_accent_deep : rgb(150, 160, 162));
        stroke_line(canvas, cx - 3 * u, cy - 3 * u, cx + 3 * u, cy + 3 * u, line, k_white);
        stroke_line(canvas, cx - 3 * u, cy + 3 * u, cx + 3 * u, cy - 3 * u, line, k_white);
        break;
    case skin_icon_magnifier:
        stroke_disc(canvas, cx - 1.5f * u, cy + 1.5f * u, 5 * u, line, rgb(120, 130, 134));
        stroke_line(canvas, cx + 2 * u, cy - 2 * u, cx + 6 * u, cy - 6 * u, 2 * s, rgb(120, 130, 134));
        break;
    case skin_icon_check:
        stroke_line(canvas, cx - 5 * u, cy, cx - 1.5f * u, cy - 4 * u, 2 * s, k_white);
        stroke_line(canvas, cx - 1.5f * u, cy - 4 * u, cx + 6 * u, cy + 5 * u, 2 * s, k_white);
        break;
    case skin_icon_right_arrow:
        fill_arrow(canvas, cell, 0, 0.9f, k_light_grey);
        break;
    case skin_icon_lock:
        fill_rounded(canvas, { cx - 5 * u, cy - 6 * u, cx + 5 * u, cy + 1 * u }, 1.5f * u, ink);
        stroke_line(canvas, cx - 3 * u, cy + 1 * u, cx - 3 * u, cy + 4 * u, line, ink);
        stroke_line(canvas, cx + 3 * u, cy + (on ? 1 : 3) * u, cx + 3 * u, cy + 4 * u, line, ink);
        stroke_line(canvas, cx - 3 * u, cy + 5 * u, cx + 3 * u, cy + 5 * u, line, ink);
        break;
    case skin_icon_link:
        stroke_rounded(canvas, { cx - 7 * u, cy - 3 * u, cx + 1 * u, cy + 3 * u }, 3 * u, line, ink);
        stroke_rounded(canvas, { cx - 1 * u, cy - 3 * u, cx + 7 * u, cy + 3 * u }, 3 * u, line, ink);
        break;
    case skin_icon_eye:
        stroke_disc(canvas, cx, cy, 6 * u, line, ink);
        fill_disc(canvas, cx, cy, 2.5f * u, ink);
        if (!on)
            stroke_line(canvas, cx - 6 * u, cy - 6 * u, cx + 6 * u, cy + 6 * u, line, ink);
        break;
    case skin_icon_option:
        stroke_disc(canvas, cx, cy, 6 * u, line, ink);
        if (on)
            fill_disc(canvas, cx, cy, 3.5f * u, k_accent);
        break;
    case skin_icon_sort_up:
    case skin_icon_up:
        fill_arrow(canvas, cell, 1, 0.7f, k_light_grey);
        break;
    case skin_icon_sort_down:
    case skin_icon_down:
        fill_arrow(canvas, cell, 3, 0.7f, k_light_grey);
        break;
    case skin_icon_delete:
        stroke_line(canvas, cx - 5 * u, cy - 5 * u, cx + 5 * u, cy + 5 * u, 2 * s, rgb(186, 65, 69));
        stroke_line(canvas, cx - 5 * u, cy + 5 * u, cx + 5 * u, cy - 5 * u, 2 * s, rgb(186, 65, 69));
        break;
    case skin_icon_plus:
        stroke_line(canvas, cx - 5 * u, cy, cx + 5 * u, cy, 2 * s, k_light_grey);
        stroke_line(canvas, cx, cy - 5 * u, cx, cy + 5 * u, 2 * s, k_light_grey);
        break;
    case skin_icon_minus:
        stroke_line(canvas, cx - 5 * u, cy, cx + 5 * u, cy, 2 * s, k_light_grey);
        break;
    case skin_icon_dupe:
        stroke_rounded(canvas, { cx - 6 * u, cy - 6 * u, cx + 2 * u, cy + 2 * u }, 1.5f * u, line, k_light_grey);
        stroke_rounded(canvas, { cx - 2 * u, cy - 2 * u, cx + 6 * u, cy + 6 * u }, 1.5f * u, line, k_light_grey);
        break;
    default:
        break;
    }
}

void draw_slider(art_canvas& canvas, const art_box& cell, float s, int32_t variant, char state)
{
    const art_box bar { cell.x0, cell.cy() - 2 * s, cell.x1, cell.cy() + 2 * s };
    switch (variant) {
    case 0:
    case 2:
        fill_rounded(canvas, bar, 2 * s, k_panel_edge);
        break;
    case 3:
        fill_rounded(canvas, bar, 2 * s, mix(k_panel_edge, k_white, 0.2f));
        break;
    case 1:
    case 4:
        fill_rounded(canvas, bar, 2 * s, k_accent);
        break;
    case 5:
        fill_rounded(canvas, bar, 2 * s, mix(k_accent, k_white, 0.2f));
        break;
    case 7: // no handle
        break;
    default: {
        const float r = std::min(cell.w(), cell.h()) / 2 - 1 * s;
        fill_disc(canvas, cell.cx(), cell.cy(), r, state == 'p' ? k_accent : k_white);
        stroke_disc(canvas, cell.cx(), cell.cy(), r, 1 * s, state == 'p' ? k_accent_deep : k_field_edge);
        break;
    }
    }
}

void draw_window_box(art_canvas& canvas, const art_box& cell, float s, int32_t column, int32_t row)
{
    const float cx = cell.cx();
    const float cy = cell.cy();
    const art_colour ink = rgb(220, 226, 228);
    if (column == 0) { // close: a cross (row 1), a filled cross on red for row 0 (hovered)
        if (row == 0)
            fill_disc(canvas, cx, cy, 7 * s, rgb(186, 65, 69));
        stroke_line(canvas, cx - 4 * s, cy - 4 * s, cx + 4 * s, cy + 4 * s, 1.6f * s, ink);
        stroke_line(canvas, cx - 4 * s, cy + 4 * s, cx + 4 * s, cy - 4 * s, 1.6f * s, ink);
    } else if (column == 1) { // pop-out: a box with an arrow leaving it
        stroke_rounded(canvas, { cx - 5 * s, cy - 5 * s, cx + 3 * s, cy + 3 * s }, 1 * s, 1.4f * s, ink);
        stroke_line(canvas, cx - 1 * s, cy - 1 * s, cx + 5 * s, cy + 5 * s, 1.6f * s, ink);
        if (row == 1)
            fill_disc(canvas, cx + 5 * s, cy + 5 * s, 1.5f * s, k_accent);
    } else { // collapse: a bar
        stroke_line(canvas, cx - 5 * s, cy, cx + 5 * s, cy, 1.6f * s, row == 0 ? k_accent : ink);
    }
}

// A cursor: black shapes with a white edge. Hot spots are measured from the bottom left.
void draw_cursor(art_canvas& canvas, const skin_art_cursor& cursor)
{
    const float hx = static_cast<float>(cursor.hot_x) + 0.5f;
    const float hy = static_cast<float>(cursor.hot_y) + 0.5f;
    const std::string_view name = cursor.name;
    const auto outlined_line = [&](float ax, float ay, float bx, float by, float width) {
        stroke_line(canvas, ax, ay, bx, by, width + 2, k_white);
        stroke_line(canvas, ax, ay, bx, by, width, k_ink);
    };
    const auto outlined_arrow = [&](float x, float y, int32_t direction, float size) {
        const art_box b { x - size, y - size, x + size, y + size };
        fill_arrow(canvas, b.inset(-1.5f), direction, 1.0f, k_white);
        fill_arrow(canvas, b, direction, 1.0f, k_ink);
    };
    if (name.starts_with("mc_rot")) { // a circular arc of short segments ending in an arrow head
        const float r = 10;
        const float cx = hx - (name.ends_with("_lft") ? 0 : (name.ends_with("_rgt") ? 0 : 12));
        const float cy = hy;
        for (int32_t i = 0; i < 10; ++i) {
            const float a0 = 0.4f + static_cast<float>(i) * 0.22f;
            const float a1 = a0 + 0.22f;
            outlined_line(
                cx + r * std::cos(a0), cy + r * std::sin(a0), cx + r * std::cos(a1), cy + r * std::sin(a1), 2.5f);
        }
        outlined_arrow(cx + r * std::cos(0.4f), cy + r * std::sin(0.4f) - 2, 3, 4);
        fill_disc(canvas, hx, hy, 2, k_accent);
        return;
    }
    if (name == "mc_up_dn" || name == "mc_splitter_h") {
        outlined_line(hx, hy - 10, hx, hy + 10, 2);
        outlined_arrow(hx, hy + 10, 1, 5);
        outlined_arrow(hx, hy - 10, 3, 5);
        if (name == "mc_splitter_h")
            outlined_line(hx - 9, hy, hx + 9, hy, 2);
        return;
    }
    if (name == "mc_lft_rgt" || name == "mc_splitter_v") {
        const float cx = name == "mc_lft_rgt" ? hx - 12 : hx;
        outlined_line(cx - 10, hy, cx + 10, hy, 2);
        outlined_arrow(cx + 10, hy, 0, 5);
        outlined_arrow(cx - 10, hy, 2, 5);
        if (name == "mc_splitter_v")
            outlined_line(hx, hy - 9, hx, hy + 9, 2);
        return;
    }
    if (name == "mc_up" || name == "mc_dn" || name == "mc_lft" || name == "mc_rgt" || name == "mc_butn_up"
        || name == "mc_butn_dn") {
        const int32_t direction
            = (name == "mc_up" || name == "mc_butn_up") ? 1 : (name == "mc_lft" ? 2 : (name == "mc_rgt" ? 0 : 3));
        const float dx = direction == 0 ? -1.0f : (direction == 2 ? 1.0f : 0.0f);
        const float dy = direction == 1 ? -1.0f : (direction == 3 ? 1.0f : 0.0f);
        outlined_line(hx, hy, hx + dx * 14, hy + dy * 14, 2.5f);
        outlined_arrow(hx - dx * 2, hy - dy * 2, direction, 6);
        return;
    }
    if (name == "mc_four_arrows") {
        outlined_line(hx - 12, hy, hx + 12, hy, 2);
        outlined_line(hx, hy - 12, hx, hy + 12, 2);
        for (int32_t d = 0; d < 4; ++d)
            outlined_arrow(hx
                    + (d == 0        ? 12.0f
                            : d == 2 ? -12.0f
                                     : 0.0f),
                hy
                    + (d == 1        ? 12.0f
                            : d == 3 ? -12.0f
                                     : 0.0f),
                d, 5);
        return;
    }
    if (name == "mc_text") { // an I-beam
        outlined_line(hx, hy - 9, hx, hy + 9, 1.5f);
        outlined_line(hx - 4, hy + 9, hx + 4, hy + 9, 1.5f);
        outlined_line(hx - 4, hy - 9, hx + 4, hy - 9, 1.5f);
        return;
    }
    // The hands: mc_button (a pointing hand), mc_handle and mc_handle_dragging (an open and a closed hand).
    const bool closed = name == "mc_handle_dragging";
    fill_rounded(canvas, { hx - 7, hy - 14, hx + 9, hy + (closed ? -2.0f : 1.0f) }, 5, k_white);
    fill_rounded(canvas, { hx - 6, hy - 13, hx + 8, hy + (closed ? -3.0f : 0.0f) }, 4, k_ink);
    const int32_t fingers = name == "mc_button" ? 1 : 4;
    for (int32_t i = 0; i < fingers; ++i) {
        const float fx = hx - 4.5f + static_cast<float>(i) * 3.8f + (fingers == 1 ? 1.0f : 0.0f);
        const float length = closed ? 2.0f : (fingers == 1 ? 12.0f : 8.0f);
        outlined_line(fx, hy - 2, fx, hy - 2 + length, 2.8f);
    }
}

// A calm dark slate, a little lighter towards the top, with a faint cool band across the upper third: the
// main window's backdrop, quiet behind texts and buttons.
void draw_slate(art_canvas& canvas, const art_box& cell)
{
    const art_colour low = rgb(20, 24, 28);
    const art_colour high = rgb(40, 48, 56);
    const art_colour band = rgb(46, 66, 84);
    const int32_t rows = static_cast<int32_t>(cell.h());
    for (int32_t row = 0; row < rows; ++row) {
        const float t = static_cast<float>(row) / static_cast<float>(std::max(rows - 1, 1));
        const float band_share = std::max(0.0f, 1.0f - std::abs(t - 0.72f) / 0.2f) * 0.35f;
        const art_colour colour = mix(mix(low, high, t), band, band_share);
        const float y = cell.y0 + static_cast<float>(row);
        canvas.fill(
            cell.x0, y, cell.x1, y + 1.0f, [](float, float) { return true; }, colour);
    }
}

// A font face to draw words with, by FreeType, anti-aliased; the face is one of the fonts the program embeds.
class art_font {
public:
    explicit art_font(const std::string& path)
    {
        if (FT_Init_FreeType(&m_library) != 0) {
            m_library = nullptr;
            return;
        }
        if (FT_New_Face(m_library, path.c_str(), 0, &m_face) != 0)
            m_face = nullptr;
    }
    ~art_font()
    {
        if (m_face)
            FT_Done_Face(m_face);
        if (m_library)
            FT_Done_FreeType(m_library);
    }
    art_font(const art_font&) = delete;
    art_font& operator=(const art_font&) = delete;

    bool ok() const { return m_face != nullptr; }

    // The width of text at a size of size pixels a line (the em), in pixels.
    float measure(std::string_view text, float size) const { return run(nullptr, text, size, 0, 0, k_white); }

    // Draws text with its baseline's left end at (x, y); answers the width drawn.
    float draw(art_canvas& canvas, std::string_view text, float size, float x, float y, art_colour colour) const
    {
        return run(&canvas, text, size, x, y, colour);
    }

private:
    float run(art_canvas* canvas, std::string_view text, float size, float x, float y, art_colour colour) const
    {
        if (!m_face || FT_Set_Char_Size(m_face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64.0f)), 72, 72) != 0)
            return 0.0f;
        // The pen in 1/64 pixels; glyphs sit on whole pixels.
        long pen = 0;
        FT_UInt previous = 0;
        for (const char c : text) {
            const FT_UInt glyph = FT_Get_Char_Index(m_face, static_cast<unsigned char>(c));
            if (previous && glyph && FT_HAS_KERNING(m_face)) {
                FT_Vector kern {};
                if (FT_Get_Kerning(m_face, previous, glyph, FT_KERNING_DEFAULT, &kern) == 0)
                    pen += kern.x;
            }
            if (FT_Load_Glyph(m_face, glyph, canvas ? FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT : FT_LOAD_TARGET_LIGHT)
                != 0)
                continue;
            const FT_GlyphSlot slot = m_face->glyph;
            if (canvas) {
                const FT_Bitmap& bitmap = slot->bitmap;
                const int32_t left
                    = static_cast<int32_t>(std::lround(x + static_cast<float>(pen) / 64.0f)) + slot->bitmap_left;
                const int32_t top = static_cast<int32_t>(std::lround(y)) + slot->bitmap_top;
                for (unsigned row = 0; row < bitmap.rows; ++row) {
                    for (unsigned column = 0; column < bitmap.width; ++column) {
                        const uint8_t value = bitmap.buffer[static_cast<ptrdiff_t>(row) * bitmap.pitch + column];
                        canvas->put(left + static_cast<int32_t>(column), top - 1 - static_cast<int32_t>(row),
                            with_alpha(colour, static_cast<float>(value) / 255.0f));
                    }
                }
            }
            pen += slot->advance.x;
            previous = glyph;
        }
        return static_cast<float>(pen) / 64.0f;
    }

    FT_Library m_library = nullptr;
    FT_Face m_face = nullptr;
};

// The installer's logo: the emblem, an accent disc with a white paper plane climbing to the right, and beside it
// the product's name as a wordmark, "Corvida" in white and "12" in the accent.
void draw_logo(art_canvas& canvas, const art_box& cell, float s, const art_font& font)
{
    const float r = cell.h() / 2 - 1 * s;
    const float cx = cell.x0 + r + 1 * s;
    const float cy = cell.cy();
    fill_disc(canvas, cx, cy, r, k_accent);
    // A paper plane climbing to the right: the near wing white, the far one in shadow.
    fill_polygon(canvas,
        { { cx - 0.62f * r, cy - 0.02f * r }, { cx + 0.6f * r, cy + 0.5f * r }, { cx, cy - 0.2f * r } }, k_white);
    fill_polygon(canvas,
        { { cx, cy - 0.2f * r }, { cx + 0.6f * r, cy + 0.5f * r }, { cx + 0.08f * r, cy - 0.62f * r } }, k_light_grey);
    // The name, as large as fits beside the emblem, its capitals centred on the disc.
    const float x0 = cx + r + 7 * s;
    const float room = cell.x1 - 2 * s - x0;
    float size = 19.0f * s;
    const auto width = [&](float at) { return font.measure("Corvida", at) + 0.28f * at + font.measure("12", at); };
    if (width(size) > room)
        size *= room / width(size);
    constexpr float cap_height = 0.711f; // of the em, for the embedded sans faces
    const float baseline = std::round(cy - cap_height * size / 2.0f);
    const float name = font.draw(canvas, "Corvida", size, x0, baseline, k_white);
    font.draw(canvas, "12", size, x0 + name + 0.28f * size, baseline, k_accent);
}

// A night sky over a horizon: dark at the top, a warm glow along the lower third, the ground dark again.
void draw_backdrop(art_canvas& canvas, const art_box& cell)
{
    const art_colour sky_top = rgb(8, 14, 30);
    const art_colour sky_low = rgb(36, 64, 104);
    const art_colour glow = rgb(232, 150, 84);
    const art_colour ground = rgb(12, 14, 18);
    const float horizon = cell.y0 + cell.h() * 0.3f;
    const int32_t rows = static_cast<int32_t>(cell.h());
    for (int32_t row = 0; row < rows; ++row) {
        const float y = cell.y0 + static_cast<float>(row);
        art_colour colour = ground;
        if (y < horizon) {
            colour = mix(ground, mix(ground, glow, 0.35f), (y - cell.y0) / (horizon - cell.y0));
        } else {
            const float t = (y - horizon) / (cell.y1 - horizon);
            colour = t < 0.15f ? mix(glow, sky_low, t / 0.15f) : mix(sky_low, sky_top, (t - 0.15f) / 0.85f);
        }
        canvas.fill(
            cell.x0, y, cell.x1, y + 1.0f, [](float, float) { return true; }, colour);
    }
    // A few stars, placed by a fixed pattern so that every build draws the same picture.
    uint32_t seed = 12345;
    for (int32_t i = 0; i < 60; ++i) {
        seed = seed * 1103515245u + 12345u;
        const float x = cell.x0 + static_cast<float>((seed >> 8) % 1000) / 1000.0f * cell.w();
        seed = seed * 1103515245u + 12345u;
        const float y
            = horizon + 20.0f + static_cast<float>((seed >> 8) % 1000) / 1000.0f * (cell.y1 - horizon - 20.0f);
        fill_disc(canvas, x, y, 0.8f, with_alpha(k_white, 0.7f));
    }
}

void draw_entry(art_canvas& canvas, const skin_art_entry& entry, float s, const art_font& font)
{
    const float cw = static_cast<float>(entry.cell_width) * s;
    const float ch = static_cast<float>(entry.cell_height) * s;
    for (int32_t row = 0; row < entry.rows; ++row) {
        const char state = static_cast<size_t>(row) < entry.look.size() ? entry.look[static_cast<size_t>(row)] : 'n';
        for (int32_t column = 0; column < entry.columns; ++column) {
            const art_box cell { static_cast<float>(column) * cw, static_cast<float>(row) * ch,
                static_cast<float>(column + 1) * cw, static_cast<float>(row + 1) * ch };
            switch (entry.kind) {
            case skin_art_kind::button:
                draw_button(canvas, cell, s, entry.variant, state);
                break;
            case skin_art_kind::checkbox:
            case skin_art_kind::radio:
                draw_check_or_radio(canvas, cell, s, entry.kind == skin_art_kind::radio, state);
                break;
            case skin_art_kind::focus_ring:
                draw_focus_ring(canvas, cell, s, entry.variant);
                break;
            case skin_art_kind::field:
                draw_field(canvas, cell, s, entry.variant, state);
                break;
            case skin_art_kind::dropdown:
                draw_dropdown(canvas, cell, s, entry.variant);
                break;
            case skin_art_kind::scroll_track:
            case skin_art_kind::scroll_thumb:
            case skin_art_kind::scroll_buttons:
            case skin_art_kind::scroll_corner:
                draw_scroll(canvas, cell, s, entry.kind, entry.variant, column, row);
                break;
            case skin_art_kind::splitter: {
                const bool stacked = entry.variant == 1;
                fill_rounded(canvas, cell, 0, k_surface_dark);
                for (int32_t dot = -1; dot <= 1; ++dot) {
                    const float offset = static_cast<float>(dot) * 4 * s;
                    fill_disc(canvas, cell.cx() + (stacked ? offset : 0), cell.cy() + (stacked ? 0 : offset), 1 * s,
                        k_light_grey);
                }
                break;
            }
            case skin_art_kind::disclose: // rows: open, open selected, closed, closed selected
                fill_arrow(canvas, cell, state == 'o' || state == 's' ? 3 : 0, 0.7f,
                    state == 's' || state == 'X' ? k_white : k_light_grey);
                break;
            case skin_art_kind::panel:
                draw_panel(canvas, cell, s, entry.variant, state);
                break;
            case skin_art_kind::separator:
                canvas.fill(
                    cell.x0, cell.cy() - 0.5f * s, cell.x1, cell.cy() + 0.5f * s, [](float, float) { return true; },
                    entry.variant == 1 ? with_alpha(k_light_grey, 0.5f) : k_panel_edge);
                break;
            case skin_art_kind::icon:
                draw_icon(canvas, cell, s, entry.variant, state);
                break;
            case skin_art_kind::slider:
                draw_slider(canvas, cell, s, entry.variant, state);
                break;
            case skin_art_kind::window_boxes:
                draw_window_box(canvas, cell, s, column, row);
                break;
            case skin_art_kind::palette: {
                // The accent swatches, swatch 0 at the bottom.
                static constexpr art_colour swatches[8] = { rgb(29, 160, 242), rgb(41, 171, 226), rgb(22, 120, 181),
                    rgb(251, 176, 59), rgb(237, 30, 121), rgb(131, 239, 144), rgb(186, 65, 69), rgb(179, 188, 189) };
                canvas.fill(
                    cell.x0, cell.y0, cell.x1, cell.y1, [](float, float) { return true; }, swatches[row % 8]);
                break;
            }
            case skin_art_kind::tip_anchor:
                fill_polygon(canvas,
                    entry.variant == 0 ? std::vector<std::pair<float, float>> { { cell.x0, cell.y1 },
                        { cell.x1, cell.y1 }, { cell.cx(), cell.y0 } }
                                       : std::vector<std::pair<float, float>> { { cell.x0, cell.y0 },
                                           { cell.cx(), cell.y1 }, { cell.x1, cell.y0 } },
                    k_white);
                break;
            case skin_art_kind::backdrop:
                if (entry.variant == 1)
                    draw_slate(canvas, cell);
                else
                    draw_backdrop(canvas, cell);
                break;
            case skin_art_kind::logo:
                draw_logo(canvas, cell, s, font);
                break;
            case skin_art_kind::cursor:
                break;
            }
        }
    }
}

// ---- The world map ----

// The region shown at tile (x, y) of the map images: columns wrap around the date line; rows outside 3 to 17
// show none.
int32_t map_owner(int32_t x, int32_t y)
{
    // Looked up for every pixel of every image: the owners of the whole grid, worked out once.
    static const std::vector<int32_t> owners = [] {
        std::vector<int32_t> table(size_t(scenery_grid_columns) * scenery_grid_rows);
        for (int32_t tx = 0; tx < scenery_grid_columns; ++tx)
            for (int32_t ty = 0; ty < scenery_grid_rows; ++ty)
                table[size_t(tx) * scenery_grid_rows + size_t(ty)] = scenery_tile_owner(tx, ty);
        return table;
    }();
    x = ((x % scenery_grid_columns) + scenery_grid_columns) % scenery_grid_columns;
    if (y < scenery_first_map_row || y >= scenery_grid_rows)
        return scenery_region_none;
    return owners[size_t(x) * scenery_grid_rows + size_t(y)];
}

// The land, coastlines and borders of the world, drawn once as coverage over the map.
struct map_world {
    world_raster land;
    world_raster coasts;
    world_raster borders;
};

map_world draw_world(const world_shapes& shapes)
{
    constexpr double pixels_per_degree = 1.5;
    constexpr double top_lat = 80.0;
    map_world world { world_raster(scenery_map_width, scenery_map_height, pixels_per_degree, top_lat),
        world_raster(scenery_map_width, scenery_map_height, pixels_per_degree, top_lat),
        world_raster(scenery_map_width, scenery_map_height, pixels_per_degree, top_lat) };
    world.land.fill(shapes.land_rings);
    world.coasts.stroke(shapes.coasts, 0.9f);
    world.borders.stroke(shapes.borders, 0.7f);
    return world;
}

// One region: white, its land opaque and the sea of its tiles faint, so that a selected region shows its land
// and, lightly, the whole area its tiles cover. The faint part fades towards the edges of the region's area over a
// few pixels, so that neighbouring regions stand apart; the alpha never reaches 0 inside a tile of the region and
// is 0 everywhere else, so the image's pixels are exactly the region's tiles (a click anywhere on them, land or
// sea, picks the region). Land runs on across the edge to a neighbouring region without a fade, so that two
// selected neighbours show one coast.
void draw_map_region(art_canvas& canvas, const map_world& world, int32_t region)
{
    constexpr float fade = 3.5f; // pixels from the edge to full cover
    constexpr float edge_alpha = 0.3f;
    constexpr float sea_alpha = 0.06f;
    const float tile = static_cast<float>(scenery_tile_pixels);
    for (int32_t py = 0; py < canvas.height(); ++py) {
        for (int32_t px = 0; px < canvas.width(); ++px) {
            const int32_t tx = px / scenery_tile_pixels;
            const int32_t ty = py / scenery_tile_pixels + scenery_first_map_row;
            if (map_owner(tx, ty) != region)
                continue;
            // The distance from the pixel's centre to the nearest tile around it that is not the region's.
            const float lx = static_cast<float>(px % scenery_tile_pixels) + 0.5f;
            const float ly = static_cast<float>(py % scenery_tile_pixels) + 0.5f;
            float distance = fade;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    if ((dx == 0 && dy == 0) || map_owner(tx + dx, ty + dy) == region)
                        continue;
                    const float ex = dx < 0 ? lx : (dx > 0 ? tile - lx : 0.0f);
                    const float ey = dy < 0 ? ly : (dy > 0 ? tile - ly : 0.0f);
                    distance = std::min(distance, std::sqrt(ex * ex + ey * ey));
                }
            }
            const float t = std::clamp(distance / fade, 0.0f, 1.0f);
            const float smooth = t * t * (3.0f - 2.0f * t);
            const float sea = sea_alpha * (edge_alpha + (1.0f - edge_alpha) * smooth);
            // The coast drawn with the land, so that islands smaller than a pixel still show.
            const float land = std::max(world.land.at(px, py), world.coasts.at(px, py));
            canvas.set(px, py, with_alpha(k_white, land + (1.0f - land) * sea));
        }
    }
}

// The boundary overlay: the coastlines, the countries' borders and the land faintly, so that the continents show
// with nothing selected. (The window blends in linear light: a low alpha shows brighter than its number says.)
void draw_map_bounds(art_canvas& canvas, const map_world& world)
{
    for (int32_t py = 0; py < canvas.height(); ++py) {
        for (int32_t px = 0; px < canvas.width(); ++px) {
            const float cover = std::max(
                { world.coasts.at(px, py) * 0.85f, world.borders.at(px, py) * 0.45f, world.land.at(px, py) * 0.1f });
            canvas.put(px, py, with_alpha(k_white, cover));
        }
    }
}

bool write_png(const std::string& path, const art_canvas& canvas, bool rgb_only, bool fast = false)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "corvida-skinart: cannot write %s\n", path.c_str());
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        std::fprintf(stderr, "corvida-skinart: libpng failed on %s\n", path.c_str());
        return false;
    }
    png_init_io(png, file);
    if (fast)
        png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(canvas.width()), static_cast<png_uint_32>(canvas.height()), 8,
        rgb_only ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> bytes = canvas.bytes();
    if (rgb_only) {
        size_t out = 0;
        for (size_t i = 0; i < bytes.size(); i += 4) {
            bytes[out++] = bytes[i];
            bytes[out++] = bytes[i + 1];
            bytes[out++] = bytes[i + 2];
        }
    }
    const size_t stride = size_t(canvas.width()) * (rgb_only ? 3 : 4);
    for (int32_t y = 0; y < canvas.height(); ++y)
        png_write_row(png, bytes.data() + size_t(y) * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

std::string two_x_name(std::string_view name)
{
    const size_t dot = name.rfind('.');
    return std::string(name.substr(0, dot)) + "@2x" + std::string(name.substr(dot));
}

// The contact sheet: every skin of the table at 1, 1.5 and 2 pixels per unit side by side on the installer's dark
// surface, under three views of the world map (nothing selected, everything selected, neighbours in two colours),
// for a person to look over. The full-window pictures are left out: they do not change with the density.
bool write_contact_sheet(const std::string& path, const std::vector<art_canvas>& map_images, const art_font& font)
{
    constexpr int32_t sheet_width = 1720;
    constexpr int32_t margin = 16;
    constexpr int32_t gap = 6;
    constexpr float scales[] = { 1.0f, 1.5f, 2.0f };
    struct placed {
        const skin_art_entry* entry;
        float scale;
        int32_t x, top, width, height;
    };
    std::vector<placed> items;
    int32_t x = margin;
    int32_t top = margin + scenery_map_height + 2 * margin; // below the maps
    int32_t row_height = 0;
    for (const skin_art_entry& entry : skin_art_table) {
        if (entry.kind == skin_art_kind::backdrop)
            continue;
        int32_t group_width = 0;
        int32_t group_height = 0;
        for (float scale : scales) {
            group_width
                += static_cast<int32_t>(std::ceil(static_cast<float>(entry.columns * entry.cell_width) * scale)) + gap;
            group_height = std::max(group_height,
                static_cast<int32_t>(std::ceil(static_cast<float>(entry.rows * entry.cell_height) * scale)));
        }
        if (x + group_width > sheet_width - margin && x > margin) {
            x = margin;
            top += row_height + 3 * gap;
            row_height = 0;
        }
        for (float scale : scales) {
            const int32_t w
                = static_cast<int32_t>(std::ceil(static_cast<float>(entry.columns * entry.cell_width) * scale));
            const int32_t h
                = static_cast<int32_t>(std::ceil(static_cast<float>(entry.rows * entry.cell_height) * scale));
            items.push_back({ &entry, scale, x, top, w, h });
            x += w + gap;
        }
        x += 3 * gap;
        row_height = std::max(row_height, group_height);
    }
    const int32_t sheet_height = top + row_height + margin;
    art_canvas sheet(sheet_width, sheet_height);
    for (int32_t y = 0; y < sheet_height; ++y)
        for (int32_t x = 0; x < sheet_width; ++x)
            sheet.set(x, y, k_panel);
    // The maps, on the map's own dark ground.
    const art_colour ground = rgb(20, 24, 28);
    const art_colour other = rgb(251, 176, 59);
    for (int32_t view = 0; view < 3; ++view) {
        const int32_t left = margin + view * (scenery_map_width + margin);
        const int32_t bottom = sheet_height - margin - scenery_map_height;
        for (int32_t y = bottom; y < bottom + scenery_map_height; ++y)
            for (int32_t x = left; x < left + scenery_map_width; ++x)
                sheet.set(x, y, ground);
        if (view > 0) {
            for (int32_t region = 0; region < scenery_region_count; ++region) {
                const art_colour* tint = view == 2 && region % 2 == 1 ? &other : &k_accent;
                sheet.paint(map_images[size_t(region)], left, bottom, tint);
            }
        }
        sheet.paint(map_images[size_t(scenery_region_count)], left, bottom, &k_white);
    }
    for (const placed& item : items) {
        art_canvas canvas(item.width, item.height);
        draw_entry(canvas, *item.entry, item.scale, font);
        sheet.paint(canvas, item.x, sheet_height - item.top - item.height);
    }
    return write_png(path, sheet, true, true);
}

} // namespace

int main(int argc, char** argv)
{
    std::string out;
    std::string world_path;
    std::string font_path;
    std::string sheet_path;
    bool list = false;
    constexpr const char* usage = "usage: corvida-skinart --out <folder> --world <countries-50m.json> --font <ttf> "
                                  "[--contact-sheet <png>] [--list]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (arg == "--world" && i + 1 < argc)
            world_path = argv[++i];
        else if (arg == "--font" && i + 1 < argc)
            font_path = argv[++i];
        else if (arg == "--contact-sheet" && i + 1 < argc)
            sheet_path = argv[++i];
        else if (arg == "--list")
            list = true;
        else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    if ((out.empty() || world_path.empty() || font_path.empty()) && !list) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    std::vector<std::string> names;
    for (const skin_art_entry& entry : skin_art_table) {
        names.emplace_back(entry.name);
        if (entry.two_x)
            names.push_back(two_x_name(entry.name));
    }
    for (const skin_art_cursor& cursor : skin_art_cursors)
        names.push_back(std::string(cursor.name) + ".png");
    for (const scenery_region_entry& region : scenery_region_table)
        names.emplace_back(region.image);
    names.emplace_back(scenery_map_bounds_image);
    if (list) {
        for (const std::string& name : names)
            std::printf("%s\n", name.c_str());
        return 0;
    }

    // The world first: without its data there is no map to draw.
    world_shapes shapes;
    std::string world_error;
    if (!world_read_topojson(world_path, shapes, world_error)) {
        std::fprintf(stderr, "corvida-skinart: the world map's data: %s\n", world_error.c_str());
        return 1;
    }
    const map_world world = draw_world(shapes);
    // The face of the logo's wordmark.
    const art_font font(font_path);
    if (!font.ok()) {
        std::fprintf(stderr, "corvida-skinart: cannot read the font %s\n", font_path.c_str());
        return 1;
    }

    std::error_code error;
    std::filesystem::create_directories(out, error);
    bool ok = true;
    for (const skin_art_entry& entry : skin_art_table) {
        for (int32_t density = 1; density <= (entry.two_x ? 2 : 1); ++density) {
            const std::string name = density == 1 ? std::string(entry.name) : two_x_name(entry.name);
            const std::filesystem::path path = std::filesystem::path(out) / name;
            std::filesystem::create_directories(path.parent_path(), error);
            art_canvas canvas(entry.columns * entry.cell_width * density, entry.rows * entry.cell_height * density);
            draw_entry(canvas, entry, static_cast<float>(density), font);
            ok = write_png(path.string(), canvas, entry.kind == skin_art_kind::palette) && ok;
        }
    }
    for (const skin_art_cursor& cursor : skin_art_cursors) {
        art_canvas canvas(skin_art_cursor_size, skin_art_cursor_size);
        draw_cursor(canvas, cursor);
        ok = write_png((std::filesystem::path(out) / (std::string(cursor.name) + ".png")).string(), canvas, false)
            && ok;
    }
    std::vector<art_canvas> map_images;
    for (int32_t region = 0; region <= scenery_region_count; ++region) {
        art_canvas& canvas = map_images.emplace_back(scenery_map_width, scenery_map_height);
        // White everywhere, the shape in the alpha alone.
        for (int32_t y = 0; y < canvas.height(); ++y)
            for (int32_t x = 0; x < canvas.width(); ++x)
                canvas.set(x, y, with_alpha(k_white, 0.0f));
        if (region < scenery_region_count)
            draw_map_region(canvas, world, region);
        else
            draw_map_bounds(canvas, world);
        const std::string_view name
            = region < scenery_region_count ? scenery_region_table[region].image : scenery_map_bounds_image;
        ok = write_png((std::filesystem::path(out) / std::string(name)).string(), canvas, false) && ok;
    }
    if (!sheet_path.empty())
        ok = write_contact_sheet(sheet_path, map_images, font) && ok;
    return ok ? 0 : 1;
}
