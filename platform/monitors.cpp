#include "platform/monitors.h"

#include <array>
#include <mutex>
#include <vector>

namespace {

using bounds = std::array<int, 4>; // x, y, width, height

std::mutex s_lock;
std::vector<bounds> s_override;

// The monitors of the display layer. None is connected yet: the X11 monitor list fills this in.
int display_monitor_count() { return 0; }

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

void set_monitor_bounds_override(int count, const int* values)
{
    std::vector<bounds> list;
    if (count > 0 && values) {
        list.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < list.size(); ++i)
            for (size_t j = 0; j < 4; ++j)
                list[i][j] = values[i * 4 + j];
    }
    std::lock_guard<std::mutex> guard(s_lock);
    s_override = std::move(list);
}
