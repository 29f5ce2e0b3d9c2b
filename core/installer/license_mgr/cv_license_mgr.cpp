/*
 * Runs a sign-in session whose state in cv_license_mgr is guarded by a serial executor: a task
 * posts itself, owns the session while it keeps a session_hold, and lets the next entry run on
 * release. A start reads the stored credentials, accepts or refreshes them and reports to the
 * delegate on the run loop; an end cancels the handles and clears the state. Two flags track this:
 * m_session_running_EXTERNAL changes at the moment of the start or end call,
 * m_session_running_INTERNAL only when that call's task gets its turn. Token requests and store
 * copies enter the same queue, so they need a running session.
 */
#include "core/installer/license_mgr/cv_license_mgr.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/dir_tree.h"
#include "core/files/file_ops.h"
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/sign_in_values.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/installer/signed_urls.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/types/command_line_options.h"
#include "platform/private_file.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <vector>

// ---- The task model ------------------------------------------------------------------------------------------

session_hold::session_hold(serial_executor* executor)
    : m_executor(executor)
{
    // The hold has its own reference, so the executor outlives a task that still has to pass the
    // turn on.
    if (m_executor)
        m_executor->add_reference();
}

// Passes the turn to the next entry and drops the reference. The exchange leaves null behind, so a
// second call does nothing and the turn is never passed on twice.
void session_hold::release()
{
    if (serial_executor* executor = std::exchange(m_executor, nullptr)) {
        executor->run_next();
        executor->release();
    }
}

// Runs callable in the given context by way of a context_callback; the bool exists only because
// that type carries a value, and it is ignored.
void sign_in_post(uint8_t context, std::function<void()> callable)
{
    context_callback<bool> callback(context, [callable = std::move(callable)](bool) { callable(); });
    callback(true);
}

const char* cv_license_mgr_result_kind_name(cv_license_mgr_result_kind kind)
{
    switch (kind) {
    case cv_license_mgr_result_kind::ok:
        return "ok";
    case cv_license_mgr_result_kind::cancelled:
        return "cancelled";
    case cv_license_mgr_result_kind::failed:
        return "failed";
    case cv_license_mgr_result_kind::no_user:
        return "no_user";
    case cv_license_mgr_result_kind::expired:
        return "expired";
    case cv_license_mgr_result_kind::invalid:
        return "invalid";
    }
    return "unknown";
}

// ---- The session object -------------------------------------------------------------------------------------------

cv_license_mgr::cv_license_mgr()
    : m_executor(serial_executor::create())
{
}

// The executor's reference goes last, after the handles and the credentials whose use it orders.
cv_license_mgr::~cv_license_mgr()
{
    m_session_cancel.reset();
    m_startup_refresh.reset();
    m_periodic_refresh.reset();
    m_avatar.reset();
    m_credentials.reset();
    if (m_executor)
        m_executor->release();
}

// The session that the overloads without a session argument work on. The first call creates it,
// and the language makes that creation happen once even when threads race for it.
cv_license_mgr& get_license_mgr()
{
    // Never destroyed: tasks still queued on worker threads at exit may reach it while static destructors run.
    static cv_license_mgr* session = new cv_license_mgr;
    return *session;
}

void license_mgr_debug(const cv_license_mgr& session, const char* format, ...)
{
    if (!session.m_debug)
        return;
    va_list args;
    va_start(args, format);
    debug_log_vprintf(0, "IDENT", format, args);
    va_end(args);
}

// Queues a report for the delegate on the run loop, where m_delegate is also set and cleared. The
// report is dropped if the session has ended by the time it runs.
void post_to_delegate(cv_license_mgr& session, std::function<void(cv_license_mgr_delegate&)> report)
{
    // Copied now, not read when the report runs: a later start puts a new handle into
    // m_session_cancel, and a report of the old session must not pass as one of the new.
    cancel_ref guard = session.m_session_cancel;
    sign_in_post(job_system::runloop, [&session, guard = std::move(guard), report = std::move(report)] {
        if (guard.is_cancelled() || !session.m_delegate)
            return;
        report(*session.m_delegate);
    });
}

// ---- Entering the session -----------------------------------------------------------------------------------------

