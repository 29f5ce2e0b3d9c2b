#include "app/Installer-f/engine/ins_checksum_scan.h"

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_checksum_stages.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/installer/installer_directory.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/perf_clock.h"
#include "core/types/digest.h"

#include <algorithm>
#include <deque>
#include <memory>

namespace {

constexpr int32_t scan_queue_capacity = 2048;
// Readers: reading waits on the disk, so several readers overlap their waits, and each hashes its files side by
// side. One a processor, and at least 8: a process's threads share one table of open files, which every open
// and close locks, and more readers than processors only queue up on that lock.
constexpr int32_t scan_min_reader_threads = 8;

// Files travel in batches: one queue item holds consecutive files up to this many, or up to a bound in KiB by
// the manifest's sizes. Without MD5 lanes the bound is small and a large file goes alone, so that large files
// spread over every reader. A reader with lanes hashes a batch's files side by side, so there the bound is an
// equal share of the whole scan for each processor: batches of large files keep every lane of every
// processor busy, and small files still come 64 to a batch.
constexpr size_t scan_batch_files = 64;
constexpr double scan_batch_kb = 1024;

// Stages first (each sends its end markers and joins its threads), then the queues.
void destroy_scan(ins_scan_state& scan)
{
    scan.reader.reset();
    scan.calculator.reset();
    scan.requests.reset();
    scan.data.reset();
    scan.results.reset();
    scan.requests_sent = 0;
    scan.results_received = 0;
    scan.start_time = 0;
    scan.batch_bound_kb = 0;
    scan.unreported.clear();
}

bool is_known(int32_t i, const std::vector<uint8_t>* known)
{
    return known && static_cast<size_t>(i) < known->size() && (*known)[static_cast<size_t>(i)] != 0;
}

// The batch bound of a scan from cursor on, in KiB: the files it hashes shared equally among the processors
// where there are MD5 lanes.
double batch_bound(const ins_install_run& run, int32_t cursor, const std::vector<uint8_t>* known)
{
    if (md5_lane_width() <= 1)
        return scan_batch_kb;
    installer_directory& dir = run.manifest;
    double total_kb = 0;
    for (int32_t i = cursor; i < static_cast<int32_t>(dir.groups.size()); ++i)
        if (ins_file_in_scope(run, i) && !is_known(i, known))
            total_kb += dir.file_for_selected_build(static_cast<size_t>(i)).install_kb;
    return std::max(scan_batch_kb, total_kb / std::max(1, get_processor_count()));
}

// Logs every error of a result (its batch included) and keeps the failures for reporting.
void take_result(ins_scan_state& scan, const ins_checksum_result& result)
{
    result.error.log();
    if (result.error.failed())
        scan.unreported.push_back(result.error);
    for (const ins_checksum_result& more : result.more)
        take_result(scan, more);
}

int32_t report_failure(ins_scan_state& scan)
{
    scan.error = scan.unreported.front().error;
    scan.error_item = scan.unreported.front().item;
    scan.unreported.pop_front();
    return ins_scan_read_failed;
}

// The stages get no stop request: everything queued is still read and hashed, so no record is left half
// written when the stages go.
void stop_scan(ins_scan_state& scan)
{
    if (!scan.reader)
        return;
    while (scan.results_received < scan.requests_sent) {
        std::unique_ptr<ins_checksum_result> result;
        scan.results->pop(result, light_semaphore_infinite);
        ++scan.results_received;
        if (result)
            take_result(scan, *result);
    }
    destroy_scan(scan);
}

void mark_every_file_missing(installer_directory& dir)
{
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        ins_file_record& record = dir.file_for_selected_build(i);
        record.have_signature = "NONE";
        record.matches = record.signature == "NONE" ? 1 : 0;
    }
}

} // namespace

ins_scan_state::ins_scan_state() = default;

ins_scan_state::~ins_scan_state() { stop_scan(*this); }

int32_t ins_poll_checksum_scan(
    ins_install_run& run, int32_t& cursor, int32_t exists_only, float& progress, const std::vector<uint8_t>* known)
{
    const ins_session& session = run.session;
    installer_directory& dir = run.manifest;
    ins_scan_state& scan = run.scan;
    if (!FILE_is_dir(session.install_folder)) {
        mark_every_file_missing(dir);
        return ins_scan_finished;
    }

    if (!scan.reader) {
        scan.requests = std::make_unique<UTL_fifo<ins_checksum_req>>(scan_queue_capacity);
        scan.data = std::make_unique<UTL_fifo<ins_checksum_data>>(scan_queue_capacity);
        scan.results = std::make_unique<UTL_fifo<ins_checksum_result>>(scan_queue_capacity);
        scan.reader = std::make_unique<ins_checksum_reader>(scan.requests.get(), scan.data.get(),
            std::max(scan_min_reader_threads, get_processor_count()), session.install_folder, dir);
        scan.calculator = std::make_unique<ins_checksum_calc>(scan.data.get(), scan.results.get(), dir);
        scan.requests_sent = 0;
        scan.results_received = 0;
        scan.unreported.clear();
        scan.start_time = ktim_elapsed_seconds();
    }

    const int32_t groups = static_cast<int32_t>(dir.groups.size());
    if (scan.batch_bound_kb == 0)
        scan.batch_bound_kb = batch_bound(run, cursor, known);
    while (cursor < groups) {
        // The next batch: the files in scope from the cursor on, until the batch is full. Files only probed
        // cost no reading, so their batches are not bounded by size; the two kinds never share a batch.
        int32_t next = cursor;
        std::unique_ptr<ins_checksum_req> request;
        double batch_kb = 0;
        while (next < groups) {
            if (!ins_file_in_scope(run, next)) {
                ++next;
                continue;
            }
            const int32_t probe_only = is_known(next, known) ? 1 : 0;
            const double kb = probe_only ? 0.0 : dir.file_for_selected_build(static_cast<size_t>(next)).install_kb;
            if (request
                && (request->more_files.size() + 1 >= scan_batch_files || batch_kb + kb > scan.batch_bound_kb
                    || request->known != probe_only))
                break;
            if (!request) {
                request = std::make_unique<ins_checksum_req>();
                request->file_index = next;
                request->exists_only = exists_only;
                request->known = probe_only;
            } else {
                request->more_files.push_back(next);
            }
            batch_kb += kb;
            ++next;
        }
        if (request) {
            if (!scan.requests->push(request, 0))
                break; // full: this batch is queued by a later call
            ++scan.requests_sent;
        }
        cursor = next;
    }
    progress = groups == 0 ? 0.0f : static_cast<float>(cursor) / static_cast<float>(groups);

    if (!scan.unreported.empty())
        return report_failure(scan);
    std::unique_ptr<ins_checksum_result> result;
    while (scan.results->pop(result, 0)) {
        ++scan.results_received;
        take_result(scan, *result);
        result.reset();
        if (!scan.unreported.empty())
            return report_failure(scan);
    }

    if (cursor < groups || scan.requests_sent != scan.results_received)
        return ins_scan_running;

    debug_log_printf(1, "INS", "Filesystem scan took %f seconds.\n", ktim_elapsed_seconds() - scan.start_time);
    debug_log_flush_all();
    destroy_scan(scan);
    return ins_scan_finished;
}

bool ins_stop_checksum_scan(ins_install_run& run)
{
    stop_scan(run.scan);
    return true;
}

err_code_t ins_get_scan_error(const ins_install_run& run, std::string& item)
{
    item = run.scan.error_item;
    return run.scan.error;
}

bool ins_checksum_scan_running(const ins_install_run& run) { return run.scan.reader != nullptr; }
