// MD5 throughput over 1 MiB buffers, ours against OpenSSL's in the same run, as the install scan feeds it:
// whole files in large buffers, one context per file. SHA-256 is measured alongside for information; OpenSSL
// uses the processor's SHA extensions where it has them, which a portable implementation cannot match.
//
// After the table the program prints "md5 throughput ratio vs OpenSSL: R" (ours / OpenSSL's, 1.0 = equal);
// the target is 0.9 or more.

#include "core/types/digest.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t buffer_size = 1 << 20;

const std::vector<uint8_t>& test_buffer()
{
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> b(buffer_size);
        std::mt19937 random(7);
        for (uint8_t& byte : b)
            byte = static_cast<uint8_t>(random());
        return b;
    }();
    return buffer;
}

void bm_md5_ours(benchmark::State& state)
{
    const std::vector<uint8_t>& buffer = test_buffer();
    for (auto _ : state) {
        md5_context context;
        md5_init(context);
        md5_update(context, buffer.data(), buffer.size());
        md5_final(context);
        benchmark::DoNotOptimize(context.digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

// Messages side by side, as the scan hashes many files: as many 64 KiB pieces of the buffer as the processor
// has lanes (the argument caps the width; 1 is one message at a time), all hashed in one call per round.
void bm_md5_lanes(benchmark::State& state)
{
    const std::vector<uint8_t>& buffer = test_buffer();
    md5_force_lane_width(static_cast<size_t>(state.range(0)));
    const size_t lanes = md5_lane_width();
    constexpr size_t piece = 64 << 10;
    std::vector<md5_context> contexts(lanes);
    std::vector<md5_context*> pointers;
    std::vector<const uint8_t*> data;
    for (size_t i = 0; i < lanes; ++i) {
        pointers.push_back(&contexts[i]);
        data.push_back(buffer.data() + (i * piece) % buffer.size());
    }
    for (auto _ : state) {
        for (md5_context& c : contexts)
            md5_init(c);
        md5_update_lanes(pointers.data(), data.data(), lanes, piece / 64);
        benchmark::DoNotOptimize(contexts.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(lanes * piece));
    state.SetLabel(std::to_string(lanes) + " lanes");
    md5_force_lane_width(0);
}

void openssl_digest_loop(benchmark::State& state, const EVP_MD* md)
{
    const std::vector<uint8_t>& buffer = test_buffer();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || !md) {
        state.SkipWithError("OpenSSL digest unavailable");
        EVP_MD_CTX_free(context);
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(context, md, nullptr);
        EVP_DigestUpdate(context, buffer.data(), buffer.size());
        EVP_DigestFinal_ex(context, digest, &digest_length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void bm_md5_openssl(benchmark::State& state) { openssl_digest_loop(state, EVP_md5()); }

void bm_sha256_ours(benchmark::State& state)
{
    const std::vector<uint8_t>& buffer = test_buffer();
    for (auto _ : state) {
        sha256_context context;
        sha256_init(context);
        sha256_update(context, buffer.data(), buffer.size());
        uint8_t digest[32];
        sha256_final(context, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void bm_sha256_openssl(benchmark::State& state) { openssl_digest_loop(state, EVP_sha256()); }

// Five repetitions each, run in random interleaved order (see main), so that a change of clock speed during
// the run hits both sides alike; the ratio compares the best repetition of each.
BENCHMARK(bm_md5_ours)->Repetitions(5)->MinTime(0.2);
BENCHMARK(bm_md5_openssl)->Repetitions(5)->MinTime(0.2);
BENCHMARK(bm_md5_lanes)->Arg(1)->Arg(8)->Arg(16)->MinTime(0.2);
BENCHMARK(bm_sha256_ours)->MinTime(0.2);
BENCHMARK(bm_sha256_openssl)->MinTime(0.2);

// Keeps the console table and remembers the best throughput of each benchmark.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the output usually goes to a log, where colour codes are noise.
    ratio_reporter()
        : ConsoleReporter(OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            double& best = m_best[run.run_name.function_name];
            if (it->second.value > best)
                best = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double best(const std::string& name) const
    {
        auto it = m_best.find(name);
        return it == m_best.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_best;
};

void print_ratio(const ratio_reporter& reporter, const char* label, const char* ours, const char* theirs)
{
    const double a = reporter.best(ours), b = reporter.best(theirs);
    if (a > 0 && b > 0)
        std::printf("%s throughput ratio vs OpenSSL: %.2f (%.0f MiB/s against %.0f MiB/s)\n", label, a / b,
            a / (1 << 20), b / (1 << 20));
}

} // namespace

int main(int argc, char** argv)
{
    // Interleaving is a command-line flag of the library; make it the default here.
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    argc = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    argv = arguments.data();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    print_ratio(reporter, "md5", "bm_md5_ours", "bm_md5_openssl");
    print_ratio(reporter, "sha256", "bm_sha256_ours", "bm_sha256_openssl");
    return 0;
}
