// The sign-in without its window: the attempt prints (here: hands the test) the authorise address, a browser
// played by the test's HTTP client on its own thread opens it, the stand-in identity service redirects to the
// loopback listener, and the session exchanges the code and accepts the user. Also the redirects the attempt
// refuses, and what never reaches the log.

#include "core/debug/err_text.h"
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/sign_in_attempt.h"
#include "core/installer/license_mgr/sign_in_values.h"
#include "core/installer/license_mgr/sign_in_window.h"
#include "core/installer/license_mgr/tests/fake_browser_host.h"
#include "core/installer/license_mgr/tests/sign_in_session_support.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/types/command_line_options.h"
#include "core/types/translate.h"
#include "core/web/cv_web_server.h"
#include "core/web_view/browser_bridge.h"

#include <atomic>
#include <httplib.h>
#include <map>
#include <thread>

namespace {

std::map<std::string, std::string> query_of(const std::string& url)
{
    std::map<std::string, std::string> values;
    const size_t q = url.find('?');
    if (q == std::string::npos)
        return values;
    std::string rest = url.substr(q + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        values[pair.substr(0, eq)] = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        rest = amp == std::string::npos ? std::string() : rest.substr(amp + 1);
    }
    return values;
}

class attempt_test : public sign_in_session_test {
protected:
    attempt_test()
    {
        // The fixed port is of no use to the sign-in; a free one keeps parallel test programs apart.
        get_command_line_options().parse_only("--web_server_port=" + std::to_string(free_loopback_port()));
        cv_web_server_start();
        page = std::make_unique<UTL_scoped_services<cv_license_mgr_sign_in_services>>(
            cv_license_mgr_sign_in_services { .show_authorize_page = [this](const std::string& url) { shown = url; } });
    }
    ~attempt_test() override
    {
        page.reset();
        cv_web_server_stop();
        get_command_line_options().clear();
    }

    // The browser, on a thread of its own (the listener answers only once the main thread ran the redirect):
    // opens the address, takes the identity service's redirect, edits it, and follows it. Returns the
    // listener's status.
    int browse(const std::string& address, const std::function<std::string(std::string)>& edit = {})
    {
        return play_sign_in_browser(
            *standin, address, cv_web_server_dynamic_port(),
            [this](const std::function<bool()>& condition) { return pump_until(condition); }, edit, &redirect);
    }

    // Another local program: sends the redirect target straight to the listener. Returns its status.
    int forge(const std::string& target)
    {
        int status = -1;
        std::atomic<bool> done { false };
        std::thread sender([&] {
            httplib::Client listener("127.0.0.1", cv_web_server_dynamic_port());
            const httplib::Result answer = listener.Get(target);
            status = answer ? answer->status : -2;
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done.load(); }));
        sender.join();
        return status;
    }

    std::unique_ptr<UTL_scoped_services<cv_license_mgr_sign_in_services>> page;
    std::string shown;
    std::string redirect; // the identity service's redirect as it came
};

} // namespace

