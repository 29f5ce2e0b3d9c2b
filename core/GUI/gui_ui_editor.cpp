/*
 * Builds an editor window for a live widget tree: a table of the tree on the left, an editor for
 * the selected widget on the right, and an overlay that outlines widgets and lets a press pick
 * one. The table knows nothing of widgets; it walks opaque object pointers through callbacks
 * registered under type keys, so types must be registered before the first rebuild. Picks from the
 * table and the overlay both go through set_selection, whose broadcast reaches the editor's
 * receive, and that swaps the right pane and tells the overlay what to highlight. Rows are a
 * snapshot and go stale until the next rebuild.
 */
#include "core/GUI/gui_ui_editor.h"

#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_switcher.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/GUI/gui_widget_editor.h"
#include "core/OGL/OGL_draw_context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <typeinfo>

namespace {

constexpr int32_t k_before_message = 5;
constexpr int32_t k_after_message = 6;
constexpr int32_t k_third_message = 7;
constexpr int32_t k_checkbox_style = 49;
constexpr int32_t k_editor_style = 95;

// The tags whose addresses key the two node types.
const char g_editor_tag = 0;
// Both tags hold 0, but they are separate objects with different addresses, so the two keys never
// compare equal.
const char g_widget_tag = 0;

// The objects of widget rows were valid when the rows were built; the tree may have changed since, so every use
// asks first whether the widget is still in a live tree.
gui_widget* live_widget(void* object)
{
    // The cast only undoes a conversion from gui_widget*, so a caller must not turn a pointer to a
    // derived type straight into void*.
    auto* widget = static_cast<gui_widget*>(object);
    return gui_widget_is_live(widget) ? widget : nullptr;
}

// ---- The gui_widget type ----

int32_t widget_child_count(void* object, void*)
{
    const gui_widget* widget = live_widget(object);
    return widget ? widget->child_count() : 0;
}

// The index is checked against the present child count, because children may have gone since the
// caller counted them; a bad index gives an empty name.
void widget_child_name(std::string& out, void* object, int32_t index, void*)
{
    const gui_widget* widget = live_widget(object);
    out = widget && index >= 0 && index < widget->child_count() ? gui_hierarchy_widget_name(widget->child(index))
                                                                : std::string();
}

void* widget_child_object(void* object, int32_t index, void*)
{
    const gui_widget* widget = live_widget(object);
    return widget && index >= 0 && index < widget->child_count() ? widget->child(index) : nullptr;
}

gui_hierarchy_type widget_child_type(void*, int32_t, void*) { return gui_ui_editor::widget_type(); }

int32_t widget_is_hidden(void* object, void*)
{
    const gui_widget* widget = live_widget(object);
    return widget && widget->get_effective_alpha() < 0.5f ? 1 : 0;
}

void widget_toggle_hidden(void* object, bool, void*)
{
    gui_widget* widget = live_widget(object);
    if (!widget)
        return;
    // The old alpha is not remembered: 0.8 becomes 0 and the next toggle makes it 1, not 0.8.
    widget->set_alpha(widget->get_effective_alpha() > 0.5f ? 0.0f : 1.0f);
}

// ---- The editor's own type: one child, the target ----

int32_t editor_child_count(void* object, void*)
{
    const auto* editor = static_cast<gui_ui_editor*>(object);
    // With a dead target the editor has no children, so the next rebuild leaves the table without
    // rows.
    return gui_widget_is_live(editor->target()) ? 1 : 0;
}

void editor_child_name(std::string& out, void* object, int32_t, void*)
{
    const auto* editor = static_cast<gui_ui_editor*>(object);
    out = gui_widget_is_live(editor->target()) ? gui_hierarchy_widget_name(editor->target()) : std::string();
}

// The pointer is handed out unchecked; walk and selection_parent ask for it only after
// editor_child_count has found the target live.
void* editor_child_object(void* object, int32_t, void*) { return static_cast<gui_ui_editor*>(object)->target(); }

void register_editor_types(gui_hierarchy_table_interface& table, void* user)
{
    // Both records can be locals because register_type stores a copy. The editor's record has no
    // hide callbacks, and neither record sets one to insert, remove, move or rename.
    gui_hierarchy_type_callbacks editor;
    editor.child_count = editor_child_count;
    editor.child_name = editor_child_name;
    editor.child_object = editor_child_object;
    editor.child_type = widget_child_type;
    table.register_type(gui_ui_editor::editor_type(), editor, user);

    gui_hierarchy_type_callbacks widget;
    widget.child_count = widget_child_count;
    widget.child_name = widget_child_name;
    widget.child_object = widget_child_object;
    widget.child_type = widget_child_type;
    widget.is_hidden = widget_is_hidden;
    widget.toggle_hidden = widget_toggle_hidden;
    table.register_type(gui_ui_editor::widget_type(), widget, user);
}

} // namespace

