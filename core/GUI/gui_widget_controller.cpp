/*
 * Runs the controller side of the widget tree: controllers form a tree beside the widgets, and the
 * walks pass activation, updates and post-frame work from a parent to its children. An update walk
 * first lets a controller refresh itself, then compares watched values, texts and bindings with
 * what was last seen and sends postcards for the changes. Calls out to subclasses, observers and
 * listeners may delete the controller, so the walks hold a copy of its shared alive flag and test
 * it before touching members again. A single root controller marks the active tree, and closed
 * controllers wait in a queue until the post-frame pass deletes them.
 */
#include "core/GUI/gui_widget_controller.h"

#include "core/GUI/gui_focus.h"
#include "core/GUI/gui_internal.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

gui_widget_controller* s_root_controller = nullptr; // not owned
// The mode the root was set with. gui_set_root_controller compares it with the next mode to decide
// which side of a switch is skipped, and it returns to 0 when the root is destroyed.
int32_t s_root_mode = 0;
// Closed with close_later, deleted by the post pass in this order.
std::vector<gui_widget_controller*> s_closed;

// The values passed to notify_observers, whose switch treats anything but the first two as the
// deletion notice.
enum observer_call : int32_t {
    observer_activated = 0,
    observer_deactivated = 1,
    observer_about_to_be_deleted = 2,
};

constexpr uint64_t k_fnv_offset = 0xcbf29ce484222325ull;
constexpr uint64_t k_fnv_prime = 0x100000001b3ull;

// 64-bit FNV-1a. Text watches keep this hash instead of the text; an empty text hashes to the
// offset itself.
uint64_t fnv1a(const std::string& text)
{
    uint64_t hash = k_fnv_offset;
    for (const char c : text) {
        // The cast keeps a byte of 0x80 or above from being sign-extended where char is signed,
        // which would flip the upper 56 bits of the hash as well.
        hash ^= static_cast<uint8_t>(c);
        hash *= k_fnv_prime;
    }
    return hash;
}

// Compares addresses only, so it may be asked about a controller that is already deleted.
bool contains(const std::vector<gui_widget_controller*>& list, const gui_widget_controller* controller)
{
    return std::find(list.begin(), list.end(), controller) != list.end();
}

// Sends copies of the postcards (a listener may add postcards to the live list meanwhile), then drops the live
// postcards that are empty now.
void send_all(const std::vector<UTL_postcard>& live)
{
    // The live list is read only here, before the first send, so a listener may also move or
    // destroy it during the loop.
    std::vector<UTL_postcard> copies = live;
    for (UTL_postcard& postcard : copies)
        postcard.send();
}

void prune_empty(std::vector<UTL_postcard>& postcards)
{
    std::erase_if(postcards, [](const UTL_postcard& postcard) { return postcard.is_empty(); });
}

} // namespace

// ---- Construction and destruction ----

gui_widget_controller::gui_widget_controller(std::string name)
    : m_name(std::move(name))
{
}

// The alive flag falls first, so walks further up the call stack stop at their next test. Child
// controllers go before the root widget: an embedded child's root hangs below a widget of this
// tree, and the child must delete it and take it out of there before this root deletes its
// remaining children. This destructor does not send this controller's own deletion notice; whoever
// deletes the controller does that beforehand, as the loop here does for the children.
gui_widget_controller::~gui_widget_controller()
{
    *m_alive = false;
    if (m_parent)
        m_parent->remove_child_controller(this);
    std::vector<gui_widget_controller*> children;
    // With the list emptied and each child's parent pointer cleared, a child's destructor does not
    // call back into remove_child_controller while this loop runs.
    children.swap(m_children);
    for (gui_widget_controller* child : children) {
        child->m_parent = nullptr;
        child->notify_observers(observer_about_to_be_deleted);
        delete child;
    }
    gui_widget* root = m_root;
    // Cleared before the delete, so find_widget answers null while the widgets are being
    // destroyed.
    m_root = nullptr;
    delete root;
    m_bindings.clear();
    m_command_providers.clear();
    m_value_watches.clear();
    m_text_watches.clear();
    m_filter_texts.clear();
    gui_controller_destroyed(this);
}

