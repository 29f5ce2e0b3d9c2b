/*
 * Scripted steps are run through a wizard_driver, and the tests compare the exact order of what
 * happened against an expected journal. The steps, the driver's hooks and the step destructors
 * write into one shared list of strings, which a test empties with take() between actions so that
 * each expectation covers one action. A step answers enter and poll with itself to stay, with
 * another step to move on, or with a marker such as wizard_step_quit. A frame has to be polled
 * before Back, Continue or a choice is pressed, because the poll fills in their targets. A second
 * check reads the driver's "WIZ" log lines, which record changes of step in their own wording.
 */
#include "app/Installer-f/ins_common/ins_wizard.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/GUI/gui_widget_controller.h"

#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace {

using journal = std::vector<std::string>;

// A step that writes what happens to it into a journal. By default it stays where it is, offers its wizard's
// Back and Continue, and may be left.
class scripted_step : public wizard_func {
public:
    // The base gets two names so that the log shows which one was used: "A" becomes short name "A"
    // and log name "A_log". The journal is held by reference and must outlive the step.
    scripted_step(wizard_container& container, std::string name, journal& events)
        : wizard_func(container, name, name + "_log")
        , m_events(events)
    {
    }
    // Deletion is journaled too, so a test can check the order in which owners free their steps.
    // The journal must therefore still exist when the wizard goes out of scope.
    ~scripted_step() override { m_events.push_back("delete " + short_name()); }

    // The state is filled in before poll_answer is asked, so the targets are set even on a poll
    // that moves on. Back and Continue come from the container, which makes the same step work in
    // a wizard's list and as a branch of a fork.
    wizard_func* poll(wizard_display_state& state) override
    {
        m_events.push_back("poll " + short_name());
        state.title = short_name();
        state.back_step = container().previous_step(this);
        state.next_step = container().next_step(this);
        state.choice_labels = choice_labels;
        state.choice_steps = choice_steps;
        return poll_answer ? poll_answer() : this;
    }
    // A null result is a valid answer: the driver still hands it to the screen hook, which
    // journals "show none". A step named C with a screen gives "show WC:C".
    std::unique_ptr<gui_widget_controller> build_screen_body() override
    {
        m_events.push_back("screen " + short_name());
        return with_screen ? std::make_unique<gui_widget_controller>(short_name()) : nullptr;
    }
    // The entry is written before the answer is worked out, so a chain reads in order: A passing
    // on to B gives "enter A", then "enter B".
    wizard_func* enter() override
    {
        m_events.push_back("enter " + short_name());
        return enter_answer ? enter_answer() : this;
    }
    void leave() override { m_events.push_back("leave " + short_name()); }
    // The reason is journaled as its number: 0 for Cancel, 1 for Back, 2 for Continue or a choice.
    // Changing the values of wizard_leave_reason would break the expected journals.
    int32_t can_leave(wizard_leave_reason reason) override
    {
        m_events.push_back("can_leave " + short_name() + " " + std::to_string(reason));
        return leave_allowed;
    }
    // This question is deliberately not journaled. Each poll looks up the previous step and so may
    // ask earlier steps, which would otherwise put extra entries between the expected ones.
    int32_t skip_on_back() override { return skipped_on_back; }

    // An empty function means "stay here". The answers are set after construction because they
    // usually capture steps of a wizard that has to be built first.
    std::function<wizard_func*()> enter_answer;
    std::function<wizard_func*()> poll_answer;
    int32_t leave_allowed = 1;
    int32_t skipped_on_back = 0;
    bool with_screen = false;
    // Labels and steps belong together by index: press_choice(0) goes to choice_steps[0]. The
    // steps are plain pointers owned by their wizard.
    std::vector<std::string> choice_labels;
    std::vector<wizard_func*> choice_steps;

private:
    journal& m_events;
};

