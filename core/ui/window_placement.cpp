#include "core/ui/window_placement.h"

#include "core/types/command_line_options.h"
#include "core/ui/monitor_modes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

constexpr int base_width = 800;
constexpr int base_height = 700;
// Above this size a monitor gets a full-screen resolution of its own shape chosen for it.
constexpr int largest_plain_width = 2560;
constexpr int largest_plain_height = 1440;
// A saved layout names one record per monitor; a file claiming more is damaged.
constexpr int32_t most_saved_windows = 64;

constexpr prefs_file::enum_name mode_names[] = {
    { "wmgr_mode_window", wmgr_mode_window },
    { "wmgr_mode_fullscreen", wmgr_mode_fullscreen },
    { "wmgr_mode_arbitrary", wmgr_mode_arbitrary },
};

constexpr prefs_file::enum_name usage_names[] = {
    { "wmgr_usage_normal_visuals", wmgr_usage_normal_visuals },
    { "wmgr_usage_panel_only", wmgr_usage_panel_only },
    { "wmgr_usage_ios", wmgr_usage_ios },
    { "wmgr_usage_misc_popout", wmgr_usage_misc_popout },
    { "wmgr_usage_avionics", wmgr_usage_avionics },
};

void exchange_rect(prefs_file& file, std::array<int32_t, 4>& rect, const char* group)
{
    file.push_group(group);
    for (size_t i = 0; i < rect.size(); ++i)
        (void)file.io_int(rect[i], std::to_string(i));
    file.pop_group();
}

float primary_dpi_scale()
{
    const auto services = UTL_services<window_placement_services>::get();
    return services->dpi_scale ? services->dpi_scale() : 1.0f;
}

// The full-screen resolution of a monitor larger than 2560 × 1440: the widest offered mode of its shape that is
// not larger than that in both directions. False when none is offered.
bool choose_large_monitor_resolution(int width, int height, int32_t& chosen_width, int32_t& chosen_height)
{
    const double aspect = static_cast<double>(width) / height;
    std::vector<monitor_res_struct> modes = get_monitor_modes(0);
    std::erase_if(modes, [&](const monitor_res_struct& m) {
        // The list's default entry stands for "whatever the monitor runs" and has no size to choose.
        if (m.width <= 0 || m.height <= 0)
            return true;
        if (m.width > largest_plain_width && m.height > largest_plain_height)
            return true;
        return std::fabs(static_cast<double>(m.width) / m.height - aspect) > 0.05;
    });
    if (modes.empty())
        return false;
    std::stable_sort(modes.begin(), modes.end(),
        [](const monitor_res_struct& a, const monitor_res_struct& b) { return a.width > b.width; });
    chosen_width = modes.front().width;
    chosen_height = modes.front().height;
    return true;
}

corvida_window_prefs default_record(int index)
{
    int width = 0;
    int height = 0;
    get_monitor_bounds(index, nullptr, nullptr, &width, &height, nullptr, nullptr);

    // Only the scales the artwork is drawn for; a 125 % display gets the plain window.
    float scale = primary_dpi_scale();
    if ((scale != 1.5f && scale != 2.0f) || !(width > scale * 1.05f * base_width)
        || !(height > scale * 1.05f * base_height))
        scale = 1.0f;
    const int window_width = static_cast<int>(scale * base_width);
    const int window_height = static_cast<int>(scale * base_height);

    corvida_window_prefs record;
    record.m_window_idx = index;
    record.m_monitor = index;
    // Centred by the monitor's size but measured from the desktop's origin, whichever monitor this is.
    const int left = (width - window_width) / 2;
    const int top = (height - window_height) / 2;
    record.m_window_bounds = { left, top, left + window_width, top + window_height };
    record.m_arbitrary_bounds = record.m_window_bounds;

    if (!window_options_given() && (width > largest_plain_width || height > largest_plain_height))
        (void)choose_large_monitor_resolution(width, height, record.m_x_res_full, record.m_y_res_full);
    return record;
}

struct monitor_area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

std::vector<monitor_area> monitor_areas()
{
    std::vector<monitor_area> areas(static_cast<size_t>(std::max(get_monitor_count(), 0)));
    for (size_t i = 0; i < areas.size(); ++i)
        get_monitor_bounds(
            static_cast<int>(i), &areas[i].x, &areas[i].y, &areas[i].width, &areas[i].height, nullptr, nullptr);
    return areas;
}

} // namespace

