#include "desktop_gtk/browser_host_factory.h"

#include "core/debug/debug_log.h"
#include "core/types/str_utils.h"
#include "core/web_view/browser_bridge.h"
#include "desktop_gtk/web_view_load_errors.h"
#include "desktop_gtk/web_view_proxy.h"
#include "platform/display/gtk_dialog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <map>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

// The name of the script message channel the pages post through (window.webkit.messageHandlers.<name>).
constexpr const char* k_message_channel = "corvida";

std::string random_token()
{
    std::random_device device;
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        const unsigned value = device();
        for (int shift = 0; shift < 32; shift += 4)
            token += digits[(value >> shift) & 15];
    }
    return token;
}

// The page's side of the message channel, in every frame at document start: window.chrome.webview.postMessage
// (text) posts {text, url, token} to the host. WebKit does not say which frame a message came from, so the
// frame says it: its address, and the host's secret only in the top frame. The secret lives in a closure that
// page scripts cannot read (the function they see is a bound one, whose source is not shown), and the channel
// and the helpers are taken before any page script runs, so a frame cannot pass itself off as the top frame.
std::string message_shim_script(const std::string& token)
{
    std::string s;
    s += "(function() {\n";
    s += "    var handlers = window.webkit && window.webkit.messageHandlers;\n";
    s += "    var channel = handlers && handlers.";
    s += k_message_channel;
    s += ";\n";
    s += "    if (!channel) return;\n";
    s += "    var send = channel.postMessage, apply = Reflect.apply, text_of = String, place = window.location;\n";
    s += "    var token = window === window.top ? '" + token + "' : '';\n";
    s += "    var post = function(text) {\n";
    s += "        if (typeof text !== 'string') return;\n";
    s += "        apply(send, channel, [{ text: text, url: text_of(place.href), token: token }]);\n";
    s += "    };\n";
    s += "    window.chrome = window.chrome || {};\n";
    s += "    window.chrome.webview = Object.freeze({ postMessage: post.bind(null) });\n";
    s += "})();\n";
    return s;
}

// The sign-in browser saves nothing: a download of any frame is cancelled as soon as the engine starts it, before
// a file is chosen or written. A response the engine cannot show is refused before it gets here (decide_policy);
// this is the last guard for anything else that starts a download (a link's download attribute, a script).
gboolean on_download_destination(WebKitDownload* download, gchar*, gpointer)
{
    webkit_download_cancel(download);
    return TRUE; // no destination of the engine's own
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), nullptr);
    webkit_download_cancel(download);
    debug_log_printf(1, "EDGE", "Download refused: the sign-in browser saves no files");
}

// The engine's data (cookies, cache, storage) holds what the signed-in pages showed: the folder and everything in
// it belong to the user alone, whatever the process's umask. Folders are made 0700 and what is in them already
// (from an earlier run) is made 0700 or 0600; links are left alone and never followed.
void make_private(const std::string& folder)
{
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        debug_log_printf(2, "EDGE", "The browser's data folder could not be made: %s", g_strerror(errno));
        return;
    }
    std::deque<std::string> pending { folder };
    while (!pending.empty()) {
        const std::string current = std::move(pending.front());
        pending.pop_front();
        if (chmod(current.c_str(), 0700) != 0)
            continue;
        GDir* dir = g_dir_open(current.c_str(), 0, nullptr);
        if (!dir)
            continue;
        while (const gchar* name = g_dir_read_name(dir)) {
            const std::string path = current + "/" + name;
            struct stat info { };
            if (lstat(path.c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
                pending.push_back(path);
            else if (S_ISREG(info.st_mode))
                (void)chmod(path.c_str(), 0600);
        }
        g_dir_close(dir);
    }
}

// The proxy of one scheme's pages, read from the environment, into the engine's settings; the log names where it
// came from and its place, never its credentials.
void add_proxy(WebKitNetworkProxySettings* settings, const char* scheme, const web_view_proxy& proxy)
{
    if (proxy.variable.empty())
        return;
    if (proxy.uri.empty()) {
        debug_log_printf(2, "EDGE", "The proxy in %s cannot be used (%s): the web view's %s pages are refused",
            proxy.variable.c_str(), proxy.problem.c_str(), scheme);
        webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme, web_view_refusing_proxy);
        return;
    }
    debug_log_printf(1, "EDGE", "The web view's %s pages go through the proxy at %s (%s)", scheme, proxy.place.c_str(),
        proxy.variable.c_str());
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme, proxy.uri.c_str());
}

// When the environment names a proxy, the engine is told the proxies the program's transfers take
// (web_view_proxy.h), or that there are none for its pages: either way its network process never asks the
// desktop's resolver, which would read the variables by rules of its own. Otherwise the desktop's settings apply.
void set_proxies(WebKitWebsiteDataManager* manager, const web_view_proxies& proxies)
{
    if (!proxies.any_variable)
        return;
    const bool any = !proxies.http.variable.empty() || !proxies.https.variable.empty();
    if (!any || proxies.direct_everywhere) {
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    std::vector<const gchar*> ignore;
    for (const std::string& host : proxies.ignore_hosts)
        ignore.push_back(host.c_str());
    ignore.push_back(nullptr);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, ignore.data());
    add_proxy(settings, "http", proxies.http);
    add_proxy(settings, "https", proxies.https);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
}

// The engine's context of a data folder, with the hosts that use it.
struct shared_context {
    WebKitWebContext* context = nullptr;
    int hosts = 0;
};

// Main thread only.
std::map<std::string, shared_context>& contexts()
{
    static std::map<std::string, shared_context> by_folder;
    return by_folder;
}

