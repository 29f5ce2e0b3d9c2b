#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/thread/runloop.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/zip_test_support.h"
#include "tools/tests/loopback_server.h"
#include "tools/tests/standin_test_support.h"

#include <atomic>
#include <cstdlib>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>

namespace {

// What the server saw of the last request.
struct seen_request {
    std::mutex lock;
    std::string target;
    std::string body;
    httplib::Headers headers;

    void record(const httplib::Request& req)
    {
        std::lock_guard<std::mutex> guard(lock);
        target = req.target;
        body = req.body;
        headers = req.headers;
    }
    std::string header(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(lock);
        return headers.find(name) != headers.end();
    }
};

// A port on which nothing listens on loopback (tcpmux: no test machine runs it).
int closed_port() { return 1; }

// Waits for a request without blocking the test run for ever: a broken downloader fails the test instead.
bool finishes(UTL_http_get_file& request) { return request.wait(20000); }

// The downloader is process-wide; each test gets a fresh log and the default settings back.
class http_client_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        debug_log_init(m_log_folder.path() + "/");
        reset_settings();
    }
    void TearDown() override
    {
        debug_log_shutdown();
        reset_settings();
    }
    static void reset_settings()
    {
        UTL_http_set_proxy("");
        UTL_http_set_beta_builds(false);
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        UTL_http_set_stall_timeout_ms(UTL_http_default_stall_timeout_ms);
        UTL_http_set_min_transfer_rate(UTL_http_default_min_bytes_per_second, UTL_http_default_min_rate_window_seconds);
    }
    void trust_test_ca()
    {
        UTL_http_service_settings s = UTL_http_default_service_settings();
        s.ca_bundle = shared_test_ca().ca_cert;
        UTL_http_set_service_settings(s);
    }
    std::string log_text()
    {
        debug_log_flush_all();
        return read_whole_file(m_log_folder / "Corvida Installer Log.txt");
    }

    temp_folder m_log_folder;
};

} // namespace

TEST_F(http_client_test, get_into_memory_sends_blanks_escaped_and_the_program_user_agent)
{
    loopback_server server;
    seen_request seen;
    server.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        seen.record(req);
        res.set_content("hello body", "text/plain");
    });
    UTL_http_set_beta_builds(true);

    UTL_http_get_file request(server.base() + "/some page.txt", "", false);
    ASSERT_TRUE(finishes(request));
    EXPECT_TRUE(request.is_done());
    EXPECT_TRUE(request.succeeded());
    EXPECT_EQ(request.get_http_status(), 200);
    EXPECT_EQ(request.get_remote_ip(), "127.0.0.1");
    EXPECT_EQ(request.get_body_text(), "hello body");
    EXPECT_EQ(seen.target, "/some%20page.txt");
    EXPECT_EQ(seen.header("User-Agent").rfind("Corvida Installer 5.3.0-b1-beta-", 0), 0u);
    EXPECT_FLOAT_EQ(request.get_percent(), 100.0f);
    std::vector<uint8_t> body;
    request.take_body(body);
    EXPECT_EQ(std::string(body.begin(), body.end()), "hello body");

    // After completion wait succeeds any number of times.
    EXPECT_TRUE(request.wait(0));
    EXPECT_TRUE(request.wait(0));

    // A request of its own user agent sends it instead.
    UTL_http_request own;
    own.url = server.base() + "/x";
    own.user_agent = "own agent/1";
    UTL_http_get_file with_agent(own, "", false);
    ASSERT_TRUE(finishes(with_agent));
    EXPECT_EQ(seen.header("User-Agent"), "own agent/1");
}

TEST_F(http_client_test, post_bodies_and_header_lines)
{
    loopback_server server;
    seen_request seen;
    server.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        seen.record(req);
        res.set_content("posted", "text/plain");
    });

    // A body without header lines is sent whole (a NUL inside too) as JSON.
    const std::string body = std::string("{\"a\":1}") + '\0' + "tail";
    UTL_http_get_file json(server.base() + "/post", &body, {});
    ASSERT_TRUE(finishes(json));
    EXPECT_TRUE(json.succeeded());
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");

    // Header lines of its own: exactly those, no automatic content type.
    const std::string form = "a=b";
    UTL_http_get_file with_lines(server.base() + "/post", &form, { "X-Test: yes" });
    ASSERT_TRUE(finishes(with_lines));
    EXPECT_EQ(seen.header("X-Test"), "yes");
    EXPECT_NE(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(with_lines.get_body_text(), "posted");
}

