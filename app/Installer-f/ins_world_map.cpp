/*
 * Lets the user pick scenery regions on a map and turns the choice into the grid of tiles to
 * install. The map controller first reads that grid as a record of what is installed and searches
 * for the regions that cover it with the fewest extra tiles. From then on its own selection leads:
 * the picker widget edits the selection in place through a pointer, and update() writes the
 * selected regions' tiles back into the grid. The initial search therefore has to come before the
 * first update(). The region masks, one bit per tile, are built once and shared.
 */
#include "app/Installer-f/ins_world_map.h"

#include "app/Installer-f/ins_plan.h"
#include "app/Installer-f/ins_ui_show_disk_space.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/TEX/TEX_readers.h"
#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "core/types/translate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int32_t k_select_all = 0;
constexpr int32_t k_all_regions = (1 << scenery_region_count) - 1;

// Numbers the tiles column by column, so a tile set is a bit string cut into 64-bit words. With 18
// rows, tile (5, 7) is 5 * 18 + 7 = 97, which is bit 33 of word 1. The masks, the grid and the
// tile sets share this numbering.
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
    // The search keeps a reference to the installed set, not a copy, so the set must outlive it.
    // One bit for each of the 2^21 sets makes 32768 words, or 256 KB.
    explicit cover_search(const scenery_tile_set& installed)
        : m_installed(installed)
        , m_visited((size_t(1) << scenery_region_count) / 64)
    {
        for (int32_t r = 0; r < scenery_region_count; ++r)
            m_regions[size_t(r)] = ins_region_tiles(r);
    }

    // The result is 0 when no combination of regions covers all the installed tiles, since a set
    // is recorded only once nothing is left uncovered.
    uint32_t run()
    {
        search(0, 0, m_installed);
        return m_best_set;
    }

private:
    // Adds one region at a time to the set and recurses with the tiles still uncovered. Bit r of
    // set stands for region r, and count is the number of regions in it, which is also the depth.
    void search(uint32_t set, int32_t count, const scenery_tile_set& uncovered)
    {
        if (count == scenery_region_count)
            return;
        for (int32_t r = 0; r < scenery_region_count && !m_stop; ++r) {
            const uint32_t with = set | (uint32_t(1) << r);
            // The set {2, 5} can be reached through 2 or through 5; the second arrival is skipped,
            // or each set would be searched once per order of its regions.
            if (with == set || visited(with))
                continue;
            mark(with);
            scenery_tile_set taken {};
            scenery_tile_set left {};
            for (size_t w = 0; w < size_t(scenery_tile_words); ++w) {
                taken[w] = uncovered[w] & m_regions[size_t(r)][w];
                left[w] = uncovered[w] & ~taken[w];
            }
            // A region that covers none of the remaining tiles cannot help the cover and can only
            // add cost, so this branch ends here.
            if (tile_set_empty(taken))
                continue;
            const int32_t cost = scenery_selection_cost(with, m_installed);
            if (tile_set_empty(left)) {
                if (cost < m_best_cost) {
                    m_best_cost = cost;
                    m_best_set = with;
                }
            } else if (cost < m_best_cost) {
                // Adding regions never lowers the cost, as the covered tiles only grow, so a
                // partial set that already costs as much as the best cover is dropped without
                // going deeper.
                search(with, count + 1, left);
            }
            // Zero extra tiles cannot be beaten. The flag ends the loops of the outer calls too.
            if (m_best_cost == 0)
                m_stop = true;
        }
    }

    bool visited(uint32_t set) const { return (m_visited[set / 64] >> (set % 64)) & 1; }
    void mark(uint32_t set) { m_visited[set / 64] |= uint64_t(1) << (set % 64); }

    const scenery_tile_set& m_installed;
    std::array<scenery_tile_set, scenery_region_count> m_regions {};
    std::vector<uint64_t> m_visited;
    // One more than the 540 tiles of rows 3 to 17: any cover beats it.
    int32_t m_best_cost = (scenery_grid_rows - scenery_first_map_row) * scenery_grid_columns + 1;
    uint32_t m_best_set = 0;
    bool m_stop = false;
};

void log_selected_regions(const scenery_selection& selection)
{
    for (const auto& [region, selected] : selection)
        if (selected && region >= 0 && region < scenery_region_count)
            debug_log_printf(0, "SCN", "\t%s", std::string(scenery_region_table[region].name).c_str());
}

} // namespace

// ---- Tile sets ----

