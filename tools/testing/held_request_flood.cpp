/*
 * Builds raw HTTP request texts with the status expected for each, and sends copies of given texts
 * to a loopback port from several client threads. The flood's constructor does all the network
 * work: a client sends one text whole, reads the answer up to its blank line, and files the
 * descriptor and the head under the connection's index. The clients share both result vectors
 * without a lock, since each index belongs to one thread, and an atomic flag that ends waiting
 * after the first failure. They are joined before the constructor returns, so counting and closing
 * meet no running client.
 */
#include "tools/testing/held_request_flood.h"

#include "tools/testing/socket_wait.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Both the number of threads and the stride each takes through the connections: thread 1 handles
// connections 1, 5, 9 and so on.
constexpr size_t clients_side_by_side = 4;

// The request line, the host header, the rest of the head and what follows it.
std::string request_on(std::string_view target, std::string_view method, std::string_view version,
    std::string_view headers, std::string_view after = {})
{
    std::string text(method);
    text.append(" ").append(target).append(" ").append(version).append("\r\nHost: 127.0.0.1\r\n");
    // Each line in `headers` must bring its own line end, because the one added here is the blank
    // line that closes the head. With no headers the head ends right after the host line.
    text.append(headers).append("\r\n").append(after);
    return text;
}

// The same on the redirect route.
std::string request(std::string_view method, std::string_view headers, std::string_view after = {})
{
    return request_on("/login/redirect", method, "HTTP/1.1", headers, after);
}

bool wait_ready(int fd, short events, clock_type::time_point until) { return wait_for_events(fd, events, until) != 0; }

// A connection to the port that has sent `text` whole; -1 when it could not.
int send_whole(uint16_t port, std::string_view text, clock_type::time_point until)
{
    // Non-blocking, so that the waiting happens in wait_ready, where the deadline bounds it, and
    // not inside a socket call.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (!loopback_send_whole(fd, port, text, [&] { return wait_ready(fd, POLLOUT, until); })) {
        ::close(fd);
        return -1;
    }
    // From here the caller owns the descriptor; the failure paths above leave none open.
    return fd;
}

// The answer's head as far as it comes before the server closes the connection or the time is up.
std::string answer_head(int fd, clock_type::time_point until)
{
    std::string head;
    char buffer[1024];
    // The search covers everything received so far, so an end mark split between two reads is
    // still found.
    while (head.find("\r\n\r\n") == std::string::npos && wait_ready(fd, POLLIN, until)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        head.append(buffer, static_cast<size_t>(n));
    }
    // Drops the blank line and any body bytes read along with it. Without an end mark, find gives
    // npos and substr keeps the whole partial head, which then counts as an answer.
    return head.substr(0, head.find("\r\n\r\n"));
}

} // namespace

