// The scenery wizard's world map: the region table and its tiles, the initial choice of regions that cover what
// is installed, the map images drawn from the same table (every tile's middle hits its region), the picker's
// hit windows and mouse strokes; then the whole picker in a real window, clicked and dragged through XTest.

#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/ins_common/ins_world_map.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "core/GUI/gui_skin.h"
#include "core/TEX/TEX_readers.h"
#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "tools/testing/test_folder.h"

#include <X11/extensions/XTest.h>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace step_screen_testing;
using tile = std::pair<int32_t, int32_t>;

uint32_t bit(int32_t region) { return uint32_t(1) << region; }

// The selected-tile table is process-wide: each test starts from an empty one and leaves it so.
class tile_table_guard {
public:
    tile_table_guard() { ins_clear_region_selection(); }
    ~tile_table_guard() { ins_clear_region_selection(); }
};

ins_region_table table_of(const std::vector<tile>& tiles)
{
    ins_region_table table {};
    for (const auto& [x, y] : tiles)
        ins_region_set(table, x, y, 1);
    return table;
}

std::vector<tile> tiles_of_region(int32_t region)
{
    std::vector<tile> out;
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = 0; y < scenery_grid_rows; ++y)
            if (scenery_region_has_tile(region, x, y))
                out.emplace_back(x, y);
    return out;
}

TEST(world_map_regions, every_tile_of_the_map_belongs_to_a_region_but_the_21_of_none)
{
    const std::set<tile> none { { 0, 17 }, { 9, 17 }, { 10, 17 }, { 11, 17 }, { 12, 17 }, { 13, 17 }, { 14, 17 },
        { 15, 17 }, { 16, 17 }, { 17, 17 }, { 13, 11 }, { 13, 12 }, { 14, 11 }, { 15, 7 }, { 15, 8 }, { 25, 7 },
        { 26, 3 }, { 26, 4 }, { 26, 5 }, { 26, 6 }, { 26, 7 } };
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = scenery_first_map_row; y < scenery_grid_rows; ++y)
            EXPECT_EQ(scenery_tile_owner(x, y) == scenery_region_none, none.count({ x, y }) == 1) << x << "," << y;
    // Rows 0 to 2 and column 36 belong to nothing, though ranges reach them.
    EXPECT_FALSE(scenery_region_has_tile(5, 10, 2));
    EXPECT_FALSE(scenery_region_has_tile(19, 0, 2));
    EXPECT_FALSE(scenery_region_has_tile(15, 36, 6));
    EXPECT_TRUE(scenery_region_has_tile(15, 35, 6));
    // Overlaps: the shared tile is in each region's mask.
    for (const int32_t region : { 8, 12, 14 })
        EXPECT_TRUE(scenery_region_has_tile(region, 22, 13));
    EXPECT_EQ(scenery_tile_owner(22, 13), 8);
    // The masks hold the same tiles, bit 18x + y of 11 words per region.
    const std::vector<uint64_t>& masks = ins_region_tile_masks();
    ASSERT_EQ(masks.size(), size_t(scenery_region_count) * scenery_tile_words);
    for (int32_t r = 0; r < scenery_region_count; ++r)
        for (int32_t x = 0; x < scenery_grid_columns; ++x)
            for (int32_t y = 0; y < scenery_grid_rows; ++y)
                ASSERT_EQ((masks[size_t(r * 11 + (18 * x + y) / 64)] >> ((18 * x + y) % 64)) & 1,
                    scenery_region_has_tile(r, x, y) ? 1u : 0u);
}

