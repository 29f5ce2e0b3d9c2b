#include "core/web/cv_web_server.h"

#include "core/analytics/analytics_recorder.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/thread/runloop.h"
#include "core/types/command_line_options.h"
#include "platform/sockets.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int default_port = 8086;
constexpr const char* redirect_path = "/login/redirect";
constexpr const char* missing_parameter = "Bad Request: Missing 'code' or 'state' parameter";

struct listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    uint16_t port = 0;
};

struct web_state {
    std::mutex lock; // guards the listeners against a concurrent start and stop of tests
    bool started = false;
    std::atomic<uint16_t> dynamic_port { 0 };
    std::atomic<uint16_t> fixed_port { 0 };
    // Written on the main thread; read on the server's threads only to choose between a 404 and posting.
    std::atomic<cv_oauth2_code_receiver*> receiver { nullptr };
    listener fixed;
    listener dynamic;
};

web_state& web()
{
    static web_state* s = new web_state; // the server's threads outlive static destruction
    return *s;
}

// Adding a header replaces an earlier value of the same name.
void put_header(httplib::Response& response, const char* name, const char* value)
{
    response.headers.erase(name);
    response.set_header(name, value);
}

void add_cors_headers(httplib::Response& response)
{
    put_header(response, "Access-Control-Allow-Origin", "*");
    put_header(response, "Access-Control-Allow-Methods", "GET, PATCH, OPTIONS");
}

void answer_not_found(httplib::Response& response)
{
    response.status = 404;
    response.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
}

// What the main thread decided about one redirect, handed back to the connection's thread.
struct redirect_answer {
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    int status = 404;
    std::string body;
    std::string content_type;

    void give(int code, std::string text = {}, std::string type = {})
    {
        std::lock_guard guard(lock);
        if (done)
            return;
        status = code;
        body = std::move(text);
        content_type = std::move(type);
        done = true;
        ready.notify_all();
    }
};

class redirect_task final : public UTL_runloop_task {
public:
    redirect_task(std::string code, std::string state, std::shared_ptr<redirect_answer> answer)
        : m_code(std::move(code)), m_state(std::move(state)), m_answer(std::move(answer))
    {
    }
    // A task dropped without running (the runloop went away) still answers the browser.
    ~redirect_task() override { m_answer->give(404); }

    void run() override
    {
        handle();
        delete this;
    }
    const char* name() const override { return "web redirect"; }

private:
    void handle()
    {
        cv_oauth2_code_receiver* receiver = web().receiver.load();
        if (!receiver) {
            m_answer->give(404); // the sign-in window went away meanwhile
            return;
        }
        if (!m_code.empty() && !m_state.empty()) {
            receiver->on_authorization_code(m_code, m_state);
            m_answer->give(200);
            return;
        }
        receiver->on_redirect_error();
        m_answer->give(400, missing_parameter, "text/plain");
    }

    std::string m_code;
    std::string m_state;
    std::shared_ptr<redirect_answer> m_answer;
};

void handle_redirect(const httplib::Request& request, httplib::Response& response)
{
    if (!web().receiver.load() || !runloop_exists()) {
        answer_not_found(response);
        return;
    }
    auto answer = std::make_shared<redirect_answer>();
    runloop_post(new redirect_task(request.get_param_value("code"), request.get_param_value("state"), answer));
    std::unique_lock guard(answer->lock);
    answer->ready.wait(guard, [&] { return answer->done; });
    if (answer->status == 404) {
        answer_not_found(response);
        return;
    }
    response.status = answer->status;
    if (!answer->body.empty() || !answer->content_type.empty())
        response.set_content(answer->body, answer->content_type.c_str());
}

void handle_preflight(const httplib::Request&, httplib::Response& response)
{
    response.status = 200;
    put_header(response, "Access-Control-Allow-Origin", "*");
    put_header(response, "Access-Control-Allow-Methods", "GET, OPTIONS");
    put_header(response, "Access-Control-Allow-Headers", "x-inertia, x-requested-with, content-type");
}

std::unique_ptr<httplib::Server> make_server()
{
    auto server = std::make_unique<httplib::Server>();
    server->Get(redirect_path, handle_redirect);
    server->Options(redirect_path, handle_preflight);
    // The advice that runs on every answer of a route, after the handler made it.
    server->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) { add_cors_headers(response); });
    return server;
}

