/*
 * Checks how container widgets size and place their children, and how a placeholder and two
 * barriers steer id searches, focus, mouse and keys. Layout tests build a container, add children,
 * call layout_tree or ask for a natural size, then compare with numbers worked out by hand.
 * Routing tests make a controller the GUI root, run a frame so that widgets have bounds, and send
 * events through the global gui_ functions. Widgets are built only once a gui_test_host exists,
 * and mouse events take their time from gui_now().
 */
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/debug/tunables.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Natural height = area / width, like wrapped text.
class gui_rows_area_widget : public gui_widget {
public:
    // Takes width and area, not width and height: 60 and 6000 describe a widget that is 100 high
    // at its natural width.
    gui_rows_area_widget(gui_widget* parent, int32_t width, int32_t area)
        : gui_widget(parent, 0)
        , m_width(width)
        , m_area(area)
    {
    }
    void measure_width(int32_t& out) override { out = m_width; }
    // Integer division drops the remainder, so 6000 at width 87 gives 68. A width of zero or less
    // is answered with the whole area, as if the width were 1, which avoids dividing by zero.
    void measure_height(int32_t width, int32_t& out) override { out = width > 0 ? m_area / width : m_area; }

private:
    int32_t m_width;
    int32_t m_area;
};

struct row_child_spec {
    int32_t width;
    int32_t height;
    // Weight 0 keeps the child at its natural size; a positive weight gives it a share of the
    // space left over, or of the shortfall.
    float weight = 0.0f;
};

struct row_layout_case {
    const char* name;
    // 0 is a row, 1 a column.
    int32_t orientation;
    int32_t uniform;
    // 0 left, 1 right, 2 center, 3 fill.
    int32_t horizontal;
    // 0 top, 1 bottom, 2 center, 3 fill. Note that 0 is the top edge although y grows upward.
    int32_t vertical;
    gui_rect padding; // left, bottom, right, top
    int32_t gap;
    std::vector<row_child_spec> children;
    gui_rect bounds;
    // Expected cached_width(): paddings and gaps included, and independent of the bounds. A row
    // adds its children up, a column takes the widest one.
    int32_t natural_width;
    // One rectangle per child in the order of creation, as left, bottom, right, top.
    std::vector<gui_rect> expected;
};

// Builds the container of a case and appends its children to the vector in creation order, so that
// index i matches expected[i]. The vector only borrows the pointers; the widgets hang on the
// returned container, which must stay alive while they are used.
std::unique_ptr<gui_row_col> make_row_col(const row_layout_case& c, std::vector<gui_widget*>& children)
{
    auto line = std::make_unique<gui_row_col>(nullptr, c.orientation, c.uniform, c.horizontal, c.vertical, c.name);
    line->set_padding(c.padding.left, c.padding.bottom, c.padding.right, c.padding.top);
    line->set_gap(c.gap);
    for (const row_child_spec& spec : c.children) {
        // A child picks up the default stretch in force when it is added, so this has to come
        // before the new below. Set afterwards, it would leave this child with the weight of the
        // previous one.
        line->set_default_stretch(spec.weight);
        children.push_back(new gui_probe_widget(-1, line.get(), 0, spec.width, spec.height));
    }
    return line;
}

// A screen controller made the GUI root for routing tests; the root widget lays its children over the window.
struct gui_routing_screen {
    // Only a reference: the host must be declared before this object so that it outlives it.
    gui_test_host& host;
    gui_widget_controller* screen = new gui_widget_controller("screen");
    gui_layering_widget* root = new gui_layering_widget(nullptr);

    explicit gui_routing_screen(gui_test_host& test_host)
        : host(test_host)
    {
        // The widget tree is attached before the controller becomes the GUI root, so the GUI is
        // never handed a controller without a root widget.
        screen->set_root_widget(root);
        gui_set_root_controller(screen, 0);
    }
    ~gui_routing_screen()
    {
        // Unhook the controller before deleting it, otherwise the GUI would keep a root pointer to
        // freed memory into the next test.
        gui_set_root_controller(nullptr, 0);
        delete screen;
    }
    // Call it after adding widgets and before sending mouse events: hit tests need the bounds it
    // lays out. The window is 200 x 200, so a press at 50,50 lands inside a child that fills it.
    void frame() { host.frame(gui_rect { 0, 0, 200, 200 }); }
};

