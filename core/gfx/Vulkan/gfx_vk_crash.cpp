/*
 * Tells which commands the GPU was working on when the device is lost. During recording,
 * checkpoint records are linked newest to oldest through previous, and on devices with AMD buffer
 * markers the GPU writes their ids into a small host-readable buffer, at the top and at the bottom
 * of the pipe. On device loss the report snapshots each queue's submitted command buffers, reads
 * those words back, picks the records between the bottom and the top id, and logs their
 * descriptions. Fatal alerts follow, and the process aborts. The search relies on ids falling
 * along the previous links, and the arena below on memory coming back newest first.
 */
#include "core/gfx/Vulkan/gfx_vk_crash.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_query.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/gfx/gfx_texture.h"
#include "core/types/UTL_services.h"
#include "core/types/translate.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

// ---- scratch_arena -------------------------------------------------------------------------------------------

scratch_arena::block scratch_arena::make_block(uint64_t size)
{
    block b;
    b.memory = std::make_unique<std::byte[]>(size);
    b.size = size;
    return b;
}

// The first block exists from the start and release always leaves one behind, so
// m_blocks[m_current] can be read without checking for an empty list.
scratch_arena::scratch_arena(uint64_t first_block_size) { m_blocks.push_back(make_block(first_block_size)); }

// Bump allocation: takes the next n bytes of the current block and moves on to a later block when
// they do not fit. The bytes are packed without any alignment; scratch_arena_frame::allocate pads
// for it.
void* scratch_arena::allocate(uint64_t n)
{
    // A block takes n bytes when they fit up to its very end: with a strict comparison a request of exactly a
    // block's size would open block after block of that size for ever.
    while (m_blocks[m_current].used + n > m_blocks[m_current].size) {
        // Blocks behind m_current can be left over from a partial release. They are empty and are
        // tried before a new one is opened.
        if (m_current + 1 == m_blocks.size()) {
            // A new block holds at least n, so the loop ends with it at the latest. With n = 100
            // and a high water mark of 4000, grown is max(100, 4000 + 2000) = 6000, which is then
            // rounded up to a multiple of block_granularity.
            const uint64_t grown = std::max<uint64_t>(n, m_high_water_mark + m_high_water_mark / 2);
            const uint64_t rounded = std::max<uint64_t>(
                block_granularity, (grown + block_granularity - 1) / block_granularity * block_granularity);
            m_blocks.push_back(make_block(rounded));
        }
        ++m_current;
    }
    block& b = m_blocks[m_current];
    void* memory = b.memory.get() + b.used;
    b.used += n;
    // Only the bytes asked for are counted, not the tail left unused in a block that was too full.
    // Callers can therefore give back exactly the sum of what they took.
    m_total += n;
    m_high_water_mark = std::max(m_high_water_mark, m_total);
    return memory;
}

// Gives back the n newest bytes. There is no record of single allocations here, so the caller has
// to know the sizes and must no longer use that memory.
void scratch_arena::release(uint64_t n)
{
    GFX_ASSERT_MSG(n <= m_total, "Releasing %" PRIu64 " bytes from an arena holding %" PRIu64, n, m_total);
    m_total -= n;
    // Once nothing is held, the blocks are merged into one that is as large as the high water
    // mark. With blocks of 1000 and 2000 bytes and a mark of 2600, the larger is kept, found too
    // small and replaced by one of 2600, so the next round of the same size needs no second block.
    if (m_total == 0) {
        m_current = 0;
        if (m_blocks.size() > 1) {
            size_t largest = 0;
            for (size_t i = 1; i < m_blocks.size(); ++i) {
                if (m_blocks[i].size > m_blocks[largest].size)
                    largest = i;
            }
            // The block is moved out first because clear would free its memory with the others.
            block kept = std::move(m_blocks[largest]);
            m_blocks.clear();
            m_blocks.push_back(std::move(kept));
        }
        if (m_blocks[0].size < m_high_water_mark)
            m_blocks[0] = make_block(m_high_water_mark);
        // A kept block still carries the count from its last use, which must go back to zero with
        // the total.
        m_blocks[0].used = 0;
        return;
    }
    // Allocations never span blocks, and the tail a block could not hand out stays unused: giving back newest
    // first therefore empties the current block before it reaches into the one before.
    while (n > 0) {
        // Example: block 0 has 600 bytes used, block 1 has 300, and 500 are released. Block 1
        // gives 300 and is empty, m_current steps back, and block 0 gives the other 200 and keeps
        // 400. A block that was skipped as too small has nothing used and is simply passed.
        block& b = m_blocks[m_current];
        const uint64_t take = std::min(n, b.used);
        b.used -= take;
        n -= take;
        if (n > 0) {
            GFX_ASSERT_MSG(m_current > 0, "Arena released more bytes than its blocks hold");
            --m_current;
        }
    }
}

