// The WebKitGTK browser host in a real web view on the test's own X server, loading pages from HTTP servers the
// test runs on 127.0.0.1. The engine starts once for the whole program (the cases share one host), so the case
// without a display runs first, before GTK is up.

#include "core/debug/debug_log.h"
#include "core/types/command_line_options.h"
#include "core/web_view/browser_page.h"
#include "desktop_gtk/browser_host_factory.h"
#include "desktop_gtk/web_view_load_errors.h"
#include "desktop_gtk/web_view_proxy.h"
#include "platform/desktop_module/desktop_module.h"
#include "platform/display/credentials_dialog.h"
#include "tools/standin_tls.h"
#include "tools/testing/forward_proxy.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/loopback_port.h"
#include "tools/testing/page_process.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <iterator>
#include <libsoup/soup.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
    void on_page_process_ended(browser_page_process_end reason) override { process_ends.push_back(reason); }

    size_t event_count() const
    {
        return (ready ? 1 : 0) + started.size() + finished.size() + failed.size() + messages.size() + auth_uris.size()
            + static_cast<size_t>(close_requests) + process_ends.size();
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
    std::vector<browser_page_process_end> process_ends;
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
    void note_as(const std::string& key, const std::string& value)
    {
        std::lock_guard guard(m_lock);
        m_seen[key].push_back(value);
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
        // A page that is not answered until the test lets it go.
        server.routes().Get("/held", [this](const httplib::Request& request, httplib::Response& response) {
            server.note(request);
            std::unique_lock guard(held_lock);
            held_released.wait(guard, [this] { return held_free; });
            response.set_content(k_post_page, "text/html; charset=utf-8");
        });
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
        // Behind basic authentication on a server of its own (the other cases give their credentials to the
        // first one), each page in a folder and realm of its own (the engine sends the credentials it was given
        // to the rest of their folder): "reader:open sesame" is let in and noted as "let in <path>".
        other.routes().Get(R"(/(\w+)/guarded)", [this](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Authorization") == "Basic cmVhZGVyOm9wZW4gc2VzYW1l") {
                other.note_as("let in " + request.path, "");
                response.set_content("<!doctype html><html><body>inside</body></html>", "text/html; charset=utf-8");
                return;
            }
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"" + request.matches[1].str() + "\"");
            response.set_content("no", "text/plain");
        });
        other.start();
        // A sign-in service whose pages hold a frame of another site (another port) that asks for a password of
        // its own, and pages behind a password of the service's own; both servers note the Authorization header
        // of every request that asks ("asked <path>"), and nothing they answer is kept in the browser's cache.
        auto guarded = [](page_server& at, const std::string& realm_suffix) {
            return [&at, realm_suffix](const httplib::Request& request, httplib::Response& response) {
                at.note_as("asked " + request.path, request.get_header_value("Authorization"));
                response.set_header("Cache-Control", "no-store");
                if (request.get_header_value("Authorization") == "Basic cmVhZGVyOm9wZW4gc2VzYW1l") {
                    response.set_content("<!doctype html><html><body>inside</body></html>", "text/html");
                    return;
                }
                response.status = 401;
                response.set_header(
                    "WWW-Authenticate", "Basic realm=\"" + request.matches[1].str() + realm_suffix + "\"");
                response.set_content("no", "text/plain");
            };
        };
        foreign.routes().Get(R"(/(\w+)/frame)", guarded(foreign, " frame"));
        foreign.start();
        sign_in.routes().Get(R"(/(\w+)/guarded)", guarded(sign_in, ""));
        sign_in.routes().Get(R"(/(\w+)/embed)", [this](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_content("<!doctype html><html><body>sign in<iframe src='" + foreign.origin() + "/"
                    + request.matches[1].str() + "/frame'></iframe></body></html>",
                "text/html; charset=utf-8");
        });
        sign_in.start();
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
    page_server& sign_in = *new page_server; // the sign-in's own service
    page_server& foreign = *new page_server; // another site, in a frame of the sign-in's pages
    page_server* secure = nullptr; // certificate of the program's authority
    page_server* stranger = nullptr; // certificate of another authority
    standin_tls_files tls;
    standin_tls_files stranger_tls;
    Display* display = nullptr;
    Window owner = 0;
    recorder events;
    std::unique_ptr<browser_host> host;
    size_t messages_taken = 0;
    std::mutex held_lock;
    std::condition_variable held_released;
    bool held_free = false;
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

TEST(web_view_host, its_page_processes_run_in_the_engines_sandbox_wherever_it_can_start)
{
    web_view_world& w = world();
    w.load(w.server.origin() + "/page");
    GtkWindow* window = window_titled("Corvida Identity Login");
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    ASSERT_NE(view, nullptr);
    const bool sandboxed = platform_web_view_sandbox_enabled();
    EXPECT_EQ(webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(view)) != FALSE, sandboxed);
    // In the sandbox a page process has a process namespace of its own: its id there follows the one outside.
    const std::vector<pid_t> pages = page_process_ids();
    ASSERT_FALSE(pages.empty());
    for (const pid_t pid : pages) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line) && line.rfind("NSpid:", 0) != 0) { }
        std::istringstream ids(line.substr(std::min<size_t>(line.size(), 6)));
        const std::vector<std::string> each { std::istream_iterator<std::string>(ids), {} };
        EXPECT_EQ(each.size(), sandboxed ? 2u : 1u) << line;
    }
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
    EXPECT_EQ(w.events.auth_uris.back(), w.server.origin()); // the address of the request that asks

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