// Prefers the widget's own description. Otherwise the name is put together from class, id and
// address, which tells apart two widgets of the same class and id, followed by the widget's
// message text. Null gives an empty string.
std::string gui_hierarchy_widget_name(const gui_widget* widget)
{
    if (!widget)
        return {};
    std::string text = widget->describe_widget();
    if (!text.empty())
        return text;
    // snprintf cuts a long class name to fit and still terminates the string; the message text is
    // appended outside this limit.
    char head[256];
    std::snprintf(head, sizeof head, "Widget class %s:%d-%p ", typeid(*widget).name(), widget->id(),
        static_cast<const void*>(widget));
    return head + widget->text_for_messages();
}

// ---- The hierarchy's rows ----

gui_hierarchy_contents::gui_hierarchy_contents(void* root, gui_hierarchy_type root_type, int32_t message,
    const UTL_postcard& before, const UTL_postcard& after, const UTL_postcard& third)
    : m_root(root)
    , m_root_type(root_type)
    , m_message(message)
    , m_before(before)
    , m_after(after)
    , m_third(third)
{
    // The root has no row of its own that could be opened, and walk stops at an object that is not
    // expanded, so without this the table would stay empty.
    m_expanded[root] = 1;
}

void gui_hierarchy_contents::register_type(
    gui_hierarchy_type type, const gui_hierarchy_type_callbacks& callbacks, void* user)
{
    // The user argument replaces whatever the caller left in the record's user field. Registering
    // a type again replaces its earlier record.
    gui_hierarchy_type_callbacks record = callbacks;
    record.user = user;
    m_types[type] = record;
}

const gui_hierarchy_type_callbacks* gui_hierarchy_contents::callbacks_of(gui_hierarchy_type type) const
{
    const auto found = m_types.find(type);
    return found == m_types.end() ? nullptr : &found->second;
}

// An object without an entry counts as collapsed. Entries are kept by address across rebuilds, so
// reopening a parent shows its descendants opened or closed as they were before.
bool gui_hierarchy_contents::is_expanded(void* object) const
{
    const auto found = m_expanded.find(object);
    return found != m_expanded.end() && found->second != 0;
}

// Depth first, parent before children. Only children get rows, not the object passed in; rebuild
// starts at depth -1 so that the root's children come out at depth 0. An unregistered type, or one
// without child_count, ends the branch.
void gui_hierarchy_contents::walk(void* object, gui_hierarchy_type type, int32_t depth)
{
    const gui_hierarchy_type_callbacks* callbacks = callbacks_of(type);
    if (!callbacks || !callbacks->child_count || !is_expanded(object))
        return;
    const int32_t count = callbacks->child_count(object, callbacks->user);
    for (int32_t i = 0; i < count; ++i) {
        row item;
        if (callbacks->child_name)
            callbacks->child_name(item.text, object, i, callbacks->user);
        item.object = callbacks->child_object ? callbacks->child_object(object, i, callbacks->user) : nullptr;
        item.type = callbacks->child_type ? callbacks->child_type(object, i, callbacks->user) : nullptr;
        item.depth = depth + 1;
        // The row goes in before the recursion so that it precedes its descendants. The recursion
        // may reallocate m_rows, which is harmless here because item is a local copy.
        m_rows.push_back(item);
        walk(item.object, item.type, depth + 1);
    }
}

// Say the root has children A and B, and A is open with a child A1. The walk yields A, A1, B, and
// after the reversal B is row 0, A1 row 1 and A row 2. The selection is tracked by object and not
// by row number, so it survives as long as its object still has a row.
void gui_hierarchy_contents::rebuild()
{
    m_rows.clear();
    walk(m_root, m_root_type, -1);
    // Rows count from the bottom: the walk's first item becomes the top row.
    std::reverse(m_rows.begin(), m_rows.end());
    // The selection is broadcast again even though it has not changed, so a listener can renew
    // what it built for the earlier state of the tree; gui_ui_editor makes a new widget editor
    // each time.
    if (m_selected && selection_row() >= 0) {
        invalidate_views();
        broadcast_selection();
        return;
    }
    // The selected object has no row any more, because it left the tree or because a node above it
    // was collapsed. The listeners are told of the empty selection.
    if (m_selected) {
        m_selected = nullptr;
        m_selected_type = nullptr;
        broadcast_selection();
    }
    invalidate_views();
}

