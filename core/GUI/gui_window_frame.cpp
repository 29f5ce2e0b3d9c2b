// The frame widget of a floating window: its regions, click-to-raise, moving and resizing by drags, the cursors
// over its regions, its layout and its drawing (shadow, title bar, background, title, boxes).

#include "core/GUI/gui_floating_window.h"

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_skin.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_glyph_effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// Both framed kinds get the same grown rectangle and title handling; draw gives the shadow and the
// painted title bar only to gui_window_kind_framed.
bool framed_kind(int32_t kind) { return kind == gui_window_kind_framed || kind == gui_window_kind_framed_bare; }

// Edges a drag of a region moves.
enum edge_bits : int32_t {
    // The bits combine: a corner moves two edges, and the title bar carries all four, so a drag
    // shifts the whole window instead of resizing it.
    edge_left = 1,
    edge_bottom = 2,
    edge_right = 4,
    edge_top = 8,
};

struct region_row {
    // The sign picks the side an offset counts from. Negative dl and db count from the right and
    // top, positive dr and dt from the left and bottom; otherwise each counts from its own side,
    // so 0 means the grown rectangle's own edge.
    int32_t dl, db, dr, dt;
    // edge_bits that a drag of the region shifts; 0 for the two boxes, which are only clicked.
    int32_t moves;
};

// Regions 0 to 10: close box, pop-out box, left edge, the corners and edges clockwise from the top-left corner,
// title bar. Offsets from the grown frame rectangle (see region_rect).
constexpr std::array<region_row, 11> k_regions { {
    { 10, -21, 22, -9, 0 },
    { -27, -23, -10, -6, 0 },
    { 0, 15, 15, -15, edge_left },
    { 0, -15, 15, 0, edge_left | edge_top },
    { 15, -5, -15, 0, edge_top },
    { -15, -15, 0, 0, edge_right | edge_top },
    { -15, 15, 0, -15, edge_right },
    { -15, 0, 0, 15, edge_bottom | edge_right },
    { 15, 0, -15, 15, edge_bottom },
    { 0, 0, 15, 15, edge_left | edge_bottom },
    { 0, 0, 0, 0, edge_left | edge_bottom | edge_right | edge_top },
} };

constexpr const char* k_sheet = "floating_window.png";
constexpr int32_t k_title_font = 6; // "RESOURCE:Roboto-Regular.ttf" at 16

// Closed on all four sides, so neighbouring regions share their border line; hit_test settles such
// ties by its search order.
bool contains_inclusive(const gui_rect& r, float x, float y)
{
    return static_cast<float>(r.left) <= x && x <= static_cast<float>(r.right) && static_cast<float>(r.bottom) <= y
        && y <= static_cast<float>(r.top);
}

// The cursor table's id of a cursor name (0 when it lists none).
int32_t cursor_id(const char* name)
{
    for (int32_t id = 0; id < gui_cursor_count; ++id) {
        const char* entry = gui_cursor_name(id);
        // Null entries are skipped before strcmp, which must not be given a null pointer.
        if (entry && std::strcmp(entry, name) == 0)
            return id;
    }
    return gui_cursor_default;
}

} // namespace

// The flags are chosen from the record's kind here, once. A null record is tolerated only in this
// choice: the other methods read m_record without a check.
gui_floating_window_frame::gui_floating_window_frame(gui_floating_window_controller* record)
    : gui_widget(-1, nullptr,
          record && record->m_kind == gui_window_kind_none ? gui_flag_flush_text_per_child
                                                            : gui_flag_flush_text_per_child | gui_flag_hit_opaque)
    , m_record(record)
{
    add_decorator(std::make_unique<gui_decorator_window_buttons>(this));
}

