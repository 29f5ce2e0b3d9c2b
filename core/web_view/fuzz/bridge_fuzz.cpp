// Page messages to the JavaScript bridge from any bytes: no text a page posts ends the program, and every reply
// is one script that hands the page a single JSON object naming the call's id.
#include "core/web_view/browser_bridge.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>
#include <json/reader.h>
#include <memory>
#include <stdexcept>

namespace {

constexpr const char* page_url = "https://id.example.test/oauth2/authorize";

} // namespace

CORVIDA_FUZZ_TARGET(bridge)
{
    std::vector<std::string> replies;
    browser_bridge bridge([&](const std::string& script) { replies.push_back(script); });
    bridge.set_allowed_origin(page_url);
    bridge.register_method(
        "echo", [](const Json::Value& params) { return params; }, "");
    bridge.register_method(
        "fails", [](const Json::Value&) -> Json::Value { throw std::runtime_error("refused"); }, "");
    size_t events = 0;
    bridge.set_events({ { "moved", [&](const std::map<std::string, std::string>&) { ++events; } } });

    const std::string text(reinterpret_cast<const char*>(data), size);
    bridge.dispatch_web_message(text, page_url, true);
    if (replies.size() > 1)
        std::abort();
    for (const std::string& script : replies) {
        const std::string head = "if (window.handleRPCResponse) { window.handleRPCResponse(";
        const std::string tail = "); }";
        if (script.rfind(head, 0) != 0 || script.size() < head.size() + tail.size()
            || script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
            std::abort();
        const std::string reply = script.substr(head.size(), script.size() - head.size() - tail.size());
        Json::Value object;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(reply.data(), reply.data() + reply.size(), &object, &errors) || !object.isObject()
            || object["type"] != "rpc_response" || !object["id"].isString())
            std::abort();
    }
    // A frame of another origin is answered never.
    replies.clear();
    bridge.dispatch_web_message(text, "https://evil.test/", true);
    if (!replies.empty())
        std::abort();
    return 0;
}
