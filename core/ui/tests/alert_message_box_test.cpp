#include "core/debug/alert.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/shell_hooks.h"
#include "platform/desktop_module/desktop_module.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <string>

namespace {

// The user at the screen: reads every message box that comes up and closes it.
struct user_at_screen {
    std::string title;
    std::string text;
    int closed = 0;
};

gboolean close_message_boxes(gpointer data)
{
    auto* user = static_cast<user_at_screen*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_mapped(widget))
            continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(widget));
        user->title = title ? title : "";
        gchar* text = nullptr;
        g_object_get(widget, "text", &text, nullptr);
        user->text = text ? text : "";
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
        ++user->closed;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
}

const std::string dashes = "E/SYS: +" + std::string(79, '-') + "\n";

} // namespace

TEST(alert_message_box, a_desktop_dialog_when_someone_can_answer_it_else_the_console_box)
{
    test_folder folder;
    scoped_env env;
    hide_displays(env);
    // The desktop's dialogs linked into this program, in place of the module the installer opens.
    const desktop_module_table* linked = corvida_desktop_module_open(desktop_module_version, nullptr);
    ASSERT_NE(linked, nullptr);
    desktop_module_use(linked);
    app_record_main_thread();
    alert_reporter_install();
    UTL_scoped_services<alert_reporter_services> alerts({ .show_message_box = &alert_system_message_box });

    // No display: the console box, at once.
    testing::internal::CaptureStdout();
    VEZARI_alert("No network", "Check the cable", "", "https://example.invalid/", alert_notice, __FILE__, __LINE__);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        dashes + "E/SYS: | No network\nE/SYS: | Check the cable\nE/SYS: | \nE/SYS: | https://example.invalid/\n"
            + dashes);

    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    use_gtk_on_test_display(env, xvfb, folder);
    test_reaper reaper(120); // a dialog nobody closes fails the test instead of hanging it

    // A display, but a script drives the run (the user-interface script too): nobody would close a dialog of the
    // desktop's, so the console box again.
    for (const char* options : { "--script=run.txt", "--ui_script=ui.txt" }) {
        SCOPED_TRACE(options);
        get_command_line_options().parse_only(options);
        testing::internal::CaptureStdout();
        alert_system_message_box("Scripted\nsecond line");
        EXPECT_EQ(
            testing::internal::GetCapturedStdout(), dashes + "E/SYS: | Scripted\nE/SYS: | second line\n" + dashes);
        get_command_line_options().clear();
    }

    // A display and a user: the desktop's message box, until the user closes it; nothing on the console.
    user_at_screen user;
    const guint watch = g_timeout_add(10, close_message_boxes, &user);
    testing::internal::CaptureStdout();
    VEZARI_alert("Disk full", "100% of C:\\ used", "<no detail>", "[ Retry ]", alert_notice, __FILE__, __LINE__);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(user.closed, 1);
    EXPECT_EQ(user.title, "Ombrane Message");
    EXPECT_EQ(user.text, "Disk full\n100% of C:\\ used\n<no detail>\n[ Retry ]");
    EXPECT_TRUE(UTL_message_box_none_open());
    g_source_remove(watch);
    set_alert_reporter(nullptr);
}
