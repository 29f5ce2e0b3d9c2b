/*
 * Checks how text, image and placard widgets measure themselves and what they draw, and when
 * decorators show, by comparing recorded draw requests with numbers worked out by hand. A test
 * that measures or draws makes its gui_test_host before its widgets, since the host supplies the
 * font numbers and image sizes and keeps the records. Providers feed a text, an image name or a
 * value into a widget; the test then changes the provider or the widget and measures again. Styled
 * text from gui_text lands in host.text_draws and images land in host.skin_draws, while placard
 * captions and default-font text are read from the layers of the OGL_draw_context. Two skin tests
 * put empty services over the host's to reach the fallbacks.
 */
#include "core/GUI/tests/gui_test_host.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_builder.h"

#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The test host's font: every byte 7 units wide, ascent 10, descent 3, line height 15.

namespace {

// A text the test changes, with the change postcards a controller would keep.
class static_test_text_provider : public gui_text_provider {
public:
    // Assigning this directly changes the text silently; change() also sends the postcards. Tests
    // use the direct way to set a text before a widget has measured it.
    std::string text;
    std::vector<UTL_postcard> postcards;
    // get_text ignores its id, so this list is the one place where a test can see which id a
    // widget asked for.
    std::vector<int32_t> listened_ids;

    void get_text(int32_t, std::string& out) override { out = text; }
    bool set_text(int32_t, const std::string&) override { return false; }
    bool can_edit(int32_t) override { return false; }
    void add_change_listener(int32_t id, const UTL_postcard& postcard) override
    {
        listened_ids.push_back(id);
        postcards.push_back(postcard);
    }
    void change(std::string to)
    {
        text = std::move(to);
        // Postcards are not taken off the list when a widget is deleted, so this also sends those
        // of widgets that are gone. Such a send has to be harmless, and the tests count on it.
        for (UTL_postcard& postcard : postcards)
            postcard.send();
    }
};

class static_test_image_provider : public gui_image_provider {
public:
    std::string name;
    int32_t column = 0;
    int32_t row = 0;
    int32_t columns = 1;
    int32_t rows = 1;
    explicit static_test_image_provider(std::string image) : name(std::move(image)) { }
    void get_image_name(int32_t, std::string& out) override { out = name; }
    // Hands out both the chosen cell and the size of the grid it is counted in. With the defaults,
    // cell 0, 0 of a 1 by 1 grid, the cell is the whole image.
    void get_image_cell(int32_t, int32_t& c, int32_t& r, int32_t& cs, int32_t& rs) override
    {
        c = column;
        r = row;
        cs = columns;
        rs = rows;
    }
};

// A value a decorator's visibility is bound to.
class static_test_switch : public gui_value_listener_split {
public:
    // Tests write this field directly and add_value_listener drops its postcard, so no one is told
    // of a change. A decorator bound to this switch must ask for the value whenever its visibility
    // is queried.
    float value = 0.0f;
    void get_range(int32_t, float& minimum, float& maximum) override
    {
        minimum = 0.0f;
        maximum = 1.0f;
    }
    float get_value(int32_t) override { return value; }
    void set_value(int32_t, float v) override { value = v; }
    bool is_enabled(int32_t) override { return true; }
    void begin_change(int32_t) override { }
    void end_change(int32_t) override { }
    float get_step(int32_t) override { return 0.0f; }
    void get_detents(int32_t, std::vector<float>&) override { }
    void add_value_listener(int32_t, const UTL_postcard&) override { }
};

gui_text* static_make_text(const std::string& text, int32_t alignment, bool wrap, int32_t minimum_width = 10)
{
    // The true at the end goes with a provider made on the spot, to which the test keeps no
    // pointer. The change test, whose provider lives on its stack, passes false instead.
    auto* widget = new gui_text(-1, new gui_simple_text_provider(text), 3, nullptr, true);
    widget->set_alignment(alignment);
    widget->set_wrap(wrap);
    widget->set_minimum_width(minimum_width);
    return widget;
}

} // namespace