const std::vector<ambiguous_request>& ambiguous_requests()
{
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<ambiguous_request> requests = {
        // No length where a body may follow: a reader that takes none, a library that reads to the close.
        { "a POST without a length", request("POST", ""), 411 },
        { "a PUT without a length", request("PUT", ""), 411 },
        { "a PATCH without a length", request("PATCH", ""), 411 },
        { "an HTTP/1.0 POST without a length", request_on("/login/redirect", "POST", "HTTP/1.0", ""), 411 },
        { "a DELETE without a length", request("DELETE", ""), 405 },
        // Lengths that read as a number one way only.
        { "a percent-encoded length", request("POST", "Content-Length: 1%30\r\n", "x"), 400 },
        { "a percent-encoded length in lower case on a GET", request("GET", "content-length: 1%30\r\n", "x"), 400 },
        { "a percent-encoded length in capitals on a PUT", request("PUT", "CONTENT-LENGTH: %31\r\n", "x"), 400 },
        { "an empty length", request("POST", "Content-Length:\r\n"), 400 },
        { "a length of blanks", request("POST", "Content-Length: \t \r\n"), 400 },
        { "a negative length", request("POST", "Content-Length: -1\r\n"), 400 },
        { "a length with a sign", request("POST", "Content-Length: +10\r\n", "0123456789"), 400 },
        { "a hexadecimal length", request("POST", "Content-Length: 0x10\r\n", "0123456789abcdef"), 400 },
        { "a length split by a blank", request("POST", "Content-Length: 1 0\r\n", "0123456789"), 400 },
        { "a huge length", request("POST", "Content-Length: 99999999999999999999999\r\n", "x"), 413 },
        { "two equal lengths", request("POST", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 400 },
        { "a length and an empty one", request("POST", "Content-Length: 5\r\nContent-Length:\r\n", "hello"), 400 },
        // Transfer codings: a body of unknown length, or framing that contradicts itself.
        { "chunked without a body", request("POST", "Transfer-Encoding: chunked\r\n"), 411 },
        { "chunked with a body", request("POST", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 411 },
        { "chunked in capitals on a GET", request("GET", "Transfer-Encoding: CHUNKED\r\n", "0\r\n\r\n"), 411 },
        { "a coding after chunked", request("POST", "Transfer-Encoding: chunked, gzip\r\n"), 400 },
        { "chunked and a length",
            request("POST", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400 },
        // Header lines that count one way only.
        { "a folded length", request("POST", "Content-Length:\r\n 10\r\n", "0123456789"), 400 },
        { "a length folded into the line before",
            request("POST", "X-Note: a\r\n Content-Length: 10\r\n", "0123456789"), 400 },
        { "a blank before the colon", request("POST", "Content-Length : 10\r\n", "0123456789"), 400 },
        { "bare line feeds", request("POST", "X-Note: a\nContent-Length: 10\n", "0123456789"), 400 },
        // Well framed, but the route takes no body: refused before it is read, and whatever follows is dropped.
        { "a length with its body", request("POST", "Content-Length: 10\r\n", "0123456789"), 405 },
        { "a blank-padded length", request("POST", "Content-Length: \t10 \r\n", "0123456789"), 405 },
        { "a body longer than declared", request("POST", "Content-Length: 5\r\n", "hello, and more"), 405 },
        { "a client that waits for 100 Continue", request("POST", "Content-Length: 10\r\nExpect: 100-continue\r\n"),
            405 },
        { "a second request behind the first",
            request("POST", "Content-Length: 0\r\n",
                "GET /login/redirect?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            405 },
        { "a POST elsewhere", request_on("/elsewhere", "POST", "HTTP/1.1", "Content-Length: 3\r\n", "abc"), 404 },
    };
    return requests;
}

std::vector<std::string> ambiguous_request_texts()
{
    // Keeps the table's order, so that a flood given these texts has its answers at the same
    // indexes as the entries with the expected statuses.
    std::vector<std::string> texts;
    for (const ambiguous_request& r : ambiguous_requests())
        texts.push_back(r.text);
    return texts;
}

// Connection i carries request i % requests.size() as copy i / requests.size(): with 3 requests
// and 2 copies, connection 4 is the second copy of request 1. Both vectors get their full size
// before a thread starts and are not resized afterwards, so the clients' references into them
// hold. An empty request list leaves no connections, and the modulo is never reached.
held_request_flood::held_request_flood(
    uint16_t port, const std::vector<std::string>& requests, size_t copies, std::chrono::milliseconds limit)
    : m_fds(requests.size() * copies, -1)
    , m_answers(requests.size(), std::vector<std::string>(copies))
{
    std::atomic<bool> given_up { false }; // a connection went unanswered: the server is broken, nobody waits more
    std::vector<std::thread> clients;
    for (size_t first = 0; first < clients_side_by_side; ++first) {
        // `first` is captured by value because the loop changes it while the threads run; the rest
        // may be references, as the joins below come before these locals end.
        clients.emplace_back([&, first] {
            for (size_t i = first; i < m_fds.size(); i += clients_side_by_side) {
                const std::string& text = requests[i % requests.size()];
                // One deadline covers both sending and answering. Once a client has given up, it
                // is already past: the remaining connections are still tried, but without waiting.
                const auto until = given_up ? clock_type::now() : clock_type::now() + limit;
                m_fds[i] = send_whole(port, text, until);
                std::string& answer = m_answers[i % requests.size()][i / requests.size()];
                if (m_fds[i] >= 0)
                    answer = answer_head(m_fds[i], until);
                // Also true when the connection could not be made or the text not sent, since the
                // head then stays empty.
                if (answer.empty())
                    given_up = true;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
}

held_request_flood::~held_request_flood() { stop(); }

void held_request_flood::stop()
{
    for (int& fd : m_fds) {
        if (fd >= 0)
            ::close(fd);
        // Marks the descriptor as closed, so that the destructor's call after an explicit stop()
        // cannot close a number the system has since given to something else.
        fd = -1;
    }
}

size_t held_request_flood::unanswered() const
{
    size_t count = 0;
    // Connections that failed are counted too, as their heads were never filled.
    for (const std::vector<std::string>& answers : m_answers)
        for (const std::string& head : answers)
            count += head.empty();
    return count;
}