// The result is -1 when nothing is selected and also when the selected object has no row at
// present, so callers must check it before indexing m_rows.
int32_t gui_hierarchy_contents::selection_row() const
{
    if (!m_selected)
        return -1;
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].object == m_selected)
            return static_cast<int32_t>(i);
    return -1;
}

void gui_hierarchy_contents::broadcast_selection()
{
    // This lives on the stack and the message carries its address, so a receiver must copy what it
    // needs and not keep the pointer.
    gui_hierarchy_selection selection { m_selected, m_selected_type };
    broadcast(m_message, reinterpret_cast<intptr_t>(&selection));
}

void gui_hierarchy_contents::set_selection(gui_hierarchy_type type, void* object, bool scroll)
{
    // Selecting the same object again sends nothing, but a requested scroll still happens. Only
    // the object is compared, not its type.
    if (object != m_selected) {
        m_selected = object;
        m_selected_type = type;
        broadcast_selection();
    }
    if (scroll)
        scroll_focus_into_view();
}

void gui_hierarchy_contents::select(gui_hierarchy_type type, void* object) { set_selection(type, object, true); }

void gui_hierarchy_contents::get_selection(gui_hierarchy_type& type, void*& object)
{
    type = m_selected_type;
    object = m_selected;
}

// Each call rebuilds all rows and, with a selection, broadcasts. Expanding an object that has no
// row yet is allowed; it shows once everything above it is open.
void gui_hierarchy_contents::expand(void* object)
{
    m_expanded[object] = 1;
    rebuild();
}

void gui_hierarchy_contents::get_cell(int32_t column, int32_t row_index, pnl_cell_content& out)
{
    // A row out of range leaves out as the caller filled it.
    if (row_index < 0 || row_index >= row_count())
        return;
    const row& item = m_rows[static_cast<size_t>(row_index)];
    const gui_hierarchy_type_callbacks* callbacks = callbacks_of(item.type);
    out.selectable = 1;
    // The second test matters for rows whose object is null: they would otherwise show as selected
    // whenever nothing is selected.
    out.selected = item.object == m_selected && m_selected ? 1 : 0;
    if (column == 0) {
        // Types without is_hidden leave column 0 without a kind, so their rows offer no show/hide
        // control here.
        if (callbacks && callbacks->is_hidden) {
            out.kind = pnl_cell_show_hide;
            out.int_value = callbacks->is_hidden(item.object, callbacks->user);
            out.editable = 1;
        }
        return;
    }
    if (column != 1)
        return;
    out.kind = pnl_cell_text;
    out.text = item.text;
    out.editable = callbacks && callbacks->rename ? 1 : 0;
    out.depth = item.depth;
    // A leaf is a row whose type cannot have children at all. A widget that merely has none at the
    // moment still shows an open or closed mark.
    if (!callbacks || !callbacks->child_count)
        out.disclosure = pnl_disclosure_leaf;
    else
        out.disclosure = is_expanded(item.object) ? pnl_disclosure_open : pnl_disclosure_closed;
}

void gui_hierarchy_contents::set_cell(int32_t column, int32_t row_index, const pnl_cell_content& cell)
{
    if (row_index < 0 || row_index >= row_count())
        return;
    // A copy and not a reference, because the postcards and callbacks below run other code, and a
    // rebuild clears m_rows.
    const row item = m_rows[static_cast<size_t>(row_index)];
    const gui_hierarchy_type_callbacks* callbacks = callbacks_of(item.type);
    if (!callbacks)
        return;
    // The cell's value is not read for column 0: any edit there flips the present state. The
    // before and after cards enclose the change. Hiding keeps the rows as they are, while a rename
    // changes a row's text and therefore rebuilds.
    if (column == 0 && callbacks->toggle_hidden) {
        m_before.send();
        // The shell reports no Alt state to the toolkit; the types here ignore it.
        callbacks->toggle_hidden(item.object, false, callbacks->user);
        m_after.send();
    } else if (column == 1 && callbacks->rename) {
        m_before.send();
        callbacks->rename(item.object, cell.text, callbacks->user);
        m_after.send();
        rebuild();
    }
}

void gui_hierarchy_contents::select_cell(int32_t, int32_t row_index, bool)
{
    if (row_index < 0 || row_index >= row_count())
        return;
    const row item = m_rows[static_cast<size_t>(row_index)];
    // No scroll is asked for here, unlike in select, whose object may be on a row out of view.
    set_selection(item.type, item.object, false);
}