TEST_F(http_client_test, file_and_unpack_destinations)
{
    temp_folder root;
    temp_folder out;
    ASSERT_TRUE(make_test_zip(root / "pack.zip", { { "inner.txt", "unzipped text" } }));
    write_tree(root.path(), { { "plain.txt", "plain contents" } });
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    const std::string mirror = standin->http_base() + "/mirrors/m1/";

    UTL_http_get_file file(mirror + "plain.txt", out / "copy.txt", false);
    ASSERT_TRUE(finishes(file));
    EXPECT_TRUE(file.succeeded());
    EXPECT_EQ(read_whole_file(out / "copy.txt"), "plain contents");
    EXPECT_EQ(file.get_dest_path(), out / "copy.txt");

    UTL_http_get_file unpack(mirror + "pack.zip", out / "pack.zip", true);
    ASSERT_TRUE(finishes(unpack));
    EXPECT_TRUE(unpack.succeeded());
    EXPECT_EQ(unpack.get_unpacked_name(), "inner.txt");
    EXPECT_EQ(read_whole_file(out / "inner.txt"), "unzipped text");

    // A body that is no zip: the unzip's error replaces the success although the status was 200.
    UTL_http_get_file not_zip(mirror + "plain.txt", out / "plain.zip", true);
    ASSERT_TRUE(finishes(not_zip));
    EXPECT_EQ(not_zip.get_http_status(), 200);
    EXPECT_FALSE(not_zip.succeeded());
    EXPECT_TRUE(not_zip.get_error().failed());
    EXPECT_NE(log_text().find("Decompression error:"), std::string::npos);

    // A destination folder that does not exist: a write error, and the place it failed.
    UTL_http_get_file no_folder(mirror + "plain.txt", out / "missing/copy.txt", false);
    ASSERT_TRUE(finishes(no_folder));
    EXPECT_FALSE(no_folder.succeeded());
    EXPECT_NE(log_text().find("Download write error:"), std::string::npos);
}

TEST_F(http_client_test, every_failure_gets_its_own_error_and_nothing_is_written)
{
    temp_folder root;
    temp_folder out;
    write_tree(root.path(), { { "f.bin", std::string(4000, 'x') } });
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    const std::string url = standin->http_base() + "/mirrors/m1/f.bin";

    struct failure_case {
        const char* name;
        const char* fault; // JSON rule on the file's path, or null
        std::string url;
        err_code_t want;
        // Short only where the reply is meant to stall: elsewhere it would read a busy machine's slow reply as
        // a stall.
        uint32_t stall_ms = UTL_http_default_stall_timeout_ms;
    };
    const std::string fault_path = R"("path": "/mirrors/m1/f.bin")";
    const failure_case cases[] = {
        { "missing file", nullptr, standin->http_base() + "/mirrors/m1/none.bin", err_from_http(404) },
        { "server error", R"("kind": "status", "status": 500)", url, err_from_http(500) },
        { "no content is no success", R"("kind": "status", "status": 204)", url, err_from_http(204) },
        { "connection cut", R"("kind": "cut", "at": 100)", url, err_from_curl(CURLE_PARTIAL_FILE) },
        { "longer length announced", R"("kind": "wrong_length", "delta": 500)", url,
            err_from_curl(CURLE_PARTIAL_FILE) },
        // A length no buffer may be sized to: the reservation is capped, the transfer fails as a short one.
        { "huge length announced", R"("kind": "wrong_length", "delta": 1099511627776)", url,
            err_from_curl(CURLE_PARTIAL_FILE) },
        { "stall", R"("kind": "stall", "at": 10, "seconds": 5)", url, err_from_curl(CURLE_OPERATION_TIMEDOUT), 1000 },
        { "refused connection", nullptr, "http://127.0.0.1:" + std::to_string(closed_port()) + "/f.bin",
            err_from_curl(CURLE_COULDNT_CONNECT) },
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        if (c.fault) {
            standin_fault fault;
            ASSERT_TRUE(standin_fault_from_json("{" + fault_path + ", " + c.fault + "}", fault).ok());
            ASSERT_TRUE(standin->add_fault(fault).ok());
        }
        UTL_http_set_stall_timeout_ms(c.stall_ms);
        const std::string dest = out / "f.bin";
        UTL_http_get_file request(c.url, dest, false);
        ASSERT_TRUE(finishes(request));
        EXPECT_FALSE(request.succeeded());
        EXPECT_EQ(request.get_error().code, c.want.code) << error_to_string(request.get_error());
        EXPECT_FALSE(FILE_is_file(dest));
        EXPECT_FALSE(UTL_http_result_is_aborted(request.result()));
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("Download failed with http error: 404 for URL " + standin->http_base()
                  + "/mirrors/m1/none.bin (IP: 127.0.0.1)"),
        std::string::npos);
    EXPECT_NE(log.find("Download failed with error: 28 for URL " + url + " (IP: 127.0.0.1)"), std::string::npos);
    EXPECT_NE(log.find("Error: "), std::string::npos);
    EXPECT_NE(log.find("HTTP Headers:"), std::string::npos);
}

