// The embedded browser's bridge and navigation rules on a host that records its calls: the scripts a page
// gets, what each kind of page message does and what the page gets back, which pages are answered at all, text
// beyond ASCII, the failure numbers of the loads, and basic authentication that never waits in a test run.

#include "core/debug/debug_log.h"
#include "core/installer/license_mgr/tests/fake_browser_host.h"
#include "core/types/command_line_options.h"
#include "core/types/product_info.h"
#include "core/web_view/browser_bridge.h"
#include "core/web_view/browser_page.h"
#include "tools/testing/test_folder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace {

constexpr const char* origin = "https://id.example.test:8443";
constexpr const char* page_url = "https://id.example.test:8443/oauth2/authorize?x=1";

// A page on a fake host whose owner registers "echo" (returns its params), "nothing" (returns null),
// "fails" (throws a standard exception), "odd" (throws something else) and "here" for page_url only.
class page_test : public ::testing::Test {
protected:
    page_test()
    {
        callbacks.headers_for_url = [this](const std::string&, browser_request_headers& headers) {
            headers.emplace("X-B", "2");
            headers.emplace("X-A", "1");
            headers.emplace("X-B", "3");
        };
        callbacks.on_navigation_completed = [this] { reports.push_back("completed"); };
        callbacks.on_navigation_failed = [this](const std::string& message) { reports.push_back(message); };
        callbacks.scripts_for_url = [this](const std::string&, std::vector<browser_page_script>& scripts,
                                        std::vector<browser_page_event>& events) {
            scripts.push_back({ 0, "start();" });
            scripts.push_back({ 1, "loaded();" });
            scripts.push_back({ 7, "never();" });
            events.push_back({ "moved", [this](const std::map<std::string, std::string>& f) { fields = f; } });
        };
        callbacks.register_methods = [this](const browser_page_callbacks::register_function& add) {
            add(
                "echo",
                [this](const Json::Value& params) {
                    received = params;
                    return params;
                },
                "");
            add(
                "nothing", [](const Json::Value&) { return Json::Value(); }, "");
            add(
                "fails", [](const Json::Value&) -> Json::Value { throw std::runtime_error("no size"); }, "");
            add(
                "odd", [](const Json::Value&) -> Json::Value { throw 7; }, "");
            add(
                "here", [](const Json::Value&) { return Json::Value(1); }, page_url);
        };
        page = std::make_unique<browser_page>(host, callbacks, origin);
        host.ready();
        page->set_url(page_url);
    }

    // Posts text from the top frame of the allowed origin; returns the reply's JSON (empty when none came).
    std::string call(const std::string& text, const std::string& from = page_url, bool top = true)
    {
        host.evaluated.clear();
        host.message(text, from, top);
        if (host.evaluated.empty())
            return {};
        EXPECT_EQ(host.evaluated.size(), 1u);
        const std::string& script = host.evaluated[0];
        const std::string head = "if (window.handleRPCResponse) { window.handleRPCResponse(";
        const std::string tail = "); }";
        EXPECT_EQ(script.rfind(head, 0), 0u);
        EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
        return script.substr(head.size(), script.size() - head.size() - tail.size());
    }

    fake_browser_host host;
    browser_page_callbacks callbacks;
    std::unique_ptr<browser_page> page;
    std::vector<std::string> reports;
    Json::Value received;
    std::map<std::string, std::string> fields;
};

} // namespace