// Runs measure_width over a table, then measure_height at chosen widths. In the table, the 4 is
// the padding of 2 on both sides, kept apart from the text's own width: "abc" is 3 x 7 = 21, so 25
// in all, or 26 when centred.
TEST(gui_text, measures_by_wrap_alignment_and_paddings)
{
    gui_test_host host;
    // Overhang 1.5 and effect padding 0.5: paddings of 2 across and 1 up and down.
    host.font.extra_width = 1.5f;
    // Half a unit here still gives a whole unit of padding above and below, which is the 2 added
    // to the heights further down.
    host.font.effect_padding = 0.5f;
    struct case_row {
        const char* text;
        int32_t alignment;
        bool wrap;
        int32_t minimum_width;
        int32_t width;
    };
    const case_row cases[] = {
        // Wrapped texts ask for 10 (or the minimum), whatever their length.
        { "a long sentence of words", 0, true, 10, 4 + 10 },
        { "a long sentence of words", 0, true, 30, 4 + 30 },
        // Unwrapped: the text's width, at least the minimum.
        { "abc", 0, false, 10, 4 + 21 },
        { "abc", 2, false, 10, 4 + 21 },
        { "a", 0, false, 10, 4 + 10 },
        { "", 0, false, 0, 4 + 0 },
        // Centred text of an odd width measures one unit wider.
        { "abc", 1, false, 10, 4 + 22 },
        { "abcd", 1, false, 10, 4 + 28 },
    };
    for (const case_row& row : cases) {
        std::unique_ptr<gui_text> text(static_make_text(row.text, row.alignment, row.wrap, row.minimum_width));
        // Starts at -1, a width no case expects, so a measure that leaves its output untouched
        // fails, even in the case where the text itself has width 0.
        int32_t width = -1;
        text->measure_width(width);
        EXPECT_EQ(width, row.width) << '"' << row.text << "\" alignment " << row.alignment << " wrap " << row.wrap;
    }

    // One line: ceil(ascent + descent) + 2 vp; more: ceil(n x line height) + 2 vp.
    std::unique_ptr<gui_text> wrapped(static_make_text("aaa bbb ccc", 0, true));
    int32_t height = -1;
    wrapped->measure_height(100, height);
    // At width 100 the paddings leave 96, and the 11 characters need 77, so the text stays on one
    // line: 10 + 3 for the font plus 2.
    EXPECT_EQ(height, 13 + 2);
    wrapped->measure_height(30, height);
    // At width 30 the paddings leave 26. One word takes 21 and two with their space take 49, so
    // the three words go on three lines and the height is 47.
    EXPECT_EQ(height, 3 * 15 + 2);
    std::unique_ptr<gui_text> unwrapped(static_make_text("aaa bbb ccc", 0, false));
    unwrapped->measure_height(30, height);
    // The same text at the same narrow width stays one line high, because without wrap the width
    // passed in has no say in the height.
    EXPECT_EQ(height, 13 + 2);
    std::unique_ptr<gui_text> empty(static_make_text("", 0, true));
    empty->measure_height(30, height);
    // An empty text still takes the height of one line, so a label does not collapse while it has
    // nothing to show.
    EXPECT_EQ(height, 13 + 2);
}

// Follows a change from the provider to the layout: the constructor registers a postcard under the
// widget's id, change() sends it, and the widget flags itself and its parent. The next
// cached_height call then measures afresh.
TEST(gui_text, a_change_of_its_text_marks_the_size_stale_and_the_parent_for_layout)
{
    gui_test_host host;
    static_test_text_provider provider;
    gui_widget parent(nullptr, 0);
    auto* text = new gui_text(42, &provider, 3, &parent, false);
    ASSERT_EQ(provider.listened_ids, std::vector<int32_t> { 42 });
    parent.layout_tree(gui_rect { 0, 0, 30, 100 });
    // The provider's text is still empty, which counts as one line: 10 + 3. No padding is added,
    // as this test leaves the host font's overhang and effect padding alone. The call also fills
    // the cache that the change must later make stale.
    EXPECT_EQ(text->cached_height(30), 13);
    // Flags left over from building and layout would make the checks below pass without any change
    // arriving, so both widgets start from none.
    text->clear_layout_flags(gui_layout_all);
    parent.clear_layout_flags(gui_layout_all);

    provider.change("aaa bbb ccc");
    // Checked before cached_height is called, since that call measures again and the flags are to
    // be seen as the postcard left them.
    EXPECT_EQ(text->layout_flags() & (gui_width_stale | gui_height_stale), gui_width_stale | gui_height_stale);
    EXPECT_NE(parent.layout_flags() & gui_needs_layout, 0);
    // The wrapped height grows by whole line heights.
    EXPECT_EQ(text->cached_height(30), 3 * 15);
    EXPECT_EQ(text->get_text(), "aaa bbb ccc");
    EXPECT_EQ(text->describe_widget(), "aaa bbb ccc");

    // The widget unhooks itself from the provider's postcards when it goes.
    delete text;
    // The provider still holds the deleted widget's postcard and sends it here. Reaching the end
    // of the test without touching the dead widget is the check.
    provider.change("gone");
}

