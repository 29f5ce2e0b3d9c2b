/*
 * Runs a command line under GNU time and turns the report into a bench_usage, then condenses
 * several of these into one and prints them as rows of a Markdown table. A measurement combines
 * two sources: wall time, output and exit code come from this process's own capture, while CPU
 * time, memory and page faults are parsed from a temporary report file. The remaining helpers read
 * settings from the environment and write repeatable file content, so that the same seed and sizes
 * give the same input.
 */
#include "bench/bench_process.h"

#include "platform/process_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string usage_file()
{
    // Being static, the path is built once per process, so the command, the reader and the removal
    // in bench_run_measured all name the same file. Measured runs must therefore follow one
    // another, not overlap.
    static const std::string path = (fs::temp_directory_path()
        / ("corvida-bench-usage-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                                        .string();
    return path;
}

double median_of(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 +
    // 3) / 2 = 2.5.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

bench_usage bench_run_measured(const std::vector<std::string>& arguments)
{
    // The format asks for user seconds, system seconds, peak resident KiB and minor faults, in the
    // order the sscanf below reads them. The -o option keeps this report out of the program's
    // captured output.
    std::vector<std::string> command = { "/usr/bin/time", "-f", "%U %S %M %R", "-o", usage_file() };
    command.insert(command.end(), arguments.begin(), arguments.end());
    platform_capture_limits limits;
    limits.max_output_bytes = 16u << 20;
    const auto start = std::chrono::steady_clock::now();
    const platform_captured_run run = platform_run_and_capture(command, limits);
    bench_usage usage;
    usage.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.output = run.output;
    usage.exit_code = run.exited ? run.exit_code : -1;
    std::ifstream in(usage_file());
    std::string line, last;
    // GNU time writes "Command exited with non-zero status N" before its report when the program failed.
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    double user = 0, system = 0, rss_kib = 0, minor_faults = 0;
    // Unless all four numbers parse, the resource figures stay 0, as when the report file is
    // absent.
    if (std::sscanf(last.c_str(), "%lf %lf %lf %lf", &user, &system, &rss_kib, &minor_faults) == 4) {
        usage.cpu_seconds = user + system;
        usage.peak_rss_mib = rss_kib / 1024.0;
        usage.minor_faults = minor_faults;
    }
    // Removing the report keeps a later run that writes none from picking up these figures.
    std::remove(usage_file().c_str());
    return usage;
}

bench_usage bench_run_shell(const std::string& command) { return bench_run_measured({ "/bin/sh", "-c", command }); }

bench_usage bench_median(std::vector<bench_usage> rounds)
{
    bench_usage m;
    if (rounds.empty())
        return m;
    std::vector<double> wall, cpu, rss, faults;
    // Replaces the default -1 now that there are rounds; any failing round then overrides it, the
    // last failure winning: codes 0, 3, 0 give 3.
    m.exit_code = 0;
    for (const bench_usage& r : rounds) {
        wall.push_back(r.seconds);
        cpu.push_back(r.cpu_seconds);
        rss.push_back(r.peak_rss_mib);
        faults.push_back(r.minor_faults);
        if (r.exit_code != 0)
            m.exit_code = r.exit_code;
    }
    m.seconds = median_of(wall);
    m.cpu_seconds = median_of(cpu);
    m.peak_rss_mib = median_of(rss);
    m.minor_faults = median_of(faults);
    m.output = rounds.back().output;
    return m;
}

long bench_env_or(const char* name, long fallback)
{
    const char* value = std::getenv(name);
    // atol yields 0 for text that doesn't start with a number, so "abc", "0" and "-2" all lead to
    // the fallback.
    const long parsed = value ? std::atol(value) : 0;
    return parsed > 0 ? parsed : fallback;
}

int bench_rounds(int fallback) { return static_cast<int>(bench_env_or("CORVIDA_BENCH_ROUNDS", fallback)); }

bool bench_full_sizes()
{
    const char* value = std::getenv("CORVIDA_BENCH_FULL");
    return value && std::strcmp(value, "1") == 0;
}

std::string bench_load_note()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", one, five, fifteen);
    return text;
}

void bench_print_header()
{
    std::printf("| case | this program | alternative | ratio (alternative / this) | CPU s this / alternative | "
                "peak RSS MiB this / alternative | notes |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
}

void bench_print_row(const std::string& name, const bench_usage& ours, const std::string& alternative_name,
    const bench_usage& alternative, const std::string& note)
{
    // With ours at 2 s and the alternative at 5 s this is 2.50; a zero time of ours prints 0
    // instead of dividing by it.
    const double ratio = ours.seconds > 0 ? alternative.seconds / ours.seconds : 0;
    std::string notes = note;
    if (ours.exit_code != 0)
        notes += (notes.empty() ? "" : "; ") + std::string("this program FAILED (exit ")
            + std::to_string(ours.exit_code) + ")";
    if (alternative.exit_code != 0)
        notes += (notes.empty() ? "" : "; ") + std::string("alternative FAILED (exit ")
            + std::to_string(alternative.exit_code) + ")";
    std::printf("| %s | %.2f s | %s %.2f s | %.2f | %.1f / %.1f | %.0f / %.0f | %s |\n", name.c_str(), ours.seconds,
        alternative_name.c_str(), alternative.seconds, ratio, ours.cpu_seconds, alternative.cpu_seconds,
        ours.peak_rss_mib, alternative.peak_rss_mib, notes.c_str());
    std::fflush(stdout);
}

void bench_fill_random(std::string& buffer, uint64_t seed)
{
    // The + 1 makes seed 0 start at 1, since the xorshift steps below would never leave a state of
    // 0.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    for (; i + 8 <= buffer.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&buffer[i], &x, 8);
    }
    // The last 0 to 7 bytes reuse the final word, low byte first: a 13-byte buffer takes its bytes
    // 8 to 12 from the word already copied to bytes 0 to 7.
    for (; i < buffer.size(); ++i)
        buffer[i] = static_cast<char>(x >> (8 * (i % 8)));
}

bool bench_write_file(const std::string& path, const std::string& data)
{
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bench_tree_size bench_make_mixed_tree(const std::string& tree, uint64_t total, uint64_t seed)
{
    const uint64_t per_archive = 3500 * 1024;
    // At least 10 archives are made however small total is: 20 MiB divides to 5 and becomes 10,
    // while 100 MiB gives 29.
    const int archives = static_cast<int>(std::max<uint64_t>(10, total / per_archive));
    bench_tree_size size;
    std::string data;
    int file = 0;
    for (int a = 0; a < archives; ++a) {
        const int files_here = a % 10 == 0 ? 5 : 1;
        for (int f = 0; f < files_here; ++f, ++file) {
            data.resize(per_archive / static_cast<uint64_t>(files_here));
            // The file number runs on across archives, so the five files of archive 0 are 0 to 4
            // and archive 1 holds file 5, which gets text.
            if (file % 2 == 0) {
                bench_fill_random(data, static_cast<uint64_t>(file) + seed);
            } else {
                // The text is 29 characters long, and the file number shifts where it starts, so
                // consecutive text files differ.
                for (size_t i = 0; i < data.size(); ++i)
                    data[i] = "Corvida 12 scenery tile data "[(i + static_cast<size_t>(file)) % 29];
            }
            std::string path;
            if (files_here == 5)
                path = "packs/p" + std::to_string(a) + "/f" + std::to_string(f) + ".dat";
            else if (a % 3 == 0)
                path = "raw/r" + std::to_string(a) + ".dat";
            else
                path = "single/s" + std::to_string(a) + ".dat";
            bench_write_file(tree + "/" + path, data);
            size.bytes += data.size();
            ++size.files;
        }
    }
    return size;
}
