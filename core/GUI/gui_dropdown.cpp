/*
 * Draws a drop-down field, opens its list of choices in a popup and carries the chosen item back
 * to the controller's provider. The field creates the popup controller with two postcards
 * addressed to itself, so a choice, a click outside the list and a closing key all come back
 * through receive and end in close_popup. The popup controller owns the widget tree and the two
 * adapters that turn the provider's items and filter text into what the list and filter box read.
 * When the field hosts the popup as its overlay, it also forwards mouse input, layout and drawing
 * to that tree. Handlers called on the way may close the popup or delete the field, so state is
 * cleared or a life flag copied before such calls. Vertical coordinates grow upwards: a
 * rectangle's top is the larger number.
 */
#include "core/GUI/gui_dropdown.h"

#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_text_field.h"

#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_skin.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cmath>

namespace {

// The list's text style.
constexpr int32_t k_dropdown_list_style = 47;
// A release this soon after the press that opened (or closed) the list, on the dropdown, is that press's click.
constexpr double k_dropdown_click_seconds = 1.0;
// The list keeps this far from the window's bottom (and, when moved up, from its top).
constexpr int32_t k_dropdown_window_margin = 10;

std::shared_ptr<const gui_dropdown_services> dropdown_services() { return UTL_services<gui_dropdown_services>::get(); }

// Puts the suffix before the last dot, so "dropdown.png" gives "dropdown-disabled.png"; a name
// without a dot gets it at the end.
std::string dropdown_disabled_image(const std::string& image)
{
    const size_t dot = image.rfind('.');
    if (dot == std::string::npos)
        return image + "-disabled";
    return image.substr(0, dot) + "-disabled" + image.substr(dot);
}

// The descent counts twice, once in the line height and once as extra room, each part rounded up
// by itself. Ascent 11.2 and descent 2.6 give 14 + 3 = 17. draw and measure_height both use this,
// so the measured height and the drawn background agree.
int32_t dropdown_text_box_height(int32_t style)
{
    const gui_font_metrics metrics = gui_text_style_metrics(style);
    return static_cast<int32_t>(std::ceil(metrics.ascent + metrics.descent) + std::ceil(metrics.descent));
}

// The selected item's text; empty without a choice.
std::string dropdown_selected_text(gui_filtered_dropdown_provider* provider, int32_t id)
{
    if (!provider)
        return {};
    const int32_t selected = provider->get_dropdown_selection(id);
    if (selected < 0)
        return {};
    std::vector<std::string> items;
    provider->get_dropdown_items(id, items);
    // The selection is a position in the list just fetched, so one past its end, for instance
    // after the list became shorter, gives an empty text.
    return selected < static_cast<int32_t>(items.size()) ? items[static_cast<size_t>(selected)] : std::string();
}

// The builder of the popup's tree: the plain one, which may also open the popup's own containers.
class dropdown_popup_builder : public gui_builder {
public:
    using gui_builder::gui_builder;
    gui_widget* open_widget(gui_widget* container) { return open(container); }
    gui_widget* place_widget(gui_widget* widget) { return place(widget); }
};

} // namespace

// ---- The list's provider ----

filtered_dropdown_menu_provider::filtered_dropdown_menu_provider(
    int32_t dropdown_id, gui_filtered_dropdown_provider* provider, UTL_postcard chosen)
    : m_dropdown_id(dropdown_id)
    , m_provider(provider)
    , m_chosen(std::move(chosen))
{
    (void)m_parent;
    // The filter text is stored before the first load, so the first refresh reloads only if the
    // text has changed since.
    if (m_provider)
        m_provider->get_filter_text(m_dropdown_id, m_filter);
    reload();
}

// Without a provider the list is left empty. Otherwise each item's value is its position in the
// provider's answer, and this is the number later given to select_dropdown_item.
void filtered_dropdown_menu_provider::reload()
{
    m_items.clear();
    if (!m_provider)
        return;
    std::vector<std::string> texts;
    m_provider->get_dropdown_items(m_dropdown_id, texts);
    m_items.reserve(texts.size());
    for (size_t position = 0; position < texts.size(); ++position)
        m_items.push_back({ static_cast<int32_t>(position), std::move(texts[position]) });
}

