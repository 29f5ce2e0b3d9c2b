// The programs as a user starts them, each given user names and passwords of one table (test_credentials.h)
// through every way in it has: the command line (the services' addresses, the proxy), the proxy variables of the
// environment, the preferences file, and the settings' proxy box, typed at the keyboard and by a UI script's `type`.
// Then every way out of the run is read for them: standard output and error, the log, the alerts, a telnet
// client's transcript, the network diagnostics report, the names and contents of the files the run left, and the
// program's arguments as every local user reads them while it runs.
// Each credential stands in one way in only, so that a leak names the way in and the way out it took; the checks
// that make the windowed installer show an alert and take a screenshot name each credential again, as a check that
// looks for an address would.
//
// The runs go to the stand-in services on loopback, and their proxies to a forward proxy of the test's own, which
// records what it was sent: the credentials really reached the client library and went out on the wire.

#include "app/Installer-f/programs/tests/test_credentials.h"
#include "tools/testing/forward_proxy.h"
#include "tools/testing/loopback_port.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/text_count.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/x_test_client.h"
#include "tools/testing/xvfb_display.h"
#include "tools/tests/loopback_server.h"
#include "tools/tests/standin_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

using namespace test_credentials;

namespace {

namespace fs = std::filesystem;

// A program start on a loaded machine, under the sanitizers, takes seconds; these only bound a broken run.
constexpr auto step_limit = std::chrono::seconds(180);
constexpr int run_limit_seconds = 300;

// ---- Running a program --------------------------------------------------------------------------------------------

bool names_a_proxy_variable(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.ends_with("_proxy");
}

// The test's environment without the variables a run sets itself and without the machine's proxy variables (a run's
// proxies are the test's alone), followed by the run's own.
std::vector<std::string> program_environment(const std::vector<std::pair<std::string, std::string>>& own)
{
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(own.begin(), own.end(), [&](const auto& o) { return o.first == name; });
        if (!replaced && !names_a_proxy_variable(name))
            out.emplace_back(text);
    }
    for (const auto& [name, value] : own)
        out.push_back(name + "=" + value);
    return out;
}

// The environment of a windowed run on the test's X server: its own home, data, configuration, cache, desktop and
// temporary folders under `folder`, the desktop's services kept out, then the run's own variables.
std::vector<std::string> windowed_environment(
    const xvfb_display& xvfb, const test_folder& folder, std::vector<std::pair<std::string, std::string>> own)
{
    std::vector<std::pair<std::string, std::string>> all = { { "DISPLAY", xvfb.name() }, { "HOME", folder / "home" },
        { "XDG_DATA_HOME", folder / "data" }, { "XDG_CONFIG_HOME", folder / "config" },
        { "XDG_CACHE_HOME", folder / "cache" }, { "XDG_DESKTOP_DIR", folder / "desktop" }, { "TMPDIR", folder / "tmp" },
        { "GSETTINGS_BACKEND", "memory" }, { "GIO_USE_VFS", "local" }, { "NO_AT_BRIDGE", "1" },
        { "DBUS_SESSION_BUS_ADDRESS", "disabled:" } };
    all.insert(all.end(), own.begin(), own.end());
    return program_environment(all);
}

