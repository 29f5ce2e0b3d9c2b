/*
 * Checks how gui_packer measures, places and draws, mostly through tables of cases that run in a
 * loop. Each test creates a gui_test_host before its widgets, so locals are destroyed in reverse
 * order and the host outlives them. A child attaches through the parent pointer in its constructor
 * and takes the pack side in force at that moment, so set_pack_side has to come before the child
 * it is meant for. Tests then either ask for natural sizes through cached_width and cached_height
 * or call layout_tree and compare bounds. Rectangles read left, bottom, right, top, with y growing
 * upwards: a top child ends up with the larger y values.
 */
#include "core/GUI/gui_packer.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/types/output_filter.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A widget whose natural height depends on the width it is given, like wrapped text: height = area / width.
class gui_packer_area_widget : public gui_widget {
public:
    gui_packer_area_widget(gui_widget* parent, int32_t width, int32_t area)
        : gui_widget(parent, 0)
        , m_width(width)
        , m_area(area)
    {
    }
    void measure_width(int32_t& out) override { out = m_width; }
    // The result depends on the width passed in, so a test can tell from the height alone which
    // width the packer measured with.
    void measure_height(int32_t width, int32_t& out) override
    {
        // Avoids dividing by zero: a width of zero or less gives the whole area as the height.
        // Otherwise integer division applies, so area 6000 at width 200 gives 30.
        out = width > 0 ? m_area / width : m_area;
        measured_at.push_back(width);
    }
    // Widths passed to measure_height, oldest first. A packer may measure more than once, so tests
    // read back() for the latest one.
    std::vector<int32_t> measured_at;

private:
    int32_t m_width;
    int32_t m_area;
};

// Shows a fixed text, as a text box shows what was typed into it.
class gui_packer_text_widget : public gui_widget {
public:
    gui_packer_text_widget(gui_widget* parent, std::string text)
        : gui_widget(parent, 0)
        , m_text(std::move(text))
    {
    }
    // The repack trace names a child by a description that can carry this text, which is how the
    // last test gets a chosen string into the trace.
    std::string get_text() const override { return m_text; }

private:
    std::string m_text;
};

// One child to create. side goes to set_pack_side before construction, width and height are the
// preferred size, and an empty align_h leaves gui_align_h unset on the child.
struct packer_child_spec {
    int32_t side;
    int32_t width;
    int32_t height;
    std::optional<int32_t> align_h {};
};

// One layout and its results. The order of children matters, because each takes its slice from
// what the earlier ones left, and expected[i] belongs to children[i]. An empty padding means the
// attribute is never set, which the cases expect to act as zero.
struct packer_layout_case {
    const char* name;
    std::optional<float> padding_horizontal;
    std::optional<float> padding_vertical;
    gui_rect bounds;
    std::vector<packer_child_spec> children;
    int32_t natural_width;
    std::vector<gui_rect> expected;
};

// Makes a root packer without a parent. The caller owns it and adds children by passing
// packer.get() to their constructors.
std::unique_ptr<gui_packer> make_plain_packer(const std::string& name)
{
    return std::make_unique<gui_packer>("", gui_bkgnd_flood, nullptr, name);
}

} // namespace

