#pragma once
// Test helper: slow clients against a loopback port, as any local process could run them. Each connection sends
// one byte of a request head every `pace` and never ends the head; a connection the server closes (or answers) is
// opened again at once. The flood runs on threads of its own from construction until stop() (or destruction),
// which ends them and closes every connection. A bounded flood: the test chooses the number of connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class slow_client_flood {
public:
    // Returns once every connection has been made (or has failed), so that the server has them in its queue
    // before anything the test sends afterwards.
    slow_client_flood(
        uint16_t port, size_t connections, std::chrono::milliseconds pace = std::chrono::milliseconds(500));
    ~slow_client_flood();
    slow_client_flood(const slow_client_flood&) = delete;
    slow_client_flood& operator=(const slow_client_flood&) = delete;

    void stop();

    // Connections made when the flood started.
    size_t connected_at_start() const { return m_connected_at_start; }
    // Connections the server closed or answered, each opened again.
    size_t reopened() const { return m_reopened.load(); }

private:
    struct connection {
        int fd = -1;
        size_t sent = 0;
    };

    void open(connection& c);
    void run(size_t first, size_t end);

    const uint16_t m_port;
    const std::chrono::milliseconds m_pace;
    std::vector<connection> m_connections;
    size_t m_connected_at_start = 0;
    std::atomic<size_t> m_reopened { 0 };
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
