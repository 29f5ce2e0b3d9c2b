// The telnet server against real client sockets on 127.0.0.1: the negotiation bytes, key decoding, CR LF output,
// what a long line costs on the wire, clients that leave while their command runs, the caps on output and on
// connections, another user refused, a port already taken, no answer on any other address, and secret lines kept
// out of the history.
#include "core/CLI/CLI_script.h"
#include "core/CLI/tests/cli_telnet_client.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/debug/debug_log.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cli_telnet_testing;

namespace {

class long_command final : public CLI_command {
public:
    long_command(CLI_output_pipe* pipe, const std::vector<std::string>& words) : CLI_command(pipe, words) { }
    void per_frame() override { ++s_steps; }
    bool is_done() override { return s_steps >= 20; }
    static inline int s_steps = 0;
};
CLI_simple_factory<long_command> g_long_factory;

struct flood_command {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>&) const
    {
        static const std::string block(64 * 1024 - 1, 'f');
        pipe->printf("%s\n", block.c_str());
    }
};

int g_marks = 0;
struct mark_command {
    void operator()(CLI_output_pipe*, const std::vector<std::string>&) const { ++g_marks; }
};

struct failing_check {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>& words) const
    {
        cli_report_callable_expectation(pipe, words, "\"x\" visible", "\"x\" hidden", false, 0);
    }
};

// A command that takes a password: the words it was given.
std::vector<std::string> g_signed_in;
struct sign_in_command {
    void operator()(CLI_output_pipe*, const std::vector<std::string>& words) const { g_signed_in = words; }
};

// A command that learns only when it starts that its words are secret (as a text typed into a field that holds a
// credential is): it hides them then.
class late_secret_command final : public CLI_command {
public:
    late_secret_command(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words)
        , m_name(words.at(0))
    {
    }
    void announcing() override { hide_words_after({ m_name }); }
    void per_frame() override { }
    bool is_done() override { return true; }

private:
    std::string m_name;
};
CLI_simple_factory<late_secret_command> g_late_secret_factory;

// A command that runs until the test lets it end.
bool g_released = false;
class held_command final : public CLI_command {
public:
    held_command(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words)
    {
    }
    void per_frame() override { }
    bool is_done() override { return g_released; }
};
CLI_simple_factory<held_command> g_held_factory;

struct telnet_fixture : ::testing::Test {
    explicit telnet_fixture(const char* options = "--testing") : scope(options) { CLI_init(); }
    int port() const { return CLI_get_telnet_server()->port(); }
    cli_scope scope;
};

// A run that scripts drive, with a telnet client beside them.
struct telnet_script_run_fixture : telnet_fixture {
    telnet_script_run_fixture() : telnet_fixture("--ui_script=suite.txt") { }
};

} // namespace

TEST_F(telnet_fixture, a_client_types_a_command_and_reads_its_output_with_crlf)
{
    ASSERT_TRUE(CLI_get_telnet_server()->listening());
    telnet_client client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(frames_until(client, [&] { return client.received.size() >= negotiation.size(); }));
    for (int i = 0; i < 5; ++i)
        cli_frame();
    client.drain();
    EXPECT_EQ(client.received, negotiation) << "nothing else until the client types";

    // The client's answer to the negotiation is swallowed; a line ends with CR LF (the LF is ignored) or CR NUL.
    client.received.clear();
    client.send("\xFF\xFD\x01" "echo a\\nb\r\n");
    ASSERT_TRUE(frames_until_received(client, "a\r\nb\r\na\r\nb\r\n"));
    EXPECT_EQ(client.received, "echo a\\nb\r\nExecuting:     echo a\r\nb\r\na\r\nb\r\n");
    client.received.clear();
    client.send(std::string("echo x\r\0", 8));
    ASSERT_TRUE(frames_until_received(client, "x\r\nx\r\n"));
    EXPECT_EQ(client.received.find("Executing"), client.received.find("Executing:     echo x"));
    EXPECT_EQ(client.received.rfind("Executing"), client.received.find("Executing")) << "ran once";
}

