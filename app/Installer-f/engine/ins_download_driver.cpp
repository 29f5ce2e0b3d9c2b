#include "app/Installer-f/engine/ins_download_driver.h"

#include "app/Installer-f/engine/ins_hd_writer.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/ins_stage_util.h"
#include "app/Installer-f/engine/ins_url_reader.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/paths.h"
#include "core/installer/ins_session.h"
#include "core/installer/installer_directory.h"
#include "core/ui/ktim.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr float first_backoff_seconds = 5;
constexpr float core_backoff_limit = 160;
constexpr float optional_backoff_limit = 40;

double frame_clock() { return get_ktim().real_time(); }

ins_file_record& record_of(installer_directory& dir, int32_t i)
{
    return dir.file_for_selected_build(static_cast<size_t>(i));
}

const ins_file_record& record_of(const installer_directory& dir, int32_t i)
{
    return dir.file_for_selected_build(static_cast<size_t>(i));
}

bool is_core_record(const ins_file_record& r) { return !(r.is_scenery == 1 && r.optional_kind == 0x10); }

// A zipped folder's record at the top of the tree has no folder to name its archive after; the build tools
// zip such a file alone, so it is fetched as one.
int32_t effective_packing(const ins_file_record& r)
{
    if (r.packing == ins_packing_zip_folder && FILE_get_dir_part(r.path).empty())
        return ins_packing_zip_file;
    return r.packing;
}

// The URL of group k's archive for the current disk: under the build's base on the network, on the disc
// otherwise.
std::string request_url(const installer_directory& dir, int32_t k, int32_t current_disk)
{
    const std::string name = ins_remote_file_name(dir, record_of(dir, k).path, k);
    if (current_disk == -1)
        return dir.build_base + "/" + name;
    return dir.dvd_root + dir.build_base + "/" + name;
}

void record_install_error(ins_install_error& record, const ins_task_error& failure)
{
    record.error = failure.error;
    record.user_text = error_to_string(failure.error);
    record.item = failure.item;
}

bool every_reader_waiting(const ins_pipeline_state& p)
{
    for (const auto& reader : p.readers) {
        if (!reader->in_penalty())
            return false;
    }
    return true;
}

// Sends a request into the pipeline unless its queue is full (the request then stays with the caller). The disk
// writer hears of it first, so that it never believes every record has arrived while this one is on its way.
bool send_request(ins_pipeline_state& p, std::unique_ptr<ins_req_file>& q)
{
    p.disk_writer->expect_records(1);
    if (!p.requests->push(q, 0)) {
        p.disk_writer->expect_records(-1);
        return false;
    }
    ++p.requests_sent;
    return true;
}

// What a result asks of the driver, decided before anything is sent again.
struct retry_decision {
    int32_t received = 0; // results received so far, this one included
    bool transient = false;
    bool server_error = false;
    bool retry = false;
    bool halting = false;
};

// Whether a transient failure is fetched again; counts it against the archive's and the run's budgets.
bool transient_retry_allowed(ins_pipeline_state& p, const ins_file_result& r)
{
    // A mirror that breaks every transfer (or drips, or stalls) would otherwise keep the install going for ever.
    const int32_t archive = *std::min_element(r.files.begin(), r.files.end());
    const int32_t for_archive = ++p.transient_failures[archive];
    const bool allowed = for_archive <= p.transient_budget_per_file && p.transient_retries < p.transient_budget_per_run;
    if (!allowed)
        debug_log_printf(3, "INS", "Giving up on %s after %d transient errors (%d in this install).\n",
            r.error.item.c_str(), for_archive, p.transient_retries + 1);
    return allowed;
}

// Whether a server error is fetched again after a back-off; counts it.
bool server_retry_allowed(ins_pipeline_state& p, const ins_file_result& r, int32_t groups)
{
    const int32_t s = ++p.server_errors;
    const float limit = r.retry.is_core ? core_backoff_limit : optional_backoff_limit;
    return r.retry.backoff_seconds <= limit
        && (s < 50 || static_cast<double>(s - 1) * 100.0 / static_cast<double>(groups) <= 0.01);
}

