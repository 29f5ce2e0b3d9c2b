// The code and refresh grants and the key-set fetch against the stand-in identity service on 127.0.0.1: what is
// sent, the results and log lines of every refusal, tokens that fail the check, cancellation, and secrets kept
// out of the log.
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/sign_in_attempt.h"
#include "core/installer/license_mgr/tests/grants_fixture.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/thread/UTL_thread.h"
#include "core/types/output_filter.h"
#include "tools/standin_crypto.h"

#include <sys/stat.h>
#include <thread>

namespace {

using kind = cv_license_mgr_result_kind;

// Characters that a form body must encode; a code or token holding them arrives corrupted otherwise.
constexpr const char* form_characters = "a+b&c=d%e f";

int mode_of(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> identity_requests(const std::vector<std::string>& paths)
{
    std::vector<std::string> out;
    for (const std::string& p : paths)
        if (p.find("/oauth2/token") != std::string::npos || p.find("/.well-known/jwks.json") != std::string::npos)
            out.push_back(p);
    return out;
}

} // namespace

TEST(token_grant_forms, every_value_is_percent_encoded)
{
    EXPECT_EQ(authorization_code_form("7c41", "ver-._~", "http://127.0.0.1:5/login/redirect", "a+b&c=d%e f"),
        "grant_type=authorization_code&client_id=7c41&code_verifier=ver-._~"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Flogin%2Fredirect&code=a%2Bb%26c%3Dd%25e%20f");
    EXPECT_EQ(
        refresh_token_form("7c41", "r=1&x+%"), "grant_type=refresh_token&client_id=7c41&refresh_token=r%3D1%26x%2B%25");
}

TEST_F(grants_fixture, the_code_grant_signs_in_with_form_characters_and_keeps_secrets_out_of_the_log)
{
    identity().set_secret_prefix(form_characters);
    const std::string code = identity().issue_code(standin_pkce_challenge(test_verifier), sign_in_redirect_uri());

    // The detached starter: the result arrives on the main thread through the callback's context.
    std::optional<cv_license_mgr_result> delivered;
    bool on_main_thread = false;
    const auto main_thread = std::this_thread::get_id();
    start_authorization_code_exchange(session,
        context_callback<cv_license_mgr_result>(job_system::runloop,
            [&](cv_license_mgr_result result) {
                on_main_thread = std::this_thread::get_id() == main_thread;
                delivered = std::move(result);
            }),
        code, test_verifier, nullptr);
    pump_or_abort([&] { return delivered.has_value(); });
    EXPECT_TRUE(on_main_thread);
    EXPECT_EQ(delivered->kind, kind::ok);
    EXPECT_FALSE(delivered->error.has_value() && delivered->error->failed());

    const auto held = held_credentials();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->claims["sub"].asString(), standin_user {}.sub);
    EXPECT_EQ(held->refresh_token.rfind(form_characters, 0), 0u);
    EXPECT_EQ(held->store_folder, base);
    EXPECT_TRUE(held->avatar_path.empty());
    pump_or_abort([&] { return delegate.has("accepted:Test Pilot"); });

    // One token request, then exactly one key-set fetch before the check; the check found the fresh cache.
    EXPECT_EQ(identity_requests(request_paths(2)),
        (std::vector<std::string> { "POST /oauth2/token", "GET /.well-known/jwks.json" }));
    EXPECT_EQ(identity().code_grants_served(), 1);
    EXPECT_EQ(mode_of(base + "store"), 0700);
    EXPECT_EQ(mode_of(store_file(token_file_name)), 0600);
    EXPECT_EQ(mode_of(store_file(key_set_cache_name)), 0600);
    std::string access;
    std::string refresh;
    ASSERT_TRUE(token_file_read(base, access, refresh).ok());
    EXPECT_EQ(access, held->access_token);
    EXPECT_EQ(refresh, held->refresh_token);

    // The refresh grant carries the refresh token with the same characters.
    const auto refreshed = run_held<credentials_or_result>(
        [&](session_hold& hold) { return refresh_credentials(session, nullptr, *held, hold); });
    const auto* renewed = std::get_if<cv_license_mgr_credentials>(&refreshed);
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(identity().refresh_grants_served(), 1);
    EXPECT_NE(renewed->refresh_token, held->refresh_token);
    EXPECT_EQ(requests_to("/.well-known/jwks.json", 2), 2);

    const std::string log = log_text();
    for (const std::string& secret : { code, std::string(test_verifier), held->refresh_token, held->access_token,
             renewed->refresh_token, renewed->access_token }) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(sign_in_percent_encode(secret)), std::string::npos) << secret;
    }
}

