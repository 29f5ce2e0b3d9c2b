// The account sign-in step and its screen against the stand-in identity service on 127.0.0.1: the session
// restores a stored sign-in or not, the screen's pages follow the step, and the test plays the browser (it opens
// the authorise address the screen's sign-in hands out, takes the identity service's redirect to the loopback
// listener and follows it). Also: what the session may no longer call once the step is gone, and the store's
// folder per flow.

#include "app/Installer-f/ins_identity_login_step.h"
#include "app/Installer-f/tests/sign_in_test_environment.h"
#include "app/Installer-f/tests/step_screen_fixture.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/files/file_ops.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/license_mgr/tests/fake_browser_host.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/thread/serial_executor.h"
#include "tools/testing/wait_for.h"

#include <filesystem>

namespace {

// A browser whose engine cannot run: it says so from its first runloop task.
class unhealthy_browser_host final : public browser_host {
public:
    explicit unhealthy_browser_host(std::string reason)
        : m_reason(std::move(reason))
    {
    }
    ~unhealthy_browser_host() override { *m_alive = false; }
    void set_events(browser_host_events* events) override
    {
        m_events = events;
        if (events)
            sign_in_post(job_system::runloop, [this, alive = m_alive] {
                if (*alive && m_events)
                    m_events->on_host_ready(false, m_reason);
            });
    }
    void navigate(const std::string&, const browser_request_headers&) override { }
    bool add_document_start_script(const std::string&, const std::string&) override { return false; }
    void evaluate_script(const std::string&) override { }
    std::string current_url() const override { return {}; }
    void refresh(bool) override { }
    void set_size(int, int) override { }
    void close() override { m_events = nullptr; }

private:
    std::string m_reason;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    browser_host_events* m_events = nullptr;
};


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

const char* const page_1 = "Checking for a signed-in Corvida account...";
const char* const page_2 = "Login with Corvida Identity";
const char* const page_3 = "Your Corvida Account";
const char* const user_text = "Name: Test Pilot\nEmail: test.pilot@example.invalid";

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

    // The browser's window is modal: while it is open a modal window of the toolkit stands in front of the main
    // window, with the barrier that takes the main window's input behind it. Closing it leaves the page without an
    // error.
    gui_desktop_widget* desktop = gui_get_floating_window_mgr()->desktop();
    const size_t windows_before = desktop->windows().size();
    const bool barrier_before = desktop->barrier() != nullptr;
    click_widget(launch);
    ASSERT_NE(identity->sign_in_window(), nullptr);
    ASSERT_TRUE(run_until([&] { return services->shown.size() == 1; }));
    EXPECT_EQ(services->browsers_made, 1);
    ASSERT_NE(identity->sign_in_window()->blocker(), nullptr);
    EXPECT_EQ(desktop->windows().front()->content(), identity->sign_in_window()->blocker());
    EXPECT_NE(desktop->barrier(), nullptr);
    identity->sign_in_window()->close_requested();
    ASSERT_TRUE(run_until([&] { return identity->sign_in_window() == nullptr; }));
    EXPECT_EQ(identity->error_text(), "");
    EXPECT_TRUE(page_shown(page_2));
    EXPECT_EQ(services->browsers_closed, 1);
    EXPECT_EQ(desktop->windows().size(), windows_before);
    EXPECT_EQ(desktop->barrier() != nullptr, barrier_before);

