#pragma once
// gfx_vk_resource_pool: the device's lists of what the memory defragmenter may move, and of what must wait for
// the device before it is deleted. One per logical device, created right after the memory controller and deleted
// before it. Its base is the device's managed-buffer manager, whose device-resident buffers it also offers.
//
// Lists: defragmentable textures, every live texture view, defragmentable static buffers, the descriptor pool
// containers, and the release list. A listed texture, view or buffer that loses its last reference is not deleted
// there and then: its on_last_release hands it over (hand_over_*), which moves it from its list to the release
// list, and the device's release sweep deletes it later, on the main thread, once nothing else holds it. That
// keeps the defragmenter, which walks the lists on a worker, from ever meeting a half-destroyed object.
//
// Membership is recorded in the object's own flag (`in_pool`), which the pool reads and writes only under its
// lock; the object passes the flag by reference. Lists hold plain pointers and no references; removal puts the
// last entry in the freed place, so list order is not kept. The release list holds one reference per entry, the
// one the object's last release handed over.
//
// Threads: every operation may run on any thread except release_sweep (main thread, or the device's idle wait).
// The pool's lock is a spin lock held only while lists change or are walked; visitors must not block, log, or take
// a lock that is ever held while the pool's lock is taken, and must not release objects.

#include "core/gfx/gfx_managed_buffer.h"
#include "core/gfx/gfx_spin_lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class gfx_object;
class gfx_vk_logical_device;
class gfx_vk_memory_defragmenter;
class gfx_vk_texture;
class gfx_vk_texture_view;
class gfx_vk_buffer_static;
class gfx_vk_descriptor_pool_container;

class gfx_vk_resource_pool : public gfx_managed_buffer_manager {
public:
    explicit gfx_vk_resource_pool(gfx_vk_logical_device* device);
    // Deletes what the release list still holds. The device calls it after waiting for idle.
    ~gfx_vk_resource_pool();
    gfx_vk_resource_pool(const gfx_vk_resource_pool&) = delete;
    gfx_vk_resource_pool& operator=(const gfx_vk_resource_pool&) = delete;

    gfx_vk_logical_device* vk_device() const { return m_vk_device; }

    // Registration: lists the object unless in_pool says it is listed already, and sets in_pool. Textures and
    // static buffers register once they are defragmentable and their contents are in place; views when they are
    // created.
    void add_texture(gfx_vk_texture* texture, bool& in_pool);
    void add_texture_view(gfx_vk_texture_view* view, bool& in_pool);
    void add_buffer(gfx_vk_buffer_static* buffer, bool& in_pool);

    // For the object's on_last_release. When in_pool is set: clears it, moves the object from its list to the
    // release list (which takes over the reference the last release puts back) and answers true; the object must
    // then answer false. When in_pool is clear: answers false and changes nothing; the object is deleted as usual.
    // object is the same object as the typed pointer, as its counted base.
    [[nodiscard]] bool hand_over_texture(gfx_vk_texture* texture, gfx_object* object, bool& in_pool);
    [[nodiscard]] bool hand_over_texture_view(gfx_vk_texture_view* view, gfx_object* object, bool& in_pool);
    [[nodiscard]] bool hand_over_buffer(gfx_vk_buffer_static* buffer, gfx_object* object, bool& in_pool);

    // Descriptor pool containers, listed for the device's per-frame statistics and maintenance.
    void add_container(gfx_vk_descriptor_pool_container* container);
    void remove_container(gfx_vk_descriptor_pool_container* container);

    // Run the function with the list under the pool's lock (see the header's note on visitors).
    void visit_textures(const std::function<void(std::span<gfx_vk_texture* const>)>& function) const;
    void visit_texture_views(const std::function<void(std::span<gfx_vk_texture_view* const>)>& function) const;
    void visit_buffers_static(const std::function<void(std::span<gfx_vk_buffer_static* const>)>& function) const;
    void visit_containers(
        const std::function<void(std::span<gfx_vk_descriptor_pool_container* const>)>& function) const;

    // The release sweep: takes the release list out whole, releases every object the list alone still holds (its
    // last release then deletes it, or hands it to the device's deferred releases when the GPU may still use it),
    // and puts the others back for a later sweep. Main thread.
    void release_sweep();

    // Offers the defragmenter every candidate: listed textures without an upload under way (their images), listed
    // static buffers that own an unmapped whole VkBuffer, and managed buffers resident in device memory (held in
    // the defragmenting state until the run ends). Each candidate is kept alive by a reference the defragmenter
    // takes. Any thread.
    void fill_defragmenter(gfx_vk_memory_defragmenter& defragmenter);

    // The size from which a managed buffer's move to device memory switches to the device copy at once (see
    // gfx_vk_managed_buffer::switches_immediately): the large size unless set. That route is otherwise taken only by
    // buffers of 50 MiB and more, whose copy alone takes seconds on a CPU driver under load; a test lowers it to
    // take the route with a small buffer. Any thread; a move reads it when its copy is recorded.
    uint64_t immediate_move_size() const { return m_immediate_move_size.load(std::memory_order_relaxed); }
    void set_immediate_move_size(uint64_t bytes) { m_immediate_move_size.store(bytes, std::memory_order_relaxed); }

    // Snapshots, for tests and statistics.
    size_t texture_count() const;
    size_t texture_view_count() const;
    size_t buffer_count() const;
    size_t container_count() const;
    size_t release_count() const;

private:
    gfx_vk_logical_device* m_vk_device = nullptr; // not owned; outlives the pool
    mutable gfx_spin_lock m_pool_lock; // guards every list below
    std::vector<gfx_vk_texture*> m_textures;
    std::vector<gfx_vk_texture_view*> m_texture_views;
    std::vector<gfx_vk_buffer_static*> m_buffers;
    std::vector<gfx_object*> m_release; // one reference each
    std::vector<gfx_vk_descriptor_pool_container*> m_containers;
    std::atomic<uint64_t> m_immediate_move_size { gfx_managed_buffer::large_size };
};
