#include "app/Installer-f/engine/ins_pipeline.h"

#include "app/Installer-f/engine/ins_decompressor.h"
#include "app/Installer-f/engine/ins_dvd_reader.h"
#include "app/Installer-f/engine/ins_hd_writer.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_stage_util.h"
#include "app/Installer-f/engine/ins_url_signer.h"
#include "core/installer/ins_session.h"
#include "core/installer/installer_directory.h"
#include "core/installer/server_list.h"
#include "core/ui/ktim.h"

#include <algorithm>
#include <cmath>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr int32_t requests_capacity = 400;
constexpr int32_t signed_capacity = 64;
constexpr int32_t downloaded_capacity = 400;
constexpr int32_t decoded_capacity = 32;
constexpr int32_t results_capacity = 32;

// What may wait between the readers and the decompressor, in bytes: the slots alone would let 400 downloaded
// archives pile up when the network outruns the processors, and the memory grow with the archives' sizes.
constexpr uint64_t downloaded_byte_budget = uint64_t { 24 } << 20;

// An archive holds its buffer's capacity, not just its size: the download buffers are of one size (the pool's
// largest request), and once a small archive's buffer returns to the pool it serves a large one, every byte of it
// touched. Counted by size, a queue of small archives would hold a buffer each and the pool grow to as many.
uint64_t encoded_bytes(const ins_encoded_file& e) { return e.data.capacity(); }

// Transfers at once over all readers: a server with a round trip per request keeps a single connection waiting
// more than reading, so each reader runs several (at least two, at most eight: a server owes no one more), and
// the readers together about this many.
constexpr int32_t transfers_in_flight = 12;

// The archives' buffers are a few MiB each and pass between a dozen threads. The C library's allocator would
// otherwise raise its threshold for mapping large blocks to their size after the first is freed and then carve
// them from per-thread heaps, which keep what was freed: the process's memory would grow with the install's
// size though no more than the bounds above is ever in use. With a fixed threshold every such block is mapped
// and goes back to the system when freed. Once, when the first pipeline is built.
void keep_large_blocks_mapped()
{
#if defined(__GLIBC__)
    static const bool done = [] { return mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1; }();
    (void)done;
#endif
}

int32_t transfers_per_reader(size_t readers)
{
    return std::clamp(transfers_in_flight / static_cast<int32_t>(std::max<size_t>(readers, 1)), 2, 8);
}

float pipeline_clock() { return static_cast<float>(get_ktim().real_time()); }

// The parts of the statistics that the pipeline's counters give.
void fill_counted_statistics(const ins_pipeline_state& p, ins_download_stats& stats)
{
    stats.files = p.files_done;
    stats.archives = p.results_received;
    stats.downloaded_kb = p.done_kb;
    stats.seconds = pipeline_clock() - p.start_time;
    stats.retries = p.server_errors + p.transient_retries + p.bad_downloads;
    ins_combine_reader_statistics(p, stats);
}

// The content network's row is labelled with its host: the scheme and host of the build's base.
std::string content_network_label(const std::string& build_base)
{
    const size_t scheme = build_base.find("://");
    if (scheme == std::string::npos)
        return "content network";
    const size_t end = build_base.find_first_of("/?#", scheme + 3);
    return build_base.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
}

void finish_pipeline(ins_pipeline_state& p)
{
    if (p.results)
        fill_counted_statistics(p, p.saved_statistics);

    // First to last, so that no stage is left blocked pushing into a stage that is already gone.
    p.dvd_reader.reset();
    p.url_signer.reset();
    // The mirror readers share their input: queue every marker before waiting for the first, so that they
    // wind down together instead of one at a time behind each other's markers.
    for (auto& reader : p.readers) {
        if (reader->markers_sent())
            continue;
        for (size_t i = 0; i < reader->worker_count(); ++i)
            reader->input()->push(std::unique_ptr<ins_req_file>(), light_semaphore_infinite);
        reader->set_markers_sent();
    }
    while (!p.readers.empty())
        p.readers.pop_back();
    p.decompressor.reset();
    p.disk_writer.reset();

    p.requests.reset();
    p.downloaded.reset();
    p.decoded.reset();
    p.results.reset();
    p.signed_requests.reset();
    p.retry_list.clear();
    p.transient_failures.clear();
    // Every download buffer is back in the pool now: what an install needed at once is not kept after it.
    ins_download_buffers().release_idle();
}