// ---- scratch_arena_frame -------------------------------------------------------------------------------------

namespace {

// The header sits at arbitrary byte addresses (the arena packs allocations tightly), so it is copied in and out
// rather than accessed in place.
struct frame_header {
    // Null when the object needs no clean-up.
    scratch_arena_frame::destroy_fn destroy;
    // The header of the allocation made before this one, null for the oldest; release follows this
    // chain.
    std::byte* next;
    // All bytes taken from the arena for this allocation: header, padding and object.
    uint16_t size;
    // Distance from the start of the header to the object, which differs with the padding.
    uint16_t offset;
};

// Writes the fields at the fixed offsets 0, 8, 16 and 18, 20 bytes in all. frame_load_header reads
// the same offsets, so the two must change together.
void frame_store_header(
    std::byte* at, scratch_arena_frame::destroy_fn destroy, std::byte* next, uint16_t size, uint16_t offset)
{
    std::memcpy(at, &destroy, sizeof destroy);
    std::memcpy(at + 8, &next, sizeof next);
    std::memcpy(at + 16, &size, sizeof size);
    std::memcpy(at + 18, &offset, sizeof offset);
}

frame_header frame_load_header(const std::byte* at)
{
    frame_header h {};
    std::memcpy(&h.destroy, at, sizeof h.destroy);
    std::memcpy(&h.next, at + 8, sizeof h.next);
    std::memcpy(&h.size, at + 16, sizeof h.size);
    std::memcpy(&h.offset, at + 18, sizeof h.offset);
    return h;
}

static_assert(sizeof(scratch_arena_frame::destroy_fn) == 8 && sizeof(std::byte*) == 8,
    "the frame header packs two pointers into its first 16 bytes");

}

scratch_arena_frame::scratch_arena_frame(scratch_arena& arena)
    : m_arena(&arena)
{
}

// Takes header, worst-case padding and object as one piece of the arena, and links it in as the
// newest. The object itself is not constructed here; destroy is called with its address at
// release.
void* scratch_arena_frame::allocate(size_t size, size_t alignment, destroy_fn destroy)
{
    // The rounding below masks the low address bits, which works only for a power of two.
    GFX_ASSERT(alignment > 0 && (alignment & (alignment - 1)) == 0);
    const uint64_t bytes = uint64_t(size) + alignment + header_size;
    // The header keeps both the size and the offset in 16 bits; a larger sum would be cut short
    // and release would give back too little.
    GFX_ASSERT_MSG(bytes <= UINT16_MAX, "Checkpoint allocation of %zu bytes is too large", size);
    std::byte* start = static_cast<std::byte*>(m_arena->allocate(bytes));
    const uintptr_t first = reinterpret_cast<uintptr_t>(start) + header_size;
    // Rounds up to the next multiple of the alignment: first = 0x1014 with alignment 16 gives
    // (0x1014 + 0xF) & ~0xF = 0x1020. At most alignment - 1 bytes are skipped, and bytes has room
    // for that.
    const uintptr_t object = (first + alignment - 1) & ~uintptr_t(alignment - 1);
    const uint16_t offset = static_cast<uint16_t>(object - reinterpret_cast<uintptr_t>(start));
    frame_store_header(start, destroy, m_newest, static_cast<uint16_t>(bytes), offset);
    m_newest = start;
    ++m_count;
    return start + offset;
}