void filtered_dropdown_menu_provider::refresh()
{
    if (!m_provider)
        return;
    std::string filter;
    m_provider->get_filter_text(m_dropdown_id, filter);
    // The filter text is the sole trigger here: items that change under the same filter text are
    // picked up by a call to reload.
    if (filter == m_filter)
        return;
    m_filter = std::move(filter);
    reload();
}

std::string filtered_dropdown_menu_provider::item_text(int32_t index)
{
    if (index < 0 || index >= item_count())
        return {};
    return m_items[static_cast<size_t>(index)].text;
}

// Looks the selection up by value and uses the item count as "none". With three items, a selection
// of -1 or 7 matches no value and gives 3, so callers must not use the result as an index
// unchecked.
int32_t filtered_dropdown_menu_provider::selected_index()
{
    const int32_t count = item_count();
    if (!m_provider)
        return count;
    const int32_t selected = m_provider->get_dropdown_selection(m_dropdown_id);
    for (int32_t index = 0; index < count; ++index) {
        if (m_items[static_cast<size_t>(index)].value == selected)
            return index;
    }
    return count;
}

void filtered_dropdown_menu_provider::choose(int32_t index)
{
    // An index outside the loaded items neither selects anything nor sends the postcard.
    if (!m_provider || index < 0 || index >= item_count())
        return;
    // The controller's selection may close the list or delete the dropdown; this provider lives on with the
    // popup controller until after the frame, and a postcard whose dropdown is gone reaches nobody.
    m_provider->select_dropdown_item(m_dropdown_id, m_items[static_cast<size_t>(index)].value);
    // Sent after the selection is made, so the receiver finds the new choice already in the
    // provider.
    m_chosen.send();
}

// ---- The filter box's text ----

filtered_dropdown_text_adapter::filtered_dropdown_text_adapter(
    gui_filtered_dropdown_provider* provider, int32_t dropdown_id)
    : m_provider(provider)
    , m_dropdown_id(dropdown_id)
{
}

void filtered_dropdown_text_adapter::get_text(int32_t, std::string& out)
{
    // Cleared first, so a missing provider yields an empty text and not what the caller had in the
    // string.
    out.clear();
    if (m_provider)
        m_provider->get_filter_text(m_dropdown_id, out);
}

// The text is stored before the postcards go out, so a listener that reads it back gets the new
// one. The id picks the listeners only; the text goes to the dropdown id given at construction.
bool filtered_dropdown_text_adapter::set_text(int32_t id, const std::string& text)
{
    if (m_provider)
        m_provider->set_filter_text(m_dropdown_id, text);
    const auto found = m_listeners.find(id);
    if (found != m_listeners.end()) {
        // Copies: a listener may register more postcards while it is told.
        std::vector<UTL_postcard> postcards = found->second;
        for (UTL_postcard& postcard : postcards)
            postcard.send();
    }
    return true;
}

void filtered_dropdown_text_adapter::add_change_listener(int32_t id, const UTL_postcard& postcard)
{
    // Duplicates are kept: a postcard registered twice under one id is sent twice for each edit.
    m_listeners[id].push_back(postcard);
}

// ---- The popup's root widget ----

gui_dropdown_menu_popup_widget::gui_dropdown_menu_popup_widget(
    UTL_postcard outside_click, gui_filtered_dropdown* dropdown, int32_t placement, bool fit_width)
    : gui_widget(-1, nullptr, 0)
    , m_outside_click(std::move(outside_click))
    , m_dropdown(dropdown)
    , m_placement(placement)
    , m_fit_width(fit_width)
{
}

// Accepting the press is what makes this widget the pressed one, so that the release reaches
// click_up and can close the list.
gui_mouse_response gui_dropdown_menu_popup_widget::mouse_down(float, float, int32_t, int32_t)
{
    return gui_mouse_response::yes();
}

gui_mouse_response gui_dropdown_menu_popup_widget::mouse_drag(float, float, int32_t)
{
    return gui_mouse_response::yes();
}

gui_mouse_response gui_dropdown_menu_popup_widget::mouse_wheel(float, float, float)
{
    return gui_mouse_response::yes();
}

void gui_dropdown_menu_popup_widget::click_up(float, float, int32_t) { m_outside_click.send(); }

gui_mouse_response gui_dropdown_menu_popup_widget::get_cursor(float, float, int32_t& cursor)
{
    cursor = 0;
    return gui_mouse_response::yes();
}