namespace {

// Stops the engine's network processes (SIGSTOP) until resumed or gone: what is sent to them waits unread.
class network_pause {
public:
    ~network_pause() { resume(); }
    void stop()
    {
        for (const pid_t pid : network_process_ids())
            if (kill(pid, SIGSTOP) == 0)
                m_stopped.push_back(pid);
    }
    void resume()
    {
        for (const pid_t pid : m_stopped)
            kill(pid, SIGCONT);
        m_stopped.clear();
    }
    bool stopped() const { return !m_stopped.empty(); }

private:
    std::vector<pid_t> m_stopped;
};

// What the web view itself did, seen by handlers of the test's own after the host's.
struct view_watch {
    int https_navigations = 0; // navigations the page process asked about
    int started = 0;
    int finished = 0;
};

} // namespace

// The engine hands an allowed certificate to its network process on one path and a load started again on another:
// the load is started again only once the network process holds the allowance. Seen by stopping the network
// process as the refusal is reported: nothing of the same navigation may start until it runs again.
TEST(web_view_host, a_load_is_started_again_only_once_the_network_process_holds_the_allowed_certificate)
{
    web_view_world& w = world();
    // An authority and a certificate of their own: nothing of them is allowed yet.
    standin_tls_files fresh;
    ASSERT_TRUE(standin_make_test_ca(w.folder / "fresh", fresh).ok());
    page_server& secure
        = *new page_server(std::make_unique<httplib::SSLServer>(fresh.server_cert.c_str(), fresh.server_key.c_str()));
    secure.page("/post", k_post_page);
    secure.start();

    browser_host_options options;
    options.title = "Allowing Browser";
    options.data_folder = w.folder / "allowing/browser";
    options.ca_bundle = fresh.ca_cert;
    options.post_report = [](std::function<void()> report) { s_owner_queue.push_back(std::move(report)); };
    recorder events;
    std::unique_ptr<browser_host> host = platform_create_browser_host(options);
    host->set_events(&events);
    ASSERT_TRUE(pump_until([&] { return events.ready; }));
    ASSERT_TRUE(events.healthy);
    // A page of its own first, in a page process that runs all along.
    host->navigate(w.server.origin() + "/page", {});
    ASSERT_TRUE(pump_until([&] { return events.finished.size() == 1; }));
    GtkWindow* window = window_titled("Allowing Browser");
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));

    view_watch seen;
    g_signal_connect(view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                WebKitURIRequest* request
                    = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(
                        WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
                if (request && g_str_has_prefix(webkit_uri_request_get_uri(request), "https:"))
                    ++static_cast<view_watch*>(data)->https_navigations;
            }
            return FALSE;
        }),
        &seen);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_STARTED)
            ++static_cast<view_watch*>(data)->started;
        else if (event == WEBKIT_LOAD_FINISHED)
            ++static_cast<view_watch*>(data)->finished;
    }),
        &seen);

    // The network process stops as the refusal reaches this process, before the host's handler runs; what the
    // view had done by then is noted. (Now and then the engine ends the first load as cancelled instead, without
    // the certificate: the host starts it once more, and that load is the one refused.)
    struct refusal {
        network_pause pause;
        view_watch* seen = nullptr;
        view_watch at_refusal;
    } stop;
    stop.seen = &seen;
    const guint refused_signal = g_signal_lookup("load-failed-with-tls-errors", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        refused_signal, 0,
        +[](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
            auto* stopping = static_cast<refusal*>(data);
            if (!stopping->pause.stopped()) {
                stopping->at_refusal = *stopping->seen;
                stopping->pause.stop();
            }
            return TRUE;
        },
        &stop, nullptr);
    host->navigate(secure.origin("https") + "/post", {});
    // The refused load has ended.
    const bool refused
        = pump_until([&] { return stop.pause.stopped() && seen.finished == stop.at_refusal.finished + 1; });
    g_signal_remove_emission_hook(refused_signal, hook);
    ASSERT_TRUE(refused) << "refusal seen: " << stop.pause.stopped() << ", loads ended: " << seen.finished;
    const view_watch& at_refusal = stop.at_refusal;
    EXPECT_GE(at_refusal.https_navigations, 1);
    EXPECT_EQ(seen.https_navigations, at_refusal.https_navigations);
    network_pause& pause = stop.pause;

    // A question to the page process after the host's own work of that turn of the loop: its answer comes after
    // anything that work asked of the page process. The same navigation has not started again.
    bool answered = false;
    g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* ask = static_cast<std::pair<WebKitWebView*, bool*>*>(data);
            webkit_web_view_evaluate_javascript(
                ask->first, "1", -1, nullptr, nullptr, nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer done) {
                    if (JSCValue* value
                        = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                        g_object_unref(value);
                    *static_cast<bool*>(done) = true;
                },
                ask->second);
            delete ask;
            return G_SOURCE_REMOVE;
        },
        new std::pair<WebKitWebView*, bool*>(view, &answered));
    ASSERT_TRUE(pump_until([&] { return answered; }));
    EXPECT_EQ(seen.https_navigations, at_refusal.https_navigations);
    EXPECT_EQ(seen.started, at_refusal.started);
    EXPECT_TRUE(secure.seen("/post").empty());

    // Once the network process runs again, the navigation goes on and loads the page.
    pause.resume();
    ASSERT_TRUE(pump_until([&] { return events.finished.size() + events.failed.size() == 2; }));
    EXPECT_TRUE(events.failed.empty());
    EXPECT_EQ(events.started.size(), 2u);
    EXPECT_EQ(secure.seen("/post").size(), 1u);
    EXPECT_EQ(seen.https_navigations, at_refusal.https_navigations + 1);
    host->close();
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

