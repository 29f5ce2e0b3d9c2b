// The floating windows: the stack with its modal barrier, the frame's regions, drags and click-to-raise, keeping
// windows on screen, following the OS windows, popping out into an OS window of their own and picking a window by
// mouse. The shell's OS windows are pretended: a list of rectangles that create_window appends to.

#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_draw_fixture.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/debug/debug_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Left, bottom, right, top. It serves both as the main OS window and as the desktop handed to each
// frame, so window and desktop coordinates agree.
constexpr gui_rect k_main { 0, 0, 1280, 768 };

// The shell's OS windows as a list of rectangles; index 0 is the main window. create_window appends one (usage 3)
// and answers its index + 1 as the handle; a null handle when refused.
struct pretended_os_windows {
    // The arguments of one create_window call, kept as they were given so that a test can check
    // sizes and limits after scaling.
    struct created {
        bool fullscreen = false;
        gui_rect rect {};
        int32_t monitor = 0;
        int32_t min_width = 0;
        int32_t min_height = 0;
        int32_t max_width = 0;
        int32_t max_height = 0;
        bool resizable = false;
        std::string title;
    };
    // rects and usages run in parallel: a test that replaces one has to give the other the same
    // length, since window_at reads both at one index.
    std::vector<gui_rect> rects { k_main };
    std::vector<int32_t> usages { 0 };
    // Holds no entry for the main window, so its index is one behind rects: the window at rects[1]
    // has its callback at 0.
    std::vector<std::function<void()>> closed_callbacks;
    std::vector<created> made;
    // The handles in the order they were destroyed. Destroying leaves rects as it is, so later
    // handles do not shift: after handle 2 is destroyed, the next window still gets 3.
    std::vector<int32_t> destroyed;
    // Makes create_window answer null, after the attempt has been recorded.
    bool refuse = false;
    // Makes each rectangle count as lying on no OS window, whatever rects holds.
    bool nothing_maps = false;

    // The lambdas hold this object's address, so it has to stay in place for as long as the
    // services are installed. Assigning a fresh value to the same object resets its state and
    // leaves the services working.
    gui_os_window_services services()
    {
        return gui_os_window_services {
            .window_count = [this] { return static_cast<int32_t>(rects.size()); },
            .window_at =
                [this](int32_t index, gui_rect& bounds, int32_t& usage) {
                    // An index out of range answers false and leaves both outputs untouched.
                    if (index < 0 || index >= static_cast<int32_t>(rects.size()))
                        return false;
                    bounds = rects[static_cast<size_t>(index)];
                    usage = usages[static_cast<size_t>(index)];
                    return true;
                },
            .maps_to_screen =
                [this](const gui_rect& rect) {
                    if (nothing_maps)
                        return false;
                    // Any overlap with a single OS window is enough; the rectangle does not have
                    // to lie wholly inside it.
                    for (const gui_rect& r : rects)
                        if (!r.intersect(rect).is_empty())
                            return true;
                    return false;
                },
            .create_window =
                [this](bool fullscreen, const gui_rect& rect, int32_t monitor, int32_t min_width, int32_t min_height,
                    int32_t max_width, int32_t max_height, bool resizable, const std::string& title,
                    std::function<void()> closed) -> gui_os_window {
                // Recorded before the refusal, so made counts attempts and not windows: a refused
                // pop-out still shows one entry.
                made.push_back({ fullscreen, rect, monitor, min_width, min_height, max_width, max_height, resizable, title });
                if (refuse)
                    return nullptr;
                rects.push_back(rect);
                usages.push_back(gui_os_window_usage_popout);
                closed_callbacks.push_back(std::move(closed));
                // The size after the append, so a handle is index + 1 and cannot be null. The main
                // window would be 1, and the first window created gets 2.
                return reinterpret_cast<gui_os_window>(static_cast<intptr_t>(rects.size()));
            },
            .destroy_window =
                [this](gui_os_window window) { destroyed.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(window))); },
            .os_window_bounds =
                [this](gui_os_window window, gui_rect& out) {
                    // Turns the handle back into an index. A null handle wraps round to the
                    // largest size_t, and the range check turns it away.
                    const auto index = static_cast<size_t>(reinterpret_cast<intptr_t>(window)) - 1;
                    if (index >= rects.size())
                        return false;
                    out = rects[index];
                    return true;
                },
        };
    }
};

// One content controller: a probe widget as its root, with the rectangle given.
gui_widget_controller* make_content(std::vector<std::string>* log, const std::string& name, const gui_rect& rect)
{
    // The caller owns the controller. The bounds are set before the content is handed to the
    // manager, because a new window takes its rectangle from them. The log may be null, as in the
    // drawing test.
    auto* content = new gui_widget_controller(name);
    auto* probe = new gui_probe_widget(-1, nullptr, 0);
    probe->log = log;
    probe->name = name;
    probe->set_bounds(rect);
    content->set_root_widget(probe);
    return content;
}

class gui_floating_window_test : public ::testing::Test {
protected:
    // The scope is declared after os, so os is complete when its services are taken. The manager
    // is made in the body, once the pretended windows are installed, and so does not see the real
    // ones.
    gui_floating_window_test()
        : m_os_scope(os.services())
    {
        mgr = std::make_unique<gui_floating_window_mgr>();
        gui_set_root_controller(mgr.get(), 0);
    }

    ~gui_floating_window_test() override
    {
        // Deleting a content takes its window down; the records go in the post pass of the next frame.
        for (gui_widget_controller* content : contents)
            delete content;
        // The manager goes after the contents, because deleting a content takes down its window in
        // that manager. The frame then runs with the services still installed, since the members
        // outlive this body.
        mgr.reset();
        host.frame(k_main);
    }

    // Puts the content on the list that the destructor deletes. A test that deletes one itself has
    // to take it off the list first, or it would be deleted twice.
    gui_widget_controller* add(const std::string& name, const gui_rect& rect, int32_t layer, int32_t kind, bool show)
    {
        gui_widget_controller* content = make_content(&log, name, rect);
        contents.push_back(content);
        mgr->add_window(content, layer, kind, show);
        return content;
    }

    // The manager's record for a content: it holds the rectangle, mode and style that the tests
    // read and at times write directly, past the manager's own checks.
    gui_floating_window_controller* record(gui_widget_controller* content) const { return mgr->find_window(content); }
    gui_desktop_widget* desktop() const { return mgr->desktop(); }

