/*
 * Decides from the pointer's rest and the last key press when a help tip shows, places it with its
 * small anchor beside the pointer, and keeps the system cursor in step with the widget under the
 * pointer. Everything runs from help_tip_mgr::update, whose first call loads the cursor images and
 * creates the two controllers. A tip's text is looked up once per rest and kept until the pointer
 * moves or a key is seen; a marker string tells "not asked yet" from "no help here". Operating
 * system work goes through gui_cursor_services, whose members may be empty.
 */
#include "core/GUI/gui_help_tips.h"

#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/TEX/TEX_readers.h"
#include "core/files/kmap.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

// Indexes into the cursor table: 3 is mc_rot1 and 26 is mc_handle_dragging. Ids 0, 1, 2 and 27 get
// no image.
constexpr int32_t k_first_cursor_image = 3;
constexpr int32_t k_last_cursor_image = 26;
constexpr int32_t k_tip_style_no_clamp = gui_window_style_no_clamp;
// Seconds the pointer rests before a tip shows, and after a key went down.
constexpr float k_rest_seconds = 0.5f;
constexpr float k_key_quiet_seconds = 2.0f;

// Callers hold the returned pointer while they work, which keeps the record alive even if another
// is installed meanwhile.
std::shared_ptr<const gui_cursor_services> cursor_services() { return UTL_services<gui_cursor_services>::get(); }

} // namespace

// Answers 0 when there is no cursor service, no file or no readable PNG; update then falls back to
// the arrow.
gui_os_cursor load_cursor_image(int32_t id)
{
    const auto services = cursor_services();
    if (!services->make_cursor_from_pixels)
        return 0;
    kmap_class file("RESOURCE:" + std::string(gui_cursor_name(id)) + ".png");
    if (!file.is_open())
        return 0;
    uint8_t* pixels = nullptr;
    TEX_image_info info;
    if (!TEX_read_png(file, pixels, gfx_render_surface_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, info,
            nullptr, true))
        return 0;
    // The reader gives red, green, blue, alpha; a cursor takes blue, green, red, alpha.
    const size_t row_bytes = size_t(info.width) * 4 + size_t(info.row_padding);
    // Rows are stepped by the full stride including padding, while the swap touches only the
    // pixels. Green and alpha stay in place.
    for (int32_t y = 0; y < info.height; ++y) {
        uint8_t* row = pixels + size_t(y) * row_bytes;
        for (int32_t x = 0; x < info.width; ++x)
            std::swap(row[size_t(x) * 4], row[size_t(x) * 4 + 2]);
    }
    int32_t hot_x = 0;
    int32_t hot_y = 0;
    gui_cursor_hotspot(id, hot_x, hot_y);
    // The table counts the hot spot's row from the image's bottom, as the GUI counts y (and as the art draws the
    // cursors); the OS takes it from the top.
    const int32_t hot_y_from_top = info.height - 1 - hot_y;
    // With an image 32 rows high, the table's row 13 for mc_text becomes 32 - 1 - 13 = 18 from the
    // top.
    const gui_os_cursor cursor = services->make_cursor_from_pixels(
        info.width, info.height, info.row_padding, pixels, hot_x, hot_y_from_top);
    // The reader allocated the buffer and this function owns it, so the service must not keep the
    // pointer after its call.
    std::free(pixels);
    return cursor;
}

// ---- The tip and its anchor ----

help_tip_wc::help_tip_wc()
    : gui_layout_widget_controller("Help tip WC")
{
    gui_builder builder(this, gui_plain_skin_table(), 1.0f);
    builder.begin_packer("Help tip outer packer");
    // position_tip adds 16 to the width and 8 to the height for this padding on both sides; change
    // them together.
    builder.set_packer_padding(8.0f, 4.0f);
    builder.add_rounded_background(51, 4, 1.0f, nullptr);
    builder.pack_fill();
    builder.add_text(0, text_style);
    builder.end_container();
    builder.finish();
}

void help_tip_wc::get_text(int32_t id, std::string& out)
{
    (void)id;
    out = m_text;
}

float help_tip_wc::get_value(int32_t id)
{
    (void)id;
    return 0.0f;
}

help_tip_anchor_wc::help_tip_anchor_wc()
    : gui_layout_widget_controller("Help tip anchor WC")
{
    gui_builder builder(this, gui_plain_skin_table(), 1.0f);
    builder.begin_packer("Help tip outer packer");
    builder.pack_fill();
    // The switcher's value 0 and the ids given to the two images belong together: get_value
    // answers m_inverted, so 0 shows the plain image and 1 the inverted one.
    builder.begin_switcher(0);
    builder.add_image("help_tip_anchor.png", 4, 4, 1.0f, 0, false);
    builder.set_last_widget_id(0);
    builder.add_image("help_tip_anchor_inverted.png", 4, 4, 1.0f, 0, false);
    builder.set_last_widget_id(1);
    builder.end_container();
    builder.end_container();
    builder.finish();
}

