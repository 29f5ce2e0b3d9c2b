// The loopback web server with real HTTP clients on 127.0.0.1: the redirect route's answers and CORS headers, the
// hand-over to the receiver on the main thread (this test's thread, pumping the runloop), the redirects refused
// without the main thread for want of the awaited state, a fixed port that is taken, and the port option. Then what
// any local process may throw at it, through raw sockets: bodies and headers beyond the limits, requests whose heads
// read two ways, idle and trickling connections, slow clients in front of the redirect, clients that ask for
// thousands of ranges and never read their answers, more requests than the cap, more waiting connections than the
// readers watch, processes that open connections faster than the reader looks at them, a flood of slow clients that
// reconnect, and the stop with answers in flight.
#include "core/analytics/analytics_recorder.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/thread/runloop.h"
#include "core/types/command_line_options.h"
#include "core/types/translate.h"
#include "core/web/cv_web_server.h"
#include "platform/descriptor_limit.h"
#include "platform/sockets.h"
#include "tools/testing/connection_churn_flood.h"
#include "tools/testing/held_request_flood.h"
#include "tools/testing/live_heap.h"
#include "tools/testing/slow_client_flood.h"
#include "tools/testing/slow_reader_flood.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Takes codes for the state "xyz" only, as a sign-in waiting with that state would.
struct recording_receiver final : cv_oauth2_code_receiver {
    bool on_authorization_code(std::string code, std::string state) override
    {
        calls.push_back("code " + code + " " + state);
        return state == "xyz";
    }
    void on_redirect_error(std::string state) override { calls.push_back("error " + state); }
    std::vector<std::string> calls;
};

constexpr const char* missing_parameter = "Bad Request: Missing 'code' or 'state' parameter";
constexpr const char* foreign_state = "Bad Request: Unknown 'state' parameter";

// A client on a plain socket, for what an HTTP client library would not send: part of a request, nothing at
// all, or more than the server takes.
class raw_client {
public:
    explicit raw_client(uint16_t port)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~raw_client() { close(); }
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    bool connected() const { return m_connected; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // False once the server has closed (or reset) the connection.
    bool send_text(std::string_view text)
    {
        while (!text.empty()) {
            const ssize_t n = ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Everything the server sends until it closes the connection; `limit` only bounds a broken run.
    std::string read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            if (!readable(std::chrono::milliseconds(50)))
                continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<size_t>(n));
        }
        ADD_FAILURE() << "the server did not close the connection";
        return text;
    }

    // Whether the server has closed its side of the connection, without waiting; what it sent before is kept.
    bool closed_by_server()
    {
        char buffer[4096];
        while (readable(std::chrono::milliseconds(0))) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
            m_received.append(buffer, static_cast<size_t>(n));
        }
        return false;
    }
    const std::string& received() const { return m_received; }

private:
    bool readable(std::chrono::milliseconds wait)
    {
        pollfd p { m_fd, POLLIN, 0 };
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }

    int m_fd;
    bool m_connected = false;
    std::string m_received;
};

