/*
 * Plans memory that objects alive in different passes can share, and queues resources that wait
 * for storage. A view's place_objects sizes each described object, has the placement code group
 * them by memory type, choose offsets and split groups over the size limit, then offers each
 * resulting allocation to a callback. begin_pass later uses the recorded pass ranges to discard
 * the old contents of images coming alive. The provider is separate: it holds references to what
 * was added and expects its lists to be drained before it is destroyed.
 */
#include "core/gfx/gfx_storage_provider.h"

#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_render_pass.h"

#include <algorithm>
#include <bit>

// [SECTION] placement
// [SECTION] storage provider
// [SECTION] aliasing view

namespace {

// [SECTION] placement

struct aliasing_group {
    // The types that every object in the group accepts; joining objects can only narrow it.
    uint32_t memory_type_bits = 0;
    std::vector<gfx_aliasing_placed_object> objects;
};

// The alignment is a divisor and must not be zero, but need not be a power of two. With alignment
// 64, 70 leaves remainder 6 and becomes 70 + 58 = 128, while 128 stays as it is.
uint64_t aliasing_round_up(uint64_t value, uint64_t alignment)
{
    const uint64_t remainder = value % alignment;
    return remainder == 0 ? value : value + (alignment - remainder);
}

// Both ends are inclusive: passes 0 to 2 and 2 to 4 meet in pass 2, so those objects may not share
// bytes, while 0 to 1 and 2 to 3 may.
bool aliasing_passes_overlap(const gfx_aliasing_placed_object& a, const gfx_aliasing_placed_object& b)
{
    return a.first_pass <= b.last_pass() && b.first_pass <= a.last_pass();
}

// The first group whose types all suit the object; else the one sharing the most types with it (narrowed to the
// shared ones); else a new group.
void aliasing_add_to_group(std::vector<aliasing_group>& groups, gfx_aliasing_placed_object object)
{
    for (aliasing_group& group : groups) {
        if ((group.memory_type_bits & object.memory_type_bits) == group.memory_type_bits) {
            group.objects.push_back(std::move(object));
            return;
        }
    }
    aliasing_group* best = nullptr;
    int best_shared = 0;
    for (aliasing_group& group : groups) {
        const int shared = std::popcount(group.memory_type_bits & object.memory_type_bits);
        // Strictly greater, so the earliest group wins a tie and a group with no type in common is
        // never chosen.
        if (shared > best_shared) {
            best = &group;
            best_shared = shared;
        }
    }
    if (best) {
        // Narrowing keeps earlier members valid, because each accepted the whole old set. A group
        // of 0b0111 joined by an object of 0b0110 becomes 0b0110, which is never zero here since
        // at least one type is shared.
        best->memory_type_bits &= object.memory_type_bits;
        best->objects.push_back(std::move(object));
        return;
    }
    aliasing_group group;
    group.memory_type_bits = object.memory_type_bits;
    group.objects.push_back(std::move(object));
    groups.push_back(std::move(group));
}

// Per pass, the group's bytes alive and its objects (index, size); the largest pass total is the group's peak.
uint64_t aliasing_place_group(aliasing_group& group, uint32_t highest_pass, uint64_t granularity)
{
    struct pass_load {
        uint32_t pass = 0;
        uint64_t total = 0;
        std::vector<std::pair<size_t, uint64_t>> entries;
    };
    // Indexed by pass number until the sort below. The highest pass is that of the whole call, not
    // of this group, so some entries may stay empty.
    std::vector<pass_load> passes(size_t(highest_pass) + 1);
    for (size_t i = 0; i < passes.size(); ++i)
        passes[i].pass = uint32_t(i);
    for (size_t index = 0; index < group.objects.size(); ++index) {
        const gfx_aliasing_placed_object& object = group.objects[index];
        for (uint32_t pass = object.first_pass; pass <= object.last_pass(); ++pass) {
            passes[pass].total += object.size;
            passes[pass].entries.emplace_back(index, object.size);
        }
    }
    // Objects alive in the same pass can't share bytes, so no layout of the group can be smaller
    // than this. Sizes 100 and 50 in pass 0 and 120 in pass 1 give a peak of 150; alignment gaps
    // are not counted.
    uint64_t peak = 0;
    for (const pass_load& load : passes)
        peak = std::max(peak, load.total);

    // Busiest passes first, largest objects first; stable, so equal loads keep their order and a placement is
    // the same every run.
    for (pass_load& load : passes)
        std::stable_sort(
            load.entries.begin(), load.entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::stable_sort(
        passes.begin(), passes.end(), [](const pass_load& a, const pass_load& b) { return a.total > b.total; });

    std::vector<size_t> placed;
    placed.reserve(group.objects.size());
    for (const pass_load& load : passes) {
        for (const auto& entry : load.entries) {
            gfx_aliasing_placed_object& object = group.objects[entry.first];
            // An object is listed in every pass it lives in. It gets its offset in the busiest of
            // them and must keep it, so later entries for it are skipped.
            if (object.offset != gfx_aliasing_placed_object::not_placed)
                continue;
            const uint64_t alignment = std::max(granularity, object.alignment);
            uint64_t offset = 0;
            // Tries offset 0 first and moves up until nothing placed earlier collides. A collision
            // always ends above the current offset, so each retry starts higher and the loop ends.
            for (;;) {
                uint64_t conflict_end = 0;
                bool conflict = false;
                for (size_t other_index : placed) {
                    const gfx_aliasing_placed_object& other = group.objects[other_index];
                    if (!aliasing_passes_overlap(object, other))
                        continue;
                    // Byte ranges are half-open, so an object may start exactly where another
                    // ends.
                    if (other.offset < offset + object.size && offset < other.end()) {
                        conflict = true;
                        conflict_end = std::max(conflict_end, other.end());
                    }
                }
                if (!conflict)
                    break;
                // Jumps past the farthest colliding end, even if a smaller gap lies before it. A
                // 90-byte object at 0 that collides with [0, 100) and [64, 200) moves to 200,
                // rounded up to 256 at alignment 64.
                offset = aliasing_round_up(conflict_end, alignment);
            }
            object.offset = offset;
            placed.push_back(entry.first);
        }
    }
    // This must come last: the pass entries and the placed list hold indexes into the objects,
    // which the sort makes stale. The splitting step relies on the resulting order.
    std::stable_sort(group.objects.begin(), group.objects.end(),
        [](const gfx_aliasing_placed_object& a, const gfx_aliasing_placed_object& b) { return a.end() < b.end(); });
    return peak;
}

// Splits a group larger than max_size into chunks of at most max_size bytes (objects in their end order).
std::vector<aliasing_group> aliasing_split_group(aliasing_group group, uint64_t max_size)
{
    uint64_t largest_end = 0;
    for (const gfx_aliasing_placed_object& object : group.objects)
        largest_end = std::max(largest_end, object.end());
    if (largest_end <= max_size)
        return { std::move(group) };

    struct chunk {
        uint64_t begin = 0;
        uint64_t end = 0;
        std::vector<gfx_aliasing_placed_object> objects;
    };
    std::vector<chunk> chunks;
    for (gfx_aliasing_placed_object& object : group.objects) {
        chunk* target = nullptr;
        // A chunk that already covers the object's bytes is preferred, since taking it in costs
        // nothing.
        for (chunk& candidate : chunks) {
            if (candidate.begin <= object.offset && object.end() <= candidate.end) {
                target = &candidate;
                break;
            }
        }
        if (!target) {
            for (chunk& candidate : chunks) {
                const uint64_t begin = std::min(candidate.begin, object.offset);
                const uint64_t end = std::max(candidate.end, object.end());
                // Otherwise the first chunk that can stretch over the object within the limit
                // takes it. With a limit of 100, [0, 60) grows to [0, 100) for an object at [60,
                // 100), but one at [90, 150) would need 150 bytes and opens a new chunk.
                if (candidate.end - candidate.begin < max_size && end - begin <= max_size) {
                    candidate.begin = begin;
                    candidate.end = end;
                    target = &candidate;
                    break;
                }
            }
        }
        if (!target) {
            // Ranges of different chunks may overlap, which is harmless because each chunk becomes
            // an allocation of its own. Within a chunk the objects keep their relative offsets, so
            // the placement still holds.
            chunks.push_back(chunk { object.offset, object.end(), {} });
            target = &chunks.back();
        }
        target->objects.push_back(std::move(object));
    }

    std::vector<aliasing_group> result;
    for (chunk& piece : chunks) {
        aliasing_group split;
        split.memory_type_bits = group.memory_type_bits;
        // Offsets become relative to the chunk's start. That start is rounded down to the chunk's strongest
        // alignment, so every object stays aligned once the allocation is aligned to it.
        uint64_t alignment = 1;
        for (const gfx_aliasing_placed_object& object : piece.objects)
            alignment = std::max(alignment, object.alignment);
        // For example, a chunk starting at 320 with a strongest alignment of 256 gets base 256,
        // and its first object lands at offset 64 instead of 0.
        const uint64_t base = piece.begin - piece.begin % alignment;
        for (gfx_aliasing_placed_object& object : piece.objects) {
            object.offset -= base;
            split.objects.push_back(std::move(object));
        }
        result.push_back(std::move(split));
    }
    return result;
}

} // namespace

// Takes the objects by value and fills in their offsets, ignoring offsets passed in. A max_size of
// 0 means no limit, and an empty list gives no allocations. The peak sum is taken before
// splitting, so the allocations together can be larger than it.
gfx_aliasing_placement_result gfx_aliasing_compute_placement(
    std::vector<gfx_aliasing_placed_object> objects, uint64_t granularity, uint64_t max_size)
{
    granularity = std::max<uint64_t>(granularity, 1);
    gfx_aliasing_placement_result result;
    std::vector<aliasing_group> groups;
    uint32_t highest_pass = 0;
    for (gfx_aliasing_placed_object& object : objects) {
        // An object alive in no pass would never be placed; it lives in its first pass at least.
        object.pass_count = std::max<uint32_t>(object.pass_count, 1);
        // Keeps the rounding from dividing by zero.
        object.alignment = std::max<uint64_t>(object.alignment, 1);
        // The placement loop skips objects that already have an offset, so each must start out
        // marked as not placed.
        object.offset = gfx_aliasing_placed_object::not_placed;
        highest_pass = std::max(highest_pass, object.last_pass());
        aliasing_add_to_group(groups, std::move(object));
    }
    for (aliasing_group& group : groups)
        result.peak_sum += aliasing_place_group(group, highest_pass, granularity);

    if (max_size != 0) {
        for (const aliasing_group& group : groups) {
            for (const gfx_aliasing_placed_object& object : group.objects) {
                // Splitting can't cut a single object: one over the limit would simply open a
                // chunk larger than max_size.
                GFX_ASSERT_MSG(object.size <= max_size,
                    "Can't place object %s because it's larger than the maximum allocation size", object.name.c_str());
            }
        }
        std::vector<aliasing_group> split;
        for (aliasing_group& group : groups) {
            for (aliasing_group& piece : aliasing_split_group(std::move(group), max_size))
                split.push_back(std::move(piece));
        }
        groups = std::move(split);
    }

    for (aliasing_group& group : groups) {
        gfx_aliasing_allocation allocation;
        allocation.memory_type_bits = group.memory_type_bits;
        // Every object's own alignment, not only that of those at the start: an object further in keeps its
        // alignment only when the allocation's start has the strongest one.
        for (const gfx_aliasing_placed_object& object : group.objects) {
            allocation.size = std::max(allocation.size, object.end());
            allocation.alignment = std::max(allocation.alignment, object.alignment);
        }
        allocation.objects = std::move(group.objects);
        result.allocations.push_back(std::move(allocation));
    }
    return result;
}

// [SECTION] storage provider

gfx_storage_provider::gfx_storage_provider(gfx_logical_device* device)
    : m_device(device)
{
    m_attachments.reserve(8);
}

gfx_storage_provider::~gfx_storage_provider()
{
    GFX_ASSERT_MSG(m_framebuffers.empty(), "Framebuffers not empty. Did you forget to call commit()?");
    GFX_ASSERT_MSG(m_textures.empty(), "Textures not empty. Did you forget to call commit()?");
    GFX_ASSERT_MSG(m_aliasing_storage.empty(), "Aliasing allocations not empty. Did you forget to call commit()");
}

// Attachments are keyed by pointer, so one shared by several framebuffers is collected once. The
// framebuffer itself is queued on each call, even if none of its attachments needs storage. Empty
// slots are skipped.
void gfx_storage_provider::add_framebuffer(gfx_framebuffer* framebuffer)
{
    if (!framebuffer)
        return;
    m_framebuffers.push_back(gfx_object_handle<gfx_framebuffer>::retain(framebuffer));
    auto collect = [this](gfx_framebuffer_attachment* attachment) {
        if (attachment && !m_attachments.contains(attachment) && needs_framebuffer_storage(attachment))
            m_attachments.emplace(attachment, gfx_object_handle<gfx_framebuffer_attachment>::retain(attachment));
    };
    for (uint32_t index = 0; index < 6; ++index) {
        collect(framebuffer->get_attachment(index));
        collect(framebuffer->get_color_attachment(index));
    }
    collect(framebuffer->get_depth_attachment());
}

// Duplicates are not filtered: a texture added twice is queued twice, each time with its own
// fill_in flag.
void gfx_storage_provider::add_texture(gfx_texture* texture, bool fill_in)
{
    if (texture && needs_texture_storage(texture, fill_in))
        m_textures.emplace_back(gfx_object_handle<gfx_texture>::retain(texture), fill_in);
}

void gfx_storage_provider::add_aliasing_storage(gfx_aliasing_storage_view* view)
{
    if (view && needs_aliasing_storage(view))
        m_aliasing_storage.push_back(gfx_object_handle<gfx_aliasing_storage_view>::retain(view));
}

// This and the two checks below accept everything, so with them only null pointers and repeated
// attachments are left out.
bool gfx_storage_provider::needs_framebuffer_storage(gfx_framebuffer_attachment*) { return true; }

bool gfx_storage_provider::needs_texture_storage(gfx_texture*, bool) { return true; }

bool gfx_storage_provider::needs_aliasing_storage(gfx_aliasing_storage_view*) { return true; }

bool gfx_storage_provider::is_empty() const
{
    return m_framebuffers.empty() && m_attachments.empty() && m_textures.empty() && m_aliasing_storage.empty();
}

// [SECTION] aliasing view

namespace {

// Completes the view once every allocation's work has finished, and drops the reference that kept it alive.
struct aliasing_view_completion : resume_base {
    gfx_object_handle<gfx_aliasing_storage_view> view;

