/*
 * Turns mouse strokes on a world map into a set of selected scenery regions, and that set into
 * tiles and install totals. The map controller owns the selection; the picker widget writes into
 * it through a pointer, so a stroke shows in the drawing, the buttons' enabled state and the next
 * update without any message between them. Hit testing uses alpha masks loaded once in the
 * widget's constructor. A stroke starts with mouse_down, which takes the snapshot that the drag,
 * release and cancel handlers build on. Each update writes the tiles before it recomputes the
 * totals.
 */
#include "app/Installer-f/ins_common/ins_world_map.h"

#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_ui_show_disk_space.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/TEX/TEX_readers.h"
#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "core/types/translate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// The command id shared by the button, execute and is_enabled; the "Select None" button uses 1,
// but both methods treat any id other than this one as "Select None".
constexpr int32_t k_select_all = 0;
// One bit per region, to compare with the bits is_enabled collects: 3 regions would give 7. The
// shift is done in a signed 32-bit int, so this form holds for up to 30 regions.
constexpr int32_t k_all_regions = (1 << scenery_region_count) - 1;

void log_selected_regions(const scenery_selection& selection)
{
    // The range test comes before the table lookup, so a key outside the table is passed over
    // instead of indexing past its end.
    for (const auto& [region, selected] : selection)
        if (selected && region >= 0 && region < scenery_region_count)
            debug_log_printf(0, "SCN", "\t%s", std::string(scenery_region_table[region].name).c_str());
}

} // namespace

// ---- scenery_picker_widget ----

scenery_picker_widget::scenery_picker_widget(int32_t id, gui_widget* parent, scenery_selection* selection)
    : gui_widget(id, parent, 0)
    , m_selection(selection)
{
    for (int32_t r = 0; r < scenery_region_count; ++r) {
        kmap_class file("RESOURCE:" + std::string(scenery_region_table[r].image));
        if (!file.is_open())
            continue;
        uint8_t* pixels = nullptr;
        TEX_image_info info;
        if (!TEX_read_png(
                file, pixels, TEX_pixel_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, info, nullptr, true)) {
            // A failed read may leave the buffer null or allocated; free accepts both.
            std::free(pixels);
            continue;
        }
        // The copy below takes the fourth byte of each pixel as alpha, which holds only for
        // four-byte rgba8 pixels.
        if (info.format == TEX_pixel_format::rgba8 && info.width > 0 && info.height > 0) {
            // Rows may carry padding, so they are stepped by bytes, not by width. An image 10 wide
            // with 2 padding bytes has 42 bytes a row, and the alpha of column 3, row 2 is at 2 *
            // 42 + 3 * 4 + 3 = 99.
            const size_t row_bytes = size_t(info.width) * 4 + size_t(info.row_padding);
            std::vector<uint16_t> mask(size_t(scenery_map_width) * scenery_map_height, 0);
            // Limited by both image and map: a larger image is cropped, and a smaller one leaves
            // the rest of the mask 0, which is never hit.
            for (int32_t y = 0; y < std::min(info.height, scenery_map_height); ++y)
                for (int32_t x = 0; x < std::min(info.width, scenery_map_width); ++x)
                    mask[size_t(y) * scenery_map_width + size_t(x)] = pixels[size_t(y) * row_bytes + size_t(x) * 4 + 3];
            m_masks.emplace(r, std::move(mask));
        }
        std::free(pixels);
    }
}

void scenery_picker_widget::measure_height(int32_t, int32_t& out) { out = scenery_map_height; }

// Centres the map in the widget's bounds. Drawing and hit testing both use this result, so they
// must keep sharing it or clicks would land beside the picture. With 101 spare pixels and a left
// edge of 10, 60.5 is cut to 60.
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
    // Rounds to the nearest pixel before taking off the origin: x 10.6 with left 4 gives column 7.
    column = static_cast<int32_t>(std::lround(x)) - left;
    row = static_cast<int32_t>(std::lround(y)) - bottom;
    return column >= 0 && column < scenery_map_width && row >= 0 && row < scenery_map_height;
}