// Returns the result of the press alone: 0 when a widget took it, 1 when nobody did. The release
// is sent in either case, so the button is up again before the next press.
int32_t press_and_release(float x, float y)
{
    const int32_t down = gui_mouse_down(gui_mouse_event { x, y, 0, 1, gui_now() }, 1);
    (void)gui_mouse_up(gui_mouse_event { x, y, 0, 1, gui_now() });
    return down;
}

tunable_var* find_setting(const char* name)
{
    // Walks the linked list of settings and returns the first exact, case-sensitive match, or null
    // when there is none, so callers must check before dereferencing.
    for (tunable_var* var = tunable_list_head(tunable_setting); var; var = var->next) {
        if (std::strcmp(var->name, name) == 0)
            return var;
    }
    return nullptr;
}

} // namespace

TEST(gui_row_col, lays_out_rows_and_columns)
{
    // In these rectangles y grows upward: "row top" has height 50 and top padding 6, so its child
    // of height 10 spans 34 to 44. Vertical centering works inside the paddings: (40 - 10) / 2 + 4
    // = 19. In a column the first child is the topmost.
    const std::vector<row_layout_case> cases = {
        // left over 110 with the inner left edge L = 20: children at L + 110 and L + 150.
        { "row right", 0, 0, 1, 3, { 20, 0, 0, 0 }, 10, { { 30, 10 }, { 50, 20 } }, { 0, 0, 220, 40 }, 110,
            { { 130, 0, 160, 40 }, { 170, 0, 220, 40 } } },
        { "row center", 0, 0, 2, 3, {}, 10, { { 30, 10 }, { 50, 20 } }, { 0, 0, 200, 40 }, 90,
            { { 55, 0, 85, 40 }, { 95, 0, 145, 40 } } },
        // 111 / 2 = 55; -11 / 2 = -5 (toward zero, not -6).
        { "row center odd", 0, 0, 2, 3, {}, 10, { { 30, 10 }, { 50, 20 } }, { 0, 0, 201, 40 }, 90,
            { { 55, 0, 85, 40 }, { 95, 0, 145, 40 } } },
        { "row center negative odd", 0, 0, 2, 3, {}, 10, { { 30, 10 }, { 50, 20 } }, { 0, 0, 79, 40 }, 90,
            { { -5, 0, 25, 40 }, { 35, 0, 85, 40 } } },
        { "row left", 0, 0, 0, 3, {}, 10, { { 30, 10 }, { 50, 20 } }, { 0, 0, 200, 40 }, 90,
            { { 0, 0, 30, 40 }, { 40, 0, 90, 40 } } },
        // Weights override the alignment: each gets trunc(110 x 0.5) = 55 more.
        { "row weights 1 1", 0, 0, 1, 3, {}, 10, { { 30, 10, 1.0f }, { 50, 20, 1.0f } }, { 0, 0, 200, 40 }, 90,
            { { 0, 0, 85, 40 }, { 95, 0, 200, 40 } } },
        // 180 in 150: the weighted child takes the whole shortfall of 30.
        { "row weighted child shrinks", 0, 0, 0, 3, {}, 0, { { 100, 10, 1.0f }, { 80, 10 } }, { 0, 0, 150, 40 }, 180,
            { { 0, 0, 70, 40 }, { 70, 0, 150, 40 } } },
        // Uniform with weights 1 and 3: max(ceil(40 / 0.25), ceil(60 / 0.75)) = 160, plus 5 + 7 + 10.
        { "uniform row", 0, 1, 3, 3, { 5, 0, 7, 0 }, 10, { { 40, 10, 1.0f }, { 60, 10, 3.0f } }, { 0, 0, 182, 40 }, 182,
            { { 5, 0, 45, 40 }, { 55, 0, 175, 40 } } },
        { "row top", 0, 0, 0, 0, { 0, 4, 0, 6 }, 0, { { 30, 10 } }, { 0, 0, 100, 50 }, 30, { { 0, 34, 30, 44 } } },
        { "row bottom", 0, 0, 0, 1, { 0, 4, 0, 6 }, 0, { { 30, 10 } }, { 0, 0, 100, 50 }, 30, { { 0, 4, 30, 14 } } },
        { "row center vertically", 0, 0, 0, 2, { 0, 4, 0, 6 }, 0, { { 30, 10 } }, { 0, 0, 100, 50 }, 30,
            { { 0, 19, 30, 29 } } },
        // Stacked down from T - left = 55, so the last child ends at the inner bottom.
        { "column bottom", 1, 0, 3, 1, {}, 5, { { 10, 20 }, { 10, 30 } }, { 0, 0, 100, 200 }, 10,
            { { 0, 35, 100, 55 }, { 0, 0, 100, 30 } } },
        { "column top", 1, 0, 3, 0, {}, 5, { { 10, 20 }, { 10, 30 } }, { 0, 0, 100, 200 }, 10,
            { { 0, 180, 100, 200 }, { 0, 145, 100, 175 } } },
        { "column center horizontally", 1, 0, 2, 0, {}, 0, { { 30, 20 } }, { 0, 0, 101, 100 }, 30,
            { { 35, 80, 65, 100 } } },
        { "column right", 1, 0, 1, 0, { 0, 0, 4, 0 }, 0, { { 30, 20 } }, { 0, 0, 101, 100 }, 34,
            { { 67, 80, 97, 100 } } },
        { "column weights 1 1", 1, 0, 3, 1, {}, 0, { { 10, 20, 1.0f }, { 10, 30, 1.0f } }, { 0, 0, 50, 100 }, 10,
            { { 0, 55, 50, 100 }, { 0, 0, 50, 55 } } },
    };
    for (const row_layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host for each case, declared before the container so that it is destroyed after
        // it.
        gui_test_host host;
        std::vector<gui_widget*> children;
        auto line = make_row_col(c, children);
        line->layout_tree(c.bounds);
        EXPECT_EQ(line->cached_width(), c.natural_width);
        // Fatal on purpose: the loop below indexes expected with the child index, so a case with
        // too few rectangles would read past its end.
        ASSERT_EQ(children.size(), c.expected.size());
        for (size_t i = 0; i < children.size(); ++i)
            EXPECT_EQ(children[i]->bounds(), c.expected[i]) << "child " << i;
    }
}

