#include "app/Installer-f/engine/ins_stage_util.h"

#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/types/digest.h"
#include "platform/file_system.h"
#include "platform/memory_status.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

std::string ins_stage_source_name(const char* file) { return fs_file_name(file); }

void ins_log_error_block(const char* category, const char* heading, const char* item_label, const ins_task_error& error)
{
    static const std::string separator(61, '-');
    debug_log_printf(3, category, "%s", separator.c_str());
    debug_log_printf(3, category, "%s (%u - %d): %s", heading, error.error.domain(), error.error.value(),
        error_to_string(error.error).c_str());
    debug_log_printf(3, category, "%s: %s", item_label, error.item.c_str());
    // The line is -1 (stored unsigned) when the failing call named no place.
    debug_log_printf(3, category, "At: %s:%d", error.source_file.c_str(), static_cast<int32_t>(error.source_line));
    debug_log_printf(3, category, "%s", separator.c_str());
}

namespace {

// Large enough that a read costs little per byte, small enough to stay in the processor's second-level cache
// while MD5 goes over it.
constexpr size_t md5_read_chunk = size_t { 256 } << 10;

// Reports a failed file operation: the error for the path, and this file and the line of the failing call in the
// caller's place (cleared to "no place" when made, for the success path).
struct file_failure {
    file_failure(const std::string& path, std::string* out_source, int32_t* out_line)
        : path(path)
        , out_source(out_source)
        , out_line(out_line)
    {
        if (out_source)
            out_source->clear();
        if (out_line)
            *out_line = -1;
    }

    err_code_t operator()(int e, int line) const
    {
        if (out_source)
            *out_source = ins_stage_source_name(__FILE__);
        if (out_line)
            *out_line = line;
        return err_from_errno(e != 0 ? e : EIO, path);
    }

    const std::string& path;
    std::string* out_source;
    int32_t* out_line;
};

} // namespace

err_code_t ins_md5_file(
    const std::string& path, ins_read_buffer& buffer, uint8_t digest[16], std::string* out_source, int32_t* out_line)
{
    const file_failure fail { path, out_source, out_line };
    if (buffer.size < md5_read_chunk) {
        buffer.bytes = std::make_unique_for_overwrite<uint8_t[]>(md5_read_chunk); // not cleared
        buffer.size = md5_read_chunk;
    }
    // Read straight from the kernel into the buffer: no stream buffer, and none of the stream library's locks,
    // which every thread's open and close would otherwise wait on.
    platform_input_file file;
    if (const int e = file.open(FILE_native_path(path)); e != 0)
        return fail(e, __LINE__);
    md5_context md5;
    md5_init(md5);
    while (true) {
        size_t got = 0;
        if (const int e = file.read(buffer.bytes.get(), buffer.size, got); e != 0)
            return fail(e, __LINE__);
        if (got == 0)
            break;
        md5_update(md5, buffer.bytes.get(), got);
    }
    md5_final(md5);
    for (int i = 0; i < 16; ++i)
        digest[i] = md5.digest[i];
    return err_no_error;
}

namespace {

// Each lane's part of the buffer: a large file is read this much at a time, and a small one in one read.
constexpr size_t md5_lane_chunk = size_t { 64 } << 10;

// One file being hashed in one lane: its bytes from begin to end in chunk are read and not yet hashed.
struct md5_lane {
    ins_md5_job* job = nullptr;
    platform_input_file file;
    md5_context md5;
    uint8_t* chunk = nullptr;
    size_t begin = 0;
    size_t end = 0;
    bool at_end = false;
};

void fail_lane(md5_lane& lane, int e, int line)
{
    ins_md5_job& job = *lane.job;
    job.error = file_failure(job.path, &job.source, &job.line)(e, line);
    lane.file.close();
    lane.job = nullptr;
}

// Brings the lane to a whole block or more of unhashed bytes: a free lane takes the next job that opens, a lane
// short of a block reads on, and a file read to its end is finished. False when the lane stays free: no job left.
bool fill_lane(md5_lane& lane, ins_md5_job* jobs, size_t count, size_t& next)
{
    while (true) {
        if (!lane.job) {
            if (next == count)
                return false;
            lane.job = &jobs[next++];
            lane.job->error = err_no_error;
            lane.job->source.clear();
            lane.job->line = -1;
            if (const int e = lane.file.open(FILE_native_path(lane.job->path)); e != 0) {
                fail_lane(lane, e, __LINE__);
                continue;
            }
            md5_init(lane.md5);
            lane.begin = lane.end = 0;
            lane.at_end = false;
        }
        const size_t pending = lane.end - lane.begin;
        if (pending >= 64)
            return true;
        if (!lane.at_end) {
            std::memmove(lane.chunk, lane.chunk + lane.begin, pending);
            lane.begin = 0;
            lane.end = pending;
            size_t got = 0;
            if (const int e = lane.file.read(lane.chunk + pending, md5_lane_chunk - pending, got); e != 0) {
                fail_lane(lane, e, __LINE__);
                continue;
            }
            lane.end += got;
            lane.at_end = got == 0;
            continue;
        }
        md5_update(lane.md5, lane.chunk + lane.begin, pending);
        md5_final(lane.md5);
        std::memcpy(lane.job->digest, lane.md5.digest, 16);
        lane.file.close();
        lane.job = nullptr;
    }
}

} // namespace

