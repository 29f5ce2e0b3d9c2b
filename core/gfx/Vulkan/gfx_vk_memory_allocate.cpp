// Requests, memory types, pools, one allocation attempt, synchronous allocation, freeing and clearing pools.

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_device_memory.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/gfx_fatal.h"

#include <mutex>
#include <thread>

namespace {

// How often clear_pool waits for the device and for its pool's queued requests before it clears anyway. A
// request of the pool served after the clear lands in the pool's next generation, so giving up waiting is safe;
// waiting without a bound could hang the main thread behind a request that never gets memory.
constexpr uint32_t clear_pool_wait_rounds = 64;

} // namespace

// A type the request already names is returned unchecked. Otherwise the usage and the resource's
// allowed type bits pick one, and gfx_vk_memory_type_any comes back when no type of this device
// fits, so the caller has to test for it.
uint32_t gfx_vk_memory_controller::find_memory_type(const gfx_vk_memory_request& request) const
{
    if (request.memory_type != gfx_vk_memory_type_any)
        return request.memory_type;
    if (!gfx_vk_memory_usage_valid(request.usage))
        GFX_ABORT("Unknown memory usage type %i", int(request.usage));
    const int32_t type
        = gfx_vk_find_memory_type(m_memory_properties, request.requirements.memoryTypeBits, request.usage);
    return type < 0 ? gfx_vk_memory_type_any : uint32_t(type);
}

// Settles the memory type in the request itself, which try_allocate and make_allocation need
// because both index the memory properties with it.
void gfx_vk_memory_controller::choose_memory_type(gfx_vk_memory_request& request)
{
    const uint32_t type = find_memory_type(request);
    if (type == gfx_vk_memory_type_any) {
        debug_log_printf(3, "GFX/VK", "Failed to find memory type index for buffer %zu b usage %0x",
            size_t(request.requirements.size), uint32_t(request.usage));
        // No Vulkan call failed here, so an error code is made up to send the missing type through
        // the same check as a failed call.
        const VkResult res = VK_ERROR_FEATURE_NOT_PRESENT;
        GFX_VK_CHECK(res);
    }
    GFX_ASSERT(type < m_memory_properties.memoryTypeCount);
    request.memory_type = type;
    // The mask must agree with the chosen type, or the allocator could be told of types the
    // request has ruled out. Type 3, for example, leaves the mask at 8.
    request.requirements.memoryTypeBits = 1u << type;
}

// An unknown pool gets a fresh record by being looked up, so this changes m_pools and needs
// m_pool_mutex held. Lookups that must not create a record use find instead.
gfx_vk_memory_controller::pool_record& gfx_vk_memory_controller::get_pool_record(int32_t pool) { return m_pools[pool]; }

// Each pool has one allocator pool per memory type, created on first use. The caller holds
// m_pool_mutex. Pool 0 has none, and the null pointer sends its requests to the allocator without
// a pool.
gfx_vk_allocator_pool* gfx_vk_memory_controller::get_allocator_pool(int32_t pool, uint32_t memory_type)
{
    if (pool == 0)
        return nullptr;
    pool_record& record = get_pool_record(pool);
    gfx_vk_allocator_pool*& slot = record.allocator_pools[memory_type];
    if (!slot) {
        // clear_pool_impl and register_allocation go by this flag instead of scanning the slots,
        // so it has to be set whenever a slot may be filled.
        record.has_allocator_pools = true;
        gfx_vk_pool_create_info create_info;
        create_info.memory_type = memory_type;
        create_info.flags = gfx_vk_memory_pool_linear(pool) ? uint32_t(gfx_vk_pool_create_linear) : 0u;
        gfx_vk_allocator_pool* result = nullptr;
        GFX_VK_CHECK(m_allocator->create_pool(create_info, &result));
        m_allocator->set_pool_name(result, gfx_vk_memory_pool_name(pool));
        slot = result;
    }
    return slot;
}

gfx_vk_allocation* gfx_vk_memory_controller::make_allocation(const gfx_vk_memory_request& request)
{
    auto* allocation = new gfx_vk_allocation(this, m_facts.device);
    allocation->m_pool = request.pool;
    allocation->m_tracked = request.tracked;
    allocation->m_memory_type = request.memory_type;
    allocation->m_property_flags = m_memory_properties.memoryTypes[request.memory_type].propertyFlags;
    return allocation;
}