TEST(world_map_regions, initial_selection_covers_the_installed_tiles_at_the_lowest_cost)
{
    std::vector<tile> eastern_us = tiles_of_region(0);
    std::vector<tile> with_orphan = eastern_us;
    with_orphan.emplace_back(26, 5);
    const struct {
        const char* what;
        std::vector<tile> installed;
        uint32_t expected;
    } cases[] = {
        { "nothing installed", {}, 0 },
        { "exactly one region", eastern_us, bit(0) },
        { "only rows 0 to 2", { { 10, 0 }, { 11, 1 }, { 12, 2 } }, 0 },
        { "a tile of no region", with_orphan, 0 },
        // (22, 13) lies in four regions; "Eastern Europe" has the fewest other tiles.
        { "the cheapest single region", { { 22, 13 } }, bit(10) },
        // {3, 12} and {12, 13} both cover these at 75 tiles: the first found, of lower index, stays.
        { "equal cost", { { 0, 14 }, { 23, 15 } }, bit(3) | bit(12) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(scenery_initial_selection(table_of(c.installed)), c.expected) << c.what;
    // The cost: the tiles of the regions that are not installed.
    scenery_tile_set installed {};
    EXPECT_EQ(scenery_selection_cost(bit(0), installed), 15);
    // Overlaps counted once: 8 and 12 share 1 tile, 8 and 14 share 3, 12 and 14 share 7, all three 1.
    EXPECT_EQ(scenery_selection_cost(bit(8) | bit(12) | bit(14), installed), 15 + 36 + 14 - 1 - 3 - 7 + 1);
    installed[(18 * 22 + 13) / 64] |= uint64_t(1) << ((18 * 22 + 13) % 64);
    EXPECT_EQ(scenery_selection_cost(bit(8) | bit(12) | bit(14), installed), 54);
}

TEST(world_map_regions, initial_selection_logs_the_tiles_and_the_regions)
{
    test_folder folder;
    debug_log_init(folder.path());
    std::vector<tile> installed = tiles_of_region(0);
    installed.emplace_back(3, 1); // rows 0 to 2 are listed though they take no part
    installed.emplace_back(35, 0);
    (void)scenery_initial_selection(table_of(installed));
    debug_log_flush_all();
    const std::string log = folder.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    EXPECT_NE(log.find("SCN: Found some or all of the tile files in the following 10x10 regions:\n"), std::string::npos)
        << log;
    // Eight tiles of ten characters make a line.
    EXPECT_NE(log.find("SCN: \t(03, 01)  (08, 11)  (08, 12)  (08, 13)  (09, 11)  (09, 12)  (09, 13)  (10, 11)  \n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("SCN: \t(10, 12)  (10, 13)  (11, 11)  (11, 12)  (11, 13)  (12, 11)  (12, 12)  (12, 13)  \n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("SCN: \t(35, 00)  \n"), std::string::npos) << log; // the last, partial line
    EXPECT_NE(log.find("SCN: Mapped those tile files to the following regions:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SCN: \tEastern United States\n"), std::string::npos) << log;
}

TEST(world_map_regions, selected_tiles_are_written_to_rows_3_to_17_only)
{
    ins_region_table grid {};
    ins_region_set(grid, 4, 1, 7); // rows 0 to 2 keep what they hold
    ins_region_set(grid, 30, 10, 1); // rows 3 to 17 are cleared first
    ins_compute_selected_tiles({ { 5, true }, { 0, true }, { 1, false } }, ins_region_tile_masks(), grid);
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = scenery_first_map_row; y < scenery_grid_rows; ++y)
            ASSERT_EQ(ins_region_get(grid, x, y),
                scenery_region_has_tile(0, x, y) || scenery_region_has_tile(5, x, y) ? 1 : 0);
    EXPECT_EQ(ins_region_get(grid, 4, 1), 7);
    EXPECT_EQ(ins_region_get(grid, 10, 2), 0); // region 5's range reaches row 2: not set
}

// ---- the map's art: the world's land, drawn at the build from the geographic data ----

// The alpha of an embedded map image, 540 x 210, row 0 at the bottom.
std::vector<uint8_t> map_alpha(std::string_view name)
{
    std::vector<uint8_t> alpha;
    kmap_class file("RESOURCE:" + std::string(name));
    uint8_t* pixels = nullptr;
    TEX_image_info info;
    if (!file.is_open()
        || !TEX_read_png(
            file, pixels, TEX_pixel_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, info, nullptr, true))
        return alpha;
    if (info.width == scenery_map_width && info.height == scenery_map_height)
        for (size_t p = 0; p < size_t(info.width) * info.height; ++p)
            alpha.push_back(pixels[p * 4 + 3]);
    std::free(pixels);
    return alpha;
}

// The map pixel of a longitude and latitude: 1.5 pixels a degree from longitude -180 and latitude -60.
std::pair<int32_t, int32_t> map_pixel(double lon, double lat)
{
    return { static_cast<int32_t>((lon + 180.0) * 1.5), static_cast<int32_t>((lat + 60.0) * 1.5) };
}

uint8_t alpha_at(const std::vector<uint8_t>& alpha, std::pair<int32_t, int32_t> pixel)
{
    return alpha[size_t(pixel.second) * scenery_map_width + size_t(pixel.first)];
}

struct place {
    const char* name;
    double lon, lat;
};
// Inland points and open sea, away from the faint graticule (every 30 degrees).
constexpr place k_land[]
    = { { "Germany", 10.0, 50.0 }, { "Sahara", 15.0, 22.0 }, { "Brazil", -50.0, -10.0 }, { "Australia", 135.0, -25.0 },
          { "Siberia", 100.0, 65.0 }, { "Kansas", -98.0, 38.5 }, { "Mongolia", 103.0, 46.0 }, { "Congo", 24.0, -3.0 } };
constexpr place k_sea[] = { { "Pacific", -125.0, 10.0 }, { "South Atlantic", -20.0, -40.0 },
    { "Indian Ocean", 80.0, -40.0 }, { "North Pacific", -160.0, 40.0 }, { "Tasman Sea", 160.0, -40.0 } };

TEST(world_map_art, the_overlay_shows_the_land_and_leaves_the_open_sea_clear)
{
    const std::vector<uint8_t> bounds = map_alpha(scenery_map_bounds_image);
    ASSERT_EQ(bounds.size(), size_t(scenery_map_width) * scenery_map_height);
    for (const place& p : k_land)
        EXPECT_GT(alpha_at(bounds, map_pixel(p.lon, p.lat)), 16) << p.name;
    for (const place& p : k_sea)
        EXPECT_EQ(alpha_at(bounds, map_pixel(p.lon, p.lat)), 0) << p.name;
    // The coastlines and borders are lines: most of the picture is clear, yet it holds many more drawn pixels
    // than the faint graticule alone would.
    const size_t drawn
        = static_cast<size_t>(std::count_if(bounds.begin(), bounds.end(), [](uint8_t a) { return a >= 128; }));
    EXPECT_GT(drawn, size_t(4000));
    EXPECT_LT(drawn, bounds.size() / 4);
}

TEST(world_map_art, each_region_shows_land_inside_its_own_tiles_only)
{
    // The faint cover of a region's sea stays below this; land and coasts reach above it.
    constexpr uint8_t land_alpha = 128;
    for (int32_t r = 0; r < scenery_region_count; ++r) {
        SCOPED_TRACE(scenery_region_table[r].name);
        const std::vector<uint8_t> alpha = map_alpha(scenery_region_table[r].image);
        ASSERT_EQ(alpha.size(), size_t(scenery_map_width) * scenery_map_height);
        size_t land = 0, sea = 0, outside = 0;
        for (int32_t y = 0; y < scenery_map_height; ++y) {
            for (int32_t x = 0; x < scenery_map_width; ++x) {
                const uint8_t a = alpha[size_t(y) * scenery_map_width + size_t(x)];
                const bool own
                    = scenery_tile_owner(x / scenery_tile_pixels, y / scenery_tile_pixels + scenery_first_map_row) == r;
                if (!own)
                    outside += a != 0;
                else if (a >= land_alpha)
                    ++land;
                else if (a > 0)
                    ++sea;
            }
        }
        EXPECT_GT(land, size_t(0));
        EXPECT_EQ(outside, size_t(0));
        // Every pixel of its tiles is something (a click anywhere on them picks it).
        size_t own_pixels = 0;
        for (int32_t ty = scenery_first_map_row; ty < scenery_first_map_row + scenery_map_height / scenery_tile_pixels;
             ++ty)
            for (int32_t tx = 0; tx < scenery_grid_columns; ++tx)
                own_pixels += scenery_tile_owner(tx, ty) == r ? size_t(scenery_tile_pixels * scenery_tile_pixels) : 0;
        EXPECT_EQ(land + sea, own_pixels);
    }
    // Land and sea of one region differ: Germany is land of "Western Europe", the Bay of Biscay its sea.
    const std::vector<uint8_t> europe = map_alpha(scenery_region_table[9].image);
    ASSERT_FALSE(europe.empty());
    EXPECT_GE(alpha_at(europe, map_pixel(10.0, 50.0)), 240);
    const uint8_t biscay = alpha_at(europe, map_pixel(-6.0, 45.5));
    EXPECT_GT(biscay, 0);
    EXPECT_LT(biscay, 64);
}

// The picker widget on its own, at the lower left of a wider box so that the map sits centred in it.
class world_map_picker : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_widget = std::make_unique<scenery_picker_widget>(0, nullptr, &m_selection);
        m_widget->set_bounds({ 100, 50, 100 + 600, 50 + 250 }); // map at (130, 70)
        for (int32_t r = 0; r < scenery_region_count; ++r)
            m_selection[r] = false;
    }

    // The middle of a tile of the map, in widget coordinates.
    static std::pair<float, float> centre(int32_t x, int32_t y)
    {
        return { 130.0f + static_cast<float>(x * 15 + 7), 70.0f + static_cast<float>((y - 3) * 15 + 7) };
    }
    void click(std::pair<float, float> at)
    {
        m_widget->mouse_down(at.first, at.second, 0, 1);
        m_widget->click_up(at.first, at.second, 0);
    }
    uint32_t selected() const
    {
        uint32_t out = 0;
        for (const auto& [r, on] : m_selection)
            if (on)
                out |= bit(r);
        return out;
    }

    tile_table_guard m_guard;
    scenery_selection m_selection;
    std::unique_ptr<scenery_picker_widget> m_widget;
};

