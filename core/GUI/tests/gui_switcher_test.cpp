/*
 * Drives the page switcher, the squisher, the splitter and the transition container against a fake
 * host, with a 300 by 100 window in nearly all layouts. A test stores numbers in the screen's
 * value map, runs a frame so that the widgets read them and lay out their children, then compares
 * bounds, focus and draws. Widgets write back through the same map, as when a swipe turns the page
 * or a split is clamped, so the map serves as both input and result. A stored value therefore
 * takes effect on the layout at the next frame, and rectangles read left, bottom, right, top.
 */
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_switcher.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The splitter tests look for two of these names in the recorded draws: splitter_v.png between
// side-by-side panes, splitter_h.png between stacked ones.
const gui_skin_table switcher_test_skin { "scroll_btn_v.png", "scroll_btn_h.png", "scrollbar_v.png", "scrollbar_h.png",
    "scrollbar_thumb_v.png", "scrollbar_thumb_h.png", "scrollbar_corner.png", "disclose.png", "splitter_v.png",
    "splitter_h.png", "focus_res_major.png" };

// A screen that serves values from a map; set_value stores, so the update pass reports the change.
class switcher_test_screen : public gui_widget_controller {
public:
    switcher_test_screen()
        : gui_widget_controller("values")
    {
    }
    using gui_widget_controller::is_enabled;
    float get_value(int32_t id) override
    {
        // Looks the id up with find, so reading an unset id gives 0 without adding an entry to the
        // map.
        const auto found = values.find(id);
        return found == values.end() ? 0.0f : found->second;
    }
    void set_value(int32_t id, float value) override { values[id] = value; }
    // One switch answers for all ids, so a test turns the whole screen off at once.
    bool is_enabled(int32_t) override { return enabled; }

    std::map<int32_t, float> values;
    bool enabled = true;
};

class switcher_test : public ::testing::Test {
protected:
    switcher_test()
    {
        // The short side of each image is the divider's thickness: 6 wide for the upright bar, 6
        // high for the flat one. The split limits below are computed from this 6.
        host.images["splitter_v.png"] = { 6, 40 };
        host.images["splitter_h.png"] = { 40, 6 };
        screen = std::make_unique<switcher_test_screen>();
        gui_set_root_controller(screen.get(), 0);
    }
    // Runs before the members are destroyed, so the global root pointer is cleared while the
    // screen still exists.
    ~switcher_test() override { gui_set_root_controller(nullptr, 0); }

    void frame() { host.frame(window); }

    // Members are destroyed in reverse order, so the host, declared first, outlives the drawing
    // context and the screen.
    gui_test_host host;
    OGL_draw_context context;
    std::unique_ptr<switcher_test_screen> screen;
    gui_rect window { 0, 0, 300, 100 };
};

// ---- Switcher ----

class switcher_pages_test : public switcher_test {
protected:
    // Page ids 10, 11 and 12 are also the values of id 5 that select them. The natural sizes grow
    // with the id, from 60 by 30 to 62 by 32, so a test can tell which page a measurement came
    // from.
    void build(bool swipe)
    {
        switcher = new gui_switcher(5, screen.get(), nullptr, swipe);
        for (int32_t id : { 10, 11, 12 })
            pages.push_back(new gui_probe_widget(id, switcher, 0, 50 + id, 20 + id));
        screen->set_root_widget(switcher);
    }
    std::vector<int32_t> lefts() const
    {
        // With pages as wide as the window, a left edge equals (index - shown page) * 300; the
        // shown page is the one at 0.
        std::vector<int32_t> out;
        for (gui_widget* page : pages)
            out.push_back(page->bounds().left);
        return out;
    }
    // A press at x = 150, the drags by the given steps, the release.
    void swipe(const std::vector<float>& steps)
    {
        // Drags take absolute positions, so the steps are summed up from the press. No frame runs
        // between them, and the position the drags leave is what the release judges.
        float x = 150.0f;
        ASSERT_EQ(switcher->mouse_down(x, 50.0f, 0, 1), gui_mouse_response::yes());
        for (float step : steps) {
            x += step;
            EXPECT_EQ(switcher->mouse_drag(x, 50.0f, 0), gui_mouse_response::yes());
        }
        switcher->click_up(x, 50.0f, 0);
    }

    gui_switcher* switcher = nullptr;
    std::vector<gui_widget*> pages;
};

