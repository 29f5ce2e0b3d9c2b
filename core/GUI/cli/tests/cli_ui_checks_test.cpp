// The waits, expectations, pop-out and dumps of the user-interface test commands, headless: a floating window
// manager as the GUI root with screens of plain texts, buttons and text boxes, the toolkit's frames run by its
// test host.

#include "core/CLI/cli_test_report.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/GUI/cli/cli_ui_browser.h"
#include "core/GUI/cli/cli_ui_commands.h"
#include "core/GUI/cli/tests/cli_ui_fixture.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/types/UTL_services.h"
#include "core/web_view/browser_page.h"
#include "core/web_view/tests/quiet_browser_host.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A text on screen.
class plain_text final : public gui_widget {
public:
    // Takes its rectangle as left, top, right and bottom edges, as the tests' calls show: { 0, 20,
    // 100, 40 } is 100 wide and 20 high, directly below { 0, 0, 100, 20 }.
    plain_text(gui_widget* parent, std::string text, const gui_rect& rect)
        : gui_widget(parent, 0)
        , m_text(std::move(text))
    {
        set_bounds(rect);
    }
    // The string that "expect text" and "wait text" match against; without this override the
    // tests' "Hello" and "Ready" would not be found.
    std::string get_text() const override { return m_text; }

private:
    std::string m_text;
};

// A push button of the toolkit's button family, enabled or not, with an image.
class state_button final : public gui_basic_button {
public:
    // The image goes to the base class and the label is set in the body, so a button can have one
    // without the other. The dump test relies on this for its button with an image and an empty
    // label.
    state_button(
        gui_widget* parent, const std::string& label, const gui_rect& rect, bool enabled, std::string image = {})
        : gui_basic_button(-1, parent, std::move(image), "", 1, false, 0, 0, true, false, 0)
        , m_enabled(enabled)
    {
        set_label(label);
        set_bounds(rect);
    }
    // Fixed at construction, so a test decides the outcome of an "enabled" or "disabled" check
    // when it makes the button.
    bool is_enabled() const override { return m_enabled; }
    bool is_checked() const override { return false; }
    void activate() override { }

private:
    bool m_enabled;
};

// Drives command lines through the fixture's session and compares the text they leave. run() is
// for lines that end by themselves; a test that must change the screen while a line is still
// running steps frame() itself.
class ui_checks_test : public cli_ui_testing::cli_ui_fixture {
protected:
    gui_layout_widget_controller* screen(const std::string& name, const gui_rect& rect)
    {
        return add_screen(name, rect);
    }

    // Runs the line on a session of its own until it ends (or the bound of a broken run); what the commands
    // printed, without the announcements.
    std::string run(const std::string& line, int most_frames = 200)
    {
        // A wait with a time-out has to run out within most_frames, so a longer time-out in a test
        // line may need a higher bound. A line still busy after that fails the check below but
        // does not stop the test, and what it printed so far is returned.
        start(line);
        for (int frames = 0; session->busy() && frames < most_frames; ++frames)
            frame();
        EXPECT_FALSE(session->busy()) << line;
        return said();
    }
    void frame()
    {
        // The command line steps first and the toolkit second, so the toolkit's frame sees what a
        // command has just changed, while a command sees the effects of that frame one step later.
        cli_frame();
        host.frame(cli_ui_testing::k_main);
    }
};

// A browser without an engine: ready at once; it passes on the password prompts the test makes.
class prompting_host final : public quiet_browser_host {
public:
    using request = recorded_auth_request;
    // Raises a password prompt as an engine would and hands back the same shared request the page
    // received, so the test can read whether it was answered or cancelled. A receiver must have
    // been set before, because events is used here without a null check.
    std::shared_ptr<request> challenge()
    {
        auto made = std::make_shared<request>();
        events->on_authenticate("http://127.0.0.1:1/private", made);
        return made;
    }

    // Stores the receiver before reporting ready, since the report is made within this call and
    // the receiver may act on it at once. A null receiver detaches and gets no report.
    void set_events(browser_host_events* receiver) override
    {
        events = receiver;
        if (events)
            events->on_host_ready(true, std::nullopt);
    }
    browser_screen_size screen_size() const override { return {}; }

    // Not owned; null until set_events is given a receiver.
    browser_host_events* events = nullptr;
};

// A line and the exact text it must leave, line ends included. An empty text means the command has
// to finish without printing anything of its own.
struct check_case {
    const char* line;
    std::string said;
};

} // namespace

