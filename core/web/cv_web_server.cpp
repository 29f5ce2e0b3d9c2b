#include "core/web/cv_web_server.h"

#include "core/analytics/analytics_recorder.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/runloop.h"
#include "core/types/command_line_options.h"
#include "core/types/digest.h"
#include "core/types/translate.h"
#include "core/web/cv_web_request.h"
#include "platform/descriptor_limit.h"
#include "platform/socket_stream.h"
#include "platform/sockets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <httplib.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int default_port = 8086;
// The listening queue as long as the system allows (the compiled library listens with room for 5): connections that
// come faster than they are accepted wait there, rather than for the client's system to try again a second later.
constexpr int pending_connections = socket_longest_pending_queue;
constexpr const char* redirect_path = "/login/redirect";
constexpr const char* missing_parameter = "Bad Request: Missing 'code' or 'state' parameter";
constexpr const char* foreign_state = "Bad Request: Unknown 'state' parameter";
constexpr const char* closing = "Service Unavailable: the program is closing";
// The CORS headers of every answer (add_cors_headers) as lines of a head, for the answers made without the library.
constexpr const char* cors_header_lines
    = "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, PATCH, OPTIONS\r\n";

using clock_type = std::chrono::steady_clock;

// A client sends its request as soon as it has connected, but a busy desktop may keep a browser from running for a
// while between its connect and its send. Every connection has this long from its accept to send its request before
// it may be closed to make room for others, whatever they do; only its deadlines end it sooner.
constexpr std::chrono::milliseconds idle_after { 1000 };
// While newcomers wait for room, room is made at most this often, each time for as many as wait then. Clients that
// reconnect as fast as they are closed would otherwise have the reader look at its whole watch once for each of them.
constexpr std::chrono::milliseconds room_interval { 50 };
// A connection whose socket reads ready without a new byte of its request (the system asks for its buffer to be
// emptied, which a request left in its socket until it is whole never is) is not watched again before the next
// multiple of this: the reader looks at it again then, rather than at once and again and again.
constexpr std::chrono::milliseconds quiet_look { 50 };
// What a listener counts rather than logs one by one (a flood would write a line for each of its connections): the
// counts go into the log once a minute at most.
constexpr auto count_note_interval = std::chrono::minutes(1);

// What a listener's server, its connections and its workers share with the stop.
class listener_shared {
public:
    explicit listener_shared(const cv_web_server_limits& limits)
        : limits(limits)
    {
    }
    listener_shared(const listener_shared&) = delete;
    listener_shared& operator=(const listener_shared&) = delete;

    // Signalled once the listener stops: every wait of a connection for its request watches it.
    const socket_wake_event& stopped() const { return m_stopped; }
    bool stopping() const { return m_stopping.load(); }
    void wake()
    {
        m_stopping = true;
        m_stopped.signal();
    }

    const cv_web_server_limits limits;
    // Set before the listener's loop starts: its listening socket, and how many connections its reader watches
    // (watch_bound_of).
    int listening = -1;
    size_t watch_bound = 1;
    std::atomic<size_t> open { 0 }; // accepted and not yet closed
    std::atomic<bool> refusing { false }; // the cap was met; logged once until a connection is taken again
    // Workers waiting for the main thread to decide a redirect: the only answers that hold a worker for long.
    std::atomic<size_t> waiting_for_main { 0 };
    // Counted for the log (count_note_interval): connections closed at their request's deadline, requests refused
    // for their size, clients closed at their answer's deadline.
    std::atomic<size_t> timed_out { 0 };
    std::atomic<size_t> over_limit { 0 };
    std::atomic<size_t> slow_readers { 0 };
    // The turns of the listener's reader, for inspection.
    std::atomic<size_t> reader_turns { 0 };

private:
    socket_wake_event m_stopped;
    std::atomic<bool> m_stopping { false };
};

// How the reader's watch of a request ended.
enum class request_read {
    whole, // its head came
    ended, // the client closed its side first: what was read is all there is
    timed_out, // its deadline passed first
};

// A connection on its way from accept to its answer: what the listener's reader read of its request.
struct accepted_connection {
    int sock = -1;
    clock_type::time_point accepted;
    std::string received;
    request_read read = request_read::whole;
};

// One connection's request as the library reads it: what the listener's reader read, within the size limits, and
// nothing more. The stream ends there (a request that ran out of time ends in an error), so a worker never waits
// on the socket for more of a request, however the library reads its head: what the library wants beyond the
// reader's bytes it does not get, and the request is answered at once. The answer stays in the stream, for the
// reader to send.
class request_stream final : public cv_limited_request_stream {
public:
    request_stream(accepted_connection connection, const listener_shared& shared)
        : cv_limited_request_stream(shared.limits)
        , m_sock(connection.sock)
        , m_received(std::move(connection.received))
        , m_read(connection.read)
    {
    }

    // Reading never waits.
    bool is_readable() const override { return true; }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        endpoint_of(socket_peer_endpoint, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        endpoint_of(socket_local_endpoint, ip, port);
    }
    socket_t socket() const override { return m_sock; }

    bool timed_out() const { return m_timed_out; }

protected:
    ssize_t receive(char* buffer, size_t size) override
    {
        if (m_taken < m_received.size()) {
            const size_t n = std::min(size, m_received.size() - m_taken);
            std::memcpy(buffer, m_received.data() + m_taken, n);
            m_taken += n;
            return static_cast<ssize_t>(n);
        }
        if (m_read == request_read::timed_out) {
            m_timed_out = true;
            return -1;
        }
        return 0;
    }

private:
    // An address the library asks for; empty and 0 when the socket has none.
    void endpoint_of(bool (*lookup)(int, socket_endpoint&), std::string& ip, int& port) const
    {
        socket_endpoint endpoint;
        (void)lookup(m_sock, endpoint);
        ip = std::move(endpoint.ip);
        port = endpoint.port;
    }

    int m_sock;
    std::string m_received; // what the reader read, handed out first
    size_t m_taken = 0;
    request_read m_read;
    bool m_timed_out = false;
};

// The length of a request's head once it is whole, else 0. The head ends where the library ends it: after the
// request line, at the first line that is "\r\n" alone (a line ended by a bare line feed is skipped, not an end).
size_t head_length(std::string_view bytes)
{
    size_t start = bytes.find('\n');
    if (start == std::string_view::npos)
        return 0;
    for (++start;;) {
        const size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            return 0;
        if (end == start + 1 && bytes[start] == '\r')
            return end + 1;
        start = end + 1;
    }
}

