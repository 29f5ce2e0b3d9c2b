/*
 * Arranges child widgets by values held in a controls provider: one page of several, a child that
 * opens and closes, or two panes with a movable divider. The constructors register a postcard for
 * the ids they read, so a change arrives in receive, which only invalidates; the next layout pass
 * reads the value again and sets the children's bounds. Mouse gestures go the same way round: they
 * write a new page id or split to the provider, and layout acts on it. When a page is replaced or
 * a child collapses, the focus is moved too, so it does not stay on something out of view. The
 * transition container at the end only keeps a transition and the time it ends.
 */
#include "core/GUI/gui_switcher.h"

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_widget_controller.h"

#include <algorithm>
#include <cmath>

namespace {

// Swiping: how far past the first or last page a drag may go, in pages; the last motion above which a release
// counts as a flick, and the distance a flick needs, in units.
constexpr float swipe_overdrag_pages = 0.2f;
constexpr float flick_min_motion = 4.0f;
constexpr float flick_min_distance = 60.0f;
// The page position eases towards its target by this many times the frame interval per pass.
constexpr float swipe_easing_rate = 7.0f;

// The splitter's divider takes presses this far beyond its image on either side.
constexpr int32_t splitter_grab_slack = 3;
constexpr int32_t splitter_cursor_h = 23;
constexpr int32_t splitter_cursor_v = 24;

// The commander through which a child widget joins its parent's focus chain: its controller when it is one's root.
gui_commander* switcher_chain_commander(gui_widget* child)
{
    if (child->owner_controller() != nullptr)
        return child->owner_controller();
    return child;
}

// The shown page becomes the switcher's active child. While the focus is inside the switcher it moves as any focus
// change does: into the page, to the deepest commander of the page's remembered path that takes it; when nothing
// there takes it, the old target gives it up (focus_lost, the listeners told) to the nearest ancestor that accepts
// it, and the page is only remembered. The focus never stays on a page that is not shown.
void switcher_activate_page(gui_switcher& switcher, gui_commander* page)
{
    // With the focus elsewhere, none of this runs: the page is only recorded at the end, and no
    // focus is pulled into the switcher.
    if (switcher.is_on_focus_path()) {
        gui_commander* deepest = page;
        // Follows the page's remembered path down, so the focus returns to where it last was on
        // that page.
        while (gui_commander* next = deepest->focused_child())
            deepest = next;
        // Climbs back from the deepest commander to the page itself and stops before the switcher.
        for (gui_commander* candidate = deepest; candidate && candidate != &switcher;
             candidate = candidate->parent_commander()) {
            if (candidate->accepts_focus() && gui_take_focus(candidate))
                return;
        }
        // The old page is still the focused child here, because the new one is recorded only
        // afterwards. Recording it first would make this call resign the wrong page.
        if (gui_commander* old_page = switcher.focused_child())
            gui_resign_focus(old_page);
    }
    page->remember_focus_path(&switcher);
}

// A missing provider reads as 0. A switcher then selects the page with id 0, if it has one, a
// squisher is collapsed, and a splitter shows just the panes whose own id is 0.
float switcher_provider_value(gui_controls_provider* provider, int32_t id)
{
    return provider != nullptr ? provider->get_value(id) : 0.0f;
}

// Which panes take up room. The divider exists only while both() holds: otherwise it is not
// measured, drawn or open to presses.
struct splitter_panes {
    bool first = false; // the first pane exists and its id is shown
    bool second = false;
    bool both() const { return first && second; }
};

// A pane is shown when its id is 0 or the provider's value for it is not 0.
splitter_panes splitter_shown_panes(
    gui_widget& splitter, gui_controls_provider* provider, int32_t first_id, int32_t second_id)
{
    const auto shown = [&](int32_t id) { return id == 0 || switcher_provider_value(provider, id) != 0.0f; };
    splitter_panes panes;
    // The count tests let callers use child(0) when first is set and child(1) when second is set
    // without checking again.
    panes.first = splitter.child_count() >= 1 && shown(first_id);
    panes.second = splitter.child_count() >= 2 && shown(second_id);
    return panes;
}

} // namespace

// ---- gui_switcher ----

