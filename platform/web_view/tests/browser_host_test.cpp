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
#include <deque>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <libsoup/soup.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <webkit2/webkit2.h>

// X11's macros (None, Success) would clash with the HTTP library's names: last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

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
        return (ready ? 1 : 0) + started.size() + finished.size() + failed.size() + messages.size() + auth_uris.size()
            + static_cast<size_t>(close_requests);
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

// The owner's own queue of the shared host's reports (the program's runloop), run by the pump below.
std::deque<std::function<void()>> s_owner_queue;
int s_reports_posted = 0;

void run_owner_queue()
{
    while (!s_owner_queue.empty()) {
        std::function<void()> report = std::move(s_owner_queue.front());
        s_owner_queue.pop_front();
        report();
    }
}

// Serves GLib's loop (where the engine's work and the reports of a host without a queue of its own run) and the
// owner's queue until the condition holds.
bool pump_until(const std::function<bool()>& condition)
{
    return wait_for([&] {
        while (g_main_context_iteration(nullptr, FALSE)) { }
        run_owner_queue();
        return condition();
    });
}

// A web server on 127.0.0.1 that writes down the test header of every request by path.
class page_server {
public:
    explicit page_server(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : m_owned(std::move(server))
        , m_server(*m_owned)
    {
    }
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
    std::unique_ptr<httplib::Server> m_owned;
    httplib::Server& m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::map<std::string, std::vector<std::string>> m_seen;
};

const std::string k_post_page = "<!doctype html><html><head><title>post</title></head><body><script>"
                                "window.chrome.webview.postMessage('h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e');"
                                "</script></body></html>";

GtkWindow* window_titled(const std::string& title)
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (const char* text = gtk_window_get_title(GTK_WINDOW(w->data)); text && title == text)
            found = GTK_WINDOW(w->data);
    g_list_free(windows);
    return found;
}

// Where the window is on the screen and how big, as the X server has it.
struct placement {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const placement&) const = default;
};
placement placed(GtkWindow* window)
{
    placement p;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk) {
        gdk_window_get_origin(gdk, &p.x, &p.y);
        p.width = gdk_window_get_width(gdk);
        p.height = gdk_window_get_height(gdk);
    }
    return p;
}

// What the window manager is told about a window, read back from the X server.
struct wm_view {
    bool fixed_size = false; // WM_NORMAL_HINTS: minimum and maximum both given and equal
    int min_width = 0, min_height = 0;
    long motif_flags = 0, motif_functions = 0, motif_decorations = 0; // _MOTIF_WM_HINTS
    bool modal = false; // _NET_WM_STATE holds _NET_WM_STATE_MODAL
    bool dialog = false; // _NET_WM_WINDOW_TYPE is _NET_WM_WINDOW_TYPE_DIALOG
};

// The atoms of a property of 32-bit items (longs on the client's side).
std::vector<long> long_property(Display* display, Window window, const char* name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, AnyPropertyType, &type,
            &format, &count, &after, &data)
            == 0
        && data && format == 32) {
        const long* items = reinterpret_cast<const long*>(data);
        out.assign(items, items + count);
    }
    if (data)
        XFree(data);
    return out;
}

wm_view read_wm_view(Display* display, Window window)
{
    gdk_display_sync(gdk_display_get_default()); // what GDK asked for has reached the server
    wm_view view;
    XSizeHints hints {};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &hints, &supplied)) {
        view.fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width
            && hints.min_height == hints.max_height;
        view.min_width = hints.min_width;
        view.min_height = hints.min_height;
    }
    const std::vector<long> motif = long_property(display, window, "_MOTIF_WM_HINTS");
    if (motif.size() >= 3) {
        view.motif_flags = motif[0];
        view.motif_functions = motif[1];
        view.motif_decorations = motif[2];
    }
    const long modal = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MODAL", False));
    for (long atom : long_property(display, window, "_NET_WM_STATE"))
        view.modal = view.modal || atom == modal;
    const std::vector<long> type = long_property(display, window, "_NET_WM_WINDOW_TYPE");
    view.dialog
        = !type.empty() && type[0] == static_cast<long>(XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False));
    return view;
}

