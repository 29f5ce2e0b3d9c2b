/*
 * Opens windows that Vulkan can draw to, with or without a display, and takes each frame from
 * swapchain acquire to present. gfx_vk_create_window makes the native window or a headless
 * surface, has the surface format settled, and builds a gfx_vk_window, which joins the event side
 * (gfx_vk_native_window) to the drawing side (gfx_vk_surface). A frame calls acquire_image before
 * it draws and queue_present afterwards; m_current_frame links the two. The format picked for the
 * first window is stored on the logical device, and later windows must match it.
 * gfx_vk_surface_probe makes a separate surface with which presentation support can be asked about
 * before a real window exists.
 */
#include "core/gfx/Vulkan/gfx_vk_window.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_fatal.h"
#include "core/thread/runtime_state.h"
#include "core/types/translate.h"
#include "platform/display/vk_surface.h"
#include "platform/display/x11_connection.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* k_window_log = "GFX/VK";

// The formats a first window may make the common one, in order of preference. A headless surface offers only
// linear formats (Mesa's lists B8G8R8A8_UNORM and R8G8B8A8_UNORM): there the same layout without the sRGB encoding
// follows, since nobody looks at a headless frame and read-backs see exactly what was written.
constexpr gfx_render_surface_format k_surface_format_candidates[] = { gfx_render_surface_format::sbgra8 };
constexpr gfx_render_surface_format k_headless_format_candidates[]
    = { gfx_render_surface_format::sbgra8, gfx_render_surface_format::bgra8 };

void raise_surface_alert(const char* source_file, int line)
{
    VEZARI_alert(translate_string("Failed to create Vulkan window, no surface formats found"),
        translate_string("Make sure that your graphics card is attached to the monitor and that your drivers are "
                         "up-to-date"),
        std::string(), translate_string("See the Log.txt file for detailed error information."), alert_error_exit,
        source_file, static_cast<uint32_t>(line));
}

// Never null: it starts at the default and gfx_vk_set_surface_alert_hook turns a null hook back
// into the default, so surface_alert calls it unchecked.
gfx_vk_surface_alert_hook s_surface_alert = &raise_surface_alert;

// __FILE__ expands here, while the line has to come from the caller; a __LINE__ written in this
// function would report the same place for each failure.
void surface_alert(int line) { s_surface_alert(__FILE__, line); }

} // namespace

// Works on its arguments alone and asks the device nothing. With a common format already set, that
// format is the only one accepted; with none, the candidates are tried in order and the winner is
// returned in common_format for the caller to store. When nothing fits, failure holds the text to
// log.
gfx_vk_surface_format_choice gfx_vk_pick_surface_format(std::span<const VkSurfaceFormatKHR> formats,
    gfx_render_surface_format common_format, std::span<const gfx_format_info> format_table, bool headless)
{
    gfx_vk_surface_format_choice choice;
    choice.common_format = common_format;
    const auto find_vulkan_format = [&](uint32_t vulkan_format) -> const VkSurfaceFormatKHR* {
        for (const VkSurfaceFormatKHR& format : formats) {
            // Only the format is compared. The colour space comes along with whichever matching
            // entry the surface listed first.
            if (static_cast<uint32_t>(format.format) == vulkan_format)
                return &format;
        }
        return nullptr;
    };

    if (common_format != gfx_render_surface_format::none) {
        // A common format that is missing from the table gives a null info and ends in the same
        // failure as one the surface does not offer.
        const gfx_format_info* info = gfx_find_format_info(format_table, common_format);
        const VkSurfaceFormatKHR* match = info ? find_vulkan_format(info->backend_format) : nullptr;
        if (!match) {
            choice.failure = "Failed to find suitable color format that matches the common window surface format";
            return choice;
        }
        choice.found = true;
        choice.format = *match;
        return choice;
    }

    const std::span<const gfx_render_surface_format> candidates = headless
        ? std::span<const gfx_render_surface_format>(k_headless_format_candidates)
        : std::span<const gfx_render_surface_format>(k_surface_format_candidates);
    // Candidate order decides, not the order of the surface's list. If a headless surface offers
    // the format of bgra8 but not that of sbgra8, the first pass finds no match and the second
    // returns bgra8, which then becomes the common format.
    for (gfx_render_surface_format candidate : candidates) {
        const gfx_format_info* info = gfx_find_format_info(format_table, candidate);
        // The swapchain image is drawn to as a colour attachment, so a format the device cannot
        // render to is skipped even when the surface offers it.
        if (!info || !gfx_has_capabilities(info->capabilities, gfx_texture_capability::render_target))
            continue;
        const VkSurfaceFormatKHR* match = find_vulkan_format(info->backend_format);
        if (!match)
            continue;
        choice.found = true;
        choice.format = *match;
        choice.common_format = candidate;
        return choice;
    }
    choice.failure = "Failed to find suitable color format";
    return choice;
}

