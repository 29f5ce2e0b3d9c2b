/*
 * Records pass-level work into a Vulkan command buffer. encode_pass_command decodes one tagged
 * record at a time, while begin_rendering and end_rendering drive passes described by their target
 * images. Beginning a pass or compute region keeps its name and timing marks in members, and the
 * matching end takes them from there, so begin and end must pair up on the same command buffer.
 * Both kinds of pass begin Vulkan's side first, then set depth bias, clip origin and viewports,
 * and write their first timestamps last. Clears inside a pass work on its attachments; clear_image
 * is the separate path that moves a whole image through the general layout.
 */
#include "core/gfx/Vulkan/gfx_vk_pass.h"

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_depth_probe.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_render_pass.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/Vulkan/gfx_vk_window.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_query.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Pipeline stages of the timestamps, in the back end's stage numbering (gfx_vk_pipeline_stage).
constexpr uint32_t pass_stage_top_of_pipe = 0;
constexpr uint32_t pass_stage_vertex_shader = 1;
constexpr uint32_t pass_stage_fragment_shader = 2;
constexpr uint32_t pass_stage_compute_shader = 3;
constexpr uint32_t pass_stage_bottom_of_pipe = 6;

// Views the record in place without a copy, so the reference is good only as long as the record's
// memory. A record longer than the type is accepted; a shorter one asserts, because its last
// fields would be read from beyond it.
template <class Record> const Record& pass_record(const void* record, size_t size)
{
    GFX_ASSERT_MSG(size >= sizeof(Record), "Command %d is %zu bytes, expected %zu", gfx_command_number(record, size),
        size, sizeof(Record));
    return *static_cast<const Record*>(record);
}

// Texture usages that say nothing about the layout a texture rests in.
constexpr uint32_t pass_usage_layout_neutral = gfx_texture_usage_dynamic | gfx_texture_usage_copy_source
    | gfx_texture_usage_copy_destination | gfx_texture_usage_mutable_format | gfx_texture_usage_storage | 0x20 | 0x200;

// Keeps the command buffer's own flag and the 2D layer's origin in step. An installed service hook
// takes the call instead of the 2D function, so only one of them hears of a change. Each pass end
// in this code sets the origin back to false.
void pass_set_top_left(uint8_t& flag, bool top_left)
{
    flag = top_left ? 1 : 0;
    const auto services = UTL_services<gfx_vk_command_buffer_services>::get();
    if (services->set_top_left_origin)
        services->set_top_left_origin(top_left);
    else
        gfx_2d_set_top_left_origin(top_left);
}

// Writes two timestamps for each mark that has a query. Passes use slots 0 and 2 when they begin
// and slots 1 and 3 when they end, so 0 pairs with 1 and 2 pairs with 3 as the two ends of an
// interval.
void pass_write_timestamps(gfx_command_buffer* buffer, const gfx_pass_timing_marks& marks, uint32_t first_slot,
    uint32_t first_stage, uint32_t second_slot, uint32_t second_stage)
{
    for (uint32_t i = 0; i < marks.count; ++i) {
        const gfx_pass_timing_mark& mark = marks.marks[i];
        if (!mark.query)
            continue;
        mark.query->write_timestamp(buffer, mark.indices[first_slot], first_stage);
        mark.query->write_timestamp(buffer, mark.indices[second_slot], second_stage);
    }
}

// The Vulkan image a clear or a rendering target addresses (views followed to what they view); null for kinds
// that have none.
gfx_vk_image* pass_target_image(gfx_bindable_image* image)
{
    switch (image->kind()) {
    case gfx_bindable_image::kind_texture:
    case gfx_bindable_image::kind_view:
        return gfx_vk_resolve_image(image);
    case gfx_bindable_image::kind_framebuffer_attachment:
        return static_cast<gfx_vk_framebuffer_attachment*>(image)->get_image();
    default:
        return nullptr;
    }
}

} // namespace

