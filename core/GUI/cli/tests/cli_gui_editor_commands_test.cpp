// The widget toolkit's own commands on the command line: "gui widget edit <string>" takes only the address of a
// widget of a live tree (the GUI root's or a floating window's, shown or hidden) and refuses anything else with a
// line of its own; "gui pick window" opens the editor on the window the next click picks. Headless.

#include "core/GUI/cli/tests/cli_ui_fixture.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_shell.h"
#include "core/GUI/gui_ui_editor.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string address_of(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

class gui_editor_commands_test : public cli_ui_testing::cli_ui_fixture {
protected:
    ~gui_editor_commands_test() override
    {
        // Editors opened by the commands live in the program's window manager: closing them takes their windows
        // and the inspectors' down.
        for (gui_ui_editor* editor : opened_editors())
            delete editor;
        frame();
    }

    std::string run(const std::string& line)
    {
        start(line);
        for (int frames = 0; session->busy() && frames < 50; ++frames)
            frame();
        EXPECT_FALSE(session->busy()) << line;
        return said();
    }
    void frame()
    {
        cli_frame();
        host.frame(cli_ui_testing::k_main);
    }
    static std::vector<gui_ui_editor*> opened_editors()
    {
        std::vector<gui_ui_editor*> out;
        for (gui_floating_window_controller* record : gui_get_floating_window_mgr()->desktop()->windows())
            if (auto* editor = dynamic_cast<gui_ui_editor*>(record->content()))
                out.push_back(editor);
        return out;
    }
};

TEST_F(gui_editor_commands_test, widget_edit_opens_the_editor_only_on_the_address_of_a_live_widget)
{
    gui_layout_widget_controller* screen = add_screen("main", { 0, 0, 400, 300 });
    auto* leaf = new gui_widget(screen->root_widget(), 0);
    // A window of the program's window manager, hidden: its widgets are live too.
    auto* hidden = new gui_layout_widget_controller("hidden tool");
    hidden->set_root_widget(new gui_widget(nullptr, 0));
    gui_get_floating_window_mgr()->add_window(hidden, gui_window_layer_tool, gui_window_kind_none, false);
    // A widget that was freed: its old address names nothing.
    auto* gone = new gui_widget(screen->root_widget(), 0);
    const std::string gone_address = address_of(gone);
    delete gone;

    struct address_case {
        std::string argument;
        std::string answer; // empty: the editor opens on the widget
        gui_widget* widget;
    };
    const std::string leaf_address = address_of(leaf);
    std::string upper = leaf_address;
    for (size_t i = 2; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    const std::vector<address_case> cases {
        { leaf_address, "", leaf },
        { upper, "", leaf },
        { leaf_address.substr(2), "", leaf },
        { address_of(hidden->root_widget()), "", hidden->root_widget() },
        { gone_address, "No widget at " + gone_address + ".\n", nullptr },
        { "0x1234", "No widget at 0x1234.\n", nullptr },
        { "0x0", "No widget at 0x0.\n", nullptr },
        { "0x1ffffffffffffffff", "Not a widget address: 0x1ffffffffffffffff\n", nullptr },
        { "99999999999999999999", "Not a widget address: 99999999999999999999\n", nullptr },
        { "garbage", "Not a widget address: garbage\n", nullptr },
        { leaf_address + "z", "Not a widget address: " + leaf_address + "z\n", nullptr },
        { "0x", "Not a widget address: 0x\n", nullptr },
        { "-0x10", "Not a widget address: -0x10\n", nullptr },
        { "(nil)", "Not a widget address: (nil)\n", nullptr },
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(run("gui widget edit \"" + c.argument + "\""), c.answer);
        EXPECT_EQ(gui_find_live_widget(c.argument), c.widget);
        const std::vector<gui_ui_editor*> editors = opened_editors();
        ASSERT_EQ(editors.size(), c.widget ? 1U : 0U);
        if (c.widget) {
            EXPECT_EQ(editors[0]->target(), c.widget);
            delete editors[0];
            frame();
        }
    }
    delete hidden;
    frame();
}

TEST_F(gui_editor_commands_test, pick_window_opens_the_editor_on_the_clicked_windows_root_widget)
{
    // As in the program, the program's window manager is the root.
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    gui_set_root_controller(manager, 0);
    auto* tool = new gui_layout_widget_controller("tool");
    auto* tool_root = new gui_widget(nullptr, 0);
    tool_root->set_bounds({ 100, 100, 300, 200 });
    tool->set_root_widget(tool_root);
    manager->add_window(tool, 1, gui_window_kind_none, true);
    frame();

    EXPECT_EQ(run("gui pick window"), "");
    EXPECT_TRUE(opened_editors().empty());
    frame();
    host.now += 1.0;
    const gui_mouse_event press { 150, 150, 0, 1, host.now };
    (void)gui_mouse_down(press, 1);
    (void)gui_mouse_up(press);
    frame();
    frame();
    const std::vector<gui_ui_editor*> editors = opened_editors();
    ASSERT_EQ(editors.size(), 1U);
    EXPECT_EQ(editors[0]->target(), tool_root);

    // A click on no window opens nothing. (An open editor's inspector covers the desktop and would be picked.)
    delete editors[0];
    frame();
    EXPECT_EQ(run("gui pick window"), "");
    frame();
    host.now += 1.0;
    const gui_mouse_event elsewhere { 1000, 700, 0, 1, host.now };
    (void)gui_mouse_down(elsewhere, 1);
    (void)gui_mouse_up(elsewhere);
    frame();
    frame();
    EXPECT_TRUE(opened_editors().empty());

    delete tool;
    frame();
    gui_set_root_controller(mgr.get(), 0);
}

} // namespace
