// Controllers and the focus chain: the tree of controllers and its walks (also when a callback deletes a
// controller), value and text watches, bindings, observers, the root controller's modes, closing, the root
// widget's replacement and initial focus; the key routing, take / resign / re-parent of the focus, focus
// listeners and Tab navigation.

#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One namespace per test file: the test program is built as one unit.
namespace gui_controller_tests {

// A controller that a test steers from outside: it answers value and text queries from the two
// maps, and writes its lifecycle calls into a log that several controllers can share. One shared
// log is what lets a test check the order of calls across controllers and not just within one.
class test_controller : public gui_widget_controller {
public:
    test_controller(std::string name, std::vector<std::string>* log = nullptr)
        : gui_widget_controller(std::move(name))
        , m_log(log)
    {
    }
    // The entry is written while the base class still exists, so name() can still be read. A
    // parent's entry therefore comes before those of the children that are deleted along with it.
    ~test_controller() override { note("deleted"); }

    // Both maps are read with operator[], so an id that was never set answers 0.0f or an empty
    // string and gains an entry on the first query.
    std::map<int32_t, float> values;
    std::map<int32_t, std::string> texts;
    // Runs after the "update" entry is written, so whatever the callback deletes shows up in the
    // log behind the update of the controller that deleted it.
    std::function<void()> on_update;
    gui_commander* initial_focus = nullptr;
    // Counted instead of logged, so closing leaves no entry in the logs that tests compare as a
    // whole.
    int32_t closes = 0;

