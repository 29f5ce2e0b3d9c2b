#pragma once
// The account sign-in step and its screen.
//
// any_identity_login stands in the wizards before the steps that download from the content network. Entering it
// starts the account session (ending and restarting one that runs), which restores a stored sign-in or not;
// Continue is enabled once the session reports a signed-in user. Back ends the session; moving forward keeps it
// running for the later steps. The step's screen, ins_ui_identity_controller, shows one of three pages: a wait
// message while the session starts, the sign-in page with "Launch Login Browser", or the signed-in account's
// name and email with "Logout".
//
// The session reports to the step through a small relay that holds the step's lifetime, so that no report, not
// even the session's end, reaches a step that has been destroyed; destroying the step ends the session it
// started. The screen's sign-in window (ins_sign_in_window) is destroyed with the screen, and its callbacks never
// outlive it. Neither shows nor logs a token: the screen shows the account's name and email only.
//
// Main thread only.

#include "app/Installer-f/ins_common/ins_sign_in_window.h"
#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/installer/license_mgr/cv_license_mgr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Which flow the step stands in: a new installation has no installation folder yet.
enum identity_login_flavour : int32_t {
    identity_login_new_install = 0,
    identity_login_update = 1,
    identity_login_scenery = 2,
};

// What the step's session reads and writes its store in (ends with '/'): "Output/" of the installation folder
// (ins_install_folder) for an update or a scenery change; for a new installation the installer's private data
// folder (sign_in_private_base_folder: the store never sits in a temporary folder), else the user's private
// temporary folder. Empty when neither exists.
std::string ins_identity_storage_folder(int32_t flavour);

// The step's sign-in states.
enum identity_login_state : int32_t {
    identity_login_starting = 0, // the session is starting
    identity_login_no_user = 1,
    identity_login_signed_in = 2,
};

class any_identity_login final : public wizard_func, public cv_license_mgr_delegate {
public:
    any_identity_login(wizard_container& container, int32_t flavour, cv_license_mgr& session = get_license_mgr());
    // Ends the session when it is still the one this step started.
    ~any_identity_login() override;

    // Back to the previous step always; Continue only while signed in.
    wizard_func* poll(wizard_display_state& state) override;
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    // Ends a running session (the state returns to "starting") and starts a new one on the storage folder.
    wizard_func* enter() override;
    // Back ends the session. Always allowed.
    int32_t can_leave(wizard_leave_reason reason) override;
    // Back passes over the step when the manifest came from the DVD.
    int32_t skip_on_back() override;

    // The session's reports.
    void on_session_started(std::optional<cv_license_mgr_user> user) override;
    void on_user_accepted(std::optional<cv_license_mgr_user> user) override;
    void on_refresh_failed() override { }
    void on_user_logged_out() override;
    void on_session_ended() override { }

    int32_t flavour() const { return m_flavour; }
    int32_t sign_in_state() const { return m_state; }
    bool signed_in() const { return m_signed_in; }
    const std::optional<cv_license_mgr_user>& user() const { return m_user; }
    // The folder the last enter started the session on.
    const std::string& storage_folder() const { return m_storage_folder; }

private:
    // Cancels the reports of the session this step started and ends it.
    void end_session();

    cv_license_mgr& m_session;
    int32_t m_flavour;
    bool m_signed_in = false;
    int32_t m_state = identity_login_starting;
    std::optional<cv_license_mgr_user> m_user;
    cancel_ref m_session_cancel; // the cancel handle of the start this step made; empty when none
    std::string m_storage_folder;
};

// The sign-in step's screen. Controls: id 0 the page switcher (state + 1), id 9 the error frame's squisher (1
// while an error text is shown). Commands "Launch Login Browser" and "Logout".
class ins_ui_identity_controller final : public gui_layout_widget_controller {
public:
    ins_ui_identity_controller(std::function<int32_t()> state, std::function<std::optional<cv_license_mgr_user>()> user,
        cv_license_mgr& session = get_license_mgr());
    ~ins_ui_identity_controller() override;

    float get_value(int32_t id) override;
    // Destroys the sign-in window.
    void on_close() override;

    // The commands, as the buttons run them.
    void launch_login_browser();
    void logout();

    const std::string& error_text() const { return m_error_text; }
    // The running sign-in, or none.
    ins_sign_in_window* sign_in_window() const { return m_window.get(); }
    // "Name: …\nEmail: …" of the signed-in user, empty without one.
    std::string user_text() const;

private:
    void close_window();

    std::function<int32_t()> m_state;
    std::function<std::optional<cv_license_mgr_user>()> m_user;
    cv_license_mgr& m_session;
    std::string m_error_text;
    std::unique_ptr<ins_sign_in_window> m_window;
    cancel_ref m_alive; // guards the completions this screen hands out; cancelled when it closes
};
