#pragma once
// ins_url_reader: the pipeline stage that downloads one archive per request over HTTP(S) and hands the bytes to
// the decompressor. A few readers share the mirror servers, all taking from the shared request queue (a reader
// with several servers takes them in turn), or one reader for the content network behind the URL signer.
//
// Each reader keeps one transfer handle (so connections to its servers stay open), configured by the program's
// transfer settings (core/http/http_settings.h): verified peers, http and https only. It measures its
// transfer rate for the progress display and the statistics, and after a transient network error it times that
// server out, longer for each repeated error; while every server of the reader is timed out, the reader sits in
// the penalty box. Nothing is retried here: every outcome goes into the output record and the download driver
// decides.
//
// What the server sends is outside input: a download larger than the manifest's size for the archive (plus a
// margin) is cut off as a damaged download, a partial transfer is a transient error, never a success with no
// data, a transfer slower than the minimum rate is a time-out, and URLs reach errors and the log without their
// query (a signed URL's query is a credential). A mirror request's path is percent-encoded segment by segment, so
// a name with '#', '?' or '%' is asked for as itself.
//
// One worker thread per transfer it runs at once (ins_url_reader_options::transfers, one unless asked). Owned by
// the pipeline; the owner's thread may read the rate and statistics and ask it to stop while it runs. The rate
// counts the time in which any transfer of the reader ran, so parallel transfers add up to the reader's rate.

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_work_items.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct installer_directory;

// The running statistics of a reader's transfer rates (kilobytes of 1000 bytes per second).
struct ins_rate_stats {
    float n = 0; // rates counted
    float mean = 0;
    float m2 = 0; // sum of squared deviations from the mean
};

// The recent history of one reader's transfers: running totals at the end of each transfer. Written by the
// reader's worker, read by the main thread; both under its lock.
class ins_rate_sampler {
public:
    // Adds the totals (seconds, kilobytes) after a transfer; a sample at the same time as the previous one
    // is dropped, since it gives no rate.
    void add_sample(float seconds, float kilobytes);
    // The mean of up to the last 19 rates between consecutive samples; -1 with fewer than two samples.
    float recent_rate() const;
    ins_rate_stats statistics() const;
    int32_t sample_count() const;

private:
    struct sample {
        float seconds = 0;
        float kilobytes = 0;
    };
    static constexpr int32_t ring_size = 20;
    mutable std::mutex m_lock;
    std::array<sample, ring_size> m_ring {};
    int32_t m_count = 0; // never reset; the next sample goes to m_count % ring_size
    ins_rate_stats m_stats;
};

// One reader's running totals over its transfers and the samples its rates come from. The busy clock runs while
// at least one transfer does, so time is counted once however many run at once. Bytes count as they arrive: with
// several transfers, crediting each only at its end would show a burst of many kilobytes in no time whenever two
// end close together. With one transfer at a time there is a sample at each end, so each rate is that transfer's;
// with several, a sample waits for at least `sample_spacing_usec` of busy time since the last, since rates over a
// few microseconds between clustered ends would be far from the reader's rate. Times are the caller's monotonic
// microseconds. Any thread.
class ins_transfer_totals {
public:
    static constexpr uint64_t sample_spacing_usec = 50000;

    explicit ins_transfer_totals(bool several_at_once);
    void begin(uint64_t now_usec);
    void received(uint64_t bytes) { m_running_bytes.fetch_add(bytes, std::memory_order_relaxed); }
    // kept: the bytes the transfer delivers (none when it failed); received: all it was credited with above.
    void end(uint64_t now_usec, uint64_t kept, uint64_t received);

    const ins_rate_sampler& sampler() const { return m_sampler; }
    float total_kilobytes() const { return m_total_kb.load(); }
    float total_seconds() const { return m_total_seconds.load(); }

private:
    const bool m_several;
    ins_rate_sampler m_sampler;
    std::atomic<float> m_total_kb { 0 };
    std::atomic<float> m_total_seconds { 0 };
    std::atomic<uint64_t> m_running_bytes { 0 }; // received by unfinished transfers
    std::mutex m_lock; // what follows, and the order of the totals' updates and samples
    int32_t m_active = 0;
    uint64_t m_busy_since_usec = 0;
    uint64_t m_busy_usec = 0;
    uint64_t m_last_sample_usec = 0; // busy time at the last sample
    uint64_t m_done_bytes = 0; // kept by finished transfers
};

// How long a server sits out after transient errors: 10, 70, 130, 190, 250, then 310 seconds for each further
// error, counted afresh after a quiet spell of more than 300 seconds since the last time-out ended. Times are
// on the frame clock. Used by the reader's worker only.
class ins_server_timeout {
public:
    // Counts one transient error at now and returns the time-out in seconds; logs it for server (category
    // "INS").
    float on_transient_error(double now, const std::string& server, const err_code_t& error);
    int32_t error_count() const { return m_error_count; }
    double timeout_end() const { return m_timeout_end; }

private:
    int32_t m_error_count = 0;
    double m_timeout_end = -1;
};