// The program's side: one host on the test's display, kept for every case.
struct web_view_world {
    web_view_world()
    {
        xvfb = std::make_unique<xvfb_display>();
        use_gtk_on_test_display(env, *xvfb, folder);
        server.page("/page", "<!doctype html><html><head><title>plain page</title></head><body>hi</body></html>");
        server.page("/post", k_post_page);
        server.page("/frames", "<!doctype html><html><body><iframe src='/child'></iframe></body></html>");
        server.page("/child",
            "<!doctype html><html><body><script>"
            "window.chrome.webview.postMessage('from the frame');</script></body></html>");
        server.page("/mark",
            "<!doctype html><html><body><script>"
            "window.chrome.webview.postMessage('mark:' + (window.corvidaMark || 'none'));"
            "</script></body></html>");
        server.page("/forged-frame", "<!doctype html><html><body><iframe src='/forger'></iframe></body></html>");
        // A frame that skips the page's helper and posts a message of its own making, passing itself off as the
        // top frame.
        server.page("/forger",
            "<!doctype html><html><body><script>"
            "window.webkit.messageHandlers.corvida.postMessage("
            "{ text: 'forged', url: window.top.location.href, token: 'guess' });"
            "</script></body></html>");
        server.page("/marked-frame", "<!doctype html><html><body><iframe src='/mark'></iframe></body></html>");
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
        // Attachments a page or a frame of another origin would have the browser save under a name of the server's.
        auto attachment = [](const std::string& type) {
            return [type](const httplib::Request&, httplib::Response& response) {
                response.set_header("Content-Disposition", "attachment; filename=\"victim.txt\"");
                response.set_content("overwritten", type);
            };
        };
        server.routes().Get("/attachment", attachment("text/plain"));
        server.routes().Get("/binary", attachment("application/octet-stream"));
        other.routes().Get("/attachment", attachment("text/plain"));
        server.page("/download-link",
            "<!doctype html><html><body><a id='save' href='/page' download='victim.txt'>save</a></body></html>");
        server.page("/mail",
            "<!doctype html><html><body><a id='mail' href='mailto:someone@example.com'>mail</a>"
            "<a id='other' href='corvida-unknown:launch'>other</a></body></html>");
        server.start();
        other.page("/mark",
            "<!doctype html><html><body><script>"
            "window.chrome.webview.postMessage('mark:' + (window.corvidaMark || 'none'));"
            "</script></body></html>");
        other.start();
        server.page("/framed-download",
            "<!doctype html><html><body><iframe src='" + other.origin() + "/attachment'></iframe></body></html>");

        // The program's certificate authority, and a stranger's.
        EXPECT_TRUE(standin_make_test_ca(folder / "tls", tls).ok());
        EXPECT_TRUE(standin_make_test_ca(folder / "stranger", stranger_tls).ok());
        secure = new page_server(std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str()));
        secure->page("/post", k_post_page);
        secure->start();
        stranger = new page_server(
            std::make_unique<httplib::SSLServer>(stranger_tls.server_cert.c_str(), stranger_tls.server_key.c_str()));
        stranger->page("/post", k_post_page);
        stranger->start();

