/*
 * Runs TCP sockets through the system calls and keeps the outcome in each record as a small state
 * number, with a Windows Sockets error number beside it. open makes either one unconnected socket
 * or a pair of loopback listeners sharing a port; poll moves a listener from 1 to 2, and accept
 * hands the waiting connection out as a separate record that starts at 3. From there receive and
 * send notice the end of a connection, because poll does not look at a connected record. Errno
 * values are translated before receive and send sort them: an ordinary end gives state 4, anything
 * unexpected state 5.
 */
#include "platform/sockets.h"

#include "platform/socket_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A port picked by the system for IPv4 may be taken on ::1 by someone else; a few fresh picks settle it.
constexpr int free_port_attempts = 8;

// Both flags go in with the creation itself, so no moment exists in which another thread could
// start a program that inherits the descriptor.
int socket_type(bool blocking) { return SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK); }

// Resetting to -1 makes a second call do nothing, so close() followed by the destructor cannot
// close a number the system has since given to something else.
void close_descriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool set_int_option(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A listener on one loopback address. Returns the descriptor, or -1 with errno set.
int loopback_listener(int family, int port, bool blocking, uint32_t flags)
{
    const int fd = ::socket(family, socket_type(blocking), IPPROTO_TCP);
    if (fd < 0)
        return -1;
    int result = 0;
    // Has to precede bind, which is when the system consults it.
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // accept sets no options of its own; on Linux an accepted connection inherits this one from
    // its listener.
    if (flags & tcp_open_no_delay)
        set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (family == AF_INET6) {
        // ::1 alone; 127.0.0.1 has a listener of its own.
        set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (result == 0)
        result = ::listen(fd, SOMAXCONN);
    if (result != 0) {
        // close may overwrite errno, and the caller decides by it whether to retry, go on without
        // IPv6 or fail.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int port_of(int fd)
{
    socket_endpoint endpoint;
    return socket_local_endpoint(fd, endpoint) ? endpoint.port : 0;
}

// The machine has no IPv6 (a kernel without it, or no ::1 on the loopback device): IPv4 serves alone.
bool ipv6_absent(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

} // namespace

// The default hands back the plain errno, a small number well below the 10000 range, so it cannot
// be mistaken for a translated one: EIO stays 5. Several errnos may share a result, as EMFILE and
// ENFILE both give 10024.
int32_t wsa_error_from_errno(int error)
{
    switch (error) {
    case EINTR:
        return wsa_error_interrupted;
    case EBADF:
        return wsa_error_bad_handle;
    case EACCES:
    case EPERM:
        return wsa_error_access;
    case EFAULT:
        return wsa_error_fault;
    case EINVAL:
        return wsa_error_invalid;
    case EMFILE:
    case ENFILE:
        return wsa_error_too_many_open;
    case EAGAIN:
        return wsa_error_would_block; // EWOULDBLOCK is the same number here
    case EINPROGRESS:
        return wsa_error_in_progress;
    case EALREADY:
        return wsa_error_already;
    case ENOTSOCK:
        return wsa_error_not_socket;
    case EMSGSIZE:
        return wsa_error_message_size;
    case ENOPROTOOPT:
        return wsa_error_no_protocol_option;
    case EPROTONOSUPPORT:
        return wsa_error_protocol_unsupported;
    case EOPNOTSUPP:
        return wsa_error_operation_unsupported;
    case EAFNOSUPPORT:
        return wsa_error_family_unsupported;
    case EADDRINUSE:
        return wsa_error_address_in_use;
    case EADDRNOTAVAIL:
        return wsa_error_address_unavailable;
    case ENETDOWN:
        return wsa_error_network_down;
    case ENETUNREACH:
        return wsa_error_network_unreachable;
    case ENETRESET:
        return wsa_error_network_reset;
    case ECONNABORTED:
        return wsa_error_connection_aborted;
    case ECONNRESET:
        return wsa_error_connection_reset;
    case ENOBUFS:
    case ENOMEM:
        return wsa_error_no_buffers;
    case EISCONN:
        return wsa_error_is_connected;
    case ENOTCONN:
        return wsa_error_not_connected;
    case EPIPE: // writing after our own shutdown (or the peer's reset): the socket's sending side is gone
    case ESHUTDOWN:
        return wsa_error_shut_down;
    case ETIMEDOUT:
        return wsa_error_timed_out;
    case ECONNREFUSED:
        return wsa_error_connection_refused;
    case EHOSTUNREACH:
        return wsa_error_host_unreachable;
    default:
        return error;
    }
}

tcp_socket::~tcp_socket() { close(); }

// Leaves the descriptors as they are; they stay open until close, a new open or the destructor.
void tcp_socket::fail(int error)
{
    m_last_error = wsa_error_from_errno(error);
    m_state = tcp_state_error;
}

tcp_socket* tcp_socket::open(int port, bool listen, uint32_t flags)
{
    // A record can be opened again: the old descriptors go first, then every field is reset, so no
    // end-of-stream or shutdown mark carries over.
    close();
    m_state = tcp_state_idle;
    m_last_error = 0;
    m_eof_seen = false;
    m_send_shut = false;
    m_listening = listen;
    m_blocking = (flags & tcp_open_blocking) != 0;

    if (!listen) {
        m_socket = ::socket(AF_INET6, socket_type(m_blocking), IPPROTO_TCP);
        if (m_socket >= 0)
            set_int_option(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, 0); // reaches IPv4 peers too
        else if (ipv6_absent(errno))
            m_socket = ::socket(AF_INET, socket_type(m_blocking), IPPROTO_TCP);
        // errno here belongs to whichever socket call ran last, the IPv6 one or the IPv4 fallback.
        if (m_socket < 0) {
            fail(errno);
            return this;
        }
        if (flags & tcp_open_no_delay)
            set_int_option(m_socket, IPPROTO_TCP, TCP_NODELAY, 1);
        return this;
    }

    // Checked before the cast to 16 bits, which would turn 65536 into 0 and quietly listen on a
    // port of the system's choosing.
    if (port < 0 || port > 65535) {
        fail(EINVAL);
        return this;
    }
    // With port 0 the IPv4 listener gets a port first, say 40001, and ::1 must then take the same
    // one. If 40001 is in use there, the IPv4 listener is dropped and the next round asks for a
    // fresh port. A port the caller named is not retried: a clash on 8080 fails at once with
    // 10048.
    for (int attempt = 0; attempt < free_port_attempts; ++attempt) {
        m_socket = loopback_listener(AF_INET, port, m_blocking, flags);
        if (m_socket < 0) {
            fail(errno);
            return this;
        }
        m_socket6 = loopback_listener(AF_INET6, port_of(m_socket), m_blocking, flags);
        // Without IPv6 this is still success, and m_socket6 stays -1; poll and accept then watch
        // one descriptor.
        if (m_socket6 >= 0 || ipv6_absent(errno))
            return this;
        const int error = errno;
        close_descriptor(m_socket);
        if (!(error == EADDRINUSE && port == 0)) {
            fail(error);
            return this;
        }
    }
    fail(EADDRINUSE);
    return this;
}

int32_t tcp_socket::poll()
{
    if (m_state == tcp_state_idle && m_listening) {
        pollfd fds[2] = { { m_socket, POLLIN, 0 }, { m_socket6, POLLIN, 0 } };
        const int count = ::poll(fds, m_socket6 >= 0 ? 2 : 1, 0);
        // When only one descriptor was polled, fds[1].revents keeps its initial 0, so combining
        // the two is harmless. An event without POLLIN means the listener itself is broken.
        if (count > 0)
            m_state = ((fds[0].revents | fds[1].revents) & POLLIN) ? tcp_state_readable : tcp_state_closed;
        else if (count < 0)
            fail(errno);
    }
    if (m_state == tcp_state_readable) {
        // A listener is never writable, so it stays at 2 here until accept takes the connection.
        pollfd fd = { m_socket, POLLOUT | POLLPRI, 0 };
        const int count = ::poll(&fd, 1, 0);
        if (count > 0)
            m_state = (!(fd.revents & POLLOUT) || (fd.revents & (POLLPRI | POLLERR | POLLHUP | POLLNVAL)))
                ? tcp_state_closed
                : tcp_state_connected;
        else if (count < 0)
            fail(errno);
    }
    return m_state;
}

std::unique_ptr<tcp_socket> tcp_socket::accept()
{
    std::printf("Socket was accepted!\n");
    std::fflush(stdout);
    // A listener that failed or closed keeps that state; accept does not revive it.
    if (m_state != tcp_state_error && m_state != tcp_state_closed)
        m_state = tcp_state_idle;

    // The connection may wait on either address; take it from the one that has it.
    pollfd fds[2] = { { m_socket, POLLIN, 0 }, { m_socket6, POLLIN, 0 } };
    const nfds_t watched = m_socket6 >= 0 ? 2 : 1;
    int ready = ::poll(fds, watched, 0);
    // Only a blocking listener waits here, without a time limit, and on both addresses at once,
    // which a plain accept on one descriptor could not do.
    if (ready == 0 && m_blocking)
        ready = ::poll(fds, watched, -1);
    // IPv4 is the default and wins when both have a connection; the one on ::1 stays queued for
    // the next call. With nothing waiting, a non-blocking accept4 simply fails and the result is
    // null.
    int from = m_socket;
    if (ready > 0 && !(fds[0].revents & POLLIN) && watched == 2 && (fds[1].revents & POLLIN))
        from = m_socket6;
    if (from < 0)
        return nullptr;

    // Linux does not pass the listener's non-blocking mode on to the new socket, so it is asked
    // for again.
    const int fd = ::accept4(from, nullptr, nullptr, SOCK_CLOEXEC | (m_blocking ? 0 : SOCK_NONBLOCK));
    if (fd < 0)
        return nullptr;
    auto connection = std::make_unique<tcp_socket>();
    connection->m_socket = fd;
    connection->m_state = tcp_state_connected;
    connection->m_blocking = m_blocking;
    return connection;
}

int tcp_socket::receive(void* buffer, int size)
{
    const ssize_t got = ::recv(m_socket, buffer, size > 0 ? static_cast<size_t>(size) : 0, 0);
    if (got > 0)
        return static_cast<int>(got);
    // The peer's end alone leaves the connection half open: the call gives 0, and eof_received
    // tells this apart from "nothing yet". Once shutdown_send has run too, both directions are
    // finished and the state becomes closed.
    if (got == 0) {
        m_eof_seen = true;
        if (!m_send_shut)
            return 0;
        m_state = tcp_state_closed;
        return -1;
    }
    const int32_t error = wsa_error_from_errno(errno);
    switch (error) {
    case wsa_error_would_block:
        return 0;
    case wsa_error_connection_aborted:
    case wsa_error_connection_reset:
    case wsa_error_not_connected:
    case wsa_error_timed_out:
        m_state = tcp_state_closed;
        return -1;
    default:
        m_last_error = error;
        m_state = tcp_state_error;
        return -1;
    }
}

int tcp_socket::send(const void* data, int length)
{
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of a SIGPIPE that ends the program.
    const ssize_t sent = ::send(m_socket, data, length > 0 ? static_cast<size_t>(length) : 0, MSG_NOSIGNAL);
    // May be less than length; the caller sends the rest later.
    if (sent >= 0)
        return static_cast<int>(sent);
    const int32_t error = wsa_error_from_errno(errno);
    switch (error) {
    case wsa_error_would_block:
        return 0;
    case wsa_error_connection_aborted:
    case wsa_error_connection_reset:
    case wsa_error_not_connected:
    case wsa_error_shut_down:
    case wsa_error_timed_out:
        m_state = tcp_state_closed;
        return -1;
    default:
        m_last_error = error;
        m_state = tcp_state_error;
        return -1;
    }
}

void tcp_socket::shutdown_send()
{
    ::shutdown(m_socket, SHUT_WR);
    // Read by receive, which then treats the peer's end as the end of the whole connection.
    m_send_shut = true;
}

void tcp_socket::disconnect()
{
    ::shutdown(m_socket, SHUT_WR);
    // An error state is kept, so last_error still has its meaning. The descriptor remains open
    // until close.
    if (m_state != tcp_state_error)
        m_state = tcp_state_closed;
}

// Touches neither the state nor the listening mark; only open resets those.
void tcp_socket::close()
{
    close_descriptor(m_socket);
    close_descriptor(m_socket6);
}

// The IPv4 descriptor answers for both, since ::1 listens on the same port. After close the lookup
// fails and gives 0.
int tcp_socket::local_port() const { return m_listening ? port_of(m_socket) : 0; }

bool net_init()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}

void net_cleanup() { }
