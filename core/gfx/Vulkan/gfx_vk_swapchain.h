#pragma once
// gfx_vk_swapchain: the VkSwapchainKHR of one window surface, the ring of frame records that bounds how far the
// CPU runs ahead of the GPU, and the attachment through which the rest of the graphics layer renders into the
// swapchain's images as into any framebuffer attachment.
//
// A window's surface (gfx_vk_window.h) owns its swapchain. Nothing acquires or presents directly: a command buffer
// records "acquire the window image" and "present the window" (commands 0 and 1), the surface turns them into an
// acquire and a queued present request, and the device's end of frame issues every queued present of the present
// queue in one call (gfx_vk_queue::present_pending), handing each result back here.
//
// Life: created with the window; the first creation runs in the constructor unless the window's client area is
// empty. A change of size, window mode or triple buffering, or an out-of-date or suboptimal acquire or present,
// sets needs_recreate, and the surface's next acquire step re-creates before acquiring. A window whose client area
// is 0 by 0 keeps its old swapchain (or still has none) until it has an area again.
//
// Threads: the acquire step, the present step and the device's end of frame run on the one thread that draws
// the windows; the swapchain's flags and frame records have no lock of their own.
//
// Index:
//   pure rules: frames in flight, present-mode order, extent, image count
//   gfx_vk_swapchain_frame: one frame record
//   gfx_vk_swapchain_attachment: the swapchain's images as one framebuffer attachment
//   gfx_vk_swapchain

#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/gfx_object.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>
#include <volk.h>

class gfx_event;
class gfx_vk_logical_device;

// Frames in flight: 3 without the option; with it, its value read as a decimal integer (text that is no number
// reads as 0) and clamped to 2..6. option_value is null when the option is absent.
[[nodiscard]] uint32_t gfx_vk_frames_in_flight(const char* option_value);
// The same from the process's "--gfx_frames_in_flight".
[[nodiscard]] uint32_t gfx_vk_frames_in_flight_from_command_line();

// How much a present mode is wanted: FIFO 5, FIFO relaxed 3, mailbox 2 and immediate 0 with triple buffering;
// mailbox 5 and immediate 3 without it; every other mode 0.
[[nodiscard]] int gfx_vk_present_mode_score(VkPresentModeKHR mode, bool triple_buffering);
// Sorts the modes by descending score, keeping the driver's order among equal scores: with triple buffering FIFO
// comes first; without it mailbox, else immediate, else the driver's first mode.
void gfx_vk_sort_present_modes(std::vector<VkPresentModeKHR>& modes, bool triple_buffering);

// The extent of a new swapchain: each side limited to the surface's maximum, then raised to its minimum.
[[nodiscard]] VkExtent2D gfx_vk_swapchain_extent(
    uint32_t width, uint32_t height, const VkSurfaceCapabilitiesKHR& capabilities);
// The image count of a new swapchain: 3 with triple buffering, else 2, limited to maxImageCount and then raised to
// minImageCount (so a reported maximum of 0, "no limit", gives the minimum).
[[nodiscard]] uint32_t gfx_vk_swapchain_image_count(
    bool triple_buffering, const VkSurfaceCapabilitiesKHR& capabilities);

// Waits for the device to be idle with every queue's lock held, so that no other thread submits meanwhile. Only
// submitted work is waited for, not a command buffer still being recorded. A failing wait is fatal.
void gfx_vk_wait_device_idle(gfx_vk_logical_device* device);

// One frame record: the semaphores and the event of one frame in flight. Owned by the swapchain.
struct gfx_vk_swapchain_frame {
    VkDevice m_device = VK_NULL_HANDLE;
    VkSemaphore m_image_available = VK_NULL_HANDLE; // signalled by the acquire, waited on by the frame's buffer
    VkSemaphore m_render_finished = VK_NULL_HANDLE; // signalled by the frame's buffer, waited on by the present
    gfx_object_handle<gfx_event> m_event; // "Swapchain event": set by the GPU when the frame's buffer has run
    int32_t m_image_index = -1; // the image acquired with this record; -1 while the record is free
};

// The swapchain's images as one framebuffer attachment (kind 2): rendering uses the image acquired last. The
// images wrap the swapchain's own VkImages, own no memory and have the attachment as their delegate, so a layout
// change of an image is mirrored in the attachment's bindable state. Made by the swapchain at each creation; a
// framebuffer that still holds the previous one keeps it alive until it lets go.
class gfx_vk_swapchain_attachment final : public gfx_vk_framebuffer_attachment {
public:
    // desc: the images' format (the device-layer format of the surface format), width and height.
    gfx_vk_swapchain_attachment(
        gfx_vk_logical_device* device, const gfx_texture_desc& desc, std::span<const VkImage> images);
    // Releases every image first, then the attachment's common part goes.
    ~gfx_vk_swapchain_attachment() override;

    // The images are the presentation engine's: always there.
    bool has_storage() const override { return true; }
    // Swapchain images cannot be exported: fatal.
    void* share_image() override;
    gfx_vk_image* get_image() const override;
    gfx_vk_image* get_image_for(uint32_t swapchain_index) const override;
    uint32_t image_count() const override { return static_cast<uint32_t>(m_images.size()); }
    uint32_t current_image_index() const override { return m_current_image; }

    void set_current_image(uint32_t index) { m_current_image = index; }

private:
    uint32_t m_current_image = 0;
    std::vector<gfx_object_handle<gfx_vk_image>> m_images;
};

