// The WebKitGTK browser host in a real web view on the test's own X server, loading pages from HTTP servers the
// test runs on 127.0.0.1. The engine starts once for the whole program (the cases share one host), so the case
// without a display runs first, before GTK is up.

#include "platform/web_view/browser_host_factory.h"
#include "platform/web_view/web_view_load_errors.h"
#include "tools/standin_tls.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/loopback_port.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <libsoup/soup.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <webkit2/webkit2.h>

namespace {

// What the host reported, in order.
struct recorder final : browser_host_events {
    struct message {
        std::string text;
        std::string frame_url;
        bool top_frame = false;
    };
    struct failure {
        uint64_t id = 0;
        browser_load_error error = browser_load_error::unknown;
    };

    void on_host_ready(bool is_healthy, const std::optional<std::string>& text) override
    {
        ready = true;
        healthy = is_healthy;
        error = text;
    }
    void on_load_started(uint64_t id) override { started.push_back(id); }
    void on_load_finished(uint64_t id) override { finished.push_back(id); }
    void on_load_failed(uint64_t id, browser_load_error why) override { failed.push_back({ id, why }); }
    void on_web_message(const std::string& text, const std::string& frame_url, bool top_frame) override
    {
        messages.push_back({ text, frame_url, top_frame });
    }
    void on_authenticate(const std::string& uri, std::shared_ptr<browser_auth_request> request) override
    {
        auth_uris.push_back(uri);
        if (answer_with)
            request->answer(*answer_with);
        else
            request->cancel();
    }
    void on_close_requested() override { ++close_requests; }

    size_t event_count() const
    {
        return (ready ? 1 : 0) + started.size() + finished.size() + failed.size() + messages.size()
            + auth_uris.size() + static_cast<size_t>(close_requests);
    }

    bool ready = false;
    bool healthy = false;
    std::optional<std::string> error;
    std::vector<uint64_t> started;
    std::vector<uint64_t> finished;
    std::vector<failure> failed;
    std::vector<message> messages;
    std::vector<std::string> auth_uris;
    std::optional<browser_credentials> answer_with;
    int close_requests = 0;
};

// Serves GLib's loop (where the host reports from) until the condition holds.
bool pump_until(const std::function<bool()>& condition)
{
    return wait_for([&] {
        while (g_main_context_iteration(nullptr, FALSE)) { }
        return condition();
    });
}

// A web server on 127.0.0.1 that writes down the test header of every request by path.
class page_server {
public:
    page_server() = default;
    ~page_server()
    {
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    httplib::Server& routes() { return m_server; }

    void start()
    {
        // One request per connection: the engine keeps idle connections open, which would hold up stop().
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        EXPECT_TRUE(wait_for([this] { return m_server.is_running(); }));
    }

    void page(const std::string& path, const std::string& html)
    {
        m_server.Get(path, [this, html](const httplib::Request& request, httplib::Response& response) {
            note(request);
            response.set_content(html, "text/html; charset=utf-8");
        });
    }
    void note(const httplib::Request& request)
    {
        std::lock_guard guard(m_lock);
        m_seen[request.path].push_back(request.get_header_value("X-Corvida-Test"));
    }
    std::vector<std::string> seen(const std::string& path)
    {
        std::lock_guard guard(m_lock);
        return m_seen[path];
    }
    std::string origin(const std::string& scheme = "http") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(m_port);
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::map<std::string, std::vector<std::string>> m_seen;
};

const std::string k_post_page = "<!doctype html><html><head><title>post</title></head><body><script>"
                                "window.chrome.webview.postMessage('h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e');"
                                "</script></body></html>";

// The program's side: one host on the test's display, kept for every case.
struct web_view_world {
    web_view_world()
    {
        xvfb = std::make_unique<xvfb_display>();
        use_gtk_on_test_display(env, *xvfb, folder);
        server.page("/page", "<!doctype html><html><head><title>plain page</title></head><body>hi</body></html>");
        server.page("/post", k_post_page);
        server.page("/frames",
            "<!doctype html><html><body><iframe src='/child'></iframe></body></html>");
        server.page("/child", "<!doctype html><html><body><script>"
                              "window.chrome.webview.postMessage('from the frame');</script></body></html>");
        server.page("/mark", "<!doctype html><html><body><script>"
                             "window.chrome.webview.postMessage('mark:' + (window.corvidaMark || 'none'));"
                             "</script></body></html>");
        server.routes().Get("/redirect", [this](const httplib::Request& request, httplib::Response& response) {
            server.note(request);
            response.set_redirect("/landing");
        });
        server.page("/landing", k_post_page);
        server.routes().Get("/private", [this](const httplib::Request& request, httplib::Response& response) {
            server.note(request);
            // "reader:open sesame"
            if (request.get_header_value("Authorization") == "Basic cmVhZGVyOm9wZW4gc2VzYW1l") {
                response.set_content(k_post_page, "text/html; charset=utf-8");
                return;
            }
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"test\"");
            response.set_content("no", "text/plain");
        });
        server.start();
        other.page("/mark", "<!doctype html><html><body><script>"
                            "window.chrome.webview.postMessage('mark:' + (window.corvidaMark || 'none'));"
                            "</script></body></html>");
        other.start();

