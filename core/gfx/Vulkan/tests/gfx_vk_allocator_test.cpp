// The allocator layer on the fake device memory: placements, granularity, dedicated memory, mapping, pages, pools,
// flushing, limits and budgets, statistics and their JSON text, and defragmentation, alone and beside two threads
// that allocate and free while it runs.

#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/tests/gfx_vk_fake_device_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <json/json.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives gfx_vk_allocator over a fake device whose heaps, granularity, atom size, budgets and
// failures each test picks for itself. A test builds the fake, then an allocator that keeps a
// pointer to it, so the fake is declared first and destroyed last. Requests are put together by
// requirements() and in_type(), and the results are checked from both sides: the page infos,
// budgets and statistics the allocator reports, and the memory objects, bytes and calls the fake
// has counted. The defragmentation tests also write a numbered pattern into mapped pages, so that
// a page that lost its contents in a move can be told from one that kept them.
constexpr VkDeviceSize kib = 1024;
constexpr VkDeviceSize mib = 1024 * kib;
constexpr VkMemoryPropertyFlags device_local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Type 0: device-local (heap 0). Type 1: host-visible and coherent (heap 1). Type 2: host-visible, not coherent
// (heap 1). Type 3: device-local and host-visible, coherent (heap 0).
std::unique_ptr<gfx_vk_fake_device_memory> make_fake(VkDeviceSize heap0 = 1024 * mib, VkDeviceSize heap1 = 1024 * mib,
    VkDeviceSize granularity = 1, VkDeviceSize atom = 1)
{
    // The order of the types is what in_type() and make_pool() refer to by index, so a type
    // inserted in the middle would change the meaning of the tests. Granularity 1 and atom 1 make
    // both rules drop out; the tests about them pass 1024 and 64.
    return std::make_unique<gfx_vk_fake_device_memory>(
        std::vector<gfx_vk_fake_heap> { { heap0, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT }, { heap1, 0 } },
        std::vector<gfx_vk_fake_memory_type> {
            { 0, device_local }, { 1, visible | coherent }, { 1, visible }, { 0, device_local | visible | coherent } },
        granularity, atom);
}

// A heap0_limit of 0 leaves heap 0 without a limit of its own. The fake is held by address and
// must outlive the allocator returned.
std::unique_ptr<gfx_vk_allocator> make_allocator(gfx_vk_fake_device_memory& fake, VkDeviceSize heap0_limit = 0)
{
    gfx_vk_allocator_create_info info;
    info.device_memory = &fake;
    info.heap_size_limit[0] = heap0_limit;
    return std::make_unique<gfx_vk_allocator>(info);
}

VkMemoryRequirements requirements(VkDeviceSize size, VkDeviceSize alignment = 1, uint32_t type_bits = ~0u)
{
    // The default type_bits has every bit set, so the resource accepts any type and the memory
    // type named in the request alone decides.
    return { size, alignment, type_bits };
}

gfx_vk_allocation_create_info in_type(uint32_t type, uint32_t flags = 0,
    gfx_vk_resource_kind kind = gfx_vk_resource_kind::buffer, gfx_vk_allocator_pool* pool = nullptr)
{
    // The type is named outright, not searched for by properties. With a pool given, the pool's
    // own type wins: the pool test asks for type 0 in a pool of type 3 and gets a page of type 3.
    gfx_vk_allocation_create_info info;
    info.memory_type = type;
    info.flags = flags;
    info.kind = kind;
    info.pool = pool;
    return info;
}

gfx_vk_allocator_pool* make_pool(gfx_vk_allocator& allocator, uint32_t type, VkDeviceSize block_size,
    uint32_t flags = 0, size_t max_blocks = 0, size_t min_blocks = 0)
{
    // A max_blocks of 0 does not mean that no block may be made: the flush test's pool gets its
    // block with it. A min_blocks of 1 makes the first block during create_pool, before any page
    // is asked for.
    gfx_vk_pool_create_info info;
    info.memory_type = type;
    info.block_size = block_size;
    info.flags = flags;
    info.max_block_count = max_blocks;
    info.min_block_count = min_blocks;
    gfx_vk_allocator_pool* pool = nullptr;
    EXPECT_EQ(allocator.create_pool(info, &pool), VK_SUCCESS);
    return pool;
}

Json::Value parse_json(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // EXPECT is used because an ASSERT cannot return from a function that has a result. The text
    // itself goes into the message, so a malformed document can be read in the test log.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << "\n" << text;
    return root;
}

// One step of a placement script: allocate a named page and expect its offset, or free a named page.
constexpr VkDeviceSize refused = ~VkDeviceSize(0);

// A step of size 0 reads only its name; its remaining values are fillers. A name can be used again
// once its page has been freed.
struct placement_step {
    char name;
    VkDeviceSize size; // 0: free the page
    VkDeviceSize alignment;
    gfx_vk_resource_kind kind;
    VkDeviceSize want_offset; // refused: no room in the pool's one block
};

struct placement_case {
    const char* name;
    uint32_t pool_flags;
    std::vector<placement_step> steps;
};

} // namespace