// Whether the result's archive came damaged. A file of the request that came back without a status was never
// written; the decompressor reports such files itself, and this keeps any other gap from passing as a success.
bool find_damage(const installer_directory& dir, ins_file_result& r)
{
    const err_code_t& e = r.error.error;
    bool damaged = ins_is_damaged_download(e);
    for (const ins_file_status& status : r.statuses)
        damaged = damaged || ins_is_damaged_download(status.error.error);
    if (e.ok() && !damaged) {
        for (int32_t index : r.files) {
            const bool has_status = std::any_of(r.statuses.begin(), r.statuses.end(),
                [index](const ins_file_status& s) { return s.file_index == index; });
            if (!has_status && record_of(dir, index).install == 1) {
                ins_file_status missing;
                missing.file_index = index;
                INS_STAGE_FAIL(missing.error, err_app(err_app_corrupt_contents, "no file came for it"),
                    record_of(dir, index).path, ins_task_error::stage_decompress);
                r.statuses.push_back(std::move(missing));
                damaged = true;
            }
        }
    }
    return damaged;
}

// Counts the result and decides whether its archive is asked for again or the install halts on it.
retry_decision decide_retry(ins_install_run& run, ins_file_result& r)
{
    ins_pipeline_state& p = run.pipeline;
    const int32_t groups = static_cast<int32_t>(run.manifest.groups.size());
    const err_code_t& e = r.error.error;

    retry_decision d;
    d.received = ++p.results_received;
    const bool bad_allowed = p.bad_downloads < 5 || p.bad_downloads * 50 < d.received;
    d.transient = e.failed() && e.is_transient_network_error();
    const bool transient_allowed = d.transient && !r.files.empty() && transient_retry_allowed(p, r);
    d.server_error = e.failed() && e.is_gateway_error();
    const bool server_allowed = d.server_error && server_retry_allowed(p, r, groups);

    if (r.retry.backoff_seconds > 0) {
        if ((e.ok() || !server_allowed) && p.pending_server_retries > 0)
            --p.pending_server_retries;
        if (e.ok())
            debug_log_printf(1, "INS", "Download of %s succeeded after %d retries of HTTP 5xx error\n",
                r.retry.first_url.c_str(), r.retry.retry_count);
    }

    const bool damaged = find_damage(run.manifest, r);

    // A record without files (only a cancelled request has none) cannot be asked for again.
    d.retry = !r.files.empty()
        && ((d.transient && transient_allowed) || (d.server_error && server_allowed)
            || (!d.transient && !d.server_error && damaged && bad_allowed));
    d.halting = !d.transient && !(d.server_error && server_allowed) && damaged && !bad_allowed;
    return d;
}

// Asks for the result's archive again: at once, or after a back-off for a server error. Returns -1 to go on
// draining, or the status that ends the call.
int32_t request_retry(ins_install_run& run, ins_file_result& r, const retry_decision& d, int32_t current_disk)
{
    ins_pipeline_state& p = run.pipeline;
    installer_directory& dir = run.manifest;

    r.error.log();
    const bool bad = !d.transient && !d.server_error;
    if (bad) {
        debug_log_printf(3, "INS", "We will retry the file to see if we can get a clean download.");
        ++p.bad_downloads;
        debug_log_printf(1, "INS", "%d bad DLs out of %d total DLs.\n", p.bad_downloads, d.received);
    } else if (d.transient && !d.server_error) {
        ++p.transient_retries;
    }

    auto q = std::make_unique<ins_req_file>();
    q->files = r.files;
    if (d.server_error) {
        q->retry.is_core = r.retry.is_core;
        q->retry.first_url = r.retry.first_url;
        if (r.retry.retry_count == 0) {
            q->retry.backoff_seconds = first_backoff_seconds;
            q->retry.retry_at = frame_clock() + first_backoff_seconds;
            q->retry.retry_count = 1;
            ++p.pending_server_retries;
        } else {
            q->retry.backoff_seconds = 2 * r.retry.backoff_seconds;
            q->retry.retry_at = frame_clock() + q->retry.backoff_seconds;
            q->retry.retry_count = r.retry.retry_count + 1;
        }
    }
    const int32_t k = *std::min_element(q->files.begin(), q->files.end());
    q->url = request_url(dir, k, current_disk);
    if (current_disk == -1) {
        q->retry.is_core = is_core_record(record_of(dir, k));
        q->retry.first_url = q->url;
    }

    if (d.server_error) {
        p.retry_list.push_back(std::move(q));
    } else if (send_request(p, q)) {
    } else {
        p.retry_list.push_back(std::move(q));
    }

    if (every_reader_waiting(p)) {
        run.install_error.error = r.error.error;
        run.install_error.user_text = error_to_string(r.error.error);
        return ins_pump_all_servers_waiting;
    }
    return -1;
}

