#pragma once
// Dropdowns. gui_filtered_dropdown shows the current choice of one controller value; a press on it opens the
// list of choices in a popup below it, and choosing an item selects it through the controller and closes the
// list. The items, the current choice and the choosing come from the controller's gui_filtered_dropdown_provider
// by widget id. The open list is a controller of its own (filtered_dropdown_widget_controller) whose tree is a
// full-window gui_dropdown_menu_popup_widget (modal for the mouse) holding a click barrier, an optional filter
// box, the list (a gui_dropdown_menu in a scroll area, gui_menu_list.h) and an optional image under it.
//
// Where the list appears: the dropdown services' choice when they are installed; else, while the floating window
// manager is the GUI root, a window of its dropdown-list layer covering every OS window (removed with deletion after
// the frame when the list closes); else the dropdown itself hosts its open list as the GUI's overlay widget: it draws the
// popup's tree above everything, passes the presses it is offered first on to that tree, and puts the popup
// controller into the focus chain below itself so that the popup takes the keys. Main thread only.

#include "core/GUI/gui_focus.h"
#include "core/GUI/gui_menu_list.h"
#include "core/GUI/gui_providers.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class gui_filtered_dropdown;
class filtered_dropdown_widget_controller;

// How an open list is shown and taken away, and the filter box made. Empty members: the list is the dropdown's
// overlay (above), and no filter box is made.
struct gui_dropdown_services {
    // Shows the popup controller for the dropdown, at once; the list is placed by the popup's root widget.
    std::function<void(filtered_dropdown_widget_controller& popup, gui_filtered_dropdown& dropdown)> show_popup {};
    // Takes the popup away; it is deleted after the frame (close_later).
    std::function<void(filtered_dropdown_widget_controller& popup)> remove_popup {};
    // The filter box above the list: a live-editing search field under the parent, reading and writing its text
    // through the provider by id -1, sending the postcard on Enter. The popup gives it id 0. Empty: a
    // gui_search_box in font 5.
    std::function<gui_widget*(gui_widget* parent, gui_text_provider* provider, const UTL_postcard& enter)>
        make_filter_box {};
};

// Placements of the list.
enum gui_dropdown_placement : int32_t {
    gui_dropdown_below = 0, // below the dropdown, cut 10 units above the window's bottom
    gui_dropdown_from_top = 1, // from the dropdown's top edge down, cut the same way
    gui_dropdown_below_or_up = 2, // below, moved up when it would not fit; cut 10 units below the window's top
};

// One choice: the value the controller knows it by (here its position in the provider's list) and its text.
struct gui_dropdown_item {
    int32_t value = 0;
    std::string text;
};

// The list's items for one dropdown id, loaded at construction and again whenever refresh finds a new filter
// text. A flat list: no sub-menus, every item enabled, "-" a separator.
class filtered_dropdown_menu_provider : public gui_dropdown_dynamic_menu_provider {
public:
    filtered_dropdown_menu_provider(int32_t dropdown_id, gui_filtered_dropdown_provider* provider, UTL_postcard chosen);

    // Reads the filter text; a new one is stored and the items reloaded.
    void refresh() override;
    int32_t item_count() override { return static_cast<int32_t>(m_items.size()); }
    bool is_empty() override { return m_items.empty(); }
    std::string item_text(int32_t index) override;
    // The provider's current choice when it is one of the items; item_count() otherwise.
    int32_t selected_index() override;
    // Selects the item through the provider, then sends the chosen postcard.
    void choose(int32_t index) override;

    void reload();
    const std::vector<gui_dropdown_item>& items() const { return m_items; }
    const std::string& filter_text() const { return m_filter; }

private:
    gui_text_menu_provider* m_parent = nullptr; // always null: one flat list
    int32_t m_dropdown_id = -1;
    std::string m_filter;
    gui_filtered_dropdown_provider* m_provider = nullptr; // not owned
    std::vector<gui_dropdown_item> m_items;
    UTL_postcard m_chosen;
};

