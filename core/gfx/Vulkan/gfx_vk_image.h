#pragma once
// gfx_vk_image: one VkImage with its default view, its memory, its current layout and the queue family that owns
// it. Textures, framebuffer attachments and swapchain images all keep their Vulkan image in one.
//
// An image is either made here from a texture description (vkCreateImage, then create_image asks the device's
// memory controller for its memory, binds it and makes the default view), or wraps an image and view that someone
// else made (a swapchain's images, which the image neither owns nor frees; an aliasing view's images, which it
// owns but whose memory belongs to the view). Owned handles and the memory go to the device's deferred
// destruction when the object dies, so they outlive every command buffer submitted before the release; the memory
// is given back to the controller after the image is destroyed.
//
// On a device that uses sparse memory new images are sparse: their memory may come in several pages, bound through
// the device's sparse-binding queues, and the bound size is what those pages cover.
//
// Also here: the vocabulary the other image code shares (texture usage to Vulkan usage, the aspect of a format,
// component swizzles, view types, the creation info of a description) as pure functions, and the delegate
// interface through which an image tells its owner (a texture, an attachment) that its layout changed.
//
// Threads: an image is made on any thread; its layout and queue family are changed only by the thread that
// records the command buffer holding the transition (one recorder at a time per image). Counted like every
// graphics object.

#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_texture.h"
#include "core/thread/UTL_continuation.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <volk.h>

class gfx_vk_command_buffer;
class gfx_vk_logical_device;
struct gfx_vk_image_transition;
struct gfx_vk_memory_request;

// Told by an image about changes its owner mirrors in its own bindable state.
class gfx_image_delegate {
public:
    virtual ~gfx_image_delegate() = default;
    // The image's handles were replaced (a move of its memory); the owner copies image, view and layout again.
    virtual void sync_from_image() { }
    // The image's current layout became this one (recorded into a command buffer, or forgotten as UNDEFINED).
    virtual void set_layout(VkImageLayout layout) = 0;
};

// Depth-like formats: 1 to 6 and 37 to 39 (they attach as depth-stencil and sample through the read-only
// depth-stencil layout).
[[nodiscard]] bool gfx_vk_format_is_depth_or_stencil(gfx_render_surface_format format);
// The aspects of an image of the format: depth for 1 to 5 and 39, stencil for 4 to 6, 37 and 38, colour for the
// rest.
[[nodiscard]] VkImageAspectFlags gfx_vk_image_aspect_mask(gfx_render_surface_format format);
// gfx_texture_usage bits as Vulkan usage, without the two transfer bits every new image gets: render target is a
// depth-stencil attachment for depth-like formats and a colour attachment otherwise; a sampled, mipmapped render
// target also gets both transfer bits (its mips are made by blits).
[[nodiscard]] VkImageUsageFlags gfx_vk_convert_texture_usage(
    uint32_t usage, gfx_render_surface_format format, bool mipmapped);
// One swizzle byte (0 identity, 1 one, 2 zero, 3 r, 4 g, 5 b, 6 a); anything else is identity.
[[nodiscard]] VkComponentSwizzle gfx_vk_component_swizzle(uint8_t value);
// A swizzle word, one byte per channel from the low byte (r, g, b, a).
[[nodiscard]] VkComponentMapping gfx_vk_component_mapping(uint32_t swizzle);
// The view type of a texture type (0 to 7); a type above 7 is fatal ("Unknown image view type").
[[nodiscard]] VkImageViewType gfx_vk_image_view_type(uint32_t texture_type);
// The array layers of an image of the description: the layer count, six per layer for the cube types.
[[nodiscard]] uint32_t gfx_vk_image_array_layers(const gfx_texture_desc& desc);

// What the creation info needs of the device besides the description.
struct gfx_vk_image_device_facts {
    bool sparse = false; // the device binds image memory sparsely
    std::span<const uint32_t> queue_families {}; // distinct families of the device's queues
};

// The VkImageCreateInfo of a description (no pNext). The families pointer of a concurrent image points into
// facts.queue_families, which must outlive the use of the result. The format must have a Vulkan format
// (format_info.backend_format); capabilities are checked separately (gfx_vk_check_image_capabilities).
[[nodiscard]] VkImageCreateInfo gfx_vk_make_image_create_info(
    const gfx_texture_desc& desc, const gfx_format_info& format_info, const gfx_vk_image_device_facts& facts);

// Fatal, with the failed rule as its text, when the format's capabilities do not allow the image's usage (a format
// without copy source or copy destination never becomes an image: every image gets both transfer bits).
void gfx_vk_check_image_capabilities(const gfx_format_info& format_info, VkImageUsageFlags usage);

// A new view of an image: the description's view type and format, the given components and range, chained to the
// description's usage (without the transfer bits). Creation failure is fatal.
[[nodiscard]] VkImageView gfx_vk_create_image_view(gfx_vk_logical_device* device, VkImage image,
    VkImageAspectFlags aspect_mask, const gfx_texture_desc& desc, VkComponentMapping components,
    uint32_t base_mip_level, uint32_t mip_level_count, uint32_t base_layer, uint32_t layer_count);

