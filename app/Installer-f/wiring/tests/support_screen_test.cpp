// The support screen and the update's welcome screen in a real window: their controls found by their texts and
// clicked; the pages of the lookup server handed to the desktop's opener (a recording xdg-open first on PATH),
// the staging server's under "--staging".

#include "app/Installer-f/ins_common/ins_ui_get_support.h"
#include "app/Installer-f/wizards/ins_update_wizard.h"
#include "app/Installer-f/wiring/tests/failing_lookup_server.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "core/GUI/gui_button.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/types/command_line_options.h"
#include "tools/testing/descriptor_listing.h"
#include "tools/testing/recording_opener.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace step_screen_testing;

class support_screen_test : public step_screen_test {
protected:
    void SetUp() override
    {
        step_screen_test::SetUp();
        if (HasFatalFailure())
            return;
        UTL_http_service_settings s = UTL_http_default_service_settings();
        s.lookup_server = "http://127.0.0.1:9";
        s.staging_server = "http://127.0.0.1:10";
        UTL_http_set_service_settings(s);
    }

    void TearDown() override
    {
        UTL_http_set_beta_builds(false);
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        get_command_line_options().clear(); // parse_only adds options; "--staging" must go again
        step_screen_test::TearDown();
    }

    // What xdg-open was asked to open, once it has run.
    std::string opened() { return m_opener.opened(); }

    recording_opener m_opener;
};

TEST_F(support_screen_test, contact_support_opens_the_support_page_of_the_lookup_server)
{
    gui_widget_controller* screen = show(std::make_unique<ins_ui_get_support>());
    EXPECT_EQ(screen->describe(), "WC:Support btn");
    gui_widget* button = find_text("Contact Support");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(shown_on_screen(button));
    // The help text is English in every language.
    EXPECT_EQ(button->help_text(), "Click here to go to a web page with contact information for Customer Support.");
    screenshot("support");

    click_widget(button);
    EXPECT_EQ(opened(), "http://127.0.0.1:9/_lookup_12_/installer_support_400.html\n");

    get_command_line_options().parse_only("--staging");
    EXPECT_EQ(ins_lookup_url("/_lookup_12_/x.html"), "http://127.0.0.1:10/_lookup_12_/x.html");
    click_widget(button);
    EXPECT_EQ(opened(), "http://127.0.0.1:10/_lookup_12_/installer_support_400.html\n");
}

// After an update check that failed, libcurl still holds its connection to the lookup server and its wake-up pair,
// made without close-on-exec. The opener that "Contact Support" starts, and a browser it starts that may outlive
// us, gets its standard input and the pipe its output comes back on, and nothing else.
TEST_F(support_screen_test, contact_support_after_a_failed_transfer_hands_the_opener_only_its_standard_descriptors)
{
    UTL_http_init();
    failing_lookup_server lookup;
    UTL_http_service_settings s = UTL_http_default_service_settings();
    s.lookup_server = lookup.base();
    UTL_http_set_service_settings(s);
    {
        UTL_http_get_file check(ins_lookup_url("/_lookup_12_/server_list_12.txt"), "", false);
        ASSERT_TRUE(check.wait(20000));
        EXPECT_EQ(check.get_http_status(), 500);
    }

    test_folder folder;
    descriptor_listing_standin opener(folder / "bin/xdg-open");
    scoped_env env;
    env.set("PATH", (folder / "bin:" + std::getenv("PATH")).c_str());
    show(std::make_unique<ins_ui_get_support>());
    gui_widget* button = find_text("Contact Support");
    ASSERT_NE(button, nullptr);
    click_widget(button);

    const std::map<int, std::string> descriptors = opener.started_with();
    EXPECT_EQ(descriptors, standard_descriptors_into_one_pipe(descriptors));
}

TEST_F(support_screen_test, the_update_welcome_ticks_betas_at_once_and_learn_more_opens_the_betas_page)
{
    gui_widget_controller* screen = show(std::make_unique<ins_ui_net_start>());
    EXPECT_EQ(screen->describe(), "WC:Net start WC");
    EXPECT_TRUE(shown_on_screen(find_text("Leave this off unless you understand the risks of using Corvida betas!")));
    screenshot("update_welcome");

    auto* box = dynamic_cast<gui_toggle_button*>(find_text("Check for new betas as well as updates"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(shown_on_screen(box));
    EXPECT_EQ(box->help_text(),
        "If you check this, the latest beta version will be installed when available. Beta versions include the "
        "latest features but may contain bugs.");
    EXPECT_FALSE(box->is_checked());
    click_widget(box);
    EXPECT_TRUE(UTL_http_beta_builds());
    click_widget(box);
    EXPECT_FALSE(UTL_http_beta_builds());
    // A change made elsewhere (the saved preference) shows in the box.
    UTL_http_set_beta_builds(true);
    frame();
    EXPECT_TRUE(box->is_checked());

    gui_widget* learn_more = find_text("Learn More");
    ASSERT_NE(learn_more, nullptr);
    EXPECT_TRUE(shown_on_screen(learn_more));
    click_widget(learn_more);
    EXPECT_EQ(opened(), "http://127.0.0.1:9/_lookup_12_/installer_betas.html\n");
    get_command_line_options().parse_only("--staging");
    click_widget(learn_more);
    EXPECT_EQ(opened(), "http://127.0.0.1:10/_lookup_12_/installer_betas.html\n");
}

} // namespace