class gfx_vk_swapchain {
public:
    // Builds the frame records, queries the surface and creates the first swapchain (nothing when the size is 0
    // by 0). The surface is the window's and outlives the swapchain; the surface format is the device's common
    // window surface format. A failing Vulkan call is fatal through the result check, and so is a surface that
    // cannot give the images' usage or opaque composition.
    gfx_vk_swapchain(gfx_vk_logical_device* device, int32_t window_mode, VkSurfaceKHR surface,
        VkSurfaceFormatKHR surface_format, uint32_t width, uint32_t height, bool triple_buffering);
    // Destroys the frame records' semaphores, releases their events and the attachment, destroys the swapchain.
    // The caller (the surface) has issued this swapchain's queued presents and waited for the device to be idle.
    ~gfx_vk_swapchain();
    gfx_vk_swapchain(const gfx_vk_swapchain&) = delete;
    gfx_vk_swapchain& operator=(const gfx_vk_swapchain&) = delete;

    // Each stores the value and asks for a re-creation only when it changed.
    void set_window_mode(int32_t mode);
    void set_triple_buffering(bool triple_buffering);
    // A new client size from the window: stored, and a re-creation asked for when it differs.
    void set_size(uint32_t width, uint32_t height);

    // (Re)creates the swapchain and the attachment from the current size and settings; a client area of 0 by 0
    // keeps everything as it is.
    void recreate();
    // Waits (bounded; past the limit the device counts as lost) until the next frame record is free, then
    // acquires an image with it. Null when there is no swapchain yet or the acquire failed (a re-creation is then
    // asked for); the frame index advances only on success.
    gfx_vk_swapchain_frame* acquire_next_frame();
    // What the present of one request answered: success and suboptimal count as taken; out of date and suboptimal
    // ask for a re-creation; a suboptimal result is logged once until a present succeeds again.
    void on_present_result(VkResult result);

    VkSwapchainKHR handle() const { return m_swapchain; }
    gfx_vk_swapchain_attachment* attachment() const { return m_attachment.get(); }
    // The extent of the swapchain made last (0 by 0 before the first).
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    int32_t window_mode() const { return m_window_mode; }
    bool triple_buffering() const { return m_triple_buffering; }
    bool needs_recreate() const { return m_needs_recreate; }
    void set_needs_recreate() { m_needs_recreate = true; }
    void clear_needs_recreate() { m_needs_recreate = false; }
    bool suboptimal_reported() const { return m_suboptimal_reported; }
    const VkSurfaceFormatKHR& surface_format() const { return m_surface_format; }
    const VkSurfaceCapabilitiesKHR& capabilities() const { return m_capabilities; }
    // The surface's present modes, most wanted first; element 0 is the mode of the next creation.
    const std::vector<VkPresentModeKHR>& present_modes() const { return m_present_modes; }
    // The mode of the swapchain that exists now, the image count it was asked for and the count the driver made
    // (which may be more).
    VkPresentModeKHR present_mode() const { return m_present_mode; }
    uint32_t requested_image_count() const { return m_requested_image_count; }
    uint32_t image_count() const { return m_attachment ? m_attachment->image_count() : 0; }
    uint32_t frame_count() const { return static_cast<uint32_t>(m_frames.size()); }
    const gfx_vk_swapchain_frame& frame(uint32_t index) const { return *m_frames[index]; }
    uint32_t frame_index() const { return m_frame_index; }
    // How many swapchains this one has made (0 before the first).
    uint32_t creation_count() const { return m_creation_count; }
    // How many presents the presentation engine has taken (answered success or suboptimal), over every swapchain
    // made. A taken present is only on its way to the window: the driver may hand it to the window system later,
    // from a thread of its own.
    uint64_t presents_taken() const { return m_presents_taken; }
    gfx_vk_logical_device* device() const { return m_device_object; }

private:
    void query_surface();
    void query_present_modes();

    uint32_t m_client_width = 0; // the window's client size as last seen
    uint32_t m_client_height = 0;
    uint32_t m_width = 0; // the extent made last (0 before the first creation)
    uint32_t m_height = 0;
    gfx_vk_logical_device* m_device_object = nullptr; // not owned
    VkDevice m_device = VK_NULL_HANDLE;
    VkPhysicalDevice m_physical_device = VK_NULL_HANDLE;
    int32_t m_window_mode = 0;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE; // the window's
    VkSurfaceFormatKHR m_surface_format {};
    std::vector<VkPresentModeKHR> m_present_modes;
    VkSurfaceCapabilitiesKHR m_capabilities {};
    VkSurfaceTransformFlagBitsKHR m_pre_transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    VkImageUsageFlags m_usage_flags
        = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkSwapchainKHR m_swapchain = VK_NULL_HANDLE; // owned; null until the first creation
    VkPresentModeKHR m_present_mode = VK_PRESENT_MODE_FIFO_KHR;
    uint32_t m_requested_image_count = 0;
    gfx_object_handle<gfx_vk_swapchain_attachment> m_attachment;
    std::vector<std::unique_ptr<gfx_vk_swapchain_frame>> m_frames;
    uint32_t m_frame_index = 0;
    uint32_t m_creation_count = 0;
    uint64_t m_presents_taken = 0;
    bool m_triple_buffering = false;
    bool m_needs_recreate = true;
    bool m_suboptimal_reported = false;
};