    float get_value(int32_t id) override { return values[id]; }
    void get_text(int32_t id, std::string& out) override { out = texts[id]; }
    void update() override
    {
        note("update");
        if (on_update)
            on_update();
    }
    void post_frame() override { note("post"); }
    void activate(bool) override { note("activate"); }
    void deactivate(bool) override { note("deactivate"); }
    void on_close() override { ++closes; }
    // Without a chosen target the controller names itself, so set_root_widget has no widget to
    // hand the focus to.
    gui_commander* get_initial_focus() override { return initial_focus ? initial_focus : this; }
    void focus_lost() override { note("focus_lost"); }

private:
    // Entries have the form "name:event", for example "a:update". With a null log the controller
    // stays silent.
    void note(const std::string& what)
    {
        if (m_log)
            m_log->push_back(name() + ":" + what);
    }
    // Not owned. The destructor still writes to it, so the log must outlive the controller; the
    // tests declare the log before the screen for that reason.
    std::vector<std::string>* m_log;
};

// Ignores which id or value a postcard carries, so a test can hang several watches on one listener
// and read the total.
class counting_listener : public UTL_listener {
public:
    int32_t received = 0;
    void receive(int32_t, intptr_t) override { ++received; }
};

// Like the controller's log, but seen from an observer. The callback runs after the entry is
// written and lets a test change the observer list in the middle of a notification.
class logging_observer : public gui_controller_observer {
public:
    std::vector<std::string> log;
    std::function<void()> on_activated;
    void controller_activated(gui_widget_controller* c) override
    {
        log.push_back("activated " + c->name());
        if (on_activated)
            on_activated();
    }
    void controller_deactivated(gui_widget_controller* c) override { log.push_back("deactivated " + c->name()); }
    void controller_about_to_be_deleted(gui_widget_controller* c) override { log.push_back("deleting " + c->name()); }
};

// Asking does not reset the flag, so the binding counts as changed at each check until the test
// clears it.
class flag_binding : public gui_owned_binding {
public:
    bool changed = false;
    bool has_changed() override { return changed; }
};

// Creating one is enough to be told of focus changes: the tests make no call to register it. The
// recorded pointers may belong to widgets that have since been deleted, so compare them but do not
// follow them.
class recording_focus_listener : public gui_focus_listener {
public:
    std::vector<std::pair<gui_commander*, gui_commander*>> changes;
    std::function<void(gui_commander*, gui_commander*)> on_change;
    void focus_changed(gui_commander* old_target, gui_commander* new_target) override
    {
        changes.emplace_back(old_target, new_target);
        if (on_change)
            on_change(old_target, new_target);
    }
};

// The four numbers are edges (left, top, right, bottom), not a position and a size: the Tab test
// uses { 5, 5, 5, 5 } as an empty rectangle.
constexpr gui_rect k_window { 0, 0, 400, 300 };

// A root controller with a root widget of the window's size, made root (mode 0).
struct screen {
    // The root widget is set before the controller becomes root, so the controller is activated
    // with its widget tree already in place. Passing a log records that activation too, which is
    // why tests clear the log before the part they check.
    explicit screen(std::vector<std::string>* log = nullptr)
        : controller("screen", log)
    {
        root = new gui_widget(0, nullptr, 0);
        controller.set_root_widget(root);
        gui_set_root_controller(&controller, 0);
        root->layout_tree(k_window);
    }
    // The destructor body runs before the members are destroyed, so the controller stops being
    // root while it is still alive. This deactivates it and can still write to the log.
    ~screen() { gui_set_root_controller(nullptr, 0); }
    test_controller controller;
    gui_widget* root = nullptr;
};

// Makes a probe widget that is willing to take the focus. Its name, "w" and the id, gives log
// entries such as "w1:focus_lost". The parent deletes it, so tests do not.
gui_probe_widget* focusable(int32_t id, gui_widget* parent, std::vector<std::string>* log = nullptr)
{
    auto* widget = new gui_probe_widget(id, parent, 0);
    widget->focusable = true;
    widget->name = "w" + std::to_string(id);
    widget->log = log;
    // A real size is needed for Tab navigation, which passes over widgets with empty bounds.
    widget->set_bounds({ 0, 0, 10, 10 });
    widget->set_key_mask(gui_keys_letters); // letters only: Tab and Enter go up to the controller
    return widget;
}

// ---- The tree of controllers and its walks ----

TEST(gui_controller, walks_visit_the_controller_then_its_children_in_order)
{
    // The host is declared first in these tests, so it is destroyed last, after the screen has
    // given up its place as root.
    gui_test_host host;
    std::vector<std::string> log;
    screen s(&log);
    auto* a = new test_controller("a", &log);
    auto* b = new test_controller("b", &log);
    s.controller.add_child_controller(a, true, s.root);
    s.controller.add_child_controller(b, true, s.root);
    // Adding a child to the active tree activates it, which has already put "a:activate" and
    // "b:activate" in the log.
    log.clear();
    host.frame(k_window);
    // The update pass covers the whole tree before the post pass starts; the two are not
    // interleaved per controller.
    EXPECT_EQ(
        log, (std::vector<std::string> { "screen:update", "a:update", "b:update", "screen:post", "a:post", "b:post" }));
    EXPECT_EQ(a->parent_controller(), &s.controller);
    // A controller has two parents: the controller that owns it, and the commander it hangs under
    // in the focus chain, here the widget passed as the last argument.
    EXPECT_EQ(a->parent_commander(), s.root);
    EXPECT_TRUE(b->is_in_active_tree());
}

TEST(gui_controller, a_controller_deleting_a_sibling_or_its_parent_during_update_is_safe)
{
    // Under ASan: the walk must not touch the deleted controller afterwards.
    gui_test_host host;
    std::vector<std::string> log;
    screen s(&log);
    auto* parent = new test_controller("parent", &log);
    auto* a = new test_controller("a", &log);
    auto* b = new test_controller("b", &log);
    auto* c = new test_controller("c", &log);
    s.controller.add_child_controller(parent, true, s.root);
    parent->add_child_controller(a, true, s.root);
    parent->add_child_controller(b, true, s.root);
    parent->add_child_controller(c, true, s.root);
    a->on_update = [&] {
        a->on_update = nullptr;
        delete b;
    };
    log.clear();
    // Runs the update pass alone, so no "post" entries mix into the expected log.
    gui_update_frame(k_window);
    // Removing b moves c from index 2 to index 1 while the walk is still at a. c must still be
    // updated exactly once, neither skipped nor repeated.
    EXPECT_EQ(
        log, (std::vector<std::string> { "screen:update", "parent:update", "a:update", "b:deleted", "c:update" }));

    // Now a deletes its own parent (and so itself) in update: the walk stops there.
    a->on_update = [&] { delete parent; };
    log.clear();
    gui_update_frame(k_window);
    // The parent's own entry comes first, then its remaining children in order; b is missing
    // because the first round deleted it. The walk must not go on to c, which has no "update"
    // entry here.
    EXPECT_EQ(log,
        (std::vector<std::string> {
            "screen:update", "parent:update", "a:update", "parent:deleted", "a:deleted", "c:deleted" }));
    // A controller that is deleted directly also leaves its parent's list, so no stale pointer
    // remains there.
    EXPECT_TRUE(s.controller.child_controllers().empty());
}

TEST(gui_controller, a_child_under_an_inactive_parent_is_activated_with_the_parent)
{
    gui_test_host host;
    std::vector<std::string> log;
    screen s(&log);
    test_controller* parent = new test_controller("parent", &log);
    auto* child = new test_controller("child", &log);
    log.clear();
    // The request to activate is remembered although nothing happens yet: the child is activated
    // later, right after its parent.
    parent->add_child_controller(child, true, nullptr);
    EXPECT_TRUE(log.empty()) << "the parent is not in the active tree";
    s.controller.add_child_controller(parent, true, s.root);
    EXPECT_EQ(log, (std::vector<std::string> { "parent:activate", "child:activate" }));
}

TEST(gui_controller, root_controller_modes_activate_and_deactivate_as_a_modal_dialog_needs)
{
    gui_test_host host;
    std::vector<std::string> log;
    test_controller main_screen("main", &log);
    test_controller dialog("dialog", &log);
    test_controller other("other", &log);

    gui_set_root_controller(&main_screen, 0);
    EXPECT_EQ(gui_focus_root(), &main_screen);
    // Setting the same root in the same mode again does nothing, so the expected log has a single
    // "main:activate".
    gui_set_root_controller(&main_screen, 0);
    // In mode 1 the previous root loses the focus but is not deactivated: the log has
    // "main:focus_lost" here without "main:deactivate".
    gui_set_root_controller(&dialog, 1);
    EXPECT_EQ(gui_root_controller_mode(), 1);
    EXPECT_EQ(gui_focus_root(), &dialog);
    // Going back deactivates the dialog and does not activate main a second time, because main
    // stayed active underneath. Replacing main in mode 0 on the next line is what finally
    // deactivates it.
    gui_set_root_controller(&main_screen, 0);
    gui_set_root_controller(&other, 0);
    // Clears the root before the three controllers, which live on the stack, are destroyed.
    gui_set_root_controller(nullptr, 0);
    EXPECT_EQ(log,
        (std::vector<std::string> { "main:activate", "main:focus_lost", "dialog:activate", "dialog:deactivate",
            "dialog:focus_lost", "main:deactivate", "main:focus_lost", "other:activate", "other:deactivate",
            "other:focus_lost" }));
    EXPECT_EQ(gui_get_root_controller(), nullptr);
}

TEST(gui_controller, observers_hear_activation_deactivation_and_deletion_in_order)
{
    gui_test_host host;
    screen s;
    logging_observer observer;
    logging_observer removed_meanwhile;
    auto* child = new test_controller("child");
    child->add_observer(&observer);
    // Registered after the first observer, so the first one's callback runs before this one's turn
    // in the same notification.
    child->add_observer(&removed_meanwhile);
    observer.on_activated = [&] { child->remove_observer(&removed_meanwhile); };
    s.controller.add_child_controller(child, true, s.root);
    // Detaching deactivates the child but does not delete it. The test owns it until it is added
    // again below.
    s.controller.detach_child_controller(-5, child);
    EXPECT_EQ(child->parent_controller(), nullptr);
    s.controller.add_child_controller(child, true, s.root);
    child->close_later();
    host.frame(k_window);
    // Closing from the queue reports the deletion without a second "deactivated" entry, so an
    // observer that must clean up has to handle both calls.
    EXPECT_EQ(observer.log,
        (std::vector<std::string> { "activated child", "deactivated child", "activated child", "deleting child" }));
    // It was still registered when the activation began, so a removal takes effect within the
    // running notification.
    EXPECT_TRUE(removed_meanwhile.log.empty());
    EXPECT_TRUE(s.controller.child_controllers().empty());
}

TEST(gui_controller, close_later_twice_calls_on_close_twice_and_deletes_once_after_the_frame)
{
    gui_test_host host;
    std::vector<std::string> log;
    screen s(&log);
    auto* child = new test_controller("child", &log);
    s.controller.add_child_controller(child, true, s.root);
    // Calls on_close at once and only queues the deletion. The second call runs on_close again but
    // must not queue a second delete.
    child->close_later();
    child->close_later();
    EXPECT_EQ(child->closes, 2);
    EXPECT_TRUE(child->is_close_queued());
    log.clear();
    // The frame is split into its two passes to show that the child is still updated after
    // close_later and is deleted in the post pass.
    gui_update_frame(k_window);
    EXPECT_EQ(log, (std::vector<std::string> { "screen:update", "child:update" })) << "still alive in the frame";
    (void)gui_post_frame();
    EXPECT_EQ(std::count(log.begin(), log.end(), "child:deleted"), 1);

    // Deleted by its owner before the post pass: the queue forgets it.
    auto* direct = new test_controller("direct", &log);
    // This one has no parent, so nothing but the queue knows it when the test deletes it. The post
    // pass that follows must not delete it again.
    direct->close_later();
    delete direct;
    (void)gui_post_frame();
    EXPECT_EQ(std::count(log.begin(), log.end(), "direct:deleted"), 1);
}

TEST(gui_controller, set_root_widget_takes_the_old_roots_place)
{
    gui_test_host host;
    gui_widget frame(nullptr, 0);
    auto* before = new gui_widget(&frame, 0);
    test_controller controller("c");
    auto* first = new gui_widget(1, nullptr, 0);
    controller.set_root_widget(first);
    // The parent is given after the controller has taken the widget as its root, so the
    // replacement below must read the parent from the old root itself.
    first->set_parent(&frame);
    auto* after = new gui_widget(&frame, 0);
    auto* second = new gui_widget(2, nullptr, 0);
    controller.set_root_widget(second);
    EXPECT_EQ(controller.root_widget(), second);
    EXPECT_EQ(second->parent(), &frame);
    EXPECT_EQ(second->owner_controller(), &controller);
    // The new root inherits the old one's parent but not its position: it is appended last, behind
    // "after", and the old root is gone from the list.
    EXPECT_EQ(frame.children(), (std::vector<gui_widget*> { before, after, second }));
    EXPECT_EQ(controller.find_widget(2), second);
    controller.hide_widget(2);
    EXPECT_EQ(second->alpha(), 0.0f);
    controller.set_widget_alpha(2, 0.25f);
    EXPECT_EQ(second->alpha(), 0.25f);
    controller.show_widget(99); // no such widget: nothing
    controller.show_widget(2);
    // Showing sets full opacity and does not bring back the 0.25 from before.
    EXPECT_EQ(second->alpha(), 1.0f);
}

// ---- Watches and bindings ----

TEST(gui_controller, value_listeners_fire_on_change_and_all_once_after_reactivation)
{
    gui_test_host host;
    screen s;
    counting_listener listener;
    // Equal to the value a new watch starts with, so this id sends nothing in the first frame,
    // while 0.5 for id 2 counts as a change.
    s.controller.values[1] = 0.0f;
    s.controller.values[2] = 0.5f;
    s.controller.add_text_listener(1, UTL_postcard(&listener, 0, 0)); // the text watch of the same id stays quiet
    s.controller.add_value_listener(1, UTL_postcard(&listener, 1, 0));
    s.controller.add_value_listener(2, UTL_postcard(&listener, 2, 0));

    host.frame(k_window);
    EXPECT_EQ(listener.received, 1) << "id 2 starts at 0.5, id 1 at 0 like a new watch";
    host.frame(k_window);
    EXPECT_EQ(listener.received, 1);
    s.controller.values[1] = 3.0f;
    host.frame(k_window);
    EXPECT_EQ(listener.received, 2);

    // set_value records the value: no echo back to the listener that set it.
    s.controller.values[1] = 4.0f;
    // The map has to change as well, because the next check compares the recorded value with
    // get_value. With both at 4 no difference is left to report.
    s.controller.set_value(1, 4.0f);
    host.frame(k_window);
    EXPECT_EQ(listener.received, 2);

    // Activation makes both value watches send once even though neither value changed, so the
    // total goes from 2 to 4. The text watch on id 1 adds nothing.
    s.controller.deactivate_tree(true);
    s.controller.activate_tree(true);
    host.frame(k_window);
    EXPECT_EQ(listener.received, 4);
}

TEST(gui_controller, text_listeners_fire_only_when_the_bytes_change)
{
    gui_test_host host;
    screen s;
    counting_listener listener;
    // Called through the text provider base so that the text watch is the one registered.
    static_cast<gui_text_provider&>(s.controller).add_change_listener(7, UTL_postcard(&listener, 0, 0));
    host.frame(k_window);
    EXPECT_EQ(listener.received, 0) << "empty at first: no change";
    s.controller.texts[7] = "abc";
    host.frame(k_window);
    host.frame(k_window);
    EXPECT_EQ(listener.received, 1);
    // Assigns an equal string: the check compares contents, so writing the same text again does
    // not count.
    s.controller.texts[7] = "abc";
    host.frame(k_window);
    EXPECT_EQ(listener.received, 1);
    s.controller.texts[7] = "abd";
    host.frame(k_window);
    EXPECT_EQ(listener.received, 2);
    // Going back to empty is a change here, because the watch last saw "abd". At the start it was
    // not, because a new watch begins empty.
    s.controller.texts[7] = "";
    host.frame(k_window);
    EXPECT_EQ(listener.received, 3);
}

TEST(gui_controller, postcards_whose_listener_is_gone_are_dropped_and_a_listener_may_delete_the_controller)
{
    gui_test_host host;
    screen s;
    auto* child = new test_controller("child");
    s.controller.add_child_controller(child, true, s.root);
    // Differs from the starting value of 0, so the next frame finds a change and has to deal with
    // the postcard whose listener is gone.
    child->values[1] = 1.0f;
    auto gone = std::make_unique<counting_listener>();
    child->add_value_listener(1, UTL_postcard(gone.get(), 0, 0));
    gone.reset(); // the postcard has no listener left: the watch goes
    host.frame(k_window);

    int32_t calls = 0;
    child->values[2] = 1.0f;
    // Both values differ from 0, so watch 3 would also send in this frame if the checks went on
    // after watch 2 has deleted the controller. The count of 1 shows that they do not.
    child->values[3] = 1.0f;
    child->add_value_listener(2, UTL_postcard(std::function<void()>([&] {
        ++calls;
        delete child; // under ASan: the checks must stop here
    })));
    child->add_value_listener(3, UTL_postcard(std::function<void()>([&] { ++calls; })));
    host.frame(k_window);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.controller.child_controllers().empty());
}

