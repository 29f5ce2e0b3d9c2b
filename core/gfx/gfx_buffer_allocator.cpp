/*
 * Hands out short-lived buffer ranges by moving a fill mark through large blocks, and recycles
 * whole blocks once the GPU is past them. A block goes from current to retired when the next
 * request does not fit, to waiting at the next advance_frame, and to free when both queues have
 * committed the generations stamped on it. gfx_buffer_streaming sits on top: map allocates, unmap
 * commits, and the frame count taken at map decides how long the range stays valid.
 */
#include "core/gfx/gfx_buffer_allocator.h"

#include "core/debug/alert.h"
#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/types/translate.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Works for any non-zero multiple, not just powers of two: 300 raised to 256 gives 512.
uint64_t round_up(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

} // namespace

std::string gfx_buffer_allocator_name(gfx_buffer_usage usage)
{
    static const struct {
        uint32_t bit;
        const char* word;
    } words[] = {
        { gfx_buffer_usage_index, "Index " },
        { gfx_buffer_usage_vertex, "Vertex " },
        { gfx_buffer_usage_storage, "Storage " },
        { gfx_buffer_usage_constant, "Constant " },
        { gfx_buffer_usage_indirect, "Indirect " },
        { gfx_buffer_usage_descriptor, "Descriptor " },
    };
    std::string name;
    for (const auto& word : words)
        if (usage & word.bit)
            name += word.word;
    return name + "Streaming Buffer";
}

gfx_buffer_allocator::gfx_buffer_allocator(gfx_logical_device* device, gfx_buffer_usage usage)
    : gfx_object(gfx_buffer_allocator_name(usage))
    , m_usage(usage)
    , m_device(device)
{
    if (device) {
        m_queues[0] = device->get_root_queue();
        m_queues[1] = device->get_async_compute_queue();
        // At least 1, since round_up divides by it.
        m_alignment = std::max<uint64_t>(1, device->get_buffer_alignment());
    }
}

gfx_buffer_allocator::~gfx_buffer_allocator() = default;

// The lists are emptied under the lock but the blocks destroyed after it is released, so the back
// end's destroy_block never runs inside the spin lock here.
bool gfx_buffer_allocator::on_last_release()
{
    std::vector<buffer_allocation*> blocks;
    {
        std::lock_guard hold(m_lock);
        if (m_current)
            blocks.push_back(std::exchange(m_current, nullptr));
        for (auto* list : { &m_retired, &m_waiting, &m_free }) {
            blocks.insert(blocks.end(), list->begin(), list->end());
            list->clear();
        }
    }
    for (buffer_allocation* block : blocks)
        destroy_block(block);
    return true;
}

// An absent queue stamps 0, and advance_frame takes its committed generation as 0 too, so it never
// holds a block back.
void gfx_buffer_allocator::stamp(buffer_allocation* block) const
{
    for (int queue = 0; queue < 2; ++queue)
        block->stamps[queue] = m_queues[queue] ? m_queues[queue]->issued_generation() : 0;
}

gfx_buffer_allocator_range gfx_buffer_allocator::allocate(uint64_t n, uint64_t& generation)
{
    std::unique_lock hold(m_lock);
    uint64_t fill = m_current ? m_current->fill : 0;
    // With alignment 256 and fill 300 the gap is 212: the range starts at 512, and 100 bytes move
    // the fill mark to 612.
    uint64_t gap = round_up(fill, m_alignment) - fill;
    if (!m_current || fill + gap + n > m_current->capacity) {
        if (!next_block(n)) {
            // Released first because fail_allocation does not return, and it writes a report and
            // raises an alert that must not run under the spin lock.
            hold.unlock();
            fail_allocation(n);
        }
        fill = 0;
        gap = 0;
    }
    gfx_buffer_allocator_range range = make_allocation(m_current, fill + gap, n);
    m_current->fill = fill + gap + n;
    // Read under the same lock as the block, so a frame advance cannot fall between the range and
    // its generation.
    generation = m_frame_count.load(std::memory_order_relaxed);
    return range;
}

