// The widget lookup of the user-interface test commands and the pointer and keyboard commands, headless: a
// floating window manager as the GUI root with windows of plain widgets, buttons, check boxes and text boxes laid
// out by hand, the toolkit's frames run by its test host, and the keys caught at the shell's GUI interface.

#include "core/GUI/cli/cli_ui_commands.h"
#include "core/GUI/cli/cli_widget_lookup.h"
#include "core/GUI/cli/tests/cli_ui_fixture.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_switcher.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/types/UTL_services.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/shell_gui.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using cli_ui_testing::k_main;

// A screen: values and texts by widget id, for the check boxes and text boxes.
class test_screen final : public gui_layout_widget_controller {
public:
    using gui_layout_widget_controller::gui_layout_widget_controller;
    // An id that was never set is inserted as 0 by the map, so a check box reads as unticked until
    // a test writes its value here.
    float get_value(int32_t id) override { return values[id]; }
    void set_value(int32_t id, float value) override { values[id] = value; }
    void get_text(int32_t id, std::string& out) override { out = texts[id]; }
    bool set_text(int32_t id, const std::string& text) override
    {
        texts[id] = text;
        return true;
    }
    std::map<int32_t, float> values;
    std::map<int32_t, std::string> texts;
};

// A text on screen, optionally with items (a menu's), a tooltip and a press it takes; what reaches it goes to the
// log as "<text> down|drag|up x y [clicks]".
class shown_text final : public gui_widget {
public:
    // The log pointer is borrowed and may be null, in which case the widget shows its text and
    // records nothing. A list passed in has to outlive the widget.
    shown_text(gui_widget* parent, std::string text, const gui_rect& rect, std::vector<std::string>* log = nullptr)
        : gui_widget(parent, 0)
        , m_text(std::move(text))
        , m_log(log)
    {
        set_bounds(rect);
    }
    std::string get_text() const override { return m_text; }
    std::vector<gui_text_target> get_text_targets() const override { return targets; }
    // The press is noted before it is answered, so a widget with takes_press off still leaves a
    // "down" line. That is how a test tells a press that was refused from one that never arrived.
    gui_mouse_response mouse_down(float x, float y, int32_t, int32_t click_count) override
    {
        note("down", x, y, " " + std::to_string(click_count));
        return takes_press ? gui_mouse_response::yes() : gui_mouse_response::no();
    }
    gui_mouse_response mouse_drag(float x, float y, int32_t) override
    {
        note("drag", x, y, "");
        return gui_mouse_response::yes();
    }
    void click_up(float x, float y, int32_t) override { note("up", x, y, ""); }

    std::vector<gui_text_target> targets;
    bool takes_press = true;

private:
    // Coordinates are cut to whole numbers so the log compares as plain text: a press at 50.0,
    // 30.0 with one click on "OK" becomes "OK down 50 30 1".
    void note(const char* what, float x, float y, const std::string& extra)
    {
        if (m_log)
            m_log->push_back(m_text + " " + what + " " + std::to_string(static_cast<int>(x)) + " "
                + std::to_string(static_cast<int>(y)) + extra);
    }
    std::string m_text;
    std::vector<std::string>* m_log;
};

// A push button of the toolkit's own button family that counts its clicks.
class counting_button final : public gui_basic_button {
public:
    // The image name is separate from the label, so a lookup can find the button by a word that
    // its visible text doesn't contain.
    counting_button(
        gui_widget* parent, const std::string& label, const gui_rect& rect, int* clicks, std::string image = {})
        : gui_basic_button(-1, parent, std::move(image), "", 1, false, 0, 0, true, false, 0)
        , m_clicks(clicks)
    {
        set_label(label);
        set_bounds(rect);
    }
    bool is_enabled() const override { return true; }
    bool is_checked() const override { return false; }
    void activate() override { ++*m_clicks; }

private:
    int* m_clicks;
};

// The keys that reach the shell's GUI interface, each with the frame it came in.
class key_recorder final : public shell_gui {
public:
    // Mouse and other events are answered as taken too but leave no entry, so the list holds key
    // events alone, in order of arrival.
    int32_t on_input(const shell_input_event& event) override
    {
        if (event.kind == shell_input_kind::key_down || event.kind == shell_input_kind::key_up)
            keys.push_back({ event.character, event.key, event.key_flags, frame });
        return shell_input_taken;
    }
    struct key_event {
        int32_t character;
        int32_t key;
        uint32_t flags;
        int frame;
        // Memberwise equality lets a test compare a whole sequence of keys, frame numbers
        // included, in one expectation.
        bool operator==(const key_event&) const = default;
    };
    std::vector<key_event> keys;
    // Advanced by the fixture at the start of each frame and not reset when a test clears the
    // keys, so exact frame numbers are meaningful only for the first command of a test.
    int frame = 0;
};

