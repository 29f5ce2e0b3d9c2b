/*
 * Runs the network diagnostics against a loopback server and small fake commands, then checks the
 * text of the finished report. The fixture points the service settings at that server, and its
 * run() polls a network_diag to the end, closes the report and returns what was written. Settings,
 * proxy, server list and server index are shared by the whole process, so they are reset around
 * each test, and a test that wants an earlier list or a proxy sets it before calling run(). The
 * remaining tests call the host name helpers, the command runner and the report file directly.
 */
#include "app/Installer-f/engine/network_diag.h"
#include "app/Installer-f/engine/tests/diag_test_support.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/server_list.h"
#include "core/types/base64.h"
#include "core/types/output_filter.h"
#include "tools/testing/scoped_env.h"
#include "tools/tests/loopback_server.h"
#include "tools/tests/standin_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Stand-ins for ping and traceroute that answer at once: the real spawn path, without the real tools' seconds.
// They print their arguments to both streams, as the real tools print replies and errors.
void write_fake_tool(const std::filesystem::path& path, const std::string& name)
{
    write_executable(
        path, "#!/bin/sh\nprintf '" + name + " reply for %s\\n' \"$*\"\nprintf '" + name + " note\\n' >&2\n");
}

// Every part must appear, each after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts)
{
    size_t from = 0;
    for (const std::string& part : parts) {
        // The search resumes behind the previous match, so a part listed twice, such as "Request
        // succeeded", has to occur twice in the text.
        const size_t at = text.find(part, from);
        // A fatal assertion leaves only this helper; the calling test goes on with its next line.
        ASSERT_NE(at, std::string::npos) << "\"" << part << "\" missing after offset " << from << " in\n" << text;
        from = at + part.size();
    }
}

// The heading ends with its separator, so text appended to the result by a caller must follow the
// heading directly, with nothing in between. This is how the skipped and refused steps are
// checked.
std::string section(int step, const std::string& title)
{
    return network_diag::separator() + "[" + std::to_string(step) + "] " + title + network_diag::separator();
}

// A forward proxy for plain HTTP: requests arrive with the absolute address as their target and are passed on
// to the stand-in. HTTPS would need CONNECT, which this proxy refuses, so the HTTPS check through it fails.
class forward_proxy {
public:
    explicit forward_proxy(std::string upstream_base)
        : m_upstream(std::move(upstream_base))
    {
        m_server.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The handler runs on the server's side while the test may read the lists, so both
                // go through the lock. It is released before the request is passed on, so it is
                // not held during the upstream transfer.
                std::lock_guard<std::mutex> guard(m_lock);
                // Target and credentials are added under one lock, so the same index in both lists
                // means the same request. A request without the header adds an empty string.
                m_targets.push_back(req.target);
                m_credentials.push_back(req.get_header_value("Proxy-Authorization"));
            }
            std::string path = req.target;
            if (path.rfind("http://", 0) == 0)
                path = path.substr(path.find('/', 7));
            httplib::Client client(m_upstream);
            const httplib::Result upstream = client.Get(path);
            // No reply at all from upstream becomes a 502; an error status that upstream did send
            // is passed on unchanged below.
            if (!upstream) {
                res.status = 502;
                return;
            }
            res.status = upstream->status;
            res.set_content(upstream->body, upstream->get_header_value("Content-Type"));
        });
    }
    int port() const { return m_server.port(); }
    // Returns a copy made under the lock, so the caller can walk it while requests still arrive.
    std::vector<std::string> targets()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_targets;
    }
    std::vector<std::string> credentials()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_credentials;
    }

private:
    std::string m_upstream;
    std::mutex m_lock;
    std::vector<std::string> m_targets;
    std::vector<std::string> m_credentials;
    loopback_server m_server; // last: stopped first, while the members its handler uses still live
};

