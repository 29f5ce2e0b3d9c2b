/*
 * Turns the engine's texture descriptions into Vulkan images and views, and carries an image from
 * creation through memory to release. The free functions translate formats, usages, swizzles and
 * types; the constructors and view creation build on them. A created image starts without memory
 * or view: one of the create_image calls must follow, and both end in adopt_allocation, which
 * binds the memory and then makes the default view. A wrapped image arrives with its handles
 * instead. The layout is tracked on the CPU while barriers are recorded and passed on to the
 * delegate, and the destructor hands all handles to deferred destruction.
 */
#include "core/gfx/Vulkan/gfx_vk_image.h"

#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_fatal.h"

#include <algorithm>
#include <utility>

namespace {

// The format tests below compare ranges of this number, so renumbering the format enum silently
// changes which formats count as depth or stencil.
uint8_t image_format_code(gfx_render_surface_format format) { return static_cast<uint8_t>(format); }

bool image_format_has_depth(gfx_render_surface_format format)
{
    const uint8_t code = image_format_code(format);
    return (code >= 1 && code <= 5) || code == 39;
}

// Codes 4 and 5 pass both this test and the depth test, so they get both aspects; 6, 37 and 38 are
// stencil alone.
bool image_format_has_stencil(gfx_render_surface_format format)
{
    const uint8_t code = image_format_code(format);
    return (code >= 4 && code <= 6) || code == 37 || code == 38;
}

bool image_is_cube_type(uint32_t type) { return type == texture_cube || type == texture_cube_array; }

// Stands for either kind of attachment; used as a mask to ask whether an image is rendered to at
// all.
constexpr VkImageUsageFlags image_attachment_usage
    = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
constexpr VkImageUsageFlags image_transfer_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

} // namespace

// The union of the depth and stencil tests above (1 to 6 and 37 to 39). The ranges are spelled out
// a second time here, so a new depth or stencil format has to be added in both places.
bool gfx_vk_format_is_depth_or_stencil(gfx_render_surface_format format)
{
    const uint8_t code = image_format_code(format);
    return (code >= 1 && code <= 6) || (code >= 37 && code <= 39);
}

// Never returns 0, which Vulkan would reject in a subresource range: a format with neither depth
// nor stencil falls back to colour. Code 3 gives depth, code 4 depth and stencil, code 6 stencil.
VkImageAspectFlags gfx_vk_image_aspect_mask(gfx_render_surface_format format)
{
    VkImageAspectFlags mask = 0;
    if (image_format_has_depth(format))
        mask |= VK_IMAGE_ASPECT_DEPTH_BIT;
    if (image_format_has_stencil(format))
        mask |= VK_IMAGE_ASPECT_STENCIL_BIT;
    return mask != 0 ? mask : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
}

