#include "platform/socket_stream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A poll waits at most this long at a time, so a deadline far ahead never overflows its time-out.
constexpr int64_t longest_poll_ms = 60000;

// A send or receive that failed with errno: would-block, or the connection's failure.
std::ptrdiff_t failure_of(int error) { return error == EAGAIN || error == EWOULDBLOCK ? socket_would_block : -1; }

// A receive that never waits, retried when a signal interrupts it; `flags` besides.
std::ptrdiff_t receive_now(int socket, void* buffer, size_t size, int flags)
{
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size, flags | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return failure_of(errno);
    }
}

using name_lookup = int (*)(int, sockaddr*, socklen_t*);

bool endpoint_of(name_lookup lookup, int socket, socket_endpoint& endpoint)
{
    endpoint = {};
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (socket < 0 || lookup(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        endpoint.port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        endpoint.port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    endpoint.ip = text;
    return true;
}

} // namespace

socket_wake_event::socket_wake_event()
    : m_descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

socket_wake_event::~socket_wake_event()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void socket_wake_event::signal()
{
    // Nobody reads the counter: it stays above zero, so the event stays readable.
    const uint64_t one = 1;
    if (m_descriptor >= 0)
        (void)!::write(m_descriptor, &one, sizeof one);
}

void socket_wake_event::clear()
{
    uint64_t count = 0;
    if (m_descriptor >= 0)
        (void)!::read(m_descriptor, &count, sizeof count);
}

bool socket_wait_ready(std::span<socket_watch> sockets, std::span<const socket_wake_event* const> wakes,
    std::chrono::steady_clock::time_point until)
{
    std::vector<pollfd> fds;
    fds.reserve(sockets.size() + wakes.size());
    for (socket_watch& watch : sockets) {
        watch.ready = false;
        watch.peer_ended = false;
        const short events = watch.what == socket_wait_for::readable ? POLLIN | POLLRDHUP : POLLOUT;
        fds.push_back({ watch.socket, events, 0 });
    }
    for (const socket_wake_event* wake : wakes)
        fds.push_back({ wake ? wake->descriptor() : -1, POLLIN, 0 }); // poll skips a negative descriptor
    for (;;) {
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left, 0, longest_poll_ms)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A wait cut short by the longest poll goes on; anything ready, or the deadline, ends it.
        if (n == 0 && left > longest_poll_ms)
            continue;
        for (size_t i = 0; i < sockets.size(); ++i) {
            sockets[i].ready = (fds[i].revents & (fds[i].events | POLLHUP | POLLERR | POLLNVAL)) != 0;
            sockets[i].peer_ended = (fds[i].revents & (POLLRDHUP | POLLHUP)) != 0;
        }
        return true;
    }
}

bool socket_wait_ready(
    int socket, socket_wait_for what, const socket_wake_event* wake, std::chrono::steady_clock::time_point until)
{
    const short events = what == socket_wait_for::readable ? POLLIN : POLLOUT;
    const int wake_descriptor = wake ? wake->descriptor() : -1;
    for (;;) {
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fds[2] = { { socket, events, 0 }, { wake_descriptor, POLLIN, 0 } };
        const int n
            = ::poll(fds, wake_descriptor >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, longest_poll_ms)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (wake_descriptor >= 0 && (fds[1].revents & POLLIN)))
            return false;
        if (n > 0)
            return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

std::ptrdiff_t socket_receive_now(int socket, void* buffer, size_t size)
{
    return receive_now(socket, buffer, size, 0);
}

std::ptrdiff_t socket_peek_now(int socket, void* buffer, size_t size)
{
    return receive_now(socket, buffer, size, MSG_PEEK);
}

// Linux's TCP drops what it would have copied when the receive is told to truncate.
std::ptrdiff_t socket_discard_now(int socket, size_t size) { return receive_now(socket, nullptr, size, MSG_TRUNC); }

// Linux's poll honours the low mark of a TCP socket (and an end or an error wakes it whatever the mark).
bool socket_set_receive_low_mark(int socket, size_t bytes)
{
    const int mark = static_cast<int>(std::clamp<size_t>(bytes, 1, std::numeric_limits<int>::max()));
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
}

std::ptrdiff_t socket_send_now(int socket, const void* data, size_t size)
{
    for (;;) {
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return failure_of(errno);
    }
}

void socket_set_close_on_exec(int socket) { (void)::fcntl(socket, F_SETFD, FD_CLOEXEC); }

// listen() again on a listening socket changes only its queue.
void socket_set_pending_queue(int socket, int pending)
{
    if (socket >= 0)
        (void)::listen(socket, pending);
}

// Linux reports a listening socket's accept queue in its TCP information: the connections waiting, and the
// queue's length.
bool socket_pending_queue_state(int socket, size_t& waiting, size_t& longest)
{
    waiting = 0;
    longest = 0;
    tcp_info info {};
    socklen_t size = sizeof info;
    if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != TCP_LISTEN)
        return false;
    waiting = info.tcpi_unacked;
    longest = info.tcpi_sacked;
    return true;
}

void socket_shutdown(int socket, socket_shutdown_side side)
{
    (void)::shutdown(socket, side == socket_shutdown_side::both ? SHUT_RDWR : SHUT_WR);
}

void socket_close(int socket)
{
    if (socket >= 0)
        ::close(socket);
}

bool socket_local_endpoint(int socket, socket_endpoint& endpoint)
{
    return endpoint_of(::getsockname, socket, endpoint);
}

bool socket_peer_endpoint(int socket, socket_endpoint& endpoint)
{
    return endpoint_of(::getpeername, socket, endpoint);
}