bool gfx_buffer_allocator::next_block(uint64_t n)
{
    uint64_t size = m_block_size;
    // Oversized requests get a block of their own size in whole 4096-byte steps: 1050000 bytes
    // give 1052672.
    if (size < n)
        size = round_up(n, 4096);
    // Retired even if the search below fails; m_current is then null.
    if (m_current) {
        stamp(m_current);
        m_retired.push_back(std::exchange(m_current, nullptr));
    }
    // The list is sorted, so the first fit is the smallest device block that is large enough, and
    // a host block only when no device block fits.
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        if ((*it)->capacity >= size) {
            m_current = *it;
            m_free.erase(it);
            // Constant blocks are read whole by the shaders, including words no writer of this frame sets (the
            // last five of the environment block): a reused block would hand them another frame's bytes.
            if (m_current->host_mapping)
                std::memset(m_current->host_mapping, 0, m_current->capacity);
            on_block_reused(m_current);
            return true;
        }
    }
    // Halves the size until a block can be made, but never goes below n. For n = 300000 the tries
    // are 1048576, 524288 and 300000, and a failure at the last one returns false.
    for (;;) {
        if (buffer_allocation* block = create_block(size)) {
            m_current = block;
            return true;
        }
        if (size <= n)
            return false;
        size = std::max(size / 2, n);
    }
}

void gfx_buffer_allocator::fail_allocation(uint64_t n)
{
    (void)n;
    if (m_device)
        m_device->save_memory_report();
    VEZARI_alert(translate_string("Failed to allocate a streaming GPU buffer"),
        translate_string("This is most likely due to running out of GPU host memory"),
        translate_string("Try running Corvida with lower rendering settings."),
        translate_string("See the Log.txt file for detailed error information."), 5, "core/gfx/gfx_buffer_allocator",
        330);
    // A reporter that returns from a fatal alert must not let the caller write through a null range.
    std::abort();
}

void gfx_buffer_allocator::commit(gfx_memory_ref& ref, uint64_t used)
{
    std::lock_guard hold(m_lock);
    buffer_allocation* block = find_block(ref);
    // A caller that claims more than it was given gets no more than the range: the bytes past it belong to
    // the next allocation.
    if (used == 0 || used > ref.size)
        used = ref.size;
    // Flushed before the size changes, while ref still describes the range as it was handed out.
    flush(ref, used);
    if (used == ref.size || !block)
        return;
    // Only the last range can give bytes back, as later ranges start right after it. With size
    // 1000, used 300 and alignment 256, ref shrinks to 512 and the fill mark drops by 488.
    if (is_at_block_end(block, ref)) {
        block->fill -= ref.size;
        ref.size = std::min(round_up(used, m_alignment), ref.size);
        block->fill += ref.size;
    } else {
        ref.size = used;
    }
}

// Waiting blocks are examined before retired ones join them, so a block spends at least one full
// frame on the waiting list. The current block is left alone and goes on filling across frames.
void gfx_buffer_allocator::advance_frame()
{
    std::lock_guard hold(m_lock);
    uint64_t committed[2] = {};
    for (int queue = 0; queue < 2; ++queue)
        committed[queue] = m_queues[queue] ? m_queues[queue]->committed_generation() : 0;

    bool moved = false;
    std::erase_if(m_waiting, [&](buffer_allocation* block) {
        if (block->stamps[0] > committed[0] || block->stamps[1] > committed[1])
            return false;
        block->fill = 0;
        // From here on the stamp marks the start of the block's idle time, not its last use.
        stamp(block);
        m_free.push_back(block);
        moved = true;
        return true;
    });
    for (buffer_allocation* block : m_retired) {
        on_block_retired(block);
        // Stamped again because command buffers that read the block may have been issued after it
        // was retired.
        stamp(block);
        m_waiting.push_back(block);
    }
    m_retired.clear();
    if (moved)
        std::stable_sort(m_free.begin(), m_free.end(), [](const buffer_allocation* a, const buffer_allocation* b) {
            if (a->host != b->host)
                return a->host < b->host;
            return a->capacity < b->capacity;
        });
    if (m_free.size() >= 2) {
        std::erase_if(m_free, [&](buffer_allocation* block) {
            // A block stamped 100 becomes eligible once the root queue has committed generation
            // 145.
            if (block->stamps[0] + idle_generations > committed[0] || block->stamps[1] > committed[1])
                return false;
            destroy_block(block);
            return true;
        });
    }
    // This ends the validity of every range handed out before it, since is_valid compares for
    // equality.
    m_frame_count.fetch_add(1, std::memory_order_acq_rel);
}