void ins_md5_files(ins_md5_job* jobs, size_t count, ins_read_buffer& buffer)
{
    const size_t width = std::min(md5_lane_width(), md5_max_lanes);
    if (width <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i)
            jobs[i].error = ins_md5_file(jobs[i].path, buffer, jobs[i].digest, &jobs[i].source, &jobs[i].line);
        return;
    }
    const size_t wanted = std::max(md5_read_chunk, width * md5_lane_chunk);
    if (buffer.size < wanted) {
        buffer.bytes = std::make_unique_for_overwrite<uint8_t[]>(wanted); // not cleared
        buffer.size = wanted;
    }
    md5_lane lanes[md5_max_lanes];
    for (size_t i = 0; i < width; ++i)
        lanes[i].chunk = buffer.bytes.get() + i * md5_lane_chunk;
    size_t next = 0;
    while (true) {
        md5_context* contexts[md5_max_lanes];
        const uint8_t* data[md5_max_lanes];
        size_t active = 0;
        size_t blocks = SIZE_MAX;
        for (size_t i = 0; i < width; ++i) {
            md5_lane& lane = lanes[i];
            if (!fill_lane(lane, jobs, count, next))
                continue;
            contexts[active] = &lane.md5;
            data[active] = lane.chunk + lane.begin;
            blocks = std::min(blocks, (lane.end - lane.begin) / 64);
            ++active;
        }
        if (active == 0)
            return;
        md5_update_lanes(contexts, data, active, blocks);
        for (md5_lane& lane : lanes)
            if (lane.job)
                lane.begin += blocks * 64;
    }
}

err_code_t ins_probe_file(const std::string& path, std::string* out_source, int32_t* out_line)
{
    const file_failure fail { path, out_source, out_line };
    platform_input_file file;
    if (const int e = file.open(FILE_native_path(path)); e != 0)
        return fail(e, __LINE__);
    unsigned char first = 0;
    size_t got = 0;
    if (const int e = file.read(&first, 1, got); e != 0)
        return fail(e, __LINE__);
    return err_no_error;
}

std::string ins_digest_hex(const uint8_t digest[16])
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[static_cast<size_t>(2 * i)] = hex[digest[i] >> 4];
        text[static_cast<size_t>(2 * i + 1)] = hex[digest[i] & 15];
    }
    return text;
}

