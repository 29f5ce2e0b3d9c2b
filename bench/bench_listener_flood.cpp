// How long the loopback listener keeps a browser waiting while local processes flood it: for each flood of the
// listener's tests (silent connections as many as a watch of 64 holds, just more, and by the thousand; slow heads;
// churning partial heads; whole requests; partial heads from more connections than the listening queue holds) and
// without one, browser-shaped requests written 0, 40, 200 and 700 ms after their connect, side by side, `rounds` of
// each (default 10). Each is timed from its connect and from its write to the end of its answer; printed per flood
// and delay: the median and the worst of both, and how many were closed unanswered (which a listener that gives every
// connection its time never does).
//
//   bench_listener_flood [rounds]

#include "core/types/command_line_options.h"
#include "core/web/cv_web_server.h"
#include "platform/descriptor_limit.h"
#include "tools/testing/connection_churn_flood.h"
#include "tools/testing/loopback_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double worst(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void measure(const char* name, const listener_flood_case* flood_case, size_t rounds)
{
    cv_web_server_start();
    const uint16_t port = cv_web_server_dynamic_port();
    std::optional<listener_flood> flood;
    if (flood_case) {
        flood.emplace(port, *flood_case);
        if (!flood->started())
            std::printf("%s: the flood did not start in full\n", name);
    }
    const size_t delays = std::size(browser_write_delays);
    std::vector<std::vector<timed_browser_answer>> answers(delays);
    for (size_t round = 0; round < rounds; ++round) {
        std::vector<std::thread> browsers;
        for (size_t d = 0; d < delays; ++d)
            browsers.emplace_back([&, d] {
                answers[d].push_back(timed_browser_redirect(port, "code=abc&state=foreign", browser_write_delays[d]));
            });
        for (std::thread& t : browsers)
            t.join();
    }
    if (flood)
        flood->stop();
    cv_web_server_stop();

    for (size_t d = 0; d < delays; ++d) {
        std::vector<double> from_connect;
        std::vector<double> from_write;
        size_t unanswered = 0;
        for (const timed_browser_answer& a : answers[d]) {
            if (a.status == 0) {
                ++unanswered;
                continue;
            }
            from_connect.push_back(a.from_connect.count());
            from_write.push_back(a.from_write.count());
        }
        std::printf("%-56s written %3lld ms after connect: from write median %7.1f ms, worst %7.1f ms; from connect "
                    "median %7.1f ms, worst %7.1f ms; unanswered %zu of %zu\n",
            name, static_cast<long long>(browser_write_delays[d].count()), median(from_write), worst(from_write),
            median(from_connect), worst(from_connect), unanswered, answers[d].size());
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t rounds = argc > 1 ? std::max(1ul, std::strtoul(argv[1], nullptr, 10)) : 10;
    // As the program does at start: the watch is sized by the descriptors the process may hold.
    platform_raise_descriptor_limit();
    get_command_line_options().parse_only("--web_server_port=" + std::to_string(free_loopback_port()));
    measure("no flood", nullptr, rounds);
    for (const listener_flood_case& c : listener_flood_cases())
        measure(c.name, &c, rounds);
    // More than the listening queue holds (somaxconn is 4,096 on most systems): some wait for the kernel's retry.
    const listener_flood_case beyond_queue
        = { "partial heads beyond the listening queue", 4, 2500, connection_churn_flood::sending::partial };
    measure(beyond_queue.name, &beyond_queue, rounds);
    return 0;
}
