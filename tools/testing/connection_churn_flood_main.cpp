// The process of connection_churn_flood.h: corvida_connection_churn_flood <port> <connections> [<sending>].
//
// Keeps that many connections to 127.0.0.1:<port> on one thread with epoll. Each sends what <sending> names as soon
// as it can ("partial", the default: the beginning of a request it never ends; "silent": nothing; "whole": a whole
// request, whose answer it reads), and one the server closes (or resets, or refuses) is opened again at once.
// Standard output gets "churning" once the server has closed as many connections as the process keeps, and
// "closed <n>" when it ends: when its standard input closes (the test stops it, or the test program has gone).

#include "tools/testing/connection_churn_flood.h"
#include "tools/testing/socket_wait.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t input_key = UINT32_MAX;

struct connection {
    int fd = -1;
    size_t sent = 0;
};

class flood {
public:
    flood(uint16_t port, size_t connections, std::string_view text)
        : m_port(port)
        , m_text(text)
        , m_connections(connections)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event input { EPOLLIN, {} };
        input.data.u32 = input_key;
        (void)::epoll_ctl(m_epoll, EPOLL_CTL_ADD, STDIN_FILENO, &input);
    }

    void run()
    {
        std::vector<epoll_event> events(1024);
        bool reported = false;
        m_missing = m_connections.size();
        for (;;) {
            // A connection that could not be made (the server refuses, or descriptors ran out for a moment) is tried
            // again at each turn, a few milliseconds apart, so that a server gone does not spin the flood.
            if (m_missing > 0) {
                m_missing = 0;
                for (size_t i = 0; i < m_connections.size(); ++i)
                    if (m_connections[i].fd < 0)
                        open(i);
            }
            const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), m_missing > 0 ? 5 : -1);
            if (n < 0 && errno != EINTR)
                return;
            for (int k = 0; k < n; ++k) {
                const uint32_t key = events[k].data.u32;
                if (key == input_key)
                    return;
                connection& c = m_connections[key];
                if (c.fd < 0)
                    continue;
                if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    // An answer is read; the server's close (or reset) opens the connection again at once.
                    if (!closed_by_server(c))
                        continue;
                    if (c.sent == m_text.size())
                        ++m_closed;
                    drop(c);
                    open(key);
                } else if (events[k].events & EPOLLOUT) {
                    send_more(key);
                }
            }
            if (!reported && m_closed >= m_connections.size()) {
                reported = true;
                std::printf("churning\n");
                std::fflush(stdout);
            }
        }
    }

    flood(const flood&) = delete;
    flood& operator=(const flood&) = delete;
    ~flood()
    {
        for (connection& c : m_connections)
            drop(c);
        ::close(m_epoll);
    }

    // Connections the server closed after their request's beginning was sent.
    size_t closed() const { return m_closed; }

private:
    // Starts the connection and sends what it can at once; one that could not be made is counted as missing.
    void open(size_t i)
    {
        connection& c = m_connections[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        c.sent = 0;
        epoll_event watch { EPOLLOUT | EPOLLIN | EPOLLRDHUP, {} };
        watch.data.u32 = static_cast<uint32_t>(i);
        if (c.fd < 0 || !loopback_connect_started(c.fd, m_port)
            || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &watch) != 0) {
            drop(c);
            ++m_missing;
            return;
        }
        send_more(i);
    }

    // Reads what the server sent; true once it has closed (or reset) the connection.
    static bool closed_by_server(const connection& c)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
    }

    // Sends what the socket takes of the request; once it is all sent, only the server's answer and close are
    // watched.
    void send_more(size_t i)
    {
        connection& c = m_connections[i];
        const std::string_view text = m_text;
        while (c.sent < text.size()) {
            const ssize_t n = ::send(c.fd, text.data() + c.sent, text.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                return; // still connecting, or failed: the next event tells
            c.sent += static_cast<size_t>(n);
        }
        epoll_event watch { EPOLLIN | EPOLLRDHUP, {} };
        watch.data.u32 = static_cast<uint32_t>(i);
        (void)::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &watch);
    }

    static void drop(connection& c)
    {
        if (c.fd >= 0)
            ::close(c.fd); // closing removes it from the epoll set
        c.fd = -1;
    }

    const uint16_t m_port;
    const std::string_view m_text;
    std::vector<connection> m_connections;
    int m_epoll = -1;
    size_t m_missing = 0; // connections that could not be made, tried again at the next turn
    size_t m_closed = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    const unsigned long port = std::strtoul(argv[1], nullptr, 10);
    const unsigned long connections = std::strtoul(argv[2], nullptr, 10);
    const std::optional<connection_churn_flood::sending> sending
        = connection_churn_flood::sending_named(argc == 4 ? argv[3] : "partial");
    if (port == 0 || port > 65535 || connections == 0 || !sending)
        return 2;
    // Nothing of the test program but the pipes: a connection it had just accepted, inherited before it was marked
    // close-on-exec, would otherwise stay open here after the server closed it.
    (void)::close_range(3, ~0U, 0);
    // As many descriptors as the system lets this process have.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    flood f(static_cast<uint16_t>(port), connections, connection_churn_flood::text_of(*sending));
    f.run();
    std::printf("closed %zu\n", f.closed());
    std::fflush(stdout);
    return 0;
}