// Returns the hook that was in place so that a caller can put it back later; passing null restores
// the built-in alert.
gfx_vk_surface_alert_hook gfx_vk_set_surface_alert_hook(gfx_vk_surface_alert_hook hook)
{
    const gfx_vk_surface_alert_hook previous = s_surface_alert;
    s_surface_alert = hook ? hook : &raise_surface_alert;
    return previous;
}

// Checks that the presentation queue's family can present to the surface, lists the surface's
// formats and lets gfx_vk_pick_surface_format choose. Each failure is logged, raises the alert and
// returns false with chosen untouched, so the caller may read chosen only after true.
bool gfx_vk_choose_surface_format(
    gfx_vk_logical_device* device, VkSurfaceKHR surface, bool headless, VkSurfaceFormatKHR& chosen)
{
    const VkPhysicalDevice physical_device = device->vk_physical_device()->get_device();
    const uint32_t family = device->presentation_queue()->get_queue_family_index();
    VkBool32 surface_supported = VK_FALSE;
    GFX_VK_CHECK(vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, family, surface, &surface_supported));
    if (surface_supported != VK_TRUE) {
        debug_log_printf(3, k_window_log,
            "The device can't render to the surface. Make sure that your GPU is attached to the monitor and that "
            "your drivers are up-to-date");
        surface_alert(__LINE__);
        return false;
    }

    uint32_t count = 0;
    GFX_VK_CHECK(vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &count, nullptr));
    std::vector<VkSurfaceFormatKHR> formats(count);
    if (count != 0)
        GFX_VK_CHECK(vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &count, formats.data()));
    // The second query writes back how many entries it really filled, which can be fewer than the
    // first one announced; the surplus zeroed entries must not be taken for formats.
    formats.resize(count);
    if (formats.empty()) {
        debug_log_printf(3, k_window_log,
            "The device can't render to the surface, no surface formats found. Make sure that your GPU is attached "
            "to the monitor and that your drivers are up-to-date");
        surface_alert(__LINE__);
        return false;
    }
    debug_log_printf(1, k_window_log, "Surface formats for surface:");
    for (const VkSurfaceFormatKHR& format : formats)
        debug_log_printf(1, k_window_log, "\t%s", gfx_vk_format_name(format.format));

    const auto common = static_cast<gfx_render_surface_format>(device->get_window_surface_format());
    const gfx_vk_surface_format_choice choice
        = gfx_vk_pick_surface_format(formats, common, device->format_table(), headless);
    if (!choice.found) {
        debug_log_printf(3, k_window_log, "%s", choice.failure);
        surface_alert(__LINE__);
        return false;
    }
    // Only a window that finds no common format sets one. From then on the pick takes its first
    // branch, so a later window gets the same format or fails.
    if (common == gfx_render_surface_format::none) {
        device->set_window_surface_format(choice.common_format);
        debug_log_printf(
            1, k_window_log, "Picked %s as the common window surface format", gfx_vk_format_name(choice.format.format));
    }
    chosen = choice.format;
    return true;
}

