#pragma once
// The GUI editor: an in-program tool window for looking at and adjusting a widget tree while the program runs. On
// its left a hierarchy table of the widget it was opened on and that widget's descendants (eyes that hide and
// show, disclosure triangles, five tree-edit buttons), on its right the widget editor (gui_widget_editor.h) of the
// selected widget. A transparent companion window, the inspector ("inspector helper"), outlines the live
// interface: every widget's frame, the selected widget, and the widget under the pointer, which a click selects.
//
// The hierarchy part is generic: gui_hierarchy_contents shows a tree of any objects described by one record of
// callbacks per node type; gui_hierarchy_controller_internal adds the buttons. The editor registers two types, its
// own root and gui_widget. Node types are keyed by the address of a per-class tag (gui_hierarchy_type).
//
// Main thread only.

#include "core/GUI/gui_table.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/thread/UTL_broadcaster.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class gui_widget_editor;
class gui_widget_hierarchy_inspector;

// The key of a node type: any address unique to the class.
using gui_hierarchy_type = const void*;

// One node type's operations; a null entry means "not supported". The query flag of insert_child and remove_child:
// when it is given, nothing is done and it is set to whether the operation is possible.
struct gui_hierarchy_type_callbacks {
    int32_t (*child_count)(void* object, void* user) = nullptr;
    void (*child_name)(std::string& out, void* object, int32_t index, void* user) = nullptr;
    void* (*child_object)(void* object, int32_t index, void* user) = nullptr;
    gui_hierarchy_type (*child_type)(void* object, int32_t index, void* user) = nullptr;
    void* (*insert_child)(void* object, int32_t index, void* user, bool* query) = nullptr;
    void (*remove_child)(void* object, int32_t index, void* user, bool* query) = nullptr;
    void (*rename)(void* object, const std::string& text, void* user) = nullptr;
    // Swaps two neighbouring children.
    void (*move_child)(void* object, int32_t from, int32_t to, void* user) = nullptr;
    int32_t (*is_hidden)(void* object, void* user) = nullptr;
    void (*toggle_hidden)(void* object, bool alt_held, void* user) = nullptr;
    void* user = nullptr;
};

// What a selection broadcast carries (the parameter is its address, valid during the call).
struct gui_hierarchy_selection {
    void* object = nullptr;
    gui_hierarchy_type type = nullptr;
};

class gui_hierarchy_table_interface {
public:
    virtual ~gui_hierarchy_table_interface() = default;
    // Stores or replaces the type's record; the user pointer given here is passed to its entries.
    virtual void register_type(gui_hierarchy_type type, const gui_hierarchy_type_callbacks& callbacks, void* user) = 0;
};

class gui_hierarchy_controller {
public:
    virtual ~gui_hierarchy_controller() = default;
    // A new selection is stored and broadcast; then the focus row is scrolled into view.
    virtual void select(gui_hierarchy_type type, void* object) = 0;
    virtual void get_selection(gui_hierarchy_type& type, void*& object) = 0;
    // Expands the object's row and rebuilds.
    virtual void expand(void* object) = 0;
};

