// Aliasing storage: how objects that live in different passes share bytes, how memory types split allocations,
// the maximum allocation size, the view's table and completion, the discards at each pass, and the provider's
// collections.

#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/tests/gfx_recording_device.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// The 64-bit type keeps products such as 24 * al_mib in 64 bits.
constexpr uint64_t al_mib = uint64_t { 1 } << 20;

// The defaults give objects one common memory type and a weak alignment, so a test that varies
// only passes and sizes sees nothing else split or pad the result. The lifetime is a start and a
// count: 2 and 2 mean passes 2 and 3.
gfx_aliasing_placed_object al_object(std::string name, uint32_t first_pass, uint32_t pass_count, uint64_t size,
    uint32_t type_bits = 1, uint64_t alignment = 256)
{
    gfx_aliasing_placed_object object;
    object.name = std::move(name);
    object.first_pass = first_pass;
    object.pass_count = pass_count;
    object.size = size;
    object.alignment = alignment;
    object.memory_type_bits = type_bits;
    return object;
}

// name -> (allocation index, offset)
std::map<std::string, std::pair<size_t, uint64_t>> al_where(const gfx_aliasing_placement_result& result)
{
    // The name is the key, so the objects of one result need distinct names; a repeated name would
    // overwrite the earlier entry.
    std::map<std::string, std::pair<size_t, uint64_t>> where;
    for (size_t a = 0; a < result.allocations.size(); ++a) {
        for (const gfx_aliasing_placed_object& object : result.allocations[a].objects)
            where[object.name] = { a, object.offset };
    }
    return where;
}

// No two objects of one allocation that are alive in the same pass share a byte, and every offset keeps its
// object's alignment within an allocation aligned as asked.
void al_expect_sound(const gfx_aliasing_placement_result& result, uint64_t max_size)
{
    for (const gfx_aliasing_allocation& allocation : result.allocations) {
        // A max_size of 0 stands for no limit, so there is nothing to compare with.
        if (max_size != 0) {
            EXPECT_LE(allocation.size, max_size);
        }
        for (size_t i = 0; i < allocation.objects.size(); ++i) {
            const gfx_aliasing_placed_object& a = allocation.objects[i];
            EXPECT_LE(a.end(), allocation.size) << a.name;
            EXPECT_EQ(a.offset % a.alignment, 0u) << a.name;
            // Offsets count from the start of the allocation, so an aligned offset helps only if
            // the allocation itself starts at a multiple of the object's alignment.
            EXPECT_EQ(allocation.alignment % a.alignment, 0u) << a.name;
            for (size_t j = i + 1; j < allocation.objects.size(); ++j) {
                const gfx_aliasing_placed_object& b = allocation.objects[j];
                // last_pass() is inclusive, hence <=, while end() is one past the last byte, hence
                // < below. Objects in passes 0 to 1 and 2 to 3 are apart because 2 <= 1 fails;
                // byte ranges that merely touch are apart as well.
                const bool same_time = a.first_pass <= b.last_pass() && b.first_pass <= a.last_pass();
                const bool same_bytes = a.offset < b.end() && b.offset < a.end();
                EXPECT_FALSE(same_time && same_bytes) << a.name << " and " << b.name;
            }
        }
    }
}

