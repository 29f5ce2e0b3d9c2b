// A new install as a user meets it: the headless install program run as its own process into an empty folder,
// from the stand-in's two mirrors on loopback, beside what a user would script instead over the same build: a
// parallel curl + unzip + md5sum script (xargs -P8, one shell per archive: fetch it, unpack it, hash its files).
// Both run in the same rounds; every round starts from an empty folder.
//
// The cases:
//   - mixed archives of about 3.4 MiB (zipped folders of five files, single zipped files, raw files; half random,
//     half compressible), 256 MiB by default (CORVIDA_BENCH_INSTALL_MIB, or 1024 with CORVIDA_BENCH_FULL=1),
//     from the stand-in answering at once, and again with its per-request delay at 40 ms, as a distant server;
//   - 1,000 small files (each zipped alone) from the stand-in with its 40 ms delay (CORVIDA_BENCH_INSTALL_SMALL).
// Each row gives the median of the rounds (CORVIDA_BENCH_ROUNDS, 3 by default) of wall time, CPU time and peak
// resident memory of the whole process, and the ratio alternative / this program (above 1: this program is
// faster), then this program's minor page faults per GiB installed. The cases without delay are also set beside
// this machine's bound for the same archives, measured in the same run: read, inflate, MD5, write (and sync) on
// eight threads with no network in the way, in rounds that alternate with the program's; the durable one is the
// anchor, which this program should come within 1.3 times of. The stand-in runs inside this benchmark, so its
// work is in neither figure. CORVIDA_BENCH_VERBOSE=1 also prints the program's own stage statistics of its last
// round. CORVIDA_BENCH_AGAINST=<another build of the headless program> runs that build too, in the same rounds
// (alternating which goes first), and sets the two side by side: a before/after table under the same load.
// CORVIDA_BENCH_INSTALL_SCRIPT=0 leaves the user's script out, for quicker before/after rounds.

#include "bench/bench_process.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/files/zip_memory.h"
#include "core/types/digest.h"
#include "tools/standin_build.h"
#include "tools/standin_server.h"

#include <algorithm>
#include <atomic>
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

namespace fs = std::filesystem;

