#pragma once
// Descriptor pools and descriptor sets: where the descriptor-set path (a device without descriptor buffers) gets
// its VkDescriptorSets.
//
// Two kinds of set objects draw on this:
//   - streaming sets (gfx_descriptor_set_streaming), rewritten for every draw that needs new contents: each write
//     takes the next set of the current pool of a per-queue stream. A pool that runs out is stamped with the
//     queue's next generation and retired; once the queue has completed that generation it is reset (off the
//     drawing thread) and becomes a spare. Pools grow to a power of two of the recent demand and shrink when it
//     falls, and spares beyond what is in flight are destroyed.
//   - static sets (gfx_vk_descriptor_set_static), written rarely and bound many times: each write takes a free set
//     of a pool of 128 and gives the previous one back, and a set given back becomes free only once the GPU has
//     finished every command buffer submitted before (a usage probe through deferred destruction).
// Every set comes with its descriptor records (what was last written into it, the write cache the update
// templates compare against) and its dynamic offsets.
//
// Pools are grouped per set layout and queue in a pool container (one stream and one static pool list per set
// index); the layout owns its containers and the device's resource pool lists them for the per-frame maintenance
// (gfx_vk_maintain_descriptor_pools) and the statistics.
//
// Threads: every change to a container's streams and pools happens under the container's spin lock; no Vulkan
// call and no continuation runs under it. Pool creation, reset and destruction make Vulkan calls outside it. The
// pool statistics change under one global spin lock. Records are written by the one thread that acquired them.
//
// Index:
//   the descriptor record and the set record
//   pools, streams, static pool lists, containers
//   the sizing rules (pure)
//   acquire and release, the per-frame maintenance, the statistics
//   gfx_vk_descriptor_set_static

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>
#include <volk.h>

class gfx_queue;
class gfx_vk_descriptor_layout;
class gfx_vk_descriptor_set_layout;
class gfx_vk_descriptor_update_template;
class gfx_vk_descriptor_pool_container;
class gfx_vk_descriptor_set_pool;
struct gfx_vk_descriptor_layout_handles;
class gfx_vk_logical_device;
class gfx_vk_resource_pool;

// One descriptor as the write cache keeps it and as vkUpdateDescriptorSetWithTemplate reads it (an update
// template entry has offset slot x 32 and stride 32): the image or buffer info, then one more word, the source
// object of an image or sampler (null for the default texture) or the fourth word of a buffer's memory reference.
struct gfx_vk_descriptor_record {
    union {
        VkDescriptorImageInfo image;
        VkDescriptorBufferInfo buffer;
    };
    uint64_t extra;
};
static_assert(sizeof(gfx_vk_descriptor_record) == 32);

// One VkDescriptorSet with its write cache. The encoder reads the binding part (gfx_vk_command_buffer.h): the set
// (null in pools of a pushed set, which allocate none), the set index, the version (0 when a streaming set is
// handed out, raised on every write and every change of a dynamic offset; for static sets non-zero means in use)
// and the dynamic offsets.
struct gfx_vk_descriptor_set_record : gfx_vk_descriptor_set_binding {
    gfx_vk_descriptor_set_pool* pool = nullptr;
    const gfx_vk_descriptor_update_template* writer = nullptr; // the template that last wrote it, null when fresh
    gfx_vk_descriptor_record* records = nullptr; // one per descriptor slot of the set
    uint32_t* offsets = nullptr; // writable view of dynamic_offsets
    gfx_object_handle<gfx_object>* references = nullptr; // static pools: one per slot, keeps written resources alive
};

class gfx_vk_descriptor_set_pool {
public:
    // Creates the VkDescriptorPool and, unless the set is pushed, its n sets; counts the pool in the statistics.
    gfx_vk_descriptor_set_pool(
        gfx_vk_descriptor_pool_container* container, uint32_t set_index, bool is_static, uint32_t set_count);
    // Uncounts the pool, destroys the VkDescriptorPool at once (the caller made sure the GPU is done with it) and
    // drops the references of static sets. Touches nothing of the container, which may be gone.
    ~gfx_vk_descriptor_set_pool();
    gfx_vk_descriptor_set_pool(const gfx_vk_descriptor_set_pool&) = delete;
    gfx_vk_descriptor_set_pool& operator=(const gfx_vk_descriptor_set_pool&) = delete;

    // Back to fresh: cursor 0, records and offsets zeroed, every set without a writer. The Vulkan sets stay
    // allocated for their next writers; no Vulkan call, no lock of the container held.
    void reset();

    // The container that made it: an identity only, never followed once the pool has left its container.
    gfx_vk_descriptor_pool_container* container() const { return m_container; }
    // The layout whose set it holds (an identity, for the write cache's checks).
    const gfx_vk_descriptor_set_layout* layout() const { return m_layout; }
    uint32_t set_index() const { return m_set_index; }
    bool is_static() const { return m_static; }
    bool allocates_sets() const { return m_allocates_sets; }
    VkDescriptorPool vk_pool() const { return m_pool; }
    uint32_t set_count() const { return uint32_t(m_sets.size()); }
    gfx_vk_descriptor_set_record& set(uint32_t index) { return m_sets[index]; }
    std::shared_ptr<gfx_vk_descriptor_pool_container> owner() const { return m_owner.lock(); }
    // Guarded by the container's lock.
    uint32_t m_cursor = 0;
    // The free-set count of a static pool; the retire generation of a streaming pool.
    uint64_t m_word = 0;

private:
    friend class gfx_vk_descriptor_pool_container;
    void allocate_sets();

