/*
 * Decides whether an access token can back the session, and keeps the held pair fresh until the
 * user logs out. verify_credentials turns a token pair into a record once verify_access_token has
 * checked it against the cached key set or, after one fetch, a newer one. Renewal has two routes,
 * ensure_fresh_access_token on demand and the detached loop behind schedule_auth_refresh on a
 * timer; both give a copy of m_credentials to refresh_credentials and pass a new record on to
 * accept_credentials. m_credentials is the state they share, so work on it runs under a
 * session_hold, handed in by the caller or taken in run_schedule and log_out.
 */
#include "core/installer/license_mgr/token_checks.h"

#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/sign_in_values.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/types/UTL_services.h"

#include <utility>

namespace {

// "sub", then "orrinth" with "name" and "email": the claims the session builds its user from.
err_code_t check_user_claims(const std::string& access_token)
{
    // One variable serves both lookups: the value of "sub" is overwritten, as its presence is
    // enough, and the checks below look at "orrinth". That lookup must stay the last one before
    // them.
    Json::Value value;
    if (const err_code_t sub = jwt_get_claim_value(access_token, "sub", value); sub.failed())
        return sub;
    if (const err_code_t account = jwt_get_claim_value(access_token, "orrinth", value); account.failed())
        return account;
    // jsoncpp's isMember expects an object or null, so a claim that is, say, a string has to be
    // turned away before the member test.
    if (!value.isObject())
        return err_app(err_app_jwt_claim_type);
    if (!value.isMember("name") || !value.isMember("email"))
        return err_app(err_app_jwt_claim_missing);
    return err_no_error;
}

// One pass of the loop waits, enters the session and tries one refresh. A failed refresh leads to
// another pass when `periodic` is set; every other outcome ends the coroutine. The name and the
// cancel handle are taken by value and so live in the coroutine's frame after the caller has
// returned, while `session` is a reference and has to outlive the schedule.
UTL_detached_coroutine run_schedule(
    cv_license_mgr& session, std::string name, cancel_ref cancel, float delay, bool periodic)
{
    license_mgr_debug(session, "Scheduling %s AUTH refresh (%s) in %f seconds", periodic ? "periodic" : "one-time",
        name.c_str(), static_cast<double>(delay));
    if (!cancel)
        co_return;
    for (;;) {
        if (cancel.is_cancelled()) {
            license_mgr_debug(session, "Scheduled AUTH refresh (%s) was cancelled", name.c_str());
            co_return;
        }
        const auto timer = UTL_services<auth_refresh_timer_services>::get();
        if (!timer->wait) {
            debug_log_printf(
                3, "IDENT", "No frame timer to wait on: the AUTH refresh (%s) is not scheduled.", name.c_str());
            co_return;
        }
        co_await timer->wait(delay, job_system::background_back);
        license_mgr_debug(session, "Periodic AUTH refresh (%s) beginning", name.c_str());

        // A cancel during the wait is noticed here, since the check at the top of the loop ran
        // before it. Entering after the wait leaves the session open to other operations during
        // the delay.
        std::optional<session_hold> entered
            = co_await session_enter_unless_cancelled(session, job_system::run_inline, cancel);
        if (!entered) {
            license_mgr_debug(session, "Scheduled AUTH refresh (%s) was cancelled while waiting for scheduled interval",
                name.c_str());
            co_return;
        }
        session_hold hold = std::move(*entered);
        // Log out and the session end cancel the schedule before they drop the credentials; a schedule that finds
        // none has nothing to refresh.
        if (!session.m_credentials) {
            license_mgr_debug(session, "Scheduled AUTH refresh (%s) was cancelled", name.c_str());
            co_return;
        }

        // The record is passed by value, so the refresh works on a copy and a failure leaves
        // m_credentials as it was for the next try.
        credentials_or_result refreshed
            = co_await refresh_credentials(session, cancel.get(), *session.m_credentials, hold);
        if (auto* fresh = std::get_if<cv_license_mgr_credentials>(&refreshed)) {
            license_mgr_debug(session, "Periodic AUTH refresh (%s) succeeded", name.c_str());
            // Accepting schedules the next "long-term" refresh and cancels this schedule.
            (void)co_await accept_credentials(session, std::move(*fresh), hold, true, true);
            co_return;
        }
        const cv_license_mgr_result& failure = std::get<cv_license_mgr_result>(refreshed);
        if (failure.kind == cv_license_mgr_result_kind::cancelled) {
            license_mgr_debug(session, "Periodic AUTH refresh (%s) cancelled", name.c_str());
            co_return;
        }
        // A result's error is optional; a failure that carries none is printed as err_no_error
        // instead of reading an empty optional.
        const std::string error_text = error_to_string(failure.error.value_or(err_no_error));
        if (!periodic) {
            license_mgr_debug(session, "Scheduled AUTH refresh (%s) failed with: %s. Not asked to retry.", name.c_str(),
                error_text.c_str());
            co_return;
        }
        // m_credentials still holds the old token here, so the new delay follows from what is left
        // of that token's lifetime and can differ from the delay first asked for.
        delay = auth_refresh_interval(*session.m_credentials);
        license_mgr_debug(session, "Periodic AUTH refresh failed with: %s. Trying again in %f seconds",
            error_text.c_str(), static_cast<double>(delay));
        // Given up before the loop goes back to the timer, so that log_out, for one, can enter
        // during the next delay.
        hold.release();
    }
}

UTL_detached_coroutine run_log_out(cv_license_mgr& session, context_callback<cv_license_mgr_result> callback)
{
    cv_license_mgr_result result = co_await log_out(session);
    callback(std::move(result));
}

} // namespace

