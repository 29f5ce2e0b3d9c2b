// The memory controller on the fake device memory (heaps, types, budgets and failures the CPU driver cannot show)
// and on lavapipe: heap kinds and resizable BAR, memory types, pools and their clearing, freeing and the deletion
// count, sparse paging, the allocation queue's order, its retries and its out-of-memory end.

#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/tests/gfx_vk_fake_device_memory.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

constexpr VkMemoryPropertyFlags mc_local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags mc_visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags mc_coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags mc_cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkDeviceSize mc_mib = 1024 * 1024;
constexpr VkDeviceSize mc_gib = 1024 * mc_mib;

// A discrete card: 8 GiB of device memory without a host-visible type, and 16 GiB of system memory.
const std::vector<gfx_vk_fake_heap> mc_discrete_heaps = {
    { 8 * mc_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT },
    { 16 * mc_gib, 0 },
};
const std::vector<gfx_vk_fake_memory_type> mc_discrete_types = {
    { 0, mc_local }, // 0
    { 1, mc_visible | mc_coherent }, // 1
    { 1, mc_visible | mc_coherent | mc_cached }, // 2
};

// The controller with the fake it runs on (owned by the controller; the pointer is for looking).
struct mc_rig {
    gfx_vk_fake_device_memory* fake = nullptr;
    std::unique_ptr<gfx_vk_memory_controller> controller;
    std::atomic<int> out_of_memory { 0 };
    std::atomic<int> give_ups { 0 };
    // Filled by the out-of-memory hook: whether the controller's and the back end's locks were free then.
    std::atomic<bool> locks_free_at_end { false };
};

std::unique_ptr<mc_rig> mc_make(const std::vector<gfx_vk_fake_heap>& heaps,
    const std::vector<gfx_vk_fake_memory_type>& types, gfx_vk_memory_device_facts facts = {},
    gfx_vk_memory_options options = {}, const std::function<void(gfx_vk_fake_device_memory&)>& prepare = {})
{
    auto rig = std::make_unique<mc_rig>();
    auto fake = std::make_unique<gfx_vk_fake_device_memory>(heaps, types);
    // Before the controller exists: the allocator reads whether the driver reports budgets when it is made.
    if (prepare)
        prepare(*fake);
    rig->fake = fake.get();
    options.register_commands = false;
    mc_rig* raw = rig.get();
    gfx_vk_memory_hooks hooks;
    hooks.should_defer = [] { return false; };
    hooks.on_out_of_memory = [raw] {
        ++raw->out_of_memory;
        // Both take a lock the end must not run under: they would never return if it still held them.
        raw->locks_free_at_end = raw->controller->pending_request_count() == 0 && !raw->controller->is_heavy();
    };
    hooks.on_give_up = [raw] { ++raw->give_ups; };
    rig->controller = std::make_unique<gfx_vk_memory_controller>(nullptr, std::move(fake), facts, options, hooks);
    return rig;
}

gfx_vk_memory_request mc_request(VkDeviceSize size, gfx_vk_memory_usage usage, int32_t pool = 0, uint32_t flags = 0)
{
    gfx_vk_memory_request request;
    request.requirements.size = size;
    request.requirements.alignment = 256;
    request.requirements.memoryTypeBits = 0xFFFFFFFFu;
    request.usage = usage;
    request.pool = pool;
    request.flags = flags;
    request.for_buffer = true;
    return request;
}

} // namespace

