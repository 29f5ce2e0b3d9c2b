/*
 * Sub-allocates buffer and image ranges ("pages") from large Vulkan memory objects ("blocks"),
 * grouped into one block list per memory type plus one for a created pool. A request goes to a
 * list, which looks for room in its blocks, then makes a new block, and may end with a memory
 * object made for that request alone. Heap totals are atomics checked against a limit and, on
 * request, a budget. Blocks and pages are guarded by their list's mutex, and the pool table's
 * mutex is taken before a list's. Defragmentation runs in passes: begin proposes moves, the caller
 * copies the contents, and end commits them.
 */
#include "core/gfx/Vulkan/gfx_vk_allocator.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_device_memory.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace gfx_vk_allocator_internal {

struct block;
struct block_list;

} // namespace gfx_vk_allocator_internal

using gfx_vk_allocator_internal::block;
using gfx_vk_allocator_internal::block_list;

// The handle a caller holds for one range. Its address stays the same when defragmentation moves
// the range; only owner and offset change, so places read earlier have to be read again through
// page_info after a pass.
class gfx_vk_allocator_page {
public:
    block_list* list = nullptr; // fixed for the page's life
    block* owner = nullptr; // null for dedicated memory; changes only when a move ends, under the list's mutex
    VkDeviceMemory dedicated_memory = VK_NULL_HANDLE;
    // Start of the page's own memory object, set while map_count is above zero. A page in a block
    // uses the block's mapping plus its offset instead.
    void* dedicated_mapped = nullptr;
    // Start of the range inside the owner block, and also its key in the block's page map, so it
    // may only change while the page is out of that map. Stays 0 for dedicated memory.
    VkDeviceSize offset = 0;
    // The size from the request, not rounded up to the alignment. Any padding lost to alignment
    // shows up as a gap between pages.
    VkDeviceSize size = 0;
    VkDeviceSize alignment = 1; // what it was asked with; a move keeps it
    gfx_vk_resource_kind kind = gfx_vk_resource_kind::unknown;
    // References this page holds on its mapping. For a page in a block they are also part of the
    // block's own count, so freeing or moving the page has to take exactly this many off the
    // block.
    uint32_t map_count = 0; // the persistent mapping counts as one
    // Defragmentation: the page is the source of a move of the open pass, or a move's new place; a source freed
    // while its move is open keeps its object until the pass ends, so the pass can tell.
    bool move_source = false;
    // A placeholder that keeps the target range occupied while a pass is open. It is deleted when
    // the pass ends, and the source page then takes over its place.
    bool move_destination = false;
    // Tells the end of the pass that the range is already gone and only the page object is left to
    // delete.
    bool freed_during_move = false;
    // Compared with the run number of the context. Runs count from 1, so the initial 0 matches
    // none, and a later run offers the page again without any reset.
    uint32_t ignored_in_run = 0; // the run in which the caller declined to move it
};

namespace gfx_vk_allocator_internal {

// One VkDeviceMemory shared by many pages. The gaps are not stored; they are whatever lies between
// neighbouring entries of the page map. The block does not own its page objects.
struct block {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    // Taken from the list's counter, so it stays the same when blocks before this one are erased
    // and the indices shift. The statistics text shows it.
    uint32_t id = 0;
    std::map<VkDeviceSize, gfx_vk_allocator_page*> pages; // by offset
    // Sum of the sizes of the pages in the map, kept current by place and unplace; alignment
    // padding is not included.
    VkDeviceSize allocated_bytes = 0;
    // Host address of the block's first byte, null while map_count is 0. The whole block is mapped
    // once and pages add their offset.
    void* mapped = nullptr;
    // Sum of the references of the pages inside. Vulkan does not allow mapping a memory object
    // that is already mapped, so pages share one mapping and the last reference unmaps it.
    uint32_t map_count = 0;
};

// The blocks and dedicated memory of one memory type, either the default list of that type or the
// list of a pool. Type, heap and sizes are set before the list is in use and stay fixed, so they
// are read without the mutex; the blocks, the pages and the block id counter need it.
struct block_list {
    std::mutex mutex;
    uint32_t memory_type = 0;
    uint32_t heap = 0;
    gfx_vk_allocator_pool* pool = nullptr; // null for a default list
    // Pages are stacked: a new one goes above the last page of a block, and holes below it are not
    // filled. Defragmentation leaves such lists alone.
    bool linear = false;
    // Treats the granularity as 1 for this list, so buffers and optimally tiled images may become
    // direct neighbours on one granularity page.
    bool ignore_granularity = false;
    bool fixed_block_size = false; // a pool that asked for a block size: every block has it, nothing dedicated
    // The exact size of each block when fixed_block_size is set, otherwise the largest size
    // new_block tries. Without a fixed size, requests above half of it get dedicated memory.
    VkDeviceSize block_size = 0;
    // Blocks made when the pool is created; the trimming after frees and after passes never goes
    // below this number.
    size_t min_blocks = 0;
    size_t max_blocks = 0; // 0: no limit
    // Lower bound for the alignment of pages in this list; the larger of this and the resource's
    // own requirement is used.
    VkDeviceSize min_alignment = 1;
    uint32_t next_block_id = 0;
    // In order of creation. The order matters: allocation takes the first block with room and
    // defragmentation moves pages towards the front, so the last blocks tend to run empty.
    std::vector<std::unique_ptr<block>> blocks;
    // Pages with a memory object of their own. They sit in no block, so passes do not consider
    // them, but release_all and the statistics need to find them here.
    std::set<gfx_vk_allocator_page*> dedicated;
};

} // namespace gfx_vk_allocator_internal

// A block list with its own settings. Pages point into the list member, so the object is held
// through a unique_ptr and its address does not change when the pool table grows.
class gfx_vk_allocator_pool {
public:
    block_list list;
    std::string name; // guarded by list.mutex
    uint32_t id = 0;
    gfx_vk_pool_create_flags flags = 0;
};

// One defragmentation run, from begin_defragmentation to end_defragmentation. It carries the lists
// to work on, the moves of the open pass and the totals over the passes so far.
class gfx_vk_defragmentation_context {
public:
    gfx_vk_defragmentation_info info {};
    uint32_t run = 0;
    // Borrowed pointers: one pool's list, or the default lists when no pool was named.
    std::vector<block_list*> lists;
    // The begin call hands out a pointer into this vector, so it is not changed until the pass
    // ends and clears it.
    std::vector<gfx_vk_defragmentation_move> moves;
    gfx_vk_defragmentation_stats stats {};
    // Set only when a pass proposed at least one move. Beginning a second pass is refused while it
    // is set.
    bool pass_open = false;
};

