// The main window in a real window, driving a wizard of test steps: the step list (rows, the current one
// highlighted, check marks, a wizard longer than the list), the title, message, progress and choice buttons shown
// and hidden as the step's poll says, the labels and enabled rules of Back, Continue and Cancel, the buttons
// clicked and Return and Escape played on the X server, the quit command, a failed simulator start, and the
// step's screen in the body from the window's creation on, the old one closed at each change. One screenshot with
// the licence agreement in the body.

#include "app/Installer-f/ins_common/ins_eula_step.h"
#include "app/Installer-f/windows/ins_ui_main.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_skin_images.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/files/file_ops.h"
#include "core/installer/ins_state.h"
#include "core/types/UTL_services.h"
#include "core/ui/cmnd_registry.h"
#include "tools/testing/test_folder.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace {

using namespace step_screen_testing;
using journal = std::vector<std::string>;

// A step's screen: one line naming the step; tells the journal when it is deleted.
class step_body final : public gui_layout_widget_controller {
public:
    step_body(const std::string& step, journal& events)
        : gui_layout_widget_controller("body " + step)
        , m_events(events)
    {
        v11_ui_builder builder(this, false);
        builder.begin_vertical(3, 0, "Test body");
        builder.add_label("Screen of " + step, 10);
        builder.end_container();
        builder.finish();
    }
    ~step_body() override { m_events.push_back("deleted " + name()); }

private:
    journal& m_events;
};

// A step that shows what it is told to, offers its wizard's Back and Continue unless told otherwise, and writes
// enter, leave and can_leave into the journal.
class shown_step final : public wizard_func {
public:
    shown_step(wizard_container& container, std::string name, journal& events)
        : wizard_func(container, name, name)
        , m_events(events)
    {
    }

    wizard_func* poll(wizard_display_state& state) override
    {
        state.title = "Title of " + short_name();
        state.status_text = message;
        state.back_step = container().previous_step(this);
        state.next_step = next ? next() : container().next_step(this);
        state.progress = progress;
        state.detail_text = detail;
        state.settings_allowed = settings;
        state.choice_labels = choice_labels;
        state.choice_steps = choice_steps;
        return this;
    }
    std::unique_ptr<gui_widget_controller> build_screen_body() override
    {
        return std::make_unique<step_body>(short_name(), m_events);
    }
    wizard_func* enter() override
    {
        m_events.push_back("enter " + short_name());
        return this;
    }
    void leave() override { m_events.push_back("leave " + short_name()); }
    int32_t can_leave(wizard_leave_reason reason) override
    {
        m_events.push_back("can_leave " + short_name() + " " + std::to_string(reason));
        return leave_allowed;
    }

    std::string message;
    float progress = -1.0f;
    std::string detail;
    int32_t settings = 0;
    std::vector<std::string> choice_labels;
    std::vector<wizard_func*> choice_steps;
    std::function<wizard_func*()> next;
    int32_t leave_allowed = 1;

private:
    journal& m_events;
};

// Steps "A", "B", ... in order.
class lettered_wizard final : public wizard_collection {
public:
    lettered_wizard(int32_t count, journal& events)
    {
        for (int32_t i = 0; i < count; ++i)
            steps_by_letter.push_back(
                add_step(std::make_unique<shown_step>(*this, std::string(1, static_cast<char>('A' + i)), events)));
    }
    shown_step* operator[](char letter) const { return steps_by_letter[static_cast<size_t>(letter - 'A')]; }

private:
    std::vector<shown_step*> steps_by_letter;
};

// The licence agreement first, then a plain step.
class licence_wizard final : public wizard_collection {
public:
    explicit licence_wizard(journal& events)
    {
        add_step(std::make_unique<see_eula>(*this));
        add_step(std::make_unique<shown_step>(*this, "Done", events));
    }
};

class main_window_test : public step_screen_test {
protected:
    main_window_test()
    {
        m_window_width = 1024;
        m_window_height = 768;
    }