// Gives each test its own served folder, work folder, server and options. A test adjusts the
// options or the shared state and then calls run(), usually more than once when the second run
// depends on what the first one left behind.
class network_diag_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        // The shared state is cleared before the test as well as after it, so nothing set
        // elsewhere in the process leaks into the checks.
        reset_records();
        // This is the file that step 3 downloads. Its content is a phrase that can be searched
        // for, to prove that successful bodies stay out of the report.
        write_tree(m_root.path(), { { "build_200/directory.txt.zip", "manifest stand-in" } });
        ASSERT_TRUE(m_standin.ok());
        m_standin->set_server_list_text(list_text(m_standin->http_host()));

        UTL_http_service_settings s = UTL_http_default_service_settings();
        // Step 2 takes the server list from the lookup address and step 1 contacts the signing
        // address. The latter's certificate is checked against the test authority, hence the
        // bundle below.
        s.lookup_server = m_standin->http_base();
        s.signing_server = m_standin->service_base();
        s.ca_bundle = shared_test_ca().ca_cert;
        UTL_http_set_service_settings(s);

        // Only the fixed part of each command is given here. The run appends the host as the last
        // argument, which the fake tools then echo into the report.
        m_options.ping_command = { m_work / "ping", "-c", "1" };
        m_options.traceroute_command = { m_work / "traceroute", "-n", "-m", "2" };
        m_options.download_folder = m_work.path() + "/";
        write_fake_tool(m_work / "ping", "fake-ping");
        write_fake_tool(m_work / "traceroute", "fake-traceroute");
    }
    void TearDown() override { reset_records(); }

    // Also called from TearDown, so a test that stops at a fatal assertion still leaves no proxy,
    // address or list to the next one.
    static void reset_records()
    {
        UTL_http_set_proxy("");
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        get_server_list() = server_list {};
        ins_server_index = 0;
    }

    static std::string list_text(const std::string& mirror_host)
    {
        return "I\n1100 Version\nSERVERS\nFINAL build_200\nFINAL_VERSION 200\nMANIFEST build_200/directory.txt.zip\n"
               "SERVER "
            + mirror_host + "\n/mirrors/m1/\nStand-in mirror 1\nENDOFLIST\n";
    }

    // Polls the run as the window's frames would, with the status text of every step seen while it ran.
    std::string run(
        network_diag_options options, std::map<uint32_t, std::string>* statuses = nullptr, float* progress = nullptr)
    {
        const std::string path = m_work / "Corvida Network Diagnostics.txt";
        FILE* report = std::fopen(path.c_str(), "w");
        EXPECT_NE(report, nullptr);
        {
            // The inner scope ends the run before the file is closed, because the object writes to
            // the stream it was given.
            network_diag diag(report, std::move(options));
            // A broken run fails the test instead of hanging CI.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // poll() returns true as long as there is more to do, and the step is read after it,
            // so the texts belong to the step the poll arrived at.
            while (diag.poll()) {
                // Only the first text of a step is kept, since the text of a command step can
                // change from poll to poll.
                if (statuses && !statuses->count(diag.step()))
                    (*statuses)[diag.step()] = diag.status_text();
                if (std::chrono::steady_clock::now() > give_up) {
                    ADD_FAILURE() << "the run did not finish";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Read after the last poll but before the object goes, so it is the progress at the
            // end of the run.
            if (progress)
                *progress = diag.progress();
            // The last section is 15, so step 16 means that the run came to its end. A run that
            // was given up above has not reached it and skips these checks.
            if (diag.step() == 16) {
                // Finished for good: later polls neither restart nor write anything.
                EXPECT_FALSE(diag.poll());
                EXPECT_FALSE(diag.poll());
            }
        }
        // Closing writes out what stdio still buffers; reading the file earlier could lose its
        // tail.
        std::fclose(report);
        return read_whole_file(path);
    }

    // The order matters: the server is constructed from the path of the first folder, and as
    // members are destroyed in reverse, it goes before the folder it serves.
    temp_folder m_root;
    temp_folder m_work;
    running_standin m_standin { m_root.path() };
    network_diag_options m_options;
};

} // namespace