TEST(browser_bridge, scripts_and_replies_have_their_exact_text)
{
    EXPECT_EQ(make_rpc_response("rpc_3_17", Json::Value(), "Method not found: foo"),
        "{\"error\":\"Method not found: foo\",\"id\":\"rpc_3_17\",\"type\":\"rpc_response\"}\n");
    EXPECT_EQ(make_rpc_response("rpc_1_2", Json::Value(), ""),
        "{\"id\":\"rpc_1_2\",\"result\":null,\"type\":\"rpc_response\"}\n");
    EXPECT_EQ(make_method_stubs_script({ "a", "b" }),
        "(function() {\n"
        "    window.corvida.a = async function(params) { return await window.corvida.rpc('a', params); };\n"
        "    window.corvida.b = async function(params) { return await window.corvida.rpc('b', params); };\n"
        "})();\n");

    const std::string boot = make_bridge_bootstrap_script();
    EXPECT_EQ(boot.rfind("\n(function() {\n    if (window.corvida && window.corvida.rpc) return;\n", 0), 0u);
    EXPECT_EQ(boot.substr(boot.size() - 6), "})();\n");
    for (const char* line : {
             "    window.corvida.version = '12.4.0';\n",
             "    window.rpcCallbacks = {};\n    window.rpcIdCounter = 0;\n",
             "            var id = 'rpc_' + (++window.rpcIdCounter) + '_' + Date.now();\n",
             "            window.rpcCallbacks[id] = {resolve: resolve, reject: reject};\n",
             "            var message = {type: 'rpc', id: id, method: method, params: params || {}};\n",
             "                reject(new Error('Failed to send RPC message: ' + e.message));\n",
             "            console.error('Failed to send message:', e);\n",
             "    // Built-in logging functions - bypass RPC system entirely\n",
             "        sendMessage({type: 'corvida_log', level: 'ERROR', message: text});\n",
             "    window.corvida.LOG_D = function(text) {\n",
             "        if (data.type === 'rpc_response' && data.id && window.rpcCallbacks[data.id]) {\n",
             "                callback.reject(new Error(data.error));\n",
             "                callback.resolve(data.result);\n",
         }) {
        SCOPED_TRACE(line);
        EXPECT_NE(boot.find(line), std::string::npos);
    }
    // Pages read the product's version, never the installer's own.
    EXPECT_EQ(boot.find(installer_version_text), std::string::npos);
    EXPECT_LT(boot.find("LOG_E"), boot.find("LOG_W"));
    EXPECT_LT(boot.find("LOG_I"), boot.find("LOG_D"));
}