// One engine context per data folder while a host uses it: its network process, cache, cookies and allowed
// certificates are shared by the hosts open on the folder at the same time. The engine's network session also
// keeps every password a request was given (whatever the credential's persistence says) and sends it on its own
// to that site's later requests: the context goes when its last host closes (release_context), so that a window
// opened later starts without them and asks again. Cookies and the cache stay in the folder.
WebKitWebContext* acquire_context(const std::string& data_folder)
{
    auto found = contexts().find(data_folder);
    if (found != contexts().end()) {
        ++found->second.hosts;
        return found->second.context;
    }
    WebKitWebsiteDataManager* manager = nullptr;
    if (data_folder.empty()) {
        manager = webkit_website_data_manager_new(nullptr);
    } else {
        const std::string cache = data_folder + "/cache";
        make_private(data_folder);
        make_private(cache);
        manager = webkit_website_data_manager_new(
            "base-data-directory", data_folder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    }
    // A certificate the system refuses fails the load (and is looked at against the program's own authorities).
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    // Nothing a page's password prompt was given goes to the desktop's keyring.
    webkit_website_data_manager_set_persistent_credential_storage_enabled(manager, FALSE);
    // Before the context's first load: the environment as it is when the first window on the folder opens.
    set_proxies(manager, web_view_environment_proxies());
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The page processes in the engine's sandbox wherever it can start (web_view_environment.h); before the
    // context's first page process, as the engine requires.
    if (platform_web_view_sandbox_enabled())
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    contexts().emplace(data_folder, shared_context { context, 1 });
    return context;
}

// A host on the folder has closed. The web views hold the context for as long as they still exist themselves.
void release_context(const std::string& data_folder)
{
    auto found = contexts().find(data_folder);
    if (found == contexts().end() || --found->second.hosts > 0)
        return;
    g_object_unref(found->second.context);
    contexts().erase(found);
}

// Whether the engine shows pages of the address's scheme itself; anything else (mailto:, a program's own
// scheme) would be handed to another program.
bool shown_in_the_view(const char* uri)
{
    if (!uri)
        return false;
    char* scheme = g_uri_parse_scheme(uri);
    if (!scheme)
        return false;
    static const char* const shown[] = { "http", "https", "about", "data", "blob" };
    const bool found = std::any_of(std::begin(shown), std::end(shown),
        [scheme](const char* known) { return g_ascii_strcasecmp(scheme, known) == 0; });
    g_free(scheme);
    return found;
}

// The engine reads the pages' messages and the values of scripts in a JavaScript context of this process that it
// drops after a while without use and makes again for the next. The context is kept for the run instead: the
// engine's JavaScript library then never tears its machine down behind the program's back, in the middle of the
// program's loop, where a checked build mistakes the library's own objects (built without type information) for
// faults.
void keep_script_context(JSCValue* value)
{
    static JSCContext* kept_context = nullptr; // main thread only; for the life of the process
    if (!kept_context && value)
        kept_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
}

// Runs a piece of work later from GLib's loop, unless the host it belongs to is gone by then.
struct deferred_work {
    std::weak_ptr<char> alive;
    std::function<void()> work;
};

gboolean run_deferred(gpointer data)
{
    auto* deferred = static_cast<deferred_work*>(data);
    if (!deferred->alive.expired())
        deferred->work();
    delete deferred;
    return G_SOURCE_REMOVE;
}

void defer(const std::shared_ptr<char>& alive, std::function<void()> work)
{
    g_idle_add(run_deferred, new deferred_work { alive, std::move(work) });
}

class webkit_browser_host;

// Sends credentials with the engine's request (which is then answered).
void authenticate_with(WebKitAuthenticationRequest* request, const browser_credentials& credentials)
{
    WebKitCredential* credential = webkit_credential_new(
        credentials.user.c_str(), credentials.password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
}

// Overwrites a password before it is let go.
void wipe(std::optional<browser_credentials>& credentials)
{
    if (credentials)
        std::fill(credentials->password.begin(), credentials->password.end(), '\0');
    credentials.reset();
}

// A basic-authentication request of the engine, answered exactly once: an answer or a cancel, or a cancel when
// it is dropped unanswered. The engine may give the request up itself before it is answered (let_go): the
// owner's answer then goes to the host (late_answer), which starts the load again with it.
class webkit_auth_request final : public browser_auth_request {
public:
    struct hooks {
        std::function<void()> cancelled; // the owner gave no credentials
        std::function<void()> let_go; // the engine gave the request up unanswered
        std::function<void(const browser_credentials&)> late_answer; // the owner's credentials after that
    };

    webkit_auth_request(WebKitAuthenticationRequest* request, hooks on)
        : m_request(WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request)))
        , m_on(std::move(on))
    {
        const gchar* realm = webkit_authentication_request_get_realm(request);
        m_realm = realm ? realm : "";
        g_signal_connect(m_request, "cancelled", G_CALLBACK(on_engine_cancelled), this);
    }
    ~webkit_auth_request() override
    {
        cancel();
        g_signal_handlers_disconnect_by_data(m_request, this);
        g_object_unref(m_request);
    }

    void answer(const browser_credentials& credentials) override
    {
        if (m_answered)
            return;
        m_answered = true;
        if (m_let_go) {
            if (m_on.late_answer)
                m_on.late_answer(credentials);
            return;
        }
        authenticate_with(m_request, credentials);
    }

    void cancel() override
    {
        if (m_answered)
            return;
        m_answered = true;
        if (m_on.cancelled)
            m_on.cancelled();
        if (!m_let_go)
            webkit_authentication_request_cancel(m_request);
    }

    std::string realm() const override { return m_realm; }

private:
    // The request was cancelled: by cancel() above (already answered), or by the engine itself.
    static void on_engine_cancelled(WebKitAuthenticationRequest*, gpointer self)
    {
        auto* request = static_cast<webkit_auth_request*>(self);
        if (request->m_answered || request->m_let_go)
            return;
        request->m_let_go = true;
        if (request->m_on.let_go)
            request->m_on.let_go();
    }

    WebKitAuthenticationRequest* m_request;
    hooks m_on;
    std::string m_realm;
    bool m_answered = false;
    bool m_let_go = false;
};

