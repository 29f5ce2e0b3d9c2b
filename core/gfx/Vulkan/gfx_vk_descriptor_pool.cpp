// Descriptor pools and descriptor sets: pool creation, reset and destruction, the streams and the static pool
// lists of a container, handing sets out and taking them back, the per-frame maintenance and the statistics.
//
// Index:
//   statistics
//   gfx_vk_descriptor_set_pool
//   the sizing rules
//   gfx_vk_descriptor_pool_container: construction, acquire, release, maintain, snapshots
//   gfx_vk_acquire_set, gfx_vk_maintain_descriptor_pools
//   gfx_vk_descriptor_set_static

#include "core/gfx/Vulkan/gfx_vk_descriptor_pool.h"

#include "core/debug/tunables.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_layout.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_queue.h"
#include "core/thread/job_system.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

namespace {

// The pool statistics. Counts change under one global lock (pool creation and destruction on any thread); the
// frame statistics are recomputed by the maintenance on the main thread. Values are published whole.
struct descriptor_pool_statistics_block {
    // Floats because the tunables below bind float variables; apart from the initial zero they are
    // written only through publish_descriptor_statistic. The exact totals are kept as 64-bit
    // integers outside this block.
    float containers = 0;
    float static_pools = 0;
    float static_sets_total = 0;
    float static_sets_allocated = 0;
    float static_sets_free = 0;
    float dynamic_pools = 0;
    float dynamic_sets = 0;
    float average_usage = 0;
    float average_working_set = 0;
    // These two are bound as tunable_per_frame, unlike the others, which are tunable_statistic.
    float bind_count_sets = 0;
    float bind_count_buffers = 0;
    tunable_var vars[11];

