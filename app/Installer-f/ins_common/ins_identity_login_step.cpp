/*
 * Signs the user in to an account as one step of the install wizard. On entry the step ends a
 * session that is still running, picks the store's folder and starts a session of its own, whose
 * reports come back through a relay that may outlive the step. The reports set the step's state,
 * user and signed-in flag; poll() opens Continue by the flag, and the screen asks for the state to
 * choose one of its three pages. The screen owns the browser sign-in window and handles only its
 * failures and closing, since a success reaches the step through the session.
 */
#include "app/Installer-f/ins_common/ins_identity_login_step.h"

#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/paths.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/thread/job_system.h"
#include "core/types/translate.h"

#include <cstdio>

namespace {

// The session's delegate on the step's behalf. The session references its delegate until it reports its end,
// which may come after the step is gone (the wizard destroyed while the end is queued): the relay forwards only
// while the step lives, and deletes itself with the end's report, the last the session makes.
class session_relay final : public cv_license_mgr_delegate {
public:
    // Holds a plain pointer and a weak watch on the step's lifetime, so a waiting relay does not
    // keep the step alive.
    explicit session_relay(any_identity_login& step)
        : m_step(&step)
        , m_alive(step.lifetime())
    {
    }

    void on_session_started(std::optional<cv_license_mgr_user> user) override
    {
        if (any_identity_login* step = live())
            step->on_session_started(std::move(user));
    }
    void on_user_accepted(std::optional<cv_license_mgr_user> user) override
    {
        if (any_identity_login* step = live())
            step->on_user_accepted(std::move(user));
    }
    void on_refresh_failed() override
    {
        if (any_identity_login* step = live())
            step->on_refresh_failed();
    }
    void on_user_logged_out() override
    {
        if (any_identity_login* step = live())
            step->on_user_logged_out();
    }
    void on_session_ended() override
    {
        if (any_identity_login* step = live())
            step->on_session_ended();
        // Has to stay the last statement, as no member may be touched after it. It runs whether or
        // not the step still lives, otherwise the relay would leak.
        delete this;
    }

private:
    // Private, so the relay can be neither a local variable nor deleted from outside; it has to be
    // created with new.
    ~session_relay() = default;
    // Asked anew for each report, because the step may go away between two of them. The check
    // holds only if the step is not destroyed between it and the call that follows.
    any_identity_login* live() const { return m_alive.expired() ? nullptr : m_step; }

    any_identity_login* m_step; // not owned; valid while m_alive has not expired
    std::weak_ptr<const void> m_alive;
};

// Ids that get_value() answers for. They must differ from each other and from the page ids 1 to 3
// set in the screen's constructor.
constexpr int32_t page_switcher_id = 0;
constexpr int32_t error_squisher_id = 9;

} // namespace

std::string ins_identity_storage_folder(int32_t flavour)
{
    // The folder name is appended directly, so ins_install_folder has to end in a slash. An empty
    // one is passed on as empty; otherwise the result would be "Output/" relative to the working
    // directory.
    if (flavour != identity_login_new_install)
        return ins_install_folder.empty() ? std::string() : ins_install_folder + "Output/";
    // A new install prefers the private base folder and falls back to the temporary folder when
    // there is none.
    if (std::string folder = sign_in_private_base_folder(); !folder.empty())
        return folder;
    std::string temp;
    // If no path is filled in, temp stays empty, and enter() takes that as having no store.
    get_special_folder(special_folder_temp, temp);
    return temp;
}

// ---- The step -------------------------------------------------------------------------------------------------------

any_identity_login::any_identity_login(wizard_container& container, int32_t flavour, cv_license_mgr& session)
    : wizard_func(container, translate_string("Corvida Login"), "any_identity_login")
    , m_session(session)
    , m_flavour(flavour)
{
}

// The cancel token doubles as the session's identity: equal pointers mean that the running session
// is the one enter() started. After Back the step's token is already reset, so nothing is ended a
// second time.
any_identity_login::~any_identity_login()
{
    // Only the session this step started: another step may have ended it and started its own since.
    if (m_session_cancel.get() && m_session.is_running() && m_session.m_session_cancel.get() == m_session_cancel.get())
        end_session();
}

wizard_func* any_identity_login::poll(wizard_display_state& state)
{
    state.back_step = container().previous_step(this);
    // Follows the flag on each poll, so a logout on this page closes Continue again.
    state.next_step = m_signed_in ? container().next_step(this) : wizard_step_none;
    return this;
}

std::unique_ptr<gui_widget_controller> any_identity_login::build_screen_body()
{
    // The screen reads the step through closures that check its lifetime, and falls back to the
    // starting page and no user once the step is gone. The session is passed by plain reference
    // and must outlive the screen.
    return std::make_unique<ins_ui_identity_controller>(
        [alive = lifetime(), this] { return alive.expired() ? identity_login_starting : m_state; },
        [alive = lifetime(), this] { return alive.expired() ? std::optional<cv_license_mgr_user>() : m_user; },
        m_session);
}

