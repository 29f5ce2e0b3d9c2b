/*
 * Drives tcp_socket over real loopback connections, with a plain blocking client or a bare system
 * socket at the other end. The usual path is to open a listener on port 0, read the chosen port
 * back, connect a client, poll until the listener turns readable and then accept, which yields a
 * separate connection and returns the listener to idle. From there the tests follow data, end of
 * stream and closing through the connection's state. Others cover a port that is taken, the
 * addresses a listener answers on and the translation of errno values. Each test makes its own
 * sockets, so none depends on another having run.
 */
#include "platform/sockets.h"
#include "tools/testing/wait_for.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The other side of a connection: a plain blocking client, as a telnet program would be.
class socket_client {
public:
    // Connects to addr:port; error() is the errno of a failed connect, 0 on success.
    socket_client(const char* addr, int port)
    {
        const bool v6 = std::string(addr).find(':') != std::string::npos;
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        int result = 0;
        if (v6) {
            sockaddr_in6 a {};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, addr, &a.sin6_addr);
            result = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, addr, &a.sin_addr);
            result = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // errno means something only after a failure, and it is read before another call can
        // overwrite it.
        m_error = result == 0 ? 0 : errno;
    }
    ~socket_client() { close(); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Forgetting the descriptor makes a second close harmless: a test may close the client
        // early, and the destructor then won't close a number the system has since given to
        // another descriptor.
        m_fd = -1;
    }
    int error() const { return m_error; }
    void send_text(const std::string& text)
    {
        // MSG_NOSIGNAL turns a write to a gone peer into an error instead of a SIGPIPE that would
        // end the test program. A failed ASSERT leaves just this function, which must return void
        // for it; the calling test goes on.
        ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    std::string receive_text(size_t count)
    {
        std::string text(count, '\0');
        size_t got = 0;
        // TCP keeps no message boundaries, so the text may arrive in pieces. The loop blocks until
        // count bytes are in, or stops at end of stream or an error and returns the shorter text.
        while (got < count) {
            const ssize_t n = ::recv(m_fd, text.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        return text;
    }

private:
    int m_fd = -1;
    int m_error = 0;
};

bool close_on_exec(int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

bool machine_has_ipv6_loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Creating an IPv6 socket doesn't prove that ::1 is configured, but binding to it does. The
    // port stays zero, so the system picks a free one and the probe can't collide with a port in
    // use.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace

TEST(tcp_socket, a_listener_reports_a_waiting_connection_until_accepted)
{
    tcp_socket listener;
    ASSERT_EQ(listener.open(0, true, tcp_open_no_delay)->state(), tcp_state_idle) << listener.last_error();
    const int port = listener.local_port();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(close_on_exec(listener.descriptor()));
    EXPECT_EQ(listener.poll(), tcp_state_idle);
    // The second poll checks that polling an idle listener leaves it idle.
    EXPECT_EQ(listener.poll(), tcp_state_idle);

    socket_client client("127.0.0.1", port);
    ASSERT_EQ(client.error(), 0);
    ASSERT_TRUE(wait_for([&] { return listener.poll() == tcp_state_readable; }));
    EXPECT_EQ(listener.poll(), tcp_state_readable); // stays until accepted

    std::unique_ptr<tcp_socket> connection = listener.accept();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->state(), tcp_state_connected);
    EXPECT_FALSE(connection->listening());
    EXPECT_TRUE(close_on_exec(connection->descriptor()));
    EXPECT_EQ(listener.state(), tcp_state_idle);
    EXPECT_EQ(listener.poll(), tcp_state_idle);
    EXPECT_EQ(listener.accept(), nullptr); // nothing waits: a non-blocking listener returns at once
    EXPECT_EQ(listener.state(), tcp_state_idle);
}

TEST(tcp_socket, data_end_of_stream_and_close)
{
    tcp_socket listener;
    listener.open(0, true, 0);
    ASSERT_EQ(listener.state(), tcp_state_idle) << listener.last_error();
    socket_client client("127.0.0.1", listener.local_port());
    ASSERT_EQ(client.error(), 0);
    ASSERT_TRUE(wait_for([&] { return listener.poll() == tcp_state_readable; }));
    std::unique_ptr<tcp_socket> connection = listener.accept();
    ASSERT_NE(connection, nullptr);

    char buffer[64];
    // A result of 0 stands both for "nothing yet" and for end of stream; eof_received() tells the
    // two apart.
    EXPECT_EQ(connection->receive(buffer, sizeof buffer), 0); // nothing yet: would block
    EXPECT_FALSE(connection->eof_received());
    client.send_text("help\r\n");
    int got = 0;
    // The lambda stores its result in got, so the bytes read by the successful try are still there
    // to compare; 0 means try again.
    ASSERT_TRUE(wait_for([&] { return (got = connection->receive(buffer, sizeof buffer)) != 0; }));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "help\r\n");
    EXPECT_EQ(connection->send("ok\n", 3), 3);
    EXPECT_EQ(client.receive_text(3), "ok\n");

    // The peer ends its side: a zero-byte read, the flag, and the socket still usable for sending.
    client.close();
    // The close may take a moment to arrive, and until then receive also returns 0, so the wait
    // needs the flag as well as the count.
    ASSERT_TRUE(wait_for([&] {
        const int n = connection->receive(buffer, sizeof buffer);
        return n == 0 && connection->eof_received();
    }));
    EXPECT_EQ(connection->state(), tcp_state_connected);
    // Once our side is shut too, the next zero-byte read closes the socket.
    connection->shutdown_send();
    EXPECT_EQ(connection->receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(connection->state(), tcp_state_closed);
    // An orderly end from both sides is not an error, so closed comes with error 0.
    EXPECT_EQ(connection->last_error(), 0);

    // Sending on a socket whose sending side is shut closes it rather than raising SIGPIPE.
    tcp_socket second_listener;
    second_listener.open(0, true, 0);
    socket_client other("127.0.0.1", second_listener.local_port());
    ASSERT_TRUE(wait_for([&] { return second_listener.poll() == tcp_state_readable; }));
    std::unique_ptr<tcp_socket> peer = second_listener.accept();
    ASSERT_NE(peer, nullptr);
    // The state is closed from disconnect() on, and the refused send leaves it so. The descriptor
    // is expected to be -1 after close().
    peer->disconnect();
    EXPECT_EQ(peer->state(), tcp_state_closed);
    EXPECT_EQ(peer->send("x", 1), -1);
    EXPECT_EQ(peer->state(), tcp_state_closed);
    peer->close();
    EXPECT_EQ(peer->descriptor(), -1);
}

TEST(tcp_socket, a_port_in_use_fails_with_address_in_use)
{
    // Another program holds the port (a plain listener on the loopback address).
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof a;
    // The bind was made with port 0, so the address is read back to learn which port the holder
    // got.
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const int port = ntohs(a.sin_port);

    tcp_socket probe;
    probe.open(port, true, tcp_open_no_delay);
    EXPECT_EQ(probe.state(), tcp_state_error);
    EXPECT_EQ(probe.last_error(), wsa_error_address_in_use);
    // A failed open must leave no descriptor behind.
    EXPECT_EQ(probe.descriptor(), -1);
    ::close(holder);

    // So does one of our own listeners, SO_REUSEADDR notwithstanding; once it closes the port is free again.
    tcp_socket first;
    first.open(0, true, 0);
    ASSERT_EQ(first.state(), tcp_state_idle);
    tcp_socket second;
    second.open(first.local_port(), true, 0);
    EXPECT_EQ(second.state(), tcp_state_error);
    EXPECT_EQ(second.last_error(), wsa_error_address_in_use);
    // The number is taken before close(), so the reopening doesn't rest on what a closed listener
    // reports.
    const int freed = first.local_port();
    first.close();
    // The same object that has just failed to open is used again, so the error state must not
    // stick.
    second.open(freed, true, 0);
    EXPECT_EQ(second.state(), tcp_state_idle) << second.last_error();
}

TEST(tcp_socket, listeners_serve_the_loopback_addresses_only)
{
    tcp_socket listener;
    listener.open(0, true, 0);
    ASSERT_EQ(listener.state(), tcp_state_idle) << listener.last_error();
    const int port = listener.local_port();

    // Every 127.x.y.z address is this machine, but only a listener on every interface answers 127.0.0.2; one
    // bound to 127.0.0.1 refuses it just as it refuses another host.
    socket_client elsewhere("127.0.0.2", port);
    EXPECT_EQ(elsewhere.error(), ECONNREFUSED);

    if (machine_has_ipv6_loopback()) {
        // One open() gives two listening descriptors on the same port number, one for each family.
        // The single poll() and accept() must serve both, as the client coming in through ::1
        // shows.
        EXPECT_GE(listener.descriptor6(), 0);
        EXPECT_TRUE(close_on_exec(listener.descriptor6()));
        socket_client v6("::1", port);
        ASSERT_EQ(v6.error(), 0);
        ASSERT_TRUE(wait_for([&] { return listener.poll() == tcp_state_readable; }));
        std::unique_ptr<tcp_socket> connection = listener.accept();
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->state(), tcp_state_connected);
    } else {
        EXPECT_EQ(listener.descriptor6(), -1); // IPv4 alone where the machine has no IPv6
    }
}

TEST(tcp_socket, errno_values_become_the_windows_sockets_numbers)
{
    // The expected numbers are written out, so a wrong constant in the mapping can't also hide in
    // the test. EPIPE has no Winsock namesake and becomes 10058, the error for sending after a
    // shutdown.
    const std::pair<int, int32_t> cases[] = {
        { EWOULDBLOCK, 10035 },
        { EADDRINUSE, 10048 },
        { ECONNABORTED, 10053 },
        { ECONNRESET, 10054 },
        { ENOBUFS, 10055 },
        { EISCONN, 10056 },
        { ENOTCONN, 10057 },
        { EPIPE, 10058 },
        { ETIMEDOUT, 10060 },
        { ECONNREFUSED, 10061 },
    };
    for (const auto& [error, want] : cases)
        EXPECT_EQ(wsa_error_from_errno(error), want) << error;
    EXPECT_TRUE(net_init());
    net_cleanup();
}
