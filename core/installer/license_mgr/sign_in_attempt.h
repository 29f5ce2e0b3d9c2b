#pragma once
// sign_in_attempt: the front half of the authorisation-code flow without a window. It makes the OAuth state and
// the PKCE verifier of one attempt, builds the identity service's authorise address, hands it to whoever
// presents it (the session's sign-in seam, cv_license_mgr.h), receives the redirect on the loopback listener
// (it is the web server's code receiver while it lives) and has the session exchange the code for tokens.
//
// The state and the verifier come from the system's random source and never appear in a log line; every query
// value of the address is percent-encoded. Only a redirect that carries the attempt's state can end it: the
// attempt names its state to the listener, which answers one whose state differs (or has none) 400 on its own
// thread, and the attempt never hears of it; one that reaches the attempt with another state all the same is
// refused without a token request and reported (failed, 200041) while the attempt goes on waiting for its own.
// One with the attempt's state but no code (the identity service reports an error) ends the attempt (failed,
// 200042). The state is used once: from the first accepted code on (and once the attempt has ended) the listener
// refuses every later redirect like a foreign one, and so does the attempt, so a replayed redirect never starts a
// second exchange.
//
// Main thread: construction, destruction, the redirect calls and the completion. Destroying the attempt cancels
// an exchange in flight; its completion is then never called. Only one attempt may live at a time (the web
// server has one receiver slot).

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/web/cv_web_server.h"

#include <functional>
#include <string>

// Percent-encodes every byte but the unreserved ones (RFC 3986: letters, digits, '-', '.', '_', '~').
std::string sign_in_percent_encode(const std::string& value);

// The redirect URI of the loopback listener: "http://127.0.0.1:<dynamic port>/login/redirect" (port 0 while the
// listener is not running; an attempt then never starts).
std::string sign_in_redirect_uri();

// The authorise page's address: "<identity service>/oauth2/authorize" (or "--identity_url" in full), with the
// client id, scope "sim", response type "code", the S256 challenge, the redirect URI, the state and "iap".
std::string sign_in_authorize_url(
    const std::string& challenge, const std::string& redirect_uri, const std::string& state, bool iap = false);

class sign_in_attempt final : public cv_oauth2_code_receiver {
public:
    // Called on the main thread with each outcome: a refused foreign redirect (the attempt goes on), then once
    // with the result that ends it (kind ok: the session has accepted the user).
    using completion = std::function<void(cv_license_mgr_result result)>;

    // Registers the attempt as the web server's code receiver and shows the authorise page through the seam.
    // The session must be running. An identity service address that would carry the secrets in clear
    // (check_identity_service_address), or a loopback listener that is not running (the redirect would name
    // port 0), ends the attempt at once: the completion is called from here with that error, and no page is
    // shown.
    sign_in_attempt(cv_license_mgr& session, completion done);
    // The same, but the authorise page goes to show_page (the sign-in window's own browser), and iap asks the
    // identity service for its in-app variant of the page.
    using page_shower = std::function<void(const std::string& authorize_url)>;
    sign_in_attempt(cv_license_mgr& session, completion done, page_shower show_page, bool iap);
    ~sign_in_attempt() override;
    sign_in_attempt(const sign_in_attempt&) = delete;
    sign_in_attempt& operator=(const sign_in_attempt&) = delete;

    const std::string& authorize_url() const { return m_authorize_url; }
    bool finished() const { return m_finished; }

    bool on_authorization_code(std::string code, std::string state) override;
    void on_redirect_error(std::string state) override;

private:
    void refuse_foreign_redirect();
    void finish(cv_license_mgr_result result);

    cv_license_mgr& m_session;
    completion m_done;
    std::string m_state;
    std::string m_code_verifier;
    std::string m_authorize_url;
    cancel_ref m_cancel_handle;
    bool m_exchanging = false;
    bool m_finished = false;
};