bool same_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Without the blanks (spaces and tabs) around it.
std::string_view trim_blanks(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The methods the route serves (HEAD as GET). Every other one is refused before any of its body is read.
bool served_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// A request's head as the listener reads it: the route refuses by it, whatever the library makes of the head. A
// request is its head: the route reads no body, so what follows a head is never read as a request's, only dropped
// after the answer.
struct head_reading {
    // The status with which the request is refused before any of its body is read, 0 when its framing lets it go
    // on (the route may still refuse its method).
    int refusal = 0;
};

// Reads a request's head (its request line, its header lines and the empty line that ends it) as it came, nothing
// decoded or dropped:
// - a header line that is not "name: value" ended by "\r\n" (a bare line feed, a line folded onto the one before,
//   a blank before the colon, no colon) is a bad request: the library skips such lines or reads them its own way;
// - a transfer coding is a body of unknown length, refused as such (411) when it ends in chunked; one that does
//   not, or that comes with a length, is a bad request;
// - more than one length, or one that is not plain decimal digits, is a bad request; one beyond the limit is too
//   large (413), and so is any body on a method the route serves, which reads none: the request is answered from its
//   head at once, and its body is never held;
// - a POST, PUT or PATCH without any length is refused for want of one (411).
head_reading read_head(std::string_view head, const cv_web_server_limits& limits)
{
    head_reading reading;
    const size_t request_line_end = head.find('\n');
    if (request_line_end == std::string_view::npos)
        return reading;
    const std::string_view method = head.substr(0, std::min(request_line_end, head.find(' ')));
    bool malformed = false;
    std::vector<std::string_view> lengths;
    std::optional<std::string_view> coding; // the last transfer coding header's value
    for (size_t start = request_line_end + 1; start < head.size();) {
        const size_t end = std::min(head.find('\n', start), head.size());
        std::string_view line = head.substr(start, end - start);
        start = end + 1;
        if (line == "\r")
            break;
        if (line.empty() || line.back() != '\r' || line.front() == ' ' || line.front() == '\t') {
            malformed = true;
            continue;
        }
        line.remove_suffix(1);
        const size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
            malformed = true;
            continue;
        }
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (same_letters(name, "Content-Length"))
            lengths.push_back(value);
        else if (same_letters(name, "Transfer-Encoding"))
            coding = value;
    }

    if (malformed) {
        reading.refusal = 400;
    } else if (coding) {
        const size_t comma = coding->rfind(',');
        const bool chunked
            = same_letters(trim_blanks(coding->substr(comma == std::string_view::npos ? 0 : comma + 1)), "chunked");
        reading.refusal = chunked && lengths.empty() ? 411 : 400;
    } else if (lengths.size() > 1) {
        reading.refusal = 400;
    } else if (lengths.size() == 1) {
        const std::string_view text = lengths.front();
        uint64_t length = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (text.empty() || end != text.data() + text.size())
            reading.refusal = 400;
        else if (error == std::errc::result_out_of_range || length > limits.max_body_bytes
            || (length > 0 && served_method(method)))
            reading.refusal = 413;
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        reading.refusal = 411;
    }
    return reading;
}

class loopback_server;
class connection_workers;

// Set while the accept thread hands a new connection to the server, which passes it on to the listener's reader.
thread_local connection_workers* t_accepting = nullptr;
// Set while a worker makes an answer: the listener whose request it is, for the route's handlers.
thread_local listener_shared* t_answering = nullptr;

// What a worker made of a connection's request: the whole answer (empty when there is none to give), and whether
// the reader lingers on the connection once the answer is sent.
struct made_answer {
    std::string bytes;
    bool linger = false;
};

// A listener's connections from accept to close. One reader thread watches every connection that is still
// sending its request, every one that is being sent its answer and every one that lingers after it, all at once,
// each against its deadline: the head's, then the whole request's; the whole answer's; the linger's. Once a
// request is in, the connection goes to a worker of its own, so an answer that waits for the main thread never
// keeps another one waiting. The worker makes the whole answer in memory and hands it back to the reader, which
// sends it as the socket takes it, never waiting on one client: a worker never touches the socket, so a client
// that reads its answer slowly, or not at all, holds no worker. The connection cap bounds the workers, and a whole
// request is refused at once when every worker waits for the main thread (or too many requests wait for a worker). The
// reader's watch is bounded too. A newcomer is read at once, without waiting, so a request whole in its socket goes
// to its worker straight away. Once the watch is full, newcomers wait in the listening queue, taken in the order they
// came, while the reader makes room for as many as wait: it closes first a connection that has been answered, then
// one that has sent nothing, then one whose request is arriving, the one watched longest first within each, each read
// once more before it is closed (a request it completed goes to its worker instead). A connection is never closed to
// make room before it has had idle_after to send its request, nor once its request is whole or its answer made: the
// answers being sent may hold the watch beyond its bound for as long as their deadline lets them. So clients that
// reconnect as fast as they are closed cannot crowd out a connection before its request has come, nor a request on
// its way, nor the answer to one: they only wait their turn. Room is made once a room_interval at most, for as many
// as wait then, so such clients cost the reader a look at its watch per interval, not one per connection.
//
// What the listener holds of requests is bounded whatever its clients do. A request is read from its socket only
// once its head is whole there: until then the reader peeks at what came and leaves it in the socket, and waits for
// more than it saw (the socket's low mark), so a connection that sends a part of a head, or nothing, costs the
// program no buffer of its own, and one that sends its head a byte at a time wakes the reader once per byte at most.
// A whole request is taken into memory only while the requests held (those waiting for a worker or being answered by
// one) stay within the limits' budget; one that would pass it waits in its socket, never closed for room, until a
// worker has answered another. The route reads no body: a head that announces one is refused from its head, and what
// follows it is read and dropped while the connection lingers.
class connection_workers final : public httplib::TaskQueue {
public:
    connection_workers(std::shared_ptr<listener_shared> shared, loopback_server& server)
        : m_shared(std::move(shared))
        , m_server(server)
        , m_peeked(m_shared->limits.max_header_bytes + 1)
    {
        m_reader = std::thread([this] { read_requests(); });
    }
    ~connection_workers() override { shutdown(); }

    // Accept thread: the library's task for a new connection, run at once; the server passes the connection to
    // take().
    void enqueue(std::function<void()> task) override
    {
        t_accepting = this;
        task();
        t_accepting = nullptr;
    }

    // Accept thread: a new connection for the reader to watch. While the watch is full, the accept thread waits
    // with it for the reader to make room, so that the connections behind it wait in the listening queue, where they
    // cost the program no descriptor, and are taken in the order they came.
    void take(int sock)
    {
        {
            std::unique_lock guard(m_lock);
            const size_t bound = m_shared->watch_bound;
            const auto room = [&] { return m_reader_done || m_watched + m_newcomers < bound; };
            if (!room()) {
                m_knocking = true;
                m_changed.signal();
                m_taken.wait(guard, room);
                m_knocking = false;
            }
            if (!m_reader_done) {
                m_shared->open.fetch_add(1);
                watched& w = m_arrived.emplace_back();
                w.sock = sock;
                w.accepted = clock_type::now();
                w.until = w.accepted + std::min(m_shared->limits.head_timeout, m_shared->limits.request_timeout);
                ++m_newcomers;
                m_changed.signal();
                return;
            }
        }
        socket_close(sock);
    }

    // The listener stops (or its loop ended): the reader closes what is still sending its request and what
    // lingers; the workers finish the answers they are making and are joined; then the reader, once it has sent
    // every answer made (each until the client has taken it or its deadline has passed), is joined.
    void shutdown() override
    {
        m_shared->wake();
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(m_lock);
            m_stopped = true;
            threads.swap(m_threads);
        }
        m_ready.notify_all();
        for (std::thread& t : threads)
            t.join();
        {
            std::lock_guard guard(m_lock);
            m_answers_done = true;
            m_changed.signal();
        }
        if (m_reader.joinable())
            m_reader.join();
    }

