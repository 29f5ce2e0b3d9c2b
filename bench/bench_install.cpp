// A whole install through the pipeline and the download driver, from the stand-in's mirrors on loopback into an
// empty folder, beside a serial baseline over the same build: fetch each archive with curl, unzip it, md5sum its
// files (one shell running them one after another).
//
// The build is generated first: archives of about 3.4 MiB (some 300 per GiB) of mixed packing (single zipped
// files, zipped folders of five, raw files), half random and half compressible data. Its size is
// CORVIDA_BENCH_INSTALL_MIB (default 1024); --benchmark_filter=bm_install_pipeline skips the slow baseline. After the
// table the program prints "install speed ratio vs serial curl+unzip+md5sum: R" (baseline time / pipeline time; the
// target is 2 or more) and the resident memory sampled during the pipeline's install, which must not grow with the
// build's size: compare a run at 1024 with one at 2048.
//
// The stand-in runs in this process, so the sampled memory includes its serving buffers as well.

#include "app/Installer-f/ins_download_driver.h"
#include "app/Installer-f/ins_pipeline.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/installer/installer_directory.h"
#include "core/installer/server_list.h"
#include "core/ui/ktim.h"
#include "platform/memory_status.h"
#include "tools/standin_build.h"
#include "tools/standin_server.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct bench_build {
    std::string work; // everything of the run, removed at the end
    std::string root; // the stand-in's root
    std::string manifest; // directory.txt, unpacked
    std::vector<standin_manifest_record> records;
    uint64_t bytes = 0;
};

uint64_t build_size_bytes()
{
    const char* mib = std::getenv("CORVIDA_BENCH_INSTALL_MIB");
    const long value = mib ? std::atol(mib) : 1024;
    return static_cast<uint64_t>(value > 0 ? value : 1024) << 20;
}

