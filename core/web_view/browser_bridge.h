#pragma once
// browser_bridge: calls between the pages in the embedded browser and the program. A bootstrap script in every
// document of the allowed origin defines window.corvida: rpc(method, params) returns a promise of the named
// method's result, LOG_E/LOG_W/LOG_I/LOG_D write lines into the program's log, and one convenience function
// per registered method calls it by name. Pages post JSON text; replies go back as a script that calls
// window.handleRPCResponse.
//
// Only the top frame of a page of the allowed origin is answered: a page reached by a link (or a frame inside
// a page) can call nothing. Text keeps its characters: messages arrive and replies leave as UTF-8.
//
// Main thread only. Handlers run inside the message's delivery and must return promptly.

#include <functional>
#include <json/value.h>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// A page event that native code listens to: called with the message's other members as text.
struct browser_page_event {
    std::string name;
    std::function<void(const std::map<std::string, std::string>& fields)> handler;
};

using browser_method = std::function<Json::Value(const Json::Value& params)>;

// The script that defines window.corvida in a document (does nothing in a document that has it already).
std::string make_bridge_bootstrap_script();
// One convenience function window.corvida.<name>(params) per name.
std::string make_method_stubs_script(const std::vector<std::string>& names);
// The reply to a call: {"error"|"result", "id", "type": "rpc_response"} compactly, members by name, with a line
// feed at the end; "error" when error is not empty, else "result".
std::string make_rpc_response(const std::string& id, const Json::Value& result, const std::string& error);
// The script that hands a reply to the page.
std::string make_rpc_response_script(const std::string& response_json);

// "scheme://host[:port]" of an address, scheme and host in lower case and the scheme's default port left out;
// empty when the address has no scheme or host.
std::string web_origin_of(const std::string& url);

class browser_bridge {
public:
    // Runs a reply script in the page (browser_host::evaluate_script).
    using script_runner = std::function<void(const std::string& script)>;

    explicit browser_bridge(script_runner run_script);

    // Only pages whose top frame is of this origin are answered; with none set, no page is.
    void set_allowed_origin(const std::string& origin);
    const std::string& allowed_origin() const { return m_allowed_origin; }

    // Forgets every method (a new page load registers them again).
    void clear_methods();
    // A method callable from every page of the allowed origin; its convenience function is installed in every
    // page (url empty) or only in the pages loaded with exactly url. A later registration of a name replaces
    // the handler.
    void register_method(const std::string& name, browser_method handler, const std::string& url);
    void set_events(std::vector<browser_page_event> events) { m_events = std::move(events); }

    // The bootstrap and the convenience functions for the pages loaded with url.
    std::string make_bridge_script(const std::string& url) const;

    // A message from a frame: refused unless the frame is the top frame and of the allowed origin; then a log
    // line, a call (answered through the script runner) or an event. False when it was refused or not
    // understood.
    bool dispatch_web_message(const std::string& text, const std::string& frame_url, bool top_frame);

private:
    bool handle_log_message(const Json::Value& message);
    void handle_rpc(const Json::Value& message);
    bool handle_event(const Json::Value& message);

    script_runner m_run_script;
    std::string m_allowed_origin;
    std::unordered_map<std::string, browser_method> m_methods;
    std::vector<std::string> m_global_methods;
    std::unordered_map<std::string, std::vector<std::string>> m_url_methods;
    std::vector<browser_page_event> m_events;
};
