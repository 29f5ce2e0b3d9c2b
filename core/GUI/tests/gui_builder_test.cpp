/*
 * Builds small widget trees and checks what a setting reaches, how space, padding and gaps are
 * shared out, how sizes and image names scale, and when the tree is handed to the controller.
 * Between calls the builder remembers the innermost open container, which receives new widgets and
 * the packing and padding settings, and the last widget, which receives the set_last settings.
 * Opening a container changes both, and closing it goes back to the outer container but leaves no
 * last widget. finish installs the root even with containers still open, and so does destroying
 * the builder.
 */
#include "core/GUI/tests/gui_test_host.h"

#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_scroll.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_switcher.h"
#include "core/GUI/gui_widget_controller.h"

#include <map>
#include <memory>
#include <string>

namespace {

// A screen that serves one text by id.
class builder_test_controller : public gui_widget_controller {
public:
    builder_test_controller() : gui_widget_controller("builder test") { }
    // Writes out for every id, so a text left from an earlier call cannot pass for an answer.
    void get_text(int32_t id, std::string& out) override { out = id == 7 ? "served" : ""; }
    // Reading an id that was never set adds it to the map with 0, so a widget that asks before the
    // test has chosen a value gets 0.
    float get_value(int32_t id) override { return values[id]; }
    void set_value(int32_t id, float value) override { values[id] = value; }
    std::map<int32_t, float> values;
};

gui_rect builder_bounds(const gui_widget* widget) { return widget->bounds(); }

} // namespace

TEST(gui_builder, a_last_widget_setting_acts_on_a_container_just_opened)
{
    gui_test_host host;
    builder_test_controller controller;
    gui_builder builder(&controller, gui_plain_skin_table(), 1.0f);
    gui_packer* root = builder.begin_packer("root");
    EXPECT_EQ(builder.root_widget(), root);
    EXPECT_EQ(builder.last_widget(), root);
    gui_row_col* row = builder.begin_row(0, 0, "row");
    // Goes to the row just opened and not to the packer around it, although the row has no
    // children yet.
    builder.set_last_help_text("the row");
    builder.set_last_widget_id(12);
    EXPECT_EQ(row->help_text(), "the row");
    EXPECT_EQ(row->id(), 12);
    EXPECT_EQ(row->parent(), root);
    builder.end_container();
    // Closing the row makes neither the row nor the packer the last widget, so a late setting
    // cannot land on the wrong one; the misuse test shows such a setting stopping the build.
    EXPECT_EQ(builder.last_widget(), nullptr);
    EXPECT_EQ(builder.open_container(), root);
    builder.finish();
    EXPECT_EQ(controller.root_widget(), root);
    EXPECT_EQ(controller.find_widget(12), row);
}

TEST(gui_builder, misuse_stops_a_checked_build)
{
#if CORVIDA_THREAD_CHECKS
    struct case_row {
        const char* name;
        // A plain function pointer, to which the lambdas convert because they capture nothing.
        // They work on the builder they are given, which exists just in the process that is meant
        // to die.
        void (*misuse)(gui_builder& builder);
        const char* message;
    };
    const case_row cases[] = {
        { "setter after end_container",
            [](gui_builder& b) {
                b.begin_packer("root");
                b.begin_row(0, 0, "row");
                b.end_container();
                b.set_last_help_text("nobody");
            },
            "set_last_help_text: there is no last widget" },
        { "leaf without a container", [](gui_builder& b) { b.add_filler(); },
            "add_filler: a leaf widget needs an open container" },
        { "packer setting in a row",
            [](gui_builder& b) {
                b.begin_row(0, 0, "row");
                b.pack_left();
            },
            "the innermost open container is not a packer" },
        { "row setting in a packer",
            [](gui_builder& b) {
                b.begin_packer("root");
                b.set_row_col_padding(1, 1, 1, 1);
            },
            "the innermost open container is not a row or column" },
        { "text setting on a spacer",
            [](gui_builder& b) {
                b.begin_packer("root");
                b.add_filler();
                b.set_text_wrap(false);
            },
            "set_text_wrap: the last widget is not a text" },
        { "closing more than was opened", [](gui_builder& b) { b.end_container(); },
            "end_container: no container is open" },
    };
    for (const case_row& row : cases) {
        // The statement runs in a child process, so host, controller and builder are made inside
        // it and the test itself goes on. The message is searched for as a pattern in what the
        // child writes to standard error, so other words may stand around it.
        EXPECT_DEATH(
            {
                gui_test_host host;
                builder_test_controller controller;
                gui_builder builder(&controller, gui_plain_skin_table(), 1.0f);
                row.misuse(builder);
            },
            row.message)
            << row.name;
    }
#else
    GTEST_SKIP() << "built without CORVIDA_THREAD_CHECKS";
#endif
}