TEST_F(telnet_fixture, cursor_keys_and_escapes_split_across_reads)
{
    telnet_client client(port());
    ASSERT_TRUE(frames_until_received(client, negotiation));
    client.received.clear();
    // "ech", left arrow sent in two pieces, then "o" inserted before the "h": a redraw of the line.
    client.send("ech\x1b");
    ASSERT_TRUE(frames_until_received(client, "ech"));
    client.send("[D");
    ASSERT_TRUE(frames_until_received(client, "\x1b[D"));
    client.send("o");
    // Only the change goes out: a blank inserted before the "h" (insert character), written over with the "o".
    ASSERT_TRUE(frames_until_received(client, "\x1b[@o"));
    // An unknown sequence ESC O A is consumed as ESC O (reported on standard output), then A is typed.
    client.received.clear();
    client.send("\x1bOA");
    ASSERT_TRUE(frames_until_received(client, "\x1b[@A"));
    // Home and a delete in the middle: one counted move and one delete character.
    client.received.clear();
    client.send("\x01\x1b[C\x7f");
    ASSERT_TRUE(frames_until_received(client, "\x1b[4D\x1b[C\x1b[D\x1b[P"));
    // Ctrl-E, backspace over everything (each at the end of the line: back, a blank, back), then Tab completes a
    // typed start with the bytes it adds.
    client.received.clear();
    client.send("\x05" + std::string(8, '\x7f') + "scri\t");
    ASSERT_TRUE(frames_until_received(client, "\x1b[4C\x1b[D \x1b[D\x1b[D \x1b[D\x1b[D \x1b[D\x1b[D \x1b[Dscript "));
}

TEST_F(telnet_fixture, a_long_line_costs_what_changed_over_the_wire)
{
    telnet_client client(port());
    ASSERT_TRUE(frames_until_received(client, negotiation));
    const std::string word(60000, 'x');
    client.send("echo " + word);
    ASSERT_TRUE(frames_until(client, [&] { return client.received.size() >= negotiation.size() + 5 + word.size(); }));
    client.received.clear();
    // Twenty Tabs on a line that is its own completion, then Home and a blank typed at the start.
    client.send(std::string(20, '\t') + "\x01 " + "\x05\rquit_not_a_command\r");
    ASSERT_TRUE(frames_until(client, [&] {
        return client.received.find("Command not found: 'quit_not_a_command'") != std::string::npos
            && client.received.find("Executing:     echo xxx") != std::string::npos;
    }));
    const size_t before_enter = client.received.find("\r\n");
    ASSERT_NE(before_enter, std::string::npos);
    EXPECT_EQ(client.received.substr(0, before_enter), "\x1b[60005D\x1b[@ \x1b[60005C")
        << "the Tabs wrote nothing; Home, the byte and End wrote a few bytes each";
}

TEST_F(telnet_fixture, a_client_that_leaves_mid_command_lets_it_finish_then_is_forgotten)
{
    CLI_register_command("long", &g_long_factory, "");
    long_command::s_steps = 0;
    auto client = std::make_unique<telnet_client>(port());
    ASSERT_TRUE(frames_until_received(*client, negotiation));
    client->send("long\r");
    ASSERT_TRUE(frames_until(*client, [&] { return long_command::s_steps > 0; }));
    client->close();
    ASSERT_TRUE(wait_for([&] {
        cli_frame();
        return CLI_get_telnet_server()->connection_count() == 0;
    }));
    EXPECT_GE(long_command::s_steps, 20) << "the command ran to its end before the connection went";
}

TEST_F(telnet_fixture, a_client_that_is_gone_ends_with_the_command_it_was_running)
{
    CLI_register_command("long", &g_long_factory, "");
    CLI_register_command("mark", new CLI_callable_command_factory<mark_command>(mark_command()), "");
    long_command::s_steps = 0;
    g_marks = 0;
    auto client = std::make_unique<telnet_client>(port());
    ASSERT_TRUE(frames_until_received(*client, negotiation));
    client->send("long\rmark\r");
    ASSERT_TRUE(frames_until(*client, [&] { return long_command::s_steps > 0; }));
    // The client resets the connection: it is gone, not merely done sending.
    client->reset();
    ASSERT_TRUE(wait_for([&] {
        cli_frame();
        return CLI_get_telnet_server()->connection_count() == 0;
    }));
    EXPECT_GE(long_command::s_steps, 20) << "the command it was running ran to its end";
    EXPECT_EQ(g_marks, 0) << "the line it had queued after it never started";
}