TEST(aliasing_placement, objects_share_bytes_only_when_their_passes_do_not_overlap)
{
    // Here sizes lists the allocations in order, while peak_sum counts the plain object sizes
    // alive in the busiest pass, without padding.
    struct row {
        const char* what;
        std::vector<gfx_aliasing_placed_object> objects;
        uint64_t granularity;
        uint64_t max_size;
        std::map<std::string, std::pair<size_t, uint64_t>> expected;
        std::vector<uint64_t> sizes;
        uint64_t peak_sum;
    };
    // In the second row a ends at 4 MiB + 100, which the granularity of 65536 raises to 4 MiB +
    // 65536 for b; the allocation grows by that padding but the peak does not. In the type rows,
    // 0x3 and 0x4 have no bit in common and force two allocations, while 0x3 and 0x6 still share
    // 0x2. With the 6 MiB limit, two objects of 4 MiB living at once would need 8 MiB, so each
    // gets its own allocation.
    const std::vector<row> rows = {
        { "apart in time: one 4 MiB allocation", { al_object("a", 0, 2, 4 * al_mib), al_object("b", 2, 2, 4 * al_mib) },
            65536, 0, { { "a", { 0, 0 } }, { "b", { 0, 0 } } }, { 4 * al_mib }, 4 * al_mib },
        { "overlapping: side by side, raised to the granularity",
            { al_object("a", 0, 2, 4 * al_mib + 100), al_object("b", 1, 2, 4 * al_mib) }, 65536, 0,
            { { "a", { 0, 0 } }, { "b", { 0, 4 * al_mib + 65536 } } }, { 8 * al_mib + 65536 }, 8 * al_mib + 100 },
        { "no shared memory type: an allocation of its own",
            { al_object("a", 0, 1, al_mib, 0x3), al_object("b", 0, 1, al_mib, 0x4) }, 1, 0,
            { { "a", { 0, 0 } }, { "b", { 1, 0 } } }, { al_mib, al_mib }, 2 * al_mib },
        { "shared memory types narrow the group",
            { al_object("a", 0, 1, al_mib, 0x3), al_object("b", 1, 1, al_mib, 0x6) }, 1, 0,
            { { "a", { 0, 0 } }, { "b", { 0, 0 } } }, { al_mib }, al_mib },
        { "three at once with a 6 MiB limit: three allocations",
            { al_object("a", 0, 1, 4 * al_mib), al_object("b", 0, 1, 4 * al_mib), al_object("c", 0, 1, 4 * al_mib) },
            65536, 6 * al_mib, { { "a", { 0, 0 } }, { "b", { 1, 0 } }, { "c", { 2, 0 } } },
            { 4 * al_mib, 4 * al_mib, 4 * al_mib }, 12 * al_mib },
        { "a group within the limit stays whole",
            { al_object("a", 0, 1, 2 * al_mib), al_object("b", 0, 1, 2 * al_mib) }, 65536, 6 * al_mib,
            { { "a", { 0, 0 } }, { "b", { 0, 2 * al_mib } } }, { 4 * al_mib }, 4 * al_mib },
    };
    for (const row& r : rows) {
        // Names the row in failures raised inside al_expect_sound too, which does not know which
        // row it checks.
        SCOPED_TRACE(r.what);
        const gfx_aliasing_placement_result result
            = gfx_aliasing_compute_placement(r.objects, r.granularity, r.max_size);
        EXPECT_EQ(al_where(result), r.expected);
        std::vector<uint64_t> sizes;
        for (const gfx_aliasing_allocation& allocation : result.allocations)
            sizes.push_back(allocation.size);
        EXPECT_EQ(sizes, r.sizes);
        EXPECT_EQ(result.peak_sum, r.peak_sum);
        al_expect_sound(result, r.max_size);
    }
}

TEST(aliasing_placement, a_busy_frame_is_packed_soundly_and_close_to_its_peak)
{
    // Twenty objects of varied sizes and alignments over eight passes, some with a strong alignment, split at
    // 24 MiB: nothing alive at the same time overlaps, and every object keeps its alignment.
    std::vector<gfx_aliasing_placed_object> objects;
    for (uint32_t i = 0; i < 20; ++i) {
        // The remainders vary the objects without chance, so a failure repeats. Object 4, for
        // example, is 4 MiB + 16 KiB, aligned to 1 MiB and alive in passes 4 and 5. The largest
        // stays below 6 MiB, so each fits the later 24 MiB limit.
        const uint64_t size = (1 + (i * 7) % 5) * al_mib + (i * 4096);
        const uint64_t alignment = i % 4 == 0 ? al_mib : 256;
        objects.push_back(al_object("o" + std::to_string(i), (i * 3) % 8, 1 + i % 3, size, 1, alignment));
    }
    const gfx_aliasing_placement_result whole = gfx_aliasing_compute_placement(objects, 65536, 0);
    // All objects share one memory type and no limit applies, so nothing forces a split. The test
    // stops here on failure because the next lines read the first allocation.
    ASSERT_EQ(whole.allocations.size(), 1u);
    al_expect_sound(whole, 0);
    // The bytes alive in the busiest pass are a lower bound that no packing can beat.
    EXPECT_GE(whole.allocations[0].size, whole.peak_sum);
    // The allocation has to take the strongest alignment among its objects.
    EXPECT_EQ(whole.allocations[0].alignment, al_mib);

    const gfx_aliasing_placement_result split = gfx_aliasing_compute_placement(objects, 65536, 24 * al_mib);
    al_expect_sound(split, 24 * al_mib);
    size_t placed = 0;
    for (const gfx_aliasing_allocation& allocation : split.allocations)
        placed += allocation.objects.size();
    // al_expect_sound sees only the objects that are in the result, so an object dropped by the
    // split would go unnoticed without this count.
    EXPECT_EQ(placed, objects.size());
}

