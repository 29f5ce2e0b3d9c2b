// How long the loopback listener keeps a browser waiting while local processes flood it, and what each flood costs
// the program: for each flood of the listener's tests (silent connections as many as a watch of 64 holds, just more,
// and by the thousand; slow heads; churning partial heads; whole requests), for partial heads from more connections
// than the listening queue holds, for 2,400 connections that each announce a body of 64 KiB and send 60 KiB of it, or
// send a head of 8,000 bytes they never end, or send nothing, and for a watch of 1,024 with one silent connection more
// (all reconnecting whenever they are closed), and without a flood: browser-shaped requests written 0, 40, 200 and
// 700 ms after their connect, side by side, `rounds` of each (default 10). Each is timed from its connect and from its
// write to the end of its answer; printed per flood and delay: the median and the worst of both, and how many were
// closed unanswered (which a listener that gives every connection its time never does). Then per flood: how much the
// process's live heap and resident size grew at most while it ran, how many bytes the log grew by (and at what rate),
// and how much processor time the listeners' reader threads took per second of it.
//
//   bench_listener_flood [rounds]

#include "core/debug/debug_log.h"
#include "core/types/command_line_options.h"
#include "core/web/cv_web_server.h"
#include "platform/descriptor_limit.h"
#include "tools/testing/connection_churn_flood.h"
#include "tools/testing/live_heap.h"
#include "tools/testing/loopback_port.h"
#include "tools/testing/test_folder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The process's resident size in KiB.
size_t resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The processor time the listeners' reader threads ("Web requests") have taken, in seconds: the first field of each
// thread's scheduler statistics, its time on a processor in nanoseconds.
double reader_seconds()
{
    double seconds = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "Web requests")
            continue;
        std::ifstream schedstat(it->path() / "schedstat");
        unsigned long long nanoseconds = 0;
        if (schedstat >> nanoseconds)
            seconds += static_cast<double>(nanoseconds) / 1e9;
    }
    return seconds;
}

size_t log_bytes()
{
    debug_log_flush_all();
    std::error_code error;
    const auto size = std::filesystem::file_size(debug_log_path(), error);
    return error ? 0 : static_cast<size_t>(size);
}

void measure(
    const char* name, const listener_flood_case* flood_case, size_t rounds, const cv_web_server_limits& limits = {})
{
    cv_web_server_set_limits(limits);
    cv_web_server_start();
    const uint16_t port = cv_web_server_dynamic_port();
    const size_t heap_before = live_heap_bytes();
    const size_t resident_before = resident_kib();
    const size_t log_before = log_bytes();
    const double reader_before = reader_seconds();
    const auto started = std::chrono::steady_clock::now();
    // What the process holds at most while the flood runs, sampled every 10 ms.
    std::atomic<bool> sampling { true };
    size_t heap_most = heap_before;
    size_t resident_most = resident_before;
    std::thread sampler([&] {
        while (sampling.load()) {
            heap_most = std::max(heap_most, live_heap_bytes());
            resident_most = std::max(resident_most, resident_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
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
    const double lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double reader = reader_seconds() - reader_before;
    if (flood)
        flood->stop();
    sampling = false;
    sampler.join();
    cv_web_server_stop();
    const size_t logged = log_bytes() - log_before;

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
    std::printf(
        "%-56s over %5.1f s: live heap +%7.1f MiB, resident +%7.1f MiB at most; log +%8zu bytes (%7.0f bytes/s); "
        "readers %5.1f%% of a core\n",
        name, lasted, static_cast<double>(heap_most - std::min(heap_most, heap_before)) / (1024 * 1024),
        static_cast<double>(resident_most - std::min(resident_most, resident_before)) / 1024, logged,
        static_cast<double>(logged) / lasted, 100 * reader / lasted);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t rounds = argc > 1 ? std::max(1ul, std::strtoul(argv[1], nullptr, 10)) : 10;
    // As the program does at start: the watch is sized by the descriptors the process may hold.
    platform_raise_descriptor_limit();
    test_folder logs;
    debug_log_init(logs.path());
    get_command_line_options().parse_only("--web_server_port=" + std::to_string(free_loopback_port()));
    measure("no flood", nullptr, rounds);
    for (const listener_flood_case& c : listener_flood_cases())
        measure(c.name, &c, rounds);
    // More than the listening queue holds (somaxconn is 4,096 on most systems): some wait for the kernel's retry.
    const listener_flood_case beyond_queue
        = { "partial heads beyond the listening queue", 4, 2500, connection_churn_flood::sending::partial };
    measure(beyond_queue.name, &beyond_queue, rounds);
    // What a flood makes the listener hold, and write into the log.
    using sending = connection_churn_flood::sending;
    const listener_flood_case costly[] = {
        { "2,400 heads announcing a body, with most of it", 1, 2400, sending::body },
        { "2,400 heads of 8,000 bytes never ended", 1, 2400, sending::long_head },
        { "2,400 silent connections", 1, 2400, sending::silent },
    };
    for (const listener_flood_case& c : costly)
        measure(c.name, &c, rounds);
    // A full watch and one silent connection more: the watch turns over while nothing else changes.
    cv_web_server_limits watch_of_1024;
    watch_of_1024.max_waiting_connections = 1024;
    const listener_flood_case one_more
        = { "a watch of 1,024 and one silent connection more", 1, 1025, sending::silent };
    measure(one_more.name, &one_more, rounds, watch_of_1024);
    return 0;
}