// The address of the request a server refused with a challenge, "scheme://host[:port]" (the engine names no
// more of it), or host and port alone when the engine gives no origin.
std::string challenged_address(WebKitAuthenticationRequest* request)
{
    std::string address;
    if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
        if (gchar* text = webkit_security_origin_to_string(origin)) {
            address = text;
            g_free(text);
        }
        webkit_security_origin_unref(origin);
    }
    if (address.empty()) {
        const gchar* host = webkit_authentication_request_get_host(request);
        address = std::string(host ? host : "") + ":" + std::to_string(webkit_authentication_request_get_port(request));
    }
    return address;
}

class webkit_browser_host final : public browser_host {
public:
    explicit webkit_browser_host(const browser_host_options& options);
    ~webkit_browser_host() override { close(); }

    void set_events(browser_host_events* events) override
    {
        m_events = events;
        schedule_delivery();
    }
    void navigate(const std::string& url, const browser_request_headers& headers) override;
    bool add_document_start_script(const std::string& script, const std::string& allowed_origin) override;
    void evaluate_script(const std::string& script) override;
    void evaluate_script_for_value(
        const std::string& script, std::function<void(std::optional<std::string> value)> answer) override;
    std::string current_url() const override;
    void refresh(bool clear_cache) override;
    void set_size(int width, int height) override;
    browser_screen_size screen_size() const override;
    void close() override;

    GtkWidget* window() const { return m_window; }

private:
    using report_fn = std::function<void(browser_host_events&)>;

    bool start(std::string& error_text);
    void place_window(int width, int height);
    void report(report_fn what);
    void schedule_delivery();
    void deliver();
    void load_changed(WebKitLoadEvent event);
    void load_failed(const char* failing_uri, const GError* error);
    bool load_failed_with_tls(const char* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags flags);
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void start_request(const std::string& url, const browser_request_headers& headers);
    bool chains_to_own_authorities(GTlsCertificate* certificate, const char* uri) const;
    void confirm_allowance();
    void allowance_confirmed(uint64_t number);
    void start_again(std::string url);
    void auth_request_let_go(uint64_t id, const std::string& address, const std::string& realm);
    void auth_answered_late(uint64_t id, const browser_credentials& credentials);
    void auth_declined(uint64_t id);
    void end_awaited_answer(bool report_held_failure);

    static gboolean on_idle_delivery(gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self);
    static gboolean on_load_failed_with_tls(
        WebKitWebView*, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags flags, gpointer self);
    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_allowance_confirmed(GObject* manager, GAsyncResult* result, gpointer data);

    browser_host_options m_options;
    browser_host_events* m_events = nullptr;
    std::deque<report_fn> m_reports;
    guint m_idle_source = 0;
    bool m_delivery_posted = false;
    std::shared_ptr<char> m_alive = std::make_shared<char>(); // pending work checks it is still there
    bool m_closed = false;

    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebContext* m_context = nullptr;
    GdkWindow* m_owner = nullptr;
    std::string m_token;

    uint64_t m_last_id = 0;
    uint64_t m_reserved_id = 0; // the id the next started load takes (navigate, or a load started again)
    uint64_t m_current_id = 0;
    bool m_current_failed = false;
    bool m_current_committed = false; // the current load's page has come in (its frames and requests follow)
    uint64_t m_auth_cancelled_id = 0; // the load whose credentials were refused: its end is not a network fault
    // The latest navigate(): its address and headers, to start it again once with a certificate allowed.
    std::string m_request_url;
    browser_request_headers m_request_headers;
    bool m_headers_pending = false; // the first request of the latest navigate() has not been redirected yet
    bool m_tls_retried = false;
    // Certificates allowed, and how many of those allowances the network process is known to hold; a load started
    // again for an allowed certificate waits until it holds them all (m_after_allowance).
    uint64_t m_allowances_given = 0;
    uint64_t m_allowances_held = 0;
    std::function<void()> m_after_allowance;
    bool m_cancel_retried = false; // the latest navigation was started again after the engine cancelled it itself
    std::string m_restart_url; // a load to start (without the first request's headers) once this one ends
    // A navigation's password request that the engine gave up before the owner answered it (see on_authenticate):
    // the navigation's end waits for the owner, and the credentials the owner gives are sent, once, to the same
    // address and realm when they ask again in the load started again with them.
    struct awaited_answer {
        uint64_t id = 0;
        std::string address;
        std::string realm;
        std::string failed_url; // the load has ended (unreported) at this address; empty while it runs
        std::optional<browser_credentials> credentials;
    };
    std::optional<awaited_answer> m_awaited;
};

webkit_browser_host::webkit_browser_host(const browser_host_options& options)
    : m_options(options)
{
    std::string error_text;
    if (!start(error_text)) {
        report([error_text](browser_host_events& events) { events.on_host_ready(false, error_text); });
        return;
    }
    report([](browser_host_events& events) { events.on_host_ready(true, std::nullopt); });
}

