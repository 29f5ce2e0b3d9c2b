// The layout properties and the layout pass: the property table, the fallback chains, the preferred sizes and
// the alignment, the propagation of the layout bits, moves and resizes, the measure caches and layout_tree.

#include "core/GUI/gui_property_table.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/tests/gui_test_host.h"

#include <iterator>
#include <map>
#include <string>
#include <vector>

// One namespace per test file: the test program is built as one unit.
namespace gui_layout_tests {

// Invalidates itself (or a child) from inside its layout, as containers whose layout changes their content do.
class gui_remarking_widget : public gui_widget {
public:
    using gui_widget::gui_widget;
    // Zero is a usable value: the target is still invalidated, but with no bits, so a pass that
    // runs after this is set back to 0 ends without marks.
    int32_t bits_on_layout = 0;
    // May be the widget itself. Null makes layout() count only, with nothing marked.
    gui_widget* target = nullptr;
    int32_t layouts = 0;
    void layout() override
    {
        ++layouts;
        if (target)
            target->invalidate(bits_on_layout);
    }
};

// Lays its only child out over its whole bounds, as the unary containers do.
class gui_filling_widget : public gui_widget {
public:
    using gui_widget::gui_widget;
    // Counts real layouts, which lets a test tell a widget that was laid out from one the pass
    // only walked through on its way to a marked child.
    int32_t layouts = 0;
    void layout() override
    {
        ++layouts;
        // A child whose size changes here is marked by set_bounds, so the same pass goes on to lay
        // it out. A child that already has these bounds gets no new mark.
        for (gui_widget* child : children())
            child->set_bounds(bounds());
    }
};

// The entries are set as width, align, image, padding and must read back in id order, padding,
// align, width, image. A getter of the wrong kind answers absent and does not convert the value.
TEST(gui_layout, property_table_keeps_entries_sorted_and_reads_only_the_right_kind)
{
    gui_test_host host;
    gui_property_table table;
    table.set_float(gui_width, 10.0f);
    table.set_int(gui_align_h, gui_position_center);
    table.set_string(gui_bkgnd_image, "panel.png");
    table.set_float(gui_padding_all, 3.0f);
    std::vector<int32_t> ids;
    for (const gui_property_entry& entry : table.entries())
        ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<int32_t> { gui_padding_all, gui_align_h, gui_width, gui_bkgnd_image }));

    EXPECT_EQ(table.get_float(gui_width), 10.0f);
    EXPECT_EQ(table.get_int(gui_width), std::nullopt);
    EXPECT_EQ(table.get_float(gui_align_h), std::nullopt);
    EXPECT_EQ(*table.get_string(gui_bkgnd_image), "panel.png");
    EXPECT_EQ(table.get_string(gui_width), nullptr);
    EXPECT_EQ(table.find(gui_height), nullptr);

    // Replacing the float by an int must not leave a second entry under the same id. The count
    // stays 4 and the float getter stops answering.
    table.set_int(gui_width, 12); // the kind changes in place
    EXPECT_EQ(table.entries().size(), 4u);
    EXPECT_EQ(table.get_float(gui_width), std::nullopt);
    EXPECT_EQ(table.get_int(gui_width), 12);
    table.erase(gui_align_h);
    // Erasing an absent id does nothing: after both calls one entry is gone and 3 remain.
    table.erase(gui_align_h);
    EXPECT_EQ(table.entries().size(), 3u);
}