// The probe.

gfx_vk_surface_probe::gfx_vk_surface_probe(VkInstance instance, bool headless_available)
    : m_instance(instance)
{
    // Without an instance no window or surface is made, and the handle tests in the destructor
    // keep it from destroying anything.
    if (instance == VK_NULL_HANDLE)
        return;
    gfx_register_window_classes_once();
    // The headless surface is used only when no display is open. If a display is open but the
    // probe window cannot be made, the probe stays without a surface and does not fall back to
    // headless.
    if (display_is_open()) {
        m_window = display_vk_create_probe_window();
        if (m_window != 0)
            GFX_VK_CHECK(display_vk_create_surface(m_instance, display_window_handle_of(m_window), &m_surface));
    } else if (headless_available) {
        VkHeadlessSurfaceCreateInfoEXT surface_info {};
        surface_info.sType = VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT;
        GFX_VK_CHECK(vkCreateHeadlessSurfaceEXT(m_instance, &surface_info, nullptr, &m_surface));
    }
}

gfx_vk_surface_probe::~gfx_vk_surface_probe()
{
    // The surface refers to the probe window, so it has to go before that window does.
    if (m_surface != VK_NULL_HANDLE)
        vkDestroySurfaceKHR(m_instance, m_surface, nullptr);
    if (m_window != 0)
        display_vk_destroy_probe_window(m_window);
}

// The query carries the probe's surface without owning it, so it must not be used after the probe
// is destroyed. The window-system callback captures nothing and does not depend on the probe.
gfx_vk_present_query gfx_vk_surface_probe::present_query() const
{
    gfx_vk_present_query query;
    query.probe_surface = m_surface;
    // Without a display there is no window system to ask: the headless surface alone decides.
    if (m_window != 0) {
        query.window_system_support
            = [](VkPhysicalDevice device, uint32_t family) { return display_vk_presentation_support(device, family); };
    }
    return query;
}

// The surface.

gfx_vk_surface::gfx_vk_surface(gfx_vk_logical_device* device, VkInstance instance, VkSurfaceKHR surface)
    : m_device(device)
    , m_instance(instance)
    , m_surface(surface)
{
}

gfx_vk_surface::~gfx_vk_surface()
{
    // The order matters. A queued present holds a raw pointer to this swapchain, so it is issued
    // first; then the device must go idle, because submitted work may still use the images; only
    // then is the swapchain freed. Vulkan also requires a surface to outlive the swapchains made
    // from it, which is why the surface comes last.
    if (m_swapchain) {
        gfx_vk_queue* present = m_device->presentation_queue();
        if (present && present->has_pending_present(m_swapchain.get()))
            present->present_pending();
        gfx_vk_wait_device_idle(m_device);
        m_swapchain.reset();
    }
    // The surface goes with its window: the native window it names is destroyed right after this, and a surface
    // left behind would name a window id the server may hand out again.
    if (m_surface != VK_NULL_HANDLE)
        vkDestroySurfaceKHR(m_instance, m_surface, nullptr);
}

// Must run once get_size can answer, which means from the constructor of the derived window and
// not from this class's own: the starting size of the swapchain is read through it.
void gfx_vk_surface::create_swapchain(
    int32_t window_mode, VkSurfaceFormatKHR surface_format, gfx_vk_window_buffering buffering)
{
    uint32_t width = 0;
    uint32_t height = 0;
    get_size(width, height);
    m_swapchain = std::make_unique<gfx_vk_swapchain>(
        m_device, window_mode, m_surface, surface_format, width, height, buffering == gfx_vk_triple_buffered);
}

