#include "core/gfx/Vulkan/gfx_vk_command_pool.h"

#include "core/debug/tunables.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_fence.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_fatal.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// The statistics. Sets of different threads change them at once, so the values live here and are written whole
// through atomic stores (readers of a bound tunable load it atomically too); the counts behind them are atomic.
struct command_pool_statistics {
    float pools = 0.0f;
    float buffers = 0.0f;
    float executing = 0.0f;
    tunable_var pools_var;
    tunable_var buffers_var;
    tunable_var executing_var;

    command_pool_statistics()
    {
        tunable_bind_float(pools_var, &pools, "gfx/vulkan/command_pools/count", tunable_statistic);
        tunable_bind_float(buffers_var, &buffers, "gfx/vulkan/command_buffers/count", tunable_statistic);
        tunable_bind_float(executing_var, &executing, "gfx/vulkan/command_buffers/executing", tunable_statistic);
    }
};
command_pool_statistics s_statistics;
std::atomic<int64_t> s_pool_count { 0 };
std::atomic<int64_t> s_executing { 0 };

void publish(float& value, int64_t count) { std::atomic_ref<float>(value).store(float(count)); }

void add_executing(int64_t delta)
{
    publish(s_statistics.executing, s_executing.fetch_add(delta, std::memory_order_relaxed) + delta);
}

void add_pool()
{
    const int64_t pools = s_pool_count.fetch_add(1, std::memory_order_relaxed) + 1;
    publish(s_statistics.pools, pools);
    publish(s_statistics.buffers, pools * int64_t(gfx_vk_command_pool::buffers_per_pool));
}

// The devices' entry-point tables, loaded once per device. A device is keyed by its object and its VkDevice, so a
// device made at the address of a destroyed one gets a table of its own.
struct device_functions {
    const gfx_vk_logical_device* device = nullptr;
    VkDevice handle = VK_NULL_HANDLE;
    std::unique_ptr<gfx_vk_command_functions> functions;
};
std::mutex s_functions_lock;
std::vector<device_functions> s_device_functions; // guarded by s_functions_lock; entries never move out

}

void gfx_vk_acquired_command_buffer::give_back()
{
    if (pool)
        pool->set()->release(pool, entry);
    *this = gfx_vk_acquired_command_buffer {};
}

const gfx_vk_command_functions& gfx_vk_device_command_functions(gfx_vk_logical_device* device)
{
    std::lock_guard guard(s_functions_lock);
    for (const device_functions& known : s_device_functions) {
        if (known.device == device && known.handle == device->get_device())
            return *known.functions;
    }
    device_functions added;
    added.device = device;
    added.handle = device->get_device();
    added.functions = std::make_unique<gfx_vk_command_functions>(gfx_vk_load_command_functions(added.handle));
    s_device_functions.push_back(std::move(added));
    return *s_device_functions.back().functions;
}

gfx_vk_command_pool::gfx_vk_command_pool(gfx_vk_command_pool_set* set)
    : m_set(set)
    , m_flag(set->flag())
{
    const gfx_vk_command_functions& vk = set->functions();
    const VkDevice device = set->vk_device();

    VkCommandPoolCreateInfo create_info {};
    create_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    create_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    create_info.queueFamilyIndex = set->queue_family_index();
    gfx_vk_check(vk.vkCreateCommandPool(device, &create_info, g_vk_allocation_callbacks, &m_command_pool),
        "vkCreateCommandPool(device, &create_info, g_vk_allocation_callbacks, &m_command_pool)", __FILE__, __LINE__);

    VkCommandBuffer command_buffers[buffers_per_pool] = {};
    VkCommandBufferAllocateInfo allocate_info {};
    allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate_info.commandPool = m_command_pool;
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = buffers_per_pool;
    gfx_vk_check(vk.vkAllocateCommandBuffers(device, &allocate_info, command_buffers),
        "vkAllocateCommandBuffers(device, &allocate_info, command_buffers.data())", __FILE__, __LINE__);

    m_all.reserve(buffers_per_pool);
    m_free.reserve(buffers_per_pool);
    m_in_use.reserve(buffers_per_pool);
    m_released.reserve(buffers_per_pool);
    for (VkCommandBuffer command_buffer : command_buffers) {
        auto entry = std::make_unique<gfx_vk_command_pool_entry>();
        entry->command_buffer = command_buffer;
        entry->fence = gfx_object_handle<gfx_vk_fence>(new gfx_vk_fence(set->device(), "command buffer fence"));
        m_free.push_back(entry.get());
        m_all.push_back(std::move(entry));
    }

    add_pool();
}