// One failed expectation of a command, as the reporter installed by the fixture receives it; the
// other arguments of the report are dropped.
struct report {
    std::string expected;
    std::string found;
};
// Kept at namespace scope because the reporter lambda captures nothing. It outlives each test, so
// the fixture's constructor empties it.
std::vector<report> g_reports;

class ui_commands_test : public cli_ui_testing::cli_ui_fixture {
protected:
    ui_commands_test()
    {
        g_reports.clear();
        // Expectations that fail inside a command are collected here, so a test can assert that a
        // command reported a failure. The destructor takes the reporter out again, leaving nothing
        // installed for tests that don't use this fixture.
        CLI_set_expectation_reporter(
            [](const std::string& expected, const std::string& found, double, const std::string&, int) {
                g_reports.push_back({ expected, found });
            });
    }
    ~ui_commands_test() override { CLI_set_expectation_reporter(nullptr); }

    // A window showing a screen whose root widget covers the rectangle.
    test_screen* window(const std::string& name, const gui_rect& rect, bool show = true)
    {
        return add_screen<test_screen>(name, rect, show);
    }

    // The names of the widgets, as their text shows them.
    static std::vector<std::string> texts_of(const cli_widget_list_base& list)
    {
        // Order and duplicates are kept, since the lookup tests check both.
        std::vector<std::string> out;
        for (const gui_widget* widget : list)
            out.push_back(widget->get_text());
        return out;
    }

    // Queues the line on a session of its own.
    void run(const std::string& line) { start(line); }
    // One frame of the program: the command line's step, then the toolkit's frame with its deferred calls.
    void frame()
    {
        // Counted before the command's step, so keys sent in the first frame are stamped 1. The
        // order of the next two calls matters too: what the command step defers is run by the
        // toolkit's frame of the same pass.
        ++keys.frame;
        cli_frame();
        host.frame(k_main);
    }
    // Frames until the session is idle; the count of frames it took.
    int run_out(int most = 200)
    {
        // The limit keeps a command that never finishes from hanging the test; the session is then
        // still busy and the result equals the limit. At five frames per key, the default of 200
        // is enough for 40 keys.
        int frames = 0;
        while (session->busy() && frames < most) {
            frame();
            ++frames;
        }
        return frames;
    }

    // Declared before the scope that registers it, so it is built first and destroyed last, and
    // the registered interface exists for as long as the scope does.
    key_recorder keys;
    shell_gui_scope keys_scope { keys };
    std::vector<std::string> log;
};

// ---- Lookup -----------------------------------------------------------------------------------------------------

TEST_F(ui_commands_test, text_lookup_orders_by_pass_then_matcher_then_tree)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    gui_widget* root = screen->root_widget();
    // The order of creation is deliberately not the order expected. "Look" contains "ok" and comes
    // first in the tree, yet the later "OK", which matches as a whole, has to be listed before it;
    // "Save As" and "Save" are set up the same way.
    new shown_text(root, "Look", { 0, 0, 50, 20 });
    new shown_text(root, "Save As", { 0, 20, 50, 40 });
    new shown_text(root, "OK", { 0, 40, 50, 60 });
    new shown_text(root, "Save", { 0, 60, 50, 80 });
    auto* tooltip = new shown_text(root, "Apply", { 0, 80, 50, 100 });
    tooltip->set_help_text("Store the settings");
    auto* both = new shown_text(root, "Settings", { 0, 100, 50, 120 });
    // The word is in both the text and the tooltip of this widget, so it turns up in both passes.
    // "Apply" has it in the tooltip alone and turns up once.
    both->set_help_text("The settings page");
    auto* menu = new shown_text(root, "File", { 0, 120, 50, 140 });
    // The items have no widgets of their own. A search for "Exit" therefore returns the menu,
    // whose own text is still "File".
    menu->targets = { { "Open", { 0, 120, 50, 130 } }, { "Exit", { 0, 130, 50, 140 } } };
    int clicks = 0;
    new counting_button(root, "Go", { 60, 0, 100, 20 }, &clicks, "arrow_right.png");
    auto* labelled = new gui_edit_text(1, screen, 0, root, false, 0, 100, 0, "", UTL_postcard());
    labelled->set_bounds({ 60, 20, 160, 40 });
    labelled->set_debug_label("Account name");
    auto* unlabelled = new gui_edit_text(2, screen, 0, root, false, 0, 100, 0, "", UTL_postcard());
    unlabelled->set_bounds({ 60, 40, 160, 60 });
    // Box 3 takes its contents from the screen's text for id 3, so it matches "Account name" by
    // what it contains. Box 1 is empty and can match only through its debug label, which puts it
    // second in the expected list.
    screen->texts[3] = "Account name";
    auto* by_contents = new gui_edit_text(3, screen, 0, root, false, 0, 100, 0, "", UTL_postcard());
    by_contents->set_bounds({ 60, 60, 160, 80 });
    by_contents->set_debug_label("Account");
    // Neither a window that is faded out nor a widget outside its parent shows.
    test_screen* faded = window("Faded", { 700, 0, 800, 100 });
    new shown_text(faded->root_widget(), "OK faded", { 700, 0, 800, 20 });
    // The frame is faded, not the text inside it, so the lookup has to take a widget's ancestors
    // into account to leave "OK faded" out.
    mgr->find_window(faded)->frame()->set_alpha(0.0f);
    // The root ends at y = 400 and this text starts at 500. It would match "ok" as well, so its
    // absence from the first case proves the clipping.
    new shown_text(root, "OK scrolled away", { 0, 500, 50, 520 });

    struct lookup_case {
        const char* text;
        const char* scope;
        std::vector<std::string> want;
    };
    // Each case lists the texts of the widgets found, in the exact order wanted. The first group
    // comes from the visible text within the scope, the second from tooltips, image names and
    // labels.
    const lookup_case cases[] = {
        { "ok", "", { "OK", "Look" } },
        { "Save", "", { "Save", "Save As" } },
        // Pass 2 ignores the scope; a widget found by its text comes again for its tooltip.
        { "settings", "", { "Settings", "Apply", "Settings" } },
        { "settings", "nothing here", { "Apply", "Settings" } },
        { "Exit", "", { "File" } },
        { "arrow_right", "", { "Go" } },
        // A text box found by its contents is not listed again for its label; one without a label never is.
        { "Account name", "", { "Account name", "" } },
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "' scope '" + c.scope + "'");
        const cli_widget_list found = get_widgets_by_text(c.text, c.scope);
        EXPECT_EQ(texts_of(found), c.want);
    }
    // The empty text is shown by every visible widget, those whose text is empty first; then, for the tooltips
    // and image names, by every one again.
    const cli_widget_list all = get_widgets_by_text("", "");
    // Stops the test here if nothing was found, because front() on an empty list is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.front()->get_text().empty());
    // Once because its own text is empty, and once more in the second pass.
    EXPECT_EQ(std::count(all.begin(), all.end(), labelled), 2);
    // A lookup appends to what the list holds.
    cli_widget_list appended { labelled };
    get_widgets_by_text("Look", "", appended);
    EXPECT_EQ(texts_of(appended), (std::vector<std::string> { "", "Look" }));
}

