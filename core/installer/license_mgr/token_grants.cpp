/*
 * Trades an authorization code or a refresh token for a verified token pair, and downloads the key
 * set that the verification needs. Both grants check the service address, POST a form, sort out an
 * aborted transfer or a refusal, and give a good reply to verify_granted_tokens, which renews the
 * key-set cache and calls verify_credentials. They differ in ownership:
 * exchange_authorization_code enters the session itself and accepts the new pair, while
 * refresh_credentials works under the caller's hold and leaves accepting to the caller. The
 * address check comes before each request is built, so a refused address sends nothing.
 */
#include "core/installer/license_mgr/token_grants.h"

#include "core/debug/debug_log.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/sign_in_attempt.h"
#include "core/installer/license_mgr/sign_in_values.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/types/str_utils.h"

#include <cerrno>
#include <cstdio>

namespace {

// Holds what the grants and the key-set fetch have in common. It sets no body, which leaves the
// key-set request a GET; form_request makes its own a POST by filling post_body.
UTL_http_request identity_request(std::string url, cancel_handle* cancel, uint8_t completion_context)
{
    UTL_http_request request;
    request.url = std::move(url);
    request.user_agent = UTL_http_user_agent();
    request.completion_context = completion_context;
    request.set_cancel(cancel);
    return request;
}

// `body` has to be percent-encoded already, as the two form builders below leave it; nothing is
// escaped here.
UTL_http_request form_request(std::string body, cancel_handle* cancel)
{
    UTL_http_request request = identity_request(identity_token_url(), cancel, job_system::run_inline);
    request.header_lines.push_back("Content-Type: application/x-www-form-urlencoded");
    request.post_body = std::move(body);
    return request;
}

std::string body_text(const UTL_http_result& result) { return std::string(result.body.begin(), result.body.end()); }

// A reply body as the log may show it: whatever secret members it carries are redacted.
std::string body_for_log(const std::string& body) { return UTL_http_redact(body); }

// The token pair of a grant's reply as verified credentials, the key set fetched first. The fetch's outcome does
// not matter here: the verification reads whatever key set the cache then holds. A pair that fails the check is
// logged here.
sign_in_task<credentials_or_error> verify_granted_tokens(
    std::string base_folder, cancel_handle* cancel, std::string body, session_hold& hold)
{
    // Parsed ahead of the fetch, but the tokens stay in `reply` until the key set has been
    // renewed, so that the first cache read of the verification can already find the new set.
    token_grant_reply reply = read_token_grant_reply(body);
    (void)co_await fetch_key_set(base_folder, cancel, hold);
    // verify_access_token may fetch once more by itself: if the set just stored does not match the
    // signature, its attempt 1 downloads again, so one grant can cause two key-set requests. An
    // access token that is expired but otherwise right still comes back as credentials.
    credentials_or_error verified = co_await verify_credentials(
        base_folder, cancel, std::move(reply.access_token), std::move(reply.refresh_token), hold);
    if (!std::holds_alternative<cv_license_mgr_credentials>(verified))
        debug_log_printf(3, "IDENT", "Access or Refresh Token failed validity check!");
    co_return std::move(verified);
}

// A detached operation keeps the callback's cancel handle alive for its whole run.
UTL_detached_coroutine run_code_exchange(cv_license_mgr& session, context_callback<cv_license_mgr_result> callback,
    std::string code, std::string code_verifier, cancel_ref cancel)
{
    cv_license_mgr_result result
        = co_await exchange_authorization_code(session, std::move(code), std::move(code_verifier), cancel.get());
    callback(std::move(result));
}

} // namespace

std::string identity_service_base() { return UTL_http_get_service_settings().identity_server; }

std::string identity_token_url() { return identity_service_base() + "/oauth2/token"; }

std::string identity_key_set_url() { return identity_service_base() + "/.well-known/jwks.json"; }

// The same text serves as the base of the request addresses and as the expected issuer, so
// changing the server setting changes both together.
jwt_expected_parties identity_expected_parties()
{
    return jwt_expected_parties { identity_service_base(), installer_oauth_client_id };
}