// The expected download size of a request from the manifest: the sum of the files' download sizes, for a
// zipped folder the whole folder's archive (every file of that folder carries its share of it). Built over one
// manifest, which does not change while the pipeline runs. One thread.
class ins_download_sizes {
public:
    explicit ins_download_sizes(const installer_directory& dir);
    double expected_kb(const std::vector<int32_t>& files);

private:
    const installer_directory& m_dir; // not owned
    std::map<std::string, double> m_folder_kb; // zipped folders, filled on first need
    bool m_folders_known = false;
};

// The largest download accepted for an expected size in KiB: twice the size plus 1 MiB. The manifest's sizes
// are rounded and an archive may be rebuilt with another compressor, so the margin is wide enough never to cut
// a good archive; a runaway or hostile reply is still stopped long before it fills memory.
uint64_t ins_download_size_limit(double expected_kb);

struct ins_url_reader_options {
    // Once the server has sent its first byte, a transfer with no data for longer ends as timed out (28);
    // UTL_http_stall_clock (core/http/http_settings.h) says how the wait for the first byte counts.
    uint64_t stall_usec = 60000000;
    // Fewer bytes per second than this, on average over the window, end a transfer as timed out (28): a server
    // that drips a byte now and then never stalls. 0 in either turns the check off.
    uint32_t min_bytes_per_second = 256;
    uint32_t min_rate_window_seconds = 60;
    // The servers' time-outs after transient errors are multiplied by this; tests shorten them, 0 drops them.
    float server_timeout_scale = 1.0f;
    // Transfers the reader runs at once, each on a worker thread with a connection of its own: against a server
    // with a round trip per request one connection waits more than it reads. While a server is timed out, no
    // transfer of the reader goes to it.
    int32_t transfers = 1;
};

class ins_url_reader final : public UTL_fifo_processor<ins_req_file, ins_encoded_file> {
public:
    // base_url goes in front of request paths that are not full URLs: "http://" + host + path of a mirror,
    // empty for the content network. manifest: the records the requests name, whose sizes bound each transfer
    // (not owned; it outlives the reader).
    ins_url_reader(UTL_fifo<ins_req_file>* input, UTL_fifo<ins_encoded_file>* downloaded, std::string base_url,
        const installer_directory& manifest, ins_url_reader_options options = {});
    // Several mirrors, taken in turn, one request each; a server that is timed out is passed over. At least one.
    ins_url_reader(UTL_fifo<ins_req_file>* input, UTL_fifo<ins_encoded_file>* downloaded,
        std::vector<std::string> base_urls, const installer_directory& manifest, ins_url_reader_options options = {});
    ~ins_url_reader() override;

    // The first server's base. Any thread.
    const std::string& base_url() const { return m_servers.front().base_url; }
    size_t server_count() const { return m_servers.size(); }

    // Kilobytes per second: 0 before any transfer time; the recent rate, or the overall average while there is
    // none. Any thread.
    float current_rate() const;
    ins_rate_stats statistics() const { return m_totals.sampler().statistics(); }
    float total_kilobytes() const { return m_totals.total_kilobytes(); }
    float total_seconds() const { return m_totals.total_seconds(); }

    struct transfer; // internal: libcurl's handle and the callbacks' state; worker thread only

protected:
    float work(std::unique_ptr<ins_req_file>& in, std::unique_ptr<ins_encoded_file>& out) override;
    void worker_finished() override;
    // With several transfers: while every server of the reader is timed out (one worker sits out the time-out
    // in the penalty box), the others wait here rather than take requests that another reader could serve.
    void before_pop() override;
    // The template's loop, except that with several transfers a request taken while every server of the reader
    // has just been timed out goes back into the shared queue for another reader, as the one worker would have
    // left it there while it sat out the time-out.
    void fifo_processor_worker() override;

private:
    struct server_state {
        std::string base_url; // set once
        ins_server_timeout timeout; // workers, under m_servers_lock
        uint64_t available_at_usec = 0; // workers, under m_servers_lock; monotonic clock, the end of its time-out
    };
    // The server for the next request: the next in turn that is not timed out, or the one whose time-out ends
    // first. Under m_servers_lock.
    size_t pick_server(uint64_t now_usec);
    // With several transfers: waits (waking for a stop) until a server is out of its time-out, then picks it.
    size_t pick_free_server();
    // The wait until any server of the reader is out of its time-out; 0 when one is. Under m_servers_lock.
    float seconds_until_a_server_is_free(uint64_t now_usec) const;
    // The calling worker's transfer (each worker keeps one while it serves the stage).
    transfer& my_transfer();
    // Times the server out after a transient error of a transfer from url; returns the wait until any server of
    // the reader is out of its time-out. Takes m_servers_lock.
    float time_out_server(server_state& server, const std::string& url, const err_code_t& error);

    std::vector<server_state> m_servers; // never empty; fixed at construction
    size_t m_next_server = 0; // under m_servers_lock
    std::mutex m_servers_lock;
    ins_url_reader_options m_options;
    const installer_directory& m_manifest; // not owned
    std::vector<std::unique_ptr<transfer>> m_transfers; // one per worker, made at construction
    std::atomic<size_t> m_transfers_taken { 0 };
    const uint64_t m_serial; // this stage's own among every reader of the process
    ins_transfer_totals m_totals;
};
