/*
 * Drives the mouse entry points with made-up events and checks which widgets and controllers are
 * told of them, and in what order. Probe widgets, a controller, a drag payload and a gesture
 * detector append lines to one shared string log, so a single comparison covers both the calls
 * made and their sequence. A fixture builds a 200 by 200 root widget under a recording controller,
 * and its helpers send presses, drags and releases stamped with the test host's clock. In the
 * answers, 0 means the GUI used the event and 1 leaves it to the application. Handlers that delete
 * or detach widgets in mid-event test the lifetime rules, and the last tests cover gesture states
 * and the swipe decision.
 */
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// A controller that records which of its widgets were pressed and released.
class recording_controller : public gui_widget_controller {
public:
    // The log is borrowed and has to outlive the controller, because a widget deleted while
    // pressed still reports its release through here.
    explicit recording_controller(std::vector<std::string>* log)
        : gui_widget_controller("mouse")
        , m_log(log)
    {
    }
    // The "pressed " and "released " prefixes matter: widget_log() filters these lines out by
    // them.
    void widget_pressed(int32_t id) override { m_log->push_back("pressed " + std::to_string(id)); }
    void widget_released(int32_t id) override { m_log->push_back("released " + std::to_string(id)); }

private:
    std::vector<std::string>* m_log;
};

// A probe whose handlers can run an action first (to delete or move widgets from inside a handler).
class action_probe : public gui_probe_widget {
public:
    using gui_probe_widget::gui_probe_widget;
    // A set action replaces the probe's usual logging for that event, so a handler with an action
    // leaves no line of its own in the expected logs.
    std::function<void()> on_down;
    std::function<void()> on_drag;
    std::function<void()> on_up;
    // The answer to a drag. False refuses it, which lets the press move on to a widget that takes
    // over presses.
    bool handles_drag = true;
    bool handles_wheel = false;
    // A negative value means this widget has no cursor of its own, and the question goes on to its
    // parent.
    int32_t cursor = -1;
    // Returned unchanged by drag_enter, drag_over and drop, so one value makes the probe accept or
    // refuse throughout a drag.
    int32_t accepts_drop = 0;

    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override
    {
        // Read before the action runs, since the action may delete this widget and its members
        // with it.
        const bool handles = handles_press;
        if (on_down) {
            // The copy keeps the callable alive while it runs. Calling the member directly would
            // destroy the function in mid-call when the action deletes the widget.
            auto action = on_down;
            action();
            return handles ? gui_mouse_response::yes() : gui_mouse_response::no();
        }
        return gui_probe_widget::mouse_down(x, y, button, click_count);
    }
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override
    {
        if (on_drag) {
            // As in mouse_down, the answer and the callable are copied first, and no member is
            // touched after the action.
            const bool handles = handles_drag;
            auto action = on_drag;
            action();
            return handles ? gui_mouse_response::yes() : gui_mouse_response::no();
        }
        // The base call is made for its log line; its answer is dropped in favour of handles_drag.
        gui_probe_widget::mouse_drag(x, y, button);
        return handles_drag ? gui_mouse_response::yes() : gui_mouse_response::no();
    }
    void click_up(float x, float y, int32_t button) override
    {
        if (on_up) {
            auto action = on_up;
            action();
            // Returns at once because the widget may be gone; falling through to the base would
            // use a deleted object.
            return;
        }
        gui_probe_widget::click_up(x, y, button);
    }
    gui_mouse_response mouse_wheel(float, float, float steps) override
    {
        // The steps are cut to a whole number for the log, so a wheel event of 2 reads "wheel 2".
        record("wheel " + std::to_string(static_cast<int>(steps)));
        return handles_wheel ? gui_mouse_response::yes() : gui_mouse_response::no();
    }
    void mouse_move(float, float) override { record("move"); }
    gui_mouse_response get_cursor(float, float, int32_t& out) override
    {
        // Leaves the output untouched when there is no cursor, which the tests check with a marker
        // value of 99.
        if (cursor < 0)
            return gui_mouse_response::no();
        out = cursor;
        return gui_mouse_response::yes();
    }
    int32_t drag_enter(float, float, gui_drag_data*) override
    {
        record("drag_enter");
        return accepts_drop;
    }
    int32_t drag_over(float, float, gui_drag_data*) override
    {
        record("drag_over");
        return accepts_drop;
    }
    void drag_leave(gui_drag_data*) override { record("drag_leave"); }
    int32_t drop(float, float, gui_drag_data*) override
    {
        record("drop");
        return accepts_drop;
    }
    // Writes "name:what" and does nothing without a log, so a probe can be used before or without
    // being given one.
    void record(const std::string& what)
    {
        if (log)
            log->push_back(name + ":" + what);
    }
};

// The dragged payload. It writes to the same log as the widgets, under the name "data", so the
// order of its calls relative to the drop target's can be checked.
class recording_drag : public gui_drag_data {
public:
    explicit recording_drag(std::vector<std::string>* log)
        : m_log(log)
    {
    }
    void drag_dropped() override { m_log->push_back("data:dropped"); }
    void drag_cancelled() override { m_log->push_back("data:cancelled"); }
    void drag_finished() override { m_log->push_back("data:finished"); }

private:
    std::vector<std::string>* m_log;
};