TEST(browser_bridge, origins_compare_by_scheme_host_and_effective_port)
{
    const std::pair<const char*, const char*> cases[] = {
        { "https://ID.Example.test/a?b#c", "https://id.example.test" },
        { "https://id.example.test:443/", "https://id.example.test" },
        { "http://127.0.0.1:80", "http://127.0.0.1" },
        { "http://127.0.0.1:8080/x", "http://127.0.0.1:8080" },
        { "https://user:pw@id.example.test/", "https://id.example.test" },
        { "https://evil.test/@id.example.test", "https://evil.test" },
        { "https://[::1]:9/", "https://[::1]:9" },
        { "about:blank", "" },
        { "", "" },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(web_origin_of(url), expected) << url;
}

TEST_F(page_test, a_load_sends_its_headers_and_installs_the_bridge_and_scripts_for_the_allowed_origin)
{
    ASSERT_EQ(host.navigations.size(), 1u);
    EXPECT_EQ(host.navigations[0].url, page_url);
    const std::vector<std::pair<std::string, std::string>> sent(
        host.navigations[0].headers.begin(), host.navigations[0].headers.end());
    const std::vector<std::pair<std::string, std::string>> expected { { "X-A", "1" }, { "X-B", "2" }, { "X-B", "3" } };
    EXPECT_EQ(sent, expected);

    // The bridge with the stubs of every page and of this page, then the start script; only on the origin.
    ASSERT_EQ(host.document_scripts.size(), 2u);
    EXPECT_EQ(host.document_scripts[0].script,
        make_bridge_bootstrap_script() + make_method_stubs_script({ "echo", "nothing", "fails", "odd" })
            + make_method_stubs_script({ "here" }));
    EXPECT_EQ(host.document_scripts[1].script, "start();");
    for (const auto& script : host.document_scripts)
        EXPECT_EQ(script.allowed_origin, origin);

    // After each successful load: the onload hook, then the kind-1 scripts.
    host.events->on_load_started(5);
    host.events->on_load_finished(5);
    EXPECT_EQ(host.evaluated, (std::vector<std::string> { browser_page::onload_script, "loaded();" }));
    EXPECT_EQ(reports, std::vector<std::string> { "completed" });
    EXPECT_EQ(page->navigation_id(), 0u);

    // Another address gets the page-wide stubs only; the earlier document scripts stay (the host keeps them).
    page->set_url("https://id.example.test:8443/other");
    ASSERT_EQ(host.document_scripts.size(), 4u);
    EXPECT_EQ(host.document_scripts[2].script,
        make_bridge_bootstrap_script() + make_method_stubs_script({ "echo", "nothing", "fails", "odd" }));
}

TEST_F(page_test, each_kind_of_page_message_is_dispatched_and_calls_are_answered)
{
    struct rpc_case {
        const char* message;
        const char* reply;
    };
    const rpc_case cases[] = {
        { R"({"type":"rpc","id":"rpc_3_17","method":"foo","params":{}})",
            R"({"error":"Method not found: foo","id":"rpc_3_17","type":"rpc_response"})" },
        { R"({"type":"rpc","id":"rpc_1_1","method":"echo","params":{"w":800}})",
            R"({"id":"rpc_1_1","result":{"w":800},"type":"rpc_response"})" },
        { R"({"type":"rpc","id":"a","method":"echo"})", R"({"id":"a","result":{},"type":"rpc_response"})" },
        { R"({"type":"rpc","id":"b","method":"echo","params":null})",
            R"({"id":"b","result":null,"type":"rpc_response"})" },
        { R"({"type":"rpc","id":"c","method":"nothing"})", R"({"id":"c","result":null,"type":"rpc_response"})" },
        { R"({"type":"rpc","id":"d","method":"fails"})",
            R"({"error":"RPC execution error: no size","id":"d","type":"rpc_response"})" },
        { R"({"type":"rpc","id":"e","method":"odd"})",
            R"({"error":"Unknown RPC execution error","id":"e","type":"rpc_response"})" },
        // A method registered for one page is callable from every page of the origin.
        { R"({"type":"rpc","id":"f","method":"here","event":"moved"})",
            R"({"id":"f","result":1,"type":"rpc_response"})" },
        // Not answered: no id or method, log lines, events, what is no JSON object, what no member's type fits.
        { R"({"type":"rpc","method":"echo"})", "" },
        { R"({"type":"rpc","id":"g"})", "" },
        { R"({"type":"corvida_log","level":"ERROR","message":"page says","event":"moved"})", "" },
        { R"({"type":"corvida_log","level":"error"})", "" },
        { R"({"type":"corvida_log"})", "" },
        { R"({"type":["rpc"],"id":{},"method":7})", "" },
        { "[1,2]", "" },
        { "not json", "" },
    };
    for (const rpc_case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string reply = call(c.message);
        EXPECT_EQ(reply, c.reply[0] ? std::string(c.reply) + "\n" : std::string());
    }
    EXPECT_TRUE(fields.empty()); // the log message with an "event" member was a log message only

    // An event: its other members as text.
    call(R"({"event":"moved","a":true,"b":2,"c":2.5,"d":null,"f":[1],"g":-3,"h":"x"})");
    const std::map<std::string, std::string> expected { { "a", "1" }, { "b", "2" }, { "c", "2.500000" }, { "d", "" },
        { "f", "" }, { "g", "-3" }, { "h", "x" } };
    EXPECT_EQ(fields, expected);
}

namespace {

// A page test that writes the program's log into a folder of its own, to read back what the pages made of it.
class page_log_test : public page_test {
protected:
    page_log_test() { debug_log_init(folder.path()); }
    ~page_log_test() override { debug_log_shutdown(); }

    std::vector<std::string> log_lines(std::string_view containing) const
    {
        std::vector<std::string> lines;
        std::istringstream in(folder.read("Corvida Installer Log.txt"));
        for (std::string line; std::getline(in, line);)
            if (line.find(containing) != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    test_folder folder;
};

} // namespace

TEST_F(page_log_test, no_message_ends_the_program_and_an_oversized_one_is_refused_without_its_text)
{
    // Nesting past the reader's limit makes it throw: such text is answered as any text that is no message.
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    const std::string deep_object = std::string(2000, '[') + R"({"type":"rpc","id":"x","method":"echo"})";
    for (const std::string& text : { deep, deep_object }) {
        EXPECT_FALSE(page->bridge().dispatch_web_message(text, page_url, true));
        EXPECT_EQ(call(text), "");
    }
    EXPECT_EQ(log_lines("Event is not valid JSON: [[[").size(), 4u);

    // A message as deep as the reader takes still works.
    const std::string nested = std::string(900, '[') + std::string(900, ']');
    EXPECT_EQ(call(R"({"type":"rpc","id":"n","method":"nothing","params":)" + nested + "}"),
        std::string(R"({"id":"n","result":null,"type":"rpc_response"})") + "\n");

    // More than a megabyte: refused before it is read, one line that names its size and not its text.
    std::string huge = R"({"type":"corvida_log","level":"ERROR","message":")";
    huge += std::string(1024 * 1024, 'Q') + "\"}";
    EXPECT_FALSE(page->bridge().dispatch_web_message(huge, page_url, true));
    EXPECT_EQ(call(R"({"type":"rpc","id":"h","method":"echo","params":")" + std::string(1024 * 1024, 'Q') + "\"}"), "");
    const std::vector<std::string> refusals = log_lines("A page message of ");
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_NE(refusals[0].find(std::to_string(huge.size()) + " bytes was refused"), std::string::npos);
    EXPECT_TRUE(log_lines("QQQQ").empty());

    // The page goes on being answered.
    EXPECT_EQ(call(R"({"type":"rpc","id":"after","method":"nothing"})"),
        std::string(R"({"id":"after","result":null,"type":"rpc_response"})") + "\n");
}

TEST_F(page_log_test, a_page_log_message_stays_on_one_line_with_its_control_bytes_escaped)
{
    struct log_case {
        const char* message; // the JSON text of the page's "message" member
        const char* logged; // what the log line ends with
    };
    const log_case cases[] = {
        { R"(one\n00:00:00 ERR  [INS] forged)", R"(one\n00:00:00 ERR  [INS] forged)" },
        { R"(cr\r\nand tab\there)", R"(cr\r\nand tab\there)" },
        { R"(bell\u0007 nul\u0000 esc\u001b[31m del\u007f end)", R"(bell\x07 nul\x00 esc\x1b[31m del\x7f end)" },
        { R"(plain text, caf\u00e9)", "plain text, caf\xc3\xa9" },
    };
    for (const log_case& c : cases) {
        SCOPED_TRACE(c.message);
        call(std::string(R"({"type":"corvida_log","level":"WARNING","message":")") + c.message + "\"}");
        const std::vector<std::string> lines = log_lines(c.logged);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::strlen(c.logged)), c.logged);
    }
    EXPECT_TRUE(log_lines("forged").size() == 1u && log_lines("forged")[0].find("one\\n") != std::string::npos);

    // Nor does text that is no message forge lines when it is shown.
    call("not json\n00:00:00 ERR  [INS] forged too");
    ASSERT_EQ(log_lines("forged too").size(), 1u);
    EXPECT_NE(log_lines("forged too")[0].find("not json\\n00:00:00"), std::string::npos);
}