    gfx_vk_descriptor_pool_container* m_container = nullptr; // not owned
    // Static pools: the container, for giving sets back; empty once the container is gone.
    std::weak_ptr<gfx_vk_descriptor_pool_container> m_owner;
    const gfx_vk_descriptor_set_layout* m_layout = nullptr; // not owned
    std::shared_ptr<const gfx_vk_descriptor_layout_handles> m_handles; // keeps the set layout for resets
    gfx_vk_logical_device* m_device = nullptr; // not owned
    uint32_t m_set_index = 0;
    bool m_static = false;
    bool m_allocates_sets = true;
    VkDescriptorPool m_pool = VK_NULL_HANDLE;
    std::vector<gfx_vk_descriptor_set_record> m_sets;
    std::vector<gfx_vk_descriptor_record> m_records; // sets x slots
    std::vector<uint32_t> m_offsets; // sets x dynamic offsets
    std::vector<gfx_object_handle<gfx_object>> m_references; // static pools: sets x slots
};

using gfx_vk_descriptor_pool_ptr = std::unique_ptr<gfx_vk_descriptor_set_pool>;

// A window over the last 16 per-frame samples: their sum, the write index and the number of samples.
struct gfx_vk_descriptor_window {
    static constexpr uint32_t k_size = 16;
    uint32_t samples[k_size] = {};
    uint64_t sum = 0;
    uint32_t write_index = 0;
    uint32_t count = 0;

    void push(uint32_t sample);
    // sum / count in whole numbers; 0 without samples.
    uint64_t average() const { return count ? sum / count : 0; }
};

// The target pool size after a frame with this average demand: p = the smallest power of two not below the
// average (1 for an average of 0 or 1), e = max(p, 8); a target below e becomes min(e, 2048); a target above 2e
// and above 16 becomes e; otherwise it stays.
uint32_t gfx_vk_descriptor_target_size(uint32_t target, uint64_t average_demand);

// The streaming sets of one set index of a container.
struct gfx_vk_descriptor_stream {
    static constexpr uint32_t k_first_target = 8;
    static constexpr uint32_t k_largest_target = 2048;

    uint32_t set_index = 0;
    std::vector<gfx_vk_descriptor_pool_ptr> spare; // reset and ready; the last added is taken first
    std::vector<gfx_vk_descriptor_pool_ptr> retired; // exhausted, waiting for the queue, oldest first
    gfx_vk_descriptor_pool_ptr current;
    gfx_vk_descriptor_window demand;
    gfx_vk_descriptor_window in_flight;
    uint32_t frame_demand = 0;
    uint32_t target = k_first_target;
};

// The static sets of one set index of a container: pools of 128 sets each.
struct gfx_vk_descriptor_static_pools {
    static constexpr uint32_t k_pool_size = 128;
    std::vector<gfx_vk_descriptor_pool_ptr> pools;
};

// One set layout's pools for one queue. Shared: the layout holds it, and so do pool resets and static-set
// returns still under way, so that neither outlives it.
class gfx_vk_descriptor_pool_container : public std::enable_shared_from_this<gfx_vk_descriptor_pool_container> {
public:
    // Creates a stream with a first pool of 8 sets for every set index that has a set layout and is not pushed.
    gfx_vk_descriptor_pool_container(gfx_vk_descriptor_set_layout* layout, gfx_queue* queue);
    // Destroys every pool it still holds through deferred destruction (command buffers in flight may use them).
    ~gfx_vk_descriptor_pool_container();
    gfx_vk_descriptor_pool_container(const gfx_vk_descriptor_pool_container&) = delete;
    gfx_vk_descriptor_pool_container& operator=(const gfx_vk_descriptor_pool_container&) = delete;

    gfx_vk_logical_device* vk_device() const { return m_device; }
    gfx_vk_descriptor_set_layout* layout() const { return m_layout; }
    gfx_queue* queue() const { return m_queue; }

    // A fresh streaming set (version 0, no writer). Any recording thread.
    gfx_vk_descriptor_set_record* acquire_streaming_set(uint32_t set_index);
    // A free static set, marked in use (version 1). Any thread.
    gfx_vk_descriptor_set_record* acquire_static_set(uint32_t set_index);
    // Drops the record's references now and frees it once the GPU has finished what was submitted before.
    void release_static_set(gfx_vk_descriptor_set_record* record);