private:
    // Where a connection the reader watches stands.
    enum class stage {
        arriving, // its request is being read
        sending, // its answer is being sent
        lingering, // answered: what comes now is dropped
    };

    // A connection the reader watches.
    struct watched {
        int sock = -1;
        clock_type::time_point accepted;
        // The head's deadline, then the request's; the whole answer's; the end of a linger.
        clock_type::time_point until;
        stage at = stage::arriving;
        // Arriving: the bytes of its request seen in its socket, where they stay until the head is whole.
        size_t seen = 0;
        // Arriving: its head is whole in its socket and waits there for room among the requests held.
        bool whole = false;
        // Arriving: not watched before this (its socket read ready without a new byte).
        clock_type::time_point quiet_until {};
        std::string answer; // the whole answer, while it is being sent
        size_t sent = 0;
        bool linger = false; // whether the answer is followed by a linger
        size_t dropped = 0; // what came while it lingered
        // It was watched through a wait. A newcomer not yet watched is read at once instead, before it is ranked.
        bool looked = false;
    };

    void read_requests();
    // Reads the newcomers at once: a request whole in its socket goes to its worker before anything is ranked.
    void look_before_ranking(std::vector<watched>& watching);
    // Takes the whole requests that wait in their sockets for room among the requests held, in the order they came,
    // as far as the budget lets; answers 503 to those whose deadline has passed meanwhile. True when some still wait.
    bool take_waiting_requests(std::vector<watched>& watching, clock_type::time_point now);
    // The connections waiting to be taken: the one the accept thread holds, when it waits for room, and those behind
    // it in the listening queue.
    size_t waiting_to_be_taken(bool knocking) const;
    // Makes room in the watch for `waiting` newcomers: closes as many connections as are too many, in the order the
    // class tells, never one that has not had idle_after yet and never one whose request is whole or whose answer is
    // made. When that is not enough, the time at which the next connection will have had idle_after, for the reader
    // to look again; else none. `room_made` is when it last closed a connection for room.
    std::optional<clock_type::time_point> make_room(std::vector<watched>& watching, size_t waiting,
        std::optional<clock_type::time_point>& crowd_noted, std::optional<clock_type::time_point>& room_made);
    // Writes what the listener counted since its last note, once count_note_interval has passed since then (or at
    // once when `now_or_never`, at the reader's end); the time of the next note when counts wait for it.
    std::optional<clock_type::time_point> note_counts(bool now_or_never);
    // Reader: how many connections it watches now, for the accept thread, which it wakes when there is room.
    void publish_watched(size_t watched)
    {
        {
            std::lock_guard guard(m_lock);
            m_watched = watched;
        }
        m_taken.notify_all();
    }
    // Reads what the socket has, without waiting; true when the reader is done with the connection (handed on or
    // closed). `polled`: the wait found the socket ready, and how.
    bool read_from(watched& w, const socket_watch* polled = nullptr);
    // An arriving connection's request, `size` bytes of its socket, to a worker, read as `how` tells: true when done
    // with it (handed on, or closed when a request that ran out of time or ended has no room among those held);
    // false when its whole request waits in its socket for room.
    bool take_request(watched& w, size_t size, request_read how);
    // Sends what the socket takes of the answer; true when the reader is done with the connection (closed).
    bool send_to(watched& w, bool stopping);
    // Whether `size` more bytes of requests may be held now. One request is always taken when none is held, whatever
    // the budget.
    bool room_to_hold(size_t size) const
    {
        const size_t held = m_held.load();
        return held == 0 || held + size <= m_shared->limits.max_held_request_bytes;
    }
    // Worker: the answer to the connection's request, back to the reader to send, or the connection closed when
    // there is none. The answer's deadline starts now.
    void give_back(int sock, clock_type::time_point accepted, made_answer made)
    {
        if (!made.bytes.empty()) {
            std::lock_guard guard(m_lock);
            if (!m_reader_done) {
                watched& w = m_arrived.emplace_back();
                w.sock = sock;
                w.accepted = accepted;
                w.until = clock_type::now() + m_shared->limits.write_timeout;
                w.at = stage::sending;
                w.answer = std::move(made.bytes);
                w.linger = made.linger;
                m_changed.signal();
                return;
            }
        }
        close_connection(sock);
    }
    // Reader: a request that is in (or has run out of time) to a worker, or refused when every worker waits for the
    // main thread. Any other answer takes a worker only as long as it takes to make it, so a request that finds
    // the workers busy making theirs waits for the next one free, among as many as the reader watches; beyond
    // those it is refused too.
    void hand_over(accepted_connection connection)
    {
        {
            std::lock_guard guard(m_lock);
            const size_t cap = m_shared->limits.max_connections;
            if (!m_stopped && m_shared->waiting_for_main.load() < cap && m_jobs.size() < m_shared->watch_bound) {
                m_shared->refusing = false;
                m_held += connection.received.size();
                m_jobs.push_back(std::move(connection));
                if (m_threads.size() < std::min(cap, m_busy + m_jobs.size()))
                    m_threads.emplace_back([this] { work(); });
                else
                    m_ready.notify_one();
                return;
            }
        }
        if (!m_shared->refusing.exchange(true))
            debug_log_printf(2, "WEBSRV",
                "%zu workers wait for the main thread, or %zu requests for a worker; refusing more until one is free",
                m_shared->limits.max_connections, m_shared->watch_bound);
        refuse_busy(connection.sock);
    }
    // Answers 503 without reading the request and closes the connection.
    void refuse_busy(int sock)
    {
        static const std::string busy = std::string("HTTP/1.1 503 Service Unavailable\r\n") + cors_header_lines
            + "Connection: close\r\nContent-Length: 0\r\n\r\n";
        (void)socket_send_now(sock, busy.data(), busy.size());
        socket_shutdown(sock, socket_shutdown_side::both);
        close_connection(sock);
    }
    void close_connection(int sock)
    {
        socket_close(sock);
        m_shared->open.fetch_sub(1);
    }
    void work();

    std::shared_ptr<listener_shared> m_shared;
    loopback_server& m_server; // outlives the listener's loop, which owns this
    socket_wake_event m_changed; // connections or answers arrived for the reader, or room among the requests held
    std::thread m_reader;
    std::vector<char> m_peeked; // the reader's: a copy of the bytes a socket holds, as many as a head may have and one
    // The bytes of the requests waiting for a worker or being answered by one. The reader adds, the workers take away.
    std::atomic<size_t> m_held { 0 };
    // Whole requests wait in their sockets for room among the requests held: a worker that makes room wakes the
    // reader.
    std::atomic<bool> m_requests_wait_for_room { false };
    std::optional<clock_type::time_point> m_counts_noted; // the reader's: when it last wrote the counts
    std::mutex m_lock;
    std::vector<watched> m_arrived; // for the reader, in the order they came
    size_t m_newcomers = 0; // the accepted connections among them
    size_t m_watched = 0; // what the reader watches, as it last told
    bool m_knocking = false; // the accept thread holds a newcomer and waits for room
    std::condition_variable m_taken; // the reader took what had arrived, or made room
    bool m_reader_done = false; // what arrives now is closed at once
    bool m_answers_done = false; // the workers have been joined: no answer comes any more
    std::condition_variable m_ready;
    std::deque<accepted_connection> m_jobs;
    std::vector<std::thread> m_threads;
    size_t m_busy = 0;
    bool m_stopped = false;
};

// The HTTP library's server with our own handling of each connection: the listener's reader reads its request,
// a worker answers it here in memory, and the reader sends the answer and lingers on the connection before the
// close.
class loopback_server final : public cv_web_request_server {
public:
    explicit loopback_server(std::shared_ptr<listener_shared> shared)
        : cv_web_request_server(shared->limits)
        , m_shared(std::move(shared))
    {
        new_task_queue = [this] { return new connection_workers(m_shared, *this); };
    }

    listener_shared& shared() const { return *m_shared; }

    // A worker: the whole answer to the connection's request, made without touching the socket.
    made_answer answer(accepted_connection connection)
    {
        request_stream stream(std::move(connection), *m_shared);
        listener_shared* const outer = std::exchange(t_answering, m_shared.get());
        const bool answered = serve(stream);
        t_answering = outer;
        if (!stream.timed_out() && stream.over_limit())
            m_shared->over_limit.fetch_add(1);
        if (!answered)
            return {};
        // A client too slow to send its request in time gets no more time for the rest of it.
        return { std::move(stream.answer()), !stream.timed_out() };
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        // The library accepts without close-on-exec; a started program must not keep the connection open.
        socket_set_close_on_exec(sock);
        if (!t_accepting) { // every accepted connection comes through the workers' enqueue
            socket_close(sock);
            return false;
        }
        t_accepting->take(sock);
        return true;
    }