TEST_F(telnet_fixture, a_client_that_does_not_read_is_dropped_past_the_output_cap)
{
    test_folder logs;
    debug_log_init(logs.path());
    CLI_register_command("flood", new CLI_callable_command_factory<flood_command>(flood_command()), "");
    telnet_client client(port(), "127.0.0.1", 4096);
    ASSERT_TRUE(client.connected());
    // Each line prints 64 KiB; the client reads none of it and keeps asking for more. Past the cap the server lets
    // it go rather than keep the output for ever. How much the kernel's socket buffers take first differs between
    // machines, so the client sends until the server ends it, and the log says why it did.
    std::string lines;
    for (int i = 0; i < 16; ++i)
        lines += "flood\r";
    ASSERT_TRUE(wait_for([&] {
        client.send_some(lines);
        cli_frame();
        return CLI_get_telnet_server()->connection_count() == 0;
    }));
    client.drain_all();
    EXPECT_TRUE(client.closed_by_server);
    debug_log_flush_all();
    const std::string log = logs.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    EXPECT_NE(log.find("Telnet client dropped: it left more than"), std::string::npos) << log;
}

TEST_F(telnet_fixture, connections_past_the_cap_are_closed_at_once_with_one_log_line)
{
    test_folder logs;
    debug_log_init(logs.path());
    std::vector<std::unique_ptr<telnet_client>> clients;
    for (size_t i = 0; i < cli_telnet_max_connections; ++i) {
        clients.push_back(std::make_unique<telnet_client>(port()));
        ASSERT_TRUE(frames_until_received(*clients.back(), negotiation));
    }
    EXPECT_EQ(CLI_get_telnet_server()->connection_count(), cli_telnet_max_connections);
    for (int attempt = 0; attempt < 3; ++attempt) {
        telnet_client extra(port());
        ASSERT_TRUE(frames_until(extra, [&] { return extra.closed_by_server; }));
        EXPECT_EQ(extra.received, "Connection refused: too many clients are connected.\r\n");
    }
    EXPECT_EQ(CLI_get_telnet_server()->connection_count(), cli_telnet_max_connections);
    // A client that leaves makes room for the next one.
    clients.front()->close();
    ASSERT_TRUE(wait_for([&] {
        cli_frame();
        return CLI_get_telnet_server()->connection_count() < cli_telnet_max_connections;
    }));
    telnet_client next(port());
    ASSERT_TRUE(frames_until_received(next, negotiation));
    debug_log_flush_all();
    const std::string log = logs.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    size_t lines = 0;
    for (size_t at = log.find("Telnet server full"); at != std::string::npos;
         at = log.find("Telnet server full", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

TEST_F(telnet_fixture, another_user_is_refused_with_a_line_saying_why)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's client needs root to drop to user nobody in a child";
    test_reaper reaper(60);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int listening = port();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As user nobody: connect and hand everything the server says to the parent.
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(listening));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            ::_exit(3);
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            if (::write(out[1], buffer, static_cast<size_t>(n)) != n)
                ::_exit(4);
        ::_exit(n == 0 ? 0 : 5);
    }
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string said;
    bool ended = false;
    const bool done = wait_for([&] {
        cli_frame();
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) {
                said.append(buffer, static_cast<size_t>(n));
                continue;
            }
            ended = n == 0;
            return ended;
        }
    });
    if (!done)
        ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this system does not let the child become user nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(done) << "the server closed the connection";
    EXPECT_EQ(said,
        "Connection refused: this port serves only the user running the program (user id 0), and this connection "
        "comes from user id 65534.\r\n")
        << "no negotiation, no session";
    EXPECT_EQ(CLI_get_telnet_server()->connection_count(), 0u);

    // The program's own user is served as before.
    telnet_client own(port());
    ASSERT_TRUE(frames_until_received(own, negotiation));
}

TEST_F(telnet_fixture, a_second_server_on_the_port_fails_and_others_cannot_connect)
{
    testing::internal::CaptureStdout();
    CLI_telnet_server second(port());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to bind telnet socket\n");
    EXPECT_FALSE(second.listening());

    // Every IPv4 address of this machine but loopback is refused.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    int tried = 0;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) == 0)
            continue;
        telnet_client outsider(port(), text);
        EXPECT_FALSE(outsider.connected()) << text;
        ++tried;
    }
    ::freeifaddrs(list);
    if (tried == 0)
        GTEST_LOG_(INFO) << "this machine has no address but loopback";
}