void exchange_window_prefs(prefs_file& file, corvida_window_prefs& record)
{
    (void)file.io_int(record.m_window_idx, "m_window_idx");
    (void)file.io_int(record.m_monitor, "m_monitor");
    exchange_rect(file, record.m_window_bounds, "m_window_bounds");
    exchange_rect(file, record.m_arbitrary_bounds, "m_arbitrary_bounds");
    (void)file.io_int(record.m_bpp, "m_bpp");
    (void)file.io_int(record.m_refresh_rate, "m_refresh_rate");
    (void)file.io_int(record.m_x_res_full, "m_x_res_full");
    (void)file.io_int(record.m_y_res_full, "m_y_res_full");
    (void)file.io_enum(record.m_is_fullscreen, mode_names, std::size(mode_names), "m_is_fullscreen");
    (void)file.io_enum(record.m_usage, usage_names, std::size(usage_names), "m_usage");
}

std::string window_positions_path() { return get_preferences_folder() + "Corvida Window Positions.prf"; }

bool window_options_given()
{
    const command_line_options& options = get_command_line_options();
    for (const char* key : { "--full", "--window", "--full_all", "--no_prefs", "--pref:_is_full_ALL" })
        if (options.has_option(key))
            return true;
    return options.has_option("--pref:_x_res_full_ALL") && options.has_option("--pref:_y_res_full_ALL");
}

std::vector<corvida_window_prefs> load_window_layout(const std::string& path)
{
    std::vector<corvida_window_prefs> layout;
    {
        prefs_file file(path, prefs_file::mode_read);
        int32_t saved = 0;
        (void)file.io_int(saved, "num_monitors");
        saved = std::clamp<int32_t>(saved, 0, most_saved_windows);
        file.push_group("monitor");
        for (int32_t i = 0; i < saved; ++i) {
            corvida_window_prefs record;
            file.push_group(std::to_string(i));
            exchange_window_prefs(file, record);
            file.pop_group();
            layout.push_back(record);
        }
        file.pop_group();
    }
    // Saved positions are not applied: a window left on a monitor that has since gone would open out of
    // sight, and the default layout always fits. (Holding Shift or giving a window option would discard them
    // too, so neither needs asking.)
    layout.clear();

    const int windows = get_command_line_options().has_option("--full_all") ? get_monitor_count() : 1;
    for (int j = 0; j < windows; ++j)
        layout.push_back(default_record(j));
    return layout;
}

void validate_window_record(corvida_window_prefs& record)
{
    if (record.m_is_fullscreen == wmgr_mode_fullscreen)
        return;

    const std::vector<monitor_area> areas = monitor_areas();
    const int left = record.m_window_bounds[0];
    const int top = record.m_window_bounds[1];
    const int right = record.m_window_bounds[2];
    const int bottom = record.m_window_bounds[3];
    bool left_on = false;
    bool right_on = false;
    bool top_on = false;
    bool bottom_on = false;
    for (const monitor_area& a : areas) {
        left_on = left_on || (a.x <= left && left < a.x + a.width);
        right_on = right_on || (a.x < right && right <= a.x + a.width);
        top_on = top_on || (a.y <= top && top < a.y + a.height);
        bottom_on = bottom_on || (a.y < bottom && bottom <= a.y + a.height);
    }
    if (left_on && right_on && top_on && bottom_on)
        return;

    const int width = right - left;
    const int height = bottom - top;
    if (record.m_monitor >= 0 && static_cast<size_t>(record.m_monitor) < areas.size()) {
        const monitor_area& own = areas[static_cast<size_t>(record.m_monitor)];
        if (own.width >= width && own.height >= height) {
            record.m_window_bounds = { own.x + 20, own.y + 20, own.x + 20 + width, own.y + 20 + height };
            return;
        }
    }

    // The window manager owns the frame here, so the window and client rectangles of the full-screen style are
    // the same rectangle and the conversion round trip leaves (0, 0, 800, 700).
    record.m_window_bounds = { 0, 0, base_width, base_height };
    const monitor_area first = areas.empty() ? monitor_area {} : areas.front();
    if (base_width <= first.width && base_height <= first.height)
        return;

    // Clamped to the last monitor that exists: one past it would name no monitor at all.
    record.m_is_fullscreen = wmgr_mode_fullscreen;
    record.m_monitor = std::clamp(record.m_monitor, 0, std::max(get_monitor_count() - 1, 0));
    if (first.width >= base_width && first.height >= base_height) {
        record.m_x_res_full = 0;
        record.m_y_res_full = 0;
    } else {
        record.m_x_res_full = base_width;
        record.m_y_res_full = base_height;
        attempt_restore_custom_screen_res(record, record.m_monitor);
    }
}