// A program running in its own folder, its standard output and error each into a file of its own; killed when the
// object goes while it still runs.
class program_run {
public:
    program_run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
        const std::string& folder, const std::string& out_path, const std::string& err_path)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~program_run()
    {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    program_run(const program_run&) = delete;
    program_run& operator=(const program_run&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    bool running()
    {
        int status = 0;
        if (m_pid > 0 && !m_ended && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_ended = true;
            m_status = status;
        }
        return m_pid > 0 && !m_ended;
    }
    // The exit status once it has ended by itself; -1 when it had to be killed after run_limit_seconds.
    int wait()
    {
        if (!wait_for([this] { return !running(); }, std::chrono::seconds(run_limit_seconds)))
            return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
};

std::string file_text(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return {};
    std::string text;
    char buffer[65536];
    for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// What every local user reads of a running program's arguments, as ps reads it: each argument ended by a NUL.
std::string arguments_of(pid_t pid) { return file_text("/proc/" + std::to_string(pid) + "/cmdline"); }

// The argument as it is to be shown once its password is hidden: each byte of the password a '*'.
std::string with_password_hidden(const std::string& argument, const test_credential& credential)
{
    const std::string written = std::string(credential.user) + ":" + std::string(credential.password) + "@";
    const size_t at = argument.find(written);
    return at == std::string::npos ? argument
                                   : argument.substr(0, at + credential.user.size() + 1)
            + std::string(credential.password.size(), '*') + argument.substr(at + written.size() - 1);
}

// ---- A telnet client ----------------------------------------------------------------------------------------------

// A user at the program's telnet port, as telnet or nc run it. What the server echoed of the keys of each line the
// client typed is the line editor's (the client's own typing), kept apart from what the commands sent.
class telnet_user {
public:
    explicit telnet_user(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~telnet_user() { ::close(m_fd); }
    telnet_user(const telnet_user&) = delete;
    telnet_user& operator=(const telnet_user&) = delete;

    bool connected() const { return m_connected; }

    // Waits until the server has sent text from `from` on; false when it did not come.
    bool wait_for_text(const std::string& text, size_t from = 0)
    {
        return wait_for(
            [&] {
                drain();
                return m_received.find(text, from) != std::string::npos;
            },
            step_limit);
    }

    // Types a line and Enter, then waits until every command before it and the line's own have run (an echo
    // after it has answered). The echo of the line's keys, up to the server's line end, is left out of the
    // transcript.
    bool run_line(const std::string& line)
    {
        drain();
        const size_t echo = m_received.size();
        m_transcript += m_received.substr(m_kept, echo - m_kept);
        send(line + "\r");
        if (!wait_for_text("\r\n", echo))
            return false;
        m_kept = m_received.find("\r\n", echo) + 2;
        const std::string done = "done-" + std::to_string(++m_lines);
        send("echo " + done + "\r");
        return wait_for_text("\r\n" + done + "\r\n", m_kept);
    }

    // What the commands sent, without the echo of the client's own keys.
    std::string transcript()
    {
        drain();
        return m_transcript + m_received.substr(m_kept);
    }
    const std::string& received() const { return m_received; }

private:
    void send(const std::string& bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void drain()
    {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;)
            m_received.append(buffer, static_cast<size_t>(n));
    }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_received;
    std::string m_transcript;
    size_t m_kept = 0; // m_received before this is in m_transcript or an echo left out
    int m_lines = 0;
};

// ---- Reading the ways out -----------------------------------------------------------------------------------------

struct way_out {
    std::string name;
    std::string text;
    // Names of files: the characters a name cannot hold ("/\<>:"|?*~") are gone from what a leak would show.
    bool file_names = false;
};

// A credential as a run was given it.
struct given_credential {
    test_credential credential;
    std::string way_in;
    std::string address; // as the run got it
};

std::string without_unfit_characters(std::string text)
{
    static constexpr std::string_view unfit = "/\\<>:\"|?*~";
    std::erase_if(text, [](char c) { return unfit.find(c) != std::string_view::npos; });
    return text;
}

// The lines of text that hold any of the parts, each once, for a failure message.
std::string lines_holding(const std::string& text, const std::vector<std::string>& parts)
{
    std::string out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = std::string_view(text).substr(begin, end - begin);
        if (std::any_of(
                parts.begin(), parts.end(), [&](const std::string& part) { return line.find(part) != line.npos; }))
            out.append("    ").append(line.substr(0, 500)).append("\n");
        begin = end + 1;
    }
    return out;
}

// No way out holds any secret of any credential: one failure for each credential and way out that does, naming both,
// the secrets it showed and the lines that show them.
void expect_hidden(const std::vector<given_credential>& credentials, const std::vector<way_out>& ways_out)
{
    for (const given_credential& given : credentials) {
        for (const way_out& out : ways_out) {
            std::vector<std::string> shown;
            for (std::string secret : given.credential.secrets()) {
                if (out.file_names)
                    secret = without_unfit_characters(secret);
                if (count_of(out.text, secret) > 0)
                    shown.push_back(secret);
            }
            if (shown.empty())
                continue;
            std::string quoted;
            for (const std::string& secret : shown)
                quoted += (quoted.empty() ? "\"" : ", \"") + secret + "\"";
            ADD_FAILURE() << "the credential of " << given.credential.name() << ", given by " << given.way_in
                          << ", leaks through " << out.name << " (" << quoted << "):\n"
                          << lines_holding(out.text, shown);
        }
    }
}

// Every entry below folder (files and folders) as one way out, one path a line, and each file for which keep says so
// as a way out of its own.
void read_tree(
    const std::string& folder, std::vector<way_out>& ways_out,
    const std::function<bool(const fs::path&)>& keep = [](const fs::path&) { return true; })
{
    way_out names { "the names of the files in " + folder, {}, true };
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.text += it->path().string() + "\n";
        if (it->is_regular_file() && keep(it->path()))
            ways_out.push_back({ "the file " + it->path().string(), file_text(it->path()) });
    }
    ways_out.push_back(std::move(names));
}

// The alerts a run printed (the console box of an automated run) and logged.
std::string alert_lines(const std::string& out, const std::string& log)
{
    std::string lines;
    for (const std::string* text : { &out, &log }) {
        size_t begin = 0;
        while (begin < text->size()) {
            size_t end = text->find('\n', begin);
            if (end == std::string::npos)
                end = text->size();
            const std::string_view line = std::string_view(*text).substr(begin, end - begin);
            if (line.starts_with("E/SYS: |") || line.find("VEZARI_alert: ") != std::string_view::npos)
                lines.append(line).append("\n");
            begin = end + 1;
        }
    }
    return lines;
}

// The "user:password" of each Basic credential the proxy was sent.
bool proxy_was_sent(const forward_proxy& proxy, const test_credential& credential)
{
    const std::vector<std::string> sent = proxy.credentials();
    const std::string pair = std::string(credential.user) + ":" + credential.decoded_password();
    return std::find(sent.begin(), sent.end(), pair) != sent.end();
}

// ---- The programs without a window ---------------------------------------------------------------------------------

// A stand-in with a server list that names itself as the mirror, and a manifest there, so that every check of the
// diagnostics reaches a server; the forward proxy; the run's own folders.
class console_program_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_tree(root.path(), { { "build_200/directory.txt.zip", "manifest stand-in" } });
        ASSERT_TRUE(standin.ok());
        server_list_text = "I\n1100 Version\nSERVERS\nFINAL build_200\nFINAL_VERSION 200\n"
                           "MANIFEST build_200/directory.txt.zip\nSERVER "
            + standin->http_host() + "\n/mirrors/m1/\nStand-in mirror 1\nENDOFLIST\n";
        standin->set_server_list_text(server_list_text);
        ASSERT_TRUE(proxy.running());
        for (const char* place : { "home", "data", "desktop", "tmp", "log" })
            ASSERT_TRUE(fs::create_directories(folder / place));
    }

    // Runs the program with its log in log/ and the environment's proxy variables; its exit status, and the ways
    // out of the run: standard output and error, the log, and every file it left.
    // `started` is told the program's process as soon as it runs.
    int run(std::vector<std::string> arguments, const std::vector<std::pair<std::string, std::string>>& proxy_variables,
        std::vector<way_out>& ways_out, const std::function<void(pid_t)>& started = {})
    {
        arguments.push_back("--log_folder=" + (folder / "log"));
        std::vector<std::pair<std::string, std::string>> environment
            = { { "HOME", folder / "home" }, { "TMPDIR", folder / "tmp" }, { "XDG_DATA_HOME", folder / "data" },
                  { "XDG_DESKTOP_DIR", folder / "desktop" } };
        environment.insert(environment.end(), proxy_variables.begin(), proxy_variables.end());
        int status = -1;
        {
            program_run program(
                arguments, program_environment(environment), folder.path(), folder / "out.txt", folder / "err.txt");
            EXPECT_TRUE(program.started());
            if (started)
                started(program.pid());
            status = program.wait();
        }
        const std::string log = file_text(folder / "log/Corvida Installer Log.txt");
        EXPECT_NE(log.find("Corvida"), std::string::npos) << "no log";
        ways_out = { { "standard output", file_text(folder / "out.txt") },
            { "standard error", file_text(folder / "err.txt") }, { "the log", log } };
        // Everything else the run left: the server list it fetched, its private temporary folder, a report.
        for (const char* place : { "tmp", "home", "data", "desktop" })
            read_tree(folder / place, ways_out);
        return status;
    }

    // The diagnostics run with the options: the ways out, the report first.
    std::vector<way_out> run_diagnostics(const std::vector<std::string>& options,
        const std::vector<std::pair<std::string, std::string>>& proxy_variables,
        const std::function<void(pid_t)>& started = {})
    {
        // The report apart from the folders the run's other files are read in.
        std::vector<std::string> arguments = { NETWORK_DIAG_PROGRAM, "--report=" + (folder / "report.txt") };
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<way_out> ways_out;
        const int status = run(arguments, proxy_variables, ways_out, started);
        const std::string report = file_text(folder / "report.txt");
        EXPECT_EQ(status, 0) << ways_out[0].text << ways_out[1].text;
        // The run went through every check and wrote it down.
        EXPECT_NE(report.find("Network diagnostics complete"), std::string::npos) << report;
        ways_out.insert(ways_out.begin(), { "the diagnostics report", report });
        return ways_out;
    }

    temp_folder root;
    running_standin standin { root.path() };
    std::string server_list_text;
    forward_proxy proxy;
    test_folder folder;
};

} // namespace