// Three screens are nested: Main holds Settings in its widget 50, and Settings holds Loading in
// its widget 51. Each has a text starting with "Apply", so the one that comes back tells which
// screen a scope selected.
TEST_F(ui_commands_test, scopes_controllers_and_windows_are_found_by_name)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    new shown_text(screen->root_widget(), "Apply main", { 0, 0, 50, 20 });
    (new gui_widget(50, screen->root_widget(), 0))->set_bounds({ 0, 0, 600, 400 });
    auto* settings = new test_screen("Settings");
    settings->set_root_widget(new gui_widget(nullptr, 0));
    settings->root_widget()->set_bounds({ 100, 0, 300, 200 });
    new shown_text(settings->root_widget(), "Apply settings", { 100, 0, 150, 20 });
    (new gui_widget(51, settings->root_widget(), 0))->set_bounds({ 100, 0, 300, 200 });
    // The id names the host widget created just above, which therefore has to exist in Main before
    // the embedding.
    screen->embed_controller(50, settings);
    auto* loading = new test_screen("Loading");
    loading->set_root_widget(new gui_widget(nullptr, 0));
    loading->root_widget()->set_bounds({ 200, 100, 300, 200 });
    new shown_text(loading->root_widget(), "Apply loading", { 200, 100, 250, 120 });
    settings->embed_controller(51, loading);

    // Loading sits inside Settings, yet "Apply loading" is not returned: the scope is compared
    // with the screen a widget belongs to directly, not with the screens around that one.
    EXPECT_EQ(texts_of(get_widgets_by_text("Apply", "settings")), (std::vector<std::string> { "Apply settings" }));
    EXPECT_EQ(texts_of(get_widgets_by_text("Apply", "Loading")), (std::vector<std::string> { "Apply loading" }));
    // The description counts too.
    EXPECT_EQ(texts_of(get_widgets_by_text("Apply", "apply MAIN")), (std::vector<std::string> { "Apply main" }));

    const cli_controller_list found = cli_find_controllers_by_name("LOADING");
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found.front(), loading);
    // The window manager is a controller as well and can be found by its own name.
    EXPECT_EQ(cli_find_controllers_by_name("Floating window mgr").front(), mgr.get());
    EXPECT_TRUE(cli_find_controllers_by_name("Nowhere").empty());
    // The climb goes from Loading through Settings and ends at Main, the one of the three that was
    // given a window.
    EXPECT_EQ(cli_nearest_window_controller(loading), screen);
    // An embedded screen's name leads to the window that shows it, and case is ignored.
    EXPECT_EQ(cli_screen_window("settings"), screen);
    EXPECT_EQ(cli_screen_window("Nowhere"), nullptr);
    // The manager is the root that holds the windows and isn't in one itself, so the answer is
    // null.
    EXPECT_EQ(cli_nearest_window_controller(mgr.get()), nullptr);
}

