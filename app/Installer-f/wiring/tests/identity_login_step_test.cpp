// The account sign-in step and its screen against the stand-in identity service on 127.0.0.1: the session
// restores a stored sign-in or not, the screen's pages follow the step, and the test plays the browser (it opens
// the authorise address the screen's sign-in hands out, takes the identity service's redirect to the loopback
// listener and follows it). Also: what the session may no longer call once the step is gone, and the store's
// folder per flow.

#include "app/Installer-f/ins_common/ins_identity_login_step.h"
#include "app/Installer-f/wiring/ins_browser_wiring.h"
#include "app/Installer-f/wiring/tests/sign_in_test_environment.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "core/GUI/cli/cli_ui_browser.h"
#include "core/GUI/cli/cli_widget_lookup.h"
#include "core/GUI/gui_floating_window.h"
#include "core/files/file_ops.h"
#include "core/gfx/gfx_window.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/thread/serial_executor.h"
#include "core/types/translate.h"
#include "core/ui/wmgr.h"
#include "core/web/cv_web_server.h"
#include "core/web_view/browser_host.h"
#include "core/web_view/tests/quiet_browser_host.h"
#include "tools/testing/connection_churn_flood.h"
#include "tools/testing/forged_redirect_flood.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/held_request_flood.h"
#include "tools/testing/page_process.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/slow_client_flood.h"
#include "tools/testing/slow_reader_flood.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/resource.h>

namespace {

// The step's three pages, and the account's text on the last.
const char* const page_1 = "Checking for a signed-in Corvida account...";
const char* const page_2 = "Login with Corvida Identity";
const char* const page_3 = "Your Corvida Account";
const char* const user_text = "Name: Test Pilot\nEmail: test.pilot@example.invalid";

// What this process holds: its open descriptors, the most it may have, and its resident memory.
struct process_resources {
    size_t descriptors = 0;
    size_t descriptor_limit = 0;
    size_t resident_kib = 0;
};

process_resources resources_of_this_process()
{
    process_resources held;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++held.descriptors;
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
        held.descriptor_limit = files.rlim_cur;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            held.resident_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    return held;
}

// Before, the sign-in, after.
class sign_in_wizard final : public wizard_collection {
public:
    explicit sign_in_wizard(int32_t flavour)
    {
        add_step(std::make_unique<step_screen_testing::plain_step>(*this, "before"));
        login = add_step(std::make_unique<any_identity_login>(*this, flavour));
        add_step(std::make_unique<step_screen_testing::plain_step>(*this, "after"));
    }
    any_identity_login* login;
};

// The window, the wizard on its driver, and the step's screen shown as the GUI root whenever the driver hands
// one over.
class identity_screen_test : public step_screen_testing::step_screen_test {
protected:
    void SetUp() override
    {
        step_screen_test::SetUp();
        if (HasFatalFailure())
            return;
        services.emplace(false);
    }

    void TearDown() override
    {
        driver.reset();
        wizard.reset();
        if (services) {
            // The screen goes before the services it talks to.
            gui_shell_instance().set_root_controller(nullptr, 0);
            services.reset();
        }
        step_screen_test::TearDown();
    }

    // Plays the browser through the step's sign-in window, the redirect to the loopback listener first through
    // `at_redirect`; the status the listener answered.
    int browse_sign_in(const std::function<std::string(std::string)>& at_redirect)
    {
        return services->browse(
            identity->sign_in_window()->authorize_url(), [&](const std::function<bool()>& c) { return run_until(c); },
            at_redirect);
    }

    // The step shows the account screen, signed in through one code grant, with `flood`'s clients at the listener
    // until then; the session settles once they are gone.
    template <class flood_type> void expect_signed_in_once(flood_type& flood)
    {
        EXPECT_TRUE(run_until([&] { return wizard->login->signed_in() && page_shown(page_3); }));
        EXPECT_EQ(services->code_grants_served(), 1);
        flood.stop();
        ASSERT_TRUE(run_until([&] {
            cv_license_mgr& session = get_license_mgr();
            return !session.m_executor->is_busy() && session.m_credentials;
        }));
    }

    void start_wizard(int32_t flavour)
    {
        wizard = std::make_unique<sign_in_wizard>(flavour);
        wizard_driver_hooks hooks;
        hooks.on_screen_body = [this](std::unique_ptr<gui_widget_controller> body) {
            if (body)
                identity = show(std::unique_ptr<ins_ui_identity_controller>(
                    static_cast<ins_ui_identity_controller*>(body.release())));
        };
        driver = std::make_unique<wizard_driver>(*wizard, std::move(hooks));
    }

    // A new installation's wizard on its sign-in step, which has found nobody signed in.
    void open_sign_in_step()
    {
        ins_install_folder.clear();
        start_wizard(identity_login_new_install);
        driver->update_frame();
        driver->press_continue();
        ASSERT_EQ(driver->current_step(), wizard->login);
        ASSERT_TRUE(run_until([&] { return wizard->login->sign_in_state() == identity_login_no_user; }));
    }

