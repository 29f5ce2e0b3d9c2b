/*
 * Runs each test inside a started session whose refresh delays and token clock the test controls.
 * SetUp installs both services before the start, so the session uses them from its first step;
 * TearDown ends the session, lets waiting schedules and pool work finish, and only then removes
 * them. Between the two, the helpers start session work and run the runloop until a condition
 * holds. Worker threads use the timer and clock values too, so these are accessed under m_lock.
 */
#include "core/installer/license_mgr/tests/grants_fixture.h"

#include "core/debug/debug_log.h"
#include "core/installer/license_mgr/sign_in_attempt.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/thread/runloop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

// Runs a function once on the pool.
struct posted_function : resume_base {
    std::function<void()> work;
    static void run(resume_base* self)
    {
        auto* task = static_cast<posted_function*>(self);
        // The function is moved out and the task deleted first, so nothing touches the task once
        // the work has run. The task must come from new, since this is where it is freed.
        std::function<void()> work = std::move(task->work);
        delete task;
        work();
    }
};

} // namespace

void grants_fixture::SetUp()
{
    // The private data folder (the store's key) and the log's folder must exist before anything is written.
    std::filesystem::create_directories(folder / "data");
    // An existing folder is taken to mean that the log is already set up, so it is not initialised
    // again.
    if (!std::filesystem::is_directory(folder / "logs")) {
        std::filesystem::create_directories(folder / "logs");
        debug_log_init(folder / "logs/");
    }
    identity().set_access_lifetime(3 * 86400);
    m_timer_services = std::make_unique<UTL_scoped_services<auth_refresh_timer_services>>(auth_refresh_timer_services {
        .wait =
            [this](float seconds, uint8_t context) {
                std::lock_guard guard(m_lock);
                m_timer_waits.push_back(seconds);
                // The delay becomes a point in frame time: at 1800, a wait of 1800 s is due at
                // 3600.
                return clock.make_awaiter(m_timer_now + seconds, context);
            },
    });
    m_clock_services = std::make_unique<UTL_scoped_services<jwt_clock_services>>(jwt_clock_services {
        .now =
            [this] {
                std::lock_guard guard(m_lock);
                return m_fixed_clock ? *m_fixed_clock : std::chrono::system_clock::now();
            },
    });
    session.m_debug = true;
    start_session();
    ASSERT_TRUE(delegate.has("started:none"));
}

void grants_fixture::TearDown()
{
    if (session.is_running())
        end_session();
    // Every schedule still waiting finds its handle cancelled and ends once woken. The marker is queued behind
    // the woken schedules, so when it has run they have all left the queue, and the pool lets each finish.
    advance_timer(1.0e9f);
    pump_or_abort([&] { return clock.is_idle(); });
    std::atomic<bool> marker { false };
    auto* task = new posted_function;
    task->resume = &posted_function::run;
    // The reference to a local is valid because pump_or_abort returns only after the marker is
    // set, and otherwise ends the process.
    task->work = [&marker] { marker.store(true); };
    job_dispatch(task, job_system::background_back);
    pump_or_abort([&] { return marker.load(); });
    m_timer_services.reset();
    m_clock_services.reset();
}

void grants_fixture::pump_or_abort(const std::function<bool()>& condition)
{
    if (pump_until(condition))
        return;
    ADD_FAILURE() << "the sign-in tasks did not finish";
    // abort need not flush the stdio buffers, so without this the failure message could be lost.
    std::fflush(stdout);
    std::abort();
}

cv_license_mgr_result grants_fixture::sign_in()
{
    // The code is tied to the challenge made from test_verifier, so the exchange has to present
    // that same verifier.
    const std::string code = identity().issue_code(standin_pkce_challenge(test_verifier), sign_in_redirect_uri());
    return run(exchange_authorization_code(session, code, test_verifier, nullptr));
}

std::optional<cv_license_mgr_credentials> grants_fixture::held_credentials()
{
    return run_held<std::optional<cv_license_mgr_credentials>>(
        [this](session_hold&) -> sign_in_task<std::optional<cv_license_mgr_credentials>> {
            co_return session.m_credentials;
        });
}

int grants_fixture::requests_to(const std::string& path, int at_least)
{
    auto count = [&] {
        int n = 0;
        for (const standin_request_record& r : server().requests())
            if (r.path == path)
                ++n;
        return n;
    };
    // With at_least left at 0 this passes at once. The count is then taken afresh and may be
    // higher than the minimum.
    pump_or_abort([&] { return count() >= at_least; });
    return count();
}

std::vector<std::string> grants_fixture::request_paths(size_t at_least)
{
    pump_or_abort([&] { return server().requests().size() >= at_least; });
    std::vector<std::string> paths;
    for (const standin_request_record& r : server().requests())
        paths.push_back(r.method + " " + r.path);
    return paths;
}

void grants_fixture::add_fault(const std::string& json)
{
    standin_fault fault;
    ASSERT_TRUE(standin_fault_from_json(json, fault).ok()) << json;
    ASSERT_TRUE(server().add_fault(fault).ok()) << json;
}

std::vector<std::string> grants_fixture::ident_lines()
{
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("IDENT: ");
        if (at != std::string::npos)
            lines.push_back(line.substr(at + 7));
    }
    return lines;
}

std::vector<float> grants_fixture::timer_waits()
{
    std::lock_guard guard(m_lock);
    return m_timer_waits;
}

void grants_fixture::advance_timer(float now)
{
    {
        // The new time is set before the clock wakes anyone, so a schedule that waits again counts
        // from it. The lock is released before advance_clock, because such a wait takes the same
        // non-recursive mutex.
        std::lock_guard guard(m_lock);
        m_timer_now = now;
    }
    advance_clock(now);
}

void grants_fixture::set_clock(jwt_time_point fixed)
{
    std::lock_guard guard(m_lock);
    m_fixed_clock = fixed;
}