TEST(gui_controller, bindings_send_while_the_tree_is_shown)
{
    gui_test_host host;
    screen s;
    auto binding = std::make_unique<flag_binding>();
    // Kept because the unique_ptr is moved into the controller below. The pointer stays usable
    // while the controller holds the binding.
    flag_binding* raw = binding.get();
    int32_t sent = 0;
    raw->postcards().emplace_back(std::function<void()>([&] { ++sent; }));
    s.controller.add_owned_binding(std::move(binding));
    host.frame(k_window);
    EXPECT_EQ(sent, 0);
    raw->changed = true;
    host.frame(k_window);
    EXPECT_EQ(sent, 1);
    // Not quite zero: an alpha this small already counts as hidden.
    s.root->set_alpha(0.001f);
    host.frame(k_window);
    EXPECT_EQ(sent, 1) << "hidden";
    s.root->set_alpha(1.0f);
    host.frame(k_window, 0.0);
    // The flag is still set, so the change that was held back while the tree was hidden is sent as
    // soon as it shows again.
    EXPECT_EQ(sent, 2);
    s.root->set_bounds({ 0, 0, 0, 300 });
    // Walks the tree directly instead of running a frame, so k_window is not passed in again after
    // the width was set to zero.
    s.controller.update_tree();
    EXPECT_EQ(sent, 2) << "no width";
}

