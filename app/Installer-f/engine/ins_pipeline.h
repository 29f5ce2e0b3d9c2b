#pragma once
// The install pipeline: the one chain of stages that fetches, unpacks, verifies and writes what an install or
// update needs. A source (URL readers over the mirror servers, at most ins_max_mirror_readers of them, the URL
// signer with one URL reader for the content network, or the DVD reader), then the decompressor and the disk
// writer, joined by five bounded queues:
//
//   requests (400) -> [signer -> signed (64) ->] reader(s) | DVD reader -> downloaded (400, and 24 MiB)
//     -> decompressor -> decoded (32) -> disk writer -> results (32)
//
// Each reader runs several transfers at once (about twelve over all readers, two to eight each), so that a
// server's round trip per request does not bound the download. The downloaded queue is bounded by bytes as well
// as by slots, and the decompressor unpacks every file
// straight to a temporary file beside its target through a buffer of its own, so the memory an install holds
// stays the same whatever the build's size; the downloads' buffers go back from the decompressor to the
// readers (ins_download_buffers) instead of being made afresh for every archive.
//
// A pipeline belongs to an install run (ins_install_run.h), at most one a run: its stages, queues and counters
// are the run's pipeline state. The download driver (ins_download_driver.h) builds it on its first call, feeds
// and drains it every frame and tears it down when everything has arrived; the run-install step stops it when
// the user leaves, and the run stops it when it goes. All of this is main-thread work; only the stages run on
// their own threads and they touch nothing here but their queues. The builder gives the stages what they need
// of the run (the installation folder) when it makes them; no stage reads a program-wide choice that a screen
// may change while it runs.
//
// The statistics views (ins_collect_download_stats, ins_get_server_rates) are read-only and main thread too.

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_url_reader.h"
#include "app/Installer-f/engine/ins_work_items.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The most mirror readers (threads) a pipeline starts. With more servers in the list, reader i takes servers i,
// i + 8, i + 16, ... in turn, so every server still serves while a list of thousands costs no more threads.
inline constexpr size_t ins_max_mirror_readers = 8;

// Transient failures (a dropped connection, a stall, a transfer below the minimum rate) that the driver fetches
// again: per archive, and per run at least this many or one in twenty of the files planned.
inline constexpr int32_t ins_transient_retries_per_file = 5;
inline constexpr int32_t ins_transient_retries_per_run_minimum = 100;

struct ins_install_run;
class ins_dvd_reader;
class ins_decompressor;
class ins_hd_writer;

// The download statistics of one install.
struct ins_download_stats {
    int32_t files = 0; // files done
    int32_t archives = 0; // results received
    float downloaded_kb = 0;
    float seconds = 0; // frame clock at collection minus the pipeline's start time
    float mean_rate = 0; // kilobytes per second over all readers; 0 when no reader measured a rate
    float rate_deviation = 0; // standard deviation of the rates; 0 when it cannot be formed
    int32_t retries = 0; // server errors + transient retries + bad downloads
};

// One row of the per-server rate view.
struct ins_server_rate {
    std::string label;
    float rate = 0; // kilobytes per second; -1 while the server is timed out
};

// A run's pipeline record. Every pointer is null and every number 0 while no pipeline exists; the
// decompressor doubles as the marker that one exists. Destroying it stops a pipeline that still runs
// (ins_stop_install_pipeline). Main thread only.
struct ins_pipeline_state {
    // Out of line, where the stages are complete types.
    ins_pipeline_state();
    ~ins_pipeline_state();
    ins_pipeline_state(const ins_pipeline_state&) = delete;
    ins_pipeline_state& operator=(const ins_pipeline_state&) = delete;

    // Queues first: they must outlive the stages, which are destroyed explicitly by the teardown before these.
    std::unique_ptr<UTL_fifo<ins_req_file>> requests; // driver -> source stage
    std::unique_ptr<UTL_fifo<ins_req_file>> signed_requests; // signer -> its reader
    std::unique_ptr<UTL_fifo<ins_encoded_file>> downloaded; // source -> decompressor
    std::unique_ptr<UTL_fifo<ins_decoded_file>> decoded; // decompressor -> disk writer
    std::unique_ptr<UTL_fifo<ins_file_result>> results; // disk writer -> driver

    std::unique_ptr<ins_dvd_reader> dvd_reader;
    std::unique_ptr<UTL_fifo_processor_base> url_signer; // the ins_url_signer of a content-network install
    std::vector<std::unique_ptr<ins_url_reader>> readers; // reader i starts with server i; one for the content network
    std::unique_ptr<ins_decompressor> decompressor;
    std::unique_ptr<ins_hd_writer> disk_writer;

    // The driver's counters and sums; the build resets them.
    int32_t requests_sent = 0;
    int32_t results_received = 0;
    int32_t files_done = 0;
    int32_t bad_downloads = 0;
    int32_t transient_retries = 0;
    int32_t server_errors = 0;
    int32_t pending_server_retries = 0;
    int32_t failure_level = 0; // 0 none, 1 an optional file failed, 2 a core file failed
    // Transient failures allowed before the archive, or the run, fails with the last error (set by the build),
    // and those met so far per archive (keyed by its request's first file).
    int32_t transient_budget_per_file = 0;
    int32_t transient_budget_per_run = 0;
    std::map<int32_t, int32_t> transient_failures;
    float total_kb = 0;
    float done_kb = 0;
    float start_time = 0;
    std::list<std::unique_ptr<ins_req_file>> retry_list;

    // The statistics of the last pipeline torn down; never reset.
    ins_download_stats saved_statistics;

    bool exists() const { return decompressor != nullptr; }
};

// What the builder gives the readers it makes (the stall limit): the run's reader options. Set before the
// pipeline is built; tests shorten the stall limit. Main thread.
void ins_set_pipeline_reader_options(ins_install_run& run, const ins_url_reader_options& options);

// Builds the run's pipeline for its manifest's source_mode and the server list, writing into the run session's
// installation folder. Refuses, building nothing, when there would be no source stage (an unknown mode or no
// mirror server), since requests would then wait forever. Called by the download driver when no pipeline
// exists.
[[nodiscard]] err_code_t ins_build_install_pipeline(ins_install_run& run);

// Has the threads that a pipeline's stages run on started in the background, for an owner that will build one
// once what it waits for now (the manifest, the scan) is in: the build then finds them ready. Main thread.
void ins_prestart_pipeline_threads();

// Saves the statistics and destroys stages and queues. Only correct with nothing in flight: the driver calls
// it once every request has come back and the retry list is empty; the stop drains first.
void ins_finish_install_pipeline(ins_install_run& run);

// Stops the run's pipeline: the source stages give up what they still hold as cancelled, every request in
// flight is drained (failures other than the cancel are logged), the retry list is dropped and the pipeline
// is torn down. Blocks until that is done, briefly. Nothing happens without a pipeline. Always true.
bool ins_stop_install_pipeline(ins_install_run& run);

// Fills mean_rate and rate_deviation from the pipeline's readers' rate statistics; both 0 where the sums leave
// nothing to divide by.
void ins_combine_reader_statistics(const ins_pipeline_state& pipeline, ins_download_stats& stats);

// The run's running pipeline's statistics, or the saved ones of its last pipeline when none runs.
void ins_collect_download_stats(const ins_install_run& run, ins_download_stats& stats);

// Appends one row per mirror reader (labelled with its first server from the server list, and "+N" for the
// others it takes in turn), or one row for the content network, or none (DVD); writes the pipeline's done and
// total kilobytes.
void ins_get_server_rates(const ins_install_run& run, std::vector<ins_server_rate>& rows, float& done, float& total);
