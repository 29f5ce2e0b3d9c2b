/*
 * Lets script in a web page call native handlers and receive their answers. register_method fills
 * a handler table and name lists, and make_bridge_script turns those lists into JavaScript that
 * builds window.corvida, so methods must be registered before the script is made. Posted text
 * enters at dispatch_web_message, which checks frame, origin and size, parses the JSON and routes
 * it to the log, RPC or event path. An RPC answer returns as script handed to m_run_script, where
 * the id sent with the call finds the waiting promise. Until set_allowed_origin has stored a
 * usable origin, every message is refused.
 */
#include "core/web_view/browser_bridge.h"

#include "core/debug/debug_log.h"
#include "core/types/product_info.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <exception>
#include <json/reader.h>
#include <json/writer.h>
#include <memory>
#include <string_view>

namespace {

// Text of a member the bridge reads as text; empty when it is missing or of another type (such a message is
// then dropped, never the program).
std::string text_member(const Json::Value& object, const char* name, const char* fallback = "")
{
    // The const lookup yields a null value for a missing member, so a missing member and an
    // explicit JSON null both take the fallback. The object must already be known to be a JSON
    // object.
    const Json::Value& value = object[name];
    if (value.isNull())
        return fallback;
    // A wrong type gives empty text, not the fallback: level 5 becomes "" and not "INFO".
    return value.isString() ? value.asString() : std::string();
}

// An event member as text: strings as they are, booleans "1"/"0", whole numbers in decimal, other numbers with
// six decimals, anything else empty.
std::string event_field_text(const Json::Value& value)
{
    if (value.isString())
        return value.asString();
    if (value.isBool())
        return value.asBool() ? "1" : "0";
    // JsonCpp judges by value, so 3.0 counts as an int and gives "3". The unsigned test catches
    // 2147483648 to 4294967295; 5000000000 falls through to "5000000000.000000".
    if (value.isInt())
        return std::to_string(value.asInt());
    if (value.isUInt())
        return std::to_string(value.asUInt());
    if (value.isNumeric()) {
        // The largest double needs 309 digits before the point, so with sign, point and six
        // decimals it still fits.
        char text[512];
        std::snprintf(text, sizeof text, "%f", value.asDouble());
        return text;
    }
    return {};
}

// The most a page may post in one message: far beyond any call, log line or event the pages make, and small
// enough that no message holds up the main thread.
constexpr size_t max_message_bytes = 1024 * 1024;

// A page's text as it may go into the log: control bytes written as \n, \r, \t or \xNN, so that no page can end
// a log line early and forge the lines after it. Other bytes (UTF-8 included) stay as they are.
std::string log_safe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes are negative and would pass the "< 0x20" test without
        // this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else
            out += c;
    }
    return out;
}

std::string printable(const std::string& text)
{
    // A log line shows at most the start of what a page sent.
    constexpr size_t limit = 200;
    // The limit counts input bytes before escaping: 200 bytes of 0x01 become 800 characters plus
    // the dots.
    return text.size() <= limit ? log_safe(text) : log_safe(std::string_view(text).substr(0, limit)) + "...";
}

} // namespace