// Walks the chain from the newest allocation to the oldest, so an object is destroyed before those
// allocated ahead of it, and adds up their sizes on the way, starting from m_base.
void scratch_arena_frame::release()
{
    uint64_t bytes = m_base;
    for (std::byte* at = m_newest; at;) {
        // The header is copied out, so the link to the next one does not depend on the memory
        // after destroy has run.
        const frame_header h = frame_load_header(at);
        if (h.destroy)
            h.destroy(at + h.offset);
        bytes += h.size;
        at = h.next;
    }
    m_newest = nullptr;
    m_count = 0;
    // The arena gets everything back in one call after the walk. Doing it earlier could free the
    // blocks that hold the headers still to be read.
    if (bytes > 0)
        m_arena->release(bytes);
}

// ---- descriptions --------------------------------------------------------------------------------------------

namespace {

// Lower-case digits without a 0x prefix; callers that want the prefix add it.
std::string crash_hex(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIx64, value);
    return text;
}

std::string crash_buffer_line(const char* name, const gfx_memory_ref& ref)
{
    // The effective range is what the command could really touch: address 0x1000, offset 256 and
    // size 64 give 0x1100 to 0x1140, where the second value is the first byte past the end.
    const uint64_t start = ref.device_address + ref.offset;
    std::string text = name;
    text += " = " + gfx_vk_pointer_text(reinterpret_cast<const void*>(uintptr_t(ref.buffer)));
    text += ", address: " + gfx_vk_pointer_text(reinterpret_cast<const void*>(uintptr_t(ref.device_address)));
    text += ", offset: " + std::to_string(ref.offset) + ", range: " + std::to_string(ref.size);
    text += ". Effective range [" + gfx_vk_pointer_text(reinterpret_cast<const void*>(uintptr_t(start))) + ", "
        + gfx_vk_pointer_text(reinterpret_cast<const void*>(uintptr_t(start + ref.size))) + "]\n";
    return text;
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
std::string crash_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string crash_format(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length <= 0)
        return {};
    // vsnprintf returns the length the full text would have had. Taking the smaller value cuts
    // long lines at 511 characters instead of reading past the buffer.
    return std::string(line, std::min<size_t>(size_t(length), sizeof line - 1));
}

}

std::string gfx_vk_pointer_text(const void* pointer)
{
    std::ostringstream out;
    out << pointer;
    return out.str();
}

const char* gfx_vk_primitive_type_name(uint32_t primitive)
{
    // Indexed by the primitive's numeric value, so the order matters: 3 is "triangles". Values
    // past the end give "unknown", since a report must also cope with bad data.
    static const char* const names[]
        = { "points", "lines", "line_strip", "triangles", "triangle_strip", "triangle_fan", "quads", "quad_strip" };
    return primitive < std::size(names) ? names[primitive] : "unknown";
}

std::string gfx_vk_describe_buffer_ref(const gfx_memory_ref& ref)
{
    return "Buffer: 0x" + crash_hex(ref.buffer) + " = (address: " + crash_hex(ref.device_address)
        + ", offset: " + std::to_string(ref.offset) + ", size: " + std::to_string(ref.size) + ")";
}

std::string gfx_vk_describe_image(const gfx_bindable_image* image)
{
    return "Image: 0x" + crash_hex(uint64_t(reinterpret_cast<uintptr_t>(image))) + " = ("
        + (image ? image->name() : std::string()) + ")";
}

// The common first lines of a description. The generation is printed as 0 when the record has no
// command buffer.
std::string gfx_vk_checkpoint::describe_header() const
{
    std::string text = "Checkpoint: " + gfx_vk_pointer_text(this) + ", id: " + std::to_string(id)
        + ", queue generation: " + std::to_string(command_buffer ? command_buffer->generation() : 0) + "\n";
    if (kind() != gfx_vk_checkpoint_kind::marker) {
        // Names the nearest marker recorded before this command, to show which part of the frame
        // it belongs to. A marker record skips this because its own describe adds its text.
        for (const gfx_vk_checkpoint* earlier = previous; earlier; earlier = earlier->previous) {
            if (earlier->kind() == gfx_vk_checkpoint_kind::marker) {
                text += "Marker: " + static_cast<const gfx_vk_marker_checkpoint*>(earlier)->text + "\n";
                break;
            }
        }
    }
    return text;
}