// Runs the table beside a std::map through the same steps and compares them after each one, so an
// absence bit that is not updated by a set, a replacement or a repeated erase shows up at the step
// that caused it.
TEST(gui_layout, property_lookups_answer_as_the_entries_do_through_sets_and_erases)
{
    // Layout ids answer absence from a bit of their own; other ids (an editor's, a bad one) from the entries.
    // After every step each id from below the range to beyond it reads what a plain map of the steps holds.
    struct step {
        bool erase;
        int32_t id;
        // Read only for a set; the erase rows carry 0 as filler.
        float value;
    };
    const step steps[] = {
        { false, gui_padding_all, 1.0f },
        { false, gui_trace_repack, 2.0f },
        { false, gui_layout_property_count, 3.0f },
        { false, 40, 4.0f },
        { false, -1, 5.0f },
        { false, gui_padding_all, 6.0f },
        { true, gui_padding_all, 0.0f },
        { true, gui_padding_all, 0.0f },
        { true, 40, 0.0f },
        { false, gui_margin_top, 7.0f },
        { true, gui_trace_repack, 0.0f },
        { false, gui_padding_all, 8.0f },
        { true, -1, 0.0f },
    };
    gui_property_table table;
    std::map<int32_t, float> expected;
    for (size_t n = 0; n < std::size(steps); ++n) {
        const step& s = steps[n];
        if (s.erase) {
            table.erase(s.id);
            expected.erase(s.id);
        } else {
            table.set_float(s.id, s.value);
            expected[s.id] = s.value;
        }
        // The steps use -1 and 40 as ids outside the layout range, and the scan goes one further
        // on both sides, so neighbours of a stored odd id must still read as absent.
        for (int32_t id = -2; id <= 41; ++id) {
            const auto found = expected.find(id);
            const gui_property_entry* entry = table.find(id);
            if (found == expected.end()) {
                EXPECT_EQ(entry, nullptr) << "step " << n << ", id " << id;
                continue;
            }
            // An assertion that ends the test, since comparing values makes no sense once the
            // entry is missing.
            ASSERT_NE(entry, nullptr) << "step " << n << ", id " << id;
            EXPECT_EQ(table.get_float(id), found->second) << "step " << n << ", id " << id;
        }
    }
}
// A padding side is looked up as its own property, then its axis, then the all value, then 0. With
// horizontal 4, left 9 and vertical 6, left answers 9, right falls back to 4 and bottom to 6.
TEST(gui_layout, padding_and_margin_fallback_chains)
{
    struct chain_case {
        const char* name;
        std::vector<std::pair<int32_t, float>> set;
        float left, right, bottom, margin_left;
    };
    const chain_case cases[] = {
        { "nothing set", {}, 0, 0, 0, 0 },
        { "all only", { { gui_padding_all, 2 }, { gui_margin_all, 5 } }, 2, 2, 2, 5 },
        { "horizontal before all", { { gui_padding_all, 2 }, { gui_padding_horizontal, 4 } }, 4, 4, 2, 0 },
        { "own side first", { { gui_padding_horizontal, 4 }, { gui_padding_left, 9 }, { gui_padding_vertical, 6 } }, 9,
            4, 6, 0 },
        // Margins have no horizontal level: left falls back to all directly.
        { "margin side before all", { { gui_margin_all, 5 }, { gui_margin_left, 1 } }, 0, 0, 0, 1 },
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        gui_widget widget(nullptr, 0);
        for (const auto& [id, value] : c.set)
            widget.set_float(id, value);
        // Set in every case, so each expected right padding has to come from the horizontal or the
        // all value. If the kind were not checked, 100 would appear or the lookup would stop here.
        widget.set_int(gui_padding_right, 100); // wrong kind: ignored, the chain answers
        EXPECT_EQ(widget.padding_left(), c.left);
        EXPECT_EQ(widget.padding_right(), c.right);
        EXPECT_EQ(widget.padding_bottom(), c.bottom);
        EXPECT_EQ(widget.margin_left(), c.margin_left);
    }
}