    std::shared_ptr<listener_shared> m_shared;
};

void connection_workers::work()
{
    UTL_set_thread_name("Web answers");
    std::unique_lock guard(m_lock);
    for (;;) {
        m_ready.wait(guard, [this] { return !m_jobs.empty() || m_stopped; });
        if (m_jobs.empty())
            return;
        accepted_connection connection = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_busy;
        guard.unlock();
        const int sock = connection.sock;
        const clock_type::time_point accepted = connection.accepted;
        const size_t held = connection.received.size();
        made_answer made = m_server.answer(std::move(connection));
        m_held -= held;
        if (m_requests_wait_for_room.load())
            m_changed.signal();
        give_back(sock, accepted, std::move(made));
        guard.lock();
        --m_busy;
    }
}

void connection_workers::read_requests()
{
    UTL_set_thread_name("Web requests");
    std::vector<watched> watching; // in the order they came: the first is the one watched longest
    std::vector<socket_watch> watches;
    const socket_wake_event* const running[] = { &m_shared->stopped(), &m_changed };
    const socket_wake_event* const stopping_wakes[] = { &m_changed }; // the stop's event stays signalled
    // When the crowd was last noted in the log: once a minute at most, however long a flood lasts.
    std::optional<clock_type::time_point> crowd_noted;
    // When a connection was last closed to make room: room is made once a room_interval at most.
    std::optional<clock_type::time_point> room_made;
    bool stopping = false;
    for (;;) {
        m_shared->reader_turns.fetch_add(1);
        // Cleared before the look, so that what arrives meanwhile wakes the next wait.
        m_changed.clear();
        bool answers_done = false;
        bool knocking = false;
        {
            std::lock_guard guard(m_lock);
            std::move(m_arrived.begin(), m_arrived.end(), std::back_inserter(watching));
            m_arrived.clear();
            m_newcomers = 0;
            m_watched = watching.size();
            answers_done = m_answers_done;
            knocking = m_knocking;
        }
        stopping = stopping || m_shared->stopping();
        std::optional<clock_type::time_point> room_at;
        if (stopping) {
            // The stop: what is still sending its request is closed unanswered, and what lingers too; the answers
            // made go on until they are sent or their deadline passes, and the reader ends once the workers have
            // made their last.
            m_requests_wait_for_room = false;
            size_t kept = 0;
            for (watched& w : watching) {
                if (w.at != stage::sending) {
                    close_connection(w.sock);
                    continue;
                }
                if (&w != &watching[kept])
                    watching[kept] = std::move(w);
                ++kept;
            }
            watching.resize(kept);
            if (answers_done && watching.empty())
                break;
        } else {
            m_requests_wait_for_room = take_waiting_requests(watching, clock_type::now());
            look_before_ranking(watching);
            const size_t waiting = waiting_to_be_taken(knocking);
            if (waiting > 0 && room_made && clock_type::now() < *room_made + room_interval)
                room_at = *room_made + room_interval;
            else
                room_at = make_room(watching, waiting, crowd_noted, room_made);
        }

        // Those whose time is up, then a wait for the others until the next deadline (or until a connection has had
        // its time, when newcomers wait for room; or until a quiet connection is looked at again; or until the counts
        // are due in the log).
        const auto now = clock_type::now();
        auto next = std::min(now + std::chrono::hours(1), room_at.value_or(clock_type::time_point::max()));
        size_t kept = 0;
        for (watched& w : watching) {
            if (w.until <= now) {
                if (w.at == stage::arriving) {
                    if (w.whole) {
                        // Whole in its socket all this time, for want of room among the requests held.
                        refuse_busy(w.sock);
                    } else {
                        m_shared->timed_out.fetch_add(1);
                        const std::ptrdiff_t n = socket_peek_now(w.sock, m_peeked.data(), m_peeked.size());
                        if (n > 0)
                            (void)take_request(w, static_cast<size_t>(n), request_read::timed_out);
                        else
                            close_connection(w.sock);
                    }
                } else {
                    if (w.at == stage::sending)
                        m_shared->slow_readers.fetch_add(1);
                    close_connection(w.sock);
                }
                continue;
            }
            next = std::min(next, w.until);
            if (w.at == stage::arriving && w.quiet_until > now)
                next = std::min(next, w.quiet_until);
            if (&w != &watching[kept])
                watching[kept] = std::move(w);
            ++kept;
        }
        watching.resize(kept);
        if (const auto note_at = note_counts(false))
            next = std::min(next, *note_at);
        publish_watched(watching.size());
        // A whole request waiting for room, and a quiet connection until its next look, is not watched: its socket
        // reads ready all the while.
        watches.resize(watching.size());
        for (size_t i = 0; i < watching.size(); ++i) {
            const watched& w = watching[i];
            const bool unwatched = w.at == stage::arriving && (w.whole || w.quiet_until > now);
            watches[i].socket = unwatched ? -1 : w.sock;
            watches[i].what = w.at == stage::sending ? socket_wait_for::writable : socket_wait_for::readable;
        }
        const std::span<const socket_wake_event* const> wakes
            = stopping ? std::span<const socket_wake_event* const>(stopping_wakes) : running;
        if (!socket_wait_ready(watches, wakes, next)) {
            debug_log_printf(3, "WEBSRV", "The wait for requests failed; the listener closes its connections");
            break;
        }
        kept = 0;
        for (size_t i = 0; i < watching.size(); ++i) {
            watched& w = watching[i];
            if (watches[i].socket >= 0)
                w.looked = true;
            if (watches[i].ready && (w.at == stage::sending ? send_to(w, stopping) : read_from(w, &watches[i])))
                continue;
            if (kept != i)
                watching[kept] = std::move(w);
            ++kept;
        }
        watching.resize(kept);
        publish_watched(watching.size());
    }
    // What arrives from now on is closed at once.
    {
        std::lock_guard guard(m_lock);
        m_reader_done = true;
        std::move(m_arrived.begin(), m_arrived.end(), std::back_inserter(watching));
        m_arrived.clear();
        m_newcomers = 0;
    }
    m_taken.notify_all();
    for (const watched& w : watching)
        close_connection(w.sock);
    (void)note_counts(true);
}

void connection_workers::look_before_ranking(std::vector<watched>& watching)
{
    size_t kept = 0;
    for (size_t i = 0; i < watching.size(); ++i) {
        watched& w = watching[i];
        if (w.at == stage::arriving && !w.looked && !w.whole && read_from(w))
            continue;
        if (kept != i)
            watching[kept] = std::move(w);
        ++kept;
    }
    watching.resize(kept);
}

bool connection_workers::take_waiting_requests(std::vector<watched>& watching, clock_type::time_point now)
{
    // Told before the looks at the room, so that a worker that makes room meanwhile wakes the reader.
    m_requests_wait_for_room = true;
    bool waiting = false;
    size_t kept = 0;
    for (size_t i = 0; i < watching.size(); ++i) {
        watched& w = watching[i];
        if (w.at == stage::arriving && w.whole && w.until > now) {
            // In the order they came: one that does not fit keeps those behind it waiting too.
            if (!waiting && !room_to_hold(w.seen))
                waiting = true;
            if (!waiting && take_request(w, w.seen, request_read::whole))
                continue;
        }
        if (kept != i)
            watching[kept] = std::move(w);
        ++kept;
    }
    watching.resize(kept);
    return waiting;
}

