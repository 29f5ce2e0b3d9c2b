#pragma once
// GPU queries and depth probes (interfaces the back end implements), and the device-neutral arithmetic of the
// GPU timing ring: handing out timestamp slots to timed passes and compute regions, and turning one frame's
// timestamps into the time the GPU was busy.
//
// A query object holds count result records; the back end marks a slot written when it records the query and
// stores the value (available) once the GPU has produced it. The timing ring's entries live in the device; marks
// are made on the drawing thread that records a root-queue buffer, and results are read by the device's end_frame
// on the main thread, never both for one entry at a time (an entry that is pending takes no marks).

#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_object.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class gfx_command_buffer;
class gfx_logical_device;
struct gfx_gpu_timing_entry;

enum gfx_query_kind : uint32_t {
    gfx_query_timestamp = 0,
    gfx_query_occlusion = 1,
};

class gfx_query : public gfx_resource {
public:
    struct result {
        uint64_t value = 0;
        bool written = false; // the query was recorded into a command buffer
        bool available = false; // the GPU has produced the value
    };

    gfx_query(gfx_logical_device* device, std::string_view name, uint32_t kind, uint32_t count);

    // Records a timestamp into the slot at a pipeline stage (the back end's stage numbering).
    virtual void write_timestamp(gfx_command_buffer* buffer, uint32_t index, uint32_t stage) = 0;
    virtual void begin_query(gfx_command_buffer* buffer, uint32_t index) = 0;
    virtual void end_query(gfx_command_buffer* buffer, uint32_t index) = 0;

    uint32_t kind() const { return m_kind; }
    uint32_t count() const { return m_count; }
    // Nanoseconds per timestamp tick; 1 until the back end sets the device's period.
    float timestamp_period() const { return m_timestamp_period; }
    void set_timestamp_period(float period) { m_timestamp_period = period; }

    // The result records. An index outside the query is a fatal assertion.
    const result& get_result(uint32_t index) const;
    void mark_written(uint32_t index);
    void store_result(uint32_t index, uint64_t value);
    void clear_result(uint32_t index);

private:
    uint32_t m_kind = gfx_query_timestamp;
    uint32_t m_count = 0;
    float m_timestamp_period = 1.0f;
    std::vector<result> m_results;
};

// Reads back the depth under a screen position (back end). The ring size is the number of probe records the back
// end keeps in flight; the second parameter is the back end's own.
class gfx_depth_probe : public gfx_resource {
public:
    gfx_depth_probe(gfx_logical_device* device, uint32_t ring_size, uint32_t second_parameter);

    // Asks for the depth under (x, y) of the current pass, unprojected through the 4 x 4 column-major transform.
    virtual void request_probe(int32_t x, int32_t y, const float transform[16]) = 0;
    // The latest answer: false while none has arrived.
    virtual bool read_probe(float position[3]) = 0;

    uint32_t ring_size() const { return m_ring_size; }
    uint32_t second_parameter() const { return m_second_parameter; }

private:
    uint32_t m_ring_size = 0;
    uint32_t m_second_parameter = 0;
};

// A set of disjoint busy intervals of timestamp ticks: inserting one merges it with every interval it overlaps or
// touches. Plain value.
class gfx_busy_intervals {
public:
    void insert(uint64_t begin, uint64_t end);
    // The sum of the intervals' lengths.
    uint64_t total() const;
    size_t size() const { return m_bounds.size() / 2; }

private:
    std::vector<uint64_t> m_bounds; // begin, end, begin, end ... in ascending order
};

// Timing marks on the entry that collects them. No mark (false) when the entry is pending, has no query, or the
// slots do not all fit below the query's count. A compute mark takes two slots, a pass mark four.
bool gfx_timing_mark_compute(gfx_gpu_timing_entry& entry, std::string_view name, gfx_compute_timing_mark& out);
bool gfx_timing_mark_pass(gfx_gpu_timing_entry& entry, std::string_view name, gfx_pass_timing_mark& out);

// Reads one entry's timestamps: false while some handed-out slot is not available yet. Otherwise merges every
// mark's busy intervals, writes the busy time in seconds, prints the per-mark table to dump when it is not null,
// clears the slots the marks used and answers true. An entry with no slots handed out reads as 0 seconds.
// Missing results and unknown mark kinds are fatal.
bool gfx_timing_read_entry(gfx_gpu_timing_entry& entry, double& busy_seconds, std::FILE* dump);