TEST(gui_layout, property_names_and_enum_values)
{
    EXPECT_STREQ(gui_layout_property_describe(gui_align_v).name, "gui_align_v");
    EXPECT_STREQ(gui_layout_property_describe(gui_align_v).description, "vertical alignmetn within parent");
    EXPECT_STREQ(gui_layout_property_describe(gui_padding_top).description, "");
    EXPECT_EQ(gui_layout_property_describe(gui_bkgnd_image).kind, 2);
    EXPECT_EQ(gui_layout_property_describe(gui_bkgnd_mode).kind, 1);
    EXPECT_STREQ(gui_position_name(gui_position_fill), "gui_position_fill");
    EXPECT_STREQ(gui_position_description(gui_bkgnd_zoom), "bkgnd: zoom to fit");
    // 11 is one past the largest background mode value listed below, and a value outside the enum
    // gives null, so callers have to check before using the name as a string.
    EXPECT_EQ(gui_position_name(11), nullptr);
    // Both axes accept 4 and 5, while 0 and 1 belong to the horizontal axis and 2 and 3 to the
    // vertical one.
    EXPECT_EQ(gui_layout_enum_values(gui_align_h), (std::vector<int32_t> { 0, 1, 4, 5 }));
    EXPECT_EQ(gui_layout_enum_values(gui_align_v), (std::vector<int32_t> { 2, 3, 4, 5 }));
    EXPECT_EQ(gui_layout_enum_values(gui_bkgnd_mode), (std::vector<int32_t> { 6, 7, 8, 9, 10 }));
    EXPECT_TRUE(gui_layout_enum_values(gui_width).empty());
}

TEST(gui_layout, setting_a_property_invalidates_up_to_the_first_ancestor_that_has_every_bit)
{
    gui_test_host host;
    gui_widget root(nullptr, 0);
    auto* mid = new gui_widget(&root, 0);
    auto* leaf = new gui_widget(mid, 0);
    // The flags are cleared by hand on all three widgets before a step. Propagation stops at a
    // widget that already has the bits, so leftovers would hide whether the call under test
    // reached the parents.
    root.clear_layout_flags(gui_layout_all);
    mid->clear_layout_flags(gui_layout_all);
    leaf->clear_layout_flags(gui_layout_all);

    leaf->set_float(gui_width, 5.0f);
    EXPECT_EQ(leaf->layout_flags(), gui_layout_all);
    EXPECT_EQ(mid->layout_flags(), gui_layout_all);
    EXPECT_EQ(root.layout_flags(), gui_layout_all);

    // The same value again still invalidates.
    root.clear_layout_flags(gui_layout_all);
    mid->clear_layout_flags(gui_layout_all);
    leaf->clear_layout_flags(gui_layout_all);
    leaf->set_float(gui_width, 5.0f);
    EXPECT_EQ(root.layout_flags(), gui_layout_all);

    // A widget that has every bit already does not touch its parent.
    root.clear_layout_flags(gui_layout_all);
    mid->clear_layout_flags(gui_layout_all);
    // The leaf was not cleared this time and still has every bit from the set_float above. The
    // call therefore ends at the leaf and the cleared parent stays at 0.
    leaf->invalidate(gui_layout_all);
    EXPECT_EQ(mid->layout_flags(), 0);

    // needs_layout travels up as child_needs_layout only; a stale size adds needs_layout above.
    leaf->clear_layout_flags(gui_layout_all);
    leaf->invalidate(gui_needs_layout);
    EXPECT_EQ(mid->layout_flags(), gui_child_needs_layout);
    EXPECT_EQ(root.layout_flags(), gui_child_needs_layout);
    // The leaf already has gui_needs_layout but not the stale width, so the new bit still travels.
    // The parents keep their child bit and gain the stale width together with gui_needs_layout,
    // because a child's changed size can change their own layout.
    leaf->invalidate(gui_width_stale);
    EXPECT_EQ(mid->layout_flags(), gui_child_needs_layout | gui_width_stale | gui_needs_layout);
    EXPECT_EQ(root.layout_flags(), gui_child_needs_layout | gui_width_stale | gui_needs_layout);
}

