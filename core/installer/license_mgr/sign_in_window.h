#pragma once
// sign_in_window: the account sign-in in the program's own browser window. It runs a sign_in_attempt (state,
// PKCE, the authorise address, the loopback redirect, the code exchange) and shows the attempt's authorise page
// in a browser_host; once the session has accepted the user it shows the identity service's login-complete page
// with the new access token as a bearer token, and reports to its owner.
//
// The owner makes the host (a window of sign_in_window_title, sign_in_window_width x sign_in_window_height,
// owned by the main window) and keeps it alive while the window lives; the window closes it when it goes. The
// window never closes itself: the owner destroys it when it has what it needs.
//
// Only the identity service's own pages (its origin) get the bridge, and only the load of exactly the
// login-complete address carries the bearer token. Main thread only.

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/sign_in_attempt.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/web_view/browser_page.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

inline constexpr const char* sign_in_window_title = "Corvida Identity Login";
inline constexpr int sign_in_window_width = 550;
inline constexpr int sign_in_window_height = 670;

struct sign_in_window_delegate {
    // The attempt's outcomes: a refused redirect (the sign-in goes on), then the one that ends it (kind ok once
    // the user is signed in and the login-complete page is loading).
    std::function<void(const cv_license_mgr_result& result)> on_complete;
    // The browser could not start, a load failed or could not be started, or the page's process ended (its
    // pages answer nothing any more: the sign-in has failed).
    std::function<void(const std::string& message)> on_error;
    // The user asked to close the window.
    std::function<void()> on_closed;
    // Asks the user at the screen for the credentials a page of the window needs (HTTP basic authentication):
    // none when declined. Only asked in attended runs (browser_page_callbacks::prompt_credentials); empty: every
    // such request is cancelled.
    std::function<std::optional<browser_credentials>(const std::string& uri)> prompt_credentials {};
};

// "<identity service>/oauth2/login-complete?title=..." (--identity_url does not move it).
std::string sign_in_login_complete_url();
// What the user is told when the process behind the sign-in page ended (translated).
std::string sign_in_page_process_ended_text(browser_page_process_end reason);
// The script each page of the sign-in gets: window.corvida.set_browser_size(width, height).
std::string sign_in_page_script();

class sign_in_window {
public:
    // The session must be running. The authorise page loads as soon as the host reports itself ready.
    sign_in_window(cv_license_mgr& session, browser_host& host, sign_in_window_delegate delegate, bool iap = false);
    ~sign_in_window();
    sign_in_window(const sign_in_window&) = delete;
    sign_in_window& operator=(const sign_in_window&) = delete;

    const std::string& authorize_url() const { return m_authorize_url; }
    // The attempt has ended (its last outcome reported, or about to be): a later outcome only refuses a redirect.
    bool finished() const { return !m_attempt || m_attempt->finished(); }
    // The extra headers of one of the window's own loads.
    void headers_for_url(const std::string& url, browser_request_headers& headers) const;

private:
    void on_browser_ready(const std::optional<std::string>& error);
    void on_attempt_result(cv_license_mgr_result result);
    void on_access_token(const cv_license_mgr_result& result, std::optional<std::string> token);
    Json::Value set_browser_size(const Json::Value& params);

    cv_license_mgr& m_session;
    sign_in_window_delegate m_delegate;
    cancel_ref m_cancel_handle;
    std::string m_authorize_url;
    std::string m_login_complete_url; // the exact address that may carry the token; set when it is loaded
    std::string m_access_token;
    browser_page m_page;
    std::unique_ptr<sign_in_attempt> m_attempt;
};
