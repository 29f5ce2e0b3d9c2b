/*
 * Checks the exchange that turns plain download URLs into signed ones.
 * request_signed_download_urls sends the token and the URLs and returns a request object;
 * poll_signed_download_urls is then called until its code is no longer signed_urls_running. On
 * success the poll puts the signed URLs into the vector, on failure it leaves the plain ones
 * there, and either way it releases the request. The service address, the trusted certificate and
 * the stall limit are shared settings, so they are set before a request starts and put back after
 * each test.
 */
#include "core/debug/debug_log.h"
#include "core/installer/signed_urls.h"
#include "tools/tests/loopback_server.h"
#include "tools/tests/standin_test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

// Polls as the manifest step does; between two polls it waits for the request to be done, with a limit that
// fails the test instead of hanging it.
int32_t poll_until_done(std::unique_ptr<UTL_http_get_file>& request, std::vector<std::string>& urls, std::string& error)
{
    for (;;) {
        const int32_t code = poll_signed_download_urls(request, urls, error);
        // Has to return before request is used again: a poll that ends has already released it.
        if (code != signed_urls_running)
            return code;
        // No end within 20 seconds gives -1, which then fails the caller's comparison with the
        // code it expects.
        if (!request->wait(20000))
            return -1;
    }
}

void point_signing_at(const std::string& base, bool trust_test_ca)
{
    // Starts from the defaults and not from the current settings, so a certificate trusted by one
    // case does not carry over to the case that must fail to verify its peer.
    UTL_http_service_settings s = UTL_http_default_service_settings();
    s.signing_server = base;
    if (trust_test_ca)
        s.ca_bundle = shared_test_ca().ca_cert;
    UTL_http_set_service_settings(s);
}

// Gives each test its own log in a temporary folder, so that a test can check what was logged and
// what was kept out. HTTP is set up once for all of them.
class signed_urls_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }
    void SetUp() override { debug_log_init(m_log_folder.path() + "/"); }
    void TearDown() override
    {
        // The log is closed here, before m_log_folder is destroyed with the fixture.
        debug_log_shutdown();
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        UTL_http_set_stall_timeout_ms(UTL_http_default_stall_timeout_ms);
    }
    std::string log_text()
    {
        // Without the flush, lines could still be waiting to be written, and a check that the
        // token is absent would prove nothing.
        debug_log_flush_all();
        return read_whole_file(m_log_folder / "Corvida Installer Log.txt");
    }

    temp_folder m_log_folder;
};

// Gives an empty string when the request fails or its status is not 200; callers assert that the
// token is not empty before they use it.
std::string token_of(running_standin& standin)
{
    const auto reply = standin.http().Get("/_standin/token");
    return reply && reply->status == 200 ? reply->body : std::string();
}

// ASSERT_TRUE needs a function returning void and ends only this helper: after a failure here the
// calling test still goes on.
void add_fault(running_standin& standin, const std::string& json)
{
    standin_fault fault;
    ASSERT_TRUE(standin_fault_from_json(json, fault).ok());
    ASSERT_TRUE(standin->add_fault(fault).ok());
}

} // namespace