// Each usage bit adds its Vulkan flags independently; bits without a branch here, such as
// mutable_format, add nothing, so the result can be 0. Image creation adds the transfer flags on
// top, while views use this result as it is, which keeps a view's usage within that of its image
// when both come from the same description.
VkImageUsageFlags gfx_vk_convert_texture_usage(uint32_t usage, gfx_render_surface_format format, bool mipmapped)
{
    VkImageUsageFlags flags = 0;
    if (usage & gfx_texture_usage_render_target) {
        flags |= gfx_vk_format_is_depth_or_stencil(format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                                           : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    if (usage & gfx_texture_usage_copy_source)
        flags |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (usage & gfx_texture_usage_copy_destination)
        flags |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (usage & gfx_texture_usage_sampled) {
        flags |= VK_IMAGE_USAGE_SAMPLED_BIT;
        // Filling the lower mip levels from the rendered one by blits reads and writes the same
        // image, which takes both transfer flags. A mipmapped colour target that is also sampled
        // thus ends up with COLOR_ATTACHMENT, SAMPLED, TRANSFER_SRC and TRANSFER_DST.
        if (mipmapped && (usage & gfx_texture_usage_render_target))
            flags |= image_transfer_usage;
    }
    if (usage & gfx_texture_usage_sampled_copy_source)
        flags |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (usage & gfx_texture_usage_storage)
        flags |= VK_IMAGE_USAGE_STORAGE_BIT;
    return flags;
}

// The numbers can't simply be cast to VkComponentSwizzle: here 1 is one and 2 is zero, while
// Vulkan numbers them the other way round. Zero and anything above 6 leave the component as it is.
VkComponentSwizzle gfx_vk_component_swizzle(uint8_t value)
{
    switch (value) {
    case 1:
        return VK_COMPONENT_SWIZZLE_ONE;
    case 2:
        return VK_COMPONENT_SWIZZLE_ZERO;
    case 3:
        return VK_COMPONENT_SWIZZLE_R;
    case 4:
        return VK_COMPONENT_SWIZZLE_G;
    case 5:
        return VK_COMPONENT_SWIZZLE_B;
    case 6:
        return VK_COMPONENT_SWIZZLE_A;
    default:
        return VK_COMPONENT_SWIZZLE_IDENTITY;
    }
}

// One byte per component, red in the lowest and alpha in the highest. For example 0x03020202 gives
// zero for red, green and blue and takes alpha from red; 0 is the identity mapping.
VkComponentMapping gfx_vk_component_mapping(uint32_t swizzle)
{
    return { gfx_vk_component_swizzle(uint8_t(swizzle)), gfx_vk_component_swizzle(uint8_t(swizzle >> 8)),
        gfx_vk_component_swizzle(uint8_t(swizzle >> 16)), gfx_vk_component_swizzle(uint8_t(swizzle >> 24)) };
}

// Multisampled types share the view types of their single-sampled counterparts, because Vulkan
// takes the sample count from the image and not from the view.
VkImageViewType gfx_vk_image_view_type(uint32_t texture_type)
{
    switch (texture_type) {
    case texture_2d_array:
    case texture_2d_multisample_array:
        return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case texture_3d:
        return VK_IMAGE_VIEW_TYPE_3D;
    case texture_cube:
        return VK_IMAGE_VIEW_TYPE_CUBE;
    case texture_cube_array:
        return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    case texture_2d:
    case texture_2d_multisample:
    case texture_2d_other:
        return VK_IMAGE_VIEW_TYPE_2D;
    default:
        GFX_ABORT("Unknown image view type");
    }
}

// For cube types the description counts whole cubes while Vulkan counts faces: a cube array with 2
// layers has 12 array layers.
uint32_t gfx_vk_image_array_layers(const gfx_texture_desc& desc)
{
    return image_is_cube_type(desc.type) ? desc.layers * 6 : desc.layers;
}

// Only fills the structure; no Vulkan call is made. With concurrent sharing the result points into
// facts.queue_families, so facts must stay alive and unchanged until the image has been created.
VkImageCreateInfo gfx_vk_make_image_create_info(
    const gfx_texture_desc& desc, const gfx_format_info& format_info, const gfx_vk_image_device_facts& facts)
{
    if (desc.type > texture_2d_other)
        GFX_ABORT("Unknown image type");

    VkImageCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // Cubes and arrays are 2D images to Vulkan too; the layer count and the cube flag below tell
    // them apart.
    info.imageType = desc.type == texture_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    if (image_is_cube_type(desc.type))
        info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    if (desc.usage & gfx_texture_usage_mutable_format)
        info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    if (facts.sparse)
        info.flags |= VK_IMAGE_CREATE_SPARSE_BINDING_BIT;
    info.format = static_cast<VkFormat>(format_info.backend_format);
    info.extent = { desc.width, desc.height, desc.depth };
    // The chain follows the larger of width and height; depth does not count. A mipmapped 1024 by
    // 512 image gets 11 levels, from 1024 down to 1.
    info.mipLevels = desc.mipmapped ? gfx_mip_chain_length(std::max(desc.width, desc.height)) : 1;
    info.arrayLayers = gfx_vk_image_array_layers(desc);
    // A sample count of 0 is taken as 1. The cast works because each Vulkan sample flag has its
    // own count as value (4 is VK_SAMPLE_COUNT_4_BIT), so the count must be a power of two.
    info.samples = static_cast<VkSampleCountFlagBits>(std::max<uint32_t>(desc.samples, 1));
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Both transfer flags are added whatever the description asks for, so every image made here
    // can be copied from and to.
    info.usage = gfx_vk_convert_texture_usage(desc.usage, desc.format, desc.mipmapped) | image_transfer_usage;
    // Concurrent sharing needs at least two distinct queue families, and lets them use the image
    // without ownership transfers. Attachments stay exclusive even then, so their contents pass
    // from one family to another only through a release and acquire barrier.
    if (facts.queue_families.size() >= 2 && (info.usage & image_attachment_usage) == 0) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = static_cast<uint32_t>(facts.queue_families.size());
        info.pQueueFamilyIndices = facts.queue_families.data();
    } else {
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    }
    // The image has no usable contents yet, so it must go through a transition before its first
    // use.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

// Each check reads as "the format can do it, or nobody asks for it". A usage flag that the format
// doesn't support is reported here, before vkCreateImage sees it.
void gfx_vk_check_image_capabilities(const gfx_format_info& format_info, VkImageUsageFlags usage)
{
    const gfx_texture_capability caps = format_info.capabilities;
    const auto has = [caps](gfx_texture_capability bit) { return gfx_has_capabilities(caps, bit); };
    // The texts are those of the rules as written, so a report names the rule that failed.
    if (!(has(gfx_texture_capability::storage_image) || (usage & VK_IMAGE_USAGE_STORAGE_BIT) == 0))
        gfx_assert_failed("format_info.capabilities & gfx_texture_capability::storage_image || "
                          "(image_info.usage & VK_IMAGE_USAGE_STORAGE_BIT) == 0",
            __FILE__, __LINE__);
    if (!(has(gfx_texture_capability::sampling) || (usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0))
        gfx_assert_failed("format_info.capabilities & gfx_texture_capability::sampling || "
                          "(image_info.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0",
            __FILE__, __LINE__);
    if (!(has(gfx_texture_capability::render_target) || (usage & image_attachment_usage) == 0))
        gfx_assert_failed("format_info.capabilities & gfx_texture_capability::render_target || "
                          "(image_info.usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | "
                          "VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) == 0",
            __FILE__, __LINE__);
    // Image creation always sets both transfer flags, so for images made by the constructor this
    // check and the next demand copy support from every format, even if the description never
    // mentions copies.
    if (!(has(gfx_texture_capability::copy_source) || (usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0))
        gfx_assert_failed("format_info.capabilities & gfx_texture_capability::copy_source || "
                          "(image_info.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0",
            __FILE__, __LINE__);
    if (!(has(gfx_texture_capability::copy_destination) || (usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) == 0))
        gfx_assert_failed("format_info.capabilities & gfx_texture_capability::copy_destination || "
                          "(image_info.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) == 0",
            __FILE__, __LINE__);
}

// The description supplies only type, format and usage; the range and the aspects come from the
// arguments. A caller can therefore pass a description that differs from the image's own, for
// instance to see one cube face as a 2D image. The caller owns the returned view.
VkImageView gfx_vk_create_image_view(gfx_vk_logical_device* device, VkImage image, VkImageAspectFlags aspect_mask,
    const gfx_texture_desc& desc, VkComponentMapping components, uint32_t base_mip_level, uint32_t mip_level_count,
    uint32_t base_layer, uint32_t layer_count)
{
    const gfx_format_info& format_info = device->get_format_info(desc.format);
    VkImageViewUsageCreateInfo usage_info {};
    usage_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    // Restricts the view to what the description asks for, without the transfer flags that image
    // creation adds by itself.
    usage_info.usage = gfx_vk_convert_texture_usage(desc.usage, desc.format, desc.mipmapped);

    VkImageViewCreateInfo view_info {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    // A view without usage would claim every usage of the image; leave the chain out then.
    view_info.pNext = usage_info.usage != 0 ? &usage_info : nullptr;
    view_info.image = image;
    view_info.viewType = gfx_vk_image_view_type(desc.type);
    view_info.format = static_cast<VkFormat>(format_info.backend_format);
    view_info.components = components;
    view_info.subresourceRange = { aspect_mask, base_mip_level, mip_level_count, base_layer, layer_count };
    VkImageView image_view = VK_NULL_HANDLE;
    GFX_VK_CHECK(vkCreateImageView(device->get_device(), &view_info, g_vk_allocation_callbacks, &image_view));
    return image_view;
}

// Creates the VkImage only. Until create_image has succeeded there is neither memory nor a view,
// and the image can't be used by the GPU.
gfx_vk_image::gfx_vk_image(
    gfx_vk_logical_device* device, std::string_view name, const gfx_texture_desc& desc, gfx_image_delegate* delegate)
    : gfx_resource(device, name)
    , m_desc(desc)
    , m_delegate(delegate)
    , m_vk_device(device)
    , m_owns(true)
    , m_aspect_mask(gfx_vk_image_aspect_mask(desc.format))
{
    const gfx_format_info& format_info = device->get_format_info(desc.format);
    // The create info may point into this local, which is why it lives until after vkCreateImage.
    gfx_vk_image_device_facts facts;
    facts.sparse = device->sparse_bindings();
    facts.queue_families = device->queue_family_indices();
    m_sparse = facts.sparse;
    const VkImageCreateInfo create_info = gfx_vk_make_image_create_info(desc, format_info, facts);
    gfx_vk_check_image_capabilities(format_info, create_info.usage);
    m_mip_levels = create_info.mipLevels;
    m_array_layers = create_info.arrayLayers;
    GFX_VK_CHECK(vkCreateImage(device->get_device(), &create_info, g_vk_allocation_callbacks, &m_image));
    set_debug_name(VK_OBJECT_TYPE_IMAGE, (uint64_t)m_image);

    VkMemoryRequirements requirements {};
    vkGetImageMemoryRequirements(device->get_device(), m_image, &requirements);
    // The size Vulkan asks for; bind_image replaces it with the size really bound when the image
    // is sparse.
    m_bound_size = requirements.size;
}

// Wraps an image that exists already. Nothing is checked against the format, and the mip and layer
// counts are derived from the description, so that has to match the real image. The delegate is
// not told the initial layout; it hears only of later changes.
gfx_vk_image::gfx_vk_image(gfx_vk_logical_device* device, std::string_view name, const gfx_texture_desc& desc,
    gfx_image_delegate* delegate, VkImage image, VkImageView view, VkImageLayout layout, bool owns)
    : gfx_resource(device, name)
    , m_desc(desc)
    , m_delegate(delegate)
    , m_vk_device(device)
    , m_owns(owns)
    , m_image(image)
    , m_image_view(view)
    , m_layout(layout)
    , m_aspect_mask(gfx_vk_image_aspect_mask(desc.format))
    , m_mip_levels(desc.mipmapped ? gfx_mip_chain_length(std::max(desc.width, desc.height)) : 1)
    , m_array_layers(gfx_vk_image_array_layers(desc))
{
    set_debug_name(VK_OBJECT_TYPE_IMAGE, (uint64_t)m_image);
    if (m_image_view != VK_NULL_HANDLE)
        set_debug_name(VK_OBJECT_TYPE_IMAGE_VIEW, (uint64_t)m_image_view);
}

gfx_vk_image::~gfx_vk_image()
{
    // The GPU may still use the image through work submitted before this release; the handles and the memory
    // go only once that work has retired, the memory after the image that is bound to it.
    gfx_vk_defer_destroy_image(m_vk_device, m_owns, std::exchange(m_image, VK_NULL_HANDLE),
        std::exchange(m_image_view, VK_NULL_HANDLE), std::exchange(m_allocation, nullptr));
}

// The requirements are queried from the image itself, so this needs a live handle. Both
// create_image variants use it and so ask for memory on the same terms.
gfx_vk_memory_request gfx_vk_image::make_memory_request(gfx_memory_pool pool) const
{
    gfx_vk_memory_request request;
    vkGetImageMemoryRequirements(m_vk_device->get_device(), m_image, &request.requirements);
    // A sparse image may take its memory in pages; every other image needs one piece.
    request.single_page = !m_sparse;
    request.for_buffer = false;
    request.pool = static_cast<int32_t>(pool);
    request.flags = gfx_vk_allocation_create_within_budget;
    request.usage = gfx_vk_memory_usage_gpu_only;
    request.memory_type = gfx_vk_memory_type_any;
    return request;
}

// Takes over the allocation, which the image then keeps until its destructor passes it on. Null
// changes nothing and returns false, so another attempt stays possible; a second allocation for
// the same image is an assertion failure.
bool gfx_vk_image::adopt_allocation(gfx_vk_allocation* allocation)
{
    if (!allocation)
        return false;
    GFX_ASSERT(m_allocation == nullptr);
    m_allocation = allocation;
    m_allocation->set_name(name());
    // Memory comes before the view: Vulkan requires a non-sparse image to be bound before a view
    // of it is created.
    bind_image();
    create_view();
    return true;
}

// The immediate variant: memory and view are there when it returns VK_SUCCESS. Any null allocation
// is reported as out of device memory, whatever the reason was.
VkResult gfx_vk_image::create_image(gfx_memory_pool pool)
{
    gfx_vk_memory_controller* controller = m_vk_device->memory_controller();
    GFX_ASSERT_MSG(controller, "create_image() of %s before the device has a memory controller", name().c_str());
    const gfx_vk_memory_request request = make_memory_request(pool);
    return adopt_allocation(controller->allocate(request)) ? VK_SUCCESS : VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// The asynchronous variant: the allocation and the view may be set on another thread, so don't
// read them before the continuation has run.
void gfx_vk_image::create_image(gfx_memory_pool pool, UTL_continuation&& continuation)
{
    gfx_vk_memory_controller* controller = m_vk_device->memory_controller();
    GFX_ASSERT_MSG(controller, "create_image() of %s before the device has a memory controller", name().c_str());
    gfx_vk_memory_request request = make_memory_request(pool);
    // The continuable carries the caller's continuation to whichever thread serves the request; the request
    // holds a reference to the image until then.
    auto* ready = new UTL_continuable;
    ready->add_continuation(std::move(continuation));
    request.callback = [self = gfx_object_handle<gfx_vk_image>::retain(this), ready](gfx_vk_allocation* allocation) {
        // The result is not passed on: the continuation also runs when the allocation is null, and
        // the image then still has no view. On success it runs after binding and view creation, so
        // it can use both.
        self->adopt_allocation(allocation);
        ready->complete();
        delete ready;
    };
    controller->allocate_async(std::move(request));
}

// Makes the default view, over all mip levels and layers. For a format with depth and stencil it
// covers both aspects, which suits an attachment but not sampling; the framebuffer attachment
// makes a depth-only view for that.
void gfx_vk_image::create_view()
{
    GFX_ASSERT_MSG(m_image_view == VK_NULL_HANDLE, "Can't have an image view already");
    // alpha8 keeps its one channel in red; shaders read it as alpha.
    VkComponentMapping components { VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
        VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY };
    if (m_desc.format == gfx_render_surface_format::alpha8)
        components = { VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO,
            VK_COMPONENT_SWIZZLE_R };
    m_image_view = gfx_vk_create_image_view(m_vk_device, m_image, m_aspect_mask, m_desc, components, 0,
        VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
    set_debug_name(VK_OBJECT_TYPE_IMAGE_VIEW, (uint64_t)m_image_view);
}

void gfx_vk_image::bind_image()
{
    GFX_ASSERT(m_allocation != nullptr);
    // An ordinary image is bound as one piece by its allocation; no queue is involved.
    if (!m_sparse) {
        m_allocation->bind_image(m_image);
        return;
    }
    // Pages in resource order, each at the sum of the sizes before it; only what they cover is bound.
    VkDeviceSize total = 0;
    // For example, pages of 4, 4 and 1 MiB land at offsets 0, 4 and 8 MiB, and the total is 9 MiB.
    const std::vector<VkSparseMemoryBind> binds = m_allocation->sparse_binds(&total);
    m_bound_size = total;
    VkSparseImageOpaqueMemoryBindInfo info {};
    info.image = m_image;
    info.bindCount = static_cast<uint32_t>(binds.size());
    info.pBinds = binds.data();
    // Every queue that may use the image waits for its own copy of the binds (the queue copies the list).
    for (gfx_vk_queue* queue : m_vk_device->owning_queues()) {
        // Vulkan accepts sparse binds only on queues whose family has this flag, so the others are
        // passed over.
        if (queue->descriptor().properties.queueFlags & VK_QUEUE_SPARSE_BINDING_BIT)
            queue->bind_sparse(this, info);
    }
}

// The tracked layout changes only if a barrier was really recorded. It changes at recording time,
// not when the GPU runs the barrier, so command buffers that transition the same image must be
// submitted in the order they were recorded.
void gfx_vk_image::transition(gfx_vk_command_buffer* buffer, const gfx_vk_image_transition& request, bool discard)
{
    if (gfx_vk_record_image_transition(*buffer, request, discard, m_image, m_aspect_mask))
        set_layout(request.new_layout);
}

// Every later layout change should go through here: writing m_layout directly would leave the
// delegate, such as an attachment's bindable state, with the old layout.
void gfx_vk_image::set_layout(VkImageLayout layout)
{
    m_layout = layout;
    if (m_delegate)
        m_delegate->set_layout(layout);
}

// The image and its view both get the resource's name; the object type tells them apart. Callers
// use a C-style cast for the handle because Vulkan defines such handles as pointers on 64-bit
// platforms and as integers on others.
void gfx_vk_image::set_debug_name(VkObjectType type, uint64_t handle) const
{
    gfx_vk_set_debug_name(m_vk_device->get_device(), m_vk_device->debug_names(), type, handle, name());
}
