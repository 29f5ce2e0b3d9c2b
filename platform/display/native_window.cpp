#include "platform/display/native_window.h"

#include "platform/display/x11_connection.h"

#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace {

// The X id -> object map that stands in for the native window's user data. Main thread.
std::unordered_map<uint64_t, display_native_window*>& window_map()
{
    static auto* map = new std::unordered_map<uint64_t, display_native_window*>;
    return *map;
}

// Raised while a moved-or-sized report is being delivered: a report that arrives from inside the listener's
// handling of another (a loop pumping in the callback) is not passed on again.
int s_move_size_nesting = 0;

} // namespace

// The pump's sink: routes each event to its window.
struct display_native_window_dispatch {
    static void deliver(const display_event& event)
    {
        if (display_native_window* window = display_native_window::find(event.window))
            window->deliver(event);
    }
};

std::unique_ptr<display_native_window> display_native_window::create(const display_window_params& params)
{
    const uint64_t window = display_window_create(params);
    if (window == 0)
        return nullptr;
    return std::make_unique<display_native_window>(window);
}

display_native_window::display_native_window(uint64_t window)
    : m_window(window)
{
    // The windows are the pump's only consumer; every window makes sure the route to them is in place.
    (void)display_set_event_sink(&display_native_window_dispatch::deliver);
    if (!m_window)
        return;
    window_map()[m_window] = this;
    // The window is born at the size the factory asked for; no report says so, and the first report may already
    // be someone else's resize, which the aspect rule compares with this.
    display_rect rect;
    if (get_client_rect(rect)) {
        m_last_rect = rect;
        m_have_last_rect = true;
        m_requested_width = rect.right - rect.left;
        m_requested_height = rect.bottom - rect.top;
    }
}

display_native_window::~display_native_window()
{
    if (m_window) {
        window_map().erase(m_window);
        display_window_destroy(m_window);
    }
}

display_native_window* display_native_window::find(uint64_t window)
{
    const auto found = window_map().find(window);
    return found == window_map().end() ? nullptr : found->second;
}

void display_native_window::set_mode(int mode) { display_window_set_mode(m_window, mode); }

void display_native_window::set_client_rect(const display_rect& rect)
{
    m_requested_width = rect.right - rect.left;
    m_requested_height = rect.bottom - rect.top;
    display_window_set_client_rect(m_window, rect.left, rect.top, rect.right, rect.bottom);
}

void display_native_window::set_size(int width, int height)
{
    m_requested_width = width;
    m_requested_height = height;
    display_window_set_size(m_window, width, height);
}

void display_native_window::set_size_limits(int min_width, int min_height, int max_width, int max_height)
{
    display_window_set_size_limits(m_window, min_width, min_height, max_width, max_height);
}

void display_native_window::set_aspect_ratio(float ratio)
{
    m_aspect_ratio = ratio;
    display_window_set_aspect_ratio(m_window, ratio);
}

void display_native_window::set_mouse_position(int x, int y) { display_window_set_mouse_position(m_window, x, y); }

bool display_native_window::get_client_rect(display_rect& out) const
{
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!display_window_get_client_rect(m_window, &left, &top, &right, &bottom))
        return false;
    out = display_rect { left, top, right, bottom };
    return true;
}

bool display_native_window::is_active() const { return display_window_is_active(m_window); }

void display_native_window::aspect_sizing(display_rect& rect, int32_t edge, float ratio)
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

void display_native_window::deliver(const display_event& event)
{
    if (!m_listener || !m_listener->window_event_wanted(event))
        return;
    if (event.kind == display_event_kind::moved_or_sized)
        handle_moved_or_sized(event);
    else
        m_listener->window_event(event);
}

// Window managers that honour the aspect hint never let the window leave its ratio; with one that ignores it (or
// another program resizing the window) the size is brought back here, from the edges that moved, by the same
// rule. Sizes the program asked for itself are left alone, and so is the answer to our own correction, so a
// window manager that insists on its size is never fought.
void display_native_window::handle_moved_or_sized(const display_event& event)
{
    const int32_t width = event.width;
    const int32_t height = event.height;
    const display_rect now { event.x, event.y, event.x + width, event.y + height };
    const display_rect before = m_last_rect;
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
        display_rect corrected = now;
        aspect_sizing(corrected, edge, m_aspect_ratio);
        if (std::abs((corrected.right - corrected.left) - width) > 1
            || std::abs((corrected.bottom - corrected.top) - height) > 1) {
            m_correction_pending = true;
            display_window_set_client_rect(m_window, corrected.left, corrected.top, corrected.right, corrected.bottom);
        }
    }

    ++s_move_size_nesting;
    if (s_move_size_nesting == 1 && width > 0 && height > 0)
        m_listener->window_event(event);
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