bool webkit_browser_host::start(std::string& error_text)
{
    platform_prepare_web_view_environment();
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        debug_log_printf(3, "EDGE", "No display to show the web view on (DISPLAY is not set)");
        error_text = "The sign-in browser cannot be shown: there is no display.";
        return false;
    }
    if (!gtk_dialogs_available()) {
        debug_log_printf(3, "EDGE", "GTK could not open the display %s for the web view", display);
        error_text = "The sign-in browser cannot be shown: the display could not be opened.";
        return false;
    }
    debug_log_printf(1, "EDGE", "Installed WebKitGTK version: %u.%u.%u", webkit_get_major_version(),
        webkit_get_minor_version(), webkit_get_micro_version());

    m_context = acquire_context(m_options.data_folder);
    m_content = webkit_user_content_manager_new();
    m_token = random_token();
    WebKitUserScript* shim = webkit_user_script_new(message_shim_script(m_token).c_str(),
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, shim);
    webkit_user_script_unref(shim);
    g_signal_connect(m_content, (std::string("script-message-received::") + k_message_channel).c_str(),
        G_CALLBACK(on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(m_content, k_message_channel)) {
        debug_log_printf(3, "EDGE", "The web view refused the page message channel");
        error_text = "The sign-in browser could not be started.";
        return false;
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    std::string agent = webkit_settings_get_user_agent(settings);
    if (!m_options.user_agent_suffix.empty())
        agent += " " + m_options.user_agent_suffix;
    webkit_settings_set_user_agent(settings, agent.c_str());

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "settings", settings,
        "user-content-manager", m_content, nullptr));
    g_object_unref(settings);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "authenticate", G_CALLBACK(on_authenticate), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    // A dialog of the main window with a caption and a close box: its size is the program's alone (the same
    // minimum and maximum, place_window), and the window manager offers no sizing border, no minimise or maximise
    // box and no moving.
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), m_options.title.c_str());
    gtk_window_set_type_hint(GTK_WINDOW(m_window), GDK_WINDOW_TYPE_HINT_DIALOG);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete_event), this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_realize(m_window);
    GdkWindow* own = gtk_widget_get_window(m_window);
    gdk_window_set_functions(own, GDK_FUNC_CLOSE);
    gdk_window_set_decorations(own, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU));
    GdkDisplay* gdk_display = gtk_widget_get_display(m_window);
    if (m_options.owner_window != 0 && GDK_IS_X11_DISPLAY(gdk_display)) {
        m_owner = gdk_x11_window_foreign_new_for_display(gdk_display, static_cast<Window>(m_options.owner_window));
        if (m_owner) {
            // Modal to its owner only: the window manager's hint, without GTK's grab, which would hold back the
            // program's other GTK windows (an alert's message box) too. The owner takes no input meanwhile
            // through the program itself (it blocks the main window while the host is open).
            gdk_window_set_transient_for(own, m_owner);
            gdk_window_set_modal_hint(own, TRUE);
        }
    }
    place_window(m_options.width, m_options.height);
    gtk_widget_show_all(m_window);
    return true;
}

void webkit_browser_host::place_window(int width, int height)
{
    if (!m_window)
        return;
    // The limits first: the window manager lets nobody else change the size. (A window GTK itself holds
    // unresizable keeps the size it has once it is up, and would refuse the program's later sizes too.)
    GdkGeometry limits {};
    limits.min_width = limits.max_width = width;
    limits.min_height = limits.max_height = height;
    gtk_window_set_geometry_hints(
        GTK_WINDOW(m_window), nullptr, &limits, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(GTK_WINDOW(m_window), width, height);
    if (!m_owner)
        return;
    GdkRectangle owner {};
    gdk_window_get_frame_extents(m_owner, &owner);
    // Centred on the owner; the vertical half is measured from the owner's bottom edge.
    const int x = owner.x + (owner.width - width) / 2;
    const int y = owner.y + owner.height - height - (owner.height - height) / 2;
    gtk_window_move(GTK_WINDOW(m_window), x, y);
}

void webkit_browser_host::report(report_fn what)
{
    if (m_closed)
        return;
    m_reports.push_back(std::move(what));
    schedule_delivery();
}

void webkit_browser_host::schedule_delivery()
{
    if (m_closed || !m_events || m_reports.empty() || m_delivery_posted)
        return;
    m_delivery_posted = true;
    if (m_options.post_report) {
        std::weak_ptr<char> alive = m_alive;
        m_options.post_report([this, alive] {
            if (!alive.expired())
                deliver();
        });
    } else {
        m_idle_source = g_idle_add(on_idle_delivery, this);
    }
}

gboolean webkit_browser_host::on_idle_delivery(gpointer self)
{
    auto* host = static_cast<webkit_browser_host*>(self);
    host->m_idle_source = 0;
    host->deliver();
    return G_SOURCE_REMOVE;
}

void webkit_browser_host::deliver()
{
    m_delivery_posted = false;
    const std::weak_ptr<char> alive = m_alive;
    // An event's receiver may close the host, or drop it, from inside the report.
    while (!m_closed && m_events && !m_reports.empty()) {
        report_fn what = std::move(m_reports.front());
        m_reports.pop_front();
        what(*m_events);
        if (alive.expired())
            return;
    }
}

void webkit_browser_host::start_request(const std::string& url, const browser_request_headers& headers)
{
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    if (SoupMessageHeaders* fields = webkit_uri_request_get_http_headers(request))
        for (const auto& [name, value] : headers)
            soup_message_headers_append(fields, name.c_str(), value.c_str());
    webkit_web_view_load_request(m_view, request);
    g_object_unref(request);
}

void webkit_browser_host::navigate(const std::string& url, const browser_request_headers& headers)
{
    if (m_closed || !m_view)
        return;
    end_awaited_answer(true);
    m_reserved_id = ++m_last_id;
    m_request_url = url;
    m_request_headers = headers;
    m_headers_pending = !headers.empty();
    m_restart_url.clear();
    start_request(url, headers);
}

bool webkit_browser_host::add_document_start_script(const std::string& script, const std::string& allowed_origin)
{
    if (m_closed || !m_content)
        return false;
    // The engine's allow list matches the scheme and the host but not the port; the script itself checks the
    // whole origin before anything of it runs. A check that fails ends the script at its first line.
    std::string pattern;
    std::string source;
    if (!allowed_origin.empty()) {
        const std::string origin = web_origin_of(allowed_origin);
        const size_t host_start = origin.find("://");
        if (origin.empty() || host_start == std::string::npos)
            return false;
        std::string host = origin.substr(host_start + 3);
        if (const size_t port = host.rfind(':'); port != std::string::npos && host.find(']', port) == std::string::npos)
            host.resize(port);
        pattern = origin.substr(0, host_start) + "://" + host + "/*";
        source = "if (window.location.origin !== " + str_js_string_literal(origin)
            + ") throw new Error('not for this origin');\n";
    }
    source += script;
    const gchar* allow_list[] = { pattern.c_str(), nullptr };
    WebKitUserScript* user_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pattern.empty() ? nullptr : allow_list, nullptr);
    if (!user_script)
        return false;
    webkit_user_content_manager_add_script(m_content, user_script);
    webkit_user_script_unref(user_script);
    return true;
}

