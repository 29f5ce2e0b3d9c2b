/*
 * Builds framebuffer attachments and the framebuffers that group them. A framebuffer's constructor
 * retains existing attachments or creates new ones from its description, and takes its size,
 * layers and mips from them. commit_storage then asks the attachments for memory and builds a flat
 * table of view sets, ordered by swapchain image, then layer group, then mip, which find_view_set
 * indexes by the same rule. Layout changes start from abstract image states that are mapped to
 * Vulkan layouts. Views are destroyed through deferred destruction, since frames in flight may
 * still use them.
 */
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_transfer.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

bool fb_format_has_depth(gfx_render_surface_format format)
{
    // The test works on the raw enum value, so renumbering the formats would change its answer: 1
    // to 5 and 39 pass, 6 does not.
    const uint8_t code = static_cast<uint8_t>(format);
    return (code >= 1 && code <= 5) || code == 39;
}

bool fb_is_cube_texture(uint32_t type) { return type == texture_cube || type == texture_cube_array; }

// Image layers of an attachment as a view counts them: six faces per cube layer.
uint32_t fb_attachment_layer_count(const gfx_texture_desc& desc)
{
    // A cube array with 2 layers counts as 12, a 2D array with 4 layers as 4.
    return fb_is_cube_texture(desc.type) ? desc.layers * 6 : desc.layers;
}

gfx_vk_framebuffer_attachment* fb_as_vk_attachment(gfx_framebuffer_attachment* attachment)
{
    // Every attachment this back end sees was made by it.
    return static_cast<gfx_vk_framebuffer_attachment*>(attachment);
}

// Linear filtering needs a format that can be filtered; a nearest sampler works on anything that samples.
void fb_check_linear_sampling(
    gfx_vk_logical_device* device, gfx_render_surface_format format, const gfx_sampler_desc& sampler)
{
    // Only the min and mag filters matter here: with both 0 the format is not even looked up,
    // while a nonzero value in either one demands the linear-sampling capability.
    if (sampler.min_filter == 0 && sampler.mag_filter == 0)
        return;
    const gfx_format_info& info = device->get_format_info(format);
    GFX_ASSERT_MSG(gfx_has_capabilities(info.capabilities, gfx_texture_capability::sampling_linear),
        "Texture created with format %s and a linear sampler, but format doesn't support linear sampling",
        gfx_render_surface_format_name(format));
}

void fb_give_sampler(
    gfx_vk_logical_device* device, gfx_vk_framebuffer_attachment* attachment, const gfx_sampler_desc& sampler)
{
    // The check comes before the factory call, so an unsuitable format is reported even when no
    // sampler comes back.
    fb_check_linear_sampling(device, attachment->desc().format, sampler);
    // Samplers come from the device's sampler factory; until it makes them the attachment stays without one.
    if (gfx_object_handle<gfx_sampler> made = device->create_sampler(sampler))
        attachment->m_sampler = std::move(made);
}

} // namespace

// Depth-like formats have their own layouts for sampling and rendering; the remaining states
// ignore the format. current matters to state_sampled_or_general alone. A state without a case,
// state_discard among them, gives UNDEFINED, which callers must take as "no barrier" and not as a
// target.
VkImageLayout gfx_vk_layout_for_image_state(uint32_t state, gfx_render_surface_format format, VkImageLayout current)
{
    const bool depth_like = gfx_vk_format_is_depth_or_stencil(format);
    switch (state) {
    case state_sampled_or_general:
        // An image already in GENERAL stays there and needs no layout change; from any other
        // layout this state means the same as state_sampled.
        if (current == VK_IMAGE_LAYOUT_GENERAL)
            return VK_IMAGE_LAYOUT_GENERAL;
        [[fallthrough]];
    case state_sampled:
        return depth_like ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    case state_render_target:
        return depth_like ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    case state_present:
        return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    case state_copy_source:
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    case state_copy_destination:
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case state_general:
        return VK_IMAGE_LAYOUT_GENERAL;
    default:
        return VK_IMAGE_LAYOUT_UNDEFINED;
    }
}