// Here the height depends on the width each child is given, so a wrong split of the width shows up
// as a wrong height. A row reports its tallest child, a column the sum of its children, both plus
// paddings and gaps where they apply.
TEST(gui_row_col, natural_height_for_a_width)
{
    struct height_case {
        const char* name;
        int32_t orientation;
        int32_t uniform;
        int32_t horizontal;
        float stretch;
        int32_t width;
        int32_t expected;
    };
    // Two children of natural width 60 and area 6000 (height 6000 / width), padding left 10, bottom 2, right 10,
    // top 3, gap 5.
    const std::vector<height_case> cases = {
        // The spare 200 - 145 = 55 shared by the weights: each child trunc(55 x 0.5 + 60) = 87 wide -> 68 high.
        { "row weighted", 0, 0, 3, 1.0f, 200, 68 + 5 },
        // Unweighted children keep their natural width: 100 high.
        { "row unweighted", 0, 0, 0, 0.0f, 200, 100 + 5 },
        // Uniform: trunc((200 - 5 - 20) x 0.5) = 87 wide -> 68 high.
        { "uniform row", 0, 1, 3, 1.0f, 200, 68 + 5 },
        // A fill column gives each child the width less the paddings: 180 wide -> 33 high, twice, plus the gap.
        { "fill column", 1, 0, 3, 0.0f, 200, 33 + 33 + 5 + 5 },
        { "left column", 1, 0, 0, 0.0f, 200, 100 + 100 + 5 + 5 },
        // Uniform column: the largest ceil(height / weight) = ceil(33 / 0.5) = 66.
        { "uniform fill column", 1, 1, 3, 1.0f, 200, 66 + 5 + 5 },
    };
    for (const height_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        gui_row_col line(nullptr, c.orientation, c.uniform, c.horizontal, 3, c.name);
        line.set_padding(10, 2, 10, 3);
        line.set_gap(5);
        // Must precede the two children, which take their weight from it as they are added.
        line.set_default_stretch(c.stretch);
        new gui_rows_area_widget(&line, 60, 6000);
        new gui_rows_area_widget(&line, 60, 6000);
        EXPECT_EQ(line.cached_height(c.width), c.expected);
    }

    gui_test_host host;
    gui_row_col empty_row(nullptr, 0, 0, 0, 0, "empty");
    EXPECT_EQ(empty_row.cached_height(100), 0);
    // Uniform is 2 here, neither of the values used above. The row is expected to report width 0
    // in spite of its 40 wide child.
    gui_row_col odd_uniform(nullptr, 0, 2, 0, 0, "odd");
    new gui_probe_widget(-1, &odd_uniform, 0, 40, 10);
    EXPECT_EQ(odd_uniform.cached_width(), 0);
}