// ---- gui_commander ----

void gui_widget_controller::get_child_commanders(std::vector<gui_commander*>& out) const
{
    out.clear();
    if (m_root)
        out.push_back(m_root);
}

// Moves the focus with Tab and Shift+Tab among the focusable widgets of the current scope. Once
// Tab navigation applies, the key counts as handled even when there is nowhere to go.
bool gui_widget_controller::handle_key(int32_t character, int32_t key, uint32_t flags)
{
    (void)character;
    if (!handles_tab_navigation() || key != gui_vk_tab)
        return false;
    // The release of Tab is swallowed too, without moving the focus a second time.
    if ((flags & gui_key_down) == 0)
        return true;
    gui_commander* target = gui_focus_target();
    gui_widget* scope = nullptr;
    // The nearest focus scope at or above the focused widget confines the cycle. A target that is
    // null or not a widget makes the cast null, and the root becomes the scope.
    for (gui_widget* widget = dynamic_cast<gui_widget*>(target); widget; widget = widget->parent()) {
        if ((widget->flags() & gui_flag_focus_scope) != 0) {
            scope = widget;
            break;
        }
    }
    if (!scope)
        scope = m_root;
    if (!scope)
        return true;
    std::vector<gui_widget*> focusable;
    gui_collect_focusable(scope, focusable);
    if (focusable.empty())
        return true;
    const auto n = static_cast<int64_t>(focusable.size());
    const auto found = std::find(focusable.begin(), focusable.end(), target);
    // Taken when the focused target is not in the list, with or without Shift.
    gui_widget* next = focusable.front();
    if (found != focusable.end()) {
        const int64_t i = found - focusable.begin();
        // Adding n before the modulo keeps the step back from going negative: with n = 3,
        // Shift+Tab from index 0 gives (0 - 1 + 3) % 3 = 2, and Tab from index 2 gives 3 % 3 = 0.
        next = (flags & gui_key_shift) != 0 ? focusable[static_cast<size_t>((i - 1 + n) % n)]
                                            : focusable[static_cast<size_t>((i + 1) % n)];
    }
    (void)gui_take_focus(next);
    return true;
}

// ---- Widgets by id ----

gui_widget* gui_widget_controller::find_widget(int32_t id) { return m_root ? m_root->find_widget_by_id(id) : nullptr; }

void gui_widget_controller::show_widget(int32_t id) { set_widget_alpha(id, 1.0f); }

// Hiding is only an alpha of 0: the widget stays in the tree, and show_widget sets the alpha to 1
// whatever it was before.
void gui_widget_controller::hide_widget(int32_t id) { set_widget_alpha(id, 0.0f); }

void gui_widget_controller::set_widget_alpha(int32_t id, float alpha)
{
    if (gui_widget* widget = find_widget(id))
        widget->set_alpha(alpha);
}

// Deletes the old root, takes ownership of the new one and puts it under the same parent widget. A
// null widget leaves the controller without a root.
void gui_widget_controller::set_root_widget(gui_widget* widget)
{
    gui_widget* old = m_root;
    // Read before the delete, since only the old root knows where it was embedded.
    gui_widget* place = old ? old->parent() : nullptr;
    m_root = nullptr;
    delete old;
    m_root = widget;
    if (widget) {
        // The owner has to be set before set_parent below, which makes the owner controller the
        // chain parent when there is one.
        widget->m_owner = this;
        widget->set_parent_commander(this);
        if (place)
            widget->set_parent(place);
    }
    gui_commander* initial = get_initial_focus();
    if (!initial || initial == this)
        return;
    // With the focus already passing through this controller, the initial target takes it at once.
    // Otherwise the target is only remembered, and only if its own commander chain leads up to
    // this controller.
    if (is_on_focus_path()) {
        (void)gui_take_focus(initial);
        return;
    }
    for (gui_commander* up = initial->parent_commander(); up; up = up->parent_commander()) {
        if (up == this) {
            initial->remember_focus_path(this);
            break;
        }
    }
}

// ---- Provider defaults ----