std::string gfx_vk_checkpoint::describe() const { return describe_header(); }

std::string gfx_vk_marker_checkpoint::describe() const { return describe_header() + "Marker: " + text + "\n"; }

std::string gfx_vk_fill_buffer_checkpoint::describe() const
{
    return describe_header() + "fill_buffer(" + gfx_vk_describe_buffer_ref(buffer) + ", " + crash_hex(value) + ")\n";
}

std::string gfx_vk_copy_buffer_checkpoint::describe() const
{
    return describe_header() + "copy_buffer(" + gfx_vk_describe_buffer_ref(source) + ", "
        + gfx_vk_describe_buffer_ref(destination) + ", " + std::to_string(size) + ")\n";
}

std::string gfx_vk_copy_buffer_image_checkpoint::describe() const
{
    if (buffer_to_image) {
        return describe_header() + "copy_buffer_to_image(" + gfx_vk_describe_buffer_ref(buffer) + ", "
            + gfx_vk_describe_image(image) + ")\n";
    }
    return describe_header() + "copy_image_to_buffer(" + gfx_vk_describe_image(image) + ", "
        + gfx_vk_describe_buffer_ref(buffer) + ")\n";
}

std::string gfx_vk_copy_image_to_image_checkpoint::describe() const
{
    // "ti" is the established spelling of this line in the crash logs; searches over them rely on it.
    return describe_header() + "copy_image_ti_image(" + gfx_vk_describe_image(source) + ", "
        + gfx_vk_describe_image(destination) + ")\n";
}

std::string gfx_vk_blit_image_checkpoint::describe() const
{
    return describe_header() + "blit_image(" + gfx_vk_describe_image(source) + ", " + gfx_vk_describe_image(destination)
        + ", " + (filter == 1 ? "linear" : "nearest") + ")\n";
}

// Notes what is bound at a set index when the command is recorded. The binding is kept by pointer
// and read again by the report, so it has to live as long as the record; the dynamic offsets are
// copied.
void gfx_vk_checkpoint_descriptor_state::capture_set(uint32_t index, const gfx_vk_descriptor_set_binding* binding)
{
    // An index beyond the slots wraps around rather than writing outside the array.
    set_slot& slot = sets[index % set_count];
    slot.record = binding;
    slot.dynamic_offset_count = 0;
    if (!binding || !binding->dynamic_offsets)
        return;
    // Offsets beyond max_dynamic_offsets are dropped, which keeps the copy inside the slot.
    slot.dynamic_offset_count = std::min(binding->dynamic_offset_count, max_dynamic_offsets);
    std::memcpy(slot.dynamic_offsets, binding->dynamic_offsets, slot.dynamic_offset_count * sizeof(uint32_t));
}

// Asks the registered service first, and its answer is final even when null. The shader binding is
// asked only without a service or a pipeline layout; a null shader fails the cast and gives null.
const void* gfx_vk_draw_or_dispatch_checkpoint::get_set_template(uint32_t set_index) const
{
    const auto services = UTL_services<gfx_vk_checkpoint_services>::get();
    if (services->set_template && pipeline_layout)
        return services->set_template(pipeline_layout, set_index);
    if (const auto* binding = dynamic_cast<const gfx_vk_shader_binding*>(shader))
        return binding->set_template(primitive_set, set_index);
    return nullptr;
}

