// The checksum scan as a user meets it: the headless install program run as its own process over an
// installation that is already up to date (it fetches the server list and the manifest from the stand-in on
// loopback, scans, plans nothing, checks and exits), beside what a user would script instead over the same
// tree, `find ... -print0 | xargs -0 -P8 -n N md5sum` with N the files' count over 8 (eight processes, an equal
// share each), in the same rounds with the page cache warm.
//
// Two installations: mixed files (16 KiB to 16 MiB; 512 MiB by default, 2 GiB with CORVIDA_BENCH_FULL=1 or any
// size with CORVIDA_BENCH_SCAN_MIB) and 20,000 small files (1 to 16 KiB; CORVIDA_BENCH_SCAN_SMALL_FILES). Each
// row gives the median of the rounds (CORVIDA_BENCH_ROUNDS, 5 by default) of wall time, CPU time and peak
// resident memory of the whole process, and the ratio alternative / this program (above 1: this program is
// faster). A last line per case gives the scan's own time from the log ("Filesystem scan took").
//
// CORVIDA_BENCH_PROGRAM measures another build of the program instead; CORVIDA_BENCH_BASELINE names another build
// measured beside it in the same alternating rounds, with a row of its own (a before/after table on a busy
// machine). Everything lives in one temporary folder, removed at the end.

#include "bench/bench_process.h"
#include "tools/standin_build.h"
#include "tools/standin_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef HEADLESS_INSTALL_PROGRAM
#error "HEADLESS_INSTALL_PROGRAM names the headless install program"
#endif

namespace fs = std::filesystem;

