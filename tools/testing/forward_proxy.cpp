/*
 * Accepts loopback connections on one thread and serves one request on each from a thread of its
 * own. A request's head is read whole, recorded, stripped of the headers meant for the proxy and
 * checked against the required credentials. Then it either opens a tunnel or is rewritten for its
 * host, and relay() carries bytes both ways until the end. The threads share one state object, and
 * a pipe that becomes readable at destruction wakes whichever of them wait in poll.
 */
#include "tools/testing/forward_proxy.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A request head longer than this is no client of ours.
constexpr size_t longest_head = 64 * 1024;

// Folds ASCII letters only and so does not depend on the locale; header names and the Basic scheme
// compare without regard to case.
bool equals_no_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string base64_decoded(std::string_view text)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t value = alphabet.find(c);
        if (value == std::string_view::npos)
            break; // '=' or the end of the value
        // Six bits come in per character and a byte goes out as soon as eight are held. For
        // "YTpi", Y (24) and T (19) make 1555 in 12 bits; 1555 >> 4 is 97, 'a', and four bits wait
        // for the next character. The whole decodes to "a:b". Bits shifted out at the top were
        // written long before.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone into a failed send; without it SIGPIPE could end
        // the whole test process. A send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A connection to a loopback port; -1 for any other host or when nobody listens.
int connect_loopback(std::string_view host, int port)
{
    if (host != "127.0.0.1" && host != "localhost")
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// "host:port" split; false when the port is missing or no number.
bool split_host_port(std::string_view text, std::string_view& host, int& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size())
        return false;
    port = 0;
    for (char c : text.substr(colon + 1)) {
        // Testing the port before the next digit is added keeps it at 655359 or less, so a long
        // run of digits cannot overflow the int. "70000" passes the loop and is turned down by the
        // range check at the end.
        if (c < '0' || c > '9' || port > 65535)
            return false;
        port = port * 10 + (c - '0');
    }
    host = text.substr(0, colon);
    return port > 0 && port <= 65535;
}

} // namespace

// The listener, port and pipe are set before the acceptor starts and stay unchanged until the
// threads are joined, so they are read without the lock. The lock guards the connections,
// credentials, requests and required.
struct forward_proxy_state {
    int listener = -1;
    int port = 0;
    int stop_pipe[2] = { -1, -1 }; // a byte in it wakes every waiting thread for good
    std::thread acceptor;
    mutable std::mutex lock;
    std::vector<std::thread> connections;
    std::vector<std::string> credentials;
    std::vector<std::string> requests;
    std::string required; // the "user:password" a request must bring; empty: none