std::string gfx_vk_draw_or_dispatch_checkpoint::describe_shader_and_descriptors(bool compute) const
{
    const auto services = UTL_services<gfx_vk_checkpoint_services>::get();
    std::string text;
    // Dispatches have no vertex input; -1 also keeps the vertex layout out of the fallback text
    // below.
    const int32_t set_of_primitives = compute ? -1 : primitive_set;
    if (shader && services->describe_shader) {
        text += services->describe_shader(shader, set_of_primitives);
        text += "\n";
    } else if (const auto* binding = dynamic_cast<const gfx_vk_shader_binding*>(shader)) {
        // Without the module's own description, what the encoder knows of the shader.
        text += "Shader: " + binding->module_name();
        if (set_of_primitives >= 0 && uint32_t(set_of_primitives) < binding->primitive_set_count()) {
            text += ", vertex layout: "
                + gfx_vertex_components_name(binding->primitive_set_vertex_input(uint32_t(set_of_primitives)));
        }
        text += "\n\n";
    }
    text += "Descriptor set info:\n";
    for (uint32_t index = 0; index < gfx_vk_checkpoint_descriptor_state::set_count; ++index) {
        const auto& slot = descriptors.sets[index];
        if (slot.record) {
            text += "Descriptor set " + std::to_string(index) + " = "
                + gfx_vk_pointer_text(reinterpret_cast<const void*>(slot.record->set)) + "\n";
            if (services->describe_set_bindings)
                text += services->describe_set_bindings(slot.record, slot.dynamic_offsets);
        } else if (int32_t(index) == descriptors.global_set_index && get_set_template(index)) {
            // Nothing was captured for this slot, but it is the global set and the layout has a
            // template for it, so it is listed as pushed rather than as missing.
            text += "Push descriptor " + std::to_string(index) + "\n";
        } else {
            text += "Descriptor set " + std::to_string(index) + " = nullptr;\n";
        }
    }
    text += "\n";
    return text;
}

std::string gfx_vk_dispatch_checkpoint::describe() const
{
    return describe_header() + describe_shader_and_descriptors(true) + "dispatch(" + std::to_string(x) + ", "
        + std::to_string(y) + ", " + std::to_string(z) + ")\n";
}

// Puts the shader, the descriptors and the pipeline state first and the call with its buffers
// last. Only the call line goes through crash_format and its length limit; the long parts are
// appended as strings.
std::string gfx_vk_draw_checkpoint::describe() const
{
    std::string text = describe_header() + describe_shader_and_descriptors(false);
    text += "Pipeline state:\n";
    text += gfx_describe_pipeline_desc(pipeline);
    if (!text.empty() && text.back() != '\n')
        text += "\n";
    text += "\n";
    switch (draw_kind) {
    case draw:
        text += crash_buffer_line("vertex_buffer", vertex_buffer);
        text += crash_format("draw(%s, first_vertex = %u, vertex_count = %u, instance_count = %u)\n",
            gfx_vk_primitive_type_name(draw_record.primitive), draw_record.first_vertex, draw_record.vertex_count,
            draw_record.instance_count);
        break;
    case draw_indexed:
        text += crash_buffer_line("vertex_buffer", vertex_buffer);
        text += crash_buffer_line("index_buffer", index_buffer);
        text += crash_format(
            "draw_indexed(%s, first_index = %u, index_count = %u, vertex_offset = %u, instance_count = %u)\n",
            gfx_vk_primitive_type_name(draw_indexed_record.primitive), draw_indexed_record.first_index,
            draw_indexed_record.index_count, draw_indexed_record.vertex_offset, draw_indexed_record.instance_count);
        break;
    // The remaining kinds are the indirect draws. Their counts lie in a GPU buffer, so the line
    // names that buffer and the record range instead.
    default:
        text += crash_buffer_line("vertex_buffer", vertex_buffer);
        if (draw_kind == draw_indexed_indirect)
            text += crash_buffer_line("index_buffer", index_buffer);
        text += crash_format("draw(%s, buffer = %llX, offset = %u, draw_count = %u)\n",
            gfx_vk_primitive_type_name(draw_indirect_record.primitive),
            static_cast<unsigned long long>(draw_indirect_record.arguments.buffer), draw_indirect_record.first_record,
            draw_indirect_record.record_count);
        break;
    }
    return text;
}

// ---- allocators and collection -------------------------------------------------------------------------------

gfx_vk_checkpoint_allocator::gfx_vk_checkpoint_allocator(gfx_command_buffer* owner)
    : m_owner(owner)
    , m_arena(std::make_unique<scratch_arena>())
    , m_frame(*m_arena)
{
}

gfx_vk_checkpoint_allocator::~gfx_vk_checkpoint_allocator() = default;