// Enters the allocation in its pool's set and stamps it with the current generation. free_now
// compares both later to tell whether the pages still exist or went with a clear. Pool 0 cannot be
// cleared and so keeps no set.
void gfx_vk_memory_controller::register_allocation(gfx_vk_allocation* allocation, int32_t pool)
{
    allocation->m_pool = pool;
    if (pool == 0)
        return;
    // try_allocate already holds this mutex for a pooled request, which works because the mutex is
    // recursive.
    std::lock_guard lock(m_pool_mutex);
    pool_record& record = get_pool_record(pool);
    if (!record.has_allocator_pools)
        return;
    allocation->m_pool_generation = record.generation;
    record.allocations.insert(allocation);
}

// Makes one attempt and returns null on failure without reporting it, so the caller decides
// whether that is an error. The order is the request's own allocator, then one block, then a set
// of sparse pages unless the request insists on a single page.
gfx_vk_allocation* gfx_vk_memory_controller::try_allocate(gfx_vk_memory_request& request)
{
    GFX_ASSERT(request.memory_type < m_memory_properties.memoryTypeCount);
    if (request.custom_allocator) {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        const VkResult result = request.custom_allocator(m_facts.device, g_vk_allocation_callbacks, request, &memory);
        // Only negative results are Vulkan errors; positive ones are success codes. The handle is
        // therefore tested as well, so that a success without memory still counts as a failure.
        if (result < 0 || memory == VK_NULL_HANDLE)
            return nullptr;
        gfx_vk_allocation* allocation = make_allocation(request);
        allocation->m_custom = true;
        allocation->m_dedicated_memory = memory;
        allocation->m_dedicated_size = request.requirements.size;
        allocation->m_pool_generation = request.memory_type;
        if (request.pool != 0) {
            std::lock_guard lock(m_pool_mutex);
            // Being in the set does not hand the memory to the pool: a clear skips custom
            // allocations, and free_now releases them whatever their generation.
            get_pool_record(request.pool).allocations.insert(allocation);
        }
        return allocation;
    }

    // Memory in several pages can only be bound sparsely, so a device without sparse bindings must
    // ask for a single page. The next check adds that a buffer spread over pages needs an
    // alignment equal to the sparse page size, since each page below is exactly one alignment
    // long.
    GFX_ASSERT(m_facts.sparse_bindings || request.single_page);
    GFX_ASSERT(
        m_facts.sparse_page_size == request.requirements.alignment || request.single_page || !request.for_buffer);

    // Held from the pool lookup until the allocation is registered. Otherwise a clear on another
    // thread could destroy the allocator pool in between, or miss the new allocation when it frees
    // the pool's pages.
    std::unique_lock<std::recursive_mutex> pool_lock;
    if (request.pool != 0)
        pool_lock = std::unique_lock(m_pool_mutex);

    gfx_vk_allocation_create_info create_info;
    // Just these four flags are passed on; other bits in the request's flags do not reach the
    // allocator.
    create_info.flags = request.flags
        & (gfx_vk_allocation_create_dedicated | gfx_vk_allocation_create_never_allocate
            | gfx_vk_allocation_create_mapped | gfx_vk_allocation_create_within_budget);
    create_info.memory_type = request.memory_type;
    create_info.pool = get_allocator_pool(request.pool, request.memory_type);
    create_info.kind = request.for_buffer ? gfx_vk_resource_kind::buffer : gfx_vk_resource_kind::image_optimal;

    gfx_vk_allocator_page* page = nullptr;
    gfx_vk_allocator_page_info info;
    if (m_allocator->allocate(request.requirements, create_info, &page, &info) == VK_SUCCESS) {
        gfx_vk_allocation* allocation = make_allocation(request);
        allocation->m_pages.push_back(page);
        allocation->m_allocation_infos.push_back(
            { info.memory, info.offset, info.size, info.mapped, info.memory_type });
        register_allocation(allocation, request.pool);
        return allocation;
    }
    if (request.single_page)
        return nullptr;

    // A sparse resource can live on pages of one sparse page each. When not all of them can be had, ever fewer
    // are asked for: the resource then binds the leading part its pages cover.
    const VkDeviceSize alignment = request.requirements.alignment;
    // The rounding below divides by the alignment.
    if (alignment == 0)
        return nullptr;
    // Rounds the size up to whole pages: 150000 bytes at an alignment of 65536 become 196608,
    // which is three pages.
    VkDeviceSize extent = (request.requirements.size + alignment - 1) / alignment * alignment;
    VkMemoryRequirements page_requirements = request.requirements;
    page_requirements.size = alignment;
    while (extent >= alignment) {
        // Rounds up again because a quartered extent need not be a whole number of pages. Ten
        // pages fail, then 2.5 pages' worth is asked for as three; the next quarter is below one
        // page and ends the loop. Sixteen pages go to four and then to one.
        const size_t count = size_t((extent + alignment - 1) / alignment);
        std::vector<gfx_vk_allocator_page*> pages(count, nullptr);
        std::vector<gfx_vk_allocator_page_info> infos(count);
        if (m_allocator->allocate_pages(page_requirements, create_info, count, pages.data(), infos.data())
            == VK_SUCCESS) {
            gfx_vk_allocation* allocation = make_allocation(request);
            for (size_t index = 0; index < count; ++index) {
                allocation->m_pages.push_back(pages[index]);
                const gfx_vk_allocator_page_info& page_info = infos[index];
                allocation->m_allocation_infos.push_back(
                    { page_info.memory, page_info.offset, page_info.size, page_info.mapped, page_info.memory_type });
            }
            register_allocation(allocation, request.pool);
            return allocation;
        }
        if (extent == alignment)
            break;
        extent /= 4;
    }
    return nullptr;
}

