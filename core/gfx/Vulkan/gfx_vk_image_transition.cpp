/*
 * Turns a request to change an image's layout or owning queue family into one Vulkan image
 * barrier. A table gives the pipeline stages and accesses that each layout implies on either side
 * of a barrier. The barrier builder merges the entries for the old and new layouts with the
 * request's extras, trims them to what the queue can execute and fills the caller's structures
 * without touching a command buffer. The recording function looks up the queue's capabilities and
 * families, calls the builder and adds the result to the command buffer's barriers.
 */
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_queue.h"

namespace {

constexpr VkPipelineStageFlags shader_stages = VK_PIPELINE_STAGE_VERTEX_SHADER_BIT
    | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT; // 0x888
constexpr VkPipelineStageFlags fragment_tests
    = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags shader_access = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT; // 0x60
constexpr VkAccessFlags depth_access
    = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

uint32_t family_of(gfx_vk_queue* queue)
{
    // The external queue is a marker value, so it is compared before the pointer is dereferenced.
    if (queue == gfx_vk_external_queue)
        return VK_QUEUE_FAMILY_EXTERNAL;
    return queue ? queue->get_queue_family_index() : VK_QUEUE_FAMILY_IGNORED;
}

}

// Each row reads source stages, source access, destination stages, destination access. Layouts
// that are only read, such as shader read-only and transfer source, have source access 0, since
// there are no writes to make available.
gfx_vk_layout_access gfx_vk_layout_access_of(VkImageLayout layout)
{
    switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
        return { VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, 0, 0 };
    case VK_IMAGE_LAYOUT_GENERAL:
        return { shader_stages, shader_access, shader_stages, shader_access };
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        return { VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT };
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        return { fragment_tests, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, fragment_tests, depth_access };
    // Two of these three layouts keep one aspect writable as an attachment, so the shared row
    // still has depth-stencil writes on both sides.
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL:
        return { shader_stages | fragment_tests, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
            shader_stages | fragment_tests, depth_access | shader_access };
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        return { shader_stages, 0, shader_stages, VK_ACCESS_SHADER_READ_BIT };
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return { VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT };
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return { VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT };
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
        return { VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0 };
    // Any other layout contributes nothing, leaving only the request's extra stages and accesses.
    default:
        return {};
    }
}

bool gfx_vk_make_image_barrier(const gfx_vk_image_transition& request, bool discard, uint32_t queue_capabilities,
    uint32_t source_family, uint32_t destination_family, VkImage image, VkImageAspectFlags aspect_mask,
    VkImageMemoryBarrier& barrier, VkPipelineStageFlags& source_stages, VkPipelineStageFlags& destination_stages)
{
    const VkImageLayout old_layout = discard ? VK_IMAGE_LAYOUT_UNDEFINED : request.old_layout;
    // Nothing is recorded and the output parameters stay untouched. Equal layouts other than
    // UNDEFINED do go on, because such a barrier still orders accesses.
    if (old_layout == VK_IMAGE_LAYOUT_UNDEFINED && request.new_layout == VK_IMAGE_LAYOUT_UNDEFINED)
        return false;

    // Looked up from the requested old layout even on discard: the contents may be dropped, but
    // earlier work on the image must still finish first.
    const gfx_vk_layout_access from = gfx_vk_layout_access_of(request.old_layout);
    const gfx_vk_layout_access to = gfx_vk_layout_access_of(request.new_layout);
    VkPipelineStageFlags source = request.extra_source_stages | from.source_stages;
    VkPipelineStageFlags destination = request.extra_destination_stages | to.destination_stages;
    VkAccessFlags source_access = request.extra_source_access | from.source_access;
    VkAccessFlags destination_access = request.extra_destination_access | to.destination_access;

    // A queue may only name stages and access it can execute.
    if (queue_capabilities == gfx_work_compute) {
        constexpr VkPipelineStageFlags graphics_shaders
            = VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
        // The masks are compared for equality, so a queue with combined capabilities keeps all its
        // stages. Here 0x888 becomes 0x800, the compute stage alone.
        source &= ~graphics_shaders;
        destination &= ~graphics_shaders;
    } else if (queue_capabilities == gfx_work_transfer) {
        // The pipe stages keep both masks non-zero once shader stages are gone. Shader read-only
        // to transfer destination gives source 0x888 -> 0x2000 and destination 0x1000 -> 0x1001.
        source = (source & ~shader_stages) | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
        destination = (destination & ~shader_stages) | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        source_access &= ~shader_access;
        destination_access &= ~shader_access;
    }
    // Runs after the trimming, so an access mask emptied there is widened too. The generic memory
    // bits are valid with any stage.
    if (source_access == 0)
        source_access = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    if (destination_access == 0)
        destination_access = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

    barrier = VkImageMemoryBarrier {};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = destination_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = request.new_layout;
    // With neither queue named, both families are IGNORED and ownership stays put, whatever
    // families were passed in.
    const bool transfer = request.source_queue != nullptr || request.destination_queue != nullptr;
    barrier.srcQueueFamilyIndex = transfer ? source_family : VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = transfer ? destination_family : VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange.aspectMask = aspect_mask;
    barrier.subresourceRange.baseMipLevel = request.base_mip_level;
    barrier.subresourceRange.levelCount = request.mip_level_count;
    barrier.subresourceRange.baseArrayLayer = request.base_array_layer;
    barrier.subresourceRange.layerCount = request.array_layer_count;
    source_stages = source;
    destination_stages = destination;
    return true;
}

bool gfx_vk_record_image_transition(gfx_vk_command_buffer& buffer, const gfx_vk_image_transition& request, bool discard,
    VkImage image, VkImageAspectFlags aspect_mask)
{
    VkImageMemoryBarrier barrier;
    VkPipelineStageFlags source_stages = 0;
    VkPipelineStageFlags destination_stages = 0;
    // A command buffer without a queue counts as graphics, so nothing is trimmed.
    const uint32_t capabilities = buffer.queue() ? buffer.queue()->capability_mask() : gfx_work_graphics;
    if (!gfx_vk_make_image_barrier(request, discard, capabilities, family_of(request.source_queue),
            family_of(request.destination_queue), image, aspect_mask, barrier, source_stages, destination_stages))
        return false;
    buffer.add_image_barrier(source_stages, destination_stages, barrier);
    return true;
}