TEST_F(network_diag_test, a_run_without_proxy_writes_the_header_and_every_section_in_order)
{
    // An earlier list with another build and an unreachable mirror shows whether the run really
    // switches to the list it fetches: with the old mirror, step 3 could not succeed.
    server_list earlier;
    earlier.final = "build_100";
    earlier.servers.push_back({ "old-mirror.example", "/old/", "Old" });
    get_server_list() = earlier;

    std::map<uint32_t, std::string> statuses;
    float progress = 0;
    const std::string text = run(m_options, &statuses, &progress);

    const std::string lookup = m_standin->http_base();
    const std::string mirror = m_standin->http_host();
    // The section numbers are fixed, not counted: a run without proxy goes from 3 to 6 and from 8
    // to 14. The request lines hold only a path, as is usual for a direct HTTP request, and every
    // address resolves to the loopback.
    expect_in_order(text,
        { "Network diagnostics log for Corvida Installer 5.3.0-b1 (", ")\nCompiled on ", " for Linux\n", "Started on ",
            "\n\n" + network_diag::separator() + "Running network checks" + network_diag::separator() + "\n",
            section(1, "Contacting Corvida server"), "> GET / HTTP/1.1",
            "URL: " + m_standin->service_base() + "/, IP: 127.0.0.1\nRequest succeeded\n",
            section(2, "Fetching server list"), "> GET /_lookup_12_/server_list_12.txt HTTP/1.1",
            "URL: " + lookup + "/_lookup_12_/server_list_12.txt, IP: 127.0.0.1\nRequest succeeded\n",
            section(3, "Fetching from a CDN"), "Fetching http://" + mirror + "/mirrors/m1/build_200/directory.txt.zip",
            "URL: http://" + mirror + "/mirrors/m1/build_200/directory.txt.zip, IP: 127.0.0.1\nRequest succeeded\n",
            section(6, "Running ping command"), "fake-ping reply for -c 1 127.0.0.1\n",
            section(7, "Running traceroute command"), "fake-traceroute reply for -n -m 2 127.0.0.1\n",
            section(8, "Re-running the checks without proxy") + "Proxy not set, skipping no-proxy checks",
            section(14, "Running ping command"), "fake-ping reply for -c 1 127.0.0.1\nfake-ping note\n\n",
            section(15, "Running traceroute command"), "fake-traceroute reply for -n -m 2 127.0.0.1\n",
            "\n" + network_diag::separator() + "Network diagnostics complete\n" });
    EXPECT_EQ(text.find("(proxy server:"), std::string::npos);
    // The ordered search would pass over an extra section between two expected ones, so the absent
    // numbers are checked on their own.
    for (const char* absent : { "[4]", "[5]", "[9]", "[10]", "[11]", "[12]", "[13]" })
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    // One success each for steps 1, 2 and 3. The completion line is counted too, because the polls
    // after the end in run() must not write it again.
    EXPECT_EQ(count_of(text, "Request succeeded"), 3u);
    EXPECT_EQ(count_of(text, "Network diagnostics complete"), 1u);
    // Successful bodies stay out of the report: the root page, the list and the manifest.
    for (const char* body : { "Corvida stand-in services</h1>", "Stand-in mirror 1", "manifest stand-in" })
        EXPECT_EQ(text.find(body), std::string::npos) << body;
    // At the end of a run without proxy the value is 15 / 16 = 0.9375.
    EXPECT_FLOAT_EQ(progress, 15.0f / 16.0f);

    // The fresh list replaced the one the installer had, and named the mirror of the later checks.
    EXPECT_EQ(get_server_list().final, "build_200");
    // Exactly one server proves that the fetched list replaced the old one and was not appended to
    // it.
    ASSERT_EQ(get_server_list().servers.size(), 1u);
    EXPECT_EQ(get_server_list().servers[0].host, mirror);

    EXPECT_EQ(statuses[1], "Connecting to Corvida auth server");
    EXPECT_EQ(statuses[2], "Getting server list");
    EXPECT_EQ(statuses[3], "Downloading from a random server");
    // Only the beginning is compared, as the rest of a command's status may vary with the time.
    for (uint32_t step : { 6u, 14u })
        EXPECT_EQ(statuses[step].rfind("Running ping command", 0), 0u) << statuses[step];
    for (uint32_t step : { 7u, 15u })
        EXPECT_EQ(statuses[step].rfind("Running traceroute command", 0), 0u) << statuses[step];
    EXPECT_EQ(statuses[8], "");
}