    void SetUp() override
    {
        step_screen_test::SetUp();
        if (HasFatalFailure())
            return;
        m_saved_folder = ins_install_folder;
        m_saved_permission = ins_analytics_permission;
        ins_install_folder = m_folder.path();
        // The desktop opens only files that exist; a start that worked would end the test program.
        m_shell.emplace(file_launch_services {
            .shell_open =
                [this](const std::string& path, const std::string& arguments) {
                    m_events.push_back("launch " + path + " with '" + arguments + "'");
                    return false;
                },
            .app_shutdown = [this](bool) { m_events.push_back("shutdown"); },
        });
    }

    void TearDown() override
    {
        step_screen_test::TearDown();
        m_shell.reset();
        ins_install_folder = m_saved_folder;
        ins_analytics_permission = m_saved_permission;
    }

    // The window over the wizard, its quits counted in the journal, shown as the GUI root.
    ins_ui_main* open(wizard_container& wizard)
    {
        auto window = std::make_unique<ins_ui_main>(wizard,
            ins_ui_main::hooks { .quit = [this] { m_events.push_back("quit"); },
                .open_settings = [this] { m_events.push_back("settings"); } });
        // The first step's screen is there before the first frame.
        EXPECT_NE(window->body(), nullptr);
        return show(std::move(window));
    }

    journal take()
    {
        journal taken;
        taken.swap(m_events);
        return taken;
    }

    bool on_screen(std::string_view text) { return shown_on_screen(find_text(text)); }

    // The row whose look is the current-step page, -1 when none is; the rows that show their check mark.
    int32_t highlighted_row(ins_ui_main& window) const
    {
        int32_t row = -1;
        for (int32_t i = 0; i < ins_ui_main::list_rows; ++i) {
            const int32_t page = static_cast<int32_t>(window.get_value(ins_ui_main::first_look_id + i));
            const bool current = page == ins_ui_main::first_current_page_id + i;
            EXPECT_EQ(current ? page : ins_ui_main::first_other_page_id + i, page) << i;
            EXPECT_EQ(shown_on_screen(window.find_widget(ins_ui_main::first_current_page_id + i)),
                current && window.get_value(ins_ui_main::first_row_id + i) != 0.0f)
                << i;
            if (current)
                row = i;
        }
        return row;
    }
    std::vector<int32_t> checked_rows(ins_ui_main& window) const
    {
        std::vector<int32_t> rows;
        for (int32_t i = 0; i < ins_ui_main::list_rows; ++i)
            if (window.get_value(ins_ui_main::first_check_id + i) != 0.0f)
                rows.push_back(i);
        return rows;
    }

    void press(KeySym key)
    {
        play_key(m_display.peer(), key);
        for (int i = 0; i < 3; ++i)
            frame();
    }

    journal m_events;
    test_folder m_folder;
    std::string m_saved_folder;
    int32_t m_saved_permission = 0;
    std::optional<UTL_scoped_services<file_launch_services>> m_shell;
    // Outlive the window, which the fixture holds until its TearDown.
    std::optional<lettered_wizard> m_letters;
    std::optional<licence_wizard> m_licence;
};