TEST_F(telnet_fixture, a_script_started_by_a_client_reports_to_it_and_outlives_it_safely)
{
    test_folder folder;
    folder.write("s.txt", "I\n1000 Version\nCLI_SCRIPT\nwait 0.3\necho after\n");
    auto client = std::make_unique<telnet_client>(port());
    ASSERT_TRUE(frames_until_received(*client, negotiation));

    client->send("script " + (folder / "missing.txt") + "\r");
    ASSERT_TRUE(frames_until_received(*client, "ERROR: unable to read command line script"));
    client->send("script " + (folder / "s.txt") + "\r");
    ASSERT_TRUE(frames_until_received(*client, "Executing:     wait 0.3"));
    // The client leaves while the script waits: what the script prints later goes to standard output, never to
    // the connection that is gone.
    client->close();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(wait_for([] {
        cli_frame();
        return CLI_script_session() && !CLI_script_session()->busy();
    }));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("after\n"), std::string::npos);
}

TEST_F(telnet_script_run_fixture, a_failed_check_typed_by_a_client_is_told_to_it_and_the_script_goes_on)
{
    CLI_register_command("fail_check", new CLI_callable_command_factory<failing_check>(failing_check()), "");
    CLI_register_command("long", &g_long_factory, "");
    long_command::s_steps = -1000000; // held until the test lets it end
    alert_capture alerts;
    test_folder folder;
    recording_pipe script_pipe;
    folder.write("s.txt", "I\n1000 Version\nCLI_SCRIPT\ntest T\nlong\necho script_goes_on\nend\n");
    ASSERT_TRUE(CLI_run_script_file(&script_pipe, folder / "s.txt", cli_script_errors::report));

    telnet_client client(port());
    ASSERT_TRUE(frames_until_received(client, negotiation));
    client.send("fail_check\r");
    ASSERT_TRUE(frames_until_received(client, "Test failed: expected \"x\" visible, but found \"x\" hidden\r\n"));
    EXPECT_EQ(client.received.find("In file"), std::string::npos) << "a typed line has no script place";
    // A typed line whose arguments are refused is a failure of the client's as well: told, and no more.
    client.send("wait nan\r");
    ASSERT_TRUE(frames_until_received(client, "ERROR: 'nan' is not a number of seconds.\r\n"));
    ASSERT_TRUE(frames_until_received(client, "Test failed: expected a number of seconds, but found 'nan'\r\n"));
    EXPECT_TRUE(alerts.alerts().empty()) << "no alert stops the program under the client";

    long_command::s_steps = 20;
    ASSERT_TRUE(wait_for([] {
        cli_frame();
        return !CLI_script_session()->busy();
    }));
    EXPECT_NE(script_pipe.text.find("script_goes_on\n"), std::string::npos) << script_pipe.text;
    EXPECT_EQ(script_pipe.text.find("screenshot"), std::string::npos) << script_pipe.text;
}

