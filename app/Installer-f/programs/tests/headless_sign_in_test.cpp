// A content-network install with the account signed in without a window: the headless install program runs as
// its own process against the stand-in services on loopback, prints the identity service's sign-in address, and
// the test's HTTP client plays the browser: it opens the address, takes the identity service's redirect to the
// program's loopback listener and follows it. The program then fetches the manifest and every file through
// addresses the signing service signed for the account's access token.

#include "tools/standin_build.h"
#include "tools/testing/connection_churn_flood.h"
#include "tools/testing/forward_proxy.h"
#include "tools/testing/held_request_flood.h"
#include "tools/testing/loopback_port.h"
#include "tools/testing/slow_client_flood.h"
#include "tools/testing/slow_reader_flood.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/xvfb_display.h"
#include "tools/testing/zip_test_support.h"
#include "tools/tests/standin_test_support.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> build_300 = {
    { "Corvida 12.bin", random_bytes(70000, 7) },
    { "Aircraft/Glider/Glider.acf", random_bytes(120000, 8) },
    { "Read Me.txt", "read me, build 300" },
};

int mode_of(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// The program as a child whose output the test reads line by line while it runs.
// The port of a redirect to the loopback listener, "http://127.0.0.1:<port>/...".
uint16_t loopback_port_of(const std::string& location)
{
    const std::string loopback = "http://127.0.0.1:";
    const size_t slash = location.find('/', loopback.size());
    return static_cast<uint16_t>(std::stoi(location.substr(loopback.size(), slash - loopback.size())));
}

// What the running program (found by the log folder on its command line) holds: its open descriptors, the most
// it may have, and its resident memory.
struct program_resources {
    size_t descriptors = 0;
    size_t descriptor_limit = 0;
    size_t resident_kib = 0;
};

// A file of /proc as it reads now; empty, or cut short, when its process ends meanwhile.
std::string read_proc_file(const fs::path& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The /proc folder of the running program, found by the log folder on its command line (not the shell's, nor the
// time limit's, which start it with the same arguments).
std::optional<fs::path> proc_folder_of_program(const std::string& log_folder)
{
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string command = read_proc_file(it->path() / "cmdline");
        if (command.rfind(std::string(HEADLESS_INSTALL_PROGRAM) + '\0', 0) == 0
            && command.find("--log_folder=" + log_folder) != std::string::npos)
            return it->path();
    }
    return std::nullopt;
}

std::optional<program_resources> resources_of_program(const std::string& log_folder)
{
    const std::optional<fs::path> folder = proc_folder_of_program(log_folder);
    if (!folder)
        return std::nullopt;
    program_resources held;
    std::error_code listing;
    for (fs::directory_iterator fd(*folder / "fd", listing); !listing && fd != fs::directory_iterator();
         fd.increment(listing))
        ++held.descriptors;
    const std::string limits = read_proc_file(*folder / "limits");
    const size_t files = limits.find("Max open files");
    if (files != std::string::npos)
        held.descriptor_limit = std::strtoull(limits.c_str() + files + std::strlen("Max open files"), nullptr, 10);
    const std::string status = read_proc_file(*folder / "status");
    const size_t resident = status.find("VmRSS:");
    if (resident != std::string::npos)
        held.resident_kib = std::strtoull(status.c_str() + resident + std::strlen("VmRSS:"), nullptr, 10);
    return held;
}

class running_program {
public:
    explicit running_program(const std::string& command)
        : m_pipe(::popen(command.c_str(), "r"))
    {
    }
    ~running_program() { (void)finish(); }

    // The next line of output (without its line feed), or nothing once the program has closed its output.
    std::optional<std::string> next_line()
    {
        if (!m_pipe)
            return std::nullopt;
        std::string line;
        int c = 0;
        while ((c = std::fgetc(m_pipe)) != EOF && c != '\n')
            line.push_back(static_cast<char>(c));
        if (c == EOF && line.empty())
            return std::nullopt;
        m_output += line + "\n";
        return line;
    }

    // Reads the rest of the output and returns the exit status.
    int finish()
    {
        if (!m_pipe)
            return m_status;
        while (next_line()) { }
        const int status = ::pclose(m_pipe);
        m_pipe = nullptr;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

    const std::string& output() const { return m_output; }

private:
    FILE* m_pipe = nullptr;
    int m_status = -1;
    std::string m_output;
};

class headless_sign_in : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(standin.ok());
        write_tree(tree.path(), build_300);
        standin_build_options options;
        options.root = root.path();
        options.builds = { { 300, tree.path() } };
        options.rules = { { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());
        ASSERT_TRUE(standin_write_server_lists(options, result, 1).ok());
        const std::string text = read_whole_file(root / "server_list_12_300.txt");
        standin->set_server_list_text(
            standin_expand_placeholders(text, standin->http_host(), standin->https_base() + "/cdn"));
    }

    std::string install_folder() const { return folder / "Games/Corvida 12/"; }

    // The command line; the program's private folders (data and temporary) lie in the test's folder.
    std::string command(const std::string& extra = {})
    {
        return "env -u DISPLAY HOME='" + folder.path() + "' XDG_DATA_HOME='" + (folder / "data") + "' TMPDIR='"
            + tmp.path() + "' timeout -s KILL 120 '" + HEADLESS_INSTALL_PROGRAM
            + "' --content_network --lookup_server=http://" + standin->http_host()
            + " --identity_server=" + standin->https_base() + " --signing_server=" + standin->https_base()
            + " --ca_bundle='" + shared_test_ca().ca_cert + "' --install_folder='" + install_folder()
            + "' --log_folder='" + logs.path() + "' --web_server_port=" + std::to_string(free_loopback_port())
            + " --no_known_installs" + " --sign_in_wait=60 --debug_license_mgr " + extra + " 2>&1";
    }

    // Reads the output up to the printed sign-in address; empty when the program ended without one.
    static std::string sign_in_address(running_program& program)
    {
        bool next_is_address = false;
        while (const std::optional<std::string> line = program.next_line()) {
            if (next_is_address)
                return line->substr(line->find_first_not_of(' '));
            next_is_address = line->find("To sign in, open this address in a browser:") != std::string::npos;
        }
        return {};
    }

    // What a browser does with the address: the identity service answers with a redirect to the loopback
    // listener, which the browser follows, writing its request at once or `written_after` its connect. Returns the
    // listener's status (0 when the listener closed the connection unanswered).
    int play_browser(const std::string& address, const std::function<std::string(std::string)>& edit_redirect = {},
        std::chrono::milliseconds written_after = std::chrono::milliseconds(0))
    {
        const std::string base = standin->https_base();
        EXPECT_EQ(address.rfind(base + "/oauth2/authorize?", 0), 0u) << address;
        std::unique_ptr<httplib::SSLClient> identity = standin.https();
        const httplib::Result authorize = identity->Get(address.substr(base.size()));
        if (!authorize || authorize->status != 302)
            return -1;
        std::string location = authorize->get_header_value("Location");
        if (edit_redirect)
            location = edit_redirect(location);
        const std::string loopback = "http://127.0.0.1:";
        EXPECT_EQ(location.rfind(loopback, 0), 0u) << location;
        if (written_after.count() > 0)
            return browser_redirect_status_written_after(
                loopback_port_of(location), location.substr(location.find('?') + 1), written_after);
        httplib::Client listener("127.0.0.1", loopback_port_of(location));
        const httplib::Result redirect = listener.Get(location.substr(location.find('/', loopback.size())));
        return redirect ? redirect->status : -1;
    }

    // The program ends, with `flood`'s clients at the listener until then, signed in through one code grant.
    template <class flood_type> void expect_one_sign_in_by_the_end(running_program& program, flood_type& flood)
    {
        const int status = program.finish();
        flood.stop();
        ASSERT_EQ(status, 0) << program.output();
        EXPECT_NE(program.output().find("Signed in as Test Pilot."), std::string::npos) << program.output();
        EXPECT_EQ(standin->identity().code_grants_served(), 1);
    }

    std::string log_text() const { return read_whole_file(logs / "Corvida Installer Log.txt"); }

    // The same run as one the test can signal as a terminal or a service manager signals it: the shell writes its
    // process id and becomes the time limit's `timeout`, which hands a signal it gets to the program alone
    // (--foreground) and exits with the program's status.
    std::string signalled_command(const std::string& pid_file)
    {
        std::string line = command();
        const std::string limit = "timeout -s KILL 120 ";
        line.replace(line.find(limit), limit.size(), "timeout --foreground -s KILL 120 ");
        return "echo $$ > '" + pid_file + "'; exec " + line;
    }

    test_folder folder;
    temp_folder tree, root, logs, tmp;
    running_standin standin { root.path() };
};

} // namespace

TEST_F(headless_sign_in, installs_from_the_content_network_with_the_account_signed_in_through_the_browser)
{
    std::string code;
    {
        running_program program(command());
        const std::string address = sign_in_address(program);
        ASSERT_FALSE(address.empty()) << program.output();
        EXPECT_EQ(play_browser(address,
                      [&code](std::string location) {
                          const size_t at = location.find("code=") + 5;
                          code = location.substr(at, location.find('&', at) - at);
                          return location;
                      }),
            200);
        ASSERT_EQ(program.finish(), 0) << program.output();
        EXPECT_NE(program.output().find("Signed in as Test Pilot."), std::string::npos) << program.output();
        EXPECT_NE(program.output().find("The installation matches build 300."), std::string::npos) << program.output();
    }
    for (const auto& [path, content] : build_300)
        EXPECT_TRUE(folder.read("Games/Corvida 12/" + path) == content) << path;

    // One code grant; the manifest and every archive came from the content network through signed addresses,
    // and the mirrors served nothing.
    EXPECT_EQ(standin->identity().code_grants_served(), 1);
    int signing = 0, content = 0;
    for (const standin_request_record& r : standin->requests()) {
        EXPECT_NE(r.path.rfind("/mirrors/", 0), 0u) << r.path;
        if (r.path == "/v1/sim-download") {
            ++signing;
            EXPECT_EQ(r.status, 200);
        }
        if (r.path.rfind("/cdn/", 0) == 0) {
            ++content;
            EXPECT_EQ(r.status, 200) << r.path;
        }
    }
    EXPECT_GE(signing, 2); // the manifest, then the files
    EXPECT_EQ(content, 4); // the manifest, the Aircraft folder's zip, and the two files of their own

    // The account's store went with the new installation, private; neither the code nor a token is in the log.
    const std::string store = install_folder() + "Output/store/";
    EXPECT_EQ(mode_of(store), 0700);
    EXPECT_EQ(mode_of(store + "ident_token.prf"), 0600);
    const std::string log = log_text();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_NE(log.find("Accepting user"), std::string::npos);

    // A second run finds the account signed in and prints no address.
    running_program again(command("--modified_files=keep"));
    ASSERT_EQ(again.finish(), 0) << again.output();
    EXPECT_NE(again.output().find("Signed in as Test Pilot (from an earlier sign-in)."), std::string::npos)
        << again.output();
    EXPECT_EQ(again.output().find("To sign in"), std::string::npos) << again.output();
    EXPECT_EQ(standin->identity().code_grants_served(), 1);
}

// Any local user may hold the loopback listener with slow clients: more connections than it answers at once, each
// trickling a byte of a head it never ends and reconnecting when closed. They start before the browser follows the
// redirect, so they are ahead of it, and run until the program has ended; the sign-in still completes.
TEST_F(headless_sign_in, signs_in_while_slow_clients_flood_the_loopback_listener)
{
    running_program program(command());
    const std::string address = sign_in_address(program);
    ASSERT_FALSE(address.empty()) << program.output();
    std::optional<slow_client_flood> flood;
    EXPECT_EQ(play_browser(address,
                  [&flood](std::string location) {
                      flood.emplace(loopback_port_of(location), 48);
                      return location;
                  }),
        200);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->connected_at_start(), 48u);
    expect_one_sign_in_by_the_end(program, *flood);
}

