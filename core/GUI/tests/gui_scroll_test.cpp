/*
 * Checks scroll areas: the layout of viewport and bars, the wheel, bar clicks and thumb drags, the
 * drawing of the bars, and scrolling a focused field into view. The simpler cases build an area
 * and lay it out directly, while the screen cases make it the root widget and send keys and wheel
 * steps through the GUI. Coordinates grow upwards, but a viewport's y offset counts down from the
 * top of the content, so a larger offset moves the content up. Scrolling changes the offset at
 * once; the content's bounds follow at the next layout. The host records skin draws instead of
 * painting, and the drawing cases read those records.
 */
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_scroll.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

// The entries are matched to skin slots by position, so their order must not change. The names
// must also agree with the images the fixture registers.
const gui_skin_table scroll_test_skin { "scroll_btn_v.png", "scroll_btn_h.png", "scrollbar_v.png", "scrollbar_h.png",
    "scrollbar_thumb_v.png", "scrollbar_thumb_h.png", "scrollbar_corner.png", "disclose.png", "splitter_v.png",
    "splitter_h.png", "focus_res_major.png" };

// With 16-thick bars this leaves a view of 184 across when a vertical bar is present, and 168
// units of track between its two 16-long arrows.
constexpr gui_rect scroll_test_window { 0, 0, 200, 200 };

// Content whose children sit where the test puts them: x from its left edge and y down from its top edge.
class scroll_test_sheet : public gui_widget {
public:
    scroll_test_sheet(gui_widget* parent, int32_t width, int32_t height)
        : gui_widget(-1, parent, 0)
        , m_width(width)
        , m_height(height)
    {
    }
    // Only records the spot and asks for a layout; the child gets its bounds when layout() next
    // runs.
    void place(gui_widget* child, int32_t x, int32_t y_down, int32_t width, int32_t height)
    {
        m_places.push_back({ child, { x, y_down, width, height } });
        invalidate(gui_needs_layout);
    }
    // The natural size is the fixed one given at construction and takes no account of the
    // children, so a test controls the scroll range directly.
    void measure_width(int32_t& out) override { out = m_width; }
    void measure_height(int32_t, int32_t& out) override { out = m_height; }
    void layout() override
    {
        const gui_rect& own = bounds();
        for (const auto& [child, place] : m_places) {
            // Turns "down from the top" into upward coordinates. With the sheet's top at 200, a
            // child 690 down and 20 high gets top 200 - 690 = -490 and bottom -490 - 20 = -510.
            const int32_t top = own.top - place.bottom;
            child->set_bounds({ own.left + place.left, top - place.top, own.left + place.left + place.right, top });
        }
    }

private:
    int32_t m_width = 0;
    int32_t m_height = 0;
    // left = x, bottom = y down from the top, right = width, top = height.
    std::vector<std::pair<gui_widget*, gui_rect>> m_places;
};

// A widget that takes the focus and leaves every key to its controller (Tab included).
class scroll_test_field : public gui_widget {
public:
    explicit scroll_test_field(gui_widget* parent)
        : gui_widget(-1, parent, 0)
    {
    }
    // Makes the field a stop for Tab, which the focus tests rely on.
    bool accepts_focus() const override { return true; }
};

class scroll_area_test : public ::testing::Test {
protected:
    scroll_area_test()
    {
        // Arrows 16 long, tracks 16 thick and 30 long (thumb steps of 10), thumbs 31 long (caps 10 and 11).
        host.images["scroll_btn_v.png"] = { 16, 32 };
        host.images["scroll_btn_h.png"] = { 32, 16 };
        host.images["scrollbar_v.png"] = { 16, 30 };
        host.images["scrollbar_h.png"] = { 30, 16 };
        host.images["scrollbar_thumb_v.png"] = { 16, 31 };
        host.images["scrollbar_thumb_h.png"] = { 31, 16 };
        host.images["scrollbar_corner.png"] = { 16, 16 };
        // Two units divided by three gives no whole thumb step, which is the edge case for the
        // rounding of the thumb length.
        host.images["short_track.png"] = { 16, 2 };
    }

    // A scroll area with one content widget of the natural size, laid out into the window.
    std::unique_ptr<gui_scroll_controller> make_area(int32_t horizontal, int32_t vertical, int32_t content_width,
        int32_t content_height, const gui_skin_table& skin = scroll_test_skin)
    {
        auto area = std::make_unique<gui_scroll_controller>(horizontal, vertical, "", nullptr, skin);
        // Each call overwrites this pointer, so it refers to the content of the area made last.
        content = new gui_probe_widget(1, area->viewport(), 0, content_width, content_height);
        area->layout_tree(scroll_test_window);
        return area;
    }

