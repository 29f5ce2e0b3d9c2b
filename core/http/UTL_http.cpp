/*
 * Runs HTTP transfers on one background thread that drives a libcurl multi handle.
 * UTL_http_enqueue copies a request into a heap record, queues it under a lock and wakes the
 * thread, which gives it an easy handle and lets libcurl's callbacks fill the result and the
 * progress record. The finished result moves into a task that calls the completion function in the
 * context the request names. UTL_http_get_file and UTL_http_awaitable build on this, one
 * signalling a semaphore and the other resuming a coroutine. The downloader must be started before
 * anything is queued, or the request is answered with an error.
 */
#include "core/http/UTL_http.h"

#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/files/zip_archive.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/light_semaphore.h"
#include "core/thread/perf_clock.h"

#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>

// [SECTION] Records
// [SECTION] Transfers: preparation and libcurl callbacks
// [SECTION] The downloader thread
// [SECTION] Predicates
// [SECTION] UTL_http_get_file
// [SECTION] UTL_http_awaitable

namespace {

// libcurl may write up to CURL_ERROR_SIZE bytes, which is 256, into the buffer it is given, so
// this must not be smaller.
constexpr size_t error_buffer_size = 256;

// These three settings are shared by the whole process and read while a transfer is prepared. A
// change reaches transfers prepared afterwards, not those already running.
std::atomic<uint32_t> stall_timeout_ms { UTL_http_default_stall_timeout_ms };
std::atomic<uint32_t> min_bytes_per_second { UTL_http_default_min_bytes_per_second };
std::atomic<uint32_t> min_rate_window_seconds { UTL_http_default_min_rate_window_seconds };

// One queued or running transfer; lives from queuing until it is finished on the downloader thread.
struct http_transfer {
    UTL_http_request request;
    UTL_http_completion completion = nullptr;
    void* argument = nullptr;
    UTL_http_result result;
    curl_slist* headers = nullptr; // owned
    UTL_http_stall_clock stall;
    bool oversize = false; // the body went past request.max_body_bytes
};

// The completion handed to the request's context: it owns the result until the completion function takes it.
struct completion_task : resume_base {
    UTL_http_completion completion = nullptr;
    void* argument = nullptr;
    UTL_http_result result;