// Local clients that hold whole requests whose heads a server may read two ways, forty of each, all made before the
// browser follows the redirect: each is answered at once, none keeps a worker, and the install goes through.
TEST_F(headless_sign_in, signs_in_while_clients_hold_requests_whose_heads_read_two_ways)
{
    running_program program(command());
    const std::string address = sign_in_address(program);
    ASSERT_FALSE(address.empty()) << program.output();
    std::optional<held_request_flood> flood;
    EXPECT_EQ(play_browser(address,
                  [&flood](std::string location) {
                      flood.emplace(loopback_port_of(location), ambiguous_request_texts(), 40);
                      return location;
                  }),
        200);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->unanswered(), 0u);
    expect_one_sign_in_by_the_end(program, *flood);
}

// Local clients that name thousands of ranges in requests the listener refuses and never read a byte of the
// answers, more of them than it answers at once, reconnecting whenever closed, all made before the browser
// follows the redirect and running until the program has ended: none of them holds a worker, the redirect is
// answered at once and the install goes through.
TEST_F(headless_sign_in, signs_in_while_clients_never_read_their_answers)
{
    running_program program(command());
    const std::string address = sign_in_address(program);
    ASSERT_FALSE(address.empty()) << program.output();
    std::optional<slow_reader_flood> flood;
    EXPECT_EQ(play_browser(address,
                  [&flood](std::string location) {
                      flood.emplace(loopback_port_of(location), 40);
                      return location;
                  }),
        200);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->answered_at_start(), 40u);
    expect_one_sign_in_by_the_end(program, *flood);
}