void gui_hierarchy_contents::toggle_disclosure(int32_t, int32_t row_index)
{
    if (row_index < 0 || row_index >= row_count())
        return;
    // The object is taken out first because rebuild replaces the rows. Collapsing a node above the
    // selected row also drops the selection, since that row disappears.
    void* object = m_rows[static_cast<size_t>(row_index)].object;
    m_expanded[object] = is_expanded(object) ? 0 : 1;
    rebuild();
}

void gui_hierarchy_contents::get_focus_cell(int32_t& row_index, int32_t& column)
{
    // The row is -1 when the selection has no row. Column 1 is the one with the name.
    row_index = selection_row();
    column = 1;
}

// Finds the selected object's parent from the rows and its index from the parent's current
// children. It returns false without a selected row, but true with index -1 when the parent no
// longer lists the object, so callers test index as well.
bool gui_hierarchy_contents::selection_parent(void*& parent, gui_hierarchy_type& parent_type, int32_t& index) const
{
    const int32_t at = selection_row();
    if (!m_selected || at < 0)
        return false;
    // A row at depth 0 has no parent row; its parent is the root.
    parent = m_root;
    parent_type = m_root_type;
    const int32_t depth = m_rows[static_cast<size_t>(at)].depth;
    // The rows above a row lie towards the top of the table, that is at higher indices.
    if (depth > 0) {
        // The walk puts a parent before all its descendants, so the first row upwards that is one
        // level shallower is the parent. With B, A1, A in rows 0 to 2 at depths 0, 1, 0, the
        // search from A1 starts at row 2 and finds A.
        for (size_t i = static_cast<size_t>(at) + 1; i < m_rows.size(); ++i) {
            if (m_rows[i].depth == depth - 1) {
                parent = m_rows[i].object;
                parent_type = m_rows[i].type;
                break;
            }
        }
    }
    index = -1;
    const gui_hierarchy_type_callbacks* callbacks = callbacks_of(parent_type);
    if (callbacks && callbacks->child_count && callbacks->child_object) {
        const int32_t count = callbacks->child_count(parent, callbacks->user);
        for (int32_t i = 0; i < count; ++i) {
            if (callbacks->child_object(parent, i, callbacks->user) == m_selected) {
                index = i;
                break;
            }
        }
    }
    return true;
}

// The insert and remove callbacks serve two purposes: given a pointer to possible they are asked
// whether the action can be done, and given null, as in run_button, they do it. A callback that
// leaves possible alone counts as a no.
bool gui_hierarchy_contents::button_enabled(int32_t id)
{
    void* parent = nullptr;
    gui_hierarchy_type parent_type = nullptr;
    int32_t index = -1;
    const bool has_parent = selection_parent(parent, parent_type, index);
    const gui_hierarchy_type_callbacks* parent_callbacks = has_parent ? callbacks_of(parent_type) : nullptr;
    bool possible = false;
    switch (id) {
    case gui_hierarchy_controller_internal::id_remove:
        if (!parent_callbacks || !parent_callbacks->remove_child || index < 0)
            return false;
        parent_callbacks->remove_child(parent, index, parent_callbacks->user, &possible);
        return possible;
    // Add works on the selected object itself, or on the root when nothing is selected, and passes
    // the child count as the index. Duplicate works on the parent and passes the index of the
    // existing child.
    case gui_hierarchy_controller_internal::id_add: {
        void* target = m_selected ? m_selected : m_root;
        const gui_hierarchy_type_callbacks* callbacks = callbacks_of(m_selected ? m_selected_type : m_root_type);
        if (!callbacks || !callbacks->insert_child || !callbacks->child_count)
            return false;
        (void)callbacks->insert_child(
            target, callbacks->child_count(target, callbacks->user), callbacks->user, &possible);
        return possible;
    }
    case gui_hierarchy_controller_internal::id_duplicate:
        if (!parent_callbacks || !parent_callbacks->insert_child || index < 0)
            return false;
        (void)parent_callbacks->insert_child(parent, index, parent_callbacks->user, &possible);
        return possible;
    // Of three children, index 0 can only go down, index 2 only up and index 1 both ways. An index
    // of -1 allows neither.
    case gui_hierarchy_controller_internal::id_up:
        return parent_callbacks && parent_callbacks->move_child && index > 0;
    case gui_hierarchy_controller_internal::id_down:
        return parent_callbacks && parent_callbacks->move_child && parent_callbacks->child_count && index >= 0
            && index < parent_callbacks->child_count(parent, parent_callbacks->user) - 1;
    default:
        return true;
    }
}

