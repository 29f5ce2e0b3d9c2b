/*
 * Builds a scroll area from a viewport and two scroll bars. The controller gives the viewport
 * whatever room the bars leave, and the viewport places its content shifted by the scroll offsets.
 * Each bar keeps no position of its own: it asks the viewport for view size, position and maximum
 * whenever it draws or handles the mouse, and writes a new position back, which marks the layout
 * stale so that the content moves. The vertical offset counts down from the top of the content,
 * while the position given to the bars counts up from the bottom, as y grows upwards.
 */
#include "core/GUI/gui_scroll.h"

#include "core/GUI/gui_commander.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cmath>

namespace {

// One wheel notch scrolls this many units.
constexpr float wheel_step_units = 50.0f;

// A scroll bar's natural length along its axis.
constexpr int32_t scrollbar_natural_length = 40;

// The cursors a scroll bar shows.
constexpr int32_t scrollbar_cursor_default = 0;
constexpr int32_t scrollbar_cursor_handle = 19;

// std::clamp needs its low bound not above its high one, so a negative maximum is raised to 0 and
// the result is then 0.
float scroll_clamp_offset(float value, float maximum) { return std::clamp(value, 0.0f, std::max(maximum, 0.0f)); }

} // namespace

// ---- gui_scroll_controller ----

gui_scroll_controller::gui_scroll_controller(int32_t horizontal_enabled, int32_t vertical_enabled,
    const std::string& background_image, gui_widget* parent, const gui_skin_table& skin)
    : gui_widget(-1, parent, 0)
    , m_skin(skin)
    , m_horizontal_enabled(horizontal_enabled)
    , m_vertical_enabled(vertical_enabled)
{
    // The viewport comes first because both bars take it as their provider. With both flags 0 it
    // still scrolls on both axes, since its constructor turns on both when neither is asked for,
    // but no bar gets any room.
    m_viewport = new gui_scroller(
        this, horizontal_enabled != 0, vertical_enabled != 0, background_image, gui_bkgnd_stretch_xy);
    // The order of creation matters: child_rect places child 0 as the viewport, 1 as the
    // horizontal bar and 2 as the vertical bar.
    m_horizontal_bar = new gui_scrollbar(this, m_viewport, m_skin, 0);
    m_vertical_bar = new gui_scrollbar(this, m_viewport, m_skin, 1);
}

std::string gui_scroll_controller::describe_widget() const { return gui_widget::describe_widget(); }

void gui_scroll_controller::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    // The bars take the viewport's background alpha, so they fade together with the background
    // image.
    const float bar_alpha = m_viewport->background_alpha();
    m_horizontal_bar->set_alpha(bar_alpha);
    m_vertical_bar->set_alpha(bar_alpha);
    if (m_horizontal_enabled != 0 && m_vertical_enabled != 0) {
        // The corner piece sits at its natural size in the bottom-right corner, whether or not the bars show.
        gui_skin_draw corner;
        corner.image = m_skin[gui_skin_scrollbar_corner];
        corner.rect = bounds;
        corner.colour_index = 51;
        corner.alpha = 1.0f;
        corner.horizontal_mode = 2;
        corner.vertical_mode = 0;
        gui_draw_skin_image(context, corner);
    }
}

void gui_scroll_controller::layout()
{
    const gui_rect own = bounds();
    // The loop runs over its own copy of the child list, so the list may change while bounds are
    // being set.
    const std::vector<gui_widget*> children_now = children();
    for (size_t i = 0; i < children_now.size(); ++i) {
        gui_rect rect;
        child_rect(own, static_cast<int32_t>(i), rect);
        children_now[i]->set_bounds(rect);
    }
}

// The natural width includes an enabled vertical bar even if child_rect later hides it.
void gui_scroll_controller::measure_width(int32_t& out)
{
    out = m_viewport->cached_width();
    if (m_vertical_enabled != 0)
        out += m_vertical_bar->cached_width();
}

