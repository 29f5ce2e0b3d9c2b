/*
 * Lays out, measures, hit-tests and draws a menu whose items are asked from a tree of providers.
 * Each box in m_layout belongs to one provider and is stored relative to the top-left corner of
 * the widget; item_rect adds the origin and gives the rectangles that drawing, clicking and the
 * text queries share. layout and draw set the clip and origin before anything is computed from
 * them, and draw also refreshes the providers. A click goes from item_at to the root provider,
 * which passes it down its tree to the provider that owns the item. Item sizes and the insets used
 * in drawing must agree.
 */
#include "core/GUI/gui_menu_list.h"

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_skin.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* k_menu_body_image = "menu_popup_body.png";
// Holds two rows: row 0 is drawn behind a horizontal bar, row 1 behind a lit item.
constexpr const char* k_menu_highlight_image = "menu_top_level_bg.png";
constexpr const char* k_menu_separator_image = "menu_separator_hor.png";
constexpr const char* k_menu_checked_image = "menu_checked.png";
constexpr const char* k_menu_arrow_image = "menu_right_arrow.png";

// Sub-menus deeper than this are not searched: a provider tree that loops back on itself ends here.
constexpr int32_t k_menu_tree_depth_limit = 32;

// Depth-first search by address, a provider before its sub-menus. The match is tested before the
// depth, so a provider exactly 32 levels down is still found. Items without a sub-menu come in as
// null and end at the first test.
gui_text_menu_provider* menu_find(gui_text_menu_provider* from, gui_text_menu_provider* wanted, int32_t depth)
{
    if (!from || !wanted)
        return nullptr;
    if (from == wanted)
        return from;
    if (depth >= k_menu_tree_depth_limit)
        return nullptr;
    const int32_t count = from->item_count();
    for (int32_t index = 0; index < count; ++index) {
        if (gui_text_menu_provider* found = menu_find(from->submenu_provider(index), wanted, depth + 1))
            return found;
    }
    return nullptr;
}

int32_t menu_image_width(const char* image)
{
    int32_t width = 0;
    int32_t height = 0;
    gui_skin_image_size(image, width, height);
    return width;
}

int32_t menu_image_height(const char* image)
{
    int32_t width = 0;
    int32_t height = 0;
    gui_skin_image_size(image, width, height);
    return height;
}

int32_t menu_line_height(int32_t style) { return static_cast<int32_t>(gui_text_style_metrics(style).line_height); }

// Whole units: the geometry is kept in doubles but every length that goes into it is an int.
gui_rect menu_int_rect(double left, double bottom, double right, double top)
{
    // The casts cut fractions off toward zero; they do not round.
    return { static_cast<int32_t>(left), static_cast<int32_t>(bottom), static_cast<int32_t>(right),
        static_cast<int32_t>(top) };
}

void menu_draw_image(OGL_draw_context& context, const char* image, const gui_rect& rect, int32_t row, int32_t rows,
    int32_t horizontal_mode, int32_t vertical_mode, int32_t aspect_mode)
{
    gui_skin_draw draw;
    draw.image = image;
    draw.rect = rect;
    draw.row = row;
    draw.rows = rows;
    draw.colour_index = 51;
    draw.alpha = 1.0f;
    draw.horizontal_mode = horizontal_mode;
    draw.vertical_mode = vertical_mode;
    draw.aspect_mode = aspect_mode;
    gui_draw_skin_image(context, draw);
}

} // namespace

// ---- The provider interface ----

gui_text_menu_provider* gui_text_menu_provider::root()
{
    // Climbs at most 32 parents, so a chain that loops back still ends, at whichever provider the
    // last step reached.
    gui_text_menu_provider* provider = this;
    for (int32_t depth = 0; depth < k_menu_tree_depth_limit; ++depth) {
        gui_text_menu_provider* up = provider->parent_menu();
        if (!up)
            break;
        provider = up;
    }
    return provider;
}

gui_text_menu_provider* gui_text_menu_provider::find_in_tree(gui_text_menu_provider* provider)
{
    // The search starts at this provider and goes down, so callers that want the whole menu must
    // ask the root.
    return menu_find(this, provider, 0);
}