void webkit_browser_host::evaluate_script(const std::string& script)
{
    if (m_closed || !m_view)
        return;
    webkit_web_view_evaluate_javascript(
        m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void webkit_browser_host::evaluate_script_for_value(
    const std::string& script, std::function<void(std::optional<std::string> value)> answer)
{
    if (m_closed || !m_view)
        return;
    struct pending {
        std::weak_ptr<char> alive;
        webkit_browser_host* host;
        std::function<void(std::optional<std::string>)> answer;
    };
    // The engine answers every call, with an error when the page went away first; the answer joins the host's
    // reports, so that it reaches the owner the way its events do and never after close().
    webkit_web_view_evaluate_javascript(
        m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<pending> waiting(static_cast<pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::optional<std::string> text;
            keep_script_context(value);
            if (value) {
                char* converted = jsc_value_is_string(value) ? jsc_value_to_string(value)
                    : jsc_value_is_undefined(value)          ? g_strdup("")
                                                             : jsc_value_to_json(value, 0);
                text = converted ? converted : "";
                g_free(converted);
                g_object_unref(value);
            }
            if (error) {
                debug_log_printf(0, "EDGE", "A script's value did not come back: %s", error->message);
                g_error_free(error);
            }
            if (waiting->alive.expired())
                return;
            waiting->host->report(
                [answer = std::move(waiting->answer), text = std::move(text)](browser_host_events&) { answer(text); });
        },
        new pending { m_alive, this, std::move(answer) });
}

std::string webkit_browser_host::current_url() const
{
    if (m_closed || !m_view)
        return {};
    const gchar* uri = webkit_web_view_get_uri(m_view);
    return uri ? uri : "";
}

void webkit_browser_host::refresh(bool clear_cache)
{
    if (m_closed || !m_view)
        return;
    if (!clear_cache) {
        webkit_web_view_reload(m_view);
        return;
    }
    // The page is loaded again whatever the clearing reports.
    struct pending {
        std::weak_ptr<char> alive;
        webkit_browser_host* host;
    };
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(m_context);
    webkit_website_data_manager_clear(
        manager, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE),
        0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* waiting = static_cast<pending*>(data);
            (void)webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
            if (!waiting->alive.expired() && !waiting->host->m_closed && waiting->host->m_view)
                webkit_web_view_reload(waiting->host->m_view);
            delete waiting;
        },
        new pending { m_alive, this });
}

void webkit_browser_host::set_size(int width, int height)
{
    if (!m_closed)
        place_window(width, height);
}

browser_screen_size webkit_browser_host::screen_size() const
{
    GdkDisplay* display = m_window ? gtk_widget_get_display(m_window) : gdk_display_get_default();
    if (!display)
        return {};
    GdkMonitor* monitor = nullptr;
    if (m_window && gtk_widget_get_window(m_window))
        monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(m_window));
    if (!monitor && m_owner)
        monitor = gdk_display_get_monitor_at_window(display, m_owner);
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return {};
    GdkRectangle area {};
    gdk_monitor_get_geometry(monitor, &area);
    return { std::max(area.width, 0), std::max(area.height, 0) };
}

void webkit_browser_host::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // What the engine wrote meanwhile under the process's umask is made the user's alone too (it may write more
    // later: the folder itself keeps that from anyone else).
    if (!m_options.data_folder.empty())
        make_private(m_options.data_folder);
    m_reports.clear(); // an unanswered credentials request among them is cancelled
    if (m_idle_source != 0)
        g_source_remove(m_idle_source);
    m_idle_source = 0;
    m_alive.reset(); // pending clearing, deferred loads and posted deliveries find the host gone
    end_awaited_answer(false);
    if (m_view)
        g_signal_handlers_disconnect_by_data(m_view, this);
    if (m_content) {
        g_signal_handlers_disconnect_by_data(m_content, this);
        webkit_user_content_manager_unregister_script_message_handler(m_content, k_message_channel);
    }
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(m_window); // the web view with it
    }
    m_window = nullptr;
    m_view = nullptr;
    if (m_content)
        g_object_unref(m_content);
    m_content = nullptr;
    if (m_owner)
        g_object_unref(m_owner);
    m_owner = nullptr;
    if (m_context)
        release_context(m_options.data_folder);
    m_context = nullptr;
}