float help_tip_anchor_wc::get_value(int32_t id) { return id == 0 ? static_cast<float>(m_inverted) : 0.0f; }

// ---- The manager ----

const std::string& help_tip_mgr::not_looked_up()
{
    // Differs from the empty string, which means that the lookup was made and found no help.
    static const std::string marker(9, '\n');
    return marker;
}

help_tip_mgr::help_tip_mgr()
    : m_tip_text(not_looked_up())
{
}

help_tip_mgr::~help_tip_mgr() { release(); }

// A second call finds nothing left to do. m_started stays set, so update must not run afterwards
// until reset_for_tests clears it: the controllers are gone and would not be created again.
void help_tip_mgr::release()
{
    // The controllers take their windows down as they go.
    m_anchor.reset();
    m_tip.reset();
    const auto services = cursor_services();
    for (const auto& [id, cursor] : m_cursor_images)
        if (cursor && services->destroy_cursor)
            services->destroy_cursor(cursor);
    m_cursor_images.clear();
}

void help_tip_mgr::reset_for_tests()
{
    release();
    m_started = false;
    m_tip_text = not_looked_up();
    m_current_cursor = 0;
    m_last_key_time = 0.0f;
    m_last_move_time = 0.0f;
    // Far from a usual pointer position, so the first update counts as a move and starts a fresh
    // rest period.
    m_previous_x = 999.0f;
    m_previous_y = 999.0f;
}

uint8_t help_tip_mgr::update()
{
    const auto services = cursor_services();
    // Done on the first call rather than in the constructor, so the manager can exist before the
    // services and the GUI are ready.
    if (!m_started) {
        m_started = true;
        for (int32_t id = k_first_cursor_image; id <= k_last_cursor_image; ++id)
            m_cursor_images[id] = load_cursor_image(id);
        m_tip = std::make_unique<help_tip_wc>();
        m_anchor = std::make_unique<help_tip_anchor_wc>();
    }

    const auto now = static_cast<float>(gui_now());
    if (services->key_seen && services->key_seen())
        m_last_key_time = now;
    float x = 0.0f;
    float y = 0.0f;
    gui_mouse_position(x, y);
    // Compared with the previous call, per axis, so jitter of up to half a unit between calls does
    // not end the rest.
    if (std::fabs(x - m_previous_x) > 0.5f || std::fabs(y - m_previous_y) > 0.5f)
        m_last_move_time = now;
    m_previous_x = x;
    m_previous_y = y;

    gui_floating_window_mgr* windows = gui_get_floating_window_mgr();
    // Both times must have passed: with the last key at 9.0 s and the last move at 10.0 s, the tip
    // appears after 11.0 s.
    if (now - m_last_move_time > k_rest_seconds && now - m_last_key_time > k_key_quiet_seconds) {
        // Asked once per rest. If the lookup leaves the marker untouched, the text becomes empty,
        // so the next calls do not ask again.
        if (m_tip_text == not_looked_up()) {
            (void)gui_get_help_text_at(x, y, m_tip_text);
            if (m_tip_text == not_looked_up())
                m_tip_text.clear();
        }
        m_tip->set_text(m_tip_text);
        if (!m_tip_text.empty()) {
            // The windows are added once and afterwards only shown and hidden.
            if (!windows->has_window(m_tip.get())) {
                windows->add_window(m_tip.get(), gui_window_layer_help_tip, gui_window_kind_none, false);
                windows->set_window_style(m_tip.get(), k_tip_style_no_clamp);
                windows->add_window(m_anchor.get(), gui_window_layer_help_tip, gui_window_kind_none, false);
                windows->set_window_style(m_anchor.get(), k_tip_style_no_clamp);
            }
            // Placed before it is shown, so the tip does not appear at its old position first.
            position_tip();
            windows->show_window(m_tip.get(), true);
            windows->show_window(m_anchor.get(), true);
        }
    } else {
        m_tip_text = not_looked_up();
        if (windows->has_window(m_tip.get())) {
            windows->show_window(m_tip.get(), false);
            windows->show_window(m_anchor.get(), false);
        }
    }

    int32_t cursor = gui_cursor_default;
    (void)gui_get_cursor_at(x, y, cursor);
    // Without a visibility service the cursor counts as visible, so show_cursor is not called
    // then.
    const bool visible = !services->cursor_visible || services->cursor_visible();
    if (cursor == gui_cursor_hidden) {
        if (visible && services->hide_cursor)
            services->hide_cursor();
    } else if (!visible && services->show_cursor) {
        services->show_cursor();
    }
    // Hiding and showing above is checked on every call, but a cursor is set only when the id
    // changes.
    if (cursor == m_current_cursor)
        return 0;
    m_current_cursor = cursor;
    if (cursor == gui_cursor_default) {
        // Ids 1 and gui_cursor_hidden set no cursor, yet they are remembered above, so leaving
        // them counts as a change and sets the next one.
        if (services->set_arrow_cursor)
            services->set_arrow_cursor();
    } else if (cursor != 1 && cursor != gui_cursor_hidden) {
        const auto found = m_cursor_images.find(cursor);
        if (found != m_cursor_images.end() && found->second) {
            if (services->set_cursor)
                services->set_cursor(found->second);
        } else if (services->set_arrow_cursor) {
            services->set_arrow_cursor();
        }
    }
    return 0;
}