// The child's rectangle is computed from the dropdown's bounds on every layout, so a new layout is
// enough to make the list follow a dropdown that moved.
void gui_dropdown_menu_popup_widget::layout()
{
    if (child_count() == 0)
        return;
    child(0)->set_bounds(place_list());
}

// Settles the horizontal extent first, because the list's height is asked for at the final width,
// then sets top and bottom according to the placement.
gui_rect gui_dropdown_menu_popup_widget::place_list()
{
    if (child_count() == 0)
        return {};
    gui_widget* list = child(0);
    if (!m_dropdown)
        return list->bounds();
    const gui_rect dropdown = m_dropdown->bounds();
    gui_rect rect = dropdown;
    // Widens to the right only. A dropdown 120 wide with a list 180 wide gives 180, while a list
    // 90 wide stays at 120. With fit_width the dropdown's own width is kept.
    if (!m_fit_width)
        rect.right = rect.left + std::max(dropdown.width(), list->cached_width());

    const gui_rect window = gui_window_bounds_at(dropdown);
    // Moves the rectangle without changing its width: in a window from 0 to 800, a list from 700
    // to 880 shifts by -80 to 620 to 800.
    if (rect.left < window.left)
        rect = rect.offset(window.left - rect.left, 0);
    else if (rect.right > window.right)
        rect = rect.offset(window.right - rect.right, 0);

    const int32_t height = std::max(0, list->cached_height(rect.width()));
    const int32_t lowest = window.bottom + k_dropdown_window_margin;
    switch (m_placement) {
    case gui_dropdown_below:
        rect.top = dropdown.bottom;
        // The larger bottom wins, which cuts a list that is too long: window bottom 0, dropdown
        // bottom 100 and height 200 give a bottom of 10, so 90 units remain.
        rect.bottom = std::max(lowest, rect.top - height);
        break;
    case gui_dropdown_from_top:
        rect.top = dropdown.top;
        rect.bottom = std::max(lowest, rect.top - height);
        break;
    case gui_dropdown_below_or_up:
        rect.top = dropdown.bottom;
        rect.bottom = rect.top - height;
        // With window 0 to 600, dropdown bottom 100 and height 200, the bottom would be -100, so
        // the list runs from 10 to 210 and overlaps the dropdown. A height of 700 would reach 710
        // and is cut at 590.
        if (rect.bottom < lowest) {
            rect.bottom = lowest;
            rect.top = rect.bottom + height;
            rect.top = std::min(rect.top, window.top - k_dropdown_window_margin);
        }
        break;
    // An unknown placement leaves the dropdown's own top and bottom in the rectangle.
    default:
        break;
    }
    return rect;
}

// ---- The popup controller ----

filtered_dropdown_widget_controller::filtered_dropdown_widget_controller(int32_t dropdown_id,
    gui_filtered_dropdown* dropdown, const std::string& bottom_image, gui_filtered_dropdown_provider* provider,
    UTL_postcard chosen, UTL_postcard close, int32_t placement, bool fit_width, bool filter_box,
    UTL_postcard filter_enter)
    : gui_widget_controller("Filtered Dropdown WC")
    , m_menu_provider(dropdown_id, provider, std::move(chosen))
    , m_text_adapter(std::make_unique<filtered_dropdown_text_adapter>(provider, dropdown_id))
    , m_close(std::move(close))
{
    // Made ahead of the tree and handed to it further down. It points at the menu provider member,
    // which is why the destructor removes the tree first.
    m_list = new gui_dropdown_menu(-1, nullptr, k_dropdown_list_style, &m_menu_provider);

    // Five containers are opened from here on, and the five end_container calls below close them
    // in reverse order. Adding or removing a level means changing both sides.
    dropdown_popup_builder builder(this, gui_plain_skin_table(), 1.0f);
    builder.open_widget(new gui_dropdown_menu_popup_widget(m_close, dropdown, placement, fit_width));
    builder.open_widget(new gui_click_barrier_container(builder.open_container()));
    builder.begin_packer("Popup inner container");
    if (filter_box) {
        const auto services = dropdown_services();
        // Packing order matters: the filter box is packed at the top and the image at the bottom
        // before the fill, which leaves the list the space between them.
        builder.pack_top();
        // A live search box on the text adapter (font 5, no cleared postcard), unless a maker is installed.
        gui_widget* box = services->make_filter_box
            ? services->make_filter_box(builder.open_container(), m_text_adapter.get(), filter_enter)
            : new gui_search_box(-1, m_text_adapter.get(), 5, builder.open_container(), 1, filter_enter, {});
        // An installed maker may return null; the popup then has no box, and get_initial_focus
        // falls back to the controller.
        if (box) {
            builder.place_widget(box);
            // Id 0 is how get_initial_focus and focus_changed find the box. It replaces the -1 the
            // default box is built with.
            box->set_id(0);
        }
    }
    if (!bottom_image.empty()) {
        builder.pack_bottom();
        builder.add_image(bottom_image, 3, 3, 1.0f, 0, false);
    }
    builder.pack_fill();
    // Id 1 is what focus_changed looks up to pass the focus on from the filter box to the list.
    builder.open_widget(new gui_focus_subgroup(1, builder.open_container(), builder.skin()[gui_skin_focus_major], 1));
    builder.begin_vertical_scroller();
    builder.add_solid_background(32, 1.0f);
    builder.add_widget(m_list);
    builder.end_container(); // scroller
    builder.end_container(); // focus group
    builder.end_container(); // packer
    builder.end_container(); // click barrier
    builder.end_container(); // popup widget
    builder.finish();
}