    // Press and release with no frame between them, so a test that depends on what a frame does in
    // the middle of a click sends the events itself.
    void click(float x, float y)
    {
        host.now += 1.0; // never a double click
        gui_mouse_event event { x, y, 0, 1, host.now };
        (void)gui_mouse_down(event, 1);
        (void)gui_mouse_up(event);
    }

    gui_test_host host;
    pretended_os_windows os;
    std::vector<std::string> log;
    std::vector<gui_widget_controller*> contents; // deleted by the fixture
    std::unique_ptr<gui_floating_window_mgr> mgr;

private:
    // Declared last and so destroyed first: the services are taken out before os, which their
    // lambdas point into.
    UTL_scoped_services<gui_os_window_services> m_os_scope;
};

TEST_F(gui_floating_window_test, a_window_added_hidden_takes_no_clicks_until_shown_and_hiding_keeps_its_record)
{
    // Adding a hidden window already ties the content to its record and its root widget to the
    // frame. What is missing is the upper link: the record has no parent and the frame is not on
    // the desktop, so clicks cannot find it.
    gui_widget_controller* a = add("a", { 100, 100, 300, 200 }, 1, gui_window_kind_none, false);
    gui_floating_window_controller* rec = record(a);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(mgr->has_window(a));
    EXPECT_FALSE(mgr->is_window_visible(a));
    EXPECT_EQ(rec->parent_controller(), nullptr);
    EXPECT_EQ(a->parent_controller(), rec);
    EXPECT_EQ(a->root_widget()->parent(), rec->frame());
    EXPECT_TRUE(desktop()->children().empty());
    EXPECT_EQ(rec->m_rect, (gui_rect { 100, 100, 300, 200 }));
    EXPECT_EQ(rec->describe(), "Floating window controller ()");
    host.frame(k_main);
    click(150, 150);
    EXPECT_TRUE(log.empty());

    // Showing joins the two upper links, record to manager and frame to desktop. The bounds are
    // checked after a frame, which does the layout; with kind none the frame adds no border, so
    // both rectangles are equal.
    mgr->show_window(a, true);
    EXPECT_TRUE(mgr->is_window_visible(a));
    EXPECT_EQ(rec->parent_controller(), mgr.get());
    ASSERT_EQ(desktop()->children().size(), 1U);
    EXPECT_EQ(desktop()->child(0), rec->frame());
    host.frame(k_main);
    EXPECT_EQ(rec->frame()->bounds(), (gui_rect { 100, 100, 300, 200 }));
    EXPECT_EQ(a->root_widget()->bounds(), (gui_rect { 100, 100, 300, 200 }));
    click(150, 150);
    EXPECT_EQ(log, (std::vector<std::string> { "a:down 150,150 b0 n1", "a:up 150,150" }));

    // Hiding undoes just those two links, and the record stays.
    mgr->show_window(a, false);
    EXPECT_FALSE(mgr->is_window_visible(a));
    EXPECT_EQ(rec->parent_controller(), nullptr);
    EXPECT_TRUE(desktop()->children().empty());
    EXPECT_TRUE(mgr->has_window(a));

    // Removing with 0 leaves the content alive and unlinked: its parents are read below, and the
    // fixture still deletes it.
    mgr->remove_window(a, 0);
    EXPECT_FALSE(mgr->has_window(a));
    EXPECT_EQ(a->parent_controller(), nullptr);
    EXPECT_EQ(a->root_widget()->parent(), nullptr);
    // Filled with other numbers beforehand, so the check proves that an unknown window gets an
    // empty rectangle written and not simply left alone.
    gui_rect out { 1, 2, 3, 4 };
    mgr->get_window_rect(a, out);
    EXPECT_EQ(out, gui_rect {});
    host.frame(k_main);
}

TEST_F(gui_floating_window_test, the_barrier_lies_behind_the_front_modal_window_and_goes_with_the_last_one)
{
    // A higher layer lies in front, and within a layer the window added last does. The desktop's
    // children run from front to back, so the order is tip, b, a, banner, with the barrier put in
    // after b, the front one of the two on layer 2.
    gui_widget_controller* banner = add("banner", { 0, 0, 1280, 768 }, 0, gui_window_kind_inset, true);
    gui_widget_controller* a = add("a", { 100, 100, 300, 300 }, 2, gui_window_kind_inset, true);
    gui_widget_controller* b = add("b", { 200, 200, 400, 400 }, 2, gui_window_kind_inset, true);
    gui_widget_controller* tip = add("tip", { 500, 500, 600, 550 }, 5, gui_window_kind_none, true);
    gui_barrier_widget* barrier = desktop()->barrier();
    ASSERT_NE(barrier, nullptr);
    EXPECT_EQ(desktop()->children(),
        (std::vector<gui_widget*> { record(tip)->frame(), record(b)->frame(), barrier, record(a)->frame(),
            record(banner)->frame() }));
    EXPECT_EQ(barrier->opacity(), gui_modal_opacity());
    // 2 is the barrier's place among the children, after tip and b. The call works out the
    // barrier's alpha from the modal windows before it is drawn.
    EXPECT_TRUE(desktop()->prepare_child_draw(2, barrier, barrier->bounds()));
    EXPECT_EQ(barrier->alpha(), 1.0f);
    // Half-faded front window: the barrier folds both modal windows in.
    record(b)->frame()->set_alpha(0.5f);
    (void)desktop()->prepare_child_draw(2, barrier, barrier->bounds());
    // b stands at one half, but a is still fully opaque, so the barrier stays at full strength.
    // With b alone it would have had to fade.
    EXPECT_EQ(barrier->alpha(), 1.0f);
    record(b)->frame()->set_alpha(1.0f);

    host.frame(k_main);
    EXPECT_EQ(barrier->bounds(), k_main);
    // At 150, 150 only a is there among the modal windows, and the barrier in front of it stops
    // the click. At 250, 250 both overlap and b gets it.
    click(150, 150); // on a, behind the barrier
    click(250, 250); // on b, in front
    EXPECT_EQ(log, (std::vector<std::string> { "b:down 250,250 b0 n1", "b:up 250,250" }));

    mgr->show_window(b, false);
    // The same barrier widget moves behind a; it is not made anew. Only when the last modal window
    // is hidden does the desktop drop it.
    EXPECT_EQ(desktop()->barrier(), barrier);
    EXPECT_EQ(desktop()->children(),
        (std::vector<gui_widget*> { record(tip)->frame(), record(a)->frame(), barrier, record(banner)->frame() }));
    mgr->show_window(a, false);
    EXPECT_EQ(desktop()->barrier(), nullptr);
    EXPECT_EQ(desktop()->children(), (std::vector<gui_widget*> { record(tip)->frame(), record(banner)->frame() }));
    // The stack keeps the hidden windows behind the visible ones of their layer.
    std::vector<gui_widget_controller*> order;
    // windows() also holds the hidden records, which children() leaves out. b and a keep their
    // order although b was hidden first.
    for (gui_floating_window_controller* r : desktop()->windows())
        order.push_back(r->content());
    EXPECT_EQ(order, (std::vector<gui_widget_controller*> { tip, b, a, banner }));
}

