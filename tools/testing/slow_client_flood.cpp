#include "tools/testing/slow_client_flood.h"

#include "tools/testing/socket_wait.h"

#include <cerrno>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A head that never ends: after its first lines, one header value grows by a letter a byte.
constexpr std::string_view head_start = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

constexpr size_t threads = 4;

// Whether the server has closed the connection, answered on it, or failed it.
bool done_by_server(int fd)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, 0) > 0;
}

} // namespace

slow_client_flood::slow_client_flood(uint16_t port, size_t connections, std::chrono::milliseconds pace)
    : m_port(port)
    , m_pace(pace)
    , m_connections(connections)
{
    for (connection& c : m_connections) {
        open(c);
        pollfd p { c.fd, POLLOUT, 0 };
        if (c.fd >= 0 && ::poll(&p, 1, 5000) > 0 && !(p.revents & (POLLERR | POLLHUP)))
            ++m_connected_at_start;
    }
    const size_t per_thread = (connections + threads - 1) / threads;
    for (size_t first = 0; first < connections; first += per_thread)
        m_threads.emplace_back([this, first, end = std::min(connections, first + per_thread)] { run(first, end); });
}

slow_client_flood::~slow_client_flood() { stop(); }

void slow_client_flood::stop()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
    m_threads.clear();
    for (connection& c : m_connections) {
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
    }
}

// Starts the connection without waiting for it: a server whose queue is full must not stall the flood.
void slow_client_flood::open(connection& c)
{
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    c.sent = 0;
    if (c.fd >= 0 && !loopback_connect_started(c.fd, m_port)) {
        ::close(c.fd);
        c.fd = -1;
    }
}

void slow_client_flood::run(size_t first, size_t end)
{
    std::unique_lock guard(m_lock);
    while (!m_stopping) {
        guard.unlock();
        for (size_t i = first; i < end; ++i) {
            connection& c = m_connections[i];
            if (c.fd >= 0 && done_by_server(c.fd)) {
                ::close(c.fd);
                c.fd = -1;
                ++m_reopened;
            }
            if (c.fd < 0)
                open(c);
            if (c.fd < 0)
                continue;
            const char byte = c.sent < head_start.size() ? head_start[c.sent] : 'a';
            const ssize_t n = ::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == 1)
                ++c.sent;
        }
        guard.lock();
        // The trickle's pace; stop() cuts it short.
        m_wake.wait_for(guard, m_pace, [this] { return m_stopping; });
    }
}