    // The per-frame step of one container (gfx_vk_maintain_descriptor_pools runs it for every listed container).
    // Under the lock: the demand and in-flight windows, the target size, retired pools leaving for a reset or for
    // destruction, spare pools beyond the budget leaving for destruction. Then, with the lock released: the
    // destruction, and the resets as one background job (inline when there is no pool of workers) that appends
    // them to the spare pools. Adds this container's share to the frame statistics.
    void maintain();

    // Snapshots for tests and reports, under the lock.
    struct stream_state {
        uint32_t target = 0;
        uint32_t current_size = 0;
        uint32_t current_cursor = 0;
        uint32_t spare_count = 0;
        uint32_t retired_count = 0;
        uint64_t average_demand = 0;
        uint64_t average_in_flight = 0;
    };
    stream_state stream(uint32_t set_index) const;
    struct static_state {
        uint32_t pools = 0;
        uint32_t free_sets = 0;
        uint32_t used_sets = 0;
    };
    static_state static_pools(uint32_t set_index) const;

    // What pools of a set index are made from, copied from the layout when the container is made.
    struct set_facts {
        bool has_layout = false;
        bool pushed = false; // written with push descriptors: the pools allocate no sets
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        std::vector<VkDescriptorPoolSize> sizes; // per set
        uint32_t slots = 0;
        uint32_t dynamic_offsets = 0;
    };
    const set_facts& facts(uint32_t set_index) const { return m_facts[set_index & 3]; }
    const std::shared_ptr<const gfx_vk_descriptor_layout_handles>& handles() const { return m_handles; }

private:
    gfx_vk_descriptor_set_record* take_streaming(gfx_vk_descriptor_stream& stream);
    static gfx_vk_descriptor_set_record* take_static(gfx_vk_descriptor_set_pool& pool);

    gfx_vk_logical_device* m_device = nullptr; // not owned
    gfx_vk_descriptor_set_layout* m_layout = nullptr; // not owned: the layout owns the container's first reference
    gfx_queue* m_queue = nullptr; // not owned
    std::shared_ptr<const gfx_vk_descriptor_layout_handles> m_handles;
    std::array<set_facts, 4> m_facts;
    mutable gfx_spin_lock m_lock; // guards the streams and the static pools
    std::array<std::unique_ptr<gfx_vk_descriptor_stream>, 4> m_streams;
    std::array<std::unique_ptr<gfx_vk_descriptor_static_pools>, 4> m_static;
};

// The set for the next write through a template: from the container of the layout and the object's queue, a
// streaming set for a streaming object, else (after giving the object's current static set back) a static set.
gfx_vk_descriptor_set_record* gfx_vk_acquire_set(
    gfx_vk_descriptor_set_layout* layout, uint32_t set_index, gfx_descriptor_set& set);

// The device's per-frame descriptor maintenance: the four frame statistics set to 0, then every container the
// resource pool lists maintained. Main thread.
void gfx_vk_maintain_descriptor_pools(gfx_vk_resource_pool& pool);

// The command buffer's binds: one vkCmdBindDescriptorSets ("bind_count/sets") or one
// vkCmdSetDescriptorBufferOffsetsEXT ("bind_count/buffers") recorded. Any recording thread.
void gfx_vk_count_descriptor_set_bind();
void gfx_vk_count_descriptor_buffer_bind();

// The pool statistics ("gfx/vulkan/descriptors/..."), as numbers.
struct gfx_vk_descriptor_pool_statistics {
    int64_t containers = 0;
    int64_t static_pools = 0;
    int64_t static_sets_total = 0;
    int64_t static_sets_allocated = 0; // recomputed every frame
    int64_t static_sets_free = 0; // recomputed every frame
    int64_t dynamic_pools = 0;
    int64_t dynamic_sets = 0;
    double average_usage = 0; // recomputed every frame
    double average_working_set = 0; // recomputed every frame
    int64_t bind_count_sets = 0;
    int64_t bind_count_buffers = 0;
};
gfx_vk_descriptor_pool_statistics gfx_vk_read_descriptor_pool_statistics();

// The static descriptor set of the descriptor-set path: made by the device's create_descriptor_set from a layout
// (the data pointer, a gfx_descriptor_set_layout) and a set index (the count). It keeps the layout alive, and
// gives its current set back when it is destroyed.
class gfx_vk_descriptor_set_static final : public gfx_descriptor_set_static {
public:
    gfx_vk_descriptor_set_static(
        gfx_vk_logical_device* device, gfx_vk_descriptor_set_layout* layout, uint32_t set_index);
    ~gfx_vk_descriptor_set_static() override;

    gfx_vk_descriptor_set_layout* layout() const { return m_layout.get(); }
    uint32_t set_index() const { return m_set_index; }
    gfx_vk_descriptor_set_record* record() const;

private:
    gfx_object_handle<gfx_vk_descriptor_set_layout> m_layout;
    uint32_t m_set_index = 0;
};

// The current record of a set object (null before the first write).
inline gfx_vk_descriptor_set_record* gfx_vk_set_record(const gfx_descriptor_set& set)
{
    return static_cast<gfx_vk_descriptor_set_record*>(static_cast<gfx_vk_descriptor_set_binding*>(set.m_native));
}
