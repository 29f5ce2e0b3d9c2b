#pragma once
// Test helper: clients that each send one whole request at once and then hold their connection, as any local
// process could; and the requests such clients throw at the loopback listener, whose heads a server may read one
// way and an HTTP library another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A request whose head leaves room for two readings: whether a body follows and how long it is (no length where
// one may follow, lengths that decode to another number, empty, doubled, negative, huge, hex or padded lengths,
// transfer codings with and without a length), whether a header line counts (folded lines, bare line feeds, a
// blank before the colon), and what follows its end (more than declared, a second request). None of them is one
// the listener serves: each is refused without waiting for the program's main thread.
struct ambiguous_request {
    const char* name;
    std::string text; // the whole request as sent: the head and whatever follows it
    int status; // the loopback listener's answer
};
const std::vector<ambiguous_request>& ambiguous_requests();
std::vector<std::string> ambiguous_request_texts();

// For each request, `copies` connections, made by four clients side by side, each of which sends its request whole
// on a new connection and waits for the head of the answer before it makes the next: so the server has at most
// four of them to answer at a time, and none once the constructor returns. The connections stay open, unread
// beyond the answer's head, until stop() (or destruction). Each wait is bounded by `limit`, which only a server
// that leaves a whole request unanswered reaches; after that none of the connections waits any more.
class held_request_flood {
public:
    held_request_flood(uint16_t port, const std::vector<std::string>& requests, size_t copies,
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    ~held_request_flood();
    held_request_flood(const held_request_flood&) = delete;
    held_request_flood& operator=(const held_request_flood&) = delete;

    void stop();

    // Per request, the answers' heads of its connections in order (the status line and the headers, as far as they
    // came); empty where none came.
    const std::vector<std::vector<std::string>>& answers() const { return m_answers; }
    size_t unanswered() const;

private:
    std::vector<int> m_fds; // -1 where a connection failed
    std::vector<std::vector<std::string>> m_answers;
};
