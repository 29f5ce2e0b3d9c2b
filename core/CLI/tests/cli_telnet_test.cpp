// The telnet server against real client sockets on 127.0.0.1: the negotiation bytes, key decoding, CR LF output,
// clients that leave while their command runs, a port already taken, and no answer on any other address.
#include "core/CLI/CLI_script.h"
#include "core/CLI/tests/cli_test_support.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A plain client: what a telnet or nc user runs.
class telnet_client {
public:
    explicit telnet_client(int port, const char* address = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~telnet_client() { close(); }
    bool connected() const { return m_connected; }
    void send(const std::string& bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Everything that has arrived, appended to received.
    void drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0)
                received.append(buffer, static_cast<size_t>(n));
            else {
                if (n == 0)
                    closed_by_server = true;
                return;
            }
        }
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    std::string received;
    bool closed_by_server = false;

private:
    int m_fd = -1;
    bool m_connected = false;
};

const std::string negotiation = "\xFF\xFB\x01\xFF\xFB\x03";

// Frames until the client has received the text (or the bound of a broken run).
bool frames_until(telnet_client& client, const std::function<bool()>& done)
{
    return wait_for([&] {
        cli_frame();
        client.drain();
        return done();
    });
}

bool frames_until_received(telnet_client& client, const std::string& text)
{
    return frames_until(client, [&] { return client.received.find(text) != std::string::npos; });
}

class long_command final : public CLI_command {
public:
    long_command(CLI_output_pipe* pipe, const std::vector<std::string>& words) : CLI_command(pipe, words) { }
    void per_frame() override { ++s_steps; }
    bool is_done() override { return s_steps >= 20; }
    static inline int s_steps = 0;
};
CLI_simple_factory<long_command> g_long_factory;

struct telnet_fixture : ::testing::Test {
    telnet_fixture() { CLI_init(); }
    int port() const { return CLI_get_telnet_server()->port(); }
    cli_scope scope;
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
    // Old line "ech" wiped (3 backspaces, 3 blanks, 3 backspaces), the new line, then the cursor back one.
    ASSERT_TRUE(frames_until_received(client, "\b\b\b   \b\b\becoh\x1b[D"));
    // An unknown sequence ESC O A is consumed as ESC O (reported on standard output), then A is typed.
    client.received.clear();
    client.send("\x1bOA");
    ASSERT_TRUE(frames_until_received(client, "A"));
    // Ctrl-E, backspace over everything, then Tab completes a typed start.
    client.received.clear();
    client.send("\x05" + std::string(8, '\x7f') + "scri\t");
    ASSERT_TRUE(frames_until_received(client, "\b\b\b\b    \b\b\b\bscript "));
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
