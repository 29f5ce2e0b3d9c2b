// The loopback web server with real HTTP clients on 127.0.0.1: the redirect route's answers and CORS headers, the
// hand-over to the receiver on the main thread (this test's thread, pumping the runloop), a fixed port that is
// taken, and the port option.
#include "core/analytics/analytics_recorder.h"
#include "core/debug/alert.h"
#include "core/thread/runloop.h"
#include "core/types/command_line_options.h"
#include "core/web/cv_web_server.h"
#include "platform/sockets.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <future>
#include <gtest/gtest.h>
#include <httplib.h>

namespace {

struct recording_receiver final : cv_oauth2_code_receiver {
    void on_authorization_code(std::string code, std::string state) override
    {
        calls.push_back("code " + code + " " + state);
    }
    void on_redirect_error() override { calls.push_back("error"); }
    std::vector<std::string> calls;
};

struct event_recorder final : analytics_recorder {
    void add_event(const std::string& event) override { events.push_back(event); }
    bool sending_enabled() const override { return false; }
    std::vector<std::string> events;
};

// A port nobody listens on now.
int free_port()
{
    tcp_socket probe;
    probe.open(0, true, 0);
    return probe.local_port();
}

struct answer {
    int status = 0;
    std::string body;
    httplib::Headers headers;
};

// Sends the request from another thread while this one, the main thread, runs the runloop until the answer is
// there.
answer request(uint16_t port, const std::string& method, const std::string& target)
{
    auto done = std::async(std::launch::async, [port, method, target] {
        httplib::Client client("127.0.0.1", port);
        answer a;
        httplib::Result result = method == "OPTIONS" ? client.Options(target.c_str()) : client.Get(target.c_str());
        if (result) {
            a.status = result->status;
            a.body = result->body;
            a.headers = result->headers;
        }
        return a;
    });
    EXPECT_TRUE(wait_for([&] {
        runloop_run_tasks(10, 5000);
        return done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    return done.get();
}

std::string header(const answer& a, const char* name)
{
    const auto it = a.headers.find(name);
    return it == a.headers.end() ? "<none>" : it->second;
}

class web_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!runloop_exists())
            runloop_create();
        m_port = free_port();
        get_command_line_options().clear();
        get_command_line_options().parse_only("--web_server_port=" + std::to_string(m_port));
        auto recorder = std::make_unique<event_recorder>();
        m_events = recorder.get();
        set_analytics_recorder(std::move(recorder));
    }
    void TearDown() override
    {
        cv_web_server_clear_code_receiver();
        cv_web_server_stop_for_tests();
        set_analytics_recorder(nullptr);
        get_command_line_options().clear();
    }

    int m_port = 0;
    event_recorder* m_events = nullptr;
    recording_receiver m_receiver;
};

} // namespace

TEST_F(web_fixture, redirects_reach_the_receiver_on_the_main_thread_and_get_their_answers)
{
    cv_web_server_start();
    ASSERT_NE(cv_web_server_dynamic_port(), 0);
    EXPECT_EQ(cv_web_server_fixed_port(), m_port);
    EXPECT_EQ(m_events->events, std::vector<std::string> { "WEBSERVER PORT " + std::to_string(m_port) + " SUCCEEDED" });
    cv_web_server_start();
    EXPECT_EQ(m_events->events.size(), 1u) << "a second start does nothing";

    const uint16_t port = cv_web_server_dynamic_port();
    answer a = request(port, "GET", "/login/redirect?code=abc&state=xyz");
    EXPECT_EQ(a.status, 404) << "no receiver registered";
    EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*");

    cv_web_server_set_code_receiver(&m_receiver);
    struct redirect_case {
        const char* target;
        int status;
        const char* body;
        const char* call;
    };
    const redirect_case cases[] = {
        { "/login/redirect?code=abc&state=xyz", 200, "", "code abc xyz" },
        { "/login/redirect?code=a%2Bb%26c&state=s", 200, "", "code a+b&c s" },
        { "/login/redirect?code=abc", 400, "Bad Request: Missing 'code' or 'state' parameter", "error" },
        { "/login/redirect?code=abc&state=", 400, "Bad Request: Missing 'code' or 'state' parameter", "error" },
    };
    for (const redirect_case& c : cases) {
        SCOPED_TRACE(c.target);
        m_receiver.calls.clear();
        // Either listener serves the route.
        for (const uint16_t on : { port, static_cast<uint16_t>(m_port) }) {
            a = request(on, "GET", c.target);
            EXPECT_EQ(a.status, c.status);
            EXPECT_EQ(a.body, c.body);
            EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(header(a, "Access-Control-Allow-Methods"), "GET, PATCH, OPTIONS");
        }
        EXPECT_EQ(m_receiver.calls, (std::vector<std::string> { c.call, c.call }));
    }
}

TEST_F(web_fixture, a_preflight_is_answered_without_the_receiver)
{
    cv_web_server_start();
    for (bool registered : { false, true }) {
        if (registered)
            cv_web_server_set_code_receiver(&m_receiver);
        const answer a = request(cv_web_server_dynamic_port(), "OPTIONS", "/login/redirect");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(header(a, "Access-Control-Allow-Methods"), "GET, PATCH, OPTIONS");
        EXPECT_EQ(header(a, "Access-Control-Allow-Headers"), "x-inertia, x-requested-with, content-type");
    }
    EXPECT_TRUE(m_receiver.calls.empty());
}

TEST_F(web_fixture, a_redirect_posted_before_the_window_went_away_answers_not_found)
{
    cv_web_server_start();
    cv_web_server_set_code_receiver(&m_receiver);
    const uint16_t port = cv_web_server_dynamic_port();
    auto done = std::async(std::launch::async, [port] {
        httplib::Client client("127.0.0.1", port);
        auto result = client.Get("/login/redirect?code=abc&state=xyz");
        return result ? result->status : 0;
    });
    // The request is waiting for the main thread; the window goes before the main thread gets to it.
    ASSERT_TRUE(wait_for([] { return runloop_pending_count() > 0; }));
    cv_web_server_clear_code_receiver();
    ASSERT_TRUE(wait_for([&] {
        runloop_run_tasks(10, 5000);
        return done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    EXPECT_EQ(done.get(), 404);
    EXPECT_TRUE(m_receiver.calls.empty());
}

TEST_F(web_fixture, a_taken_fixed_port_is_reported_and_the_dynamic_port_still_serves)
{
    tcp_socket holder;
    holder.open(m_port, true, 0);
    ASSERT_NE(holder.state(), tcp_state_error);
    alert_capture alerts;
    cv_web_server_start();
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].type, alert_notice_2);
    EXPECT_EQ(alerts.alerts()[0].title,
        "Corvida could not start because port " + std::to_string(m_port) + " was unavailable!");
    EXPECT_EQ(m_events->events, std::vector<std::string> { "WEBSERVER PORT " + std::to_string(m_port) + " FAILED" });
    EXPECT_EQ(cv_web_server_fixed_port(), 0);
    cv_web_server_set_code_receiver(&m_receiver);
    EXPECT_EQ(request(cv_web_server_dynamic_port(), "GET", "/login/redirect?code=c&state=s").status, 200);
}