// The services' addresses with credentials and a proxy the client library cannot read (an '@' in its password),
// on the command line: the report names every address it checked, with libcurl's trace and its complaint about the
// proxy, and the log echoes the command line.
TEST_F(console_program_fixture, the_diagnostics_show_no_credential_of_their_command_line)
{
    const std::string http = standin->http_host();
    const std::vector<given_credential> given = {
        { plain_signing, "--signing_server", plain_signing.address(http) },
        { plain_lookup, "--lookup_server", plain_lookup.address(http) },
        { hash, "--staging_server", hash.address(http) },
        { percent_encoded, "--identity_server", percent_encoded.address(http) },
        { at_sign, "--proxy", at_sign.address(proxy.host()) },
    };
    std::vector<std::string> options;
    for (const given_credential& g : given)
        options.push_back(g.way_in + "=" + g.address);
    const std::vector<way_out> ways_out = run_diagnostics(options, {});

    // Without the proxy the checks reached the services with the credentials of their addresses.
    const std::string& report = ways_out[0].text;
    EXPECT_NE(report.find("Request succeeded"), std::string::npos) << report;
    expect_hidden(given, ways_out);
}

// Every local user may read a running program's arguments (ps, /proc/PID/cmdline). A lookup server of the test's
// own reads the diagnostics' while it holds their request for the server list: the passwords of the services and of
// the proxy (one with a quote and a blank) are gone, every other byte of each argument as it was given. The program
// had read them before: the proxy, which lets nothing through without its credentials, passed the request on, and
// the lookup server got its own.
TEST_F(console_program_fixture, the_diagnostics_arguments_show_no_password_while_they_run)
{
    loopback_server lookup;
    std::promise<pid_t> started;
    const std::shared_future<pid_t> program = started.get_future().share();
    std::mutex lock;
    std::vector<std::string> arguments_seen; // by each request, the first through the proxy
    std::vector<std::string> authorizations;
    lookup.server().Get("/_lookup_12_/server_list_12.txt", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string arguments = arguments_of(program.get());
        const std::lock_guard<std::mutex> guard(lock);
        arguments_seen.push_back(arguments);
        authorizations.push_back(req.get_header_value("Authorization"));
        res.set_content(server_list_text, "text/plain");
    });
    const std::string https = standin->https_base().substr(std::string_view("https://").size());
    const std::vector<given_credential> given = {
        { plain_lookup, "--lookup_server", plain_lookup.address("127.0.0.1:" + std::to_string(lookup.port())) },
        { plain_signing, "--signing_server", plain_signing.address(https, "https://") },
        { quote_and_blank, "--proxy", quote_and_blank.address(proxy.host()) },
    };
    proxy.require_credentials(std::string(quote_and_blank.user) + ":" + std::string(quote_and_blank.password));
    std::vector<std::string> options = { "--ca_bundle=" + shared_test_ca().ca_cert };
    for (const given_credential& g : given)
        options.push_back(g.way_in + "=" + g.address);
    const std::vector<way_out> ways_out
        = run_diagnostics(options, {}, [&started](pid_t pid) { started.set_value(pid); });

    const std::string& report = ways_out[0].text;
    ASSERT_EQ(arguments_seen.size(), 2u) << "once through the proxy, once without it\n" << report;
    EXPECT_TRUE(proxy_was_sent(proxy, quote_and_blank)) << report;
    const auto [header, basic]
        = httplib::make_basic_authentication_header(std::string(plain_lookup.user), std::string(plain_lookup.password));
    EXPECT_EQ(authorizations, std::vector<std::string>(2, basic));
    for (const given_credential& g : given) {
        const std::string shown = with_password_hidden(g.way_in + "=" + g.address, g.credential);
        EXPECT_NE(arguments_seen[0].find('\0' + shown + '\0'), std::string::npos) << shown;
    }
    expect_hidden(given, { { "the program's arguments", arguments_seen[0] } });
}