void gui_hierarchy_contents::run_button(int32_t id)
{
    // The range test relies on id_remove being the lowest and id_down the highest of the five ids.
    // It is needed because button_enabled says yes to ids it does not know. Passing button_enabled
    // also guarantees the main callback each case below calls, so those are not tested for null
    // again.
    if (id < gui_hierarchy_controller_internal::id_remove || id > gui_hierarchy_controller_internal::id_down
        || !button_enabled(id))
        return;
    void* parent = nullptr;
    gui_hierarchy_type parent_type = nullptr;
    int32_t index = -1;
    const bool has_parent = selection_parent(parent, parent_type, index);
    const gui_hierarchy_type_callbacks* parent_callbacks = has_parent ? callbacks_of(parent_type) : nullptr;
    m_before.send();
    switch (id) {
    case gui_hierarchy_controller_internal::id_remove:
        parent_callbacks->remove_child(parent, index, parent_callbacks->user, nullptr);
        m_selected = nullptr;
        m_selected_type = nullptr;
        rebuild();
        break;
    case gui_hierarchy_controller_internal::id_add: {
        void* target = m_selected ? m_selected : m_root;
        const gui_hierarchy_type_callbacks* callbacks = callbacks_of(m_selected ? m_selected_type : m_root_type);
        // The count is read before the insertion, so afterwards n is the index of the appended
        // child, and child_type is asked about that one.
        const int32_t n = callbacks->child_count(target, callbacks->user);
        void* added = callbacks->insert_child(target, n, callbacks->user, nullptr);
        const gui_hierarchy_type type = callbacks->child_type ? callbacks->child_type(target, n, callbacks->user)
                                                              : nullptr;
        set_selection(type, added, false);
        rebuild();
        break;
    }
    case gui_hierarchy_controller_internal::id_duplicate: {
        const int32_t n = parent_callbacks->child_count ? parent_callbacks->child_count(parent, parent_callbacks->user)
                                                        : 0;
        void* added = parent_callbacks->insert_child(parent, index, parent_callbacks->user, nullptr);
        const gui_hierarchy_type type
            = parent_callbacks->child_type ? parent_callbacks->child_type(parent, n, parent_callbacks->user) : nullptr;
        set_selection(type, added, false);
        rebuild();
        break;
    }
    case gui_hierarchy_controller_internal::id_up:
    case gui_hierarchy_controller_internal::id_down: {
        const int32_t to = id == gui_hierarchy_controller_internal::id_up ? index - 1 : index + 1;
        // The callback gets the lower index first in both directions: moving child 2 up and moving
        // child 1 down both pass 1 and 2.
        parent_callbacks->move_child(parent, std::min(index, to), std::max(index, to), parent_callbacks->user);
        rebuild();
        // The child is asked for again at its new place instead of reusing m_selected, which also
        // suits types whose object pointers depend on the position. The selection then scrolls so
        // that the moved row stays in view.
        void* moved = parent_callbacks->child_object ? parent_callbacks->child_object(parent, to, parent_callbacks->user)
                                                     : nullptr;
        const gui_hierarchy_type type
            = parent_callbacks->child_type ? parent_callbacks->child_type(parent, to, parent_callbacks->user) : nullptr;
        set_selection(type, moved, true);
        break;
    }
    default:
        break;
    }
    m_after.send();
}

// ---- The hierarchy's controller ----

gui_hierarchy_controller_internal::gui_hierarchy_controller_internal(register_types_fn register_types,
    void* register_user, void* root, gui_hierarchy_type root_type, UTL_listener* listener, int32_t message,
    UTL_postcard* rebuild_postcard, const UTL_postcard& before, const UTL_postcard& after, const UTL_postcard& third)
    : gui_layout_widget_controller("hierarchy")
    , m_contents(std::make_unique<gui_hierarchy_contents>(root, root_type, message, before, after, third))
    , m_before(before)
    , m_after(after)
    , m_third(third)
{
    // This must come before the rebuild, because walk produces no rows for a type that has no
    // callbacks yet.
    if (register_types)
        register_types(*m_contents, register_user);
    m_contents->rebuild();
    if (listener)
        UTL_subscribe(*m_contents, *listener);
    // Whoever owns this card can refresh the table by sending it; receive rebuilds whatever the
    // message is.
    if (rebuild_postcard)
        UTL_subscribe(*rebuild_postcard, *this);
    {
        // The button row is packed at the bottom first and the table's placeholder fills what is
        // left. The placeholder has to exist before embed_controller can put the table in its
        // place.
        v11_ui_builder b(this, false);
        b.begin_packer("gui_hierarchy_controller outer packer");
        b.pack_bottom();
        b.begin_row_spaced(0, 0, 0, 0, 0, 8, 8, "btns");
        b.add_icon_button("particle_editor/plus.png", id_add, false, false);
        b.add_icon_button("particle_editor/minus.png", id_remove, false, false);
        b.add_icon_button("particle_editor/dupe.png", id_duplicate, false, false);
        b.add_icon_button("particle_editor/up.png", id_up, false, false);
        b.add_icon_button("particle_editor/down.png", id_down, false, false);
        b.end_container();
        b.pack_fill();
        b.add_placeholder(id_table);
        b.end_container();
        b.finish();
    }
    pnl_table_style style;
    pnl_table_style_preset(style, 0);
    // The table gets a plain pointer to its contents, while m_contents keeps the ownership.
    m_table = new scrolling_table("Hierarchy", m_contents.get(), false, false, 30, style);
    // Column 0 is the show/hide cell and column 1 the name; get_cell and set_cell test for these
    // numbers.
    m_table->table()->set_column(0, 25, 0);
    m_table->table()->set_column(1, 120, 1);
    embed_controller(id_table, m_table);
}