// Offsets within one 4 KiB block under a granularity of 1 KiB: alignment, the smallest gap that fits, neighbours of
// conflicting kinds kept off each other's granularity page, pools that ignore granularity, and linear pools that
// reuse space only from the top.
TEST(gfx_vk_allocator, placements_honour_alignment_granularity_and_pool_algorithm)
{
    using kind = gfx_vk_resource_kind;
    const kind buf = kind::buffer;
    const kind opt = kind::image_optimal;
    const kind lin = kind::image_linear;
    // Take the case with the refused step. Pages of granularity are 1024 bytes, and after a is
    // freed, b holds 2100 to 2199 on the page that starts at 2048. A buffer of 2060 bytes at 0
    // would end at 2059 on that same page, and behind b the next usable offset is 3072, which
    // leaves only 1024 bytes, so it is refused. A buffer of 2000 ends at 1999, one page earlier,
    // and fits at 0.
    const placement_case cases[] = {
        { "alignment and smallest gap", 0,
            { { 'a', 100, 1, buf, 0 }, { 'b', 100, 256, buf, 256 }, { 'c', 10, 1, buf, 100 },
                { 'd', 200, 512, buf, 512 } } },
        { "optimal image after a buffer moves to the next page", 0,
            { { 'a', 100, 1, buf, 0 }, { 'b', 100, 1, opt, 1024 }, { 'c', 100, 1, buf, 100 } } },
        { "buffer after an optimal image, then an image between them", 0,
            { { 'a', 100, 1, opt, 0 }, { 'b', 100, 1, buf, 1024 }, { 'c', 50, 1, opt, 100 } } },
        { "a buffer may not end on the page an optimal image starts", 0,
            { { 'a', 2100, 1, opt, 0 }, { 'b', 100, 1, opt, 2100 }, { 'a', 0, 0, buf, 0 },
                { 'c', 2060, 1, buf, refused }, { 'd', 2000, 1, buf, 0 } } },
        { "linear tiling conflicts with optimal, not with buffers", 0,
            { { 'a', 100, 1, lin, 0 }, { 'b', 100, 1, buf, 100 }, { 'c', 10, 1, opt, 1024 } } },
        { "freed gap reused by the best fit", 0,
            { { 'a', 1000, 1, buf, 0 }, { 'b', 1000, 1, buf, 1000 }, { 'c', 1000, 1, buf, 2000 }, { 'b', 0, 0, buf, 0 },
                { 'd', 500, 1, buf, 1000 } } },
        { "pool that ignores granularity", gfx_vk_pool_create_ignore_buffer_image_granularity,
            { { 'a', 100, 1, buf, 0 }, { 'b', 100, 1, opt, 100 } } },
        { "linear pool: no reuse below the top", gfx_vk_pool_create_linear,
            { { 'a', 1000, 1, buf, 0 }, { 'b', 1000, 1, buf, 1000 }, { 'a', 0, 0, buf, 0 },
                { 'c', 500, 1, buf, 2000 } } },
        { "linear pool: the top is reused, an empty block starts over", gfx_vk_pool_create_linear,
            { { 'a', 1000, 1, buf, 0 }, { 'b', 1000, 1, buf, 1000 }, { 'b', 0, 0, buf, 0 }, { 'c', 100, 1, buf, 1000 },
                { 'c', 0, 0, buf, 0 }, { 'a', 0, 0, buf, 0 }, { 'd', 8, 1, buf, 0 } } },
    };
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = make_fake(1024 * mib, 1024 * mib, 1024);
        auto allocator = make_allocator(*fake);
        // The limit of one block is what turns a lack of room into an error; without it the pool
        // could answer with a second block and the refused step would succeed.
        gfx_vk_allocator_pool* pool = make_pool(*allocator, 0, 4 * kib, c.pool_flags, 1);
        std::map<char, gfx_vk_allocator_page*> pages;
        VkDeviceMemory block = VK_NULL_HANDLE;
        for (const placement_step& step : c.steps) {
            SCOPED_TRACE(std::string(1, step.name));
            if (step.size == 0) {
                // The name is erased along with the page, so the clean-up loop after the steps
                // does not free it a second time.
                allocator->free(pages[step.name]);
                pages.erase(step.name);
                continue;
            }
            gfx_vk_allocator_page_info info;
            // Taking the address of pages[step.name] puts an entry in the map before the result is
            // known, which is why a refused step has to erase it again.
            const VkResult result = allocator->allocate(
                requirements(step.size, step.alignment), in_type(0, 0, step.kind, pool), &pages[step.name], &info);
            if (step.want_offset == refused) {
                EXPECT_EQ(result, VK_ERROR_OUT_OF_DEVICE_MEMORY);
                pages.erase(step.name);
                continue;
            }
            ASSERT_EQ(result, VK_SUCCESS);
            // In the best-fit case, d needs 500 bytes and can choose between the freed gap at 1000
            // (1000 bytes) and the tail at 3000 (1096 bytes); the smaller one wins, hence offset
            // 1000.
            EXPECT_EQ(info.offset, step.want_offset);
            EXPECT_EQ(info.size, step.size);
            if (block == VK_NULL_HANDLE)
                block = info.memory;
            EXPECT_EQ(info.memory, block) << "every page of the case belongs in the pool's one block";
        }
        for (const auto& [name, page] : pages)
            allocator->free(page);
        // destroy_pool answers how many pages were still allocated from the pool, 0 here because
        // the loop above freed them.
        EXPECT_EQ(allocator->destroy_pool(pool), 0u);
    }
}

// Requests the memory type cannot serve, and requests too large to share a block or asking for memory of their own.
TEST(gfx_vk_allocator, dedicated_memory_and_refused_types)
{
    auto fake = make_fake();
    auto allocator = make_allocator(*fake);
    gfx_vk_allocator_page* page = nullptr;
    // The mask 0b0010 permits type 1 only while the request names type 0. On the next line the
    // mask permits everything, but the fake has only types 0 to 3, so type 7 does not exist.
    EXPECT_EQ(allocator->allocate(requirements(64, 1, 0b0010), in_type(0), &page), VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(allocator->allocate(requirements(64), in_type(7), &page), VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(page, nullptr);

    gfx_vk_allocator_page* small = nullptr;
    gfx_vk_allocator_page* large = nullptr;
    gfx_vk_allocator_page* asked = nullptr;
    gfx_vk_allocator_page_info small_info;
    gfx_vk_allocator_page_info large_info;
    gfx_vk_allocator_page_info asked_info;
    ASSERT_EQ(allocator->allocate(requirements(64 * kib, 256), in_type(0), &small, &small_info), VK_SUCCESS);
    // No flag is set here: the size of 100 MiB alone leads to dedicated memory. The 4 KiB request
    // below would fit into the shared block and is dedicated only because its flag says so.
    ASSERT_EQ(allocator->allocate(requirements(100 * mib, 256), in_type(0), &large, &large_info), VK_SUCCESS);
    ASSERT_EQ(
        allocator->allocate(requirements(4 * kib), in_type(0, gfx_vk_allocation_create_dedicated), &asked, &asked_info),
        VK_SUCCESS);
    EXPECT_FALSE(small_info.dedicated);
    EXPECT_TRUE(large_info.dedicated);
    EXPECT_TRUE(asked_info.dedicated);
    EXPECT_EQ(large_info.offset, 0u);
    EXPECT_NE(large_info.memory, small_info.memory);
    EXPECT_NE(asked_info.memory, small_info.memory);
    // One shared block for the small page and one memory object for each of the two dedicated
    // pages.
    EXPECT_EQ(fake->live_memory_objects(), 3u);

    gfx_vk_budget budgets[2];
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].statistics.allocation_count, 3u);
    EXPECT_EQ(budgets[0].statistics.allocation_bytes, 64 * kib + 100 * mib + 4 * kib);
    EXPECT_EQ(budgets[0].statistics.block_count, 3u);
    // Block bytes count whole memory objects, including the unused part of the shared block, so
    // they are compared with the fake's own sum and not with the sum of the page sizes.
    EXPECT_EQ(budgets[0].statistics.block_bytes, fake->live_bytes(0));

    allocator->free(large);
    allocator->free(asked);
    EXPECT_EQ(fake->live_memory_objects(), 1u) << "dedicated memory goes back at once";
    allocator->free(small);
    // Only the allocation figures are expected to drop to zero; the check leaves open whether the
    // now empty shared block is kept for later requests.
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].statistics.allocation_count, 0u);
    EXPECT_EQ(budgets[0].statistics.allocation_bytes, 0u);
}

