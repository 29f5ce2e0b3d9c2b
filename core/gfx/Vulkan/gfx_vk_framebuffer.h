#pragma once
// Framebuffers and their attachments on Vulkan.
//
// Rendering uses dynamic rendering, so a framebuffer makes no VkFramebuffer: what it prepares are the image views
// a pass renders through, grouped into view sets (one per swapchain image, layer group and mip level). An
// attachment is either an image attachment, which owns one gfx_vk_image, or a window's swapchain attachment
// (gfx_vk_swapchain.h), which stands for all images of the swapchain and answers with the one acquired last.
//
// A framebuffer is made with its attachments but without memory or views; commit_storage (the storage provider's
// commit, or the factory itself when no provider is given) gives the image attachments memory and builds the view
// sets. The layouts of the attachments' images are tracked by the images; an attachment mirrors its image's layout
// in its bindable state through the image delegate.
//
// Threads: made and recorded on a drawing thread; views and view sets are built once, before any recording.

#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_texture.h"
#include "core/thread/UTL_continuation.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>
#include <volk.h>

class gfx_command_buffer;
class gfx_storage_provider;
class gfx_vk_logical_device;

enum gfx_vk_attachment_kind : uint32_t {
    gfx_vk_attachment_image = 0,
    gfx_vk_attachment_swapchain = 2,
};

// The layout an image usage asks for (gfx_image_state: 0 sampled ... 7 discard), given the image's format and its
// current layout. Discard and unknown usages give UNDEFINED.
[[nodiscard]] VkImageLayout gfx_vk_layout_for_image_state(
    uint32_t state, gfx_render_surface_format format, VkImageLayout current);

// Records the barrier that brings the image into the layout the usage asks for. Discard records nothing and only
// forgets the layout, so the next transition drops the contents; an unknown usage records nothing either.
void gfx_vk_transition_image_for_state(gfx_vk_image& image, gfx_command_buffer* buffer, uint32_t state,
    gfx_render_surface_format format, bool keep_contents);

// The aspects a framebuffer view of the format addresses: depth for 1, 2, 3 and 39, depth and stencil for 4 and 5,
// stencil for 6, 37 and 38, colour otherwise.
[[nodiscard]] VkImageAspectFlags gfx_vk_attachment_view_aspect(gfx_render_surface_format format);

// The mip levels of an attachment: the full chain of its larger side when mipmapped, else 1.
[[nodiscard]] uint32_t gfx_vk_attachment_mip_levels(const gfx_texture_desc& desc);

// The description through which an attachment's image is viewed for a range of layers: a 3D image is seen as a 2D
// array of its depth slices; a cube viewed one layer at a time as a plain 2D image of that face.
[[nodiscard]] gfx_texture_desc gfx_vk_attachment_view_desc(const gfx_texture_desc& desc, uint32_t layer_count);

class gfx_vk_framebuffer_attachment : public gfx_framebuffer_attachment,
                                      public gfx_image_delegate,
                                      public gfx_vk_image_source {
public:
    gfx_vk_framebuffer_attachment(
        gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc, uint32_t kind);
    // The depth view goes to deferred destruction.
    ~gfx_vk_framebuffer_attachment() override;

    // Moves the current image to the layout the usage asks for, or forgets its layout for usage 7 (discard).
    // keep_contents false starts the transition from UNDEFINED.
    void transition_layout(gfx_command_buffer* buffer, uint32_t usage, bool keep_contents) override;
    // Texture views of attachments come with the texture work; until then none is made (null).
    gfx_object_handle<gfx_texture_view> create_view(gfx_render_surface_format format, uint32_t swizzle,
        uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
        uint32_t usage) override;

    // The default view of the attachment's own image (null for swapchain attachments).
    virtual VkImageView get_image_view() const { return VK_NULL_HANDLE; }
    // Gives the image its memory: at once without a group; with one, the group counts the allocation until it
    // has finished. Nothing to do for attachments whose images have memory already.
    virtual void allocate_storage(const UTL_group_handle* group) { (void)group; }
    // The image rendering uses now (a swapchain's: the one acquired last).
    virtual gfx_vk_image* get_image() const = 0;
    gfx_vk_image* get_vk_image() override { return get_image(); }
    // The image behind swapchain image index (an image attachment has one image for every index).
    virtual gfx_vk_image* get_image_for(uint32_t swapchain_index) const = 0;
    // Swapchain attachments: how many images, and which was acquired last.
    virtual uint32_t image_count() const { return 1; }
    virtual uint32_t current_image_index() const { return 0; }

    // gfx_image_delegate: the image's new layout becomes the recorded one.
    void set_layout(VkImageLayout layout) override { m_layout = static_cast<uint32_t>(layout); }

    // Moves the image to the layout shaders read it in, on the transfer coordinator's root-queue batch.
    void make_available_for_consumption();
    // A new view (the caller owns it) of a range of the image behind swapchain index: identity components, the
    // attachment's view aspect.
    [[nodiscard]] VkImageView get_view_for(uint32_t swapchain_index, uint32_t base_layer, uint32_t layer_count,
        uint32_t base_mip, uint32_t mip_count) const;

    uint32_t attachment_kind() const { return m_kind; }
    uint32_t mip_level_count() const { return m_mip_levels; }
    VkImageView depth_view() const { return m_depth_view; }
    gfx_vk_logical_device* vk_device() const;

    // After the image got memory: size, view, layout and handle copied into the bindable state; depth formats
    // get a depth-only view that becomes the bound view, so that sampling reads depth alone. The thread that
    // gave the image its memory (a pool worker for an asynchronous commit).
    void finish_storage(gfx_vk_image* image);

protected:
    uint32_t m_kind = gfx_vk_attachment_image;
    uint32_t m_mip_levels = 1;
    VkImageView m_depth_view = VK_NULL_HANDLE; // owned
};

