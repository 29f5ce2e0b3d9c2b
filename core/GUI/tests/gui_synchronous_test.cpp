/*
 * Runs a one-button dialog modally against a fake shell and checks what the run asks of it and
 * leaves behind. The shell is a set of callbacks installed as services: run_modal suspends an open
 * frame, announces itself, takes frames until the dialog is done or the program quits, then gives
 * back the old root and the suspended frame. The callbacks count their calls, and the tests
 * compare the counts afterwards. Services must be installed before run_modal and removed before
 * the objects their callbacks point to are gone.
 */
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_modal.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_synchronous.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/GUI/tests/gui_test_host.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// One button, id 7: pressing it answers the dialog.
class one_button_dialog : public gui_synchronous_widget_controller {
public:
    one_button_dialog()
        : gui_synchronous_widget_controller("One button dialog")
    {
        v11_ui_builder builder(this, false);
        builder.begin_packer("Body");
        builder.pack_bottom();
        button = builder.add_minor_button("Answer", 7, 200.0f, 10.0f);
        builder.end_container();
        builder.finish();
    }
    // Setting m_done is what ends the run and makes run_modal return true; the recorded ids show
    // that one click answers once.
    void execute(int32_t id) override
    {
        executed.push_back(id);
        m_done = true;
    }
    // Kept so that the shell can work out where to click.
    gui_action_button* button = nullptr;
    std::vector<int32_t> executed;
};

// The shell as a modal run sees it, with counters: the main window's frame may be open when the run starts;
// every modal frame lays out and posts the GUI frame and, on frame click_on, clicks the dialog's button.
struct counting_shell {
    gui_test_host& host;
    one_button_dialog* dialog = nullptr;
    // Counted from 1, as frames is raised before the comparison. A number above the limit of 20
    // means the button is never clicked.
    int32_t click_on = 1;
    bool can_show = true;
    int32_t quit_after = -1; // frames after which the program asks to quit; -1 never
    // Stands for the main window's frame: a test sets it before the run, and the run must leave it
    // as it was.
    bool frame_open = false;
    int32_t frames = 0;
    int32_t suspends = 0;
    int32_t resumes = 0;
    int32_t command_line_turns = 0;
    int32_t deferred_runs = 0;
    int32_t frames_begun_while_open = 0;
    // The run told the shell it is up, around all of its turns (what arrives meanwhile is the run's).
    bool running = false;
    int32_t runs_begun = 0;
    int32_t runs_ended = 0;
    int32_t turns_outside_the_run = 0;
    // Set when the frame limit is passed; quit_requested then reports true, which gets the run out
    // of its loop.
    bool gave_up = false;
    std::vector<std::pair<int32_t, gui_widget_controller*>> entered {};

    // The callbacks capture this, so the shell must stay in place and outlive the installed
    // services.
    gui_modal_services services()
    {
        return gui_modal_services {
            .modal_loop_frame =
                [this](int32_t pump) {
                    EXPECT_EQ(pump, 1);
                    if (frame_open)
                        ++frames_begun_while_open;
                    // Any turn taken before modal_run(true) or after modal_run(false) is counted
                    // as outside.
                    turns_outside_the_run += running ? 0 : 1;
                    // A run that never ends fails here instead of hanging.
                    if (++frames > 20) {
                        ADD_FAILURE() << "the run did not end";
                        gave_up = true;
                        return;
                    }
                    // During its frames the dialog is the root in mode 1; the screen below returns
                    // later in mode 0.
                    EXPECT_EQ(gui_get_root_controller(), dialog);
                    EXPECT_EQ(gui_root_controller_mode(), 1);
                    // A modal frame holds the deferred calls back; the run serves them after it.
                    gui_suspend_deferred();
                    // Lays out the dialog first, since the click further down needs the button's
                    // place from this frame.
                    host.frame({ 0, 0, 800, 600 }, 1.0 / 60.0);
                    // Queued while deferred calls are held back, so it can run only after the hold
                    // is lifted. One is queued per frame, so the count must equal the frames, the
                    // last one included.
                    gui_defer_call([this] { ++deferred_runs; });
                    gui_resume_deferred();
                    if (frames == click_on) {
                        // Presses and releases at the middle of the button, through the same mouse
                        // entry points as real input.
                        const gui_rect click = dialog->button->get_click_rect();
                        const float x = static_cast<float>(click.left + click.right) / 2.0f;
                        const float y = static_cast<float>(click.bottom + click.top) / 2.0f;
                        ASSERT_EQ(gui_mouse_down(gui_mouse_event { x, y, 0, 1, host.now }, 1), 0);
                        ASSERT_EQ(gui_mouse_up(gui_mouse_event { x, y, 0, 1, host.now }), 0);
                    }
                },
            .can_show_dialogs = [this] { return can_show; },
            .ui_state = [] { return 5; },
            .set_ui_state = [](int32_t, int32_t) { ADD_FAILURE() << "a toolkit modal run keeps the UI state"; },
            .enter_state =
                [this](int32_t state, gui_widget_controller* root) {
                    // Records the state and root the run hands back, then installs that root as a
                    // real shell would.
                    entered.emplace_back(state, root);
                    gui_set_root_controller(root, 0);
                },
            .suspend_open_frame =
                [this] {
                    ++suspends;
                    // The answer must be taken before the flag is cleared: it tells the run
                    // whether there is a frame to resume.
                    const bool was_open = frame_open;
                    frame_open = false;
                    return was_open;
                },
            .resume_frame =
                [this] {
                    ++resumes;
                    frame_open = true;
                },
            .command_line_per_frame =
                [this] {
                    ++command_line_turns;
                    turns_outside_the_run += running ? 0 : 1;
                },
            .quit_requested = [this] { return gave_up || (quit_after >= 0 && frames >= quit_after); },
            .modal_run =
                [this](bool up) {
                    // Fails both on a second start without an end and on an end without a start.
                    EXPECT_NE(up, running) << "runs of one dialog do not nest";
                    running = up;
                    ++(up ? runs_begun : runs_ended);
                },
        };
    }
};

} // namespace