// Persistent mapping is shared by the pages of a block and counted: the block stays mapped while any page needs it
// and is unmapped when the last one lets go (the fake refuses a second map of mapped memory, so a lost count shows).
TEST(gfx_vk_allocator, persistent_and_counted_mapping)
{
    auto fake = make_fake();
    auto allocator = make_allocator(*fake);
    const gfx_vk_allocation_create_info mapped = in_type(1, gfx_vk_allocation_create_mapped);
    gfx_vk_allocator_page* a = nullptr;
    gfx_vk_allocator_page* b = nullptr;
    gfx_vk_allocator_page* c = nullptr;
    gfx_vk_allocator_page_info ia;
    gfx_vk_allocator_page_info ib;
    gfx_vk_allocator_page_info ic;
    ASSERT_EQ(allocator->allocate(requirements(1000, 16), mapped, &a, &ia), VK_SUCCESS);
    ASSERT_EQ(allocator->allocate(requirements(1000, 16), mapped, &b, &ib), VK_SUCCESS);
    ASSERT_EQ(allocator->allocate(requirements(1000, 16), in_type(1), &c, &ic), VK_SUCCESS);
    ASSERT_NE(ia.mapped, nullptr);
    ASSERT_NE(ib.mapped, nullptr);
    EXPECT_EQ(ic.mapped, nullptr) << "not asked to be mapped";
    ASSERT_EQ(ia.memory, ib.memory);
    // Both pointers come from one mapping of the block, so they lie exactly as far apart as the
    // pages' offsets do.
    EXPECT_EQ(
        static_cast<std::byte*>(ib.mapped) - static_cast<std::byte*>(ia.mapped), std::ptrdiff_t(ib.offset - ia.offset));
    std::memset(ib.mapped, 0x5a, 1000);
    // Reads the last of the 1000 bytes just written from the fake's side, which shows that the
    // mapped pointer really leads to the page's place in the memory object.
    EXPECT_EQ(fake->host_bytes(ib.memory)[ib.offset + 999], std::byte { 0x5a });

    void* data = nullptr;
    ASSERT_EQ(allocator->map_page(c, &data), VK_SUCCESS);
    // Subtracting a's offset from its pointer gives the start of the block's mapping, and adding
    // c's offset gives c's place. If the pages lie at 0, 1008 and 2016 (1000 rounded up to a
    // multiple of 16), data is a's pointer plus 2016.
    EXPECT_EQ(data, static_cast<std::byte*>(ia.mapped) - ia.offset + ic.offset);
    EXPECT_EQ(allocator->page_info(c).mapped, data);
    allocator->unmap_page(c);
    // The page's own pointer is gone although a and b still keep the block mapped: the info
    // reports what this page holds, not the state of the block.
    EXPECT_EQ(allocator->page_info(c).mapped, nullptr);
    allocator->free(a);
    EXPECT_EQ(allocator->page_info(b).mapped, ib.mapped) << "b still holds the block's mapping";
    allocator->free(b);
    // Nothing holds the mapping now: mapping the memory directly must succeed, which it only does when unmapped.
    void* direct = nullptr;
    // The page c is still allocated here, so its memory object exists and can be mapped from
    // outside the allocator. The unmap that follows restores the state the allocator believes in
    // before c is freed.
    EXPECT_EQ(fake->map(ic.memory, &direct), VK_SUCCESS);
    fake->unmap(ic.memory);
    allocator->free(c);

    gfx_vk_allocator_page* local = nullptr;
    gfx_vk_allocator_page_info local_info;
    ASSERT_EQ(allocator->allocate(requirements(64), in_type(0, gfx_vk_allocation_create_mapped), &local, &local_info),
        VK_SUCCESS);
    EXPECT_EQ(local_info.mapped, nullptr) << "device-local memory cannot be mapped; the flag is ignored";
    EXPECT_EQ(allocator->map_page(local, &data), VK_ERROR_MEMORY_MAP_FAILED);
    allocator->free(local);
}

// Several pages for one request come all together or not at all.
TEST(gfx_vk_allocator, pages_are_all_or_nothing)
{
    auto fake = make_fake();
    auto allocator = make_allocator(*fake);
    const gfx_vk_allocation_create_info dedicated = in_type(0, gfx_vk_allocation_create_dedicated);
    gfx_vk_allocator_page* pages[5] = {};
    // Each dedicated page is a device allocation of its own, so the fourth page is the one that
    // fails, after three have succeeded. Pages sharing a block would not reach a fourth allocation
    // this way.
    fake->fail_allocation_at(4);
    EXPECT_EQ(allocator->allocate_pages(requirements(64 * kib), dedicated, 5, pages), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    for (gfx_vk_allocator_page* page : pages)
        EXPECT_EQ(page, nullptr);
    EXPECT_EQ(fake->live_memory_objects(), 0u) << "the three pages taken before the failure went back";
    gfx_vk_budget budgets[2];
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].statistics.allocation_count, 0u);
    EXPECT_EQ(budgets[0].statistics.block_bytes, 0u);

    gfx_vk_allocator_page_info infos[5];
    ASSERT_EQ(allocator->allocate_pages(requirements(64 * kib, 64 * kib), in_type(0), 5, pages, infos), VK_SUCCESS);
    std::set<std::pair<VkDeviceMemory, VkDeviceSize>> places;
    for (const gfx_vk_allocator_page_info& info : infos) {
        EXPECT_EQ(info.size, 64 * kib);
        EXPECT_EQ(info.offset % (64 * kib), 0u);
        // The set drops equal pairs, so five entries at the end prove that no two pages were given
        // the same place.
        places.insert({ info.memory, info.offset });
    }
    EXPECT_EQ(places.size(), 5u);
    allocator->free_pages(5, pages);
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].statistics.allocation_count, 0u);
}