wizard_func* any_identity_login::enter()
{
    m_storage_folder = ins_identity_storage_folder(m_flavour);
    // A session may still run here, for instance after going forward and coming back, since only
    // Back ends it in can_leave(). State and user are cleared first, so that the page shows the
    // check for an account instead of the old one.
    if (m_session.is_running()) {
        m_signed_in = false;
        m_state = identity_login_starting;
        m_user.reset();
        end_session();
    }
    // Without a folder no session is started. The page for signing in is shown, and its launch
    // button then reports that the session is not running.
    if (m_storage_folder.empty()) {
        debug_log_printf(3, "LOGIN", "There is no folder for the account's store; the sign-in cannot start.");
        m_state = identity_login_no_user;
        return this;
    }
    // The relay is not stored here because it frees itself when the session reports its end.
    start_sign_in_session(m_session, m_storage_folder, new session_relay(*this));
    // Copied after the start, so that it is the new session's token; the destructor compares
    // against it.
    m_session_cancel = m_session.m_session_cancel;
    return this;
}

int32_t any_identity_login::can_leave(wizard_leave_reason reason)
{
    // Going forward leaves the session running. The step's own token is cancelled and dropped even
    // when no session runs any more.
    if (reason == wizard_leave_back) {
        m_session_cancel.cancel();
        m_session_cancel.reset();
        if (m_session.is_running())
            end_sign_in_session(m_session);
    }
    return 1;
}

int32_t any_identity_login::skip_on_back() { return get_installer_directory().source_mode == 2 ? 1 : 0; }

// Does not check for a running session itself: both callers do so first.
void any_identity_login::end_session()
{
    m_session_cancel.cancel();
    m_session_cancel.reset();
    end_sign_in_session(m_session);
}

// With a user, the page goes straight to the account and Continue opens without the browser.
// Without one, the user is asked to sign in.
void any_identity_login::on_session_started(std::optional<cv_license_mgr_user> user)
{
    m_state = identity_login_no_user;
    if (user) {
        m_user = std::move(user);
        m_state = identity_login_signed_in;
        m_signed_in = true;
    }
}

// Turns the page from signing in to the account through the state alone; the screen is not called.
void any_identity_login::on_user_accepted(std::optional<cv_license_mgr_user> user)
{
    m_user = std::move(user);
    m_signed_in = true;
    m_state = identity_login_signed_in;
}

// Closes Continue and goes back to the sign-in page. The session is not ended here, so another
// account can sign in on it.
void any_identity_login::on_user_logged_out()
{
    m_state = identity_login_no_user;
    m_user.reset();
    m_signed_in = false;
}

// ---- The screen -----------------------------------------------------------------------------------------------------

ins_ui_identity_controller::ins_ui_identity_controller(
    std::function<int32_t()> state, std::function<std::optional<cv_license_mgr_user>()> user, cv_license_mgr& session)
    : gui_layout_widget_controller("Identity Controller")
    , m_state(std::move(state))
    , m_user(std::move(user))
    , m_session(session)
    , m_alive(cancel_ref::create())
{
    // Both commands are enabled at all times, which is why their handlers test for a running
    // session themselves.
    gui_simple_command_provider* launch
        = add_command_provider(UTL_postcard([this] { launch_login_browser(); }), [] { return true; });
    gui_simple_command_provider* logout_command
        = add_command_provider(UTL_postcard([this] { logout(); }), [] { return true; });

    v11_ui_builder b(this, false);
    b.begin_packer("");
    b.pack_fill();
    // The switcher picks its page by the number get_value() returns for page_switcher_id, so the
    // ids 1, 2 and 3 set below must stay in the order of the states.
    b.begin_switcher(page_switcher_id);

    // Page 1: the session is starting.
    b.begin_vertical(3, 0, "");
    b.set_last_widget_id(1);
    b.add_label(translate_string("Checking for a signed-in Corvida account..."), 35);
    b.end_container();

    // Page 2: nobody is signed in.
    b.begin_vertical(3, 0, "");
    b.set_last_widget_id(2);
    b.add_label(translate_string("Login with Corvida Identity"), 35);
    b.begin_row_spaced(3, 3, 0, 16, 0, 8, 0, "Msg 1 frame");
    b.add_label(translate_string("Click on the button below to launch a web browser to login to your Corvida "
                                 "Identity account. When you're done there, the installation will continue."),
        10);
    b.end_container();
    // Follows get_value(error_squisher_id): 0 while there is no error text, 1 as soon as there is
    // one.
    b.begin_squisher(error_squisher_id);
    b.begin_row_spaced(3, 3, 0, 16, 0, 8, 0, "Error frame");
    b.add_rounded_background(35, 4, 1.0f, nullptr);
    b.set_row_col_padding(8, 4, 8, 4);
    // Bound to the member itself, so a later assignment to m_error_text shows without rebuilding
    // the screen.
    b.add_bound_text(bind_string(&m_error_text), 13);
    b.end_container();
    b.end_container();
    b.begin_vertical(3, 2, "");
    b.set_row_col_padding_and_gap(75, 10, 75, 10, 10);
    b.add_minor_command_button(translate_string("Launch Login Browser"), launch, 15.0f, 10.0f);
    b.end_container();
    b.end_container();

    // Page 3: the signed-in account.
    b.begin_vertical(3, 0, "");
    b.set_last_widget_id(3);
    b.add_label(translate_string("Your Corvida Account"), 35);
    b.begin_row_spaced(3, 3, 0, 16, 0, 8, 0, "Msg 1 frame");
    b.add_label(translate_string("You're logged in! The account information is listed below. If you do not wish "
                                 "to login with this account and wish to use a different account, click the "
                                 "'Logout' button. Otherwise continue."),
        10);
    b.end_container();
    b.begin_row_spaced(3, 3, 0, 16, 0, 8, 0, "Msg 2 frame");
    // Fetched through a getter, so the text follows the step's current user and not the one at
    // construction.
    b.add_bound_text(bind_string_getter([this] { return user_text(); }), 10);
    b.end_container();
    b.begin_vertical(3, 2, "");
    b.set_row_col_padding_and_gap(75, 10, 75, 10, 10);
    b.add_minor_command_button(translate_string("Logout"), logout_command, 15.0f, 10.0f);
    b.end_container();
    b.end_container();

    b.end_container(); // switcher
    b.end_container(); // packer
    b.finish();
}