    // Frames with the runloop run between them, as the main loop does, until the condition holds.
    bool run_until(const std::function<bool()>& condition)
    {
        return wait_for([&] {
            runloop_run_tasks(16, 100000);
            driver->update_frame();
            frame();
            return condition();
        });
    }

    // Frames as run_until makes them until the sign-in window's page answers the script with want (asked again
    // when the page went away first). The first page starts the engine's helper processes, which on a loaded
    // machine takes a while.
    bool page_answers(const std::string& script, const std::string& want)
    {
        auto pending = std::make_shared<bool>(false);
        auto done = std::make_shared<bool>(false);
        return wait_for(
            [&] {
                runloop_run_tasks(16, 100000);
                driver->update_frame();
                frame();
                const auto browser = cli_browser_seam::get();
                if (!*done && !*pending && browser->evaluate) {
                    *pending = true;
                    browser->evaluate(script, [pending, done, want](std::optional<std::string> value) {
                        *pending = false;
                        *done = value && *value == want;
                    });
                }
                return *done;
            },
            std::chrono::seconds(120));
    }

    // On the screen and on the switcher's current page (the others lie beside it, outside the screen).
    bool visible(const gui_widget* widget) const
    {
        if (!widget || !shown_on_screen(widget))
            return false;
        const gui_rect r = bounds_of(widget);
        const gui_rect all = bounds_of(screen()->root_widget());
        return r.left >= all.left && r.right <= all.right;
    }
    bool page_shown(const char* heading) const { return visible(find_text(heading)); }

    std::optional<sign_in_test_environment> services;
    std::unique_ptr<sign_in_wizard> wizard;
    std::unique_ptr<wizard_driver> driver;
    ins_ui_identity_controller* identity = nullptr;
};

// A browser without an engine that reports itself ready and lets the test raise a page's password challenge.
class challenging_host final : public quiet_browser_host {
public:
    using request = recorded_auth_request;
    std::shared_ptr<request> challenge(const std::string& uri)
    {
        auto made = std::make_shared<request>();
        if (m_events)
            m_events->on_authenticate(uri, made);
        return made;
    }
    bool ready() const { return m_ready; }

    void set_events(browser_host_events* events) override
    {
        m_events = events;
        std::weak_ptr<char> alive = m_alive;
        sign_in_post(job_system::runloop, [this, alive] {
            if (!alive.expired() && m_events) {
                m_ready = true;
                m_events->on_host_ready(true, std::nullopt);
            }
        });
    }
    void close() override
    {
        m_events = nullptr;
        m_alive.reset();
    }

private:
    browser_host_events* m_events = nullptr;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
    bool m_ready = false;
};

TEST_F(identity_screen_test, a_page_behind_a_password_asks_the_programs_prompt_over_the_sign_in_window)
{
    // The program's services have the prompt; without a display it answers at once, as a cancel.
    const ins_browser_services program = ins_web_view_browser_services();
    ASSERT_TRUE(program.prompt_credentials);
    {
        scoped_env env;
        hide_displays(env);
        challenging_host nowhere;
        EXPECT_EQ(program.prompt_credentials(nowhere, "https://id.example.test/basic"), std::nullopt);
    }

    // The sign-in window asks the services' prompt over its own browser window, and sends what the user gave.
    challenging_host* made = nullptr;
    std::vector<std::pair<browser_host*, std::string>> asked;
    UTL_scoped_services<ins_browser_services> browser(ins_browser_services {
        .create_host = [&](const std::string&, int, int) -> std::unique_ptr<browser_host> {
            auto host = std::make_unique<challenging_host>();
            made = host.get();
            return host;
        },
        .block_main_window = {},
        .prompt_credentials = [&](browser_host& host, const std::string& uri) -> std::optional<browser_credentials> {
            asked.emplace_back(&host, uri);
            return browser_credentials { "HANGAR\\pilot", "hangar door" };
        },
    });
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    ASSERT_TRUE(run_until([&] { return made && made->ready(); }));
    EXPECT_EQ(identity->sign_in_window()->host(), made);
    const auto request = made->challenge("https://id.example.test/basic");
    ASSERT_TRUE(request->answered);
    EXPECT_EQ(request->answered->user, "pilot");
    EXPECT_EQ(request->answered->password, "hangar door");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, made);
    EXPECT_EQ(asked[0].second, "https://id.example.test"); // the site that asks: scheme, host and port
    identity->sign_in_window()->close_requested();
    ASSERT_TRUE(run_until([&] { return identity->sign_in_window() == nullptr; }));
}