// The proxy variables of the environment, one without a scheme, as libcurl reads them: its trace names the
// variable it used, and the proxy got the credentials of both.
TEST_F(console_program_fixture, the_diagnostics_show_no_credential_of_the_proxy_variables)
{
    const std::vector<given_credential> given = {
        { no_scheme_environment, "http_proxy", no_scheme_environment.address(proxy.host()) },
        { percent_encoded, "https_proxy", percent_encoded.address(proxy.host()) },
    };
    const std::vector<way_out> ways_out
        = run_diagnostics({ "--lookup_server=" + standin->http_base(), "--signing_server=" + standin->https_base(),
                              "--ca_bundle=" + shared_test_ca().ca_cert },
            { { given[0].way_in, given[0].address }, { given[1].way_in, given[1].address } });

    EXPECT_TRUE(proxy_was_sent(proxy, no_scheme_environment)) << ways_out[0].text;
    EXPECT_TRUE(proxy_was_sent(proxy, percent_encoded)) << ways_out[0].text;
    expect_hidden(given, ways_out);
}

// The headless install with its services' addresses on the command line and its proxy in the environment, all of
// them with credentials: the install stops at the manifest the stand-in serves (no zip), and says why.
TEST_F(console_program_fixture, the_headless_install_shows_no_credential_of_its_command_line_or_environment)
{
    const std::string http = standin->http_host();
    const std::vector<given_credential> given = {
        { quote, "--lookup_server", quote.address(http) },
        { hash, "--signing_server", hash.address(http) },
        { percent_encoded, "--identity_server", percent_encoded.address(http) },
        { at_sign, "--staging_server", at_sign.address(http) },
        { no_scheme_environment, "http_proxy", no_scheme_environment.address(proxy.host()) },
    };
    std::vector<std::string> arguments
        = { HEADLESS_INSTALL_PROGRAM, "--install_folder=" + (folder / "home/Corvida 12"), "--no_known_installs" };
    for (size_t i = 0; i < 4; ++i)
        arguments.push_back(given[i].way_in + "=" + given[i].address);
    std::vector<way_out> ways_out;
    EXPECT_EQ(run(arguments, { { given[4].way_in, given[4].address } }, ways_out), 1)
        << ways_out[0].text << ways_out[1].text;

    // The server list and the manifest came through the environment's proxy.
    EXPECT_TRUE(proxy_was_sent(proxy, no_scheme_environment)) << ways_out[2].text;
    EXPECT_NE(ways_out[2].text.find("cannot unpack the manifest"), std::string::npos) << ways_out[2].text;
    expect_hidden(given, ways_out);
}