namespace {

// The program measured: the build's own, or CORVIDA_BENCH_PROGRAM (another build of it, for a before/after
// table).
std::string bench_program()
{
    const char* other = std::getenv("CORVIDA_BENCH_PROGRAM");
    return other && *other ? other : HEADLESS_INSTALL_PROGRAM;
}

// Another build measured in the same rounds (CORVIDA_BENCH_BASELINE), or empty.
std::string baseline_program()
{
    const char* other = std::getenv("CORVIDA_BENCH_BASELINE");
    return other && *other ? other : "";
}

struct installation {
    std::string name;
    std::string tree; // the installation, ends without '/'
    std::string root; // the stand-in's root
    int files = 0;
    uint64_t bytes = 0;
};

// Files of sizes cycling through 16 KiB .. 16 MiB in 50 folders, until total bytes.
void make_mixed(installation& in, uint64_t total)
{
    static const size_t sizes[] = { 16u << 10, 64u << 10, 256u << 10, 1u << 20, 4u << 20, 16u << 20 };
    std::string data;
    for (int i = 0; in.bytes < total; ++i) {
        data.resize(sizes[i % 6]);
        bench_fill_random(data, static_cast<uint64_t>(i) + 1);
        bench_write_file(in.tree + "/Folder" + std::to_string(i % 50) + "/file_" + std::to_string(i) + ".dat", data);
        in.bytes += data.size();
        ++in.files;
    }
}

// count files of 1 .. 16 KiB in 200 folders.
void make_small(installation& in, int count)
{
    std::string data;
    for (int i = 0; i < count; ++i) {
        data.resize(1024 + static_cast<size_t>((i * 7919) % (15 * 1024)));
        bench_fill_random(data, static_cast<uint64_t>(i) + 7);
        bench_write_file(in.tree + "/Scenery" + std::to_string(i % 200) + "/tile_" + std::to_string(i) + ".dsf", data);
        in.bytes += data.size();
        ++in.files;
    }
}

// The build that the installation already is: every file raw, so that making it is a copy.
bool make_build(const installation& in)
{
    standin_build_options options;
    options.root = in.root;
    options.builds = { { 100, in.tree } };
    options.default_packing = standin_packing::raw;
    standin_build_result result;
    return standin_make_builds(options, &result).ok() && standin_write_server_lists(options, result, 2).ok();
}

double first_scan_seconds(const std::string& log_file)
{
    std::ifstream in(log_file);
    std::string line;
    const std::string key = "Filesystem scan took ";
    while (std::getline(in, line)) {
        const size_t at = line.find(key);
        if (at != std::string::npos)
            return std::atof(line.c_str() + at + key.size());
    }
    return -1;
}

void run_case(const installation& in, const std::string& work, int rounds)
{
    standin_config config;
    config.root = in.root;
    std::unique_ptr<standin_server> server;
    if (standin_server::create(config, server).failed() || server->start().failed()) {
        std::fprintf(stderr, "cannot start the stand-in\n");
        std::exit(1);
    }
    const std::string logs = work + "/logs_" + in.name;
    fs::create_directories(logs);
    const std::vector<std::string> ours = { bench_program(), "--lookup_server=" + server->http_base(),
        "--install_folder=" + in.tree, "--log_folder=" + logs, "--no_known_installs" };
    std::vector<std::string> baseline = ours;
    baseline[0] = baseline_program();
    // Eight md5sum processes with an equal share of the files each, as a user would split the work over eight
    // processors.
    const int share = std::max(1, (in.files + 7) / 8);
    const std::string theirs = "find '" + in.tree + "' -type f -print0 | xargs -0 -P8 -n " + std::to_string(share)
        + " md5sum > /dev/null";

    // A first run makes the installation's standard folders and warms the page cache for both.
    const bench_usage warm = bench_run_measured(ours);
    if (warm.exit_code != 0) {
        std::fprintf(stderr, "the headless install failed on the up-to-date installation:\n%s\n", warm.output.c_str());
        std::exit(1);
    }
    (void)bench_run_shell(theirs);

    std::vector<bench_usage> ours_rounds, theirs_rounds, baseline_rounds;
    std::vector<double> scans;
    for (int r = 0; r < rounds; ++r) {
        if (!baseline[0].empty())
            baseline_rounds.push_back(bench_run_measured(baseline));
        ours_rounds.push_back(bench_run_measured(ours));
        scans.push_back(first_scan_seconds(logs + "/Corvida Installer Log.txt"));
        theirs_rounds.push_back(bench_run_shell(theirs));
    }
    char label[160];
    std::snprintf(label, sizeof label, "up-to-date installation, %s: %d files, %.0f MiB", in.name.c_str(), in.files,
        static_cast<double>(in.bytes) / 1048576.0);
    const std::string alternative = "xargs -P8 -n " + std::to_string(share) + " md5sum";
    bench_print_row(label, bench_median(ours_rounds), alternative, bench_median(theirs_rounds), bench_load_note());
    if (!baseline_rounds.empty())
        bench_print_row(std::string(label) + " (baseline build)", bench_median(baseline_rounds), alternative,
            bench_median(theirs_rounds), baseline[0]);
    std::sort(scans.begin(), scans.end());
    std::printf("  one scan pass (log \"Filesystem scan took\"), median: %.3f s\n", scans[scans.size() / 2]);
    std::fflush(stdout);
    server->stop();
}

} // namespace

int main()
{
    const bool full = bench_full_sizes();
    const uint64_t mixed_mib = static_cast<uint64_t>(bench_env_or("CORVIDA_BENCH_SCAN_MIB", full ? 2048 : 512));
    const int small_files = static_cast<int>(bench_env_or("CORVIDA_BENCH_SCAN_SMALL_FILES", 20000));
    const int rounds = bench_rounds(5);
    const std::string work = (fs::temp_directory_path()
        / ("corvida-bench-scan-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                                 .string();

    std::printf("bench_scan: whole-process scan of an up-to-date installation (%s sizes%s), median of %d rounds, "
                "%u processors\n",
        full ? "full" : "reduced", full ? "" : "; CORVIDA_BENCH_FULL=1 for 2 GiB", rounds,
        static_cast<unsigned>(std::thread::hardware_concurrency()));
    installation mixed;
    mixed.name = "mixed";
    mixed.tree = work + "/install_mixed";
    mixed.root = work + "/root_mixed";
    make_mixed(mixed, mixed_mib << 20);
    installation small;
    small.name = "small";
    small.tree = work + "/install_small";
    small.root = work + "/root_small";
    make_small(small, small_files);
    if (!make_build(mixed) || !make_build(small)) {
        std::fprintf(stderr, "cannot make the builds\n");
        return 1;
    }
    bench_print_header();
    run_case(mixed, work, rounds);
    run_case(small, work, rounds);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
