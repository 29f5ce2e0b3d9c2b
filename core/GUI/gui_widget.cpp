/*
 * Keeps the widget tree, with ownership, hit testing, lazy layout and a text dump. A parent owns
 * its children and decorators and deletes them with itself, while a controller that owns a widget
 * takes the tree parent's place in the command chain. Changes only set bits through invalidate,
 * which carries them up the ancestors; layout_tree later walks down the marked paths and runs
 * layout there. Containers can size a child with get_preferred_width and get_preferred_height,
 * which use cached measurements, and then place it with apply_alignment_and_margins.
 */
#include "core/GUI/gui_widget.h"

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_internal.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/types/output_filter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace {

// Cuts toward zero rather than rounding: 10.9 gives 10 and -1.5 gives -1.
int32_t trunc_to_int(float value) { return static_cast<int32_t>(value); }

// The readable name of the object's dynamic class.
std::string class_name_of(const std::type_info& type)
{
    int status = 0;
    // __cxa_demangle answers a malloc buffer, so it must go back through free, not delete.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    // If demangling fails, the raw type name is used, so the answer is still usable in messages.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// What a parent gets when a child joins: it must re-arrange and re-measure, and its path must be walked when
// the child itself waits for layout.
int32_t bits_for_added_child(const gui_widget* child)
{
    int32_t bits = gui_needs_layout | gui_width_stale | gui_height_stale;
    if ((child->layout_flags() & (gui_needs_layout | gui_child_needs_layout)) != 0)
        bits |= gui_child_needs_layout;
    return bits;
}

// Unlike an added child, a removed one leaves no new path to walk, so gui_child_needs_layout is
// not part of this.
constexpr int32_t k_bits_for_removed_child = gui_needs_layout | gui_width_stale | gui_height_stale;

// One counter for all widgets, raised on attach, detach, destruction and a new decorator. One
// operation may raise it more than once, so compare two readings for equality only; the size of
// the difference means nothing.
uint64_t s_tree_generation = 0;

} // namespace

uint64_t gui_widget::tree_generation() { return s_tree_generation; }

// ---- gui_decorator ----

void gui_decorator::draw_below(OGL_draw_context&, const gui_rect&, const gui_rect&, float) { }
void gui_decorator::draw_above(OGL_draw_context&, const gui_rect&, const gui_rect&, float) { }

// ---- Construction and destruction ----

gui_widget::gui_widget(int32_t id, gui_widget* parent, int32_t flags)
    : m_flags(flags)
    , m_id(id)
{
    // The parent's child_added runs from here, while the derived part of this widget is not yet
    // constructed. An override of child_added may use the id and the flags but must not rely on
    // the child's derived class.
    if (parent) {
        set_parent_commander(parent);
        attach(parent, false);
    }
}

gui_widget::~gui_widget()
{
    // The deletion is announced while the widget is still linked to its parent and children; only
    // after that are the links taken apart.
    ++s_tree_generation;
    gui_walk_widget_deleted(this);
    gui_forget_widget(this, false);
    set_parent_commander(m_owner);
    // The controller must not keep a root pointer to a widget that is going away.
    if (m_owner && m_owner->m_root == this)
        m_owner->m_root = nullptr;
    detach_from_parent();
    for (gui_decorator* decorator : m_decorators)
        delete decorator;
    m_decorators.clear();
    // The list is moved out and each child's parent cleared before the delete. The child's own
    // detach_from_parent then returns at once, so it neither changes the list being walked nor
    // calls child_removed on this half-destroyed widget.
    std::vector<gui_widget*> children;
    children.swap(m_children);
    for (gui_widget* child : children) {
        child->m_parent = nullptr;
        delete child;
    }
}

// ---- Tree ----

void gui_widget::detach_from_parent()
{
    gui_widget* old = m_parent;
    if (!old)
        return;
    // The link is cut on both sides before child_removed, so the parent's handler already sees the
    // list without this child. When called from the destructor, the handler gets a widget whose
    // derived part is already gone.
    ++s_tree_generation;
    std::erase(old->m_children, this);
    m_parent = nullptr;
    old->child_removed(this);
    old->invalidate(k_bits_for_removed_child);
}

void gui_widget::attach(gui_widget* parent, bool front)
{
    // Expects a widget without a parent, because an old parent's list is not touched here;
    // set_parent and set_parent_front detach first. The front position matters since searches and
    // hit tests go through children from index 0.
    ++s_tree_generation;
    m_parent = parent;
    if (front)
        parent->m_children.insert(parent->m_children.begin(), this);
    else
        parent->m_children.push_back(this);
    parent->child_added(this);
    parent->invalidate(bits_for_added_child(this));
}

void gui_widget::set_parent(gui_widget* parent)
{
    // A widget with an owning controller keeps it as its next commander wherever it is moved; only
    // one without an owner follows the new tree parent.
    set_parent_commander(m_owner ? static_cast<gui_commander*>(m_owner) : parent);
    // Giving the current parent again moves the widget to the end of its siblings. With a null
    // parent it stays detached, and no parent will delete it any more.
    detach_from_parent();
    if (parent)
        attach(parent, false);
}

void gui_widget::set_parent_front(gui_widget* parent)
{
    // Same rule as in set_parent, but the widget becomes the first child, which the hit tests ask
    // before its siblings.
    set_parent_commander(m_owner ? static_cast<gui_commander*>(m_owner) : parent);
    detach_from_parent();
    if (parent)
        attach(parent, true);
}

// The loop ends because each child's destructor erases it from m_children. Taking the last one
// means no other entries have to be shifted.
void gui_widget::delete_children()
{
    // Each child leaves through its destructor, so containers hear child_removed for every one.
    while (!m_children.empty())
        delete m_children.back();
}

void gui_widget::get_child_commanders(std::vector<gui_commander*>& out) const
{
    // Earlier contents of the list are dropped. A child owned by a controller is represented by
    // that controller, since it comes before the widget in the command chain.
    out.clear();
    for (gui_widget* child : m_children) {
        if (child->m_owner)
            out.push_back(child->m_owner);
        else
            out.push_back(child);
    }
}

gui_widget_controller* gui_widget::find_controller() const
{
    // Starts at the widget itself, so its own controller wins over one further up; the nearest one
    // is answered.
    for (const gui_widget* widget = this; widget; widget = widget->m_parent) {
        if (widget->m_owner)
            return widget->m_owner;
    }
    return nullptr;
}

bool gui_widget::is_within(const gui_widget* ancestor) const
{
    // A widget counts as within itself, and a null ancestor gives false.
    for (const gui_widget* widget = this; widget; widget = widget->m_parent) {
        if (widget == ancestor)
            return true;
    }
    return false;
}

void gui_widget::add_decorator(std::unique_ptr<gui_decorator> decorator)
{
    if (!decorator)
        return;
    // Takes ownership; the destructor deletes the decorator. A null one is ignored and does not
    // raise the generation.
    ++s_tree_generation;
    decorator->m_widget = this;
    m_decorators.push_back(decorator.release());
}

// ---- Visibility and geometry ----

float gui_widget::get_effective_alpha() const
{
    // Alphas multiply up to the root: 0.5 inside 0.5 gives 0.25, and one ancestor at 0 hides
    // everything below it.
    float alpha = 1.0f;
    for (const gui_widget* widget = this; widget; widget = widget->m_parent)
        alpha *= widget->m_alpha;
    return alpha;
}

bool gui_widget::get_visible_rect(gui_rect& out) const
{
    // The bounds are cut by those of each ancestor, all in the same coordinates. When a widget on
    // the way has no alpha, out is left untouched; when the cut is merely empty, out is written
    // and the answer is still false. Top is the larger y.
    gui_rect visible = m_bounds;
    for (const gui_widget* widget = this; widget; widget = widget->m_parent) {
        if (widget->m_alpha <= 0.0f)
            return false;
        visible = visible.intersect(widget->m_bounds);
    }
    out = visible;
    return visible.left < visible.right && visible.bottom < visible.top;
}

void gui_widget::get_bounds_as_double(double& left, double& bottom, double& right, double& top) const
{
    left = std::min(m_bounds.left, m_bounds.right);
    right = std::max(m_bounds.left, m_bounds.right);
    bottom = std::min(m_bounds.bottom, m_bounds.top);
    top = std::max(m_bounds.bottom, m_bounds.top);
}

// ---- Searches and hit tests ----

gui_widget* gui_widget::find_widget_by_id(int32_t id)
{
    // Depth first, with the widget before its children, so among duplicate ids the first in that
    // order is found.
    if (m_id == id)
        return this;
    for (gui_widget* child : m_children) {
        if (gui_widget* found = child->find_widget_by_id(id))
            return found;
    }
    return nullptr;
}

int32_t gui_widget::collect_widgets_at(
    float x, float y, int32_t button, int32_t click_count, std::vector<gui_widget*>& out)
{
    // Answers 0 for a miss, the number of widgets added for a hit, and -1 to stop the whole
    // search. A hit leaf gives 1, and its parent with no other hit child gives 2.
    if (m_alpha <= 0.0f || !m_bounds.contains(x, y))
        return 0;
    int32_t sum = 0;
    for (gui_widget* child : m_children) {
        const int32_t answer = child->collect_widgets_at(x, y, button, click_count, out);
        if (answer < 0)
            return -1;
        // The opaque child and its hits are already in the list. The -1 keeps out its later
        // siblings, this widget and, as it is passed on, the ancestors too.
        if (answer > 0 && (child->m_flags & gui_flag_hit_opaque) != 0)
            return -1;
        sum += answer;
    }
    // Added after the children, so the list runs from the innermost widget outward.
    out.push_back(this);
    return sum + 1;
}

gui_widget* gui_widget::widget_at(float x, float y, int32_t& cursor)
{
    if (m_alpha <= 0.0f || !m_bounds.contains(x, y))
        return nullptr;
    for (gui_widget* child : m_children) {
        if (child->get_effective_alpha() <= 0.0f)
            continue;
        if (gui_widget* found = child->widget_at(x, y, cursor))
            return found;
    }
    // Being under the point is not enough: the widget must also answer yes in get_cursor. The base
    // answer is no, so the search goes on to the next sibling and then to the parent.
    return get_cursor(x, y, cursor) == gui_mouse_response::yes() ? this : nullptr;
}

gui_widget* gui_widget::widget_under_point(float x, float y, const gui_rect& clip)
{
    if (m_alpha <= 0.0f)
        return nullptr;
    // The clip shrinks at each level, so a part of a child that sticks out of its parent cannot be
    // hit. Unlike widget_at, this needs no answer from the widget and gives the deepest one under
    // the point.
    const gui_rect inside = clip.intersect(m_bounds);
    if (!inside.contains(x, y))
        return nullptr;
    for (gui_widget* child : m_children) {
        if (gui_widget* found = child->widget_under_point(x, y, inside))
            return found;
    }
    return this;
}

// ---- Base behaviour of the virtual operations ----

gui_mouse_response gui_widget::get_help_text(float, float, std::string& out)
{
    // Without a help text the caller's string is left as it was.
    if (m_help_text.empty())
        return gui_mouse_response::no();
    out = m_help_text;
    return gui_mouse_response::yes();
}

void gui_widget::scroll_by(float dx, float dy)
{
    // The base widget does not scroll; the request climbs until an override takes it, and is
    // dropped at the root.
    if (m_parent)
        m_parent->scroll_by(dx, dy);
}

void gui_widget::scroll_to(float x, float y)
{
    if (m_parent)
        m_parent->scroll_to(x, y);
}

bool gui_widget::scroll_rect_into_view(double left, double bottom, double right, double top, double margin_fraction)
{
    return m_parent ? m_parent->scroll_rect_into_view(left, bottom, right, top, margin_fraction) : false;
}

std::string gui_widget::describe_widget() const
{
    const std::string name = class_name_of(typeid(*this));
    const std::string text = text_for_messages();
    // The first call only measures. The second writes into the string, with one more byte for the
    // terminator, which std::string already has room for. A negative length, meaning a format
    // error, gives an empty string.
    const int length = std::snprintf(
        nullptr, 0, "Widget class %s:%d-%p %s", name.c_str(), m_id, static_cast<const void*>(this), text.c_str());
    std::string out(static_cast<size_t>(std::max(length, 0)), '\0');
    std::snprintf(out.data(), out.size() + 1, "Widget class %s:%d-%p %s", name.c_str(), m_id,
        static_cast<const void*>(this), text.c_str());
    return out;
}

void gui_widget::draw(OGL_draw_context&, const gui_rect&, const gui_rect&) { }
void gui_widget::draw_overlay(OGL_draw_context&) { }
bool gui_widget::prepare_child_draw(int32_t, gui_widget*, const gui_rect&) { return true; }
gui_mouse_response gui_widget::mouse_down(float, float, int32_t, int32_t) { return gui_mouse_response::no(); }
gui_mouse_response gui_widget::mouse_drag(float, float, int32_t) { return gui_mouse_response::yes(); }
void gui_widget::click_up(float, float, int32_t) { }
void gui_widget::click_cancel(int32_t) { }
void gui_widget::mouse_move(float, float) { }

bool gui_widget::is_mouse_over() const
{
    // Tests only the rectangle left by the ancestors, so a sibling lying on top does not make this
    // false.
    gui_rect visible;
    if (!get_visible_rect(visible))
        return false;
    float x = 0.0f;
    float y = 0.0f;
    gui_mouse_position(x, y);
    return visible.contains(x, y);
}

gui_mouse_response gui_widget::mouse_wheel(float, float, float) { return gui_mouse_response::no(); }
gui_mouse_response gui_widget::get_cursor(float, float, int32_t&) { return gui_mouse_response::no(); }
int32_t gui_widget::drag_enter(float, float, gui_drag_data*) { return 0; }
int32_t gui_widget::drag_over(float, float, gui_drag_data*) { return 0; }
void gui_widget::drag_leave(gui_drag_data*) { }
int32_t gui_widget::drop(float, float, gui_drag_data*) { return 0; }
void gui_widget::handle_gesture(int32_t, int32_t, const void*) { }
void gui_widget::gesture_cancelled(int32_t) { }
bool gui_widget::accepts_gesture(gui_gesture*) { return true; }
void gui_widget::child_added(gui_widget*) { }
void gui_widget::child_removed(gui_widget*) { }
void gui_widget::measure_height(int32_t, int32_t& out) { out = 0; }

// ---- Layout ----

void gui_widget::property_changed() { invalidate(gui_layout_all); }

void gui_widget::invalidate(int32_t bits)
{
    // Only bits that were not yet set travel upward. An ancestor that already has them all ends
    // the walk, since it passed them on when they were set there.
    int32_t fresh = bits & ~m_layout_flags;
    m_layout_flags |= bits;
    for (gui_widget* widget = m_parent; fresh != 0 && widget; widget = widget->m_parent) {
        // A stale size makes the parent's size stale and its arrangement due, while a pending
        // layout only marks the path. With a stale width in a leaf, the parent gets width stale
        // and needs layout; the grandparent gets both and gui_child_needs_layout, because the
        // parent now waits for layout.
        int32_t up = fresh & (gui_width_stale | gui_height_stale);
        if ((fresh & (gui_needs_layout | gui_child_needs_layout)) != 0)
            up |= gui_child_needs_layout;
        if ((fresh & (gui_width_stale | gui_height_stale)) != 0)
            up |= gui_needs_layout;
        fresh = up & ~widget->m_layout_flags;
        widget->m_layout_flags |= up;
    }
}

void gui_widget::set_bounds(const gui_rect& rect)
{
    if (rect == m_bounds)
        return;
    const int32_t old_width = m_bounds.width();
    const bool same_size = old_width == rect.width() && m_bounds.height() == rect.height();
    // A pure move needs no layout: the subtree shifts by the same distance, for example 15 when
    // left goes from 10 to 25. A child with gui_flag_relayout_on_move still marks itself for
    // layout during that shift.
    if ((m_flags & gui_flag_relayout_on_move) == 0 && same_size) {
        const int32_t dx = rect.left - m_bounds.left;
        const int32_t dy = rect.bottom - m_bounds.bottom;
        m_bounds = rect;
        for (gui_widget* child : m_children)
            child->set_bounds(child->m_bounds.offset(dx, dy));
        return;
    }
    // A new size only marks the widget; the children keep their old bounds until layout_tree runs
    // layout.
    invalidate(gui_needs_layout);
    // Height may depend on width, so a new width makes it stale, unless the cached height was
    // measured for exactly that width. Going from 180 to 200 with a height cached for 200 keeps
    // the cache.
    if (old_width != rect.width() && (m_layout_flags & gui_height_stale) == 0 && m_cached_height_width != rect.width())
        invalidate(gui_height_stale);
    m_bounds = rect;
}

int32_t gui_widget::cached_width()
{
    // The bit is cleared before measuring, so that an invalidation raised during measure_width is
    // not lost.
    if ((m_layout_flags & gui_width_stale) != 0) {
        m_layout_flags &= ~gui_width_stale;
        measure_width(m_cached_width);
    }
    return m_cached_width;
}

int32_t gui_widget::cached_height(int32_t width)
{
    // Only one width is remembered with the height. Asking in turn for two different widths
    // measures again each time.
    if ((m_layout_flags & gui_height_stale) != 0) {
        m_layout_flags &= ~gui_height_stale;
        measure_height(width, m_cached_height);
        m_cached_height_width = width;
    } else if (width != m_cached_height_width) {
        measure_height(width, m_cached_height);
        m_cached_height_width = width;
    }
    return m_cached_height;
}

int32_t gui_widget::get_preferred_width(int32_t available, int32_t extra)
{
    int32_t w = 0;
    // A fixed width wins over a ratio of the available width, and both skip measuring. Only a
    // measured width gets a share of the extra space.
    if (const std::optional<float> fixed = get_float(gui_width)) {
        w = trunc_to_int(*fixed);
    } else if (const std::optional<float> ratio = get_float(gui_width_ratio)) {
        w = trunc_to_int(static_cast<float>(available) * *ratio);
    } else {
        w = cached_width();
        if (const std::optional<float> extra_ratio = get_float(gui_width_extra_ratio))
            w = trunc_to_int(static_cast<float>(extra) * *extra_ratio + static_cast<float>(w));
    }
    // The maximum is applied last, so it wins over a larger minimum. Margins come after the
    // limits: a ratio of 0.5 of 400 gives 200, a maximum of 150 cuts it to 150, and margins of 5
    // on each side make the answer 160.
    if (const std::optional<float> minimum = get_float(gui_width_min))
        w = std::max(w, trunc_to_int(*minimum));
    if (const std::optional<float> maximum = get_float(gui_width_max))
        w = std::min(w, trunc_to_int(*maximum));
    // Each margin is added and cut to a whole number on its own: 100 with two margins of 2.5 gives
    // 102, then 104, not 105.
    w = trunc_to_int(static_cast<float>(w) + margin_left());
    w = trunc_to_int(static_cast<float>(w) + margin_right());
    return w;
}

int32_t gui_widget::get_preferred_height(int32_t available, int32_t extra, int32_t width)
{
    int32_t h = 0;
    // Follows the same order of precedence as the width. The width argument matters only in the
    // measured case, where the height is taken for that width.
    if (const std::optional<float> fixed = get_float(gui_height)) {
        h = trunc_to_int(*fixed);
    } else if (const std::optional<float> ratio = get_float(gui_height_ratio)) {
        h = trunc_to_int(static_cast<float>(available) * *ratio);
    } else {
        h = cached_height(width);
        if (const std::optional<float> extra_ratio = get_float(gui_height_extra_ratio))
            h = trunc_to_int(static_cast<float>(extra) * *extra_ratio + static_cast<float>(h));
    }
    if (const std::optional<float> minimum = get_float(gui_height_min))
        h = std::max(h, trunc_to_int(*minimum));
    if (const std::optional<float> maximum = get_float(gui_height_max))
        h = std::min(h, trunc_to_int(*maximum));
    h = trunc_to_int(static_cast<float>(h) + margin_bottom());
    h = trunc_to_int(static_cast<float>(h) + margin_top());
    return h;
}

void gui_widget::apply_alignment_and_margins(int32_t width, int32_t height, gui_rect& slot) const
{
    // The width and height given must include the margins, because those are cut off at the end.
    // Centring 100 in a slot from 0 to 300 gives 100 to 200, and margins of 5 then leave 105 to
    // 195. Without an alignment the widget fills the slot less its margins.
    if (const std::optional<int32_t> align = get_int(gui_align_h)) {
        switch (*align) {
        case gui_position_left:
            slot.right = slot.left + width;
            break;
        case gui_position_right:
            slot.left = slot.right - width;
            break;
        case gui_position_center:
            // The lower limit of 0 keeps a widget wider than the slot at the left edge, so it
            // overhangs on the right only: 400 in a slot from 0 to 300 becomes 0 to 400.
            slot.left = trunc_to_int(
                static_cast<float>(std::max(0, slot.right - slot.left - width)) * 0.5f + static_cast<float>(slot.left));
            slot.right = slot.left + width;
            break;
        default:
            break;
        }
    }
    // The y axis points up, so bottom is the smaller value; an oversized centred widget keeps the
    // slot's bottom and overhangs at the top.
    if (const std::optional<int32_t> align = get_int(gui_align_v)) {
        switch (*align) {
        case gui_position_bottom:
            slot.top = slot.bottom + height;
            break;
        case gui_position_top:
            slot.bottom = slot.top - height;
            break;
        case gui_position_center:
            slot.bottom = trunc_to_int(static_cast<float>(std::max(0, slot.top - slot.bottom - height)) * 0.5f
                + static_cast<float>(slot.bottom));
            slot.top = slot.bottom + height;
            break;
        default:
            break;
        }
    }
    slot.left = trunc_to_int(static_cast<float>(slot.left) + margin_left());
    slot.bottom = trunc_to_int(static_cast<float>(slot.bottom) + margin_bottom());
    slot.right = trunc_to_int(static_cast<float>(slot.right) - margin_right());
    slot.top = trunc_to_int(static_cast<float>(slot.top) - margin_top());
}

bool gui_widget::layout_tree(const gui_rect* rect)
{
    if (rect)
        set_bounds(*rect);
    bool ran = false;
    // This widget goes before its children, because its layout may set their bounds and so mark
    // them. The bit is cleared first, so a request made during layout stays for the next pass.
    if ((m_layout_flags & gui_needs_layout) != 0) {
        m_layout_flags &= ~gui_needs_layout;
        layout();
        ran = true;
    }
    // The recursive call stands left of the || so that it runs for each child even after one has
    // answered true.
    if ((m_layout_flags & gui_child_needs_layout) != 0) {
        // By index: a layout below may add or remove children of this widget.
        for (size_t i = 0; i < m_children.size(); ++i)
            ran = m_children[i]->layout_tree(nullptr) || ran;
        // A child may be marked again after its turn, for example by a later sibling's layout. The
        // path bit then stays, so that the next pass still finds it.
        const bool pending = std::any_of(m_children.begin(), m_children.end(), [](const gui_widget* child) {
            return (child->m_layout_flags & (gui_needs_layout | gui_child_needs_layout)) != 0;
        });
        if (!pending)
            m_layout_flags &= ~gui_child_needs_layout;
    }
    return ran;
}

float gui_widget::padding_left() const
{
    // The keys go from the most specific to the most general: the side, the axis, all sides, and
    // then zero.
    return get_float(gui_padding_left, gui_padding_horizontal, gui_padding_all, 0.0f);
}
float gui_widget::padding_right() const
{
    return get_float(gui_padding_right, gui_padding_horizontal, gui_padding_all, 0.0f);
}
float gui_widget::padding_bottom() const
{
    return get_float(gui_padding_bottom, gui_padding_vertical, gui_padding_all, 0.0f);
}
float gui_widget::padding_top() const
{
    return get_float(gui_padding_top, gui_padding_vertical, gui_padding_all, 0.0f);
}
// Margins have no key for an axis; the -1 fills that unused place.
float gui_widget::margin_left() const { return get_float(gui_margin_left, gui_margin_all, -1, 0.0f); }
float gui_widget::margin_right() const { return get_float(gui_margin_right, gui_margin_all, -1, 0.0f); }
float gui_widget::margin_bottom() const { return get_float(gui_margin_bottom, gui_margin_all, -1, 0.0f); }
float gui_widget::margin_top() const { return get_float(gui_margin_top, gui_margin_all, -1, 0.0f); }

// ---- Debugging ----

// The listing holds every widget's text, a text box's whole content with it (a proxy's "user:password@host"), so
// it is written through the output filter.
void gui_widget::dump_tree(int32_t indent) const
{
    const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');
    UTL_filtered_fprintf(stdout, "%sWidget %s (%p; %d,%d to %d,%d) vis=%.1f, %zd children.\n", pad.c_str(),
        describe_widget().c_str(), static_cast<const void*>(this), m_bounds.left, m_bounds.bottom, m_bounds.right,
        m_bounds.top, static_cast<double>(m_alpha), static_cast<ssize_t>(m_children.size()));
    int32_t index = 0;
    for (const gui_widget* child : m_children) {
        // A child with no area or almost no effective alpha gets a single line, and its own
        // children are not listed.
        if (child->m_bounds.width() != 0 && child->m_bounds.height() != 0 && child->get_effective_alpha() >= 0.001f) {
            UTL_filtered_fprintf(stdout, "%s  child %d:\n", pad.c_str(), index);
            child->dump_tree(indent + 4);
        } else {
            UTL_filtered_fprintf(stdout, "%s  child %d (hidden; %s %p)\n", pad.c_str(), index,
                child->describe_widget().c_str(), static_cast<const void*>(child));
        }
        // Hidden children are counted too, so the printed number is the child's position in
        // m_children.
        ++index;
    }
    std::fflush(stdout);
}