    // A sign-in the identity service refuses (its code altered) ends in the error frame and a LOGIN line.
    click_widget(launch);
    ASSERT_TRUE(run_until([&] { return services->shown.size() == 2; }));
    EXPECT_EQ(services->browse(
                  services->shown.back(), [&](const std::function<bool()>& c) { return run_until(c); },
                  [](std::string location) {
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
    ASSERT_TRUE(run_until([&] { return services->shown.size() == 3; }));
    click_widget(launch);
    ASSERT_TRUE(run_until([&] { return services->shown.size() == 4; }));
    EXPECT_EQ(identity->error_text(), "");
    EXPECT_EQ(services->browse(services->shown[2], [&](const std::function<bool()>& c) { return run_until(c); }), 400);
    EXPECT_EQ(services->browse(services->shown[3], [&](const std::function<bool()>& c) { return run_until(c); }), 200);
    ASSERT_TRUE(run_until([&] { return wizard->login->signed_in() && page_shown(page_3); }));
    EXPECT_TRUE(visible(find_text(user_text)));
    EXPECT_TRUE(driver->continue_enabled());
    EXPECT_EQ(services->code_grants_served(), 1);
    screenshot("signed_in_page");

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

    // A browser that cannot run (no display, no engine) tells why: the text in the error frame, the window gone
    // and the main window free again. Without any browser the program's own text.
    const char* const no_engine = "The browser engine could not start: no display.";
    struct {
        ins_browser_services browser;
        std::string shown;
    } const broken[] = {
        { { .create_host = [&](const std::string&, int, int) -> std::unique_ptr<browser_host> {
             return std::make_unique<unhealthy_browser_host>(no_engine);
         } },
            no_engine },
        { {}, "Native browser could not be created!" },
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.shown);
        services->use_browser(c.browser);
        click_widget(find_text("Launch Login Browser"));
        ASSERT_TRUE(run_until([&] { return !identity->error_text().empty(); }));
        EXPECT_EQ(identity->error_text(), c.shown);
        EXPECT_TRUE(visible(find_text(c.shown)));
        EXPECT_EQ(identity->sign_in_window(), nullptr);
        EXPECT_EQ(desktop->windows().size(), windows_before);
        EXPECT_NE(services->log_text().find("LOGIN: Browser Error: " + c.shown), std::string::npos);
    }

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
    ~identity_step_test() override
    {
        ins_install_folder.clear();
        // The records of the sign-in windows' modal windows go after a frame, as in the program.
        (void)gui_post_frame();
    }
    sign_in_test_environment services { true };
};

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

TEST_F(identity_step_test, a_sign_in_reports_from_runloop_tasks_once_and_may_be_destroyed_from_a_report)
{
    sign_in_wizard wizard(identity_login_new_install);
    (void)wizard.login->enter();
    ASSERT_TRUE(services.pump_until([&] { return wizard.login->sign_in_state() == identity_login_no_user; }));

    // The window's browser is made through the seam with the window's title and size; the test plays its engine.
    fake_browser_host* host = nullptr;
    std::vector<std::string> made;
    services.use_browser({ .create_host = [&](const std::string& title, int width, int height) {
        made.push_back(title + " " + std::to_string(width) + "x" + std::to_string(height));
        auto fake = std::make_unique<fake_browser_host>();
        host = fake.get();
        return std::unique_ptr<browser_host>(std::move(fake));
    } });
    std::vector<std::string> reports;
    std::unique_ptr<ins_sign_in_window> window;
    // Every report destroys the window, as the sign-in screen does.
    const auto recording = [&] {
        return identity_login_delegate {
            .on_complete =
                [&](const cv_license_mgr_result& r) {
                    reports.push_back(std::string("complete:") + cv_license_mgr_result_kind_name(r.kind));
                    window.reset();
                },
            .on_error =
                [&](const std::string& message) {
                    reports.push_back("error:" + message);
                    window.reset();
                },
            .on_closed =
                [&] {
                    reports.push_back("closed");
                    window.reset();
                },
        };
    };
    const auto drain = [&] {
        auto marker = std::make_shared<bool>(false);
        sign_in_post(job_system::runloop, [marker] { *marker = true; });
        ASSERT_TRUE(services.pump_until([&] { return *marker; }));
    };

    // A close already queued when the window is destroyed is dropped, and the browser is closed.
    window = std::make_unique<ins_sign_in_window>(get_license_mgr(), recording());
    EXPECT_EQ(made, std::vector<std::string> { "Corvida Identity Login 550x670" });
    ASSERT_NE(host, nullptr);
    host->ready();
    ASSERT_TRUE(services.pump_until([&] { return !host->navigations.empty(); }));
    EXPECT_EQ(host->navigations[0].url, window->authorize_url());
    window->close_requested();
    window.reset();
    drain();
    EXPECT_TRUE(reports.empty());

    // The engine's failure text, then its plain end of start-up: one report, after the engine's call returned, and
    // the window destroyed from it.
    window = std::make_unique<ins_sign_in_window>(get_license_mgr(), recording());
    host->ready(false, "No display.");
    EXPECT_TRUE(reports.empty());
    ASSERT_TRUE(services.pump_until([&] { return !reports.empty(); }));
    EXPECT_EQ(window, nullptr);
    drain();
    EXPECT_EQ(reports, std::vector<std::string> { "error:No display." });

    // The close box, reported as often as it is pressed until the owner destroys the window.
    reports.clear();
    window = std::make_unique<ins_sign_in_window>(get_license_mgr(), recording());
    host->ready();
    host->events->on_close_requested();
    EXPECT_TRUE(reports.empty());
    ASSERT_TRUE(services.pump_until([&] { return !reports.empty(); }));
    drain();
    EXPECT_EQ(reports, std::vector<std::string> { "closed" });
    EXPECT_EQ(ins_sign_in_window::open_window(), nullptr);
}

} // namespace