// Placement runs from the first child to the last, shrinking the budget each time. In "right and
// bottom", paddings 2 and 3 reduce 100 x 60 to 2,3,98,57. The right child takes x 68 to 98 and a
// gap of 2 leaves x 2 to 66. The bottom child takes y 3 to 18 and a gap of 3 leaves y 21 to 57 for
// the fill child.
TEST(gui_packer, lays_out_children_by_side_budget_and_gaps)
{
    const std::vector<packer_layout_case> cases = {
        // Paddings and the gap all come from gui_padding_horizontal: 10 + 100 + 10 + 50 + 10.
        { "two left children", 10.0f, {}, { 5, 0, 305, 40 },
            { { gui_position_left, 100, 20 }, { gui_position_left, 50, 20 } }, 180,
            { { 15, 0, 115, 40 }, { 125, 0, 175, 40 } } },
        // The top child spans the inner width at its own height; a vertical gap of 4 separates the fill child.
        { "top then fill", {}, 4.0f, { 0, 0, 200, 100 },
            { { gui_position_top, 50, 20 }, { gui_position_fill, 30, 10 } }, 50,
            { { 0, 76, 200, 96 }, { 0, 4, 200, 72 } } },
        // A center child takes no budget: the fill child after it covers the same area. floor(161 / 2) = 80.
        { "center then fill", {}, {}, { 0, 0, 201, 100 },
            { { gui_position_center, 40, 20 }, { gui_position_fill, 10, 10 } }, 50,
            { { 80, 40, 120, 60 }, { 0, 0, 201, 100 } } },
        { "right and bottom", 2.0f, 3.0f, { 0, 0, 100, 60 },
            { { gui_position_right, 30, 10 }, { gui_position_bottom, 20, 15 }, { gui_position_fill, 5, 5 } }, 54,
            { { 68, 3, 98, 57 }, { 2, 3, 66, 18 }, { 2, 21, 66, 57 } } },
        // Left children keep their widths past the right edge; the fill child after them is empty at the edge.
        { "overflow", {}, {}, { 0, 0, 100, 50 },
            { { gui_position_left, 80, 10 }, { gui_position_left, 50, 10 }, { gui_position_fill, 10, 10 } }, 140,
            { { 0, 0, 80, 50 }, { 80, 0, 130, 50 }, { 130, 0, 130, 50 } } },
        // A bottom child aligned left keeps its preferred width.
        { "bottom aligned left", {}, {}, { 0, 0, 200, 100 },
            { { gui_position_bottom, 60, 25, gui_position_left }, { gui_position_bottom, 60, 25, gui_position_fill } },
            60, { { 0, 0, 60, 25 }, { 0, 25, 200, 50 } } },
    };
    for (const packer_layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        auto packer = make_plain_packer("p");
        if (c.padding_horizontal)
            packer->set_float(gui_padding_horizontal, *c.padding_horizontal);
        if (c.padding_vertical)
            packer->set_float(gui_padding_vertical, *c.padding_vertical);
        std::vector<gui_widget*> children;
        for (const packer_child_spec& spec : c.children) {
            // Has to precede the constructor below, since the side is copied to the child when it
            // is created.
            packer->set_pack_side(spec.side);
            auto* child = new gui_probe_widget(-1, packer.get(), 0, spec.width, spec.height);
            if (spec.align_h)
                child->set_int(gui_align_h, *spec.align_h);
            EXPECT_EQ(child->get_int(gui_pack_position), spec.side);
            children.push_back(child);
        }
        packer->layout_tree(c.bounds);
        EXPECT_EQ(packer->cached_width(), c.natural_width);
        // Guards the indexing below. A failed ASSERT returns from the whole test, so later cases
        // would not run either.
        ASSERT_EQ(children.size(), c.expected.size());
        for (size_t i = 0; i < children.size(); ++i)
            EXPECT_EQ(children[i]->bounds(), c.expected[i]) << "child " << i;
    }
}

// Height for a bottom child can only be settled once its final width is known. Both children have
// area 6000 and preferred width 60, and differ only in alignment: 6000 / 60 = 100 against 6000 /
// 200 = 30. The second starts at y = 100, on top of the first.
TEST(gui_packer, bottom_child_is_measured_at_the_width_it_gets)
{
    gui_test_host host;
    auto packer = make_plain_packer("p");
    packer->set_pack_side(gui_position_bottom);
    auto* aligned = new gui_packer_area_widget(packer.get(), 60, 6000);
    aligned->set_int(gui_align_h, gui_position_left);
    auto* spanning = new gui_packer_area_widget(packer.get(), 60, 6000);
    packer->layout_tree(gui_rect { 0, 0, 200, 300 });

    // Aligned left: measured at its own width 60 (height 100), placed at the left edge of its slice.
    EXPECT_EQ(aligned->bounds(), (gui_rect { 0, 0, 60, 100 }));
    EXPECT_EQ(aligned->measured_at.back(), 60);
    // Without an alignment: measured at the whole budget width 200 (height 30).
    EXPECT_EQ(spanning->bounds(), (gui_rect { 0, 100, 200, 130 }));
    EXPECT_EQ(spanning->measured_at.back(), 200);
}