    static void run(resume_base* self)
    {
        // The task frees itself here, so it must come from new and run once. The view is completed
        // before the delete releases its reference.
        auto* task = static_cast<aliasing_view_completion*>(self);
        task->view->complete();
        delete task;
    }
};

} // namespace

// The size isn't known yet; place_objects sets it once the allocations are laid out.
gfx_aliasing_storage_view::gfx_aliasing_storage_view(gfx_logical_device* device, std::string_view name)
    : gfx_memory_resource(device, name, nullptr, gfx_memory_region_device, gfx_memory_resource_buffer)
{
}

gfx_aliasing_storage_view::~gfx_aliasing_storage_view() = default;

// Works out the layout, records it in the view and calls the callback once per allocation, passing
// the group that the view's completion hangs on. Without a callback the view still gets its rows
// and total size.
void gfx_aliasing_storage_view::place_objects(gfx_aliasing_storage_view* view,
    const gfx_aliasing_storage_view_desc& desc, uint64_t max_size, const allocation_callback& callback)
{
    GFX_ASSERT_MSG(!desc.m_objects.empty(), "Trying to create an empty aliasing view");
    GFX_ASSERT_MSG(view && view->device(), "place_objects() needs a view of a device");
    auto* completion = new aliasing_view_completion;
    completion->resume = &aliasing_view_completion::run;
    // This reference keeps the view alive until the completion has run, even if the caller lets go
    // of it earlier.
    completion->view = gfx_object_handle<gfx_aliasing_storage_view>::retain(view);
    UTL_group_handle group = UTL_continuation_group::create();

    const gfx_storage_factory& factory = *view->device();
    std::vector<gfx_aliasing_placed_object> objects;
    objects.reserve(desc.m_objects.size());
    for (const gfx_aliasing_object_desc& source : desc.m_objects) {
        // The slot picks the object's row in the placement table, so it must stay below the object
        // count. Slots should also be unique, as a repeated one overwrites the earlier row.
        GFX_ASSERT_MSG(source.slot_index < desc.m_objects.size(), "Aliasing object %s has slot %u of %zu",
            source.name.c_str(), source.slot_index, desc.m_objects.size());
        gfx_aliasing_placed_object object;
        object.kind = source.kind;
        object.texture = source.texture;
        object.sampler = source.sampler;
        object.name = source.name;
        object.first_pass = source.first_pass;
        object.pass_count = source.pass_count;
        object.slot_index = source.slot_index;
        const gfx_memory_requirements requirements = source.kind == gfx_aliasing_object_buffer
            ? factory.get_buffer_memory_requirements(source.buffer_size, source.buffer_usage)
            : factory.get_image_memory_requirements(source.texture);
        object.size = requirements.size;
        object.alignment = requirements.alignment;
        object.memory_type_bits = requirements.memory_type_bits;
        objects.push_back(std::move(object));
    }

    gfx_aliasing_placement_result placement
        = gfx_aliasing_compute_placement(std::move(objects), factory.get_allocation_granularity(), max_size);
    view->m_peak_sum += placement.peak_sum;
    view->m_placements.assign(desc.m_objects.size(), gfx_aliasing_placement {});
    uint64_t total = 0;
    for (const gfx_aliasing_allocation& allocation : placement.allocations) {
        for (const gfx_aliasing_placed_object& object : allocation.objects) {
            // Placement regroups and reorders the objects, so the slot index is what leads back to
            // the right row. The offset counts from the start of the object's own allocation, not
            // of the whole view, so rows in different allocations can have equal offsets.
            gfx_aliasing_placement& row = view->m_placements[object.slot_index];
            row.first_pass = object.first_pass;
            row.pass_count = object.pass_count;
            row.offset = object.offset;
            row.size = object.size;
        }
        total += allocation.size;
        if (callback)
            callback(allocation.objects, allocation.memory_type_bits, allocation.alignment, allocation.size, group);
    }
    view->m_total_size = total;
    view->set_size(total);

    // Added only after the rows and sizes are stored, so complete() finds them filled in.
    group->add_continuation(UTL_continuation(completion, job_system::run_inline));
    group.reset();
}

// Call it with the passes in the order they run, since it compares each pass with the one given
// before. Returns whether any transition was recorded.
bool gfx_aliasing_storage_view::begin_pass(uint32_t pass, gfx_command_buffer* command_buffer)
{
    bool transitioned = false;
    for (gfx_aliasing_placement& placement : m_placements) {
        // Only an image that was not alive in the previous pass is discarded, because its bytes
        // may hold another object's data. One alive in passes 3 to 5 is transitioned on going from
        // 2 to 3, but not from 3 to 4, where its contents must survive.
        if (placement.image && placement.is_alive_in(pass) && !placement.is_alive_in(m_current_pass)) {
            placement.image->transition_layout(command_buffer, state_discard, false);
            transitioned = true;
        }
    }
    // Updated after the loop, which still needs the previous pass. Repeating the same pass
    // therefore records nothing.
    m_current_pass = pass;
    return transitioned;
}
