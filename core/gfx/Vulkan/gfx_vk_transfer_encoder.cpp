/*
 * Records fills, copies and blits into a given gfx_vk_command_buffer together with the barriers
 * they need. An image operation goes through begin_image_operation, which notes the current
 * layouts, moves the images to transfer layouts and flushes; then comes the copy command, then
 * restore_layout, which queues the way back. Buffer writes only gather access bits, which flush
 * turns into one memory barrier while it also sends queued transitions, so a flush must follow the
 * last operation. Images given to add_acquire change queue in two steps: record_releases on the
 * encoder's own buffer, then record_acquires on the target's.
 */
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_event.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_texture.h"

#include <algorithm>

namespace {

// Usage bits that say nothing about where an image rests between uses.
constexpr uint32_t k_restless_usage_bits = gfx_texture_usage_dynamic | gfx_texture_usage_copy_source
    | gfx_texture_usage_copy_destination | gfx_texture_usage_mutable_format | gfx_texture_usage_storage | 0x20u
    | 0x200u;

// A copy addresses one aspect: depth for depth formats (stencil for stencil-only ones), colour for the rest.
VkImageAspectFlags copy_aspect(const gfx_vk_image* image)
{
    // Depth is tested first, so a combined depth-stencil image yields depth alone and its stencil
    // is not copied.
    const VkImageAspectFlags aspects = image->aspect_mask();
    if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT)
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT)
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Size of one mip level, never below 1: 256 at level 3 gives 32, at level 9 gives 0 and so 1. The
// level test avoids shifting a 32-bit value by 32 or more, which is undefined.
uint32_t level_extent(uint32_t size, uint32_t level) { return std::max(1u, level < 32 ? size >> level : 0u); }

// Whole-image transition into a layout; the image's own layout is the old one. Transfer stages are added on both
// sides so the barrier orders the copies even when a layout stands for no stage of its own.
void transition_whole(gfx_vk_command_buffer* buffer, gfx_vk_image* image, VkImageLayout layout)
{
    // An image already in the layout gets no barrier from here; ordering against earlier buffer
    // writes then rests on the memory barrier that flush sends.
    if (image->layout() == layout)
        return;
    gfx_vk_image_transition request;
    request.old_layout = image->layout();
    request.new_layout = layout;
    request.extra_source_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    request.extra_destination_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    // The transition joins the buffer's batch of barriers and reaches the GPU with the next
    // flush_barriers, so a command that depends on it must come after a flush.
    image->transition(buffer, request, false);
}

// Only attachments are made exclusive on a device with several queue families (the others are shared by all
// families), so only they change owner; an ownership transfer of a shared image is invalid.
bool owned_by_one_family(const gfx_vk_image* image)
{
    return (image->desc().usage & gfx_texture_usage_render_target) != 0;
}

using buffer_image_regions = boost::container::small_vector<VkBufferImageCopy, 8>;

// Converts all regions with the same aspect; up to eight fit in the vector's inline storage
// without a heap allocation.
buffer_image_regions make_buffer_image_regions(
    std::span<const gfx_buffer_image_region> regions, VkImageAspectFlags aspect)
{
    buffer_image_regions out;
    for (const gfx_buffer_image_region& region : regions)
        out.push_back(gfx_vk_make_buffer_image_copy(region, aspect));
    return out;
}

} // namespace

// Gives null both for a null image and for one that is no gfx_vk_image_source, since dynamic_cast
// passes null through. The public copy and blit overloads assert on that result.
gfx_vk_image* gfx_vk_resolve_image(gfx_bindable_image* image)
{
    auto* source = dynamic_cast<gfx_vk_image_source*>(image);
    return source ? source->get_vk_image() : nullptr;
}

VkImageLayout gfx_vk_restore_layout_for_usage(uint32_t texture_usage, bool depth_format)
{
    // Only an exact match picks a specialised layout. Sampled plus copy_destination leaves sampled
    // and gives SHADER_READ_ONLY_OPTIMAL; sampled plus render_target matches neither test and
    // falls to GENERAL, as does a usage with no bits left.
    const uint32_t resting = texture_usage & ~k_restless_usage_bits;
    if (resting == gfx_texture_usage_sampled)
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    if (resting == gfx_texture_usage_render_target)
        return depth_format ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                            : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    return VK_IMAGE_LAYOUT_GENERAL;
}

