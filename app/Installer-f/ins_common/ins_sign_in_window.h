#pragma once
// ins_sign_in_window: what the sign-in screen holds while the user signs in to the account: the program's own
// browser window (sign_in_window on a browser_host) on the identity service's authorise page.
//
// The host comes from ins_browser_services, which the program fills at start-up with the embedded web view
// (ins_install_browser_services); a run without it (no engine here) reports that the browser could not be
// created. While the window is open the main window takes no input (ins_browser_blocker_services puts a blocker
// in front of it), a page behind HTTP basic authentication asks for a user name and password in the services'
// prompt over the window (in attended runs), and the user-interface test commands reach its page
// (cli_browser_services).
//
// The delegate is told once how the sign-in ended (on_complete, with kind ok once the session accepted the
// user; the window then shows the identity service's login-complete page until its owner destroys it), or that
// the browser failed (on_error), and each time the user asks to close the window (on_closed). A browser failure
// after the end (the page's process gone, the login-complete page not loaded) leaves the result as it was: it is
// logged and told as on_closed, once, for the window has nothing left to show. A redirect that does
// not carry this sign-in's state is refused and logged by the attempt, which goes on waiting: it never ends the
// sign-in and is not reported. Every report is delivered from a runloop task, never from inside the constructor
// or one of the window's calls, so the owner may destroy the window from a callback. Destroying it ends the
// attempt and closes the browser window; no callback arrives after that.
//
// Main thread only. One window at a time (the loopback listener has one receiver slot).

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/types/UTL_services.h"
#include "core/web_view/browser_host.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class gui_floating_window_mgr;
class gui_widget_controller;
class sign_in_window;
struct cli_browser_services;

struct identity_login_delegate {
    std::function<void(const cv_license_mgr_result& result)> on_complete {};
    std::function<void(const std::string& message)> on_error {};
    std::function<void()> on_closed {};
};

// How the program makes its browser windows: a host for a window of the title and size, owned by the main
// window. Empty: the program has no embedded browser.
struct ins_browser_services {
    std::function<std::unique_ptr<browser_host>(const std::string& title, int width, int height)> create_host {};
    // Puts a blocker in front of the main window that takes its input; the returned function removes it. Empty:
    // nothing to block (no main window).
    std::function<std::function<void()>()> block_main_window {};
    // Asks the user for the credentials a page of host's window needs (HTTP basic authentication), in a prompt
    // over that window: none when declined or when nobody can be asked (no display). Empty: such pages are
    // refused at once.
    std::function<std::optional<browser_credentials>(browser_host& host, const std::string& uri)> prompt_credentials {};
};
using ins_browser_seam = UTL_services<ins_browser_services>;

// The blocker's screen name (its controller's debug name).
inline constexpr const char* ins_browser_blocker_name = "Browser window blocker";

// Puts an empty window of the modal layer in front of every window of the manager, so that the manager's modal
// barrier (which dims what lies behind the front modal window and takes its mouse and keys) covers the main
// window, and blocks the main window's own input (gfx_window::block_input: no presses, no close box) while it
// goes on drawing. The returned function takes both away again; call it at most once, while the manager lives.
std::function<void()> ins_block_main_window(gui_floating_window_mgr& manager);

class ins_sign_in_window {
public:
    // The session must be running.
    ins_sign_in_window(cv_license_mgr& session, identity_login_delegate delegate);
    ~ins_sign_in_window();
    ins_sign_in_window(const ins_sign_in_window&) = delete;
    ins_sign_in_window& operator=(const ins_sign_in_window&) = delete;

    // The user closed the window (its close box); reported through on_closed.
    void close_requested();

    // The page this sign-in shows; empty when none could be made.
    const std::string& authorize_url() const;
    // The window's host; null when the program has no embedded browser.
    browser_host* host() const { return m_host.get(); }

private:
    // Hands the report to the delegate from a runloop task, unless the window has been destroyed by then.
    void deliver(std::function<void(identity_login_delegate&)> report);
    void end_with_error(const std::string& message);

    identity_login_delegate m_delegate;
    cancel_ref m_alive; // cancelled by the destructor: guards the queued reports
    std::unique_ptr<browser_host> m_host;
    std::unique_ptr<sign_in_window> m_window;
    std::function<void()> m_unblock; // removes the main window's blocker
    std::unique_ptr<UTL_scoped_services<cli_browser_services>> m_test_access;
    std::optional<cv_license_mgr_result> m_refused; // the attempt ended in its constructor
    bool m_ended = false; // one final report only
    bool m_closing_after_end = false; // a failure after the end has asked the owner to close the window
};