// Returns false, with out untouched, for a region this window does not have. Regions -1 (the
// window rectangle) and -2 (the grown rectangle) exist for every kind, even gui_window_kind_none.
bool gui_floating_window_frame::region_rect(int32_t region, const gui_rect& window, gui_rect& out) const
{
    const int32_t kind = m_record->m_kind;
    if (region == -1) {
        out = window;
        return true;
    }
    const bool own = m_record->m_os_window != nullptr;
    // A negative margin shrinks: for the kinds that are neither framed nor none, the grown
    // rectangle lies 4 inside the window, so their edge regions overlap the content area.
    const int32_t g = framed_kind(kind) ? 10 : (kind == gui_window_kind_none ? 0 : -4);
    // The extra 30 on top is the title bar, left out when the window has its own OS window. A
    // framed window with left 100, bottom 100, right 400, top 300 grows to 90, 90, 410, 340.
    const gui_rect grown { window.left - g, window.bottom - g, window.right + g,
        window.top + g + (framed_kind(kind) && !own ? 30 : 0) };
    if (region == -2) {
        out = grown;
        return true;
    }
    if (region < 0 || region > 10 || kind == gui_window_kind_none)
        return false;
    const int32_t style = m_record->m_style;
    bool exists = false;
    if (region == 0)
        exists = (style & gui_window_style_close_box) != 0;
    else if (region == 1)
        exists = (style & gui_window_style_pop_out_box) != 0;
    else if (region <= 9)
        exists = kind >= gui_window_kind_edges && (style & gui_window_style_resizable) != 0;
    else
        exists = (style & gui_window_style_drag_bar) != 0 && m_record->m_mode != gui_window_mode_popped_out;
    if (!exists)
        return false;
    const region_row& row = k_regions[static_cast<size_t>(region)];
    // With the grown rectangle 90, 90, 410, 340 the close box row 10, -21, 22, -9 gives left 100,
    // bottom 319, right 112, top 331: it hangs from the top-left corner and keeps its size when
    // the window is resized.
    out.left = (row.dl < 0 ? grown.right : grown.left) + row.dl;
    out.bottom = (row.db < 0 ? grown.top : grown.bottom) + row.db;
    out.right = (row.dr > 0 ? grown.left : grown.right) + row.dr;
    out.top = (row.dt > 0 ? grown.bottom : grown.top) + row.dt;
    return true;
}

// Returns 0 to 10 for a region, -1 for the rest of the window's inside and -3 for a miss.
int32_t gui_floating_window_frame::hit_test(float x, float y) const
{
    const gui_rect& window = m_record->m_rect;
    // The first match wins, so the order is a priority: the boxes come before the corners they
    // overlap, and region 10 must stay last because it covers the whole grown rectangle. Where
    // region 10 exists, a point over the content therefore gives 10, not -1.
    for (int32_t region = 0; region <= 10; ++region) {
        gui_rect r {};
        if (region_rect(region, window, r) && contains_inclusive(r, x, y))
            return region;
    }
    gui_rect inside = window;
    if (m_record->m_kind == gui_window_kind_inset || m_record->m_kind == gui_window_kind_edges)
        inside = { window.left + 4, window.bottom + 4, window.right - 4, window.top - 4 };
    return inside.contains(x, y) ? -1 : -3;
}

gui_mouse_response gui_floating_window_frame::get_help_text(float x, float y, std::string& out)
{
    if (m_record->m_kind == gui_window_kind_none)
        return gui_widget::get_help_text(x, y, out);
    // Answers yes with an empty text instead of asking the base class.
    out.clear();
    return gui_mouse_response::yes();
}

std::string gui_floating_window_frame::get_text() const { return m_record->m_title; }

// A window that is not the front one of its layer takes no clicks into its content: the frame itself is hit.
int32_t gui_floating_window_frame::collect_widgets_at(
    float x, float y, int32_t button, int32_t click_count, std::vector<gui_widget*>& out)
{
    gui_desktop_widget* desktop = m_record->desktop();
    // The ordinary search through the children runs when the kind is none, the window is popped
    // out, there is no desktop, or the desktop lets this window take clicks. widget_at uses the
    // same condition; keep the two alike, or the cursor and the clicks would disagree about what
    // is hit.
    if (m_record->m_kind == gui_window_kind_none || m_record->m_mode == gui_window_mode_popped_out || !desktop
        || desktop->window_takes_clicks(m_record->content()))
        return gui_widget::collect_widgets_at(x, y, button, click_count, out);
    if (get_effective_alpha() <= 0.0f || !bounds().contains(x, y))
        return 0;
    // The return value is the number of widgets added to out.
    out.push_back(this);
    return 1;
}

gui_widget* gui_floating_window_frame::widget_at(float x, float y, int32_t& cursor)
{
    gui_desktop_widget* desktop = m_record->desktop();
    if (m_record->m_kind == gui_window_kind_none || m_record->m_mode == gui_window_mode_popped_out || !desktop
        || desktop->window_takes_clicks(m_record->content()))
        return gui_widget::widget_at(x, y, cursor);
    if (get_effective_alpha() <= 0.0f || !bounds().contains(x, y))
        return nullptr;
    (void)get_cursor(x, y, cursor);
    return this;
}

