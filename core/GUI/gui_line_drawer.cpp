/*
 * Turns polylines, lone segments and rectangles into indexed triangles for the 2D draw context.
 * Polyline points go into a ring of the last four and a separate copy of the first three: inner
 * segments are stroked while points arrive, the two end segments wait for flush, which knows that
 * their outer ends are free. Segments and rectangles flush the pending polyline first, so drawing
 * follows the order of the calls. A point keeps the colour and alpha it was made with, while the
 * half-width is read when a segment is stroked.
 */
#include "core/GUI/gui_line_drawer.h"

#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_palette.h"
#include "core/gfx/gfx_command_table.h"

#include <algorithm>
#include <cmath>

namespace {

// Edge coordinates: across the line from the +s side to the -s side, and along it for the backward extension,
// the body and the forward extension. The line's centre is at (0.125, 0.25).
constexpr float k_edge_plus_side = -0.125f;
constexpr float k_edge_minus_side = 0.375f;
constexpr float k_edge_backward = -0.25f;
constexpr float k_edge_body = 0.25f;
constexpr float k_edge_forward = 0.75f;
constexpr float k_edge_centre_across = 0.125f;

} // namespace

gui_line_drawer::gui_line_drawer(OGL_draw_context& context)
    : m_context(context)
{
}

void gui_line_drawer::set_color(float r, float g, float b, float a)
{
    m_r = r;
    m_g = g;
    m_b = b;
    m_a = a;
}

void gui_line_drawer::set_palette_color(int32_t index, float alpha)
{
    const OGL_rgb rgb = OGL_palette_color(index);
    set_color(rgb.r, rgb.g, rgb.b, alpha);
}

gui_line_drawer::point gui_line_drawer::make_point(float x, float y) const
{
    return { x, y, m_r, m_g, m_b, m_a * m_alpha_factor };
}

void gui_line_drawer::add_point(float x, float y)
{
    // A repeated point would give a segment without a direction, which stroke skips.
    if (m_count > 0 && last(0).x == x && last(0).y == y)
        return;
    const point added = make_point(x, y);
    if (m_count < 3)
        m_first[static_cast<size_t>(m_count)] = added;
    m_ring[static_cast<size_t>(m_count & 3)] = added;
    ++m_count;
    // The fourth point strokes the second to the third. The first segment is left to flush,
    // because its start has no neighbour.
    if (m_count >= 4)
        stroke(last(2), last(1), true, true);
}

void gui_line_drawer::flush()
{
    // One pending point draws nothing. With five points A to E, add_point has already stroked B-C
    // and C-D, so the last branch adds A-B and D-E.
    if (m_count == 2) {
        stroke(m_first[0], m_first[1], false, false);
    } else if (m_count == 3) {
        stroke(m_first[0], m_first[1], false, true);
        stroke(m_first[1], m_first[2], true, false);
    } else if (m_count > 3) {
        stroke(m_first[0], m_first[1], false, true);
        stroke(last(1), last(0), true, false);
    }
    m_count = 0;
}

void gui_line_drawer::finish()
{
    // The pending strokes must go out before the draw mode changes, since they need the line mode
    // the caller selected.
    flush();
    m_context.set_draw_mode(0);
}

void gui_line_drawer::segment(float x1, float y1, float x2, float y2)
{
    flush();
    stroke(make_point(x1, y1), make_point(x2, y2), false, false);
}

void gui_line_drawer::rect(float x1, float y1, float x2, float y2, bool filled)
{
    flush();
    if (filled) {
        const point corner = make_point(x1, y1);
        m_context.set_color(corner.r, corner.g, corner.b, std::min(corner.a, 1.0f));
        // All four vertices carry the edge coordinate of the line's centre, so the fill has no
        // soft border, and the half-width plays no part.
        const float quad[4][4] = {
            { x1, y1, k_edge_centre_across, k_edge_body },
            { x1, y2, k_edge_centre_across, k_edge_body },
            { x2, y1, k_edge_centre_across, k_edge_body },
            { x2, y2, k_edge_centre_across, k_edge_body },
        };
        float* vertices = nullptr;
        uint32_t* indices = nullptr;
        const int32_t base = m_context.begin_indexed_vertices(gfx_primitive_triangles, 4, 6, &vertices, &indices);
        std::copy(&quad[0][0], &quad[0][0] + 16, vertices);
        for (uint32_t index : { 0U, 1U, 2U, 2U, 1U, 3U })
            *indices++ = static_cast<uint32_t>(base) + index;
        m_context.end_indexed_vertices(0, 0);
        return;
    }
    // A closed polyline: every side has a neighbour at both ends, so the corners are covered by the overlaps.
    const point corners[4] = { make_point(x1, y1), make_point(x2, y1), make_point(x2, y2), make_point(x1, y2) };
    for (int32_t side = 0; side < 4; ++side)
        stroke(corners[side], corners[(side + 1) % 4], true, true);
}

void gui_line_drawer::stroke(const point& from, const point& to, bool joined_before, bool joined_after)
{
    const float dx0 = to.x - from.x;
    const float dy0 = to.y - from.y;
    const float length = std::sqrt(dx0 * dx0 + dy0 * dy0);
    // Written as a negation so that a NaN half-width is refused as well as zero and negative ones;
    // a zero length would divide by zero below.
    if (length == 0.0f || !(m_half_width > 0.0f))
        return;
    const float h = m_half_width;
    const float dx = dx0 / length * h;
    const float dy = dy0 / length * h;
    // The side vector s = (dy, -dx), a half-width long.
    const float sx = dy;
    // From (0, 0) to (10, 0) with h = 2 the +s side lies at y = -2 and the -s side at y = 2;
    // joined ends reach x = -2 and x = 12.
    const float sy = -dx;

    // Pairs of vertices across the line (+s side first), from the backward extension to the forward one.
    float vertices_written[8][4];
    int32_t pairs = 0;
    const auto pair = [&](float x, float y, float along) {
        float* plus = vertices_written[pairs * 2];
        float* minus = vertices_written[pairs * 2 + 1];
        plus[0] = x + sx;
        plus[1] = y + sy;
        plus[2] = k_edge_plus_side;
        plus[3] = along;
        minus[0] = x - sx;
        minus[1] = y - sy;
        minus[2] = k_edge_minus_side;
        minus[3] = along;
        ++pairs;
    };
    if (joined_before)
        pair(from.x - dx, from.y - dy, k_edge_backward);
    pair(from.x, from.y, k_edge_body);
    pair(to.x, to.y, k_edge_body);
    if (joined_after)
        pair(to.x + dx, to.y + dy, k_edge_forward);

    // The whole segment takes the colour of its starting point. The alpha factor can lift alpha
    // above 1, hence the cap.
    m_context.set_color(from.r, from.g, from.b, std::min(from.a, 1.0f));
    // Neighbouring quads share a pair: free ends give 2 pairs and 1 quad, two joined ends 4 pairs,
    // 3 quads and 18 indices.
    const int32_t quads = pairs - 1;
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    const int32_t base
        = m_context.begin_indexed_vertices(gfx_primitive_triangles, pairs * 2, quads * 6, &vertices, &indices);
    std::copy(&vertices_written[0][0], &vertices_written[0][0] + pairs * 2 * 4, vertices);
    for (int32_t quad = 0; quad < quads; ++quad) {
        const uint32_t first = static_cast<uint32_t>(base + quad * 2);
        for (uint32_t index : { 0U, 1U, 2U, 2U, 1U, 3U })
            *indices++ = first + index;
    }
    m_context.end_indexed_vertices(0, 0);
}