// Local processes that open connections faster than the listener looks at them (four of them, six hundred
// connections each, every one sending the beginning of a request it never ends and opened again as soon as it is
// closed), from before the browser follows the redirect: every one of the browser's requests sent meanwhile with a
// state of another sign-in gets its refusal, the browser's own redirect is answered 200 at its first try, and the
// install goes through once the flood has ended.
TEST_F(headless_sign_in, signs_in_while_processes_open_connections_faster_than_the_listener_looks_at_them)
{
    running_program program(command());
    const std::string address = sign_in_address(program);
    ASSERT_FALSE(address.empty()) << program.output();
    constexpr size_t processes = 4;
    constexpr size_t foreign = 128;
    std::optional<connection_churn_flood> flood;
    std::map<int, size_t> refused; // statuses by count; 0 counts the requests closed without an answer
    EXPECT_EQ(play_browser(address,
                  [&](std::string location) {
                      flood.emplace(loopback_port_of(location), processes, 600);
                      refused = foreign_redirect_statuses(loopback_port_of(location), location, foreign);
                      return location;
                  }),
        200);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->churning_at_start(), processes);
    EXPECT_EQ(refused, (std::map<int, size_t> { { 400, foreign } }));
    flood->stop();
    expect_one_sign_in_by_the_end(program, *flood);
}

