/*
 * Computes the slots and natural sizes of the container widgets, links embedded controllers into
 * the focus chain and answers input for the dimming layer behind a modal window. In the linear
 * container, measuring repeats the arithmetic of layout: a change to how a slot is sized has to be
 * made in both, or the reported size no longer fits the children. Vertical coordinates grow
 * upwards, so a column is filled from its top edge down. Stretch weights are kept per child
 * pointer, added and erased by the child hooks, and turned into shares whenever a layout or
 * measurement needs them.
 */
#include "core/GUI/gui_containers.h"

#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/OGL/OGL_draw_context.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Drops the fraction toward zero, so 2.7 becomes 2 and -2.7 becomes -2; a negative coordinate
// therefore moves right or up, not left or down.
int32_t container_truncate(float value) { return static_cast<int32_t>(value); }

const char* row_col_horizontal_name(int32_t alignment)
{
    // Indexed by the alignment number, so the order has to follow the numbering used by the
    // constructor: 2 gives "center", while -1 or 4 gives "unknown".
    static const char* const names[] = { "left", "right", "center", "fill" };
    return alignment >= 0 && alignment < 4 ? names[alignment] : "unknown";
}

// As the debugging text has always spelled it.
const char* row_col_vertical_name(int32_t alignment)
{
    static const char* const names[] = { "top", "botom", "center", "fill" };
    return alignment >= 0 && alignment < 4 ? names[alignment] : "unknown";
}

// The share of the cross-axis leftover that goes below (row) or left of (column) the child: all of it for the
// alignment that packs against the far edge (top of a row, right of a column), half for center (2), else none.
float row_col_cross_factor(int32_t alignment, int32_t far_edge)
{
    if (alignment == far_edge)
        return 1.0f;
    if (alignment == 2)
        return 0.5f;
    return 0.0f;
}

} // namespace

// ---- gui_row_col ----

gui_row_col::gui_row_col(gui_widget* parent, int32_t orientation, int32_t uniform, int32_t horizontal_alignment,
    int32_t vertical_alignment, std::string name)
    : gui_widget(-1, parent, 0)
    , m_name(std::move(name))
    , m_orientation(orientation)
    , m_horizontal_alignment(horizontal_alignment)
    , m_vertical_alignment(vertical_alignment)
    , m_uniform(uniform)
{
}

std::string gui_row_col::describe_widget() const
{
    const char* kind = m_orientation == column ? "vertical" : "horizontal";
    return std::string(kind) + " linear layout " + m_name + " (" + row_col_horizontal_name(m_horizontal_alignment) + "/"
        + row_col_vertical_name(m_vertical_alignment) + ")";
}

// The default is read only at this moment: changing it later leaves the children already added as
// they are. A default of 0 is stored too, which counts the same as having no entry.
void gui_row_col::child_added(gui_widget* child) { m_weights[child] = m_default_stretch; }

// Without this the map would keep a key for a widget that has left, and its weight would still
// count in the sum that the remaining children are divided by.
void gui_row_col::child_removed(gui_widget* child) { m_weights.erase(child); }