TEST(gfx_vk_memory_controller_logic, heap_kinds_reserve_and_resizable_bar)
{
    struct heap_case {
        const char* name;
        std::vector<gfx_vk_fake_heap> heaps;
        std::vector<gfx_vk_fake_memory_type> types;
        gfx_vk_memory_options options;
        std::vector<gfx_vk_heap_kind> kinds;
        bool rebar;
    };
    gfx_vk_memory_options rebar_on;
    rebar_on.rebar = true;
    gfx_vk_memory_options both;
    both.rebar = true;
    both.no_rebar = true;
    const std::vector<gfx_vk_fake_heap> integrated_heaps = { { 4 * mc_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } };
    const std::vector<gfx_vk_fake_memory_type> integrated_types
        = { { 0, mc_local }, { 0, mc_local | mc_visible | mc_coherent } };
    const heap_case cases[] = {
        { "a discrete card without a visible device type", mc_discrete_heaps, mc_discrete_types, {},
            { gfx_vk_heap_device_local, gfx_vk_heap_not_device_local }, false },
        { "the switch turns resizable BAR on", mc_discrete_heaps, mc_discrete_types, rebar_on,
            { gfx_vk_heap_device_local, gfx_vk_heap_not_device_local }, true },
        { "an integrated GPU", integrated_heaps, integrated_types, {}, { gfx_vk_heap_device_local_host_visible },
            true },
        { "turning it off wins over turning it on", integrated_heaps, integrated_types, both,
            { gfx_vk_heap_device_local_host_visible }, false },
        { "a small visible window beside a large device heap",
            { { 256 * mc_mib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT }, { 8 * mc_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT },
                { 16 * mc_gib, 0 } },
            { { 0, mc_local | mc_visible | mc_coherent }, { 1, mc_local }, { 2, mc_visible | mc_coherent } }, {},
            { gfx_vk_heap_device_local_host_visible, gfx_vk_heap_device_local, gfx_vk_heap_not_device_local }, false },
        { "no device-local heap at all", { { 16 * mc_gib, 0 } }, { { 0, mc_visible | mc_coherent } }, {},
            { gfx_vk_heap_not_device_local }, true },
    };
    for (const heap_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<mc_rig> rig = mc_make(c.heaps, c.types, {}, c.options);
        const gfx_vk_memory_controller& controller = *rig->controller;
        ASSERT_EQ(controller.heap_count(), c.kinds.size());
        for (uint32_t heap = 0; heap < controller.heap_count(); ++heap) {
            EXPECT_EQ(controller.heap(heap).kind, c.kinds[heap]) << heap;
            EXPECT_EQ(controller.heap(heap).reserve,
                c.kinds[heap] == gfx_vk_heap_device_local ? gfx_vk_device_local_reserve : 0u)
                << heap;
        }
        EXPECT_EQ(controller.rebar(), c.rebar);
    }
}

TEST(gfx_vk_memory_controller_logic, pool_names_order_and_device_size)
{
    const std::pair<int32_t, const char*> names[] = { { 0, "" }, { 1, "Temporary" }, { 2, "Forever" },
        { 3, "Rendering" }, { 4, "Plugins" }, { 5, "Window 0" }, { 7, "Window 2" } };
    for (const auto& [pool, name] : names)
        EXPECT_EQ(gfx_vk_memory_pool_name(pool), name) << pool;
    EXPECT_TRUE(gfx_vk_memory_pool_linear(2));
    EXPECT_TRUE(gfx_vk_memory_pool_linear(3));
    EXPECT_FALSE(gfx_vk_memory_pool_linear(1));

    const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types);
    EXPECT_EQ(rig->controller->get_device_memory_size(), 8 * mc_gib);
    // The first budget sample is taken while the controller is made, so the budget is known from the start.
    EXPECT_GT(rig->controller->get_device_budget(), 0u);
}