// A connection gets its time, and a flood waits its turn: local processes keep connections to the loopback listener
// that send nothing (as many as a watch of 64 holds, just more, and by the thousand), a byte of a head at a time,
// heads they never end, or whole requests, each opened again as soon as it is closed, from before the browser follows
// the redirect. Requests of another sign-in written at once and tens or hundreds of milliseconds after their connect
// are every one refused (none closed unanswered), the browser's own redirect, written 300 ms after its connect, is
// answered 200 at its first try, and the install goes through. The program, started with the low soft descriptor
// limit a desktop session gives, has raised it to the hard one; meanwhile it holds no more than half the descriptors
// it may have, and its memory grows by no more than
// listener_flood_memory_allowance_kib.
TEST_F(headless_sign_in, every_browser_request_is_answered_and_the_sign_in_completes_whatever_a_flood_does)
{
    for (const listener_flood_case& c : listener_flood_cases()) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each run signs in anew: neither the installation nor the private data folder keeps the account's store.
        fs::remove_all(install_folder(), ignored);
        fs::remove_all(folder / "data", ignored);
        const int grants = standin->identity().code_grants_served();
        rlimit files {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        running_program program("prlimit --nofile=1024: " + command());
        const std::string address = sign_in_address(program);
        ASSERT_FALSE(address.empty()) << program.output();
        std::optional<listener_flood> flood;
        std::vector<int> foreign;
        std::optional<program_resources> before;
        std::optional<program_resources> held;
        EXPECT_EQ(play_browser(
                      address,
                      [&](std::string location) {
                          const uint16_t port = loopback_port_of(location);
                          before = resources_of_program(logs.path());
                          flood.emplace(port, c);
                          foreign = redirect_statuses_written_after(
                              port, redirect_query_with_state(location, "foreign"), browser_write_delays);
                          held = resources_of_program(logs.path());
                          return location;
                      },
                      std::chrono::milliseconds(300)),
            200);
        ASSERT_TRUE(flood);
        EXPECT_TRUE(flood->started());
        EXPECT_EQ(foreign, std::vector<int>(std::size(browser_write_delays), 400))
            << "statuses of the requests written 0, 40, 200 and 700 ms after their connect";
        ASSERT_TRUE(before && held);
        EXPECT_EQ(held->descriptor_limit, files.rlim_max);
        EXPECT_LT(held->descriptors, held->descriptor_limit / 2);
        EXPECT_LT(held->resident_kib, before->resident_kib + listener_flood_memory_allowance_kib)
            << "resident before the flood " << before->resident_kib << " KiB, during it " << held->resident_kib;
        flood->stop();
        ASSERT_EQ(program.finish(), 0) << program.output();
        EXPECT_NE(program.output().find("Signed in as Test Pilot."), std::string::npos) << program.output();
        EXPECT_EQ(standin->identity().code_grants_served(), grants + 1);
    }
}

