#pragma once
// A non-blocking TCP socket with a small state machine, for the command line's telnet server and the web
// server's port probe, which poll it once a frame.
//
// A listening socket serves the loopback addresses only, 127.0.0.1 and (where the machine has IPv6) ::1 on the
// same port: the command server it carries drives the whole program, so no other host may reach it. Every
// descriptor is close-on-exec, so programs we start inherit no listening port, and SO_REUSEADDR lets a restart
// bind while old connections linger; a port another program listens on still fails, with WSAEADDRINUSE.
// Failures keep the Windows Sockets error numbers the callers test (wsa_error_from_errno).
//
// The user owns the record and closes it (the destructor closes what is still open). One thread at a time per
// record; the shell uses them on the main thread.

#include <cstdint>
#include <memory>

// The Windows Sockets error numbers the program tests.
enum wsa_error : int32_t {
    wsa_error_interrupted = 10004,
    wsa_error_bad_handle = 10009,
    wsa_error_access = 10013,
    wsa_error_fault = 10014,
    wsa_error_invalid = 10022,
    wsa_error_too_many_open = 10024,
    wsa_error_would_block = 10035,
    wsa_error_in_progress = 10036,
    wsa_error_already = 10037,
    wsa_error_not_socket = 10038,
    wsa_error_message_size = 10040,
    wsa_error_no_protocol_option = 10042,
    wsa_error_protocol_unsupported = 10043,
    wsa_error_operation_unsupported = 10045,
    wsa_error_family_unsupported = 10047,
    wsa_error_address_in_use = 10048,
    wsa_error_address_unavailable = 10049,
    wsa_error_network_down = 10050,
    wsa_error_network_unreachable = 10051,
    wsa_error_network_reset = 10052,
    wsa_error_connection_aborted = 10053,
    wsa_error_connection_reset = 10054,
    wsa_error_no_buffers = 10055,
    wsa_error_is_connected = 10056,
    wsa_error_not_connected = 10057,
    wsa_error_shut_down = 10058,
    wsa_error_timed_out = 10060,
    wsa_error_connection_refused = 10061,
    wsa_error_host_unreachable = 10065,
};

// The Windows Sockets number of an errno value; an errno without one is returned as it is.
int32_t wsa_error_from_errno(int error);

enum tcp_socket_state : int32_t {
    tcp_state_idle = 1, // idle, or listening without a connection waiting
    tcp_state_readable = 2, // listening with a connection waiting
    tcp_state_connected = 3,
    tcp_state_closed = 4, // by the peer, the network or disconnect
    tcp_state_error = 5, // last_error says why
};

inline constexpr uint32_t tcp_open_no_delay = 1; // TCP_NODELAY
inline constexpr uint32_t tcp_open_blocking = 4; // keep the socket blocking

struct tcp_socket {
    tcp_socket() = default;
    ~tcp_socket();
    tcp_socket(const tcp_socket&) = delete;
    tcp_socket& operator=(const tcp_socket&) = delete;

    // Makes the socket (state 1). Listening: binds the port (0 picks a free one) on the loopback addresses and
    // listens. Any failure gives state 5 with the error. Returns this record.
    tcp_socket* open(int port, bool listen, uint32_t flags);
    // The state after a zero-timeout look: a waiting connection turns a listener to 2 until accept.
    int32_t poll();
    // A waiting connection as a new connected socket (state 3) owned by the caller, or null; the listener is
    // back at state 1 either way.
    std::unique_ptr<tcp_socket> accept();
    // Bytes read; 0 when nothing is there (or the peer has ended its side, see eof_received); -1 when closed
    // or failed.
    int receive(void* buffer, int size);
    // Bytes sent; 0 when the socket cannot take data now; -1 when closed or failed.
    int send(const void* data, int length);
    void shutdown_send();
    void disconnect();
    bool eof_received() const { return m_eof_seen; }
    void close();

    // The port a listening socket serves (the one the system picked for port 0), or 0.
    int local_port() const;

    int32_t state() const { return m_state; }
    int32_t last_error() const { return m_last_error; }
    bool listening() const { return m_listening; }
    bool blocking() const { return m_blocking; }
    // The descriptors (IPv4 and IPv6 listeners; a connected socket has only the first), -1 when absent.
    int descriptor() const { return m_socket; }
    int descriptor6() const { return m_socket6; }

private:
    void fail(int error);

    int m_socket = -1;
    int m_socket6 = -1;
    int32_t m_state = tcp_state_idle;
    int32_t m_last_error = 0;
    bool m_eof_seen = false;
    bool m_send_shut = false;
    bool m_listening = false;
    bool m_blocking = false;
};

// Nothing to start or stop on Linux; kept so that start-up and shutdown read as they do elsewhere. net_init is
// true when sockets can be made at all.
bool net_init();
void net_cleanup();