// The answer comes on frame 3, and that frame is still completed: its deferred call and its
// command-line turn are served before the run ends, so all three counts are 3.
TEST(gui_synchronous, a_click_on_the_third_modal_frame_ends_the_run_and_gives_the_screen_back)
{
    struct case_row {
        const char* name;
        bool frame_open; // the main window's frame was open when the run began
    };
    const case_row cases[] = { { "from inside a frame", true }, { "between frames", false } };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        gui_layout_widget_controller screen("Screen");
        gui_set_root_controller(&screen, 0);
        one_button_dialog dialog;
        counting_shell shell { .host = host, .dialog = &dialog, .click_on = 3, .frame_open = c.frame_open };
        // Declared after the shell and the dialog, so it is destroyed first and no service is left
        // pointing at them.
        UTL_scoped_services<gui_modal_services> installed(shell.services());

        EXPECT_TRUE(dialog.run_modal());

        EXPECT_EQ(dialog.executed, (std::vector<int32_t> { 7 }));
        EXPECT_EQ(shell.frames, 3);
        EXPECT_EQ(shell.command_line_turns, 3);
        EXPECT_EQ(shell.deferred_runs, 3) << "the deferred calls run after every modal frame";
        EXPECT_EQ(shell.frames_begun_while_open, 0);
        EXPECT_EQ(shell.runs_begun, 1);
        EXPECT_EQ(shell.runs_ended, 1);
        EXPECT_EQ(shell.turns_outside_the_run, 0) << "every frame and command-line turn belongs to the run";
        EXPECT_EQ(shell.suspends, 1);
        EXPECT_EQ(shell.resumes, c.frame_open ? 1 : 0) << "only a frame that was open is begun again";
        EXPECT_EQ(shell.frame_open, c.frame_open);
        // State 5 is what ui_state reported, so the run goes back to the state it found, and does
        // so once.
        EXPECT_EQ(shell.entered, (std::vector<std::pair<int32_t, gui_widget_controller*>> { { 5, &screen } }));
        EXPECT_EQ(gui_get_root_controller(), &screen);
        EXPECT_EQ(gui_root_controller_mode(), 0);
        // The root is a local object, so the global pointer is cleared before the end of the loop
        // body destroys it.
        gui_set_root_controller(nullptr, 0);
    }
}

// False from run_modal means no answer was given: the button was not executed and the dialog is
// not done.
TEST(gui_synchronous, a_run_nobody_can_answer_or_that_the_program_quits_keeps_the_default)
{
    struct case_row {
        const char* name;
        bool can_show;
        int32_t quit_after;
        int32_t frames;
    };
    // The rows differ in how far the run gets. Without a display it stops before touching the
    // shell: no suspend, no start. Quitting before the first frame still suspends, starts, ends
    // and resumes, with 0 frames in between.
    const case_row cases[] = {
        { "no display or an automated run", false, -1, 0 },
        { "quit before the first frame", true, 0, 0 },
        { "quit after two frames", true, 2, 2 },
    };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        gui_layout_widget_controller screen("Screen");
        gui_set_root_controller(&screen, 0);
        one_button_dialog dialog;
        // A click_on of 100 is out of reach, so nothing but the refusal or the quit can end these
        // runs.
        counting_shell shell {
            .host = host, .dialog = &dialog, .click_on = 100, .can_show = c.can_show, .quit_after = c.quit_after,
            .frame_open = true
        };
        UTL_scoped_services<gui_modal_services> installed(shell.services());

        EXPECT_FALSE(dialog.run_modal());

        EXPECT_TRUE(dialog.executed.empty());
        EXPECT_FALSE(dialog.is_done());
        EXPECT_EQ(shell.frames, c.frames);
        EXPECT_EQ(shell.runs_begun, c.can_show ? 1 : 0) << "only a run that is shown is up";
        EXPECT_EQ(shell.runs_ended, shell.runs_begun) << "a run the program quits ends too";
        EXPECT_EQ(shell.turns_outside_the_run, 0);
        EXPECT_EQ(shell.frame_open, true) << "the caller's frame is open again, or was never touched";
        EXPECT_EQ(shell.suspends, c.can_show ? 1 : 0);
        EXPECT_EQ(shell.resumes, c.can_show ? 1 : 0);
        EXPECT_EQ(gui_get_root_controller(), &screen);
        EXPECT_EQ(gui_root_controller_mode(), 0);
        gui_set_root_controller(nullptr, 0);
    }
}

// Most services are left empty here, among them enter_state, so the run has to put the old root
// and its mode 0 back by itself.
TEST(gui_synchronous, without_a_shell_to_restore_it_the_dialog_still_leaves_the_root)
{
    gui_test_host host;
    gui_layout_widget_controller screen("Screen");
    gui_set_root_controller(&screen, 0);
    one_button_dialog dialog;
    int32_t frames = 0;
    UTL_scoped_services<gui_modal_services> installed(gui_modal_services {
        .modal_loop_frame =
            [&](int32_t) {
                // Answers the dialog directly on the second frame, with no layout or click; the
                // run notices it after that frame and takes no third.
                if (++frames == 2)
                    dialog.execute(7);
            },
        .can_show_dialogs = [] { return true; },
    });
    EXPECT_TRUE(dialog.run_modal());
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(gui_get_root_controller(), &screen);
    EXPECT_EQ(gui_root_controller_mode(), 0);
    gui_set_root_controller(nullptr, 0);
}