void gui_row_col::set_padding(int32_t left, int32_t bottom, int32_t right, int32_t top)
{
    m_padding_left = left;
    m_padding_bottom = bottom;
    m_padding_right = right;
    m_padding_top = top;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_row_col::set_stretch(gui_widget* child, float weight)
{
    // An absent entry and a weight of 0 mean the same to stretch and to the normalising, so
    // erasing only keeps the map small.
    if (weight == 0.0f)
        m_weights.erase(child);
    else
        m_weights[child] = weight;
    invalidate(gui_needs_layout | gui_width_stale | gui_height_stale);
}

float gui_row_col::stretch(gui_widget* child) const
{
    const auto found = m_weights.find(child);
    return found == m_weights.end() ? 0.0f : found->second;
}

namespace {

// The weights of the children in index order, normalised to sum 1; all 0 when they sum to 0 (unweighted).
struct row_col_weights {
    std::vector<float> weights;
    bool weighted = false;
};

row_col_weights row_col_normalise(
    const std::vector<gui_widget*>& children, const std::unordered_map<gui_widget*, float>& stored)
{
    row_col_weights result;
    float sum = 0.0f;
    // The sum runs over the stored entries, not over the children, so a weight set for a widget
    // that is not a child would take a share that nobody receives.
    for (const auto& entry : stored)
        sum += entry.second;
    result.weights.assign(children.size(), 0.0f);
    // Also prevents the division by zero below. The weighted flag stays false, which lets layout
    // use the main-axis alignment instead of handing out shares.
    if (sum == 0.0f)
        return result;
    result.weighted = true;
    for (size_t i = 0; i < children.size(); ++i) {
        // A child without an entry keeps share 0. With stored weights 1 and 3 and a third child
        // without one, the shares are 0.25, 0.75 and 0.
        const auto found = stored.find(children[i]);
        if (found != stored.end())
            result.weights[i] = found->second / sum;
    }
    return result;
}

} // namespace

void gui_row_col::layout()
{
    const gui_rect own = bounds();
    const int32_t inner_left = own.left + m_padding_left;
    const int32_t inner_bottom = own.bottom + m_padding_bottom;
    // Padding larger than the bounds gives an empty inner area, not an inverted one: with bounds
    // from 0 to 10 and 8 of padding on both sides, left is 8 and right is raised from 2 to 8.
    const int32_t inner_right = std::max(inner_left, own.right - m_padding_right);
    const int32_t inner_top = std::max(inner_bottom, own.top - m_padding_top);

    // A local copy, so the indices shared with the slots and sizes stay matched while the children
    // are being measured and placed.
    const std::vector<gui_widget*> list = children();
    const size_t count = list.size();
    if (count == 0)
        return;
    const row_col_weights weights = row_col_normalise(list, m_weights);
    const int32_t gaps = m_gap * static_cast<int32_t>(count - 1);
    std::vector<gui_rect> slots(count);

    if (m_orientation == row) {
        std::vector<int32_t> widths(count, 0);
        int32_t sum = gaps;
        for (size_t j = 0; j < count; ++j) {
            // In uniform mode the natural widths are ignored and everything except the gaps is
            // shared by weight, so a child with share 0 gets a slot of width 0.
            widths[j] = m_uniform ? 0 : list[j]->cached_width();
            sum += widths[j];
        }
        // Can be negative when the children need more than there is. The weighted children then
        // shrink by their shares, and unweighted alignment moves the start past the left edge.
        const int32_t left_over = inner_right - inner_left - sum;
        int32_t extra = std::max(left_over, 0);
        int32_t x = inner_left;
        // Alignment along the row matters only without weights, since weights already use up the
        // leftover. Fill (3) has no case here and packs from the left like 0.
        if (!weights.weighted) {
            if (m_horizontal_alignment == 1)
                x = inner_left + left_over;
            else if (m_horizontal_alignment == 2)
                x = inner_left + left_over / 2;
        }
        for (size_t j = 0; j < count; ++j) {
            gui_rect& slot = slots[j];
            slot.left = x;
            slot.right = x + widths[j];
            // The cap keeps rounding from handing out more than is left. A leftover of 100 with
            // shares 0.25 and 0.75 adds 25 and 75; a leftover of -40 takes away 10 and 30.
            // Truncation can leave pixels unused: 10 over three equal shares gives 3 each and 1
            // remains.
            const int32_t add = std::min(extra, container_truncate(static_cast<float>(left_over) * weights.weights[j]));
            slot.right += add;
            extra -= add;
            x = slot.right + m_gap;

            if (m_vertical_alignment == 3) {
                slot.bottom = inner_bottom;
                slot.top = inner_top;
            } else {
                const float factor = row_col_cross_factor(m_vertical_alignment, 0);
                // Asked only after the share was added to the slot, because the height of a child
                // can depend on its final width.
                const int32_t height = list[j]->cached_height(slot.width());
                // With an inner area from 0 to 100 and a child 20 high, top gives 80 to 100,
                // center 40 to 60 and bottom 0 to 20. A child taller than the area gets a negative
                // leftover and spills over the edge it is not packed against, or over both when
                // centered.
                slot.bottom = container_truncate(
                    static_cast<float>(inner_top - inner_bottom - height) * factor + static_cast<float>(inner_bottom));
                slot.top = slot.bottom + height;
            }
        }
    } else {
        // The cross axis comes first in a column, the reverse of the row: the heights below are
        // asked for the slot widths settled here.
        for (size_t j = 0; j < count; ++j) {
            gui_rect& slot = slots[j];
            if (m_horizontal_alignment == 3) {
                slot.left = inner_left;
                slot.right = inner_right;
            } else {
                const float factor = row_col_cross_factor(m_horizontal_alignment, 1);
                const int32_t width = list[j]->cached_width();
                slot.left = container_truncate(
                    static_cast<float>(inner_right - inner_left - width) * factor + static_cast<float>(inner_left));
                slot.right = slot.left + width;
            }
        }
        std::vector<int32_t> heights(count, 0);
        int32_t sum = gaps;
        for (size_t j = 0; j < count; ++j) {
            heights[j] = m_uniform ? 0 : list[j]->cached_height(slots[j].width());
            sum += heights[j];
        }
        const int32_t left_over = inner_top - inner_bottom - sum;
        int32_t extra = std::max(left_over, 0);
        // The first child sits at the top. Bottom alignment lowers the start by the whole leftover
        // and center by half of it, again only when no weights are in use.
        int32_t y = inner_top;
        if (!weights.weighted) {
            if (m_vertical_alignment == 1)
                y = inner_top - left_over;
            else if (m_vertical_alignment == 2)
                y = inner_top - left_over / 2;
        }
        for (size_t j = 0; j < count; ++j) {
            gui_rect& slot = slots[j];
            slot.bottom = y - heights[j];
            // The same capped share as in a row, but it is subtracted from the bottom edge,
            // because the slot grows downwards from y.
            const int32_t add = std::min(extra, container_truncate(static_cast<float>(left_over) * weights.weights[j]));
            slot.bottom -= add;
            extra -= add;
            slot.top = y;
            y = slot.bottom - m_gap;
        }
    }

    // Placed in a separate pass, so no child is moved while its siblings are still being measured.
    for (size_t j = 0; j < count; ++j)
        list[j]->set_bounds(slots[j]);
}

void gui_row_col::measure_width(int32_t& out)
{
    const std::vector<gui_widget*>& list = children();
    const int32_t count = static_cast<int32_t>(list.size());
    if (m_orientation == column) {
        int32_t width = 0;
        // The padding is added inside the loop, so a column without children reports width 0 and
        // not the bare padding.
        for (gui_widget* child : list)
            width = std::max(width, child->cached_width() + m_padding_left + m_padding_right);
        out = width;
        return;
    }
    if (m_uniform == 0) {
        int32_t width = m_padding_left + m_padding_right + m_gap * (count - 1);
        for (gui_widget* child : list)
            width += child->cached_width();
        out = width;
        return;
    }
    if (m_uniform != 1) {
        out = 0;
        return;
    }
    // Uniform: the smallest total that gives every weighted child at least its own width.
    const row_col_weights weights = row_col_normalise(list, m_weights);
    int32_t largest = 0;
    for (int32_t j = 0; j < count; ++j) {
        const float weight = weights.weights[static_cast<size_t>(j)];
        // A child without a share cannot be given room by widening the row, and dividing by its
        // weight would be a division by zero.
        if (weight == 0.0f)
            continue;
        // Widths 50 and 90 with shares 0.25 and 0.75 need totals of 200 and 120, so 200 wins and
        // the slots become 50 and 150. Rounding up keeps the total from falling short of a child's
        // width.
        largest = std::max(largest,
            static_cast<int32_t>(std::ceil(static_cast<float>(list[static_cast<size_t>(j)]->cached_width()) / weight)));
    }
    out = m_gap * (count - 1) + m_padding_left + m_padding_right + largest;
}

void gui_row_col::measure_height(int32_t width, int32_t& out)
{
    const std::vector<gui_widget*>& list = children();
    const int32_t count = static_cast<int32_t>(list.size());
    const row_col_weights weights = row_col_normalise(list, m_weights);
    if (m_orientation == column) {
        int32_t height = 0;
        for (int32_t j = 0; j < count; ++j) {
            gui_widget* child = list[static_cast<size_t>(j)];
            // The same width that layout will give the slot, so the height is measured for the
            // text or content width that is really used.
            const int32_t child_width
                = m_horizontal_alignment == 3 ? width - m_padding_right - m_padding_left : child->cached_width();
            const int32_t child_height = child->cached_height(child_width);
            if (m_uniform == 0) {
                height += child_height;
            } else {
                const float weight = weights.weights[static_cast<size_t>(j)];
                if (weight != 0.0f) {
                    // Uniform heights need the largest total, not the sum: heights 20 and 30 with
                    // shares 0.25 and 0.75 ask for 80 and 40, giving 80.
                    height
                        = std::max(height, static_cast<int32_t>(std::ceil(static_cast<float>(child_height) / weight)));
                }
            }
        }
        out = height + m_gap * (count - 1) + m_padding_top + m_padding_bottom;
        return;
    }
    if (count == 0) {
        out = 0;
        return;
    }
    // The room beyond the row's own natural width, which already holds the gaps and padding. It
    // stops at 0, so in a row that is too narrow the heights are those for the natural widths.
    const float spare = static_cast<float>(std::max(0, width - cached_width()));
    int32_t height = 0;
    for (int32_t j = 0; j < count; ++j) {
        gui_widget* child = list[static_cast<size_t>(j)];
        const float weight = weights.weights[static_cast<size_t>(j)];
        int32_t child_width = 0;
        if (m_uniform != 0) {
            child_width = container_truncate(
                static_cast<float>(width - m_gap * (count - 1) - m_padding_right - m_padding_left) * weight);
        } else {
            // With a width of 300, a natural width of 200 and a share of 0.25, a child 40 wide is
            // measured at 65.
            child_width = container_truncate(spare * weight + static_cast<float>(child->cached_width()));
        }
        height = std::max(height, child->cached_height(child_width) + m_padding_top + m_padding_bottom);
    }
    out = height;
}

// ---- gui_layering_widget ----

gui_layering_widget::gui_layering_widget(gui_widget* parent)
    : gui_widget(-1, parent, gui_flag_flush_text_per_child)
{
}

void gui_layering_widget::layout()
{
    const gui_rect own = bounds();
    const gui_rect inner { container_truncate(static_cast<float>(own.left) + padding_left()),
        container_truncate(static_cast<float>(own.bottom) + padding_bottom()),
        container_truncate(static_cast<float>(own.right) - padding_right()),
        container_truncate(static_cast<float>(own.top) - padding_top()) };
    const std::vector<gui_widget*> list = children();
    for (gui_widget* child : list) {
        const int32_t width = child->get_preferred_width(inner.width(), 0);
        const int32_t height = child->get_preferred_height(inner.height(), 0, inner.width());
        // Each child starts again from the full inner area, so the placement of one never affects
        // the next and they may overlap.
        gui_rect slot = inner;
        child->apply_alignment_and_margins(width, height, slot);
        child->set_bounds(slot);
    }
}

void gui_layering_widget::measure_width(int32_t& out)
{
    int32_t widest = 0;
    for (gui_widget* child : children())
        widest = std::max(widest, child->get_preferred_width(0, 0));
    // The children share one area, so the widest decides and the padding is added once, after the
    // maximum.
    out = container_truncate(static_cast<float>(widest) + (padding_left() + padding_right()));
}

void gui_layering_widget::measure_height(int32_t width, int32_t& out)
{
    int32_t tallest = 0;
    for (gui_widget* child : children())
        tallest = std::max(tallest, child->get_preferred_height(0, 0, width));
    out = container_truncate(static_cast<float>(tallest) + (padding_bottom() + padding_top()));
}

// ---- gui_unary_container and its kinds ----

void gui_unary_container::layout()
{
    // Earlier children keep whatever bounds they had, and an empty container does nothing. Both
    // measurements use the same last child, so size and placement agree.
    if (child_count() > 0)
        child(child_count() - 1)->set_bounds(bounds());
}

void gui_unary_container::measure_width(int32_t& out)
{
    out = child_count() > 0 ? child(child_count() - 1)->cached_width() : 0;
}

void gui_unary_container::measure_height(int32_t width, int32_t& out)
{
    out = child_count() > 0 ? child(child_count() - 1)->cached_height(width) : 0;
}

// Never descends into the embedded tree, so an id used there cannot be mistaken for the same id in
// the surrounding one.
gui_widget* gui_wc_placeholder::find_widget_by_id(int32_t id) { return this->id() == id ? this : nullptr; }

void gui_wc_placeholder::child_added(gui_widget* child)
{
    // The embedded controller (whose commander parent is this placeholder) is the active child; a widget put here
    // without a controller of its own is. Never a controller above the placeholder: that would close the focus
    // path into a loop.
    gui_commander* active = child;
    if (gui_widget_controller* controller = child->find_controller();
        controller && controller->parent_commander() == this)
        active = controller;
    // A child whose commander parent is something else is not part of this placeholder's chain, so
    // no focus pointers are touched for it.
    if (active->parent_commander() != this)
        return;

    // On the focus path, the focus moves down the new child's remembered path to its deepest commander that
    // accepts the focus; taking the focus sets the pointers from there up through this placeholder.
    if (is_on_focus_path()) {
        gui_commander* deepest = active;
        while (gui_commander* next = deepest->focused_child())
            deepest = next;
        // Walks from the deepest remembered commander back up and stops before the placeholder.
        // One that does not accept the focus, or whose ancestors refuse it, is passed over for its
        // parent.
        for (gui_commander* candidate = deepest; candidate && candidate != this;
             candidate = candidate->parent_commander()) {
            if (candidate->accepts_focus() && gui_take_focus(candidate))
                return;
        }
    }
    // Reached when the placeholder is off the focus path or no candidate took the focus. Only the
    // pointers are set, so the child's path is followed once the focus comes down through here.
    active->remember_focus_path(this);
}

// ---- gui_spacer ----

gui_spacer::gui_spacer(gui_widget* parent, int32_t width, int32_t height)
    : gui_widget(-1, parent, 0)
    , m_width(width)
    , m_height(height)
{
}

// ---- gui_barrier_widget ----

gui_barrier_widget::gui_barrier_widget(gui_widget* parent, gui_widget* desktop)
    : gui_widget(-1, parent, 0)
    , m_desktop(desktop)
    , m_opacity(gui_modal_opacity())
{
}

// Reporting the key as handled ends its way back up the focus path, so the commanders above the
// barrier are not offered it.
bool gui_barrier_widget::handle_key(int32_t, int32_t, uint32_t) { return true; }

gui_mouse_response gui_barrier_widget::get_help_text(float, float, std::string& out)
{
    // Clears the caller's string before answering yes, so no help text left from another widget is
    // shown over the barrier.
    out.clear();
    return gui_mouse_response::yes();
}

void gui_barrier_widget::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect&)
{
    // The widget alpha only decides whether the barrier is drawn; the quad takes the modal opacity.
    if (alpha() <= 0.0f)
        return;
    // The opacity was read once in the constructor, so a later change of the setting affects only
    // barriers made after it.
    context.set_color(0.0f, 0.0f, 0.0f, m_opacity);
    gui_fill_rect(context, bounds);
}

// Answers yes whatever the position or button, as do the drag and wheel handlers, so the input
// counts as taken without having any effect.
gui_mouse_response gui_barrier_widget::mouse_down(float, float, int32_t, int32_t) { return gui_mouse_response::yes(); }

gui_mouse_response gui_barrier_widget::mouse_drag(float, float, int32_t) { return gui_mouse_response::yes(); }

gui_mouse_response gui_barrier_widget::mouse_wheel(float, float, float) { return gui_mouse_response::yes(); }

gui_mouse_response gui_barrier_widget::get_cursor(float, float, int32_t& cursor)
{
    cursor = 0;
    return gui_mouse_response::yes();
}