TEST(gfx_vk_memory_controller_logic, memory_type_choice_and_a_preset_type)
{
    const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types);
    gfx_vk_memory_controller& controller = *rig->controller;
    struct type_case {
        const char* name;
        gfx_vk_memory_usage usage;
        uint32_t type_bits;
        uint32_t preset;
        uint32_t want;
    };
    const type_case cases[] = {
        { "gpu only takes device memory", gfx_vk_memory_usage_gpu_only, 0x7, gfx_vk_memory_type_any, 0 },
        { "gpu to cpu prefers cached memory", gfx_vk_memory_usage_gpu_to_cpu, 0x7, gfx_vk_memory_type_any, 2 },
        { "cpu only keeps to coherent host memory", gfx_vk_memory_usage_cpu_only, 0x7, gfx_vk_memory_type_any, 1 },
        { "a preset type is taken as it is", gfx_vk_memory_usage_gpu_only, 0x1, 2, 2 },
        { "no allowed type suits", gfx_vk_memory_usage_gpu_only, 0x6, gfx_vk_memory_type_any, gfx_vk_memory_type_any },
    };
    for (const type_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_vk_memory_request request = mc_request(4096, c.usage);
        request.requirements.memoryTypeBits = c.type_bits;
        request.memory_type = c.preset;
        EXPECT_EQ(controller.find_memory_type(request), c.want);
        if (c.want == gfx_vk_memory_type_any)
            continue;
        // The allocation lands in that type even when the requirements named another.
        gfx_vk_allocation* allocation = controller.allocate(request);
        ASSERT_NE(allocation, nullptr);
        EXPECT_EQ(allocation->memory_type(), c.want);
        EXPECT_EQ(allocation->page_count(), 1u);
        controller.free_allocation(allocation);
    }

    // Where every device-local type is also host visible, gpu only takes the first of them (cost 1).
    const std::unique_ptr<mc_rig> integrated = mc_make({ { 4 * mc_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } },
        { { 0, mc_visible | mc_coherent }, { 0, mc_local | mc_visible | mc_coherent },
            { 0, mc_local | mc_visible | mc_coherent | mc_cached } });
    EXPECT_EQ(integrated->controller->find_memory_type(mc_request(64, gfx_vk_memory_usage_gpu_only)), 1u);
}

TEST(gfx_vk_memory_controller_logic, frees_count_device_deletions_and_start_the_defragmenter)
{
    for (const bool paused : { false, true }) {
        SCOPED_TRACE(paused ? "defragmenter paused" : "defragmenter free to start");
        gfx_vk_memory_options options;
        options.no_defragment = paused;
        const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types, {}, options);
        gfx_vk_memory_controller& controller = *rig->controller;

        // Host memory is not what the defragmenter compacts: its frees do not count.
        controller.free_allocation(controller.allocate(mc_request(4096, gfx_vk_memory_usage_cpu_only)));
        EXPECT_EQ(controller.deletions(), 0u);

        std::vector<gfx_vk_allocation*> allocations;
        for (int i = 0; i < 101; ++i)
            allocations.push_back(controller.allocate(mc_request(4096, gfx_vk_memory_usage_gpu_only)));
        for (int i = 0; i < 100; ++i)
            controller.free_allocation(allocations[i]);
        EXPECT_EQ(controller.deletions(), 100u);
        // The 101st starts a run; with nothing offered it ends at once, and the count starts again.
        controller.free_allocation(allocations[100]);
        EXPECT_EQ(controller.deletions(), paused ? 101u : 0u);
        EXPECT_FALSE(controller.is_defragmenting());
    }
}

TEST(gfx_vk_memory_controller_logic, pools_clear_by_generation_and_destroy_their_record)
{
    const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types);
    gfx_vk_memory_controller& controller = *rig->controller;

    gfx_vk_allocation* pooled = controller.allocate(mc_request(mc_mib, gfx_vk_memory_usage_gpu_only, 1));
    gfx_vk_allocation* kept = controller.allocate(mc_request(mc_mib, gfx_vk_memory_usage_gpu_only, 4));
    ASSERT_NE(pooled, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(pooled->pool(), 1);
    EXPECT_EQ(pooled->pool_generation(), 0u);
    const uint32_t objects_before = rig->fake->live_memory_objects();

    controller.clear_pool(1);
    EXPECT_GT(controller.pool_generation(1), 0u);
    EXPECT_TRUE(controller.has_pool_record(1));
    EXPECT_LT(rig->fake->live_memory_objects(), objects_before) << "the pool's block went back to the device";
    // The resource gives its allocation back later: nothing is freed twice and no deletion is counted.
    controller.free_allocation(pooled);
    EXPECT_EQ(controller.deletions(), 0u);

    // The pool serves again, in its next generation.
    gfx_vk_allocation* again = controller.allocate(mc_request(mc_mib, gfx_vk_memory_usage_gpu_only, 1));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->pool_generation(), controller.pool_generation(1));
    controller.free_allocation(again);
    EXPECT_EQ(controller.deletions(), 1u);

    // Another pool was left alone.
    EXPECT_EQ(kept->pool_generation(), controller.pool_generation(4));
    controller.free_allocation(kept);

    // A pool that never allocated: clearing keeps (or makes) only its record, destroying removes it.
    controller.clear_pool(9);
    controller.destroy_pool(9);
    EXPECT_FALSE(controller.has_pool_record(9));
    controller.destroy_pool(1);
    EXPECT_FALSE(controller.has_pool_record(1));
}