// A move keeps the size, so the content can be shifted by the same offset without a layout. With
// gui_flag_relayout_on_move the widget is marked instead and its children wait for the pass.
TEST(gui_layout, a_pure_move_shifts_the_subtree_and_marks_nothing)
{
    gui_test_host host;
    for (const bool relayout_on_move : { false, true }) {
        SCOPED_TRACE(relayout_on_move ? "flag 0x80" : "no flag");
        gui_widget root(nullptr, 0);
        auto* moved = new gui_widget(&root, relayout_on_move ? gui_flag_relayout_on_move : 0);
        auto* child = new gui_widget(moved, 0);
        moved->set_bounds({ 0, 0, 50, 50 });
        child->set_bounds({ 10, 10, 20, 20 });
        root.clear_layout_flags(gui_layout_all);
        moved->clear_layout_flags(gui_layout_all);
        child->clear_layout_flags(gui_layout_all);

        // The size stays 50 x 50 and the offset is +5, -5, which takes the child from 10,10 to
        // 15,5 when the subtree is shifted.
        moved->set_bounds({ 5, -5, 55, 45 });
        EXPECT_EQ(moved->bounds(), (gui_rect { 5, -5, 55, 45 }));
        if (relayout_on_move) {
            EXPECT_EQ(moved->layout_flags(), gui_needs_layout);
            EXPECT_EQ(child->bounds(), (gui_rect { 10, 10, 20, 20 }));
            // The root learns only that something below needs layout. Its own layout is not due,
            // since the moved widget's size did not change.
            EXPECT_EQ(root.layout_flags(), gui_child_needs_layout);
        } else {
            EXPECT_EQ(moved->layout_flags(), 0);
            EXPECT_EQ(child->bounds(), (gui_rect { 15, 5, 25, 15 }));
            EXPECT_EQ(root.layout_flags(), 0);
        }
    }
}

TEST(gui_layout, a_resize_marks_layout_and_the_height_cache_unless_it_was_measured_for_the_new_width)
{
    gui_test_host host;
    gui_widget root(nullptr, 0);
    auto* probe = new gui_probe_widget(1, &root, 0, 30, 12);
    probe->set_bounds({ 0, 0, 40, 10 });
    // Fills the height cache for width 60 while the widget is 40 wide. The cache remembers the
    // width it was asked for, and the resizes below are judged against that.
    EXPECT_EQ(probe->cached_height(60), 12);
    root.clear_layout_flags(gui_layout_all);
    probe->clear_layout_flags(gui_layout_all);

    // The width stays 40, so the cached height is not marked stale even though it was measured for
    // 60.
    probe->set_bounds({ 0, 0, 40, 20 }); // taller only
    EXPECT_EQ(probe->layout_flags(), gui_needs_layout);
    EXPECT_EQ(root.layout_flags(), gui_child_needs_layout);

    probe->clear_layout_flags(gui_layout_all);
    root.clear_layout_flags(gui_layout_all);
    probe->set_bounds({ 0, 0, 60, 20 }); // the width the height was measured for
    EXPECT_EQ(probe->layout_flags(), gui_needs_layout);

    probe->clear_layout_flags(gui_layout_all);
    root.clear_layout_flags(gui_layout_all);
    // 70 is neither the old width nor the measured 60, so the height is stale. That also reaches
    // the root, which now needs its own layout because the child's height may differ.
    probe->set_bounds({ 0, 0, 70, 20 });
    EXPECT_EQ(probe->layout_flags(), gui_needs_layout | gui_height_stale);
    EXPECT_EQ(root.layout_flags(), gui_child_needs_layout | gui_needs_layout | gui_height_stale);
}

TEST(gui_layout, measure_caches_measure_only_when_stale_or_for_another_width)
{
    gui_test_host host;
    gui_probe_widget probe(1, nullptr, 0, 30, 12);
    EXPECT_EQ(probe.cached_width(), 30);
    EXPECT_EQ(probe.cached_width(), 30);
    // Width and height measures share this counter: 1 after the width, 2 after the height at 100,
    // 3 after the height at 80.
    EXPECT_EQ(probe.measures, 1);
    EXPECT_EQ(probe.cached_height(100), 12);
    EXPECT_EQ(probe.cached_height(100), 12);
    EXPECT_EQ(probe.measures, 2);
    EXPECT_EQ(probe.cached_height(80), 12);
    EXPECT_EQ(probe.measures, 3);
    // Changing what a widget would measure is not noticed by the cache. The code that changes it
    // must invalidate the matching stale bit, as the line after the next does.
    probe.natural_width = 31;
    EXPECT_EQ(probe.cached_width(), 30) << "not stale: the cache answers";
    probe.invalidate(gui_width_stale);
    EXPECT_EQ(probe.cached_width(), 31);
}