gfx_vk_command_pool::~gfx_vk_command_pool()
{
    // Pools die with the device, after it went idle: no entry is executing. An entry still in use would keep a
    // command buffer that can no longer be given back, so its owner is let go here.
    for (auto& entry : m_all)
        entry->owner.reset();
    if (m_command_pool != VK_NULL_HANDLE) {
        // Destroying the pool frees its command buffers with it.
        m_set->m_device_functions->vkDestroyCommandPool(m_set->vk_device(), m_command_pool, g_vk_allocation_callbacks);
    }
}

gfx_vk_command_pool_set::gfx_vk_command_pool_set(gfx_vk_queue* queue, uint32_t size_hint, uint8_t flag)
    : m_queue(queue)
    , m_device(queue->vk_device())
    , m_vk_device(queue->vk_device()->get_device())
    , m_family_index(queue->get_queue_family_index())
    , m_size_hint(size_hint)
    , m_flag(flag)
    , m_reset_releases_resources(queue->vk_device()->vk_physical_device()->vendor() != gfx_vk_vendor_intel)
    , m_functions(&gfx_vk_device_command_functions(queue->vk_device()))
    , m_device_functions(m_functions)
{
    queue->register_command_pool_set(this);
}

gfx_vk_command_pool_set::~gfx_vk_command_pool_set() = default;

gfx_vk_acquired_command_buffer gfx_vk_command_pool_set::acquire(gfx_vk_command_buffer* owner)
{
    // A new pool makes Vulkan calls, which must not run under the lock (the retiring thread takes it too): when no
    // pool has room, the pool is made outside and the search runs again with it in the list.
    std::unique_ptr<gfx_vk_command_pool> spare;
    for (;;) {
        gfx_vk_command_pool* chosen = nullptr;
        gfx_vk_command_pool_entry* entry = nullptr;
        gfx_object_handle<gfx_vk_command_buffer> previous_owner;
        {
            std::lock_guard guard(m_lock);
            if (spare) {
                m_pools.push_back(std::move(spare));
                // The new pool is searched first from now on.
                std::swap(m_pools.front(), m_pools.back());
            }
            for (auto& pool : m_pools) {
                if (!pool->m_free.empty()) {
                    chosen = pool.get();
                    break;
                }
            }
            if (chosen) {
                entry = chosen->m_free.back();
                chosen->m_free.pop_back();
                chosen->m_in_use.push_back(entry);
                // The previous owner is released outside the lock: its last reference may end it.
                previous_owner = std::move(entry->owner);
                entry->owner = gfx_object_handle<gfx_vk_command_buffer>::retain(owner);
            }
        }
        if (chosen) {
            add_executing(1);
            previous_owner.reset();
            gfx_vk_acquired_command_buffer acquired;
            acquired.command_buffer = entry->command_buffer;
            acquired.fence = entry->fence.get();
            acquired.pool = chosen;
            acquired.entry = entry;
            return acquired;
        }
        spare = std::make_unique<gfx_vk_command_pool>(this);
    }
}

void gfx_vk_command_pool_set::release(gfx_vk_command_pool* pool, gfx_vk_command_pool_entry* entry)
{
    gfx_object_handle<gfx_vk_command_buffer> owner;
    {
        std::lock_guard guard(m_lock);
        auto found = std::find(pool->m_in_use.begin(), pool->m_in_use.end(), entry);
        if (pool->m_set != this || found == pool->m_in_use.end())
            GFX_ABORT("Couldn't find associated command buffer");
        owner = std::move(entry->owner);
        pool->m_released.push_back(entry);
        pool->m_in_use.erase(found);
        if (pool->m_in_use.empty() && pool->m_free.empty()) {
            // Every entry has been handed out and has come back: one reset recycles all ten. The reset touches
            // only this pool, whose buffers none of its owners can still be recording.
            const VkCommandPoolResetFlags flags
                = m_reset_releases_resources ? VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT : 0;
            gfx_vk_check(m_functions->vkResetCommandPool(m_vk_device, pool->m_command_pool, flags),
                "vkResetCommandPool(device, m_command_pool, flags)", __FILE__, __LINE__);
            ++pool->m_reset_count;
            std::swap(pool->m_free, pool->m_released);
        }
    }
    add_executing(-1);
    // The owner's last reference may go here, outside the lock.
    owner.reset();
}

size_t gfx_vk_command_pool_set::pool_count() const
{
    std::lock_guard guard(m_lock);
    return m_pools.size();
}

std::vector<gfx_vk_command_pool*> gfx_vk_command_pool_set::pools() const
{
    std::lock_guard guard(m_lock);
    std::vector<gfx_vk_command_pool*> list;
    list.reserve(m_pools.size());
    for (const auto& pool : m_pools)
        list.push_back(pool.get());
    return list;
}