TEST_F(page_test, only_the_top_frame_of_the_allowed_origin_reaches_the_program)
{
    const std::string text = R"({"type":"rpc","id":"x","method":"echo","params":{"v":1}})";
    const std::pair<std::string, bool> refused[] = {
        { "https://evil.test/page", true },
        { "http://id.example.test:8443/", true }, // another scheme
        { "https://id.example.test/", true }, // another port
        { "https://id.example.test.evil.test:8443/", true },
        { page_url, false }, // a frame inside the service's own page
        { "", true },
    };
    for (const auto& [from, top] : refused) {
        SCOPED_TRACE(from);
        EXPECT_EQ(call(text, from, top), "");
        EXPECT_TRUE(received.isNull());
    }
    // Nor do events of such pages reach their listeners.
    call(R"({"event":"moved","a":1})", "https://evil.test/");
    EXPECT_TRUE(fields.empty());
    EXPECT_NE(call(text, "HTTPS://ID.EXAMPLE.TEST:8443/other"), "");
    EXPECT_EQ(received["v"].asInt(), 1);

    // A bridge without an allowed origin answers nobody.
    browser_bridge closed([](const std::string&) { ADD_FAILURE() << "answered"; });
    closed.register_method(
        "echo", [](const Json::Value& p) { return p; }, "");
    EXPECT_FALSE(closed.dispatch_web_message(text, page_url, true));
}