void webkit_browser_host::load_changed(WebKitLoadEvent event)
{
    switch (event) {
    case WEBKIT_LOAD_STARTED: {
        const bool restarted = m_reserved_id != 0 && m_reserved_id == m_current_id;
        m_current_id = m_reserved_id != 0 ? m_reserved_id : ++m_last_id;
        m_reserved_id = 0;
        m_current_failed = false;
        m_current_committed = false;
        if (!restarted) {
            // A navigation of the page's own takes the place of one that waited for the owner's answer.
            if (m_awaited && m_awaited->id != m_current_id)
                end_awaited_answer(true);
            m_tls_retried = false;
            m_cancel_retried = false;
            const uint64_t id = m_current_id;
            report([id](browser_host_events& events) { events.on_load_started(id); });
        }
        break;
    }
    case WEBKIT_LOAD_REDIRECTED:
        m_headers_pending = false;
        break;
    case WEBKIT_LOAD_COMMITTED:
        m_headers_pending = false;
        m_current_committed = true;
        if (m_awaited && m_awaited->id == m_current_id)
            end_awaited_answer(false); // the page came in: nothing more asks for the credentials given late
        break;
    case WEBKIT_LOAD_FINISHED: {
        if (!m_restart_url.empty()) {
            // The same navigation goes on with a load of its own (see decide_policy, the certificate check and
            // the credentials the owner gave late).
            std::string url = std::move(m_restart_url);
            m_restart_url.clear();
            start_again(std::move(url));
            break;
        }
        if (m_current_failed)
            break;
        const uint64_t id = m_current_id;
        // Nobody gave the credentials the page asked for: the engine shows the server's refusal, but the page
        // itself was never loaded.
        if (m_auth_cancelled_id != 0 && m_auth_cancelled_id == id) {
            m_auth_cancelled_id = 0;
            report([id](browser_host_events& events) {
                events.on_load_failed(id, browser_load_error::authentication_required);
            });
            break;
        }
        report([id](browser_host_events& events) { events.on_load_finished(id); });
        break;
    }
    }
}

// Starts the current navigation's load once more, under its id and without a start report of its own: from the
// loop (never inside an event of the engine), once the network process holds every certificate allowed.
void webkit_browser_host::start_again(std::string url)
{
    const bool with_headers = url == m_request_url && m_headers_pending;
    const uint64_t id = m_current_id;
    m_reserved_id = id;
    std::function<void()> restart = [this, url = std::move(url), with_headers, id] {
        // Unless another navigation has begun meanwhile.
        if (!m_closed && m_view && m_reserved_id == id)
            start_request(url, with_headers ? m_request_headers : browser_request_headers {});
    };
    if (m_allowances_held != m_allowances_given)
        m_after_allowance = std::move(restart);
    else
        defer(m_alive, std::move(restart));
}

// The engine gave a password request up before anyone answered it. It does so for the request it holds when a
// load of the view starts or ends. A request of a navigation that reached this process before that navigation's
// own start is given up as the load starts, and the load then ends as cancelled: the navigation waits for the
// owner's answer instead (the owner has been asked, or is about to be).
void webkit_browser_host::auth_request_let_go(uint64_t id, const std::string& address, const std::string& realm)
{
    if (m_closed || id == 0 || id != m_reserved_id)
        return; // given up with a load that ended, or for another navigation: cancelled for good
    end_awaited_answer(true);
    debug_log_printf(
        1, "EDGE", "Password request given up by the engine as its load started: the load waits for the answer");
    m_awaited = awaited_answer { id, address, realm, {}, std::nullopt };
}

void webkit_browser_host::auth_answered_late(uint64_t id, const browser_credentials& credentials)
{
    if (m_closed || !m_awaited || m_awaited->id != id || m_awaited->credentials || m_current_id != id)
        return;
    m_awaited->credentials = credentials;
    // Ended meanwhile: started again now. Otherwise load_failed starts it again as it ends.
    if (!m_awaited->failed_url.empty() && m_reserved_id == 0)
        start_again(m_awaited->failed_url);
}

void webkit_browser_host::auth_declined(uint64_t id)
{
    m_auth_cancelled_id = id;
    if (!m_awaited || m_awaited->id != id)
        return;
    const bool ended = !m_awaited->failed_url.empty();
    end_awaited_answer(false);
    if (ended) {
        // The load the navigation waited with: it needed the credentials nobody gave.
        m_auth_cancelled_id = 0;
        report([id](browser_host_events& events) {
            events.on_load_failed(id, browser_load_error::authentication_required);
        });
    }
}

// Forgets the navigation that waited for the owner's answer, and the credentials of it; the held end of its
// load is reported as cancelled when it is to be (another navigation took its place).
void webkit_browser_host::end_awaited_answer(bool report_held_failure)
{
    if (!m_awaited)
        return;
    const uint64_t id = m_awaited->id;
    const bool held = !m_awaited->failed_url.empty() && !m_awaited->credentials;
    wipe(m_awaited->credentials);
    m_awaited.reset();
    if (report_held_failure && held)
        report([id](browser_host_events& events) { events.on_load_failed(id, browser_load_error::cancelled); });
}