void gui_text_menu_provider::refresh_in_tree(gui_text_menu_provider* provider)
{
    if (gui_text_menu_provider* found = find_in_tree(provider))
        found->refresh();
}

int32_t gui_text_menu_provider::item_count_in_tree(gui_text_menu_provider* provider)
{
    gui_text_menu_provider* found = find_in_tree(provider);
    return found ? found->item_count() : 0;
}

void gui_text_menu_provider::get_item_in_tree(
    gui_text_menu_provider* provider, int32_t index, gui_menu_item_record& out)
{
    // Cleared before the lookup, so an unknown provider or an index out of range leaves an empty
    // record and not the caller's old one.
    out = gui_menu_item_record {};
    gui_text_menu_provider* found = find_in_tree(provider);
    if (!found || index < 0 || index >= found->item_count())
        return;
    out.text = found->item_text(index);
    out.shortcut = found->item_shortcut(index);
    out.enabled = found->is_enabled(index);
    out.checked = found->is_checked(index);
    out.separator = found->is_separator(index);
    out.submenu = found->submenu_provider(index);
}

void gui_text_menu_provider::choose_in_tree(gui_text_menu_provider* provider, int32_t index)
{
    // A provider that is no longer in the tree is ignored. The index is passed on unchecked.
    if (gui_text_menu_provider* found = find_in_tree(provider))
        found->choose(index);
}

float gui_menu_center_baseline(int32_t style, float bottom, float top)
{
    const gui_font_metrics metrics = gui_text_style_metrics(style);
    // Centres the ascent between the two edges, leaving descenders out: bottom 0, top 21 and
    // ascent 12 give 4.5, so the capitals' space runs from 4.5 to 16.5.
    const float baseline = (bottom + top - metrics.ascent) * 0.5f;
    const float scale = gui_ui_scale() > 0.0f ? gui_ui_scale() : 1.0f;
    // Snaps to a multiple of 1 / scale: 4.5 stays at scale 2 and becomes 5 at scale 1. The
    // fallback to 1 above keeps a scale of zero from dividing here.
    return std::round(baseline * scale) / scale;
}

// ---- gui_dropdown_menu ----

gui_dropdown_menu::gui_dropdown_menu(int32_t id, gui_widget* parent, int32_t style, gui_text_menu_provider* root)
    : gui_widget(id, parent, 0)
    , m_item_style(style)
    , m_disabled_item_style(style)
    , m_root(root)
{
    // box_rect reads the root, direction, fit and style from m_layout, so these are set before the
    // first box is made. Without a root there is no box, and the list measures 0 and draws
    // nothing.
    m_layout.root = root;
    m_layout.vertical = 1;
    m_layout.fit = gui_menu_fit_every_box;
    m_layout.item_style = style;
    if (root && !is_open_box(root))
        m_layout.boxes.push_back(box_rect(root));
}

bool gui_dropdown_menu::accepts_focus() const
{
    // Merely being asked moves the keyboard highlight to the first item, or clears it when there
    // are none. While it is set it hides the provider's own selected index (highlighted_index).
    m_keyboard_highlight = m_root && m_root->item_count() > 0 ? 0 : -1;
    return true;
}

gui_mouse_response gui_dropdown_menu::get_help_text(float, float, std::string& out)
{
    // Answers the request with an empty text, so an old string in the caller's buffer does not
    // survive.
    out.clear();
    return gui_mouse_response::yes();
}

bool gui_dropdown_menu::item_inside_clip(double left, double bottom, double right, double top) const
{
    // The item must lie wholly inside the clip, touching edges allowed. Drawing is more generous:
    // an item cut by the clip is drawn but is missing from get_text and get_text_targets.
    return left >= m_layout.clip_left && right <= m_layout.clip_right && bottom >= m_layout.clip_bottom
        && top <= m_layout.clip_top;
}