namespace {

// A large buffer is backed by huge pages where the system gives them on request: a download lands in fresh memory
// at one fault per 2 MiB instead of one per 4 KiB page, and each such fault is dear (in a virtual machine it costs
// more than the bytes it makes room for). Sized so that the allocation, with the allocator's own header in its first
// page, fills whole huge pages: the system then places it on a huge page's boundary and every page of it can be a
// huge one. Smaller buffers are rounded to share sizes.
constexpr size_t huge_page_bytes = size_t { 2 } << 20;
constexpr size_t allocator_header_room = 4096;

size_t pooled_capacity(size_t wanted)
{
    if (wanted >= huge_page_bytes && wanted <= SIZE_MAX - 2 * huge_page_bytes)
        return (wanted + allocator_header_room + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes
            - allocator_header_room;
    constexpr size_t granule = size_t { 256 } << 10;
    return wanted > SIZE_MAX - granule ? wanted : (wanted + granule - 1) / granule * granule;
}

// Advisory: nothing changes but the pages' size, and nothing at all where the system says no.
void prefer_huge_pages(std::vector<uint8_t>& buffer)
{
    if (buffer.capacity() >= huge_page_bytes)
        platform_prefer_huge_pages(buffer.data(), buffer.capacity(), huge_page_bytes);
}

} // namespace

struct ins_buffer_pool::impl {
    mutable std::mutex lock;
    std::vector<std::vector<uint8_t>> idle;
    uint64_t idle_bytes = 0;
    uint64_t max_idle_bytes = 0;
    size_t largest_request = 0; // of those the pool sizes its buffers by
};

ins_buffer_pool::ins_buffer_pool(uint64_t max_idle_bytes)
    : m(std::make_unique<impl>())
{
    m->max_idle_bytes = max_idle_bytes;
}

ins_buffer_pool::~ins_buffer_pool() = default;

std::vector<uint8_t> ins_buffer_pool::take(size_t at_least)
{
    std::vector<std::vector<uint8_t>> stale; // released outside the lock
    size_t wanted = at_least;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        // A buffer the pool could keep several of sets the size of the new ones: past the first few downloads
        // every buffer then holds the largest of them, so any idle buffer serves any later download and memory
        // touched once is touched again instead of fresh memory beside it.
        const uint64_t class_limit = m->max_idle_bytes / 8;
        const bool in_class = at_least > 0 && at_least <= class_limit;
        if (in_class)
            m->largest_request = std::max(m->largest_request, at_least);
        size_t best = m->idle.size();
        for (size_t i = 0; i < m->idle.size(); ++i) {
            const size_t capacity = m->idle[i].capacity();
            if (best == m->idle.size()) {
                if (capacity >= at_least)
                    best = i;
            } else if (at_least == 0 ? capacity > m->idle[best].capacity()
                                     : capacity >= at_least && capacity < m->idle[best].capacity()) {
                best = i;
            }
        }
        if (best < m->idle.size()) {
            std::vector<uint8_t> buffer = std::move(m->idle[best]);
            m->idle[best] = std::move(m->idle.back());
            m->idle.pop_back();
            m->idle_bytes -= buffer.capacity();
            return buffer;
        }
        if (in_class) {
            // Idle buffers too small for this download date from before the downloads grew: kept, they would
            // sit beside the new buffer and the pool would hold memory that serves fewer and fewer downloads.
            for (size_t i = 0; i < m->idle.size();) {
                if (m->idle[i].capacity() < at_least) {
                    m->idle_bytes -= m->idle[i].capacity();
                    stale.push_back(std::move(m->idle[i]));
                    m->idle[i] = std::move(m->idle.back());
                    m->idle.pop_back();
                } else {
                    ++i;
                }
            }
            wanted = m->largest_request;
        }
    }
    std::vector<uint8_t> buffer;
    if (wanted > 0) {
        buffer.reserve(pooled_capacity(wanted));
        prefer_huge_pages(buffer);
    }
    return buffer;
}

void ins_buffer_pool::give(std::vector<uint8_t>&& buffer)
{
    std::vector<uint8_t> taken = std::move(buffer);
    buffer = {};
    taken.clear();
    if (taken.capacity() == 0 || taken.capacity() > m->max_idle_bytes)
        return;
    std::vector<std::vector<uint8_t>> freed; // released outside the lock
    {
        std::lock_guard<std::mutex> guard(m->lock);
        while (m->idle_bytes + taken.capacity() > m->max_idle_bytes) {
            size_t smallest = 0;
            for (size_t i = 1; i < m->idle.size(); ++i)
                if (m->idle[i].capacity() < m->idle[smallest].capacity())
                    smallest = i;
            if (m->idle.empty() || m->idle[smallest].capacity() >= taken.capacity())
                return; // this one is the smallest: it goes, freed as it leaves scope (after the lock)
            m->idle_bytes -= m->idle[smallest].capacity();
            freed.push_back(std::move(m->idle[smallest]));
            m->idle[smallest] = std::move(m->idle.back());
            m->idle.pop_back();
        }
        m->idle_bytes += taken.capacity();
        m->idle.push_back(std::move(taken));
    }
}

void ins_buffer_pool::release_idle()
{
    std::vector<std::vector<uint8_t>> freed; // released outside the lock
    {
        std::lock_guard<std::mutex> guard(m->lock);
        freed.swap(m->idle);
        m->idle_bytes = 0;
        m->largest_request = 0;
    }
}

uint64_t ins_buffer_pool::idle_bytes() const
{
    std::lock_guard<std::mutex> guard(m->lock);
    return m->idle_bytes;
}

ins_buffer_pool& ins_download_buffers()
{
    // Idle capacity for every archive the pipeline can hold at once (a dozen transfers, the downloaded queue's
    // 24 MiB and one archive per decompressor worker, at a few MiB each): the turnover between the decompressor
    // and the readers. Any less, and each time the pipeline drains and fills again the buffers given back past
    // the limit are freed and as many fresh ones mapped and touched. The pool never holds more than was in use
    // at once, and the pipeline empties it when it ends.
    static ins_buffer_pool pool(uint64_t { 128 } << 20);
    return pool;
}