TEST_F(world_map_picker, the_images_are_the_tiles_and_every_tile_hits_its_region)
{
    int32_t left = 0, bottom = 0;
    m_widget->map_origin(left, bottom);
    EXPECT_EQ(left, 130);
    EXPECT_EQ(bottom, 70);
    for (int32_t r = 0; r < scenery_region_count; ++r)
        ASSERT_TRUE(m_widget->has_mask(r)) << r;
    // Every image (and the overlay) is 540 x 210, white, its shape in the alpha.
    for (int32_t i = 0; i <= scenery_region_count; ++i) {
        const std::string name(i < scenery_region_count ? scenery_region_table[i].image : scenery_map_bounds_image);
        kmap_class file("RESOURCE:" + name);
        ASSERT_TRUE(file.is_open()) << name;
        uint8_t* pixels = nullptr;
        TEX_image_info info;
        ASSERT_TRUE(TEX_read_png(
            file, pixels, TEX_pixel_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, info, nullptr, true));
        EXPECT_EQ(info.width, 540);
        EXPECT_EQ(info.height, 210);
        bool white = true;
        for (size_t p = 0; p < size_t(info.width) * info.height; ++p)
            white = white && pixels[p * 4] == 255 && pixels[p * 4 + 1] == 255 && pixels[p * 4 + 2] == 255;
        EXPECT_TRUE(white) << name;
        std::free(pixels);
    }
    // The middle of each tile on the picture (rows 3 to 16) answers the region that shows it; a tile of no region
    // answers a neighbour or none, never a region of its own.
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = scenery_first_map_row; y < 17; ++y) {
            const auto [px, py] = centre(x, y);
            if (scenery_tile_owner(x, y) != scenery_region_none) {
                EXPECT_EQ(m_widget->region_at(px, py), scenery_tile_owner(x, y)) << x << "," << y;
            }
        }
}