void gui_scroll_controller::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    // The height is asked for at the viewport's natural width; the width offered by the caller
    // plays no part.
    int32_t height = m_viewport->cached_height(m_viewport->cached_width());
    if (m_horizontal_enabled != 0)
        height += m_horizontal_bar->cached_height(0);
    // The cap applies to the sum, so the horizontal bar's height counts towards it.
    out = std::min(height, m_max_natural_height);
}

// Decides afresh on each call which bars show, and a hidden bar gets thickness 0, so the viewport
// grows over its place. When both show, neither bar covers the bottom-right corner, which is left
// for the corner piece.
void gui_scroll_controller::child_rect(const gui_rect& bounds, int32_t index, gui_rect& out)
{
    const int32_t width = bounds.width();
    const int32_t height = bounds.height();
    int32_t bar_height = m_horizontal_bar->cached_height(width);
    int32_t bar_width = m_vertical_bar->cached_width();
    if (m_horizontal_enabled == 0 || width >= m_viewport->cached_width())
        bar_height = 0;
    // The content may wrap, so its height is taken at the width left beside the bar. With width
    // 200, a bar of 12 and a content height of 500 at width 188, an area 300 high keeps the bar
    // and the viewport is 188 wide.
    if (m_vertical_enabled == 0 || height >= m_viewport->cached_height(width - bar_width))
        bar_width = 0;

    switch (index) {
    case 0:
        out = { bounds.left, bounds.bottom + bar_height, bounds.right - bar_width, bounds.top };
        break;
    case 1:
        out = { bounds.left, bounds.bottom, bounds.right - bar_width, bounds.bottom + bar_height };
        break;
    case 2:
        out = { bounds.right - bar_width, bounds.bottom + bar_height, bounds.right, bounds.top };
        break;
    default:
        // Only the three parts live here; anything else added takes no room.
        out = { bounds.left, bounds.bottom, bounds.left, bounds.bottom };
        break;
    }
    // An area smaller than its bars would give an inverted rectangle; this collapses it to zero
    // size instead.
    out.right = std::max(out.right, out.left);
    out.top = std::max(out.top, out.bottom);
}

// ---- gui_scroller ----

gui_scroller::gui_scroller(gui_scroll_controller* owner, bool horizontal, bool vertical,
    const std::string& background_image, int32_t background_mode)
    : gui_widget(-1, owner, gui_flag_focus_clusters | gui_flag_clip | gui_flag_takes_over_press)
    , m_horizontal(horizontal || !vertical)
    , m_vertical(vertical || !horizontal)
    , m_background_image(background_image)
    , m_background_mode(background_mode)
    , m_owner(owner)
{
}

// The id belongs to the scroll area as a whole, so it goes to the controller and the viewport
// keeps its own unchanged.
void gui_scroller::set_id(int32_t id)
{
    if (m_owner != nullptr)
        m_owner->set_id(id);
    else
        gui_widget::set_id(id);
}

// A positive dy moves the view up, which makes the offset from the top smaller, hence the minus.
void gui_scroller::scroll_by(float dx, float dy) { scroll_to(m_x_offset + dx, m_y_offset - dy); }

// Out-of-range targets stop at the nearest end. The layout is marked stale even when the offsets
// stay the same.
void gui_scroller::scroll_to(float x, float y)
{
    m_x_offset = scroll_clamp_offset(x, get_max_position(0));
    m_y_offset = scroll_clamp_offset(y, get_max_position(1));
    invalidate(gui_needs_layout);
}

