#pragma once
// Command pools: where the VkCommandBuffers of gfx_vk_command_buffer come from.
//
// Each recording thread has one gfx_vk_command_pool_set per queue family (kept in its per-thread device record,
// made on first use, living as long as the device). A set owns pools of ten command buffers each. A command
// buffer that begins takes an entry (acquire); the queue gives the entry back (release) once the entry's fence has
// signalled. Command buffers are never freed one by one: a pool is reset, with one vkResetCommandPool, only when all
// ten of its entries have been handed out and have all come back, and then all ten are free again. Until then the
// returned entries wait in the pool's released list. So recording allocates no Vulkan object in the steady state.
//
// Entries move free -> in use -> released -> free. A pool is searched from the front of the set's list; a new pool
// goes to the front, so the set keeps drawing from the pool with free entries.
//
// Threads: the set is recorded from its own thread, but entries come back on the thread that retires the queue,
// so acquire and release hold the set's spin lock for the whole list work. No Vulkan call but vkResetCommandPool
// (which only touches this set's pool) runs under it.

#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"

#include <cstdint>
#include <memory>
#include <vector>
#include <volk.h>

class gfx_vk_command_buffer;
class gfx_vk_command_pool;
class gfx_vk_command_pool_set;
class gfx_vk_fence;
class gfx_vk_logical_device;
class gfx_vk_queue;
struct gfx_vk_command_functions;

// One VkCommandBuffer of a pool, with the fence its submission signals and the command buffer using it.
struct gfx_vk_command_pool_entry {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    gfx_object_handle<gfx_vk_fence> fence; // "command buffer fence", made with the entry
    gfx_object_handle<gfx_vk_command_buffer> owner; // null while the entry is free
};

// What a command buffer holds while it owns an entry; handed to the queue at submission, and given back through
// give_back once the fence has signalled.
struct gfx_vk_acquired_command_buffer {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    gfx_vk_fence* fence = nullptr; // the entry's; the entry keeps it alive
    gfx_vk_command_pool* pool = nullptr;
    gfx_vk_command_pool_entry* entry = nullptr;

    // Returns the entry to its pool set (gfx_vk_command_pool_set::release). The queue calls it after it found the
    // fence signalled; the record is empty afterwards.
    void give_back();
};

// One VkCommandPool with a fixed batch of command buffers. Owned by its set; never destroyed while the device
// lives. Its lists are guarded by the set's lock.
class gfx_vk_command_pool {
public:
    static constexpr uint32_t buffers_per_pool = 10;

    // Creates the pool and its ten command buffers and fences; a failing Vulkan call is fatal.
    explicit gfx_vk_command_pool(gfx_vk_command_pool_set* set);
    ~gfx_vk_command_pool();
    gfx_vk_command_pool(const gfx_vk_command_pool&) = delete;
    gfx_vk_command_pool& operator=(const gfx_vk_command_pool&) = delete;

    gfx_vk_command_pool_set* set() const { return m_set; }
    VkCommandPool handle() const { return m_command_pool; }
    // Snapshots for tests and reports; take the set's lock to read them while others record.
    size_t free_count() const { return m_free.size(); }
    size_t in_use_count() const { return m_in_use.size(); }
    size_t released_count() const { return m_released.size(); }
    // How many times the pool has been reset.
    uint64_t reset_count() const { return m_reset_count; }

private:
    friend class gfx_vk_command_pool_set;

    gfx_vk_command_pool_set* m_set = nullptr; // not owned
    VkCommandPool m_command_pool = VK_NULL_HANDLE;
    uint8_t m_flag = 0; // the set's creator flag, kept with the pool
    std::vector<std::unique_ptr<gfx_vk_command_pool_entry>> m_all; // owned, in allocation order
    std::vector<gfx_vk_command_pool_entry*> m_free; // handed out from the back
    std::vector<gfx_vk_command_pool_entry*> m_in_use;
    std::vector<gfx_vk_command_pool_entry*> m_released; // given back while the pool could not yet be reset
    uint64_t m_reset_count = 0;
};

// The pools of one thread for one queue family.
class gfx_vk_command_pool_set {
public:
    // The size hint (195 graphics and compute, 30 transfer and one-off sets, 5 and 3 for the transfer coordinator)
    // and the flag (1 for the transfer coordinator's sets) are kept and not used further. The new set registers
    // itself with its queue (gfx_vk_queue::register_command_pool_set), which owns it from then on and destroys it
    // with itself; callers keep only the pointer. The function table is the device's unless set_functions
    // replaces it.
    gfx_vk_command_pool_set(gfx_vk_queue* queue, uint32_t size_hint, uint8_t flag = 0);
    ~gfx_vk_command_pool_set();
    gfx_vk_command_pool_set(const gfx_vk_command_pool_set&) = delete;
    gfx_vk_command_pool_set& operator=(const gfx_vk_command_pool_set&) = delete;

    // Hands the owner an entry (taking a reference to it): the last free entry of the first pool with one, else
    // of a new pool, which then moves to the front of the list.
    gfx_vk_acquired_command_buffer acquire(gfx_vk_command_buffer* owner);
    // Takes an entry back: drops its owner and parks it in the released list; once the pool has no entry in use
    // and none free, resets the pool (result checked) and frees all released entries. An entry that its pool does
    // not hold in use is fatal ("Couldn't find associated command buffer").
    void release(gfx_vk_command_pool* pool, gfx_vk_command_pool_entry* entry);

    gfx_vk_queue* queue() const { return m_queue; }
    gfx_vk_logical_device* device() const { return m_device; }
    VkDevice vk_device() const { return m_vk_device; }
    uint32_t queue_family_index() const { return m_family_index; }
    uint32_t size_hint() const { return m_size_hint; }
    uint8_t flag() const { return m_flag; }
    uint64_t buffers_per_pool() const { return m_buffers_per_pool; }

    // The Vulkan entry points of the set's pools and of the command buffers drawn from it while they record. A
    // table handed in must outlive the recording that uses it; tests hand in recorders here. Destroying the pools
    // always goes through the device's own table.
    const gfx_vk_command_functions& functions() const { return *m_functions; }
    void set_functions(const gfx_vk_command_functions* functions) { m_functions = functions; }

    // Snapshots for tests and reports (under the set's lock).
    size_t pool_count() const;
    // The pools in search order; the pointers stay valid as long as the set.
    std::vector<gfx_vk_command_pool*> pools() const;

private:
    friend class gfx_vk_command_pool;

    gfx_vk_queue* m_queue = nullptr; // not owned
    gfx_vk_logical_device* m_device = nullptr; // not owned
    VkDevice m_vk_device = VK_NULL_HANDLE;
    uint32_t m_family_index = 0;
    uint64_t m_buffers_per_pool = gfx_vk_command_pool::buffers_per_pool;
    uint32_t m_size_hint = 0;
    uint8_t m_flag = 0;
    bool m_reset_releases_resources = true; // false on Intel devices
    const gfx_vk_command_functions* m_functions = nullptr; // not owned
    // The device's own table, which destroys the pools: a table handed in lives only as long as its user.
    const gfx_vk_command_functions* m_device_functions = nullptr; // not owned
    mutable gfx_spin_lock m_lock; // guards m_pools and every pool's lists
    std::vector<std::unique_ptr<gfx_vk_command_pool>> m_pools; // owned, in search order
};

// The device's own table of entry points (loaded once when first asked); the default of every pool set.
const gfx_vk_command_functions& gfx_vk_device_command_functions(gfx_vk_logical_device* device);