    // Called through the resume pointer that dispatch_completion installs on the task, which is
    // what makes the downcast valid. The task frees itself, so nothing may use it after this
    // returns.
    static void run(resume_base* self)
    {
        auto* task = static_cast<completion_task*>(self);
        task->completion(std::move(task->result), task->argument);
        delete task;
    }
};

// One per process, never destroyed: transfers may still finish while the process exits.
struct downloader_state {
    UTL_critical_section lock; // guards queue
    // Posted once for each transfer pushed, after the push, so that the downloader thread can
    // sleep here while it has nothing to do.
    light_semaphore* count = nullptr; // the queued transfers
    std::deque<http_transfer*> queue;
    // Made by the downloader thread when its first transfer comes: libcurl is opened then, not at start-up.
    std::atomic<CURLM*> multi { nullptr };
    cancel_handle* stop = nullptr; // nothing requests it: the loop ends with the process
    UTL_thread_handle thread = nullptr;
    UTL_thread_handle thread2 = nullptr;
    uint32_t thread_id = 0;
};

// Null until UTL_http_start_downloader publishes the state. Its release store pairs with the
// acquire load in UTL_http_enqueue, so whoever sees the pointer also sees the semaphore behind it.
std::atomic<downloader_state*> the_downloader { nullptr };

// " (IP: a.b.c.d)" when the peer is known.
std::string address_suffix(const UTL_http_result& result)
{
    if (result.remote_ip.empty())
        return {};
    return " (IP: " + result.remote_ip + ")";
}

// What a log line may show of a response header: a redirect's target or a cookie can be a credential.
std::string header_for_log(const std::string& line)
{
    std::string text = line;
    // on_header stores lines as they arrive, with their CR LF, which would break up the log.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        std::string name = text.substr(0, colon);
        // Header names are case-insensitive, so the comparison is made in lower case. Only A to Z
        // are mapped, which keeps the result independent of the locale.
        std::transform(name.begin(), name.end(), name.begin(),
            [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        if (name == "set-cookie" || name == "cookie" || name == "authorization" || name == "www-authenticate")
            return text.substr(0, colon) + ": {redacted}";
        if (name == "location" || name == "content-location") {
            // The name, the colon and the blanks are kept as received, and only the address that
            // follows goes through the URL filter.
            size_t value = colon + 1;
            while (value < text.size() && text[value] == ' ')
                ++value;
            return text.substr(0, value) + UTL_http_url_for_log(text.substr(value));
        }
    }
    // Lines without a colon, such as the status line, and all headers not singled out above end up
    // here.
    return UTL_http_redact(text);
}

} // namespace

// [SECTION] Records ---------------------------------------------------------------------------------------------

UTL_http_progress* UTL_http_progress::create() { return new UTL_http_progress; }

void UTL_http_progress::drop_reference()
{
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference. The acquire-release order makes the other holders' writes visible before the
    // record is deleted.
    if (ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// The copy shares the cancel handle and the progress record with its source and takes a reference
// of its own to each. UTL_http_enqueue depends on this: it queues a copy, yet a cancel made
// through the caller's request still reaches the running transfer, and the caller can watch its
// progress.
UTL_http_request::UTL_http_request(const UTL_http_request& other)
    : url(other.url)
    , header_lines(other.header_lines)
    , post_body(other.post_body)
    , user_agent(other.user_agent)
    , flags(other.flags)
    , verbose_stream(other.verbose_stream)
    , timeout_ms(other.timeout_ms)
    , max_body_bytes(other.max_body_bytes)
    , log_failures(other.log_failures)
    , scratch_destination(other.scratch_destination)
    , completion_context(other.completion_context)
{
    set_cancel(other.m_cancel);
    set_progress(other.m_progress);
}

// The two references change owner without touching their counts. The source is left with null
// pointers, so its destructor releases nothing.
UTL_http_request::UTL_http_request(UTL_http_request&& other) noexcept
    : url(std::move(other.url))
    , header_lines(std::move(other.header_lines))
    , post_body(std::move(other.post_body))
    , user_agent(std::move(other.user_agent))
    , flags(other.flags)
    , verbose_stream(other.verbose_stream)
    , timeout_ms(other.timeout_ms)
    , max_body_bytes(other.max_body_bytes)
    , log_failures(other.log_failures)
    , scratch_destination(other.scratch_destination)
    , completion_context(other.completion_context)
    , m_cancel(std::exchange(other.m_cancel, nullptr))
    , m_progress(std::exchange(other.m_progress, nullptr))
{
}

// The parameter is taken by value, so one function serves copy and move assignment, and assigning
// a request to itself is harmless. The old handles are swapped into the parameter and released
// when it goes out of scope.
UTL_http_request& UTL_http_request::operator=(UTL_http_request other) noexcept
{
    url.swap(other.url);
    header_lines.swap(other.header_lines);
    post_body.swap(other.post_body);
    user_agent.swap(other.user_agent);
    flags = other.flags;
    verbose_stream = other.verbose_stream;
    timeout_ms = other.timeout_ms;
    max_body_bytes = other.max_body_bytes;
    log_failures = other.log_failures;
    scratch_destination = other.scratch_destination;
    completion_context = other.completion_context;
    std::swap(m_cancel, other.m_cancel);
    std::swap(m_progress, other.m_progress);
    return *this;
}

UTL_http_request::~UTL_http_request()
{
    set_cancel(nullptr);
    set_progress(nullptr);
}

void UTL_http_request::set_cancel(cancel_handle* handle)
{
    // The new reference is taken before the old one is released. In the other order, setting the
    // handle already held could destroy it when this was its last reference.
    if (handle)
        handle->add_reference();
    if (m_cancel)
        cancel_handle_release(m_cancel);
    m_cancel = handle;
}

void UTL_http_request::set_progress(UTL_http_progress* progress)
{
    // Same order as in set_cancel, for the same reason: the record passed in may be the one
    // already held.
    if (progress)
        progress->add_reference();
    if (m_progress)
        m_progress->drop_reference();
    m_progress = progress;
}

std::string UTL_http_result::curl_error_text() const
{
    // The buffer is filled with NULs before libcurl gets it, so the text ends at the first one. A
    // transfer that never got a handle has an empty buffer and yields an empty string.
    const auto end = std::find(curl_error_buffer.begin(), curl_error_buffer.end(), '\0');
    return std::string(curl_error_buffer.begin(), end);
}

void UTL_http_set_stall_timeout_ms(uint32_t milliseconds) { stall_timeout_ms.store(milliseconds); }

uint32_t UTL_http_stall_timeout_ms() { return stall_timeout_ms.load(); }

// A zero in either value leaves libcurl's low-speed limit unset for transfers prepared afterwards.
void UTL_http_set_min_transfer_rate(uint32_t bytes_per_second, uint32_t window_seconds)
{
    min_bytes_per_second.store(bytes_per_second);
    min_rate_window_seconds.store(window_seconds);
}

// Escapes one byte at a time, so a multi-byte UTF-8 character becomes several escapes, while
// slashes stay as separators. The input must not be escaped already, because the percent sign is
// escaped too: "a%20b" would become "a%2520b".
std::string UTL_http_escape_path(std::string_view path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() + path.size() / 4);
    for (const char c : path) {
        // With a signed char a byte from 0x80 up would be negative, and the shift below would
        // index in front of the table.
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-'
            || b == '.' || b == '_' || b == '~';
        if (unreserved || b == '/') {
            out += c;
        } else {
            out += '%';
            // The high half comes first: 0xC3 gives 'C' from 0xC3 >> 4 = 12 and '3' from 0xC3 & 15
            // = 3.
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// [SECTION] Transfers: preparation and libcurl callbacks --------------------------------------------------------

namespace {

// The rate is the average since the start, not the momentary speed: 500000 bytes after 2 seconds
// give 250000 bytes per second. While the expected length is 0, meaning unknown, the percentage is
// left as it was.
void update_rate_and_percent(UTL_http_progress& p, int64_t now)
{
    const uint64_t received = p.received_bytes.load(std::memory_order_relaxed);
    const double seconds = static_cast<double>(now - p.start_usec.load(std::memory_order_relaxed)) / 1000000.0;
    if (seconds > 0)
        p.rate.store(static_cast<float>(static_cast<double>(received) / seconds), std::memory_order_relaxed);
    const uint64_t expected = p.expected_bytes.load(std::memory_order_relaxed);
    if (expected != 0)
        p.percent.store(static_cast<float>(static_cast<double>(received) * 100.0 / static_cast<double>(expected)),
            std::memory_order_relaxed);
}

int64_t now_usec() { return static_cast<int64_t>(get_time_usec()); }

// No exception may unwind through libcurl's C frames: every callback catches everything and reports a failure
// the way libcurl expects it instead.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* t = static_cast<http_transfer*>(user);
    const size_t bytes = size * count;
    t->stall.on_header_line(std::string_view(data, bytes), get_time_usec());
    try {
        // libcurl does not end the line with a NUL, so it is stored by its length. If libcurl
        // follows a redirect, the lines of each reply are appended to the same list.
        t->result.header_lines.emplace_back(data, bytes);
    } catch (...) {
        return 0; // libcurl ends the transfer with a write error
    }
    return bytes;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* t = static_cast<http_transfer*>(user);
    const size_t bytes = size * count;
    const uint64_t cap = t->request.max_body_bytes;
    // Written as a subtraction so that a huge block cannot overflow a sum, with the first test
    // keeping the subtraction from wrapping. With a limit of 100 and 90 bytes stored, a block of
    // 10 is taken and one of 11 is refused.
    if (cap != 0 && (t->result.body.size() > cap || bytes > cap - t->result.body.size())) {
        // Refusing the block ends the transfer; what came so far is no use to anyone.
        t->oversize = true;
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error, which
        // finish_transfer turns into CURLE_FILESIZE_EXCEEDED.
        return 0;
    }
    try {
        t->result.body.insert(
            t->result.body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + bytes);
    } catch (...) {
        return 0;
    }
    t->stall.on_bytes(get_time_usec());
    UTL_http_progress& p = *t->request.progress();
    // on_progress writes the same counter and may already have stored a higher value; the count
    // must not go backwards.
    if (t->result.body.size() > p.received_bytes.load(std::memory_order_relaxed)) {
        const int64_t now = now_usec();
        p.received_bytes.store(t->result.body.size(), std::memory_order_relaxed);
        p.last_progress_usec.store(now, std::memory_order_relaxed);
        update_rate_and_percent(p, now);
    }
    return bytes;
}

// libcurl calls this while data moves and also, less often, while nothing happens. That makes it
// the place where a cancel or a silent server is noticed; a non-zero return ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t download_total, curl_off_t downloaded, curl_off_t, curl_off_t) noexcept
{
    auto* t = static_cast<http_transfer*>(user);
    const cancel_handle* cancel = t->request.cancel();
    if (cancel && cancel->is_cancel_requested())
        return 1;
    UTL_http_progress& p = *t->request.progress();
    // libcurl passes 0 as long as the length is not known, and expected_bytes then keeps its
    // value.
    const uint64_t total = download_total > 0 ? static_cast<uint64_t>(download_total) : 0;
    if (total > p.expected_bytes.load(std::memory_order_relaxed))
        p.expected_bytes.store(total, std::memory_order_relaxed);
    const int64_t now = now_usec();
    const uint64_t got = downloaded > 0 ? static_cast<uint64_t>(downloaded) : 0;
    // The stall clock is consulted only when this call brings no new bytes, so a transfer that has
    // just moved on is not ended for an earlier silence.
    if (got > p.received_bytes.load(std::memory_order_relaxed)) {
        p.received_bytes.store(got, std::memory_order_relaxed);
        p.last_progress_usec.store(now, std::memory_order_relaxed);
        update_rate_and_percent(p, now);
        t->stall.on_bytes(static_cast<uint64_t>(now));
    } else if (t->stall.stalled(static_cast<uint64_t>(now))) {
        return 1; // reported as a time-out: no cancel was requested
    }
    // The announced length decides one reservation, so a large body is not copied while it grows; capped, because
    // the length is whatever the server chose to write.
    uint64_t want = std::min(total, UTL_http_max_body_reservation);
    if (t->request.max_body_bytes != 0)
        want = std::min(want, t->request.max_body_bytes);
    // An unknown length makes want 0, which never exceeds the capacity. Once the space is there,
    // later calls with the same length skip the reservation.
    if (want > t->result.body.capacity()) {
        try {
            t->result.body.reserve(static_cast<size_t>(want));
        } catch (...) {
            // Not fatal: the body then grows as it arrives.
        }
    }
    return 0;
}

// A new easy handle configured for the transfer, or null (with the result's error set) when libcurl refuses.
CURL* prepare_transfer(http_transfer& t)
{
    CURL* h = curl_easy_init();
    if (!h) {
        t.result.error = err_from_curl(CURLE_OUT_OF_MEMORY);
        return nullptr;
    }
    // Must come before the buffer's address is given to libcurl below, and the vector must not be
    // resized while the handle lives, since libcurl keeps the bare pointer.
    t.result.curl_error_buffer.assign(error_buffer_size, '\0');

    UTL_http_transfer_settings settings;
    settings.flags = t.request.flags;
    settings.verbose_stream = t.request.verbose_stream;
    settings.user_agent = t.request.user_agent;
    settings.timeout_ms = t.request.timeout_ms;
    settings.url = t.request.url;
    // The outcome is examined at the end of the function, so a refused transfer still gets a
    // progress record with its start times.
    err_code_t applied = UTL_http_apply_settings(h, settings);

    curl_easy_setopt(h, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
    // libcurl keeps this pointer and hands it to the callbacks, so the transfer must stay at its
    // address until the handle is cleaned up. Being on the heap and deleted by
    // dispatch_completion, after the cleanup, it does.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default. Without this line on_progress would not run, and neither
    // cancels nor stalls would be noticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.result.curl_error_buffer.data());
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    // A server that keeps the connection alive with a byte now and then is as dead as a silent one.
    const uint32_t min_rate = min_bytes_per_second.load();
    const uint32_t window = min_rate_window_seconds.load();
    // libcurl ends the transfer with CURLE_OPERATION_TIMEDOUT when its speed stays below the rate
    // for the whole window.
    if (min_rate > 0 && window > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(min_rate));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(window));
    }
    // The limit is clamped below because curl_off_t is signed, and a value above INT64_MAX would
    // turn negative in the cast.
    if (t.request.max_body_bytes != 0) {
        // A reply that announces more is refused before its body comes; one that does not is cut off as it
        // arrives.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
            static_cast<curl_off_t>(std::min<uint64_t>(t.request.max_body_bytes, static_cast<uint64_t>(INT64_MAX))));
    }

    // Setting the post fields is what makes the request a POST, so a request with an empty body
    // goes out as a GET.
    if (!t.request.post_body.empty()) {
        // The size is given, so a body is sent whole even when it holds a NUL byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.post_body.size()));
        // libcurl does not copy the body; it reads from the transfer's own copy of the request,
        // which lives until the handle is gone.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.request.post_body.data());
        // The JSON type is filled in only when the caller gave no header lines at all. A caller
        // that passes any line has to name the content type as well, or libcurl sends its form
        // default.
        if (t.request.header_lines.empty())
            t.headers = curl_slist_append(t.headers, "Content-Type: application/json");
    }
    for (const std::string& line : t.request.header_lines)
        t.headers = curl_slist_append(t.headers, line.c_str());
    // The list is not copied by libcurl either, so it is freed only after the handle has been
    // cleaned up.
    if (t.headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);

    // From here on the callbacks and finish_transfer use the progress record without a null check.
    // A record made here is known to the queued copy only; a caller who wants to watch the
    // transfer must set one before queuing.
    if (!t.request.progress()) {
        UTL_http_progress* made = UTL_http_progress::create();
        t.request.set_progress(made);
        // set_progress took a reference of its own, so the one from the creation is given back.
        made->drop_reference();
    }
    const int64_t now = now_usec();
    t.request.progress()->start_usec.store(now, std::memory_order_relaxed);
    t.request.progress()->last_progress_usec.store(now, std::memory_order_relaxed);
    // The clock counts in microseconds. The setting is widened before the multiplication, because
    // a time-out above about 71 minutes would overflow 32 bits.
    t.stall.start(static_cast<uint64_t>(now), static_cast<uint64_t>(UTL_http_stall_timeout_ms()) * 1000);

    if (applied.failed()) {
        // A transfer that could not get the program's policy (peer checks, redirect limits) must not run
        // without it.
        debug_log_printf(3, "CURL", "Cannot configure a transfer: %s", error_to_string(applied).c_str());
        t.result.error = applied;
        curl_slist_free_all(t.headers);
        // dispatch_completion frees the list again for this transfer, so the pointer must not be
        // left dangling.
        t.headers = nullptr;
        curl_easy_cleanup(h);
        return nullptr;
    }
    return h;
}

// The end of every transfer, whether it ran or not. The result moves into the task and the
// transfer is deleted, so the easy handle, which points into it, has to be cleaned up beforehand.
void dispatch_completion(http_transfer* t)
{
    auto* task = new completion_task;
    task->resume = &completion_task::run;
    task->completion = t->completion;
    task->argument = t->argument;
    task->result = std::move(t->result);
    // Read out now, because the transfer is gone by the time the task is dispatched.
    const uint8_t context = t->request.completion_context;
    curl_slist_free_all(t->headers);
    delete t;
    job_dispatch(task, context);
}

// Fills the result from libcurl's code and the handle, logs the failure, then hands the result on.
void finish_transfer(CURLcode code, CURL* h, http_transfer* t)
{
    const cancel_handle* cancel = t->request.cancel();
    // Read once, so that the choice of the error code and the decision to log agree even if a
    // cancel arrives in between.
    const bool cancelled = cancel && cancel->is_cancel_requested();
    // The progress callback aborts for two reasons only: a cancel, or a stall.
    if (code == CURLE_ABORTED_BY_CALLBACK && !cancelled)
        code = CURLE_OPERATION_TIMEDOUT;
    // The body callback refuses a block only when the body outgrows the request's limit.
    const bool oversize = t->oversize || code == CURLE_FILESIZE_EXCEEDED;
    // A refused block arrives here as a write error, and an announced length over the limit as
    // CURLE_FILESIZE_EXCEEDED. Both are reported as the latter, and the partial body is dropped.
    if (oversize && code != CURLE_OK) {
        code = CURLE_FILESIZE_EXCEEDED;
        t->result.body = {};
    }

    UTL_http_progress& p = *t->request.progress();
    const int64_t end = now_usec();
    p.end_usec.store(end, std::memory_order_relaxed);
    // The final rate covers the whole transfer, waiting for the connection and the first byte
    // included.
    const double seconds = static_cast<double>(end - p.start_usec.load(std::memory_order_relaxed)) / 1000000.0;
    const float rate = seconds > 0
        ? static_cast<float>(static_cast<double>(p.received_bytes.load(std::memory_order_relaxed)) / seconds)
        : 0.0f;
    p.rate.store(rate, std::memory_order_relaxed);
    t->result.rate = rate;

    char* ip = nullptr;
    // The string belongs to the easy handle, so it is copied before the handle is cleaned up.
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip)
        t->result.remote_ip = ip;
    const std::string suffix = address_suffix(t->result);
    const std::string url_for_log = UTL_http_url_for_log(t->request.url);

    if (code != CURLE_OK) {
        // A cancel that was asked for is not logged as a failure; a stall is, since its code was
        // changed to a time-out above.
        if (!(code == CURLE_ABORTED_BY_CALLBACK && cancelled))
            debug_log_printf(3, "NET", "Download failed with error: %d for URL %s%s", static_cast<int>(code),
                url_for_log.c_str(), suffix.c_str());
        t->result.error = oversize
            ? err_from_curl(code,
                "the reply is larger than the " + std::to_string(t->request.max_body_bytes) + " bytes accepted for it")
            : UTL_http_transfer_error(code, t->stall);
    } else {
        // CURLE_OK says only that the exchange completed. The status decides the rest, and 200
        // alone counts as success: a 204 or a 404 becomes an HTTP error, with the body and header
        // lines left in the result for the caller.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        t->result.http_status = static_cast<int32_t>(status);
        if (status == 200) {
            t->result.error = err_no_error;
        } else if (status == 0) {
            // A finished transfer without any HTTP reply is a failure of its own, never a silent success.
            debug_log_printf(3, "NET", "Download got no HTTP reply for URL %s%s", url_for_log.c_str(), suffix.c_str());
            t->result.error = err_app(err_app_net_fetch, "no HTTP reply");
        } else {
            // The switch silences this branch only; libcurl failures and missing replies are
            // logged regardless of it.
            if (t->request.log_failures) {
                if (!t->request.post_body.empty())
                    debug_log_printf(3, "NET",
                        "Post request failed with http error: %d for URL %s%s with post data:\n%s\n\n",
                        static_cast<int>(status), url_for_log.c_str(), suffix.c_str(),
                        UTL_http_redact(t->request.post_body).c_str());
                else
                    debug_log_printf(3, "NET", "Download failed with http error: %d for URL %s%s",
                        static_cast<int>(status), url_for_log.c_str(), suffix.c_str());
            }
            t->result.error = err_from_http(static_cast<int>(status));
        }
    }
    // The handle still points at the error buffer, the header list and the post body, so it has to
    // go before the transfer does.
    curl_easy_cleanup(h);
    dispatch_completion(t);
}

// [SECTION] The downloader thread -------------------------------------------------------------------------------

uint32_t curl_downloader_thread(void* parameter)
{
    auto* d = static_cast<downloader_state*>(parameter);
    UTL_set_thread_name("curl_downloader_thread");
    // Used by this thread alone, so it needs no lock. Whether it is empty decides if the thread
    // may sleep on the semaphore.
    std::unordered_map<CURL*, http_transfer*> active;
    CURLM* multi = nullptr;

    while (!d->stop->is_cancel_requested()) {
        // Take in every queued transfer before the next perform.
        for (;;) {
            const bool busy = !active.empty();
            // With nothing running the thread sleeps until a transfer is queued. Once one is
            // active the wait does not block, so the loop empties the queue and then goes on to
            // serve the sockets.
            if (light_semaphore_wait(d->count, busy ? 0 : light_semaphore_infinite) == 0)
                break;
            http_transfer* t = nullptr;
            {
                UTL_critical_section_guard guard(d->lock);
                if (d->queue.empty())
                    continue;
                t = d->queue.front();
                d->queue.pop_front();
            }
            if (!t)
                return 0; // never queued by the program; ends the thread
            CURL* h = prepare_transfer(*t);
            if (!h) {
                // prepare_transfer has set the error and left no handle behind, so only the answer
                // remains to be sent.
                dispatch_completion(t);
                continue;
            }
            if (!multi) {
                multi = curl_multi_init();
                // Published so that UTL_http_enqueue can interrupt the poll. If the creation
                // failed, this stays null and the next transfer tries again.
                d->multi.store(multi);
            }
            const CURLMcode added = multi ? curl_multi_add_handle(multi, h) : CURLM_OUT_OF_MEMORY;
            if (added != CURLM_OK) {
                t->result.error = err_from_curl(CURLE_FAILED_INIT, curl_multi_strerror(added));
                // The handle never joined the multi handle, so it is closed directly and the
                // transfer is answered without finish_transfer.
                curl_easy_cleanup(h);
                dispatch_completion(t);
                continue;
            }
            active.emplace(h, t);
        }

        if (!multi)
            continue; // nothing has been added yet
        int running = 0;
        const CURLMcode performed = curl_multi_perform(multi, &running);
        if (performed == CURLM_OK) {
            int left = 0;
            // One perform may finish several transfers, so the messages are read until none is
            // left.
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                CURL* h = message->easy_handle;
                // The handle and the code are copied out first, because the message is no longer
                // valid once the handle has been removed.
                const CURLcode code = message->data.result;
                curl_multi_remove_handle(multi, h);
                const auto found = active.find(h);
                if (found == active.end()) {
                    curl_easy_cleanup(h);
                    continue;
                }
                http_transfer* t = found->second;
                // Erased before finish_transfer frees the handle: a later easy handle could get
                // the same address, and a stale entry would keep it from being stored.
                active.erase(found);
                finish_transfer(code, h, t);
            }
            // Sleeps until a socket has something, UTL_http_enqueue wakes it, or a second has
            // passed. That limit keeps perform, and with it the checks for cancels and stalls,
            // running on a silent connection. With nothing active the thread goes back to the
            // semaphore instead.
            if (!active.empty())
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        } else if (performed != CURLM_CALL_MULTI_PERFORM) {
            debug_log_printf(3, "CURL", "Curl multi perform error %d\n", static_cast<int>(performed));
        }
    }
    return 0;
}

std::once_flag init_once;
// A flag of its own, because UTL_http_start_downloader is also called from inside the init_once
// call, and re-entering call_once on the same flag would deadlock.
std::once_flag start_once;

} // namespace