TEST(gui_controller, provider_defaults_and_the_dropdown_built_on_the_item_operations)
{
    // Overrides just the item operations, which work with values, to show that the dropdown calls,
    // which work with indices, are built on them. Index 0, 1 and 2 stand for the values 10, 20 and
    // 30.
    class items_controller : public gui_widget_controller {
    public:
        items_controller()
            : gui_widget_controller("items")
        {
        }
        int32_t selected = 20;
        int32_t chosen = -1;
        int32_t item_count(int32_t) override { return 3; }
        int32_t item_value(int32_t, int32_t index) override { return (index + 1) * 10; }
        void item_text(int32_t, int32_t value, std::string& out) override { out = "v" + std::to_string(value); }
        int32_t selected_item(int32_t) override { return selected; }
        void select_item(int32_t, int32_t value) override { chosen = value; }
    };
    gui_test_host host;
    items_controller c;
    std::vector<std::string> items;
    c.get_dropdown_items(4, items);
    EXPECT_EQ(items, (std::vector<std::string> { "v10", "v20", "v30" }));
    // The selected value is 20, which is found at index 1.
    EXPECT_EQ(c.get_dropdown_selection(4), 1);
    // Index 2 is turned into its value before select_item is called, so 30 arrives there and not
    // 2.
    c.select_dropdown_item(4, 2);
    EXPECT_EQ(c.chosen, 30);
    // Starts non-empty so that the check proves the call overwrites the string. The -1 values for
    // the range below serve the same purpose.
    std::string filter = "x";
    c.get_filter_text(4, filter);
    EXPECT_EQ(filter, "");
    c.set_filter_text(4, "ab");
    c.get_filter_text(4, filter);
    EXPECT_EQ(filter, "ab");

    float minimum = -1, maximum = -1;
    c.get_range(1, minimum, maximum);
    EXPECT_EQ(minimum, 0.0f);
    EXPECT_EQ(maximum, 1.0f);
    EXPECT_TRUE(c.is_enabled(1));
    EXPECT_FALSE(c.is_enabled(1, 2));
    EXPECT_EQ(c.get_selection(1), -1);
    EXPECT_TRUE(c.set_text(1, "x"));
    EXPECT_FALSE(c.can_edit(1));
    EXPECT_EQ(c.describe(), "WC:items");

    int32_t executed = 0;
    gui_simple_command_provider* command
        = c.add_command_provider(UTL_postcard(std::function<void()>([&] { ++executed; })), [] { return false; });
    // The command sends its postcard although its enabled callback answers false: execute does not
    // ask, so callers must check is_enabled themselves.
    command->execute(0);
    EXPECT_EQ(executed, 1);
    EXPECT_FALSE(command->is_enabled(0));
}