TEST_F(world_map_picker, a_point_between_regions_goes_to_the_smallest_window_that_holds_any)
{
    // Column 26, rows 3 to 7, belongs to no region; column 25 (rows 3 to 6) is "Pacific Islands (Right)",
    // column 27 "Australia & New Zealand". The map pixels of column 26 are 390 to 404.
    const float y = 70.0f + 15.0f + 7.0f; // the middle of row 4
    EXPECT_EQ(m_widget->region_at(130.0f + 397.0f, y), 20); // 8 x 8 empty; 16 x 16 reaches pixel 389 only
    EXPECT_EQ(m_widget->region_at(130.0f + 398.0f, y), 18); // ... and now pixel 405 only
    EXPECT_EQ(m_widget->region_at(130.0f + 393.0f, y), 20); // 8 x 8 reaches pixel 389
    // Off the 540 x 210 map: nothing, and a click there changes nothing.
    EXPECT_EQ(m_widget->region_at(129.4f, 80.0f), scenery_region_none);
    EXPECT_EQ(m_widget->region_at(130.0f + 540.0f, 80.0f), scenery_region_none);
    EXPECT_EQ(m_widget->region_at(300.0f, 70.0f + 210.0f), scenery_region_none);
    click({ 120.0f, 60.0f });
    EXPECT_EQ(selected(), 0u);
}