// Draws one text at each of the three alignments under a half-transparent parent and reads back
// the request. The anchor moves with the alignment: the left edge plus padding, the middle, or the
// right edge less padding.
TEST(gui_text, draws_from_its_anchor_with_the_first_baseline_under_the_top)
{
    gui_test_host host;
    host.font.extra_width = 1.5f;
    host.font.effect_padding = 0.5f;
    OGL_draw_context context;
    gui_widget parent(nullptr, 0);
    parent.set_alpha(0.5f);
    // An odd width of 101 puts the middle at 60.5, and the centred case expects 60, so the anchor
    // is rounded down to a whole unit. The fourth value, 60, is the top: y grows upwards here, and
    // the baseline is found by subtracting from it.
    const gui_rect bounds { 10, 20, 111, 60 };
    struct case_row {
        int32_t alignment;
        bool wrap;
        float x;
    };
    for (const case_row row : { case_row { 0, true, 12.0f }, case_row { 1, false, 60.0f }, case_row { 2, true, 109.0f } }) {
        host.text_draws.clear();
        std::unique_ptr<gui_text> text(static_make_text("some text", row.alignment, row.wrap));
        // The parent is attached only so that its alpha of 0.5 reaches the draw; the bounds are
        // passed in directly and no layout is run.
        text->set_parent(&parent);
        text->draw(context, bounds, bounds);
        ASSERT_EQ(host.text_draws.size(), 1U);
        const gui_text_draw& drawn = host.text_draws[0].draw;
        EXPECT_EQ(host.text_draws[0].text, "some text");
        EXPECT_EQ(drawn.style, 3);
        EXPECT_EQ(drawn.x, row.x) << "alignment " << row.alignment;
        // ceil(ascent + vp) below the top; the width less both paddings.
        EXPECT_EQ(drawn.baseline, 60.0f - 11.0f);
        EXPECT_EQ(drawn.width_limit, 101.0f - 4.0f);
        EXPECT_EQ(drawn.alignment, row.alignment);
        EXPECT_EQ(drawn.wrap, row.wrap);
        EXPECT_EQ(drawn.alpha, 0.5f);
        // Taken off the parent while both still exist, because the unique_ptr deletes the text at
        // the end of this pass and the parent lives on to the next one.
        text->set_parent(nullptr);
    }

    // An empty text draws nothing.
    host.text_draws.clear();
    std::unique_ptr<gui_text> empty(static_make_text("", 0, true));
    empty->draw(context, bounds, bounds);
    EXPECT_TRUE(host.text_draws.empty());
}

