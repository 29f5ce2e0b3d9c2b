#include "core/analytics/analytics_displays.h"

#include "platform/display/monitors.h"

#include <algorithm>

std::vector<analytics_display> analytics_monitor_displays()
{
    std::vector<analytics_display> displays;
    const int monitors = get_monitor_count();
    displays.reserve(static_cast<size_t>(std::max(monitors, 0)));
    for (int i = 0; i < monitors; ++i) {
        const monitor_res_struct mode = get_monitor_current_mode(i, nullptr, nullptr);
        displays.push_back({ .name = mode.name, .width = mode.width, .height = mode.height });
    }
    return displays;
}