// Allocates on the calling thread and hands the result back directly, which is why a callback is
// refused. The work is done on a copy, so the caller's request keeps its flags and type mask. Null
// means the attempt failed and, if report_failure asked for it, fail_request has run.
gfx_vk_allocation* gfx_vk_memory_controller::allocate(const gfx_vk_memory_request& request, bool may_fail)
{
    GFX_ASSERT_MSG(!request.callback, "Request callback must not be set");
    gfx_vk_memory_request copy = request;
    // A synchronous caller cannot wait for room, so the budget does not hold it back.
    copy.flags &= ~uint32_t(gfx_vk_allocation_create_within_budget);
    choose_memory_type(copy);
    GFX_ASSERT(copy.requirements.size <= m_facts.max_allocation_size);
    if (gfx_vk_allocation* allocation = try_allocate(copy))
        return allocation;
    if (report_failure(copy, may_fail))
        fail_request(copy);
    return nullptr;
}

// Makes CPU writes visible to the device, page by page and over each page's whole length.
// Host-coherent memory needs no flush, and null is ignored.
void gfx_vk_memory_controller::flush_allocation(const gfx_vk_allocation* allocation)
{
    if (!allocation || allocation->host_coherent())
        return;
    for (gfx_vk_allocator_page* page : allocation->m_pages)
        GFX_VK_CHECK(m_allocator->flush(page, 0, VK_WHOLE_SIZE));
}

// The counterpart of flush_allocation for reading on the CPU what the device wrote, with the same
// early exits.
void gfx_vk_memory_controller::invalidate_allocation(const gfx_vk_allocation* allocation)
{
    if (!allocation || allocation->host_coherent())
        return;
    for (gfx_vk_allocator_page* page : allocation->m_pages)
        GFX_VK_CHECK(m_allocator->invalidate(page, 0, VK_WHOLE_SIZE));
}

// Takes the allocation over: the caller must not touch the pointer afterwards, since it may be
// deleted here or later on a background thread. Null is ignored.
void gfx_vk_memory_controller::free_allocation(gfx_vk_allocation* allocation)
{
    if (!allocation)
        return;
    GFX_ASSERT(allocation->m_controller == this);
    if (may_defer()) {
        run_in_background([this, allocation] { free_now(allocation); });
        return;
    }
    free_now(allocation);
}

// Gives the memory back by one of three routes (custom, pool 0, named pool) and then deletes the
// object. The object is deleted even when a clear has already taken its pages, so its holder still
// has to free it after a clear.
void gfx_vk_memory_controller::free_now(gfx_vk_allocation* allocation)
{
    // A queued sparse bind may still name this memory.
    if (m_device && m_facts.sparse_bindings)
        m_device->flush_sparse_binds();

    bool freed_pages = false;
    if (allocation->m_custom) {
        if (allocation->m_pool != 0) {
            std::lock_guard lock(m_pool_mutex);
            const auto found = m_pools.find(allocation->m_pool);
            if (found != m_pools.end())
                found->second.allocations.erase(allocation);
        }
        // Freed through the seam, which on the device is vkFreeMemory with the renderer's callbacks.
        m_memory->free(allocation->m_dedicated_memory);
        allocation->m_dedicated_memory = VK_NULL_HANDLE;
    } else if (allocation->m_pool == 0) {
        m_allocator->free_pages(allocation->m_pages.size(), allocation->m_pages.data());
        // Custom memory and pages already gone with a clear leave this false, so they do not count
        // towards the deletions that trigger the defragmenter.
        freed_pages = !allocation->m_pages.empty();
    } else {
        std::lock_guard lock(m_pool_mutex);
        const auto found = m_pools.find(allocation->m_pool);
        if (found != m_pools.end()) {
            pool_record& record = found->second;
            // An allocation that is no longer in the set, or of an older generation, went with a clear.
            if (record.allocations.erase(allocation) != 0 && allocation->m_pool_generation == record.generation) {
                m_allocator->free_pages(allocation->m_pages.size(), allocation->m_pages.data());
                freed_pages = !allocation->m_pages.empty();
            }
        }
    }

    bool start_defrag = false;
    if (freed_pages) {
        // Pages and infos are filled in pairs, so a freed page guarantees that entry 0 exists. It
        // must be read before the delete below.
        const uint32_t type = allocation->m_allocation_infos[0].memory_type;
        if (m_memory_properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)
            start_defrag = m_deletions.fetch_add(1) > 99;
    }
    delete allocation;
    if (start_defrag)
        start_defragmentation();
    update_pressure();
}