// Runs the listener's loop on a thread of its own and waits until it accepts connections.
void run_listener(listener& l)
{
    httplib::Server* server = l.server.get();
    l.thread = std::thread([server] {
        std::printf("Worker thread started!\n");
        std::fflush(stdout);
        (void)server->listen_after_bind();
    });
    // The loop sets its running flag before its first accept; the wait ends as soon as it does. A loop that has
    // not come up after ten seconds will not: the listener is then left out (logged) rather than the program
    // kept waiting.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server->is_running()) {
        if (std::chrono::steady_clock::now() > give_up) {
            debug_log_printf(3, "WEBSRV", "The listener on port %d did not start", l.port);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The port the options name: 8086 unless "--web_server_port" gives a decimal number from 1 to 65535; any other
// value is reported and the default kept.
int configured_port()
{
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--web_server_port"))
        return default_port;
    const std::string text = options.get_value("--web_server_port");
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        debug_log_printf(3, "WEBSRV", "Ignoring --web_server_port=%s: not a port number; using %d", text.c_str(),
            default_port);
        return default_port;
    }
    return static_cast<int>(value);
}

// Whether another program holds the port.
bool port_available(int port)
{
    tcp_socket probe;
    probe.open(port, true, tcp_open_no_delay);
    const bool available = probe.poll() != tcp_state_error;
    probe.close();
    return available;
}

} // namespace

void cv_web_server_start()
{
    web_state& s = web();
    std::lock_guard guard(s.lock);
    if (s.started)
        return;
    s.started = true;
    const int port = configured_port();

    if (!port_available(port)) {
        analytics_add_event("WEBSERVER PORT " + std::to_string(port) + " FAILED");
        debug_log_printf(3, "WEBSRV", "Could not bind to port %d", port);
        VEZARI_alert("Corvida could not start because port " + std::to_string(port) + " was unavailable!",
            "Something else may be using this port or your firewall may be blocking it.",
            "Corvida will still function normally but web applications will not function properly.", "",
            alert_notice_2, "cv_web_server", __LINE__);
    } else {
        analytics_add_event("WEBSERVER PORT " + std::to_string(port) + " SUCCEEDED");
        s.fixed.server = make_server();
        if (s.fixed.server->bind_to_port("127.0.0.1", port)) {
            s.fixed.port = static_cast<uint16_t>(port);
            run_listener(s.fixed);
            s.fixed_port = s.fixed.port;
            debug_log_printf(1, "WEBSRV", "Port %d bound", port);
        } else {
            // Taken between the probe and the bind: the same as a failed probe, without a second notice.
            debug_log_printf(3, "WEBSRV", "Could not bind to port %d", port);
            s.fixed.server.reset();
        }
    }

    s.dynamic.server = make_server();
    const int dynamic = s.dynamic.server->bind_to_any_port("127.0.0.1");
    if (dynamic <= 0) {
        debug_log_printf(3, "WEBSRV", "Could not bind a dynamic port");
        s.dynamic.server.reset();
        return;
    }
    s.dynamic.port = static_cast<uint16_t>(dynamic);
    run_listener(s.dynamic);
    s.dynamic_port = s.dynamic.port;
    debug_log_printf(1, "WEBSRV", "Port %d bound", dynamic);
    std::printf("Webserver Dynamic port is: %d\n", dynamic);
    std::fflush(stdout);
}

uint16_t cv_web_server_dynamic_port() { return web().dynamic_port.load(); }

uint16_t cv_web_server_fixed_port() { return web().fixed_port.load(); }

void cv_web_server_set_code_receiver(cv_oauth2_code_receiver* receiver) { web().receiver = receiver; }

void cv_web_server_clear_code_receiver() { web().receiver = nullptr; }

void cv_web_server_stop_for_tests()
{
    web_state& s = web();
    std::lock_guard guard(s.lock);
    for (listener* l : { &s.fixed, &s.dynamic }) {
        if (l->server)
            l->server->stop();
        if (l->thread.joinable())
            l->thread.join();
        l->server.reset();
        l->port = 0;
    }
    s.started = false;
    s.dynamic_port = 0;
    s.fixed_port = 0;
}
