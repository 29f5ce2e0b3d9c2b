#pragma once
// Textures and texture views on Vulkan.
//
// A gfx_vk_texture is backed by one gfx_vk_image or, for a dynamic texture (usage 0x4), by a ring of up to three.
// Its contents travel from the CPU through a host staging buffer of the transfer coordinator: begin_specify and
// specify_level stage level by level (get_upload_pointer hands out the bytes), end_specify commits. A commit picks
// the image that receives the copy (a new image for a static texture; a free image of the ring for a dynamic one),
// schedules the copy on the coordinator and, once the copy has executed, publishes that image: the texture's
// bindable state (image, view, layout) switches to it and the texture completes on its first publish. A static
// texture's copy on the root queue shows its image earlier, as soon as the copy is recorded: every command buffer
// that can bind the image from then on is submitted after the copy, so a texture made while a frame is drawn is
// sampled by that frame; the rest of the publish still waits for the copy to execute. A static
// texture that is committed again hands its superseded images to deferred destruction once the new one shows, so
// repeated commits (a glyph atlas) never pile up images.
//
// Ring rule of dynamic textures: an image may receive an upload only when it is not the image shaders see now and
// every command buffer that could have bound it has retired. An image is stamped with the graphics queue's newest
// issued generation when it stops being current (and the current image at every commit); it is free once the
// queue's committed generation has reached its stamp. Command buffers take their generation when they begin
// recording, so any buffer that bound the image before the switch carries a generation at or below the stamp.
// While the GPU is idle every non-current image is free, so updates keep flowing; when none is free and the ring
// holds three images the update is dropped. While an upload is in flight further commits of a dynamic texture are
// dropped too.
//
// A gfx_vk_texture_view is a VkImageView over a level and layer range of its texture with its own swizzle
// (alpha8 always reads (0, 0, 0, r)). Views follow their texture: when the texture publishes another image (ring,
// re-commit, first storage, or a move by the defragmenter) each live view makes its VkImageView again over it and
// defers the old one.
//
// Defragmentable textures (not dynamic, main pool, no sparse memory) and every view take part in the device's
// resource pool: they are listed there while alive and handed to its release list at their last release.
//
// Threads: a texture is specified and committed by one thread at a time (the thread that fills it). The copy's
// function runs where the coordinator records it, the publish and clean-up steps where the copy's completion runs
// (the thread that retires work), asynchronous image creation completes on a pool worker. The state those share
// (the images, the current index, the staging buffer, the pending flag, the views) is guarded by the texture's
// spin lock; no Vulkan call, release or continuation runs under it. Views are made and released on any thread.

#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/gfx/gfx_texture.h"
#include "core/thread/UTL_continuation.h"

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string_view>
#include <vector>
#include <volk.h>

class gfx_aliasing_storage_view;
class gfx_command_buffer;
class gfx_storage_provider;
class gfx_vk_logical_device;
class gfx_vk_texture_view;

// The most images a dynamic texture's ring holds.
inline constexpr uint32_t gfx_vk_texture_ring_size = 3;

// One image of a dynamic texture's ring as the selection sees it.
struct gfx_vk_ring_slot {
    uint64_t use_stamp = 0; // graphics-queue generation up to which command buffers may read it
    bool busy = false; // an upload into it is in flight
};

// The ring image that may receive the next upload: walking from the current image, the first image that is not
// the current one, has no upload in flight and whose stamp the committed generation has reached. -1 when none
// qualifies. Pure: any thread.
[[nodiscard]] int32_t gfx_vk_select_ring_image(
    const gfx_vk_ring_slot* slots, uint32_t count, uint32_t current, uint64_t committed_generation);

// The components of a view: its swizzle, except that alpha8 always reads (zero, zero, zero, r). Views address the
// aspects gfx_vk_image_aspect_mask gives their format, and an upload leaves an image in the layout
// gfx_vk_restore_layout_for_usage gives the texture's usage. Pure.
[[nodiscard]] VkComponentMapping gfx_vk_texture_view_components(gfx_render_surface_format format, uint32_t swizzle);

// Where a level of a layer starts in a texture's staging buffer: layer × layer_byte_size plus the bytes of every
// smaller-numbered level of that layer (each padded as gfx_format_info::image_size pads). Pure.
[[nodiscard]] uint64_t gfx_vk_texture_staging_offset(const gfx_format_info& info, const gfx_texture_desc& desc,
    uint32_t layer, uint32_t level, uint64_t layer_byte_size);

class gfx_vk_texture final : public gfx_texture, public gfx_image_delegate, public gfx_vk_image_source {
public:
    // The format must have a Vulkan format ("Unknown texture format %s" otherwise). A sampled texture takes the
    // device's shared sampler of its sampler description. No image yet: a commit or the storage provider gives it
    // one. A texture of an aliasing view (owner_view set) lives in the view's memory and is never defragmented.
    gfx_vk_texture(gfx_vk_logical_device* device, std::string_view name, const gfx_texture_desc& desc,
        const gfx_sampler_desc& sampler, gfx_aliasing_storage_view* owner_view = nullptr);
    // Releases the images (each defers its own handles) and the staging buffer.
    ~gfx_vk_texture() override;