    // Each tunable is given the address of its field, so the block has to stay in one place; it
    // exists once, as a static object.
    descriptor_pool_statistics_block()
    {
        tunable_bind_float(vars[0], &containers, "gfx/vulkan/descriptors/num_pool_containers", tunable_statistic);
        tunable_bind_float(vars[1], &static_pools, "gfx/vulkan/descriptors/static/num_pools", tunable_statistic);
        tunable_bind_float(vars[2], &static_sets_total, "gfx/vulkan/descriptors/static/sets/total", tunable_statistic);
        tunable_bind_float(
            vars[3], &static_sets_allocated, "gfx/vulkan/descriptors/static/sets/allocated", tunable_statistic);
        tunable_bind_float(vars[4], &static_sets_free, "gfx/vulkan/descriptors/static/sets/free", tunable_statistic);
        tunable_bind_float(vars[5], &dynamic_pools, "gfx/vulkan/descriptors/dynamic/num_pools", tunable_statistic);
        tunable_bind_float(vars[6], &dynamic_sets, "gfx/vulkan/descriptors/dynamic/num_sets", tunable_statistic);
        tunable_bind_float(vars[7], &average_usage, "gfx/vulkan/descriptors/dynamic/average_usage", tunable_statistic);
        tunable_bind_float(
            vars[8], &average_working_set, "gfx/vulkan/descriptors/dynamic/average_working_set", tunable_statistic);
        tunable_bind_float(vars[9], &bind_count_sets, "gfx/vulkan/descriptors/bind_count/sets", tunable_per_frame);
        tunable_bind_float(
            vars[10], &bind_count_buffers, "gfx/vulkan/descriptors/bind_count/buffers", tunable_per_frame);
    }
};
descriptor_pool_statistics_block s_descriptor_pool_statistics;

// The exact totals behind the published floats. They rise by a pool's set count when it is
// constructed and fall by the same number when it is destroyed.
struct descriptor_pool_counts {
    int64_t static_pools = 0;
    int64_t static_sets = 0;
    int64_t dynamic_pools = 0;
    int64_t dynamic_sets = 0;
};
gfx_spin_lock s_descriptor_statistics_lock; // guards s_descriptor_pool_counts
descriptor_pool_counts s_descriptor_pool_counts;
// Atomics rather than members of the locked counts: each is a single independent number, so
// relaxed additions are enough and no lock is taken on the bind path.
std::atomic<int64_t> s_container_count { 0 };
std::atomic<int64_t> s_set_binds { 0 };
std::atomic<int64_t> s_buffer_binds { 0 };

// The frame statistics, written by the maintenance on the main thread only.
struct descriptor_frame_counts {
    int64_t static_allocated = 0;
    int64_t static_free = 0;
    // Both averages are sums over all streams of all containers of each stream's own windowed
    // average, not a mean across streams. Two streams averaging 30 and 50 sets give 80.
    double average_usage = 0;
    double average_working_set = 0;
};
// Zeroed at the start of gfx_vk_maintain_descriptor_pools and then added to by each container's
// maintain(), so a maintain() called on its own adds to the previous totals.
descriptor_frame_counts s_descriptor_frame;

// The atomic_ref makes the store atomic although the variable is a plain float. A float holds
// whole numbers exactly only up to 16777216, so a larger count is shown rounded while its integer
// source stays exact.
void publish_descriptor_statistic(float& value, double number) { std::atomic_ref<float>(value).store(float(number)); }

// Pools and sets are passed as signed deltas: the pool constructor adds 1 and n, the destructor
// adds -1 and -n. Publishing happens inside the lock so that the floats follow the counts in the
// same order.
void count_descriptor_pool(bool is_static, int64_t pools, int64_t sets)
{
    std::lock_guard guard(s_descriptor_statistics_lock);
    if (is_static) {
        s_descriptor_pool_counts.static_pools += pools;
        s_descriptor_pool_counts.static_sets += sets;
        publish_descriptor_statistic(
            s_descriptor_pool_statistics.static_pools, double(s_descriptor_pool_counts.static_pools));
        publish_descriptor_statistic(
            s_descriptor_pool_statistics.static_sets_total, double(s_descriptor_pool_counts.static_sets));
    } else {
        s_descriptor_pool_counts.dynamic_pools += pools;
        s_descriptor_pool_counts.dynamic_sets += sets;
        publish_descriptor_statistic(
            s_descriptor_pool_statistics.dynamic_pools, double(s_descriptor_pool_counts.dynamic_pools));
        publish_descriptor_statistic(
            s_descriptor_pool_statistics.dynamic_sets, double(s_descriptor_pool_counts.dynamic_sets));
    }
}

// fetch_add returns the value before the addition, so delta is added once more to get the number
// to publish.
void count_descriptor_container(int64_t delta)
{
    publish_descriptor_statistic(s_descriptor_pool_statistics.containers,
        double(s_container_count.fetch_add(delta, std::memory_order_relaxed) + delta));
}

// Where pool work leaves the drawing thread for: a background worker while the pool of workers runs; without one
// (tests, tools, or after shutdown parked the workers) the calling thread, once it holds no lock.
uint8_t descriptor_reset_context()
{
    thread_pool* pool = get_thread_pool();
    if (pool && !pool->is_parked())
        return job_system::background_back;
    // Run inline, the reset task takes the container's m_lock on the calling thread, so the
    // dispatch must come after the caller has released that lock.
    return job_system::run_inline;
}

// The reset of the pools a maintenance released: off the drawing thread, then back to their stream's spares.
struct descriptor_pool_reset_task final : resume_base {
    // Keeps the container alive until the pools are back in it; the pools point to it only by raw
    // pointer. It also means the container's destructor cannot run while some of its pools are out
    // with a task.
    std::shared_ptr<gfx_vk_descriptor_pool_container> container;
    std::vector<gfx_vk_descriptor_pool_ptr> pools;
    // Filled by maintain() with a lambda written inside that member function, which gives it a
    // member's access to the container's lock and streams.
    void (*append)(gfx_vk_descriptor_pool_container&, std::vector<gfx_vk_descriptor_pool_ptr>&) = nullptr;

    descriptor_pool_reset_task() { resume = &descriptor_pool_reset_task::run; }

    // The task is the sole owner of the pools here, so they are reset without a lock. The reset
    // must come before append: once a pool is among the spares, any acquiring thread may make it
    // current and hand out its sets.
    static void run(resume_base* self)
    {
        auto* task = static_cast<descriptor_pool_reset_task*>(self);
        for (gfx_vk_descriptor_pool_ptr& pool : task->pools)
            pool->reset();
        task->append(*task->container, task->pools);
        // The task was created with new by maintain() and ends itself. This may drop the last
        // reference to the container, whose destructor then runs on this thread; nothing may touch
        // the task afterwards.
        delete task;
    }
};

}

// Pools.