TEST_F(grants_fixture, refused_codes_give_their_kinds_and_log_lines)
{
    struct refusal {
        const char* name;
        std::function<std::string()> make_code; // sets up the refusal and gives the code to present
        std::string verifier;
        kind expected;
        int status; // of the transfer's error; 0: a transport failure
        const char* log_line;
    };
    const std::string challenge = standin_pkce_challenge(test_verifier);
    const std::vector<refusal> refusals = {
        { "expired", [&] { return identity().issue_code(challenge, sign_in_redirect_uri(), -30); }, test_verifier,
            kind::expired, 400, "Failed to get Access Token. Access Code is expired!" },
        { "unknown", [] { return std::string("no-such-code"); }, test_verifier, kind::invalid, 400,
            "Failed to get Access Token. Access Code is invalid!" },
        { "wrong verifier", [&] { return identity().issue_code(challenge, sign_in_redirect_uri()); },
            std::string(43, 'A'), kind::invalid, 400, "Failed to get Access Token. Access Code is invalid!" },
        { "server error",
            [&] {
                add_fault(R"({"path": "/oauth2/token", "kind": "status", "status": 503})");
                return identity().issue_code(challenge, sign_in_redirect_uri());
            },
            test_verifier, kind::failed, 503, "Failed to get Access Token. Http Code is: 503" },
        { "no reply",
            [&] {
                add_fault(R"({"path": "/oauth2/token", "kind": "cut", "at": 0})");
                return identity().issue_code(challenge, sign_in_redirect_uri());
            },
            test_verifier, kind::failed, 0, "Failed to get Access Token. Http Code is: 0" },
    };
    std::vector<std::string> secrets = { test_verifier, std::string(43, 'A') };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string code = r.make_code();
        secrets.push_back(code);
        const cv_license_mgr_result result = run(exchange_authorization_code(session, code, r.verifier, nullptr));
        EXPECT_EQ(result.kind, r.expected);
        ASSERT_TRUE(result.error.has_value());
        if (r.status != 0)
            EXPECT_TRUE(result.error->is(err_domain_http, r.status)) << result.error->code;
        else
            EXPECT_EQ(result.error->domain(), static_cast<uint32_t>(err_domain_curl)) << result.error->code;
        EXPECT_TRUE(contains(ident_lines(), r.log_line));
        server().clear_faults();
    }
    // The refusals are logged (the HTTP client's lines too) without the codes or the verifiers.
    const std::string log = log_text();
    for (const std::string& secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(sign_in_percent_encode(secret)), std::string::npos) << secret;
    }
    // Nothing was fetched, accepted or stored.
    EXPECT_EQ(requests_to("/.well-known/jwks.json"), 0);
    EXPECT_FALSE(held_credentials());
    EXPECT_FALSE(std::filesystem::exists(store_file(token_file_name)));
}

TEST_F(grants_fixture, tokens_that_fail_the_check_are_refused_after_the_key_set_was_refreshed)
{
    struct bad_tokens {
        const char* name;
        std::function<void()> arrange;
        int error;
        int key_set_fetches; // by this grant: one before the check, one more when the signature fails
    };
    const std::vector<bad_tokens> cases = {
        { "no access token", [&] { identity().set_token_reply_override(R"({"refresh_token": "r"})"); },
            err_app_jwt_exception, 1 },
        { "reply not JSON", [&] { identity().set_token_reply_override("<html>sign-in</html>"); }, err_app_jwt_exception,
            1 },
        { "wrong issuer", [&] { identity().set_token_shape({ .issuer = "https://identity.elsewhere.example" }); },
            err_app_jwt_verification, 1 },
        { "wrong audience", [&] { identity().set_token_shape({ .audience = "0123456789abcdef0123456789abcdef" }); },
            err_app_jwt_verification, 1 },
        { "foreign key", [&] { identity().set_token_shape({ .foreign_key = true }); }, err_app_jwt_signature, 2 },
    };
    int fetches = 0;
    for (const bad_tokens& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::filesystem::remove(store_file(key_set_cache_name));
        const cv_license_mgr_result result = sign_in();
        EXPECT_EQ(result.kind, kind::failed);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_TRUE(result.error->is(err_domain_app, c.error)) << result.error->code;
        fetches += c.key_set_fetches;
        EXPECT_EQ(requests_to("/.well-known/jwks.json", fetches), fetches);
        EXPECT_TRUE(std::filesystem::exists(store_file(key_set_cache_name)));
        EXPECT_TRUE(contains(ident_lines(), "Access or Refresh Token failed validity check!"));
        identity().set_token_shape({});
        identity().set_token_reply_override("");
    }
    EXPECT_FALSE(held_credentials());
    EXPECT_FALSE(std::filesystem::exists(store_file(token_file_name)));
    EXPECT_FALSE(delegate.has("accepted:Test Pilot"));
}

