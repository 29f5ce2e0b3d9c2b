// The scenery tables from any manifest: whatever bounds its scenery records give, marking the available tiles
// touches only tiles of the grid, and tile names and look-ups outside the grid answer without reaching past
// the tables.
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(scenery)
{
    const std::string path = fuzz_write_scratch_file("directory.txt", data, size);
    installer_directory& dir = get_installer_directory();
    std::string error;
    if (read_installer_directory(path, dir, 1, &error) == 0) {
        ins_mark_available_scenery();
        for (const ins_file_group& group : dir.groups)
            for (const ins_file_record& record : group)
                for (int32_t column : { record.west, record.east, record.west + 18 })
                    for (int32_t row : { record.south, record.north, record.south - 9 }) {
                        (void)ins_region_get(ins_available_regions(), column, row);
                        ins_region_set(ins_selected_regions(), column, row, 1);
                        (void)ins_tile_folder_name(column, row);
                    }
    }
    dir.clear();
    ins_clear_region_selection();
    return 0;
}