TEST_F(identity_screen_test, signs_in_through_the_browser_and_out_again)
{
    ins_install_folder.clear();
    start_wizard(identity_login_new_install);
    driver->update_frame();
    driver->press_continue();
    ASSERT_EQ(driver->current_step(), wizard->login);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->describe(), "WC:Identity Controller");

    // No stored sign-in: the sign-in page, Continue disabled.
    ASSERT_TRUE(run_until([&] { return wizard->login->sign_in_state() == identity_login_no_user; }));
    EXPECT_TRUE(page_shown(page_2));
    EXPECT_FALSE(page_shown(page_3));
    EXPECT_FALSE(driver->continue_enabled());
    EXPECT_TRUE(driver->back_enabled());
    EXPECT_NE(find_text("Click on the button below to launch a web browser to login to your Corvida Identity "
                        "account. When you're done there, the installation will continue."),
        nullptr);
    EXPECT_EQ(identity->get_value(9), 0.0f); // the error frame is folded away
    screenshot("sign_in_page");

    gui_widget* launch = find_text("Launch Login Browser");
    ASSERT_TRUE(visible(launch));

    // Closing the sign-in window leaves the page without an error.
    click_widget(launch);
    ASSERT_NE(identity->sign_in_window(), nullptr);
    // Its browser window loads the sign-in's authorise page once it is ready.
    ASSERT_TRUE(run_until([&] { return services->shown.size() == 1u; }));
    EXPECT_EQ(services->shown[0], identity->sign_in_window()->authorize_url());
    identity->sign_in_window()->close_requested();
    ASSERT_TRUE(run_until([&] { return identity->sign_in_window() == nullptr; }));
    EXPECT_EQ(identity->error_text(), "");
    EXPECT_TRUE(page_shown(page_2));

    // A sign-in the identity service refuses (its code altered) ends in the error frame and a LOGIN line.
    click_widget(launch);
    ASSERT_NE(identity->sign_in_window(), nullptr);
    EXPECT_EQ(browse_sign_in([](std::string location) {
        const size_t at = location.find("code=") + 5;
        location[at] = location[at] == '0' ? '1' : '0';
        return location;
    }),
        200);
    ASSERT_TRUE(run_until([&] { return !identity->error_text().empty(); }));
    EXPECT_EQ(identity->error_text().rfind("Login Error Domain: ", 0), 0u) << identity->error_text();
    EXPECT_NE(identity->error_text().find("\nDesc: "), std::string::npos);
    EXPECT_EQ(identity->sign_in_window(), nullptr);
    EXPECT_TRUE(visible(find_text(identity->error_text())));
    EXPECT_NE(
        services->log_text().find("LOGIN: " + identity->error_text().substr(0, identity->error_text().find('\n'))),
        std::string::npos);
    EXPECT_FALSE(driver->continue_enabled());

    // Pressing twice replaces the first sign-in: its redirect is refused, the second one signs in.
    click_widget(launch);
    ASSERT_NE(identity->sign_in_window(), nullptr);
    const std::string replaced = identity->sign_in_window()->authorize_url();
    click_widget(launch);
    ASSERT_NE(identity->sign_in_window(), nullptr);
    const std::string second = identity->sign_in_window()->authorize_url();
    EXPECT_EQ(identity->error_text(), "");
    EXPECT_EQ(services->browse(replaced, [&](const std::function<bool()>& c) { return run_until(c); }), 400);
    EXPECT_EQ(services->browse(second, [&](const std::function<bool()>& c) { return run_until(c); }), 200);
    ASSERT_TRUE(run_until([&] { return wizard->login->signed_in() && page_shown(page_3); }));
    EXPECT_TRUE(visible(find_text(user_text)));
    EXPECT_TRUE(driver->continue_enabled());
    EXPECT_EQ(services->code_grants_served(), 1);
    screenshot("signed_in_page");

    // Tab goes round what the account page shows, never to the sign-in page's button lying beside it.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(gui_dispatch_key(9, gui_vk_tab, gui_key_down));
        auto* target = dynamic_cast<gui_widget*>(gui_focus_target());
        ASSERT_NE(target, nullptr) << "Tab " << i;
        EXPECT_TRUE(visible(target)) << "Tab " << i << " reached \"" << target->get_text() << "\"";
    }

    // The token is neither logged nor on the screen.
    std::string token;
    ASSERT_TRUE(run_until([&] {
        cv_license_mgr& session = get_license_mgr();
        if (session.m_executor->is_busy() || !session.m_credentials)
            return false;
        token = session.m_credentials->access_token;
        return true;
    }));
    EXPECT_EQ(services->log_text().find(token), std::string::npos);
    EXPECT_EQ(services->log_text().find(token.substr(token.rfind('.') + 1)), std::string::npos);
    EXPECT_EQ(find_text(token), nullptr);

    // Logout: back to the sign-in page, Continue disabled.
    click_widget(find_text("Logout"));
    ASSERT_TRUE(
        run_until([&] { return wizard->login->sign_in_state() == identity_login_no_user && page_shown(page_2); }));
    EXPECT_FALSE(wizard->login->user());
    EXPECT_FALSE(driver->continue_enabled());

    // A program without the embedded browser: the failure in the error frame.
    services->use_no_browser();
    click_widget(find_text("Launch Login Browser"));
    ASSERT_TRUE(run_until([&] { return !identity->error_text().empty(); }));
    EXPECT_EQ(identity->error_text(), "Native browser could not be created!");
    EXPECT_TRUE(visible(find_text("Native browser could not be created!")));
    EXPECT_NE(
        services->log_text().find("LOGIN: Browser Error: Native browser could not be created!"), std::string::npos);

    // Closing the screen ends a running sign-in, whose report (here the same failure, still queued) is dropped.
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    EXPECT_EQ(identity->error_text(), "");
    identity->on_close();
    EXPECT_EQ(identity->sign_in_window(), nullptr);
    auto marker = std::make_shared<bool>(false);
    sign_in_post(job_system::runloop, [marker] { *marker = true; });
    ASSERT_TRUE(services->pump_until([&] { return *marker; }));
    EXPECT_EQ(identity->error_text(), "");
}