// Moves the view just far enough to show the rectangle plus a margin, a fraction of the
// rectangle's own size. With a view from 0 to 100, a rectangle from 70 to 110 and fraction 0.5,
// the margin is 20 and dx is 110 - 80 = 30. The right and top edges are tested first, so they win
// when the rectangle and its margins don't fit. Returns true only if an offset really changed.
bool gui_scroller::scroll_rect_into_view(double left, double bottom, double right, double top, double margin_fraction)
{
    const gui_rect view = bounds();
    const double horizontal_margin = std::trunc((right - left) * margin_fraction);
    double dx = 0.0;
    if (right > view.right - horizontal_margin)
        dx = right - (view.right - horizontal_margin);
    else if (left < view.left + horizontal_margin)
        dx = left - (view.left + horizontal_margin);
    const double vertical_margin = std::trunc((top - bottom) * margin_fraction);
    double dy = 0.0;
    if (top > view.top - vertical_margin)
        dy = top - (view.top - vertical_margin);
    else if (bottom < view.bottom + vertical_margin)
        dy = bottom - (view.bottom + vertical_margin);
    if (dx == 0.0 && dy == 0.0)
        return false;

    // The clamped targets are worked out before scroll_to overwrites the offsets, so a wish to
    // scroll past the end compares as unchanged.
    const float new_x = scroll_clamp_offset(static_cast<float>(m_x_offset + dx), get_max_position(0));
    const float new_y = scroll_clamp_offset(static_cast<float>(m_y_offset - dy), get_max_position(1));
    const bool changed = new_x != m_x_offset || new_y != m_y_offset;
    scroll_to(new_x, new_y);
    return changed;
}

void gui_scroller::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    // Focus follow: a newly focused widget inside the viewport is scrolled into view once; afterwards the user
    // may scroll it away.
    if (is_on_focus_path()) {
        // Follow the focus chain down to its end, then walk back up to the nearest commander that
        // is a widget. If the viewport itself is the end of the chain, nothing is scrolled.
        gui_commander* deepest = this;
        while (deepest->focused_child() != nullptr)
            deepest = deepest->focused_child();
        for (gui_commander* walk = deepest; walk != nullptr && walk != this; walk = walk->parent_commander()) {
            auto* widget = dynamic_cast<gui_widget*>(walk);
            if (widget == nullptr)
                continue;
            if (widget != m_last_focus_scrolled) {
                double left = 0.0;
                double bottom = 0.0;
                double right = 0.0;
                double top = 0.0;
                widget->get_bounds_as_double(left, bottom, right, top);
                (void)scroll_rect_into_view(left, bottom, right, top, 0.5);
                // Remembered even when no scrolling was needed; otherwise a later scroll by the
                // user would be undone at the next draw.
                m_last_focus_scrolled = widget;
            }
            break;
        }
    }

    if (m_background_image.empty())
        return;
    gui_skin_draw background;
    // A mode with no drawing modes to offer means no background at all.
    if (!gui_background_draw_modes(m_background_mode, background))
        return;
    background.image = m_background_image;
    background.rect = bounds;
    background.colour_index = 51;
    background.alpha = get_effective_alpha() * m_background_alpha;
    gui_draw_skin_image(context, background);
}

gui_mouse_response gui_scroller::mouse_wheel(float x, float y, float steps)
{
    (void)x;
    (void)y;
    const float old_y = m_y_offset;
    // Positive steps move towards the top. With a maximum of 120 and an offset of 100, one step of
    // -1 asks for 150 and stops at 120. The wheel leaves the horizontal offset alone.
    m_y_offset = scroll_clamp_offset(m_y_offset - steps * wheel_step_units, get_max_position(1));
    // Nothing moved: an outer scroll area may take the wheel.
    if (m_y_offset == std::trunc(old_y) && m_x_offset == std::trunc(m_x_offset))
        return gui_mouse_response::no();
    invalidate(gui_needs_layout);
    return gui_mouse_response::yes();
}

void gui_scroller::layout()
{
    const gui_rect own = bounds();
    const std::vector<gui_widget*> children_now = children();
    for (size_t i = 0; i < children_now.size(); ++i) {
        gui_rect rect;
        child_rect(own, static_cast<int32_t>(i), rect);
        children_now[i]->set_bounds(rect);
    }
}

// The natural size comes from child 0 alone, unscrolled; the controller compares it with the
// available room to decide whether a bar is needed.
void gui_scroller::measure_width(int32_t& out) { out = child_count() > 0 ? child(0)->cached_width() : 0; }

