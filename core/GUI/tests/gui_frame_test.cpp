// The frame cycle: the order of the passes, deferred calls, timers and scheduled calls (also when one of them
// stops or deletes another), the modal frame and the suspension, the overlay widget, the image release hook, the
// tunables, and the drawing of a tree (order, decorators, scissor, text flushes, the frame's labels).
//
// Drawing runs on the recording back end (a device of CPU objects), so the scissor that reaches the 2D context
// and the device is the real one, without a Vulkan device.

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_draw_fixture.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/debug/tunables.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/tests/gfx_recording_commands.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One namespace per test file: the test program is built as one unit.
namespace gui_frame_tests {

constexpr gui_rect k_window { 0, 0, 400, 300 };

class counting_timer : public gui_timer {
public:
    counting_timer(float interval, std::vector<std::string>* log, std::string name)
        : gui_timer(interval)
        , m_log(log)
        , m_name(std::move(name))
    {
    }
    std::function<void()> on_fire;
    int32_t fired = 0;
    void fire() override
    {
        ++fired;
        if (m_log)
            m_log->push_back(m_name);
        if (on_fire)
            on_fire();
    }

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

class overlay_probe : public gui_widget {
public:
    overlay_probe(std::vector<std::string>* log, std::string name)
        : gui_widget(nullptr, 0)
        , m_log(log)
        , m_name(std::move(name))
    {
    }
    void overlay_dismissed() override { m_log->push_back(m_name + " dismissed"); }
    void draw_overlay(OGL_draw_context&) override { m_log->push_back(m_name + " overlay"); }

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

// The scissor as the context holds it when something draws.
std::string scissor_text(const OGL_draw_context& context)
{
    if (context.scissor_state() != 1)
        return "off";
    const std::array<float, 4>& s = context.scissor();
    return std::to_string(int(s[0])) + "," + std::to_string(int(s[1])) + " " + std::to_string(int(s[2])) + "x"
        + std::to_string(int(s[3]));
}

class draw_probe : public gui_widget {
public:
    draw_probe(std::vector<std::string>* log, std::string name, gui_widget* parent, int32_t flags, gui_rect rect)
        : gui_widget(parent, flags)
        , m_log(log)
        , m_name(std::move(name))
    {
        set_bounds(rect);
    }
    void draw(OGL_draw_context& context, const gui_rect&, const gui_rect& visible) override
    {
        m_log->push_back(m_name + " [" + scissor_text(context) + "] visible " + std::to_string(visible.left) + ","
            + std::to_string(visible.bottom) + "," + std::to_string(visible.right) + "," + std::to_string(visible.top));
    }
    bool prepare_child_draw(int32_t index, gui_widget*, const gui_rect&) override
    {
        m_log->push_back(m_name + " prepares " + std::to_string(index));
        return true;
    }

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

class draw_decorator : public gui_decorator {
public:
    draw_decorator(std::vector<std::string>* log, std::string name, bool visible = true)
        : m_log(log)
        , m_name(std::move(name))
        , m_visible(visible)
    {
    }
    void draw_below(OGL_draw_context&, const gui_rect&, const gui_rect&, float alpha) override
    {
        m_log->push_back(m_name + " below " + std::to_string(int(alpha * 100)));
    }
    void draw_above(OGL_draw_context&, const gui_rect&, const gui_rect&, float) override
    {
        m_log->push_back(m_name + " above");
    }
    bool is_visible() const override { return m_visible; }

private:
    std::vector<std::string>* m_log;
    std::string m_name;
    bool m_visible;
};


// ---- Deferred calls ----

TEST(gui_frame, deferred_calls_run_in_the_post_pass_in_order_with_calls_deferred_meanwhile)
{
    gui_test_host host;
    std::vector<std::string> log;
    gui_defer_call([&] {
        log.push_back("first");
        gui_defer_call([&] { log.push_back("deferred by first"); });
    });
    gui_defer_call([&] { log.push_back("second"); });
    gui_update_frame(k_window);
    EXPECT_TRUE(log.empty()) << "not before the post pass";
    EXPECT_EQ(gui_post_frame(), 0);
    EXPECT_EQ(log, (std::vector<std::string> { "first", "second", "deferred by first" }));
    EXPECT_EQ(host.cursor_updates, 1);
}

TEST(gui_frame, a_modal_frame_holds_timers_deferred_calls_and_deletions_until_the_next_normal_frame)
{
    gui_test_host host;
    std::vector<std::string> log;
    counting_timer timer(0.5f, &log, "timer");
    timer.start();
    gui_defer_call([&] { log.push_back("deferred"); });
    auto* closed = new gui_widget_controller("closed");
    closed->close_later();
    host.now = 1.0;

    gui_set_modal_frame(true);
    gui_suspend_deferred();
    gui_update_frame(k_window);
    (void)gui_post_frame();
    gui_resume_deferred();
    gui_set_modal_frame(false);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(gui_frame_counter(), 1) << "the counter runs in modal frames too";

    // The synchronous dialog loop runs the deferred calls whatever the suspension.
    gui_suspend_deferred();
    gui_run_deferred_calls();
    gui_resume_deferred();
    EXPECT_EQ(log, (std::vector<std::string> { "deferred" }));

    // The modal flag alone stops the timers.
    gui_set_modal_frame(true);
    gui_tick_timers();
    gui_set_modal_frame(false);
    EXPECT_EQ(timer.fired, 0);

    host.frame(k_window); // deletes the closed controller (leak check)
    EXPECT_EQ(log, (std::vector<std::string> { "deferred", "timer" }));
}

// ---- Timers ----

TEST(gui_frame, a_stalled_timer_catches_up_one_firing_per_frame)
{
    gui_test_host host;
    counting_timer timer(0.5f, nullptr, "t");
    host.now = 10.0;
    timer.start();
    timer.start(); // already active: the start time stays
    EXPECT_TRUE(timer.is_active());
    host.frame(k_window, 0.25);
    EXPECT_EQ(timer.fired, 0);
    host.frame(k_window, 2.0); // 12.25: four intervals due
    std::vector<int32_t> fired { timer.fired };
    for (int i = 0; i < 4; ++i) {
        host.frame(k_window);
        fired.push_back(timer.fired);
    }
    EXPECT_EQ(fired, (std::vector<int32_t> { 1, 2, 3, 4, 4 }));
    EXPECT_FLOAT_EQ(timer.last_time(), 12.0f);
    timer.stop();
    host.frame(k_window, 5.0);
    EXPECT_EQ(timer.fired, 4);
}

TEST(gui_frame, timers_stopped_or_deleted_by_another_timer_in_the_same_tick_do_not_fire)
{
    // Under ASan: the tick must not touch a timer deleted by another one's fire, nor one that deletes itself.
    gui_test_host host;
    std::vector<std::string> log;
    // Address order decides who fires first: take the lower address as the killer.
    auto* x = new counting_timer(0.0f, &log, "x");
    auto* y = new counting_timer(0.0f, &log, "y");
    auto* z = new counting_timer(0.0f, &log, "z");
    std::array<counting_timer*, 3> sorted { x, y, z };
    std::sort(sorted.begin(), sorted.end());
    counting_timer* first = sorted[0];
    counting_timer* stopped = sorted[1];
    counting_timer* deleted = sorted[2];
    first->on_fire = [&] {
        stopped->stop();
        delete deleted;
        deleted = nullptr;
    };
    for (counting_timer* t : sorted)
        t->start();
    gui_tick_timers();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(first->fired, 1);
    EXPECT_EQ(stopped->fired, 0);
    EXPECT_FALSE(stopped->is_active());

    // A timer deleting itself in fire.
    first->on_fire = [&] { delete first; };
    gui_tick_timers();
    delete stopped;
}

TEST(gui_frame, scheduled_calls_fire_once_and_are_deleted_in_the_same_tick)
{
    gui_test_host host;
    auto token = std::make_shared<int>(0);
    int32_t calls = 0;
    gui_scheduled_call* call = gui_schedule_call([&calls, token] { ++calls; }, 0.0f);
    EXPECT_TRUE(call->is_active());
    EXPECT_EQ(token.use_count(), 2);
    gui_update_frame(k_window);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(token.use_count(), 1) << "deleted at the end of the tick that fired it";

    // A later one, cancelled before it is due; and one still pending when the tests' reset runs (leak check).
    gui_scheduled_call* cancelled = gui_schedule_call([&calls, token] { ++calls; }, 1.0f);
    gui_cancel_scheduled_call(cancelled);
    gui_schedule_call([&calls, token] { ++calls; }, 5.0f);
    host.frame(k_window, 2.0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(token.use_count(), 2);
    gui_reset_for_tests();
    EXPECT_EQ(token.use_count(), 1);
}

// ---- The overlay widget, the image release hook, the frame counter, the tunables ----

TEST(gui_frame, the_overlay_widget_is_dismissed_when_another_replaces_it)
{
    gui_test_host host;
    std::vector<std::string> log;
    overlay_probe a(&log, "a");
    overlay_probe b(&log, "b");
    gui_set_overlay_widget(&a);
    gui_set_overlay_widget(&a);
    gui_set_overlay_widget(&b);
    EXPECT_EQ(gui_overlay_widget(), &b);
    gui_dismiss_overlay_widget();
    gui_dismiss_overlay_widget();
    EXPECT_EQ(gui_overlay_widget(), nullptr);
    EXPECT_EQ(log, (std::vector<std::string> { "a dismissed", "b dismissed" }));
}

TEST(gui_frame, the_post_pass_hands_the_frame_counter_to_the_image_release_hook)
{
    gui_test_host host;
    std::vector<int32_t> stamps;
    gui_set_image_release_hook([&](uint8_t counter) { stamps.push_back(counter); });
    for (int i = 0; i < 257; ++i)
        host.frame(k_window);
    ASSERT_EQ(stamps.size(), 257u);
    EXPECT_EQ(stamps[0], 1);
    EXPECT_EQ(stamps[254], 255);
    EXPECT_EQ(stamps[255], 0) << "wraps";
    gui_suspend_deferred();
    host.frame(k_window);
    gui_resume_deferred();
    EXPECT_EQ(stamps.size(), 257u) << "suspended";
}

TEST(gui_frame, the_toolkit_registers_its_three_tunables)
{
    std::vector<std::pair<std::string, float>> found;
    for (tunable_var* var = tunable_list_head(tunable_setting); var; var = var->next) {
        const std::string name = var->name;
        if (name == "window_mgr/modal_opacity" || name == "menus/close_menu_delay_seconds"
            || name == "ui/button_drop_shadow/alpha")
            found.emplace_back(name, var->get_float());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
        (std::vector<std::pair<std::string, float>> { { "menus/close_menu_delay_seconds", 0.5f },
            { "ui/button_drop_shadow/alpha", 0.3f }, { "window_mgr/modal_opacity", 0.3f } }));
    EXPECT_FLOAT_EQ(gui_modal_opacity(), 0.3f);
    EXPECT_FLOAT_EQ(gui_button_drop_shadow_alpha(), 0.3f);
}

// ---- Drawing ----

TEST_F(gui_draw_fixture, a_tree_draws_decorators_around_the_widget_and_children_from_last_to_first_with_the_scissor)
{
    gui_test_host host;
    std::vector<std::string> log;
    draw_probe root(&log, "root", nullptr, 0, { 0, 0, 400, 300 });
    root.add_decorator(std::make_unique<draw_decorator>(&log, "back"));
    root.add_decorator(std::make_unique<draw_decorator>(&log, "unseen", false));
    auto* clip = new draw_probe(&log, "clip", &root, gui_flag_clip | gui_flag_prepare_child_draw, { 50, 40, 250, 140 });
    clip->set_alpha(0.5f);
    auto* inner_top = new draw_probe(&log, "inner0", clip, 0, { 200, 100, 300, 200 });
    new draw_probe(&log, "inner1", clip, 0, { 60, 50, 70, 60 });
    new draw_probe(&log, "outside", clip, 0, { 260, 40, 300, 60 }); // does not meet the clip's visible part
    inner_top->add_decorator(std::make_unique<draw_decorator>(&log, "ring"));
    auto* hidden = new draw_probe(&log, "hidden", &root, 0, { 0, 0, 10, 10 });
    hidden->set_alpha(0.0f);
    new draw_probe(&log, "last", &root, 0, { 0, 0, 400, 20 });

    gui_draw_widget_tree(*m_context, &root, 0.8f, k_window, k_window, true);
    EXPECT_EQ(log,
        (std::vector<std::string> {
            "back below 80",
            "root [0,0 400x300] visible 0,0,400,300",
            "last [0,0 400x300] visible 0,0,400,20",
            "clip [50,40 200x100] visible 50,40,250,140",
            "clip prepares 1",
            "inner1 [50,40 200x100] visible 60,50,70,60",
            "clip prepares 0",
            "ring below 40",
            "inner0 [50,40 200x100] visible 200,100,250,140",
            "ring above",
            "back above",
        }));
    EXPECT_EQ(scissor_text(*m_context), "0,0 400x300") << "set back to the caller's";
    ASSERT_FALSE(recording().scissors().empty());
    EXPECT_EQ(recording().scissors().back().x, 0);
    EXPECT_EQ(recording().scissors().back().width, 400u);

    // Without recursion only the widget and its decorators draw.
    log.clear();
    gui_draw_widget_tree(*m_context, &root, 1.0f, k_window, { 10, 10, 5, 20 }, false);
    EXPECT_EQ(
        log, (std::vector<std::string> { "back below 100", "root [10,10 0x10] visible 0,0,400,300", "back above" }))
        << "a reversed scissor gives a width of 0";
}

TEST_F(gui_draw_fixture, draw_frame_draws_the_root_then_the_overlay_inside_the_debug_labels)
{
    gui_test_host host;
    std::vector<std::string> log;
    OGL_draw_context* context = m_context.get();
    UTL_scoped_services<gui_host_services> services(gui_host_services {
        .now = [&] { return host.now; },
        .cursor_and_tooltip_update = [] { return uint8_t(7); },
        .push_debug_label = [&](const char* name) { log.push_back(std::string("push ") + name); },
        .pop_debug_label = [&] { log.push_back("pop"); },
        .draw_context = [&] { return context; },
        .begin_draw = [&](OGL_draw_context& c) { log.push_back(&c == context ? "begin" : "begin elsewhere"); },
    });

    gui_draw_frame(k_window);
    EXPECT_EQ(log, (std::vector<std::string> { "push UI per frame", "pop" })) << "no root controller";

    gui_widget_controller screen("screen");
    screen.set_root_widget(new draw_probe(&log, "root", nullptr, gui_flag_clip, { 0, 0, 100, 100 }));
    gui_set_root_controller(&screen, 0);
    overlay_probe overlay(&log, "list");
    gui_set_overlay_widget(&overlay);
    gui_update_frame(k_window);
    log.clear();
    gui_draw_frame(k_window, 1, 2);
    EXPECT_EQ(log,
        (std::vector<std::string> { "push UI per frame", "push UI", "begin", "root [0,0 400x300] visible 0,0,400,300",
            "list overlay", "pop", "pop" }));
    EXPECT_EQ(m_context->scissor_state(), -1) << "switched off, then finished (unknown again)";
    EXPECT_EQ(gui_post_frame(), 7);
    gui_set_overlay_widget(nullptr);
    gui_set_root_controller(nullptr, 0);
}

// Runs a change of the tree from inside its draw, once.
class mutating_probe : public draw_probe {
public:
    using draw_probe::draw_probe;
    std::function<void()> on_draw;
    void draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible) override
    {
        draw_probe::draw(context, bounds, visible);
        if (on_draw)
            std::exchange(on_draw, nullptr)();
    }
};

TEST_F(gui_draw_fixture, each_frame_draws_the_tree_as_it_stands_also_when_a_draw_changes_it)
{
    // The walk asks ahead for what it will read, by a plan of the tree made when the tree last changed. Changes
    // between frames and during a frame (a widget deleted before the walk reaches it, a decorator added, a child
    // added) must show in what is drawn, and nothing freed may be read (the sanitizer builds check that).
    gui_test_host host;
    std::vector<std::string> log;
    OGL_draw_context* context = m_context.get();
    UTL_scoped_services<gui_host_services> services(gui_host_services {
        .draw_context = [&] { return context; },
    });
    gui_widget_controller screen("screen");
    auto* root = new draw_probe(&log, "root", nullptr, 0, { 0, 0, 400, 300 });
    screen.set_root_widget(root);
    auto* b = new draw_probe(&log, "b", root, 0, { 0, 100, 400, 200 });
    new draw_probe(&log, "b0", b, 0, { 0, 100, 100, 200 });
    auto* b1 = new draw_probe(&log, "b1", b, 0, { 100, 100, 200, 200 });
    auto* a = new mutating_probe(&log, "a", root, 0, { 0, 0, 400, 100 });
    gui_set_root_controller(&screen, 0);
    const auto frame = [&] {
        log.clear();
        gui_draw_frame(k_window);
        std::vector<std::string> names;
        for (const std::string& line : log)
            names.push_back(line.substr(0, line.find(' ')));
        return names;
    };

    EXPECT_EQ(frame(), (std::vector<std::string> { "root", "a", "b", "b1", "b0" }));
    EXPECT_EQ(frame(), (std::vector<std::string> { "root", "a", "b", "b1", "b0" })) << "the same tree again";

    // Between frames: a child leaves, others join (ten drawn before b2, so that the walk reaches b2 well after it
    // started), one joins at the front, a decorator is added.
    delete b1;
    new draw_probe(&log, "b2", b, 0, { 200, 100, 300, 200 });
    for (int i = 0; i < 10; ++i)
        new draw_probe(&log, "f", b, 0, { 300, 100, 310, 110 });
    auto* c = new draw_probe(&log, "c", nullptr, 0, { 0, 200, 400, 300 });
    c->set_parent_front(root);
    c->add_decorator(std::make_unique<draw_decorator>(&log, "ring"));
    const std::vector<std::string> fillers(10, "f");
    const auto names = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), fillers.begin(), fillers.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    EXPECT_EQ(frame(), names({ "root", "a", "b" }, { "b2", "b0", "ring", "c", "ring" }));