// A result that is not asked for again: its files count as done, or its failure ends the download. Returns -1
// to go on draining, or the status that ends the call.
int32_t account_final_result(
    ins_install_run& run, const ins_file_result& r, const retry_decision& d, int32_t& completed_cursor)
{
    ins_pipeline_state& p = run.pipeline;
    installer_directory& dir = run.manifest;

    r.error.log();
    for (const ins_file_status& status : r.statuses)
        status.error.log();
    const ins_task_error* failure = r.error.failed() ? &r.error : nullptr;
    for (const ins_file_status& status : r.statuses) {
        if (!failure && status.error.failed())
            failure = &status.error;
    }
    if (!failure) {
        for (const ins_file_status& status : r.statuses) {
            ins_file_record& record = record_of(dir, status.file_index);
            if (record.install != 1)
                continue;
            p.done_kb = static_cast<float>(static_cast<double>(p.done_kb) + record.download_kb);
            completed_cursor = std::max(completed_cursor, status.file_index + 1);
            ++p.files_done;
        }
        return -1;
    }

    if (d.halting)
        debug_log_printf(3, "INS", "Halting on our %d bad DL of %d tickets.\n", p.bad_downloads, d.received);
    record_install_error(run.install_error, *failure);
    // A failed transfer carries no retry state, and a disc read never does: whether a core file failed is
    // taken from the files themselves as well.
    bool core = r.retry.is_core;
    for (int32_t index : r.files)
        core = core || is_core_record(record_of(dir, index));
    p.failure_level = core ? 2 : (p.failure_level == 2 ? 2 : 1);
    return ins_pump_failed;
}

// One result; returns -1 to go on draining, or the status that ends the call.
int32_t process_result(
    ins_install_run& run, std::unique_ptr<ins_file_result> r, int32_t current_disk, int32_t& completed_cursor)
{
    const retry_decision decision = decide_retry(run, *r);
    if (decision.retry)
        return request_retry(run, *r, decision, current_disk);
    return account_final_result(run, *r, decision, completed_cursor);
}

} // namespace

int32_t ins_collect_archive_files(const installer_directory& dir, int32_t i, ins_req_file& request)
{
    const int32_t groups = static_cast<int32_t>(dir.groups.size());
    request.files.clear();
    const ins_file_record& first = record_of(dir, i);
    if (effective_packing(first) != ins_packing_zip_folder) {
        request.files.push_back(i);
        return i + 1;
    }
    const std::string folder = FILE_get_dir_part(first.path);
    int32_t j = i;
    for (; j < groups; ++j) {
        const ins_file_record& r = record_of(dir, j);
        if (r.install != 1)
            continue;
        if (r.packing != ins_packing_zip_folder || FILE_get_dir_part(r.path) != folder)
            break;
        request.files.push_back(j);
    }
    return j;
}

std::string ins_remote_file_name(const installer_directory& dir, const std::string& path, int32_t i)
{
    switch (effective_packing(record_of(dir, i))) {
    case ins_packing_zip_folder: {
        const std::string folder = FILE_get_dir_part(path);
        return folder.substr(0, folder.size() - 1) + ".zip";
    }
    case ins_packing_zip_file:
        return path + ".zip";
    case ins_packing_7zip:
        return path + ".7z";
    default:
        return path;
    }
}