TEST_F(world_map_picker, clicks_toggle_and_strokes_take_their_mode_from_the_press)
{
    click(centre(10, 12)); // Eastern United States
    EXPECT_EQ(selected(), bit(0));
    click(centre(20, 5)); // Southern Africa
    EXPECT_EQ(selected(), bit(0) | bit(7));
    click(centre(10, 12));
    EXPECT_EQ(selected(), bit(7));

    // A stroke from a selected region: what it touches is deselected, unselected regions stay so. From Eastern
    // United States (row 12) to Western Europe (row 13) it touches "Eastern Canada, Greenland, & Iceland" and
    // "Northwestern Africa" too.
    m_selection[0] = true;
    m_selection[9] = true;
    const auto [from_x, from_y] = centre(10, 12);
    const auto [to_x, to_y] = centre(17, 13);
    m_widget->mouse_down(from_x, from_y, 0, 1);
    m_widget->mouse_drag(to_x, to_y, 0);
    EXPECT_TRUE(m_widget->dragging());
    EXPECT_EQ(selected(), bit(7));
    // Shrinking the rectangle gives back what it no longer covers.
    m_widget->mouse_drag(centre(11, 12).first, centre(11, 12).second, 0);
    EXPECT_EQ(selected(), bit(7) | bit(9));
    // Released over Western Europe: it becomes the opposite of its state at the press.
    m_widget->mouse_drag(to_x, to_y, 0);
    m_widget->click_up(to_x, to_y, 0);
    EXPECT_FALSE(m_widget->dragging());
    EXPECT_EQ(selected(), bit(7));

    // A stroke from an unselected region selects what it touches.
    m_widget->mouse_down(from_x, from_y, 0, 1);
    m_widget->mouse_drag(to_x, to_y, 0);
    EXPECT_EQ(selected(), bit(0) | bit(2) | bit(6) | bit(7) | bit(9));
    // Cancelled: the selection of the press comes back.
    m_widget->click_cancel(0);
    EXPECT_EQ(selected(), bit(7));
    EXPECT_FALSE(m_widget->dragging());
    // A stroke that starts off the map takes its mode from the first region it touches: from the right of the map
    // back to Southern Africa (selected), over "Pacific Islands (Right)" and Australia (not selected).
    m_widget->mouse_down(130.0f + 545.0f, centre(23, 5).second, 0, 1);
    m_widget->mouse_drag(centre(23, 5).first, centre(23, 5).second, 0);
    EXPECT_EQ(selected(), 0u);
    m_widget->click_cancel(0);
}

// The whole screen in a window: the map over the disk-space panel, its buttons, clicks and a drag on the map.
class world_map_screen_test : public step_screen_test {
protected:
    tile_table_guard m_guard;
};

