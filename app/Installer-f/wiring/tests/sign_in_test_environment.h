#pragma once
// What the sign-in step's tests need besides a window: the private data folder in the test's folder, the log, a
// worker for the session's tasks, the stand-in identity service on 127.0.0.1 with the test authority, the loopback
// listener on a free port, the refresh schedules' clock (not advanced while a test runs), and the sign-in windows'
// browser: by default hosts without an engine, which report themselves ready and hand the authorise pages they are
// asked to load to the test, which plays the browser (here too, so that the window tests need not see the HTTP
// library beside the X headers); or, after use_web_view, the program's real web view.

#include "app/Installer-f/ins_common/ins_sign_in_window.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/thread/serial_executor.h"
#include "core/types/UTL_services.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class thread_pool;
class running_standin;
struct auth_refresh_timer_services;

class sign_in_test_environment {
public:
    // own_runloop: false when the window fixture has made the runloop already.
    explicit sign_in_test_environment(bool own_runloop);
    // Ends the program's session and waits until nothing of it is queued any more.
    ~sign_in_test_environment();

    // Runs the runloop as the main thread does until the condition holds.
    static bool pump_until(const std::function<bool()>& condition);

    // Writes a sign-in of the stand-in's user into the token file below base (ends with '/').
    void store_sign_in(const std::string& base);

    // The browser, on a thread of its own (the listener answers only once the main thread ran the redirect):
    // opens the address, takes the identity service's redirect, edits it, and follows it to the loopback
    // listener. Returns the listener's status (negative when a request failed). `pump` runs the main thread
    // meanwhile until its condition holds.
    using pump_function = std::function<bool(const std::function<bool()>&)>;
    int browse(const std::string& address, const pump_function& pump,
        const std::function<std::string(std::string)>& edit = {});

    // From now on the sign-in windows have no browser at all (a program without the engine).
    void use_no_browser();
    // From now on the sign-in windows are the program's web view on a private X server of the test program (one
    // for the whole program: GTK opens one display per process), and the identity service shows its sign-in page
    // instead of approving at once. The main window's blocker is the program's own.
    void use_web_view();
    std::string identity_base() const;
    // The stand-in behind the identity service (its content network serves the build folders below
    // folder / "root").
    running_standin& standin() const { return *m_standin; }
    int code_grants_served() const;
    std::string log_text() const;

    test_folder folder;
    std::vector<std::string> shown; // the authorise pages the sign-in windows loaded, in order (without the engine)

private:
    scoped_env m_env;
    bool m_own_runloop;
    thread_pool* m_previous_pool = nullptr;
    std::unique_ptr<thread_pool> m_pool;
    std::unique_ptr<running_standin> m_standin;
    timed_wait_queue m_clock;
    std::optional<UTL_scoped_services<auth_refresh_timer_services>> m_timer;
    std::optional<UTL_scoped_services<cv_license_mgr_sign_in_services>> m_page;
    std::optional<UTL_scoped_services<ins_browser_services>> m_browser;
};
