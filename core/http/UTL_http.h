#pragma once
// The HTTP client: every HTTP(S) request the program sends itself (apart from the mirror readers of the install
// pipeline) goes through one thread, "curl_downloader_thread", which runs all queued transfers at once through
// libcurl's multi interface and hands each outcome to a completion function on the execution context the
// request names.
//
// Front ends:
// - UTL_http_get_file: one GET or POST that keeps its body in memory, writes it to a file or unzips it, and can
//   be polled (zero wait, once per frame), waited on, or awaited as a UTL_continuable. Owned by its creator.
// - UTL_http_awaitable: `co_await` one request from a coroutine; it resumes on the request's context.
// - UTL_http_enqueue: a request with a completion function of the caller's.
//
// Start-up: UTL_http_init() once (curl_global_init, the settings lock, the downloader). Nothing may be queued
// before. The downloader thread is never stopped; it ends with the process. Every function here may be called
// from any thread unless it says otherwise. Transfers are configured by the transfer settings
// (core/http/http_settings.h): verified peers, redirects only to http/https and never carrying credentials
// to another host, the proxy and the user agent.

#include "core/http/http_settings.h"
#include "core/thread/UTL_continuation.h"
#include "core/types/err_code.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---- Start-up -----------------------------------------------------------------------------------------------

// curl_global_init, UTL_http_init_proxy_lock and UTL_http_start_downloader, each once per process however
// often it is called. Call it on the main thread before any other thread uses libcurl.
void UTL_http_init();

// Creates the queue, the multi handle and the thread "curl_downloader_thread". Once per process; later calls do
// nothing. UTL_http_init calls it.
void UTL_http_start_downloader();

// How long a transfer may go without receiving a byte, once the server has sent its first, before it is
// aborted with libcurl error 28 (UTL_http_stall_clock says how the time before the first byte counts). 30 s
// unless changed; tests shorten it for the transfers that are meant to stall. Applies to transfers prepared
// afterwards.
inline constexpr uint32_t UTL_http_default_stall_timeout_ms = 30000;
void UTL_http_set_stall_timeout_ms(uint32_t milliseconds);
uint32_t UTL_http_stall_timeout_ms();

// The slowest a transfer may run: less than this many bytes per second, on average over the window, ends it
// with libcurl error 28 ("Operation too slow"). The stall limit catches a server that goes silent; this one
// catches a server that sends a byte now and then to look alive. 256 bytes per second over 60 seconds unless
// changed (a dial-up line still manages far more); tests narrow the window. Applies to transfers prepared
// afterwards.
inline constexpr uint32_t UTL_http_default_min_bytes_per_second = 256;
inline constexpr uint32_t UTL_http_default_min_rate_window_seconds = 60;
void UTL_http_set_min_transfer_rate(uint32_t bytes_per_second, uint32_t window_seconds);

// The path of an address percent-encoded segment by segment (RFC 3986): every byte but the unreserved ones
// (letters, digits, '-', '.', '_', '~') is written as %XX, and '/' stays the separator. For names as the
// manifest spells them; '#', '?', '%', blanks and non-ASCII bytes then reach the server as part of the name.
std::string UTL_http_escape_path(std::string_view path);

// The most body bytes reserved up front from an announced length: a server cannot make us allocate gigabytes
// with one header. Larger bodies still arrive; the buffer then grows as they do.
inline constexpr uint64_t UTL_http_max_body_reservation = 64ull * 1024 * 1024;

// ---- Records ------------------------------------------------------------------------------------------------

// Shared progress of one transfer; counted, freed with its last reference. The downloader thread writes it;
// any thread may read rate and percent at any time (they may be a moment old), the rest once the transfer is
// done.
struct UTL_http_progress {
    std::atomic<int32_t> ref_count { 1 };
    std::atomic<float> rate { 0.0f }; // bytes per second
    std::atomic<float> percent { -1.0f }; // 0..100, -1 while the size is unknown
    std::atomic<uint64_t> expected_bytes { 0 }; // the largest total the server announced
    std::atomic<uint64_t> received_bytes { 0 };
    std::atomic<int64_t> start_usec { 0 };
    std::atomic<int64_t> last_progress_usec { 0 };
    std::atomic<int64_t> end_usec { 0 };