// Without swipe there is no easing: one frame is enough to bring the pages to their final places.
TEST_F(switcher_pages_test, a_value_matching_no_page_shows_none_and_a_change_jumps_in_the_same_pass)
{
    build(false);
    screen->values[5] = 99.0f;
    frame();
    // Index 3 is one past the last page. The pages are laid out as if a fourth were shown, which
    // puts page 0 at (0 - 3) * 300 = -900 and the last one at -300, wholly outside the window.
    EXPECT_EQ(switcher->page_index(), 3);
    EXPECT_EQ(lefts(), (std::vector<int32_t> { -900, -600, -300 }));
    EXPECT_EQ(pages[0]->bounds(), (gui_rect { -900, 0, -600, 100 }));

    screen->values[5] = 11.7f; // truncated: page 11
    frame();
    EXPECT_EQ(switcher->page_index(), 1);
    EXPECT_EQ(lefts(), (std::vector<int32_t> { -300, 0, 300 }));
    EXPECT_EQ(switcher->focused_child(), pages[1]);
    // Without swipe the switcher takes no presses.
    EXPECT_EQ(switcher->mouse_down(150.0f, 50.0f, 0, 1), gui_mouse_response::no());
    // The natural size is the largest page's.
    EXPECT_EQ(switcher->cached_width(), 62);
    EXPECT_EQ(switcher->cached_height(300), 32);
}

// A release turns the page in two ways: by distance, once the drag has passed half a page, or by a
// flick, a shorter drag made in larger steps.
TEST_F(switcher_pages_test, swipe_release_keeps_or_turns_the_page)
{
    struct swipe_case {
        const char* name;
        float start_value;
        std::vector<float> steps;
        float value_after;
    };
    // One page is 300 units. 30 steps of 4 make 120, or 0.4 page, and keep the page; 45 make 180,
    // or 0.6, and turn it. 13 steps of 5 make only 65, yet turn it, while 11 make 55 and do not.
    // So 120 units in steps of 4 are no flick although they are longer than 65 in steps of 5.
    const std::vector<swipe_case> cases {
        { "slow drag of 0.4 page keeps it", 10.0f, std::vector<float>(30, -4.0f), 10.0f },
        { "slow drag of 0.6 page turns it", 10.0f, std::vector<float>(45, -4.0f), 11.0f },
        { "flick of 65 units turns it", 10.0f, std::vector<float>(13, -5.0f), 11.0f },
        { "flick of 55 units keeps it", 10.0f, std::vector<float>(11, -5.0f), 10.0f },
        { "slow drag back of 0.6 page from the last", 12.0f, std::vector<float>(45, 4.0f), 11.0f },
        { "no page after the last", 12.0f, std::vector<float>(13, -5.0f), 12.0f },
    };
    build(true);
    // Swiping needs the press even when it lands on a page's own widget, hence the take-over flag
    // beside the clipping one.
    EXPECT_EQ(switcher->flags(), gui_flag_clip | gui_flag_takes_over_press);
    for (const swipe_case& c : cases) {
        SCOPED_TRACE(c.name);
        screen->values[5] = c.start_value;
        // The first frame lets page_index follow the new value. The loop then waits until the
        // easing left over from the previous case has landed, since a swipe begun midway would
        // cover another distance. The limit of 200 keeps a failure from hanging.
        frame();
        for (int32_t i = 0; i < 200 && switcher->position() != static_cast<float>(switcher->page_index()); ++i)
            frame();
        swipe(c.steps);
        EXPECT_EQ(screen->values[5], c.value_after);
    }
}

