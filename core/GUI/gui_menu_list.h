#pragma once
// The menu list: gui_dropdown_menu shows a menu as a vertical list of items in a box (or a horizontal bar with
// drop-down boxes), with highlighting, separators, check marks, shortcut texts and sub-menu arrows, and reports
// the item the user clicks. It keeps no items of its own: every item comes from a menu provider, read afresh on
// each draw and measure. Providers form a tree (an item may lead to a sub-menu provider); the list keeps one box
// per open provider. The dropdown's popup (gui_dropdown.h) is the list's one user here: one provider, no
// sub-menus. Main thread only.

#include "core/GUI/gui_widget.h"

#include <cstdint>
#include <string>
#include <vector>

// What a menu provider tells about one item (get_item_in_tree).
struct gui_menu_item_record {
    std::string text;
    std::string shortcut;
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    class gui_text_menu_provider* submenu = nullptr; // not owned
};

// The menu provider interface. Item indexes count from 0. The *_in_tree operations act on a provider looked up
// in this provider's tree: this one when it is the provider asked for, else the sub-menu providers of its items,
// depth first in item order (an unknown provider: nothing happens, count 0).
class gui_text_menu_provider {
public:
    gui_text_menu_provider() = default;
    gui_text_menu_provider(const gui_text_menu_provider&) = delete;
    gui_text_menu_provider& operator=(const gui_text_menu_provider&) = delete;

    // The top provider, reached through parent_menu links.
    virtual gui_text_menu_provider* root();
    virtual void refresh_in_tree(gui_text_menu_provider* provider);
    virtual int32_t item_count_in_tree(gui_text_menu_provider* provider);
    // Fills the record of an item (a cleared record for an unknown provider or an index out of range).
    virtual void get_item_in_tree(gui_text_menu_provider* provider, int32_t index, gui_menu_item_record& out);
    virtual void choose_in_tree(gui_text_menu_provider* provider, int32_t index);
    virtual ~gui_text_menu_provider() = default;

    // Brings the items up to date; the list calls it every frame before drawing.
    virtual void refresh() = 0;
    virtual int32_t item_count() = 0;
    virtual bool is_empty() { return item_count() == 0; }
    virtual bool is_separator(int32_t index) = 0;
    virtual std::string item_text(int32_t index) = 0;
    // Shown at the item's right end; may be empty.
    virtual std::string item_shortcut(int32_t index) = 0;
    virtual bool is_enabled(int32_t index) = 0;
    virtual bool is_checked(int32_t index) = 0;
    // Shows the sub-menu arrow instead of a shortcut.
    virtual bool has_submenu_arrow(int32_t index) = 0;
    // The current choice; item_count() when there is none.
    virtual int32_t selected_index() = 0;
    virtual gui_text_menu_provider* submenu(int32_t index) = 0;
    // The same as submenu, as the tree walks and the item records use it.
    virtual gui_text_menu_provider* submenu_provider(int32_t index) { return submenu(index); }
    // The provider whose item leads here; null for a root.
    virtual gui_text_menu_provider* parent() = 0;
    virtual gui_text_menu_provider* parent_menu() { return parent(); }
    // The user chose the item.
    virtual void choose(int32_t index) = 0;
    virtual void choose_item(int32_t index) { choose(index); }

    // The tree lookup the *_in_tree operations use; null when the provider is not in this tree.
    gui_text_menu_provider* find_in_tree(gui_text_menu_provider* provider);
};

// A provider whose items change while it is shown: refresh reloads them. The base of the dropdown's provider.
class gui_dynamic_menu_provider : public gui_text_menu_provider { };

// A flat list of plain texts: no shortcuts, checks, sub-menus or parent; every item enabled; an item whose text
// is exactly "-" is a separator.
class gui_dropdown_dynamic_menu_provider : public gui_dynamic_menu_provider {
public:
    bool is_separator(int32_t index) override { return item_text(index) == "-"; }
    std::string item_shortcut(int32_t) override { return {}; }
    bool is_enabled(int32_t) override { return true; }
    bool is_checked(int32_t) override { return false; }
    bool has_submenu_arrow(int32_t) override { return false; }
    gui_text_menu_provider* submenu(int32_t) override { return nullptr; }
    gui_text_menu_provider* parent() override { return nullptr; }
};

// One open box of a menu: its provider and its rectangle relative to the origin (left, bottom, right, top; y up).
struct gui_menu_box {
    gui_text_menu_provider* provider = nullptr; // not owned
    double left = 0.0;
    double bottom = 0.0;
    double right = 0.0;
    double top = 0.0;
};

