// Keyboard navigation over the widget tree: the Tab order of a focus scope and the directional navigation
// among the focusable widgets visible inside a scope (arrow keys and the navigation commands of
// gui_focus_subgroup).

#include "core/GUI/gui_focus.h"

#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_scroll.h"
#include "core/GUI/gui_switcher.h"

#include <cmath>
#include <unordered_set>

namespace {

// Wholly outside the rectangle (a widget without width or height on its edge still counts as inside).
bool focus_outside(const gui_rect& bounds, const gui_rect& area)
{
    return bounds.right < area.left || bounds.left >= area.right || bounds.top < area.bottom
        || bounds.bottom >= area.top;
}

struct focus_walk {
    gui_rect windows; // the union of the OS windows' bounds
    std::vector<gui_widget*>& out;
};

// Where the content lies outside the windows for a while: a scroll area's sheet, which scrolls a widget that takes
// the focus into view.
bool focus_scrolls_content(const gui_widget* widget) { return dynamic_cast<const gui_scroller*>(widget) != nullptr; }

// Post-order: children (index order) before their parent. A nested focus scope is listed but not entered. A
// switcher's hidden pages (laid out beside it, so possibly inside the window all the same) and what lies outside
// every window (but for a scroll area's content) are skipped with their subtrees.
void focus_collect(gui_widget* widget, float parent_alpha, bool top, bool scrolled, focus_walk& walk)
{
    const float alpha = parent_alpha * widget->alpha();
    if (alpha == 0.0f)
        return;
    const gui_rect& bounds = widget->bounds();
    if (bounds.width() == 0 && bounds.height() == 0)
        return;
    if (!scrolled && focus_outside(bounds, walk.windows))
        return;
    scrolled = scrolled || focus_scrolls_content(widget);
    // Every child is visited, also the one right after a child that was itself listed.
    if (top || (widget->flags() & gui_flag_focus_scope) == 0) {
        const std::vector<gui_widget*> children = widget->children();
        auto* switcher = dynamic_cast<gui_switcher*>(widget);
        const int32_t shown_page = switcher ? switcher->page_index() : -1;
        for (size_t index = 0; index < children.size(); ++index) {
            if (switcher && static_cast<int32_t>(index) != shown_page)
                continue;
            focus_collect(children[index], alpha, false, scrolled, walk);
        }
    }
    if (widget->accepts_focus())
        walk.out.push_back(widget);
}

// Direction indexes of the candidates' masks and links: left, down, right, up.
enum focus_axis_index : int32_t { focus_left = 0, focus_down = 1, focus_right = 2, focus_up = 3 };

int32_t focus_opposite(int32_t direction) { return (direction + 2) % 4; }

struct focus_gatherer {
    std::unordered_set<const gui_widget*> listed;

