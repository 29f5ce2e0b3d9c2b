#include "core/GUI/gui_focus.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"

#include <algorithm>
#include <memory>

namespace {

class GuiFocus : public ::testing::Test {
protected:
    GuiFocus()
    {
        controller = std::make_unique<gui_widget_controller>("focus");
        root = new gui_widget(1, nullptr, 0);
        controller->set_root_widget(root);
        root->set_bounds({ 0, 0, 300, 300 });
        gui_set_root_controller(controller.get(), 0);
    }
    ~GuiFocus() override
    {
        gui_set_root_controller(nullptr, 0);
        controller.reset();
    }

    // A focusable probe that lets Tab go up to the controller.
    gui_probe_widget* item(
        const std::string& name, gui_widget* parent, const gui_rect& rect, bool focusable = true, int32_t flags = 0)
    {
        auto* widget = new gui_probe_widget(-1, parent, flags);
        widget->name = name;
        widget->log = &log;
        widget->focusable = focusable;
        widget->set_key_mask(gui_keys_all & ~gui_keys_tab);
        widget->set_bounds(rect);
        return widget;
    }

    static std::vector<std::string> names(const std::vector<gui_widget*>& widgets)
    {
        std::vector<std::string> out;
        for (gui_widget* widget : widgets)
            out.push_back(widget == nullptr ? "null" : static_cast<gui_probe_widget*>(widget)->name);
        return out;
    }
    std::string target_name() const
    {
        gui_commander* target = gui_focus_target();
        if (target == controller.get())
            return "controller";
        auto* probe = dynamic_cast<gui_probe_widget*>(target);
        return probe ? probe->name : "other";
    }
    void tab(bool shift = false) { gui_dispatch_key(0, gui_vk_tab, gui_key_down | (shift ? gui_key_shift : 0u)); }