// The weight belongs to the child: changing the default later does not touch children already
// added, and deleting a child takes its weight out of the sum.
TEST(gui_row_col, weights_follow_the_default_stretch_and_leave_with_the_child)
{
    gui_test_host host;
    gui_row_col line(nullptr, 0, 0, 0, 3, "weights");
    line.set_default_stretch(1.0f);
    auto* first = new gui_probe_widget(-1, &line, 0, 30, 10);
    auto* second = new gui_probe_widget(-1, &line, 0, 30, 10);
    // Affects only the third child; the first two keep weight 1.
    line.set_default_stretch(0.0f);
    auto* third = new gui_probe_widget(-1, &line, 0, 30, 10);
    EXPECT_EQ(line.stretch(first), 1.0f);
    EXPECT_EQ(line.stretch(third), 0.0f);

    // With the first child gone, the second takes the whole left over: 200 - 60 = 140.
    delete first;
    line.layout_tree(gui_rect { 0, 0, 200, 20 });
    EXPECT_EQ(second->bounds(), (gui_rect { 0, 0, 170, 20 }));
    EXPECT_EQ(third->bounds(), (gui_rect { 170, 0, 200, 20 }));
    line.set_stretch(second, 0.0f);
    // Only the ratio of the weights counts. As the sole weighted child, third gets 2 / 2 of the
    // spare 140 and grows from 30 to 170.
    line.set_stretch(third, 2.0f);
    line.layout_tree(gui_rect { 0, 0, 200, 20 });
    EXPECT_EQ(second->bounds(), (gui_rect { 0, 0, 30, 20 }));
    EXPECT_EQ(third->bounds(), (gui_rect { 30, 0, 200, 20 }));
}

// The four layouts together use each alignment number 0 to 3 once per axis, and the pair is
// printed as horizontal/vertical. The uniform setting of the second one leaves no mark in the
// text.
TEST(gui_row_col, describes_orientation_name_and_alignments)
{
    gui_test_host host;
    EXPECT_EQ(
        gui_row_col(nullptr, 0, 0, 2, 1, "btns").describe_widget(), "horizontal linear layout btns (center/botom)");
    EXPECT_EQ(gui_row_col(nullptr, 1, 1, 3, 3, "list").describe_widget(), "vertical linear layout list (fill/fill)");
    EXPECT_EQ(gui_row_col(nullptr, 0, 0, 0, 0, "a").describe_widget(), "horizontal linear layout a (left/top)");
    EXPECT_EQ(gui_row_col(nullptr, 1, 0, 1, 2, "b").describe_widget(), "vertical linear layout b (right/center)");
}

