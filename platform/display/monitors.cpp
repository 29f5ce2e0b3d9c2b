#include "platform/display/monitors.h"

#include "platform/display/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using override_rect = std::array<int, 4>; // x, y, width, height

std::mutex s_override_lock;
std::vector<override_rect> s_override;

// The swapchain is always 32 bits a pixel, whatever depth the X screen has.
constexpr int display_bpp = 32;
constexpr int pretended_refresh = 60;
constexpr size_t device_name_limit = 31;

// A monitor as one query of the display found it.
struct display_monitor {
    monitor_info_struct info;
    monitor_res_struct current;
    std::vector<monitor_res_struct> modes; // in the server's order
};

// Puts a list in place and returns the one it replaced.
std::vector<override_rect> exchange_override(std::vector<override_rect> list)
{
    std::lock_guard<std::mutex> guard(s_override_lock);
    s_override.swap(list);
    return list;
}

std::vector<override_rect> bounds_list(int count, const int* values)
{
    std::vector<override_rect> list;
    if (count > 0 && values) {
        list.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < list.size(); ++i)
            for (size_t j = 0; j < 4; ++j)
                list[i][j] = values[i * 4 + j];
    }
    return list;
}

// The override's rectangle for a monitor; nullopt when the override is off. `active` says which.
std::optional<override_rect> override_entry(int index, bool& active)
{
    std::lock_guard<std::mutex> guard(s_override_lock);
    active = !s_override.empty();
    if (!active || index < 0 || static_cast<size_t>(index) >= s_override.size())
        return std::nullopt;
    return s_override[static_cast<size_t>(index)];
}

// Whole hertz from the mode's timings. A frame buffer without timings (Xvfb) reports none: 0, the "default
// rate" that every caller already knows from drivers that don't say.
int refresh_of(const XRRModeInfo& mode)
{
    if (mode.dotClock == 0 || mode.hTotal == 0 || mode.vTotal == 0)
        return 0;
    double rate = static_cast<double>(mode.dotClock) / (static_cast<double>(mode.hTotal) * mode.vTotal);
    if (mode.modeFlags & RR_DoubleScan)
        rate /= 2;
    if (mode.modeFlags & RR_Interlace)
        rate *= 2;
    return static_cast<int>(std::lround(rate));
}

const XRRModeInfo* find_mode(const XRRScreenResources* resources, RRMode id)
{
    for (int i = 0; i < resources->nmode; ++i)
        if (resources->modes[i].id == id)
            return &resources->modes[i];
    return nullptr;
}

monitor_res_struct mode_record(int width, int height, int refresh)
{
    monitor_res_struct mode;
    mode.width = width;
    mode.height = height;
    mode.bpp = display_bpp;
    mode.refresh = refresh;
    return mode;
}

// The current mode and the mode list of a monitor from its first output that drives a CRTC. A monitor without
// one (a virtual monitor the desktop split off a larger screen) keeps its own size as its only mode.
void read_modes(Display* display, XRRScreenResources* resources, const XRRMonitorInfo& monitor, display_monitor& out)
{
    out.current = mode_record(monitor.width, monitor.height, 0);
    for (int o = 0; o < monitor.noutput; ++o) {
        XRROutputInfo* output = XRRGetOutputInfo(display, resources, monitor.outputs[o]);
        if (!output)
            continue;
        if (output->crtc == 0) {
            XRRFreeOutputInfo(output);
            continue;
        }
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
            const XRRModeInfo* mode = find_mode(resources, crtc->mode);
            // The CRTC's size already has the rotation applied, which the mode's does not.
            out.current = mode_record(
                static_cast<int>(crtc->width), static_cast<int>(crtc->height), mode ? refresh_of(*mode) : 0);
            XRRFreeCrtcInfo(crtc);
        }
        for (int m = 0; m < output->nmode; ++m)
            if (const XRRModeInfo* mode = find_mode(resources, output->modes[m]))
                out.modes.push_back(
                    mode_record(static_cast<int>(mode->width), static_cast<int>(mode->height), refresh_of(*mode)));
        XRRFreeOutputInfo(output);
        break;
    }
    if (out.modes.empty())
        out.modes.push_back(out.current);
}

