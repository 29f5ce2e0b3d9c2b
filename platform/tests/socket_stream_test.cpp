#include "platform/socket_stream.h"
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::steady_clock;

const auto far_ahead = [] { return steady_clock::now() + std::chrono::minutes(1); };

// A loopback connection: the server's end as the listener accepted it, the client's as a plain descriptor.
// receive_buffer, when set, is the client's receive buffer, made before it connects.
struct connection_pair {
    explicit connection_pair(int receive_buffer = 0)
    {
        listener.open(0, true, tcp_open_blocking);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listener.local_port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        server = listener.accept();
    }
    ~connection_pair() { close_client(); }
    void close_client()
    {
        if (client >= 0)
            ::close(client);
        client = -1;
    }
    int server_end() const { return server ? server->descriptor() : -1; }

    tcp_socket listener;
    std::unique_ptr<tcp_socket> server;
    int client = -1;
    bool connected = false;
};

} // namespace

TEST(socket_stream, a_wait_ends_at_data_at_its_deadline_or_at_the_wake_for_good)
{
    connection_pair pair;
    ASSERT_TRUE(pair.connected && pair.server);
    const int sock = pair.server_end();
    socket_wake_event wake;
    ASSERT_TRUE(wake.valid());

    EXPECT_FALSE(socket_wait_ready(sock, socket_wait_for::readable, &wake, steady_clock::now()));
    EXPECT_FALSE(
        socket_wait_ready(sock, socket_wait_for::readable, &wake, steady_clock::now() + std::chrono::milliseconds(5)));
    EXPECT_TRUE(socket_wait_ready(sock, socket_wait_for::writable, &wake, far_ahead()));
    ASSERT_EQ(::send(pair.client, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(socket_wait_ready(sock, socket_wait_for::readable, &wake, far_ahead()));
    char byte = 0;
    ASSERT_EQ(socket_receive_now(sock, &byte, 1), 1);

    // Signalled from another thread while the wait may already be under way; every later wait ends at once too,
    // even with the socket ready.
    std::thread signaller([&wake] { wake.signal(); });
    EXPECT_FALSE(socket_wait_ready(sock, socket_wait_for::readable, &wake, far_ahead()));
    signaller.join();
    EXPECT_FALSE(socket_wait_ready(sock, socket_wait_for::writable, &wake, far_ahead()));
    wake.signal();
    EXPECT_FALSE(socket_wait_ready(sock, socket_wait_for::readable, &wake, far_ahead()));
    // Without the wake, the socket alone decides.
    EXPECT_TRUE(socket_wait_ready(sock, socket_wait_for::writable, nullptr, far_ahead()));
}

// One thread waiting on many connections: the wait names the ones with data (or closed) and those that take data,
// and a wake event that is cleared wakes it again only at its next signal.
TEST(socket_stream, a_wait_on_many_sockets_names_the_ready_ones_and_a_cleared_wake_rests)
{
    connection_pair first, second, third;
    ASSERT_TRUE(
        first.connected && first.server && second.connected && second.server && third.connected && third.server);
    socket_watch watches[] = { { first.server_end() }, { second.server_end() }, { third.server_end() } };
    socket_wake_event changed;
    const socket_wake_event* const wakes[] = { &changed };

    ASSERT_TRUE(socket_wait_ready(watches, wakes, steady_clock::now()));
    EXPECT_FALSE(watches[0].ready || watches[1].ready || watches[2].ready);

    ASSERT_EQ(::send(second.client, "x", 1, MSG_NOSIGNAL), 1);
    third.close_client();
    // The data and the close may reach the server apart; a socket stays ready until it is read.
    do
        ASSERT_TRUE(socket_wait_ready(watches, wakes, far_ahead()));
    while (!watches[1].ready || !watches[2].ready);
    EXPECT_FALSE(watches[0].ready);
    // Watched for sending: a connection with room in its buffers is ready at once, beside one watched for reading.
    socket_watch mixed[] = { { first.server_end(), socket_wait_for::writable }, { second.server_end() } };
    ASSERT_TRUE(socket_wait_ready(mixed, wakes, far_ahead()));
    EXPECT_TRUE(mixed[0].ready && mixed[1].ready);

    // With nothing ready, the signal ends the wait; once cleared, the event is at rest until signalled anew.
    socket_watch quiet[] = { { first.server_end() } };
    std::thread signaller([&changed] { changed.signal(); });
    ASSERT_TRUE(socket_wait_ready(quiet, wakes, far_ahead()));
    signaller.join();
    EXPECT_FALSE(quiet[0].ready);
    EXPECT_TRUE(socket_wait_ready(changed.descriptor(), socket_wait_for::readable, nullptr, far_ahead()));
    changed.clear();
    EXPECT_FALSE(socket_wait_ready(
        changed.descriptor(), socket_wait_for::readable, nullptr, steady_clock::now() + std::chrono::milliseconds(5)));
    changed.signal();
    EXPECT_TRUE(socket_wait_ready(changed.descriptor(), socket_wait_for::readable, nullptr, far_ahead()));
}

TEST(socket_stream, receive_and_send_never_wait_and_a_gone_peer_fails_without_a_signal)
{
    connection_pair pair(4096);
    ASSERT_TRUE(pair.connected && pair.server);
    const int sock = pair.server_end();
    const int small = 4096;
    ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    char buffer[4096] = {};

    EXPECT_EQ(socket_receive_now(sock, buffer, sizeof buffer), socket_would_block);
    ASSERT_EQ(::send(pair.client, "hello", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(socket_wait_ready(sock, socket_wait_for::readable, nullptr, far_ahead()));
    EXPECT_EQ(socket_receive_now(sock, buffer, sizeof buffer), 5);

    // Nobody reads: the buffers fill and the socket takes nothing more, without blocking the caller.
    std::ptrdiff_t sent = 0;
    int rounds = 0;
    while ((sent = socket_send_now(sock, buffer, sizeof buffer)) > 0 && ++rounds < 10000) { }
    EXPECT_EQ(sent, socket_would_block);
    EXPECT_FALSE(socket_wait_ready(
        sock, socket_wait_for::writable, nullptr, steady_clock::now() + std::chrono::milliseconds(5)));
    socket_watch full[] = { { sock, socket_wait_for::writable } };
    ASSERT_TRUE(socket_wait_ready(full, {}, steady_clock::now() + std::chrono::milliseconds(5)));
    EXPECT_FALSE(full[0].ready);

    // The peer resets the connection: reads and writes fail, and the write raises no SIGPIPE.
    const linger reset { 1, 0 };
    ASSERT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    pair.close_client();
    ASSERT_TRUE(socket_wait_ready(sock, socket_wait_for::readable, nullptr, far_ahead()));
    EXPECT_EQ(socket_receive_now(sock, buffer, sizeof buffer), -1);
    EXPECT_EQ(socket_send_now(sock, buffer, sizeof buffer), -1);
}

TEST(socket_stream, the_end_of_stream_reads_as_zero)
{
    connection_pair pair;
    ASSERT_TRUE(pair.connected && pair.server);
    char buffer[16] = {};
    socket_shutdown(pair.client, socket_shutdown_side::send);
    ASSERT_TRUE(socket_wait_ready(pair.server_end(), socket_wait_for::readable, nullptr, far_ahead()));
    EXPECT_EQ(socket_receive_now(pair.server_end(), buffer, sizeof buffer), 0);
}

TEST(socket_stream, endpoints_as_text_and_close_on_exec)
{
    connection_pair pair;
    ASSERT_TRUE(pair.connected && pair.server);
    sockaddr_in client_address {};
    socklen_t length = sizeof client_address;
    ASSERT_EQ(::getsockname(pair.client, reinterpret_cast<sockaddr*>(&client_address), &length), 0);

    socket_endpoint local;
    ASSERT_TRUE(socket_local_endpoint(pair.server_end(), local));
    EXPECT_EQ(local.ip, "127.0.0.1");
    EXPECT_EQ(local.port, pair.listener.local_port());
    socket_endpoint peer;
    ASSERT_TRUE(socket_peer_endpoint(pair.server_end(), peer));
    EXPECT_EQ(peer.ip, "127.0.0.1");
    EXPECT_EQ(peer.port, ntohs(client_address.sin_port));

    // A listener has no peer; a descriptor that is no socket has no address at all.
    socket_endpoint none { "stale", 1 };
    EXPECT_FALSE(socket_peer_endpoint(pair.listener.descriptor(), none));
    EXPECT_EQ(none.ip, "");
    EXPECT_EQ(none.port, 0);
    int pipe_ends[2] = { -1, -1 };
    ASSERT_EQ(::pipe(pipe_ends), 0);
    EXPECT_FALSE(socket_local_endpoint(pipe_ends[0], none));
    EXPECT_FALSE(socket_local_endpoint(-1, none));

    // Close-on-exec is set on a descriptor made without it.
    EXPECT_EQ(::fcntl(pipe_ends[0], F_GETFD) & FD_CLOEXEC, 0);
    socket_set_close_on_exec(pipe_ends[0]);
    EXPECT_NE(::fcntl(pipe_ends[0], F_GETFD) & FD_CLOEXEC, 0);
    socket_close(pipe_ends[0]);
    socket_close(pipe_ends[1]);
}

// A listening socket's queue as the system keeps it: the length asked for (within the system's longest), and the
// connections that wait in it until they are accepted. Any other descriptor tells nothing.
TEST(socket_stream, a_listening_queue_tells_its_length_and_what_waits_in_it)
{
    tcp_socket listener;
    listener.open(0, true, tcp_open_blocking);
    ASSERT_GE(listener.descriptor(), 0);
    socket_set_pending_queue(listener.descriptor(), 8);
    size_t waiting = 99;
    size_t longest = 0;
    ASSERT_TRUE(socket_pending_queue_state(listener.descriptor(), waiting, longest));
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(longest, 8u);

    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listener.local_port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        clients.push_back(client);
    }
    ASSERT_TRUE(socket_pending_queue_state(listener.descriptor(), waiting, longest));
    EXPECT_EQ(waiting, 3u);
    std::unique_ptr<tcp_socket> taken = listener.accept();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(socket_pending_queue_state(listener.descriptor(), waiting, longest));
    EXPECT_EQ(waiting, 2u);

    // A connected socket is no listener; neither is a pipe.
    EXPECT_FALSE(socket_pending_queue_state(taken->descriptor(), waiting, longest));
    EXPECT_EQ(longest, 0u);
    int pipe_ends[2] = { -1, -1 };
    ASSERT_EQ(::pipe(pipe_ends), 0);
    EXPECT_FALSE(socket_pending_queue_state(pipe_ends[0], waiting, longest));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    for (const int client : clients)
        ::close(client);
}
