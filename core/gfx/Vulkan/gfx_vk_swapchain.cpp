#include "core/gfx/Vulkan/gfx_vk_swapchain.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_queue.h"
#include "core/types/command_line_options.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

constexpr const char* k_swapchain_log = "GFX/VK";
constexpr uint32_t k_default_frames_in_flight = 3;
constexpr uint32_t k_min_frames_in_flight = 2;
constexpr uint32_t k_max_frames_in_flight = 6;

// The device-layer format whose Vulkan format the surface gives, from the device's table; none when the table has
// no such format (the common format always comes from the table, so this only guards a broken table).
gfx_render_surface_format swapchain_format(gfx_vk_logical_device* device, VkFormat format)
{
    for (const gfx_format_info& info : device->format_table()) {
        if (info.backend_format == static_cast<uint32_t>(format))
            return info.format;
    }
    return gfx_render_surface_format::none;
}

} // namespace

void gfx_vk_wait_device_idle(gfx_vk_logical_device* device)
{
    std::vector<std::unique_lock<gfx_spin_lock>> locks;
    for (gfx_vk_queue* queue : device->queues())
        locks.emplace_back(queue->lock());
    GFX_VK_CHECK(vkDeviceWaitIdle(device->get_device()));
}

uint32_t gfx_vk_frames_in_flight(const char* option_value)
{
    if (option_value == nullptr)
        return k_default_frames_in_flight;
    // strtol reads a leading number and stops at the first character that is not part of one; text without a
    // number gives 0, and a value out of range saturates, so the clamp takes care of both.
    const long value = std::strtol(option_value, nullptr, 10);
    return static_cast<uint32_t>(std::clamp<long>(value, k_min_frames_in_flight, k_max_frames_in_flight));
}

uint32_t gfx_vk_frames_in_flight_from_command_line()
{
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--gfx_frames_in_flight"))
        return gfx_vk_frames_in_flight(nullptr);
    const std::string value = options.get_value("--gfx_frames_in_flight");
    return gfx_vk_frames_in_flight(value.c_str());
}

int gfx_vk_present_mode_score(VkPresentModeKHR mode, bool triple_buffering)
{
    switch (mode) {
    case VK_PRESENT_MODE_FIFO_KHR:
        return triple_buffering ? 5 : 0;
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
        return triple_buffering ? 3 : 0;
    case VK_PRESENT_MODE_MAILBOX_KHR:
        return triple_buffering ? 2 : 5;
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
        return triple_buffering ? 0 : 3;
    default:
        return 0;
    }
}

void gfx_vk_sort_present_modes(std::vector<VkPresentModeKHR>& modes, bool triple_buffering)
{
    std::stable_sort(modes.begin(), modes.end(), [triple_buffering](VkPresentModeKHR a, VkPresentModeKHR b) {
        return gfx_vk_present_mode_score(a, triple_buffering) > gfx_vk_present_mode_score(b, triple_buffering);
    });
}

VkExtent2D gfx_vk_swapchain_extent(uint32_t width, uint32_t height, const VkSurfaceCapabilitiesKHR& capabilities)
{
    VkExtent2D extent;
    extent.width = std::max(std::min(width, capabilities.maxImageExtent.width), capabilities.minImageExtent.width);
    extent.height = std::max(std::min(height, capabilities.maxImageExtent.height), capabilities.minImageExtent.height);
    return extent;
}

uint32_t gfx_vk_swapchain_image_count(bool triple_buffering, const VkSurfaceCapabilitiesKHR& capabilities)
{
    const uint32_t wanted = triple_buffering ? 3 : 2;
    return std::max(std::min(wanted, capabilities.maxImageCount), capabilities.minImageCount);
}

// The attachment.

gfx_vk_swapchain_attachment::gfx_vk_swapchain_attachment(
    gfx_vk_logical_device* device, const gfx_texture_desc& desc, std::span<const VkImage> images)
    : gfx_vk_framebuffer_attachment(device, "Swapchain attachment", desc, gfx_vk_attachment_swapchain)
{
    m_mip_levels = 1;
    m_images.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string name = "Swapchain Attachment (" + std::to_string(i) + ")";
        // The presentation engine owns the images: wrapped without a view, never freed here.
        m_images.emplace_back(
            new gfx_vk_image(device, name, desc, this, images[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, false));
    }
    const gfx_format_info* info = gfx_find_format_info(device->format_table(), desc.format);
    if (info)
        set_size(info->image_size(desc.width, desc.height, 1, 1, 1) * images.size());
    set_current_image(0);
}