// Children share the same area instead of following one another, so the natural size is the
// largest child with its margins, not a sum. A child without alignment fills the padded area; one
// with alignment keeps its preferred size and is placed in it.
TEST(gui_layering_widget, stacks_children_by_their_properties)
{
    gui_test_host host;
    gui_layering_widget layers(nullptr);
    // Masking and comparing with the flag itself checks that its bits are set while ignoring other
    // flags.
    EXPECT_EQ(layers.flags() & gui_flag_flush_text_per_child, gui_flag_flush_text_per_child);
    EXPECT_EQ(layers.describe_widget(), "layering widget");
    layers.set_float(gui_padding_all, 5.0f);
    auto* plain = new gui_probe_widget(-1, &layers, 0, 20, 10);
    auto* aligned = new gui_probe_widget(-1, &layers, 0, 20, 10);
    aligned->set_int(gui_align_h, gui_position_center);
    aligned->set_int(gui_align_v, gui_position_top);
    auto* margined = new gui_probe_widget(-1, &layers, 0, 30, 15);
    margined->set_float(gui_margin_all, 2.0f);

    layers.layout_tree(gui_rect { 0, 0, 100, 80 });
    EXPECT_EQ(plain->bounds(), (gui_rect { 5, 5, 95, 75 }));
    // Centred: trunc((90 - 20) x 0.5 + 5) = 40.
    EXPECT_EQ(aligned->bounds(), (gui_rect { 40, 65, 60, 75 }));
    // Padding 5 and margin 2 add up to an inset of 7 on each side.
    EXPECT_EQ(margined->bounds(), (gui_rect { 7, 7, 93, 73 }));
    // The widest preferred size (30 + the margins) plus the paddings.
    EXPECT_EQ(layers.cached_width(), 34 + 10);
    // Tallest child 15 plus margins 2 + 2 gives 19, plus paddings 5 + 5.
    EXPECT_EQ(layers.cached_height(100), 19 + 10);
}

// Only the child added last counts, for layout and for natural size alike. Without children both
// sizes are 0, and asking early must not freeze that answer: the same queries give 12 and 34 once
// the spacer is in.
TEST(gui_unary_container, gives_its_last_child_the_bounds)
{
    gui_test_host host;
    gui_unary_container box(-1, nullptr, 0);
    EXPECT_EQ(box.cached_width(), 0);
    EXPECT_EQ(box.cached_height(50), 0);
    auto* first = new gui_probe_widget(-1, &box, 0, 10, 10);
    auto* last = new gui_spacer(&box, 12, 34);
    box.layout_tree(gui_rect { 1, 2, 51, 62 });
    EXPECT_EQ(last->bounds(), (gui_rect { 1, 2, 51, 62 }));
    // The earlier child is skipped by the layout and keeps its empty rectangle.
    EXPECT_EQ(first->bounds(), (gui_rect {}));
    EXPECT_EQ(box.cached_width(), 12);
    EXPECT_EQ(box.cached_height(999), 34);
}

// Ids inside a placeholder may repeat ids outside it. The placeholder answers to its own id but
// hides what it holds, so looking up 5 gives the placeholder and not the inner widget with the
// same id.
TEST(gui_wc_placeholder, id_search_stops_at_the_placeholder)
{
    gui_test_host host;
    gui_widget root(1, nullptr, 0);
    auto* placeholder = new gui_wc_placeholder(5, &root);
    new gui_widget(7, placeholder, 0);
    new gui_widget(5, placeholder, 0);
    auto* after = new gui_widget(7, &root, 0);
    EXPECT_EQ(placeholder->describe_widget(), "wc placeholder widget");
    EXPECT_EQ(root.find_widget_by_id(5), placeholder);
    // The embedded 7 is not found; the search goes on past the placeholder to its sibling.
    EXPECT_EQ(root.find_widget_by_id(7), after);
    EXPECT_EQ(placeholder->find_widget_by_id(7), nullptr);
    EXPECT_EQ(placeholder->find_widget_by_id(5), placeholder);
}