TEST(web_view_host, the_end_of_the_page_process_is_reported_and_the_next_load_starts_a_new_one)
{
    web_view_world& w = world();
    GtkWindow* window = window_titled("Corvida Identity Login");
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    ASSERT_NE(view, nullptr);

    // Ended by the engine's own call while a load waits for its page: the end is reported, the load is not.
    w.events.process_ends.clear();
    const size_t ended_loads = w.events.finished.size() + w.events.failed.size();
    w.host->navigate(w.server.origin() + "/held", {});
    ASSERT_TRUE(pump_until([&] { return !w.server.seen("/held").empty(); }));
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(pump_until([&] { return !w.events.process_ends.empty(); }));
    EXPECT_EQ(
        w.events.process_ends, std::vector<browser_page_process_end> { browser_page_process_end::ended_by_program });
    {
        std::lock_guard guard(w.held_lock);
        w.held_free = true;
    }
    w.held_released.notify_all();

    // The next load starts a new process, with the message channel in its pages.
    w.skip_messages();
    const uint64_t next = w.load(w.server.origin() + "/post");
    EXPECT_EQ(w.events.finished.back(), next);
    EXPECT_EQ(w.events.finished.size() + w.events.failed.size(), ended_loads + 1); // nothing of the held load
    EXPECT_EQ(w.next_message().text, "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e");

    // A crash: the process killed from outside.
    EXPECT_GE(kill_page_processes(), 1);
    ASSERT_TRUE(pump_until([&] { return w.events.process_ends.size() == 2u; }));
    EXPECT_EQ(w.events.process_ends.back(), browser_page_process_end::crashed);
    EXPECT_EQ(w.events.finished.back(), next);
    w.load(w.server.origin() + "/post");
    EXPECT_EQ(w.next_message().text, "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e");
    EXPECT_EQ(w.events.process_ends.size(), 2u);
}