TEST_F(main_window_test, the_window_follows_the_steps_and_moves_by_buttons_keys_and_the_quit_command)
{
    m_letters.emplace(12, m_events);
    lettered_wizard& w = *m_letters;
    w['B']->message = "Pick one of the two";
    w['B']->progress = 0.5f;
    w['B']->detail = "Half way";
    w['B']->settings = 1;
    w['B']->choice_labels = { "Go to D", "Go to F" };
    w['B']->choice_steps = { w['D'], w['F'] };
    w['F']->progress = 0.0f; // not above 0: no bar
    w['G']->next = [] { return wizard_step_run_sim; };
    w['H']->next = [] { return wizard_step_quit; };

    ins_ui_main* window = open(w);
    EXPECT_EQ(take(), journal({ "enter A" }));
    ASSERT_NE(window->body(), nullptr);
    EXPECT_EQ(window->body()->name(), "body A");
    EXPECT_TRUE(on_screen("Screen of A"));
    EXPECT_TRUE(on_screen("Title of A"));

    // The list: ten rows of twelve steps, the first one current, nothing done.
    for (int32_t i = 0; i < ins_ui_main::list_rows; ++i) {
        std::string name;
        window->get_text(ins_ui_main::first_row_id + i, name);
        EXPECT_EQ(name, std::string(1, static_cast<char>('A' + i)));
        EXPECT_EQ(window->get_value(ins_ui_main::first_row_id + i), 1.0f);
    }
    // The tenth row shows its other-step page (its current-step page, hidden, holds the same text).
    EXPECT_TRUE(shown_on_screen(window->find_widget(ins_ui_main::first_other_page_id + 9)));
    EXPECT_EQ(find_text("K"), nullptr);
    EXPECT_EQ(highlighted_row(*window), 0);
    EXPECT_TRUE(checked_rows(*window).empty());

    // The first step: no message, no choices, no progress, no settings; Back disabled, Continue enabled.
    EXPECT_EQ(window->get_value(ins_ui_main::message_frame_id), 0.0f);
    for (int32_t i = 0; i < ins_ui_main::choice_buttons; ++i)
        EXPECT_FALSE(shown_on_screen(window->find_widget(ins_ui_main::first_choice_id + i))) << i;
    EXPECT_FALSE(shown_on_screen(window->find_widget(ins_ui_main::progress_slider_id)));
    EXPECT_FALSE(shown_on_screen(window->find_widget(ins_ui_main::settings_id)));
    EXPECT_EQ(window->get_value(ins_ui_main::back_look_id), float(ins_ui_main::back_plain_id));
    EXPECT_FALSE(window->is_enabled(ins_ui_main::back_id));
    EXPECT_FALSE(window->is_enabled(ins_ui_main::back_plain_id));
    EXPECT_EQ(window->get_value(ins_ui_main::continue_look_id), float(ins_ui_main::continue_id));
    EXPECT_TRUE(window->is_enabled(ins_ui_main::continue_id));
    EXPECT_TRUE(window->is_enabled(ins_ui_main::cancel_id));
    std::string label;
    window->get_text(ins_ui_main::continue_id, label);
    EXPECT_EQ(label, "Continue");
    EXPECT_TRUE(shown_on_screen(find_text("Cancel Installation")));

    // Escape without a back step does nothing; Continue clicked moves on, the old screen deleted after the frame.
    press(XK_Escape);
    EXPECT_EQ(take(), journal {});
    click_widget(window->find_widget(ins_ui_main::continue_id));
    EXPECT_EQ(take(), journal({ "can_leave A 2", "leave A", "enter B", "deleted body A" }));
    ASSERT_NE(window->body(), nullptr);
    EXPECT_EQ(window->body()->name(), "body B");
    EXPECT_EQ(window->child_controllers(), std::vector<gui_widget_controller*>({ window->body() }));
    EXPECT_TRUE(on_screen("Screen of B"));
    EXPECT_EQ(find_text("Screen of A"), nullptr);

    // B shows its message, two choice buttons, the progress half full with its text, and the settings button.
    EXPECT_TRUE(on_screen("Title of B"));
    EXPECT_TRUE(on_screen("Pick one of the two"));
    EXPECT_TRUE(on_screen("Half way"));
    EXPECT_EQ(window->get_value(ins_ui_main::progress_slider_id), 0.5f);
    EXPECT_TRUE(shown_on_screen(window->find_widget(ins_ui_main::progress_slider_id)));
    EXPECT_TRUE(shown_on_screen(window->find_widget(ins_ui_main::settings_id)));
    click_widget(window->find_widget(ins_ui_main::settings_id));
    EXPECT_EQ(take(), journal({ "settings" }));
    EXPECT_TRUE(on_screen("Go to D"));
    EXPECT_TRUE(on_screen("Go to F"));
    for (int32_t i = 2; i < ins_ui_main::choice_buttons; ++i)
        EXPECT_FALSE(shown_on_screen(window->find_widget(ins_ui_main::first_choice_id + i))) << i;
    EXPECT_EQ(window->get_value(ins_ui_main::back_look_id), float(ins_ui_main::back_id));
    EXPECT_EQ(highlighted_row(*window), 1);
    EXPECT_EQ(checked_rows(*window), std::vector<int32_t>({ 0 }));

    // A choice button clicked goes to its step.
    click_widget(find_text("Go to F"));
    EXPECT_EQ(take(), journal({ "can_leave B 2", "leave B", "enter F", "deleted body B" }));
    EXPECT_EQ(highlighted_row(*window), 5);
    EXPECT_EQ(checked_rows(*window), std::vector<int32_t>({ 0, 1, 2, 3, 4 }));
    EXPECT_FALSE(on_screen("Pick one of the two"));
    EXPECT_FALSE(shown_on_screen(window->find_widget(ins_ui_main::progress_slider_id)));

    // Return is Continue, Escape is Back.
    press(XK_Return);
    EXPECT_EQ(take(), journal({ "can_leave F 2", "leave F", "enter G", "deleted body F" }));
    press(XK_Escape);
    EXPECT_EQ(take(), journal({ "can_leave G 1", "leave G", "enter F", "deleted body G" }));
    press(XK_Return);
    take();

    // G's next step starts the simulator: the program in the installation folder is missing, so the start fails
    // and G stays current, although it was left.
    click_widget(window->find_widget(ins_ui_main::continue_id));
    EXPECT_EQ(
        take(), journal({ "can_leave G 2", "leave G", "launch " + m_folder.path() + ins_sim_executable + " with ''" }));
    EXPECT_EQ(ins_sim_executable, "Corvida 12");
    EXPECT_EQ(window->driver().current_step(), w['G']);
    EXPECT_TRUE(on_screen("Screen of G"));

    // A step that cannot be left stays on Cancel and on the quit command; each asks can_leave(0).
    w['G']->leave_allowed = 0;
    click_widget(find_text("Cancel Installation"));
    get_cmnd_registry().begin_command(cmnd_quit);
    get_cmnd_registry().end_command(cmnd_quit);
    EXPECT_EQ(take(), journal({ "can_leave G 0", "can_leave G 0" }));
    w['G']->leave_allowed = 1;

    // The eleventh step: no row highlighted, every row checked.
    window->driver().go_to(w['K'], wizard_leave_forward);
    frame();
    EXPECT_EQ(take(), journal({ "can_leave G 2", "leave G", "enter K", "deleted body G" }));
    EXPECT_EQ(highlighted_row(*window), -1);
    EXPECT_EQ(checked_rows(*window).size(), 10u);

    // H's Continue is "Quit": Cancel disabled, settings hidden even when allowed, and pressing quits at once,
    // without can_leave or leave.
    window->driver().go_to(w['H'], wizard_leave_back);
    w['H']->settings = 1;
    frame();
    take();
    window->get_text(ins_ui_main::continue_id, label);
    EXPECT_EQ(label, "Quit");
    EXPECT_TRUE(on_screen("Quit"));
    EXPECT_FALSE(window->is_enabled(ins_ui_main::cancel_id));
    EXPECT_FALSE(shown_on_screen(window->find_widget(ins_ui_main::settings_id)));
    click_widget(find_text("Cancel Installation"));
    EXPECT_EQ(take(), journal {});
    click_widget(window->find_widget(ins_ui_main::continue_id));
    EXPECT_EQ(take(), journal({ "quit" }));
}