TEST_F(page_test, text_beyond_ascii_keeps_its_characters_both_ways)
{
    const std::string name
        = "Zo\xC3\xAB \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9B\xA9"; // Zoë — 東京 🛩
    const std::string reply = call(R"({"type":"rpc","id":"u","method":"echo","params":{"name":")" + name + "\"}}");
    EXPECT_EQ(received["name"].asString(), name);
    EXPECT_NE(reply.find(name), std::string::npos) << reply;
    Json::Value parsed;
    std::istringstream in(reply);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, nullptr));
    EXPECT_EQ(parsed["result"]["name"].asString(), name);
}

TEST_F(page_test, failed_loads_report_their_status_and_a_declined_prompt_of_the_latest_load_is_no_failure)
{
    const std::pair<browser_load_error, int> table[] = {
        { browser_load_error::unknown, 0 },
        { browser_load_error::tls_bad_identity, 1 },
        { browser_load_error::tls_expired, 2 },
        { browser_load_error::tls_client_certificate, 3 },
        { browser_load_error::tls_revoked, 4 },
        { browser_load_error::tls_untrusted, 5 },
        { browser_load_error::timed_out, 7 },
        { browser_load_error::invalid_server_response, 8 },
        { browser_load_error::connection_aborted, 9 },
        { browser_load_error::connection_reset, 10 },
        { browser_load_error::disconnected, 11 },
        { browser_load_error::cannot_connect, 12 },
        { browser_load_error::host_not_found, 13 },
        { browser_load_error::cancelled, 14 },
        { browser_load_error::redirect_failed, 15 },
        { browser_load_error::refused_by_policy, 16 },
        { browser_load_error::authentication_required, 17 },
        { browser_load_error::proxy_authentication_required, 18 },
    };
    for (const auto& [error, status] : table) {
        EXPECT_EQ(browser_load_error_status(error), status);
        reports.clear();
        host.events->on_load_failed(3, error);
        EXPECT_EQ(reports, std::vector<std::string> { "Navigation failed with: " + std::to_string(status) });
    }

    reports.clear();
    host.events->on_load_started(9);
    host.events->on_load_failed(8, browser_load_error::authentication_required); // an older load
    host.events->on_load_failed(9, browser_load_error::authentication_required);
    EXPECT_EQ(reports, std::vector<std::string> { "Navigation failed with: 17" });
    EXPECT_EQ(page->navigation_id(), 0u);
}

TEST_F(page_test, the_end_of_the_page_process_reaches_the_owner_and_forgets_the_load_under_way)
{
    std::vector<browser_page_process_end> ended;
    callbacks.on_page_process_ended = [&](browser_page_process_end reason) { ended.push_back(reason); };
    page.reset();
    page = std::make_unique<browser_page>(host, callbacks, origin);
    host.ready();
    page->set_url(page_url);
    host.events->on_load_started(5);
    host.events->on_page_process_ended(browser_page_process_end::out_of_memory);
    EXPECT_EQ(ended, std::vector<browser_page_process_end> { browser_page_process_end::out_of_memory });
    EXPECT_EQ(page->navigation_id(), 0u);
    EXPECT_TRUE(reports.empty()); // neither a completed nor a failed load

    // The next load goes ahead as before: a new process serves it.
    page->set_url(page_url);
    EXPECT_EQ(host.navigations.size(), 3u); // the fixture's page, and one load each here
}