TEST(gfx_vk_memory_controller_logic, clearing_a_pool_waits_only_for_its_own_requests)
{
    const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types);
    gfx_vk_memory_controller& controller = *rig->controller;
    gfx_vk_allocation* pooled = controller.allocate(mc_request(mc_mib, gfx_vk_memory_usage_gpu_only, 2));
    gfx_vk_allocation* other = controller.allocate(mc_request(mc_mib, gfx_vk_memory_usage_gpu_only, 3));

    // Heavy pressure holds both requests in the queue, and no task serves it here.
    controller.set_memory_pressure(gfx_memory_pressure_heavy);
    std::vector<gfx_vk_allocation*> served;
    for (const int32_t pool : { 2, 3 }) {
        gfx_vk_memory_request request = mc_request(mc_mib, gfx_vk_memory_usage_gpu_only, pool);
        request.callback = [&served](gfx_vk_allocation* allocation) { served.push_back(allocation); };
        controller.allocate_async(std::move(request));
    }
    ASSERT_EQ(controller.pending_request_count(), 2u);

    // A queued request of the pool being cleared would land in it after the clear anyway (in its next
    // generation), so neither clear may hang on one that no task serves: the wait is bounded.
    controller.clear_pool(2);
    controller.clear_pool(3);
    EXPECT_EQ(controller.pending_request_count(), 2u);

    controller.set_memory_pressure(gfx_memory_pressure_none);
    controller.run();
    ASSERT_EQ(served.size(), 2u);
    for (gfx_vk_allocation* allocation : served) {
        // Served after the clear, so in the pool's new generation: freeing it really frees it.
        EXPECT_EQ(allocation->pool_generation(), controller.pool_generation(allocation->pool()));
        controller.free_allocation(allocation);
    }
    EXPECT_EQ(controller.deletions(), 2u);
    controller.free_allocation(pooled);
    controller.free_allocation(other);
    EXPECT_EQ(controller.deletions(), 2u);
    EXPECT_EQ(controller.pending_bytes(0), 0u);
}

TEST(gfx_vk_memory_controller_logic, synchronous_failures_and_the_budget_flag)
{
    gfx_vk_memory_device_facts facts;
    facts.memory_budget = true;
    const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types, facts, {},
        [](gfx_vk_fake_device_memory& fake) { fake.set_heap_budget(0, mc_mib); });
    gfx_vk_memory_controller& controller = *rig->controller;

    // A synchronous caller cannot wait, so the budget does not hold it back (an attempt with the flag would fail).
    gfx_vk_memory_request bound
        = mc_request(4 * mc_mib, gfx_vk_memory_usage_gpu_only, 0, gfx_vk_allocation_create_within_budget);
    bound.memory_type = 0;
    EXPECT_EQ(controller.try_allocate(bound), nullptr);
    gfx_vk_allocation* over = controller.allocate(
        mc_request(4 * mc_mib, gfx_vk_memory_usage_gpu_only, 0, gfx_vk_allocation_create_within_budget));
    ASSERT_NE(over, nullptr);
    controller.free_allocation(over);

    rig->fake->fail_all_allocations(true);
    EXPECT_EQ(controller.allocate(mc_request(64 * mc_mib, gfx_vk_memory_usage_gpu_only), true), nullptr);
    EXPECT_EQ(rig->out_of_memory.load(), 0) << "a caller that may fail only gets null";
    EXPECT_EQ(controller.allocate(mc_request(64 * mc_mib, gfx_vk_memory_usage_gpu_only), false), nullptr);
    EXPECT_EQ(rig->out_of_memory.load(), 1);
    EXPECT_TRUE(rig->locks_free_at_end.load());
}