// Starts a frame: issues an outstanding present, brings the swapchain to the window's size, takes
// the next image and makes the buffer wait for it. Without a swapchain it does nothing.
void gfx_vk_surface::acquire_image(gfx_vk_command_buffer* buffer)
{
    if (!m_swapchain)
        return;
    gfx_vk_queue* present = m_device->presentation_queue();
    // The record this acquire may reuse waits for its last present to have been issued.
    if (present->has_pending_present(m_swapchain.get()))
        present->present_pending();

    uint32_t width = 0;
    uint32_t height = 0;
    // The window's current size is handed over on each acquire, before needs_recreate is asked, so
    // a resize since the last frame is known by the time the swapchain decides.
    get_size(width, height);
    m_swapchain->set_size(width, height);
    if (m_swapchain->needs_recreate())
        m_swapchain->recreate();

    // A failed acquire is tried once more, after a recreate if the swapchain now asks for one. If
    // that fails too, m_current_frame becomes null, the buffer gets no semaphore wait, and the
    // matching queue_present returns without presenting.
    gfx_vk_swapchain_frame* frame = m_swapchain->acquire_next_frame();
    if (!frame) {
        if (m_swapchain->needs_recreate())
            m_swapchain->recreate();
        frame = m_swapchain->acquire_next_frame();
    }
    m_current_frame = frame;
    if (!frame)
        return;

    buffer->add_binary_wait(frame->m_image_available, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    // The barrier waits at the stage the acquire semaphore is waited at: a barrier from the bottom of the pipe
    // would not wait for the semaphore, and the layout change could reach the image while the presentation
    // engine still reads it.
    gfx_vk_image_transition transition;
    // Starting from UNDEFINED allows the old pixels to be thrown away, so a frame cannot count on
    // finding anything of an earlier one in the image.
    transition.old_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    transition.new_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    transition.extra_source_stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    transition.base_mip_level = 0;
    transition.mip_level_count = 1;
    transition.base_array_layer = 0;
    transition.array_layer_count = 1;
    m_swapchain->attachment()->get_image()->transition(buffer, transition, true);
}

// Ends the frame that acquire_image began: moves the image to the present layout, has the buffer
// signal the frame's event and semaphore, and queues the present. The present is only queued here;
// acquire_image and the destructor push it out with present_pending if it is still waiting.
void gfx_vk_surface::queue_present(gfx_vk_command_buffer* buffer)
{
    gfx_vk_swapchain_frame* frame = m_current_frame;
    if (!frame || !m_swapchain)
        return;
    gfx_vk_image* image = m_swapchain->attachment()->get_image();
    gfx_vk_queue* present = m_device->presentation_queue();

    // A present queue of another family needs no hand-over: the swapchain shares its images between the two
    // families (see gfx_vk_swapchain::recreate).
    gfx_vk_image_transition transition;
    // The start layout is read from the image and not assumed, since the frame's drawing may have
    // left it in something other than the attachment layout.
    transition.old_layout = image->layout();
    transition.new_layout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    transition.base_mip_level = 0;
    transition.mip_level_count = 1;
    transition.base_array_layer = 0;
    transition.array_layer_count = 1;
    image->transition(buffer, transition, false);
    // Barriers still queued have to be recorded before the event command, or the event could be
    // signalled ahead of the move to the present layout.
    buffer->flush_barriers();
    buffer->set_event(frame->m_event.get(), 6); // the bottom of the pipe
    // The same semaphore is given to the present request below as its wait, which keeps the image
    // from being shown before this buffer's work is finished.
    buffer->add_binary_signal(frame->m_render_finished);

    // The next acquire of this image starts from UNDEFINED.
    image->set_layout(VK_IMAGE_LAYOUT_UNDEFINED);

    gfx_vk_present_request request;
    request.swapchain = m_swapchain.get();
    request.swapchain_handle = m_swapchain->handle();
    request.image_index = static_cast<uint32_t>(frame->m_image_index);
    request.wait_semaphore = frame->m_render_finished;
    // The swapchain arrives as an argument through the raw pointer in the request, so it has to
    // stay alive until the present has been issued.
    request.on_result = [](gfx_vk_swapchain* swapchain, VkResult result) { swapchain->on_present_result(result); };
    present->queue_present(std::move(request));
    // The frame is handed over to the present; a second present step before the next acquire has nothing to
    // present (presenting one image twice is invalid).
    m_current_frame = nullptr;
}

// Casts sideways between two bases of gfx_vk_window. The result is null for a null window and for
// one that has no Vulkan surface, such as a plain gfx_vk_native_window.
gfx_vk_surface* gfx_vk_surface_of(gfx_window* window) { return dynamic_cast<gfx_vk_surface*>(window); }

// The native window.

gfx_vk_native_window::gfx_vk_native_window(gfx_logical_device* device, int32_t min_width, int32_t min_height,
    int32_t max_width, int32_t max_height, int32_t mode, std::unique_ptr<display_native_window> native)
    : gfx_window(device, min_width, min_height, max_width, max_height, mode)
    , m_native(std::move(native))
{
    if (m_native)
        m_native->set_listener(this);
}

gfx_vk_native_window::~gfx_vk_native_window()
{
    // Detached before the members are destroyed, so that events raised while the native window is
    // being torn down do not reach a half-destroyed listener.
    if (m_native)
        m_native->set_listener(nullptr);
}

void gfx_vk_native_window::set_window_mode(int32_t mode)
{
    if (mode == m_mode)
        return;
    if (m_native)
        m_native->set_mode(mode);
    // Recorded even without a native window, so a headless window also remembers its mode.
    m_mode = mode;
}

void gfx_vk_native_window::set_client_rect(const gfx_screen_rect& rect)
{
    if (m_native)
        m_native->set_client_rect(display_rect { rect.left, rect.top, rect.right, rect.bottom });
}

void gfx_vk_native_window::set_size(int32_t width, int32_t height)
{
    if (m_native)
        m_native->set_size(width, height);
}

void gfx_vk_native_window::set_size_limits(int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height)
{
    gfx_window::set_size_limits(min_width, min_height, max_width, max_height);
    if (m_native)
        m_native->set_size_limits(min_width, min_height, max_width, max_height);
}

void gfx_vk_native_window::set_aspect_ratio(float ratio)
{
    if (m_native)
        m_native->set_aspect_ratio(ratio);
}

void gfx_vk_native_window::set_mouse_position(int32_t x, int32_t y)
{
    if (m_native)
        m_native->set_mouse_position(x, y);
}

// With no native window, or when the query fails, the result is an empty rectangle and not the
// last known one.
void gfx_vk_native_window::get_client_rect(gfx_screen_rect& out)
{
    display_rect rect;
    if (m_native && m_native->get_client_rect(rect))
        out = gfx_screen_rect { rect.left, rect.top, rect.right, rect.bottom };
    else
        out = gfx_screen_rect {};
}

bool gfx_vk_native_window::is_active() { return m_native && m_native->is_active(); }

uintptr_t gfx_vk_native_window::get_native_handle() { return m_native ? static_cast<uintptr_t>(m_native->id()) : 0; }

// Decides whether an event may be delivered at all, testing the message box first, then modal
// blocking, then quitting. A moved_or_sized event that arrives after a quit request is refused,
// while a paint event at that moment still passes.
bool gfx_vk_native_window::window_event_wanted(const display_event& event)
{
    // While a system message box is open it alone takes input.
    if (!gfx_message_box_none_open())
        return false;
    // While a window of ours is modal to this one, the user's presses go nowhere (see block_input).
    if (input_blocked()) {
        // Releases are not in the list: key_up and mouse_up still get through, so a press
        // delivered before the block began can be matched by its release.
        switch (event.kind) {
        case display_event_kind::key_down:
        case display_event_kind::mouse_down:
        case display_event_kind::mouse_move:
        case display_event_kind::mouse_wheel:
        case display_event_kind::close_box:
            return false;
        default:
            break;
        }
    }
    // A quitting program no longer follows moves and sizes.
    return event.kind != display_event_kind::moved_or_sized || !app_quit_requested();
}

void gfx_vk_native_window::window_event(const display_event& event)
{
    switch (event.kind) {
    case display_event_kind::moved_or_sized:
        deliver_moved_or_sized(event.x, event.y, event.width, event.height);
        break;
    case display_event_kind::activated:
        deliver_activated();
        break;
    case display_event_kind::deactivated:
        deliver_deactivated();
        break;
    case display_event_kind::focus_lost:
        deliver_focus_lost();
        break;
    case display_event_kind::paint:
        deliver_paint();
        break;
    case display_event_kind::close_box:
        // Without an owner the close request ends the program, as closing any window of ours does; an owner
        // decides for itself (the main window runs the quit command).
        if (callbacks())
            deliver_close_box();
        else
            request_app_quit();
        break;
    case display_event_kind::key_down:
        deliver_key_down(static_cast<uint32_t>(event.character), static_cast<uint32_t>(event.key), event.key_flags);
        break;
    case display_event_kind::key_up:
        deliver_key_up(static_cast<uint32_t>(event.character), static_cast<uint32_t>(event.key), event.key_flags);
        break;
    case display_event_kind::mouse_move:
        deliver_mouse_move(event.x, event.y);
        break;
    case display_event_kind::mouse_down:
        (void)deliver_mouse_down(event.x, event.y, event.button);
        break;
    case display_event_kind::mouse_up:
        (void)deliver_mouse_up(event.x, event.y, event.button);
        break;
    case display_event_kind::mouse_wheel:
        deliver_mouse_wheel(event.x, event.y, event.wheel);
        break;
    }
}

// The window.

gfx_vk_window::gfx_vk_window(gfx_vk_logical_device* device, int32_t x, int32_t y, int32_t width, int32_t height,
    int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode,
    std::unique_ptr<display_native_window> native, VkInstance instance, VkSurfaceKHR surface,
    VkSurfaceFormatKHR surface_format, gfx_vk_window_buffering buffering)
    : gfx_vk_native_window(device, min_width, min_height, max_width, max_height, mode, std::move(native))
    , gfx_vk_surface(device, instance, surface)
    , m_headless_rect { x, y, x + std::max(width, 0), y + std::max(height, 0) }
{
    // Called from the body, when m_headless_rect and the native window are already set:
    // create_swapchain asks get_size, which reads one or the other.
    create_swapchain(mode, surface_format, buffering);
}

gfx_vk_window::~gfx_vk_window() = default;

void gfx_vk_window::set_window_mode(int32_t mode)
{
    gfx_vk_native_window::set_window_mode(mode);
    // The swapchain is told even when the native part returned early because the mode had not
    // changed.
    if (swapchain())
        swapchain()->set_window_mode(mode);
}

void gfx_vk_window::set_triple_buffering(bool triple)
{
    if (swapchain())
        swapchain()->set_triple_buffering(triple);
}

gfx_framebuffer_attachment* gfx_vk_window::get_swapchain() { return swapchain() ? swapchain()->attachment() : nullptr; }

void gfx_vk_window::set_client_rect(const gfx_screen_rect& rect)
{
    if (native_window()) {
        gfx_vk_native_window::set_client_rect(rect);
        return;
    }
    // With no window system to report the change, it is reported from here. The rectangle is
    // stored first so that a callback asking for it sees the new one. For example, { 10, 20, 810,
    // 620 } is delivered as position 10, 20 and size 800 by 600.
    m_headless_rect = rect;
    deliver_moved_or_sized(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

void gfx_vk_window::set_size(int32_t width, int32_t height)
{
    if (native_window()) {
        gfx_vk_native_window::set_size(width, height);
        return;
    }
    // As the native window does: the new size at the screen's origin.
    set_client_rect(gfx_screen_rect { 0, 0, std::max(width, 0), std::max(height, 0) });
}

void gfx_vk_window::get_client_rect(gfx_screen_rect& out)
{
    if (native_window())
        gfx_vk_native_window::get_client_rect(out);
    else
        out = m_headless_rect;
}

void gfx_vk_window::get_size(uint32_t& width, uint32_t& height)
{
    gfx_screen_rect rect;
    get_client_rect(rect);
    // Clamped while still signed: a rectangle with left 10 and right 0 would otherwise turn its
    // width of -10 into 4294967286.
    width = static_cast<uint32_t>(std::max(rect.right - rect.left, 0));
    height = static_cast<uint32_t>(std::max(rect.bottom - rect.top, 0));
}

// The factory.

gfx_object_handle<gfx_window> gfx_vk_create_window(gfx_vk_logical_device* device, int32_t x, int32_t y, int32_t width,
    int32_t height, int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode,
    std::string_view title, gfx_vk_window_buffering buffering)
{
    // An empty handle is returned when there is no instance, when the native window cannot be
    // created, or when there is neither a display nor headless support.
    gfx_vk_instance* instance = gfx_vk_find_instance();
    if (!instance || instance->m_instance == VK_NULL_HANDLE)
        return {};
    std::unique_ptr<display_native_window> native;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (display_is_open()) {
        // A string_view need not end in a null character, so the title is copied. params.title
        // points into the copy, which therefore has to live until create has returned.
        const std::string title_text(title);
        display_window_params params;
        params.x = x;
        params.y = y;
        params.width = width;
        params.height = height;
        params.min_width = min_width;
        params.min_height = min_height;
        params.max_width = max_width;
        params.max_height = max_height;
        params.mode = mode;
        params.title = title_text.empty() ? nullptr : title_text.c_str();
        native = display_native_window::create(params);
        if (!native)
            return {};
        GFX_VK_CHECK(display_vk_create_surface(instance->m_instance, native->handle(), &surface));
    } else if (instance->m_has_headless_surface) {
        VkHeadlessSurfaceCreateInfoEXT surface_info {};
        surface_info.sType = VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT;
        GFX_VK_CHECK(vkCreateHeadlessSurfaceEXT(instance->m_instance, &surface_info, nullptr, &surface));
    } else {
        return {};
    }

    VkSurfaceFormatKHR surface_format {};
    // native is empty here only on the headless path, because a failed native window has already
    // returned; its absence therefore serves as the headless flag. It must be read before native
    // is moved into the window below.
    const bool found_compatible_format = gfx_vk_choose_surface_format(device, surface, !native, surface_format);
    GFX_ASSERT_MSG(found_compatible_format,
        "Couldn't find a compatible surface format! Please make sure that your monitor is plugged into your "
        "graphics card");
    // The new window takes over both the native window and the surface; the surface is destroyed
    // in ~gfx_vk_surface, but the instance is only borrowed and must outlive the window.
    return gfx_object_handle<gfx_window>(new gfx_vk_window(device, x, y, width, height, min_width, min_height,
        max_width, max_height, mode, std::move(native), instance->m_instance, surface, surface_format, buffering));
}

gfx_object_handle<gfx_window> gfx_vk_logical_device::create_window(int32_t x, int32_t y, int32_t width, int32_t height,
    int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode, gfx_window* parent,
    std::string_view title)
{
    (void)parent; // an owner window means nothing to the window manager here
    return gfx_vk_create_window(this, x, y, width, height, min_width, min_height, max_width, max_height, mode, title);
}

// Differs from create_window only in passing gfx_vk_triple_buffered, which create_swapchain turns
// into the swapchain's triple-buffering flag.
gfx_object_handle<gfx_window> gfx_vk_logical_device::create_triple_buffered_window(int32_t x, int32_t y, int32_t width,
    int32_t height, int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode,
    gfx_window* parent, std::string_view title)
{
    (void)parent;
    return gfx_vk_create_window(
        this, x, y, width, height, min_width, min_height, max_width, max_height, mode, title, gfx_vk_triple_buffered);
}