TEST_F(world_map_screen_test, buttons_clicks_and_a_drag_select_regions)
{
    ins_region_set(ins_selected_regions(), 7, 1, 1); // below the map: ignored, and kept
    auto* screen = show(std::make_unique<ins_ui_scenery_picker>("enough", "short"));
    ins_ui_world_map* map = screen->world_map();
    ASSERT_NE(map, nullptr);
    gui_widget* all = find_text("Select All");
    gui_widget* none = find_text("Select None");
    ASSERT_TRUE(shown_on_screen(all));
    ASSERT_TRUE(shown_on_screen(none));
    ASSERT_TRUE(shown_on_screen(map->picker()));
    // The skin resolves every map image at its natural size in units.
    for (int32_t i = 0; i <= scenery_region_count; ++i) {
        const std::string_view name
            = i < scenery_region_count ? scenery_region_table[i].image : scenery_map_bounds_image;
        int32_t width = 0, height = 0;
        gui_skin_image_size(name, width, height);
        EXPECT_EQ(width, scenery_map_width) << name;
        EXPECT_EQ(height, scenery_map_height) << name;
    }
    // Nothing installed: nothing selected, only "Select All" can be used.
    EXPECT_TRUE(map->is_enabled(0));
    EXPECT_FALSE(map->is_enabled(1));

    click_widget(all);
    for (int32_t r = 0; r < scenery_region_count; ++r)
        EXPECT_TRUE(map->selection()[r]) << r;
    EXPECT_FALSE(map->is_enabled(0));
    EXPECT_TRUE(map->is_enabled(1));
    int32_t set_tiles = 0;
    for (int32_t x = 0; x < scenery_grid_columns; ++x)
        for (int32_t y = scenery_first_map_row; y < scenery_grid_rows; ++y)
            set_tiles += ins_region_get(ins_selected_regions(), x, y);
    EXPECT_EQ(set_tiles, 540 - 21);
    EXPECT_EQ(ins_region_get(ins_selected_regions(), 7, 1), 1);

    click_widget(none);
    EXPECT_FALSE(map->is_enabled(1));

    int32_t left = 0, bottom = 0;
    map->picker()->map_origin(left, bottom);
    const auto at = [&](int32_t x, int32_t y) {
        return std::pair<float, float> { static_cast<float>(left + x * 15 + 7),
            static_cast<float>(bottom + (y - 3) * 15 + 7) };
    };
    // A click on Southern Africa selects it, and its tiles are written at the next frame.
    pointer_at(at(20, 5), 1);
    pointer_at(at(20, 5), 0);
    EXPECT_TRUE(map->selection()[7]);
    EXPECT_EQ(ins_region_get(ins_selected_regions(), 20, 5), 1);
    EXPECT_EQ(ins_region_get(ins_selected_regions(), 10, 12), 0);

    // A drag from Eastern United States over Mexico to Northwestern Africa selects all three.
    pointer_at(at(10, 12), 1);
    pointer_at(at(12, 10), -1);
    pointer_at(at(17, 10), -1);
    EXPECT_TRUE(map->picker()->dragging());
    pointer_at(at(17, 10), 0);
    EXPECT_FALSE(map->picker()->dragging());
    EXPECT_TRUE(map->selection()[0]);
    EXPECT_TRUE(map->selection()[4]);
    EXPECT_TRUE(map->selection()[6]);
    EXPECT_TRUE(map->selection()[7]);
    EXPECT_EQ(ins_region_get(ins_selected_regions(), 17, 10), 1);
    screenshot("selected");
}

// A widget below root whose text holds part.
gui_widget* find_text_part(gui_widget* root, std::string_view part)
{
    if (!root)
        return nullptr;
    if (root->get_text().find(part) != std::string::npos)
        return root;
    for (gui_widget* child : root->children())
        if (gui_widget* found = find_text_part(child, part))
            return found;
    return nullptr;
}

// The panel under the map works its verdict out from the totals of the selection on the map: free space only
// equal to the need is too little, more than the need is enough.
TEST_F(world_map_screen_test, the_panel_under_the_map_counts_free_space_only_equal_to_the_need_as_too_little)
{
    // /proc has exactly 0 bytes free: a need of 0 equals it. A real folder has room for 1 kilobyte.
    test_folder roomy;
    manifest_scope manifest({ { "a.txt", "a" } }, roomy.path());
    manifest.record(0).have_signature = "NONE";
    manifest.record(0).matches = 0;
    const std::string saved_folder = ins_install_folder;
    const ins_install_scope saved_scope = ins_scope;
    ins_set_install_scope(1, 0, 0);
    struct boundary {
        std::string volume;
        double need_kb;
        bool enough;
    };
    for (const boundary& b : { boundary { "/proc/sys/", 0, false }, boundary { roomy.path(), 1, true },
             boundary { "/proc/sys/", 1, false } }) {
        SCOPED_TRACE(b.volume + " " + std::to_string(b.need_kb));
        const double need_kb = b.need_kb;
        ins_install_folder = b.volume;
        manifest.record(0).install_kb = need_kb;
        auto* screen = show(std::make_unique<ins_ui_scenery_picker>("Enough.", "Too little."));
        EXPECT_EQ(ins_install_totals.install_count, 1);
        EXPECT_EQ(ins_install_totals.install_kb, need_kb);
        gui_widget* panel = find_text_part(screen->root_widget(), "Free disk space: ");
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(shown_on_screen(panel));
        EXPECT_TRUE(panel->get_text().ends_with(b.enough ? "\n\nEnough." : "\n\nToo little.")) << panel->get_text();
    }
    show(std::unique_ptr<gui_widget_controller>());
    ins_install_folder = saved_folder;
    ins_scope = saved_scope;
    ins_install_totals = {};
}