TEST_F(ui_commands_test, the_walks_collect_buttons_boxes_check_boxes_and_running_transitions)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    gui_widget* root = screen->root_widget();
    int clicks = 0;
    new counting_button(root, "One", { 0, 0, 50, 20 }, &clicks);
    auto* hidden = new counting_button(root, "Hidden", { 0, 20, 50, 40 }, &clicks);
    // At zero alpha the button still has its place in the tree but must not be collected as
    // visible.
    hidden->set_alpha(0.0f);
    // A check box belongs to the button family, so it is expected in the list of buttons and also
    // in the list of check boxes.
    auto* logging = new gui_toggle_button(root, "", "", 7, false, false, screen, 0, 0);
    logging->set_label("Enable logging");
    logging->set_bounds({ 0, 40, 50, 60 });
    auto* box = new gui_edit_text(1, screen, 0, root, false, 0, 100, 0, "", UTL_postcard());
    box->set_bounds({ 0, 60, 50, 80 });
    auto* transition = new gui_transition_container(root, 0);
    // Placed below the root, which ends at y = 400, so it can't be seen. The walk for running
    // transitions has to find it all the same.
    transition->set_bounds({ 0, 900, 10, 910 });

    cli_widget_list buttons;
    cli_collect_visible_buttons(root, buttons);
    EXPECT_EQ(texts_of(buttons), (std::vector<std::string> { "One", "Enable logging" }));
    boost::container::small_vector<gui_widget*, 8> boxes;
    cli_collect_visible_text_boxes(boxes);
    EXPECT_EQ(boxes.size(), 1U);
    cli_widget_list toggles;
    cli_collect_checkboxes(root, "LOGGING", toggles);
    EXPECT_EQ(toggles.size(), 1U);
    cli_widget_list running;
    cli_collect_running_transitions(root, running);
    EXPECT_TRUE(running.empty());
    // The container is collected only once it has a transition, here one ending ten seconds after
    // the host's present time; the same walk just before found nothing.
    transition->set_transition(std::make_unique<gui_transition>(), host.now + 10.0);
    cli_collect_running_transitions(root, running);
    EXPECT_EQ(running.size(), 1U) << "hidden or not";

    EXPECT_TRUE(cli_widget_is_live(box));
    delete box;
    // The pointer still holds the address of the deleted widget. The check has to answer for such
    // a pointer, which is the state a widget kept from one frame to the next can be in.
    EXPECT_FALSE(cli_widget_is_live(box));
    EXPECT_FALSE(cli_widget_is_live(nullptr));
}

// ---- Clicks -----------------------------------------------------------------------------------------------------

TEST_F(ui_commands_test, a_click_presses_the_best_match_and_releases_after_the_next_drawn_frame)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    // Comes first in the tree and also contains "OK", so pressing the first widget found would hit
    // this one. The whole match below it must win, and this one is named in the notice as skipped.
    new shown_text(screen->root_widget(), "OK all", { 0, 0, 100, 20 }, &log);
    new shown_text(screen->root_widget(), "OK", { 0, 20, 100, 40 }, &log);

    run("click OK");
    frame(); // find
    EXPECT_TRUE(log.empty());
    frame(); // press
    // The press lands in the middle of the widget: x from 0 to 100 gives 50, y from 20 to 40 gives
    // 30.
    EXPECT_EQ(log, (std::vector<std::string> { "OK down 50 30 1" }));
    EXPECT_EQ(said(),
        "NOTICE: Skipping clicking on widgets with text:\nNOTICE: \tOK all\n"
        "NOTICE: In favor of widget with text:\nNOTICE: \tOK\n");
    frame(); // held
    EXPECT_EQ(log.size(), 1U);
    frame(); // released once the frame is drawn
    EXPECT_EQ(log, (std::vector<std::string> { "OK down 50 30 1", "OK up 50 30" }));
    // Four frames were run by hand above and run_out adds the last three. The release is already
    // logged by then, so the command goes on for a while after letting go.
    EXPECT_EQ(run_out() + 4, 7) << "seven frames in all";
    EXPECT_EQ(pipe.text.find("ERROR"), std::string::npos) << pipe.text;
    EXPECT_TRUE(g_reports.empty());
}

