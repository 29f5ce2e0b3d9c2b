#pragma once
// cv_license_mgr: the sign-in session, the program's single record of the signed-in account.
//
// The wizard's sign-in step starts it when entered and ends it when left. On start it restores the account from
// the token file (refreshing an expired access token), builds the user record and reports to the step's delegate.
// While it runs it accepts new credentials (after the browser sign-in or a refresh), keeps the periodic refresh
// scheduled, starts the avatar fetch, hands the access token to the download steps that request signed URLs,
// and copies its store folder into a new installation.
//
// Every operation is a task of the sign-in's task model (sign_in_tasks.h). The session's fields change only
// under a session_hold, except where an operation says otherwise. Reports to the delegate are main-thread
// runloop tasks guarded by the session cancel handle, which the session end cancels: a report posted before the
// end (or before a restart) is dropped.
//
// Where the program would show the sign-in window, the session offers a seam (cv_license_mgr_sign_in_services):
// whoever presents the identity service's authorise page fills it (the headless install prints the address).

#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/types/UTL_services.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <json/value.h>
#include <optional>
#include <string>
#include <variant>

// The accepted credentials. Built by the token checks and kept by value.
struct access_token_services;

struct cv_license_mgr_credentials {
    Json::Value claims; // the access token's payload
    std::string access_token; // a JWT
    std::string refresh_token; // opaque
    std::string avatar_path; // empty until the avatar fetch sets it
    std::string store_folder; // the base folder the credentials were read or obtained with (ends with '/')
};

// The record the sign-in step shows.
struct cv_license_mgr_user {
    std::string name; // claims "orrinth"."name"
    std::string email; // claims "orrinth"."email"
    std::string nickname; // claims "orrinth"."nickname"
    std::array<uint8_t, 16> user_id {}; // from the "sub" claim
    std::string avatar_path; // copied from the credentials
};

using credentials_or_error = std::variant<cv_license_mgr_credentials, err_code_t>;
using credentials_or_result = std::variant<cv_license_mgr_credentials, cv_license_mgr_result>;

// Implemented by the wizard's sign-in step. Every call is made on the main thread; all but on_session_ended come
// from runloop tasks that check the session cancel handle first.
class cv_license_mgr_delegate {
public:
    virtual void on_session_started(std::optional<cv_license_mgr_user> user) = 0;
    virtual void on_user_accepted(std::optional<cv_license_mgr_user> user) = 0; // always holds the user
    virtual void on_refresh_failed() = 0; // stored credentials had expired and could not be refreshed
    virtual void on_user_logged_out() = 0;
    virtual void on_session_ended() = 0; // the delegate is no longer referenced

protected:
    ~cv_license_mgr_delegate() = default;
};

// UTL_notifiable message of the sign-in, and its parameters.
inline constexpr int32_t sign_in_message = 8;
inline constexpr int32_t sign_in_user_accepted = 0;
inline constexpr int32_t sign_in_avatar_changed = 1;
inline constexpr int32_t sign_in_logged_out = 2;

class cv_license_mgr {
public:
    cv_license_mgr();
    // Releases the handles and the executor and drops the credentials; writes nothing.
    ~cv_license_mgr();
    cv_license_mgr(const cv_license_mgr&) = delete;
    cv_license_mgr& operator=(const cv_license_mgr&) = delete;

    // Set while a session has been started and not ended (the caller-side flag).
    bool is_running() const { return m_session_running_EXTERNAL.load(); }
    // Signed in: credentials are held. Read under the hold, or on the main thread for a glance.
    bool has_credentials() const { return m_credentials.has_value(); }

    std::atomic<bool> m_session_running_INTERNAL { false }; // changed under the hold
    std::atomic<bool> m_session_running_EXTERNAL { false }; // changed by the caller of start and end
    bool m_debug = false; // "--debug_license_mgr": every IDENT debug line; never cleared
    std::optional<cv_license_mgr_credentials> m_credentials;
    serial_executor* m_executor = nullptr; // counted; serialises the session's tasks
    cv_license_mgr_delegate* m_delegate = nullptr; // not owned; set by the start, cleared by the end
    cancel_ref m_session_cancel; // replaced at every start, cancelled by the end; guards delegate reports
    cancel_ref m_startup_refresh; // the one-time "startup" refresh
    cancel_ref m_periodic_refresh; // the periodic "long-term" refresh
    cancel_ref m_avatar; // the running avatar fetch; set while one has been started for the held credentials
    std::string m_base_folder; // where "store/" lives; ends with '/'
};

// The program's one session.
cv_license_mgr& get_license_mgr();