TEST(gui_builder, a_fill_row_shares_the_extra_width_equally)
{
    gui_test_host host;
    builder_test_controller controller;
    gui_builder builder(&controller, gui_plain_skin_table(), 1.0f);
    gui_row_col* row = builder.begin_row(3, 3, "row");
    EXPECT_EQ(row->default_stretch(), 1.0f);
    EXPECT_EQ(row->gap(), 0);
    gui_widget* first = builder.add_horizontal_space(30);
    gui_widget* second = builder.add_horizontal_space(50);
    builder.end_container();
    builder.finish();
    row->layout_tree(gui_rect { 0, 0, 200, 40 });
    // The two spaces need 80 of the 200. The remaining 120 is split evenly whatever their sizes,
    // so they become 30 + 60 = 90 and 50 + 60 = 110 wide.
    EXPECT_EQ(builder_bounds(first), (gui_rect { 0, 0, 90, 40 }));
    EXPECT_EQ(builder_bounds(second), (gui_rect { 90, 0, 200, 40 }));
}

TEST(gui_builder, row_padding_makes_the_gap_on_the_main_axis_only)
{
    gui_test_host host;
    builder_test_controller controller;
    gui_builder builder(&controller, gui_plain_skin_table(), 1.0f);
    builder.begin_packer("root");
    gui_row_col* row = builder.begin_horizontal(0, 3, "row");
    builder.set_row_col_padding(4, 0, 4, 0);
    // The first and third paddings are the horizontal sides, and a row's gap is their sum, 4 + 4.
    // The column below gets the same four numbers, but its gap comes from the second and fourth,
    // which are 0.
    EXPECT_EQ(row->gap(), 8);
    gui_widget* first = builder.add_horizontal_space(30);
    gui_widget* second = builder.add_horizontal_space(50);
    builder.end_container();
    gui_row_col* column = builder.begin_vertical(0, 0, "column");
    builder.set_row_col_padding(4, 0, 4, 0);
    EXPECT_EQ(column->gap(), 0);
    builder.add_vertical_space(30);
    builder.add_vertical_space(50);
    builder.end_container();
    builder.end_container();
    builder.finish();

    EXPECT_EQ(row->cached_width(), 4 + 30 + 8 + 50 + 4);
    EXPECT_EQ(column->cached_height(8), 30 + 50);
    row->layout_tree(gui_rect { 0, 0, 200, 40 });
    // The first space starts after the padding of 4 and ends at 34, and the gap of 8 puts the
    // second at 42. The row needs 96, and the other 104 stays free because this row does not
    // stretch its children.
    EXPECT_EQ(builder_bounds(first), (gui_rect { 4, 0, 34, 40 }));
    EXPECT_EQ(builder_bounds(second), (gui_rect { 42, 0, 92, 40 }));

    // Scaled paddings: the gap is the sum of the scaled values.
    gui_builder doubled(&controller, gui_plain_skin_table(), 2.0f);
    gui_row_col* tall = doubled.begin_vertical(3, 0, "tall");
    doubled.set_row_col_padding(0, 1.5f, 0, 2.5f);
    // The scale of 2 is applied to each side before the sum: 1.5 gives 3 and 2.5 gives 5.
    EXPECT_EQ(tall->gap(), 3 + 5);
    doubled.set_row_col_padding_and_gap(0, 0, 0, 0, 3.7f);
    // An explicit gap replaces the one made from the paddings, which are 0 here. 3.7 doubled is
    // 7.4, kept as the whole number 7.
    EXPECT_EQ(tall->gap(), 7);
    doubled.end_container();
}