// The descriptors this process holds open now.
size_t open_descriptors()
{
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Whether a raw answer carries the CORS headers every answer of the listener has.
bool has_cors_headers(const std::string& answer)
{
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    return head.find("\r\nAccess-Control-Allow-Origin: *\r\n") != std::string::npos
        && head.find("\r\nAccess-Control-Allow-Methods: GET, PATCH, OPTIONS\r\n") != std::string::npos;
}

std::string body_of(const std::string& answer)
{
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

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

// Runs the runloop on this thread, the main thread, until the future is ready, calling `each_turn` at every turn;
// whether it came in time.
template <typename T> bool run_runloop_until_ready(std::future<T>& done, const std::function<void()>& each_turn = {})
{
    return wait_for([&] {
        runloop_run_tasks(10, 5000);
        if (each_turn)
            each_turn();
        return done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    });
}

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
    EXPECT_TRUE(run_runloop_until_ready(done));
    return done.get();
}

// Sends the raw request from another thread while this one, the main thread, runs the runloop; everything the
// server sends until it closes the connection.
std::string exchange(uint16_t port, const std::string& text)
{
    auto done = std::async(std::launch::async, [port, text] {
        raw_client client(port);
        return client.send_text(text) ? client.read_to_close() : std::string();
    });
    EXPECT_TRUE(run_runloop_until_ready(done));
    return done.get();
}

std::string header(const answer& a, const char* name)
{
    const auto it = a.headers.find(name);
    return it == a.headers.end() ? "<none>" : it->second;
}

// The whole log as written so far.
std::string log_text()
{
    debug_log_flush_all();
    std::ifstream file(debug_log_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

size_t occurrences(std::string_view text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; at += part.size())
        ++count;
    return count;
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
        cv_web_server_stop();
        cv_web_server_set_limits({});
        set_analytics_recorder(nullptr);
        get_command_line_options().clear();
    }

    // Starts with the limits' time-outs made short or long as the test needs.
    void start_with(const cv_web_server_limits& limits)
    {
        cv_web_server_set_limits(limits);
        cv_web_server_start();
        ASSERT_NE(cv_web_server_dynamic_port(), 0);
    }

    // Starts with deadlines far beyond the test, so that clients hold their connections for its whole length, and
    // the test's receiver; answers the port.
    uint16_t start_patient(cv_web_server_limits limits = {})
    {
        limits.request_timeout = std::chrono::minutes(5);
        limits.head_timeout = std::chrono::minutes(5);
        start_with(limits);
        cv_web_server_set_code_receiver(&m_receiver);
        return cv_web_server_dynamic_port();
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
        { "/login/redirect?code=a%2Bb%26c&state=xyz", 200, "", "code a+b&c xyz" },
        // Refused by the receiver: not its pending state. The sign-in goes on waiting.
        { "/login/redirect?code=abc&state=other", 400, foreign_state, "code abc other" },
        { "/login/redirect?code=abc", 400, missing_parameter, "error " },
        { "/login/redirect?code=abc&state=", 400, missing_parameter, "error " },
        { "/login/redirect?state=xyz&error=access_denied", 400, missing_parameter, "error xyz" },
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

// A receiver that names the state its sign-in waits for: every redirect without that state is refused on the
// listener's thread, here while the main thread runs no task at all, and never reaches the receiver; the ones with it
// still do, until the receiver withdraws the state (its code was taken), after which a replay is refused the same way.
TEST_F(web_fixture, redirects_without_the_awaited_state_are_refused_without_the_main_thread)
{
    const uint16_t port = start_patient();
    cv_web_server_set_code_receiver(&m_receiver, "xyz");
    struct refused_case {
        const char* target;
        const char* body;
    };
    // Each request is sent on a connection of its own, and all are answered while this, the main thread, only
    // reads their answers: a redirect that waited for the main thread would still be waiting at the end of the wait,
    // which only such a server reaches.
    const auto refused_at_once = [&](const std::vector<refused_case>& cases) {
        std::vector<std::unique_ptr<raw_client>> clients;
        for (const refused_case& c : cases) {
            clients.push_back(std::make_unique<raw_client>(port));
            ASSERT_TRUE(
                clients.back()->send_text(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].target);
            const std::string answer = clients[i]->read_to_close(std::max(std::chrono::milliseconds(0),
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())));
            EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
            EXPECT_EQ(body_of(answer), cases[i].body);
            EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << answer;
        }
        EXPECT_EQ(runloop_pending_count(), 0u);
    };
    refused_at_once({
        { "/login/redirect?code=abc&state=xyA", foreign_state }, // as long as the awaited state
        { "/login/redirect?code=abc&state=xy", foreign_state }, // shorter
        { "/login/redirect?code=abc&state=xyzz", foreign_state }, // longer, starting with it
        { "/login/redirect?code=abc&state=", missing_parameter },
        { "/login/redirect?code=abc", missing_parameter },
        { "/login/redirect?state=other&error=access_denied", missing_parameter },
        { "/login/redirect", missing_parameter },
    });
    EXPECT_TRUE(m_receiver.calls.empty());

    // Another receiver's withdrawal does not touch this one's state: the awaited state reaches the receiver, also
    // without a code (the identity service reports an error).
    recording_receiver other;
    cv_web_server_withdraw_awaited_state(&other);
    answer a = request(port, "GET", "/login/redirect?state=xyz&error=access_denied");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, missing_parameter);
    a = request(port, "GET", "/login/redirect?code=abc&state=xyz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(m_receiver.calls, (std::vector<std::string> { "error xyz", "code abc xyz" }));

    // The code was taken: a replay of the redirect is refused like a forged one.
    m_receiver.calls.clear();
    cv_web_server_withdraw_awaited_state(&m_receiver);
    refused_at_once({
        { "/login/redirect?code=abc&state=xyz", foreign_state },
        { "/login/redirect?state=xyz", missing_parameter },
    });
    EXPECT_TRUE(m_receiver.calls.empty());

    // A cleared slot forgets the state: no receiver, a 404 at once.
    cv_web_server_clear_code_receiver();
    raw_client after(port);
    ASSERT_TRUE(after.send_text("GET /login/redirect?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(status_line(after.read_to_close()), "HTTP/1.1 404 Not Found");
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
    ASSERT_TRUE(run_runloop_until_ready(done));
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
    EXPECT_EQ(request(cv_web_server_dynamic_port(), "GET", "/login/redirect?code=c&state=xyz").status, 200);
}

// The notice of a taken port reads in the user's language, the port filled into the translation.
TEST_F(web_fixture, the_taken_port_notice_is_in_the_users_language)
{
    tcp_socket holder;
    holder.open(m_port, true, 0);
    ASSERT_NE(holder.state(), tcp_state_error);
    auto german = std::make_shared<translation_tables>(2, 1, true);
    german->insert(0, "Corvida could not start because port %1:port number% was unavailable!", "",
        "Corvida konnte nicht starten, weil Port %1:port number% nicht verfügbar war!");
    german->insert(0, "Something else may be using this port or your firewall may be blocking it.", "",
        "Ein anderes Programm benutzt diesen Port, oder Ihre Firewall blockiert ihn.");
    german->insert(0, "Corvida will still function normally but web applications will not function properly.", "",
        "Corvida funktioniert weiterhin, Webanwendungen jedoch nicht richtig.");
    translate_install_tables(german);
    alert_capture alerts;
    cv_web_server_start();
    translate_install_tables(nullptr);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title,
        "Corvida konnte nicht starten, weil Port " + std::to_string(m_port) + " nicht verfügbar war!");
    EXPECT_EQ(
        alerts.alerts()[0].message, "Ein anderes Programm benutzt diesen Port, oder Ihre Firewall blockiert ihn.");
    EXPECT_EQ(alerts.alerts()[0].detail, "Corvida funktioniert weiterhin, Webanwendungen jedoch nicht richtig.");
}

TEST_F(web_fixture, requests_beyond_the_limits_are_refused_from_their_headers)
{
    start_with({});
    const uint16_t port = cv_web_server_dynamic_port();
    const std::string big_header_lines = [] {
        std::string lines;
        while (lines.size() < 16 * 1024)
            lines += "X-Filler: " + std::string(100, 'f') + "\r\n";
        return lines;
    }();
    const std::string head_at_limit = [] {
        const std::string start = "OPTIONS /login/redirect HTTP/1.1\r\nHost: x\r\nX-Filler: ";
        return start + std::string(cv_web_server_limits {}.max_header_bytes - start.size() - 4, 'f') + "\r\n\r\n";
    }();
    struct limit_case {
        const char* name;
        std::string request;
        std::string body; // sent after the request's head; for the refused bodies only a small part of it
        const char* status;
    };
    const limit_case cases[] = {
        // The answer comes while the client has sent 16 KiB of the gigabyte it announced: nothing waits for,
        // reads or keeps the rest.
        { "a gigabyte POST", "POST /login/redirect HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n",
            std::string(16 * 1024, 'b'), "HTTP/1.1 413 Payload Too Large" },
        { "a body one byte over the limit on the route",
            "GET /login/redirect?code=c&state=s HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", "",
            "HTTP/1.1 413 Payload Too Large" },
        // The route reads no body: a request it serves that announces one is answered from its head.
        { "a body on the route", "GET /login/redirect?code=c&state=s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
            "hello", "HTTP/1.1 413 Payload Too Large" },
        { "a client that waits for 100 Continue",
            "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n", "",
            "HTTP/1.1 413 Payload Too Large" },
        { "a body of unknown length", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
            "4000\r\n" + std::string(16 * 1024, 'c'), "HTTP/1.1 411 Length Required" },
        { "a length that is no number", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n", "",
            "HTTP/1.1 400 Bad Request" },
        { "two lengths", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 99999999\r\n\r\n", "",
            "HTTP/1.1 400 Bad Request" },
        // A head beyond its limit is answered before the close: 431, or 414 when no line end came within it.
        { "headers beyond the limit", "OPTIONS /login/redirect HTTP/1.1\r\nHost: x\r\n" + big_header_lines + "\r\n", "",
            "HTTP/1.1 431 Request Header Fields Too Large" },
        { "one header line beyond the limit",
            "OPTIONS /login/redirect HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'l') + "\r\n\r\n", "",
            "HTTP/1.1 431 Request Header Fields Too Large" },
        { "a request line beyond the limit",
            "GET /login/redirect?code=" + std::string(9000, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n", "",
            "HTTP/1.1 414 URI Too Long" },
        { "a request line beyond the limit that never ends", "GET /" + std::string(9000, 'u'), "",
            "HTTP/1.1 414 URI Too Long" },
        { "a head exactly at the limit", head_at_limit, "", "HTTP/1.1 200 OK" },
        // Within the limits: a body of exactly 64 KiB is taken (there is no route for it).
        { "a body at the limit", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n",
            std::string(65536, 'd'), "HTTP/1.1 404 Not Found" },
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_client client(port);
        ASSERT_TRUE(client.connected());
        // The server may answer and close while the head is still arriving (the headers over the limit).
        if (client.send_text(c.request))
            (void)client.send_text(c.body);
        const std::string answer = client.read_to_close();
        EXPECT_EQ(status_line(answer), c.status);
        EXPECT_TRUE(has_cors_headers(answer)) << answer;
    }
}

// Requests whose heads leave room for two readings (whether a body follows, how long it is, which header lines
// count, what follows the end) are answered at once from what the listener's reader took of them, refused before
// any body is read; forty clients of each that hold their connections keep no worker, so the redirect behind them
// is answered and reaches the receiver, and nothing that follows a refused request does.
TEST_F(web_fixture, requests_whose_heads_read_two_ways_are_answered_at_once_and_hold_no_worker)
{
    const uint16_t port = start_patient();
    for (const ambiguous_request& r : ambiguous_requests()) {
        SCOPED_TRACE(r.name);
        held_request_flood flood(port, { r.text }, 40);
        // Each answer's status ("none" where none came), and how many name the methods the route allows.
        std::vector<std::string> statuses;
        size_t allowing = 0;
        for (const std::string& head : flood.answers()[0]) {
            statuses.push_back(head.rfind("HTTP/1.1 ", 0) == 0 ? head.substr(9, 3) : "none");
            allowing += head.find("\r\nAllow: GET, HEAD, OPTIONS\r\n") != std::string::npos;
        }
        EXPECT_EQ(statuses, std::vector<std::string>(40, std::to_string(r.status)));
        EXPECT_EQ(allowing, r.status == 405 ? 40u : 0u);
        m_receiver.calls.clear();
        const answer a = request(port, "GET", "/login/redirect?code=abc&state=xyz");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
    }
}

TEST_F(web_fixture, idle_and_trickling_connections_are_closed_at_their_deadline)
{
    // The request's deadline, and the head's, which closes a client that never ends its head long before the
    // request's deadline would.
    struct deadline_case {
        const char* name;
        std::chrono::milliseconds request_timeout;
        std::chrono::milliseconds head_timeout;
    };
    const deadline_case cases[] = {
        { "the request's deadline", std::chrono::milliseconds(150), std::chrono::minutes(5) },
        { "the head's deadline", std::chrono::minutes(5), std::chrono::milliseconds(150) },
    };
    for (const deadline_case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_web_server_limits limits;
        limits.request_timeout = c.request_timeout;
        limits.head_timeout = c.head_timeout;
        start_with(limits);
        const uint16_t port = cv_web_server_dynamic_port();

        std::vector<std::unique_ptr<raw_client>> idle;
        for (int i = 0; i < 6; ++i) {
            idle.push_back(std::make_unique<raw_client>(port));
            ASSERT_TRUE(idle.back()->connected());
        }
        // The request line and then nothing: the part is refused as a bad request. The others get no answer.
        ASSERT_TRUE(idle[0]->send_text("GET /login/redirect HTTP/1.1\r\n"));
        EXPECT_EQ(status_line(idle[0]->read_to_close(std::chrono::seconds(3))), "HTTP/1.1 400 Bad Request");
        for (size_t i = 1; i < idle.size(); ++i)
            EXPECT_EQ(idle[i]->read_to_close(std::chrono::seconds(3)), "");
        idle.clear();

        // A header line as often as it likes does not move the deadline: the deadline is the request's (or its
        // head's), not each read's.
        raw_client trickle(port);
        ASSERT_TRUE(trickle.send_text("GET /login/redirect HTTP/1.1\r\n"));
        bool closed = false;
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int line = 0; !closed && std::chrono::steady_clock::now() < guard; ++line) {
            closed = !trickle.send_text("X-Line-" + std::to_string(line) + ": 1\r\n")
                || wait_for([&] { return trickle.closed_by_server(); }, std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(closed) << "a trickling client kept its connection";
        EXPECT_EQ(status_line(trickle.received()), "HTTP/1.1 400 Bad Request");
        trickle.close();
        EXPECT_TRUE(wait_for([] { return cv_web_server_open_connections() == 0; }));
        cv_web_server_stop();
    }
}

TEST_F(web_fixture, slow_clients_do_not_keep_the_redirect_from_its_answer)
{
    const uint16_t port = start_patient();

    // More slow clients than the library's default pool has threads on any machine of ours.
    const size_t slow_count = std::max(16u, std::thread::hardware_concurrency() + 1);
    ASSERT_LT(slow_count, cv_web_server_limits {}.max_connections);
    std::vector<std::unique_ptr<raw_client>> slow;
    for (size_t i = 0; i < slow_count; ++i) {
        slow.push_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(slow.back()->send_text("GET /login/redirect HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == slow_count; }));

    const answer a = request(port, "GET", "/login/redirect?code=abc&state=xyz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
    // Answered while every slow client still holds its connection, not after one of them gave up.
    for (const auto& client : slow)
        EXPECT_FALSE(client->closed_by_server());
}

// One worker waits for the main thread and the other is free: a burst of whole requests, many more than the cap,
// all sent at once, is answered in full, each by the next worker free; none is refused for want of one, and the
// redirect waiting for the main thread is answered once it runs.
TEST_F(web_fixture, a_burst_of_requests_waits_for_a_free_worker_while_another_waits_for_the_main_thread)
{
    cv_web_server_limits limits;
    limits.max_connections = 2;
    const uint16_t port = start_patient(limits);
    raw_client held(port);
    ASSERT_TRUE(held.send_text("GET /login/redirect?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(wait_for([] { return runloop_pending_count() == 1; }));

    std::vector<std::unique_ptr<raw_client>> burst;
    for (size_t i = 0; i < 40; ++i) {
        burst.push_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(burst.back()->connected());
    }
    for (const auto& client : burst)
        ASSERT_TRUE(client->send_text("OPTIONS /login/redirect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    for (const auto& client : burst)
        EXPECT_EQ(status_line(client->read_to_close()), "HTTP/1.1 200 OK");

    ASSERT_TRUE(wait_for([] {
        runloop_run_tasks(10, 5000);
        return runloop_pending_count() == 0;
    }));
    EXPECT_EQ(status_line(held.read_to_close()), "HTTP/1.1 200 OK");
}

TEST_F(web_fixture, whole_requests_over_the_cap_are_refused_until_one_is_answered)
{
    cv_web_server_limits limits;
    limits.max_connections = 4;
    const uint16_t port = start_patient(limits);
    const std::string redirect = "GET /login/redirect?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    // Connections that send nothing, more of them than the cap: none holds a worker, none is refused.
    std::vector<std::unique_ptr<raw_client>> idle;
    for (size_t i = 0; i < 2 * limits.max_connections; ++i) {
        idle.push_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Redirects waiting for the main thread hold every worker.
    std::vector<std::unique_ptr<raw_client>> held;
    for (size_t i = 0; i < limits.max_connections; ++i) {
        held.push_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(held.back()->send_text(redirect));
    }
    ASSERT_TRUE(wait_for([&] { return runloop_pending_count() == limits.max_connections; }));
    const size_t open = idle.size() + held.size();
    ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == open; }));

    // Many more whole requests are answered 503 and closed at once: the count of open descriptors does not grow
    // with them.
    for (int i = 0; i < 40; ++i) {
        raw_client over(port);
        ASSERT_TRUE(over.send_text(redirect));
        const std::string refused = over.read_to_close();
        EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
        EXPECT_TRUE(has_cors_headers(refused)) << refused;
    }
    EXPECT_TRUE(wait_for([&] { return cv_web_server_open_connections() == open; }));
    for (const auto& client : idle)
        EXPECT_FALSE(client->closed_by_server());

    // Once the main thread answers, the workers are free again.
    ASSERT_TRUE(wait_for([] {
        runloop_run_tasks(10, 5000);
        return runloop_pending_count() == 0;
    }));
    for (const auto& client : held)
        EXPECT_EQ(status_line(client->read_to_close()), "HTTP/1.1 200 OK");
    held.clear();
    ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == idle.size(); }));
    m_receiver.calls.clear();
    EXPECT_EQ(request(port, "GET", "/login/redirect?code=abc&state=xyz").status, 200);
    EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
}

// The readers' watch is bounded: a client that sends its request at once has it read at once, and its answer, back
// to a full watch, closes the idle connection watched longest, not itself; so it gets through however many others
// reconnect.
TEST_F(web_fixture, a_newcomer_beyond_the_readers_bound_closes_the_oldest_idle_connection)
{
    cv_web_server_limits limits;
    limits.max_waiting_connections = 4;
    const uint16_t port = start_patient(limits);

    std::vector<std::unique_ptr<raw_client>> waiting;
    for (size_t i = 0; i < limits.max_waiting_connections; ++i) {
        waiting.push_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(waiting.back()->connected());
        ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == i + 1; }));
    }
    const answer a = request(port, "GET", "/login/redirect?code=abc&state=xyz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
    // The first one made room, unanswered; the others still wait.
    EXPECT_EQ(waiting[0]->read_to_close(), "");
    for (size_t i = 1; i < waiting.size(); ++i)
        EXPECT_FALSE(waiting[i]->closed_by_server()) << i;
}

// A full watch closes the connections that have their answer (they linger) before those that have sent nothing or
// whose request is arriving: a redirect that arrives in pieces survives a crowd of clients that are answered one
// after another and hold their connections, and so do the idle ones.
TEST_F(web_fixture, a_full_watch_closes_answered_and_idle_connections_before_a_request_on_its_way)
{
    cv_web_server_limits limits;
    limits.max_waiting_connections = 4;
    limits.linger = std::chrono::minutes(5);
    const uint16_t port = start_patient(limits);

    std::vector<std::unique_ptr<raw_client>> idle;
    for (size_t i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == i + 1; }));
    }
    raw_client redirect(port);
    ASSERT_TRUE(redirect.send_text("GET /login/redirect?code=abc&state=xyz HTTP/1.1\r\n"));
    ASSERT_TRUE(wait_for([] { return cv_web_server_open_connections() == 3; }));

    // Twice the bound of clients, each answered before the next comes; every one holds its connection.
    std::vector<std::unique_ptr<raw_client>> answered;
    for (size_t i = 0; i < 2 * limits.max_waiting_connections; ++i) {
        auto& client = answered.emplace_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(client->send_text("OPTIONS /login/redirect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(wait_for([&] {
            (void)client->closed_by_server();
            return client->received().find("\r\n\r\n") != std::string::npos;
        }));
        EXPECT_EQ(status_line(client->received()), "HTTP/1.1 200 OK");
    }

    ASSERT_TRUE(redirect.send_text("Host: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(wait_for([&] {
        runloop_run_tasks(10, 5000);
        return !m_receiver.calls.empty();
    }));
    EXPECT_EQ(status_line(redirect.read_to_close()), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
    for (const auto& client : idle)
        EXPECT_FALSE(client->closed_by_server());
}

// A watch full of requests still arriving, then a browser's redirect on a new connection: the newcomer is read at
// once, so its request goes to its worker, and its answer, back to the full watch, makes the request that has been
// arriving longest give way.
TEST_F(web_fixture, a_newcomer_to_a_full_watch_counts_as_a_request_on_its_way)
{
    cv_web_server_limits limits;
    limits.max_waiting_connections = 4;
    const uint16_t port = start_patient(limits);

    std::vector<std::unique_ptr<raw_client>> arriving;
    for (size_t i = 0; i < limits.max_waiting_connections; ++i) {
        auto& client = arriving.emplace_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(client->send_text("GET /login/redirect?code=slow HTTP/1.1\r\n"));
        ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == i + 1; }));
    }
    const answer a = request(port, "GET", "/login/redirect?code=abc&state=xyz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
    EXPECT_TRUE(wait_for([&] { return arriving.front()->closed_by_server(); }));
    for (size_t i = 1; i < arriving.size(); ++i)
        EXPECT_FALSE(arriving[i]->closed_by_server());
}