// The three attempts have fixed roles: 0 reads the cached key set, 1 downloads a new one, 2 reads
// the cache again. With no file on disk, attempt 0 moves on, 1 fetches and stores, and 2 checks
// the token against the stored set. When the cached set verifies the token, attempt 0 returns and
// no request is sent.
sign_in_task<err_code_t> verify_access_token(
    std::string base_folder, cancel_handle* cancel, std::string access_token, session_hold& hold)
{
    const jwt_expected_parties parties = identity_expected_parties();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt == 1) {
            debug_log_printf(1, "IDENT", "Updating keystore cache from network...");
            const err_code_t fetched = co_await fetch_key_set(base_folder, cancel, hold);
            // Any fetch error, an aborted transfer included, becomes err_app_jwks_not_found, even
            // when attempt 0 had found a set and failed on the signature.
            if (fetched.failed()) {
                debug_log_printf(2, "IDENT", "Keystore could not be fetched from network. Unable to verify AUTH JWT!");
                co_return err_app(err_app_jwks_not_found);
            }
            continue;
        }
        debug_log_printf(1, "IDENT", "Getting keystore from disk...");
        text_or_error cached = co_await resume_on(job_system::background_back, read_key_set_cache(base_folder, hold));
        const std::string* key_set = std::get_if<std::string>(&cached);
        if (!key_set) {
            debug_log_printf(1, "IDENT", "Keystore not found on disk!");
            continue;
        }
        const err_code_t valid = jwt_check_validity(access_token, *key_set, parties);
        // The cached set may be older than the key that signed the token, so a mismatch earns one
        // more set. By attempt 2 the fetch has been made and the mismatch is the answer.
        if (valid.is(err_domain_app, err_app_jwt_signature)) {
            if (attempt == 2)
                co_return valid;
            debug_log_printf(1, "IDENT", "Couldn't verify JWT signature. Trying new keystore.");
            continue;
        }
        if (valid.is(err_domain_app, err_app_jwt_expired)) {
            // The signature held; an expired token must still come from the identity service for this installer,
            // because the session keeps it and refreshes it.
            if (const err_code_t parties_ok = jwt_check_parties(access_token, parties); parties_ok.failed())
                co_return parties_ok;
            co_return valid;
        }
        if (valid.failed())
            co_return valid;
        co_return check_user_claims(access_token);
    }
    // Reached when attempt 2 still finds no key set to read, for instance because the cache write,
    // whose result fetch_key_set drops, did not succeed.
    co_return err_app(err_app_jwt_exception);
}