sign_in_task<session_hold> session_enter(cv_license_mgr& session, uint8_t context)
{
    // For callers that may enter only a running session: a stopped one is a programming error
    // here, whereas session_enter_unless_cancelled returns nullopt for it.
    if (!session.m_session_running_EXTERNAL.load())
        assert_failed("m_session_running_EXTERNAL", __FILE__, __LINE__);
    // From here on this task has the turn, so the hold is made at once; without it nothing would
    // let the next entry run.
    co_await session.m_executor->post(context);
    session_hold hold(session.m_executor);
    // Tested again because an end may have had its turn while this task waited.
    if (!session.m_session_running_INTERNAL.load())
        assert_failed("m_session_running_INTERNAL", __FILE__, __LINE__);
    co_return std::move(hold);
}

sign_in_task<std::optional<session_hold>> session_enter_unless_cancelled(
    cv_license_mgr& session, uint8_t context, cancel_ref cancel)
{
    // A session that is ending counts as a cancel: its end clears the flag at once but cancels the schedules'
    // and the avatar's handles only once it holds the executor, and a task that wakes in between (a timer, a
    // finished download) must end quietly rather than bring the program down.
    if (cancel.is_cancelled() || !session.m_session_running_EXTERNAL.load())
        co_return std::nullopt;
    co_await session.m_executor->post(context);
    session_hold hold(session.m_executor);
    // A handle cancelled while we waited, or an end that ran meanwhile and tore the session down: the executor
    // goes on to the next entry at once.
    if (cancel.is_cancelled() || !session.m_session_running_INTERNAL.load()) {
        hold.release();
        co_return std::nullopt;
    }
    co_return std::optional<session_hold>(std::move(hold));
}

// ---- Remaining lifetime and the refresh interval ----------------------------------------------------------------

float access_token_seconds_left(const std::string& access_token)
{
    // An expiry that cannot be read yields -1, which callers testing for more than 0 take as
    // expired and which auth_refresh_interval_for turns into the shortest interval.
    jwt_time_point expiry;
    if (jwt_get_expiry(access_token, expiry).failed()) {
        debug_log_printf(3, "IDENT", "Error getting AUTH expiration date! This should not happen!");
        return -1.0f;
    }
    return jwt_seconds_until(expiry);
}

// The less time is left, the sooner the next refresh. Each bound belongs to the longer step: 599
// seconds left give 30, exactly 600 give 600, 700000 (a little over eight days) give 5400, and
// twelve days or more give 86400. Expired tokens, with a negative rest, also get 30.
float auth_refresh_interval_for(float remaining_seconds)
{
    if (remaining_seconds < 600.0f)
        return 30.0f;
    if (remaining_seconds < 86400.0f)
        return 600.0f;
    if (remaining_seconds < 604800.0f)
        return 1800.0f;
    if (remaining_seconds < 1036800.0f)
        return 5400.0f;
    return 86400.0f;
}

float auth_refresh_interval(const cv_license_mgr_credentials& credentials)
{
    return auth_refresh_interval_for(access_token_seconds_left(credentials.access_token));
}

// ---- Accepting credentials ------------------------------------------------------------------------------------------

sign_in_task<err_code_t> accept_credentials(
    cv_license_mgr& session, cv_license_mgr_credentials credentials, session_hold& hold, bool persist, bool announce)
{
    // Read before the assignment below, after which m_credentials is always set and a first
    // sign-in would look like a renewal.
    const bool had_credentials = session.m_credentials.has_value();
    // The refresh schedule and the avatar download belong to the credentials being replaced, so
    // both are cancelled before the new ones go in.
    session.m_periodic_refresh.cancel_and_reset();
    session.m_avatar.cancel_and_reset();
    session.m_credentials = std::move(credentials);
    debug_log_printf(1, "IDENT", "Accepting user");

    // The write's result is ignored: credentials that could not be saved still serve the running
    // session.
    if (persist)
        (void)co_await resume_on(job_system::background_back, write_token_file(*session.m_credentials, hold));

    // Only the step from no user to a user is announced; a renewal for a session that already has
    // credentials passes silently. Start-up passes announce as false because on_session_started
    // carries the user itself.
    if (announce && !had_credentials) {
        std::optional<cv_license_mgr_user> user = co_await user_claims_from_credentials(session);
        if (user)
            post_to_delegate(session, [user](cv_license_mgr_delegate& delegate) {
                delegate.on_user_accepted(user);
                UTL_notifiable::notify_all(sign_in_message, sign_in_user_accepted, nullptr);
            });
    }

    fetch_user_avatar(session);

    // A new handle for the new schedule, since the previous one was cancelled above. The interval
    // comes from the token just accepted.
    session.m_periodic_refresh = cancel_ref::create();
    schedule_auth_refresh(
        session, "long-term", session.m_periodic_refresh, auth_refresh_interval(*session.m_credentials), true);
    co_return err_no_error;
}