// ---- Keys and the focus chain ----

TEST(gui_focus_chain, key_classes_by_code_then_character_then_clipboard)
{
    // One row is a character, a key code, the key flags and the single mask bit that must decide
    // about them.
    struct key_case {
        int32_t character, key;
        uint32_t flags;
        int32_t bit;
    };
    // The rows show what wins. '%' comes with code 53 but counts by its character, and Enter is
    // recognised for code 187 without a character. The clipboard rows carry flag 4, while code 88
    // without it and without a character falls to the last class.
    const key_case cases[] = {
        { 0, 8, 0, gui_keys_delete },
        { 0, 46, 0, gui_keys_delete },
        { 9, 9, 0, gui_keys_tab },
        { 13, 13, 0, gui_keys_enter },
        { 0, 187, 0, gui_keys_enter },
        { 0, 188, 0, gui_keys_enter },
        { 27, 27, 0, gui_keys_escape },
        { 28, 37, 0, gui_keys_navigation },
        { 0, 33, 0, gui_keys_navigation },
        { '+', 107, 0, gui_keys_plus_minus },
        { '7', 55, 0, gui_keys_digits },
        { 'q', 81, 0, gui_keys_letters },
        { 'Q', 81, 1, gui_keys_letters },
        { ' ', 32, 0, gui_keys_space },
        { '%', 53, 1, gui_keys_other_printable },
        { 3, 67, 4, gui_keys_clipboard },
        { 0, 86, 4, gui_keys_clipboard },
        { 0, 88, 0, gui_keys_other },
        { 0, 112, 0, gui_keys_other },
        { 127, 0, 0, gui_keys_other },
    };
    gui_commander commander;
    for (const key_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.character) + "/" + std::to_string(c.key));
        // Each row is tested both ways: its bit alone must accept the key, and everything except
        // that bit must refuse it. The second half catches a key that a further class would also
        // let through.
        commander.set_key_mask(c.bit);
        EXPECT_TRUE(commander.accepts_key(c.character, c.key, c.flags));
        commander.set_key_mask(gui_keys_all & ~c.bit);
        EXPECT_FALSE(commander.accepts_key(c.character, c.key, c.flags));
    }
    // Characters of 128 and above ("ä", "é") count as other printable characters and as letters: either bit
    // takes them, so a box that keeps out punctuation still takes a name in German.
    for (const int32_t character : { 0xE4, 0xE9, 200, 0x4E2D }) {
        SCOPED_TRACE(character);
        for (const int32_t bit : { gui_keys_other_printable, gui_keys_letters }) {
            commander.set_key_mask(bit);
            EXPECT_TRUE(commander.accepts_key(character, 0, 0));
        }
        // Unlike the rows of the table, these characters are refused only when both bits are
        // missing.
        commander.set_key_mask(gui_keys_all & ~(gui_keys_other_printable | gui_keys_letters));
        EXPECT_FALSE(commander.accepts_key(character, 0, 0));
    }
    commander.set_key_mask(gui_keys_accept_minus);
    EXPECT_TRUE(commander.accepts_key('-', 189, 0));
    commander.set_key_mask(gui_keys_plus_minus);
    EXPECT_TRUE(commander.accepts_key('-', 189, 0));
    // Without gui_keys_plus_minus a mask takes '-' only if gui_keys_accept_minus is set
    // explicitly; starting from gui_keys_all is not enough.
    commander.set_key_mask(gui_keys_all & ~gui_keys_plus_minus);
    EXPECT_FALSE(commander.accepts_key('-', 189, 0));
}

