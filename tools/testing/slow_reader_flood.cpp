#include "tools/testing/slow_reader_flood.h"

#include "tools/testing/socket_wait.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Whether the answer's first byte has come by `until`; it is looked at, not taken.
bool answer_begun(int fd, clock_type::time_point until)
{
    char byte = 0;
    return (wait_for_events(fd, POLLIN, until) & POLLIN) && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// Whether the server has closed the connection, ended its side of it, or failed it.
bool ended_by_server(int fd) { return wait_for_events(fd, POLLRDHUP, clock_type::now()) != 0; }

} // namespace

const std::string& slow_reader_flood::request()
{
    static const std::string text = [] {
        std::string head = "DELETE /login/redirect HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=-";
        while (head.size() < 7990)
            head += ",-";
        return head + "\r\n\r\n";
    }();
    return text;
}

slow_reader_flood::slow_reader_flood(
    uint16_t port, size_t connections, std::chrono::milliseconds pace, std::chrono::milliseconds limit)
    : m_port(port)
    , m_pace(pace)
    , m_connections(connections)
{
    // All of them side by side, as a flood comes: every request is sent before any answer is waited for.
    const auto until = clock_type::now() + limit;
    for (connection& c : m_connections)
        open(c);
    std::vector<pollfd> sending;
    for (;;) {
        sending.clear();
        for (connection& c : m_connections) {
            if (c.fd >= 0 && !send_more(c)) {
                ::close(c.fd);
                c.fd = -1;
            }
            if (c.fd >= 0 && c.sent < request().size())
                sending.push_back({ c.fd, POLLOUT, 0 });
        }
        if (sending.empty() || clock_type::now() >= until)
            break;
        (void)::poll(sending.data(), sending.size(), poll_ms_until(until));
    }
    for (connection& c : m_connections)
        if (c.fd >= 0 && c.sent == request().size() && answer_begun(c.fd, until))
            ++m_answered_at_start;
    m_thread = std::thread([this] { run(); });
}

slow_reader_flood::~slow_reader_flood() { stop(); }

void slow_reader_flood::stop()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    for (connection& c : m_connections) {
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
    }
}

// A receive buffer as small as the system allows and the classic small segment, both set before the connection is
// made: the window the client offers stays that small, and the server's send buffer, which the system sizes by
// the segment, stays small too, so that a large answer fills both long before it is sent. The connection is
// started without waiting for it.
void slow_reader_flood::open(connection& c)
{
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    c.sent = 0;
    if (c.fd < 0)
        return;
    const int smallest = 1;
    (void)::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    const int segment = 536;
    (void)::setsockopt(c.fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    if (!loopback_connect_started(c.fd, m_port)) {
        ::close(c.fd);
        c.fd = -1;
    }
}

bool slow_reader_flood::send_more(connection& c)
{
    const std::string& text = request();
    while (c.sent < text.size()) {
        const ssize_t n = ::send(c.fd, text.data() + c.sent, text.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        // Still connecting, or the buffers are full: the rest goes later.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

void slow_reader_flood::run()
{
    std::unique_lock guard(m_lock);
    while (!m_stopping) {
        guard.unlock();
        for (connection& c : m_connections) {
            if (c.fd >= 0 && ended_by_server(c.fd)) {
                ::close(c.fd);
                c.fd = -1;
                ++m_reopened;
            }
            if (c.fd < 0)
                open(c);
            if (c.fd >= 0 && !send_more(c)) {
                // Refused or reset before the request was in: opened again next time.
                ::close(c.fd);
                c.fd = -1;
            }
        }
        guard.lock();
        // The flood's pace; stop() cuts it short.
        m_wake.wait_for(guard, m_pace, [this] { return m_stopping; });
    }
}