TEST_F(main_window_test, the_quit_command_cancels_and_the_licence_screen_shows_in_the_body)
{
    // Every image the window asks for is drawn by the art generator.
    for (const std::string& name : ins_ui_main::images()) {
        std::string path;
        int32_t high_resolution = 0;
        float scale = 0.0f;
        EXPECT_TRUE(gui_resolve_image_path(name, path, high_resolution, scale)) << name;
    }

    m_licence.emplace(m_events);
    ins_ui_main* window = open(*m_licence);
    ASSERT_NE(window->body(), nullptr);
    EXPECT_EQ(window->body()->describe(), "WC:EULA WC");
    EXPECT_TRUE(on_screen("End User License Agreement"));
    EXPECT_TRUE(on_screen("I agree to the terms of the EULA"));
    EXPECT_TRUE(on_screen("License"));
    EXPECT_FALSE(window->is_enabled(ins_ui_main::continue_id));
    EXPECT_EQ(window->get_value(ins_ui_main::continue_look_id), float(ins_ui_main::continue_plain_id));
    screenshot("licence");

    // Return with Continue disabled does nothing.
    press(XK_Return);
    EXPECT_EQ(take(), journal {});
    EXPECT_EQ(window->driver().current_step(), m_licence->steps()[0].get());

    // The quit command leaves the step and quits; nothing is polled afterwards.
    get_cmnd_registry().begin_command(cmnd_quit);
    get_cmnd_registry().end_command(cmnd_quit);
    EXPECT_EQ(take(), journal({ "quit" }));
    EXPECT_TRUE(window->driver().quit_requested());
}