// A full watch of requests still arriving when the redirect's answer comes back from its worker: the answer is
// not a newcomer and takes back the place its connection had, beyond the bound; no newcomer waits, so no request on
// its way gives way.
TEST_F(web_fixture, an_answer_that_comes_back_to_a_full_watch_is_sent)
{
    cv_web_server_limits limits;
    limits.max_waiting_connections = 4;
    const uint16_t port = start_patient(limits);
    const std::string part = "GET /login/redirect?code=slow HTTP/1.1\r\n";

    std::vector<std::unique_ptr<raw_client>> arriving;
    for (size_t i = 0; i < limits.max_waiting_connections - 1; ++i) {
        auto& client = arriving.emplace_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(client->send_text(part));
        ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == i + 1; }));
    }
    // The redirect waits for the main thread; meanwhile another request begins and fills the watch again.
    raw_client redirect(port);
    ASSERT_TRUE(redirect.send_text("GET /login/redirect?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(wait_for([] { return runloop_pending_count() == 1; }));
    auto& last = arriving.emplace_back(std::make_unique<raw_client>(port));
    ASSERT_TRUE(last->send_text(part));
    ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == limits.max_waiting_connections + 1; }));

    runloop_run_tasks(1, 5000);
    EXPECT_EQ(status_line(redirect.read_to_close()), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
    for (size_t i = 0; i < arriving.size(); ++i)
        EXPECT_FALSE(arriving[i]->closed_by_server()) << i;
}