        // The main window the host's window belongs to.
        display = XOpenDisplay(xvfb->name().c_str());
        EXPECT_NE(display, nullptr);
        if (display) {
            owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 1000, 800, 0, 0, 0);
            XMapWindow(display, owner);
            XSync(display, False);
        }

        // Left by an earlier run under a loose umask: the browser's data is the user's alone all the same.
        folder.write("Output/browser/cache/stale", "cached page");
        folder.write("victim.txt", "precious");
        chmod((folder / "Output/browser").c_str(), 0755);
        chmod((folder / "Output/browser/cache").c_str(), 0755);
        chmod((folder / "Output/browser/cache/stale").c_str(), 0644);

        browser_host_options options;
        options.owner_window = owner;
        options.title = "Corvida Identity Login";
        options.data_folder = folder / "Output/browser";
        options.user_agent_suffix = "CorvidaInstaller/12.0";
        options.ca_bundle = tls.ca_cert;
        options.post_report = [](std::function<void()> report) {
            ++s_reports_posted;
            s_owner_queue.push_back(std::move(report));
        };
        host = platform_create_browser_host(options);
        host->set_events(&events);
    }
    ~web_view_world()
    {
        if (host)
            host->close();
        host.reset();
        run_owner_queue();
        if (display) {
            XDestroyWindow(display, owner);
            XCloseDisplay(display);
        }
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
    // The engine's network process keeps idle connections to the servers open for as long as the process runs,
    // and the HTTP library waits out such a connection before it stops: the servers stay up until the process
    // ends instead.
    page_server& server = *new page_server;
    page_server& other = *new page_server;
    page_server* secure = nullptr; // certificate of the program's authority
    page_server* stranger = nullptr; // certificate of another authority
    standin_tls_files tls;
    standin_tls_files stranger_tls;
    Display* display = nullptr;
    Window owner = 0;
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

    w.load(w.server.origin() + "/forged-frame");
    message = w.next_message();
    EXPECT_EQ(message.text, "forged");
    EXPECT_EQ(message.frame_url, w.server.origin() + "/forged-frame");
    EXPECT_FALSE(message.top_frame);

    // A script run in the page changes it, and the page says so.
    w.host->evaluate_script("window.chrome.webview.postMessage('evaluated in ' + location.pathname);");
    message = w.next_message();
    EXPECT_EQ(message.text, "evaluated in /forged-frame");
    EXPECT_TRUE(message.top_frame);

    // The engine's user agent with the program's after it.
    w.host->evaluate_script("window.chrome.webview.postMessage(navigator.userAgent);");
    message = w.next_message();
    EXPECT_EQ(message.text.rfind("Mozilla/5.0 (", 0), 0u) << message.text;
    EXPECT_NE(message.text.find(" AppleWebKit/"), std::string::npos) << message.text;
    EXPECT_TRUE(message.text.ends_with(" CorvidaInstaller/12.0")) << message.text;
    // Its data and cache live in the folder it was given.
    EXPECT_TRUE(w.folder.exists("Output/browser/cache")) << testing::PrintToString(w.folder.tree());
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
    // Top frames only: a frame of the same origin inside the page does not get it.
    w.load(w.server.origin() + "/marked-frame");
    const recorder::message framed = w.next_message();
    EXPECT_EQ(framed.text, "mark:none");
    EXPECT_FALSE(framed.top_frame);

    // Without an origin, every top frame gets it.
    ASSERT_TRUE(w.host->add_document_start_script("window.corvidaMark = 'everywhere';", ""));
    w.load(w.other.origin() + "/mark");
    EXPECT_EQ(w.next_message().text, "mark:everywhere");
    EXPECT_FALSE(w.host->add_document_start_script("window.corvidaMark = 'nowhere';", "not an address"));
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

TEST(web_view_host, load_errors_read_as_the_programs_failures)
{
    struct row {
        GQuark domain;
        int code;
        browser_load_error expected;
    };
    const row rows[] = {
        { WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, browser_load_error::cancelled },
        { WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, browser_load_error::cannot_connect },
        { WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, browser_load_error::refused_by_policy },
        { WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, browser_load_error::unknown },
        { WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, browser_load_error::refused_by_policy },
        { WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, browser_load_error::refused_by_policy },
        { G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, browser_load_error::cannot_connect },
        { G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, browser_load_error::cannot_connect },
        { G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, browser_load_error::disconnected },
        { G_IO_ERROR, G_IO_ERROR_TIMED_OUT, browser_load_error::timed_out },
        { G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, browser_load_error::connection_reset },
        { G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, browser_load_error::host_not_found },
        { G_IO_ERROR, G_IO_ERROR_CANCELLED, browser_load_error::cancelled },
        { G_IO_ERROR, G_IO_ERROR_PROXY_NEED_AUTH, browser_load_error::proxy_authentication_required },
        { G_IO_ERROR, G_IO_ERROR_NOT_FOUND, browser_load_error::unknown },
        { G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, browser_load_error::host_not_found },
        { G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, browser_load_error::host_not_found },
        { SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, browser_load_error::redirect_failed },
        { SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_REDIRECT_BAD_URI, browser_load_error::redirect_failed },
        { SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, browser_load_error::invalid_server_response },
        { G_TLS_ERROR, G_TLS_ERROR_CERTIFICATE_REQUIRED, browser_load_error::tls_client_certificate },
        { G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, browser_load_error::tls_untrusted },
        { G_TLS_ERROR, G_TLS_ERROR_EOF, browser_load_error::connection_aborted },
        // The same code in another domain means something else.
        { G_IO_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, browser_load_error::unknown },
        { g_quark_from_static_string("some-other-error-quark"), G_IO_ERROR_CONNECTION_REFUSED,
            browser_load_error::unknown },
    };
    for (const row& r : rows)
        EXPECT_EQ(web_view_load_error_of(g_quark_to_string(r.domain), r.code), r.expected)
            << g_quark_to_string(r.domain) << " " << r.code;
    EXPECT_EQ(web_view_load_error_of(nullptr, 0), browser_load_error::unknown);

    const std::pair<uint32_t, browser_load_error> certificates[] = {
        { G_TLS_CERTIFICATE_UNKNOWN_CA, browser_load_error::tls_untrusted },
        { G_TLS_CERTIFICATE_INSECURE, browser_load_error::tls_untrusted },
        { G_TLS_CERTIFICATE_GENERIC_ERROR, browser_load_error::tls_untrusted },
        { G_TLS_CERTIFICATE_EXPIRED, browser_load_error::tls_expired },
        { G_TLS_CERTIFICATE_NOT_ACTIVATED, browser_load_error::tls_expired },
        { G_TLS_CERTIFICATE_REVOKED, browser_load_error::tls_revoked },
        { G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY, browser_load_error::tls_bad_identity },
        { G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_EXPIRED, browser_load_error::tls_expired },
    };
    for (const auto& [flags, expected] : certificates)
        EXPECT_EQ(web_view_tls_error_of(flags), expected) << flags;
}

TEST(web_view_host, a_window_of_its_own_centred_on_its_owner)
{
    web_view_world& w = world();
    EXPECT_GT(s_reports_posted, 0); // this owner runs the reports from its own queue
    GtkWindow* window = window_titled("Corvida Identity Login");
    ASSERT_NE(window, nullptr);
    // 550 x 670, centred on the owner (the vertical half measured from the owner's bottom edge), above it.
    EXPECT_TRUE(pump_until([&] {
        return placed(window) == placement { 325, 165, 550, 670 };
    })) << placed(window).x
        << "," << placed(window).y << " " << placed(window).width << "x" << placed(window).height;
    const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
    Window transient_for = 0;
    XGetTransientForHint(w.display, xid, &transient_for);
    EXPECT_EQ(transient_for, w.owner);
    // A modal dialog of its owner whose size the user cannot change: the window manager is offered the close box
    // alone (no sizing, moving, minimising or maximising) and a caption without a sizing border or those boxes.
    constexpr long motif_functions_given = 1, motif_decorations_given = 2;
    constexpr long function_close = 32;
    constexpr long decoration_resize = 4, decoration_title = 8, decoration_minimize = 32, decoration_maximize = 64;
    const wm_view view = read_wm_view(w.display, xid);
    EXPECT_TRUE(view.fixed_size);
    EXPECT_EQ(view.min_width, 550);
    EXPECT_EQ(view.min_height, 670);
    EXPECT_EQ(view.motif_flags & motif_functions_given, motif_functions_given);
    EXPECT_EQ(view.motif_functions, function_close);
    EXPECT_EQ(view.motif_flags & motif_decorations_given, motif_decorations_given);
    EXPECT_EQ(view.motif_decorations & (decoration_resize | decoration_minimize | decoration_maximize), 0);
    EXPECT_EQ(view.motif_decorations & decoration_title, decoration_title);
    EXPECT_TRUE(view.modal);
    EXPECT_TRUE(view.dialog);
    // The screen it is on: the largest size a page may ask for.
    const browser_screen_size screen = w.host->screen_size();
    EXPECT_EQ(screen.width, DisplayWidth(w.display, DefaultScreen(w.display)));
    EXPECT_EQ(screen.height, DisplayHeight(w.display, DefaultScreen(w.display)));
    EXPECT_GT(screen.width, 0);
    w.host->set_size(600, 500);
    EXPECT_TRUE(pump_until([&] {
        return placed(window) == placement { 300, 250, 600, 500 };
    })) << placed(window).x
        << "," << placed(window).y << " " << placed(window).width << "x" << placed(window).height;
    // Still of a fixed size: the new one.
    const wm_view resized = read_wm_view(w.display, xid);
    EXPECT_TRUE(resized.fixed_size);
    EXPECT_EQ(resized.min_width, 600);
    EXPECT_EQ(resized.min_height, 500);
    w.host->set_size(550, 670);

    // The close box only asks; the window stays until the owner closes the host.
    gtk_window_close(window);
    ASSERT_TRUE(pump_until([&] { return w.events.close_requests == 1; }));
    EXPECT_EQ(window_titled("Corvida Identity Login"), window);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
}

TEST(web_view_host, a_certificate_of_the_programs_own_authorities_is_trusted_for_its_host)
{
    web_view_world& w = world();
    w.skip_messages();
    page_server& secure = *w.secure;
    page_server& stranger = *w.stranger;

    // Refused by the system, allowed through the program's authorities, and loaded as one navigation.
    const size_t failures = w.events.failed.size();
    const size_t starts = w.events.started.size();
    const uint64_t trusted = w.load(secure.origin("https") + "/post", { { "X-Corvida-Test", "first" } });
    EXPECT_EQ(w.events.failed.size(), failures);
    EXPECT_EQ(w.events.finished.back(), trusted);
    EXPECT_EQ(w.events.started.size(), starts + 1);
    EXPECT_EQ(w.next_message().text, "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e");
    EXPECT_EQ(secure.seen("/post"), std::vector<std::string> { "first" }); // the load that got through

    // The refresh that clears the cache loads the page again.
    const size_t finished = w.events.finished.size();
    w.host->refresh(true);
    EXPECT_EQ(w.next_message().text, "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e");
    EXPECT_TRUE(pump_until([&] { return w.events.finished.size() == finished + 1; }));

    // A certificate of another authority stays refused. The engine reports the refusal as a certificate fault,
    // or now and then as the handshake cancelled (a plain load failure, without the certificate); either way the
    // load fails and the page is never asked for.
    const uint64_t refused = w.load(stranger.origin("https") + "/post");
    ASSERT_EQ(w.events.failed.size(), failures + 1);
    EXPECT_EQ(w.events.failed.back().id, refused);
    const browser_load_error refusal = w.events.failed.back().error;
    EXPECT_TRUE(refusal == browser_load_error::tls_untrusted || refusal == browser_load_error::cancelled)
        << static_cast<int>(refusal);
    EXPECT_TRUE(stranger.seen("/post").empty());
}

TEST(web_view_host, scripts_hand_their_value_back_through_the_owners_queue)
{
    web_view_world& w = world();
    w.skip_messages();
    w.load(w.server.origin() + "/page");
    struct case_of {
        const char* script;
        std::optional<std::string> value;
    };
    const case_of cases[] = {
        { "'h\u00e9llo'", "h\xc3\xa9llo" }, // a string as it is
        { "1 + 2", "3" }, // anything else as JSON text
        { "({ a: [true, null] })", "{\"a\":[true,null]}" }, { "undefined", "" },
        { "throw new Error('no')", std::nullopt }, // a script that fails has no value
    };
    for (const case_of& c : cases) {
        const int posted = s_reports_posted;
        std::optional<std::optional<std::string>> answer;
        w.host->evaluate_script_for_value(c.script, [&answer](std::optional<std::string> value) { answer = value; });
        EXPECT_FALSE(answer.has_value()); // never from inside the call
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); })) << c.script;
        EXPECT_EQ(*answer, c.value) << c.script;
        EXPECT_GT(s_reports_posted, posted) << "the answer came through the owner's queue";
    }

    // A question whose page is replaced before it is answered: one answer all the same.
    int answers = 0;
    w.host->evaluate_script_for_value("document.title", [&answers](std::optional<std::string>) { ++answers; });
    w.load(w.server.origin() + "/page?next");
    EXPECT_TRUE(pump_until([&] { return answers == 1; }));
}