    // Passes the widget's own bounds for both rectangles, so the whole widget is drawn without a
    // window or a frame.
    void draw(gui_widget& widget) { widget.draw(context, widget.bounds(), widget.bounds()); }

    gui_test_host host;
    OGL_draw_context context;
    gui_probe_widget* content = nullptr;
};

// Content of 80 in a view of 200 leaves nothing to scroll. The vertical axis is enabled, yet its
// bar takes no room, and the content is stretched to fill the view.
TEST_F(scroll_area_test, content_shorter_than_the_view_has_no_thumb_and_leaves_the_wheel)
{
    auto area = make_area(0, 1, 100, 80);
    gui_scroller* viewport = area->viewport();
    EXPECT_EQ(viewport->bounds(), (gui_rect { 0, 0, 200, 200 }));
    EXPECT_EQ(content->bounds(), (gui_rect { 0, 0, 200, 200 }));
    EXPECT_EQ(viewport->get_max_position(1), 0.0f);
    EXPECT_FALSE(area->vertical_bar()->compute_geometry().has_thumb);
    // Refusing the wheel is what lets an enclosing scroll area take it.
    EXPECT_EQ(viewport->mouse_wheel(50.0f, 50.0f, -1.0f), gui_mouse_response::no());
    draw(*area->vertical_bar());
    EXPECT_TRUE(host.skin_draws.empty());
    EXPECT_TRUE(host.skin_pieces.empty());
}

TEST_F(scroll_area_test, wheel_steps_scroll_fifty_units_and_stop_at_the_maximum)
{
    auto area = make_area(0, 1, 100, 500);
    gui_scroller* viewport = area->viewport();
    EXPECT_EQ(viewport->bounds(), (gui_rect { 0, 0, 184, 200 }));
    EXPECT_EQ(area->vertical_bar()->bounds(), (gui_rect { 184, 0, 200, 200 }));
    EXPECT_EQ(area->horizontal_bar()->bounds(), (gui_rect { 0, 0, 184, 0 }));
    // Content height less view height: 500 - 200 = 300.
    EXPECT_EQ(viewport->get_max_position(1), 300.0f);

    struct step {
        float steps;
        bool handled;
        float y_offset;
        int32_t content_top;
    };
    // Negative steps scroll down. Three steps move 150, which lifts the content's top from 200 to
    // 350. The third row is already at 300 and reports the wheel as unhandled, and one step up
    // then returns to 250.
    const step steps[] = {
        { -3.0f, true, 150.0f, 350 },
        { -3.0f, true, 300.0f, 500 },
        { -3.0f, false, 300.0f, 500 },
        { 1.0f, true, 250.0f, 450 },
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.y_offset);
        EXPECT_EQ(viewport->mouse_wheel(50.0f, 50.0f, s.steps).is_handled(), s.handled);
        EXPECT_EQ(viewport->y_offset(), s.y_offset);
        // The wheel has changed only the offset so far; this layout moves the content to match.
        area->layout_tree(scroll_test_window);
        EXPECT_EQ(content->bounds(), (gui_rect { 0, s.content_top - 500, 184, s.content_top }));
    }
}

TEST_F(scroll_area_test, both_axes_with_fitting_content_take_no_bar_room_but_draw_the_corner)
{
    auto area = make_area(1, 1, 100, 80);
    EXPECT_EQ(area->viewport()->bounds(), (gui_rect { 0, 0, 200, 200 }));
    // The bars collapse to zero thickness along the bottom and right edges but keep their length.
    EXPECT_EQ(area->horizontal_bar()->bounds(), (gui_rect { 0, 0, 200, 0 }));
    EXPECT_EQ(area->vertical_bar()->bounds(), (gui_rect { 200, 0, 200, 200 }));

    area->viewport()->set_background_alpha(0.5f);
    // The corner is drawn over the whole window and at full alpha; the 0.5 set on the viewport
    // reaches the bars but not the corner.
    draw(*area);
    ASSERT_EQ(host.skin_draws.size(), 1u);
    const gui_skin_draw& corner = host.skin_draws[0].draw;
    EXPECT_EQ(host.skin_draws[0].image, "scrollbar_corner.png");
    EXPECT_EQ(corner.rect, scroll_test_window);
    EXPECT_EQ(corner.horizontal_mode, 2);
    EXPECT_EQ(corner.vertical_mode, 0);
    EXPECT_EQ(corner.colour_index, 51);
    EXPECT_EQ(corner.alpha, 1.0f);
    // The bars follow the viewport's background alpha.
    EXPECT_EQ(area->horizontal_bar()->alpha(), 0.5f);
    EXPECT_EQ(area->vertical_bar()->alpha(), 0.5f);
}