// Processes that open connections faster than the reader looks at them, each sending the beginning of a request it
// never ends and coming back as soon as it is closed at its head's deadline, bring many newcomers at a time into the
// watch. A request whole in its socket is read before anything is ranked, and an answer once made is sent whatever
// comes meanwhile: every redirect with a foreign state gets its refusal, and every one with the awaited state, which
// waits for the main thread while the flood goes on, gets its 200.
TEST_F(web_fixture, newcomers_beyond_the_watch_close_no_whole_request_and_no_answer)
{
    start_with({});
    const uint16_t port = cv_web_server_dynamic_port();
    cv_web_server_set_code_receiver(&m_receiver, "xyz");
    constexpr size_t processes = 2;
    connection_churn_flood flood(port, processes, 300);
    ASSERT_EQ(flood.churning_at_start(), processes);

    constexpr size_t rounds = 10;
    constexpr size_t refused_per_round = 20;
    std::map<int, size_t> refused;
    std::map<int, size_t> taken;
    for (size_t round = 0; round < rounds; ++round) {
        for (const auto& [status, count] :
            foreign_redirect_statuses(port, "/login/redirect?code=abc&state=xyz", refused_per_round))
            refused[status] += count;
        auto done
            = std::async(std::launch::async, [port] { return browser_redirect_status(port, "code=abc&state=xyz"); });
        ASSERT_TRUE(run_runloop_until_ready(done));
        ++taken[done.get()];
    }
    flood.stop();
    // Statuses by count: 0 counts the requests closed without an answer.
    EXPECT_EQ(refused, (std::map<int, size_t> { { 400, rounds * refused_per_round } }));
    EXPECT_EQ(taken, (std::map<int, size_t> { { 200, rounds } }));
    EXPECT_EQ(m_receiver.calls, std::vector<std::string>(rounds, "code abc xyz"));
    EXPECT_GE(flood.closed_by_server(), processes * 300);
}

