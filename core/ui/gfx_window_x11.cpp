#include "core/ui/gfx_window_x11.h"

#include "core/gfx/gfx_fatal.h"
#include "core/thread/runtime_state.h"
#include "platform/display/event_pump.h"
#include "platform/display/x11_connection.h"
#include "platform/display/x11_window.h"

#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace {

// The X id -> object map that stands in for the native window's user data. Main thread.
std::unordered_map<uint64_t, gfx_window_x11*>& window_map()
{
    static auto* map = new std::unordered_map<uint64_t, gfx_window_x11*>;
    return *map;
}

// Raised while a moved-or-sized report is being delivered: a report that arrives from inside the owner's
// handling of another (a loop pumping in the callback) is not passed on again.
int s_move_size_nesting = 0;

} // namespace

// The pump's sink: routes each event to its window's callbacks.
struct gfx_window_x11_dispatch {
    static void deliver(const display_event& event)
    {
        // While a system message box is open it alone takes input.
        if (!gfx_message_box_none_open())
            return;
        gfx_window_x11* window = gfx_window_x11::find(event.window);
        if (!window)
            return;
        switch (event.kind) {
        case display_event_kind::moved_or_sized:
            window->handle_moved_or_sized(event.x, event.y, event.width, event.height);
            break;
        case display_event_kind::activated:
            window->deliver_activated();
            break;
        case display_event_kind::deactivated:
            window->deliver_deactivated();
            break;
        case display_event_kind::focus_lost:
            window->deliver_focus_lost();
            break;
        case display_event_kind::paint:
            window->deliver_paint();
            break;
        case display_event_kind::close_box:
            // Without an owner the close request ends the program, as closing any window of ours does; an owner
            // decides for itself (the main window runs the quit command).
            if (window->callbacks())
                window->deliver_close_box();
            else
                request_app_quit();
            break;
        case display_event_kind::key_down:
            window->deliver_key_down(
                static_cast<uint32_t>(event.character), static_cast<uint32_t>(event.key), event.key_flags);
            break;
        case display_event_kind::key_up:
            window->deliver_key_up(
                static_cast<uint32_t>(event.character), static_cast<uint32_t>(event.key), event.key_flags);
            break;
        case display_event_kind::mouse_move:
            window->deliver_mouse_move(event.x, event.y);
            break;
        case display_event_kind::mouse_down:
            (void)window->deliver_mouse_down(event.x, event.y, event.button);
            break;
        case display_event_kind::mouse_up:
            (void)window->deliver_mouse_up(event.x, event.y, event.button);
            break;
        case display_event_kind::mouse_wheel:
            window->deliver_mouse_wheel(event.x, event.y, event.wheel);
            break;
        }
    }
};

uint64_t gfx_window_x11::create_native_window(int32_t x, int32_t y, int32_t width, int32_t height, int32_t min_width,
    int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode, const char* title)
{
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
    params.title = title;
    return display_window_create(params);
}

gfx_window_x11::gfx_window_x11(gfx_logical_device* device, int32_t min_width, int32_t min_height, int32_t max_width,
    int32_t max_height, int32_t mode, uint64_t native_window)
    : gfx_window(device, min_width, min_height, max_width, max_height, mode)
    , m_native_window(native_window)
{
    // The windows are the pump's only consumer; every window makes sure the route to them is in place.
    (void)display_set_event_sink(&gfx_window_x11_dispatch::deliver);
    if (!m_native_window)
        return;
    window_map()[m_native_window] = this;
    // The window is born at the size the factory asked for; no report says so, and the first report may already
    // be someone else's resize, which the aspect rule compares with this.
    int left = 0, top = 0, right = 0, bottom = 0;
    if (display_window_get_client_rect(m_native_window, &left, &top, &right, &bottom)) {
        m_last_rect = gfx_screen_rect { left, top, right, bottom };
        m_have_last_rect = true;
        m_requested_width = right - left;
        m_requested_height = bottom - top;
    }
}

gfx_window_x11::~gfx_window_x11()
{
    if (m_native_window) {
        window_map().erase(m_native_window);
        display_window_destroy(m_native_window);
    }
}

gfx_window_x11* gfx_window_x11::find(uint64_t native_window)
{
    const auto found = window_map().find(native_window);
    return found == window_map().end() ? nullptr : found->second;
}

void gfx_window_x11::set_window_mode(int32_t mode)
{
    if (mode == m_mode)
        return;
    display_window_set_mode(m_native_window, mode);
    m_mode = mode;
}

void gfx_window_x11::set_client_rect(const gfx_screen_rect& rect)
{
    m_requested_width = rect.right - rect.left;
    m_requested_height = rect.bottom - rect.top;
    display_window_set_client_rect(m_native_window, rect.left, rect.top, rect.right, rect.bottom);
}

void gfx_window_x11::set_size(int32_t width, int32_t height)
{
    m_requested_width = width;
    m_requested_height = height;
    display_window_set_size(m_native_window, width, height);
}