// ---- Start and end ------------------------------------------------------------------------------------------------

namespace {

// The user's id for debug output. A "sub" claim that is missing, not a string or not a UUID comes
// out as the UUID of sixteen zero bytes.
std::string user_id_text(const Json::Value& claims)
{
    const Json::Value& sub = claims["sub"];
    const std::optional<std::array<uint8_t, 16>> id = sub.isString() ? uuid_from_string(sub.asString()) : std::nullopt;
    return uuid_to_string(id ? *id : std::array<uint8_t, 16> {});
}

// The start's own turn on the executor. It cannot use session_enter, which requires the INTERNAL
// flag that is only set here. base_folder is taken by value because the coroutine outlives the
// caller's reference.
UTL_detached_coroutine run_session_start(
    cv_license_mgr& session, std::string base_folder, cv_license_mgr_delegate* delegate)
{
    co_await session.m_executor->post(job_system::runloop);
    session_hold hold(session.m_executor);
    if (session.m_session_running_INTERNAL.exchange(true))
        assert_failed("!m_session_running_INTERNAL", __FILE__, __LINE__);
    session.m_delegate = delegate;
    session.m_base_folder = std::move(base_folder);

    std::optional<cv_license_mgr_user> user;
    license_mgr_debug(session, "Getting auth credentials from disk...");
    credentials_or_error stored = co_await read_token_file(session.m_base_folder, session.m_session_cancel.get(), hold);

    if (const err_code_t* error = std::get_if<err_code_t>(&stored)) {
        // No stored login is the ordinary case of a signed-out user and is not logged as an error.
        // With either kind of error the token file is deleted and user stays empty.
        if (error->is(err_domain_app, err_app_jwt_not_found)) {
            license_mgr_debug(session, "No login credentials found");
        } else {
            license_mgr_debug(session, "Unexpected user error");
            (void)log_ident_error(*error);
        }
        (void)co_await delete_token_file(session, hold);
    } else {
        cv_license_mgr_credentials credentials = std::get<cv_license_mgr_credentials>(std::move(stored));
        if (session.m_debug) {
            const float left = access_token_seconds_left(credentials.access_token);
            license_mgr_debug(session, "%s credentials for user %s found on disk", left > 0 ? "Good" : "Expired",
                user_id_text(credentials.claims).c_str());
        }
        bool have_user = true;
        // A token that is still alive is accepted at once, so the start does not wait for the
        // network. It is not written back, having just come from the file; a refresh is scheduled
        // with 5.0f instead of the interval worked out from its lifetime.
        if (access_token_seconds_left(credentials.access_token) > 0) {
            (void)co_await accept_credentials(session, std::move(credentials), hold, false, false);
            session.m_startup_refresh = cancel_ref::create();
            schedule_auth_refresh(session, "startup", session.m_startup_refresh, 5.0f, false);
        } else {
            // An expired token is of no use until renewed, so here the start waits for the refresh
            // before it reports a user.
            license_mgr_debug(session, "Attempting to refresh credentials");
            credentials_or_result refreshed
                = co_await refresh_credentials(session, session.m_session_cancel.get(), std::move(credentials), hold);
            if (auto* renewed = std::get_if<cv_license_mgr_credentials>(&refreshed)) {
                // Persisted this time, because the file still holds the expired credentials.
                license_mgr_debug(session, "async OAUTH2 token refresh succeeded");
                (void)co_await accept_credentials(session, std::move(*renewed), hold, true, false);
            } else {
                const cv_license_mgr_result& result = std::get<cv_license_mgr_result>(refreshed);
                if (result.kind == cv_license_mgr_result_kind::cancelled) {
                    license_mgr_debug(session, "async OAUTH2 token refresh cancelled");
                    have_user = false;
                } else if (result.is_failure()) {
                    const err_code_t error = result.error.value_or(err_no_error);
                    license_mgr_debug(session, "async OAUTH2 token refresh failed: %s", error_to_string(error).c_str());
                    (void)log_ident_error(error);
                    // Posted before the on_session_started report below, which then carries no
                    // user.
                    post_to_delegate(session, [](cv_license_mgr_delegate& delegate) { delegate.on_refresh_failed(); });
                    have_user = false;
                }
            }
        }
        if (have_user)
            user = co_await user_claims_from_credentials(session);
    }

    // Posted whether or not a user was found, so the delegate learns that the start is over; only
    // an end in the meantime suppresses it.
    post_to_delegate(session, [&session, user](cv_license_mgr_delegate& delegate) {
        license_mgr_debug(session, "Session Started");
        delegate.on_session_started(user);
    });
    hold.release();
}

// The end's turn on the executor: it waits for the entries ahead of it, then clears what they
// shared.
UTL_detached_coroutine run_session_end(cv_license_mgr& session)
{
    co_await session.m_executor->post(job_system::background_back);
    session_hold hold(session.m_executor);
    if (!session.m_session_running_INTERNAL.exchange(false))
        assert_failed("m_session_running_INTERNAL", __FILE__, __LINE__);
    session.m_credentials.reset();
    session.m_startup_refresh.cancel_and_reset();
    session.m_periodic_refresh.cancel_and_reset();
    session.m_avatar.cancel_and_reset();

    // m_delegate is used on the run loop, so it is cleared there too and no queued report can see
    // it change halfway.
    co_await job_resume_on(job_system::runloop);
    // Taken while the executor is still held: a new start waiting behind this end sets m_delegate
    // in its own turn, and a later exchange could wipe out that new delegate.
    cv_license_mgr_delegate* delegate = std::exchange(session.m_delegate, nullptr);
    hold.release();
    // Called directly, since post_to_delegate would drop the report: the session's cancel handle
    // is already cancelled.
    if (delegate)
        delegate->on_session_ended();
    license_mgr_debug(session, "Session Ended");
}

} // namespace