// The proxy of the environment has a password that is an ordinary word of the sign-in address, its path's last
// word: the address is printed whole, as the browser is to get it, the browser opens it and the sign-in goes
// through, the program's requests through the proxy with that password. The password shows nowhere else.
TEST_F(headless_sign_in, a_proxy_password_that_is_a_word_of_the_sign_in_address_leaves_the_address_whole)
{
    forward_proxy proxy;
    ASSERT_TRUE(proxy.running());
    running_program program(
        "env -u no_proxy -u NO_PROXY https_proxy='http://pilot:authorize@" + proxy.host() + "' " + command());
    const std::string address = sign_in_address(program);
    ASSERT_FALSE(address.empty()) << program.output();
    EXPECT_EQ(play_browser(address), 200);
    ASSERT_EQ(program.finish(), 0) << program.output();
    EXPECT_NE(program.output().find("Signed in as Test Pilot."), std::string::npos) << program.output();
    EXPECT_EQ(standin->identity().code_grants_served(), 1);
    const std::vector<std::string> sent = proxy.credentials();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "pilot:authorize"), sent.end());
    EXPECT_EQ(program.output().find("pilot:authorize"), std::string::npos) << program.output();
    EXPECT_EQ(log_text().find("pilot:authorize"), std::string::npos);
}

// Every local user may read a running program's arguments (ps, /proc/PID/cmdline). While the program waits for the
// sign-in, the passwords of its services' addresses are gone from them, every other byte of each argument as it was
// given; the run had read them before: it signs in and installs through those services, and the lookup server got
// the credentials.
TEST_F(headless_sign_in, its_arguments_show_no_password_while_it_waits_for_the_sign_in)
{
    const std::string https_host = standin->https_base().substr(std::string_view("https://").size());
    const std::string lookup = "--lookup_server=http://pilot:L00kupPa55@" + standin->http_host();
    const std::string signing = "--signing_server=https://pilot:S1gnPa55@" + https_host;
    // A later value of an option wins over the fixture's own.
    running_program program(command(lookup + " " + signing));
    const std::string address = sign_in_address(program);
    ASSERT_FALSE(address.empty()) << program.output();
    const std::optional<fs::path> running = proc_folder_of_program(logs.path());
    ASSERT_TRUE(running) << "the program is not running";
    const std::string arguments = read_proc_file(*running / "cmdline");
    for (const char* password : { "L00kupPa55", "S1gnPa55" })
        EXPECT_EQ(arguments.find(password), std::string::npos) << password;
    for (const std::string& shown : { "--lookup_server=http://pilot:**********@" + standin->http_host(),
             "--signing_server=https://pilot:********@" + https_host })
        EXPECT_NE(arguments.find('\0' + shown + '\0'), std::string::npos) << shown;

    EXPECT_EQ(play_browser(address), 200);
    ASSERT_EQ(program.finish(), 0) << program.output();
    EXPECT_NE(program.output().find("Signed in as Test Pilot."), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("The installation matches build 300."), std::string::npos) << program.output();
    bool lookup_credentials = false;
    for (const standin_request_record& r : standin->requests())
        lookup_credentials |= !r.tls && r.header("Authorization") == "Basic {redacted}";
    EXPECT_TRUE(lookup_credentials);
}