class scripted_wizard : public wizard_collection {
public:
    // The names become steps in the given order, and that order decides Back and Continue. Without
    // a parent the wizard is a top-level one, whose first step has nowhere to go back to.
    scripted_wizard(journal& events, std::initializer_list<const char*> names, wizard_func* parent = wizard_step_none)
        : wizard_collection(parent)
        , m_events(events)
    {
        for (const char* name : names)
            add(name);
    }
    // The wizard owns the step; the returned pointer is a view of it that is valid until the
    // wizard is destroyed.
    scripted_step* add(const std::string& name)
    {
        return add_step(std::make_unique<scripted_step>(*this, name, m_events));
    }
    wizard_func_fork* add_fork(const std::string& name, std::function<bool()> predicate)
    {
        return add_step(std::make_unique<wizard_func_fork>(*this, name, name + "_log", std::move(predicate)));
    }
    // The cast is unchecked, so the index must be in range and name a scripted step. In a list of
    // A, a fork and C, indexes 0 and 2 may be asked for, but not 1.
    scripted_step* step(size_t index) const { return static_cast<scripted_step*>(steps()[index].get()); }

private:
    journal& m_events;
};

// The journal and the log live in the fixture, so they outlast the wizards and drivers that a test
// body declares. Within a test the wizard is declared before its driver, so the driver is
// destroyed first.
class wizard_test : public ::testing::Test {
protected:
    // The driver with hooks that journal what the main window is asked to do.
    wizard_driver start(wizard_container& wizard)
    {
        wizard_driver_hooks hooks;
        hooks.on_quit = [this] { events.push_back("quit"); };
        // The flag is read when the hook runs, not when the driver is made, so a test can set it
        // any time before the simulator is asked for.
        hooks.on_start_simulator = [this] {
            events.push_back("start simulator");
            return simulator_starts;
        };
        hooks.on_screen_body = [this](std::unique_ptr<gui_widget_controller> screen) {
            events.push_back(screen ? "show " + screen->describe() : "show none");
        };
        return wizard_driver(wizard, std::move(hooks));
    }

    // The "WIZ" lines of the log, without their time.
    std::vector<std::string> wizard_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(log.text());
        for (std::string line; std::getline(in, line);) {
            // The prefix "D/WIZ: " is 7 characters long, hence the offset below. Whatever stands
            // before it, the time included, is cut off, and lines without it are dropped.
            const size_t at = line.find("D/WIZ: ");
            if (at != std::string::npos)
                lines.push_back(line.substr(at + 7));
        }
        return lines;
    }

    // The journal from now on.
    journal take()
    {
        // Swapping empties the very list that steps and hooks refer to, so they go on writing into
        // it. A test may also call this just to discard set-up entries.
        journal taken;
        taken.swap(events);
        return taken;
    }

    // One string for each row of the driver's step list, for example "A done" or "C current"; a
    // row with neither mark is the bare name.
    static std::vector<std::string> row_marks(const wizard_driver& driver)
    {
        std::vector<std::string> marks;
        for (const auto& row : driver.step_rows())
            marks.push_back(row.name + (row.current ? " current" : "") + (row.done ? " done" : ""));
        return marks;
    }

    log_scope log;
    journal events;
    bool simulator_starts = true;
};

} // namespace