// The filter box's text provider: the text is the dropdown's filter text; an edit stores it and sends the change
// postcards registered under the edited id.
class filtered_dropdown_text_adapter : public gui_text_provider {
public:
    filtered_dropdown_text_adapter(gui_filtered_dropdown_provider* provider, int32_t dropdown_id);

    void get_text(int32_t id, std::string& out) override;
    bool set_text(int32_t id, const std::string& text) override;
    bool can_edit(int32_t) override { return true; }
    void add_change_listener(int32_t id, const UTL_postcard& postcard) override;

private:
    gui_filtered_dropdown_provider* m_provider = nullptr; // not owned
    std::unordered_map<int32_t, std::vector<UTL_postcard>> m_listeners;
    int32_t m_dropdown_id = -1;
};

// The popup's root: covers the whole window, takes every press, drag and wheel turn (a release on it, outside
// the list, sends its postcard) and places its one child, the list's container, by place_list.
class gui_dropdown_menu_popup_widget : public gui_widget {
public:
    gui_dropdown_menu_popup_widget(
        UTL_postcard outside_click, gui_filtered_dropdown* dropdown, int32_t placement, bool fit_width);

    std::string describe_widget() const override { return "dropdown menu popup widget"; }
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    gui_mouse_response mouse_wheel(float x, float y, float steps) override;
    void click_up(float x, float y, int32_t button) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    // 999999 both ways.
    void measure_width(int32_t& out) override { out = 999999; }
    void measure_height(int32_t, int32_t& out) override { out = 999999; }
    void layout() override;

    // The list's rectangle: below (or over) the dropdown, at least as wide as it, kept inside the window under
    // the dropdown's centre. Without a dropdown (it is gone) the child keeps its rectangle.
    gui_rect place_list();
    // The dropdown closed the popup: nothing here refers to it any more.
    void forget_dropdown() { m_dropdown = nullptr; }
    gui_filtered_dropdown* dropdown() const { return m_dropdown; }

private:
    UTL_postcard m_outside_click;
    gui_filtered_dropdown* m_dropdown = nullptr; // not owned; cleared when the dropdown closes the popup
    int32_t m_placement = gui_dropdown_below_or_up;
    bool m_fit_width = false;
};

// The open list's controller ("Filtered Dropdown WC"). Every key stops here; Enter and Escape close the list.
class filtered_dropdown_widget_controller : public gui_widget_controller, public gui_focus_listener {
public:
    filtered_dropdown_widget_controller(int32_t dropdown_id, gui_filtered_dropdown* dropdown,
        const std::string& bottom_image, gui_filtered_dropdown_provider* provider, UTL_postcard chosen,
        UTL_postcard close, int32_t placement, bool fit_width, bool filter_box, UTL_postcard filter_enter);
    ~filtered_dropdown_widget_controller() override;

    // Enter (13, 187) and Escape send the close postcard when the key goes down; every key is handled.
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;
    // The filter box (id 0) when there is one, else the controller.
    gui_commander* get_initial_focus() override;
    // Gives the focus to the initial target.
    void activate(bool flag) override;
    // The focus falling from the filter box back to this controller goes on to the list's focus group (id 1).
    void focus_changed(gui_commander* old_target, gui_commander* new_target) override;

    gui_dropdown_menu* list() const { return m_list; }
    gui_dropdown_menu_popup_widget* popup_widget() const;
    filtered_dropdown_menu_provider& menu_provider() { return m_menu_provider; }
    filtered_dropdown_text_adapter* text_adapter() const { return m_text_adapter.get(); }

private:
    // The destructor deletes the tree (which holds the list) before these go.
    filtered_dropdown_menu_provider m_menu_provider;
    std::unique_ptr<filtered_dropdown_text_adapter> m_text_adapter;
    gui_dropdown_menu* m_list = nullptr; // owned by the popup's tree
    UTL_postcard m_close;
};

class gui_filtered_dropdown : public gui_widget, public UTL_listener {
public:
    // Style 3, the skins "dropdown.png", "dropdown_expanded.png" and "dropdown_expanded_bottom.png", no filter
    // box, placement 2, label left-aligned with insets 8 and 33. The provider is not owned.
    gui_filtered_dropdown(int32_t id, gui_widget* parent, gui_filtered_dropdown_provider* provider);
    // Closes an open popup first.
    ~gui_filtered_dropdown() override;