TEST_F(attempt_test, signs_in_through_the_browser_and_the_loopback_redirect)
{
    start_session();
    std::vector<cv_license_mgr_result> outcomes;
    sign_in_attempt attempt(session, [&](cv_license_mgr_result r) { outcomes.push_back(std::move(r)); });

    // The address carries every parameter percent-encoded, a fresh state and the S256 challenge.
    ASSERT_EQ(shown, attempt.authorize_url());
    ASSERT_EQ(
        shown.rfind((*standin)->https_base() + "/oauth2/authorize?client_id=" + installer_oauth_client_id, 0), 0u);
    const std::map<std::string, std::string> q = query_of(shown);
    EXPECT_EQ(q.at("scope"), "sim");
    EXPECT_EQ(q.at("response_type"), "code");
    EXPECT_EQ(q.at("code_challenge_method"), "S256");
    EXPECT_EQ(q.at("code_challenge").size(), 43u);
    EXPECT_EQ(q.at("state").size(), 43u);
    EXPECT_EQ(q.at("iap"), "0");
    EXPECT_EQ(q.at("redirect_uri"),
        "http%3A%2F%2F127.0.0.1%3A" + std::to_string(cv_web_server_dynamic_port()) + "%2Flogin%2Fredirect");

    EXPECT_EQ(browse(shown), 200);
    ASSERT_TRUE(pump_until([&] { return attempt.finished() && delegate.has("accepted:Test Pilot"); }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, cv_license_mgr_result_kind::ok);
    EXPECT_EQ((*standin)->identity().code_grants_served(), 1);
    ASSERT_TRUE(pump_until([&] { return !session.m_executor->is_busy(); }));
    ASSERT_TRUE(session.m_credentials);
    EXPECT_EQ(session.m_credentials->claims["orrinth"]["name"].asString(), "Test Pilot");

    // Neither the code nor the state is written to the log; the store holds the pair.
    const std::string code = query_of(redirect).at("code");
    const std::string log = log_text();
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(log.find(q.at("state")), std::string::npos);
    EXPECT_EQ(log.find("code_verifier="), std::string::npos);
    EXPECT_TRUE(pump_until([&] { return folder.exists("base/store/ident_token.prf"); }));
}

TEST_F(attempt_test, a_foreign_state_is_refused_without_a_token_request_and_the_attempt_goes_on)
{
    start_session();
    std::vector<cv_license_mgr_result> outcomes;
    sign_in_attempt attempt(session, [&](cv_license_mgr_result r) { outcomes.push_back(std::move(r)); });
    EXPECT_EQ(browse(shown,
                  [](std::string location) {
                      const size_t at = location.find("state=") + 6;
                      location[at] = location[at] == 'A' ? 'B' : 'A';
                      return location;
                  }),
        400);
    // The listener refused it: the attempt never heard of it.
    EXPECT_TRUE(outcomes.empty());
    EXPECT_FALSE(attempt.finished());
    EXPECT_EQ((*standin)->identity().code_grants_served(), 0);

    // Its own redirect still signs in.
    EXPECT_EQ(browse(shown), 200);
    ASSERT_TRUE(pump_until([&] { return attempt.finished(); }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, cv_license_mgr_result_kind::ok);
}

TEST_F(attempt_test, forged_redirects_are_answered_400_and_only_the_pending_state_ends_the_attempt)
{
    start_session();
    std::vector<cv_license_mgr_result> outcomes;
    sign_in_attempt attempt(session, [&](cv_license_mgr_result r) { outcomes.push_back(std::move(r)); });
    const std::string forged[] = {
        "/login/redirect",
        "/login/redirect?code=abc",
        "/login/redirect?state=forged",
        "/login/redirect?code=abc&state=forged",
        "/login/redirect?error=access_denied&state=forged",
        "/login/redirect?code=abc&state=",
    };
    for (const std::string& target : forged) {
        SCOPED_TRACE(target);
        EXPECT_EQ(forge(target), 400);
        EXPECT_FALSE(attempt.finished());
    }
    // The listener refused each as someone else's redirect: none reached the attempt or the identity service.
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ((*standin)->identity().code_grants_served(), 0);

    // The sign-in was still waiting: its own redirect ends it.
    EXPECT_EQ(browse(shown), 200);
    ASSERT_TRUE(pump_until([&] { return attempt.finished(); }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, cv_license_mgr_result_kind::ok);
}

TEST_F(attempt_test, a_redirect_with_its_state_but_no_code_ends_the_attempt_and_a_refused_code_reports_its_kind)
{
    start_session();
    {
        std::vector<cv_license_mgr_result> outcomes;
        sign_in_attempt attempt(session, [&](cv_license_mgr_result r) { outcomes.push_back(std::move(r)); });
        EXPECT_EQ(browse(shown,
                      [](std::string location) {
                          const size_t at = location.find("code=");
                          return location.substr(0, at) + location.substr(location.find('&', at) + 1);
                      }),
            400);
        ASSERT_TRUE(pump_until([&] { return attempt.finished(); }));
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(outcomes[0].error && outcomes[0].error->is(err_domain_app, err_app_bad_oauth_reply));
    }
    {
        std::vector<cv_license_mgr_result> outcomes;
        sign_in_attempt attempt(session, [&](cv_license_mgr_result r) { outcomes.push_back(std::move(r)); });
        EXPECT_EQ(browse(shown,
                      [](std::string location) {
                          const size_t at = location.find("code=") + 5;
                          location[at] = location[at] == '0' ? '1' : '0';
                          return location;
                      }),
            200);
        ASSERT_TRUE(pump_until([&] { return attempt.finished(); }));
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].kind, cv_license_mgr_result_kind::invalid);
    }
    EXPECT_FALSE(session.m_credentials.has_value());
    EXPECT_NE(log_text().find("Failed to get Access Token. Access Code is invalid!"), std::string::npos);
}

TEST_F(attempt_test, an_attempt_destroyed_during_the_exchange_never_completes)
{
    start_session();
    ASSERT_TRUE((*standin)->add_fault(token_endpoint_fault(standin_fault_kind::delay, 503, 1)).ok());
    bool completed = false;
    auto attempt = std::make_unique<sign_in_attempt>(session, [&](cv_license_mgr_result) { completed = true; });
    EXPECT_EQ(browse(shown), 200);
    attempt.reset();
    ASSERT_TRUE(pump_until([&] { return !session.m_executor->is_busy(); }));
    EXPECT_FALSE(completed);
    EXPECT_FALSE(session.m_credentials.has_value());
}

TEST_F(attempt_test, an_identity_service_in_clear_ends_the_attempt_before_any_page)
{
    start_session();
    UTL_http_service_settings settings = UTL_http_get_service_settings();
    const std::string kept = settings.identity_server;
    settings.identity_server = "http://identity.corvida.example";
    UTL_http_set_service_settings(settings);
    std::vector<cv_license_mgr_result> outcomes;
    {
        sign_in_attempt attempt(session, [&](cv_license_mgr_result r) { outcomes.push_back(std::move(r)); });
        EXPECT_TRUE(attempt.finished());
        EXPECT_TRUE(shown.empty());
    }
    settings.identity_server = kept;
    UTL_http_set_service_settings(settings);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, cv_license_mgr_result_kind::failed);
    ASSERT_TRUE(outcomes[0].error);
    EXPECT_EQ(error_to_string(*outcomes[0].error),
        "Invalid argument : --identity_server uses plain http:// to identity.corvida.example: the sign-in's codes "
        "and tokens would travel in clear; use https:// (plain http:// is only for 127.0.0.1, localhost or [::1])");
}