    // gfx_bindable_image.
    bool has_storage() const override;
    // Records the current image's move to the layout the state asks for (gfx_image_state); keep_contents false
    // starts from UNDEFINED. State 7 (discard) only forgets the layout. A texture without images logs an error and
    // stops on the assertion "!m_images.empty()".
    void transition_layout(gfx_command_buffer* buffer, uint32_t state, bool keep_contents) override;

    // gfx_texture.
    gfx_object_handle<gfx_texture_view> create_view(gfx_render_surface_format format, uint32_t swizzle,
        uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
        uint32_t usage) override;
    // Starts an upload (the base resolves the formats and the layer size); staged regions from an earlier upload
    // that was never committed are dropped.
    void begin_specify(bool immediate) override;
    // Commits the staged regions (see the header comment), then clears the upload. With the immediate flag the
    // image is made synchronously and the copy goes to the root queue's batch; otherwise the image is made
    // asynchronously and the copy goes to the transfer queue's batch.
    void end_specify() override;
    // The first call of an upload makes the staging buffer (layer_byte_size for each image layer), or a new one
    // while the previous upload's copy may still read the old.
    uint8_t* get_upload_pointer(const gfx_format_info& info, uint32_t layer, uint32_t level, uint64_t layer_byte_size,
        uint64_t& offset) override;

    // Storage without contents, for the storage provider: a new image from the description's pool, at once without
    // a group, else asynchronously with the group counting the work until the image is filled in. With clear on a
    // sampled texture the image is cleared to zero on the root queue's batch before anyone samples it.
    void allocate_storage(bool clear, const UTL_group_handle* group);

    // Makes an image that already has its memory and default view the texture's current one (appended to the
    // images, its layout forgotten): allocate_storage's last step, and how an aliasing view hands over the images
    // it made in its own memory. With clear on a sampled texture the image is cleared to zero first. The texture
    // completes and joins the resource pool when it had not completed yet.
    void fill_in_object(gfx_object_handle<gfx_vk_image> image, bool clear);

    // gfx_vk_image_source: the current image (null while there is none).
    gfx_vk_image* get_vk_image() override;

    // gfx_image_delegate.
    // Copies the current image's handles and layout into the bindable state and rebuilds the views (after the
    // defragmenter moved the image). An UNDEFINED layout is fatal.
    void sync_from_image() override;
    // The bindable layout mirrors the current image's.
    void set_layout(VkImageLayout layout) override;

    gfx_vk_logical_device* vk_device() const { return m_vk_device; }
    VkFormat vk_format() const { return m_vk_format; }
    uint32_t mip_level_count() const { return m_mip_levels; }
    // A snapshot of the images and of the index of the one shaders see.
    size_t image_count() const;
    uint32_t current_image_index() const;
    gfx_object_handle<gfx_vk_image> image_at(size_t index) const;
    // An upload or clear is under way (from its commit to its clean-up).
    bool transfer_pending() const { return m_pending_transfers.load(std::memory_order_acquire) != 0; }
    bool defragmentable() const { return m_defragmentable; }
    gfx_aliasing_storage_view* aliasing_owner() const { return m_aliasing_owner; }
    // Whether the resource pool lists the object (a snapshot: the pool changes it under its own lock).
    bool in_resource_pool() const { return m_in_resource_pool; }
    // How many commits of this texture were dropped (dynamic ring full or an upload in flight).
    uint64_t dropped_updates() const { return m_dropped_updates.load(std::memory_order_relaxed); }

    // Views register themselves so that they follow the texture's current image.
    void add_view(gfx_vk_texture_view* view);
    void remove_view(gfx_vk_texture_view* view);

protected:
    bool on_last_release() override;

private:
    // A commit's staged regions and the staging buffer that holds them.
    struct upload {
        gfx_object_handle<gfx_transfer_buffer> staging;
        std::vector<gfx_upload_region> regions;
        uint64_t serial = 0; // commits are numbered so that an older one never shows over a newer one
    };

