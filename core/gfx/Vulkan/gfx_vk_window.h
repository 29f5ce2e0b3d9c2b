#pragma once
// The Vulkan device's windows and their surfaces.
//
// gfx_vk_window is the window the device's window factory hands out: a gfx_vk_native_window (the graphics layer's
// window interface over a window of the display layer, platform/display/native_window.h) joined with a
// gfx_vk_surface, which owns the window's VkSurfaceKHR and its swapchain. On a display the surface is an Xlib
// surface made from the window's handle by the display layer's surface maker (platform/display/vk_surface.h);
// without a display the factory still makes a window, with no native window behind it and a headless surface
// (VK_EXT_headless_surface), whose size is what the program last asked for. Frames, swapchains and read-backs
// then work the same way, only nothing is shown. The back end knows no application window class: the shell's
// windows hold what the factory hands out.
//
// The surface dies with its window: the surface part is destroyed before the native part destroys the native
// window, and it issues its swapchain's queued presents, waits for the device to be idle, destroys the swapchain
// and then the VkSurfaceKHR.
//
// gfx_vk_surface_probe is the surface the physical devices are examined with at start-up: a hidden window's
// surface on a display, a headless surface without one.
//
// All windows share one colour format, the device's common window surface format, chosen by the first window
// (gfx_vk_pick_surface_format holds the rule).
//
// Threads: windows are created, drawn and destroyed on the main thread, which owns the display connection.
//
// Index:
//   the common surface format: gfx_vk_pick_surface_format, gfx_vk_choose_surface_format
//   gfx_vk_surface_probe
//   gfx_vk_surface: acquire and present steps of a window
//   gfx_vk_native_window: the window interface over a display window, and its events
//   gfx_vk_window

#include "core/gfx/Vulkan/gfx_vk_swapchain.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_window.h"
#include "platform/display/native_window.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <volk.h>

class gfx_vk_command_buffer;
class gfx_vk_logical_device;
struct gfx_vk_present_query;

// How a new window's first swapchain buffers its frames: the mode and image count of
// gfx_vk_swapchain::set_triple_buffering(false) or (true).
enum gfx_vk_window_buffering { gfx_vk_double_buffered, gfx_vk_triple_buffered };

// What the choice of a window's surface format found.
struct gfx_vk_surface_format_choice {
    bool found = false;
    VkSurfaceFormatKHR format {}; // the first surface format with the chosen Vulkan format, with its colour space
    // The device's common window surface format after the choice (set by the first window, then unchanged).
    gfx_render_surface_format common_format = gfx_render_surface_format::none;
    const char* failure = nullptr; // the log line when nothing was found
};

// The rule without a device. With a common format already chosen: the first surface format with its Vulkan
// format. Otherwise the candidates in order (sbgra8 alone; on a headless surface, which offers no sRGB format,
// then bgra8): one whose record in the format table can be a render target and whose Vulkan format the surface
// lists becomes the common format.
[[nodiscard]] gfx_vk_surface_format_choice gfx_vk_pick_surface_format(std::span<const VkSurfaceFormatKHR> formats,
    gfx_render_surface_format common_format, std::span<const gfx_format_info> format_table, bool headless = false);

// The device's choice for a new surface: the present queue must be able to present to it and it must list a
// format; the formats are logged, the rule above applied and the common format stored in the device. On failure
// the reason is logged and the surface alert raised (an alert that ends the run); answers false then. A failing
// Vulkan query is fatal through the result check.
[[nodiscard]] bool gfx_vk_choose_surface_format(
    gfx_vk_logical_device* device, VkSurfaceKHR surface, bool headless, VkSurfaceFormatKHR& chosen);

// The raising of the surface alert, replaceable by tests; the default raises the alert of type 4, which does not
// return in a run. Returns the previous hook.
using gfx_vk_surface_alert_hook = void (*)(const char* source_file, int line);
gfx_vk_surface_alert_hook gfx_vk_set_surface_alert_hook(gfx_vk_surface_alert_hook hook);

class gfx_vk_surface_probe {
public:
    // A surface to examine the devices with: on the display a hidden window's, else a headless one when the
    // instance enabled the extension; none otherwise (or when the driver refuses), and the devices then decide
    // from the window system alone.
    gfx_vk_surface_probe(VkInstance instance, bool headless_available);
    // Destroys the surface, then the hidden window.
    ~gfx_vk_surface_probe();
    gfx_vk_surface_probe(const gfx_vk_surface_probe&) = delete;
    gfx_vk_surface_probe& operator=(const gfx_vk_surface_probe&) = delete;

    // How the devices ask whether a family can present: the display's own answer (none without a display, where
    // the headless surface alone decides) and the probe surface's.
    gfx_vk_present_query present_query() const;

    VkInstance m_instance = VK_NULL_HANDLE;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE; // null when none could be made
    uint64_t m_window = 0; // the hidden window, 0 without a display
};

class gfx_vk_surface {
public:
    // Takes over the surface (destroyed with this object). The swapchain comes with create_swapchain, once the
    // derived window can answer get_size.
    gfx_vk_surface(gfx_vk_logical_device* device, VkInstance instance, VkSurfaceKHR surface);
    // Issues the present queue's queued presents when one is of this swapchain, waits for the device to be idle,
    // deletes the swapchain, then destroys the surface.
    virtual ~gfx_vk_surface();
    gfx_vk_surface(const gfx_vk_surface&) = delete;
    gfx_vk_surface& operator=(const gfx_vk_surface&) = delete;

