#include "tools/testing/socket_wait.h"

#include <cerrno>
#include <poll.h>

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