std::string gui_dropdown_menu::get_text() const
{
    std::string text;
    for (const gui_menu_box& box : m_layout.boxes) {
        const int32_t count = box.provider->item_count();
        for (int32_t index = 0; index < count; ++index) {
            double left = 0.0, bottom = 0.0, right = 0.0, top = 0.0;
            if (item_rect(box.provider, index, left, bottom, right, top)
                && item_inside_clip(left, bottom, right, top)) {
                // Each text is followed by a space, the last one included.
                text += box.provider->item_text(index);
                text += ' ';
            }
        }
    }
    return text;
}

std::vector<gui_text_target> gui_dropdown_menu::get_text_targets() const
{
    std::vector<gui_text_target> targets;
    for (const gui_menu_box& box : m_layout.boxes) {
        const int32_t count = box.provider->item_count();
        for (int32_t index = 0; index < count; ++index) {
            double left = 0.0, bottom = 0.0, right = 0.0, top = 0.0;
            if (!item_rect(box.provider, index, left, bottom, right, top)
                || !item_inside_clip(left, bottom, right, top))
                continue;
            std::string text = box.provider->item_text(index);
            // Targets are unique by text: when two items read the same, the first in box and item
            // order keeps its rectangle and the later one is dropped.
            const bool known = std::any_of(
                targets.begin(), targets.end(), [&](const gui_text_target& target) { return target.text == text; });
            if (!known)
                targets.push_back({ std::move(text), menu_int_rect(left, bottom, right, top) });
        }
    }
    return targets;
}

// Presses and drags are accepted without effect; the choice is made in click_up.
gui_mouse_response gui_dropdown_menu::mouse_down(float, float, int32_t, int32_t) { return gui_mouse_response::yes(); }
gui_mouse_response gui_dropdown_menu::mouse_drag(float, float, int32_t) { return gui_mouse_response::yes(); }

gui_mouse_response gui_dropdown_menu::get_cursor(float, float, int32_t& cursor)
{
    cursor = 0;
    return gui_mouse_response::yes();
}

void gui_dropdown_menu::click_up(float x, float y, int32_t)
{
    gui_text_menu_provider* provider = nullptr;
    int32_t index = -1;
    // The item is found from the position given here alone. The press is not remembered, so the
    // item under the release counts.
    if (!m_root || !item_at(x, y, provider, index))
        return;
    // A separator or a disabled item is not a choice. The provider may delete this list: nothing here is touched
    // after the call.
    if (provider->is_separator(index) || !provider->is_enabled(index))
        return;
    // Copied to a local because the call may end this object. Items of the root are chosen
    // directly; those of a sub-menu go through the root's tree search.
    gui_text_menu_provider* root = m_root;
    if (provider == root)
        root->choose(index);
    else
        root->choose_in_tree(provider, index);
}

// With the keyboard highlight gone, highlighted_index falls back to the provider's selected index.
void gui_dropdown_menu::click_cancel(int32_t) { m_keyboard_highlight = -1; }

// Until the next draw the clip is the widget's full bounds; draw narrows it to the visible part.
void gui_dropdown_menu::layout() { place_boxes(bounds()); }

void gui_dropdown_menu::measure_width(int32_t& out)
{
    if (!m_root) {
        out = 0;
        return;
    }
    // Computed afresh from the current items, not read from the stored box, and includes the
    // widening to the clip that box_rect applies.
    const gui_menu_box box = box_rect(m_root);
    out = static_cast<int32_t>(box.right - box.left);
}

// The width is ignored because item texts are drawn without wrapping, so the height depends on the
// items alone.
void gui_dropdown_menu::measure_height(int32_t, int32_t& out)
{
    if (!m_root) {
        out = 0;
        return;
    }
    const gui_menu_box box = box_rect(m_root);
    out = static_cast<int32_t>(box.top - box.bottom);
}

// ---- Geometry ----

bool gui_dropdown_menu::is_open_box(const gui_text_menu_provider* provider) const
{
    return find_box(provider) != nullptr;
}

const gui_menu_box* gui_dropdown_menu::find_box(const gui_text_menu_provider* provider) const
{
    for (const gui_menu_box& box : m_layout.boxes) {
        if (box.provider == provider)
            return &box;
    }
    return nullptr;
}

