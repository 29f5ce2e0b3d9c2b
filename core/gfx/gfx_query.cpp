/*
 * Holds the host-side result records of a query, merges timestamp intervals into disjoint ones and
 * turns an entry's timing marks into GPU busy time. A mark call reserves consecutive slots in the
 * entry's query, remembers them in the entry and hands the same indices back to the caller.
 * gfx_timing_read_entry waits until store_result has filled the reserved slots, feeds them mark by
 * mark into gfx_busy_intervals and scales the merged ticks to seconds. It also asserts that
 * mark_written was called for the slots the marks used. Nothing here takes a lock, so callers must
 * keep marking and reading of one entry apart.
 */
#include "core/gfx/gfx_query.h"

#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"

#include <algorithm>
#include <cinttypes>

// The records are sized once here and never resized, so a reference from get_result stays valid as
// long as the query lives.
gfx_query::gfx_query(gfx_logical_device* device, std::string_view name, uint32_t kind, uint32_t count)
    : gfx_resource(device, name)
    , m_kind(kind)
    , m_count(count)
    , m_results(count)
{
}

const gfx_query::result& gfx_query::get_result(uint32_t index) const
{
    GFX_ASSERT_MSG(index < m_count, "Query index %u outside the query's %u entries", index, m_count);
    return m_results[index];
}

void gfx_query::mark_written(uint32_t index)
{
    GFX_ASSERT_MSG(index < m_count, "Query index %u outside the query's %u entries", index, m_count);
    m_results[index].written = true;
}

void gfx_query::store_result(uint32_t index, uint64_t value)
{
    GFX_ASSERT_MSG(index < m_count, "Query index %u outside the query's %u entries", index, m_count);
    m_results[index].value = value;
    m_results[index].available = true;
}

void gfx_query::clear_result(uint32_t index)
{
    GFX_ASSERT_MSG(index < m_count, "Query index %u outside the query's %u entries", index, m_count);
    // Only the flags are lowered; the old value stays in the record, so available must be checked
    // before value is used.
    m_results[index].written = false;
    m_results[index].available = false;
}

gfx_depth_probe::gfx_depth_probe(gfx_logical_device* device, uint32_t ring_size, uint32_t second_parameter)
    : gfx_resource(device, "gfx_depth_probe")
    , m_ring_size(ring_size)
    , m_second_parameter(second_parameter)
{
}

void gfx_busy_intervals::insert(uint64_t begin, uint64_t end)
{
    if (end < begin)
        std::swap(begin, end);
    // The first interval whose end reaches the new begin, and the first whose begin lies beyond the new end:
    // everything between them overlaps or touches the new interval and merges into it.
    size_t first = 0;
    // The comparison is strict so that an interval ending exactly at begin is kept for merging.
    // With 10-20, 30-40 and 50-60 stored, inserting 20-35 gives first = 0 and last = 4; the bounds
    // widen to 10 and 40, and the set becomes 10-40, 50-60.
    while (first < m_bounds.size() && m_bounds[first + 1] < begin)
        first += 2;
    size_t last = first;
    while (last < m_bounds.size() && m_bounds[last] <= end)
        last += 2;
    if (first < last) {
        begin = std::min(begin, m_bounds[first]);
        end = std::max(end, m_bounds[last - 1]);
    }
    // When nothing overlaps, first equals last and this erases nothing; the insertion at first
    // then still keeps the bounds ascending.
    m_bounds.erase(m_bounds.begin() + std::ptrdiff_t(first), m_bounds.begin() + std::ptrdiff_t(last));
    const uint64_t pair[2] = { begin, end };
    m_bounds.insert(m_bounds.begin() + std::ptrdiff_t(first), pair, pair + 2);
}

uint64_t gfx_busy_intervals::total() const
{
    // Because the stored intervals are disjoint, ticks covered by several marks count once.
    uint64_t sum = 0;
    for (size_t i = 0; i < m_bounds.size(); i += 2)
        sum += m_bounds[i + 1] - m_bounds[i];
    return sum;
}

namespace {

bool timing_take_slots(gfx_gpu_timing_entry& entry, uint32_t needed, uint32_t& first)
{
    if (entry.pending || !entry.query)
        return false;
    // Added in 64 bits so that the sum cannot wrap and slip under the count. With 6 of 8 slots
    // used, a request for 2 reaches 8 and fits, while one for 4 reaches 10 and is refused with
    // used_count unchanged.
    const uint64_t end = uint64_t(entry.used_count) + needed;
    if (end > entry.query->count())
        return false;
    first = entry.used_count;
    entry.used_count += needed;
    return true;
}

// The result of a slot a mark refers to; one that was never produced is a broken promise of the back end.
uint64_t timing_slot_value(const gfx_query& query, uint32_t index)
{
    const gfx_query::result& result = query.get_result(index);
    if (!result.available)
        gfx_assert_msg_failed(
            "m_results[index].available", __FILE__, __LINE__, "Query needs to have a result to be read");
    return result.value;
}

}

