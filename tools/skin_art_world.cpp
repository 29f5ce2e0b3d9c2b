#include "tools/skin_art_world.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <json/json.h>
#include <map>
#include <set>

namespace {

// The arcs with their positions decoded: quantized files store each arc's first position and then deltas, in
// units that the transform turns into degrees.
bool decode_arcs(const Json::Value& root, std::vector<world_line>& arcs, std::string& error)
{
    const Json::Value& list = root["arcs"];
    if (!list.isArray()) {
        error = "no \"arcs\" table";
        return false;
    }
    const Json::Value& transform = root["transform"];
    const bool quantized = transform.isObject();
    double scale[2] = { 1.0, 1.0 };
    double translate[2] = { 0.0, 0.0 };
    if (quantized) {
        for (Json::ArrayIndex i = 0; i < 2; ++i) {
            if (!transform["scale"][i].isNumeric() || !transform["translate"][i].isNumeric()) {
                error = "a transform without its scale and translation";
                return false;
            }
            scale[i] = transform["scale"][i].asDouble();
            translate[i] = transform["translate"][i].asDouble();
        }
    }
    arcs.reserve(list.size());
    for (const Json::Value& arc : list) {
        if (!arc.isArray()) {
            error = "an arc that is not a list of positions";
            return false;
        }
        world_line line;
        line.reserve(arc.size());
        int64_t qx = 0, qy = 0;
        for (const Json::Value& position : arc) {
            if (!position.isArray() || position.size() < 2 || !position[0].isNumeric() || !position[1].isNumeric()) {
                error = "a position that is not a pair of numbers";
                return false;
            }
            if (quantized) {
                qx += position[0].asInt64();
                qy += position[1].asInt64();
                line.push_back({ static_cast<double>(qx) * scale[0] + translate[0],
                    static_cast<double>(qy) * scale[1] + translate[1] });
            } else {
                line.push_back({ position[0].asDouble(), position[1].asDouble() });
            }
        }
        arcs.push_back(std::move(line));
    }
    return true;
}

class topology {
public:
    explicit topology(const std::vector<world_line>& arcs)
        : m_arcs(arcs)
    {
    }

    // The arc a geometry names: a negative number ~i is arc i walked backwards.
    bool arc_index(const Json::Value& ref, size_t& index, bool& reversed, std::string& error) const
    {
        if (!ref.isInt()) {
            error = "an arc reference that is not an integer";
            return false;
        }
        const int32_t i = ref.asInt();
        reversed = i < 0;
        index = static_cast<size_t>(reversed ? ~i : i);
        if (index >= m_arcs.size()) {
            error = "an arc reference beyond the arcs table";
            return false;
        }
        return true;
    }

    // A ring: its arcs joined, each after the first without its first position (the one it shares).
    bool ring(const Json::Value& refs, world_line& out, std::string& error) const
    {
        if (!refs.isArray()) {
            error = "a ring that is not a list of arcs";
            return false;
        }
        for (const Json::Value& ref : refs) {
            size_t index = 0;
            bool reversed = false;
            if (!arc_index(ref, index, reversed, error))
                return false;
            const world_line& arc = m_arcs[index];
            for (size_t k = 0; k < arc.size(); ++k) {
                if (k == 0 && !out.empty())
                    continue;
                out.push_back(reversed ? arc[arc.size() - 1 - k] : arc[k]);
            }
        }
        return true;
    }