    // Lists the focusable widgets of the subtree visible inside the clip; answers how many it listed.
    size_t gather(gui_widget* widget, const gui_rect& clip, bool is_scope, std::vector<gui_focus_candidate>& into);
};

void focus_link(std::vector<gui_focus_candidate>& candidates);

size_t focus_gatherer::gather(
    gui_widget* widget, const gui_rect& clip, bool is_scope, std::vector<gui_focus_candidate>& into)
{
    if (widget->alpha() <= 0.0f)
        return 0;
    const gui_rect visible = clip.intersect(widget->bounds());
    if (visible.is_empty())
        return 0;
    const size_t before = into.size();
    size_t listed_below = 0;
    if (is_scope || (widget->flags() & gui_flag_focus_scope) == 0) {
        const std::vector<gui_widget*> children = widget->children();
        if ((widget->flags() & gui_flag_focus_clusters) != 0) {
            // Each child is a cluster of its own: linked inside first, then merged.
            for (gui_widget* child : children) {
                std::vector<gui_focus_candidate> cluster;
                listed_below += gather(child, visible, false, cluster);
                focus_link(cluster);
                const int32_t offset = static_cast<int32_t>(into.size());
                for (gui_focus_candidate& candidate : cluster) {
                    for (int32_t& link : candidate.links)
                        if (link >= 0)
                            link += offset;
                    into.push_back(candidate);
                }
            }
        } else {
            for (gui_widget* child : children)
                listed_below += gather(child, visible, false, into);
        }
    }
    if (listed_below == 0 && widget->accepts_focus() && !listed.contains(widget)) {
        listed.insert(widget);
        gui_focus_candidate candidate;
        candidate.widget = widget;
        candidate.rect = visible;
        into.push_back(candidate);
    }
    return into.size() - before;
}

// The midpoint of a rectangle's edge facing the direction (integer halves).
void focus_edge_midpoint(const gui_rect& rect, int32_t direction, int32_t& x, int32_t& y)
{
    switch (direction) {
    case focus_left:
        x = rect.left;
        y = (rect.bottom + rect.top) / 2;
        break;
    case focus_right:
        x = rect.right;
        y = (rect.bottom + rect.top) / 2;
        break;
    case focus_down:
        x = (rect.left + rect.right) / 2;
        y = rect.bottom;
        break;
    default:
        x = (rect.left + rect.right) / 2;
        y = rect.top;
        break;
    }
}

// The neighbour of candidate `from` in the direction: among the enabled candidates beyond its edge, those that
// overlap it across the direction win by the smallest gap; otherwise the smallest direction score. Ties keep the
// candidate met first.
int32_t focus_best_neighbour(const std::vector<gui_focus_candidate>& candidates, size_t from, int32_t direction)
{
    const gui_rect& a = candidates[from].rect;
    int32_t best_overlap = -1;
    int32_t best_gap = 0;
    int32_t best_scored = -1;
    double best_score = 0.0;
    for (size_t index = 0; index < candidates.size(); ++index) {
        const gui_focus_candidate& candidate = candidates[index];
        if (index == from || !candidate.enabled || candidate.widget == candidates[from].widget)
            continue;
        const gui_rect& b = candidate.rect;
        bool beyond = false;
        bool overlaps = false;
        int32_t gap = 0;
        switch (direction) {
        case focus_left:
            beyond = b.right <= a.left;
            overlaps = b.bottom < a.top && b.top > a.bottom;
            gap = a.left - b.right;
            break;
        case focus_right:
            beyond = b.left >= a.right;
            overlaps = b.bottom < a.top && b.top > a.bottom;
            gap = b.left - a.right;
            break;
        case focus_down:
            beyond = b.top <= a.bottom;
            overlaps = b.left < a.right && b.right > a.left;
            gap = a.bottom - b.top;
            break;
        default:
            beyond = b.bottom >= a.top;
            overlaps = b.left < a.right && b.right > a.left;
            gap = b.bottom - a.top;
            break;
        }
        if (!beyond)
            continue;
        if (overlaps) {
            if (best_overlap < 0 || gap < best_gap) {
                best_overlap = static_cast<int32_t>(index);
                best_gap = gap;
            }
            continue;
        }
        int32_t ax = 0;
        int32_t ay = 0;
        int32_t bx = 0;
        int32_t by = 0;
        focus_edge_midpoint(a, direction, ax, ay);
        focus_edge_midpoint(b, focus_opposite(direction), bx, by);
        const double dx = bx - ax;
        const double dy = by - ay;
        const double distance = std::hypot(dx, dy);
        static constexpr double k_axis[4][2] = { { -1.0, 0.0 }, { 0.0, -1.0 }, { 1.0, 0.0 }, { 0.0, 1.0 } };
        double cosine = 1.0;
        if (distance > 0.0)
            cosine = (dx * k_axis[direction][0] + dy * k_axis[direction][1]) / distance;
        if (std::fabs(cosine) < 0.1)
            cosine = std::copysign(0.1, cosine);
        const double score = distance / cosine;
        if (best_scored < 0 || score < best_score) {
            best_scored = static_cast<int32_t>(index);
            best_score = score;
        }
    }
    return best_overlap >= 0 ? best_overlap : best_scored;
}

// Fills the free links of every candidate in every direction of its mask; the neighbour's opposite link points
// back when it is still free and allowed.
void focus_link(std::vector<gui_focus_candidate>& candidates)
{
    for (size_t index = 0; index < candidates.size(); ++index) {
        for (int32_t direction = 0; direction < 4; ++direction) {
            gui_focus_candidate& candidate = candidates[index];
            if ((candidate.directions & (1 << direction)) == 0 || candidate.links[direction] >= 0)
                continue;
            const int32_t neighbour = focus_best_neighbour(candidates, index, direction);
            if (neighbour < 0)
                continue;
            candidate.links[direction] = neighbour;
            gui_focus_candidate& back = candidates[static_cast<size_t>(neighbour)];
            const int32_t opposite = focus_opposite(direction);
            if (back.links[opposite] < 0 && (back.directions & (1 << opposite)) != 0)
                back.links[opposite] = static_cast<int32_t>(index);
        }
    }
}

int32_t focus_find(const std::vector<gui_focus_candidate>& candidates, const gui_commander* commander)
{
    if (!commander)
        return -1;
    for (size_t index = 0; index < candidates.size(); ++index)
        if (static_cast<const gui_commander*>(candidates[index].widget) == commander)
            return static_cast<int32_t>(index);
    return -1;
}

} // namespace