bool gfx_timing_mark_compute(gfx_gpu_timing_entry& entry, std::string_view name, gfx_compute_timing_mark& out)
{
    uint32_t first = 0;
    // On refusal neither the entry's marks nor out has been touched.
    if (!timing_take_slots(entry, 2, first))
        return false;
    gfx_gpu_timing_mark mark;
    mark.name.assign(name);
    mark.kind = 1;
    mark.slots[0] = first;
    mark.slots[1] = first + 1;
    entry.marks.push_back(std::move(mark));
    out = gfx_compute_timing_mark { entry.query.get(), first, first + 1 };
    return true;
}

bool gfx_timing_mark_pass(gfx_gpu_timing_entry& entry, std::string_view name, gfx_pass_timing_mark& out)
{
    uint32_t first = 0;
    if (!timing_take_slots(entry, 4, first))
        return false;
    gfx_gpu_timing_mark mark;
    mark.name.assign(name);
    mark.kind = 0;
    // Slots 0 and 1 bound the pass's first interval and slots 2 and 3 its second;
    // gfx_timing_read_entry pairs them the same way.
    for (uint32_t i = 0; i < 4; ++i)
        mark.slots[i] = first + i;
    entry.marks.push_back(std::move(mark));
    out.query = entry.query.get();
    for (uint32_t i = 0; i < 4; ++i)
        out.indices[i] = first + i;
    return true;
}

bool gfx_timing_read_entry(gfx_gpu_timing_entry& entry, double& busy_seconds, std::FILE* dump)
{
    busy_seconds = 0.0;
    if (entry.used_count == 0 || !entry.query)
        return true;
    gfx_query& query = *entry.query;
    // All reserved slots are checked before any is used or cleared, so a false answer leaves the
    // entry as it was and the caller can try again later.
    for (uint32_t index = 0; index < entry.used_count; ++index) {
        if (!query.get_result(index).available)
            return false;
    }

    // The first reserved slot is the zero point of the printed table; the busy time does not
    // depend on it.
    const uint64_t t0 = timing_slot_value(query, 0);
    gfx_busy_intervals busy;
    uint32_t number = 0;
    for (const gfx_gpu_timing_mark& mark : entry.marks) {
        if (mark.kind == 1) {
            const uint64_t begin = timing_slot_value(query, mark.slots[0]);
            const uint64_t end = timing_slot_value(query, mark.slots[1]);
            // Empty or reversed regions are left out here because insert would swap reversed
            // bounds and count them as busy. They get no table number, but their slots are still
            // cleared below.
            if (begin < end) {
                busy.insert(begin, end);
                if (dump) {
                    std::fprintf(dump,
                        "%3u: %15" PRIu64 " -> %15" PRIu64 "                                     (%13" PRIu64
                        "               ns) %s\n",
                        number, begin - t0, end - t0, end - begin, mark.name.c_str());
                }
                ++number;
            }
        } else if (mark.kind == 0) {
            const uint64_t c = timing_slot_value(query, mark.slots[0]);
            const uint64_t d = timing_slot_value(query, mark.slots[1]);
            const uint64_t e = timing_slot_value(query, mark.slots[2]);
            const uint64_t f = timing_slot_value(query, mark.slots[3]);
            // Both intervals must be non-empty and the second must not end before the first
            // begins, otherwise the whole pass is left out. For c=100, d=140, e=130, f=200 the two
            // merge into 100-200, which adds 100 ticks rather than 40 + 70.
            if (f >= c && c < d && e < f) {
                busy.insert(c, d);
                busy.insert(e, f);
                if (dump) {
                    std::fprintf(dump,
                        "%3u: %15" PRIu64 " -> %15" PRIu64 ", %15" PRIu64 " -> %15" PRIu64 " (%13" PRIu64 "/%13" PRIu64
                        " ns) %s\n",
                        number, c - t0, d - t0, e - t0, f - t0, d - c, f - e, mark.name.c_str());
                }
                ++number;
            }
        } else {
            gfx_abort(__FILE__, __LINE__, "Unknown pass type");
        }
    }
    // The period is in nanoseconds per tick: 5,000,000 ticks at a period of 2 give 0.01 seconds.
    busy_seconds = double(query.timestamp_period()) * double(busy.total()) / 1000000000.0;

    for (const gfx_gpu_timing_mark& mark : entry.marks) {
        // A compute mark filled only its first two slots, so the other two must not be looked up.
        const uint32_t slot_count = mark.kind == 1 ? 2 : 4;
        for (uint32_t i = 0; i < slot_count; ++i) {
            const gfx_query::result& result = query.get_result(mark.slots[i]);
            if (!(result.written && result.available)) {
                gfx_assert_msg_failed("m_results[index].written && m_results[index].available", __FILE__, __LINE__,
                    "Query needs to have a result to be read");
            }
            // The marks and used_count stay as they are; until the owner resets them or new
            // results arrive, another read of this entry answers false because its slots are no
            // longer available.
            query.clear_result(mark.slots[i]);
        }
    }
    return true;
}
