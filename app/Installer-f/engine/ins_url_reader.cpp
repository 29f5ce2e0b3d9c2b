#include "app/Installer-f/engine/ins_url_reader.h"

#include "app/Installer-f/engine/ins_dvd_reader.h"
#include "app/Installer-f/engine/ins_stage_util.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/paths.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/installer_directory.h"
#include "core/ui/ktim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <curl/curl.h>
#include <thread>

struct ins_url_reader::transfer {
    CURL* handle = nullptr;
    std::vector<uint8_t>* target = nullptr; // the record being filled; none between transfers
    UTL_http_stall_clock stall;
    uint64_t stall_usec = 0;
    uint64_t limit = 0; // bytes accepted for this transfer
    bool stalled = false;
    bool oversize = false;
    const UTL_fifo_processor_base* stage = nullptr; // for its stop flag
    ins_transfer_totals* totals = nullptr; // the reader's
    uint64_t received = 0; // bytes credited to the totals during this transfer
    std::unique_ptr<ins_download_sizes> sizes; // made at the first transfer, over the manifest of this install

    ~transfer()
    {
        if (handle)
            curl_easy_cleanup(handle);
    }
};

namespace {

// libcurl calls these on the reader's worker thread, inside curl_easy_perform.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<ins_url_reader::transfer*>(user);
    const size_t bytes = size * count;
    t->stall.on_header_line(std::string_view(data, bytes), get_time_usec());
    return bytes;
}

// Makes room in the transfer's buffer for `wanted` bytes in all: the first buffer of a transfer comes from the pool
// of download buffers (memory already touched, so the bytes land without page faults), never from a fresh
// allocation; a body that outgrows it moves into a larger pooled buffer and the smaller one goes back. With
// wanted 0 (no length known yet) an empty buffer takes the largest idle one.
void make_room(ins_url_reader::transfer& t, uint64_t wanted)
{
    std::vector<uint8_t>& target = *t.target;
    if (target.capacity() == 0) {
        target = ins_download_buffers().take(static_cast<size_t>(wanted));
        return;
    }
    if (wanted <= target.capacity())
        return;
    std::vector<uint8_t> larger = ins_download_buffers().take(static_cast<size_t>(wanted));
    larger.insert(larger.end(), target.begin(), target.end());
    ins_download_buffers().give(std::move(target));
    target = std::move(larger);
}

size_t on_body_data(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<ins_url_reader::transfer*>(user);
    const size_t bytes = size * count;
    if (!t->target)
        return 0;
    if (t->target->size() + bytes > t->limit) {
        t->oversize = true;
        return 0; // refusing the block makes libcurl end the transfer
    }
    if (t->target->capacity() == 0) {
        // The headers are in, so the announced length (within the limit) picks a buffer that holds the whole body.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
            announced = -1;
        make_room(*t, announced > 0 ? std::min<uint64_t>(static_cast<uint64_t>(announced), t->limit) : 0);
    }
    const uint64_t needed = t->target->size() + bytes;
    if (needed > t->target->capacity()) // no length was announced, or more comes than it said: grow by half at least
        make_room(*t, std::min<uint64_t>(t->limit, std::max<uint64_t>(needed, t->target->capacity() * 3 / 2)));
    t->target->insert(
        t->target->end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + bytes);
    t->received += bytes;
    t->totals->received(bytes);
    t->stall.on_bytes(get_time_usec());
    return bytes;
}

int on_progress(void* user, curl_off_t download_total, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<ins_url_reader::transfer*>(user);
    // libcurl reports the announced length here as soon as the headers are in, often before the first block of the
    // body: the buffer comes from the pool either way.
    if (t->target && download_total > 0 && static_cast<uint64_t>(download_total) <= t->limit)
        make_room(*t, static_cast<uint64_t>(download_total));
    if (t->stall.stalled(get_time_usec())) {
        t->stalled = true;
        return 1;
    }
    return t->stage->stop_requested() ? 1 : 0;
}

uint64_t next_reader_serial()
{
    static std::atomic<uint64_t> last { 0 };
    return ++last;
}

bool starts_with_http(const std::string& url)
{
    if (url.size() < 4)
        return false;
    static const char http[] = "http";
    for (size_t i = 0; i < 4; ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != http[i])
            return false;
    }
    return true;
}

// The server as the log names it: the mirror's base, or for a full URL its scheme and host (never its path or
// query).
std::string server_label(const std::string& base_url, const std::string& url)
{
    if (!base_url.empty())
        return base_url;
    const size_t scheme = url.find("://");
    const size_t path = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    return url.substr(0, path);
}

} // namespace

