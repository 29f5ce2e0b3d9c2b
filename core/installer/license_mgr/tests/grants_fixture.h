#pragma once
// The tests of the grants and the token checks run in a started session of the session tests' fixture
// (sign_in_session_support.h: pool, runloop, HTTP client, the stand-in identity service on 127.0.0.1, the base
// folder, the frame clock, the delegate) and add: awaited tasks run from the test's code, a record of the delays
// the refresh schedules wait, a token clock the test sets, the stand-in's request counts and the IDENT lines of
// the log. The stand-in's access tokens live three days, so a fresh token's refresh interval is 1800 s.

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/installer/license_mgr/tests/sign_in_session_support.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/types/UTL_services.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class grants_fixture : public sign_in_session_test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the runloop until the condition holds; a condition that never holds fails the test and ends the run,
    // since the tasks it waits for would outlive it.
    void pump_or_abort(const std::function<bool()>& condition);

    // Runs an awaited task to its end from plain code, the runloop running meanwhile.
    template <typename T> T run(sign_in_task<T> task)
    {
        struct box {
            std::mutex lock;
            std::optional<T> value;
        };
        auto result = std::make_shared<box>();
        sign_in_run_detached<T>(std::move(task), [result](T value) {
            std::lock_guard guard(result->lock);
            result->value.emplace(std::move(value));
        });
        pump_or_abort([&] {
            std::lock_guard guard(result->lock);
            return result->value.has_value();
        });
        std::lock_guard guard(result->lock);
        return std::move(*result->value);
    }

    // Enters the session (background queue) and runs make(hold) under the hold.
    template <typename T> T run_held(std::function<sign_in_task<T>(session_hold&)> make)
    {
        return run(held(session, std::move(make)));
    }

    // The code grant with a fresh code of the stand-in for test_verifier, through the session.
    cv_license_mgr_result sign_in();
    // A copy of the held credentials, read under the hold.
    std::optional<cv_license_mgr_credentials> held_credentials();

    standin_identity& identity() { return (*standin)->identity(); }
    standin_server& server() { return standin->server(); }
    // How many requests for the path the stand-in has answered, once it has noted at least `at_least` (it notes a
    // request after its reply went out, so the note may come a moment after the client moved on).
    int requests_to(const std::string& path, int at_least = 0);
    // "METHOD /path" of every request noted, in order, once at least `at_least` are.
    std::vector<std::string> request_paths(size_t at_least = 0);
    void add_fault(const std::string& json);

    // The IDENT lines of the log so far (the text after "IDENT: ").
    std::vector<std::string> ident_lines();

    // The refresh schedules' waits: the delays asked for, in order; and the frame time the test announces.
    std::vector<float> timer_waits();
    void advance_timer(float now);

    // The token clock: the system clock, or a fixed time point.
    void set_clock(jwt_time_point fixed);

    std::string store_file(const char* name) const { return base + "store/" + name; }

private:
    template <typename T>
    static sign_in_task<T> held(cv_license_mgr& session, std::function<sign_in_task<T>(session_hold&)> make)
    {
        session_hold hold = co_await session_enter(session, job_system::background_back);
        T value = co_await make(hold);
        co_return value;
    }

    std::mutex m_lock; // guards the members below, which worker threads read
    std::vector<float> m_timer_waits;
    float m_timer_now = 0.0f;
    std::optional<jwt_time_point> m_fixed_clock;
    std::unique_ptr<UTL_scoped_services<auth_refresh_timer_services>> m_timer_services;
    std::unique_ptr<UTL_scoped_services<jwt_clock_services>> m_clock_services;
};

// The PKCE verifier of the tests' sign-ins (RFC 7636's example).
inline constexpr const char* test_verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
