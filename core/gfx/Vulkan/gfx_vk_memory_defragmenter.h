#pragma once
// gfx_vk_memory_defragmenter: one run of memory defragmentation. Over a long run textures and buffers come and go
// and leave the allocator's device-local blocks with holes; a run moves live resources into fewer blocks. For each
// move the allocator proposes, the run makes a new VkImage or VkBuffer on the new memory, copies the contents on
// the GPU, points the resource at the new handle, and destroys the old handle once no frame can still use it.
//
// The memory controller starts runs (start_defragmentation), fills a new run from the device's resource pool and
// deletes it when it completes (the run is a UTL_continuable). Only resources the GPU no longer writes are offered:
// the contents are copied once, so a write to the old place after the copy would be lost. That rules out render
// targets, storage images and buffers, textures with an upload under way, re-specifiable buffers and anything
// mapped; an image whose layout says nothing of its last use (undefined, or a layout the barrier table does not
// know) is never copied either. Aliasing textures live in memory their view owns and are never offered.
//
// Life of a run: offers (the pool's fill, on a worker, under the pool's lock) -> start -> passes on the main
// thread (record and submit the copies, swap the handles when they have run, wait two frames and for every queue,
// end the pass, destroy the old handles) -> the resources' references go, managed buffers are let go -> complete.
//
// Threads: offers come from one thread while nobody else touches the run; everything after start runs on the
// main thread's runloop. The references the run holds keep every offered resource alive until it completes.

#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/gfx_object.h"
#include "core/thread/UTL_continuation.h"

#include <cstdint>
#include <unordered_map>
#include <vector>
#include <volk.h>

class gfx_vk_allocation;
class gfx_vk_buffer_static;
class gfx_vk_image;
class gfx_vk_logical_device;
class gfx_vk_managed_buffer;
class gfx_vk_memory_controller;
class gfx_vk_texture;

// Whether a layout can be the starting point of a defragmentation copy: the GPU only reads the image in it, and
// the barrier table knows what it stands for. Pure.
[[nodiscard]] bool gfx_vk_defragmentable_layout(VkImageLayout layout);

// The regions that copy every mip level and layer of an image as created: one per level, level 0 at the
// extent, each further level halved with a minimum of 1 in each dimension. Pure.
[[nodiscard]] std::vector<VkImageCopy> gfx_vk_defragment_image_regions(
    VkExtent3D extent, uint32_t mip_levels, uint32_t array_layers, VkImageAspectFlags aspect_mask);

class gfx_vk_memory_defragmenter final : public UTL_continuable {
public:
    // At most this many allocations move in one pass, so one command buffer holds a bounded number of copies.
    static constexpr uint32_t moves_per_pass = 32;

    // device may be null (a controller on a made-up device memory): such a run has nothing to offer.
    gfx_vk_memory_defragmenter(gfx_vk_logical_device* device, gfx_vk_memory_controller* controller);
    // Every list must be empty: the run ended (fatal assertion otherwise).
    ~gfx_vk_memory_defragmenter() override;
    gfx_vk_memory_defragmenter(const gfx_vk_memory_defragmenter&) = delete;
    gfx_vk_memory_defragmenter& operator=(const gfx_vk_memory_defragmenter&) = delete;

    // Offers, from the resource pool's fill. Each checks whether the resource may move, takes the references that
    // keep it (and the owner) alive, and answers whether it was offered. A managed buffer is offered only when
    // it was in device memory; it then stays held there (the defragmenting state) until the run ends.
    bool offer_texture(gfx_vk_texture* texture);
    bool offer_buffer(gfx_vk_buffer_static* buffer);
    bool offer_managed_buffer(gfx_vk_managed_buffer* buffer);

    // Starts the passes on the main thread's runloop, or completes at once when nothing was offered.
    void start();

    size_t offered_count() const { return m_allocations.size(); }
    // What the run did, for the log and tests (read after it completed).
    uint32_t pass_count() const { return m_pass_count; }
    uint32_t moved_count() const { return m_moved_count; }

private:
    enum class entry_kind : uint8_t { image, buffer, managed_buffer };

    struct entry {
        gfx_vk_allocator_page* page = nullptr;
        entry_kind kind = entry_kind::image;
        gfx_vk_image* image = nullptr;
        gfx_vk_buffer_static* buffer = nullptr;
        gfx_vk_managed_buffer* managed = nullptr;
        VkImage new_image = VK_NULL_HANDLE;
        VkBuffer new_buffer = VK_NULL_HANDLE;
        VkDeviceSize copy_size = 0; // of a buffer move
    };

    struct page_hash {
        size_t operator()(const gfx_vk_allocator_page* page) const;
    };

    // Whether an allocation may move and is not offered yet (one entry per page).
    bool may_take(const gfx_vk_allocation* allocation) const;
    // Files an offered resource under its page.
    void add_entry(const entry& candidate);
    // One pass; answers whether another pass should follow.
    bool record_pass(gfx_vk_defragmentation_pass_moves& moves, VkCommandBuffer command_buffer);
    void swap_handles();
    void destroy_old_handles();
    void finish();
    friend struct gfx_vk_defragment_job;

    gfx_vk_logical_device* m_device = nullptr; // not owned
    gfx_vk_memory_controller* m_controller = nullptr; // not owned
    gfx_vk_allocator* m_allocator = nullptr; // the controller's
    std::vector<gfx_vk_allocator_page*> m_allocations; // offered pages, one per resource
    std::vector<entry*> m_moved; // the entries copied by the current pass
    std::vector<gfx_object_handle<gfx_object>> m_resources; // keep the candidates and their owners alive
    std::unordered_map<gfx_vk_allocator_page*, entry, page_hash> m_entries;
    std::vector<VkImageView> m_to_delete_image_views;
    std::vector<VkImage> m_to_delete_images;
    std::vector<VkBuffer> m_to_delete_buffers;
    uint32_t m_pass_count = 0;
    uint32_t m_moved_count = 0;
};
