#include "core/CLI/CLI_telnet.h"

#include "core/debug/debug_log.h"
#include "core/types/output_filter.h"
#include "platform/socket_peer.h"

#include <algorithm>
#include <cstdint>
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

void CLI_telnet_server::refuse(std::unique_ptr<tcp_socket> client, const std::string& why)
{
    const std::string line = why + "\r\n";
    (void)client->send(line.data(), static_cast<int>(line.size()));
    // Whatever the client sent already is read first: closing on unread bytes would reset the connection and
    // could take the line with it.
    char sink[4096];
    (void)client->receive(sink, sizeof sink);
    client->shutdown_send();
    client->close();
}

void CLI_telnet_server::per_frame()
{
    for (CLI_telnet_connection* closed : m_closed)
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), closed), m_connections.end());
    m_closed.clear();
    if (m_connections.size() < cli_telnet_max_connections)
        m_full_logged = false;

    if (m_socket->state() == tcp_state_error || m_socket->poll() != tcp_state_readable)
        return;
    std::unique_ptr<tcp_socket> client = m_socket->accept();
    if (!client)
        return;
    if (m_connections.size() >= cli_telnet_max_connections) {
        if (!m_full_logged)
            debug_log_printf(2, "CLI", "Telnet server full (%zu clients): further connections are closed at once",
                m_connections.size());
        m_full_logged = true;
        refuse(std::move(client), "Connection refused: too many clients are connected.");
        return;
    }
    // The commands act as the program's user: nobody else may give them.
    uint32_t user = 0;
    std::string why;
    if (!platform_tcp_peer_user_id(*client, user, why)) {
        if (!m_unknown_user_logged)
            debug_log_printf(2, "CLI", "Telnet connection refused: its user cannot be told (%s)", why.c_str());
        m_unknown_user_logged = true;
        refuse(std::move(client), "Connection refused: cannot tell which user connected (" + why + ").");
        return;
    }
    const uint32_t own = platform_process_user_id();
    if (user != own) {
        if (std::find(m_refused_users_logged.begin(), m_refused_users_logged.end(), user)
            == m_refused_users_logged.end()) {
            debug_log_printf(
                2, "CLI", "Telnet connection refused: it comes from user id %u, not the program's %u", user, own);
            m_refused_users_logged.push_back(user);
        }
        refuse(std::move(client),
            "Connection refused: this port serves only the user running the program (user id " + std::to_string(own)
                + "), and this connection comes from user id " + std::to_string(user) + ".");
        return;
    }
    m_connections.push_back(new CLI_telnet_connection(
        std::move(client), [this](CLI_telnet_connection* closed) { m_closed.push_back(closed); }));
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

bool CLI_telnet_connection::socket_alive() const
{
    return m_socket && m_socket->state() != tcp_state_closed && m_socket->state() != tcp_state_error;
}

void CLI_telnet_connection::write(std::string_view bytes)
{
    if (m_output_overflow || !socket_alive())
        return; // nobody will read it
    if (m_output.size() - m_output_sent + bytes.size() > cli_telnet_max_output) {
        m_output_overflow = true;
        m_output = std::string();
        m_output_sent = 0;
        return;
    }
    m_output.append(bytes);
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
    // The client gets what the commands print as the output filter lets it leave; the line being edited (the
    // echo of its keys, redraw_line) is the line editor's own, masked by it.
    std::string filtered;
    if (UTL_filter_output(text, filtered))
        text = std::move(filtered);
    std::string converted;
    converted.reserve(text.size());
    for (const char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n')
            converted += "\r\n";
        else
            converted += c;
    }
    write(converted);
    return n;
}

void CLI_telnet_connection::write_cursor_move(size_t from, size_t to)
{
    char move[32];
    if (to < from)
        std::snprintf(move, sizeof move, to + 1 == from ? "\x1b[D" : "\x1b[%zuD", from - to);
    else if (to > from)
        std::snprintf(move, sizeof move, to == from + 1 ? "\x1b[C" : "\x1b[%zuC", to - from);
    else
        return;
    write(move);
}

