#pragma once
// Whether a token pair is trustworthy, keeping the access token fresh, and signing out.
//
// - verify_access_token: the access token's RS256 signature against the identity service's key set (the key-set
//   cache first, the network once when the cached set does not verify it), its issuer and audience (the
//   configured identity server and the installer's client id), and the claims the session relies on ("sub", and
//   "orrinth" with "name" and "email").
// - verify_credentials: a verified pair as a credentials record (an expired access token with a good signature
//   is accepted here; the session refreshes it).
// - ensure_fresh_access_token, schedule_auth_refresh: refresh when the token has expired, and on the schedule of
//   auth_refresh_interval (30 s to a day, by the token's remaining lifetime).
// - log_out / start_log_out: forget the user and delete the token file.
//
// Tasks of the session's task model (sign_in_tasks.h). Log lines in category "IDENT"; the schedule's lines only
// with the session's debug flag.

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/serial_executor.h"
#include "core/types/err_code.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// No error when the access token is trusted: signed by a key of the set, RS256, within its dates, from the
// configured issuer for the installer's client, with "sub" and an "orrinth" object holding "name" and "email".
// At most one key-set fetch: 20027 when no key set can be had, 20019 when the signature fails against the cached
// and the fetched set, 20021 when the fetched set cannot be read back; the check's own error otherwise (20023
// expired, 20020 wrong issuer or audience, 20024 and 20025 for the claims). An expired token is 20023 only when
// its issuer and audience are right too (20020 otherwise): the session keeps expired tokens and refreshes them.
sign_in_task<err_code_t> verify_access_token(
    std::string base_folder, cancel_handle* cancel, std::string access_token, session_hold& hold);

// verify_access_token (20023 accepted), then the record: claims, tokens, no avatar, the base folder.
sign_in_task<credentials_or_error> verify_credentials(std::string base_folder, cancel_handle* cancel,
    std::string access_token, std::string refresh_token, session_hold& hold);

// The user of the held credentials: "name", "email", "nickname" of the "orrinth" claim, the id from "sub" (16 zero
// bytes when "sub" is not UUID text), the avatar path. None when no credentials are held. Runs under the
// caller's hold.
sign_in_task<std::optional<cv_license_mgr_user>> user_claims_from_credentials(cv_license_mgr& session);

// ok when the held access token has time left; otherwise refreshes and accepts (persist, announce). no_user
// (20030) without credentials; a failed refresh gives its result and tells the delegate (on_refresh_failed).
sign_in_task<cv_license_mgr_result> ensure_fresh_access_token(
    cv_license_mgr& session, cancel_handle* cancel, session_hold& hold);

// Detached: waits `delay` seconds of frame time, then refreshes (and accepts) under the session; a periodic
// schedule retries a failed refresh every auth_refresh_interval until it succeeds or is cancelled. Ends at once
// without a cancel handle. `name` ("startup", "long-term") is for the log only.
void schedule_auth_refresh(cv_license_mgr& session, std::string name, cancel_ref cancel, float delay, bool periodic);

// Signs the user out: deletes the token file, forgets the credentials, cancels the refresh schedules and the
// avatar fetch, and tells the delegate (on_user_logged_out) and the notifiables (message 8, parameter 2). ok, or
// failed with the deletion error (the user is forgotten all the same; nothing is reported). Enters the session
// itself (context 5).
sign_in_task<cv_license_mgr_result> log_out(cv_license_mgr& session);

// Detached: awaits log_out and invokes the callback with the result on the callback's context.
void start_log_out(cv_license_mgr& session, context_callback<cv_license_mgr_result> callback);

// ---- The refresh timer --------------------------------------------------------------------------------------

// How a refresh schedule waits: `co_await wait(seconds, context)` resumes that many seconds of the frame timer
// from now, on the context. The program's start-up installs the shell's frame-timer wait (ktim_wait,
// core/ui/ktim_wait.h); tests install a timed_wait_queue they advance themselves. With no record installed a
// schedule cannot wait: it logs an error and ends.
struct auth_refresh_timer_services {
    std::function<timed_wait_queue::awaiter(float seconds, uint8_t context)> wait {};
};