// Sets up three states of a window, which the messages tell apart: shown, faded out but still in
// the tree, and taken out of the tree. "hidden" is met by a name that is not in the tree at all,
// so a misspelt name passes that check.
TEST_F(ui_checks_test, screens_are_expected_visible_hidden_or_popped_out_and_waited_for_by_name)
{
    screen("Main", { 0, 0, 600, 400 });
    // A window faded out keeps its controller in the tree; a hidden window's controller leaves it.
    gui_widget_controller* settings = screen("Settings", { 0, 0, 300, 200 });
    mgr->find_window(settings)->frame()->set_alpha(0.0f);
    // Stops the test if the fade did not hide the window, because the Settings cases below would
    // then be checking a visible one.
    ASSERT_FALSE(mgr->is_window_visible(settings));
    gui_widget_controller* put_away = screen("Put away", { 0, 0, 300, 200 });
    mgr->show_window(put_away, false);
    // Lets the toolkit take in the fade and the hide before the first line is checked.
    host.frame(cli_ui_testing::k_main);
    // Names match whatever their case, and the answer quotes the name as typed: "main" finds Main
    // and is reported as "main". The echoed line is put together from the parsed words, so the
    // quotes around "Put away" are gone from it.
    const check_case cases[] = {
        { "expect ui Main", "expect ui Main\nTest succeeded: found \"Main\" visible\n" },
        { "expect ui main visible", "expect ui main visible\nTest succeeded: found \"main\" visible\n" },
        { "expect ui Main hidden",
            "expect ui Main hidden\nTest failed: expected \"Main\" hidden, but found \"Main\" visible\n" },
        { "expect ui Settings",
            "expect ui Settings\nTest failed: expected \"Settings\" visible, but found \"Settings\" hidden\n" },
        { "expect ui Nobody hidden",
            "expect ui Nobody hidden\nTest succeeded: found \"Nobody\" not in WC hierarchy\n" },
        { "expect ui Main popped_out",
            "expect ui Main popped_out\nTest failed: expected \"Main\" popped out, but found \"Main\" visible, but not "
            "popped out\n" },
        { "expect ui Settings popped_out",
            "expect ui Settings popped_out\nTest failed: expected \"Settings\" popped out, but found \"Settings\" not "
            "visible\n" },
        { "pop_out Settings",
            "pop_out Settings\nTest failed: expected \"Settings\" visible, but found \"Settings\" missing from the "
            "widget hierarchy\n" },
        { "expect ui \"Put away\"",
            "expect ui Put away\nTest failed: expected \"Put away\" visible, but found \"Put away\" not in WC "
            "hierarchy\n" },
        // The controller exists, shown or not: the wait ends in its first frame without a word.
        { "wait ui Settings", "" },
        { "wait ui Nobody 0.5",
            "wait ui Nobody 0.5\nTest failed: expected Screen \"Nobody\" visible, but found it was missing after 0.5 "
            "seconds\n" },
    };
    for (const check_case& each : cases)
        EXPECT_EQ(run(each.line), each.said) << each.line;
}