TEST_F(wizard_test, three_steps_with_one_skipped_on_back_move_and_log_as_the_buttons_and_polls_say)
{
    // B works on its own: it moves on to C from its poll and is passed over by Back.
    scripted_wizard wizard(events, { "A", "B", "C" });
    scripted_step* a = wizard.step(0);
    scripted_step* b = wizard.step(1);
    scripted_step* c = wizard.step(2);
    b->skipped_on_back = 1;
    b->poll_answer = [c] { return c; };
    c->with_screen = true;

    wizard_driver driver = start(wizard);
    // Making the driver already enters the first step, before any frame is run.
    EXPECT_EQ(take(), journal({ "enter A" })); // no screen at start-up
    driver.update_frame();
    EXPECT_EQ(take(), journal({ "poll A" }));
    EXPECT_FALSE(driver.back_enabled()); // the first step of a top-level wizard
    EXPECT_EQ(driver.display_state().next_step, b);
    EXPECT_EQ(row_marks(driver), std::vector<std::string>({ "A current", "B", "C" }));

    driver.press_continue();
    EXPECT_EQ(take(), journal({ "can_leave A 2", "leave A", "enter B", "screen B", "show none" }));
    EXPECT_FALSE(driver.continue_enabled()); // the new step has not been polled yet

    driver.update_frame(); // B answers C: no can_leave for a poll's answer
    EXPECT_EQ(take(), journal({ "poll B", "leave B", "enter C", "screen C", "show WC:C" }));
    driver.update_frame();
    EXPECT_EQ(take(), journal({ "poll C" }));
    EXPECT_EQ(row_marks(driver), std::vector<std::string>({ "A done", "B done", "C current" }));
    EXPECT_EQ(driver.display_state().back_step, a); // B passed over
    EXPECT_TRUE(driver.continue_quits());
    EXPECT_FALSE(driver.cancel_shown());

    EXPECT_TRUE(driver.handle_key(27)); // Escape is Back
    EXPECT_EQ(take(), journal({ "can_leave C 1", "leave C", "enter A", "screen A", "show none" }));
    EXPECT_EQ(driver.current_step(), a);

    // Forward again; Continue on the last step quits at once, without can_leave or leave.
    driver.update_frame();
    // This replays the way to C: Continue enters B, the first frame polls B and moves on to C, and
    // the second polls C. Without that last poll, Continue would not yet know that its target is
    // to quit.
    driver.press_continue();
    driver.update_frame();
    driver.update_frame();
    take();
    EXPECT_TRUE(driver.handle_key(187));
    EXPECT_EQ(take(), journal({ "quit" }));
    EXPECT_TRUE(driver.quit_requested());
    driver.update_frame(); // nothing is polled once quitting
    EXPECT_EQ(take(), journal {});

    // Back is logged with the same "Advancing" wording as a forward move, as "C" to "A" shows. The
    // opening line uses the log name and the others the short name; quitting adds no line.
    EXPECT_EQ(wizard_lines(),
        std::vector<std::string>({
            "Starting installer... opening wizard step \"A_log\"",
            "Advancing from wizard step \"A\" to \"B\"",
            "Advancing from wizard step \"B\" to \"C\"",
            "Advancing from wizard step \"C\" to \"A\"",
            "Advancing from wizard step \"A\" to \"B\"",
            "Advancing from wizard step \"B\" to \"C\"",
        }));
}

TEST_F(wizard_test, the_current_screen_is_shown_on_request_and_never_once_quitting)
{
    scripted_wizard wizard(events, { "A" });
    wizard.step(0)->with_screen = true;
    wizard_driver driver = start(wizard);
    EXPECT_EQ(take(), journal({ "enter A" }));
    driver.show_current_screen();
    EXPECT_EQ(take(), journal({ "screen A", "show WC:A" }));
    // Closing the window journals "quit", which the next take() discards, so the last check sees
    // just what the screen request adds: nothing.
    driver.window_closed();
    take();
    driver.show_current_screen();
    EXPECT_EQ(take(), journal {});
}