gui_switcher::gui_switcher(int32_t id, gui_controls_provider* provider, gui_widget* parent, bool swipe_enabled)
    : gui_widget(id, parent, swipe_enabled ? gui_flag_clip | gui_flag_takes_over_press : 0)
    , m_provider(provider)
    , m_swipe_enabled(swipe_enabled)
{
    // The switcher's own id names the value that selects the page.
    if (m_provider != nullptr)
        m_provider->add_change_listener(id, UTL_postcard(this, 0, 0));
}

// Layout alone is enough here: the measured size is the maximum over all pages, so it does not
// depend on which one is selected.
void gui_switcher::receive(int32_t message, intptr_t param)
{
    (void)message;
    (void)param;
    invalidate(gui_needs_layout);
}

// The value is a page's id, not its position: with pages of ids 5, 7 and 9, a value of 7 gives
// index 1. When no page matches, the result is child_count(), one past the end, so callers must
// test it before calling child().
int32_t gui_switcher::page_index()
{
    const auto value = static_cast<int32_t>(switcher_provider_value(m_provider, id()));
    const int32_t count = child_count();
    for (int32_t i = 0; i < count; ++i) {
        if (child(i)->id() == value)
            return i;
    }
    return count;
}

// m_position is the scroll position in pages, fractional while moving. Without swiping it jumps to
// the target; with swiping it eases there, except during a drag, when mouse_drag alone moves it.
void gui_switcher::layout()
{
    const int32_t index = page_index();
    const auto target = static_cast<float>(index);
    if (!m_swipe_enabled) {
        m_position = target;
    } else if (m_dragging == 0 && m_position != target) {
        // Easing: the next pass continues until the page is reached.
        invalidate(gui_needs_layout);
        // Easing by a fraction of the remaining distance never quite arrives, so the last
        // thousandth of a page is snapped. The two values are then equal and the next pass asks
        // for no further one.
        if (std::fabs(m_position - target) < 0.001f) {
            m_position = target;
        } else {
            // With a frame interval of 0.02 the step is 0.14, so going from page 0 to page 1 the
            // position reads 0.14, then about 0.26, slowing as it nears the target.
            const float step = swipe_easing_rate * gui_frame_interval();
            m_position = (1.0f - step) * m_position + step * target;
        }
    }

    const gui_rect own = bounds();
    const int32_t width = own.width();
    const std::vector<gui_widget*> pages = children();
    for (size_t j = 0; j < pages.size(); ++j) {
        // Pages stand in a row, each as wide as the switcher. At position 0.25 and width 200, page
        // 0 starts 50 left of the switcher's edge and page 1 starts 150 right of it. With no
        // matching page the target is the child count, which puts even the last page one full
        // width to the left.
        const float shift = std::round((static_cast<float>(j) - m_position) * static_cast<float>(width));
        const auto left = static_cast<int32_t>(shift + static_cast<float>(own.left));
        pages[j]->set_bounds({ left, own.bottom, left + width, own.top });
    }

    // The focus follows the selected page at once, even while the easing is still running. An
    // index equal to the child count means no page is selected, and the focus is left alone.
    if (index < child_count()) {
        gui_commander* page = switcher_chain_commander(child(index));
        if (focused_child() != page)
            switcher_activate_page(*this, page);
    }
}

void gui_switcher::measure_width(int32_t& out)
{
    out = 0;
    for (gui_widget* page : children())
        out = std::max(out, page->cached_width());
}

// Every page is measured at the full width, since layout gives each page the whole width.
void gui_switcher::measure_height(int32_t width, int32_t& out)
{
    out = 0;
    for (gui_widget* page : children())
        out = std::max(out, page->cached_height(width));
}

// Only notes where the press began; the page moves in mouse_drag. Clearing m_last_delta keeps the
// motion of an earlier swipe from turning a still press into a flick.
gui_mouse_response gui_switcher::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    (void)y;
    (void)click_count;
    if (!m_swipe_enabled || button != 0 || m_provider == nullptr || !m_provider->is_enabled(id()))
        return gui_mouse_response::no();
    m_last_x = x;
    m_dragging = 1;
    m_last_delta = 0.0f;
    return gui_mouse_response::yes();
}