TEST(gfx_vk_memory_controller_logic, custom_allocations_go_back_through_the_seam)
{
    const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types);
    gfx_vk_memory_controller& controller = *rig->controller;
    gfx_vk_fake_device_memory* fake = rig->fake;
    const uint32_t objects_before = fake->live_memory_objects();

    for (const int32_t pool : { 0, 1 }) {
        SCOPED_TRACE(pool);
        gfx_vk_memory_request request = mc_request(3 * mc_mib, gfx_vk_memory_usage_gpu_only, pool);
        int calls = 0;
        request.custom_allocator = [fake, &calls](VkDevice, const VkAllocationCallbacks*,
                                       const gfx_vk_memory_request& asked, VkDeviceMemory* memory) {
            ++calls;
            return fake->allocate(asked.memory_type, asked.requirements.size, 0, memory);
        };
        gfx_vk_allocation* allocation = controller.allocate(request);
        ASSERT_NE(allocation, nullptr);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(allocation->is_custom());
        EXPECT_EQ(allocation->page_count(), 0u);
        EXPECT_EQ(allocation->offset(), 0u);
        EXPECT_EQ(allocation->size(), 3 * mc_mib);
        // The own memory is bound at offset 0, and the bind goes through the seam.
        const VkBuffer buffer = reinterpret_cast<VkBuffer>(uintptr_t(0x5000 + pool));
        allocation->bind_buffer(buffer);
        EXPECT_EQ(
            fake->bound_memory(uint64_t(uintptr_t(buffer))), std::make_pair(allocation->memory(), VkDeviceSize(0)));
        if (pool != 0)
            controller.clear_pool(pool); // a clear leaves custom memory to its owner
        EXPECT_EQ(fake->live_memory_objects(), objects_before + 1);
        controller.free_allocation(allocation);
        EXPECT_EQ(fake->live_memory_objects(), objects_before);
    }

    // A custom allocator that fails gives null, and the caller that may fail is not ended.
    gfx_vk_memory_request refused = mc_request(mc_mib, gfx_vk_memory_usage_gpu_only);
    refused.custom_allocator = [](VkDevice, const VkAllocationCallbacks*, const gfx_vk_memory_request&,
                                   VkDeviceMemory*) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; };
    EXPECT_EQ(controller.allocate(refused, true), nullptr);
    EXPECT_EQ(rig->out_of_memory.load(), 0);
}

TEST(gfx_vk_memory_controller_logic, sparse_requests_take_the_pages_they_can_get)
{
    constexpr VkDeviceSize page = 64 * 1024;
    gfx_vk_memory_device_facts facts;
    facts.sparse_bindings = true;
    facts.sparse_page_size = page;
    // A 512 KiB device heap cannot hold 1 MiB, but a leading quarter of it fits.
    const std::unique_ptr<mc_rig> rig
        = mc_make({ { 512 * 1024, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mc_local } }, facts);
    gfx_vk_memory_controller& controller = *rig->controller;
    // Sparse memory keeps the defragmenter paused.
    EXPECT_EQ(controller.defrag_paused(), 1);

    gfx_vk_memory_request request = mc_request(mc_mib, gfx_vk_memory_usage_gpu_only);
    request.requirements.alignment = page;
    request.single_page = false;
    gfx_vk_allocation* allocation = controller.allocate(request, true);
    ASSERT_NE(allocation, nullptr);
    ASSERT_EQ(allocation->page_count(), 4u);
    VkDeviceSize total = 0;
    const std::vector<VkSparseMemoryBind> binds = allocation->sparse_binds(&total);
    ASSERT_EQ(binds.size(), 4u);
    for (size_t index = 0; index < binds.size(); ++index) {
        EXPECT_EQ(binds[index].resourceOffset, index * page) << index;
        EXPECT_EQ(binds[index].size, page);
        EXPECT_EQ(binds[index].memory, allocation->page(index).memory);
        EXPECT_EQ(binds[index].memoryOffset, allocation->page(index).offset);
    }
    EXPECT_EQ(total, 4 * page);
    controller.free_allocation(allocation);

    // A single-page request of the same size is refused instead.
    request.single_page = true;
    EXPECT_EQ(controller.allocate(request, true), nullptr);
}