namespace {

// An embedded screen whose initial focus is a widget of its tree.
class gui_focus_child_screen : public gui_widget_controller {
public:
    gui_focus_child_screen()
        : gui_widget_controller("embedded")
    {
        auto* root = new gui_layering_widget(nullptr);
        field = new gui_probe_widget(9, nullptr, 0, 10, 10);
        field->set_parent(root);
        // Needed for the focus to come to rest on the field when the controller is embedded on the
        // focus path.
        field->focusable = true;
        set_root_widget(root);
    }
    gui_commander* get_initial_focus() override { return field; }
    // This initializer runs before the constructor body, so the pointer assigned there is the one
    // that stays.
    gui_probe_widget* field = nullptr;
};

} // namespace

TEST(gui_wc_placeholder, embedded_controller_becomes_the_active_child)
{
    gui_test_host host;
    gui_routing_screen routing(host);
    auto* placeholder = new gui_wc_placeholder(3, nullptr);
    placeholder->set_parent(routing.root);
    routing.frame();

    // Not on the focus path: the embedded controller is only remembered as the placeholder's active child.
    auto* quiet = new gui_focus_child_screen();
    routing.screen->embed_controller(3, quiet);
    EXPECT_EQ(placeholder->focused_child(), quiet);
    EXPECT_EQ(gui_focus_target(), routing.screen);
    // Detaching hands the controller back without destroying it, which is why the test deletes it
    // itself. It must be out of the tree by then, and the placeholder is free for the next
    // controller.
    routing.screen->detach_child_controller(3, quiet);
    delete quiet;

    // On the focus path: the focus moves down the new child's remembered path to its focusable widget.
    placeholder->remember_focus_path(routing.screen);
    ASSERT_TRUE(placeholder->is_on_focus_path());
    auto* embedded = new gui_focus_child_screen();
    routing.screen->embed_controller(3, embedded);
    EXPECT_EQ(placeholder->focused_child(), embedded);
    EXPECT_EQ(gui_focus_target(), embedded->field);
    // The field with id 9 has the focus, yet the outer screen cannot find it by id: its search
    // ends at the placeholder.
    EXPECT_EQ(routing.screen->find_widget(9), nullptr);
}

TEST(gui_wc_placeholder, plain_widget_child_never_loops_the_focus_path)
{
    gui_test_host host;
    gui_routing_screen routing(host);
    auto* placeholder = new gui_wc_placeholder(3, nullptr);
    placeholder->set_parent(routing.root);
    placeholder->remember_focus_path(routing.screen);
    // A widget without a controller of its own: the screen's controller lies above the placeholder, so the
    // widget itself becomes the active child (the controller would make the focus path a loop).
    auto* plain = new gui_probe_widget(-1, nullptr, 0, 10, 10);
    plain->set_parent(placeholder);
    EXPECT_EQ(placeholder->focused_child(), plain);
    EXPECT_NE(placeholder->focused_child(), routing.screen);
    routing.frame();
    // The key walks the focus path and comes back unhandled. With a loop in the path this call
    // could not finish.
    EXPECT_FALSE(gui_dispatch_key('a', 'A', gui_key_down));
}

