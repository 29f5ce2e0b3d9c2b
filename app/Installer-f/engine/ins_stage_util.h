#pragma once
// Small pieces the install engine's stages share: the short source name their errors carry, and the framed
// block of log lines in which a stage reports a failed file. Any thread.

#include "core/installer/ins_state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The raising module's own file as errors and logs show it: its folder and name, never the build machine's
// path.
std::string ins_stage_source_name(const char* file);

// Fills an ins_task_error with this module's short source name and line.
#define INS_STAGE_FAIL(record, err, what, stage)                                                                       \
    (record).set((err), (what), (stage), ins_stage_source_name(__FILE__).c_str(), __LINE__)

// Logs at level 3: a line of 61 '-', "<heading> (<domain> - <value>): <text>", "<item_label>: <item>",
// "At: <file>:<line>" and the dashes again.
void ins_log_error_block(
    const char* category, const char* heading, const char* item_label, const ins_task_error& error);

// The chunk buffer of ins_md5_file. Its bytes are not cleared when it is made: only the pages that reads fill are
// ever touched, so a thread that hashes small files touches a few pages of it rather than all of them.
struct ins_read_buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

// The MD5 digest of the file at path, read from start to end in large chunks through buffer (the caller's, reused
// from file to file; made here on first use), so that no file is ever held whole. On failure the error is the
// system's (its text the path; a folder gives EISDIR), and out_source / out_line (each optional) name the
// failing step.
[[nodiscard]] err_code_t ins_md5_file(const std::string& path, ins_read_buffer& buffer, uint8_t digest[16],
    std::string* out_source = nullptr, int32_t* out_line = nullptr);

// One file of ins_md5_files: its path in; its digest, or the error and failing step as ins_md5_file gives them,
// out.
struct ins_md5_job {
    std::string path;
    uint8_t digest[16] = {};
    err_code_t error;
    std::string source;
    int32_t line = -1;
};

// The digests of several files, hashed side by side: as many files are open at once as MD5 has lanes on this
// processor (md5_lane_width), each read in chunks through its own part of buffer, and every lane advances in one
// pass of the vector units. Each job ends as ins_md5_file would have left it; a file that fails takes no other
// down with it. One file at a time where the processor has no lanes.
void ins_md5_files(ins_md5_job* jobs, size_t count, ins_read_buffer& buffer);

// Opens the file at path and reads its first byte, if any: a file still there and readable as one. Errors as
// ins_md5_file's.
[[nodiscard]] err_code_t ins_probe_file(
    const std::string& path, std::string* out_source = nullptr, int32_t* out_line = nullptr);

// 32 lower-case hexadecimal digits.
std::string ins_digest_hex(const uint8_t digest[16]);

// Byte buffers that travel from the readers to the decompressor and back, so that a download lands in memory
// that is already there: fresh memory costs more to touch than the bytes cost to unpack. Buffers come back empty
// with their capacity; the pool keeps at most max_idle_bytes of capacity idle and frees the rest. Any thread.
class ins_buffer_pool {
public:
    explicit ins_buffer_pool(uint64_t max_idle_bytes);
    ~ins_buffer_pool();
    ins_buffer_pool(const ins_buffer_pool&) = delete;
    ins_buffer_pool& operator=(const ins_buffer_pool&) = delete;

    // An empty buffer with room for at least `at_least` bytes: the smallest idle one that has it, else a new one.
    // A new buffer has room for the largest request so far (of those up to an eighth of max_idle_bytes; a larger
    // one gets its own size), its capacity rounded up, so that buffers are of one size and each serves any later
    // request; idle buffers too small for the request are freed then. With 0, the largest idle buffer, or none.
    std::vector<uint8_t> take(size_t at_least = 0);
    // Takes the buffer back (emptied). Past max_idle_bytes the smallest idle buffers are freed first: a large
    // one serves any later download, a small one only small ones.
    void give(std::vector<uint8_t>&& buffer);
    // Frees every idle buffer and forgets the requests' sizes: the end of an install.
    void release_idle();
    uint64_t idle_bytes() const;

private:
    struct impl;
    std::unique_ptr<impl> m;
};

// The install pipeline's pool of download buffers.
ins_buffer_pool& ins_download_buffers();