void gui_scroller::measure_height(int32_t width, int32_t& out)
{
    if (child_count() == 0) {
        out = 0;
        return;
    }
    gui_widget* content = child(0);
    // Content that scrolls sideways is never squeezed below its natural width, so its height is
    // measured at that width or wider, as in child_rect.
    out = m_horizontal ? content->cached_height(std::max(width, content->cached_width()))
                       : content->cached_height(width);
}

// Places a child and, as a side effect, pulls the offsets back into range, which matters after the
// content shrinks or the view grows. The index must name an existing child.
void gui_scroller::child_rect(const gui_rect& bounds, int32_t index, gui_rect& out)
{
    gui_widget* content = child(index);
    const int32_t view_width = bounds.width();
    const int32_t view_height = bounds.height();
    // On a scrolling axis the content is at least as large as the view; on a fixed axis it is
    // exactly the view's size, which leaves no range to scroll.
    const int32_t content_width = m_horizontal ? std::max(content->cached_width(), view_width) : view_width;
    int32_t content_height = content->cached_height(content_width);
    content_height = m_vertical ? std::max(content_height, view_height) : view_height;

    m_y_offset = m_y_offset < 0.0f
        ? 0.0f
        : std::min(m_y_offset, static_cast<float>(std::max(0, content_height - view_height)));
    m_x_offset
        = m_x_offset < 0.0f ? 0.0f : std::min(m_x_offset, static_cast<float>(std::max(0, content_width - view_width)));

    // The content moves left and up as the offsets grow. For a view from 0 to 200 and content 500
    // high, a vertical offset of 50 gives top 250 and bottom -250; at the maximum of 300 the
    // bottom meets the view's bottom.
    out.left = static_cast<int32_t>(static_cast<float>(bounds.left) - m_x_offset);
    out.right = out.left + content_width;
    out.top = static_cast<int32_t>(static_cast<float>(bounds.top) + m_y_offset);
    out.bottom = out.top - content_height;
}

float gui_scroller::get_view_size(int32_t axis)
{
    const gui_rect& own = bounds();
    return static_cast<float>(axis == 0 ? own.width() : own.height());
}

// Reading can also write: an offset left out of range by a size change is corrected here and a new
// layout requested. On the vertical axis a maximum of 300 and an offset of 50 give position 250.
float gui_scroller::get_position(int32_t axis)
{
    const float maximum = get_max_position(axis);
    float& offset = axis == 0 ? m_x_offset : m_y_offset;
    const float clamped = scroll_clamp_offset(offset, maximum);
    if (clamped != offset) {
        offset = clamped;
        invalidate(gui_needs_layout);
    }
    return axis == 0 ? m_x_offset : maximum - m_y_offset;
}

// Stores the value without clamping. The scroll bar clamps before it calls, and child_rect limits
// the offset at the next layout.
void gui_scroller::set_position(int32_t axis, float value)
{
    if (axis == 0)
        m_x_offset = value;
    else
        m_y_offset = get_max_position(1) - value;
    invalidate(gui_needs_layout);
}

// Must size the content by the same rules as child_rect, or the bars and the placement would
// disagree about where the end is.
float gui_scroller::get_max_position(int32_t axis)
{
    if (axis == 0 ? !m_horizontal : !m_vertical)
        return 0.0f;
    if (child_count() == 0)
        return 0.0f;
    // The content size of the placement, for the viewport's current bounds.
    gui_widget* content = child(0);
    const gui_rect& own = bounds();
    const int32_t view_width = own.width();
    const int32_t content_width = m_horizontal ? std::max(content->cached_width(), view_width) : view_width;
    if (axis == 0)
        return static_cast<float>(std::max(0, content_width - view_width));
    const int32_t view_height = own.height();
    const int32_t content_height = std::max(content->cached_height(content_width), view_height);
    return static_cast<float>(std::max(0, content_height - view_height));
}

// ---- gui_scrollbar ----

