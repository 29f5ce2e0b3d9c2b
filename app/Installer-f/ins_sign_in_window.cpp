#include "app/Installer-f/ins_sign_in_window.h"

#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/debug/debug_log.h"
#include "core/installer/license_mgr/sign_in_window.h"
#include "core/thread/job_system.h"
#include "core/types/translate.h"

namespace {

ins_sign_in_window* s_open_window = nullptr; // main thread

// The modal window in front of the main window while the browser is open: nothing of its own to show or press;
// the modal barrier behind it takes the main window's input.
class sign_in_blocker final : public gui_widget_controller {
public:
    sign_in_blocker()
        : gui_widget_controller("Sign-in Browser Blocker")
    {
        set_root_widget(new gui_widget(nullptr, 0));
    }
};

gui_widget_controller* show_blocker()
{
    auto* blocker = new sign_in_blocker();
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    // The manager owns it from here on.
    manager->add_window(blocker, gui_window_layer_modal, gui_window_kind_none, true);
    manager->set_window_rect(blocker, gui_rect { 0, 0, 1, 1 });
    manager->set_window_positioning_mode(blocker, gui_window_mode_centered, -1);
    manager->bring_to_front(blocker);
    return blocker;
}

void remove_blocker(gui_widget_controller* blocker)
{
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    if (manager->has_window(blocker))
        manager->remove_window(blocker, 1);
}

} // namespace

ins_sign_in_window::ins_sign_in_window(cv_license_mgr& session, identity_login_delegate delegate)
    : m_delegate(std::move(delegate))
    , m_alive(cancel_ref::create())
{
    s_open_window = this;
    m_blocker = show_blocker();
    const std::shared_ptr<const ins_browser_services> services = ins_browser_seam::get();
    if (services->create_host)
        m_host = services->create_host(sign_in_window_title, sign_in_window_width, sign_in_window_height);
    if (!m_host) {
        debug_log_printf(3, "LOGIN", "No browser could be made for the sign-in.");
        deliver_end([text = translate_string("Native browser could not be created!")](identity_login_delegate& d) {
            if (d.on_error)
                d.on_error(text);
        });
        return;
    }

    sign_in_window_delegate reports {
        .on_complete =
            [this](const cv_license_mgr_result& result) {
                // A refused foreign redirect leaves the attempt waiting: only its end is reported. An attempt that
                // ends inside the window's construction has no window yet.
                if (m_window && !m_window->finished())
                    return;
                deliver_end([result](identity_login_delegate& d) {
                    if (d.on_complete)
                        d.on_complete(result);
                });
            },
        .on_error =
            [this](const std::string& message) {
                deliver_end([message](identity_login_delegate& d) {
                    if (d.on_error)
                        d.on_error(message);
                });
            },
        .on_closed = [this] { close_requested(); },
    };
    m_window = std::make_unique<sign_in_window>(session, *m_host, std::move(reports));
}

ins_sign_in_window::~ins_sign_in_window()
{
    m_alive.cancel();
    // The window closes the host and ends the attempt; the host goes after it.
    m_window.reset();
    m_host.reset();
    remove_blocker(m_blocker);
    if (s_open_window == this)
        s_open_window = nullptr;
}

ins_sign_in_window* ins_sign_in_window::open_window() { return s_open_window; }

void ins_sign_in_window::close_requested()
{
    deliver([](identity_login_delegate& d) {
        if (d.on_closed)
            d.on_closed();
    });
}

const std::string& ins_sign_in_window::authorize_url() const { return m_window ? m_window->authorize_url() : m_no_url; }

void ins_sign_in_window::deliver_end(std::function<void(identity_login_delegate&)> report)
{
    if (m_ended)
        return;
    m_ended = true;
    deliver(std::move(report));
}

void ins_sign_in_window::deliver(std::function<void(identity_login_delegate&)> report)
{
    cancel_ref guard = m_alive;
    sign_in_post(job_system::runloop, [this, guard = std::move(guard), report = std::move(report)] {
        if (guard.is_cancelled())
            return;
        // A copy: the owner may destroy the window, and with it m_delegate, from the callback.
        identity_login_delegate delegate = m_delegate;
        report(delegate);
    });
}