// One checked item is enough to shift the texts of the whole box: item_width then adds 14 units
// and draw_item starts every text 14 further right, so the column stays aligned.
bool gui_dropdown_menu::any_checked(gui_text_menu_provider* provider) const
{
    const int32_t count = provider->item_count();
    for (int32_t index = 0; index < count; ++index) {
        if (provider->is_checked(index))
            return true;
    }
    return false;
}

int32_t gui_dropdown_menu::item_height(gui_text_menu_provider* provider, int32_t index) const
{
    if (provider->is_separator(index))
        return menu_image_height(k_menu_separator_image);
    // With a line height of 14 an item is 20 high in a vertical menu and 26 in a menu with a
    // horizontal root, whose sub-menus use the larger padding too.
    return menu_line_height(m_layout.item_style) + (m_layout.vertical != 0 ? 6 : 12);
}

int32_t gui_dropdown_menu::item_width(gui_text_menu_provider* provider, int32_t index) const
{
    // An item of the horizontal bar that opens nothing gets width 0. That takes it out of the
    // menu: draw_item returns on an empty rectangle and item_at cannot hit it.
    const bool bar_item = m_layout.vertical == 0 && provider == m_root;
    if (bar_item) {
        gui_text_menu_provider* submenu = provider->submenu(index);
        if (!submenu || submenu->is_empty())
            return 0;
    }
    int32_t width = 0;
    if (!provider->is_empty())
        width
            = static_cast<int32_t>(std::ceil(gui_measure_styled_text(m_layout.item_style, provider->item_text(index))))
            + 24;
    // An arrow and a shortcut share the right side, and the arrow wins, as in draw_item. A text
    // 50.3 wide with a shortcut of 30 needs 51 + 24 + 30 + 18 = 123, or 137 when the box has a
    // checked item.
    int32_t right_part = 0;
    if (provider->has_submenu_arrow(index))
        right_part = menu_image_width(k_menu_arrow_image);
    else
        right_part = static_cast<int32_t>(
            std::ceil(gui_measure_styled_text(m_layout.item_style, provider->item_shortcut(index))));
    if (right_part > 0)
        width += right_part + 18;
    if (any_checked(provider))
        width += 14;
    return width;
}

// Finds the box relative to the widget's top-left corner, y upwards, so a root box starts at (0,
// 0) and its bottom is negative. A sub-menu is placed from its parent's stored box, which
// therefore has to be up to date first.
gui_menu_box gui_dropdown_menu::box_rect(gui_text_menu_provider* provider) const
{
    gui_menu_box box;
    box.provider = provider;
    if (!provider)
        return box;
    const int32_t count = provider->item_count();
    const bool horizontal_root = m_layout.vertical == 0 && provider == m_root;

    double content_width = 0.0;
    for (int32_t index = 0; index < count; ++index) {
        const double width = item_width(provider, index);
        // A bar lays its items side by side and adds their widths; other boxes stack them and take
        // the widest.
        content_width = horizontal_root ? content_width + width : std::max(content_width, width);
    }

    double anchor_x = 0.0;
    double anchor_y = 0.0;
    gui_text_menu_provider* parent = provider->parent();
    // Looks for the parent item that opens this provider. If the parent has no open box, or no
    // item leads here, the anchor stays at (0, 0).
    if (parent && provider != m_root) {
        const gui_menu_box* parent_box = find_box(parent);
        const int32_t parent_count = parent->item_count();
        for (int32_t index = 0; parent_box && index < parent_count; ++index) {
            if (parent->submenu_provider(index) != provider)
                continue;
            double left = 0.0, bottom = 0.0, right = 0.0, top = 0.0;
            if (item_rect(parent, index, left, bottom, right, top)) {
                // Back to box-relative coordinates.
                left -= m_layout.origin_left;
                right -= m_layout.origin_left;
                bottom -= m_layout.origin_top;
                top -= m_layout.origin_top;
                // Under a bar the sub-menu hangs from the item's lower left corner; elsewhere it
                // opens at the item's right edge with the tops level.
                const bool under_bar = m_layout.vertical == 0 && parent == m_root;
                anchor_x = under_bar ? left : right;
                anchor_y = under_bar ? bottom : top;
            }
            break;
        }
    }

    double height = 0.0;
    if (horizontal_root) {
        height = menu_line_height(m_layout.item_style) + 12;
    } else {
        for (int32_t index = 0; index < count; ++index)
            height += item_height(provider, index);
    }

    box.left = anchor_x;
    box.right = anchor_x + content_width;
    box.top = anchor_y;
    box.bottom = anchor_y - height;
    // A fitted box is widened to the clip but not narrowed: with a clip 200 wide, content of 120
    // gives 200 and content of 250 stays 250. This lets the highlight run across the full width.
    const bool fits
        = m_layout.fit == gui_menu_fit_every_box || (m_layout.fit == gui_menu_fit_root_box && provider == m_root);
    if (fits)
        box.right = std::max(box.right, anchor_x + (m_layout.clip_right - m_layout.clip_left));
    return box;
}

