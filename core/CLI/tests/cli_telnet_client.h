#pragma once
// A plain telnet client on a real socket, as a telnet or nc user runs it, for the tests of the telnet server and of
// what its clients receive: it connects to 127.0.0.1, sends bytes and reads what has arrived without blocking.

#include "core/CLI/tests/cli_test_support.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace cli_telnet_testing {

// A plain client: what a telnet or nc user runs.
class telnet_client {
public:
    // receive_buffer: a small one makes a client that does not read fill up soon.
    explicit telnet_client(int port, const char* address = "127.0.0.1", int receive_buffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~telnet_client() { close(); }
    bool connected() const { return m_connected; }
    void send(const std::string& bytes)
    {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything that has arrived, appended to received.
    void drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0)
                received.append(buffer, static_cast<size_t>(n));
            else {
                if (n == 0)
                    closed_by_server = true;
                return;
            }
        }
    }
    // Sends what the socket takes now, if the connection is still there.
    void send_some(const std::string& bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until the server's end or a failure, however long that takes.
    void drain_all()
    {
        ::fcntl(m_fd, F_SETFL, 0);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_by_server = true;
                return;
            }
        }
    }
    // Ends the connection with a reset, as a client that crashed or was killed does.
    void reset()
    {
        const linger abort { 1, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    std::string received;
    bool closed_by_server = false;

private:
    int m_fd = -1;
    bool m_connected = false;
};

inline const std::string negotiation = "\xFF\xFB\x01\xFF\xFB\x03";

// Frames until the client has received the text (or the bound of a broken run).
inline bool frames_until(telnet_client& client, const std::function<bool()>& done)
{
    return wait_for([&] {
        cli_frame();
        client.drain();
        return done();
    });
}

inline bool frames_until_received(telnet_client& client, const std::string& text)
{
    return frames_until(client, [&] { return client.received.find(text) != std::string::npos; });
}

// What a terminal shows of the line being typed after the bytes the server echoed for it (up to the line's end):
// the bytes it writes, and the cursor moves, inserts and deletes of the line editor's repaints.
inline std::string terminal_line(const std::string& echoed)
{
    std::string line;
    size_t cursor = 0;
    for (size_t i = 0; i < echoed.size(); ++i) {
        const char c = echoed[i];
        if (c == '\r' || c == '\n')
            break;
        if (c == '\x1b' && i + 1 < echoed.size() && echoed[i + 1] == '[') {
            size_t n = 0;
            i += 2;
            while (i < echoed.size() && echoed[i] >= '0' && echoed[i] <= '9')
                n = n * 10 + static_cast<size_t>(echoed[i++] - '0');
            n = std::max<size_t>(n, 1);
            const char command = i < echoed.size() ? echoed[i] : 0;
            if (command == 'D')
                cursor -= std::min(n, cursor);
            else if (command == 'C')
                cursor += n;
            else if (command == '@')
                line.insert(std::min(cursor, line.size()), n, ' ');
            else if (command == 'P' && cursor < line.size())
                line.erase(cursor, n);
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        if (cursor >= line.size())
            line.resize(cursor + 1, ' ');
        line[cursor++] = c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

} // namespace cli_telnet_testing