gui_hierarchy_controller_internal::~gui_hierarchy_controller_internal() = default;

bool gui_hierarchy_controller_internal::is_enabled(int32_t id) { return m_contents->button_enabled(id); }

void gui_hierarchy_controller_internal::execute(int32_t id) { m_contents->run_button(id); }

void gui_hierarchy_controller_internal::receive(int32_t, intptr_t) { m_contents->rebuild(); }

// ---- The inspector ----

namespace {

// Four bands of thickness m lying inside r. The side bands leave out the corners, because a
// translucent colour would be blended twice there. For a rectangle from 0, 0 to 100, 50 and m = 4
// the bottom band covers y 0 to 4, the top one 46 to 50 and the sides 4 to 46.
void add_frame(std::vector<gui_outline_fill>& out, const gui_rect& r, int32_t m, float red, float green, float blue,
    float alpha)
{
    if (m <= 0)
        return;
    const auto band = [&](const gui_rect& rect) { out.push_back({ rect, red, green, blue, alpha }); };
    band({ r.left, r.bottom, r.right, r.bottom + m });
    band({ r.left, r.top - m, r.right, r.top });
    band({ r.left, r.bottom + m, r.left + m, r.top - m });
    band({ r.right - m, r.bottom + m, r.right, r.top - m });
}

// Unlike gui_rect::contains, the right and top edges count as inside, so a widget of zero width or
// height can still be hit. Neighbours that touch share their common edge.
bool inside_with_edges(const gui_rect& r, int32_t x, int32_t y)
{
    return x >= r.left && x <= r.right && y >= r.bottom && y <= r.top;
}

void add_outlines(std::vector<gui_outline_fill>& out, const gui_widget_hierarchy_inspector& owner,
    const gui_widget* hovered, const gui_widget* widget, const gui_rect& clip)
{
    const gui_rect& own = widget->bounds();
    const gui_rect clipped = own.intersect(clip);
    const bool is_selected = widget == owner.selected;
    // A widget with nothing inside the clip is left out together with its whole subtree, unless it
    // is itself hovered or selected. The clip only decides this; the frames below follow the full
    // bounds.
    if (clipped.is_empty() && !is_selected && widget != hovered)
        return;
    const bool visible = widget->get_effective_alpha() > 0.5f;
    // Hover wins over selection, and selection over the plain frame, so a widget gets one kind of
    // outline. A selected widget that is hidden is framed in red, and plain frames also turn red
    // for hidden widgets.
    if (widget == hovered) {
        add_frame(out, own, 4, 1.0f, 1.0f, 0.0f, 1.0f);
    } else if (is_selected) {
        if (owner.show_selection) {
            if (visible)
                add_frame(out, own, 3, 0.0f, 1.0f, 0.8f, 1.0f);
            else
                add_frame(out, own, 3, 1.0f, 0.0f, 0.0f, 1.0f);
            out.push_back({ own, 0.0f, 1.0f, 0.8f, 0.1f });
        }
    } else if (owner.show_frames) {
        add_frame(out, own, 1, visible ? 0.0f : 1.0f, visible ? 1.0f : 0.0f, 0.0f, 0.5f);
    }
    // Children are added after their parent and so are drawn over it. They inherit the narrowed
    // clip.
    for (const gui_widget* child : widget->children())
        add_outlines(out, owner, hovered, child, clipped);
}

} // namespace

gui_widget_hierarchy_inspector::inspector::inspector(gui_widget_hierarchy_inspector* owner)
    : gui_widget(-1, nullptr, 0)
    , m_owner(owner)
{
}