void gui_widget_controller::get_text(int32_t, std::string& out) { out.clear(); }
bool gui_widget_controller::set_text(int32_t, const std::string&) { return true; }
bool gui_widget_controller::can_edit(int32_t) { return false; }

void gui_widget_controller::add_text_listener(int32_t id, const UTL_postcard& postcard)
{
    auto found = std::find_if(
        m_text_watches.begin(), m_text_watches.end(), [id](const text_watch& watch) { return watch.id == id; });
    if (found == m_text_watches.end()) {
        // The watch starts from the hash of an empty text, so the first check sends a postcard
        // only if the text is not empty. Later listeners for the same id share this watch and its
        // last hash.
        m_text_watches.push_back(text_watch { id, fnv1a(std::string()), {} });
        // push_back may have moved the list, so the iterator is taken again.
        found = m_text_watches.end() - 1;
    }
    found->postcards.push_back(postcard);
}

void gui_widget_controller::add_value_listener(int32_t id, const UTL_postcard& postcard)
{
    auto found = std::find_if(
        m_value_watches.begin(), m_value_watches.end(), [id](const value_watch& watch) { return watch.id == id; });
    if (found == m_value_watches.end()) {
        // Starting from 0, a first value of 0 is not reported unless activate_tree has reset the
        // watch in between.
        m_value_watches.push_back(value_watch { id, 0.0f, {} });
        found = m_value_watches.end() - 1;
    }
    found->postcards.push_back(postcard);
}

void gui_widget_controller::get_range(int32_t, float& minimum, float& maximum)
{
    minimum = 0.0f;
    maximum = 1.0f;
}

float gui_widget_controller::get_value(int32_t) { return 0.0f; }

// Records the value as already seen, so the next change check stays silent unless get_value
// answers something else. An override that skips this has its own changes sent to the listeners.
void gui_widget_controller::set_value(int32_t id, float value)
{
    for (value_watch& watch : m_value_watches) {
        if (watch.id == id)
            watch.last = value;
    }
}

bool gui_widget_controller::is_enabled(int32_t) { return true; }
void gui_widget_controller::begin_change(int32_t) { }
void gui_widget_controller::end_change(int32_t) { }
float gui_widget_controller::get_step(int32_t) { return 0.0f; }
void gui_widget_controller::get_detents(int32_t, std::vector<float>& out) { out.clear(); }
// Unlike the form with one argument, this one answers false until a subclass overrides it.
bool gui_widget_controller::is_enabled(int32_t, int32_t) { return false; }
void gui_widget_controller::set_selection(int32_t, int32_t) { }
int32_t gui_widget_controller::get_selection(int32_t) { return -1; }
void gui_widget_controller::execute(int32_t) { }

// Builds the dropdown's texts from the item interface: each position is turned into an item value,
// and the value into its text. prepare_items runs first, so the count and the texts reflect what
// it prepared.
void gui_widget_controller::get_dropdown_items(int32_t id, std::vector<std::string>& out)
{
    out.clear();
    (void)prepare_items(id);
    const int32_t count = item_count(id);
    for (int32_t position = 0; position < count; ++position) {
        std::string text;
        item_text(id, item_value(id, position), text);
        out.push_back(std::move(text));
    }
}

// Turns the selected item value into a list position: with the values 10, 20, 30 and 20 selected
// the answer is 1. Duplicates give the first position, no match gives -1.
int32_t gui_widget_controller::get_dropdown_selection(int32_t id)
{
    const int32_t selected = selected_item(id);
    const int32_t count = item_count(id);
    for (int32_t position = 0; position < count; ++position) {
        if (item_value(id, position) == selected)
            return position;
    }
    return -1;
}

// The way back from position to item value. The index is passed on unchecked, so callers must give
// a position below item_count.
void gui_widget_controller::select_dropdown_item(int32_t id, int32_t index) { select_item(id, item_value(id, index)); }

void gui_widget_controller::get_filter_text(int32_t id, std::string& out)
{
    // A lookup with find, so that reading an unknown id does not add an entry.
    const auto found = m_filter_texts.find(id);
    out = found == m_filter_texts.end() ? std::string() : found->second;
}

void gui_widget_controller::set_filter_text(int32_t id, const std::string& text) { m_filter_texts[id] = text; }