TEST_F(telnet_fixture, a_password_typed_by_a_client_is_echoed_as_stars_and_shown_nowhere)
{
    CLI_register_command("sign in <string:user> <string:password>",
        new CLI_callable_command_factory<sign_in_command>(sign_in_command()), "");
    CLI_register_secret_words("sign in", 1);
    CLI_register_command("done", new CLI_callable_command_factory<mark_command>(mark_command()), "");
    g_signed_in.clear();
    // The password's letters appear nowhere else in what the client or the console sees.
    const char* const password_letters = "QZJV";
    ::testing::internal::CaptureStderr();
    telnet_client client(port());
    ASSERT_TRUE(frames_until_received(client, negotiation));
    client.received.clear();
    // Everything after the command's name is echoed as '*': which word is the password is not known yet.
    client.send("sign in pilot QZJQ");
    ASSERT_TRUE(frames_until_received(client, "sign in **********"));
    // A slip mended at the end, then a byte put in the middle of the password and taken out again.
    client.send("\x7fV\x1b[D\x1b[DZ\x7f");
    // The user name edited, then the command's first word: taking a byte out of it moves the password left, and
    // the '*' follow it.
    client.send("\x01");
    for (int i = 0; i < 13; ++i)
        client.send("\x1b[C");
    // Down on the line being typed repaints it as it is, '*' included.
    client.send("s\x01\x1b[C\x1b[C\x1b[C\x7f\x1b[B\x01\x1b[C\x1b[Cg\r");
    ASSERT_TRUE(frames_until_received(client, "Executing:     sign in pilots ********\r\n"));
    // The terminal shows the line as it stands, everything after the name (and the blank that an edit moved
    // under the '*') as '*'.
    EXPECT_EQ(terminal_line(client.received), "sign in************");
    ASSERT_TRUE(frames_until(client, [&] { return !g_signed_in.empty(); }));
    EXPECT_EQ(g_signed_in, (std::vector<std::string> { "sign", "in", "pilots", "QZJV" }));

    // The history does not keep the line: Up brings nothing back, and Enter then runs nothing.
    std::string seen;
    const auto next_part = [&] {
        seen += client.received;
        client.received.clear();
    };
    next_part();
    g_signed_in.clear();
    g_marks = 0;
    client.send("\x1b[A\rdone\r");
    ASSERT_TRUE(frames_until_received(client, "Executing:     done\r\n"));
    EXPECT_TRUE(g_signed_in.empty());
    EXPECT_EQ(g_marks, 1);
    EXPECT_EQ(client.received, "\r\ndone\r\nExecuting:     done\r\n") << "Up repaints nothing";

    // A line that its edits make no command at all stays masked, on the terminal and in the message: taking the
    // name away leaves the '*' where the password went.
    next_part();
    client.send("sign in pilot QZJV\x01\x1b[C\x1b[C\x1b[C\x1b[C\x7f\x7f\x7f\x7f");
    ASSERT_TRUE(frames_until(client, [&] { return terminal_line(client.received) == " in **********"; }))
        << client.received;
    client.send("\r");
    ASSERT_TRUE(frames_until_received(client, "Command not found: 'in'.\r\n"));
    // Nor is that line kept: Up brings back the line before it.
    next_part();
    client.send("\x1b[A\r");
    ASSERT_TRUE(frames_until_received(client, "Executing:     done\r\n"));
    EXPECT_EQ(g_marks, 2);
    EXPECT_EQ(client.received.find("Command not found"), std::string::npos) << client.received;
    next_part();

    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen.find_first_of(password_letters), std::string::npos) << seen;
    EXPECT_NE(console.find("Executing:     sign in pilots ********"), std::string::npos) << console;
    EXPECT_EQ(console.find_first_of(password_letters), std::string::npos) << console;
}

TEST_F(telnet_fixture, a_line_that_once_held_a_password_stays_masked_through_edits_and_history_and_is_not_kept)
{
    CLI_register_command("sign in <string:user> <string:password>",
        new CLI_callable_command_factory<sign_in_command>(sign_in_command()), "");
    CLI_register_secret_words("sign in", 1);
    CLI_register_command("done", new CLI_callable_command_factory<mark_command>(mark_command()), "");
    CLI_register_command("finish", new CLI_callable_command_factory<mark_command>(mark_command()), "");
    const std::string password_letters = "QZJV";
    const std::string typed = "sign in pilot QZJV";
    const std::string home = "\x01";
    const std::string right = "\x1b[C";
    const std::string up = "\x1b[A";
    const std::string down = "\x1b[B";
    // A blank put inside the command's first word, or its second word taken out: its words no longer read as the
    // secret command's.
    const std::string blank_inside = home + right + right + " ";
    const std::string word_out = home + right + right + right + right + right + right + right + "\x7f\x7f";
    struct edit_case {
        const char* name;
        std::string keys; // after a line "done" was run
        size_t not_found; // "Command not found" messages
        size_t done_runs; // runs of "done", the first one and Up's at the end included
    };
    const edit_case cases[] = {
        { "a blank inside a word, Up, Down, Enter", typed + blank_inside + up + down + "\r", 1, 2 },
        { "a word taken out, Up, Down, Up, Down, Enter", typed + word_out + up + down + up + down + "\r", 1, 2 },
        { "broken, left for the line before, which is entered", typed + blank_inside + up + "\r", 0, 3 },
        { "a recalled line edited into one and broken, left, and another line entered",
            up + " " + typed + home + right + right + right + right + right + right + right + " " + down + "\r", 0, 1 },
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.name);
        telnet_client client(port());
        ASSERT_TRUE(frames_until_received(client, negotiation));
        client.send("done\r");
        ASSERT_TRUE(frames_until_received(client, "Executing:     done\r\n"));
        client.send(c.keys);
        // Then Up as far as the history goes, and Enter: what comes back is the first line run, never the secret
        // one.
        client.send(up + up + up + up + "\rfinish\r");
        ASSERT_TRUE(frames_until_received(client, "Executing:     finish\r\n")) << client.received;
        EXPECT_EQ(client.received.find_first_of(password_letters), std::string::npos) << client.received;
        EXPECT_EQ(client.received.find("pilot"), std::string::npos) << client.received;
        size_t not_found = 0;
        for (size_t at = client.received.find("Command not found"); at != std::string::npos;
             at = client.received.find("Command not found", at + 1))
            ++not_found;
        EXPECT_EQ(not_found, c.not_found) << client.received;
        size_t done_runs = 0;
        for (size_t at = client.received.find("Executing:     done"); at != std::string::npos;
             at = client.received.find("Executing:     done", at + 1))
            ++done_runs;
        EXPECT_EQ(done_runs, c.done_runs) << client.received;
    }
}