// Clients that name thousands of ranges and never read a byte of their answers (their receive buffers shrunk to
// the least), more of them than the cap, reconnecting whenever they are closed: each answer is made whole in
// memory and sent by the listener's reader, so none of them holds a worker and the redirect behind them is
// answered at once. A range is ignored: every answer is the whole small one, never 206, parts or 416.
TEST_F(web_fixture, clients_that_never_read_answers_to_many_ranges_hold_no_worker)
{
    const uint16_t port = start_patient();
    const size_t clients = cv_web_server_limits {}.max_connections + 8;
    slow_reader_flood flood(port, clients);
    ASSERT_EQ(flood.answered_at_start(), clients);

    const answer a = request(port, "GET", "/login/redirect?code=abc&state=xyz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
    // Every one of them was answered and let go, and came back.
    EXPECT_TRUE(wait_for([&] { return flood.reopened() >= clients; }));

    struct range_case {
        const char* name;
        std::string request;
        const char* status;
        const char* body;
    };
    const range_case cases[] = {
        { "the flood's refused request", slow_reader_flood::request(), "HTTP/1.1 405 Method Not Allowed",
            "Method Not Allowed" },
        { "a preflight with a range", "OPTIONS /login/redirect HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n",
            "HTTP/1.1 200 OK", "" },
        { "a redirect with ranges, in capitals",
            "GET /login/redirect?code=abc HTTP/1.1\r\nHost: x\r\nRANGE: bytes=0-3,10-12\r\n\r\n",
            "HTTP/1.1 400 Bad Request", missing_parameter },
        { "a redirect with a range that cannot be served",
            "GET /login/redirect?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\nRange: bytes=9-1\r\n\r\n", "HTTP/1.1 200 OK",
            "" },
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = exchange(port, c.request);
        EXPECT_EQ(status_line(whole), c.status);
        if (whole.size() > 1024) {
            ADD_FAILURE() << "an answer of " << whole.size() << " bytes: " << whole.substr(0, 300);
            continue;
        }
        EXPECT_EQ(body_of(whole), c.body);
        EXPECT_NE(whole.find("\r\nContent-Length: " + std::to_string(std::string_view(c.body).size()) + "\r\n"),
            std::string::npos)
            << whole.substr(0, 300);
        EXPECT_EQ(whole.find("Content-Range"), std::string::npos);
    }
}

// What any local user can do: more slow clients than the cap, each trickling a byte of a head it never ends and
// reconnecting whenever it is closed. The browser's redirect is still answered and handed to the sign-in: with the
// program's own limits, and with a head deadline so short that the flood has reconnected all along.
TEST_F(web_fixture, a_flood_of_slow_reconnecting_clients_does_not_keep_the_redirect_from_the_receiver)
{
    struct flood_case {
        const char* name;
        std::chrono::milliseconds head_timeout;
        size_t reopened; // connections the server closed and the flood opened again before the redirect
    };
    const cv_web_server_limits program;
    const size_t clients = program.max_connections + 16;
    const flood_case cases[] = {
        { "the program's limits", program.head_timeout, 0 },
        { "a short head deadline", std::chrono::milliseconds(200), clients },
    };
    for (const flood_case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_web_server_limits limits;
        limits.head_timeout = c.head_timeout;
        start_with(limits);
        cv_web_server_set_code_receiver(&m_receiver);
        m_receiver.calls.clear();
        const uint16_t port = cv_web_server_dynamic_port();

        slow_client_flood flood(port, clients);
        ASSERT_EQ(flood.connected_at_start(), clients);
        // At least as many as the cap are in (more than that would have been refused had they held workers).
        ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() >= limits.max_connections; }));
        ASSERT_TRUE(wait_for([&] { return flood.reopened() >= c.reopened; }));

        const answer a = request(port, "GET", "/login/redirect?code=abc&state=xyz");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
        flood.stop();
        cv_web_server_stop();
    }
}