// Disabling an axis here removes its bar, not the ability to scroll: both ranges are still content
// less view, 400 - 200 and 500 - 200.
TEST_F(scroll_area_test, neither_axis_enabled_scrolls_both_ways_without_bars)
{
    auto area = make_area(0, 0, 400, 500);
    gui_scroller* viewport = area->viewport();
    EXPECT_EQ(viewport->bounds(), scroll_test_window);
    EXPECT_EQ(area->vertical_bar()->bounds(), (gui_rect { 200, 0, 200, 200 }));
    EXPECT_EQ(area->horizontal_bar()->bounds(), (gui_rect { 0, 0, 200, 0 }));
    EXPECT_EQ(viewport->get_max_position(0), 200.0f);
    EXPECT_EQ(viewport->get_max_position(1), 300.0f);
    EXPECT_EQ(area->cached_width(), 400);
    EXPECT_EQ(area->cached_height(200), 500);

    viewport->scroll_to(50.0f, 60.0f);
    area->layout_tree(scroll_test_window);
    // An offset of 60 puts the content's top at 200 + 60 = 260 and its bottom at 260 - 500 = -240;
    // the x offset of 50 shifts it left.
    EXPECT_EQ(content->bounds(), (gui_rect { -50, -240, 350, 260 }));
    // The two calls use opposite vertical senses: scroll_to takes an offset from the top, while a
    // positive y in scroll_by moves up, so 60 becomes 40.
    viewport->scroll_by(10.0f, 20.0f);
    EXPECT_EQ(viewport->x_offset(), 60.0f);
    EXPECT_EQ(viewport->y_offset(), 40.0f);
    // Each axis is clamped on its own, 999 to the maximum of 200 and -5 to 0.
    viewport->scroll_to(999.0f, -5.0f);
    EXPECT_EQ(viewport->x_offset(), 200.0f);
    EXPECT_EQ(viewport->y_offset(), 0.0f);
}

