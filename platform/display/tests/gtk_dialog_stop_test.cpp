// A stop signal that comes while a dialog of GTK's own loop is open: the program catches SIGTERM, SIGINT and
// SIGHUP for the whole process, as the installer does from its start-up on, and the dialog must not keep the end
// of the program waiting for a user who may never answer.

#include "platform/display/gtk_dialog.h"
#include "platform/process_signals.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <csignal>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace {

// Once the message box is up, the process is signalled, as a service manager or the end of the session does.
struct signaller {
    bool signalled = false;
};

gboolean signal_when_shown(gpointer data)
{
    auto* sender = static_cast<signaller*>(data);
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        shown = shown || (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)));
    g_list_free(windows);
    if (!shown)
        return G_SOURCE_CONTINUE;
    sender->signalled = true;
    (void)std::raise(SIGTERM);
    return G_SOURCE_REMOVE;
}

} // namespace

TEST(gtk_dialog_stop, a_stop_signal_closes_an_open_dialog_unanswered_and_none_opens_after_it)
{
    platform_catch_stop_signals();
    test_folder folder;
    scoped_env env;
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    use_gtk_on_test_display(env, xvfb, folder);
    test_reaper reaper(120); // a dialog the signal leaves open fails the test instead of hanging it

    signaller sender;
    g_timeout_add(10, signal_when_shown, &sender);
    EXPECT_TRUE(gtk_message_box("Ombrane Message", "nobody answers this one"));
    EXPECT_TRUE(sender.signalled);
    EXPECT_EQ(platform_stop_signal(), SIGTERM);

    // After the signal no dialog waits for an answer: the next one returns at once, never shown.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
        "the program is ending");
    EXPECT_EQ(gtk_run_dialog(GTK_DIALOG(dialog)), GTK_RESPONSE_DELETE_EVENT);
    EXPECT_FALSE(gtk_widget_get_mapped(dialog));
    gtk_widget_destroy(dialog);
    gtk_dialogs_finish_pending();
}
