#include "platform/socket_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The two ends of a connection as the kernel's tables key them: family, addresses (IPv4 in the first word) and
// ports in network byte order.
struct connection_ends {
    int family = 0;
    uint32_t local[4] = {};
    uint32_t peer[4] = {};
    uint16_t local_port = 0;
    uint16_t peer_port = 0;
};

bool read_address(const sockaddr_storage& address, int& family, uint32_t (&words)[4], uint16_t& port)
{
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        family = AF_INET;
        std::memcpy(&words[0], &v4->sin_addr, 4);
        port = v4->sin_port;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        family = AF_INET6;
        std::memcpy(words, &v6->sin6_addr, 16);
        port = v6->sin6_port;
        return true;
    }
    return false;
}

bool is_loopback(int family, const uint32_t (&words)[4])
{
    if (family == AF_INET)
        return (ntohl(words[0]) >> 24) == 127;
    in6_addr address;
    std::memcpy(&address, words, 16);
    if (IN6_IS_ADDR_LOOPBACK(&address))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

// The same ends written the other way: an IPv4 connection as the IPv4-mapped IPv6 addresses a dual-stack socket
// of the peer may hold.
connection_ends as_mapped_ipv6(const connection_ends& ends)
{
    connection_ends mapped = ends;
    mapped.family = AF_INET6;
    const auto map = [](uint32_t(&words)[4]) {
        words[3] = words[0];
        words[0] = 0;
        words[1] = 0;
        words[2] = htonl(0xFFFF);
    };
    map(mapped.local);
    map(mapped.peer);
    return mapped;
}

// Asks the socket diagnostics for the one socket whose local end is the peer's. 0 with the owner, or an errno
// value (ENOENT: no such socket).
int ask_socket_diagnostics(const connection_ends& ends, uint32_t& user)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return errno;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its source is the peer's end, its destination ours.
    message.request.id.idiag_sport = ends.peer_port;
    message.request.id.idiag_dport = ends.local_port;
    std::memcpy(message.request.id.idiag_src, ends.peer, sizeof ends.peer);
    std::memcpy(message.request.id.idiag_dst, ends.local, sizeof ends.local);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    alignas(nlmsghdr) char reply[8192];
    ssize_t got = 0;
    do
        got = ::recv(fd, reply, sizeof reply, 0);
    while (got < 0 && errno == EINTR);
    const int receive_error = got < 0 ? errno : 0;
    ::close(fd);
    if (got < 0)
        return receive_error;
    int length = static_cast<int>(got);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return error->error < 0 ? -error->error : ENOENT;
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            user = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
            return 0;
        }
    }
    return ENOENT;
}

// The same answer from /proc/net/tcp (IPv4) or tcp6: the line whose local end is the peer's and whose remote end
// is ours. Addresses there are the raw 32-bit words in hexadecimal, ports in host order.
int ask_proc_table(const connection_ends& ends, uint32_t& user)
{
    const char* table = ends.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    std::FILE* file = std::fopen(table, "re");
    if (!file)
        return errno;
    const int words = ends.family == AF_INET ? 1 : 4;
    const auto matches = [&](const char* hex, const uint32_t(&address)[4]) {
        if (std::strlen(hex) != static_cast<size_t>(words) * 8)
            return false;
        for (int i = 0; i < words; ++i) {
            char word[9] = {};
            std::memcpy(word, hex + i * 8, 8);
            if (static_cast<uint32_t>(std::strtoul(word, nullptr, 16)) != address[i])
                return false;
        }
        return true;
    };
    char line[512];
    int result = ENOENT;
    if (std::fgets(line, sizeof line, file)) { // the column titles
        while (std::fgets(line, sizeof line, file)) {
            char local[33] = {};
            char remote[33] = {};
            unsigned local_port = 0;
            unsigned remote_port = 0;
            unsigned owner = 0;
            if (std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %u", local,
                    &local_port, remote, &remote_port, &owner)
                != 5)
                continue;
            if (local_port == ntohs(ends.peer_port) && remote_port == ntohs(ends.local_port)
                && matches(local, ends.peer) && matches(remote, ends.local)) {
                user = owner;
                result = 0;
                break;
            }
        }
    }
    std::fclose(file);
    return result;
}

} // namespace

uint32_t platform_process_user_id() { return static_cast<uint32_t>(::geteuid()); }

bool platform_tcp_peer_user_id(const tcp_socket& socket, uint32_t& user, std::string& why)
{
    sockaddr_storage local {};
    sockaddr_storage peer {};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (socket.descriptor() < 0
        || ::getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0
        || ::getpeername(socket.descriptor(), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        why = socket.descriptor() < 0 ? "no socket" : std::string("the peer has gone: ") + std::strerror(errno);
        return false;
    }
    connection_ends ends;
    int peer_family = 0;
    if (!read_address(local, ends.family, ends.local, ends.local_port)
        || !read_address(peer, peer_family, ends.peer, ends.peer_port) || peer_family != ends.family) {
        why = "not a TCP connection";
        return false;
    }
    if (!is_loopback(ends.family, ends.local) || !is_loopback(ends.family, ends.peer)) {
        why = "not a loopback connection";
        return false;
    }
    // An IPv4 peer may hold a dual-stack IPv6 socket; the diagnostics find it either way, the tables list it
    // under tcp6.
    int error = ask_socket_diagnostics(ends, user);
    if (error == ENOENT && ends.family == AF_INET)
        error = ask_socket_diagnostics(as_mapped_ipv6(ends), user);
    if (error == 0)
        return true;
    int table_error = ask_proc_table(ends, user);
    if (table_error == ENOENT && ends.family == AF_INET)
        table_error = ask_proc_table(as_mapped_ipv6(ends), user);
    if (table_error == 0)
        return true;
    why = std::string("the kernel did not name the peer's user: ")
        + std::strerror(error == ENOENT ? table_error : error);
    return false;
}