int32_t scenery_picker_widget::region_at_pixel(int32_t column, int32_t row) const
{
    // Growing windows let a click near a small region or just off a coast still find it, while a
    // close hit wins over a larger region farther away. Column 100 with half 4 covers columns 96
    // to 103; column 2 is clamped to 0 to 5.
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
        // A wider window is tried only when this one held no mask pixel at all.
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

    // m_hovered keeps its last region after the pointer leaves the widget, so it counts only while
    // the mouse is over it.
    const bool over = is_mouse_over();
    gui_skin_draw image;
    image.rect = bounds;
    image.horizontal_mode = 1;
    image.vertical_mode = 1;
    image.alpha = 1.0f;
    for (int32_t r = 0; r < scenery_region_count; ++r) {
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
    // Drawn after the regions so that their fills don't cover it.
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
    // Taken before anything changes; apply_drag_rect starts from it on every call and click_cancel
    // restores it.
    m_snapshot = *m_selection;
    return gui_mouse_response::yes();
}

gui_mouse_response scenery_picker_widget::mouse_drag(float x, float y, int32_t)
{
    m_drag_x = x;
    m_drag_y = y;
    // Set here and not on the press, which is how click_up tells a drag from a plain click.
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
        // No drag call came, so the release point serves as the drag point. Pressed and released
        // on one spot, the rectangle is a single sample: the region there flips, and open sea
        // changes nothing.
        apply_drag_rect();
    }
    m_press_x = -1.0f;
    m_press_y = -1.0f;
}

// Drops the stroke by putting back the selection as it was at the press.
void scenery_picker_widget::click_cancel(int32_t)
{
    *m_selection = m_snapshot;
    m_press_x = m_press_y = -1.0f;
    m_drag_x = m_drag_y = -1.0f;
    m_dragging = false;
}

// Rebuilds from the snapshot each time, so a region that a shrinking rectangle no longer touches
// gets its old state back, and one touched by many samples flips just once. If the pressed region
// was selected, mode is 1 and every region touched is deselected, including those that already
// were.
void scenery_picker_widget::apply_drag_rect()
{
    *m_selection = m_snapshot;
    int32_t mode = -1; // undecided; else the snapshot state that the stroke turns over
    // The pressed region is handled apart from the grid, which starts at the lowest corner and may
    // step past the press point when the drag goes left or down.
    const int32_t pressed = region_at(m_press_x, m_press_y);
    if (pressed != scenery_region_none) {
        mode = m_snapshot[pressed] ? 1 : 0;
        (*m_selection)[pressed] = mode == 0;
    }
    const int32_t px = static_cast<int32_t>(m_press_x);
    const int32_t py = static_cast<int32_t>(m_press_y);
    const int32_t dx = static_cast<int32_t>(m_drag_x);
    const int32_t dy = static_cast<int32_t>(m_drag_y);
    // Samples a grid instead of every pixel, since each sample searches all masks. With a step of
    // 10, a span from 0 to 25 would be tested at 0, 10 and 20. After a press on open sea, the
    // first region met, going up each column from the left, sets the mode.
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
    // Bit r stands for region r: a value of 5 selects regions 0 and 2.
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
    // The picker keeps the address of m_selection, so it must not outlive this controller's
    // member.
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
    // Every change of the selection (a click, a drag, "Select All" or "Select None") reaches the totals once its
    // tiles are written, so that the disk-space panel, Continue's room check and the long-install question all
    // read the selection on the screen.
    if (!m_totals_written || m_selection != m_totals_selection) {
        // The copy is what later frames compare against, so the totals are not recomputed while
        // the selection stays the same.
        m_totals_selection = m_selection;
        m_totals_written = true;
        ins_update_install_totals(ins_capture_session());
    }
}

// ---- ins_ui_scenery_picker ----

ins_ui_scenery_picker::ins_ui_scenery_picker(std::string enough_message, std::string short_message)
    : gui_layout_widget_controller("Scenery picker WC")
{
    v11_ui_builder builder(this, false);
    builder.begin_packer("Scenery picker container");
    // The bottom strip is packed first; the map then fills the height that is left.
    builder.pack_bottom();
    builder.add_placeholder(1);
    builder.pack_fill();
    builder.add_placeholder(0);
    builder.end_container();
    builder.finish();
    // The placeholders 1 and 0 must exist before controllers are embedded under those ids.
    embed_controller(1, new ins_ui_show_disk_space(std::move(enough_message), std::move(short_message)));
    m_map = new ins_ui_world_map();
    embed_controller(0, m_map);
}