TEST_F(wizard_test, the_list_answers_back_and_continue_targets_from_the_steps_skip_answers)
{
    // The steps need a journal to write to, but this test asks the lists directly without a
    // driver, so its entries are not looked at.
    journal ignored;
    scripted_wizard parent_wizard(ignored, { "menu" });
    wizard_func* menu = parent_wizard.step(0);
    // A step from another wizard stands for one that is not in the list; both lookups must answer
    // wizard_step_none for it.
    scripted_wizard stranger(ignored, { "elsewhere" });

    struct list_case {
        const char* name;
        wizard_func* parent;
        std::vector<int32_t> skips; // of A, B and C
        int32_t previous_of_c; // the index of Back's step from C, -1 for the parent step
    };
    // Back walks from C towards the start and stops at the first step that does not ask to be
    // skipped. With { 0, 1, 0 } it passes B and stops at A, index 0. With { 1, 1, 0 } it runs off
    // the start and gives the parent, which is wizard_step_none at top level.
    const list_case cases[] = {
        { "nothing skipped", wizard_step_none, { 0, 0, 0 }, 1 },
        { "B skipped", wizard_step_none, { 0, 1, 0 }, 0 },
        { "A and B skipped, top level", wizard_step_none, { 1, 1, 0 }, -1 },
        { "A and B skipped, sub-wizard", menu, { 1, 1, 0 }, -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_wizard wizard(ignored, { "A", "B", "C" }, c.parent);
        for (size_t i = 0; i < 3; ++i)
            wizard.step(i)->skipped_on_back = c.skips[i];
        EXPECT_EQ(wizard.previous_step(wizard.step(2)),
            c.previous_of_c < 0 ? c.parent : wizard.step(static_cast<size_t>(c.previous_of_c)));
        EXPECT_EQ(wizard.previous_step(wizard.step(0)), c.parent); // skip answers of the first step do not count
        EXPECT_EQ(wizard.next_step(wizard.step(0)), wizard.step(1));
        // The end of the list and a step not in the list have different answers: quit for the
        // first, none for the second. Mixing them up would turn a failed lookup into a quit.
        EXPECT_EQ(wizard.next_step(wizard.step(2)), wizard_step_quit);
        EXPECT_EQ(wizard.next_step(stranger.step(0)), wizard_step_none);
        EXPECT_EQ(wizard.previous_step(stranger.step(0)), wizard_step_none);
        EXPECT_EQ(wizard.first_step(), wizard.step(0));
        EXPECT_EQ(wizard.last_step(), wizard.step(2));
    }
}

TEST_F(wizard_test, enter_chains_pass_over_steps_and_log_each_change_of_short_name_once)
{
    // At start-up every entered step is logged by its log name; later only changes of the shown short name are.
    scripted_wizard wizard(events, { "A", "B", "C", "D" });
    scripted_step* b = wizard.step(1);
    scripted_step* c = wizard.step(2);
    scripted_step* d = wizard.step(3);
    // The first step passes on at once, so the driver starts on B. B has a screen, yet the journal
    // below has no "screen B", because start-up builds none.
    wizard.step(0)->enter_answer = [b] { return b; };
    b->with_screen = true;

    wizard_driver driver = start(wizard);
    EXPECT_EQ(take(), journal({ "enter A", "enter B" }));
    EXPECT_EQ(driver.current_step(), b);

    // B's Continue reaches C, whose enter passes to D: D is current and gets the screen; C is never polled.
    c->enter_answer = [d] { return d; };
    driver.update_frame();
    driver.press_continue();
    EXPECT_EQ(take(), journal({ "poll B", "can_leave B 2", "leave B", "enter C", "enter D", "screen D", "show none" }));
    EXPECT_EQ(driver.current_step(), d);

    // A chain through steps that share a short name writes one line.
    scripted_wizard same_names(events, { "E", "same", "same" });
    scripted_step* second_same = same_names.step(2);
    // E's poll answers the first "same", whose enter passes on to the second. The steps differ but
    // the name shown does not, so the log gets one line, "E" to "same".
    same_names.step(1)->enter_answer = [second_same] { return second_same; };
    same_names.step(0)->poll_answer = [&same_names] { return same_names.step(1); };
    wizard_driver other = start(same_names);
    other.update_frame();
    EXPECT_EQ(other.current_step(), second_same);

    // An enter that answers quit leaves the entered step and quits.
    d->poll_answer = [c] { return c; };
    // This replaces C's earlier answer, which would have sent the driver straight back to D. C
    // still counts as reached: it gets its screen and its log line before it is left and the
    // driver quits.
    c->enter_answer = [] { return wizard_step_quit; };
    take();
    driver.update_frame();
    EXPECT_EQ(take(), journal({ "poll D", "leave D", "enter C", "screen C", "show none", "leave C", "quit" }));

    EXPECT_EQ(wizard_lines(),
        std::vector<std::string>({
            "Starting installer... opening wizard step \"A_log\"",
            "Starting installer... opening wizard step \"B_log\"",
            "Advancing from wizard step \"B\" to \"D\"", // C passed itself over: never named
            "Starting installer... opening wizard step \"E_log\"",
            "Advancing from wizard step \"E\" to \"same\"",
            "Advancing from wizard step \"D\" to \"C\"",
        }));
}

TEST_F(wizard_test, leave_runs_before_every_change_except_continue_that_quits_and_closing_the_window)
{
    struct leave_case {
        const char* name;
        std::function<void(wizard_driver&, scripted_wizard&)> act;
        int32_t leave_allowed;
        bool simulator_starts;
        journal want;
        bool quits;
        size_t current_after; // index of the current step afterwards
    };
    // Each case starts on B, already polled, with one choice that leads to A. A refused request
    // shows can_leave alone; an answer from poll goes straight to leave, since the step itself
    // asked to move.
    const leave_case cases[] = {
        { "cancel allowed", [](wizard_driver& d, scripted_wizard&) { d.press_cancel(); }, 1, true,
            { "can_leave B 0", "leave B", "quit" }, true, 1 },
        { "cancel refused", [](wizard_driver& d, scripted_wizard&) { d.press_cancel(); }, 0, true, { "can_leave B 0" },
            false, 1 },
        { "back refused", [](wizard_driver& d, scripted_wizard&) { d.press_back(); }, 0, true, { "can_leave B 1" },
            false, 1 },
        { "choice", [](wizard_driver& d, scripted_wizard&) { d.press_choice(0); }, 1, true,
            { "can_leave B 2", "leave B", "enter A", "screen A", "show none" }, false, 0 },
        { "choice out of range", [](wizard_driver& d, scripted_wizard&) { d.press_choice(1); }, 1, true, {}, false, 1 },
        { "going to the current step",
            [](wizard_driver& d, scripted_wizard& w) { d.go_to(w.step(1), wizard_leave_forward); }, 1, true, {}, false,
            1 },
        { "poll answers quit",
            [](wizard_driver& d, scripted_wizard& w) {
                w.step(1)->poll_answer = [] { return wizard_step_quit; };
                d.update_frame();
            },
            1, true, { "poll B", "leave B", "quit" }, true, 1 },
        { "poll answers the simulator, which starts",
            [](wizard_driver& d, scripted_wizard& w) {
                w.step(1)->poll_answer = [] { return wizard_step_run_sim; };
                d.update_frame();
            },
            1, true, { "poll B", "leave B", "start simulator", "quit" }, true, 1 },
        { "poll answers the simulator, which does not start",
            [](wizard_driver& d, scripted_wizard& w) {
                // Leave runs before the simulator is tried. When the start fails, B stays current
                // and the driver does not quit, and no second "enter B" is journaled.
                w.step(1)->poll_answer = [] { return wizard_step_run_sim; };
                d.update_frame();
            },
            1, false, { "poll B", "leave B", "start simulator" }, false, 1 },
        { "window closed", [](wizard_driver& d, scripted_wizard&) { d.window_closed(); }, 1, true, { "quit" }, true,
            1 },
        // The signal is the answer: the step that would refuse is not asked.
        { "stop signal", [](wizard_driver& d, scripted_wizard&) { d.stop_for_signal(); }, 0, true,
            { "leave B", "quit" }, true, 1 },
        { "stop signal once quitting",
            [](wizard_driver& d, scripted_wizard&) {
                // The window has already quit the driver, so the signal adds neither a leave nor a
                // second "quit".
                d.window_closed();
                d.stop_for_signal();
            },
            1, true, { "quit" }, true, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_wizard wizard(events, { "A", "B", "C" });
        // A passes on to B just for the start. The answer is cleared again before the case runs,
        // because otherwise the choice that leads to A would bounce back to B and the expected
        // journal would not match.
        wizard.step(0)->enter_answer = [&wizard] { return wizard.step(1); };
        wizard.step(1)->choice_labels = { "Again" };
        wizard.step(1)->choice_steps = { wizard.step(0) };
        simulator_starts = c.simulator_starts;
        wizard_driver driver = start(wizard);
        driver.update_frame();
        wizard.step(0)->enter_answer = nullptr;
        wizard.step(1)->leave_allowed = c.leave_allowed;
        take();
        c.act(driver, wizard);
        EXPECT_EQ(take(), c.want);
        EXPECT_EQ(driver.quit_requested(), c.quits);
        EXPECT_EQ(driver.current_step(), wizard.step(c.current_after));
    }
}

TEST_F(wizard_test, back_from_the_first_step_of_a_sub_wizard_returns_to_the_parent_step_and_its_list)
{
    scripted_wizard main_menu(events, { "Menu", "Other" });
    scripted_step* menu = main_menu.step(0);
    // The parent given here is what Back returns from "Pick", the first step. The choice below is
    // the way in, and the two wizards have no other link.
    scripted_wizard scenery(events, { "Pick", "Done" }, menu);
    menu->choice_labels = { "Scenery" };
    menu->choice_steps = { scenery.first_step() };

    wizard_driver driver = start(main_menu);
    driver.update_frame();
    driver.press_choice(0);
    // The new step has to be polled before its Back target can be read. The rows then come from
    // the sub-wizard's list, not from the main menu's.
    driver.update_frame();
    EXPECT_EQ(driver.current_step(), scenery.first_step());
    EXPECT_EQ(driver.display_state().back_step, menu);
    EXPECT_EQ(row_marks(driver), std::vector<std::string>({ "Pick current", "Done" }));

    take();
    driver.press_back();
    EXPECT_EQ(take(), journal({ "can_leave Pick 1", "leave Pick", "enter Menu", "screen Menu", "show none" }));
    driver.update_frame();
    EXPECT_EQ(row_marks(driver), std::vector<std::string>({ "Menu current", "Other" }));
    EXPECT_FALSE(driver.back_enabled());
}

TEST_F(wizard_test, a_fork_stands_for_the_branch_its_predicate_chooses_at_the_forks_place)
{
    bool signed_in = true;
    scripted_step* a = nullptr;
    scripted_step* if_true = nullptr;
    scripted_step* if_false = nullptr;
    wizard_func_fork* fork = nullptr;
    {
        scripted_wizard wizard(events, { "A" });
        a = wizard.step(0);
        // The flag is captured by reference so that changing it later changes the fork's choice at
        // its next enter.
        fork = wizard.add_fork("Account", [&signed_in] { return signed_in; });
        // The branches take the fork as their container, so the fork must exist first. Their raw
        // pointers are kept before ownership moves to the fork.
        auto true_branch = std::make_unique<scripted_step>(*fork, "Signed in", events);
        auto false_branch = std::make_unique<scripted_step>(*fork, "Sign in", events);
        if_true = true_branch.get();
        if_false = false_branch.get();
        true_branch->with_screen = true;
        fork->set_branches(std::move(true_branch), std::move(false_branch));
        // C is added after the fork, which puts the fork at index 1 and C at index 2. That order
        // makes C the Continue target of whichever branch is chosen.
        wizard.add("C");
        EXPECT_EQ(fork->chosen_branch(), nullptr);
        EXPECT_EQ(fork->can_leave(wizard_leave_back), 1); // nothing chosen yet: none, nothing, 1 and 0
        EXPECT_EQ(fork->skip_on_back(), 0);

        wizard_driver driver = start(wizard);
        driver.update_frame();
        take();
        driver.press_continue();
        EXPECT_EQ(take(),
            journal({ "can_leave A 2", "leave A", "enter Signed in", "screen Signed in", "show WC:Signed in" }));
        EXPECT_EQ(driver.current_step(), fork);

        // The branch's poll is the fork's; its Back and Continue are the fork's neighbours; the list shows the fork.
        driver.update_frame();
        EXPECT_EQ(take(), journal({ "poll Signed in" }));
        EXPECT_EQ(driver.display_state().back_step, a);
        EXPECT_EQ(driver.display_state().next_step, wizard.step(2));
        EXPECT_EQ(row_marks(driver), std::vector<std::string>({ "A done", "Account current", "C" }));

        // The error and the result of a branch are the wizard's.
        if_true->container().set_error(err_code_t(8, 9, "detail"), "the text");
        if_true->container().set_result(7);
        EXPECT_TRUE(wizard.get_error().is(8, 9));
        EXPECT_EQ(wizard.get_error().message, "detail");
        EXPECT_EQ(wizard.get_error_text(), "the text");
        EXPECT_EQ(wizard.get_result(), 7);
        EXPECT_EQ(&if_true->container().get_collection(), &wizard);
        EXPECT_EQ(if_true->container().parent_step(), wizard_step_none);
        EXPECT_EQ(if_true->container().last_step(), wizard.step(2));
        EXPECT_EQ(fork->next_step(a), wizard_step_none); // not a branch: not in the fork's list

        // can_leave and leave go to the chosen branch.
        if_true->leave_allowed = 0;
        driver.press_back();
        EXPECT_EQ(take(), journal({ "can_leave Signed in 1" }));
        if_true->leave_allowed = 1;
        driver.press_back();
        take();

        // The predicate is asked again at every enter; a branch whose enter passes on makes the fork pass on.
        signed_in = false;
        if_false->enter_answer = [&wizard] { return wizard.step(2); };
        driver.update_frame();
        driver.press_continue();
        EXPECT_EQ(take(),
            journal({ "poll A", "can_leave A 2", "leave A", "enter Sign in", "enter C", "screen C", "show none" }));
        EXPECT_EQ(fork->chosen_branch(), if_false);
        EXPECT_EQ(driver.current_step(), wizard.step(2));
        // Emptying the journal here leaves nothing but the deletions that follow at the end of the
        // scope.
        take();
    }
    // The wizard deletes its steps in list order; the fork its false branch before its true one.
    EXPECT_EQ(take(), journal({ "delete A", "delete Sign in", "delete Signed in", "delete C" }));
    EXPECT_EQ(wizard_lines(),
        std::vector<std::string>({
            "Starting installer... opening wizard step \"A_log\"",
            "Advancing from wizard step \"A\" to \"Account\"",
            "Advancing from wizard step \"Account\" to \"A\"",
            "Advancing from wizard step \"A\" to \"C\"", // the fork's branch passed on to C
        }));
}

TEST_F(wizard_test, completions_and_live_step_slots_never_reach_a_destroyed_step)
{
    // What a sign-in or a console command would keep of a step: a completion and a slot naming the live step.
    std::function<void(std::optional<std::string>)> token_completion;
    // The slot, the completion and the counter are declared outside the scope so that they outlive
    // the step they refer to.
    wizard_step_ref<scripted_step> live_step;
    int delivered = 0;
    {
        scripted_wizard wizard(events, { "Sign in" });
        scripted_step* step = wizard.step(0);
        // The lambda keeps a plain pointer to the step, so it depends on while_alive to drop calls
        // made after the step is gone. It reads the step's name on purpose, so that a call let
        // through would touch the step.
        token_completion = step->while_alive([step, &delivered](std::optional<std::string> token) {
            if (token && !step->short_name().empty())
                ++delivered;
        });
        live_step = wizard_step_ref<scripted_step>(step);
        token_completion(std::string("token"));
        ASSERT_EQ(live_step.get(), step);
        EXPECT_EQ(live_step.get()->short_name(), "Sign in");
    }
    token_completion(std::string("late token")); // would touch the freed step under the sanitizer
    // The first token raised the count to 1 while the step lived; the late one must leave it
    // there.
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(live_step.get(), nullptr);
    EXPECT_EQ(wizard_step_ref<scripted_step>().get(), nullptr);
}
