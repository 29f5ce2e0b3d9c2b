#include "tools/testing/loopback_port.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The ports the system hands out to outgoing connections and to binds of port 0.
void ephemeral_range(int& low, int& high)
{
    low = 32768;
    high = 60999;
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int from = 0;
    int to = 0;
    if (file >> from >> to && from > 1024 && from <= to) {
        low = from;
        high = to;
    }
}

bool can_bind(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

int free_loopback_port()
{
    // Below the ephemeral range: tests that open thousands of connections a second take ephemeral ports as the
    // local ports of their connections, and one of those would keep the program from listening on the port.
    int low = 0;
    int high = 0;
    ephemeral_range(low, high);
    const int first = 1024;
    const int count = low - first;
    std::random_device seed;
    const int start = static_cast<int>(seed() % static_cast<unsigned>(count));
    for (int i = 0; i < count; ++i) {
        const int port = first + (start + i) % count;
        if (can_bind(port))
            return port;
    }
    return 0;
}