size_t connection_workers::waiting_to_be_taken(bool knocking) const
{
    if (!knocking)
        return 0;
    size_t queued = 0;
    size_t longest = 0;
    (void)socket_pending_queue_state(m_shared->listening, queued, longest);
    return 1 + queued;
}

std::optional<clock_type::time_point> connection_workers::make_room(std::vector<watched>& watching, size_t waiting,
    std::optional<clock_type::time_point>& crowd_noted, std::optional<clock_type::time_point>& room_made)
{
    const size_t bound = m_shared->watch_bound;
    if (waiting == 0 || watching.size() + waiting <= bound)
        return std::nullopt;
    // A flood keeps the watch full and empties it in turns for as long as it lasts: the note goes into the log once
    // a minute, not at each turn.
    if (const auto noted_at = clock_type::now(); !crowd_noted || noted_at - *crowd_noted >= count_note_interval) {
        debug_log_printf(2, "WEBSRV",
            "%zu connections are watched and more wait to be taken; closing those that have had their time first",
            bound);
        crowd_noted = noted_at;
    }
    // The order of closing: answered (lingering), sent nothing, request arriving. A connection that has not had
    // idle_after since its accept is not closed, whatever the others do: a browser's may be between its connect and
    // its send. One whose request is whole (waiting in its socket for room among those held) or whose answer is made,
    // just back from its worker or being sent, is never closed to make room: it is all but done.
    const auto now = clock_type::now();
    constexpr int never = 3;
    const auto rank = [now](const watched& w) {
        switch (w.at) {
        case stage::lingering:
            return 0;
        case stage::sending:
            return never;
        case stage::arriving:
            break;
        }
        if (w.whole || now - w.accepted < idle_after)
            return never;
        return w.seen == 0 ? 1 : 2;
    };
    size_t extra = watching.size() + waiting - bound;
    for (int closing = 0; closing < never && extra > 0; ++closing) {
        for (watched& w : watching) {
            if (extra == 0 || w.sock < 0 || rank(w) != closing)
                continue;
            // What came since the last look may complete its request: it goes to its worker instead, which makes
            // the room as well. Bytes that only begin one make it wait for the next rank.
            if (w.at == stage::arriving) {
                if (read_from(w)) {
                    w.sock = -1;
                    --extra;
                    continue;
                }
                if (rank(w) != closing)
                    continue;
            }
            close_connection(w.sock);
            w.sock = -1;
            --extra;
            room_made = now;
        }
    }
    std::erase_if(watching, [](const watched& w) { return w.sock < 0; });
    if (extra == 0)
        return std::nullopt;
    // Not enough room yet: the reader looks again once the connection accepted longest ago has had its time.
    std::optional<clock_type::time_point> at;
    for (const watched& w : watching)
        if (w.at == stage::arriving && !w.whole && (!at || w.accepted + idle_after < *at))
            at = w.accepted + idle_after;
    return at;
}

std::optional<clock_type::time_point> connection_workers::note_counts(bool now_or_never)
{
    listener_shared& shared = *m_shared;
    if (shared.timed_out.load() == 0 && shared.over_limit.load() == 0 && shared.slow_readers.load() == 0)
        return std::nullopt;
    const auto now = clock_type::now();
    if (!now_or_never && m_counts_noted && now - *m_counts_noted < count_note_interval)
        return *m_counts_noted + count_note_interval;
    m_counts_noted = now;
    if (const size_t n = shared.timed_out.exchange(0); n > 0)
        debug_log_printf(1, "WEBSRV", "Connections that sent no whole request in time and were closed: %zu", n);
    if (const size_t n = shared.over_limit.exchange(0); n > 0)
        debug_log_printf(2, "WEBSRV", "Requests beyond the size limits refused: %zu", n);
    if (const size_t n = shared.slow_readers.exchange(0); n > 0)
        debug_log_printf(1, "WEBSRV", "Clients that did not take their whole answer in time and were closed: %zu", n);
    return std::nullopt;
}

bool connection_workers::read_from(watched& w, const socket_watch* polled)
{
    const cv_web_server_limits& limits = m_shared->limits;
    if (w.at == stage::lingering) {
        for (;;) {
            const std::ptrdiff_t n = socket_discard_now(w.sock, limits.max_body_bytes + 1 - w.dropped);
            if (n == socket_would_block)
                return false;
            if (n > 0)
                w.dropped += static_cast<size_t>(n);
            if (n <= 0 || w.dropped > limits.max_body_bytes)
                break;
        }
        close_connection(w.sock);
        return true;
    }
    // What the socket holds of the request, as much as a head may hold and one byte beyond (which shows it is too
    // long), left there.
    const std::ptrdiff_t n = socket_peek_now(w.sock, m_peeked.data(), m_peeked.size());
    if (n == socket_would_block)
        return false;
    if (n <= 0) { // failed, or ended before sending anything: nothing to answer
        close_connection(w.sock);
        return true;
    }
    const size_t size = static_cast<size_t>(n);
    const bool more = size > w.seen;
    w.seen = size;
    if (const size_t head = head_length(std::string_view(m_peeked.data(), size)); head > 0)
        return take_request(w, head, request_read::whole);
    if (size > limits.max_header_bytes) // too long for a head: refused as such (431, or 414 for the request line)
        return take_request(w, size, request_read::whole);
    if (polled && polled->peer_ended) // the client ended its side: what came is all there is
        return take_request(w, size, request_read::ended);
    if (polled && !more) {
        // Ready without a new byte: the system wants the buffer emptied. Looked at again a while later, not at once.
        const auto later = std::chrono::ceil<std::chrono::milliseconds>(clock_type::now().time_since_epoch());
        w.quiet_until = clock_type::time_point(
            (later / quiet_look + 1) * std::chrono::duration_cast<clock_type::duration>(quiet_look));
        return false;
    }
    // The wait ends once more than this has come.
    if (more && !socket_set_receive_low_mark(w.sock, size + 1)) {
        close_connection(w.sock);
        return true;
    }
    return false;
}

bool connection_workers::take_request(watched& w, size_t size, request_read how)
{
    if (!room_to_hold(size) && how == request_read::whole) {
        // Told before the second look, so that a worker that makes room meanwhile wakes the reader.
        m_requests_wait_for_room = true;
        if (!room_to_hold(size)) {
            // Never closed for room: it waits in its socket, under the whole request's deadline, for a worker to make
            // room.
            w.whole = true;
            w.seen = size;
            w.until = w.accepted + m_shared->limits.request_timeout;
            return false;
        }
    } else if (!room_to_hold(size)) {
        close_connection(w.sock); // out of time, or ended: no answer is owed
        return true;
    }
    std::string received(size, '\0');
    for (size_t taken = 0; taken < size;) {
        const std::ptrdiff_t n = socket_receive_now(w.sock, received.data() + taken, size - taken);
        if (n <= 0) {
            close_connection(w.sock);
            return true;
        }
        taken += static_cast<size_t>(n);
    }
    // The lingering after the answer drops what comes at once, byte by byte if need be.
    if (w.seen > 0)
        (void)socket_set_receive_low_mark(w.sock, 1);
    hand_over({ w.sock, w.accepted, std::move(received), how });
    return true;
}