gfx_vk_descriptor_set_pool::gfx_vk_descriptor_set_pool(
    gfx_vk_descriptor_pool_container* container, uint32_t set_index, bool is_static, uint32_t set_count)
    : m_container(container)
    , m_layout(container->layout())
    , m_handles(container->handles())
    , m_device(container->vk_device())
    , m_set_index(set_index)
    , m_static(is_static)
{
    // The container's facts for this set must be filled in before a pool is made; the container's
    // constructor does so in a separate first loop.
    const gfx_vk_descriptor_pool_container::set_facts& facts = container->facts(set_index);
    // Vulkan does not allow sets to be allocated from a push-descriptor layout, so a pushed set
    // gets records to write into but no VkDescriptorSet.
    m_allocates_sets = !facts.pushed;
    const uint32_t n = set_count;

    count_descriptor_pool(m_static, 1, n);
    // m_word has two meanings. In a static pool it is the number of free sets, so it starts at n.
    // In a streaming pool it is the queue generation the pool must wait for, written when the pool
    // is retired.
    m_word = m_static ? n : 0;

    std::vector<VkDescriptorPoolSize> sizes = facts.sizes;
    // The facts hold sizes for one set, the Vulkan pool needs them for all of its sets. A set with
    // 3 uniform buffers and 2 sampled images in a pool of 128 asks for 384 and 256 descriptors.
    for (VkDescriptorPoolSize& size : sizes)
        size.descriptorCount *= n;
    VkDescriptorPoolCreateInfo pool_info {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without the free-descriptor-set flag single sets cannot be given back to Vulkan; they live
    // until the pool is destroyed, and reuse is tracked in the records instead.
    pool_info.flags = 0;
    pool_info.maxSets = n;
    pool_info.poolSizeCount = uint32_t(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    gfx_vk_logical_device* device = m_device;
    GFX_VK_CHECK(vkCreateDescriptorPool(device->get_device(), &pool_info, g_vk_allocation_callbacks, &m_pool));

    // One flat array serves all sets, and each record below points into its own stretch: with 5
    // slots per set, set 2 owns entries 10 to 14. These vectors must not be resized later, or
    // those pointers would dangle.
    m_records.resize(size_t(n) * facts.slots);
    m_offsets.resize(size_t(n) * facts.dynamic_offsets);
    // Only static sets get reference storage; release_static_set clears it. In streaming sets the
    // references pointer stays null, so code using it has to check.
    if (m_static)
        m_references.resize(size_t(n) * facts.slots);
    m_sets.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        gfx_vk_descriptor_set_record& record = m_sets[i];
        record.set_index = set_index;
        record.pool = this;
        // With no slots the array is empty and must not be indexed, hence the null pointer;
        // offsets and references follow the same rule.
        record.records = facts.slots ? &m_records[size_t(i) * facts.slots] : nullptr;
        record.dynamic_offset_count = facts.dynamic_offsets;
        record.offsets = facts.dynamic_offsets ? &m_offsets[size_t(i) * facts.dynamic_offsets] : nullptr;
        record.dynamic_offsets = record.offsets;
        record.references = (m_static && facts.slots) ? &m_references[size_t(i) * facts.slots] : nullptr;
    }
    if (m_allocates_sets)
        allocate_sets();
}

// Destroying the Vulkan pool frees all its sets with it, so the GPU must be done with them.
// maintain() ensures this by comparing generations, the container's destructor by deferring the
// deletion.
gfx_vk_descriptor_set_pool::~gfx_vk_descriptor_set_pool()
{
    count_descriptor_pool(m_static, -1, -int64_t(m_sets.size()));
    if (m_pool != VK_NULL_HANDLE)
        vkDestroyDescriptorPool(m_device->get_device(), m_pool, g_vk_allocation_callbacks);
}

// Allocates every set of the pool in one call. Vulkan reads one layout per set, so the same layout
// is repeated n times.
void gfx_vk_descriptor_set_pool::allocate_sets()
{
    const uint32_t n = set_count();
    // Vulkan requires a descriptor set count above zero.
    if (n == 0)
        return;
    const std::vector<VkDescriptorSetLayout> layouts(n, m_handles->set_layouts[m_set_index & 3]);
    std::vector<VkDescriptorSet> sets(n, VK_NULL_HANDLE);
    VkDescriptorSetAllocateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = m_pool;
    info.descriptorSetCount = n;
    info.pSetLayouts = layouts.data();
    gfx_vk_logical_device* device = m_device;
    GFX_VK_CHECK(vkAllocateDescriptorSets(device->get_device(), &info, sets.data()));
    for (uint32_t i = 0; i < n; ++i)
        m_sets[i].set = sets[i];
}

// Makes a used pool ready to be handed out from its first set again. It takes no lock, so the
// caller must own the pool alone. m_word keeps its old generation, which is harmless because
// retiring the pool overwrites it.
void gfx_vk_descriptor_set_pool::reset()
{
    m_cursor = 0;
    std::fill(m_records.begin(), m_records.end(), gfx_vk_descriptor_record {});
    std::fill(m_offsets.begin(), m_offsets.end(), 0u);
    for (gfx_vk_descriptor_set_record& record : m_sets) {
        record.version = 0;
        record.writer = nullptr;
    }
    // The pool's sets stay allocated: every set is written whole by its next writer before it is bound, and none
    // is in use any more once its pool comes back here. Resetting the Vulkan pool and allocating the same sets again
    // would only free and remake the driver's memory for them (on a software device an unmap and a remap, with the
    // TLB flushes of every drawing thread, each frame).
}

// Sizing.

void gfx_vk_descriptor_window::push(uint32_t sample)
{
    // Keeps the sum up to date without walking the window. While it fills, only count grows; once
    // full, write_index points at the oldest sample, which leaves the sum before it is
    // overwritten. If k_size were 3 and the window held 4, 6, 8, pushing 10 would change the sum
    // from 18 to 24.
    if (count < k_size)
        ++count;
    else
        sum -= samples[write_index];
    samples[write_index] = sample;
    sum += sample;
    write_index = (write_index + 1) % k_size;
}

// Picks the size for a stream's next pools: a power of two that holds the average demand, but at
// least k_first_target. With limits that do not interfere, an average of 100 wants 128: a target
// of 64 grows to 128, 256 stays, and 512 shrinks to 128.
uint32_t gfx_vk_descriptor_target_size(uint32_t target, uint64_t average_demand)
{
    // The upper bound keeps bit_ceil within its defined range, since a result that does not fit 64
    // bits is undefined; the lower bound treats an idle stream as needing one set.
    const uint64_t wanted = std::min<uint64_t>(std::max<uint64_t>(average_demand, 1), uint64_t(1) << 32);
    const uint64_t power = std::bit_ceil(wanted);
    const uint64_t enough = std::max<uint64_t>(power, gfx_vk_descriptor_stream::k_first_target);
    // Growth happens at once and is capped at k_largest_target.
    if (target < enough)
        return uint32_t(std::min<uint64_t>(enough, gfx_vk_descriptor_stream::k_largest_target));
    // Shrinking waits until the target is more than twice what is needed, so that demand wavering
    // around a power of two does not change the size back and forth.
    if (target > 2 * enough && target > 16)
        return uint32_t(enough);
    return target;
}

// Containers.

gfx_vk_descriptor_pool_container::gfx_vk_descriptor_pool_container(
    gfx_vk_descriptor_set_layout* layout, gfx_queue* queue)
    : m_device(layout->vk_device())
    , m_layout(layout)
    , m_queue(queue)
    , m_handles(layout->handles())
{
    // All facts are gathered before any pool is made, because the pool constructor reads them back
    // through the container. A set without a layout gets neither facts nor a stream, and acquiring
    // from it trips the assertion.
    for (uint32_t set = 0; set < k_gfx_max_descriptor_sets; ++set) {
        set_facts& facts = m_facts[set];
        facts.set_layout = layout->set_layout(set);
        facts.has_layout = facts.set_layout != VK_NULL_HANDLE;
        if (!facts.has_layout)
            continue;
        facts.pushed = layout->is_push_set(set);
        facts.sizes = gfx_vk_set_pool_sizes(layout->desc(), set);
        // Bindings may leave gaps in their element numbers, so the slots must reach the highest
        // element as well as the sum of counts. Two bindings of 2 elements starting at 0 and 4 sum
        // to 4 but reach 6, so 6 slots are kept.
        uint32_t listed = 0;
        for (const gfx_binding_desc& binding : layout->desc().bindings) {
            if (binding.set == set)
                listed = std::max(listed, binding.first_element + binding.count);
        }
        facts.slots = std::max(layout->slot_count(set), listed);
        facts.dynamic_offsets = layout->dynamic_offset_count(set);
    }
    for (uint32_t set = 0; set < k_gfx_max_descriptor_sets; ++set) {
        if (!m_facts[set].has_layout)
            continue;
        // Each stream starts with one pool in place, whereas static pool lists are only made by
        // the first acquire_static_set. The pool is given a raw pointer to this container, as
        // shared_from_this does not work yet during construction.
        auto stream = std::make_unique<gfx_vk_descriptor_stream>();
        stream->set_index = set;
        stream->current
            = std::make_unique<gfx_vk_descriptor_set_pool>(this, set, false, gfx_vk_descriptor_stream::k_first_target);
        m_streams[set] = std::move(stream);
    }
    count_descriptor_container(1);
}

gfx_vk_descriptor_pool_container::~gfx_vk_descriptor_pool_container()
{
    // Command buffers still in flight may use any of the pools, so they all wait for the device's queues.
    std::vector<gfx_vk_descriptor_set_pool*> pools;
    // Ownership passes from the unique pointers to the raw list, and the deferred callback becomes
    // the only place that deletes these pools.
    for (std::unique_ptr<gfx_vk_descriptor_stream>& stream : m_streams) {
        if (!stream)
            continue;
        if (stream->current)
            pools.push_back(stream->current.release());
        for (gfx_vk_descriptor_pool_ptr& pool : stream->retired)
            pools.push_back(pool.release());
        for (gfx_vk_descriptor_pool_ptr& pool : stream->spare)
            pools.push_back(pool.release());
    }
    for (std::unique_ptr<gfx_vk_descriptor_static_pools>& list : m_static) {
        if (!list)
            continue;
        for (gfx_vk_descriptor_pool_ptr& pool : list->pools)
            pools.push_back(pool.release());
    }
    count_descriptor_container(-1);
    if (pools.empty())
        return;
    // The container no longer exists when this runs, so the pool destructor must not follow its
    // container pointer. The handles are shared by each pool and so remain valid until the pool is
    // deleted.
    gfx_vk_defer_destroy(m_device, [pools] {
        for (gfx_vk_descriptor_set_pool* pool : pools)
            delete pool;
    });
}

// Hands out the next set of the current pool, or null when there is no pool or it is used up. The
// caller must hold m_lock. Streaming sets are not returned one by one; they come back when the
// whole pool is reset.
gfx_vk_descriptor_set_record* gfx_vk_descriptor_pool_container::take_streaming(gfx_vk_descriptor_stream& stream)
{
    gfx_vk_descriptor_set_pool* pool = stream.current.get();
    if (!pool || pool->m_cursor >= pool->set_count())
        return nullptr;
    gfx_vk_descriptor_set_record* record = &pool->set(pool->m_cursor++);
    record->version = 0;
    record->writer = nullptr;
    return record;
}

// Tries the current pool, then a spare, and only then makes a new pool outside the lock and goes
// round again with it. While a pool is being made the stream may have no current pool, so several
// threads can each be making one; the first installs its own.
gfx_vk_descriptor_set_record* gfx_vk_descriptor_pool_container::acquire_streaming_set(uint32_t set_index)
{
    GFX_ASSERT_MSG(
        set_index < k_gfx_max_descriptor_sets && m_streams[set_index], "No descriptor stream for set %u", set_index);
    gfx_vk_descriptor_stream& stream = *m_streams[set_index];
    gfx_vk_descriptor_pool_ptr made;
    bool counted = false;
    for (;;) {
        {
            std::lock_guard guard(m_lock);
            // The loop may pass here more than once for one request, and counting it again would
            // inflate the demand that sizes the pools.
            if (!counted) {
                ++stream.frame_demand;
                counted = true;
            }
            if (gfx_vk_descriptor_set_record* record = take_streaming(stream)) {
                // Another thread installed a pool while this one made its own: keep the new one as a spare.
                if (made)
                    stream.spare.push_back(std::move(made));
                return record;
            }
            // Reached only when the current pool is used up. With 41 as the issued generation the
            // pool is marked 42, and maintain() holds it back until the queue has committed
            // generation 42. Without a queue there is nothing to wait for.
            if (stream.current) {
                // A set taken now may be used by a buffer that begins next on the queue; the pool waits for it too.
                stream.current->m_word = m_queue ? m_queue->issued_generation() + 1 : 0;
                stream.retired.push_back(std::move(stream.current));
            }
            if (made) {
                stream.current = std::move(made);
            } else if (!stream.spare.empty()) {
                stream.current = std::move(stream.spare.back());
                stream.spare.pop_back();
            }
            if (stream.current) {
                // A pool just installed has its cursor at 0, so this fails only if the pool holds
                // no sets at all.
                gfx_vk_descriptor_set_record* record = take_streaming(stream);
                if (!record) {
                    gfx_assert_msg_failed("result", __FILE__, __LINE__,
                        "Failed to allocate descriptor set from newly created descriptor pool!");
                }
                return record;
            }
        }
        // No spare: a new pool of the target size, made with the lock released (Vulkan calls).
        uint32_t target = 0;
        {
            // maintain() changes the target under the same lock, so it is read under it too, in a
            // short section that ends before the Vulkan calls.
            std::lock_guard guard(m_lock);
            target = stream.target;
        }
        made = std::make_unique<gfx_vk_descriptor_set_pool>(this, set_index, false, target);
    }
}

// Searches for a free set, one whose version is 0, starting after the last one handed out and
// wrapping round: with 128 sets, cursor 126 and the last two taken, it goes on at set 0. The
// caller must hold m_lock.
gfx_vk_descriptor_set_record* gfx_vk_descriptor_pool_container::take_static(gfx_vk_descriptor_set_pool& pool)
{
    if (pool.m_word == 0)
        return nullptr;
    const uint32_t n = pool.set_count();
    for (uint32_t step = 0; step < n; ++step) {
        const uint32_t index = (pool.m_cursor + step) % n;
        gfx_vk_descriptor_set_record& record = pool.set(index);
        if (record.version != 0)
            continue;
        // A version other than 0 marks the set as taken. It changes together with the free count
        // in m_word, and both must stay in step because a count of 0 skips the search.
        record.version = 1;
        record.writer = nullptr;
        pool.m_cursor = (index + 1) % n;
        --pool.m_word;
        return &record;
    }
    return nullptr;
}

gfx_vk_descriptor_set_record* gfx_vk_descriptor_pool_container::acquire_static_set(uint32_t set_index)
{
    GFX_ASSERT_MSG(set_index < k_gfx_max_descriptor_sets && m_facts[set_index].has_layout,
        "No descriptor set layout for set %u", set_index);
    gfx_vk_descriptor_pool_ptr made;
    for (;;) {
        {
            std::lock_guard guard(m_lock);
            std::unique_ptr<gfx_vk_descriptor_static_pools>& list = m_static[set_index];
            if (!list)
                list = std::make_unique<gfx_vk_descriptor_static_pools>();
            // The new pool joins the list before the search, so this pass can serve from it. If
            // another thread freed a set in the meantime, an older pool may serve instead and the
            // new one simply stays available.
            if (made)
                list->pools.push_back(std::move(made));
            // Pools are tried in the order they were made, so older ones fill up first. Static
            // pools are not trimmed by maintenance; they go only with the container.
            for (gfx_vk_descriptor_pool_ptr& pool : list->pools) {
                if (gfx_vk_descriptor_set_record* record = take_static(*pool))
                    return record;
            }
        }
        // Every pool is full: one more of 128 sets, made with the lock released.
        made = std::make_unique<gfx_vk_descriptor_set_pool>(
            this, set_index, true, gfx_vk_descriptor_static_pools::k_pool_size);
        // Lets a static set find the container that must take it back. The reference is weak
        // because the container owns the pool, and a strong one would keep both alive forever.
        made->m_owner = weak_from_this();
    }
}

// Takes a static set back in two steps: its object references are dropped at once, while the set
// itself becomes free only in the deferred callback. Until then its version stays nonzero, so
// take_static cannot hand it to another writer while the GPU may still read it.
void gfx_vk_descriptor_pool_container::release_static_set(gfx_vk_descriptor_set_record* record)
{
    if (!record)
        return;
    // The references go now: the GPU reads descriptors, not the objects, and the objects defer their own handles.
    const uint32_t slots = m_facts[record->set_index & 3].slots;
    for (uint32_t i = 0; record->references && i < slots; ++i)
        record->references[i].reset();
    // The callback holds the container, and with it the pool and the record it is going to write
    // to.
    std::shared_ptr<gfx_vk_descriptor_pool_container> self = shared_from_this();
    gfx_vk_defer_destroy(m_device, [self, record] {
        std::lock_guard guard(self->m_lock);
        record->version = 0;
        record->writer = nullptr;
        // Undoes the decrement in take_static, under the same lock as the version reset.
        ++record->pool->m_word;
    });
}

// The per-frame step of one container. Under the lock it updates each stream's target and sorts
// its pools into waiting, reusable and surplus; destroying pools and dispatching the reset follow
// after the lock is released.
void gfx_vk_descriptor_pool_container::maintain()
{
    std::vector<gfx_vk_descriptor_pool_ptr> to_reset;
    std::vector<gfx_vk_descriptor_pool_ptr> to_destroy;
    {
        std::lock_guard guard(m_lock);
        // With no queue every retired pool counts as completed, since no generation exceeds the
        // largest 64-bit value.
        const uint64_t completed = m_queue ? m_queue->committed_generation() : ~uint64_t(0);
        for (std::unique_ptr<gfx_vk_descriptor_stream>& stream_pointer : m_streams) {
            if (!stream_pointer)
                continue;
            gfx_vk_descriptor_stream& stream = *stream_pointer;
            // The requests since the last maintenance become one sample, and the counter starts
            // again for the next frame.
            stream.demand.push(stream.frame_demand);
            stream.frame_demand = 0;
            stream.target = gfx_vk_descriptor_target_size(stream.target, stream.demand.average());

            const uint64_t current_size = stream.current ? stream.current->set_count() : 0;
            // For the current pool only the sets already handed out count as in flight; a retired
            // pool was used up before it was retired, so it counts whole.
            uint64_t in_flight = stream.current ? stream.current->m_cursor : 0;
            uint64_t capacity = current_size;
            std::vector<gfx_vk_descriptor_pool_ptr> staying;
            for (gfx_vk_descriptor_pool_ptr& pool : stream.retired) {
                capacity += pool->set_count();
                if (pool->m_word > completed) {
                    in_flight += pool->set_count();
                    staying.push_back(std::move(pool));
                } else if (pool->set_count() >= stream.target) {
                    // A finished pool is reused only if it is at least as large as the new target.
                    // Smaller ones are destroyed, so a stream whose demand grew moves over to
                    // larger pools.
                    to_reset.push_back(std::move(pool));
                } else {
                    to_destroy.push_back(std::move(pool));
                }
            }
            stream.retired = std::move(staying);
            stream.in_flight.push(uint32_t(std::min<uint64_t>(in_flight, UINT32_MAX)));

            // Spares are kept while total capacity stays within one and a half times the average
            // in flight plus the current pool. With an average of 200 and a current pool of 128
            // the budget is 428; if current and retired pools already hold 384, a spare of 128
            // makes 512 and is destroyed. Capacity is not lowered again, so every spare after that
            // goes too.
            const uint64_t budget = stream.in_flight.average() * 3 / 2 + current_size;
            std::vector<gfx_vk_descriptor_pool_ptr> kept;
            for (gfx_vk_descriptor_pool_ptr& pool : stream.spare) {
                capacity += pool->set_count();
                if (capacity > budget)
                    to_destroy.push_back(std::move(pool));
                else
                    kept.push_back(std::move(pool));
            }
            stream.spare = std::move(kept);

            s_descriptor_frame.average_usage += double(stream.demand.average());
            s_descriptor_frame.average_working_set += double(stream.in_flight.average());
        }
        for (std::unique_ptr<gfx_vk_descriptor_static_pools>& list : m_static) {
            if (!list)
                continue;
            for (gfx_vk_descriptor_pool_ptr& pool : list->pools) {
                // A released set still counts as allocated until its deferred callback has raised
                // m_word.
                s_descriptor_frame.static_free += int64_t(pool->m_word);
                s_descriptor_frame.static_allocated += int64_t(pool->set_count()) - int64_t(pool->m_word);
            }
        }
    }
    // The GPU is done with all of these: retired pools whose generation completed, and idle spares.
    to_destroy.clear();
    if (to_reset.empty())
        return;
    // Retired pools return to the spares only through this task, so an acquire that comes before
    // it finishes may still have to make a new pool.
    auto* task = new descriptor_pool_reset_task;
    task->container = shared_from_this();
    task->pools = std::move(to_reset);
    // Runs after the resets, possibly on a worker, and therefore takes the lock itself.
    task->append = [](gfx_vk_descriptor_pool_container& container, std::vector<gfx_vk_descriptor_pool_ptr>& pools) {
        std::lock_guard guard(container.m_lock);
        for (gfx_vk_descriptor_pool_ptr& pool : pools) {
            gfx_vk_descriptor_stream* stream = container.m_streams[pool->set_index() & 3].get();
            if (stream)
                stream->spare.push_back(std::move(pool));
        }
        pools.clear();
    };
    job_dispatch(task, descriptor_reset_context());
}

// Copies all values under one lock, so they belong to the same moment. An index out of range or a
// set without a stream gives the default state.
gfx_vk_descriptor_pool_container::stream_state gfx_vk_descriptor_pool_container::stream(uint32_t set_index) const
{
    stream_state state;
    std::lock_guard guard(m_lock);
    const gfx_vk_descriptor_stream* stream = set_index < 4 ? m_streams[set_index].get() : nullptr;
    if (!stream)
        return state;
    state.target = stream->target;
    state.current_size = stream->current ? stream->current->set_count() : 0;
    state.current_cursor = stream->current ? stream->current->m_cursor : 0;
    state.spare_count = uint32_t(stream->spare.size());
    state.retired_count = uint32_t(stream->retired.size());
    state.average_demand = stream->demand.average();
    state.average_in_flight = stream->in_flight.average();
    return state;
}

// Used sets are the pool size minus the free count, so they include released sets whose deferred
// callback has not run yet.
gfx_vk_descriptor_pool_container::static_state gfx_vk_descriptor_pool_container::static_pools(uint32_t set_index) const
{
    static_state state;
    std::lock_guard guard(m_lock);
    const gfx_vk_descriptor_static_pools* list = set_index < 4 ? m_static[set_index].get() : nullptr;
    if (!list)
        return state;
    for (const gfx_vk_descriptor_pool_ptr& pool : list->pools) {
        ++state.pools;
        state.free_sets += uint32_t(pool->m_word);
        state.used_sets += pool->set_count() - uint32_t(pool->m_word);
    }
    return state;
}

// Acquiring for a write, and the per-frame step.

gfx_vk_descriptor_set_record* gfx_vk_acquire_set(
    gfx_vk_descriptor_set_layout* layout, uint32_t set_index, gfx_descriptor_set& set)
{
    // A streaming set simply takes a new record for every write. A static set first gives back the
    // record it holds, because command buffers in flight may still read it and it must not be
    // rewritten in place.
    gfx_vk_descriptor_pool_container* container = layout->container(set.root_queue());
    if (!set.is_static())
        return container->acquire_streaming_set(set_index);
    if (gfx_vk_descriptor_set_record* current = gfx_vk_set_record(set)) {
        // The set lets go of its record before the release, so it does not keep pointing at one
        // that will be handed to another set.
        set.m_native = nullptr;
        // The record goes back to the container its pool belongs to, which need not be the one
        // chosen above for the set's present queue.
        if (std::shared_ptr<gfx_vk_descriptor_pool_container> owner = current->pool->owner())
            owner->release_static_set(current);
    }
    return container->acquire_static_set(set_index);
}

void gfx_vk_maintain_descriptor_pools(gfx_vk_resource_pool& pool)
{
    s_descriptor_frame = descriptor_frame_counts {};
    // The containers are taken out of the list first: maintenance makes Vulkan calls and dispatches work, which
    // must not happen under the resource pool's lock. A container whose layout goes meanwhile stays alive here.
    std::vector<std::shared_ptr<gfx_vk_descriptor_pool_container>> containers;
    pool.visit_containers([&](std::span<gfx_vk_descriptor_pool_container* const> list) {
        containers.reserve(list.size());
        for (gfx_vk_descriptor_pool_container* container : list)
            containers.push_back(container->shared_from_this());
    });
    for (const std::shared_ptr<gfx_vk_descriptor_pool_container>& container : containers)
        container->maintain();
    // This may drop the last reference to a container whose layout has gone, and its destructor
    // then runs here, outside the resource pool's lock.
    containers.clear();
    // Published only after every container has added its share, so partial sums are not shown.
    publish_descriptor_statistic(s_descriptor_pool_statistics.average_usage, s_descriptor_frame.average_usage);
    publish_descriptor_statistic(
        s_descriptor_pool_statistics.average_working_set, s_descriptor_frame.average_working_set);
    publish_descriptor_statistic(
        s_descriptor_pool_statistics.static_sets_allocated, double(s_descriptor_frame.static_allocated));
    publish_descriptor_statistic(s_descriptor_pool_statistics.static_sets_free, double(s_descriptor_frame.static_free));
}

void gfx_vk_count_descriptor_set_bind()
{
    publish_descriptor_statistic(
        s_descriptor_pool_statistics.bind_count_sets, double(s_set_binds.fetch_add(1, std::memory_order_relaxed) + 1));
}

void gfx_vk_count_descriptor_buffer_bind()
{
    publish_descriptor_statistic(s_descriptor_pool_statistics.bind_count_buffers,
        double(s_buffer_binds.fetch_add(1, std::memory_order_relaxed) + 1));
}

// Pool and set counts are copied together under their lock. The frame values are those of the last
// maintenance and are read without a lock, so call this on the thread that runs the maintenance.
gfx_vk_descriptor_pool_statistics gfx_vk_read_descriptor_pool_statistics()
{
    gfx_vk_descriptor_pool_statistics statistics;
    {
        std::lock_guard guard(s_descriptor_statistics_lock);
        statistics.static_pools = s_descriptor_pool_counts.static_pools;
        statistics.static_sets_total = s_descriptor_pool_counts.static_sets;
        statistics.dynamic_pools = s_descriptor_pool_counts.dynamic_pools;
        statistics.dynamic_sets = s_descriptor_pool_counts.dynamic_sets;
    }
    statistics.containers = s_container_count.load(std::memory_order_relaxed);
    statistics.static_sets_allocated = s_descriptor_frame.static_allocated;
    statistics.static_sets_free = s_descriptor_frame.static_free;
    statistics.average_usage = s_descriptor_frame.average_usage;
    statistics.average_working_set = s_descriptor_frame.average_working_set;
    statistics.bind_count_sets = s_set_binds.load(std::memory_order_relaxed);
    statistics.bind_count_buffers = s_buffer_binds.load(std::memory_order_relaxed);
    return statistics;
}

// Static sets.

gfx_vk_descriptor_set_static::gfx_vk_descriptor_set_static(
    gfx_vk_logical_device* device, gfx_vk_descriptor_set_layout* layout, uint32_t set_index)
    : gfx_descriptor_set_static(device, layout, set_index)
    , m_layout(gfx_object_handle<gfx_vk_descriptor_set_layout>::retain(layout))
    , m_set_index(set_index)
{
}

// The body runs before the members are destroyed, so m_layout still retains the layout, which in
// turn holds the container; the record and its pool can therefore still be followed here.
gfx_vk_descriptor_set_static::~gfx_vk_descriptor_set_static()
{
    gfx_vk_descriptor_set_record* current = record();
    m_native = nullptr;
    if (current) {
        if (std::shared_ptr<gfx_vk_descriptor_pool_container> owner = current->pool->owner())
            owner->release_static_set(current);
    }
}

gfx_vk_descriptor_set_record* gfx_vk_descriptor_set_static::record() const { return gfx_vk_set_record(*this); }