bool ins_is_damaged_download(const err_code_t& error)
{
    if (error.ok())
        return false;
    if (error.domain() == err_domain_zip)
        return true;
    return error.is(err_domain_app, err_app_corrupt_contents) || error.is(err_domain_app, err_app_zip_open)
        || error.is(err_domain_app, err_app_zip_short_read);
}

ins_install_error ins_take_install_error(ins_install_run& run, bool clear)
{
    ins_install_error copy = run.install_error;
    if (clear)
        run.install_error = {};
    return copy;
}

int32_t ins_get_download_failure_level(const ins_install_run& run) { return run.pipeline.failure_level; }

int32_t ins_get_retry_pending_count(const ins_install_run& run) { return run.pipeline.pending_server_retries; }

int32_t ins_pump_downloads(ins_install_run& run, int32_t& request_cursor, int32_t& completed_cursor)
{
    const int32_t current_disk = run.session.current_disk;
    ins_pipeline_state& p = run.pipeline;
    installer_directory& dir = run.manifest;
    const int32_t groups = static_cast<int32_t>(dir.groups.size());

    if (!p.exists()) {
        std::printf("Start time: %f\n", frame_clock());
        const err_code_t built = ins_build_install_pipeline(run);
        if (built.failed()) {
            ins_task_error failure;
            INS_STAGE_FAIL(failure, built, dir.build_base, ins_task_error::stage_download);
            failure.log();
            record_install_error(run.install_error, failure);
            p.failure_level = 2;
            return ins_pump_failed;
        }
    }

    // Retries whose time has come, in the order they failed.
    for (auto it = p.retry_list.begin(); it != p.retry_list.end();) {
        ins_req_file& q = **it;
        if (q.retry.backoff_seconds > 0 && q.retry.retry_at > frame_clock()) {
            ++it;
            continue;
        }
        const std::string url = q.url;
        const bool is_core = q.retry.is_core;
        const float backoff = q.retry.backoff_seconds;
        const int32_t retry_count = q.retry.retry_count;
        if (!send_request(p, *it))
            break;
        if (backoff > 0) {
            if (is_core)
                debug_log_printf(1, "INS", "We will retry the core sim file %s after 5xx error (retry: %d)",
                    url.c_str(), retry_count);
            else
                debug_log_printf(1, "INS", "We will retry the optional file %s after 5xx error (retry: %d)",
                    url.c_str(), retry_count);
        }
        it = p.retry_list.erase(it);
    }

    while (request_cursor < groups && record_of(dir, request_cursor).install == 0)
        ++request_cursor;
    while (completed_cursor < groups && record_of(dir, completed_cursor).install == 0)
        ++completed_cursor;

    while (request_cursor < groups && record_of(dir, request_cursor).disk == current_disk) {
        if (record_of(dir, request_cursor).install == 0) {
            ++request_cursor;
            continue;
        }
        auto q = std::make_unique<ins_req_file>();
        const int32_t next = ins_collect_archive_files(dir, request_cursor, *q);
        q->url = request_url(dir, request_cursor, current_disk);
        if (current_disk == -1) {
            q->retry.is_core = is_core_record(record_of(dir, request_cursor));
            q->retry.first_url = q->url;
        }
        // A full queue leaves the cursor where it is; the same request is built again on a later call.
        if (!send_request(p, q))
            break;
        request_cursor = next;
    }

    std::unique_ptr<ins_file_result> result;
    while (p.results->pop(result, 0)) {
        if (!result)
            continue;
        const int32_t status = process_result(run, std::move(result), current_disk, completed_cursor);
        if (status >= 0)
            return status;
    }

    while (completed_cursor < groups && record_of(dir, completed_cursor).install == 0)
        ++completed_cursor;
    if (request_cursor == groups && p.requests_sent == p.results_received && p.retry_list.empty()) {
        std::printf("end time: %f\n", frame_clock());
        ins_finish_install_pipeline(run);
        return ins_pump_done;
    }
    if (request_cursor < groups && p.requests_sent == p.results_received
        && record_of(dir, request_cursor).disk != current_disk)
        return record_of(dir, request_cursor).install == 1 ? ins_pump_change_disc : ins_pump_working;
    return ins_pump_working;
}