TEST(gfx_vk_memory_controller_logic, queue_order_is_stable)
{
    struct queued {
        const char* name;
        bool priority;
        uint32_t retries;
        VkDeviceSize size;
    };
    // Arrival order; the expected order is priority first, then fewer retries, then smaller, equals as they came.
    const queued arrivals[] = {
        { "big, tried twice", false, 2, 4096 },
        { "small, tried twice", false, 2, 64 },
        { "fresh A", false, 0, 1024 },
        { "priority, tried often", true, 7, 8192 },
        { "fresh B", false, 0, 1024 },
        { "priority, fresh", true, 0, 8192 },
    };
    const char* const want[] = { "priority, fresh", "priority, tried often", "fresh A", "fresh B", "small, tried twice",
        "big, tried twice" };
    std::vector<std::pair<gfx_vk_memory_request, const char*>> queue;
    for (const queued& q : arrivals) {
        gfx_vk_memory_request request = mc_request(q.size, gfx_vk_memory_usage_gpu_only);
        request.priority = q.priority;
        request.retries = q.retries;
        queue.emplace_back(std::move(request), q.name);
    }
    std::stable_sort(queue.begin(), queue.end(),
        [](const auto& a, const auto& b) { return gfx_vk_memory_request_before(a.first, b.first); });
    for (size_t index = 0; index < queue.size(); ++index)
        EXPECT_STREQ(queue[index].second, want[index]) << index;
}

TEST(gfx_vk_memory_controller_logic, heavy_pressure_queues_all_but_priority_requests)
{
    const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types);
    gfx_vk_memory_controller& controller = *rig->controller;
    std::vector<std::string> served;
    std::vector<gfx_vk_allocation*> allocations;
    auto ask = [&](const char* name, bool priority, VkDeviceSize size) {
        gfx_vk_memory_request request = mc_request(size, gfx_vk_memory_usage_gpu_only);
        request.priority = priority;
        request.callback = [&, name](gfx_vk_allocation* allocation) {
            served.emplace_back(name);
            allocations.push_back(allocation);
        };
        controller.allocate_async(std::move(request));
    };

    controller.set_memory_pressure(gfx_memory_pressure_heavy);
    const uint32_t calls_before = rig->fake->allocate_calls();
    ask("large", false, 2 * mc_mib);
    ask("small", false, mc_mib);
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(rig->fake->allocate_calls(), calls_before) << "no attempt while the pressure is heavy";
    EXPECT_EQ(controller.pending_bytes(0), 3 * mc_mib);
    EXPECT_GT(controller.get_device_usage(), 0u) << "queued bytes count as used";

    ask("urgent", true, mc_mib);
    ASSERT_EQ(served, std::vector<std::string> { "urgent" });

    controller.set_memory_pressure(gfx_memory_pressure_slight);
    controller.run();
    EXPECT_EQ(served, (std::vector<std::string> { "urgent", "small", "large" }));
    EXPECT_EQ(controller.pending_request_count(), 0u);
    EXPECT_EQ(controller.pending_bytes(0), 0u);
    for (gfx_vk_allocation* allocation : allocations)
        controller.free_allocation(allocation);
}

