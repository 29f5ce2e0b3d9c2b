// The stand-in's pace on one kept-alive connection: a build of 200 small zipped files (2 to 16 KiB) served with
// its default settings, fetched in turn by one libcurl handle (so one connection) for a few seconds' worth of
// requests (CORVIDA_BENCH_STANDIN_REQUESTS, 5,000 by default). Prints the requests per second, the median of the
// rounds (CORVIDA_BENCH_ROUNDS, 3 by default), and the connections the handle opened. A plain program: the
// server runs in this process on its own threads, the client on the main thread.

#include "bench/bench_process.h"
#include "tools/standin_build.h"
#include "tools/standin_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

size_t discard(char*, size_t size, size_t count, void* bytes)
{
    *static_cast<uint64_t*>(bytes) += size * count;
    return size * count;
}

} // namespace

int main()
{
    const int requests = static_cast<int>(bench_env_or("CORVIDA_BENCH_STANDIN_REQUESTS", 5000));
    const int rounds = bench_rounds(3);
    const std::string work = (fs::temp_directory_path()
        / ("corvida-bench-standin-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                                 .string();
    constexpr int files = 200;
    std::string data;
    for (int i = 0; i < files; ++i) {
        data.resize(2048 + static_cast<size_t>((i * 7919) % (14 * 1024)));
        bench_fill_random(data, static_cast<uint64_t>(i) + 5);
        if (!bench_write_file(work + "/tree/small/f" + std::to_string(i) + ".dat", data)) {
            std::fprintf(stderr, "cannot write the tree in %s\n", work.c_str());
            return 1;
        }
    }
    standin_build_options options;
    options.root = work + "/root";
    options.builds = { { 100, work + "/tree" } };
    standin_build_result built;
    if (standin_make_builds(options, &built).failed()) {
        std::fprintf(stderr, "cannot make the build\n");
        return 1;
    }
    standin_config config;
    config.root = options.root;
    std::unique_ptr<standin_server> server;
    if (standin_server::create(config, server).failed() || server->start().failed()) {
        std::fprintf(stderr, "cannot start the stand-in\n");
        return 1;
    }
    std::vector<std::string> urls;
    for (const standin_manifest_record& r : built.records[0])
        urls.push_back(server->http_base() + "/mirrors/m1/" + standin_build_folder_name(100) + "/" + r.path + ".zip");

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* handle = curl_easy_init();
    uint64_t bytes = 0;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    std::vector<double> rates;
    long connections = 0;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < requests; ++i) {
            curl_easy_setopt(handle, CURLOPT_URL, urls[static_cast<size_t>(i) % urls.size()].c_str());
            if (curl_easy_perform(handle) != CURLE_OK)
                ++failures;
            long opened = 0;
            curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &opened);
            connections += opened;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back(requests / seconds);
    }
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    server->stop();
    std::error_code ignored;
    fs::remove_all(work, ignored);

    std::sort(rates.begin(), rates.end());
    std::printf("bench_standin: %d requests for small zipped files (2 to 16 KiB) on one connection, median of %d "
                "rounds: %.0f requests per second (%ld connections opened in all, %d failed, %.1f MiB) | %s\n",
        requests, rounds, rates[rates.size() / 2], connections, failures,
        static_cast<double>(bytes) / 1048576.0, bench_load_note().c_str());
    return failures == 0 ? 0 : 1;
}