void write_file(const std::string& path, const std::string& data)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Made once per run, shared by both contenders.
const bench_build& the_build()
{
    static const bench_build build = [] {
        bench_build b;
        b.work = (fs::temp_directory_path()
            / ("corvida_bench_install_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                     .string();
        const std::string tree = b.work + "/tree";
        b.root = b.work + "/root";
        const uint64_t total = build_size_bytes();
        // Archives of one size whatever the build's size, as a real build grows by more archives, not bigger
        // ones: about 300 for 1 GiB.
        const uint64_t per_archive = 3500 * 1024;
        const int archives = static_cast<int>(std::max<uint64_t>(10, total / per_archive));
        std::mt19937_64 random(12);
        int file = 0;
        for (int a = 0; a < archives; ++a) {
            // Every tenth archive is a folder of five files; a third of the rest are raw.
            const int files_here = a % 10 == 0 ? 5 : 1;
            for (int f = 0; f < files_here; ++f, ++file) {
                std::string data(per_archive / static_cast<uint64_t>(files_here), '\0');
                if (file % 2 == 0) {
                    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
                        const uint64_t word = random();
                        std::memcpy(&data[i], &word, 8);
                    }
                } else {
                    for (size_t i = 0; i < data.size(); ++i)
                        data[i]
                            = static_cast<char>("Corvida 12 scenery tile data "[(i + static_cast<size_t>(file)) % 29]);
                }
                std::string path;
                if (files_here == 5)
                    path = "packs/p" + std::to_string(a) + "/f" + std::to_string(f) + ".dat";
                else if (a % 3 == 0)
                    path = "raw/r" + std::to_string(a) + ".dat";
                else
                    path = "single/s" + std::to_string(a) + ".dat";
                write_file(tree + "/" + path, data);
                b.bytes += data.size();
            }
        }
        standin_build_options options;
        options.root = b.root;
        options.builds = { { 1, tree } };
        options.default_packing = standin_packing::zip_file;
        options.rules = { { "packs/", standin_packing::zip_folder }, { "raw/", standin_packing::raw } };
        standin_build_result result;
        if (standin_make_builds(options, &result).failed()) {
            std::fprintf(stderr, "cannot make the build\n");
            std::exit(1);
        }
        b.records = result.records[0];
        std::string manifest;
        if (standin_read_zip_entry(result.folders[0] + "/directory.txt.zip", "directory.txt", manifest).failed()) {
            std::fprintf(stderr, "cannot read the manifest\n");
            std::exit(1);
        }
        b.manifest = b.work + "/directory.txt";
        write_file(b.manifest, manifest);
        fs::remove_all(tree);
        return b;
    }();
    return build;
}

struct running_server {
    std::unique_ptr<standin_server> server;
    running_server()
    {
        standin_config config;
        config.root = the_build().root;
        if (standin_server::create(config, server).failed() || server->start().failed()) {
            std::fprintf(stderr, "cannot start the stand-in\n");
            std::exit(1);
        }
    }
    ~running_server() { server->stop(); }
};

double g_pipeline_seconds = 0;
double g_serial_seconds = 0;
uint64_t g_peak_rss = 0;
uint64_t g_rss_before = 0;

uint64_t resident_bytes()
{
    platform_process_memory memory;
    return platform_process_memory_counters(memory) ? memory.working_set : 0;
}

void bm_install_pipeline(benchmark::State& state)
{
    const bench_build& build = the_build();
    running_server standin;
    for (auto _ : state) {
        const std::string install = build.work + "/install_pipeline/";
        fs::remove_all(install);
        installer_directory& dir = get_installer_directory();
        dir.clear();
        if (read_installer_directory(build.manifest, dir, 1) != 0) {
            state.SkipWithError("cannot read the manifest");
            return;
        }
        dir.build_base = standin_build_folder_name(1);
        for (size_t i = 0; i < dir.groups.size(); ++i) {
            ins_file_record& r = dir.file_for_selected_build(i);
            r.install = 1;
            fs::create_directories(fs::path(install + r.path).parent_path());
        }
        server_list& list = get_server_list();
        list.servers = { { standin.server->http_host(), "/mirrors/m1/", "m1" },
            { standin.server->http_host(), "/mirrors/m2/", "m2" } };
        ins_install_folder = install;

        g_rss_before = resident_bytes();
        const auto start = std::chrono::steady_clock::now();
        int32_t request_cursor = 0, completed_cursor = 0, status = 0;
        do {
            get_ktim().update();
            status = ins_pump_downloads(request_cursor, -1, completed_cursor);
            g_peak_rss = std::max(g_peak_rss, resident_bytes());
            if (status == ins_pump_working || status == ins_pump_all_servers_waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (status == ins_pump_working || status == ins_pump_all_servers_waiting);
        g_pipeline_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != ins_pump_done) {
            state.SkipWithError("the install failed");
            ins_stop_install_pipeline();
            return;
        }
        state.SetIterationTime(g_pipeline_seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(build.bytes) * state.iterations());
}

// The serial baseline as one shell script, so that the shell's start costs nothing per archive.
void bm_install_serial_baseline(benchmark::State& state)
{
    const bench_build& build = the_build();
    running_server standin;
    const std::string install = build.work + "/install_serial";
    const std::string base = standin.server->http_base() + "/mirrors/m1/" + standin_build_folder_name(1) + "/";
    std::string script = "set -e\n";
    std::string last_archive;
    for (const standin_manifest_record& r : build.records) {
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
        const std::string into = install + "/" + folder;
        script += "mkdir -p '" + into + "'\n";
        if (r.packing == standin_packing::raw) {
            script += "curl -sf -o '" + install + "/" + r.path + "' '" + base + remote + "'\n";
            script += "md5sum '" + install + "/" + r.path + "' > /dev/null\n";
        } else {
            script += "curl -sf -o '" + build.work + "/a.zip' '" + base + remote + "'\n";
            script += "unzip -oq '" + build.work + "/a.zip' -d '" + into + "'\n";
            script += "md5sum '" + into + "'* > /dev/null\n";
        }
    }
    write_file(build.work + "/serial.sh", script);
    for (auto _ : state) {
        fs::remove_all(install);
        const auto start = std::chrono::steady_clock::now();
        if (std::system(("sh '" + build.work + "/serial.sh'").c_str()) != 0) {
            state.SkipWithError("the serial baseline failed");
            return;
        }
        g_serial_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(g_serial_seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(build.bytes) * state.iterations());
}

BENCHMARK(bm_install_pipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_install_serial_baseline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_pipeline_seconds > 0 && g_serial_seconds > 0)
        std::printf("install speed ratio vs serial curl+unzip+md5sum: %.2f\n", g_serial_seconds / g_pipeline_seconds);
    std::printf("build: %.0f MiB; resident memory before the install %.0f MiB, peak during it %.0f MiB\n",
        static_cast<double>(the_build().bytes) / 1048576.0, static_cast<double>(g_rss_before) / 1048576.0,
        static_cast<double>(g_peak_rss) / 1048576.0);
    fs::remove_all(the_build().work);
    return 0;
}
