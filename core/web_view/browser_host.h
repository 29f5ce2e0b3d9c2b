#pragma once
// browser_host: the embedded web browser as the program sees it. One host owns one browser window (owned by
// the main window, which takes no input while it is open) and one web view in it. The engine behind it lives in
// platform/ (WebKitGTK here); everything above talks to this interface, so the bridge, the navigation rules and
// the sign-in window run and are tested without an engine.
//
// Main thread only. The host reports what happens through a browser_host_events that its owner sets before the
// first navigation; it reports from its own event loop, never from inside one of its operations.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// Extra request headers by name; equal names keep the order they were added in.
using browser_request_headers = std::multimap<std::string, std::string>;

struct browser_screen_size {
    int width = 0;
    int height = 0;
};

// A user name and password for a page behind HTTP basic authentication.
struct browser_credentials {
    std::string user;
    std::string password;
};

// How a load failed, in the engine's own terms as the host sees them. The host maps its engine's errors to these;
// browser_load_error_status gives the number the program reports for each (browser_page.h).
enum class browser_load_error {
    unknown,
    host_not_found, // the name did not resolve
    cannot_connect, // refused, or the network or host is unreachable
    timed_out,
    connection_reset,
    connection_aborted,
    disconnected, // no network at all
    invalid_server_response,
    redirect_failed, // too many redirects, or a redirect to an address that cannot be loaded
    cancelled, // the load was stopped (another navigation, the user, the window closing)
    tls_bad_identity, // the certificate names another host
    tls_expired, // the certificate has expired or is not valid yet
    tls_revoked,
    tls_untrusted, // unknown authority, insecure algorithm or any other certificate fault
    tls_client_certificate, // the server asked for a client certificate that could not be given
    authentication_required, // HTTP 401 and no credentials were given
    proxy_authentication_required, // HTTP 407
    refused_by_policy, // the engine would not load or show it (unknown scheme, a download, a blocked port)
};

// Why the engine's process that ran the pages ended. The window then shows nothing and no script answers until
// the next navigation starts a new one.
enum class browser_page_process_end {
    crashed,
    out_of_memory, // the engine ended it for using more memory than it may
    ended_by_program, // the program asked the engine to end it
};

// The engine's side of a basic-authentication request: answered exactly once.
class browser_auth_request {
public:
    virtual ~browser_auth_request() = default;
    virtual void answer(const browser_credentials& credentials) = 0;
    virtual void cancel() = 0;
    // The realm the server named in its challenge, as it sent it; empty when it named none or the engine does
    // not say.
    virtual std::string realm() const { return {}; }
};

// What the host reports. Navigation ids are the host's own, unique per navigation and never 0.
class browser_host_events {
public:
    // Start-up has ended: healthy or not; error is a text for the user when the engine cannot run at all (no
    // display, the engine missing), in English: the receiver translates it.
    virtual void on_host_ready(bool healthy, const std::optional<std::string>& error) = 0;
    virtual void on_load_started(uint64_t navigation_id) = 0;
    virtual void on_load_finished(uint64_t navigation_id) = 0;
    virtual void on_load_failed(uint64_t navigation_id, browser_load_error error) = 0;
    // A message a page posted through window.chrome.webview.postMessage: its text as the engine gives it (UTF-8,
    // unchanged), the address of the frame that sent it, and whether that frame is the top frame.
    virtual void on_web_message(const std::string& text, const std::string& frame_url, bool top_frame) = 0;
    // A request of a page (its top frame's, or any frame's) needs basic-authentication credentials: uri is the
    // address of that request, the one that was refused, never the page's (at least its "scheme://host[:port]").
    // The request waits until it is answered.
    virtual void on_authenticate(const std::string& uri, std::shared_ptr<browser_auth_request> request) = 0;
    // The user asked to close the window (its close box); the window stays until the owner closes the host.
    virtual void on_close_requested() = 0;
    // The process that ran the pages ended (see browser_page_process_end); a load under way ends with it,
    // without a report of its own.
    virtual void on_page_process_ended(browser_page_process_end reason) = 0;

protected:
    ~browser_host_events() = default;
};

class browser_host {
public:
    virtual ~browser_host() = default;

    virtual void set_events(browser_host_events* events) = 0;
    // Loads url with a GET whose first request carries headers. The headers go on that request only: a redirect
    // the server answers with is followed without them.
    virtual void navigate(const std::string& url, const browser_request_headers& headers) = 0;
    // Adds a script that runs in every later document before the page's own scripts: only in top frames, and
    // only in documents whose origin ("scheme://host[:port]") is allowed_origin (every origin when it is empty).
    // False when the engine refused it.
    virtual bool add_document_start_script(const std::string& script, const std::string& allowed_origin) = 0;
    // Runs a script in the top frame of the current page; its result is not wanted.
    virtual void evaluate_script(const std::string& script) = 0;
    // Runs a script in the top frame of the current page and hands its value back, later, from the host's event
    // loop like its events: a string as it is, any other value as JSON text, and none when the script threw or
    // the page went away before it ran. Exactly one answer per call while the host is open; none after close().
    virtual void evaluate_script_for_value(
        const std::string& script, std::function<void(std::optional<std::string> value)> answer)
        = 0;
    virtual std::string current_url() const = 0;
    virtual void refresh(bool clear_cache) = 0;
    // Resizes the window and centres it on its owner.
    virtual void set_size(int width, int height) = 0;
    // The size in pixels of the screen the window is on (of the owner's screen before the window is up): no
    // window is made larger. Zero by zero when no screen is known.
    virtual browser_screen_size screen_size() const = 0;
    // Ends the owner's use of the host: no event is reported after it.
    virtual void close() = 0;
};
