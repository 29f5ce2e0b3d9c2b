// The world map's geographic data as the art generator reads it: a small TopoJSON topology written to a real
// folder (quantized arcs, arcs walked backwards, two countries sharing a border, an island cut at the date line),
// then drawn as coverage in the map's projection.

#include "tools/skin_art_world.h"
#include "tools/testing/test_folder.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Quantized to whole degrees: position = (x - 180, y - 90). Arcs:
//   0: the border between A and B, (0, 0) to (0, 20)
//   1: A's west side, (0, 20) round to (0, 0) through (-20, 20) and (-20, 0)
//   2: B's east side, (0, 0) round to (0, 20) through (20, 0) and (20, 20)
//   3, 4: an island cut in two at the date line, as the data cuts shapes there: its east half (170 to 180) and its
//      west half (-180 to -170), latitudes -10 to 10, each closed along the date line
//   5: an island whose one ring jumps across the date line and back: (175, 40) (-175, 40) (-175, 50) (175, 50)
// Country A is ring [0, 1]; B is ring [~0, 2] (arc 0 backwards). The land is the union: the ring [1, 2] of the
// two outer sides, and the islands.
const char* const k_topology = R"({
  "type": "Topology",
  "transform": { "scale": [1, 1], "translate": [-180, -90] },
  "arcs": [
    [[180, 90], [0, 20]],
    [[180, 110], [-20, 0], [0, -20], [20, 0]],
    [[180, 90], [20, 0], [0, 20], [-20, 0]],
    [[350, 80], [10, 0], [0, 20], [-10, 0], [0, -20]],
    [[0, 80], [10, 0], [0, 20], [-10, 0], [0, -20]],
    [[355, 130], [-350, 0], [0, 10], [350, 0], [0, -10]]
  ],
  "objects": {
    "countries": { "type": "GeometryCollection", "geometries": [
      { "type": "Polygon", "arcs": [[0, 1]], "properties": { "name": "A" } },
      { "type": "Polygon", "arcs": [[-1, 2]], "properties": { "name": "B" } },
      { "type": "MultiPolygon", "arcs": [[[3]], [[4]]], "properties": { "name": "Cut island" } },
      { "type": "Polygon", "arcs": [[5]], "properties": { "name": "Jumping island" } }
    ] },
    "land": { "type": "GeometryCollection", "geometries": [
      { "type": "MultiPolygon", "arcs": [[[1, 2]], [[3]], [[4]], [[5]]] }
    ] }
  }
})";

// A map of the whole world at one pixel a degree: 360 x 180 from latitude 90.
world_raster whole_world() { return world_raster(360, 180, 1.0, 90.0); }

float at(const world_raster& raster, double lon, double lat)
{
    return raster.at(static_cast<int32_t>(lon + 180.0), static_cast<int32_t>(lat + 90.0));
}

TEST(skin_art_world, reads_land_coasts_and_the_borders_two_countries_share)
{
    test_folder folder;
    folder.write("world.json", k_topology);
    world_shapes shapes;
    std::string error;
    ASSERT_TRUE(world_read_topojson(folder / "world.json", shapes, error)) << error;

    // Four land rings, the first the two countries' outline, its arcs joined without repeating the shared
    // positions.
    ASSERT_EQ(shapes.land_rings.size(), 4u);
    const world_line& mainland = shapes.land_rings[0];
    ASSERT_EQ(mainland.size(), 7u);
    EXPECT_DOUBLE_EQ(mainland[0].lon, 0.0);
    EXPECT_DOUBLE_EQ(mainland[0].lat, 20.0);
    EXPECT_DOUBLE_EQ(mainland[1].lon, -20.0);
    EXPECT_DOUBLE_EQ(mainland[3].lon, 0.0);
    EXPECT_DOUBLE_EQ(mainland[3].lat, 0.0);
    EXPECT_DOUBLE_EQ(mainland[4].lon, 20.0);
    EXPECT_DOUBLE_EQ(mainland[6].lat, 20.0);

    // The one border: arc 0, used by A forwards and by B backwards.
    ASSERT_EQ(shapes.borders.size(), 1u);
    ASSERT_EQ(shapes.borders[0].size(), 2u);
    EXPECT_DOUBLE_EQ(shapes.borders[0][0].lon, 0.0);
    EXPECT_DOUBLE_EQ(shapes.borders[0][1].lat, 20.0);

    // Coasts: the land's arcs without the cuts along the date line (arc 3 splits in two runs, arc 4 loses its
    // last step) and without the jumps across it (arc 5 keeps its two sides): never a line across the map.
    EXPECT_EQ(shapes.coasts.size(), 7u);
    for (const world_line& line : shapes.coasts)
        for (size_t k = 0; k + 1 < line.size(); ++k) {
            EXPECT_LE(std::abs(line[k + 1].lon - line[k].lon), 180.0);
            EXPECT_FALSE(std::abs(line[k].lon) == 180.0 && std::abs(line[k + 1].lon) == 180.0);
        }
}

