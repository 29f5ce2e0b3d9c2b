// The installer-too-old notice: the alert's texts, the page it opens (the staging lookup server's under
// "--staging") and the end of the main loop it asks for.

#include "app/Installer-f/engine/ins_install_notices.h"
#include "core/http/http_settings.h"
#include "core/types/command_line_options.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>

TEST(install_notices, installer_too_old_alerts_opens_the_newest_installer_page_and_quits)
{
    // The service settings are shared by the whole process, so the old ones are kept here and put
    // back at the end. The two servers get different ports, so the opened address alone tells
    // which one was chosen.
    const UTL_http_service_settings saved = UTL_http_get_service_settings();
    UTL_http_service_settings settings = saved;
    settings.lookup_server = "http://127.0.0.1:8001";
    settings.staging_server = "http://127.0.0.1:8002";
    UTL_http_set_service_settings(settings);

    std::vector<std::string> opened;
    int quits = 0;
    // These take the place of the real browser and the real quit request while the object lives.
    // The lambdas hold references, so the two records must be declared before it.
    UTL_scoped_services<ins_notice_services> shell({
        .open_in_browser = [&](const std::string& url) { opened.push_back(url); },
        .request_app_quit = [&] { ++quits; },
    });

    struct notice_case {
        const char* options;
        bool demo;
        const char* want_url;
    };
    // The demo flag decides the wording of the title and the option decides the server, so the
    // second row changes both.
    const notice_case cases[] = {
        { "", false, "http://127.0.0.1:8001/_lookup_12_/new_full_installer_400.html" },
        { "--staging", true, "http://127.0.0.1:8002/_lookup_12_/new_full_installer_400.html" },
    };
    for (const notice_case& c : cases) {
        SCOPED_TRACE(c.options);
        get_command_line_options().clear();
        get_command_line_options().parse_only(c.options);
        // The pages are emptied for each case, so one alert must open exactly one. The quits are
        // summed instead: two cases, two requests.
        opened.clear();
        alert_capture capture;
        ins_alert_installer_too_old(c.demo);
        ASSERT_EQ(capture.alerts().size(), 1u);
        const captured_alert& alert = capture.alerts()[0];
        EXPECT_NE(
            alert.title.find(c.demo ? "demo installer is too old" : "This installer is too old"), std::string::npos);
        EXPECT_EQ(alert.message, "");
        EXPECT_EQ(alert.detail, "Click the button below to get the newest installer.");
        EXPECT_EQ(alert.link_text, "[ Download Now ]");
        EXPECT_EQ(alert.type, 1u);
        EXPECT_EQ(opened, std::vector<std::string> { c.want_url });
    }
    EXPECT_EQ(quits, 2);
    get_command_line_options().clear();
    UTL_http_set_service_settings(saved);
}
