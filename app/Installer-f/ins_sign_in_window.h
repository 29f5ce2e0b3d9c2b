#pragma once
// ins_sign_in_window: what the sign-in screen holds while the user signs in to the account: the identity
// service's pages in the program's own browser window ("Corvida Identity Login", owned by the main window), with
// the sign-in's logic (sign_in_window: the authorisation code flow with PKCE on the loopback redirect, the code
// exchange, the login-complete page) on the browser host that ins_browser_services makes.
//
// While the window is open the main window takes no input: a modal window of the toolkit's modal layer stands in
// front of it (an empty one; the modal barrier behind it catches every click and key), and goes with the sign-in
// window.
//
// The delegate is told once how the sign-in ended: on_complete (kind ok once the session accepted the user; the
// login-complete page is then loading) or on_error (the browser could not start, among others when no display or
// engine is there, or a page could not be loaded); and, as often as the user asks, on_closed (the window's close
// box: the window stays until its owner destroys it). A redirect that does not carry this sign-in's state is
// refused and logged by the attempt, which goes on waiting: it never ends the sign-in and is not reported. Every
// report is delivered from a runloop task, never from inside the constructor or one of the browser's or the
// attempt's calls, so the owner may destroy the window from a callback. Destroying it ends the attempt and closes
// the browser; no callback arrives after that.
//
// Main thread only. One window at a time (the loopback listener has one receiver slot).

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/types/UTL_services.h"
#include "core/web_view/browser_host.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class sign_in_window;
class gui_widget_controller;

struct identity_login_delegate {
    std::function<void(const cv_license_mgr_result& result)> on_complete {};
    std::function<void(const std::string& message)> on_error {};
    std::function<void()> on_closed {};
};

// How the program makes the browser of a sign-in window: a window of the title and size, owned by and centred on
// the main window. The program fills it at start-up with the engine's host; tests fill it with their own. Empty,
// or a host that reports itself unhealthy: the sign-in ends in on_error.
struct ins_browser_services {
    std::function<std::unique_ptr<browser_host>(const std::string& title, int width, int height)> create_host {};
};
using ins_browser_seam = UTL_services<ins_browser_services>;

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
    // The browser; null when none could be made.
    browser_host* host() const { return m_host.get(); }
    // The modal window that keeps the main window from taking input while this one is open.
    gui_widget_controller* blocker() const { return m_blocker; }

    // The open sign-in window (the latest made and not yet destroyed), or none: what the scripted UI commands reach.
    static ins_sign_in_window* open_window();

private:
    // Hands the report to the delegate from a runloop task, unless the window has been destroyed by then.
    void deliver(std::function<void(identity_login_delegate&)> report);
    // The first of on_complete and on_error only.
    void deliver_end(std::function<void(identity_login_delegate&)> report);

    identity_login_delegate m_delegate;
    cancel_ref m_alive; // cancelled by the destructor: guards the queued reports
    std::unique_ptr<browser_host> m_host;
    std::unique_ptr<sign_in_window> m_window;
    gui_widget_controller* m_blocker = nullptr; // owned by the floating-window manager while it shows it
    std::string m_no_url;
    bool m_ended = false; // one final report only
};