void UTL_http_init()
{
    // libcurl itself is opened and initialised by the first transfer's first call into it (on the downloader
    // thread, or a reader's), so that a run that never transfers anything never loads it.
    std::call_once(init_once, [] {
        UTL_http_init_proxy_lock();
        UTL_http_start_downloader();
    });
}

void UTL_http_start_downloader()
{
    std::call_once(start_once, [] {
        auto* d = new downloader_state;
        light_semaphore_create(&d->count, 0, "&q->count");
        d->stop = cancel_handle_create();
        // Published once the semaphore exists, since UTL_http_enqueue posts to it. A request
        // queued before the thread is running simply waits in the queue.
        the_downloader.store(d, std::memory_order_release);
        UTL_create_thread(curl_downloader_thread, d, &d->thread, &d->thread_id, &d->thread2);
    });
}

// Copies the request, so the caller's object may go away at once. The argument is passed through
// as a bare pointer and must stay valid until the completion has run, which may happen on another
// thread before this returns.
void UTL_http_enqueue(const UTL_http_request& request, UTL_http_completion completion, void* argument)
{
    downloader_state* d = the_downloader.load(std::memory_order_acquire);
    if (!d) {
        // Queuing before start-up is a programming error; answer instead of leaving the caller waiting.
        debug_log_printf(
            3, "HTTP", "Request queued before the downloader started: %s", UTL_http_url_for_log(request.url).c_str());
        auto* t = new http_transfer;
        t->request = request;
        t->completion = completion;
        t->argument = argument;
        t->result.error = err_from_curl(CURLE_FAILED_INIT);
        dispatch_completion(t);
        return;
    }
    auto* t = new http_transfer;
    t->request = request;
    t->completion = completion;
    t->argument = argument;
    {
        UTL_critical_section_guard guard(d->lock);
        d->queue.push_back(t);
    }
    // Posted after the push and outside the lock, so the woken thread finds the transfer in the
    // queue and does not run into a lock still held here.
    light_semaphore_post(d->count);
    // Before its multi handle exists the thread has not polled yet: it takes the transfer from the queue first.
    if (CURLM* multi = d->multi.load())
        curl_multi_wakeup(multi);
}

