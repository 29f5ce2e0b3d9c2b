#include "platform/display/gtk_dialog.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <clocale>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <string>

namespace {

// The user in front of the screen: once the message box is up, reads it and closes it.
struct reader {
    std::string title;
    std::string text;
    bool use_markup = true;
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    bool modal = false;
    bool closed = false;
};

gboolean read_and_close_when_shown(gpointer data)
{
    auto* user = static_cast<reader*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_mapped(widget) || user->closed)
            continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(widget));
        user->title = title ? title : "";
        gchar* text = nullptr;
        gboolean markup = TRUE;
        GtkMessageType kind = GTK_MESSAGE_OTHER;
        g_object_get(widget, "text", &text, "use-markup", &markup, "message-type", &kind, nullptr);
        user->text = text ? text : "";
        g_free(text);
        user->use_markup = markup != FALSE;
        user->kind = kind;
        user->modal = gtk_window_get_modal(GTK_WINDOW(widget)) != FALSE;
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
        user->closed = true;
    }
    g_list_free(windows);
    return user->closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

} // namespace

TEST(gtk_message_box, nothing_without_a_display_and_the_text_as_it_is_on_one)
{
    test_folder folder;
    scoped_env env;
    hide_displays(env);
    EXPECT_FALSE(gtk_dialogs_available());
    EXPECT_FALSE(gtk_message_box("Ombrane Message", "nobody is there")); // returns at once

    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    // GTK keeps its settings to the test's folder and talks to no session bus.
    use_gtk_on_test_display(env, xvfb, folder);
    test_reaper reaper(120); // a message box nobody closes fails the test instead of hanging it

    // Alert texts carry file names, percent signs and angle brackets: none of them is a format or markup.
    const std::string text = "Disk full\nC:\\Corvida <12> 100% done & %s\n\nhttps://example.invalid/help";
    reader user;
    g_timeout_add(10, read_and_close_when_shown, &user);
    EXPECT_TRUE(gtk_message_box("Ombrane Message", text.c_str()));
    EXPECT_TRUE(user.closed);
    EXPECT_EQ(user.title, "Ombrane Message");
    EXPECT_EQ(user.text, text);
    EXPECT_FALSE(user.use_markup);
    EXPECT_EQ(user.kind, GTK_MESSAGE_INFO);
    EXPECT_TRUE(user.modal);
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C"); // numbers keep their decimal point

    // The next one comes up the same way: GTK started once and stays.
    reader again;
    g_timeout_add(10, read_and_close_when_shown, &again);
    EXPECT_TRUE(gtk_message_box("Ombrane Message", ""));
    EXPECT_TRUE(again.closed);
    EXPECT_EQ(again.text, "");
}
