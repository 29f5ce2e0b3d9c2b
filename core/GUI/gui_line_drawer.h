#pragma once
// The skin library's line drawer: polylines whose segments overlap at the joins, lone segments and rectangles
// (filled, or outlined as a closed polyline), stroked into the 2D layer as quads with an edge coordinate per
// vertex. Outlines and the marks of sliders draw with it. Main thread only.
//
// The caller sets the colour, alpha, half-width and alpha factor, binds the texture the edge coordinates address
// (the 2D layer's anti-aliased line texture for soft edges) and selects the 2D layer's anti-aliased line draw mode
// before the first point; finish() strokes what is pending and puts the default draw mode back.

#include <array>
#include <cstddef>
#include <cstdint>

class OGL_draw_context;

class gui_line_drawer {
public:
    // A point of a polyline: where it is and the colour it had when it was added (alpha times the alpha factor).
    struct point {
        float x = 0.0f;
        float y = 0.0f;
        float r = 1.0f;
        float g = 1.0f;
        float b = 1.0f;
        float a = 1.0f;
    };

    explicit gui_line_drawer(OGL_draw_context& context);

    void set_color(float r, float g, float b, float a);
    // A palette entry of the 2D layer (tinted below index 10) with the given alpha.
    void set_palette_color(int32_t index, float alpha);
    void set_half_width(float half_width) { m_half_width = half_width; }
    void set_alpha_factor(float factor) { m_alpha_factor = factor; }
    float half_width() const { return m_half_width; }
    float alpha_factor() const { return m_alpha_factor; }

    // Adds a point to the pending polyline; a point equal to the last one is ignored. From the fourth point on
    // the segment between the two points before the new one is stroked, joined on both sides.
    void add_point(float x, float y);
    // Strokes one segment with free ends, after stroking what is pending.
    void segment(float x1, float y1, float x2, float y2);
    // Filled: one quad over the rectangle. Outlined: the four sides, each joined to its neighbours.
    void rect(float x1, float y1, float x2, float y2, bool filled);
    // Strokes what is pending: the open ends of the polyline (or its one or two segments); the polyline is empty
    // afterwards.
    void flush();
    // flush(), then the 2D layer's default draw mode.
    void finish();

    // Points of the pending polyline.
    int32_t pending_points() const { return m_count; }

private:
    point make_point(float x, float y) const;
    const point& last(int32_t back) const { return m_ring[static_cast<size_t>((m_count - 1 - back) & 3)]; }
    // One segment P -> Q: its body, plus an extension of a half-width beyond each end that has a neighbour.
    void stroke(const point& from, const point& to, bool joined_before, bool joined_after);

    OGL_draw_context& m_context;
    float m_r = 1.0f;
    float m_g = 1.0f;
    float m_b = 1.0f;
    float m_a = 1.0f;
    float m_half_width = 1.0f;
    float m_alpha_factor = 1.0f;
    int32_t m_count = 0;
    std::array<point, 3> m_first {}; // the polyline's first three points
    std::array<point, 4> m_ring {}; // its last four, point n at index n % 4
};