// Custom pools: their block limit, minimum blocks made up front, statistics of their own, and destruction while
// pages are still allocated from them, which gives every byte back to the device.
TEST(gfx_vk_allocator, pools_limit_count_and_destroy_with_live_pages)
{
    auto fake = make_fake();
    auto allocator = make_allocator(*fake);
    // The arguments read: type 3, blocks of 4 KiB, no flags, at most two blocks, at least one.
    // Four pages of 2 KiB therefore fill the pool exactly.
    gfx_vk_allocator_pool* pool = make_pool(*allocator, 3, 4 * kib, 0, 2, 1);
    allocator->set_pool_name(pool, "Window 3");
    EXPECT_EQ(allocator->pool_name(pool), "Window 3");
    EXPECT_EQ(fake->live_memory_objects(), 1u) << "the minimum block exists before any page";

    std::vector<gfx_vk_allocator_page*> pages(4);
    for (gfx_vk_allocator_page*& page : pages)
        ASSERT_EQ(allocator->allocate(requirements(2 * kib), in_type(0, 0, gfx_vk_resource_kind::buffer, pool), &page),
            VK_SUCCESS);
    gfx_vk_allocator_page* refused = nullptr;
    EXPECT_EQ(allocator->allocate(requirements(2 * kib), in_type(0, 0, gfx_vk_resource_kind::buffer, pool), &refused),
        VK_ERROR_OUT_OF_DEVICE_MEMORY)
        << "two blocks of 4 KiB are full";
    // Unlike the 100 MiB request outside a pool, a request too large for a pool's block is not
    // moved to dedicated memory; it is refused.
    EXPECT_EQ(allocator->allocate(requirements(5 * kib), in_type(0, 0, gfx_vk_resource_kind::buffer, pool), &refused),
        VK_ERROR_OUT_OF_DEVICE_MEMORY)
        << "larger than the pool's block";
    EXPECT_EQ(allocator->page_info(pages[0]).memory_type, 3u) << "the pool's type, not the request's";

    const gfx_vk_statistics stats = allocator->pool_statistics(pool);
    EXPECT_EQ(stats.block_count, 2u);
    EXPECT_EQ(stats.block_bytes, 8 * kib);
    EXPECT_EQ(stats.allocation_count, 4u);
    EXPECT_EQ(stats.allocation_bytes, 8 * kib);
    gfx_vk_total_statistics totals;
    allocator->calculate_statistics(&totals);
    EXPECT_EQ(totals.memory_type[3].statistics.allocation_count, 4u);
    // Type 3 belongs to heap 0, so the pool's two blocks of 4 KiB show up in that heap's total.
    EXPECT_EQ(totals.memory_heap[0].statistics.block_bytes, 8 * kib);

    allocator->free(pages[1]);
    // Three of the four pages are still allocated and go with the pool, so the handles left in the
    // vector must not be used or freed after this.
    EXPECT_EQ(allocator->destroy_pool(pool), 3u);
    EXPECT_EQ(fake->live_memory_objects(), 0u);
    gfx_vk_budget budgets[2];
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].statistics.block_bytes, 0u);
    EXPECT_EQ(budgets[0].statistics.allocation_count, 0u);
    EXPECT_EQ(allocator->destroy_pool(pool), 0u) << "a pool destroyed twice is not touched again";
}