// Turns the words read back into the records that were in flight. The top id is the largest in the
// ring words of all buffers, the bottom id the largest of the words behind the rings.
gfx_vk_checkpoint_collection gfx_vk_collect_breadcrumbs(
    std::span<const gfx_vk_breadcrumb_words> buffers, const gfx_vk_checkpoint* newest_written)
{
    gfx_vk_checkpoint_collection collection;
    // Also covers the case where all words are zero: the buffers are zeroed before and after use,
    // so zero means that no marker is left to report.
    if (!newest_written)
        return collection;
    uint32_t top = 0;
    uint32_t bottom = 0;
    for (const gfx_vk_breadcrumb_words& words : buffers) {
        for (uint32_t i = 0; i < gfx_vk_breadcrumb_ring::ring_words; ++i)
            top = std::max(top, words[i]);
        bottom = std::max(bottom, words[gfx_vk_breadcrumb_ring::ring_words]);
    }
    if (top == 0 && bottom == 0)
        return collection;
    collection.top_id = top;
    collection.bottom_id = bottom;
    // With records 1 to 9, top 7 and bottom 5, records 9 and 8 are skipped as not yet reached, 7,
    // 6 and 5 are collected newest first, and 4 ends the walk. If the bottom is still 0, the walk
    // goes on to the oldest record.
    for (const gfx_vk_checkpoint* record = newest_written; record; record = record->previous) {
        if (record->id > top)
            continue;
        if (record->id < bottom)
            break;
        if (record->id == top)
            collection.top = record;
        if (record->id == bottom)
            collection.bottom = record;
        collection.records.push_back(record);
    }
    return collection;
}

// Works out the marker writes for one record without touching Vulkan. The top write carries the
// record's own id; the bottom write carries the id of the record before it.
std::vector<gfx_vk_marker_write> gfx_vk_breadcrumb_ring::plan(const gfx_vk_checkpoint* record)
{
    std::vector<gfx_vk_marker_write> writes;
    const uint32_t n = m_counter++;
    // Each id takes the next 4-byte word and starts over after ring_words records, so older ids
    // are overwritten while the largest stays readable.
    writes.push_back({ false, (n % ring_words) * 4, record->id });
    // The first record has no predecessor and gets a single write. Ids 1 and 2 in turn give: top
    // 1; then top 2 and bottom 1. The bottom id therefore trails by one record.
    if (m_previous)
        writes.push_back({ true, bottom_offset, m_previous->id });
    m_previous = record;
    return writes;
}

// ---- the report ----------------------------------------------------------------------------------------------

gfx_vk_queue_dump gfx_vk_dump_queue_checkpoints(
    uint32_t queue_family_index, std::span<const gfx_vk_checkpoint_collection> collections)
{
    gfx_vk_queue_dump dump;
    const gfx_vk_checkpoint_collection* used = nullptr;
    // Only the first collection with content is reported, in the order the buffers were handed in;
    // later ones are ignored.
    for (const gfx_vk_checkpoint_collection& collection : collections) {
        if (!collection.empty()) {
            used = &collection;
            break;
        }
    }
    if (!used) {
        dump.lines.push_back(crash_format("No diagnostics for queue %i", int(queue_family_index)));
        return dump;
    }
    dump.reported = true;
    dump.lines.push_back(crash_format("Diagnostics for queue %i:", int(queue_family_index)));
    // A missing end prints as -1 in the unsigned form, which support staff know as "not reached".
    const uint32_t top = used->top ? used->top->id : UINT32_MAX;
    const uint32_t bottom = used->bottom ? used->bottom->id : UINT32_MAX;
    dump.lines.push_back(crash_format("Top of pipe: %u, bottom of pipe: %u", top, bottom));
    for (const gfx_vk_checkpoint* record : used->records)
        dump.lines.push_back(record->describe());
    dump.lines.push_back("-----------------------------");
    return dump;
}

