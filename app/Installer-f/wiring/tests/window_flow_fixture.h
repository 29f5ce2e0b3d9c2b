#pragma once
// The fixture of the tests that run a whole wizard in the installer's main window, as a user meets it: the real
// main window (ins_ui_main, at its real size) is the GUI root of the test's own window under the test's X
// server; the wizard talks to the stand-in services of run_install_fixture.h on 127.0.0.1; the test only clicks
// buttons found by their text, ticks boxes, types and plays keys through XTest, and waits on frames until what
// it waits for is on the screen. Every screen is written as a PNG ("screenshots/<suite>.<test>.<name>.png") and
// checked for its texts in the toolkit's widget tree. Modal dialogs are answered by clicking their buttons in the
// window.

#include "app/Installer-f/wiring/ins_gui_wiring.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/windows/ins_ui_main.h"
#include "app/Installer-f/ins_common/tests/run_install_fixture.h"
#include "app/Installer-f/wiring/tests/sign_in_test_environment.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_modal.h"
#include "core/files/file_ops.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/ins_totals.h"
#include "core/installer/scenery_regions.h"
#include "core/thread/runloop.h"
#include "core/ui/wmgr_frame.h"
#include "tools/testing/scoped_env.h"

#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace window_flow_testing {

using namespace step_screen_testing;

// Thrown where the installer would end its process after starting the simulator.
struct simulator_started { };

class window_flow_test : public run_install_testing::run_install_base<step_screen_test> {
protected:
    window_flow_test()
    {
        m_window_width = 1024;
        m_window_height = 768;
    }

    void SetUp() override
    {
        run_install_base::SetUp();
        if (HasFatalFailure())
            return;
        // The private temporary folder and the user's home (where a new installation goes by default) are the
        // test's.
        m_env.set("TMPDIR", temp.path().c_str());
        m_env.set("HOME", home.path().c_str());
        m_drives.emplace(dvd_scan_services { .drive_roots = [this] { return drive_roots; } });
        // The desktop starts a program file that exists and may be run (and the test waits until it ended); the
        // installer's end after a start comes back to the test as simulator_started.
        m_shell.emplace(file_launch_services {
            .shell_open =
                [this](const std::string& path, const std::string&) {
                    ++launches;
                    if (::access(path.c_str(), X_OK) != 0)
                        return false;
                    pid_t child = 0;
                    char* const argv[] = { const_cast<char*>(path.c_str()), nullptr };
                    if (::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) != 0)
                        return false;
                    int status = 0;
                    return ::waitpid(child, &status, 0) == child;
                },
            .app_shutdown = [](bool) { throw simulator_started {}; },
        });
        // Modal runs draw their frames in the test's window; a dialog is answered by a click on its button.
        const gui_modal_services program = ins_modal_record();
        m_modal.emplace(gui_modal_services {
            .modal_loop_frame = [this](int32_t) { modal_frame(); },
            .can_show_dialogs = [] { return true; },
            .suspend_open_frame =
                [this, suspend = program.suspend_open_frame] {
                    m_dialog_clicked = false;
                    return suspend();
                },
            .resume_frame = program.resume_frame,
            .quit_requested = [this] { return m_dialog_unanswered; },
        });
    }

    void TearDown() override
    {
        // The window (and the step screens in it) goes before its wizard, the sign-in services after both,
        // all while the device and the runloop are still there.
        if (m_main)
            close_screen();
        m_main = nullptr;
        m_wizard.reset();
        m_kept.clear();
        sign_in.reset();
        run_install_base::TearDown();
        ins_forget_dvd_state();
        ins_install_totals = {};
        ins_selected_regions().fill(0);
        ins_installed_regions().fill(0);
        m_modal.reset();
        m_shell.reset();
        m_drives.reset();
    }

    // The main window over the wizard (held until the test's end, after the window), as the GUI root; its quit
    // requests are counted. Answers the wizard.
    template <class W> W& open(std::unique_ptr<W> wizard)
    {
        if (m_main) {
            close_screen();
            m_main = nullptr;
        }
        W& held = *wizard;
        m_wizard = std::move(wizard);
        m_main = show(std::make_unique<ins_ui_main>(
            held, ins_ui_main::hooks { .quit = [this] { ++quits; }, .open_settings = {} }));
        return held;
    }
    // Another wizard held as long as the window's (a menu a wizard was started from).
    template <class W> W& keep(std::unique_ptr<W> wizard)
    {
        W& held = *wizard;
        m_kept.push_back(std::move(wizard));
        return held;
    }
    ins_ui_main& window() const { return *m_main; }
    wizard_func* current() const { return m_main->driver().current_step(); }

    // Frames, with the runloop's tasks between them as the main loop runs them, until the condition holds.
    bool run_until(const std::function<bool()>& condition)
    {
        return wait_for([&] {
            runloop_run_tasks(16, 100000);
            frame();
            return condition();
        });
    }

    // Frames until the step is current and the window lets the user go on from it (Continue or a choice); on
    // failure, names the step the window shows.
    ::testing::AssertionResult wait_for_step(const wizard_func* step)
    {
        if (run_until([&] {
                return current() == step
                    && (m_main->driver().continue_enabled() || !m_main->driver().display_state().choice_labels.empty());
            }))
            return ::testing::AssertionSuccess();
        const wizard_display_state& state = m_main->driver().display_state();
        return ::testing::AssertionFailure() << "the window shows \"" << current()->short_name() << "\" (\""
                                             << state.title << "\": \"" << state.status_text << "\")";
    }

    // Every widget of the window (and of a dialog run over it) whose text is `text`, or with `part` whose text
    // holds it (an empty part: every widget with a text).
    std::vector<gui_widget*> widgets_with(std::string_view text, bool part = false) const
    {
        std::vector<gui_widget*> out;
        collect(gui_get_root_controller() ? gui_get_root_controller()->root_widget() : nullptr, text, part, out);
        return out;
    }

    // Whether some widget showing the text (or a text holding it) lies on the screen.
    bool shows(std::string_view text, bool part = false) const
    {
        for (gui_widget* w : widgets_with(text, part))
            if (shown_on_screen(w))
                return true;
        return false;
    }

    // The enabled button on the screen labelled `label`, or none.
    gui_basic_button* button(std::string_view label) const
    {
        for (gui_widget* w : widgets_with(label))
            if (auto* b = dynamic_cast<gui_basic_button*>(w); b && b->is_enabled() && shown_on_screen(b))
                return b;
        return nullptr;
    }

    // Clicks the enabled button labelled `label` on the screen; fails when there is none.
    void press(std::string_view label)
    {
        gui_basic_button* b = button(label);
        ASSERT_NE(b, nullptr) << "no enabled button \"" << label << "\" on the screen of " << current()->short_name();
        click_widget(b);
    }

    // The screenshot of the screen, and each text on it.
    void screen(const std::string& name, std::initializer_list<std::string_view> texts)
    {
        screenshot(name);
        for (std::string_view text : texts)
            EXPECT_TRUE(shows(text)) << name << ": \"" << text << "\" is not on the screen";
    }

    // Plays the keys on the X server (a text of lower-case letters, digits, spaces and full stops, or single
    // keys), then draws frames until the condition holds.
    void type(const std::string& text, const std::function<bool()>& until)
    {
        for (const char c : text)
            play_key(m_display.peer(), c == ' ' ? XK_space : c == '.' ? XK_period : static_cast<KeySym>(c));
        EXPECT_TRUE(run_until(until)) << "typed \"" << text << "\"";
    }
    void key(KeySym symbol)
    {
        play_key(m_display.peer(), symbol);
        frame();
    }

    // Clicks the button, through which the installer starts the simulator and ends; answers whether it ended.
    // The frame the start ended is closed as the installer's end would have.
    bool press_to_start_simulator(std::string_view label)
    {
        try {
            press(label);
        } catch (const simulator_started&) {
            if (corvida_window* open_window = wmgr_open_frame_window())
                wmgr_window_end(open_window);
            m_device->end_frame();
            m_device->retire_completed();
            return true;
        }
        return false;
    }

    // The labels of the buttons the next modal dialogs are answered with, one a dialog.
    void answer_dialogs(std::initializer_list<std::string> labels) { m_answers.insert(m_answers.end(), labels); }
    // The labels clicked in dialogs so far, and the texts each dialog showed (one a line).
    const std::vector<std::string>& dialogs_answered() const { return m_answered; }
    const std::vector<std::string>& dialog_texts() const { return m_dialog_texts; }

    test_folder temp, home;
    // The identity service, the signing service and the content network, for the flows that sign in.
    std::optional<sign_in_test_environment> sign_in;
    // The drive list the DVD search sees: empty, or the folders a test gives as mounted discs.
    std::vector<std::string> drive_roots;
    int quits = 0;
    int launches = 0; // programs the installer asked the desktop to start