// Flush and invalidate: nothing for coherent memory; otherwise the range widened to the atom and kept inside the
// memory object.
TEST(gfx_vk_allocator, flush_and_invalidate_ranges)
{
    auto fake = make_fake(1024 * mib, 1024 * mib, 1, 64);
    auto allocator = make_allocator(*fake);
    // Type 2 is the visible type without coherence, so flushes reach the fake. The block size of
    // 4000 is deliberately no multiple of the 64-byte atom: the last atom starts at 3968 and would
    // run to 4032, past the end of the memory.
    gfx_vk_allocator_pool* pool = make_pool(*allocator, 2, 4000);
    gfx_vk_allocator_page* low = nullptr;
    gfx_vk_allocator_page* high = nullptr;
    gfx_vk_allocator_page_info low_info;
    gfx_vk_allocator_page_info high_info;
    const gfx_vk_allocation_create_info in_pool = in_type(0, 0, gfx_vk_resource_kind::buffer, pool);
    ASSERT_EQ(allocator->allocate(requirements(100, 4), in_pool, &low, &low_info), VK_SUCCESS);
    // With low at 0 to 99, this page takes the remaining 3900 bytes and ends exactly at the end of
    // the block.
    ASSERT_EQ(allocator->allocate(requirements(3900, 4), in_pool, &high, &high_info), VK_SUCCESS);
    ASSERT_EQ(low_info.offset, 0u);
    ASSERT_EQ(high_info.offset, 100u);

    struct range_case {
        const char* name;
        gfx_vk_allocator_page* page;
        VkDeviceSize offset;
        VkDeviceSize size;
        VkDeviceSize want_offset;
        VkDeviceSize want_size;
    };
    // Offsets are relative to the page, the expected ones to the memory object. In the third case
    // the high page starts at 100, so bytes 100 to 199 are meant; rounded outwards to 64 this is
    // 64 up to 256, a size of 192. In the last case only 50 bytes remain in the page after 3850,
    // so the range is 3950 to 4000; its start goes down to 3904 and its end stays at 4000, since
    // the block ends there, which gives 96.
    const range_case cases[] = {
        { "whole low page", low, 0, VK_WHOLE_SIZE, 0, 128 },
        { "inside the low page", low, 10, 20, 0, 64 },
        { "high page from an unaligned start", high, 0, 100, 64, 192 },
        { "to the end of the high page, clipped to the block", high, 3800, VK_WHOLE_SIZE, 3840, 160 },
        { "size beyond the page is cut to the page", high, 3850, 1000, 3904, 96 },
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(allocator->flush(c.page, c.offset, c.size), VK_SUCCESS);
        ASSERT_EQ(allocator->invalidate(c.page, c.offset, c.size), VK_SUCCESS);
        // Both calls got the same page, offset and size, so one set of expected values serves the
        // flushed and the invalidated range.
        for (const auto& ranges : { fake->last_flushed_ranges(), fake->last_invalidated_ranges() }) {
            ASSERT_EQ(ranges.size(), 1u);
            EXPECT_EQ(ranges[0].memory, low_info.memory);
            EXPECT_EQ(ranges[0].offset, c.want_offset);
            EXPECT_EQ(ranges[0].size, c.want_size);
        }
    }
    // One flush for each case so far; the same number is expected again after the coherent page
    // below, which shows that its flush did not reach the device.
    EXPECT_EQ(fake->flush_calls(), std::size(cases));

    gfx_vk_allocator_page* coherent_page = nullptr;
    ASSERT_EQ(allocator->allocate(requirements(100), in_type(1), &coherent_page), VK_SUCCESS);
    EXPECT_EQ(allocator->flush(coherent_page, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    EXPECT_EQ(allocator->invalidate(coherent_page, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    EXPECT_EQ(fake->flush_calls(), std::size(cases)) << "coherent memory needs no flush";
    EXPECT_EQ(fake->invalidate_calls(), std::size(cases));
    allocator->free(coherent_page);
    allocator->free(low);
    allocator->free(high);
    allocator->destroy_pool(pool);
}

// Without the budget extension the budget is 80 % of the heap (or of its limit) and the usage is our own block
// bytes; the limit refuses any request, the budget only those that ask to stay within it.
TEST(gfx_vk_allocator, heap_limit_and_budget_without_extension)
{
    auto fake = make_fake(1000 * mib);
    auto allocator = make_allocator(*fake, 100 * mib);
    EXPECT_EQ(allocator->heap_size_limit(0), 100 * mib);
    gfx_vk_budget budgets[2];
    allocator->heap_budgets(budgets);
    // 80 % is taken of the 100 MiB limit here, not of the 1000 MiB heap.
    EXPECT_EQ(budgets[0].budget, 80 * mib);
    EXPECT_EQ(budgets[0].usage, 0u);
    // Heap 1 has no limit, so its whole size counts. The division comes first and the remainder is
    // added separately: 1073741824 / 10 * 8 is 858993456, the remainder 4 adds 4 * 8 / 10 = 3, and
    // the budget is 858993459 bytes.
    EXPECT_EQ(budgets[1].budget, 1024 * mib / 10 * 8 + 1024 * mib % 10 * 8 / 10);

    const gfx_vk_allocation_create_info within = in_type(0, gfx_vk_allocation_create_within_budget);
    const gfx_vk_allocation_create_info plain = in_type(0);
    gfx_vk_allocator_page* a = nullptr;
    gfx_vk_allocator_page* b = nullptr;
    gfx_vk_allocator_page* c = nullptr;
    ASSERT_EQ(allocator->allocate(requirements(70 * mib), within, &a), VK_SUCCESS);
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].usage, 70 * mib);
    EXPECT_EQ(allocator->allocate(requirements(20 * mib), within, &b), VK_ERROR_OUT_OF_DEVICE_MEMORY)
        << "70 + 20 MiB is over the 80 MiB budget";
    // 70 + 20 is 90 MiB, over the budget of 80 but under the limit of 100, and this request does
    // not carry the within-budget flag. The next 20 MiB would make 110 and are refused even so.
    ASSERT_EQ(allocator->allocate(requirements(20 * mib), plain, &b), VK_SUCCESS) << "the limit is 100 MiB";
    EXPECT_EQ(allocator->allocate(requirements(20 * mib), plain, &c), VK_ERROR_OUT_OF_DEVICE_MEMORY)
        << "beyond the heap's limit";
    EXPECT_EQ(fake->live_bytes(0), 90 * mib);
    allocator->free(a);
    allocator->free(b);
    EXPECT_EQ(fake->live_bytes(0), 0u);
}

// With the extension the driver's numbers count: usage and budget as last read, plus what we took since; a new
// frame index reads them again. A within-budget request may still use room in a block it already has.
TEST(gfx_vk_allocator, budget_with_extension_follows_driver_and_frame_index)
{
    auto fake = make_fake(1024 * mib);
    fake->set_heap_budget(0, 64 * mib);
    fake->set_external_usage(0, 40 * mib);
    auto allocator = make_allocator(*fake);
    gfx_vk_budget budgets[2];
    allocator->heap_budgets(budgets);
    // The budget is the driver's 64 MiB and no longer 80 % of the heap, and the usage includes the
    // 40 MiB taken outside this allocator.
    EXPECT_EQ(budgets[0].budget, 64 * mib);
    EXPECT_EQ(budgets[0].usage, 40 * mib);

    const gfx_vk_allocation_create_info within = in_type(0, gfx_vk_allocation_create_within_budget);
    const gfx_vk_allocation_create_info dedicated = in_type(0, gfx_vk_allocation_create_dedicated);
    gfx_vk_allocator_page* big = nullptr;
    EXPECT_EQ(allocator->allocate(requirements(30 * mib), within, &big), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // The same 30 MiB were just refused because 40 + 30 is more than 64. Without the within-budget
    // flag they are granted, and being dedicated they add exactly 30 MiB, not the size of some
    // larger block.
    ASSERT_EQ(allocator->allocate(requirements(30 * mib), dedicated, &big), VK_SUCCESS);
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].usage, 70 * mib) << "our own new memory counts before the driver is asked again";

    fake->set_heap_budget(0, 128 * mib);
    fake->set_external_usage(0, 10 * mib);
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].budget, 64 * mib) << "read again only with a new frame index";
    allocator->set_current_frame_index(1);
    EXPECT_EQ(allocator->current_frame_index(), 1u);
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].budget, 128 * mib);
    // The driver now reports 10 MiB from outside and our own 30 MiB. The memory counted since the
    // last reading must not be added again, or this would be 70.
    EXPECT_EQ(budgets[0].usage, 40 * mib);

    // Over budget now; a small within-budget request still fits into an existing block, a new block is refused.
    fake->set_heap_budget(0, 41 * mib);
    allocator->set_current_frame_index(2);
    // The minimum block of 2 MiB is made at once, which brings the usage to 10 + 30 + 2 = 42 MiB
    // against a budget of 41.
    gfx_vk_allocator_pool* pool = make_pool(*allocator, 0, 2 * mib, 0, 0, 1);
    gfx_vk_allocator_page* small = nullptr;
    gfx_vk_allocator_page* another = nullptr;
    const gfx_vk_allocation_create_info pooled
        = in_type(0, gfx_vk_allocation_create_within_budget, gfx_vk_resource_kind::buffer, pool);
    // The block already exists, so 1 MiB of it costs no new device memory. The 2 MiB asked for
    // next no longer fit into the 1 MiB left and would need a new block, which the budget forbids.
    EXPECT_EQ(allocator->allocate(requirements(1 * mib), pooled, &small), VK_SUCCESS);
    EXPECT_EQ(allocator->allocate(requirements(2 * mib), pooled, &another), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    allocator->free(small);
    allocator->free(big);
    allocator->destroy_pool(pool);

    // Memory given back lowers the usage at once, without waiting for the driver's next numbers.
    fake->set_external_usage(0, 0);
    ASSERT_EQ(allocator->allocate(requirements(30 * mib), dedicated, &big), VK_SUCCESS);
    // The new index makes the allocator read a usage of 30 MiB while the page still lives. The
    // free that follows has to bring this down to 0 by itself, as the index does not change again.
    allocator->set_current_frame_index(3);
    allocator->free(big);
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[0].usage, 0u);
}

