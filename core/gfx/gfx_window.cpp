/*
 * Implements the part of a window that needs no operating-system call: it keeps the size limits
 * and the owner's callback table, and passes events on to the owner. Each deliver method tests the
 * table and then the entry before it calls through it, so a detached table or a null entry drops
 * the event. The table is read afresh at each delivery, so a change made by set_callbacks counts
 * from the next event on. The factory helper at the end builds on create_window and switches
 * triple buffering on afterwards.
 */
#include "core/gfx/gfx_window.h"

#include "core/gfx/gfx_device_interfaces.h"

#include <algorithm>

gfx_window::gfx_window(gfx_logical_device* device, int32_t min_width, int32_t min_height, int32_t max_width,
    int32_t max_height, int32_t mode)
    : gfx_object(std::string_view {})
    , m_mode(mode)
    , m_min_width(min_width)
    , m_min_height(min_height)
    , m_max_width(max_width)
    , m_max_height(max_height)
    , m_device(device)
{
}

gfx_window::~gfx_window() = default;

// Only the pointer is kept, so an entry the owner changes in its table later takes effect without
// another call.
void gfx_window::set_callbacks(const gfx_window_callbacks* callbacks) { m_callbacks = callbacks; }

// The limits are stored unchecked, even a minimum above the maximum; clamp_client_size settles
// such a conflict when a size is computed.
void gfx_window::set_size_limits(int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height)
{
    m_min_width = min_width;
    m_min_height = min_height;
    m_max_width = max_width;
    m_max_height = max_height;
}

void gfx_window::clamp_client_size(int32_t& width, int32_t& height) const
{
    int64_t w = width;
    int64_t h = height;
    // A single maximum is ignored: with a maximum of 1920 by 0, a requested width of 3000 stays
    // 3000.
    if (m_max_width > 0 && m_max_height > 0) {
        w = std::min<int64_t>(w, m_max_width);
        h = std::min<int64_t>(h, m_max_height);
    }
    // The minimum wins over a maximum set below it: the window never gets smaller than its content needs.
    w = std::max<int64_t>(w, m_min_width);
    h = std::max<int64_t>(h, m_min_height);
    // Narrowing loses nothing, because min and max only pick one of the 32-bit inputs.
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
}

bool gfx_window::deliver_mouse_down(int32_t x, int32_t y, int32_t button)
{
    return m_callbacks && m_callbacks->on_mouse_down && m_callbacks->on_mouse_down(m_callbacks->user, x, y, button);
}

bool gfx_window::deliver_mouse_up(int32_t x, int32_t y, int32_t button)
{
    return m_callbacks && m_callbacks->on_mouse_up && m_callbacks->on_mouse_up(m_callbacks->user, x, y, button);
}

void gfx_window::deliver_mouse_move(int32_t x, int32_t y)
{
    if (m_callbacks && m_callbacks->on_mouse_move)
        m_callbacks->on_mouse_move(m_callbacks->user, x, y);
}

void gfx_window::deliver_mouse_wheel(int32_t x, int32_t y, int32_t clicks)
{
    // The axis argument is fixed at 0, as this delivery carries a click count but no axis.
    if (m_callbacks && m_callbacks->on_mouse_wheel)
        m_callbacks->on_mouse_wheel(m_callbacks->user, x, y, 0, clicks);
}

void gfx_window::deliver_paint()
{
    if (m_callbacks && m_callbacks->on_paint)
        m_callbacks->on_paint(m_callbacks->user);
}

void gfx_window::deliver_moved_or_sized(int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (m_callbacks && m_callbacks->on_moved_or_sized)
        m_callbacks->on_moved_or_sized(m_callbacks->user, x, y, width, height);
}

void gfx_window::deliver_focus_lost()
{
    if (m_callbacks && m_callbacks->on_focus_lost)
        m_callbacks->on_focus_lost(m_callbacks->user);
}

void gfx_window::deliver_key_down(uint32_t character, uint32_t key_code, uint32_t flags)
{
    if (m_callbacks && m_callbacks->on_key_down)
        m_callbacks->on_key_down(m_callbacks->user, character, key_code, flags);
}

void gfx_window::deliver_key_up(uint32_t character, uint32_t key_code, uint32_t flags)
{
    if (m_callbacks && m_callbacks->on_key_up)
        m_callbacks->on_key_up(m_callbacks->user, character, key_code, flags);
}

void gfx_window::deliver_close_box()
{
    if (m_callbacks && m_callbacks->on_close_box)
        m_callbacks->on_close_box(m_callbacks->user);
}

void gfx_window::deliver_refit_to_monitor()
{
    if (m_callbacks && m_callbacks->refit_to_monitor)
        m_callbacks->refit_to_monitor(m_callbacks->user);
}

void gfx_window::deliver_activated()
{
    if (m_callbacks && m_callbacks->on_activated)
        m_callbacks->on_activated(m_callbacks->user);
}

void gfx_window::deliver_deactivated()
{
    if (m_callbacks && m_callbacks->on_deactivated)
        m_callbacks->on_deactivated(m_callbacks->user);
}

gfx_object_handle<gfx_window> gfx_window_factory::create_triple_buffered_window(int32_t x, int32_t y, int32_t width,
    int32_t height, int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode,
    gfx_window* parent, std::string_view title)
{
    gfx_object_handle<gfx_window> window
        = create_window(x, y, width, height, min_width, min_height, max_width, max_height, mode, parent, title);
    // An empty handle from create_window goes back to the caller unchanged; the switch is made
    // only on a window that exists.
    if (window)
        window->set_triple_buffering(true);
    return window;
}