bool connection_workers::send_to(watched& w, bool stopping)
{
    const std::ptrdiff_t n = socket_send_now(w.sock, w.answer.data() + w.sent, w.answer.size() - w.sent);
    if (n == socket_would_block)
        return false;
    if (n < 0) {
        close_connection(w.sock);
        return true;
    }
    w.sent += static_cast<size_t>(n);
    if (w.sent < w.answer.size())
        return false;
    socket_shutdown(w.sock, socket_shutdown_side::send);
    if (!w.linger || stopping) {
        close_connection(w.sock);
        return true;
    }
    // What the client still sends is read and dropped for a while: a socket closed with unread data resets the
    // connection, and the client may then lose the answer it has not read yet.
    const cv_web_server_limits& limits = m_shared->limits;
    w.at = stage::lingering;
    w.until = std::min(w.accepted + limits.request_timeout, clock_type::now()) + limits.linger;
    std::string().swap(w.answer);
    return false;
}

struct listener {
    std::unique_ptr<loopback_server> server;
    std::thread thread;
    uint16_t port = 0;
};

// What the main thread decided about one redirect, handed back to the connection's thread.
struct redirect_answer {
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    int status = 404;
    std::string body;
    std::string content_type;

    // The first answer given is the one sent.
    void give(int code, std::string text = {}, std::string type = {})
    {
        std::lock_guard guard(lock);
        if (done)
            return;
        status = code;
        body = std::move(text);
        content_type = std::move(type);
        done = true;
        ready.notify_all();
    }
    bool given()
    {
        std::lock_guard guard(lock);
        return done;
    }
};

using state_digest = std::array<uint8_t, 32>;

state_digest digest_of(std::string_view state)
{
    sha256_context context;
    sha256_init(context);
    sha256_update(context, state.data(), state.size());
    state_digest digest;
    sha256_final(context, digest.data());
    return digest;
}