// The natural size is the image's size divided by the grid: 90 / 3 = 30 by 40 / 2 = 20. The scale
// multiplies both, so 1.5 gives 45 by 30.
TEST(gui_image, measures_a_cell_by_scale_and_keeps_its_aspect)
{
    gui_test_host host;
    host.images["strip.png"] = { 90, 40 };
    auto* provider = new static_test_image_provider("strip.png");
    provider->columns = 3;
    provider->rows = 2;
    std::unique_ptr<gui_image> image(new gui_image(nullptr, 0, 4, 4, 0, provider));
    int32_t width = 0;
    int32_t height = 0;
    image->measure_width(width);
    image->measure_height(width, height);
    EXPECT_EQ(width, 30);
    EXPECT_EQ(height, 20);
    image->set_scale(1.5f);
    image->measure_width(width);
    image->measure_height(width, height);
    EXPECT_EQ(width, 45);
    EXPECT_EQ(height, 30);
    EXPECT_EQ(image->describe_widget(), "strip.png");

    // With keep aspect, twice the natural width measures twice as tall.
    std::unique_ptr<gui_image> aspect(new gui_image(nullptr, 0, 4, 4, 1, new static_test_image_provider("strip.png")));
    // This provider keeps its 1 by 1 grid, so the natural size is the whole 90 by 40. At width 180
    // the height is 40 x 180 / 90 = 80.
    aspect->measure_width(width);
    EXPECT_EQ(width, 90);
    aspect->measure_height(180, height);
    EXPECT_EQ(height, 80);

    // A missing image measures 0 both ways, also with keep aspect.
    std::unique_ptr<gui_image> missing(new gui_image(nullptr, 0, 4, 4, 1, new static_test_image_provider("nothing.png")));
    missing->measure_width(width);
    // The natural width is 0 here, so there is no ratio to scale a height by. A width of 50 must
    // still give 0 rather than the result of a division by zero.
    missing->measure_height(50, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
}

// Passes a different value for each mode and cell field that could be mixed up, so swapped
// arguments on the way from the constructor or the provider to the draw request show up. The strip
// needs no registered size, as drawing just passes its name on.
TEST(gui_image, draws_its_cell_over_the_bounds_in_white)
{
    gui_test_host host;
    OGL_draw_context context;
    auto* provider = new static_test_image_provider("strip.png");
    provider->column = 2;
    provider->row = 1;
    provider->columns = 3;
    provider->rows = 2;
    gui_widget parent(nullptr, 0);
    parent.set_alpha(0.5f);
    auto* image = new gui_image(&parent, 0, 1, 3, 2, provider);
    image->set_alpha(0.5f);
    image->set_image_type(2);
    const gui_rect bounds { 5, 6, 70, 80 };
    image->draw(context, bounds, bounds);
    ASSERT_EQ(host.skin_draws.size(), 1U);
    const gui_skin_draw& drawn = host.skin_draws[0].draw;
    EXPECT_EQ(host.skin_draws[0].image, "strip.png");
    EXPECT_EQ(drawn.rect, bounds);
    EXPECT_EQ(drawn.column, 2);
    EXPECT_EQ(drawn.row, 1);
    EXPECT_EQ(drawn.columns, 3);
    EXPECT_EQ(drawn.rows, 2);
    EXPECT_EQ(drawn.horizontal_mode, 1);
    EXPECT_EQ(drawn.vertical_mode, 3);
    EXPECT_EQ(drawn.aspect_mode, 2);
    EXPECT_EQ(drawn.colour_index, 51);
    // The widget's own alpha times its parent's: 0.5 x 0.5.
    EXPECT_EQ(drawn.alpha, 0.25f);
    EXPECT_EQ(drawn.image_type, 2);
}

TEST(gui_decorators, are_shown_by_their_binding)
{
    gui_test_host host;
    static_test_switch binding;
    gui_decorator_rounded_solid_bkgnd unbound(4, 22, 1.0f, nullptr);
    gui_decorator_rounded_solid_bkgnd bound(4, 22, 1.0f, &binding);
    EXPECT_TRUE(unbound.is_visible());
    // The switch starts at 0, which hides the decorator; 0.5 is already enough to show it, so the
    // value need not reach the top of the range. Without a binding there is nothing to hide it.
    EXPECT_FALSE(bound.is_visible());
    binding.value = 0.5f;
    EXPECT_TRUE(bound.is_visible());
    gui_decorator_solid_bkgnd solid(51, 1.0f);
    EXPECT_TRUE(solid.is_visible());
}

// Builds two focusable widgets, each with a ring, and moves the focus between them. The builder
// hangs a ring on the widget added just before it, so the order of these calls decides which
// widget a ring belongs to.
TEST(gui_decorators, a_focus_ring_shows_while_its_widget_has_the_focus)
{
    gui_test_host host;
    OGL_draw_context context;
    gui_widget_controller controller("ring test");
    gui_builder builder(&controller, gui_plain_skin_table(), 1.0f);
    builder.begin_packer("root");
    auto* field = new gui_probe_widget(1, nullptr, 0, 40, 20);
    field->focusable = true;
    builder.add_widget(field);
    builder.add_focus_ring("focus.png", false);
    auto* other = new gui_probe_widget(2, nullptr, 0, 40, 20);
    other->focusable = true;
    builder.add_widget(other);
    builder.add_focus_ring("", true);
    builder.finish();
    // Comes after finish() and before the first gui_take_focus, so that the widgets stand under
    // the root controller when the focus is asked for.
    gui_set_root_controller(&controller, 0);

    ASSERT_EQ(field->decorators().size(), 1U);
    const gui_decorator* ring = field->decorators()[0];
    EXPECT_EQ(ring->decorated_widget(), field);
    EXPECT_FALSE(ring->is_visible());
    ASSERT_TRUE(gui_take_focus(field));
    EXPECT_TRUE(ring->is_visible());
    ASSERT_TRUE(gui_take_focus(other));
    EXPECT_FALSE(ring->is_visible());

    // Drawn 2 units outside the bounds, three-sliced both ways, in white at full alpha.
    const gui_rect bounds { 10, 20, 50, 40 };
    // The focus is on the other widget, so this ring reports itself hidden, yet the direct call
    // still draws. Whoever calls draw_above has to ask is_visible first. The 0.5 passed as alpha
    // is ignored: the request below carries 1.0.
    field->decorators()[0]->draw_above(context, bounds, bounds, 0.5f);
    ASSERT_EQ(host.skin_draws.size(), 1U);
    EXPECT_EQ(host.skin_draws[0].image, "focus.png");
    const gui_skin_draw& drawn = host.skin_draws[0].draw;
    // Grown by 2 on all four sides: 10 - 2, 20 - 2, 50 + 2, 40 + 2.
    EXPECT_EQ(drawn.rect, (gui_rect { 8, 18, 52, 42 }));
    EXPECT_EQ(drawn.horizontal_mode, 3);
    EXPECT_EQ(drawn.vertical_mode, 3);
    EXPECT_EQ(drawn.aspect_mode, 0);
    EXPECT_EQ(drawn.colour_index, 51);
    EXPECT_EQ(drawn.alpha, 1.0f);
    EXPECT_EQ((std::vector<int32_t> { drawn.column, drawn.row, drawn.columns, drawn.rows }),
        (std::vector<int32_t> { 0, 0, 1, 1 }));

    // An always-shown ring without an image is visible but draws nothing.
    const gui_decorator* bare = other->decorators()[0];
    // Takes the focus away from the other widget, so its ring can be visible only through the
    // always-shown flag.
    ASSERT_TRUE(gui_take_focus(field));
    EXPECT_TRUE(bare->is_visible());
    other->decorators()[0]->draw_above(context, bounds, bounds, 1.0f);
    EXPECT_EQ(host.skin_draws.size(), 1U);
    // The controller is a local of this test, so the root pointer must be cleared before it goes,
    // or later tests would find a dangling one.
    gui_set_root_controller(nullptr, 0);
}

// Spot checks a few names, then compares the two tables entry by entry. The loop runs from
// gui_skin_disclose up to and including gui_skin_focus_major and so depends on the order of the
// enum: an entry added between those two must have the same image in both tables.
TEST(gui_skin, tables_name_the_plain_and_glass_scroll_images)
{
    EXPECT_EQ(gui_plain_skin_table()[gui_skin_scroll_button_v], "scroll_btn_v.png");
    EXPECT_EQ(gui_glass_skin_table()[gui_skin_scroll_button_v], "scroll_btn_v_glass.png");
    EXPECT_EQ(gui_plain_skin_table()[gui_skin_scrollbar_corner], "scrollbar_corner.png");
    EXPECT_EQ(gui_glass_skin_table()[gui_skin_scrollbar_corner], "scrollbar_corner_glass.png");
    // The two sets differ only in the scroll bars' entries.
    for (int32_t entry = gui_skin_disclose; entry <= gui_skin_focus_major; ++entry)
        EXPECT_EQ(gui_plain_skin_table()[entry], gui_glass_skin_table()[entry]);
    EXPECT_EQ(gui_plain_skin_table()[gui_skin_focus_major], "focus_res_major.png");
}

TEST(gui_skin, without_a_skin_images_have_no_size_and_draw_nothing)
{
    gui_test_host host;
    // Covers the host's skin services with empty ones until the end of the scope. The sizes start
    // at -1 so that a 0 shows the call wrote its outputs and did not merely return.
    UTL_scoped_services<gui_skin_services> none(gui_skin_services {});
    int32_t width = -1;
    int32_t height = -1;
    gui_skin_image_size("scrollbar_v.png", width, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    OGL_draw_context context;
    gui_draw_skin_image(context, gui_skin_draw { .image = "scrollbar_v.png", .rect = { 0, 0, 10, 10 } });
    EXPECT_TRUE(context.commands().empty());
}

// With empty text services, measuring, wrapping and drawing fall back to one built-in font. The
// exact widths depend on that font, so the checks use ranges, or multiples of the measured width
// of "Hello".
TEST(gui_skin, without_text_styles_every_style_draws_in_the_default_font)
{
    gui_test_host host;
    UTL_scoped_services<gui_text_services> none(gui_text_services {});
    const gui_font_metrics metrics = gui_text_style_metrics(3);
    EXPECT_GT(metrics.ascent, 5.0f);
    EXPECT_GT(metrics.descent, 1.0f);
    EXPECT_GT(metrics.line_height, metrics.ascent);
    // Style 27 gives the same ascent as style 3, so the style number has no effect on the
    // fallback.
    EXPECT_EQ(gui_text_style_metrics(27).ascent, metrics.ascent);

    const float hello = gui_measure_styled_text(3, "Hello");
    EXPECT_GT(hello, 20.0f);
    // A text with a line break measures as wide as its widest line, not as the sum of its lines.
    EXPECT_FLOAT_EQ(gui_measure_styled_text(40, "Hello\nHello"), hello);
    // Two words and a space need a little over twice the width of "Hello". A limit of 1.5 times
    // that breaks them into two lines, and 3 times leaves room for one.
    EXPECT_EQ(gui_wrapped_line_count(3, "Hello Hello", hello * 1.5f), 2);
    EXPECT_EQ(gui_wrapped_line_count(3, "Hello Hello", hello * 3.0f), 1);

    // Queued on the main text layer in near-black without an outline; wrapped at the limit.
    OGL_draw_context context;
    gui_draw_styled_text(context,
        gui_text_draw { .style = 3, .text = "Hello Hello", .x = 5.0f, .baseline = 20.0f, .width_limit = hello * 1.5f });
    // Without wrap, shortened with "..." to fit the limit.
    gui_draw_styled_text(context,
        gui_text_draw {
            .style = 3, .text = "Hello Hello", .x = 5.0f, .baseline = 40.0f, .width_limit = hello, .wrap = false });
    // Not shortened when it fits, nor when there is no limit.
    gui_draw_styled_text(context,
        gui_text_draw { .style = 3, .text = "Hello", .x = 5.0f, .baseline = 60.0f, .width_limit = hello, .wrap = false });
    gui_draw_styled_text(context,
        gui_text_draw { .style = 3, .text = "Hello Hello", .x = 5.0f, .baseline = 80.0f, .wrap = false });
    ASSERT_EQ(context.layers().size(), 2U);
    EXPECT_TRUE(context.layers()[0].empty());
    // The four draws share font, colours and alpha, which together form the key, so they end up as
    // four runs under one entry, in the order they were queued.
    ASSERT_EQ(context.layers()[1].size(), 1U);
    const auto& [key, runs] = *context.layers()[1].begin();
    ASSERT_NE(key.font, nullptr);
    EXPECT_EQ(key.text_color_index, 22);
    EXPECT_EQ(key.outline_color_index, -1);
    EXPECT_EQ(key.alpha, 1.0f);
    ASSERT_EQ(runs.size(), 4U);
    EXPECT_EQ(runs[0].text, "Hello Hello");
    EXPECT_EQ(runs[0].wrap_width, hello * 1.5f);
    EXPECT_EQ(runs[0].y, 20.0f);
    const std::string& shortened = runs[1].text;
    // Guards the arithmetic below: size() is unsigned, so subtracting 3 from a shorter text would
    // wrap round and make substr throw.
    ASSERT_GT(shortened.size(), 3U);
    EXPECT_EQ(shortened.substr(shortened.size() - 3), "...");
    EXPECT_EQ(shortened.substr(0, 2), "He");
    // The longest that fits: one character more would not.
    EXPECT_LE(gui_measure_styled_text(3, shortened), hello);
    // The shortened text is some kept characters plus three dots, so size - 2 is one character
    // more than was kept. If it were "Hel...", 6 long, this would build "Hell...".
    const std::string longer = std::string("Hello Hello").substr(0, shortened.size() - 2) + "...";
    EXPECT_GT(gui_measure_styled_text(3, longer), hello);
    // Its limit is exactly its own width, so a text that just fills the limit counts as fitting
    // and gets no dots.
    EXPECT_EQ(runs[2].text, "Hello");
    EXPECT_EQ(runs[3].text, "Hello Hello");
    for (const OGL_text_run& run : runs)
        EXPECT_EQ(run.x, 5.0f);
}

// Changes one widget step by step and reads its cached width after each step. With the flags
// cleared first, a setter that forgets to mark the size stale would let the old width come back.
TEST(gui_text, alignment_and_minimum_width_changes_mark_the_size_stale)
{
    gui_test_host host;
    gui_widget parent(nullptr, 0);
    gui_text* text = static_make_text("abc", 0, false);
    text->set_parent(&parent);
    parent.layout_tree(gui_rect { 0, 0, 100, 100 });
    // Three characters of 7 units, above the minimum of 10 that static_make_text sets by default.
    EXPECT_EQ(text->cached_width(), 21);
    struct case_row {
        const char* what;
        std::function<void()> change;
        int32_t width;
    };
    // The rows build on each other and must stay in this order. The minimum of 30 set in the third
    // row still holds in the last, so the right-aligned text stays at 30 although its own width is
    // 21.
    const case_row cases[] = {
        { "centred: an even width", [text] { text->set_alignment(1); }, 22 },
        { "the same alignment again", [text] { text->set_alignment(1); }, 22 },
        { "a minimum above the text", [text] { text->set_minimum_width(30); }, 30 },
        { "right: the text's width", [text] { text->set_alignment(2); }, 30 },
    };
    for (const case_row& row : cases) {
        text->clear_layout_flags(gui_layout_all);
        parent.clear_layout_flags(gui_layout_all);
        row.change();
        EXPECT_EQ(text->cached_width(), row.width) << row.what;
    }
}

namespace {

// A caption the test sets, for a placard listening on text id 5.
struct placard_fixture {
    gui_test_host host;
    static_test_text_provider provider;
    OGL_font font { OGL_font::kind_ascii_wide };
    std::vector<int32_t> accents;
    // The lambda writes to accents through this, so the fixture must stay where it was built.
    // Being declared after accents, the service is also withdrawn before that vector is destroyed.
    UTL_scoped_services<gui_placard_services> accent { gui_placard_services {
        .set_accent_color = [this](int32_t swatch) { accents.push_back(swatch); } } };
    placard_fixture()
    {
        host.images["badge.png"] = { 60, 24 };
        font.load("RESOURCE:DejaVuSans.ttf", 0, 0.0f, 0.0f, 10.5f, 1.0f);
    }
};

} // namespace

// Measures placards with and without an image and a caption under several background modes. A mode
// decides whether the image counts towards the size and whether the caption may widen the placard;
// height 17 is what a caption alone asks for.
TEST(gui_placard, measures_by_its_image_and_caption)
{
    placard_fixture f;
    f.provider.text = "Caption";
    // The expected caption width is worked out with the same font the placard gets: the text's
    // width rounded up, plus 3.
    const int32_t caption = static_cast<int32_t>(std::ceil(f.font.measure_string("Caption"))) + 3;
    ASSERT_GT(caption, 30);
    // The caption has to be narrower than the 60-wide badge. Otherwise the case with both would
    // not show the image's width winning, and the change further down could not start from 60.
    ASSERT_LT(caption, 60);
    struct case_row {
        const char* what;
        const char* image;
        int32_t mode;
        bool text;
        int32_t width;
        int32_t height;
    };
    const case_row cases[] = {
        { "stretched across: the image's size", "badge.png", gui_bkgnd_stretch_x, false, 60, 24 },
        { "stretched up: the image's size", "badge.png", gui_bkgnd_stretch_y, false, 60, 24 },
        { "stretched both ways", "badge.png", gui_bkgnd_stretch_xy, false, 60, 24 },
        { "flooded: no size of its own", "badge.png", gui_bkgnd_flood, false, 0, 0 },
        { "a caption over a smaller image", "badge.png", gui_bkgnd_stretch_xy, true, 60, 24 },
        { "a caption, no image: text width + 3 by 17", "", gui_bkgnd_stretch_xy, true, caption, 17 },
        { "a caption in a zoomed image", "badge.png", gui_bkgnd_zoom, true, caption, 17 },
        { "stretched up: the caption does not widen it", "", gui_bkgnd_stretch_y, true, 0, 17 },
        { "nothing at all", "", gui_bkgnd_stretch_xy, false, 0, 0 },
    };
    for (const case_row& row : cases) {
        gui_placard placard(5, row.text ? &f.provider : nullptr, row.image, row.mode, nullptr, &f.font);
        int32_t width = -1;
        int32_t height = -1;
        placard.measure_width(width);
        placard.measure_height(width, height);
        EXPECT_EQ(width, row.width) << row.what;
        EXPECT_EQ(height, row.height) << row.what;
    }

    // A caption wider than the image widens the placard; its change marks the size stale.
    gui_widget parent(nullptr, 0);
    auto* placard = new gui_placard(5, &f.provider, "badge.png", gui_bkgnd_stretch_x, &parent, &f.font);
    // The placards of the loop above listened on the same provider, so just the latest id belongs
    // to this one.
    EXPECT_EQ(f.provider.listened_ids.back(), 5);
    parent.layout_tree(gui_rect { 0, 0, 300, 100 });
    EXPECT_EQ(placard->cached_width(), 60);
    // Also sends the postcards of the loop's placards, which are already destroyed. The longer
    // caption then outgrows the badge, so the width is no longer the image's.
    f.provider.change("A caption much wider than its badge");
    EXPECT_EQ(placard->get_text(), "A caption much wider than its badge");
    EXPECT_GT(placard->cached_width(), 60);
    EXPECT_NE(parent.layout_flags() & gui_needs_layout, 0);
}

// Draws three placards one after the other into the same context and host: background alone,
// caption alone, and a mode that gives no background. Records pile up between them, so the skin
// draws are cleared after the first and the accent list grows.
TEST(gui_placard, draws_its_background_then_the_caption_centred_in_the_accent_colour)
{
    placard_fixture f;
    OGL_draw_context context;
    gui_widget parent(nullptr, 0);
    parent.set_alpha(0.5f);
    const gui_rect bounds { 10, 20, 91, 44 };

    // Without a provider: only the background (the mode's draw modes, white, the effective alpha).
    auto* bare = new gui_placard(5, nullptr, "badge.png", gui_bkgnd_stretch_x, &parent, &f.font);
    bare->draw(context, bounds, bounds);
    ASSERT_EQ(f.host.skin_draws.size(), 1U);
    EXPECT_EQ(f.host.skin_draws[0].image, "badge.png");
    // Refers into host.skin_draws, so it must not be read after that list is cleared below.
    const gui_skin_draw& background = f.host.skin_draws[0].draw;
    EXPECT_EQ(background.rect, bounds);
    EXPECT_EQ(background.horizontal_mode, 3);
    EXPECT_EQ(background.vertical_mode, 1);
    EXPECT_EQ(background.colour_index, 51);
    EXPECT_EQ(background.alpha, 0.5f);
    // The accent colour is set to swatch 3 even though there is no caption to draw. The second
    // placard adds another 3, which is why the later check expects two.
    EXPECT_EQ(f.accents, std::vector<int32_t> { 3 });
    // The size is tested first because the context may not have a second layer yet, and indexing
    // it would then be out of range.
    EXPECT_TRUE(context.layers().size() < 2 || context.layers()[1].empty());
    delete bare;

    // A caption without an image: no skin draw; the text on the main layer in colour 89 with outline 89.
    f.host.skin_draws.clear();
    f.provider.text = "Caption";
    auto* captioned = new gui_placard(5, &f.provider, "", gui_bkgnd_stretch_x, &parent, &f.font);
    captioned->draw(context, bounds, bounds);
    EXPECT_TRUE(f.host.skin_draws.empty());
    ASSERT_EQ(context.layers().size(), 2U);
    EXPECT_TRUE(context.layers()[0].empty());
    ASSERT_EQ(context.layers()[1].size(), 1U);
    const auto& [key, runs] = *context.layers()[1].begin();
    EXPECT_EQ(key.font, &f.font);
    EXPECT_EQ(key.text_color_index, 89);
    EXPECT_EQ(key.outline_color_index, 89);
    EXPECT_EQ(key.alpha, 0.5f);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].text, "Caption");
    // The middle of 10 and 91, kept at the half unit; gui_text rounds its centred anchor down
    // instead.
    EXPECT_EQ(runs[0].x, 50.5f);
    EXPECT_EQ(runs[0].y, f.font.center_baseline(20.0f, 44.0f));
    // The bounds are 91 - 10 = 81 wide, less the same 3 that measuring adds to the caption, so a
    // placard at its measured width does not wrap its own text.
    EXPECT_EQ(runs[0].wrap_width, 78.0f);
    EXPECT_EQ(runs[0].alignment, 1);
    EXPECT_EQ(f.accents, (std::vector<int32_t> { 3, 3 }));
    EXPECT_EQ(captioned->get_text(), "Caption");
    delete captioned;

    // A mode that draws no image (a pack position) draws no background.
    auto* unmoded = new gui_placard(5, nullptr, "badge.png", gui_position_left, &parent, &f.font);
    unmoded->draw(context, bounds, bounds);
    EXPECT_TRUE(f.host.skin_draws.empty());
    delete unmoded;
}

