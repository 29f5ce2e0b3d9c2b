/*
 * Handles the map's tiles as bit sets, so that union, difference and counting work on whole words.
 * The regions' masks are built once from the region table and serve the painting of a selection,
 * the cost of a set of regions and the cover search alike. For the first selection, the installed
 * tiles are turned into a bit set, a depth-first search looks for the regions that cover them with
 * the fewest tiles not yet installed, and the outcome is logged and returned.
 */
#include "app/Installer-f/engine/ins_scenery_cover.h"

#include "core/debug/debug_log.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

namespace {

// Numbers the tiles column by column, for the bit sets and for indexing an ins_region_table alike.
// Tile (5, 3) is 5 * 18 + 3 = 93, which is bit 29 of word 1. Nothing is checked here, so x and y
// must lie on the grid.
int32_t tile_bit(int32_t x, int32_t y) { return x * scenery_grid_rows + y; }

bool tile_set_empty(const scenery_tile_set& set)
{
    return std::all_of(set.begin(), set.end(), [](uint64_t word) { return word == 0; });
}

// The tiles of rows 3 to 17 whose entry is not 0.
scenery_tile_set installed_tiles(const ins_region_table& tiles)
{
    scenery_tile_set set {};
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = scenery_first_map_row; y < scenery_grid_rows; ++y)
            if (tiles[size_t(tile_bit(x, y))] != 0)
                set[size_t(tile_bit(x, y) / 64)] |= uint64_t(1) << (tile_bit(x, y) % 64);
    return set;
}

// The depth-first search for the cheapest cover of the installed tiles. Each set of regions is tried once: the
// visited table has a bit for every one of the 2^21 sets.
class cover_search {
public:
    explicit cover_search(const scenery_tile_set& installed)
        : m_installed(installed)
        , m_visited((size_t(1) << scenery_region_count) / 64)
    {
        for (int32_t r = 0; r < scenery_region_count; ++r)
            m_regions[size_t(r)] = ins_region_tiles(r);
    }

    uint32_t run()
    {
        search(0, 0, m_installed, scenery_tile_set {});
        return m_best_set;
    }

private:
    // set: the regions taken so far; uncovered: the installed tiles none of them covers; covered: the union of
    // their tiles, carried along so that a set's cost costs one pass over its words.
    void search(uint32_t set, int32_t count, const scenery_tile_set& uncovered, const scenery_tile_set& covered)
    {
        if (count == scenery_region_count)
            return;
        for (int32_t r = 0; r < scenery_region_count && !m_stop; ++r) {
            const uint32_t with = set | (uint32_t(1) << r);
            if (with == set || visited(with))
                continue;
            // Marked before the set is judged, so a rejected set is not tried again either. The
            // order of taking regions does not matter: 2 then 5 gives the same union and cost as 5
            // then 2.
            mark(with);
            const scenery_tile_set& tiles = m_regions[size_t(r)];
            uint64_t taken = 0;
            for (size_t w = 0; w < size_t(scenery_tile_words); ++w)
                taken |= uncovered[w] & tiles[w];
            // A region that reaches none of the uncovered tiles can add cost but no coverage, so
            // the set without it is at least as good and this branch ends.
            if (taken == 0)
                continue;
            uint64_t left_any = 0;
            scenery_tile_set left {};
            scenery_tile_set covered_with {};
            int32_t cost = 0;
            for (size_t w = 0; w < size_t(scenery_tile_words); ++w) {
                left[w] = uncovered[w] & ~tiles[w];
                left_any |= left[w];
                covered_with[w] = covered[w] | tiles[w];
                // Counts the tiles the set would add to those installed. Working on the union
                // counts a tile shared by several regions once: two regions of 10 tiles that share
                // 4 cover 16, and with 12 of those installed the cost is 4.
                cost += std::popcount(covered_with[w] & ~m_installed[w]);
            }
            if (left_any == 0) {
                if (cost < m_best_cost) {
                    m_best_cost = cost;
                    m_best_set = with;
                }
            } else if (cost < m_best_cost) {
                // Going deeper pays only while the cost is below the best. The union just grows as
                // regions are added, so a partial set that already costs as much as the best cover
                // cannot end up cheaper.
                search(with, count + 1, left, covered_with);
            }
            // No cover can cost less than 0, so the flag ends the loops at all levels of the
            // recursion.
            if (m_best_cost == 0)
                m_stop = true;
        }
    }

    bool visited(uint32_t set) const { return (m_visited[set / 64] >> (set % 64)) & 1; }
    void mark(uint32_t set) { m_visited[set / 64] |= uint64_t(1) << (set % 64); }

    // A reference, not a copy: the caller's set must outlive the search.
    const scenery_tile_set& m_installed;
    std::array<scenery_tile_set, scenery_region_count> m_regions {};
    std::vector<uint64_t> m_visited;
    // One more than the 540 tiles of rows 3 to 17: any cover beats it.
    int32_t m_best_cost = (scenery_grid_rows - scenery_first_map_row) * scenery_grid_columns + 1;
    uint32_t m_best_set = 0;
    bool m_stop = false;
};

} // namespace

