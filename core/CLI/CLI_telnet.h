#pragma once
// The telnet command server of test and script runs: plain TCP on the loopback addresses (port 49000 unless a
// test picks another), one CLI_session per client. The server negotiates character-at-a-time mode (the server
// echoes), decodes keys and cursor sequences for the session's line editor, and sends everything the commands
// print with CR LF line ends, as the output filter lets it leave (core/types/output_filter.h). No greeting, no
// prompt. Only this machine can connect, and only the user running the program: the commands drive the whole
// program, read and write files as that user and quit it, so a connection from another user (the kernel names the
// owner of the peer's socket) is closed with a line saying why.
//
// What one client can cost is bounded: at most cli_telnet_max_connections clients at once (a connection past
// that is closed at once; the log says so once, not once per attempt), at most cli_telnet_max_output bytes of
// output waiting for a client that does not read (past that the connection is dropped), and at most
// cli_telnet_work_per_frame bytes of line editing per client and frame (the rest of its keys wait for the next
// frames). Lines are bounded by the session (cli_max_line_length).
//
// A client that has ended its side still gets the commands it sent run, and their output, for it may still read
// (a script piped in). Once its socket has closed or failed it is gone: the command running then is its last, and
// the lines still waiting are dropped.
//
// Server and connections are CLI_objects ticked every frame on the main thread; every socket operation is
// non-blocking and polled once per frame.

#include "core/CLI/CLI_session.h"
#include "platform/sockets.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int cli_telnet_default_port = 49000;
inline constexpr size_t cli_telnet_max_connections = 8;
inline constexpr size_t cli_telnet_max_output = 4 * 1024 * 1024;
inline constexpr size_t cli_telnet_work_per_frame = 1024 * 1024;

class CLI_telnet_connection final : public CLI_output_pipe, public CLI_object {
public:
    using close_callback = std::function<void(CLI_telnet_connection*)>;
    CLI_telnet_connection(std::unique_ptr<tcp_socket> socket, close_callback on_close);
    ~CLI_telnet_connection() override;

    int vprintf(const char* format, va_list args) override;
    void redraw_line(const std::string& line, const CLI_line_edit& edit) override;
    void bell() override;
    void flush() override { }

    void per_frame() override;

    CLI_session& session() { return *m_session; }
    // The server is going away: no close report any more.
    void detach() { m_on_close = nullptr; }

private:
    // Decodes keys until the input is used up, a sequence is incomplete or the frame's budget is spent; true
    // in the last case.
    bool decode();
    // Appends to the output; past cli_telnet_max_output the client is taken for one that does not read.
    void write(std::string_view bytes);
    void write_cursor_move(size_t from, size_t to);
    bool socket_alive() const;

    std::unique_ptr<tcp_socket> m_socket;
    std::unique_ptr<CLI_session> m_session;
    std::string m_output;
    size_t m_output_sent = 0; // bytes at the front of m_output already sent
    bool m_output_overflow = false;
    std::string m_input;
    close_callback m_on_close;
};

class CLI_telnet_server final : public CLI_object {
public:
    // Listens on the port (0: one the system picks). A port that cannot be bound prints "Failed to bind telnet
    // socket" and leaves a server that never accepts anyone.
    explicit CLI_telnet_server(int port);
    ~CLI_telnet_server() override;
    void per_frame() override;

    bool listening() const { return m_socket && m_socket->state() != tcp_state_error; }
    int port() const { return m_socket ? m_socket->local_port() : 0; }
    size_t connection_count() const { return m_connections.size(); }

private:
    // Closes a connection that is not served, with a line saying why.
    void refuse(std::unique_ptr<tcp_socket> client, const std::string& why);

    std::unique_ptr<tcp_socket> m_socket;
    std::vector<CLI_telnet_connection*> m_connections; // each destroys itself
    std::vector<CLI_telnet_connection*> m_closed;
    bool m_full_logged = false; // the log has said the server is full since it last had room
    std::vector<uint32_t> m_refused_users_logged; // other users whose refusal the log has told
    bool m_unknown_user_logged = false;
};

// Hands the keys at the front of a client's bytes to the session's line editor: NUL bytes and the client's
// three-byte commands and negotiations (IAC ...) are skipped, "ESC [ A" to "ESC [ D" are the cursor keys (any
// other sequence is reported on standard output without the bytes after its "ESC" or "ESC [": they may be a
// password's), a carriage return that more bytes follow at once, other than the line feed or NUL of an Enter,
// cuts the line (CLI_session::cut_line), any other byte is a key. Stops when the bytes are used up, a sequence is
// incomplete, the session's work reaches the budget or halt turns true; returns the bytes used (what is left
// waits for more bytes or the next frame).
size_t CLI_telnet_decode_keys(std::string_view input, CLI_session& session, size_t budget, const bool& halt);

// The port CLI_init's server listens on: 49000 unless a test set another (0 picks a free one).
void CLI_set_telnet_port(int port);
// The module's server, made by CLI_init and destroyed by CLI_shutdown; null outside.
CLI_telnet_server* CLI_get_telnet_server();
// Installs the server's creation and destruction among CLI_init's steps (CLI_base.h).
void CLI_telnet_create_server();
void CLI_telnet_destroy_server();
