#pragma once
// The scenery region tables: three flags per 10-degree tile of the world grid (36 columns from longitude -180,
// 18 rows from latitude -90), telling which tiles the manifest offers scenery for, which the installation
// holds, and which the user has selected on the world map. The planning installs the scenery of selected tiles
// and deletes that of the others.
//
// Process-wide tables, stored column by column (column c, row r is element c * 18 + r), all 0 at start.
// Main thread only.

#include "core/installer/installer_directory.h"

#include <array>
#include <cstdint>
#include <string>

using ins_region_table = std::array<int32_t, ins_region_columns * ins_region_rows>;

ins_region_table& ins_selected_regions(); // the user wants the tile's scenery; the picker edits it
ins_region_table& ins_available_regions(); // some scenery file of the manifest covers the tile
ins_region_table& ins_installed_regions(); // the installation holds scenery for the tile

// The entry of column c and row r; 0 for a tile outside the grid.
int32_t ins_region_get(const ins_region_table& table, int32_t column, int32_t row);
// Sets the entry; a tile outside the grid is ignored.
void ins_region_set(ins_region_table& table, int32_t column, int32_t row, int32_t value);

// Refills the available table from the scenery records of the process-wide manifest (the record of each group
// for the selected build) and sets ins_install_totals to 0. The part of a record's box outside the grid marks
// nothing.
void ins_mark_available_scenery();

// Sets every entry of the selected table to 0.
void ins_clear_region_selection();

// Preset 0: refills the installed and selected tables from the scenery packages in install_folder +
// "Global Scenery/" (a tile counts when its folder "Earth nav data/<tile name>" holds any entry); the caller
// names the folder, the one its screen shows (ending with a separator; empty: nothing is scanned). Preset not 0:
// the installed table becomes empty and the selected table the three preset blocks (North America, Europe,
// Australia and its neighbours).
void ins_scan_installed_scenery(int32_t preset, const std::string& install_folder);

// The folder name of a tile, with its trailing '/': latitude then longitude of its south-west corner, signed
// and zero-padded ("+40-080/" for column 10, row 13).
std::string ins_tile_folder_name(int32_t column, int32_t row);