void start_sign_in_session(cv_license_mgr& session, const std::string& base_folder, cv_license_mgr_delegate* delegate)
{
    if (get_command_line_options().has_option("--debug_license_mgr"))
        session.m_debug = true;
    license_mgr_debug(session, "Calling for session START");
    const bool session_was_running = session.m_session_running_EXTERNAL.exchange(true);
    if (session_was_running)
        assert_failed("!session_was_running", __FILE__, __LINE__);
    // Must exist before the start task is launched, which hands it to the file read and the
    // refresh and guards its reports with it.
    session.m_session_cancel = cancel_ref::create();
    run_session_start(session, base_folder, delegate);
}

void start_sign_in_session(const std::string& base_folder, cv_license_mgr_delegate* delegate)
{
    start_sign_in_session(get_license_mgr(), base_folder, delegate);
}

void end_sign_in_session(cv_license_mgr& session)
{
    license_mgr_debug(session, "Calling for session END");
    // Cleared before anything is queued, so session_enter_unless_cancelled turns new tasks away
    // from now on.
    const bool session_was_running = session.m_session_running_EXTERNAL.exchange(false);
    if (!session_was_running)
        assert_failed("session_was_running", __FILE__, __LINE__);
    // Cancelled outside the executor on purpose of order: a start still waiting in a read or
    // refresh holds the turn, and the end queued below gets its own only after that.
    session.m_session_cancel.cancel();
    run_session_end(session);
}

void end_sign_in_session() { end_sign_in_session(get_license_mgr()); }

// ---- The access token and the store copy ------------------------------------------------------------------------