gui_scrollbar::gui_scrollbar(
    gui_widget* parent, gui_scrollbar_provider* provider, const gui_skin_table& skin, int32_t axis)
    : gui_widget(-1, parent, 0)
    , m_provider(provider)
    , m_skin(skin)
    , m_provider_axis(axis)
    , m_axis(axis)
{
    int32_t width = 0;
    int32_t height = 0;
    if (m_axis == 1) {
        gui_skin_image_size(m_skin[gui_skin_scrollbar_v], width, height);
        m_thickness = static_cast<float>(width);
        m_track_length = height;
        // The button image is a grid of two by two cells, so one arrow is half its length.
        gui_skin_image_size(m_skin[gui_skin_scroll_button_v], width, height);
        m_arrow_length = static_cast<float>(height) / 2.0f;
    } else {
        gui_skin_image_size(m_skin[gui_skin_scrollbar_h], width, height);
        m_thickness = static_cast<float>(height);
        m_track_length = width;
        gui_skin_image_size(m_skin[gui_skin_scroll_button_h], width, height);
        m_arrow_length = static_cast<float>(width) / 2.0f;
    }
    // Stays 0 for a missing or tiny track image, so compute_geometry tests it before taking a
    // remainder.
    m_track_step = m_track_length / 3;
}

// Works out the track between the two arrows (a to d) and the thumb on it. Without a provider or
// anything to scroll it returns early with no thumb, and draw then paints nothing, not even the
// arrows.
gui_scrollbar::geometry gui_scrollbar::compute_geometry() const
{
    const gui_rect& own = bounds();
    const float low = static_cast<float>(m_axis == 1 ? own.bottom : own.left);
    const float high = static_cast<float>(m_axis == 1 ? own.top : own.right);
    geometry g;
    g.a = static_cast<int32_t>(low + m_arrow_length);
    g.d = static_cast<int32_t>(high - m_arrow_length);
    if (m_provider == nullptr)
        return g;
    const float maximum = m_provider->get_max_position(m_provider_axis);
    if (maximum <= 0.0f)
        return g;
    const float view = m_provider->get_view_size(m_provider_axis);
    const float position = m_provider->get_position(m_provider_axis);

    // The thumb covers the share of the track that the view has of the whole content. With a track
    // from 10 to 190, a view of 100, a maximum of 300 and position 150, it would run from 77 to
    // 122, a length of 45.
    const float total = maximum + view;
    const float span = static_cast<float>(g.d - g.a);
    const auto map = [&](float x) {
        return std::clamp(static_cast<float>(g.a) + x * span / total, static_cast<float>(g.a), static_cast<float>(g.d));
    };
    const int32_t start = static_cast<int32_t>(map(position));
    const int32_t end = static_cast<int32_t>(map(position + view));
    // The length never falls below that of the track image. With a track image of 30 and thirds of
    // 10, the 45 above has 15 extra, which is cut to 10, so the thumb is 40 long.
    const int32_t extra = std::max(end - start, m_track_length) - m_track_length;
    // The thumb grows in whole thirds of the track image, so its middle third repeats whole; a track image
    // shorter than three units has no thirds to round to.
    g.thumb_length = m_track_length + extra - (m_track_step > 0 ? extra % m_track_step : 0);
    // The start is found again from the final length, so that the thumb touches both ends exactly:
    // travel is 180 - 40 = 140, position 150 of 300 starts it at 80, and position 300 at 150,
    // ending at 190.
    const float travel = span - static_cast<float>(g.thumb_length);
    g.thumb_start = static_cast<int32_t>(position / maximum * travel + static_cast<float>(g.a));
    g.thumb_end = g.thumb_start + g.thumb_length;
    g.has_thumb = true;
    return g;
}