// Looks at every byte whatever the first difference, so the time taken says nothing about how much of a guessed
// state was right; both are digests of the same size, so it says nothing about the awaited state's length either.
bool same_digest(const state_digest& a, const state_digest& b)
{
    uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// Which redirects the registered receiver's sign-in waits for.
enum class awaiting {
    any, // it named no state: every redirect goes to the main thread
    one, // only the redirect whose state has the digest
    none, // its sign-in takes no more: every redirect is refused at the listener
};

struct web_state {
    std::mutex lock; // guards the listeners against a concurrent start and stop of tests
    bool started = false;
    cv_web_server_limits limits;
    std::atomic<uint16_t> dynamic_port { 0 };
    std::atomic<uint16_t> fixed_port { 0 };
    // Written on the main thread, together with what it awaits under receiver_lock; read on the server's threads,
    // under the lock, only to choose between a 404, a refusal and posting; read again by the posted task.
    std::atomic<cv_oauth2_code_receiver*> receiver { nullptr };
    std::mutex receiver_lock;
    awaiting awaited = awaiting::any;
    state_digest awaited_digest {};
    // Redirects refused at the listeners since the receiver was registered; the first one is logged.
    std::atomic<size_t> refused { 0 };
    listener fixed;
    listener dynamic;
    // Redirects waiting for the main thread, which the stop answers; no new one joins once stopping is set.
    std::mutex pending_lock;
    bool stopping = false;
    std::vector<std::shared_ptr<redirect_answer>> pending;
};

web_state& web()
{
    static web_state* s = new web_state; // the server's threads outlive static destruction
    return *s;
}

// Main thread: the slot and what it awaits change together; what the listeners refused for the one before is
// counted in the log.
void set_receiver(cv_oauth2_code_receiver* receiver, awaiting awaited, const state_digest& digest)
{
    web_state& s = web();
    {
        std::lock_guard guard(s.receiver_lock);
        s.receiver = receiver;
        s.awaited = awaited;
        s.awaited_digest = digest;
    }
    if (const size_t refused = s.refused.exchange(0); refused > 0)
        debug_log_printf(2, "WEBSRV", "Redirects refused without the awaited sign-in state: %zu", refused);
}

// Adding a header replaces an earlier value of the same name.
void put_header(httplib::Response& response, const char* name, const char* value)
{
    response.headers.erase(name);
    response.set_header(name, value);
}

void add_cors_headers(httplib::Response& response)
{
    put_header(response, "Access-Control-Allow-Origin", "*");
    put_header(response, "Access-Control-Allow-Methods", "GET, PATCH, OPTIONS");
}

void answer_not_found(httplib::Response& response)
{
    response.status = 404;
    response.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
}

class redirect_task final : public UTL_runloop_task {
public:
    redirect_task(std::string code, std::string state, std::shared_ptr<redirect_answer> answer)
        : m_code(std::move(code))
        , m_state(std::move(state))
        , m_answer(std::move(answer))
    {
    }
    // A task dropped without running (the runloop went away) still answers the browser.
    ~redirect_task() override { m_answer->give(404); }

    void run() override
    {
        handle();
        delete this;
    }
    const char* name() const override { return "web redirect"; }

private:
    void handle()
    {
        if (m_answer->given())
            return; // the listener stopped meanwhile and answered it
        cv_oauth2_code_receiver* receiver = web().receiver.load();
        if (!receiver) {
            m_answer->give(404); // the sign-in window went away meanwhile
            return;
        }
        if (!m_code.empty() && !m_state.empty()) {
            if (receiver->on_authorization_code(m_code, m_state))
                m_answer->give(200);
            else
                m_answer->give(400, foreign_state, "text/plain");
            return;
        }
        receiver->on_redirect_error(m_state);
        m_answer->give(400, missing_parameter, "text/plain");
    }

    std::string m_code;
    std::string m_state;
    std::shared_ptr<redirect_answer> m_answer;
};

void answer_closing(httplib::Response& response)
{
    response.status = 503;
    response.set_content(closing, "text/plain");
}

// What the listener makes of a redirect on its own thread.
enum class redirect_route {
    not_found, // no receiver (or no main thread to run it)
    refused, // not the awaited state: answered here
    main_thread, // the receiver decides
};

redirect_route route_of(const std::string& state)
{
    web_state& s = web();
    if (!runloop_exists())
        return redirect_route::not_found;
    // The digest of what the redirect brought, made before the look so that the lock is held only briefly.
    const state_digest brought = digest_of(state);
    std::lock_guard guard(s.receiver_lock);
    if (!s.receiver.load())
        return redirect_route::not_found;
    switch (s.awaited) {
    case awaiting::any:
        return redirect_route::main_thread;
    case awaiting::one:
        return same_digest(brought, s.awaited_digest) ? redirect_route::main_thread : redirect_route::refused;
    case awaiting::none:
        return redirect_route::refused;
    }
    return redirect_route::refused;
}

void handle_redirect(const httplib::Request& request, httplib::Response& response)
{
    web_state& s = web();
    std::string code = request.get_param_value("code");
    std::string state = request.get_param_value("state");
    switch (route_of(state)) {
    case redirect_route::not_found:
        answer_not_found(response);
        return;
    case redirect_route::refused:
        // Someone else's redirect, a forged one or a replay: the sign-in never hears of it and goes on waiting.
        if (s.refused.fetch_add(1) == 0)
            debug_log_printf(2, "WEBSRV", "A redirect without the awaited sign-in state was refused");
        response.status = 400;
        response.set_content(code.empty() || state.empty() ? missing_parameter : foreign_state, "text/plain");
        return;
    case redirect_route::main_thread:
        break;
    }
    auto answer = std::make_shared<redirect_answer>();
    {
        std::lock_guard guard(s.pending_lock);
        if (s.stopping) {
            answer_closing(response);
            return;
        }
        s.pending.push_back(answer);
    }
    // Counted from before the post, so that the main thread never runs a redirect its listener does not count.
    listener_shared* const listener = t_answering;
    if (listener)
        listener->waiting_for_main.fetch_add(1);
    runloop_post(new redirect_task(std::move(code), std::move(state), answer));
    {
        std::unique_lock guard(answer->lock);
        answer->ready.wait(guard, [&] { return answer->done; });
    }
    if (listener)
        listener->waiting_for_main.fetch_sub(1);
    {
        std::lock_guard guard(s.pending_lock);
        std::erase(s.pending, answer);
    }
    if (answer->status == 404) {
        answer_not_found(response);
        return;
    }
    response.status = answer->status;
    if (!answer->body.empty() || !answer->content_type.empty())
        response.set_content(answer->body, answer->content_type.c_str());
}

void handle_preflight(const httplib::Request&, httplib::Response& response)
{
    response.status = 200;
    put_header(response, "Access-Control-Allow-Origin", "*");
    put_header(response, "Access-Control-Allow-Methods", "GET, OPTIONS");
    put_header(response, "Access-Control-Allow-Headers", "x-inertia, x-requested-with, content-type");
}

// The reading of the head of the request that serve() answers on this thread, for the library's handlers, which
// run inside serve().
thread_local const head_reading* t_reading = nullptr;

// The status with which the request is refused before any of its body is read, 0 when it goes on: the refusal of
// its head as it came, else one of a method the route does not serve (405 on the route, 404 elsewhere).
int refusal_of(const httplib::Request& request)
{
    if (t_reading && t_reading->refusal != 0)
        return t_reading->refusal;
    if (!served_method(request.method))
        return request.path == redirect_path ? 405 : 404;
    return 0;
}

void answer_refusal(httplib::Response& response, int status)
{
    response.status = status;
    switch (status) {
    case 404:
        return; // as the library answers a path without a route
    case 405:
        response.set_header("Allow", "GET, HEAD, OPTIONS");
        response.set_content("Method Not Allowed", "text/plain");
        return;
    case 411:
        response.set_content("Length Required", "text/plain");
        return;
    case 413:
        response.set_content("Payload Too Large", "text/plain");
        return;
    default:
        response.set_content("Bad Request", "text/plain");
        return;
    }
}

// The answer to a head beyond its limit: 414 when the request line alone is, else 431.
std::string head_too_long(bool request_line)
{
    const std::string reason = request_line ? "URI Too Long" : "Request Header Fields Too Large";
    return std::string("HTTP/1.1 ") + (request_line ? "414 " : "431 ") + reason + "\r\n" + cors_header_lines
        + "Connection: close\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reason.size())
        + "\r\n\r\n" + reason;
}

std::unique_ptr<loopback_server> make_server(const cv_web_server_limits& limits)
{
    auto shared = std::make_shared<listener_shared>(limits);
    auto server = std::make_unique<loopback_server>(shared);
    // The library notes nothing of the listening socket it makes; this notes it (and keeps it from started
    // programs) so that its queue can be raised once it listens, and read while it serves.
    listener_shared* const noted = shared.get();
    server->set_socket_options([noted](socket_t sock) {
        httplib::default_socket_options(sock);
        socket_set_close_on_exec(sock);
        noted->listening = sock;
    });
    return server;
}

// How many connections a listener watches: as many as its listening queue holds, so that a full queue, each of its
// connections given idle_after in the watch, drains in about that time; but no more than the limits name, nor than
// a share of the descriptors the process may hold: both listeners together, each with as many requests again
// waiting for a worker, take at most half of them, and the rest of the program keeps the other half.
size_t watch_bound_of(const cv_web_server_limits& limits, int listening)
{
    size_t bound = std::max<size_t>(limits.max_waiting_connections, 1);
    size_t waiting = 0;
    size_t longest = 0;
    if (socket_pending_queue_state(listening, waiting, longest) && longest > 0)
        bound = std::min(bound, longest);
    if (const size_t descriptors = platform_descriptor_limit(); descriptors > 0)
        bound = std::min(bound, std::max<size_t>(descriptors / 8, 1));
    return bound;
}

// Once the listener's socket listens with its whole queue, before its loop starts.
void raise_queue(loopback_server& server)
{
    listener_shared& shared = server.shared();
    socket_set_pending_queue(shared.listening, pending_connections);
    shared.watch_bound = watch_bound_of(shared.limits, shared.listening);
}

// Runs the listener's loop on a thread of its own and waits until it accepts connections.
void run_listener(listener& l)
{
    httplib::Server* server = l.server.get();
    l.thread = std::thread([server] {
        std::printf("Worker thread started!\n");
        std::fflush(stdout);
        (void)server->listen_after_bind();
    });
    // The loop sets its running flag before its first accept; the wait ends as soon as it does. A loop that has
    // not come up after ten seconds will not: the listener is then left out (logged) rather than the program
    // kept waiting.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server->is_running()) {
        if (std::chrono::steady_clock::now() > give_up) {
            debug_log_printf(3, "WEBSRV", "The listener on port %d did not start", l.port);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The port the options name: 8086 unless "--web_server_port" gives a decimal number from 1 to 65535; any other
// value is reported and the default kept.
int configured_port()
{
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--web_server_port"))
        return default_port;
    const std::string text = options.get_value("--web_server_port");
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        debug_log_printf(
            3, "WEBSRV", "Ignoring --web_server_port=%s: not a port number; using %d", text.c_str(), default_port);
        return default_port;
    }
    return static_cast<int>(value);
}

// Whether another program holds the port.
bool port_available(int port)
{
    tcp_socket probe;
    probe.open(port, true, tcp_open_no_delay);
    const bool available = probe.poll() != tcp_state_error;
    probe.close();
    return available;
}

} // namespace

ssize_t cv_limited_request_stream::read(char* ptr, size_t size)
{
    if (size == 0)
        return 0;
    // The head, a byte at a time, until there is some of it for the library (a held line's first bytes wait for
    // the rest of its name). No byte past the empty line is taken, so the body is counted as body.
    while (m_given == m_give.size() && !m_headers_done) {
        m_give.clear();
        m_given = 0;
        if (m_begin == m_end) {
            const ssize_t n = receive(m_buffer, sizeof m_buffer);
            if (n == 0 && m_line == line_handling::held) {
                // The request ends in a line too short to be a range's: the library gets it as it came.
                give_held_line();
                continue;
            }
            if (n <= 0)
                return n;
            m_begin = 0;
            m_end = std::min(static_cast<size_t>(n), sizeof m_buffer);
        }
        if (m_head.size() == m_limits.max_header_bytes) {
            m_over_limit = true;
            return -1;
        }
        note_header_byte(m_buffer[m_begin++]);
    }
    if (m_given < m_give.size()) {
        const size_t take = std::min(size, m_give.size() - m_given);
        std::memcpy(ptr, m_give.data() + m_given, take);
        m_given += take;
        return static_cast<ssize_t>(take);
    }
    if (m_begin == m_end) {
        const ssize_t n = receive(m_buffer, sizeof m_buffer);
        if (n <= 0)
            return n;
        m_begin = 0;
        m_end = std::min(static_cast<size_t>(n), sizeof m_buffer);
    }
    const size_t take = std::min({ size, m_end - m_begin, m_limits.max_body_bytes - m_body_bytes });
    if (take == 0) {
        m_over_limit = true;
        return -1;
    }
    std::memcpy(ptr, m_buffer + m_begin, take);
    m_begin += take;
    m_body_bytes += take;
    return static_cast<ssize_t>(take);
}

ssize_t cv_limited_request_stream::write(const char* ptr, size_t size)
{
    m_answer.append(ptr, size);
    return static_cast<ssize_t>(size);
}

void cv_limited_request_stream::note_header_byte(char c)
{
    m_head.push_back(c);
    switch (m_line) {
    case line_handling::given:
        m_give.push_back(c);
        break;
    case line_handling::held: {
        // The library takes a header's name as all that comes before the colon, in either case of letters.
        static constexpr std::string_view range_line = "range:";
        const size_t at = m_head.size() - 1 - m_line_start;
        if (std::tolower(static_cast<unsigned char>(c)) != range_line[at])
            give_held_line();
        else if (at + 1 == range_line.size())
            m_line = line_handling::dropped;
        break;
    }
    case line_handling::dropped:
        break;
    }
    if (c != '\n')
        return;
    // After the request line, a line that is "\r\n" alone ends the head, as the library reads it.
    if (m_line_start != 0 && m_head.size() - m_line_start == 2 && m_head[m_line_start] == '\r')
        m_headers_done = true;
    m_line_start = m_head.size();
    m_line = m_headers_done ? line_handling::given : line_handling::held;
}

void cv_limited_request_stream::give_held_line()
{
    m_give.append(m_head, m_line_start);
    m_line = line_handling::given;
}

cv_web_request_server::cv_web_request_server(const cv_web_server_limits& limits)
    : m_limits(limits)
{
    Get(redirect_path, handle_redirect);
    Options(redirect_path, handle_preflight);
    set_payload_max_length(m_limits.max_body_bytes);
    // Both run before any of a body is read: a client that waits for "100 Continue" gets the refusal instead.
    set_expect_100_continue_handler([](const httplib::Request& request, httplib::Response& response) {
        const int status = refusal_of(request);
        if (status == 0)
            return 100;
        answer_refusal(response, status);
        return status;
    });
    set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        const int status = refusal_of(request);
        if (status == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        answer_refusal(response, status);
        return httplib::Server::HandlerResponse::Handled;
    });
    // The advice that runs on every answer of a route, after the handler made it.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) { add_cors_headers(response); });
}