void gfx_vk_transition_image_for_state(gfx_vk_image& image, gfx_command_buffer* buffer, uint32_t state,
    gfx_render_surface_format format, bool keep_contents)
{
    if (state == state_discard) {
        // Nothing to record: the next transition starts from UNDEFINED and drops the contents.
        image.set_layout(VK_IMAGE_LAYOUT_UNDEFINED);
        return;
    }
    const VkImageLayout layout = gfx_vk_layout_for_image_state(state, format, image.layout());
    // An unknown usage names no layout; a barrier into UNDEFINED is invalid, so none is recorded.
    if (layout == VK_IMAGE_LAYOUT_UNDEFINED)
        return;
    // The old layout comes from the image's own record, not from the caller, so that record must
    // be current when this runs.
    gfx_vk_image_transition request;
    request.old_layout = image.layout();
    request.new_layout = layout;
    // transition takes the opposite sense of keep_contents: its last argument is true when the old
    // contents need not survive.
    image.transition(static_cast<gfx_vk_command_buffer*>(buffer), request, !keep_contents);
}

// Rendering views take the format's aspect mask as it is, unlike the view made in finish_storage,
// which names depth alone.
VkImageAspectFlags gfx_vk_attachment_view_aspect(gfx_render_surface_format format)
{
    return gfx_vk_image_aspect_mask(format);
}

uint32_t gfx_vk_attachment_mip_levels(const gfx_texture_desc& desc)
{
    // The chain follows the larger side, so a mipmapped 256 x 1 attachment still gets a full chain
    // from 256, while 1 x 1 has a single level. The depth of a 3D texture plays no part.
    const uint32_t largest = std::max(desc.width, desc.height);
    return desc.mipmapped && largest > 1 ? gfx_mip_chain_length(largest) : 1;
}

gfx_texture_desc gfx_vk_attachment_view_desc(const gfx_texture_desc& desc, uint32_t layer_count)
{
    gfx_texture_desc view = desc;
    // A 3D image is rendered to by slices, so its view is a 2D array with one layer per slice:
    // depth 16 becomes 16 layers of depth 1. Vulkan allows such a view only on an image created as
    // 2D-array compatible. A cube is turned into a plain 2D view only when a single face is asked
    // for; with more layers it keeps its cube type.
    if (desc.type == texture_3d) {
        view.type = texture_2d_array;
        view.layers = desc.depth;
        view.depth = 1;
    } else if (fb_is_cube_texture(desc.type) && layer_count == 1) {
        view.type = texture_2d;
        view.layers = 1;
    }
    return view;
}

// The attachment base.

gfx_vk_framebuffer_attachment::gfx_vk_framebuffer_attachment(
    gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc, uint32_t kind)
    : gfx_framebuffer_attachment(device, name, desc)
    , m_kind(kind)
    , m_mip_levels(kind == gfx_vk_attachment_swapchain ? 1 : gfx_vk_attachment_mip_levels(desc))
{
}

gfx_vk_framebuffer_attachment::~gfx_vk_framebuffer_attachment()
{
    if (m_depth_view == VK_NULL_HANDLE)
        return;
    VkDevice device = vk_device()->get_device();
    VkImageView view = std::exchange(m_depth_view, VK_NULL_HANDLE);
    // Command buffers in flight may still read through the view. The lambda holds plain handles
    // because the attachment no longer exists when it runs.
    gfx_vk_defer_destroy(vk_device(), [device, view] { vkDestroyImageView(device, view, nullptr); });
}

gfx_vk_logical_device* gfx_vk_framebuffer_attachment::vk_device() const
{
    return static_cast<gfx_vk_logical_device*>(device());
}

void gfx_vk_framebuffer_attachment::transition_layout(gfx_command_buffer* buffer, uint32_t usage, bool keep_contents)
{
    gfx_vk_image* image = get_image();
    if (!image)
        return;
    // A discard records no barrier, so the attachment's copy of the layout is reset here to agree
    // with the image's, which the call below resets.
    if (usage == state_discard)
        m_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    gfx_vk_transition_image_for_state(*image, buffer, usage, m_desc.format, keep_contents);
}

gfx_object_handle<gfx_texture_view> gfx_vk_framebuffer_attachment::create_view(
    gfx_render_surface_format, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t)
{
    return {};
}