// At scale 2 the builder puts "2x" before the file extension. Only the 2x name is registered with
// the host, so the measured size of 40 by 2 also shows that the adjusted name is the one looked
// up.
TEST(gui_placard, the_builder_makes_a_stretched_scale_adjusted_one)
{
    gui_test_host host;
    host.images["separator_hor_tight2x.png"] = { 40, 2 };
    gui_widget_controller controller("placards");
    gui_builder builder(&controller, gui_plain_skin_table(), 2.0f);
    builder.begin_vertical(3, 0, "column");
    // add_placard's result is cast down to reach the placard's own getters; the check that follows
    // stops the test if another type of widget came back.
    auto* placard = dynamic_cast<gui_placard*>(builder.add_placard("separator_hor_tight.png"));
    ASSERT_NE(placard, nullptr);
    EXPECT_EQ(placard->image(), "separator_hor_tight2x.png");
    EXPECT_EQ(placard->background_mode(), gui_bkgnd_stretch_x);
    EXPECT_EQ(placard->id(), -1);
    EXPECT_EQ(placard->font(), gui_placard_font());
    ASSERT_NE(placard->font(), nullptr);
    EXPECT_EQ(placard->cached_width(), 40);
    EXPECT_EQ(placard->cached_height(40), 2);
    builder.finish();
}