    static UTL_http_progress* create(); // one reference, held by the caller
    void add_reference() { ref_count.fetch_add(1); }
    void drop_reference(); // frees at zero
};

// The description of one request: a value, copied into the transfer when it is queued. Copies share the cancel
// handle and the progress record (one reference each).
struct UTL_http_request {
    std::string url; // sent as it is (UTL_http_get_file replaces blanks by "%20")
    std::vector<std::string> header_lines; // whole lines "Name: value", no line end
    std::string post_body; // empty: GET; otherwise a POST of exactly these bytes
    std::string user_agent; // empty: the program's own (UTL_http_user_agent)
    uint32_t flags = 0; // http_flag_verbose, http_flag_no_proxy, http_flag_forbid_reuse
    FILE* verbose_stream = nullptr; // not owned; where the verbose trace goes
    uint32_t timeout_ms = 0; // the whole transfer; 0 no limit
    // The largest body accepted; a longer one (announced or arriving) ends the transfer with libcurl error 63
    // and the limit in its text, and nothing of it is kept. 0: no limit.
    uint64_t max_body_bytes = 0;
    bool log_failures = true; // log HTTP status failures (transport failures are always logged)
    // UTL_http_get_file's destination is a working copy that nothing reads after the process ends (a file in
    // the run's private folder): written without waiting for the disk (FILE_write_scratch_file).
    bool scratch_destination = false;
    uint8_t completion_context = job_system::runloop;

    UTL_http_request() = default;
    UTL_http_request(const UTL_http_request& other);
    UTL_http_request(UTL_http_request&& other) noexcept;
    UTL_http_request& operator=(UTL_http_request other) noexcept;
    ~UTL_http_request();

    // Shares a cancel handle or a progress record (adds a reference; null drops the current one).
    void set_cancel(cancel_handle* handle);
    void set_progress(UTL_http_progress* progress);
    cancel_handle* cancel() const { return m_cancel; }
    UTL_http_progress* progress() const { return m_progress; }

private:
    cancel_handle* m_cancel = nullptr; // one reference
    UTL_http_progress* m_progress = nullptr; // one reference
};

// The outcome of one transfer.
struct UTL_http_result {
    // Success is err_no_error with http_status 200. A transport failure is libcurl's code (domain 1); a reply
    // other than 200 is its status (domain 2); a transfer that ended without any HTTP reply is
    // err_app_net_fetch, never err_no_error.
    err_code_t error;
    int32_t http_status = 0; // of the final reply; 0 when none came
    std::string remote_ip; // CURLINFO_PRIMARY_IP; empty when unknown
    std::vector<std::string> header_lines; // every response header line as received, line end included
    std::vector<uint8_t> body;
    std::vector<char> curl_error_buffer; // libcurl's error text, NUL-terminated (256 bytes while running)
    float rate = 0.0f; // final bytes per second

    std::string curl_error_text() const; // the error buffer up to its NUL
};

// The flags and verbose stream that the UTL_http_get_file constructors copy over the request's.
struct UTL_http_options {
    uint32_t flags = 0;
    FILE* verbose_stream = nullptr;
};

// ---- Queue --------------------------------------------------------------------------------------------------

// Takes the result by value (move it on) and the argument given to UTL_http_enqueue. Runs on the request's
// completion context; with context 0 on the downloader thread, where it must not block.
using UTL_http_completion = void (*)(UTL_http_result&& result, void* argument);

// Queues a copy of the request and wakes the downloader. Never waits for the transfer.
void UTL_http_enqueue(const UTL_http_request& request, UTL_http_completion completion, void* argument);

// ---- Predicates (codes only) --------------------------------------------------------------------------------

bool UTL_http_result_is_ok(const UTL_http_result& result); // status 200
bool UTL_http_result_is_aborted(const UTL_http_result& result); // cancelled: libcurl error 42
// Whether an error is worth retrying: err_code_t::is_transient_network_error and err_code_t::is_gateway_error.

// ---- UTL_http_get_file --------------------------------------------------------------------------------------