// The room beyond either end is 0.2 page, or 60 units. A drag that would pass it is dropped whole
// rather than cut to the limit.
TEST_F(switcher_pages_test, swipe_drags_stop_short_of_a_fifth_page_beyond_the_ends)
{
    build(true);
    screen->values[5] = 10.0f;
    frame();
    ASSERT_EQ(switcher->mouse_down(150.0f, 50.0f, 0, 1), gui_mouse_response::yes());
    // 61 / 300 is about 0.203, so the position stays 0. The pointer place is still remembered,
    // which is why the next drag counts from 211 and not from 150.
    switcher->mouse_drag(211.0f, 50.0f, 0); // 61 units before the first page: more than 0.2
    EXPECT_EQ(switcher->position(), 0.0f);
    switcher->mouse_drag(241.0f, 50.0f, 0); // 30 more from there: 0.1
    EXPECT_FLOAT_EQ(switcher->position(), -0.1f);
    // Ends the press without a release, so the half-done drag turns no page and the switcher can
    // ease on to the next value.
    switcher->click_cancel(0);

    screen->values[5] = 12.0f;
    for (int32_t i = 0; i < 200 && switcher->position() != 2.0f; ++i)
        frame();
    ASSERT_EQ(switcher->position(), 2.0f);
    ASSERT_EQ(switcher->mouse_down(150.0f, 50.0f, 0, 1), gui_mouse_response::yes());
    // The mirror case: 150 - 89 = 61 units past the last page, refused in the same way.
    switcher->mouse_drag(89.0f, 50.0f, 0);
    EXPECT_EQ(switcher->position(), 2.0f);
    switcher->click_up(89.0f, 50.0f, 0);
    EXPECT_EQ(screen->values[5], 12.0f);

    // A disabled switcher takes no press.
    screen->enabled = false;
    EXPECT_EQ(switcher->mouse_down(150.0f, 50.0f, 0, 1), gui_mouse_response::no());
}

// Checks the easing formula on one frame, then that the motion ends exactly on the page.
TEST_F(switcher_pages_test, the_page_eases_to_its_place_over_the_frames)
{
    build(true);
    screen->values[5] = 10.0f;
    frame();
    swipe(std::vector<float>(45, -4.0f));
    ASSERT_EQ(screen->values[5], 11.0f);
    // While dragging the pages followed the pointer; now each pass moves 7 frame intervals of the way.
    const float start = switcher->position();
    // 45 * 4 = 180 units of 300 give 0.6: the release changes the value but leaves the position
    // for the frames to move.
    EXPECT_NEAR(start, 0.6f, 1e-4f);
    frame();
    const float step = 7.0f * host.frame_interval;
    // Each pass covers a fixed share of the remaining distance to page 1, so the motion slows down
    // as it nears the page.
    EXPECT_NEAR(switcher->position(), (1.0f - step) * start + step, 1e-5f);
    EXPECT_EQ(pages[1]->bounds().left, static_cast<int32_t>(std::round((1.0f - switcher->position()) * 300.0f)));
    int32_t frames = 1;
    for (; frames < 200 && switcher->position() != 1.0f; ++frames)
        frame();
    // Exact equality is meant: a share of the rest would only creep closer, so the last bit must
    // snap to the page. Needing more than 10 frames shows that it did not jump.
    EXPECT_EQ(switcher->position(), 1.0f);
    EXPECT_GT(frames, 10);
    EXPECT_EQ(lefts(), (std::vector<int32_t> { -300, 0, 300 }));
}

// A page change with the focus on the old page moves it as every focus change does: the old target loses it and
// the listeners hear of it; a shown page that takes nothing leaves the focus with the screen, never on a page out
// of sight.
TEST_F(switcher_pages_test, a_page_change_moves_the_focus_off_the_old_page)
{
    // Keeps each focus change as a pair of old and new target, in the order reported.
    struct recorder final : gui_focus_listener {
        void focus_changed(gui_commander* old_target, gui_commander* new_target) override
        {
            changes.emplace_back(old_target, new_target);
        }
        std::vector<std::pair<gui_commander*, gui_commander*>> changes;
    } listener;
    build(false);
    std::vector<std::string> log;
    for (size_t i = 0; i < pages.size(); ++i) {
        auto* page = static_cast<gui_probe_widget*>(pages[i]);
        page->log = &log;
        page->name = "page " + std::to_string(i);
        // Pages 0 and 1 take the focus and page 2 refuses it, which gives both outcomes of a page
        // change.
        page->focusable = i < 2;
    }
    screen->values[5] = 10.0f;
    frame();
    ASSERT_TRUE(gui_take_focus(pages[0]));
    // Drops the change made by taking the focus above, so that what follows comes from the page
    // change alone.
    listener.changes.clear();

    screen->values[5] = 11.0f;
    frame();
    EXPECT_EQ(gui_focus_target(), pages[1]);
    EXPECT_EQ(log, (std::vector<std::string> { "page 0:focus_lost" }));
    // Exactly one entry: the focus goes straight from page to page, with no stop at the screen
    // that a listener could see.
    EXPECT_EQ(listener.changes, (std::vector<std::pair<gui_commander*, gui_commander*>> { { pages[0], pages[1] } }));

    // The last page takes no focus: the screen holds it, and the page is only remembered.
    screen->values[5] = 12.0f;
    frame();
    EXPECT_EQ(gui_focus_target(), screen.get());
    EXPECT_EQ(log, (std::vector<std::string> { "page 0:focus_lost", "page 1:focus_lost" }));
    ASSERT_FALSE(listener.changes.empty());
    EXPECT_EQ(listener.changes.back(), (std::pair<gui_commander*, gui_commander*> { pages[1], screen.get() }));
    // The remembered child and the real focus target differ here: the switcher names page 2 while
    // the keys go to the screen.
    EXPECT_EQ(switcher->focused_child(), pages[2]);

    // Tab from there reaches only the shown page's widgets: the last page takes nothing, so nothing is reached.
    gui_dispatch_key(0, gui_vk_tab, gui_key_down);
    EXPECT_EQ(gui_focus_target(), screen.get());
    screen->values[5] = 10.0f;
    frame();
    gui_dispatch_key(0, gui_vk_tab, gui_key_down);
    EXPECT_EQ(gui_focus_target(), pages[0]);
    gui_dispatch_key(0, gui_vk_tab, gui_key_down);
    EXPECT_EQ(gui_focus_target(), pages[0]) << "Tab wraps to the one widget of the shown page";
    // The pages outlive the local log, so they must let go of it before it is destroyed.
    for (gui_widget* page : pages)
        static_cast<gui_probe_widget*>(page)->log = nullptr;
}