void CLI_telnet_connection::redraw_line(const std::string& line, const CLI_line_edit& edit)
{
    // What changed is written over the old bytes where it lies; the bytes behind it, when any stay, are shifted
    // on the terminal (insert and delete character) instead of being sent again.
    write_cursor_move(edit.cursor_before, edit.at);
    const size_t kept_behind = edit.old_length - edit.at - edit.removed;
    const size_t common = std::min(edit.removed, edit.inserted);
    write(std::string_view(line).substr(edit.at, common));
    if (edit.inserted > edit.removed) {
        const size_t more = edit.inserted - edit.removed;
        if (kept_behind > 0) {
            char insert[32];
            std::snprintf(insert, sizeof insert, more == 1 ? "\x1b[@" : "\x1b[%zu@", more);
            write(insert);
        }
        write(std::string_view(line).substr(edit.at + common, more));
    } else if (edit.removed > edit.inserted) {
        const size_t fewer = edit.removed - edit.inserted;
        if (kept_behind > 0) {
            char erase[32];
            std::snprintf(erase, sizeof erase, fewer == 1 ? "\x1b[P" : "\x1b[%zuP", fewer);
            write(erase);
        } else {
            // At the end of the line: blanks over what went, then back.
            write(std::string(fewer, ' '));
            write_cursor_move(edit.at + edit.inserted + fewer, edit.at + edit.inserted);
        }
    }
    write_cursor_move(edit.at + edit.inserted, edit.cursor_after);
}

void CLI_telnet_connection::bell() { write("\a"); }

void CLI_telnet_connection::per_frame()
{
    if (m_output_overflow) {
        debug_log_printf(
            2, "CLI", "Telnet client dropped: it left more than %zu bytes of output unread", cli_telnet_max_output);
        if (m_socket)
            m_socket->disconnect();
        delete this;
        return;
    }
    if (!socket_alive()) {
        // The client has gone: the command running now is its last; nothing it queued starts any more.
        m_session->drop_waiting();
        m_output = std::string();
        m_output_sent = 0;
        if (!m_session->busy())
            delete this;
        return;
    }
    if (m_output_sent < m_output.size()) {
        const size_t left = m_output.size() - m_output_sent;
        const int sent
            = m_socket->send(m_output.data() + m_output_sent, static_cast<int>(std::min<size_t>(left, INT32_MAX)));
        if (sent > 0)
            m_output_sent += static_cast<size_t>(sent);
        if (m_output_sent == m_output.size()) {
            m_output.clear();
            m_output_sent = 0;
        } else if (m_output_sent > m_output.size() / 2) {
            m_output.erase(0, m_output_sent);
            m_output_sent = 0;
        }
    }
    // Keys that waited for an earlier frame's budget are decoded before more are read.
    if (!m_socket->eof_received() && m_input.size() < max_read_per_frame) {
        char buffer[max_read_per_frame];
        const int received = m_socket->receive(buffer, sizeof buffer);
        if (received > 0)
            m_input.append(buffer, static_cast<size_t>(received));
    }
    m_session->reset_work();
    const bool keys_wait = decode();
    // A client that has said all it will may still read what its commands print: it goes once they are done
    // and their output is sent.
    if (m_socket->eof_received() && !keys_wait && !m_session->busy() && m_output.empty()) {
        m_socket->shutdown_send();
        m_socket->disconnect();
        delete this;
    }
}

size_t CLI_telnet_decode_keys(std::string_view input, CLI_session& session, size_t budget, const bool& halt)
{
    size_t at = 0;
    while (at < input.size() && session.work() < budget && !halt) {
        const unsigned char byte = static_cast<unsigned char>(input[at]);
        const size_t left = input.size() - at;
        if (byte == 0) {
            at += 1;
        } else if (byte == iac) {
            if (left < 3)
                break;
            at += 3; // the client's commands and negotiations are not answered
        } else if (byte == escape) {
            if (left < 2 || (left < 3 && input[at + 1] == '['))
                break;
            // The byte after the escape is not told: it may be a letter of a password typed after a stray escape.
            if (input[at + 1] != '[') {
                std::printf("UNKNOWN ESCAPE SEQUENCE %d\n", escape);
                at += 2;
                continue;
            }
            switch (input[at + 2]) {
            case 'A':
                session.handle_key(cli_key_up);
                break;
            case 'B':
                session.handle_key(cli_key_down);
                break;
            case 'C':
                session.handle_key(cli_key_right);
                break;
            case 'D':
                session.handle_key(cli_key_left);
                break;
            default:
                std::printf("UNKNOWN ESCAPE SEQUENCE %d %d\n", escape, '[');
                break;
            }
            at += 3;
        } else if (byte == '\r' && left > 1 && input[at + 1] != '\n' && input[at + 1] != '\0') {
            // Not an Enter, which comes with its line feed or NUL: a return pasted or typed into the line.
            session.cut_line();
            at += 1;
        } else {
            session.handle_key(static_cast<signed char>(byte));
            at += 1;
        }
    }
    return at;
}

bool CLI_telnet_connection::decode()
{
    const size_t at = CLI_telnet_decode_keys(m_input, *m_session, cli_telnet_work_per_frame, m_output_overflow);
    const bool over_budget = at < m_input.size() && m_session->work() >= cli_telnet_work_per_frame;
    m_input.erase(0, at);
    return over_budget;
}