TEST_F(headless_sign_in, a_foreign_redirect_is_refused_and_a_refused_code_fails_the_run_before_any_download)
{
    running_program program(command());
    const std::string address = sign_in_address(program);
    ASSERT_FALSE(address.empty()) << program.output();

    // A redirect carrying another state is refused by the program's listener (answered 400), and the program goes
    // on waiting for its own.
    EXPECT_EQ(play_browser(address,
                  [](std::string location) {
                      const size_t at = location.find("state=") + 6;
                      return location.substr(0, at) + "someone-else";
                  }),
        400);
    EXPECT_EQ(standin->identity().code_grants_served(), 0);

    // Its own redirect with a code the identity service refuses ends the run.
    EXPECT_EQ(play_browser(address,
                  [](std::string location) {
                      const size_t at = location.find("code=") + 5;
                      location[at] = location[at] == '0' ? '1' : '0';
                      return location;
                  }),
        200);
    EXPECT_EQ(program.finish(), 1) << program.output();
    EXPECT_NE(program.output().find("the sign-in failed (invalid)"), std::string::npos) << program.output();
    EXPECT_NE(log_text().find("WEBSRV: A redirect without the awaited sign-in state was refused"), std::string::npos);
    for (const standin_request_record& r : standin->requests()) {
        EXPECT_NE(r.path, "/v1/sim-download");
        EXPECT_NE(r.path.rfind("/cdn/", 0), 0u) << r.path;
    }
    EXPECT_NE(log_text().find("Failed to get Access Token. Access Code is invalid!"), std::string::npos);
    EXPECT_FALSE(fs::exists(install_folder() + "Corvida 12.bin"));
}

// The windowed installer's new install from the content network, driven by a UI script on the test's own X
// server: the sign-in step's "Launch Login Browser" opens the program's browser window on the identity service's
// sign-in page, the script presses its "Sign in" button, waits for the login-complete page and closes the window;
// after the sign-in the install-information step fetches the manifest through an address the signing service
// signed for the account's token, so that the name-and-folder step follows. Nobody but the program's own web view
// plays the browser.
TEST_F(
    headless_sign_in, the_window_signs_in_through_its_browser_window_and_fetches_the_manifest_through_signed_addresses)
{
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    standin->identity().set_auto_approve(false);
    folder.write("ui.txt",
        "I\n1000 Version\nCLI_SCRIPT\nclick \"Install an Corvida Product Purchase\"\n"
        "wait text \"Launch Login Browser\" 60\nclick \"Launch Login Browser\"\n"
        "wait browser \"Account: test.pilot@example.invalid\" 60\nbrowser click \"Sign in\"\n"
        "wait browser \"Signed in as Test Pilot.\" 60\nwait text \"Your Corvida Account\" 60\nbrowser close\n"
        "click \"Continue\"\nwait text \"Installation Name\" 60\n"
        "quit\n");
    running_program program("env DISPLAY='" + xvfb.name() + "' HOME='" + folder.path() + "' XDG_DATA_HOME='"
        + (folder / "data") + "' XDG_CONFIG_HOME='" + (folder / "config") + "' XDG_CACHE_HOME='" + (folder / "cache")
        + "' XDG_DESKTOP_DIR='" + logs.path() + "' TMPDIR='" + tmp.path()
        + "' GSETTINGS_BACKEND=memory GIO_USE_VFS=local NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=disabled: "
        + "timeout -s KILL 240 '" + CORVIDA_INSTALLER_PROGRAM + "' --telnet_port=0 --lookup_server=http://"
        + standin->http_host() + " --identity_server=" + standin->https_base() + " --signing_server="
        + standin->https_base() + " --ca_bundle='" + shared_test_ca().ca_cert + "' --web_server_port="
        + std::to_string(free_loopback_port()) + " --no_known_installs --ui_script='" + (folder / "ui.txt") + "' 2>&1");
    ASSERT_EQ(program.finish(), 0) << program.output();
    const std::string output = program.output();
    EXPECT_EQ(output.find("Test failed"), std::string::npos) << output;
    EXPECT_EQ(standin->identity().code_grants_served(), 1);
    int signed_manifests = 0, sign_in_pages = 0;
    for (const standin_request_record& r : standin->requests()) {
        signed_manifests += r.path == "/v1/sim-download" && r.status == 200;
        sign_in_pages += r.method == "GET" && r.path == "/oauth2/authorize" && r.status == 200;
    }
    EXPECT_GE(signed_manifests, 1);
    EXPECT_EQ(sign_in_pages, 1);
    EXPECT_EQ(log_text().find("No frame timer"), std::string::npos) << log_text();
}