// While a command only needs the next frame, the command line says so (the program then draws that frame without
// pausing for the frames' pace); while it waits for time, a condition or an animation, it does not.
TEST_F(ui_commands_test, clicks_and_typing_act_frame_by_frame_while_waits_and_animations_leave_the_pace_alone)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    new shown_text(screen->root_widget(), "OK", { 0, 0, 100, 20 }, &log);
    // Draws one letter per frame, 'A' if the command line reports after the frame that it is
    // acting and '.' if not, and stops early once the session is idle. The frame that ends a
    // command therefore shows as a final '.'.
    const auto acting_frames = [&](int most) {
        std::string seen;
        for (int i = 0; i < most && session->busy(); ++i) {
            frame();
            seen += CLI_acting() ? 'A' : '.';
        }
        return seen;
    };

    run("click OK");
    EXPECT_TRUE(CLI_acting()) << "a command waiting to start";
    EXPECT_EQ(acting_frames(20), "AAAAAA.") << "every phase of the click, then nothing left";
    EXPECT_FALSE(session->busy());
    EXPECT_EQ(log, (std::vector<std::string> { "OK down 50 10 1", "OK up 50 10" }));

    run("type ab");
    // Two keys at five frames each make ten frames: nine acting ones and the one in which the
    // command ends.
    EXPECT_EQ(acting_frames(20), "AAAAAAAAA.") << "five frames per key";

    // A click waits for a running animation at the pace of the frames.
    auto* transition = new gui_transition_container(screen->root_widget(), 0);
    transition->set_bounds({ 0, 900, 10, 910 });
    // The end lies far beyond the few frames run here, so the animation goes on until it is taken
    // away by hand below.
    transition->set_transition(std::make_unique<gui_transition>(), host.now + 1000.0);
    run("click OK");
    // The five acting frames include the press and the release, so the animation holds up the end
    // of the click and not its start.
    EXPECT_EQ(acting_frames(6), "AAAAA.") << "the sixth frame finds the animation running";
    EXPECT_TRUE(session->busy());
    transition->set_transition(nullptr, 0.0);
    EXPECT_EQ(acting_frames(20), "A.");

    run("wait text Never 60");
    EXPECT_EQ(acting_frames(3), "...") << "a text that has not come";
    run("wait 60");
    EXPECT_EQ(acting_frames(3), "...");
    run("wait text OK 60");
    // The text is already on screen, so the first frame ends the command and the loop stops after
    // one letter instead of three.
    EXPECT_EQ(acting_frames(3), ".") << "a wait that ends at once leaves nothing to do";
    session.reset();
    EXPECT_FALSE(CLI_acting());
}

TEST_F(ui_commands_test, clicks_that_find_nothing_or_are_refused)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    auto* label = new shown_text(screen->root_widget(), "Just a label", { 0, 0, 100, 20 }, &log);
    label->takes_press = false;

    // The two flags are independent. A missing text gives a report and an error line, a widget
    // that is found but refuses the press gives the error alone, and a missing check box gives the
    // report alone.
    struct failure_case {
        const char* line;
        bool report;
        bool error;
    };
    const failure_case cases[] = {
        { "click Nowhere", true, true },
        { "double_click Nowhere", true, true },
        { "click_if_exists Nowhere", false, false },
        { "click \"Just a label\"", false, true },
        { "check Nowhere", true, false },
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.line);
        // Emptied for each case so the count below belongs to one command; what the last case,
        // "check Nowhere", leaves behind is examined after the loop.
        g_reports.clear();
        run(c.line);
        run_out();
        EXPECT_EQ(g_reports.size(), c.report ? 1U : 0U);
        EXPECT_EQ(pipe.text.find("ERROR: Failed to find anything we could click on\n") != std::string::npos, c.error)
            << pipe.text;
    }
    EXPECT_EQ(g_reports.size(), 1U);
    EXPECT_EQ(g_reports[0].expected, "checkbox with text \"Nowhere\"");
    g_reports.clear();
    run("click Nowhere");
    run_out();
    ASSERT_EQ(g_reports.size(), 1U);
    EXPECT_EQ(g_reports[0].expected, "Text \"Nowhere\" in the widget hierarchy");
    EXPECT_EQ(g_reports[0].found, "it was missing");
    EXPECT_EQ(said(),
        "click Nowhere\nTest failed: expected Text \"Nowhere\" in the widget hierarchy, but found it was missing\n"
        "ERROR: Failed to find anything we could click on\n");
    // The label was tried once, not released.
    EXPECT_EQ(log, (std::vector<std::string> { "Just a label down 50 10 1" }));
}

