// The full install through the window beside the headless install program, on the same build of this tree: the
// same generated build served by the stand-in's two mirrors on loopback, each program run as its own process into
// an empty folder, in alternating rounds.
//
//   - window: the installer under a private X server, started the way the simulator starts an update of the
//     (empty) installation folder, driven by a UI script that clicks through the web updater's screens as a user
//     would (welcome, what the update downloads, the update, the outcome) and quits;
//   - headless: corvida-headless-install with the same lookup server and folder.
//
// The build: about 3.4 MiB archives (zipped folders of five files, single zipped files, raw files), 128 MiB by
// default (CORVIDA_BENCH_WINDOW_MIB, or 512 with CORVIDA_BENCH_FULL=1). Printed: each round's wall times, then
// the table row of the medians (CORVIDA_BENCH_ROUNDS, 3 by default) and the ratio window / headless (above 1: the
// window is slower). One unmeasured run of each comes first, so that the driver's shader cache is warm, as on every
// start but a machine's very first. Every round checks that the installation holds every file of the build.
// CORVIDA_BENCH_VERBOSE=1 also prints the window's wizard steps from its log, with their times.
// CORVIDA_BENCH_PROGRAM names another build of the windowed installer (for a before/after table);
// CORVIDA_BENCH_WINDOW_WRAP, a command put before the window's (split at spaces, e.g.
// "perf record -g -o window.data --"), profiles the window's runs alone.

#include "bench/bench_installer_env.h"
#include "bench/bench_process.h"
#include "core/files/paths.h"
#include "tools/standin_build.h"
#include "tools/standin_server.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/xvfb_display.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef HEADLESS_INSTALL_PROGRAM
#error "HEADLESS_INSTALL_PROGRAM names the headless install program"
#endif
#ifndef CORVIDA_INSTALLER_PROGRAM
#error "CORVIDA_INSTALLER_PROGRAM names the windowed installer"
#endif

namespace fs = std::filesystem;

namespace {

// The regular files below the folder.
int count_files(const std::string& folder)
{
    int count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += it->is_regular_file(error);
    return count;
}

} // namespace