TEST(aliasing_placement_death, an_object_above_the_limit_is_fatal_and_named)
{
    // The threadsafe style runs the test program again for the child process instead of continuing
    // from a bare fork, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // At 7 MiB the object exceeds the 6 MiB limit even with an allocation to itself, so splitting
    // cannot help.
    EXPECT_DEATH((void)gfx_aliasing_compute_placement({ al_object("shadow_map", 0, 1, 7 * al_mib) }, 1, 6 * al_mib),
        "Can't place object shadow_map because it's larger than the maximum allocation size");
}

// Images answer 4 MiB aligned to 64 KiB; buffers their size aligned to 256.
class al_device final : public gfx_recording_device {
public:
    gfx_memory_requirements get_image_memory_requirements(const gfx_texture_desc& desc) const override
    {
        // The cast comes before the multiplications, so the whole product is computed in 64 bits.
        return { uint64_t(desc.width) * desc.height * 4, 65536, 1 };
    }
};

// An image that records the discards it is told of.
class al_image final : public gfx_bindable_image {
public:
    // The log is not owned and may be shared by several images, so that it shows the order of
    // discards across them.
    al_image(gfx_logical_device* device, std::string_view name, std::vector<std::string>* log)
        : gfx_bindable_image(device, name, gfx_texture_desc {}, kind_texture)
        , m_log(log)
    {
    }
    bool has_storage() const override { return true; }
    void transition_layout(gfx_command_buffer*, uint32_t state, bool) override
    {
        // Other states leave no entry, and the command buffer is never touched, which lets the
        // view test pass a null one.
        if (state == state_discard)
            m_log->push_back(name());
    }

private:
    std::vector<std::string>* m_log;
};

// The slot is the object's index in the view's table and is independent of its position in the
// description.
gfx_aliasing_object_desc al_image_desc(std::string name, uint32_t first_pass, uint32_t pass_count, uint32_t slot)
{
    gfx_aliasing_object_desc desc;
    desc.kind = gfx_aliasing_object_image;
    desc.name = std::move(name);
    desc.first_pass = first_pass;
    desc.pass_count = pass_count;
    desc.texture.width = 1024;
    desc.texture.height = 1024;
    desc.slot_index = slot;
    return desc;
}

