#include "platform/display/folder_picker.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <string>

namespace {

// The user at the dialog: once the chooser is on the screen, answer it.
struct picker_user {
    int response = GTK_RESPONSE_ACCEPT;
    bool answered = false;
};

gboolean answer_when_shown(gpointer data)
{
    auto* user = static_cast<picker_user*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) {
            gtk_dialog_response(GTK_DIALOG(widget), user->response);
            user->answered = true;
        }
    }
    g_list_free(windows);
    return user->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Runs the picker with a user who gives `response` as soon as the dialog shows.
std::string pick(const char* start_folder, int response, bool& answered)
{
    picker_user user;
    user.response = response;
    g_timeout_add(10, answer_when_shown, &user);
    char* chosen = choose_folder_dialog("Choose the destination", start_folder);
    answered = user.answered;
    std::string result = chosen ? chosen : "<none>";
    std::free(chosen);
    return result;
}

} // namespace

TEST(folder_picker, none_without_a_display_and_the_chosen_path_as_the_system_gives_it)
{
    test_folder folder;
    scoped_env env;
    hide_displays(env);
    EXPECT_EQ(choose_folder_dialog("Choose", folder.path().c_str()), nullptr);

    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    // GTK keeps its settings, bookmarks and recent files to the test's folder and talks to no session bus.
    use_gtk_on_test_display(env, xvfb, folder);
    test_reaper reaper(120); // a dialog nobody answers fails the test instead of hanging it

    folder.write("drive:C:\\odd/keep", "");
    folder.write("plain/keep", "");
    bool answered = false;
    const std::string odd = folder.path() + "drive:C:\\odd";
    EXPECT_EQ(pick(odd.c_str(), GTK_RESPONSE_ACCEPT, answered), odd + "/");
    EXPECT_TRUE(answered);
    EXPECT_EQ(pick((folder.path() + "plain/").c_str(), GTK_RESPONSE_ACCEPT, answered), folder.path() + "plain/");
    EXPECT_EQ(pick("/", GTK_RESPONSE_ACCEPT, answered), "/"); // the root gets no second '/'
    EXPECT_EQ(pick(odd.c_str(), GTK_RESPONSE_CANCEL, answered), "<none>");
    EXPECT_TRUE(answered);
    EXPECT_EQ(pick(odd.c_str(), GTK_RESPONSE_DELETE_EVENT, answered), "<none>"); // closed by the window manager
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C"); // numbers keep their decimal point
}