// ---- Rate sampler ------------------------------------------------------------------------------------------

ins_transfer_totals::ins_transfer_totals(bool several_at_once)
    : m_several(several_at_once)
{
    m_sampler.add_sample(0, 0);
}

void ins_transfer_totals::begin(uint64_t now_usec)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_active++ == 0)
        m_busy_since_usec = now_usec;
}

void ins_transfer_totals::end(uint64_t now_usec, uint64_t kept, uint64_t received)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_busy_usec += now_usec - m_busy_since_usec;
    m_busy_since_usec = now_usec;
    --m_active;
    m_running_bytes.fetch_sub(received, std::memory_order_relaxed);
    m_done_bytes += kept;
    const float seconds = static_cast<float>(static_cast<double>(m_busy_usec) / 1000000.0);
    const float kb = static_cast<float>(
        static_cast<double>(m_done_bytes + m_running_bytes.load(std::memory_order_relaxed)) / 1000.0);
    m_total_seconds.store(seconds);
    m_total_kb.store(kb);
    if (!m_several || m_busy_usec - m_last_sample_usec >= sample_spacing_usec) {
        m_sampler.add_sample(seconds, kb);
        m_last_sample_usec = m_busy_usec;
    }
}

void ins_rate_sampler::add_sample(float seconds, float kilobytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const int32_t c = m_count;
    if (c == 0) {
        m_ring[0] = { seconds, kilobytes };
        m_count = 1;
        return;
    }
    const sample& previous = m_ring[static_cast<size_t>((c + ring_size - 1) % ring_size)];
    if (seconds == previous.seconds)
        return;
    const float rate = (kilobytes - previous.kilobytes) / (seconds - previous.seconds);
    m_stats.n += 1.0f;
    const float delta = rate - m_stats.mean;
    m_stats.mean += delta / m_stats.n;
    m_stats.m2 += (rate - m_stats.mean) * delta;
    m_ring[static_cast<size_t>(c % ring_size)] = { seconds, kilobytes };
    m_count = c + 1;
}

float ins_rate_sampler::recent_rate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const int32_t c = m_count;
    if (c <= 1)
        return -1.0f;
    float sum = 0;
    int32_t rates = 0;
    for (int32_t i = std::max(c - ring_size, 0); i <= c - 2; ++i) {
        const sample& a = m_ring[static_cast<size_t>(i % ring_size)];
        const sample& b = m_ring[static_cast<size_t>((i + 1) % ring_size)];
        sum += (b.kilobytes - a.kilobytes) / (b.seconds - a.seconds);
        ++rates;
    }
    return sum / static_cast<float>(rates);
}

ins_rate_stats ins_rate_sampler::statistics() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stats;
}

int32_t ins_rate_sampler::sample_count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}

// ---- Server time-out ---------------------------------------------------------------------------------------

float ins_server_timeout::on_transient_error(double now, const std::string& server, const err_code_t& error)
{
    int32_t n = m_error_count;
    if (n > 0 && now - m_timeout_end > 300.0) {
        debug_log_printf(1, "INS", "Server %s had its last error %f seconds ago; resetting error counter.\n",
            server.c_str(), now - m_timeout_end);
        n = 0;
    }
    m_error_count = n + 1;
    const float timeout = static_cast<float>(std::min(n, 5) * 60 + 10);
    m_timeout_end = now + timeout;
    debug_log_printf(3, "INS", "Server %s hit error %s and will time out for %f seconds.  Error count is now %d.\n",
        server.c_str(), error_to_string(error).c_str(), static_cast<double>(timeout), n + 1);
    return timeout;
}

// ---- Download sizes ----------------------------------------------------------------------------------------

ins_download_sizes::ins_download_sizes(const installer_directory& dir)
    : m_dir(dir)
{
}

double ins_download_sizes::expected_kb(const std::vector<int32_t>& files)
{
    double kb = 0;
    bool folder_counted = false;
    for (int32_t index : files) {
        const ins_file_record& record = m_dir.file_for_selected_build(static_cast<size_t>(index));
        if (record.packing != ins_packing_zip_folder) {
            kb += record.download_kb;
            continue;
        }
        if (!m_folders_known) {
            // One pass over the manifest: the archive of a folder holds every file of it, also those that are
            // up to date and not requested.
            for (size_t i = 0; i < m_dir.groups.size(); ++i) {
                const ins_file_record& r = m_dir.file_for_selected_build(i);
                if (r.packing == ins_packing_zip_folder)
                    m_folder_kb[FILE_get_dir_part(r.path)] += r.download_kb;
            }
            m_folders_known = true;
        }
        if (!folder_counted) {
            kb += m_folder_kb[FILE_get_dir_part(record.path)];
            folder_counted = true;
        }
    }
    return kb;
}