gui_mouse_response gui_switcher::mouse_drag(float x, float y, int32_t button)
{
    (void)y;
    (void)button;
    if (m_dragging == 0)
        return gui_mouse_response::yes();
    m_last_delta = x - m_last_x;
    const int32_t width = bounds().width();
    if (width > 0) {
        // Dragging left moves on to later pages: 50 units left at width 200 adds 0.25 to the
        // position.
        const float position = m_position - m_last_delta / static_cast<float>(width);
        const float last_page = static_cast<float>(child_count() - 1);
        // A step that would pass the limit is dropped whole, not cut short. Three pages allow
        // positions from -0.2 to 2.2.
        if (position >= -swipe_overdrag_pages && position <= last_page + swipe_overdrag_pages)
            m_position = position;
    }
    m_last_x = x;
    invalidate(gui_needs_layout);
    return gui_mouse_response::yes();
}

// Picks the page to settle on and leaves the movement to layout's easing. At most one page is
// passed per gesture, because only the neighbours of the selected page are considered.
void gui_switcher::click_up(float x, float y, int32_t button)
{
    (void)x;
    (void)y;
    (void)button;
    if (m_dragging == 0)
        return;
    const int32_t count = child_count();
    if (count > 0 && m_provider != nullptr) {
        const int32_t current = page_index();
        const float diff = m_position - static_cast<float>(current);
        const int32_t width = bounds().width();
        // At width 300 a flick needs more than 60 / 300 = 0.2 of a page, while a slow release
        // needs more than half a page, 150 units. The width test also avoids a division by zero.
        const float threshold = std::fabs(m_last_delta) > flick_min_motion && width > 0
            ? flick_min_distance / static_cast<float>(width)
            : 0.5f;
        if (diff < -threshold && current > 0)
            m_provider->set_value(id(), static_cast<float>(child(current - 1)->id()));
        else if (diff > threshold && current < count - 1)
            m_provider->set_value(id(), static_cast<float>(child(current + 1)->id()));
    }
    m_dragging = 0;
    invalidate(gui_needs_layout);
}

// The provider was not written during the drag, so layout eases back to the page that was selected
// before it.
void gui_switcher::click_cancel(int32_t button)
{
    (void)button;
    m_dragging = 0;
    invalidate(gui_needs_layout);
}

// ---- gui_squisher ----

gui_squisher::gui_squisher(int32_t id, gui_widget* parent, gui_controls_provider* provider)
    : gui_widget(id, parent, 0)
    , m_provider(provider)
{
    if (m_provider != nullptr)
        m_provider->add_change_listener(id, UTL_postcard(this, 0, 0));
}

// Opening or closing changes the measured size as well as the layout, so both sizes go stale too.
void gui_squisher::receive(int32_t message, intptr_t param)
{
    (void)message;
    (void)param;
    invalidate(gui_needs_layout | gui_width_stale | gui_height_stale);
}

// The slot is worked out before the value is read, because both outcomes use it: open, the child
// fills the aligned slot; collapsed, it shrinks to an empty rectangle at the slot's lower left
// corner.
void gui_squisher::layout()
{
    if (child_count() == 0)
        return;
    gui_widget* content = child(0);
    gui_rect slot = bounds();
    const int32_t width = content->get_preferred_width(slot.width(), 0);
    const int32_t height = content->get_preferred_height(slot.height(), 0, slot.width());
    content->apply_alignment_and_margins(width, height, slot);
    if (static_cast<int32_t>(switcher_provider_value(m_provider, id())) != 0) {
        content->set_bounds(slot);
        return;
    }
    // Collapsed: the focus leaves the child first. focus_lost runs outside code, so the child is looked up again.
    if (switcher_chain_commander(content)->is_on_focus_path()) {
        gui_resign_focus(this);
        if (child_count() == 0)
            return;
        content = child(0);
    }
    content->set_bounds({ slot.left, slot.bottom, slot.left, slot.bottom });
}

// Collapsed or without a child, the squisher measures 0, here and in measure_height, so it asks
// its parent for no room.
void gui_squisher::measure_width(int32_t& out)
{
    out = 0;
    if (child_count() == 0 || switcher_provider_value(m_provider, id()) == 0.0f)
        return;
    out = child(0)->get_preferred_width(0, 0);
}

