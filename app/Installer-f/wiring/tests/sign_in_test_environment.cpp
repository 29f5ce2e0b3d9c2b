#include "app/Installer-f/wiring/tests/sign_in_test_environment.h"

#include "core/GUI/gui_floating_window.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/types/command_line_options.h"
#include "core/web/cv_web_server.h"
#include "core/web_view/browser_host.h"
#include "core/web_view/tests/quiet_browser_host.h"
#include "desktop_gtk/browser_host_factory.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/loopback_port.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"
#include "tools/tests/standin_test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

namespace {

// A browser window without an engine: it reports itself ready from the runloop, as a host reports, and hands the
// authorise pages it is asked to load to the test.
class page_recording_host final : public quiet_browser_host {
public:
    explicit page_recording_host(std::vector<std::string>& shown)
        : m_shown(shown)
    {
    }
    void set_events(browser_host_events* events) override
    {
        m_events = events;
        std::weak_ptr<char> alive = m_alive;
        sign_in_post(job_system::runloop, [this, alive] {
            if (!alive.expired() && m_events)
                m_events->on_host_ready(true, std::nullopt);
        });
    }
    void navigate(const std::string& url, const browser_request_headers&) override
    {
        if (url.find("/oauth2/authorize?") != std::string::npos)
            m_shown.push_back(url);
    }
    void close() override
    {
        m_events = nullptr;
        m_alive.reset();
    }

private:
    std::vector<std::string>& m_shown;
    browser_host_events* m_events = nullptr;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

// GTK's display: the engine's windows of every case of the program go there.
const xvfb_display& web_view_display()
{
    static xvfb_display display; // for the life of the test program
    return display;
}

} // namespace

sign_in_test_environment::sign_in_test_environment(bool own_runloop)
    : m_own_runloop(own_runloop)
{
    m_env.set("XDG_DATA_HOME", (folder / "data").c_str());
    m_env.set("HOME", folder.path().c_str());
    (void)FILE_create_dir_tree(folder / "data/");
    (void)FILE_create_dir_tree(folder / "logs/");
    debug_log_init(folder / "logs/");
    UTL_http_init();
    if (m_own_runloop)
        runloop_create();
    // One worker: its queue runs in order, which the teardown relies on.
    m_previous_pool = get_thread_pool();
    m_pool = std::make_unique<thread_pool>(1, 0, 1);
    set_thread_pool(m_pool.get());
    m_standin = std::make_unique<running_standin>(folder / "root");
    UTL_http_service_settings settings = UTL_http_default_service_settings();
    settings.identity_server = (*m_standin)->https_base();
    settings.signing_server = (*m_standin)->https_base();
    settings.ca_bundle = shared_test_ca().ca_cert;
    UTL_http_set_service_settings(settings);
    m_timer.emplace(auth_refresh_timer_services {
        .wait = [this](float seconds, uint8_t context) { return m_clock.make_awaiter(seconds, context); } });
    // The fixed port is of no use to the sign-in; a free one keeps parallel test programs apart.
    get_command_line_options().parse_only("--web_server_port=" + std::to_string(free_loopback_port()));
    cv_web_server_start();
    m_page.emplace(cv_license_mgr_sign_in_services {
        .show_authorize_page = [this](const std::string& url) { shown.push_back(url); } });
    m_browser.emplace(ins_browser_services {
        .create_host = [this](const std::string&, int, int) -> std::unique_ptr<browser_host> {
            return std::make_unique<page_recording_host>(shown);
        },
        .block_main_window = {},
    });
}

void sign_in_test_environment::use_no_browser()
{
    m_browser.reset();
    m_browser.emplace(ins_browser_services {});
}

void sign_in_test_environment::use_web_view()
{
    const xvfb_display& display = web_view_display();
    ASSERT_TRUE(display.running()) << display.error();
    use_gtk_on_test_display(m_env, display, folder);
    (*m_standin)->identity().set_auto_approve(false);
    m_browser.reset();
    m_browser.emplace(ins_browser_services {
        .create_host =
            [this](const std::string& title, int width, int height) {
                // As the program makes it, but owned by no window: the main window lies on another X server.
                browser_host_options options;
                options.title = title;
                options.width = width;
                options.height = height;
                options.data_folder = folder / "data/Output/browser";
                options.ca_bundle = shared_test_ca().ca_cert;
                options.post_report
                    = [](std::function<void()> report) { sign_in_post(job_system::runloop, std::move(report)); };
                return platform_create_browser_host(options);
            },
        .block_main_window = [] { return ins_block_main_window(*gui_get_floating_window_mgr()); },
    });
}

sign_in_test_environment::~sign_in_test_environment()
{
    cv_license_mgr& session = get_license_mgr();
    if (session.is_running())
        end_sign_in_session(session);
    // The schedules still waiting wake, find their handles cancelled and end. The one worker runs its queue in
    // order, so a marker posted behind them runs after them; a few rounds drain their hops to the runloop too.
    m_clock.advance(1.0e9f);
    for (int round = 0; round < 4; ++round) {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        sign_in_post(job_system::background_back, [ran] { *ran = true; });
        EXPECT_TRUE(pump_until([&] { return ran->load() && runloop_pending_count() == 0; }));
    }
    EXPECT_TRUE(pump_until([&] {
        return m_clock.is_idle() && !session.m_executor->is_busy() && !session.m_session_running_INTERNAL.load();
    }));
    m_browser.reset();
    m_page.reset();
    cv_web_server_stop();
    get_command_line_options().clear();
    m_timer.reset();
    UTL_http_set_service_settings(UTL_http_default_service_settings());
    m_standin.reset();
    set_thread_pool(m_previous_pool);
    m_pool.reset();
    if (m_own_runloop)
        runloop_destroy();
    debug_log_shutdown();
}

bool sign_in_test_environment::pump_until(const std::function<bool()>& condition)
{
    return wait_for([&] {
        runloop_run_tasks(16, 100000);
        return condition();
    });
}

void sign_in_test_environment::store_sign_in(const std::string& base)
{
    standin_identity& identity = (*m_standin)->identity();
    ASSERT_TRUE(token_file_write(base, identity.issue_access_token(standin_user {}, 3600),
        identity.issue_refresh_token(standin_user {}, 30 * 86400)));
}

int sign_in_test_environment::browse(
    const std::string& address, const pump_function& pump, const std::function<std::string(std::string)>& edit)
{
    return play_sign_in_browser(*m_standin, address, cv_web_server_dynamic_port(), pump, edit);
}

std::string sign_in_test_environment::identity_base() const { return (*m_standin)->https_base(); }

int sign_in_test_environment::code_grants_served() const { return (*m_standin)->identity().code_grants_served(); }

std::string sign_in_test_environment::log_text() const
{
    debug_log_flush_all();
    return folder.read("logs/Corvida Installer Log.txt");
}