// Keeps the pool's record, and with it the generation, whereas destroy_pool below drops the record
// as well.
void gfx_vk_memory_controller::clear_pool(uint32_t pool) { clear_pool_impl(int32_t(pool), false); }

void gfx_vk_memory_controller::destroy_pool(uint32_t pool) { clear_pool_impl(int32_t(pool), true); }

void gfx_vk_memory_controller::clear_pool_impl(int32_t pool, bool destroy)
{
    GFX_ASSERT_MSG(pool != 0, "Can't clear the main memory pool");
    std::unique_lock lock(m_pool_mutex);
    // Without allocator pools there is nothing to wait for or free. Custom allocations may still
    // be in the record; free_now copes with a record that has been erased.
    if (!get_pool_record(pool).has_allocator_pools) {
        if (destroy)
            m_pools.erase(pool);
        return;
    }

    // Work the device still runs may use the pool's memory; requests of this pool still queued would land in it.
    // Requests of other pools do not matter here, and a request of this pool that comes after the clear gets the
    // pool's next generation, so the wait is bounded.
    for (uint32_t round = 0;; ++round) {
        // The mutex is released while waiting so that other threads can go on allocating and
        // freeing in pools. The idle state is read again once it is held, because new work may
        // have been submitted meanwhile.
        lock.unlock();
        if (m_device)
            m_device->wait_idle();
        const uint32_t own_pending = pending_requests_of_pool(pool);
        lock.lock();
        const bool idle = !m_device || m_device->is_idle();
        if (idle && own_pending == 0)
            break;
        if (round + 1 >= clear_pool_wait_rounds) {
            debug_log_printf(
                2, "GFX/VK", "Clearing memory pool %i with %u of its requests still queued", int(pool), own_pending);
            break;
        }
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }

    // Looked up only now, because the mutex was released during the wait and the record may have
    // changed or been erased.
    pool_record& record = get_pool_record(pool);
    uint64_t allocation_count = 0;
    uint64_t block_bytes = 0;
    for (gfx_vk_allocator_pool* allocator_pool : record.allocator_pools) {
        if (!allocator_pool)
            continue;
        // Read before anything is freed, since the log line at the end reports what the clear
        // removed.
        const gfx_vk_statistics statistics = m_allocator->pool_statistics(allocator_pool);
        allocation_count += statistics.allocation_count;
        block_bytes += statistics.block_bytes;
    }
    // Pages go back before their allocator pools are destroyed. The gfx_vk_allocation objects stay
    // alive for their holders; emptying the set below is what stops free_now from freeing the same
    // pages twice.
    for (gfx_vk_allocation* allocation : record.allocations) {
        if (!allocation->m_custom)
            m_allocator->free_pages(allocation->m_pages.size(), allocation->m_pages.data());
    }
    for (gfx_vk_allocator_pool*& allocator_pool : record.allocator_pools) {
        if (!allocator_pool)
            continue;
        (void)m_allocator->destroy_pool(allocator_pool);
        allocator_pool = nullptr;
        // Rises once for each allocator pool destroyed, so one clear can add more than one.
        // Compare generations for equality only.
        ++record.generation;
    }
    record.has_allocator_pools = false;
    record.allocations.clear();
    if (destroy)
        m_pools.erase(pool);
    // The logging and the budget watch, which may start the defragmenter, run without the pool
    // mutex.
    lock.unlock();

    debug_log_printf(1, "GFX/VK", "Cleared memory pool %i, allocations: %llu, block bytes: %llu", int(pool),
        (unsigned long long)allocation_count, (unsigned long long)block_bytes);
    debug_log_flush_all();
    m_allocator->set_current_frame_index(m_frame_index.load());
    watch_budget();
}