    // Walks a geometry: every ring of its polygons to rings (when given), every arc it uses to used.
    bool walk(
        const Json::Value& geometry, std::vector<world_line>* rings, std::set<size_t>& used, std::string& error) const
    {
        const std::string type = geometry["type"].asString();
        if (type == "GeometryCollection") {
            for (const Json::Value& child : geometry["geometries"])
                if (!walk(child, rings, used, error))
                    return false;
            return true;
        }
        const Json::Value& refs = geometry["arcs"];
        auto polygon = [&](const Json::Value& polygon_rings) {
            if (!polygon_rings.isArray()) {
                error = "a polygon that is not a list of rings";
                return false;
            }
            for (const Json::Value& ring_refs : polygon_rings) {
                world_line points;
                if (!ring(ring_refs, points, error))
                    return false;
                for (const Json::Value& ref : ring_refs) {
                    size_t index = 0;
                    bool reversed = false;
                    arc_index(ref, index, reversed, error);
                    used.insert(index);
                }
                if (rings && points.size() >= 3)
                    rings->push_back(std::move(points));
            }
            return true;
        };
        if (type == "Polygon")
            return polygon(refs);
        if (type == "MultiPolygon") {
            if (!refs.isArray()) {
                error = "a multipolygon that is not a list of polygons";
                return false;
            }
            for (const Json::Value& one : refs)
                if (!polygon(one))
                    return false;
            return true;
        }
        // Points and lines have no land; a null geometry has nothing at all.
        return true;
    }

private:
    const std::vector<world_line>& m_arcs;
};

bool on_date_line(const world_point& p) { return std::abs(std::abs(p.lon) - 180.0) < 1e-6; }

// Whether the step from a to b is no line on the map: a stretch along the date line (the cut of a shape that
// crosses it) or a jump across it from one edge of the map to the other.
bool cut_or_jump(const world_point& a, const world_point& b)
{
    return (on_date_line(a) && on_date_line(b)) || std::abs(b.lon - a.lon) > 180.0;
}

// The arcs as lines, without their cuts and jumps at the date line.
void add_lines(const std::vector<world_line>& arcs, const std::set<size_t>& which, std::vector<world_line>& out)
{
    for (size_t index : which) {
        const world_line& arc = arcs[index];
        world_line run;
        for (size_t k = 0; k < arc.size(); ++k) {
            if (k > 0 && cut_or_jump(arc[k - 1], arc[k])) {
                if (run.size() >= 2)
                    out.push_back(run);
                run.clear();
            }
            run.push_back(arc[k]);
        }
        if (run.size() >= 2)
            out.push_back(std::move(run));
    }
}

} // namespace

bool world_read_topojson(const std::string& path, world_shapes& out, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        error = path + " is not JSON: " + errors;
        return false;
    }
    if (root["type"].asString() != "Topology") {
        error = path + " is not a TopoJSON topology";
        return false;
    }
    const Json::Value& land = root["objects"]["land"];
    const Json::Value& countries = root["objects"]["countries"];
    if (!land.isObject() || !countries.isObject() || countries["type"].asString() != "GeometryCollection") {
        error = path + " lacks the \"land\" and \"countries\" objects";
        return false;
    }
    std::vector<world_line> arcs;
    if (!decode_arcs(root, arcs, error)) {
        error = path + ": " + error;
        return false;
    }
    const topology topo(arcs);
    out = {};
    std::set<size_t> coast_arcs;
    if (!topo.walk(land, &out.land_rings, coast_arcs, error)) {
        error = path + ": " + error;
        return false;
    }
    // An arc two countries use is the border between them.
    std::map<size_t, int32_t> users;
    for (const Json::Value& country : countries["geometries"]) {
        std::set<size_t> used;
        if (!topo.walk(country, nullptr, used, error)) {
            error = path + ": " + error;
            return false;
        }
        for (size_t index : used)
            ++users[index];
    }
    std::set<size_t> border_arcs;
    for (const auto& [index, count] : users)
        if (count >= 2)
            border_arcs.insert(index);
    add_lines(arcs, coast_arcs, out.coasts);
    add_lines(arcs, border_arcs, out.borders);
    if (out.land_rings.empty()) {
        error = path + " has no land";
        return false;
    }
    return true;
}

world_raster::world_raster(int32_t width, int32_t height, double pixels_per_degree, double top_lat)
    : m_width(width)
    , m_height(height)
    , m_scale(pixels_per_degree)
    , m_top_lat(top_lat)
    , m_values(size_t(width) * size_t(height), 0.0f)
{
}

void world_raster::cover(int32_t x, int32_t y, float value)
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    float& v = m_values[size_t(y) * size_t(m_width) + size_t(x)];
    v = std::max(v, std::min(value, 1.0f));
}