std::string make_bridge_bootstrap_script()
{
    std::string s;
    s += "\n(function() {\n";
    // A second run in the same document must stop here, or it would replace rpcCallbacks and
    // strand the promises still waiting in it.
    s += "    if (window.corvida && window.corvida.rpc) return;\n";
    s += "    window.corvida = window.corvida || {};\n";
    s += "    window.corvida.version = '";
    s += get_product_info()->version_plain; // the product's version, not the installer's
    s += "';\n";
    s += "    window.rpcCallbacks = {};\n";
    s += "    window.rpcIdCounter = 0;\n";
    s += "\n";
    s += "    // Helper function for sending messages\n";
    s += "    function sendMessage(message) {\n";
    s += "        try {\n";
    s += "            window.chrome.webview.postMessage(JSON.stringify(message));\n";
    s += "        } catch (e) {\n";
    s += "            console.error('Failed to send message:', e);\n";
    s += "        }\n";
    s += "    }\n";
    s += "\n";
    s += "    window.corvida.rpc = function(method, params) {\n";
    s += "        return new Promise(function(resolve, reject) {\n";
    // The counter separates calls within one document. It restarts at 1 after a page load, so the
    // time keeps a late answer to an earlier page's first call from matching the new page's first
    // call.
    s += "            var id = 'rpc_' + (++window.rpcIdCounter) + '_' + Date.now();\n";
    // The callbacks are stored before posting so that the answer finds them; a failed post removes
    // them again and rejects the promise.
    s += "            window.rpcCallbacks[id] = {resolve: resolve, reject: reject};\n";
    s += "            var message = {type: 'rpc', id: id, method: method, params: params || {}};\n";
    s += "            try {\n";
    s += "                window.chrome.webview.postMessage(JSON.stringify(message));\n";
    s += "            } catch (e) {\n";
    s += "                delete window.rpcCallbacks[id];\n";
    s += "                reject(new Error('Failed to send RPC message: ' + e.message));\n";
    s += "            }\n";
    s += "        });\n";
    s += "    };\n";
    s += "\n";
    s += "    // Built-in logging functions - bypass RPC system entirely\n";
    // The second column is the level text sent to the program and must match the names in
    // handle_log_message, otherwise the line is dropped there.
    static const char* const levels[][2] = { { "E", "ERROR" }, { "W", "WARNING" }, { "I", "INFO" }, { "D", "DEBUG" } };
    for (const auto& level : levels) {
        s += "    window.corvida.LOG_";
        s += level[0];
        s += " = function(text) {\n";
        s += "        sendMessage({type: 'corvida_log', level: '";
        s += level[1];
        s += "', message: text});\n";
        s += "    };\n";
    }
    s += "\n";
    s += "    window.handleRPCResponse = function(data) {\n";
    s += "        if (data.type === 'rpc_response' && data.id && window.rpcCallbacks[data.id]) {\n";
    s += "            var callback = window.rpcCallbacks[data.id];\n";
    // Removing the entry before settling means a repeated answer with the same id is ignored.
    s += "            delete window.rpcCallbacks[data.id];\n";
    s += "            if (data.error) {\n";
    s += "                callback.reject(new Error(data.error));\n";
    s += "            } else {\n";
    s += "                callback.resolve(data.result);\n";
    s += "            }\n";
    s += "        }\n";
    s += "    };\n";
    s += "})();\n";
    return s;
}

// Each name is pasted as it stands, both as a property and inside a quoted string, so it must be a
// plain JavaScript identifier. The stubs assign to window.corvida, so the bootstrap script has to
// run first.
std::string make_method_stubs_script(const std::vector<std::string>& names)
{
    std::string s = "(function() {\n";
    for (const std::string& name : names)
        s += "    window.corvida." + name + " = async function(params) { return await window.corvida.rpc('" + name
            + "', params); };\n";
    s += "})();\n";
    return s;
}

std::string make_rpc_response(const std::string& id, const Json::Value& result, const std::string& error)
{
    Json::Value reply(Json::objectValue);
    reply["type"] = "rpc_response";
    reply["id"] = id;
    // The reply carries either an error or a result. The page tests data.error for truth, so an
    // empty error text means success, even with a null result.
    if (!error.empty())
        reply["error"] = error;
    else
        reply["result"] = result;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Characters beyond ASCII stay as they are (the page reads UTF-8), not escaped into UTF-16 units.
    builder["emitUTF8"] = true;
    return Json::writeString(builder, reply) + "\n";
}

std::string make_rpc_response_script(const std::string& response_json)
{
    // The JSON is pasted in as a JavaScript object literal, so it needs no quoting. The test skips
    // documents where the bootstrap has not run.
    return "if (window.handleRPCResponse) { window.handleRPCResponse(" + response_json + "); }";
}