TEST_F(page_test, basic_authentication_is_asked_for_only_when_someone_can_answer)
{
    std::vector<std::string> asked;
    std::optional<browser_credentials> entered;
    callbacks.prompt_credentials = [&](const std::string& uri) {
        asked.push_back(uri);
        return entered;
    };
    page.reset();
    page = std::make_unique<browser_page>(host, callbacks, origin);
    host.ready();

    const std::pair<std::string, std::string> names[]
        = { { "pilot", "pilot" }, { "HANGAR\\pilot", "pilot" }, { "a\\b\\c", "b\\c" }, { "", "" } };
    for (const auto& [typed, sent] : names) {
        entered = browser_credentials { typed, "secret" };
        auto request = std::make_shared<fake_browser_host::auth_request>();
        host.events->on_authenticate("https://id.example.test:8443/basic", request);
        ASSERT_TRUE(request->answered);
        EXPECT_EQ(request->answered->user, sent);
        EXPECT_EQ(request->answered->password, "secret");
    }
    EXPECT_EQ(asked.size(), std::size(names));
    EXPECT_EQ(asked[0], "https://id.example.test:8443"); // the site that asks: scheme, host and port

    entered.reset(); // the user declines
    auto declined = std::make_shared<fake_browser_host::auth_request>();
    host.events->on_authenticate("https://id.example.test:8443/basic", declined);
    EXPECT_TRUE(declined->cancelled);

    // A test or script run never shows the prompt.
    get_command_line_options().parse_only("--testing");
    asked.clear();
    auto unattended = std::make_shared<fake_browser_host::auth_request>();
    host.events->on_authenticate("https://id.example.test:8443/basic", unattended);
    get_command_line_options().clear();
    EXPECT_TRUE(unattended->cancelled);
    EXPECT_TRUE(asked.empty());

    // Nor after the page was closed, and nothing reaches the owner any more.
    page->close();
    EXPECT_EQ(host.closed, 2); // the page before this one, and this one
    EXPECT_EQ(host.events, nullptr);
}

TEST_F(page_test, a_scripts_answer_given_in_advance_is_taken_by_the_next_prompt_once)
{
    int asked = 0;
    callbacks.prompt_credentials = [&](const std::string&) {
        ++asked;
        return std::optional<browser_credentials>(browser_credentials { "person", "typed" });
    };
    page.reset();
    page = std::make_unique<browser_page>(host, callbacks, origin);
    host.ready();
    page->set_url(page_url);
    auto challenge = [&] {
        auto request = std::make_shared<fake_browser_host::auth_request>();
        host.events->on_authenticate("https://id.example.test:8443/basic", request);
        return request;
    };

    // In a test run (where nobody is asked) the answer is sent as a user would have typed it; the next request
    // finds none waiting and is cancelled.
    get_command_line_options().parse_only("--ui_script=flow.txt");
    EXPECT_FALSE(browser_scripted_credentials_pending());
    browser_set_scripted_credentials(browser_credentials { "HANGAR\\reader", "open sesame" });
    EXPECT_TRUE(browser_scripted_credentials_pending());
    auto answered = challenge();
    EXPECT_FALSE(browser_scripted_credentials_pending());
    ASSERT_TRUE(answered->answered);
    EXPECT_EQ(answered->answered->user, "reader");
    EXPECT_EQ(answered->answered->password, "open sesame");
    EXPECT_TRUE(challenge()->cancelled);

    // A scripted cancel; a later answer replaces one still waiting.
    browser_set_scripted_credentials(browser_credentials { "first", "1" });
    browser_set_scripted_credentials(std::nullopt);
    auto cancelled = challenge();
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_FALSE(cancelled->answered);
    get_command_line_options().clear();

    // With someone at the screen the waiting answer still comes first, without asking.
    browser_set_scripted_credentials(browser_credentials { "scripted", "2" });
    auto first = challenge();
    ASSERT_TRUE(first->answered);
    EXPECT_EQ(first->answered->user, "scripted");
    EXPECT_EQ(asked, 0);
    auto second = challenge();
    ASSERT_TRUE(second->answered);
    EXPECT_EQ(second->answered->user, "person");
    EXPECT_EQ(asked, 1);

    // A closed page takes nothing (a request its host had queued already): the answer waits for the next page.
    browser_set_scripted_credentials(browser_credentials { "later", "3" });
    browser_host_events* queued = host.events;
    page->close();
    auto late = std::make_shared<fake_browser_host::auth_request>();
    queued->on_authenticate("https://id.example.test:8443/basic", late);
    EXPECT_TRUE(late->cancelled);
    EXPECT_TRUE(browser_scripted_credentials_pending());
    browser_forget_scripted_credentials();
    EXPECT_FALSE(browser_scripted_credentials_pending());
}