// Passwords that a reading cutting an address at the wrong mark takes apart, on the command line: services whose
// passwords hold a ':' before a '#', '?' or '/', a proxy whose password holds a quote and a blank, mirrors without a
// scheme, one with a blank in its password and one with a password of 250 characters. The report names each address
// it checked and runs its commands on the hosts after the user information; the proxy got its whole password.
TEST_F(console_program_fixture, the_diagnostics_read_every_address_of_their_command_line_whole)
{
    const std::string http = standin->http_host();
    const std::string https = standin->https_base().substr(std::string_view("https://").size());
    const std::string mirror = http + "/mirrors/m1/";
    const std::vector<given_credential> given = {
        { colon_hash, "--signing_server", colon_hash.address(https) },
        { colon_question_mark, "--staging_server", colon_question_mark.address(https) },
        { colon_slash, "--identity_server", colon_slash.address(https) },
        { quote_and_blank, "--proxy", quote_and_blank.address(proxy.host()) },
        { mirror_no_scheme, "--server", mirror_no_scheme.address(mirror) },
        { long_password, "--add_server",
            std::string(long_password.user) + ":" + std::string(long_password.password) + "@" + mirror },
    };
    std::vector<std::string> options
        = { "--lookup_server=" + standin->http_base(), "--ca_bundle=" + shared_test_ca().ca_cert };
    for (const given_credential& g : given)
        options.push_back(g.way_in + "=" + g.address);
    const std::vector<way_out> ways_out = run_diagnostics(options, {});

    const std::string& report = ways_out[0].text;
    EXPECT_TRUE(proxy_was_sent(proxy, quote_and_blank)) << report;
    EXPECT_EQ(report.find("Refused host name"), std::string::npos) << report;
    EXPECT_NE(report.find("{redacted}@" + mirror + "build_200/directory.txt.zip"), std::string::npos) << report;
    expect_hidden(given, ways_out);
}

// The proxy variables with passwords that libcurl's own reading takes apart: an '@' before a '/', and, without a
// scheme, a blank, a ':' and an '@'. The program hands libcurl the proxies read whole, so both proxies get their
// whole passwords and no piece of one is named as a host.
TEST_F(console_program_fixture, the_diagnostics_read_the_proxy_variables_whole)
{
    const std::vector<given_credential> given = {
        { at_then_slash, "https_proxy", at_then_slash.address(proxy.host()) },
        { blank_colon_at, "http_proxy", blank_colon_at.address(proxy.host()) },
    };
    const std::vector<way_out> ways_out
        = run_diagnostics({ "--lookup_server=" + standin->http_base(), "--signing_server=" + standin->https_base(),
                              "--ca_bundle=" + shared_test_ca().ca_cert },
            { { given[0].way_in, given[0].address }, { given[1].way_in, given[1].address } });

    const std::string& report = ways_out[0].text;
    EXPECT_TRUE(proxy_was_sent(proxy, at_then_slash)) << report;
    EXPECT_TRUE(proxy_was_sent(proxy, blank_colon_at)) << report;
    EXPECT_EQ(report.find("Could not resolve proxy"), std::string::npos) << report;
    expect_hidden(given, ways_out);
}

// The headless install with the same shapes on its command line and in its environment: mirrors without a scheme, one
// with a quote and a blank, one with a blank, a service with a ':' before a '/', a proxy variable with an '@' before
// a '/'. The log echoes each option whole without its user information, and the proxy got its whole password.
TEST_F(console_program_fixture, the_headless_install_reads_every_address_of_its_command_line_whole)
{
    const std::string http = standin->http_host();
    const std::vector<given_credential> given = {
        { quote_and_blank, "--add_server",
            std::string(quote_and_blank.user) + ":" + std::string(quote_and_blank.password) + "@" + http + "/m2/" },
        { colon_slash, "--identity_server", colon_slash.address(http, "http://") },
        { mirror_no_scheme, "--server", mirror_no_scheme.address(http + "/mirrors/m1/") },
        { at_then_slash, "http_proxy", at_then_slash.address(proxy.host()) },
    };
    std::vector<std::string> arguments = { HEADLESS_INSTALL_PROGRAM, "--install_folder=" + (folder / "home/Corvida 12"),
        "--no_known_installs", "--lookup_server=" + standin->http_base() };
    for (size_t i = 0; i < 3; ++i)
        arguments.push_back(given[i].way_in + "=" + given[i].address);
    std::vector<way_out> ways_out;
    EXPECT_EQ(run(arguments, { { given[3].way_in, given[3].address } }, ways_out), 1)
        << ways_out[0].text << ways_out[1].text;

    const std::string& log = ways_out[2].text;
    EXPECT_TRUE(proxy_was_sent(proxy, at_then_slash)) << log;
    for (const std::string& line : { "'--server'='{redacted}@" + http + "/mirrors/m1/'",
             "'--add_server'='{redacted}@" + http + "/m2/'", "'--identity_server'='http://{redacted}@" + http + "'" })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    expect_hidden(given, ways_out);
}

