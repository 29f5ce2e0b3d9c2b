#pragma once
// The socket calls of a server that bounds each connection itself: it waits on a connected socket with a deadline
// of its own, reads and writes without ever blocking, and ends every wait of every connection at once when it
// stops. The sockets are the caller's descriptors (a connection an HTTP library accepted, a listener it made);
// these functions never own one, except socket_close, which ends it.
//
// Sends never raise SIGPIPE: a peer that has gone fails the send instead of ending the program. Interrupted calls
// are retried inside. Any thread; one thread at a time per socket for reading and for writing.

#include <chrono>
#include <cstddef>
#include <limits>
#include <span>
#include <string>

// Signalled once, readable for good: every wait that watches it returns at once from then on. A server's stop
// signals it to end the waits of connections still sending their requests. Close-on-exec. signal() may be called
// from any thread, any number of times.
class socket_wake_event {
public:
    socket_wake_event();
    ~socket_wake_event();
    socket_wake_event(const socket_wake_event&) = delete;
    socket_wake_event& operator=(const socket_wake_event&) = delete;

    void signal();
    // Takes the signal back: the event wakes waits again only once it is signalled anew. For an event that tells
    // one waiter "look again" (the waiter clears it before it looks, so a signal given meanwhile is not lost).
    void clear();
    // False when the system could not make one; waits then end only by their sockets and deadlines.
    bool valid() const { return m_descriptor >= 0; }
    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor;
};

enum class socket_wait_for { readable, writable };

// Waits until the socket is readable or writable (a hang-up or error counts: the next receive or send reports
// it), at most until `until`, and not past the wake event's signal when one is given. True when the socket is
// ready; false when the deadline passed, the wake event is signalled, or the wait itself failed.
bool socket_wait_ready(
    int socket, socket_wait_for what, const socket_wake_event* wake, std::chrono::steady_clock::time_point until);

// One socket of the wait on many, what it is watched for, and whether it was found ready for that (a hang-up or
// error counts). A socket watched for reading also tells whether the peer has ended its side: what is left to read
// is then all there will be.
struct socket_watch {
    int socket = -1;
    socket_wait_for what = socket_wait_for::readable;
    bool ready = false;
    bool peer_ended = false;
};

// Waits until one of the sockets is ready for what it is watched for, one of the wake events is signalled, or
// `until` passes, and marks the sockets found ready. A thread that serves many connections (reading the requests
// of some, sending the answers of others) waits on all of them at once this way. False when the wait itself
// failed.
bool socket_wait_ready(std::span<socket_watch> sockets, std::span<const socket_wake_event* const> wakes,
    std::chrono::steady_clock::time_point until);

// The result of socket_receive_now and socket_send_now when the socket cannot move data now.
inline constexpr std::ptrdiff_t socket_would_block = -2;

// Bytes read without waiting: 0 when the peer has ended its side, socket_would_block when nothing is there, -1
// when the connection failed.
std::ptrdiff_t socket_receive_now(int socket, void* buffer, size_t size);
// A copy of what the socket holds to read, up to `size` bytes, without waiting and without taking it: the next
// receive reads the same bytes. Results as socket_receive_now's. A server that reads a request only once it is whole
// leaves its beginning in the system's buffer this way, where it costs the program nothing.
std::ptrdiff_t socket_peek_now(int socket, void* buffer, size_t size);
// Takes up to `size` bytes from the socket and drops them, without waiting and without copying them anywhere: what a
// server does with what a client sends after its answer. Results as socket_receive_now's.
std::ptrdiff_t socket_discard_now(int socket, size_t size);
// A wait for reading (socket_wait_ready) finds the socket ready only once at least `bytes` are there to read, or the
// peer has ended its side, or the connection failed: a server that peeked at a part of a request waits for more than
// the part rather than being woken again and again by the bytes it has seen. False when the system refused.
bool socket_set_receive_low_mark(int socket, size_t bytes);
// Bytes sent without waiting: socket_would_block when the socket takes nothing now, -1 when the connection failed
// (the peer's reset or close included).
std::ptrdiff_t socket_send_now(int socket, const void* data, size_t size);

// Keeps the descriptor from the programs this one starts.
void socket_set_close_on_exec(int socket);
// On a listening socket: the queue of connections waiting for accept, raised (or lowered) to `pending`. The system
// cuts a longer queue to the longest it allows (on Linux the net.core.somaxconn setting).
void socket_set_pending_queue(int socket, int pending);
// The pending queue that asks for the longest the system allows, whatever that is on this machine; Windows Sockets
// reads the same number (its SOMAXCONN) the same way.
inline constexpr int socket_longest_pending_queue = std::numeric_limits<int>::max();
// On a listening socket: the connections waiting in its queue for accept, and the longest queue it keeps (what
// socket_set_pending_queue asked for, as the system cut it). False, and both 0, when the system does not tell.
bool socket_pending_queue_state(int socket, size_t& waiting, size_t& longest);

enum class socket_shutdown_side { send, both };
void socket_shutdown(int socket, socket_shutdown_side side);
void socket_close(int socket);

// An address of a socket as text ("127.0.0.1", "::1") with its port.
struct socket_endpoint {
    std::string ip;
    int port = 0;
};
// False (and an empty endpoint) when the socket has no IPv4 or IPv6 address of that side: not a socket, not
// bound, or (peer) not connected.
bool socket_local_endpoint(int socket, socket_endpoint& endpoint);
bool socket_peer_endpoint(int socket, socket_endpoint& endpoint);