TEST_F(signed_urls_test, the_service_signs_every_url_in_order_and_the_signed_urls_fetch)
{
    temp_folder root;
    write_tree(root.path(), { { "build_200/a.txt", "file a" }, { "build_200/b.txt", "file b" } });
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    point_signing_at(standin->https_base(), true);
    const std::string token = token_of(standin);
    ASSERT_FALSE(token.empty());
    const std::string cdn = standin->https_base() + "/cdn/build_200/";
    const std::vector<std::string> plain = { cdn + "a.txt", cdn + "b.txt" };
    std::vector<std::string> urls = plain;
    std::string error = "stale";

    // While the service has not answered, the poll says so and leaves everything as it was. (The stand-in
    // holds the request until it stops; clearing the rule keeps the next request from meeting it, whether or
    // not the first reached the service before it was cancelled.)
    add_fault(standin, R"({"path": "/v1/sim-download", "kind": "delay", "seconds": 300})");
    auto unanswered = request_signed_download_urls(token, urls);
    // Polls once directly, because poll_until_done would wait for the delayed answer.
    EXPECT_EQ(poll_signed_download_urls(unanswered, urls, error), signed_urls_running);
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(unanswered);
    EXPECT_EQ(urls, plain);
    unanswered.reset();
    standin->clear_faults();

    auto request = request_signed_download_urls(token, urls);
    ASSERT_EQ(poll_until_done(request, urls, error), signed_urls_ok);
    EXPECT_FALSE(request);
    ASSERT_EQ(urls.size(), 2u);
    for (size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(i);
        // rfind with position 0 tests for a prefix. Comparing index by index shows that the order
        // is kept and that the signature follows the plain URL as a query.
        EXPECT_EQ(urls[i].rfind(plain[i] + "?", 0), 0u);
        EXPECT_NE(urls[i].find("Signature="), std::string::npos);
    }
    // The body file b shows that the second signed URL still leads to the second file.
    UTL_http_get_file fetched(urls[1], "", false);
    ASSERT_TRUE(fetched.wait(20000));
    EXPECT_TRUE(fetched.succeeded());
    EXPECT_EQ(fetched.get_body_text(), "file b");

    // The request as the service saw it.
    bool seen = false;
    for (const standin_request_record& r : standin->requests()) {
        if (r.path != "/v1/sim-download")
            continue;
        // Without this flag the loop would also pass when no signing request was recorded at all.
        seen = true;
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Authorization").rfind("Bearer ", 0), 0u);
    }
    EXPECT_TRUE(seen);
    const std::string log = log_text();
    // The token and the signatures grant access to whoever holds them, so neither may appear in
    // the log.
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("Signature="), std::string::npos);
}

TEST_F(signed_urls_test, failures_of_the_request_give_their_codes)
{
    temp_folder root;
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    const std::string token = token_of(standin);
    ASSERT_FALSE(token.empty());

    struct poll_case {
        const char* name;
        std::string base;
        bool trust;
        std::string token;
        const char* fault; // JSON rule for the signing path, or null
        std::vector<std::string> urls;
        int32_t want;
        bool want_text;
        // Short only where the reply is meant to stall: elsewhere a slow TLS handshake on a busy machine would
        // read as a stall.
        uint32_t stall_ms = UTL_http_default_stall_timeout_ms;
    };
    const std::string https = standin->https_base();
    const std::vector<std::string> one = { https + "/cdn/x.txt" };
    // Status 403 and 400 count as a refusal and come without error text; the other cases have
    // text. 401, 503 and an unverified certificate are failures, while a refused connection and a
    // stalled reply are transient. The stall case pauses for 5 seconds against a limit of 1000 ms,
    // so the limit is reached first.
    const poll_case cases[] = {
        { "refused by status 403", https, true, token, R"("kind": "status", "status": 403)", one, signed_urls_refused,
            false },
        { "request the service rejects (400)", https, true, token, nullptr, { "not a url" }, signed_urls_refused,
            false },
        { "unknown token (401)", https, true, "not-a-token", nullptr, one, signed_urls_failed, true },
        { "server error", https, true, token, R"("kind": "status", "status": 503)", one, signed_urls_failed, true },
        { "unverified peer", https, false, token, nullptr, one, signed_urls_failed, true },
        { "refused connection", "http://127.0.0.1:1", false, token, nullptr, one, signed_urls_transient, true },
        { "reply stalls", https, true, token, R"("kind": "stall", "at": 2, "seconds": 5)", one, signed_urls_transient,
            true, 1000 },
    };
    for (const poll_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        // The table holds only the inner part of the rule, so the path and the braces are added
        // here: the first case becomes {"path": "/v1/sim-download", "kind": "status", "status":
        // 403}.
        if (c.fault)
            add_fault(standin, std::string(R"({"path": "/v1/sim-download", )") + c.fault + "}");
        point_signing_at(c.base, c.trust);
        UTL_http_set_stall_timeout_ms(c.stall_ms);
        std::vector<std::string> urls = c.urls;
        std::string error;
        auto request = request_signed_download_urls(c.token, urls);
        EXPECT_EQ(poll_until_done(request, urls, error), c.want);
        EXPECT_FALSE(request);
        // The plain URLs survive a failure, so the same vector can be sent again.
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(!error.empty(), c.want_text) << error;
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("Error contacting the authorization server: "), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);

    // Only the transient code may turn into an error that callers see as a passing network
    // problem; signed_urls_ok becomes a status without error.
    EXPECT_TRUE(signed_urls_error(signed_urls_transient, "t").is_transient_network_error());
    EXPECT_FALSE(signed_urls_error(signed_urls_failed, "t").is_transient_network_error());
    EXPECT_TRUE(signed_urls_error(signed_urls_ok, "").ok());
}