void gui_scrollbar::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    const geometry g = compute_geometry();
    if (!g.has_thumb)
        return;
    const float alpha = this->alpha() * (parent() != nullptr ? parent()->get_effective_alpha() : 1.0f);

    gui_skin_draw piece;
    piece.colour_index = 51;
    piece.alpha = alpha;
    const auto draw_part = [&](int32_t entry, int32_t column, int32_t row, int32_t columns, int32_t rows,
                               const gui_rect& rect, int32_t horizontal_mode, int32_t vertical_mode) {
        piece.image = m_skin[static_cast<size_t>(entry)];
        piece.rect = rect;
        piece.column = column;
        piece.row = row;
        piece.columns = columns;
        piece.rows = rows;
        piece.horizontal_mode = horizontal_mode;
        piece.vertical_mode = vertical_mode;
        gui_draw_skin_image(context, piece);
    };

    if (m_axis == 1) {
        // In the vertical image the column selects the pressed look and the row selects the arrow;
        // the horizontal image has the two swapped.
        draw_part(gui_skin_scroll_button_v, m_pressed_part == 0 ? 1 : 0, 0, 2, 2,
            { bounds.left, bounds.bottom, bounds.right, g.a }, 1, 1);
        draw_part(gui_skin_scrollbar_v, 0, 0, 1, 1, { bounds.left, g.a, bounds.right, g.d }, 1, 3);
        draw_part(gui_skin_scroll_button_v, m_pressed_part == 4 ? 1 : 0, 1, 2, 2,
            { bounds.left, g.d, bounds.right, bounds.top }, 1, 1);
    } else {
        draw_part(gui_skin_scroll_button_h, 0, m_pressed_part == 0 ? 1 : 0, 2, 2,
            { bounds.left, bounds.bottom, g.a, bounds.top }, 1, 1);
        draw_part(gui_skin_scrollbar_h, 0, 0, 1, 1, { g.a, bounds.bottom, g.d, bounds.top }, 3, 1);
        draw_part(gui_skin_scroll_button_h, 1, m_pressed_part == 4 ? 1 : 0, 2, 2,
            { g.d, bounds.bottom, bounds.right, bounds.top }, 1, 1);
    }

    // The thumb, tiled: the start cap, as many whole middle thirds as fit, the end cap, each at its natural
    // length.
    const std::string& thumb_image = m_skin[m_axis == 1 ? gui_skin_thumb_v : gui_skin_thumb_h];
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(thumb_image, image_width, image_height);
    const int32_t length = m_axis == 1 ? image_height : image_width;
    // The middle is rounded down and the caps share the rest, so the three always add up to the
    // image: length 32 gives 11, 10 and 11.
    const int32_t middle = length / 3;
    const int32_t start_cap = (length - middle) / 2;
    const int32_t end_cap = length - middle - start_cap;
    const int32_t room = g.thumb_length - start_cap - end_cap;
    // An image too short to have a middle gives 0 here, which also avoids dividing by zero. A
    // thumb of 40 with a 30 long image has room for two middles of 10.
    const int32_t middle_count = middle > 0 && room > 0 ? room / middle : 0;

    gui_skin_piece_draw tile;
    tile.image = thumb_image;
    tile.axis = m_axis;
    tile.alpha = alpha;
    // Copies the slice from..to of the image, measured along the bar, to the place at, without
    // stretching it.
    const auto draw_tile = [&](int32_t at, int32_t from, int32_t to) {
        tile.from = from;
        tile.to = to;
        if (m_axis == 1)
            tile.rect = { bounds.left, at, bounds.right, at + (to - from) };
        else
            tile.rect = { at, bounds.bottom, at + (to - from), bounds.top };
        gui_draw_skin_image_piece(context, tile);
    };
    int32_t at = g.thumb_start;
    draw_tile(at, 0, start_cap);
    at += start_cap;
    for (int32_t i = 0; i < middle_count; ++i, at += middle)
        draw_tile(at, start_cap, start_cap + middle);
    draw_tile(at, start_cap + middle, length);
}