// The statistics text parses and agrees with the numbers; pool names with quotes and line breaks survive.
TEST(gfx_vk_allocator, statistics_json_parses_and_agrees)
{
    auto fake = make_fake();
    auto allocator = make_allocator(*fake);
    gfx_vk_allocator_pool* pool = make_pool(*allocator, 1, 64 * kib, gfx_vk_pool_create_linear);
    // The quotes, the line break, the tab and the backslash must each be escaped in a JSON string;
    // a character written raw would break the parse or change the name read back.
    const std::string name = "Window \"7\"\n\ttab\\";
    allocator->set_pool_name(pool, name);
    std::vector<gfx_vk_allocator_page*> pages(3);
    ASSERT_EQ(allocator->allocate(requirements(1000), in_type(0), &pages[0]), VK_SUCCESS);
    ASSERT_EQ(allocator->allocate(requirements(3000), in_type(0, 0, gfx_vk_resource_kind::image_optimal), &pages[1]),
        VK_SUCCESS);
    ASSERT_EQ(allocator->allocate(requirements(500), in_type(1, 0, gfx_vk_resource_kind::buffer, pool), &pages[2]),
        VK_SUCCESS);

    for (const bool detailed : { false, true }) {
        SCOPED_TRACE(detailed ? "detailed" : "summary");
        const Json::Value root = parse_json(allocator->build_stats_string(detailed));
        EXPECT_EQ(root["Total"]["AllocationCount"].asUInt(), 3u);
        // 1000 + 3000 bytes from type 0 and 500 from the custom pool. The default pool of type 0
        // is checked below for 4000 alone, so the custom pool's page must not be counted there.
        EXPECT_EQ(root["Total"]["AllocationBytes"].asUInt64(), 4500u);
        EXPECT_EQ(root["General"]["HeapCount"].asUInt(), 2u);
        ASSERT_EQ(root["Heaps"].size(), 2u);
        EXPECT_EQ(root["Heaps"][0]["Stats"]["AllocationCount"].asUInt(), 2u);
        EXPECT_EQ(root["Heaps"][0]["Flags"][0].asString(), "DEVICE_LOCAL");
        // Types 1 and 2 are the two that live in heap 1.
        EXPECT_EQ(root["Heaps"][1]["MemoryTypes"].size(), 2u);
        ASSERT_EQ(root["CustomPools"].size(), 1u);
        EXPECT_EQ(root["CustomPools"][0]["Name"].asString(), name);
        EXPECT_TRUE(root["CustomPools"][0]["Linear"].asBool());
        EXPECT_EQ(root["DefaultPools"][0]["Stats"]["AllocationBytes"].asUInt64(), 4000u);
        if (!detailed) {
            EXPECT_FALSE(root["DefaultPools"][0].isMember("Blocks"));
            continue;
        }
        const Json::Value& blocks = root["DefaultPools"][0]["Blocks"];
        ASSERT_EQ(blocks.size(), 1u);
        VkDeviceSize covered = 0;
        for (const Json::Value& range : blocks[0]["Suballocations"]) {
            // Each range must start where the sum of the earlier sizes ends, and the sum must
            // reach the block's size, so unused room has to be listed as ranges of its own too.
            EXPECT_EQ(range["Offset"].asUInt64(), covered) << "ranges follow each other without holes";
            covered += range["Size"].asUInt64();
        }
        EXPECT_EQ(covered, blocks[0]["TotalBytes"].asUInt64());
    }
    allocator->free_pages(pages.size(), pages.data());
    allocator->destroy_pool(pool);
}

namespace {

// Fills a mapped page with a pattern derived from its number, and checks it.
void fill_page(const gfx_vk_allocator_page_info& info, uint32_t number)
{
    // The pattern is written in 32-bit words, so a size that is no multiple of 4 would leave its
    // last bytes unwritten; the pages used here are whole multiples of 4 KiB. Page 0 holds 0, 1, 2
    // and so on. As the word's index is part of the value, a copy that is shifted shows up as well
    // as one from another page.
    auto* bytes = static_cast<uint32_t*>(info.mapped);
    for (VkDeviceSize i = 0; i < info.size / 4; ++i)
        bytes[i] = number * 2654435761u + uint32_t(i);
}

// The info has to be fetched from the allocator right before the check: a page that has been moved
// has a new mapped address, and an info kept from its allocation would still point to the old
// place.
bool page_holds(const gfx_vk_allocator_page_info& info, uint32_t number)
{
    const auto* bytes = static_cast<const uint32_t*>(info.mapped);
    for (VkDeviceSize i = 0; i < info.size / 4; ++i)
        if (bytes[i] != number * 2654435761u + uint32_t(i))
            return false;
    return true;
}

// Runs one defragmentation to its end, copying through the mappings the moves the decide function accepts.
gfx_vk_defragmentation_stats defragment(gfx_vk_allocator& allocator,
    const std::function<gfx_vk_defragmentation_move_operation(gfx_vk_allocator_page*)>& decide, uint32_t max_moves = 32,
    uint32_t* passes = nullptr)
{
    gfx_vk_defragmentation_info info;
    info.max_allocations_per_pass = max_moves;
    gfx_vk_defragmentation_context* context = nullptr;
    EXPECT_EQ(allocator.begin_defragmentation(info, &context), VK_SUCCESS);
    uint32_t pass_count = 0;
    // VK_SUCCESS from the start of a pass means there is nothing left to move, and from its end
    // that the run is complete; either one leaves the loop. Otherwise a pass is open between the
    // two calls, and the moves are decided and copied in that time.
    for (;;) {
        gfx_vk_defragmentation_pass_moves moves;
        if (allocator.begin_defragmentation_pass(context, &moves) == VK_SUCCESS)
            break;
        ++pass_count;
        EXPECT_LE(moves.move_count, max_moves);
        for (uint32_t i = 0; i < moves.move_count; ++i) {
            gfx_vk_defragmentation_move& move = moves.moves[i];
            // The decision is stored in the move itself, where the end of the pass reads it. Only
            // a copy needs work from the caller; for the others the loop goes on without touching
            // the memory.
            move.operation = decide(move.source);
            if (move.operation != gfx_vk_defragmentation_move_operation::copy)
                continue;
            // During the pass the source handle still reports the old place, and the destination
            // is a page that stands for the new one. Both need a mapping for the memcpy, so this
            // helper suits only pages allocated with the mapped flag.
            const gfx_vk_allocator_page_info from = allocator.page_info(move.source);
            const gfx_vk_allocator_page_info to = allocator.page_info(move.destination);
            EXPECT_EQ(from.size, to.size);
            EXPECT_TRUE(to.memory != from.memory || to.offset < from.offset) << "moves only go towards the front";
            std::memcpy(to.mapped, from.mapped, size_t(from.size));
        }
        if (allocator.end_defragmentation_pass(context, &moves) == VK_SUCCESS)
            break;
    }
    gfx_vk_defragmentation_stats stats;
    // The run has to be ended whichever call left the loop, since the allocator refuses a second
    // run while one is open.
    allocator.end_defragmentation(context, &stats);
    if (passes)
        *passes = pass_count;
    return stats;
}

} // namespace