std::string web_origin_of(const std::string& url)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0)
        return {};
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    std::string authority = url.substr(start, end - start);
    // User information never belongs to the origin.
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string host = authority;
    std::string port;
    // Colons inside an IPv6 address are not port separators: "[::1]" has no port, while
    // "[::1]:8080" has port 8080.
    const size_t bracket = authority.rfind(']');
    const size_t port_colon = authority.rfind(':');
    if (port_colon != std::string::npos && (bracket == std::string::npos || port_colon > bracket)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (host.empty())
        return {};
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A default port is dropped so that addresses with and without it compare equal.
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
        port.clear();
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

browser_bridge::browser_bridge(script_runner run_script)
    : m_run_script(std::move(run_script))
{
}

// A full page URL may be passed, as it is reduced the same way as the frame's URL. One without an
// origin stores empty text, which refuses all messages.
void browser_bridge::set_allowed_origin(const std::string& origin) { m_allowed_origin = web_origin_of(origin); }

// The table and both name lists go together; a name left in a list would still get a stub whose
// calls end in "Method not found".
void browser_bridge::clear_methods()
{
    m_methods.clear();
    m_global_methods.clear();
    m_url_methods.clear();
}

// The url decides which pages get a stub, while calls are looked up by name alone. One name
// therefore has one handler, and registering it again replaces the earlier one.
void browser_bridge::register_method(const std::string& name, browser_method handler, const std::string& url)
{
    m_methods[name] = std::move(handler);
    if (url.empty())
        m_global_methods.push_back(name);
    else
        m_url_methods[url].push_back(name);
}

std::string browser_bridge::make_bridge_script(const std::string& url) const
{
    std::string script = make_bridge_bootstrap_script();
    if (!m_global_methods.empty())
        script += make_method_stubs_script(m_global_methods);
    if (const auto it = m_url_methods.find(url); it != m_url_methods.end() && !it->second.empty())
        script += make_method_stubs_script(it->second);
    return script;
}

// Returns true once a log message, RPC call or known event has been taken, even if the RPC itself
// failed; the page learns of that from the reply.
bool browser_bridge::dispatch_web_message(const std::string& text, const std::string& frame_url, bool top_frame)
{
    // Any page can be reached by a link from the identity service's pages, and any page can hold a frame: only
    // the top frame of that service's own pages may call the program.
    if (!top_frame || m_allowed_origin.empty() || web_origin_of(frame_url) != m_allowed_origin) {
        debug_log_printf(2, "BROWSER", "A message from a page of another origin was refused: %s",
            printable(web_origin_of(frame_url)).c_str());
        return false;
    }
    // Checked before parsing, so an oversized message costs no parse; exactly 1048576 bytes still
    // pass.
    if (text.size() > max_message_bytes) {
        debug_log_printf(2, "BROWSER", "A page message of %zu bytes was refused: a message holds at most %zu bytes",
            text.size(), max_message_bytes);
        return false;
    }
    Json::Value message;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &message, &errors);
    } catch (const std::exception&) {
        // The reader throws where it gives up (nesting deeper than its limit): such text is no message either.
        parsed = false;
    }
    // Valid JSON such as [1] or 5 is turned away here, because the member lookups below need an
    // object.
    if (parsed && message.isObject()) {
        if (handle_log_message(message))
            return true;
        if (text_member(message, "type") == "rpc") {
            handle_rpc(message);
            return true;
        }
        if (message.isMember("event"))
            return handle_event(message);
    }
    debug_log_printf(2, "BROWSER", "Event is not valid JSON: %s", printable(text).c_str());
    return false;
}

bool browser_bridge::handle_log_message(const Json::Value& message)
{
    if (text_member(message, "type") != "corvida_log")
        return false;
    const std::string level = text_member(message, "level", "INFO");
    const std::string text = text_member(message, "message");
    static const char* const names[] = { "DEBUG", "INFO", "WARNING", "ERROR" };
    // The index doubles as the log level number, so the order of names matters: "WARNING" is
    // logged at 2. An unknown level logs nothing, yet the message counts as handled.
    for (int i = 0; i < 4; ++i)
        if (level == names[i])
            debug_log_printf(i, "BROWSER", "%s", log_safe(text).c_str());
    return true;
}

void browser_bridge::handle_rpc(const Json::Value& message)
{
    // Without an id no reply could reach the waiting promise, so the call is just logged.
    if (!message.isMember("id") || !message.isMember("method")) {
        debug_log_printf(2, "BROWSER", "Invalid RPC call: missing id or method");
        return;
    }
    // An id that is not text becomes empty, and the page ignores the reply because it tests
    // data.id.
    const std::string id = text_member(message, "id");
    const std::string method = text_member(message, "method");
    const Json::Value params = message.isMember("params") ? message["params"] : Json::Value(Json::objectValue);
    Json::Value result;
    std::string error;
    const auto it = m_methods.find(method);
    if (it == m_methods.end()) {
        error = "Method not found: " + method;
    } else {
        // Exceptions stop here and become error text, which rejects the page's promise instead of
        // leaving it waiting.
        try {
            result = it->second(params);
        } catch (const std::exception& e) {
            error = std::string("RPC execution error: ") + e.what();
        } catch (...) {
            error = "Unknown RPC execution error";
        }
    }
    if (m_run_script)
        m_run_script(make_rpc_response_script(make_rpc_response(id, result, error)));
}

bool browser_bridge::handle_event(const Json::Value& message)
{
    const std::string name = text_member(message, "event");
    for (const browser_page_event& event : m_events) {
        if (event.name != name)
            continue;
        // The handler gets the other members as text: {"event":"done","ok":true,"n":3} gives n "3"
        // and ok "1". Nested objects and arrays arrive as empty text.
        std::map<std::string, std::string> fields;
        for (const std::string& member : message.getMemberNames())
            if (member != "event")
                fields[member] = event_field_text(message[member]);
        if (event.handler)
            event.handler(fields);
        // The first entry with the name ends the search, and the event counts as handled even when
        // its handler is empty.
        return true;
    }
    return false;
}