// Walks over the items before the wanted one, using their current sizes. With a box top of 0,
// heights of 20, 20 and 8 and an origin top of 300, item 2 spans 252 to 260. On false the outputs
// are left untouched.
bool gui_dropdown_menu::item_rect(
    gui_text_menu_provider* provider, int32_t index, double& left, double& bottom, double& right, double& top) const
{
    const gui_menu_box* box = find_box(provider);
    if (!box || index < 0 || index >= provider->item_count())
        return false;
    if (m_layout.vertical == 0 && provider == m_root) {
        double x = box->left;
        for (int32_t before = 0; before < index; ++before)
            x += item_width(provider, before);
        left = x;
        right = x + item_width(provider, index);
        bottom = box->bottom;
        top = box->top;
    } else {
        double y = box->top;
        for (int32_t before = 0; before < index; ++before)
            y -= item_height(provider, before);
        left = box->left;
        right = box->right;
        top = y;
        bottom = y - item_height(provider, index);
    }
    // Only the left and top of the origin are used, because boxes are stored from that corner.
    left += m_layout.origin_left;
    right += m_layout.origin_left;
    bottom += m_layout.origin_top;
    top += m_layout.origin_top;
    return true;
}

void gui_dropdown_menu::place_boxes(const gui_rect& rect)
{
    // The clip comes first since box_rect fits boxes to it. The boxes are then redone in list
    // order, so a parent must stand before its sub-menus for them to use its new place.
    m_layout.clip_left = m_layout.origin_left = rect.left;
    m_layout.clip_bottom = m_layout.origin_bottom = rect.bottom;
    m_layout.clip_right = m_layout.origin_right = rect.right;
    m_layout.clip_top = m_layout.origin_top = rect.top;
    for (size_t i = 0; i < m_layout.boxes.size(); ++i)
        m_layout.boxes[i] = box_rect(m_layout.boxes[i].provider);
}

bool gui_dropdown_menu::item_at(float x, float y, gui_text_menu_provider*& provider, int32_t& index) const
{
    const double px = x;
    const double py = y;
    for (const gui_menu_box& box : m_layout.boxes) {
        const double left = box.left + m_layout.origin_left;
        const double right = box.right + m_layout.origin_left;
        const double bottom = box.bottom + m_layout.origin_top;
        const double top = box.top + m_layout.origin_top;
        // Left and bottom edges belong to a rectangle, right and top do not, so a point on the
        // line between two stacked items hits just the upper one.
        if (!(left <= px && px < right && bottom <= py && py < top))
            continue;
        const int32_t count = box.provider->item_count();
        for (int32_t i = 0; i < count; ++i) {
            double il = 0.0, ib = 0.0, ir = 0.0, it = 0.0;
            if (item_rect(box.provider, i, il, ib, ir, it) && il <= px && px < ir && ib <= py && py < it) {
                provider = box.provider;
                index = i;
                return true;
            }
        }
        // The first box that contains the point decides; boxes behind it are not tried, even when
        // none of its items was hit.
        return false;
    }
    return false;
}