// A fragmented type is compacted: fewer blocks afterwards, every page's handle the same and its contents intact,
// pages the caller declines stay where they are, pages it destroys are freed.
TEST(gfx_vk_allocator, defragmentation_compacts_and_keeps_handles_and_contents)
{
    auto fake = make_fake(1024 * mib, 64 * mib);
    auto allocator = make_allocator(*fake);
    const gfx_vk_allocation_create_info mapped = in_type(1, gfx_vk_allocation_create_mapped);
    // 96 pages of 96 KiB make 9 MiB; the test needs them spread over more than one block, which
    // the assertion on the block count before the run makes certain.
    std::vector<gfx_vk_allocator_page*> pages(96);
    for (uint32_t i = 0; i < pages.size(); ++i) {
        gfx_vk_allocator_page_info info;
        ASSERT_EQ(allocator->allocate(requirements(96 * kib, 256), mapped, &pages[i], &info), VK_SUCCESS);
        fill_page(info, i);
    }
    std::map<gfx_vk_allocator_page*, uint32_t> live;
    for (uint32_t i = 0; i < pages.size(); ++i) {
        // Keeping every third page leaves 32 of them, with up to 192 KiB free between neighbours.
        // The index is stored with the handle because it is the number the pattern was made from.
        if (i % 3 == 0)
            live[pages[i]] = i;
        else
            allocator->free(pages[i]);
    }
    gfx_vk_total_statistics before;
    allocator->calculate_statistics(&before);
    ASSERT_GT(before.memory_type[1].statistics.block_count, 1u);

    // One page is declined every time and stays put; one is destroyed by its owner through the move.
    gfx_vk_allocator_page* declined = live.begin()->first;
    const gfx_vk_allocator_page_info declined_before = allocator->page_info(declined);
    gfx_vk_allocator_page* destroyed = nullptr;
    uint32_t passes = 0;
    const gfx_vk_defragmentation_stats stats = defragment(
        *allocator,
        [&](gfx_vk_allocator_page* page) {
            if (page == declined)
                return gfx_vk_defragmentation_move_operation::ignore;
            if (!destroyed && page != declined) {
                // The first page offered other than the declined one is given up. The end of the
                // pass frees it, so the test only takes it out of its map and must not free it
                // itself.
                destroyed = page;
                return gfx_vk_defragmentation_move_operation::destroy;
            }
            return gfx_vk_defragmentation_move_operation::copy;
        },
        4, &passes);
    ASSERT_NE(destroyed, nullptr);
    live.erase(destroyed);
    EXPECT_GT(passes, 1u) << "four moves a pass cannot do it all at once";
    EXPECT_GT(stats.allocations_moved, 0u);
    EXPECT_GT(stats.device_memory_blocks_freed, 0u);

    gfx_vk_total_statistics after;
    allocator->calculate_statistics(&after);
    EXPECT_LT(after.memory_type[1].statistics.block_count, before.memory_type[1].statistics.block_count);
    // 32 pages were alive before the run and one was destroyed, so 31 are expected; a destination
    // page left behind by a move would raise the count.
    EXPECT_EQ(after.memory_type[1].statistics.allocation_count, live.size());
    EXPECT_EQ(after.memory_type[1].statistics.block_bytes, fake->live_bytes(1));
    const gfx_vk_allocator_page_info declined_after = allocator->page_info(declined);
    EXPECT_EQ(declined_after.memory, declined_before.memory);
    EXPECT_EQ(declined_after.offset, declined_before.offset);
    for (const auto& [page, number] : live)
        EXPECT_TRUE(page_holds(allocator->page_info(page), number)) << "page " << number;

    // A second run finds nothing more to do, or only moves that keep the contents too.
    defragment(*allocator, [](gfx_vk_allocator_page*) { return gfx_vk_defragmentation_move_operation::copy; });
    for (const auto& [page, number] : live) {
        EXPECT_TRUE(page_holds(allocator->page_info(page), number)) << "page " << number;
        allocator->free(page);
    }
    gfx_vk_budget budgets[2];
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[1].statistics.allocation_count, 0u);
    EXPECT_EQ(budgets[1].statistics.allocation_bytes, 0u);
}

// A page its owner frees while a pass holds a move for it is not moved; its new place goes back, and nothing leaks
// or is freed twice. One run at a time; a pass can be abandoned by ending the run.
TEST(gfx_vk_allocator, defragmentation_skips_pages_freed_during_a_pass)
{
    auto fake = make_fake(1024 * mib, 64 * mib);
    auto allocator = make_allocator(*fake);
    const gfx_vk_allocation_create_info mapped = in_type(1, gfx_vk_allocation_create_mapped);
    // 64 pages of 128 KiB make 8 MiB, and freeing the odd ones leaves 32 pages with gaps of their
    // own size. They are not filled, as this test looks at the counts and not at the contents.
    std::vector<gfx_vk_allocator_page*> pages(64);
    for (gfx_vk_allocator_page*& page : pages)
        ASSERT_EQ(allocator->allocate(requirements(128 * kib), mapped, &page), VK_SUCCESS);
    std::set<gfx_vk_allocator_page*> live;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i % 2)
            allocator->free(pages[i]);
        else
            live.insert(pages[i]);
    }

    gfx_vk_defragmentation_context* context = nullptr;
    ASSERT_EQ(allocator->begin_defragmentation({}, &context), VK_SUCCESS);
    gfx_vk_defragmentation_context* second = nullptr;
    // The refusal leaves the first run usable; its context is the one the passes below go on with.
    EXPECT_EQ(allocator->begin_defragmentation({}, &second), VK_NOT_READY);
    gfx_vk_defragmentation_pass_moves moves;
    ASSERT_EQ(allocator->begin_defragmentation_pass(context, &moves), VK_INCOMPLETE);
    // Two moves are needed so that the pass still has something to carry out after the source of
    // the first one is freed.
    ASSERT_GE(moves.move_count, 2u);
    gfx_vk_allocator_page* gone = moves.moves[0].source;
    // The free comes between the start and the end of the pass, while moves.moves[0] still names
    // this page. From here on the handle is gone and may not be used, so it leaves the set as
    // well.
    allocator->free(gone);
    live.erase(gone);
    EXPECT_EQ(allocator->end_defragmentation_pass(context, &moves), VK_INCOMPLETE);
    // Leave the next pass open and end the run: its moves are dropped.
    if (allocator->begin_defragmentation_pass(context, &moves) == VK_INCOMPLETE) {
        EXPECT_GT(moves.move_count, 0u);
    }
    allocator->end_defragmentation(context, nullptr);

    gfx_vk_budget budgets[2];
    allocator->heap_budgets(budgets);
    // 31 pages remain. The places reserved for the freed page and for the abandoned pass must be
    // gone too, or the count and the bytes would be higher.
    EXPECT_EQ(budgets[1].statistics.allocation_count, live.size());
    EXPECT_EQ(budgets[1].statistics.allocation_bytes, live.size() * 128 * kib);
    for (gfx_vk_allocator_page* page : live)
        allocator->free(page);
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[1].statistics.allocation_count, 0u);
    ASSERT_EQ(allocator->begin_defragmentation({}, &context), VK_SUCCESS) << "the run is over; another may start";
    allocator->end_defragmentation(context, nullptr);
}

