/*
 * Puts a loopback server under floods of connections and sends browser-like requests through them.
 * The flood constructor spawns processes, each tied to the test by two pipes, and reads their
 * output until each has reported churning or ended, or time runs out; stop() closes their inputs,
 * reads the rest and reaps them. The functions that return a browser's status all end in
 * timed_browser_redirect, which makes one connection; those that send many run it on threads they
 * join before returning. listener_flood puts a churning or a slow flood behind one interface,
 * chosen by the case's process count.
 */
#include "tools/testing/connection_churn_flood.h"

#include "tools/testing/socket_wait.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Leaves -1 behind, so closing twice does nothing and an output >= 0 marks a process that may
// still report.
void close_descriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Reads what the process has reported without waiting; false once its output has ended.
bool read_reports(int fd, std::string& reported)
{
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            reported.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // An empty pipe or an interrupted read leaves the output open for the next poll; end of
        // file or another error ends it.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// The number a report line "<word> <number>" gives, 0 when there is none.
size_t reported_number(const std::string& reported, const std::string& word)
{
    // The last match counts: in "churning\nclosed 42\n", "closed" gives 42, as strtoull stops at
    // the line's end.
    const size_t at = reported.rfind(word + " ");
    return at == std::string::npos ? 0 : std::strtoull(reported.c_str() + at + word.size() + 1, nullptr, 10);
}

bool churning(const std::string& reported) { return reported.find("churning\n") != std::string::npos; }

} // namespace

// A pipe or spawn that fails ends the loop without an error; the flood goes on with the processes
// it has, and churning_at_start() stays below `processes`.
connection_churn_flood::connection_churn_flood(
    uint16_t port, size_t processes, size_t connections, std::chrono::milliseconds limit, sending what)
{
    const std::string port_text = std::to_string(port);
    const std::string connections_text = std::to_string(connections);
    for (size_t i = 0; i < processes; ++i) {
        int input[2] = { -1, -1 };
        int output[2] = { -1, -1 };
        // Close-on-exec keeps each process from inheriting the pipe ends of the others, which
        // could hold another's input open after stop() closed it. The dup2 actions below make
        // descriptors 0 and 1 without that flag.
        if (::pipe2(input, O_CLOEXEC) != 0)
            break;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            close_descriptor(input[0]);
            close_descriptor(input[1]);
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        char* const argv[]
            = { const_cast<char*>(CORVIDA_CONNECTION_CHURN_FLOOD_PROGRAM), const_cast<char*>(port_text.c_str()),
                  const_cast<char*>(connections_text.c_str()), const_cast<char*>(name_of(what)), nullptr };
        flood_process p;
        const int spawned = ::posix_spawn(&p.pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this program held the output's write end, it would never read the end of that
        // output.
        close_descriptor(input[0]);
        close_descriptor(output[1]);
        if (spawned != 0) {
            close_descriptor(input[1]);
            close_descriptor(output[0]);
            break;
        }
        p.input = input[1];
        // Made non-blocking because read_reports reads until the pipe is empty.
        p.output = output[0];
        (void)::fcntl(p.output, F_SETFL, O_NONBLOCK);
        m_processes.push_back(std::move(p));
    }

    // One deadline for all processes together; the loop ends sooner once each has churned or ended
    // its output.
    const auto until = clock_type::now() + limit;
    std::vector<pollfd> waiting;
    for (;;) {
        waiting.clear();
        for (flood_process& p : m_processes)
            if (p.output >= 0 && !churning(p.reported))
                waiting.push_back({ p.output, POLLIN, 0 });
        if (waiting.empty() || clock_type::now() >= until)
            break;
        (void)::poll(waiting.data(), waiting.size(), poll_ms_until(until));
        for (flood_process& p : m_processes)
            if (p.output >= 0 && !read_reports(p.output, p.reported))
                close_descriptor(p.output);
    }
    for (const flood_process& p : m_processes)
        m_churning_at_start += churning(p.reported);
}

connection_churn_flood::~connection_churn_flood() { stop(); }

// All inputs are closed before any process is waited for, so they wind down side by side within
// one deadline of 20 seconds. The list is cleared at the end, so the destructor's call after an
// explicit stop() does nothing.
void connection_churn_flood::stop()
{
    // The end of their input ends them; they report what they did as they go.
    for (flood_process& p : m_processes)
        close_descriptor(p.input);
    const auto until = clock_type::now() + std::chrono::seconds(20);
    for (flood_process& p : m_processes) {
        // Already -1 when the output ended during construction; such a process only has to be
        // reaped.
        while (p.output >= 0) {
            if (!(wait_for_events(p.output, POLLIN, until) & (POLLIN | POLLHUP))) {
                ::kill(p.pid, SIGKILL); // a process that does not end is a broken run
                close_descriptor(p.output);
                break;
            }
            if (!read_reports(p.output, p.reported))
                close_descriptor(p.output);
        }
        if (p.pid > 0) {
            int status = 0;
            while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) { }
            p.pid = -1;
        }
        m_closed_by_server += reported_number(p.reported, "closed");
    }
    m_processes.clear();
}

std::string browser_redirect_request(uint16_t port, std::string_view query)
{
    return "GET /login/redirect?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nConnection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n"
          "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
          "Safari/605.1.15\r\n"
          "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
          "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
          "Accept-Encoding: gzip, deflate\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n";
}

int browser_redirect_status(uint16_t port, std::string_view query, std::chrono::milliseconds limit)
{
    return browser_redirect_status_written_after(port, query, std::chrono::milliseconds(0), limit);
}