// Intersects the viewport, the render area and, when given, the scissor. The sums are made in 64
// bits so that an offset plus an extent cannot wrap. Example: a viewport at x 10 with width 100 in
// an area 64 wide spans 10 to 64; a scissor at x 20 with width 100 narrows that to 20 to 64,
// giving offset 20 and width 44.
VkRect2D gfx_vk_in_pass_clear_rect(
    const gfx_viewport& viewport, const VkRect2D* scissor, uint32_t area_width, uint32_t area_height)
{
    int64_t left = std::max<int64_t>(viewport.x, 0);
    int64_t top = std::max<int64_t>(viewport.y, 0);
    int64_t right = std::min<int64_t>(int64_t(viewport.x) + viewport.width, area_width);
    int64_t bottom = std::min<int64_t>(int64_t(viewport.y) + viewport.height, area_height);
    if (scissor) {
        left = std::max<int64_t>(left, scissor->offset.x);
        top = std::max<int64_t>(top, scissor->offset.y);
        right = std::min<int64_t>(right, int64_t(scissor->offset.x) + scissor->extent.width);
        bottom = std::min<int64_t>(bottom, int64_t(scissor->offset.y) + scissor->extent.height);
    }
    VkRect2D rect {};
    // Rectangles that do not meet leave right below left, and the unsigned extent would then wrap
    // to a huge value. They give the all-zero rectangle instead, which callers recognise by its
    // zero extent.
    if (right <= left || bottom <= top)
        return rect;
    rect.offset = { int32_t(left), int32_t(top) };
    rect.extent = { uint32_t(right - left), uint32_t(bottom - top) };
    return rect;
}

// Picks the layout an image is left in after a clear, first match wins: a framebuffer attachment
// becomes readable by shaders, a known reported layout is kept, a single telling usage decides,
// and anything else rests in the general layout.
VkImageLayout gfx_vk_cleared_image_layout(
    bool attachment, gfx_render_surface_format format, uint32_t texture_usage, VkImageLayout reported)
{
    const bool depth_like = gfx_vk_format_is_depth_or_stencil(format);
    if (attachment)
        return depth_like ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // Vulkan does not allow a transition into the undefined layout, so an undefined report has to
    // be replaced by a choice made from the usage.
    if (reported != VK_IMAGE_LAYOUT_UNDEFINED)
        return reported;
    // The comparisons below are exact, so usages that say nothing about layout are masked off
    // first. Sampled plus copy destination reduces to sampled and gives the shader read layout;
    // sampled plus render target matches neither test and falls through to general.
    const uint32_t usage = texture_usage & ~pass_usage_layout_neutral;
    if (usage == gfx_texture_usage_sampled)
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    if (usage == gfx_texture_usage_render_target)
        return depth_like ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    return VK_IMAGE_LAYOUT_GENERAL;
}