void gui_squisher::measure_height(int32_t width, int32_t& out)
{
    out = 0;
    if (child_count() == 0 || switcher_provider_value(m_provider, id()) == 0.0f)
        return;
    out = child(0)->get_preferred_height(0, 0, width);
}

// ---- gui_splitter_widget ----

gui_splitter_widget::gui_splitter_widget(int32_t orientation, int32_t first_pane_id, int32_t second_pane_id, int32_t id,
    gui_widget* parent, const gui_skin_table& skin, gui_controls_provider* provider)
    : gui_widget(id, parent, 0)
    , m_skin(skin)
    , m_provider(provider)
    , m_orientation(orientation)
    , m_first_id(first_pane_id)
    , m_second_id(second_pane_id)
    , m_split_id(id)
{
    // The divider's thickness is read once from its skin image: the width of the vertical image
    // for panes side by side (orientation 0), the height of the horizontal one for stacked panes.
    int32_t width = 0;
    int32_t height = 0;
    if (m_orientation == 0) {
        gui_skin_image_size(m_skin[gui_skin_splitter_v], width, height);
        m_thickness = width;
    } else {
        gui_skin_image_size(m_skin[gui_skin_splitter_h], width, height);
        m_thickness = height;
    }
    if (m_provider != nullptr) {
        // A pane with id 0 is shown whatever the provider holds, so there is no value to listen
        // to.
        if (m_first_id != 0)
            m_provider->add_change_listener(m_first_id, UTL_postcard(this, 0, 0));
        if (m_second_id != 0)
            m_provider->add_change_listener(m_second_id, UTL_postcard(this, 0, 0));
        m_provider->add_change_listener(m_split_id, UTL_postcard(this, 0, 0));
    }
}

void gui_splitter_widget::receive(int32_t message, intptr_t param)
{
    (void)message;
    (void)param;
    invalidate(gui_needs_layout | gui_width_stale | gui_height_stale);
}

// Limits are in units along the split axis. The split itself is corrected in the next layout, not
// here.
void gui_splitter_widget::set_pane_limits(int32_t min_first, int32_t max_first, int32_t min_second, int32_t max_second)
{
    m_min_first = min_first;
    m_max_first = max_first;
    m_min_second = min_second;
    m_max_second = max_second;
    invalidate(gui_needs_layout);
}

// Brings the provider's split, which is the size of the first pane, within both panes' limits. It
// writes only when the value is out of range, so a valid split is not set again.
void gui_splitter_widget::clamp_split()
{
    if (m_provider == nullptr)
        return;
    const int32_t size = m_orientation == 0 ? bounds().width() : bounds().height();
    const int32_t low = std::max(m_min_first, size - m_thickness - m_max_second);
    // With size 400, thickness 5, a first pane of 50 to 300 and a second of 100 to 1000, the split
    // may run from 50 to 295. If the room is too small the first pane's minimum wins: at size 120
    // both ends become 50 and the second pane gets 65.
    const int32_t high = std::max(low, std::min(m_max_first, size - m_thickness - m_min_second));
    const float split = m_provider->get_value(m_split_id);
    if (split < static_cast<float>(low))
        m_provider->set_value(m_split_id, static_cast<float>(low));
    else if (split > static_cast<float>(high))
        m_provider->set_value(m_split_id, static_cast<float>(high));
}