// A success names the place of the match, as the controller's name and the widget's description; a
// failure names just the scope searched, and lists the addresses of the matches on standard
// output.
TEST_F(ui_checks_test, texts_are_expected_in_their_forms_with_the_first_match_as_the_place)
{
    gui_layout_widget_controller* main = screen("Main", { 0, 0, 600, 400 });
    gui_widget* root = main->root_widget();
    gui_widget* hello = new plain_text(root, "Hello", { 0, 0, 100, 20 });
    // Made disabled, so "disabled" succeeds on it and "enabled" fails although the text is found.
    gui_widget* go = new state_button(root, "Go", { 0, 20, 100, 40 }, false);
    const std::string hello_place = "Main->" + hello->describe();
    const std::string go_place = "Main->" + go->describe();
    // Formats a pointer with its line end, as the failed check prints it. A 64-bit address written
    // with 0x takes at most 18 characters, so with the line end and the terminator 20 of the 40
    // bytes are used.
    const auto address_line = [](const gui_widget* widget) {
        char line[40];
        std::snprintf(line, sizeof line, "%p\n", static_cast<const void*>(widget));
        return std::string(line);
    };

    // Either found or failure is filled, and an empty found selects the failure form of the
    // expected text. printed stays empty for the successes, which must write nothing to standard
    // output.
    struct text_case {
        const char* line;
        std::string found; // empty: fails
        std::string failure;
        std::string printed; // on standard output: the matches of a failed check
    };
    const text_case cases[] = {
        { "expect text Hello", "\"Hello\" in " + hello_place, "", "" },
        { "expect text Hello visible in Main", "\"Hello\" in " + hello_place, "", "" },
        // A first match that is no button passes on its presence alone.
        { "expect text Hello enabled", "\"Hello\" in " + hello_place, "", "" },
        { "expect text Go disabled", "\"Go\" in " + go_place, "", "" },
        { "expect text Go enabled", "", "expected \"Go\" visible and enabled, but found \"Go\" in widget hierarchy",
            "Found 1 matching widgets\n" + address_line(go) },
        { "expect text Go enabled in Main", "", "expected \"Go\" visible and enabled, but found \"Go\" in Main",
            "Found 1 matching widgets\n" + address_line(go) },
        { "expect text Absent hidden", "\"Absent\" not in widget hierarchy", "", "" },
        { "expect text Absent hidden in Main", "\"Absent\" not in Main", "", "" },
        { "expect text Absent", "", "expected \"Absent\" visible, but found \"Absent\" not in widget hierarchy",
            "Found 0 matching widgets\n" },
        { "expect text Hello hidden", "", "expected \"Hello\" hidden, but found \"Hello\" in widget hierarchy",
            "Found 1 matching widgets\n" + address_line(hello) },
    };
    for (const text_case& each : cases) {
        // The capture must be closed before the next pass opens another, as the test library
        // allows one at a time. run() has no fatal assertion that could leave it open.
        testing::internal::CaptureStdout();
        const std::string said = run(each.line);
        const std::string printed = testing::internal::GetCapturedStdout();
        // For "expect text Absent hidden" this gives the line itself, then: Test succeeded: found
        // "Absent" not in widget hierarchy.
        const std::string want = each.found.empty()
            ? std::string(each.line) + "\nTest failed: " + each.failure + "\n"
            : std::string(each.line) + "\nTest succeeded: found " + each.found + "\n";
        EXPECT_EQ(said, want) << each.line;
        EXPECT_EQ(printed, each.printed) << each.line;
    }
}

// Steps the frames by hand, because run() would go on until the wait ended and leave no moment to
// add the text.
TEST_F(ui_checks_test, a_wait_for_a_text_ends_in_the_frame_it_appears)
{
    gui_layout_widget_controller* main = screen("Main", { 0, 0, 600, 400 });
    // The whole pipe is compared below, announcement included, so nothing from before may remain
    // in it.
    pipe.text.clear();
    session = std::make_unique<CLI_session>(&pipe);
    ASSERT_TRUE(session->queue_line("wait text Ready", "", 0));
    for (int i = 0; i < 50; ++i)
        frame();
    EXPECT_TRUE(session->busy()) << "without a time-out it waits on";
    // The text is added between two frames and the wait is given exactly one more, so a wait that
    // looked at the tree less often than every frame would fail here.
    new plain_text(main->root_widget(), "Ready", { 0, 0, 100, 20 });
    frame();
    EXPECT_FALSE(session->busy());
    EXPECT_EQ(pipe.text, "Executing:     wait text Ready\n") << "a wait that succeeds prints nothing";
    EXPECT_EQ(run("wait text Never 0.2"),
        "wait text Never 0.2\nTest failed: expected text \"Never\" in the widget hierarchy, but found it was missing "
        "after 0.2 seconds\n");
}

// The time-out is reported as a value while the echo keeps its spelling: 2e-1 is echoed as typed
// and reported as 0.2 seconds. For a refused word the error line comes before the echo, and the
// word is quoted in its own case. No browser window is open for the last case, so the number is
// refused before the window is looked for.
TEST_F(ui_checks_test, a_waits_time_out_is_read_as_the_line_grammar_reads_numbers_and_a_bad_one_is_an_error)
{
    screen("Main", { 0, 0, 600, 400 });
    const check_case cases[] = {
        { "wait text Never 2e-1",
            "wait text Never 2e-1\nTest failed: expected text \"Never\" in the widget hierarchy, but found it was "
            "missing after 0.2 seconds\n" },
        { "wait ui Nobody 0.5e0",
            "wait ui Nobody 0.5e0\nTest failed: expected Screen \"Nobody\" visible, but found it was missing after 0.5 "
            "seconds\n" },
        // A word that is no number of seconds is refused, and the wait fails at once.
        { "wait text Never nan",
            "ERROR: 'nan' is not a number of seconds.\nwait text Never nan\n"
            "Test failed: expected a number of seconds, but found 'nan'\n" },
        { "wait ui Nobody NAN",
            "ERROR: 'NAN' is not a number of seconds.\nwait ui Nobody NAN\n"
            "Test failed: expected a number of seconds, but found 'NAN'\n" },
        { "wait browser Never -1",
            "ERROR: '-1' is not a number of seconds.\nwait browser Never -1\n"
            "Test failed: expected a number of seconds, but found '-1'\n" },
    };
    for (const check_case& each : cases)
        EXPECT_EQ(run(each.line), each.said) << each.line;
}

