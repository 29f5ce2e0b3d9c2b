#pragma once
// The loopback web server: the OAuth2 redirect target of the account sign-in.
//
// Two listeners on 127.0.0.1 only: the fixed port (8086, or "--web_server_port") and a port the system picks
// (the dynamic port, which the sign-in puts into its redirect URI, so the sign-in works even when the fixed port
// is taken). One route, "/login/redirect": a redirect carrying "code" and "state" is handed on the main thread
// to the one registered code receiver (the sign-in window); every answer carries permissive CORS headers.
//
// Any local process can reach the listeners, so each one defends itself: one request per connection, a short deadline
// for the request's head and a longer one for the whole request, both from the moment it is accepted, a few KiB of
// request line and headers (a longer head is answered 431, or 414 when the request line alone is too long), no body
// (the route reads none: a request that announces one is refused from its head, 413, and the body is dropped unread
// into memory), and a cap on the connections being answered, each by a worker of its own. What the listener holds
// of requests, all its connections together, stays within a budget of its own: a request stays in its socket until
// its head is whole there, and a whole one is taken only as the budget lets. A worker makes the whole answer in memory
// and never touches the socket; the answers are small, and a request's "Range" is ignored, so no answer grows with the
// request. Connections that are still sending their request, that are being sent their answer, or that linger after it
// hold no worker: one reader per listener watches them all, a bounded number, hands a connection to a worker once its
// request is in, and sends the answer the worker made as the client takes it, under one deadline for the whole answer.
// The reader looks at a newcomer at once, so a request whole in its socket goes to its worker before any connection is
// ranked. Newcomers that find the watch full wait in the listening queue (as long as the system allows, rather than as
// the program's descriptors) and are taken in the order they came, as the reader makes room: an answered or idle
// connection is closed before one whose request is arriving, and none before it has had a second to send its
// request, nor one whose request is whole or whose answer is made; room is made once every 50 ms at most, for as many
// as wait then, so clients that reconnect as fast as they are closed cost the reader a look at its watch per interval,
// not one per connection. The program raises its descriptor limit at start
// (platform_raise_descriptor_limit), and each listener watches as many connections as its listening queue holds,
// within a share of that limit, so a full queue drains in about a second. The worker
// answers from the bytes the reader gathered and never waits on the socket for more; the reader and the route read a
// request's head the same way (as it came, whatever the HTTP library makes of it), and the route refuses the methods it
// does not serve before any body is read. So idle, slow, reconnecting or ambiguous clients, and clients that read their
// answers slowly or not at all, can neither exhaust the program's descriptors nor keep the redirect from being
// answered. A whole request that finds every worker waiting for the main thread (or as many requests already waiting
// for a worker as the reader watches connections) gets a 503 and is closed; one that finds them busy making other
// answers waits for the next one free.
// Only a redirect that carries the state the receiver's sign-in waits for waits for the main thread: any other is
// refused on the listener's own thread, so forged redirects hold a worker no longer than any refused request.
//
// Started once by the program entry, on the main thread, unless "--no_web_server"; it runs on threads of its own
// until the program's shutdown stops it, after the answers in flight have been sent: the program that starts it
// registers cv_web_server_stop as one of its shutdown tasks. The
// receiver slot and its awaited state are written on the main thread only (the listeners read them under a lock)
// and the receiver is called only there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Whoever receives redirects: the sign-in window. The server never owns it. Only a redirect that carries the
// receiver's pending state may end its sign-in. The listener refuses any other one itself, when the receiver named
// its state at registration, and the receiver checks the state again; a refused redirect is answered 400 while the
// sign-in goes on waiting.
class cv_oauth2_code_receiver {
public:
    virtual ~cv_oauth2_code_receiver() = default;
    // A redirect with a code and a state. True when the state is the pending sign-in's and the code is taken
    // (answer 200); false when the redirect is refused (answer 400).
    virtual bool on_authorization_code(std::string code, std::string state) = 0;
    // A redirect without a code or without a state (then empty). It ends the sign-in only when state is the
    // pending one. The answer is 400 either way.
    virtual void on_redirect_error(std::string state) = 0;
};