// Sizes are built backwards: a left child adds its width and takes the larger height, while a top
// child adds its height and takes the larger width. For "top before lefts" the width goes 40, 70,
// max(70, 50) = 70, and the height 5, 20, 30. With the top child last, the width goes 50, 90, 120
// and the height 10, 10, 20.
TEST(gui_packer, natural_size_walks_from_the_last_child)
{
    struct measure_case {
        const char* name;
        std::vector<packer_child_spec> children;
        int32_t width;
        // Height asked for at width 200, which is wider than the natural width of each case.
        int32_t height_at_200;
    };
    // A top or bottom child spans what is packed after it, so it only needs to be as wide as that.
    const std::vector<measure_case> cases = {
        { "top before lefts",
            { { gui_position_top, 50, 10 }, { gui_position_left, 30, 20 }, { gui_position_left, 40, 5 } }, 70, 30 },
        { "top after lefts",
            { { gui_position_left, 30, 20 }, { gui_position_left, 40, 5 }, { gui_position_top, 50, 10 } }, 120, 20 },
        { "center and fill add up", { { gui_position_center, 30, 20 }, { gui_position_fill, 40, 5 } }, 70, 25 },
        { "no children", {}, 0, 0 },
    };
    for (const measure_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        auto packer = make_plain_packer("p");
        for (const packer_child_spec& spec : c.children) {
            packer->set_pack_side(spec.side);
            new gui_probe_widget(-1, packer.get(), 0, spec.width, spec.height);
        }
        EXPECT_EQ(packer->cached_width(), c.width);
        EXPECT_EQ(packer->cached_height(200), c.height_at_200);
    }
}

TEST(gui_packer, empty_packer_subtracts_the_gap_and_skips_invalid_positions)
{
    gui_test_host host;
    auto packer = make_plain_packer("p");
    packer->set_float(gui_padding_all, 4.0f);
    // Overrides the general padding on the horizontal axis only; the vertical one still comes from
    // gui_padding_all.
    packer->set_float(gui_padding_horizontal, 10.0f);
    // Left and right padding 10, horizontal gap 10: 10 + 10 - 10. Vertically 4 + 4 - 4.
    EXPECT_EQ(packer->cached_width(), 10);
    EXPECT_EQ(packer->cached_height(10), 4);

    // A position outside 0-5 is skipped by the measures; the layout treats it as fill.
    packer->set_pack_side(gui_position_left);
    auto* left = new gui_probe_widget(-1, packer.get(), 0, 30, 20);
    auto* odd = new gui_probe_widget(-1, packer.get(), 0, 500, 500);
    // Replaces the left side the child received at creation. Its 500 x 500 preference then has no
    // effect on the sizes expected below.
    odd->set_int(gui_pack_position, 7);
    EXPECT_EQ(packer->cached_width(), 10 + 30 + 10);
    EXPECT_EQ(packer->cached_height(100), 4 + 20);
    // Of the 200 units, the left child ends at 40 and the gap at 50, so the other child gets what
    // remains up to the right padding at 190.
    packer->layout_tree(gui_rect { 0, 0, 200, 100 });
    EXPECT_EQ(left->bounds(), (gui_rect { 10, 4, 40, 96 }));
    EXPECT_EQ(odd->bounds(), (gui_rect { 50, 4, 190, 96 }));
}