// A flood that keeps a small watch full empties it in turns, each connection closed once it has had its time; the
// crowd is noted in the log once, not at each turn, however long it lasts (here several turns, under a minute).
TEST_F(web_fixture, a_lasting_flood_is_noted_in_the_log_once)
{
    test_folder logs;
    debug_log_init(logs.path());
    cv_web_server_limits limits;
    limits.max_waiting_connections = 4;
    start_with(limits);
    cv_web_server_set_code_receiver(&m_receiver, "xyz");
    const uint16_t port = cv_web_server_dynamic_port();
    listener_flood flood(
        port, { "silent connections beyond a watch of 4", 1, 12, connection_churn_flood::sending::silent });
    ASSERT_TRUE(flood.started());
    // Four turns of the watch: each connection in it is closed after its second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    while (std::chrono::steady_clock::now() < until)
        runloop_run_tasks(10, 5000);
    EXPECT_EQ(request(port, "GET", "/login/redirect?code=abc&state=xyz").status, 200);
    flood.stop();
    cv_web_server_stop();
    const std::string log = log_text();
    EXPECT_EQ(occurrences(log, "more wait to be taken"), 1u) << log;
}

// A connection gets its time, and a flood waits its turn. Local processes keep connections to the listener that
// send nothing, or a byte of a head at a time, or heads they never end, or whole requests, and open a new one as soon
// as one is closed; browsers' requests written at once, or tens or hundreds of milliseconds after their connect (a
// busy desktop keeps a browser from running for a while), are every one answered, and the redirect the sign-in waits
// for is answered 200 at its first try: whether the flood fits the watch, fills it, or overflows it and waits in the
// listening queue. The listeners hold no more than half the descriptors the process may have.
TEST_F(web_fixture, every_connection_has_its_time_to_send_its_request_whatever_a_flood_does)
{
    struct flood_case {
        listener_flood_case flood;
        size_t watch; // the limits' bound on the watch; 0: the program's
    };
    std::vector<flood_case> cases;
    for (const listener_flood_case& c : listener_flood_cases())
        cases.push_back({ c, 0 });
    // A watch smaller than the flood's connections: newcomers wait in the listening queue for room.
    cases.push_back(
        { { "silent connections filling a watch of 16", 1, 16, connection_churn_flood::sending::silent }, 16 });
    cases.push_back(
        { { "silent connections beyond a watch of 16", 1, 24, connection_churn_flood::sending::silent }, 16 });
    rlimit files {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);

    for (const flood_case& c : cases) {
        SCOPED_TRACE(c.flood.name);
        cv_web_server_limits limits;
        if (c.watch != 0)
            limits.max_waiting_connections = c.watch;
        start_with(limits);
        cv_web_server_set_code_receiver(&m_receiver, "xyz");
        m_receiver.calls.clear();
        const uint16_t port = cv_web_server_dynamic_port();
        listener_flood flood(port, c.flood);
        ASSERT_TRUE(flood.started());

        // Requests of another sign-in are refused by the listener itself once they are read: a status of 0 (closed
        // unanswered) shows one closed before it was read. The redirect the sign-in waits for is written 300 ms after
        // its connect.
        auto foreign = std::async(std::launch::async,
            [port] { return redirect_statuses_written_after(port, "code=abc&state=foreign", browser_write_delays); });
        auto redirect = std::async(std::launch::async, [port] {
            return browser_redirect_status_written_after(port, "code=abc&state=xyz", std::chrono::milliseconds(300));
        });
        size_t descriptors = 0;
        ASSERT_TRUE(
            run_runloop_until_ready(redirect, [&] { descriptors = std::max(descriptors, open_descriptors()); }));
        EXPECT_EQ(redirect.get(), 200);
        EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
        EXPECT_EQ(foreign.get(), std::vector<int>(std::size(browser_write_delays), 400))
            << "statuses of the requests written 0, 40, 200 and 700 ms after their connect";
        EXPECT_LT(descriptors, files.rlim_cur / 2);
        flood.stop();
        cv_web_server_stop();
    }
}