void gui_widget_controller::receive(int32_t, intptr_t) { }

// ---- Tree of controllers ----

bool gui_widget_controller::is_in_active_tree() const
{
    if (!s_root_controller)
        return false;
    // The walk starts at this controller, so the root itself counts as part of the active tree.
    for (const gui_widget_controller* controller = this; controller; controller = controller->m_parent) {
        if (controller == s_root_controller)
            return true;
    }
    return false;
}

void gui_widget_controller::add_child_controller(
    gui_widget_controller* child, bool activate, gui_commander* commander_parent)
{
    if (!child)
        return;
    // The links are made before the activation, so the child already finds its parent and the
    // active tree from inside activate. Below an inactive parent it is only linked, and a later
    // activate_tree of the parent reaches it.
    child->m_parent = this;
    m_children.push_back(child);
    child->set_parent_commander(commander_parent);
    if (is_in_active_tree())
        child->activate_tree(activate);
}

void gui_widget_controller::embed_controller(int32_t placeholder_id, gui_widget_controller* child)
{
    if (!child)
        return;
    gui_widget* placeholder = find_widget(placeholder_id);
    add_child_controller(child, true, placeholder);
    // The child's root is read after the child was added, so a root it creates during its
    // activation is placed as well. It goes in as the topmost child of the placeholder.
    if (child->m_root && placeholder)
        child->m_root->set_parent_front(placeholder);
}

// Takes the child's widgets and the child itself out of this tree without deleting either; the
// child is the caller's to keep or delete afterwards.
void gui_widget_controller::detach_child_controller(int32_t placeholder_id, gui_widget_controller* child)
{
    if (!child)
        return;
    if (child->m_root)
        child->m_root->set_parent(nullptr);
    if (!child->m_parent)
        return;
    if (child->m_root)
        gui_forget_widget(child->m_root, true);
    // Deactivated while the parent link still stands, so is_in_active_tree still holds for the
    // child during deactivate.
    if (is_in_active_tree())
        child->deactivate_tree(true);
    child->m_parent = nullptr;
    if (find_widget(placeholder_id))
        child->set_parent_commander(nullptr);
    std::erase(m_children, child);
}

// Only cuts the link between the two controllers: no deactivation, and no change to widgets or
// focus chain. The child's destructor relies on this.
void gui_widget_controller::remove_child_controller(gui_widget_controller* child)
{
    if (!child)
        return;
    child->m_parent = nullptr;
    std::erase(m_children, child);
}

void gui_widget_controller::close_later()
{
    const std::shared_ptr<bool> alive = m_alive;
    on_close();
    // on_close may have deleted this controller, so the local flag is tested before the member.
    // on_close runs on each call, but the controller enters the queue once.
    if (!*alive || m_close_queued)
        return;
    m_close_queued = true;
    gui_queue_closed_controller(this);
}

gui_simple_command_provider* gui_widget_controller::add_command_provider(
    UTL_postcard action, std::function<bool()> enabled)
{
    // Each provider has its own heap block, so the returned pointer survives growth of the list.
    // The controller owns it, and its destructor frees it.
    m_command_providers.push_back(std::make_unique<gui_simple_command_provider>(std::move(action), std::move(enabled)));
    return m_command_providers.back().get();
}

void gui_widget_controller::add_owned_binding(std::unique_ptr<gui_owned_binding> binding)
{
    if (binding)
        m_bindings.push_back(std::move(binding));
}