// ---- Tile sets ----

const std::vector<uint64_t>& ins_region_tile_masks()
{
    // Built on the first call; later calls return the same vector, so the reference stays valid.
    static const std::vector<uint64_t> masks = [] {
        std::vector<uint64_t> out(size_t(scenery_region_count) * scenery_tile_words, 0);
        for (int32_t r = 0; r < scenery_region_count; ++r)
            for (int32_t x = 0; x < scenery_grid_columns; ++x)
                for (int32_t y = 0; y < scenery_grid_rows; ++y)
                    if (scenery_region_has_tile(r, x, y))
                        out[size_t(r * scenery_tile_words + tile_bit(x, y) / 64)] |= uint64_t(1)
                            << (tile_bit(x, y) % 64);
        return out;
    }();
    return masks;
}

scenery_tile_set ins_region_tiles(int32_t region)
{
    scenery_tile_set set {};
    if (region < 0 || region >= scenery_region_count)
        return set;
    const std::vector<uint64_t>& masks = ins_region_tile_masks();
    std::copy_n(masks.begin() + region * scenery_tile_words, scenery_tile_words, set.begin());
    return set;
}

void ins_compute_selected_tiles(
    const scenery_selection& selection, const std::vector<uint64_t>& masks, ins_region_table& grid)
{
    // The map rows are cleared first and then only selected regions write, and only ones. A
    // deselected region thus cannot wipe a tile it shares with a selected one.
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = scenery_first_map_row; y < scenery_grid_rows; ++y)
            grid[size_t(tile_bit(x, y))] = 0;
    for (const auto& [region, selected] : selection) {
        // The limit follows from the size of the masks passed in: with 21 regions of 11 words,
        // region 20 needs 231 words and fits, while 21 would need 242 and is skipped.
        if (!selected || region < 0 || size_t(region + 1) * scenery_tile_words > masks.size())
            continue;
        for (int32_t x = 0; x < scenery_grid_columns; ++x)
            for (int32_t y = scenery_first_map_row; y < scenery_grid_rows; ++y) {
                const int32_t bit = tile_bit(x, y);
                if ((masks[size_t(region * scenery_tile_words + bit / 64)] >> (bit % 64)) & 1)
                    grid[size_t(bit)] = 1;
            }
    }
}

// Uses the same measure as cover_search. The union is completed before counting, so overlaps count
// once; an empty set of regions costs 0, and bits beyond the last region are ignored.
int32_t scenery_selection_cost(uint32_t regions, const scenery_tile_set& installed)
{
    scenery_tile_set covered {};
    for (int32_t r = 0; r < scenery_region_count; ++r) {
        if (!((regions >> r) & 1))
            continue;
        const scenery_tile_set tiles = ins_region_tiles(r);
        for (size_t w = 0; w < size_t(scenery_tile_words); ++w)
            covered[w] |= tiles[w];
    }
    int32_t cost = 0;
    for (size_t w = 0; w < size_t(scenery_tile_words); ++w)
        cost += std::popcount(covered[w] & ~installed[w]);
    return cost;
}

uint32_t scenery_initial_selection(const ins_region_table& tiles)
{
    const scenery_tile_set installed = installed_tiles(tiles);
    // With no installed tile on the map rows there is nothing to cover, and the search with its
    // visited table is not set up.
    const uint32_t best = tile_set_empty(installed) ? 0 : cover_search(installed).run();

    debug_log_printf(0, "SCN", "Found some or all of the tile files in the following 10x10 regions:");
    std::string line;
    for (int32_t x = 0; x < scenery_grid_columns; ++x) {
        // The log runs over all rows, so it can name tiles in rows 0 to 2 that the search left
        // out.
        for (int32_t y = 0; y < scenery_grid_rows; ++y) {
            if (tiles[size_t(tile_bit(x, y))] == 0)
                continue;
            char entry[32];
            std::snprintf(entry, sizeof entry, "(%02d, %02d)  ", x, y);
            line += entry;
            // An entry takes 10 characters, so a log line is written after 8 tiles; the rest
            // follows after the loops.
            if (line.size() >= 80) {
                debug_log_printf(0, "SCN", "\t%s", line.c_str());
                line.clear();
            }
        }
    }
    if (!line.empty())
        debug_log_printf(0, "SCN", "\t%s", line.c_str());
    debug_log_printf(0, "SCN", "Mapped those tile files to the following regions:");
    for (int32_t r = 0; r < scenery_region_count; ++r)
        if ((best >> r) & 1)
            debug_log_printf(0, "SCN", "\t%s", std::string(scenery_region_table[r].name).c_str());
    return best;
}