// What any local process can make the listener hold: a thousand connections, reconnecting whenever they are closed,
// each sending a head that announces a body of 64 KiB and then 60 KiB of it, or a head of nearly the largest size the
// listener takes that never ends. The route reads no body: each announcing head is refused at once, and its body is
// never held; a head still arriving stays in its socket. While the flood goes on the program's live heap grows by no
// more than the listener's budget of requests held and what it keeps of each connection it watches, and the redirect
// is answered.
TEST_F(web_fixture, what_a_flood_of_large_heads_and_bodies_makes_the_listener_hold_stays_within_its_budget)
{
    // As the program does at start: the watch takes the whole flood where the system lets it.
    platform_raise_descriptor_limit();
    struct flood_case {
        const char* name;
        connection_churn_flood::sending what;
        const char* status; // what each of the flood's requests is answered
    };
    const flood_case cases[] = {
        { "heads announcing a body, with most of it", connection_churn_flood::sending::body,
            "HTTP/1.1 413 Payload Too Large" },
        { "heads of 8,000 bytes never ended", connection_churn_flood::sending::long_head, nullptr },
    };
    constexpr size_t connections = 1000;
    // The budget of requests held, and a generous allowance for each watched connection's record, its place in the
    // wait and the vectors that hold them.
    const size_t budget = cv_web_server_limits {}.max_held_request_bytes;
    constexpr size_t per_connection = 1024;
    for (const flood_case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_web_server_limits limits;
        limits.max_waiting_connections = connections;
        start_with(limits);
        cv_web_server_set_code_receiver(&m_receiver, "xyz");
        m_receiver.calls.clear();
        const uint16_t port = cv_web_server_dynamic_port();
        if (c.status) {
            const std::string request(connection_churn_flood::text_of(c.what));
            EXPECT_EQ(status_line(exchange(port, request)), c.status);
        }

        const size_t before = live_heap_bytes();
        size_t most = before;
        connection_churn_flood flood(port, 1, connections, std::chrono::seconds(20), c.what);
        // A second of the flood going on, then the redirect in its midst.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until) {
            most = std::max(most, live_heap_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto redirect
            = std::async(std::launch::async, [port] { return browser_redirect_status(port, "code=abc&state=xyz"); });
        ASSERT_TRUE(run_runloop_until_ready(redirect, [&] { most = std::max(most, live_heap_bytes()); }));
        EXPECT_EQ(redirect.get(), 200);
        EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "code abc xyz" });
        EXPECT_LT(most - before, budget + connections * per_connection)
            << "the live heap grew by " << (most - before) / 1024 << " KiB";
        flood.stop();
        cv_web_server_stop();
    }
}