TEST_F(grants_fixture, a_cancelled_grant_sends_nothing_and_an_aborted_refresh_is_cancelled)
{
    cancel_ref cancel = cancel_ref::create();
    cancel.cancel();
    const std::string code = identity().issue_code(standin_pkce_challenge(test_verifier), sign_in_redirect_uri());
    const cv_license_mgr_result result = run(exchange_authorization_code(session, code, test_verifier, cancel.get()));
    EXPECT_EQ(result.kind, kind::cancelled);
    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(requests_to("/oauth2/token"), 0);

    // The refresh grant runs under its caller's hold and aborts its transfer: cancelled, with libcurl's 42.
    ASSERT_EQ(sign_in().kind, kind::ok);
    const auto held = held_credentials();
    ASSERT_TRUE(held);
    const auto refreshed = run_held<credentials_or_result>(
        [&](session_hold& hold) { return refresh_credentials(session, cancel.get(), *held, hold); });
    const auto* failure = std::get_if<cv_license_mgr_result>(&refreshed);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind, kind::cancelled);
    ASSERT_TRUE(failure->error.has_value());
    EXPECT_TRUE(failure->error->is(err_domain_curl, 42)) << failure->error->code;
    EXPECT_EQ(identity().refresh_grants_served(), 0);
}

TEST_F(grants_fixture, refused_refreshes_are_expired_and_printed)
{
    ASSERT_EQ(sign_in().kind, kind::ok);
    const auto held = held_credentials();
    ASSERT_TRUE(held);

    identity().revoke_refresh_tokens();
    testing::internal::CaptureStdout();
    const auto refused = run_held<credentials_or_result>(
        [&](session_hold& hold) { return refresh_credentials(session, nullptr, *held, hold); });
    const std::string printed = testing::internal::GetCapturedStdout();
    const auto* failure = std::get_if<cv_license_mgr_result>(&refused);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind, kind::expired);
    ASSERT_TRUE(failure->error.has_value());
    EXPECT_TRUE(failure->error->is(err_domain_http, 400));
    EXPECT_NE(printed.find("Refresh Error Code is: 400\n Response is: {"), std::string::npos) << printed;
    EXPECT_TRUE(contains(ident_lines(), "Refresh Error Code is: 400"));

    // New tokens from another issuer fail the check: expired, with the check's error.
    ASSERT_EQ(sign_in().kind, kind::ok);
    const auto again = held_credentials();
    ASSERT_TRUE(again);
    identity().set_token_shape({ .issuer = "https://identity.elsewhere.example" });
    const auto unchecked = run_held<credentials_or_result>(
        [&](session_hold& hold) { return refresh_credentials(session, nullptr, *again, hold); });
    const auto* refusal = std::get_if<cv_license_mgr_result>(&unchecked);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, kind::expired);
    ASSERT_TRUE(refusal->error.has_value());
    EXPECT_TRUE(refusal->error->is(err_domain_app, err_app_jwt_verification));
    EXPECT_TRUE(contains(ident_lines(), "Access or Refresh Token failed validity check!"));
}

TEST_F(grants_fixture, the_printed_refresh_error_hides_a_registered_secret)
{
    ASSERT_EQ(sign_in().kind, kind::ok);
    const auto held = held_credentials();
    ASSERT_TRUE(held);

    // The stand-in's refusal says "unknown or revoked refresh token"; its redaction by keys leaves the
    // description alone, so a registered value standing in it shows what the filter adds.
    const std::string secret = "revoked refresh token";
    UTL_output_filter_add_secret(secret);
    identity().revoke_refresh_tokens();
    testing::internal::CaptureStdout();
    const auto refused = run_held<credentials_or_result>(
        [&](session_hold& hold) { return refresh_credentials(session, nullptr, *held, hold); });
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(std::get_if<cv_license_mgr_result>(&refused), nullptr);
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    EXPECT_NE(printed.find("Refresh Error Code is: 400\n Response is: {"), std::string::npos) << printed;
    EXPECT_NE(printed.find("unknown or {redacted}"), std::string::npos) << printed;
}

TEST_F(grants_fixture, the_key_set_fetch_writes_only_a_key_set)
{
    ASSERT_TRUE(key_set_cache_write(base, identity().jwks_text()));
    const std::string cached = read_whole_file(store_file(key_set_cache_name));
    auto fetch = [&](cancel_handle* cancel) {
        return run_held<err_code_t>([&](session_hold& hold) { return fetch_key_set(base, cancel, hold); });
    };

    // A 200 reply that is no key set, a server error, and a slow endpoint given up: the cache stays as it was.
    add_fault(R"({"path": "/.well-known/jwks.json", "kind": "status", "status": 200})");
    EXPECT_TRUE(fetch(nullptr).is(err_domain_app, err_app_jwks_invalid));
    add_fault(R"({"path": "/.well-known/jwks.json", "kind": "status", "status": 500})");
    EXPECT_TRUE(fetch(nullptr).is(err_domain_http, 500));
    EXPECT_TRUE(contains(ident_lines(), "JWKS Error Code is: 500"));
    add_fault(R"({"path": "/.well-known/jwks.json", "kind": "delay", "seconds": 300})");
    cancel_ref cancel = cancel_ref::create();
    cancel.cancel();
    EXPECT_TRUE(fetch(cancel.get()).is(err_domain_curl, 42));
    server().clear_faults();
    EXPECT_EQ(read_whole_file(store_file(key_set_cache_name)), cached);

    // After a rotation the fetch replaces the cache with the set the service now serves.
    ASSERT_TRUE(identity().rotate_key(standin_key_rotation::new_kid).ok());
    EXPECT_TRUE(fetch(nullptr).ok());
    std::string now_cached;
    ASSERT_TRUE(key_set_cache_read(base, now_cached).ok());
    EXPECT_EQ(now_cached, identity().jwks_text());
}