// Runs one record, chosen by its command number; a number without a case here records nothing. The
// record is only read during the call, so whatever a later command needs is copied into members.
void gfx_vk_command_buffer::encode_pass_command(const void* record, size_t size)
{
    const int tag = gfx_command_number(record, size);
    switch (tag) {
    case gfx_cmd_acquire_window:
    case gfx_cmd_present_window: {
        gfx_vk_surface* surface = gfx_vk_surface_of(pass_record<gfx_cmd_window>(record, size).window);
        GFX_ASSERT_MSG(surface, "Window records need a window of the Vulkan device");
        if (tag == gfx_cmd_acquire_window)
            surface->acquire_image(this);
        else
            surface->queue_present(this);
        return;
    }
    case gfx_cmd_transition_image: {
        const auto& transition = pass_record<gfx_cmd_transition_image_record>(record, size);
        if (transition.image)
            transition.image->transition_layout(this, transition.use, true);
        return;
    }
    case gfx_cmd_begin_compute_region: {
        gfx_note_image_contents_changed();
        // Pending barriers go out before the region's first timestamp, so they are recorded ahead
        // of the interval that the marks measure.
        flush_barriers();
        // Copied rather than referenced because the next line writes to it: a name that fills its
        // array has no terminator, and turning it into a string would read on past the end.
        gfx_cmd_begin_compute_region_record marks = pass_record<gfx_cmd_begin_compute_region_record>(record, size);
        marks.name[sizeof(marks.name) - 1] = '\0';
        m_pass_name = marks.name;
        set_in_compute_region(true);
        mark_gpu_timer(m_pass_name, marks);
        // Kept for the end command, which reads no marks from its own record. The count is clamped
        // to the array, so a count of 10 with a capacity of 8 keeps 8 marks.
        m_compute_pass_queries.assign(marks.marks, marks.marks + std::min<uint64_t>(marks.count, marks.capacity));
        for (const gfx_compute_timing_mark& mark : m_compute_pass_queries) {
            if (mark.query)
                mark.query->write_timestamp(this, mark.begin_index, pass_stage_compute_shader);
        }
        forget_bound_descriptor_sets();
        return;
    }
    case gfx_cmd_end_compute_region:
        m_pass_name.clear();
        forget_bound_descriptor_sets();
        // The end marks use the bottom of the pipe, so they are taken once the earlier commands
        // have finished. The list must be walked before it is cleared below.
        for (const gfx_compute_timing_mark& mark : m_compute_pass_queries) {
            if (mark.query)
                mark.query->write_timestamp(this, mark.end_index, pass_stage_bottom_of_pipe);
        }
        set_in_compute_region(false);
        m_compute_pass_queries.clear();
        return;
    case gfx_cmd_declare_resources: {
        const auto& declared = pass_record<gfx_vk_cmd_declare_resources_record>(record, size);
        if (declared.buffer_count != 0) {
            constexpr VkAccessFlags all_memory = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            add_memory_barrier(
                VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, all_memory, all_memory);
        }
        // Moves a whole list to one usage, skipping null entries. An image that appears in several
        // lists is transitioned once for each, so the list handled last decides: written and then
        // sampled ends up sampled.
        const auto each = [this](gfx_bindable_image* const* images, uint32_t count, uint32_t usage) {
            for (uint32_t i = 0; i < count; ++i) {
                if (images[i])
                    images[i]->transition_layout(this, usage, true);
            }
        };
        for (uint32_t i = 0; i < declared.image_count; ++i) {
            if (declared.images[i].image)
                declared.images[i].image->transition_layout(this, declared.images[i].usage, true);
        }
        // The null test matters when neither a queue nor a compute queue exists: two null handles
        // would compare equal and pass for the compute queue.
        const bool compute_queue = vk_queue() == m_vk_device->compute_queue() && vk_queue() != nullptr;
        each(declared.shader_read_images, declared.shader_read_count,
            compute_queue ? state_general : state_sampled_or_general);
        each(declared.written_images, declared.written_count, state_general);
        each(declared.general_images, declared.general_count, state_general);
        each(declared.sampled_images, declared.sampled_count, state_sampled);
        flush_barriers();
        return;
    }
    case gfx_cmd_begin_render_pass: {
        gfx_note_image_contents_changed();
        const auto& begin = pass_record<gfx_cmd_begin_render_pass_record>(record, size);
        auto* render_pass = static_cast<gfx_vk_render_pass*>(begin.render_pass);
        auto* framebuffer = static_cast<gfx_vk_framebuffer*>(begin.framebuffer);
        GFX_ASSERT(render_pass && framebuffer);
        // Makes the pass and framebuffer current. The end and close commands ask the command
        // buffer for them instead of reading their own records, so this has to happen before
        // either can work.
        enter_render_pass(render_pass, framebuffer, render_pass->pipeline_info(), begin.desc);
        m_pass_desc = begin.desc;
        // One byte longer than the record's field and zero-filled, so a label that uses the whole
        // field still ends in a terminator.
        char label[sizeof(begin.label) + 1] = {};
        std::memcpy(label, begin.label, sizeof(begin.label));
        m_pass_name = label;
        mark_render_pass(m_pass_name, m_pass_desc);
        m_read_only_depth = render_pass->desc().depth_sampled ? 1 : 0;
        mark_dynamic_state_dirty();
        forget_bound_descriptor_sets();
        // False starts the pass afresh. gfx_cmd_close_pass passes true to take up the same pass
        // again with its contents loaded.
        render_pass->begin(*this, *framebuffer, false, m_pass_desc);
        m_functions->vkCmdSetDepthBias(m_command_buffer, depth_bias_constant(), 0.0f, depth_bias_slope());
        pass_set_top_left(m_top_left_origin, render_pass->desc().y_up == 1);
        apply_viewports();
        encode_constant_buffer(gfx_memory_ref {});
        pass_write_timestamps(this, m_pass_desc.timing_marks, 0, pass_stage_top_of_pipe, 2, pass_stage_vertex_shader);
        return;
    }
    case gfx_cmd_end_render_pass: {
        // Written while the pass is still open, using the marks that the begin command stored in
        // m_pass_desc.
        pass_write_timestamps(
            this, m_pass_desc.timing_marks, 1, pass_stage_vertex_shader, 3, pass_stage_fragment_shader);
        // Fetched before leave_render_pass, because the accessors answer for the current pass and
        // the pointers are still needed to end it.
        auto* render_pass = static_cast<gfx_vk_render_pass*>(this->render_pass());
        auto* framebuffer = static_cast<gfx_vk_framebuffer*>(this->framebuffer());
        leave_render_pass();
        pass_set_top_left(m_top_left_origin, false);
        if (render_pass && framebuffer)
            render_pass->end(*this, *framebuffer, m_pass_desc, true);
        m_pass_name.clear();
        forget_bound_descriptor_sets();
        return;
    }
    // Records the bare Vulkan call only. The state kept for such a pass is taken down by
    // end_rendering.
    case gfx_cmd_end_rendering:
        m_functions->vkCmdEndRendering(m_command_buffer);
        return;
    // Interrupts the open pass, if there is one. A resumable pass is begun again on the same
    // targets; any other is ended for good here and flagged as already closed.
    case gfx_cmd_close_pass: {
        auto* render_pass = static_cast<gfx_vk_render_pass*>(this->render_pass());
        auto* framebuffer = static_cast<gfx_vk_framebuffer*>(this->framebuffer());
        if (!render_pass || !framebuffer)
            return;
        if (pass_resumable()) {
            // The pass goes on with the same targets: load what was drawn, keep every layout.
            render_pass->begin(*this, *framebuffer, true, m_pass_desc);
            // The remembered state is dropped before the bindings are recorded again, so that they
            // are not taken for state already set.
            invalidate_state();
            rerecord_bindings();
            // A crash report must still place the work after the restart behind the last breadcrumb.
            if (m_checkpoints && m_checkpoints->last_checkpoint())
                m_checkpoints->write(m_checkpoints->last_checkpoint());
            return;
        }
        reset_state();
        invalidate_state();
        leave_render_pass();
        pass_set_top_left(m_top_left_origin, false);
        render_pass->end(*this, *framebuffer, m_pass_desc, false);
        set_pass_already_closed(true);
        return;
    }
    case gfx_cmd_clear_stencil:
    case gfx_cmd_clear_depth: {
        if (viewport_dirty())
            apply_viewports();
        const gfx_viewport_list& list = viewports();
        // Without a viewport the clear covers the whole render area. With several, only the first
        // viewport and the first scissor count.
        const gfx_viewport viewport = list.empty()
            ? gfx_viewport { 0, 0, render_area().width, render_area().height, 0.0f, 1.0f }
            : list.front();
        VkRect2D scissor {};
        const bool scissored = scissor_enabled() && !scissors().empty();
        if (scissored)
            scissor = gfx_vk_flip_scissor(scissors().front(), viewport, top_left_origin());
        VkClearRect rect {};
        rect.rect = gfx_vk_in_pass_clear_rect(
            viewport, scissored ? &scissor : nullptr, render_area().width, render_area().height);
        rect.baseArrayLayer = 0;
        rect.layerCount = 1;
        // Vulkan refuses an empty rectangle: a clear of nothing records nothing.
        if (rect.rect.extent.width == 0 || rect.rect.extent.height == 0)
            return;
        VkClearAttachment clear {};
        if (tag == gfx_cmd_clear_depth) {
            clear.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            // The clear values are fixed: depth goes to 0 and stencil to 0, and the record
            // supplies neither.
            clear.clearValue.depthStencil.depth = 0.0f;
        } else {
            clear.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
            clear.clearValue.depthStencil.stencil = 0;
        }
        m_functions->vkCmdClearAttachments(m_command_buffer, 1, &clear, 1, &rect);
        return;
    }
    case gfx_cmd_begin_debug_label: {
        if (!m_debug_utils || !m_functions->vkCmdBeginDebugUtilsLabelEXT)
            return;
        // The text follows the tag byte; it ends at its NUL or at the end of the record.
        const char* text = static_cast<const char*>(record) + 1;
        // The tag takes one byte, so a record of 6 bytes holds at most 5 characters of text and a
        // record of 1 byte gives an empty name. The copy supplies the terminator Vulkan needs.
        const std::string name(text, strnlen(text, size > 1 ? size - 1 : 0));
        VkDebugUtilsLabelEXT label {};
        label.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT;
        label.pLabelName = name.c_str();
        m_functions->vkCmdBeginDebugUtilsLabelEXT(m_command_buffer, &label);
        return;
    }
    case gfx_cmd_end_debug_label:
        if (m_debug_utils && m_functions->vkCmdEndDebugUtilsLabelEXT)
            m_functions->vkCmdEndDebugUtilsLabelEXT(m_command_buffer);
        return;
    default:
        return;
    }
}