// The rows of a hierarchy: the root object's descendants, walked depth first through the expanded nodes, the first
// item of the walk as the top row. Column 0 is the eye (for types that hide), column 1 the name with indentation
// and disclosure.
class gui_hierarchy_contents final : public dynamic_table_content,
                                     public gui_hierarchy_table_interface,
                                     public UTL_broadcaster,
                                     public gui_hierarchy_controller {
public:
    struct row {
        std::string text;
        void* object = nullptr;
        gui_hierarchy_type type = nullptr;
        int32_t depth = 0;
    };

    // before: sent before a change, after: sent after it; the third is kept and never sent here.
    gui_hierarchy_contents(void* root, gui_hierarchy_type root_type, int32_t message, const UTL_postcard& before,
        const UTL_postcard& after, const UTL_postcard& third);

    // ---- gui_hierarchy_table_interface ----
    void register_type(gui_hierarchy_type type, const gui_hierarchy_type_callbacks& callbacks, void* user) override;

    // ---- gui_hierarchy_controller ----
    void select(gui_hierarchy_type type, void* object) override;
    void get_selection(gui_hierarchy_type& type, void*& object) override;
    void expand(void* object) override;

    // ---- The table ----
    int32_t column_count() override { return 2; }
    int32_t row_count() override { return static_cast<int32_t>(m_rows.size()); }
    void get_cell(int32_t column, int32_t row, pnl_cell_content& out) override;
    void set_cell(int32_t column, int32_t row, const pnl_cell_content& cell) override;
    void select_cell(int32_t column, int32_t row, bool extend) override;
    void toggle_disclosure(int32_t column, int32_t row) override;
    std::string column_title(int32_t) override { return "Name"; }
    bool can_drop_at(int32_t) override { return false; }
    void drop_at(int32_t) override { }
    std::pair<bool, bool> poll_changes() override { return { false, false }; }
    void get_focus_cell(int32_t& row, int32_t& column) override;

    // Walks the tree again; a selection still shown is broadcast again, one that went is cleared (and an empty
    // selection broadcast).
    void rebuild();

    // ---- The tree-edit buttons (1 remove, 2 add, 3 duplicate, 4 up, 5 down) ----
    bool button_enabled(int32_t id);
    void run_button(int32_t id);

    const std::vector<row>& rows() const { return m_rows; }
    void* root() const { return m_root; }
    bool is_expanded(void* object) const;
    const gui_hierarchy_type_callbacks* callbacks_of(gui_hierarchy_type type) const;

private:
    void walk(void* object, gui_hierarchy_type type, int32_t depth);
    void set_selection(gui_hierarchy_type type, void* object, bool scroll);
    void broadcast_selection();
    int32_t selection_row() const;
    // The selection's parent (the root for depth 0 or when none is found) and its index among the parent's
    // children (-1 when not found). False without a selection.
    bool selection_parent(void*& parent, gui_hierarchy_type& parent_type, int32_t& index) const;

    void* m_root = nullptr;
    gui_hierarchy_type m_root_type = nullptr;
    std::map<gui_hierarchy_type, gui_hierarchy_type_callbacks> m_types;
    std::vector<row> m_rows;
    std::map<void*, int32_t> m_expanded;
    void* m_selected = nullptr;
    gui_hierarchy_type m_selected_type = nullptr;
    int32_t m_message = 4;
    UTL_postcard m_before;
    UTL_postcard m_after;
    UTL_postcard m_third;
};

// The hierarchy's controller: five tree-edit buttons over the hierarchy table. Any message it receives rebuilds
// the rows.
class gui_hierarchy_controller_internal final : public gui_layout_widget_controller {
public:
    enum : int32_t { id_remove = 1, id_add = 2, id_duplicate = 3, id_up = 4, id_down = 5, id_table = 6 };
    using register_types_fn = void (*)(gui_hierarchy_table_interface& table, void* user);

    // listener (may be null) hears the selection broadcasts under message; rebuild_postcard (may be null), when
    // sent, rebuilds the rows.
    gui_hierarchy_controller_internal(register_types_fn register_types, void* register_user, void* root,
        gui_hierarchy_type root_type, UTL_listener* listener, int32_t message, UTL_postcard* rebuild_postcard,
        const UTL_postcard& before, const UTL_postcard& after, const UTL_postcard& third);
    ~gui_hierarchy_controller_internal() override;

    gui_hierarchy_contents& contents() { return *m_contents; }
    scrolling_table* table() const { return m_table; }

    using gui_layout_widget_controller::is_enabled;
    bool is_enabled(int32_t id) override;
    void execute(int32_t id) override;
    void receive(int32_t message, intptr_t param) override;

private:
    std::unique_ptr<gui_hierarchy_contents> m_contents; // destroyed before the base deletes the table
    scrolling_table* m_table = nullptr; // a child controller
    UTL_postcard m_before;
    UTL_postcard m_after;
    UTL_postcard m_third;
};

