#pragma once
// The fixture of the headless tests of the user-interface test commands: a floating window manager as the GUI
// root, screens added to it as windows, the toolkit's frames run by its test host, and one command-line session
// at a time whose output is caught.

#include "core/GUI/cli/cli_ui_commands.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/types/UTL_services.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace cli_ui_testing {

inline constexpr gui_rect k_main { 0, 0, 1280, 768 };

// The output's lines without the session's "Executing: " announcements.
inline std::string without_announcements(const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 11, "Executing: ") != 0)
            out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

class cli_ui_fixture : public ::testing::Test {
protected:
    cli_ui_fixture()
    {
        CLI_init();
        gui_set_root_controller(mgr.get(), 0);
    }
    ~cli_ui_fixture() override
    {
        // Deleting a content takes its window down; the records go in the post pass of the next frame.
        for (gui_widget_controller* content : contents)
            delete content;
        host.frame(k_main);
        gui_set_root_controller(nullptr, 0);
        mgr.reset();
        gui_reset_for_tests();
    }

    // A window showing a new screen of the given class whose root widget covers the rectangle; the fixture
    // deletes it.
    template <class Screen = gui_layout_widget_controller>
    Screen* add_screen(const std::string& name, const gui_rect& rect, bool show = true)
    {
        auto* screen = new Screen(name);
        auto* root = new gui_widget(nullptr, 0);
        root->set_bounds(rect);
        screen->set_root_widget(root);
        contents.push_back(screen);
        mgr->add_window(screen, 1, gui_window_kind_none, show);
        host.frame(k_main);
        return screen;
    }

    // Queues the line on a session of its own.
    void start(const std::string& line)
    {
        pipe.text.clear();
        session = std::make_unique<CLI_session>(&pipe);
        EXPECT_TRUE(session->queue_line(line, "", 0)) << line;
    }
    // What the commands printed, without the session's announcements.
    std::string said() const { return without_announcements(pipe.text); }

    cli_scope scope;
    UTL_scoped_services<CLI_init_services> init_services { CLI_init_services {
        .register_ui_test_commands = &CLI_register_ui_test_commands } };
    gui_test_host host;
    std::unique_ptr<gui_floating_window_mgr> mgr = std::make_unique<gui_floating_window_mgr>();
    std::vector<gui_widget_controller*> contents; // deleted by the fixture
    recording_pipe pipe;
    std::unique_ptr<CLI_session> session;
};

} // namespace cli_ui_testing