// A line whose command hides its words only when it starts leaves the history then, as a secret line does: Up never
// brings it back once it ran, also when it was recalled while it waited and is the line being edited then.
TEST_F(telnet_fixture, a_line_whose_command_hides_its_words_when_it_starts_is_not_kept_in_the_history)
{
    CLI_register_command("hidden <string>", &g_late_secret_factory, "");
    CLI_register_command("hold", &g_held_factory, "");
    CLI_register_command("done", new CLI_callable_command_factory<mark_command>(mark_command()), "");
    CLI_register_command("finish", new CLI_callable_command_factory<mark_command>(mark_command()), "");
    const std::string up = "\x1b[A";
    const std::string announced = "Executing:     hidden ********\r\n";
    struct late_case {
        const char* name;
        bool recalled_while_waiting; // behind a held command, and recalled with Up before it starts
    };
    const late_case cases[] = {
        { "run at once", false },
        { "recalled while it waits", true },
    };
    for (const late_case& c : cases) {
        SCOPED_TRACE(c.name);
        g_released = false;
        telnet_client client(port());
        ASSERT_TRUE(frames_until_received(client, negotiation));
        client.send("done\r");
        ASSERT_TRUE(frames_until_received(client, "Executing:     done\r\n"));
        if (c.recalled_while_waiting) {
            client.send("hold\r");
            ASSERT_TRUE(frames_until_received(client, "Executing:     hold\r\n"));
            // The line, and Up: the terminal shows it again, as it was typed, while it waits.
            const size_t from = client.received.size();
            client.send("hidden QZJV\r" + up);
            ASSERT_TRUE(frames_until(client, [&] {
                return client.received.find("\nhidden QZJV", from) != std::string::npos;
            })) << client.received;
            g_released = true;
        } else {
            client.send("hidden QZJV\r");
        }
        ASSERT_TRUE(frames_until_received(client, announced)) << client.received;
        const size_t ran = client.received.find(announced) + announced.size();
        // Up as far as the history goes and Enter, twice (what the first Enter leaves is gone by the second), then a
        // last line: the line before the secret one runs each time, and the secret line never comes back.
        const std::string ups = up + up + up + up;
        client.send(ups + "\r" + ups + "\rfinish\r");
        ASSERT_TRUE(frames_until_received(client, "Executing:     finish\r\n")) << client.received;
        const std::string after = client.received.substr(ran);
        EXPECT_EQ(after.find("QZJV"), std::string::npos) << after;
        EXPECT_EQ(after.find("hidden"), std::string::npos) << after;
        const std::string first_line = "Executing:     done\r\n";
        size_t reruns = 0;
        for (size_t at = after.find(first_line); at != std::string::npos; at = after.find(first_line, at + 1))
            ++reruns;
        EXPECT_EQ(reruns, 2u) << after;
    }
    g_released = false;
}