// The scenery wizard's map step over an installation holding one tile: entering it scans what is installed,
// its screen starts from the region that covers that tile (and logs the tiles and regions), the disk-space panel
// under the map agrees with the step's Continue.
TEST_F(world_map_screen_test, the_scenery_step_shows_the_map_from_the_installed_scenery)
{
    test_folder installation, logs;
    installation.write("Global Scenery/Corvida 12 Global Scenery/Earth nav data/+40-080/+45-075.dsf", "x");
    debug_log_init(logs.path());
    const std::string saved_folder = ins_install_folder;
    ins_install_folder = installation.path();
    {
        scenery_wizard_hooks hooks;
        hooks.download_source = [] { return install_method_mirrors; };
        add_remove_scenery_wizard wizard(installation.path(), 0, wizard_step_none, hooks);
        dvd_edit_scenery* step = wizard.edit_step();
        ASSERT_EQ(step->enter(), step);
        EXPECT_EQ(ins_region_get(ins_installed_regions(), 10, 13), 1);
        wizard_display_state state;
        ASSERT_EQ(step->poll(state), step);
        EXPECT_EQ(state.title, "Select Scenery");
        EXPECT_NE(state.next_step, wizard_step_none);

        auto* screen = show(step->build_screen_body());
        auto* picker = dynamic_cast<ins_ui_scenery_picker*>(screen);
        ASSERT_NE(picker, nullptr);
        EXPECT_TRUE(picker->world_map()->selection()[0]);
        EXPECT_TRUE(shown_on_screen(find_text("Select All")));
        EXPECT_TRUE(shown_on_screen(picker->world_map()->picker()));
        gui_widget* panel
            = find_text_part(screen->root_widget(), "You have enough free disk space to install this scenery.");
        EXPECT_TRUE(shown_on_screen(panel));
        screenshot("scenery_step");
        show(std::unique_ptr<gui_widget_controller>());
    }
    ins_install_folder = saved_folder;
    ins_installed_regions().fill(0);
    debug_log_flush_all();
    const std::string log = logs.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    EXPECT_NE(log.find("SCN: Found some or all of the tile files in the following 10x10 regions:\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("SCN: \t(10, 13)  \n"), std::string::npos) << log;
    EXPECT_NE(log.find("SCN: Mapped those tile files to the following regions:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SCN: \tEastern United States\n"), std::string::npos) << log;
}

} // namespace

namespace {

// The map's controller without a window: the first choice from the tile table, the two commands and their
// enabled rules, the per-frame copy into the tile table, and the log of the final choice.
TEST(world_map_regions, the_map_starts_from_the_installed_tiles_and_logs_the_final_choice)
{
    tile_table_guard guard;
    test_folder folder;
    debug_log_init(folder.path());
    for (const auto& [x, y] : tiles_of_region(0))
        ins_region_set(ins_selected_regions(), x, y, 1);
    {
        ins_ui_world_map map;
        for (int32_t r = 0; r < scenery_region_count; ++r)
            EXPECT_EQ(map.selection()[r], r == 0) << r;
        EXPECT_TRUE(map.is_enabled(0));
        EXPECT_TRUE(map.is_enabled(1));
        map.execute(0);
        EXPECT_FALSE(map.is_enabled(0));
        map.execute(1);
        EXPECT_FALSE(map.is_enabled(1));
        map.selection()[11] = true;
        map.selection()[17] = true;
        map.update();
        EXPECT_EQ(ins_region_get(ins_selected_regions(), 10, 12), 0);
        EXPECT_EQ(ins_region_get(ins_selected_regions(), 20, 16), 1);
    }
    debug_log_flush_all();
    const std::string log = folder.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    EXPECT_NE(log.find("SCN: Scenery selection complete! User settled on the following regions:\n"
                       "0:00:00.000 D/SCN: \tScandinavia\n0:00:00.000 D/SCN: \tChina & Mongolia\n"),
        std::string::npos)
        << log;
}

} // namespace