// The proxy variables as the program's own transfers read them, in the form the engine takes: a scheme added
// where there is none, the user name and password percent-encoded whatever they hold, the variables libcurl never
// reads left alone, and a value no proxy can be made of refused with a reason.
TEST(web_view_host, the_engines_proxies_are_the_environments_as_the_programs_transfers_read_them)
{
    struct proxy_case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string http; // the variable and the address for http pages ("" none); "!" for refused
        std::string https;
        std::vector<std::string> ignore_hosts;
        bool direct_everywhere = false;
        bool any_variable = true;
    };
    const proxy_case cases[] = {
        { "a scheme-less https proxy", { { "HTTPS_PROXY", "pilot:open-sesame7@127.0.0.1:3128" } }, "",
            "HTTPS_PROXY http://pilot:open-sesame7@127.0.0.1:3128", {} },
        { "the lower-case name first", { { "https_proxy", "a:bb1234@127.0.0.1:1" }, { "HTTPS_PROXY", "c:d@x:2" } }, "",
            "https_proxy http://a:bb1234@127.0.0.1:1", {} },
        { "upper-case HTTP_PROXY is never read", { { "HTTP_PROXY", "pilot:open-sesame7@127.0.0.1:3128" } }, "", "",
            {} },
        { "http_proxy for http pages only", { { "http_proxy", "pilot:open-sesame7@127.0.0.1:3128" } },
            "http_proxy http://pilot:open-sesame7@127.0.0.1:3128", "", {} },
        { "a password with '#', '@', '/', ':' and a blank",
            { { "http_proxy", "http://pilot:Tr0ub:4d#r/x@9 z@127.0.0.1:3128/" } },
            "http_proxy http://pilot:Tr0ub%3A4d%23r%2Fx%409%20z@127.0.0.1:3128", "", {} },
        { "percent-encoding as libcurl undoes it", { { "https_proxy", "https://pi%6Cot:a%23b%zz@proxy.example" } }, "",
            "https_proxy https://pilot:a%23b%25zz@proxy.example:443", {} },
        { "all_proxy for the schemes without their own; SOCKS as libcurl names it",
            { { "all_proxy", "socks5h://127.0.0.1" }, { "https_proxy", "socks://127.0.0.1:9" } },
            "all_proxy socks5://127.0.0.1:1080", "https_proxy socks4://127.0.0.1:9", {} },
        { "ALL_PROXY when all_proxy is empty", { { "all_proxy", "" }, { "ALL_PROXY", "127.0.0.1:7" } },
            "ALL_PROXY http://127.0.0.1:7", "ALL_PROXY http://127.0.0.1:7", {} },
        { "a scheme no proxy has, and no host",
            { { "http_proxy", "ftp://pilot:open-sesame7@127.0.0.1:21" }, { "https_proxy", "pilot:open-sesame7@" } },
            "!", "!", {} },
        { "what stands before \"://\" is no scheme", { { "http_proxy", "pilot:sesame-x://y@127.0.0.1:1" } }, "!", "",
            {} },
        { "a host or port that is none",
            { { "http_proxy", "pilot:open-sesame7@exa mple:1" },
                { "https_proxy", "pilot:open-sesame7@127.0.0.1:31x" } },
            "!", "!", {} },
        { "no_proxy's hosts", { { "http_proxy", "127.0.0.1:1" }, { "NO_PROXY", "localhost, .example.com,10.0.0.0/8" } },
            "http_proxy http://127.0.0.1:1", "", { "localhost", ".example.com", "10.0.0.0/8" } },
        { "no_proxy before NO_PROXY, and '*' alone for every host",
            { { "http_proxy", "127.0.0.1:1" }, { "no_proxy", "*" }, { "NO_PROXY", "a.example" } },
            "http_proxy http://127.0.0.1:1", "", {}, true },
        { "none set, or set empty: the desktop's own settings",
            { { "http_proxy", "" }, { "HTTPS_PROXY", "" }, { "no_proxy", "a.example" } }, "", "", { "a.example" },
            false, false },
    };
    const auto shown = [](const web_view_proxy& proxy) {
        if (proxy.variable.empty())
            return std::string();
        if (proxy.uri.empty())
            return proxy.problem.empty() ? std::string("refused without a reason") : std::string("!");
        return proxy.variable + " " + proxy.uri;
    };
    for (const proxy_case& c : cases) {
        SCOPED_TRACE(c.name);
        const web_view_proxies proxies = web_view_proxies_of([&](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(shown(proxies.http), c.http);
        EXPECT_EQ(shown(proxies.https), c.https);
        EXPECT_EQ(proxies.ignore_hosts, c.ignore_hosts);
        EXPECT_EQ(proxies.direct_everywhere, c.direct_everywhere);
        EXPECT_EQ(proxies.any_variable, c.any_variable);
        // What the log names (the place, the reason of a refusal) holds no credential.
        for (const web_view_proxy* proxy : { &proxies.http, &proxies.https }) {
            EXPECT_EQ(proxy->place.find('@'), std::string::npos) << proxy->place;
            EXPECT_EQ(proxy->problem.find("sesame"), std::string::npos) << proxy->problem;
        }
    }
}

namespace {

// One run of the probe program (web_view_proxy_probe.cpp) with the test's display and the proxy variables given
// (every other proxy variable taken out), its home in a folder of its own: everything it wrote, its own output and
// that of the engine's processes on its standard output and error, and its log.
struct probe_run {
    int status = -1;
    std::string output;
    std::string log;
};

probe_run run_probe(
    const std::map<std::string, std::string>& variables, const std::string& url, const std::string& ca_bundle)
{
    static const char* const proxy_names[] = { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
        "ALL_PROXY", "no_proxy", "NO_PROXY" };
    test_folder home;
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const char* name : proxy_names)
        environment.erase(name);
    environment["HOME"] = home.path();
    environment["XDG_CONFIG_HOME"] = home / "config";
    environment["XDG_DATA_HOME"] = home / "data";
    environment["XDG_CACHE_HOME"] = home / "cache";
    for (const auto& [name, value] : variables)
        environment[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : environment)
        texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    const std::string output_path = home / "output.txt";
    const std::string data = home / "browser";
    const std::string logs = home / "logs";
    home.write("logs/.keep", "");
    std::vector<std::string> arguments { WEB_VIEW_PROXY_PROBE, url, data, logs, ca_bundle };
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    probe_run run;
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned != 0)
        return run;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = home.read("output.txt");
    run.log = home.read("logs/Corvida Installer Log.txt");
    return run;
}

} // namespace