// Never returns. The log is flushed first because the process may end inside the first fatal
// alert.
void gfx_vk_report_device_lost_alerts(
    bool reported_breadcrumbs, const char* expression, const char* source_file, int line)
{
    const std::string quit = translate_string("Corvida cannot continue running and will now quit.");
    const std::string report = translate_string("Please report this to Orrinth.");
    debug_log_flush_all();
    if (reported_breadcrumbs) {
        VEZARI_alert(translate_string("Encountered a GPU crash!"), quit, std::string(), report, alert_fatal,
            source_file, static_cast<uint32_t>(line));
    }
    // Reached after the crash alert only if that one returned. This one also shows the failed
    // expression, or an empty text when there is none.
    VEZARI_alert(translate_string("Encountered Vulkan device loss error!"), quit, expression ? expression : "", report,
        alert_fatal, source_file, static_cast<uint32_t>(line));
    // A reporter that returns from a fatal alert (tests, a broken shell) must not let the failed call go on.
    std::abort();
}

// ---- the AMD allocator ---------------------------------------------------------------------------------------

gfx_vk_checkpoint_allocator_amd::gfx_vk_checkpoint_allocator_amd(gfx_vk_command_buffer* owner)
    : gfx_vk_checkpoint_allocator(owner)
    , m_buffer(owner)
{
}

// The breadcrumb buffers go to deferred destruction; the records (and their texts) with the base.
gfx_vk_checkpoint_allocator_amd::~gfx_vk_checkpoint_allocator_amd() = default;

// Makes a fresh breadcrumb buffer for this recording, in memory the CPU can read back, and zeroes
// it on the GPU.
void gfx_vk_checkpoint_allocator_amd::begin_recording()
{
    m_current = gfx_vk_buffer::create(m_buffer->vk_device(), "Breadcrumb buffer", gfx_vk_breadcrumb_ring::buffer_bytes,
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx_vk_memory_usage_gpu_to_cpu);
    m_buffer->functions().vkCmdFillBuffer(
        m_buffer->vk_command_buffer(), m_current->get_buffer(), 0, gfx_vk_breadcrumb_ring::buffer_bytes, 0);
    // The fill has to be finished before the first marker is written, or a late zero could wipe
    // out an id.
    m_buffer->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT);
    m_buffer->flush_barriers();
}

void gfx_vk_checkpoint_allocator_amd::write(gfx_vk_checkpoint* record)
{
    // Without a current buffer, before begin_recording or after end_recording, the record gets no
    // marker and does not enter the ring.
    if (!m_current)
        return;
    for (const gfx_vk_marker_write& w : m_ring.plan(record)) {
        // Called through the global entry point, not the buffer's function table, so a table put
        // in its place does not see these writes. It needs the AMD marker extension, which is why
        // this allocator is made only on devices that have it.
        vkCmdWriteBufferMarkerAMD(m_buffer->vk_command_buffer(),
            w.bottom_of_pipe ? VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            m_current->get_buffer(), w.offset, w.id);
    }
}

// Zeroes the buffer again as the last GPU work of the recording. A command buffer that ran to its
// end thus reads as all zero and drops out of the report, and only unfinished ones leave ids
// behind.
void gfx_vk_checkpoint_allocator_amd::end_recording()
{
    if (m_current) {
        // Orders the zeroing after the markers; otherwise a bottom-of-pipe marker could land after
        // it and make finished work look stuck.
        m_buffer->add_memory_barrier(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_WRITE_BIT);
        m_buffer->flush_barriers();
        m_buffer->functions().vkCmdFillBuffer(
            m_buffer->vk_command_buffer(), m_current->get_buffer(), 0, gfx_vk_breadcrumb_ring::buffer_bytes, 0);
        // Kept for collect, which may need the words long after recording has ended.
        m_used.push_back(std::move(m_current));
    }
    gfx_vk_checkpoint_allocator::end_recording();
}

gfx_vk_checkpoint_collection gfx_vk_checkpoint_allocator_amd::collect() const
{
    std::vector<gfx_vk_breadcrumb_words> buffers;
    const auto read = [&](const gfx_vk_buffer* buffer) {
        if (!buffer || !buffer->mapped())
            return;
        // The memory may not be coherent, so the CPU's view is refreshed before the copy to see
        // what the GPU wrote last.
        buffer->invalidate();
        gfx_vk_breadcrumb_words words {};
        std::memcpy(words.data(), buffer->mapped(), sizeof words);
        buffers.push_back(words);
    };
    for (const auto& buffer : m_used)
        read(buffer.get());
    // The buffer still being recorded is read as well; read ignores it when it is null or not
    // mapped.
    read(m_current.get());
    return gfx_vk_collect_breadcrumbs(buffers, m_ring.previous_written());
}