gfx_vk_swapchain_attachment::~gfx_vk_swapchain_attachment() { m_images.clear(); }

void* gfx_vk_swapchain_attachment::share_image() { GFX_ABORT("Swapchain attachments don't support image sharing"); }

gfx_vk_image* gfx_vk_swapchain_attachment::get_image() const { return get_image_for(m_current_image); }

gfx_vk_image* gfx_vk_swapchain_attachment::get_image_for(uint32_t swapchain_index) const
{
    return swapchain_index < m_images.size() ? m_images[swapchain_index].get() : nullptr;
}

// The swapchain.

gfx_vk_swapchain::gfx_vk_swapchain(gfx_vk_logical_device* device, int32_t window_mode, VkSurfaceKHR surface,
    VkSurfaceFormatKHR surface_format, uint32_t width, uint32_t height, bool triple_buffering)
    : m_client_width(width)
    , m_client_height(height)
    , m_device_object(device)
    , m_device(device->get_device())
    , m_physical_device(device->vk_physical_device()->get_device())
    , m_window_mode(window_mode)
    , m_surface(surface)
    , m_surface_format(surface_format)
    , m_triple_buffering(triple_buffering)
{
    const uint32_t frame_count = gfx_vk_frames_in_flight_from_command_line();
    m_frames.reserve(frame_count);
    VkSemaphoreCreateInfo semaphore {};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (uint32_t i = 0; i < frame_count; ++i) {
        auto frame = std::make_unique<gfx_vk_swapchain_frame>();
        frame->m_device = m_device;
        GFX_VK_CHECK(vkCreateSemaphore(m_device, &semaphore, nullptr, &frame->m_image_available));
        GFX_VK_CHECK(vkCreateSemaphore(m_device, &semaphore, nullptr, &frame->m_render_finished));
        frame->m_event = device->create_event("Swapchain event");
        GFX_ASSERT_MSG(frame->m_event, "The device made no event for a swapchain frame");
        frame->m_image_index = -1;
        m_frames.push_back(std::move(frame));
    }
    query_surface();
    recreate();
}

gfx_vk_swapchain::~gfx_vk_swapchain()
{
    for (auto& frame : m_frames) {
        vkDestroySemaphore(m_device, frame->m_image_available, nullptr);
        vkDestroySemaphore(m_device, frame->m_render_finished, nullptr);
        frame->m_event.reset();
    }
    m_frames.clear();
    m_attachment.reset();
    if (m_swapchain != VK_NULL_HANDLE)
        vkDestroySwapchainKHR(m_device, m_swapchain, nullptr);
}

void gfx_vk_swapchain::set_window_mode(int32_t mode)
{
    if (mode == m_window_mode)
        return;
    m_window_mode = mode;
    m_needs_recreate = true;
}

void gfx_vk_swapchain::set_triple_buffering(bool triple_buffering)
{
    if (triple_buffering == m_triple_buffering)
        return;
    m_triple_buffering = triple_buffering;
    m_needs_recreate = true;
}

void gfx_vk_swapchain::set_size(uint32_t width, uint32_t height)
{
    // Compared with the client size last seen, not with the extent made: a window beyond the surface's limits
    // would otherwise differ from its clamped swapchain at every frame and have it made again each time.
    if (width == m_client_width && height == m_client_height)
        return;
    m_client_width = width;
    m_client_height = height;
    m_needs_recreate = true;
}

