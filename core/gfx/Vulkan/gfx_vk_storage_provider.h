#pragma once
// The Vulkan side of the storage provider and of aliasing storage views (gfx_storage_provider.h has the model).
//
// gfx_vk_storage_provider gives everything its creator collected (framebuffers with their attachments, textures,
// aliasing views) memory in one commit: commit does it before returning; commit_async starts it as members of a
// continuation group and completes the provider once every member has finished, on the main-thread runloop when
// there is one. Either way the framebuffers build their view sets only after their attachments have memory.
//
// gfx_vk_aliasing_storage_view allocates the shared blocks that the placement computed (one asynchronous request
// each, on memory it allocates itself so that buffers in it may have device addresses when the device enabled
// them) and creates the view's textures and buffers inside them. The objects never own their memory: the view
// frees its blocks when it goes, after the device is idle. Textures in a view are therefore never offered to
// defragmentation (their bytes are shared; moving one would move the others' too).
//
// Threads: a provider is filled and committed by one thread. After commit_async nobody touches it until it has
// completed; its allocation callbacks run on pool workers, several blocks of one view possibly at once, which is
// why the view's block list has a lock of its own. A view's passes are begun by the thread recording them.

#include "core/gfx/gfx_spin_lock.h"
#include "core/gfx/gfx_storage_provider.h"

#include <cstdint>
#include <string_view>
#include <vector>

class gfx_vk_allocation;
class gfx_vk_logical_device;

class gfx_vk_storage_provider final : public gfx_storage_provider {
public:
    explicit gfx_vk_storage_provider(gfx_vk_logical_device* device);
    ~gfx_vk_storage_provider() override;

    void commit_async() override;
    void commit() override;

    // Attachments without memory and textures without an image need storage; everything else already has it.
    bool needs_framebuffer_storage(gfx_framebuffer_attachment* attachment) override;
    bool needs_texture_storage(gfx_texture* texture, bool fill_in) override;

private:
    // Gives every collected attachment, texture and view its memory; with a group, the asynchronous steps are
    // members of it. Empties the attachment, texture and view lists.
    void allocate_storage(const UTL_group_handle* group);
    // Every collected framebuffer builds its view sets; the list is emptied.
    void build_framebuffers();

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
};

class gfx_vk_aliasing_storage_view final : public gfx_aliasing_storage_view {
public:
    gfx_vk_aliasing_storage_view(
        gfx_vk_logical_device* device, std::string_view name, const gfx_aliasing_storage_view_desc& desc);
    // Once every queue is idle: drops the objects, then frees the blocks under them. Main thread (a view released
    // on another thread does this from the main-thread runloop).
    ~gfx_vk_aliasing_storage_view() override;

    // Places the view's objects and starts one allocation per block; the view, and the provider's group when
    // given, wait for every block. Called by the provider's commit, once.
    void place(const UTL_group_handle* provider_group);

    // The objects that start their lives in the pass are discarded (the base); when any was, the shader writes
    // of the passes before are made visible to this one with a global barrier.
    bool begin_pass(uint32_t pass, gfx_command_buffer* command_buffer) override;

    const gfx_aliasing_storage_view_desc& description() const { return m_objects; }
    // How many blocks have their memory (for tests and reports).
    size_t allocation_count() const;

private:
    // One block arrived (or not, with a null allocation): its objects are created inside it.
    void fill_block(gfx_vk_allocation* allocation, const std::vector<gfx_aliasing_placed_object>& objects);
    void allocate_block(const std::vector<gfx_aliasing_placed_object>& objects, uint32_t memory_type_bits,
        uint64_t alignment, uint64_t size, const UTL_group_handle& view_group, const UTL_group_handle* provider_group);

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    gfx_aliasing_storage_view_desc m_objects;
    mutable gfx_spin_lock m_allocations_lock; // guards m_allocations: blocks may arrive on several workers at once
    std::vector<gfx_vk_allocation*> m_allocations; // owned; freed through the memory controller
};