TEST_F(network_diag_test, the_command_animation_counts_seconds_in_six_characters)
{
    // One dot is shown for each full second, starting over at six and padded with spaces to a
    // constant width. 3.5 seconds give three dots, 6 give none and 13 give 13 mod 6 = 1. A
    // negative time gives blanks as well.
    const struct {
        double seconds;
        const char* want;
    } cases[] = { { 0, "      " }, { 0.9, "      " }, { 1, ".     " }, { 3.5, "...   " }, { 5, "..... " },
        { 6, "      " }, { 13, ".     " }, { -1, "      " } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        // The function takes nanoseconds, hence the factor of 1e9.
        const std::string animation = network_diag::command_animation(static_cast<int64_t>(c.seconds * 1e9));
        EXPECT_EQ(animation.size(), 6u);
        EXPECT_EQ(animation, c.want);
    }
}

TEST_F(network_diag_test, a_server_list_that_cannot_be_fetched_leaves_the_mirror_checks_without_a_server)
{
    // With a count of 0 the fault is not used up by the first request; it is still in force for
    // the second run below, which again has no fresh list.
    standin_fault fault;
    fault.path = "/_lookup_12_/server_list_12.txt";
    fault.status = 500;
    fault.count = 0;
    ASSERT_TRUE(m_standin->add_fault(fault).ok());

    // The installer had no list yet: the mirror fetch has nothing to fetch from either.
    std::string text = run(m_options);
    // A failed request puts the server's reply and an error part into the report, and the run goes
    // on. Steps 3, 14 and 15 keep their headings and give the reason for skipping in place of a
    // result.
    expect_in_order(text,
        { section(2, "Fetching server list"), "URL: " + m_standin->http_base() + "/_lookup_12_/server_list_12.txt",
            "\nServer response:\n", "\nError response:\n",
            section(3, "Fetching from a CDN") + "Server list is empty due to earlier errors, skipping",
            section(14, "Running ping command") + "Server list is empty due to earlier errors, skipping",
            section(15, "Running traceroute command") + "Server list is empty due to earlier errors, skipping",
            "Network diagnostics complete" });
    // Only step 1 succeeds, which shows that the skipped mirror fetch made no successful request.
    EXPECT_EQ(count_of(text, "Request succeeded"), 1u);

    // A list the installer read before still serves the mirror fetch, but not the mirror's ping.
    server_list earlier;
    earlier.final = "build_200";
    earlier.servers.push_back({ m_standin->http_host(), "/mirrors/m1/", "Mirror" });
    get_server_list() = earlier;
    text = run(m_options);
    expect_in_order(text,
        { section(3, "Fetching from a CDN"), "Request succeeded\n",
            section(14, "Running ping command") + "Server list is empty due to earlier errors, skipping" });
    // The failed fetch must leave the installer's list as it was, neither emptied nor extended.
    EXPECT_EQ(get_server_list().final, "build_200");
    EXPECT_EQ(get_server_list().servers.size(), 1u);
}

TEST_F(network_diag_test, an_unreadable_server_list_is_shown_and_keeps_the_installer_list)
{
    // The transfer itself succeeds and only the parsing fails, here over a version line that
    // differs from the 1100 of the readable list. So the report holds both "Request succeeded" and
    // the complaint, followed by the raw text.
    m_standin->set_server_list_text("I\n9999 Version\nSERVERS\nFINAL from_the_future\n");
    server_list earlier;
    earlier.final = "kept";
    // The earlier mirror is the running server, so step 3 can still fetch from it after the new
    // list was rejected.
    earlier.servers.push_back({ m_standin->http_host(), "/mirrors/m1/", "Mirror" });
    get_server_list() = earlier;

    const std::string text = run(m_options);
    expect_in_order(text,
        { section(2, "Fetching server list"), "Request succeeded\n",
            "Cannot parse server list file! Server file contents:\nI\n9999 Version\nSERVERS\nFINAL from_the_future\n"
            "Error response:\n",
            section(3, "Fetching from a CDN"),
            section(14, "Running ping command") + "Server list is empty due to earlier errors, skipping" });
    // The rejected text names a final folder of its own before it ends. Finding "kept" shows that
    // nothing from a partly read list reached the shared one.
    EXPECT_EQ(get_server_list().final, "kept");
}