// The program's browser with a proxy in each form a user sets one, each in a run of its own: what the run writes
// (the engine's processes too) and its log show no password; the page comes through the proxy where the
// program's own transfers would take it (with the credentials, to a proxy that opens a tunnel), and directly
// where they would not; a proxy that cannot be used fails the page instead of being gone around.
TEST(web_view_host, a_proxy_of_the_environment_takes_the_pages_and_no_process_of_the_run_shows_its_password)
{
    web_view_world& w = world();
    ASSERT_NE(w.secure, nullptr);
    const std::string http_page = w.server.origin() + "/page";
    const std::string https_page = w.secure->origin("https") + "/post";
    const std::string https_target = "CONNECT " + w.secure->origin("https").substr(8);
    struct form {
        const char* variable;
        std::string user_and_password; // as written in the variable, before the '@'
        bool with_scheme;
        bool https;
        const char* other = nullptr; // a second variable, set to `other_value`
        const char* other_value = nullptr;
        // "proxy": through the proxy; "direct"; "refused": the page fails to connect.
        std::string way;
    };
    const form forms[] = {
        { "HTTPS_PROXY", "pilot:open-sesame7", false, true, nullptr, nullptr, "proxy" },
        { "https_proxy", "pilot:open-sesame8", false, true, nullptr, nullptr, "proxy" },
        { "http_proxy", "pilot:open-sesame9", false, false, nullptr, nullptr, "proxy" },
        { "HTTP_PROXY", "pilot:open-sesame6", false, false, nullptr, nullptr, "direct" },
        { "HTTP_PROXY", "pilot:open-sesame5", false, true, nullptr, nullptr, "direct" },
        { "http_proxy", "pilot:open#sesame4", true, false, nullptr, nullptr, "proxy" },
        { "https_proxy", "pilot:Tr0ub:4d#r/x@9 z", true, true, nullptr, nullptr, "proxy" },
        { "http_proxy", "pilot:open-sesame3", false, false, "no_proxy", "127.0.0.1", "direct" },
        { "https_proxy", "pilot:open-sesame2", false, false, nullptr, nullptr, "direct" },
        { "https_proxy", "pilot:open-sesame1", true, true, nullptr, nullptr, "refused" },
    };
    for (const form& f : forms) {
        forward_proxy proxy;
        ASSERT_TRUE(proxy.running());
        // A tunnel's proxy asks for its credentials, as one that requires them does. (For a plain http page the
        // engine takes no credentials from the proxy's address when asked: it hands the question to the owner,
        // whose password prompt answers it; so that proxy lets the page through without them.)
        if (f.https)
            proxy.require_credentials(f.user_and_password);
        std::string value = f.user_and_password + "@" + proxy.host();
        if (std::string(f.way) == "refused")
            value = "ftp://" + value;
        else if (f.with_scheme)
            value = "http://" + value;
        std::map<std::string, std::string> variables { { f.variable, value } };
        if (f.other)
            variables[f.other] = f.other_value;
        const std::string page = f.https ? https_page : http_page;
        SCOPED_TRACE(
            std::string(f.variable) + "=" + value + (f.other ? std::string(" ") + f.other : "") + " for " + page);
        const probe_run run = run_probe(variables, page, w.tls.ca_cert);
        EXPECT_EQ(run.status, 0) << run.output;

        const std::string password = f.user_and_password.substr(f.user_and_password.find(':') + 1);
        for (const auto& [what, text] : { std::pair { "output", run.output }, std::pair { "log", run.log } }) {
            EXPECT_EQ(text.find(password), std::string::npos) << what << ":\n" << text;
            EXPECT_EQ(text.find(f.user_and_password), std::string::npos) << what << ":\n" << text;
        }
        EXPECT_NE(run.log.find("EDGE"), std::string::npos) << run.log; // the log was written

        const std::vector<std::string> requests = proxy.requests();
        if (f.way == "refused") {
            EXPECT_NE(run.output.find("failed " + std::to_string(static_cast<int>(browser_load_error::cannot_connect))),
                std::string::npos)
                << run.output;
            EXPECT_TRUE(requests.empty()) << testing::PrintToString(requests);
            continue;
        }
        EXPECT_NE(run.output.find("loaded\n"), std::string::npos) << run.output;
        if (f.way == "direct") {
            EXPECT_TRUE(requests.empty()) << testing::PrintToString(requests);
            continue;
        }
        EXPECT_FALSE(requests.empty());
        for (const std::string& request : requests)
            EXPECT_EQ(request, f.https ? https_target : "GET " + http_page);
        // Asked for them, the engine sends the credentials as the variable meant them.
        const std::vector<std::string> sent = proxy.credentials();
        if (f.https) {
            EXPECT_FALSE(sent.empty());
        }
        for (const std::string& credentials : sent)
            EXPECT_EQ(credentials, f.user_and_password);
    }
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

namespace {

// Every widget below root, depth first.
void each_widget(GtkWidget* root, const std::function<void(GtkWidget*)>& visit)
{
    visit(root);
    if (GTK_IS_CONTAINER(root)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(root));
        for (GList* child = children; child; child = child->next)
            each_widget(GTK_WIDGET(child->data), visit);
        g_list_free(children);
    }
}

GtkWidget* widget_named(GtkWidget* root, const char* name)
{
    GtkWidget* found = nullptr;
    each_widget(root, [&](GtkWidget* widget) {
        if (!found && std::string(gtk_widget_get_name(widget)) == name)
            found = widget;
    });
    return found;
}

// The user at the screen, inside the prompt's own loop: answers each password prompt that shows, typing into
// its entries and pressing OK, or pressing Cancel when there is nothing to type; notes what the prompt showed.
class prompt_user {
public:
    struct seen {
        GtkWindow* transient_for = nullptr;
        bool modal = false;
        std::vector<std::string> labels;
        bool password_hidden = false;
        int user_max = 0;
        int password_max = 0;
    };

    prompt_user()
        : m_source(g_timeout_add(5, &prompt_user::look, this))
    {
    }
    ~prompt_user() { g_source_remove(m_source); }

    std::optional<std::pair<std::string, std::string>> typed; // none: Cancel
    std::vector<seen> prompts;

private:
    static gboolean look(gpointer self)
    {
        auto* user = static_cast<prompt_user*>(self);
        GtkWindow* dialog = window_titled("Authentication Required");
        if (!dialog || !gtk_widget_get_visible(GTK_WIDGET(dialog)) || g_object_get_data(G_OBJECT(dialog), "answered"))
            return G_SOURCE_CONTINUE;
        g_object_set_data(G_OBJECT(dialog), "answered", dialog);
        seen facts;
        facts.transient_for = gtk_window_get_transient_for(dialog);
        facts.modal = gtk_window_get_modal(dialog);
        each_widget(GTK_WIDGET(dialog), [&](GtkWidget* widget) {
            if (GTK_IS_LABEL(widget))
                facts.labels.push_back(gtk_label_get_text(GTK_LABEL(widget)));
        });
        GtkWidget* name = widget_named(GTK_WIDGET(dialog), credentials_dialog_user_entry);
        GtkWidget* password = widget_named(GTK_WIDGET(dialog), credentials_dialog_password_entry);
        if (name && password) {
            facts.password_hidden = !gtk_entry_get_visibility(GTK_ENTRY(password));
            facts.user_max = gtk_entry_get_max_length(GTK_ENTRY(name));
            facts.password_max = gtk_entry_get_max_length(GTK_ENTRY(password));
        }
        user->prompts.push_back(facts);
        if (user->typed && name && password) {
            gtk_entry_set_text(GTK_ENTRY(name), user->typed->first.c_str());
            gtk_entry_set_text(GTK_ENTRY(password), user->typed->second.c_str());
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)));
        } else {
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL)));
        }
        return G_SOURCE_CONTINUE;
    }

    guint m_source;
};