// What a listener tolerates of a client. The defaults are the program's; tests shorten the time-outs.
struct cv_web_server_limits {
    // From accept to the end of the request (its line, headers and any body); a connection that has not sent a
    // whole request by then is closed.
    std::chrono::milliseconds request_timeout { std::chrono::seconds(10) };
    // From accept to the end of the request's head (its line and headers), within the request's deadline; a
    // connection that has not sent its whole head by then is closed. A browser sends its head at once.
    std::chrono::milliseconds head_timeout { std::chrono::seconds(3) };
    // For the whole answer, from the moment it is made: a client that has not taken all of it by then is closed.
    std::chrono::milliseconds write_timeout { std::chrono::seconds(5) };
    // After the answer, how long the rest of a refused request is read and dropped, so that the client reads the
    // answer rather than a reset.
    std::chrono::milliseconds linger { std::chrono::seconds(1) };
    size_t max_header_bytes = 8 * 1024; // request line and headers together
    // A body is never read (the route takes none): one beyond this is refused as too large on any method, and after an
    // answer this much of what the client still sends is read and dropped before the close.
    size_t max_body_bytes = 64 * 1024;
    // Per listener: the bytes of the requests it holds at once, all its connections together (those waiting for a
    // worker or being answered by one; a request still arriving is left in its socket and costs nothing here). A whole
    // request that would pass it waits in its socket, under its deadline, for a worker to make room; one is always
    // taken when none is held.
    size_t max_held_request_bytes = 1024 * 1024;
    // Per listener: the workers that make answers, and the redirects that may wait for the main thread at once (a
    // request beyond those is refused with a 503).
    size_t max_connections = 32;
    // Per listener: connections watched by the reader (still sending their request, being sent their answer, or
    // lingering after it), and requests waiting for a worker. The listener watches no more than its listening queue
    // holds, so that a full queue drains in about a second, nor than its share of the descriptors the process may
    // hold. A newcomer is read at once, and its request goes to a worker if it is whole. Newcomers that find the
    // watch full wait in the listening queue, in the order they came, while the reader closes as many of those it
    // watches: a lingering one, else one that has sent nothing, else one whose request is arriving; the one watched
    // longest of its kind, and only one that has had a second since its accept to send its request. A connection
    // whose answer is made is never closed to make room, so the answers being sent may hold more than this for a
    // while.
    size_t max_waiting_connections = 65536;
};

// Starts both listeners and returns once they accept connections. A fixed port that cannot be bound is
// reported (analytics event, log line, a notice for the user) and left out; later calls do nothing.
void cv_web_server_start();
// The dynamic port; 0 before the server started (or when it never does).
uint16_t cv_web_server_dynamic_port();
// The fixed port's listener, 0 when it could not be bound or the server has not started.
uint16_t cv_web_server_fixed_port();

// Registers the receiver in the one slot, replacing any earlier one, with the state its sign-in waits for. From
// then on the listeners refuse, on their own threads and without waiting for the main thread, every redirect whose
// state is not that one (400: an unknown state when it carries a code and a state, else a missing parameter); they
// compare digests of the states, in the same time for every wrong state whatever its length, and keep no copy of
// the state itself. A redirect with the awaited state goes to the receiver on the main thread, also one without a
// code. An empty awaited_state names none: every redirect goes to the receiver. Main thread.
void cv_web_server_set_code_receiver(cv_oauth2_code_receiver* receiver, std::string_view awaited_state = {});
// The receiver's sign-in takes no more redirects (its code was taken, or it ended): from now on the listeners refuse
// every redirect as they refuse one without the awaited state, so a replayed redirect never waits for the main
// thread. Nothing happens when another receiver holds the slot. Main thread.
void cv_web_server_withdraw_awaited_state(const cv_oauth2_code_receiver* receiver);
// Empties the slot, whoever registered last, and forgets the awaited state: redirects are answered 404 again.
// Main thread.
void cv_web_server_clear_code_receiver();

// The limits of the listeners started from now on. Main thread, before cv_web_server_start.
void cv_web_server_set_limits(const cv_web_server_limits& limits);

// Open connections of both listeners, accepted and not yet closed: those being answered (what the connection cap
// counts) and those the readers watch.
size_t cv_web_server_open_connections();
// The turns the readers of both listeners have taken since they started: a reader turns when a connection, an answer
// or a deadline needs it, and waits without turning while nothing does. For inspection.
size_t cv_web_server_reader_turns();

// Stops both listeners gracefully: no new connection is accepted; a redirect still waiting for the main thread
// is answered 503; connections still sending their request, and those lingering after their answer, are closed;
// answers already decided are sent in full (each bounded by the whole answer's deadline) before it returns. The
// server may be started again after it. Main thread. The program's shutdown calls it (the program that started
// the server registers it as a shutdown task).
void cv_web_server_stop();
