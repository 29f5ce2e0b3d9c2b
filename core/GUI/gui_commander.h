#pragma once
// The focus and command chain. Every widget and every controller is a gui_commander. Exactly one commander is
// the focus target; keys and commands enter at the focus root and run down the focus path (each commander's
// focused child) before they are offered back up, each commander filtering keys by its key-class mask.
//
// Main thread only. A commander's parent is a plain pointer, not owned: widgets own their children and
// controllers own their root widget; the chain only mirrors that.

#include "core/GUI/gui_types.h"

#include <cstdint>
#include <string>
#include <vector>

class gui_commander {
public:
    gui_commander() = default;
    gui_commander(const gui_commander&) = delete;
    gui_commander& operator=(const gui_commander&) = delete;
    // Leaves the chain: the focus root becomes null when this is it; otherwise set_parent(null), which moves the
    // focus up when the focus path ran through this commander.
    virtual ~gui_commander();

    // Debug description; widgets answer describe_widget.
    virtual std::string describe() const { return {}; }
    virtual bool accepts_focus() const { return false; }
    // Asked of every ancestor before a descendant takes the focus.
    virtual bool allows_child_focus() const { return true; }
    // Bit 12 of the key-class mask.
    virtual bool resigns_focus_on_click_elsewhere() const { return (m_key_mask & gui_resign_on_click_elsewhere) != 0; }
    // Clears the vector and lists the child commanders.
    virtual void get_child_commanders(std::vector<gui_commander*>& out) const { out.clear(); }
    virtual bool handle_command(int32_t code, uint32_t flags);
    virtual bool handle_key(int32_t character, int32_t key, uint32_t flags);
    // The old focus target, when the focus moves away.
    virtual void focus_lost() { }
    // Down the focus path, then back up: the focused child's answer when true, else handle_command here.
    virtual bool dispatch_command(int32_t code, uint32_t flags);
    // The same with handle_key, each commander filtering by accepts_key.
    virtual bool dispatch_key(int32_t character, int32_t key, uint32_t flags);

    // The key-class mask decides: by key code, then by character, then the clipboard keys with Control, else
    // bit 11. A character of 128 and above counts as another printable character and as a letter (either bit).
    bool accepts_key(int32_t character, int32_t key, uint32_t flags) const;

    gui_commander* parent_commander() const { return m_parent; }
    gui_commander* focused_child() const { return m_focused_child; }
    int32_t key_mask() const { return m_key_mask; }
    void set_key_mask(int32_t mask) { m_key_mask = mask; }

    // Re-parents in the chain. When this commander lies on the focus path the target loses the focus and the
    // nearest ancestor (from the old parent up) that accepts it becomes the target, without listener calls; a
    // remembered focused-child pointer to this commander is cleared.
    void set_parent_commander(gui_commander* parent);
    // Sets the focused-child pointers from this commander up to (not including) the given ancestor, so that the
    // ancestor hands the focus down this path when it gets it later (a remembered focus).
    void remember_focus_path(gui_commander* ancestor);

    // True when this commander is on the active focus path: every commander from it to the top of its chain is
    // its parent's focused child, and that top is the focus root.
    bool is_on_focus_path() const;
    // The top of this commander's chain.
    gui_commander* chain_top();

private:
    friend bool gui_take_focus(gui_commander* commander);
    friend void gui_resign_focus(gui_commander* commander);
    friend void gui_set_focus_root(gui_commander* root);

    gui_commander* m_parent = nullptr; // not owned
    gui_commander* m_focused_child = nullptr; // not owned
    int32_t m_key_mask = gui_keys_all;
};

// ---- The focus ----

// The commander at the top of every focus path (normally the GUI root controller); null when none.
gui_commander* gui_focus_root();
// Makes the commander the focus root; the current target gets focus_lost first (gui_set_root_controller).
void gui_set_focus_root(gui_commander* root);
// The last commander of the focus path; null without a root.
gui_commander* gui_focus_target();

// Makes the commander the focus target: true when it is already; false when it does not accept the focus, an
// ancestor refuses (allows_child_focus), or its chain does not reach the focus root. The old target gets
// focus_lost, the path is set from the commander up, and the listeners are told.
bool gui_take_focus(gui_commander* commander);
// The target gets focus_lost; from the commander's parent upward the focused-child pointers are cleared until a
// commander that accepts the focus is reached, which becomes the target; the listeners are told.
void gui_resign_focus(gui_commander* commander);

// The shell's key entry: the focus root's dispatch_key; false without a root. Runs before the key bindings.
bool gui_dispatch_key(int32_t character, int32_t key, uint32_t flags);
// The same for commands.
bool gui_dispatch_command(int32_t code, uint32_t flags);

// Told of every change of the focus target, in list order (an intrusive list: each listener links itself at the
// end on construction and unlinks on destruction, also from inside a notification).
class gui_focus_listener {
public:
    gui_focus_listener();
    gui_focus_listener(const gui_focus_listener&) = delete;
    gui_focus_listener& operator=(const gui_focus_listener&) = delete;
    virtual ~gui_focus_listener();
    virtual void focus_changed(gui_commander* old_target, gui_commander* new_target) = 0;

private:
    friend void gui_notify_focus_listeners(gui_commander*, gui_commander*);
    gui_focus_listener* m_previous = nullptr;
    gui_focus_listener* m_next = nullptr;
    uint64_t m_serial = 0; // construction order: a notification calls only the listeners older than itself
};
void gui_notify_focus_listeners(gui_commander* old_target, gui_commander* new_target);