void gui_widget_hierarchy_inspector::inspector::draw(OGL_draw_context& context, const gui_rect&, const gui_rect&)
{
    // The list is worked out afresh on every draw, so the outlines follow layout, hover and
    // selection without any notification.
    for (const gui_outline_fill& fill : m_owner->outlines()) {
        context.set_color(fill.red, fill.green, fill.blue, fill.alpha);
        gui_fill_rect(context, fill.rect);
    }
}

// Without a hovered widget, which is also the case while select_in_view is off, the press is
// reported as not handled.
gui_mouse_response gui_widget_hierarchy_inspector::inspector::mouse_down(float, float, int32_t, int32_t)
{
    gui_widget* hovered = m_owner->hovered();
    if (!hovered || !m_owner->hierarchy)
        return gui_mouse_response::no();
    gui_hierarchy_controller* hierarchy = m_owner->hierarchy;
    gui_widget* target = m_owner->target;
    // Expanding rebuilds the rows, which replaces the widget editor: the widgets themselves stay.
    for (gui_widget* widget = hovered; widget && widget != target; widget = widget->parent())
        hierarchy->expand(widget);
    // The loop stops short of the target, so it is opened here. Selecting comes last because
    // hovered has a row to scroll to only when everything above it is open.
    hierarchy->expand(target);
    hierarchy->select(gui_ui_editor::widget_type(), hovered);
    return gui_mouse_response::yes();
}

gui_widget_hierarchy_inspector::gui_widget_hierarchy_inspector()
    : gui_widget_controller("inspector helper")
{
    set_root_widget(new inspector(this));
}

// Goes down from the target, taking at each level the first child that contains the point, and
// does not come back to try a sibling. Alpha plays no part, so hidden widgets can be picked. A
// child's area outside its parent is not found, since the parent must contain the point first.
gui_widget* gui_widget_hierarchy_inspector::hovered_at(float x, float y) const
{
    if (!gui_widget_is_live(target))
        return nullptr;
    const auto px = static_cast<int32_t>(x);
    const auto py = static_cast<int32_t>(y);
    if (!inside_with_edges(target->bounds(), px, py))
        return nullptr;
    gui_widget* deepest = target;
    bool descended = true;
    while (descended) {
        descended = false;
        for (gui_widget* child : deepest->children()) {
            if (inside_with_edges(child->bounds(), px, py)) {
                deepest = child;
                descended = true;
                break;
            }
        }
    }
    return deepest;
}

std::vector<gui_outline_fill> gui_widget_hierarchy_inspector::outlines() const
{
    std::vector<gui_outline_fill> out;
    gui_rect visible;
    // A dead target or one without a visible part gives an empty list, and the overlay draws
    // nothing.
    if (!gui_widget_is_live(target) || !target->get_visible_rect(visible))
        return out;
    add_outlines(out, *this, hovered(), target, visible);
    return out;
}

gui_widget* gui_widget_hierarchy_inspector::hovered() const
{
    if (!select_in_view)
        return nullptr;
    float x = 0.0f;
    float y = 0.0f;
    gui_mouse_position(x, y);
    // hovered_at truncates towards zero, so the position is floored first: -0.5 becomes -1 and not
    // 0.
    return hovered_at(std::floor(x), std::floor(y));
}

// ---- The editor ----

gui_hierarchy_type gui_ui_editor::editor_type() { return &g_editor_tag; }
gui_hierarchy_type gui_ui_editor::widget_type() { return &g_widget_tag; }