TEST_F(http_client_test, a_header_line_past_the_limit_says_so_instead_of_out_of_memory)
{
    loopback_server server;
    server.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/big")
            res.set_header("X-Big", std::string(1 << 20, 'h'));
        res.set_content("body", "text/plain");
    });
    UTL_http_get_file big(server.base() + "/big", "", false);
    ASSERT_TRUE(finishes(big));
    EXPECT_FALSE(big.succeeded());
    EXPECT_EQ(error_to_string(big.get_error()),
        "An error occurred while fetching data from the network : the server's reply has a header line longer "
        "than the 100 KiB accepted");
    // The same server's ordinary reply is fine.
    UTL_http_get_file small(server.base() + "/small", "", false);
    ASSERT_TRUE(finishes(small));
    EXPECT_TRUE(small.succeeded()) << error_to_string(small.get_error());
}

TEST_F(http_client_test, the_stall_clock_starts_at_the_first_byte_from_the_server)
{
    temp_folder root;
    write_tree(root.path(), { { "f.bin", std::string(4000, 'x') } });
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    trust_test_ca();
    UTL_http_set_stall_timeout_ms(1000);

    // The reply starts well after the stall limit: the connection and the server's first answer are set-up,
    // which the connect time-out governs, so the transfer goes through. Over TLS the handshake counts as
    // set-up too.
    for (const std::string& base : { standin->http_base(), standin->https_base() }) {
        SCOPED_TRACE(base);
        standin->clear_faults();
        standin_fault delay;
        ASSERT_TRUE(
            standin_fault_from_json(R"({"path": "/mirrors/m1/f.bin", "kind": "delay", "seconds": 1.5})", delay).ok());
        ASSERT_TRUE(standin->add_fault(delay).ok());
        UTL_http_get_file late(base + "/mirrors/m1/f.bin", "", false);
        ASSERT_TRUE(finishes(late));
        EXPECT_TRUE(late.succeeded()) << error_to_string(late.get_error());
        EXPECT_EQ(late.get_body_text(), std::string(4000, 'x'));
    }

    // Once the reply has begun, the same silence is a stall.
    standin->clear_faults();
    standin_fault stall;
    ASSERT_TRUE(
        standin_fault_from_json(R"({"path": "/mirrors/m1/f.bin", "kind": "stall", "at": 10, "seconds": 5})", stall)
            .ok());
    ASSERT_TRUE(standin->add_fault(stall).ok());
    UTL_http_get_file stalled(standin->http_base() + "/mirrors/m1/f.bin", "", false);
    ASSERT_TRUE(finishes(stalled));
    EXPECT_EQ(stalled.get_error().code, err_from_curl(CURLE_OPERATION_TIMEDOUT).code);
}