namespace gfx_vk_allocator_internal {

constexpr VkDeviceSize mebibyte = 1024 * 1024;
constexpr VkDeviceSize default_large_heap_block_size = 256 * mebibyte;
// Heaps up to 1 GiB get blocks of an eighth of the heap instead of the large block size, so a 256
// MiB heap uses 32 MiB blocks.
constexpr VkDeviceSize small_heap_limit = 1024 * mebibyte;

// Works for alignments that are not a power of two. For 100 and 64 it gives (100 + 63) / 64 * 64 =
// 128. The addition can wrap near the top of the range, which fit_in_gap checks for.
VkDeviceSize align_up(VkDeviceSize value, VkDeviceSize alignment)
{
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// The counterpart that rounds towards zero: 100 with alignment 64 gives 64. Used for the start of
// a flushed or invalidated range.
VkDeviceSize align_down(VkDeviceSize value, VkDeviceSize alignment)
{
    return alignment <= 1 ? value : value / alignment * alignment;
}

// Two neighbours conflict when one is optimally tiled and the other is not; contents of unknown kind are kept
// apart from any other kind, since they may be either.
bool kinds_conflict(gfx_vk_resource_kind a, gfx_vk_resource_kind b)
{
    using kind = gfx_vk_resource_kind;
    // With an unknown on either side this comes out true, even for two unknowns, since one could
    // be a buffer and the other an optimal image.
    if (a == kind::unknown || b == kind::unknown)
        return a != b || a == kind::unknown;
    // Buffers and linear images count as the same side, so a buffer next to a linear image does
    // not conflict, while either next to an optimal image does.
    return (a == kind::image_optimal) != (b == kind::image_optimal);
}

// Whether the last byte of one range and the first byte of the next lie on the same granularity page.
bool on_same_page(VkDeviceSize last_byte, VkDeviceSize first_byte, VkDeviceSize granularity)
{
    // With a granularity of 1024, bytes 1023 and 1024 are on pages 0 and 1 and may hold
    // conflicting kinds; bytes 1500 and 1536 are both on page 1 and may not.
    return last_byte / granularity == first_byte / granularity;
}

// The result of a search. A null where means nothing has fitted yet, which is what callers test.
struct placement {
    block* where = nullptr;
    VkDeviceSize offset = 0;
    VkDeviceSize gap = 0; // size of the free range used; the smallest one wins
};

// The lowest offset in [gap_begin, gap_end) that fits a range of the size and kind between the two neighbours
// (either may be null). Answers false when none fits.
bool fit_in_gap(VkDeviceSize gap_begin, VkDeviceSize gap_end, const gfx_vk_allocator_page* before,
    const gfx_vk_allocator_page* after, VkDeviceSize size, VkDeviceSize alignment, gfx_vk_resource_kind kind,
    VkDeviceSize granularity, VkDeviceSize* offset)
{
    // Example with alignment 256 and granularity 1024: a gap starting at 1500 gives 1536. If the
    // page before ends at byte 1499 and conflicts, both are on granularity page 1, so the start
    // moves up to 2048.
    VkDeviceSize at = align_up(gap_begin, alignment);
    if (granularity > 1 && before && kinds_conflict(before->kind, kind)
        && on_same_page(before->offset + before->size - 1, at, granularity))
        at = align_up(at, std::max(alignment, granularity));
    // The first test catches a start that wrapped around while being rounded up. The second keeps
    // gap_end - at from going below zero in unsigned arithmetic, so the order of the tests
    // matters.
    if (at < gap_begin || at > gap_end || gap_end - at < size)
        return false;
    // A conflict with the page after cannot be cured by shifting: the start is already the lowest
    // possible, and a higher one only brings the end closer to that page. The gap is given up.
    if (granularity > 1 && after && kinds_conflict(kind, after->kind)
        && on_same_page(at + size - 1, after->offset, granularity))
        return false;
    *offset = at;
    return true;
}

// Where a range fits in a block. A linear block only takes ranges above its last page; an ordinary block uses the
// smallest gap that fits. limit_end bounds the end of the range (defragmentation only moves pages downwards).
bool find_in_block(const block& b, bool linear, VkDeviceSize size, VkDeviceSize alignment, gfx_vk_resource_kind kind,
    VkDeviceSize granularity, VkDeviceSize limit_end, placement* best)
{
    // For an ordinary allocation limit_end is the block's size and changes nothing.
    // Defragmentation within one block passes the page's own offset, so the new range ends before
    // the old one begins.
    const VkDeviceSize block_end = std::min(b.size, limit_end);
    bool found = false;
    auto consider = [&](VkDeviceSize begin, VkDeviceSize end, const gfx_vk_allocator_page* before,
                        const gfx_vk_allocator_page* after) {
        // Cuts a gap that crosses the limit; a gap wholly above it becomes empty and is dropped by
        // the next test. The neighbour after the gap is still passed on, which can only make the
        // conflict check stricter.
        if (end > block_end)
            end = block_end;
        if (begin >= end)
            return;
        VkDeviceSize at = 0;
        if (!fit_in_gap(begin, end, before, after, size, alignment, kind, granularity, &at))
            return;
        const VkDeviceSize gap = end - begin;
        // The strict comparison keeps the lower gap when two have the same size. The found flag is
        // needed because best->gap starts at 0, which no gap would beat.
        if (!found || gap < best->gap) {
            // The search takes a const block since it changes nothing; callers need a mutable
            // pointer to place the page, and they hold the list's mutex.
            best->where = const_cast<block*>(&b);
            best->offset = at;
            best->gap = gap;
            found = true;
        }
    };
    if (linear) {
        // Only the space above the last page counts. With pages at 0 to 99 and 100 to 199, freeing
        // the first one gives no room until the second is freed too.
        const gfx_vk_allocator_page* last = b.pages.empty() ? nullptr : b.pages.rbegin()->second;
        consider(last ? last->offset + last->size : 0, b.size, last, nullptr);
        return found;
    }
    // Walks the pages in offset order; the cursor is the end of the previous page, so the range
    // from the cursor to the next page's offset is the gap between them. Touching pages give an
    // empty range, which consider skips.
    VkDeviceSize cursor = 0;
    const gfx_vk_allocator_page* before = nullptr;
    for (const auto& [offset, page] : b.pages) {
        consider(cursor, offset, before, page);
        cursor = offset + page->size;
        before = page;
    }
    // The tail above the last page, or the whole block when it has no pages.
    consider(cursor, b.size, before, nullptr);
    return found;
}

const char* kind_name(gfx_vk_resource_kind kind)
{
    switch (kind) {
    case gfx_vk_resource_kind::buffer:
        return "BUFFER";
    case gfx_vk_resource_kind::image_linear:
        return "IMAGE_LINEAR";
    case gfx_vk_resource_kind::image_optimal:
        return "IMAGE_OPTIMAL";
    case gfx_vk_resource_kind::unknown:
        break;
    }
    return "UNKNOWN";
}

// Merges one set of statistics into another. A minimum means nothing when its count is 0, so the
// minimums need to know which side was empty, while sums and maximums can be combined directly.
void add_to(gfx_vk_detailed_statistics& into, const gfx_vk_detailed_statistics& from)
{
    into.statistics.block_count += from.statistics.block_count;
    into.statistics.allocation_count += from.statistics.allocation_count;
    into.statistics.block_bytes += from.statistics.block_bytes;
    into.statistics.allocation_bytes += from.statistics.allocation_bytes;
    auto merge_min = [](VkDeviceSize& a, VkDeviceSize b, bool a_empty, bool b_empty) {
        if (b_empty)
            return;
        a = a_empty ? b : std::min(a, b);
    };
    // The counts have already been added here, so equality means the target had none before: 0 + 2
    // equals 2, but 3 + 2 does not. When the source is empty too, merge_min returns before this
    // value is used.
    const bool into_no_pages = into.statistics.allocation_count == from.statistics.allocation_count;
    merge_min(into.allocation_size_min, from.allocation_size_min, into_no_pages, from.statistics.allocation_count == 0);
    into.allocation_size_max = std::max(into.allocation_size_max, from.allocation_size_max);
    // Here the emptiness is read before the count is added, so this line has to stay above the
    // addition to unused_range_count.
    const bool into_no_gaps = into.unused_range_count == 0;
    merge_min(into.unused_range_size_min, from.unused_range_size_min, into_no_gaps, from.unused_range_count == 0);
    into.unused_range_count += from.unused_range_count;
    into.unused_range_size_max = std::max(into.unused_range_size_max, from.unused_range_size_max);
}

void add_page(gfx_vk_detailed_statistics& s, VkDeviceSize size)
{
    // The count is tested before it is raised: for the first page the minimum is still the initial
    // value and is replaced rather than compared.
    s.allocation_size_min = s.statistics.allocation_count == 0 ? size : std::min(s.allocation_size_min, size);
    s.allocation_size_max = std::max(s.allocation_size_max, size);
    ++s.statistics.allocation_count;
    s.statistics.allocation_bytes += size;
}

void add_gap(gfx_vk_detailed_statistics& s, VkDeviceSize size)
{
    // Touching pages and a full block produce gaps of size 0, which are not counted as free
    // ranges.
    if (size == 0)
        return;
    s.unused_range_size_min = s.unused_range_count == 0 ? size : std::min(s.unused_range_size_min, size);
    s.unused_range_size_max = std::max(s.unused_range_size_max, size);
    ++s.unused_range_count;
}

// Statistics of one list; its mutex is held by the caller.
gfx_vk_detailed_statistics list_statistics(const block_list& list)
{
    gfx_vk_detailed_statistics s;
    for (const auto& b : list.blocks) {
        ++s.statistics.block_count;
        s.statistics.block_bytes += b->size;
        VkDeviceSize cursor = 0;
        for (const auto& [offset, page] : b->pages) {
            // The offset is never below the cursor because pages in a block do not overlap and the
            // map is sorted by offset. New places of an open move are in the map as well and count
            // as pages here.
            add_gap(s, offset - cursor);
            add_page(s, page->size);
            cursor = offset + page->size;
        }
        add_gap(s, b->size - cursor);
    }
    for (const gfx_vk_allocator_page* page : list.dedicated) {
        // Dedicated memory counts as one block and one page of the same size, with no gap.
        ++s.statistics.block_count;
        s.statistics.block_bytes += page->size;
        add_page(s, page->size);
    }
    return s;
}

// A small JSON writer: the statistics text must parse, including pool names with quotes or control characters.
class json_writer {
public:
    // A null key is for elements of an array and for the root object; inside an object the caller
    // has to give one. Begin and end calls must pair up, since the writer does not check the
    // nesting.
    void begin_object(const char* key = nullptr) { open(key, '{'); }
    void end_object() { close('}'); }
    void begin_array(const char* key = nullptr) { open(key, '['); }
    void end_array() { close(']'); }
    void number(const char* key, uint64_t value)
    {
        prefix(key);
        m_text += std::to_string(value);
    }
    void boolean(const char* key, bool value)
    {
        prefix(key);
        m_text += value ? "true" : "false";
    }
    void string(const char* key, const std::string& value)
    {
        prefix(key);
        quote(value);
    }
    // Moves the text out, so the writer is finished after this call.
    std::string take() { return std::move(m_text); }

private:
    void open(const char* key, char bracket)
    {
        // The prefix belongs to the enclosing level and has to be written before the new level is
        // pushed; otherwise the comma state of the wrong level would be read and changed.
        prefix(key);
        m_text += bracket;
        m_first.push_back(true);
    }
    void close(char bracket)
    {
        m_text += bracket;
        m_first.pop_back();
    }
    // Writes what goes before a value: a comma unless it is the first one of its level, then the
    // key. With nothing open, as for the root object, no comma state exists and none is needed.
    void prefix(const char* key)
    {
        if (!m_first.empty()) {
            if (!m_first.back())
                m_text += ',';
            m_first.back() = false;
        }
        if (key) {
            quote(key);
            m_text += ':';
        }
    }
    void quote(const std::string& value)
    {
        m_text += '"';
        for (const char c : value) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // would pass the test for control characters. As unsigned values they are copied
            // through, so UTF-8 names keep their bytes.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                m_text += '\\';
                m_text += c;
            } else if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", u);
                m_text += escaped;
            } else {
                m_text += c;
            }
        }
        m_text += '"';
    }

    std::string m_text;
    // One entry per open bracket, true until that level has received its first element. This is
    // how commas end up between elements and not before the first.
    std::vector<bool> m_first;
};