void gui_floating_window_frame::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    const int32_t kind = m_record->m_kind;
    if (!framed_kind(kind))
        return;
    // The blurred rectangle is drawn by a call that does not go through the context, so the
    // context is finished before it and its state reset after it.
    context.finish();
    if (kind == gui_window_kind_framed) {
        const bool active = m_record->is_active_window();
        // The active window gets a wider, softer shadow. It reaches d past the left and right
        // sides and e below the bottom, and stops 5 under the top: for bounds 320 by 250 the
        // active shadow is 340 by 257.
        const float d = active ? 10.0f : 5.0f;
        const float e = active ? 12.0f : 8.0f;
        const float left = static_cast<float>(bounds.left) - d;
        const float bottom = static_cast<float>(bounds.bottom) - e;
        OGL_draw_blurred_rect(left, bottom, static_cast<float>(bounds.right) + d - left,
            static_cast<float>(bounds.top) - 5.0f - bottom, 8.0f, active ? 15.0f : 10.0f);
    }
    context.reset_state();
    const float a = get_effective_alpha();
    const gui_rect& window = m_record->m_rect;
    // In its own OS window the frame only fills its bounds, at full alpha whatever the widget's
    // alpha is.
    if (m_record->m_os_window) {
        context.set_palette_color(33, 1.0f);
        gui_fill_rect(context, bounds);
        return;
    }
    if (kind != gui_window_kind_framed)
        return;
    context.draw_rounded_rect(OGL_int_rect { bounds.left, window.top, bounds.right, bounds.top }, 8, 31, a);
    // Drawn after the rounded bar and overlapping its lowest 10 units, so the bar and the
    // background join without a gap.
    context.set_palette_color(33, a);
    gui_fill_rect(context, { bounds.left, bounds.bottom, bounds.right, window.top + 10 });
}

// Separate from draw, with the alpha handed in by the caller. The box rectangles come from
// region_rect, so what is drawn matches what hit_test finds.
void gui_floating_window_frame::draw_title_and_boxes(OGL_draw_context& context, const gui_rect& bounds, float alpha)
{
    const int32_t kind = m_record->m_kind;
    const bool own = m_record->m_os_window != nullptr;
    const gui_rect& window = m_record->m_rect;
    if (framed_kind(kind) && !own && !m_record->m_title.empty()) {
        const gui_font_metrics metrics = gui_font_id_metrics(k_title_font);
        // The lower limit keeps the division by the scale below from dividing by zero.
        const float scale = std::max(gui_ui_scale(), 0.01f);
        const float middle = (static_cast<float>(window.top + 10) + static_cast<float>(bounds.top)) / 2.0f;
        // Centres the ascent on the visible part of the bar and rounds the baseline up to a whole
        // pixel. With middle 325, ascent 15 and scale 1.5: 317.5 * 1.5 = 476.25, rounded to 477,
        // gives 318.
        const float baseline = std::ceil((middle - metrics.ascent / 2.0f) * scale) / scale;
        const std::string& title = m_record->m_title;
        const size_t fits = gui_fit_font_text(k_title_font, title, static_cast<float>(bounds.width()));
        gui_draw_font_text(context,
            gui_font_text_draw { .font = k_title_font,
                .colour = 51,
                .text = std::string_view(title).substr(0, fits),
                .x = static_cast<float>(bounds.left + bounds.right) / 2.0f,
                .baseline = baseline,
                .width_limit = 0.0f,
                .alignment = 1,
                .alpha = 0.5f * alpha,
                .outline_colour = 22 });
    }
    gui_rect box {};
    if (!own && region_rect(0, window, box)) {
        // The box is dimmed only while the pointer is still over it, which is also when releasing
        // the button would trigger it.
        const bool pressed = m_pressed_region == 0 && m_still_over;
        gui_draw_skin_image(context,
            gui_skin_draw { .image = k_sheet,
                .rect = box,
                .column = 0,
                .row = 1,
                .columns = 3,
                .rows = 2,
                .colour_index = 51,
                .alpha = pressed ? alpha * 0.5f : alpha });
    }
    // Unframed kinds keep this box in their own OS window, where a click on it brings the window
    // back.
    if (!(own && framed_kind(kind)) && region_rect(1, window, box)) {
        const bool pressed = m_pressed_region == 1 && m_still_over;
        gui_draw_skin_image(context,
            gui_skin_draw { .image = k_sheet,
                .rect = box,
                .column = 1,
                .row = 0,
                .columns = 3,
                .rows = 2,
                .colour_index = 51,
                .alpha = pressed ? alpha * 0.5f : alpha });
    }
}