TEST_F(ui_commands_test, menu_items_double_clicks_window_titles_and_check_boxes)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    gui_widget* root = screen->root_widget();
    auto* menu = new shown_text(root, "File", { 0, 100, 100, 200 }, &log);
    // The items are listed in the opposite order to their places on screen, and neither is centred
    // on the menu. Exit covers y 100 to 150 and must be pressed at 125, Open covers 150 to 200 and
    // must be pressed at 175, while a click on "File" itself goes to the middle, 150.
    menu->targets = { { "Open", { 0, 150, 100, 200 } }, { "Exit", { 0, 100, 100, 150 } } };
    auto* logging = new gui_toggle_button(root, "", "", 7, false, false, screen, 0, 0);
    logging->set_label("Enable logging");
    logging->set_bounds({ 200, 0, 300, 20 });
    // The check box has id 7 and reads its state from the screen, so this makes it start out
    // ticked.
    screen->values[7] = 1.0f;
    // A framed window's frame shows its title; a button inside with the same text is pressed instead.
    auto* titled = new test_screen("Titled");
    titled->set_root_widget(new gui_widget(nullptr, 0));
    titled->root_widget()->set_bounds({ 700, 100, 900, 300 });
    // Rectangles are in the coordinates of the whole GUI, not relative to the parent: the middle
    // of this one is 750, 110, which is where the press is expected.
    new shown_text(titled->root_widget(), "Options", { 700, 100, 800, 120 }, &log);
    contents.push_back(titled);
    mgr->add_window(titled, 1, gui_window_kind_framed, true);
    mgr->set_window_title(titled, "Options");
    host.frame(k_main);

    run("click Exit");
    run_out();
    // A double click reaches the widget as a single press with a click count of 2 and one release,
    // not as two presses.
    run("double_click File");
    run_out();
    run("click Options");
    run_out();
    run("click_if_exists Open");
    run_out();
    EXPECT_EQ(log,
        (std::vector<std::string> { "File down 50 125 1", "File up 50 125", "File down 50 150 2", "File up 50 150",
            "Options down 750 110 1", "Options up 750 110", "File down 50 175 1", "File up 50 175" }));

    // Already ticked: check presses nothing and says nothing; uncheck presses it once.
    run("check \"Enable logging\"");
    // A check box already in the wanted state is left alone, so the command needs only two frames.
    // Pressing it would have unticked it.
    EXPECT_EQ(run_out(), 2);
    EXPECT_EQ(said(), "");
    EXPECT_EQ(screen->values[7], 1.0f);
    run("uncheck \"enable LOGGING\"");
    run_out();
    EXPECT_EQ(screen->values[7], 0.0f);
    EXPECT_TRUE(g_reports.empty());
}

// The widgets a click holds between frames may go with their screen: the command ends with an error and touches
// nothing that is gone.
TEST_F(ui_commands_test, a_click_whose_widget_goes_away_between_phases_ends_with_an_error)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    // Each case removes the widget at a different point of the click and names the error wanted
    // and the events that may have reached the widget by then.
    struct phase_case {
        const char* name;
        int frames_before; // frames run before the widget goes
        const char* error;
        std::vector<std::string> reached;
    };
    const phase_case cases[] = {
        { "after the lookup", 1, "ERROR: The widget to click on went away before it could be pressed\n", {} },
        { "while held", 2, "ERROR: The pressed widget went away before it could be released\n",
            { "Doomed down 50 10 1" } },
        { "before the deferred release", -1, "ERROR: The pressed widget went away before it could be released\n",
            { "Doomed down 50 10 1" } },
    };
    for (const phase_case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Built anew for each case, since the previous one was deleted on the way.
        auto* doomed = new shown_text(screen->root_widget(), "Doomed", { 0, 0, 100, 20 }, &log);
        run("click Doomed");
        if (c.frames_before > 0) {
            for (int i = 0; i < c.frames_before; ++i)
                frame();
            delete doomed;
        } else {
            // The release is queued in the fourth frame's command step and runs in that frame's post pass.
            for (int i = 0; i < 3; ++i)
                frame();
            // This is the fixture's frame() written out, so that the deletion falls between the
            // command's step, which queues the release, and the toolkit's frame, which runs it.
            ++keys.frame;
            cli_frame();
            delete doomed;
            host.frame(k_main);
        }
        run_out();
        EXPECT_EQ(log, c.reached);
        EXPECT_NE(pipe.text.find(c.error), std::string::npos) << pipe.text;
        // The text was found, so the message about nothing to click on would be the wrong one,
        // even next to the right one.
        EXPECT_EQ(pipe.text.find("Failed to find"), std::string::npos) << pipe.text;
    }
}

TEST_F(ui_commands_test, click_at_presses_through_the_mouse_path_and_holds)
{
    test_screen* screen = window("Main", { 0, 0, 600, 400 });
    new shown_text(screen->root_widget(), "Target", { 50, 150, 150, 250 }, &log);
    host.double_click = 0.0f; // two presses at one point are two single clicks

    run("click at 100 200 for 0");
    frame();
    EXPECT_EQ(log, (std::vector<std::string> { "Target down 100 200 1" }));
    // Even with no time to hold, the release waits for the second frame, and a drag at the same
    // point comes before it.
    frame();
    EXPECT_EQ(log, (std::vector<std::string> { "Target down 100 200 1", "Target drag 100 200", "Target up 100 200" }));
    EXPECT_FALSE(session->busy());

    // Each frame moves the shell's clock by 0.05 s: 0.12 s of holding is three frames of drags.
    log.clear();
    // After two frames 0.10 s have passed, short of 0.12; after the third it is 0.15, so that
    // frame drags once more and releases.
    run("click at 100 200 for 0.12");
    run_out();
    EXPECT_EQ(log,
        (std::vector<std::string> { "Target down 100 200 1", "Target drag 100 200", "Target drag 100 200",
            "Target drag 100 200", "Target up 100 200" }));

    log.clear();
    // NaN compares false with every elapsed time, so a hold of that length has no end that a
    // comparison could detect. The command must fail before it presses anything.
    run("click at 100 200 for nan");
    run_out();
    EXPECT_TRUE(log.empty());
    EXPECT_NE(pipe.text.find("ERROR"), std::string::npos) << pipe.text;
}