TEST_F(attempt_test, without_the_loopback_listener_the_attempt_ends_before_any_page)
{
    // As in a run started with --no_web_server: the redirect would name port 0.
    start_session();
    cv_web_server_stop();
    ASSERT_EQ(cv_web_server_dynamic_port(), 0);
    std::vector<cv_license_mgr_result> outcomes;
    {
        sign_in_attempt attempt(session, [&](cv_license_mgr_result r) { outcomes.push_back(std::move(r)); });
        EXPECT_TRUE(attempt.finished());
        EXPECT_TRUE(attempt.authorize_url().empty());
        EXPECT_TRUE(shown.empty());
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, cv_license_mgr_result_kind::failed);
    ASSERT_TRUE(outcomes[0].error);
    EXPECT_EQ(error_to_string(*outcomes[0].error),
        "Could not find the server over the network : the installer's local web server, which receives the "
        "sign-in's answer, is not running (was the installer started with --no_web_server?)");
}

TEST_F(attempt_test, a_state_is_spent_by_its_first_code)
{
    start_session();
    std::vector<cv_license_mgr_result> outcomes;
    sign_in_attempt attempt(session, [&](cv_license_mgr_result r) { outcomes.push_back(std::move(r)); });
    const std::string state = query_of(shown).at("state");
    // Two redirects with the state, the second before the first one's exchange has ended: one exchange only.
    EXPECT_TRUE(attempt.on_authorization_code("first", state));
    EXPECT_FALSE(attempt.on_authorization_code("second", state));
    attempt.on_redirect_error(state);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const cv_license_mgr_result& outcome : outcomes)
        EXPECT_TRUE(outcome.error && outcome.error->is(err_domain_app, err_app_bad_nonce));
    ASSERT_TRUE(pump_until([&] { return attempt.finished(); }));
    EXPECT_EQ(outcomes.size(), 3u);
    EXPECT_FALSE(attempt.on_authorization_code("third", state));
}

