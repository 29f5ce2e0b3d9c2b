#include "core/GUI/gui_commander.h"

#include "core/GUI/gui_internal.h"

#include <vector>

namespace {

gui_commander* s_focus_root = nullptr; // not owned

// The focus listeners, oldest first.
gui_focus_listener* s_first_listener = nullptr;
gui_focus_listener* s_last_listener = nullptr;
uint64_t s_next_listener_serial = 1;

// A notification in progress: the next listener it will call. A listener that unlinks itself (or is destroyed by
// another) moves every cursor that points at it on to its successor, so nested and re-entrant notifications never
// touch a listener that is gone.
struct listener_cursor;
std::vector<listener_cursor*> s_cursors;
struct listener_cursor {
    explicit listener_cursor(gui_focus_listener* first)
        : next(first)
    {
        s_cursors.push_back(this);
    }
    ~listener_cursor() { std::erase(s_cursors, this); }
    listener_cursor(const listener_cursor&) = delete;
    listener_cursor& operator=(const listener_cursor&) = delete;
    gui_focus_listener* next = nullptr;
};

} // namespace

// ---- gui_commander ----

gui_commander::~gui_commander()
{
    if (s_focus_root == this)
        s_focus_root = nullptr;
    else
        set_parent_commander(nullptr);
}

bool gui_commander::handle_command(int32_t code, uint32_t flags)
{
    (void)code;
    (void)flags;
    return false;
}

bool gui_commander::handle_key(int32_t character, int32_t key, uint32_t flags)
{
    (void)character;
    (void)key;
    (void)flags;
    return false;
}

bool gui_commander::dispatch_command(int32_t code, uint32_t flags)
{
    if (m_focused_child && m_focused_child->dispatch_command(code, flags))
        return true;
    return handle_command(code, flags);
}

bool gui_commander::dispatch_key(int32_t character, int32_t key, uint32_t flags)
{
    if (m_focused_child && m_focused_child->dispatch_key(character, key, flags))
        return true;
    if (accepts_key(character, key, flags))
        return handle_key(character, key, flags);
    return false;
}