namespace {

sign_in_task<std::optional<std::string>> held_access_token(cv_license_mgr& session)
{
    // The token is copied under the hold and the turn given up before returning. Empty means
    // nobody is signed in; the remaining lifetime is not checked, so the token may have expired.
    session_hold hold = co_await session_enter(session, job_system::run_inline);
    std::optional<std::string> token;
    if (session.m_credentials)
        token = session.m_credentials->access_token;
    hold.release();
    co_return token;
}

UTL_detached_coroutine run_request_access_token(
    cv_license_mgr& session, context_callback<std::optional<std::string>> callback)
{
    std::optional<std::string> token = co_await held_access_token(session);
    callback(std::move(token));
}

// Narrows every folder of the tree to 0700: a copy makes its folders with the default mode, and the store's
// folders must stay the user's own wherever they are copied to. The files keep their 0600 through the copy.
err_code_t make_tree_private(const std::string& folder)
{
    // The folder needs its trailing slash, because the names below are appended to it directly.
    if (const int e = platform_create_private_folder(folder); e != 0)
        return err_from_errno(e, folder);
    std::vector<std::string> names;
    std::vector<int32_t> kinds;
    (void)FILE_get_directory(folder, list_all, names, kinds);
    for (const std::string& name : names) {
        const std::string path = folder + name + "/";
        // Only subfolders are followed, and the first one that cannot be narrowed ends the walk
        // with its error.
        if (FILE_is_dir(path))
            TRY_ERR(make_tree_private(path));
    }
    return err_no_error;
}

err_code_t copy_store(const std::string& base_folder, const std::string& install_folder)
{
    // Both folders need a trailing slash: "/apps/corvida/" gives "/apps/corvida/Output/store/". An
    // Output folder that already exists is no error.
    const std::string output = install_folder + "Output/";
    if (const err_code_t e = FILE_create_dir_tree(output); e.is_failure_except_exists())
        return e;
    const std::string target = output + "store/";
    // Private before anything lands in it, so there is no moment at which a token file sits in an open folder.
    if (const int e = platform_create_private_folder(target); e != 0)
        return err_from_errno(e, target);
    TRY_ERR(FILE_copy_dir_recursive(base_folder + "store/", target));
    return make_tree_private(target);
}

UTL_detached_coroutine run_copy_store_to_install(
    cv_license_mgr& session, std::string install_folder, context_callback<cv_license_mgr_result> callback)
{
    // The turn is kept through the whole copy, so an entry that would write new tokens waits and
    // cannot change the store halfway.
    session_hold hold = co_await session_enter(session, job_system::runloop);
    cv_license_mgr_result result;
    if (!session.m_credentials) {
        result = cv_license_mgr_result::make(cv_license_mgr_result_kind::no_user);
    } else if (const err_code_t e = copy_store(session.m_base_folder, install_folder); e.failed()) {
        result = cv_license_mgr_result::make(cv_license_mgr_result_kind::failed, e);
    }
    callback(std::move(result));
    hold.release();
}

} // namespace

void request_access_token(cv_license_mgr& session, context_callback<std::optional<std::string>> callback)
{
    run_request_access_token(session, std::move(callback));
}

void copy_store_to_install(
    cv_license_mgr& session, const std::string& install_folder, context_callback<cv_license_mgr_result> callback)
{
    run_copy_store_to_install(session, install_folder, std::move(callback));
}

access_token_services session_access_token_services(cv_license_mgr& session)
{
    // Captures the session by reference, so the session must outlive the returned services. A
    // stopped session is answered with nullopt here because session_enter would assert on it.
    return { .request_token = [&session](access_token_callback callback) {
        if (!session.is_running()) {
            callback(std::nullopt);
            return;
        }
        // The token is a bearer token: whoever reads it on the way may use it.
        if (const err_code_t address = check_signing_service_address(); address.failed()) {
            debug_log_printf(3, "IDENT", "The access token is not handed out: %s", error_to_string(address).c_str());
            callback(std::nullopt);
            return;
        }
        // The token arrives later on the run loop, while the two refusals above call back at once
        // on the caller's thread; a caller must cope with both.
        request_access_token(session,
            context_callback<std::optional<std::string>>(job_system::runloop,
                [callback = std::move(callback)](std::optional<std::string> token) { callback(token); }));
    } };
}
