#pragma once
// For tests of windows on a real X server: the test's own server (xvfb_display), the program's display
// connection opened on it, and a second client of the same server, the peer, with which the test plays another
// program or the window manager (reads what the server shows, moves, resizes and closes the program's windows).
//
//     ASSERT_NO_FATAL_FAILURE(m_display.open());
//     ... windows on the program's connection; XMoveResizeWindow(m_display.peer(), ...) ...
//     destroy the windows, then m_display.close() (the destructor closes a session that open() started)
//
// One test thread; the object is neither copied nor moved.

#include "tools/testing/xvfb_display.h"

#include <optional>
#include <string>

typedef struct _XDisplay Display;

class test_display_session {
public:
    test_display_session() = default;
    ~test_display_session()
    {
        if (m_xvfb)
            close();
    }
    test_display_session(const test_display_session&) = delete;
    test_display_session& operator=(const test_display_session&) = delete;

    // Whether the server repeats a key the peer holds down; off for tests that play every key event themselves.
    enum class key_repeat { on, off };

    // Starts the server, opens the program's connection and the peer on it; a failed step fails the test (call
    // through ASSERT_NO_FATAL_FAILURE, or from SetUp).
    void open(key_repeat repeat = key_repeat::on);
    // Closes the program's connection (also one the test opened itself), then the peer, and stops the server.
    // The windows on the connection must be gone first.
    void close();

    // The peer's connection; null until open() got that far.
    Display* peer() const { return m_peer; }
    // The server's display name, ":N"; empty before open().
    std::string name() const { return m_xvfb ? m_xvfb->name() : std::string(); }

private:
    std::optional<xvfb_display> m_xvfb;
    Display* m_peer = nullptr;
};