TEST_F(ui_checks_test, the_dumps_list_text_boxes_by_label_and_buttons_by_text_image_and_tooltip)
{
    gui_layout_widget_controller* main = screen("Main", { 0, 0, 600, 400 });
    gui_widget* root = main->root_widget();
    // Not even a line about skipped boxes may appear when there are none.
    EXPECT_EQ(run("dump text_boxes"), "") << "an empty screen prints nothing";
    EXPECT_EQ(run("dump buttons"), "");

    // The empty label in the middle makes the second box the one that is skipped. With the
    // placeholder box added later there are four boxes: three are named and one is counted.
    const char* labels[] = { "Account name", "", "Password" };
    for (int i = 0; i < 3; ++i) {
        auto* box = new gui_edit_text(i + 1, main, 0, root, false, 0, 100, 0, "", UTL_postcard());
        box->set_bounds({ 0, 20 * i, 100, 20 * i + 20 });
        box->set_debug_label(labels[i]);
    }
    // A box with only a placeholder is found by it, so the dump names it by it and does not count it as unlabelled.
    auto* search = new gui_edit_text(4, main, 0, root, false, 0, 100, 0, "", UTL_postcard());
    search->set_bounds({ 0, 60, 100, 80 });
    search->set_placeholder("Search scenery");
    // The three buttons cover the three forms of a line: the image when there is no label, the
    // label with the help text after a colon, and the label alone. They are listed in the order
    // they are made.
    new state_button(root, "", { 200, 0, 240, 20 }, true, "arrow_right.png");
    auto* tipped = new state_button(root, "Go", { 200, 20, 240, 40 }, true);
    tipped->set_help_text("Starts the install");
    new state_button(root, "Back", { 200, 40, 240, 60 }, true);
    EXPECT_EQ(run("dump text_boxes"),
        "Account name\nPassword\nSearch scenery\nSkipped 1 text boxes due to missing debug labels\n");
    EXPECT_EQ(run("dump buttons"), "arrow_right.png\nGo: Starts the install\nBack\n");
}

TEST_F(ui_checks_test, browser_commands_fail_without_a_browser_window_and_ask_the_open_ones_page)
{
    screen("Main", { 0, 0, 600, 400 });
    const check_case without_window[] = {
        { "browser click Go",
            "browser click Go\nTest failed: expected \"Go\" in the browser window's page, but found no browser window "
            "is open\n" },
        { "wait browser Hello 5",
            "wait browser Hello 5\nTest failed: expected text \"Hello\" in the browser window's page, but found no "
            "browser window is open\n" },
        { "browser close",
            "browser close\nTest failed: expected a browser window to close, but found no browser window is open\n" },
    };
    for (const check_case& each : without_window)
        EXPECT_EQ(run(each.line), each.said) << each.line;

    // An open window whose page answers one script at a time, a frame later; none when the page went away first.
    std::vector<std::string> scripts;
    // The answer callback of the question now open, empty when there is none. Answering with no
    // value means the page went away before it could reply.
    std::function<void(std::optional<std::string>)> unanswered;
    int closes = 0;
    // Stays installed until the end of the test. Its functions refer to the locals above, which
    // therefore have to be declared before it so that they outlive it.
    UTL_scoped_services<cli_browser_services> window(cli_browser_services {
        .evaluate =
            [&](const std::string& script, std::function<void(std::optional<std::string>)> answer) {
                // Checks that a command asks one question at a time; a second one would overwrite
                // the callback of the first, which would then never be answered.
                EXPECT_FALSE(unanswered) << "a second question before the answer";
                scripts.push_back(script);
                unanswered = std::move(answer);
            },
        .close = [&] { ++closes; },
    });
    // Runs a line and gives the listed answers in order, at most one per frame. If the command
    // asks more often than there are answers, it stays busy until the bound of 200 frames and
    // fails; if it asks less often, the count of answers used fails.
    const auto run_answering = [&](const std::string& line, std::vector<std::optional<std::string>> answers) {
        scripts.clear();
        start(line);
        size_t next = 0;
        for (int frames = 0; session->busy() && frames < 200; ++frames) {
            frame();
            // The callback is taken out of the variable before it is called, so a command that
            // asks again from inside its answer finds the place empty and its new callback is
            // kept.
            if (unanswered && next < answers.size())
                std::exchange(unanswered, nullptr)(answers[next++]);
        }
        EXPECT_FALSE(session->busy()) << line;
        EXPECT_EQ(next, answers.size()) << line;
        return said();
    };
    // A click whose page was replaced under it is asked of the page that follows.
    EXPECT_EQ(run_answering("browser click \"Sign in\"", { std::nullopt, "clicked" }), "");
    // Both questions must carry the same script: the one lost with its page and the one that was
    // answered.
    EXPECT_EQ(scripts, std::vector<std::string>(2, cli_browser_click_script("Sign in")));
    EXPECT_EQ(run_answering("browser click Nothing", { "missing" }),
        "browser click Nothing\nTest failed: expected \"Nothing\" in the browser window's page, but found it was "
        "missing\n");
    // Neither "false" nor a lost page ends the wait; it asks again until "true", which makes three
    // questions. A click is different: "missing" above fails it on the first answer.
    EXPECT_EQ(run_answering("wait browser \"Signed in\" 30", { "false", std::nullopt, "true" }), "");
    EXPECT_EQ(scripts, std::vector<std::string>(3, cli_browser_text_script("Signed in")));
    EXPECT_EQ(run("browser close"), "");
    EXPECT_EQ(closes, 1);
}