filtered_dropdown_widget_controller::~filtered_dropdown_widget_controller()
{
    // The tree goes first (the base would delete it after these members): the list must not outlive the menu
    // provider it points at.
    set_root_widget(nullptr);
}

// Null when there is no root or it is of another type; close_popup checks for that.
gui_dropdown_menu_popup_widget* filtered_dropdown_widget_controller::popup_widget() const
{
    return dynamic_cast<gui_dropdown_menu_popup_widget*>(root_widget());
}

bool filtered_dropdown_widget_controller::handle_key(int32_t, int32_t key, uint32_t flags)
{
    const bool closes = key == gui_vk_enter || key == gui_vk_enter_alt || key == gui_vk_escape;
    // Reacts to the key going down only, so the matching release does not send the postcard a
    // second time.
    if (closes && (flags & gui_key_down) != 0) {
        // Sent from a local copy, so the send does not rely on the member while its receiver takes
        // this popup away.
        UTL_postcard close = m_close;
        close.send();
    }
    return true;
}

gui_commander* filtered_dropdown_widget_controller::get_initial_focus()
{
    if (gui_widget* box = find_widget(0))
        return box;
    return this;
}

void filtered_dropdown_widget_controller::activate(bool flag)
{
    if (flag)
        (void)gui_take_focus(get_initial_focus());
}

// Acts only when the focus leaves the filter box. If it lands on this controller, the list's group
// takes it; if it goes anywhere else, the group is told to remember its focus path instead.
void filtered_dropdown_widget_controller::focus_changed(gui_commander* old_target, gui_commander* new_target)
{
    gui_widget* box = find_widget(0);
    if (!box || old_target != box)
        return;
    gui_widget* group = find_widget(1);
    if (!group)
        return;
    if (new_target == this)
        (void)gui_take_focus(group);
    else
        group->remember_focus_path(this);
}

// ---- The dropdown ----

gui_filtered_dropdown::gui_filtered_dropdown(int32_t id, gui_widget* parent, gui_filtered_dropdown_provider* provider)
    : gui_widget(id, parent, 0)
    , m_provider(provider)
{
}

gui_filtered_dropdown::~gui_filtered_dropdown()
{
    *m_alive = false;
    // Also makes the popup's root forget this dropdown. The popup lives on until after the frame
    // and would otherwise keep a pointer to a deleted widget. The life flag is already false by
    // now, so a caller further up the stack holding a copy can tell.
    close_popup();
}

void gui_filtered_dropdown::set_label_insets(int32_t left, int32_t right)
{
    m_label_left_inset = left;
    m_label_right_inset = right;
    // The insets are part of every item's width in measure_width, so the cached width no longer
    // holds.
    invalidate(gui_width_stale);
}

// A dropdown without a provider counts as disabled: open_popup then does nothing and draw picks
// the disabled image.
bool gui_filtered_dropdown::enabled() const { return m_provider && m_provider->dropdown_reserved(id()); }

// False while the popup is shown as a floating window or by an installed service. The forwarding
// of mouse input, layout before hits and overlay drawing depends on this, so it applies to the
// overlay case alone.
bool gui_filtered_dropdown::hosts_popup_as_overlay() const { return m_popup && gui_overlay_widget() == this; }