// Any local user may hold the loopback listener with slow clients: more connections than it answers at once, each
// trickling a byte of a head it never ends and reconnecting when closed. They start before the browser follows the
// redirect, so they are ahead of it; the sign-in still completes.
TEST_F(identity_screen_test, signs_in_while_slow_clients_flood_the_loopback_listener)
{
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    std::optional<slow_client_flood> flood;
    EXPECT_EQ(browse_sign_in([&flood](std::string location) {
        flood.emplace(cv_web_server_dynamic_port(), 48);
        return location;
    }),
        200);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->connected_at_start(), 48u);
    expect_signed_in_once(*flood);
}

// Local clients that hold whole requests whose heads a server may read two ways (forty of each, all made before the
// browser follows the redirect): each is answered at once, none keeps a worker, and the sign-in completes.
TEST_F(identity_screen_test, signs_in_while_clients_hold_requests_whose_heads_read_two_ways)
{
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    std::optional<held_request_flood> flood;
    EXPECT_EQ(browse_sign_in([&flood](std::string location) {
        flood.emplace(cv_web_server_dynamic_port(), ambiguous_request_texts(), 40);
        return location;
    }),
        200);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->unanswered(), 0u);
    expect_signed_in_once(*flood);
}

// Local clients that name thousands of ranges in requests the listener refuses and never read a byte of the
// answers, more of them than it answers at once, reconnecting whenever closed, all made before the browser
// follows the redirect: none of them holds a worker, the redirect is answered at once and the sign-in completes.
TEST_F(identity_screen_test, signs_in_while_clients_never_read_their_answers)
{
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    std::optional<slow_reader_flood> flood;
    EXPECT_EQ(browse_sign_in([&flood](std::string location) {
        flood.emplace(cv_web_server_dynamic_port(), 40);
        return location;
    }),
        200);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->answered_at_start(), 40u);
    expect_signed_in_once(*flood);
}

// Local clients that send forged redirects (codes with states of their own making, or without a code or a state),
// thirty-six of them, each coming back as soon as it is answered, from before the browser follows the redirect:
// the listener refuses each on its own thread, none waits for the main thread, so the browser's redirect is
// answered and the sign-in completes.
TEST_F(identity_screen_test, signs_in_while_clients_flood_the_listener_with_forged_redirects)
{
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    std::optional<forged_redirect_flood> flood;
    const int status = browse_sign_in([&flood](std::string location) {
        flood.emplace(cv_web_server_dynamic_port(), 36);
        return location;
    });
    ASSERT_TRUE(flood);
    std::string answers; // the forged redirects' answers by status, for a failure's message
    for (const auto& [answer, count] : flood->statuses())
        answers += " " + std::to_string(answer) + ": " + std::to_string(count);
    EXPECT_EQ(status, 200) << "forged redirects answered" << answers;
    EXPECT_EQ(flood->clients_answered(), 36u);
    expect_signed_in_once(*flood);
}

// Local processes that open connections faster than the listener looks at them (four of them, six hundred
// connections each, every one sending the beginning of a request it never ends and opened again as soon as it is
// closed), from before the browser opens the sign-in page: every one of the browser's requests sent meanwhile with
// a state of another sign-in gets its refusal, without the main thread, the browser's own redirect is answered 200
// at its first try, and the sign-in completes.
TEST_F(identity_screen_test, signs_in_while_processes_open_connections_faster_than_the_listener_looks_at_them)
{
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    constexpr size_t processes = 4;
    constexpr size_t foreign = 128;
    const uint16_t port = cv_web_server_dynamic_port();
    connection_churn_flood flood(port, processes, 600);
    ASSERT_EQ(flood.churning_at_start(), processes);
    // Statuses by count: 0 counts the requests closed without an answer.
    EXPECT_EQ(foreign_redirect_statuses(port, "/login/redirect?code=a-code-of-another-sign-in", foreign),
        (std::map<int, size_t> { { 400, foreign } }));
    EXPECT_EQ(browse_sign_in({}), 200);
    expect_signed_in_once(flood);
}