// The window's callbacks capture this, so the window is destroyed here, while the members they
// write to still exist. After on_close() there is no window left and the reset does nothing.
ins_ui_identity_controller::~ins_ui_identity_controller()
{
    m_alive.cancel();
    close_window();
}

float ins_ui_identity_controller::get_value(int32_t id)
{
    if (id == page_switcher_id) {
        const int32_t state = m_state ? m_state() : identity_login_starting;
        // Pages count from 1, so the state is shifted by one: starting gives page 1 and signed in
        // page 3. A state out of range gives 0, which is no page's id.
        return state >= identity_login_starting && state <= identity_login_signed_in ? float(state + 1) : 0.0f;
    }
    if (id == error_squisher_id)
        return m_error_text.empty() ? 0.0f : 1.0f;
    return 0.0f;
}

// Closing the screen drops the sign-in window but leaves the session alone; ending that is up to
// the step.
void ins_ui_identity_controller::on_close()
{
    close_window();
    m_alive.cancel();
}

std::string ins_ui_identity_controller::user_text() const
{
    // Works on a copy of the step's user. Without a user the text is empty; otherwise placeholder
    // 1 takes the name and 2 the email.
    const std::optional<cv_license_mgr_user> user = m_user ? m_user() : std::nullopt;
    if (!user)
        return {};
    return fill_placeholders_2(
        translate_string("Name: %1:user name%\nEmail: %2:email address%"), user->name, user->email);
}

void ins_ui_identity_controller::close_window() { m_window.reset(); }

void ins_ui_identity_controller::launch_login_browser()
{
    // A second press replaces the running sign-in: its attempt ends and its reports are dropped.
    close_window();
    // Tested on each press, since the session may have failed to start or have ended while the
    // page was up.
    if (!m_session.is_running()) {
        m_error_text = translate_string("The account session is not running.");
        debug_log_printf(3, "LOGIN", "%s", m_error_text.c_str());
        return;
    }
    // Clears the message of the last attempt, which also folds the error frame away.
    m_error_text.clear();
    identity_login_delegate delegate;
    delegate.on_complete = [this](const cv_license_mgr_result& result) {
        // Success needs nothing here: the session tells the step, and the page follows the step's state.
        if (!result.is_failure())
            return;
        // A failure may come without an error code; the bad-reply code then stands in, so that the
        // message has a domain and number.
        const err_code_t error = result.error.value_or(err_code_t(err_domain_app, err_app_bad_oauth_reply));
        char text[2048];
        // Bounded by the buffer: a longer description is cut at 2047 characters plus the
        // terminator.
        std::snprintf(text, sizeof text, "Login Error Domain: %d Code: %d\nDesc: %s", static_cast<int>(error.domain()),
            static_cast<int>(error.value()), error_to_string(error).c_str());
        m_error_text = text;
        debug_log_printf(3, "LOGIN", "%s", m_error_text.c_str());
        close_window();
    };
    // The browser's message is shown as it comes, without a domain or code; only the log line gets
    // a prefix.
    delegate.on_error = [this](const std::string& message) {
        m_error_text = message;
        debug_log_printf(3, "LOGIN", "Browser Error: %s", message.c_str());
        close_window();
    };
    delegate.on_closed = [this] { close_window(); };
    // Created last because the filled delegate is moved into the window. Replacing or resetting
    // m_window destroys the window.
    m_window = std::make_unique<ins_sign_in_window>(m_session, std::move(delegate));
}

void ins_ui_identity_controller::logout()
{
    // With no session there is nothing to sign out of, and the press is ignored without an error
    // text.
    if (!m_session.is_running())
        return;
    // The session reports the sign-out to the step, whose state turns the page.
    start_log_out(
        m_session, context_callback<cv_license_mgr_result>(job_system::runloop, [](cv_license_mgr_result) {}));
}