    // Waits until fd has something to read or the proxy stops; false when it stops.
    bool readable(int fd) const
    {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { stop_pipe[0], POLLIN, 0 } };
        while (::poll(fds, 2, -1) < 0)
            if (errno != EINTR)
                return false;
        // The byte is never taken out of the pipe, so it stays readable for each thread that
        // looks. Stopping wins even when fd has data too.
        return (fds[1].revents & POLLIN) == 0;
    }

    void accept_loop()
    {
        while (readable(listener)) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Finished threads stay in this list until the destructor joins them.
            std::lock_guard<std::mutex> guard(lock);
            connections.emplace_back([this, client] {
                // serve() returns from many places without closing the client; that is done once,
                // after it.
                serve(client);
                ::close(client);
            });
        }
    }

    void serve(int client)
    {
        std::string head;
        size_t end = std::string::npos;
        char buffer[16384];
        // The blank line may be split between two reads, so the search covers everything received
        // so far. The size is tested before reading, so a head can pass the limit by up to one
        // buffer.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            if (head.size() > longest_head || !readable(client))
                return;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            head.append(buffer, static_cast<size_t>(n));
        }
        // The last read may have brought bytes beyond the head: the start of a body or of the
        // tunnelled stream. They are kept to be sent on first, or the upstream would miss them.
        const std::string rest = head.substr(end + 4);
        head.resize(end + 2); // each line ends with CR LF

        // The views taken from here on point into head, which must not change any more.
        const size_t line_end = head.find("\r\n");
        const std::string_view request_line = std::string_view(head).substr(0, line_end);
        const size_t first = request_line.find(' ');
        const size_t second = request_line.rfind(' ');
        // In "GET /x HTTP/1.1" the spaces are at 3 and 6, which gives the three parts. A line with
        // one space or none has equal or missing positions and is refused.
        if (first == std::string_view::npos || second == first) {
            (void)send_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const std::string_view method = request_line.substr(0, first);
        const std::string_view target = request_line.substr(first + 1, second - first - 1);
        const std::string_view version = request_line.substr(second + 1);

        {
            // Recorded before the credentials are checked, so requests answered 407 or 502 are
            // listed too.
            std::lock_guard<std::mutex> guard(lock);
            requests.emplace_back(std::string(method) + " " + std::string(target));
        }

        // The header lines passed on: those for the proxy stay here.
        std::string passed;
        // Stays unset when no Basic credentials came, and an unset optional differs from any
        // string, so such a request fails the check below.
        std::optional<std::string> sent;
        // Each line kept in head ends with CR LF, so the search for the next one succeeds; without
        // header lines the start already equals the size and the loop is skipped.
        for (size_t at = line_end + 2; at < head.size();) {
            const size_t next = head.find("\r\n", at);
            const std::string_view line = std::string_view(head).substr(at, next - at);
            at = next + 2;
            const size_t colon = line.find(':');
            const std::string_view name = line.substr(0, colon);
            std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            if (equals_no_case(name, "Proxy-Authorization")) {
                if (value.size() > 6 && equals_no_case(value.substr(0, 6), "Basic ")) {
                    sent = base64_decoded(value.substr(6));
                    std::lock_guard<std::mutex> guard(lock);
                    credentials.push_back(*sent);
                }
                // The header is dropped whatever its scheme, so the proxy's credentials do not
                // reach the upstream.
                continue;
            }
            // These concern the connection between client and proxy only; a forwarded request gets
            // a Connection line of its own.
            if (equals_no_case(name, "Proxy-Connection") || equals_no_case(name, "Connection")
                || equals_no_case(name, "Keep-Alive"))
                continue;
            passed.append(line).append("\r\n");
        }

        {
            // The lock covers the comparison but not the sending, so a slow client cannot hold up
            // the other threads.
            std::unique_lock<std::mutex> guard(lock);
            const bool refused = !required.empty() && sent != required;
            guard.unlock();
            if (refused) {
                (void)send_all(client,
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                    "Connection: close\r\nContent-Length: 0\r\n\r\n");
                return;
            }
        }

        std::string_view host;
        int port = 0;
        if (method == "CONNECT") {
            const int upstream = split_host_port(target, host, port) ? connect_loopback(host, port) : -1;
            if (upstream < 0) {
                (void)send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            // The client must see the 200 before any byte of the upstream, so it goes out before
            // the relay starts.
            if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, rest))
                relay(client, upstream);
            ::close(upstream);
            return;
        }

        // The absolute form: "http://host:port/path".
        constexpr std::string_view scheme = "http://";
        std::string_view authority;
        std::string_view path = "/";
        if (target.substr(0, scheme.size()) == scheme) {
            authority = target.substr(scheme.size());
            if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
                path = authority.substr(slash);
                authority = authority.substr(0, slash);
            }
        }
        // An authority without a port means port 80. One with a malformed port also lands here,
        // but keeps its colon in the host and is then refused by connect_loopback().
        if (!split_host_port(authority, host, port)) {
            host = authority;
            port = 80;
        }
        const int upstream = connect_loopback(host, port);
        if (upstream < 0) {
            (void)send_all(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // One request per connection: the upstream closes after its answer, which ends the relay.
        const std::string request = std::string(method) + " " + std::string(path) + " " + std::string(version) + "\r\n"
            + passed + "Connection: close\r\n\r\n" + rest;
        if (send_all(upstream, request))
            relay(client, upstream);
        ::close(upstream);
    }

    // Passes bytes both ways until both sides have ended theirs, either fails, or the proxy stops.
    void relay(int client, int upstream)
    {
        bool client_open = true;
        bool upstream_open = true;
        char buffer[16384];
        while (client_open || upstream_open) {
            // A side that has ended would stay readable for good, so it is no longer asked for
            // POLLIN.
            pollfd fds[3] = { { client, static_cast<short>(client_open ? POLLIN : 0), 0 },
                { upstream, static_cast<short>(upstream_open ? POLLIN : 0), 0 }, { stop_pipe[0], POLLIN, 0 } };
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[2].revents & POLLIN)
                return;
            for (int side = 0; side < 2; ++side) {
                // Hang-ups and errors go to recv as well, which hands out data still waiting
                // before it reports the end or the failure.
                if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int from = side == 0 ? client : upstream;
                const int to = side == 0 ? upstream : client;
                const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return;
                // Only the one direction is closed: a client that has finished sending can still
                // receive its answer.
                if (n == 0) {
                    ::shutdown(to, SHUT_WR);
                    (side == 0 ? client_open : upstream_open) = false;
                } else if (!send_all(to, std::string_view(buffer, static_cast<size_t>(n)))) {
                    return;
                }
            }
        }
    }
};

forward_proxy::forward_proxy()
    : m_state(std::make_unique<forward_proxy_state>())
{
    forward_proxy_state& s = *m_state;
    // An early return leaves the acceptor unstarted, which running() reports; the destructor
    // closes whatever was opened.
    if (::pipe2(s.stop_pipe, O_CLOEXEC) != 0)
        return;
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0 for bind, so getsockname has to fill in the one the kernel chose.
    socklen_t size = sizeof address;
    if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(s.listener, SOMAXCONN) != 0
        || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    s.port = ntohs(address.sin_port);
    // Started last, since it reads the fields set above. The reference stays valid because the
    // state lives on the heap until the destructor has joined the threads.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

forward_proxy::~forward_proxy()
{
    forward_proxy_state& s = *m_state;
    // The order matters: wake the threads, join the acceptor so the list stops growing, join the
    // connections, and only then close the descriptors they poll.
    if (s.stop_pipe[1] >= 0)
        (void)::write(s.stop_pipe[1], "x", 1);
    if (s.acceptor.joinable())
        s.acceptor.join();
    // The acceptor has gone: nobody adds a connection any more.
    for (std::thread& connection : s.connections)
        connection.join();
    if (s.listener >= 0)
        ::close(s.listener);
    for (int fd : s.stop_pipe)
        if (fd >= 0)
            ::close(fd);
}

bool forward_proxy::running() const { return m_state->acceptor.joinable(); }

int forward_proxy::port() const { return m_state->port; }

std::string forward_proxy::host() const { return "127.0.0.1:" + std::to_string(m_state->port); }

std::vector<std::string> forward_proxy::credentials() const
{
    // A copy is returned under the lock, as connection threads may be appending meanwhile.
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->credentials;
}

std::vector<std::string> forward_proxy::requests() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->requests;
}

void forward_proxy::require_credentials(const std::string& user_and_password)
{
    // Each request reads this once its headers are parsed; those past the check are unaffected,
    // and an empty string lifts the requirement.
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->required = user_and_password;
}