// A connection gets its time, and a flood waits its turn: local processes keep connections to the loopback listener
// that send nothing (as many as a watch of 64 holds, just more, and by the thousand), a byte of a head at a time,
// heads they never end, or whole requests, each opened again as soon as it is closed, from before the browser follows
// the redirect. Requests of another sign-in written at once and tens or hundreds of milliseconds after their connect
// are every one refused (none closed unanswered), without the main thread; the browser's own redirect is answered 200
// at its first try and the sign-in completes; meanwhile the program holds no more than half the descriptors it may
// have, and its memory grows by no more than
// listener_flood_memory_allowance_kib.
class identity_flood_test : public identity_screen_test, public ::testing::WithParamInterface<listener_flood_case> { };

TEST_P(identity_flood_test, every_browser_request_is_answered_and_the_sign_in_completes)
{
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    const uint16_t port = cv_web_server_dynamic_port();
    std::optional<listener_flood> flood;
    std::vector<int> foreign;
    process_resources before;
    process_resources held;
    EXPECT_EQ(browse_sign_in([&](std::string location) {
        before = resources_of_this_process();
        flood.emplace(port, GetParam());
        foreign = redirect_statuses_written_after(
            port, redirect_query_with_state(location, "foreign"), browser_write_delays);
        held = resources_of_this_process();
        return location;
    }),
        200);
    ASSERT_TRUE(flood);
    EXPECT_TRUE(flood->started());
    EXPECT_EQ(foreign, std::vector<int>(std::size(browser_write_delays), 400))
        << "statuses of the requests written 0, 40, 200 and 700 ms after their connect";
    EXPECT_LT(held.descriptors, held.descriptor_limit / 2);
    EXPECT_LT(held.resident_kib, before.resident_kib + listener_flood_memory_allowance_kib)
        << "resident before the flood " << before.resident_kib << " KiB, during it " << held.resident_kib;
    expect_signed_in_once(*flood);
}