void write_statistics(json_writer& json, const char* key, const gfx_vk_detailed_statistics& s)
{
    json.begin_object(key);
    json.number("BlockCount", s.statistics.block_count);
    json.number("BlockBytes", s.statistics.block_bytes);
    json.number("AllocationCount", s.statistics.allocation_count);
    json.number("AllocationBytes", s.statistics.allocation_bytes);
    json.number("UnusedRangeCount", s.unused_range_count);
    // Minimum and maximum are left out when nothing was counted, because the initial values would
    // read like real sizes.
    if (s.statistics.allocation_count > 0) {
        json.number("AllocationSizeMin", s.allocation_size_min);
        json.number("AllocationSizeMax", s.allocation_size_max);
    }
    if (s.unused_range_count > 0) {
        json.number("UnusedRangeSizeMin", s.unused_range_size_min);
        json.number("UnusedRangeSizeMax", s.unused_range_size_max);
    }
    json.end_object();
}

// Lists the names of the set bits in table order; bits without an entry in the table are not
// shown.
void write_flags(json_writer& json, uint32_t flags, const std::pair<uint32_t, const char*>* names, size_t count)
{
    json.begin_array("Flags");
    for (size_t i = 0; i < count; ++i)
        if (flags & names[i].first)
            json.string(nullptr, names[i].second);
    json.end_array();
}

// The blocks and dedicated memory of one list, page by page; the list's mutex is held by the caller.
void write_detailed_map(json_writer& json, const block_list& list)
{
    json.begin_array("Blocks");
    for (const auto& b : list.blocks) {
        json.begin_object();
        json.number("Id", b->id);
        json.number("TotalBytes", b->size);
        json.number("UnusedBytes", b->size - b->allocated_bytes);
        json.number("MapReferences", b->map_count);
        json.begin_array("Suballocations");
        VkDeviceSize cursor = 0;
        // Writes the free range from the cursor up to the given end, if there is one. The lambda
        // sees the current cursor, so it has to be called before the cursor moves past the page.
        auto gap = [&](VkDeviceSize end) {
            if (end <= cursor)
                return;
            json.begin_object();
            json.number("Offset", cursor);
            json.string("Type", "FREE");
            json.number("Size", end - cursor);
            json.end_object();
        };
        for (const auto& [offset, page] : b->pages) {
            gap(offset);
            json.begin_object();
            json.number("Offset", offset);
            json.string("Type", kind_name(page->kind));
            json.number("Size", page->size);
            json.end_object();
            cursor = offset + page->size;
        }
        gap(b->size);
        json.end_array();
        json.end_object();
    }
    json.end_array();
    json.begin_array("DedicatedAllocations");
    for (const gfx_vk_allocator_page* page : list.dedicated) {
        json.begin_object();
        json.string("Type", kind_name(page->kind));
        json.number("Size", page->size);
        json.end_object();
    }
    json.end_array();
}

} // namespace gfx_vk_allocator_internal

using namespace gfx_vk_allocator_internal;

// All data of the allocator, split by how it is guarded: values fixed after construction need no
// lock, heap totals are atomic, and the pool table and the driver's budget numbers have a mutex
// each.
struct gfx_vk_allocator_state {
    VkPhysicalDeviceMemoryProperties properties {};
    // Raised to at least 1 by the constructor, as is the atom size, so the divisions by them are
    // always valid.
    VkDeviceSize granularity = 1;
    VkDeviceSize atom = 1;
    VkDeviceSize large_heap_block_size = default_large_heap_block_size;
    // The heap's size, or a smaller limit given at creation. reserve keeps block_bytes at or below
    // it.
    VkDeviceSize heap_limit[VK_MAX_MEMORY_HEAPS] {};
    bool use_budget = false;
    VkMemoryAllocateFlags allocate_flags = 0;

    // Indexed by memory type. Entries past the device's type count stay null, which is why loops
    // over the whole array test for null.
    std::unique_ptr<block_list> default_lists[VK_MAX_MEMORY_TYPES];

    // The pool table; a pool's own contents are guarded by its list's mutex. Lock order: pools_mutex before any
    // list mutex.
    mutable std::mutex pools_mutex;
    std::vector<std::unique_ptr<gfx_vk_allocator_pool>> pools;
    // Shown in the statistics text. Counts up from 1, and the id of a destroyed pool is not given
    // to another.
    uint32_t next_pool_id = 1;

    // Per heap, what the allocator holds; changed with atomics so that budget checks need no lock of their own.
    std::atomic<VkDeviceSize> block_bytes[VK_MAX_MEMORY_HEAPS] {};
    // Sum of the page sizes. While a pass is open, a moving page counts twice, once for its old
    // place and once for the reserved new one.
    std::atomic<VkDeviceSize> allocation_bytes[VK_MAX_MEMORY_HEAPS] {};
    // Memory objects held, dedicated ones included, since both kinds come through new_memory and
    // leave through release_memory.
    std::atomic<uint32_t> block_count[VK_MAX_MEMORY_HEAPS] {};
    std::atomic<uint32_t> allocation_count[VK_MAX_MEMORY_HEAPS] {};

    // The driver's numbers from the last read, and our block bytes at that moment, so the usage in between can be
    // kept current from our own changes.
    mutable std::mutex budget_mutex;
    VkDeviceSize driver_usage[VK_MAX_MEMORY_HEAPS] {};
    VkDeviceSize driver_budget[VK_MAX_MEMORY_HEAPS] {};
    // Taken together with the driver's usage, because the usage shown later is that number plus
    // the change in block_bytes since this moment.
    VkDeviceSize block_bytes_at_read[VK_MAX_MEMORY_HEAPS] {};
    std::atomic<uint32_t> frame_index { 0 };

    // Lets only one run exist at a time. Set by begin_defragmentation and cleared when the run
    // ends or could not start.
    std::atomic<bool> defragmenting { false };
    uint32_t defragmentation_runs = 0;
};

namespace {

// Usage and budget of a heap for the given block bytes; state.budget_mutex is held by the caller.
void heap_usage_and_budget(
    const gfx_vk_allocator_state& s, uint32_t heap, VkDeviceSize block_bytes, VkDeviceSize* usage, VkDeviceSize* budget)
{
    // Example in MiB: the driver reported 500 while we held 200. Holding 260 now gives 560,
    // holding 150 gives 450. Without driver numbers the usage is only our own blocks and the
    // budget is 80 percent of the limit; for a limit of 1003 bytes that is 100 * 8 + 3 * 8 / 10 =
    // 802, divided first so that large limits do not overflow.
    if (s.use_budget) {
        // What the driver saw plus what we took since; what we gave back since comes off, never below zero.
        const VkDeviceSize base = s.driver_usage[heap] + block_bytes;
        *usage = base > s.block_bytes_at_read[heap] ? base - s.block_bytes_at_read[heap] : 0;
        *budget = std::min(s.driver_budget[heap], s.heap_limit[heap]);
    } else {
        *usage = block_bytes;
        *budget = s.heap_limit[heap] / 10 * 8 + s.heap_limit[heap] % 10 * 8 / 10;
    }
}

} // namespace

// The private operations, kept out of the header as free functions over the state.
namespace gfx_vk_allocator_internal {

// Two references and no data of its own, so public methods create one on the spot. Functions that
// take a list expect its mutex to be held, except allocate, which takes it itself.
struct ops {
    gfx_vk_allocator_state& s;
    gfx_vk_device_memory& memory;