        browser_host_options options;
        options.title = "Corvida Identity Login";
        options.data_folder = folder / "Output/browser";
        options.user_agent_suffix = "CorvidaInstaller/12.0";
        host = platform_create_browser_host(options);
        host->set_events(&events);
    }
    ~web_view_world()
    {
        if (host)
            host->close();
        host.reset();
    }

    // Loads url and waits until its load has ended, one way or the other; the id of that load.
    uint64_t load(const std::string& url, const browser_request_headers& headers = {})
    {
        const size_t ended = events.finished.size() + events.failed.size();
        host->navigate(url, headers);
        EXPECT_TRUE(pump_until([&] { return events.finished.size() + events.failed.size() > ended; })) << url;
        return events.started.empty() ? 0 : events.started.back();
    }
    // Waits for the next message.
    recorder::message next_message()
    {
        const size_t seen = messages_taken;
        EXPECT_TRUE(pump_until([&] { return events.messages.size() > seen; }));
        if (events.messages.size() <= seen)
            return {};
        return events.messages[messages_taken++];
    }
    void skip_messages() { messages_taken = events.messages.size(); }

    scoped_env env;
    test_folder folder;
    std::unique_ptr<xvfb_display> xvfb;
    page_server server;
    page_server other;
    recorder events;
    std::unique_ptr<browser_host> host;
    size_t messages_taken = 0;
};

web_view_world* s_world = nullptr;

class web_view_environment final : public testing::Environment {
public:
    void TearDown() override
    {
        delete s_world;
        s_world = nullptr;
    }
};

[[maybe_unused]] testing::Environment* const s_environment
    = testing::AddGlobalTestEnvironment(new web_view_environment);

web_view_world& world()
{
    if (!s_world) {
        s_world = new web_view_world;
        EXPECT_TRUE(s_world->xvfb->running()) << s_world->xvfb->error();
        EXPECT_TRUE(pump_until([] { return s_world->events.ready; }));
    }
    return *s_world;
}

} // namespace

// First of all: GTK starts once per process, and only on a display.
TEST(web_view_host, without_a_display_start_up_fails_with_a_text_for_the_user)
{
    scoped_env env;
    hide_displays(env);
    recorder events;
    std::unique_ptr<browser_host> host = platform_create_browser_host({});
    host->set_events(&events);
    EXPECT_EQ(events.event_count(), 0u); // reported from the loop, never from inside an operation
    ASSERT_TRUE(pump_until([&] { return events.ready; }));
    EXPECT_FALSE(events.healthy);
    ASSERT_TRUE(events.error.has_value());
    EXPECT_NE(events.error->find("display"), std::string::npos);
    host->navigate("http://127.0.0.1:1/", {}); // harmless
    EXPECT_EQ(host->current_url(), "");
    host->close();
}

TEST(web_view_host, starts_healthy_and_loads_pages_with_ids_of_its_own)
{
    web_view_world& w = world();
    ASSERT_TRUE(w.events.healthy);
    EXPECT_FALSE(w.events.error.has_value());

    const uint64_t first = w.load(w.server.origin() + "/page");
    const uint64_t second = w.load(w.server.origin() + "/page?again");
    EXPECT_NE(first, 0u);
    EXPECT_GT(second, first);
    EXPECT_EQ(w.events.finished.back(), second);
    EXPECT_EQ(w.host->current_url(), w.server.origin() + "/page?again");
    EXPECT_TRUE(w.events.failed.empty());
}