namespace {

// The program measured: the build's own, or CORVIDA_BENCH_PROGRAM (another build of it, for a before/after
// table).
std::string bench_program()
{
    const char* other = std::getenv("CORVIDA_BENCH_PROGRAM");
    return other && *other ? other : HEADLESS_INSTALL_PROGRAM;
}

struct bench_build {
    std::string name;
    std::string tree;
    std::string root;
    std::vector<standin_manifest_record> records;
    int files = 0;
    uint64_t bytes = 0;
};

void make_mixed_tree(bench_build& b, uint64_t total)
{
    const bench_tree_size size = bench_make_mixed_tree(b.tree, total, 3);
    b.files += size.files;
    b.bytes += size.bytes;
}

void make_small_tree(bench_build& b, int count)
{
    std::string data;
    for (int i = 0; i < count; ++i) {
        data.resize(2048 + static_cast<size_t>((i * 7919) % (14 * 1024)));
        bench_fill_random(data, static_cast<uint64_t>(i) + 11);
        bench_write_file(b.tree + "/small/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".dat", data);
        b.bytes += data.size();
        ++b.files;
    }
}

bool make_build(bench_build& b)
{
    standin_build_options options;
    options.root = b.root;
    options.builds = { { 100, b.tree } };
    options.default_packing = standin_packing::zip_file;
    options.rules = { { "packs/", standin_packing::zip_folder }, { "raw/", standin_packing::raw } };
    standin_build_result result;
    if (standin_make_builds(options, &result).failed() || standin_write_server_lists(options, result, 2).failed())
        return false;
    b.records = result.records[0];
    std::error_code ignored;
    fs::remove_all(b.tree, ignored);
    return true;
}

// The user's script: one line per archive (URL, packing, folder, target), fetched eight at a time.
std::string write_parallel_script(const bench_build& b, const std::string& base, const std::string& work)
{
    std::string list;
    std::string folders;
    std::string last_archive;
    for (const standin_manifest_record& r : b.records) {
        const std::string folder = FILE_get_dir_part(r.path);
        std::string remote;
        if (r.packing == standin_packing::zip_folder)
            remote = folder.substr(0, folder.size() - 1) + ".zip";
        else if (r.packing == standin_packing::zip_file)
            remote = r.path + ".zip";
        else
            remote = r.path;
        if (remote == last_archive)
            continue; // one fetch per zipped folder
        last_archive = remote;
        folders += " '" + folder + "'";
        const char* kind = r.packing == standin_packing::raw ? "raw"
            : r.packing == standin_packing::zip_folder       ? "folder"
                                                             : "file";
        list += base + remote + " " + kind + " " + folder + " " + r.path + "\n";
    }
    bench_write_file(work + "/" + b.name + ".list", list);
    // $1 URL, $2 raw|file|folder, $3 folder, $4 the file (the first of a folder's).
    bench_write_file(work + "/fetch_one.sh",
        "set -e\n"
        "if [ \"$2\" = raw ]; then\n"
        "  curl -sf -o \"$4\" \"$1\"; md5sum \"$4\" > /dev/null\n"
        "else\n"
        "  t=$(mktemp); curl -sf -o \"$t\" \"$1\"; unzip -oq \"$t\" -d \"$3\"; rm -f \"$t\"\n"
        "  if [ \"$2\" = folder ]; then md5sum \"$3\"* > /dev/null; else md5sum \"$4\" > /dev/null; fi\n"
        "fi\n");
    return "cd \"$INSTALL\" && mkdir -p" + folders + " && xargs -P8 -n4 sh '" + work + "/fetch_one.sh' < '" + work
        + "/" + b.name + ".list'";
}

// The most this program should take, as a multiple of the durable bound.
constexpr double durable_bound_aim = 1.3;

// This machine's bound for the same archives: every archive read from the build folder (the page cache),
// unpacked, hashed and written to a fresh file, on eight threads, with nothing else in the way (no network).
// With durable, each file reaches the disk as the program's own do (synced, then renamed into place); without,
// the bytes are left in the page cache. The program's time is compared with both.
double machine_bound_seconds(const bench_build& b, const std::string& work, bool durable)
{
    std::vector<std::string> archives;
    std::vector<bool> zipped;
    std::string last_archive;
    const std::string build_folder = b.root + "/" + standin_build_folder_name(100) + "/";
    for (const standin_manifest_record& r : b.records) {
        const std::string folder = FILE_get_dir_part(r.path);
        std::string remote = r.packing == standin_packing::zip_folder ? folder.substr(0, folder.size() - 1) + ".zip"
            : r.packing == standin_packing::zip_file                   ? r.path + ".zip"
                                                                       : r.path;
        if (remote == last_archive)
            continue;
        last_archive = remote;
        archives.push_back(build_folder + remote);
        zipped.push_back(r.packing != standin_packing::raw);
    }
    const std::string out = work + "/bound";
    std::error_code ignored;
    fs::remove_all(out, ignored);
    fs::create_directories(out);
    std::atomic<size_t> next { 0 };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&, w] {
            std::vector<uint8_t> archive, buffer(1u << 20);
            FILE_folder_syncs folder_syncs;
            int written = 0;
            // One unpacked file: into the page cache through the C library, or durably the way the program
            // writes an installed file (a temporary file beside it, synced, renamed into place, folders synced
            // in a batch).
            FILE* plain = nullptr;
            std::unique_ptr<FILE_replacing_write> synced;
            md5_context md5;
            const auto open = [&] {
                const std::string name = std::to_string(w) + "_" + std::to_string(written++);
                md5_init(md5);
                if (!durable) {
                    plain = std::fopen((out + "/" + name).c_str(), "wb");
                    return plain != nullptr;
                }
                synced = std::make_unique<FILE_replacing_write>();
                return synced->open_beneath(out, name).ok();
            };
            const auto emit = [&](const uint8_t* data, size_t size) {
                md5_update(md5, data, size);
                if (plain)
                    std::fwrite(data, 1, size, plain);
                else if (synced)
                    (void)synced->write(data, size);
            };
            const auto close = [&] {
                md5_final(md5);
                if (plain)
                    std::fclose(plain);
                else if (synced && synced->flush().ok())
                    (void)synced->commit(&folder_syncs);
                plain = nullptr;
                synced.reset();
            };
            for (size_t i = next++; i < archives.size(); i = next++) {
                if (FILE_read_whole_file(archives[i], archive).failed())
                    continue;
                if (!zipped[i]) {
                    if (open())
                        emit(archive.data(), archive.size());
                    close();
                    continue;
                }
                zip_memory_stream stream;
                unzFile unz = zip_open_memory(stream, archive.data(), archive.size());
                for (int r = unz ? unzGoToFirstFile(unz) : UNZ_END_OF_LIST_OF_FILE; r == UNZ_OK; r = unzGoToNextFile(unz)) {
                    if (unzOpenCurrentFile(unz) != UNZ_OK)
                        break;
                    const bool opened = open();
                    int got = 0;
                    while ((got = unzReadCurrentFile(unz, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
                        if (opened)
                            emit(buffer.data(), static_cast<size_t>(got));
                    close();
                    unzCloseCurrentFile(unz);
                }
                if (unz)
                    unzClose(unz);
            }
            (void)folder_syncs.sync_all();
        });
    }
    for (std::thread& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out, ignored);
    return seconds;
}

void run_case(const bench_build& b, const std::string& label, int delay_ms, const std::string& work, int rounds)
{
    standin_config config;
    config.root = b.root;
    config.request_delay_ms = delay_ms;
    std::unique_ptr<standin_server> server;
    if (standin_server::create(config, server).failed() || server->start().failed()) {
        std::fprintf(stderr, "cannot start the stand-in\n");
        std::exit(1);
    }
    const std::string install = work + "/install";
    const std::string logs = work + "/logs";
    fs::create_directories(logs);
    const std::vector<std::string> ours = { bench_program(), "--lookup_server=" + server->http_base(),
        "--install_folder=" + install, "--log_folder=" + logs, "--no_known_installs" };
    const std::string script
        = write_parallel_script(b, server->http_base() + "/mirrors/m1/" + standin_build_folder_name(100) + "/", work);
    const std::string theirs = "INSTALL='" + install + "'; export INSTALL; " + script;

    const char* against = std::getenv("CORVIDA_BENCH_AGAINST");
    const bool other_build = against && *against;
    const char* script_wanted = std::getenv("CORVIDA_BENCH_INSTALL_SCRIPT");
    const bool with_script = !script_wanted || std::string(script_wanted) != "0";
    std::vector<std::string> others = ours;
    if (other_build)
        others[0] = against;
    std::vector<bench_usage> ours_rounds, theirs_rounds, other_rounds;
    // The machine's bounds (page cache, durable) of each round, when they are measured.
    std::vector<double> bounds[2];
    for (int r = 0; r < rounds; ++r) {
        std::error_code ignored;
        const auto run_build = [&](const std::vector<std::string>& program, std::vector<bench_usage>& into) {
            fs::remove_all(install, ignored);
            into.push_back(bench_run_measured(program));
            if (into.back().exit_code != 0)
                std::fprintf(stderr, "the headless install failed:\n%s\n", into.back().output.c_str());
        };
        if (other_build && r % 2 == 0)
            run_build(others, other_rounds);
        run_build(ours, ours_rounds);
        if (other_build && r % 2 == 1)
            run_build(others, other_rounds);
        fs::remove_all(install, ignored);
        if (with_script) {
            fs::create_directories(install);
            theirs_rounds.push_back(bench_run_shell(theirs));
            fs::remove_all(install, ignored);
        }
        if (delay_ms == 0)
            for (const bool durable : { false, true })
                bounds[durable].push_back(machine_bound_seconds(b, work, durable));
    }
    char name[200];
    std::snprintf(name, sizeof name, "new install, %s: %d files, %.0f MiB, stand-in delay %d ms", label.c_str(),
        b.files, static_cast<double>(b.bytes) / 1048576.0, delay_ms);
    const bench_usage ours_median = bench_median(ours_rounds);
    if (std::getenv("CORVIDA_BENCH_VERBOSE")) {
        // The program's own account of its last round: the stages' time shares and the driver's times.
        std::istringstream lines(ours_rounds.back().output);
        for (std::string line; std::getline(lines, line);)
            if (line.find("% wait") != std::string::npos || line.find("time:") != std::string::npos
                || line.find("DL ") != std::string::npos)
                std::printf("    %s\n", line.c_str());
    }
    if (with_script)
        bench_print_row(
            name, ours_median, "parallel curl+unzip+md5sum", bench_median(theirs_rounds), bench_load_note());
    if (other_build)
        bench_print_row(
            name, ours_median, "CORVIDA_BENCH_AGAINST's build", bench_median(other_rounds), bench_load_note());
    // Memory touched for the first time costs a page fault per page: a steady install reuses what it has, so its
    // faults stay those of the start-up whatever the build's size.
    std::printf("  this program's minor page faults: %.0f, %.0f per GiB installed\n", ours_median.minor_faults,
        b.bytes > 0 ? ours_median.minor_faults * 1073741824.0 / static_cast<double>(b.bytes) : 0.0);
    std::fflush(stdout);
    if (delay_ms == 0) {
        for (const bool durable : { false, true }) {
            std::vector<double>& of_rounds = bounds[durable];
            std::sort(of_rounds.begin(), of_rounds.end());
            const double bound = of_rounds[of_rounds.size() / 2];
            std::printf("  this machine's bound for these archives (read, inflate, MD5, write%s on 8 threads): "
                        "%.2f s; this program takes %.2f times as long",
                durable ? " and sync each file to the disk" : " to the page cache", bound,
                bound > 0 ? ours_median.seconds / bound : 0.0);
            if (durable)
                std::printf(" (aim: %.1f at most)", durable_bound_aim);
            if (other_build)
                std::printf("; CORVIDA_BENCH_AGAINST's build %.2f",
                    bound > 0 ? bench_median(other_rounds).seconds / bound : 0.0);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    server->stop();
    std::error_code ignored;
    fs::remove_all(install, ignored);
}

} // namespace

int main()
{
    const bool full = bench_full_sizes();
    const uint64_t mib = static_cast<uint64_t>(bench_env_or("CORVIDA_BENCH_INSTALL_MIB", full ? 1024 : 256));
    const int small_files = static_cast<int>(bench_env_or("CORVIDA_BENCH_INSTALL_SMALL", 1000));
    const int rounds = bench_rounds(3);
    const std::string work = (fs::temp_directory_path()
        / ("corvida-bench-install-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                                 .string();
    std::printf("bench_install: whole-process new install (%s sizes%s), median of %d rounds, %u processors\n",
        full ? "full" : "reduced", full ? "" : "; CORVIDA_BENCH_FULL=1 or CORVIDA_BENCH_INSTALL_MIB for more", rounds,
        static_cast<unsigned>(std::thread::hardware_concurrency()));

    bench_build mixed;
    mixed.name = "mixed";
    mixed.tree = work + "/tree_mixed";
    mixed.root = work + "/root_mixed";
    make_mixed_tree(mixed, mib << 20);
    bench_build small;
    small.name = "small";
    small.tree = work + "/tree_small";
    small.root = work + "/root_small";
    make_small_tree(small, small_files);
    if (!make_build(mixed) || !make_build(small)) {
        std::fprintf(stderr, "cannot make the builds\n");
        return 1;
    }
    bench_print_header();
    run_case(mixed, "mixed archives", 0, work, rounds);
    run_case(mixed, "mixed archives", 40, work, rounds);
    run_case(small, "small files", 40, work, rounds);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