// A fixed size beats a ratio, and a ratio replaces the natural size. The extra share is added to
// the natural size, then come the limits, and margins go on last, so the result may exceed a
// maximum.
TEST(gui_layout, preferred_sizes_apply_overrides_limits_and_margins_in_order)
{
    // Natural size 30 x 12; available 200 x 100; extra 50 x 20.
    struct size_case {
        const char* name;
        std::vector<std::pair<int32_t, float>> set;
        int32_t width;
        int32_t height;
    };
    // Results truncate toward zero: 200 * 0.333 = 66.6 gives 66, and -3.7 gives -3. The extra
    // share gives 30 + 50 * 0.5 = 55 wide and 12 + 20 * 0.25 = 17 high. Margins truncate one by
    // one: 20 plus 1.5 twice gives 22, not 23. The height there takes 4 from the all value on both
    // sides, 12 + 8 = 20.
    const size_case cases[] = {
        { "natural", {}, 30, 12 },
        { "fixed", { { gui_width, 41.9f }, { gui_height, -3.7f } }, 41, -3 },
        { "ratio of the available", { { gui_width_ratio, 0.333f }, { gui_height_ratio, 0.5f } }, 66, 50 },
        { "fixed wins over ratio", { { gui_width, 10 }, { gui_width_ratio, 0.5f } }, 10, 12 },
        { "extra ratio on the natural size", { { gui_width_extra_ratio, 0.5f }, { gui_height_extra_ratio, 0.25f } }, 55,
            17 },
        { "extra ratio not added to a fixed size", { { gui_width, 10 }, { gui_width_extra_ratio, 1.0f } }, 10, 12 },
        { "minimum", { { gui_width_min, 35.5f }, { gui_height_min, 2 } }, 35, 12 },
        { "maximum", { { gui_width_max, 20.9f }, { gui_height_max, 10 } }, 20, 10 },
        { "margins after the limits",
            { { gui_width_max, 20 }, { gui_margin_left, 1.5f }, { gui_margin_right, 1.5f }, { gui_margin_all, 4 } }, 22,
            20 },
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        gui_probe_widget probe(1, nullptr, 0, 30, 12);
        for (const auto& [id, value] : c.set)
            probe.set_float(id, value);
        EXPECT_EQ(probe.get_preferred_width(200, 50), c.width);
        EXPECT_EQ(probe.get_preferred_height(100, 20, 30), c.height);
    }
}

TEST(gui_layout, a_size_property_stored_with_the_wrong_kind_is_ignored)
{
    gui_test_host host;
    gui_probe_widget probe(1, nullptr, 0, 30, 12);
    probe.set_int(gui_width, 80);
    // A position number stored as a float does not count as an alignment, so the slot below keeps
    // its full 100 x 50 and is not cut to 30 x 12.
    probe.set_float(gui_align_h, static_cast<float>(gui_position_left));
    EXPECT_EQ(probe.get_preferred_width(200, 0), 30);
    gui_rect slot { 0, 0, 100, 50 };
    probe.apply_alignment_and_margins(30, 12, slot);
    EXPECT_EQ(slot, (gui_rect { 0, 0, 100, 50 }));
}

TEST(gui_layout, alignment_places_the_size_in_the_slot_then_takes_the_margins_off)
{
    struct align_case {
        const char* name;
        // -1 stands for unset because 0 is itself a valid horizontal position.
        int32_t align_h; // -1 unset
        int32_t align_v;
        float margin_all;
        gui_rect want;
    };
    // Slot 10,20 to 111,70; size 30 x 11.
    const align_case cases[] = {
        { "no alignment keeps the slot", -1, -1, 0, { 10, 20, 111, 70 } },
        { "left and bottom", gui_position_left, gui_position_bottom, 0, { 10, 20, 40, 31 } },
        { "right and top", gui_position_right, gui_position_top, 0, { 81, 59, 111, 70 } },
        { "centre truncates", gui_position_center, gui_position_center, 0, { 45, 39, 75, 50 } },
        { "fill leaves the slot", gui_position_fill, gui_position_fill, 0, { 10, 20, 111, 70 } },
        { "a vertical value on the horizontal axis", gui_position_top, -1, 0, { 10, 20, 111, 70 } },
        { "margins after alignment", gui_position_left, gui_position_top, 2.5f, { 12, 61, 37, 67 } },
    };
    for (const align_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        gui_widget widget(nullptr, 0);
        if (c.align_h >= 0)
            widget.set_int(gui_align_h, c.align_h);
        if (c.align_v >= 0)
            widget.set_int(gui_align_v, c.align_v);
        if (c.margin_all != 0)
            widget.set_float(gui_margin_all, c.margin_all);
        gui_rect slot { 10, 20, 111, 70 };
        widget.apply_alignment_and_margins(30, 11, slot);
        EXPECT_EQ(slot, c.want);
    }
}

