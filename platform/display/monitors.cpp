#include "platform/display/monitors.h"

#include <array>
#include <mutex>
#include <vector>

namespace {

using bounds = std::array<int, 4>; // x, y, width, height

std::mutex s_lock;
std::vector<bounds> s_override;

// The monitors of the display layer. None is connected yet: the X11 monitor list fills this in.
int display_monitor_count() { return 0; }

// Puts a list in place and returns the one it replaced.
std::vector<bounds> exchange_override(std::vector<bounds> list)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_override.swap(list);
    return list;
}

std::vector<bounds> bounds_list(int count, const int* values)
{
    std::vector<bounds> list;
    if (count > 0 && values) {
        list.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < list.size(); ++i)
            for (size_t j = 0; j < 4; ++j)
                list[i][j] = values[i * 4 + j];
    }
    return list;
}

} // namespace

int get_monitor_count()
{
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (!s_override.empty())
            return static_cast<int>(s_override.size());
    }
    return display_monitor_count();
}

monitor_res_struct get_monitor_current_mode(int index, int* x, int* y)
{
    monitor_res_struct mode;
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_override.empty() || index < 0 || static_cast<size_t>(index) >= s_override.size())
        return mode; // no display layer yet: nothing to report beyond the override
    const bounds& b = s_override[static_cast<size_t>(index)];
    mode.width = b[2];
    mode.height = b[3];
    mode.bpp = 32;
    mode.refresh = 60;
    if (x)
        *x = b[0];
    if (y)
        *y = b[1];
    return mode;
}

void set_monitor_bounds_override(int count, const int* values) { (void)exchange_override(bounds_list(count, values)); }

monitor_bounds_override_guard::monitor_bounds_override_guard(int count, const int* values)
    : m_previous(exchange_override(bounds_list(count, values)))
{
}

monitor_bounds_override_guard::~monitor_bounds_override_guard() { (void)exchange_override(std::move(m_previous)); }