TEST_F(gui_floating_window_test, set_window_rect_keeps_the_minimum_and_maximum_sizes)
{
    // The limits work on the size, with the left and bottom edges held. 40 x 20 grows to 150 x 40,
    // giving 10 + 150 = 160 and 10 + 40 = 50; 890 x 890 shrinks to 400 x 300, giving 410 and 310.
    // The third is within the limits, and its negative left edge is kept: this call does not pull
    // a window back on screen.
    gui_widget_controller* a = add("a", { 0, 0, 10, 10 }, 1, gui_window_kind_none, true);
    mgr->set_window_min_size(a, 150, 40);
    mgr->set_window_max_size(a, 400, 300);
    struct row {
        gui_rect given;
        gui_rect expected;
    };
    const row rows[] = {
        { { 10, 10, 50, 30 }, { 10, 10, 160, 50 } },
        { { 10, 10, 900, 900 }, { 10, 10, 410, 310 } },
        { { -5, 20, 200, 100 }, { -5, 20, 200, 100 } },
    };
    for (const row& r : rows) {
        mgr->set_window_rect(a, r.given);
        gui_rect out {};
        mgr->get_window_rect(a, out);
        EXPECT_EQ(out, r.expected);
    }
}

TEST_F(gui_floating_window_test, positioning_modes_place_the_window_on_the_os_windows)
{
    // Two OS windows side by side, the second one smaller, so that a mode using the first window
    // gives another result than one using the area of both.
    os.rects = { { 0, 0, 1000, 800 }, { 1000, 0, 1600, 400 } };
    os.usages = { 0, 0 };
    gui_widget_controller* centred = add("c", { 0, 0, 200, 100 }, 1, gui_window_kind_none, true);
    gui_widget_controller* filled = add("f", { 0, 0, 10, 10 }, 1, gui_window_kind_none, true);
    gui_widget_controller* covering = add("v", { 0, 0, 10, 10 }, 6, gui_window_kind_none, true);
    gui_widget_controller* nowhere = add("n", { 5, 5, 10, 10 }, 1, gui_window_kind_none, true);
    mgr->set_window_max_size(filled, 600, 32767);
    mgr->set_window_positioning_mode(centred, gui_window_mode_centered, -1);
    mgr->set_window_positioning_mode(filled, gui_window_mode_fill, -1);
    mgr->set_window_positioning_mode(covering, gui_window_mode_cover, -1);
    mgr->set_window_positioning_mode(nowhere, gui_window_mode_fill, 3);
    EXPECT_EQ(record(nowhere)->m_monitor, 3);
    // The modes only say how to place a window; the rectangles are worked out in the frame, so
    // they are read after it.
    host.frame({ 0, 0, 1600, 800 });
    gui_rect out {};
    mgr->get_window_rect(centred, out);
    // Centred on the first OS window, 1000 x 800: (1000 - 200) / 2 = 400 and (800 - 100) / 2 =
    // 350.
    EXPECT_EQ(out, (gui_rect { 400, 350, 600, 450 }));
    mgr->get_window_rect(filled, out);
    // Fill takes the full height but only 600 of the 1000 in width, and centres that: (1000 - 600)
    // / 2 = 200, up to 800.
    EXPECT_EQ(out, (gui_rect { 200, 0, 800, 800 }));
    mgr->get_window_rect(covering, out);
    // Cover takes the area around both OS windows, which also includes the part above the smaller
    // one.
    EXPECT_EQ(out, (gui_rect { 0, 0, 1600, 800 }));
    mgr->get_window_rect(nowhere, out);
    // Monitor 3 does not exist here. The number is kept in the record, but the window gets an
    // empty rectangle instead of falling back to another OS window.
    EXPECT_EQ(out, gui_rect {});
    EXPECT_EQ(record(covering)->frame()->bounds(), (gui_rect { 0, 0, 1600, 800 }));

    // VR is refused with a warning in the log; the mode stays.
    char folder[] = "/tmp/gui_floating_window_XXXXXX";
    // mkdtemp writes the folder's real name over the X characters, so folder must be an array that
    // can be written to.
    ASSERT_NE(mkdtemp(folder), nullptr);
    debug_log_init(folder);
    mgr->set_window_positioning_mode(centred, gui_window_mode_vr, 0);
    // The log is shut down before the file is opened, so that the warning has been written out
    // when it is read.
    debug_log_shutdown();
    EXPECT_EQ(record(centred)->m_mode, gui_window_mode_centered);
    std::ifstream file(std::filesystem::path(folder) / "Corvida Installer Log.txt");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("VR: Warning: a plugin tried to put a window into VR mode when VR is disabled."),
        std::string::npos)
        << text.str();
    std::filesystem::remove_all(folder);
}

TEST_F(gui_floating_window_test, the_first_click_on_a_background_window_raises_it_and_the_second_reaches_its_content)
{
    // b is added last and lies in front of a on the same layer. The window on layer 4 is there to
    // show that raising stays within a layer.
    gui_widget_controller* a = add("a", { 100, 100, 300, 200 }, 1, gui_window_kind_framed, true);
    gui_widget_controller* list = add("list", { 700, 100, 800, 200 }, 4, gui_window_kind_none, true);
    gui_widget_controller* b = add("b", { 400, 100, 600, 200 }, 1, gui_window_kind_framed, true);
    host.frame(k_main);
    EXPECT_FALSE(desktop()->window_takes_clicks(a));
    EXPECT_TRUE(desktop()->window_takes_clicks(b));
    EXPECT_TRUE(record(b)->is_active_window());
    // This click only raises a: neither the press nor the release arrives at its content.
    click(150, 150);
    EXPECT_TRUE(log.empty());
    // a is now second, behind the window of the higher layer and in front of b.
    EXPECT_EQ(desktop()->windows().front()->content(), list);
    EXPECT_EQ(*std::next(desktop()->windows().begin()), record(a));
    EXPECT_TRUE(record(a)->is_active_window());
    // A layer-1 window under a layer-4 one takes clicks: the window in front of it is of a higher layer.
    click(150, 150);
    // By now b is the one in the background, so the first of these two clicks raises it and only
    // the second is logged.
    click(450, 150);
    click(450, 150);
    EXPECT_EQ(log, (std::vector<std::string> { "a:down 150,150 b0 n1", "a:up 150,150", "b:down 450,150 b0 n1",
                       "b:up 450,150" }));
}