// Holds the widget tree and the log that the tests share. Tests create widgets with new and hang
// them under the root; what a test doesn't delete goes with the tree when the controller is
// destroyed.
class GuiMouse : public ::testing::Test {
protected:
    GuiMouse()
    {
        controller = std::make_unique<recording_controller>(&log);
        root = new gui_widget(1, nullptr, 0);
        controller->set_root_widget(root);
        root->set_bounds({ 0, 0, 200, 200 });
        gui_set_root_controller(controller.get(), 0);
    }
    // The controller is unregistered before it is destroyed, so the mouse code is not left with a
    // pointer to it. The explicit reset also destroys it while the log and the host still exist.
    ~GuiMouse() override
    {
        gui_set_root_controller(nullptr, 0);
        controller.reset();
    }

    // Makes a named probe that writes to the fixture's log. The rectangle is in the same
    // coordinates as the mouse points, not relative to the parent: a child that fills its parent
    // gets the same rectangle. The parent may be null for a widget that is attached later, such as
    // a child controller's root.
    action_probe* probe(
        const std::string& name, gui_widget* parent, const gui_rect& rect, int32_t flags = 0, int32_t id = -1)
    {
        auto* widget = new action_probe(id, parent, flags);
        widget->name = name;
        widget->log = &log;
        widget->set_bounds(rect);
        return widget;
    }

    static gui_mouse_event at(float x, float y, int32_t button = 0, double time = 0.0)
    {
        return { x, y, button, 1, time };
    }
    // A second apart, so that no press of these tests is a double click unless it means to be.
    int32_t press(float x, float y, int32_t button = 0)
    {
        host.now += 1.0;
        return gui_mouse_down(at(x, y, button, host.now), 1);
    }
    // Drags and releases carry the time of the latest press, as only press() moves the clock.
    int32_t drag(float x, float y, int32_t button = 0) { return gui_mouse_drag(at(x, y, button, host.now)); }
    int32_t release(float x, float y, int32_t button = 0) { return gui_mouse_up(at(x, y, button, host.now)); }

