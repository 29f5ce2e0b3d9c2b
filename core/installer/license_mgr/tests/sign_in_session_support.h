#pragma once
// What the sign-in session's tests share: a worker pool and a runloop that the test thread runs as the main
// thread, the HTTP client, the stand-in identity service on loopback (HTTPS with the test authority), a private
// data folder and a base folder of the test's own, a frame clock the test advances by hand, the log read back
// from its file, and a delegate that writes down every report in order.

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/thread/job_system.h"
#include "core/thread/serial_executor.h"
#include "tools/testing/loopback_port.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/tests/standin_test_support.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct auth_refresh_timer_services;

// Every report of the session, as text: "started:<name>" or "started:none", "accepted:<name>", "refresh_failed",
// "logged_out", "ended". Main thread.
class recording_delegate final : public cv_license_mgr_delegate {
public:
    void on_session_started(std::optional<cv_license_mgr_user> user) override;
    void on_user_accepted(std::optional<cv_license_mgr_user> user) override;
    void on_refresh_failed() override { events.push_back("refresh_failed"); }
    void on_user_logged_out() override { events.push_back("logged_out"); }
    void on_session_ended() override { events.push_back("ended"); }

    bool has(const std::string& event) const;

    std::vector<std::string> events;
    std::optional<cv_license_mgr_user> last_user;
};

class sign_in_session_test : public ::testing::Test {
protected:
    static void SetUpTestSuite();

    sign_in_session_test();
    ~sign_in_session_test() override;

    // Runs the runloop as the main thread does until the condition holds; false when it never did.
    bool pump_until(const std::function<bool()>& condition);
    // Starts the session on the base folder and waits for its start report.
    void start_session();
    // Ends it and waits for on_session_ended.
    void end_session();
    // Lets the frame clock reach `seconds` (the refresh schedules' waits).
    void advance_clock(float seconds);

    // A token pair the stand-in's identity service would issue for its user.
    std::string access_token(int64_t lifetime_seconds = 3600, const standin_user* user = nullptr);
    std::string refresh_token(int64_t lifetime_seconds = 30 * 86400);
    // Writes the token file of the base folder.
    void store_tokens(const std::string& access, const std::string& refresh);

    std::string token_file() const { return base + "store/ident_token.prf"; }
    std::string log_text() const;

    test_folder folder;
    scoped_env env;
    std::string base; // the session's base folder, ends with '/'
    std::unique_ptr<running_standin> standin;
    std::unique_ptr<thread_pool> pool;
    timed_wait_queue clock;
    std::atomic<float> m_now { 0.0f }; // the frame clock's time as the test announced it
    std::shared_ptr<const auth_refresh_timer_services> previous_timer;
    recording_delegate delegate;
    cv_license_mgr session;
};

// A loopback HTTP server of the test's own that answers every GET with what the handler gives.
struct served_reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string type_header = "Content-Type"; // the header's name as sent
};
class reply_server {
public:
    explicit reply_server(std::function<served_reply(const std::string& path)> handler);
    ~reply_server();
    std::string url(const std::string& path) const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

// A rule for the identity service's token endpoint: answer `status`, or wait `seconds` first.
standin_fault token_endpoint_fault(standin_fault_kind kind, int status = 503, double seconds = 0);