private:
    static void collect(gui_widget* root, std::string_view text, bool part, std::vector<gui_widget*>& out)
    {
        if (!root)
            return;
        const std::string own = root->get_text();
        if (part ? (!own.empty() && own.find(text) != std::string::npos) : own == text)
            out.push_back(root);
        for (gui_widget* child : root->children())
            collect(child, text, part, out);
    }

    // One frame of a modal run: the dialog drawn; once it shows the next answer's button, that button is
    // clicked (once a run; the frames after it bring the click through and end the run).
    void modal_frame()
    {
        frame();
        if (m_dialog_clicked)
            return;
        if (m_answers.empty()) {
            ADD_FAILURE() << "a dialog came up that the test does not answer";
            m_dialog_unanswered = true;
            return;
        }
        gui_basic_button* b = button(m_answers.front());
        if (!b)
            return; // not laid out yet
        const gui_rect r = bounds_of(b);
        screenshot("dialog " + std::to_string(m_answered.size() + 1));
        std::string shown;
        for (gui_widget* w : widgets_with("", true))
            if (shown_on_screen(w))
                shown += w->get_text() + "\n";
        m_dialog_texts.push_back(shown);
        click(static_cast<int32_t>((r.left + r.right) / 2), static_cast<int32_t>((r.bottom + r.top) / 2));
        m_answered.push_back(m_answers.front());
        m_answers.pop_front();
        m_dialog_clicked = true;
    }

    scoped_env m_env;
    std::unique_ptr<wizard_collection> m_wizard;
    std::vector<std::unique_ptr<wizard_collection>> m_kept;
    ins_ui_main* m_main = nullptr;
    std::optional<UTL_scoped_services<dvd_scan_services>> m_drives;
    std::optional<UTL_scoped_services<file_launch_services>> m_shell;
    std::optional<UTL_scoped_services<gui_modal_services>> m_modal;
    std::deque<std::string> m_answers;
    std::vector<std::string> m_answered;
    std::vector<std::string> m_dialog_texts;
    bool m_dialog_clicked = false;
    bool m_dialog_unanswered = false;
};

} // namespace window_flow_testing