TEST_F(http_client_test, a_body_past_the_requests_cap_ends_the_transfer_and_nothing_is_kept)
{
    temp_folder root;
    temp_folder out;
    write_tree(root.path(), { { "f.bin", std::string(4000, 'x') } });
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    const std::string url = standin->http_base() + "/mirrors/m1/f.bin";

    struct cap_case {
        const char* name;
        const char* fault; // JSON rule on the file's path, or null
        uint64_t cap;
        bool accepted;
    };
    const cap_case cases[] = {
        { "no cap", nullptr, 0, true },
        { "exactly the cap", nullptr, 4000, true },
        { "one byte over, announced", nullptr, 3999, false },
        { "a body without end", R"("kind": "endless", "count": 0)", 1 << 20, false },
        { "a body without end, short cap", R"("kind": "endless", "count": 0)", 1000, false },
    };
    for (const cap_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        if (c.fault) {
            standin_fault fault;
            ASSERT_TRUE(
                standin_fault_from_json(R"({"path": "/mirrors/m1/f.bin", )" + std::string(c.fault) + "}", fault).ok());
            ASSERT_TRUE(standin->add_fault(fault).ok());
        }
        for (const bool to_file : { false, true }) {
            UTL_http_request request;
            request.url = url;
            request.max_body_bytes = c.cap;
            const std::string dest = to_file ? out / "f.bin" : std::string();
            UTL_http_get_file get(request, dest, false);
            ASSERT_TRUE(finishes(get));
            EXPECT_EQ(get.succeeded(), c.accepted) << error_to_string(get.get_error());
            if (c.accepted) {
                EXPECT_EQ(to_file ? read_whole_file(dest) : get.get_body_text(), std::string(4000, 'x'));
            } else {
                EXPECT_EQ(get.get_error().code, err_from_curl(CURLE_FILESIZE_EXCEEDED).code);
                EXPECT_NE(error_to_string(get.get_error()).find(std::to_string(c.cap) + " bytes"), std::string::npos)
                    << error_to_string(get.get_error());
                EXPECT_TRUE(get.result().body.empty());
                EXPECT_FALSE(get.get_error().is_transient_network_error());
                if (to_file) {
                    EXPECT_FALSE(FILE_is_file(dest));
                }
            }
            if (to_file)
                (void)FILE_delete(dest);
        }
    }
}

TEST_F(http_client_test, a_server_that_drips_bytes_is_too_slow_though_it_never_stalls)
{
    temp_folder root;
    write_tree(root.path(), { { "f.bin", std::string(4000, 'x') } });
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    // A byte every 50 ms would take minutes for the file, and never leaves the 1 s stall limit without data.
    standin_fault drip;
    ASSERT_TRUE(
        standin_fault_from_json(R"({"path": "/mirrors/m1/f.bin", "kind": "drip", "seconds": 0.05})", drip).ok());
    ASSERT_TRUE(standin->add_fault(drip).ok());
    UTL_http_set_stall_timeout_ms(1000);
    UTL_http_set_min_transfer_rate(1000, 1);

    UTL_http_get_file request(standin->http_base() + "/mirrors/m1/f.bin", "", false);
    ASSERT_TRUE(finishes(request));
    EXPECT_EQ(request.get_error().code, err_from_curl(CURLE_OPERATION_TIMEDOUT).code)
        << error_to_string(request.get_error());
    EXPECT_TRUE(request.get_error().is_transient_network_error());
    EXPECT_NE(request.result().curl_error_text().find("too slow"), std::string::npos)
        << request.result().curl_error_text();
}

TEST(http_escape_path, encodes_every_byte_of_a_segment_but_the_unreserved_and_keeps_the_slashes)
{
    struct escape_case {
        std::string_view path;
        std::string_view want;
    };
    const escape_case cases[] = {
        { "build_200/Data.zip", "build_200/Data.zip" },
        { "a-b.c_d~e/F9", "a-b.c_d~e/F9" },
        { "Docs/read me.txt", "Docs/read%20me.txt" },
        { "x/issue #4.txt", "x/issue%20%234.txt" },
        { "why?.txt", "why%3F.txt" },
        { "100%.txt", "100%25.txt" },
        { "caf\xc3\xa9/\x7f", "caf%C3%A9/%7F" },
        { "a+b&c=d;e,f:g@h!'()*$", "a%2Bb%26c%3Dd%3Be%2Cf%3Ag%40h%21%27%28%29%2A%24" },
        { "//", "//" },
        { "", "" },
    };
    for (const escape_case& c : cases)
        EXPECT_EQ(UTL_http_escape_path(c.path), c.want) << c.path;
}