TEST(gui_builder, packer_padding_keeps_children_apart_and_off_the_edges)
{
    gui_test_host host;
    builder_test_controller controller;
    gui_builder builder(&controller, gui_plain_skin_table(), 1.0f);
    gui_packer* packer = builder.begin_packer("padded");
    builder.set_packer_padding(10, 6);
    EXPECT_EQ(packer->get_float(gui_padding_horizontal), 10.0f);
    EXPECT_EQ(packer->get_float(gui_padding_vertical), 6.0f);
    builder.pack_left();
    gui_widget* left_a = builder.add_horizontal_space(100);
    gui_widget* left_b = builder.add_horizontal_space(50);
    builder.pack_top();
    gui_widget* top_a = builder.add_vertical_space(20);
    gui_widget* top_b = builder.add_vertical_space(30);
    builder.end_container();
    builder.finish();

    // Comes to 180: a padding of 10 at the left edge and one after each of the two widths. The
    // vertical spaces add nothing.
    EXPECT_EQ(packer->cached_width(), 10 + 100 + 10 + 50 + 10);
    packer->layout_tree(gui_rect { 0, 0, 300, 100 });
    EXPECT_EQ(builder_bounds(left_a), (gui_rect { 10, 6, 110, 94 }));
    EXPECT_EQ(builder_bounds(left_b), (gui_rect { 120, 6, 170, 94 }));
    // Y grows upwards, so the top of the free area is 100 - 6 = 94 and the first space takes 74 to
    // 94. Another 6 below it the second ends at 68 and, being 30 high, starts at 38. The
    // left-packed pair has used the width up to 170, plus 10 of padding.
    EXPECT_EQ(builder_bounds(top_a), (gui_rect { 180, 74, 290, 94 }));
    EXPECT_EQ(builder_bounds(top_b), (gui_rect { 180, 38, 290, 68 }));
}

TEST(gui_builder, image_names_gain_2x_at_double_scale)
{
    gui_test_host host;
    struct case_row {
        float scale;
        const char* name;
        const char* expected;
    };
    // Double scale is recognised with some tolerance: 1.99 and 2.03 count, 1.9 does not. The 2x
    // goes before the last point, so "a.b.png" keeps its first one. A name without a point gets
    // one after the 2x, and an empty name stays empty.
    const case_row cases[] = {
        { 2.0f, "button.png", "button2x.png" },
        { 2.0f, "skins/a.b.png", "skins/a.b2x.png" },
        { 2.0f, "plain", "plain2x." },
        { 2.0f, "", "" },
        { 1.99f, "button.png", "button2x.png" },
        { 2.03f, "button.png", "button2x.png" },
        { 1.9f, "button.png", "button.png" },
        { 1.5f, "button.png", "button.png" },
        { 1.0f, "button.png", "button.png" },
        { 0.0f, "button.png", "button.png" },
    };
    builder_test_controller controller;
    for (const case_row& row : cases) {
        gui_builder builder(&controller, gui_plain_skin_table(), row.scale);
        EXPECT_EQ(builder.scale_image_name(row.name), row.expected) << row.scale << " " << row.name;
    }

    // Where the builder takes image names: images, focus images, focus rings, packer backgrounds.
    gui_builder builder(&controller, gui_plain_skin_table(), 2.0f);
    gui_packer* packer = builder.begin_packer_with_background("panel.png", gui_bkgnd_stretch_xy, "panel");
    ASSERT_NE(packer->get_string(gui_bkgnd_image), nullptr);
    EXPECT_EQ(*packer->get_string(gui_bkgnd_image), "panel2x.png");
    EXPECT_EQ(packer->get_int(gui_bkgnd_mode), gui_bkgnd_stretch_xy);
    gui_widget* image = builder.add_image("logo.png", 1, 1, 0.5f, 1, true);
    // An image widget describes itself by its image name, which lets the test read the name after
    // scaling.
    EXPECT_EQ(image->describe_widget(), "logo2x.png");
    EXPECT_EQ(image->alpha(), 0.5f);
    EXPECT_EQ(image->flags(), gui_flag_clip);
    builder.set_last_focus_image("ring.png");
    EXPECT_EQ(image->focus_image(), "ring2x.png");
    builder.add_horizontal_space(10.7f);
    // 10.7 doubled is 21.4, and the width is kept as 21.
    EXPECT_EQ(builder.last_widget()->cached_width(), 21);
    builder.end_container();
}