    // The width and height of the window's client area.
    virtual void get_size(uint32_t& width, uint32_t& height) = 0;

    // Creates the window's swapchain at the window's current size, with triple buffering or without.
    void create_swapchain(int32_t window_mode, VkSurfaceFormatKHR surface_format, gfx_vk_window_buffering buffering);

    // Command 0: makes a newly acquired frame the current one and prepares the command buffer to draw into it (a
    // wait on the frame's acquire, the image's move to the colour-attachment layout). Without a frame (a window
    // without area, a failed acquire) the frame does not reach the window and nothing is recorded.
    void acquire_image(gfx_vk_command_buffer* buffer);
    // Command 1: moves the current image to the present layout, sets the frame's event and signals its
    // render-finished semaphore at the end of the command buffer, and queues the present on the present queue.
    // Without a current frame nothing happens.
    void queue_present(gfx_vk_command_buffer* buffer);

    gfx_vk_swapchain* swapchain() const { return m_swapchain.get(); }
    gfx_vk_swapchain_frame* current_frame() const { return m_current_frame; }
    VkSurfaceKHR surface() const { return m_surface; }
    gfx_vk_logical_device* surface_device() const { return m_device; }

private:
    std::unique_ptr<gfx_vk_swapchain> m_swapchain;
    gfx_vk_swapchain_frame* m_current_frame = nullptr; // one of the swapchain's records, or null
    gfx_vk_logical_device* m_device = nullptr; // not owned
    VkInstance m_instance = VK_NULL_HANDLE;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE; // owned
};

// The surface of a window the device made, or null (the acquire and present records name the window).
gfx_vk_surface* gfx_vk_surface_of(gfx_window* window);

// The graphics layer's window over a window of the display layer: the window system's events go to the owner's
// callback table, and the style mode, placement, limits and aspect ratio to the native window. Without a native
// window (null) every native call does nothing and the window reports no area.
//
// While a system message box is open it alone takes input: the window's events are dropped. A close request
// reaches the owner, which decides for itself (the main window runs the quit command); a window without an owner
// asks the program to quit, as closing any window of ours does. Once a quit is asked for, moves and sizes are no
// longer acted on nor passed on.
//
// The swapchain parts are the derived window's. Ownership: counted (gfx_object); the native window is destroyed
// with the object. Main thread only.
class gfx_vk_native_window : public gfx_window, private display_window_listener {
public:
    // Takes over the native window (null: none); from now on its events reach this object.
    gfx_vk_native_window(gfx_logical_device* device, int32_t min_width, int32_t min_height, int32_t max_width,
        int32_t max_height, int32_t mode, std::unique_ptr<display_native_window> native);
    ~gfx_vk_native_window() override;

    void set_window_mode(int32_t mode) override;
    void set_client_rect(const gfx_screen_rect& rect) override;
    // Resizes the window to width x height and puts it at the screen's origin.
    void set_size(int32_t width, int32_t height) override;
    // Stores the limits and hands them to the window manager, which applies them while the user drags.
    void set_size_limits(int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height) override;
    void set_aspect_ratio(float ratio) override;
    void set_mouse_position(int32_t x, int32_t y) override;
    void get_client_rect(gfx_screen_rect& out) override;
    bool is_active() override;
    // The X window id; 0 without a native window.
    uintptr_t get_native_handle() override;
    int32_t aux_value() override { return 0; }

    float aspect_ratio() const { return m_native ? m_native->aspect_ratio() : 0.0f; }
    // The native window, null for none.
    display_native_window* native_window() const { return m_native.get(); }

private:
    bool window_event_wanted(const display_event& event) override;
    void window_event(const display_event& event) override;

    std::unique_ptr<display_native_window> m_native;
};

class gfx_vk_window final : public gfx_vk_native_window, public gfx_vk_surface {
public:
    // A window over the native window (null: none, for a headless surface) with its surface and swapchain, the
    // swapchain made with the buffering given. width and height are the client size asked for; a window without a
    // native window keeps them as its size.
    gfx_vk_window(gfx_vk_logical_device* device, int32_t x, int32_t y, int32_t width, int32_t height, int32_t min_width,
        int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode,
        std::unique_ptr<display_native_window> native, VkInstance instance, VkSurfaceKHR surface,
        VkSurfaceFormatKHR surface_format, gfx_vk_window_buffering buffering = gfx_vk_double_buffered);
    ~gfx_vk_window() override;

    void set_window_mode(int32_t mode) override;
    void set_triple_buffering(bool triple) override;
    gfx_framebuffer_attachment* get_swapchain() override;
    // Without a native window the program's own requests are the window's place and size.
    void set_client_rect(const gfx_screen_rect& rect) override;
    void set_size(int32_t width, int32_t height) override;
    void get_client_rect(gfx_screen_rect& out) override;

    void get_size(uint32_t& width, uint32_t& height) override;

    bool is_headless() const { return native_window() == nullptr; }

private:
    gfx_screen_rect m_headless_rect {}; // the client area of a window without a native window
};

// The window factory of the device: a window on the display when there is one, else a headless window when the
// instance enabled the headless surface; null when neither can be made. A device that finds no usable surface
// format raises the surface alert and the fatal assertion "found_compatible_format".
// The window's first swapchain is made with the buffering given.
gfx_object_handle<gfx_window> gfx_vk_create_window(gfx_vk_logical_device* device, int32_t x, int32_t y, int32_t width,
    int32_t height, int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode,
    std::string_view title, gfx_vk_window_buffering buffering = gfx_vk_double_buffered);