TEST_F(network_diag_test, a_run_through_a_proxy_hides_its_credentials_and_repeats_the_checks_direct)
{
    forward_proxy proxy(m_standin->http_base());
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    // An '@' inside the password would end the user information too early, so it is written as
    // %40. The header then carries the decoded form, "diagp@ss".
    UTL_http_set_proxy("http://diaguser:diagp%40ss@" + proxy_address);

    float progress = 0;
    const std::string text = run(m_options, nullptr, &progress);
    const std::string server_list_url = m_standin->http_base() + "/_lookup_12_/server_list_12.txt";
    // The request line tells the two routes apart: through the proxy it holds the absolute
    // address, as in step 2, and direct it holds only the path, as in step 10. Step 1 uses HTTPS,
    // so it fails through this proxy and succeeds when repeated direct in step 9.
    expect_in_order(text,
        { "Running network checks (proxy server: http://" + proxy_address + ")" + network_diag::separator(),
            section(1, "Contacting Corvida server"), "Error response:\n", section(2, "Fetching server list"),
            "> GET " + server_list_url + " HTTP/1.1", "> Proxy-Authorization: {redacted}", "Request succeeded\n",
            section(3, "Fetching from a CDN"), section(8, "Re-running the checks without proxy"),
            section(9, "Contacting Corvida server"),
            "URL: " + m_standin->service_base() + "/, IP: 127.0.0.1\n" + "Request succeeded\n",
            section(10, "Fetching server list"), "> GET /_lookup_12_/server_list_12.txt HTTP/1.1",
            "Request succeeded\n", section(11, "Fetching from a CDN"), "Request succeeded\n",
            section(14, "Running ping command"), section(15, "Running traceroute command"),
            "Network diagnostics complete" });
    EXPECT_EQ(text.find("Proxy not set"), std::string::npos);
    const std::string basic = "diaguser:diagp@ss";
    // The secret could show up in several forms: the user name, the start of the password, its
    // percent-encoded tail, and the Base64 text of the authorization header.
    for (const std::string& secret : { std::string("diaguser"), std::string("diagp"), std::string("p%40ss"),
             base64_encode(basic.data(), basic.size()) })
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_FLOAT_EQ(progress, 15.0f / 32.0f);

    // Steps 2 and 3 went through the proxy with the credentials; 10 and 11 did not.
    const std::vector<std::string> targets = proxy.targets();
    // Steps 2 and 10 ask for the same address, so a count of one proves that the repeated check
    // went past the proxy.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), server_list_url), 1);
    for (const std::string& credential : proxy.credentials())
        EXPECT_EQ(credential, "Basic " + base64_encode(basic.data(), basic.size()));
}