std::string gui_filtered_dropdown::get_text() const { return dropdown_selected_text(m_provider, id()); }

gui_rect gui_filtered_dropdown::hit_zone() const
{
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(m_closed_image, image_width, image_height);
    const gui_rect& b = bounds();
    // Bounds from 100 to 140 and an image 30 high give a zone from 105 to 135.
    const int32_t bottom = b.bottom + (b.height() - image_height) / 2;
    return { b.left, bottom, b.right, bottom + image_height };
}

gui_mouse_response gui_filtered_dropdown::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    if (hit_zone().contains(x, y)) {
        // Stored before the toggle and for both directions, so click_up can recognise the release
        // that belongs to this press.
        m_last_press_time = gui_now();
        if (m_popup)
            close_popup();
        else
            open_popup();
        return gui_mouse_response::yes();
    }
    if (!hosts_popup_as_overlay())
        return gui_mouse_response::no();

    // The list is this widget's overlay: the press belongs to the popup's tree, and nothing behind it gets it.
    layout_popup();
    gui_widget* root = m_popup->root_widget();
    std::vector<gui_widget*> hits;
    if (root)
        root->collect_widgets_at(x, y, button, click_count, hits);
    // A handler below may delete this dropdown. The shared flag outlives it, and must be tested
    // before any member is read.
    const std::shared_ptr<bool> alive = m_alive;
    for (gui_widget* widget : hits) {
        if (widget->mouse_down(x, y, button, click_count).is_handled()) {
            // Remembered only while the popup is still open; a handler that closed it has made the
            // widget's tree due for deletion.
            if (*alive && m_popup)
                m_popup_pressed = widget;
            break;
        }
        // Even a handler that refused the press may have closed the popup, and the remaining hits
        // belong to that popup's tree.
        if (!*alive || !m_popup)
            break;
    }
    // Handled even when no popup widget took the press, which keeps it from whatever lies behind
    // the open list.
    return gui_mouse_response::yes();
}

gui_mouse_response gui_filtered_dropdown::mouse_drag(float x, float y, int32_t button)
{
    if (m_popup_pressed && hosts_popup_as_overlay()) {
        gui_widget* pressed = m_popup_pressed;
        if (!pressed->mouse_drag(x, y, button).is_handled()) {
            // Refused: the nearest ancestor that takes over presses (the list's scroll area) gets it.
            m_popup_pressed = nullptr;
            for (gui_widget* up = pressed->parent(); up; up = up->parent()) {
                // The ancestor is given a fresh press at the current point, so its drag starts
                // here. If none accepts, no pressed widget remains and click_up treats the release
                // as a possible direct choice.
                if ((up->flags() & gui_flag_takes_over_press) != 0 && up->mouse_down(x, y, button, 1).is_handled()) {
                    m_popup_pressed = up;
                    break;
                }
            }
        }
    }
    return gui_mouse_response::yes();
}

// Serves two gestures. A press that the popup's tree took gets its release there; a press on the
// dropdown itself may be dragged to an item and released, which chooses that item directly.
void gui_filtered_dropdown::click_up(float x, float y, int32_t button)
{
    if (gui_widget* pressed = m_popup_pressed) {
        // A press that went to the popup's tree ends there.
        m_popup_pressed = nullptr;
        if (hosts_popup_as_overlay())
            pressed->click_up(x, y, button);
        return;
    }
    // Both conditions are needed. Pressing at 10.0 and releasing at 10.4 on the dropdown leaves
    // the list open, but releasing at 10.4 over an item outside the bounds goes on to choose it.
    if (gui_now() - m_last_press_time <= k_dropdown_click_seconds && bounds().contains(x, y))
        return;
    if (!m_popup)
        return;
    // The hit tests below use widget rectangles, so they must match where the dropdown is now.
    if (hosts_popup_as_overlay())
        layout_popup();
    gui_dropdown_menu* list = m_popup->list();
    gui_rect visible;
    // Tests the visible part, since the list sits in a scroll area and items scrolled out of view
    // must not be chosen.
    if (!list || !list->get_visible_rect(visible) || !visible.contains(x, y))
        return;
    gui_text_menu_provider* provider = nullptr;
    int32_t index = -1;
    if (!list->item_at(x, y, provider, index) || provider != list->root_provider())
        return;
    // Releasing on a separator or a disabled item chooses nothing and leaves the list open.
    if (provider->is_separator(index) || !provider->is_enabled(index))
        return;
    // The choice may close the list or delete this dropdown: nothing of it is touched afterwards.
    provider->choose(index);
}