void gfx_vk_framebuffer_attachment::make_available_for_consumption()
{
    gfx_transfer_coordinator* coordinator = device()->get_transfer_coordinator();
    // Without a coordinator or an image nothing is scheduled and the attachment keeps its layout.
    if (!coordinator || !get_image())
        return;
    // The batch may be recorded after this returns: it keeps the attachment alive until then.
    gfx_object_handle<gfx_framebuffer_attachment> self = gfx_object_handle<gfx_framebuffer_attachment>::retain(this);
    coordinator->schedule(gfx_transfer_root_queue, [self](gfx_transfer_encoder& encoder) {
        auto* attachment = fb_as_vk_attachment(self.get());
        gfx_vk_image* image = attachment->get_image();
        gfx_vk_image_transition request;
        // The layout is read when the batch is recorded, not when it was scheduled, so a change
        // made in between is taken into account.
        request.old_layout = image->layout();
        request.new_layout = gfx_vk_format_is_depth_or_stencil(attachment->desc().format)
            ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
            : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // The image tells the attachment its new layout through the delegate.
        image->transition(static_cast<gfx_vk_transfer_encoder&>(encoder).command_buffer(), request, false);
    });
}

// Makes a new view on each call and gives it to the caller, who must see to its destruction; the
// framebuffer does that by passing the result through own_view.
VkImageView gfx_vk_framebuffer_attachment::get_view_for(
    uint32_t swapchain_index, uint32_t base_layer, uint32_t layer_count, uint32_t base_mip, uint32_t mip_count) const
{
    if (m_kind != gfx_vk_attachment_image && m_kind != gfx_vk_attachment_swapchain)
        GFX_ABORT("Unknown framebuffer attachment type");
    gfx_vk_image* image = get_image_for(swapchain_index);
    // layer_count decides whether a cube is viewed as one 2D face, so image attachments have their
    // description adapted to it; swapchain attachments are viewed as described.
    const gfx_texture_desc view_desc
        = m_kind == gfx_vk_attachment_image ? gfx_vk_attachment_view_desc(m_desc, layer_count) : m_desc;
    const VkComponentMapping identity { VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
        VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY };
    return gfx_vk_create_image_view(vk_device(), image->image(), gfx_vk_attachment_view_aspect(m_desc.format),
        view_desc, identity, base_mip, mip_count, base_layer, layer_count);
}