class gfx_vk_image : public gfx_resource {
public:
    // A new image of the description (vkCreateImage; no memory yet: create_image gives it). Owned.
    gfx_vk_image(gfx_vk_logical_device* device, std::string_view name, const gfx_texture_desc& desc,
        gfx_image_delegate* delegate);
    // Wraps an existing image and view (view may be null) in the given layout; owns them only when owns is true.
    gfx_vk_image(gfx_vk_logical_device* device, std::string_view name, const gfx_texture_desc& desc,
        gfx_image_delegate* delegate, VkImage image, VkImageView view, VkImageLayout layout, bool owns);
    ~gfx_vk_image() override;

    // Memory from the pool through the memory controller (within budget, device-local; a failure the controller
    // cannot recover from ends the program there), bound, and the default view. VK_SUCCESS, or
    // VK_ERROR_OUT_OF_DEVICE_MEMORY when no memory was given.
    [[nodiscard]] VkResult create_image(gfx_memory_pool pool);
    // The same through the controller's queue: the continuation runs, on the thread that serves the request, once
    // memory, binding and view are in place. The image keeps itself alive until then.
    void create_image(gfx_memory_pool pool, UTL_continuation&& continuation);
    // Makes the default view over all mips and layers (alpha8 reads as (0, 0, 0, r)). An image that has its
    // default view already is fatal.
    void create_view();
    // Binds m_allocation to the image: through the sparse-binding queues as a list of pages on a sparse image
    // (the bound size becomes what the pages cover), else vkBindImageMemory with the single page or the
    // allocation's own memory; a failed bind is fatal.
    void bind_image();
    // The defragmenter's swap after a move (defined with it): the new VkImage, bound to the moved memory, replaces
    // the old one, the default view is made again over it and the delegate copies both; the old image and view are
    // the caller's to destroy. Main thread, while the image is offered to the defragmenter.
    void adopt_defragmented_image(VkImage image);

    // Records a layout change or queue-family transfer of a range of the image into the command buffer's
    // barrier batch (gfx_vk_record_image_transition with the image's handle and aspects); discard: the old
    // contents are not needed. The image takes the request's new layout when a barrier was recorded.
    void transition(gfx_vk_command_buffer* buffer, const gfx_vk_image_transition& request, bool discard);

    // The layout the last recorded transition leaves the image in; setting it tells the delegate.
    VkImageLayout layout() const { return m_layout; }
    void set_layout(VkImageLayout layout);
    // The family that owns an exclusive image (VK_QUEUE_FAMILY_IGNORED until a transfer names one).
    uint32_t queue_family() const { return m_queue_family; }
    void set_queue_family(uint32_t family) { m_queue_family = family; }

    gfx_vk_logical_device* vk_device() const { return m_vk_device; }
    const gfx_texture_desc& desc() const { return m_desc; }
    gfx_render_surface_format format() const { return m_desc.format; }
    VkExtent3D extent() const { return { m_desc.width, m_desc.height, m_desc.depth }; }
    uint32_t mip_level_count() const { return m_mip_levels; }
    uint32_t array_layer_count() const { return m_array_layers; }
    VkImage image() const { return m_image; }
    VkImageView image_view() const { return m_image_view; }
    VkImageAspectFlags aspect_mask() const { return m_aspect_mask; }
    bool owns() const { return m_owns; }
    gfx_image_delegate* delegate() const { return m_delegate; }
    gfx_vk_allocation* allocation() const { return m_allocation; }
    // Whether the image was made with sparse binding.
    bool sparse() const { return m_sparse; }
    // The bytes of memory the image is bound to (its memory requirement, or what its sparse pages cover).
    uint64_t bound_size() const { return m_bound_size; }
    // The graphics-queue generation up to which the image was last in use.
    uint64_t use_stamp() const { return m_use_stamp; }
    void set_use_stamp(uint64_t generation) { m_use_stamp = generation; }

private:
    void set_debug_name(VkObjectType type, uint64_t handle) const;
    // The request create_image makes.
    gfx_vk_memory_request make_memory_request(gfx_memory_pool pool) const;
    // Takes the allocation, binds it and makes the view; false when there was none.
    bool adopt_allocation(gfx_vk_allocation* allocation);

    gfx_texture_desc m_desc;
    gfx_image_delegate* m_delegate = nullptr; // not owned; outlives the image
    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    bool m_owns = false;
    VkImage m_image = VK_NULL_HANDLE;
    VkImageView m_image_view = VK_NULL_HANDLE;
    VkImageLayout m_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageAspectFlags m_aspect_mask = 0;
    uint32_t m_queue_family = VK_QUEUE_FAMILY_IGNORED;
    uint32_t m_mip_levels = 1;
    uint32_t m_array_layers = 1;
    bool m_sparse = false;
    // Null until allocated and for memory of someone else; given back (free_allocation) after the image is gone.
    gfx_vk_allocation* m_allocation = nullptr;
    uint64_t m_bound_size = 0;
    uint64_t m_use_stamp = 0;
};