int main()
{
    const bool full = bench_full_sizes();
    const uint64_t mib = static_cast<uint64_t>(bench_env_or("CORVIDA_BENCH_WINDOW_MIB", full ? 512 : 128));
    const int rounds = bench_rounds(3);
    std::printf("bench_window_install: the full install through the window beside the headless install program "
                "(%s sizes%s), median of %d rounds\n",
        full ? "full" : "reduced", full ? "" : "; CORVIDA_BENCH_FULL=1 or CORVIDA_BENCH_WINDOW_MIB for more", rounds);

    test_folder folder;
    bench_make_installer_folders(folder);
    folder.write("logs/.keep", "");
    const int files = bench_make_mixed_tree(folder / "tree", mib << 20, 5).files;
    standin_build_options options;
    options.root = folder / "root";
    options.builds = { { 100, folder / "tree" } };
    options.default_packing = standin_packing::zip_file;
    options.rules = { { "packs/", standin_packing::zip_folder }, { "raw/", standin_packing::raw } };
    standin_build_result built;
    if (standin_make_builds(options, &built).failed() || standin_write_server_lists(options, built, 2).failed()) {
        std::fprintf(stderr, "cannot make the build\n");
        return 1;
    }
    std::error_code ignored;
    fs::remove_all(folder / "tree", ignored);

    standin_config config;
    config.root = folder / "root";
    std::unique_ptr<standin_server> server;
    if (standin_server::create(config, server).failed() || server->start().failed()) {
        std::fprintf(stderr, "cannot start the stand-in\n");
        return 1;
    }
    xvfb_display xvfb;
    if (!xvfb.running()) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
        return 1;
    }

    // The web updater's screens, as a user clicks through them; no wait is the measure, so each may take long.
    folder.write("install.txt",
        "I\n1000 Version\nCLI_SCRIPT\n"
        "wait text \"Corvida 12 Web Updater\" 600\nclick \"Continue\"\n"
        "wait text \"You are about to download\" 600\nclick \"Continue\"\n"
        "wait text \"Finished Web Update\" 3600\nexpect text \"Finished updating\"\nquit\n");
    scoped_env env;
    bench_set_installer_env(env, xvfb.name(), folder.path());

    const std::string install = folder / "install";
    std::vector<std::string> window;
    if (const char* wrap = std::getenv("CORVIDA_BENCH_WINDOW_WRAP")) {
        std::istringstream words(wrap);
        for (std::string word; words >> word;)
            window.push_back(word);
    }
    const char* other = std::getenv("CORVIDA_BENCH_PROGRAM");
    window.insert(window.end(),
        { other && *other ? other : CORVIDA_INSTALLER_PROGRAM, install + "/", "--lookup_server=" + server->http_base(),
            "--no_known_installs", "--no_web_server", "--telnet_port=0", "--ui_script=" + (folder / "install.txt") });
    const std::vector<std::string> headless = { HEADLESS_INSTALL_PROGRAM, "--lookup_server=" + server->http_base(),
        "--install_folder=" + install, "--log_folder=" + (folder / "logs"), "--no_known_installs" };

    // One run into an empty folder; a run that fails or leaves files out ends the benchmark.
    const auto measure = [&](const std::vector<std::string>& command, const char* name) {
        fs::remove_all(install, ignored);
        fs::create_directories(install);
        bench_usage usage = bench_run_measured(command);
        const int installed = count_files(install);
        if (usage.exit_code != 0 || installed < files
            || usage.output.find("Test failed") != std::string::npos) {
            std::fprintf(stderr, "the %s install failed (status %d, %d of %d files):\n%s\n", name, usage.exit_code,
                installed, files, usage.output.c_str());
            std::exit(1);
        }
        return usage;
    };

    // CORVIDA_BENCH_VERBOSE=1: the window's own account of each round, the wizard's steps with their times.
    const char* verbose_word = std::getenv("CORVIDA_BENCH_VERBOSE");
    const bool verbose = verbose_word != nullptr;
    const bool whole_log = verbose && std::string(verbose_word) == "all";
    const auto print_window_log = [&] {
        std::istringstream lines(folder.read("home/Desktop/Corvida Installer Log.txt"));
        for (std::string line; std::getline(lines, line);)
            if (whole_log || line.find("D/WIZ:") != std::string::npos || line.find("Frames drawn") != std::string::npos
                || line.find("% wait") != std::string::npos || line.find("time:") != std::string::npos)
                std::printf("    %s\n", line.c_str());
    };

    // One unmeasured run of each first: the window's first run in the private home compiles the driver's shaders
    // into its disk cache (a second longer than any later run), and both find the build's files in the page cache.
    (void)measure(window, "window");
    (void)measure(headless, "headless");
    std::vector<bench_usage> window_rounds, headless_rounds;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first, so that neither always finds the page cache as the other left it.
        if (round % 2 == 0) {
            window_rounds.push_back(measure(window, "window"));
            headless_rounds.push_back(measure(headless, "headless"));
        } else {
            headless_rounds.push_back(measure(headless, "headless"));
            window_rounds.push_back(measure(window, "window"));
        }
        if (verbose)
            print_window_log();
        std::printf("  round %d: window %.2f s, headless %.2f s, ratio %.3f\n", round + 1,
            window_rounds.back().seconds, headless_rounds.back().seconds,
            window_rounds.back().seconds / headless_rounds.back().seconds);
        std::fflush(stdout);
    }
    const bench_usage window_median = bench_median(window_rounds);
    const bench_usage headless_median = bench_median(headless_rounds);
    char name[160];
    std::snprintf(name, sizeof name, "full install, %d files, %llu MiB, through the window", files,
        static_cast<unsigned long long>(mib));
    bench_print_header();
    bench_print_row(name, window_median, "headless install program", headless_median, bench_load_note());
    std::printf("window / headless wall time: %.3f (the window may take at most 1.10)\n",
        window_median.seconds / headless_median.seconds);
    server->stop();
    fs::remove_all(install, ignored);
    return 0;
}