// The sign-in window on a browser host that records its calls: the stand-in's pages are reached by the test's
// own HTTP client, as in the tests above.
TEST_F(attempt_test, the_window_signs_in_and_shows_the_login_complete_page_with_the_bearer_token)
{
    start_session();
    fake_browser_host host;
    std::vector<cv_license_mgr_result> outcomes;
    std::vector<std::string> errors;
    auto window = std::make_unique<sign_in_window>(session, host,
        sign_in_window_delegate {
            .on_complete = [&](const cv_license_mgr_result& r) { outcomes.push_back(r); },
            .on_error = [&](const std::string& message) { errors.push_back(message); },
            .on_closed = {},
        });
    EXPECT_TRUE(host.navigations.empty()); // the page waits for the browser
    EXPECT_TRUE(shown.empty()); // and is not handed to the system browser
    host.ready();
    ASSERT_EQ(host.navigations.size(), 1u);
    const fake_browser_host::navigation authorize = host.navigations[0];
    EXPECT_EQ(authorize.url, window->authorize_url());
    EXPECT_EQ(authorize.url.rfind((*standin)->https_base() + "/oauth2/authorize?client_id=" + installer_oauth_client_id
                      + "&scope=sim&response_type=code&code_challenge=",
                  0),
        0u);
    EXPECT_NE(
        authorize.url.find("&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    EXPECT_EQ(authorize.url.substr(authorize.url.size() - 6), "&iap=0");
    ASSERT_EQ(authorize.headers.count("Accept-Language"), 1u);
    EXPECT_EQ(authorize.headers.find("Accept-Language")->second, "en,en-US,en");
    EXPECT_EQ(authorize.headers.count("Authorization"), 0u);
    ASSERT_EQ(host.document_scripts.size(), 2u);
    EXPECT_EQ(host.document_scripts[1].script, sign_in_page_script());
    EXPECT_EQ(host.document_scripts[0].allowed_origin, web_origin_of((*standin)->https_base()));

    // The page asks for another size: refused without both members, else granted now and done on the runloop.
    host.message(R"({"type":"rpc","id":"s1","method":"setBrowserSize","params":{"width":800}})", authorize.url);
    EXPECT_EQ(host.evaluated.back(),
        make_rpc_response_script(
            make_rpc_response("s1", {}, "RPC execution error: Missing width or height parameters")));
    host.message(
        R"({"type":"rpc","id":"s2","method":"setBrowserSize","params":{"width":800,"height":600}})", authorize.url);
    EXPECT_EQ(host.evaluated.back(),
        make_rpc_response_script("{\"id\":\"s2\",\"result\":{\"success\":true},\"type\":\"rpc_response\"}\n"));
    ASSERT_TRUE(pump_until([&] { return !host.sizes.empty(); }));
    EXPECT_EQ(host.sizes, (std::vector<std::pair<int, int>> { { 800, 600 } }));
    // Only whole numbers from one to the screen's size (1920 by 1080 here); anything else is refused like a
    // missing member and the window keeps its size.
    const char* const refused_sizes[] = {
        R"({"width":null,"height":600})",
        R"({"width":true,"height":600})",
        R"({"width":800,"height":false})",
        R"({"width":-800,"height":600})",
        R"({"width":-2147483648,"height":-2147483648})",
        R"({"width":0,"height":600})",
        R"({"width":800.5,"height":600})",
        R"({"width":"800","height":600})",
        R"({"width":1921,"height":600})",
        R"({"width":800,"height":1081})",
        R"({"width":70000,"height":70000})",
        R"({"width":4294967296,"height":600})",
        R"([800,600])",
    };
    for (const char* params : refused_sizes) {
        SCOPED_TRACE(params);
        host.message(std::string(R"({"type":"rpc","id":"s3","method":"setBrowserSize","params":)") + params + "}",
            authorize.url);
        EXPECT_EQ(host.evaluated.back(),
            make_rpc_response_script(
                make_rpc_response("s3", {}, "RPC execution error: Missing width or height parameters")));
    }
    host.message(
        R"({"type":"rpc","id":"s4","method":"setBrowserSize","params":{"width":1920,"height":1080.0}})", authorize.url);
    EXPECT_EQ(host.evaluated.back(),
        make_rpc_response_script("{\"id\":\"s4\",\"result\":{\"success\":true},\"type\":\"rpc_response\"}\n"));
    ASSERT_TRUE(pump_until([&] { return host.sizes.size() == 2; }));
    EXPECT_EQ(host.sizes, (std::vector<std::pair<int, int>> { { 800, 600 }, { 1920, 1080 } }));

    // A redirect with another state is refused by the listener and the sign-in goes on, without a report.
    EXPECT_EQ(browse(authorize.url,
                  [](std::string location) {
                      const size_t at = location.find("state=") + 6;
                      location[at] = location[at] == 'A' ? 'B' : 'A';
                      return location;
                  }),
        400);
    EXPECT_TRUE(outcomes.empty());

    EXPECT_EQ(browse(authorize.url), 200);
    ASSERT_TRUE(pump_until([&] { return outcomes.size() == 1 && host.navigations.size() == 2; }));
    EXPECT_EQ(outcomes[0].kind, cv_license_mgr_result_kind::ok);
    const fake_browser_host::navigation complete = host.navigations[1];
    EXPECT_EQ(
        complete.url, (*standin)->https_base() + "/oauth2/login-complete?title=Corvida%2012%20Installer%2FUpdater");
    ASSERT_EQ(complete.headers.count("Authorization"), 1u);
    const std::string bearer = complete.headers.find("Authorization")->second;
    ASSERT_GT(bearer.size(), 7u);
    EXPECT_EQ(bearer.substr(0, 7), "Bearer ");
    EXPECT_EQ(log_text().find(bearer.substr(7)), std::string::npos);

    // The token goes to that exact address only.
    for (const std::string& other : { complete.url + "&x=1", complete.url.substr(0, complete.url.find('?')),
             std::string("https://evil.test/oauth2/login-complete?title=Corvida%2012%20Installer%2FUpdater"),
             authorize.url }) {
        browser_request_headers headers;
        window->headers_for_url(other, headers);
        EXPECT_EQ(headers.count("Authorization"), 0u) << other;
        EXPECT_EQ(headers.count("Accept-Language"), 1u);
    }

    // The redirect once more (a replay): refused, and no second exchange.
    const size_t path = redirect.find("/login/redirect");
    ASSERT_NE(path, std::string::npos);
    EXPECT_EQ(forge(redirect.substr(path)), 400);
    EXPECT_EQ((*standin)->identity().code_grants_served(), 1);
    EXPECT_TRUE(errors.empty());

    window.reset();
    EXPECT_EQ(host.closed, 1);
}

TEST_F(attempt_test, the_window_reports_a_browser_that_cannot_start_failed_loads_and_the_close_box)
{
    start_session();
    fake_browser_host host;
    std::vector<std::string> errors;
    int closed = 0;
    sign_in_window window(session, host,
        sign_in_window_delegate {
            .on_complete = {},
            .on_error = [&](const std::string& message) { errors.push_back(message); },
            .on_closed = [&] { ++closed; },
        });
    host.ready(false, std::string("No display"));
    EXPECT_EQ(errors, (std::vector<std::string> { "No display", "Native browser could not be created!" }));
    EXPECT_TRUE(host.navigations.empty());
    errors.clear();
    host.events->on_load_failed(4, browser_load_error::host_not_found);
    EXPECT_EQ(errors, std::vector<std::string> { "Navigation failed with: 13" });
    host.events->on_close_requested();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(host.closed, 0); // the window stays until its owner destroys it

    // The process behind the page ended: a failed sign-in, with a text of its own for each way it ends.
    const std::pair<browser_page_process_end, const char*> ends[] = {
        { browser_page_process_end::crashed, "The sign-in page stopped unexpectedly. Please try again." },
        { browser_page_process_end::out_of_memory,
            "The sign-in page ran out of memory and stopped. Please try again." },
        { browser_page_process_end::ended_by_program, "The sign-in page stopped unexpectedly. Please try again." },
    };
    for (const auto& [end, text] : ends) {
        errors.clear();
        host.events->on_page_process_ended(end);
        EXPECT_EQ(errors, std::vector<std::string> { text });
        EXPECT_EQ(sign_in_page_process_ended_text(end), text);
    }
    EXPECT_EQ(closed, 1);
}

// The browser host says in English why it cannot start; the user reads it in the language of the installer.
TEST_F(attempt_test, a_browser_that_cannot_start_is_reported_in_the_users_language)
{
    start_session();
    auto tables = std::make_shared<translation_tables>(2, 1, true);
    tables->insert(0, "The sign-in browser cannot be shown: there is no display.", "",
        "Der Anmelde-Browser kann nicht angezeigt werden: Es gibt keinen Bildschirm.");
    tables->insert(0, "Native browser could not be created!", "", "Der Browser konnte nicht erstellt werden!");
    translate_install_tables(tables);
    fake_browser_host host;
    std::vector<std::string> errors;
    sign_in_window window(session, host,
        sign_in_window_delegate {
            .on_complete = {},
            .on_error = [&](const std::string& message) { errors.push_back(message); },
            .on_closed = {},
        });
    host.ready(false, std::string("The sign-in browser cannot be shown: there is no display."));
    translate_install_tables(nullptr);
    EXPECT_EQ(errors,
        (std::vector<std::string> { "Der Anmelde-Browser kann nicht angezeigt werden: Es gibt keinen Bildschirm.",
            "Der Browser konnte nicht erstellt werden!" }));
}

TEST(sign_in_percent_encode, leaves_only_the_unreserved_characters_as_they_are)
{
    const std::vector<std::pair<std::string, std::string>> table = {
        { "AZaz09-._~", "AZaz09-._~" },
        { "a+b&c=d%e", "a%2Bb%26c%3Dd%25e" },
        { "http://127.0.0.1:80/x y", "http%3A%2F%2F127.0.0.1%3A80%2Fx%20y" },
        { std::string("\xC3\xA9\n", 3), "%C3%A9%0A" },
    };
    for (const auto& [plain, encoded] : table)
        EXPECT_EQ(sign_in_percent_encode(plain), encoded) << plain;
}