err_code_t check_secret_service_address(std::string_view address, std::string_view setting)
{
    // Puts the setting's name in front of each reason, so the message tells which option has to
    // change.
    const auto refused = [&](std::string_view why) {
        return err_from_errno(EINVAL, std::string(setting) + " " + std::string(why));
    };
    // The scheme is compared without regard to case, and an https address is accepted whatever
    // host follows; the host matters for plain http alone.
    if (address.size() >= 8 && str_equal_nocase(address.substr(0, 8), "https://"))
        return err_no_error;
    // Anything with neither scheme ends here: an empty address, a bare host name or another
    // scheme.
    if (address.size() < 7 || !str_equal_nocase(address.substr(0, 7), "http://"))
        return refused("needs an https:// address");
    // A user part ("name:password@host") is never shown, and it makes the host harder to read: not on this
    // computer, then. It is read as every address is read, so that a password holding a '/', '?' or '#' is taken
    // for one and never shown in part as the host.
    size_t userinfo_begin = 0;
    size_t userinfo_end = 0;
    if (UTL_http_find_userinfo(address, UTL_http_address_kind::service, userinfo_begin, userinfo_end))
        return refused("uses plain http:// with a user part: the sign-in's codes and tokens would travel in clear; "
                       "use https://");
    std::string_view authority = address.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host has colons of its own, so it is split at the bracket: "[::1]:443" gives "[::1]"
    // and ":443". Without a closing bracket the whole text becomes the host, which matches no
    // loopback name and is refused.
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
        port = authority.substr(host.size());
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    // Either no port at all, or a colon with one to five digits. The test for the colon matters
    // after a bracketed host, where "[::1]x" leaves "x" as the port; "localhost:80:90" fails on
    // its second colon.
    const bool port_ok = port.empty()
        || (port.size() > 1 && port.size() <= 6 && port[0] == ':'
            && port.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
    const bool loopback
        = str_equal_nocase(host, "127.0.0.1") || str_equal_nocase(host, "localhost") || host == "[::1]";
    if (loopback && port_ok)
        return err_no_error;
    return refused("uses plain http:// to " + std::string(host)
        + ": the sign-in's codes and tokens would travel in clear; use https:// (plain http:// is only for "
          "127.0.0.1, localhost or [::1])");
}

err_code_t check_identity_service_address()
{
    // The server setting goes first, so its error is the one reported when both addresses are
    // refused.
    TRY_ERR(check_secret_service_address(identity_service_base(), "--identity_server"));
    const command_line_options& options = get_command_line_options();
    if (options.has_option("--identity_url"))
        return check_secret_service_address(options.get_value("--identity_url"), "--identity_url");
    return err_no_error;
}

err_code_t check_signing_service_address()
{
    return check_secret_service_address(UTL_http_get_service_settings().signing_server, "--signing_server");
}

std::string authorization_code_form(
    std::string_view client_id, std::string_view code_verifier, std::string_view redirect_uri, std::string_view code)
{
    // Encoding keeps a value from being read as form syntax: a code "a+b" is sent as "a%2Bb",
    // where a bare '+' would be decoded as a space.
    return "grant_type=authorization_code&client_id=" + sign_in_percent_encode(std::string(client_id))
        + "&code_verifier=" + sign_in_percent_encode(std::string(code_verifier)) + "&redirect_uri="
        + sign_in_percent_encode(std::string(redirect_uri)) + "&code=" + sign_in_percent_encode(std::string(code));
}

std::string refresh_token_form(std::string_view client_id, std::string_view refresh_token)
{
    return "grant_type=refresh_token&client_id=" + sign_in_percent_encode(std::string(client_id))
        + "&refresh_token=" + sign_in_percent_encode(std::string(refresh_token));
}

void start_authorization_code_exchange(cv_license_mgr& session, context_callback<cv_license_mgr_result> callback,
    std::string code, std::string code_verifier, cancel_handle* cancel)
{
    // The strings move into the coroutine's frame and the cancel handle is shared before this call
    // returns, so the caller need not keep them for the exchange.
    run_code_exchange(
        session, std::move(callback), std::move(code), std::move(code_verifier), cancel_ref::share(cancel));
}

sign_in_task<cv_license_mgr_result> exchange_authorization_code(
    cv_license_mgr& session, std::string code, std::string code_verifier, cancel_handle* cancel)
{
    // Checked before entering, so a refused address fails without waiting for the session and
    // without using up the code.
    if (const err_code_t address = check_identity_service_address(); address.failed())
        co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, log_ident_error(address));
    std::optional<session_hold> entered
        = co_await session_enter_unless_cancelled(session, job_system::background_back, cancel_ref::share(cancel));
    // This cancelled result carries no error, unlike the one for an aborted transfer below.
    if (!entered)
        co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::cancelled);
    session_hold hold = std::move(*entered);

    // OAuth2 wants the same redirect URI here as in the authorize request. The form copies the
    // code and the verifier into its own string, which is why both can be cleared afterwards.
    UTL_http_result reply = co_await UTL_http_awaitable(form_request(
        authorization_code_form(installer_oauth_client_id, code_verifier, sign_in_redirect_uri(), code), cancel));
    // The code and the verifier are spent with this request; nothing below needs them.
    code.clear();
    code_verifier.clear();

    // Tested before success and refusal, so that a cancelled transfer is not reported as a refusal
    // by the service.
    if (UTL_http_result_is_aborted(reply))
        co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::cancelled, reply.error);

    const std::string body = body_text(reply);
    if (UTL_http_result_is_ok(reply)) {
        credentials_or_error verified = co_await verify_granted_tokens(session.m_base_folder, cancel, body, hold);
        if (auto* credentials = std::get_if<cv_license_mgr_credentials>(&verified)) {
            (void)co_await accept_credentials(session, std::move(*credentials), hold, true, true);
            co_return cv_license_mgr_result::ok();
        }
        co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, std::get<err_code_t>(verified));
    }

    // A refusal says why in "reason_code".
    const int reason_code = read_token_grant_reply(body).reason_code;
    // Codes 11 and 3 get result kinds of their own, so the caller can tell an expired code from an
    // invalid one; other refusals log the redacted body and end as failed.
    if (reason_code == 11) {
        debug_log_printf(3, "IDENT", "Failed to get Access Token. Access Code is expired!");
        co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::expired, reply.error);
    }
    if (reason_code == 3) {
        debug_log_printf(3, "IDENT", "Failed to get Access Token. Access Code is invalid!");
        co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::invalid, reply.error);
    }
    const std::string shown = body_for_log(body);
    debug_log_printf(3, "IDENT", "Failed to get Access Token. Http Code is: %d\n Response is: %.*s\n",
        reply.http_status, static_cast<int>(shown.size()), shown.data());
    co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, reply.error);
}