// The answer holds only until the lock is released, which is why try_extend repeats the tests
// itself. The range must end exactly at the fill mark.
bool gfx_buffer_allocator::can_append(const gfx_memory_ref& ref, uint64_t bytes)
{
    std::lock_guard hold(m_lock);
    return m_current && ref.buffer == m_current->native_buffer && ref.offset + ref.size == m_current->fill
        && m_current->capacity >= m_current->fill + bytes;
}

uint8_t* gfx_buffer_allocator::try_extend(gfx_memory_ref& ref, uint64_t bytes)
{
    std::lock_guard hold(m_lock);
    if (!m_current || ref.buffer != m_current->native_buffer || ref.offset + ref.size != m_current->fill
        || m_current->capacity < m_current->fill + bytes || !m_current->host_mapping)
        return nullptr;
    // Taken before ref grows, so it points at the first new byte. No alignment gap is added: the
    // new bytes continue the range.
    uint8_t* where = m_current->host_mapping + ref.offset + ref.size;
    ref.size += bytes;
    m_current->fill += bytes;
    return where;
}

gfx_buffer_allocator::lists_info gfx_buffer_allocator::snapshot() const
{
    auto info = [](const buffer_allocation* block) { return block_info { block->capacity, block->fill, block->host }; };
    std::lock_guard hold(m_lock);
    lists_info lists;
    if (m_current) {
        lists.has_current = true;
        lists.current = info(m_current);
    }
    for (const buffer_allocation* block : m_retired)
        lists.retired.push_back(info(block));
    for (const buffer_allocation* block : m_waiting)
        lists.waiting.push_back(info(block));
    for (const buffer_allocation* block : m_free)
        lists.free.push_back(info(block));
    return lists;
}

uint64_t gfx_vertex_layout_stride(const gfx_vertex_layout& layout)
{
    uint64_t stride = 0;
    for (int attribute = 0; attribute < 5; ++attribute) {
        // Each attribute has four bits in both words, the first in the lowest. Three components of
        // format 1 make 6 bytes, which count as 8; a count of 0 adds nothing.
        const uint32_t count = (layout.components >> (4 * attribute)) & 15u;
        const uint32_t format = (layout.formats >> (4 * attribute)) & 15u;
        const uint64_t bytes = uint64_t(count) * (format == 1 ? 2 : 4);
        stride += round_up(bytes, 4);
    }
    return stride;
}

gfx_buffer_streaming::gfx_buffer_streaming(gfx_buffer_factory* factory, gfx_buffer_usage usage, uint64_t element_size)
    : gfx_buffer(usage, false)
    , m_factory(factory)
    , m_element_size(element_size)
{
}

// Replaces the previous range without committing it. The returned pointer is null when the block
// has no host mapping.
uint8_t* gfx_buffer_streaming::map(uint64_t count)
{
    m_allocator = m_factory->get_buffer_allocator(m_usage);
    gfx_buffer_allocator_range range = m_allocator->allocate(count * m_element_size, m_generation);
    m_range = range.ref;
    return range.host;
}

void gfx_buffer_streaming::unmap()
{
    if (m_allocator)
        m_allocator->commit(m_range, 0);
}

void gfx_buffer_streaming::unmap_used(uint64_t count)
{
    // A count of zero is passed as 1 byte, because commit would read 0 as the whole range and
    // return nothing to the block.
    if (m_allocator)
        m_allocator->commit(m_range, count * m_element_size == 0 ? 1 : count * m_element_size);
}

bool gfx_buffer_streaming::is_valid() const
{
    if (m_allocator)
        return m_allocator->frame_count() == m_generation;
    return !gfx_memory_ref_is_empty(m_range);
}

bool gfx_buffer_streaming::can_append(uint64_t count) const
{
    // is_valid comes first, so a range from an earlier frame is not extended even if it still ends
    // at the fill mark.
    return is_valid() && m_allocator && m_allocator->can_append(m_range, count * m_element_size);
}

uint8_t* gfx_buffer_streaming::try_extend(uint64_t count)
{
    if (!is_valid() || !m_allocator)
        return nullptr;
    return m_allocator->try_extend(m_range, count * m_element_size);
}