TEST_F(http_client_test, cancel_and_destruction_stop_a_running_transfer_quietly)
{
    temp_folder root;
    write_tree(root.path(), { { "slow.bin", std::string(2000, 's') } });
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    const std::string url = standin->http_base() + "/mirrors/m1/slow.bin";
    standin_fault fault;
    ASSERT_TRUE(standin_fault_from_json(
        R"({"path": "/mirrors/*", "kind": "stall", "at": 10, "seconds": 60, "count": 0})", fault)
                    .ok());
    ASSERT_TRUE(standin->add_fault(fault).ok());

    UTL_http_get_file request(url, "", false);
    EXPECT_FALSE(request.wait(0));
    EXPECT_FALSE(request.is_done());
    request.cancel();
    ASSERT_TRUE(finishes(request));
    EXPECT_TRUE(UTL_http_result_is_aborted(request.result()));
    EXPECT_FALSE(request.succeeded());

    // Destroying a running request returns once the downloader has let go of it. The stand-in records the
    // request before its body goes out, so once the record is there the transfer is under way.
    auto running = std::make_unique<UTL_http_get_file>(standin->http_base() + "/mirrors/m2/slow.bin", "", false);
    ASSERT_TRUE(wait_for([&] {
        for (const standin_request_record& r : standin->requests())
            if (r.path == "/mirrors/m2/slow.bin")
                return true;
        return false;
    }));
    running.reset();

    EXPECT_EQ(log_text().find("Download failed with error: 42"), std::string::npos);
}

TEST_F(http_client_test, failures_reach_the_log_without_secrets)
{
    loopback_server server;
    server.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_header("Set-Cookie", "session=cookie-secret");
        res.set_content(R"({"error":"invalid_grant","refresh_token":"reply-secret"})", "application/json");
    });
    temp_folder out;
    const std::string body
        = "grant_type=refresh_token&refresh_token=body-secret&client_id=client-secret&pass%77ord=encoded-secret";
    auto dump = std::make_shared<UTL_http_error_file_dump>(out / "reply.txt");
    UTL_http_get_file request(server.base() + "/oauth2/token?access_token=query-secret&Signature=sig-secret", &body,
        { "Content-Type: application/x-www-form-urlencoded", "Authorization: Bearer header-secret" }, dump);
    ASSERT_TRUE(finishes(request));
    EXPECT_EQ(request.get_error().code, err_from_http(400).code);

    const std::string log = log_text();
    EXPECT_NE(
        log.find("Post request failed with http error: 400 for URL " + server.base() + "/oauth2/token?{redacted}"),
        std::string::npos);
    EXPECT_NE(log.find("grant_type=refresh_token&refresh_token={redacted}&client_id={redacted}&pass%77ord={redacted}"),
        std::string::npos);
    for (const char* secret : { "body-secret", "client-secret", "encoded-secret", "query-secret", "sig-secret",
             "header-secret", "cookie-secret", "reply-secret" })
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    const std::string dumped = read_whole_file(out / "reply.txt");
    EXPECT_NE(dumped.find("invalid_grant"), std::string::npos);
    EXPECT_EQ(dumped.find("reply-secret"), std::string::npos);

    // With log_failures off the downloader keeps quiet about the status; the request object still reports.
    debug_log_init(m_log_folder.path() + "/");
    UTL_http_request quiet;
    quiet.url = server.base() + "/quiet";
    quiet.post_body = "x=1";
    quiet.log_failures = false;
    UTL_http_get_file silent(quiet, "", false);
    ASSERT_TRUE(finishes(silent));
    const std::string quiet_log = log_text();
    EXPECT_EQ(quiet_log.find("Post request failed"), std::string::npos);
    EXPECT_NE(quiet_log.find("(for URL " + server.base() + "/quiet"), std::string::npos);
}

TEST_F(http_client_test, redirects_keep_credentials_on_their_host_and_stay_on_the_web)
{
    loopback_server server;
    seen_request seen;
    const std::string other_host = "http://localhost:" + std::to_string(server.port());
    server.server().Get(
        "/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other_host + "/landing"); });
    server.server().Get(
        "/to_file", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    server.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
        seen.record(req);
        res.set_content("landed", "text/plain");
    });

    const std::string* no_body = nullptr;
    UTL_http_get_file away(server.base() + "/away", no_body, { "Authorization: Bearer must-not-travel" });
    ASSERT_TRUE(finishes(away));
    EXPECT_TRUE(away.succeeded());
    EXPECT_EQ(away.get_body_text(), "landed");
    EXPECT_FALSE(seen.has_header("Authorization"));

    UTL_http_get_file to_file(server.base() + "/to_file", "", false);
    ASSERT_TRUE(finishes(to_file));
    EXPECT_FALSE(to_file.succeeded());
    EXPECT_EQ(to_file.get_error().domain(), static_cast<uint32_t>(err_domain_curl));
    EXPECT_EQ(to_file.get_error().value(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(to_file.get_body_text().find("root:"), std::string::npos);
}

TEST_F(http_client_test, proxy_setting_sends_requests_through_the_proxy_unless_told_not_to)
{
    loopback_server proxy;
    seen_request seen;
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        seen.record(req);
        res.set_content("via proxy", "text/plain");
    });
    loopback_server direct;
    direct.server().Get(
        ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });

    UTL_http_set_proxy("127.0.0.1:" + std::to_string(proxy.port()));
    const std::string url = direct.base() + "/page";
    UTL_http_get_file through(url, "", false);
    ASSERT_TRUE(finishes(through));
    EXPECT_EQ(through.get_body_text(), "via proxy");
    EXPECT_EQ(seen.target, url); // a proxy gets the absolute form

    UTL_http_options no_proxy { http_flag_no_proxy, nullptr };
    UTL_http_get_file around(url, "", false, {}, &no_proxy);
    ASSERT_TRUE(finishes(around));
    EXPECT_EQ(around.get_body_text(), "direct");
}

TEST_F(http_client_test, https_peers_are_verified)
{
    temp_folder root;
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    const std::string url = standin->https_base() + "/";

    UTL_http_get_file unverified(url, "", false);
    ASSERT_TRUE(finishes(unverified));
    EXPECT_FALSE(unverified.succeeded());
    EXPECT_EQ(unverified.get_error().code, err_from_curl(CURLE_PEER_FAILED_VERIFICATION).code);
    EXPECT_FALSE(unverified.get_error().is_transient_network_error());

    trust_test_ca();
    UTL_http_get_file verified(url, "", false);
    ASSERT_TRUE(finishes(verified));
    EXPECT_TRUE(verified.succeeded());
}

namespace {

struct continuation_probe : resume_base {
    std::atomic<int> runs { 0 };
    continuation_probe()
    {
        resume = [](resume_base* self) { static_cast<continuation_probe*>(self)->runs.fetch_add(1); };
    }
};

UTL_detached_coroutine fetch_in_coroutine(UTL_http_request request, std::atomic<int>* status, std::string* body)
{
    UTL_http_result result = co_await UTL_http_awaitable(std::move(request));
    *body = std::string(result.body.begin(), result.body.end());
    status->store(UTL_http_result_is_ok(result) ? 200 : result.http_status + 1);
}

} // namespace

TEST_F(http_client_test, continuations_and_coroutines_resume_when_done)
{
    loopback_server server;
    server.server().Get(
        ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("awaited", "text/plain"); });

    continuation_probe probe;
    {
        UTL_http_get_file request(server.base() + "/c", "", false);
        request.add_continuation(UTL_continuation(&probe, job_system::run_inline));
        ASSERT_TRUE(finishes(request));
    }
    EXPECT_EQ(probe.runs.load(), 1);

    // Resumed on the downloader thread itself.
    std::atomic<int> status { 0 };
    std::string body;
    UTL_http_request inline_request;
    inline_request.url = server.base() + "/inline";
    inline_request.completion_context = job_system::run_inline;
    fetch_in_coroutine(inline_request, &status, &body);
    EXPECT_TRUE(wait_for([&] { return status.load() != 0; }));
    EXPECT_EQ(status.load(), 200);
    EXPECT_EQ(body, "awaited");

    // Resumed on the main thread's runloop, which this thread pumps.
    if (!runloop_exists())
        runloop_create();
    status.store(0);
    body.clear();
    UTL_http_request runloop_request;
    runloop_request.url = server.base() + "/runloop";
    fetch_in_coroutine(runloop_request, &status, &body);
    EXPECT_TRUE(wait_for([&] {
        runloop_run_tasks(15, 5000);
        return status.load() != 0;
    }));
    EXPECT_EQ(status.load(), 200);
    EXPECT_EQ(body, "awaited");
}
