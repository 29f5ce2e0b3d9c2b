#include "app/Installer-f/ins_common/ins_sign_in_window.h"

#include "core/GUI/cli/cli_ui_browser.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/debug/debug_log.h"
#include "core/gfx/gfx_window.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/installer/license_mgr/sign_in_window.h"
#include "core/thread/job_system.h"
#include "core/types/translate.h"
#include "core/ui/wmgr.h"
#include "core/web_view/browser_host.h"
#include "platform/display/x11_window.h"

namespace {

const std::string empty_text;

} // namespace

std::function<void()> ins_block_main_window(gui_floating_window_mgr& manager)
{
    // Nothing of its own to draw or to click: a window without a frame around an empty widget.
    auto* blocker = new gui_widget_controller(ins_browser_blocker_name);
    blocker->set_root_widget(new gui_widget(nullptr, 0));
    manager.add_window(blocker, gui_window_layer_modal, gui_window_kind_none, true);
    manager.set_window_rect(blocker, gui_rect { 0, 0, 1, 1 });
    manager.bring_to_front(blocker);
    // The main window itself takes no presses from the user either (its keys that no control takes, its close
    // box), as a window the system has disabled; it goes on drawing. Asked for again when the blocker goes: the
    // main window may have been made anew meanwhile. Once nothing blocks it any more it comes to the front with
    // the keyboard focus, which the browser window held.
    if (gfx_window* main = wmgr_main_gfx_window())
        main->block_input();
    return [&manager, blocker] {
        manager.remove_window(blocker, 1);
        gfx_window* main = wmgr_main_gfx_window();
        if (!main)
            return;
        main->unblock_input();
        if (!main->input_blocked())
            display_window_activate(static_cast<uint64_t>(main->get_native_handle()));
    };
}

ins_sign_in_window::ins_sign_in_window(cv_license_mgr& session, identity_login_delegate delegate)
    : m_delegate(std::move(delegate))
    , m_alive(cancel_ref::create())
{
    const auto services = ins_browser_seam::get();
    if (services->create_host)
        m_host
            = services->create_host(translate_string(sign_in_window_title), sign_in_window_width, sign_in_window_height);
    if (!m_host) {
        end_with_error(translate_string("Native browser could not be created!"));
        return;
    }
    if (services->block_main_window)
        m_unblock = services->block_main_window();

    sign_in_window_delegate reports {
        .on_complete =
            [this](const cv_license_mgr_result& result) {
                // The attempt may end inside the window's constructor (an identity service address that would
                // carry the secrets in clear), before m_window is set.
                if (!m_window) {
                    m_refused = result;
                    return;
                }
                // A refused foreign redirect leaves the attempt waiting: only its end is reported.
                if (!m_window->finished() || m_ended)
                    return;
                m_ended = true;
                deliver([result](identity_login_delegate& d) {
                    if (d.on_complete)
                        d.on_complete(result);
                });
            },
        .on_error = [this](const std::string& message) { end_with_error(message); },
        .on_closed = [this] { close_requested(); },
        .prompt_credentials = [this](const std::string& uri) -> std::optional<browser_credentials> {
            const auto services = ins_browser_seam::get();
            if (!services->prompt_credentials || !m_host)
                return std::nullopt;
            return services->prompt_credentials(*m_host, uri);
        },
    };
    m_window = std::make_unique<sign_in_window>(session, *m_host, std::move(reports));
    if (m_refused) {
        m_ended = true;
        deliver([result = std::move(*m_refused)](identity_login_delegate& d) {
            if (d.on_complete)
                d.on_complete(result);
        });
    }

    // The test commands reach the page while the window is open; their answers come as the host's reports do.
    m_test_access = std::make_unique<UTL_scoped_services<cli_browser_services>>(cli_browser_services {
        .evaluate =
            [this](const std::string& script, std::function<void(std::optional<std::string>)> answer) {
                m_host->evaluate_script_for_value(script, std::move(answer));
            },
        .close = [this] { close_requested(); },
    });
}

ins_sign_in_window::~ins_sign_in_window()
{
    m_alive.cancel();
    m_test_access.reset();
    m_window.reset(); // ends the attempt and closes the host
    m_host.reset();
    if (m_unblock)
        m_unblock();
}

void ins_sign_in_window::close_requested()
{
    deliver([](identity_login_delegate& d) {
        if (d.on_closed)
            d.on_closed();
    });
}

const std::string& ins_sign_in_window::authorize_url() const
{
    return m_window ? m_window->authorize_url() : empty_text;
}

void ins_sign_in_window::end_with_error(const std::string& message)
{
    // After the sign-in has ended (the login-complete page) a failing page fails nothing: its result stands. The
    // window has nothing more to show (a page process that ended leaves it blank and dead), so it goes as if the
    // user had closed it.
    if (m_ended) {
        debug_log_printf(2, "LOGIN", "Browser Error after the sign-in: %s", message.c_str());
        if (!m_closing_after_end) {
            m_closing_after_end = true;
            close_requested();
        }
        return;
    }
    m_ended = true;
    deliver([message](identity_login_delegate& d) {
        if (d.on_error)
            d.on_error(message);
    });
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
