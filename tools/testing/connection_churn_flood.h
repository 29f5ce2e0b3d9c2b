#pragma once
// Test helper: local processes that open connections to a loopback port faster than a server looks at them, as any
// local user could run them, and the browser's request that must get through them.
//
// Each process (the program corvida_connection_churn_flood) keeps `connections` connections on one thread with
// epoll: each sends the beginning of a request that it never ends ("GET /login/redirect?x HTTP/1.1\r\n", no empty
// line), and one the server closes is opened again at once, some thousands a second. Several of them bring hundreds of
// connections into a server's watch between two of its looks. The processes run from construction until stop() (or
// destruction), which ends them; one whose test program has gone ends by itself, when its standard input closes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class connection_churn_flood {
public:
    // The beginning of a request each connection sends, and never more.
    static constexpr std::string_view partial_request = "GET /login/redirect?x HTTP/1.1\r\n";

    // Starts `processes` processes of `connections` connections each, and returns once the server has closed as
    // many connections of every process as it keeps (so the server is closing connections to make room, and the
    // flood comes back as fast), or once `limit` has passed.
    connection_churn_flood(uint16_t port, size_t processes, size_t connections,
        std::chrono::milliseconds limit = std::chrono::seconds(20));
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

// Sends `count` of the browser's requests, each for the redirect `location` (the identity service's redirect to the
// loopback listener) with its state replaced by one of another sign-in's making, so that the listener refuses it
// without the program's main thread: from `clients` clients side by side, as a user's browser tabs and reloads may
// come, each sending its share one after another. How many got each status, as browser_redirect_status gives it.
std::map<int, size_t> foreign_redirect_statuses(
    uint16_t port, std::string_view location, size_t count, size_t clients = 8);