void gui_filtered_dropdown::click_cancel(int32_t button)
{
    if (gui_widget* pressed = m_popup_pressed) {
        // Cleared before the call out, because the handler may close the popup and with it the
        // pressed widget's tree.
        m_popup_pressed = nullptr;
        const std::shared_ptr<bool> alive = m_alive;
        pressed->click_cancel(button);
        if (!*alive)
            return;
    }
    close_popup();
}

// The hit zone comes first, in the same order as mouse_down, so where the list overlaps the
// dropdown the press still toggles it.
gui_widget* gui_filtered_dropdown::widget_at(float x, float y, int32_t& cursor)
{
    if (hosts_popup_as_overlay() && !hit_zone().contains(x, y)) {
        if (gui_widget* root = m_popup->root_widget())
            return root->widget_at(x, y, cursor);
    }
    return gui_widget::widget_at(x, y, cursor);
}

// The message is not looked at: a choice has already been stored by the time its postcard arrives,
// so choosing and dismissing need the same step here.
void gui_filtered_dropdown::receive(int32_t, intptr_t) { close_popup(); }

void gui_filtered_dropdown::overlay_dismissed()
{
    // Another widget took the overlay: the list goes (close_popup sees it is no longer the overlay).
    close_popup();
}

void gui_filtered_dropdown::open_popup()
{
    if (m_popup || !enabled())
        return;
    // One postcard serves as both the chosen and the close notice. The postcard for Enter in the
    // filter box is left empty below.
    UTL_postcard postcard(this, 0, 0);
    m_popup = new filtered_dropdown_widget_controller(
        id(), this, m_bottom_image, m_provider, postcard, postcard, m_placement, false, m_filter_box, UTL_postcard());
    // m_popup must be set by now: the overlay path calls back into layout_popup, which does
    // nothing while it is null.
    gui_show_dropdown_popup(*m_popup, *this);
}

void gui_filtered_dropdown::close_popup()
{
    filtered_dropdown_widget_controller* popup = m_popup;
    if (!popup)
        return;
    // Read before anything is taken down, because the removal below may change which widget is the
    // overlay.
    const bool overlay = gui_overlay_widget() == this;
    // Cleared first, so that a nested call, such as one through overlay_dismissed, finds no popup
    // and returns at once.
    m_popup = nullptr;
    m_popup_pressed = nullptr;
    if (gui_dropdown_menu_popup_widget* widget = popup->popup_widget())
        widget->forget_dropdown();
    gui_remove_dropdown_popup(*popup);
    // Dismissed only if the overlay was this dropdown's; otherwise the overlay of the widget that
    // replaced it would go.
    if (overlay)
        gui_dismiss_overlay_widget();
}

void gui_filtered_dropdown::layout_popup()
{
    if (!m_popup)
        return;
    gui_widget* root = m_popup->root_widget();
    if (!root)
        return;
    // The list follows the dropdown, which may have moved since the last layout.
    root->invalidate(gui_needs_layout);
    (void)root->layout_tree(gui_window_bounds_at(bounds()));
}

void gui_filtered_dropdown::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect&)
{
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(m_closed_image, image_width, image_height);
    // The taller of text box and image is centred in the bounds: 24 and 30 in bounds from 100 to
    // 140 give a height of 30 and a bottom of 105.
    const int32_t h = std::max(dropdown_text_box_height(m_text_style), image_height);
    const int32_t bottom = bounds.bottom + (bounds.height() - h) / 2;

    std::string name = m_closed_image;
    // The open image wins over the disabled one, so a dropdown that becomes disabled while its
    // list is open keeps the open look until it closes.
    if (m_popup)
        name = m_open_image;
    else if (!enabled())
        name = dropdown_disabled_image(m_closed_image);
    gui_skin_draw image;
    image.image = name;
    image.rect = { bounds.left, bottom, bounds.right, bottom + h };
    image.colour_index = 51;
    image.alpha = 1.0f;
    // Modes 3 and 4 both cover the whole length, so the image stretches over the full rectangle.
    image.horizontal_mode = 3;
    image.vertical_mode = 4;
    gui_draw_skin_image(context, image);

    const std::string label = get_text();
    const int32_t left = bounds.left + m_label_left_inset;
    // Bounds from 0 to 200 with insets 8 and 33 leave 159 units from 8 to 167. The anchor x is
    // then 8 for left, 87.5 for centred and 167 for right alignment. Insets wider than the bounds
    // give a width of 0, not a negative one.
    const int32_t width = std::max(0, (bounds.right - m_label_right_inset) - left);
    float x = static_cast<float>(left);
    if (m_label_alignment == 1)
        x += static_cast<float>(width) / 2.0f;
    else if (m_label_alignment == 2)
        x = static_cast<float>(bounds.right - m_label_right_inset);
    const float baseline
        = gui_menu_center_baseline(m_text_style, static_cast<float>(bounds.bottom), static_cast<float>(bounds.top));
    gui_draw_styled_text(context,
        gui_text_draw { .style = m_text_style,
            .text = label,
            .x = x,
            .baseline = baseline,
            .width_limit = static_cast<float>(width),
            .alignment = m_label_alignment,
            .alpha = 1.0f,
            .wrap = false });
}

