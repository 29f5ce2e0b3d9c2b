#pragma once
// gfx_vk_image_transition: the one way the renderer records an image layout change or a queue-family ownership
// transfer.
//
// A recorder fills a request (old and new layout, extra stages and access, the mip and layer range, the queues of an
// ownership transfer) and hands it to gfx_vk_record_image_transition with the command buffer. The stages and access
// masks come from a table per layout, adjusted to what the command buffer's queue can execute; the barrier joins
// the command buffer's pending batch, which flush_barriers records as one vkCmdPipelineBarrier before the next
// command that depends on it. gfx_vk_image::transition is this call with the image's own handle, aspect and layout.
//
// Plain functions of the recording thread.

#include <cstdint>
#include <volk.h>

class gfx_vk_command_buffer;
class gfx_vk_queue;

// A queue value that stands for VK_QUEUE_FAMILY_EXTERNAL in source_queue or destination_queue.
inline gfx_vk_queue* const gfx_vk_external_queue = reinterpret_cast<gfx_vk_queue*>(intptr_t(-2));

struct gfx_vk_image_transition {
    VkImageLayout old_layout = VK_IMAGE_LAYOUT_UNDEFINED; // the image's current layout
    VkImageLayout new_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // ORed onto what the layout table gives.
    VkPipelineStageFlags extra_source_stages = 0;
    VkPipelineStageFlags extra_destination_stages = 0;
    VkAccessFlags extra_source_access = 0;
    VkAccessFlags extra_destination_access = 0;
    uint32_t base_mip_level = 0;
    uint32_t mip_level_count = VK_REMAINING_MIP_LEVELS;
    uint32_t base_array_layer = 0;
    uint32_t array_layer_count = VK_REMAINING_ARRAY_LAYERS;
    // Both null: no ownership transfer. gfx_vk_external_queue: the external family.
    gfx_vk_queue* source_queue = nullptr;
    gfx_vk_queue* destination_queue = nullptr;
};

// The stages and access a layout stands for, as the source or the destination of a barrier.
struct gfx_vk_layout_access {
    VkPipelineStageFlags source_stages = 0;
    VkAccessFlags source_access = 0;
    VkPipelineStageFlags destination_stages = 0;
    VkAccessFlags destination_access = 0;
};

// The layout table. A layout the table does not list stands for nothing (all zero), so only the extra bits and the
// memory-access fallback of the barrier apply.
gfx_vk_layout_access gfx_vk_layout_access_of(VkImageLayout layout);

// The barrier a request makes on a queue with the given capability mask (gfx_work_bits: 2 transfer, 8 compute,
// 14 graphics). discard: the old contents are not needed, so the barrier starts from UNDEFINED. source_family and
// destination_family are the families of the request's queues (ignored when both queues are null). Answers
// false, with the outputs untouched, when the barrier would go from UNDEFINED to UNDEFINED (nothing to record).
bool gfx_vk_make_image_barrier(const gfx_vk_image_transition& request, bool discard, uint32_t queue_capabilities,
    uint32_t source_family, uint32_t destination_family, VkImage image, VkImageAspectFlags aspect_mask,
    VkImageMemoryBarrier& barrier, VkPipelineStageFlags& source_stages, VkPipelineStageFlags& destination_stages);

// Records the request into the command buffer's pending batch. Answers false when nothing was recorded (the image
// then keeps its layout); true when the caller must take request.new_layout as the image's current layout.
bool gfx_vk_record_image_transition(gfx_vk_command_buffer& buffer, const gfx_vk_image_transition& request, bool discard,
    VkImage image, VkImageAspectFlags aspect_mask);