TEST(gui_click_barrier_container, stops_hits_below_it)
{
    gui_test_host host;
    gui_routing_screen routing(host);
    auto* barrier = new gui_click_barrier_container(routing.root);
    auto* inside = new gui_probe_widget(-1, barrier, 0);
    // Earlier siblings are hit first, so being created after the barrier puts this widget beneath
    // it.
    auto* below = new gui_probe_widget(-1, routing.root, 0);
    std::vector<std::string> log;
    inside->log = &log;
    inside->name = "inside";
    below->log = &log;
    below->name = "below";
    routing.frame();
    EXPECT_EQ(barrier->describe_widget(), "gui click barrier container");

    std::vector<gui_widget*> hits;
    // The hits run from the innermost widget outward and end at the barrier; the -1 goes with a
    // list that lacks the widget below.
    EXPECT_EQ(routing.root->collect_widgets_at(50, 50, 0, 1, hits), -1);
    EXPECT_EQ(hits, (std::vector<gui_widget*> { inside, barrier }));

    // Nobody inside takes the press: it still does not reach the widget beneath.
    inside->handles_press = false;
    EXPECT_EQ(press_and_release(50, 50), 1);
    EXPECT_EQ(log, (std::vector<std::string> { "inside:down 50,50 b0 n1" }));

    log.clear();
    host.now += 1.0; // not a double click
    inside->handles_press = true;
    EXPECT_EQ(press_and_release(50, 50), 0);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "inside:down 50,50 b0 n1");
    // More entries may follow the press, so only the prefix is checked: rfind with position 0 can
    // match at the start of the string and nowhere else.
    for (const std::string& entry : log)
        EXPECT_EQ(entry.rfind("below", 0), std::string::npos) << entry;
}

// Unlike the click barrier container, which lets an unclaimed press return 1, this widget takes
// the mouse itself: each call returns 0, and the press makes it the pressed widget for the drag
// and release that follow.
TEST(gui_barrier_widget, swallows_mouse_and_keys)
{
    gui_test_host host;
    gui_routing_screen routing(host);
    auto* barrier = new gui_barrier_widget(routing.root, routing.root);
    auto* below = new gui_probe_widget(-1, routing.root, 0);
    std::vector<std::string> log;
    below->log = &log;
    below->name = "below";
    routing.frame();
    EXPECT_EQ(barrier->desktop(), routing.root);
    EXPECT_FLOAT_EQ(barrier->opacity(), 0.3f);

    EXPECT_EQ(gui_mouse_down(gui_mouse_event { 20, 30, 0, 1, gui_now() }, 1), 0);
    EXPECT_EQ(gui_pressed_widget(0), barrier);
    EXPECT_EQ(gui_mouse_drag(gui_mouse_event { 25, 30, 0, 1, gui_now() }), 0);
    EXPECT_EQ(gui_mouse_up(gui_mouse_event { 25, 30, 0, 1, gui_now() }), 0);
    EXPECT_EQ(gui_mouse_wheel(20, 30, 1.0f), 0);
    EXPECT_TRUE(log.empty());

    // Starts at a value other than the expected 0, as the help text starts at "stale", to prove
    // that the barrier writes its answer and does not just leave the argument alone.
    int32_t cursor = 5;
    EXPECT_EQ(gui_get_cursor_at(20, 30, cursor), 0);
    EXPECT_EQ(cursor, 0);
    std::string help = "stale";
    // Gives the covered widget a text of its own, so an empty result shows that the barrier
    // answered in its place.
    below->set_help_text("below's help");
    EXPECT_EQ(gui_get_help_text_at(20, 30, help), 0);
    EXPECT_EQ(help, "");

    EXPECT_TRUE(barrier->dispatch_key('a', 'A', gui_key_down));
    EXPECT_TRUE(barrier->dispatch_key(0, gui_vk_escape, gui_key_down));
}

// The opacity is read when the barrier is constructed: the setting is already restored when it is
// checked, and the barrier still reports 0.6.
TEST(gui_barrier_widget, opacity_comes_from_the_tunable)
{
    gui_test_host host;
    tunable_var* opacity = find_setting("window_mgr/modal_opacity");
    ASSERT_NE(opacity, nullptr);
    const float saved = opacity->get_float();
    tunable_set_float(*opacity, 0.6f);
    gui_barrier_widget barrier(nullptr, nullptr);
    // The setting is shared by the whole process. Left at 0.6 it would break the test above, which
    // expects 0.3, if that ran later.
    tunable_set_float(*opacity, saved);
    EXPECT_FLOAT_EQ(barrier.opacity(), 0.6f);
}