// ---- Keys -------------------------------------------------------------------------------------------------------

TEST_F(ui_commands_test, typing_sends_each_key_over_five_frames)
{
    run("type Hi!");
    run_out();
    using key = key_recorder::key_event;
    uint8_t h = 0, i = 0, one = 0;
    bool shift = false;
    ASSERT_TRUE(ascii_to_virtual_key('H', &h, &shift));
    ASSERT_TRUE(ascii_to_virtual_key('i', &i, &shift));
    ASSERT_TRUE(ascii_to_virtual_key('!', &one, &shift));
    // In the flags, 8 marks a key going down, 16 one going up, and 1 is added for shift: 'H' gives
    // 9 and 17, 'i' gives 8 and 16. A key goes down in the first of its five frames and up in the
    // third, so the second key has frames 6 and 8 and the third 11 and 13.
    EXPECT_EQ(keys.keys,
        (std::vector<key> { { 'H', h, 9, 1 }, { 'H', h, 17, 3 }, { 'i', i, 8, 6 }, { 'i', i, 16, 8 },
            { '!', one, 9, 11 }, { '!', one, 17, 13 } }));
    EXPECT_EQ(said(), "");

    keys.keys.clear();
    // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
    // escape before it. The two escaped bytes are one non-ASCII character, which is skipped while
    // the keys around it are still sent.
    run("type \"a\xc3\xa9"
        "b\"");
    run_out();
    ASSERT_EQ(keys.keys.size(), 4U);
    EXPECT_EQ(keys.keys[0].character, 'a');
    EXPECT_EQ(keys.keys[2].character, 'b');
    EXPECT_EQ(said(),
        "ERROR: Found one or more non-ASCII characters to type; these will be skipped!\n"
        "The problematic string was:\n\ta\xc3\xa9"
        "b\n");
}

TEST_F(ui_commands_test, named_keys_and_counts)
{
    uint8_t c_key = 0, enter_key = 0;
    bool shift = false;
    ASSERT_TRUE(ascii_to_virtual_key('C', &c_key, &shift));
    ASSERT_TRUE(ascii_to_virtual_key(13, &enter_key, &shift));
    // What a line should send: the character and key code of each press, the modifier bits on both
    // of its events, and the number of down and up pairs.
    struct press_case {
        const char* line;
        int character;
        int key;
        uint32_t modifiers;
        size_t pairs;
    };
    // A count that isn't a plain decimal number is no error: "0x3" presses the key once, as if no
    // count had been given.
    const press_case cases[] = {
        { "press copy", 'C', c_key, 4, 1 },
        { "press enter 3", 13, enter_key, 0, 3 },
        { "press enter 0x3", 13, enter_key, 0, 1 },
        { "press return", 13, enter_key, 0, 1 },
    };
    for (const press_case& c : cases) {
        SCOPED_TRACE(c.line);
        keys.keys.clear();
        run(c.line);
        const int frames = run_out();
        ASSERT_EQ(keys.keys.size(), 2 * c.pairs);
        EXPECT_EQ(frames, static_cast<int>(5 * c.pairs));
        for (size_t k = 0; k < keys.keys.size(); ++k) {
            EXPECT_EQ(keys.keys[k].character, c.character);
            EXPECT_EQ(keys.keys[k].key, c.key);
            // Events alternate, so even positions are the key going down and odd ones the key
            // going up. With copy's modifier 4 the flags are 12 and then 20.
            EXPECT_EQ(keys.keys[k].flags, c.modifiers | (k % 2 ? 16u : 8u));
        }
    }
}

// A command left with no key to send says so and ends in its first frame, sending nothing.
TEST_F(ui_commands_test, a_command_with_no_key_to_send_ends_with_an_error)
{
    // The ways to end up with nothing to send: empty text, text of skipped characters only, a
    // count of zero or below, and counts that are too large, which are refused outright and not
    // cut down to a limit.
    const char* lines[] = { "type \"\"", "type \"\xc3\xa9\"", "press enter 0", "press tab -3", "press down 20000",
        "mash keyboard 20000" };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        keys.keys.clear();
        run(line);
        EXPECT_EQ(run_out(), 1);
        EXPECT_TRUE(keys.keys.empty());
        EXPECT_NE(pipe.text.find("ERROR: "), std::string::npos) << pipe.text;
    }
}