// The licence box ticked and Continue clicked with the mouse: Escape and Return move through the wizard on the
// next screen at once, with no Tab first.
TEST_F(main_window_test, escape_and_return_work_at_once_after_the_licence_was_agreed_to_with_the_mouse)
{
    m_licence.emplace(m_events);
    ins_ui_main* window = open(*m_licence);
    const wizard_func* licence = m_licence->steps()[0].get();
    const wizard_func* done = m_licence->steps()[1].get();
    auto* box = dynamic_cast<gui_basic_button*>(find_text("I agree to the terms of the EULA"));
    ASSERT_NE(box, nullptr);
    click_widget(box);
    ASSERT_TRUE(frames_until([&] { return window->is_enabled(ins_ui_main::continue_id); }));
    click_widget(window->find_widget(ins_ui_main::continue_id));
    ASSERT_EQ(window->driver().current_step(), done);

    press(XK_Escape);
    EXPECT_EQ(window->driver().current_step(), licence) << "Escape went back";
    press(XK_Return);
    EXPECT_EQ(window->driver().current_step(), done) << "Return went on";
    press(XK_Escape);
    EXPECT_EQ(window->driver().current_step(), licence);
}

// Tab reaches only what shows: never the hidden looks of Back and Continue. Only the focused control shows a focus
// ring, and a ring at the window's edge shows whole inside it; read back from the X server's picture.
TEST_F(main_window_test, tab_reaches_what_shows_and_only_the_focused_control_has_a_ring)
{
    m_letters.emplace(3, m_events);
    lettered_wizard& w = *m_letters;
    w['B']->settings = 1;
    ins_ui_main* window = open(w);
    click_widget(window->find_widget(ins_ui_main::continue_id));
    ASSERT_EQ(window->driver().current_step(), w['B']);
    frame();

    gui_widget* back = window->find_widget(ins_ui_main::back_id);
    gui_widget* next = window->find_widget(ins_ui_main::continue_id);
    // The settings button, inside its frame of the same id.
    gui_widget* settings = window->find_widget(ins_ui_main::settings_id);
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(settings->child_count(), 1);
    settings = settings->child(0);
    ASSERT_NE(dynamic_cast<gui_basic_button*>(settings), nullptr);
    ASSERT_TRUE(shown_on_screen(back));
    ASSERT_TRUE(shown_on_screen(next));
    ASSERT_TRUE(shown_on_screen(settings));
    // A ring shows in the column right left of the control (its accent line), which is the background otherwise,
    // as a few pixels further left.
    auto ring_shows = [](const picture& shot, const gui_widget* widget) {
        const gui_rect r = bounds_of(widget);
        const int32_t y = (r.bottom + r.top) / 2;
        return !same(shot.at(r.left - 1, y), shot.at(r.left - 5, y), 24);
    };
    // The X server's picture of the window, once it shows a ring on the focused control alone. A frame reaches the
    // server some time after it was drawn, copied in on the driver's own thread, so a picture read meanwhile can
    // show part of the last frame and part of the one before (the old ring above, the new one below). A frame that
    // drew a ring on another control never settles into the picture looked for.
    auto rings_on = [&](const gui_widget* focused, const std::string& what) {
        const gui_widget* controls[] = { back, next, settings };
        picture shot;
        auto only_focused = [&] {
            shot = grab();
            for (const gui_widget* control : controls)
                if (ring_shows(shot, control) != (control == focused))
                    return false;
            return true;
        };
        if (!frames_until(only_focused)) {
            std::string rings;
            for (const gui_widget* control : controls)
                if (ring_shows(shot, control))
                    rings += " \"" + control->get_text() + "\"";
            ADD_FAILURE() << what << ": the rings shown are" << (rings.empty() ? " none" : rings);
        }
        save_picture(shot, what);
        return shot;
    };

    // Nothing is focused but the window: no ring anywhere.
    ASSERT_EQ(gui_focus_target(), window);
    rings_on(nullptr, "no focus");

    // Tab goes round what shows; each stop has its ring and no other control has one. Each Tab waits for its key
    // to move the focus.
    std::vector<gui_commander*> stops;
    for (int i = 0; i < 6; ++i) {
        gui_commander* before = gui_focus_target();
        play_key(m_display.peer(), XK_Tab);
        ASSERT_TRUE(frames_until([&] { return gui_focus_target() != before; })) << "Tab " << i;
        gui_commander* target = gui_focus_target();
        auto* widget = dynamic_cast<gui_widget*>(target);
        ASSERT_NE(widget, nullptr) << "Tab " << i;
        EXPECT_TRUE(shown_on_screen(widget)) << "Tab " << i << " reached \"" << widget->get_text() << "\"";
        EXPECT_NE(widget->id(), ins_ui_main::back_plain_id);
        EXPECT_NE(widget->id(), ins_ui_main::continue_plain_id);
        stops.push_back(target);
        rings_on(widget, "tab " + std::to_string(i));
    }
    EXPECT_NE(std::find(stops.begin(), stops.end(), back), stops.end());
    EXPECT_NE(std::find(stops.begin(), stops.end(), next), stops.end());
    EXPECT_NE(std::find(stops.begin(), stops.end(), settings), stops.end());

    // The settings button at the window's top: its ring lies whole inside the window, its top line on the window's
    // top row of pixels.
    ASSERT_TRUE(gui_take_focus(settings));
    const gui_rect gear = bounds_of(settings);
    const int32_t middle = (gear.left + gear.right) / 2;
    EXPECT_EQ(gear.top, m_window_height) << "the button touches the window's top";
    picture shot = rings_on(settings, "settings focused");
    EXPECT_FALSE(same(shot.at(middle, m_window_height - 2), shot.at(gear.left - 6, m_window_height - 2), 24))
        << "the ring's line runs along the window's top";

    // With the focus on Back, Escape goes back to the first step, where Back is disabled: the focus leaves it and
    // the disabled look shows no ring.
    ASSERT_TRUE(gui_take_focus(back));
    press(XK_Escape);
    ASSERT_EQ(window->driver().current_step(), w['A']);
    EXPECT_EQ(gui_focus_target(), window);
    gui_widget* plain_back = window->find_widget(ins_ui_main::back_plain_id);
    ASSERT_TRUE(shown_on_screen(plain_back));
    // The pictures drawn while Back held the focus may still be on their way to the X server.
    EXPECT_TRUE(frames_until([&] {
        shot = grab();
        return !ring_shows(shot, plain_back);
    })) << "the disabled Back shows a ring";
    save_picture(shot, "back disabled");
}

} // namespace