std::vector<display_monitor> query_randr(Display* display)
{
    std::vector<display_monitor> list;
    const Window root = DefaultRootWindow(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (monitors && resources) {
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& monitor = monitors[i];
            display_monitor entry;
            entry.info.monitor = { monitor.x, monitor.y, monitor.x + monitor.width, monitor.y + monitor.height };
            entry.info.work = entry.info.monitor;
            entry.info.flags = monitor.primary ? monitor_flag_primary : 0;
            if (char* name = XGetAtomName(display, monitor.name)) {
                entry.info.device.assign(name);
                XFree(name);
            }
            if (entry.info.device.size() > device_name_limit)
                entry.info.device.resize(device_name_limit);
            read_modes(display, resources, monitor, entry);
            list.push_back(std::move(entry));
        }
    }
    if (resources)
        XRRFreeScreenResources(resources);
    if (monitors)
        XRRFreeMonitors(monitors);
    return list;
}

bool monitor_less(const monitor_info_struct& a, const monitor_info_struct& b)
{
    const bool a_primary = (a.flags & monitor_flag_primary) != 0;
    const bool b_primary = (b.flags & monitor_flag_primary) != 0;
    if (a_primary != b_primary)
        return a_primary;
    if (a.monitor.left != b.monitor.left)
        return a.monitor.left < b.monitor.left;
    if (a.monitor.bottom != b.monitor.bottom)
        return a.monitor.bottom < b.monitor.bottom;
    if (a.monitor.right != b.monitor.right)
        return a.monitor.right < b.monitor.right;
    return a.monitor.top < b.monitor.top;
}

// Every monitor of the display, in the program's order; empty without a display.
std::vector<display_monitor> query_display()
{
    std::vector<display_monitor> list;
    // The program's connection when it has one; otherwise (start-up before the windows, tools) a short one of
    // our own to the same display.
    Display* shared = static_cast<Display*>(display_native_handle());
    Display* display = shared ? shared : XOpenDisplay(nullptr);
    if (!display)
        return list;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Monitors arrived with RandR 1.5; an older server (or none) has one screen, which is the one monitor.
    if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor)
        && (major > 1 || (major == 1 && minor >= 5)))
        list = query_randr(display);
    if (list.empty()) {
        display_monitor whole;
        const int screen = DefaultScreen(display);
        const int width = DisplayWidth(display, screen);
        const int height = DisplayHeight(display, screen);
        whole.info.monitor = { 0, 0, width, height };
        whole.info.work = whole.info.monitor;
        whole.info.flags = monitor_flag_primary;
        whole.info.device = "screen";
        whole.current = mode_record(width, height, 0);
        whole.modes.push_back(whole.current);
        list.push_back(std::move(whole));
    }
    if (display != shared)
        XCloseDisplay(display);

    // A server that names no primary monitor (Xvfb, many single-screen set-ups) still needs one: the first.
    const bool any_primary = std::any_of(
        list.begin(), list.end(), [](const display_monitor& m) { return (m.info.flags & monitor_flag_primary) != 0; });
    if (!any_primary)
        list.front().info.flags |= monitor_flag_primary;
    // Two monitors marked primary can't both come first; the server's first one keeps the mark.
    bool seen_primary = false;
    for (display_monitor& m : list) {
        if (!(m.info.flags & monitor_flag_primary))
            continue;
        if (seen_primary)
            m.info.flags &= ~monitor_flag_primary;
        seen_primary = true;
    }
    std::stable_sort(list.begin(), list.end(),
        [](const display_monitor& a, const display_monitor& b) { return monitor_less(a.info, b.info); });
    return list;
}

