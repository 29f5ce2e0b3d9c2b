#pragma once
// The sign-in's requests to the identity service, all through the HTTP client (core/http):
// - the authorization-code grant (OAuth2 with PKCE) that turns the code of the loopback redirect into an access
//   and a refresh token;
// - the refresh-token grant that renews both;
// - the key-set fetch that downloads the service's JSON Web Key Set into the key-set cache.
// A grant never trusts what it receives: it refreshes the key-set cache, then verifies the new pair
// (verify_credentials, token_checks.h) before anything uses it.
//
// Every address derives from one setting, the identity server ("--identity_server", UTL_http_service_settings),
// with the service's fixed paths; the code grant's redirect URI is the loopback listener's (sign_in_redirect_uri,
// sign_in_attempt.h). Form bodies and query values are percent-encoded, so a code or token holding
// '+', '&', '=' or '%' reaches the service as it is. The code, the verifier and the tokens never reach the log:
// the lines that show a reply body show it redacted (UTL_http_redact).
//
// Tasks of the session's task model (sign_in_tasks.h); the grants run under a session hold.

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/thread/UTL_continuation.h"
#include "core/types/err_code.h"

#include <cstdint>
#include <string>
#include <string_view>

// ---- The identity service ---------------------------------------------------------------------------------

// The installer's public OAuth2 client id (not a secret: the authorize URL carries it too).
inline constexpr const char* installer_oauth_client_id = "7c41e2a95b0d38f6c1a7e04b92d5f613";

// The identity server's base address ("scheme://host[:port]", no trailing '/'), from the service settings.
std::string identity_service_base();
// "<base>/oauth2/token" and "<base>/.well-known/jwks.json".
std::string identity_token_url();
std::string identity_key_set_url();
// Who a token must come from and be for: the configured identity server and the installer's client id.
jwt_expected_parties identity_expected_parties();

// ---- Addresses that are sent secrets ----------------------------------------------------------------------

// Whether the authorisation code, the PKCE verifier, the tokens (and the user's password on the identity
// service's pages) may travel to `address`: any https:// address, and plain http:// only on this computer
// (host 127.0.0.1, localhost or [::1], any port), where nothing crosses a network. Otherwise an error that
// names the setting and the host (never a user or password the address may hold).
[[nodiscard]] err_code_t check_secret_service_address(std::string_view address, std::string_view setting);
// The identity server ("--identity_server"), and the authorise page's "--identity_url" when it is given. Every
// request to the identity service checks it first and fails with its error.
[[nodiscard]] err_code_t check_identity_service_address();
// The download-signing service ("--signing_server"), which the access token is handed to.
[[nodiscard]] err_code_t check_signing_service_address();

// ---- Form bodies ------------------------------------------------------------------------------------------

// The code grant's body: "grant_type=authorization_code&client_id=..&code_verifier=..&redirect_uri=..&code=..",
// every value percent-encoded (sign_in_percent_encode, sign_in_attempt.h).
std::string authorization_code_form(
    std::string_view client_id, std::string_view code_verifier, std::string_view redirect_uri, std::string_view code);
// The refresh grant's body: "grant_type=refresh_token&client_id=..&refresh_token=..", every value encoded.
std::string refresh_token_form(std::string_view client_id, std::string_view refresh_token);

// ---- Grants -----------------------------------------------------------------------------------------------

// Detached: awaits exchange_authorization_code and invokes the callback with its result on the callback's
// context. The sign-in window (or the headless driver) calls it with the redirect's code, the verifier of the
// same attempt and its own cancel handle (shared for the exchange's length).
void start_authorization_code_exchange(cv_license_mgr& session, context_callback<cv_license_mgr_result> callback,
    std::string code, std::string code_verifier, cancel_handle* cancel);

// The code grant. Enters the session (context 1) unless cancelled; POSTs the code form; on 200 fetches the key
// set, verifies the pair and accepts it (persist and announce). Results: ok; cancelled (no entry, or the
// transfer aborted); expired (reason_code 11); invalid (reason_code 3); failed (any other refusal, no reply, or
// tokens that fail the check).
sign_in_task<cv_license_mgr_result> exchange_authorization_code(
    cv_license_mgr& session, std::string code, std::string code_verifier, cancel_handle* cancel);

// The refresh grant under the caller's hold: POSTs the refresh form with the credentials' refresh token; on 200
// fetches the key set and verifies the new pair. The new credentials, or: cancelled (transfer aborted), expired
// (any refusal or no reply, and new tokens that fail the check). The caller decides whether to accept them.
sign_in_task<credentials_or_result> refresh_credentials(
    cv_license_mgr& session, cancel_handle* cancel, cv_license_mgr_credentials credentials, session_hold& hold);

// GETs the key set; a 200 reply that is a key set is written to the key-set cache of base_folder (whose outcome
// does not change the result). The transfer's error, 20026/20021 for a reply that is no key set, or no error.
sign_in_task<err_code_t> fetch_key_set(std::string base_folder, cancel_handle* cancel, session_hold& hold);