// A host that passes everything on to the real one and counts the loads that failed on their way to its owner.
class watched_host final : public browser_host, private browser_host_events {
public:
    explicit watched_host(std::unique_ptr<browser_host> inner)
        : m_inner(std::move(inner))
    {
    }

    browser_host& inner() { return *m_inner; }
    std::vector<browser_load_error> failures;

    void set_events(browser_host_events* events) override
    {
        m_owner = events;
        m_inner->set_events(events ? this : nullptr);
    }
    void navigate(const std::string& url, const browser_request_headers& headers) override
    {
        m_inner->navigate(url, headers);
    }
    bool add_document_start_script(const std::string& script, const std::string& origin) override
    {
        return m_inner->add_document_start_script(script, origin);
    }
    void evaluate_script(const std::string& script) override { m_inner->evaluate_script(script); }
    void evaluate_script_for_value(
        const std::string& script, std::function<void(std::optional<std::string>)> answer) override
    {
        m_inner->evaluate_script_for_value(script, std::move(answer));
    }
    std::string current_url() const override { return m_inner->current_url(); }
    void refresh(bool clear_cache) override { m_inner->refresh(clear_cache); }
    void set_size(int width, int height) override { m_inner->set_size(width, height); }
    browser_screen_size screen_size() const override { return m_inner->screen_size(); }
    void close() override { m_inner->close(); }

private:
    void on_host_ready(bool healthy, const std::optional<std::string>& error) override
    {
        m_owner->on_host_ready(healthy, error);
    }
    void on_load_started(uint64_t id) override { m_owner->on_load_started(id); }
    void on_load_finished(uint64_t id) override { m_owner->on_load_finished(id); }
    void on_load_failed(uint64_t id, browser_load_error error) override
    {
        failures.push_back(error);
        m_owner->on_load_failed(id, error);
    }
    void on_web_message(const std::string& text, const std::string& frame_url, bool top_frame) override
    {
        m_owner->on_web_message(text, frame_url, top_frame);
    }
    void on_authenticate(const std::string& uri, std::shared_ptr<browser_auth_request> request) override
    {
        m_owner->on_authenticate(uri, std::move(request));
    }
    void on_close_requested() override { m_owner->on_close_requested(); }
    void on_page_process_ended(browser_page_process_end reason) override { m_owner->on_page_process_ended(reason); }

    std::unique_ptr<browser_host> m_inner;
    browser_host_events* m_owner = nullptr;
};

} // namespace