// SIGTERM, SIGINT and SIGHUP are answered alike whichever wait of the run they come in: while the program waits for the
// browser's sign-in and while it downloads after it, one line with the signal's word and what it left undone, and
// 128 + N, as a shell reports a program the signal ended; the run's work folder goes either way.
TEST_F(headless_sign_in, a_stop_signal_ends_the_run_alike_while_it_waits_for_the_sign_in_and_while_it_installs)
{
    struct signal_case {
        int signal;
        bool signed_in; // the browser has followed the redirect and the download is under way
        const char* line;
    };
    const signal_case cases[] = {
        { SIGTERM, false, "corvida-headless-install: terminated; nothing was installed\n" },
        { SIGINT, false, "corvida-headless-install: interrupted; nothing was installed\n" },
        { SIGTERM, true, "corvida-headless-install: terminated; the installation is not complete\n" },
        { SIGINT, true, "corvida-headless-install: interrupted; the installation is not complete\n" },
        // A closed terminal or a dropped remote session.
        { SIGHUP, false, "corvida-headless-install: terminated; nothing was installed\n" },
        { SIGHUP, true, "corvida-headless-install: terminated; the installation is not complete\n" },
    };
    // The signed files crawl, so that the download is surely under way when the signal comes.
    standin_fault crawl;
    crawl.path = "/cdn/*";
    crawl.kind = standin_fault_kind::slow;
    crawl.rate = 2000;
    crawl.count = 0;
    ASSERT_TRUE(standin->add_fault(crawl).ok());
    for (const signal_case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.signed_in ? " while installing" : " at the sign-in"));
        fs::remove_all(folder / "data");
        fs::remove_all(install_folder());
        const std::string pid_file = logs / "pid";
        fs::remove(pid_file);
        running_program program(signalled_command(pid_file));
        const std::string address = sign_in_address(program);
        ASSERT_FALSE(address.empty()) << program.output();
        if (c.signed_in) {
            ASSERT_EQ(play_browser(address), 200);
            bool downloading = false;
            while (const std::optional<std::string> line = program.next_line())
                if ((downloading = line->find("Downloading...") != std::string::npos))
                    break;
            ASSERT_TRUE(downloading) << program.output();
        }
        const std::string pid_text = read_whole_file(pid_file);
        ASSERT_FALSE(pid_text.empty());
        ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid_text)), c.signal), 0);
        EXPECT_EQ(program.finish(), 128 + c.signal) << program.output();
        EXPECT_NE(program.output().find(c.line), std::string::npos) << program.output();
        EXPECT_EQ(program.output().find("The installation matches"), std::string::npos) << program.output();
        std::error_code none;
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(tmp.path(), none))
            for (const fs::directory_entry& inner : fs::directory_iterator(entry.path(), none))
                left.push_back(inner.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string> {}) << "the run's work folder stays";
    }
}