void webkit_browser_host::load_failed(const char* failing_uri, const GError* error)
{
    if (!m_restart_url.empty())
        return; // the load is started again when this one has ended
    if (m_awaited && m_awaited->id == m_current_id && m_awaited->failed_url.empty()) {
        // The load whose password request the engine gave up: it goes on with the owner's answer.
        m_awaited->failed_url = failing_uri ? failing_uri : m_request_url;
        if (m_awaited->credentials)
            m_restart_url = m_awaited->failed_url;
        else
            m_current_failed = true; // held until the owner answers
        return;
    }
    // Under load the engine now and then ends a secure load with a bare "operation was cancelled" where its
    // handshake met a certificate it does not trust, without the certificate to look at (a stop or another
    // navigation ends a load with the engine's own "load request cancelled" instead). Nobody asked for that end:
    // the same navigation is started once more, and its handshake reports the certificate.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !m_cancel_retried && m_reserved_id == 0
        && failing_uri && g_str_has_prefix(failing_uri, "https:")) {
        m_cancel_retried = true;
        debug_log_printf(1, "EDGE", "Secure load cancelled by the engine itself: started once more");
        m_restart_url = failing_uri;
        return;
    }
    m_current_failed = true;
    browser_load_error reason = web_view_load_error_of(g_quark_to_string(error->domain), error->code);
    // The load stopped because nobody gave its credentials: the page needed them.
    if (reason == browser_load_error::cancelled && m_auth_cancelled_id != 0 && m_auth_cancelled_id == m_current_id)
        reason = browser_load_error::authentication_required;
    m_auth_cancelled_id = 0;
    debug_log_printf(
        1, "EDGE", "Load failed: %s %d (%s)", g_quark_to_string(error->domain), error->code, error->message);
    const uint64_t id = m_current_id;
    report([id, reason](browser_host_events& events) { events.on_load_failed(id, reason); });
}

bool webkit_browser_host::chains_to_own_authorities(GTlsCertificate* certificate, const char* uri) const
{
    if (m_options.ca_bundle.empty() || !certificate || !uri)
        return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return false;
    bool trusted = false;
    const char* host = g_uri_get_host(parsed);
    if (GTlsDatabase* database = g_tls_file_database_new(m_options.ca_bundle.c_str(), nullptr)) {
        int port = g_uri_get_port(parsed);
        if (port < 0)
            port = 443;
        GSocketConnectable* identity = g_network_address_new(host ? host : "", static_cast<guint16>(port));
        const GTlsCertificateFlags faults
            = g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
        trusted = faults == 0;
        g_object_unref(identity);
        g_object_unref(database);
    }
    g_uri_unref(parsed);
    return trusted;
}

bool webkit_browser_host::load_failed_with_tls(
    const char* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags flags)
{
    if (!m_tls_retried && chains_to_own_authorities(certificate, failing_uri)) {
        // A certificate of the program's own authorities: allowed for this host, and the load started once more.
        m_tls_retried = true;
        GUri* parsed = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
        if (parsed) {
            const char* host = g_uri_get_host(parsed);
            debug_log_printf(
                1, "EDGE", "Certificate of %s trusted through the program's own authorities", host ? host : "");
            webkit_web_context_allow_tls_certificate_for_host(m_context, certificate, host ? host : "");
            g_uri_unref(parsed);
            confirm_allowance();
            m_restart_url = failing_uri;
            return true;
        }
    }
    m_current_failed = true;
    const browser_load_error reason = web_view_tls_error_of(static_cast<uint32_t>(flags));
    debug_log_printf(1, "EDGE", "Certificate refused (faults 0x%x)", static_cast<unsigned>(flags));
    const uint64_t id = m_current_id;
    report([id, reason](browser_host_events& events) { events.on_load_failed(id, reason); });
    return true;
}

// The engine hands an allowed certificate to its network process as a message that nothing answers, while a load
// started again reaches that process another way, through the page process: under load the load can come first
// and be refused again. The network process reads the messages of this process in order, so once it has answered
// a question asked after the allowance it holds the allowance: the load is started again only then.
struct allowance_question {
    std::weak_ptr<char> alive;
    class webkit_browser_host* host = nullptr;
    uint64_t number = 0;
};

void webkit_browser_host::confirm_allowance()
{
    const uint64_t number = ++m_allowances_given;
    // The cheapest question the network process answers itself: the hosts it keeps strict-transport rules for.
    webkit_website_data_manager_fetch(webkit_web_context_get_website_data_manager(m_context),
        WEBKIT_WEBSITE_DATA_HSTS_CACHE, nullptr, on_allowance_confirmed,
        new allowance_question { m_alive, this, number });
}

void webkit_browser_host::allowance_confirmed(uint64_t number)
{
    if (number != m_allowances_given)
        return; // a later allowance is on its way: the load waits for that one
    m_allowances_held = number;
    if (m_after_allowance) {
        std::function<void()> restart = std::move(m_after_allowance);
        m_after_allowance = nullptr;
        restart();
    }
}

void webkit_browser_host::on_allowance_confirmed(GObject* manager, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<allowance_question> question(static_cast<allowance_question*>(data));
    // An error (the network process gone) answers too: the load started again then fails and is reported.
    GList* found = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
    g_list_free_full(found, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    if (!question->alive.expired())
        question->host->allowance_confirmed(question->number);
}

bool webkit_browser_host::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A response the view cannot show, or one the server sends as an attachment, would be saved as a file:
        // refused, in every frame.
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
        char* disposition = nullptr;
        const bool attachment = headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr)
            && disposition && g_ascii_strcasecmp(disposition, "inline") != 0;
        g_free(disposition);
        if (!attachment && webkit_response_policy_decision_is_mime_type_supported(response_decision))
            return false;
        debug_log_printf(1, "EDGE", "Download refused: the sign-in browser saves no files");
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return false;
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* target_request = webkit_navigation_action_get_request(action);
    if (!shown_in_the_view(target_request ? webkit_uri_request_get_uri(target_request) : nullptr)) {
        // Nothing outside the view is started from a page (a mail link, another program's scheme): the page stays.
        debug_log_printf(1, "EDGE", "Link to an address the browser does not show ignored");
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !m_headers_pending)
        return false;
    if (!webkit_navigation_action_is_redirect(action))
        return false;
    // The engine would carry the first request's headers over to the address the server redirects to. They
    // belong to the first request only: the redirect is followed by a load of its own, without them.
    m_headers_pending = false;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* target = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!target)
        return false;
    m_restart_url = target;
    webkit_policy_decision_ignore(decision);
    return true;
}

