// The world map's first choice of regions when it opens: the search for the cheapest set of regions covering the
// installed scenery tiles. Its cost grows with the number of region sets it must try, which the visited table
// bounds; the three cases go from an installation the first regions cover outright to ones that make the search
// try most of the sets: one tile in each region, and every other tile of the map.

#include "app/Installer-f/engine/ins_scenery_cover.h"

#include <benchmark/benchmark.h>

namespace {

ins_region_table whole_region(int32_t region)
{
    ins_region_table table {};
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = 0; y < scenery_grid_rows; ++y)
            if (scenery_region_has_tile(region, x, y))
                ins_region_set(table, x, y, 1);
    return table;
}

// A tile of each region that no other region holds.
ins_region_table one_tile_per_region()
{
    ins_region_table table {};
    for (int32_t r = 0; r < scenery_region_count; ++r) {
        bool placed = false;
        for (int32_t x = 0; x < scenery_grid_columns && !placed; ++x)
            for (int32_t y = scenery_first_map_row; y < scenery_grid_rows && !placed; ++y) {
                if (!scenery_region_has_tile(r, x, y))
                    continue;
                bool only = true;
                for (int32_t q = 0; q < scenery_region_count; ++q)
                    only = only && (q == r || !scenery_region_has_tile(q, x, y));
                if (only) {
                    ins_region_set(table, x, y, 1);
                    placed = true;
                }
            }
    }
    return table;
}

ins_region_table checkerboard()
{
    ins_region_table table {};
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = scenery_first_map_row; y < scenery_grid_rows; ++y)
            if ((x + y) % 2 == 0 && scenery_tile_owner(x, y) != scenery_region_none)
                ins_region_set(table, x, y, 1);
    return table;
}

void run(benchmark::State& state, const ins_region_table& table)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(scenery_initial_selection(table));
}

void bm_one_region(benchmark::State& state) { run(state, whole_region(0)); }
void bm_one_tile_per_region(benchmark::State& state) { run(state, one_tile_per_region()); }
void bm_checkerboard(benchmark::State& state) { run(state, checkerboard()); }

BENCHMARK(bm_one_region)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_one_tile_per_region)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_checkerboard)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
