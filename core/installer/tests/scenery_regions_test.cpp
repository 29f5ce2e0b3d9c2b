/*
 * Checks the tile grid behind the scenery choice: which tiles a manifest offers, which ones a
 * folder on disk holds and which ones are selected. The tables and the manifest directory are
 * shared state that outlives a test, so a test fills or clears what it depends on. Manifest tests
 * write a file, read it into the shared directory and then mark tiles from it; disk tests build a
 * folder tree and scan that. tiles_of turns a table into column and row pairs for comparison.
 */
#include "core/installer/ins_totals.h"
#include "core/installer/scenery_regions.h"
#include "core/installer/tests/reader_test_support.h"
#include "tools/testing/test_folder.h"

#include <filesystem>
#include <climits>
#include <gtest/gtest.h>
#include <set>
#include <utility>

namespace {

using tile_set = std::set<std::pair<int32_t, int32_t>>;

// The flat table runs column by column, so tile (35, 17) sits at 35 * 18 + 17 = 647, the last
// entry.
tile_set tiles_of(const ins_region_table& table)
{
    tile_set tiles;
    for (int32_t c = 0; c < ins_region_columns; ++c)
        for (int32_t r = 0; r < ins_region_rows; ++r)
            if (table[static_cast<size_t>(c * ins_region_rows + r)] != 0)
                tiles.insert({ c, r });
    return tiles;
}

} // namespace

TEST(scenery_regions, tile_folder_names)
{
    struct name_case {
        int32_t column, row;
        const char* want;
    };
    // A name is row * 10 - 90 followed by column * 10 - 180, each with its sign: (10, 13) gives
    // +40 and -080.
    const name_case cases[] = { { 0, 0, "-90-180/" }, { 18, 9, "+00+000/" }, { 10, 13, "+40-080/" },
        { 35, 17, "+80+170/" }, { 17, 8, "-10-010/" },
        // Far outside the grid: a name all the same, without overflowing.
        { INT32_MIN, INT32_MAX, "+21474836380-21474836660/" } };
    for (const name_case& c : cases)
        EXPECT_EQ(ins_tile_folder_name(c.column, c.row), c.want);
}

TEST(scenery_regions, available_tiles_come_from_the_selected_builds_scenery_records)
{
    scoped_options none("");
    test_folder folder;
    folder.write("directory.txt",
        "I\n1100 Version\nINSTALLER\n"
        "FILE 8 100 3 10 4 10 1 1 s scenery/a.scn\n"
        "FILE 0 100 20 5 21 6 1 1 s not_scenery.txt\n"
        // Scenery in build 100 only; the build-200 version of the path is not scenery.
        "FILE 8 100 30 1 30 1 1 1 s scenery/b.scn\n"
        "FILE 0 200 0 0 0 0 1 1 s scenery/b.scn\n"
        "FILE 8 200 35 17 35 17 1 1 s scenery/corner.scn\n");
    installer_directory& dir = get_installer_directory();
    ASSERT_EQ(read_installer_directory(folder / "directory.txt", dir, 1), 0);
    // Totals other than zero, so the zeros checked below can only come from the marking call.
    ins_install_totals = { 10.0, 20.0, 3, 4 };

    ins_mark_available_scenery();
    EXPECT_EQ(tiles_of(ins_available_regions()), (tile_set { { 3, 10 }, { 4, 10 }, { 35, 17 } }));
    EXPECT_EQ(ins_install_totals.download_kb, 0.0);
    EXPECT_EQ(ins_install_totals.install_count, 0);
    EXPECT_EQ(ins_install_totals.remove_count, 0);

    // For build 100 the older b.scn record counts, which adds (30, 1). corner.scn has a build 200
    // record only, yet (35, 17) stays marked: a path without the selected build is still judged by
    // the record it has.
    dir.selected_build = 100;
    ins_mark_available_scenery();
    EXPECT_EQ(tiles_of(ins_available_regions()), (tile_set { { 3, 10 }, { 4, 10 }, { 30, 1 }, { 35, 17 } }));

    dir.clear();
    // Marking from an empty directory must also wipe the tiles of the call before.
    ins_mark_available_scenery();
    EXPECT_TRUE(tiles_of(ins_available_regions()).empty());
}