int browser_redirect_status_written_after(
    uint16_t port, std::string_view query, std::chrono::milliseconds delay, std::chrono::milliseconds limit)
{
    return timed_browser_redirect(port, query, delay, limit).status;
}

// `limit` runs from before the connect and covers the delay too. Without a socket or a whole send,
// status and times stay 0.
timed_browser_answer timed_browser_redirect(
    uint16_t port, std::string_view query, std::chrono::milliseconds delay, std::chrono::milliseconds limit)
{
    timed_browser_answer timed;
    const auto started = clock_type::now();
    const auto until = started + limit;
    const std::string request = browser_redirect_request(port, query);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return timed;
    bool delayed = false;
    auto written = started;
    // The connection is made once the socket is first writable; the request waits `delay` from then.
    const auto writable = [&] {
        if ((wait_for_events(fd, POLLOUT, until) & POLLOUT) == 0)
            return false;
        // Only the first call sleeps: further waits for room must not delay the request again or
        // move `written`. With a delay of 200 ms, from_connect includes those 200 ms and
        // from_write does not.
        if (!delayed) {
            delayed = true;
            std::this_thread::sleep_for(delay);
            written = clock_type::now();
        }
        return true;
    };
    if (!loopback_send_whole(fd, port, request, writable)) {
        ::close(fd);
        return timed;
    }
    std::string answer;
    char buffer[4096];
    // The request asks for keep-alive, so only the server's close ends the answer; a connection
    // left open is read until `limit`. What came before a reset still goes to answer_status.
    for (;;) {
        if (!wait_for_events(fd, POLLIN, until))
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            answer.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    const auto ended = clock_type::now();
    ::close(fd);
    timed.status = answer_status(answer);
    timed.from_connect = ended - started;
    timed.from_write = ended - written;
    return timed;
}

std::string redirect_query_with_state(std::string_view location, std::string_view state)
{
    const size_t question = location.find('?');
    std::string query(question == std::string_view::npos ? std::string_view() : location.substr(question + 1));
    const size_t at = query.find("state=");
    // The '&' before the parameter goes with it: for "code=1&state=a&x=2", at is 7, and erasing 8
    // characters from 6 leaves "code=1&x=2". When state comes last, find gives npos and erase
    // stops at the string's end.
    if (at != std::string::npos && (at == 0 || query[at - 1] == '&'))
        query.erase(at == 0 ? 0 : at - 1, query.find('&', at) - (at == 0 ? 0 : at - 1));
    return query + (query.empty() ? "" : "&") + "state=" + std::string(state);
}

// Starts no more clients than there are requests, and none when either number is 0. With 20
// requests and 8 clients, client 3 sends numbers 3, 11 and 19.
std::map<int, size_t> foreign_redirect_statuses(uint16_t port, std::string_view location, size_t count, size_t clients)
{
    // Each client sends every clients-th request; each counts its own statuses.
    std::vector<std::map<int, size_t>> counted(std::min(clients, count));
    std::vector<std::thread> threads;
    for (size_t client = 0; client < counted.size(); ++client) {
        threads.emplace_back([&, client] {
            for (size_t i = client; i < count; i += counted.size())
                ++counted[client][browser_redirect_status(
                    port, redirect_query_with_state(location, "foreign-" + std::to_string(i)))];
        });
    }
    std::map<int, size_t> statuses;
    // Each map is read only after its thread is joined, so the counts need no lock.
    for (size_t client = 0; client < counted.size(); ++client) {
        threads[client].join();
        for (const auto& [status, n] : counted[client])
            statuses[status] += n;
    }
    return statuses;
}

// Each thread writes its own element of a vector sized beforehand, so no lock is needed. Side by
// side, delays of 0, 40, 200 and 700 ms take about 700 ms instead of 940.
std::vector<int> redirect_statuses_written_after(
    uint16_t port, std::string_view query, std::span<const std::chrono::milliseconds> delays)
{
    std::vector<int> statuses(delays.size(), 0);
    std::vector<std::thread> threads;
    const std::string text(query);
    for (size_t i = 0; i < delays.size(); ++i)
        threads.emplace_back([&, i] { statuses[i] = browser_redirect_status_written_after(port, text, delays[i]); });
    for (std::thread& t : threads)
        t.join();
    return statuses;
}

std::span<const listener_flood_case> listener_flood_cases()
{
    using sending = connection_churn_flood::sending;
    // Static because the returned span points into it.
    static const listener_flood_case cases[] = {
        { "silent connections, as many as a watch of 64 holds", 1, 64, sending::silent },
        { "silent connections, just more than a watch of 64 holds", 1, 72, sending::silent },
        { "silent connections by the thousand", 2, 1500, sending::silent },
        { "slow heads", 0, 64, sending::partial },
        { "churning partial heads", 4, 600, sending::partial },
        { "whole requests", 2, 300, sending::whole },
    };
    return cases;
}

listener_flood::listener_flood(uint16_t port, const listener_flood_case& c)
    : m_processes(c.processes)
    , m_connections(c.connections)
{
    // Exactly one of the two floods is made; started() relies on this when it takes the churning
    // one for want of a slow one.
    if (c.processes == 0)
        m_slow.emplace(port, c.connections, std::chrono::milliseconds(250));
    else
        m_churn.emplace(port, c.processes, c.connections, std::chrono::seconds(20), c.what);
}

bool listener_flood::started() const
{
    return m_slow ? m_slow->connected_at_start() == m_connections : m_churn->churning_at_start() == m_processes;
}

void listener_flood::stop()
{
    if (m_churn)
        m_churn->stop();
    if (m_slow)
        m_slow->stop();
}