void webkit_browser_host::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    static_cast<webkit_browser_host*>(self)->load_changed(event);
}

gboolean webkit_browser_host::on_load_failed(
    WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self)
{
    static_cast<webkit_browser_host*>(self)->load_failed(failing_uri, error);
    return TRUE; // no error page of the engine's own
}

gboolean webkit_browser_host::on_load_failed_with_tls(
    WebKitWebView*, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags flags, gpointer self)
{
    return static_cast<webkit_browser_host*>(self)->load_failed_with_tls(uri, certificate, flags) ? TRUE : FALSE;
}

gboolean webkit_browser_host::on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self)
{
    return static_cast<webkit_browser_host*>(self)->decide_policy(decision, type) ? TRUE : FALSE;
}

gboolean webkit_browser_host::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self)
{
    auto* host = static_cast<webkit_browser_host*>(self);
    // The challenge comes from the network side, the load's start from the page's: under load the challenge of a
    // navigation can arrive before its start, and then belongs to the load about to start, not the one before.
    // Once the page has come in, a challenge is a frame's or another request's of the page: refusing it leaves
    // the page loaded.
    const uint64_t id = host->m_reserved_id != 0 ? host->m_reserved_id
        : host->m_current_committed              ? 0
                                                 : host->m_current_id;
    // The request that asks, not the page: a frame of another site may be the one.
    const std::string uri = challenged_address(request);
    const gchar* asked_realm = webkit_authentication_request_get_realm(request);
    const std::string realm = asked_realm ? asked_realm : "";
    // The load started again with the credentials the owner gave late: they go to the address and realm they
    // were given for, once, without asking again.
    if (host->m_awaited && host->m_awaited->credentials && host->m_awaited->id == id && host->m_awaited->address == uri
        && host->m_awaited->realm == realm) {
        authenticate_with(request, *host->m_awaited->credentials);
        host->end_awaited_answer(false);
        return TRUE;
    }
    std::weak_ptr<char> alive = host->m_alive;
    webkit_auth_request::hooks on;
    on.cancelled = [host, alive, id] {
        if (!alive.expired() && id != 0)
            host->auth_declined(id);
    };
    on.let_go = [host, alive, id, uri, realm] {
        if (!alive.expired())
            host->auth_request_let_go(id, uri, realm);
    };
    on.late_answer = [host, alive, id](const browser_credentials& credentials) {
        if (!alive.expired())
            host->auth_answered_late(id, credentials);
    };
    auto answer = std::make_shared<webkit_auth_request>(request, std::move(on));
    host->report([uri, answer](browser_host_events& events) { events.on_authenticate(uri, answer); });
    return TRUE; // never the engine's own dialog: the owner answers or cancels
}

void webkit_browser_host::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self)
{
    auto* host = static_cast<webkit_browser_host*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_object(value))
        return;
    keep_script_context(value);
    auto text_of = [value](const char* name, std::string& out) {
        JSCValue* member = jsc_value_object_get_property(value, name);
        const bool is_text = member && jsc_value_is_string(member);
        if (is_text) {
            char* text = jsc_value_to_string(member); // UTF-8, as the page wrote it
            out = text ? text : "";
            g_free(text);
        }
        if (member)
            g_object_unref(member);
        return is_text;
    };
    std::string text, url, token;
    if (!text_of("text", text) || !text_of("url", url) || !text_of("token", token))
        return;
    const bool top_frame = !token.empty() && token == host->m_token;
    host->report([text = std::move(text), url = std::move(url), top_frame](
                     browser_host_events& events) { events.on_web_message(text, url, top_frame); });
}

gboolean webkit_browser_host::on_delete_event(GtkWidget*, GdkEvent*, gpointer self)
{
    static_cast<webkit_browser_host*>(self)->report([](browser_host_events& events) { events.on_close_requested(); });
    return TRUE; // the window stays until the owner closes the host
}

void webkit_browser_host::on_web_process_terminated(
    WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self)
{
    auto* host = static_cast<webkit_browser_host*>(self);
    browser_page_process_end end = browser_page_process_end::crashed;
    const char* why = "crashed";
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
        end = browser_page_process_end::out_of_memory;
        why = "ran out of memory";
    } else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        end = browser_page_process_end::ended_by_program;
        why = "was ended by the program";
    }
    debug_log_printf(3, "EDGE", "The web view's page process %s", why);
    // The load under way went with the process: nothing of it is started again, and the next navigate() starts
    // a new process.
    host->m_restart_url.clear();
    host->end_awaited_answer(false);
    host->m_reserved_id = 0;
    host->m_current_failed = true;
    host->report([end](browser_host_events& events) { events.on_page_process_ended(end); });
}

} // namespace

std::unique_ptr<browser_host> platform_create_browser_host(const browser_host_options& options)
{
    return std::make_unique<webkit_browser_host>(options);
}

void* platform_browser_host_window(browser_host* host)
{
    auto* own = dynamic_cast<webkit_browser_host*>(host);
    return own ? own->window() : nullptr;
}