int32_t gui_dropdown_menu::highlighted_index() const
{
    if (!m_root)
        return -1;
    // The keyboard highlight wins. The provider's selected index is range-checked, since the item
    // count may have changed since it was set.
    if (m_keyboard_highlight >= 0)
        return m_keyboard_highlight;
    const int32_t selected = m_root->selected_index();
    return selected >= 0 && selected < m_root->item_count() ? selected : -1;
}

// ---- Drawing ----

bool gui_dropdown_menu::box_meets_clip(const gui_menu_box& box) const
{
    const double left = box.left + m_layout.origin_left;
    const double right = box.right + m_layout.origin_left;
    const double bottom = box.bottom + m_layout.origin_top;
    const double top = box.top + m_layout.origin_top;
    // Strict comparisons: a box that only touches the clip's edge has nothing to show.
    return left < m_layout.clip_right && right > m_layout.clip_left && bottom < m_layout.clip_top
        && top > m_layout.clip_bottom;
}

void gui_dropdown_menu::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    // The clip is the visible part but the origin stays with the full bounds, so items keep their
    // places when the widget is partly hidden.
    m_layout.clip_left = visible.left;
    m_layout.clip_bottom = visible.bottom;
    m_layout.clip_right = visible.right;
    m_layout.clip_top = visible.top;
    m_layout.origin_left = bounds.left;
    m_layout.origin_bottom = bounds.bottom;
    m_layout.origin_right = bounds.right;
    m_layout.origin_top = bounds.top;

    // The providers' items may have changed since the last frame: a new count recomputes the boxes and asks the
    // parent for a new layout.
    std::vector<gui_text_menu_provider*> providers;
    // Collected first so that the loop does not run over m_layout.boxes while refresh calls into
    // the providers.
    providers.reserve(m_layout.boxes.size());
    for (const gui_menu_box& box : m_layout.boxes)
        providers.push_back(box.provider);
    bool changed = false;
    for (gui_text_menu_provider* provider : providers) {
        const int32_t before = provider->item_count();
        provider->refresh();
        // refresh runs for each provider, whether or not an earlier one has changed.
        changed = provider->item_count() != before || changed;
    }
    if (changed) {
        for (size_t i = 0; i < m_layout.boxes.size(); ++i)
            m_layout.boxes[i] = box_rect(m_layout.boxes[i].provider);
        invalidate(gui_width_stale | gui_height_stale);
    }

    // Taken after the refresh, so the selected index is checked against the new item count.
    const int32_t highlighted = highlighted_index();
    // All boxes go down before the first item. A body image reaches 11 units past its box on
    // either side, and in a single pass it could cover the items of the box beside it.
    for (const gui_menu_box& box : m_layout.boxes) {
        if (box_meets_clip(box))
            draw_box(context, box);
    }
    for (const gui_menu_box& box : m_layout.boxes) {
        if (!box_meets_clip(box))
            continue;
        const int32_t count = box.provider->item_count();
        bool drew = false;
        for (int32_t index = 0; index < count; ++index) {
            double left = 0.0, bottom = 0.0, right = 0.0, top = 0.0;
            if (!item_rect(box.provider, index, left, bottom, right, top))
                break;
            const bool meets = left < m_layout.clip_right && right > m_layout.clip_left && bottom < m_layout.clip_top
                && top > m_layout.clip_bottom;
            if (!meets) {
                // Items follow one another along the box, so after one has been drawn the first
                // that misses the clip ends the loop; those before the visible part are merely
                // skipped.
                if (drew)
                    break;
                continue;
            }
            draw_item(context, box.provider, index, box.provider == m_root && index == highlighted);
            drew = true;
        }
    }
}