// A debug line of the sign-in (level 0, "IDENT"), written only when the session's debug flag is set.
void license_mgr_debug(const cv_license_mgr& session, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// ---- Entering the session ---------------------------------------------------------------------------------------

// Asserts that the session is running, queues the awaiting task on the session's executor for the context and,
// once it holds the executor, asserts the internal flag; yields the hold.
sign_in_task<session_hold> session_enter(cv_license_mgr& session, uint8_t context);
// None without entering when the handle is already cancelled or the session is ending (not running); none,
// handing the executor on at once, when it was cancelled while waiting; otherwise as session_enter. An empty
// handle never counts as cancelled.
sign_in_task<std::optional<session_hold>> session_enter_unless_cancelled(
    cv_license_mgr& session, uint8_t context, cancel_ref cancel);

// ---- Session lifecycle ------------------------------------------------------------------------------------------

// Detached. base_folder ends with '/': the installation's "Output/" folder, or the temporary folder before an
// installation exists. Starting a running session is a failed assertion.
void start_sign_in_session(cv_license_mgr& session, const std::string& base_folder, cv_license_mgr_delegate* delegate);
void start_sign_in_session(const std::string& base_folder, cv_license_mgr_delegate* delegate);
// Detached. Ending a session that is not running is a failed assertion.
void end_sign_in_session(cv_license_mgr& session);
void end_sign_in_session();

// Awaited, under the caller's hold: takes the credentials (see the table of callers in the session's source),
// writes the token file when persist, announces a newly signed-in user when announce, restarts the avatar fetch
// and the periodic refresh. Always success.
sign_in_task<err_code_t> accept_credentials(
    cv_license_mgr& session, cv_license_mgr_credentials credentials, session_hold& hold, bool persist, bool announce);

// Seconds until the next periodic refresh for the held access token's remaining lifetime r: r < 600 → 30,
// r < 86400 → 600, r < 604800 → 1800, r < 1036800 → 5400, else 86400 (r = -1 when the expiry cannot be read).
float auth_refresh_interval(const cv_license_mgr_credentials& credentials);
// The same mapping from a remaining lifetime.
float auth_refresh_interval_for(float remaining_seconds);

// Remaining lifetime of an access token in whole seconds (negative when past); -1 with the IDENT error line
// "Error getting AUTH expiration date! This should not happen!" when the expiry cannot be read.
float access_token_seconds_left(const std::string& access_token);

// Detached. Calls back with a copy of the held access token, or none when signed out. The token is handed out as
// it is held: no lifetime check, no refresh. The session must be running.
void request_access_token(cv_license_mgr& session, context_callback<std::optional<std::string>> callback);

// Detached, entered on the main thread: copies "store/" of the base folder into "Output/store/" of the
// installation folder (ends with '/'). no_user when signed out; failed with the copy's error. Callers check
// is_running() first.
void copy_store_to_install(
    cv_license_mgr& session, const std::string& install_folder, context_callback<cv_license_mgr_result> callback);

// The record through which request_access_token (core/installer/signed_urls.h), which the download steps call,
// answers with the session's token while a session runs (none otherwise). None either, with an error line, while
// the signing service's address would carry the token in clear (check_signing_service_address, token_grants.h).
// The program installs it once, on the main thread (UTL_services<access_token_services>).
access_token_services session_access_token_services(cv_license_mgr& session);

// Reports to the delegate from a runloop task, unless the session cancel handle has been cancelled by then.
void post_to_delegate(cv_license_mgr& session, std::function<void(cv_license_mgr_delegate&)> report);

// ---- The avatar ---------------------------------------------------------------------------------------------------

// Detached; started by accept_credentials. Downloads the picture named by claims "orrinth"."avatar", checks its
// size and type before decoding, masks it round, writes "store/<user id>/avatar.png" and sets the avatar path
// (message 8, parameter 1). A failed download or a bad picture keeps a picture of an earlier run, or the empty
// path.
void fetch_user_avatar(cv_license_mgr& session);

// The largest avatar body accepted; a larger one is refused before decoding.
inline constexpr uint64_t avatar_max_body_bytes = 4ull << 20;
// The largest width or height of an avatar picture.
inline constexpr int32_t avatar_max_dimension = 1024;

// The round mask: alpha byte of each RGBA pixel (rows of width pixels, 4 bytes each) set for a circle of radius
// width/2 centred on the picture; colour bytes stay.
void avatar_round_mask(uint8_t* rgba, int32_t width, int32_t height);

// ---- The sign-in window's seam -------------------------------------------------------------------------------------

// What presents the identity service's sign-in page to the user. The program's sign-in window will fill it; the
// headless install fills show_authorize_page by printing the address for the user to open in a browser.
struct cv_license_mgr_sign_in_services {
    std::function<void(const std::string& authorize_url)> show_authorize_page {};
};
using cv_license_mgr_sign_in_seam = UTL_services<cv_license_mgr_sign_in_services>;