// The queue's retry ladder, the same whether a defragmentation runs or not: a defragmentation may make room, but a
// request that failed is tried again without one too (on a CPU driver the budget follows the whole machine's memory,
// so a try within it can fail at any time).
TEST(gfx_vk_memory_controller_logic, queued_requests_drop_the_budget_after_six_attempts)
{
    for (const bool defragmenting : { false, true }) {
        SCOPED_TRACE(defragmenting ? "while a defragmentation runs" : "without a defragmentation");
        gfx_vk_memory_device_facts facts;
        facts.memory_budget = true;
        // The memory limit: the driver grants the heap 1 MiB, and the request wants 4.
        const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types, facts, {},
            [](gfx_vk_fake_device_memory& fake) { fake.set_heap_budget(0, mc_mib); });
        gfx_vk_memory_controller& controller = *rig->controller;
        controller.m_defrag_running.store(defragmenting);

        gfx_vk_allocation* served = nullptr;
        gfx_vk_memory_request request
            = mc_request(4 * mc_mib, gfx_vk_memory_usage_gpu_only, 0, gfx_vk_allocation_create_within_budget);
        request.callback = [&served](gfx_vk_allocation* allocation) { served = allocation; };
        controller.allocate_async(std::move(request));
        ASSERT_EQ(controller.pending_request_count(), 1u) << "the first attempt, within the budget, failed";

        for (int attempt = 1; attempt <= 6; ++attempt) {
            controller.run();
            ASSERT_EQ(served, nullptr) << "attempt " << attempt << " still asks within the budget";
            ASSERT_EQ(rig->give_ups.load(), 0) << "attempt " << attempt;
            ASSERT_EQ(controller.pending_request_count(), 1u) << "attempt " << attempt;
        }
        controller.run();
        ASSERT_NE(served, nullptr) << "the seventh attempt may go beyond the budget";
        EXPECT_EQ(controller.pending_request_count(), 0u);
        EXPECT_EQ(rig->out_of_memory.load(), 0);
        EXPECT_EQ(rig->give_ups.load(), 0);
        controller.free_allocation(served);
        controller.m_defrag_running.store(false);
    }
}

TEST(gfx_vk_memory_controller_logic, the_tenth_failure_from_the_queue_ends_after_the_locks_are_released)
{
    for (const bool defragmenting : { false, true }) {
        SCOPED_TRACE(defragmenting ? "while a defragmentation runs" : "without a defragmentation");
        const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types);
        gfx_vk_memory_controller& controller = *rig->controller;
        controller.m_defrag_running.store(defragmenting);
        rig->fake->fail_all_allocations(true);

        bool called = false;
        gfx_vk_memory_request request = mc_request(mc_mib, gfx_vk_memory_usage_gpu_only);
        request.callback = [&called](gfx_vk_allocation*) { called = true; };
        controller.allocate_async(std::move(request));
        for (int attempt = 1; attempt <= 9; ++attempt) {
            controller.run();
            ASSERT_EQ(rig->out_of_memory.load(), 0) << "attempt " << attempt << " may still fail";
            ASSERT_EQ(rig->give_ups.load(), 0) << "attempt " << attempt;
            ASSERT_EQ(controller.pending_request_count(), 1u);
        }
        controller.run();
        // The queue's own end, once: the back end does not give up beside it.
        EXPECT_EQ(rig->out_of_memory.load(), 1);
        EXPECT_EQ(rig->give_ups.load(), 0);
        EXPECT_TRUE(rig->locks_free_at_end.load()) << "the end ran under the queue's or the back end's lock";
        EXPECT_FALSE(called);
        EXPECT_EQ(controller.pending_request_count(), 0u);
        EXPECT_EQ(controller.pending_bytes(0), 0u);
        controller.m_defrag_running.store(false);
    }
}

TEST(gfx_vk_memory_controller_logic, threads_allocate_and_free_in_pools_at_once)
{
    const std::unique_ptr<mc_rig> rig = mc_make(mc_discrete_heaps, mc_discrete_types);
    gfx_vk_memory_controller& controller = *rig->controller;
    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&controller, &failures, t] {
            std::vector<gfx_vk_allocation*> held;
            for (int i = 0; i < 200; ++i) {
                const int32_t pool = (i + t) % 3; // the main pool and two named ones
                gfx_vk_allocation* allocation
                    = controller.allocate(mc_request(4096 * (1 + i % 5), gfx_vk_memory_usage_gpu_only, pool), true);
                if (!allocation) {
                    ++failures;
                    continue;
                }
                held.push_back(allocation);
                if (held.size() > 8) {
                    controller.free_allocation(held.front());
                    held.erase(held.begin());
                }
            }
            for (gfx_vk_allocation* allocation : held)
                controller.free_allocation(allocation);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    gfx_vk_total_statistics statistics;
    controller.allocator().calculate_statistics(&statistics);
    EXPECT_EQ(statistics.total.statistics.allocation_count, 0u);
}