TEST_F(scroll_area_test, track_moves_a_view_height_and_arrows_a_tenth)
{
    auto area = make_area(0, 1, 100, 1000);
    gui_scroller* viewport = area->viewport();
    gui_scrollbar* bar = area->vertical_bar();
    viewport->scroll_to(0.0f, 800.0f); // the bottom of the content: position 0

    const gui_scrollbar::geometry g = bar->compute_geometry();
    EXPECT_EQ(g.a, 16);
    EXPECT_EQ(g.d, 184);
    EXPECT_EQ(g.thumb_start, 16);
    // The view is a fifth of the content, so the thumb would be 168 / 5 = 33.6 long; rounded down
    // to a step of 10 it is 30, and 16 + 30 = 46.
    EXPECT_EQ(g.thumb_end, 46);

    struct click {
        float y;
        int32_t part;
        float y_offset;
    };
    // The clicks build on each other, starting from offset 800. A page is 200 and an arrow step
    // 20, so the offset runs 600, 580, 600, 800. Parts number the bar from the bottom: 0 down
    // arrow, 1 track below, 2 thumb, 3 track above, 4 up arrow.
    const click clicks[] = {
        { 150.0f, 3, 600.0f }, // track above the thumb: one view towards the top
        { 190.0f, 4, 580.0f }, // up arrow: a tenth
        { 5.0f, 0, 600.0f }, // down arrow
        { 30.0f, 1, 800.0f }, // track below the thumb (now at 50 .. 80)
    };
    for (const click& c : clicks) {
        SCOPED_TRACE(c.y);
        EXPECT_EQ(bar->mouse_down(190.0f, c.y, 0, 1), gui_mouse_response::yes());
        EXPECT_EQ(bar->pressed_part(), c.part);
        // Checked before the release, because the scroll happens on the press; click_up only
        // clears the pressed part.
        EXPECT_EQ(viewport->y_offset(), c.y_offset);
        bar->click_up(190.0f, c.y, 0);
        EXPECT_EQ(bar->pressed_part(), -1);
    }

    // Dragging the thumb: 138 units of travel carry the 800 of the position.
    EXPECT_EQ(bar->mouse_down(190.0f, 30.0f, 0, 1), gui_mouse_response::yes());
    // Pressing the thumb scrolls nothing by itself; it only marks where the drag begins.
    EXPECT_EQ(bar->pressed_part(), 2);
    EXPECT_EQ(viewport->y_offset(), 800.0f);
    // From 30 to 99 is 69 units, half of the 138 of travel, so the offset drops by half of 800.
    EXPECT_EQ(bar->mouse_drag(190.0f, 99.0f, 0), gui_mouse_response::yes());
    EXPECT_EQ(viewport->y_offset(), 400.0f);
    // Far past the end of the track, so the offset stops at 0 instead of going negative.
    bar->mouse_drag(190.0f, 300.0f, 0);
    EXPECT_EQ(viewport->y_offset(), 0.0f);
    // Cancelling ends the drag but does not restore the earlier offset, so the thumb stays at the
    // top for the cursor checks.
    bar->click_cancel(0);
    EXPECT_EQ(bar->pressed_part(), -1);

    // The cursor: the handle over the thumb (now at the top, 154 .. 184), the caller's elsewhere on the bar.
    int32_t cursor = 7;
    EXPECT_EQ(bar->get_cursor(190.0f, 160.0f, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, 19);
    cursor = 7;
    EXPECT_EQ(bar->get_cursor(190.0f, 100.0f, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, 7);
    EXPECT_EQ(bar->get_cursor(100.0f, 100.0f, cursor), gui_mouse_response::no());
}

TEST_F(scroll_area_test, thumb_length_rounds_down_to_thirds_of_the_track_image)
{
    // A copy with one slot changed, so the shared table stays as it is for the other rows.
    gui_skin_table short_track = scroll_test_skin;
    short_track[gui_skin_scrollbar_v] = "short_track.png";
    struct thumb_case {
        const char* name;
        int32_t content_height;
        const gui_skin_table* skin;
        int32_t length;
    };
    // The track runs 168 units between the arrows.
    const thumb_case cases[] = {
        { "half the content: 84 rounded down to 80", 400, &scroll_test_skin, 80 },
        { "never shorter than the track image", 1000, &scroll_test_skin, 30 },
        { "a track image of 2 units has no thirds: 84", 400, &short_track, 84 },
    };
    for (const thumb_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The raw length is 168 x 200 / content height: 84 for 400 and 33.6 for 1000. A track
        // image of 30 gives steps of 10, hence 80 and 30.
        auto area = make_area(0, 1, 100, c.content_height, *c.skin);
        const gui_scrollbar::geometry g = area->vertical_bar()->compute_geometry();
        ASSERT_TRUE(g.has_thumb);
        EXPECT_EQ(g.thumb_length, c.length);
        // At the top of the content the thumb ends at the up arrow.
        EXPECT_EQ(g.thumb_end, 184);
    }
}

TEST_F(scroll_area_test, bars_draw_arrows_track_and_a_tiled_thumb)
{
    {
        auto area = make_area(0, 1, 100, 400);
        gui_scrollbar* bar = area->vertical_bar();
        // The content is already at its top, so the press changes the arrow's look without moving
        // the thumb.
        bar->mouse_down(190.0f, 190.0f, 0, 1); // the up arrow, pressed
        draw(*bar);
        ASSERT_EQ(host.skin_draws.size(), 3u);
        // The draws come in a fixed order, down arrow, track, up arrow, and the checks index by
        // it.
        const auto& down = host.skin_draws[0];
        EXPECT_EQ(down.image, "scroll_btn_v.png");
        EXPECT_EQ(down.draw.rect, (gui_rect { 184, 0, 200, 16 }));
        EXPECT_EQ(std::vector<int32_t>({ down.draw.column, down.draw.row, down.draw.columns, down.draw.rows }),
            std::vector<int32_t>({ 0, 0, 2, 2 }));
        const auto& track = host.skin_draws[1];
        EXPECT_EQ(track.image, "scrollbar_v.png");
        EXPECT_EQ(track.draw.rect, (gui_rect { 184, 16, 200, 184 }));
        EXPECT_EQ(track.draw.horizontal_mode, 1);
        EXPECT_EQ(track.draw.vertical_mode, 3);
        const auto& up = host.skin_draws[2];
        EXPECT_EQ(up.draw.rect, (gui_rect { 184, 184, 200, 200 }));
        // The column picks the arrow and the row its state: the unpressed down arrow uses 0, 0 and
        // the pressed up arrow 1, 1.
        EXPECT_EQ(up.draw.column, 1);
        EXPECT_EQ(up.draw.row, 1);

        // Thumb 104 .. 184 from an image of 31: caps 10 and 11, five whole middles of 10 in the 59 between.
        std::vector<std::vector<int32_t>> pieces;
        for (const auto& piece : host.skin_pieces) {
            EXPECT_EQ(piece.image, "scrollbar_thumb_v.png");
            EXPECT_EQ(piece.draw.axis, 1);
            EXPECT_EQ(piece.draw.rect.left, 184);
            EXPECT_EQ(piece.draw.rect.right, 200);
            // Flattened to start, end and the slice of the image, so that a mismatch shows the
            // whole tiling at once.
            pieces.push_back({ piece.draw.rect.bottom, piece.draw.rect.top, piece.draw.from, piece.draw.to });
        }
        // Pieces follow each other from the bottom. Five middles cover 50 of the 59 units, so the
        // end cap starts at 164 and finishes at 175.
        const std::vector<std::vector<int32_t>> expected {
            { 104, 114, 0, 10 },
            { 114, 124, 10, 20 },
            { 124, 134, 10, 20 },
            { 134, 144, 10, 20 },
            { 144, 154, 10, 20 },
            { 154, 164, 10, 20 },
            { 164, 175, 20, 31 },
        };
        EXPECT_EQ(pieces, expected);
    }
    // The host outlives both blocks, so without this the counts in the second one would include
    // the first bar's draws.
    host.skin_draws.clear();
    host.skin_pieces.clear();
    {
        // The same sums turned sideways: the content is twice the view, so the thumb is again 84
        // rounded down to 80.
        auto area = make_area(1, 0, 400, 100);
        EXPECT_EQ(area->viewport()->bounds(), (gui_rect { 0, 16, 200, 200 }));
        gui_scrollbar* bar = area->horizontal_bar();
        ASSERT_EQ(bar->bounds(), (gui_rect { 0, 0, 200, 16 }));
        draw(*bar);
        ASSERT_EQ(host.skin_draws.size(), 3u);
        EXPECT_EQ(host.skin_draws[0].draw.rect, (gui_rect { 0, 0, 16, 16 }));
        EXPECT_EQ(host.skin_draws[0].draw.column, 0);
        EXPECT_EQ(host.skin_draws[1].draw.rect, (gui_rect { 16, 0, 184, 16 }));
        EXPECT_EQ(host.skin_draws[1].draw.horizontal_mode, 3);
        EXPECT_EQ(host.skin_draws[1].draw.vertical_mode, 1);
        EXPECT_EQ(host.skin_draws[2].draw.rect, (gui_rect { 184, 0, 200, 16 }));
        EXPECT_EQ(host.skin_draws[2].draw.column, 1);
        // At the left edge: the thumb runs 16 .. 96.
        ASSERT_FALSE(host.skin_pieces.empty());
        EXPECT_EQ(host.skin_pieces.front().draw.rect, (gui_rect { 16, 0, 26, 16 }));
        // The start cap and five middles reach 16 + 10 + 50 = 76, and the cap of 11 ends at 87.
        EXPECT_EQ(host.skin_pieces.back().draw.rect, (gui_rect { 76, 0, 87, 16 }));
    }
}

// A screen whose root widget is a scroll area over a sheet of widgets placed at fixed spots.
class scroll_screen_test : public scroll_area_test {
protected:
    scroll_screen_test()
    {
        controller = std::make_unique<gui_widget_controller>("scroll screen");
        gui_set_root_controller(controller.get(), 0);
        area = new gui_scroll_controller(0, 1, "", nullptr, scroll_test_skin);
        // The area is handed to the controller as its root widget; the fixture keeps a plain
        // pointer just to reach it.
        controller->set_root_widget(area);
    }
    // The root must be cleared here, before the member controller is destroyed, or the GUI would
    // be left pointing at a dead one.
    ~scroll_screen_test() override { gui_set_root_controller(nullptr, 0); }

    std::unique_ptr<gui_widget_controller> controller;
    gui_scroll_controller* area = nullptr;
};

// Bringing the focus into view happens when the viewport is drawn, so each Tab is followed by a
// draw. It must act once per focus change, or the user could never scroll away from a focused
// field.
TEST_F(scroll_screen_test, tab_to_a_field_below_scrolls_it_into_view_once)
{
    auto* sheet = new scroll_test_sheet(area->viewport(), 100, 1000);
    auto* first = new scroll_test_field(sheet);
    auto* second = new scroll_test_field(sheet);
    sheet->place(first, 10, 10, 100, 20);
    sheet->place(second, 10, 690, 100, 20);
    host.frame(scroll_test_window);
    gui_scroller* viewport = area->viewport();
    EXPECT_EQ(second->bounds(), (gui_rect { 10, -510, 110, -490 }));

    ASSERT_TRUE(gui_dispatch_key(0, gui_vk_tab, gui_key_down));
    ASSERT_EQ(gui_focus_target(), first);
    draw(*viewport);
    EXPECT_EQ(viewport->y_offset(), 0.0f); // already in view

    ASSERT_TRUE(gui_dispatch_key(0, gui_vk_tab, gui_key_down));
    ASSERT_EQ(gui_focus_target(), second);
    draw(*viewport);
    // The draw has changed the offset; this frame's layout gives the field its new bounds. The
    // field ends 710 down, plus a margin of 10, less the view of 200, which makes 520.
    host.frame(scroll_test_window);
    // In view with a margin of half its height below it.
    EXPECT_EQ(viewport->y_offset(), 520.0f);
    EXPECT_EQ(second->bounds(), (gui_rect { 10, 10, 110, 30 }));

    // The user scrolls it away again; the same focus does not pull it back.
    EXPECT_EQ(gui_mouse_wheel(50.0f, 50.0f, 3.0f), 0);
    // Three steps up took 150 off the 520. The draw that follows must leave it at 370 although the
    // second field still has the focus.
    host.frame(scroll_test_window);
    draw(*viewport);
    EXPECT_EQ(viewport->y_offset(), 370.0f);

    // A new focus scrolls again: back to the first field at the top.
    ASSERT_TRUE(gui_dispatch_key(0, gui_vk_tab, gui_key_down | gui_key_shift));
    ASSERT_EQ(gui_focus_target(), first);
    draw(*viewport);
    EXPECT_EQ(viewport->y_offset(), 0.0f);
}

TEST_F(scroll_screen_test, a_wheel_at_the_inner_viewports_limit_scrolls_the_outer_one)
{
    // Two nested areas: the outer can scroll 600 - 200 = 400, the inner 300 - 100 = 200.
    auto* sheet = new scroll_test_sheet(area->viewport(), 100, 600);
    auto* inner = new gui_scroll_controller(0, 1, "", sheet, scroll_test_skin);
    new gui_probe_widget(2, inner->viewport(), 0, 100, 300);
    sheet->place(inner, 0, 100, 150, 100);
    host.frame(scroll_test_window);
    // Scrolled off its top, so the outer area has room for the step up. The inner area, 100 down
    // in the sheet, then sits flush with the window's top.
    area->viewport()->scroll_to(0.0f, 100.0f);
    host.frame(scroll_test_window);
    ASSERT_EQ(inner->bounds(), (gui_rect { 0, 100, 150, 200 }));
    ASSERT_EQ(inner->viewport()->get_max_position(1), 200.0f);

    // The inner one is at its top: a step up goes to the outer one.
    EXPECT_EQ(gui_mouse_wheel(50.0f, 150.0f, 1.0f), 0);
    EXPECT_EQ(inner->viewport()->y_offset(), 0.0f);
    EXPECT_EQ(area->viewport()->y_offset(), 50.0f);
    host.frame(scroll_test_window);
    // The outer step of 50 has moved the inner area down to 50 .. 150, which is why the next wheel
    // is sent at y 100, inside it.
    ASSERT_EQ(inner->bounds(), (gui_rect { 0, 50, 150, 150 }));

    // A step down: the inner one takes it.
    EXPECT_EQ(gui_mouse_wheel(50.0f, 100.0f, -1.0f), 0);
    // The inner area had room, so it used the whole step and the outer offset stays at 50.
    EXPECT_EQ(inner->viewport()->y_offset(), 50.0f);
    EXPECT_EQ(area->viewport()->y_offset(), 50.0f);
}

} // namespace