gui_mouse_response gui_floating_window_frame::mouse_down(float x, float y, int32_t, int32_t)
{
    const int32_t kind = m_record->m_kind;
    if (kind == gui_window_kind_none || (framed_kind(kind) && m_record->m_os_window))
        return gui_mouse_response::no();
    // Raising comes before the hit test, so a press that then hits no region and is refused has
    // still brought the window to the front.
    if (gui_floating_window_mgr* manager = m_record->manager(); manager && m_record->content())
        manager->bring_to_front(m_record->content());
    m_pressed_region = hit_test(x, y);
    if (m_pressed_region == -3)
        return gui_mouse_response::no();
    m_press_x = x;
    m_press_y = y;
    m_still_over = true;
    return gui_mouse_response::yes();
}

gui_mouse_response gui_floating_window_frame::mouse_drag(float x, float y, int32_t)
{
    // Uses the real pointer position, not the one clamped below, and the rectangle as it was
    // before this step moves it.
    m_still_over = hit_test(x, y) == m_pressed_region;
    gui_rect desktop {};
    if (const auto services = UTL_services<gui_os_window_services>::get(); services->desktop_bounds) {
        services->desktop_bounds(desktop);
    } else {
        // The union of the OS windows.
        const int32_t count = gui_os_window_count();
        bool any = false;
        for (int32_t i = 0; i < count; ++i) {
            gui_rect b {};
            int32_t usage = 0;
            if (!gui_os_window_at(i, b, usage))
                continue;
            // The first OS window replaces the zero rectangle rather than joining it; otherwise
            // the union would always include the origin.
            desktop = any ? gui_rect { std::min(desktop.left, b.left), std::min(desktop.bottom, b.bottom),
                                std::max(desktop.right, b.right), std::max(desktop.top, b.top) }
                          : b;
            any = true;
        }
    }
    const float cx = std::clamp(x, static_cast<float>(desktop.left + 10), static_cast<float>(desktop.right - 10));
    const float cy = std::min(std::max(y, static_cast<float>(desktop.bottom + 10)), static_cast<float>(desktop.top));
    const float dx = cx - m_press_x;
    const float dy = cy - m_press_y;
    // Each call applies only the movement since the last one. Storing the clamped point means
    // travel beyond the limit is not counted: the window stays put until the pointer comes back
    // inside it.
    m_press_x = cx;
    m_press_y = cy;
    // A press inside the window but on no region (-1) is accepted by mouse_down, yet it moves
    // nothing.
    if (m_pressed_region >= 0 && m_pressed_region <= 10) {
        const int32_t moves = k_regions[static_cast<size_t>(m_pressed_region)].moves;
        gui_rect& r = m_record->m_rect;
        const auto add = [](int32_t& edge, float delta) {
            edge = static_cast<int32_t>(static_cast<float>(edge) + delta);
        };
        if ((moves & edge_left) != 0)
            add(r.left, dx);
        if ((moves & edge_right) != 0)
            add(r.right, dx);
        if ((moves & edge_bottom) != 0)
            add(r.bottom, dy);
        if ((moves & edge_top) != 0)
            add(r.top, dy);
        // Unlike std::clamp, this stays defined when the minimum exceeds the maximum.
        const auto limit = [](int32_t size, int32_t minimum, int32_t maximum) {
            if (size < minimum)
                return minimum;
            if (size > maximum)
                return maximum;
            return size;
        };
        const int32_t width = limit(r.width(), m_record->m_min_width, m_record->m_max_width);
        if (width != r.width()) {
            // The correction goes to the dragged edge, so the opposite one stays still. With right
            // 400, minimum width 100 and left dragged to 350, the width 50 becomes 100 and left
            // goes back to 300.
            if ((moves & edge_left) != 0)
                r.left = r.right - width;
            else
                r.right = r.left + width;
        }
        const int32_t height = limit(r.height(), m_record->m_min_height, m_record->m_max_height);
        if (height != r.height()) {
            if ((moves & edge_bottom) != 0)
                r.bottom = r.top - height;
            else
                r.top = r.bottom + height;
        }
    }
    // Runs after the size limits, so the final size is what gets kept on screen.
    if ((m_record->m_style & gui_window_style_no_clamp) == 0)
        m_record->keep_on_screen(false);
    m_record->invalidate_window();
    return gui_mouse_response::yes();
}