void stop_pipeline(ins_pipeline_state& p)
{
    if (!p.exists())
        return;
    for (auto& reader : p.readers)
        reader->request_stop();
    if (p.url_signer)
        p.url_signer->request_stop();
    if (p.dvd_reader)
        p.dvd_reader->request_stop();

    while (p.results_received < p.requests_sent) {
        std::unique_ptr<ins_file_result> result;
        p.results->pop(result, light_semaphore_infinite);
        if (!result)
            continue;
        result->error.log();
        for (const ins_file_status& status : result->statuses)
            status.error.log();
        ++p.results_received;
    }
    p.retry_list.clear();
    finish_pipeline(p);
}

} // namespace

ins_pipeline_state::ins_pipeline_state() = default;

ins_pipeline_state::~ins_pipeline_state() { stop_pipeline(*this); }

void ins_set_pipeline_reader_options(ins_install_run& run, const ins_url_reader_options& options)
{
    run.reader_options = options;
}

err_code_t ins_build_install_pipeline(ins_install_run& run)
{
    ins_pipeline_state& p = run.pipeline;
    const ins_session& session = run.session;
    UTL_ASSERT(!p.exists());
    installer_directory& dir = run.manifest;
    const server_list& servers = get_server_list();

    // Checked before anything starts: a pipeline without a source would hold its requests forever.
    switch (dir.source_mode) {
    case 1:
        if (servers.servers.empty())
            return err_app(err_app_net_no_server, "the server list names no mirror server");
        break;
    case 2:
    case 3:
        break;
    default:
        return err_app(err_app_net_bad_state, "no download source for source mode " + std::to_string(dir.source_mode));
    }

    keep_large_blocks_mapped();
    p.requests = std::make_unique<UTL_fifo<ins_req_file>>(requests_capacity);
    p.downloaded = std::make_unique<UTL_fifo<ins_encoded_file>>(downloaded_capacity);
    p.downloaded->set_byte_budget(downloaded_byte_budget, &encoded_bytes);
    p.decoded = std::make_unique<UTL_fifo<ins_decoded_file>>(decoded_capacity);
    p.results = std::make_unique<UTL_fifo<ins_file_result>>(results_capacity);
    p.signed_requests = std::make_unique<UTL_fifo<ins_req_file>>(signed_capacity);

    if (dir.source_mode == 1) {
        // Every mirror reader reads the one request queue, so a faster server simply takes more of the work. A
        // list of thousands of servers must not start thousands of threads: the readers are capped and each
        // takes its share of the servers in turn.
        const size_t reader_count = std::min(servers.servers.size(), ins_max_mirror_readers);
        std::vector<std::vector<std::string>> shares(reader_count);
        for (size_t i = 0; i < servers.servers.size(); ++i)
            shares[i % reader_count].push_back(server_base_url(servers.servers[i]));
        ins_url_reader_options options = run.reader_options;
        options.transfers = transfers_per_reader(reader_count);
        for (std::vector<std::string>& share : shares)
            p.readers.push_back(
                std::make_unique<ins_url_reader>(p.requests.get(), p.downloaded.get(), std::move(share), dir, options));
    } else if (dir.source_mode == 3) {
        // Content-network URLs are signed in batches before the one reader fetches them as they are.
        p.url_signer = std::make_unique<ins_url_signer>(p.requests.get(), p.signed_requests.get());
        ins_url_reader_options options = run.reader_options;
        options.transfers = transfers_per_reader(1);
        p.readers.push_back(
            std::make_unique<ins_url_reader>(p.signed_requests.get(), p.downloaded.get(), std::string(), dir, options));
    } else {
        p.dvd_reader = std::make_unique<ins_dvd_reader>(p.requests.get(), p.downloaded.get());
    }
    p.decompressor
        = std::make_unique<ins_decompressor>(p.downloaded.get(), p.decoded.get(), session.install_folder, dir);
    p.disk_writer = std::make_unique<ins_hd_writer>(p.decoded.get(), p.results.get(), session.install_folder, dir);

    p.requests_sent = 0;
    p.results_received = 0;
    p.files_done = 0;
    p.bad_downloads = 0;
    p.transient_retries = 0;
    p.server_errors = 0;
    p.pending_server_retries = 0;
    p.failure_level = 0;
    p.done_kb = 0;
    p.total_kb = 0;
    int32_t planned = 0;
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& record = dir.file_for_selected_build(i);
        if (record.install == 1) {
            p.total_kb = static_cast<float>(static_cast<double>(p.total_kb) + record.download_kb);
            ++planned;
        }
    }
    // A broken mirror must end the install some time: an archive gets a handful of tries after transient
    // failures, and the run as a whole a number that grows with the install, so a long install over a flaky
    // line is not stopped by the odd dropped connection.
    p.transient_budget_per_file = ins_transient_retries_per_file;
    p.transient_budget_per_run = std::max(ins_transient_retries_per_run_minimum, planned / 20);
    p.transient_failures.clear();
    p.start_time = pipeline_clock();
    return err_no_error;
}