void gfx_vk_swapchain::query_surface()
{
    GFX_VK_CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(m_physical_device, m_surface, &m_capabilities));
    // Vulkan reports 0 for "no limit"; the image-count rule then stays at the minimum.
    if (m_capabilities.maxImageCount < m_capabilities.minImageCount)
        m_capabilities.maxImageCount = m_capabilities.minImageCount;

    debug_log_printf(1, k_swapchain_log, "Surface %p:", static_cast<void*>(m_surface));
    debug_log_printf(1, k_swapchain_log, "\tminImageCount %i:", static_cast<int>(m_capabilities.minImageCount));
    debug_log_printf(1, k_swapchain_log, "\tmaxImageCount %i:", static_cast<int>(m_capabilities.maxImageCount));
    debug_log_printf(1, k_swapchain_log, "\tsupportedUsageFlags %x:", m_capabilities.supportedUsageFlags);
    debug_log_printf(1, k_swapchain_log, "\tsupportedTransforms: %s",
        gfx_vk_surface_transform_flags_name(m_capabilities.supportedTransforms).c_str());
    debug_log_printf(1, k_swapchain_log, "\tcurrentTransform: %s",
        gfx_vk_surface_transform_flags_name(m_capabilities.currentTransform).c_str());
    debug_log_printf(1, k_swapchain_log, "\tsupported modes:");
    query_present_modes();
    for (VkPresentModeKHR mode : m_present_modes)
        debug_log_printf(1, k_swapchain_log, "\t\t%s:", gfx_vk_present_mode_name(mode));

    GFX_ASSERT_MSG((m_capabilities.supportedUsageFlags & m_usage_flags) == m_usage_flags,
        "Swapchain doesn't support required usage flags!");
    GFX_ASSERT_MSG(m_capabilities.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR,
        "Swapchain doesn't support opaque alpha mode");
    if ((m_capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) == 0) {
        m_pre_transform = m_capabilities.currentTransform;
        debug_log_printf(3, k_swapchain_log, "\tSwapchain doesn't support transformation - display will be incorrect.");
    }
}

void gfx_vk_swapchain::query_present_modes()
{
    uint32_t count = 0;
    GFX_VK_CHECK(vkGetPhysicalDeviceSurfacePresentModesKHR(m_physical_device, m_surface, &count, nullptr));
    m_present_modes.assign(count, VK_PRESENT_MODE_FIFO_KHR);
    const VkResult result = GFX_VK_CHECK(
        vkGetPhysicalDeviceSurfacePresentModesKHR(m_physical_device, m_surface, &count, m_present_modes.data()));
    // VK_INCOMPLETE (the list grew between the calls) is logged by the check; the modes read so far are used.
    (void)result;
    m_present_modes.resize(count);
    gfx_vk_sort_present_modes(m_present_modes, m_triple_buffering);
}

void gfx_vk_swapchain::recreate()
{
    // Exclusive full screen belongs to one window system's extension that no driver offers here: the plain
    // capabilities always, and nothing is chained into the creation.
    GFX_VK_CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(m_physical_device, m_surface, &m_capabilities));

    // An empty client area (a minimised window) keeps the old swapchain; the size is asked again at the next
    // acquire step. Both sides are tested before the clamp: a surface whose minimum is 1 by 1 would otherwise
    // turn 0 by 0 into a 1 by 1 swapchain.
    if (m_client_width == 0 && m_client_height == 0)
        return;
    const VkExtent2D extent = gfx_vk_swapchain_extent(m_client_width, m_client_height, m_capabilities);
    if (extent.width == 0 || extent.height == 0)
        return;
    const uint32_t image_count = gfx_vk_swapchain_image_count(m_triple_buffering, m_capabilities);
    query_present_modes();
    GFX_ASSERT_MSG(!m_present_modes.empty(), "The surface offers no present mode");

    VkSwapchainCreateInfoKHR swapchain {};
    swapchain.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    swapchain.surface = m_surface;
    swapchain.minImageCount = image_count;
    swapchain.imageFormat = m_surface_format.format;
    swapchain.imageColorSpace = m_surface_format.colorSpace;
    swapchain.imageExtent = extent;
    swapchain.imageArrayLayers = 1;
    swapchain.imageUsage = m_usage_flags;
    swapchain.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // A present queue of another family shares the images with the graphics queue instead of taking each one
    // over: a hand-over needs the present queue's acquire to be submitted after the frame's release, which
    // happens only later, at the frame's submission, so an acquire recorded with the present step would wait for
    // a signal nobody has submitted yet.
    const uint32_t families[2] = { m_device_object->graphics_queue()->get_queue_family_index(),
        m_device_object->presentation_queue()->get_queue_family_index() };
    if (families[0] != families[1]) {
        swapchain.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
        swapchain.queueFamilyIndexCount = 2;
        swapchain.pQueueFamilyIndices = families;
    }
    swapchain.preTransform = m_pre_transform;
    swapchain.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    swapchain.presentMode = m_present_modes.front();
    swapchain.clipped = VK_TRUE;
    swapchain.oldSwapchain = m_swapchain;

    const VkSwapchainKHR old_swapchain = m_swapchain;
    GFX_VK_CHECK(vkCreateSwapchainKHR(m_device, &swapchain, nullptr, &m_swapchain));
    if (old_swapchain != VK_NULL_HANDLE) {
        // Frames in flight may still render into the old images or wait to be presented from them.
        gfx_vk_wait_device_idle(m_device_object);
        debug_log_printf(1, k_swapchain_log, "Destroying old swapchain for %p", static_cast<void*>(this));
        vkDestroySwapchainKHR(m_device, old_swapchain, nullptr);
    }

    uint32_t count = 0;
    GFX_VK_CHECK(vkGetSwapchainImagesKHR(m_device, m_swapchain, &count, nullptr));
    std::vector<VkImage> images(count);
    GFX_VK_CHECK(vkGetSwapchainImagesKHR(m_device, m_swapchain, &count, images.data()));
    images.resize(count);
    m_present_mode = swapchain.presentMode;
    m_requested_image_count = image_count;
    debug_log_printf(1, k_swapchain_log, "Created swapchain for %p with size { %ix%ix%i }. Mode: %s",
        static_cast<void*>(this), static_cast<int>(extent.width), static_cast<int>(extent.height),
        static_cast<int>(count), gfx_vk_present_mode_name(m_present_mode));

    gfx_texture_desc desc;
    desc.type = texture_2d;
    desc.format = swapchain_format(m_device_object, m_surface_format.format);
    desc.usage = gfx_texture_usage_render_target | gfx_texture_usage_copy_source | gfx_texture_usage_copy_destination;
    desc.width = extent.width;
    desc.height = extent.height;
    // Whoever still holds the old attachment (a framebuffer built over it) keeps it until it lets go.
    m_attachment = gfx_object_handle<gfx_vk_swapchain_attachment>(
        new gfx_vk_swapchain_attachment(m_device_object, desc, images));

    m_width = extent.width;
    m_height = extent.height;
    m_needs_recreate = false;
    ++m_creation_count;
}