// Clears every mip level and array layer of the image, also when it is handed a view. Vulkan
// allows these clear commands only outside a render pass. A null image, or a kind without a Vulkan
// image, records nothing.
void gfx_vk_command_buffer::clear_image(gfx_bindable_image* image, const float color[4])
{
    gfx_note_image_contents_changed();
    if (!image)
        return;
    gfx_vk_image* target = pass_target_image(image);
    if (!target)
        return;
    const bool attachment = image->kind() == gfx_bindable_image::kind_framebuffer_attachment;
    // A view reports for the texture it views.
    gfx_bindable_image* owner
        = image->kind() == gfx_bindable_image::kind_view ? static_cast<gfx_texture_view*>(image)->texture() : image;
    const VkImageLayout final_layout = gfx_vk_cleared_image_layout(
        attachment, target->format(), owner->desc().usage, static_cast<VkImageLayout>(owner->m_layout));

    // Vulkan treats such clears as transfer writes, so the transition names the transfer stage and
    // write access as what must wait for it. The flush puts the barrier into the command buffer
    // ahead of the clear; left pending, it would come too late.
    gfx_vk_image_transition to_general;
    to_general.old_layout = target->layout();
    to_general.new_layout = VK_IMAGE_LAYOUT_GENERAL;
    to_general.extra_destination_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    to_general.extra_destination_access = VK_ACCESS_TRANSFER_WRITE_BIT;
    target->transition(this, to_general, false);
    flush_barriers();

    const VkImageSubresourceRange range { target->aspect_mask(), 0, VK_REMAINING_MIP_LEVELS, 0,
        VK_REMAINING_ARRAY_LAYERS };
    // A depth clear uses only the first color component and always sets stencil to 0: a color of
    // 1, 0.5, 0, 0 clears depth to 1.
    if (gfx_vk_format_is_depth_or_stencil(target->format())) {
        const VkClearDepthStencilValue value { color[0], 0 };
        m_functions->vkCmdClearDepthStencilImage(
            m_command_buffer, target->image(), VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
    } else {
        VkClearColorValue value {};
        std::copy(color, color + 4, value.float32);
        m_functions->vkCmdClearColorImage(
            m_command_buffer, target->image(), VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
    }

    // The mirror of the first transition: the clear's transfer write is now the source, so later
    // users of the image wait until it is done.
    gfx_vk_image_transition to_final;
    to_final.old_layout = VK_IMAGE_LAYOUT_GENERAL;
    to_final.new_layout = final_layout;
    to_final.extra_source_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    to_final.extra_source_access = VK_ACCESS_TRANSFER_WRITE_BIT;
    target->transition(this, to_final, false);
    flush_barriers();
    // Stores the resulting layout on the texture or attachment itself, where the next clear reads
    // it as the reported layout.
    owner->m_layout = static_cast<uint32_t>(target->layout());

    if (owner->kind() == gfx_bindable_image::kind_texture) {
        // The cleared texture must outlive the command that writes it.
        gfx_object_handle<gfx_bindable_image> held = gfx_object_handle<gfx_bindable_image>::retain(owner);
        // The lambda owns a reference and gives it up when the continuation runs. It is mutable
        // because resetting the handle changes the captured copy.
        add_continuation(gfx_make_function_continuation([held]() mutable { held.reset(); }));
    }
}

// The general description names no Vulkan images, so this overload cannot start a pass and aborts.
// Callers must use the overload below.
void gfx_vk_command_buffer::begin_rendering(const gfx_rendering_desc&, std::string_view)
{
    GFX_ABORT("Direct rendering on Vulkan needs its target images (gfx_vk_rendering_desc)");
}

// Begins a pass without a render pass object. The base class gets a key derived from the
// description, while a private copy of the full description stays until end_rendering, so the
// caller's own need not outlive this call.
void gfx_vk_command_buffer::begin_rendering(const gfx_vk_rendering_desc& desc, std::string_view label)
{
    gfx_note_image_contents_changed();
    flush_barriers();
    m_pass_name.assign(label);
    auto stored = std::make_shared<gfx_vk_rendering_desc>(desc);
    gfx_rendering_desc key = gfx_vk_rendering_key(desc);
    gfx_command_buffer::begin_rendering(key, label);
    mark_rendering(label, key);
    // Taken from the key after mark_rendering has had it, and stored with the description because
    // end_rendering finds its marks there.
    stored->timing_marks = key.timing_marks;
    m_vk_rendering = stored;

    // The returned viewport gives the size of the targets. It becomes the only viewport, the only
    // scissor and the render area, so drawing starts unclipped and in-pass clears are bounded by
    // it.
    const gfx_viewport viewport = gfx_vk_dynamic_rendering::begin(*this, *stored, false);
    const gfx_rect2d area { 0, 0, viewport.width, viewport.height };
    set_viewports_state(gfx_viewport_list(1, viewport));
    set_scissors_state(gfx_scissor_list(1, area));
    set_render_area(area);
    m_functions->vkCmdSetDepthBias(m_command_buffer, depth_bias_constant(), 0.0f, depth_bias_slope());
    m_read_only_depth = desc.depth_read_only ? 1 : 0;
    pass_set_top_left(m_top_left_origin, desc.y_flip == 1);
    apply_viewports();
    encode_constant_buffer(gfx_memory_ref {});
    pass_write_timestamps(this, stored->timing_marks, 0, pass_stage_top_of_pipe, 2, pass_stage_vertex_shader);
    forget_bound_descriptor_sets();
}

void gfx_vk_command_buffer::end_rendering()
{
    // Moving the pointer out leaves the member null, so a second call without a new begin takes
    // the base class path and records none of the Vulkan steps below.
    const std::shared_ptr<const gfx_vk_rendering_desc> desc = std::move(m_vk_rendering);
    if (!desc) {
        gfx_command_buffer::end_rendering();
        return;
    }
    pass_write_timestamps(this, desc->timing_marks, 1, pass_stage_vertex_shader, 3, pass_stage_fragment_shader);
    gfx_vk_dynamic_rendering::end(*this, *desc);
    // Resolved while the description is at hand, for the depth probe at the end. It stays null for
    // a pass without a depth target.
    gfx_vk_image* depth = desc->depth.image ? pass_target_image(desc->depth.image) : nullptr;
    leave_render_pass();
    pass_set_top_left(m_top_left_origin, false);
    m_pass_name.clear();
    gfx_command_buffer::end_rendering();
    // Comes after the rendering has ended and the pass state is gone, so whatever the probe
    // records lies outside the pass.
    gfx_vk_depth_probe_end_pass(this, depth);
    forget_bound_descriptor_sets();
}