// A proxy password that is an ordinary word of the sign-in address the program makes: the address is printed whole,
// as it is to be opened, and the proxy's user name and password stay hidden.
TEST_F(console_program_fixture, the_headless_sign_in_address_is_printed_whole_beside_an_ordinary_word_password)
{
    const std::vector<given_credential> given = {
        { ordinary_word, "https_proxy", ordinary_word.address(proxy.host()) },
    };
    const std::vector<std::string> arguments = { HEADLESS_INSTALL_PROGRAM, "--content_network",
        "--install_folder=" + (folder / "home/Corvida 12"), "--no_known_installs",
        "--lookup_server=" + standin->http_base(), "--identity_server=" + standin->https_base(),
        "--signing_server=" + standin->https_base(), "--ca_bundle=" + shared_test_ca().ca_cert,
        "--web_server_port=" + std::to_string(free_loopback_port()), "--sign_in_wait=1" };
    std::vector<way_out> ways_out;
    EXPECT_EQ(run(arguments, { { given[0].way_in, given[0].address } }, ways_out), 1)
        << ways_out[0].text << ways_out[1].text;

    const std::string& out = ways_out[0].text;
    EXPECT_NE(out.find("  " + standin->https_base() + "/oauth2/authorize?client_id="), std::string::npos) << out;
    // The word itself stands in the program's own address, the path of which is read apart from the rest.
    for (way_out& way : ways_out)
        for (size_t at = 0; (at = way.text.find("/oauth2/authorize?", at)) != std::string::npos;)
            way.text.replace(at, std::string_view("/oauth2/authorize?").size(), "/oauth2/?");
    expect_hidden(given, ways_out);
}

// ---- The windowed installer ---------------------------------------------------------------------------------------

// The windowed installer's sign-in browser with a proxy variable without a scheme, as libcurl takes one: what the
// browser engine's processes write goes out with the program's own output.
TEST(installer_output_secrets, a_proxy_variable_leaves_through_no_way_out_while_the_browser_runs)
{
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    temp_folder root;
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    forward_proxy proxy;
    ASSERT_TRUE(proxy.running());
    test_folder folder;
    for (const char* place : { "home", "data", "config", "cache", "desktop", "tmp" })
        ASSERT_TRUE(fs::create_directories(folder / place));
    const std::vector<given_credential> given = {
        { no_scheme_browser, "HTTPS_PROXY", no_scheme_browser.address(proxy.host()) },
    };
    folder.write("ui.txt",
        "I\n1000 Version\nCLI_SCRIPT\nclick \"Install an Corvida Product Purchase\"\n"
        "wait text \"Launch Login Browser\" 60\nclick \"Launch Login Browser\"\n"
        "wait browser \"Signed in as Test Pilot.\" 60\nbrowser close\nquit\n");
    const std::vector<std::string> arguments
        = { CORVIDA_INSTALLER_PROGRAM, "--telnet_port=0", "--lookup_server=" + standin->http_base(),
              "--identity_server=" + standin->https_base(), "--signing_server=" + standin->https_base(),
              "--ca_bundle=" + shared_test_ca().ca_cert, "--web_server_port=" + std::to_string(free_loopback_port()),
              "--no_known_installs", "--ui_script=" + (folder / "ui.txt") };
    const std::vector<std::string> environment
        = windowed_environment(xvfb, folder, { { given[0].way_in, given[0].address } });
    int status = -1;
    {
        program_run program(arguments, environment, folder.path(), folder / "out.txt", folder / "err.txt");
        ASSERT_TRUE(program.started());
        status = program.wait();
    }
    const std::string out = file_text(folder / "out.txt");
    const std::string err = file_text(folder / "err.txt");
    ASSERT_EQ(status, 0) << out << err;
    EXPECT_EQ(out.find("Test failed"), std::string::npos) << out;
    std::vector<way_out> ways_out = { { "standard output", out }, { "standard error", err },
        { "the log", file_text(folder / "desktop/Corvida Installer Log.txt") } };
    expect_hidden(given, ways_out);
}

