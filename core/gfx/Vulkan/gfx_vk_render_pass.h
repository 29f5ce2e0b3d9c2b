#pragma once
// Render passes and direct rendering on Vulkan 1.3 dynamic rendering: there are no VkRenderPass or VkFramebuffer
// objects.
//
// A gfx_vk_render_pass holds the attachment formats and load and store behaviour of a pass as prepared
// VkRenderingAttachmentInfo records. The render pass begin record combines it with a framebuffer's view set and a
// begin description: layout transitions, then vkCmdBeginRendering. The end record ends rendering, resolves
// multisampled colour when asked, generates mips, serves a pending depth probe and makes stored attachments
// readable by shaders. A bridge begin resumes a pass that was left briefly, loading instead of clearing.
//
// Direct rendering (gfx_vk_dynamic_rendering) takes the images themselves (textures, texture views or framebuffer
// attachments) in a gfx_vk_rendering_desc, without a render pass object.
//
// Threads: a pass is immutable after construction except for the records each begin fills in, so it is begun on
// one command buffer at a time, on that buffer's recording thread.

#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_render_pass.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <volk.h>

class gfx_bindable_image;
class gfx_vk_command_buffer;
class gfx_vk_framebuffer;
class gfx_vk_image;
class gfx_vk_logical_device;

// The Vulkan operations of the load and store kinds (0 don't care, 1 clear / store and make readable, 2 load /
// store and keep the attachment layout). Any other kind is fatal ("Unknown attachment load up").
[[nodiscard]] VkAttachmentLoadOp gfx_vk_load_op(uint32_t kind);
[[nodiscard]] VkAttachmentStoreOp gfx_vk_store_op(uint32_t kind);

// Records the mip chain of an image from its level 0, by blits, into the command buffer at once (outside the
// pending batch, which it flushes first): level i - 1 is halved into level i of layer 0, each level moving from
// TRANSFER_DST to TRANSFER_SRC as it becomes a source, and the whole image ends in SHADER_READ_ONLY_OPTIMAL. The
// first barrier starts from the image's tracked layout, which is where the last command left it (the attachment
// layout after rendering, TRANSFER_DST after a resolve). The image then tracks SHADER_READ_ONLY_OPTIMAL.
void gfx_vk_generate_mip_chain(
    gfx_vk_command_buffer& buffer, gfx_vk_image& image, uint32_t width, uint32_t height, uint32_t levels);

class gfx_vk_render_pass final : public gfx_render_pass {
public:
    // Prepares one attachment record per colour slot with a format (in slot order; empty slots are skipped), and
    // the depth and stencil records when the depth format has those aspects.
    gfx_vk_render_pass(gfx_vk_logical_device* device, const gfx_render_pass_desc& desc, std::string_view name);

    // Records the transitions (none for a bridge begin, which loads every attachment and only adds a full memory
    // barrier) and vkCmdBeginRendering into the framebuffer's view set for the begin's layer and mip.
    void begin(gfx_vk_command_buffer& buffer, gfx_vk_framebuffer& framebuffer, bool bridge,
        const gfx_render_pass_begin_desc& begin);
    // With end_rendering, vkCmdEndRendering first; then the resolves, mip chains, the depth probe's copy and the
    // transitions of the stored attachments.
    void end(gfx_vk_command_buffer& buffer, gfx_vk_framebuffer& framebuffer, const gfx_render_pass_begin_desc& begin,
        bool end_rendering);

    uint32_t samples() const { return m_samples; }
    bool has_depth() const { return m_has_depth; }
    bool has_stencil() const { return m_has_stencil; }
    // The prepared records.
    std::span<const VkRenderingAttachmentInfo> color_attachment_infos() const
    {
        return { m_color_attachments.data(), m_color_attachments.size() };
    }
    // The description's colour slot of prepared record i.
    uint32_t color_slot(uint32_t index) const { return m_color_slots[index]; }
    const VkRenderingAttachmentInfo& depth_attachment_info() const { return m_depth_info; }
    const VkRenderingAttachmentInfo& stencil_attachment_info() const { return m_stencil_info; }
    // What the last begin recorded (its records point into this pass).
    const VkRenderingInfo& rendering_info() const { return m_rendering_info; }
    std::span<const VkRenderingAttachmentInfo> begun_color_attachments() const
    {
        return { m_begun_colors.data(), m_begun_colors.size() };
    }
    const VkRenderingAttachmentInfo& begun_depth_attachment() const { return m_begun_depth; }
    const VkRenderingAttachmentInfo& begun_stencil_attachment() const { return m_begun_stencil; }

private:
    uint32_t m_samples = 1;
    bool m_has_depth = false;
    bool m_has_stencil = false;
    VkRenderingInfo m_rendering_info {};
    boost::container::small_vector<VkRenderingAttachmentInfo, k_gfx_max_color_attachments> m_color_attachments;
    boost::container::small_vector<uint32_t, k_gfx_max_color_attachments> m_color_slots;
    VkRenderingAttachmentInfo m_depth_info {};
    VkRenderingAttachmentInfo m_stencil_info {};
    boost::container::small_vector<VkRenderingAttachmentInfo, k_gfx_max_color_attachments> m_begun_colors;
    VkRenderingAttachmentInfo m_begun_depth {};
    VkRenderingAttachmentInfo m_begun_stencil {};
};

// The render-pass factory's operation, which the device forwards here.
[[nodiscard]] gfx_object_handle<gfx_render_pass> gfx_vk_create_render_pass(
    gfx_vk_logical_device* device, const gfx_render_pass_desc& desc, std::string_view name);

// Direct rendering: what a pass renders into without a render pass object.
struct gfx_vk_rendering_color {
    gfx_bindable_image* image = nullptr; // a texture, texture view or framebuffer attachment; null: no attachment
    gfx_bindable_image* resolve_image = nullptr; // or null
    uint32_t load_op = gfx_load_dont_care;
    uint32_t store_op = gfx_store_dont_care;
    float clear_color[4] = {};
    bool generate_mips = false;
};

struct gfx_vk_rendering_depth {
    gfx_bindable_image* image = nullptr;
    uint32_t load_op = gfx_load_dont_care;
    uint32_t store_op = gfx_store_dont_care;
    float clear_depth = 0.0f; // rendering uses reversed depth: the attachment is cleared to 1 - value
    uint8_t clear_stencil = 0;
};

struct gfx_vk_rendering_desc {
    gfx_vk_rendering_color color[k_gfx_max_color_attachments];
    gfx_vk_rendering_depth depth;
    gfx_vk_rendering_depth stencil;
    uint8_t y_flip = 0; // 1: the pass renders with its y axis flipped (top-left origin)
    bool depth_read_only = false;
    bool stencil_read_only = false;
    gfx_pass_timing_marks timing_marks;
};

// The graphics layer's description of the same targets (formats and samples, for the pipeline key).
[[nodiscard]] gfx_rendering_desc gfx_vk_rendering_key(const gfx_vk_rendering_desc& desc);

class gfx_vk_dynamic_rendering {
public:
    // Records the transitions and vkCmdBeginRendering; answers the viewport of the render area (the smallest
    // extent and layer count over the attachments). resume: clears become loads and contents are kept.
    static gfx_viewport begin(gfx_vk_command_buffer& buffer, const gfx_vk_rendering_desc& desc, bool resume);
    // vkCmdEndRendering, the mip chains asked for and the transitions that make stored attachments readable.
    static void end(gfx_vk_command_buffer& buffer, const gfx_vk_rendering_desc& desc);
};