// ---- the device's report -------------------------------------------------------------------------------------

// The queue's part of the report, kept here beside its only caller. The lock is tried, never waited for without
// end: the thread whose call lost the device may be the one holding it (the device's wait for idle holds every
// queue's lock).
bool gfx_vk_queue::try_snapshot_submissions(std::vector<gfx_object_handle<gfx_vk_command_buffer>>& out) const
{
    // Gives up after this many attempts, yielding between them, and returns false with out
    // unchanged.
    constexpr int tries = 100000;
    for (int i = 0; i < tries; ++i) {
        if (m_lock.try_lock()) {
            // Each command buffer is retained under the lock, so it stays alive after the unlock
            // even if the queue retires its submission.
            for (const submission& s : m_submissions)
                out.push_back(gfx_object_handle<gfx_vk_command_buffer>::retain(s.buffer));
            m_lock.unlock();
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// Logs the checkpoints of every queue it can lock, and returns whether at least one had something
// to show, which decides if the GPU crash alert appears.
bool gfx_vk_dump_device_checkpoints(gfx_vk_logical_device& device)
{
    bool reported = false;
    for (gfx_vk_queue* queue : device.queues()) {
        // These references must last until the dump is made: the collections hold plain pointers
        // to records that belong to the command buffers' allocators.
        std::vector<gfx_object_handle<gfx_vk_command_buffer>> buffers;
        if (!queue->try_snapshot_submissions(buffers)) {
            debug_log_printf(3, "GFX", "Queue %i is held by the failed call; its checkpoints are not read",
                int(queue->get_queue_family_index()));
            continue;
        }
        std::vector<gfx_vk_checkpoint_collection> collections;
        for (const auto& buffer : buffers) {
            if (gfx_vk_checkpoint_allocator* checkpoints = buffer->checkpoints())
                collections.push_back(checkpoints->collect());
        }
        const gfx_vk_queue_dump dump = gfx_vk_dump_queue_checkpoints(queue->get_queue_family_index(), collections);
        for (const std::string& line : dump.lines)
            debug_log_printf(3, "GFX", "%s", line.c_str());
        reported = reported || dump.reported;
    }
    debug_log_flush_all();
    return reported;
}

void gfx_vk_logical_device::report_device_lost(
    VkResult result, const char* expression, const char* source_file, int line)
{
    (void)result;
    // Without marker support there are no breadcrumbs to read, so the queues are not touched and
    // only the device loss alert is shown.
    const bool reported = m_amd_buffer_marker && gfx_vk_dump_device_checkpoints(*this);
    gfx_vk_report_device_lost_alerts(reported, expression, source_file, line);
}

gfx_vk_check_services gfx_vk_diagnostic_check_services()
{
    return { .on_device_lost
        = [](gfx_logical_device* device, VkResult result, const char* expression, const char* source_file, int line) {
              // This call does not return, so the line after it runs only when the device is null
              // or of another kind.
              if (auto* vk_device = dynamic_cast<gfx_vk_logical_device*>(device))
                  vk_device->report_device_lost(result, expression, source_file, line);
              // A thread without a current device has no queues to ask.
              gfx_vk_report_device_lost_alerts(false, expression, source_file, line);
          } };
}

gfx_vk_command_buffer_services gfx_vk_diagnostic_command_buffer_services()
{
    return {
        .make_checkpoints = [](gfx_vk_command_buffer& buffer) -> std::unique_ptr<gfx_vk_checkpoint_allocator> {
            // A null result means recording without checkpoints; gfx_vk_dump_device_checkpoints
            // skips such command buffers.
            if (!buffer.vk_device()->amd_buffer_marker())
                return nullptr;
            // The allocator keeps a plain pointer to the command buffer and records into it, so it
            // must not outlive it.
            return std::make_unique<gfx_vk_checkpoint_allocator_amd>(&buffer);
        },
        .reset_queries = &gfx_vk_query_collect_all,
    };
}
