#pragma once
// gfx_vk_transfer_encoder: the Vulkan side of gfx_transfer_encoder. It records fills, copies and blits straight
// into one gfx_vk_command_buffer that the transfer coordinator hands it.
//
// Callers never track image layouts: each image operation moves its images into the transfer layouts, records
// the copy and queues the transitions back to the layouts the images had before (or, for an image whose layout
// was UNDEFINED, to the layout its usage suggests). The transitions back are only queued in the command buffer's
// barrier batch, so they go out with the next operation's own transitions in one vkCmdPipelineBarrier; flush()
// records whatever is still queued.
//
// Fills leave a pending memory barrier (transfer writes before any later memory access) that the next flush
// records; buffer-to-buffer copies add none, so a caller that copies into a buffer and then reads it on the GPU
// in the same command buffer relies on the command buffer's own barriers.
//
// Ownership and threads: the coordinator makes and destroys encoders; an encoder records into a command buffer it
// does not own and is used by one thread at a time, the thread recording that command buffer.

#include "core/gfx/gfx_transfer.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <span>
#include <utility>
#include <volk.h>

class gfx_bindable_image;
class gfx_event;
class gfx_vk_command_buffer;
class gfx_vk_image;
class gfx_vk_queue;

// A bindable image of the Vulkan back end that can name the gfx_vk_image it currently shows (a texture its
// current image, a view the image of what it views, a framebuffer attachment its image). The Vulkan classes of
// bindable images derive from it besides gfx_bindable_image.
class gfx_vk_image_source {
public:
    virtual ~gfx_vk_image_source() = default;
    // The image, or null while the object has no storage.
    virtual gfx_vk_image* get_vk_image() = 0;
    // True for a view of another image (the depth probe refuses those).
    virtual bool is_view() const { return false; }
};

// The gfx_vk_image behind a bindable image; null for an object that is not a gfx_vk_image_source or has no image.
[[nodiscard]] gfx_vk_image* gfx_vk_resolve_image(gfx_bindable_image* image);

// The layout an image whose contents were UNDEFINED goes to after a copy: looking only at the usage bits other
// than dynamic, copy source, copy destination, mutable format, storage, 0x20 and 0x200, exactly sampled gives
// SHADER_READ_ONLY_OPTIMAL, exactly render target gives DEPTH_STENCIL_ATTACHMENT_OPTIMAL for depth formats and
// COLOR_ATTACHMENT_OPTIMAL otherwise, anything else GENERAL. Pure.
[[nodiscard]] VkImageLayout gfx_vk_restore_layout_for_usage(uint32_t texture_usage, bool depth_format);

// The data word vkCmdFillBuffer gets for a fill byte: the byte four times.
[[nodiscard]] constexpr uint32_t gfx_vk_fill_word(uint8_t value) { return uint32_t(value) * 0x01010101u; }

// The Vulkan regions of the graphics layer's records (pure; the blit needs the destination's full extent).
[[nodiscard]] VkBufferImageCopy gfx_vk_make_buffer_image_copy(
    const gfx_buffer_image_region& region, VkImageAspectFlags aspect);
[[nodiscard]] VkImageCopy gfx_vk_make_image_copy(const gfx_image_copy_region& region);
[[nodiscard]] VkImageBlit gfx_vk_make_image_blit(const gfx_image_blit_region& region, uint32_t destination_width,
    uint32_t destination_height, uint32_t destination_depth);

class gfx_vk_transfer_encoder final : public gfx_transfer_encoder {
public:
    // An encoder over the command buffer (not owned, no reference taken; it must be recording).
    explicit gfx_vk_transfer_encoder(gfx_vk_command_buffer* buffer);
    ~gfx_vk_transfer_encoder() override;

    void fill_buffer(const gfx_memory_ref& destination, uint8_t value) override;
    void copy_buffer(const gfx_memory_ref& source, const gfx_memory_ref& destination, uint64_t size) override;
    void copy_buffer_to_image(const gfx_memory_ref& source, gfx_bindable_image* destination,
        std::span<const gfx_buffer_image_region> regions) override;
    void copy_image_to_buffer(gfx_bindable_image* source, const gfx_memory_ref& destination,
        std::span<const gfx_buffer_image_region> regions) override;
    void copy_image_to_image(gfx_bindable_image* source, gfx_bindable_image* destination,
        std::span<const gfx_image_copy_region> regions) override;
    void blit_image(gfx_bindable_image* source, gfx_bindable_image* destination,
        std::span<const gfx_image_blit_region> regions, uint32_t filter) override;
    // vkCmdSetEvent at the transfer stage.
    void set_event(gfx_event* event) override;

    // The same operations on gfx_vk_image directly (the texture upload path and the renderer's own copies): the
    // image's own current layout is the one to return to, and nothing is retained.
    void copy_buffer_to_image(
        const gfx_memory_ref& source, gfx_vk_image* destination, std::span<const gfx_buffer_image_region> regions);
    void copy_image_to_buffer(
        gfx_vk_image* source, const gfx_memory_ref& destination, std::span<const gfx_buffer_image_region> regions);
    void copy_image_to_image(
        gfx_vk_image* source, gfx_vk_image* destination, std::span<const gfx_image_copy_region> regions);
    void blit_image(gfx_vk_image* source, gfx_vk_image* destination, std::span<const gfx_image_blit_region> regions,
        uint32_t filter);

    // Records the pending memory barrier and every queued transition of the command buffer.
    void flush();

    // Images the encoder leaves to be moved into a final layout by another command buffer (the transfer queue's
    // work, acquired on the root queue). record_acquires replays them, in order, into that command buffer: one
    // transition of the whole image to its layout, carrying the queue-family acquire from the encoder's queue
    // when the target's queue belongs to another family and the image is owned by one family at a time (an
    // attachment; other images are shared by all families). Each image is referenced until the encoder dies.
    void add_acquire(gfx_vk_image* image, VkImageLayout layout);
    void record_acquires(gfx_vk_command_buffer* target);
    // The release half of those acquires, recorded into the encoder's own command buffer when the target queue
    // belongs to another family (an ownership transfer needs both halves). Does nothing for the same family.
    void record_releases(gfx_vk_queue* target);
    size_t pending_acquire_count() const { return m_pending_acquires.size(); }

    gfx_vk_command_buffer* command_buffer() const { return m_buffer; }
    bool memory_barrier_pending() const { return m_memory_barrier_pending != 0; }

private:
    // The images of one operation and the layouts to return them to.
    struct image_use {
        gfx_vk_image* image = nullptr;
        VkImageLayout restore = VK_IMAGE_LAYOUT_UNDEFINED;
    };
    void begin_image_operation(image_use* source, image_use* destination);
    void restore_layout(const image_use& use);

    gfx_vk_command_buffer* m_buffer = nullptr; // not owned
    uint8_t m_memory_barrier_pending = 0;
    VkAccessFlags m_source_access = 0;
    VkAccessFlags m_destination_access = 0;
    boost::container::small_vector<std::pair<gfx_vk_image*, VkImageLayout>, 4> m_pending_acquires; // one ref each
};