bool gui_commander::accepts_key(int32_t character, int32_t key, uint32_t flags) const
{
    int32_t bit = gui_keys_other;
    if (key == 8 || key == 46)
        bit = gui_keys_delete;
    else if (key == 9)
        bit = gui_keys_tab;
    else if (key == 13 || key == 187 || key == 188)
        bit = gui_keys_enter;
    else if (key == 27)
        bit = gui_keys_escape;
    else if (key >= 33 && key <= 40)
        bit = gui_keys_navigation;
    else if (character == '+')
        bit = gui_keys_plus_minus;
    else if (character == '-')
        return (m_key_mask & (gui_keys_plus_minus | gui_keys_accept_minus)) != 0;
    else if (character >= '0' && character <= '9')
        bit = gui_keys_digits;
    else if ((character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z'))
        bit = gui_keys_letters;
    else if (character == ' ')
        bit = gui_keys_space;
    else if (character >= 128)
        // Letters of other alphabets ("ä", "é"): a commander that takes letters takes them too, so that a name
        // box, which keeps out the other printable characters (ASCII punctuation), still takes a German name.
        return (m_key_mask & (gui_keys_other_printable | gui_keys_letters)) != 0;
    else if (character > ' ' && character < 127)
        bit = gui_keys_other_printable;
    else if ((key == 67 || key == 86 || key == 88) && (flags & gui_key_control) != 0)
        bit = gui_keys_clipboard;
    return (m_key_mask & bit) != 0;
}

gui_commander* gui_commander::chain_top()
{
    gui_commander* top = this;
    while (top->m_parent)
        top = top->m_parent;
    return top;
}

bool gui_commander::is_on_focus_path() const
{
    const gui_commander* node = this;
    while (node->m_parent) {
        if (node->m_parent->m_focused_child != node)
            return false;
        node = node->m_parent;
    }
    return node == s_focus_root && s_focus_root != nullptr;
}

void gui_commander::set_parent_commander(gui_commander* parent)
{
    if (parent == m_parent)
        return;
    if (m_parent) {
        if (is_on_focus_path()) {
            if (gui_commander* target = gui_focus_target())
                target->focus_lost();
            // focus_lost may have re-parented this commander already; walk from the parent it has now.
            for (gui_commander* up = m_parent; up; up = up->m_parent) {
                up->m_focused_child = nullptr;
                if (up->accepts_focus())
                    break;
            }
        } else if (m_parent->m_focused_child == this) {
            m_parent->m_focused_child = nullptr;
        }
    }
    m_parent = parent;
}

void gui_commander::remember_focus_path(gui_commander* ancestor)
{
    for (gui_commander* node = this; node != ancestor && node->m_parent; node = node->m_parent)
        node->m_parent->m_focused_child = node;
}

// ---- The focus ----

gui_commander* gui_focus_root() { return s_focus_root; }

void gui_set_focus_root(gui_commander* root)
{
    if (root == s_focus_root)
        return;
    if (gui_commander* target = gui_focus_target())
        target->focus_lost();
    s_focus_root = root;
}

void gui_forget_focus_for_tests() { s_focus_root = nullptr; }

gui_commander* gui_focus_target()
{
    gui_commander* node = s_focus_root;
    if (!node)
        return nullptr;
    while (node->focused_child())
        node = node->focused_child();
    return node;
}

bool gui_take_focus(gui_commander* commander)
{
    if (!commander)
        return false;
    gui_commander* old_target = gui_focus_target();
    if (commander == old_target)
        return true;
    if (!commander->accepts_focus())
        return false;
    for (gui_commander* up = commander->m_parent; up; up = up->m_parent) {
        if (!up->allows_child_focus())
            return false;
    }
    if (!s_focus_root || commander->chain_top() != s_focus_root)
        return false;
    if (old_target)
        old_target->focus_lost();
    for (gui_commander* node = commander; node->m_parent; node = node->m_parent)
        node->m_parent->m_focused_child = node;
    commander->m_focused_child = nullptr;
    gui_notify_focus_listeners(old_target, commander);
    return true;
}

void gui_resign_focus(gui_commander* commander)
{
    if (!commander)
        return;
    // A commander off the focus path has nothing to give up: only a parent's remembered pointer to it goes, so
    // that the real target is neither told nor moved.
    if (!commander->is_on_focus_path()) {
        if (commander->m_parent && commander->m_parent->m_focused_child == commander)
            commander->m_parent->m_focused_child = nullptr;
        return;
    }
    gui_commander* old_target = gui_focus_target();
    // Read before focus_lost: the target may delete itself there (a text field whose commit rebuilds the screen),
    // and it may be the commander itself.
    gui_commander* const parent = commander->m_parent;
    if (old_target)
        old_target->focus_lost();
    gui_commander* new_target = nullptr;
    for (gui_commander* up = parent; up; up = up->m_parent) {
        up->m_focused_child = nullptr;
        if (up->accepts_focus()) {
            new_target = up;
            break;
        }
    }
    gui_notify_focus_listeners(old_target, new_target);
}

bool gui_dispatch_key(int32_t character, int32_t key, uint32_t flags)
{
    return s_focus_root ? s_focus_root->dispatch_key(character, key, flags) : false;
}

bool gui_dispatch_command(int32_t code, uint32_t flags)
{
    return s_focus_root ? s_focus_root->dispatch_command(code, flags) : false;
}

// ---- Focus listeners ----

gui_focus_listener::gui_focus_listener()
    : m_previous(s_last_listener)
    , m_serial(s_next_listener_serial++)
{
    if (s_last_listener)
        s_last_listener->m_next = this;
    else
        s_first_listener = this;
    s_last_listener = this;
}

gui_focus_listener::~gui_focus_listener()
{
    for (listener_cursor* cursor : s_cursors) {
        if (cursor->next == this)
            cursor->next = m_next;
    }
    if (m_previous)
        m_previous->m_next = m_next;
    else
        s_first_listener = m_next;
    if (m_next)
        m_next->m_previous = m_previous;
    else
        s_last_listener = m_previous;
}

void gui_notify_focus_listeners(gui_commander* old_target, gui_commander* new_target)
{
    // Listeners made during the notification come after every older one and are not told of it.
    const uint64_t newest = s_next_listener_serial;
    listener_cursor cursor(s_first_listener);
    while (cursor.next && cursor.next->m_serial < newest) {
        gui_focus_listener* listener = cursor.next;
        cursor.next = listener->m_next;
        listener->focus_changed(old_target, new_target);
    }
}
