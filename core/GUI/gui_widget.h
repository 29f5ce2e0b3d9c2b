#pragma once
// gui_widget: a node of the retained widget tree. A widget knows its rectangle, its own opacity, its parent and
// its ordered, owned children; it answers hit tests, describes itself, and offers the virtual operations through
// which drawing, mouse and key routing and layout reach it. Widgets keep no values of their own: they read and
// write through their controller's providers by widget id (gui_widget_controller.h).
//
// Child order: index 0 is the topmost child. Drawing runs from the last child to child 0 (so child 0 paints last,
// on top); hit tests run from child 0 to the last.
//
// Every widget is also a gui_commander (a node of the focus chain) and a gui_property_table (its layout
// properties). Layout state: the four gui_layout_flag bits and the measure caches; the layout pass is
// gui_widget::layout_tree. Main thread only.

#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_property_table.h"
#include "core/GUI/gui_tree_heap.h"
#include "core/GUI/gui_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OGL_draw_context;
class gui_drag_data;
class gui_gesture;
class gui_widget;
class gui_widget_controller;

// An item text of a widget with the rectangle to click it by (menus, tables; the scripted tests click by text).
struct gui_text_target {
    std::string text;
    gui_rect rect;
};

// Something drawn below or above a widget (backgrounds, focus rings, window buttons). Owned by its widget.
class gui_decorator {
public:
    virtual ~gui_decorator() = default;
    // Beside its widget in the tree's heap (gui_tree_heap.h).
    static void* operator new(size_t size) { return gui_tree_allocate(size); }
    static void operator delete(void* block, size_t size) { gui_tree_free(block, size); }
    // Before the widget: its bounds, the visible rectangle and the alpha (the parent's effective alpha times the
    // widget's own).
    virtual void draw_below(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha);
    // After the widget and its children, with the same arguments.
    virtual void draw_above(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha);
    virtual bool is_visible() const { return true; }

    gui_widget* decorated_widget() const { return m_widget; }

private:
    friend class gui_widget;
    gui_widget* m_widget = nullptr; // not owned
};

class gui_widget : public gui_commander, public gui_property_table {
public:
    // Cleared fields, alpha 1, layout flags 15, key-class mask 4095. With a parent the widget joins the chain
    // under it and is appended as its last child.
    gui_widget(int32_t id, gui_widget* parent, int32_t flags);
    gui_widget(gui_widget* parent, int32_t flags) : gui_widget(-1, parent, flags) { }
    // Forgets the widget in the mouse state (no cancel calls), leaves the parent (which is invalidated), deletes
    // the decorators and the children (after clearing their parent pointers), then leaves the focus chain.
    ~gui_widget() override;
    // Every widget lives in the tree's heap (gui_tree_heap.h), beside the rest of its screen.
    static void* operator new(size_t size) { return gui_tree_allocate(size); }
    static void operator delete(void* block, size_t size) { gui_tree_free(block, size); }

    // ---- gui_commander ----
    std::string describe() const override { return describe_widget(); }
    void get_child_commanders(std::vector<gui_commander*>& out) const override;