sign_in_task<credentials_or_error> verify_credentials(std::string base_folder, cancel_handle* cancel,
    std::string access_token, std::string refresh_token, session_hold& hold)
{
    // The token goes in as a copy, because its text is still needed below for the claims, the
    // expiry and the record.
    const err_code_t verified = co_await verify_access_token(base_folder, cancel, access_token, hold);
    if (verified.failed() && !verified.is(err_domain_app, err_app_jwt_expired))
        co_return credentials_or_error(verified);
    cv_license_mgr_credentials credentials;
    if (const err_code_t claims = jwt_get_claims(access_token, credentials.claims); claims.failed())
        co_return credentials_or_error(claims);
    // The expiry is not stored; reading it refuses a token whose expiry cannot be read before a
    // record is built from it.
    jwt_time_point expiry;
    if (const err_code_t read = jwt_get_expiry(access_token, expiry); read.failed())
        co_return credentials_or_error(read);
    credentials.access_token = std::move(access_token);
    credentials.refresh_token = std::move(refresh_token);
    credentials.store_folder = std::move(base_folder);
    co_return credentials_or_error(std::move(credentials));
}

sign_in_task<std::optional<cv_license_mgr_user>> user_claims_from_credentials(cv_license_mgr& session)
{
    if (!session.m_credentials)
        co_return std::optional<cv_license_mgr_user>();
    const cv_license_mgr_credentials& credentials = *session.m_credentials;
    // `credentials` is const, so this is jsoncpp's const operator[]: an absent "orrinth" yields a
    // null value and adds nothing to the claims.
    const Json::Value& account = credentials.claims["orrinth"];
    cv_license_mgr_user user;
    user.name = json_text_member(account, "name");
    user.email = json_text_member(account, "email");
    user.nickname = json_text_member(account, "nickname");
    // A "sub" that is not UUID text leaves the id at zero; the claim's presence is all that verification asks.
    if (auto id = uuid_from_string(json_text_member(credentials.claims, "sub")))
        user.user_id = *id;
    user.avatar_path = credentials.avatar_path;
    co_return std::optional<cv_license_mgr_user>(std::move(user));
}

sign_in_task<cv_license_mgr_result> ensure_fresh_access_token(
    cv_license_mgr& session, cancel_handle* cancel, session_hold& hold)
{
    if (!session.m_credentials)
        co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::no_user, err_app(err_app_no_user));
    // The limit is strict: half a second left counts as fresh, exactly 0 leads to a refresh.
    if (access_token_seconds_left(session.m_credentials->access_token) > 0.0f)
        co_return cv_license_mgr_result::ok();

    credentials_or_result refreshed = co_await refresh_credentials(session, cancel, *session.m_credentials, hold);
    if (auto* fresh = std::get_if<cv_license_mgr_credentials>(&refreshed)) {
        (void)co_await accept_credentials(session, std::move(*fresh), hold, true, true);
        co_return cv_license_mgr_result::ok();
    }
    // Reached for any result other than new credentials, a cancelled refresh included. The held
    // credentials stay in place, so a later call can try again.
    post_to_delegate(session, [](cv_license_mgr_delegate& delegate) { delegate.on_refresh_failed(); });
    co_return std::get<cv_license_mgr_result>(std::move(refreshed));
}

void schedule_auth_refresh(cv_license_mgr& session, std::string name, cancel_ref cancel, float delay, bool periodic)
{
    run_schedule(session, std::move(name), std::move(cancel), delay, periodic);
}

sign_in_task<cv_license_mgr_result> log_out(cv_license_mgr& session)
{
    session_hold hold = co_await session_enter(session, job_system::runloop);
    debug_log_printf(1, "IDENT", "Logging user out");
    const err_code_t deleted = co_await delete_token_file(session, hold);
    session.m_credentials.reset();
    session.m_startup_refresh.cancel_and_reset();
    session.m_periodic_refresh.cancel_and_reset();
    session.m_avatar.cancel_and_reset();
    if (deleted.failed())
        co_return cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, deleted);
    // The notifiables are told from inside the posted function, so they hear of the log-out after
    // the delegate has handled it.
    post_to_delegate(session, [](cv_license_mgr_delegate& delegate) {
        delegate.on_user_logged_out();
        UTL_notifiable::notify_all(sign_in_message, sign_in_logged_out, nullptr);
    });
    co_return cv_license_mgr_result::ok();
}

void start_log_out(cv_license_mgr& session, context_callback<cv_license_mgr_result> callback)
{
    run_log_out(session, std::move(callback));
}