    gui_test_host host;
    std::vector<std::string> log;
    std::unique_ptr<gui_widget_controller> controller;
    gui_widget* root = nullptr;
};

using strings = std::vector<std::string>;

TEST_F(GuiFocus, CollectsTheTabOrderChildrenFirst)
{
    item("a", root, { 0, 0, 10, 10 });
    item("b", root, { 10, 0, 20, 10 });
    auto* c = item("c", root, { 20, 0, 60, 40 });
    item("c1", c, { 20, 0, 30, 10 });
    auto* hidden = item("hidden", root, { 0, 0, 10, 10 });
    item("hidden1", hidden, { 0, 0, 10, 10 });
    hidden->set_alpha(0.0f);
    item("zero", root, { 5, 5, 5, 5 });
    item("flat", root, { 5, 5, 5, 15 });
    item("plain", root, { 0, 0, 10, 10 }, false);
    auto* scope = item("scope", root, { 100, 100, 200, 200 }, true, gui_flag_focus_scope);
    item("inside", scope, { 100, 100, 120, 120 });
    item("last", root, { 0, 0, 10, 10 });

    std::vector<gui_widget*> order { nullptr };
    gui_collect_focusable(root, order);
    // Every sibling is visited, also right after a sibling that was listed itself; a nested scope is listed but
    // not entered; hidden and zero-sized widgets are skipped with their subtrees (one zero side is not enough).
    EXPECT_EQ(names(order), (strings { "a", "b", "c1", "c", "flat", "scope", "last" }));

    gui_collect_focusable(scope, order);
    EXPECT_EQ(names(order), (strings { "inside", "scope" }));

    // Alpha 0 on an ancestor above the scope hides the whole scope.
    root->set_alpha(0.0f);
    gui_collect_focusable(scope, order);
    EXPECT_TRUE(order.empty());
}

// Nothing outside every OS window is a focus target (the test's one window: 0, 0 to 1280, 768); a widget on the
// window's edge still is.
TEST_F(GuiFocus, TabSkipsWhatLiesOutsideEveryWindow)
{
    root->set_bounds({ -500, -500, 2000, 2000 });
    item("left of it", root, { -20, 0, -1, 10 });
    item("inside", root, { 0, 0, 10, 10 });
    auto* beyond = item("beyond", root, { 1280, 0, 1300, 10 }, false);
    item("below beyond", beyond, { 1285, 0, 1290, 10 });
    item("on the top edge", root, { 100, 760, 120, 780 });
    item("above", root, { 100, 768, 120, 780 });

    std::vector<gui_widget*> order;
    gui_collect_focusable(root, order);
    EXPECT_EQ(names(order), (strings { "inside", "on the top edge" }));
}

TEST_F(GuiFocus, TabAndShiftTabWrapAround)
{
    auto* a = item("a", root, { 0, 0, 10, 10 });
    item("b", root, { 10, 0, 20, 10 });
    auto* c = item("c", root, { 20, 0, 30, 10 });

    // From a target outside the list Tab goes to the first.
    ASSERT_EQ(target_name(), "controller");
    tab();
    EXPECT_EQ(target_name(), "a");
    ASSERT_TRUE(gui_take_focus(c));
    tab();
    EXPECT_EQ(target_name(), "a");
    tab(true);
    EXPECT_EQ(target_name(), "c");
    tab(true);
    EXPECT_EQ(target_name(), "b");
    // A repeat (no key-down flag) is consumed without moving.
    EXPECT_TRUE(gui_dispatch_key(0, gui_vk_tab, 0));
    EXPECT_EQ(target_name(), "b");
    (void)a;
}

TEST_F(GuiFocus, TabStaysInsideAFocusScope)
{
    item("outside", root, { 0, 0, 10, 10 });
    auto* scope = item("scope", root, { 100, 100, 200, 200 }, false, gui_flag_focus_scope);
    auto* first = item("first", scope, { 100, 100, 110, 110 });
    auto* hidden = item("hidden", scope, { 110, 100, 120, 110 });
    hidden->set_alpha(0.0f);
    item("second", scope, { 120, 100, 130, 110 });

    ASSERT_TRUE(gui_take_focus(first));
    std::vector<std::string> visited;
    for (int i = 0; i < 4; ++i) {
        tab();
        visited.push_back(target_name());
    }
    EXPECT_EQ(visited, (strings { "second", "first", "second", "first" }));
}

TEST_F(GuiFocus, FocusMovesUpWhenTheFocusedWidgetsParentIsRemoved)
{
    for (const bool delete_it : { false, true }) {
        auto* holder = item("holder", root, { 0, 0, 100, 100 });
        auto* middle = new gui_widget(-1, holder, 0);
        middle->set_bounds({ 0, 0, 50, 50 });
        auto* leaf = item("leaf", middle, { 0, 0, 10, 10 });
        ASSERT_TRUE(gui_take_focus(leaf));
        log.clear();
        std::unique_ptr<gui_widget> detached;
        if (delete_it) {
            delete middle;
        } else {
            middle->set_parent(nullptr);
            detached.reset(middle);
        }
        EXPECT_EQ(target_name(), "holder") << delete_it;
        EXPECT_EQ(std::count(log.begin(), log.end(), "leaf:focus_lost"), 1) << delete_it;
        detached.reset();
        delete holder;
        EXPECT_EQ(target_name(), "controller");
    }
}

struct navigation_step {
    int32_t direction;
    const char* expected;
};

TEST_F(GuiFocus, DirectionalNavigationFollowsTheLinks)
{
    // a b
    // c d
    auto* a = item("a", root, { 0, 100, 40, 140 });
    item("b", root, { 60, 100, 100, 140 });
    item("c", root, { 0, 40, 40, 80 });
    auto* d = item("d", root, { 60, 40, 100, 80 });

    // Without the key-down bit, or with an unknown direction, nothing happens.
    EXPECT_FALSE(gui_focus_navigate(4, 0, nullptr, root, nullptr));
    EXPECT_FALSE(gui_focus_navigate(5, gui_key_down, nullptr, root, nullptr));
    EXPECT_EQ(target_name(), "controller");
    // From outside: the candidate farthest in the direction of travel, the first of equals (c before d).
    EXPECT_TRUE(gui_focus_navigate(4, gui_key_down, nullptr, root, nullptr));
    EXPECT_EQ(target_name(), "c");
    ASSERT_TRUE(gui_take_focus(controller.get()));
    EXPECT_TRUE(gui_focus_navigate(2, gui_key_down, nullptr, root, d));
    EXPECT_EQ(target_name(), "d");

    ASSERT_TRUE(gui_take_focus(a));
    const navigation_step steps[] = {
        { 2, "b" },
        { 4, "d" },
        { 1, "c" },
        { 3, "a" },
        { 3, "a" },
        { 1, "a" },
        { 4, "c" },
        { 2, "d" },
    };
    for (const navigation_step& step : steps) {
        // True also when there is no neighbour that way.
        EXPECT_TRUE(gui_focus_navigate(step.direction, gui_key_down, nullptr, root, nullptr));
        EXPECT_EQ(target_name(), step.expected) << step.direction;
    }

    // The callbacks see the set: a disabled candidate is never chosen.
    ASSERT_TRUE(gui_take_focus(a));
    int32_t calls = 0;
    const auto disable_b = [&](void* context, std::vector<gui_focus_candidate>& candidates) {
        EXPECT_EQ(context, &calls);
        ++calls;
        for (gui_focus_candidate& candidate : candidates)
            if (static_cast<gui_probe_widget*>(candidate.widget)->name == "b")
                candidate.enabled = false;
    };
    EXPECT_TRUE(gui_focus_navigate(2, gui_key_down, &calls, root, nullptr, {}, disable_b));
    EXPECT_EQ(target_name(), "d");
    EXPECT_EQ(calls, 1);
}

TEST_F(GuiFocus, DirectionalTiesAndPreferences)
{
    struct scenario {
        const char* what;
        std::vector<std::pair<const char*, gui_rect>> items;
        navigation_step step;
    };
    // "from" is always focused first.
    const scenario scenarios[] = {
        // Same score above and below: the one met first in the walk wins.
        { "tie, upper first",
            { { "from", { 0, 40, 10, 50 } }, { "up", { 20, 60, 30, 70 } }, { "down", { 20, 20, 30, 30 } } },
            { 2, "up" } },
        { "tie, lower first",
            { { "from", { 0, 40, 10, 50 } }, { "down", { 20, 20, 30, 30 } }, { "up", { 20, 60, 30, 70 } } },
            { 2, "down" } },
        // Overlapping across the direction beats a nearer one off to the side.
        { "overlap wins",
            { { "from", { 0, 0, 10, 10 } }, { "near", { 20, 20, 30, 30 } }, { "far", { 100, 5, 110, 15 } } },
            { 2, "far" } },
        // Among overlapping ones the smallest gap.
        { "smallest gap",
            { { "from", { 0, 0, 10, 10 } }, { "far", { 100, 0, 110, 10 } }, { "near", { 50, 5, 60, 15 } } },
            { 2, "near" } },
        // Nothing beyond the edge: the focus stays.
        { "none", { { "from", { 0, 0, 10, 10 } }, { "behind", { 20, 0, 30, 10 } } }, { 1, "from" } },
    };
    for (const scenario& s : scenarios) {
        auto* holder = new gui_widget(-1, root, 0);
        holder->set_bounds({ 0, 0, 300, 300 });
        for (const auto& [name, rect] : s.items)
            item(name, holder, rect);
        ASSERT_TRUE(gui_take_focus(holder->child(0)));
        EXPECT_TRUE(gui_focus_navigate(s.step.direction, gui_key_down, nullptr, holder, nullptr)) << s.what;
        EXPECT_EQ(target_name(), s.step.expected) << s.what;
        delete holder;
    }
}

TEST_F(GuiFocus, ClustersAreLinkedInsideFirst)
{
    for (const bool clusters : { false, true }) {
        auto* holder = new gui_widget(-1, root, clusters ? gui_flag_focus_clusters : 0);
        holder->set_bounds({ 0, 0, 300, 300 });
        auto* left = new gui_widget(-1, holder, 0);
        left->set_bounds({ 0, 0, 60, 300 });
        auto* top = item("top", left, { 0, 100, 60, 140 });
        item("bottom", left, { 0, 0, 20, 20 });
        auto* right = new gui_widget(-1, holder, 0);
        right->set_bounds({ 40, 0, 300, 300 });
        // Below the top one and nearer than the bottom one, but in the other cluster.
        item("beside", right, { 40, 60, 80, 90 });
        ASSERT_TRUE(gui_take_focus(top));
        EXPECT_TRUE(gui_focus_navigate(4, gui_key_down, nullptr, holder, nullptr));
        EXPECT_EQ(target_name(), clusters ? "bottom" : "beside");
        // Leaving a cluster where it has no neighbour of its own.
        EXPECT_TRUE(gui_focus_navigate(2, gui_key_down, nullptr, holder, nullptr));
        EXPECT_EQ(target_name(), "beside");
        delete holder;
    }
}

TEST_F(GuiFocus, SubgroupCommandsMoveTheFocusInAndOut)
{
    auto* group = new gui_focus_subgroup(-1, root, "focus_ring", 1);
    group->set_bounds({ 0, 0, 200, 200 });
    auto* content = new gui_widget(-1, group, 0);
    content->set_bounds({ 0, 0, 200, 200 });
    item("upper", content, { 0, 100, 50, 150 });
    item("lower", content, { 0, 10, 50, 60 });
    item("right", content, { 100, 10, 150, 60 });
    EXPECT_EQ(group->focus_image(), "focus_ring");
    EXPECT_TRUE((group->flags() & gui_flag_focus_scope) != 0);

    ASSERT_TRUE(gui_take_focus(group));
    // Code 11 without bit 0x10 is taken and does nothing.
    EXPECT_TRUE(gui_dispatch_command(11, 0));
    EXPECT_EQ(gui_focus_target(), group);
    // Code 12 on the subgroup itself is not its to take.
    EXPECT_FALSE(gui_dispatch_command(12, 0x10));
    // Code 11 with 0x10 enters: the candidate with the smallest bottom edge (the first of equals).
    EXPECT_TRUE(gui_dispatch_command(11, 0x10));
    EXPECT_EQ(target_name(), "lower");
    // Other codes navigate inside.
    EXPECT_TRUE(gui_dispatch_command(2, gui_key_down));
    EXPECT_EQ(target_name(), "right");
    // Code 12 with 0x10 gives the focus back to the subgroup; code 16 likewise.
    EXPECT_TRUE(gui_dispatch_command(12, 0x10));
    EXPECT_EQ(gui_focus_target(), group);
    EXPECT_TRUE(gui_dispatch_command(11, 0x10));
    EXPECT_TRUE(gui_dispatch_command(16, 0));
    EXPECT_EQ(target_name(), "lower");
    EXPECT_TRUE(gui_dispatch_command(16, 0x10));
    EXPECT_EQ(gui_focus_target(), group);

    // Switched off, or without a child, it does not take the focus.
    auto* off = new gui_focus_subgroup(-1, root, "", 0);
    new gui_widget(-1, off, 0);
    EXPECT_FALSE(off->accepts_focus());
    auto* empty = new gui_focus_subgroup(-1, root, "", 1);
    EXPECT_FALSE(empty->accepts_focus());
    EXPECT_FALSE(empty->handle_command(11, 0x10));
}

} // namespace
