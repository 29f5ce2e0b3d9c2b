#pragma once
// The telnet command server of test and script runs: plain TCP on the loopback addresses (port 49000 unless a
// test picks another), one CLI_session per client. The server negotiates character-at-a-time mode (the server
// echoes), decodes keys and cursor sequences for the session's line editor, and sends everything the commands
// print with CR LF line ends. No greeting, no prompt. Only this machine can connect: the commands drive the whole
// program, write files and quit it.
//
// Server and connections are CLI_objects ticked every frame on the main thread; every socket operation is
// non-blocking and polled once per frame.

#include "core/CLI/CLI_session.h"
#include "platform/sockets.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr int cli_telnet_default_port = 49000;

class CLI_telnet_connection final : public CLI_output_pipe, public CLI_object {
public:
    using close_callback = std::function<void(CLI_telnet_connection*)>;
    CLI_telnet_connection(std::unique_ptr<tcp_socket> socket, close_callback on_close);
    ~CLI_telnet_connection() override;

    int vprintf(const char* format, va_list args) override;
    void redraw_line(const std::string& old_line, const std::string& new_line) override;
    void bell() override;
    void flush() override { }

    void per_frame() override;

    CLI_session& session() { return *m_session; }
    // The server is going away: no close report any more.
    void detach() { m_on_close = nullptr; }

private:
    void decode();

    std::unique_ptr<tcp_socket> m_socket;
    std::unique_ptr<CLI_session> m_session;
    std::string m_output;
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
    std::unique_ptr<tcp_socket> m_socket;
    std::vector<CLI_telnet_connection*> m_connections; // each destroys itself
    std::vector<CLI_telnet_connection*> m_closed;
};

// The port CLI_init's server listens on: 49000 unless a test set another (0 picks a free one).
void CLI_set_telnet_port(int port);
// The module's server, made by CLI_init and destroyed by CLI_shutdown; null outside.
CLI_telnet_server* CLI_get_telnet_server();
// Installs the server's creation and destruction among CLI_init's steps (CLI_base.h).
void CLI_telnet_create_server();
void CLI_telnet_destroy_server();