void gfx_window_x11::set_size_limits(int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height)
{
    gfx_window::set_size_limits(min_width, min_height, max_width, max_height);
    display_window_set_size_limits(m_native_window, min_width, min_height, max_width, max_height);
}

void gfx_window_x11::set_aspect_ratio(float ratio)
{
    m_aspect_ratio = ratio;
    display_window_set_aspect_ratio(m_native_window, ratio);
}

void gfx_window_x11::set_mouse_position(int32_t x, int32_t y)
{
    display_window_set_mouse_position(m_native_window, x, y);
}

void gfx_window_x11::get_client_rect(gfx_screen_rect& out)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    if (display_window_get_client_rect(m_native_window, &left, &top, &right, &bottom))
        out = gfx_screen_rect { left, top, right, bottom };
    else
        out = gfx_screen_rect {};
}

bool gfx_window_x11::is_active() { return display_window_is_active(m_native_window); }

uintptr_t gfx_window_x11::get_native_handle() { return static_cast<uintptr_t>(m_native_window); }

void gfx_window_x11::aspect_sizing(gfx_screen_rect& rect, int32_t edge, float ratio)
{
    if (ratio <= 0.0f)
        return;
    int32_t w = rect.right - rect.left;
    int32_t h = rect.bottom - rect.top;
    switch (edge) {
    case edge_left:
    case edge_right: {
        const auto height = static_cast<int32_t>(static_cast<float>(w) / ratio);
        const int32_t centre = (rect.top + rect.bottom) / 2;
        rect.top = centre - height / 2;
        rect.bottom = rect.top + height;
        break;
    }
    case edge_top:
    case edge_bottom: {
        const auto width = static_cast<int32_t>(static_cast<float>(h) * ratio);
        const int32_t centre = (rect.left + rect.right) / 2;
        rect.left = centre - width / 2;
        rect.right = rect.left + width;
        break;
    }
    case edge_top_left:
    case edge_top_right:
    case edge_bottom_left:
    case edge_bottom_right:
        if (static_cast<float>(w) > static_cast<float>(h) * ratio)
            h = static_cast<int32_t>(static_cast<float>(w) / ratio);
        else
            w = static_cast<int32_t>(static_cast<float>(h) * ratio);
        if (edge == edge_top_left) {
            rect.left = rect.right - w;
            rect.top = rect.bottom - h;
        } else if (edge == edge_top_right) {
            rect.right = rect.left + w;
            rect.top = rect.bottom - h;
        } else if (edge == edge_bottom_left) {
            rect.bottom = rect.top + h;
            rect.left = rect.right - w;
        } else {
            rect.right = rect.left + w;
            rect.bottom = rect.top + h;
        }
        break;
    default:
        break;
    }
}

// Window managers that honour the aspect hint never let the window leave its ratio; with one that ignores it (or
// another program resizing the window) the size is brought back here, from the edges that moved, by the same
// rule. Sizes the program asked for itself are left alone, and so is the answer to our own correction, so a
// window manager that insists on its size is never fought.
void gfx_window_x11::handle_moved_or_sized(int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (app_quit_requested())
        return;
    const gfx_screen_rect now { x, y, x + width, y + height };
    const gfx_screen_rect before = m_last_rect;
    const bool had_before = m_have_last_rect;
    m_last_rect = now;
    m_have_last_rect = true;

    const bool answer_to_correction = m_correction_pending;
    m_correction_pending = false;
    const bool requested = width == m_requested_width && height == m_requested_height;
    const bool resized = had_before && (before.right - before.left != width || before.bottom - before.top != height);
    if (m_aspect_ratio > 0.0f && resized && !requested && !answer_to_correction && width > 0 && height > 0) {
        const bool left = now.left != before.left;
        const bool right = now.right != before.right;
        const bool top = now.top != before.top;
        const bool bottom = now.bottom != before.bottom;
        int32_t edge = 0;
        if (top)
            edge = left ? edge_top_left : right ? edge_top_right : edge_top;
        else if (bottom)
            edge = left ? edge_bottom_left : right ? edge_bottom_right : edge_bottom;
        else
            edge = left ? edge_left : right ? edge_right : 0;
        gfx_screen_rect corrected = now;
        aspect_sizing(corrected, edge, m_aspect_ratio);
        if (std::abs((corrected.right - corrected.left) - width) > 1
            || std::abs((corrected.bottom - corrected.top) - height) > 1) {
            m_correction_pending = true;
            display_window_set_client_rect(
                m_native_window, corrected.left, corrected.top, corrected.right, corrected.bottom);
        }
    }

    ++s_move_size_nesting;
    if (s_move_size_nesting == 1 && width > 0 && height > 0)
        deliver_moved_or_sized(x, y, width, height);
    --s_move_size_nesting;
}

float x11_dpi_scale_for(float dpi)
{
    if (dpi <= 108.0f)
        return 1.0f;
    if (dpi <= 132.0f)
        return 1.25f;
    if (dpi <= 168.0f)
        return 1.5f;
    return 2.0f;
}

float x11_get_dpi_scale()
{
    const float dpi = display_dpi();
    return x11_dpi_scale_for(dpi > 0.0f ? dpi : 96.0f);
}