TEST(web_view_host, headers_go_on_the_first_request_only_and_a_redirect_is_followed_without_them)
{
    web_view_world& w = world();
    w.skip_messages();
    const size_t failures = w.events.failed.size();
    const uint64_t id = w.load(w.server.origin() + "/redirect", { { "X-Corvida-Test", "first" } });
    EXPECT_EQ(w.events.failed.size(), failures);
    EXPECT_EQ(w.events.finished.back(), id);
    EXPECT_EQ(w.server.seen("/redirect"), std::vector<std::string> { "first" });
    EXPECT_EQ(w.server.seen("/landing"), std::vector<std::string> { "" });
    EXPECT_EQ(w.host->current_url(), w.server.origin() + "/landing");
    // The page of the redirect is the same navigation: one start, one end.
    EXPECT_EQ(std::count(w.events.started.begin(), w.events.started.end(), id), 1);
}

TEST(web_view_host, messages_arrive_as_utf8_with_their_frame)
{
    web_view_world& w = world();
    w.skip_messages();
    w.load(w.server.origin() + "/post");
    recorder::message message = w.next_message();
    EXPECT_EQ(message.text, "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e");
    EXPECT_EQ(message.frame_url, w.server.origin() + "/post");
    EXPECT_TRUE(message.top_frame);

    w.load(w.server.origin() + "/frames");
    message = w.next_message();
    EXPECT_EQ(message.text, "from the frame");
    EXPECT_EQ(message.frame_url, w.server.origin() + "/child");
    EXPECT_FALSE(message.top_frame);

    // A script run in the page changes it, and the page says so.
    w.host->evaluate_script("window.chrome.webview.postMessage('evaluated in ' + location.pathname);");
    message = w.next_message();
    EXPECT_EQ(message.text, "evaluated in /frames");
    EXPECT_TRUE(message.top_frame);
}

TEST(web_view_host, a_document_start_script_runs_only_in_its_origin)
{
    web_view_world& w = world();
    w.skip_messages();
    ASSERT_TRUE(w.host->add_document_start_script("window.corvidaMark = 'set';", w.server.origin()));
    w.load(w.server.origin() + "/mark");
    EXPECT_EQ(w.next_message().text, "mark:set");
    w.load(w.other.origin() + "/mark");
    EXPECT_EQ(w.next_message().text, "mark:none");
}

TEST(web_view_host, a_refused_connection_fails_its_load)
{
    web_view_world& w = world();
    const int port = free_loopback_port();
    ASSERT_NE(port, 0);
    const size_t failures = w.events.failed.size();
    const uint64_t id = w.load("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_EQ(w.events.failed.size(), failures + 1);
    EXPECT_EQ(w.events.failed.back().id, id);
    EXPECT_EQ(w.events.failed.back().error, browser_load_error::cannot_connect);
}

TEST(web_view_host, basic_authentication_is_asked_of_the_owner)
{
    web_view_world& w = world();
    w.skip_messages();
    // Declined first: once given, the engine keeps the credentials for the realm for the rest of the run.
    w.events.answer_with.reset();
    const size_t failures = w.events.failed.size();
    const uint64_t declined = w.load(w.server.origin() + "/private");
    ASSERT_EQ(w.events.failed.size(), failures + 1);
    EXPECT_EQ(w.events.failed.back().id, declined);
    EXPECT_EQ(w.events.failed.back().error, browser_load_error::authentication_required);
    ASSERT_EQ(w.events.auth_uris.size(), 1u);
    EXPECT_EQ(w.events.auth_uris.back(), w.server.origin() + "/private");

    w.events.answer_with = browser_credentials { "reader", "open sesame" };
    const uint64_t answered = w.load(w.server.origin() + "/private?again");
    EXPECT_EQ(w.events.failed.size(), failures + 1);
    EXPECT_EQ(w.events.finished.back(), answered);
    EXPECT_EQ(w.events.auth_uris.size(), 2u);
    EXPECT_EQ(w.next_message().text, "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e");
}
