#include "app/Installer-f/ins_sign_in_window.h"

#include "core/debug/debug_log.h"
#include "core/installer/license_mgr/sign_in_attempt.h"
#include "core/thread/job_system.h"
#include "core/types/translate.h"
#include "platform/shell_open.h"

ins_sign_in_window::ins_sign_in_window(cv_license_mgr& session, identity_login_delegate delegate)
    : m_delegate(std::move(delegate))
    , m_alive(cancel_ref::create())
{
    // Without a presenter of its own the page goes to the system's browser. The address carries the state and
    // the challenge, never a secret that outlives the attempt; it is not logged.
    std::string browser_failure;
    std::unique_ptr<UTL_scoped_services<cv_license_mgr_sign_in_services>> system_browser;
    if (!cv_license_mgr_sign_in_seam::get()->show_authorize_page)
        system_browser = std::make_unique<UTL_scoped_services<cv_license_mgr_sign_in_services>>(
            cv_license_mgr_sign_in_services { .show_authorize_page = [&browser_failure](const std::string& url) {
                if (shell_open(url.c_str()) <= 32)
                    browser_failure = translate_string("The web browser could not be started.");
            } });

    m_attempt = std::make_unique<sign_in_attempt>(session, [this](cv_license_mgr_result result) {
        // The attempt may end inside its own constructor (an identity service address that would carry the
        // secrets in clear), before m_attempt is set.
        if (!m_attempt) {
            m_refused = std::move(result);
            return;
        }
        // A refused foreign redirect leaves the attempt waiting: only its end is reported.
        if (!m_attempt->finished() || m_ended)
            return;
        m_ended = true;
        deliver([result = std::move(result)](identity_login_delegate& d) {
            if (d.on_complete)
                d.on_complete(result);
        });
    });
    system_browser.reset();
    if (m_refused) {
        m_ended = true;
        deliver([result = std::move(*m_refused)](identity_login_delegate& d) {
            if (d.on_complete)
                d.on_complete(result);
        });
    }
    if (!m_ended && !browser_failure.empty()) {
        m_ended = true;
        deliver([browser_failure](identity_login_delegate& d) {
            if (d.on_error)
                d.on_error(browser_failure);
        });
    }
}

ins_sign_in_window::~ins_sign_in_window()
{
    m_alive.cancel();
    m_attempt.reset();
}

void ins_sign_in_window::close_requested()
{
    deliver([](identity_login_delegate& d) {
        if (d.on_closed)
            d.on_closed();
    });
}

const std::string& ins_sign_in_window::authorize_url() const { return m_attempt->authorize_url(); }

void ins_sign_in_window::deliver(std::function<void(identity_login_delegate&)> report)
{
    cancel_ref guard = m_alive;
    sign_in_post(job_system::runloop, [this, guard = std::move(guard), report = std::move(report)] {
        if (guard.is_cancelled())
            return;
        // A copy: the owner may destroy the window, and with it m_delegate, from the callback.
        identity_login_delegate delegate = m_delegate;
        report(delegate);
    });
}