    // During a frame: the first widget drawn deletes one the walk has not reached, adds a child to another and
    // gives a third a decorator.
    a->on_draw = [&] {
        delete b->child(1); // b2
        new draw_probe(&log, "c0", c, 0, { 0, 200, 50, 300 });
        b->add_decorator(std::make_unique<draw_decorator>(&log, "back"));
    };
    const std::vector<std::string> changed
        = names({ "root", "a", "back", "b" }, { "b0", "back", "ring", "c", "c0", "ring" });
    EXPECT_EQ(frame(), changed);
    EXPECT_EQ(frame(), changed) << "the next frame as the changed tree stands";
    gui_set_root_controller(nullptr, 0);
}

TEST_F(gui_draw_fixture, a_draw_that_changes_its_siblings_has_no_child_drawn_twice_and_none_passed_over)
{
    // The walk draws a widget's children from the last to the first. A child's draw that deletes a sibling before
    // it in the list, or puts a new one at the front, shifts the places of the rest: the walk must still draw every
    // child that is left exactly once and never one that is gone. Each case runs twice: on the tree the frame's
    // plan was made of, and on a subtree that joined during the frame (no plan holds its lists).
    struct change_case {
        const char* name;
        std::function<void(gui_widget& parent, std::vector<std::string>& log)> change; // run by x2's draw
        std::vector<std::string> drawn;
    };
    const change_case cases[] = {
        { "the first child deleted", [](gui_widget& parent, std::vector<std::string>&) { delete parent.child(0); },
            { "x3", "x2", "x1" } },
        { "the next child deleted", [](gui_widget& parent, std::vector<std::string>&) { delete parent.child(1); },
            { "x3", "x2", "x0" } },
        { "a child drawn already deleted",
            [](gui_widget& parent, std::vector<std::string>&) { delete parent.child(3); }, { "x3", "x2", "x1", "x0" } },
        { "one put at the front",
            [](gui_widget& parent, std::vector<std::string>& log) {
                auto* added = new draw_probe(&log, "new", nullptr, 0, { 0, 0, 10, 10 });
                added->set_parent_front(&parent);
            },
            { "x3", "x2", "x1", "x0" } },
        { "two deleted and one added",
            [](gui_widget& parent, std::vector<std::string>& log) {
                delete parent.child(1);
                delete parent.child(0);
                new draw_probe(&log, "new", &parent, 0, { 0, 0, 10, 10 });
            },
            { "x3", "x2" } },
    };
    gui_test_host host;
    std::vector<std::string> log;
    OGL_draw_context* context = m_context.get();
    UTL_scoped_services<gui_host_services> services(gui_host_services {
        .draw_context = [&] { return context; },
    });
    for (const change_case& c : cases) {
        for (const bool planned : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (planned ? ", planned" : ", joined during the frame"));
            gui_widget_controller screen("screen");
            auto* root = new mutating_probe(&log, "root", nullptr, 0, { 0, 0, 400, 300 });
            screen.set_root_widget(root);
            // The parent of the four, put under the root before the frame or by the root's own draw.
            gui_widget* parent = nullptr;
            const auto make_family = [&] {
                parent = new draw_probe(&log, "p", root, 0, { 0, 0, 400, 300 });
                for (int32_t i = 0; i < 4; ++i) {
                    auto* x = new mutating_probe(
                        &log, "x" + std::to_string(i), parent, 0, { i * 100, 0, i * 100 + 100, 100 });
                    if (i == 2)
                        x->on_draw = [&] { c.change(*parent, log); };
                }
            };
            if (planned)
                make_family();
            else
                root->on_draw = make_family;
            gui_set_root_controller(&screen, 0);
            log.clear();
            gui_draw_frame(k_window);
            std::vector<std::string> drawn;
            for (const std::string& line : log) {
                const std::string name = line.substr(0, line.find(' '));
                if (name != "root" && name != "p")
                    drawn.push_back(name);
            }
            EXPECT_EQ(drawn, c.drawn);
            gui_set_root_controller(nullptr, 0);
        }
    }
}

TEST_F(gui_draw_fixture, a_draw_that_deletes_its_widget_or_an_ancestor_stops_that_subtree_and_draws_the_rest)
{
    // A child's draw may delete the widget whose children are being drawn, an ancestor of it, itself, or a part
    // of the tree the walk has not reached. The walk must read nothing freed (the sanitizer builds check that):
    // the loops of the deleted widgets stop, and every widget left is drawn as before, decorators included.
    // Each case runs on the tree the frame's plan was made of and on a subtree that joined during the frame.
    struct delete_case {
        const char* name;
        std::function<void(gui_widget& root, gui_widget& parent, gui_widget& self)> change; // run by x2's draw
        std::vector<std::string> drawn;
    };
    const delete_case cases[] = {
        { "its parent", [](gui_widget&, gui_widget& parent, gui_widget&) { delete &parent; },
            { "ring below", "p", "x3", "mark below", "x2", "q", "q1", "q0", "ring above" } },
        { "itself", [](gui_widget&, gui_widget&, gui_widget& self) { delete &self; },
            { "ring below", "p", "x3", "mark below", "x2", "x1", "x0", "q", "q1", "q0", "ring above" } },
        { "the root's other subtree", [](gui_widget& root, gui_widget&, gui_widget&) { delete root.child(0); },
            { "ring below", "p", "x3", "mark below", "x2", "x2c", "mark above", "x1", "x0", "ring above" } },
        { "the root", [](gui_widget& root, gui_widget&, gui_widget&) { delete &root; },
            { "ring below", "p", "x3", "mark below", "x2" } },
    };
    gui_test_host host;
    std::vector<std::string> log;
    OGL_draw_context* context = m_context.get();
    UTL_scoped_services<gui_host_services> services(gui_host_services {
        .draw_context = [&] { return context; },
    });
    for (const delete_case& c : cases) {
        for (const bool planned : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (planned ? ", planned" : ", joined during the frame"));
            gui_widget_controller screen("screen");
            // root: p (x0 .. x3, x2 with a child and a decorator) drawn first, then q (q0, q1).
            auto* root = new mutating_probe(&log, "root", nullptr, 0, { 0, 0, 400, 300 });
            root->add_decorator(std::make_unique<draw_decorator>(&log, "ring"));
            screen.set_root_widget(root);
            const auto make_family = [&] {
                auto* q = new draw_probe(&log, "q", root, 0, { 0, 100, 400, 300 });
                new draw_probe(&log, "q0", q, 0, { 0, 100, 100, 200 });
                new draw_probe(&log, "q1", q, 0, { 100, 100, 200, 200 });
                auto* parent = new draw_probe(&log, "p", root, 0, { 0, 0, 400, 100 });
                for (int32_t i = 0; i < 4; ++i) {
                    auto* x = new mutating_probe(
                        &log, "x" + std::to_string(i), parent, 0, { i * 100, 0, i * 100 + 100, 100 });
                    if (i == 2) {
                        new draw_probe(&log, "x2c", x, 0, { 200, 0, 250, 50 });
                        x->add_decorator(std::make_unique<draw_decorator>(&log, "mark"));
                        x->on_draw = [&c, root, parent, x] { c.change(*root, *parent, *x); };
                    }
                }
            };
            if (planned)
                make_family();
            else
                root->on_draw = make_family;
            gui_set_root_controller(&screen, 0);
            log.clear();
            gui_draw_frame(k_window);
            std::vector<std::string> drawn;
            for (const std::string& line : log) {
                const std::string name = line.substr(0, line.find(' '));
                if (name == "ring" || name == "mark")
                    drawn.push_back(name + (line.find(" below ") != std::string::npos ? " below" : " above"));
                else if (name != "root")
                    drawn.push_back(name);
            }
            EXPECT_EQ(drawn, c.drawn);
            gui_set_root_controller(nullptr, 0);
        }
    }
}

} // namespace gui_frame_tests