// ---- Squisher ----

TEST_F(switcher_test, squisher_measures_a_value_of_half_but_collapses_its_child)
{
    auto* squisher = new gui_squisher(6, nullptr, screen.get());
    auto* child = new gui_probe_widget(20, squisher, 0, 80, 40);
    std::vector<std::string> log;
    child->log = &log;
    child->name = "child";
    child->focusable = true;
    screen->set_root_widget(squisher);
    EXPECT_EQ(squisher->describe_widget(), "squishing widget");
    EXPECT_FALSE(squisher->accepts_focus());

    // At 0.5 the squisher still asks for the child's 80 by 40, while the child itself gets an
    // empty rectangle.
    screen->values[6] = 0.5f;
    frame();
    EXPECT_EQ(squisher->cached_width(), 80);
    EXPECT_EQ(squisher->cached_height(300), 40);
    EXPECT_EQ(child->bounds(), (gui_rect { 0, 0, 0, 0 }));

    screen->values[6] = 1.0f;
    // Left alignment keeps the child at its natural width of 80; its height still fills the
    // window's 100.
    child->set_int(gui_align_h, gui_position_left);
    frame();
    EXPECT_EQ(child->bounds(), (gui_rect { 0, 0, 80, 100 }));

    // Collapsing the focused child moves the focus up to the screen.
    ASSERT_TRUE(gui_take_focus(child));
    screen->values[6] = 0.0f;
    frame();
    EXPECT_EQ(child->bounds(), (gui_rect { 0, 0, 0, 0 }));
    EXPECT_EQ(gui_focus_target(), screen.get());
    // The collapse at 0.5 came before the child had the focus, so the one loss logged is from this
    // collapse.
    EXPECT_EQ(std::count(log.begin(), log.end(), "child:focus_lost"), 1);
    EXPECT_EQ(squisher->cached_width(), 0);
    EXPECT_EQ(squisher->cached_height(300), 0);
}

// ---- Splitter ----

class splitter_test : public switcher_test {
protected:
    // Side by side: the first pane always shown, the second by value 7; the split is value 8.
    void build(int32_t orientation)
    {
        splitter = new gui_splitter_widget(orientation, 0, 7, 8, nullptr, switcher_test_skin, screen.get());
        first = new gui_probe_widget(31, splitter, 0, 50, 30);
        second = new gui_probe_widget(32, splitter, 0, 70, 60);
        screen->set_root_widget(splitter);
        screen->values[7] = 1.0f;
    }
    // Stamps the event with the host's clock, so a test decides by moving the clock whether two
    // clicks belong together.
    gui_mouse_event at(float x, float y) const { return { x, y, 0, 1, host.now }; }

    gui_splitter_widget* splitter = nullptr;
    gui_probe_widget* first = nullptr;
    gui_probe_widget* second = nullptr;
};