TEST_F(ui_commands_test, mashing_types_random_printable_characters)
{
    run("mash keyboard 7");
    const std::string head = "Randomly generated string of length 7: ";
    run_out();
    const std::string printed = said();
    // Searching backwards from position 0 is a test for a prefix. It has to hold before the random
    // part is cut out by its offset.
    ASSERT_EQ(printed.rfind(head, 0), 0U) << printed;
    const std::string typed = printed.substr(head.size(), 7);
    // The heading, the seven characters and the line break after them; nothing else may be
    // printed.
    EXPECT_EQ(printed.size(), head.size() + 8);
    ASSERT_EQ(keys.keys.size(), 14U);
    for (size_t k = 0; k < 7; ++k) {
        // The cast is needed because isprint is undefined for negative values, which a plain char
        // can hold.
        EXPECT_TRUE(std::isprint(static_cast<unsigned char>(typed[k])));
        EXPECT_EQ(keys.keys[2 * k].character, typed[k]);
    }
    // Without a usable length the command picks one from 4 to 50, which gives 8 to 100 key events.
    // Unlike the count of a press, zero and negative lengths end up here and not in an error.
    for (const char* line : { "mash keyboard", "mash keyboard 0", "mash keyboard -3", "mash keyboard 0x10" }) {
        SCOPED_TRACE(line);
        keys.keys.clear();
        run(line);
        // Fifty characters at five frames each take 250 frames, more than run_out allows by
        // default.
        run_out(300);
        EXPECT_GE(keys.keys.size(), 8U);
        EXPECT_LE(keys.keys.size(), 100U);
    }
}

// INT_MIN is the answer for a word that isn't a whole decimal number. A sign is accepted, but
// spaces, trailing letters, a sign on its own, an empty word and a value too large for an int are
// not.
TEST(cli_parse_int, decimal_words_only)
{
    struct parse_case {
        const char* word;
        int want;
    };
    const parse_case cases[] = { { "7", 7 }, { "-3", -3 }, { "+12", 12 }, { "0x10", INT_MIN }, { "", INT_MIN },
        { " 5", INT_MIN }, { "5 ", INT_MIN }, { "12a", INT_MIN }, { "99999999999", INT_MIN }, { "-", INT_MIN } };
    for (const parse_case& c : cases)
        EXPECT_EQ(cli_parse_int(c.word), c.want) << c.word;
}

TEST_F(ui_commands_test, the_commands_register_with_their_help_between_the_built_ins_and_the_test_setup)
{
    std::vector<std::string> order;
    std::map<std::string, std::string> help;
    // Joins the words of each command with single spaces, such as "press enter <int>", giving one
    // key for both the position in the list and the help text.
    for (const CLI_command_info& info : CLI_get_command_list()) {
        std::string syntax;
        for (const std::string& word : info.words)
            syntax += (syntax.empty() ? "" : " ") + word;
        order.push_back(syntax);
        help[syntax] = info.help;
    }
    // Gives the position in the order of the command list; a syntax that isn't in the list gives
    // the list's size.
    auto at = [&](const std::string& syntax) { return std::find(order.begin(), order.end(), syntax) - order.begin(); };
    EXPECT_LT(at("timing on"), at("click <string>"));
    EXPECT_LT(at("click <string>"), at("mash keyboard <int>"));
    EXPECT_LT(at("mash keyboard <int>"), at("press backspace"));
    EXPECT_LT(at("press up <int>"), at("video_recording start"));
    EXPECT_EQ(help["mash keyboard"],
        "Simulates typing a random string of ASCII characters, between 4 and 50 characters long (inclusive)");
    EXPECT_EQ(help["click_if_exists <string>"],
        "Clicks the UI element with the specified text if it exists; if no UI element matches, we fall back to "
        "searching the help (a.k.a. hover/mouseover/popover) text. If we then still don't find the widget, no "
        "error is raised");
    EXPECT_EQ(help["press select_all <int>"], "Simulates pressing the select_all key/shortcut a number of times");
    // In alphabetical order, which the loop below relies on: each plain form must be followed at
    // once by its form with a count, and that by the next name, as in "press copy", "press copy
    // <int>", "press cut".
    const char* names[] = { "backspace", "copy", "cut", "down", "enter", "escape", "left", "paste", "return", "right",
        "select_all", "tab", "up" };
    for (size_t k = 0; k < std::size(names); ++k) {
        SCOPED_TRACE(names[k]);
        const std::string press = std::string("press ") + names[k];
        EXPECT_EQ(help[press], "Simulates pressing the " + std::string(names[k]) + " key/shortcut");
        EXPECT_EQ(at(press) + 1, at(press + " <int>"));
        if (k > 0) {
            EXPECT_EQ(at(std::string("press ") + names[k - 1] + " <int>") + 1, at(press));
        }
    }
}

} // namespace