VkBufferImageCopy gfx_vk_make_buffer_image_copy(const gfx_buffer_image_region& region, VkImageAspectFlags aspect)
{
    VkBufferImageCopy copy {};
    copy.bufferOffset = region.buffer_offset;
    // Zero row length and image height tell Vulkan that the buffer data is tightly packed to the
    // image extent, so rows with padding cannot be described here.
    copy.bufferRowLength = 0;
    copy.bufferImageHeight = 0;
    // The final 1 is the layer count: an upload to several array layers needs one region for each
    // layer.
    copy.imageSubresource = { aspect, region.level, region.layer, 1 };
    copy.imageOffset = { region.x, region.y, region.z };
    copy.imageExtent = { region.width, region.height, region.depth };
    return copy;
}

VkImageCopy gfx_vk_make_image_copy(const gfx_image_copy_region& region)
{
    VkImageCopy copy {};
    // Colour is only the default aspect; copy_image_to_image replaces it on both sides with what
    // each image really has.
    copy.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, region.source_level, region.source_layer, region.layer_count };
    copy.srcOffset = { region.source_x, region.source_y, region.source_z };
    copy.dstSubresource
        = { VK_IMAGE_ASPECT_COLOR_BIT, region.destination_level, region.destination_layer, region.layer_count };
    copy.dstOffset = { region.destination_x, region.destination_y, region.destination_z };
    copy.extent = { region.width, region.height, region.depth };
    return copy;
}

// The destination size is that of mip level 0; it is scaled down here to the region's destination
// level before the box is computed.
VkImageBlit gfx_vk_make_image_blit(const gfx_image_blit_region& region, uint32_t destination_width,
    uint32_t destination_height, uint32_t destination_depth)
{
    VkImageBlit blit {};
    blit.srcSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, region.source_level, region.source_layer, region.layer_count };
    blit.srcOffsets[0] = { region.source_x, region.source_y, region.source_z };
    // Vulkan takes two corners rather than an extent, the second one exclusive: source_x 16 with
    // source_width 64 gives 16 and 80.
    blit.srcOffsets[1] = { region.source_x + int32_t(region.source_width),
        region.source_y + int32_t(region.source_height), region.source_z + int32_t(region.source_depth) };
    blit.dstSubresource
        = { VK_IMAGE_ASPECT_COLOR_BIT, region.destination_level, region.destination_layer, region.layer_count };
    // The box is worked out against the level being written: a destination 1024 wide gives 256 at
    // level 2.
    const gfx_blit_box box = gfx_blit_destination_box(region, level_extent(destination_width, region.destination_level),
        level_extent(destination_height, region.destination_level),
        level_extent(destination_depth, region.destination_level));
    blit.dstOffsets[0] = { box.x0, box.y0, box.z0 };
    blit.dstOffsets[1] = { box.x1, box.y1, box.z1 };
    return blit;
}

gfx_vk_transfer_encoder::gfx_vk_transfer_encoder(gfx_vk_command_buffer* buffer)
    : m_buffer(buffer)
{
    GFX_ASSERT(buffer != nullptr);
    if (gfx_vk_checkpoint_allocator* checkpoints = m_buffer->checkpoints())
        checkpoints->create_marker("Transfer encoder");
}

// Drops the references add_acquire took. This happens whether or not the acquires were recorded,
// so an encoder destroyed early does not leak its images.
gfx_vk_transfer_encoder::~gfx_vk_transfer_encoder()
{
    for (auto& [image, layout] : m_pending_acquires)
        image->release();
}

