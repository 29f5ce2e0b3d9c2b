/*
 * Records Vulkan dynamic rendering into a command buffer by two routes: a prepared pass combined
 * with a framebuffer, or a plain description of images. On both routes begin queues layout
 * transitions, flushes them as barriers and only then starts rendering, while end closes rendering
 * and moves stored attachments on to layouts that shaders can read. The routes share the layout
 * each image tracks for itself: every transition takes it as the old layout, so a command that
 * changes a layout directly must also update the tracked value. Queued transitions and directly
 * recorded commands mix here, so the queue is flushed before a command that depends on it. Neither
 * route remembers its targets, so end needs the same framebuffer or description that begin was
 * given.
 */
#include "core/gfx/Vulkan/gfx_vk_render_pass.h"

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_depth_probe.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_texture.h"

#include <algorithm>

namespace {

// Tests the numeric code of the format, so it depends on the order of the enum's values:
// renumbering them silently changes the result. Codes 4 and 5 pass both this test and the stencil
// test, 1 to 3 and 39 pass only this one.
bool rp_format_has_depth(gfx_render_surface_format format)
{
    const uint8_t code = static_cast<uint8_t>(format);
    return (code >= 1 && code <= 5) || code == 39;
}

// Codes 6, 37 and 38 pass here but not in the depth test, so a pass can have stencil without
// depth. Callers must therefore check the two aspects separately.
bool rp_format_has_stencil(gfx_render_surface_format format)
{
    const uint8_t code = static_cast<uint8_t>(format);
    return (code >= 4 && code <= 6) || code == 37 || code == 38;
}

// Load kinds 0 and 1 do not read the old contents, so the transition before rendering may discard them.
bool rp_load_discards(uint32_t load_kind) { return load_kind == gfx_load_dont_care || load_kind == gfx_load_clear; }

// The defaults span the whole image, so passing {} as a range means every mip level and every
// layer.
struct rp_image_range {
    uint32_t base_mip = 0;
    uint32_t mip_count = VK_REMAINING_MIP_LEVELS;
    uint32_t base_layer = 0;
    uint32_t layer_count = VK_REMAINING_ARRAY_LAYERS;
};

// Queues a layout change that starts from the layout the image tracks at the time of the call.
// With discard set the old contents may be lost, so it may only be set when nothing in the range
// is still needed. Commands that rely on the new layout need flush_barriers first.
void rp_transition_image(
    gfx_vk_command_buffer& buffer, gfx_vk_image& image, VkImageLayout layout, const rp_image_range& range, bool discard)
{
    gfx_vk_image_transition request;
    request.old_layout = image.layout();
    request.new_layout = layout;
    request.base_mip_level = range.base_mip;
    request.mip_level_count = range.mip_count;
    request.base_array_layer = range.base_layer;
    request.array_layer_count = range.layer_count;
    image.transition(&buffer, request, discard);
}

// Lets callers pass an absent attachment straight through: null in gives null out, and the callers
// test only the resulting image.
gfx_vk_image* rp_attachment_image(gfx_vk_framebuffer_attachment* attachment)
{
    return attachment ? attachment->get_image() : nullptr;
}

// Zero filling gives a null view and no resolve mode. Vulkan treats an attachment with a null view
// as unused, so such a record can stand in a gap of the colour list.
VkRenderingAttachmentInfo rp_empty_attachment_info()
{
    VkRenderingAttachmentInfo info {};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    return info;
}

// Records one barrier immediately, without going through the buffer's queue, and leaves the
// image's tracked layout alone, which the caller has to update. It covers all layers and only the
// colour aspect, so it does not suit depth images. Empty stage masks are replaced by top or bottom
// of pipe because vkCmdPipelineBarrier does not generally accept a zero mask.
void rp_record_barrier(gfx_vk_command_buffer& buffer, VkImage image, VkImageLayout from, VkImageLayout to,
    uint32_t base_mip, uint32_t mip_count, VkPipelineStageFlags source_stages, VkPipelineStageFlags destination_stages,
    VkAccessFlags source_access, VkAccessFlags destination_access)
{
    VkImageMemoryBarrier barrier {};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = destination_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, base_mip, mip_count, 0, VK_REMAINING_ARRAY_LAYERS };
    buffer.functions().vkCmdPipelineBarrier(buffer.vk_command_buffer(),
        source_stages != 0 ? source_stages : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
        destination_stages != 0 ? destination_stages : VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT), 0, 0,
        nullptr, 0, nullptr, 1, &barrier);
}

} // namespace