uint64_t ins_download_size_limit(double expected_kb)
{
    const double bytes = expected_kb > 0 ? expected_kb * 1024.0 : 0.0; // NaN counts as nothing known
    const double limit = std::ceil(bytes * 2.0) + 1024.0 * 1024.0;
    // No size a manifest can name makes the limit wrap around to a small one.
    return limit < 1.8e19 ? static_cast<uint64_t>(limit) : UINT64_MAX;
}

// ---- Reader ------------------------------------------------------------------------------------------------

ins_url_reader::ins_url_reader(UTL_fifo<ins_req_file>* input, UTL_fifo<ins_encoded_file>* downloaded,
    std::string base_url, const installer_directory& manifest, ins_url_reader_options options)
    : ins_url_reader(input, downloaded, std::vector<std::string> { std::move(base_url) }, manifest, options)
{
}

ins_url_reader::ins_url_reader(UTL_fifo<ins_req_file>* input, UTL_fifo<ins_encoded_file>* downloaded,
    std::vector<std::string> base_urls, const installer_directory& manifest, ins_url_reader_options options)
    : UTL_fifo_processor("Net Read", input, downloaded)
    , m_servers(base_urls.empty() ? size_t(1) : base_urls.size())
    , m_options(options)
    , m_manifest(manifest)
    , m_serial(next_reader_serial())
    , m_totals(std::clamp(options.transfers, 1, 32) > 1)
{
    for (size_t i = 0; i < base_urls.size(); ++i)
        m_servers[i].base_url = std::move(base_urls[i]);
    m_options.transfers = std::clamp(m_options.transfers, 1, 32);
    for (int32_t i = 0; i < m_options.transfers; ++i) {
        auto t = std::make_unique<transfer>();
        t->stall_usec = m_options.stall_usec;
        t->stage = this;
        t->totals = &m_totals;
        m_transfers.push_back(std::move(t));
    }
    start_workers(m_options.transfers);
}

ins_url_reader::~ins_url_reader()
{
    // Whatever is still queued for this reader comes out cancelled instead of being fetched.
    request_stop();
    end_workers();
}

float ins_url_reader::current_rate() const
{
    const float seconds = m_totals.total_seconds();
    if (seconds == 0.0f)
        return 0.0f;
    const float recent = m_totals.sampler().recent_rate();
    return recent < 0.0f ? m_totals.total_kilobytes() / seconds : recent;
}

size_t ins_url_reader::pick_server(uint64_t now_usec)
{
    const size_t n = m_servers.size();
    size_t earliest = m_next_server % n;
    for (size_t step = 0; step < n; ++step) {
        const size_t i = (m_next_server + step) % n;
        if (m_servers[i].available_at_usec <= now_usec) {
            m_next_server = i + 1;
            return i;
        }
        if (m_servers[i].available_at_usec < m_servers[earliest].available_at_usec)
            earliest = i;
    }
    // Only after an early wake-up (a stop): the request is cancelled before it reaches the server anyway.
    m_next_server = earliest + 1;
    return earliest;
}

float ins_url_reader::seconds_until_a_server_is_free(uint64_t now_usec) const
{
    uint64_t first = UINT64_MAX;
    for (const server_state& server : m_servers)
        first = std::min(first, server.available_at_usec);
    return first <= now_usec ? 0.0f : static_cast<float>(static_cast<double>(first - now_usec) / 1000000.0);
}

ins_url_reader::transfer& ins_url_reader::my_transfer()
{
    // A worker takes its transfer at its first need and keeps it while it serves this stage. Threads move on to
    // later stages, which may even be built where this one was: the stage's serial, never given twice, tells
    // them apart.
    thread_local uint64_t owner = 0;
    thread_local transfer* mine = nullptr;
    if (owner != m_serial || !mine) {
        const size_t index = m_transfers_taken.fetch_add(1);
        UTL_ASSERT(index < m_transfers.size());
        owner = m_serial;
        mine = m_transfers[index].get();
    }
    return *mine;
}

void ins_url_reader::before_pop()
{
    if (m_options.transfers <= 1)
        return; // the one worker sits out a time-out in the penalty box
    while (!stop_requested() && !ending_requested()) {
        uint64_t wait_usec = 0;
        {
            std::lock_guard<std::mutex> guard(m_servers_lock);
            const uint64_t now = get_time_usec();
            const float seconds = seconds_until_a_server_is_free(now);
            if (seconds <= 0.0f)
                return;
            wait_usec = static_cast<uint64_t>(static_cast<double>(seconds) * 1000000.0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(wait_usec, 20000)));
    }
}