TEST_F(gui_floating_window_test, frame_regions_of_a_framed_window)
{
    gui_widget_controller* a = add("a", { 100, 100, 300, 200 }, 1, gui_window_kind_framed, true);
    gui_floating_window_controller* rec = record(a);
    // Turns on the boxes, the edges and the drag area that the table expects; without these bits
    // the regions do not exist, as the end of the test shows.
    rec->m_style = 0x5f;
    gui_floating_window_frame* frame = rec->frame();
    struct row {
        // -1 is the content, -2 the outside of the frame and -3 no region. These negative rows
        // check just the rectangle, since the loop tries a point only for regions from 0 up.
        int32_t region;
        gui_rect expected;
        float x, y; // a point hit_test gives this region
    };
    // The frame adds 10 at the left, right and bottom and 40 at the top, so 100, 100, 300, 200
    // becomes 90, 90, 310, 240. The regions overlap: 10 covers the whole frame, so hit_test gives
    // it only where the others miss, as at 200, 150. The points for 0 and 1 lie on corners of the
    // boxes, which shows that the edges count as inside.
    const row rows[] = {
        { -1, { 100, 100, 300, 200 }, 0, 0 },
        { -2, { 90, 90, 310, 240 }, 0, 0 },
        { 0, { 100, 219, 112, 231 }, 112, 219 },
        { 1, { 283, 217, 300, 234 }, 283, 234 },
        { 2, { 90, 105, 105, 225 }, 90, 150 },
        { 3, { 90, 225, 105, 240 }, 95, 235 },
        { 4, { 105, 235, 295, 240 }, 200, 238 },
        { 5, { 295, 225, 310, 240 }, 305, 235 },
        { 6, { 295, 105, 310, 225 }, 305, 150 },
        { 7, { 295, 90, 310, 105 }, 305, 95 },
        { 8, { 105, 90, 295, 105 }, 200, 95 },
        { 9, { 90, 90, 105, 105 }, 95, 95 },
        { 10, { 90, 90, 310, 240 }, 200, 150 },
    };
    for (const row& r : rows) {
        gui_rect out {};
        ASSERT_TRUE(frame->region_rect(r.region, rec->m_rect, out)) << r.region;
        EXPECT_EQ(out, r.expected) << r.region;
        if (r.region >= 0) {
            EXPECT_EQ(frame->hit_test(r.x, r.y), r.region) << r.region;
        }
    }
    // Outside the frame.
    EXPECT_EQ(frame->hit_test(400, 400), -3);
    int32_t cursor = -1;
    EXPECT_EQ(frame->get_cursor(90, 150, cursor), gui_mouse_response::yes());
    EXPECT_STREQ(gui_cursor_name(cursor), "mc_handle");
    // 105, 225 lies in box 0 and also on the corner shared by the left edge and the corner region;
    // the box wins, and so does its cursor.
    EXPECT_EQ(frame->get_cursor(105, 225, cursor), gui_mouse_response::yes());
    EXPECT_STREQ(gui_cursor_name(cursor), "mc_button");
    EXPECT_EQ(frame->get_cursor(200, 150, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, 0);

    // Without the style bits only the content and the frame exist; the inset kind shrinks by 4; kind 0 has none.
    rec->m_style = 0;
    gui_rect out {};
    for (int32_t region = 0; region <= 10; ++region)
        EXPECT_FALSE(frame->region_rect(region, rec->m_rect, out)) << region;
    // With no regions left, a point inside the rectangle is plain content.
    EXPECT_EQ(frame->hit_test(200, 150), -1);
    rec->m_kind = gui_window_kind_inset;
    rec->m_style = 0x5f;
    // The inset kind has boxes but no left edge to drag, and its box lies inside the content's
    // rectangle instead of in a title bar.
    EXPECT_FALSE(frame->region_rect(2, rec->m_rect, out));
    ASSERT_TRUE(frame->region_rect(0, rec->m_rect, out));
    EXPECT_EQ(out, (gui_rect { 114, 175, 126, 187 }));
    // Shrunk by 4, the window starts at 104, so 102 is already outside it.
    EXPECT_EQ(frame->hit_test(102, 150), -3);
    rec->m_kind = gui_window_kind_none;
    EXPECT_FALSE(frame->region_rect(0, rec->m_rect, out));
    // The point that was over a box before now gets no cursor, since this kind has no frame to
    // answer for.
    EXPECT_EQ(frame->get_cursor(105, 225, cursor), gui_mouse_response::no());
}

TEST_F(gui_floating_window_test, drags_move_and_resize_within_the_desktop_and_the_size_limits)
{
    gui_widget_controller* a = add("a", { 100, 100, 300, 200 }, 1, gui_window_kind_framed, true);
    gui_floating_window_controller* rec = record(a);
    gui_floating_window_frame* frame = rec->frame();
    // The drag bar is needed by the first two rows, the resizable bit by the edge rows after them.
    rec->m_style = gui_window_style_drag_bar | gui_window_style_resizable;
    mgr->set_window_min_size(a, 150, 50);
    mgr->set_window_max_size(a, 250, 32767);
    struct row {
        gui_rect start;
        float press_x, press_y, to_x, to_y;
        gui_rect expected;
    };
    // Row one: the pointer stops at x 10, a move of 10 - 200 = -190, so 100 becomes -90. Row two:
    // it stops at y 10, a move of 10 - 230 = -220. Row three: the left edge would go to 205, but
    // the minimum width stops it at 300 - 150 = 150. Row four: the right edge stops at 100 + 250 =
    // 350. Row five: moves of -15 and -35 give 85 and 65.
    const row rows[] = {
        // The title bar, dragged far left: the pointer stops 10 inside the desktop's left edge.
        { { 100, 100, 300, 200 }, 200, 230, -500, 230, { -90, 100, 110, 200 } },
        // Far down: 10 above the desktop's bottom.
        { { 100, 100, 300, 200 }, 200, 230, 200, -500, { 100, -120, 300, -20 } },
        // The left edge past the minimum width: the right edge stays.
        { { 100, 100, 300, 200 }, 95, 150, 200, 150, { 150, 100, 300, 200 } },
        // The right edge past the maximum width.
        { { 100, 100, 300, 200 }, 305, 150, 500, 150, { 100, 100, 350, 200 } },
        // The bottom-left corner.
        { { 100, 100, 300, 200 }, 95, 95, 80, 60, { 85, 65, 300, 200 } },
    };
    for (const row& r : rows) {
        // Written straight to the record, so each row starts from its own rectangle. No frame runs
        // in between: the press finds its region from this rectangle.
        rec->m_rect = r.start;
        ASSERT_EQ(frame->mouse_down(r.press_x, r.press_y, 0, 1), gui_mouse_response::yes());
        EXPECT_EQ(frame->mouse_drag(r.to_x, r.to_y, 0), gui_mouse_response::yes());
        frame->click_up(r.to_x, r.to_y, 0);
        EXPECT_EQ(rec->m_rect, r.expected) << r.press_x << "," << r.press_y;
        // The release leaves no region pressed, so the next row starts clean of the last drag.
        EXPECT_EQ(frame->pressed_region(), -3);
    }
    // A resizable framed window larger than its OS window shrinks to it less 20 on the next drag.
    mgr->set_window_max_size(a, 32767, 32767);
    // The maximum width of 250 was lifted first, as it would hide the effect. The press and the
    // drag share one point in the title bar, so there is no movement, and the only change is the
    // width: 1280 - 20 = 1260.
    rec->m_rect = { 0, 0, 1400, 500 };
    ASSERT_EQ(frame->mouse_down(700, 530, 0, 1), gui_mouse_response::yes());
    (void)frame->mouse_drag(700, 530, 0);
    EXPECT_EQ(rec->m_rect, (gui_rect { 0, 0, 1260, 500 }));
    // Ends the press without a release, so the window is not left in the middle of a drag.
    frame->click_cancel(0);
}

TEST_F(gui_floating_window_test, keep_on_screen_leaves_at_least_fifty_units_on_the_os_window)
{
    gui_widget_controller* a = add("a", { 0, 0, 10, 10 }, 1, gui_window_kind_none, true);
    struct row {
        gui_rect start;
        gui_rect expected;
    };
    // A window off the right edge moves to 1280 - 50 = 1230, one off the left until its right edge
    // is at 50, and one off the bottom until its top is at 50. At the top the rule is stricter:
    // the whole height has to fit, so 100 units end at 768. The small window, 30 x 20, needs only
    // 20 showing: 1280 - 20 = 1260.
    const row rows[] = {
        { { 1270, 300, 1470, 400 }, { 1230, 300, 1430, 400 } },
        { { -190, 300, 10, 400 }, { -150, 300, 50, 400 } },
        { { 100, -90, 300, 10 }, { 100, -50, 300, 50 } },
        { { 100, 760, 300, 860 }, { 100, 668, 300, 768 } }, // never above the top
        { { 1275, 300, 1305, 320 }, { 1260, 300, 1290, 320 } }, // a small window: its smaller side, 20
        { { 600, 300, 800, 400 }, { 600, 300, 800, 400 } },
    };
    for (const row& r : rows) {
        // set_window_rect takes the position as it is, even mostly off screen; the separate call
        // after it brings the window back.
        mgr->set_window_rect(a, r.start);
        mgr->keep_window_on_screen(a);
        gui_rect out {};
        mgr->get_window_rect(a, out);
        EXPECT_EQ(out, r.expected);
    }
}

TEST_F(gui_floating_window_test, free_windows_follow_their_os_window_by_the_anchors)
{
    gui_widget_controller* a = add("a", { 100, 500, 300, 600 }, 1, gui_window_kind_none, true);
    gui_widget_controller* stretched = add("s", { 100, 100, 300, 200 }, 1, gui_window_kind_none, true);
    // With these anchors the right edge follows the OS window's right edge while the bottom stays
    // put, so the window stretches instead of moving.
    record(stretched)->m_anchor_right = 1.0f;
    record(stretched)->m_anchor_bottom = 0.0f;
    gui_widget_controller* covering = add("v", { 0, 0, 10, 10 }, 6, gui_window_kind_none, true);
    mgr->set_window_positioning_mode(covering, gui_window_mode_cover, -1);
    // The first frame gives the manager the size of the OS window from which the later change is
    // measured.
    host.frame(k_main);
    // Grows by 20 in width and 100 in height. The pretended window and the desktop given to the
    // frame have to change together.
    os.rects[0] = { 0, 0, 1300, 868 };
    host.frame({ 0, 0, 1300, 868 });
    gui_rect out {};
    mgr->get_window_rect(a, out);
    // With the default anchors the window keeps its distance from the top: up by the full 100,
    // with nothing changed sideways.
    EXPECT_EQ(out, (gui_rect { 100, 600, 300, 700 }));
    mgr->get_window_rect(stretched, out);
    // The left and bottom edges stay at 100. The right edge moves by 20 to 320 and the top by 100
    // to 300.
    EXPECT_EQ(out, (gui_rect { 100, 100, 320, 300 }));
    mgr->get_window_rect(covering, out);
    EXPECT_EQ(out, (gui_rect { 0, 0, 1300, 868 }));
    // A window left with only 10 units on the OS window comes back by 50 after the next change.
    mgr->set_window_rect(a, { 1290, 600, 1490, 700 });
    os.rects[0] = { 0, 0, 1300, 900 };
    host.frame({ 0, 0, 1300, 900 });
    mgr->get_window_rect(a, out);
    // The height grew by 32, so 600 becomes 632, and then the left edge is pulled in to 1300 - 50
    // = 1250.
    EXPECT_EQ(out, (gui_rect { 1250, 632, 1450, 732 }));
}

TEST_F(gui_floating_window_test, the_pop_out_box_moves_a_window_into_an_os_window_of_its_own_and_back)
{
    // The limits of an OS window are scaled while its rectangle is not, so a scale other than 1
    // shows which numbers go through it.
    host.ui_scale = 1.5f;
    gui_widget_controller* a = add("a", { 100, 100, 400, 300 }, 1, gui_window_kind_edges, true);
    gui_floating_window_controller* rec = record(a);
    rec->m_style = gui_window_style_pop_out_box | gui_window_style_os_resizable;
    rec->m_title = "Tools";
    mgr->set_window_min_size(a, 200, 100);
    gui_floating_window_frame* frame = rec->frame();
    // The press only marks region 1, the pop-out box; the window moves on the release.
    ASSERT_EQ(frame->mouse_down(375, 280, 0, 1), gui_mouse_response::yes());
    EXPECT_EQ(frame->pressed_region(), 1);
    frame->click_up(375, 280, 0);
    ASSERT_EQ(os.made.size(), 1U);
    const pretended_os_windows::created& made = os.made[0];
    EXPECT_FALSE(made.fullscreen);
    EXPECT_EQ(made.rect, (gui_rect { 100, 100, 400, 300 }));
    EXPECT_EQ(made.monitor, 0);
    // 200 x 1.5 = 300 and 100 x 1.5 = 150. The maximum was left at its default: 32767 x 1.5 =
    // 49150.5, cut to 49150.
    EXPECT_EQ(made.min_width, 300);
    EXPECT_EQ(made.min_height, 150);
    EXPECT_EQ(made.max_width, 49150);
    EXPECT_EQ(made.max_height, 49150);
    EXPECT_TRUE(made.resizable);
    EXPECT_EQ(made.title, "Tools");
    EXPECT_TRUE(mgr->is_window_popped_out(a));
    // The corner on the desktop is saved before the window leaves, since its rectangle follows the
    // OS window from then on.
    EXPECT_EQ(rec->m_saved_left, 100);
    EXPECT_EQ(rec->m_saved_bottom, 100);

    // The user moves and resizes the OS window; the window follows it.
    os.rects[1] = { 500, 500, 900, 800 };
    host.frame(k_main);
    gui_rect out {};
    mgr->get_window_rect(a, out);
    EXPECT_EQ(out, (gui_rect { 500, 500, 900, 800 }));
    // The box moved with the window's top right corner, 25 to the left and 20 down: 900 - 25 = 875
    // and 800 - 20 = 780. The same box now brings the window back.
    ASSERT_EQ(frame->mouse_down(875, 780, 0, 1), gui_mouse_response::yes());
    frame->click_up(875, 780, 0);
    EXPECT_FALSE(mgr->is_window_popped_out(a));
    EXPECT_EQ(os.destroyed, (std::vector<int32_t> { 2 }));
    EXPECT_EQ(rec->m_os_window, nullptr);
    mgr->get_window_rect(a, out);
    // The saved corner 100, 100 with the size the user gave the OS window, 400 x 300.
    EXPECT_EQ(out, (gui_rect { 100, 100, 500, 400 }));

    // A framed window's limits include its frame; its rectangle lies 10 inside the OS window.
    gui_widget_controller* b = add("b", { 100, 100, 400, 300 }, 1, gui_window_kind_framed, true);
    mgr->set_window_min_size(b, 200, 100);
    mgr->set_window_positioning_mode(b, gui_window_mode_popped_out, 0);
    ASSERT_EQ(os.made.size(), 2U);
    // The frame adds 10 on each side before the scale: (200 + 20) x 1.5 = 330 and (100 + 20) x 1.5
    // = 180.
    EXPECT_EQ(os.made[1].min_width, 330);
    EXPECT_EQ(os.made[1].min_height, 180);
    EXPECT_FALSE(os.made[1].resizable);
    host.frame(k_main);
    mgr->get_window_rect(b, out);
    EXPECT_EQ(out, (gui_rect { 110, 110, 390, 290 }));
    // The frame fills the OS window exactly, while the content's rectangle is 10 smaller on each
    // side; popped out, the top has no taller title area.
    EXPECT_EQ(record(b)->frame()->bounds(), (gui_rect { 100, 100, 400, 300 }));

    // The user closes the OS window: back on the desktop, closed.
    os.closed_callbacks[1]();
    EXPECT_FALSE(mgr->is_window_popped_out(b));
    EXPECT_FALSE(mgr->is_window_visible(b));
    EXPECT_EQ(os.destroyed, (std::vector<int32_t> { 2, 3 }));

    // Full screen: an OS window of its own on the monitor, without limits; back to the saved place.
    mgr->set_window_rect(b, { 50, 60, 350, 260 });
    mgr->set_window_positioning_mode(b, gui_window_mode_fullscreen, 1);
    ASSERT_EQ(os.made.size(), 3U);
    EXPECT_TRUE(os.made[2].fullscreen);
    EXPECT_EQ(os.made[2].monitor, 1);
    EXPECT_EQ(os.made[2].min_width, 0);
    EXPECT_EQ(os.made[2].max_width, 0);
    EXPECT_EQ(record(b)->m_mode, gui_window_mode_fullscreen);
    mgr->set_window_rect(b, { 0, 0, 300, 200 });
    mgr->set_window_positioning_mode(b, gui_window_mode_free, 1);
    mgr->get_window_rect(b, out);
    EXPECT_EQ(out, (gui_rect { 50, 60, 350, 260 }));
    EXPECT_EQ(os.destroyed, (std::vector<int32_t> { 2, 3, 4 }));
}

TEST_F(gui_floating_window_test, a_pop_out_without_an_os_window_keeps_the_previous_mode)
{
    struct row {
        const char* what;
        bool refuse;
        bool nothing_maps;
        gui_rect start;
        size_t made;
        int32_t mode;
        gui_rect expected;
    };
    // Row one: the attempt is made and refused. Row two: no OS window lies under the rectangle and
    // none can be found, so no attempt is made. Row three: 5000, 5000 is off the screen, so the
    // window is moved with its corner 200 inside the main window's right and top edges, 1280 - 200
    // = 1080 and 768 - 200 = 568, and then popped out.
    const row rows[] = {
        { "refused", true, false, { 100, 100, 150, 150 }, 1, gui_window_mode_centered, { 100, 100, 150, 150 } },
        { "on no window", false, true, { 100, 100, 150, 150 }, 0, gui_window_mode_centered, { 100, 100, 150, 150 } },
        { "moved onto the main window", false, false, { 5000, 5000, 5300, 5100 }, 1, gui_window_mode_popped_out,
            { 1080, 568, 1380, 668 } },
    };
    for (const row& r : rows) {
        // Resets the pretended windows in place. The installed services point to this object, so
        // they work on the fresh state from here on.
        os = pretended_os_windows {};
        os.refuse = r.refuse;
        os.nothing_maps = r.nothing_maps;
        gui_widget_controller* a = add(r.what, { 0, 0, 10, 10 }, 1, gui_window_kind_none, true);
        gui_floating_window_controller* rec = record(a);
        // Mode and rectangle are written directly, so no frame centres the window. The minimum
        // width of 300 set afterwards does not widen the 50-wide rectangles, which is why the
        // first two rows expect them unchanged.
        rec->m_mode = gui_window_mode_centered;
        rec->m_rect = r.start;
        mgr->set_window_min_size(a, 300, 20);
        mgr->set_window_positioning_mode(a, gui_window_mode_popped_out, 0);
        EXPECT_EQ(os.made.size(), r.made) << r.what;
        EXPECT_EQ(rec->m_mode, r.mode) << r.what;
        EXPECT_EQ(rec->m_rect, r.expected) << r.what;
        // The handle and the mode have to agree: a window without an OS window must not say that
        // it is popped out.
        EXPECT_EQ(rec->m_os_window != nullptr, r.mode == gui_window_mode_popped_out) << r.what;
    }
}

TEST_F(gui_floating_window_test, select_window_by_mouse_picks_the_front_window_under_the_click_past_help_tips)
{
    // Counts the calls as well as keeping the result, because a null pick is a valid answer and
    // looks the same as no call at all.
    int32_t calls = 0;
    gui_widget_controller* picked = nullptr;
    const auto pick = [&](gui_widget_controller* content) {
        ++calls;
        picked = content;
    };
    mgr->select_window_by_mouse(pick);
    // The catcher is itself a window on the tool layer, so it shows up in the stack until the pick
    // is done.
    ASSERT_EQ(desktop()->windows().size(), 1U);
    EXPECT_EQ(desktop()->windows().front()->m_layer, gui_window_layer_tool);
    host.frame(k_main);
    click(640, 400);
    host.frame(k_main);
    EXPECT_EQ(calls, 1);
    // A click on the empty desktop still calls back, once, with null.
    EXPECT_EQ(picked, nullptr);
    EXPECT_TRUE(desktop()->windows().empty());

    gui_widget_controller* a = add("a", { 100, 100, 300, 200 }, 1, gui_window_kind_none, true);
    (void)add("tip", { 120, 120, 200, 180 }, 5, gui_window_kind_none, true);
    mgr->select_window_by_mouse(pick);
    host.frame(k_main);
    click(150, 150);
    host.frame(k_main);
    EXPECT_EQ(calls, 2);
    // The tip on layer 5 lies in front of a at this point and is passed over; the catcher's own
    // window is not the answer either.
    EXPECT_EQ(picked, a);
    EXPECT_TRUE(log.empty());
    // Only a and the tip are left, as the catcher's window has gone.
    EXPECT_EQ(desktop()->windows().size(), 2U);
}

// The catcher holds the whole press: the window behind gets neither the press nor the drag, and the pick happens
// on the release, at the release point, after which the catcher's window goes.
TEST_F(gui_floating_window_test, the_click_catcher_picks_on_the_release_and_keeps_the_press_from_the_window_behind)
{
    // a and b lie apart, so the press at x 150 and the release at x 450 point at different windows
    // and the pick shows which of the two counts.
    gui_widget_controller* a = add("a", { 100, 100, 300, 200 }, 1, gui_window_kind_none, true);
    gui_widget_controller* b = add("b", { 400, 100, 600, 200 }, 1, gui_window_kind_none, true);
    int32_t calls = 0;
    gui_widget_controller* picked = nullptr;
    mgr->select_window_by_mouse([&](gui_widget_controller* content) {
        ++calls;
        picked = content;
    });
    ASSERT_EQ(desktop()->windows().size(), 3U);
    gui_widget_controller* catcher = desktop()->windows().front()->content();
    ASSERT_NE(dynamic_cast<click_fwd_widget_controller*>(catcher), nullptr);
    EXPECT_EQ(catcher->describe(), "WC:click fwd");
    host.frame(k_main);
    // Drops whatever the probes logged while the catcher came up, so that later entries come from
    // this click alone.
    log.clear();

    host.now += 1.0;
    gui_mouse_event event { 150, 150, 0, 1, host.now };
    (void)gui_mouse_down(event, 1);
    // A frame in the middle of the click: a catcher that went on the press would be gone here, and
    // the drag and release would reach the windows behind.
    host.frame(k_main);
    EXPECT_EQ(calls, 0) << "the press picks nothing";
    ASSERT_TRUE(mgr->has_window(catcher)) << "the catcher stays for the rest of the click";
    EXPECT_EQ(gui_pressed_widget(0), catcher->root_widget());
    // A reference to the desktop's own list and not a copy, so it shows the frames as they are
    // now.
    const std::vector<gui_widget*>& frames = desktop()->children();
    EXPECT_NE(std::find(frames.begin(), frames.end(), record(catcher)->frame()), frames.end());
    // The same event goes on with only x changed: the drag and the release both happen over b.
    event.x = 450;
    (void)gui_mouse_drag(event);
    host.frame(k_main);
    EXPECT_EQ(calls, 0);
    (void)gui_mouse_up(event);
    host.frame(k_main);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(picked, b);
    EXPECT_NE(picked, a);
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_EQ(desktop()->windows().size(), 2U);
}

// A help tip that comes and goes in front of the window with the keyboard focus leaves the focus where it was:
// the window's widget keeps it without losing it once, and keys still reach it.
TEST_F(gui_floating_window_test, a_help_tip_coming_and_going_leaves_the_keyboard_focus_where_it_was)
{
    gui_widget_controller* main = add("main", { 0, 0, 1280, 768 }, gui_window_layer_modal, gui_window_kind_none, true);
    gui_widget_controller* tip
        = add("tip", { 120, 120, 200, 180 }, gui_window_layer_help_tip, gui_window_kind_none, false);
    host.frame(k_main);
    // The cast holds because make_content gives each content a probe widget as its root. It has to
    // be made focusable before it can take the focus.
    auto* field = static_cast<gui_probe_widget*>(main->root_widget());
    field->focusable = true;
    ASSERT_TRUE(gui_take_focus(field));

    // Twice round, so that a second showing of the same record is covered as well as the first.
    for (const bool shown : { true, false, true, false }) {
        SCOPED_TRACE(shown ? "tip shown" : "tip hidden");
        mgr->show_window(tip, shown);
        host.frame(k_main);
        const std::vector<gui_widget*>& frames = desktop()->children();
        EXPECT_EQ(std::find(frames.begin(), frames.end(), record(tip)->frame()) != frames.end(), shown);
        EXPECT_EQ(gui_focus_target(), field);
    }
    // The probe writes an entry when it loses the focus, so an empty log means that it did not
    // lose it even for a moment, which the check of the target alone would miss.
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_TRUE(gui_dispatch_key(27, 27, gui_key_down));
    EXPECT_EQ(log, (std::vector<std::string> { "main:key 27/27" }));
    log.clear();

    // A window in front with the focus, hidden again (a closed sign-in window), gives the focus back to the window
    // now in front instead of leaving it with the manager, where keys reach nobody.
    gui_widget_controller* dialog
        = add("dialog", { 300, 300, 500, 400 }, gui_window_layer_modal, gui_window_kind_none, true);
    host.frame(k_main);
    // Taking the focus for the dialog makes the field lose it, which is logged; the log is emptied
    // before the last key for that reason.
    ASSERT_TRUE(gui_take_focus(dialog));
    mgr->show_window(dialog, false);
    host.frame(k_main);
    // The field was not asked to take the focus again: hiding the dialog is enough to give it
    // back.
    EXPECT_EQ(gui_focus_target(), field);
    log.clear();
    EXPECT_TRUE(gui_dispatch_key(13, 13, gui_key_down));
    EXPECT_EQ(log, (std::vector<std::string> { "main:key 13/13" }));
}

TEST_F(gui_floating_window_test, deleting_a_content_controller_takes_its_window_down)
{
    gui_widget_controller* a = add("a", { 100, 100, 300, 200 }, 2, gui_window_kind_framed, true);
    gui_widget_controller* b = add("b", { 100, 100, 300, 200 }, 2, gui_window_kind_framed, false);
    host.frame(k_main);
    // Both are taken off the fixture's list before they are deleted, so that its destructor does
    // not delete them again.
    std::erase(contents, a);
    std::erase(contents, b);
    delete a;
    EXPECT_FALSE(mgr->has_window(a));
    EXPECT_TRUE(desktop()->children().empty());
    // a was the only visible modal window, so its barrier goes with it.
    EXPECT_EQ(desktop()->barrier(), nullptr);
    // b was hidden, so it had no frame on the desktop, but its record was still in the stack until
    // now.
    delete b;
    EXPECT_TRUE(desktop()->windows().empty());
    host.frame(k_main);
}

// The frame's drawing into a recording context.
class gui_floating_window_draw : public gui_draw_fixture {
protected:
    // The content goes before the manager that holds its window, and a frame clears the remains.
    // The base class comes last, because it takes down the 2D state. content is null if a test
    // made none, and deleting null does nothing.
    void TearDown() override
    {
        delete content;
        mgr.reset();
        host.frame(k_main);
        gui_draw_fixture::TearDown();
    }

    gui_test_host host;
    pretended_os_windows os;
    // The initialisers run in the order of declaration: os, then its services, then the manager.
    // Moving mgr above this line would build it without the pretended windows.
    UTL_scoped_services<gui_os_window_services> os_scope { os.services() };
    std::unique_ptr<gui_floating_window_mgr> mgr = std::make_unique<gui_floating_window_mgr>();
    gui_widget_controller* content = nullptr;
};

TEST_F(gui_floating_window_draw, a_framed_window_draws_its_title_and_boxes_and_halves_a_pressed_box)
{
    // No log is needed here, as the test looks at what is drawn and not at what the probe
    // receives.
    content = make_content(nullptr, "a", { 100, 100, 300, 200 });
    mgr->add_window(content, 1, gui_window_kind_framed, true);
    mgr->set_window_style(content, gui_window_style_close_box | gui_window_style_pop_out_box);
    mgr->set_window_title(content, "Settings");
    gui_set_root_controller(mgr.get(), 0);
    host.frame(k_main);
    gui_floating_window_frame* frame = mgr->find_window(content)->frame();
    EXPECT_EQ(frame->bounds(), (gui_rect { 90, 90, 310, 240 }));
    EXPECT_EQ(frame->get_text(), "Settings");
    // Brings the context back to its starting state, so that the draw does not depend on anything
    // set before it.
    m_context->reset_state();
    gui_draw_widget_tree(*m_context, mgr->desktop(), 1.0f, k_main, k_main, true);
    ASSERT_EQ(host.font_text_draws.size(), 1U);
    const gui_font_text_draw& title = host.font_text_draws[0].draw;
    EXPECT_EQ(host.font_text_draws[0].text, "Settings");
    EXPECT_EQ(title.font, 6);
    EXPECT_EQ(title.colour, 51);
    EXPECT_EQ(title.outline_colour, 22);
    EXPECT_EQ(title.alignment, 1);
    // The middle of the content, 100 .. 300, which fits the centred alignment.
    EXPECT_EQ(title.x, 200.0f);
    // Centred between the content's top + 10 and the frame's top: (210 + 240) / 2 less half the ascent.
    EXPECT_EQ(title.baseline, 220.0f);
    EXPECT_EQ(title.alpha, 0.5f);
    ASSERT_EQ(host.skin_draws.size(), 2U);
    EXPECT_EQ(host.skin_draws[0].image, "floating_window.png");
    // The same rectangle as region 0 in the region test, and the second draw has that of region 1.
    // The two boxes take different cells of one image of 3 columns and 2 rows.
    EXPECT_EQ(host.skin_draws[0].draw.rect, (gui_rect { 100, 219, 112, 231 }));
    EXPECT_EQ(host.skin_draws[0].draw.column, 0);
    EXPECT_EQ(host.skin_draws[0].draw.row, 1);
    EXPECT_EQ(host.skin_draws[0].draw.columns, 3);
    EXPECT_EQ(host.skin_draws[0].draw.rows, 2);
    EXPECT_EQ(host.skin_draws[0].draw.alpha, 1.0f);
    EXPECT_EQ(host.skin_draws[1].draw.rect, (gui_rect { 283, 217, 300, 234 }));
    EXPECT_EQ(host.skin_draws[1].draw.column, 1);
    EXPECT_EQ(host.skin_draws[1].draw.row, 0);
    // The background was drawn last, in the window's alpha.
    EXPECT_EQ(m_context->color()[3], 1.0f);

    // 105, 225 lies in the first box, 100 .. 112 by 219 .. 231. The press is held during the
    // second draw.
    ASSERT_EQ(frame->mouse_down(105, 225, 0, 1), gui_mouse_response::yes());
    // Only the skin draws are emptied, since the title is not checked again.
    host.skin_draws.clear();
    gui_draw_widget_tree(*m_context, mgr->desktop(), 1.0f, k_main, k_main, true);
    ASSERT_EQ(host.skin_draws.size(), 2U);
    // Only the pressed box is drawn at half strength; the other one keeps its full alpha.
    EXPECT_EQ(host.skin_draws[0].draw.alpha, 0.5f);
    EXPECT_EQ(host.skin_draws[1].draw.alpha, 1.0f);
    // Ends the press without a release on the box, so the box does not act before the teardown.
    frame->click_cancel(0);
}

} // namespace