TEST_F(network_diag_test, credentials_in_service_addresses_and_proxy_variables_stay_out_of_the_report)
{
    // The filter the program installs; what it hides, the report must not hold either.
    const UTL_scoped_services<output_filter_services> filter(
        { .hide_address_credentials = &UTL_http_hide_address_credentials });
    const auto with_userinfo = [](const std::string& base, const std::string& userinfo) {
        const size_t host = base.find("://") + 3;
        return base.substr(0, host) + userinfo + "@" + base.substr(host);
    };
    const auto expect_hidden = [](const std::string& text, const std::vector<std::string>& secrets) {
        for (const std::string& secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    };

    // Addresses given with a user name and password: the request blocks name them, libcurl's trace too.
    const UTL_http_service_settings plain = UTL_http_get_service_settings();
    // The settings made by SetUp are kept in "plain", because the second half of the test needs
    // the addresses without credentials again.
    UTL_http_service_settings s = plain;
    s.signing_server = with_userinfo(s.signing_server, "alice:hunter2xyz");
    s.lookup_server = with_userinfo(s.lookup_server, "bob:swordfish9");
    UTL_http_set_service_settings(s);
    std::string text = run(m_options);
    // Only the user information is replaced, so the host and port stay readable in the report.
    expect_in_order(text,
        { section(1, "Contacting Corvida server"), "URL: " + with_userinfo(m_standin->service_base(), "{redacted}"),
            section(2, "Fetching server list"), "URL: " + with_userinfo(m_standin->http_base(), "{redacted}"),
            "Request succeeded\n", "Network diagnostics complete" });
    const std::string alice = "alice:hunter2xyz";
    const std::string bob = "bob:swordfish9";
    // The Base64 forms are searched for too, since libcurl builds a basic authorization header
    // from the user information of an address.
    expect_hidden(text,
        { "hunter2xyz", "swordfish9", base64_encode(alice.data(), alice.size()),
            base64_encode(bob.data(), bob.size()) });

    // A proxy variable without a scheme, which libcurl takes and names in its trace.
    UTL_http_set_service_settings(plain);
    forward_proxy proxy(m_standin->http_base());
    scoped_env env;
    const std::string carol = "carol:Tr0ub4dor";
    const std::string variable = carol + "@127.0.0.1:" + std::to_string(proxy.port());
    env.set("http_proxy", variable.c_str());
    env.set("no_proxy", nullptr);
    env.set("NO_PROXY", nullptr);
    // SetUp left no proxy in the program's own settings, so the one used here can only come from
    // the environment.
    text = run(m_options);
    expect_in_order(text,
        { section(2, "Fetching server list"), "Uses proxy env variable http_proxy == '{redacted}@127.0.0.1:",
            "> Proxy-Authorization: {redacted}", "Request succeeded\n", "Network diagnostics complete" });
    expect_hidden(text, { "Tr0ub4dor", "carol", base64_encode(carol.data(), carol.size()) });
    // front() on an empty list would be undefined, so this must be a fatal assertion.
    ASSERT_FALSE(proxy.credentials().empty());
    // The proxy still received the real credentials: they are hidden in the report, not removed
    // from the request.
    EXPECT_EQ(proxy.credentials().front(), "Basic " + base64_encode(carol.data(), carol.size()));
}

TEST_F(network_diag_test, only_plain_host_names_and_addresses_reach_the_commands)
{
    const struct {
        std::string text;
        bool accepted;
    } hosts[] = { { "a;rm -rf /", false }, { "-c", false }, { "$(x)", false }, { "host name", false }, { "", false },
        { "exa mple", false }, { "-oProxyCommand=x", false }, { "host\n-c", false }, { "fe80::1%eth0", false },
        { "[::1]", false }, { "10.1", false }, { "256.1.1.1", false }, { "a..b", false }, { "bad-.example", false },
        { std::string(64, 'a'), false }, { "127.0.0.1", true }, { "::1", true }, { "example.com", true },
        { "mirror-1.example.com.", true }, { "2001:db8::8:800:200c:417a", true }, { "::ffff:192.0.2.1", true },
        { "localhost", true } };
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.text);
        EXPECT_EQ(network_diag_host_is_acceptable(h.text), h.accepted);
    }

    // Scheme, user information, port, path and the brackets of an IPv6 address are all taken off.
    // The colons of a bare "::1" must not be mistaken for a port. In the later rows, cutting at
    // '#', '?' or '/' before looking for the '@' would leave a piece of the credentials as the
    // host.
    const struct {
        const char* address;
        const char* host;
    } addresses[] = { { "https://127.0.0.1:8443", "127.0.0.1" },
        { "https://download-auth.example/", "download-auth.example" }, { "https://[::1]:8443/x", "::1" },
        { "127.0.0.1:8080", "127.0.0.1" }, { "mirror.example", "mirror.example" },
        { "https://user:pw@host.example:1/p?q", "host.example" }, { "::1", "::1" },
        // The host after the user information, whatever marks of a path the password holds.
        { "https://pilot:Tr0ub:4dor#x9@127.0.0.1:8443", "127.0.0.1" },
        { "https://pilot:Tr0ub:4dor?x9@127.0.0.1:8443/", "127.0.0.1" },
        { "https://pilot:Tr0ub:4dor/x9@127.0.0.1:8443", "127.0.0.1" },
        { "pilot:open sesame7@127.0.0.1:8080", "127.0.0.1" }, { "pilot:Tr0ub:4dor#x9@127.0.0.1:8080", "127.0.0.1" } };
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.address);
        EXPECT_EQ(network_diag_host_of(a.address), a.host);
    }
}