// One request that is queued by its constructor and done once its result is final. Its waiters (UTL_continuable)
// are dispatched from the downloader thread when it is done. Owned by its creator, who destroys it when done or
// to cancel it; the destructor blocks until the downloader has finished the transfer, so it must never run on
// the downloader thread (not in a completion or a context-0 continuation).
class UTL_http_get_file final : public UTL_continuable {
public:
    // A GET into memory (empty dest_path), into the file dest_path (made absolute; written through a temporary
    // file and a rename), or, with unpack, a zip archive extracted into dest_path's folder.
    UTL_http_get_file(const std::string& url, const std::string& dest_path, bool unpack,
        std::shared_ptr<UTL_http_error_dump> error_dump = {}, const UTL_http_options* options = nullptr);
    // A POST of *body when body is not null and not empty, else a GET; the reply stays in memory. With header
    // lines of its own the request gets no automatic "Content-Type: application/json".
    UTL_http_get_file(const std::string& url, const std::string* body, const std::vector<std::string>& header_lines,
        std::shared_ptr<UTL_http_error_dump> error_dump = {}, const UTL_http_options* options = nullptr);
    // Any request (time-out, user agent, log_failures); completion context, cancel handle and progress record
    // are the object's own. Destinations as for the first constructor.
    UTL_http_get_file(UTL_http_request request, const std::string& dest_path, bool unpack,
        std::shared_ptr<UTL_http_error_dump> error_dump = {});
    ~UTL_http_get_file() override;
    UTL_http_get_file(const UTL_http_get_file&) = delete;
    UTL_http_get_file& operator=(const UTL_http_get_file&) = delete;

    bool is_done() const { return m_transfer_done.load(std::memory_order_acquire); }
    // 0 only tries, -1 waits without limit, else at most that many milliseconds. True once done; stays true.
    bool wait(int32_t timeout_ms);
    // Stops the transfer soon (libcurl error 42, not logged); the object is done after that as usual.
    void cancel();

    // Meaningful once is_done() (or wait()) returned true:
    bool succeeded() const; // status 200, no error (a failed write or unzip is a failure)
    err_code_t get_error() const { return m_result.error; }
    int32_t get_http_status() const { return m_result.http_status; }
    const std::string& get_error_file() const { return m_error_file; }
    int32_t get_error_line() const { return m_error_line; }
    const std::string& get_remote_ip() const { return m_result.remote_ip; }
    const std::string& get_unpacked_name() const { return m_unpacked_name; }
    std::string get_body_text() const;
    void take_body(std::vector<uint8_t>& out);
    const UTL_http_result& result() const { return m_result; }

    // Any time:
    const std::string& get_dest_path() const { return m_dest_path; }
    const std::string& get_url() const { return m_request.url; }
    float get_rate() const;
    float get_percent() const;

private:
    void start();
    static void on_transfer_done(UTL_http_result&& result, void* self);

    UTL_http_request m_request;
    UTL_http_result m_result;
    std::string m_error_file;
    int32_t m_error_line = -1;
    std::string m_dest_path;
    std::string m_unpacked_name;
    bool m_unpack = false;
    std::shared_ptr<UTL_http_error_dump> m_error_dump;
    light_semaphore* m_complete = nullptr; // owned; posted once when done
    std::atomic<bool> m_transfer_done { false };
};

// ---- UTL_http_awaitable -------------------------------------------------------------------------------------

// `UTL_http_result r = co_await UTL_http_awaitable(std::move(request));` inside a coroutine of the job system:
// the coroutine always suspends and resumes on the request's completion context with the result (moved out, so
// it outlives a temporary awaitable). Used once.
class UTL_http_awaitable {
public:
    explicit UTL_http_awaitable(UTL_http_request&& request);
    UTL_http_awaitable(const UTL_http_awaitable&) = delete;
    UTL_http_awaitable& operator=(const UTL_http_awaitable&) = delete;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle);
    UTL_http_result await_resume() noexcept { return std::move(m_result); }

private:
    static void on_transfer_done(UTL_http_result&& result, void* self);

    UTL_http_result m_result;
    std::coroutine_handle<> m_waiting;
    UTL_http_request m_request;
};
