// The widget tree: joining and leaving parents, deletion of subtrees, visibility, the three hit tests, searches
// by id, descriptions and the tree dump.

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/types/output_filter.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One namespace per test file: the test program is built as one unit.
namespace gui_widget_tests {

// Records the structure calls a container would get.
class gui_structure_probe : public gui_widget {
public:
    using gui_widget::gui_widget;
    // Borrowed and not checked: both overrides dereference it, so a test must point it at a live
    // vector before the first child joins or leaves this widget.
    std::vector<std::string>* log = nullptr;
    void child_added(gui_widget* child) override { log->push_back("added " + std::to_string(child->id())); }
    void child_removed(gui_widget* child) override { log->push_back("removed " + std::to_string(child->id())); }
};

// Answers the cursor it was given.
class gui_cursor_probe : public gui_widget {
public:
    // The -1 cases rely on any negative cursor_id meaning "does not handle"; zero and above is an
    // answer.
    gui_cursor_probe(int32_t id, gui_widget* parent, int32_t cursor_id)
        : gui_widget(id, parent, 0)
        , cursor(cursor_id)
    {
    }
    int32_t cursor = 0;
    // A refusal leaves out untouched, so a value the caller sees there comes from whichever widget
    // did answer.
    gui_mouse_response get_cursor(float, float, int32_t& out) override
    {
        if (cursor < 0)
            return gui_mouse_response::no();
        out = cursor;
        return gui_mouse_response::yes();
    }
};

// Counts its destructions so that the tests see a whole subtree go.
class gui_counted_widget : public gui_widget {
public:
    // The counter is borrowed and written from the destructor, so it has to outlive the widget.
    // Tests declare it ahead of the root that owns the counted widgets.
    gui_counted_widget(int32_t id, gui_widget* parent, int* deaths)
        : gui_widget(id, parent, 0)
        , m_deaths(deaths)
    {
    }
    // Runs for widgets the tree deletes through a gui_widget pointer too, since the base
    // destructor is virtual. That is how descendants get counted without the test holding pointers
    // to them.
    ~gui_counted_widget() override { ++*m_deaths; }

private:
    int* m_deaths;
};

// Shows a fixed text, as a text box shows what was typed into it.
class gui_text_probe : public gui_widget {
public:
    gui_text_probe(int32_t id, gui_widget* parent, std::string text)
        : gui_widget(id, parent, 0)
        , m_text(std::move(text))
    {
    }
    std::string get_text() const override { return m_text; }

private:
    std::string m_text;
};

// Builds expected text with the platform's own %p, whose form differs between C libraries, so the
// tests need not fix one. A format may use one or two pointers: printf ignores a surplus argument.
// Text beyond 255 characters is cut.
std::string print(const char* format, const void* a, const void* b = nullptr)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

// Joins two children to a parent whose bits were cleared, then reads the list order, the defaults
// of a fresh widget and the calls the parent received.
TEST(gui_widget, a_new_widget_joins_its_parent_last_and_starts_with_every_layout_bit)
{
    // Declared before the widgets: locals are destroyed in reverse order, so the host outlives
    // them. The other tests keep the same order.
    gui_test_host host;
    std::vector<std::string> log;
    gui_structure_probe parent(1, nullptr, 0);
    parent.log = &log;
    // A new widget starts with all bits set, so without this the final check on the parent would
    // pass even if joining set nothing.
    parent.clear_layout_flags(gui_layout_all);
    auto* a = new gui_widget(2, &parent, 0);
    auto* b = new gui_widget(3, &parent, 0x20);

    EXPECT_EQ(parent.children(), (std::vector<gui_widget*> { a, b }));
    EXPECT_EQ(b->parent(), &parent);
    EXPECT_EQ(b->parent_commander(), &parent);
    EXPECT_EQ(b->flags(), 0x20);
    EXPECT_EQ(b->layout_flags(), gui_layout_all);
    EXPECT_EQ(b->key_mask(), 0xfff);
    EXPECT_EQ(b->alpha(), 1.0f);
    // The constructor without an id gives -1.
    EXPECT_EQ(gui_widget(nullptr, 0).id(), -1);
    // The child waits for layout, so the parent gets child_needs_layout besides the structure bits.
    EXPECT_EQ(parent.layout_flags(), gui_layout_all);
    EXPECT_EQ(log, (std::vector<std::string> { "added 2", "added 3" }));
}

// Takes one widget through three moves: to the end of another parent's list, back to the front of
// the first, then out of any tree. The subtree travels along, because the grandchild stays in the
// moved widget's own list.
TEST(gui_widget, set_parent_moves_the_subtree_and_invalidates_both_parents)
{
    gui_test_host host;
    std::vector<std::string> log;
    gui_structure_probe first(1, nullptr, 0);
    gui_structure_probe second(2, nullptr, 0);
    first.log = &log;
    second.log = &log;
    auto* moved = new gui_widget(3, &first, 0);
    auto* grandchild = new gui_widget(4, moved, 0);
    auto* existing = new gui_widget(5, &second, 0);
    // Setup already logged "added 3" and "added 5"; dropping them leaves just the calls made by
    // the moves.
    log.clear();
    first.clear_layout_flags(gui_layout_all);
    second.clear_layout_flags(gui_layout_all);
    // Clears this one widget, not its child. The new parent looks at the bits of the widget that
    // joins, so with these left set it would also get child_needs_layout.
    moved->clear_layout_flags(gui_layout_all);

    moved->set_parent(&second);
    EXPECT_TRUE(first.children().empty());
    EXPECT_EQ(second.children(), (std::vector<gui_widget*> { existing, moved }));
    EXPECT_EQ(moved->children(), (std::vector<gui_widget*> { grandchild }));
    EXPECT_EQ(moved->parent_commander(), &second);
    EXPECT_EQ(first.layout_flags(), gui_needs_layout | gui_width_stale | gui_height_stale);
    // The moved widget has no layout bits of its own: no child_needs_layout for its new parent.
    EXPECT_EQ(second.layout_flags(), gui_needs_layout | gui_width_stale | gui_height_stale);

    moved->set_parent_front(&first);
    EXPECT_EQ(first.children().front(), moved);
    moved->set_parent(nullptr);
    EXPECT_EQ(moved->parent(), nullptr);
    EXPECT_EQ(moved->parent_commander(), nullptr);
    // Two entries for each move between parents, the old parent told before the new one, and a
    // single removal for the final detach: 2 + 2 + 1 = 5.
    EXPECT_EQ(log, (std::vector<std::string> { "removed 3", "added 3", "removed 3", "added 3", "removed 3" }));
    // Without a parent nothing else deletes it; this takes the grandchild along.
    delete moved;
}

TEST(gui_widget, deleting_a_widget_deletes_its_subtree_and_leaves_its_parent)
{
    gui_test_host host;
    int deaths = 0;
    std::vector<std::string> log;
    gui_structure_probe root(1, nullptr, 0);
    root.log = &log;
    auto* branch = new gui_counted_widget(2, &root, &deaths);
    new gui_counted_widget(3, branch, &deaths);
    // The inner widget 5 is built first, as the argument, and joins branch; 4 then joins 5. The
    // subtree is thus 2 with children 3 and 5, and 4 below 5, which makes the four deaths expected
    // after the delete.
    new gui_counted_widget(4, new gui_counted_widget(5, branch, &deaths), &deaths);
    auto* sibling = new gui_counted_widget(6, &root, &deaths);
    root.clear_layout_flags(gui_layout_all);

    delete branch;
    EXPECT_EQ(deaths, 4);
    EXPECT_EQ(root.children(), (std::vector<gui_widget*> { sibling }));
    EXPECT_EQ(root.layout_flags(), gui_needs_layout | gui_width_stale | gui_height_stale);
    // The parent is told while the leaving widget's id can still be read.
    EXPECT_EQ(log.back(), "removed 2");

    // Accounts for the fifth death, the sibling that survived the first delete.
    root.delete_children();
    EXPECT_EQ(deaths, 5);
    EXPECT_TRUE(root.children().empty());
}

// Bounds share one coordinate space and are not relative to the parent. Both visibility and the
// mouse test depend on the whole chain of ancestors, by rectangle as well as by alpha.
TEST(gui_widget, visibility_alpha_and_rectangles)
{
    gui_test_host host;
    gui_widget root(1, nullptr, 0);
    root.set_bounds({ 0, 0, 100, 100 });
    auto* mid = new gui_widget(2, &root, 0);
    mid->set_bounds({ 50, 50, 150, 150 });
    auto* leaf = new gui_widget(3, mid, 0);
    leaf->set_bounds({ 80, 20, 120, 90 });
    root.set_alpha(0.5f);
    mid->set_alpha(0.5f);

    // Alphas multiply up the chain: the leaf's own 1.0 x 0.5 x 0.5 = 0.25.
    EXPECT_FLOAT_EQ(leaf->get_effective_alpha(), 0.25f);
    gui_rect visible;
    ASSERT_TRUE(leaf->get_visible_rect(visible));
    // The leaf cut by mid gives 80,50 to 120,90; cutting that by the root lowers the right edge to
    // 100.
    EXPECT_EQ(visible, (gui_rect { 80, 50, 100, 90 }));

    // Still inside mid, but it starts at x = 120, beyond the root's right edge at 100, so the
    // intersection is empty.
    leaf->set_bounds({ 120, 60, 130, 70 });
    EXPECT_FALSE(leaf->get_visible_rect(visible)) << "outside the root";
    // Now inside all three rectangles, which leaves the root's zero alpha as the reason for the
    // next refusal.
    leaf->set_bounds({ 80, 60, 90, 70 });
    root.set_alpha(0.0f);
    EXPECT_FALSE(leaf->get_visible_rect(visible));

    // The point (85, 65) lies in the leaf, so the first answer is false because of the root's
    // alpha alone and turns true once that is restored.
    host.mouse_x = 85.0f;
    host.mouse_y = 65.0f;
    EXPECT_FALSE(leaf->is_mouse_over());
    root.set_alpha(1.0f);
    EXPECT_TRUE(leaf->is_mouse_over());
    // Past the leaf's right edge at 90, yet still inside mid and the root.
    host.mouse_x = 95.0f;
    EXPECT_FALSE(leaf->is_mouse_over());

    // Left exceeds right and bottom exceeds top here; the getter orders each axis by itself, so
    // 10..5 becomes 5..10 and 40..20 becomes 20..40.
    gui_widget flipped(nullptr, 0);
    flipped.set_bounds({ 10, 40, 5, 20 });
    double l = 0, b = 0, r = 0, t = 0;
    flipped.get_bounds_as_double(l, b, r, t);
    EXPECT_EQ((std::vector<double> { l, b, r, t }), (std::vector<double> { 5, 20, 10, 40 }));
}

// Children come before their parent and siblings in index order, so a full hit lists a0, a, b,
// root as ids 10, 1, 2, 0. An opaque child that is hit ends the walk after its own subtree:
// neither b nor the root follows.
TEST(gui_widget, hit_list_runs_deepest_first_and_stops_at_a_hit_opaque_child)
{
    // root [0,100) with children a (index 0) and b (index 1) overlapping at (50, 50); a has a child a0.
    struct hit_case {
        const char* name;
        int32_t a_flags;
        float a_alpha;
        float root_alpha;
        float x;
        // The number of widgets listed, or -1 when an opaque child ended the walk.
        int32_t answer;
        std::vector<int32_t> listed;
    };
    // At x = 90 the point misses a (20 to 60), so its opaque flag has no effect. A hidden a takes
    // a0 out with it and does not block either. x = 100 is outside because the right edge is
    // exclusive.
    const hit_case cases[] = {
        { "both children and the root", 0, 1.0f, 1.0f, 50, 4, { 10, 1, 2, 0 } },
        { "opaque child ends the walk", gui_flag_hit_opaque, 1.0f, 1.0f, 50, -1, { 10, 1 } },
        { "opaque child not under the point", gui_flag_hit_opaque, 1.0f, 1.0f, 90, 2, { 2, 0 } },
        { "hidden child is not listed", gui_flag_hit_opaque, 0.0f, 1.0f, 50, 2, { 2, 0 } },
        { "hidden root hides everything", 0, 1.0f, 0.0f, 50, 0, {} },
        { "outside the root", 0, 1.0f, 1.0f, 100, 0, {} },
    };
    for (const hit_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host and tree for each case, so flags and alphas do not carry over.
        gui_test_host host;
        gui_widget root(0, nullptr, 0);
        root.set_bounds({ 0, 0, 100, 100 });
        root.set_alpha(c.root_alpha);
        auto* a = new gui_widget(1, &root, c.a_flags);
        a->set_bounds({ 20, 20, 60, 60 });
        a->set_alpha(c.a_alpha);
        auto* b = new gui_widget(2, &root, 0);
        b->set_bounds({ 40, 40, 100, 100 });
        auto* a0 = new gui_widget(10, a, 0);
        a0->set_bounds({ 45, 45, 55, 55 });

        std::vector<gui_widget*> out;
        EXPECT_EQ(root.collect_widgets_at(c.x, 50.0f, 0, 1, out), c.answer);
        std::vector<int32_t> ids;
        for (gui_widget* widget : out)
            ids.push_back(widget->id());
        EXPECT_EQ(ids, c.listed);
    }
}

// Children 0 and 1 overlap from 40 to 60 on both axes, so (50, 50) hits both and the lower index
// wins. widget_at also needs the widget to answer with a cursor; widget_under_point goes by
// rectangle and alpha.
TEST(gui_widget, cursor_and_point_tests_prefer_child_zero_and_skip_hidden_widgets)
{
    gui_test_host host;
    gui_cursor_probe root(0, nullptr, 7);
    root.set_bounds({ 0, 0, 100, 100 });
    auto* top = new gui_cursor_probe(1, &root, 19);
    top->set_bounds({ 0, 0, 60, 60 });
    auto* below = new gui_cursor_probe(2, &root, 25);
    below->set_bounds({ 40, 40, 100, 100 });

    int32_t cursor = -1;
    EXPECT_EQ(root.widget_at(50, 50, cursor), top);
    EXPECT_EQ(cursor, 19);
    top->cursor = -1; // does not handle: the next child answers
    EXPECT_EQ(root.widget_at(50, 50, cursor), below);
    EXPECT_EQ(cursor, 25);
    below->set_alpha(0.0f);
    // With top refusing and below hidden, the answer falls back to the parent itself.
    EXPECT_EQ(root.widget_at(50, 50, cursor), &root);
    EXPECT_EQ(cursor, 7);
    EXPECT_EQ(root.widget_at(100, 50, cursor), nullptr);

    below->set_alpha(1.0f);
    // top still refuses cursors at this point and is found all the same, as this search does not
    // ask for one.
    EXPECT_EQ(root.widget_under_point(50, 50, { 0, 0, 100, 100 }), top);
    EXPECT_EQ(root.widget_under_point(50, 50, { 0, 0, 45, 100 }), nullptr) << "the clip cuts the point off";
    EXPECT_EQ(root.widget_under_point(50, 50, { 45, 0, 100, 100 }), top);
    // Beyond top's edge at 60, so only below covers the point.
    EXPECT_EQ(root.widget_under_point(70, 70, { 0, 0, 100, 100 }), below);
    top->set_alpha(0.0f);
    EXPECT_EQ(root.widget_under_point(50, 50, { 0, 0, 100, 100 }), below);
}

// Ids need not be unique; the first match in the walk wins. The 7 two levels under a is met before
// the 7 that is a direct child of the root, because a's branch is finished first.
TEST(gui_widget, find_by_id_is_depth_first_with_the_widget_before_its_children)
{
    gui_test_host host;
    gui_widget root(5, nullptr, 0);
    auto* a = new gui_widget(1, &root, 0);
    auto* a_deep = new gui_widget(7, new gui_widget(2, a, 0), 0);
    auto* b = new gui_widget(7, &root, 0);
    (void)b;
    EXPECT_EQ(root.find_widget_by_id(5), &root);
    EXPECT_EQ(root.find_widget_by_id(7), a_deep);
    EXPECT_EQ(root.find_widget_by_id(99), nullptr);
    // Now a and the root share an id. The search starts at the widget it is called on and does not
    // look upwards.
    a->set_id(5);
    EXPECT_EQ(a->find_widget_by_id(5), a);
}

// A child that is some controller's root widget is represented by that controller, while a plain
// child stands for itself. The upward chain agrees: embedded_root leads to its controller, not
// directly to the parent widget.
TEST(gui_widget, child_commanders_name_the_owner_controller_of_a_root_child)
{
    gui_test_host host;
    gui_widget root(nullptr, 0);
    auto* plain = new gui_widget(&root, 0);
    gui_widget_controller embedded("embedded");
    auto* embedded_root = new gui_widget(nullptr, 0);
    embedded.set_root_widget(embedded_root);
    embedded_root->set_parent(&root);
    // Starts with a stray null entry to show that the call replaces the vector's contents instead
    // of appending.
    std::vector<gui_commander*> out { nullptr };
    root.get_child_commanders(out);
    EXPECT_EQ(out, (std::vector<gui_commander*> { plain, &embedded }));
    EXPECT_EQ(embedded_root->find_controller(), &embedded);
    EXPECT_EQ(embedded_root->parent_commander(), &embedded) << "the chain runs through the controller";
    // The controller was declared after root and so is destroyed first; by then root no longer
    // lists this widget.
    embedded_root->set_parent(nullptr);
}

// The widget tree can delete a controller's root from outside. The controller outlives it here, so
// it must drop its pointer or root_widget() would return a dangling one.
TEST(gui_widget, a_root_widget_deleted_by_its_parent_is_forgotten_by_its_controller)
{
    gui_test_host host;
    auto* frame = new gui_widget(nullptr, 0);
    gui_widget_controller controller("inside");
    controller.set_root_widget(new gui_widget(nullptr, 0));
    controller.root_widget()->set_parent(frame);
    delete frame; // deletes the controller's root with it
    EXPECT_EQ(controller.root_widget(), nullptr);
}

// The rows share root, other and child and run in table order, so the order matters: the first
// creates child, later ones use it, and no row after its deletion may touch it.
TEST(gui_widget, the_tree_generation_moves_with_every_change_of_the_lists_and_only_then)
{
    // The draw walk keeps a plan of the tree's lists while this number stays the same.
    gui_test_host host;
    gui_widget root(nullptr, 0);
    gui_widget other(nullptr, 0);
    // Still null while the table is built. The lambdas capture it by reference, so they see the
    // widget the first row creates.
    gui_widget* child = nullptr;
    // Two different sizes, so the layout row gives root a rectangle other than the one the bounds
    // row left it with.
    const gui_rect small { 0, 0, 10, 10 };
    const gui_rect large { 0, 0, 20, 20 };
    struct change {
        const char* what;
        std::function<void()> run;
        bool moves;
    };
    // The number is shared by all trees: even creating and deleting a widget that had no parent
    // moves it.
    const change changes[] = {
        { "a child joins", [&] { child = new gui_widget(&root, 0); }, true },
        { "a child joins at the front", [&] { (new gui_widget(nullptr, 0))->set_parent_front(&root); }, true },
        { "a decorator", [&] { child->add_decorator(std::make_unique<gui_decorator>()); }, true },
        { "a move to another parent", [&] { child->set_parent(&other); }, true },
        { "a detached widget deleted", [&] { delete new gui_widget(nullptr, 0); }, true },
        { "a child deleted", [&] { delete child; }, true },
        { "new bounds", [&] { root.set_bounds(small); }, false },
        { "a property", [&] { root.set_float(gui_width, 4.0f); }, false },
        { "an alpha", [&] { root.set_alpha(0.5f); }, false },
        { "a layout pass", [&] { root.layout_tree(large); }, false },
    };
    for (const change& c : changes) {
        // Read right before the change, so building root and other does not count. The test
        // compares for difference and leaves the size of the step open.
        const uint64_t before = gui_widget::tree_generation();
        c.run();
        EXPECT_EQ(gui_widget::tree_generation() != before, c.moves) << c.what;
    }
}

// Expected lines are built from live addresses. A shown child gets its own nested entry, a hidden
// one a single line. Indentation starts at the argument: 2 for the root, 4 for its child lines, 6
// for the nested entry.
TEST(gui_widget, describe_and_dump_tree_print_the_exact_formats)
{
    gui_test_host host;
    gui_widget root(3, nullptr, 0);
    root.set_bounds({ 0, 0, 200, 100 });
    root.set_alpha(0.5f);
    auto* shown = new gui_widget(4, &root, 0);
    shown->set_bounds({ 10, 20, 30, 40 });
    auto* empty = new gui_widget(5, &root, 0);
    // Left equals right, so the zero width alone makes it count as hidden.
    empty->set_bounds({ 10, 20, 10, 40 });
    auto* hidden = new gui_widget(6, &root, 0);
    hidden->set_bounds({ 1, 1, 2, 2 });
    hidden->set_alpha(0.001f); // 0.5 x 0.001 is below the threshold

    // The trailing space precedes the widget's text, which is empty here; it also explains the
    // double space after the address in the dump.
    EXPECT_EQ(shown->describe(), print("Widget class gui_widget:4-%p ", shown));

    testing::internal::CaptureStdout();
    root.dump_tree(2);
    const std::string out = testing::internal::GetCapturedStdout();
    std::string want;
    // vis is the widget's own alpha, not the product: the root prints 0.5 and its shown child 1.0,
    // although the child's effective alpha is 0.5.
    want += print("  Widget Widget class gui_widget:3-%p  (%p; 0,0 to 200,100) vis=0.5, 3 children.\n", &root, &root);
    want += "    child 0:\n";
    want += print(
        "      Widget Widget class gui_widget:4-%p  (%p; 10,20 to 30,40) vis=1.0, 0 children.\n", shown, shown);
    want += print("    child 1 (hidden; Widget class gui_widget:5-%p  %p)\n", empty, empty);
    want += print("    child 2 (hidden; Widget class gui_widget:6-%p  %p)\n", hidden, hidden);
    EXPECT_EQ(out, want);
}

TEST(gui_widget, dump_tree_hides_a_registered_secret_in_a_widget_text)
{
    // A proxy box holds "user:password@host"; the listing prints every widget's text, shown or hidden.
    const std::string secret = "dump-tree-pw-5Kq9";
    // Must come before the dump, since the text is filtered as it is printed.
    UTL_output_filter_add_secret(secret);
    gui_test_host host;
    gui_widget root(3, nullptr, 0);
    root.set_bounds({ 0, 0, 200, 100 });
    // The secret sits in the middle of the text, so the check can show that just that part is
    // replaced and the user, host and port stay readable.
    auto* shown = new gui_text_probe(4, &root, "proxy_user:" + secret + "@proxy.test:3128");
    shown->set_bounds({ 10, 20, 30, 40 });
    // Here the secret is the entire text, which covers the separate one-line format for hidden
    // children.
    new gui_text_probe(5, &root, secret); // no bounds: listed as hidden

    testing::internal::CaptureStdout();
    root.dump_tree(0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Searches the whole capture, so it covers the shown and the hidden child together.
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_NE(out.find(print(
                  "Widget class gui_widget_tests::gui_text_probe:4-%p proxy_user:{redacted}@proxy.test:3128", shown)),
        std::string::npos)
        << out;
    // Matched up to the id, because no pointer to this widget was kept to build its address from.
    // It proves the hidden child was listed, so the secret's absence is not due to a skipped line.
    EXPECT_NE(out.find("  child 1 (hidden; Widget class gui_widget_tests::gui_text_probe:5-"), std::string::npos)
        << out;
}

} // namespace gui_widget_tests