void gfx_vk_transfer_encoder::fill_buffer(const gfx_memory_ref& destination, uint8_t value)
{
    // vkCmdFillBuffer writes whole words; a range that is not would be a silent partial fill.
    GFX_ASSERT_MSG(destination.offset % 4 == 0 && destination.size % 4 == 0,
        "fill_buffer needs a 4-byte aligned range (offset %llu, size %llu)",
        static_cast<unsigned long long>(destination.offset), static_cast<unsigned long long>(destination.size));
    // A checkpoint record is made only when the buffer has an allocator and a nonzero checkpoint
    // level, and it precedes the command it describes. The other operations with a record follow
    // the same pattern.
    if (gfx_vk_checkpoint_allocator* checkpoints = m_buffer->checkpoints();
        checkpoints && m_buffer->checkpoint_level()) {
        auto* record = checkpoints->create<gfx_vk_fill_buffer_checkpoint>();
        record->buffer = destination;
        record->value = value;
    }
    // The command takes a 32-bit word, hence the conversion of the byte value.
    m_buffer->functions().vkCmdFillBuffer(m_buffer->vk_command_buffer(), VkBuffer(destination.buffer),
        destination.offset, destination.size, gfx_vk_fill_word(value));
    // No barrier is recorded yet. The access bits add up, so three fills in a row share the single
    // barrier that the next flush sends.
    m_source_access |= VK_ACCESS_TRANSFER_WRITE_BIT;
    m_destination_access |= VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    m_memory_barrier_pending = 1;
}

void gfx_vk_transfer_encoder::copy_buffer(
    const gfx_memory_ref& source, const gfx_memory_ref& destination, uint64_t size)
{
    // A fill or copy recorded just before may write what this copy reads: its barrier goes out first.
    if (m_memory_barrier_pending)
        flush();
    if (gfx_vk_checkpoint_allocator* checkpoints = m_buffer->checkpoints();
        checkpoints && m_buffer->checkpoint_level()) {
        auto* record = checkpoints->create<gfx_vk_copy_buffer_checkpoint>();
        record->source = source;
        record->destination = destination;
        record->size = size;
    }
    VkBufferCopy region {};
    region.srcOffset = source.offset;
    region.dstOffset = destination.offset;
    region.size = size;
    m_buffer->functions().vkCmdCopyBuffer(
        m_buffer->vk_command_buffer(), VkBuffer(source.buffer), VkBuffer(destination.buffer), 1, &region);
    // Whatever reads the destination later in this command buffer or a later one on the queue (a draw, the host
    // after the completion) must see the copy, so it leaves the same pending barrier as a fill.
    m_source_access |= VK_ACCESS_TRANSFER_WRITE_BIT;
    m_destination_access |= VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    m_memory_barrier_pending = 1;
}