TEST(skin_art_world, land_across_the_date_line_is_drawn_at_both_edges_and_nowhere_between)
{
    test_folder folder;
    folder.write("world.json", k_topology);
    world_shapes shapes;
    std::string error;
    ASSERT_TRUE(world_read_topojson(folder / "world.json", shapes, error)) << error;
    world_raster land = whole_world();
    land.fill(shapes.land_rings);

    EXPECT_FLOAT_EQ(at(land, -10.5, 10.5), 1.0f); // inside country A
    EXPECT_FLOAT_EQ(at(land, 10.5, 10.5), 1.0f); // inside country B
    EXPECT_FLOAT_EQ(at(land, 175.5, 0.5), 1.0f); // the cut island, east of the date line
    EXPECT_FLOAT_EQ(at(land, -175.5, 0.5), 1.0f); // ... and west of it
    EXPECT_FLOAT_EQ(at(land, 177.5, 45.5), 1.0f); // the island whose ring jumps, at both edges
    EXPECT_FLOAT_EQ(at(land, -177.5, 45.5), 1.0f);
    // The rows the islands span stay empty between their halves, and the sea around everything is empty.
    for (double lon = -165.5; lon < -25.0; lon += 10.0)
        EXPECT_FLOAT_EQ(at(land, lon, 0.5), 0.0f) << lon;
    for (double lon = 25.5; lon < 165.0; lon += 10.0)
        EXPECT_FLOAT_EQ(at(land, lon, 0.5), 0.0f) << lon;
    for (double lon = -165.5; lon < 165.0; lon += 10.0)
        EXPECT_FLOAT_EQ(at(land, lon, 45.5), 0.0f) << lon;
    EXPECT_FLOAT_EQ(at(land, 0.5, 40.5), 0.0f);
    EXPECT_FLOAT_EQ(at(land, 0.5, -30.5), 0.0f);
    // A pixel half covered by the edge gets half the cover.
    world_raster fine(720, 360, 2.0, 90.0);
    fine.fill(shapes.land_rings);
    EXPECT_FLOAT_EQ(fine.at(2 * 180 - 40 - 1, 2 * 90 + 10), 0.0f); // west of A's edge at -20
    EXPECT_FLOAT_EQ(fine.at(2 * 180 - 40, 2 * 90 + 10), 1.0f);

    // The lines: coast over A's west side, a border down the middle, nothing across the map at the islands.
    world_raster coasts = whole_world();
    coasts.stroke(shapes.coasts, 1.0f);
    world_raster borders = whole_world();
    borders.stroke(shapes.borders, 1.0f);
    EXPECT_GT(at(coasts, -20.0, 10.5), 0.4f);
    EXPECT_GT(at(borders, 0.0, 10.5), 0.4f);
    EXPECT_FLOAT_EQ(at(borders, -20.0, 10.5), 0.0f);
    EXPECT_FLOAT_EQ(at(coasts, 0.0, 10.5), 0.0f); // the border is no coast
    for (double lon = -160.5; lon < 160.0; lon += 20.0) {
        EXPECT_FLOAT_EQ(at(coasts, lon, 40.0), 0.0f) << lon;
        EXPECT_FLOAT_EQ(at(coasts, lon, 50.0), 0.0f) << lon;
    }
    EXPECT_GT(at(coasts, -175.0, 45.0), 0.4f); // the jumping island's sides are coast
    EXPECT_FLOAT_EQ(at(coasts, 180.0 - 0.5, 0.5), 0.0f); // the cut island's cut is not
}

TEST(skin_art_world, a_missing_or_foreign_file_is_refused_with_a_message)
{
    test_folder folder;
    struct bad_case {
        const char* name;
        const char* content; // null: no file
    };
    const bad_case cases[] = {
        { "missing", nullptr },
        { "not JSON", "{ \"type\": " },
        { "GeoJSON, not a topology", R"({ "type": "FeatureCollection", "features": [] })" },
        { "no land", R"({ "type": "Topology", "arcs": [], "objects": { "countries":
            { "type": "GeometryCollection", "geometries": [] } } })" },
        { "an arc beyond the table", R"({ "type": "Topology", "arcs": [], "objects": {
            "countries": { "type": "GeometryCollection", "geometries": [] },
            "land": { "type": "Polygon", "arcs": [[5]] } } })" },
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / (std::string(c.name) + ".json");
        if (c.content)
            folder.write(std::string(c.name) + ".json", c.content);
        world_shapes shapes;
        std::string error;
        EXPECT_FALSE(world_read_topojson(path, shapes, error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