// An attachment that owns its image.
class gfx_vk_image_attachment final : public gfx_vk_framebuffer_attachment {
public:
    gfx_vk_image_attachment(gfx_vk_logical_device* device, std::string_view name, const gfx_texture_desc& desc);
    ~gfx_vk_image_attachment() override;

    bool has_storage() const override;
    // Not supported: fatal.
    void* share_image() override;
    VkImageView get_image_view() const override;
    void allocate_storage(const UTL_group_handle* group) override;
    gfx_vk_image* get_image() const override { return m_image.get(); }
    gfx_vk_image* get_image_for(uint32_t) const override { return m_image.get(); }

private:
    gfx_object_handle<gfx_vk_image> m_image;
};

// The views one pass renders through.
struct gfx_vk_framebuffer_view_set {
    std::array<VkImageView, k_gfx_max_color_attachments> color {}; // in attachment order
    std::array<VkImageView, k_gfx_max_color_attachments> resolve {}; // multisampled framebuffers only
    VkImageView depth = VK_NULL_HANDLE;
};

class gfx_vk_framebuffer final : public gfx_framebuffer {
public:
    // Makes (or takes) the attachments the description names; no memory and no views yet. Two swapchain
    // attachments in one description are fatal.
    gfx_vk_framebuffer(gfx_vk_logical_device* device, std::string_view name, const gfx_framebuffer_desc& desc);
    // The owned views go to deferred destruction.
    ~gfx_vk_framebuffer() override;

    gfx_framebuffer_attachment* get_attachment(uint32_t index) const override;
    gfx_framebuffer_attachment* get_depth_attachment() const override { return m_depth.get(); }
    gfx_framebuffer_attachment* get_color_attachment(uint32_t index) const override;
    void make_available_for_consumption() override;

    // What a storage provider's commit does for a framebuffer: memory for every image attachment (at once, or
    // counted by the group), then the view sets of every swapchain image.
    void commit_storage(const UTL_group_handle* group);
    // Builds the view sets of one swapchain image (index 0 without a swapchain attachment).
    void build_view_sets(uint32_t swapchain_index);
    // The view set a pass renders through: layer (-1 counts as 0) and mip, plus the current swapchain image's run.
    // Null when the sets are not built or the index is out of range.
    [[nodiscard]] const gfx_vk_framebuffer_view_set* find_view_set(int32_t layer, uint32_t mip) const;

    const gfx_framebuffer_desc& desc() const { return m_desc; }
    gfx_vk_framebuffer_attachment* swapchain_attachment() const { return m_swapchain_attachment; }
    gfx_vk_framebuffer_attachment* color_attachment(uint32_t index) const;
    gfx_vk_framebuffer_attachment* resolve_attachment(uint32_t index) const;
    gfx_vk_framebuffer_attachment* depth_attachment() const { return m_depth.get(); }
    uint32_t color_count() const { return m_color_count; }
    uint32_t resolve_count() const { return m_resolve_count; }
    uint32_t layers() const { return m_layers; }
    uint32_t mip_levels() const { return m_mip_levels; }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    bool multisampled() const { return m_multisampled; }
    bool per_layer_views() const { return m_desc.layered != 0; }
    bool per_mip_views() const { return m_desc.mipmapped != 0; }
    uint32_t views_per_swapchain_image() const { return m_views_per_swapchain_image; }
    const std::vector<gfx_vk_framebuffer_view_set>& view_sets() const { return m_view_sets; }
    size_t owned_view_count() const { return m_owned_views.size(); }

private:
    gfx_object_handle<gfx_vk_framebuffer_attachment> make_attachment(const gfx_framebuffer_attachment_desc& record);
    void take_size(gfx_vk_framebuffer_attachment* attachment, bool take_mips);
    VkImageView own_view(VkImageView view);

    gfx_framebuffer_desc m_desc;
    gfx_vk_framebuffer_attachment* m_swapchain_attachment = nullptr; // one of the attachments below
    uint32_t m_views_per_swapchain_image = 0;
    uint32_t m_layers = 0;
    uint32_t m_mip_levels = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    bool m_multisampled = false;
    std::vector<gfx_vk_framebuffer_view_set> m_view_sets;
    std::vector<VkImageView> m_owned_views;
    std::array<gfx_object_handle<gfx_vk_framebuffer_attachment>, k_gfx_max_color_attachments> m_color;
    std::array<gfx_object_handle<gfx_vk_framebuffer_attachment>, k_gfx_max_color_attachments> m_resolve;
    gfx_object_handle<gfx_vk_framebuffer_attachment> m_depth;
    uint32_t m_color_count = 0;
    uint32_t m_resolve_count = 0;
};

// The framebuffer factory's operations, which the device forwards here. create_framebuffer hands the framebuffer
// to the provider when one is given, else commits its storage at once.
[[nodiscard]] gfx_object_handle<gfx_framebuffer> gfx_vk_create_framebuffer(gfx_vk_logical_device* device,
    const gfx_framebuffer_desc& desc, gfx_storage_provider* provider, std::string_view name);
[[nodiscard]] gfx_object_handle<gfx_framebuffer_attachment> gfx_vk_create_sampled_attachment(
    gfx_vk_logical_device* device, const gfx_texture_desc& desc, const gfx_sampler_desc& sampler,
    std::string_view name);
[[nodiscard]] gfx_object_handle<gfx_framebuffer_attachment> gfx_vk_create_attachment(
    gfx_vk_logical_device* device, const gfx_texture_desc& desc, std::string_view name);