// Brings the images into layouts the copy command accepts; either side may be null when the other
// end of the copy is a buffer. Both restore layouts are read before any transition, because with
// one image on both sides a later read would return the transfer layout instead of the original.
void gfx_vk_transfer_encoder::begin_image_operation(image_use* source, image_use* destination)
{
    // The layouts to return to are the images' own: the image is the one record of its layout, and its owner
    // mirrors it through the image delegate.
    if (source)
        source->restore = source->image->layout();
    if (destination)
        destination->restore = destination->image->layout();
    if (source && destination && source->image == destination->image) {
        // A copy within one image (between its mips or layers) needs one layout valid for both sides.
        transition_whole(m_buffer, source->image, VK_IMAGE_LAYOUT_GENERAL);
    } else {
        if (source)
            transition_whole(m_buffer, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        if (destination)
            transition_whole(m_buffer, destination->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    }
    // Must come before the copy command: it sends the transitions just queued and any barrier left
    // by earlier buffer writes, which this copy may read.
    flush();
}

// Counterpart of begin_image_operation, called after the copy command with the same image_use.
void gfx_vk_transfer_encoder::restore_layout(const image_use& use)
{
    VkImageLayout target = use.restore;
    // Vulkan does not allow a transition into UNDEFINED, so an image that had no layout yet gets
    // one from its usage. A new texture with sampled and copy_destination usage goes from
    // UNDEFINED to TRANSFER_DST_OPTIMAL for its first upload and ends in SHADER_READ_ONLY_OPTIMAL.
    if (target == VK_IMAGE_LAYOUT_UNDEFINED)
        target = gfx_vk_restore_layout_for_usage(
            use.image->desc().usage, gfx_vk_format_is_depth_or_stencil(use.image->format()));
    // Queued only: the next flush sends it with the next operation's own transitions.
    transition_whole(m_buffer, use.image, target);
}

// Front end for callers with an engine image: it resolves the Vulkan image, writes the checkpoint
// and leaves the recording to the gfx_vk_image overload.
void gfx_vk_transfer_encoder::copy_buffer_to_image(
    const gfx_memory_ref& source, gfx_bindable_image* destination, std::span<const gfx_buffer_image_region> regions)
{
    gfx_vk_image* image = gfx_vk_resolve_image(destination);
    GFX_ASSERT_MSG(image, "copy_buffer_to_image into %s, which has no Vulkan image",
        destination ? destination->name().c_str() : "(null)");
    if (gfx_vk_checkpoint_allocator* checkpoints = m_buffer->checkpoints();
        checkpoints && m_buffer->checkpoint_level()) {
        auto* record = checkpoints->create<gfx_vk_copy_buffer_image_checkpoint>();
        record->buffer_to_image = 1;
        record->buffer = source;
        record->image = destination;
    }
    copy_buffer_to_image(source, image, regions);
    // Keeps the image alive for as long as the encoder, which the coordinator deletes only after
    // the work has completed.
    retain(destination);
}

void gfx_vk_transfer_encoder::copy_buffer_to_image(
    const gfx_memory_ref& source, gfx_vk_image* destination, std::span<const gfx_buffer_image_region> regions)
{
    // Called by the operations that write an image; copy_image_to_buffer only reads one and leaves
    // it out.
    gfx_note_image_contents_changed();
    image_use use { destination };
    begin_image_operation(nullptr, &use);
    const buffer_image_regions copies = make_buffer_image_regions(regions, copy_aspect(destination));
    // The layout is read from the image after begin_image_operation, so it is the transfer layout
    // the transition asked for and not the one saved in use.restore.
    m_buffer->functions().vkCmdCopyBufferToImage(m_buffer->vk_command_buffer(), VkBuffer(source.buffer),
        destination->image(), destination->layout(), uint32_t(copies.size()), copies.data());
    restore_layout(use);
}

void gfx_vk_transfer_encoder::copy_image_to_buffer(
    gfx_bindable_image* source, const gfx_memory_ref& destination, std::span<const gfx_buffer_image_region> regions)
{
    gfx_vk_image* image = gfx_vk_resolve_image(source);
    GFX_ASSERT_MSG(
        image, "copy_image_to_buffer from %s, which has no Vulkan image", source ? source->name().c_str() : "(null)");
    if (gfx_vk_checkpoint_allocator* checkpoints = m_buffer->checkpoints();
        checkpoints && m_buffer->checkpoint_level()) {
        auto* record = checkpoints->create<gfx_vk_copy_buffer_image_checkpoint>();
        // The same record type serves both directions; 0 marks image to buffer, 1 buffer to image.
        record->buffer_to_image = 0;
        record->buffer = destination;
        record->image = source;
    }
    copy_image_to_buffer(image, destination, regions);
    retain(source);
}

void gfx_vk_transfer_encoder::copy_image_to_buffer(
    gfx_vk_image* source, const gfx_memory_ref& destination, std::span<const gfx_buffer_image_region> regions)
{
    image_use use { source };
    // The image is the source here, so it goes to TRANSFER_SRC_OPTIMAL and no destination is
    // passed.
    begin_image_operation(&use, nullptr);
    const buffer_image_regions copies = make_buffer_image_regions(regions, copy_aspect(source));
    m_buffer->functions().vkCmdCopyImageToBuffer(m_buffer->vk_command_buffer(), source->image(), source->layout(),
        VkBuffer(destination.buffer), uint32_t(copies.size()), copies.data());
    // The host or a later command reads the buffer: the copy's writes must reach it.
    m_source_access |= VK_ACCESS_TRANSFER_WRITE_BIT;
    m_destination_access |= VK_ACCESS_MEMORY_READ_BIT;
    // Set after the copy, since begin_image_operation has just flushed and cleared whatever was
    // pending. The buffer barrier and the queued layout restore then go out together in the next
    // flush.
    m_memory_barrier_pending = 1;
    restore_layout(use);
}

void gfx_vk_transfer_encoder::copy_image_to_image(
    gfx_bindable_image* source, gfx_bindable_image* destination, std::span<const gfx_image_copy_region> regions)
{
    gfx_vk_image* source_image = gfx_vk_resolve_image(source);
    gfx_vk_image* destination_image = gfx_vk_resolve_image(destination);
    GFX_ASSERT_MSG(source_image && destination_image, "copy_image_to_image needs two Vulkan images");
    if (gfx_vk_checkpoint_allocator* checkpoints = m_buffer->checkpoints();
        checkpoints && m_buffer->checkpoint_level()) {
        auto* record = checkpoints->create<gfx_vk_copy_image_to_image_checkpoint>();
        record->source = source;
        record->destination = destination;
    }
    copy_image_to_image(source_image, destination_image, regions);
}

// Does the recording for the overload above. Source and destination may be the same image, for
// example to copy between its mips; both layout arguments are then GENERAL.
void gfx_vk_transfer_encoder::copy_image_to_image(
    gfx_vk_image* source, gfx_vk_image* destination, std::span<const gfx_image_copy_region> regions)
{
    gfx_note_image_contents_changed();
    image_use source_use { source };
    image_use destination_use { destination };
    begin_image_operation(&source_use, &destination_use);
    boost::container::small_vector<VkImageCopy, 8> copies;
    for (const gfx_image_copy_region& region : regions) {
        VkImageCopy copy = gfx_vk_make_image_copy(region);
        copy.srcSubresource.aspectMask = copy_aspect(source);
        copy.dstSubresource.aspectMask = copy_aspect(destination);
        copies.push_back(copy);
    }
    m_buffer->functions().vkCmdCopyImage(m_buffer->vk_command_buffer(), source->image(), source->layout(),
        destination->image(), destination->layout(), uint32_t(copies.size()), copies.data());
    restore_layout(source_use);
    // With one image on both sides, both uses saved the same layout, so the first restore already
    // covers it.
    if (destination != source)
        restore_layout(destination_use);
}

void gfx_vk_transfer_encoder::blit_image(gfx_bindable_image* source, gfx_bindable_image* destination,
    std::span<const gfx_image_blit_region> regions, uint32_t filter)
{
    gfx_vk_image* source_image = gfx_vk_resolve_image(source);
    gfx_vk_image* destination_image = gfx_vk_resolve_image(destination);
    GFX_ASSERT_MSG(source_image && destination_image, "blit_image needs two Vulkan images");
    if (gfx_vk_checkpoint_allocator* checkpoints = m_buffer->checkpoints();
        checkpoints && m_buffer->checkpoint_level()) {
        auto* record = checkpoints->create<gfx_vk_blit_image_checkpoint>();
        record->source = source;
        record->destination = destination;
        // Any nonzero filter is stored as 1, matching the choice of linear filtering when the blit
        // is recorded.
        record->filter = filter ? 1 : 0;
    }
    blit_image(source_image, destination_image, regions, filter);
}

void gfx_vk_transfer_encoder::blit_image(
    gfx_vk_image* source, gfx_vk_image* destination, std::span<const gfx_image_blit_region> regions, uint32_t filter)
{
    gfx_note_image_contents_changed();
    image_use source_use { source };
    image_use destination_use { destination };
    begin_image_operation(&source_use, &destination_use);
    // The extent of the whole image; gfx_vk_make_image_blit reduces it separately for each
    // region's destination level.
    const VkExtent3D extent = destination->extent();
    boost::container::small_vector<VkImageBlit, 8> blits;
    for (const gfx_image_blit_region& region : regions)
        blits.push_back(gfx_vk_make_image_blit(region, extent.width, extent.height, extent.depth));
    m_buffer->functions().vkCmdBlitImage(m_buffer->vk_command_buffer(), source->image(), source->layout(),
        destination->image(), destination->layout(), uint32_t(blits.size()), blits.data(),
        filter ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
    restore_layout(source_use);
    if (destination != source)
        restore_layout(destination_use);
}

void gfx_vk_transfer_encoder::set_event(gfx_event* event)
{
    auto* vk_event = dynamic_cast<gfx_vk_event*>(event);
    GFX_ASSERT_MSG(vk_event, "set_event on an event of another back end");
    // The event tells the host the transfers are done: their barriers and queued transitions go out before it.
    flush();
    // With the transfer stage given, the event is signalled once the transfer work recorded before
    // it has finished, without waiting for later stages.
    m_buffer->functions().vkCmdSetEvent(
        m_buffer->vk_command_buffer(), vk_event->get_event(), VK_PIPELINE_STAGE_TRANSFER_BIT);
}

// Sends everything held back so far. It must run before a command that reads earlier results and
// before the command buffer ends, or the gathered access bits never become a barrier.
void gfx_vk_transfer_encoder::flush()
{
    if (m_memory_barrier_pending) {
        // ALL_COMMANDS covers every command but not the host: read-backs are read by the CPU once the command
        // buffer has completed, and only a barrier into the host stage makes the copies visible to it.
        m_buffer->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, m_source_access,
            m_destination_access | VK_ACCESS_HOST_READ_BIT);
        // Cleared so that the next barrier covers only writes recorded after this one.
        m_source_access = 0;
        m_destination_access = 0;
        m_memory_barrier_pending = 0;
    }
    // Runs even with no memory barrier pending, because restore_layout may have queued
    // transitions.
    m_buffer->flush_barriers();
}

// Notes an image that the target queue is to receive in the given layout. Nothing is recorded yet;
// record_releases and record_acquires walk the list later.
void gfx_vk_transfer_encoder::add_acquire(gfx_vk_image* image, VkImageLayout layout)
{
    GFX_ASSERT(image != nullptr);
    // The image has to survive until the acquire on the other queue has completed, well after this
    // call; the destructor releases the reference.
    image->add_reference();
    m_pending_acquires.emplace_back(image, layout);
}

// Records the giving half of a queue family transfer at the end of the encoder's own command
// buffer. It does nothing without a target or when both queues share a family, since no ownership
// changes then.
void gfx_vk_transfer_encoder::record_releases(gfx_vk_queue* target)
{
    gfx_vk_queue* own = m_buffer->vk_queue();
    if (!target || target == own || m_buffer->queue_family_index() == target->get_queue_family_index())
        return;
    for (auto& [image, layout] : m_pending_acquires) {
        if (!owned_by_one_family(image))
            continue;
        // The release half carries the same layouts as the acquire; the image's tracked layout changes with the
        // acquire only, which is where the new owner starts using it.
        gfx_vk_image_transition request;
        // The layout is read but not updated, so record_acquires later finds the same old layout.
        // Vulkan requires both halves of an ownership transfer to name the same layouts.
        request.old_layout = image->layout();
        request.new_layout = layout;
        request.source_queue = own;
        request.destination_queue = target;
        (void)gfx_vk_record_image_transition(*m_buffer, request, false, image->image(), image->aspect_mask());
    }
    m_buffer->flush_barriers();
}

// Records the taking half on the target's command buffer, along with plain layout changes for
// images that keep their owner. The encoder's own buffer must have completed first, which the
// coordinator ensures by queueing the encoder from that buffer's continuation.
void gfx_vk_transfer_encoder::record_acquires(gfx_vk_command_buffer* target)
{
    gfx_vk_queue* own = m_buffer->vk_queue();
    gfx_vk_queue* target_queue = target->vk_queue();
    const bool family_change = own != target_queue && m_buffer->queue_family_index() != target->queue_family_index();
    for (auto& [image, layout] : m_pending_acquires) {
        const bool transfer_ownership = family_change && owned_by_one_family(image);
        // Skipping is allowed only without an ownership change. A render target released by family
        // 2 to family 0 needs its acquire even if its layout is already right, while a texture
        // shared by all families needs a barrier only for a new layout.
        if (!transfer_ownership && image->layout() == layout)
            continue;
        gfx_vk_image_transition request;
        request.old_layout = image->layout();
        request.new_layout = layout;
        // Queues are named only for a real transfer; otherwise the request stays a plain layout
        // transition.
        if (transfer_ownership) {
            request.source_queue = own;
            request.destination_queue = target_queue;
        }
        image->transition(target, request, false);
        // From here on the image is tracked as belonging to the target's family.
        if (transfer_ownership)
            image->set_queue_family(target->queue_family_index());
    }
    target->flush_barriers();
}