// The pass constructor calls this for its attachments, so an unknown kind aborts when the pass is
// created rather than when it is begun.
VkAttachmentLoadOp gfx_vk_load_op(uint32_t kind)
{
    switch (kind) {
    case gfx_load_dont_care:
        return VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    case gfx_load_clear:
        return VK_ATTACHMENT_LOAD_OP_CLEAR;
    case gfx_load_load:
        return VK_ATTACHMENT_LOAD_OP_LOAD;
    default:
        GFX_ABORT("Unknown attachment load up");
    }
}

// Both storing kinds give the same Vulkan operation. They differ only in what the end steps do
// afterwards: colour is made readable by shaders only for gfx_store_store.
VkAttachmentStoreOp gfx_vk_store_op(uint32_t kind)
{
    switch (kind) {
    case gfx_store_dont_care:
        return VK_ATTACHMENT_STORE_OP_DONT_CARE;
    case gfx_store_store:
    case gfx_store_store_for_read:
        return VK_ATTACHMENT_STORE_OP_STORE;
    default:
        GFX_ABORT("Unknown attachment load up");
    }
}

// Each side is halved with rounding down and stops at 1. For example, 10x5 with 4 levels gives
// 5x2, 2x1 and 1x1. Blits are not allowed inside rendering, so this must run after
// vkCmdEndRendering.
void gfx_vk_generate_mip_chain(
    gfx_vk_command_buffer& buffer, gfx_vk_image& image, uint32_t width, uint32_t height, uint32_t levels)
{
    // Earlier transitions of this image must be recorded before the chain's own barriers.
    buffer.flush_barriers();
    // With at least one level, levels - 1 below cannot wrap around. A single level skips the loop
    // and only passes through the layout changes.
    levels = std::max(levels, 1u);
    const VkImage handle = image.image();
    const gfx_vk_layout_access from = gfx_vk_layout_access_of(image.layout());
    const gfx_vk_layout_access to_destination = gfx_vk_layout_access_of(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Moves level 0 along with the others although it is never written here, so that each level
    // starts the loop in the same layout. Its contents survive because the barrier names the
    // image's real current layout as the old one.
    rp_record_barrier(buffer, handle, image.layout(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_REMAINING_MIP_LEVELS,
        from.source_stages, to_destination.destination_stages, from.source_access, to_destination.destination_access);

    constexpr VkAccessFlags transfer_access = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    // Each level becomes a source once it is written; every layer moves with it, so the whole image is in
    // TRANSFER_SRC for the last barrier (only layer 0 is blitted).
    const auto level_to_source = [&](uint32_t level) {
        rp_record_barrier(buffer, handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            level, 1, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, transfer_access, transfer_access);
    };
    int32_t source_width = int32_t(std::max(width, 1u));
    int32_t source_height = int32_t(std::max(height, 1u));
    for (uint32_t level = 1; level < levels; ++level) {
        // The previous level must be finished before it is read: this barrier makes the blit that
        // wrote it visible to the blit below.
        level_to_source(level - 1);
        // A side of 1 stays 1 instead of becoming 0, which would make an empty blit region. A 4x1
        // level is therefore followed by 2x1 and then 1x1.
        const int32_t next_width = source_width >= 2 ? source_width / 2 : source_width;
        const int32_t next_height = source_height >= 2 ? source_height / 2 : source_height;
        VkImageBlit blit {};
        blit.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 0, 1 };
        blit.srcOffsets[1] = { source_width, source_height, 1 };
        blit.dstSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1 };
        blit.dstOffsets[1] = { next_width, next_height, 1 };
        buffer.functions().vkCmdBlitImage(buffer.vk_command_buffer(), handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        source_width = next_width;
        source_height = next_height;
    }
    // No blit reads the last level, but the closing barrier names one old layout for all levels,
    // so this one has to match the rest.
    level_to_source(levels - 1);

    const gfx_vk_layout_access from_source = gfx_vk_layout_access_of(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const gfx_vk_layout_access to_shader = gfx_vk_layout_access_of(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    rp_record_barrier(buffer, handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0,
        VK_REMAINING_MIP_LEVELS, from_source.source_stages, to_shader.destination_stages, from_source.source_access,
        to_shader.destination_access);
    // The barriers above bypassed the image's own transition call, so the tracked layout is set by
    // hand. Without this the next transition would start from a layout the image has already left.
    image.set_layout(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Translates the parts of the description that do not depend on a framebuffer. Views, clear values
// and resolve targets are filled in by begin on copies of these records. A sample count of 0 is
// taken as 1.
gfx_vk_render_pass::gfx_vk_render_pass(
    gfx_vk_logical_device* device, const gfx_render_pass_desc& desc, std::string_view name)
    : gfx_render_pass(device, desc, name)
    , m_samples(std::max(desc.samples, 1u))
{
    m_rendering_info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    m_depth_info = rp_empty_attachment_info();
    m_stencil_info = rp_empty_attachment_info();
    m_begun_depth = rp_empty_attachment_info();
    m_begun_stencil = rp_empty_attachment_info();
    for (uint32_t slot = 0; slot < k_gfx_max_color_attachments; ++slot) {
        const gfx_render_pass_color_attachment& color = desc.color[slot];
        if (color.format == gfx_render_surface_format::none)
            continue;
        VkRenderingAttachmentInfo info = rp_empty_attachment_info();
        info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        info.loadOp = gfx_vk_load_op(color.load_op);
        info.storeOp = gfx_vk_store_op(color.store_op);
        // Only the mode and layout of the resolve are prepared here. Whether it takes place during
        // rendering is decided in begin, which can set the mode back to none.
        if (m_samples > 1 && color.resolve) {
            info.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
            info.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
        // The two lists grow together, so m_color_slots[i] always names the description slot of
        // record i. With formats in slots 0 and 2 only, there are two records and the slots are
        // {0, 2}.
        m_color_attachments.push_back(info);
        m_color_slots.push_back(slot);
    }
    if (rp_format_has_depth(desc.depth_format)) {
        // Depth that is sampled during the pass needs a read-only layout, since the same image is
        // attached and read by shaders at once. Nothing writes it then, so the store operation is
        // NONE.
        m_depth_info.imageLayout = desc.depth_sampled ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                      : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        m_depth_info.loadOp = gfx_vk_load_op(desc.depth_load_op);
        m_depth_info.storeOp = desc.depth_sampled ? VK_ATTACHMENT_STORE_OP_NONE : gfx_vk_store_op(desc.depth_store_op);
        m_has_depth = true;
    }
    // Not an alternative to the depth branch: a combined format fills both records, each with its
    // own load and store operations.
    if (rp_format_has_stencil(desc.depth_format)) {
        m_stencil_info.imageLayout = desc.stencil_sampled ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                          : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        m_stencil_info.loadOp = gfx_vk_load_op(desc.stencil_load_op);
        m_stencil_info.storeOp
            = desc.stencil_sampled ? VK_ATTACHMENT_STORE_OP_NONE : gfx_vk_store_op(desc.stencil_store_op);
        m_has_stencil = true;
    }
}

// Works on copies of the prepared records, so one pass can be begun again with another
// framebuffer, layer or clear value. The copies are members that the next begin overwrites, along
// with the rendering info that points to them.
void gfx_vk_render_pass::begin(gfx_vk_command_buffer& buffer, gfx_vk_framebuffer& framebuffer, bool bridge,
    const gfx_render_pass_begin_desc& begin)
{
    // The view set must exist for exactly this layer and mip level. A missing one is fatal,
    // because there would be nothing to render into.
    const gfx_vk_framebuffer_view_set* views = framebuffer.find_view_set(begin.layer, begin.mip_level);
    if (!views)
        GFX_ABORT("Framebuffer %s has no views for layer %d, mip %u", framebuffer.name().c_str(), begin.layer,
            begin.mip_level);
    // A non-zero kind asks for the resolve to be left to the end step.
    const bool manual_resolve = begin.kind != gfx_pass_plain && m_samples != 1;
    rp_image_range range;
    // The layer is signed, and negative values count as layer 0. Layer 3 with per-layer views
    // gives base 3 and count 1; without per-layer views the range runs from the base layer to the
    // last one.
    range.base_layer = begin.layer > 0 ? uint32_t(begin.layer) : 0;
    range.layer_count = framebuffer.per_layer_views() ? 1 : VK_REMAINING_ARRAY_LAYERS;
    range.base_mip = begin.mip_level;
    range.mip_count = framebuffer.per_mip_views() ? 1 : VK_REMAINING_MIP_LEVELS;

    m_begun_colors.assign(m_color_attachments.begin(), m_color_attachments.end());
    for (uint32_t i = 0; i < m_begun_colors.size(); ++i) {
        VkRenderingAttachmentInfo& info = m_begun_colors[i];
        // Two kinds of index meet here: the description is looked up by slot, while the
        // framebuffer, its views and the clear colours use the record index i. With slots {0, 2},
        // record 1 reads desc().color[2] but clear_colors[1].
        const gfx_render_pass_color_attachment& record = desc().color[m_color_slots[i]];
        gfx_vk_framebuffer_attachment* color = framebuffer.color_attachment(i);
        gfx_vk_framebuffer_attachment* resolve = framebuffer.resolve_attachment(i);
        if (bridge) {
            // Resuming has to bring back what was drawn before the break, so even an attachment
            // prepared with a clear is loaded. That works only if the contents were stored when
            // the pass was left, hence the assertion.
            info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            GFX_ASSERT_MSG(m_color_attachments[i].storeOp == VK_ATTACHMENT_STORE_OP_STORE,
                "Attachment store operation must be STORE for bridge support");
        } else {
            std::copy(begin.clear_colors[i], begin.clear_colors[i] + 4, info.clearValue.color.float32);
        }
        // A pass may have more colour records than the framebuffer has colour attachments. The
        // extra ones get a null view, and writes to them are dropped.
        info.imageView = i < framebuffer.color_count() ? views->color[i] : VK_NULL_HANDLE;
        bool resolves_in_rendering = false;
        // The prepared resolve stays on only if it is not left to the end step, a resolve
        // attachment exists and the framebuffer is multisampled. Otherwise the mode has to go back
        // to none, since an active mode without a valid resolve view is not allowed.
        if (info.resolveMode != VK_RESOLVE_MODE_NONE) {
            if (manual_resolve || !resolve || !framebuffer.multisampled()) {
                info.resolveMode = VK_RESOLVE_MODE_NONE;
                info.resolveImageView = VK_NULL_HANDLE;
            } else {
                info.resolveImageView = views->resolve[i];
                resolves_in_rendering = true;
            }
        }
        // A bridge begin changes no layouts, so its images must already be in the layouts named in
        // the records.
        if (bridge)
            continue;
        if (gfx_vk_image* image = rp_attachment_image(color))
            rp_transition_image(
                buffer, *image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range, rp_load_discards(record.load_op));
        // The resolve target is written whole by rendering: its old contents never matter.
        if (resolves_in_rendering) {
            if (gfx_vk_image* image = rp_attachment_image(resolve))
                rp_transition_image(buffer, *image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range, true);
        }
    }

    gfx_vk_image* depth_image = rp_attachment_image(framebuffer.depth_attachment());
    // Starts as the whole depth image and narrows only if that image has several layers. When
    // layer 3 of the colour image is rendered with a single-layer depth image, the range stays at
    // layer 0, as layer 3 does not exist there.
    rp_image_range depth_range;
    if (depth_image && framebuffer.per_layer_views() && depth_image->array_layer_count() > 1) {
        depth_range.base_layer = range.base_layer;
        depth_range.layer_count = 1;
    }
    const auto prepare_depth = [&](const VkRenderingAttachmentInfo& prepared, VkRenderingAttachmentInfo& info,
                                   uint32_t load_kind, bool record_transition) {
        info = prepared;
        if (bridge)
            info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        // Depth is reversed, so a requested clear depth of 0 is written as 1 and a requested 1 as
        // 0.
        info.clearValue.depthStencil.depth = 1.0f - begin.clear_depth;
        info.clearValue.depthStencil.stencil = begin.clear_stencil;
        info.imageView = views->depth;
        if (!bridge && record_transition && depth_image)
            rp_transition_image(buffer, *depth_image, info.imageLayout, depth_range, rp_load_discards(load_kind));
    };
    if (m_has_depth)
        prepare_depth(m_depth_info, m_begun_depth, desc().depth_load_op, true);
    // Both aspects live in the one depth image, which the depth call has already moved. Stencil
    // asks for the transition itself only when the pass has no depth.
    if (m_has_stencil)
        prepare_depth(m_stencil_info, m_begun_stencil, desc().stencil_load_op, !m_has_depth);

    if (bridge) {
        constexpr VkAccessFlags all_memory = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        buffer.add_memory_barrier(
            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, all_memory, all_memory);
    }
    // Layout changes cannot be recorded once dynamic rendering has begun, so everything queued
    // above has to go out now.
    buffer.flush_barriers();

    m_rendering_info = {};
    m_rendering_info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    // A render size of 0 stands for the full size of the framebuffer. Width and height are decided
    // separately.
    m_rendering_info.renderArea.extent.width = begin.render_width != 0 ? begin.render_width : framebuffer.width();
    m_rendering_info.renderArea.extent.height = begin.render_height != 0 ? begin.render_height : framebuffer.height();
    // Per-layer views expose one layer each, so one layer is rendered whatever layer was picked.
    // Otherwise the framebuffer's count is used, raised to at least 1 because Vulkan needs a
    // non-zero count when no view mask is set.
    m_rendering_info.layerCount = framebuffer.per_layer_views() ? 1 : std::max(framebuffer.layers(), 1u);
    m_rendering_info.colorAttachmentCount = uint32_t(m_begun_colors.size());
    m_rendering_info.pColorAttachments = m_begun_colors.data();
    m_rendering_info.pDepthAttachment = m_has_depth ? &m_begun_depth : nullptr;
    m_rendering_info.pStencilAttachment = m_has_stencil ? &m_begun_stencil : nullptr;
    buffer.functions().vkCmdBeginRendering(buffer.vk_command_buffer(), &m_rendering_info);
}

void gfx_vk_render_pass::end(gfx_vk_command_buffer& buffer, gfx_vk_framebuffer& framebuffer,
    const gfx_render_pass_begin_desc& begin, bool end_rendering)
{
    // If end_rendering is false, rendering must already have been ended on this buffer, because
    // the resolves, blits and layout changes below are not allowed inside it.
    if (end_rendering)
        buffer.functions().vkCmdEndRendering(buffer.vk_command_buffer());

    rp_image_range range;
    range.base_layer = begin.layer > 0 ? uint32_t(begin.layer) : 0;
    range.layer_count = framebuffer.per_layer_views() ? 1 : VK_REMAINING_ARRAY_LAYERS;
    range.base_mip = begin.mip_level;
    range.mip_count = framebuffer.per_mip_views() ? 1 : VK_REMAINING_MIP_LEVELS;

    // Images are only collected in the loop. Their mip chains are generated afterwards, when the
    // resolves that fill level 0 have been recorded.
    boost::container::small_vector<gfx_vk_image*, k_gfx_max_color_attachments> mip_chains;
    for (uint32_t i = 0; i < m_color_attachments.size(); ++i) {
        const gfx_render_pass_color_attachment& record = desc().color[m_color_slots[i]];
        gfx_vk_image* color = rp_attachment_image(framebuffer.color_attachment(i));
        gfx_vk_image* resolve = rp_attachment_image(framebuffer.resolve_attachment(i));
        const bool wants_mips = record.store_op == gfx_store_store && record.mipmapped;
        if (m_samples > 1 && record.resolve && color && resolve) {
            rp_transition_image(buffer, *color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, {}, false);
            // The old contents of the resolve image are not needed, and an undefined old layout
            // allows the transition to drop them. This must come before the transition, which
            // reads the tracked layout.
            resolve->set_layout(VK_IMAGE_LAYOUT_UNDEFINED);
            rp_transition_image(buffer, *resolve, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, {}, false);
            // vkCmdResolveImage is recorded directly, so both queued transitions have to be in the
            // command buffer before it.
            buffer.flush_barriers();
            VkImageResolve region {};
            region.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
            region.dstSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
            // The region is the full size of the resolve image, not the render area given to
            // begin.
            region.extent = { resolve->desc().width, resolve->desc().height, 1 };
            buffer.functions().vkCmdResolveImage(buffer.vk_command_buffer(), color->image(),
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, resolve->image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                &region);
            if (wants_mips)
                mip_chains.push_back(resolve);
        } else if (wants_mips && (resolve || color)) {
            // Without a resolve command here, the chain still prefers the resolve image when there
            // is one and falls back to the colour image.
            mip_chains.push_back(resolve ? resolve : color);
        }
    }

    gfx_vk_image* depth_image = rp_attachment_image(framebuffer.depth_attachment());
    // Both storing kinds make depth readable, unlike colour, where only gfx_store_store does.
    if (m_has_depth && desc().depth_store_op != gfx_store_dont_care && depth_image) {
        // The range built for the colour images may name a layer or mip level that a single-layer
        // depth image lacks. Such an image is moved at mip 0 from layer 0, whatever begin.layer
        // says.
        rp_image_range depth_range = range;
        if (depth_image->array_layer_count() <= 1) {
            depth_range = {};
            depth_range.mip_count = 1;
        }
        rp_transition_image(buffer, *depth_image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, depth_range, false);
    }
    buffer.flush_barriers();
    for (gfx_vk_image* image : mip_chains)
        gfx_vk_generate_mip_chain(buffer, *image, image->desc().width, image->desc().height, image->mip_level_count());

    // Called on every end, also when the framebuffer has no depth image and the pointer is null.
    // The flush above has already recorded the depth transition by then.
    gfx_vk_depth_probe_end_pass(&buffer, depth_image);

    // This comes last because the resolves and mip chains start from the layouts that rendering
    // left behind. Where a resolve image exists, it is the one made readable, and the multisampled
    // colour image is not moved here.
    for (uint32_t i = 0; i < m_color_attachments.size(); ++i) {
        if (desc().color[m_color_slots[i]].store_op != gfx_store_store)
            continue;
        gfx_vk_image* resolve = rp_attachment_image(framebuffer.resolve_attachment(i));
        gfx_vk_image* target = resolve ? resolve : rp_attachment_image(framebuffer.color_attachment(i));
        if (target)
            rp_transition_image(buffer, *target, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, range, false);
    }
    buffer.flush_barriers();
}

gfx_object_handle<gfx_render_pass> gfx_vk_create_render_pass(
    gfx_vk_logical_device* device, const gfx_render_pass_desc& desc, std::string_view name)
{
    return gfx_object_handle<gfx_render_pass>(new gfx_vk_render_pass(device, desc, name));
}

// Direct rendering.

namespace {

// One image of a rendering description as rendering sees it: the image whose layouts change, the view rendering
// writes through, and whether the view covers the whole image (otherwise the contents outside it must stay).
struct rp_rendering_target {
    gfx_vk_image* image = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    bool partial = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t layers = 1;
};

// Gathers what begin needs from any of the three kinds of bindable image. The image and view can
// be null, which rp_transition_target tolerates; an unknown kind is fatal.
rp_rendering_target rp_resolve_rendering_target(gfx_bindable_image* bindable)
{
    rp_rendering_target target;
    const gfx_texture_desc& desc = bindable->desc();
    target.width = desc.width;
    target.height = desc.height;
    // Cube descriptions count whole cubes, while rendering counts faces: a cube array with 2
    // layers gives 12. A count of 0 becomes 1. Texture views replace this value with their own
    // layer count below.
    target.layers
        = std::max(desc.type == texture_cube || desc.type == texture_cube_array ? desc.layers * 6 : desc.layers, 1u);
    switch (bindable->kind()) {
    case gfx_bindable_image::kind_texture:
        target.image = gfx_vk_resolve_image(bindable);
        target.view = target.image ? target.image->image_view() : VK_NULL_HANDLE;
        break;
    case gfx_bindable_image::kind_view: {
        // Layout changes apply to the viewed texture's image; rendering writes through the view's own view.
        target.image = gfx_vk_resolve_image(bindable);
        target.view = reinterpret_cast<VkImageView>(bindable->m_view_handle);
        const auto* view = static_cast<const gfx_texture_view*>(bindable);
        const gfx_texture_desc& texture = view->texture()->desc();
        const uint32_t full_levels = gfx_mip_chain_length(std::max(texture.width, texture.height));
        // Transitions on this route cover the whole image, so discarding through a narrow view
        // would destroy layers or levels outside it. A view of layer 2 alone is partial, and so is
        // one showing only level 0 of a mipmapped texture with a longer chain.
        target.partial = view->base_layer() > 0 || view->base_level() > 0
            || view->layer_count() < gfx_texture_image_layers(texture)
            || (texture.mipmapped && view->level_count() < full_levels);
        target.layers = std::max(view->layer_count(), 1u);
        break;
    }
    case gfx_bindable_image::kind_framebuffer_attachment:
        target.image = static_cast<gfx_vk_framebuffer_attachment*>(bindable)->get_image();
        target.view = target.image ? target.image->image_view() : VK_NULL_HANDLE;
        break;
    default:
        GFX_ABORT("Unknown image type");
    }
    return target;
}

// The end step needs only the image, not a view or size. It may return null, which the callers
// skip.
gfx_vk_image* rp_layout_image(gfx_bindable_image* bindable)
{
    switch (bindable->kind()) {
    case gfx_bindable_image::kind_texture:
    case gfx_bindable_image::kind_view:
        return gfx_vk_resolve_image(bindable);
    case gfx_bindable_image::kind_framebuffer_attachment:
        return static_cast<gfx_vk_framebuffer_attachment*>(bindable)->get_image();
    default:
        GFX_ABORT("Unsupported image type");
    }
}

// Each field begins at the largest value, so the first target always replaces it and later ones
// can only shrink it. Targets of 1920x1080 with 1 layer and 1024x2048 with 6 layers give 1024x1080
// with 1 layer.
struct rp_render_extent {
    uint32_t width = ~0u;
    uint32_t height = ~0u;
    uint32_t layers = ~0u;

    void limit(const rp_rendering_target& target)
    {
        width = std::min(width, target.width);
        height = std::min(height, target.height);
        layers = std::min(layers, target.layers);
    }
};

// Takes the load kind from the description and handles resume itself. A clear normally lets the
// old contents go, but on resume it has become a load and they must stay. A partial view never
// discards, whatever the load kind.
void rp_transition_target(gfx_vk_command_buffer& buffer, const rp_rendering_target& target, VkImageLayout layout,
    uint32_t load_kind, bool resume)
{
    if (!target.image)
        return;
    const bool discard
        = !target.partial && (load_kind == gfx_load_dont_care || (load_kind == gfx_load_clear && !resume));
    rp_transition_image(buffer, *target.image, layout, {}, discard);
}

} // namespace

// Load and store kinds, clear values and sizes are left out, so descriptions that differ only in
// those give equal keys. Colours keep their slot numbers, absent images leave the key's defaults
// in place, and a sample count of 0 is entered as 1.
gfx_rendering_desc gfx_vk_rendering_key(const gfx_vk_rendering_desc& desc)
{
    gfx_rendering_desc key;
    for (uint32_t i = 0; i < k_gfx_max_color_attachments; ++i) {
        if (gfx_bindable_image* image = desc.color[i].image) {
            key.color_formats[i] = static_cast<uint8_t>(image->desc().format);
            key.color_samples[i] = static_cast<uint8_t>(std::max(image->desc().samples, 1u));
        }
    }
    if (desc.depth.image) {
        key.depth_format = static_cast<uint8_t>(desc.depth.image->desc().format);
        key.depth_samples = static_cast<uint8_t>(std::max(desc.depth.image->desc().samples, 1u));
    }
    if (desc.stencil.image) {
        key.stencil_format = static_cast<uint8_t>(desc.stencil.image->desc().format);
        key.stencil_samples = static_cast<uint8_t>(std::max(desc.stencil.image->desc().samples, 1u));
    }
    key.y_up = desc.y_flip == 1;
    key.depth_sampled = desc.depth_read_only;
    key.stencil_sampled = desc.stencil_read_only;
    key.timing_marks = desc.timing_marks;
    return key;
}

gfx_viewport gfx_vk_dynamic_rendering::begin(
    gfx_vk_command_buffer& buffer, const gfx_vk_rendering_desc& desc, bool resume)
{
    // Only a clear changes on resume; the other kinds pass through as they are.
    const auto load_kind = [resume](uint32_t kind) { return resume && kind == gfx_load_clear ? gfx_load_load : kind; };
    rp_render_extent extent;
    // Colour attachments keep their locations: a gap stays as an attachment without a view.
    uint32_t color_count = 0;
    // The count is the last used slot plus one. With images in slots 0 and 2 it is 3, and slot 1
    // keeps its empty record, whereas the render pass route closes such gaps.
    for (uint32_t i = 0; i < k_gfx_max_color_attachments; ++i) {
        if (desc.color[i].image)
            color_count = i + 1;
    }
    boost::container::small_vector<VkRenderingAttachmentInfo, k_gfx_max_color_attachments> colors(
        color_count, rp_empty_attachment_info());
    for (uint32_t i = 0; i < color_count; ++i) {
        const gfx_vk_rendering_color& record = desc.color[i];
        if (!record.image)
            continue;
        const rp_rendering_target target = rp_resolve_rendering_target(record.image);
        VkRenderingAttachmentInfo& info = colors[i];
        info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        info.loadOp = gfx_vk_load_op(load_kind(record.load_op));
        info.storeOp = gfx_vk_store_op(record.store_op);
        std::copy(record.clear_color, record.clear_color + 4, info.clearValue.color.float32);
        info.imageView = target.view;
        // Colour, depth and stencil images limit the render area. Resolve images do not, so they
        // must be at least as large as the area that results.
        extent.limit(target);
        rp_transition_target(buffer, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, record.load_op, resume);
        if (record.resolve_image) {
            const rp_rendering_target resolve = rp_resolve_rendering_target(record.resolve_image);
            info.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
            info.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            info.resolveImageView = resolve.view;
            // The resolve image follows the load kind of its colour attachment when deciding
            // whether its old contents may be dropped.
            rp_transition_target(buffer, resolve, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, record.load_op, resume);
        }
    }

    VkRenderingAttachmentInfo depth = rp_empty_attachment_info();
    VkRenderingAttachmentInfo stencil = rp_empty_attachment_info();
    if (desc.depth.image) {
        const rp_rendering_target target = rp_resolve_rendering_target(desc.depth.image);
        // A single layout describes the access to both aspects of the image, so the two read-only
        // flags are combined into one of four layouts. A read-only aspect can be sampled while the
        // other is still written.
        if (desc.depth_read_only && desc.stencil_read_only)
            depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
        else if (desc.depth_read_only)
            depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL;
        else if (desc.stencil_read_only)
            depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL;
        else
            depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        depth.loadOp = gfx_vk_load_op(load_kind(desc.depth.load_op));
        depth.storeOp = desc.depth_read_only && desc.stencil_read_only ? VK_ATTACHMENT_STORE_OP_NONE
                                                                       : gfx_vk_store_op(desc.depth.store_op);
        depth.clearValue.depthStencil = { 1.0f - desc.depth.clear_depth, desc.depth.clear_stencil };
        depth.imageView = target.view;
        extent.limit(target);
        rp_transition_target(buffer, target, depth.imageLayout, desc.depth.load_op, resume);
    }
    if (desc.stencil.image) {
        const rp_rendering_target target = rp_resolve_rendering_target(desc.stencil.image);
        stencil.imageLayout = desc.stencil_read_only ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                     : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        stencil.loadOp = gfx_vk_load_op(load_kind(desc.stencil.load_op));
        stencil.storeOp = desc.stencil_read_only ? VK_ATTACHMENT_STORE_OP_NONE : gfx_vk_store_op(desc.stencil.store_op);
        stencil.clearValue.depthStencil = { 1.0f - desc.stencil.clear_depth, desc.stencil.clear_stencil };
        stencil.imageView = target.view;
        extent.limit(target);
        // A shared depth and stencil image has already been queued with the depth layout, which
        // also covers the stencil aspect. A second transition would override that choice.
        if (desc.stencil.image != desc.depth.image)
            rp_transition_target(buffer, target, stencil.imageLayout, desc.stencil.load_op, resume);
    }
    buffer.flush_barriers();

    // Without an attachment nothing has limited the extent, and its start value must not become
    // the render area. The returned viewport is then 0 by 0.
    if (extent.width == ~0u)
        extent = { 0, 0, 1 };
    VkRenderingInfo info {};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea.extent = { extent.width, extent.height };
    info.layerCount = extent.layers;
    info.colorAttachmentCount = color_count;
    info.pColorAttachments = colors.data();
    info.pDepthAttachment = desc.depth.image ? &depth : nullptr;
    info.pStencilAttachment = desc.stencil.image ? &stencil : nullptr;
    buffer.functions().vkCmdBeginRendering(buffer.vk_command_buffer(), &info);

    gfx_viewport viewport;
    viewport.width = extent.width;
    viewport.height = extent.height;
    return viewport;
}

// No state is kept between begin and end, so the description decides again which images are
// finished and how. The images must still exist, as their layouts are read and changed here.
void gfx_vk_dynamic_rendering::end(gfx_vk_command_buffer& buffer, const gfx_vk_rendering_desc& desc)
{
    buffer.functions().vkCmdEndRendering(buffer.vk_command_buffer());
    for (const gfx_vk_rendering_color& record : desc.color) {
        if (!record.image || record.store_op != gfx_store_store)
            continue;
        gfx_vk_image* image = rp_layout_image(record.image);
        if (!image)
            continue;
        if (record.generate_mips) {
            // Size and level count come from the underlying image, not from a view, so the chain
            // always starts at level 0 of the full texture. It has to run before the transition
            // below, while level 0 is still in the layout that rendering left.
            gfx_vk_generate_mip_chain(
                buffer, *image, image->desc().width, image->desc().height, image->mip_level_count());
        }
        rp_transition_image(buffer, *image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, {}, false);
    }
    // Depth is made readable under the same store kind as colour and in the same shader layout,
    // while the render pass route uses the read-only depth and stencil layout.
    if (desc.depth.image && desc.depth.store_op == gfx_store_store) {
        if (gfx_vk_image* image = rp_layout_image(desc.depth.image))
            rp_transition_image(buffer, *image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, {}, false);
    }
    buffer.flush_barriers();
}