TEST(gui_focus_chain, keys_run_down_the_focus_path_then_back_up_filtered_by_each_mask)
{
    gui_test_host host;
    std::vector<std::string> log;
    screen s(&log);
    gui_probe_widget* field = focusable(1, s.root, &log);
    field->set_key_mask(gui_keys_letters);
    ASSERT_TRUE(gui_take_focus(field));
    EXPECT_EQ(gui_focus_target(), field);
    EXPECT_TRUE(s.controller.is_on_focus_path());

    log.clear();
    EXPECT_TRUE(gui_dispatch_key('a', 65, gui_key_down));
    // One entry, with 97 as the code of 'a': once the field handles the key, nobody else is
    // offered it.
    EXPECT_EQ(log, (std::vector<std::string> { "w1:key 97/65" }));
    field->focusable = false; // the probe answers handle_key with it
    log.clear();
    EXPECT_FALSE(gui_dispatch_key('a', 65, gui_key_down)) << "the controller handles no letters";
    log.clear();
    EXPECT_FALSE(gui_dispatch_key('1', 49, gui_key_down));
    EXPECT_TRUE(log.empty()) << "refused by the field's mask";
    EXPECT_FALSE(gui_dispatch_command(5, 0));
    gui_set_root_controller(nullptr, 0);
    EXPECT_FALSE(gui_dispatch_key('a', 65, gui_key_down)) << "no root";
}

TEST(gui_focus_chain, take_focus_needs_a_willing_target_willing_ancestors_and_the_root)
{
    gui_test_host host;
    std::vector<std::string> log;
    screen s(&log);
    gui_probe_widget* a = focusable(1, s.root, &log);
    auto* plain = new gui_probe_widget(2, s.root, 0);
    recording_focus_listener listener;

    // The two refusals here, and the one for the widget behind the wall below, must leave the
    // focus where it was; the first two are also checked to tell no listener.
    EXPECT_FALSE(gui_take_focus(plain)) << "does not accept";
    test_controller elsewhere("elsewhere");
    auto* elsewhere_root = new gui_widget(nullptr, 0);
    elsewhere.set_root_widget(elsewhere_root);
    gui_probe_widget* outside = focusable(3, elsewhere_root);
    EXPECT_FALSE(gui_take_focus(outside)) << "not below the focus root";
    EXPECT_EQ(gui_focus_target(), &s.controller);
    EXPECT_TRUE(listener.changes.empty());

    class refusing : public gui_widget {
    public:
        using gui_widget::gui_widget;
        // Refuses on behalf of its descendants: the widget behind it is willing, but a single
        // unwilling ancestor is enough to block it.
        bool allows_child_focus() const override { return false; }
    };
    auto* wall = new refusing(s.root, 0);
    gui_probe_widget* behind = focusable(4, wall);
    EXPECT_FALSE(gui_take_focus(behind));

    log.clear();
    EXPECT_TRUE(gui_take_focus(a));
    // Taking the focus again succeeds but is no change, so there is still one "focus_lost" entry
    // and one recorded change.
    EXPECT_TRUE(gui_take_focus(a));
    EXPECT_EQ(log, (std::vector<std::string> { "screen:focus_lost" }));
    ASSERT_EQ(listener.changes.size(), 1u);
    EXPECT_EQ(listener.changes[0], (std::pair<gui_commander*, gui_commander*> { &s.controller, a }));
    // The focus path is a chain of links that each point one step down: controller to root, root
    // to a.
    EXPECT_EQ(s.controller.focused_child(), s.root);
    EXPECT_EQ(s.root->focused_child(), a);
}

