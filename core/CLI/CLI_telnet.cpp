#include "core/CLI/CLI_telnet.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr unsigned char iac = 255;
constexpr unsigned char will = 251;
constexpr unsigned char option_echo = 1;
constexpr unsigned char option_suppress_go_ahead = 3;
constexpr unsigned char escape = 27;
constexpr int max_read_per_frame = 10240;

int g_port = cli_telnet_default_port;
std::unique_ptr<CLI_telnet_server> g_server;

} // namespace

void CLI_set_telnet_port(int port) { g_port = port; }

CLI_telnet_server* CLI_get_telnet_server() { return g_server.get(); }

void CLI_telnet_create_server() { g_server = std::make_unique<CLI_telnet_server>(g_port); }

void CLI_telnet_destroy_server() { g_server.reset(); }

// ---- Server ---------------------------------------------------------------------------------------------------

CLI_telnet_server::CLI_telnet_server(int port) : m_socket(std::make_unique<tcp_socket>())
{
    m_socket->open(port, true, tcp_open_no_delay);
    if (m_socket->state() == tcp_state_error) {
        std::printf("Failed to bind telnet socket\n");
        std::fflush(stdout);
    }
}

CLI_telnet_server::~CLI_telnet_server()
{
    // The interpreter is shutting down with the program: the clients go with the server (their unfinished
    // commands are dropped), and none of them reports back to it any more.
    for (CLI_telnet_connection* closed : m_closed)
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), closed), m_connections.end());
    for (CLI_telnet_connection* connection : m_connections) {
        connection->detach();
        delete connection;
    }
    m_socket->close();
}

void CLI_telnet_server::per_frame()
{
    if (m_socket->state() != tcp_state_error && m_socket->poll() == tcp_state_readable) {
        std::unique_ptr<tcp_socket> client = m_socket->accept();
        m_connections.push_back(new CLI_telnet_connection(
            std::move(client), [this](CLI_telnet_connection* closed) { m_closed.push_back(closed); }));
    }
    for (CLI_telnet_connection* closed : m_closed)
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), closed), m_connections.end());
    m_closed.clear();
}

// ---- Connection -----------------------------------------------------------------------------------------------

CLI_telnet_connection::CLI_telnet_connection(std::unique_ptr<tcp_socket> socket, close_callback on_close)
    : m_socket(std::move(socket)), m_session(std::make_unique<CLI_session>(this)), m_on_close(std::move(on_close))
{
    // Character at a time, echoed by us.
    m_output = { static_cast<char>(iac), static_cast<char>(will), static_cast<char>(option_echo), static_cast<char>(iac),
        static_cast<char>(will), static_cast<char>(option_suppress_go_ahead) };
}

CLI_telnet_connection::~CLI_telnet_connection()
{
    if (m_on_close)
        m_on_close(this);
    m_session.reset();
    if (m_socket)
        m_socket->close();
}

int CLI_telnet_connection::vprintf(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return n;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    for (const char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n')
            m_output += "\r\n";
        else
            m_output += c;
    }
    return n;
}

void CLI_telnet_connection::redraw_line(const std::string& old_line, const std::string& new_line)
{
    const size_t n = old_line.size();
    m_output.append(n, '\b');
    m_output.append(n, ' ');
    m_output.append(n, '\b');
    m_output += new_line;
}

void CLI_telnet_connection::bell() { m_output += '\a'; }

void CLI_telnet_connection::per_frame()
{
    const bool busy = m_session->busy();
    const bool socket_alive = m_socket && m_socket->state() != tcp_state_closed && m_socket->state() != tcp_state_error;
    if (!socket_alive && !busy) {
        delete this;
        return;
    }
    if (m_socket && m_socket->eof_received() && !busy) {
        m_socket->shutdown_send();
        m_socket->disconnect();
        delete this;
        return;
    }
    if (!socket_alive)
        return; // the session finishes its commands; their output has nowhere to go
    if (!m_output.empty()) {
        const int sent = m_socket->send(m_output.data(), static_cast<int>(std::min<size_t>(m_output.size(), INT32_MAX)));
        if (sent > 0)
            m_output.erase(0, static_cast<size_t>(sent));
    }
    char buffer[max_read_per_frame];
    const int received = m_socket->receive(buffer, sizeof buffer);
    if (received > 0)
        m_input.append(buffer, static_cast<size_t>(received));
    decode();
}

void CLI_telnet_connection::decode()
{
    size_t at = 0;
    while (at < m_input.size()) {
        const unsigned char byte = static_cast<unsigned char>(m_input[at]);
        const size_t left = m_input.size() - at;
        if (byte == 0) {
            at += 1;
        } else if (byte == iac) {
            if (left < 3)
                break;
            at += 3; // the client's commands and negotiations are not answered
        } else if (byte == escape) {
            if (left < 2 || (left < 3 && m_input[at + 1] == '['))
                break;
            if (m_input[at + 1] != '[') {
                std::printf("UNKNOWN ESCAPE SEQUENCE %d %d\n", escape, static_cast<signed char>(m_input[at + 1]));
                at += 2;
                continue;
            }
            switch (m_input[at + 2]) {
            case 'A':
                m_session->handle_key(cli_key_up);
                break;
            case 'B':
                m_session->handle_key(cli_key_down);
                break;
            case 'C':
                m_session->handle_key(cli_key_right);
                break;
            case 'D':
                m_session->handle_key(cli_key_left);
                break;
            default:
                std::printf("UNKNOWN ESCAPE SEQUENCE %d %d %d\n", escape, '[', static_cast<signed char>(m_input[at + 2]));
                break;
            }
            at += 3;
        } else {
            m_session->handle_key(static_cast<signed char>(byte));
            at += 1;
        }
    }
    m_input.erase(0, at);
}