// The result of layout_tree says whether anything was laid out, and the counters show which
// widgets were. The root fills its child, but the probe in the middle never places its own child,
// whose bounds stay empty.
TEST(gui_layout, layout_tree_walks_only_marked_paths)
{
    gui_test_host host;
    gui_filling_widget root(nullptr, 0);
    auto* marked = new gui_probe_widget(1, &root, 0);
    auto* deep = new gui_probe_widget(2, marked, 0);

    EXPECT_TRUE(root.layout_tree(gui_rect { 0, 0, 100, 80 }));
    EXPECT_EQ(root.layouts, 1);
    EXPECT_EQ(marked->bounds(), (gui_rect { 0, 0, 100, 80 }));
    EXPECT_EQ(marked->layouts, 1);
    EXPECT_EQ(deep->layouts, 1);
    EXPECT_EQ(root.layout_flags() & (gui_needs_layout | gui_child_needs_layout), 0);

    // Same rectangle and no marks, so the pass has nothing to do and reports false.
    EXPECT_FALSE(root.layout_tree(gui_rect { 0, 0, 100, 80 })) << "nothing marked";

    deep->invalidate(gui_needs_layout);
    // Null gives no new rectangle, so the pass runs on the marks alone. The two widgets above the
    // marked one are only walked through and their counts stay at 1.
    EXPECT_TRUE(root.layout_tree(nullptr));
    EXPECT_EQ(root.layouts, 1);
    EXPECT_EQ(marked->layouts, 1);
    EXPECT_EQ(deep->layouts, 2);

    // A move of the whole tree shifts it without any layout.
    EXPECT_FALSE(root.layout_tree(gui_rect { 10, 10, 110, 90 }));
    EXPECT_EQ(deep->bounds(), (gui_rect { 10, 10, 10, 10 })) << "shifted with its parent, never laid out";
    EXPECT_EQ(marked->bounds(), (gui_rect { 10, 10, 110, 90 }));
}

TEST(gui_layout, a_child_that_marks_itself_again_keeps_the_path_for_the_next_pass)
{
    gui_test_host host;
    gui_widget root(nullptr, 0);
    auto* child = new gui_remarking_widget(&root, 0);
    child->target = child;
    child->bits_on_layout = gui_needs_layout;

    EXPECT_TRUE(root.layout_tree(gui_rect { 0, 0, 10, 10 }));
    EXPECT_EQ(child->layouts, 1);
    // The mark made inside layout() must survive the pass. Clearing gui_needs_layout after
    // layout() returns would lose it. The count of 1 shows that the pass does not repeat itself
    // for such a mark, which could otherwise loop without end.
    EXPECT_EQ(child->layout_flags() & gui_needs_layout, gui_needs_layout);
    // The root must keep its child bit too, or the next pass would not walk down to the child that
    // is still marked.
    EXPECT_EQ(root.layout_flags() & gui_child_needs_layout, gui_child_needs_layout);

    // The child now invalidates with no bits, so the second pass reaches it through the kept path,
    // lays it out once more and leaves the root clear.
    child->bits_on_layout = 0;
    EXPECT_TRUE(root.layout_tree(nullptr));
    EXPECT_EQ(child->layouts, 2);
    EXPECT_EQ(root.layout_flags() & (gui_needs_layout | gui_child_needs_layout), 0);
}

} // namespace gui_layout_tests