bool cv_web_request_server::serve(cv_limited_request_stream& stream)
{
    head_reading reading;
    const head_reading* const outer = std::exchange(t_reading, &reading);
    bool answered = false;
    bool closed = false;
    try {
        // Once the library has read the head, before it looks at the request: the head as it came.
        answered = process_request(
            stream, true, closed, [&](httplib::Request&) { reading = read_head(stream.head(), m_limits); });
    } catch (...) {
        answered = false;
    }
    t_reading = outer;
    // The library refuses a head that is too long as one it cannot read (or, in its request line, not at all).
    if (stream.head_over_limit()) {
        stream.answer() = head_too_long(stream.request_line_over_limit());
        answered = true;
    }
    return answered;
}

void cv_web_server_start()
{
    web_state& s = web();
    std::lock_guard guard(s.lock);
    if (s.started)
        return;
    s.started = true;
    {
        std::lock_guard pending(s.pending_lock);
        s.stopping = false;
    }
    const int port = configured_port();

    if (!port_available(port)) {
        analytics_add_event("WEBSERVER PORT " + std::to_string(port) + " FAILED");
        debug_log_printf(3, "WEBSRV", "Could not bind to port %d", port);
        const std::string title = fill_placeholders_1(
            translate_string("Corvida could not start because port %1:port number% was unavailable!"),
            std::to_string(port));
        VEZARI_alert(title,
            translate_string("Something else may be using this port or your firewall may be blocking it."),
            translate_string("Corvida will still function normally but web applications will not function properly."),
            "", alert_notice_2, "cv_web_server", __LINE__);
    } else {
        analytics_add_event("WEBSERVER PORT " + std::to_string(port) + " SUCCEEDED");
        s.fixed.server = make_server(s.limits);
        if (s.fixed.server->bind_to_port("127.0.0.1", port)) {
            raise_queue(*s.fixed.server);
            s.fixed.port = static_cast<uint16_t>(port);
            run_listener(s.fixed);
            s.fixed_port = s.fixed.port;
            debug_log_printf(1, "WEBSRV", "Port %d bound", port);
        } else {
            // Taken between the probe and the bind: the same as a failed probe, without a second notice.
            debug_log_printf(3, "WEBSRV", "Could not bind to port %d", port);
            s.fixed.server.reset();
        }
    }

    s.dynamic.server = make_server(s.limits);
    const int dynamic = s.dynamic.server->bind_to_any_port("127.0.0.1");
    if (dynamic <= 0) {
        debug_log_printf(3, "WEBSRV", "Could not bind a dynamic port");
        s.dynamic.server.reset();
        return;
    }
    raise_queue(*s.dynamic.server);
    s.dynamic.port = static_cast<uint16_t>(dynamic);
    run_listener(s.dynamic);
    s.dynamic_port = s.dynamic.port;
    debug_log_printf(1, "WEBSRV", "Port %d bound", dynamic);
    std::printf("Webserver Dynamic port is: %d\n", dynamic);
    std::fflush(stdout);
}

uint16_t cv_web_server_dynamic_port() { return web().dynamic_port.load(); }

uint16_t cv_web_server_fixed_port() { return web().fixed_port.load(); }

void cv_web_server_set_code_receiver(cv_oauth2_code_receiver* receiver, std::string_view awaited_state)
{
    if (awaited_state.empty())
        set_receiver(receiver, awaiting::any, {});
    else
        set_receiver(receiver, awaiting::one, digest_of(awaited_state));
}

void cv_web_server_withdraw_awaited_state(const cv_oauth2_code_receiver* receiver)
{
    web_state& s = web();
    std::lock_guard guard(s.receiver_lock);
    if (!receiver || s.receiver.load() != receiver)
        return;
    s.awaited = awaiting::none;
    s.awaited_digest = {};
}

void cv_web_server_clear_code_receiver() { set_receiver(nullptr, awaiting::any, {}); }

void cv_web_server_set_limits(const cv_web_server_limits& limits)
{
    web_state& s = web();
    std::lock_guard guard(s.lock);
    s.limits = limits;
}

namespace {

// A count of each listener's, added up over both.
size_t sum_over_listeners(const std::atomic<size_t> listener_shared::*count)
{
    web_state& s = web();
    std::lock_guard guard(s.lock);
    size_t sum = 0;
    for (const listener* l : { &s.fixed, &s.dynamic })
        if (l->server)
            sum += (l->server->shared().*count).load();
    return sum;
}

} // namespace

size_t cv_web_server_open_connections() { return sum_over_listeners(&listener_shared::open); }

size_t cv_web_server_reader_turns() { return sum_over_listeners(&listener_shared::reader_turns); }

void cv_web_server_stop()
{
    web_state& s = web();
    std::lock_guard guard(s.lock);
    if (!s.started)
        return;
    std::vector<std::shared_ptr<redirect_answer>> waiting;
    {
        std::lock_guard pending(s.pending_lock);
        s.stopping = true;
        waiting = s.pending;
    }
    // No new connection; connections still sending their request give up; redirects waiting for this (the main)
    // thread are answered. Then the workers finish the answers they are writing and are joined.
    for (listener* l : { &s.fixed, &s.dynamic }) {
        if (!l->server)
            continue;
        l->server->stop();
        l->server->shared().wake();
    }
    for (const std::shared_ptr<redirect_answer>& answer : waiting)
        answer->give(503, closing, "text/plain");
    for (listener* l : { &s.fixed, &s.dynamic }) {
        if (l->thread.joinable())
            l->thread.join();
        l->server.reset();
        l->port = 0;
    }
    s.started = false;
    s.dynamic_port = 0;
    s.fixed_port = 0;
    debug_log_printf(1, "WEBSRV", "Stopped");
}