// Two threads allocate, fill, check and free their own pages while the main thread defragments the same memory
// type over and over. A page is offered for moving only after its owner filled it and until its owner takes it
// back (as the renderer offers only resources the GPU no longer writes); the allocator proposes moves for other
// pages too, and those are ignored. Every page must hold its contents through its unchanged handle at every check.
TEST(gfx_vk_allocator, defragmentation_beside_allocating_threads)
{
    auto fake = make_fake(1024 * mib, 256 * mib);
    auto allocator = make_allocator(*fake);
    const gfx_vk_allocation_create_info mapped = in_type(1, gfx_vk_allocation_create_mapped);

    std::mutex offered_mutex;
    std::set<gfx_vk_allocator_page*> offered;
    std::atomic<int> running { 2 };
    std::atomic<uint32_t> bad_pages { 0 };

    auto worker = [&](uint32_t seed) {
        // Fixed seeds give each thread the same sequence of random numbers in every run, though
        // how the threads interleave still varies.
        std::mt19937 random(seed);
        std::vector<std::pair<gfx_vk_allocator_page*, uint32_t>> mine;
        // The first thread numbers its pages from 100001 and the second from 200001. With at most
        // 1500 pages each, the numbers do not meet, so a page holding the other thread's contents
        // fails its check.
        uint32_t next = seed * 100000;
        auto take_back = [&](size_t index) {
            const auto [page, number] = mine[index];
            {
                // The page is withdrawn before it is read and freed. As the main thread holds this
                // mutex from its look at the set to the end of the pass, no copy of the page can
                // be under way once the lock is obtained.
                std::lock_guard lock(offered_mutex);
                offered.erase(page);
            }
            if (!page_holds(allocator->page_info(page), number))
                bad_pages.fetch_add(1);
            allocator->free(page);
            mine.erase(mine.begin() + std::ptrdiff_t(index));
        };
        for (int step = 0; step < 1500; ++step) {
            // With fewer than 40 pages a thread allocates about two times out of three. An empty
            // list goes this way without drawing a number, so the other branch has at least one
            // page and its modulo is not by zero.
            if (mine.size() < 40 && (mine.empty() || random() % 3 != 0)) {
                const VkDeviceSize size = (1 + random() % 16) * 4 * kib;
                gfx_vk_allocator_page* page = nullptr;
                gfx_vk_allocator_page_info info;
                // Both threads together hold at most 80 pages of up to 64 KiB, 5 MiB in a heap of
                // 256, so a refusal is counted as an error and not as a lack of room.
                if (allocator->allocate(requirements(size, 256), mapped, &page, &info) != VK_SUCCESS) {
                    bad_pages.fetch_add(1);
                    continue;
                }
                // Filling through the info from the allocation works because the page is not
                // offered yet: a move proposed for it is ignored, so its address cannot change in
                // the meantime.
                fill_page(info, ++next);
                mine.push_back({ page, next });
                std::lock_guard lock(offered_mutex);
                offered.insert(page);
            } else {
                take_back(random() % mine.size());
            }
        }
        while (!mine.empty())
            take_back(mine.size() - 1);
        // The counter drops only after the thread has given back all its pages, so the main thread
        // goes on defragmenting through the final frees too.
        running.fetch_sub(1);
    };

    std::thread first(worker, 1);
    std::thread second(worker, 2);
    uint32_t runs = 0;
    // The second condition guarantees one run even if both threads finish before the loop is first
    // reached.
    while (running.load() > 0 || runs == 0) {
        ++runs;
        gfx_vk_defragmentation_info info;
        info.max_allocations_per_pass = 8;
        gfx_vk_defragmentation_context* context = nullptr;
        ASSERT_EQ(allocator->begin_defragmentation(info, &context), VK_SUCCESS);
        for (;;) {
            gfx_vk_defragmentation_pass_moves moves;
            // The pass is started without the mutex, so an owner may take a page back after a move
            // for it was chosen. Such a page is missing from the set by the time the lock is held.
            if (allocator->begin_defragmentation_pass(context, &moves) == VK_SUCCESS)
                break;
            // The owners cannot take a page back while its copy and the end of the pass run.
            std::lock_guard lock(offered_mutex);
            for (uint32_t i = 0; i < moves.move_count; ++i) {
                gfx_vk_defragmentation_move& move = moves.moves[i];
                // The source may have been freed by now, so its handle is only looked up in the
                // set; its info is asked for after the set has shown that the page is still
                // offered.
                if (!offered.count(move.source)) {
                    move.operation = gfx_vk_defragmentation_move_operation::ignore;
                    continue;
                }
                const gfx_vk_allocator_page_info from = allocator->page_info(move.source);
                const gfx_vk_allocator_page_info to = allocator->page_info(move.destination);
                std::memcpy(to.mapped, from.mapped, size_t(from.size));
                move.operation = gfx_vk_defragmentation_move_operation::copy;
            }
            // The pass ends while the mutex is still held. The handle then leads to the new place
            // before its owner can ask for it, so a check sees either the page before the move or
            // the completed copy.
            if (allocator->end_defragmentation_pass(context, &moves) == VK_SUCCESS)
                break;
        }
        allocator->end_defragmentation(context, nullptr);
        allocator->set_current_frame_index(runs);
    }
    // The joins come before the counters are read, so that every failed check of the workers is
    // included and no page is still on its way back.
    first.join();
    second.join();
    EXPECT_EQ(bad_pages.load(), 0u);
    gfx_vk_budget budgets[2];
    allocator->heap_budgets(budgets);
    EXPECT_EQ(budgets[1].statistics.allocation_count, 0u);
    EXPECT_EQ(budgets[1].statistics.allocation_bytes, 0u);
    // Empty blocks may remain with the allocator after the last free, so it is destroyed first;
    // then the fake must have every memory object back.
    allocator.reset();
    EXPECT_EQ(fake->live_memory_objects(), 0u);
}