TEST(gfx_vk_memory_controller_logic, main_thread_requests_and_frees_move_to_the_background)
{
    // While the workers run, the main thread hands its asynchronous requests and its frees to a background task
    // instead of waiting for the allocator itself.
    std::vector<std::function<void()>> background;
    gfx_vk_memory_hooks hooks;
    hooks.should_defer = [] { return true; };
    hooks.run_in_background = [&background](std::function<void()> work) { background.push_back(std::move(work)); };
    auto fake = std::make_unique<gfx_vk_fake_device_memory>(mc_discrete_heaps, mc_discrete_types);
    gfx_vk_fake_device_memory* seen = fake.get();
    gfx_vk_memory_options options;
    options.register_commands = false;
    gfx_vk_memory_controller controller(nullptr, std::move(fake), {}, options, hooks);

    gfx_vk_allocation* served = nullptr;
    gfx_vk_memory_request request = mc_request(mc_mib, gfx_vk_memory_usage_gpu_only);
    request.callback = [&served](gfx_vk_allocation* allocation) { served = allocation; };
    const uint32_t calls_before = seen->allocate_calls();
    controller.allocate_async(std::move(request));
    EXPECT_EQ(seen->allocate_calls(), calls_before);
    ASSERT_EQ(background.size(), 1u);
    background.front()();
    ASSERT_NE(served, nullptr);

    controller.free_allocation(served);
    ASSERT_EQ(background.size(), 2u);
    EXPECT_EQ(controller.deletions(), 0u) << "nothing freed on the calling thread";
    background.back()();
    EXPECT_EQ(controller.deletions(), 1u);
}

// ---- on lavapipe -------------------------------------------------------------------------------------------

class gfx_vk_memory_controller_device : public gfx_vk_device_test { };

TEST_F(gfx_vk_memory_controller_device, binds_and_maps_a_real_buffer)
{
    gfx_vk_memory_controller* controller = m_device->memory_controller();
    ASSERT_NE(controller, nullptr);
    // The CPU driver's one heap is device local and host visible: the CPU writes device memory directly.
    ASSERT_GE(controller->heap_count(), 1u);
    EXPECT_EQ(controller->heap(0).kind, gfx_vk_heap_device_local_host_visible);
    EXPECT_TRUE(controller->rebar());

    VkBufferCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 64 * 1024;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateBuffer(m_device->get_device(), &info, nullptr, &buffer), VK_SUCCESS);
    gfx_vk_memory_request request;
    vkGetBufferMemoryRequirements(m_device->get_device(), buffer, &request.requirements);
    request.for_buffer = true;
    request.usage = gfx_vk_memory_usage_cpu_to_gpu;
    request.flags = gfx_vk_allocation_create_mapped;
    gfx_vk_allocation* allocation = controller->allocate(request);
    ASSERT_NE(allocation, nullptr);
    allocation->bind_buffer(buffer);
    ASSERT_NE(allocation->mapped(), nullptr);
    std::memset(allocation->mapped(), 0x5A, info.size);
    allocation->flush();
    EXPECT_EQ(static_cast<const uint8_t*>(allocation->mapped())[info.size - 1], 0x5A);

    // The device's memory figures are the controller's.
    uint64_t usage[4] = {};
    m_device->get_memory_usage(usage);
    EXPECT_EQ(usage[1], controller->get_device_budget());

    vkDestroyBuffer(m_device->get_device(), buffer, nullptr);
    controller->free_allocation(allocation);
}