void ins_prestart_pipeline_threads()
{
    // The readers' transfers, the decompressor's workers, the disk writer and a signer.
    UTL_fifo_prestart_threads(transfers_in_flight + UTL_fifo_cpu_workers() + 2);
}

void ins_finish_install_pipeline(ins_install_run& run) { finish_pipeline(run.pipeline); }

bool ins_stop_install_pipeline(ins_install_run& run)
{
    stop_pipeline(run.pipeline);
    return true;
}

void ins_combine_reader_statistics(const ins_pipeline_state& pipeline, ins_download_stats& stats)
{
    float weighted = 0, count = 0, m2 = 0, degrees = 0;
    for (const auto& reader : pipeline.readers) {
        const ins_rate_stats s = reader->statistics();
        weighted += s.n * s.mean;
        count += s.n;
        m2 += s.m2;
        degrees += s.n - 1.0f;
    }
    // No reader, or readers that never measured a rate, leave nothing to divide: the figures are then 0, never
    // a NaN or an infinity in a report. Rounding can make m2 a hair negative.
    stats.mean_rate = count > 0.0f ? weighted / count : 0.0f;
    stats.rate_deviation = degrees > 0.0f && m2 > 0.0f ? std::sqrt(m2 / degrees) : 0.0f;
    if (!std::isfinite(stats.mean_rate))
        stats.mean_rate = 0;
    if (!std::isfinite(stats.rate_deviation))
        stats.rate_deviation = 0;
}

void ins_collect_download_stats(const ins_install_run& run, ins_download_stats& stats)
{
    if (run.pipeline.results)
        fill_counted_statistics(run.pipeline, stats);
    else
        stats = run.pipeline.saved_statistics;
}

void ins_get_server_rates(const ins_install_run& run, std::vector<ins_server_rate>& rows, float& done, float& total)
{
    const ins_pipeline_state& p = run.pipeline;
    const installer_directory& dir = run.manifest;
    if (dir.source_mode == 1) {
        const server_list& servers = get_server_list();
        for (size_t i = 0; i < p.readers.size(); ++i) {
            const server_entry* server = servers.server_at(static_cast<int32_t>(i));
            std::string label = server ? server->label : p.readers[i]->base_url();
            if (p.readers[i]->server_count() > 1)
                label += " +" + std::to_string(p.readers[i]->server_count() - 1);
            rows.push_back({ std::move(label), p.readers[i]->in_penalty() ? -1.0f : p.readers[i]->current_rate() });
        }
    } else if (dir.source_mode == 3 && !p.readers.empty()) {
        const bool timed_out = p.readers[0]->in_penalty() || (p.url_signer && p.url_signer->in_penalty());
        rows.push_back({ content_network_label(dir.build_base), timed_out ? -1.0f : p.readers[0]->current_rate() });
    }
    done = p.done_kb;
    total = p.total_kb;
}