    // The image of a dynamic texture's ring that receives the upload, or null when the update is dropped. Grows
    // the ring when no image is free and it holds fewer than three.
    gfx_object_handle<gfx_vk_image> choose_ring_image();
    // Schedules the copy of the upload into the image on channel execution (0 root, 1 transfer).
    void finish_image_transfer(gfx_object_handle<gfx_vk_image> image, upload&& work, uint32_t execution);
    // The copy has executed: the image becomes current (unless it or a newer commit already shows), superseded
    // static images go, the views follow, the texture completes and joins the resource pool.
    void publish_image(const gfx_object_handle<gfx_vk_image>& image, const upload& work);
    // A root-queue copy of a static texture has been recorded: the image becomes current (unless a newer commit
    // already shows) and the views follow. Runs under the coordinator lock: no call back into the coordinator.
    void show_image(const gfx_object_handle<gfx_vk_image>& image, const upload& work);
    // Makes the image of the commit with this serial the one shaders see, unless that commit or a newer one
    // already shows; true when it switched. The caller holds m_lock and refreshes the views after.
    bool show_image_locked(gfx_vk_image* image, uint64_t serial);
    // Copies the current image's handles and layout into the bindable state; the caller holds m_lock.
    void sync_bindable_state_locked();
    void register_with_resource_pool();
    // Rebuilds every live view over the current image.
    void refresh_views();
    gfx_object_handle<gfx_vk_image> make_image();
    // The image shaders see now, with a reference (null before the first).
    gfx_object_handle<gfx_vk_image> current_image() const;
    // Creates an image's memory synchronously (failure is fatal) and counts its bytes.
    void create_image_now(gfx_vk_image* image);
    // Lists the image as written by a copy; the caller holds m_lock.
    bool is_uploading_locked(const gfx_vk_image* image) const;

    friend class gfx_vk_texture_view;

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    VkFormat m_vk_format = VK_FORMAT_UNDEFINED;
    uint32_t m_mip_levels = 1;
    bool m_defragmentable = false;
    gfx_aliasing_storage_view* m_aliasing_owner = nullptr; // not owned, not counted

    mutable gfx_spin_lock m_lock; // guards the members up to m_views
    boost::container::small_vector<gfx_object_handle<gfx_vk_image>, gfx_vk_texture_ring_size> m_images;
    uint32_t m_current_image = 0; // index into m_images; meaningful once an image is published
    gfx_vk_image* m_current = nullptr; // the published image, null before the first publish
    // Images a scheduled copy is writing into (not yet published or dropped as stale).
    boost::container::small_vector<gfx_vk_image*, gfx_vk_texture_ring_size> m_uploading;
    gfx_object_handle<gfx_transfer_buffer> m_staging; // the staging buffer uploads are written into
    bool m_staging_busy = false; // a scheduled copy reads m_staging (dynamic textures keep theirs)
    uint64_t m_commit_serial = 0;
    uint64_t m_published_serial = 0;
    std::vector<gfx_vk_texture_view*> m_views; // live views, not counted (each removes itself)

    std::atomic<uint32_t> m_pending_transfers { 0 }; // commits and clears not yet cleaned up
    bool m_in_resource_pool = false; // read and written under the resource pool's lock
    std::atomic<uint64_t> m_dropped_updates { 0 };
};

class gfx_vk_texture_view final : public gfx_texture_view, public gfx_vk_image_source {
public:
    // A view of the range (see gfx_resolve_view_shape); its layout is the texture's, or, before the texture has
    // an image, the read-only layout of its format. The VkImageView is made once the texture has an image.
    gfx_vk_texture_view(gfx_vk_logical_device* device, gfx_vk_texture* texture, gfx_render_surface_format format,
        uint32_t swizzle, uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count,
        bool keep_array, uint32_t usage);
    // The view goes to deferred destruction.
    ~gfx_vk_texture_view() override;

    // Forwards to the texture and copies its resulting layout.
    void transition_layout(gfx_command_buffer* buffer, uint32_t state, bool keep_contents) override;

    // gfx_vk_image_source: the texture's current image.
    gfx_vk_image* get_vk_image() override;
    bool is_view() const override { return true; }

    // Makes the VkImageView again over the texture's current image (the old one is deferred) and takes the
    // texture's layout. The texture calls it when its image changes.
    void recreate_image_view();

    VkImageView image_view() const;
    uint32_t swizzle() const { return m_swizzle; }
    gfx_vk_texture* vk_texture() const;
    // Whether the resource pool lists the object (a snapshot: the pool changes it under its own lock).
    bool in_resource_pool() const { return m_in_resource_pool; }

protected:
    bool on_last_release() override;

private:
    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    uint32_t m_swizzle = gfx_swizzle_identity;
    gfx_texture_desc m_view_desc; // the resolved shape's description
    mutable gfx_spin_lock m_lock; // guards m_image_view against a rebuild on another thread
    VkImageView m_image_view = VK_NULL_HANDLE; // owned
    bool m_in_resource_pool = false; // read and written under the resource pool's lock
};

// The texture factory's create_texture: a new texture; with a provider it is handed to the provider for storage
// (fill_in: cleared storage), without one it gets storage at its first commit. Fatal for a format without a
// Vulkan format.
[[nodiscard]] gfx_object_handle<gfx_texture> gfx_vk_create_texture(gfx_vk_logical_device* device,
    const gfx_texture_desc& desc, const gfx_sampler_desc& sampler, std::string_view name,
    gfx_storage_provider* provider, bool fill_in);
