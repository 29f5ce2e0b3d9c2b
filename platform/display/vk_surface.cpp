// Built with VK_USE_PLATFORM_XLIB_KHR (see CMakeLists.txt), so volk.h declares the Xlib entry points here and
// only here.
#include "platform/display/vk_surface.h"

#include "platform/display/x11_internal.h"

const char* display_vk_surface_extension() { return VK_KHR_XLIB_SURFACE_EXTENSION_NAME; }

VkResult display_vk_create_surface(VkInstance instance, const display_window_handle& window, VkSurfaceKHR* surface)
{
    *surface = VK_NULL_HANDLE;
    if (!window.display || window.window == 0 || !vkCreateXlibSurfaceKHR)
        return VK_ERROR_INITIALIZATION_FAILED;
    VkXlibSurfaceCreateInfoKHR info {};
    info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    info.dpy = static_cast<Display*>(window.display);
    info.window = static_cast<Window>(window.window);
    const VkResult result = vkCreateXlibSurfaceKHR(instance, &info, nullptr, surface);
    if (result != VK_SUCCESS)
        *surface = VK_NULL_HANDLE;
    return result;
}

bool display_vk_presentation_support(VkPhysicalDevice device, uint32_t queue_family)
{
    x11_connection* connection = x11_current();
    if (!connection || !vkGetPhysicalDeviceXlibPresentationSupportKHR)
        return false;
    Display* display = connection->display;
    const VisualID visual = XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)));
    return vkGetPhysicalDeviceXlibPresentationSupportKHR(device, queue_family, display, visual) == VK_TRUE;
}

uint64_t display_vk_create_probe_window()
{
    x11_connection* connection = x11_current();
    if (!connection)
        return 0;
    // Not entered among the display's windows: it takes no input, is never mapped and dies before start-up
    // ends, so the pump has nothing to route to it.
    XSetWindowAttributes attributes {};
    const Window window = XCreateWindow(connection->display, connection->root, 0, 0, 128, 128, 0, CopyFromParent,
        InputOutput, CopyFromParent, 0, &attributes);
    // The driver asks about the window through XCB on the same connection; the creation goes out first, so
    // that the server knows the window when the questions arrive.
    XSync(connection->display, False);
    return window;
}

void display_vk_destroy_probe_window(uint64_t window)
{
    x11_connection* connection = x11_current();
    if (!connection || window == 0)
        return;
    XDestroyWindow(connection->display, static_cast<Window>(window));
    XFlush(connection->display);
}