sign_in_task<credentials_or_result> refresh_credentials(
    cv_license_mgr& session, cancel_handle* cancel, cv_license_mgr_credentials credentials, session_hold& hold)
{
    // The kind is failed, not expired: nothing was sent, so this says nothing about the refresh
    // token.
    if (const err_code_t address = check_identity_service_address(); address.failed())
        co_return credentials_or_result(
            cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, log_ident_error(address)));
    UTL_http_result reply = co_await UTL_http_awaitable(
        form_request(refresh_token_form(installer_oauth_client_id, credentials.refresh_token), cancel));

    if (UTL_http_result_is_aborted(reply))
        co_return credentials_or_result(
            cv_license_mgr_result::make(cv_license_mgr_result_kind::cancelled, reply.error));

    const std::string body = body_text(reply);
    if (!UTL_http_result_is_ok(reply)) {
        const std::string shown = body_for_log(body);
        // The reply is redacted by its keys only; the filter hides the secrets the program knows wherever they stand.
        UTL_filtered_fprintf(stdout, "Refresh Error Code is: %d\n Response is: %.*s\n", reply.http_status,
            static_cast<int>(shown.size()), shown.data());
        // stdout may be buffered, as when it goes to a pipe; flushing brings the message out at
        // once.
        std::fflush(stdout);
        debug_log_printf(3, "IDENT", "Refresh Error Code is: %d\n Response is: %.*s\n", reply.http_status,
            static_cast<int>(shown.size()), shown.data());
        // The kind does not stop a periodic schedule: run_schedule ends on cancelled and tries
        // again after expired or failed.
        co_return credentials_or_result(cv_license_mgr_result::make(cv_license_mgr_result_kind::expired, reply.error));
    }

    // The new record is built from the reply alone; nothing of the old `credentials`, such as the
    // avatar path, is carried over here.
    credentials_or_error verified = co_await verify_granted_tokens(session.m_base_folder, cancel, body, hold);
    if (auto* fresh = std::get_if<cv_license_mgr_credentials>(&verified))
        co_return credentials_or_result(std::move(*fresh));
    co_return credentials_or_result(
        cv_license_mgr_result::make(cv_license_mgr_result_kind::expired, std::get<err_code_t>(verified)));
}

sign_in_task<err_code_t> fetch_key_set(std::string base_folder, cancel_handle* cancel, session_hold& hold)
{
    // The key set decides which tokens are believed: it comes over TLS or from this computer only.
    if (const err_code_t address = check_identity_service_address(); address.failed())
        co_return log_ident_error(address);
    UTL_http_request request = identity_request(identity_key_set_url(), cancel, job_system::background_back);
    request.header_lines.push_back("Content-Type: application/json");
    UTL_http_result reply = co_await UTL_http_awaitable(std::move(request));

    if (UTL_http_result_is_aborted(reply))
        co_return reply.error;
    std::string body = body_text(reply);
    if (!UTL_http_result_is_ok(reply)) {
        const std::string shown = body_for_log(body);
        debug_log_printf(3, "IDENT", "JWKS Error Code is: %d\n Response is: %.*s\n", reply.http_status,
            static_cast<int>(shown.size()), shown.data());
        co_return reply.error;
    }
    // Checked before the write, so a reply that is no key set cannot replace the cached one.
    if (const err_code_t valid = jwt_check_jwks_validity(body); valid.failed())
        co_return valid;
    // A cache that cannot be written costs a fetch later, nothing more.
    (void)co_await write_key_set_cache(std::move(base_folder), std::move(body), hold);
    co_return err_no_error;
}