// One run of the windowed installer on the test's own X server, every way in at once, each with a credential of
// its own: the services' addresses on the command line, a proxy variable of the environment, the proxy of the
// preferences file, the proxy box typed at the keyboard, by the UI script and by a telnet client. The settings'
// network diagnostics run twice: with the preferences' proxy, and with the box emptied, so that libcurl takes the
// environment's. Then the script's checks look for each credential's address and fail: each failure prints an
// alert and takes a screenshot named after it. The program's arguments are read as every local user may read them
// (/proc/PID/cmdline) while it waits for the telnet client.
TEST(installer_output_secrets, the_credentials_of_every_way_in_leave_through_no_way_out)
{
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    temp_folder root;
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    forward_proxy proxy;
    ASSERT_TRUE(proxy.running());
    test_folder folder;
    for (const char* place : { "home", "data", "config", "cache", "desktop", "tmp", "shots" })
        ASSERT_TRUE(fs::create_directories(folder / place));
    const int telnet_port = free_loopback_port();

    const std::string http = standin->http_host();
    const std::string by_hand_marker = "/typed-by-hand";
    const std::string by_telnet_marker = "/typed-over-telnet";
    const std::vector<given_credential> given = {
        { quote, "--lookup_server", quote.address(http) },
        { plain_window_signing, "--signing_server", plain_window_signing.address(http) },
        { hash, "--staging_server", hash.address(http) },
        // The identity service is HTTPS.
        { percent_encoded, "--identity_server",
            percent_encoded.address(standin->https_base().substr(std::string_view("https://").size()), "https://") },
        { no_scheme_environment, "the environment's http_proxy", no_scheme_environment.address(proxy.host()) },
        { no_scheme_preferences, "the preferences file", no_scheme_preferences.address(proxy.host()) },
        { question_mark, "the proxy box at the keyboard", question_mark.address(proxy.host() + by_hand_marker) },
        { no_scheme, "the proxy box by the script's type", no_scheme.address("127.0.0.1:3128") },
        { second_quote, "the proxy box by the script's type", second_quote.address("127.0.0.1:3128") },
        { at_sign, "the proxy box by the script's type", at_sign.address("127.0.0.1:3128") },
        { at_then_slash, "the proxy box by the script's type", at_then_slash.address("127.0.0.1:3128") },
    };
    folder.write("data/Corvida Installer.prf", "I\n10 Version\n_proxy_host " + given[5].address + "\n");

    std::string script = "I\n1000 Version\nCLI_SCRIPT\n"
                         "test \"secrets\"\n"
                         "wait text \"What would you like to install?\" 60\n"
                         "click \"button_settings_gray\"\n"
                         "wait text \"INSTALLER SETTINGS\" 30\n";
    const std::string diagnostics = "click \"Network diagnostics\"\n"
                                    "wait text \"COLLECT DIAGNOSTIC DATA?\" 30\n"
                                    "click \"Start\"\n"
                                    "wait text \"NETWORK DIAGNOSTIC DATA HAS BEEN COLLECTED\" 120\n"
                                    "click \"OK\"\n"
                                    "wait text \"INSTALLER SETTINGS\" 30\n";
    const std::string empty_box = "click \"Network proxy host text_box\"\npress select_all\npress backspace\n";
    // The diagnostics with the preferences' proxy; then the box is the keyboard's until the test has typed.
    script += diagnostics + empty_box + "wait text \"" + by_hand_marker + "\" 120\npress enter\n";
    // The box emptied: the diagnostics again, through the environment's proxy.
    script += empty_box + "press enter\n" + diagnostics;
    // The script types four proxies, then waits while a telnet client works, and empties the box after it.
    for (const given_credential& g : { given[7], given[8], given[9], given[10] })
        script += empty_box + "type \"" + g.address + "\"\npress enter\n";
    script += "wait text \"" + by_telnet_marker + "\" 120\npress enter\n" + empty_box + "press enter\n";
    // Each check fails: an alert and a screenshot named after the address.
    for (size_t i = 0; i < given.size(); ++i)
        script += "subtest \"alert " + std::to_string(i) + "\"\nwait text \"" + given[i].address + "\" 0.1\n";
    script += "end\nquit\n";
    folder.write("ui.txt", script);

    const std::vector<std::string> arguments
        = { CORVIDA_INSTALLER_PROGRAM, "--telnet_port=" + std::to_string(telnet_port),
              "--lookup_server=" + given[0].address, "--signing_server=" + given[1].address,
              "--staging_server=" + given[2].address, "--identity_server=" + given[3].address,
              "--ca_bundle=" + shared_test_ca().ca_cert, "--web_server_port=" + std::to_string(free_loopback_port()),
              "--no_known_installs", "--ui_script=" + (folder / "ui.txt") };
    const std::vector<std::string> environment
        = windowed_environment(xvfb, folder, { { "http_proxy", given[4].address } });
    const std::string out_path = folder / "out.txt";
    const std::string report_path = folder / "desktop/Corvida Network Diagnostics.txt";
    const std::string first_report_path = folder / "report through the preferences' proxy.txt";
    std::string transcript;
    std::string arguments_shown; // what every local user read of the running program's arguments
    int status = -1;
    {
        program_run program(arguments, environment, folder / "shots", out_path, folder / "err.txt");
        ASSERT_TRUE(program.started());
        const auto announced = [&](const std::string& marker) {
            return wait_for(
                       [&] {
                           return file_text(out_path).find("Executing:     wait text " + marker + " 120\n")
                               != std::string::npos
                               || !program.running();
                       },
                       step_limit)
                && program.running();
        };

        // The first report is in place (the script saw the diagnostics end); it is kept before the second comes.
        ASSERT_TRUE(announced(by_hand_marker)) << file_text(out_path);
        ASSERT_EQ(::rename(report_path.c_str(), first_report_path.c_str()), 0) << report_path;
        // The box has the focus: the keys of a user at the keyboard.
        x_test_client keyboard(xvfb.name());
        ASSERT_TRUE(keyboard.connected());
        ASSERT_TRUE(keyboard.find_largest_window());
        keyboard.move_pointer(keyboard.window_bounds().width / 2, keyboard.window_bounds().height / 2);
        keyboard.type_text(given[6].address);

        // A telnet user: a check that names the box by the proxy's host (and so quotes it hidden), a line no command
        // takes, and a proxy typed into the box (a staging server's address: the box takes any text).
        ASSERT_TRUE(announced(by_telnet_marker)) << file_text(out_path);
        arguments_shown = arguments_of(program.pid());
        telnet_user telnet(telnet_port);
        ASSERT_TRUE(telnet.connected());
        EXPECT_TRUE(telnet.wait_for_text("\xFF\xFB\x01"));
        for (const std::string& line : { std::string("expect text \"127.0.0.1:3128\""), given[5].address,
                 std::string("click \"Network proxy host text_box\""), std::string("press select_all"),
                 "type \"" + given[2].address + by_telnet_marker + "\"" })
            EXPECT_TRUE(telnet.run_line(line)) << line << "\n" << telnet.received();
        transcript = telnet.transcript();
        status = program.wait();
    }

    const std::string out = file_text(out_path);
    const std::string err = file_text(folder / "err.txt");
    const std::string log = file_text(folder / "desktop/Corvida Installer Log.txt");
    const std::string first_report = file_text(first_report_path);
    const std::string second_report = file_text(report_path);
    ASSERT_EQ(status, 0) << out << err;

    // Every way in took: the proxies of the preferences and of the environment carried their credentials to the
    // proxy, each report is whole, the box got the keyboard's text, the telnet client's and the script's, and every
    // check failed with an alert and a screenshot.
    EXPECT_TRUE(proxy_was_sent(proxy, no_scheme_preferences)) << first_report;
    EXPECT_TRUE(proxy_was_sent(proxy, no_scheme_environment)) << second_report;
    EXPECT_NE(first_report.find("Network diagnostics complete"), std::string::npos) << first_report;
    EXPECT_NE(second_report.find("Network diagnostics complete"), std::string::npos) << second_report;
    EXPECT_NE(lines_holding(log, { "Proxy host set to \"" }).find(by_hand_marker), std::string::npos) << log;
    EXPECT_NE(log.find("Proxy host set to \"\""), std::string::npos) << log;
    EXPECT_NE(transcript.find("Test succeeded: found \"********\" in INSTALLER SETTINGS->Network proxy host"),
        std::string::npos)
        << transcript;
    EXPECT_NE(transcript.find("Command not found: "), std::string::npos) << transcript;
    const std::string alerts = alert_lines(out, log);
    std::vector<way_out> ways_out
        = { { "standard output", out }, { "standard error", err }, { "the log", log }, { "the alerts", alerts },
              { "the telnet client", transcript }, { "the report through the preferences' proxy", first_report },
              { "the report through the environment's proxy", second_report } };
    read_tree(folder.path(), ways_out, [&](const fs::path& path) {
        // The files the test wrote or read above.
        for (const std::string& own : { std::string("data/Corvida Installer.prf"), std::string("ui.txt"),
                 std::string("out.txt"), std::string("err.txt"), std::string("desktop/Corvida Installer Log.txt"),
                 std::string("desktop/Corvida Network Diagnostics.txt"),
                 std::string("report through the preferences' proxy.txt") })
            if (path == fs::path(folder / own))
                return false;
        return true;
    });
    EXPECT_EQ(count_of(out, "Test failed: In file "), given.size()) << out;
    // Hidden credentials may give two checks' screenshots one name: each check took one.
    EXPECT_EQ(count_of(err, "Executing:     screenshot Expected text "), given.size()) << err;
    EXPECT_NE(ways_out.back().text.find("/shots/Expected text "), std::string::npos) << ways_out.back().text;
    // The services' options as they were given, but for their passwords.
    for (size_t i = 0; i < 4; ++i) {
        const std::string shown = with_password_hidden(arguments[2 + i], given[i].credential);
        EXPECT_NE(arguments_shown.find('\0' + shown + '\0'), std::string::npos) << shown;
    }
    ways_out.push_back({ "the program's arguments", arguments_shown });
    expect_hidden(given, ways_out);
}