// A page behind basic authentication in a window of the program's kind, with the program's prompt through the
// desktop's module (linked here): the prompt over the window, a cancel that leaves the page unloaded without a
// failure, a test run that never shows it, and a test script's answer instead.
TEST(web_view_host, the_password_prompt_over_the_window_lets_the_page_in)
{
    web_view_world& w = world();
    const desktop_module_table* previous
        = desktop_module_use(corvida_desktop_module_open(desktop_module_version, nullptr));
    browser_host_options options;
    options.title = "Prompting Browser";
    options.data_folder = w.folder / "prompting/browser";
    options.post_report = [](std::function<void()> report) { s_owner_queue.push_back(std::move(report)); };
    watched_host host(platform_create_browser_host(options));
    int completed = 0;
    int asked = 0;
    std::vector<std::string> failures;
    browser_page_callbacks callbacks;
    callbacks.on_navigation_completed = [&] { ++completed; };
    callbacks.on_navigation_failed = [&](const std::string& message) { failures.push_back(message); };
    // As the program wires it.
    callbacks.prompt_credentials = [&](const std::string& uri) -> std::optional<browser_credentials> {
        ++asked;
        browser_credentials entered;
        if (!desktop_prompt_credentials(&host.inner(), uri, entered.user, entered.password))
            return std::nullopt;
        return entered;
    };
    browser_page page(host, callbacks, "");
    ASSERT_TRUE(pump_until([&] { return page.is_healthy(); }));
    GtkWindow* window = window_titled("Prompting Browser");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(platform_browser_host_window(&host.inner()), window);
    EXPECT_EQ(platform_browser_host_window(nullptr), nullptr);
    prompt_user user;

    // The user types a domain, the name and the password, and presses OK: the page comes in as the name alone.
    user.typed = { "HANGAR\\reader", "open sesame" };
    const std::string dialog_page = w.other.origin() + "/dialog/guarded";
    page.set_url(dialog_page);
    ASSERT_TRUE(pump_until([&] { return completed == 1 || !failures.empty(); }));
    EXPECT_EQ(w.other.seen("let in /dialog/guarded").size(), 1u);
    ASSERT_EQ(user.prompts.size(), 1u);
    const prompt_user::seen& shown = user.prompts[0];
    EXPECT_EQ(shown.transient_for, window);
    EXPECT_TRUE(shown.modal);
    // The address that asks, and the realm its server named.
    const std::string asking = w.other.origin() + "\n\"dialog\"";
    EXPECT_NE(std::find(shown.labels.begin(), shown.labels.end(), asking), shown.labels.end())
        << testing::PrintToString(shown.labels);
    EXPECT_TRUE(shown.password_hidden);
    EXPECT_EQ(shown.user_max, 513);
    EXPECT_EQ(shown.password_max, 256);
    EXPECT_EQ(window_titled("Authentication Required"), nullptr); // gone once answered

    // Cancel: the page stays out, and the refusal of the latest navigation is not a failure.
    user.typed.reset();
    page.set_url(w.other.origin() + "/declined/guarded");
    ASSERT_TRUE(pump_until([&] { return host.failures.size() == 1; }));
    EXPECT_EQ(host.failures[0], browser_load_error::authentication_required);
    EXPECT_EQ(page.navigation_id(), 0u);
    EXPECT_EQ(user.prompts.size(), 2u);
    EXPECT_TRUE(w.other.seen("let in /declined/guarded").empty());

    // A test run never shows it: the request is refused at once.
    get_command_line_options().parse_only("--testing");
    page.set_url(w.other.origin() + "/unattended/guarded");
    ASSERT_TRUE(pump_until([&] { return host.failures.size() == 2; }));
    EXPECT_EQ(host.failures[1], browser_load_error::authentication_required);
    EXPECT_EQ(page.navigation_id(), 0u);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(user.prompts.size(), 2u);

    // A test script's answer, given in advance, is sent instead.
    browser_set_scripted_credentials(browser_credentials { "reader", "open sesame" });
    page.set_url(w.other.origin() + "/scripted/guarded");
    ASSERT_TRUE(pump_until([&] { return completed == 2 || !failures.empty(); }));
    get_command_line_options().clear();
    EXPECT_FALSE(browser_scripted_credentials_pending());
    EXPECT_EQ(w.other.seen("let in /scripted/guarded").size(), 1u);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(user.prompts.size(), 2u);
    EXPECT_EQ(failures, std::vector<std::string> {});

    page.close();
    run_owner_queue();
    desktop_module_use(previous);
}

namespace {

// A browser window of the program's kind on its own data folder, with the program's prompt through the desktop's
// module, which the test's prompt_user answers.
struct prompting_window {
    prompting_window(const std::string& title, const std::string& data_folder)
        : host(make_host(title, data_folder))
        , page(host, callbacks(), "")
    {
        EXPECT_TRUE(pump_until([this] { return page.is_healthy(); }));
    }
    ~prompting_window()
    {
        page.close();
        run_owner_queue();
    }

    // Loads url and waits until its page has come in or failed.
    void load(const std::string& url)
    {
        const size_t ended = completed + failures.size() + host.failures.size();
        page.set_url(url);
        EXPECT_TRUE(pump_until([&] { return completed + failures.size() + host.failures.size() > ended; })) << url;
    }