TEST(gui_focus_chain, resign_moves_the_focus_to_the_nearest_willing_ancestor)
{
    gui_test_host host;
    std::vector<std::string> log;
    screen s(&log);
    // A plain widget does not accept the focus, and neither does the root widget. Resigning
    // therefore climbs from the field past both and ends at the controller.
    auto* group = new gui_widget(s.root, 0);
    gui_probe_widget* field = focusable(1, group, &log);
    gui_probe_widget* other = focusable(2, s.root, &log);
    recording_focus_listener listener;
    ASSERT_TRUE(gui_take_focus(field));
    log.clear();
    gui_resign_focus(other); // not on the path: nothing happens
    EXPECT_EQ(gui_focus_target(), field);
    gui_resign_focus(field);
    EXPECT_EQ(gui_focus_target(), &s.controller);
    EXPECT_EQ(log, (std::vector<std::string> { "w1:focus_lost" }));
    EXPECT_EQ(listener.changes.back(), (std::pair<gui_commander*, gui_commander*> { field, &s.controller }));
}

TEST(gui_focus_chain, removing_the_focused_widgets_parent_moves_the_focus_up_and_tells_the_target_once)
{
    gui_test_host host;
    std::vector<std::string> log;
    screen s(&log);
    // Focusable, so it is the nearest willing ancestor once the group below it is removed.
    gui_probe_widget* holder = focusable(1, s.root, &log);
    auto* group = new gui_widget(holder, 0);
    gui_probe_widget* field = focusable(2, group, &log);
    ASSERT_TRUE(gui_take_focus(field));
    log.clear();
    group->set_parent(nullptr);
    EXPECT_EQ(gui_focus_target(), holder);
    EXPECT_EQ(log, (std::vector<std::string> { "w2:focus_lost" }));
    // Detached above, so the test has to delete it. The field was already told when it left the
    // path, and its deletion must not tell it again.
    delete group;
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(holder->focused_child(), nullptr);

    // Deleting the focused widget itself: the focus goes up past the unwilling group.
    auto* group2 = new gui_widget(s.root, 0);
    gui_probe_widget* field2 = focusable(3, group2, &log);
    ASSERT_TRUE(gui_take_focus(field2));
    log.clear();
    // Deletes the field too. It still hears that it lost the focus, then the focus climbs past the
    // unwilling root widget to the controller.
    delete group2;
    EXPECT_EQ(gui_focus_target(), &s.controller);
    EXPECT_EQ(log, (std::vector<std::string> { "w3:focus_lost" }));
}

TEST(gui_focus_chain, a_focus_listener_may_delete_the_old_targets_parent_and_other_listeners)
{
    // Under ASan: nothing touches the deleted widgets or listeners after the notification.
    gui_test_host host;
    screen s;
    auto* group = new gui_widget(s.root, 0);
    gui_probe_widget* old_field = focusable(1, group);
    gui_probe_widget* new_field = focusable(2, s.root);
    ASSERT_TRUE(gui_take_focus(old_field));

    recording_focus_listener first;
    // On the heap because the first listener deletes it. Listeners are told in the order they were
    // made, so it would be next.
    auto* second = new recording_focus_listener();
    recording_focus_listener third;
    int32_t phase = 0;
    recording_focus_listener* late = nullptr;
    first.on_change = [&](gui_commander* old_target, gui_commander*) {
        // The first change takes this branch because the counter is compared before it is raised.
        // The resign at the end of the test takes the other one.
        if (phase++ == 0) {
            delete static_cast<gui_widget*>(old_target)->parent();
            delete second; // the next listener to be told
            late = new recording_focus_listener(); // made during the notification: not told of it
            // Fails if it is ever told: neither in the notification that created it nor in the
            // next one, where the first listener deletes it before its turn.
            late->on_change = [](gui_commander*, gui_commander*) { FAIL(); };
        } else {
            delete late; // later in the list than the one being told
        }
    };
    ASSERT_TRUE(gui_take_focus(new_field));
    EXPECT_EQ(gui_focus_target(), new_field);
    EXPECT_EQ(s.root->children(), (std::vector<gui_widget*> { new_field }));
    // The third listener is still told although the one before it vanished during the
    // notification.
    EXPECT_EQ(third.changes.size(), 1u);
    gui_resign_focus(new_field); // the late listener leaves during this notification
    EXPECT_EQ(third.changes.size(), 2u);
}