    bool host_visible(uint32_t type) const
    {
        return (s.properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    }
    bool host_coherent(uint32_t type) const
    {
        return (s.properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    }

    // The maximum with 1 keeps the size above zero for a heap smaller than 8 bytes, since
    // new_block and the dedicated test build on it.
    VkDeviceSize preferred_block_size(uint32_t heap) const
    {
        const VkDeviceSize heap_size = s.properties.memoryHeaps[heap].size;
        return heap_size <= small_heap_limit ? std::max<VkDeviceSize>(heap_size / 8, 1) : s.large_heap_block_size;
    }

    // Takes size bytes of new device memory for the heap from the limit and, when asked, from the budget. Answers
    // false (and takes nothing) when either would be exceeded.
    bool reserve(uint32_t heap, VkDeviceSize size, bool within_budget)
    {
        // The total is raised before the memory is requested from the device, so two threads
        // cannot both pass the check and go over the limit together.
        VkDeviceSize current = s.block_bytes[heap].load();
        for (;;) {
            // Testing for current above the limit first keeps the subtraction from wrapping. The
            // remainder is compared with size instead of adding size to current, which could
            // overflow for a huge request.
            if (current > s.heap_limit[heap] || s.heap_limit[heap] - current < size)
                return false;
            if (within_budget) {
                VkDeviceSize usage = 0;
                VkDeviceSize budget = 0;
                {
                    std::lock_guard lock(s.budget_mutex);
                    heap_usage_and_budget(s, heap, current, &usage, &budget);
                }
                if (usage > budget || budget - usage < size)
                    return false;
            }
            // Succeeds only if no other thread changed the total since it was read. Otherwise
            // current receives the new value and both checks run again with it.
            if (s.block_bytes[heap].compare_exchange_weak(current, current + size))
                return true;
        }
    }

    void unreserve(uint32_t heap, VkDeviceSize size) { s.block_bytes[heap].fetch_sub(size); }

    // New device memory of the list's type, within limit and (when asked) budget.
    VkResult new_memory(const block_list& list, VkDeviceSize size, bool within_budget, VkDeviceMemory* out)
    {
        if (!reserve(list.heap, size, within_budget))
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        const VkResult result = memory.allocate(list.memory_type, size, s.allocate_flags, out);
        if (result != VK_SUCCESS) {
            // The reservation has to be undone by hand on failure, or the heap would look fuller
            // with each failed attempt.
            unreserve(list.heap, size);
            *out = VK_NULL_HANDLE;
            // A result other than VK_SUCCESS can also be a positive status code. It is turned into
            // an error, so callers that look for negative values do not mistake it for success.
            return result < 0 ? result : VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        s.block_count[list.heap].fetch_add(1);
        return VK_SUCCESS;
    }

    void release_memory(const block_list& list, VkDeviceMemory handle, VkDeviceSize size)
    {
        // The memory goes back to the device before the totals drop, so block_bytes does not read
        // lower than what is really held in between.
        memory.free(handle);
        s.block_count[list.heap].fetch_sub(1);
        unreserve(list.heap, size);
    }

    // A new block for the list (mutex held). Block sizes start at an eighth of the preferred size and double with
    // each new block, so a type that holds little takes little; a block that cannot be had is retried smaller.
    block* new_block(block_list& list, VkDeviceSize needed, bool within_budget, VkResult* result)
    {
        *result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        if (list.max_blocks && list.blocks.size() >= list.max_blocks)
            return nullptr;
        std::vector<VkDeviceSize> sizes;
        if (list.fixed_block_size) {
            // A fixed size cannot be stretched, so a larger request is refused before any device
            // memory is taken.
            if (needed > list.block_size)
                return nullptr;
            sizes.push_back(list.block_size);
        } else {
            // Example with 256 MiB preferred and a small request: with no blocks the size is
            // halved three times to 32 MiB. Once a 32 MiB block exists, halving stops at 64
            // because 32 is not larger than it; then 128, then 256.
            VkDeviceSize largest = 0;
            for (const auto& b : list.blocks)
                largest = std::max(largest, b->size);
            VkDeviceSize size = list.block_size;
            for (int i = 0; i < 3; ++i) {
                const VkDeviceSize half = size / 2;
                // The second condition leaves the new block at least twice as large as the
                // request, so one page does not fill it: a 100 MiB request is not started at 128
                // MiB but at 256.
                if (half > largest && half >= needed * 2)
                    size = half;
            }
            // Up to four sizes, each half of the one before, ending before one too small for the
            // request. For 100 MiB needed from 256 these are 256 and 128.
            for (int i = 0; i < 4 && size >= needed; ++i, size /= 2)
                sizes.push_back(size);
        }
        for (const VkDeviceSize size : sizes) {
            VkDeviceMemory handle = VK_NULL_HANDLE;
            *result = new_memory(list, size, within_budget, &handle);
            if (*result != VK_SUCCESS)
                continue;
            auto b = std::make_unique<block>();
            b->memory = handle;
            b->size = size;
            // The id is taken only after the memory was obtained, so failed attempts leave no
            // holes in the numbering.
            b->id = list.next_block_id++;
            list.blocks.push_back(std::move(b));
            return list.blocks.back().get();
        }
        // The result holds the error of the last size tried.
        return nullptr;
    }

    VkResult map_block(block& b, uint32_t references)
    {
        // A page that was never mapped passes 0 and must not cause a mapping.
        if (references == 0)
            return VK_SUCCESS;
        // Only the first reference calls the driver. On failure neither the count nor the pointer
        // has changed, so the caller has nothing to undo here.
        if (b.map_count == 0) {
            void* data = nullptr;
            const VkResult result = memory.map(b.memory, &data);
            if (result != VK_SUCCESS || !data)
                return VK_ERROR_MEMORY_MAP_FAILED;
            b.mapped = data;
        }
        b.map_count += references;
        return VK_SUCCESS;
    }

    void unmap_block(block& b, uint32_t references)
    {
        if (references == 0 || b.map_count == 0)
            return;
        // Never takes off more than there is, which would wrap the unsigned count and leave the
        // block mapped for good.
        b.map_count -= std::min(references, b.map_count);
        if (b.map_count == 0) {
            memory.unmap(b.memory);
            b.mapped = nullptr;
        }
    }

    // Enters the page in the block's map and sets the page's own record of its place. The range
    // must be free: emplace does not replace an entry that already has the same offset.
    void place(block& b, gfx_vk_allocator_page* page, VkDeviceSize offset)
    {
        page->owner = &b;
        page->offset = offset;
        b.pages.emplace(offset, page);
        b.allocated_bytes += page->size;
    }

    // Needs owner and offset to still name the old place, so it has to run before either changes.
    // It leaves both as they are.
    void unplace(gfx_vk_allocator_page* page)
    {
        block& b = *page->owner;
        b.pages.erase(page->offset);
        b.allocated_bytes -= page->size;
    }

    void count_page(uint32_t heap, VkDeviceSize size)
    {
        s.allocation_bytes[heap].fetch_add(size);
        s.allocation_count[heap].fetch_add(1);
    }

    // Kept apart from place and unplace, because a committed move changes a page's place but not
    // the number of live pages.
    void uncount_page(uint32_t heap, VkDeviceSize size)
    {
        s.allocation_bytes[heap].fetch_sub(size);
        s.allocation_count[heap].fetch_sub(1);
    }

    void destroy_block(block_list& list, size_t index)
    {
        // Expects that no page is left inside. The mapping is ended first, while the handle is
        // still valid; erasing the entry deletes the block object.
        block& b = *list.blocks[index];
        if (b.map_count)
            memory.unmap(b.memory);
        release_memory(list, b.memory, b.size);
        list.blocks.erase(list.blocks.begin() + std::ptrdiff_t(index));
    }

    // After a free: an empty block is given back unless it is the list's only spare (which saves the next
    // allocation a trip to the device), or the list keeps it as one of its minimum blocks.
    void trim_empty_blocks(block_list& list, bool keep_one_spare)
    {
        bool spare_kept = !keep_one_spare;
        // Goes from the back so that erasing an entry does not shift the ones still to be visited.
        // It also makes the last empty block the spare that is kept.
        for (size_t i = list.blocks.size(); i-- > 0;) {
            if (!list.blocks[i]->pages.empty())
                continue;
            // Returns instead of skipping, since the number of blocks cannot grow during the loop
            // and no later one could be given back either.
            if (list.blocks.size() <= list.min_blocks)
                return;
            if (!spare_kept) {
                spare_kept = true;
                continue;
            }
            destroy_block(list, i);
        }
    }

    // One page from the list (mutex not held).
    VkResult allocate(block_list& list, const VkMemoryRequirements& requirements,
        const gfx_vk_allocation_create_info& info, gfx_vk_allocator_page** out)
    {
        *out = nullptr;
        if (requirements.size == 0)
            return VK_ERROR_INITIALIZATION_FAILED;
        // The 1 covers an alignment of 0 in the requirements.
        const VkDeviceSize alignment = std::max<VkDeviceSize>({ requirements.alignment, list.min_alignment, 1 });
        const bool within_budget = (info.flags & gfx_vk_allocation_create_within_budget) != 0;
        const bool never_allocate = (info.flags & gfx_vk_allocation_create_never_allocate) != 0;
        // Asking for a mapping on a type the host cannot see is not an error; the flag is dropped
        // and the page has no host address.
        const bool mapped = (info.flags & gfx_vk_allocation_create_mapped) && host_visible(list.memory_type);
        const VkDeviceSize granularity = list.ignore_granularity ? 1 : s.granularity;
        const bool dedicated_asked = (info.flags & gfx_vk_allocation_create_dedicated) != 0;
        // With 256 MiB blocks, a request above 128 MiB gets memory of its own, since it would
        // leave a block that few other large pages could share.
        const bool too_large = requirements.size > list.block_size / 2;

        // Held by a unique_ptr until the end, so the early returns below delete the page object
        // without further cleanup.
        auto page = std::make_unique<gfx_vk_allocator_page>();
        page->list = &list;
        page->size = requirements.size;
        page->alignment = alignment;
        page->kind = info.kind;

        std::lock_guard lock(list.mutex);
        if (list.fixed_block_size && requirements.size > list.block_size)
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        // Pools with a fixed block size always take this path. Other lists skip it when dedicated
        // memory was asked for or the request is too large.
        if (!(dedicated_asked && !list.fixed_block_size) && !(too_large && !list.fixed_block_size)) {
            placement best;
            for (const auto& b : list.blocks) {
                // Stops at the first block with room, not the best one of all; the choice of the
                // smallest gap is made within that block. Filling early blocks first lets later
                // ones run empty.
                if (find_in_block(*b, list.linear, page->size, alignment, page->kind, granularity, b->size, &best))
                    break;
            }
            VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            if (!best.where && !never_allocate) {
                if (block* b = new_block(list, page->size, within_budget, &result))
                    find_in_block(*b, list.linear, page->size, alignment, page->kind, granularity, b->size, &best);
            }
            if (best.where) {
                // Mapping comes before placing, so a failure leaves no page in the block. The
                // block may have been created just now and be empty, so the list is trimmed to one
                // spare.
                if (mapped && map_block(*best.where, 1) != VK_SUCCESS) {
                    trim_empty_blocks(list, true);
                    return VK_ERROR_MEMORY_MAP_FAILED;
                }
                page->map_count = mapped ? 1 : 0;
                place(*best.where, page.get(), best.offset);
                count_page(list.heap, page->size);
                *out = page.release();
                return VK_SUCCESS;
            }
            // A fixed-size pool, an explicit refusal of new memory, or a request that could not get a block even
            // of reduced size: dedicated memory of exactly the size is the last thing worth trying, for lists that
            // may have it.
            if (list.fixed_block_size || never_allocate)
                return result;
        }
        if (never_allocate)
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        // Exactly the requested size, still subject to the heap limit and, if asked for, the
        // budget. No minimum alignment is applied since the range starts at offset 0.
        VkResult result = new_memory(list, page->size, within_budget, &page->dedicated_memory);
        if (result != VK_SUCCESS)
            return result;
        if (mapped) {
            void* data = nullptr;
            if (memory.map(page->dedicated_memory, &data) != VK_SUCCESS || !data) {
                // The page is not yet in the dedicated set, so nothing else would give this memory
                // back.
                release_memory(list, page->dedicated_memory, page->size);
                return VK_ERROR_MEMORY_MAP_FAILED;
            }
            page->dedicated_mapped = data;
            page->map_count = 1;
        }
        list.dedicated.insert(page.get());
        // Counted only when nothing can fail any more; the failing paths above have no count to
        // take back.
        count_page(list.heap, page->size);
        *out = page.release();
        return VK_SUCCESS;
    }

    // Gives a page back; the list's mutex is held by the caller. A source of an open move keeps its object (the
    // pass deletes it); its range is given back at once.
    void free_locked(block_list& list, gfx_vk_allocator_page* page)
    {
        // Runs for dedicated pages too, and before the page can be deleted, because its size is
        // read here.
        uncount_page(list.heap, page->size);
        if (!page->owner) {
            list.dedicated.erase(page);
            if (page->dedicated_mapped)
                memory.unmap(page->dedicated_memory);
            release_memory(list, page->dedicated_memory, page->size);
            delete page;
            return;
        }
        block& b = *page->owner;
        // Gives back the page's references, so mapping calls that were not matched by unmapping do
        // not keep the block mapped after the page is gone.
        unmap_block(b, page->map_count);
        page->map_count = 0;
        unplace(page);
        if (page->move_source) {
            page->freed_during_move = true;
            // With a null owner the object is no longer tied to a block, which may be destroyed by
            // the trimming below while the pass is still open.
            page->owner = nullptr;
        } else {
            delete page;
        }
        if (b.pages.empty())
            trim_empty_blocks(list, true);
    }

    // Every block and dedicated memory of a list, pages included (mutex held). Answers how many pages were live.
    size_t release_all(block_list& list)
    {
        // Only pages a caller still holds are counted, not the placeholders of moves. The
        // allocator's destructor logs the total as leaked allocations.
        size_t live = 0;
        for (const auto& b : list.blocks) {
            for (const auto& [offset, page] : b->pages) {
                uncount_page(list.heap, page->size);
                // A move's new place is the pass's to delete; its source page is counted as live.
                if (!page->move_destination) {
                    ++live;
                    // The records of the open pass still point at this object, so it is flagged
                    // and left for the pass to delete.
                    if (page->move_source)
                        page->freed_during_move = true;
                    else
                        delete page;
                } else {
                    // A null owner tells the pass that the placeholder's range and counts have
                    // already been given back.
                    page->owner = nullptr;
                }
            }
            b->pages.clear();
        }
        // From the back, so no remaining block has to be shifted. The page maps were cleared
        // above, as destroy_block expects no page to be left.
        while (!list.blocks.empty())
            destroy_block(list, list.blocks.size() - 1);
        for (gfx_vk_allocator_page* page : list.dedicated) {
            ++live;
            uncount_page(list.heap, page->size);
            if (page->dedicated_mapped)
                memory.unmap(page->dedicated_memory);
            release_memory(list, page->dedicated_memory, page->size);
            delete page;
        }
        list.dedicated.clear();
        return live;
    }

    VkMappedMemoryRange mapped_range(const gfx_vk_allocator_page& page, VkDeviceSize offset, VkDeviceSize size) const
    {
        // For a page in a block the range is relative to the block's memory, not to the page, so
        // the page's offset is added and the end is compared with the block's size.
        const VkDeviceSize memory_size = page.owner ? page.owner->size : page.size;
        const VkDeviceSize base = page.owner ? page.offset : 0;
        // An offset past the page is pulled back to its end first, so the subtraction in the next
        // step cannot wrap.
        if (offset > page.size)
            offset = page.size;
        if (size == VK_WHOLE_SIZE || size > page.size - offset)
            size = page.size - offset;
        VkMappedMemoryRange range {};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = page.owner ? page.owner->memory : page.dedicated_memory;
        // Example with an atom of 64, a page at 256 and a request for offset 10 and size 100:
        // bytes 266 to 366 are widened to 256 to 384, a range of 128 bytes. Vulkan requires whole
        // atoms for such ranges.
        range.offset = align_down(base + offset, s.atom);
        const VkDeviceSize end = align_up(base + offset + size, s.atom);
        // A range may end at the end of the memory object even when that is not a multiple of the atom.
        range.size = end >= memory_size ? memory_size - range.offset : end - range.offset;
        return range;
    }

    // A flush or an invalidate (operation) of a range of the page; nothing to do when the memory is host coherent
    // or not host visible, or the size is 0.
    VkResult maintain_range(const gfx_vk_allocator_page& page, VkDeviceSize offset, VkDeviceSize size,
        VkResult (gfx_vk_device_memory::*operation)(uint32_t count, const VkMappedMemoryRange* ranges)) const
    {
        if (host_coherent(page.list->memory_type) || !host_visible(page.list->memory_type) || size == 0)
            return VK_SUCCESS;
        VkMappedMemoryRange range {};
        {
            // Held only while the place is read, since the end of a move may change owner and
            // offset. The driver call itself runs without the lock.
            std::lock_guard lock(page.list->mutex);
            range = mapped_range(page, offset, size);
        }
        return (memory.*operation)(1, &range);
    }
};

} // namespace gfx_vk_allocator_internal

gfx_vk_allocator::gfx_vk_allocator(const gfx_vk_allocator_create_info& info)
    : m_device_memory(info.device_memory)
    , m_state(new gfx_vk_allocator_state)
{
    gfx_vk_allocator_state& s = *m_state;
    s.properties = m_device_memory->memory_properties();
    s.granularity = std::max<VkDeviceSize>(m_device_memory->buffer_image_granularity(), 1);
    s.atom = std::max<VkDeviceSize>(m_device_memory->non_coherent_atom_size(), 1);
    if (info.preferred_large_heap_block_size)
        s.large_heap_block_size = info.preferred_large_heap_block_size;
    for (uint32_t heap = 0; heap < s.properties.memoryHeapCount; ++heap) {
        const VkDeviceSize size = s.properties.memoryHeaps[heap].size;
        const VkDeviceSize limit = info.heap_size_limit[heap];
        // A limit of 0 means none was given, and one above the heap's real size is cut to that
        // size.
        s.heap_limit[heap] = limit && limit < size ? limit : size;
    }
    // Both the caller's wish and the device's support are needed; otherwise the budget is
    // estimated from the heap limit.
    s.use_budget = info.use_memory_budget && m_device_memory->has_memory_budget();
    s.allocate_flags = info.buffer_device_address ? VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT : 0;
    ops o { s, *m_device_memory };
    for (uint32_t type = 0; type < s.properties.memoryTypeCount; ++type) {
        auto list = std::make_unique<block_list>();
        list->memory_type = type;
        list->heap = s.properties.memoryTypes[type].heapIndex;
        list->block_size = o.preferred_block_size(list->heap);
        s.default_lists[type] = std::move(list);
    }
    {
        // The first read happens even though the frame index did not change.
        std::lock_guard lock(s.budget_mutex);
        // Without this read the usage and budget would stay at 0 until the first change of the
        // frame index.
        gfx_vk_heap_budget budgets[VK_MAX_MEMORY_HEAPS] {};
        if (s.use_budget && m_device_memory->heap_budgets(budgets)) {
            for (uint32_t heap = 0; heap < s.properties.memoryHeapCount; ++heap) {
                s.driver_usage[heap] = budgets[heap].usage;
                s.driver_budget[heap] = budgets[heap].budget;
                s.block_bytes_at_read[heap] = s.block_bytes[heap].load();
            }
        }
    }
}

gfx_vk_allocator::~gfx_vk_allocator()
{
    gfx_vk_allocator_state& s = *m_state;
    ops o { s, *m_device_memory };
    size_t leaked = 0;
    {
        // Pools are released under their table's mutex and then their own, in the same order as
        // elsewhere. The list lock ends with the loop body, before the pools and their mutexes are
        // destroyed.
        std::lock_guard pools_lock(s.pools_mutex);
        for (auto& pool : s.pools) {
            std::lock_guard lock(pool->list.mutex);
            leaked += o.release_all(pool->list);
        }
        s.pools.clear();
    }
    for (auto& list : s.default_lists) {
        if (!list)
            continue;
        std::lock_guard lock(list->mutex);
        leaked += o.release_all(*list);
    }
    if (leaked)
        debug_log_printf(2, "GFX/VK", "Device memory allocator destroyed with %zu allocations still live", leaked);
    delete m_state;
}

const VkPhysicalDeviceMemoryProperties& gfx_vk_allocator::memory_properties() const { return m_state->properties; }

VkDeviceSize gfx_vk_allocator::heap_size_limit(uint32_t heap) const
{
    return heap < VK_MAX_MEMORY_HEAPS ? m_state->heap_limit[heap] : 0;
}

VkResult gfx_vk_allocator::allocate(const VkMemoryRequirements& requirements,
    const gfx_vk_allocation_create_info& create_info, gfx_vk_allocator_page** page, gfx_vk_allocator_page_info* info)
{
    *page = nullptr;
    block_list* list = nullptr;
    // A pool decides the memory type by itself, so create_info.memory_type is not looked at when
    // one is given.
    if (create_info.pool) {
        list = &create_info.pool->list;
    } else {
        if (create_info.memory_type >= m_state->properties.memoryTypeCount)
            return VK_ERROR_FEATURE_NOT_PRESENT;
        list = m_state->default_lists[create_info.memory_type].get();
    }
    // The resource's requirements have the last word: a pool or a chosen type whose bit is not set
    // cannot back it.
    if (!(requirements.memoryTypeBits & (1u << list->memory_type)))
        return VK_ERROR_FEATURE_NOT_PRESENT;
    ops o { *m_state, *m_device_memory };
    const VkResult result = o.allocate(*list, requirements, create_info, page);
    if (result == VK_SUCCESS && info)
        *info = page_info(*page);
    return result;
}

// All or nothing: a failure part way frees the pages already taken and leaves the whole array
// null. The info records written before the failure are not reset.
VkResult gfx_vk_allocator::allocate_pages(const VkMemoryRequirements& requirements,
    const gfx_vk_allocation_create_info& create_info, size_t count, gfx_vk_allocator_page** pages,
    gfx_vk_allocator_page_info* infos)
{
    std::fill(pages, pages + count, nullptr);
    for (size_t i = 0; i < count; ++i) {
        const VkResult result = allocate(requirements, create_info, &pages[i], infos ? &infos[i] : nullptr);
        if (result != VK_SUCCESS) {
            free_pages(i, pages);
            std::fill(pages, pages + count, nullptr);
            return result;
        }
    }
    return VK_SUCCESS;
}

void gfx_vk_allocator::free(gfx_vk_allocator_page* page)
{
    if (!page)
        return;
    // The reference is taken before the page goes away. The lock is on the list, which outlives
    // the page object that free_locked may delete.
    block_list& list = *page->list;
    ops o { *m_state, *m_device_memory };
    std::lock_guard lock(list.mutex);
    o.free_locked(list, page);
}

void gfx_vk_allocator::free_pages(size_t count, gfx_vk_allocator_page* const* pages)
{
    // Backwards: pages taken in a row from a linear pool give their space back from the top.
    for (size_t i = count; i-- > 0;)
        free(pages[i]);
}

gfx_vk_allocator_page_info gfx_vk_allocator::page_info(const gfx_vk_allocator_page* page) const
{
    gfx_vk_allocator_page_info info;
    // Owner and offset are read under one lock, so the answer does not mix the old and new place
    // of a page whose move is being committed.
    std::lock_guard lock(page->list->mutex);
    info.memory_type = page->list->memory_type;
    info.size = page->size;
    if (page->owner) {
        info.memory = page->owner->memory;
        info.offset = page->offset;
        // The address is given only to pages with a reference of their own. A block may be mapped
        // because of a neighbour, but that mapping could end at any time for this page.
        if (page->map_count && page->owner->mapped)
            info.mapped = static_cast<std::byte*>(page->owner->mapped) + page->offset;
    } else {
        info.memory = page->dedicated_memory;
        info.mapped = page->map_count ? page->dedicated_mapped : nullptr;
        info.dedicated = true;
    }
    return info;
}

// The address holds until the matching unmap_page. Calls nest: on a page created with a persistent
// mapping the count goes from 1 to 2 and back to 1, and the address stays the same.
VkResult gfx_vk_allocator::map_page(gfx_vk_allocator_page* page, void** data)
{
    *data = nullptr;
    ops o { *m_state, *m_device_memory };
    if (!o.host_visible(page->list->memory_type))
        return VK_ERROR_MEMORY_MAP_FAILED;
    std::lock_guard lock(page->list->mutex);
    if (page->owner) {
        const VkResult result = o.map_block(*page->owner, 1);
        if (result != VK_SUCCESS)
            return result;
        // The block and the page count together: map_block added the reference to the block, and
        // the page has to record it so that freeing or moving carries it along.
        ++page->map_count;
        *data = static_cast<std::byte*>(page->owner->mapped) + page->offset;
        return VK_SUCCESS;
    }
    if (page->map_count == 0) {
        void* mapped = nullptr;
        if (m_device_memory->map(page->dedicated_memory, &mapped) != VK_SUCCESS || !mapped)
            return VK_ERROR_MEMORY_MAP_FAILED;
        page->dedicated_mapped = mapped;
    }
    // Later calls only raise the count and hand out the address stored by the first one.
    ++page->map_count;
    *data = page->dedicated_mapped;
    return VK_SUCCESS;
}

void gfx_vk_allocator::unmap_page(gfx_vk_allocator_page* page)
{
    ops o { *m_state, *m_device_memory };
    std::lock_guard lock(page->list->mutex);
    // A call without a matching map does nothing, so it cannot take away a reference that another
    // page holds on the block.
    if (page->map_count == 0)
        return;
    --page->map_count;
    if (page->owner) {
        o.unmap_block(*page->owner, 1);
    } else if (page->map_count == 0) {
        m_device_memory->unmap(page->dedicated_memory);
        page->dedicated_mapped = nullptr;
    }
}

VkResult gfx_vk_allocator::flush(gfx_vk_allocator_page* page, VkDeviceSize offset, VkDeviceSize size)
{
    return ops { *m_state, *m_device_memory }.maintain_range(*page, offset, size, &gfx_vk_device_memory::flush);
}

VkResult gfx_vk_allocator::invalidate(gfx_vk_allocator_page* page, VkDeviceSize offset, VkDeviceSize size)
{
    return ops { *m_state, *m_device_memory }.maintain_range(*page, offset, size, &gfx_vk_device_memory::invalidate);
}

VkResult gfx_vk_allocator::bind_buffer_memory(const gfx_vk_allocator_page* page, VkBuffer buffer)
{
    // The place is copied under the lock and the bind call runs after it. A page that is moved
    // later needs a resource bound to its new place, since the binding does not follow the page.
    const gfx_vk_allocator_page_info info = page_info(page);
    return m_device_memory->bind_buffer(buffer, info.memory, info.offset);
}

VkResult gfx_vk_allocator::bind_image_memory(const gfx_vk_allocator_page* page, VkImage image)
{
    const gfx_vk_allocator_page_info info = page_info(page);
    return m_device_memory->bind_image(image, info.memory, info.offset);
}

VkResult gfx_vk_allocator::create_pool(const gfx_vk_pool_create_info& info, gfx_vk_allocator_pool** pool)
{
    *pool = nullptr;
    gfx_vk_allocator_state& s = *m_state;
    if (info.memory_type >= s.properties.memoryTypeCount)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    // A maximum of 0 means no limit, so it is not compared with the minimum.
    if (info.max_block_count && info.min_block_count > info.max_block_count)
        return VK_ERROR_INITIALIZATION_FAILED;
    ops o { s, *m_device_memory };
    auto created = std::make_unique<gfx_vk_allocator_pool>();
    created->flags = info.flags;
    block_list& list = created->list;
    list.memory_type = info.memory_type;
    list.heap = s.properties.memoryTypes[info.memory_type].heapIndex;
    list.pool = created.get();
    list.linear = (info.flags & gfx_vk_pool_create_linear) != 0;
    list.ignore_granularity = (info.flags & gfx_vk_pool_create_ignore_buffer_image_granularity) != 0;
    list.fixed_block_size = info.block_size != 0;
    // A given block size becomes the exact size of all blocks and rules out dedicated memory;
    // without one the pool grows like a default list.
    list.block_size = info.block_size ? info.block_size : o.preferred_block_size(list.heap);
    list.min_blocks = info.min_block_count;
    list.max_blocks = info.max_block_count;
    list.min_alignment = std::max<VkDeviceSize>(info.min_alignment, 1);
    {
        std::lock_guard lock(list.mutex);
        for (size_t i = 0; i < info.min_block_count; ++i) {
            VkDeviceMemory handle = VK_NULL_HANDLE;
            // The first blocks are full size and are not held to the budget, only to the heap
            // limit.
            const VkResult result = o.new_memory(list, list.block_size, false, &handle);
            if (result != VK_SUCCESS) {
                // Gives back the blocks made so far. The pool is not in the table yet, so nobody
                // else can have seen it.
                o.release_all(list);
                return result;
            }
            auto b = std::make_unique<block>();
            b->memory = handle;
            b->size = list.block_size;
            b->id = list.next_block_id++;
            list.blocks.push_back(std::move(b));
        }
    }
    // The pool enters the table only when it is complete, so statistics and defragmentation never
    // meet a half-built one.
    std::lock_guard lock(s.pools_mutex);
    created->id = s.next_pool_id++;
    *pool = created.get();
    s.pools.push_back(std::move(created));
    return VK_SUCCESS;
}

size_t gfx_vk_allocator::destroy_pool(gfx_vk_allocator_pool* pool)
{
    if (!pool)
        return 0;
    gfx_vk_allocator_state& s = *m_state;
    // Declared before the list lock further down, so it is destroyed after it: the mutex is
    // released before the pool that contains it is deleted.
    std::unique_ptr<gfx_vk_allocator_pool> owned;
    {
        std::lock_guard lock(s.pools_mutex);
        // The pointer is only compared, not followed, so one that is not in the table is answered
        // with 0.
        auto it = std::find_if(s.pools.begin(), s.pools.end(), [&](const auto& p) { return p.get() == pool; });
        if (it == s.pools.end())
            return 0;
        owned = std::move(*it);
        s.pools.erase(it);
    }
    ops o { s, *m_device_memory };
    std::lock_guard lock(owned->list.mutex);
    // Pages still live are deleted along with the pool, so their handles are invalid afterwards.
    // The answer is how many there were.
    return o.release_all(owned->list);
}

void gfx_vk_allocator::set_pool_name(gfx_vk_allocator_pool* pool, const std::string& name)
{
    std::lock_guard lock(pool->list.mutex);
    pool->name = name;
}

std::string gfx_vk_allocator::pool_name(const gfx_vk_allocator_pool* pool) const
{
    // The const_cast is needed because locking changes the mutex; the pool's contents are only
    // read.
    std::lock_guard lock(const_cast<gfx_vk_allocator_pool*>(pool)->list.mutex);
    return pool->name;
}

gfx_vk_statistics gfx_vk_allocator::pool_statistics(const gfx_vk_allocator_pool* pool) const
{
    return pool_detailed_statistics(pool).statistics;
}

gfx_vk_detailed_statistics gfx_vk_allocator::pool_detailed_statistics(const gfx_vk_allocator_pool* pool) const
{
    auto& list = const_cast<gfx_vk_allocator_pool*>(pool)->list;
    std::lock_guard lock(list.mutex);
    return list_statistics(list);
}

void gfx_vk_allocator::set_current_frame_index(uint32_t frame_index)
{
    gfx_vk_allocator_state& s = *m_state;
    // The driver is asked once per change of the index, and a repeated call with the same value
    // costs one atomic exchange. Between reads the usage follows our own block changes.
    if (s.frame_index.exchange(frame_index) == frame_index || !s.use_budget)
        return;
    gfx_vk_heap_budget budgets[VK_MAX_MEMORY_HEAPS] {};
    std::lock_guard lock(s.budget_mutex);
    // When the read fails the previous numbers stay in use as a set, since nothing has been
    // overwritten yet.
    if (!m_device_memory->heap_budgets(budgets))
        return;
    for (uint32_t heap = 0; heap < s.properties.memoryHeapCount; ++heap) {
        s.driver_usage[heap] = budgets[heap].usage;
        s.driver_budget[heap] = budgets[heap].budget;
        s.block_bytes_at_read[heap] = s.block_bytes[heap].load();
    }
}

uint32_t gfx_vk_allocator::current_frame_index() const { return m_state->frame_index.load(); }

// Fills one entry per heap of the device, so the array needs at least that many. The counters are
// separate atomics; while other threads allocate, they need not belong to the same instant.
void gfx_vk_allocator::heap_budgets(gfx_vk_budget* budgets) const
{
    const gfx_vk_allocator_state& s = *m_state;
    for (uint32_t heap = 0; heap < s.properties.memoryHeapCount; ++heap) {
        gfx_vk_budget& b = budgets[heap];
        b.statistics.block_count = s.block_count[heap].load();
        b.statistics.allocation_count = s.allocation_count[heap].load();
        b.statistics.block_bytes = s.block_bytes[heap].load();
        b.statistics.allocation_bytes = s.allocation_bytes[heap].load();
        std::lock_guard lock(s.budget_mutex);
        heap_usage_and_budget(s, heap, b.statistics.block_bytes, &b.usage, &b.budget);
    }
}

void gfx_vk_allocator::calculate_statistics(gfx_vk_total_statistics* statistics) const
{
    const gfx_vk_allocator_state& s = *m_state;
    *statistics = {};
    // Adds one list to three totals at once: its type, its heap and the whole. The statistics are
    // gathered under that list's lock, so each list is consistent in itself but the sum is no
    // snapshot of all lists.
    auto add_list = [&](block_list& list) {
        std::lock_guard lock(list.mutex);
        const gfx_vk_detailed_statistics one = list_statistics(list);
        add_to(statistics->memory_type[list.memory_type], one);
        add_to(statistics->memory_heap[list.heap], one);
        add_to(statistics->total, one);
    };
    for (const auto& list : s.default_lists)
        if (list)
            add_list(*list);
    std::lock_guard lock(s.pools_mutex);
    for (const auto& pool : s.pools)
        add_list(pool->list);
}

std::string gfx_vk_allocator::build_stats_string(bool detailed_map) const
{
    static const std::pair<uint32_t, const char*> heap_flag_names[] = {
        { VK_MEMORY_HEAP_DEVICE_LOCAL_BIT, "DEVICE_LOCAL" },
        { VK_MEMORY_HEAP_MULTI_INSTANCE_BIT, "MULTI_INSTANCE" },
    };
    static const std::pair<uint32_t, const char*> type_flag_names[] = {
        { VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "DEVICE_LOCAL" },
        { VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, "HOST_VISIBLE" },
        { VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, "HOST_COHERENT" },
        { VK_MEMORY_PROPERTY_HOST_CACHED_BIT, "HOST_CACHED" },
        { VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, "LAZILY_ALLOCATED" },
        { VK_MEMORY_PROPERTY_PROTECTED_BIT, "PROTECTED" },
        { VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD, "DEVICE_COHERENT_AMD" },
        { VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD, "DEVICE_UNCACHED_AMD" },
        { VK_MEMORY_PROPERTY_RDMA_CAPABLE_BIT_NV, "RDMA_CAPABLE_NV" },
    };
    const gfx_vk_allocator_state& s = *m_state;
    gfx_vk_total_statistics totals;
    // Totals and budgets are gathered before any lock is taken here, as both calls lock the same
    // mutexes. With other threads at work they can differ slightly from the per-list numbers
    // written later.
    calculate_statistics(&totals);
    gfx_vk_budget budgets[VK_MAX_MEMORY_HEAPS] {};
    heap_budgets(budgets);

    json_writer json;
    json.begin_object();
    json.begin_object("General");
    json.number("HeapCount", s.properties.memoryHeapCount);
    json.number("MemoryTypeCount", s.properties.memoryTypeCount);
    json.number("BufferImageGranularity", s.granularity);
    json.number("NonCoherentAtomSize", s.atom);
    json.boolean("MemoryBudgetExtension", s.use_budget);
    json.number("FrameIndex", s.frame_index.load());
    json.end_object();
    write_statistics(json, "Total", totals.total);

    json.begin_array("Heaps");
    for (uint32_t heap = 0; heap < s.properties.memoryHeapCount; ++heap) {
        json.begin_object();
        json.number("Index", heap);
        json.number("Size", s.properties.memoryHeaps[heap].size);
        json.number("SizeLimit", s.heap_limit[heap]);
        write_flags(json, s.properties.memoryHeaps[heap].flags, heap_flag_names, std::size(heap_flag_names));
        json.begin_object("Budget");
        json.number("BlockBytes", budgets[heap].statistics.block_bytes);
        json.number("AllocationBytes", budgets[heap].statistics.allocation_bytes);
        json.number("Usage", budgets[heap].usage);
        json.number("Budget", budgets[heap].budget);
        json.end_object();
        write_statistics(json, "Stats", totals.memory_heap[heap]);
        json.begin_array("MemoryTypes");
        for (uint32_t type = 0; type < s.properties.memoryTypeCount; ++type) {
            // Places each type under the heap it belongs to; its index stays the device's type
            // index.
            if (s.properties.memoryTypes[type].heapIndex != heap)
                continue;
            json.begin_object();
            json.number("Index", type);
            write_flags(
                json, s.properties.memoryTypes[type].propertyFlags, type_flag_names, std::size(type_flag_names));
            write_statistics(json, "Stats", totals.memory_type[type]);
            json.end_object();
        }
        json.end_array();
        json.end_object();
    }
    json.end_array();

    json.begin_array("DefaultPools");
    for (const auto& list : s.default_lists) {
        if (!list)
            continue;
        std::lock_guard lock(list->mutex);
        json.begin_object();
        json.number("MemoryType", list->memory_type);
        json.number("PreferredBlockSize", list->block_size);
        write_statistics(json, "Stats", list_statistics(*list));
        // The map has an entry for each page and gap, so it is written only on request. The list's
        // lock is held until it is done.
        if (detailed_map)
            write_detailed_map(json, *list);
        json.end_object();
    }
    json.end_array();

    json.begin_array("CustomPools");
    {
        // The pool table's lock covers the whole loop, so no pool can be destroyed while it is
        // being written.
        std::lock_guard pools_lock(s.pools_mutex);
        for (const auto& pool : s.pools) {
            std::lock_guard lock(pool->list.mutex);
            json.begin_object();
            json.number("Id", pool->id);
            json.string("Name", pool->name);
            json.number("MemoryType", pool->list.memory_type);
            json.boolean("Linear", pool->list.linear);
            json.number("BlockSize", pool->list.block_size);
            json.number("MinBlockCount", pool->list.min_blocks);
            json.number("MaxBlockCount", pool->list.max_blocks);
            write_statistics(json, "Stats", list_statistics(pool->list));
            if (detailed_map)
                write_detailed_map(json, pool->list);
            json.end_object();
        }
    }
    json.end_array();
    json.end_object();
    return json.take();
}

VkResult gfx_vk_allocator::begin_defragmentation(
    const gfx_vk_defragmentation_info& info, gfx_vk_defragmentation_context** context)
{
    *context = nullptr;
    gfx_vk_allocator_state& s = *m_state;
    bool expected = false;
    // Swaps false for true in one step, so of two threads starting at once only one gets a run and
    // the other is told VK_NOT_READY.
    if (!s.defragmenting.compare_exchange_strong(expected, true))
        return VK_NOT_READY;
    auto created = std::make_unique<gfx_vk_defragmentation_context>();
    created->info = info;
    {
        std::lock_guard lock(s.pools_mutex);
        // Raised before use, so the first run has number 1 and differs from the 0 that pages start
        // with.
        created->run = ++s.defragmentation_runs;
        if (info.pool) {
            // A pool that is not (or no longer) ours would make every later step touch freed memory.
            const bool known
                = std::any_of(s.pools.begin(), s.pools.end(), [&](const auto& p) { return p.get() == info.pool; });
            if (!known) {
                // The flag has to be cleared on this way out, or no later run could ever start.
                s.defragmenting.store(false);
                return VK_ERROR_INITIALIZATION_FAILED;
            }
            created->lists.push_back(&info.pool->list);
        }
    }
    if (!info.pool)
        for (const auto& list : s.default_lists)
            if (list)
                created->lists.push_back(list.get());
    *context = created.release();
    return VK_SUCCESS;
}

VkResult gfx_vk_allocator::begin_defragmentation_pass(
    gfx_vk_defragmentation_context* context, gfx_vk_defragmentation_pass_moves* moves)
{
    *moves = {};
    if (context->pass_open)
        return VK_ERROR_INITIALIZATION_FAILED;
    context->moves.clear();
    const gfx_vk_defragmentation_info& info = context->info;
    // A full run may also move a page lower within its own block; the fast one only moves pages
    // into earlier blocks.
    const bool full = (info.flags & gfx_vk_defragmentation_fast) == 0;
    VkDeviceSize bytes = 0;
    ops o { *m_state, *m_device_memory };
    // A limit of 0 means none. The byte limit counts the page about to be added: with 60 of 64 MiB
    // taken, an 8 MiB page is refused and a 4 MiB page still goes.
    auto room_left = [&](VkDeviceSize size) {
        if (info.max_allocations_per_pass && context->moves.size() >= info.max_allocations_per_pass)
            return false;
        return info.max_bytes_per_pass == 0 || bytes + size <= info.max_bytes_per_pass;
    };

    for (block_list* list : context->lists) {
        if (list->linear)
            continue; // moving pages of a linear pool would break its stack order
        const VkDeviceSize granularity = list->ignore_granularity ? 1 : m_state->granularity;
        std::lock_guard lock(list->mutex);
        // Pages of the last blocks first, each into the earliest place that fits: an earlier block, or (full)
        // lower in its own block. Every move goes strictly towards the front, so runs end.
        for (size_t index = list->blocks.size(); index-- > 0;) {
            block& from = *list->blocks[index];
            // Collected first, highest offset first, because placing a destination in the same
            // block adds entries to the map being walked.
            std::vector<gfx_vk_allocator_page*> candidates;
            for (auto it = from.pages.rbegin(); it != from.pages.rend(); ++it)
                candidates.push_back(it->second);
            for (gfx_vk_allocator_page* page : candidates) {
                // Placeholders put into this block by earlier moves of the same pass are skipped,
                // as are pages the caller declined in this run.
                if (page->move_source || page->move_destination || page->ignored_in_run == context->run)
                    continue;
                // Leaves only the current block. Earlier blocks are still looked at, and a smaller
                // page there may fit in what remains of the byte limit.
                if (!room_left(page->size))
                    break;
                placement best;
                // Tries the blocks from the front and stops at the first with room. The page's own
                // block comes last, limited to the space below the page, so old and new range
                // never overlap and the copy has no overlap to mind.
                for (size_t target = 0; target <= index && !best.where; ++target) {
                    if (target == index && !full)
                        break;
                    const block& to = *list->blocks[target];
                    const VkDeviceSize limit = target == index ? page->offset : to.size;
                    find_in_block(to, false, page->size, page->alignment, page->kind, granularity, limit, &best);
                }
                if (!best.where)
                    continue;
                auto destination = std::make_unique<gfx_vk_allocator_page>();
                destination->list = list;
                destination->size = page->size;
                destination->alignment = page->alignment;
                destination->kind = page->kind;
                destination->move_destination = true;
                // A mapped page gets a mapped destination, so host code can reach the new place
                // while the pass is open. One reference is enough for that; the source's full
                // count is carried over when the move is committed.
                if (page->map_count) {
                    if (o.map_block(*best.where, 1) != VK_SUCCESS)
                        continue;
                    destination->map_count = 1;
                }
                // The destination occupies its range in the block from now on, so neither later
                // moves of this pass nor allocations in between can take it.
                o.place(*best.where, destination.get(), best.offset);
                o.count_page(list->heap, destination->size);
                page->move_source = true;
                bytes += page->size;
                // The default operation is copy; the caller changes it for pages it cannot move or
                // wants freed. The raw destination pointer is owned by this record until the pass
                // ends.
                context->moves.push_back({ gfx_vk_defragmentation_move_operation::copy, page, destination.release() });
            }
        }
    }
    // VK_SUCCESS means there is nothing left to move and no pass to end. VK_INCOMPLETE means moves
    // were proposed and end_defragmentation_pass has to follow.
    if (context->moves.empty())
        return VK_SUCCESS;
    context->pass_open = true;
    moves->move_count = uint32_t(context->moves.size());
    moves->moves = context->moves.data();
    return VK_INCOMPLETE;
}

// Call it once the contents have been copied: from here on a copied page reports its new place and
// its old range may be given to others.
VkResult gfx_vk_allocator::end_defragmentation_pass(
    gfx_vk_defragmentation_context* context, gfx_vk_defragmentation_pass_moves* moves)
{
    if (!context->pass_open)
        return VK_SUCCESS;
    ops o { *m_state, *m_device_memory };
    // The caller's operations are read from its copy of the records, the pages from ours.
    for (size_t i = 0; i < context->moves.size(); ++i)
        if (moves && i < moves->move_count)
            context->moves[i].operation = moves->moves[i].operation;

    std::set<block_list*> touched;
    for (gfx_vk_defragmentation_move& move : context->moves) {
        gfx_vk_allocator_page* source = move.source;
        gfx_vk_allocator_page* destination = move.destination;
        block_list& list = *source->list;
        touched.insert(&list);
        std::lock_guard lock(list.mutex);
        // Takes the placeholder out of its block and the totals, then deletes it. When the list
        // was released during the pass the owner is null and only the object is left.
        auto drop_destination = [&] {
            if (destination->owner) {
                o.unmap_block(*destination->owner, destination->map_count);
                o.unplace(destination);
                o.uncount_page(list.heap, destination->size);
            }
            delete destination;
        };
        // Cleared before anything else, because free_locked in the destroy case would otherwise
        // treat the page as part of an open move and keep its object.
        source->move_source = false;
        if (source->freed_during_move) {
            // Freed by its owner while the pass was open: nothing to move any more.
            drop_destination();
            delete source;
            continue;
        }
        switch (move.operation) {
        case gfx_vk_defragmentation_move_operation::copy: {
            block& to = *destination->owner;
            block& from = *source->owner;
            // Saved now because drop_destination deletes the object that holds it.
            const VkDeviceSize new_offset = destination->offset;
            // Map the new place for the source's references before the old place lets go of them.
            if (source->map_count && o.map_block(to, source->map_count) != VK_SUCCESS) {
                drop_destination();
                source->ignored_in_run = context->run;
                break;
            }
            // The order counts. The source's references are already on the target block, so
            // dropping the placeholder's reference cannot unmap it. The placeholder has to leave
            // the map first, since the source is entered at the same offset, and the source has to
            // leave its old block before place overwrites owner and offset.
            drop_destination();
            // When both places are in the same block the references were added above and come off
            // here, so the count is unchanged and the mapping stays in place.
            o.unmap_block(from, source->map_count);
            o.unplace(source);
            o.place(to, source, new_offset);
            context->stats.bytes_moved += source->size;
            ++context->stats.allocations_moved;
            break;
        }
        case gfx_vk_defragmentation_move_operation::ignore:
            drop_destination();
            // Keeps later passes of this run from offering the same page over and over, which
            // would keep the run from ending.
            source->ignored_in_run = context->run;
            break;
        case gfx_vk_defragmentation_move_operation::destroy:
            drop_destination();
            o.free_locked(list, source);
            break;
        }
    }
    // Done after all moves, once a block can be seen to be empty. Unlike an ordinary free this
    // keeps no spare, only the list's minimum, since returning memory is the point of the run.
    for (block_list* list : touched) {
        std::lock_guard lock(list->mutex);
        for (size_t i = list->blocks.size(); i-- > 0;) {
            if (!list->blocks[i]->pages.empty() || list->blocks.size() <= list->min_blocks)
                continue;
            // Read before the block is destroyed, as the size is gone with it.
            context->stats.bytes_freed += list->blocks[i]->size;
            ++context->stats.device_memory_blocks_freed;
            o.destroy_block(*list, i);
        }
    }
    context->moves.clear();
    context->pass_open = false;
    if (moves)
        *moves = {};
    // Asks for another pass: the places just emptied may allow further moves. The run is over when
    // begin_defragmentation_pass answers VK_SUCCESS.
    return VK_INCOMPLETE;
}

void gfx_vk_allocator::end_defragmentation(gfx_vk_defragmentation_context* context, gfx_vk_defragmentation_stats* stats)
{
    if (!context)
        return;
    // A run may be ended with a pass still open. Its moves are all declined, so the pages stay
    // where they are and the reserved places are given back. Null is passed for the caller's
    // records, so the operations set here are the ones used.
    if (context->pass_open) {
        for (gfx_vk_defragmentation_move& move : context->moves)
            move.operation = gfx_vk_defragmentation_move_operation::ignore;
        (void)end_defragmentation_pass(context, nullptr);
    }
    if (stats)
        *stats = context->stats;
    delete context;
    // Cleared last, when the context and its moves are gone, so a new run cannot start while this
    // one still touches pages.
    m_state->defragmenting.store(false);
}
