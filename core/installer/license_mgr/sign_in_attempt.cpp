#include "core/installer/license_mgr/sign_in_attempt.h"

#include "core/debug/debug_log.h"
#include "core/installer/license_mgr/sign_in_values.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/types/command_line_options.h"

#include <cstdio>

namespace {

// Compares without an early exit, so the time taken says nothing about how much of a guessed state was right.
bool same_secret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

std::string sign_in_percent_encode(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.'
            || u == '_' || u == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        }
    }
    return out;
}

std::string sign_in_redirect_uri()
{
    char text[64];
    std::snprintf(
        text, sizeof text, "http://127.0.0.1:%d/login/redirect", static_cast<int>(cv_web_server_dynamic_port()));
    return text;
}

std::string sign_in_authorize_url(
    const std::string& challenge, const std::string& redirect_uri, const std::string& state, bool iap)
{
    const command_line_options& options = get_command_line_options();
    const std::string base = options.has_option("--identity_url") ? options.get_value("--identity_url")
                                                                  : identity_service_base() + "/oauth2/authorize";
    return base + "?client_id=" + sign_in_percent_encode(installer_oauth_client_id)
        + "&scope=sim&response_type=code&code_challenge=" + sign_in_percent_encode(challenge)
        + "&code_challenge_method=S256&redirect_uri=" + sign_in_percent_encode(redirect_uri)
        + "&state=" + sign_in_percent_encode(state) + "&iap=" + (iap ? "1" : "0");
}

sign_in_attempt::sign_in_attempt(cv_license_mgr& session, completion done)
    : sign_in_attempt(session, std::move(done), {}, false)
{
}

sign_in_attempt::sign_in_attempt(cv_license_mgr& session, completion done, page_shower show_page, bool iap)
    : m_session(session)
    , m_done(std::move(done))
    , m_state(make_oauth_state())
    , m_code_verifier(make_pkce_code_verifier())
    , m_cancel_handle(cancel_ref::create())
{
    // The listener refuses every redirect without this state itself, before it waits for the main thread.
    cv_web_server_set_code_receiver(this, m_state);
    // The user's password goes to the authorise page, the code and the verifier to the token endpoint.
    if (const err_code_t address = check_identity_service_address(); address.failed()) {
        finish(cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, log_ident_error(address)));
        return;
    }
    // The identity service answers by sending the browser to the loopback listener; without it the answer
    // would go to a port nobody listens on, and the user would wait for nothing.
    if (cv_web_server_dynamic_port() == 0) {
        finish(cv_license_mgr_result::make(cv_license_mgr_result_kind::failed,
            log_ident_error(err_app(err_app_net_no_server,
                "the installer's local web server, which receives the sign-in's answer, is not running (was the "
                "installer started with --no_web_server?)"))));
        return;
    }
    m_authorize_url
        = sign_in_authorize_url(make_pkce_code_challenge(m_code_verifier), sign_in_redirect_uri(), m_state, iap);
    if (show_page) {
        show_page(m_authorize_url);
        return;
    }
    const auto seam = cv_license_mgr_sign_in_seam::get();
    if (seam->show_authorize_page)
        seam->show_authorize_page(m_authorize_url);
    else
        debug_log_printf(2, "LOGIN", "Nothing can show the sign-in page");
}

sign_in_attempt::~sign_in_attempt()
{
    m_cancel_handle.cancel();
    cv_web_server_clear_code_receiver();
}

bool sign_in_attempt::on_authorization_code(std::string code, std::string state)
{
    if (m_finished)
        return false;
    // A state that has already brought a code is spent: a replayed redirect is refused as a foreign one.
    if (m_exchanging || !same_secret(state, m_state)) {
        refuse_foreign_redirect();
        return false;
    }
    debug_log_printf(1, "LOGIN", "Authorization code received, exchanging it for tokens");
    m_exchanging = true;
    cv_web_server_withdraw_awaited_state(this);
    cancel_ref guard = m_cancel_handle;
    start_authorization_code_exchange(m_session,
        context_callback<cv_license_mgr_result>(job_system::runloop,
            [this, guard](cv_license_mgr_result result) {
                if (guard.is_cancelled())
                    return;
                m_exchanging = false;
                finish(std::move(result));
            }),
        std::move(code), m_code_verifier, m_cancel_handle.get());
    return true;
}

void sign_in_attempt::on_redirect_error(std::string state)
{
    if (m_finished)
        return;
    // Any local program can send a redirect to the listener: only one that carries this attempt's state
    // speaks for the identity service (a refusal or an error it reports without a code).
    if (m_exchanging || !same_secret(state, m_state)) {
        refuse_foreign_redirect();
        return;
    }
    finish(cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, err_app(err_app_bad_oauth_reply)));
}

void sign_in_attempt::refuse_foreign_redirect()
{
    // Someone else's redirect (or a forged one): nothing is sent to the identity service. The attempt goes on
    // waiting for its own redirect, so a stray one cannot end the sign-in.
    debug_log_printf(2, "LOGIN", "A redirect without this sign-in's state was refused");
    if (m_done)
        m_done(cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, err_app(err_app_bad_nonce)));
}

void sign_in_attempt::finish(cv_license_mgr_result result)
{
    m_finished = true;
    cv_web_server_withdraw_awaited_state(this);
    if (m_done)
        m_done(std::move(result));
}