// Fit modes of gui_menu_layout.
enum gui_menu_fit : int32_t {
    gui_menu_fit_content = 0, // every box as wide as its content
    gui_menu_fit_every_box = 1, // every box at least as wide as the clip rectangle
    gui_menu_fit_root_box = 2, // only the root box is
};

// The geometry of a menu: the open boxes, the clip and the origin (whose left and top anchor the boxes).
struct gui_menu_layout {
    gui_text_menu_provider* root = nullptr; // not owned
    // 1: one vertical list; 0: a horizontal bar of top-level items with drop-down sub-menus.
    int32_t vertical = 1;
    std::vector<gui_menu_box> boxes;
    double clip_left = 0.0, clip_bottom = 0.0, clip_right = 0.0, clip_top = 0.0;
    double origin_left = 0.0, origin_bottom = 0.0, origin_right = 0.0, origin_top = 0.0;
    int32_t item_style = 0;
    int32_t fit = gui_menu_fit_every_box;
};

// The baseline that centres a text style's ascent between bottom and top, snapped to device pixels.
float gui_menu_center_baseline(int32_t style, float bottom, float top);

class gui_dropdown_menu : public gui_widget {
public:
    // Vertical, fit mode 1, every item style from the style id, no keyboard highlight; the root provider's box is
    // opened. The provider is not owned and must outlive the list.
    gui_dropdown_menu(int32_t id, gui_widget* parent, int32_t style, gui_text_menu_provider* root);

    // Sets the keyboard highlight to the first item (none when the list is empty) and accepts the focus.
    bool accepts_focus() const override;
    // An empty help text, handled.
    gui_mouse_response get_help_text(float x, float y, std::string& out) override;
    // The texts of the items inside the clip rectangle, each followed by one blank.
    std::string get_text() const override;
    // Each item inside the clip rectangle by its text (the first rectangle wins for equal texts).
    std::vector<gui_text_target> get_text_targets() const override;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    gui_mouse_response get_cursor(float x, float y, int32_t& cursor) override;
    // Chooses the item under the point through the root provider.
    void click_up(float x, float y, int32_t button) override;
    // Clears the keyboard highlight.
    void click_cancel(int32_t button) override;
    void layout() override;
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;

    // ---- Geometry ----
    // The rectangle of the provider's box relative to the origin.
    gui_menu_box box_rect(gui_text_menu_provider* provider) const;
    // Clip and origin become the rectangle; every open box is computed again, in order.
    void place_boxes(const gui_rect& rect);
    // The first open box containing the point, and in it the first item containing it; false when none.
    bool item_at(float x, float y, gui_text_menu_provider*& provider, int32_t& index) const;
    // An item's absolute rectangle (left, bottom, right, top); false when the provider has no open box.
    bool item_rect(gui_text_menu_provider* provider, int32_t index, double& left, double& bottom, double& right,
        double& top) const;
    int32_t item_height(gui_text_menu_provider* provider, int32_t index) const;
    int32_t item_width(gui_text_menu_provider* provider, int32_t index) const;

    // The item drawn highlighted without the mouse: the keyboard highlight, else the root's current choice;
    // -1 none.
    int32_t highlighted_index() const;
    int32_t keyboard_highlight() const { return m_keyboard_highlight; }
    void set_keyboard_highlight(int32_t index) { m_keyboard_highlight = index; }
    const gui_menu_layout& menu_layout() const { return m_layout; }
    gui_menu_layout& menu_layout() { return m_layout; }
    gui_text_menu_provider* root_provider() const { return m_root; }

private:
    void draw_box(OGL_draw_context& context, const gui_menu_box& box) const;
    void draw_item(OGL_draw_context& context, gui_text_menu_provider* provider, int32_t index, bool highlighted) const;
    bool any_checked(gui_text_menu_provider* provider) const;
    bool box_meets_clip(const gui_menu_box& box) const;
    bool item_inside_clip(double left, double bottom, double right, double top) const;
    bool is_open_box(const gui_text_menu_provider* provider) const;
    const gui_menu_box* find_box(const gui_text_menu_provider* provider) const;

    gui_menu_layout m_layout;
    int32_t m_item_style = 0;
    int32_t m_disabled_item_style = 0;
    mutable int32_t m_keyboard_highlight = -1; // accepts_focus sets it
    gui_text_menu_provider* m_root = nullptr; // not owned
};