    // The widgets' own lines, without the controller's pressed and released lines.
    std::vector<std::string> widget_log() const
    {
        std::vector<std::string> out;
        // Searching backwards from position 0 matches only at the start of a line, so a widget's
        // line that contains these words further on is kept.
        for (const std::string& line : log)
            if (line.rfind("pressed ", 0) != 0 && line.rfind("released ", 0) != 0)
                out.push_back(line);
        return out;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    gui_test_host host;
    std::vector<std::string> log;
    std::unique_ptr<recording_controller> controller;
    gui_widget* root = nullptr;
};

using strings = std::vector<std::string>;

// Presses one widget at chosen points and times and reads the click count from the "n1" or "n2" at
// the end of its log line. Distance is compared per axis with the fraction cut off: 52.9 against
// 50 and 47.1 against 50 both give 2, which still counts, while 3 does not.
TEST_F(GuiMouse, DoubleClicksCountFromTheLastPressOfTheSameButton)
{
    probe("b", root, { 0, 0, 200, 200 });
    struct step {
        float x;
        float y;
        int32_t button;
        // Seconds since the previous step, not since the start of the scenario: 0.1 is quick
        // enough for a double click and 0.5 is too slow.
        double advance;
        int32_t expected;
    };
    struct scenario {
        const char* what;
        std::vector<step> steps;
    };
    const scenario scenarios[] = {
        { "2 units apart", { { 50, 50, 0, 0.0, 1 }, { 52, 50, 0, 0.1, 2 } } },
        { "3 units apart", { { 50, 50, 0, 0.0, 1 }, { 53, 50, 0, 0.1, 1 } } },
        { "2.9 units truncate to 2", { { 50, 50, 0, 0.0, 1 }, { 52.9f, 47.1f, 0, 0.1, 2 } } },
        { "a third quick press is 2 again", { { 50, 50, 0, 0.0, 1 }, { 51, 50, 0, 0.1, 2 }, { 52, 50, 0, 0.1, 2 } } },
        { "too slow", { { 50, 50, 0, 0.0, 1 }, { 50, 50, 0, 0.5, 1 } } },
        { "the other button does not count", { { 50, 50, 0, 0.0, 1 }, { 50, 50, 1, 0.1, 1 } } },
    };
    for (const scenario& s : scenarios) {
        // Forgets the last press, which would otherwise count towards the first press of the next
        // scenario.
        gui_mouse_reset_for_tests();
        host.now += 10.0;
        for (const step& st : s.steps) {
            host.now += st.advance;
            log.clear();
            // Calls the entry point directly, since press() would add a second to the clock and no
            // pair could be a double click.
            EXPECT_EQ(gui_mouse_down(at(st.x, st.y, st.button, host.now), 1), 0) << s.what;
            ASSERT_FALSE(log.empty()) << s.what;
            const std::string expected = "n" + std::to_string(st.expected);
            EXPECT_NE(log[0].find(expected), std::string::npos) << s.what << ": " << log[0];
            // Ends each press so that the next step starts with no button held.
            gui_mouse_up(at(st.x, st.y, st.button, host.now));
        }
    }
}

TEST_F(GuiMouse, PressClickAndReleaseNotification)
{
    auto* outer = probe("outer", root, { 0, 0, 100, 100 }, 0, 7);
    auto* inner = probe("inner", outer, { 10, 10, 50, 50 }, 0, 8);
    // The inner widget is still asked, and so still logs the press, but its refusal passes it on
    // to the outer one.
    inner->handles_press = false;

    // Not handled by anyone: the application may have it.
    EXPECT_EQ(press(150, 150), 1);
    EXPECT_EQ(release(150, 150), 1);
    EXPECT_TRUE(log.empty());

    // Deepest first; the first that handles captures and its controller is told.
    EXPECT_EQ(press(20, 20), 0);
    EXPECT_EQ(gui_pressed_widget(0), outer);
    // The point 30,30 lies inside the inner widget too, but a captured press sends its drags and
    // its release to the widget that took it.
    EXPECT_EQ(drag(30, 30), 0);
    EXPECT_EQ(release(30, 30), 0);
    EXPECT_EQ(log,
        (strings { "inner:down 20,20 b0 n1", "outer:down 20,20 b0 n1", "pressed 7", "outer:drag 30,30",
            "outer:up 30,30", "released 7" }));
    EXPECT_EQ(gui_pressed_widget(0), nullptr);
    EXPECT_FALSE(gui_mouse_button_down(0));

    // Buttons 2 and up are not the GUI's; nor is anything without a root controller.
    EXPECT_EQ(gui_mouse_down(at(20, 20, 2), 1), 1);
    // Without a root controller the press that the outer widget took above is left to the
    // application.
    gui_set_root_controller(nullptr, 0);
    EXPECT_EQ(press(20, 20), 1);
}

// Checks when a button gives up its press to an enclosing scroll area. The distance is measured
// from the press point along the axis the flag names: in the first scenario 50,55 is 5 units away
// and still goes to the button, while 50,56 is 6 away and cancels it. The area then gets a fresh
// press at 50,56, not at the original point.
TEST_F(GuiMouse, DraggingOffAButtonHandsThePressToTheScrollArea)
{
    struct scenario {
        int32_t button_flags;
        float dx;
        float dy;
        // Whether the area accepts the press offered to it. When it refuses, the button is already
        // cancelled and nobody gets the later drag or the release.
        bool area_takes;
        strings expected;
    };
    const scenario scenarios[] = {
        { gui_flag_cancel_on_drag_y, 0, 6, true,
            { "button:down 50,50 b0 n1", "button:drag 50,55", "button:cancel", "area:down 50,56 b0 n1",
                "area:drag 50,62", "area:up 50,62" } },
        { gui_flag_cancel_on_drag_x, 6, 0, true,
            { "button:down 50,50 b0 n1", "button:drag 50,55", "button:cancel", "area:down 56,50 b0 n1",
                "area:drag 56,56", "area:up 56,56" } },
        // Horizontal cancelling ignores a vertical motion.
        { gui_flag_cancel_on_drag_x, 0, 6, true,
            { "button:down 50,50 b0 n1", "button:drag 50,55", "button:drag 50,56", "button:drag 50,62",
                "button:up 50,62" } },
        { gui_flag_cancel_on_drag_y, 0, 6, false,
            { "button:down 50,50 b0 n1", "button:drag 50,55", "button:cancel", "area:down 50,56 b0 n1" } },
    };
    for (const scenario& s : scenarios) {
        gui_mouse_reset_for_tests();
        auto* area = probe("area", root, { 0, 0, 200, 200 }, gui_flag_takes_over_press);
        // A widget between the two without the take-over flag. Its name is absent from the
        // expected logs, which shows that the handover skips it.
        auto* middle = probe("middle", area, { 0, 0, 200, 200 });
        middle->handles_press = false;
        auto* button = probe("button", middle, { 40, 40, 80, 80 }, s.button_flags);
        area->handles_press = s.area_takes;
        log.clear();
        host.now += 10.0;
        press(50, 50);
        drag(50, 55);
        // Moved 5 units down: still the button's.
        drag(50 + s.dx, 50 + s.dy);
        // A further 6 units, to show who owns the press after the possible handover.
        drag(50 + s.dx, 50 + s.dy + 6);
        release(50 + s.dx, 50 + s.dy + 6);
        EXPECT_EQ(widget_log(), s.expected) << s.button_flags << " " << s.dx << "," << s.dy;
        (void)button;
        // Takes the middle widget and the button with it, so the next scenario starts from an
        // empty root.
        delete area;
    }
}

// Each call to gui_repeat_held_mouse_drag() stands for one frame. The expected log has two repeats
// at 10,10, one real drag to 12,14 and one repeat there: the frame with the real motion adds
// nothing, and neither does the call after the release.
TEST_F(GuiMouse, HeldButtonsRepeatDragsOnlyForFlag0x10)
{
    auto* arrow = probe("arrow", root, { 0, 0, 50, 50 }, gui_flag_drag_repeat);
    auto* plain = probe("plain", root, { 50, 0, 100, 50 });

    press(10, 10);
    log.clear();
    gui_repeat_held_mouse_drag();
    gui_repeat_held_mouse_drag();
    // A real motion this frame: no repeat until the next frame, which repeats at the new point.
    drag(12, 14);
    gui_repeat_held_mouse_drag();
    gui_repeat_held_mouse_drag();
    release(12, 14);
    gui_repeat_held_mouse_drag();
    EXPECT_EQ(widget_log(),
        (strings { "arrow:drag 10,10", "arrow:drag 10,10", "arrow:drag 12,14", "arrow:drag 12,14", "arrow:up 12,14" }));

    // The same without the flag: a held button gives no drags at all, only the release.
    press(60, 10);
    log.clear();
    gui_repeat_held_mouse_drag();
    gui_repeat_held_mouse_drag();
    release(60, 10);
    EXPECT_EQ(widget_log(), (strings { "plain:up 60,10" }));
    (void)arrow;
    (void)plain;
}

// A pressed widget that has left the tree gets a cancel in place of a click, whether the next
// event is a release or a drag.
TEST_F(GuiMouse, ReleaseOverAWidgetTakenOutOfTheTreeCancels)
{
    auto* button = probe("button", root, { 0, 0, 50, 50 }, 0, 5);
    press(10, 10);
    // Once it has no parent the tree no longer owns the widget, so this pointer deletes it at the
    // end of the test. The widget is put back under the root only for a while and is out again
    // before then.
    std::unique_ptr<gui_widget> taken_out(button);
    button->set_parent(nullptr);
    log.clear();
    // The release still counts as the GUI's, as it ends a press the GUI had taken.
    EXPECT_EQ(release(10, 10), 0);
    // Out of the tree it has no controller to tell of the release.
    EXPECT_EQ(log, (strings { "button:cancel" }));

    // The same when it leaves during a drag: cancelled there, and the drag goes nowhere.
    button->set_parent(root);
    press(10, 10);
    button->set_parent(nullptr);
    log.clear();
    EXPECT_EQ(drag(12, 12), 0);
    // The drag has already ended the press, so this release belongs to nobody and no second cancel
    // is logged.
    EXPECT_EQ(release(12, 12), 1);
    EXPECT_EQ(log, (strings { "button:cancel" }));
}

// A handler deletes widgets of the walk it is called from: nothing deleted is touched afterwards (ASan).
TEST_F(GuiMouse, HandlersThatDeleteWidgetsDuringTheWalk)
{
    // The innermost handler deletes its own parent (and so itself): the press goes on to the outermost.
    auto* outer = probe("outer", root, { 0, 0, 100, 100 }, 0, 3);
    auto* middle = probe("middle", outer, { 0, 0, 100, 100 });
    auto* inner = probe("inner", middle, { 0, 0, 100, 100 });
    inner->handles_press = false;
    // Deleting the middle widget also deletes the inner one whose handler is running. The middle
    // widget never sees the press, and the walk has to go on to the outer one without using
    // either.
    inner->on_down = [middle] { delete middle; };
    EXPECT_EQ(press(10, 10), 0);
    EXPECT_EQ(gui_pressed_widget(0), outer);
    EXPECT_EQ(release(10, 10), 0);
    EXPECT_EQ(log, (strings { "outer:down 10,10 b0 n1", "pressed 3", "outer:up 10,10", "released 3" }));

    // A widget that deletes itself and answers handled took the press; nothing is left pressed.
    log.clear();
    auto* self_deleting = probe("self", outer, { 0, 0, 100, 100 }, 0, 4);
    // The probe answers from its saved copy of handles_press, so the press counts as taken
    // although the widget is gone. No "pressed 4" may follow, as there is nothing left to capture.
    self_deleting->on_down = [self_deleting] { delete self_deleting; };
    EXPECT_EQ(press(10, 10), 0);
    EXPECT_EQ(gui_pressed_widget(0), nullptr);
    EXPECT_EQ(release(10, 10), 1);
    EXPECT_EQ(log, strings {});

    // Deleted in its own click_up: released once, from its destructor.
    log.clear();
    auto* closing = probe("closing", outer, { 0, 0, 100, 100 }, 0, 6);
    closing->on_up = [closing] { delete closing; };
    press(10, 10);
    EXPECT_EQ(release(10, 10), 0);
    // A single "released 6" is the point here: the destructor reports it, and the release that is
    // still under way must not report it again.
    EXPECT_EQ(log, (strings { "closing:down 10,10 b0 n1", "pressed 6", "released 6" }));

    // Deleted in its own mouse_drag, refusing the drag: the press goes up to the scroll area.
    log.clear();
    outer->set_flags(gui_flag_takes_over_press);
    auto* dragged = probe("dragged", outer, { 0, 0, 100, 100 }, 0, 9);
    // The refusal starts the handover to the outer widget, with the pressed widget already deleted
    // by its own handler.
    dragged->handles_drag = false;
    dragged->on_drag = [dragged] { delete dragged; };
    press(10, 10);
    EXPECT_EQ(drag(20, 20), 0);
    EXPECT_EQ(gui_pressed_widget(0), outer);
    release(20, 20);
    // "released 9" comes before "outer:down" because the deletion ends the old press before the
    // new one is offered. No cancel is logged for the deleted widget.
    EXPECT_EQ(log,
        (strings { "dragged:down 10,10 b0 n1", "pressed 9", "released 9", "outer:down 20,20 b0 n1", "pressed 3",
            "outer:up 20,20", "released 3" }));
}

// A click handler closes the controller its widget belongs to, first by deleting it on the spot
// and then by asking for it to be closed later.
TEST_F(GuiMouse, AChildControllerDeletedDuringItsClick)
{
    auto* placeholder = new gui_wc_placeholder(20, root);
    placeholder->set_bounds({ 0, 0, 100, 100 });
    auto* child = new recording_controller(&log);
    // Has no parent, as it becomes the root of the child controller and joins the outer tree
    // through the placeholder with id 20.
    auto* child_root = probe("child", nullptr, { 0, 0, 100, 100 }, 0, 21);
    child->set_root_widget(child_root);
    controller->embed_controller(20, child);
    child_root->set_bounds({ 0, 0, 100, 100 });
    // Deletes the controller, and its root widget with it, while that widget's click_up is still
    // running.
    child_root->on_up = [child] { delete child; };
    EXPECT_EQ(press(10, 10), 0);
    EXPECT_EQ(release(10, 10), 0);
    EXPECT_EQ(gui_pressed_widget(0), nullptr);
    // The deleted child has also left its parent's list, which frees placeholder 20 for the second
    // controller below.
    EXPECT_EQ(controller->child_controllers().size(), 0u);
    EXPECT_EQ(log.front(), "child:down 10,10 b0 n1");

    // A controller closed during a click goes after the frame; the release reached it first.
    auto* later = new recording_controller(&log);
    auto* later_root = probe("later", nullptr, { 0, 0, 100, 100 }, 0, 22);
    later->set_root_widget(later_root);
    controller->embed_controller(20, later);
    later_root->set_bounds({ 0, 0, 100, 100 });
    later_root->on_up = [later] { later->close_later(); };
    log.clear();
    press(10, 10);
    release(10, 10);
    // Runs a frame, after which the controller marked by close_later() is gone.
    host.frame({ 0, 0, 200, 200 });
    EXPECT_EQ(log, (strings { "later:down 10,10 b0 n1", "pressed 22", "released 22" }));
    EXPECT_EQ(controller->child_controllers().size(), 0u);
}

// Detaching ends the press at once: the widget is cancelled and the child controller hears of the
// release. The release that comes afterwards finds nothing pressed and answers 1.
TEST_F(GuiMouse, DetachingAChildControllerCancelsItsPress)
{
    auto* placeholder = new gui_wc_placeholder(20, root);
    placeholder->set_bounds({ 0, 0, 100, 100 });
    auto* child = new recording_controller(&log);
    auto* child_root = probe("child", nullptr, { 0, 0, 100, 100 }, 0, 21);
    child->set_root_widget(child_root);
    controller->embed_controller(20, child);
    child_root->set_bounds({ 0, 0, 100, 100 });
    press(10, 10);
    controller->detach_child_controller(20, child);
    EXPECT_EQ(release(10, 10), 1);
    EXPECT_EQ(log, (strings { "child:down 10,10 b0 n1", "pressed 21", "child:cancel", "released 21" }));
    // A detached controller is no longer the parent's to delete, so the test does it.
    delete child;
}

// A drag begun from a press handler takes over the mouse until the release. The first motion over
// a target gives drag_enter and the next one drag_over; the release then drops or cancels, and
// drag_finished comes last in each scenario.
TEST_F(GuiMouse, DragAndDrop)
{
    struct scenario {
        const char* what;
        int32_t accepts;
        // The root is 200 wide, so 250 lies outside it.
        float release_x;
        strings expected;
    };
    const scenario scenarios[] = {
        { "accepted", 1, 150,
            { "target:drag_enter", "target:drag_over", "target:drop", "data:dropped", "data:finished" } },
        { "refused", 0, 150,
            { "target:drag_enter", "target:drag_over", "data:cancelled", "target:drag_leave", "data:finished" } },
        { "released outside the window", 1, 250,
            { "target:drag_enter", "target:drag_over", "target:drag_leave", "data:cancelled", "data:finished" } },
    };
    for (const scenario& s : scenarios) {
        gui_mouse_reset_for_tests();
        // Lives on the stack and has to outlast the drag, which the release ends within the same
        // iteration.
        recording_drag data(&log);
        auto* source = probe("source", root, { 0, 0, 100, 100 });
        auto* target = probe("target", root, { 100, 0, 200, 100 });
        target->accepts_drop = s.accepts;
        source->on_down = [&data] { gui_begin_drag(&data, 0); };
        log.clear();
        // The handler that starts a drag does not capture the press.
        EXPECT_EQ(press(10, 10), 0) << s.what;
        EXPECT_EQ(gui_pressed_widget(0), nullptr) << s.what;
        EXPECT_TRUE(gui_drag_in_progress(0)) << s.what;
        log.clear();
        EXPECT_EQ(drag(150, 50), 0) << s.what;
        EXPECT_EQ(drag(160, 50), 0) << s.what;
        // The motion out of the window makes the target leave before the release, so here
        // drag_leave comes ahead of the cancel. A refusal at the release gives the opposite order.
        if (s.release_x > 200)
            drag(s.release_x, 50);
        EXPECT_EQ(release(s.release_x, 50), 0) << s.what;
        EXPECT_EQ(log, s.expected) << s.what;
        EXPECT_FALSE(gui_drag_in_progress(0)) << s.what;
        // The source's handler refers to this iteration's payload, so the source must not survive
        // it.
        delete source;
        delete target;
    }

    // The drop target deleted during the drag: forgotten, and the release cancels.
    recording_drag data(&log);
    auto* source = probe("source", root, { 0, 0, 100, 100 });
    auto* target = probe("target", root, { 100, 0, 200, 100 });
    target->accepts_drop = 1;
    source->on_down = [&data] { gui_begin_drag(&data, 0); };
    press(10, 10);
    drag(150, 50);
    delete target;
    log.clear();
    EXPECT_EQ(release(150, 50), 0);
    // Neither a drop nor a drag_leave is logged, as the deleted target can't be told anything.
    EXPECT_EQ(log, (strings { "data:cancelled", "data:finished" }));
}

// The wheel is offered from the deepest widget outwards until one takes it. At x 20 both widgets
// are under the point, at 70 only the outer one, and at 150 only the root, which leaves the event
// to the application.
TEST_F(GuiMouse, WheelGoesToTheInnermostTaker)
{
    auto* outer = probe("outer", root, { 0, 0, 100, 100 });
    auto* inner = probe("inner", outer, { 10, 10, 50, 50 });
    outer->handles_wheel = true;
    struct scenario {
        bool inner_takes;
        float x;
        int32_t answer;
        strings expected;
    };
    const scenario scenarios[] = {
        { true, 20, 0, { "inner:wheel 2" } },
        { false, 20, 0, { "inner:wheel 2", "outer:wheel 2" } },
        { true, 70, 0, { "outer:wheel 2" } },
        { true, 150, 1, {} },
    };
    for (const scenario& s : scenarios) {
        inner->handles_wheel = s.inner_takes;
        log.clear();
        EXPECT_EQ(gui_mouse_wheel(s.x, 20, 2), s.answer);
        EXPECT_EQ(log, s.expected);
    }
    // A hidden parent hides its subtree from the walk.
    outer->set_alpha(0.0f);
    log.clear();
    EXPECT_EQ(gui_mouse_wheel(20, 20, 2), 1);
    EXPECT_TRUE(log.empty());
}

TEST_F(GuiMouse, HoverReachesEveryWidgetUnderThePointDeepestFirstAndTheOverlayOnce)
{
    auto* outer = probe("outer", root, { 0, 0, 100, 100 });
    auto* inner = probe("inner", outer, { 10, 10, 50, 50 });
    probe("beside", root, { 100, 0, 200, 100 });
    auto* overlay = probe("overlay", nullptr, { 0, 0, 200, 200 });
    gui_set_overlay_widget(overlay);
    // The overlay can now be found both as the registered overlay and as a child of the outer
    // widget, yet it must get the move only once, ahead of the others.
    overlay->set_parent(outer);
    gui_mouse_move(20, 20);
    EXPECT_EQ(log, (strings { "overlay:move", "inner:move", "outer:move" }));
    gui_set_overlay_widget(nullptr);
    (void)inner;

    // The overlay is offered the press first.
    log.clear();
    gui_set_overlay_widget(overlay);
    press(20, 20);
    release(20, 20);
    EXPECT_EQ(widget_log(), (strings { "overlay:down 20,20 b0 n1", "overlay:up 20,20" }));
    // Unregistered before the fixture destroys the widget, so that no pointer to it stays behind.
    gui_set_overlay_widget(nullptr);
}

// Cursor and help text are looked up in the same way: the innermost widget that has one answers, a
// widget without one passes the question to its parent, and with no answer the result is 1 and the
// output keeps its value.
TEST_F(GuiMouse, CursorsAndHelpTexts)
{
    struct cursor_case {
        int32_t id;
        const char* name;
        int32_t x;
        int32_t y;
    };
    // An id without a cursor, such as 40, falls back to the default name but to a hotspot of 0,0
    // and not the default's 7,33.
    const cursor_case cases[] = {
        { 0, "mc_default", 7, 33 },
        { 12, "mc_up_dn", 9, 24 },
        { 22, "mc_four_arrows", 20, 20 },
        { 25, "mc_text", 10, 13 },
        { 26, "mc_handle_dragging", 12, 18 },
        { 27, "mc_avionics", 0, 0 },
        { 40, "mc_default", 0, 0 },
    };
    for (const cursor_case& c : cases) {
        EXPECT_STREQ(gui_cursor_name(c.id), c.name);
        // Starts at -1 so that an expected 0 proves the call wrote the value.
        int32_t x = -1;
        int32_t y = -1;
        gui_cursor_hotspot(c.id, x, y);
        EXPECT_EQ(x, c.x) << c.id;
        EXPECT_EQ(y, c.y) << c.id;
    }

    auto* outer = probe("outer", root, { 0, 0, 100, 100 });
    auto* inner = probe("inner", outer, { 10, 10, 50, 50 });
    outer->cursor = gui_cursor_splitter_h;
    outer->set_help_text("outer help");
    int32_t cursor = 99;
    EXPECT_EQ(gui_get_cursor_at(20, 20, cursor), 0);
    EXPECT_EQ(cursor, gui_cursor_splitter_h);
    inner->cursor = gui_cursor_text;
    EXPECT_EQ(gui_get_cursor_at(20, 20, cursor), 0);
    EXPECT_EQ(cursor, gui_cursor_text);
    cursor = 99;
    EXPECT_EQ(gui_get_cursor_at(150, 150, cursor), 1);
    EXPECT_EQ(cursor, 99);

    std::string text = "before";
    EXPECT_EQ(gui_get_help_text_at(20, 20, text), 0);
    EXPECT_EQ(text, "outer help");
    inner->set_help_text("inner help");
    EXPECT_EQ(gui_get_help_text_at(20, 20, text), 0);
    EXPECT_EQ(text, "inner help");
    text = "before";
    EXPECT_EQ(gui_get_help_text_at(150, 150, text), 1);
    EXPECT_EQ(text, "before");

    // A catcher answers the default cursor while the pointer is over it, and swallows the press.
    gui_mouse_catcher_provider_perpetual_denier denier;
    auto* catcher = new gui_mouse_catcher(root, &denier);
    catcher->set_bounds({ 100, 100, 200, 200 });
    // The host's pointer is put at the same point as the one passed to the calls, so both agree
    // that it is over the catcher.
    host.mouse_x = 150;
    host.mouse_y = 150;
    cursor = 99;
    EXPECT_EQ(gui_get_cursor_at(150, 150, cursor), 0);
    EXPECT_EQ(cursor, gui_cursor_default);
    EXPECT_EQ(press(150, 150), 0);
    EXPECT_EQ(gui_pressed_widget(0), catcher);
    EXPECT_EQ(release(150, 150), 0);
}

// The focused field has opted in to losing the focus on a press elsewhere. A press on the field
// itself or below a keeper leaves the focus alone; another press hands it to the root controller,
// not to the widget pressed.
TEST_F(GuiMouse, APressElsewhereTakesTheFocusFromATargetThatGivesItUp)
{
    auto* field = probe("field", root, { 0, 0, 50, 50 });
    field->focusable = true;
    field->set_key_mask(gui_keys_all | gui_resign_on_click_elsewhere);
    auto* button = probe("button", root, { 50, 0, 100, 50 });
    auto* sticky = probe("sticky", root, { 100, 0, 150, 50 });
    struct keeper : public gui_widget {
        using gui_widget::gui_widget;
        // Asked of the widgets above the pressed one as well: the press lands on the child, yet
        // the parent's answer keeps the focus.
        bool keeps_focus_on_click() const override { return true; }
    };
    auto* keeping = new keeper(-1, root, 0);
    keeping->set_bounds({ 150, 0, 200, 50 });
    auto* inside_keeper = probe("inside", keeping, { 150, 0, 200, 50 });

    ASSERT_TRUE(gui_take_focus(field));
    press(10, 10); // on the target itself
    release(10, 10);
    EXPECT_EQ(gui_focus_target(), field);
    press(170, 10); // below a widget that keeps the focus
    release(170, 10);
    EXPECT_EQ(gui_focus_target(), field);
    press(60, 10);
    release(60, 10);
    EXPECT_EQ(gui_focus_target(), controller.get());
    (void)button;
    (void)sticky;
    (void)inside_keeper;
}

// ---- Gesture detectors ----

class recording_gesture : public gui_gesture {
public:
    recording_gesture(gui_widget* target, std::vector<std::string>* log)
        : gui_gesture(target, 77, false)
        , m_log(log)
    {
    }
    // Waits on the press, begins on motion, ends on release.
    void press(const gui_mouse_event&) override { request_state(2); }
    // The first motion asks to begin (3), and each later one reports a change (4), which may be
    // requested repeatedly.
    void motion(const gui_mouse_event&) override
    {
        if (state() == 2)
            request_state(3);
        else if (state() == 3 || state() == 4)
            request_state(4);
    }
    // A release without any motion fails the gesture (7), while one after it has begun ends it
    // (5).
    void release(const gui_mouse_event&) override
    {
        if (state() == 2)
            request_state(7);
        else
            request_state(5);
    }
    void reset() override { m_log->push_back("gesture:reset"); }

private:
    std::vector<std::string>* m_log;
};

class gesture_probe : public action_probe {
public:
    using action_probe::action_probe;
    // The phase logged is the number of the state the detector has just entered.
    void handle_gesture(int32_t id, int32_t phase, const void*) override
    {
        record("gesture " + std::to_string(id) + " phase " + std::to_string(phase));
    }
    void gesture_cancelled(int32_t id) override { record("gesture_cancelled " + std::to_string(id)); }
};

// Requests states directly and checks the state after each one; a transition that isn't allowed
// leaves the state as it was. In the second chain 2 and 3 are refused from 0, 1 is accepted, and 5
// is refused from 1.
TEST_F(GuiMouse, GestureStatesFollowOnlyTheListedTransitions)
{
    auto* target = probe("target", root, { 0, 0, 10, 10 });
    struct chain {
        std::vector<int32_t> requests;
        std::vector<int32_t> states;
    };
    const chain chains[] = {
        { { 1, 2, 3, 4, 4, 6 }, { 1, 2, 3, 4, 4, 6 } },
        { { 2, 3, 1, 5 }, { 0, 0, 1, 1 } },
        { { 1, 2, 5, 7 }, { 1, 2, 5, 0 } }, // 7 resets the finished detector
        { { 1, 2, 3, 7, 2, 5 }, { 1, 2, 3, 3, 3, 5 } },
        { { 1, 4, 2, 6, 7 }, { 1, 1, 2, 2, 0 } },
    };
    for (const chain& c : chains) {
        // A new detector for each chain, so that each starts in state 0.
        recording_gesture detector(target, &log);
        for (size_t i = 0; i < c.requests.size(); ++i) {
            detector.request_state(c.requests[i]);
            EXPECT_EQ(detector.state(), c.states[i]) << "request " << i;
        }
    }
    // The detectors were attached to the target while they lived and took themselves off when
    // destroyed.
    EXPECT_TRUE(target->gestures().empty());
}

TEST_F(GuiMouse, ARunningGestureTakesThePressFromTheWidget)
{
    auto* area = new gesture_probe(-1, root, 0);
    area->name = "area";
    area->log = &log;
    area->set_bounds({ 0, 0, 100, 100 });
    auto* button = probe("button", area, { 0, 0, 50, 50 });
    // Attached to the area, not to the button that takes the press: a detector on an enclosing
    // widget follows the press too.
    recording_gesture detector(area, &log);

    EXPECT_EQ(press(10, 10), 0);
    EXPECT_EQ(detector.state(), 2);
    // Once the detector has the mouse nothing is pressed, so the motions and the release are not the GUI's.
    EXPECT_EQ(drag(20, 20), 1);
    EXPECT_EQ(detector.state(), 3);
    EXPECT_EQ(drag(30, 30), 1);
    EXPECT_EQ(release(30, 30), 1);
    EXPECT_EQ(detector.state(), 0);
    // The gesture begins before the button is cancelled, and the button sees no drag. The reset
    // comes after the end phase, which is why the state above is back at 0.
    EXPECT_EQ(widget_log(),
        (strings { "button:down 10,10 b0 n1", "area:gesture 77 phase 3", "button:cancel", "area:gesture 77 phase 4",
            "area:gesture 77 phase 5", "gesture:reset" }));

    // A catcher over the press that refuses gestures makes the beginning fail.
    log.clear();
    gui_mouse_catcher_provider_perpetual_denier denier;
    auto* catcher = new gui_mouse_catcher(button, &denier);
    catcher->set_bounds({ 0, 0, 50, 50 });
    press(10, 10);
    drag(20, 20);
    // The catcher takes the press, so the button logs nothing, and the refused beginning resets
    // the detector without any phase reaching the area.
    EXPECT_EQ(widget_log(), (strings { "gesture:reset" }));
    EXPECT_EQ(gui_pressed_widget(0), catcher);
    release(20, 20);

    // The target deleted during the gesture: forgotten; the detector is left without a target.
    log.clear();
    // With the catcher still there the next gesture would be refused again.
    delete catcher;
    press(10, 10);
    drag(20, 20);
    EXPECT_EQ(detector.state(), 3);
    delete area;
    EXPECT_EQ(detector.target(), nullptr);
    EXPECT_EQ(release(20, 20), 1);
}

// Checks when a swipe settles on a direction, and which one. After 0.05 seconds 16 units decide
// and 10 do not; after 0.2 seconds 4,4 (about 5.7 units) is enough and 3,3 (about 4.2) is not. The
// angle runs from the positive y axis towards positive x, so 6,0 gives 90 and -4,-4 gives 225.
TEST(GuiSwipeDetector, DecidesAfterDistanceAndTime)
{
    // The detector takes its time from this host's clock, which the test moves by hand.
    gui_test_host host;
    struct scenario {
        double seconds;
        float x;
        float y;
        bool decided;
        float angle;
    };
    const scenario scenarios[] = {
        { 0.05, 0, 16, true, 0 },
        { 0.05, 0, 10, false, 0 },
        { 0.2, 6, 0, true, 90 },
        { 0.2, 0, -6, true, 180 },
        { 0.2, -4, -4, true, 225 },
        { 0.2, 3, 3, false, 0 },
    };
    for (const scenario& s : scenarios) {
        gui_swipe_drag_gesture_detector detector;
        host.now = 100.0;
        detector.begin(100, 100);
        host.now += s.seconds;
        detector.update(100 + s.x, 100 + s.y);
        EXPECT_EQ(detector.decided(), s.decided) << s.x << "," << s.y;
        if (s.decided) {
            EXPECT_NEAR(detector.angle(), s.angle, 0.01f);
        }
        // Once decided nothing changes it.
        detector.update(100, 300);
        if (s.decided) {
            EXPECT_NEAR(detector.angle(), s.angle, 0.01f);
        }
    }
}

} // namespace