void ins_url_reader::fifo_processor_worker()
{
    uint64_t wait_input = 0, busy = 0, wait_output = 0;
    uint64_t t0 = UTL_fifo_clock_usec();
    while (true) {
        before_pop();
        std::unique_ptr<ins_req_file> in;
        input()->pop(in, light_semaphore_infinite);
        const uint64_t t1 = UTL_fifo_clock_usec();
        wait_input += t1 - t0;
        if (!in)
            break;
        if (m_options.transfers > 1 && !stop_requested() && !ending_requested()) {
            bool all_timed_out = false;
            {
                std::lock_guard<std::mutex> guard(m_servers_lock);
                all_timed_out = seconds_until_a_server_is_free(get_time_usec()) > 0.0f;
            }
            if (all_timed_out && input()->push(in, 0)) {
                t0 = t1;
                continue;
            }
        }
        std::unique_ptr<ins_encoded_file> out;
        const float penalty = work(in, out);
        in.reset();
        UTL_ASSERT(out != nullptr);
        const uint64_t t2 = UTL_fifo_clock_usec();
        busy += t2 - t1;
        output()->push(out, light_semaphore_infinite);
        const uint64_t t3 = UTL_fifo_clock_usec();
        wait_output += t3 - t2;
        t0 = t3;
        sit_out_penalty(penalty);
    }
    add_totals(wait_input, busy, wait_output);
}

size_t ins_url_reader::pick_free_server()
{
    while (true) {
        uint64_t wait_usec = 0;
        {
            std::lock_guard<std::mutex> guard(m_servers_lock);
            const uint64_t now = get_time_usec();
            const size_t index = pick_server(now);
            if (m_options.transfers <= 1 || m_servers[index].available_at_usec <= now || stop_requested())
                return index;
            wait_usec = m_servers[index].available_at_usec - now;
        }
        // Another transfer of this reader hit the error and sits out the time-out in the penalty box; this one
        // waits beside it, looking at the stop flag now and then.
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(wait_usec, 50000)));
    }
}

void ins_url_reader::worker_finished()
{
    transfer& t = my_transfer();
    if (t.handle) {
        curl_easy_cleanup(t.handle);
        t.handle = nullptr;
    }
}

