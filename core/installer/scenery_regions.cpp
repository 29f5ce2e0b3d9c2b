#include "core/installer/scenery_regions.h"

#include "core/files/dir_tree.h"
#include "core/installer/ins_totals.h"

#include <algorithm>
#include <cstdio>
#include <vector>

ins_install_totals_record ins_install_totals;

namespace {

ins_region_table s_selected {};
ins_region_table s_available {};
ins_region_table s_installed {};

bool in_grid(int32_t column, int32_t row)
{
    return column >= 0 && column < ins_region_columns && row >= 0 && row < ins_region_rows;
}

size_t index_of(int32_t column, int32_t row)
{
    return static_cast<size_t>(column) * ins_region_rows + static_cast<size_t>(row);
}

struct preset_block {
    int32_t first_column, last_column, first_row, last_row;
};

// North America, Europe, and Australia with its neighbours: the regions most users fly in.
constexpr preset_block preset_blocks[] = {
    { 5, 12, 12, 16 },
    { 17, 19, 13, 15 },
    { 29, 33, 5, 8 },
};

bool in_preset(int32_t column, int32_t row)
{
    for (const preset_block& b : preset_blocks)
        if (column >= b.first_column && column <= b.last_column && row >= b.first_row && row <= b.last_row)
            return true;
    return false;
}

bool folder_has_entries(const std::string& folder)
{
    std::vector<std::string> names;
    std::vector<int32_t> kinds;
    return FILE_get_directory(folder, list_all, names, kinds) > 0;
}

} // namespace

ins_region_table& ins_selected_regions() { return s_selected; }
ins_region_table& ins_available_regions() { return s_available; }
ins_region_table& ins_installed_regions() { return s_installed; }

int32_t ins_region_get(const ins_region_table& table, int32_t column, int32_t row)
{
    return in_grid(column, row) ? table[index_of(column, row)] : 0;
}

void ins_region_set(ins_region_table& table, int32_t column, int32_t row, int32_t value)
{
    if (in_grid(column, row))
        table[index_of(column, row)] = value;
}

std::string ins_tile_folder_name(int32_t column, int32_t row)
{
    // Computed wide: a tile outside the grid still gets a name, never an overflow.
    char name[48];
    std::snprintf(name, sizeof name, "%+03lld%+04lld/", -90 + 10 * static_cast<long long>(row),
        -180 + 10 * static_cast<long long>(column));
    return name;
}

void ins_mark_available_scenery()
{
    ins_install_totals = {};
    s_available.fill(0);
    const installer_directory& dir = get_installer_directory();
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& r = dir.file_for_selected_build(i);
        if (!r.is_scenery)
            continue;
        // Bounds are the manifest's numbers as written, anywhere in the 32-bit range: only the part of the box
        // inside the grid is walked, so a stray value neither spins this loop nor overflows its counter.
        const int32_t first_column = std::max(r.west, 0);
        const int32_t last_column = std::min(r.east, ins_region_columns - 1);
        const int32_t first_row = std::max(r.south, 0);
        const int32_t last_row = std::min(r.north, ins_region_rows - 1);
        for (int32_t c = first_column; c <= last_column; ++c)
            for (int32_t row = first_row; row <= last_row; ++row)
                ins_region_set(s_available, c, row, 1);
    }
}

void ins_clear_region_selection() { s_selected.fill(0); }

void ins_scan_installed_scenery(int32_t preset, const std::string& install_folder)
{
    for (int32_t c = 0; c < ins_region_columns; ++c) {
        for (int32_t r = 0; r < ins_region_rows; ++r) {
            s_installed[index_of(c, r)] = 0;
            s_selected[index_of(c, r)] = (preset != 0 && in_preset(c, r)) ? 1 : 0;
        }
    }
    if (preset != 0)
        return;
    // Without a destination there is nothing to scan, and a relative path would look in the working folder.
    if (install_folder.empty())
        return;

    const std::string scenery = install_folder + "Global Scenery/";
    std::vector<std::string> names;
    std::vector<int32_t> kinds;
    FILE_get_directory(scenery, list_all, names, kinds);
    for (size_t i = 0; i < names.size(); ++i) {
        if (kinds[i] != file_kind_folder)
            continue;
        // The demo areas and the airports cover no tiles of their own.
        if (names[i] == "Corvida 12 Demo Areas" || names[i] == "Global Airports")
            continue;
        const std::string nav_data = scenery + names[i] + "/Earth nav data/";
        for (int32_t c = 0; c < ins_region_columns; ++c) {
            for (int32_t r = 0; r < ins_region_rows; ++r) {
                if (folder_has_entries(nav_data + ins_tile_folder_name(c, r))) {
                    s_installed[index_of(c, r)] = 1;
                    s_selected[index_of(c, r)] = 1;
                }
            }
        }
    }
}
