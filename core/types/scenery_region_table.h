#pragma once
// The 21 scenery regions of the world map: each a display name, the image that shows it on the map and the
// 10-degree tiles it stands for (columns 0 to 35 from longitude -180, rows 0 to 17 from latitude -90). A region's
// tiles are the union of its rectangles (inclusive column and row ranges) and its single extra tiles, restricted
// to rows 3 to 17 and columns 0 to 35: a range reaching beyond the grid contributes only its part inside it.
//
// One table for the program and for the art: the installer's world map selects tiles by it, and the build's art
// generator (tools/skin_art_main.cpp) paints each region's image from the same tiles, so that the pixels of a
// region on the map are exactly where its tiles lie. Plain constant data without dependencies.
//
// The map images are equirectangular at 1.5 pixels per degree, 540 x 210 pixels: longitude -180 at the left
// edge, latitude 80 at the top and -60 at the bottom. A tile is 15 x 15 pixels; tile row 3 is the bottom row of
// the image and row 16 the top one (row 17, north of 80 degrees, lies above the picture).

#include <cstdint>
#include <string_view>

inline constexpr int32_t scenery_region_count = 21;
inline constexpr int32_t scenery_region_none = scenery_region_count;
inline constexpr int32_t scenery_grid_columns = 36;
inline constexpr int32_t scenery_grid_rows = 18;
inline constexpr int32_t scenery_first_map_row = 3; // rows below it (south of -60 degrees) take no part
inline constexpr int32_t scenery_map_width = 540;
inline constexpr int32_t scenery_map_height = 210;
inline constexpr int32_t scenery_tile_pixels = 15;

// The boundary overlay drawn over the regions.
inline constexpr std::string_view scenery_map_bounds_image = "ins_map_political_bounds.png";

struct scenery_tile_range {
    int32_t x1, x2; // columns, inclusive
    int32_t y1, y2; // rows, inclusive
};

struct scenery_tile_point {
    int32_t x, y;
};

struct scenery_region_entry {
    std::string_view name; // the display name the log uses
    std::string_view image; // embedded as "RESOURCE:" + image
    scenery_tile_range ranges[4];
    int32_t range_count;
    scenery_tile_point extras[4];
    int32_t extra_count;
};

// clang-format off
inline constexpr scenery_region_entry scenery_region_table[scenery_region_count] = {
    { "Eastern United States", "ins_map_region_eastern_us.png",
        { { 8, 12, 11, 13 } }, 1, {}, 0 },
    { "Western United States", "ins_map_region_western_us.png",
        { { 5, 8, 11, 13 }, { 1, 3, 10, 12 } }, 2, {}, 0 },
    { "Eastern Canada, Greenland, & Iceland", "ins_map_region_eastern_canada.png",
        { { 8, 15, 13, 16 }, { 15, 17, 15, 16 } }, 2, {}, 0 },
    { "Western Canada & Alaska", "ins_map_region_western_canada.png",
        { { 1, 8, 13, 17 } }, 1, { { 0, 14 } }, 1 },
    { "Mexico & Northern South America", "ins_map_region_central_america.png",
        { { 6, 12, 9, 11 }, { 6, 7, 12, 12 } }, 2, {}, 0 },
    { "Southern South America", "ins_map_region_south_america.png",
        { { 9, 14, 2, 10 }, { 15, 15, 3, 6 } }, 2, {}, 0 },
    { "Northwestern Africa", "ins_map_region_northwest_africa.png",
        { { 15, 20, 9, 12 }, { 21, 21, 9, 11 }, { 22, 23, 10, 10 } }, 3, { { 22, 9 }, { 23, 9 } }, 2 },
    { "Southern Africa", "ins_map_region_southern_africa.png",
        { { 16, 24, 3, 9 } }, 1, {}, 0 },
    { "Middle East", "ins_map_region_middle_east.png",
        { { 21, 24, 10, 12 }, { 20, 21, 11, 12 } }, 2, { { 22, 13 } }, 1 },
    { "Western Europe", "ins_map_region_western_europe.png",
        { { 14, 20, 12, 14 } }, 1, { { 17, 15 } }, 1 },
    { "Eastern Europe", "ins_map_region_eastern_europe.png",
        { { 20, 22, 12, 14 } }, 1, {}, 0 },
    { "Scandinavia", "ins_map_region_scandinavia.png",
        { { 18, 22, 14, 17 } }, 1, {}, 0 },
    { "Western Russia", "ins_map_region_western_russia.png",
        { { 21, 28, 14, 17 } }, 1, { { 21, 13 }, { 22, 13 }, { 26, 13 }, { 28, 13 } }, 4 },
    { "Siberia", "ins_map_region_siberia.png",
        { { 28, 35, 13, 17 }, { 0, 1, 14, 16 } }, 2, {}, 0 },
    { "West-Central Asia", "ins_map_region_west_central_asia.png",
        { { 23, 26, 12, 14 }, { 22, 22, 13, 14 } }, 2, {}, 0 },
    { "Southeast Asia", "ins_map_region_southeast_asia.png",
        { { 27, 33, 8, 11 }, { 34, 35, 8, 8 }, { 30, 35, 12, 13 }, { 35, 36, 6, 7 } }, 4, { { 33, 7 } }, 1 },
    { "Southwestern Asia", "ins_map_region_southwestern_asia.png",
        { { 24, 27, 8, 12 } }, 1, { { 28, 11 } }, 1 },
    { "China & Mongolia", "ins_map_region_china_mongolia.png",
        { { 26, 30, 11, 14 }, { 25, 25, 12, 13 } }, 2, { { 31, 13 } }, 1 },
    { "Australia & New Zealand", "ins_map_region_australia.png",
        { { 27, 35, 3, 7 }, { 31, 32, 8, 8 }, { 0, 6, 3, 10 } }, 3, {}, 0 },
    { "Pacific Islands (Left)", "ins_map_region_islands_left.png",
        { { 0, 4, 2, 13 }, { 7, 9, 3, 9 } }, 2, {}, 0 },
    { "Pacific Islands (Right)", "ins_map_region_islands_right.png",
        { { 25, 25, 3, 6 }, { 30, 30, 11, 12 }, { 31, 32, 9, 13 }, { 33, 35, 6, 14 } }, 4, { { 32, 14 } }, 1 },
};
// clang-format on

// Whether tile (x, y) belongs to the region: false for a tile outside columns 0 to 35 and rows 3 to 17.
constexpr bool scenery_region_has_tile(int32_t region, int32_t x, int32_t y)
{
    if (region < 0 || region >= scenery_region_count || x < 0 || x >= scenery_grid_columns || y < scenery_first_map_row
        || y >= scenery_grid_rows)
        return false;
    const scenery_region_entry& entry = scenery_region_table[region];
    for (int32_t i = 0; i < entry.range_count; ++i) {
        const scenery_tile_range& r = entry.ranges[i];
        if (x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2)
            return true;
    }
    for (int32_t i = 0; i < entry.extra_count; ++i)
        if (entry.extras[i].x == x && entry.extras[i].y == y)
            return true;
    return false;
}

// The region that shows tile (x, y) on the map: where regions overlap, the one of lowest index (the one a click
// on the shared tile picks), so that every tile is painted in at most one image; scenery_region_none for a tile
// of no region.
constexpr int32_t scenery_tile_owner(int32_t x, int32_t y)
{
    for (int32_t region = 0; region < scenery_region_count; ++region)
        if (scenery_region_has_tile(region, x, y))
            return region;
    return scenery_region_none;
}