void gui_dropdown_menu::draw_box(OGL_draw_context& context, const gui_menu_box& box) const
{
    if (box.provider->is_empty())
        return;
    const gui_rect rect = menu_int_rect(box.left + m_layout.origin_left, box.bottom + m_layout.origin_top,
        box.right + m_layout.origin_left, box.top + m_layout.origin_top);
    if (m_layout.vertical == 0 && box.provider == m_root) {
        menu_draw_image(context, k_menu_highlight_image, rect, 0, 2, 3, 4, 0);
        return;
    }
    // The body image extends past the items by 11 units left and right and 13 below, but not
    // above: a box from (0, 100) to (200, 300) is drawn from (-11, 87) to (211, 300).
    const gui_rect grown { rect.left - 11, rect.bottom - 13, rect.right + 11, rect.top };
    menu_draw_image(context, k_menu_body_image, grown, 0, 1, 3, 3, 0);
}

void gui_dropdown_menu::draw_item(
    OGL_draw_context& context, gui_text_menu_provider* provider, int32_t index, bool highlighted) const
{
    double dl = 0.0, db = 0.0, dr = 0.0, dt = 0.0;
    if (!item_rect(provider, index, dl, db, dr, dt))
        return;
    const gui_rect rect = menu_int_rect(dl, db, dr, dt);
    // This is also where bar items of width 0 drop out.
    if (rect.width() <= 0 || rect.height() <= 0)
        return;

    const bool separator = provider->is_separator(index);
    const bool enabled = provider->is_enabled(index);
    float mouse_x = 0.0f;
    float mouse_y = 0.0f;
    gui_mouse_position(mouse_x, mouse_y);
    gui_text_menu_provider* submenu = provider->submenu(index);
    // Three things light an item: the highlight passed in, which applies to disabled items too,
    // the pointer over an enabled item, or its sub-menu being open. The last keeps the path to an
    // open sub-menu marked after the pointer has moved on.
    const bool lit = (highlighted && !separator) || (!separator && enabled && rect.contains(mouse_x, mouse_y))
        || (submenu && is_open_box(submenu));
    if (lit)
        menu_draw_image(context, k_menu_highlight_image, rect, 1, 2, 3, 4, 0);
    // A separator ends here, without text, check mark or shortcut.
    if (separator) {
        menu_draw_image(context, k_menu_separator_image, rect, 0, 1, 3, 3, 0);
        return;
    }

    // The insets mirror the sizes: 12 + 12 is the 24 in item_width and 3 + 3 the 6 in item_height
    // for vertical menus. Change them together.
    const gui_rect inner { rect.left + 12, rect.bottom + 3, rect.right - 12, rect.top - 3 };
    const int32_t style = enabled ? m_item_style : m_disabled_item_style;
    // Uses the layout's style even for a disabled item, so both kinds sit on the same line
    // whatever their styles; the cap keeps the baseline from rising above the inner top.
    const float baseline = std::min(
        gui_menu_center_baseline(m_layout.item_style, static_cast<float>(inner.bottom), static_cast<float>(inner.top)),
        static_cast<float>(inner.top));
    // The same 14 units that item_width adds for a box with a checked item.
    const int32_t text_left = inner.left + (any_checked(provider) ? 14 : 0);
    const float width = static_cast<float>(inner.right - text_left);
    const std::string text = provider->item_text(index);
    gui_draw_styled_text(context,
        gui_text_draw { .style = style,
            .text = text,
            .x = static_cast<float>(text_left),
            .baseline = baseline,
            .width_limit = width,
            .alignment = 0,
            .alpha = 1.0f,
            .wrap = false });
    if (provider->is_checked(index))
        menu_draw_image(context, k_menu_checked_image, inner, 0, 1, 0, 1, 1);
    // Tested in the same order as in item_width, which reserved room for only one of the two.
    if (provider->has_submenu_arrow(index)) {
        menu_draw_image(context, k_menu_arrow_image, inner, 0, 1, 2, 1, 1);
    } else {
        const std::string shortcut = provider->item_shortcut(index);
        if (!shortcut.empty())
            gui_draw_styled_text(context,
                gui_text_draw { .style = style,
                    .text = shortcut,
                    .x = static_cast<float>(inner.right),
                    .baseline = baseline,
                    .width_limit = width,
                    .alignment = 2,
                    .alpha = 1.0f,
                    .wrap = false });
    }
}