const std::vector<uint64_t>& ins_region_tile_masks()
{
    // A function-local static, so the table is built on the first call and later calls return the
    // same one. Region r owns the scenery_tile_words words that start at r * scenery_tile_words.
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

// Rewrites rows 3 to 17 of the grid from nothing; rows 0 to 2 keep what they held. A tile that
// lies in two selected regions is simply set to 1 twice.
void ins_compute_selected_tiles(
    const scenery_selection& selection, const std::vector<uint64_t>& masks, ins_region_table& grid)
{
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = scenery_first_map_row; y < scenery_grid_rows; ++y)
            grid[size_t(tile_bit(x, y))] = 0;
    for (const auto& [region, selected] : selection) {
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

// Counts the tiles the regions would add to what is installed. If they cover 50 tiles and 42 of
// those are installed, the cost is 8. Installed tiles left uncovered are not charged, so the
// caller has to check the cover itself.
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

// The table holds tiles, not regions, so the regions have to be inferred. With nothing installed
// in rows 3 to 17 the search is skipped and the result is 0, no region.
uint32_t scenery_initial_selection(const ins_region_table& tiles)
{
    const scenery_tile_set installed = installed_tiles(tiles);
    const uint32_t best = tile_set_empty(installed) ? 0 : cover_search(installed).run();

    debug_log_printf(0, "SCN", "Found some or all of the tile files in the following 10x10 regions:");
    std::string line;
    for (int32_t x = 0; x < scenery_grid_columns; ++x) {
        for (int32_t y = 0; y < scenery_grid_rows; ++y) {
            // The list runs over all rows, so it can name tiles of rows 0 to 2, which the search
            // leaves out.
            if (tiles[size_t(tile_bit(x, y))] == 0)
                continue;
            char entry[32];
            std::snprintf(entry, sizeof entry, "(%02d, %02d)  ", x, y);
            line += entry;
            // An entry such as "(05, 07)  " is 10 characters long, so a line is written after 8 of
            // them.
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

// ---- scenery_picker_widget ----

scenery_picker_widget::scenery_picker_widget(int32_t id, gui_widget* parent, scenery_selection* selection)
    : gui_widget(id, parent, 0)
    , m_selection(selection)
{
    // Each region's image is loaded for its alpha, which becomes the hit mask. A region whose
    // image cannot be opened or read gets no mask: the mouse cannot find it, but Select All still
    // selects it.
    for (int32_t r = 0; r < scenery_region_count; ++r) {
        kmap_class file("RESOURCE:" + std::string(scenery_region_table[r].image));
        if (!file.is_open())
            continue;
        uint8_t* pixels = nullptr;
        TEX_image_info info;
        if (!TEX_read_png(
                file, pixels, TEX_pixel_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, info, nullptr, true)) {
            std::free(pixels);
            continue;
        }
        if (info.format == TEX_pixel_format::rgba8 && info.width > 0 && info.height > 0) {
            // Rows may carry padding after their 4 bytes per pixel, so offsets use the full row
            // length. The mask has the map's size whatever the image's: a smaller image leaves
            // zeros, a larger one is cut off.
            const size_t row_bytes = size_t(info.width) * 4 + size_t(info.row_padding);
            std::vector<uint16_t> mask(size_t(scenery_map_width) * scenery_map_height, 0);
            for (int32_t y = 0; y < std::min(info.height, scenery_map_height); ++y)
                for (int32_t x = 0; x < std::min(info.width, scenery_map_width); ++x)
                    mask[size_t(y) * scenery_map_width + size_t(x)] = pixels[size_t(y) * row_bytes + size_t(x) * 4 + 3];
            m_masks.emplace(r, std::move(mask));
        }
        std::free(pixels);
    }
}

void scenery_picker_widget::measure_height(int32_t, int32_t& out) { out = scenery_map_height; }

// Centres the map in the widget: a widget 100 wider than the map leaves 50 on each side. The
// backdrop and the hit testing both start from this point, which keeps them aligned.
void scenery_picker_widget::map_origin(int32_t& left, int32_t& bottom) const
{
    const gui_rect& b = bounds();
    left = static_cast<int32_t>(
        static_cast<float>(b.right - b.left - scenery_map_width) * 0.5f + static_cast<float>(b.left));
    bottom = static_cast<int32_t>(
        static_cast<float>(b.top - b.bottom - scenery_map_height) * 0.5f + static_cast<float>(b.bottom));
}

bool scenery_picker_widget::map_pixel(float x, float y, int32_t& column, int32_t& row) const
{
    int32_t left = 0;
    int32_t bottom = 0;
    map_origin(left, bottom);
    column = static_cast<int32_t>(std::lround(x)) - left;
    row = static_cast<int32_t>(std::lround(y)) - bottom;
    return column >= 0 && column < scenery_map_width && row >= 0 && row < scenery_map_height;
}

// Tries windows of 8, 16 and 24 pixels square around the point and takes the region with the most
// mask pixels in the first window that has any. The widening lets a point just beside a small
// region still find it. For column 100 the first window spans columns 96 to 103; at the map's
// edges it is clamped.
int32_t scenery_picker_widget::region_at_pixel(int32_t column, int32_t row) const
{
    for (const int32_t half : { 4, 8, 12 }) {
        const int32_t x0 = std::max(column - half, 0);
        const int32_t x1 = std::min(column + half - 1, scenery_map_width - 1);
        const int32_t y0 = std::max(row - half, 0);
        const int32_t y1 = std::min(row + half - 1, scenery_map_height - 1);
        int32_t best = scenery_region_none;
        int32_t best_count = 0;
        for (const auto& [region, mask] : m_masks) {
            int32_t count = 0;
            for (int32_t y = y0; y <= y1; ++y)
                for (int32_t x = x0; x <= x1; ++x)
                    if (mask[size_t(y) * scenery_map_width + size_t(x)] != 0)
                        ++count;
            if (count > best_count) { // the map runs in index order: the lowest index keeps a tie
                best_count = count;
                best = region;
            }
        }
        if (best_count > 0)
            return best;
    }
    return scenery_region_none;
}

int32_t scenery_picker_widget::region_at(float x, float y) const
{
    int32_t column = 0;
    int32_t row = 0;
    if (!map_pixel(x, y, column, row))
        return scenery_region_none;
    return region_at_pixel(column, row);
}

void scenery_picker_widget::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect&)
{
    int32_t left = 0;
    int32_t bottom = 0;
    map_origin(left, bottom);
    context.set_palette_color(29, 1.0f);
    gui_fill_rect(context, { left, bottom, left + scenery_map_width, bottom + scenery_map_height });

    const bool over = is_mouse_over();
    gui_skin_draw image;
    image.rect = bounds;
    image.horizontal_mode = 1;
    image.vertical_mode = 1;
    image.alpha = 1.0f;
    for (int32_t r = 0; r < scenery_region_count; ++r) {
        // Hover wins over selection, with its own colour for a region already selected. A region
        // that is neither hovered nor selected is not drawn.
        const bool selected = (*m_selection)[r];
        if (over && r == m_hovered)
            image.colour_index = selected ? 26 : 24;
        else if (selected)
            image.colour_index = 23;
        else
            continue;
        image.image = scenery_region_table[r].image;
        gui_draw_skin_image(context, image);
    }
    image.image = scenery_map_bounds_image;
    image.colour_index = 51;
    gui_draw_skin_image(context, image);

    if (m_dragging) {
        context.set_palette_color(51, 1.0f);
        gui_fill_rect(context,
            { static_cast<int32_t>(std::min(m_press_x, m_drag_x)), static_cast<int32_t>(std::min(m_press_y, m_drag_y)),
                static_cast<int32_t>(std::max(m_press_x, m_drag_x)),
                static_cast<int32_t>(std::max(m_press_y, m_drag_y)) });
    }
}

void scenery_picker_widget::mouse_move(float x, float y) { m_hovered = region_at(x, y); }

gui_mouse_response scenery_picker_widget::mouse_down(float x, float y, int32_t, int32_t)
{
    m_press_x = x;
    m_press_y = y;
    // The stroke is worked out from this copy, so a rectangle that shrinks gives back the regions
    // it no longer touches, and a cancel can restore the whole selection.
    m_snapshot = *m_selection;
    return gui_mouse_response::yes();
}

gui_mouse_response scenery_picker_widget::mouse_drag(float x, float y, int32_t)
{
    m_drag_x = x;
    m_drag_y = y;
    m_dragging = true;
    apply_drag_rect();
    return gui_mouse_response::yes();
}

void scenery_picker_widget::click_up(float x, float y, int32_t)
{
    m_drag_x = x;
    m_drag_y = y;
    const int32_t r = region_at(m_drag_x, m_drag_y);
    if (m_dragging) {
        m_dragging = false;
        m_drag_x = -1.0f;
        m_drag_y = -1.0f;
        if (r != scenery_region_none) {
            (*m_selection)[r] = !m_snapshot[r];
            ins_update_install_totals(ins_capture_session());
        }
    } else {
        apply_drag_rect();
    }
    m_press_x = -1.0f;
    m_press_y = -1.0f;
}

void scenery_picker_widget::click_cancel(int32_t)
{
    *m_selection = m_snapshot;
    m_press_x = m_press_y = -1.0f;
    m_drag_x = m_drag_y = -1.0f;
    m_dragging = false;
}

// Rebuilds the selection from the snapshot and gives the whole stroke one direction, set by the
// pressed region or, if the press hit none, by the first region sampled. Pressing a selected
// region gives mode 1, and the regions touched all become unselected, even where some already
// were; mode 0 selects them.
void scenery_picker_widget::apply_drag_rect()
{
    *m_selection = m_snapshot;
    int32_t mode = -1; // undecided; else the snapshot state that the stroke turns over
    const int32_t pressed = region_at(m_press_x, m_press_y);
    if (pressed != scenery_region_none) {
        mode = m_snapshot[pressed] ? 1 : 0;
        (*m_selection)[pressed] = mode == 0;
    }
    const int32_t px = static_cast<int32_t>(m_press_x);
    const int32_t py = static_cast<int32_t>(m_press_y);
    const int32_t dx = static_cast<int32_t>(m_drag_x);
    const int32_t dy = static_cast<int32_t>(m_drag_y);
    // Samples one point every scenery_tile_pixels, starting from the smaller coordinates, so the
    // drag may run in any direction. When press and release coincide, the one sample is the press
    // point.
    for (int32_t x = std::min(px, dx); x <= std::max(px, dx); x += scenery_tile_pixels) {
        for (int32_t y = std::min(py, dy); y <= std::max(py, dy); y += scenery_tile_pixels) {
            const int32_t r = region_at(static_cast<float>(x), static_cast<float>(y));
            if (r == scenery_region_none)
                continue;
            if (mode < 0)
                mode = m_snapshot[r] ? 1 : 0;
            (*m_selection)[r] = mode == 0;
        }
    }
}

// ---- ins_ui_world_map ----

ins_ui_world_map::ins_ui_world_map()
    : gui_layout_widget_controller("World map WC")
{
    (void)ins_region_tile_masks();
    const uint32_t initial = scenery_initial_selection(ins_selected_regions());
    for (int32_t r = 0; r < scenery_region_count; ++r)
        m_selection[r] = ((initial >> r) & 1) != 0;

    v11_ui_builder builder(this, false);
    builder.begin_packer("Map scenery picker container");
    builder.pack_bottom();
    builder.begin_row_spaced(1, 3, 0, 0, 0, 0, 8, "All/none btns");
    builder.add_tertiary_button(translate_string("Select All"), k_select_all, 60.0f, 20.0f);
    builder.add_tertiary_button(translate_string("Select None"), 1, 60.0f, 20.0f);
    builder.end_container();
    builder.pack_fill();
    m_picker = new scenery_picker_widget(0, nullptr, &m_selection);
    builder.add_widget(m_picker);
    builder.end_container();
    builder.finish();
}

ins_ui_world_map::~ins_ui_world_map()
{
    debug_log_printf(0, "SCN", "Scenery selection complete! User settled on the following regions:");
    log_selected_regions(m_selection);
}

void ins_ui_world_map::execute(int32_t id)
{
    for (int32_t r = 0; r < scenery_region_count; ++r)
        m_selection[r] = id == k_select_all;
}

// A button is enabled only while it would change something: Select All until all 21 regions are
// set, the other one while at least one is.
bool ins_ui_world_map::is_enabled(int32_t id)
{
    uint32_t selected = 0;
    for (int32_t r = 0; r < scenery_region_count; ++r)
        if (m_selection[r])
            selected |= uint32_t(1) << r;
    return id == k_select_all ? selected != k_all_regions : selected != 0;
}

void ins_ui_world_map::update()
{
    ins_compute_selected_tiles(m_selection, ins_region_tile_masks(), ins_selected_regions());
}

// ---- ins_ui_scenery_picker ----

ins_ui_scenery_picker::ins_ui_scenery_picker(std::string enough_message, std::string short_message)
    : gui_layout_widget_controller("Scenery picker WC")
{
    v11_ui_builder builder(this, false);
    builder.begin_packer("Scenery picker container");
    builder.pack_bottom();
    // The ids link the placeholders to the controllers embedded below: 1 holds the disk-space
    // summary and 0 the map.
    builder.add_placeholder(1);
    builder.pack_fill();
    builder.add_placeholder(0);
    builder.end_container();
    builder.finish();
    embed_controller(1, new ins_ui_show_disk_space(std::move(enough_message), std::move(short_message)));
    m_map = new ins_ui_world_map();
    embed_controller(0, m_map);
}