TEST(gui_builder, destroying_an_unfinished_builder_installs_the_root)
{
    gui_test_host host;
    builder_test_controller controller;
    gui_widget* root = nullptr;
    {
        gui_builder builder(&controller, gui_plain_skin_table(), 1.0f);
        root = builder.begin_packer("root");
        builder.add_text(7, 3);
        // The wrap and alignment settings act on the text added just before, so they must come
        // ahead of add_label, or the label would take them.
        builder.set_text_wrap(false);
        builder.set_text_alignment(2);
        builder.add_label("own text", 5);
        // Nothing reaches the controller while the builder is alive and unfinished; the end of
        // this block is what installs the root.
        EXPECT_EQ(controller.root_widget(), nullptr);
    }
    ASSERT_EQ(controller.root_widget(), root);
    ASSERT_EQ(root->child_count(), 2);
    auto* served = dynamic_cast<gui_text*>(root->child(0));
    auto* label = dynamic_cast<gui_text*>(root->child(1));
    ASSERT_NE(served, nullptr);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(served->id(), 7);
    EXPECT_EQ(served->get_text(), "served");
    EXPECT_FALSE(served->wrap());
    EXPECT_EQ(served->alignment(), 2);
    EXPECT_EQ(served->style(), 3);
    // The label carries its own words under id -1, while the text with id 7 gets "served" from the
    // controller.
    EXPECT_EQ(label->id(), -1);
    EXPECT_EQ(label->get_text(), "own text");
    EXPECT_EQ(label->style(), 5);
}

TEST(gui_builder, a_scroll_area_takes_the_id_given_to_its_viewport)
{
    gui_test_host host;
    builder_test_controller controller;
    gui_builder builder(&controller, gui_glass_skin_table(), 1.0f);
    builder.begin_packer("root");
    gui_scroller* viewport = builder.begin_vertical_scroller();
    EXPECT_EQ(builder.open_container(), viewport);
    EXPECT_EQ(builder.last_widget(), viewport);
    // Aimed at the viewport, which is the last widget, but the id ends up on the scroll area
    // around it. A search for 31 then finds the whole area, while content still goes into the
    // viewport.
    builder.set_last_widget_id(31);
    gui_widget* content = builder.add_vertical_space(500);
    builder.end_container();
    builder.end_container();
    builder.finish();

    gui_scroll_controller* area = viewport->scroll_controller();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->id(), 31);
    EXPECT_EQ(controller.find_widget(31), area);
    EXPECT_EQ(area->parent(), controller.root_widget());
    EXPECT_EQ(content->parent(), viewport);
}

TEST(gui_builder, switchers_and_squishers_follow_the_controllers_values)
{
    gui_test_host host;
    builder_test_controller controller;
    gui_builder builder(&controller, gui_plain_skin_table(), 1.0f);
    builder.begin_packer("root");
    // The casts check the real type behind the pointer that the builder returns, and give access
    // to what only that type has.
    auto* switcher = dynamic_cast<gui_switcher*>(builder.begin_switcher(40));
    ASSERT_NE(switcher, nullptr);
    builder.add_vertical_space(10);
    builder.set_last_widget_id(1);
    builder.add_vertical_space(20);
    builder.set_last_widget_id(2);
    builder.end_container();
    auto* squisher = dynamic_cast<gui_squisher*>(builder.begin_squisher(41));
    ASSERT_NE(squisher, nullptr);
    builder.add_vertical_space(30);
    builder.end_container();
    gui_widget* placeholder = builder.add_placeholder(42);
    builder.end_container();
    builder.finish();

    EXPECT_EQ(switcher->id(), 40);
    EXPECT_EQ(squisher->id(), 41);
    EXPECT_NE(dynamic_cast<gui_wc_placeholder*>(placeholder), nullptr);
    // This controller merely stores the number and notifies nobody, so the switcher has to ask for
    // its value when page_index is called. The squisher is likewise read anew at each measurement.
    controller.set_value(40, 2.0f);
    EXPECT_EQ(switcher->page_index(), 1);
    int32_t height = -1;
    // A value of 1 gives the child its full 30, and 0 folds it away to no height at all.
    controller.set_value(41, 1.0f);
    squisher->measure_height(100, height);
    EXPECT_EQ(height, 30);
    controller.set_value(41, 0.0f);
    squisher->measure_height(100, height);
    EXPECT_EQ(height, 0);
}
