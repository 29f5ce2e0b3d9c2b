#pragma once
// Test helper: local clients that send forged sign-in redirects to the loopback listener, as any local process
// could. Each client sends one redirect whose state is of its own making (with a code, or without the code or the
// state) whole on a new connection, reads the answer until the server closes the connection, and sends the next one
// on a new connection at once: so the clients come back as fast as they are answered. Each runs on a thread of its
// own from construction until stop() (or destruction), which ends them and closes every connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class forged_redirect_flood {
public:
    // The forged redirects the clients take turns with: states of other lengths than the program's and of the same
    // length, an empty state, none at all, and an error without a code.
    static const std::vector<std::string>& forged_targets();

    // Returns once every client has had an answer, so that the flood is in full swing before anything the test
    // sends afterwards; or once `limit` has passed, which only a server that leaves the redirects unanswered
    // reaches.
    forged_redirect_flood(uint16_t port, size_t clients, std::chrono::milliseconds limit = std::chrono::seconds(20));
    ~forged_redirect_flood();
    forged_redirect_flood(const forged_redirect_flood&) = delete;
    forged_redirect_flood& operator=(const forged_redirect_flood&) = delete;

    void stop();

    // Clients that have had at least one answer.
    size_t clients_answered() const;
    // The answers so far by their status; 0 counts connections the server closed (or that failed) without one.
    std::map<int, size_t> statuses() const;

private:
    void run(size_t client);
    bool stopping() const;
    void note(size_t client, int status);

    const uint16_t m_port;
    mutable std::mutex m_lock;
    std::condition_variable m_answered;
    bool m_stopping = false;
    std::vector<bool> m_client_answered;
    size_t m_clients_answered = 0;
    std::map<int, size_t> m_statuses;
    std::vector<std::thread> m_threads;
};