TEST(aliasing_view, places_fills_its_table_completes_after_the_allocations_and_discards_at_each_pass)
{
    al_device device;
    gfx_object_handle<gfx_aliasing_storage_view> view(new gfx_aliasing_storage_view(&device, "frame"));
    gfx_aliasing_storage_view_desc desc;
    // The slots 2, 0 and 1 differ from the order of insertion, so a table filled by position would
    // fail the checks below. The images live in passes 0 to 1, 2, and 1 to 2.
    desc.m_objects.push_back(al_image_desc("early", 0, 2, 2));
    desc.m_objects.push_back(al_image_desc("late", 2, 1, 0));
    desc.m_objects.push_back(al_image_desc("middle", 1, 2, 1));
    gfx_aliasing_object_desc buffer;
    buffer.kind = gfx_aliasing_object_buffer;
    buffer.name = "scratch";
    buffer.buffer_size = 1000;
    buffer.slot_index = 3;
    desc.m_objects.push_back(buffer);

    std::vector<UTL_group_handle> held; // allocations still "in flight"
    std::vector<uint64_t> sizes;
    gfx_aliasing_storage_view::place_objects(view.get(), desc, 0,
        [&](const std::vector<gfx_aliasing_placed_object>& objects, uint32_t, uint64_t, uint64_t size,
            const UTL_group_handle& group) {
            EXPECT_FALSE(objects.empty());
            sizes.push_back(size);
            // The copy of the group handle keeps the group open, as an allocation still running
            // would; the view must not report completion while it is held.
            held.push_back(group);
        });
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(view->total_size(), sizes[0]);
    EXPECT_EQ(view->size(), sizes[0]);
    EXPECT_EQ(view->peak_sum(), 8 * al_mib); // passes 1 and 2 hold two images each
    EXPECT_FALSE(view->is_done()) << "an allocation still runs";
    // This drops the last copies, so the view completes only if place_objects left no reference of
    // its own behind.
    held.clear();
    EXPECT_TRUE(view->is_done());

    // The table is indexed by slot: "late" reuses "early"'s bytes.
    const std::vector<gfx_aliasing_placement>& table = view->placements();
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[2].offset, table[0].offset);
    EXPECT_EQ(table[2].first_pass, 0u);
    EXPECT_EQ(table[0].first_pass, 2u);
    // "middle" and "early" are both alive in pass 1, so they may not share an offset.
    EXPECT_NE(table[1].offset, table[2].offset);
    EXPECT_EQ(table[3].size, 1000u);

    std::vector<std::string> discards;
    // The test puts the images in by slot itself, and their names must match the slots chosen in
    // the description.
    view->placements()[2].image = gfx_object_handle<gfx_bindable_image>(new al_image(&device, "early", &discards));
    view->placements()[0].image = gfx_object_handle<gfx_bindable_image>(new al_image(&device, "late", &discards));
    view->placements()[1].image = gfx_object_handle<gfx_bindable_image>(new al_image(&device, "middle", &discards));
    struct step {
        uint32_t pass;
        std::vector<std::string> discarded;
    };
    // The steps build on each other, since begin_pass acts on a change of pass and discards the
    // images whose first pass is the one entered. Repeating pass 1 therefore discards nothing, and
    // going from 2 back to 0, as a new frame does, discards "early" again.
    const step steps[] = {
        { 0, {} }, // the current pass starts at 0: nothing new
        { 1, { "middle" } },
        { 1, {} },
        { 2, { "late" } },
        { 0, { "early" } },
    };
    for (const step& s : steps) {
        // Cleared for each step, so the comparison sees only what this call discarded.
        discards.clear();
        EXPECT_EQ(view->begin_pass(s.pass, nullptr), !s.discarded.empty()) << s.pass;
        EXPECT_EQ(discards, s.discarded) << s.pass;
        EXPECT_EQ(view->current_pass(), s.pass);
    }
}

TEST(aliasing_view_death, an_empty_description_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    al_device device;
    gfx_object_handle<gfx_aliasing_storage_view> view(new gfx_aliasing_storage_view(&device, "empty"));
    // The allocation callback can stay empty, because the check has to end the program before
    // anything is allocated.
    EXPECT_DEATH(
        gfx_aliasing_storage_view::place_objects(view.get(), {}, 0, {}), "Trying to create an empty aliasing view");
}

// A provider whose commit hands everything over at once.
class al_provider final : public gfx_storage_provider {
public:
    using gfx_storage_provider::gfx_storage_provider;
    // Clearing the collections drops the provider's references; complete() comes last, so the
    // provider reports done only when it holds nothing.
    void commit() override
    {
        m_framebuffers.clear();
        m_attachments.clear();
        m_textures.clear();
        m_aliasing_storage.clear();
        complete();
    }
    void commit_async() override { commit(); }
};

TEST(storage_provider, collects_views_and_empties_on_commit)
{
    al_device device;
    gfx_object_handle<al_provider> provider(new al_provider(&device));
    EXPECT_TRUE(provider->is_empty());
    gfx_object_handle<gfx_aliasing_storage_view> view(new gfx_aliasing_storage_view(&device, "v"));
    provider->add_aliasing_storage(view.get());
    EXPECT_EQ(provider->aliasing_views().size(), 1u);
    // One reference is the test's handle and the other the provider's; the commit below has to
    // give the second one back.
    EXPECT_EQ(view->reference_count(), 2u);
    provider->add_texture(nullptr, false);
    EXPECT_FALSE(provider->is_empty());
    provider->commit();
    EXPECT_TRUE(provider->is_empty());
    EXPECT_TRUE(provider->is_done());
    EXPECT_EQ(view->reference_count(), 1u);
}

TEST(storage_provider_death, destroying_an_uncommitted_provider_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The objects are built inside the statement, so they exist only in the child process. The
    // reset drops the provider's last reference while it still holds the view, which its
    // destructor reports.
    EXPECT_DEATH(
        {
            al_device device;
            gfx_object_handle<al_provider> provider(new al_provider(&device));
            gfx_object_handle<gfx_aliasing_storage_view> view(new gfx_aliasing_storage_view(&device, "v"));
            provider->add_aliasing_storage(view.get());
            provider.reset();
        },
        "Did you forget to call commit");
}

} // namespace
