#pragma once
// One socket of a test's client to a server on 127.0.0.1: its connection started without waiting, and waits on
// its events under a deadline, retried through signals.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>

// Starts connecting the non-blocking socket fd to 127.0.0.1:port; true when it is connected or on its way.
bool loopback_connect_started(int fd, uint16_t port);

// Milliseconds left until `until`, for poll; 0 once it has passed.
int poll_ms_until(std::chrono::steady_clock::time_point until);

// The events of `events` (poll's) the socket shows now, or by `until`; 0 when none came.
short wait_for_events(int fd, short events, std::chrono::steady_clock::time_point until);

// The status of an HTTP/1.1 answer's status line at the start of `answer`, 0 when there is none.
int answer_status(std::string_view answer);

// Connects the non-blocking socket fd to 127.0.0.1:port and sends the whole of text; wait_writable() waits until
// the socket takes more, false when the client gives up. True when all of it was sent.
template <class writable_wait>
bool loopback_send_whole(int fd, uint16_t port, std::string_view text, const writable_wait& wait_writable)
{
    bool ok = loopback_connect_started(fd, port) && wait_writable();
    while (ok && !text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n > 0)
            text.remove_prefix(static_cast<size_t>(n));
        else
            ok = n < 0 && errno == EAGAIN && wait_writable();
    }
    return ok;
}
