#include "core/installer/license_mgr/tests/sign_in_session_support.h"

#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/thread/runloop.h"
#include "core/types/UTL_services.h"
#include "tools/httplib_workers.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <httplib.h>
#include <thread>
#include <unistd.h>

void recording_delegate::on_session_started(std::optional<cv_license_mgr_user> user)
{
    // The name is read before the move below takes it out of `user`.
    events.push_back("started:" + (user ? user->name : std::string("none")));
    last_user = std::move(user);
}

void recording_delegate::on_user_accepted(std::optional<cv_license_mgr_user> user)
{
    events.push_back("accepted:" + (user ? user->name : std::string("none")));
    last_user = std::move(user);
}

bool recording_delegate::has(const std::string& event) const
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

void sign_in_session_test::SetUpTestSuite() { UTL_http_init(); }

sign_in_session_test::sign_in_session_test()
{
    env.set("XDG_DATA_HOME", (folder / "data").c_str());
    env.set("HOME", folder.path().c_str());
    (void)FILE_create_dir_tree(folder / "data/");
    // The trailing slash matters: token_file() appends "store/..." directly to this text.
    base = folder / "base/";
    (void)FILE_create_dir_tree(base);
    (void)FILE_create_dir_tree(folder / "logs/");
    debug_log_init(folder / "logs/");
    // One worker: its queue runs in order, which the teardown relies on.
    pool = std::make_unique<thread_pool>(1, 0, 1);
    set_thread_pool(pool.get());
    runloop_create();
    standin = std::make_unique<running_standin>(folder / "root");
    UTL_http_service_settings settings = UTL_http_default_service_settings();
    settings.identity_server = (*standin)->https_base();
    settings.signing_server = (*standin)->https_base();
    settings.ca_bundle = shared_test_ca().ca_cert;
    UTL_http_set_service_settings(settings);
    previous_timer
        = UTL_services<auth_refresh_timer_services>::exchange(std::make_shared<const auth_refresh_timer_services>(
            auth_refresh_timer_services { .wait = [this](float seconds, uint8_t context) {
                // A relative wait becomes a due time on the test's clock: with m_now at 1800, a
                // wait of 30 is due at 1830.
                return clock.make_awaiter(m_now.load() + seconds, context);
            } }));
}

sign_in_session_test::~sign_in_session_test()
{
    if (session.is_running())
        end_session();
    // Schedules still waiting wake, find their handles cancelled and end. The one worker runs its queue in order,
    // so a marker posted behind them runs after them; a few rounds also drain the hops they make to the runloop
    // and back. Then nothing of the session is left queued anywhere.
    advance_clock(1.0e9f);
    for (int round = 0; round < 4; ++round) {
        // Shared with the marker, so a marker that runs only after pump_until gave up still writes
        // to a live flag.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        sign_in_post(job_system::background_back, [ran] { *ran = true; });
        EXPECT_TRUE(pump_until([&] { return ran->load() && runloop_pending_count() == 0; }));
    }
    EXPECT_TRUE(pump_until([this] { return clock.is_idle() && !session.m_executor->is_busy(); }));
    // This timer's lambda holds a pointer to the fixture, so it has to be replaced before the
    // fixture is gone.
    UTL_services<auth_refresh_timer_services>::exchange(previous_timer);
    UTL_http_set_service_settings(UTL_http_default_service_settings());
    standin.reset();
    runloop_destroy();
    // The global pointer is cleared first, so it does not outlive the pool.
    set_thread_pool(nullptr);
    pool.reset();
    debug_log_shutdown();
}

bool sign_in_session_test::pump_until(const std::function<bool()>& condition)
{
    return wait_for([&] {
        runloop_run_tasks(16, 100000);
        return condition();
    });
}

void sign_in_session_test::start_session()
{
    // Only reports from this index on count, so the "started:" of an earlier session in the same
    // test cannot end the wait.
    const size_t before = delegate.events.size();
    start_sign_in_session(session, base, &delegate);
    ASSERT_TRUE(pump_until([&] {
        for (size_t i = before; i < delegate.events.size(); ++i)
            if (delegate.events[i].rfind("started:", 0) == 0)
                return true;
        return false;
    }));
}

void sign_in_session_test::end_session()
{
    end_sign_in_session(session);
    ASSERT_TRUE(pump_until([&] { return !delegate.events.empty() && delegate.events.back() == "ended"; }));
}

void sign_in_session_test::advance_clock(float seconds)
{
    // `seconds` is a point in time, not a step. m_now is set before the waits wake, because a
    // woken schedule may ask for its next wait at once: at 1800 a new wait of 30 must be due at
    // 1830, not at 30.
    m_now = seconds;
    clock.advance(seconds);
}

std::string sign_in_session_test::access_token(int64_t lifetime_seconds, const standin_user* user)
{
    standin_identity& identity = (*standin)->identity();
    return identity.issue_access_token(user ? *user : standin_user {}, lifetime_seconds);
}

std::string sign_in_session_test::refresh_token(int64_t lifetime_seconds)
{
    return (*standin)->identity().issue_refresh_token(standin_user {}, lifetime_seconds);
}

void sign_in_session_test::store_tokens(const std::string& access, const std::string& refresh)
{
    ASSERT_TRUE(token_file_write(base, access, refresh));
}

std::string sign_in_session_test::log_text() const
{
    debug_log_flush_all();
    return folder.read("logs/Corvida Installer Log.txt");
}

// ---- reply_server -------------------------------------------------------------------------------------------------

struct reply_server::impl {
    httplib::Server server;
    int port = 0;
    std::thread thread;
};

reply_server::reply_server(std::function<served_reply(const std::string& path)> handler)
    : m_impl(std::make_unique<impl>())
{
    // The handler runs on the server's workers, possibly several at a time, so what it touches
    // must allow that.
    m_impl->server.Get(".*", [handler](const httplib::Request& request, httplib::Response& response) {
        const served_reply reply = handler(request.path);
        response.status = reply.status;
        response.body = reply.body;
        if (!reply.content_type.empty())
            response.set_header(reply.type_header, reply.content_type);
    });
    // One request a connection: a kept-alive connection would hold the server's stop for its time-out.
    m_impl->server.set_keep_alive_max_count(1);
    m_impl->server.new_task_queue = [] { return new httplib_workers(8); };
    // Bound and listening from here on: a client that connects before the thread accepts waits in the backlog.
    m_impl->port = m_impl->server.bind_to_any_port("127.0.0.1");
    m_impl->thread = std::thread([this] { m_impl->server.listen_after_bind(); });
}

reply_server::~reply_server()
{
    // Stopping makes listen_after_bind return, which lets the join finish. The thread uses m_impl,
    // so it must have ended before m_impl is destroyed.
    m_impl->server.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

std::string reply_server::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_impl->port) + path;
}

standin_fault token_endpoint_fault(standin_fault_kind kind, int status, double seconds)
{
    standin_fault fault;
    fault.path = "/oauth2/token";
    fault.kind = kind;
    fault.status = status;
    fault.seconds = seconds;
    return fault;
}