// [SECTION] Predicates ------------------------------------------------------------------------------------------

bool UTL_http_result_is_ok(const UTL_http_result& result) { return result.http_status == 200; }

// finish_transfer turns the abort of a stalled transfer into a time-out, so the code that is left
// here stands for a requested cancel.
bool UTL_http_result_is_aborted(const UTL_http_result& result)
{
    return result.error.is(err_domain_curl, CURLE_ABORTED_BY_CALLBACK);
}

// [SECTION] UTL_http_get_file -----------------------------------------------------------------------------------

namespace {

// Replaces blanks only and leaves existing escapes alone, unlike UTL_http_escape_path: "a b%20c"
// becomes "a%20b%20c".
std::string blanks_escaped(const std::string& url)
{
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

} // namespace

UTL_http_get_file::UTL_http_get_file(const std::string& url, const std::string& dest_path, bool unpack,
    std::shared_ptr<UTL_http_error_dump> error_dump, const UTL_http_options* options)
    : m_dest_path(dest_path)
    , m_unpack(unpack)
    , m_error_dump(std::move(error_dump))
{
    m_request.url = url;
    if (options) {
        m_request.flags = options->flags;
        m_request.verbose_stream = options->verbose_stream;
    }
    // Must stay the last step: the transfer may finish on another thread before the constructor
    // returns, and its completion reads the members set above.
    start();
}

// Leaves the destination path empty, so the reply stays in memory. A null body and an empty one
// both result in a GET.
UTL_http_get_file::UTL_http_get_file(const std::string& url, const std::string* body,
    const std::vector<std::string>& header_lines, std::shared_ptr<UTL_http_error_dump> error_dump,
    const UTL_http_options* options)
    : m_error_dump(std::move(error_dump))
{
    m_request.url = url;
    if (body)
        m_request.post_body = *body;
    m_request.header_lines = header_lines;
    if (options) {
        m_request.flags = options->flags;
        m_request.verbose_stream = options->verbose_stream;
    }
    start();
}

// start replaces the request's cancel handle, progress record and completion context, so the
// transfer is cancelled and watched through this object, not through handles the caller had put
// into the request.
UTL_http_get_file::UTL_http_get_file(UTL_http_request request, const std::string& dest_path, bool unpack,
    std::shared_ptr<UTL_http_error_dump> error_dump)
    : m_request(std::move(request))
    , m_dest_path(dest_path)
    , m_unpack(unpack)
    , m_error_dump(std::move(error_dump))
{
    start();
}

void UTL_http_get_file::start()
{
    m_request.completion_context = job_system::run_inline;
    cancel_handle* cancel = cancel_handle_create();
    m_request.set_cancel(cancel);
    // The request took its own reference in set_cancel; this gives back the one from the creation,
    // and the progress record below is treated alike.
    cancel_handle_release(cancel);
    UTL_http_progress* progress = UTL_http_progress::create();
    m_request.set_progress(progress);
    progress->drop_reference();
    // Created before queuing, because on_transfer_done may post it before UTL_http_enqueue
    // returns.
    light_semaphore_create(&m_complete, 0, "&m_complete");
    m_request.url = blanks_escaped(m_request.url);
    if (!m_dest_path.empty())
        make_full_path(m_dest_path);
    // The queue receives a copy of the request, so every change to m_request has to be made before
    // this call. The cancel handle and the progress record are shared with that copy.
    UTL_http_enqueue(m_request, &UTL_http_get_file::on_transfer_done, this);
}

UTL_http_get_file::~UTL_http_get_file()
{
    // The queued transfer holds a bare pointer to this object, so destruction has to wait for
    // on_transfer_done. The cancel keeps that wait short; destroying the object early therefore
    // abandons the download.
    m_request.cancel()->request_cancel();
    light_semaphore_wait(m_complete, light_semaphore_infinite);
    light_semaphore_post(m_complete);
    light_semaphore_destroy(m_complete);
}

bool UTL_http_get_file::wait(int32_t timeout_ms)
{
    if (light_semaphore_wait(m_complete, timeout_ms) == 0)
        return false;
    // The count is put back, so the single post made on completion satisfies every later wait too,
    // including the one in the destructor.
    light_semaphore_post(m_complete);
    return true;
}

// Only asks for the end: on_transfer_done still runs, and the result may be read only once wait
// has returned true.
void UTL_http_get_file::cancel() { m_request.cancel()->request_cancel(); }

// Both tests are needed, because a reply with status 200 can still fail while it is unpacked or
// written, and that failure shows in the error alone.
bool UTL_http_get_file::succeeded() const { return m_result.http_status == 200 && m_result.error.ok(); }

std::string UTL_http_get_file::get_body_text() const
{
    return std::string(reinterpret_cast<const char*>(m_result.body.data()), m_result.body.size());
}

// Swaps instead of copying, so whatever the caller's vector held ends up in this object. Call it
// after completion, since the transfer's thread writes the result.
void UTL_http_get_file::take_body(std::vector<uint8_t>& out) { m_result.body.swap(out); }

// May be called while the transfer runs, as the record is atomic and start has made sure that
// there is one.
float UTL_http_get_file::get_rate() const { return m_request.progress()->rate.load(std::memory_order_relaxed); }

// Does not move while the server announces no length, because the percentage is computed only from
// a known total.
float UTL_http_get_file::get_percent() const { return m_request.progress()->percent.load(std::memory_order_relaxed); }

// Stores the result, writes or unpacks the body if there is a destination, and logs failures, all
// before the semaphore is posted. A waiter therefore finds the file on disk and r.error covering
// the file step as well.
void UTL_http_get_file::on_transfer_done(UTL_http_result&& result, void* argument)
{
    auto* self = static_cast<UTL_http_get_file*>(argument);
    self->m_result = std::move(result);
    UTL_http_result& r = self->m_result;
    const std::string url_for_log = UTL_http_url_for_log(self->m_request.url);

    if (r.http_status == 200 && r.error.ok()) {
        if (self->m_dest_path.empty()) {
            // The body stays in memory.
        } else if (self->m_unpack) {
            // The archive is unpacked straight from memory into the directory of the destination
            // path; the archive itself is not saved here.
            path_file_name(self->m_dest_path, self->m_unpacked_name);
            r.error = unzip_buffer_to_folder(
                r.body.data(), r.body.size(), FILE_get_dir_part(self->m_dest_path), &self->m_unpacked_name);
            if (r.error.failed())
                debug_log_printf(3, "NET", "Decompression error: %s for URL %s", error_to_string(r.error).c_str(),
                    url_for_log.c_str());
        } else {
            r.error = self->m_request.scratch_destination
                ? FILE_write_scratch_file(self->m_dest_path, r.body, &self->m_error_file, &self->m_error_line)
                : FILE_write_whole_file(self->m_dest_path, r.body, &self->m_error_file, &self->m_error_line);
            if (r.error.failed())
                debug_log_printf(3, "NET", "Download write error: %s for URL %s", error_to_string(r.error).c_str(),
                    url_for_log.c_str());
        }
    } else if (!(UTL_http_result_is_aborted(r) && self->m_request.cancel()->is_cancel_requested())) {
        // Reached by every failure except a requested cancel. Header lines and libcurl's text go
        // through the redacting helpers before they are logged.
        debug_log_printf(3, "HTTP", "Error: %s (for URL %s%s)", error_to_string(r.error).c_str(), url_for_log.c_str(),
            address_suffix(r).c_str());
        debug_log_printf(3, "HTTP", "Curl Error Buffer: %s", UTL_http_redact(r.curl_error_text()).c_str());
        debug_log_printf(3, "HTTP", "HTTP Headers:");
        for (const std::string& line : r.header_lines)
            debug_log_printf(3, "HTTP", "\t%s", header_for_log(line).c_str());
        // Hands over what the server sent with its error reply. An oversize reply has had its body
        // dropped already, so nothing of it is dumped.
        if (self->m_error_dump && !r.body.empty())
            self->m_error_dump->dump(r.body);
    }

    // The release order makes the finished result visible to a thread that sees the flag through
    // an acquire load.
    self->m_transfer_done.store(true, std::memory_order_release);
    // Runs while the object is certain to exist, since the destructor is still held up by the
    // semaphore. For the same reason it must not wait for this object or destroy it.
    self->complete();
    // The owner may destroy the object as soon as this is posted: nothing of it is touched afterwards.
    light_semaphore_post(self->m_complete);
}

// [SECTION] UTL_http_awaitable ----------------------------------------------------------------------------------

UTL_http_awaitable::UTL_http_awaitable(UTL_http_request&& request)
    : m_request(std::move(request))
{
}

bool UTL_http_awaitable::await_suspend(std::coroutine_handle<> handle)
{
    // Stored before the request is queued, because on_transfer_done may resume the handle at once.
    m_waiting = handle;
    // The coroutine may resume on another thread before this returns; nothing of the awaiter is touched after
    // the request is queued.
    UTL_http_enqueue(m_request, &UTL_http_awaitable::on_transfer_done, this);
    // True keeps the coroutine suspended; on_transfer_done is what resumes it.
    return true;
}

void UTL_http_awaitable::on_transfer_done(UTL_http_result&& result, void* argument)
{
    auto* self = static_cast<UTL_http_awaitable*>(argument);
    // Moved in before the resume, since the coroutine continues straight away and may read the
    // result.
    self->m_result = std::move(result);
    // The coroutine continues inside this call, on the thread that runs the completion, and may
    // destroy the awaitable, so self is not used afterwards.
    self->m_waiting.resume();
}