void gui_collect_focusable(gui_widget* scope, std::vector<gui_widget*>& out)
{
    out.clear();
    if (!scope)
        return;
    const float above = scope->parent() ? scope->parent()->get_effective_alpha() : 1.0f;
    focus_walk walk { gui_os_total_bounds(), out };
    bool scrolled = false;
    for (const gui_widget* up = scope->parent(); up && !scrolled; up = up->parent())
        scrolled = focus_scrolls_content(up);
    focus_collect(scope, above, true, scrolled, walk);
}

bool gui_focus_navigate(int32_t direction, uint32_t flags, void* context, gui_widget* scope, gui_commander* preferred,
    const gui_focus_callback& before_collect, const gui_focus_callback& after_collect,
    const gui_focus_callback& after_link)
{
    if ((flags & gui_key_down) == 0 || !scope)
        return false;
    int32_t axis = 0;
    switch (direction) {
    case 1:
        axis = focus_left;
        break;
    case 2:
        axis = focus_right;
        break;
    case 3:
        axis = focus_up;
        break;
    case 4:
        axis = focus_down;
        break;
    default:
        return false;
    }

    std::vector<gui_focus_candidate> candidates;
    if (before_collect)
        before_collect(context, candidates);
    focus_gatherer gatherer;
    for (const gui_focus_candidate& candidate : candidates)
        gatherer.listed.insert(candidate.widget);
    gatherer.gather(scope, scope->bounds(), true, candidates);
    if (after_collect)
        after_collect(context, candidates);
    focus_link(candidates);
    if (after_link)
        after_link(context, candidates);

    const int32_t current = focus_find(candidates, gui_focus_target());
    if (current >= 0) {
        const int32_t neighbour = candidates[static_cast<size_t>(current)].links[axis];
        if (neighbour >= 0 && static_cast<size_t>(neighbour) < candidates.size())
            gui_take_focus(candidates[static_cast<size_t>(neighbour)].widget);
        return true;
    }
    const int32_t wanted = focus_find(candidates, preferred);
    if (wanted >= 0) {
        gui_take_focus(candidates[static_cast<size_t>(wanted)].widget);
        return true;
    }
    // The enabled candidate farthest in the direction of travel (the first of equals).
    int32_t best = -1;
    for (size_t index = 0; index < candidates.size(); ++index) {
        const gui_focus_candidate& candidate = candidates[index];
        if (!candidate.enabled || !candidate.widget)
            continue;
        if (best < 0) {
            best = static_cast<int32_t>(index);
            continue;
        }
        const gui_rect& a = candidate.rect;
        const gui_rect& b = candidates[static_cast<size_t>(best)].rect;
        const bool farther = (axis == focus_left && a.left < b.left) || (axis == focus_right && a.right > b.right)
            || (axis == focus_up && a.top > b.top) || (axis == focus_down && a.bottom < b.bottom);
        if (farther)
            best = static_cast<int32_t>(index);
    }
    if (best < 0)
        return false;
    gui_take_focus(candidates[static_cast<size_t>(best)].widget);
    return true;
}

// ---- gui_focus_subgroup ----

gui_focus_subgroup::gui_focus_subgroup(
    int32_t id, gui_widget* parent, std::string focus_image, int32_t accepts_focus_switch)
    : gui_unary_container(id, parent, gui_flag_focus_scope)
    , m_accepts_focus(accepts_focus_switch)
{
    set_focus_image(std::move(focus_image));
}

bool gui_focus_subgroup::accepts_focus() const { return m_accepts_focus != 0 && child_count() > 0; }

bool gui_focus_subgroup::handle_command(int32_t code, uint32_t flags)
{
    if (child_count() == 0)
        return false;
    gui_widget* content = child(child_count() - 1);
    const bool focus_here = gui_focus_target() == this;
    const bool enter = (flags & 0x10) != 0;
    switch (code) {
    case 11:
        if (!enter)
            return true;
        if (focus_here)
            gui_focus_navigate(4, gui_key_down, nullptr, content, nullptr);
        else
            gui_take_focus(this);
        return true;
    case 12:
    case 16:
        if (focus_here)
            return false;
        if (enter)
            gui_take_focus(this);
        return true;
    default:
        if (focus_here)
            return false;
        return gui_focus_navigate(code, flags, nullptr, content, nullptr);
    }
}