// Copies size, layout and raw handles from the image to the attachment. It has to run after
// create_image has succeeded, because only then does the image have its final values;
// allocate_storage calls it directly or leaves it to the storage task.
void gfx_vk_framebuffer_attachment::finish_storage(gfx_vk_image* image)
{
    set_size(image->bound_size());
    m_view_handle = reinterpret_cast<uint64_t>(image->image_view());
    m_layout = image->layout();
    m_image_handle = reinterpret_cast<uint64_t>(image->image());
    if (!fb_format_has_depth(m_desc.format) || m_depth_view != VK_NULL_HANDLE)
        return;
    // Sampling a depth-stencil image must name one aspect: the bound view reads depth alone.
    const VkComponentMapping identity { VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
        VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY };
    // The REMAINING constants stretch this view over all mips and layers from 0 on, whereas the
    // depth views a framebuffer renders through cover mip 0 only.
    m_depth_view = gfx_vk_create_image_view(vk_device(), image->image(), VK_IMAGE_ASPECT_DEPTH_BIT, m_desc, identity, 0,
        VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
    gfx_vk_set_debug_name(vk_device()->get_device(), vk_device()->debug_names(), VK_OBJECT_TYPE_IMAGE_VIEW,
        m_depth_view, name() + "-depth-view");
    // Replaces the image's own view stored above, so whoever binds the attachment through this
    // handle reads depth alone.
    m_view_handle = reinterpret_cast<uint64_t>(m_depth_view);
}

// Image attachments.

gfx_vk_image_attachment::gfx_vk_image_attachment(
    gfx_vk_logical_device* device, std::string_view name, const gfx_texture_desc& desc)
    : gfx_vk_framebuffer_attachment(device, name, desc, gfx_vk_attachment_image)
{
    // m_desc, not desc: the base may have added copy-source usage for frame captures.
    m_image = gfx_object_handle<gfx_vk_image>(new gfx_vk_image(device, name, m_desc, this));
    // A first value from the new image object; finish_storage writes the handle again after
    // create_image.
    m_image_handle = reinterpret_cast<uint64_t>(m_image->image());
}

gfx_vk_image_attachment::~gfx_vk_image_attachment() = default;

// The image object exists from the constructor on, so its presence says nothing about memory; the
// allocation does.
bool gfx_vk_image_attachment::has_storage() const { return m_image && m_image->allocation() != nullptr; }

void* gfx_vk_image_attachment::share_image() { GFX_ABORT("Image attachments don't support image sharing"); }

VkImageView gfx_vk_image_attachment::get_image_view() const { return m_image->image_view(); }

namespace {

// The end of an attachment's asynchronous storage: the completion steps, then the attachment's and the group's
// counts go (the group may complete).
struct fb_attachment_storage_task final : resume_base {
    // Retained so that the attachment and its image outlive the creation, even if the framebuffer
    // is released in the meantime.
    gfx_object_handle<gfx_vk_image_attachment> attachment;
    UTL_group_handle group;

    static void run(resume_base* self)
    {
        auto* task = static_cast<fb_attachment_storage_task*>(self);
        // This path receives no VkResult, so the allocation serves as the sign of success; without
        // one the attachment's fields keep their earlier values.
        if (task->attachment->has_storage())
            task->attachment->finish_storage(task->attachment->get_image());
        // Must stay the last step: it drops the group's handle, and whoever waits for the group
        // expects the attachment's fields to be filled in by then. Nothing may touch the task
        // afterwards.
        delete task;
    }
};

} // namespace

void gfx_vk_image_attachment::allocate_storage(const UTL_group_handle* group)
{
    if (has_storage())
        return;
    // A null pointer and an empty group handle both select the synchronous path below. With a real
    // group the function may return before the storage is there, and the caller learns of
    // completion through the group.
    if (group && *group) {
        auto* task = new fb_attachment_storage_task;
        task->resume = &fb_attachment_storage_task::run;
        task->attachment = gfx_object_handle<gfx_vk_image_attachment>::retain(this);
        task->group = *group;
        m_image->create_image(m_desc.memory_pool, UTL_continuation(task, job_system::run_inline));
        return;
    }
    // Without a group the attachment is complete on return. The result is checked first, because
    // finish_storage reads values that a failed creation would not have supplied.
    const VkResult result = m_image->create_image(m_desc.memory_pool);
    if (result != VK_SUCCESS)
        gfx_vk_check_result(result, "image->create_image(m_desc.pool)", __FILE__, __LINE__);
    finish_storage(m_image.get());
}

// Framebuffers.

gfx_vk_framebuffer::gfx_vk_framebuffer(
    gfx_vk_logical_device* device, std::string_view name, const gfx_framebuffer_desc& desc)
    : gfx_framebuffer(device, name)
    , m_desc(desc)
{
    // Colour attachments must be packed from slot 0, as the first empty slot ends the loop: with
    // slots 0 and 2 described, only slot 0 is used and m_color_count is 1.
    for (uint32_t i = 0; i < k_gfx_max_color_attachments; ++i) {
        gfx_object_handle<gfx_vk_framebuffer_attachment> attachment = make_attachment(m_desc.color[i]);
        if (!attachment)
            break;
        // The sample count may stand in either place: an existing attachment carries its own
        // description, which the record's texture need not repeat.
        if (m_desc.color[i].texture.samples > 1 || attachment->desc().samples > 1)
            m_multisampled = true;
        take_size(attachment.get(), true);
        m_color[i] = std::move(attachment);
        m_color_count = i + 1;
    }
    // Resolve targets follow the same packing rule. They supply the size only where no colour
    // attachment has already done so.
    for (uint32_t i = 0; i < k_gfx_max_color_attachments; ++i) {
        gfx_object_handle<gfx_vk_framebuffer_attachment> attachment = make_attachment(m_desc.resolve[i]);
        if (!attachment)
            break;
        take_size(attachment.get(), true);
        m_resolve[i] = std::move(attachment);
        m_resolve_count = i + 1;
    }
    m_depth = make_attachment(m_desc.depth);
    if (m_depth) {
        // Depth is handled last, so it supplies these values only when there is no colour or
        // resolve attachment. The mip count becomes 1 whatever chain the depth image has, because
        // depth is viewed at mip 0 only.
        if (m_mip_levels == 0)
            m_mip_levels = 1;
        if (m_width == 0) {
            m_width = m_depth->desc().width;
            m_height = m_depth->desc().height;
        }
        if (m_layers == 0)
            m_layers = fb_attachment_layer_count(m_depth->desc());
    }
}

gfx_vk_framebuffer::~gfx_vk_framebuffer()
{
    if (m_owned_views.empty())
        return;
    VkDevice device = static_cast<gfx_vk_logical_device*>(this->device())->get_device();
    gfx_vk_defer_destroy(
        static_cast<gfx_vk_logical_device*>(this->device()), [device, views = std::move(m_owned_views)] {
            // The walk goes over the list of owned views and not over the view sets: a shared
            // depth view stands in several sets but once in this list, so it is destroyed once.
            for (VkImageView view : views)
                vkDestroyImageView(device, view, nullptr);
        });
}

gfx_object_handle<gfx_vk_framebuffer_attachment> gfx_vk_framebuffer::make_attachment(
    const gfx_framebuffer_attachment_desc& record)
{
    // An existing attachment takes precedence over a texture description in the same record, and
    // it is shared, not copied.
    if (record.existing) {
        auto held
            = gfx_object_handle<gfx_vk_framebuffer_attachment>::retain(fb_as_vk_attachment(record.existing.get()));
        if (held->attachment_kind() == gfx_vk_attachment_swapchain) {
            // find_view_set offsets its index by the current image of a single swapchain, so a
            // second swapchain attachment could not be followed.
            GFX_ASSERT_MSG(!m_swapchain_attachment, "Can't have more than one swapchain attachment per framebuffer!");
            // A plain pointer is enough, because the constructor stores the returned handle in
            // m_color, m_resolve or m_depth.
            m_swapchain_attachment = held.get();
        }
        return held;
    }
    // No format marks an unused slot; the empty handle is what ends the constructor's colour and
    // resolve loops.
    if (record.texture.format == gfx_render_surface_format::none)
        return {};
    auto* device = static_cast<gfx_vk_logical_device*>(this->device());
    gfx_texture_desc desc = record.texture;
    // Render-target usage is added whatever the record says. desc is a local copy, so the
    // framebuffer's stored description keeps the caller's flags.
    desc.usage = (desc.usage | gfx_texture_usage_render_target) & ~uint32_t(0x20);
    gfx_object_handle<gfx_vk_framebuffer_attachment> made(new gfx_vk_image_attachment(device, name(), desc));
    // An attachment that is only rendered to needs no sampler, and its format is then not checked
    // for linear filtering.
    if (desc.usage & (gfx_texture_usage_sampled | gfx_texture_usage_sampled_copy_source))
        fb_give_sampler(device, made.get(), record.sampler);
    return made;
}

void gfx_vk_framebuffer::take_size(gfx_vk_framebuffer_attachment* attachment, bool take_mips)
{
    const gfx_texture_desc& desc = attachment->desc();
    // Zero means "not taken yet", so the first attachment that supplies a value decides it and
    // later ones leave it alone.
    if (m_width == 0) {
        m_width = desc.width;
        m_height = desc.height;
    }
    // The slices of a 3D attachment count as layers, in keeping with its 2D-array view: depth 8
    // with one layer gives 8. A single cube gives 6.
    if (m_layers == 0)
        m_layers = std::max(desc.depth, fb_attachment_layer_count(desc));
    if (take_mips && m_mip_levels == 0)
        m_mip_levels = attachment->mip_level_count();
}

gfx_framebuffer_attachment* gfx_vk_framebuffer::get_attachment(uint32_t index) const
{
    if (index >= k_gfx_max_color_attachments)
        return nullptr;
    // Where both exist, the resolve image is preferred because it holds the single-sample result;
    // color_attachment gives the multisampled one.
    return m_resolve[index] ? m_resolve[index].get() : m_color[index].get();
}

gfx_framebuffer_attachment* gfx_vk_framebuffer::get_color_attachment(uint32_t index) const
{
    return color_attachment(index);
}

gfx_vk_framebuffer_attachment* gfx_vk_framebuffer::color_attachment(uint32_t index) const
{
    return index < k_gfx_max_color_attachments ? m_color[index].get() : nullptr;
}

gfx_vk_framebuffer_attachment* gfx_vk_framebuffer::resolve_attachment(uint32_t index) const
{
    return index < k_gfx_max_color_attachments ? m_resolve[index].get() : nullptr;
}

void gfx_vk_framebuffer::make_available_for_consumption()
{
    // Accepts null, so a framebuffer without depth needs no test of its own. Swapchain attachments
    // are passed over, and so are those without sampled usage, for which a shader-read layout
    // would be invalid.
    const auto hand_over = [](gfx_vk_framebuffer_attachment* attachment) {
        if (attachment && attachment->attachment_kind() != gfx_vk_attachment_swapchain
            && (attachment->desc().usage & gfx_texture_usage_sampled))
            attachment->make_available_for_consumption();
    };
    for (uint32_t i = 0; i < m_color_count; ++i)
        hand_over(m_color[i].get());
    for (uint32_t i = 0; i < m_resolve_count; ++i)
        hand_over(m_resolve[i].get());
    hand_over(m_depth.get());
}

void gfx_vk_framebuffer::commit_storage(const UTL_group_handle* group)
{
    // Attachments that already have memory, for example ones shared with a framebuffer committed
    // earlier, are left as they are.
    const auto allocate = [group](gfx_vk_framebuffer_attachment* attachment) {
        if (attachment && !attachment->has_storage())
            attachment->allocate_storage(group);
    };
    for (uint32_t i = 0; i < m_color_count; ++i)
        allocate(m_color[i].get());
    for (uint32_t i = 0; i < m_resolve_count; ++i)
        allocate(m_resolve[i].get());
    allocate(m_depth.get());
    // A second commit finds the views made: building them again would only shift the lookups.
    if (!m_view_sets.empty())
        return;
    // Each swapchain image needs its own views. Their sets are appended image by image, and
    // find_view_set relies on that order.
    const uint32_t images = m_swapchain_attachment ? m_swapchain_attachment->image_count() : 1;
    for (uint32_t index = 0; index < images; ++index)
        build_view_sets(index);
}

// The views made in build_view_sets pass through here, which gives the destructor one list to work
// from.
VkImageView gfx_vk_framebuffer::own_view(VkImageView view)
{
    m_owned_views.push_back(view);
    return view;
}

void gfx_vk_framebuffer::build_view_sets(uint32_t swapchain_index)
{
    // With per-layer and per-mip views, 6 layers and 2 mips, there are 6 groups of 2 sets, 12 in
    // all: layer 0 mip 0, layer 0 mip 1, layer 1 mip 0 and so on. Without per-layer views there is
    // one group whose views span all 6 layers.
    const uint32_t mip_sets = per_mip_views() ? std::max(m_mip_levels, 1u) : 1;
    const uint32_t layers = std::max(m_layers, 1u);
    const uint32_t groups = per_layer_views() ? layers : 1;
    const uint32_t group_layers = per_layer_views() ? 1 : layers;

    // The depth view always covers mip 0. A depth image with one layer is shared by every view set; a layered
    // one is viewed per group. A view never reaches past the depth image's own layers.
    const uint32_t depth_layers = m_depth ? fb_attachment_layer_count(m_depth->desc()) : 0;
    VkImageView shared_depth = VK_NULL_HANDLE;
    if (m_depth && depth_layers <= 1)
        shared_depth = own_view(m_depth->get_view_for(swapchain_index, 0, std::min(group_layers, depth_layers), 0, 1));

    for (uint32_t group = 0; group < groups; ++group) {
        const uint32_t base_layer = per_layer_views() ? group : 0;
        for (uint32_t mip = 0; mip < mip_sets; ++mip) {
            gfx_vk_framebuffer_view_set set;
            // One mip level per view, as Vulkan requires of a view used as a framebuffer
            // attachment.
            for (uint32_t i = 0; i < m_color_count; ++i)
                set.color[i] = own_view(m_color[i]->get_view_for(swapchain_index, base_layer, group_layers, mip, 1));
            // Without multisampling there is nothing to resolve, so no resolve views are made even
            // if resolve attachments were described.
            if (m_multisampled) {
                for (uint32_t i = 0; i < m_resolve_count; ++i)
                    set.resolve[i]
                        = own_view(m_resolve[i]->get_view_for(swapchain_index, base_layer, group_layers, mip, 1));
            }
            if (m_depth) {
                if (depth_layers > 1) {
                    // Clamps the range to the depth image: for group 5 over 4 depth layers the
                    // base is 3 and the count 1; for a single group of 8 layers the base is 0 and
                    // the count 4.
                    const uint32_t depth_base = std::min(base_layer, depth_layers - 1);
                    const uint32_t depth_count = std::min(group_layers, depth_layers - depth_base);
                    set.depth = own_view(m_depth->get_view_for(swapchain_index, depth_base, depth_count, 0, 1));
                } else {
                    set.depth = shared_depth;
                }
            }
            m_view_sets.push_back(set);
        }
    }
    // Neither factor depends on swapchain_index, so each image yields the same number and
    // find_view_set can use it as a stride.
    m_views_per_swapchain_image = groups * mip_sets;
}

const gfx_vk_framebuffer_view_set* gfx_vk_framebuffer::find_view_set(int32_t layer, uint32_t mip) const
{
    // Before commit_storage the table is empty; the caller gets null, as for a layer or mip that
    // has no set.
    if (m_view_sets.empty())
        return nullptr;
    // Must be computed exactly as in build_view_sets, or the index would land on another layer's
    // or mip's set.
    const uint32_t mip_sets = per_mip_views() ? std::max(m_mip_levels, 1u) : 1;
    // Without per-layer (per-mip) views there is one group (mip set): every layer (mip) renders through it.
    const uint32_t group = per_layer_views() && layer > 0 ? uint32_t(layer) : 0;
    const uint32_t mip_set = per_mip_views() ? mip : 0;
    // The mip needs its own test: with 2 mips, layer 0 mip 2 would give index 2, which is in range
    // but belongs to layer 1 mip 0.
    if (mip_set >= mip_sets || group * mip_sets + mip_set >= m_views_per_swapchain_image)
        return nullptr;
    size_t index = size_t(group) * mip_sets + mip_set;
    // With 2 sets per image, set 1 of swapchain image 2 is found at 2 * 2 + 1 = 5.
    if (m_swapchain_attachment)
        index += size_t(m_swapchain_attachment->current_image_index()) * m_views_per_swapchain_image;
    return index < m_view_sets.size() ? &m_view_sets[index] : nullptr;
}

// The factory.

gfx_object_handle<gfx_framebuffer> gfx_vk_create_framebuffer(gfx_vk_logical_device* device,
    const gfx_framebuffer_desc& desc, gfx_storage_provider* provider, std::string_view name)
{
    auto* framebuffer = new gfx_vk_framebuffer(device, name, desc);
    gfx_object_handle<gfx_framebuffer> handle(framebuffer);
    // With a provider, commit_storage is left to it, so the framebuffer may come back without
    // memory or view sets. Without one, storage is made on the spot and a failure is fatal.
    if (provider)
        provider->add_framebuffer(framebuffer);
    else
        framebuffer->commit_storage(nullptr);
    return handle;
}

gfx_object_handle<gfx_framebuffer_attachment> gfx_vk_create_sampled_attachment(
    gfx_vk_logical_device* device, const gfx_texture_desc& desc, const gfx_sampler_desc& sampler, std::string_view name)
{
    auto* attachment = new gfx_vk_image_attachment(device, name, desc);
    gfx_object_handle<gfx_framebuffer_attachment> handle(attachment);
    // Adds the sampler only; allocate_storage is not called here, so memory remains for the caller
    // to arrange.
    fb_give_sampler(device, attachment, sampler);
    return handle;
}

gfx_object_handle<gfx_framebuffer_attachment> gfx_vk_create_attachment(
    gfx_vk_logical_device* device, const gfx_texture_desc& desc, std::string_view name)
{
    // Neither a sampler nor storage is set up here, even when the description asks for sampled
    // usage.
    return gfx_object_handle<gfx_framebuffer_attachment>(new gfx_vk_image_attachment(device, name, desc));
}
