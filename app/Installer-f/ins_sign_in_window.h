#pragma once
// ins_sign_in_window: what the sign-in screen holds while the user signs in to the account.
//
// Today it runs a sign_in_attempt (the authorisation code flow with PKCE on the loopback redirect, without a
// window of its own) and shows the identity service's authorise page through the session's sign-in seam
// (cv_license_mgr_sign_in_seam). When nothing fills the seam, the page opens in the system's web browser
// (shell_open). The embedded browser window will take this object's place with the same delegate.
//
// The delegate is told once how the sign-in ended (on_complete, with kind ok once the session accepted the
// user), or that the page could not be shown (on_error), or that the user closed the window (on_closed). A
// redirect that does not carry this sign-in's state is refused and logged by the attempt, which goes on waiting:
// it never ends the sign-in and is not reported. Every report is delivered from a runloop task, never from inside
// the constructor or one of the attempt's calls, so the owner may destroy the window from a callback.
// Destroying it ends the attempt; no callback arrives after that.
//
// Main thread only. One window at a time (the loopback listener has one receiver slot).

#include "core/installer/license_mgr/cv_license_mgr.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class sign_in_attempt;

struct identity_login_delegate {
    std::function<void(const cv_license_mgr_result& result)> on_complete {};
    std::function<void(const std::string& message)> on_error {};
    std::function<void()> on_closed {};
};

class ins_sign_in_window {
public:
    // The session must be running.
    ins_sign_in_window(cv_license_mgr& session, identity_login_delegate delegate);
    ~ins_sign_in_window();
    ins_sign_in_window(const ins_sign_in_window&) = delete;
    ins_sign_in_window& operator=(const ins_sign_in_window&) = delete;

    // The user closed the window (its close button); reported through on_closed.
    void close_requested();

    // The page this sign-in shows; empty when none could be made.
    const std::string& authorize_url() const;

private:
    // Hands the report to the delegate from a runloop task, unless the window has been destroyed by then.
    void deliver(std::function<void(identity_login_delegate&)> report);

    identity_login_delegate m_delegate;
    std::unique_ptr<sign_in_attempt> m_attempt;
    cancel_ref m_alive; // cancelled by the destructor: guards the queued reports
    std::optional<cv_license_mgr_result> m_refused; // the attempt ended in its constructor
    bool m_ended = false; // one final report only
};
