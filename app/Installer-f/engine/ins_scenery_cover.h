#pragma once
// The tiles of the scenery regions (core/types/scenery_region_table.h) as bit sets, the selection of regions
// written into a tile table, and the first choice of regions when the world map opens: the cheapest set of
// regions that covers every installed tile. No GUI: the world map's screens (ins_world_map.h) build on it.
// Main thread only.

#include "core/types/scenery_region_table.h"
#include "core/installer/scenery_regions.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

// The selection: region index to selected; a query of a missing index (operator[]) inserts it as false.
using scenery_selection = std::map<int32_t, bool>;

// A set of tiles of the grid: tile (x, y) is bit 18x + y.
inline constexpr int32_t scenery_tile_words = 11;
using scenery_tile_set = std::array<uint64_t, scenery_tile_words>;

// Per region, its tiles as 11 words (region r's word w at r * 11 + w), built from the region table once and kept
// for the run.
const std::vector<uint64_t>& ins_region_tile_masks();
scenery_tile_set ins_region_tiles(int32_t region);

// Rows 3 to 17 of every column of grid become 1 for the tiles of the selected regions and 0 elsewhere; rows 0 to
// 2 keep what they hold.
void ins_compute_selected_tiles(
    const scenery_selection& selection, const std::vector<uint64_t>& masks, ins_region_table& grid);

// The tiles of a set of regions (bit r: region r) that are not in installed.
int32_t scenery_selection_cost(uint32_t regions, const scenery_tile_set& installed);

// The regions that cover the non-zero tiles of rows 3 to 17 of tiles at the lowest cost (the lowest-indexed
// among equal ones), as a bit per region; 0 when nothing is installed or no set of regions covers it. Logs the
// installed tiles and the regions found ("SCN").
uint32_t scenery_initial_selection(const ins_region_table& tiles);
