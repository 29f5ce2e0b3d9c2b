/*
 * Runs each client as a thread that loops over connecting, sending one forged request, reading
 * until the server closes and recording the status. The clients share one mutex, which guards the
 * stop flag and the tallies. The constructor blocks on a condition variable until the tally shows
 * an answer for each client or the limit passes. stop() raises the flag, which clients see between
 * short polls, and then joins them.
 */
#include "tools/testing/forged_redirect_flood.h"

#include "tools/testing/socket_wait.h"

#include <cerrno>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How often a client that waits on the server looks whether the flood stops.
constexpr int stop_check_ms = 50;

// Waits until the socket is ready for `events`; false when the flood stops first or the socket failed.
template <class stop_check> bool wait_ready(int fd, short events, const stop_check& stopping)
{
    // The stop flag is no descriptor that poll could wake on, so the wait is cut into short slices
    // and the flag looked at between them. A hang-up counts as ready, so that the caller's next
    // call on the socket finds the end itself.
    pollfd p { fd, events, 0 };
    while (!stopping()) {
        const int n = ::poll(&p, 1, stop_check_ms);
        if (n > 0)
            return (p.revents & events) != 0 || (p.revents & POLLHUP) != 0;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

} // namespace

const std::vector<std::string>& forged_redirect_flood::forged_targets()
{
    static const std::vector<std::string> targets = {
        // The program's states are 43 characters long: one of that length, shorter and longer ones.
        "/login/redirect?code=forged-code&state=" + std::string(43, 'A'),
        "/login/redirect?code=forged-code&state=forged-state",
        "/login/redirect?code=forged-code&state=" + std::string(300, 'z'),
        "/login/redirect?code=forged-code&state=",
        "/login/redirect?code=forged-code",
        "/login/redirect?state=forged-state&error=access_denied",
    };
    return targets;
}

forged_redirect_flood::forged_redirect_flood(uint16_t port, size_t clients, std::chrono::milliseconds limit)
    : m_port(port)
    , m_client_answered(clients, false)
{
    for (size_t client = 0; client < clients; ++client)
        m_threads.emplace_back([this, client] { run(client); });
    // The predicate is tested before the first sleep, so an answer noted before this point is not
    // missed; with no clients it holds at once.
    std::unique_lock guard(m_lock);
    m_answered.wait_for(guard, limit, [&] { return m_clients_answered == clients; });
}

forged_redirect_flood::~forged_redirect_flood() { stop(); }

void forged_redirect_flood::stop()
{
    {
        // The lock is given up before joining: clients take it in stopping() and note(), and would
        // never finish if it were held here.
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    for (std::thread& t : m_threads)
        t.join();
    // With the list empty, the destructor's call after an explicit stop() has nothing left to
    // join.
    m_threads.clear();
}

size_t forged_redirect_flood::clients_answered() const
{
    std::lock_guard guard(m_lock);
    return m_clients_answered;
}

std::map<int, size_t> forged_redirect_flood::statuses() const
{
    std::lock_guard guard(m_lock);
    return m_statuses;
}

bool forged_redirect_flood::stopping() const
{
    std::lock_guard guard(m_lock);
    return m_stopping;
}

void forged_redirect_flood::note(size_t client, int status)
{
    std::lock_guard guard(m_lock);
    ++m_statuses[status];
    // Each client raises the counter once at most, so it equals the number of clients only when
    // all have been answered. Status 0 enters the tally but does not count as an answer.
    if (status != 0 && !m_client_answered[client]) {
        m_client_answered[client] = true;
        ++m_clients_answered;
        m_answered.notify_all();
    }
}

void forged_redirect_flood::run(size_t client)
{
    const auto stop_check = [this] { return stopping(); };
    const std::vector<std::string>& targets = forged_targets();
    // Clients start at different places in the list: with six targets, client 7 begins at 7 % 6 =
    // 1 and moves on by one with each connection.
    for (size_t sent = client; !stopping(); ++sent) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        const std::string request
            = "GET " + targets[sent % targets.size()] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        bool ok = loopback_send_whole(fd, m_port, request, [&] { return wait_ready(fd, POLLOUT, stop_check); });
        // The answer, until the server closes the connection.
        std::string answer;
        char buffer[1024];
        while (ok && wait_ready(fd, POLLIN, stop_check)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EAGAIN)
                continue;
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        // An exchange cut short by stop() is left out, as it would look like a connection the
        // server failed to answer.
        if (!stopping())
            note(client, answer_status(answer));
    }
}