gfx_vk_swapchain_frame* gfx_vk_swapchain::acquire_next_frame()
{
    // A window created without area has no swapchain yet: nothing to acquire from.
    if (m_swapchain == VK_NULL_HANDLE || !m_attachment)
        return nullptr;
    gfx_vk_swapchain_frame* frame = m_frames[m_frame_index].get();
    if (frame->m_image_index != -1) {
        // The record is still in flight from its last use: the GPU sets its event at the end of that frame's
        // command buffer. Bounded, so that a GPU that never finishes ends in the device-lost report instead of a
        // hang.
        gfx_vk_wait_for_gpu(
            m_device_object, "Swapchain frame completion", [frame] { return frame->m_event->is_set(); }, __FILE__,
            __LINE__);
        frame->m_event->reset();
        frame->m_image_index = -1;
    }

    uint32_t image_index = 0;
    const VkResult result = vkAcquireNextImageKHR(
        m_device, m_swapchain, UINT64_MAX, frame->m_image_available, VK_NULL_HANDLE, &image_index);
    if (result < 0) {
        // Out of date, surface lost or any other failure: nothing is shown this frame, and the swapchain is made
        // again at the next acquire step.
        m_needs_recreate = true;
        return nullptr;
    }
    // Without a time-out neither VK_TIMEOUT nor VK_NOT_READY can come, but a driver that answers one has given
    // no image: the index must not be used.
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR)
        return nullptr;
    if (result == VK_SUBOPTIMAL_KHR && !m_suboptimal_reported) {
        debug_log_printf(1, k_swapchain_log, "Swapchain %p is suboptimal after acquire", static_cast<void*>(this));
        m_needs_recreate = true;
        m_suboptimal_reported = true;
    }
    m_frame_index = (m_frame_index + 1) % static_cast<uint32_t>(m_frames.size());
    m_attachment->set_current_image(image_index);
    frame->m_image_index = static_cast<int32_t>(image_index);
    return frame;
}

void gfx_vk_swapchain::on_present_result(VkResult result)
{
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR)
        ++m_presents_taken;
    if (result == VK_ERROR_OUT_OF_DATE_KHR) {
        m_needs_recreate = true;
    } else if (result == VK_SUCCESS) {
        m_suboptimal_reported = false;
    } else if (result == VK_SUBOPTIMAL_KHR) {
        if (!m_suboptimal_reported) {
            debug_log_printf(1, k_swapchain_log, "Swapchain %p is suboptimal after present", static_cast<void*>(this));
            m_needs_recreate = true;
            m_suboptimal_reported = true;
        }
    } else {
        gfx_vk_check_result(result, "result", __FILE__, __LINE__);
    }
}
