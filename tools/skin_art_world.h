#pragma once
// The land, the coastlines and the countries' borders of the installer's world map, read from a TopoJSON file of
// the public-domain Natural Earth data (the "world-atlas" package's countries-50m.json, whose objects "land" and
// "countries" share one table of arcs), and drawn as coverage in the map's equirectangular projection. Part of
// corvida-skinart: the build draws the map once from it; nothing drawn is stored in the tree.
//
// Coastlines are the arcs of the land; borders the arcs two countries share. Natural Earth cuts the shapes at the
// date line, so a stretch that runs along longitude -180 or 180 is a cut, not a coast, and a step from one side of
// the date line to the other is no line on the map: both are left out.

#include <cstdint>
#include <string>
#include <vector>

struct world_point {
    double lon;
    double lat;
};

using world_line = std::vector<world_point>;

struct world_shapes {
    std::vector<world_line> land_rings; // closed rings, outer edges and holes alike (filled even-odd)
    std::vector<world_line> coasts; // open polylines
    std::vector<world_line> borders;
};

// Reads the file; false with a message in error when it cannot be read or lacks the "land" and "countries"
// objects.
bool world_read_topojson(const std::string& path, world_shapes& out, std::string& error);

// A coverage raster over the map, one value 0 to 1 per pixel, row 0 at the bottom. The projection: longitude -180
// at the left edge, latitude top_lat at the top edge, pixels_per_degree both ways.
class world_raster {
public:
    world_raster(int32_t width, int32_t height, double pixels_per_degree, double top_lat);

    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    float at(int32_t x, int32_t y) const { return m_values[size_t(y) * size_t(m_width) + size_t(x)]; }

    // Fills the rings even-odd, each pixel by the share of its 4 x 4 samples inside; the cover only grows.
    void fill(const std::vector<world_line>& rings);
    // Strokes the polylines width pixels wide with soft edges; where lines meet the stronger cover stays.
    void stroke(const std::vector<world_line>& lines, float width);

private:
    double px(double lon) const { return (lon + 180.0) * m_scale; }
    double py(double lat) const { return (lat - m_top_lat) * m_scale + static_cast<double>(m_height); }
    void cover(int32_t x, int32_t y, float value);

    int32_t m_width;
    int32_t m_height;
    double m_scale;
    double m_top_lat;
    std::vector<float> m_values;
};