void gui_splitter_widget::layout()
{
    // Must come before the split is read below, or the panes would be placed by a value outside
    // the limits after a resize.
    clamp_split();
    const splitter_panes panes = splitter_shown_panes(*this, m_provider, m_first_id, m_second_id);
    const gui_rect own = bounds();
    const auto split = static_cast<int32_t>(switcher_provider_value(m_provider, m_split_id));
    const bool side_by_side = m_orientation == 0;
    if (panes.both()) {
        // For a width of 400, split 150 and thickness 5, the first pane covers 0 to 150 and the
        // second 155 to 400. When stacked, the first pane is the lower one, as the split is
        // counted up from the bottom.
        if (side_by_side) {
            child(0)->set_bounds({ own.left, own.bottom, own.left + split, own.top });
            child(1)->set_bounds({ own.left + split + m_thickness, own.bottom, own.right, own.top });
        } else {
            child(0)->set_bounds({ own.left, own.bottom, own.right, own.bottom + split });
            child(1)->set_bounds({ own.left, own.bottom + split + m_thickness, own.right, own.top });
        }
    } else if (panes.first) {
        // A lone pane takes the whole area, and the hidden one is flattened against its own outer
        // edge, so it covers nothing.
        child(0)->set_bounds(own);
        if (child_count() >= 2) {
            child(1)->set_bounds(side_by_side ? gui_rect { own.right, own.bottom, own.right, own.top }
                                              : gui_rect { own.left, own.top, own.right, own.top });
        }
    } else if (panes.second) {
        child(1)->set_bounds(own);
        child(0)->set_bounds(side_by_side ? gui_rect { own.left, own.bottom, own.left, own.top }
                                          : gui_rect { own.left, own.bottom, own.right, own.bottom });
    }
}

void gui_splitter_widget::measure_width(int32_t& out)
{
    const splitter_panes panes = splitter_shown_panes(*this, m_provider, m_first_id, m_second_id);
    const int32_t first = panes.first ? child(0)->cached_width() : 0;
    const int32_t second = panes.second ? child(1)->cached_width() : 0;
    if (m_orientation == 0)
        out = first + second + (panes.both() ? m_thickness : 0);
    else
        out = std::max(first, second);
}

// Heights depend on the widths the panes will get, so side by side each is measured at its share:
// width 400, split 150 and thickness 5 give 150 and 245. This is why a moved split also makes the
// height stale.
void gui_splitter_widget::measure_height(int32_t width, int32_t& out)
{
    const splitter_panes panes = splitter_shown_panes(*this, m_provider, m_first_id, m_second_id);
    if (m_orientation == 0) {
        const auto split = static_cast<int32_t>(switcher_provider_value(m_provider, m_split_id));
        const int32_t first_width = panes.both() ? split : width;
        const int32_t second_width = panes.both() ? width - m_thickness - split : width;
        const int32_t first = panes.first ? child(0)->cached_height(first_width) : 0;
        const int32_t second = panes.second ? child(1)->cached_height(second_width) : 0;
        out = std::max(first, second);
    } else {
        const int32_t first = panes.first ? child(0)->cached_height(width) : 0;
        const int32_t second = panes.second ? child(1)->cached_height(width) : 0;
        out = first + second + (panes.both() ? m_thickness : 0);
    }
}

// The band reaches over the panes' edges, so it is tested before the children and the splitter is
// then the only widget collected. During a drag this holds for the whole area, so a pane under the
// pointer does not get in the way.
int32_t gui_splitter_widget::collect_widgets_at(
    float x, float y, int32_t button, int32_t click_count, std::vector<gui_widget*>& out)
{
    if (alpha() <= 0.0f || !bounds().contains(x, y))
        return 0;
    if (m_dragging != 0 || in_divider_band(x, y)) {
        out.push_back(this);
        return 1;
    }
    return gui_widget::collect_widgets_at(x, y, button, click_count, out);
}

gui_widget* gui_splitter_widget::widget_at(float x, float y, int32_t& cursor)
{
    // The same test as in collect_widgets_at, so the divider cursor appears just where a press
    // would reach the divider.
    if (alpha() > 0.0f && bounds().contains(x, y) && (m_dragging != 0 || in_divider_band(x, y))) {
        cursor = m_orientation == 1 ? splitter_cursor_h : splitter_cursor_v;
        return this;
    }
    return gui_widget::widget_at(x, y, cursor);
}

bool gui_splitter_widget::in_divider_band(float x, float y)
{
    if (!splitter_shown_panes(*this, m_provider, m_first_id, m_second_id).both())
        return false;
    const auto split = static_cast<int32_t>(switcher_provider_value(m_provider, m_split_id));
    const float along = m_orientation == 0 ? x : y;
    const auto line = static_cast<float>((m_orientation == 0 ? bounds().left : bounds().bottom) + split);
    // With the near edge at 0, split 150 and thickness 5, the band runs from 147 up to but not
    // including 158.
    return along >= line - static_cast<float>(splitter_grab_slack)
        && along < line + static_cast<float>(m_thickness + splitter_grab_slack);
}