// Silent connections that reconnect as soon as they are closed at their deadline: each time-out is counted, and the
// count goes into the log once a minute at most (here the first, then the rest when the listener stops), never a line
// for each connection.
TEST_F(web_fixture, time_outs_under_a_flood_are_counted_in_the_log_not_written_one_by_one)
{
    test_folder logs;
    debug_log_init(logs.path());
    cv_web_server_limits limits;
    limits.head_timeout = std::chrono::milliseconds(100);
    start_with(limits);
    const uint16_t port = cv_web_server_dynamic_port();
    connection_churn_flood flood(port, 1, 100, std::chrono::seconds(20), connection_churn_flood::sending::silent);
    ASSERT_EQ(flood.churning_at_start(), 1u);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    flood.stop();
    cv_web_server_stop();
    const std::string log = log_text();
    EXPECT_LE(occurrences(log, "no whole request in time"), 2u) << log.substr(0, 4000);
    constexpr std::string_view note = "Connections that sent no whole request in time and were closed: ";
    size_t counted = 0;
    for (size_t at = 0; (at = log.find(note, at)) != std::string::npos; at += note.size())
        counted += std::strtoull(log.c_str() + at + note.size(), nullptr, 10);
    // Every connection the flood saw closed was counted (and those it did not see closed before it stopped).
    EXPECT_GE(counted, flood.closed_by_server());
    EXPECT_GE(flood.closed_by_server(), 200u);
}

// A full watch and one connection more, all silent and reconnecting as soon as they are closed: each is closed once it
// has had its second, so the watch turns over all the time while nothing else changes. Room is made for as many as
// wait once every 50 ms at most, not for each connection as it comes back: the reader turns a few times in such an
// interval, not hundreds of times a second, each turn a look at its whole watch.
TEST_F(web_fixture, a_watch_that_turns_over_costs_the_reader_a_few_turns_per_interval_not_one_per_connection)
{
    platform_raise_descriptor_limit();
    cv_web_server_limits limits;
    limits.max_waiting_connections = 512;
    limits.head_timeout = std::chrono::minutes(5);
    limits.request_timeout = std::chrono::minutes(5);
    start_with(limits);
    const uint16_t port = cv_web_server_dynamic_port();
    connection_churn_flood flood(port, 1, limits.max_waiting_connections + 1, std::chrono::milliseconds(0),
        connection_churn_flood::sending::silent);
    ASSERT_TRUE(wait_for([&] { return cv_web_server_open_connections() == limits.max_waiting_connections; }));
    // Every connection has had its second: from now on the watch turns over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const size_t turns_before = cv_web_server_reader_turns();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t turns = cv_web_server_reader_turns() - turns_before;
    flood.stop();
    EXPECT_GT(flood.closed_by_server(), 0u);
    // Two seconds are 40 intervals; five turns in each at most.
    EXPECT_LE(turns, 200u);
}

TEST_F(web_fixture, the_stop_sends_the_answers_in_flight_in_full)
{
    test_reaper reaper;
    const uint16_t port = start_patient();

    // One redirect answered on the main thread just before the stop, one still waiting for the main thread, and a
    // client still sending its request, which must not hold the stop up.
    raw_client decided(port);
    ASSERT_TRUE(decided.send_text("GET /login/redirect?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(wait_for([] { return runloop_pending_count() == 1; }));
    runloop_run_tasks(1, 5000);
    raw_client waiting(port);
    ASSERT_TRUE(waiting.send_text("GET /login/redirect?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(wait_for([] { return runloop_pending_count() == 1; }));
    raw_client sending(port);
    ASSERT_TRUE(sending.send_text("GET /login/redirect HTTP/1.1\r\n"));
    ASSERT_TRUE(wait_for([] { return cv_web_server_open_connections() == 3; }));

    cv_web_server_stop();
    EXPECT_EQ(cv_web_server_open_connections(), 0u);

    const std::string first = decided.read_to_close();
    EXPECT_EQ(status_line(first), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(first), missing_parameter);
    const std::string second = waiting.read_to_close();
    EXPECT_EQ(status_line(second), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_of(second), "Service Unavailable: the program is closing");
    EXPECT_EQ(sending.read_to_close(), "");

    // The redirect that the stop answered never reaches the receiver.
    runloop_run_tasks(10, 5000);
    EXPECT_EQ(m_receiver.calls, std::vector<std::string> { "error " });
    EXPECT_FALSE(raw_client(port).connected());
}
