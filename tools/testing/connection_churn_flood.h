#pragma once
// Test helper: local processes that open connections to a loopback port faster than a server looks at them, as any
// local user could run them, and the browser's request that must get through them.
//
// Each process (the program corvida_connection_churn_flood) keeps `connections` connections on one thread with
// epoll: each sends the beginning of a request that it never ends ("GET /login/redirect?x HTTP/1.1\r\n", no empty
// line), or nothing at all, or a whole request whose answer it reads, or a head of nearly the largest size a server
// takes that it never ends, or a whole head that announces a body of 64 KiB and then 60 KiB of it, and one the server
// closes is opened again at once, some thousands a second. Several of them bring hundreds of connections into a
// server's watch between two of its looks. The processes run from construction until stop() (or destruction), which
// ends them; one whose test program has gone ends by itself, when its standard input closes.

#include "tools/testing/slow_client_flood.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class connection_churn_flood {
public:
    // What each connection sends.
    enum class sending {
        partial, // partial_request, and never more
        silent, // nothing
        whole, // whole_request: a preflight, answered without the program's main thread
        long_head, // long_head_request(): a head of 8,000 bytes, never ended
        body, // body_request(): a head announcing 64 KiB of body, and 60 KiB of it
    };
    // The beginning of a request each connection sends, and never more.
    static constexpr std::string_view partial_request = "GET /login/redirect?x HTTP/1.1\r\n";
    static constexpr std::string_view whole_request = "OPTIONS /login/redirect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    static std::string_view long_head_request()
    {
        static const std::string text = [] {
            std::string head = "GET /login/redirect?x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
            head.append(8000 - head.size() - 2, 'f');
            return head + "\r\n";
        }();
        return text;
    }
    static std::string_view body_request()
    {
        static const std::string text
            = "GET /login/redirect?x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n"
            + std::string(60 * 1024, 'b');
        return text;
    }
    static std::string_view text_of(sending what)
    {
        switch (what) {
        case sending::silent:
            return {};
        case sending::whole:
            return whole_request;
        case sending::long_head:
            return long_head_request();
        case sending::body:
            return body_request();
        case sending::partial:
            break;
        }
        return partial_request;
    }
    // The name the process takes on its command line ("partial", "silent", "whole", "long_head", "body"), and back.
    static const char* name_of(sending what)
    {
        switch (what) {
        case sending::silent:
            return "silent";
        case sending::whole:
            return "whole";
        case sending::long_head:
            return "long_head";
        case sending::body:
            return "body";
        case sending::partial:
            break;
        }
        return "partial";
    }
    static std::optional<sending> sending_named(std::string_view name)
    {
        for (const sending what :
            { sending::partial, sending::silent, sending::whole, sending::long_head, sending::body })
            if (name == name_of(what))
                return what;
        return std::nullopt;
    }

    // Starts `processes` processes of `connections` connections each, and returns once the server has closed as
    // many connections of every process as it keeps (so the server is closing connections at their deadline or to
    // make room, and the flood comes back as fast), or once `limit` has passed.
    connection_churn_flood(uint16_t port, size_t processes, size_t connections,
        std::chrono::milliseconds limit = std::chrono::seconds(20), sending what = sending::partial);
    ~connection_churn_flood();
    connection_churn_flood(const connection_churn_flood&) = delete;
    connection_churn_flood& operator=(const connection_churn_flood&) = delete;

    // Ends the processes and waits for them.
    void stop();

    // Processes that had gone round all their connections once when the constructor returned.
    size_t churning_at_start() const { return m_churning_at_start; }
    // Once stopped: the connections the server closed, over all processes (each opened again).
    size_t closed_by_server() const { return m_closed_by_server; }

private:
    struct flood_process {
        pid_t pid = -1;
        int input = -1; // the process's standard input: it ends when this closes
        int output = -1; // its reports
        std::string reported;
    };

    std::vector<flood_process> m_processes;
    size_t m_churning_at_start = 0;
    size_t m_closed_by_server = 0;
};

// A browser's request for the loopback redirect route, whole: the request line with `query` and the headers a
// browser sends when it follows a redirect to a page of another site.
std::string browser_redirect_request(uint16_t port, std::string_view query);

// Sends browser_redirect_request whole on a new connection, as a browser does, and reads until the server closes the
// connection: the answer's status; 0 when none came (the connection was closed or reset without one, or could not be
// made). `limit` only bounds a broken run.
int browser_redirect_status(
    uint16_t port, std::string_view query, std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same with the request written `delay` after the connection was made, as by a browser that a busy desktop keeps
// from running for a while between its connect and its send.
int browser_redirect_status_written_after(uint16_t port, std::string_view query, std::chrono::milliseconds delay,
    std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same, timed: the status, and the time from the start of the connect, and from the write, to the answer's end.
struct timed_browser_answer {
    int status = 0;
    std::chrono::duration<double, std::milli> from_connect {};
    std::chrono::duration<double, std::milli> from_write {};
};
timed_browser_answer timed_browser_redirect(uint16_t port, std::string_view query, std::chrono::milliseconds delay,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends `count` of the browser's requests, each for the redirect `location` (the identity service's redirect to the
// loopback listener) with its state replaced by one of another sign-in's making, so that the listener refuses it
// without the program's main thread: from `clients` clients side by side, as a user's browser tabs and reloads may
// come, each sending its share one after another. How many got each status, as browser_redirect_status gives it.
std::map<int, size_t> foreign_redirect_statuses(
    uint16_t port, std::string_view location, size_t count, size_t clients = 8);

// The query of the redirect `location` with its state replaced by `state`.
std::string redirect_query_with_state(std::string_view location, std::string_view state);

// The moments after its connect at which a browser writes its request: at once, or later when a busy desktop keeps
// it from running for tens or hundreds of milliseconds.
inline constexpr std::chrono::milliseconds browser_write_delays[] = { std::chrono::milliseconds(0),
    std::chrono::milliseconds(40), std::chrono::milliseconds(200), std::chrono::milliseconds(700) };

// browser_redirect_status_written_after for each delay, each on a connection of its own, side by side; the statuses
// in the order of the delays.
std::vector<int> redirect_statuses_written_after(
    uint16_t port, std::string_view query, std::span<const std::chrono::milliseconds> delays);

// A flood any local user could throw at the loopback listener, for the tables of its tests.
struct listener_flood_case {
    const char* name;
    size_t processes; // connection_churn_flood processes; 0: one slow_client_flood, a byte every 250 ms
    size_t connections; // per process
    connection_churn_flood::sending what;
};
inline std::ostream& operator<<(std::ostream& out, const listener_flood_case& c) { return out << c.name; }
// Silent connections as many as a watch of 64 holds, just more, and by the thousand; slow heads; churning partial
// heads; whole requests.
std::span<const listener_flood_case> listener_flood_cases();

// What a program may add to its resident memory while one of those floods runs: a few tens of MiB, and under
// AddressSanitizer its quarantine of freed memory besides (256 MiB unless its options say otherwise), which a flood
// that makes and frees many connections' buffers fills.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t listener_flood_memory_allowance_kib = (64 + 256) * 1024;
#else
inline constexpr size_t listener_flood_memory_allowance_kib = 64 * 1024;
#endif

// One of those floods, running from construction until stop() (or destruction).
class listener_flood {
public:
    listener_flood(uint16_t port, const listener_flood_case& c);
    // Every process churns, or every slow client connected.
    bool started() const;
    void stop();

private:
    std::optional<connection_churn_flood> m_churn;
    std::optional<slow_client_flood> m_slow;
    size_t m_processes = 0;
    size_t m_connections = 0;
};