// The editor window's controller.
class gui_ui_editor final : public gui_layout_widget_controller {
public:
    enum : int32_t { id_left_pane = 0, id_right_pane = 1, id_panes = 2, id_split = 3 };
    static constexpr int32_t selection_message = 4;

    explicit gui_ui_editor(gui_widget* target);
    // Takes the inspector's window down.
    ~gui_ui_editor() override;

    // The type tags of the two registered types.
    static gui_hierarchy_type editor_type();
    static gui_hierarchy_type widget_type();

    gui_widget* target() const { return m_target; }
    gui_widget* edited() const { return m_edited; }
    gui_widget_editor* widget_editor() const { return m_widget_editor; }
    gui_widget_hierarchy_inspector* inspector() const { return m_inspector; }
    gui_hierarchy_controller_internal* hierarchy() const { return m_hierarchy; }

    // The split position (value 3, the left pane's width) and both panes shown (value 2).
    float get_value(int32_t id) override;
    void set_value(int32_t id, float value) override;
    // Message 4 (a selection): the widget editor is replaced by one for the selected widget.
    void receive(int32_t message, intptr_t param) override;

private:
    gui_widget* m_target = nullptr; // not owned
    gui_widget* m_edited = nullptr; // not owned
    gui_widget_editor* m_widget_editor = nullptr; // a child controller
    gui_widget_hierarchy_inspector* m_inspector = nullptr; // owned by its floating window
    gui_hierarchy_controller_internal* m_hierarchy = nullptr; // a child controller
    float m_split = 250.0f;
    UTL_postcard m_third;
    UTL_postcard m_after;
    UTL_postcard m_before;
};

// One filled rectangle of the inspector's outlines, in its colour.
struct gui_outline_fill {
    gui_rect rect;
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 0.0f;
};

// The transparent window over the interface that draws the outlines and picks widgets under the pointer.
class gui_widget_hierarchy_inspector final : public gui_widget_controller {
public:
    class inspector final : public gui_widget {
    public:
        explicit inspector(gui_widget_hierarchy_inspector* owner);
        void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override;
        gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;

    private:
        gui_widget_hierarchy_inspector* m_owner = nullptr; // not owned: the controller that owns this widget
    };

    gui_widget_hierarchy_inspector();

    // The deepest widget of the target's tree under the point (edges included), descending into the first child
    // that contains it; null outside the target.
    gui_widget* hovered_at(float x, float y) const;
    // The hovered widget at the shell's pointer, when "Select in View" is on.
    gui_widget* hovered() const;
    // What the overlay draws, in order, over the target's subtree clipped to its visible rectangle: a frame is four
    // bands inside the widget's own rectangle; the hovered widget 4 wide in yellow, the selected one (when shown)
    // 3 wide, turquoise or red when hidden, then filled faintly; every other widget 1 wide, green or red at half
    // alpha, when frames are shown. A widget clipped away is left out with its subtree unless it is hovered or
    // selected.
    std::vector<gui_outline_fill> outlines() const;

    bool show_selection = true;
    bool show_frames = false;
    bool select_in_view = false;
    gui_widget* target = nullptr; // not owned
    gui_widget* selected = nullptr; // not owned
    gui_hierarchy_controller* hierarchy = nullptr; // not owned
};

// Opens the GUI editor on the widget in a tool window ("GUI editor", (100, 100) to (900, 600), popped out into a
// system window of its own where the shell can make one). Answers the editor.
gui_ui_editor* gui_open_ui_editor(gui_widget* widget);

// The widget's row text: its description, or "Widget class <class>:<id>-<address> <text>" when that is empty.
std::string gui_hierarchy_widget_name(const gui_widget* widget);