// The splitter writes the clamped split back to its value during the frame, so the stored number
// itself is checked.
TEST_F(splitter_test, split_is_clamped_to_the_room_beside_the_divider)
{
    build(0);
    EXPECT_EQ(splitter->thickness(), 6);
    struct clamp_case {
        float value;
        float clamped;
    };
    // The largest split is 300 - 6 = 294, which leaves the second pane no width. The row of 100
    // must stay last, because the bounds below are those of its layout.
    for (const clamp_case& c :
        { clamp_case { 500.0f, 294.0f }, clamp_case { -20.0f, 0.0f }, clamp_case { 100.0f, 100.0f } }) {
        SCOPED_TRACE(c.value);
        screen->values[8] = c.value;
        frame();
        EXPECT_EQ(screen->values[8], c.clamped);
    }
    EXPECT_EQ(first->bounds(), (gui_rect { 0, 0, 100, 100 }));
    EXPECT_EQ(second->bounds(), (gui_rect { 106, 0, 300, 100 }));
    // Along the split the sizes add up, 50 + 6 + 70 = 126; across it the larger pane counts, 60.
    EXPECT_EQ(splitter->cached_width(), 126);
    EXPECT_EQ(splitter->cached_height(300), 60);

    // The first pane keeps at least 40 and the second at least 100, so the split may run from 40
    // to 300 - 6 - 100 = 194.
    splitter->set_pane_limits(40, 999999, 100, 999999);
    for (const clamp_case& c : { clamp_case { 500.0f, 194.0f }, clamp_case { -20.0f, 40.0f } }) {
        SCOPED_TRACE(c.value);
        screen->values[8] = c.value;
        frame();
        EXPECT_EQ(screen->values[8], c.clamped);
    }

    // Dragging the divider: the grab point stays under the pointer, the split stays in its limits.
    splitter->set_pane_limits(0, 999999, 0, 999999);
    screen->values[8] = 100.0f;
    frame();
    host.now += 1.0;
    // The divider covers 100 to 106, so this press grabs it 2 units in. The pointer at 152 then
    // gives 150, and at 400 it would give 398, which is cut to 294.
    EXPECT_EQ(gui_mouse_down(at(102.0f, 50.0f), 1), 0);
    EXPECT_EQ(gui_mouse_drag(at(152.0f, 50.0f)), 0);
    EXPECT_EQ(screen->values[8], 150.0f);
    EXPECT_EQ(gui_mouse_drag(at(400.0f, 50.0f)), 0);
    EXPECT_EQ(screen->values[8], 294.0f);
    EXPECT_EQ(gui_mouse_up(at(400.0f, 50.0f)), 0);
}

TEST_F(splitter_test, stacked_panes_split_from_the_bottom)
{
    window = { 0, 0, 300, 200 };
    build(1);
    screen->values[8] = 50.0f;
    frame();
    EXPECT_EQ(first->bounds(), (gui_rect { 0, 0, 300, 50 }));
    EXPECT_EQ(second->bounds(), (gui_rect { 0, 56, 300, 200 }));
    // The sums swap with the direction: the wider pane gives 70, and the heights add up to 30 + 6
    // + 60 = 96.
    EXPECT_EQ(splitter->cached_width(), 70);
    EXPECT_EQ(splitter->cached_height(300), 96);
    splitter->draw(context, splitter->bounds(), splitter->bounds());
    ASSERT_EQ(host.skin_draws.size(), 1u);
    EXPECT_EQ(host.skin_draws[0].image, "splitter_h.png");
    // The rectangle has no height: it gives the line at the split, and the 6 units of thickness
    // are not part of it.
    EXPECT_EQ(host.skin_draws[0].draw.rect, (gui_rect { 0, 50, 300, 50 }));
    EXPECT_EQ(host.skin_draws[0].draw.horizontal_mode, 1);
    EXPECT_EQ(host.skin_draws[0].draw.vertical_mode, 0);
    int32_t cursor = 0;
    EXPECT_EQ(splitter->widget_at(150.0f, 52.0f, cursor), splitter);
    EXPECT_EQ(cursor, 23);
}