TEST(secret_service_address, plain_http_is_only_for_this_computer)
{
    struct address_case {
        const char* address;
        bool allowed;
    };
    const address_case cases[] = {
        { "https://identity.corvida.example", true },
        { "HTTPS://identity.corvida.example:8443/base", true },
        { "http://127.0.0.1", true },
        { "http://127.0.0.1:8080", true },
        { "HTTP://LocalHost:9/path?x=1", true },
        { "http://localhost/", true },
        { "http://[::1]:8443", true },
        { "http://[::1]", true },
        { "http://identity.corvida.example", false },
        { "http://10.0.0.1:80", false },
        { "http://127.0.0.1.example.com", false },
        { "http://localhost.example.com/", false },
        { "http://localhost@identity.corvida.example", false },
        { "http://user:secret@127.0.0.1:80", false },
        { "http://127.0.0.1:80x", false },
        { "http://[::1].example.com", false },
        { "http://[::2]:80", false },
        { "http://", false },
        { "ftp://127.0.0.1", false },
        { "", false },
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.address);
        const err_code_t checked = check_secret_service_address(c.address, "--identity_server");
        EXPECT_EQ(checked.ok(), c.allowed);
        if (checked.failed()) {
            EXPECT_EQ(checked.message.rfind("--identity_server ", 0), 0u) << checked.message;
            EXPECT_EQ(checked.message.find("secret"), std::string::npos) << "the user part is never shown";
        }
    }
    // A password holding a '#', '?' or '/' is a user part as well, never a host to name.
    for (const char* address : { "http://[u:secretK7Lm3#x@127.0.0.1:80", "http://u:secretK7Lm3?x@127.0.0.1:80",
             "http://u:secretK7/Lm3@localhost:80", "http://user:secret@127.0.0.1:80" }) {
        SCOPED_TRACE(address);
        const std::string message = check_secret_service_address(address, "--identity_server").message;
        EXPECT_NE(message.find("with a user part"), std::string::npos) << message;
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
    EXPECT_EQ(check_secret_service_address("http://identity.corvida.example/x", "--identity_server").message,
        "--identity_server uses plain http:// to identity.corvida.example: the sign-in's codes and tokens would "
        "travel in clear; use https:// (plain http:// is only for 127.0.0.1, localhost or [::1])");
}

TEST_F(grants_fixture, an_identity_service_in_clear_gets_no_code_verifier_or_token)
{
    ASSERT_EQ(sign_in().kind, kind::ok);
    const auto held = held_credentials();
    ASSERT_TRUE(held);
    const int requests_before = static_cast<int>(request_paths().size());

    UTL_http_service_settings settings = UTL_http_get_service_settings();
    settings.identity_server = "http://identity.corvida.example";
    UTL_http_set_service_settings(settings);
    const auto is_refusal = [](const std::optional<err_code_t>& error) {
        return error && error->failed() && error->message.find("--identity_server uses plain http://") == 0;
    };

    const cv_license_mgr_result granted = run(exchange_authorization_code(session, "code", test_verifier, nullptr));
    EXPECT_EQ(granted.kind, kind::failed);
    EXPECT_TRUE(is_refusal(granted.error));
    const auto refreshed = run_held<credentials_or_result>(
        [&](session_hold& hold) { return refresh_credentials(session, nullptr, *held, hold); });
    const auto* failure = std::get_if<cv_license_mgr_result>(&refreshed);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind, kind::failed);
    EXPECT_TRUE(is_refusal(failure->error));
    EXPECT_TRUE(is_refusal(
        run_held<err_code_t>([&](session_hold& hold) { return fetch_key_set(base, nullptr, hold); })));
    EXPECT_TRUE(contains(ident_lines(), "--identity_server uses plain http:// to identity.corvida.example"));
    EXPECT_EQ(static_cast<int>(request_paths().size()), requests_before);
    // The stored pair is kept: the address is the fault, not the account.
    EXPECT_TRUE(held_credentials().has_value());
}