void gui_filtered_dropdown::draw_overlay(OGL_draw_context& context)
{
    if (!hosts_popup_as_overlay())
        return;
    // Laid out again on each draw, so the list stays attached to a dropdown that moves while it is
    // open.
    layout_popup();
    if (gui_widget* root = m_popup->root_widget()) {
        const gui_rect window = root->bounds();
        gui_draw_widget_tree(context, root, 1.0f, window, window, true);
    }
}

// Measures every item and not just the current one, so choosing another does not change the width.
// With an image 120 wide, insets 8 and 33 and texts of 70.3 and 101.2, the items need 112 and 143,
// so the result is 143.
void gui_filtered_dropdown::measure_width(int32_t& out)
{
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(m_closed_image, image_width, image_height);
    int32_t widest = 0;
    if (m_provider) {
        std::vector<std::string> items;
        m_provider->get_dropdown_items(id(), items);
        for (const std::string& item : items) {
            const int32_t width = static_cast<int32_t>(std::ceil(gui_measure_styled_text(m_text_style, item)))
                + m_label_left_inset + m_label_right_inset;
            widest = std::max(widest, width);
        }
    }
    out = std::max(image_width, widest);
}

void gui_filtered_dropdown::measure_height(int32_t, int32_t& out)
{
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(m_closed_image, image_width, image_height);
    out = std::max(dropdown_text_box_height(m_text_style), image_height);
}

// ---- Showing and removing ----

void gui_show_dropdown_popup(filtered_dropdown_widget_controller& popup, gui_filtered_dropdown& dropdown)
{
    // Three ways are tried in order: the installed service, a floating window, then the dropdown's
    // own overlay. The popup is complete before this call; only its showing differs.
    const auto services = dropdown_services();
    if (services->show_popup) {
        services->show_popup(popup, dropdown);
        return;
    }
    // Where the floating window manager is the GUI root, the list is a window of its dropdown layer covering every
    // OS window; the popup widget places the list under the dropdown and takes the clicks around it.
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    if (gui_get_root_controller() == manager) {
        manager->add_window(&popup, gui_window_layer_dropdown, gui_window_kind_none, true);
        manager->set_window_rect(&popup, dropdown.bounds());
        manager->set_window_positioning_mode(&popup, gui_window_mode_cover, -1);
        manager->show_window(&popup, true);
        return;
    }
    // Elsewhere the dropdown hosts it: keys reach the popup through the dropdown, the mouse through the overlay.
    popup.set_parent_commander(&dropdown);
    // The parent commander is set before this so that keys have their path, and the list is laid
    // out before activate moves the focus into it.
    gui_set_overlay_widget(&dropdown);
    dropdown.layout_popup();
    popup.activate(true);
}

void gui_remove_dropdown_popup(filtered_dropdown_widget_controller& popup)
{
    const auto services = dropdown_services();
    if (services->remove_popup) {
        services->remove_popup(popup);
        return;
    }
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    // Asks whether the manager holds this popup, not whether it is the GUI root as when showing,
    // so the removal matches where the popup really is even if the root has changed since.
    if (manager->has_window(&popup)) {
        manager->remove_window(&popup, 1);
        return;
    }
    // Unlinked from the dropdown at once, because the controller itself stays until after the
    // frame.
    popup.set_parent_commander(nullptr);
    popup.close_later();
}