TEST_F(signed_urls_test, replies_of_the_wrong_shape_are_bad_replies)
{
    loopback_server service;
    std::string reply_body;
    std::mutex lock;
    // The handler runs on a thread of the server while the test changes reply_body between cases,
    // so both sides take the lock.
    service.server().Post("/v1/sim-download", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> guard(lock);
        res.set_content(reply_body, "application/json");
    });
    point_signing_at(service.base(), false);

    struct reply_case {
        const char* name;
        std::string body;
        size_t count; // URLs sent
        int32_t want;
        bool logs_parse_error;
    };
    // The reply needs exactly one string for each URL sent: two for one, or none for one, is a bad
    // reply. Only text that cannot be parsed is logged as a parse error; JSON that parses but has
    // the wrong shape gives the same code without that line.
    const reply_case cases[] = {
        { "in order", R"({"urls": ["s0", "s1", "s2"]})", 3, signed_urls_ok, false },
        { "empty body", "", 1, signed_urls_bad_reply, true },
        { "not json", "<html>busy</html>", 1, signed_urls_bad_reply, true },
        { "json null", "null", 1, signed_urls_bad_reply, false },
        { "top-level array", R"(["s0"])", 1, signed_urls_bad_reply, false },
        { "no urls member", R"({"signed": ["s0"]})", 1, signed_urls_bad_reply, false },
        { "empty array for one url", R"({"urls": []})", 1, signed_urls_bad_reply, false },
        { "too many urls", R"({"urls": ["s0", "s1"]})", 1, signed_urls_bad_reply, false },
        { "urls not an array", R"({"urls": "s0"})", 1, signed_urls_bad_reply, false },
        { "an element not a string", R"({"urls": ["s0", 7]})", 2, signed_urls_bad_reply, false },
        { "nesting beyond the parser's limit", std::string(5000, '[') + std::string(5000, ']'), 1,
            signed_urls_bad_reply, true },
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(lock);
            reply_body = c.body;
        }
        // Each case needs a log that starts anew: json null expects no parse error in it, but the
        // case just before has logged one.
        debug_log_init(m_log_folder.path() + "/");
        std::vector<std::string> plain;
        for (size_t i = 0; i < c.count; ++i)
            plain.push_back("https://cdn.example/f" + std::to_string(i));
        std::vector<std::string> urls = plain;
        std::string error;
        auto request = request_signed_download_urls("tok", urls);
        EXPECT_EQ(poll_until_done(request, urls, error), c.want);
        // A bad reply is told by its code alone and sets no error text.
        EXPECT_TRUE(error.empty());
        if (c.want == signed_urls_ok) {
            for (size_t i = 0; i < urls.size(); ++i)
                EXPECT_EQ(urls[i], "s" + std::to_string(i));
        } else {
            EXPECT_EQ(urls, plain);
        }
        EXPECT_EQ(log_text().find("Unable to parse server JSON response.") != std::string::npos, c.logs_parse_error);
    }
}

TEST_F(signed_urls_test, access_token_comes_from_the_installed_provider)
{
    // Starts with a value, so an empty result shows that the callback did run and was given no
    // token.
    std::optional<std::string> got = "unset";
    request_access_token([&](const std::optional<std::string>& token) { got = token; });
    EXPECT_FALSE(got.has_value());

    // The provider is installed while this object lives. It answers within the call, which is why
    // got can be checked on the line after the request.
    const UTL_scoped_services<access_token_services> provider(
        { .request_token = [](access_token_callback callback) { callback(std::string("tok-1")); } });
    request_access_token([&](const std::optional<std::string>& token) { got = token; });
    EXPECT_EQ(got, std::optional<std::string>("tok-1"));
}
