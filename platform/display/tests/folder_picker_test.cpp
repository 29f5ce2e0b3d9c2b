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
#include <vector>

namespace {

// The user at the dialog: once the chooser is on the screen, read what it says, then answer it.
struct picker_user {
    int response = GTK_RESPONSE_ACCEPT;
    bool answered = false;
    std::string title;
    std::vector<std::string> labels; // the texts of the labels the user can see, in the dialog's order
};

void collect_visible_labels(GtkWidget* widget, gpointer data)
{
    if (!gtk_widget_get_mapped(widget))
        return;
    auto* labels = static_cast<std::vector<std::string>*>(data);
    if (GTK_IS_LABEL(widget)) {
        if (const char* text = gtk_label_get_text(GTK_LABEL(widget)); text && *text)
            labels->push_back(text);
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), collect_visible_labels, data);
}

gboolean answer_when_shown(gpointer data)
{
    auto* user = static_cast<picker_user*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) {
            const char* title = gtk_window_get_title(GTK_WINDOW(widget));
            user->title = title ? title : "";
            collect_visible_labels(gtk_dialog_get_content_area(GTK_DIALOG(widget)), &user->labels);
            gtk_dialog_response(GTK_DIALOG(widget), user->response);
            user->answered = true;
        }
    }
    g_list_free(windows);
    return user->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Runs the picker with a user who gives `response` as soon as the dialog shows.
std::string pick(
    const char* start_folder, int response, bool& answered, const char* message = nullptr, picker_user* seen = nullptr)
{
    picker_user user;
    user.response = response;
    g_timeout_add(10, answer_when_shown, &user);
    char* chosen = choose_folder_dialog("Choose the destination", message, start_folder);
    answered = user.answered;
    if (seen)
        *seen = user;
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
    EXPECT_EQ(choose_folder_dialog("Choose", "Pick one.", folder.path().c_str()), nullptr);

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

    // The message: one label of its own in the dialog, as plain text (markup in it is text the user reads);
    // without one (null or empty) the dialog shows only its own labels. The title stays the window's.
    const std::string plain = folder.path() + "plain/";
    picker_user bare;
    EXPECT_EQ(pick(plain.c_str(), GTK_RESPONSE_ACCEPT, answered, nullptr, &bare), plain);
    EXPECT_EQ(bare.title, "Choose the destination");
    for (const char* message : { "Pick a folder to install Corvida 12 into.", "<b>Select</b> & 100%s" }) {
        picker_user seen;
        EXPECT_EQ(pick(plain.c_str(), GTK_RESPONSE_ACCEPT, answered, message, &seen), plain) << message;
        EXPECT_EQ(seen.title, "Choose the destination");
        std::vector<std::string> expected = bare.labels;
        expected.insert(expected.begin(), message);
        EXPECT_EQ(seen.labels, expected) << message;
    }
    picker_user empty;
    EXPECT_EQ(pick(plain.c_str(), GTK_RESPONSE_ACCEPT, answered, "", &empty), plain);
    EXPECT_EQ(empty.labels, bare.labels);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C"); // numbers keep their decimal point
}