// The decorator draws nothing itself: draw_above hands its bounds and alpha unchanged to the
// frame, which records them here, and draw_below leaves the frame alone.
TEST(gui_decorators, window_buttons_are_drawn_by_their_frame)
{
    class recording_frame : public gui_window_buttons_host {
    public:
        std::vector<std::pair<gui_rect, float>> draws;
        void draw_title_and_boxes(OGL_draw_context&, const gui_rect& bounds, float alpha) override
        {
            draws.emplace_back(bounds, alpha);
        }
    };
    gui_test_host host;
    OGL_draw_context context;
    recording_frame frame;
    gui_widget widget(nullptr, 0);
    auto* buttons = new gui_decorator_window_buttons(&frame);
    // The widget takes over the decorator through the unique_ptr, so the raw pointer is good only
    // while the widget lives. The frame is declared before the widget and so outlives the
    // decorator that points to it.
    widget.add_decorator(std::unique_ptr<gui_decorator>(buttons));
    EXPECT_TRUE(buttons->is_visible());
    EXPECT_EQ(buttons->frame(), &frame);
    const gui_rect bounds { 0, 0, 200, 120 };
    buttons->draw_below(context, bounds, bounds, 0.75f);
    EXPECT_TRUE(frame.draws.empty()) << "nothing below the frame";
    buttons->draw_above(context, bounds, bounds, 0.75f);
    ASSERT_EQ(frame.draws.size(), 1U);
    EXPECT_EQ(frame.draws[0].first, bounds);
    EXPECT_EQ(frame.draws[0].second, 0.75f);
    // Without a frame it draws nothing.
    gui_decorator_window_buttons orphan(nullptr);
    orphan.draw_above(context, bounds, bounds, 1.0f);
    // Still the one draw from before: a null frame is skipped, not called.
    EXPECT_EQ(frame.draws.size(), 1U);
}