TEST_F(network_diag_test, refused_hosts_and_missing_tools_are_reported_and_nothing_runs)
{
    // A shell given this name would run touch and then x, so a file called "pwned" would betray
    // that the name had been interpreted.
    m_standin->set_server_list_text(list_text("$(touch pwned);x"));
    network_diag_options options = m_options;
    options.ping_command = { "corvida-no-such-ping", "-c", "1" };

    const std::string text = run(options);
    expect_in_order(text,
        { section(6, "Running ping command"), "Cannot run command: corvida-no-such-ping -c 1 127.0.0.1\n",
            section(7, "Running traceroute command"), "fake-traceroute reply for -n -m 2 127.0.0.1\n",
            section(14, "Running ping command")
                + "Refused host name \"$(touch pwned);x\": not a host name or IP address, command not run",
            section(15, "Running traceroute command") + "Refused host name \"$(touch pwned);x\"",
            "Network diagnostics complete" });
    // The one reply is from step 7; step 15 refused its host and started nothing.
    EXPECT_EQ(count_of(text, "fake-traceroute reply"), 1u);
    // Both the current folder and the work folder are checked, since a relative path ends up
    // wherever the command was started.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(m_work / "pwned"));
}

TEST_F(network_diag_test, commands_run_on_their_own_thread_with_the_real_tools_or_say_they_cannot)
{
    // Whatever this machine has: the real ping, an unprivileged one that fails, or none at all.
    std::future<network_diag::command_result> pending
        = network_diag::run_command_async({ "ping", "-c", "1", "-W", "1", "127.0.0.1" }, 20000);
    // get() blocks until the command's thread has delivered its result, so no polling is needed
    // here.
    const network_diag::command_result result = pending.get();
    // "ran" tells whether the command could be started, not whether it succeeded. If it could not,
    // the output is a message naming the whole command line.
    if (result.ran)
        EXPECT_FALSE(result.output.empty());
    else
        EXPECT_EQ(result.output, "Cannot run command: ping -c 1 -W 1 127.0.0.1");

    const network_diag::command_result failing
        = network_diag::run_command_async({ "/bin/sh", "-c", "printf 'partial\\n'; exit 2" }).get();
    EXPECT_TRUE(failing.ran) << "a command that fails still ran: its output is the report's";
    // The exit status of 2 leaves no trace in the output; what was printed before it is kept
    // unchanged.
    EXPECT_EQ(failing.output, "partial\n");
}

TEST_F(network_diag_test, destroying_a_run_midway_waits_for_its_request_and_its_command)
{
    const std::string path = m_work / "report.txt";
    FILE* report = std::fopen(path.c_str(), "w");
    ASSERT_NE(report, nullptr);
    {
        // A single poll is enough to enter step 1, and the object is destroyed right after it,
        // without waiting for that request to finish.
        network_diag diag(report, m_options);
        EXPECT_TRUE(diag.poll());
        EXPECT_EQ(diag.step(), 1u);
    }
    network_diag_options slow = m_options;
    // The host is appended behind the last element. After -c and its script, the shell takes "sh"
    // as $0 and the host as $1, so the script itself stays as written.
    slow.ping_command = { "/bin/sh", "-c", "sleep 0.2; echo late", "sh" };
    {
        network_diag diag(report, slow);
        // The loop stops as soon as the ping step is reached, while the command is still in its
        // sleep, so the destructor meets a running command.
        while (diag.poll() && diag.step() < 6)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(diag.step(), 6u);
    }
    // Both runs wrote to this stream, so it may be closed only now that both objects are gone.
    std::fclose(report);
    const std::string text = read_whole_file(path);
    // Each run wrote its header into the same file, and neither got as far as the closing line.
    EXPECT_EQ(count_of(text, "Network diagnostics log for "), 2u);
    EXPECT_EQ(text.find("Network diagnostics complete"), std::string::npos);
}