// The packers have no children or padding, so the whole size comes from the background. For the
// missing image, the expected 1 is what the three-slice formula yields for a size of 0: 2 x 0 / 3
// + 1.
TEST(gui_packer, background_image_sets_a_lower_bound_on_the_natural_size)
{
    struct background_case {
        const char* name;
        const char* image;
        std::optional<int32_t> mode;
        int32_t width;
        int32_t height;
    };
    // A 30 x 30 image: three-slice modes need 2 x 30 / 3 + 1 = 21, a stretched axis the whole 30.
    const std::vector<background_case> cases = {
        { "stretch xy", "bk.png", gui_bkgnd_stretch_xy, 21, 21 },
        { "stretch x", "bk.png", gui_bkgnd_stretch_x, 21, 30 },
        { "stretch y", "bk.png", gui_bkgnd_stretch_y, 30, 21 },
        { "flood", "bk.png", gui_bkgnd_flood, 0, 0 },
        { "zoom", "bk.png", gui_bkgnd_zoom, 21, 21 },
        { "mode not an int", "bk.png", std::nullopt, 21, 21 },
        { "missing image", "gone.png", gui_bkgnd_stretch_xy, 1, 1 },
    };
    for (const background_case& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        host.images["bk.png"] = { 30, 30 };
        auto packer = std::make_unique<gui_packer>(c.image, c.mode.value_or(gui_bkgnd_stretch_xy), nullptr, "bg");
        // Stores the mode as a float, so a lookup for an int finds none. The expected sizes are
        // then those of gui_bkgnd_stretch_xy.
        if (!c.mode)
            packer->set_float(gui_bkgnd_mode, 8.0f);
        EXPECT_EQ(packer->cached_width(), c.width);
        // Height is requested at the natural width just measured, the way a parent granting
        // exactly that width would ask.
        EXPECT_EQ(packer->cached_height(packer->cached_width()), c.height);
    }
}

TEST(gui_packer, draws_its_background_through_the_skin_with_the_mode_table)
{
    // The three mode numbers are compared with the recorded draw only when drawn is true. An empty
    // mode means the attribute is erased before drawing.
    struct draw_case {
        std::optional<int32_t> mode;
        bool drawn;
        int32_t horizontal;
        int32_t vertical;
        int32_t aspect;
    };
    const std::vector<draw_case> cases = {
        { gui_bkgnd_stretch_x, true, 3, 1, 0 },
        { gui_bkgnd_stretch_y, true, 1, 3, 0 },
        { gui_bkgnd_stretch_xy, true, 3, 3, 0 },
        { gui_bkgnd_flood, true, 4, 4, 0 },
        { gui_bkgnd_zoom, true, 4, 4, 2 },
        { std::nullopt, true, 3, 3, 0 },
        { gui_position_left, false, 0, 0, 0 },
    };
    OGL_draw_context context;
    for (const draw_case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode.value() : -1);
        gui_test_host host;
        host.images["bk.png"] = { 30, 30 };
        gui_widget parent(nullptr, 0);
        parent.set_alpha(0.5f);
        auto* packer = new gui_packer("bk.png", c.mode.value_or(gui_bkgnd_flood), &parent, "bg");
        // The packer was built with flood, which would give modes 4 and 4. The expected 3 and 3
        // therefore show that an erased mode falls back to stretching both axes.
        if (!c.mode)
            packer->erase(gui_bkgnd_mode);
        packer->set_alpha(0.5f);
        const gui_rect rect { 10, 20, 110, 70 };
        packer->draw(context, rect, rect);
        // gui_position_left is not a background mode, and a value outside the mode table has to
        // leave the host without a recorded draw.
        if (!c.drawn) {
            EXPECT_TRUE(host.skin_draws.empty());
            continue;
        }
        // Must stop here on a mismatch, because the next line reads element 0.
        ASSERT_EQ(host.skin_draws.size(), 1u);
        const gui_skin_draw& draw = host.skin_draws[0].draw;
        EXPECT_EQ(host.skin_draws[0].image, "bk.png");
        EXPECT_EQ(draw.rect, rect);
        EXPECT_EQ(draw.column, 0);
        EXPECT_EQ(draw.row, 0);
        EXPECT_EQ(draw.columns, 1);
        EXPECT_EQ(draw.rows, 1);
        EXPECT_EQ(draw.colour_index, 51);
        // Alpha multiplies down the tree: 0.5 on the parent times 0.5 on the packer.
        EXPECT_FLOAT_EQ(draw.alpha, 0.25f);
        EXPECT_EQ(draw.horizontal_mode, c.horizontal);
        EXPECT_EQ(draw.vertical_mode, c.vertical);
        EXPECT_EQ(draw.aspect_mode, c.aspect);
    }

    // Without an image nothing is drawn.
    gui_test_host host;
    auto plain = make_plain_packer("plain");
    plain->draw(context, gui_rect { 0, 0, 10, 10 }, gui_rect { 0, 0, 10, 10 });
    EXPECT_TRUE(host.skin_draws.empty());
    EXPECT_EQ(plain->describe_widget(), "packer plain");
}