gui_ui_editor::gui_ui_editor(gui_widget* target)
    : gui_layout_widget_controller("ui editor")
    , m_target(target)
{
    // Made before the layout because the checkboxes below bind directly to its fields.
    m_inspector = new gui_widget_hierarchy_inspector;
    m_inspector->target = target;
    const float scale = gui_ui_scale();
    {
        v11_ui_builder b(this, false);
        gui_widget* packer = b.begin_packer("ui_editor");
        packer->set_float(gui_padding_horizontal, 8.0f * scale);
        packer->set_float(gui_padding_vertical, 8.0f * scale);
        b.pack_top();
        b.begin_row_spaced(0, 0, 0, 0, 0, 8, 8, "top buttons");
        b.add_bound_checkbox("Show Selection", bind_bool(&m_inspector->show_selection), k_checkbox_style);
        b.add_bound_checkbox("Show Frames", bind_bool(&m_inspector->show_frames), k_checkbox_style);
        b.add_bound_checkbox("Select in View", bind_bool(&m_inspector->select_in_view), k_checkbox_style);
        b.end_container();
        b.pack_fill();
        auto* splitter = new gui_splitter_widget(0, id_panes, id_panes, id_split, nullptr, b.skin(), this);
        b.add_widget(splitter);
        // The scaled limit is truncated: 5 units at a scale of 1.5 give 7.
        const auto limit = [scale](float units) { return static_cast<int32_t>(units * scale); };
        splitter->set_pane_limits(limit(5), limit(9999), limit(5), limit(9999));
        // The two placeholders mark the panes. The left one receives the hierarchy below, the
        // right one a widget editor whenever a live widget is selected.
        new gui_wc_placeholder(id_left_pane, splitter);
        new gui_wc_placeholder(id_right_pane, splitter);
        b.end_container();
        b.finish();
    }
    // The cards must be set up before the hierarchy, whose constructor takes them. They are
    // addressed to this editor, whose receive acts only on selection_message.
    m_third = UTL_postcard(this, k_third_message, 0);
    m_after = UTL_postcard(this, k_after_message, 1);
    m_before = UTL_postcard(this, k_before_message, 0);
    // The editor passes itself as the callbacks' user, as the root object and as the listener.
    // With the editor as root, the target is the single row at depth 0, collapsed at first.
    m_hierarchy = new gui_hierarchy_controller_internal(register_editor_types, this, this, editor_type(), this,
        selection_message, nullptr, m_before, m_after, m_third);
    embed_controller(id_left_pane, m_hierarchy);
    m_inspector->hierarchy = &m_hierarchy->contents();
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    manager->add_window(m_inspector, gui_window_layer_tool, gui_window_kind_none, true);
    manager->set_window_positioning_mode(m_inspector, gui_window_mode_cover, -1);
}

// The overlay's pointers are cleared before its window is removed, so that it cannot reach the
// hierarchy or the target if it is still used during the removal. A press without a hierarchy is
// simply not handled.
gui_ui_editor::~gui_ui_editor()
{
    if (m_inspector) {
        m_inspector->hierarchy = nullptr;
        m_inspector->target = nullptr;
        m_inspector->selected = nullptr;
        gui_get_floating_window_mgr()->remove_window(m_inspector, 1);
    }
}

// The split position is kept in this object and exchanged through get_value and set_value.
// id_panes reads as a constant 1; other ids go to the base class.
float gui_ui_editor::get_value(int32_t id)
{
    if (id == id_split)
        return m_split;
    if (id == id_panes)
        return 1.0f;
    return gui_layout_widget_controller::get_value(id);
}

void gui_ui_editor::set_value(int32_t id, float value)
{
    if (id == id_split) {
        m_split = value;
        return;
    }
    gui_layout_widget_controller::set_value(id, value);
}

void gui_ui_editor::receive(int32_t message, intptr_t param)
{
    if (message != selection_message)
        return;
    const auto* selection = reinterpret_cast<const gui_hierarchy_selection*>(param);
    // The old widget editor goes first, whatever the new selection is. It is detached before it is
    // closed, which frees the right pane for its successor. A rebuild repeats the selection, so
    // this also happens when the same widget stays selected.
    if (m_widget_editor) {
        detach_child_controller(id_right_pane, m_widget_editor);
        m_widget_editor->close_later();
        m_widget_editor = nullptr;
    }
    gui_widget* widget = nullptr;
    // Selecting the editor's own node means editing the target. A null param or a type of neither
    // kind leaves widget null.
    if (selection && selection->type == editor_type())
        widget = m_target;
    else if (selection && selection->type == widget_type())
        widget = static_cast<gui_widget*>(selection->object);
    // A row may outlive its widget. A dead one is treated like an empty selection: the right pane
    // stays empty and the highlight is cleared.
    if (!gui_widget_is_live(widget))
        widget = nullptr;
    if (widget) {
        m_widget_editor = new gui_widget_editor(widget);
        // The widget may also die while its editor is open, so the editor is given the means to
        // ask for itself.
        m_widget_editor->content().set_liveness_check(gui_widget_is_live);
        embed_controller(id_right_pane, m_widget_editor);
    }
    m_edited = widget;
    if (m_inspector)
        m_inspector->selected = widget;
}

// The constructor already adds the overlay as a window of its own, so that one is registered
// before the editor's window. The editor must be added before the calls that set its style, title
// and place. The rectangle is left, bottom, right, top, which makes 800 by 500 units.
gui_ui_editor* gui_open_ui_editor(gui_widget* widget)
{
    auto* editor = new gui_ui_editor(widget);
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    manager->add_window(editor, gui_window_layer_tool, gui_window_kind_framed, true);
    manager->set_window_style(editor, k_editor_style);
    manager->set_window_title(editor, "GUI editor");
    manager->set_window_rect(editor, gui_rect { 100, 100, 900, 600 });
    manager->set_window_positioning_mode(editor, gui_window_mode_popped_out, 0);
    return editor;
}
