#pragma once
// browser_page: what the program does with a browser_host, whatever engine is behind it. It loads an address
// with the owner's extra headers, installs the bridge (browser_bridge.h) and the owner's page scripts, follows
// the navigations by id, turns their outcome into the owner's callbacks (a failure as "Navigation failed with:
// <status>"), hands the pages' messages to the bridge and answers basic-authentication requests.
//
// Main thread only. The owner keeps the page and the host alive together and sets every callback it needs.

#include "core/web_view/browser_bridge.h"
#include "core/web_view/browser_host.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A script for the pages of one address: kind 0 runs in every new document before the page's own scripts,
// kind 1 in the page after each successful navigation; other kinds neither.
struct browser_page_script {
    int kind = 0;
    std::string script;
};

// The status number the program reports for a failed load (also in the "Navigation failed with: %d" text).
int browser_load_error_status(browser_load_error error);
// The status of a load that needs credentials; a refused prompt of the latest navigation is not a failure.
inline constexpr int browser_status_authentication_required = 17;

// "domain\user" sends "user": only what follows the first backslash.
std::string browser_auth_user_name(const std::string& entered);

// A test script's answer to the next password prompt, given before the prompt comes (the command line's
// "browser credentials" commands): the next basic-authentication request of an open page from the origin of the
// address the page's window opened on (the sign-in's own service) takes it instead of asking anyone, in any run,
// and it is gone once taken; a later answer replaces one still waiting. None: that request is cancelled. A
// request of any other origin (a frame of another site, another port) never gets it: while an answer waits, and
// in every scripted or test run, such a request is cancelled, with one log line that names its origin, and the
// answer goes on waiting.
void browser_set_scripted_credentials(const std::optional<browser_credentials>& answer);
// Whether a script's answer is waiting.
bool browser_scripted_credentials_pending();
// Drops a waiting answer.
void browser_forget_scripted_credentials();

struct browser_page_callbacks {
    std::function<void(const std::optional<std::string>& error)> on_ready;
    std::function<void(const std::string& url, browser_request_headers& headers)> headers_for_url;
    std::function<void()> on_navigation_completed;
    std::function<void(const std::string& message)> on_navigation_failed;
    std::function<void(
        const std::string& url, std::vector<browser_page_script>& scripts, std::vector<browser_page_event>& events)>
        scripts_for_url;
    using register_function
        = std::function<void(const std::string& name, browser_method handler, const std::string& url)>;
    std::function<void(const register_function& add)> register_methods;
    std::function<void(const std::string& message)> on_load_error;
    std::function<void()> on_close_requested;
    // The process that ran the pages ended (crashed, out of memory): the window shows nothing any more and its
    // pages answer nothing; a load under way has ended with it and is not reported otherwise.
    std::function<void(browser_page_process_end reason)> on_page_process_ended;
    // Asks the user for credentials for the address that asks; none when the user declined. The text names the
    // address of the request the server refused (not the page's, which may be another site's that holds it in a
    // frame) as "scheme://host[:port]", whole, and, on a line of its own in double quotes, the realm the server
    // named, made fit to show: valid UTF-8 without controls, format characters or line breaks of its own, no double
    // quote inside, at most about a hundred characters (a longer one ends in an ellipsis). Empty, or in a scripted or
    // test run (nobody at the screen), every request is cancelled at once: nothing ever waits for a person. A
    // test script's answer given in advance (browser_set_scripted_credentials) is taken instead, without asking.
    std::function<std::optional<browser_credentials>(const std::string& text)> prompt_credentials;
};

class browser_page final : private browser_host_events {
public:
    // The script every page gets after each successful navigation: calls corvida_onload when the page has one.
    static constexpr const char* onload_script = "if (typeof corvida_onload === 'function'){corvida_onload();}";

    // Sets itself as host's event receiver. allowed_origin: the only origin whose top frame gets the bridge.
    // The first address set_url() loads fixes the origin a test script's password answer is for (see
    // browser_set_scripted_credentials).
    browser_page(browser_host& host, browser_page_callbacks callbacks, const std::string& allowed_origin);
    ~browser_page();
    browser_page(const browser_page&) = delete;
    browser_page& operator=(const browser_page&) = delete;

    bool is_healthy() const { return m_ready && m_healthy; }
    // Loads url: methods registered anew, headers on its first request, the bridge and the page scripts at the
    // start of every later document. Nothing happens before the host is healthy or after close().
    void set_url(const std::string& url);
    std::string get_url() const;
    void inject_js(const std::string& script);
    void set_size(int width, int height);
    browser_screen_size screen_size() const { return m_closed ? browser_screen_size {} : m_host.screen_size(); }
    void refresh(bool clear_cache);
    // No callback is called after it.
    void close();

    uint64_t navigation_id() const { return m_navigation_id; }
    browser_bridge& bridge() { return m_bridge; }

private:
    void on_host_ready(bool healthy, const std::optional<std::string>& error) override;
    void on_load_started(uint64_t navigation_id) override;
    void on_load_finished(uint64_t navigation_id) override;
    void on_load_failed(uint64_t navigation_id, browser_load_error error) override;
    void on_web_message(const std::string& text, const std::string& frame_url, bool top_frame) override;
    void on_authenticate(const std::string& uri, std::shared_ptr<browser_auth_request> request) override;
    void on_close_requested() override;
    void on_page_process_ended(browser_page_process_end reason) override;

    browser_host& m_host;
    browser_page_callbacks m_callbacks;
    browser_bridge m_bridge;
    std::vector<browser_page_script> m_scripts;
    std::string m_opened_origin; // of the first address set_url() loaded
    uint64_t m_navigation_id = 0;
    bool m_ready = false;
    bool m_healthy = false;
    bool m_closed = false;
};