// The display's monitor at a position of the ordered list, or nullopt.
std::optional<display_monitor> display_monitor_at(int index)
{
    if (index < 0)
        return std::nullopt;
    std::vector<display_monitor> list = query_display();
    if (static_cast<size_t>(index) >= list.size())
        return std::nullopt;
    return std::move(list[static_cast<size_t>(index)]);
}

} // namespace

void sort_monitor_list(std::vector<monitor_info_struct>& list)
{
    std::stable_sort(list.begin(), list.end(), monitor_less);
}

int get_monitor_count()
{
    {
        std::lock_guard<std::mutex> guard(s_override_lock);
        if (!s_override.empty())
            return static_cast<int>(s_override.size());
    }
    return static_cast<int>(query_display().size());
}

std::string get_monitor_info(int index, monitor_info_struct* out)
{
    bool active = false;
    if (const std::optional<override_rect> b = override_entry(index, active)) {
        if (out) {
            out->monitor = { (*b)[0], (*b)[1], (*b)[0] + (*b)[2], (*b)[1] + (*b)[3] };
            out->work = out->monitor;
            out->flags = index == 0 ? monitor_flag_primary : 0;
            out->device.clear();
        }
        return {};
    }
    if (active)
        return {};
    std::optional<display_monitor> monitor = display_monitor_at(index);
    if (!monitor)
        return {};
    if (out)
        *out = monitor->info;
    return monitor->info.device;
}

monitor_res_struct get_monitor_current_mode(int index, int* x, int* y)
{
    monitor_res_struct mode;
    bool active = false;
    if (const std::optional<override_rect> b = override_entry(index, active)) {
        mode = mode_record((*b)[2], (*b)[3], pretended_refresh);
        if (x)
            *x = (*b)[0];
        if (y)
            *y = (*b)[1];
        return mode;
    }
    if (active)
        return mode;
    const std::optional<display_monitor> monitor = display_monitor_at(index);
    if (!monitor)
        return mode;
    mode = monitor->current;
    if (x)
        *x = monitor->info.monitor.left;
    if (y)
        *y = monitor->info.monitor.top;
    return mode;
}

void get_monitor_bounds(int index, int* x, int* y, int* width, int* height, int* bpp, int* refresh)
{
    int left = 0;
    int top = 0;
    const monitor_res_struct mode = get_monitor_current_mode(index, &left, &top);
    if (mode.width < 0 || mode.height < 0 || mode.bpp < 0 || mode.refresh < 0)
        return;
    if (x)
        *x = left;
    if (y)
        *y = top;
    if (width)
        *width = mode.width;
    if (height)
        *height = mode.height;
    if (bpp)
        *bpp = mode.bpp;
    if (refresh)
        *refresh = mode.refresh;
}

void enumerate_monitor_modes(int index, monitor_mode_callback callback, void* context)
{
    if (!callback)
        return;
    bool active = false;
    if (const std::optional<override_rect> b = override_entry(index, active)) {
        callback((*b)[2], (*b)[3], display_bpp, pretended_refresh, context);
        return;
    }
    if (active)
        return;
    const std::optional<display_monitor> monitor = display_monitor_at(index);
    if (!monitor)
        return;
    for (const monitor_res_struct& mode : monitor->modes)
        callback(mode.width, mode.height, mode.bpp, mode.refresh, context);
}

bool set_monitor_mode(int, int, int, int, int)
{
    // The desktop owns the modes under X11 (and a compositor may not allow a client to change them at all);
    // the program draws at whatever the monitor runs.
    return false;
}

void set_monitor_bounds_override(int count, const int* values) { (void)exchange_override(bounds_list(count, values)); }

monitor_bounds_override_guard::monitor_bounds_override_guard(int count, const int* values)
    : m_previous(exchange_override(bounds_list(count, values)))
{
}

monitor_bounds_override_guard::~monitor_bounds_override_guard() { (void)exchange_override(std::move(m_previous)); }