// The parameter bounds hides the method of that name, so the divider is placed from the rectangle
// passed in. That rectangle has no extent across the divider; it gives only the position and the
// length.
void gui_splitter_widget::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    if (!splitter_shown_panes(*this, m_provider, m_first_id, m_second_id).both())
        return;
    const auto split = static_cast<int32_t>(switcher_provider_value(m_provider, m_split_id));
    gui_skin_draw divider;
    divider.colour_index = 51;
    divider.alpha = 1.0f;
    if (m_orientation == 0) {
        divider.image = m_skin[gui_skin_splitter_v];
        divider.rect = { bounds.left + split, bounds.bottom, bounds.left + split, bounds.top };
        divider.horizontal_mode = 0;
        divider.vertical_mode = 1;
    } else {
        divider.image = m_skin[gui_skin_splitter_h];
        divider.rect = { bounds.left, bounds.bottom + split, bounds.right, bounds.bottom + split };
        divider.horizontal_mode = 1;
        divider.vertical_mode = 0;
    }
    gui_draw_skin_image(context, divider);
}

gui_mouse_response gui_splitter_widget::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    (void)button;
    if (m_provider == nullptr || !splitter_shown_panes(*this, m_provider, m_first_id, m_second_id).both())
        return gui_mouse_response::no();
    const auto split = static_cast<int32_t>(m_provider->get_value(m_split_id));
    const float along = m_orientation == 0 ? x : y;
    const auto near_edge = static_cast<float>(m_orientation == 0 ? bounds().left : bounds().bottom);
    // Keeps the distance between the pointer and the split line, so the divider does not jump when
    // the drag starts. Pressing at 152 with the split at 150 stores 2, and dragging to 172 then
    // gives 170.
    m_grab_offset = along - (near_edge + static_cast<float>(split));
    m_dragging = 1;
    if (!in_divider_band(x, y)) {
        m_dragging = 0;
        return gui_mouse_response::no();
    }
    if (click_count > 1) {
        // A double click collapses the first pane; the next one brings it back.
        m_dragging = 0;
        // The current and the saved split change places, so the current one must be read before it
        // is overwritten. The next layout still clamps the restored value to the pane limits.
        const float current = m_provider->get_value(m_split_id);
        m_provider->set_value(m_split_id, m_saved_split);
        m_saved_split = current;
    }
    return gui_mouse_response::yes();
}

// Undoes the sum made in mouse_down to get the split from the pointer, then clamps at once instead
// of waiting for layout. Callers must have checked m_provider for null.
void gui_splitter_widget::drag_step(float x, float y)
{
    const float along = m_orientation == 0 ? x : y;
    const auto near_edge = static_cast<float>(m_orientation == 0 ? bounds().left : bounds().bottom);
    m_provider->set_value(m_split_id, along - m_grab_offset - near_edge);
    clamp_split();
    invalidate(gui_needs_layout);
}

gui_mouse_response gui_splitter_widget::mouse_drag(float x, float y, int32_t button)
{
    (void)button;
    if (m_dragging != 0 && m_provider != nullptr)
        drag_step(x, y);
    return gui_mouse_response::yes();
}

// The release point counts as a last drag step, so the split ends where the button came up.
void gui_splitter_widget::click_up(float x, float y, int32_t button)
{
    (void)button;
    if (m_dragging != 0 && m_provider != nullptr)
        drag_step(x, y);
    m_dragging = 0;
}

// Ends the drag without putting the split back: it stays where the last step left it.
void gui_splitter_widget::click_cancel(int32_t button)
{
    (void)button;
    m_dragging = 0;
}

// ---- gui_transition_container ----

bool gui_transition_container::transition_finished() const
{
    // Having no transition counts as finished, so the end time matters only while one is set.
    return m_transition == nullptr || gui_now() >= m_end_time;
}

// Takes ownership and destroys the transition held before; null clears it. The end time is a
// moment on the gui_now() clock, not a duration: at 10.0, a transition lasting 0.25 needs 10.25.
void gui_transition_container::set_transition(std::unique_ptr<gui_transition> transition, double end_time)
{
    m_transition = std::move(transition);
    m_end_time = end_time;
}
