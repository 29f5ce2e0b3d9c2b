// The checksum scan over a generated installation (2,000 files, 2 GiB by default) with the page cache warm,
// beside `find ... | xargs -P8 md5sum` over the same tree: the scan reads on 16 threads and hashes on up to 8,
// so on 8 cores it should come close to eight md5sum processes.
//
// After the table the program prints "scan throughput ratio vs xargs -P8 md5sum: R" (ours / theirs, best run of
// each; 1.0 = equal); the target is 0.8 or more on 8 cores. CORVIDA_BENCH_SCAN_FILES and
// CORVIDA_BENCH_SCAN_FILE_KIB change the tree's size; the tree lives in the temporary folder for the run only.

#include "app/Installer-f/ins_checksum_scan.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

int env_or(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

struct scan_tree {
    std::string folder; // ends with '/'
    int files = 0;
    uint64_t bytes = 0;
};

scan_tree g_tree;
double g_best_scan = std::numeric_limits<double>::max();
double g_best_md5sum = std::numeric_limits<double>::max();

// 2,000 files over 40 folders, each of random bytes, and the manifest that names them.
void make_tree()
{
    g_tree.files = env_or("CORVIDA_BENCH_SCAN_FILES", 2000);
    const size_t size = static_cast<size_t>(env_or("CORVIDA_BENCH_SCAN_FILE_KIB", 1024)) * 1024;
    std::random_device seed;
    g_tree.folder = (fs::temp_directory_path() / ("corvida-bench-scan-" + std::to_string(seed()))).string() + "/";
    std::mt19937_64 random(7);
    std::vector<uint64_t> block(size / sizeof(uint64_t) + 1);
    installer_directory& dir = get_installer_directory();
    dir.clear();
    dir.selected_build = 1;
    for (int i = 0; i < g_tree.files; ++i) {
        const std::string path = "Folder " + std::to_string(i % 40) + "/file_" + std::to_string(i) + ".dat";
        fs::create_directories(fs::path(g_tree.folder + path).parent_path());
        for (uint64_t& word : block)
            word = random();
        std::ofstream(g_tree.folder + path, std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
        ins_file_record record;
        record.build = 1;
        record.path = path;
        record.signature = "unknown";
        dir.groups.push_back({ record });
        g_tree.bytes += size;
    }
    ins_install_folder = g_tree.folder;
}

void bm_scan(benchmark::State& state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int32_t cursor = 0;
        float progress = 0;
        // A frame loop without drawing: the poll never waits, so the caller sleeps a little between calls.
        while (ins_poll_checksum_scan(cursor, 0, progress) != ins_scan_finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_best_scan = std::min(g_best_scan, seconds);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_tree.bytes));
}

void bm_xargs_md5sum(benchmark::State& state)
{
    const std::string command = "find '" + g_tree.folder + "' -type f -print0 | xargs -0 -P8 -n 64 md5sum > /dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("md5sum failed");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_best_md5sum = std::min(g_best_md5sum, seconds);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_tree.bytes));
}

} // namespace

BENCHMARK(bm_scan)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_xargs_md5sum)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    make_tree();
    // Warm the page cache: both sides then hash from memory.
    (void)std::system(("cat $(find '" + g_tree.folder + "' -type f) > /dev/null 2>&1").c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_best_scan > 0 && g_best_md5sum < std::numeric_limits<double>::max())
        std::printf("scan throughput ratio vs xargs -P8 md5sum: %.2f (%.0f MiB/s against %.0f MiB/s, %d files, %u "
                    "processors)\n",
            g_best_md5sum / g_best_scan, static_cast<double>(g_tree.bytes) / g_best_scan / 1048576.0,
            static_cast<double>(g_tree.bytes) / g_best_md5sum / 1048576.0, g_tree.files,
            std::thread::hardware_concurrency());
    get_installer_directory().clear();
    std::error_code ignored;
    fs::remove_all(g_tree.folder, ignored);
    return 0;
}
