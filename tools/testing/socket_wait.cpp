#include "tools/testing/socket_wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

bool loopback_connect_started(int fd, uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS;
}

int poll_ms_until(std::chrono::steady_clock::time_point until)
{
    const auto ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

short wait_for_events(int fd, short events, std::chrono::steady_clock::time_point until)
{
    pollfd p { fd, events, 0 };
    int n = 0;
    while ((n = ::poll(&p, 1, poll_ms_until(until))) < 0 && errno == EINTR) { }
    return n > 0 ? p.revents : 0;
}

int answer_status(std::string_view answer)
{
    constexpr std::string_view start = "HTTP/1.1 ";
    if (answer.size() < start.size() + 3 || answer.substr(0, start.size()) != start)
        return 0;
    int status = 0;
    for (const char c : answer.substr(start.size(), 3)) {
        if (c < '0' || c > '9')
            return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}