void world_raster::fill(const std::vector<world_line>& rings)
{
    constexpr int32_t samples = 4; // per pixel each way
    const int32_t sample_rows = m_height * samples;
    // The x of every edge's crossing with each sample row, collected per row.
    std::vector<std::vector<double>> crossings(static_cast<size_t>(sample_rows));
    auto add_ring = [&](const world_line& ring, double shift) {
        for (size_t k = 0; k < ring.size(); ++k) {
            const world_point& a = ring[k];
            const world_point& b = ring[(k + 1) % ring.size()];
            const double ax = px(a.lon + shift), ay = py(a.lat) * samples - 0.5;
            const double bx = px(b.lon + shift), by = py(b.lat) * samples - 0.5;
            if (ay == by)
                continue;
            // Sample rows s with min(ay, by) <= s < max(ay, by).
            const double low = std::min(ay, by), high = std::max(ay, by);
            const int32_t first = std::max(0, static_cast<int32_t>(std::ceil(low)));
            const int32_t last = std::min(sample_rows - 1, static_cast<int32_t>(std::ceil(high)) - 1);
            for (int32_t s = first; s <= last; ++s) {
                const double t = (static_cast<double>(s) - ay) / (by - ay);
                crossings[size_t(s)].push_back(ax + (bx - ax) * t);
            }
        }
    };
    for (const world_line& ring : rings) {
        // A ring that crosses the date line jumps from one edge of the map to the other: walked on without the
        // jumps it is one closed shape reaching past an edge, drawn once where it is and once a turn further, so
        // that each edge of the map shows its part. A ring that goes once round the world (Antarctica's) does not
        // close that way and is drawn as it stands.
        world_line unwrapped = ring;
        double shift = 0.0;
        double low = ring.front().lon, high = ring.front().lon;
        for (size_t k = 1; k < ring.size(); ++k) {
            const double step = ring[k].lon - ring[k - 1].lon;
            if (step > 180.0)
                shift -= 360.0;
            else if (step < -180.0)
                shift += 360.0;
            unwrapped[k].lon = ring[k].lon + shift;
            low = std::min(low, unwrapped[k].lon);
            high = std::max(high, unwrapped[k].lon);
        }
        if (shift != 0.0 || (low >= -180.0 && high <= 180.0)) {
            add_ring(ring, 0.0);
            continue;
        }
        add_ring(unwrapped, 0.0);
        add_ring(unwrapped, low < -180.0 ? 360.0 : -360.0);
    }
    std::vector<int32_t> hits(static_cast<size_t>(m_width));
    for (int32_t row = 0; row < m_height; ++row) {
        std::fill(hits.begin(), hits.end(), 0);
        for (int32_t sy = 0; sy < samples; ++sy) {
            std::vector<double>& xs = crossings[size_t(row * samples + sy)];
            std::sort(xs.begin(), xs.end());
            for (size_t k = 0; k + 1 < xs.size(); k += 2) {
                // Sample columns c (at x = (c + 0.5) / samples) with xs[k] <= x < xs[k + 1].
                const int32_t from = std::max(0, static_cast<int32_t>(std::ceil(xs[k] * samples - 0.5)));
                const int32_t to
                    = std::min(m_width * samples - 1, static_cast<int32_t>(std::ceil(xs[k + 1] * samples - 0.5)) - 1);
                for (int32_t c = from; c <= to; ++c)
                    ++hits[size_t(c / samples)];
            }
        }
        for (int32_t x = 0; x < m_width; ++x)
            if (hits[size_t(x)] > 0)
                cover(x, row, static_cast<float>(hits[size_t(x)]) / static_cast<float>(samples * samples));
    }
}

void world_raster::stroke(const std::vector<world_line>& lines, float width)
{
    const double half = static_cast<double>(width) / 2.0;
    const double reach = half + 1.0;
    for (const world_line& line : lines) {
        for (size_t k = 0; k + 1 < line.size(); ++k) {
            const double ax = px(line[k].lon), ay = py(line[k].lat);
            const double bx = px(line[k + 1].lon), by = py(line[k + 1].lat);
            const int32_t left = static_cast<int32_t>(std::floor(std::min(ax, bx) - reach));
            const int32_t right = static_cast<int32_t>(std::ceil(std::max(ax, bx) + reach));
            const int32_t bottom = static_cast<int32_t>(std::floor(std::min(ay, by) - reach));
            const int32_t top = static_cast<int32_t>(std::ceil(std::max(ay, by) + reach));
            if (right < 0 || top < 0 || left >= m_width || bottom >= m_height)
                continue;
            const double dx = bx - ax, dy = by - ay;
            const double length2 = dx * dx + dy * dy;
            for (int32_t y = std::max(0, bottom); y <= std::min(m_height - 1, top); ++y) {
                for (int32_t x = std::max(0, left); x <= std::min(m_width - 1, right); ++x) {
                    const double cx = static_cast<double>(x) + 0.5, cy = static_cast<double>(y) + 0.5;
                    double t = length2 > 0.0 ? ((cx - ax) * dx + (cy - ay) * dy) / length2 : 0.0;
                    t = std::clamp(t, 0.0, 1.0);
                    const double ex = cx - (ax + dx * t), ey = cy - (ay + dy * t);
                    const double d = std::sqrt(ex * ex + ey * ey);
                    const double value = std::clamp(half + 0.5 - d, 0.0, 1.0);
                    if (value > 0.0)
                        cover(x, y, static_cast<float>(value));
                }
            }
        }
    }
}