namespace {

// The address of a request on a server.
std::string transfer_url(const std::string& base_url, const std::string& request_url)
{
    if (starts_with_http(request_url)) {
        // A full URL was built (and signed) elsewhere and is sent as it is, apart from a blank.
        std::string url = request_url;
        for (size_t blank = url.find(' '); blank != std::string::npos; blank = url.find(' ', blank + 3))
            url.replace(blank, 1, "%20");
        return url;
    }
    return base_url + UTL_http_escape_path(request_url);
}

// Sets the transfer's handle up for a download of url within the transfer's limit.
err_code_t prepare_handle(ins_url_reader::transfer& t, const std::string& url, const ins_url_reader_options& options)
{
    UTL_http_transfer_settings settings;
    settings.accept_encoding = false; // archives: the bytes on the wire are the bytes we check
    settings.url = url;
    err_code_t prepared = t.handle ? UTL_http_apply_settings(t.handle, settings) : err_from_curl(CURLE_OUT_OF_MEMORY);
    if (prepared.ok()) {
        curl_easy_setopt(t.handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, on_body_data);
        curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(t.handle, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(t.handle, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(t.handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(t.handle, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(t.handle, CURLOPT_NOPROGRESS, 0L);
        // A reply that announces more than the limit is refused before its body comes.
        curl_easy_setopt(t.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
        // A server that drips a byte now and then to look alive never stalls; it is too slow all the same.
        const bool rate_checked = options.min_bytes_per_second > 0 && options.min_rate_window_seconds > 0;
        curl_easy_setopt(
            t.handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(rate_checked ? options.min_bytes_per_second : 0));
        curl_easy_setopt(
            t.handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(rate_checked ? options.min_rate_window_seconds : 0));
    }
    return prepared;
}

// Runs the transfer into data: libcurl's code (a stall counts as a time-out), or -1 when the handle was not
// prepared.
int perform_transfer(ins_url_reader::transfer& t, bool prepared, std::vector<uint8_t>& data)
{
    t.stalled = false;
    t.oversize = false;
    t.received = 0;
    data = {};
    t.target = &data;
    t.stall.start(get_time_usec(), t.stall_usec);
    int h = prepared ? static_cast<int>(curl_easy_perform(t.handle)) : -1;
    if (h == CURLE_ABORTED_BY_CALLBACK && t.stalled)
        h = CURLE_OPERATION_TIMEDOUT;
    t.target = nullptr;
    return h;
}

// The transfer's outcome in the result: the bytes of a 200 reply, or the error (any bytes go back to the pool).
void record_outcome(ins_encoded_file& result, const ins_req_file& request, const ins_url_reader::transfer& t, int h,
    const err_code_t& prepared, const std::string& url_for_log)
{
    if (h == -1) {
        INS_STAGE_FAIL(result.error, prepared, url_for_log, ins_task_error::stage_download);
    } else if (t.oversize || h == CURLE_FILESIZE_EXCEEDED) {
        // Damaged, as far as the driver is concerned: fetched again within the bad-download budget.
        ins_download_buffers().give(std::move(result.data)); // empties it
        INS_STAGE_FAIL(result.error,
            err_app(err_app_corrupt_contents,
                "the download is larger than the " + std::to_string(t.limit) + " bytes expected"),
            url_for_log, ins_task_error::stage_download);
    } else if (h == CURLE_ABORTED_BY_CALLBACK) {
        ins_download_buffers().give(std::move(result.data)); // empties it
        INS_STAGE_FAIL(result.error, ins_cancelled_error(), url_for_log, ins_task_error::stage_download);
    } else if (h != CURLE_OK) {
        // A partial transfer (18) is an error like any other: the archive is incomplete, and its error makes
        // the driver fetch it again instead of reading an empty record as a success.
        ins_download_buffers().give(std::move(result.data)); // empties it
        INS_STAGE_FAIL(result.error, UTL_http_transfer_error(h, t.stall), url_for_log, ins_task_error::stage_download);
    } else {
        long status = 0;
        curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) {
            result.url = url_for_log;
        } else {
            ins_download_buffers().give(std::move(result.data)); // empties it
            // Without any HTTP status the transfer brought nothing usable; it must not pass as a success.
            const err_code_t failure
                = status == 0 ? err_app(err_app_net_fetch, "no HTTP reply") : err_from_http(static_cast<int>(status));
            INS_STAGE_FAIL(result.error, failure, url_for_log, ins_task_error::stage_download);
        }
        result.retry = request.retry;
    }
}

} // namespace

float ins_url_reader::work(std::unique_ptr<ins_req_file>& in, std::unique_ptr<ins_encoded_file>& out)
{
    ins_req_file& request = *in;
    auto e = std::make_unique<ins_encoded_file>();
    out = std::move(e);
    ins_encoded_file& result = *out;

    if (request.error.failed()) {
        result.error = request.error;
        result.files = std::move(request.files);
        return 0;
    }

    server_state& server = m_servers[pick_free_server()];
    const std::string url = transfer_url(server.base_url, request.url);
    const std::string url_for_log = UTL_http_url_for_log(url);

    if (stop_requested()) {
        INS_STAGE_FAIL(result.error, ins_cancelled_error(), url_for_log, ins_task_error::stage_download);
        return 0;
    }

    transfer& t = my_transfer();
    m_totals.begin(get_time_usec());
    if (!t.handle)
        t.handle = curl_easy_init();
    if (!t.sizes)
        t.sizes = std::make_unique<ins_download_sizes>(m_manifest);
    t.limit = ins_download_size_limit(t.sizes->expected_kb(request.files));

    const err_code_t prepared = prepare_handle(t, url, m_options);
    const int h = perform_transfer(t, prepared.ok(), result.data);
    m_totals.end(get_time_usec(), result.data.size(), t.received);
    t.received = 0;

    record_outcome(result, request, t, h, prepared, url_for_log);
    result.files = std::move(request.files);

    if (!result.error.error.is_transient_network_error())
        return 0;
    return time_out_server(server, url, result.error.error);
}

float ins_url_reader::time_out_server(server_state& server, const std::string& url, const err_code_t& error)
{
    std::lock_guard<std::mutex> guard(m_servers_lock);
    const float timeout
        = server.timeout.on_transient_error(get_ktim().real_time(), server_label(server.base_url, url), error)
        * std::max(m_options.server_timeout_scale, 0.0f);
    const uint64_t now = get_time_usec();
    server.available_at_usec = now + static_cast<uint64_t>(static_cast<double>(timeout) * 1000000.0);
    // Another server of this reader takes the next request at once; only when all are timed out does the reader
    // sit out.
    return seconds_until_a_server_is_free(now);
}