TEST_F(network_diag_test, the_report_file_replaces_its_place_whole_and_never_writes_through_a_link)
{
    namespace fs = std::filesystem;
    const std::string place = m_work / "Desktop/Corvida Network Diagnostics.txt";
    // Writing a file is what creates the folder. The file is removed again so that the counts
    // below start from an empty folder.
    write_tree(m_work.path(), { { "Desktop/keep", "" }, { "precious.txt", "someone else's\n" } });
    fs::remove(m_work / "Desktop/keep");
    const std::string precious = m_work / "precious.txt";
    // Counts every entry, links and temporary files included, so a leftover beside the report
    // would show up.
    const auto files_in_desktop
        = [&] { return std::distance(fs::directory_iterator(m_work / "Desktop"), fs::directory_iterator {}); };

    // A link planted at the place: the run's writing goes beside it, and the finish replaces the link itself.
    fs::create_symlink(precious, place);
    {
        network_diag_report_file report;
        // open() returns 0 for success and an errno value otherwise, as the refusals at the end of
        // the test show.
        ASSERT_EQ(report.open(place), 0);
        ASSERT_NE(report.stream(), nullptr);
        // Close-on-exec: a program started while the run writes (its ping and traceroute) cannot hold the report.
        EXPECT_NE(::fcntl(fileno(report.stream()), F_GETFD) & FD_CLOEXEC, 0);
        std::fputs("the report\n", report.stream());
        // Without the flush the text could still sit in the stdio buffer, and the next check would
        // pass even if the stream led to the linked file.
        std::fflush(report.stream());
        EXPECT_EQ(read_whole_file(precious), "someone else's\n");
        EXPECT_TRUE(fs::is_symlink(place)) << "nothing is in place before the finish";
        // Finishing puts the report in its place and gives up the stream, so nothing can be
        // written to it afterwards.
        EXPECT_EQ(report.finish(), 0);
        EXPECT_EQ(report.stream(), nullptr);
    }
    EXPECT_EQ(read_whole_file(precious), "someone else's\n");
    // This has to be known before the file is read, because reading through a link would show the
    // contents of its target.
    ASSERT_FALSE(fs::is_symlink(place));
    EXPECT_EQ(read_whole_file(place), "the report\n");
    // Only the owner may read and write the report. The mask leaves out the special bits, so just
    // the nine ordinary permission bits are compared.
    EXPECT_EQ(fs::status(place).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(files_in_desktop(), 1);

    // A report never finished leaves the earlier one and no temporary file.
    {
        network_diag_report_file report;
        ASSERT_EQ(report.open(place), 0);
        // The scope ends without finish(), so the destructor has to drop the unfinished text
        // together with its file.
        std::fputs("half a rep", report.stream());
    }
    EXPECT_EQ(read_whole_file(place), "the report\n");
    EXPECT_EQ(files_in_desktop(), 1);

    // A folder at the place, or no folder for it: refused with the reason, nothing made.
    network_diag_report_file refused;
    EXPECT_NE(refused.open(m_work / "Desktop"), 0);
    EXPECT_EQ(refused.open(m_work / "missing/report.txt"), ENOENT);
    EXPECT_EQ(refused.stream(), nullptr);
    // After a refused open there is nothing to put in place, so finish() reports EBADF.
    EXPECT_EQ(refused.finish(), EBADF);
}
