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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr gui_rect k_main { 0, 0, 1280, 768 };

// The shell's OS windows as a list of rectangles; index 0 is the main window. create_window appends one (usage 3)
// and answers its index + 1 as the handle; a null handle when refused.
struct pretended_os_windows {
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
    std::vector<gui_rect> rects { k_main };
    std::vector<int32_t> usages { 0 };
    std::vector<std::function<void()>> closed_callbacks;
    std::vector<created> made;
    std::vector<int32_t> destroyed;
    bool refuse = false;
    bool nothing_maps = false;

    gui_os_window_services services()
    {
        return gui_os_window_services {
            .window_count = [this] { return static_cast<int32_t>(rects.size()); },
            .window_at =
                [this](int32_t index, gui_rect& bounds, int32_t& usage) {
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
                    for (const gui_rect& r : rects)
                        if (!r.intersect(rect).is_empty())
                            return true;
                    return false;
                },
            .create_window =
                [this](bool fullscreen, const gui_rect& rect, int32_t monitor, int32_t min_width, int32_t min_height,
                    int32_t max_width, int32_t max_height, bool resizable, const std::string& title,
                    std::function<void()> closed) -> gui_os_window {
                made.push_back({ fullscreen, rect, monitor, min_width, min_height, max_width, max_height, resizable, title });
                if (refuse)
                    return nullptr;
                rects.push_back(rect);
                usages.push_back(gui_os_window_usage_popout);
                closed_callbacks.push_back(std::move(closed));
                return reinterpret_cast<gui_os_window>(static_cast<intptr_t>(rects.size()));
            },
            .destroy_window =
                [this](gui_os_window window) { destroyed.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(window))); },
            .os_window_bounds =
                [this](gui_os_window window, gui_rect& out) {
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
        mgr.reset();
        host.frame(k_main);
    }

    gui_widget_controller* add(const std::string& name, const gui_rect& rect, int32_t layer, int32_t kind, bool show)
    {
        gui_widget_controller* content = make_content(&log, name, rect);
        contents.push_back(content);
        mgr->add_window(content, layer, kind, show);
        return content;
    }

    gui_floating_window_controller* record(gui_widget_controller* content) const { return mgr->find_window(content); }
    gui_desktop_widget* desktop() const { return mgr->desktop(); }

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
    UTL_scoped_services<gui_os_window_services> m_os_scope;
};

TEST_F(gui_floating_window_test, a_window_added_hidden_takes_no_clicks_until_shown_and_hiding_keeps_its_record)
{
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

    mgr->show_window(a, false);
    EXPECT_FALSE(mgr->is_window_visible(a));
    EXPECT_EQ(rec->parent_controller(), nullptr);
    EXPECT_TRUE(desktop()->children().empty());
    EXPECT_TRUE(mgr->has_window(a));

    mgr->remove_window(a, 0);
    EXPECT_FALSE(mgr->has_window(a));
    EXPECT_EQ(a->parent_controller(), nullptr);
    EXPECT_EQ(a->root_widget()->parent(), nullptr);
    gui_rect out { 1, 2, 3, 4 };
    mgr->get_window_rect(a, out);
    EXPECT_EQ(out, gui_rect {});
    host.frame(k_main);
}

TEST_F(gui_floating_window_test, the_barrier_lies_behind_the_front_modal_window_and_goes_with_the_last_one)
{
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
    EXPECT_TRUE(desktop()->prepare_child_draw(2, barrier, barrier->bounds()));
    EXPECT_EQ(barrier->alpha(), 1.0f);
    // Half-faded front window: the barrier folds both modal windows in.
    record(b)->frame()->set_alpha(0.5f);
    (void)desktop()->prepare_child_draw(2, barrier, barrier->bounds());
    EXPECT_EQ(barrier->alpha(), 1.0f);
    record(b)->frame()->set_alpha(1.0f);

    host.frame(k_main);
    EXPECT_EQ(barrier->bounds(), k_main);
    click(150, 150); // on a, behind the barrier
    click(250, 250); // on b, in front
    EXPECT_EQ(log, (std::vector<std::string> { "b:down 250,250 b0 n1", "b:up 250,250" }));

    mgr->show_window(b, false);
    EXPECT_EQ(desktop()->barrier(), barrier);
    EXPECT_EQ(desktop()->children(),
        (std::vector<gui_widget*> { record(tip)->frame(), record(a)->frame(), barrier, record(banner)->frame() }));
    mgr->show_window(a, false);
    EXPECT_EQ(desktop()->barrier(), nullptr);
    EXPECT_EQ(desktop()->children(), (std::vector<gui_widget*> { record(tip)->frame(), record(banner)->frame() }));
    // The stack keeps the hidden windows behind the visible ones of their layer.
    std::vector<gui_widget_controller*> order;
    for (gui_floating_window_controller* r : desktop()->windows())
        order.push_back(r->content());
    EXPECT_EQ(order, (std::vector<gui_widget_controller*> { tip, b, a, banner }));
}

TEST_F(gui_floating_window_test, set_window_rect_keeps_the_minimum_and_maximum_sizes)
{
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
    host.frame({ 0, 0, 1600, 800 });
    gui_rect out {};
    mgr->get_window_rect(centred, out);
    EXPECT_EQ(out, (gui_rect { 400, 350, 600, 450 }));
    mgr->get_window_rect(filled, out);
    EXPECT_EQ(out, (gui_rect { 200, 0, 800, 800 }));
    mgr->get_window_rect(covering, out);
    EXPECT_EQ(out, (gui_rect { 0, 0, 1600, 800 }));
    mgr->get_window_rect(nowhere, out);
    EXPECT_EQ(out, gui_rect {});
    EXPECT_EQ(record(covering)->frame()->bounds(), (gui_rect { 0, 0, 1600, 800 }));

    // VR is refused; the mode stays.
    mgr->set_window_positioning_mode(centred, gui_window_mode_vr, 0);
    EXPECT_EQ(record(centred)->m_mode, gui_window_mode_centered);
}

} // namespace