// Follows scripted credentials from the command line to the page's prompts: taken once, replaced
// by a later line, and masked wherever a line is echoed or quoted.
TEST_F(ui_checks_test, browser_credentials_answer_the_next_prompt_and_the_password_is_never_shown)
{
    screen("Main", { 0, 0, 600, 400 });
    // Hides the fixture's member of the same name inside this test, while frame() goes on using
    // the fixture's. It is declared before the page so that it is destroyed after it.
    prompting_host host;
    int asked = 0;
    browser_page_callbacks callbacks;
    // Stands for asking the user. It counts its calls, and the count must still be 0 at the end.
    callbacks.prompt_credentials = [&](const std::string&) {
        ++asked;
        return std::optional<browser_credentials>();
    };
    browser_page page(host, callbacks, "");
    page.set_url("http://127.0.0.1:1/"); // the site whose prompts the answers are for

    // Given before any window is open; the echo shows the user name and hides the password.
    EXPECT_EQ(run("browser credentials HANGAR\\\\reader \"open sesame\""), "");
    // The literal's four backslashes are two on the command line, which the word grammar reads as
    // one.
    EXPECT_EQ(pipe.text, "Executing:     browser credentials HANGAR\\reader ********\n");
    EXPECT_EQ(pipe.text.find("sesame"), std::string::npos);
    EXPECT_TRUE(browser_scripted_credentials_pending());
    const auto answered = host.challenge();
    // Fatal on failure, because the next lines read through the answer.
    ASSERT_TRUE(answered->answered);
    // The part up to the backslash is not in the name the prompt receives: HANGAR\reader answers
    // as reader.
    EXPECT_EQ(answered->answered->user, "reader");
    EXPECT_EQ(answered->answered->password, "open sesame");
    EXPECT_TRUE(host.challenge()->cancelled); // taken once

    // A cancel, replacing an answer still waiting.
    EXPECT_EQ(run("browser credentials pilot secret"), "");
    EXPECT_EQ(run("browser credentials cancel"), "");
    EXPECT_EQ(pipe.text, "Executing:     browser credentials cancel\n");
    const auto cancelled = host.challenge();
    // A prompt with no answer waiting is cancelled too, so this alone would not show that the
    // command worked. The missing answer on the next line shows that the earlier one for pilot was
    // replaced and not used.
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_FALSE(cancelled->answered);
    EXPECT_FALSE(browser_scripted_credentials_pending());
    EXPECT_EQ(asked, 0); // nobody is asked in a test run

    // A mistyped line is no command: the message that quotes it hides everything after the command's name.
    pipe.text.clear();
    // The extra word "please" keeps the line from parsing, so it is refused while being queued and
    // no frames are needed. The command's name was still recognised, which is why the message
    // shows the name and masks the rest.
    CLI_session typo(&pipe);
    EXPECT_FALSE(typo.queue_line("browser credentials pilot \"open sesame\" please", "", 0));
    EXPECT_EQ(pipe.text, "Command not found: 'browser credentials ********'.\n");
    page.close();
}