    // ---- Virtual operations of every widget ----
    virtual void get_bounds(gui_rect& out) const { out = m_bounds; }
    virtual void set_focus_image(std::string name) { m_focus_image = std::move(name); }
    virtual void set_id(int32_t id) { m_id = id; }
    // Itself when the id matches, else the first match among the children depth first, else null.
    virtual gui_widget* find_widget_by_id(int32_t id);
    // Handled with the help text when it is not empty.
    virtual gui_mouse_response get_help_text(float x, float y, std::string& out);
    // Forwarded to the parent; scroll areas act on them.
    virtual void scroll_by(float dx, float dy);
    virtual void scroll_to(float x, float y);
    virtual bool scroll_rect_into_view(double left, double bottom, double right, double top, double margin_fraction);
    // The visible text; empty by default. Finding a widget by its text reads this.
    virtual std::string get_text() const { return {}; }
    // The text as a message may quote it: get_text, but CLI_hidden_word for a widget whose text is a credential
    // (gui_edit_text::holds_credential). Every message, notice, report or dump that quotes a widget's text quotes
    // this, whatever the output filter would know of the text.
    virtual std::string text_for_messages() const { return get_text(); }
    // "Widget class %s:%d-%p %s": the dynamic class name, the id, the address and text_for_messages.
    virtual std::string describe_widget() const;
    virtual std::vector<gui_text_target> get_text_targets() const { return {}; }
    // The hit list, deepest first, each widget before its ancestors: 0 outside or hidden, -1 when a hit-opaque
    // child ended the walk, else the number of widgets listed below here plus one.
    virtual int32_t collect_widgets_at(float x, float y, int32_t button, int32_t click_count, std::vector<gui_widget*>& out);
    // The cursor hit test: the first visible child's answer, else itself when its get_cursor handled.
    virtual gui_widget* widget_at(float x, float y, int32_t& cursor);
    // Paints the widget over its bounds, clipped to visible.
    virtual void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible);
    // Paints the overlay widget after the whole tree.
    virtual void draw_overlay(OGL_draw_context& context);
    virtual bool prepare_child_draw(int32_t index, gui_widget* child, const gui_rect& rect);
    virtual gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count);
    virtual gui_mouse_response mouse_drag(float x, float y, int32_t button);
    // The press ended over the tree.
    virtual void click_up(float x, float y, int32_t button);
    // The press ended without a click.
    virtual void click_cancel(int32_t button);
    virtual void mouse_move(float x, float y);
    // The shell's pointer lies inside the visible rectangle.
    virtual bool is_mouse_over() const;
    // Steps are wheel notches, positive up.
    virtual gui_mouse_response mouse_wheel(float x, float y, float steps);
    virtual gui_mouse_response get_cursor(float x, float y, int32_t& cursor);
    virtual int32_t drag_enter(float x, float y, gui_drag_data* data);
    virtual int32_t drag_over(float x, float y, gui_drag_data* data);
    virtual void drag_leave(gui_drag_data* data);
    virtual int32_t drop(float x, float y, gui_drag_data* data);
    // Arranges the children inside the bounds (set_bounds on each); only the layout pass calls it.
    virtual void layout() { }
    virtual void overlay_dismissed() { }
    virtual void handle_gesture(int32_t gesture_id, int32_t phase, const void* event);
    virtual void gesture_cancelled(int32_t gesture_id);
    virtual bool accepts_gesture(gui_gesture* detector);
    // A click on this widget or below leaves the current focus alone.
    virtual bool keeps_focus_on_click() const { return false; }
    virtual void child_added(gui_widget* child);
    virtual void child_removed(gui_widget* child);
    // The natural width, and the natural height for a width. Read them through cached_width / cached_height.
    virtual void measure_width(int32_t& out) { out = 0; }
    virtual void measure_height(int32_t width, int32_t& out);

    // ---- Tree ----
    // Appends to the new parent (null detaches); the chain parent becomes the owner controller when there is
    // one. Both parents are invalidated.
    void set_parent(gui_widget* parent);
    // The same, inserted at index 0 (topmost).
    void set_parent_front(gui_widget* parent);
    gui_widget* parent() const { return m_parent; }
    const std::vector<gui_widget*>& children() const { return m_children; }
    int32_t child_count() const { return static_cast<int32_t>(m_children.size()); }
    gui_widget* child(int32_t index) const { return m_children[static_cast<size_t>(index)]; }
    // Deletes every child (the widget editor and rebuilt lists).
    void delete_children();

    gui_widget_controller* owner_controller() const { return m_owner; }
    // The owner controller of this widget or of its nearest ancestor that has one.
    gui_widget_controller* find_controller() const;
    // This widget is the given one or lies below it.
    bool is_within(const gui_widget* ancestor) const;
    // The deepest widget at a point regardless of cursors (drag and drop targets).
    gui_widget* widget_under_point(float x, float y, const gui_rect& clip);

    // ---- Fields ----
    int32_t flags() const { return m_flags; }
    void set_flags(int32_t flags) { m_flags = flags; }
    int32_t id() const { return m_id; }
    const gui_rect& bounds() const { return m_bounds; }
    float alpha() const { return m_alpha; }
    void set_alpha(float alpha) { m_alpha = alpha; }
    // The product of the alphas of the widget and every ancestor.
    float get_effective_alpha() const;
    // False when the widget or an ancestor is hidden; else the bounds clipped by every ancestor, true when not
    // empty.
    bool get_visible_rect(gui_rect& out) const;
    // Each pair sorted (left <= right, bottom <= top); scripted clicks and tables.
    void get_bounds_as_double(double& left, double& bottom, double& right, double& top) const;
    const std::string& help_text() const { return m_help_text; }
    void set_help_text(std::string text) { m_help_text = std::move(text); }
    const std::string& focus_image() const { return m_focus_image; }

    // Decorators: owned, drawn below and above in list order.
    void add_decorator(std::unique_ptr<gui_decorator> decorator);
    const std::vector<gui_decorator*>& decorators() const { return m_decorators; }
    // Gesture detectors attached to this widget (not owned).
    std::vector<gui_gesture*>& gestures() { return m_gestures; }

    // ---- Layout ----
    // Stores the rectangle: a pure move (same size, no relayout flag) shifts the subtree; otherwise marks the
    // widget for layout, tells the parent, and marks the height cache stale when the width changed.
    void set_bounds(const gui_rect& rect);
    // The width and height properties applied to the measured size, plus the margins.
    int32_t get_preferred_width(int32_t available, int32_t extra);
    int32_t get_preferred_height(int32_t available, int32_t extra, int32_t width);
    // gui_align_h / gui_align_v place the size inside the slot, then the margins are taken off.
    void apply_alignment_and_margins(int32_t width, int32_t height, gui_rect& slot) const;

    int32_t layout_flags() const { return m_layout_flags; }
    void clear_layout_flags(int32_t bits) { m_layout_flags &= ~bits; }
    // Sets the bits and propagates the newly set ones to the ancestors (needs_layout becomes child_needs_layout;
    // a stale size adds needs_layout), stopping at the first ancestor that had them all.
    void invalidate(int32_t bits);
    // The measured width, re-measured when stale.
    int32_t cached_width();
    // The height measured for the width, re-measured when stale or measured for another width.
    int32_t cached_height(int32_t width);
    // The layout pass over the subtree (set_bounds first when a rectangle is given): true when any layout ran.
    bool layout_tree(const gui_rect* rect = nullptr);
    // Same as layout_tree(&rect).
    bool layout_tree(const gui_rect& rect) { return layout_tree(&rect); }

    // Padding and margin readers with their fallback chains (floats, in window units).
    float padding_left() const;
    float padding_right() const;
    float padding_bottom() const;
    float padding_top() const;
    float margin_left() const;
    float margin_right() const;
    float margin_bottom() const;
    float margin_top() const;

    // ---- Debugging ----
    // Prints the subtree to the standard output, indented by the count of spaces.
    void dump_tree(int32_t indent) const;

    // gui_property_table: all four layout bits on this widget, propagated.
    void property_changed() override;

    // ---- The draw walk's plan (gui_frame.cpp) ----
    // Changes whenever any widget joins or leaves a parent, gets a decorator or is deleted: a plan of the tree
    // made at one value lists live widgets, lists and decorators while the value stays the same.
    static uint64_t tree_generation();
    // This widget's place in the walk's plan; -1 when no plan lists it.
    int32_t walk_slot() const { return m_walk_slot; }
    void set_walk_slot(int32_t slot) { m_walk_slot = slot; }
    // The span of the object the walk reads: its flags, bounds and alpha, and its child and decorator lists (the
    // property bits a packer's draw reads sit just before).
    const char* walk_fields_begin() const { return reinterpret_cast<const char*>(&m_flags); }
    const char* walk_fields_end() const { return reinterpret_cast<const char*>(&m_decorators + 1); }
    // What the widget's own draw reads beyond the walk's span (a subclass's fields, its provider), for the plan:
    // only ever handed to the prefetch hint, never read through.
    virtual void list_draw_memory(std::vector<const void*>& out) const { (void)out; }

private:
    friend class gui_widget_controller;
    void attach(gui_widget* parent, bool front);
    void detach_from_parent();

    int32_t m_flags = 0;
    int32_t m_id = -1;
    gui_rect m_bounds;
    float m_alpha = 1.0f;
    int32_t m_walk_slot = -1;
    gui_widget* m_parent = nullptr; // not owned
    gui_widget_controller* m_owner = nullptr; // not owned; set on a controller's root widget only
    std::vector<gui_widget*> m_children; // owned
    std::vector<gui_decorator*> m_decorators; // owned
    std::vector<gui_gesture*> m_gestures; // not owned
    std::string m_help_text;
    std::string m_focus_image;
    int32_t m_layout_flags = gui_layout_all;
    int32_t m_cached_width = 0;
    int32_t m_cached_height_width = 0;
    int32_t m_cached_height = 0;
};