INSTANTIATE_TEST_SUITE_P(floods, identity_flood_test, ::testing::ValuesIn(listener_flood_cases()),
    [](const ::testing::TestParamInfo<listener_flood_case>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// The program's own browser window on the identity service's sign-in page, whose page process crashes: the
// sign-in fails with a text of its own, the window goes, and the next try shows the page again.
TEST_F(identity_screen_test, a_sign_in_page_whose_process_crashes_fails_the_sign_in_with_its_own_text)
{
    ASSERT_NO_FATAL_FAILURE(services->use_web_view());
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());

    const std::string sign_in_page_text = "Account: test.pilot@example.invalid";
    const std::string crashed = "The sign-in page stopped unexpectedly. Please try again.";

    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    ASSERT_TRUE(page_answers(cli_browser_text_script(sign_in_page_text), "true"));
    ASSERT_GE(kill_page_processes(), 1);
    ASSERT_TRUE(run_until([&] { return !identity->error_text().empty(); }));
    EXPECT_EQ(identity->error_text(), crashed);
    EXPECT_EQ(identity->sign_in_window(), nullptr);
    EXPECT_FALSE(cli_browser_seam::get()->evaluate); // the browser window has gone
    EXPECT_TRUE(run_until([&] { return visible(find_text(crashed)); }));
    EXPECT_NE(services->log_text().find("LOGIN: Browser Error: " + crashed), std::string::npos);
    EXPECT_NE(services->log_text().find("EDGE: The web view's page process crashed"), std::string::npos);
    EXPECT_FALSE(wizard->login->signed_in());
    EXPECT_FALSE(driver->continue_enabled());

    // Nothing is left hanging: the next try shows the sign-in page again, and the error frame folds away.
    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    EXPECT_EQ(identity->error_text(), "");
    ASSERT_TRUE(page_answers(cli_browser_text_script(sign_in_page_text), "true"));
    identity->sign_in_window()->close_requested();
    ASSERT_TRUE(run_until([&] { return identity->sign_in_window() == nullptr; }));
    EXPECT_EQ(identity->error_text(), "");
}

// The same crash once the user has signed in, while the window shows the login-complete page: the sign-in stands,
// and the blank window goes without an error.
TEST_F(identity_screen_test, a_page_process_that_crashes_after_the_sign_in_takes_the_window_and_keeps_the_sign_in)
{
    ASSERT_NO_FATAL_FAILURE(services->use_web_view());
    ASSERT_NO_FATAL_FAILURE(open_sign_in_step());

    click_widget(find_text("Launch Login Browser"));
    ASSERT_NE(identity->sign_in_window(), nullptr);
    ASSERT_TRUE(page_answers(cli_browser_text_script("Account: test.pilot@example.invalid"), "true"));
    ASSERT_TRUE(page_answers(cli_browser_click_script("Sign in"), "clicked"));
    ASSERT_TRUE(page_answers(cli_browser_text_script("Signed in as Test Pilot."), "true"));
    ASSERT_TRUE(run_until([&] { return wizard->login->signed_in() && page_shown(page_3); }));
    ASSERT_NE(identity->sign_in_window(), nullptr) << "the login-complete page stays until something closes it";

    ASSERT_GE(kill_page_processes(), 1);
    ASSERT_TRUE(run_until([&] { return identity->sign_in_window() == nullptr; }));
    EXPECT_FALSE(cli_browser_seam::get()->evaluate); // the browser window has gone
    EXPECT_EQ(identity->error_text(), "");
    EXPECT_TRUE(wizard->login->signed_in());
    EXPECT_TRUE(page_shown(page_3));
    EXPECT_TRUE(driver->continue_enabled());
    EXPECT_NE(services->log_text().find("EDGE: The web view's page process crashed"), std::string::npos);
    EXPECT_NE(services->log_text().find("LOGIN: Browser Error after the sign-in: "
                                        "The sign-in page stopped unexpectedly. Please try again."),
        std::string::npos);
}

TEST_F(identity_screen_test, a_stored_sign_in_goes_straight_to_the_account_and_back_ends_the_session)
{
    // An update: the store lies in the installation's "Output/" folder.
    ins_install_folder = services->folder / "Corvida 12/";
    ASSERT_FALSE(FILE_create_dir_tree(ins_install_folder + "Output/").failed());
    ASSERT_NO_FATAL_FAILURE(services->store_sign_in(ins_install_folder + "Output/"));
    start_wizard(identity_login_update);
    driver->update_frame();
    driver->press_continue();
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(wizard->login->storage_folder(), ins_install_folder + "Output/");

    // The wait message until the session has read the store, then the account; Continue without any action.
    frame();
    EXPECT_TRUE(page_shown(page_1));
    EXPECT_FALSE(driver->continue_enabled());
    ASSERT_TRUE(run_until([&] { return page_shown(page_3); }));
    EXPECT_TRUE(visible(find_text(user_text)));
    EXPECT_TRUE(driver->continue_enabled());
    EXPECT_EQ(services->code_grants_served(), 0);

    // Back ends the session.
    cv_license_mgr& session = get_license_mgr();
    driver->press_back();
    EXPECT_EQ(driver->current_step()->log_name(), "before");
    EXPECT_FALSE(session.is_running());
    ASSERT_TRUE(
        run_until([&] { return !session.m_session_running_INTERNAL.load() && !session.m_executor->is_busy(); }));

    // Entering again starts a new session, which reads the store again.
    driver->press_continue();
    EXPECT_TRUE(session.is_running());
    ASSERT_TRUE(run_until([&] { return session.m_session_running_INTERNAL.load() && page_shown(page_3); }));
    ins_install_folder.clear();
}

// ---- Without a window -------------------------------------------------------------------------------------------

class identity_step_test : public ::testing::Test {
protected:
    ~identity_step_test() override { ins_install_folder.clear(); }
    sign_in_test_environment services { true };
};

// The account's lines read in the user's language, the name and the address filled in.
TEST_F(identity_step_test, the_account_lines_are_in_the_users_language)
{
    auto german = std::make_shared<translation_tables>(2, 1, true);
    german->insert(
        0, "Name: %1:user name%\nEmail: %2:email address%", "", "Name: %1:user name%\nE-Mail: %2:email address%");
    translate_install_tables(german);
    std::string text;
    {
        ins_ui_identity_controller screen([] { return 3; }, [] {
            cv_license_mgr_user user;
            user.name = "Test Pilot";
            user.email = "pilot@example.invalid";
            return std::optional<cv_license_mgr_user>(user);
        });
        text = screen.user_text();
    }
    translate_install_tables(nullptr);
    EXPECT_EQ(text, "Name: Test Pilot\nE-Mail: pilot@example.invalid");
}

// The browser window's title is in the user's language.
TEST_F(identity_step_test, the_browser_window_is_titled_in_the_users_language)
{
    std::vector<std::string> titles;
    UTL_scoped_services<ins_browser_services> browser(ins_browser_services {
        .create_host = [&titles](const std::string& title, int, int) -> std::unique_ptr<browser_host> {
            titles.push_back(title);
            return nullptr;
        },
        .block_main_window = {},
    });
    auto german = std::make_shared<translation_tables>(2, 1, true);
    german->insert(0, "Corvida Identity Login", "", "Corvida Identity – Anmeldung");
    translate_install_tables(german);
    { ins_sign_in_window window(get_license_mgr(), identity_login_delegate {}); }
    translate_install_tables(nullptr);
    EXPECT_EQ(titles, std::vector<std::string> { "Corvida Identity – Anmeldung" });
}

TEST_F(identity_step_test, the_store_folder_follows_the_flow_and_a_dvd_install_skips_the_step_on_back)
{
    ins_install_folder = services.folder / "Games/Corvida 12/";
    const std::string private_folder = services.folder / "data/Corvida Installer/";
    struct {
        int32_t flavour;
        std::string folder;
    } const cases[] = {
        { identity_login_new_install, private_folder },
        { identity_login_update, ins_install_folder + "Output/" },
        { identity_login_scenery, ins_install_folder + "Output/" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flavour);
        EXPECT_EQ(ins_identity_storage_folder(c.flavour), c.folder);
    }

    sign_in_wizard wizard(identity_login_new_install);
    for (const auto& [mode, skipped] : { std::pair { 0, 0 }, { 1, 0 }, { 2, 1 }, { 3, 0 } }) {
        get_installer_directory().source_mode = mode;
        EXPECT_EQ(wizard.login->skip_on_back(), skipped) << mode;
    }
    get_installer_directory().source_mode = 0;
}

TEST_F(identity_step_test, no_report_of_the_session_reaches_a_step_that_is_gone)
{
    cv_license_mgr& session = get_license_mgr();
    // Destroyed while its start is still queued: the step ends the session it started, and neither the start's
    // report nor the end's reaches it.
    {
        sign_in_wizard wizard(identity_login_new_install);
        ASSERT_EQ(wizard.login->enter(), wizard.login);
        EXPECT_TRUE(session.is_running());
    }
    EXPECT_FALSE(session.is_running());
    ASSERT_TRUE(services.pump_until([&] { return !session.m_executor->is_busy() && runloop_pending_count() == 0; }));

    // A step whose session another step ended and restarted: the end's report comes after the first step is gone.
    auto first = std::make_unique<sign_in_wizard>(identity_login_new_install);
    sign_in_wizard second(identity_login_new_install);
    (void)first->login->enter();
    ASSERT_TRUE(services.pump_until([&] { return first->login->sign_in_state() == identity_login_no_user; }));
    (void)second.login->enter();
    first.reset();
    // The second step's session runs on.
    EXPECT_TRUE(session.is_running());
    ASSERT_TRUE(services.pump_until([&] { return second.login->sign_in_state() == identity_login_no_user; }));
    EXPECT_TRUE(session.is_running());
}

TEST_F(identity_step_test, a_sign_in_reports_nothing_once_destroyed_and_shows_its_page_in_the_programs_browser)
{
    sign_in_wizard wizard(identity_login_new_install);
    (void)wizard.login->enter();
    ASSERT_TRUE(services.pump_until([&] { return wizard.login->sign_in_state() == identity_login_no_user; }));

    std::vector<std::string> reports;
    const auto recording = [&reports] {
        return identity_login_delegate {
            .on_complete =
                [&reports](const cv_license_mgr_result& r) {
                    reports.push_back(std::string("complete:") + cv_license_mgr_result_kind_name(r.kind));
                },
            .on_error = [&reports](const std::string& message) { reports.push_back("error:" + message); },
            .on_closed = [&reports] { reports.push_back("closed"); },
        };
    };
    // A close already queued when the window is destroyed is dropped.
    auto window = std::make_unique<ins_sign_in_window>(get_license_mgr(), recording());
    window->close_requested();
    window.reset();
    auto marker = std::make_shared<bool>(false);
    sign_in_post(job_system::runloop, [marker] { *marker = true; });
    ASSERT_TRUE(services.pump_until([&] { return *marker; }));
    EXPECT_TRUE(reports.empty());

    // The window loads the identity service's authorise page in its browser once that is ready.
    window = std::make_unique<ins_sign_in_window>(get_license_mgr(), recording());
    EXPECT_EQ(window->authorize_url().rfind(services.identity_base() + "/oauth2/authorize?", 0), 0u);
    ASSERT_TRUE(services.pump_until([&] { return services.shown.size() == 1u; }));
    EXPECT_EQ(services.shown[0], window->authorize_url());
    window.reset();
    EXPECT_TRUE(reports.empty());

    // A program without the embedded browser: the window says so, from the runloop and only once, and a window
    // destroyed before that hears nothing.
    services.use_no_browser();
    window = std::make_unique<ins_sign_in_window>(get_license_mgr(), recording());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(window->authorize_url(), "");
    ASSERT_TRUE(services.pump_until([&] { return !reports.empty(); }));
    EXPECT_EQ(reports, std::vector<std::string> { "error:Native browser could not be created!" });
    window = std::make_unique<ins_sign_in_window>(get_license_mgr(), recording());
    window.reset();
    marker = std::make_shared<bool>(false);
    sign_in_post(job_system::runloop, [marker] { *marker = true; });
    ASSERT_TRUE(services.pump_until([&] { return *marker; }));
    EXPECT_EQ(reports.size(), 1u);
}

// The sign-in's browser window blocks the main window of the floating-window desktop: the desktop's modal barrier
// (which dims what lies behind it and takes its mouse and keys) stands in front of the main window while the
// browser is open, and behind it again once the browser has gone.
TEST_F(identity_screen_test, the_main_window_takes_no_input_while_the_browser_window_is_open)
{
    auto* manager = new gui_floating_window_mgr;
    gui_shell_instance().set_root_controller(manager, 0);
    auto* main = new gui_layout_widget_controller("main window");
    main->set_root_widget(new gui_widget(nullptr, 0));
    manager->add_window(main, gui_window_layer_modal, gui_window_kind_inset, true);
    manager->set_window_positioning_mode(main, gui_window_mode_fill, -1);
    // Front to back; -1 when absent.
    const auto place = [&](const gui_widget* widget) {
        const std::vector<gui_widget*>& order = manager->desktop()->children();
        const auto at = std::find(order.begin(), order.end(), widget);
        return at == order.end() ? -1 : static_cast<int>(at - order.begin());
    };
    gui_widget* const main_frame = manager->find_window(main)->frame();
    const auto barrier_behind_main = [&] {
        const int barrier = place(manager->desktop()->barrier());
        return barrier > place(main_frame) && manager->desktop()->children().size() == 2;
    };
    ASSERT_TRUE(frames_until(barrier_behind_main));

    std::function<void()> unblock = ins_block_main_window(*manager);
    ASSERT_TRUE(frames_until([&] {
        const int barrier = place(manager->desktop()->barrier());
        return barrier >= 0 && barrier < place(main_frame);
    }));
    EXPECT_EQ(cli_find_controllers_by_name(ins_browser_blocker_name).size(), 1u);

    unblock();
    EXPECT_TRUE(frames_until(barrier_behind_main));
    EXPECT_TRUE(cli_find_controllers_by_name(ins_browser_blocker_name).empty());
    gui_shell_instance().set_root_controller(nullptr, 0);
    delete main; // takes its window down
    delete manager;
}

// Below the toolkit too: while the browser window is open, the program's X window itself takes no click (here
// with no barrier of the toolkit in the way: the tree is the GUI root, the blocker's manager lies elsewhere), yet
// goes on drawing; once the browser has gone, a click reaches the tree again. The blocker is the one the program
// wires for its browser windows.
TEST_F(identity_screen_test, a_click_on_the_main_window_goes_nowhere_while_the_browser_window_is_open)
{
    build_tree();
    ASSERT_TRUE(frames_until([&] { return same(grab().at(60, window_height / 2), rgb { 255, 0, 0 }); }));
    const gui_rect red = bounds_of(m_red);
    const int32_t red_x = static_cast<int32_t>((red.left + red.right) / 2);
    const int32_t red_y = static_cast<int32_t>((red.bottom + red.top) / 2);
    const auto pointer_at = [](int32_t x, int32_t y) {
        float at_x = 0.0f, at_y = 0.0f;
        wmgr_get_mouse_position(at_x, at_y);
        return at_x == static_cast<float>(x) && at_y == static_cast<float>(y);
    };
    move_pointer(5, 5);
    ASSERT_TRUE(frames_until([&] { return pointer_at(5, 5); }));
    const ins_browser_services program = ins_web_view_browser_services();
    ASSERT_TRUE(program.create_host);
    ASSERT_TRUE(program.block_main_window);

    std::function<void()> unblock = program.block_main_window();
    ASSERT_NE(wmgr_main_gfx_window(), nullptr);
    EXPECT_TRUE(wmgr_main_gfx_window()->input_blocked());
    click(red_x, red_y);
    // The release still comes through (nothing pressed before stays held) and moves the pointer there: every
    // event of the click has been taken by then.
    ASSERT_TRUE(frames_until([&] { return pointer_at(red_x, red_y); }));
    for (int i = 0; i < 3; ++i)
        frame();
    EXPECT_TRUE(m_clicks.empty());
    const picture shown = grab();
    EXPECT_TRUE(same(shown.at(60, window_height / 2), rgb { 255, 0, 0 })); // still drawn
    EXPECT_TRUE(same(shown.at(200, window_height / 2), rgb { 0, 0, 255 }));

    // The browser window held the keyboard; the main window gets it back.
    Window other = XCreateSimpleWindow(m_display.peer(), DefaultRootWindow(m_display.peer()), 0, 0, 50, 50, 0, 0, 0);
    XMapRaised(m_display.peer(), other);
    XSync(m_display.peer(), False);
    XSetInputFocus(m_display.peer(), other, RevertToParent, CurrentTime);
    XSync(m_display.peer(), False);
    ASSERT_TRUE(frames_until([&] { return !wmgr_main_gfx_window()->is_active(); }));

    unblock();
    EXPECT_FALSE(wmgr_main_gfx_window()->input_blocked());
    EXPECT_TRUE(frames_until([&] { return wmgr_main_gfx_window()->is_active(); }));
    XDestroyWindow(m_display.peer(), other);
    XSync(m_display.peer(), False);
    click(red_x, red_y);
    ASSERT_TRUE(frames_until([&] { return !m_clicks.empty(); }));
    EXPECT_EQ(
        m_clicks, std::vector<std::string> { "red " + std::to_string(red_x) + " " + std::to_string(red_y) + " 0" });
}

} // namespace