// Only inner has gui_trace_repack set, and the whole output is compared, so a line from outer, a
// or b would fail the test. Child a takes x 10 to 50, the gap moves the start to 60, and b fills
// up to 290, which is the 230 in the trace.
TEST(gui_packer, repack_trace_prints_only_the_traced_packer_once_per_layout)
{
    gui_test_host host;
    auto outer = make_plain_packer("outer");
    auto* inner = new gui_packer("", gui_bkgnd_flood, outer.get(), "inner");
    inner->set_float(gui_trace_repack, 1.0f);
    inner->set_float(gui_padding_horizontal, 10.0f);
    inner->set_pack_side(gui_position_left);
    auto* a = new gui_packer("", gui_bkgnd_flood, inner, "a");
    a->set_float(gui_width, 40.0f);
    a->set_float(gui_height, 20.0f);
    // Affects only children created from here on; a stays on the left, as the trace shows.
    inner->set_pack_side(gui_position_fill);
    auto* b = new gui_packer("", gui_bkgnd_flood, inner, "b");

    // The expected text is built at run time because it contains the widgets' addresses. snprintf
    // truncates silently at the buffer size, so a longer trace needs a larger buffer or the
    // comparison fails.
    char expected[1024];
    std::snprintf(expected, sizeof expected,
        "Repack trace for %p (packer inner)\n"
        "  Budget: 0,0,300,100 (300 x 100)\n"
        "  Child 0: %p (packer a), pos=gui_position_left\n"
        "    Child dimensions: w=40,effective_w=40,h=20\n"
        "    Child before clamp and alignment: 10,0,50,100 (40 x 100)\n"
        "    Child set to 10,0,50,100 (40 x 100)\n"
        "  Child 1: %p (packer b), pos=gui_position_fill\n"
        "    Child packer b wanted 0 but will get 230\n"
        "    Child dimensions: w=0,effective_w=230,h=0\n"
        "    Child before clamp and alignment: 60,0,290,100 (230 x 100)\n"
        "    Child set to 60,0,290,100 (230 x 100)\n",
        static_cast<void*>(inner), static_cast<void*>(a), static_cast<void*>(b));

    // Capture covers both layout passes, so a repeated trace would show up as extra text.
    testing::internal::CaptureStdout();
    outer->layout_tree(gui_rect { 0, 0, 300, 100 });
    // A second pass with nothing changed lays nothing out and prints nothing.
    outer->layout_tree(gui_rect { 0, 0, 300, 100 });
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, expected);
    EXPECT_EQ(b->bounds(), (gui_rect { 60, 0, 290, 100 }));
}

// The secret is registered before the layout prints anything, and sits in the middle of the
// child's text, so the filter has to find it inside a longer line.
TEST(gui_packer, repack_trace_hides_a_registered_secret_in_a_child_text)
{
    const std::string secret = "repack-pw-3Rv7";
    UTL_output_filter_add_secret(secret);
    gui_test_host host;
    auto packer = make_plain_packer("traced");
    packer->set_float(gui_trace_repack, 1.0f);
    packer->set_pack_side(gui_position_fill);
    new gui_packer_text_widget(packer.get(), "proxy_user:" + secret + "@proxy.test:3128");

    testing::internal::CaptureStdout();
    packer->layout_tree(gui_rect { 0, 0, 300, 100 });
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find(secret), std::string::npos) << output;
    // Both lines that name the child are there, each cut at the secret.
    EXPECT_NE(output.find("  Child 0: "), std::string::npos) << output;
    // The same line that reads "Child packer b wanted 0 but will get 230" in the previous test,
    // here starting with this widget's own description.
    EXPECT_NE(output.find("    Child Widget class "), std::string::npos) << output;
    // This line comes after the cut ones and must arrive whole, so a cut may not swallow the
    // output that follows.
    EXPECT_NE(output.find("    Child set to 0,0,300,100 (300 x 100)\n"), std::string::npos) << output;
}