void help_tip_mgr::position_tip()
{
    float px = 0.0f;
    float py = 0.0f;
    gui_mouse_position(px, py);

    // The window under the pointer; else the main window, joined with every further window that is not a
    // pop-out.
    gui_rect area {};
    bool found = false;
    const int32_t count = gui_os_window_count();
    for (int32_t i = 0; i < count && !found; ++i) {
        gui_rect bounds {};
        int32_t usage = 0;
        // Right and top edges are exclusive, so a point on the border of two adjoining windows
        // belongs to only one.
        if (gui_os_window_at(i, bounds, usage) && px >= static_cast<float>(bounds.left)
            && px < static_cast<float>(bounds.right) && py >= static_cast<float>(bounds.bottom)
            && py < static_cast<float>(bounds.top)) {
            area = bounds;
            found = true;
        }
    }
    if (!found) {
        area = gui_os_main_window_bounds();
        for (int32_t i = 1; i < count; ++i) {
            gui_rect bounds {};
            int32_t usage = 0;
            if (!gui_os_window_at(i, bounds, usage) || usage == gui_os_window_usage_popout)
                continue;
            area.left = std::min(area.left, bounds.left);
            area.bottom = std::min(area.bottom, bounds.bottom);
            area.right = std::max(area.right, bounds.right);
            area.top = std::max(area.top, bounds.top);
        }
    }
    const auto left = static_cast<float>(area.left);
    const auto bottom = static_cast<float>(area.bottom);
    const auto right = static_cast<float>(area.right);
    const auto top = static_cast<float>(area.top);

    const std::string& text = m_tip->text();
    // Unwrapped width first: a text 250 wide gives a tip of 266. From 300 on the text is wrapped
    // at 300 (tip 316), or at 400 (tip 416) when 300 would need more than three lines.
    auto w = std::ceil(gui_measure_styled_text(help_tip_wc::text_style, text));
    if (w < 300.0f)
        w += 16.0f;
    else
        w = gui_wrapped_line_count(help_tip_wc::text_style, text, 300.0f) > 3 ? 416.0f : 316.0f;
    const float h = gui_text_style_metrics(help_tip_wc::text_style).line_height
            * static_cast<float>(gui_wrapped_line_count(help_tip_wc::text_style, text, w - 16.0f))
        + 8.0f;

    // The highest bottom edge that leaves 10 units free above the tip. With top 1000 and h 36 it
    // is 954: a pointer at 500 gets the tip above it at 508, while one at 960 gets it below, from
    // 904 to 940.
    const float ceiling = top - h - 10.0f;
    const bool above = py <= ceiling;
    const float wanted_x = px - w / 2.0f;
    // The left margin is tested first and wins when the area is too narrow for both.
    const float x = left + 10.0f > wanted_x ? left + 10.0f : std::min(right - w - 10.0f, wanted_x);
    const float wanted_y = above ? py + 8.0f : py - h - 20.0f;
    const float y = bottom + 10.0f > wanted_y ? bottom + 10.0f : std::min(ceiling, wanted_y);

    gui_floating_window_mgr* windows = gui_get_floating_window_mgr();
    windows->set_window_rect(m_tip.get(),
        gui_rect { static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + w),
            static_cast<int32_t>(y + h) });
    // Read back so that the anchor follows the rectangle the window manager actually holds.
    gui_rect tip {};
    windows->get_window_rect(m_tip.get(), tip);

    const float wanted_ax = px - 5.0f;
    // The anchor is 10 wide and centred on the pointer, but stays 4 units inside the tip's sides:
    // right - 14 leaves 10 for the anchor and 4 for the margin.
    const float ax = static_cast<float>(tip.left) + 4.0f > wanted_ax
        ? static_cast<float>(tip.left) + 4.0f
        : std::min(static_cast<float>(tip.right) - 14.0f, wanted_ax);
    // Under a tip that sits above the pointer the anchor fills the 4 units below its bottom edge;
    // otherwise it stands on the top edge, inverted.
    const auto ay = static_cast<float>(above ? tip.bottom - 4 : tip.top);
    m_anchor->set_inverted(!above);
    windows->set_window_rect(m_anchor.get(),
        gui_rect { static_cast<int32_t>(ax), static_cast<int32_t>(ay), static_cast<int32_t>(ax + 10.0f),
            static_cast<int32_t>(ay + 4.0f) });
}

// Never deleted, so the destructor does not run at exit; windows and cursors are given back only
// by calling release.
help_tip_mgr& gui_help_tip_mgr()
{
    static help_tip_mgr* instance = new help_tip_mgr;
    return *instance;
}
