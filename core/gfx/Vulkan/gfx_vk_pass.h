#pragma once
// The records that give a command buffer's work its structure, on Vulkan: compute passes and render passes with
// their GPU timing, the restart and early end of a pass, direct rendering, image transitions and resource
// declarations, depth and stencil clears inside a pass, debug labels and the window's acquire and present. The
// command buffer's encode_command hands these records to encode_pass_command; it and the operations clear_image,
// begin_rendering and end_rendering are defined in gfx_vk_pass.cpp, beside the pure rules below.
//
// Threads: everything runs on the thread that records the command buffer.

#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_format.h"

#include <cstdint>
#include <volk.h>

class gfx_bindable_image;
class gfx_buffer;

// One image of a resource declaration with the usage (gfx_image_state) it is about to have.
struct gfx_vk_image_use {
    gfx_bindable_image* image = nullptr;
    uint32_t usage = 0;
};

// Command 12: the resources the following work uses. The lists are the caller's and must live until the record
// has been encoded (encoding happens at once). In order: images with their usages; images read by shaders (general
// on the compute queue, else sampled unless already general); two lists of images shaders write (general; the
// second list goes first); images shaders sample; buffers, for which one full memory barrier stands.
struct gfx_vk_cmd_declare_resources_record {
    uint8_t type = gfx_cmd_declare_resources;
    const gfx_vk_image_use* images = nullptr;
    uint32_t image_count = 0;
    gfx_bindable_image* const* shader_read_images = nullptr;
    uint32_t shader_read_count = 0;
    gfx_bindable_image* const* general_images = nullptr;
    uint32_t general_count = 0;
    gfx_bindable_image* const* written_images = nullptr;
    uint32_t written_count = 0;
    gfx_bindable_image* const* sampled_images = nullptr;
    uint32_t sampled_count = 0;
    gfx_buffer* const* buffers = nullptr;
    uint32_t buffer_count = 0;
};

// The rectangle a depth or stencil clear inside a pass covers: the first viewport, within the scissor when the
// scissor test is on (scissor already in Vulkan's framebuffer coordinates), within the render area. An empty
// result (width or height 0) means there is nothing to clear.
[[nodiscard]] VkRect2D gfx_vk_in_pass_clear_rect(
    const gfx_viewport& viewport, const VkRect2D* scissor, uint32_t area_width, uint32_t area_height);

// The layout clear_image leaves an image in. Attachments: read-only depth-stencil for depth-like formats, else
// shader-read-only. Textures: the layout they report, or, while that is UNDEFINED, the layout their usage
// suggests.
[[nodiscard]] VkImageLayout gfx_vk_cleared_image_layout(
    bool attachment, gfx_render_surface_format format, uint32_t texture_usage, VkImageLayout reported);