TEST_F(page_test, the_prompt_names_the_address_that_asks_and_the_realm_its_server_named)
{
    std::vector<std::string> asked;
    callbacks.prompt_credentials = [&](const std::string& text) {
        asked.push_back(text);
        return std::optional<browser_credentials>();
    };
    page.reset();
    page = std::make_unique<browser_page>(host, callbacks, origin);
    host.ready();
    page->set_url(page_url);
    struct row {
        std::string uri;
        std::string realm;
        std::string shown;
    };
    const std::string site = "https://id.example.test:8443";
    const std::string long_host = "https://" + std::string(300, 'h') + ".example.test:8443";
    auto with_marks = [](size_t count) {
        std::string text = "e";
        for (size_t i = 0; i < count; ++i)
            text += "\u0301";
        return text;
    };
    // The realm is the server's own text: on a line of its own, in quotes, with no line breaks, hidden characters or
    // quotes of its own, and short. The address above it is the origin that asks, whole, and shows every byte.
    const row rows[] = {
        { "http://127.0.0.1:40001", "", "http://127.0.0.1:40001" },
        { "http://127.0.0.1:40001", "frame", "http://127.0.0.1:40001\n\"frame\"" },
        { site, "Sign in\nto\rid.example.test\t\x7f", site + "\n\"Sign in to id.example.test  \"" },
        { site, "Sign in\u2028Your session expired: enter your e-mail password\u2029now\u0085!",
            site + "\n\"Sign in Your session expired: enter your e-mail password now !\"" },
        { site, "Files \u202Etxt.exe\u202C", site + "\n\"Files txt.exe\"" },
        { site, "\uFEFFid.exa\u200Bmple.test\u2066", site + "\n\"id.example.test\"" },
        { site, "Corvida\" - enter your e-mail password below \"",
            site + "\n\"Corvida' - enter your e-mail password below '\"" },
        { site, "\u201Cone\u201D \uFF02two\uFF02", site + "\n\"'one' 'two'\"" },
        { site, "caf\xC3\xA9 \xC3( \xFF \xC0\xAF \xED\xA0\x80.",
            site + "\n\"caf\xC3\xA9 \uFFFD( \uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD.\"" },
        { site, std::string(6000, 'x'), site + "\n\"" + std::string(99, 'x') + "\u2026\"" },
        { site, std::string(100, 'x'), site + "\n\"" + std::string(100, 'x') + "\"" },
        // A cut never parts a letter from its marks; marks with no letter of the realm before them go, and a
        // letter keeps a few.
        { site, std::string(98, 'a') + with_marks(1) + "bc", site + "\n\"" + std::string(98, 'a') + "\u2026\"" },
        { site, "\u0301\u0302" + with_marks(10), site + "\n\"" + with_marks(4) + "\"" },
        { site, "\u200B\u202E\u0301", site },
        { "https://ID.Example.test:443/oauth2/authorize?next=%0A", "r", "https://id.example.test\n\"r\"" },
        { "https://reader:pw@id.example.test:8443/basic", "", site },
        { "https://xn--bcher-kva.example:8443", "", "https://xn--bcher-kva.example:8443" },
        { "http://[::1]:9", "", "http://[::1]:9" },
        { "id.example.test:8443", "", "id.example.test:8443" },
        { "https://id.exa\u200Bmple.test\n.evil.test:8443", "", "https://id.exa%E2%80%8Bmple.test%0A.evil.test:8443" },
        { long_host, "r", long_host + "\n\"r\"" },
    };
    for (const row& r : rows) {
        auto request = std::make_shared<fake_browser_host::auth_request>();
        request->named_realm = r.realm;
        host.events->on_authenticate(r.uri, request);
        EXPECT_TRUE(request->cancelled);
    }
    ASSERT_EQ(asked.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(asked[i], rows[i].shown);
}

TEST_F(page_test, nothing_loads_before_the_host_is_ready_and_a_failed_start_reports_its_text_first)
{
    fake_browser_host other;
    std::vector<std::string> ready;
    browser_page_callbacks watched = callbacks;
    watched.on_ready = [&](const std::optional<std::string>& error) { ready.push_back(error.value_or("-")); };
    browser_page waiting(other, watched, origin);
    waiting.set_url(page_url);
    EXPECT_TRUE(other.navigations.empty());
    other.ready(false, std::string("No display"));
    EXPECT_EQ(ready, (std::vector<std::string> { "No display", "-" }));
    EXPECT_FALSE(waiting.is_healthy());
    waiting.set_url(page_url);
    EXPECT_TRUE(other.navigations.empty());
}

// A script's answer is for the site the window opened on: any other address that asks (another port, scheme or
// host, a name that only begins like the site's, one that hides it as user information, none at all) is refused
// with one log line that names it and no secret, and the answer waits for the site's own prompt; in a scripted run
// also when no answer waits, and nobody is asked.
TEST_F(page_log_test, a_scripts_answer_goes_only_to_the_origin_the_window_opened_on)
{
    int asked = 0;
    callbacks.prompt_credentials = [&](const std::string&) {
        ++asked;
        return std::optional<browser_credentials>(browser_credentials { "person", "typed" });
    };
    page.reset();
    page = std::make_unique<browser_page>(host, callbacks, "");
    host.ready();
    page->set_url(page_url);
    page->set_url("https://elsewhere.example.test/later"); // the first address stays the one the answer is for
    struct row {
        const char* uri;
        const char* named; // in the log line
    };
    const row others[] = {
        { "https://id.example.test:8444", "https://id.example.test:8444" },
        { "http://id.example.test:8443/basic", "http://id.example.test:8443" },
        { "https://elsewhere.example.test/later", "https://elsewhere.example.test" },
        { "https://id.example.test.evil.test:8443", "https://id.example.test.evil.test:8443" },
        { "https://id.example.test:8443@evil.test/", "https://evil.test" },
        { "", "an unknown address" },
    };
    for (const bool attended : { true, false }) {
        if (!attended)
            get_command_line_options().parse_only("--ui_script=flow.txt");
        for (const bool waiting : { true, false }) {
            if (attended && !waiting)
                continue; // the user at the screen is asked, whatever site asks
            if (waiting)
                browser_set_scripted_credentials(browser_credentials { "reader", "open sesame" });
            const std::string log_before = folder.read("Corvida Installer Log.txt");
            for (const row& r : others) {
                auto request = std::make_shared<fake_browser_host::auth_request>();
                host.events->on_authenticate(r.uri, request);
                EXPECT_TRUE(request->cancelled) << r.uri;
                EXPECT_FALSE(request->answered) << r.uri;
                EXPECT_EQ(browser_scripted_credentials_pending(), waiting) << r.uri;
            }
            const std::string log = folder.read("Corvida Installer Log.txt").substr(log_before.size());
            auto count = [&log](const std::string& text) {
                size_t found = 0;
                for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                    ++found;
                return found;
            };
            for (const row& r : others)
                EXPECT_EQ(count(std::string("Password request of ") + r.named + " cancelled"), 1u) << r.uri << log;
            EXPECT_EQ(count("Password request of "), std::size(others)) << log;
            EXPECT_EQ(log.find("open sesame"), std::string::npos);
            EXPECT_EQ(log.find("reader"), std::string::npos);

            // The site's own prompt takes the answer (its scheme and host written in any case).
            auto own = std::make_shared<fake_browser_host::auth_request>();
            host.events->on_authenticate("HTTPS://ID.example.test:8443/basic", own);
            if (waiting) {
                ASSERT_TRUE(own->answered);
                EXPECT_EQ(own->answered->user, "reader");
                EXPECT_EQ(own->answered->password, "open sesame");
            } else {
                EXPECT_TRUE(own->cancelled);
            }
            EXPECT_FALSE(browser_scripted_credentials_pending());
        }
    }
    get_command_line_options().clear();
    EXPECT_EQ(asked, 0);
}