// Last: the shared host goes.
namespace {

// What the user's home holds, with the contents of each file, leaving out the engine's own folders.
std::vector<std::string> home_files(const web_view_world& w)
{
    std::vector<std::string> files;
    for (const std::string& entry : w.folder.tree())
        if (!entry.starts_with("Output/") && !entry.starts_with("cache/") && !entry.starts_with("data/")
            && !entry.starts_with("config/") && !entry.starts_with("tls/") && !entry.starts_with("stranger/"))
            files.push_back(entry.ends_with('/') ? entry : entry + " " + w.folder.read(entry));
    return files;
}

unsigned mode_of(const std::string& path)
{
    struct stat info { };
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

TEST(web_view_host, downloads_are_refused_in_every_frame_and_nothing_is_saved)
{
    web_view_world& w = world();
    const std::vector<std::string> before = home_files(w);
    ASSERT_NE(std::find(before.begin(), before.end(), "victim.txt precious"), before.end());

    for (const std::string path : { "/attachment", "/binary", "/framed-download" }) {
        SCOPED_TRACE(path);
        w.load(w.server.origin() + path);
        // Another page and a round trip through the engine: a download it had begun would be under way by now.
        w.load(w.server.origin() + "/page");
        EXPECT_EQ(home_files(w), before);
    }
    // A link that asks the browser to save its target.
    w.load(w.server.origin() + "/download-link");
    w.host->evaluate_script("document.getElementById('save').click();");
    w.load(w.server.origin() + "/page");
    EXPECT_EQ(home_files(w), before);
    EXPECT_EQ(w.folder.read("victim.txt"), "precious");
}

TEST(web_view_host, a_link_to_a_scheme_the_view_cannot_show_is_ignored_and_the_page_stays)
{
    web_view_world& w = world();
    w.load(w.server.origin() + "/mail");
    const size_t started = w.events.started.size();
    const size_t failed = w.events.failed.size();
    for (const char* link : { "mail", "other" }) {
        SCOPED_TRACE(link);
        w.host->evaluate_script(std::string("document.getElementById('") + link + "').click();");
        // Two round trips through the page: the click's navigation has been decided, and would have begun.
        for (int round = 0; round < 2; ++round) {
            std::optional<std::string> href;
            bool answered = false;
            w.host->evaluate_script_for_value("location.href", [&](std::optional<std::string> value) {
                href = value;
                answered = true;
            });
            ASSERT_TRUE(pump_until([&] { return answered; }));
            EXPECT_EQ(href, w.server.origin() + "/mail");
        }
        EXPECT_EQ(w.events.started.size(), started);
        EXPECT_EQ(w.events.failed.size(), failed);
        EXPECT_EQ(w.host->current_url(), w.server.origin() + "/mail");
    }
}

TEST(web_view_host, the_data_folder_and_what_is_in_it_are_private_to_the_user)
{
    web_view_world& w = world();
    w.load(w.server.origin() + "/page");
    // What an earlier run left is made private; what the engine writes lies behind the private folder.
    EXPECT_EQ(mode_of(w.folder / "Output/browser/cache/stale"), 0600u);
    EXPECT_EQ(w.folder.read("Output/browser/cache/stale"), "cached page");
    EXPECT_EQ(mode_of(w.folder / "Output/browser"), 0700u);
    EXPECT_EQ(mode_of(w.folder / "Output/browser/cache"), 0700u);
}

TEST(web_view_host, after_close_nothing_is_reported)
{
    web_view_world& w = world();
    GtkWindow* window = window_titled("Corvida Identity Login");
    ASSERT_NE(window, nullptr);
    // Reports on their way when the host closes: a load under way and a click on the close box.
    w.host->navigate(w.server.origin() + "/post?closing", {});
    ASSERT_TRUE(pump_until([&] { return !w.server.seen("/post").empty() && !w.events.started.empty(); }));
    gtk_window_close(window);
    w.host->evaluate_script("window.chrome.webview.postMessage('late');");
    bool answered = false;
    w.host->evaluate_script_for_value("1", [&answered](std::optional<std::string>) { answered = true; });
    const size_t reported = w.events.event_count();
    w.host->close();
    EXPECT_EQ(window_titled("Corvida Identity Login"), nullptr);
    EXPECT_EQ(w.host->current_url(), "");
    w.host->navigate(w.server.origin() + "/post", {}); // nothing happens any more
    EXPECT_TRUE(pump_until([] { return s_owner_queue.empty() && !g_main_context_pending(nullptr); }));
    EXPECT_EQ(w.events.event_count(), reported);
    EXPECT_FALSE(answered);
}