TEST(scenery_regions, scenery_boxes_leaving_the_grid_mark_only_their_tiles_inside_it)
{
    scoped_options none("");
    test_folder folder;
    tile_set row_9, column_18;
    for (int32_t c = 0; c < ins_region_columns; ++c)
        row_9.insert({ c, 9 });
    for (int32_t r = 0; r < ins_region_rows; ++r)
        column_18.insert({ 18, r });
    struct box_case {
        const char* name;
        const char* bounds; // west south east north
        tile_set want;
    };
    // Bounds are clipped to columns 0 to 35 and rows 0 to 17: 34 -3 40 0 keeps columns 34 and 35
    // of row 0. Reversed bounds are not swapped, so they mark nothing.
    const box_case cases[] = {
        { "east edge", "34 -3 40 0", { { 34, 0 }, { 35, 0 } } },
        { "north-west corner", "-1 17 0 20", { { 0, 17 } } },
        // A walk over the written bounds would take billions of steps and overflow at the top.
        { "the whole 32-bit range of one row", "-2147483648 9 2147483647 9", row_9 },
        { "the whole 32-bit range of one column", "18 -2147483648 18 2147483647", column_18 },
        { "east of the grid", "36 0 40 5", {} },
        { "south of the grid", "0 -9 5 -1", {} },
        { "west beyond east", "5 3 3 4", {} },
    };
    for (const box_case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write("directory.txt",
            std::string("I\n1100 Version\nINSTALLER\nFILE 8 100 ") + c.bounds + " 1 1 s scenery/a.scn\n");
        installer_directory& dir = get_installer_directory();
        std::string error;
        ASSERT_EQ(read_installer_directory(folder / "directory.txt", dir, 1, &error), 0) << error;
        ins_mark_available_scenery();
        EXPECT_EQ(tiles_of(ins_available_regions()), c.want);
    }
    get_installer_directory().clear();
}

TEST(scenery_regions, installed_scan_looks_into_each_scenery_package)
{
    test_folder folder;
    const std::string install = folder / "Corvida 12/";
    const std::string scenery = "Corvida 12/Global Scenery/";
    folder.write(scenery + "Package A/Earth nav data/+40-080/+45-075.scn", "x");
    folder.write(scenery + "Package A/Earth nav data/+00+000/.keep", "");
    folder.write(scenery + "Package B/Earth nav data/-90-180/x", "x");
    std::filesystem::create_directories(folder / (scenery + "Package B/Earth nav data/+10+010"));
    folder.write(scenery + "Corvida 12 Demo Areas/Earth nav data/+50+000/x", "x");
    folder.write(scenery + "Global Airports/Earth nav data/+60+000/x", "x");
    folder.write(scenery + "loose file.txt", "x");
    folder.write(scenery + "Package C/Earth nav data/+20+020", "a file where a tile folder would be");

    ins_selected_regions().fill(0);
    ins_region_set(ins_selected_regions(), 1, 1, 1); // a selection the scan replaces
    ins_scan_installed_scenery(0, install);
    // One file is enough for a tile folder to count, even the empty .keep. The empty folder
    // +10+010, the Demo Areas and Global Airports packages and Package C's plain file add nothing.
    // +40-080 becomes column (-80 + 180) / 10 = 10 and row (40 + 90) / 10 = 13.
    const tile_set want = { { 10, 13 }, { 18, 9 }, { 0, 0 } };
    EXPECT_EQ(tiles_of(ins_installed_regions()), want);
    EXPECT_EQ(tiles_of(ins_selected_regions()), want);

    ins_clear_region_selection();
    EXPECT_TRUE(tiles_of(ins_selected_regions()).empty());
    EXPECT_EQ(tiles_of(ins_installed_regions()), want);
}

TEST(scenery_regions, preset_selects_the_three_blocks_and_marks_nothing_installed)
{
    test_folder folder;
    folder.write("Global Scenery/P/Earth nav data/+40-080/x", "x");
    // With 1 as the first argument the preset is selected and the package on disk is ignored. The
    // call with 0 at the end finds that package's tile, so the empty installed table is not due to
    // the folder.
    ins_scan_installed_scenery(1, folder.path());
    const tile_set selected = tiles_of(ins_selected_regions());
    EXPECT_EQ(selected.size(), 69u);
    EXPECT_TRUE(selected.count({ 5, 12 }) && selected.count({ 12, 16 }) && selected.count({ 19, 15 })
        && selected.count({ 29, 5 }) && selected.count({ 33, 8 }));
    // Each of these lies one column outside a tile checked above: 4 beside 5, 13 beside 12, 34
    // beside 33.
    EXPECT_FALSE(selected.count({ 4, 12 }) || selected.count({ 13, 16 }) || selected.count({ 34, 8 }));
    EXPECT_TRUE(tiles_of(ins_installed_regions()).empty());

    ins_scan_installed_scenery(0, folder.path());
    EXPECT_EQ(tiles_of(ins_installed_regions()), (tile_set { { 10, 13 } }));
}

TEST(scenery_regions, entries_outside_the_grid_are_never_touched)
{
    ins_region_table table {};
    ins_region_set(table, 36, 0, 1);
    // Row 18 of column 0 would land on index 18, the entry of (1, 0). A range check on the index
    // alone would let it through, so column and row each need their own.
    ins_region_set(table, 0, 18, 1);
    ins_region_set(table, -1, 5, 1);
    EXPECT_TRUE(tiles_of(table).empty());
    EXPECT_EQ(ins_region_get(table, 36, 0), 0);
    ins_region_set(table, 35, 17, 1);
    EXPECT_EQ(ins_region_get(table, 35, 17), 1);
    EXPECT_EQ(table.back(), 1);
}
