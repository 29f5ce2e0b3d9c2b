#pragma once
// What the whole-process benchmarks share: a program run as its own process and measured the way a user meets
// it (wall time, its CPU time and its peak resident memory, through GNU time's report of the child's resource
// use), the median of rounds, and the table every such benchmark prints. One thread.

#include <cstdint>
#include <string>
#include <vector>

struct bench_usage {
    int exit_code = -1; // -1: did not end normally
    double seconds = 0; // wall time
    double cpu_seconds = 0; // user + system, with the children it waited for
    double peak_rss_mib = 0; // the largest resident set of the program or of any child it waited for
    double minor_faults = 0; // page faults served without reading the disk, with the children it waited for
    std::string output; // standard output and error, merged (cut at 16 MiB)
};

// Runs arguments (arguments[0] a path or a name on PATH) under /usr/bin/time and measures it.
bench_usage bench_run_measured(const std::vector<std::string>& arguments);
// The same for a shell command line (sh -c).
bench_usage bench_run_shell(const std::string& command);

// The median of several rounds: wall, CPU, peak memory and page faults each taken on their own.
bench_usage bench_median(std::vector<bench_usage> rounds);

// The rounds per case: CORVIDA_BENCH_ROUNDS, else fallback.
int bench_rounds(int fallback);
// An integer from the environment, or fallback when unset or not positive.
long bench_env_or(const char* name, long fallback);
// Whether CORVIDA_BENCH_FULL=1 asks for the full sizes.
bool bench_full_sizes();

// The load of the machine while the benchmark ran ("load 3.2 4.0 4.4"), for the table's notes.
std::string bench_load_note();

// One row of the comparison table, printed at once:
// | case | this program | alternative | ratio (alternative / this) | CPU this / alternative | peak RSS this / alternative |
void bench_print_header();
void bench_print_row(const std::string& name, const bench_usage& ours, const std::string& alternative_name,
    const bench_usage& alternative, const std::string& note = {});

// Fills buffer with pseudo-random bytes from seed (fast; for content only).
void bench_fill_random(std::string& buffer, uint64_t seed);
// Writes data to path, making its folders. False on failure.
bool bench_write_file(const std::string& path, const std::string& data);

// What bench_make_mixed_tree wrote.
struct bench_tree_size {
    int files = 0;
    uint64_t bytes = 0;
};

// A tree of about total bytes in archives of about 3.4 MiB, as a real build grows by more archives, not bigger ones:
// every tenth archive a folder of five files ("packs/"), a third of the rest raw files ("raw/"), the others single
// files ("single/"); every other file random (seeded from its number plus seed), the rest repeated text.
bench_tree_size bench_make_mixed_tree(const std::string& tree, uint64_t total, uint64_t seed);