    // The text of the current choice.
    std::string get_text() const override;
    // In the hit zone (the width by the closed image's height, centred vertically): toggles the list and stores
    // the press time. Elsewhere, while the list is open as this widget's overlay, the press goes to the popup.
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    // Within a second of the press and inside the bounds: nothing (the click that opened the list leaves it
    // open). Otherwise the visible list item under the point is chosen.
    void click_up(float x, float y, int32_t button) override;
    // Closes an open popup.
    void click_cancel(int32_t button) override;
    gui_widget* widget_at(float x, float y, int32_t& cursor) override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    // The open popup's tree, while it is the overlay.
    void draw_overlay(OGL_draw_context& context) override;
    // Another widget became the overlay: the list closes.
    void overlay_dismissed() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    // Any postcard of the popup: the list closes.
    void receive(int32_t message, intptr_t param) override;

    void open_popup();
    void close_popup();
    bool is_open() const { return m_popup != nullptr; }
    filtered_dropdown_widget_controller* popup() const { return m_popup; }
    // The press area: the bounds' width by the closed image's height, centred vertically.
    gui_rect hit_zone() const;
    // Lays the overlay-hosted popup out into the window under the dropdown.
    void layout_popup();

    // ---- Settings ----
    void set_text_style(int32_t style)
    {
        m_text_style = style;
        invalidate(gui_width_stale | gui_height_stale);
    }
    void set_closed_image(std::string image)
    {
        m_closed_image = std::move(image);
        invalidate(gui_width_stale | gui_height_stale);
    }
    void set_open_image(std::string image) { m_open_image = std::move(image); }
    void set_bottom_image(std::string image) { m_bottom_image = std::move(image); }
    void set_filter_box(bool on) { m_filter_box = on; }
    void set_placement(int32_t placement) { m_placement = placement; }
    // 0 left, 1 centre, 2 right.
    void set_label_alignment(int32_t alignment) { m_label_alignment = alignment; }
    void set_label_insets(int32_t left, int32_t right);

    gui_filtered_dropdown_provider* provider() const { return m_provider; }
    int32_t text_style() const { return m_text_style; }
    const std::string& closed_image() const { return m_closed_image; }
    const std::string& open_image() const { return m_open_image; }
    const std::string& bottom_image() const { return m_bottom_image; }
    bool filter_box() const { return m_filter_box; }
    int32_t placement() const { return m_placement; }
    double last_press_time() const { return m_last_press_time; }
    int32_t label_alignment() const { return m_label_alignment; }
    int32_t label_left_inset() const { return m_label_left_inset; }
    int32_t label_right_inset() const { return m_label_right_inset; }

private:
    bool hosts_popup_as_overlay() const;
    bool enabled() const;

    gui_filtered_dropdown_provider* m_provider = nullptr; // not owned
    int32_t m_text_style = 3;
    std::string m_closed_image = "dropdown.png";
    std::string m_open_image = "dropdown_expanded.png";
    std::string m_bottom_image = "dropdown_expanded_bottom.png";
    filtered_dropdown_widget_controller* m_popup = nullptr; // deleted after the frame it is closed in
    bool m_filter_box = false;
    int32_t m_placement = gui_dropdown_below_or_up;
    double m_last_press_time = -1.0e9;
    int32_t m_label_alignment = 0;
    int32_t m_label_left_inset = 8;
    int32_t m_label_right_inset = 33;
    // The widget of the popup's tree that took the press passed on while the list is this widget's overlay.
    gui_widget* m_popup_pressed = nullptr; // not owned; cleared when the popup closes
    // Cleared by the destructor: a call out (a choice, a popup handler) may delete this dropdown.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Shows an open list through the dropdown services, or as the dropdown's overlay when none are installed.
void gui_show_dropdown_popup(filtered_dropdown_widget_controller& popup, gui_filtered_dropdown& dropdown);
// Takes it away again; it is deleted after the frame.
void gui_remove_dropdown_popup(filtered_dropdown_widget_controller& popup);
