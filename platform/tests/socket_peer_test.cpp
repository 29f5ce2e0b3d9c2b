// The owner of a loopback connection's other end, for connections made the three ways a local client makes them:
// IPv4, IPv6, and a dual-stack IPv6 socket reaching the IPv4 listener through a mapped address.
#include "platform/socket_peer.h"
#include "tools/testing/wait_for.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connects a plain client of the given family to the address; the descriptor, or -1.
int connect_client(int family, const char* address, int port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result = -1;
    if (family == AF_INET6) {
        // Turning IPV6_V6ONLY off lets this IPv6 socket reach an IPv4 listener through a mapped
        // address such as ::ffff:127.0.0.1. It has to happen before connect, since a system may
        // have the option on by default.
        const int dual = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
        sockaddr_in6 to {};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address, &to.sin6_addr);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // A failed connect closes the descriptor here, so the caller gets either -1 or an open
    // descriptor that it must close itself.
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(socket_peer, a_loopback_client_of_this_process_is_its_own_user)
{
    tcp_socket listener;
    // Port 0 lets the system pick a free port, which local_port() then reports to the clients
    // below.
    ASSERT_EQ(listener.open(0, true, 0)->state(), tcp_state_idle) << listener.last_error();
    struct client_case {
        const char* name;
        int family;
        const char* address;
        bool needs_ipv6;
    };
    const client_case cases[] = {
        { "IPv4", AF_INET, "127.0.0.1", false },
        { "IPv6", AF_INET6, "::1", true },
        { "dual-stack to IPv4", AF_INET6, "::ffff:127.0.0.1", true },
    };
    for (const client_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int client = connect_client(c.family, c.address, listener.local_port());
        // A machine without IPv6 skips the two IPv6 cases; for the IPv4 case the same failure
        // fails the test.
        if (client < 0) {
            EXPECT_TRUE(c.needs_ipv6) << "IPv4 loopback always connects";
            continue;
        }
        ASSERT_TRUE(wait_for([&] { return listener.poll() == tcp_state_readable; }));
        std::unique_ptr<tcp_socket> connection = listener.accept();
        ASSERT_NE(connection, nullptr);
        // A start value unlike the usual user ids shows up a call that returns true without
        // writing its result.
        uint32_t user = 12345;
        std::string why;
        EXPECT_TRUE(platform_tcp_peer_user_id(*connection, user, why)) << why;
        EXPECT_EQ(user, platform_process_user_id());
        ::close(client);
    }

    // With no connection behind the socket the lookup must return false and also put a reason into
    // the text.
    tcp_socket never_opened;
    uint32_t user = 0;
    std::string why;
    EXPECT_FALSE(platform_tcp_peer_user_id(never_opened, user, why));
    EXPECT_FALSE(why.empty());
}