TEST(gui_focus_chain, set_root_widget_hands_over_the_initial_focus_now_or_later)
{
    gui_test_host host;
    screen s;
    // Not on the focus path: the path is remembered and followed when the controller gets the focus.
    auto* child = new test_controller("child");
    auto* child_root = new gui_widget(nullptr, 0);
    gui_probe_widget* first = focusable(1, child_root);
    // Must be set before set_root_widget, which asks for the initial focus when it is called.
    child->initial_focus = first;
    child->set_root_widget(child_root);
    EXPECT_EQ(child->focused_child(), child_root);
    EXPECT_EQ(child_root->focused_child(), first);
    s.controller.embed_controller(0, child);
    EXPECT_EQ(child_root->parent(), s.root);
    EXPECT_EQ(child->parent_commander(), s.root);

    ASSERT_TRUE(gui_take_focus(child));
    EXPECT_EQ(gui_focus_target(), child);
    // On the path: a new root's initial focus takes the focus at once.
    auto* replacement = new gui_widget(nullptr, 0);
    gui_probe_widget* second = focusable(2, replacement);
    child->initial_focus = second;
    // The child is on the focus path now, so the same call that only recorded a path earlier moves
    // the real focus. The new root also takes over the old one's place under the screen's root
    // widget.
    child->set_root_widget(replacement);
    EXPECT_EQ(gui_focus_target(), second);
    EXPECT_EQ(replacement->parent(), s.root);

    s.controller.detach_child_controller(0, child);
    EXPECT_EQ(gui_focus_target(), &s.controller) << "the focus left with the child";
    EXPECT_EQ(replacement->parent(), nullptr);
    EXPECT_EQ(child->parent_commander(), nullptr);
    // Detaching hands the child back to the caller, so the test deletes it.
    delete child;
}

TEST(gui_focus_chain, tab_cycles_in_post_order_and_stays_inside_a_focus_scope)
{
    gui_test_host host;
    screen s;
    gui_probe_widget* a = focusable(1, s.root);
    auto* box = new gui_widget(s.root, 0);
    box->set_bounds({ 0, 0, 50, 50 });
    gui_probe_widget* b = focusable(2, box);
    gui_probe_widget* hidden = focusable(3, s.root);
    // Hidden by alpha, while the next widget has empty bounds: two separate reasons to be left
    // out. Seen from outside the scope, the cycle is a, b, c.
    hidden->set_alpha(0.0f);
    gui_probe_widget* empty = focusable(4, s.root);
    empty->set_bounds({ 5, 5, 5, 5 });
    auto* scope = new gui_widget(s.root, gui_flag_focus_scope);
    scope->set_bounds({ 0, 0, 50, 50 });
    gui_probe_widget* in_scope_1 = focusable(5, scope);
    gui_probe_widget* in_scope_2 = focusable(6, scope);
    gui_probe_widget* c = focusable(7, s.root);

    const uint32_t down = gui_key_down;
    EXPECT_TRUE(gui_dispatch_key(9, 9, down));
    EXPECT_EQ(gui_focus_target(), a) << "not in the list: the first";
    EXPECT_TRUE(gui_dispatch_key(9, 9, down));
    EXPECT_EQ(gui_focus_target(), b);
    EXPECT_TRUE(gui_dispatch_key(9, 9, down));
    EXPECT_EQ(gui_focus_target(), c) << "hidden, empty and the nested scope are skipped";
    EXPECT_TRUE(gui_dispatch_key(9, 9, down));
    EXPECT_EQ(gui_focus_target(), a) << "wraps";
    // Steps backwards from a, the first in the cycle, so it has to wrap to c.
    EXPECT_TRUE(gui_dispatch_key(9, 9, down | gui_key_shift));
    EXPECT_EQ(gui_focus_target(), c) << "Shift wraps back";
    // Without the gui_key_down flag the key counts as a repeat. It must still return true, or it
    // would pass on as unhandled.
    EXPECT_TRUE(gui_dispatch_key(9, 9, 0));
    EXPECT_EQ(gui_focus_target(), c) << "a repeat is consumed and does nothing";

    // The focus is put into the scope directly, since Tab from outside does not enter it. From
    // then on Tab alternates between the two widgets inside and does not reach c.
    ASSERT_TRUE(gui_take_focus(in_scope_2));
    EXPECT_TRUE(gui_dispatch_key(9, 9, down));
    EXPECT_EQ(gui_focus_target(), in_scope_1);
    EXPECT_TRUE(gui_dispatch_key(9, 9, down));
    EXPECT_EQ(gui_focus_target(), in_scope_2);

    EXPECT_FALSE(gui_dispatch_key(13, 13, down)) << "only Tab";
    auto* child = new test_controller("child");
    s.controller.add_child_controller(child, true, s.root);
    // If the child handled Tab itself, the cycle would be cut off at its own widgets. Returning
    // false lets the key climb to the controller above.
    EXPECT_FALSE(child->handle_key(9, 9, down)) << "a child controller leaves Tab to its parent";
}

} // namespace gui_controller_tests