    static std::unique_ptr<browser_host> make_host(const std::string& title, const std::string& folder)
    {
        browser_host_options options;
        options.title = title;
        options.data_folder = folder;
        options.post_report = [](std::function<void()> report) { s_owner_queue.push_back(std::move(report)); };
        return platform_create_browser_host(options);
    }
    browser_page_callbacks callbacks()
    {
        browser_page_callbacks made;
        made.on_navigation_completed = [this] { ++completed; };
        made.on_navigation_failed = [this](const std::string& message) { failures.push_back(message); };
        // As the program wires it.
        made.prompt_credentials = [this](const std::string& text) -> std::optional<browser_credentials> {
            ++asked;
            browser_credentials entered;
            if (!desktop_prompt_credentials(&host.inner(), text, entered.user, entered.password))
                return std::nullopt;
            return entered;
        };
        return made;
    }

    int completed = 0;
    int asked = 0;
    std::vector<std::string> failures;
    watched_host host;
    browser_page page;
};

std::vector<std::string> lines_with(const std::string& text, const std::string& containing)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(containing) != std::string::npos)
            lines.push_back(line);
    return lines;
}

const std::string k_reader_open_sesame = "Basic cmVhZGVyOm9wZW4gc2VzYW1l";

} // namespace

// A script's answer to the password prompt in a scripted run: the sign-in page's frame of another site asks
// first and gets nothing (the page itself still comes in, and one log line names that site); the sign-in's own
// page behind a password then gets the answer.
TEST(web_view_host, a_scripts_password_answer_goes_only_to_the_site_the_window_opened_on)
{
    web_view_world& w = world();
    test_folder logs;
    debug_log_init(logs.path());
    const desktop_module_table* previous
        = desktop_module_use(corvida_desktop_module_open(desktop_module_version, nullptr));
    get_command_line_options().parse_only("--ui_script=flow.txt");
    {
        prompting_window window("Scripted Browser", w.folder / "scripted/browser");
        browser_set_scripted_credentials(browser_credentials { "reader", "open sesame" });

        window.load(w.sign_in.origin() + "/scripted/embed");
        EXPECT_EQ(window.completed, 1);
        EXPECT_EQ(window.host.failures, std::vector<browser_load_error> {});
        EXPECT_EQ(w.foreign.seen("asked /scripted/frame"), std::vector<std::string> { "" });
        EXPECT_TRUE(browser_scripted_credentials_pending());
        const std::string log = logs.read("Corvida Installer Log.txt");
        EXPECT_EQ(lines_with(log, "Password request of " + w.foreign.origin() + " cancelled").size(), 1u) << log;
        EXPECT_EQ(log.find("open sesame"), std::string::npos);

        window.load(w.sign_in.origin() + "/scripted/guarded");
        EXPECT_EQ(window.completed, 2);
        EXPECT_EQ(w.sign_in.seen("asked /scripted/guarded"), (std::vector<std::string> { "", k_reader_open_sesame }));
        EXPECT_FALSE(browser_scripted_credentials_pending());
        EXPECT_EQ(window.asked, 0);
        EXPECT_EQ(window.failures, std::vector<std::string> {});
        EXPECT_EQ(w.foreign.seen("asked /scripted/frame"), std::vector<std::string> { "" });
    }
    browser_forget_scripted_credentials();
    get_command_line_options().clear();
    desktop_module_use(previous);
    debug_log_shutdown();
}

// The user at the screen: the prompt names the site of the frame that asks (its host and port, and its realm),
// not the sign-in page's; what the user typed there is sent to that site in that window only, and a window
// opened later on the same data folder asks again before anything goes there.
TEST(web_view_host, the_password_prompt_names_the_site_that_asks_and_a_later_window_asks_again)
{
    web_view_world& w = world();
    const desktop_module_table* previous
        = desktop_module_use(corvida_desktop_module_open(desktop_module_version, nullptr));
    const std::string folder = w.folder / "asking/browser";
    prompt_user user;
    {
        prompting_window first("Asking Browser", folder);
        user.typed = { "reader", "open sesame" };
        first.load(w.sign_in.origin() + "/asking/embed");
        EXPECT_EQ(first.completed, 1);
        ASSERT_EQ(user.prompts.size(), 1u);
        const std::vector<std::string>& labels = user.prompts[0].labels;
        const std::string asking = w.foreign.origin() + "\n\"asking frame\"";
        EXPECT_NE(std::find(labels.begin(), labels.end(), asking), labels.end()) << testing::PrintToString(labels);
        const std::string page_port = w.sign_in.origin().substr(w.sign_in.origin().rfind(':'));
        for (const std::string& label : labels)
            EXPECT_EQ(label.find(page_port), std::string::npos) << label;
        EXPECT_EQ(w.foreign.seen("asked /asking/frame"), (std::vector<std::string> { "", k_reader_open_sesame }));
    }
    {
        prompting_window later("Asking Browser", folder);
        user.typed.reset();
        later.load(w.sign_in.origin() + "/asking/embed");
        EXPECT_EQ(later.completed, 1);
        EXPECT_EQ(user.prompts.size(), 2u);
        EXPECT_EQ(w.foreign.seen("asked /asking/frame"), (std::vector<std::string> { "", k_reader_open_sesame, "" }));
    }
    desktop_module_use(previous);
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