TEST_F(splitter_test, double_click_on_the_divider_collapses_and_restores)
{
    build(0);
    screen->values[8] = 100.0f;
    frame();
    std::vector<gui_widget*> hits;
    EXPECT_EQ(splitter->collect_widgets_at(102.0f, 50.0f, 0, 1, hits), 1);
    EXPECT_EQ(hits, (std::vector<gui_widget*> { splitter }));
    int32_t cursor = 0;
    // 97 lies 3 units before the divider and inside the first pane, yet the splitter answers: the
    // area that can be grabbed is wider than the bar.
    EXPECT_EQ(splitter->widget_at(97.0f, 50.0f, cursor), splitter);
    EXPECT_EQ(cursor, 24);

    struct toggle {
        float x;
        float split_after;
    };
    // The first double click at 102 collapses the split to 0. The divider then covers 0 to 6, so
    // the second is made at 3 and brings back the remembered 100.
    for (const toggle& t : { toggle { 102.0f, 0.0f }, toggle { 3.0f, 100.0f } }) {
        SCOPED_TRACE(t.x);
        // Moves the clock on so that these clicks do not join the previous pair; the two clicks
        // inside the loop share one time and make a double click.
        host.now += 1.0;
        for (int32_t click = 0; click < 2; ++click) {
            EXPECT_EQ(gui_mouse_down(at(t.x, 50.0f), 1), 0);
            EXPECT_EQ(gui_mouse_up(at(t.x, 50.0f)), 0);
        }
        EXPECT_EQ(screen->values[8], t.split_after);
        // Lays out the new split, without which the next double click would not find the divider
        // at its new place.
        frame();
    }
    EXPECT_EQ(first->bounds(), (gui_rect { 0, 0, 100, 100 }));
    EXPECT_EQ(second->bounds(), (gui_rect { 106, 0, 300, 100 }));
}

TEST_F(splitter_test, a_hidden_second_pane_has_no_divider)
{
    build(0);
    screen->values[8] = 100.0f;
    screen->values[7] = 0.0f;
    frame();
    EXPECT_EQ(first->bounds(), (gui_rect { 0, 0, 300, 100 }));
    // The hidden pane is kept at the right edge with no width, and the first pane also gains the
    // divider's 6 units.
    EXPECT_EQ(second->bounds(), (gui_rect { 300, 0, 300, 100 }));
    EXPECT_EQ(splitter->cached_width(), 50);
    EXPECT_EQ(splitter->cached_height(300), 30);

    splitter->draw(context, splitter->bounds(), splitter->bounds());
    EXPECT_TRUE(host.skin_draws.empty());
    std::vector<gui_widget*> hits;
    EXPECT_EQ(splitter->collect_widgets_at(102.0f, 50.0f, 0, 1, hits), 2);
    // With no divider to claim the point, the pane under it is listed first and the splitter after
    // it.
    EXPECT_EQ(hits, (std::vector<gui_widget*> { first, splitter }));
    // Starts at an odd value to show that a miss leaves the caller's cursor as it was.
    int32_t cursor = 5;
    EXPECT_EQ(splitter->widget_at(102.0f, 50.0f, cursor), nullptr);
    EXPECT_EQ(cursor, 5);
    // A divider that is not shown cannot be collapsed, so the split stays 100 for when the pane
    // returns.
    EXPECT_EQ(splitter->mouse_down(102.0f, 50.0f, 0, 2), gui_mouse_response::no());
    EXPECT_EQ(screen->values[8], 100.0f);

    // Shown again: the divider is back at the split.
    screen->values[7] = 1.0f;
    frame();
    splitter->draw(context, splitter->bounds(), splitter->bounds());
    ASSERT_EQ(host.skin_draws.size(), 1u);
    EXPECT_EQ(host.skin_draws[0].image, "splitter_v.png");
    EXPECT_EQ(host.skin_draws[0].draw.rect, (gui_rect { 100, 0, 100, 100 }));
    EXPECT_EQ(host.skin_draws[0].draw.horizontal_mode, 0);
    EXPECT_EQ(host.skin_draws[0].draw.vertical_mode, 1);
}

// ---- Transition container ----

class switcher_test_transition : public gui_transition { };

TEST_F(switcher_test, transition_container_is_finished_without_a_transition_or_at_its_end)
{
    gui_transition_container container(-1, nullptr, 0);
    EXPECT_TRUE(container.transition_finished());
    host.now = 4.0;
    container.set_transition(std::make_unique<switcher_test_transition>(), 5.0);
    EXPECT_FALSE(container.transition_finished());
    host.now = 5.0;
    EXPECT_TRUE(container.transition_finished());
}

} // namespace