// Numbers the parts from the low end to the high end: 0 arrow, 1 track before the thumb, 2 thumb,
// 3 track after it, 4 arrow. Pressing the thumb only starts a drag; the others scroll at once. The
// press is taken even when there is nothing to scroll.
gui_mouse_response gui_scrollbar::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    (void)button;
    (void)click_count;
    const float along = m_axis == 1 ? y : x;
    m_last_drag = along;
    const geometry g = compute_geometry();
    const float thumb_start = g.has_thumb ? static_cast<float>(g.thumb_start) : 0.0f;
    const float thumb_end = g.has_thumb ? static_cast<float>(g.thumb_end) : 0.0f;
    if (along > static_cast<float>(g.d))
        m_pressed_part = 4;
    else if (along > thumb_end)
        m_pressed_part = 3;
    else if (along > thumb_start)
        m_pressed_part = 2;
    else if (along > static_cast<float>(g.a))
        m_pressed_part = 1;
    else
        m_pressed_part = 0;

    if (m_pressed_part != 2 && m_provider != nullptr) {
        const float view = m_provider->get_view_size(m_provider_axis);
        // Fractions of the view, indexed by part: an arrow moves a tenth of it and the track a
        // whole view, so a view of 100 moves by 10 or 100.
        static constexpr float steps[5] = { -0.1f, -1.0f, 0.0f, 1.0f, 0.1f };
        const float maximum = m_provider->get_max_position(m_provider_axis);
        const float position = m_provider->get_position(m_provider_axis) + steps[m_pressed_part] * view;
        m_provider->set_position(m_provider_axis, scroll_clamp_offset(position, maximum));
    }
    return gui_mouse_response::yes();
}

gui_mouse_response gui_scrollbar::mouse_drag(float x, float y, int32_t button)
{
    (void)button;
    if (m_pressed_part != 2 || m_provider == nullptr)
        return gui_mouse_response::yes();
    const float along = m_axis == 1 ? y : x;
    const float delta = along - m_last_drag;
    // Each move counts from the previous one, so this must advance even when the thumb has no room
    // to travel.
    m_last_drag = along;
    const geometry g = compute_geometry();
    const int32_t travel = g.d - g.a - g.thumb_length;
    if (travel > 0) {
        const float maximum = m_provider->get_max_position(m_provider_axis);
        // Turns bar distance into content distance: with a travel of 140 and a maximum of 300,
        // dragging by 14 scrolls by 30.
        const float position = m_provider->get_position(m_provider_axis) + maximum * delta / static_cast<float>(travel);
        m_provider->set_position(m_provider_axis, scroll_clamp_offset(position, maximum));
    }
    return gui_mouse_response::yes();
}

void gui_scrollbar::click_up(float x, float y, int32_t button)
{
    (void)x;
    (void)y;
    (void)button;
    // -1 matches no part, so the arrows draw unpressed and further drags do nothing.
    m_pressed_part = -1;
}

void gui_scrollbar::click_cancel(int32_t button)
{
    (void)button;
    m_pressed_part = -1;
}

// Over the track or the arrows of a bar with a thumb, the cursor is left as the caller passed it,
// though the answer is still yes.
gui_mouse_response gui_scrollbar::get_cursor(float x, float y, int32_t& cursor)
{
    if (!bounds().contains(x, y))
        return gui_mouse_response::no();
    const geometry g = compute_geometry();
    const float along = m_axis == 1 ? y : x;
    if (!g.has_thumb)
        cursor = scrollbar_cursor_default;
    else if (along >= static_cast<float>(g.thumb_start) && along < static_cast<float>(g.thumb_end))
        cursor = scrollbar_cursor_handle;
    return gui_mouse_response::yes();
}

// Only the thickness comes from the skin; the length is a nominal value, as the controller
// stretches the bar along the viewport's edge.
void gui_scrollbar::measure_width(int32_t& out)
{
    out = m_axis == 1 ? static_cast<int32_t>(m_thickness) : scrollbar_natural_length;
}

void gui_scrollbar::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    out = m_axis == 1 ? scrollbar_natural_length : static_cast<int32_t>(m_thickness);
}