void gui_widget_controller::add_observer(gui_controller_observer* observer)
{
    // Null and repeated observers are ignored, so one remove_observer is enough. Observers are not
    // owned and must remove themselves before they die.
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void gui_widget_controller::remove_observer(gui_controller_observer* observer) { std::erase(m_observers, observer); }

void gui_widget_controller::notify_observers(int32_t which)
{
    const std::shared_ptr<bool> alive = m_alive;
    // Observers may add or remove observers while being told. One removed meanwhile is skipped by
    // address without being touched; one added meanwhile waits for the next notice.
    const std::vector<gui_controller_observer*> copy = m_observers;
    for (gui_controller_observer* observer : copy) {
        if (!*alive)
            return;
        if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
            continue;
        switch (which) {
        case observer_activated:
            observer->controller_activated(this);
            break;
        case observer_deactivated:
            observer->controller_deactivated(this);
            break;
        default:
            observer->controller_about_to_be_deleted(this);
            break;
        }
    }
}

// ---- The walks ----
// Each walk runs on this controller, then on the children of a copy of the list; a child of the copy is visited
// only while it is still in the live list, and the walk ends as soon as this controller itself is gone.

namespace {

// The live list is a member of the walking controller, so the alive test has to come before the
// list is searched. Children added during the walk are not in the copy and are not visited by it.
template <class Visit>
void walk_children(const std::shared_ptr<bool>& alive, const std::vector<gui_widget_controller*>& live, Visit visit)
{
    const std::vector<gui_widget_controller*> copy = live;
    for (gui_widget_controller* child : copy) {
        if (!*alive)
            return;
        if (contains(live, child))
            visit(child);
    }
}

} // namespace

// The controller's own update comes before its change checks, so listeners hear this frame's
// values before the children update. A child added by update is still reached, as the list is
// copied afterwards.
void gui_widget_controller::update_tree()
{
    const std::shared_ptr<bool> alive = m_alive;
    update();
    if (!*alive)
        return;
    run_change_checks();
    if (!*alive)
        return;
    walk_children(alive, m_children, [](gui_widget_controller* child) { child->update_tree(); });
}

void gui_widget_controller::post_frame_tree()
{
    const std::shared_ptr<bool> alive = m_alive;
    post_frame();
    if (!*alive)
        return;
    walk_children(alive, m_children, [](gui_widget_controller* child) { child->post_frame_tree(); });
}

void gui_widget_controller::activate_tree(bool flag)
{
    const std::shared_ptr<bool> alive = m_alive;
    // NaN differs from any number, so the next check reports each watched value even if it did not
    // change while inactive. Text watches keep their hash and report only real changes.
    for (value_watch& watch : m_value_watches)
        watch.last = std::numeric_limits<float>::quiet_NaN();
    activate(flag);
    if (!*alive)
        return;
    notify_observers(observer_activated);
    if (!*alive)
        return;
    walk_children(alive, m_children, [flag](gui_widget_controller* child) { child->activate_tree(flag); });
}

void gui_widget_controller::deactivate_tree(bool flag)
{
    const std::shared_ptr<bool> alive = m_alive;
    deactivate(flag);
    if (!*alive)
        return;
    notify_observers(observer_deactivated);
    if (!*alive)
        return;
    walk_children(alive, m_children, [flag](gui_widget_controller* child) { child->deactivate_tree(flag); });
}

void gui_widget_controller::run_change_checks()
{
    const std::shared_ptr<bool> alive = m_alive;

    // Value watches. By index: a postcard may add watches (the list may move) or delete this controller.
    for (size_t i = 0; i < m_value_watches.size();) {
        // A watch without postcards is dropped before its value is asked for. The index stays,
        // because the next watch moves into this place.
        if (m_value_watches[i].postcards.empty()) {
            m_value_watches.erase(m_value_watches.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        const int32_t id = m_value_watches[i].id;
        const float value = get_value(id);
        if (!*alive)
            return;
        if (i >= m_value_watches.size())
            break;
        value_watch& watch = m_value_watches[i];
        // get_value may have changed the list, so the id confirms that this place still holds the
        // same watch.
        if (watch.id == id && (value != watch.last || std::isnan(watch.last))) {
            // Stored before the sends, so a nested check does not report the same value again, and
            // a set_value made by a listener is not overwritten afterwards.
            watch.last = value;
            send_all(watch.postcards);
            if (!*alive)
                return;
            // The reference may dangle after the sends, so the watch is reached by index again.
            if (i < m_value_watches.size())
                prune_empty(m_value_watches[i].postcards);
        }
        ++i;
    }

    // Text watches.
    for (size_t i = 0; i < m_text_watches.size();) {
        const int32_t id = m_text_watches[i].id;
        std::string text;
        get_text(id, text);
        if (!*alive)
            return;
        if (i >= m_text_watches.size())
            break;
        text_watch& watch = m_text_watches[i];
        const uint64_t hash = fnv1a(text);
        if (watch.id == id && hash != watch.hash) {
            watch.hash = hash;
            send_all(watch.postcards);
            if (!*alive)
                return;
            if (i < m_text_watches.size())
                prune_empty(m_text_watches[i].postcards);
        }
        // Tested after the sends, so a text watch whose last postcard has just been pruned goes in
        // the same pass.
        if (i < m_text_watches.size() && m_text_watches[i].postcards.empty()) {
            m_text_watches.erase(m_text_watches.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        ++i;
    }

    // Bindings, while the tree is shown.
    if (!m_root)
        return;
    const gui_rect& bounds = m_root->bounds();
    // Bindings are not even asked for changes while the root has no area or is practically
    // transparent. The alpha includes the ancestors: 0.5 under a parent of 0.001 gives 0.0005 and
    // is skipped. Value and text watches above run regardless.
    if (bounds.width() <= 0 || bounds.height() <= 0 || m_root->get_effective_alpha() <= 0.001f)
        return;
    for (size_t i = 0; i < m_bindings.size(); ++i) {
        gui_owned_binding* binding = m_bindings[i].get();
        const bool changed = binding->has_changed();
        if (!*alive)
            return;
        // has_changed may alter the list, so the binding is used again only if it still stands at
        // this index.
        if (i < m_bindings.size() && m_bindings[i].get() == binding && changed) {
            send_all(binding->postcards());
            if (!*alive)
                return;
        }
    }
}

// ---- The GUI root ----

gui_widget_controller* gui_get_root_controller() { return s_root_controller; }

int32_t gui_root_controller_mode() { return s_root_mode; }

// Switches the active tree. Going from mode 0 to 1 leaves the old root active, and going from 1 to
// 0 does not activate the new one again. Example: with A in mode 0, setting D in mode 1 activates
// D and leaves A active; setting A in mode 0 then deactivates D only. Setting the current root
// again returns early and leaves the mode as it was.
void gui_set_root_controller(gui_widget_controller* controller, int32_t mode)
{
    if (controller == s_root_controller)
        return;
    const int32_t old_mode = s_root_mode;
    gui_widget_controller* old = s_root_controller;
    if (old && !(old_mode == 0 && mode == 1))
        old->deactivate_tree(true);
    if (gui_focus_root() != controller)
        gui_set_focus_root(controller);
    // Set before the activation, so is_in_active_tree is already true for code that runs in
    // activate, such as adding child controllers.
    s_root_controller = controller;
    s_root_mode = mode;
    if (controller && !(old_mode == 1 && mode == 0))
        controller->activate_tree(true);
}

void gui_forget_root_controller_for_tests()
{
    // Drops the pointer without deactivating or deleting the controller.
    s_root_controller = nullptr;
    s_root_mode = 0;
}

// ---- Closed controllers ----

void gui_queue_closed_controller(gui_widget_controller* controller) { s_closed.push_back(controller); }

// Called at the end of the controller's destructor, so it only compares the address and calls
// nothing on it. A destroyed root leaves no root and mode 0.
void gui_controller_destroyed(gui_widget_controller* controller)
{
    std::erase(s_closed, controller);
    if (s_root_controller == controller) {
        s_root_controller = nullptr;
        s_root_mode = 0;
    }
}

void gui_post_frame_delete_closed()
{
    // Takes the front anew each round, because observers and destructors can add to the queue or
    // shorten it. If A and B are queued and deleting A also deletes its child B, B's destructor
    // has removed it and the loop ends.
    while (!s_closed.empty()) {
        gui_widget_controller* controller = s_closed.front();
        // A copy of the flag, since it is read after an observer may have deleted the controller.
        const std::shared_ptr<bool> alive = controller->m_alive;
        controller->notify_observers(observer_about_to_be_deleted);
        // An observer may have deleted it already; its destructor took it out of the queue.
        if (*alive)
            delete controller;
        std::erase(s_closed, controller);
    }
}

// Empties the queue without deleting the controllers in it.
void gui_forget_closed_for_tests() { s_closed.clear(); }