void gui_floating_window_frame::click_up(float x, float y, int32_t button)
{
    (void)mouse_drag(x, y, button);
    // Copied after the last drag step has updated them, and the press is cleared before acting, so
    // the frame no longer counts as pressed while the window closes or changes mode. No member is
    // touched after close_window.
    const int32_t region = m_pressed_region;
    const bool over = m_still_over;
    m_pressed_region = -3;
    if (region == 0 && over) {
        m_record->close_window();
    } else if (region == 1 && over) {
        // Popping back in leads to the free mode, whichever mode the window had before it was
        // popped out.
        m_record->set_positioning_mode(
            m_record->m_mode == gui_window_mode_popped_out ? gui_window_mode_free : gui_window_mode_popped_out,
            m_record->m_monitor);
    }
}

// Ends the press without undoing it: the window keeps the place and size the drag has given it so
// far.
void gui_floating_window_frame::click_cancel(int32_t) { m_pressed_region = -3; }

gui_mouse_response gui_floating_window_frame::mouse_wheel(float, float, float)
{
    return m_record->m_kind == gui_window_kind_none ? gui_mouse_response::no() : gui_mouse_response::yes();
}

gui_mouse_response gui_floating_window_frame::get_cursor(float x, float y, int32_t& cursor)
{
    if (m_record->m_kind == gui_window_kind_none)
        return gui_mouse_response::no();
    // Stays the default cursor over the title bar and the content; only the boxes and the resize
    // regions change it.
    cursor = gui_cursor_default;
    if (m_record->m_os_window)
        return gui_mouse_response::yes();
    const gui_rect& window = m_record->m_rect;
    const int32_t style = m_record->m_style;
    gui_rect r {};
    if ((style & gui_window_style_close_box) != 0 && region_rect(0, window, r) && contains_inclusive(r, x, y)) {
        cursor = cursor_id("mc_button");
        return gui_mouse_response::yes();
    }
    if ((style & gui_window_style_pop_out_box) != 0 && region_rect(1, window, r) && contains_inclusive(r, x, y)) {
        cursor = cursor_id("mc_button");
        return gui_mouse_response::yes();
    }
    if ((style & gui_window_style_resizable) != 0) {
        // The order does not matter here, since all eight regions show the same cursor.
        for (const int32_t region : { 2, 6, 8, 4, 7, 9, 5, 3 }) {
            if (region_rect(region, window, r) && contains_inclusive(r, x, y)) {
                cursor = cursor_id("mc_handle");
                break;
            }
        }
    }
    return gui_mouse_response::yes();
}

void gui_floating_window_frame::layout()
{
    gui_floating_window_controller* record = m_record;
    gui_widget_controller* content = record->content();
    gui_widget* root = content ? content->root_widget() : nullptr;
    if ((record->m_style & gui_window_style_fit_content) != 0 && root) {
        const auto limit = [](int32_t size, int32_t minimum, int32_t maximum) {
            return size < minimum ? minimum : std::min(size, maximum);
        };
        const int32_t width = limit(root->cached_width(), record->m_min_width, record->m_max_width);
        // The height is measured for the width already limited, because it may depend on it:
        // content 250 wide with a minimum of 300 is asked for its height at 300.
        const int32_t height = limit(root->cached_height(width), record->m_min_height, record->m_max_height);
        gui_rect& r = record->m_rect;
        const bool resized = width != r.width() || height != r.height();
        // The top-left corner stays fixed; the window grows to the right and downwards.
        r.right = r.left + width;
        r.bottom = r.top - height;
        const int32_t mode = record->m_mode;
        // In these modes a new size calls for a new placement, so the desktop is asked to lay out
        // again. Testing resized first keeps an unchanged size from requesting layout on every
        // pass.
        if (resized && record->desktop()
            && (mode == gui_window_mode_centered || mode == gui_window_mode_cover || mode == gui_window_mode_fullscreen))
            record->desktop()->invalidate(gui_needs_layout);
    }
    gui_rect grown {};
    (void)region_rect(-2, record->m_rect, grown);
    // The frame takes the grown rectangle while the content gets the window rectangle itself, so
    // both must be derived after the fitting above has settled m_rect.
    set_bounds(grown);
    // This layout places the frame itself; only the content waits for the pass below.
    clear_layout_flags(gui_needs_layout);
    if (root)
        root->set_bounds(record->m_rect);
}
